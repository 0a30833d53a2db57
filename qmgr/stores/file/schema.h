// The file store's schema and its upgrades: the tables of queues, messages and units of work,
// and what an older store needs to become the current version.
#pragma once

#include "qmgr/store.h"

namespace zotmq::filestore {

class Connection;

// 1: the first schema. 2: queues.def_persistence. 3: the CorrelId and GroupId indexes hold only
// messages that have one. 4: the tables of units of work (owners, held). 5: queues.depth became
// depth_bound, which gets no longer lower (see FileSession::Insert). 6: the backout queue,
// BackoutCount, puts under syncpoint. 7: long data in payloads. 8: queues.inhibit_get,
// inhibit_put and owner. 10: the handles open on queues (opens), queues.last_put_ms and
// last_get_ms. 11: a message held by a unit of work stays in its row (messages.holder, put; no
// table held), the indexes partial on what no one holds. Older versions are upgraded in place.
inline constexpr int kSchemaVersion = 11;

// Refuses (Error, naming them) a database that holds tables, indexes, views or triggers the
// store did not create: a planted trigger could copy or rewrite every message, a view stand in
// for a table. Reads only, so nothing planted runs.
Status CheckSchema(Connection& db);

// Creates the schema in a new database, upgrades an older one, refuses a newer one (Error).
// The first session to get the write lock does the work; the others find it done.
Status PrepareSchema(Connection& db);

}  // namespace zotmq::filestore
