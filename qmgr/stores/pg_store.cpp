// Remote store: queue managers whose queues live in a PostgreSQL database, shared by every host
// that reaches the server.
//
// This file opens the sessions and answers the administrator's requests (pg_store.h); the rest
// is in files of one concern each:
//   pg_sql.*       every SQL text: the tables (described there), the statements, the locks
//   pg_session.*   a session's operations on queues and messages: define, put, get, browse ...
//   pg_units.cpp   units of work, and the messages of those whose session has gone
//   pg_read_ahead.cpp  a logical message's segments held ahead of the gets that take them
//   pg_wait.cpp    a get's waiting: registration, barrier, notifications
//   pg_marks.cpp   the commit marks that settle a commit a break cut off
//   pg_conn.*      one libpq connection
#include "qmgr/stores/pg_store.h"

#include <sys/eventfd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "qmgr/diagnostics.h"
#include "qmgr/names.h"
#include "qmgr/redact.h"
#include "qmgr/settings.h"
#include "qmgr/stores/pg_conn.h"
#include "qmgr/stores/pg_session.h"
#include "qmgr/stores/pg_sql.h"

namespace zotmq {
namespace {

using pg::Conn;
using pg::ExecStatus;
using pg::Params;
using pg::Result;
namespace sql = pg::sql;

constexpr int kConnectTimeoutS = 10;

// Reads the installed version in `schema` (0: none). False when the database cannot be asked.
bool InstalledVersion(Conn& c, const std::string& schema, int* version) {
    Result r;
    if (c.Exec(sql::kSchemaExists.name, sql::kSchemaExists.sql, Params().Text(schema), &r) != ExecStatus::Ok)
        return false;
    if (r.Rows() != 1 || r.View(0, 0) != std::string_view("\1", 1)) {
        *version = 0;
        return true;
    }
    if (c.Exec(sql::kSchemaVersion.name, sql::kSchemaVersion.sql, Params(), &r) != ExecStatus::Ok) return false;
    *version = static_cast<int>(r.Int(0, 0));
    return true;
}

// One try at installing or upgrading the tables in `schema`. Hosts that install at once are
// serialised by the lock of zotmq_schema, which only roles with rights on that table can take
// (an advisory lock any role of the database could hold, and hang every install). Before the
// table exists there is nothing to lock: two hosts creating it at once meet on the catalog's
// unique names, and the one that waited fails, with unique_violation or, when the other's type
// was committed by the time it made its own, duplicate_object, and tries again.
Status InstallOnce(Conn& c, const std::string& schema, std::string* error, bool* again) {
    auto fail = [&](const char* what) {
        *error = std::string(what) + ": " + c.error();
        *again = c.sqlstate() == "23505" || c.sqlstate() == "42710";
        if (!c.lost()) c.Simple("ROLLBACK");
        return c.lost() ? Status::Broken : Status::Error;
    };
    Result r;
    if (c.Simple("BEGIN") != ExecStatus::Ok ||
        c.Exec(sql::kInstallSearchPath.name, sql::kInstallSearchPath.sql, Params().Text(schema), &r) !=
            ExecStatus::Ok ||
        c.Simple(sql::kSchemaTable) != ExecStatus::Ok || c.Simple(sql::kSchemaLock) != ExecStatus::Ok)
        return fail("cannot create the store's tables");
    int version = 0;
    if (!InstalledVersion(c, schema, &version)) return fail("cannot create the store's tables");
    if (version > kPgSchemaVersion) {
        c.Simple("ROLLBACK");
        *error = "the database holds store tables of version " + std::to_string(version) +
                 ", newer than this library's " + std::to_string(kPgSchemaVersion);
        return Status::Error;
    }
    if (version < kPgSchemaVersion) {
        if (c.Simple(sql::kSchema) != ExecStatus::Ok) return fail("cannot create the store's tables");
        if (c.Exec(sql::kSchemaForget.name, sql::kSchemaForget.sql, Params(), nullptr) != ExecStatus::Ok ||
            c.Exec(sql::kSchemaRecord.name, sql::kSchemaRecord.sql, Params().Int(kPgSchemaVersion), nullptr) !=
                ExecStatus::Ok)
            return fail("cannot record the store's version");
    }
    if (c.Simple("COMMIT") != ExecStatus::Ok) return fail("cannot create the store's tables");
    return Status::Ok;
}

Status Install(Conn& c, const std::string& schema, std::string* error) {
    Status st = Status::Error;
    bool again = true;
    for (int attempt = 0; attempt < 5 && again; ++attempt) {
        again = false;
        st = InstallOnce(c, schema, error, &again);
    }
    return st;
}

// Makes sure the tables are there (creating them unless told not to).
Status EnsureSchema(Conn& c, const std::string& schema, std::string* error) {
    // A mistyped mode must not quietly mean "create the tables".
    const settings::Read<settings::PgSchema> mode = settings::PgSchemaMode();
    if (!mode.ok()) {
        *error = mode.refused;
        return Status::Error;
    }
    const bool manual = mode.value == settings::PgSchema::Manual;
    int version = 0;
    if (!InstalledVersion(c, schema, &version)) {
        *error = "cannot read the store's version: " + c.error();
        return c.lost() ? Status::Broken : Status::Error;
    }
    if (version == kPgSchemaVersion) return Status::Ok;
    if (version < kPgSchemaVersion && manual) {
        *error = "the store's tables are not installed in this database (ZOTMQ_PG_SCHEMA=manual)";
        return Status::Error;
    }
    return Install(c, schema, error);
}

// Finds the store's schema, the first of the role's search_path that exists, refuses it when a
// role the session may not trust owns it or any of the store's tables there, and pins the
// session's search_path to it (sql::kPinSearchPath). Ok with `*schema` set, else why not.
Status PinStoreSchema(Conn& c, std::string* schema, std::string* error) {
    Result r;
    if (c.Exec(sql::kStoreSchema.name, sql::kStoreSchema.sql, Params(), &r) != ExecStatus::Ok) {
        *error = "cannot find the store's schema: " + c.error();
        return c.lost() ? Status::Broken : Status::Error;
    }
    if (r.Rows() != 1) {
        *error = "no schema of the role's search_path exists in this database";
        return Status::Error;
    }
    *schema = r.Bytes(0, 0);
    const std::string untrusted_tables = r.Bytes(0, 3);
    if (r.Int(0, 1) != 1 || !untrusted_tables.empty()) {
        *error = "refusing the store's schema " + EscapeName(*schema) + ": " +
                 (r.Int(0, 1) != 1 ? "it belongs to role " + EscapeName(r.Bytes(0, 2))
                                   : "its tables " + EscapeName(untrusted_tables) + " belong") +
                 " neither to this role, nor to one whose rights it has, nor to the database's owner";
        // Once per process: a connect that retries would repeat it.
        DiagnoseOnce(*error);
        return Status::Error;
    }
    if (!PinSearchPath(c, *schema)) {
        *error = "cannot set the session's search_path: " + c.error();
        return c.lost() ? Status::Broken : Status::Error;
    }
    return Status::Ok;
}

// What a failed connect of an administrator's request answers: as a session's open does.
Status ConnectFailure(const std::vector<NetAddress>& servers, bool lost, bool denied, bool unreached) {
    return !lost ? (denied ? Status::NotAuthorized : Status::Error)
                 : unreached && servers.size() > 1 ? Status::Unreachable : Status::Broken;
}

// The id of queue manager `qmgr` in the database, its row made first when `create` allows.
// False when there is none (*status and *error say why).
bool FindQueueManager(Conn& conn, const std::string& qmgr, bool create, int32_t* id, Status* status,
                      std::string* error) {
    // A host that registers the same name at the same moment makes the insert do nothing while
    // its row is not yet visible to this statement: the second try sees it.
    // A queue manager exists in a database once it has its row in zotmq_qmgr: a session that
    // may not create one only looks it up.
    Result r;
    if (!create) {
        if (conn.Exec(sql::kQmgrFind.name, sql::kQmgrFind.sql, Params().Text(qmgr), &r) == ExecStatus::Ok &&
            r.Rows() == 0) {
            *status = Status::UnknownQMgr;
            *error = "queue manager " + qmgr + " does not exist in this database";
            return false;
        }
    }
    for (int attempt = 0; create && attempt < 3 && r.Rows() == 0; ++attempt) {
        if (conn.Exec(sql::kQmgrCreate.name, sql::kQmgrCreate.sql, Params().Text(qmgr), &r) != ExecStatus::Ok)
            break;
    }
    if (conn.lost() || !conn.error().empty() || r.Rows() < 1) {
        *status = conn.lost() ? Status::Broken : Status::Error;
        *error = "cannot open queue manager " + qmgr + ": " + conn.error();
        return false;
    }
    *id = static_cast<int32_t>(r.Int(0, 0));
    return true;
}

// The lowest slot no live session holds (with every one held, one shared by pid), taken, and
// when the backend started, which tells it from a later one of the same pid; the session
// recorded as connected to queue manager `qmgr_id`. False when they cannot be had (*status and
// *error say why).
bool TakeSlot(Conn& conn, const std::string& qmgr, int32_t qmgr_id, int* slot, int64_t* backend_start,
              Status* status, std::string* error) {
    auto fail = [&] {
        *status = conn.lost() ? Status::Broken : Status::Error;
        *error = "cannot open queue manager " + qmgr + ": " +
                 (conn.error().empty() ? std::string("its backend is not in pg_stat_activity") : conn.error());
        return false;
    };
    Result started;
    if (conn.Exec(sql::kBackendStart.name, sql::kBackendStart.sql, Params(), &started) != ExecStatus::Ok ||
        started.Rows() != 1 || started.IsNull(0, 0))
        return fail();
    *backend_start = started.Int(0, 0);
    *slot = conn.backend_pid() % sql::kDepthSlots;
    // Sessions that open at once may meet on the same free slot: the one that lost looks again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        Result claim;
        if (conn.Exec(sql::kClaimSlot.name, sql::kClaimSlot.sql, Params().Int(sql::kDepthSlots).Int(*backend_start),
                      &claim) != ExecStatus::Ok ||
            claim.Rows() != 1)
            return fail();
        if (!claim.IsNull(0, 0)) {
            *slot = static_cast<int>(claim.Int(0, 0));
            break;
        }
        if (claim.Int(0, 1) == 0) break;  // every slot is held
    }
    // Recorded as connected, which a deletion of the queue manager checks (pg_maintenance.cpp):
    // a record only roles with rights on the store's tables can write.
    if (conn.Exec(sql::kRegisterSession.name, sql::kRegisterSession.sql, Params().Int(qmgr_id).Int(*backend_start),
                  nullptr) != ExecStatus::Ok) {
        const bool deleted = conn.sqlstate() == "23503";  // foreign_key_violation
        *status = conn.lost() ? Status::Broken : deleted ? Status::UnknownQMgr : Status::Error;
        *error = deleted ? "queue manager " + qmgr + " does not exist in this database (it was just deleted)"
                         : "cannot open queue manager " + qmgr + ": " + conn.error();
        return false;
    }
    return true;
}

}  // namespace

