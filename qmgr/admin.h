// Administration of a queue manager's queues (exported from libmqm), for operators' tools such
// as `zotcom qm`: list queues with their depth, define a queue with its limits, purge a queue,
// and find (and remove) segments of logical messages that can never complete.
//
// This is the queue manager's admin interface: the one qmgr header a host tool may include (with
// the store types it uses, store.h), linked through the CMake target zot_qmgr_admin. The build's
// layout check (cmake/CheckIncludes.cmake) fails on a tool that includes any other.
//
// A queue-manager name is resolved as a connect would resolve it: MQSERVER set means the
// PostgreSQL store at its host(port); otherwise the machine-local store of that name in the
// data directory (ZOTMQ_DATA), where ":memory:" is the calling process's own store. An empty
// name means the default queue manager. Every function opens a session of its own, does its
// work, and closes it; all are safe from any thread and throw nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/mqi.h"
#include "qmgr/store.h"

namespace zotmq::admin {

struct Outcome {
    Status status = Status::Ok;
    // Empty when status is Ok; otherwise one readable line without secrets.
    std::string error;
    bool ok() const { return status == Status::Ok; }
};

// Where `qmgr` lives, for messages: "MONITOR_QM in /home/u/.local/state/zotmq",
// "MONITOR_QM in this process's memory", "MONITOR_QM at db.example(5432)".
MQM_API std::string Describe(const std::string& qmgr);

MQM_API Outcome ListQueues(const std::string& qmgr, std::vector<QueueInfo>* out);
// Exists (attributes unchanged) when the queue is already defined.
MQM_API Outcome DefineQueue(const std::string& qmgr, const std::string& queue,
                            const QueueAttrs& attrs);
// Removes every committed message of a queue. InUse (MQ's 2042) while a live process other
// than this call's session has a handle open on it, Uncommitted (MQ's 2055) while units of work
// hold messages of it, put or got: nothing changes then, as MQ's CLEAR QLOCAL refuses. `open`
// and `uncommitted`, when not null, then get who has it open or how many messages units of work
// hold, read just after the refusal.
MQM_API Outcome PurgeQueue(const std::string& qmgr, const std::string& queue, int64_t* removed,
                           QueueActivity* open = nullptr, int64_t* uncommitted = nullptr);
// Segments of logical messages that cannot be completed from what is on the queue (no unbroken
// run from offset 0 to a last segment) and have had no new segment for `min_age`: a producer
// still sending keeps the segments it sent first.
MQM_API Outcome Incomplete(const std::string& qmgr, const std::string& queue,
                           std::chrono::seconds min_age, std::vector<StoredMessage>* out);
MQM_API Outcome PurgeIncomplete(const std::string& qmgr, const std::string& queue,
                                std::chrono::seconds min_age, int64_t* removed);

// Queue managers are created here (or, the default one only, by its first connect); every other
// function needs the queue manager to exist (Status::UnknownQMgr otherwise) and creates nothing,
// not even a machine-local store's data directory, unless it says so.
//
// Creates queue manager `qmgr` (and the data directory of a machine-local one). Exists when it
// is already there.
MQM_API Outcome CreateQueueManager(const std::string& qmgr);

// The queue managers of the place a connect would reach now: the data directory, the database
// on the MQSERVER server, or this process's memory.
struct QueueManagers {
    Location::Kind kind = Location::Kind::File;
    std::string data_dir;   // File
    std::string host;       // Postgres: the server of MQSERVER's list that answered (the first that
    int port = 0;           // takes writes)
    std::string database;   // Postgres: the database's name
    std::vector<std::string> names;  // sorted
};
MQM_API Outcome ListQueueManagers(QueueManagers* out);

// A queue's limits and depth. UnknownQueue when it is not defined.
MQM_API Outcome ShowQueue(const std::string& qmgr, const std::string& queue, QueueInfo* out);
// The queue's messages (segments one by one) in get order, left on the queue.
MQM_API Outcome BrowseQueue(const std::string& qmgr, const std::string& queue,
                            std::vector<StoredMessage>* out);
// Puts `messages` on `queue` as they are, in order: every identifier, segment field and
// descriptor field kept (an unloaded queue loaded again). Each put is its own; `loaded` gets
// how many went before a failure (a full queue, say).
MQM_API Outcome LoadMessages(const std::string& qmgr, const std::string& queue,
                             std::vector<StoredMessage>* messages, int64_t* loaded);
// Takes every message off `queue` in get order in one unit of work and hands them to `keep`:
// they leave the queue only when it returns true (Status::Cancelled, and they stay, otherwise).
MQM_API Outcome TakeMessages(const std::string& qmgr, const std::string& queue,
                             const std::function<bool(const std::vector<StoredMessage>&)>& keep);
// Removes a queue. NotEmpty (and nothing changes) when messages are on it, unless `purge`;
// `removed` gets how many messages went with it. InUse (MQ's 2042; nothing changes) while a
// live process other than this call's session has a handle open on it, and Uncommitted (MQ's
// 2055; also with `purge`) while units of work hold messages of it; `open` and `uncommitted`
// as for PurgeQueue.
MQM_API Outcome DeleteQueue(const std::string& qmgr, const std::string& queue, bool purge,
                            int64_t* removed, QueueActivity* open = nullptr,
                            int64_t* uncommitted = nullptr);
// New limits for a defined queue; unset fields keep their value, whatever an MQSET or another
// alter changes at the same moment. `applied` gets the limits the queue has afterwards.
using QueueChange = zotmq::QueueChange;
MQM_API Outcome AlterQueue(const std::string& qmgr, const std::string& queue,
                           const QueueChange& change, QueueAttrs* applied);

// How a queue stands now (MQ's queue status): its depth and limits as ShowQueue gives them, its
// units of work (UNCOM), of every session of every process, who has it open (IPPROCS, OPPROCS,
// by process) and when it was last put to and got from (LPUTTIME, LGETTIME).
struct QueueState {
    QueueInfo info;
    int64_t uncommitted_puts = 0;  // put under syncpoint, not yet committed (in the depth)
    int64_t uncommitted_gets = 0;  // got under syncpoint, not yet committed (off the depth)
    QueueActivity activity;
};
MQM_API Outcome QueueStatus(const std::string& qmgr, const std::string& queue, QueueState* out);

// Gives the file system back the room removed messages left in the store (a machine-local
// store stays as large as it ever was otherwise). `done` says what was done, or why the store
// needs no such step.
MQM_API Outcome CompactQueueManager(const std::string& qmgr, std::string* done);

// Deletes queue manager `qmgr` with its queues and messages, and its store (the files of a
// machine-local one). Refused (Status::Error, nothing changes) while any other connection to it
// is open, in any process; Status::NotEmpty while messages are on its queues or in units of
// work, unless `force`. On a machine-local store a connect that comes while it runs is refused;
// on a PostgreSQL server one that comes in that moment finds the queues gone.
MQM_API Outcome DeleteQueueManager(const std::string& qmgr, bool force);

// Creates or upgrades the store's tables on the PostgreSQL server that `qmgr` resolves to (of a
// list, the first that takes writes), for
// databases whose queue managers run with ZOTMQ_PG_SCHEMA=manual (the tables are shared by
// every queue manager of that database). Safe to repeat and to run while queue managers work.
// A machine-local queue manager has no schema to install: that is an error, not a no-op.
MQM_API Outcome InstallSchema(const std::string& qmgr);
// An MQSERVER value as a message may show it: a password put in its connection name
// (user:password@host(port)) or in a connection string or URI there is masked.
MQM_API std::string ShownMqServer(const std::string& value);

// What is wrong with an MQSERVER value, in one line that does not repeat the value ("MQSERVER is
// not CHANNEL/TCP/host(port)[,host(port)...]: port 'x' is not a number from 1 to 65535"); ""
// when a connect can use it. An empty value is wrong too: set, it names a server.
MQM_API std::string MqServerProblem(const std::string& value);

// The statements InstallSchema runs, for an administrator who prefers to run them with psql.
MQM_API const char* SchemaSql();

// libmqm's own diagnostics: the few lines it says by itself about faults only a person can mend
// (a queue manager that was never created, a store that cannot be used, a setting that cannot
// be read, a full file system). They go to standard error unless a host gives a sink here,
// which then gets each whole line ("libmqm: ...", no line end), one at a time, on the thread
// that said it; a sink must not call libmqm. A null sink puts standard error back. Returns the
// sink it replaces (null: standard error). The lines speak of the library's own things; a host
// adds its own advice (which command to run).
using DiagnosticSink = std::function<void(const std::string& line)>;
MQM_API DiagnosticSink SetDiagnosticSink(DiagnosticSink sink);

}  // namespace zotmq::admin
