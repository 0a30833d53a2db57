// The queue manager's settings (settings.h).
#include "qmgr/settings.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "qmgr/redact.h"

namespace zotmq::settings {

namespace {

// One hour, the upper limit of each setting read through ReadMillis.
constexpr int kMaxMillis = 3600000;
// A value longer than this is cut in the refusal's line: the line names it, it need not quote
// a page of it.
constexpr size_t kShownValue = 64;

// Null for unset or empty: both mean the default.
const char* Value(const char* name) {
    // The pointer refers to the environment's own storage, so callers parse or copy it at once and
    // do not keep it.
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : nullptr;
}

// The value is cut before it is escaped, so the limit counts its own characters: 64 are shown
// whole, 65 are cut and marked with dots.
std::string Refusal(const char* name, std::string_view text, const std::string& takes) {
    const bool cut = text.size() > kShownValue;
    return std::string(name) + "=" + EscapeName(text.substr(0, kShownValue)) + (cut ? "..." : "") +
           " is refused: it takes " + takes;
}

}  // namespace

// Compares the exact text, so "true", "01" or " 1" is refused. Unset and "0" both give false; a
// caller that must tell them apart has to check for null first.
Read<bool> ReadSwitch(const char* name, const char* text, const char* on, const char* off) {
    Read<bool> r;
    if (text == nullptr || *text == '\0' || std::strcmp(text, "0") == 0) return r;
    if (std::strcmp(text, "1") == 0) {
        r.value = true;
        return r;
    }
    r.refused = Refusal(name, text, std::string("1 (") + on + ") or 0 (" + off + ")");
    return r;
}

Read<int> ReadWhole(const char* name, const char* text, int fallback, int max,
                    const char* what) {
    Read<int> r;
    r.value = fallback;
    if (text == nullptr || *text == '\0') return r;
    const std::string_view v(text);
    int n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The whole text must be a number: "20s" stops at the s and is refused, as are a leading space
    // or plus sign, zero, and a number too large for int, which from_chars reports through ec. The
    // value then stays at the fallback, so only ok() shows the refusal.
    if (ec != std::errc() || end != v.data() + v.size() || n < 1 || n > max) {
        r.refused = Refusal(name, v, std::string("a whole number of ") + what + " from 1 to " +
                                         std::to_string(max) + " (default " +
                                         std::to_string(fallback) + ")");
        return r;
    }
    r.value = n;
    return r;
}

Read<int> ReadMillis(const char* name, const char* text, int fallback) {
    return ReadWhole(name, text, fallback, kMaxMillis, "milliseconds");
}

Read<std::optional<bool>> Strict() {
    Read<std::optional<bool>> r;
    const char* v = Value("ZOTMQ_STRICT");
    // Returns before ReadSwitch, which would turn unset into false and lose the third state, where
    // the store decides.
    if (v == nullptr) return r;
    const Read<bool> strict =
        ReadSwitch("ZOTMQ_STRICT", v, "queues are defined by an administrator only",
                   "every store defines a queue on its first open; unset, only the in-process "
                   "store does");
    r.refused = strict.refused;
    // A refused value leaves nullopt rather than false.
    if (strict.ok()) r.value = strict.value;
    return r;
}

Read<std::string> Data() {
    Read<std::string> r;
    if (const char* v = Value("ZOTMQ_DATA")) r.value = v;
    return r;
}

// The comparison is case-sensitive, so "Auto" is refused. The value still reads Auto after a
// refusal; check ok() before acting on it.
Read<PgSchema> PgSchemaMode() {
    Read<PgSchema> r;
    r.value = PgSchema::Auto;
    const char* v = Value("ZOTMQ_PG_SCHEMA");
    if (v == nullptr || std::strcmp(v, "auto") == 0) return r;
    if (std::strcmp(v, "manual") == 0) {
        r.value = PgSchema::Manual;
        return r;
    }
    // A mistyped mode must not quietly mean "create the tables".
    r.refused = Refusal("ZOTMQ_PG_SCHEMA", v,
                        "auto (a session creates or upgrades the store's tables, the default) or "
                        "manual (it only checks that they are installed)");
    return r;
}

Read<int> PgPollMs() {
    return ReadMillis("ZOTMQ_PG_POLL_MS", Value("ZOTMQ_PG_POLL_MS"), 2000);
}

Read<int> PgRecoverMs() {
    return ReadMillis("ZOTMQ_PG_RECOVER_MS", Value("ZOTMQ_PG_RECOVER_MS"), 20000);
}

Read<int> MaxHandles() {
    return ReadWhole("ZOTMQ_MAX_HANDLES", Value("ZOTMQ_MAX_HANDLES"), kDefaultMaxHandles,
                     kMaxHandlesSetting, "handles");
}

std::string FirstRefusal() {
    // All six are read before the loop starts, and the list order decides which refusal is
    // reported when there are several. A new setting must be added here for its refusal to be
    // found.
    for (const std::string& refused :
         {Strict().refused, Data().refused, PgSchemaMode().refused, PgPollMs().refused,
          PgRecoverMs().refused, MaxHandles().refused}) {
        if (!refused.empty()) return refused;
    }
    return {};
}

}  // namespace zotmq::settings
