// The MQI calls of the queue manager on its in-process store, driven by a sequence of calls
// decoded from the input: MQCONN, MQCONNX, MQOPEN, MQPUT, MQGET, MQCLOSE and MQDISC, with
// handles that are real or made up and structures that start from MQ's defaults and take bytes
// of the input. Each structure lives in a heap block exactly as long as its Version says, so
// that a read or write past what the caller provided shows as an AddressSanitizer error.
//
// What the input cannot do is what no caller could be blamed for not doing either: pointers in
// the structures are ours (null, or our channel definition), buffers are as long as the length
// passed with them, a get never waits for long (this is one thread), and no connection leaves
// the process (a host(port) channel is made non-TCP, MQSERVER is unset).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "platform/mqi.h"
#include "qmgr/names.h"
#include "qmgr/testing.h"

namespace {

// The length of version `version` of a structure; the whole layout for versions it does not
// know (a later version's caller provides at least that much).
MQLONG CnoLength(MQLONG v) {
    switch (v) {
        case 1: return MQCNO_LENGTH_1;
        case 2: return MQCNO_LENGTH_2;
        case 3: return MQCNO_LENGTH_3;
        case 4: return MQCNO_LENGTH_4;
        default: return MQCNO_LENGTH_5;
    }
}
MQLONG CdLength(MQLONG v) {
    switch (v) {
        case 1: return MQCD_LENGTH_1;
        case 2: return MQCD_LENGTH_2;
        case 3: return MQCD_LENGTH_3;
        case 4: return MQCD_LENGTH_4;
        case 5: return MQCD_LENGTH_5;
        case 6: return MQCD_LENGTH_6;
        case 7: return MQCD_LENGTH_7;
        default: return MQCD_LENGTH_8;
    }
}
MQLONG OdLength(MQLONG v) {
    switch (v) {
        case 1: return MQOD_LENGTH_1;
        case 2: return MQOD_LENGTH_2;
        case 3: return MQOD_LENGTH_3;
        default: return MQOD_LENGTH_4;
    }
}
MQLONG MdLength(MQLONG v) { return v == 1 ? MQMD_LENGTH_1 : MQMD_LENGTH_2; }
MQLONG PmoLength(MQLONG v) { return v == 1 ? MQPMO_LENGTH_1 : MQPMO_LENGTH_2; }
MQLONG GmoLength(MQLONG v) {
    switch (v) {
        case 1: return MQGMO_LENGTH_1;
        case 2: return MQGMO_LENGTH_2;
        case 3: return MQGMO_LENGTH_3;
        default: return MQGMO_LENGTH_4;  // longer than our layout: a later caller's block
    }
}

// A structure in a heap block of its version's length.
template <typename T>
class Block {
public:
    Block(const T& value, MQLONG length) : bytes_(static_cast<size_t>(length)) {
        std::memcpy(bytes_.data(), &value, std::min(bytes_.size(), sizeof(T)));
    }
    T* get() { return reinterpret_cast<T*>(bytes_.data()); }
    size_t size() const { return bytes_.size(); }

private:
    std::vector<unsigned char> bytes_;
};

// A structure from MQ's default: a version (mostly a known one), then a few patches of input
// bytes anywhere in the layout.
template <typename T>
T Patched(FuzzedDataProvider& in, T value, MQLONG* version, MQLONG max_version) {
    if (in.ConsumeBool()) {
        *version = in.ConsumeIntegralInRange<MQLONG>(1, max_version);
    } else if (in.ConsumeBool()) {
        *version = in.ConsumeIntegral<MQLONG>();
    }
    const int patches = in.ConsumeIntegralInRange(0, 3);
    auto* raw = reinterpret_cast<unsigned char*>(&value);
    for (int i = 0; i < patches; ++i) {
        const size_t at = in.ConsumeIntegralInRange<size_t>(0, sizeof(T) - 1);
        const std::string bytes = in.ConsumeRandomLengthString(16);
        std::memcpy(raw + at, bytes.data(), std::min(bytes.size(), sizeof(T) - at));
    }
    return value;
}

void Name(FuzzedDataProvider& in, char* field, size_t width) {
    static const char* const kNames[] = {"Q1", "Q2", "MONITOR_QM", "QM.B", "", "*QM", "SYSTEM.ADMIN"};
    std::string text = in.ConsumeBool() ? std::string(in.PickValueInArray(kNames))
                                        : in.ConsumeRandomLengthString(64);
    std::memset(field, 0, width);
    std::memcpy(field, text.data(), std::min(width, text.size()));
}

void CheckOutcome(MQLONG cc, MQLONG reason) {
    ZOT_FUZZ_CHECK(cc == MQCC_OK || cc == MQCC_WARNING || cc == MQCC_FAILED);
    ZOT_FUZZ_CHECK((cc == MQCC_OK) == (reason == MQRC_NONE));
}

struct Session {
    std::vector<MQHCONN> conns;
    std::vector<MQHOBJ> objects;

