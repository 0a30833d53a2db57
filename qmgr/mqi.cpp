// The seven MQI calls of libmqm over the message-store interface.
//
// Order of checks on every call (the MQI documents no order; this is the usual observable one):
// handles (2018, then 2009 for a broken connection, then 2019), structure ids and versions,
// options (2046), open mode (2037/2039), lengths (2004/2005/2010), content, queue state, work.
//
// Choices made where MQ's documentation is silent or the stand-in differs on purpose:
// - A handle is usable only on the thread that made it (MQ's default), except a connection made
//   with MQCNO_HANDLE_SHARE_BLOCK / _NO_BLOCK, whose calls are serialised (NO_BLOCK: 2219).
// - A second MQCONN(X) from a thread that already holds a live, unshared connection to the same
//   queue manager returns that connection's handle with WARNING 2002 (MQRC_ALREADY_CONNECTED),
//   as MQ does. A broken connection is not live: the thread then gets a new one.
// - A client MQCD whose ConnectionName is blank, or not of the host(port) form, is a local
//   (bindings) connection to the queue manager named by QMgrName: the driver places the queue
//   manager's name there, and on a machine with a local queue manager that is where it goes.
// - Units of work are not kept: SYNCPOINT puts and gets take effect at once (there is no MQCMIT
//   among the calls). Browsing, locking, signals and message reassembly (COMPLETE_MSG) are not
//   offered: those options give 2046. ALL_MSGS_AVAILABLE is accepted and not enforced.
// - Expiry is validated and kept with the message but does not expire it.
// - MQPUT does not rewrite Priority or Persistence "as queue default" in the caller's MQMD; the
//   stored message carries the resolved values (priority 0, not persistent).
// - Options needing a version-2 MQGMO (LOGICAL_ORDER, ALL_SEGMENTS_AVAILABLE, ALL_MSGS_AVAILABLE,
//   COMPLETE_MSG) with a version-1 one give 2256; match options on GroupId, MsgSeqNumber or
//   Offset with a version-1 MQMD give 2257.
// - A failed connect writes MQHC_UNUSABLE_HCONN into Hconn, a failed open MQHO_UNUSABLE_HOBJ.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

#include "platform/mqi.h"
#include "qmgr/manager.h"
#include "qmgr/names.h"
#include "qmgr/redact.h"
#include "qmgr/rules.h"

