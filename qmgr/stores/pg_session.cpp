// The PostgreSQL store's session: its operations on queues and messages.
//
// A put is one round trip: BEGIN, the queue's lock, one statement (the depth check, the row, its
// count, the notification) and COMMIT, sent as one pipeline.
//
// MaxQDepth holds exactly. Every put holds a lock of the queue from before it checks the depth
// until it commits: a row lock of the queue's rows in zotmq_depth_volatile, one per slot that a
// session has used on it (pg_sql.h: kPutLock). Each of those rows may hold room leased to its
// slot out of what the depth leaves free (pg_sql.cpp: PutSql): a put that finds room there
// holds only its own slot's row and reads no other, so that hosts putting at once neither read
// nor wait for one another's rows. A put whose slot has no room holds every row of the queue,
// one at a time, reads the depth after the put before it committed, and leases its slot a
// share of what is free: a put that holds its own row and finds no room puts nothing and tries
// again with them all, and when no room is left to lease (the limit is near) the session's
// next puts on the queue start so. What raises the depth otherwise (a backout, a kept message,
// segments held ahead given back, an ended unit of work backed out, a new MaxQDepth) first
// voids every lease of the queue. Gets in flight still count until they commit, so a put may
// be refused while a get of the queue's last free place is committing, as it would be a
// moment earlier.
//
// Taking a message is one transaction: a DELETE of the first matching row (chosen with
// FOR UPDATE SKIP LOCKED, so competing getters never wait for one another and never take the
// same row) RETURNING it, sent in one round trip with the BEGIN; the caller's Decide then says
// whether to COMMIT or ROLL BACK, which is the second round trip (a buffer too small keeps the
// message). Under syncpoint the row moves to the unit of work and the transaction commits in
// the first round trip, without waiting for the log to reach the disk (a crash puts a held
// message back anyway, and the unit's commit waits for the log up to its own record); a
// message Decide keeps is put back where it was, its waiters told, as a backout would.
#include "qmgr/stores/pg_session.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "qmgr/diagnostics.h"
#include "qmgr/redact.h"
#include "qmgr/settings.h"
#include "qmgr/stores/pg_store.h"

