// In-process message store.
//
// Each queue keeps its messages in get order (priority, then arrival) and indexes them by MsgId
// and by GroupId, so that "the first message for this MsgId" costs the same however many
// messages for other MsgIds the queue holds. Segments are also tracked per logical message, so
// that "is this logical message complete" looks only at that message's segments.
//
// A waiting get registers a waiter with its match; a put wakes exactly the waiters that can now
// find a message, so a message for another MsgId never wakes a get.
//
// Each queue has a lock of its own, so connections working on different queues never wait for
// one another, and a put wakes its getters only once it has let go of that lock, so that a woken
// getter does not at once wait for it again. The queue manager's lock guards only which queues
// there are.
#include "qmgr/stores/memory_store.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qmgr/completeness.h"
#include "qmgr/matching.h"

namespace zotmq {

namespace {

struct Key {
    int32_t neg_priority;
    uint64_t arrival;
    bool operator<(const Key& o) const {
        return neg_priority != o.neg_priority ? neg_priority < o.neg_priority
                                              : arrival < o.arrival;
    }
};

struct IdHash {
    size_t operator()(const Id24& id) const {
        return std::hash<std::string_view>()(
            std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
    }
};

struct LogicalKey {
    Id24 group;
    int32_t seq;
    bool operator<(const LogicalKey& o) const {
        return group != o.group ? group < o.group : seq < o.seq;
    }
};

struct Segment {
    int32_t length;
    bool last;
};

struct Entry {
    StoredMessage msg;
    Clock::time_point at;
};

std::atomic<int> g_waiting_gets{0};  // gets registered as waiters, of every session

struct Waiter {
    const Match* match = nullptr;
    std::condition_variable cv;  // waited on with the queue's mu
    bool woken = false;          // guarded by the queue's mu
};

// Shared, so that a put can wake a waiter after letting go of the queue's lock even if the get
// has returned by then.
using WaiterPtr = std::shared_ptr<Waiter>;

struct MemQueue {
    std::mutex mu;     // guards everything below
    QueueAttrs attrs;  // AlterQueue and MQSET change them
    bool removed = false;  // taken out of its queue manager by a reset
    // Never the same for two queues of the process: what a handle's count was taken on.
    int64_t serial = 0;
    std::map<Key, Entry> messages;
    std::unordered_map<Id24, std::set<Key>, IdHash> by_msg_id;
    std::unordered_map<Id24, std::set<Key>, IdHash> by_group;
    // Segments of each logical message on the queue: (offset, arrival) -> length and last flag.
    std::map<LogicalKey, std::map<std::pair<int32_t, uint64_t>, Segment>> logical;
    // How many segments of each logical message units of work hold: such a message is never
    // incomplete for the administration while they do.
    std::map<LogicalKey, int> held_segments;
    std::list<WaiterPtr> waiters;
    // Messages put under syncpoint and not yet committed: in the depth, on no list.
    int64_t uncommitted = 0;
    // Messages got under syncpoint and not yet committed: off the depth.
    int64_t held = 0;
    // Handles open on it for input and for output, of every session; the last put and get.
    int32_t open_input = 0;
    int32_t open_output = 0;
    int64_t last_put_ms = 0;
    int64_t last_get_ms = 0;
    int64_t depth() const { return static_cast<int64_t>(messages.size()) + uncommitted; }
};

using QueuePtr = std::shared_ptr<MemQueue>;

struct MemQmgr {
    std::shared_mutex mu;                    // taken before any queue's mu, never after
    std::map<std::string, QueuePtr> queues;  // guarded by mu
    std::atomic<uint64_t> next_arrival{1};
};

int64_t WallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool IsNoneId(const Id24& id) {
    for (unsigned char b : id) {
        if (b != 0) return false;
    }
    return true;
}

// The logical message `key` is complete on the queue (completeness.h).
bool Complete(const MemQueue& q, const LogicalKey& key) {
    auto it = q.logical.find(key);
    if (it == q.logical.end()) return false;
    SegmentWalk walk;
    for (const auto& [at, seg] : it->second) {
        walk.Add(at.first, seg.length, seg.last);
        if (walk.decided()) break;
    }
    return walk.complete();
}

bool Fits(const MemQueue& q, const StoredMessage& m, const Match& match) {
    if (!FieldsMatch(match, m)) return false;
    if (match.complete_start_only && m.is_segment()) {
        if (m.offset != 0 || !Complete(q, LogicalKey{m.group_id, m.msg_seq_number})) return false;
    }
    return true;
}

// The first message of `q` that fits `match`, in get order; end() when none.
std::map<Key, Entry>::iterator Find(MemQueue& q, const Match& match) {
    const std::set<Key>* keys = nullptr;
    if (match.msg_id) {
        auto it = q.by_msg_id.find(*match.msg_id);
        if (it == q.by_msg_id.end()) return q.messages.end();
        keys = &it->second;
    } else if (match.group_id && !IsNoneId(*match.group_id)) {
        auto it = q.by_group.find(*match.group_id);
        if (it == q.by_group.end()) return q.messages.end();
        keys = &it->second;
    }
    if (keys != nullptr) {
        for (const Key& k : *keys) {
            auto it = q.messages.find(k);
            if (it != q.messages.end() && Fits(q, it->second.msg, match)) return it;
        }
        return q.messages.end();
    }
    for (auto it = q.messages.begin(); it != q.messages.end(); ++it) {
        if (Fits(q, it->second.msg, match)) return it;
    }
    return q.messages.end();
}

// The segments of `q`, in get order, whose logical message cannot be completed from what is
// on the queue and has had no new segment since `limit`: a producer still at work keeps its
// message, the segments it sent first included.
std::vector<Key> IncompleteSegments(const MemQueue& q, Clock::time_point limit) {
    std::map<LogicalKey, Clock::time_point> newest;
    for (const auto& [key, e] : q.messages) {
        if (!e.msg.is_segment()) continue;
        const LogicalKey logical{e.msg.group_id, e.msg.msg_seq_number};
        auto [it, added] = newest.try_emplace(logical, e.at);
        if (!added && e.at > it->second) it->second = e.at;
    }
    std::set<LogicalKey> stuck;
    for (const auto& [logical, at] : newest) {
        if (at <= limit && !q.held_segments.count(logical) && !Complete(q, logical)) {
            stuck.insert(logical);
        }
    }
    std::vector<Key> out;
    for (const auto& [key, e] : q.messages) {
        if (e.msg.is_segment() && stuck.count(LogicalKey{e.msg.group_id, e.msg.msg_seq_number})) {
            out.push_back(key);
        }
    }
    return out;
}

// Forgets segment `m` in its logical message's index.
void DropSegment(MemQueue& q, const StoredMessage& m) {
    if (!m.is_segment()) return;
    auto lk = q.logical.find(LogicalKey{m.group_id, m.msg_seq_number});
    if (lk != q.logical.end()) {
        lk->second.erase({m.offset, m.arrival});
        if (lk->second.empty()) q.logical.erase(lk);
    }
}

// Enters segment `m` in its logical message's index (on a put, and when a backout returns it).
void AddSegment(MemQueue& q, const StoredMessage& m) {
    if (!m.is_segment()) return;
    q.logical[LogicalKey{m.group_id, m.msg_seq_number}][{m.offset, m.arrival}] =
        Segment{static_cast<int32_t>(m.data.size()), m.is_last_segment()};
}

// Counts segment `m` as held (`by` 1) or no longer held (-1) in its logical message.
void CountHeld(MemQueue& q, const StoredMessage& m, int by) {
    if (!m.is_segment()) return;
    const LogicalKey key{m.group_id, m.msg_seq_number};
    if ((q.held_segments[key] += by) <= 0) q.held_segments.erase(key);
}

// Takes message `it` off the queue.
void Erase(MemQueue& q, std::map<Key, Entry>::iterator it) {
    const StoredMessage& m = it->second.msg;
    auto drop = [&](auto& index, const Id24& id) {
        auto found = index.find(id);
        if (found == index.end()) return;
        found->second.erase(it->first);
        if (found->second.empty()) index.erase(found);
    };
    drop(q.by_msg_id, m.msg_id);
    if (!IsNoneId(m.group_id)) drop(q.by_group, m.group_id);
    DropSegment(q, m);
    q.messages.erase(it);
}

// Puts `e` on the queue under its own key; the segment index is the caller's.
void Insert(MemQueue& q, Entry e) {
    const Key key{-e.msg.priority, e.msg.arrival};
    q.by_msg_id[e.msg.msg_id].insert(key);
    if (!IsNoneId(e.msg.group_id)) q.by_group[e.msg.group_id].insert(key);
    q.messages.emplace(key, std::move(e));
}

// Marks the waiters that can now find a message woken and adds them to `wake`, to be notified
// once the caller lets go of the queue's lock.
// Every waiter of `q` (its lock held) looks again: the queue is gone or its gets are inhibited.
void WakeAll(MemQueue& q) {
    for (const WaiterPtr& w : q.waiters) {
        w->woken = true;
        w->cv.notify_one();
    }
}

void CollectWoken(MemQueue& q, std::vector<WaiterPtr>* wake) {
    for (const WaiterPtr& w : q.waiters) {
        if (!w->woken && Find(q, *w->match) != q.messages.end()) {
            w->woken = true;
            wake->push_back(w);
        }
    }
}

class Registry {
public:
    std::shared_ptr<MemQmgr> Get(const std::string& name) {
        std::lock_guard<std::mutex> lock(mu_);
        auto& slot = qmgrs_[name];
        if (!slot) slot = std::make_shared<MemQmgr>();
        return slot;
    }
    std::vector<std::string> Names() {
        std::lock_guard<std::mutex> lock(mu_);
        std::vector<std::string> out;
        for (auto& [name, qm] : qmgrs_) out.push_back(name);
        return out;
    }
    std::vector<std::shared_ptr<MemQmgr>> All() {
        std::lock_guard<std::mutex> lock(mu_);
        std::vector<std::shared_ptr<MemQmgr>> out;
        for (auto& [name, qm] : qmgrs_) out.push_back(qm);
        return out;
    }

private:
    std::mutex mu_;
    std::map<std::string, std::shared_ptr<MemQmgr>> qmgrs_;  // guarded by mu_
};

Registry& TheRegistry() {
    // Never destroyed: connections may still be in use while the process exits.
    static Registry* registry = new Registry;
    return *registry;
}

// A message in a session's unit of work (got or put under syncpoint), with its queue.
struct Held {
    QueuePtr queue;
    Entry entry;
};

class MemorySession final : public Session {
public:
    explicit MemorySession(std::shared_ptr<MemQmgr> qm) : qm_(std::move(qm)) {}
    MemorySession(const MemorySession&) = delete;
    MemorySession& operator=(const MemorySession&) = delete;
    // What the session still holds goes back: its connection ended without committing. Its
    // temporary queues go with it (a broken connection leaves them to the session's end).
    ~MemorySession() override {
        Backout();
        for (auto& [q, counts] : opens_) {
            std::lock_guard<std::mutex> lock(q->mu);
            q->open_input -= counts.first;
            q->open_output -= counts.second;
        }
        for (const auto& [name, made] : temporaries_) {
            // Only the queue it made: one of that name made since by someone else stays.
            if (const QueuePtr q = made.lock(); q && Queue(name) == q) {
                DeleteQueue(name, true, nullptr, IfOpen::Delete);
            }
        }
    }

