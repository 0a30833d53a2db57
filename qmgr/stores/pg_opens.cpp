// The PostgreSQL store's session: who has a queue open, and when it was last used. Each
// session keeps its handles on a queue in its backend's row of zotmq_open (pid and start, so
// that the rows of a backend that has ended, with its client or its link, are not counted),
// naming its client's process and host for the operator. The times of the last put and get are
// kept in the queue's depth slots by the statements that count the depth (pg_sql.cpp).
#include <unistd.h>

#include <climits>

#include "qmgr/stores/pg_session.h"

namespace zotmq::pg {

namespace {

const std::string& HostName() {
    static const std::string name = [] {
        char text[HOST_NAME_MAX + 1] = {};
        return gethostname(text, sizeof text - 1) == 0 ? std::string(text) : std::string();
    }();
    return name;
}

}  // namespace

// The mark is the queue's id, which the server never gives again.
Status PgSession::NoteOpen(const std::string& queue, int input, int output, int64_t* mark) {
    if (conn_->lost()) return Lost();
    if (input < 0 || output < 0) {
        if (!has_opens_) return Status::Ok;
        const Params p = Params().Int(*mark).Int(backend_start_).Int(input).Int(output);
        if (conn_->Exec(sql::kLowerOpen.name, sql::kLowerOpen.sql, p, nullptr) != ExecStatus::Ok)
            return Failed("cannot record a closed handle of queue " + queue);
        return Status::Ok;
    }
    // The cache may name a queue deleted since (and perhaps defined again): one look more.
    for (int attempt = 0; attempt < 2; ++attempt) {
        QueueRef ref;
        const Status st = attempt == 0 ? Resolve(queue, &ref) : Fetch(queue, &ref);
        if (st != Status::Ok) return st;
        const Params p = Params()
                             .Int(ref.id)
                             .Int(backend_start_)
                             .Int(static_cast<int64_t>(getpid()))
                             .Text(HostName())
                             .Int(input)
                             .Int(output);
        Result r;
        const std::vector<Step> steps = {{nullptr, "BEGIN", nullptr, nullptr, false},
                                         {nullptr, sql::kHoldWithoutFlush, nullptr, nullptr, false},
                                         {sql::kNoteOpen.name, sql::kNoteOpen.sql, &p, &r, false},
                                         {nullptr, "COMMIT", nullptr, nullptr, true}};
        if (conn_->Pipeline(steps) != ExecStatus::Ok) {
            const Status failed = Failed("cannot record a handle of queue " + queue);
            if (!conn_->lost()) conn_->Simple("ROLLBACK");
            return failed;
        }
        if (r.Rows() == 1) {
            has_opens_ = true;
            *mark = ref.id;
            return Status::Ok;
        }
        queues_.erase(queue);
    }
    return Status::UnknownQueue;
}

Status PgSession::Activity(const std::string& queue, QueueActivity* out) {
    QueueRef ref;
    Status st = Fetch(queue, &ref);
    if (st != Status::Ok) return st;
    const Params p = Params().Int(ref.id);
    Result openers;
    Result last;
    const std::vector<Step> steps = {{sql::kOpeners.name, sql::kOpeners.sql, &p, &openers, false},
                                     {sql::kLastUse.name, sql::kLastUse.sql, &p, &last, true}};
    if (conn_->Pipeline(steps) != ExecStatus::Ok || last.Rows() != 1)
        return Failed("cannot read who has queue " + queue + " open");
    QueueActivity found;
    for (int row = 0; row < openers.Rows(); ++row) {
        QueueOpener o;
        o.host = std::string(openers.View(row, 0));
        o.pid = openers.Int(row, 1);
        o.input = static_cast<int32_t>(openers.Int(row, 2));
        o.output = static_cast<int32_t>(openers.Int(row, 3));
        found.open_input += o.input;
        found.open_output += o.output;
        found.openers.push_back(std::move(o));
    }
    found.last_put_ms = last.Int(0, 0);
    found.last_get_ms = last.Int(0, 1);
    *out = std::move(found);
    return Status::Ok;
}

void PgSession::CloseAll() {
    if (has_opens_ && !conn_->lost()) conn_->Exec(sql::kCloseAll.name, sql::kCloseAll.sql, Params(), nullptr);
}

}  // namespace zotmq::pg
