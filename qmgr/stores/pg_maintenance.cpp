// The PostgreSQL store's session: maintenance. A queue's units of work counted, compaction (the
// server's own business), the rotation of the message tables' generations (zotmq_rotate in
// pg_sql_schema.cpp), and deleting the whole queue manager. Every session is recorded in
// zotmq_sessions from its open until it ends, and a deletion holds the queue manager's row
// while it looks there for another live session and deletes: a session that registers
// meanwhile waits for the deletion and then finds the queue manager gone. Only roles with
// rights on the store's tables can write a record or lock the row, so no other role of the
// database can keep a deletion from going ahead, nor hide a session from it.
#include "qmgr/stores/pg_session.h"

#include "qmgr/diagnostics.h"

namespace zotmq::pg {

// After the put's own transaction, so that a put never waits for a rotation: the put has
// happened whatever this answers. A server that refuses the call (a role not granted the
// function) leaves the tables as they are, said once a process (a host that reconnects does not
// repeat it), and the session asks again only a generation later.
void PgSession::MaybeRotate(int64_t arrival) {
    if (arrival < next_rotation_ || conn_->lost()) return;
    Result r;
    if (conn_->Exec(sql::kRotate.name, sql::kRotate.sql, Params(), &r) == ExecStatus::Ok && r.Rows() == 1 &&
        !r.IsNull(0, 0)) {
        next_rotation_ = r.Int(0, 0);
        return;
    }
    next_rotation_ = arrival + kRotationRetry;
    if (!conn_->lost())
        DiagnoseOnce("the PostgreSQL store cannot rotate its message tables, which grow while a snapshot is kept: " +
                     conn_->error());
}

Status PgSession::Uncommitted(const std::string& queue, int64_t* puts, int64_t* gets) {
    QueueRef ref;
    const Status st = Fetch(queue, &ref);
    if (st != Status::Ok) return st;
    Result r;
    if (conn_->Exec(sql::kQueueUnits.name, sql::kQueueUnits.sql, Params().Int(ref.id), &r) != ExecStatus::Ok ||
        r.Rows() != 1)
        return Failed("cannot count the units of work of queue " + queue);
    *puts = r.Int(0, 0);
    *gets = r.Int(0, 1);
    return Status::Ok;
}

Status PgSession::Compact(std::string* done) {
    if (conn_->lost()) return Lost();
    *done = "nothing to compact: the server's autovacuum makes the room of removed messages "
            "free for new ones; VACUUM FULL on the zotmq_ tables, by their owner, gives it back "
            "to the file system, locking each table while it runs";
    return Status::Ok;
}

Status PgSession::DeleteQueueManager(bool force) {
    if (conn_->lost()) return Lost();
    const Params id = Params().Int(qmgr_id_);
    auto refuse = [&](Status st) {
        if (!conn_->lost()) conn_->Simple("ROLLBACK");
        return st;
    };
    Result others;
    if (conn_->Simple("BEGIN") != ExecStatus::Ok ||
        conn_->Exec(sql::kQmgrLockRow.name, sql::kQmgrLockRow.sql, id, nullptr) != ExecStatus::Ok ||
        conn_->Exec(sql::kQmgrOthers.name, sql::kQmgrOthers.sql, Params().Int(qmgr_id_).Int(backend_start_),
                    &others) != ExecStatus::Ok ||
        others.Rows() != 1)
        return refuse(Failed("cannot lock the queue manager"));
    if (others.Int(0, 0) != 0) {
        error_ = "another connection, of this or another host, is open";
        return refuse(Status::Error);
    }
    if (!force) {
        Result count;
        if (conn_->Exec(sql::kQmgrMessages.name, sql::kQmgrMessages.sql, id, &count) != ExecStatus::Ok ||
            count.Rows() != 1)
            return refuse(Failed("cannot count the messages"));
        if (const int64_t n = count.Int(0, 0); n > 0) {
            error_ = std::to_string(n) + " on its queues or in units of work";
            return refuse(Status::NotEmpty);
        }
    }
    queues_.clear();
    // The queue manager's row goes last: its sessions' records go with it.
    if (conn_->Exec(sql::kResetMessages.name, sql::kResetMessages.sql, id, nullptr) != ExecStatus::Ok ||
        conn_->Exec(sql::kResetQueues.name, sql::kResetQueues.sql, id, nullptr) != ExecStatus::Ok ||
        conn_->Exec(sql::kQmgrDelete.name, sql::kQmgrDelete.sql, id, nullptr) != ExecStatus::Ok ||
        conn_->Simple("COMMIT") != ExecStatus::Ok)
        return refuse(Failed("cannot delete the queue manager"));
    return Status::Ok;
}

}  // namespace zotmq::pg
