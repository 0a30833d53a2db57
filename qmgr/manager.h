// The queue manager's process-wide state behind the seven calls: connection and object handles,
// call records and fault rules. Internal to libmqm (mqi.cpp, testing.cpp).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/mqi.h"
#include "qmgr/location.h"
#include "qmgr/rules.h"
#include "qmgr/store.h"
#include "qmgr/testing.h"

namespace zotmq {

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
    std::vector<MQHOBJ> objects;      // guarded by Manager::mu
};

struct Object {
    MQHOBJ hobj = 0;
    MQHCONN hconn = 0;
    std::string queue;
    MQLONG options = 0;
    bool input = false;
    bool exclusive = false;
    // Counted in Manager::inputs until given back by MQCLOSE, MQDISC or a break, whichever comes
    // first (so none gives it back twice); guarded by Manager::mu.
    bool input_held = false;
    // Logical-order state; used only by the calls on this handle, which run one at a time.
    PutLogicalState put;
    GetLogicalState get;
};

struct FaultRule {
    int id = 0;
    testing::Fault fault;
    int seen = 0;  // fitting calls so far
    int hits = 0;  // times fired
};

class Manager {
public:
    static Manager& Get();

    std::mutex mu;
    std::unordered_map<MQHCONN, std::shared_ptr<Connection>> conns;   // guarded by mu
    std::set<MQHCONN> dead_broken;  // broken, then disconnected: still 2009; guarded by mu
    std::unordered_map<MQHOBJ, std::shared_ptr<Object>> objects;      // guarded by mu
    // Input opens per store instance and queue: {shared count, exclusive count}.
    std::map<std::string, std::pair<int, int>> inputs;                // guarded by mu
    MQHCONN next_hconn = 0x100;                                       // guarded by mu
    MQHOBJ next_hobj = 0x10001;                                       // guarded by mu

    // Recording and faults (guarded by rec_mu).
    std::mutex rec_mu;
    std::atomic<bool> recording{false};
    std::vector<testing::CallRecord> records;
    uint64_t next_seq = 1;
    std::vector<FaultRule> faults;
    std::atomic<int> fault_count{0};  // faults.size(), read without the lock on every call
    int next_fault_id = 1;

    std::atomic<int> waiting_total{0};
    std::map<std::string, int> waiting_by_queue;  // guarded by mu

    // Marks a connection broken, gives back its objects' input opens (a lost link frees the
    // queues it held, exclusive ones included) and wakes its waiting get. Any thread; the caller
    // holds no lock.
    static void Break(Connection& conn);
    // Gives back the input open that `obj` of `conn` holds, if it still holds one. Caller holds mu.
    void ReleaseInputLocked(const Connection& conn, Object& obj);

    // Consults the fault rules for one call; returns the fired rule's fault, if any.
    std::optional<testing::Fault> CheckFault(testing::Verb verb, MQHCONN hconn, MQHOBJ hobj,
                                             const std::string& queue);
    void Record(testing::CallRecord&& rec);
};

}  // namespace zotmq
