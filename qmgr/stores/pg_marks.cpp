// The PostgreSQL store's session: the commit marks.
//
// A commit's outcome after a break: the statement before the COMMIT of a get (and of a unit of
// work) also sets the session's row in zotmq_mark to the commit's number (1, 2, ... in the
// session), so the mark costs no round trip and commits or not with what it marks. When the link
// breaks before the answer comes, the session opens a new connection (to the first server that
// takes writes, which after a failover is the promoted standby), makes sure its old backend is gone
// (ending it if it is still there, found by pid and start time: a pid alone may be another
// backend's by then), and reads its row: the commit's number there means it committed, on the
// server where the queues now live. No transaction id is asked for, so a number that means another
// transaction on another server cannot mislead it. A row goes when its session disconnects; one
// left by a session that ended otherwise is swept by the getters' look for ended units of work
// (pg_units.cpp) once its backend is gone and the row has not been written for longer than any
// session waits to read its own (ZOTMQ_MARK_KEEP). The age alone keeps the sweep from taking a mark still
// to be read (a backend of another role may show no start time); the backend's absence keeps the
// rows of idle live sessions. The rows are as many as the live sessions and those that ended
// otherwise in the last two hours. When no server that takes writes answers within the recovery
// time (ZOTMQ_PG_RECOVER_MS), the commit counts as done and the message is handed out: one handed
// out twice can be told by its MsgId, a lost one cannot be found again.
#include <random>
#include <thread>

#include "qmgr/stores/pg_session.h"

namespace zotmq::pg {

using namespace std::chrono_literals;

// A session's identity in zotmq_mark: 64 random bits, so that no two sessions of any host ever
// share one (a depth slot or a backend pid is reused; this is not).
int64_t NewSessionIdentity() {
    std::random_device rd;
    const uint64_t high = rd(), low = rd();
    return static_cast<int64_t>((high << 32) ^ low);
}

// The values of ZOTMQ_MARK for the next commit, which takes the next number.
void PgSession::AddMark(Params* p) { p->Int(mark_session_).Int(++mark_seq_).Int(backend_start_); }

void PgSession::Unmark() { conn_->Exec(sql::kUnmark.name, sql::kUnmark.sql, Params().Int(mark_session_), nullptr); }

// Whether the last commit that set this session's mark (mark_seq_) got there, asked over a
// new connection once the old backend is gone. When no server that takes writes answers
// within the recovery time the answer is "yes": a message handed out twice can be
// recognised by its MsgId, a lost one cannot be found again.
bool PgSession::MarkedCommitHappened() {
    bool committed = true;
    OnceOldBackendGone([&](Conn& c) {
        Result r;
        if (c.Exec(sql::kMarkIs.name, sql::kMarkIs.sql, Params().Int(mark_session_).Int(mark_seq_), &r) !=
            ExecStatus::Ok)
            return false;
        committed = r.Rows() == 1 && r.Int(0, 0) == 1;
        return true;
    });
    return committed;
}

// Connects to the first server that takes writes and, once this session's old backend is
// not there (ended now if it still is: a backend whose client's network was cut may not
// have noticed; matched by pid and start time, since a pid may be reused), runs `ask` on
// the new connection; again, until `ask` answers true or the recovery time has passed.
// False when it never did. Only once the old backend is gone has its transaction ended, so
// nothing that it may still commit can change what `ask` reads after. `once`: one try only.
bool PgSession::OnceOldBackendGone(const std::function<bool(Conn&)>& ask, bool once) {
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(recover_ms_);
    std::unique_ptr<Conn> c;
    for (bool first = true; first || (!once && Clock::now() < until); first = false) {
        if (!c || c->lost()) {
            std::string err;
            bool lost = false;
            c = Conn::Open(servers_, 2, &err, &lost);
            // The marks are read where the session's tables are, whatever the role's search_path.
            if (c && !PinSearchPath(*c, schema_)) c.reset();
        }
        Result t;
        if (c &&
            c->Exec(sql::kEndOldBackend.name, sql::kEndOldBackend.sql,
                    Params().Int(conn_->backend_pid()).Int(backend_start_), &t) == ExecStatus::Ok &&
            t.Rows() == 0 && ask(*c))
            return true;
        if (!once) std::this_thread::sleep_for(100ms);
    }
    return false;
}

}  // namespace zotmq::pg
