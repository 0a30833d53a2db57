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

// ?1 owner, ?2 queue id, ?3 input, ?4 output: added to what the owner has open on the queue.
constexpr const char kAddOpens[] =
    "INSERT INTO opens(owner, queue, input, output) VALUES(?1, ?2, ?3, ?4)"
    " ON CONFLICT(owner, queue) DO UPDATE SET input = input + excluded.input,"
    " output = output + excluded.output";
// A close lowers the row its open raised, which a deletion of the queue leaves; a reset of the
// store takes nothing away from it either.
constexpr const char kLowerOpens[] =
    "UPDATE opens SET input = input + ?3, output = output + ?4 WHERE owner = ?1 AND queue = ?2";
constexpr const char kDropClosed[] =
    "DELETE FROM opens WHERE owner = ?1 AND input <= 0 AND output <= 0";
// ?1 queue id: each owner's handles on it, with its process.
constexpr const char kOpeners[] =
    "SELECT o.owner, w.pid, o.input, o.output FROM opens o"
    " JOIN owners w ON w.id = o.owner WHERE o.queue = ?1 AND (o.input > 0 OR o.output > 0)";
constexpr const char kLastUse[] = "SELECT last_put_ms, last_get_ms FROM queues WHERE id = ?1";

}  // namespace

// The mark is the queue's id, which no queue is given again while a row here names it.
Status FileSession::NoteOpen(const std::string& queue, int input, int output, int64_t* mark) {
    const bool close = input < 0 || output < 0;
    Status st = Status::Ok;
    if (close && units_.owner() == 0) return Status::Ok;
    if (units_.owner() == 0 && (st = units_.BecomeOwner()) != Status::Ok) return st;
    if ((st = db_.SetSync(false)) != Status::Ok) return st;
    Status outcome = Status::Ok;
    int64_t qid = close ? *mark : 0;
    st = db_.Transact(true, "record an open handle", [&] {
        int r = close ? SQLITE_OK : QueueId(queue, &qid, &outcome);
        if (r != SQLITE_OK) return r;
        Stmt a(db_.Prepare(close ? kLowerOpens : kAddOpens));
        if (!a) return db_.ErrorCode();
        a.Bind(1, units_.owner());
        a.Bind(2, qid);
        a.Bind(3, static_cast<int64_t>(input));
        a.Bind(4, static_cast<int64_t>(output));
        if (a.Step() != SQLITE_DONE) return db_.ErrorCode();
        Stmt d(db_.Prepare(kDropClosed));
        if (!d) return db_.ErrorCode();
        d.Bind(1, units_.owner());
        return d.Step() == SQLITE_DONE ? SQLITE_OK : db_.ErrorCode();
    });
    if (st == Status::Ok && outcome == Status::Ok && !close) *mark = qid;
    return st != Status::Ok ? st : outcome;
}

int FileSession::LiveOpeners(int64_t qid, bool own, std::vector<QueueOpener>* out) {
    std::map<int64_t, QueueOpener> by_pid;
    Stmt s(db_.Prepare(kOpeners));
    if (!s) return db_.ErrorCode();
    s.Bind(1, qid);
    int r;
    while ((r = s.Step()) == SQLITE_ROW) {
        const int64_t owner = s.Int(0);
        // This session's own lock never shows in its own probe.
        if (owner == units_.owner() ? !own : !OwnerAlive(wake_fd_, owner)) continue;
        QueueOpener& o = by_pid[s.Int(1)];
        o.pid = s.Int(1);
        o.input += static_cast<int32_t>(s.Int(2));
        o.output += static_cast<int32_t>(s.Int(3));
    }
    if (r != SQLITE_DONE) return r;
    out->clear();
    for (auto& [pid, o] : by_pid) out->push_back(std::move(o));
    return SQLITE_OK;
}

Status FileSession::Activity(const std::string& queue, QueueActivity* out) {
    Status outcome = Status::Ok;
    QueueActivity found;
    const Status st = db_.Transact(false, "read who has a queue open", [&] {
        found = QueueActivity{};
        int64_t qid = 0;
        int r = QueueId(queue, &qid, &outcome);
        if (r != SQLITE_OK) return r;
        if ((r = LiveOpeners(qid, true, &found.openers)) != SQLITE_OK) return r;
        for (const QueueOpener& o : found.openers) {
            found.open_input += o.input;
            found.open_output += o.output;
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
