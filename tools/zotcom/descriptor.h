// A stored message's descriptor (MQMD) as an operator reads it: identifiers in hexadecimal,
// text fields trimmed and shown safely, the put time in UTC.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/mqi.h"
#include "qmgr/admin.h"  // and the store types it uses

namespace zotcom {

// A blank-padded text field of a descriptor: the padding dropped, the rest Shown.
std::string ShownField(const char* field, size_t width);
template <size_t N>
std::string ShownField(const char (&field)[N]) {
    return ShownField(field, N);
}

// The 48 hexadecimal digits of an identifier.
std::string Hex(const zotmq::Id24& id);

// An identifier as text where it is text (host names are), else in hexadecimal.
std::string IdText(const zotmq::Id24& id);

// HEX (2 to 48 hexadecimal digits, an even number) as a 24-byte identifier, padded with zero
// bytes as MQ pads a shorter one. False for anything else.
bool ParseId(const std::string& hex, zotmq::Id24* out);

// The descriptor a message was put with (zero when the store holds none).
MQMD DescriptorOf(const zotmq::StoredMessage& s);

// PutDate and PutTime as "YYYY-MM-DD HH:MM:SS.hh" (UTC), or "" when not set.
std::string PutText(const zotmq::StoredMessage& s);

// The same in seconds since the epoch; 0 when the descriptor does not say.
int64_t PutSeconds(const zotmq::StoredMessage& s);

// "none", "segment" or "last".
const char* SegmentText(const zotmq::StoredMessage& s);

// "DATAGRAM", "REQUEST", "REPLY", "REPORT", or the number.
std::string MsgTypeText(int32_t type);

// Every descriptor field an operator reads, by the names of the JSON documents (README).
nlohmann::ordered_json DescriptorJson(const zotmq::StoredMessage& s);

// The descriptor field by field, one "  Name : value" line each, as MQ's descriptor dumps show
// it.
std::string DescriptorDump(const zotmq::StoredMessage& s);

}  // namespace zotcom
