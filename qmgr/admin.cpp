// Administration of queues: one session per request, on the store a connect would reach.
#include "qmgr/admin.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>

#include "qmgr/diagnostics.h"
#include "qmgr/location.h"
#include "qmgr/names.h"
#include "qmgr/stores/data_dir.h"
#include "qmgr/stores/memory_store.h"
#include "qmgr/stores/pg_store.h"
#include "qmgr/redact.h"
#include "qmgr/settings.h"

namespace zotmq::admin {
namespace {

// Turns administrative requests into short-lived store sessions, and failures into a status with
// one readable line. A request on a named queue checks that name first, then hands a lambda to
// WithSession, which resolves the queue manager, opens a session, runs the lambda and closes the
// session on return. Listing queue managers and installing the schema go to the stores without a
// session, while creating a queue manager probes for it before opening with creation allowed.
// MQSERVER is read afresh by every Resolve, so a request follows its value at that moment. An
// empty name stands for the default queue manager.
std::string Name(const std::string& qmgr) { return qmgr.empty() ? kDefaultQMgrName : qmgr; }

Outcome Resolve(const std::string& qmgr, Location* where, bool create = false) {
    const std::string name = Name(qmgr);
    // The same rule as a connect's: nothing is done while a setting cannot be read.
    if (std::string refused = settings::FirstRefusal(); !refused.empty()) {
        return {Status::Error, std::move(refused)};
    }
    const char* server = std::getenv("MQSERVER");
    if (!IsValidQMgrName(name, server != nullptr)) {
        return {Status::Error, "queue-manager name '" + EscapeName(name) + "' breaks MQ's name rules"};
    }
    if (server == nullptr) {
        *where = LocalLocation(EffectiveQMgrName(name));
        where->create = create;
        return {};
    }
    MqServer parsed;
    if (ParseMqServer(server, kDefaultPgPort, &parsed) != MqServerError::None) {
        return {Status::Error, MqServerProblem(server)};
    }
    where->kind = Location::Kind::Postgres;
    where->qmgr = EffectiveQMgrName(name);
    where->host = parsed.address.host;
    where->port = parsed.address.port;
    where->servers = parsed.addresses;
    where->create = create;
    return {};
}

// The servers of a PostgreSQL location, in the order they are tried.
std::vector<NetAddress> Servers(const Location& where) {
    // A location without a list still yields one entry, its own host and port, so callers need not
    // handle an empty vector.
    if (!where.servers.empty()) return where.servers;
    return {NetAddress{where.host, where.port}};
}

// Describe resolves the name a second time to say where the queue manager lives; if that fails,
// the line carries the bare name.
Outcome Fail(const std::string& qmgr, Status status, const std::string& detail) {
    return {status, "queue manager " + Describe(qmgr) + ": " + detail};
}

const char* StatusText(Status s) {
    switch (s) {
        case Status::Ok: return "done";
        case Status::NoMessage: return "no message";
        case Status::Cancelled: return "cancelled";
        case Status::QueueFull: return "queue full";
        case Status::PutInhibited: return "puts inhibited";
        case Status::GetInhibited: return "gets inhibited";
        case Status::TooLong: return "message too long";
        case Status::UnknownQueue: return "queue not defined";
        case Status::Exists: return "queue already defined";
        case Status::NotEmpty: return "messages are on the queue";
        case Status::InUse: return "the queue is open";
        case Status::Uncommitted: return "units of work hold messages of the queue";
        case Status::Broken: return "store cannot be reached";
        case Status::Unreachable: return "no server of the list can be reached";
        case Status::NotAuthorized: return "not authorized";
        case Status::StorageFull: return "file system full";
        case Status::Damaged: return "store damaged";
        case Status::UnknownQMgr: return "queue manager not created";
        case Status::Error: return "store error";
    }
    return "store error";
}

// Opens a session and runs `work` on it; `what` names the request in error lines.
template <typename Work>
Outcome WithSession(const std::string& qmgr, const std::string& what, Work work,
                    bool create = false) {
    Location where;
    Outcome resolved = Resolve(qmgr, &where, create);
    if (!resolved.ok()) return resolved;
    Status status = Status::Ok;
    std::string error;
    std::unique_ptr<Session> session;
    try {
        session = OpenSession(where, &status, &error);
    } catch (...) {
        return Fail(qmgr, Status::Error, "cannot open the store");
    }
    if (!session && status == Status::UnknownQMgr) {
        return {status, error + "; it must be created before it is used"};
    }
    if (!session) {
        return Fail(qmgr, status == Status::Ok ? Status::Error : status,
                    "cannot open the store" + (error.empty() ? "" : ": " + error));
    }
    try {
        status = work(*session);
    } catch (...) {
        status = Status::Error;
    }
    if (status == Status::Ok) return {};
    std::string detail = session->LastError();
    return Fail(qmgr, status,
                what + ": " + StatusText(status) + (detail.empty() ? "" : " (" + detail + ")"));
}

bool ValidQueue(const std::string& queue) { return IsValidMqName(queue); }

Outcome QueueNameError(const std::string& qmgr, const std::string& queue) {
    return Fail(qmgr, Status::Error, "queue name '" + EscapeName(queue) + "' breaks MQ's name rules");
}

}  // namespace

std::string Describe(const std::string& qmgr) {
    Location where;
    std::string name = EscapeName(Name(qmgr));
    if (!Resolve(qmgr, &where).ok()) return name;
    switch (where.kind) {
        case Location::Kind::Memory: return name + " in this process's memory";
        case Location::Kind::File: return name + " in " + where.data_dir;
        case Location::Kind::Postgres: {
            std::string at;
            // Servers are joined by commas in the order they are tried: hosts a and b on port 5432
            // give "a(5432),b(5432)".
            for (const NetAddress& a : Servers(where)) {
                at += (at.empty() ? "" : ",") + a.host + "(" + std::to_string(a.port) + ")";
            }
            return name + " at " + at;
        }
    }
    return name;
}

Outcome ListQueues(const std::string& qmgr, std::vector<QueueInfo>* out) {
    out->clear();
    return WithSession(qmgr, "list", [&](Session& s) { return s.ListQueues(out); });
}

// MQ's ranges: BOTHRESH 0 to 999 999 999, BOQNAME blank or a queue name.
static bool LimitsInRange(const QueueAttrs& attrs) {
    return attrs.max_depth >= 1 && attrs.max_msg_length >= 0 && attrs.backout_threshold >= 0 &&
           attrs.backout_threshold <= 999999999 &&
           (attrs.backout_queue.empty() || IsValidMqName(attrs.backout_queue));
}

Outcome DefineQueue(const std::string& qmgr, const std::string& queue, const QueueAttrs& attrs) {
    if (!ValidQueue(queue)) return QueueNameError(qmgr, queue);
    if (!LimitsInRange(attrs)) {
        return Fail(qmgr, Status::Error, "define " + queue + ": limits out of range");
    }
    // The default queue manager is made on first use, by a define as by a connect.
    return WithSession(qmgr, "define " + queue, [&](Session& s) { return s.Define(queue, attrs); },
                       EffectiveQMgrName(Name(qmgr)) == kDefaultQMgrName);
}

// Works in two steps: an open without the create flag shows whether the queue manager is there,
// and only the answer UnknownQMgr leads on to a second open that may create it.
Outcome CreateQueueManager(const std::string& qmgr) {
    Location where;
    Outcome resolved = Resolve(qmgr, &where);
    if (!resolved.ok()) return resolved;
    const Outcome exists = {Status::Exists, "queue manager " + Describe(qmgr) + " already exists"};
    Status status = Status::Ok;
    std::string error;
    try {
        if (where.kind == Location::Kind::Memory) {
            // The in-process store makes a queue manager on any open: ask its registry.
            const std::vector<std::string> names = MemoryStoreNames();
            for (const std::string& n : names) {
                if (n == where.qmgr) return exists;
            }
            // Gives the registry's answer the same form as a failed open, so both kinds of store
            // share the checks below.
            status = Status::UnknownQMgr;
        } else if (OpenSession(where, &status, &error)) {
            return exists;
        }
    } catch (...) {
        status = Status::Error;
    }
    // Any other failure, such as an unreachable server, says nothing about existence, so nothing
    // is created.
    if (status != Status::UnknownQMgr) {
        return Fail(qmgr, status == Status::Ok ? Status::Error : status,
                    "cannot open the store" + (error.empty() ? "" : ": " + error));
    }
    // Opening with the create flag does the whole job, which is why the work itself only reports
    // Ok.
    return WithSession(qmgr, "create", [](Session&) { return Status::Ok; }, true);
}

Outcome ListQueueManagers(QueueManagers* out) {
    *out = QueueManagers{};
    Location where;
    // Only the place matters here, not the name; the empty string resolves to the default queue
    // manager, in the place a connect would use.
    Outcome resolved = Resolve("", &where);
    if (!resolved.ok()) return resolved;
    // Set before the store is asked, so a caller knows which kind of place was tried even when the
    // listing fails.
    out->kind = where.kind;
    std::string error;
    Status status = Status::Ok;
    try {
        switch (where.kind) {
            case Location::Kind::Memory: out->names = MemoryStoreNames(); break;
            case Location::Kind::File:
                out->data_dir = where.data_dir;
                if (!ListFileStores(where.data_dir, &out->names, &error)) status = Status::Error;
                break;
            case Location::Kind::Postgres: {
                // Receives the server that answered, which need not be the first of the list.
                NetAddress reached;
                status = PgListQueueManagers(Servers(where), &out->names, &out->database, &reached, &error);
                out->host = reached.host;
                out->port = reached.port;
                break;
            }
        }
    } catch (...) {
        status = Status::Error;
    }
    if (status == Status::Ok) return {};
    return {status, "cannot list the queue managers: " + error};
}

namespace {

Status FindQueue(Session& s, const std::string& queue, QueueInfo* out) {
    std::vector<QueueInfo> all;
    Status st = s.ListQueues(&all);
    if (st != Status::Ok) return st;
    for (const QueueInfo& q : all) {
        if (q.name == queue) {
            *out = q;
            return Status::Ok;
        }
    }
    return Status::UnknownQueue;
}

}  // namespace

Outcome ShowQueue(const std::string& qmgr, const std::string& queue, QueueInfo* out) {
    *out = QueueInfo{};
    if (!ValidQueue(queue)) return QueueNameError(qmgr, queue);
    return WithSession(qmgr, "show " + queue, [&](Session& s) { return FindQueue(s, queue, out); });
}

Outcome QueueStatus(const std::string& qmgr, const std::string& queue, QueueState* out) {
    *out = QueueState{};
    if (!ValidQueue(queue)) return QueueNameError(qmgr, queue);
    return WithSession(qmgr, "status of " + queue, [&](Session& s) {
        Status st = FindQueue(s, queue, &out->info);
        if (st == Status::Ok) st = s.Uncommitted(queue, &out->uncommitted_puts, &out->uncommitted_gets);
        return st != Status::Ok ? st : s.Activity(queue, &out->activity);
    });
}

Outcome CompactQueueManager(const std::string& qmgr, std::string* done) {
    done->clear();
    return WithSession(qmgr, "compact", [&](Session& s) { return s.Compact(done); });
}

Outcome DeleteQueueManager(const std::string& qmgr, bool force) {
    return WithSession(qmgr, "delete the queue manager",
                       [&](Session& s) { return s.DeleteQueueManager(force); });
}

Outcome BrowseQueue(const std::string& qmgr, const std::string& queue,
                    std::vector<StoredMessage>* out) {
    // Cleared before the name check, so a caller reusing the vector never sees old messages after
    // a failure.
    out->clear();
    if (!ValidQueue(queue)) return QueueNameError(qmgr, queue);
    return WithSession(qmgr, "browse " + queue, [&](Session& s) { return s.Browse(queue, out); });
}

Outcome LoadMessages(const std::string& qmgr, const std::string& queue,
                     std::vector<StoredMessage>* messages, int64_t* loaded) {
    *loaded = 0;
    if (!ValidQueue(queue)) return QueueNameError(qmgr, queue);
    return WithSession(qmgr, "load " + queue, [&](Session& s) {
        for (StoredMessage& m : *messages) {
            if (Status st = s.Put(queue, m); st != Status::Ok) return st;
            ++*loaded;
        }
        return Status::Ok;
    });
}

Outcome TakeMessages(const std::string& qmgr, const std::string& queue,
                     const std::function<bool(const std::vector<StoredMessage>&)>& keep) {
    if (!ValidQueue(queue)) return QueueNameError(qmgr, queue);
    return WithSession(qmgr, "unload " + queue, [&](Session& s) {
        std::vector<StoredMessage> taken;
        Match match;
        match.syncpoint = true;
        const auto remove = [](const StoredMessage&) { return Disposition::Remove; };
        for (;;) {
            StoredMessage m;
            const Status st = s.Get(queue, match, Clock::now(), remove, &m, nullptr);
            if (st == Status::NoMessage) break;
            if (st != Status::Ok) {
                s.Backout();
                return st;
            }
            taken.push_back(std::move(m));
        }
        if (!keep(taken)) {
            s.Backout();
            return Status::Cancelled;
        }
        return s.Commit();
    });
}

namespace {

// What kept a queue from a removal, read at once after the refusal (it may have changed since).
void ReadKeepers(Session& s, const std::string& queue, Status st, QueueActivity* open,
                 int64_t* uncommitted) {
    if (st == Status::InUse && open != nullptr) s.Activity(queue, open);
    int64_t puts = 0;
    int64_t gets = 0;
    if (st == Status::Uncommitted && uncommitted != nullptr &&
        s.Uncommitted(queue, &puts, &gets) == Status::Ok) {
        *uncommitted = puts + gets;
    }
}

}  // namespace

Outcome DeleteQueue(const std::string& qmgr, const std::string& queue, bool purge,
                    int64_t* removed, QueueActivity* open, int64_t* uncommitted) {
    *removed = 0;
    if (open != nullptr) *open = QueueActivity{};
    if (uncommitted != nullptr) *uncommitted = 0;
    if (!ValidQueue(queue)) return QueueNameError(qmgr, queue);
    return WithSession(qmgr, "delete " + queue, [&](Session& s) {
        const Status st = s.DeleteQueue(queue, purge, removed, Session::IfOpen::Refuse);
        ReadKeepers(s, queue, st, open, uncommitted);
        return st;
    });
}

Outcome AlterQueue(const std::string& qmgr, const std::string& queue, const QueueChange& change,
                   QueueAttrs* applied) {
    if (!ValidQueue(queue)) return QueueNameError(qmgr, queue);
    // Every value in range on its own (the defaults are) is the whole check: the store makes
    // the change in one step, never a write-back of what this alter read.
    if (!LimitsInRange(change.AppliedTo(QueueAttrs{}))) {
        return Fail(qmgr, Status::Error, "alter " + queue + ": limits out of range");
    }
    return WithSession(qmgr, "alter " + queue,
                       [&](Session& s) { return s.AlterQueue(queue, change, applied); });
}

Outcome PurgeQueue(const std::string& qmgr, const std::string& queue, int64_t* removed,
                   QueueActivity* open, int64_t* uncommitted) {
    *removed = 0;
    if (open != nullptr) *open = QueueActivity{};
    if (uncommitted != nullptr) *uncommitted = 0;
    if (!ValidQueue(queue)) return QueueNameError(qmgr, queue);
    return WithSession(qmgr, "purge " + queue, [&](Session& s) {
        const Status st = s.Purge(queue, removed, Session::IfOpen::Refuse);
        ReadKeepers(s, queue, st, open, uncommitted);
        return st;
    });
}

Outcome Incomplete(const std::string& qmgr, const std::string& queue,
                   std::chrono::seconds min_age, std::vector<StoredMessage>* out) {
    out->clear();
    if (!ValidQueue(queue)) return QueueNameError(qmgr, queue);
    return WithSession(qmgr, "incomplete " + queue,
                       [&](Session& s) { return s.Incomplete(queue, min_age, out); });
}

Outcome PurgeIncomplete(const std::string& qmgr, const std::string& queue,
                        std::chrono::seconds min_age, int64_t* removed) {
    *removed = 0;
    if (!ValidQueue(queue)) return QueueNameError(qmgr, queue);
    return WithSession(qmgr, "purge incomplete " + queue,
                       [&](Session& s) { return s.PurgeIncomplete(queue, min_age, removed); });
}

Outcome InstallSchema(const std::string& qmgr) {
    Location where;
    Outcome resolved = Resolve(qmgr, &where);
    if (!resolved.ok()) return resolved;
    // The kind comes from MQSERVER alone, so without it every name ends here.
    if (where.kind != Location::Kind::Postgres) {
        return Fail(qmgr, Status::Error,
                    "store tables are installed only on a PostgreSQL server (set MQSERVER to "
                    "CHANNEL/TCP/host(port)); a machine-local queue manager needs none");
    }
    std::string error;
    Status status = Status::Error;
    try {
        status = PgInstallSchema(Servers(where), &error);
    } catch (...) {
        status = Status::Error;
        // Drops text that may have been half written when the exception came; the line then shows
        // the status text alone.
        error.clear();
    }
    if (status == Status::Ok) return {};
    return Fail(qmgr, status,
                "install schema: " + std::string(StatusText(status)) +
                    (error.empty() ? "" : " (" + error + ")"));
}

std::string ShownMqServer(const std::string& value) { return RedactMqServer(value); }

namespace {

std::string_view Trimmed(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// What is wrong with a connection name that does not parse. Only a port is quoted from it, and
// only one that could not be a secret: the rest may hold a user's password.
std::string ConnectionNameProblem(std::string_view conn) {
    if (Trimmed(conn).empty()) return "the connection name after the second '/' is empty";
    if (conn.size() > kMaxConnectionNameLength) {
        return "the connection name is longer than " + std::to_string(kMaxConnectionNameLength) +
               " characters";
    }
    for (int n = 1;; ++n) {
        const size_t comma = conn.find(',');
        const std::string_view entry = Trimmed(conn.substr(0, comma));
        const std::string which = comma == std::string_view::npos && n == 1
                                      ? std::string()
                                      : " (address " + std::to_string(n) + " of the list)";
        std::vector<NetAddress> one;
        if (entry.empty()) return "an address of the connection list is empty" + which;
        if (!ParseConnectionList(entry, kDefaultPgPort, &one)) {
            const size_t open = entry.find('(');
            if (open == std::string_view::npos || entry.back() != ')') {
                return "an address is neither host(port) nor a host name" + which;
            }
            const std::string_view port = Trimmed(entry.substr(open + 1, entry.size() - open - 2));
            NetAddress probe;
            if (ParseHostPort("h(" + std::string(port) + ")", &probe)) {
                return "the host name has characters a host name cannot have" + which;
            }
            const bool quotable = port.size() <= 12 &&
                                  std::all_of(port.begin(), port.end(), [](char c) {
                                      return std::isalnum(static_cast<unsigned char>(c)) != 0;
                                  });
            return "the port" + (quotable ? " '" + std::string(port) + "'" : std::string()) +
                   " is not a number from 1 to 65535" + which;
        }
        if (comma == std::string_view::npos) break;
        conn.remove_prefix(comma + 1);
    }
    return "it does not parse";
}

}  // namespace

std::string MqServerProblem(const std::string& value) {
    MqServer parsed;
    const MqServerError verdict = ParseMqServer(value, kDefaultPgPort, &parsed);
    if (verdict == MqServerError::None) return "";
    const std::string head = "MQSERVER is not CHANNEL/TCP/host(port)[,host(port)...]: ";
    if (Trimmed(value).empty()) {
        return "MQSERVER is set but empty: unset it for a machine-local queue manager, or give "
               "CHANNEL/TCP/host(port)";
    }
    const size_t first = value.find('/');
    const size_t second = first == std::string::npos ? first : value.find('/', first + 1);
    if (second == std::string::npos) {
        return head + "it needs a '/' after the channel name and another after the transport";
    }
    const std::string_view channel = Trimmed(std::string_view(value).substr(0, first));
    if (channel.empty() || channel.size() > 20) {
        return head + "the channel name must have 1 to 20 characters";
    }
    if (verdict != MqServerError::Malformed) {
        return head + "transport '" +
               EscapeName(Trimmed(std::string_view(value).substr(first + 1, second - first - 1))) +
               "' is not TCP, the only one this queue manager serves";
    }
    return head + ConnectionNameProblem(std::string_view(value).substr(second + 1));
}

// The script is built on the first call and kept in a static, so the returned pointer stays valid
// after the call and the caller must not free it. Deleting before inserting leaves one version row
// however often the script is run.
const char* SchemaSql() {
    // The store's statements alone leave the version table empty, and sessions running with
    // ZOTMQ_PG_SCHEMA=manual would then refuse the database as not installed: the script an
    // administrator runs by hand records the version too, all in one transaction.
    static const std::string script = std::string("BEGIN;\n") + PgSchemaSql() +
                                      "\nDELETE FROM zotmq_schema;\nINSERT INTO zotmq_schema (version) VALUES (" +
                                      std::to_string(kPgSchemaVersion) + ");\nCOMMIT;\n";
    return script.c_str();
}

DiagnosticSink SetDiagnosticSink(DiagnosticSink sink) {
    return ReplaceDiagnosticSink(std::move(sink));
}

}  // namespace zotmq::admin