namespace zotmq {
namespace {

std::atomic<int64_t> g_looks{0};

}  // namespace

int64_t PgLookCount() { return g_looks.load(std::memory_order_relaxed); }

namespace pg {
namespace {

Id24 ToId(std::string_view v) {
    Id24 id{};
    std::memcpy(id.data(), v.data(), std::min(v.size(), id.size()));
    return id;
}

// $1 queue, $2 slot, then the message's fields as sql::Put takes them; `owner` (not 0) is the
// unit of work a put under syncpoint joins.
Params PutParams(const QueueRef& ref, int slot, const StoredMessage& msg, int32_t owner) {
    Params p;
    p.Int(ref.id)
        .Int(slot)
        .Int(msg.persistence)
        .Int(msg.priority)
        .Bytes(msg.msg_id.data(), msg.msg_id.size())
        .Bytes(msg.correl_id.data(), msg.correl_id.size())
        .Bytes(msg.group_id.data(), msg.group_id.size())
        .Int(msg.msg_seq_number)
        .Int(msg.offset)
        .Int(msg.msg_flags)
        .Int(static_cast<int64_t>(msg.data.size()))
        .Bytes(msg.descriptor)
        .Bytes(msg.data);
    if (owner != 0) {
        p.Int(owner);
    } else {
        p.Text(Payload(msg));
    }
    p.Text(ref.near_limit ? "t" : "f");
    return p;
}

// The filters of `match` other than kHeld, their parameters added to `p` after the queue's.
unsigned AddFilters(const Match& match, Params* p) {
    unsigned filters = 0;
    if (match.msg_id) {
        filters |= sql::kByMsgId;
        p->Bytes(match.msg_id->data(), match.msg_id->size());
    }
    if (match.correl_id) {
        filters |= sql::kByCorrelId;
        p->Bytes(match.correl_id->data(), match.correl_id->size());
    }
    if (match.group_id) {
        filters |= sql::kByGroupId;
        p->Bytes(match.group_id->data(), match.group_id->size());
    }
    if (match.msg_seq_number) {
        filters |= sql::kBySeqNumber;
        p->Int(*match.msg_seq_number);
    }
    if (match.offset) {
        filters |= sql::kByOffset;
        p->Int(*match.offset);
    }
    if (match.complete_start_only) filters |= sql::kCompleteOnly;
    return filters;
}


// What a get's statement is told of its plan (null: nothing). A get by MsgId alone (every get
// of the driver), by CorrelId alone, or by nothing, has one index that both selects and orders
// its rows, whatever the values, so the plan made once per session is the right one at any
// depth (sequential scans being ruled out for the session, a plan made on an empty queue is that
// one too). Left to choose, the server plans each call afresh: the completeness test makes every
// plan look costly, the generic one most, and planning costs more than the get itself once the
// queue holds messages for other hosts. A get by GroupId alone has indexes to choose from, and
// which one selects fewer rows depends on the value and the depth: it is planned for each call,
// unless it names one segment (GroupId, MsgSeqNumber and Offset: the next segment of a logical
// message in logical order), which the group's index finds exactly, at any depth.
const char* PlanOf(unsigned filters) {
    const unsigned ids = filters & (sql::kByMsgId | sql::kByCorrelId | sql::kByGroupId);
    const unsigned segment = sql::kByGroupId | sql::kBySeqNumber | sql::kByOffset;
    const bool one_segment = ids == sql::kByGroupId && (filters & segment) == segment;
    if (ids == 0 || ids == sql::kByMsgId || ids == sql::kByCorrelId || one_segment) return sql::kForceGenericPlan;
    return ids == sql::kByGroupId ? sql::kForceCustomPlan : nullptr;
}
}  // namespace

StoredMessage ReadMessage(const Result& r, int row, int col) {
    StoredMessage m;
    m.arrival = static_cast<uint64_t>(r.Int(row, col + 0));
    m.msg_id = ToId(r.View(row, col + 1));
    m.correl_id = ToId(r.View(row, col + 2));
    m.group_id = ToId(r.View(row, col + 3));
    m.msg_seq_number = static_cast<int32_t>(r.Int(row, col + 4));
    m.offset = static_cast<int32_t>(r.Int(row, col + 5));
    m.msg_flags = static_cast<int32_t>(r.Int(row, col + 6));
    m.priority = static_cast<int32_t>(r.Int(row, col + 7));
    m.persistence = static_cast<int32_t>(r.Int(row, col + 8));
    m.descriptor = r.Bytes(row, col + 9);
    m.data = r.Bytes(row, col + 10);
    m.backout_count = static_cast<int32_t>(r.Int(row, col + 11));
    return m;
}

PgSession::PgSession(std::unique_ptr<Conn> conn, std::vector<NetAddress> servers, std::string schema,
                     int32_t qmgr_id, int slot, int wake_fd, int64_t backend_start)
    : conn_(std::move(conn)),
      servers_(std::move(servers)),
      schema_(std::move(schema)),
      qmgr_id_(qmgr_id),
      wake_fd_(wake_fd),
      // A connect refuses an unreadable setting before any session opens (settings.h).
      poll_ms_(settings::PgPollMs().value),
      recover_ms_(settings::PgRecoverMs().value),
      slot_(slot),
      backend_start_(backend_start),
      mark_session_(NewSessionIdentity()),
      rng_(std::random_device{}()) {}

// What the session still holds goes back at once (it would anyway once its backend is gone),
// and its owner's registration and its mark go: nobody will ask for them.
PgSession::~PgSession() {
    if (!held_.empty() && !conn_->lost()) Backout();
    // A link that broke (or was cut silently) may have left the backend on the server holding the
    // unit of work: ended now, over a new connection if one can be had at once, the messages go
    // back without waiting for the server to notice (its keepalives take about 20 s).
    if (!held_.empty() && conn_->lost()) OnceOldBackendGone([](Conn&) { return true; }, true);
    if (owner_ != 0 && !conn_->lost()) {
        conn_->Exec(sql::kDisown.name, sql::kDisown.sql, Params().Int(owner_), nullptr);
        // The temporary queues it made and left (a broken connection's) go with it.
        conn_->Exec(sql::kDropDeadTemporaries.name, sql::kDropDeadTemporaries.sql, Params().Int(0), nullptr);
    }
    if (mark_seq_ > 0 && !conn_->lost()) Unmark();
    CloseAll();
    if (!conn_->lost()) conn_->Exec(sql::kReleaseSlot.name, sql::kReleaseSlot.sql, Params().Int(slot_), nullptr);
    // So that a deletion of the queue manager right after this session sees it gone.
    if (!conn_->lost())
        conn_->Exec(sql::kUnregisterSession.name, sql::kUnregisterSession.sql, Params().Int(backend_start_), nullptr);
    ::close(wake_fd_);
}

Status PgSession::Define(const std::string& queue, const QueueAttrs& attrs) {
    if (conn_->lost()) return Lost();
    if (!IsValidMqName(queue)) return Invalid(queue);
    // A temporary queue belongs to an owner, whose end the other sessions can tell.
    if (attrs.temporary && owner_ == 0) {
        if (Status st = BecomeOwner(); st != Status::Ok) return st;
    }
    Result r;
    Params params = QueueParams(queue, attrs);
    params.Int(attrs.temporary ? owner_ : 0);
    if (conn_->Exec(sql::kDefine.name, sql::kDefine.sql, params, &r) != ExecStatus::Ok)
        return Failed("cannot define queue " + queue);
    if (r.Rows() == 1) {
        queues_[queue] = QueueRef{r.Int(0, 0), attrs};
        return Status::Ok;
    }
    QueueAttrs existing;
    Status st = Lookup(queue, &existing);
    return st == Status::Ok ? Status::Exists : st;
}

// $1 queue manager, $2 queue name, $3 max depth, $4 max length, $5 default persistence.
Params PgSession::QueueParams(const std::string& queue, const QueueAttrs& attrs) const {
    return Params()
        .Int(qmgr_id_)
        .Text(queue)
        .Int(attrs.max_depth)
        .Int(attrs.max_msg_length)
        .Int(attrs.def_persistence == 1 ? 1 : 0)
        .Int(attrs.backout_threshold)
        .Text(attrs.backout_queue)
        .Int(slot_)
        .Int(attrs.inhibit_get ? 1 : 0)
        .Int(attrs.inhibit_put ? 1 : 0);
}

Status PgSession::Lookup(const std::string& queue, QueueAttrs* attrs) {
    QueueRef ref;
    Status st = Fetch(queue, &ref);
    if (st == Status::Ok && attrs != nullptr) *attrs = ref.attrs;
    return st;
}

Status PgSession::Put(const std::string& queue, StoredMessage& msg, bool syncpoint) {
    SendDeferred();  // they come first, as they were put
    QueueRef ref;
    Status st = Resolve(queue, &ref);
    if (st != Status::Ok) return st;
    if (msg.data.size() > static_cast<size_t>(std::max(ref.attrs.max_msg_length, 0))) return Status::TooLong;
    if (msg.persistence != 0 && msg.persistence != 1) {
        error_ = "persistence must be resolved to 0 or 1";
        return Status::Error;
    }
    if (syncpoint && owner_ == 0 && (st = BecomeOwner()) != Status::Ok) return st;
    bool restored = false;  // what dead units of work put has been backed out, once
    bool remade = false;    // the slot's row made again, once
    for (int attempt = 0; attempt < 2; ++attempt) {
        Result r;
        // One transaction in one round trip: the queue's lock (see the waiting in pg_wait.cpp
        // and the limit above), then one statement that puts the row only if there is room,
        // counts it in this session's slot, and notifies when someone waits, then COMMIT.
        const Params lock = ref.near_limit ? Params().Int(ref.id) : Params().Int(ref.id).Int(slot_);
        const Params put = PutParams(ref, slot_, msg, syncpoint ? owner_ : 0);
        const sql::Statement& take_lock = ref.near_limit ? sql::kQueueLock : sql::kPutLock;
        const sql::Statement statement = sql::Put(msg.persistence == 1, syncpoint, ref.near_limit);
        // Under syncpoint the row is only held by the unit of work, so its transaction need not
        // wait for the disk: a crash ends the putting session, whose unit is then backed out
        // anyway, and the unit's commit waits for the log up to its own record, past every put.
        std::vector<Step> steps = {{nullptr, "BEGIN", nullptr, nullptr, false}};
        if (syncpoint) steps.push_back({nullptr, sql::kHoldWithoutFlush, nullptr, nullptr, false});
        steps.push_back({take_lock.name, take_lock.sql, &lock, nullptr, false});
        steps.push_back({statement.name, statement.sql, &put, &r, false});
        steps.push_back({nullptr, "COMMIT", nullptr, nullptr, true});
        if (conn_->Pipeline(steps) != ExecStatus::Ok) {
            Status failed = Failed("cannot put to queue " + queue);
            if (!conn_->lost()) conn_->Simple("ROLLBACK");
            return failed;
        }
        const bool near = r.Rows() == 1 && r.View(0, 1) == std::string_view("\1", 1);
        const bool put_done = r.Rows() == 1 && !r.IsNull(0, 0);
        if (!put_done && r.Rows() == 1 && r.Int(0, 4) == 1) return Status::PutInhibited;
        if (!put_done && r.Rows() == 1 && r.Int(0, 5) == 0 && !remade) {
            // A crash of the server took the slot's row with the unlogged table: the look-up
            // makes it again.
            remade = true;
            if ((st = Fetch(queue, &ref)) != Status::Ok) return st;
            --attempt;
            continue;
        }
        const bool retry = near && !ref.near_limit && !put_done && r.Int(0, 2) == 1;
        if (near != ref.near_limit) {
            ref.near_limit = near;
            queues_[queue].near_limit = near;
        }
        if (retry) {
            --attempt;  // nothing was put: again, alone
            continue;
        }
        if (put_done) {
            msg.arrival = static_cast<uint64_t>(r.Int(0, 0));
            msg.backout_count = 0;
            if (syncpoint) held_.Add(msg.persistence == 1);
            MaybeRotate(r.Int(0, 0));
            return Status::Ok;
        }
        // Full, or the queue went away (and may be there again under a new id).
        int64_t old_id = ref.id;
        st = Fetch(queue, &ref);
        if (st != Status::Ok) return st;
        if (msg.data.size() > static_cast<size_t>(std::max(ref.attrs.max_msg_length, 0))) return Status::TooLong;
        if (ref.id != old_id) continue;
        // Messages a dead session put under syncpoint still fill the queue until backed out.
        if (!restored) {
            restored = true;
            bool any = false;
            if ((st = RestoreDeadOwners(&any)) != Status::Ok) return st;
            if (any) {
                --attempt;
                continue;
            }
        }
        return Status::QueueFull;
    }
    return Status::QueueFull;
}

// A put under syncpoint whose outcome can wait: kept with the ones before it, and sent with
// them in one round trip once they hold kDeferredBytes, or when the session does anything it
// must do after them (SendDeferred). When its session's slot has no room leased on the queue
// (near the limit, mostly), where the put has to hold every slot of the queue, it is put at once.
Status PgSession::PutDeferred(const std::string& queue, StoredMessage& msg) {
    QueueRef ref;
    Status st = Resolve(queue, &ref);
    if (st == Status::Ok && msg.data.size() > static_cast<size_t>(std::max(ref.attrs.max_msg_length, 0)))
        st = Status::TooLong;
    if (st == Status::Ok && msg.persistence != 0 && msg.persistence != 1) {
        error_ = "persistence must be resolved to 0 or 1";
        st = Status::Error;
    }
    if (st == Status::Ok && owner_ == 0) st = BecomeOwner();
    if (st != Status::Ok || ref.near_limit) {
        Deferred(queue, st == Status::Ok ? Put(queue, msg, true) : st);
        return Status::Ok;
    }
    DeferredPut d;
    d.queue = queue;
    d.ref = ref;
    deferred_bytes_ += msg.data.size();
    held_.Add(msg.persistence == 1);
    d.msg = std::move(msg);  // its data and descriptor taken, as a put may take them
    deferred_puts_.push_back(std::move(d));
    if (deferred_bytes_ >= kDeferredBytes) SendDeferred();
    return Status::Ok;
}

Session::DeferredPuts PgSession::Settle() {
    SendDeferred();
    return Session::Settle();
}

// Sends the deferred puts in one transaction and one round trip (each with its queue's lock
// and statement as Put sends them: a put that finds its queue full puts nothing and the others
// go on), and notes their outcomes. When the server refuses one, the transaction rolls back
// and every one of them failed. One whose slot had no room leased put nothing and goes again
// holding every slot, as Put does it (a later one of the same transaction, to another queue,
// may then arrive before it).
void PgSession::SendDeferred() {
    if (deferred_puts_.empty()) return;
    std::vector<DeferredPut> puts = std::move(deferred_puts_);
    deferred_puts_.clear();
    deferred_bytes_ = 0;
    std::vector<Params> params;
    params.reserve(2 * puts.size());
    std::vector<Step> steps = {{nullptr, "BEGIN", nullptr, nullptr, false},
                               {nullptr, sql::kHoldWithoutFlush, nullptr, nullptr, false}};
    for (DeferredPut& d : puts) {
        const sql::Statement statement = sql::Put(d.msg.persistence == 1, true, false);
        params.push_back(Params().Int(d.ref.id).Int(slot_));
        params.push_back(PutParams(d.ref, slot_, d.msg, owner_));
        steps.push_back({sql::kPutLock.name, sql::kPutLock.sql, &params[params.size() - 2], nullptr, false});
        steps.push_back({statement.name, statement.sql, &params.back(), &d.r, false});
    }
    steps.push_back({nullptr, "COMMIT", nullptr, nullptr, true});
    const bool sent = conn_->Pipeline(steps) == ExecStatus::Ok;
    const Status failed = sent ? Status::Ok : Failed("cannot put to queue");
    if (!sent && !conn_->lost()) conn_->Simple("ROLLBACK");
    for (DeferredPut& d : puts) {
        const Result& r = d.r;
        if (!sent) {
            Deferred(d.queue, failed);  // rolled back, the ones the server had done too
        } else if (r.Rows() != 1) {
            Deferred(d.queue, Status::UnknownQueue);  // deleted meanwhile
        } else if (!r.IsNull(0, 0)) {
            Deferred(d.queue, Status::Ok);
        } else if (r.Int(0, 2) == 1) {
            queues_[d.queue].near_limit = true;
            Deferred(d.queue, Put(d.queue, d.msg, true));
        } else {
            error_ = "cannot put to queue " + d.queue;
            Deferred(d.queue, r.Int(0, 4) == 1 ? Status::PutInhibited : Status::QueueFull);
        }
    }
}

Status PgSession::ListQueues(std::vector<QueueInfo>* out) {
    if (conn_->lost()) return Lost();
    Result r;
    if (conn_->Exec(sql::kListQueues.name, sql::kListQueues.sql, Params().Int(qmgr_id_), &r) != ExecStatus::Ok)
        return Failed("cannot list queues");
    out->clear();
    for (int i = 0; i < r.Rows(); ++i) {
        QueueInfo q;
        q.name = r.Bytes(i, 0);
        q.attrs.max_depth = static_cast<int32_t>(r.Int(i, 1));
        q.attrs.max_msg_length = static_cast<int32_t>(r.Int(i, 2));
        q.depth = r.Int(i, 3);
        q.attrs.def_persistence = static_cast<int32_t>(r.Int(i, 4));
        q.attrs.backout_threshold = static_cast<int32_t>(r.Int(i, 5));
        q.attrs.backout_queue = r.Bytes(i, 6);
        q.attrs.inhibit_get = r.Int(i, 7) != 0;
        q.attrs.inhibit_put = r.Int(i, 8) != 0;
        out->push_back(std::move(q));
    }
    return Status::Ok;
}

Status PgSession::Browse(const std::string& queue, std::vector<StoredMessage>* out) {
    QueueRef ref;
    Status st = Fetch(queue, &ref);
    if (st != Status::Ok) return st;
    Result r;
    if (conn_->Exec(sql::kBrowse.name, sql::kBrowse.sql, Params().Int(ref.id), &r) != ExecStatus::Ok)
        return Failed("cannot browse queue " + queue);
    out->clear();
    for (int i = 0; i < r.Rows(); ++i) out->push_back(ReadMessage(r, i, 0));
    return Status::Ok;
}

Status PgSession::Purge(const std::string& queue, int64_t* removed, IfOpen if_open) {
    QueueRef ref;
    Status st = BackOutTheDead(if_open);
    if (st == Status::Ok) st = Fetch(queue, &ref);
    if (st != Status::Ok) return st;
    Result locked;
    Result r;
    Result after;
    const Params lock = Params().Int(ref.id);
    const Params p = Params().Int(ref.id).Int(slot_).Int(if_open == IfOpen::Delete ? 1 : 0);
    // A get under syncpoint takes no lock on the queue's row: one that took a message after the
    // purge's snapshot shows in a second look, in the same transaction, which is then undone.
    const std::vector<Step> steps = {{nullptr, "BEGIN", nullptr, nullptr, false},
                                     {sql::kPurgeLock.name, sql::kPurgeLock.sql, &lock, &locked, false},
                                     {sql::kPurgeIdle.name, sql::kPurgeIdle.sql, &p, &r, false},
                                     {sql::kQueueUnits.name, sql::kQueueUnits.sql, &lock, &after, true}};
    Status outcome = Status::Ok;
    const Status ended = RunRemoval(steps, "cannot purge queue " + queue, [&] {
        if (locked.Rows() != 1) {
            queues_.erase(queue);
            return outcome = Status::UnknownQueue;
        }
        const int64_t units = r.Int(0, 2) + (if_open == IfOpen::Refuse ? after.Int(0, 0) + after.Int(0, 1) : 0);
        return outcome = Refused(queue, r.Int(0, 1), units, removed, r.Int(0, 0));
    });
    return ended != Status::Ok ? ended : outcome;
}

// Before a removal that refuses while units of work hold messages, those of backends that have
// ended are backed out, as MQ backs out a failed program's at once.
Status PgSession::BackOutTheDead(IfOpen if_open) {
    bool any = false;
    return if_open == IfOpen::Delete ? Status::Ok : RestoreDeadOwners(&any);
}

// Runs `steps`, BEGIN and a removal's statements, and ends their transaction: COMMIT when
// `decide`, given what they returned, answers Ok, ROLLBACK otherwise.
Status PgSession::RunRemoval(const std::vector<Step>& steps, const std::string& what,
                             const std::function<Status()>& decide) {
    if (conn_->Pipeline(steps) != ExecStatus::Ok) {
        const Status failed = Failed(what);
        if (!conn_->lost()) conn_->Simple("ROLLBACK");
        return failed;
    }
    if (decide() != Status::Ok) {
        if (conn_->Simple("ROLLBACK") != ExecStatus::Ok) return Failed(what);
        return Status::Ok;
    }
    return conn_->Simple("COMMIT") == ExecStatus::Ok ? Status::Ok : Failed(what);
}

// What a purge or deletion of `queue` found keeping it: handles open elsewhere (`busy` 1) or
// `units` messages in units of work; otherwise Ok with `count` in *removed.
Status PgSession::Refused(const std::string& queue, int64_t busy, int64_t units, int64_t* removed, int64_t count) {
    if (busy == 1) {
        error_ = "queue " + queue + " is open in another session";
        return Status::InUse;
    }
    if (units > 0) {
        error_ = "queue " + queue + " has " + std::to_string(units) + " message(s) in units of work";
        return Status::Uncommitted;
    }
    if (removed != nullptr) *removed = count;
    return Status::Ok;
}

Status PgSession::DeleteQueue(const std::string& queue, bool purge, int64_t* removed, IfOpen if_open) {
    if (conn_->lost()) return Lost();
    if (!IsValidMqName(queue)) return Invalid(queue);
    if (const Status st = BackOutTheDead(if_open); st != Status::Ok) return st;
    Result r;
    const Params lock = Params().Int(qmgr_id_).Text(queue);
    const Params del = Params().Int(qmgr_id_).Text(queue).Int(purge ? 1 : 0).Int(if_open == IfOpen::Delete ? 1 : 0);
    const std::vector<Step> steps = {{nullptr, "BEGIN", nullptr, nullptr, false},
                                     {sql::kDeleteQueueLock.name, sql::kDeleteQueueLock.sql, &lock, nullptr, false},
                                     {sql::kDeleteQueue.name, sql::kDeleteQueue.sql, &del, &r, true}};
    Status outcome = Status::NotEmpty;
    const Status ended = RunRemoval(steps, "cannot delete queue " + queue, [&] {
        if (r.Rows() != 1) {
            error_ = "cannot delete queue " + queue;
            return outcome = Status::Error;
        }
        // A message a unit of work took after the statement's snapshot is in what it removed.
        if (r.Int(0, 2) == 1 || r.Int(0, 3) > 0) return outcome = Refused(queue, r.Int(0, 2), r.Int(0, 3), nullptr, 0);
        if (r.Int(0, 1) == 1) {
            outcome = Status::Ok;
            if (removed != nullptr) *removed = r.Int(0, 0);
        }
        return outcome;
    });
    queues_.erase(queue);
    if (ended != Status::Ok || outcome != Status::NotEmpty) return ended != Status::Ok ? ended : outcome;
    QueueRef ref;
    const Status st = Fetch(queue, &ref);
    return st == Status::Ok ? Status::NotEmpty : st;
}

Status PgSession::AlterQueue(const std::string& queue, const QueueChange& change, QueueAttrs* applied) {
    if (conn_->lost()) return Lost();
    if (!IsValidMqName(queue)) return Invalid(queue);
    Params p = Params().Int(qmgr_id_).Text(queue);
    auto number = [&p](const std::optional<int32_t>& v) { v ? p.Int(*v) : p.Null(); };
    auto flag = [&p](const std::optional<bool>& v) { v ? p.Int(*v ? 1 : 0) : p.Null(); };
    number(change.max_depth);
    number(change.max_msg_length);
    std::optional<int32_t> persistence;
    if (change.def_persistence) persistence = *change.def_persistence == 1 ? 1 : 0;
    number(persistence);
    number(change.backout_threshold);
    change.backout_queue ? p.Text(*change.backout_queue) : p.Null();
    p.Int(slot_);
    flag(change.inhibit_get);
    flag(change.inhibit_put);
    Result r;
    if (conn_->Exec(sql::kAlterQueue.name, sql::kAlterQueue.sql, p, &r) != ExecStatus::Ok)
        return Failed("cannot alter queue " + queue);
    if (r.Rows() != 1) {
        queues_.erase(queue);
        return Status::UnknownQueue;
    }
    QueueRef ref;
    ReadQueueRow(r, &ref);
    queues_[queue] = ref;
    if (applied != nullptr) *applied = ref.attrs;
    return Status::Ok;
}

Status PgSession::Incomplete(const std::string& queue, std::chrono::seconds min_age,
                             std::vector<StoredMessage>* out) {
    QueueRef ref;
    Status st = Fetch(queue, &ref);
    if (st != Status::Ok) return st;
    Result r;
    if (conn_->Exec(sql::kIncomplete.name, sql::kIncomplete.sql,
                    Params().Int(ref.id).Int(std::max<int64_t>(min_age.count(), 0)), &r) != ExecStatus::Ok)
        return Failed("cannot list incomplete messages on queue " + queue);
    out->clear();
    for (int i = 0; i < r.Rows(); ++i) out->push_back(ReadMessage(r, i, 0));
    return Status::Ok;
}

Status PgSession::PurgeIncomplete(const std::string& queue, std::chrono::seconds min_age, int64_t* removed) {
    QueueRef ref;
    Status st = Fetch(queue, &ref);
    if (st != Status::Ok) return st;
    return RemoveWhere(sql::kPurgeIncomplete,
                       Params().Int(ref.id).Int(std::max<int64_t>(min_age.count(), 0)).Int(slot_), removed,
                       "cannot purge incomplete messages on queue " + queue);
}

Status PgSession::Reset() {
    if (conn_->lost()) return Lost();
    queues_.clear();
    Params p;
    p.Int(qmgr_id_);
    if (conn_->Simple("BEGIN") != ExecStatus::Ok ||
        conn_->Exec(sql::kResetMessages.name, sql::kResetMessages.sql, p, nullptr) != ExecStatus::Ok ||
        conn_->Exec(sql::kResetQueues.name, sql::kResetQueues.sql, p, nullptr) != ExecStatus::Ok ||
        conn_->Simple("COMMIT") != ExecStatus::Ok) {
        Status st = Failed("cannot reset the queue manager");
        if (!conn_->lost()) conn_->Simple("ROLLBACK");
        return st;
    }
    return Status::Ok;
}

Status PgSession::Lost() {
    if (error_.empty()) error_ = "the connection to the PostgreSQL server was lost";
    return Status::Broken;
}

Status PgSession::Failed(const std::string& what) {
    error_ = what + ": " + conn_->error();
    if (conn_->lost()) return Status::Broken;
    // The server could not extend a table or index (SQLSTATE disk_full): its transaction rolled
    // back and nothing is lost; the store works again once the server has room. Said once per
    // session on standard error, the way the file store says its own.
    if (conn_->sqlstate() == "53100") {
        if (!storage_full_) {
            storage_full_ = true;
            const NetAddress at = conn_->server();
            Diagnose("the disk of the PostgreSQL server " + at.host + "(" + std::to_string(at.port) +
                     ") is full: " + conn_->error());
        }
        return Status::StorageFull;
    }
    return Status::Error;
}

Status PgSession::Invalid(const std::string& queue) {
    error_ = "invalid queue name '" + EscapeName(queue) + "'";
    return Status::Error;
}

// The queue's id and attributes from the database, refreshing the cache.
Status PgSession::Fetch(const std::string& queue, QueueRef* ref) {
    if (conn_->lost()) return Lost();
    if (!IsValidMqName(queue)) return Invalid(queue);
    Result r;
    if (conn_->Exec(sql::kLookup.name, sql::kLookup.sql, Params().Int(qmgr_id_).Text(queue).Int(slot_), &r) !=
        ExecStatus::Ok)
        return Failed("cannot look up queue " + queue);
    if (r.Rows() != 1) {
        queues_.erase(queue);
        return Status::UnknownQueue;
    }
    ReadQueueRow(r, ref);
    queues_[queue] = *ref;
    return Status::Ok;
}

// A queue's row as kLookup and kAlterQueue answer it.
void PgSession::ReadQueueRow(const Result& r, QueueRef* ref) {
    ref->id = r.Int(0, 0);
    ref->attrs.max_depth = static_cast<int32_t>(r.Int(0, 1));
    ref->attrs.max_msg_length = static_cast<int32_t>(r.Int(0, 2));
    ref->attrs.def_persistence = static_cast<int32_t>(r.Int(0, 3));
    ref->attrs.backout_threshold = static_cast<int32_t>(r.Int(0, 4));
    ref->attrs.backout_queue = r.Bytes(0, 5);
    ref->attrs.inhibit_get = r.Int(0, 6) != 0;
    ref->attrs.inhibit_put = r.Int(0, 7) != 0;
}

// From the cache when it can (a queue's id and attributes never change while it exists).
Status PgSession::Resolve(const std::string& queue, QueueRef* ref) {
    if (conn_->lost()) return Lost();
    auto it = queues_.find(queue);
    if (it != queues_.end()) {
        *ref = it->second;
        return Status::Ok;
    }
    return Fetch(queue, ref);
}

Status PgSession::RemoveWhere(const sql::Statement& s, const Params& p, int64_t* removed, const std::string& what) {
    Result r;
    if (conn_->Exec(s.name, s.sql, p, &r) != ExecStatus::Ok) return Failed(what);
    if (removed != nullptr) *removed = r.Rows() == 1 ? r.Int(0, 0) : 0;
    return Status::Ok;
}

// One look: the first matching message is taken, or left if `decide` keeps it.
Status PgSession::LookOnce(const QueueRef& ref, const Match& match, const Decide& decide, StoredMessage* out) {
    Params p;
    p.Int(ref.id);
    unsigned filters = AddFilters(match, &p);
    const unsigned segment = sql::kByGroupId | sql::kBySeqNumber | sql::kByOffset;
    // The next segment of a logical message, under syncpoint: it and the ones after it at once.
    const bool read_ahead = match.syncpoint && filters == segment;
    if (read_ahead && ReadAheadServes(ref.id, match)) return FromReadAhead(decide, out);
    if (Status st = ReleaseReadAhead(); st != Status::Ok) return st;
    if (match.syncpoint) {
        if (owner_ == 0) {
            Status st = BecomeOwner();
            if (st != Status::Ok) return st;
        }
        filters |= sql::kHeld;
        p.Int(owner_).Int(slot_);
    }
    g_looks.fetch_add(1, std::memory_order_relaxed);
    if (read_ahead) p.Int(kReadAheadBytes);
    const std::string name = read_ahead ? sql::kReadAhead.name : sql::GetName(filters);
    const std::string statement = read_ahead ? sql::kReadAhead.sql : sql::GetSql(filters);

    const char* plan = PlanOf(filters);
    // The transaction opens with the statement that takes the message, in one round trip.
    // Outside syncpoint it stays open until Decide has answered. Under syncpoint it commits in
    // that round trip, without waiting for the disk: the message is only held, and a message
    // Decide keeps goes back as a backout would put it.
    Result r;
    std::vector<Step> steps;
    steps.push_back({nullptr, "BEGIN", nullptr, nullptr, false});
    if (plan != nullptr) steps.push_back({nullptr, plan, nullptr, nullptr, false});
    if (match.syncpoint) steps.push_back({nullptr, sql::kHoldWithoutFlush, nullptr, nullptr, false});
    steps.push_back({name.c_str(), statement.c_str(), &p, &r, !match.syncpoint});
    if (match.syncpoint) steps.push_back({nullptr, "COMMIT", nullptr, nullptr, true});
    if (conn_->Pipeline(steps) != ExecStatus::Ok) {
        Status st = Failed("cannot get a message");
        if (!conn_->lost()) {
            conn_->Simple("ROLLBACK");
        } else if (match.syncpoint) {
            // A hold that committed before the link broke went with the backend's owner: it is
            // back on the queue for any getter once that backend has ended, so the answer is no
            // either way. Seeing to that end lets the next getter have the message at once.
            OnceOldBackendGone([](Conn&) { return true; });
        }
        return st;
    }
    const int state = r.Rows() == 0 ? 0 : static_cast<int>(r.Int(0, 12));
    if (r.Rows() == 0 || state != 0) {
        if (!match.syncpoint && conn_->Simple("COMMIT") != ExecStatus::Ok) return Failed("cannot get a message");
        if (state == 0) return Status::NoMessage;
        return state == 1 ? Status::GetInhibited : Status::UnknownQueue;
    }
    if (read_ahead) {
        KeepReadAhead(ref.id, r);
        return FromReadAhead(decide, out);
    }
    StoredMessage m = ReadMessage(r, 0, 0);
    Disposition disposition = decide ? decide(m) : Disposition::Remove;
    if (disposition == Disposition::Keep) {
        if (match.syncpoint) return Unhold(ref, std::move(m), out);
        if (conn_->Simple("ROLLBACK") != ExecStatus::Ok) return Failed("cannot get a message");
        // Waiters that skipped the row while it was held have not heard of it since.
        Result n;
        conn_->Exec(sql::kRenotify.name, sql::kRenotify.sql, Params().Int(ref.id).Text(Payload(m)), &n);
        *out = std::move(m);
        return conn_->lost() ? Lost() : Status::Ok;
    }
    if (match.syncpoint) {
        held_.Add(m.persistence == 1);
        *out = std::move(m);
        return Status::Ok;
    }
    return FinishTake(ref, std::move(m), out);
}

// Puts back `m`, which a get under syncpoint held and its caller keeps.
Status PgSession::Unhold(const QueueRef& ref, StoredMessage m, StoredMessage* out) {
    const Params p = UnholdParams(owner_, ref.id, m, slot_);
    Result r;
    const Params queue = Params().Int(ref.id);
    const std::vector<Step> steps = {{nullptr, "BEGIN", nullptr, nullptr, false},
                                     {nullptr, sql::kHoldWithoutFlush, nullptr, nullptr, false},
                                     {sql::kRevokeQueue.name, sql::kRevokeQueue.sql, &queue, nullptr, false},
                                     {sql::kUnhold.name, sql::kUnhold.sql, &p, &r, false},
                                     {nullptr, "COMMIT", nullptr, nullptr, true}};
    if (conn_->Pipeline(steps) != ExecStatus::Ok) {
        // Still held, by this session's owner: its backout or its end puts it back, and its
        // commit does so first.
        held_.Add(m.persistence == 1);
        Status st = Failed("cannot get a message");
        if (!conn_->lost()) {
            held_.kept.push_back(p);
            conn_->Simple("ROLLBACK");
        }
        return st;
    }
    *out = std::move(m);
    return Status::Ok;
}

// Commits the take of `m`, which LookOnce's transaction deleted (outside syncpoint).
Status PgSession::FinishTake(const QueueRef& ref, StoredMessage m, StoredMessage* out) {
    // The depth goes down with the commit, so that the counter's row is held only while
    // the transaction commits, not while the client decides. The commit also sets the
    // session's mark, for the outcome of a COMMIT that a break cuts off.
    Params uncount = Params().Int(ref.id).Int(slot_);
    AddMark(&uncount);
    const sql::Statement statement = sql::Uncount(m.persistence == 1, true);
    const std::vector<Step> commit = {{statement.name, statement.sql, &uncount, nullptr, false},
                                      {nullptr, "COMMIT", nullptr, nullptr, true}};
    if (conn_->Pipeline(commit) == ExecStatus::Ok) {
        *out = std::move(m);
        return Status::Ok;
    }
    if (!conn_->lost()) {
        // The server refused the commit: the message is still on the queue.
        Status st = Failed("cannot get a message");
        conn_->Simple("ROLLBACK");
        return st;
    }
    // The link broke while the commit was on its way: the mark tells whether it got there,
    // so the message is neither lost nor handed out twice.
    error_ = "the connection to the PostgreSQL server was lost: " + conn_->error();
    if (!MarkedCommitHappened()) return Status::Broken;
    // Delivered; the session is broken for every later call.
    *out = std::move(m);
    return Status::Ok;
}

}  // namespace pg
}  // namespace zotmq