namespace pg {

bool PinSearchPath(Conn& c, const std::string& schema) {
    Result r;
    return c.Exec(sql::kPinSearchPath.name, sql::kPinSearchPath.sql, Params().Text(schema), &r) == ExecStatus::Ok;
}

}  // namespace pg

const char* PgSchemaSql() { return sql::kSchema; }

Status PgInstallSchema(const std::vector<NetAddress>& servers, std::string* error) {
    bool lost = false, denied = false, unreached = false;
    auto c = Conn::Open(servers, kConnectTimeoutS, error, &lost, &denied, &unreached);
    if (!c) return ConnectFailure(servers, lost, denied, unreached);
    std::string schema;
    const Status st = PinStoreSchema(*c, &schema, error);
    if (st != Status::Ok) return st;
    return Install(*c, schema, error);
}

Status PgListQueueManagers(const std::vector<NetAddress>& servers, std::vector<std::string>* names,
                           std::string* database, NetAddress* reached, std::string* error) {
    names->clear();
    bool lost = false, denied = false, unreached = false;
    auto c = Conn::Open(servers, kConnectTimeoutS, error, &lost, &denied, &unreached);
    if (!c) return ConnectFailure(servers, lost, denied, unreached);
    *reached = c->server();
    std::string schema;
    const Status st = PinStoreSchema(*c, &schema, error);
    if (st != Status::Ok) return st;
    // Only a look: a database without the store's tables has no queue managers.
    Result r;
    if (c->Exec(sql::kDatabaseInfo.name, sql::kDatabaseInfo.sql, Params(), &r) != ExecStatus::Ok || r.Rows() != 1) {
        *error = "cannot list the queue managers: " + c->error();
        return c->lost() ? Status::Broken : Status::Error;
    }
    *database = r.Bytes(0, 0);
    if (r.Int(0, 1) == 0) return Status::Ok;
    Result q;
    if (c->Exec(sql::kQmgrNames.name, sql::kQmgrNames.sql, Params(), &q) != ExecStatus::Ok) {
        *error = "cannot list the queue managers: " + c->error();
        return c->lost() ? Status::Broken : Status::Error;
    }
    for (int i = 0; i < q.Rows(); ++i) names->push_back(q.Bytes(i, 0));
    return Status::Ok;
}

