// Administration of the PostgreSQL store (the sessions themselves come from OpenPgSession in
// store.h).
//
// The store's tables (all named zotmq_*) live in the database that libpq's settings select, in
// the first schema of the connecting role's search_path, which a session then pins as its only
// schema besides the catalog's (a schema or table that belongs to a role the session may not
// trust is refused). Sessions create them on first use (under the lock of the version's table,
// so several hosts may start at once) unless ZOTMQ_PG_SCHEMA=manual
// is set, in which case an administrator installs them with PgInstallSchema (`zotcom qm schema
// --install`, or the script `zotcom qm schema` prints, which also records the version) and the
// role that runs the queue managers needs no CREATE privilege.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qmgr/store.h"

namespace zotmq {

inline constexpr int kPgSchemaVersion = 14;

// Creates or upgrades the tables in the database of the first server of `servers` that takes
// writes (as a session connects). Safe to run while queue managers are using the database.
Status PgInstallSchema(const std::vector<NetAddress>& servers, std::string* error);

// The queue managers created in the database of the first server of `servers` that takes
// writes, by name, the database's name, and the server it is on. Creates nothing: a database
// without the store's tables has none.
Status PgListQueueManagers(const std::vector<NetAddress>& servers, std::vector<std::string>* names,
                           std::string* database, NetAddress* reached, std::string* error);

// The table statements PgInstallSchema runs (without the version record it writes after them;
// zotmq::admin::SchemaSql gives the whole script for psql).
const char* PgSchemaSql();

// How many times the sessions of this process have looked for a message (one query each),
// for tests and benchmarks that check how waiters react to puts.
int64_t PgLookCount();

// How many gets of this process's sessions are asleep waiting for a notification, the poll, the
// deadline or an interrupt now (for tests that must act only once a getter waits).
int PgWaitingGets();

}  // namespace zotmq
