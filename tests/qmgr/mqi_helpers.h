// Helpers for tests that drive the queue manager through the seven MQI calls.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/mqi.h"

namespace zotmq::test {

struct Rc {
    MQLONG cc = -99;
    MQLONG reason = -99;
    bool operator==(const Rc& o) const { return cc == o.cc && reason == o.reason; }
};

inline std::ostream& operator<<(std::ostream& os, const Rc& r) {
    return os << "{cc " << r.cc << ", reason " << r.reason << "}";
}

inline constexpr Rc kOk{MQCC_OK, MQRC_NONE};
inline Rc Failed(MQLONG reason) { return {MQCC_FAILED, reason}; }
inline Rc Warning(MQLONG reason) { return {MQCC_WARNING, reason}; }

// A fixed-width field from text, zero-padded (as the driver fills its fields).
template <size_t N>
void SetField(char (&field)[N], const std::string& text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(N, text.size()));
}

inline void SetId(MQBYTE* id, const std::string& text) {
    std::memset(id, 0, 24);
    std::memcpy(id, text.data(), std::min<size_t>(24, text.size()));
}

inline std::string IdText(const MQBYTE* id) {
    size_t n = 0;
    while (n < 24 && id[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(id), n);
}

inline bool IdIsNone(const MQBYTE* id) {
    for (int i = 0; i < 24; ++i) {
        if (id[i] != 0) return false;
    }
    return true;
}

inline std::string Field(const char* f, size_t n) {
    size_t len = 0;
    while (len < n && f[len] != '\0') ++len;
    while (len > 0 && f[len - 1] == ' ') --len;
    return std::string(f, len);
}

// The queue manager the suite talks to: ZOTMQ_TEST_QMGR, else "ZOTCONF".
inline std::string SuiteQMgr() {
    const char* v = std::getenv("ZOTMQ_TEST_QMGR");
    return (v != nullptr && *v != '\0') ? v : "ZOTCONF";
}

// A queue name no other test (or earlier run against a persistent store) has used.
inline std::string UniqueQueue(const std::string& tag) {
    static std::atomic<int> counter{0};
    static const unsigned seed = static_cast<unsigned>(getpid()) ^
                                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(&counter));
    std::string clean;
    for (char c : tag) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') clean += c;
        if (clean.size() >= 24) break;
    }
    return "T." + clean + "." + std::to_string(seed % 1000000) + "." +
           std::to_string(counter.fetch_add(1));
}

inline Rc Conn(const std::string& qmgr, MQHCONN* h) {
    Rc r;
    MQCHAR48 name{};
    SetField(name, qmgr);
    MQCONN(name, h, &r.cc, &r.reason);
    return r;
}

inline Rc ConnX(const std::string& qmgr, MQCNO* cno, MQHCONN* h) {
    Rc r;
    MQCHAR48 name{};
    SetField(name, qmgr);
    MQCONNX(name, cno, h, &r.cc, &r.reason);
    return r;
}

inline Rc Open(MQHCONN h, const std::string& queue, MQLONG options, MQHOBJ* o) {
    Rc r;
    MQOD od = MQOD_DEFAULT;
    SetField(od.ObjectName, queue);
    MQOPEN(h, &od, options, o, &r.cc, &r.reason);
    return r;
}

inline Rc Close(MQHCONN h, MQHOBJ* o) {
    Rc r;
    MQCLOSE(h, o, MQCO_NONE, &r.cc, &r.reason);
    return r;
}

inline Rc Disc(MQHCONN* h) {
    Rc r;
    MQDISC(h, &r.cc, &r.reason);
    return r;
}

// A plain put of `data` with MsgId `msg_id` (empty: let the queue manager choose).
inline Rc PutMsg(MQHCONN h, MQHOBJ o, const std::string& data, const std::string& msg_id = "",
                 MQMD* md_out = nullptr, MQLONG priority = MQPRI_PRIORITY_AS_Q_DEF) {
    Rc r;
    MQMD md = MQMD_DEFAULT;
    MQPMO pmo = MQPMO_DEFAULT;
    SetId(md.MsgId, msg_id);
    md.Priority = priority;
    MQPUT(h, o, &md, &pmo, static_cast<MQLONG>(data.size()), data.data(), &r.cc, &r.reason);
    if (md_out != nullptr) *md_out = md;
    return r;
}

// A default MQMD of version 2 (the group and segment fields in use).
inline MQMD MdV2() {
    MQMD md = MQMD_DEFAULT;
    md.Version = MQMD_VERSION_2;
    return md;
}

// Puts segments of logical messages in logical order on handle `o`: the queue manager gives
// them GroupId, MsgSeqNumber and Offset. One logical message (or group) at a time per handle.
struct Segmenter {
    MQHCONN h;
    MQHOBJ o;
    MQMD md = MdV2();
    MQPMO pmo = [] {
        MQPMO p = MQPMO_DEFAULT;
        p.Version = MQPMO_VERSION_2;
        p.Options = MQPMO_LOGICAL_ORDER;
        return p;
    }();
    Rc Put(const std::string& data, MQLONG flags) {
        md.MsgFlags = flags;
        Rc r;
        MQPUT(h, o, &md, &pmo, static_cast<MQLONG>(data.size()), data.data(), &r.cc, &r.reason);
        return r;
    }
};

struct Got {
    Rc rc;
    std::string data;
    MQLONG data_length = -1;
    MQMD md{};
    MQGMO gmo{};
};

// A get with a version-2 MQMD/MQGMO matching MsgId `msg_id` (empty: any message).
inline Got GetMsg(MQHCONN h, MQHOBJ o, const std::string& msg_id = "", MQLONG wait_ms = 0,
                  MQLONG buffer_length = 65536, MQLONG extra_options = 0) {
    Got g;
    MQMD md = MdV2();
    MQGMO gmo = MQGMO_DEFAULT;
    gmo.Version = MQGMO_VERSION_2;
    gmo.Options = extra_options | (wait_ms != 0 ? MQGMO_WAIT : 0);
    gmo.WaitInterval = wait_ms;
    gmo.MatchOptions = msg_id.empty() ? MQMO_NONE : MQMO_MATCH_MSG_ID;
    SetId(md.MsgId, msg_id);
    std::vector<char> buffer(static_cast<size_t>(std::max<MQLONG>(buffer_length, 1)));
    MQGET(h, o, &md, &gmo, buffer_length, buffer.data(), &g.data_length, &g.rc.cc, &g.rc.reason);
    if (g.rc.cc != MQCC_FAILED && g.data_length >= 0) {
        g.data.assign(buffer.data(),
                      static_cast<size_t>(std::min(g.data_length, buffer_length)));
    }
    g.md = md;
    g.gmo = gmo;
    return g;
}

// Removes whatever is left on a queue, through the MQI alone (works against every store).
inline void Drain(const std::string& qmgr, const std::string& queue) {
    MQHCONN h = 0;
    Rc c = Conn(qmgr, &h);
    if (c.cc == MQCC_FAILED) return;
    MQHOBJ o = 0;
    if (Open(h, queue, MQOO_INPUT_SHARED, &o).cc != MQCC_FAILED) {
        for (int i = 0; i < 100000; ++i) {
            Got g = GetMsg(h, o, "", 0, 0, MQGMO_ACCEPT_TRUNCATED_MSG);
            if (g.rc.cc == MQCC_FAILED) break;
        }
        Close(h, &o);
    }
    if (c.reason != MQRC_ALREADY_CONNECTED) Disc(&h);
}

}  // namespace zotmq::test