std::unique_ptr<Session> OpenPgSession(const std::string& host, int port, const std::string& name,
                                       Status* status, std::string* error, bool create) {
    if (host.empty() || port < 1 || port > 65535) {
        *status = Status::Error;
        *error = "invalid server address";
        return nullptr;
    }
    return OpenPgSession(std::vector<NetAddress>{NetAddress{host, port}}, name, status, error, create);
}

std::unique_ptr<Session> OpenPgSession(const std::vector<NetAddress>& servers, const std::string& name,
                                       Status* status, std::string* error, bool create) {
    // A client's "*QM" asks for whichever queue manager answers under that name, "*" or blank
    // for the one behind the server: here that is the queue manager of the same name without
    // the asterisk (blank is a name of its own, shared by every client that gives none).
    std::string qmgr = !name.empty() && name[0] == '*' ? name.substr(1) : name;
    if (!qmgr.empty() && !IsValidMqName(qmgr)) {
        *status = Status::Error;
        *error = "invalid queue manager name '" + EscapeName(qmgr) + "'";
        return nullptr;
    }
    const bool valid = !servers.empty() && std::all_of(servers.begin(), servers.end(), [](const NetAddress& s) {
        return !s.host.empty() && s.port >= 1 && s.port <= 65535;
    });
    if (!valid) {
        *status = Status::Error;
        *error = "invalid server address";
        return nullptr;
    }
    bool lost = false;
    bool denied = false;
    bool unreached = false;
    auto conn = Conn::Open(servers, kConnectTimeoutS, error, &lost, &denied, &unreached);
    if (!conn) {
        // One address that cannot be reached is a queue manager that is not available; a list
        // none of whose addresses could be reached says so (MQ's host-not-available).
        *status = ConnectFailure(servers, lost, denied, unreached);
        return nullptr;
    }
    // What every statement of a session wants of the planner (pg_sql.cpp says why).
    if (conn->Simple(sql::kSessionSetup) == ExecStatus::Lost) {
        *status = Status::Broken;
        *error = "cannot set up the session: " + conn->error();
        return nullptr;
    }
    std::string schema;
    *status = PinStoreSchema(*conn, &schema, error);
    if (*status != Status::Ok) return nullptr;
    *status = EnsureSchema(*conn, schema, error);
    if (*status != Status::Ok) return nullptr;
    int32_t qmgr_id = 0;
    if (!FindQueueManager(*conn, qmgr, create, &qmgr_id, status, error)) return nullptr;
    int slot = 0;
    int64_t backend_start = 0;
    if (!TakeSlot(*conn, qmgr, qmgr_id, &slot, &backend_start, status, error)) return nullptr;
    int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
        *status = Status::Error;
        *error = std::string("eventfd: ") + std::strerror(errno);
        return nullptr;
    }
    *status = Status::Ok;
    return std::make_unique<pg::PgSession>(std::move(conn), servers, schema, qmgr_id, slot, wake, backend_start);
}

}  // namespace zotmq
