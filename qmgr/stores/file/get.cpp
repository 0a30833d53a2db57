// The file store session's gets: looking for a message, taking it, and waiting for one.
//
// A get that finds nothing sleeps in poll() on its session's eventfd, which a put in this or
// another process, or Interrupt(), makes readable (wake_watcher.h); a slow fallback (1 s)
// covers file systems without inotify events (network mounts). A woken getter first looks
// without a write lock and takes the write lock only when a matching message is there, so
// waiters woken by traffic for other hosts cost little. The eventfd is drained before each look
// but the first, so a put that lands between the look and poll() is never missed.
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <climits>

#include "qmgr/stores/file/session.h"
#include "qmgr/stores/wake_watcher.h"

namespace zotmq::filestore {

namespace {

constexpr auto kFallbackPoll = std::chrono::milliseconds(1000);

std::atomic<int> g_waiting_gets{0};  // gets asleep in poll(), every session of the process

// A get's mark that it waits (wake::MarkWaiting), taken off when the get returns.
class Waiting {
public:
    explicit Waiting(int fd) : fd_(fd) {}
    ~Waiting() {
        if (marked_) wake::MarkWaiting(fd_, false);
    }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
    void Mark() {
        wake::MarkWaiting(fd_, true);
        marked_ = true;
    }
    bool marked() const { return marked_; }

private:
    int fd_;
    bool marked_ = false;
};

}  // namespace

int WaitingGets() {
    return g_waiting_gets.load();
}

Status FileSession::Get(const std::string& queue, const Match& match,
                        Clock::time_point deadline, const Decide& decide, StoredMessage* out,
                        const std::atomic<bool>* cancel) {
    const std::string sql = MatchSql(match);
    Waiting waiting(wake_fd_);
    // The first look takes at once: a get mostly comes for a message that is there. Looks
    // after a wake-up read first (see the top of this file).
    for (bool first = true;; first = false) {
        // A wake-up left from before this get costs at most one look more, so the first
        // look does without the drain.
        if (!first) wake::Drain(event_fd_);
        if (cancel != nullptr && cancel->load()) {
            return Status::Cancelled;
        }
        bool there = first;
        Status st = first ? Status::Ok : Probe(queue, match, sql, &there);
        if (st != Status::Ok) return st;
        if (there) {
            st = Take(queue, match, sql, decide, out);
            if (st != Status::NoMessage) return st;
            // Another getter was quicker; wait for the next one.
        }
        // Nothing for this get: messages held by owners that died may be what it wants.
        bool restored = false;
        if ((st = units_.RestoreDeadOwners(&restored)) != Status::Ok) return st;
        if (restored) {
            WakeOthers();
            continue;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            return Status::NoMessage;
        }
        if (!waiting.marked()) {
            // Puts from now on write the wake-up file; look once more before sleeping.
            waiting.Mark();
            continue;
        }
        const auto left = std::min<Clock::duration>(deadline - now, kFallbackPoll);
        // Round up, so that a wait does not end just short of its deadline and spin.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        pollfd p{event_fd_, POLLIN, 0};
        g_waiting_gets.fetch_add(1);
        poll(&p, 1, static_cast<int>(std::clamp<int64_t>(ms, 1, INT_MAX)));
        g_waiting_gets.fetch_sub(1);
    }
}

Status FileSession::Probe(const std::string& queue, const Match& match, const std::string& sql,
                          bool* there) {
    Status outcome = Status::Ok;
    Status st = db_.Transact(false, "look for a message", [&] {
        int64_t qid = 0;
        int64_t row = 0;
        const int r = FindInQueue(queue, match, sql, &qid, &row, &outcome);
        if (r != SQLITE_OK) return r;
        *there = row != 0;
        return SQLITE_OK;
    });
    return st != Status::Ok ? st : outcome;
}

Status FileSession::Take(const std::string& queue, const Match& match, const std::string& sql,
                         const Decide& decide, StoredMessage* out) {
    Status st = db_.SetSync(false);
    if (st != Status::Ok) return st;
    // An owner before the first message is held, so that no one takes it for a dead one's.
    if (match.syncpoint && units_.owner() == 0 && (st = units_.BecomeOwner()) != Status::Ok) {
        return st;
    }
    Status outcome = Status::Ok;
    StoredMessage msg;
    bool holds = false;
    st = db_.Transact(true, "take a message", [&] {
        holds = false;
        int64_t qid = 0;
        int64_t row = 0;
        int r = FindInQueue(queue, match, sql, &qid, &row, &outcome);
        if (r != SQLITE_OK) return r;
        if (row == 0) {
            outcome = Status::NoMessage;
            return kRollback;
        }
        Stmt s(db_.Prepare(sql::kMessage));
        if (!s) return db_.ErrorCode();
        s.Bind(1, row);
        if ((r = s.Step()) != SQLITE_ROW) return r == SQLITE_DONE ? SQLITE_CORRUPT : r;
        ReadMessage(s, &msg);
        const Disposition disposition = decide ? decide(msg) : Disposition::Remove;
        if (disposition == Disposition::Keep) {
            outcome = Status::Ok;
            return kRollback;
        }
        // A held message stays in its row, its payload too, until its commit or backout.
        const bool hold = match.syncpoint;
        if (hold) {
            if ((r = units_.Hold(row)) != SQLITE_OK) return r;
        } else if ((r = DeleteMessage(row)) != SQLITE_OK) {
            return r;
        }
        Stmt t(db_.Prepare(sql::kNoteGet));
        if (!t) return db_.ErrorCode();
        t.Bind(1, qid);
        t.Bind(2, NowMs());
        if ((r = t.Step()) != SQLITE_DONE) return r;
        holds = hold;
        outcome = Status::Ok;
        return SQLITE_OK;
    });
    if (st != Status::Ok) return st;
    if (holds) units_.Held();
    if (outcome == Status::Ok && out != nullptr) *out = std::move(msg);
    return outcome;
}

// The queue's InhibitGet is read with its id, so that every look of a get, the one after a
// wake-up included, answers for it at no cost of its own.
int FileSession::FindInQueue(const std::string& queue, const Match& match,
                             const std::string& sql, int64_t* qid, int64_t* row,
                             Status* outcome) {
    {
        Stmt s(db_.Prepare(sql::kQueueToGet));
        if (!s) return db_.ErrorCode();
        s.Bind(1, queue);
        const int r = s.Step();
        if (r == SQLITE_DONE || (r == SQLITE_ROW && s.Int(1) != 0)) {
            *outcome = r == SQLITE_DONE ? Status::UnknownQueue : Status::GetInhibited;
            return kRollback;
        }
        if (r != SQLITE_ROW) return r;
        *qid = s.Int(0);
    }
    return FindRow(*qid, match, sql, row);
}

int FileSession::FindRow(int64_t qid, const Match& match, const std::string& sql,
                         int64_t* row) {
    *row = 0;
    Stmt s(db_.Prepare(sql));
    if (!s) return db_.ErrorCode();
    BindMatch(s, qid, match);
    int r;
    while ((r = s.Step()) == SQLITE_ROW) {
        if (match.complete_start_only && (s.Int(1) & kFlagsSegmentMask) != 0) {
            bool complete = false;
            const int c = IsComplete(qid, s.Id(2), static_cast<int32_t>(s.Int(3)), &complete);
            if (c != SQLITE_OK) return c;
            if (!complete) continue;
        }
        *row = s.Int(0);
        return SQLITE_OK;
    }
    return r == SQLITE_DONE ? SQLITE_OK : r;
}

}  // namespace zotmq::filestore
