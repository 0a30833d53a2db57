// The application's main-thread message queue.
//
// Each subscription is its own queue object with its own lock. A message is consumed by
// removing it from its queue under that lock, whether by Take or by a dispatch, so each posted
// message reaches exactly one consumer. Callbacks and message releases run with no lock held.
//
// Queue objects are never freed: a driver may still hold the pointer after its subscription
// was removed, and a removed queue stays a valid, closed object (Post refuses, Take finds
// nothing) until the process ends. The cost is one small object per subscription ever made.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "platform/ZOTSysMainThreadMQ.h"

namespace {

class Subscription final : public ZOTMTMQueue {
public:
    Subscription(ZOTMTMQCallback callback, int id) : _Callback(callback), _Id(id) {}

    int Post(ZOTThrMessage_var message) override;
    ZOTThrMessage_var Take() override;
    int Count() override;
    int SubscriberId() override { return _Id; }
    void Wake() override;
    ZOTMTMQCallback Callback() override { return _Callback; }
    int Purge() override;
    int Wait(int reserved, int timeoutMs, int flags) override;
    int Waiting() override;

    // Moves every pending message into `batch` and counts a dispatch in progress; false when
    // there is nothing to dispatch (closed, no callback, or empty).
    bool BeginDispatch(std::list<ZOTThrMessage_var>& batch);
    void EndDispatch();
    bool Closed() const { return _Closed.load(std::memory_order_acquire); }
    // Closes the queue, hands back its pending messages and waits until no dispatch other
    // than the caller's own (`own` 1 from inside one of its callbacks) is under way.
    void Close(std::list<ZOTThrMessage_var>& leftovers, int own);

private:
    const ZOTMTMQCallback _Callback;
    const int _Id;

