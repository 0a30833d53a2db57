// How a host name becomes the 24-byte MQ message identifier that addresses a message. Pure
// functions, apart from MQ and the trace channels, so that the rules can be tested alone.
#pragma once

#include <cstddef>

namespace zotdrv {

inline constexpr std::size_t kHostCopySize = 256;
inline constexpr std::size_t kMsgIdSize = 24;

// The sender's canonical form of an addressee: `host` upper-cased as a whole when its first
// character is a lower-case letter (a to z, judged by its unsigned byte value), else copied
// unchanged. `hostCopy` is zero-filled first and always ends with a zero byte: a name of 256
// characters or more is cut to 255, which loses nothing, since only 24 reach the identifier.
void FillHostCopy(const char* host, char (&hostCopy)[kHostCopySize]);

// Clears `msgId` and copies `name` into it up to its first zero byte, at most 24 bytes; a
// name of 24 characters or more fills the field with no terminator.
void FillMsgId(const char* name, unsigned char (&msgId)[kMsgIdSize]);

// The identifier as text for the trace: its bytes up to the first zero, at most 24.
struct MsgIdText {
    char Text[kMsgIdSize + 1];
};
MsgIdText ShowMsgId(const unsigned char (&msgId)[kMsgIdSize]);
// The same text, copied only when it must be: `msgId` itself when it holds a zero byte (it
// then ends there), else `spare`, filled.
const char* ShowMsgId(const unsigned char (&msgId)[kMsgIdSize], MsgIdText& spare);

}  // namespace zotdrv
