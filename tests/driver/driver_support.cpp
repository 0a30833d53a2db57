/*
 * Gives the driver tests both ends of a conversation: scripted messages go out through the driver,
 * recording ones take what it receives, and raw MQI puts place messages on a queue without the
 * driver. Each raw put runs on its own thread, joined before the helper returns, so the message is
 * in place by then. The fixture resets the queue manager before and after each test, and
 * comparison helpers report through gtest.
 */
#include "tests/driver/driver_support.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace drvtest {

ConnexionPtr NewConnexion() {
    ZOTComMQConnexion* raw = nullptr;
    get_connexion(&raw);
    return ConnexionPtr(raw);
}

// _Splitted belongs to the base class, so it is assigned in the body rather than in the
// initializer list.
ScriptedMessage::ScriptedMessage(std::vector<std::string> pieces, bool split)
    : _Pieces(std::move(pieces)) {
    _Splitted = split ? 1 : 0;
}

// The call is counted before the end is checked, so the final refusal counts too: two pieces read
// to the end give Calls() == 3. The incoming *length is not read; the caller's buffer must hold
// the largest piece.
int ScriptedMessage::NextChunk(char* buffer, long* length) {
    ++_Calls;
    if (_Next >= _Pieces.size()) {
        return -1;
    }
    const std::string& piece = _Pieces[_Next++];
    std::memcpy(buffer, piece.data(), piece.size());
    *length = static_cast<long>(piece.size());
    return 0;
}

// The segment goes both to the shared log and to this message's own bytes. The log lives in the
// factory, which must therefore outlive its messages; their destructor writes to it as well.
int RecordingMessage::AppendSegment(char* buffer, long length) {
    _Log->Events.push_back({false, std::string(buffer, static_cast<size_t>(length))});
    Bytes.append(buffer, static_cast<size_t>(length));
    return 0;
}

// The new message starts with these bytes, so creating with "ab" and appending "cd" leaves "abcd"
// in it and two events in the log. The caller owns the result.
ZOTComMessage* RecordingFactory::CreateMessage(char* buffer, long length) {
    std::string bytes(buffer, static_cast<size_t>(length));
    Log.Events.push_back({true, bytes});
    return new RecordingMessage(&Log, bytes);
}

void DriverTest::SetUp() {
    setenv("ZOTMQ_DATA", ":memory:", 1);
    // Queues exist only once defined, as on a production queue manager.
    setenv("ZOTMQ_STRICT", "1", 1);
    unsetenv("MQSERVER");
    setenv("ZOTCOM_HOSTNAME", kHost, 1);
    mqt::Reset();
    // A failure here ends SetUp and skips the test body, but TearDown still runs.
    ASSERT_TRUE(mqt::DefineQueue(kQM, "Q1"));
    ZOTComCaptureStart();
}

void DriverTest::TearDown() {
    ZOTComCaptureStop();
    ZOTComCaptureClear();
    mqt::Reset();
}

ConnexionPtr DriverTest::Connected(ZOTComMessageFactory* factory) {
    ConnexionPtr c = NewConnexion();
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // The connection is returned even if connecting failed.
    EXPECT_EQ(c->Connect("", factory), 1);
    return c;
}

namespace {

struct Direct {
    MQHCONN Hconn = MQHC_UNUSABLE_HCONN;
    MQHOBJ Hobj = MQHO_NONE;

