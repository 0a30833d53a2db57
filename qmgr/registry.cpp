#include "qmgr/registry.h"

#include <cstdint>
#include <cstdlib>
#include <limits>

namespace zotmq {
namespace {

// Takes the next handle from `*next` on that `in_use` does not know, wrapping from the largest
// MQLONG back to `first` (never through an overflow). Every handle is tried at most once: false
// when all are in use.
template <typename InUse>
bool TakeHandle(MQLONG* next, MQLONG first, InUse in_use, MQLONG* out) {
    constexpr MQLONG kLast = std::numeric_limits<MQLONG>::max();
    if (*next < first) *next = first;
    const int64_t span = static_cast<int64_t>(kLast) - first + 1;
    for (int64_t tried = 0; tried < span; ++tried) {
        const MQLONG h = *next;
        *next = h == kLast ? first : h + 1;
        if (!in_use(h)) {
            *out = h;
            return true;
        }
    }
    return false;
}

}  // namespace

HandleRegistry& HandleRegistry::Get() {
    static HandleRegistry* registry = new HandleRegistry;
    return *registry;
}

void HandleRegistry::Break(Connection& conn) {
    conn.broken.store(true);
    conn.cancel.store(true);
    {
        // An open that has not yet registered its handle sees `broken` under this lock and
        // registers nothing, so every input open of the connection is given back here.
        HandleRegistry& m = Get();
        std::lock_guard<std::mutex> lock(m.mu);
        for (MQHOBJ o : conn.objects) {
            if (auto it = m.objects.find(o); it != m.objects.end()) {
                m.ReleaseInputLocked(conn, *it->second);
            }
        }
    }
    if (conn.session) conn.session->Interrupt();
}

void HandleRegistry::BreakAndBackOut(Connection& conn) {
    Break(conn);
    // The break has woken a waiting get; a call still running backs out itself on its way out.
    std::lock_guard<std::mutex> work(conn.work_mu);
    BackOutLocked(conn);
}

Status HandleRegistry::BackOutLocked(Connection& conn) {
    if (!conn.uow) return Status::Ok;
    const Status s = conn.session->Backout();
    // Whatever the store answers, the unit of work is over for this connection: a store that
    // cannot put the messages back now does so when the session ends (file, PostgreSQL: when
    // its lock goes).
    conn.uow = false;
    std::vector<std::pair<MQHOBJ, GetLogicalState>> states = std::move(conn.uow_get_states);
    conn.uow_get_states.clear();
    HandleRegistry& m = Get();
    std::lock_guard<std::mutex> lock(m.mu);
    for (auto& [hobj, state] : states) {
        if (auto it = m.objects.find(hobj); it != m.objects.end()) it->second->get = state;
    }
    return s;
}

void HandleRegistry::BreakIfConnected(MQHCONN hconn) {
    std::shared_ptr<Connection> conn;
    {
        std::lock_guard<std::mutex> lock(mu);
        if (auto it = conns.find(hconn); it != conns.end()) conn = it->second;
    }
    if (conn) BreakAndBackOut(*conn);
}

void HandleRegistry::ReleaseInputLocked(const Connection& conn, Object& obj) {
    if (!obj.input_held) return;
    obj.input_held = false;
    auto it = inputs.find(conn.location_key + "|" + obj.queue);
    if (it == inputs.end()) return;
    --(obj.exclusive ? it->second.second : it->second.first);
    if (it->second.first <= 0 && it->second.second <= 0) inputs.erase(it);
}

Lookup HandleRegistry::FindConn(MQHCONN hconn) {
    std::lock_guard<std::mutex> lock(mu);
    Lookup out;
    auto it = conns.find(hconn);
    if (it == conns.end()) {
        out.reason = dead_broken.count(hconn) ? MQRC_CONNECTION_BROKEN : MQRC_HCONN_ERROR;
        return out;
    }
    if (!it->second->shared && it->second->thread != std::this_thread::get_id()) {
        out.reason = MQRC_HCONN_ERROR;
        return out;
    }
    if (it->second->broken.load()) {
        out.reason = MQRC_CONNECTION_BROKEN;
        return out;
    }
    out.conn = it->second;
    return out;
}

Lookup HandleRegistry::FindObj(MQHCONN hconn, MQHOBJ hobj) {
    Lookup out = FindConn(hconn);
    if (out.reason != MQRC_NONE) return out;
    std::lock_guard<std::mutex> lock(mu);
    auto it = objects.find(hobj);
    if (it == objects.end() || it->second->hconn != hconn) {
        out.reason = MQRC_HOBJ_ERROR;
        out.conn.reset();
        return out;
    }
    out.obj = it->second;
    return out;
}

void HandleRegistry::Describe(MQHCONN hconn, MQHOBJ hobj, std::string* qmgr,
                              std::string* queue) {
    std::lock_guard<std::mutex> lock(mu);
    if (auto it = conns.find(hconn); it != conns.end()) *qmgr = it->second->qmgr;
    if (queue != nullptr) {
        if (auto it = objects.find(hobj); it != objects.end()) *queue = it->second->queue;
    }
}

MQHCONN HandleRegistry::LiveConnectionOfThread(const std::string& location_key) {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& [h, c] : conns) {
        if (!c->shared && c->thread == std::this_thread::get_id() &&
            c->location_key == location_key && !c->broken.load()) {
            return h;
        }
    }
    return 0;
}

