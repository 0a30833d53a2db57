// Reference-counted thread messages and their counted handles.
#include <cstring>

#include "platform/ZOTSysMultiThreading.h"

namespace {
const char kClassName[] = "ZOTThrMessage";
const char kModuleName[] = "ZOTSysMultiThreading";
}  // namespace

// The creator holds the first reference.
ZOTThrMessage::ZOTThrMessage() : _RefCount(1) {}

const char* ZOTThrMessage::MessageClassName() { return kClassName; }

const char* ZOTThrMessage::MessageModuleName() { return kModuleName; }

int ZOTThrMessage::IsAKindOf(const char* name) {
    // A match answers -1 and anything else, null included, answers 0, so test the result against
    // zero, not for a positive value. The comparison is exact and case-sensitive.
    return name != nullptr && std::strcmp(name, kClassName) == 0 ? -1 : 0;
}

int ZOTThrMessage::StreamOut(void*, void*) { return -1; }

int ZOTThrMessage::StreamIn(void*, void*) { return -1; }

ZOTThrMessage::~ZOTThrMessage() = default;

unsigned long ZOTThrMessage::AddRef() {
    // Relaxed order is enough here: the caller already holds a reference, so the object cannot go
    // away, and nothing is published by the increment.
    return _RefCount.fetch_add(1, std::memory_order_relaxed) + 1;
}

unsigned long ZOTThrMessage::Release() {
    // acq_rel: every use of the object by other holders happens before its deletion.
    unsigned long remaining = _RefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (remaining == 0) delete this;
    // The count was copied to a local, because the object may be gone by now and no member can be
    // read.
    return remaining;
}

long ZOTThrMessage::Stream(void**, long*) { return -1; }

long ZOTThrMessage::Unstream(const void*, long) { return -1; }

// ---------------------------------------------------------------------------------------------

ZOTThrMessage_var::ZOTThrMessage_var() = default;

// Adds a reference of its own and leaves the caller's alone: a new message goes from 1 to 2, and
// its creator must still call Release. Adopt avoids that.
ZOTThrMessage_var::ZOTThrMessage_var(ZOTThrMessage* message) : _Message(message) {
    if (_Message != nullptr) _Message->AddRef();
}

ZOTThrMessage_var::ZOTThrMessage_var(const ZOTThrMessage_var& other) : _Message(other._Message) {
    if (_Message != nullptr) _Message->AddRef();
}

ZOTThrMessage_var::ZOTThrMessage_var(ZOTThrMessage_var&& other) noexcept
    : _Message(other._Message) {
    // The reference changes hands with the count untouched; a source left non-null would release
    // it a second time.
    other._Message = nullptr;
}

ZOTThrMessage_var& ZOTThrMessage_var::operator=(const ZOTThrMessage_var& other) {
    // Take the new reference first, so assigning a handle to itself never frees the message.
    ZOTThrMessage* incoming = other._Message;
    if (incoming != nullptr) incoming->AddRef();
    ZOTThrMessage* old = _Message;
    _Message = incoming;
    // Released last, when the handle already points to the new message, since this may run a
    // destructor.
    if (old != nullptr) old->Release();
    return *this;
}

ZOTThrMessage_var& ZOTThrMessage_var::operator=(ZOTThrMessage_var&& other) noexcept {
    // Without this test, a self-move would null the handle and drop its reference.
    if (this != &other) {
        ZOTThrMessage* old = _Message;
        _Message = other._Message;
        other._Message = nullptr;
        if (old != nullptr) old->Release();
    }
    return *this;
}

ZOTThrMessage_var::~ZOTThrMessage_var() {
    if (_Message != nullptr) _Message->Release();
}

// Takes over a reference the caller owns, without AddRef: a new message stays at 1 and is deleted
// with its last handle.
ZOTThrMessage_var ZOTThrMessage_var::Adopt(ZOTThrMessage* message) {
    ZOTThrMessage_var handle;
    handle._Message = message;
    return handle;
}
