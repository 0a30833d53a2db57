// The testing interface of libmqm (see testing.h).
#include "qmgr/testing.h"

#include <algorithm>
#include <cstring>

#include "qmgr/admin.h"
#include "qmgr/diagnostics.h"
#include "qmgr/interpose.h"
#include "qmgr/location.h"
#include "qmgr/registry.h"
#include "qmgr/stores/memory_store.h"
#include "qmgr/names.h"

namespace zotmq::testing {

namespace {

// A session on the local queue manager `qmgr` as a bindings connect would reach it now.
// `create`: make the queue manager when it does not exist yet.
std::unique_ptr<Session> LocalSession(const std::string& qmgr, bool create = false) {
    // A name that breaks the MQ rules ends here, before a location is built or a store opened.
    // Callers see the same null as for a store that cannot be opened.
    if (!IsValidMqName(qmgr)) return nullptr;
    Status status = Status::Ok;
    std::string error;
    Location location = LocalLocation(qmgr);
    location.create = create;
    return OpenSession(location, &status, &error);
}

// Takes the records by value so that matches can be moved out instead of copied; their order is
// kept. AnyConn is a selector: from Conn, Put, ConnX it picks the first and the third, while
// Verb::ConnX picks the third alone.
std::vector<CallRecord> Filter(std::vector<CallRecord> all, Verb verb) {
    std::vector<CallRecord> out;
    for (auto& r : all) {
        const bool connect = r.verb == Verb::Conn || r.verb == Verb::ConnX;
        if (r.verb == verb || (verb == Verb::AnyConn && connect)) out.push_back(std::move(r));
    }
    return out;
}

}  // namespace

const char* VerbName(Verb verb) {
    switch (verb) {
        case Verb::Conn: return "MQCONN";
        case Verb::ConnX: return "MQCONNX";
        case Verb::Open: return "MQOPEN";
        case Verb::Put: return "MQPUT";
        case Verb::Get: return "MQGET";
        case Verb::Close: return "MQCLOSE";
        case Verb::Disc: return "MQDISC";
        case Verb::Cmit: return "MQCMIT";
        case Verb::Back: return "MQBACK";
        case Verb::Put1: return "MQPUT1";
        case Verb::Inq: return "MQINQ";
        case Verb::Set: return "MQSET";
        case Verb::AnyConn: return "MQCONN/MQCONNX";
    }
    // Reached only by a value outside the cases above, so the result is never null.
    return "?";
}

void StartRecording() {
    Interposer& m = Interposer::Get();
    // The clearing and the switch share one hold of the mutex, so a concurrent Calls() cannot copy
    // the old records once recording has been turned on.
    std::lock_guard<std::mutex> lock(m.mu);
    m.records.clear();
    m.recording.store(true);
}

void StopRecording() {
    Interposer& m = Interposer::Get();
    std::lock_guard<std::mutex> lock(m.mu);
    m.recording.store(false);
}

bool IsRecording() { return Interposer::Get().recording.load(); }

std::vector<CallRecord> Calls() {
    Interposer& m = Interposer::Get();
    std::lock_guard<std::mutex> lock(m.mu);
    return m.records;
}

// Filters the copy that Calls() returns, so the mutex is already released while the records are
// sorted out.
std::vector<CallRecord> Calls(Verb verb) { return Filter(Calls(), verb); }

void ClearCalls() {
    Interposer& m = Interposer::Get();
    std::lock_guard<std::mutex> lock(m.mu);
    m.records.clear();
}

// A Recorder holds no state of its own; it drives the one recording of the process. When two
// overlap, constructing the second clears what the first had gathered, and destroying either stops
// recording for both.
Recorder::Recorder() { StartRecording(); }
Recorder::~Recorder() { StopRecording(); }
// The qualification matters: an unqualified Calls() would find this member and recurse without
// end.
std::vector<CallRecord> Recorder::Calls() const { return testing::Calls(); }
std::vector<CallRecord> Recorder::Calls(Verb verb) const { return testing::Calls(verb); }
void Recorder::Clear() { ClearCalls(); }

int AddFault(const Fault& fault) {
    Interposer& m = Interposer::Get();
    std::lock_guard<std::mutex> lock(m.mu);
    FaultRule rule;
    rule.id = m.next_fault_id++;
    rule.fault = fault;
    // Out-of-range values are brought to the nearest meaningful one: nth 0 becomes 1, the first
    // matching call, and times -3 becomes 0, which sets no limit.
    if (rule.fault.nth < 1) rule.fault.nth = 1;
    if (rule.fault.times < 0) rule.fault.times = 0;
    m.faults.push_back(rule);
    // fault_count mirrors faults.size(). Whatever changes the list must store the new count under
    // the same lock, or the two disagree.
    m.fault_count.store(static_cast<int>(m.faults.size()));
    return rule.id;
}

void RemoveFault(int id) {
    Interposer& m = Interposer::Get();
    std::lock_guard<std::mutex> lock(m.mu);
    std::erase_if(m.faults, [id](const FaultRule& r) { return r.id == id; });
    m.fault_count.store(static_cast<int>(m.faults.size()));
}

void ClearFaults() {
    Interposer& m = Interposer::Get();
    std::lock_guard<std::mutex> lock(m.mu);
    m.faults.clear();
    m.fault_count.store(0);
}

int FaultHits(int id) {
    Interposer& m = Interposer::Get();
    std::lock_guard<std::mutex> lock(m.mu);
    // Hits live in the rule itself, so a removed rule answers 0 even if it had fired.
    for (const FaultRule& r : m.faults) {
        if (r.id == id) return r.hits;
    }
    return 0;
}

int RefuseConnects(MQLONG reason, int count) {
    Fault f;
    f.verb = Verb::AnyConn;
    f.times = count;
    f.comp_code = MQCC_FAILED;
    f.reason = reason;
    return AddFault(f);
}

bool BreakConnection(MQHCONN hconn) {
    HandleRegistry& m = HandleRegistry::Get();
    std::shared_ptr<Connection> conn;
    {
        std::lock_guard<std::mutex> lock(m.mu);
        auto it = m.conns.find(hconn);
        if (it == m.conns.end() || it->second->broken.load()) return false;
        // The shared pointer keeps the connection alive once the lock is gone, even if another
        // thread drops it from the table meanwhile.
        conn = it->second;
    }
    // Done outside the registry lock because backing out may wait for a call still running on this
    // connection, and other threads need the registry in the meantime.
    HandleRegistry::BreakAndBackOut(*conn);
    return true;
}

int BreakAllConnections(const std::string& qmgr) {
    HandleRegistry& m = HandleRegistry::Get();
    std::vector<std::shared_ptr<Connection>> doomed;
    {
        std::lock_guard<std::mutex> lock(m.mu);
        for (const auto& [h, c] : m.conns) {
            // An empty qmgr matches every connection. Those already broken are skipped, so the
            // result counts the ones live at the moment of this snapshot.
            if (!c->broken.load() && (qmgr.empty() || c->qmgr == qmgr)) doomed.push_back(c);
        }
    }
    for (const auto& c : doomed) HandleRegistry::BreakAndBackOut(*c);
    return static_cast<int>(doomed.size());
}

std::vector<ConnectionInfo> Connections() {
    HandleRegistry& m = HandleRegistry::Get();
    std::lock_guard<std::mutex> lock(m.mu);
    std::vector<ConnectionInfo> out;
    for (const auto& [h, c] : m.conns) {
        ConnectionInfo info;
        info.hconn = h;
        info.thread = c->thread;
        info.qmgr = c->qmgr;
        info.remote = c->remote;
        info.shared = c->shared;
        info.broken = c->broken.load();
        for (MQHOBJ o : c->objects) {
            info.objects.push_back(o);
            auto it = m.objects.find(o);
            // A handle without an entry still adds an empty name, which keeps queues in step with
            // objects: handles 5 and 7 with 7 unknown give "Q1" and "".
            info.queues.push_back(it != m.objects.end() ? it->second->queue : std::string());
        }
        out.push_back(std::move(info));
    }
    std::sort(out.begin(), out.end(),
              [](const ConnectionInfo& a, const ConnectionInfo& b) { return a.hconn < b.hconn; });
    return out;
}

void SetNextHandles(MQHCONN hconn, MQHOBJ hobj) {
    HandleRegistry& m = HandleRegistry::Get();
    std::lock_guard<std::mutex> lock(m.mu);
    if (hconn != 0) m.next_hconn = hconn;
    if (hobj != 0) m.next_hobj = hobj;
}

int WaitingGets(const std::string& queue) {
    HandleRegistry& m = HandleRegistry::Get();
    std::lock_guard<std::mutex> lock(m.mu);
    if (queue.empty()) return m.waiting_total.load();
    // Uses find rather than operator[], so asking about a queue nobody waits on adds no entry to
    // the map.
    auto it = m.waiting_by_queue.find(queue);
    return it == m.waiting_by_queue.end() ? 0 : it->second;
}

bool AwaitWaitingGets(int count, std::chrono::milliseconds timeout, const std::string& queue) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The count is looked at before the clock, so a zero timeout still gets one look. With 5
        // ms and no waiters the looks fall at about 0, 2, 4 and 6 ms, and the last returns false.
        if (WaitingGets(queue) >= count) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool DefineQueue(const std::string& qmgr, const std::string& queue, const QueueAttrs& attrs) {
    // Checked before the session is opened, because opening it with create set could make the
    // queue manager for a queue that is then refused.
    if (!IsValidMqName(queue)) return false;
    auto session = LocalSession(qmgr, true);
    if (!session) return false;
    return session->Define(queue, attrs) == Status::Ok;
}

bool CreateQueueManager(const std::string& qmgr) {
    const admin::Outcome o = admin::CreateQueueManager(qmgr);
    return o.ok() || o.status == Status::Exists;
}

int64_t QueueDepth(const std::string& qmgr, const std::string& queue) {
    auto session = LocalSession(qmgr);
    if (!session) return -1;
    std::vector<QueueInfo> queues;
    if (session->ListQueues(&queues) != Status::Ok) return -1;
    for (const QueueInfo& q : queues) {
        if (q.name == queue) return q.depth;
    }
    // Tells an undefined queue from an empty one, which returned its depth of 0 above.
    return -1;
}

std::vector<QueuedMessage> QueueMessages(const std::string& qmgr, const std::string& queue) {
    std::vector<QueuedMessage> out;
    auto session = LocalSession(qmgr);
    if (!session) return out;
    std::vector<StoredMessage> msgs;
    if (session->Browse(queue, &msgs) != Status::Ok) return out;
    for (const StoredMessage& s : msgs) {
        QueuedMessage q;
        q.md = MQMD_DEFAULT;
        // Copies no more than both sides hold: a stored descriptor of 100 bytes replaces the first
        // 100 and leaves the defaults in the rest. The assignments below must follow this copy,
        // since it would overwrite them; the message's separately stored fields win over the
        // descriptor.
        std::memcpy(&q.md, s.descriptor.data(), std::min(s.descriptor.size(), sizeof q.md));
        q.md.Version = MQMD_VERSION_2;
        std::memcpy(q.md.MsgId, s.msg_id.data(), 24);
        std::memcpy(q.md.CorrelId, s.correl_id.data(), 24);
        std::memcpy(q.md.GroupId, s.group_id.data(), 24);
        q.md.MsgSeqNumber = s.msg_seq_number;
        q.md.Offset = s.offset;
        q.md.MsgFlags = s.msg_flags;
        q.md.Priority = s.priority;
        q.md.Persistence = s.persistence;
        q.data = s.data;
        out.push_back(std::move(q));
    }
    return out;
}

int64_t PurgeQueue(const std::string& qmgr, const std::string& queue) {
    auto session = LocalSession(qmgr);
    if (!session) return -1;
    int64_t removed = 0;
    if (session->Purge(queue, &removed, Session::IfOpen::Delete) != Status::Ok) return -1;
    return removed;
}

void Reset() {
    // The tables are emptied under the registry lock, the connections broken after it is released,
    // and the in-process stores emptied last. The copies in all keep the connections alive in
    // between. The handle counters are not rewound here.
    HandleRegistry& m = HandleRegistry::Get();
    std::vector<std::shared_ptr<Connection>> all;
    {
        std::lock_guard<std::mutex> lock(m.mu);
        for (const auto& [h, c] : m.conns) all.push_back(c);
        // A close still running on an old handle must not give back a new connection's open.
        for (const auto& [h, o] : m.objects) o->input_held = false;
        m.conns.clear();
        m.objects.clear();
        m.inputs.clear();
        m.dead_broken.clear();
        m.dead_broken_order.clear();
    }
    for (const auto& c : all) HandleRegistry::Break(*c);
    {
        // Taken only after the registry lock is released, so the two are never held together here.
        // next_fault_id runs on, so an id from before the reset does not name a rule added soon
        // after.
        Interposer& layer = Interposer::Get();
        std::lock_guard<std::mutex> lock(layer.mu);
        layer.records.clear();
        layer.faults.clear();
        layer.fault_count.store(0);
        layer.recording.store(false);
    }
    ResetMemoryStores();
    ForgetDiagnosed();
}

}  // namespace zotmq::testing
