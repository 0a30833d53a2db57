// Machine-local store: one SQLite database per queue manager in the data directory, shared by
// every process of the machine.
//
// Concurrency. Every change runs in a BEGIN IMMEDIATE transaction, so writers are serialised by
// SQLite's own file locks, which the kernel drops when a process dies: a killed process leaves
// no lock behind and, thanks to the WAL, no half-written message. A get selects its message and
// deletes it in one such transaction, so a message goes to exactly one getter in any process.
// Contention is absorbed by a busy handler that backs off in small steps for up to a minute,
// and by retrying a transaction that still meets SQLITE_BUSY before it had any effect (busy.h).
//
// Durability. The database is in WAL mode. A persistent put commits with synchronous=FULL,
// which syncs the WAL before COMMIT returns, so the message is on disk when MQPUT returns.
// Non-persistent puts and gets commit with synchronous=NORMAL: the commit reaches the WAL in
// the OS's cache (it survives the death of any process) and is synced at the next checkpoint
// or the next FULL commit. After a power loss a non-persistent message may be gone and a
// message taken just before may be delivered again, never half of one. We never open the
// database file with our own descriptor: closing it would drop every POSIX lock the process
// holds on the file, the locks of its other connections included, and another process could
// then take itself for the last user and remove the WAL under them.
//
// Cost. SQLite as Debian builds it zero-fills every freed cell (secure_delete); the messages
// are not secrets from the user who owns the files, so the store turns that off. Indexes that
// only some gets use are partial: a message without a CorrelId or GroupId (every message but
// segments, for the driver) adds no entry to them.
//
// Wake-ups (get.cpp, wake_watcher.h): a get that finds nothing sleeps on its session's eventfd,
// which a put in any process makes readable. Checkpoints are the store's own (checkpoints.h).
// Failures that need a person, a full file system or a damaged database, are said once on
// the diagnostics sink (connection.h).
//
// The parts, in file/: the SQL by name (statements.h), the schema and its upgrades (schema.*),
// the connection with its transactions and failures (connection.*), busy handling (busy.*), the
// checkpoint policy (checkpoints.*), units of work and dead owners (owners.*), and the session
// (session.h): opening (open.cpp), queues and puts (session.cpp), gets and waiting (get.cpp),
// logical messages that cannot complete (incomplete.cpp). Wake-ups across processes are
// wake_watcher.h's, the data directory and the files in it data_dir.h's.
#include "qmgr/stores/file_store.h"

#include "qmgr/store.h"
#include "qmgr/stores/file/session.h"
#include "qmgr/stores/wake_watcher.h"

namespace zotmq {

uint64_t FileStoreWatcherEvents() { return wake::Events(); }

int FileStoreWaitingGets() {
    return filestore::WaitingGets();
}

std::unique_ptr<Session> OpenFileSession(const std::string& data_dir, const std::string& qmgr,
                                         Status* status, std::string* error, bool create) {
    auto session = std::make_unique<filestore::FileSession>();
    const Status st = session->Open(data_dir, qmgr, create);
    if (st != Status::Ok) {
        if (status != nullptr) *status = st;
        if (error != nullptr) *error = session->LastError();
        return nullptr;
    }
    if (status != nullptr) *status = Status::Ok;
    return session;
}

}  // namespace zotmq
