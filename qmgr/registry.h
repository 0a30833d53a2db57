// The handle registry of libmqm: every connection and object handle of the process, the input
// opens each store instance's queues are held with, and the gets now waiting. Internal to libmqm
// (the verbs, connect routing and the testing interface use it).
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/mqi.h"
#include "qmgr/rules.h"
#include "qmgr/settings.h"
#include "qmgr/store.h"

namespace zotmq {

// Broken connections disconnected since, whose handle still answers 2009 rather than 2018: the
// most recent ones only, so that a program that keeps losing links cannot grow the set.
inline constexpr size_t kDeadBrokenKept = 1024;

struct Connection {
    MQHCONN hconn = 0;
    std::thread::id thread;        // the connecting thread; the only user unless `shared`
    std::string qmgr;
    Location location;
    std::string location_key;      // identifies the store instance (for exclusive opens)
    bool remote = false;
    bool shared = false;           // MQCNO_HANDLE_SHARE_BLOCK / _NO_BLOCK
    bool share_no_block = false;
    std::unique_ptr<Session> session;
    std::atomic<bool> broken{false};
    std::atomic<bool> cancel{false};  // raised with `broken`: wakes a waiting get
    std::mutex call_mu;               // shared handles: one call at a time
    std::set<MQHOBJ> objects;         // guarded by HandleRegistry::mu
    size_t max_handles = settings::kDefaultMaxHandles;  // read from the setting at connect
    // Held by a call while it works on the session (after call_mu), so that a break seen on
    // another thread backs the unit of work out only once no call is using the session.
    std::mutex work_mu;
    // The unit of work, guarded by work_mu: whether the session holds messages got under
    // syncpoint, and each handle's logical-order get state from before its first such get
    // (MQBACK returns the handle to it: the next get begins the logical message again).
    bool uow = false;
    std::vector<std::pair<MQHOBJ, GetLogicalState>> uow_get_states;
};

struct Object {
    MQHOBJ hobj = 0;
    MQHCONN hconn = 0;
    std::string queue;
    MQLONG options = 0;
    bool input = false;
    bool exclusive = false;
    // The queue's DefPersistence when the handle was opened (0 or 1).
    int32_t def_persistence = 0;
    // Counted in HandleRegistry::inputs until given back by MQCLOSE, MQDISC or a break,
    // whichever comes first (so none gives it back twice); guarded by HandleRegistry::mu.
    bool input_held = false;
    // Logical-order state; used only by the calls on this handle, which run one at a time.
    PutLogicalState put;
    GetLogicalState get;
    // The browse cursor: the message the last browse returned (none before the first).
    std::optional<Session::BrowseCursor> browse;
    // This handle's open made the temporary dynamic queue it is on: closing it deletes the
    // queue. `on_temporary`: the queue is a temporary dynamic queue this process made.
    bool temporary = false;
    bool on_temporary = false;
    // What the store counted this handle's open on (Session::NoteOpen), for its close.
    int64_t open_mark = 0;
};

// A handle looked up for a call: reason 0 and the connection (and object), or why not.
struct Lookup {
    MQLONG reason = MQRC_NONE;
    std::shared_ptr<Connection> conn;
    std::shared_ptr<Object> obj;
};

class HandleRegistry {
public:
    // Never destroyed: other threads may still make calls while the process exits.
    static HandleRegistry& Get();

    std::mutex mu;
    std::unordered_map<MQHCONN, std::shared_ptr<Connection>> conns;   // guarded by mu
    // Broken, then disconnected: still 2009 (the kDeadBrokenKept latest, oldest first in
    // dead_broken_order); guarded by mu.
    std::unordered_set<MQHCONN> dead_broken;
    std::deque<MQHCONN> dead_broken_order;
    std::unordered_map<MQHOBJ, std::shared_ptr<Object>> objects;      // guarded by mu
    // Input opens per store instance and queue: {shared count, exclusive count}.
    std::map<std::string, std::pair<int, int>> inputs;                // guarded by mu
    // The next handles to try, each from its first value up to the largest MQLONG, then from
    // the first again, skipping those still in use; guarded by mu.
    static constexpr MQHCONN kFirstHconn = 0x100;
    static constexpr MQHOBJ kFirstHobj = 0x10001;
    MQHCONN next_hconn = kFirstHconn;
    MQHOBJ next_hobj = kFirstHobj;

