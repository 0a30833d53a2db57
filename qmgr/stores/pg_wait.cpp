// The PostgreSQL store's session: a get, and its waiting for a put it can take.
//
// Waiting: a put notifies the channel zotmq_q<queue id> (a number the store made, never a name)
// with the message's MsgId, CorrelId and GroupId as payload, but only when a session waits on
// the queue (NOTIFY takes a lock of the whole server at every commit that notifies). A get
// looks once first; only when it must wait does it LISTEN, register in zotmq_waiter, and pass a
// barrier: the lock of all the queue's rows that a put holds one of from before it looks for
// waiters until it commits (pg_session.cpp). So a put either sees the registration and
// notifies, or held its lock before the registration was visible and has committed before the
// waiter's next look, which then sees its message. The barrier waits no longer than the get
// may (nor than the store's lock timeout); a waiter that could not pass it still waits, and the
// poll finds what a put did not announce. The waiter looks again only for a notification whose
// ids its match accepts, so a put wakes only the waiters it can satisfy. A slow poll catches
// whatever no notification announces (a message released by a getter whose connection died).
//
// Any role that may connect can notify any channel, so notifications only say when looking is
// worth it: each look that one caused and that found nothing doubles the pause before the next
// such look (1 ms up to kMaxPause), and a look that takes a message ends the pauses. A flood on
// a queue's channel then costs a waiter a few looks a second, not one per notification.
// Interrupt() writes an eventfd that the wait polls beside the connection's socket.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "qmgr/stores/pg_session.h"
#include "qmgr/stores/pg_store.h"

