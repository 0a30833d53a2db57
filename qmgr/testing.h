// Testing interface of the queue manager (libmqm): call recording, fault rules, broken
// connections, and inspection of queues. For tests only: production code never includes it.
//
// Tests of code that uses the MQI steer the queue manager through this header instead of
// mocking their own code: the MQI calls stay real, and what happens at the MQI boundary is
// observed (Calls) or bent (AddFault, BreakConnection).
//
// Every function here is safe to call from any thread, also while MQI calls run on others.
// Values are returned as copies; nothing returned refers to the queue manager's memory.
// No function throws.
//
// Typical use:
//     zotmq::testing::Reset();                              // clean state between tests
//     zotmq::testing::Recorder rec;                         // record while `rec` lives
//     zotmq::testing::AddFault({.verb = Verb::Put, .nth = 2,
//                               .reason = MQRC_HCONN_ERROR}); // the 2nd MQPUT fails with 2018
//     ... run the code under test ...
//     auto puts = rec.Calls(Verb::Put);                     // what was passed and returned
//     EXPECT_EQ(zotmq::testing::QueueDepth("MONITOR_QM", "Q1"), 1);
//
// Behaviour of the queue manager worth knowing when writing such tests (details in verbs.cpp
// and connect.cpp):
// - Handles belong to the thread that made them (2018 elsewhere), unless MQCONNX was given
//   MQCNO_HANDLE_SHARE_BLOCK / _NO_BLOCK.
// - A second MQCONN(X) on a thread that holds a live connection to the same queue manager gets
//   that same Hconn back with MQCC_WARNING / MQRC_ALREADY_CONNECTED (2002), as MQ does; after
//   MQDISC or a break the thread gets a new connection.
// - A client MQCD whose ConnectionName is blank or a bare queue-manager name connects locally;
//   MQSERVER or a host(port) channel goes to the PostgreSQL store; a ConnectionName that is
//   neither (127.0.0.1:5432) is 2059, never a local store.
// - A blank QMgrName means "MONITOR_QM". Any other queue manager of a data directory or a
//   database must have been created (CreateQueueManager) or a connect fails with 2058; the
//   in-process store (":memory:") makes them on first use. An open of a queue never defined
//   answers 2085 on the file and PostgreSQL stores and defines it on the in-process store;
//   ZOTMQ_STRICT=1 gives 2085 on every store, ZOTMQ_STRICT=0 defines it on every store.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/mqi.h"
#include "qmgr/call_record.h"
#include "qmgr/store.h"

