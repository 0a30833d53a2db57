// ZOTCommThrMessage: the module's thread message, and the creator the host framework uses to
// make an empty one.
#include "thrmsg/ZOTCommThrMessage.h"

#include <new>

namespace {
// One static string each: IsAKindOf answers for this class by the address of its name, so
// MessageClassName() must hand out the same pointer on every call.
constexpr char kClassName[] = "ZOTCommThrMessage";
constexpr char kModuleName[] = "QR7MT";
}  // namespace

ZOTCommThrMessage::ZOTCommThrMessage(ZOTComMessage* message)
    : ZOTThrMessage(), _ComMessage(message) {}

const char* ZOTCommThrMessage::MessageClassName() { return kClassName; }

const char* ZOTCommThrMessage::MessageModuleName() { return kModuleName; }

int ZOTCommThrMessage::IsAKindOf(const char* name) {
    if (name == kClassName) {
        return -1;
    }
    return ZOTThrMessage::IsAKindOf(name);
}

// This message cannot be streamed: the carried message lives in this process only.
int ZOTCommThrMessage::StreamOut(void* /*out*/, void* /*length*/) { return -1; }

int ZOTCommThrMessage::StreamIn(void* /*in*/, void* /*length*/) { return -1; }

// The carried message is not ours: whoever took it out owns it (or has already deleted it).
ZOTCommThrMessage::~ZOTCommThrMessage() { _ComMessage = nullptr; }

extern "C" ZOTThrMessage* ZOTThrMsgCreateZOTCommThrMessage() {
    return new (std::nothrow) ZOTCommThrMessage(nullptr);
}
