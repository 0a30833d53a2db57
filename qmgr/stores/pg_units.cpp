// The PostgreSQL store's session: units of work, and the messages of those whose session has
// gone.
//
// Units of work: a get under syncpoint holds its row where it lies, in the same statement, under
// the session's owner number (from the sequence zotmq_owner), registered in zotmq_owners with
// the session's backend (pid and start), and a put under syncpoint makes its row held by that
// owner (counted in the depth, seen by no get). A commit deletes the rows the owner got and
// releases those it put; a backout releases the ones it got, each where it was with its arrival,
// their BackoutCount one higher, and deletes those it put. When a session's backend ends
// (its client died or its link broke), the next session that looks for a message and finds
// nothing sees that the owner's backend is no longer in pg_stat_activity and backs its unit out
// the same way. Nothing here is a lock that a role without rights on the tables could take (an
// advisory lock is anyone's in the database: one held by another role would keep a dead owner's
// messages held for ever, or refuse every unit of work).
#include "qmgr/stores/pg_session.h"

namespace zotmq::pg {

Status PgSession::Commit() {
    SendDeferred();
    if (held_.empty()) return Status::Ok;
    if (conn_->lost()) return Lost();
    // Segments held ahead and not handed out stay on their queue: given back in the commit.
    ReadAheadToKept();
    // One round trip: the held rows go and the session's mark is set in one transaction,
    // so that a link lost while the COMMIT was on its way is settled by the mark.
    Params commit = Params().Int(owner_);
    AddMark(&commit);
    const sql::Statement& statement = held_.persistent ? sql::kCommit : sql::kCommitVolatile;
    const Params owner = Params().Int(owner_);
    std::vector<Step> steps = {{nullptr, "BEGIN", nullptr, nullptr, false}};
    if (!held_.kept.empty()) steps.push_back({sql::kRevokeHeld.name, sql::kRevokeHeld.sql, &owner, nullptr, false});
    for (const Params& kept : held_.kept)
        steps.push_back({sql::kUnhold.name, sql::kUnhold.sql, &kept, nullptr, false});
    steps.push_back({statement.name, statement.sql, &commit, nullptr, false});
    steps.push_back({nullptr, "COMMIT", nullptr, nullptr, true});
    if (conn_->Pipeline(steps) == ExecStatus::Ok) {
        held_.clear();
        return Status::Ok;
    }
    if (!conn_->lost()) {
        Status st = Failed("cannot commit");
        conn_->Simple("ROLLBACK");
        return st;
    }
    error_ = "the connection to the PostgreSQL server was lost: " + conn_->error();
    // Not committed: the held messages went back with the old backend's owner lock.
    if (!MarkedCommitHappened()) return Status::Broken;
    held_.clear();
    return Status::Ok;
}

Status PgSession::Backout() {
    SendDeferred();
    if (held_.empty()) return Status::Ok;
    if (conn_->lost()) return Lost();  // the server puts them back when the backend ends
    // What was held but never handed out (segments held ahead, messages a caller kept) goes
    // back first, its BackoutCount as it was; the rest one higher. Everything going back raises
    // the depth: the leases of its queues are voided before (while the rows still name their
    // holder).
    ReadAheadToKept();
    const Params owner = Params().Int(owner_);
    const Params backout = Params().Int(owner_).Int(slot_);
    std::vector<Step> steps = {{nullptr, "BEGIN", nullptr, nullptr, false},
                               {sql::kRevokeHeld.name, sql::kRevokeHeld.sql, &owner, nullptr, false}};
    for (const Params& kept : held_.kept)
        steps.push_back({sql::kUnhold.name, sql::kUnhold.sql, &kept, nullptr, false});
    steps.push_back({sql::kBackout.name, sql::kBackout.sql, &backout, nullptr, false});
    steps.push_back({nullptr, "COMMIT", nullptr, nullptr, true});
    if (conn_->Pipeline(steps) != ExecStatus::Ok) {
        const Status st = Failed("cannot back out");
        if (!conn_->lost()) conn_->Simple("ROLLBACK");
        return st;
    }
    held_.clear();
    return Status::Ok;
}

// Makes this session an owner of units of work: a number, registered with its backend.
Status PgSession::BecomeOwner() {
    Result r;
    if (conn_->Exec(sql::kBecomeOwner.name, sql::kBecomeOwner.sql, Params().Int(backend_start_), &r) !=
        ExecStatus::Ok)
        return Failed("cannot start a unit of work");
    if (r.Rows() != 1) {
        error_ = "cannot start a unit of work: its owner number is in use";
        return Status::Error;
    }
    owner_ = static_cast<int32_t>(r.Int(0, 0));
    return Status::Ok;
}

// Moves back what sessions that have gone still held; *restored when there was any. Sweeps
// the marks of sessions whose backends have gone, once no one can be waiting to read them.
Status PgSession::RestoreDeadOwners(bool* restored) {
    Result r;
    Result dropped;
    const Params restore = Params().Int(owner_).Int(slot_);
    const Params drop = Params().Int(owner_);
    const std::vector<Step> steps = {
        {nullptr, "BEGIN", nullptr, nullptr, false},
        {sql::kRevokeDead.name, sql::kRevokeDead.sql, &drop, nullptr, false},
        {sql::kRestoreDeadOwners.name, sql::kRestoreDeadOwners.sql, &restore, &r, false},
        {nullptr, "COMMIT", nullptr, nullptr, true},
        {sql::kDropDeadTemporaries.name, sql::kDropDeadTemporaries.sql, &drop, &dropped, true}};
    if (conn_->Pipeline(steps) != ExecStatus::Ok) {
        Status st = Failed("cannot back out ended units of work");
        if (!conn_->lost()) conn_->Simple("ROLLBACK");
        return st;
    }
    *restored = r.Rows() == 1 && r.Int(0, 0) > 0;
    return Status::Ok;
}

}  // namespace zotmq::pg