namespace zotmq {
namespace {

std::atomic<int> g_waiting_gets{0};  // gets asleep in poll()

}  // namespace

int PgWaitingGets() { return g_waiting_gets.load(); }

namespace pg {
namespace {

constexpr size_t kMaxListened = 64;
constexpr auto kMaxPause = std::chrono::milliseconds(100);

std::string Hex(const Id24& id) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(48);
    for (unsigned char b : id) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

// Whether a put announced by `payload` can be a message that `match` takes.
bool PayloadMayMatch(const std::string& payload, const Match& match) {
    if (payload.size() != 144) return true;  // not ours to judge: look
    auto same = [&](const std::optional<Id24>& want, size_t at) {
        return !want || payload.compare(at, 48, Hex(*want)) == 0;
    };
    return same(match.msg_id, 0) && same(match.correl_id, 48) && same(match.group_id, 96);
}

}  // namespace

std::string Payload(const StoredMessage& m) { return Hex(m.msg_id) + Hex(m.correl_id) + Hex(m.group_id); }

Status PgSession::Get(const std::string& queue, const Match& match, Clock::time_point deadline,
                      const Decide& decide, StoredMessage* out, const std::atomic<bool>* cancel) {
    QueueRef ref;
    Status st = Resolve(queue, &ref);
    if (st != Status::Ok) return st;
    const bool waits = deadline > Clock::now();
    const std::string channel = sql::Channel(ref.id);
    bool registered = false;
    Clock::time_point next_poll{};
    Wake wake;
    for (;;) {
        if (cancel != nullptr && cancel->load()) {
            st = Status::Cancelled;
            break;
        }
        // Notifications already received announce commits that this look will see.
        DrainNotifications(channel, match);
        wake.pending = false;
        st = LookOnce(ref, match, decide, out);
        if (st != Status::NoMessage) break;
        wake.Fruitless();
        // Messages of units of work whose session has gone may be what this get looks for.
        if (Clock::now() >= next_restore_) {
            next_restore_ = Clock::now() + PollInterval();
            bool restored = false;
            const Status rs = RestoreDeadOwners(&restored);
            if (rs != Status::Ok) {
                st = rs;
                break;
            }
            if (restored) continue;
        }
        if (!waits) break;
        if (!registered) {
            // Only now is this session a waiter that puts must tell; the look after the
            // barrier sees every put that did not see the registration.
            if (!Register(ref.id, deadline)) {
                st = Failed("cannot wait on queue " + queue);
                break;
            }
            registered = true;
            next_poll = Clock::now() + PollInterval();
            wake = Wake{};
            continue;
        }
        st = AwaitPut(channel, match, deadline, &next_poll, &wake, cancel);
        if (st != Status::Ok) break;
    }
    if (registered) Unregister(ref.id);
    // Deleted since its id was cached: a queue of that name defined again has another id.
    if (st == Status::UnknownQueue) queues_.erase(queue);
    return st;
}

void PgSession::Interrupt() {
    uint64_t one = 1;
    ssize_t n = ::write(wake_fd_, &one, sizeof one);
    (void)n;  // the counter is already non-zero if it cannot be raised: a wake is pending
}

// The pause after a look that a notification caused and that found nothing.
void PgSession::Wake::Fruitless() {
    if (!by_notification) return;
    pause = std::min<std::chrono::milliseconds>(std::max(pause * 2, std::chrono::milliseconds(1)), kMaxPause);
    not_before = Clock::now() + pause;
}

// Waits for a put this get can take (once `wake` allows a look for one), the poll, the
// deadline or an interrupt: Ok to look again, else what the get answers.
Status PgSession::AwaitPut(const std::string& channel, const Match& match, Clock::time_point deadline,
                           Clock::time_point* next_poll, Wake* wake, const std::atomic<bool>* cancel) {
    for (;;) {
        if (DrainNotifications(channel, match)) wake->pending = true;
        Clock::time_point now = Clock::now();
        if (wake->pending && now >= wake->not_before) {
            wake->by_notification = true;
            return Status::Ok;
        }
        if (now >= deadline) return Status::NoMessage;
        if (now >= *next_poll) {
            *next_poll = now + PollInterval();
            wake->by_notification = false;
            return Status::Ok;
        }
        auto until = std::min(deadline, *next_poll);
        if (wake->pending) until = std::min(until, wake->not_before);
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        pollfd fds[2] = {{conn_->socket(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        g_waiting_gets.fetch_add(1);
        int n = ::poll(fds, 2, static_cast<int>(std::clamp<int64_t>(ms, 1, 60000)));
        g_waiting_gets.fetch_sub(1);
        if (n < 0 && errno != EINTR) {
            error_ = std::string("poll: ") + std::strerror(errno);
            return Status::Error;
        }
        if (n > 0 && (fds[1].revents & POLLIN) != 0) {
            uint64_t count = 0;
            ssize_t got = ::read(wake_fd_, &count, sizeof count);
            (void)got;
            if (cancel != nullptr && cancel->load()) return Status::Cancelled;
        }
        if (n > 0 && fds[0].revents != 0 && !conn_->ConsumeInput()) return Lost();
    }
}

// Makes this session a waiter on queue `id` (see the waiting above): LISTEN and the
// registration in one round trip, then the barrier, which waits for a lock no later than
// `deadline`.
bool PgSession::Register(int64_t id, Clock::time_point deadline) {
    std::vector<Step> steps;
    std::string listen;
    if (listening_.count(id) == 0) {
        // Channels of queues this session no longer waits on would only fill its buffer.
        if (listening_.size() >= kMaxListened) steps.push_back({nullptr, sql::kUnlistenAll, nullptr, nullptr, true});
        listen = sql::Listen(id);
        steps.push_back({nullptr, listen.c_str(), nullptr, nullptr, true});
    }
    const Params q = Params().Int(id);
    steps.push_back({sql::kRegister.name, sql::kRegister.sql, &q, nullptr, true});
    if (conn_->Pipeline(steps) != ExecStatus::Ok) return false;
    if (!listen.empty()) {
        if (listening_.size() >= kMaxListened) listening_.clear();
        listening_.insert(id);
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const Params timeout =
        Params().Text(std::to_string(std::clamp<int64_t>(left, 1, sql::kLockTimeoutMs)) + "ms");
    Result locked;
    const std::vector<Step> barrier = {{nullptr, "BEGIN", nullptr, nullptr, false},
                                       {sql::kLockTimeout.name, sql::kLockTimeout.sql, &timeout, nullptr, false},
                                       {sql::kQueueLock.name, sql::kQueueLock.sql, &q, &locked, false},
                                       {nullptr, "COMMIT", nullptr, nullptr, true}};
    if (conn_->Pipeline(barrier) == ExecStatus::Ok) return true;
    if (conn_->lost()) return false;
    // Not passed in time (SQLSTATE lock_not_available): the poll stands in for the barrier.
    const bool timed_out = conn_->sqlstate() == "55P03";
    conn_->Simple("ROLLBACK");
    return timed_out && !conn_->lost();
}

// Takes the registration back; what the get answers stands whatever becomes of this.
void PgSession::Unregister(int64_t id) {
    if (conn_->lost()) return;
    const std::string kept = error_;
    conn_->Exec(sql::kUnregister.name, sql::kUnregister.sql, Params().Int(id), nullptr);
    error_ = kept;
}

// Takes every notification received so far; true when one may be for this get.
bool PgSession::DrainNotifications(const std::string& channel, const Match& match) {
    bool relevant = false;
    std::string ch, payload;
    while (conn_->NextNotification(&ch, &payload)) {
        if (ch == channel && PayloadMayMatch(payload, match)) relevant = true;
    }
    return relevant;
}

std::chrono::milliseconds PgSession::PollInterval() {
    // Jittered, so that many idle waiters do not look in step.
    std::uniform_int_distribution<int> d(poll_ms_ * 3 / 4, poll_ms_ * 5 / 4 + 1);
    return std::chrono::milliseconds(d(rng_));
}

}  // namespace pg
}  // namespace zotmq