namespace zotmq::testing {

// ---------------------------------------------------------------------------------------------
// Call recording (Verb and CallRecord: call_record.h)
// ---------------------------------------------------------------------------------------------

// Recording is off unless turned on, so that long runs and benchmarks accumulate nothing.
// StartRecording clears what was recorded before; StopRecording keeps it for Calls().
MQM_API void StartRecording();
MQM_API void StopRecording();
MQM_API bool IsRecording();
// Everything recorded since StartRecording (or the last ClearCalls), in completion order.
MQM_API std::vector<CallRecord> Calls();
MQM_API std::vector<CallRecord> Calls(Verb verb);  // AnyConn selects MQCONN and MQCONNX
MQM_API void ClearCalls();

// Records while it lives (starts on construction, stops on destruction). Not copyable.
class MQM_API Recorder {
public:
    Recorder();
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    std::vector<CallRecord> Calls() const;
    std::vector<CallRecord> Calls(Verb verb) const;
    void Clear();
};

// ---------------------------------------------------------------------------------------------
// Fault rules (Fault: call_record.h)
// ---------------------------------------------------------------------------------------------

// Adds a rule; returns its id (never 0).
MQM_API int AddFault(const Fault& fault);
MQM_API void RemoveFault(int id);
MQM_API void ClearFaults();
// How often rule `id` has fired so far (0 for an unknown id).
MQM_API int FaultHits(int id);

// Makes the next `count` connects (MQCONN or MQCONNX; 0 = all until ClearFaults) fail with
// `reason` (default: queue manager not available). Returns the rule id.
MQM_API int RefuseConnects(MQLONG reason = MQRC_Q_MGR_NOT_AVAILABLE, int count = 1);

// ---------------------------------------------------------------------------------------------
// Connections
// ---------------------------------------------------------------------------------------------

// Breaks a connection as a lost link does: the call that meets the break returns
// MQCC_FAILED/MQRC_CONNECTION_BROKEN, so does every later call with this Hconn or any of its
// object handles (MQDISC included), and an MQGET waiting on it returns 2009 at once. Its unit
// of work is backed out: what it got under syncpoint is back on the queues when this returns
// (a call still running on it is waited for).
// Returns false when `hconn` is not a live connection.
MQM_API bool BreakConnection(MQHCONN hconn);
// Breaks every live connection (optionally only those to queue manager `qmgr`); returns how
// many were broken. For connections the test holds no handle of (a listener thread's own).
MQM_API int BreakAllConnections(const std::string& qmgr = "");

struct ConnectionInfo {
    MQHCONN hconn = 0;
    std::thread::id thread;       // the thread that connected
    std::string qmgr;             // queue-manager name after defaulting
    bool remote = false;          // reached through MQSERVER or a host(port) channel
    bool shared = false;          // MQCNO_HANDLE_SHARE_BLOCK / _NO_BLOCK
    bool broken = false;
    std::vector<MQHOBJ> objects;  // open object handles
    std::vector<std::string> queues;  // their queue names, same order
};
// Live and broken connections (not the disconnected ones), by Hconn.
MQM_API std::vector<ConnectionInfo> Connections();

// The next connection and object handles to give out (from there on, the next free ones);
// 0 leaves a counter as it is. For the wrap of a counter at its largest value.
MQM_API void SetNextHandles(MQHCONN hconn, MQHOBJ hobj);

// Number of MQGET calls now waiting (optionally only on queue `queue`), and a bounded wait for
// at least `count` of them: true as soon as they are there, false at the timeout.
MQM_API int WaitingGets(const std::string& queue = "");
MQM_API bool AwaitWaitingGets(int count, std::chrono::milliseconds timeout,
                              const std::string& queue = "");

// ---------------------------------------------------------------------------------------------
// Queues of local (bindings) queue managers, in the store a local connect would use now
// (ZOTMQ_DATA as set: ":memory:" or a data directory).
// ---------------------------------------------------------------------------------------------

// A queue's limits (MaxQDepth, MaxMsgLength), the same structure the stores and admin.h use.
using QueueAttrs = zotmq::QueueAttrs;

// Creates queue manager `qmgr` where a connect would reach it now (ZOTMQ_DATA, or the server
// MQSERVER names), as `zotcom qm create` does: connects to any other name than MONITOR_QM fail
// with 2058 until it exists. True when it exists afterwards (also when it did before).
MQM_API bool CreateQueueManager(const std::string& qmgr);

// Defines queue `queue` of queue manager `qmgr` (creating the queue manager when it does not
// exist yet). False when it already exists (its attributes
// are then unchanged), the name breaks MQ's rules, or the store cannot be reached.
MQM_API bool DefineQueue(const std::string& qmgr, const std::string& queue,
                         const QueueAttrs& attrs = {});
// Messages on the queue; -1 when the queue is not defined or the store cannot be reached.
MQM_API int64_t QueueDepth(const std::string& qmgr, const std::string& queue);

struct QueuedMessage {
    MQMD md{};         // version-2 descriptor as a get would return it
    std::string data{};  // the message data
};
// The queue's messages in get order (priority, then arrival); empty when undefined.
MQM_API std::vector<QueuedMessage> QueueMessages(const std::string& qmgr,
                                                 const std::string& queue);
// Removes every committed message from the queue, whoever has it open or holds messages of it
// in a unit of work; returns how many (-1 when undefined/unreachable).
MQM_API int64_t PurgeQueue(const std::string& qmgr, const std::string& queue);

// Back to a clean state between tests: breaks and forgets every connection and object handle
// (a waiting MQGET returns 2009; later calls with old handles get 2018/2019), clears the
// records and the fault rules, stops recording, forgets which diagnostics were said once (so
// a test sees its own again; admin::SetDiagnosticSink replaces where they go), and empties
// every in-process (":memory:") queue manager. Queues in a data directory or database are left
// alone (PurgeQueue them).
MQM_API void Reset();

}  // namespace zotmq::testing
