// The file store session's core operations: queues, puts, units of work, browsing, removal.
#include "qmgr/stores/file/session.h"

#include <unistd.h>

#include "qmgr/stores/wake_watcher.h"

namespace zotmq::filestore {

// The system clock rather than a steady one, since these times are stored and read by other
// processes and later runs. It can go back when the clock is set, so two values need not be in
// order.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Backs out while the connection is still open, then closes what is left. Unregister names
// event_fd_, so it runs before that descriptor is closed and its number can be reused. Each
// descriptor is tested because a session whose Open failed or was never called holds -1 there.
FileSession::~FileSession() {
    // An owner of 0 means no syncpoint put or temporary queue of this session ever needed one.
    if (db_.is_open() && units_.owner() != 0) {
        // A session that ends without a commit gives back what it holds.
        Backout();
        units_.End();
    }
    if (registered_) {
        wake::Unregister(wake_path_, event_fd_, generation_);
    }
    db_.Close();
    if (wake_fd_ >= 0) close(wake_fd_);
    if (event_fd_ >= 0) close(event_fd_);
    if (dir_fd_ >= 0) close(dir_fd_);
}

// Two results are kept apart, here and in the methods below: `st` says whether the transaction
// itself worked, `outcome` what it found. The outcome counts only when `st` is Ok. A name already
// taken keeps its attributes and gives Exists.
Status FileSession::Define(const std::string& queue, const QueueAttrs& attrs) {
    Status outcome = Status::Ok;
    // A temporary queue belongs to an owner, whose death the other sessions can tell.
    if (attrs.temporary && units_.owner() == 0 && (outcome = units_.BecomeOwner()) != Status::Ok) {
        return outcome;
    }
    Status st = db_.Transact(true, "define a queue", [&] {
        Stmt s(db_.Prepare(sql::kDefineQueue));
        if (!s) return db_.ErrorCode();
        s.Bind(1, queue);
        BindAttrs(s, attrs);
        s.Bind(9, attrs.temporary ? units_.owner() : int64_t{0});
        int r = s.Step();
        if (r != SQLITE_DONE) return r;
        // The insert does nothing on a name conflict and still ends in SQLITE_DONE, so only the
        // count of changed rows tells a new queue from an existing one.
        outcome = sqlite3_changes(db_.raw()) == 0 ? Status::Exists : Status::Ok;
        return SQLITE_OK;
    });
    return st != Status::Ok ? st : outcome;
}

Status FileSession::Lookup(const std::string& queue, QueueAttrs* attrs) {
    Status outcome = Status::Ok;
    Status st = db_.Transact(false, "look up a queue",
                             [&] { return ReadAttrs(queue, attrs, &outcome); });
    return st != Status::Ok ? st : outcome;
}

// A missing queue gives SQLITE_OK here, not kRollback as in QueueId, so a caller must test
// *outcome as well as the return value. With a null `attrs` it only tells whether the queue
// exists. The column numbers follow the order of kQueueAttrs.
int FileSession::ReadAttrs(const std::string& queue, QueueAttrs* attrs, Status* outcome) {
    Stmt s(db_.Prepare(sql::kQueueAttrs));
    if (!s) return db_.ErrorCode();
    s.Bind(1, queue);
    const int r = s.Step();
    if (r == SQLITE_DONE) {
        *outcome = Status::UnknownQueue;
        return SQLITE_OK;
    }
    if (r != SQLITE_ROW) return r;
    if (attrs != nullptr) {
        attrs->max_depth = static_cast<int32_t>(s.Int(0));
        attrs->max_msg_length = static_cast<int32_t>(s.Int(1));
        attrs->def_persistence = static_cast<int32_t>(s.Int(2));
        attrs->backout_threshold = static_cast<int32_t>(s.Int(3));
        attrs->backout_queue = s.Text(4);
        attrs->inhibit_get = s.Int(5) != 0;
        attrs->inhibit_put = s.Int(6) != 0;
    }
    *outcome = Status::Ok;
    return SQLITE_OK;
}

// Tries once, and once more if the queue was full and dead owners' work could be backed out. The
// caller's message gets its arrival number and a backout count of 0 only when the put succeeds.
Status FileSession::Put(const std::string& queue, StoredMessage& msg, bool syncpoint) {
    // An owner before the first message is put under it, so that no one takes it for a dead
    // one's.
    Status st = Status::Ok;
    if (syncpoint && units_.owner() == 0 && (st = units_.BecomeOwner()) != Status::Ok) return st;
    int64_t arrival = 0;
    st = PutOnce(queue, msg, syncpoint, &arrival);
    if (st == Status::QueueFull) {
        // Messages a dead process put under syncpoint still fill the queue until backed out.
        bool restored = false;
        // If nothing was given back, or the restore itself failed, the caller still gets the
        // QueueFull of the first try.
        if (units_.RestoreDeadOwners(&restored) != Status::Ok || !restored) return st;
        WakeOthers();
        st = PutOnce(queue, msg, syncpoint, &arrival);
    }
    if (st != Status::Ok) return st;
    msg.arrival = static_cast<uint64_t>(arrival);
    msg.backout_count = 0;
    if (syncpoint) {
        units_.Put(msg.persistence != 0);
    } else {
        // Only a message put outside syncpoint is visible now. One under syncpoint has a holder
        // that getters skip, so its wake-up waits for Commit.
        WakeOthers();
    }
    return Status::Ok;
}

// Under syncpoint the message is durable at the commit, not before.
Status FileSession::PutOnce(const std::string& queue, const StoredMessage& msg, bool syncpoint,
                            int64_t* arrival) {
    // Asks for a full sync only when this very transaction must make the message durable:
    // persistence 1 without syncpoint gives true, persistence 1 under syncpoint or persistence 0
    // gives false.
    Status st = db_.SetSync(msg.persistence != 0 && !syncpoint);
    if (st != Status::Ok) return st;
    Status outcome = Status::Ok;
    auto insert = [&] { return Insert(queue, msg, syncpoint, arrival, &outcome); };
    st = syncpoint ? db_.TransactKept("put a message", insert)
                   : db_.Transact(true, "put a message", insert);
    return st != Status::Ok ? st : outcome;
}

// Fills ?2 to ?8, the same numbers in kDefineQueue and kAlterQueue. The caller binds the name as
// ?1 and, when defining, the owner as ?9.
void FileSession::BindAttrs(Stmt& s, const QueueAttrs& attrs) {
    s.Bind(2, static_cast<int64_t>(attrs.max_depth));
    s.Bind(3, static_cast<int64_t>(attrs.max_msg_length));
    // Anything but 1 is stored as 0, so a value of 2 is read back as 0.
    s.Bind(4, static_cast<int64_t>(attrs.def_persistence == 1 ? 1 : 0));
    s.Bind(5, static_cast<int64_t>(attrs.backout_threshold));
    // Text is bound without a copy, so `attrs` must stay alive and unchanged until the statement
    // has run.
    s.Bind(6, attrs.backout_queue);
    s.Bind(7, static_cast<int64_t>(attrs.inhibit_get ? 1 : 0));
    s.Bind(8, static_cast<int64_t>(attrs.inhibit_put ? 1 : 0));
}

// Runs inside the transaction PutOnce opens. The refusals (unknown, inhibited, full, too long) all
// come before the first write and return kRollback with the reason in *outcome; other codes are
// database errors.
int FileSession::Insert(const std::string& queue, const StoredMessage& msg, bool syncpoint,
                        int64_t* arrival, Status* outcome) {
    Stmt q(db_.Prepare(sql::kQueueForPut));
    if (!q) return db_.ErrorCode();
    q.Bind(1, queue);
    int r = q.Step();
    if (r == SQLITE_DONE) {
        *outcome = Status::UnknownQueue;
        return kRollback;
    }
    if (r != SQLITE_ROW) return r;
    const int64_t qid = q.Int(0);
    const int64_t max_depth = q.Int(1);
    const int64_t max_length = q.Int(2);
    // The queue's row is written by every put anyway (next_arrival), but a get would
    // have to write it only for the depth. So the row keeps a bound instead: puts and
    // backouts raise it, gets leave it, and only a put that finds it at MaxQDepth
    // counts the queue (its index) and sets it to the exact depth.
    int64_t bound = q.Int(3);
    *arrival = q.Int(4);
    const bool inhibited = q.Int(5) != 0;
    // Ends the read of the queue's row before the same row is updated below. The column values
    // must have been copied out by now, as a reset statement no longer has them.
    sqlite3_reset(q.get());
    if (inhibited) {
        *outcome = Status::PutInhibited;
        return kRollback;
    }
    // With a maximum of 100 and a bound of 100, a count of 70 lets the put go on and leaves the
    // bound at 71. A count of 100 refuses it. The count includes puts not yet committed.
    if (bound >= max_depth && (r = CountDepth(qid, &bound)) != SQLITE_OK) return r;
    if (bound >= max_depth) {
        *outcome = Status::QueueFull;
        return kRollback;
    }
    if (static_cast<int64_t>(msg.data.size()) > max_length) {
        *outcome = Status::TooLong;
        return kRollback;
    }
    // The statement itself raises next_arrival, so the value read into *arrival belongs to this
    // message alone. Both happen in one transaction, which keeps two puts from taking the same
    // number.
    Stmt u(db_.Prepare(sql::kCountPut));
    if (!u) return db_.ErrorCode();
    u.Bind(1, qid);
    u.Bind(2, bound + 1);
    u.Bind(3, NowMs());
    if ((r = u.Step()) != SQLITE_DONE) return r;
    // Data of 2048 bytes stay in the message's row; 2049 bytes go to the payloads table.
    const bool inline_data = msg.data.size() <= kInlineData;
    int64_t payload = 0;
    if (!inline_data) {
        Stmt p(db_.Prepare(sql::kInsertPayload));
        if (!p) return db_.ErrorCode();
        p.BindBlob(1, msg.data.data(), msg.data.size());
        if ((r = p.Step()) != SQLITE_DONE) return r;
        // Must be read before the message is inserted, since that insert changes the last row id.
        // New payload ids are -1 or lower, so 0 is free to mean that the data are in the row.
        payload = sqlite3_last_insert_rowid(db_.raw());
    }
    Stmt i(db_.Prepare(sql::kInsertMessage));
    if (!i) return db_.ErrorCode();
    // Left unbound, ?16 is NULL and the message is on its queue at once. This relies on Stmt
    // clearing the bindings on release, or a cached statement would carry over an earlier put's
    // owner.
    if (syncpoint) i.Bind(16, units_.owner());
    i.Bind(1, qid);
    i.Bind(2, *arrival);
    i.Bind(3, static_cast<int64_t>(msg.priority));
    i.Bind(4, msg.msg_id);
    i.Bind(5, msg.correl_id);
    i.Bind(6, msg.group_id);
    i.Bind(7, static_cast<int64_t>(msg.msg_seq_number));
    i.Bind(8, static_cast<int64_t>(msg.offset));
    i.Bind(9, static_cast<int64_t>(msg.msg_flags));
    i.Bind(10, static_cast<int64_t>(msg.persistence));
    i.Bind(11, NowMs());
    i.BindBlob(12, msg.descriptor.data(), msg.descriptor.size());
    // Data of 5000 bytes leave an empty blob here, their payload's id in ?14 and 5000 in ?15, so
    // the length is known without reading the payload.
    i.BindBlob(13, msg.data.data(), inline_data ? msg.data.size() : 0);
    i.Bind(14, payload);
    i.Bind(15, static_cast<int64_t>(msg.data.size()));
    if ((r = i.Step()) != SQLITE_DONE) return r;
    *outcome = Status::Ok;
    return SQLITE_OK;
}

void FileSession::Interrupt() { wake::Signal(event_fd_); }

// The flag, not the status, decides on the wake-up: whatever became visible is announced even if
// the call then returns an error.
Status FileSession::Commit() {
    bool made_visible = false;
    const Status st = units_.Commit(&made_visible);
    if (made_visible) WakeOthers();
    return st;
}

// Messages got under syncpoint return to their queues, where waiting gets may now take them, hence
// the wake-up.
Status FileSession::Backout() {
    bool gave_back = false;
    const Status st = units_.Backout(&gave_back);
    if (gave_back) WakeOthers();
    return st;
}

Status FileSession::ListQueues(std::vector<QueueInfo>* out) {
    std::vector<QueueInfo> list;
    Status st = db_.Transact(false, "list the queues", [&] {
        // Starts empty whenever the body runs, so that a second run could not list a queue twice.
        list.clear();
        Stmt s(db_.Prepare(sql::kListQueues));
        if (!s) return db_.ErrorCode();
        int r;
        while ((r = s.Step()) == SQLITE_ROW) {
            QueueInfo info;
            info.name = s.Text(0);
            info.attrs.max_depth = static_cast<int32_t>(s.Int(1));
            info.attrs.max_msg_length = static_cast<int32_t>(s.Int(2));
            info.attrs.def_persistence = static_cast<int32_t>(s.Int(3));
            info.attrs.backout_threshold = static_cast<int32_t>(s.Int(4));
            info.attrs.backout_queue = s.Text(5);
            info.attrs.inhibit_get = s.Int(7) != 0;
            info.attrs.inhibit_put = s.Int(8) != 0;
            // The depth is column 6, between the backout queue and the inhibit flags. It is
            // counted for each queue, not taken from the row's bound, which may be too high.
            info.depth = s.Int(6);
            list.push_back(std::move(info));
        }
        return r == SQLITE_DONE ? SQLITE_OK : r;
    });
    if (st == Status::Ok && out != nullptr) *out = std::move(list);
    return st;
}

Status FileSession::Browse(const std::string& queue, std::vector<StoredMessage>* out) {
    return Select(queue, "browse a queue", sql::kBrowse, out);
}

// The dead are backed out first, in work of its own, so that their messages are free and go with
// the purge. Remove then runs the body in one write transaction and lowers the depth bound by
// *count.
Status FileSession::Purge(const std::string& queue, int64_t* removed, IfOpen if_open) {
    if (const Status st = BackOutTheDead(if_open); st != Status::Ok) return st;
    return Remove("purge a queue", removed, [&](int64_t* qid, int64_t* count, Status* outcome) {
        int r = QueueId(queue, qid, outcome);
        // Checked under the write lock, so no session can change the answer before the deletes are
        // done.
        if (r != SQLITE_OK || (r = Busy(*qid, queue, if_open, outcome)) != SQLITE_OK) return r;
        if ((r = ForQueue(sql::kDeleteQueuePayloads, *qid)) != SQLITE_OK) return r;
        // The payloads went first because only the message rows say which they are. The count is
        // read straight after this delete, as sqlite3_changes64 tells only of the latest one.
        if ((r = ForQueue(sql::kDeleteQueueMessages, *qid)) != SQLITE_OK) return r;
        *count = sqlite3_changes64(db_.raw());
        return SQLITE_OK;
    });
}

// Does not go through Remove: the queue's row is deleted, so there is no depth bound left to
// lower.
Status FileSession::DeleteQueue(const std::string& queue, bool purge, int64_t* removed,
                                IfOpen if_open) {
    Status st = BackOutTheDead(if_open);
    if (st == Status::Ok) st = db_.SetSync(false);
    if (st != Status::Ok) return st;
    Status outcome = Status::Ok;
    int64_t count = 0;
    st = db_.Transact(true, "delete a queue", [&] {
        int64_t qid = 0;
        int r = QueueId(queue, &qid, &outcome);
        if (r != SQLITE_OK || (r = Busy(qid, queue, if_open, &outcome)) != SQLITE_OK) return r;
        Stmt n(db_.Prepare(sql::kCountMessages));
        if (!n) return db_.ErrorCode();
        n.Bind(1, qid);
        if ((r = n.Step()) != SQLITE_ROW) return r;
        count = n.Int(0);
        // The count takes in uncommitted puts but not messages held by gets under syncpoint. Those
        // are deleted too, yet do not show in *removed.
        if (count > 0 && !purge) {
            outcome = Status::NotEmpty;
            return kRollback;
        }
        // What units of work hold of it goes with it: a queue made later may be given the same
        // id. The rows of handles still open on it stay until they close, keeping the id from
        // being given again meanwhile (kDefineQueue).
        for (const char* text :
             {sql::kDeleteQueueAllPayloads, sql::kDeleteQueueAll, sql::kDeleteQueue}) {
            if ((r = ForQueue(text, qid)) != SQLITE_OK) return r;
        }
        return SQLITE_OK;
    });
    if (st != Status::Ok) return st;
    if (outcome == Status::Ok && removed != nullptr) *removed = count;
    return outcome;
}

// The read and the write share the write lock, so no other change comes between them.
Status FileSession::AlterQueue(const std::string& queue, const QueueChange& change,
                               QueueAttrs* applied) {
    Status outcome = Status::Ok;
    QueueAttrs attrs;
    Status st = db_.Transact(true, "alter a queue", [&] {
        int r = ReadAttrs(queue, &attrs, &outcome);
        // ReadAttrs reports a missing queue as SQLITE_OK, so it is turned into a rollback here
        // before anything is written.
        if (r != SQLITE_OK || outcome != Status::Ok) return r != SQLITE_OK ? r : kRollback;
        attrs = change.AppliedTo(attrs);
        Stmt s(db_.Prepare(sql::kAlterQueue));
        if (!s) return db_.ErrorCode();
        s.Bind(1, queue);
        BindAttrs(s, attrs);
        if ((r = s.Step()) != SQLITE_DONE) return r;
        return SQLITE_OK;
    });
    if (st == Status::Ok) st = outcome;
    if (st != Status::Ok) return st;
    // Gets waiting on it, in any process, must look again to answer GetInhibited.
    if (change.InhibitsGets()) WakeOthers();
    if (applied != nullptr) *applied = attrs;
    return Status::Ok;
}

// One transaction empties the three tables, so other sessions see the store either as it was or
// empty. Messages held by units of work go too.
Status FileSession::Reset() {
    const Status st = db_.Transact(true, "reset the store", [&] {
        // The record of open handles stays, as after a deletion.
        int r = db_.Exec(sql::kDeleteAllPayloads);
        if (r != SQLITE_OK) return r;
        r = db_.Exec(sql::kDeleteAllMessages);
        return r != SQLITE_OK ? r : db_.Exec(sql::kDeleteAllQueues);
    });
    // Waiters on queues that are gone must learn it.
    if (st == Status::Ok) WakeOthers();
    return st;
}

// For statements that return no rows: a SQLITE_ROW would be passed on as if it were an error.
int FileSession::ForQueue(const char* text, int64_t qid) {
    Stmt s(db_.Prepare(text));
    if (!s) return db_.ErrorCode();
    s.Bind(1, qid);
    const int r = s.Step();
    return r == SQLITE_DONE ? SQLITE_OK : r;
}

// The payload goes first, as its delete finds the id through the message's row. A message with its
// data in the row has payload 0, which matches no payload.
int FileSession::DeleteMessage(int64_t row) {
    for (const char* text : {sql::kDeletePayloadOf, sql::kDeleteMessage}) {
        Stmt d(db_.Prepare(text));
        if (!d) return db_.ErrorCode();
        d.Bind(1, row);
        const int r = d.Step();
        if (r != SQLITE_DONE) return r;
    }
    return SQLITE_OK;
}

int FileSession::QueueId(const std::string& queue, int64_t* qid, Status* outcome) {
    Stmt s(db_.Prepare(sql::kQueueId));
    if (!s) return db_.ErrorCode();
    s.Bind(1, queue);
    const int r = s.Step();
    if (r == SQLITE_DONE) {
        *outcome = Status::UnknownQueue;
        return kRollback;
    }
    if (r != SQLITE_ROW) return r;
    *qid = s.Int(0);
    return SQLITE_OK;
}

// The statement may use no parameter but ?1 and must select ZOT_COLUMNS, because ReadRows reads by
// position.
Status FileSession::Select(const std::string& queue, const char* what, const std::string& sql,
                           std::vector<StoredMessage>* out) {
    return Collect(what, out, [&](std::vector<StoredMessage>* list, Status* outcome) {
        int64_t qid = 0;
        const int r = QueueId(queue, &qid, outcome);
        if (r != SQLITE_OK) return r;
        Stmt s(db_.Prepare(sql));
        if (!s) return db_.ErrorCode();
        s.Bind(1, qid);
        return ReadRows(s, nullptr, list);
    });
}

int FileSession::ReadRows(Stmt& s, const std::set<int64_t>* only,
                          std::vector<StoredMessage>* list) {
    int r;
    while ((r = s.Step()) == SQLITE_ROW) {
        // Tests the row id before the message is built, so rows left out cost no copy of their
        // data.
        if (only != nullptr && only->count(s.Int(0)) == 0) continue;
        StoredMessage m;
        ReadMessage(s, &m);
        list->push_back(std::move(m));
    }
    return r == SQLITE_DONE ? SQLITE_OK : r;
}

// Takes off the number removed instead of setting a count, which keeps the bound at or above the
// depth: bound 100 and depth 60, less a purge of 60, leaves 40 and 0.
int FileSession::AdjustDepth(int64_t qid, int64_t removed) {
    Stmt u(db_.Prepare(sql::kLowerDepthBound));
    if (!u) return db_.ErrorCode();
    u.Bind(1, qid);
    u.Bind(2, removed);
    const int r = u.Step();
    return r == SQLITE_DONE ? SQLITE_OK : r;
}

int FileSession::CountDepth(int64_t qid, int64_t* depth) {
    Stmt c(db_.Prepare(sql::kCountMessages));
    if (!c) return db_.ErrorCode();
    c.Bind(1, qid);
    const int r = c.Step();
    if (r != SQLITE_ROW) return r;
    *depth = c.Int(0);
    return SQLITE_OK;
}

// Call it after the commit: a session woken earlier would look, find nothing new and go back to
// sleep.
void FileSession::WakeOthers() {
    wake::NotifyLocal(wake_path_, event_fd_);
    // Spares the file write when no one is waiting on it.
    if (!wake::AnyWaiting(wake_fd_)) return;
    // Written at offset 0 each time, so the wake-up file does not grow.
    static const char kByte = 0;
    // Failure only delays others' wake-up until their fallback poll.
    [[maybe_unused]] ssize_t n = pwrite(wake_fd_, &kByte, 1, 0);
}

}  // namespace zotmq::filestore
