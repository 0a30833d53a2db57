// The queue manager's settings (the ZOTMQ_* environment variables), read in one place with one
// rule for values: unset or empty means the default; a value that cannot be read is refused,
// never taken for the default. A refused setting comes with one line that names it, the value
// set and what it takes.
//
// What a refusal does: every connect reads all of them first (FirstRefusal), and a
// connect made while one is refused fails with MQRC_Q_MGR_NOT_AVAILABLE (2059), the line said
// once on the diagnostics sink (diagnostics.h): the queue manager cannot run as it was set up,
// which only a person can mend, and which a mistake in a setting of the store a host does not
// use yet must not wait for the day it does. Reading them costs a few getenv calls.
//
// No setting here is secret: a line may show its value (escaped, cut to a readable length).
// Internal to libmqm.
#pragma once

#include <optional>
#include <string>

namespace zotmq::settings {

// A setting as read: its value (the default while unset, empty or refused) and, when the value
// set cannot be read, `refused`: the line that says so, e.g.
// "ZOTMQ_STRICT=yes is refused: it takes 1 (...) or 0 (...)".
template <typename T>
struct Read {
    T value{};
    std::string refused;
    bool ok() const { return refused.empty(); }
};

// ZOTMQ_STRICT: whether an open of a queue that was never defined defines it. 1: never, on any
// store (2085, as MQ answers); 0: always, on every store. Unset (nullopt): the store decides,
// and only the in-process store, private to its process, defines on open.
Read<std::optional<bool>> Strict();

// ZOTMQ_DATA: the data directory of machine-local queue managers, ":memory:" for the
// in-process store; any text but an empty one. Unset or empty: empty (location.h chooses).
Read<std::string> Data();

// ZOTMQ_PG_SCHEMA: auto (default), a session creates or upgrades the store's tables; manual, it
// only checks that they are installed.
enum class PgSchema { Auto, Manual };
Read<PgSchema> PgSchemaMode();

// ZOTMQ_PG_POLL_MS: a waiting get's fallback poll on PostgreSQL, in ms, 1 to 3600000
// (default 2000).
Read<int> PgPollMs();
// ZOTMQ_PG_RECOVER_MS: after a link breaks while a get commits, how long the PostgreSQL store
// tries to reach a server that takes writes to read that commit's mark, in ms, 1 to 3600000
// (default 20000).
Read<int> PgRecoverMs();

// ZOTMQ_MAX_HANDLES: object handles one connection may hold open at once, 1 to
// kMaxHandlesSetting (default kDefaultMaxHandles, MQ's MaxHandles default); an open past it
// fails with MQRC_HANDLE_NOT_AVAILABLE.
inline constexpr int kDefaultMaxHandles = 256;
inline constexpr int kMaxHandlesSetting = 999999999;
Read<int> MaxHandles();

// Every setting above read; the refusal of the first that cannot be read, or empty.
std::string FirstRefusal();

// The rules themselves, over a value rather than the environment (for the functions above and
// their tests). `name` is the setting's name, `text` its value (null: unset).
Read<bool> ReadSwitch(const char* name, const char* text, const char* on, const char* off);
Read<int> ReadMillis(const char* name, const char* text, int fallback);
// A whole number from 1 to `max`; `what` names its unit in the refusal ("handles").
Read<int> ReadWhole(const char* name, const char* text, int fallback, int max,
                    const char* what);

}  // namespace zotmq::settings
