// Name rules and address parsing of the MQI: pure functions, no I/O.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zotmq {

// The significant text of a fixed-width MQ character field: a NUL or the field's end ends it,
// trailing blanks are dropped.
std::string FieldText(const char* field, size_t width);

// Writes `text` into a fixed-width field, blank-padded, as the queue manager writes outputs.
void SetFieldBlank(char* field, size_t width, std::string_view text);

// MQ's object and queue-manager name rule: 1 to 48 characters of A-Z a-z 0-9 . / _ %.
bool IsValidMqName(std::string_view name);

// A queue-manager name as passed to MQCONN(X), after FieldText. Empty is allowed (the default
// queue manager) and so is a leading '*' in client mode; everything else follows the name rule.
bool IsValidQMgrName(std::string_view name, bool client);

// host(port): a host name or address, the port in parentheses. Without parentheses the whole
// text is the host and `default_port` applies.
struct NetAddress {
    std::string host;
    int port = 0;
};
// True only for the host(port) form with a non-empty host and a port of 1..65535 (what makes a
// client channel's ConnectionName a network address rather than a queue-manager name).
bool ParseHostPort(std::string_view text, NetAddress* out);

// A TCP ConnectionName: one address or a comma-separated list of them, tried in order, each
// host(port) or a bare host (then `default_port`); blanks around an entry do not count. At most
// MQ_CONN_NAME_LENGTH (264) characters. Nothing is written to *out unless the whole text is
// sound: an empty entry, a bad host or port, or a text that is too long makes it malformed.
inline constexpr size_t kMaxConnectionNameLength = 264;
bool ParseConnectionList(std::string_view text, int default_port, std::vector<NetAddress>* out);

// MQSERVER: ChannelName/TransportType/ConnectionName, the ConnectionName a list as above.
enum class MqServerError { None, Malformed, UnknownTransport, UnsupportedTransport };
struct MqServer {
    std::string channel;
    std::string transport;  // upper case
    NetAddress address;     // the first of `addresses`
    std::vector<NetAddress> addresses;
};
MqServerError ParseMqServer(std::string_view text, int default_port, MqServer* out);

}  // namespace zotmq
