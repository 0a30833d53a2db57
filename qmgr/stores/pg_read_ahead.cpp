// The PostgreSQL store's session: the read-ahead of a logical message's segments.
//
// A get under syncpoint in logical order that asks for the next segment of a logical message
// (its GroupId, MsgSeqNumber and Offset) holds, in the same statement, the segments that follow
// it, up to kReadAheadBytes of data, and the next gets of them are answered from the session
// without a round trip each: a large message comes in a few statements instead of one per
// segment. The segments held ahead are in the unit of work from the read-ahead on (off the
// depth, seen by no other getter), as the segment a get holds is. One that is not handed out
// goes back where it lay, its BackoutCount as it was, before anything else the session does
// with the queue manager: a get that asks for something else, a commit (in its own
// transaction), a backout (before it counts one more for the others). A session whose backend
// ends with some of them held gives them back as it gives back every held message, one higher.
#include "qmgr/stores/pg_session.h"

namespace zotmq::pg {

Params UnholdParams(int32_t owner, int64_t queue_id, const StoredMessage& m, int slot) {
    return Params().Int(owner).Int(queue_id).Int(m.arrival).Int(m.persistence).Int(slot).Text(Payload(m));
}

bool PgSession::ReadAheadServes(int64_t queue_id, const Match& match) const {
    if (ahead_.rows.empty() || ahead_.queue_id != queue_id) return false;
    const StoredMessage& next = ahead_.rows.front();
    return match.group_id == next.group_id && match.msg_seq_number == next.msg_seq_number &&
           match.offset == next.offset;
}

// The first segment held ahead, handed out as the get's message unless `decide` keeps it, which
// gives it and those after it back.
Status PgSession::FromReadAhead(const Decide& decide, StoredMessage* out) {
    StoredMessage m = std::move(ahead_.rows.front());
    ahead_.rows.pop_front();
    if (decide && decide(m) == Disposition::Keep) {
        ahead_.rows.push_front(std::move(m));
        const StoredMessage& first = ahead_.rows.front();
        *out = first;
        return ReleaseReadAhead();
    }
    held_.Add(m.persistence == 1);
    *out = std::move(m);
    return Status::Ok;
}

// The rows of a read-ahead's result `r`, for its own get and those that follow.
void PgSession::KeepReadAhead(int64_t queue_id, const Result& r) {
    ahead_.queue_id = queue_id;
    for (int i = 0; i < r.Rows(); ++i) ahead_.rows.push_back(ReadMessage(r, i, 0));
}

// The segments held ahead join the messages that the unit's end gives back first.
void PgSession::ReadAheadToKept() {
    for (const StoredMessage& m : ahead_.rows) {
        held_.kept.push_back(UnholdParams(owner_, ahead_.queue_id, m, slot_));
        held_.Add(m.persistence == 1);
    }
    ahead_.rows.clear();
}

// Gives back every segment held ahead, in one transaction. They count in the depth again: the
// queue's leases are voided first, as for a backout.
Status PgSession::ReleaseReadAhead() {
    if (ahead_.rows.empty()) return Status::Ok;
    std::vector<Params> back;
    for (const StoredMessage& m : ahead_.rows) back.push_back(UnholdParams(owner_, ahead_.queue_id, m, slot_));
    const Params queue = Params().Int(ahead_.queue_id);
    std::vector<Step> steps = {{nullptr, "BEGIN", nullptr, nullptr, false},
                               {nullptr, sql::kHoldWithoutFlush, nullptr, nullptr, false},
                               {sql::kRevokeQueue.name, sql::kRevokeQueue.sql, &queue, nullptr, false}};
    for (const Params& p : back) steps.push_back({sql::kUnhold.name, sql::kUnhold.sql, &p, nullptr, false});
    steps.push_back({nullptr, "COMMIT", nullptr, nullptr, true});
    if (conn_->Pipeline(steps) == ExecStatus::Ok) {
        ahead_.rows.clear();
        return Status::Ok;
    }
    // Still held by this session's owner: the unit's end gives them back first, or the
    // backend's end with the rest of the unit.
    const Status st = Failed("cannot get a message");
    if (!conn_->lost()) conn_->Simple("ROLLBACK");
    ReadAheadToKept();
    return st;
}

}  // namespace zotmq::pg