size_t HandleRegistry::MaxHandlesSetting() {
    return static_cast<size_t>(settings::MaxHandles().value);
}

bool HandleRegistry::AddConnection(const std::shared_ptr<Connection>& conn) {
    conn->max_handles = MaxHandlesSetting();
    std::lock_guard<std::mutex> lock(mu);
    MQHCONN h = 0;
    if (!TakeHandle(&next_hconn, kFirstHconn,
                    [&](MQHCONN c) { return conns.count(c) != 0 || dead_broken.count(c) != 0; },
                    &h)) {
        return false;
    }
    conn->hconn = h;
    conns.emplace(h, conn);
    return true;
}

MQLONG HandleRegistry::AddObject(Connection& conn, const std::shared_ptr<Object>& obj) {
    std::lock_guard<std::mutex> lock(mu);
    if (conn.broken.load()) {
        // Broken while opening: the break has given back the connection's opens already.
        return MQRC_CONNECTION_BROKEN;
    }
    if (conn.objects.size() >= conn.max_handles) return MQRC_HANDLE_NOT_AVAILABLE;
    MQHOBJ h = 0;
    if (!TakeHandle(&next_hobj, kFirstHobj, [&](MQHOBJ o) { return objects.count(o) != 0; }, &h)) {
        return MQRC_HANDLE_NOT_AVAILABLE;
    }
    if (obj->input) {
        // Exclusive input is seen within this process (other processes may hold the queue of a
        // shared store too; that is not tracked).
        auto& [shared_count, exclusive_count] = inputs[conn.location_key + "|" + obj->queue];
        if (exclusive_count > 0 || (obj->exclusive && shared_count > 0)) {
            return MQRC_OBJECT_IN_USE;
        }
        ++(obj->exclusive ? exclusive_count : shared_count);
        obj->input_held = true;
    }
    obj->hobj = h;
    objects.emplace(h, obj);
    conn.objects.insert(h);
    return MQRC_NONE;
}

void HandleRegistry::DropObject(Connection& conn, Object& obj) {
    std::lock_guard<std::mutex> lock(mu);
    ReleaseInputLocked(conn, obj);
    objects.erase(obj.hobj);
    conn.objects.erase(obj.hobj);
}

void HandleRegistry::DropObjectsLocked(Connection& conn) {
    // One walk, each entry freed as it is passed (a clear() after would walk them all again).
    for (auto o = conn.objects.begin(); o != conn.objects.end(); o = conn.objects.erase(o)) {
        if (auto it = objects.find(*o); it != objects.end()) {
            ReleaseInputLocked(conn, *it->second);
            objects.erase(it);
        }
    }
}

std::vector<std::shared_ptr<Object>> HandleRegistry::ObjectsOf(const Connection& conn) {
    std::vector<std::shared_ptr<Object>> open;
    std::lock_guard<std::mutex> lock(mu);
    for (MQHOBJ o : conn.objects) {
        if (auto it = objects.find(o); it != objects.end()) open.push_back(it->second);
    }
    return open;
}

void HandleRegistry::MarkTemporary(const Connection& conn, const std::string& queue, bool made) {
    std::lock_guard<std::mutex> lock(mu);
    const std::string key = conn.location_key + "|" + queue;
    if (made) {
        temporaries.insert(key);
    } else {
        temporaries.erase(key);
    }
}

bool HandleRegistry::IsTemporary(const Connection& conn, const std::string& queue) {
    std::lock_guard<std::mutex> lock(mu);
    return temporaries.count(conn.location_key + "|" + queue) != 0;
}

void HandleRegistry::DropConnection(Connection& conn) {
    std::lock_guard<std::mutex> lock(mu);
    DropObjectsLocked(conn);
    conns.erase(conn.hconn);
}

void HandleRegistry::DropBroken(MQHCONN hconn) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = conns.find(hconn);
    if (it == conns.end() ||
        !(it->second->shared || it->second->thread == std::this_thread::get_id())) {
        return;
    }
    DropObjectsLocked(*it->second);
    conns.erase(it);
    if (dead_broken.insert(hconn).second) dead_broken_order.push_back(hconn);
    while (dead_broken_order.size() > kDeadBrokenKept) {
        dead_broken.erase(dead_broken_order.front());
        dead_broken_order.pop_front();
    }
}

void HandleRegistry::WaitBegins(const std::string& queue) {
    std::lock_guard<std::mutex> lock(mu);
    ++waiting_by_queue[queue];
    waiting_total.fetch_add(1);
}

void HandleRegistry::WaitEnds(const std::string& queue) {
    std::lock_guard<std::mutex> lock(mu);
    if (--waiting_by_queue[queue] <= 0) waiting_by_queue.erase(queue);
    waiting_total.fetch_sub(1);
}

CallLock::CallLock(Connection* conn) {
    if (conn == nullptr || !conn->shared) return;
    if (conn->share_no_block) {
        if (!conn->call_mu.try_lock()) {
            busy_ = true;
            return;
        }
    } else {
        conn->call_mu.lock();
    }
    conn_ = conn;
}

CallLock::~CallLock() {
    if (conn_ != nullptr) conn_->call_mu.unlock();
}

}  // namespace zotmq
