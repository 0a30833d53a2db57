// The file store's record of who has a queue open: each session's handles, by queue, in rows
// of table opens under its owner number, whose lock (owners.h) says whether the session still
// lives. A session becomes an owner at its first open, so that a process that dies with
// handles open is told from one that still has them; its rows go when it ends, or with its
// units of work when another session finds it dead. The times of the last put and get are
// columns of the queue's row (statements.h: kCountPut, kNoteGet).
#include <unistd.h>

#include <map>

#include "qmgr/stores/file/session.h"

namespace zotmq::filestore {

namespace {

// ?1 owner, ?2 queue name, ?3 input, ?4 output: added to what the owner has open on the queue.
constexpr const char kAddOpens[] =
    "INSERT INTO opens(owner, queue, input, output) SELECT ?1, id, ?3, ?4 FROM queues"
    " WHERE name = ?2 ON CONFLICT(owner, queue) DO UPDATE SET input = input + excluded.input,"
    " output = output + excluded.output";
constexpr const char kDropClosed[] =
    "DELETE FROM opens WHERE owner = ?1 AND input <= 0 AND output <= 0";
// ?1 queue id: each owner's handles on it, with its process. A close of a handle on a queue
// deleted and defined again since counts against the new one, never below nothing.
constexpr const char kOpeners[] =
    "SELECT o.owner, w.pid, max(o.input, 0), max(o.output, 0) FROM opens o"
    " JOIN owners w ON w.id = o.owner WHERE o.queue = ?1";
constexpr const char kLastUse[] = "SELECT last_put_ms, last_get_ms FROM queues WHERE id = ?1";

}  // namespace

Status FileSession::NoteOpen(const std::string& queue, int input, int output) {
    Status st = Status::Ok;
    if (units_.owner() == 0 && (st = units_.BecomeOwner()) != Status::Ok) return st;
    if ((st = db_.SetSync(false)) != Status::Ok) return st;
    Status outcome = Status::Ok;
    st = db_.Transact(true, "record an open handle", [&] {
        Stmt a(db_.Prepare(kAddOpens));
        if (!a) return db_.ErrorCode();
        a.Bind(1, units_.owner());
        a.Bind(2, queue);
        a.Bind(3, static_cast<int64_t>(input));
        a.Bind(4, static_cast<int64_t>(output));
        if (a.Step() != SQLITE_DONE) return db_.ErrorCode();
        if (sqlite3_changes(db_.raw()) == 0) {
            outcome = Status::UnknownQueue;
            return kRollback;
        }
        Stmt d(db_.Prepare(kDropClosed));
        if (!d) return db_.ErrorCode();
        d.Bind(1, units_.owner());
        return d.Step() == SQLITE_DONE ? SQLITE_OK : db_.ErrorCode();
    });
    return st != Status::Ok ? st : outcome;
}

Status FileSession::Activity(const std::string& queue, QueueActivity* out) {
    Status outcome = Status::Ok;
    QueueActivity found;
    const Status st = db_.Transact(false, "read who has a queue open", [&] {
        found = QueueActivity{};
        int64_t qid = 0;
        int r = QueueId(queue, &qid, &outcome);
        if (r != SQLITE_OK) return r;
        std::map<int64_t, QueueOpener> by_pid;
        Stmt s(db_.Prepare(kOpeners));
        if (!s) return db_.ErrorCode();
        s.Bind(1, qid);
        while ((r = s.Step()) == SQLITE_ROW) {
            const int64_t owner = s.Int(0);
            // This session's own lock never shows in its own probe.
            if (owner != units_.owner() && !OwnerAlive(wake_fd_, owner)) continue;
            QueueOpener& o = by_pid[s.Int(1)];
            o.pid = s.Int(1);
            o.input += static_cast<int32_t>(s.Int(2));
            o.output += static_cast<int32_t>(s.Int(3));
        }
        if (r != SQLITE_DONE) return r;
        for (auto& [pid, o] : by_pid) {
            found.open_input += o.input;
            found.open_output += o.output;
            found.openers.push_back(std::move(o));
        }
        Stmt t(db_.Prepare(kLastUse));
        if (!t) return db_.ErrorCode();
        t.Bind(1, qid);
        if ((r = t.Step()) != SQLITE_ROW) return r == SQLITE_DONE ? SQLITE_CORRUPT : r;
        found.last_put_ms = t.Int(0);
        found.last_get_ms = t.Int(1);
        return SQLITE_OK;
    });
    if (st != Status::Ok) return st;
    if (outcome == Status::Ok) *out = std::move(found);
    return outcome;
}

}  // namespace zotmq::filestore
