#include "driver/addressing.h"

#include <cstring>

namespace zotdrv {

void FillHostCopy(const char* host, char (&hostCopy)[kHostCopySize]) {
    std::memset(hostCopy, 0, sizeof hostCopy);
    const std::size_t length = strnlen(host, kHostCopySize - 1);
    const unsigned char first = static_cast<unsigned char>(host[0]);
    // Classified by byte value, not by the C locale: the rule must not change with the
    // host's locale, or a sender and a receiver could disagree on an address.
    if (first < 'a' || first > 'z') {
        std::memcpy(hostCopy, host, length);
        return;
    }
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(host[i]);
        hostCopy[i] = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
}

void FillMsgId(const char* name, unsigned char (&msgId)[kMsgIdSize]) {
    std::memset(msgId, 0, sizeof msgId);
    std::memcpy(msgId, name, strnlen(name, kMsgIdSize));
}

MsgIdText ShowMsgId(const unsigned char (&msgId)[kMsgIdSize]) {
    MsgIdText shown{};
    const void* end = std::memchr(msgId, 0, kMsgIdSize);
    const std::size_t length =
        end == nullptr ? kMsgIdSize : static_cast<std::size_t>(static_cast<const unsigned char*>(end) - msgId);
    std::memcpy(shown.Text, msgId, length);
    return shown;
}

const char* ShowMsgId(const unsigned char (&msgId)[kMsgIdSize], MsgIdText& spare) {
    if (std::memchr(msgId, 0, kMsgIdSize) != nullptr) {
        return reinterpret_cast<const char*>(msgId);
    }
    spare = ShowMsgId(msgId);
    return spare.Text;
}

}  // namespace zotdrv