    Status Define(const std::string& queue, const QueueAttrs& attrs) override {
        std::unique_lock<std::shared_mutex> lock(qm_->mu);
        auto [it, inserted] = qm_->queues.try_emplace(queue);
        if (!inserted) return Status::Exists;
        it->second = std::make_shared<MemQueue>();
        it->second->attrs = attrs;
        static std::atomic<int64_t> serials{0};
        it->second->serial = ++serials;
        if (attrs.temporary) temporaries_.emplace_back(queue, it->second);
        return Status::Ok;
    }

    Status Lookup(const std::string& queue, QueueAttrs* attrs) override {
        QueuePtr q = Queue(queue);
        if (!q) return Status::UnknownQueue;
        std::lock_guard<std::mutex> lock(q->mu);
        if (q->removed) return Status::UnknownQueue;
        if (attrs != nullptr) *attrs = q->attrs;
        return Status::Ok;
    }

    Status Put(const std::string& queue, StoredMessage& msg, bool syncpoint) override {
        QueuePtr qp = Queue(queue);
        if (!qp) return Status::UnknownQueue;
        MemQueue& q = *qp;
        std::vector<WaiterPtr> wake;
        {
            std::lock_guard<std::mutex> lock(q.mu);
            if (q.removed) return Status::UnknownQueue;
            if (q.attrs.inhibit_put) return Status::PutInhibited;
            if (q.depth() >= q.attrs.max_depth) return Status::QueueFull;
            if (static_cast<int64_t>(msg.data.size()) > q.attrs.max_msg_length) {
                return Status::TooLong;
            }
            msg.arrival = qm_->next_arrival.fetch_add(1, std::memory_order_relaxed);
            msg.backout_count = 0;
            q.last_put_ms = WallMs();
            if (syncpoint) {
                // Its place (the arrival) is the put's; it takes it at the commit. Its logical
                // message is not incomplete meanwhile.
                ++q.uncommitted;
                CountHeld(q, msg, 1);
                put_.push_back(Held{qp, Entry{std::move(msg), Clock::now()}});
                return Status::Ok;
            }
            AddSegment(q, msg);
            // The queue takes the caller's data and descriptor; the ids stay with the caller.
            Insert(q, Entry{std::move(msg), Clock::now()});
            CollectWoken(q, &wake);
        }
        for (const WaiterPtr& w : wake) w->cv.notify_one();
        return Status::Ok;
    }