    std::mutex _Lock;
    std::condition_variable _Changed;  // a post, a wake, a close, or a dispatch ending
    std::list<ZOTThrMessage_var> _Pending;  // guarded by _Lock; list: splicing never allocates
    unsigned long _WakeCount = 0;           // guarded by _Lock
    int _Dispatching = 0;                   // guarded by _Lock
    int _Waiting = 0;                       // guarded by _Lock: callers blocked in Wait
    std::atomic<bool> _Closed{false};       // written under _Lock
};

struct Registry {
    std::mutex Lock;                    // guards everything below; taken before a queue's lock
    std::condition_variable Posted;     // dispatchers wait here for posts and wakes
    std::map<int, Subscription*> Open;  // live subscriptions by identifier
    std::vector<Subscription*> All;     // every queue object ever made (kept reachable)
    unsigned long PostCount = 0;
    bool WakePending = false;
    int DispatchWaiting = 0;  // dispatchers blocked on Posted
    int NextId = 1;
    std::mutex FailLock;  // serialises the subscription-failure test hook
};

// Never destroyed: listener threads may post while the process exits.
Registry& TheRegistry() {
    static Registry* registry = new Registry;
    return *registry;
}

// The queue whose callbacks this thread is running, if any.
thread_local Subscription* t_dispatching = nullptr;

void NotePosted() {
    Registry& r = TheRegistry();
    {
        std::lock_guard<std::mutex> guard(r.Lock);
        ++r.PostCount;
    }
    r.Posted.notify_all();
}

int Subscription::Post(ZOTThrMessage_var message) {
    if (static_cast<ZOTThrMessage*>(message) == nullptr) return -1;
    {
        std::lock_guard<std::mutex> guard(_Lock);
        if (Closed()) return -1;
        try {
            _Pending.push_back(std::move(message));
        } catch (const std::bad_alloc&) {
            return -1;  // the handle still holds the message; the caller's copy releases it
        }
    }
    _Changed.notify_all();
    NotePosted();
    return 0;
}

ZOTThrMessage_var Subscription::Take() {
    std::lock_guard<std::mutex> guard(_Lock);
    if (_Pending.empty()) return ZOTThrMessage_var();
    ZOTThrMessage_var message = std::move(_Pending.front());
    _Pending.pop_front();
    return message;
}

int Subscription::Count() {
    std::lock_guard<std::mutex> guard(_Lock);
    size_t n = _Pending.size();
    return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
}

void Subscription::Wake() {
    {
        std::lock_guard<std::mutex> guard(_Lock);
        ++_WakeCount;
    }
    _Changed.notify_all();
}

int Subscription::Purge() {
    std::list<ZOTThrMessage_var> purged;
    {
        std::lock_guard<std::mutex> guard(_Lock);
        purged.splice(purged.end(), _Pending);
    }
    int n = static_cast<int>(purged.size());
    purged.clear();  // releases, with no lock held
    return n;
}

int Subscription::Wait(int, int timeoutMs, int) {
    std::unique_lock<std::mutex> lock(_Lock);
    unsigned long wakeCount = _WakeCount;
    auto ready = [&] { return !_Pending.empty() || Closed() || _WakeCount != wakeCount; };
    // Counted while the lock is held from the snapshot on: whoever sees the count under the
    // lock posts or wakes after this wait has begun.
    ++_Waiting;
    if (timeoutMs < 0)
        _Changed.wait(lock, ready);
    else if (timeoutMs > 0)
        _Changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
    --_Waiting;
    size_t n = _Pending.size();
    return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
}

int Subscription::Waiting() {
    std::lock_guard<std::mutex> guard(_Lock);
    return _Waiting;
}

bool Subscription::BeginDispatch(std::list<ZOTThrMessage_var>& batch) {
    std::lock_guard<std::mutex> guard(_Lock);
    if (Closed() || _Callback == nullptr || _Pending.empty()) return false;
    batch.splice(batch.end(), _Pending);
    ++_Dispatching;
    return true;
}

void Subscription::EndDispatch() {
    {
        std::lock_guard<std::mutex> guard(_Lock);
        --_Dispatching;
    }
    _Changed.notify_all();
}

void Subscription::Close(std::list<ZOTThrMessage_var>& leftovers, int own) {
    std::unique_lock<std::mutex> lock(_Lock);
    _Closed.store(true, std::memory_order_release);
    leftovers.splice(leftovers.end(), _Pending);
    _Changed.notify_all();
    _Changed.wait(lock, [&] { return _Dispatching <= own; });
}

// Hands the pending messages of every open subscription to its callback, once round.
int DispatchRound() {
    Registry& r = TheRegistry();
    int dispatched = 0;
    int lastId = 0;
    for (;;) {
        Subscription* sub = nullptr;
        std::list<ZOTThrMessage_var> batch;
        {
            std::lock_guard<std::mutex> guard(r.Lock);
            auto it = r.Open.upper_bound(lastId);
            if (it == r.Open.end()) break;
            lastId = it->first;
            if (!it->second->BeginDispatch(batch)) continue;
            sub = it->second;
        }
        Subscription* outer = t_dispatching;
        t_dispatching = sub;
        ZOTMTMQCallback callback = sub->Callback();
        // A subscription removed meanwhile gets no more callbacks; the rest is released.
        while (!batch.empty() && !sub->Closed()) {
            ZOTThrMessage_var message = std::move(batch.front());
            batch.pop_front();
            callback(message);
            ++dispatched;
        }
        t_dispatching = outer;
        batch.clear();
        sub->EndDispatch();
    }
    return dispatched;
}

// Test hook: while ZOTMTMQ_FAIL_SUBSCRIBE holds N > 0, a subscription fails and the variable
// is counted down (removed when it reaches 0), so that exactly the next N calls fail.
bool InjectedFailure() {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.FailLock);
    const char* value = std::getenv("ZOTMTMQ_FAIL_SUBSCRIBE");
    if (value == nullptr || *value == '\0') return false;
    char* end = nullptr;
    errno = 0;
    long n = std::strtol(value, &end, 10);
    if (end == value || errno != 0 || n <= 0) return false;
    if (n == 1) {
        ::unsetenv("ZOTMTMQ_FAIL_SUBSCRIBE");
    } else {
        char rest[32];
        std::snprintf(rest, sizeof rest, "%ld", n - 1);
        ::setenv("ZOTMTMQ_FAIL_SUBSCRIBE", rest, 1);
    }
    return true;
}

}  // namespace