    explicit Direct(const std::string& queue) {
        MQLONG cc = 0;
        MQLONG rc = 0;
        MQCONN(kQM, &Hconn, &cc, &rc);
        // Only outright failure counts: a warning, such as being already connected, still comes
        // with a usable handle.
        EXPECT_NE(cc, MQCC_FAILED) << rc;
        MQOD od = MQOD_DEFAULT;
        // Copies at most 47 characters, so the last byte of the 48-byte field stays zero.
        std::strncpy(od.ObjectName, queue.c_str(), sizeof od.ObjectName - 1);
        MQOPEN(Hconn, &od, MQOO_OUTPUT, &Hobj, &cc, &rc);
        EXPECT_EQ(rc, MQRC_NONE);
    }
    // The queue is closed first because closing needs the connection that MQDISC ends.
    ~Direct() {
        MQLONG cc = 0;
        MQLONG rc = 0;
        MQCLOSE(Hconn, &Hobj, MQCO_NONE, &cc, &rc);
        MQDISC(&Hconn, &cc, &rc);
    }
};

// NODE7 becomes five characters and 19 zero bytes; a name longer than 24 bytes is cut to 24.
void FillId(MQMD& md, const std::string& host) {
    std::memset(md.MsgId, 0, sizeof md.MsgId);
    std::memcpy(md.MsgId, host.data(), std::min(host.size(), sizeof md.MsgId));
}

void PutPlainHere(const std::string& queue, const std::string& host, const std::string& data) {
    Direct d(queue);
    MQMD md = MQMD_DEFAULT;
    FillId(md, host);
    MQPMO pmo = MQPMO_DEFAULT;
    MQLONG cc = 0;
    MQLONG rc = 0;
    MQPUT(d.Hconn, d.Hobj, &md, &pmo, static_cast<MQLONG>(data.size()), data.data(), &cc, &rc);
    EXPECT_EQ(rc, MQRC_NONE);
}

void PutSegmentsHere(const std::string& queue, const std::string& host,
                     const std::vector<std::string>& segments) {
    Direct d(queue);
    MQMD md = MQMD_DEFAULT;
    // MsgFlags exists only from version 2 of the descriptor, so segment flags would be ignored
    // without this.
    md.Version = MQMD_VERSION_2;
    FillId(md, host);
    MQPMO pmo = MQPMO_DEFAULT;
    pmo.Version = MQPMO_VERSION_2;
    // Logical order makes the queue manager track the segment offsets, which this loop never sets.
    // It relies on all puts using the same open handle.
    pmo.Options = MQPMO_LOGICAL_ORDER;
    for (size_t i = 0; i < segments.size(); ++i) {
        // Three segments get SEGMENT, SEGMENT, LAST_SEGMENT; a single one is just the last. An
        // empty list puts nothing.
        md.MsgFlags = i + 1 == segments.size() ? MQMF_LAST_SEGMENT : MQMF_SEGMENT;
        MQLONG cc = 0;
        MQLONG rc = 0;
        MQPUT(d.Hconn, d.Hobj, &md, &pmo, static_cast<MQLONG>(segments[i].size()),
              segments[i].data(), &cc, &rc);
        EXPECT_EQ(rc, MQRC_NONE) << "segment " << i;
    }
}

}  // namespace

void PutPlain(const std::string& queue, const std::string& host, const std::string& data) {
    OnOwnThread([&] { PutPlainHere(queue, host, data); });
}

void PutSegments(const std::string& queue, const std::string& host,
                 const std::vector<std::string>& segments) {
    OnOwnThread([&] { PutSegmentsHere(queue, host, segments); });
}

// The reference keeps the array type, so sizeof is 24 and bounds the scan when no byte is zero.
std::string MsgIdText(const MQBYTE24& id) {
    size_t n = 0;
    while (n < sizeof id && id[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(id), n);
}

std::string Bytes(const unsigned char* p, size_t n) {
    return std::string(reinterpret_cast<const char*>(p), n);
}

std::string Pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23 because the low bits of such a generator cycle quickly: the lowest
        // byte would repeat every 256 steps. The same seed gives the same bytes.
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

long ExpectReopenedOnTheSameConnection(const mqt::Recorder& rec, ZOTComMQConnexion& c,
                                       long hconn, long before, const char* queue) {
    const auto opens = rec.Calls(mqt::Verb::Open);
    const auto closes = rec.Calls(mqt::Verb::Close);
    EXPECT_EQ(opens.size(), 1u);
    EXPECT_EQ(closes.size(), 1u);
    // Stops before indexing lists of the wrong size. Later mismatches are reported as failures,
    // but the new handle is still returned.
    if (opens.size() != 1 || closes.size() != 1) return 0;
    EXPECT_EQ(closes[0].hconn, hconn);
    EXPECT_EQ(closes[0].hobj, before);
    EXPECT_EQ(closes[0].reason, MQRC_NONE);
    EXPECT_TRUE(rec.Calls(mqt::Verb::Disc).empty()) << "the connection was not replaced";
    EXPECT_EQ(Access::HConn(c), hconn);
    const long fresh = opens[0].out_hobj;
    EXPECT_EQ(Access::CacheLocate(c, queue), fresh);
    // Expects a single connection in the whole queue manager, so the caller must have no other one
    // open.
    const auto conns = mqt::Connections();
    EXPECT_EQ(conns.size(), 1u);
    if (conns.size() == 1) {
        EXPECT_EQ(conns[0].objects, (std::vector<MQHOBJ>{static_cast<MQHOBJ>(fresh)}));
    }
    return fresh;
}

::testing::AssertionResult SamePayloads(const std::vector<std::string>& actual,
                                        const std::vector<std::string>& expected) {
    if (actual.size() != expected.size()) {
        return ::testing::AssertionFailure()
               << actual.size() << " payloads, expected " << expected.size();
    }
    for (size_t i = 0; i < actual.size(); ++i) {
        const std::string& a = actual[i];
        const std::string& e = expected[i];
        if (a.size() != e.size()) {
            return ::testing::AssertionFailure() << "payload " << i << " has " << a.size()
                                                 << " bytes, expected " << e.size();
        }
        // This form of mismatch reads as many bytes from e as a has, which the length check above
        // guarantees.
        const auto diff = std::mismatch(a.begin(), a.end(), e.begin());
        if (diff.first != a.end()) {
            return ::testing::AssertionFailure()
                   << "payload " << i << " differs first at byte " << (diff.first - a.begin());
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace drvtest