    Status Get(const std::string& queue, const Match& match, Clock::time_point deadline,
               const Decide& decide, StoredMessage* out,
               const std::atomic<bool>* cancel) override {
        QueuePtr qp = Queue(queue);
        if (!qp) return cancel != nullptr && cancel->load() ? Status::Cancelled : Status::UnknownQueue;
        // Published before the first look at the cancel flag: an Interrupt from then on takes
        // this queue's lock, so it comes either before that look or once the get waits.
        SetCurrent(qp, nullptr);
        std::unique_lock<std::mutex> lock(qp->mu);
        WaiterPtr waiter;
        auto drop_waiter = [&] {
            if (!waiter) return;
            qp->waiters.remove(waiter);
            waiter.reset();
            g_waiting_gets.fetch_sub(1);
        };
        auto unregister = [&] {
            drop_waiter();
            SetCurrent(nullptr, nullptr);
        };
        for (;;) {
            if (cancel != nullptr && cancel->load()) {
                unregister();
                return Status::Cancelled;
            }
            if (qp->removed) {
                // Reset: carry on with a queue of the same name if one has been defined since.
                drop_waiter();
                lock.unlock();
                qp = Queue(queue);
                if (!qp) {
                    SetCurrent(nullptr, nullptr);
                    return Status::UnknownQueue;
                }
                SetCurrent(qp, nullptr);
                lock = std::unique_lock<std::mutex>(qp->mu);
                continue;
            }
            MemQueue& q = *qp;
            if (q.attrs.inhibit_get) {
                unregister();
                return Status::GetInhibited;
            }
            auto it = Find(q, match);
            if (it != q.messages.end()) {
                unregister();
                const Disposition d = decide ? decide(it->second.msg) : Disposition::Remove;
                if (d == Disposition::Remove) q.last_get_ms = WallMs();
                if (d == Disposition::Remove && !match.syncpoint) {
                    // Erase reads only the ids, flags and offsets, which a move leaves in place.
                    *out = std::move(it->second.msg);
                    Erase(q, it);
                } else if (d == Disposition::Remove) {
                    *out = it->second.msg;
                    CountHeld(q, it->second.msg, 1);
                    ++q.held;
                    held_.push_back(Held{qp, std::move(it->second)});
                    Erase(q, it);
                } else {
                    *out = it->second.msg;
                }
                return Status::Ok;
            }
            if (Clock::now() >= deadline) {
                unregister();
                return Status::NoMessage;
            }
            if (!waiter) {
                waiter = std::make_shared<Waiter>();
                waiter->match = &match;
                q.waiters.push_back(waiter);
                g_waiting_gets.fetch_add(1);
                SetCurrent(qp, waiter);
            }
            waiter->woken = false;
            if (deadline == Clock::time_point::max()) {
                waiter->cv.wait(lock);
            } else {
                waiter->cv.wait_until(lock, deadline);
            }
        }
    }