// The base's own operations answer as a queue that is closed and empty; every queue the
// library hands out overrides them all.
ZOTMTMQueue::~ZOTMTMQueue() = default;
int ZOTMTMQueue::Post(ZOTThrMessage_var) { return -1; }
ZOTThrMessage_var ZOTMTMQueue::Take() { return ZOTThrMessage_var(); }
int ZOTMTMQueue::Count() { return 0; }
int ZOTMTMQueue::SubscriberId() { return 0; }
void ZOTMTMQueue::Wake() {}
ZOTMTMQCallback ZOTMTMQueue::Callback() { return nullptr; }
int ZOTMTMQueue::Purge() { return 0; }
int ZOTMTMQueue::Wait(int, int, int) { return 0; }
int ZOTMTMQueue::Waiting() { return 0; }

ZOTMTMQueue* ZOTMTMQAbonne(ZOTMTMQCallback callback, int* subscriberId) {
    if (subscriberId == nullptr) return nullptr;
    if (InjectedFailure()) return nullptr;
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.Lock);
    if (r.NextId == INT_MAX) return nullptr;  // identifiers are never reused
    int id = r.NextId;
    Subscription* sub = new (std::nothrow) Subscription(callback, id);
    if (sub == nullptr) return nullptr;
    try {
        r.All.push_back(sub);
    } catch (const std::bad_alloc&) {
        delete sub;
        return nullptr;
    }
    try {
        r.Open.emplace(id, sub);
    } catch (const std::bad_alloc&) {
        // Stays in All, closed and unused.
        std::list<ZOTThrMessage_var> none;
        sub->Close(none, 0);
        return nullptr;
    }
    ++r.NextId;
    *subscriberId = id;
    return sub;
}

void ZOTMTMQRemoveAll(int subscriberId) {
    Registry& r = TheRegistry();
    Subscription* sub = nullptr;
    {
        std::lock_guard<std::mutex> guard(r.Lock);
        auto it = r.Open.find(subscriberId);
        if (it == r.Open.end()) return;
        sub = it->second;
        r.Open.erase(it);
    }
    std::list<ZOTThrMessage_var> leftovers;
    sub->Close(leftovers, t_dispatching == sub ? 1 : 0);
    leftovers.clear();  // released with no lock held
}

int ZOTMTMQDispatch(int timeoutMs) {
    Registry& r = TheRegistry();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
    for (;;) {
        unsigned long seen;
        {
            std::lock_guard<std::mutex> guard(r.Lock);
            seen = r.PostCount;
        }
        int dispatched = DispatchRound();
        if (dispatched > 0) return dispatched;
        if (timeoutMs == 0) return 0;
        std::unique_lock<std::mutex> lock(r.Lock);
        auto ready = [&] { return r.PostCount != seen || r.WakePending; };
        bool woken;
        ++r.DispatchWaiting;
        if (timeoutMs < 0) {
            r.Posted.wait(lock, ready);
            woken = true;
        } else {
            woken = r.Posted.wait_until(lock, deadline, ready);
        }
        --r.DispatchWaiting;
        if (r.WakePending) {
            r.WakePending = false;
            return 0;
        }
        if (!woken) return 0;
    }
}

void ZOTMTMQWakeDispatch() {
    Registry& r = TheRegistry();
    {
        std::lock_guard<std::mutex> guard(r.Lock);
        r.WakePending = true;
    }
    r.Posted.notify_all();
}

int ZOTMTMQDispatchWaiting() {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> guard(r.Lock);
    return r.DispatchWaiting;
}