    MQHCONN Hconn(FuzzedDataProvider& in) {
        if (!conns.empty() && in.ConsumeBool()) {
            return conns[in.ConsumeIntegralInRange<size_t>(0, conns.size() - 1)];
        }
        return in.ConsumeIntegral<MQHCONN>();
    }
    MQHOBJ Hobj(FuzzedDataProvider& in) {
        if (!objects.empty() && in.ConsumeBool()) {
            return objects[in.ConsumeIntegralInRange<size_t>(0, objects.size() - 1)];
        }
        return in.ConsumeIntegral<MQHOBJ>();
    }
};

void Connect(FuzzedDataProvider& in, Session& s) {
    Block<char> qmgr('\0', MQ_Q_MGR_NAME_LENGTH);
    Name(in, qmgr.get(), qmgr.size());
    MQHCONN hconn = MQHC_UNUSABLE_HCONN;
    MQLONG cc = -1;
    MQLONG reason = -1;
    if (in.ConsumeBool()) {
        MQCONN(in.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : qmgr.get(), &hconn, &cc, &reason);
    } else {
        MQCNO cno = MQCNO_DEFAULT;
        cno = Patched(in, cno, &cno.Version, MQCNO_VERSION_5);
        if (in.ConsumeBool()) cno.Options = in.ConsumeIntegral<MQLONG>();
        MQCD cd = MQCD_CLIENT_CONN_DEFAULT;
        cd = Patched(in, cd, &cd.Version, MQCD_VERSION_8);
        if (in.ConsumeBool()) {
            Name(in, cd.ConnectionName, sizeof cd.ConnectionName);
        }
        zotmq::NetAddress address;
        if (zotmq::ParseHostPort(zotmq::FieldText(cd.ConnectionName, MQ_CONN_NAME_LENGTH),
                                 &address) &&
            cd.TransportType == MQXPT_TCP) {
            cd.TransportType = MQXPT_LU62;  // stays in this process: refused, not connected
        }
        for (MQPTR* p : {&cd.MsgExitPtr, &cd.MsgUserDataPtr, &cd.SendExitPtr, &cd.SendUserDataPtr,
                         &cd.ReceiveExitPtr, &cd.ReceiveUserDataPtr, &cd.ClusterPtr,
                         &cd.LongMCAUserIdPtr, &cd.LongRemoteUserIdPtr, &cd.SSLPeerNamePtr}) {
            *p = nullptr;
        }
        cno.ClientConnPtr = nullptr;
        cno.SSLConfigPtr = nullptr;
        cno.SecurityParmsPtr = nullptr;
        const int channel = in.ConsumeIntegralInRange(0, 2);  // none, by pointer, by offset
        cno.ClientConnOffset = 0;
        const size_t cno_length = static_cast<size_t>(CnoLength(cno.Version));
        const size_t cd_at = (cno_length + 7) / 8 * 8;
        const size_t cd_length = static_cast<size_t>(CdLength(cd.Version));
        Block<MQCD> cd_block(cd, static_cast<MQLONG>(cd_length));
        std::vector<unsigned char> both(cd_at + cd_length);  // MQCNO, then its MQCD
        if (channel == 1) cno.ClientConnPtr = cd_block.get();
        if (channel == 2) cno.ClientConnOffset = static_cast<MQLONG>(cd_at);
        std::memcpy(both.data(), &cno, std::min(cno_length, sizeof cno));
        std::memcpy(both.data() + cd_at, &cd, std::min(cd_length, sizeof cd));
        MQCNO* pcno = channel == 2 ? reinterpret_cast<MQCNO*>(both.data()) : nullptr;
        Block<MQCNO> cno_block(cno, static_cast<MQLONG>(cno_length));
        if (channel != 2) pcno = cno_block.get();
        MQCONNX(qmgr.get(), in.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : pcno, &hconn, &cc,
                &reason);
    }
    CheckOutcome(cc, reason);
    if (cc != MQCC_FAILED) s.conns.push_back(hconn);
}

void Open(FuzzedDataProvider& in, Session& s) {
    MQOD od = MQOD_DEFAULT;
    Name(in, od.ObjectName, sizeof od.ObjectName);
    od = Patched(in, od, &od.Version, MQOD_VERSION_4);
    od.ObjectRecPtr = nullptr;
    od.ResponseRecPtr = nullptr;
    od.ObjectString.VSPtr = nullptr;
    od.SelectionString.VSPtr = nullptr;
    od.ResObjectString.VSPtr = nullptr;
    Block<MQOD> block(od, OdLength(od.Version));
    const MQLONG options =
        in.ConsumeBool()
            ? in.PickValueInArray<MQLONG>({MQOO_INPUT_SHARED | MQOO_BROWSE | MQOO_OUTPUT |
                                               MQOO_FAIL_IF_QUIESCING,
                                           MQOO_OUTPUT, MQOO_INPUT_EXCLUSIVE, MQOO_BROWSE,
                                           MQOO_INPUT_AS_Q_DEF | MQOO_OUTPUT})
            : in.ConsumeIntegral<MQLONG>();
    MQHOBJ hobj = MQHO_UNUSABLE_HOBJ;
    MQLONG cc = -1;
    MQLONG reason = -1;
    MQOPEN(s.Hconn(in), in.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : block.get(), options,
           &hobj, &cc, &reason);
    CheckOutcome(cc, reason);
    if (cc != MQCC_FAILED) s.objects.push_back(hobj);
}

void Put(FuzzedDataProvider& in, Session& s) {
    MQMD md = MQMD_DEFAULT;
    md = Patched(in, md, &md.Version, MQMD_VERSION_2);
    MQPMO pmo = MQPMO_DEFAULT;
    pmo = Patched(in, pmo, &pmo.Version, MQPMO_VERSION_2);
    if (in.ConsumeBool()) pmo.Options = in.ConsumeIntegral<MQLONG>();
    pmo.PutMsgRecPtr = nullptr;
    pmo.ResponseRecPtr = nullptr;
    Block<MQMD> md_block(md, MdLength(md.Version));
    Block<MQPMO> pmo_block(pmo, PmoLength(pmo.Version));
    const std::string payload = in.ConsumeRandomLengthString(512);
    std::vector<unsigned char> buffer(payload.begin(), payload.end());
    MQLONG length = static_cast<MQLONG>(buffer.size());
    const void* data = buffer.data();
    switch (in.ConsumeIntegralInRange(0, 7)) {
        case 0: length = -in.ConsumeIntegralInRange<MQLONG>(1, 0x7fffffff); break;
        case 1: data = nullptr; break;
        default: break;
    }
    const MQHCONN hconn = s.Hconn(in);
    const MQHOBJ hobj = s.Hobj(in);
    MQLONG cc = -1;
    MQLONG reason = -1;
    MQPUT(hconn, hobj, in.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : md_block.get(),
          in.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : pmo_block.get(), length, data, &cc,
          &reason);
    CheckOutcome(cc, reason);
}

void Get(FuzzedDataProvider& in, Session& s) {
    MQMD md = MQMD_DEFAULT;
    md = Patched(in, md, &md.Version, MQMD_VERSION_2);
    MQGMO gmo = MQGMO_DEFAULT;
    gmo = Patched(in, gmo, &gmo.Version, 4);
    if (in.ConsumeBool()) gmo.Options = in.ConsumeIntegral<MQLONG>();
    if (in.ConsumeBool()) gmo.MatchOptions = in.ConsumeIntegral<MQLONG>();
    // One thread: a get may wait a moment, never for long.
    if ((gmo.Options & MQGMO_WAIT) && (gmo.WaitInterval == MQWI_UNLIMITED || gmo.WaitInterval > 1)) {
        gmo.WaitInterval = in.ConsumeIntegralInRange<MQLONG>(0, 1);
    }
    Block<MQMD> md_block(md, MdLength(md.Version));
    Block<MQGMO> gmo_block(gmo, GmoLength(gmo.Version));
    MQLONG length = in.ConsumeBool() ? in.ConsumeIntegralInRange<MQLONG>(-1, 600)
                                     : in.ConsumeIntegral<MQLONG>();
    if (length > (1 << 20)) length = 1 << 20;
    std::vector<unsigned char> buffer(length > 0 ? static_cast<size_t>(length) : 0);
    void* data = in.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : buffer.data();
    MQLONG data_length = -7;
    const MQHCONN hconn = s.Hconn(in);
    const MQHOBJ hobj = s.Hobj(in);
    MQLONG cc = -1;
    MQLONG reason = -1;
    MQGET(hconn, hobj, in.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : md_block.get(),
          in.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : gmo_block.get(), length, data,
          in.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : &data_length, &cc, &reason);
    CheckOutcome(cc, reason);
    if (cc == MQCC_OK) ZOT_FUZZ_CHECK(data_length >= 0 && data_length <= length);
}

void Close(FuzzedDataProvider& in, Session& s) {
    MQHOBJ hobj = s.Hobj(in);
    const MQLONG options = in.ConsumeBool() ? MQCO_NONE : in.ConsumeIntegral<MQLONG>();
    MQLONG cc = -1;
    MQLONG reason = -1;
    MQCLOSE(s.Hconn(in), in.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : &hobj, options, &cc,
            &reason);
    CheckOutcome(cc, reason);
    if (cc == MQCC_OK) ZOT_FUZZ_CHECK(hobj == MQHO_UNUSABLE_HOBJ);
}

void Disconnect(FuzzedDataProvider& in, Session& s) {
    MQHCONN hconn = s.Hconn(in);
    MQLONG cc = -1;
    MQLONG reason = -1;
    MQDISC(in.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : &hconn, &cc, &reason);
    CheckOutcome(cc, reason);
    if (cc == MQCC_OK) ZOT_FUZZ_CHECK(hconn == MQHC_UNUSABLE_HCONN);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("ZOTMQ_DATA", ":memory:", 1);
    unsetenv("MQSERVER");
    unsetenv("ZOTMQ_STRICT");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    Session s;
    for (int calls = 0; calls < 64 && in.remaining_bytes() > 0; ++calls) {
        switch (in.ConsumeIntegralInRange(0, 6)) {
            case 0: Connect(in, s); break;
            case 1: Open(in, s); break;
            case 2:
            case 3: Put(in, s); break;
            case 4: Get(in, s); break;
            case 5: Close(in, s); break;
            case 6: Disconnect(in, s); break;
        }
    }
    zotmq::testing::Reset();
    return 0;
}