namespace zotmq {

using testing::CallRecord;
using testing::Verb;

// The first caller builds the manager through a function-local static, which C++ initialises once
// even when several threads arrive here together.
Manager& Manager::Get() {
    // Never destroyed: other threads may still make calls while the process exits.
    static Manager* manager = new Manager;
    return *manager;
}

// Marks a connection dead from whichever thread notices it, then interrupts its store session. It
// locks m.mu itself and that mutex is not recursive, so a caller must not hold it:
// BreakIfConnected copies the pointer out and unlocks before calling. The connection and its
// object handles stay registered, so later calls still find them and report 2009 until MQDISC
// removes them.
void Manager::Break(Connection& conn) {
    // Both flags go up before the lock is taken. Open tests `broken` under the same lock, so
    // either it sees the flag or its handle is already in conn.objects for the loop below.
    // `cancel` is the flag that an MQGET hands to the store.
    conn.broken.store(true);
    conn.cancel.store(true);
    {
        // An open that has not yet registered its handle sees `broken` under this lock and
        // registers nothing, so every input open of the connection is given back here.
        Manager& m = Get();
        std::lock_guard<std::mutex> lock(m.mu);
        for (MQHOBJ o : conn.objects) {
            if (auto it = m.objects.find(o); it != m.objects.end()) {
                m.ReleaseInputLocked(conn, *it->second);
            }
        }
    }
    // The manager lock is released by now, so calls on other connections are not held up while the
    // session is interrupted.
    if (conn.session) conn.session->Interrupt();
}

// Gives back one input open; the caller already holds m.mu. `input_held` limits this to once per
// open: when a break has released a handle, the MQDISC that follows comes here again and returns
// at the first test, so the count does not drop twice.
void Manager::ReleaseInputLocked(const Connection& conn, Object& obj) {
    if (!obj.input_held) return;
    obj.input_held = false;
    // The key must be built exactly as Open builds it: location key, a bar, queue name. With a
    // different key the lookup misses, the count stays up, and later exclusive opens of the queue
    // are refused.
    auto it = inputs.find(conn.location_key + "|" + obj.queue);
    if (it == inputs.end()) return;
    // The pair is (shared, exclusive). Two shared opens make it (2, 0); closing them gives (1, 0)
    // and then (0, 0), where the entry is erased so that the map does not keep idle queues.
    --(obj.exclusive ? it->second.second : it->second.first);
    if (it->second.first <= 0 && it->second.second <= 0) inputs.erase(it);
}

// Finds the first rule that applies to this call and uses up one of its hits. It returns a copy of
// the fault, since the rule list may change once rec_mu is released. An empty optional means the
// call runs normally.
std::optional<testing::Fault> Manager::CheckFault(Verb verb, MQHCONN hconn, MQHOBJ hobj,
                                                  const std::string& queue) {
    // With no rules set, a call pays for one atomic read here and does not take the recording
    // lock.
    if (fault_count.load() == 0) return std::nullopt;
    std::lock_guard<std::mutex> lock(rec_mu);
    for (FaultRule& rule : faults) {
        const testing::Fault& f = rule.fault;
        const bool connect = verb == Verb::Conn || verb == Verb::ConnX;
        if (!(f.verb == verb || (f.verb == Verb::AnyConn && connect))) continue;
        // A connect call has no handle yet, so a rule tied to a connection handle can never match
        // MQCONN or MQCONNX, whatever number the rule names.
        if (f.hconn && (connect || *f.hconn != hconn)) continue;
        if (f.hobj && *f.hobj != hobj) continue;
        if (f.queue && *f.queue != queue) continue;
        // Only calls that pass the filters above are counted. With nth = 3 and times = 2, matching
        // calls 1 and 2 pass, 3 and 4 get the fault, and from 5 on the rule is spent and the
        // search moves to later rules. times = 0 sets no limit. A call taken by an earlier rule
        // does not count towards the later ones.
        ++rule.seen;
        if (rule.seen < f.nth) continue;
        if (f.times != 0 && rule.hits >= f.times) continue;
        ++rule.hits;
        return f;
    }
    return std::nullopt;
}

// Numbers and stores a finished call. Both happen under rec_mu, so sequence numbers follow the
// order of the list, which is the order in which calls finished, not the order in which they
// began.
void Manager::Record(CallRecord&& rec) {
    std::lock_guard<std::mutex> lock(rec_mu);
    // Recording is tested again under the lock because it may have been switched off since the
    // call started; the record is then dropped and no sequence number is used.
    if (!recording.load()) return;
    rec.seq = next_seq++;
    records.push_back(std::move(rec));
}

namespace {

// ---------------------------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------------------------

bool IdIs(const MQCHAR* field, const char (&id)[5]) { return std::memcmp(field, id, 4) == 0; }

// Reads the full length of an Id24 from the pointer, so it must be given one of the 24-byte
// identifier fields.
Id24 ToId(const MQBYTE* bytes) {
    Id24 id;
    std::memcpy(id.data(), bytes, id.size());
    return id;
}

// These length functions measure how much of a caller's structure exists for the version it
// states. The recorder calls them before the version has been validated, so an odd value must
// still give a usable length: here anything below version 2 counts as version 1 and anything above
// counts as version 2.
size_t MdLength(MQLONG version) { return version >= MQMD_VERSION_2 ? MQMD_LENGTH_2 : MQMD_LENGTH_1; }

// Get accepts version 4 as well; it is measured as version 3 here. A version below 1 falls to the
// shortest length.
size_t GmoLength(MQLONG version) {
    if (version >= MQGMO_VERSION_3) return MQGMO_LENGTH_3;
    return version == MQGMO_VERSION_2 ? MQGMO_LENGTH_2 : MQGMO_LENGTH_1;
}

size_t PmoLength(MQLONG version) {
    return version >= MQPMO_VERSION_2 ? MQPMO_LENGTH_2 : MQPMO_LENGTH_1;
}

// Versions above 4 are measured as 4, and zero or negative ones as 1, so a structure that Open
// will refuse can still be copied into the record.
size_t OdLength(MQLONG version) {
    switch (version) {
        case 1: return MQOD_LENGTH_1;
        case 2: return MQOD_LENGTH_2;
        case 3: return MQOD_LENGTH_3;
        default: return version >= 4 ? MQOD_LENGTH_4 : MQOD_LENGTH_1;
    }
}

size_t CnoLength(MQLONG version) {
    switch (version) {
        case 2: return MQCNO_LENGTH_2;
        case 3: return MQCNO_LENGTH_3;
        case 4: return MQCNO_LENGTH_4;
        default: return version >= 5 ? MQCNO_LENGTH_5 : MQCNO_LENGTH_1;
    }
}

// The table is indexed by the version itself, so slot 0 only repeats the first length to keep
// version 1 at index 1. The range tests come first so that a negative or large version never
// indexes outside it.
size_t CdLength(MQLONG version) {
    static constexpr MQLONG kLengths[] = {MQCD_LENGTH_1, MQCD_LENGTH_1, MQCD_LENGTH_2,
                                          MQCD_LENGTH_3, MQCD_LENGTH_4, MQCD_LENGTH_5,
                                          MQCD_LENGTH_6, MQCD_LENGTH_7, MQCD_LENGTH_8};
    if (version < 1) return MQCD_LENGTH_1;
    if (version >= 8) return sizeof(MQCD);
    return static_cast<size_t>(kLengths[version]);
}

// A copy of the part of a caller's structure that its version covers; the rest zero.
template <typename T>
T CopyPart(const void* p, size_t length) {
    // The caller may have allocated only the part that its version defines, so copying sizeof(T)
    // could read past the caller's memory. The `min` guards the other side, where the stated
    // length is larger than the local type.
    T out{};
    std::memcpy(static_cast<void*>(&out), p, std::min(length, sizeof(T)));
    return out;
}

void CopyOut(void* dst, const void* src, size_t length) { std::memcpy(dst, src, length); }

// Strict mode needs the exact value "1"; "true" or "01" leave it off. Open consults it when a
// queue is unknown: strict refuses the open, otherwise the queue is defined on the spot.
bool Strict() {
    const char* v = std::getenv("ZOTMQ_STRICT");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

// Unique 24-byte identifiers: "AMQ ", the first 12 characters of the queue-manager name, and an
// 8-byte value from a counter seeded at random per process (so that processes sharing a store
// do not collide).
Id24 NewId(const std::string& qmgr) {
    // The seed runs once per process and the counter is atomic, so threads that make identifiers
    // at the same time get different values without a lock.
    static std::atomic<uint64_t> counter{[] {
        std::random_device rd;
        return (static_cast<uint64_t>(rd()) << 32) ^ rd();
    }()};
    Id24 id;
    std::memcpy(id.data(), "AMQ ", 4);
    // A short name is padded with blanks and a long one is cut: "QM1" becomes "QM1" and nine
    // blanks. Two queue managers that share their first 12 characters therefore differ in the
    // counter part alone.
    for (size_t i = 0; i < 12; ++i) {
        id[4 + i] = static_cast<unsigned char>(i < qmgr.size() ? qmgr[i] : ' ');
    }
    const uint64_t v = counter.fetch_add(1);
    // The counter is written with its high byte first: i = 0 shifts by 56 and i = 7 by 0, so a
    // value of 258 ends in the bytes 1 and 2.
    for (int i = 0; i < 8; ++i) id[16 + i] = static_cast<unsigned char>(v >> (56 - 8 * i));
    return id;
}

// Formatting the date and time costs more than the rest of a small put's descriptor, so each
// thread formats them once a second and writes in only the hundredths in between.
void PutDateTime(MQMD& md) {
    // The start value of -1 differs from any present-day time, so a thread's first call always
    // formats. The buffers are per thread and need no lock.
    thread_local std::time_t formatted_second = -1;
    thread_local char date[8];
    thread_local char hms[6];
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    // The hundredths come from the same clock reading as the second, so the two parts belong
    // together. A count ending in 567 milliseconds gives 567 / 10 = 56, written as '5' and '6'.
    const auto hundredths = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000 / 10);
    if (t != formatted_second) {
        std::tm tm{};
        gmtime_r(&t, &tm);
        char text[32];
        // The text goes through a larger local buffer because snprintf adds a terminating zero,
        // for which the 8-byte date and 6-byte time have no room. The year is taken modulo 10000
        // to stay at four digits. gmtime_r makes both fields UTC.
        std::snprintf(text, sizeof text, "%04d%02d%02d", (tm.tm_year + 1900) % 10000,
                      tm.tm_mon + 1, tm.tm_mday);
        std::memcpy(date, text, 8);
        std::snprintf(text, sizeof text, "%02d%02d%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
        std::memcpy(hms, text, 6);
        formatted_second = t;
    }
    std::memcpy(md.PutDate, date, 8);
    std::memcpy(md.PutTime, hms, 6);
    md.PutTime[6] = static_cast<char>('0' + hundredths / 10);
    md.PutTime[7] = static_cast<char>('0' + hundredths % 10);
}

// The user placed in the context of ordinary puts. It is found once per process, from USER when
// that is set and not empty, else from the password entry of the real user id, else it is empty.
// Later changes to the environment have no effect.
const std::string& UserName() {
    static const std::string name = [] {
        if (const char* u = std::getenv("USER"); u != nullptr && *u != '\0') return std::string(u);
        if (passwd* pw = getpwuid(getuid()); pw != nullptr) return std::string(pw->pw_name);
        return std::string();
    }();
    return name;
}

// Keeps the last 28 characters, the width of PutApplName, so a long path loses its leading
// directories and keeps the program's file name: of a 40-character path, characters 12 to 39
// remain.
const std::string& ProgramName() {
    static const std::string name = [] {
        std::string p = program_invocation_name != nullptr ? program_invocation_name : "";
        return p.size() > 28 ? p.substr(p.size() - 28) : p;
    }();
    return name;
}

// ---------------------------------------------------------------------------------------------
// Handle lookup
// ---------------------------------------------------------------------------------------------

struct Lookup {
    // The pointers are filled in only when `reason` stays MQRC_NONE. They share ownership, so a
    // connection or object stays alive for the running call even if another thread removes its
    // handle meanwhile.
    MQLONG reason = MQRC_NONE;
    std::shared_ptr<Connection> conn;
    std::shared_ptr<Object> obj;
};

// Turns a connection handle into its Connection. An unknown handle gives 2018, unless MQDISC
// retired it after a break, when it still gives 2009. The thread test comes before the broken
// test, so a foreign thread learns nothing about the connection's state.
Lookup FindConn(MQHCONN hconn) {
    Manager& m = Manager::Get();
    std::lock_guard<std::mutex> lock(m.mu);
    Lookup out;
    auto it = m.conns.find(hconn);
    if (it == m.conns.end()) {
        out.reason = m.dead_broken.count(hconn) ? MQRC_CONNECTION_BROKEN : MQRC_HCONN_ERROR;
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

// Runs the connection checks first, so a bad connection handle is reported ahead of a bad object
// handle. An object opened on another connection is refused as if it did not exist, which keeps
// callers from mixing handles.
Lookup FindObj(MQHCONN hconn, MQHOBJ hobj) {
    Lookup out = FindConn(hconn);
    if (out.reason != MQRC_NONE) return out;
    Manager& m = Manager::Get();
    std::lock_guard<std::mutex> lock(m.mu);
    auto it = m.objects.find(hobj);
    if (it == m.objects.end() || it->second->hconn != hconn) {
        out.reason = MQRC_HOBJ_ERROR;
        // Run passes this pointer to CallLock even after a failed lookup; cleared, it makes the
        // lock a no-op and the failing call does not wait behind another one.
        out.conn.reset();
        return out;
    }
    out.obj = it->second;
    return out;
}

// Names for records and fault filters, looked up without the checks.
void Describe(MQHCONN hconn, MQHOBJ hobj, std::string* qmgr, std::string* queue) {
    Manager& m = Manager::Get();
    std::lock_guard<std::mutex> lock(m.mu);
    if (auto it = m.conns.find(hconn); it != m.conns.end()) *qmgr = it->second->qmgr;
    if (queue != nullptr) {
        if (auto it = m.objects.find(hobj); it != m.objects.end()) *queue = it->second->queue;
    }
}

// Serialises the calls on a shared connection; a no-op for a thread-bound one.
class CallLock {
public:
    // `conn_` is set only once the mutex is really held, so the destructor unlocks nothing for a
    // null, thread-bound or busy connection. Callers must test busy() before they do any work.
    explicit CallLock(Connection* conn) {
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
    ~CallLock() {
        if (conn_ != nullptr) conn_->call_mu.unlock();
    }
    CallLock(const CallLock&) = delete;
    CallLock& operator=(const CallLock&) = delete;
    bool busy() const { return busy_; }

private:
    Connection* conn_ = nullptr;
    bool busy_ = false;
};

// Maps a store failure to MQ; a lost store breaks the connection.
MQLONG StoreReason(Status s, Connection& conn) {
    switch (s) {
        case Status::Ok: return MQRC_NONE;
        case Status::NoMessage: return MQRC_NO_MSG_AVAILABLE;
        case Status::Cancelled: return MQRC_CONNECTION_BROKEN;
        case Status::QueueFull: return MQRC_Q_FULL;
        case Status::TooLong: return MQRC_MSG_TOO_BIG_FOR_Q;
        case Status::UnknownQueue: return MQRC_Q_DELETED;
        case Status::Exists: return MQRC_NONE;
        case Status::Broken:
            Manager::Break(conn);
            return MQRC_CONNECTION_BROKEN;
        case Status::NotAuthorized: return MQRC_NOT_AUTHORIZED;
        case Status::Error: return MQRC_RESOURCE_PROBLEM;
    }
    return MQRC_UNEXPECTED_ERROR;
}

// ---------------------------------------------------------------------------------------------
// MQCONN / MQCONNX
// ---------------------------------------------------------------------------------------------

// Writes `line` to standard error the first time it comes up in this process.
void ReportOnce(const std::string& line) {
    static std::mutex mu;
    static std::set<std::string>* seen = new std::set<std::string>;  // outlives exit-time calls
    std::lock_guard<std::mutex> lock(mu);
    if (!seen->insert(line).second) return;
    std::fprintf(stderr, "%s\n", line.c_str());
}

// Starts out as a failure with the unusable handle, so a path that only fills in a reason still
// reports a failed connect and hands out no handle.
struct ConnResult {
    MQLONG cc = MQCC_FAILED;
    MQLONG reason = MQRC_NONE;
    MQHCONN hconn = MQHC_UNUSABLE_HCONN;
};

// Rejects unknown bits first, then pairs that contradict each other. Each of the five groups may
// have at most one bit set: HANDLE_SHARE_BLOCK together with HANDLE_SHARE_NO_BLOCK counts 2 and
// gives 2046. The accounting bits form two independent on/off pairs, so they are tested pair by
// pair instead of as one group.
MQLONG CheckCnoOptions(MQLONG o) {
    constexpr MQLONG kBinding = MQCNO_FASTPATH_BINDING | MQCNO_SHARED_BINDING |
                                MQCNO_ISOLATED_BINDING;
    constexpr MQLONG kWhere = MQCNO_LOCAL_BINDING | MQCNO_CLIENT_BINDING;
    constexpr MQLONG kShare = MQCNO_HANDLE_SHARE_NONE | MQCNO_HANDLE_SHARE_BLOCK |
                              MQCNO_HANDLE_SHARE_NO_BLOCK;
    constexpr MQLONG kReconnect = MQCNO_RECONNECT | MQCNO_RECONNECT_DISABLED |
                                  MQCNO_RECONNECT_Q_MGR;
    constexpr MQLONG kTag = MQCNO_SERIALIZE_CONN_TAG_Q_MGR | MQCNO_SERIALIZE_CONN_TAG_QSG |
                            MQCNO_RESTRICT_CONN_TAG_Q_MGR | MQCNO_RESTRICT_CONN_TAG_QSG;
    constexpr MQLONG kAccounting = MQCNO_ACCOUNTING_MQI_ENABLED | MQCNO_ACCOUNTING_MQI_DISABLED |
                                   MQCNO_ACCOUNTING_Q_ENABLED | MQCNO_ACCOUNTING_Q_DISABLED;
    constexpr MQLONG kKnown = kBinding | kWhere | kShare | kReconnect | kTag | kAccounting |
                              MQCNO_NO_CONV_SHARING | MQCNO_ALL_CONVS_SHARE |
                              MQCNO_CD_FOR_OUTPUT_ONLY | MQCNO_USE_CD_SELECTION;
    auto count = [](MQLONG v) { return __builtin_popcount(static_cast<unsigned>(v)); };
    if (o & ~kKnown) return MQRC_OPTIONS_ERROR;
    if (count(o & kBinding) > 1 || count(o & kWhere) > 1 || count(o & kShare) > 1 ||
        count(o & kReconnect) > 1 || count(o & kTag) > 1) {
        return MQRC_OPTIONS_ERROR;
    }
    if ((o & MQCNO_ACCOUNTING_MQI_ENABLED) && (o & MQCNO_ACCOUNTING_MQI_DISABLED)) {
        return MQRC_OPTIONS_ERROR;
    }
    if ((o & MQCNO_ACCOUNTING_Q_ENABLED) && (o & MQCNO_ACCOUNTING_Q_DISABLED)) {
        return MQRC_OPTIONS_ERROR;
    }
    return MQRC_NONE;
}

// Validates the name and options, works out where the queue manager lives, reuses this thread's
// live connection to it if there is one, and otherwise opens a session and registers a handle.
// Nothing is registered until the session is open, so a failure on the way leaves nothing in the
// manager to undo.
ConnResult Connect(const MQCHAR* qmgr_field, const MQCNO* cno, const MQCD* cd,
                   const std::optional<std::string>& mqserver) {
    ConnResult r;
    auto fail = [&](MQLONG reason) {
        r.cc = MQCC_FAILED;
        r.reason = reason;
        r.hconn = MQHC_UNUSABLE_HCONN;
        return r;
    };
    if (qmgr_field == nullptr) return fail(MQRC_Q_MGR_NAME_ERROR);
    std::string name = FieldText(qmgr_field, MQ_Q_MGR_NAME_LENGTH);

    MQLONG options = MQCNO_NONE;
    if (cno != nullptr) {
        if (!IdIs(cno->StrucId, MQCNO_STRUC_ID) || cno->Version < MQCNO_VERSION_1 ||
            cno->Version > 8) {
            return fail(MQRC_CNO_ERROR);
        }
        options = cno->Options;
        if (MQLONG reason = CheckCnoOptions(options); reason != MQRC_NONE) return fail(reason);
    }

    // Where the connection goes: a forced local binding, else the MQCD, else MQSERVER.
    Location location;
    // The first branch that applies decides alone. A forced local binding ignores both the MQCD
    // and MQSERVER, and an MQCD hides MQSERVER even when its connection name turns out to mean a
    // local connection.
    bool remote = false;
    if (options & MQCNO_LOCAL_BINDING) {
        remote = false;
    } else if (cd != nullptr) {
        if (cd->Version < MQCD_VERSION_1) return fail(MQRC_CD_ERROR);
        NetAddress address;
        if (cd->Version >= MQCD_VERSION_2 &&
            ParseHostPort(FieldText(cd->ConnectionName, MQ_CONN_NAME_LENGTH), &address)) {
            if (cd->TransportType != MQXPT_TCP) return fail(MQRC_Q_MGR_NOT_AVAILABLE);
            remote = true;
            location.host = address.host;
            location.port = address.port;
        }
        // Otherwise (blank, or a queue-manager name rather than host(port)): local.
    } else if (mqserver) {
        // A transport that is recognised but not supported reports the queue manager as
        // unavailable, whereas text that cannot be understood reports a name error.
        MqServer server;
        switch (ParseMqServer(*mqserver, kDefaultPgPort, &server)) {
            case MqServerError::None: break;
            case MqServerError::UnsupportedTransport: return fail(MQRC_Q_MGR_NOT_AVAILABLE);
            case MqServerError::Malformed:
            case MqServerError::UnknownTransport: return fail(MQRC_Q_MGR_NAME_ERROR);
        }
        remote = true;
        location.host = server.address.host;
        location.port = server.address.port;
    } else if (options & MQCNO_CLIENT_BINDING) {
        // A client connection with no channel to use.
        return fail(MQRC_Q_MGR_NAME_ERROR);
    }

    if (!IsValidQMgrName(name, remote)) return fail(MQRC_Q_MGR_NAME_ERROR);
    name = EffectiveQMgrName(std::move(name));

    // The key identifies a queue manager by kind, place and name, for example "pg:db1:5432/QM1" or
    // "mem:/QM1". It decides whether a thread is already connected, and it prefixes the entries
    // that count input opens, so connections with equal keys share those counts.
    std::string key;
    if (remote) {
        location.kind = Location::Kind::Postgres;
        location.qmgr = name;
        key = "pg:" + location.host + ":" + std::to_string(location.port) + "/" + name;
    } else {
        location = LocalLocation(name);
        key = location.kind == Location::Kind::Memory ? "mem:/" + name
                                                      : "file:" + location.data_dir + "/" + name;
    }

    const bool shared = (options & (MQCNO_HANDLE_SHARE_BLOCK | MQCNO_HANDLE_SHARE_NO_BLOCK)) != 0;
    Manager& m = Manager::Get();
    // Only an unshared request looks for an earlier connection, and shared ones are skipped in the
    // search. The same handle is returned, not a second one, so a single MQDISC ends the
    // connection for both callers.
    if (!shared) {
        std::lock_guard<std::mutex> lock(m.mu);
        for (const auto& [h, c] : m.conns) {
            if (!c->shared && c->thread == std::this_thread::get_id() &&
                c->location_key == key && !c->broken.load()) {
                r.cc = MQCC_WARNING;
                r.reason = MQRC_ALREADY_CONNECTED;
                r.hconn = h;
                return r;
            }
        }
    }

    Status status = Status::Ok;
    std::string error;
    // Opening may take long, so the manager lock is not held here and calls on other connections
    // go on meanwhile.
    std::unique_ptr<Session> session = OpenSession(location, &status, &error);
    if (!session) {
        // A machine-local store that cannot be used is a setup fault only a person can mend,
        // and 2059 alone does not say which: say why, once per cause (reconnect loops repeat).
        if (location.kind == Location::Kind::File) {
            ReportOnce("libmqm: queue manager " + EscapeName(name) + " is not available: " +
                       (error.empty() ? "its store cannot be opened" : error));
        }
        // A refused user or password is the operator's to mend too; the server's reason (its
        // passwords taken out) says which.
        if (status == Status::NotAuthorized) {
            ReportOnce("libmqm: not authorized to connect to queue manager " + EscapeName(name) +
                       ": " + error);
            return fail(MQRC_NOT_AUTHORIZED);
        }
        return fail(MQRC_Q_MGR_NOT_AVAILABLE);
    }

    auto conn = std::make_shared<Connection>();
    conn->thread = std::this_thread::get_id();
    conn->qmgr = name;
    conn->location = location;
    conn->location_key = key;
    conn->remote = remote;
    conn->shared = shared;
    conn->share_no_block = (options & MQCNO_HANDLE_SHARE_NO_BLOCK) != 0;
    conn->session = std::move(session);
    {
        std::lock_guard<std::mutex> lock(m.mu);
        // Numbers still in use are passed over, and so are those of broken connections already
        // disconnected. Reusing one of the latter would let a caller with a stale handle reach
        // somebody else's connection instead of getting 2009.
        do {
            conn->hconn = m.next_hconn++;
            if (m.next_hconn <= 0) m.next_hconn = 0x100;
        } while (m.conns.count(conn->hconn) || m.dead_broken.count(conn->hconn));
        m.conns.emplace(conn->hconn, conn);
    }
    r.cc = MQCC_OK;
    r.reason = MQRC_NONE;
    r.hconn = conn->hconn;
    return r;
}

// The MQCD an MQCNO points to (version 2 and later). Sets *reason on misuse.
const MQCD* ChannelOf(const MQCNO* cno, MQLONG* reason) {
    *reason = MQRC_NONE;
    // A missing or wrong MQCNO is not reported from here: the null result passes on to Connect,
    // which makes the same check and returns its own reason. The version must be tested before the
    // pointer fields are read, since a version-1 structure does not contain them.
    if (cno == nullptr || !IdIs(cno->StrucId, MQCNO_STRUC_ID) || cno->Version < MQCNO_VERSION_2) {
        return nullptr;
    }
    if (cno->ClientConnPtr != nullptr && cno->ClientConnOffset != 0) {
        *reason = MQRC_CLIENT_CONN_ERROR;
        return nullptr;
    }
    if (cno->ClientConnPtr != nullptr) return static_cast<const MQCD*>(cno->ClientConnPtr);
    if (cno->ClientConnOffset != 0) {
        // The offset is counted from the start of the MQCNO itself, which lets a caller lay both
        // structures out in one block. Zero means that no offset was given.
        return reinterpret_cast<const MQCD*>(reinterpret_cast<const char*>(cno) +
                                             cno->ClientConnOffset);
    }
    return nullptr;
}

std::optional<std::string> ReadMqServer() {
    const char* v = std::getenv("MQSERVER");
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

// The common body of MQCONN, which passes no MQCNO, and MQCONNX. It records the inputs, asks for a
// fault, connects, and writes the results. The recording switch is read once at the start, so a
// call under way when recording is turned on is not recorded by halves.
void DoConnect(Verb verb, const MQCHAR* pQMgrName, MQCNO* pCno, PMQHCONN pHconn,
               PMQLONG pCompCode, PMQLONG pReason) {
    Manager& m = Manager::Get();
    const bool rec_on = m.recording.load();
    CallRecord rec;
    rec.verb = verb;
    rec.thread = std::this_thread::get_id();
    if (pHconn != nullptr) rec.hconn = *pHconn;
    if (pQMgrName != nullptr) rec.qmgr_name = FieldText(pQMgrName, MQ_Q_MGR_NAME_LENGTH);
    const std::optional<std::string> mqserver = ReadMqServer();
    rec.mqserver = mqserver;

    MQLONG cd_reason = MQRC_NONE;
    const MQCD* cd = ChannelOf(pCno, &cd_reason);
    // Copied before the work, so that the record shows what the caller passed in.
    if (rec_on && pCno != nullptr) {
        rec.cno = CopyPart<MQCNO>(pCno, CnoLength(pCno->Version));
        if (cd != nullptr) rec.cd = CopyPart<MQCD>(cd, CdLength(cd->Version));
    }

    ConnResult r;
    const std::optional<testing::Fault> fault = m.CheckFault(verb, 0, 0, "");
    if (pHconn == nullptr) {
        r.reason = MQRC_HCONN_ERROR;
    } else if (fault && !fault->after_work && !fault->break_during_work) {
        r.cc = fault->comp_code;
        r.reason = fault->reason;
    } else {
        // Both MQCD locations being given is refused before Connect is entered, even if the
        // options ask for a local binding that would ignore the MQCD.
        if (cd_reason != MQRC_NONE) {
            r.reason = cd_reason;
        } else {
            r = Connect(pQMgrName, pCno, cd, mqserver);
        }
        if (fault && !fault->break_during_work) {
            r.cc = fault->comp_code;
            r.reason = fault->reason;
        }
    }
    if (pHconn != nullptr) *pHconn = r.hconn;
    *pCompCode = r.cc;
    *pReason = r.reason;

    if (rec_on) {
        rec.comp_code = r.cc;
        rec.reason = r.reason;
        rec.out_hconn = pHconn != nullptr ? *pHconn : 0;
        rec.faulted = fault.has_value() && !fault->break_during_work;
        m.Record(std::move(rec));
    }
}

// ---------------------------------------------------------------------------------------------
// MQOPEN
// ---------------------------------------------------------------------------------------------

struct Result {
    MQLONG cc = MQCC_OK;
    MQLONG reason = MQRC_NONE;
    void Fail(MQLONG r) {
        cc = MQCC_FAILED;
        reason = r;
    }
    // The first warning wins, and a warning never covers a failure. Where two may apply, the order
    // of the calls decides which one the application sees.
    void Warn(MQLONG r) {
        if (cc == MQCC_OK) {
            cc = MQCC_WARNING;
            reason = r;
        }
    }
    bool failed() const { return cc == MQCC_FAILED; }
};

// Checks the descriptor and options, makes sure the queue exists, then registers the handle under
// the manager lock. `*out` is written at the very end, so it keeps the caller's value on a
// failure.
Result Open(Connection& conn, MQOD* od, MQLONG options, MQHOBJ* out) {
    Result r;
    if (od == nullptr || !IdIs(od->StrucId, MQOD_STRUC_ID) || od->Version < MQOD_VERSION_1 ||
        od->Version > MQOD_VERSION_4) {
        r.Fail(MQRC_OD_ERROR);
        return r;
    }
    if (MQLONG reason = CheckOpenOptions(options); reason != MQRC_NONE) {
        r.Fail(reason);
        return r;
    }
    if (od->ObjectType != MQOT_Q) {
        r.Fail(MQRC_OBJECT_TYPE_ERROR);
        return r;
    }
    const std::string qm = FieldText(od->ObjectQMgrName, MQ_Q_MGR_NAME_LENGTH);
    const std::string name = FieldText(od->ObjectName, MQ_Q_NAME_LENGTH);
    // A queue-manager name is optional, but if given it must equal the connected one. The tests
    // run from malformed, through a missing queue name, to a mismatch, so each mistake gets its
    // own reason.
    if (!qm.empty()) {
        if (!IsValidMqName(qm)) {
            r.Fail(MQRC_UNKNOWN_OBJECT_Q_MGR);
            return r;
        }
        if (name.empty()) {
            r.Fail(MQRC_REMOTE_Q_NAME_ERROR);
            return r;
        }
        if (qm != conn.qmgr) {
            // No transmission queues lead to other queue managers.
            r.Fail(MQRC_UNKNOWN_REMOTE_Q_MGR);
            return r;
        }
    }
    if (!IsValidMqName(name)) {
        r.Fail(MQRC_UNKNOWN_OBJECT_NAME);
        return r;
    }

    Status s = conn.session->Lookup(name, nullptr);
    if (s == Status::UnknownQueue) {
        if (Strict()) {
            r.Fail(MQRC_UNKNOWN_OBJECT_NAME);
            return r;
        }
        s = conn.session->Define(name, QueueAttrs{});
        // Another thread or process may define the queue between the lookup and this call. The
        // queue then exists, which is all the open needs, so Exists is treated as success.
        if (s == Status::Exists) s = Status::Ok;
    }
    if (s != Status::Ok) {
        r.Fail(StoreReason(s, conn));
        return r;
    }

    constexpr MQLONG kInput = MQOO_INPUT_AS_Q_DEF | MQOO_INPUT_SHARED | MQOO_INPUT_EXCLUSIVE;
    auto obj = std::make_shared<Object>();
    obj->hconn = conn.hconn;
    obj->queue = name;
    obj->options = options;
    obj->input = (options & kInput) != 0;
    // INPUT_AS_Q_DEF does not set `exclusive`, so it is counted as a shared open.
    obj->exclusive = (options & MQOO_INPUT_EXCLUSIVE) != 0;
    Manager& m = Manager::Get();
    {
        std::lock_guard<std::mutex> lock(m.mu);
        if (conn.broken.load()) {
            // Broken while opening: the break has given back the connection's opens already.
            r.Fail(MQRC_CONNECTION_BROKEN);
            return r;
        }
        if (obj->input) {
            // Exclusive input is seen within this process (other processes may hold the
            // queue of a shared store too; that is not tracked).
            auto& [shared_count, exclusive_count] = m.inputs[conn.location_key + "|" + name];
            // An exclusive open needs both counts at zero, a shared one needs only the exclusive
            // count at zero. With (2, 0), another shared open makes (3, 0), while an exclusive one
            // fails with 2042. A refusal happens only when a count is above zero, so it leaves no
            // empty entry behind.
            if (exclusive_count > 0 || (obj->exclusive && shared_count > 0)) {
                r.Fail(MQRC_OBJECT_IN_USE);
                return r;
            }
            ++(obj->exclusive ? exclusive_count : shared_count);
            obj->input_held = true;
        }
        // The handle is added to both the manager's table and the connection's list under one
        // lock: calls look it up in the first, while Break and MQDISC walk the second to release
        // it.
        obj->hobj = m.next_hobj++;
        if (m.next_hobj <= 0) m.next_hobj = 0x10001;
        m.objects.emplace(obj->hobj, obj);
        conn.objects.push_back(obj->hobj);
    }
    // Each field is written only when the version says that the caller's structure has it; writing
    // it for an older version would overwrite memory behind the structure.
    if (od->Version >= MQOD_VERSION_3) {
        SetFieldBlank(od->ResolvedQName, MQ_Q_NAME_LENGTH, name);
        SetFieldBlank(od->ResolvedQMgrName, MQ_Q_MGR_NAME_LENGTH, conn.qmgr);
    }
    if (od->Version >= MQOD_VERSION_4) od->ResolvedType = MQOT_Q;
    *out = obj->hobj;
    return r;
}

// Removes an object handle (MQCLOSE, MQDISC). Caller holds no lock.
void DropObject(Connection& conn, Object& obj) {
    Manager& m = Manager::Get();
    std::lock_guard<std::mutex> lock(m.mu);
    m.ReleaseInputLocked(conn, obj);
    m.objects.erase(obj.hobj);
    conn.objects.erase(std::remove(conn.objects.begin(), conn.objects.end(), obj.hobj),
                       conn.objects.end());
}

// ---------------------------------------------------------------------------------------------
// MQPUT
// ---------------------------------------------------------------------------------------------

// A message descriptor of a version this queue manager knows (Put and Get).
bool ValidMd(const MQMD* md) {
    return md != nullptr && IdIs(md->StrucId, MQMD_STRUC_ID) && md->Version >= MQMD_VERSION_1 &&
           md->Version <= MQMD_VERSION_2;
}

// The caller's buffer and its length (Put and Get): MQRC_NONE, or why they cannot be used.
MQLONG CheckBuffer(MQLONG length, const void* buffer) {
    // A null buffer is acceptable only with length 0, which is how an empty message is put or a
    // get asks for no data.
    if (length < 0) return MQRC_BUFFER_LENGTH_ERROR;
    if (buffer == nullptr && length > 0) return MQRC_BUFFER_ERROR;
    return MQRC_NONE;
}

bool ValidMsgType(MQLONG t) {
    return t == MQMT_REQUEST || t == MQMT_REPLY || t == MQMT_REPORT || t == MQMT_DATAGRAM ||
           (t >= MQMT_APPL_FIRST && t <= MQMT_APPL_LAST);
}

// Validates, plans the group and segment fields, builds the stored message, hands it to the store,
// and only then touches the caller's structures. On a failure the MQMD, the MQPMO and the handle's
// logical-order position therefore stay as they were before the store call.
Result Put(Connection& conn, Object& obj, MQMD* md, MQPMO* pmo, MQLONG length,
           const void* buffer) {
    Result r;
    if (!ValidMd(md)) {
        r.Fail(MQRC_MD_ERROR);
        return r;
    }
    if (pmo == nullptr || !IdIs(pmo->StrucId, MQPMO_STRUC_ID) || pmo->Version < MQPMO_VERSION_1 ||
        pmo->Version > 3) {
        r.Fail(MQRC_PMO_ERROR);
        return r;
    }
    const MQLONG o = pmo->Options;
    if (MQLONG reason = CheckPutOptions(o); reason != MQRC_NONE) {
        r.Fail(reason);
        return r;
    }
    if ((o & MQPMO_SET_ALL_CONTEXT) && !(obj.options & MQOO_SET_ALL_CONTEXT)) {
        r.Fail(MQRC_OPTIONS_ERROR);
        return r;
    }
    // Permission to set all context includes the identity part, so either open option is enough
    // here, while setting all context needs its own option.
    if ((o & MQPMO_SET_IDENTITY_CONTEXT) &&
        !(obj.options & (MQOO_SET_IDENTITY_CONTEXT | MQOO_SET_ALL_CONTEXT))) {
        r.Fail(MQRC_OPTIONS_ERROR);
        return r;
    }
    if (!(obj.options & MQOO_OUTPUT)) {
        r.Fail(MQRC_NOT_OPEN_FOR_OUTPUT);
        return r;
    }
    if (MQLONG reason = CheckBuffer(length, buffer); reason != MQRC_NONE) {
        r.Fail(reason);
        return r;
    }
    if (md->Persistence < MQPER_NOT_PERSISTENT || md->Persistence > MQPER_PERSISTENCE_AS_Q_DEF) {
        r.Fail(MQRC_PERSISTENCE_ERROR);
        return r;
    }
    if (md->Priority < MQPRI_PRIORITY_AS_Q_DEF) {
        r.Fail(MQRC_PRIORITY_ERROR);
        return r;
    }
    // Zero and negative values are refused, with MQEI_UNLIMITED as the one exception.
    if (md->Expiry <= 0 && md->Expiry != MQEI_UNLIMITED) {
        r.Fail(MQRC_EXPIRY_ERROR);
        return r;
    }
    if (!ValidMsgType(md->MsgType)) {
        r.Fail(MQRC_MSG_TYPE_ERROR);
        return r;
    }
    if (md->MsgType == MQMT_REQUEST && FieldText(md->ReplyToQ, MQ_Q_NAME_LENGTH).empty()) {
        r.Fail(MQRC_MISSING_REPLY_TO_Q);
        return r;
    }
    const bool v2 = md->Version >= MQMD_VERSION_2;
    // A priority of 12 is stored as 9 and the put still succeeds, with a warning at the end; "as
    // queue default" becomes 0 without one.
    int32_t priority = md->Priority == MQPRI_PRIORITY_AS_Q_DEF ? 0 : md->Priority;
    bool priority_capped = false;
    if (priority > 9) {
        priority = 9;
        priority_capped = true;
    }
    // The queue's default persistence is "not persistent".
    const int32_t persistence = md->Persistence == MQPER_PERSISTENT ? 1 : 0;

    PutRequest rq;
    rq.logical_order = (o & MQPMO_LOGICAL_ORDER) != 0;
    rq.length = length;
    rq.persistence = persistence;
    // A version-1 descriptor ends before these fields, so they are not read and the request keeps
    // its initial values.
    if (v2) {
        rq.flags = md->MsgFlags;
        rq.group_id = ToId(md->GroupId);
        rq.seq = md->MsgSeqNumber;
        rq.offset = md->Offset;
    }
    // The plan settles sequence number, offset, flags and the source of the group id from the
    // request and the handle's position. It may carry a warning, which is kept until the message
    // is stored; a failure ends the put before anything is built.
    const PutPlan plan = PlanPut(obj.put, rq);
    if (plan.comp_code == MQCC_FAILED) {
        r.Fail(plan.reason);
        return r;
    }

    StoredMessage msg;
    msg.msg_id = ToId(md->MsgId);
    // An identifier is made when the option asks for it or when the caller left MsgId at zeros. A
    // zero CorrelId is different: it is stored as it stands, and a new one is made only on
    // request.
    if ((o & MQPMO_NEW_MSG_ID) || IsNone(msg.msg_id)) msg.msg_id = NewId(conn.qmgr);
    msg.correl_id = (o & MQPMO_NEW_CORREL_ID) ? NewId(conn.qmgr) : ToId(md->CorrelId);
    switch (plan.group) {
        case PutPlan::Group::None: msg.group_id = Id24{}; break;
        case PutPlan::Group::New: msg.group_id = NewId(conn.qmgr); break;
        case PutPlan::Group::Field: msg.group_id = rq.group_id; break;
        case PutPlan::Group::Current: msg.group_id = obj.put.group_id; break;
    }
    msg.msg_seq_number = plan.seq;
    msg.offset = plan.offset;
    msg.msg_flags = plan.flags;
    msg.priority = priority;
    msg.persistence = persistence;
    if (length > 0) msg.data.assign(static_cast<const char*>(buffer), static_cast<size_t>(length));

    // The descriptor as stored: the caller's, with what the queue manager supplies.
    MQMD stored = MQMD_DEFAULT;
    CopyOut(&stored, md, MdLength(md->Version));
    stored.Version = MQMD_VERSION_2;
    std::memcpy(stored.MsgId, msg.msg_id.data(), 24);
    std::memcpy(stored.CorrelId, msg.correl_id.data(), 24);
    std::memcpy(stored.GroupId, msg.group_id.data(), 24);
    stored.MsgSeqNumber = msg.msg_seq_number;
    stored.Offset = msg.offset;
    stored.MsgFlags = msg.msg_flags;
    if (!v2) stored.OriginalLength = MQOL_UNDEFINED;
    // A segment takes its own data length as the original length, replacing what the caller
    // supplied. Reports are exempt and keep the caller's value.
    if ((msg.msg_flags & MQMF_SEGMENT) && stored.MsgType != MQMT_REPORT) {
        stored.OriginalLength = length;
    }
    stored.Priority = priority;
    stored.Persistence = persistence;
    stored.BackoutCount = 0;
    // With SET_ALL_CONTEXT the caller's date and time are kept as copied; otherwise the put is
    // stamped with the current time.
    if (!(o & MQPMO_SET_ALL_CONTEXT)) PutDateTime(stored);
    // Three cases write context here. NO_CONTEXT blanks it. The default fills in this process's
    // user and program. SET_IDENTITY_CONTEXT keeps the caller's user, token and identity data but
    // replaces the origin part. SET_ALL_CONTEXT alone matches no branch, so everything the caller
    // copied in remains.
    if (o & MQPMO_NO_CONTEXT) {
        SetFieldBlank(stored.UserIdentifier, 12, "");
        std::memset(stored.AccountingToken, 0, 32);
        SetFieldBlank(stored.ApplIdentityData, 32, "");
        stored.PutApplType = MQAT_NO_CONTEXT;
        SetFieldBlank(stored.PutApplName, 28, "");
        SetFieldBlank(stored.ApplOriginData, 4, "");
    } else if (!(o & (MQPMO_SET_ALL_CONTEXT | MQPMO_SET_IDENTITY_CONTEXT))) {
        SetFieldBlank(stored.UserIdentifier, 12, UserName());
        std::memset(stored.AccountingToken, 0, 32);
        SetFieldBlank(stored.ApplIdentityData, 32, "");
        stored.PutApplType = MQAT_UNIX;
        SetFieldBlank(stored.PutApplName, 28, ProgramName());
        SetFieldBlank(stored.ApplOriginData, 4, "");
    } else if (o & MQPMO_SET_IDENTITY_CONTEXT) {
        stored.PutApplType = MQAT_UNIX;
        SetFieldBlank(stored.PutApplName, 28, ProgramName());
        SetFieldBlank(stored.ApplOriginData, 4, "");
    }
    msg.descriptor.assign(reinterpret_cast<const char*>(&stored), sizeof stored);

    const Status s = conn.session->Put(obj.queue, msg);
    if (s != Status::Ok) {
        r.Fail(StoreReason(s, conn));
        return r;
    }
    // The position moves only after the store has accepted the message, so a failed put can be
    // repeated with the same place in its group.
    if (rq.logical_order) AdvancePut(obj.put, rq, plan, msg.group_id);

    // What MQ writes back: identifiers, context, and the group fields of a version-2 MQMD.
    std::memcpy(md->MsgId, msg.msg_id.data(), 24);
    std::memcpy(md->CorrelId, msg.correl_id.data(), 24);
    std::memcpy(md->PutDate, stored.PutDate, 8);
    std::memcpy(md->PutTime, stored.PutTime, 8);
    std::memcpy(md->UserIdentifier, stored.UserIdentifier, 12);
    std::memcpy(md->AccountingToken, stored.AccountingToken, 32);
    std::memcpy(md->ApplIdentityData, stored.ApplIdentityData, 32);
    md->PutApplType = stored.PutApplType;
    std::memcpy(md->PutApplName, stored.PutApplName, 28);
    std::memcpy(md->ApplOriginData, stored.ApplOriginData, 4);
    if (v2) {
        std::memcpy(md->GroupId, msg.group_id.data(), 24);
        md->MsgSeqNumber = msg.msg_seq_number;
        md->Offset = msg.offset;
    }
    SetFieldBlank(pmo->ResolvedQName, MQ_Q_NAME_LENGTH, obj.queue);
    SetFieldBlank(pmo->ResolvedQMgrName, MQ_Q_MGR_NAME_LENGTH, conn.qmgr);
    pmo->KnownDestCount = 1;
    pmo->UnknownDestCount = 0;
    pmo->InvalidDestCount = 0;

    // The planner's warning goes first; since Warn keeps the first one, a capped priority shows
    // only when the plan had nothing to report.
    if (plan.comp_code == MQCC_WARNING) r.Warn(plan.reason);
    if (priority_capped) r.Warn(MQRC_PRIORITY_EXCEEDS_MAXIMUM);
    return r;
}

// ---------------------------------------------------------------------------------------------
// MQGET
// ---------------------------------------------------------------------------------------------

// A version-1 MQMD cannot carry the version-2 fields: such a message comes with an MQMDE in
// front of its data.
bool NeedsExtension(const MQMD& stored) {
    // These are the values that a plain, ungrouped message has. If one of them differs, a
    // version-1 reader would lose information without the extension: a message with sequence
    // number 2 needs it, one with sequence 1 and no group, offset, flags or original length does
    // not.
    MQBYTE none[24] = {};
    return std::memcmp(stored.GroupId, none, 24) != 0 || stored.MsgSeqNumber != 1 ||
           stored.Offset != 0 || stored.MsgFlags != MQMF_NONE ||
           stored.OriginalLength != MQOL_UNDEFINED;
}

MQMD Descriptor(const StoredMessage& m) {
    MQMD md = MQMD_DEFAULT;
    // The `min` copes with a descriptor shorter than today's MQMD, whose remaining fields keep
    // their defaults, and with a longer one, whose tail is ignored.
    CopyOut(&md, m.descriptor.data(), std::min(m.descriptor.size(), sizeof md));
    md.Version = MQMD_VERSION_2;
    // The store's fields are authoritative.
    std::memcpy(md.MsgId, m.msg_id.data(), 24);
    std::memcpy(md.CorrelId, m.correl_id.data(), 24);
    std::memcpy(md.GroupId, m.group_id.data(), 24);
    md.MsgSeqNumber = m.msg_seq_number;
    md.Offset = m.offset;
    md.MsgFlags = m.msg_flags;
    md.Priority = m.priority;
    md.Persistence = m.persistence;
    return md;
}

// Format, encoding and character set describe whatever follows the extension, so they are carried
// over from the message. Get then changes the MQMD's own format to say that an extension comes
// first.
MQMDE Extension(const MQMD& stored) {
    MQMDE e = MQMDE_DEFAULT;
    e.Encoding = stored.Encoding;
    e.CodedCharSetId = stored.CodedCharSetId;
    std::memcpy(e.Format, stored.Format, 8);
    std::memcpy(e.GroupId, stored.GroupId, 24);
    e.MsgSeqNumber = stored.MsgSeqNumber;
    e.Offset = stored.Offset;
    e.MsgFlags = stored.MsgFlags;
    e.OriginalLength = stored.OriginalLength;
    return e;
}

// Validates in the documented order, turns the request into a match, and lets the store find a
// message while `decide` says whether to take it. The caller's structures are filled only after
// the store has succeeded. `break_after_store` is a fault rule's break, placed between the removal
// and the report.
Result Get(Connection& conn, Object& obj, MQMD* md, MQGMO* gmo, MQLONG buffer_length,
           void* buffer, MQLONG* data_length, bool break_after_store) {
    Result r;
    if (!ValidMd(md)) {
        r.Fail(MQRC_MD_ERROR);
        return r;
    }
    if (gmo == nullptr || !IdIs(gmo->StrucId, MQGMO_STRUC_ID) || gmo->Version < MQGMO_VERSION_1 ||
        gmo->Version > 4) {
        r.Fail(MQRC_GMO_ERROR);
        return r;
    }
    const MQLONG o = gmo->Options;
    if (MQLONG reason = CheckGetOptions(o); reason != MQRC_NONE) {
        r.Fail(reason);
        return r;
    }
    constexpr MQLONG kUnoffered =
        MQGMO_BROWSE_FIRST | MQGMO_BROWSE_NEXT | MQGMO_BROWSE_MSG_UNDER_CURSOR |
        MQGMO_MSG_UNDER_CURSOR | MQGMO_LOCK | MQGMO_UNLOCK | MQGMO_SET_SIGNAL |
        MQGMO_COMPLETE_MSG | MQGMO_MARK_BROWSE_HANDLE | MQGMO_MARK_BROWSE_CO_OP |
        MQGMO_UNMARK_BROWSE_CO_OP | MQGMO_UNMARK_BROWSE_HANDLE | MQGMO_UNMARKED_BROWSE_MSG |
        MQGMO_PROPERTIES_IN_HANDLE;
    if (o & kUnoffered) {
        r.Fail(MQRC_OPTIONS_ERROR);
        return r;
    }
    constexpr MQLONG kInput = MQOO_INPUT_AS_Q_DEF | MQOO_INPUT_SHARED | MQOO_INPUT_EXCLUSIVE;
    if (!(obj.options & kInput)) {
        r.Fail(MQRC_NOT_OPEN_FOR_INPUT);
        return r;
    }
    constexpr MQLONG kNeedV2 = MQGMO_LOGICAL_ORDER | MQGMO_ALL_SEGMENTS_AVAILABLE |
                               MQGMO_ALL_MSGS_AVAILABLE | MQGMO_COMPLETE_MSG;
    if (gmo->Version < MQGMO_VERSION_2 && (o & kNeedV2)) {
        r.Fail(MQRC_WRONG_GMO_VERSION);
        return r;
    }
    const bool md_v2 = md->Version >= MQMD_VERSION_2;
    // A version-1 MQGMO has no MatchOptions field, so MsgId and CorrelId are both matched, as MQ
    // documents.
    MQLONG match_options = MQMO_MATCH_MSG_ID | MQMO_MATCH_CORREL_ID;
    if (gmo->Version >= MQGMO_VERSION_2) {
        match_options = gmo->MatchOptions;
        constexpr MQLONG kMatch = MQMO_MATCH_MSG_ID | MQMO_MATCH_CORREL_ID | MQMO_MATCH_GROUP_ID |
                                  MQMO_MATCH_MSG_SEQ_NUMBER | MQMO_MATCH_OFFSET;
        if (match_options & ~kMatch) {
            r.Fail(MQRC_MATCH_OPTIONS_ERROR);
            return r;
        }
        // These three fields exist only in a version-2 MQMD, so matching on them with an older one
        // would read beyond the caller's structure.
        if (!md_v2 && (match_options & (MQMO_MATCH_GROUP_ID | MQMO_MATCH_MSG_SEQ_NUMBER |
                                        MQMO_MATCH_OFFSET))) {
            r.Fail(MQRC_WRONG_MD_VERSION);
            return r;
        }
    }
    if (MQLONG reason = CheckBuffer(buffer_length, buffer); reason != MQRC_NONE) {
        r.Fail(reason);
        return r;
    }
    if (data_length == nullptr) {
        r.Fail(MQRC_DATA_LENGTH_ERROR);
        return r;
    }
    const bool wait = (o & MQGMO_WAIT) != 0;
    if (wait && gmo->WaitInterval < 0 && gmo->WaitInterval != MQWI_UNLIMITED) {
        r.Fail(MQRC_WAIT_INTERVAL_ERROR);
        return r;
    }

    GetRequest rq;
    rq.logical_order = (o & MQGMO_LOGICAL_ORDER) != 0;
    rq.all_segments_available = (o & MQGMO_ALL_SEGMENTS_AVAILABLE) != 0;
    rq.match_options = match_options;
    rq.md_v2 = md_v2;
    rq.msg_id = ToId(md->MsgId);
    rq.correl_id = ToId(md->CorrelId);
    if (md_v2) {
        rq.group_id = ToId(md->GroupId);
        rq.seq = md->MsgSeqNumber;
        rq.offset = md->Offset;
    }
    // The planner combines the match options with the handle's logical-order position. Unlike a
    // put's plan it fails through `reason` alone and keeps a warning apart, to be reported with
    // the message.
    const GetPlan plan = PlanGet(obj.get, rq);
    if (plan.reason != MQRC_NONE) {
        r.Fail(plan.reason);
        return r;
    }

    Clock::time_point deadline = Clock::now();
    if (wait) {
        // An unlimited wait uses the clock's largest value directly, because adding the negative
        // MQWI_UNLIMITED to the present would not express it. Without WAIT the deadline is the
        // present moment.
        deadline = gmo->WaitInterval == MQWI_UNLIMITED
                       ? Clock::time_point::max()
                       : deadline + std::chrono::milliseconds(gmo->WaitInterval);
    }
    const bool accept_truncated = (o & MQGMO_ACCEPT_TRUNCATED_MSG) != 0;
    bool mismatch = false;
    bool truncated = false;
    // Called by the store with the candidate message, and answers whether to remove it. Keep
    // covers two cases, a message that breaks the plan's rules and one that does not fit; the
    // captured flags tell them apart after the store returns.
    Decide decide = [&](const StoredMessage& m) {
        if (!Verify(plan, m)) {
            mismatch = true;
            return Disposition::Keep;
        }
        size_t full = m.data.size();
        // The extension takes room in the caller's buffer too, so it must count before the
        // decision. With 100 bytes of data and the 72-byte MQMDE, 172 bytes are needed: a
        // version-1 get with a buffer of 150 is truncated, a version-2 get is not.
        if (!md_v2 && NeedsExtension(Descriptor(m))) full += MQMDE_LENGTH_2;
        truncated = full > static_cast<size_t>(buffer_length);
        return (truncated && !accept_truncated) ? Disposition::Keep : Disposition::Remove;
    };

    Manager& m = Manager::Get();
    // A wait of 0 cannot block, so it is not counted. The per-queue count and the total change
    // together under the lock, before and after the store call, and the queue's entry goes away
    // when its last waiter leaves.
    const bool counts_as_waiting = wait && gmo->WaitInterval != 0;
    if (counts_as_waiting) {
        std::lock_guard<std::mutex> lock(m.mu);
        ++m.waiting_by_queue[obj.queue];
        m.waiting_total.fetch_add(1);
    }
    StoredMessage msg;
    const Status s = conn.session->Get(obj.queue, plan.match, deadline, decide, &msg,
                                       &conn.cancel);
    if (counts_as_waiting) {
        std::lock_guard<std::mutex> lock(m.mu);
        if (--m.waiting_by_queue[obj.queue] <= 0) m.waiting_by_queue.erase(obj.queue);
        m.waiting_total.fetch_sub(1);
    }
    if (break_after_store) Manager::Break(conn);
    // A message the store has removed is delivered even when the connection broke meanwhile
    // (the next call sees the break): reporting 2009 now would lose it. 2009 from the flag only
    // when nothing was taken.
    const bool taken = s == Status::Ok && !mismatch && (!truncated || accept_truncated);
    if (!taken && conn.broken.load()) {
        r.Fail(MQRC_CONNECTION_BROKEN);
        return r;
    }
    // Past this point the store has reported success. That includes a message which `decide` kept,
    // so the mismatch flag has to be tested separately before any of it is delivered.
    if (s != Status::Ok) {
        r.Fail(StoreReason(s, conn));
        return r;
    }
    if (mismatch) {
        r.Fail(MQRC_MATCH_OPTIONS_ERROR);
        return r;
    }

    MQMD stored = Descriptor(msg);
    std::string prefix;
    MQMD out_md = stored;
    if (!md_v2 && NeedsExtension(stored)) {
        const MQMDE ext = Extension(stored);
        prefix.assign(reinterpret_cast<const char*>(&ext), sizeof ext);
        // The format now names the extension, while the message's own format travels inside it; a
        // reader follows one to the other.
        std::memcpy(out_md.Format, MQFMT_MD_EXTENSION, 8);
    }
    // The caller's version is restored and the copy stops at that version's length, so a version-1
    // MQMD is not overrun by the longer stored form.
    out_md.Version = md->Version;
    CopyOut(md, &out_md, MdLength(md->Version));

    const size_t full = prefix.size() + msg.data.size();
    // The extension is placed first and the data takes what is left. With a 72-byte prefix, 50
    // bytes of data and a buffer of 100: full = 122, n = 100, of which 72 are prefix and 28 are
    // data. DataLength reports 122, so the caller can see what size was needed.
    const size_t n = std::min(full, static_cast<size_t>(buffer_length));
    auto* out = static_cast<char*>(buffer);
    const size_t from_prefix = std::min(n, prefix.size());
    if (from_prefix > 0) std::memcpy(out, prefix.data(), from_prefix);
    if (n > from_prefix) std::memcpy(out + from_prefix, msg.data.data(), n - from_prefix);
    *data_length = static_cast<MQLONG>(full);

    SetFieldBlank(gmo->ResolvedQName, MQ_Q_NAME_LENGTH, obj.queue);
    if (gmo->Version >= MQGMO_VERSION_2) {
        gmo->GroupStatus = GroupStatusOf(msg.msg_flags);
        gmo->SegmentStatus = SegmentStatusOf(msg.msg_flags);
        gmo->Segmentation = SegmentationOf(msg.msg_flags);
    }
    if (gmo->Version >= MQGMO_VERSION_3) {
        gmo->ReturnedLength = static_cast<MQLONG>(n);
        // The token is zeroed and its last eight bytes take the arrival number, high byte first.
        std::memset(gmo->MsgToken, 0, sizeof gmo->MsgToken);
        for (int i = 0; i < 8; ++i) {
            gmo->MsgToken[8 + i] = static_cast<MQBYTE>(msg.arrival >> (56 - 8 * i));
        }
    }

    // A message left on the queue because it did not fit must not move the position, or a retry
    // with a larger buffer would ask for the one after it. The length passed on is the message
    // data alone, without an extension.
    const bool removed = !truncated || accept_truncated;
    if (removed && rq.logical_order) {
        AdvanceGet(obj.get, msg, static_cast<int32_t>(msg.data.size()));
    }
    // Truncation takes precedence over a warning from the plan. The failed form is also a warning,
    // not a failure: descriptor and partial data have been delivered, but the message is still on
    // the queue.
    if (truncated) {
        r.Warn(accept_truncated ? MQRC_TRUNCATED_MSG_ACCEPTED : MQRC_TRUNCATED_MSG_FAILED);
    } else if (plan.warning != MQRC_NONE) {
        r.Warn(plan.warning);
    }
    return r;
}

// ---------------------------------------------------------------------------------------------
// Recording helpers for the handle-based calls
// ---------------------------------------------------------------------------------------------

// A fault rule's break of connection `hconn`, if it is still there.
void BreakIfConnected(MQHCONN hconn) {
    Manager& m = Manager::Get();
    // The shared pointer is copied out so that Break, which takes the same lock, runs after it is
    // released, and so that the connection cannot be destroyed in between.
    std::shared_ptr<Connection> conn;
    {
        std::lock_guard<std::mutex> lock(m.mu);
        if (auto it = m.conns.find(hconn); it != m.conns.end()) conn = it->second;
    }
    if (conn) Manager::Break(*conn);
}

// Carries one handle-based call from start to end. The order is: construct, fill in the inputs,
// Run (or Faulted, for MQDISC), Finish, fill in the outputs, Commit. Commit moves the record away,
// so it must be last.
struct Scope {
    Verb verb;
    bool rec_on;
    CallRecord rec;
    std::optional<testing::Fault> fault;

    Scope(Verb v, MQHCONN hconn, MQHOBJ hobj, bool with_queue)
        : verb(v), rec_on(Manager::Get().recording.load()) {
        rec.verb = v;
        rec.thread = std::this_thread::get_id();
        rec.hconn = hconn;
        rec.hobj = hobj;
        // The names are looked up even when recording is off, because Run matches fault rules
        // against the queue name.
        Describe(hconn, hobj, &rec.qmgr_name, with_queue ? &rec.queue_name : nullptr);
    }

    // Consults the fault rules; true when the call must not do its work.
    bool Faulted(MQHCONN hconn, MQHOBJ hobj, const std::string& queue) {
        fault = Manager::Get().CheckFault(verb, hconn, hobj, queue);
        // A break during the work lets the work go ahead, so this answers false although a rule
        // matched. For other faults, a connection break happens here at once, unless the rule
        // waits until after the work.
        if (fault && fault->break_during_work) return false;
        if (fault && fault->break_connection && !fault->after_work) BreakIfConnected(hconn);
        return fault && !fault->after_work;
    }

    // An MQGET breaks the connection itself, between the store's work and its own report.
    bool BreakDuringWork() const { return fault && fault->break_during_work; }

    // Looks the handles up with `find`, serialises a shared connection's call, and does the
    // work, unless a fault rule stands in for it. The call lock is released on return.
    template <typename Find, typename Work>
    Result Run(MQHCONN hconn, MQHOBJ hobj, Find find, Work work) {
        Result r;
        // The fault comes before the handle lookup, so a matching rule answers even for a handle
        // that is not valid. The codes set here are provisional; Finish writes the rule's own
        // completion code and reason.
        if (Faulted(hconn, hobj, rec.queue_name)) {
            r.Fail(fault->reason);
            return r;
        }
        // `h` is declared before `call` and so is destroyed after it. That order keeps the
        // connection, and the mutex inside it, alive until the lock has been released.
        Lookup h = find();
        CallLock call(h.conn.get());
        if (h.reason != MQRC_NONE) {
            r.Fail(h.reason);
        } else if (call.busy()) {
            r.Fail(MQRC_CALL_IN_PROGRESS);
        } else {
            r = work(h);
        }
        return r;
    }

    // Applies an after-work fault, then writes CompCode and Reason.
    void Finish(Result r, PMQLONG pCompCode, PMQLONG pReason, MQHCONN hconn) {
        // With a break during the work, the call keeps the result it earned and the connection is
        // broken afterwards. An MQGET has broken it already; a second break finds the input opens
        // given back. Any other fault overrides both codes.
        if (BreakDuringWork()) {
            BreakIfConnected(hconn);
        } else if (fault) {
            if (fault->after_work && fault->break_connection) BreakIfConnected(hconn);
            r.cc = fault->comp_code;
            r.reason = fault->reason;
        }
        *pCompCode = r.cc;
        *pReason = r.reason;
        rec.comp_code = r.cc;
        rec.reason = r.reason;
        // A break during the work is not recorded as faulted, because the codes in the record are
        // the call's own.
        rec.faulted = fault.has_value() && !BreakDuringWork();
        rec.broken = r.reason == MQRC_CONNECTION_BROKEN;
    }

    void Commit() {
        if (rec_on) Manager::Get().Record(std::move(rec));
    }
};

}  // namespace
}  // namespace zotmq

// -------------------------------------------------------------------------------------------------
// The calls
// -------------------------------------------------------------------------------------------------

using namespace zotmq;

extern "C" {

MQM_API void MQCONN(const MQCHAR* pQMgrName, PMQHCONN pHconn, PMQLONG pCompCode,
                    PMQLONG pReason) {
    // Without both result pointers there is no way to report anything, so the call returns having
    // done nothing and leaves no record. The other calls begin in the same way.
    if (pCompCode == nullptr || pReason == nullptr) return;
    DoConnect(Verb::Conn, pQMgrName, nullptr, pHconn, pCompCode, pReason);
}

MQM_API void MQCONNX(const MQCHAR* pQMgrName, PMQCNO pConnectOpts, PMQHCONN pHconn,
                     PMQLONG pCompCode, PMQLONG pReason) {
    if (pCompCode == nullptr || pReason == nullptr) return;
    DoConnect(Verb::ConnX, pQMgrName, pConnectOpts, pHconn, pCompCode, pReason);
}

MQM_API void MQOPEN(MQHCONN Hconn, PMQVOID pObjDesc, MQLONG Options, PMQHOBJ pHobj,
                    PMQLONG pCompCode, PMQLONG pReason) {
    if (pCompCode == nullptr || pReason == nullptr) return;
    auto* od = static_cast<MQOD*>(pObjDesc);
    Scope scope(Verb::Open, Hconn, 0, false);
    scope.rec.options = Options;
    const bool od_ok = od != nullptr && IdIs(od->StrucId, MQOD_STRUC_ID);
    // Set before Run, since the name from the descriptor is what a fault rule for a queue is
    // compared with; an MQOPEN has no object handle to look it up by.
    if (od != nullptr) scope.rec.queue_name = FieldText(od->ObjectName, MQ_Q_NAME_LENGTH);
    if (scope.rec_on && od_ok) scope.rec.od = CopyPart<MQOD>(od, OdLength(od->Version));
    if (pHobj != nullptr) scope.rec.hobj = *pHobj;

    MQHOBJ hobj = MQHO_UNUSABLE_HOBJ;
    const Result r = scope.Run(
        Hconn, 0, [&] { return FindConn(Hconn); },
        [&](Lookup& h) {
            // Tested inside the work, after the connection handle has been checked, so a bad
            // connection is reported ahead of a missing output pointer.
            if (pHobj == nullptr) {
                Result failed;
                failed.Fail(MQRC_HOBJ_ERROR);
                return failed;
            }
            return Open(*h.conn, od, Options, &hobj);
        });
    scope.Finish(r, pCompCode, pReason, Hconn);
    if (pHobj != nullptr) {
        // A fault reported after the work leaves the handle made (the caller is just not told);
        // any other failure writes the unusable value.
        const bool made = hobj != MQHO_UNUSABLE_HOBJ;
        *pHobj = (*pCompCode != MQCC_FAILED || (made && scope.fault && scope.fault->after_work))
                     ? hobj
                     : MQHO_UNUSABLE_HOBJ;
        scope.rec.out_hobj = *pHobj;
    }
    if (scope.rec_on && od_ok) scope.rec.od_out = CopyPart<MQOD>(od, OdLength(od->Version));
    scope.Commit();
}

MQM_API void MQPUT(MQHCONN Hconn, MQHOBJ Hobj, PMQVOID pMsgDesc, PMQVOID pPutMsgOpts,
                   MQLONG BufferLength, const MQVOID* pBuffer, PMQLONG pCompCode,
                   PMQLONG pReason) {
    if (pCompCode == nullptr || pReason == nullptr) return;
    auto* md = static_cast<MQMD*>(pMsgDesc);
    auto* pmo = static_cast<MQPMO*>(pPutMsgOpts);
    Scope scope(Verb::Put, Hconn, Hobj, true);
    const bool md_ok = md != nullptr && IdIs(md->StrucId, MQMD_STRUC_ID);
    const bool pmo_ok = pmo != nullptr && IdIs(pmo->StrucId, MQPMO_STRUC_ID);
    // The inputs are copied before the work because Put writes identifiers and context back into
    // the same MQMD and MQPMO. The second copy, after Finish, shows what the caller sees.
    if (scope.rec_on) {
        if (md_ok) scope.rec.md = CopyPart<MQMD>(md, MdLength(md->Version));
        if (pmo_ok) scope.rec.pmo = CopyPart<MQPMO>(pmo, PmoLength(pmo->Version));
        scope.rec.buffer_length = BufferLength;
        if (pBuffer != nullptr && BufferLength > 0) {
            scope.rec.data.assign(static_cast<const char*>(pBuffer),
                                  static_cast<size_t>(BufferLength));
        }
    }
    const Result r = scope.Run(
        Hconn, Hobj, [&] { return FindObj(Hconn, Hobj); },
        [&](Lookup& h) { return Put(*h.conn, *h.obj, md, pmo, BufferLength, pBuffer); });
    scope.Finish(r, pCompCode, pReason, Hconn);
    if (scope.rec_on) {
        if (md_ok) scope.rec.md_out = CopyPart<MQMD>(md, MdLength(md->Version));
        if (pmo_ok) scope.rec.pmo_out = CopyPart<MQPMO>(pmo, PmoLength(pmo->Version));
    }
    scope.Commit();
}

MQM_API void MQGET(MQHCONN Hconn, MQHOBJ Hobj, PMQVOID pMsgDesc, PMQVOID pGetMsgOpts,
                   MQLONG BufferLength, PMQVOID pBuffer, PMQLONG pDataLength,
                   PMQLONG pCompCode, PMQLONG pReason) {
    if (pCompCode == nullptr || pReason == nullptr) return;
    auto* md = static_cast<MQMD*>(pMsgDesc);
    auto* gmo = static_cast<MQGMO*>(pGetMsgOpts);
    Scope scope(Verb::Get, Hconn, Hobj, true);
    const bool md_ok = md != nullptr && IdIs(md->StrucId, MQMD_STRUC_ID);
    const bool gmo_ok = gmo != nullptr && IdIs(gmo->StrucId, MQGMO_STRUC_ID);
    if (scope.rec_on) {
        if (md_ok) scope.rec.md = CopyPart<MQMD>(md, MdLength(md->Version));
        if (gmo_ok) scope.rec.gmo = CopyPart<MQGMO>(gmo, GmoLength(gmo->Version));
        scope.rec.buffer_length = BufferLength;
    }
    // Remembered so that the recorder can tell below whether the call wrote a length, which is a
    // sign that data was placed in the buffer.
    const MQLONG length_before = pDataLength != nullptr ? *pDataLength : 0;
    const Result r = scope.Run(
        Hconn, Hobj, [&] { return FindObj(Hconn, Hobj); },
        [&](Lookup& h) {
            return Get(*h.conn, *h.obj, md, gmo, BufferLength, pBuffer, pDataLength,
                       scope.BreakDuringWork());
        });
    scope.Finish(r, pCompCode, pReason, Hconn);
    if (scope.rec_on) {
        if (pDataLength != nullptr) {
            scope.rec.data_length = *pDataLength;
            // `r` is the result of the work, as Finish changes only its own copy. The data is
            // therefore recorded even when an after-work fault told the caller that the call
            // failed.
            if (*pDataLength != length_before || r.cc != MQCC_FAILED) {
                // DataLength is the full message length and may exceed the buffer after
                // truncation, so the copy is limited to what was placed: length 122 with a buffer
                // of 100 records 100 bytes.
                const MQLONG placed = std::min(*pDataLength, BufferLength);
                if (pBuffer != nullptr && placed > 0) {
                    scope.rec.data_out.assign(static_cast<const char*>(pBuffer),
                                              static_cast<size_t>(placed));
                }
            }
        }
        if (md_ok) scope.rec.md_out = CopyPart<MQMD>(md, MdLength(md->Version));
        if (gmo_ok) scope.rec.gmo_out = CopyPart<MQGMO>(gmo, GmoLength(gmo->Version));
    }
    scope.Commit();
}

MQM_API void MQCLOSE(MQHCONN Hconn, PMQHOBJ pHobj, MQLONG Options, PMQLONG pCompCode,
                     PMQLONG pReason) {
    if (pCompCode == nullptr || pReason == nullptr) return;
    const MQHOBJ hobj = pHobj != nullptr ? *pHobj : MQHO_UNUSABLE_HOBJ;
    Scope scope(Verb::Close, Hconn, hobj, true);
    scope.rec.options = Options;
    bool closed = false;
    const Result r = scope.Run(
        Hconn, hobj, [&] { return pHobj != nullptr ? FindObj(Hconn, hobj) : FindConn(Hconn); },
        [&](Lookup& h) {
            Result done;
            if (pHobj == nullptr) {
                done.Fail(MQRC_HOBJ_ERROR);
            } else if (MQLONG reason = CheckCloseOptions(Options); reason != MQRC_NONE) {
                done.Fail(reason);
            } else {
                // A group or message left unfinished on the put or the get side is a warning, and
                // the handle is closed all the same. The larger reason of the two sides is
                // reported; MQRC_NONE is 0, so a real reason on either side wins.
                const MQLONG unfinished = std::max(
                    UnfinishedReason(h.obj->put.in_group, h.obj->put.in_msg),
                    UnfinishedReason(h.obj->get.in_group, h.obj->get.in_msg));
                DropObject(*h.conn, *h.obj);
                closed = true;
                if (unfinished != MQRC_NONE) done.Warn(unfinished);
            }
            return done;
        });
    // Depends on whether the handle was really removed, not on the reported codes. After a fault
    // reported behind a successful close, the caller's handle is still reset, since its old value
    // names nothing any more.
    if (closed && pHobj != nullptr) *pHobj = MQHO_UNUSABLE_HOBJ;
    scope.Finish(r, pCompCode, pReason, Hconn);
    scope.rec.out_hobj = pHobj != nullptr ? *pHobj : 0;
    scope.Commit();
}

MQM_API void MQDISC(PMQHCONN pHconn, PMQLONG pCompCode, PMQLONG pReason) {
    if (pCompCode == nullptr || pReason == nullptr) return;
    const MQHCONN hconn = pHconn != nullptr ? *pHconn : MQHC_UNUSABLE_HCONN;
    Scope scope(Verb::Disc, hconn, 0, false);
    Result r;
    bool done = false;
    // Calls Faulted directly instead of Run because a broken connection needs clean-up here,
    // whereas Run would stop at the failed lookup. The queue name is empty, so a rule tied to a
    // named queue does not match.
    if (!scope.Faulted(hconn, 0, "")) {
        Manager& m = Manager::Get();
        Lookup h = pHconn != nullptr ? FindConn(hconn) : Lookup{MQRC_HCONN_ERROR, {}, {}};
        if (h.reason == MQRC_CONNECTION_BROKEN) {
            // The link is gone: the handles die here, and later calls still see the break.
            std::lock_guard<std::mutex> lock(m.mu);
            // A failed lookup carries no connection, so it is searched for again. The owner test
            // is repeated because the lock was free in between. The call still fails with 2009 and
            // leaves the caller's handle value alone; the entry in `dead_broken` makes later calls
            // with it get 2009 instead of 2018.
            auto it = m.conns.find(hconn);
            if (it != m.conns.end() &&
                (it->second->shared || it->second->thread == std::this_thread::get_id())) {
                for (MQHOBJ o : it->second->objects) {
                    if (auto obj = m.objects.find(o); obj != m.objects.end()) {
                        m.ReleaseInputLocked(*it->second, *obj->second);
                        m.objects.erase(obj);
                    }
                }
                m.conns.erase(it);
                m.dead_broken.insert(hconn);
            }
            r.Fail(h.reason);
        } else if (h.reason != MQRC_NONE) {
            r.Fail(h.reason);
        } else {
            CallLock call(h.conn.get());
            if (call.busy()) {
                r.Fail(MQRC_CALL_IN_PROGRESS);
            } else {
                // The objects are gathered first and dropped afterwards. DropObject takes the same
                // lock and removes entries from the list being walked, so calling it inside this
                // loop would deadlock. The vector also keeps each object alive while it is
                // dropped.
                std::vector<std::shared_ptr<Object>> open;
                {
                    std::lock_guard<std::mutex> lock(m.mu);
                    for (MQHOBJ o : h.conn->objects) {
                        if (auto it = m.objects.find(o); it != m.objects.end()) {
                            open.push_back(it->second);
                        }
                    }
                }
                for (const auto& obj : open) DropObject(*h.conn, *obj);
                std::lock_guard<std::mutex> lock(m.mu);
                // The Lookup still holds the connection, so erasing it here does not destroy the
                // mutex that `call` has yet to unlock.
                m.conns.erase(hconn);
                done = true;
            }
        }
    } else {
        r.Fail(scope.fault->reason);
    }
    if (done && pHconn != nullptr) *pHconn = MQHC_UNUSABLE_HCONN;
    scope.Finish(r, pCompCode, pReason, hconn);
    scope.rec.out_hconn = pHconn != nullptr ? *pHconn : 0;
    scope.Commit();
}

}  // extern "C"