    Status Commit() override {
        for (Held& h : held_) {
            std::lock_guard<std::mutex> lock(h.queue->mu);
            if (h.queue->removed) continue;
            --h.queue->held;
            CountHeld(*h.queue, h.entry.msg, -1);
        }
        held_.clear();
        std::vector<Held> put = std::move(put_);
        put_.clear();
        for (Held& p : put) {
            Release(p, [](MemQueue& q, Entry& e) {
                --q.uncommitted;
                CountHeld(q, e.msg, -1);
                AddSegment(q, e.msg);
                Insert(q, std::move(e));
            });
        }
        return Status::Ok;
    }

    Status Backout() override {
        // Each goes back under its own key: its place among the others is where it was.
        std::vector<Held> held = std::move(held_);
        held_.clear();
        for (Held& h : held) {
            Release(h, [](MemQueue& q, Entry& e) {
                --q.held;
                CountHeld(q, e.msg, -1);
                ++e.msg.backout_count;
                AddSegment(q, e.msg);
                Insert(q, std::move(e));
            });
        }
        for (Held& p : put_) {
            std::lock_guard<std::mutex> lock(p.queue->mu);
            if (p.queue->removed) continue;
            --p.queue->uncommitted;
            CountHeld(*p.queue, p.entry.msg, -1);
        }
        put_.clear();
        return Status::Ok;
    }

