#include "qmgr/redact.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <libpq-fe.h>

namespace zotmq {
namespace {

constexpr std::string_view kMask = "***";

using Span = std::pair<size_t, size_t>;  // [begin, end) of the text to mask

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsKeyChar(char c) { return IsAlpha(c) || IsDigit(c) || c == '_'; }
bool IsSchemeChar(char c) { return IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.'; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// password, sslpassword, PGPASSWORD ...: the keys whose values are secrets.
bool IsSecretKey(std::string_view key) {
    constexpr std::string_view kTail = "password";
    if (key.size() < kTail.size()) return false;
    std::string_view tail = key.substr(key.size() - kTail.size());
    for (size_t i = 0; i < kTail.size(); ++i) {
        if (Lower(tail[i]) != kTail[i]) return false;
    }
    return true;
}

int HexValue(char c) {
    if (IsDigit(c)) return c - '0';
    c = Lower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

std::string PercentDecode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        int hi = 0, lo = 0;
        if (s[i] == '%' && i + 2 < s.size() && (hi = HexValue(s[i + 1])) >= 0 &&
            (lo = HexValue(s[i + 2])) >= 0) {
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// The end of a connection-string value that starts at `at`, as libpq reads it.
size_t ConninfoValueEnd(std::string_view text, size_t at) {
    const size_t n = text.size();
    if (at < n && text[at] == '\'') {
        for (size_t i = at + 1; i < n; ++i) {
            if (text[i] == '\\') {
                ++i;
            } else if (text[i] == '\'') {
                // Text right after the quote makes the string malformed: hide it too.
                for (++i; i < n && !IsSpace(text[i]);) i += text[i] == '\\' ? 2 : 1;
                return std::min(i, n);
            }
        }
        return n;  // unterminated: libpq refuses it, we hide all of it
    }
    size_t i = at;
    while (i < n && !IsSpace(text[i])) i += text[i] == '\\' ? 2 : 1;
    return std::min(i, n);
}

// A URI whose "://" is at `sep`: masks its password and secret query parameters, returns
// where it ends: the first white space, or the end of `text` when `whole` (a value on its own,
// as libpq reads it, white space included).
size_t ScanUri(std::string_view text, size_t sep, bool whole, std::vector<Span>* spans) {
    const size_t n = text.size();
    const size_t start = sep + 3;
    size_t end = start;
    while (end < n && (whole || !IsSpace(text[end]))) ++end;
    // User information ends at the last '@' before the path, query or fragment.
    size_t authority_end = start;
    while (authority_end < end && text[authority_end] != '/' && text[authority_end] != '?' &&
           text[authority_end] != '#')
        ++authority_end;
    const size_t at = text.substr(start, authority_end - start).rfind('@');
    if (at != std::string_view::npos) {
        const size_t colon = text.substr(start, at).find(':');
        if (colon != std::string_view::npos) spans->emplace_back(start + colon + 1, start + at);
    }
    const size_t query = text.substr(authority_end, end - authority_end).find('?');
    if (query == std::string_view::npos) return end;
    // libpq knows no fragment: a '#' belongs to the value it is in.
    size_t i = authority_end + query + 1;
    while (i < end) {
        size_t param_end = i;
        while (param_end < end && text[param_end] != '&') ++param_end;
        std::string_view param = text.substr(i, param_end - i);
        const size_t eq = param.find('=');
        if (eq != std::string_view::npos && IsSecretKey(PercentDecode(param.substr(0, eq)))) {
            spans->emplace_back(i + eq + 1, param_end);
        }
        i = param_end + 1;
    }
    return end;
}

// Where a URI's scheme begins when "://" is at `sep`, or npos when there is no scheme.
size_t SchemeStart(std::string_view text, size_t sep) {
    size_t b = sep;
    while (b > 0 && IsSchemeChar(text[b - 1])) --b;
    while (b < sep && !IsAlpha(text[b])) ++b;  // a scheme begins with a letter
    return b < sep ? b : std::string_view::npos;
}

std::string Apply(std::string_view text, std::vector<Span> spans) {
    std::sort(spans.begin(), spans.end());
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    bool masked = false;
    for (const auto& [b, e] : spans) {
        // A span that overlaps the one masked before it, or starts where it ends, joins it:
        // one mask stands for both, so that redacting again finds the same text.
        if (masked && b <= at) {
            at = std::max(at, e);
            continue;
        }
        out.append(text.substr(at, b - at));
        out.append(kMask);
        at = e;
        masked = true;
    }
    out.append(text.substr(std::min(at, text.size())));
    return out;
}

// The secrets structure shows, each where libpq would read it. `whole`: `text` is one value, so
// that a URI in it runs to its end.
void FindSecrets(std::string_view text, bool whole, std::vector<Span>* spans) {
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        // A URI: from its scheme on, its own rules hold.
        if (text.compare(i, 3, "://") == 0 && SchemeStart(text, i) != std::string_view::npos) {
            i = ScanUri(text, i, whole, spans);
            continue;
        }
        // A key=value pair of a connection string, the key at a word's start.
        if (IsKeyChar(text[i]) && (i == 0 || !IsKeyChar(text[i - 1]))) {
            size_t key_end = i;
            while (key_end < n && IsKeyChar(text[key_end])) ++key_end;
            // A scheme is read as a URI, not as a key.
            if (text.compare(key_end, 3, "://") == 0) {
                i = key_end;
                continue;
            }
            size_t j = key_end;
            while (j < n && IsSpace(text[j])) ++j;
            if (j < n && text[j] == '=' && IsSecretKey(text.substr(i, key_end - i))) {
                ++j;
                while (j < n && IsSpace(text[j])) ++j;  // libpq skips these before a value
                const size_t end = ConninfoValueEnd(text, j);
                spans->emplace_back(j, end);
                i = std::max(end, j + 1);
                continue;
            }
            i = key_end;
            continue;
        }
        ++i;
    }
}

// Whether libpq reads `text` as a connection string (key = value pairs or a URI).
bool IsConninfo(std::string_view text) {
    // libpq reads a C string: one with a NUL inside is not what it would be given.
    if (text.find('\0') != std::string_view::npos) return false;
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(std::string(text).c_str(), &error);
    if (error != nullptr) PQfreemem(error);
    if (options == nullptr) return false;
    PQconninfoFree(options);
    return true;
}

// The secrets of `text` from `begin` to `end` taken as one connection string, added to `spans`
// (offsets in the whole text): those of `found` that lie wholly inside it. Where libpq does not
// read it as one (`password=pa ss`: "ss" has no '='), nothing says where a password ends, so
// each is masked to the end of the string.
void AddCandidate(std::string_view text, size_t begin, size_t end, const std::vector<Span>& found,
                  std::vector<Span>* spans) {
    std::vector<Span> inside;
    for (const auto& [b, e] : found) {
        if (b >= begin && e <= end) inside.emplace_back(b, e);
    }
    if (inside.empty()) return;
    const bool read_whole = IsConninfo(text.substr(begin, end - begin));
    for (const auto& [b, e] : inside) spans->emplace_back(b, read_whole ? e : end);
}

// The names in double quotes of an error text, each [begin, end) between its quotes. A name ends
// at a quote followed by the end, white space or punctuation, so that a quote inside a value
// (password=a"b) does not end it.
std::vector<Span> QuotedNames(std::string_view text) {
    constexpr std::string_view kAfterName = ".,;:)]";
    std::vector<Span> names;
    const size_t n = text.size();
    for (size_t open = text.find('"'); open != std::string_view::npos;) {
        size_t close = text.find('"', open + 1);
        while (close != std::string_view::npos && close + 1 < n && !IsSpace(text[close + 1]) &&
               kAfterName.find(text[close + 1]) == std::string_view::npos) {
            close = text.find('"', close + 1);
        }
        if (close == std::string_view::npos) break;
        names.emplace_back(open + 1, close);
        open = text.find('"', close + 1);
    }
    return names;
}

// An error text holds connection strings as itself or as a name in double quotes (a server
// echoes the database name it was given so): each is read as libpq reads it, the text around
// the names on its own.
std::vector<Span> SecretsOfText(std::string_view text) {
    std::vector<Span> spans;
    std::string around(text);
    for (const auto& [begin, end] : QuotedNames(text)) {
        std::vector<Span> in_name;
        FindSecrets(text.substr(begin, end - begin), true, &in_name);
        for (auto& [b, e] : in_name) {
            b += begin;
            e += begin;
        }
        AddCandidate(text, begin, end, in_name, &spans);
        std::fill(around.begin() + static_cast<std::ptrdiff_t>(begin),
                  around.begin() + static_cast<std::ptrdiff_t>(end), ' ');
    }
    std::vector<Span> found;
    FindSecrets(around, false, &found);
    AddCandidate(text, 0, text.size(), found, &spans);
    return spans;
}

}  // namespace

std::string RedactSecrets(std::string_view text) {
    std::string shown = Apply(text, SecretsOfText(text));
    // A mask can change how the rest reads (a value cut where its mask ends, a string libpq now
    // parses or no longer does, quotes paired anew), so the text is masked again until nothing
    // changes: what is shown is its own redaction. A pass that changes the text hides at least
    // one character that is not a mask's, or turns a run of mask characters into one mask, so
    // this ends within as many passes as the text has characters.
    for (size_t pass = 0; pass <= text.size() + 1; ++pass) {
        std::string again = Apply(shown, SecretsOfText(shown));
        if (again == shown) break;
        shown = std::move(again);
    }
    return shown;
}

std::string RedactMqServer(std::string_view value) {
    std::vector<Span> spans;
    FindSecrets(value, false, &spans);
    // The connection name follows the second '/' (a channel name has none); a value of
    // another shape is all connection name, for this purpose.
    size_t start = 0;
    if (const size_t first = value.find('/'); first != std::string_view::npos) {
        if (const size_t second = value.find('/', first + 1); second != std::string_view::npos) {
            start = second + 1;
        }
    }
    std::string_view conn = value.substr(start);
    // One user information before the last '@' covers every address before it: a password
    // may hold ',' or ':', so nothing before that '@' is taken for an address. A URI there
    // has its own rules, applied above.
    if (const size_t uri = conn.find("://"); uri != std::string_view::npos) {
        const size_t scheme = SchemeStart(conn, uri);
        conn = conn.substr(0, scheme == std::string_view::npos ? uri : scheme);
    }
    if (const size_t at = conn.rfind('@'); at != std::string_view::npos) {
        const size_t colon = conn.substr(0, at).find(':');
        const size_t comma = conn.substr(0, at).find(',');
        if (colon != std::string_view::npos && (comma == std::string_view::npos || colon < comma)) {
            spans.emplace_back(start + colon + 1, start + at);
        } else {
            spans.emplace_back(start, start + at);
        }
    }
    return Apply(value, std::move(spans));
}

std::string EscapeName(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\') {
            out.append("\\\\");
        } else if (u < 0x20 || u >= 0x7f) {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02X", u);
            out.append(buf);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace zotmq
