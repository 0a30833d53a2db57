/*
 * Converts between fixed-width, blank-padded character fields and strings, checks object and queue
 * manager names, and parses client connection settings. Parsing is layered: ParseMqServer splits
 * channel/transport/connection text and hands the last part to ParseConnectionList, which tries
 * ParseHostPort on each comma-separated entry before falling back to a bare host. The parsers keep
 * no shared state and write their output only on success, so a failed call leaves the caller's
 * object as it was.
 */
#include "qmgr/names.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace zotmq {

// Stops at the first NUL or at width, then drops trailing blanks, so a full field needs no
// terminator. "QM1" padded to 48 bytes comes back as three characters, and an all-blank field as
// an empty string.
std::string FieldText(const char* field, size_t width) {
    if (field == nullptr) return {};
    size_t n = 0;
    while (n < width && field[n] != '\0') ++n;
    while (n > 0 && field[n - 1] == ' ') --n;
    return std::string(field, n);
}

void SetFieldBlank(char* field, size_t width, std::string_view text) {
    // Text longer than the field is cut without notice, and no NUL is added, so readers must know
    // the width.
    const size_t n = std::min(width, text.size());
    std::memcpy(field, text.data(), n);
    std::memset(field + n, ' ', width - n);
}

static bool IsNameChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
           c == '.' || c == '/' || c == '_' || c == '%';
}

bool IsValidMqName(std::string_view name) {
    return !name.empty() && name.size() <= 48 && std::all_of(name.begin(), name.end(), IsNameChar);
}

// An empty name is accepted here, unlike in IsValidMqName. For clients one leading '*' is removed
// before the check, so "*" alone passes and the 48-character limit applies to what follows it.
bool IsValidQMgrName(std::string_view name, bool client) {
    if (name.empty()) return true;
    if (client && name.front() == '*') {
        name.remove_prefix(1);
        return name.empty() || IsValidMqName(name);
    }
    return IsValidMqName(name);
}

static std::string_view Trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

static bool IsHostChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '.' || c == '-' || c == '_' || c == ':' || c == '[' || c == ']';
}

static bool IsIpv6Address(std::string_view text) {
    // inet_pton needs a NUL-terminated string and rejects brackets, so the view is copied without
    // them.
    const std::string bare(text.size() > 1 && text.front() == '[' && text.back() == ']'
                               ? text.substr(1, text.size() - 2)
                               : text);
    in6_addr address{};
    return inet_pton(AF_INET6, bare.c_str(), &address) == 1;
}

static bool ParsePort(std::string_view digits, int* port) {
    // Five digits at most keep the value at or below 99999, so the int cannot overflow before the
    // range check.
    if (digits.empty() || digits.size() > 5) return false;
    int value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return false;
    *port = value;
    return true;
}

bool ParseHostPort(std::string_view text, NetAddress* out) {
    text = Trim(text);
    const size_t open = text.find('(');
    // Empty text has no '(' and returns here, before back() could be called on it.
    if (open == std::string_view::npos || open == 0 || text.back() != ')') return false;
    std::string_view host = Trim(text.substr(0, open));
    // The 2 accounts for both parentheses: in "h(1414)" the size is 7 and open is 1, leaving 4
    // digits.
    std::string_view port = Trim(text.substr(open + 1, text.size() - open - 2));
    if (host.empty() || !std::all_of(host.begin(), host.end(), IsHostChar)) return false;
    int value = 0;
    if (!ParsePort(port, &value)) return false;
    out->host = std::string(host);
    out->port = value;
    return true;
}

bool ParseConnectionList(std::string_view text, int default_port, std::vector<NetAddress>* out) {
    if (text.size() > kMaxConnectionNameLength) return false;
    std::vector<NetAddress> list;
    for (;;) {
        const size_t comma = text.find(',');
        // Without a comma the count is npos, which takes the rest. An empty entry, as after a
        // trailing comma, fails the whole list.
        const std::string_view entry = Trim(text.substr(0, comma));
        NetAddress address;
        if (!ParseHostPort(entry, &address)) {
            // A bare host name: MQ then uses its default port. One with a colon must be an IPv6
            // address: 127.0.0.1:5432 is a port written the wrong way, not a host.
            if (entry.empty() || !std::all_of(entry.begin(), entry.end(), IsHostChar)) return false;
            if (entry.find(':') != std::string_view::npos && !IsIpv6Address(entry)) return false;
            address.host = std::string(entry);
            address.port = default_port;
        }
        list.push_back(std::move(address));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    *out = std::move(list);
    return true;
}

MqServerError ParseMqServer(std::string_view text, int default_port, MqServer* out) {
    const size_t first = text.find('/');
    if (first == std::string_view::npos) return MqServerError::Malformed;
    // Only the first two slashes separate; a later one stays in the connection part, where
    // IsHostChar and ParsePort reject it.
    const size_t second = text.find('/', first + 1);
    if (second == std::string_view::npos) return MqServerError::Malformed;
    std::string_view channel = Trim(text.substr(0, first));
    std::string_view transport = Trim(text.substr(first + 1, second - first - 1));
    std::string_view conn = Trim(text.substr(second + 1));
    if (channel.empty() || channel.size() > 20) return MqServerError::Malformed;
    std::string upper(transport);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper != "TCP") {
        if (upper == "LU62" || upper == "NETBIOS" || upper == "SPX") {
            return MqServerError::UnsupportedTransport;
        }
        return MqServerError::UnknownTransport;
    }
    std::vector<NetAddress> addresses;
    if (!ParseConnectionList(conn, default_port, &addresses)) return MqServerError::Malformed;
    out->channel = std::string(channel);
    out->transport = upper;
    // A successful ParseConnectionList yields at least one entry, so front() is valid; it must be
    // copied before the list is moved.
    out->address = addresses.front();
    out->addresses = std::move(addresses);
    return MqServerError::None;
}

}  // namespace zotmq