    void Interrupt() override {
        QueuePtr q;
        {
            std::lock_guard<std::mutex> cur(current_mu_);
            q = current_queue_;
        }
        if (!q) return;
        std::lock_guard<std::mutex> lock(q->mu);
        std::lock_guard<std::mutex> cur(current_mu_);
        if (current_ && current_queue_ == q) {
            current_->woken = true;
            current_->cv.notify_one();
        }
    }

    Status ListQueues(std::vector<QueueInfo>* out) override {
        std::shared_lock<std::shared_mutex> lock(qm_->mu);
        out->clear();
        for (const auto& [name, q] : qm_->queues) {
            std::lock_guard<std::mutex> ql(q->mu);
            out->push_back(QueueInfo{name, q->attrs, q->depth()});
        }
        return Status::Ok;
    }

    Status Browse(const std::string& queue, std::vector<StoredMessage>* out) override {
        QueuePtr qp = Queue(queue);
        if (!qp) return Status::UnknownQueue;
        std::lock_guard<std::mutex> lock(qp->mu);
        if (qp->removed) return Status::UnknownQueue;
        out->clear();
        for (const auto& [key, e] : qp->messages) out->push_back(e.msg);
        return Status::Ok;
    }

    Status Purge(const std::string& queue, int64_t* removed, IfOpen if_open) override {
        QueuePtr qp = Queue(queue);
        if (!qp) return Status::UnknownQueue;
        std::lock_guard<std::mutex> lock(qp->mu);
        if (qp->removed) return Status::UnknownQueue;
        MemQueue& q = *qp;
        if (const Status busy = Busy(queue, qp, if_open); busy != Status::Ok) return busy;
        if (removed != nullptr) *removed = static_cast<int64_t>(q.messages.size());
        q.messages.clear();
        q.by_msg_id.clear();
        q.by_group.clear();
        q.logical.clear();
        return Status::Ok;
    }

    Status Incomplete(const std::string& queue, std::chrono::seconds min_age,
                      std::vector<StoredMessage>* out) override {
        QueuePtr qp = Queue(queue);
        if (!qp) return Status::UnknownQueue;
        std::lock_guard<std::mutex> lock(qp->mu);
        if (qp->removed) return Status::UnknownQueue;
        out->clear();
        const MemQueue& q = *qp;
        for (const Key& k : IncompleteSegments(q, Clock::now() - min_age)) {
            out->push_back(q.messages.at(k).msg);
        }
        return Status::Ok;
    }

    Status PurgeIncomplete(const std::string& queue, std::chrono::seconds min_age,
                           int64_t* removed) override {
        QueuePtr qp = Queue(queue);
        if (!qp) return Status::UnknownQueue;
        std::lock_guard<std::mutex> lock(qp->mu);
        if (qp->removed) return Status::UnknownQueue;
        MemQueue& q = *qp;
        const std::vector<Key> doomed = IncompleteSegments(q, Clock::now() - min_age);
        for (const Key& k : doomed) Erase(q, q.messages.find(k));
        if (removed != nullptr) *removed = static_cast<int64_t>(doomed.size());
        return Status::Ok;
    }