    // The temporary dynamic queues made by this process and not yet deleted, by store instance
    // and name ("<location_key>|<queue>").
    std::set<std::string> temporaries;                                // guarded by mu

    std::atomic<int> waiting_total{0};
    std::map<std::string, int> waiting_by_queue;  // guarded by mu

    // Marks a connection broken, gives back its objects' input opens (a lost link frees the
    // queues it held, exclusive ones included) and wakes its waiting get. Any thread; the caller
    // holds no lock.
    static void Break(Connection& conn);
    // Break, then backs the connection's unit of work out once no call works on it. Not from
    // within a call on `conn`.
    static void BreakAndBackOut(Connection& conn);
    // Backs out the unit of work of `conn` (the caller holds conn.work_mu): the store puts the
    // messages back and the handles' get states return to where the unit of work began.
    static Status BackOutLocked(Connection& conn);
    // Breaks connection `hconn` if it is still registered and backs out its unit of work. The
    // caller holds no lock and is not within a call on `hconn`.
    void BreakIfConnected(MQHCONN hconn);
    // Gives back the input open that `obj` of `conn` holds, if it still holds one. Caller holds mu.
    void ReleaseInputLocked(const Connection& conn, Object& obj);

    // The connection for a call on this thread: 2018 for an unknown handle or one of another
    // thread (unless shared), 2009 for a broken one.
    Lookup FindConn(MQHCONN hconn);
    // The same, and the object handle: 2019 when it is unknown or of another connection.
    Lookup FindObj(MQHCONN hconn, MQHOBJ hobj);
    // Names for records and fault filters, looked up without the checks; `queue` may be null.
    void Describe(MQHCONN hconn, MQHOBJ hobj, std::string* qmgr, std::string* queue);

    // This thread's live, unshared connection to the store instance `location_key`, if any.
    MQHCONN LiveConnectionOfThread(const std::string& location_key);
    // Gives `conn` a fresh handle and its handle limit, and registers it: false when no handle
    // is free.
    bool AddConnection(const std::shared_ptr<Connection>& conn);
    // Registers an object of `conn`, taking the input open it needs: 0, MQRC_HANDLE_NOT_AVAILABLE
    // past the connection's handle limit, MQRC_OBJECT_IN_USE for a conflicting exclusive open, or
    // MQRC_CONNECTION_BROKEN when the connection broke meanwhile.
    MQLONG AddObject(Connection& conn, const std::shared_ptr<Object>& obj);
    // The open object handles of `conn`.
    std::vector<std::shared_ptr<Object>> ObjectsOf(const Connection& conn);
    // Records that this process made (true) or deleted (false) temporary dynamic queue `queue`
    // of `conn`'s store instance; IsTemporary tells.
    void MarkTemporary(const Connection& conn, const std::string& queue, bool made);
    bool IsTemporary(const Connection& conn, const std::string& queue);
    // Removes an object handle (MQCLOSE, MQDISC). Caller holds no lock.
    void DropObject(Connection& conn, Object& obj);
    // Removes a connection and its objects (MQDISC of a live connection).
    void DropConnection(Connection& conn);
    // MQDISC of a broken connection: the handles die here, and later calls still see the break.
    void DropBroken(MQHCONN hconn);

    // The handle limit of a new connection (settings.h: a connect refuses an unreadable one
    // before it gets here).
    static size_t MaxHandlesSetting();

    // A get of `queue` starts / stops waiting.
    void WaitBegins(const std::string& queue);
    void WaitEnds(const std::string& queue);

private:
    // Removes every object of `conn`, giving back their input opens. Caller holds mu.
    void DropObjectsLocked(Connection& conn);
};

// Serialises the calls on a shared connection; a no-op for a thread-bound one.
class CallLock {
public:
    explicit CallLock(Connection* conn);
    ~CallLock();
    CallLock(const CallLock&) = delete;
    CallLock& operator=(const CallLock&) = delete;
    // A NO_BLOCK shared connection already has a call running (MQRC_CALL_IN_PROGRESS).
    bool busy() const { return busy_; }

private:
    Connection* conn_ = nullptr;
    bool busy_ = false;
};

}  // namespace zotmq
