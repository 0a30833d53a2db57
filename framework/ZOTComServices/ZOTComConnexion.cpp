// The base connection: a driver overrides every operation; these defaults report failure.
#include <atomic>

#include "platform/ZOTComServices.h"

namespace {
// E_FAIL, the framework's generic failure result.
constexpr long kFail = 0x80004005L;

// _Receiving is written by drivers from several threads with atomic stores; every read here
// goes through an atomic view of the same object.
int LoadAtomically(const int& value) {
    return std::atomic_ref<int>(const_cast<int&>(value)).load(std::memory_order_acquire);
}
}  // namespace

ZOTComConnexion::ZOTComConnexion() : _Status(0), _Receiving(0) {}

ZOTComConnexion::ZOTComConnexion(const ZOTComConnexion& other)
    : _Status(other._Status), _Receiving(LoadAtomically(other._Receiving)) {}

ZOTComConnexion& ZOTComConnexion::operator=(const ZOTComConnexion& other) {
    if (this != &other) {
        _Status = other._Status;
        std::atomic_ref<int>(_Receiving).store(LoadAtomically(other._Receiving),
                                               std::memory_order_release);
    }
    return *this;
}

ZOTComConnexion::~ZOTComConnexion() = default;

int ZOTComConnexion::Connect(const char*, ZOTComMessageFactory*) { return 0; }

int ZOTComConnexion::Disconnect() { return 0; }

int ZOTComConnexion::PutComMessage(ZOTComMessage&, char*, char*, char*) {
    return static_cast<int>(kFail);
}

ZOTComMessage* ZOTComConnexion::GetComMessage(char*, int, char*) { return nullptr; }

long ZOTComConnexion::DeclareWait(char*) { return kFail; }

ZOTComMessage* ZOTComConnexion::WaitingLoop(char*, int, int& status) {
    status = -1;
    return nullptr;
}

int ZOTComConnexion::Receiving() const { return LoadAtomically(_Receiving); }