    Status DeleteQueue(const std::string& queue, bool purge, int64_t* removed,
                       IfOpen if_open) override {
        std::unique_lock<std::shared_mutex> lock(qm_->mu);
        auto it = qm_->queues.find(queue);
        if (it == qm_->queues.end()) return Status::UnknownQueue;
        MemQueue& q = *it->second;
        {
            std::lock_guard<std::mutex> ql(q.mu);
            if (const Status busy = Busy(queue, it->second, if_open); busy != Status::Ok) return busy;
            if (q.depth() > 0 && !purge) return Status::NotEmpty;
            if (removed != nullptr) *removed = static_cast<int64_t>(q.messages.size());
            q.removed = true;
            WakeAll(q);
        }
        qm_->queues.erase(it);
        return Status::Ok;
    }

    // Queue `qp` (its lock held) is in use by other sessions' handles or by units of work.
    Status Busy(const std::string& queue, const QueuePtr& qp, IfOpen if_open) {
        if (if_open == IfOpen::Delete) return Status::Ok;
        const auto own = opens_.find(qp);
        const int32_t others = qp->open_input + qp->open_output -
                               (own == opens_.end() ? 0 : own->second.first + own->second.second);
        if (others > 0) {
            error_ = "queue " + queue + " is open in this process";
            return Status::InUse;
        }
        if (qp->uncommitted + qp->held > 0) {
            error_ = "queue " + queue + " has " + std::to_string(qp->uncommitted + qp->held) +
                     " message(s) in units of work";
            return Status::Uncommitted;
        }
        return Status::Ok;
    }

    Status AlterQueue(const std::string& queue, const QueueChange& change,
                      QueueAttrs* applied) override {
        QueuePtr qp = Queue(queue);
        if (!qp) return Status::UnknownQueue;
        std::lock_guard<std::mutex> lock(qp->mu);
        if (qp->removed) return Status::UnknownQueue;
        qp->attrs = change.AppliedTo(qp->attrs);
        if (applied != nullptr) *applied = qp->attrs;
        // Waiting gets must answer GetInhibited now.
        if (change.InhibitsGets()) WakeAll(*qp);
        return Status::Ok;
    }

    Status Reset() override {
        std::unique_lock<std::shared_mutex> lock(qm_->mu);
        RemoveAllLocked(*qm_);
        return Status::Ok;
    }

    Status Uncommitted(const std::string& queue, int64_t* puts, int64_t* gets) override {
        QueuePtr qp = Queue(queue);
        if (!qp) return Status::UnknownQueue;
        std::lock_guard<std::mutex> lock(qp->mu);
        if (qp->removed) return Status::UnknownQueue;
        *puts = qp->uncommitted;
        *gets = qp->held;
        return Status::Ok;
    }

    // Counted on the queue itself, and by the session so that a close, and its end, take its
    // handles off the very queue they were opened on (one defined again since under the name
    // is another).
    Status NoteOpen(const std::string& queue, int input, int output, int64_t* mark) override {
        QueuePtr qp;
        if (input < 0 || output < 0) {
            for (const auto& [q, counts] : opens_) {
                if (q->serial == *mark) qp = q;
            }
            if (!qp) return Status::Ok;
            std::lock_guard<std::mutex> lock(qp->mu);
            qp->open_input += input;
            qp->open_output += output;
        } else {
            qp = Queue(queue);
            if (!qp) return Status::UnknownQueue;
            std::lock_guard<std::mutex> lock(qp->mu);
            if (qp->removed) return Status::UnknownQueue;
            qp->open_input += input;
            qp->open_output += output;
            *mark = qp->serial;
        }
        auto& counts = opens_[qp];
        counts.first += input;
        counts.second += output;
        if (counts.first == 0 && counts.second == 0) opens_.erase(qp);
        return Status::Ok;
    }

    Status Activity(const std::string& queue, QueueActivity* out) override {
        QueuePtr qp = Queue(queue);
        if (!qp) return Status::UnknownQueue;
        std::lock_guard<std::mutex> lock(qp->mu);
        if (qp->removed) return Status::UnknownQueue;
        *out = QueueActivity{};
        out->open_input = qp->open_input;
        out->open_output = qp->open_output;
        if (out->open_input > 0 || out->open_output > 0) {
            out->openers.push_back({static_cast<int64_t>(getpid()), "", out->open_input, out->open_output});
        }
        out->last_put_ms = qp->last_put_ms;
        out->last_get_ms = qp->last_get_ms;
        return Status::Ok;
    }

    Status Compact(std::string* done) override {
        *done = "nothing to compact: the queues live in this process's memory, which a removed "
                "message gives back at once";
        return Status::Ok;
    }

    Status DeleteQueueManager(bool force) override {
        std::unique_lock<std::shared_mutex> lock(qm_->mu);
        // The registry holds one reference and this session another: any more are sessions
        // still connected.
        if (qm_.use_count() > 2) {
            error_ = "another connection of this process is open";
            return Status::Error;
        }
        if (!force) {
            for (const auto& [name, q] : qm_->queues) {
                std::lock_guard<std::mutex> ql(q->mu);
                if (q->depth() > 0 || q->held > 0) {
                    error_ = "on queue " + name;
                    return Status::NotEmpty;
                }
            }
        }
        RemoveAllLocked(*qm_);
        return Status::Ok;
    }

    std::string LastError() const override { return error_; }

    // Applies `add(queue, entry)` to h's queue (unless it has gone) and wakes the waiters that
    // can now find a message, once the queue's lock is let go.
    template <class Add>
    static void Release(Held& h, Add&& add) {
        std::vector<WaiterPtr> wake;
        {
            std::lock_guard<std::mutex> lock(h.queue->mu);
            if (h.queue->removed) return;
            add(*h.queue, h.entry);
            CollectWoken(*h.queue, &wake);
        }
        for (const WaiterPtr& w : wake) w->cv.notify_one();
    }

    // Takes every queue away (the caller holds qm.mu exclusively) and wakes their getters.
    static void RemoveAllLocked(MemQmgr& qm) {
        for (auto& [name, q] : qm.queues) {
            std::lock_guard<std::mutex> ql(q->mu);
            q->removed = true;
            WakeAll(*q);
        }
        qm.queues.clear();
    }

private:
    QueuePtr Queue(const std::string& name) const {
        std::shared_lock<std::shared_mutex> lock(qm_->mu);
        auto it = qm_->queues.find(name);
        return it == qm_->queues.end() ? nullptr : it->second;
    }

    void SetCurrent(QueuePtr queue, WaiterPtr waiter) {
        std::lock_guard<std::mutex> cur(current_mu_);
        current_queue_ = std::move(queue);
        current_ = std::move(waiter);
    }

    std::shared_ptr<MemQmgr> qm_;
    std::string error_;       // why the last administrative request was refused
    // The temporary queues it defined, gone with the session unless deleted before.
    std::vector<std::pair<std::string, std::weak_ptr<MemQueue>>> temporaries_;
    std::vector<Held> held_;  // in the order taken; used only by the session's thread
    std::vector<Held> put_;   // put under syncpoint, in the order put; the same thread's
    // The handles it has open, by queue: for input (first) and output (second).
    std::map<QueuePtr, std::pair<int32_t, int32_t>> opens_;
    // The get under way: its queue, and its waiter once it waits. Taken after a queue's mu,
    // never before it.
    std::mutex current_mu_;
    QueuePtr current_queue_;  // guarded by current_mu_
    WaiterPtr current_;       // guarded by current_mu_
};

}  // namespace

std::unique_ptr<Session> OpenMemorySession(const std::string& qmgr) {
    return std::make_unique<MemorySession>(TheRegistry().Get(qmgr));
}

int MemoryStoreWaitingGets() { return g_waiting_gets.load(); }

std::vector<std::string> MemoryStoreNames() { return TheRegistry().Names(); }

void ResetMemoryStores() {
    for (const auto& qm : TheRegistry().All()) {
        std::unique_lock<std::shared_mutex> lock(qm->mu);
        MemorySession::RemoveAllLocked(*qm);
    }
}

}  // namespace zotmq
