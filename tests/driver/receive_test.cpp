// Receiving: the get descriptors, addressing by host, reassembly of segments, the reconnect
// and retry, what a failed receive writes, and the cases in which a message must not be
// handed over incomplete, cut or mixed.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "driver/link.h"
#include "tests/driver/driver_support.h"

namespace {

using namespace drvtest;

class Receiving : public DriverTest {
protected:
    // The cache is primed so that the receive's own lines come out alone.
    ZOTComMessage* Receive(ZOTComMQConnexion& c, int waitMs, const char* queue = "Q1") {
        std::string q = queue;
        (void)c.GetQueueHandle(Access::HConn(c), q.data());
        ClearCapture();
        return c.GetComMessage(q.data(), waitMs, nullptr);
    }
    static std::string Text(ZOTComMessage* m) {
        return static_cast<RecordingMessage*>(m)->Bytes;
    }
};

const char kEntry[] = "\n-> ZOTComMQConnexion::GetComMessage \n";
// GetComMessage finds the queue's handle in the cache first.
const char kLookupIn[] = "\n-> ZOTComMQConnexion::GetQueueHandle \n";
const char kLookupOut[] = "<- ZOTComMQConnexion::GetQueueHandle \n";

TEST_F(Receiving, MessageForThisHostIsTakenInOneGet) {
    RecordingFactory f;
    ConnexionPtr c = Connected(&f);
    PutPlain("Q1", kHost, "payload");
    mqt::Recorder rec;
    ZOTComMessage* m = Receive(*c, 3000);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(Text(m), "payload");
    ASSERT_EQ(f.Log.Events.size(), 1u);
    EXPECT_TRUE(f.Log.Events[0].Create);
    delete m;
    EXPECT_EQ(Debugs(), (std::vector<std::string>{kLookupIn, kLookupOut, kEntry,
                                                  "MQGET msgId is <NODE7> \n",
                                                  "MQGET Succeded\n", kEntry}));
    EXPECT_TRUE(Traces().empty());
    EXPECT_EQ(Access::Receiving(*c), 0);

    const auto gets = rec.Calls(mqt::Verb::Get);
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].buffer_length, 50000);
    const MQMD& md = *gets[0].md;
    EXPECT_EQ(md.Version, 2);
    EXPECT_EQ(md.MsgType, 8);
    EXPECT_EQ(md.Expiry, -1);
    EXPECT_EQ(md.Encoding, 546);
    EXPECT_EQ(md.Priority, -1);
    EXPECT_EQ(md.Persistence, 2);
    EXPECT_EQ(std::string(md.Format, 8), "        ");
    EXPECT_EQ(Bytes(md.MsgId, 24), std::string("NODE7") + std::string(19, '\0'));
    EXPECT_EQ(Bytes(md.CorrelId, 24), std::string(24, '\0'));
    EXPECT_EQ(Bytes(md.GroupId, 24), std::string(24, '\0'));
    EXPECT_EQ(md.MsgSeqNumber, 1);
    EXPECT_EQ(md.Offset, 0);
    EXPECT_EQ(md.MsgFlags, 0);
    EXPECT_EQ(md.OriginalLength, -1);
    const MQGMO& gmo = *gets[0].gmo;
    EXPECT_EQ(std::string(gmo.StrucId, 4), "GMO ");
    EXPECT_EQ(gmo.Version, 2);
    // MQGMO_WAIT + MQGMO_LOGICAL_ORDER + MQGMO_ALL_SEGMENTS_AVAILABLE, under syncpoint, and
    // one MQCMIT on the same connection once the message is in the factory's hands.
    EXPECT_EQ(gmo.Options, 294913 + MQGMO_SYNCPOINT);
    const auto commits = rec.Calls(mqt::Verb::Cmit);
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_EQ(commits[0].hconn, gets[0].hconn);
    EXPECT_GT(commits[0].seq, gets[0].seq);
    EXPECT_EQ(gmo.WaitInterval, 3000);
    EXPECT_EQ(gmo.MatchOptions, 1);
    EXPECT_EQ(gmo.SegmentStatus, ' ');
    EXPECT_EQ(gmo.GroupStatus, ' ');
}

TEST_F(Receiving, WaitIntervalIsPassedUnchanged) {
    RecordingFactory f;
    ConnexionPtr c = Connected(&f);
    for (int wait : {-1, 0, 17}) {
        PutPlain("Q1", kHost, "x");
        mqt::Recorder rec;
        delete Receive(*c, wait);
        const auto gets = rec.Calls(mqt::Verb::Get);
        ASSERT_EQ(gets.size(), 1u);
        EXPECT_EQ(gets[0].gmo->WaitInterval, wait);
    }
}

TEST_F(Receiving, MessageForAnotherHostStaysOnTheQueue) {
    RecordingFactory f;
    ConnexionPtr c = Connected(&f);
    PutPlain("Q1", "NODE8", "not mine");
    PutPlain("Q1", "node7", "lower case is another name");
    EXPECT_EQ(Receive(*c, 200), nullptr);
    EXPECT_EQ(mqt::QueueDepth(kQM, "Q1"), 2);
    EXPECT_TRUE(f.Log.Events.empty());
}

TEST_F(Receiving, SegmentsAreJoinedIntoOneMessage) {
    RecordingFactory f;
    ConnexionPtr c = Connected(&f);
    PutSegments("Q1", kHost, {"aaaa", "bb", "cccccc"});
    mqt::Recorder rec;
    ZOTComMessage* m = Receive(*c, 1000);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(Text(m), "aaaabbcccccc");
    delete m;
    ASSERT_EQ(f.Log.Events.size(), 3u);
    EXPECT_TRUE(f.Log.Events[0].Create);
    EXPECT_EQ(f.Log.Events[0].Bytes, "aaaa");
    EXPECT_FALSE(f.Log.Events[1].Create);
    EXPECT_EQ(f.Log.Events[1].Bytes, "bb");
    EXPECT_EQ(f.Log.Events[2].Bytes, "cccccc");
    EXPECT_EQ(Debugs(), (std::vector<std::string>{kLookupIn, kLookupOut, kEntry,
                                                  "MQGET msgId is <NODE7> \n",
                                                  "Segment 0 received \n",
                                                  "First Segment received \n",
                                                  "Segment 1 received \n",
                                                  "Last Segment received : 6\n", kEntry}));
    EXPECT_EQ(rec.Calls(mqt::Verb::Get).size(), 3u);
    EXPECT_EQ(mqt::QueueDepth(kQM, "Q1"), 0);
}

TEST_F(Receiving, FirstSegmentWithAWarningStartsTheMessage) {
    RecordingFactory f;
    ConnexionPtr c = Connected(&f);
    PutSegments("Q1", kHost, {"aaaa", "bb", "cc"});
    mqt::AddFault({.verb = mqt::Verb::Get, .comp_code = MQCC_WARNING,
                   .reason = MQRC_INCONSISTENT_UOW, .after_work = true});
    ZOTComMessage* m = Receive(*c, 1000);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(Text(m), "aaaabbcc");
    delete m;
}

TEST_F(Receiving, WithoutAFactoryMessagesAreTakenAndDropped) {
    ConnexionPtr c = Connected(nullptr);
    PutSegments("Q1", kHost, {"aaaa", "bb", "cc"});
    PutPlain("Q1", kHost, "plain");
    mqt::Recorder rec;
    EXPECT_EQ(Receive(*c, 1000), nullptr);
    EXPECT_EQ(rec.Calls(mqt::Verb::Get).size(), 3u);
    EXPECT_EQ(Receive(*c, 1000), nullptr);
    const auto debugs = Debugs();
    ASSERT_GE(debugs.size(), 5u);
    EXPECT_EQ(debugs[4], "MQGET Succeded\n");
    EXPECT_EQ(mqt::QueueDepth(kQM, "Q1"), 0);
}

TEST_F(Receiving, EmptyQueueTimesOutWithFiveTraceLines) {
    RecordingFactory f;
    ConnexionPtr c = Connected(&f);
    EXPECT_EQ(Receive(*c, 300), nullptr);
    EXPECT_EQ(Traces(), (std::vector<std::string>{"MGET failed \n",
                                                  "MQGET ended with reason code 2033\n",
                                                  "ZOTComMQConnexion::GetComMessage failed\n",
                                                  "MQGET ended with reason code 2033\n",
                                                  "giving up MQGET \n"}));
    // No exit line after giving up.
    EXPECT_EQ(Debugs(), (std::vector<std::string>{kLookupIn, kLookupOut, kEntry,
                                                  "MQGET msgId is <NODE7> \n"}));
    EXPECT_EQ(Access::Receiving(*c), 0);
}

TEST_F(Receiving, FailureWithoutAReasonIsReportedOnceWhenGivingUp) {
    RecordingFactory f;
    ConnexionPtr c = Connected(&f);
    mqt::AddFault({.verb = mqt::Verb::Get, .comp_code = MQCC_FAILED, .reason = MQRC_NONE});
    EXPECT_EQ(Receive(*c, 0), nullptr);
    EXPECT_EQ(Traces(), (std::vector<std::string>{"MGET failed \n",
                                                  "ZOTComMQConnexion::GetComMessage failed\n",
                                                  "MQGET ended with reason code 0\n",
                                                  "giving up MQGET \n"}));
}

TEST_F(Receiving, LostObjectHandleIsReopenedOnANewConnectionAndRetried) {
    RecordingFactory f;
    ConnexionPtr c = Connected(&f);
    PutPlain("Q1", kHost, "retried");
    const long oldHconn = Access::HConn(*c);
    char q[] = "Q1";
    const long oldHobj = c->GetQueueHandle(oldHconn, q);
    mqt::AddFault({.verb = mqt::Verb::Get, .reason = MQRC_HOBJ_ERROR});
    mqt::Recorder rec;
    ZOTComMessage* m = Receive(*c, 1000);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(Text(m), "retried");
    delete m;
    EXPECT_EQ(Traces(), (std::vector<std::string>{"MGET failed \n",
                                                  "MQGET ended with reason code 2019\n",
                                                  "ZOTComMQConnexion::GetComMessage failed\n",
                                                  "MQRC_HCONN_ERROR - MQRC_HOBJ_ERROR \n",
                                                  "Connect with _QMName <MONITOR_QM> \n",
                                                  "Retrying MQGET\n"}));
    EXPECT_EQ(rec.Calls(mqt::Verb::AnyConn).size(), 1u);
    const auto opens = rec.Calls(mqt::Verb::Open);
    ASSERT_EQ(opens.size(), 1u);
    // The connection is still this thread's: MQ hands it back, and it stays in _HConn; the
    // reopened handle goes into the cache.
    EXPECT_EQ(Access::HConn(*c), oldHconn);
    const auto gets = rec.Calls(mqt::Verb::Get);
    ASSERT_EQ(gets.size(), 2u);
    EXPECT_EQ(gets[1].hconn, oldHconn);
    EXPECT_EQ(gets[1].hobj, opens[0].out_hobj);
    EXPECT_NE(gets[1].hobj, oldHobj);
    EXPECT_EQ(Access::CacheLocate(*c, "Q1"), gets[1].hobj);
    EXPECT_EQ(mqt::Connections().size(), 1u);
}

TEST_F(Receiving, RetryThatFailsTooReportsItsOwnReason) {
    RecordingFactory f;
    ConnexionPtr c = Connected(&f);
    mqt::AddFault({.verb = mqt::Verb::Get, .reason = MQRC_HCONN_ERROR});
    // The first call goes to the first rule; the retry is the second rule's first.
    mqt::AddFault({.verb = mqt::Verb::Get, .reason = MQRC_GET_INHIBITED});
    EXPECT_EQ(Receive(*c, 0), nullptr);
    const auto t = Traces();
    ASSERT_EQ(t.size(), 8u);
    EXPECT_EQ(t[1], "MQGET ended with reason code 2018\n");
    EXPECT_EQ(t[6], "MQGET ended with reason code 2016\n");
    EXPECT_EQ(t[7], "giving up MQGET \n");
}

TEST_F(Receiving, LongHostNameIsCutToTheIdentifier) {
    const std::string name = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123";
    setenv("ZOTCOM_HOSTNAME", name.c_str(), 1);
    RecordingFactory f;
    ConnexionPtr c = Connected(&f);
    PutPlain("Q1", name.substr(0, 24), "for the long name");
    ZOTComMessage* m = Receive(*c, 1000);
    ASSERT_NE(m, nullptr);
    delete m;
    const auto debugs = Debugs();
    ASSERT_GE(debugs.size(), 4u);
    EXPECT_EQ(debugs[3], "MQGET msgId is <" + name.substr(0, 24) + "> \n");
}

// The host name is read again for every receive: a host renamed between two receives takes
// what is addressed to its new name and leaves what is addressed to the old one.
TEST_F(Receiving, RenamedHostReceivesUnderItsNewName) {
    RecordingFactory f;
    ConnexionPtr c = Connected(&f);
    PutPlain("Q1", "NODE9", "for the new name");
    PutPlain("Q1", kHost, "for the old name");
    auto receiveAs = [&](const char* name, int waitMs) {
        setenv("ZOTCOM_HOSTNAME", name, 1);
        mqt::Recorder rec;
        ZOTComMessage* m = Receive(*c, waitMs);
        std::string text = m != nullptr ? Text(m) : "(none)";
        delete m;
        const auto gets = rec.Calls(mqt::Verb::Get);
        EXPECT_EQ(gets.size(), 1u);
        if (!gets.empty()) {
            const char* id = reinterpret_cast<const char*>(gets[0].md->MsgId);
            text += " via " + std::string(id, strnlen(id, sizeof gets[0].md->MsgId));
        }
        return text;
    };
    EXPECT_EQ(receiveAs(kHost, 1000), "for the old name via NODE7");
    // In its canonical form: the name a sender addresses.
    EXPECT_EQ(receiveAs("node9", 1000), "for the new name via NODE9");
    PutPlain("Q1", kHost, "old name again");
    EXPECT_EQ(receiveAs("NODE9", 0), "(none) via NODE9");
    EXPECT_EQ(receiveAs(kHost, 1000), "old name again via NODE7");
}

// MQ leaves a message longer than the buffer on the queue and reports its length: it must
// come whole, never cut to what the buffer holds, and never block the queue.
TEST_F(Receiving, MessageLongerThanTheBufferArrivesWhole) {
    RecordingFactory f;
    ConnexionPtr c = Connected(&f);
    const std::string big = Pattern(123457, 9);
    PutPlain("Q1", kHost, big);
    PutPlain("Q1", kHost, "next");
    ZOTComMessage* m = Receive(*c, 1000);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(SamePayloads({Text(m)}, {big}));
    ASSERT_EQ(f.Log.Events.size(), 1u);
    EXPECT_EQ(f.Log.Events[0].Bytes.size(), big.size());
    delete m;
    m = Receive(*c, 1000);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(Text(m), "next");
    delete m;
}

// After the reconnect the caller's old object handle belongs to the old connection: the
// segments still to come must be got on the new handles.
TEST_F(Receiving, RemainingSegmentsAreGotOnTheReconnectedHandles) {
    RecordingFactory f;
    ConnexionPtr c = Connected(&f);
    PutSegments("Q1", kHost, {"aaaa", "bb", "cc"});
    mqt::AddFault({.verb = mqt::Verb::Get, .reason = MQRC_HOBJ_ERROR});
    mqt::Recorder rec;
    ZOTComMessage* m = Receive(*c, 1000);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(Text(m), "aaaabbcc");
    delete m;
    const auto gets = rec.Calls(mqt::Verb::Get);
    ASSERT_EQ(gets.size(), 4u);
    for (size_t i = 1; i < gets.size(); ++i) {
        EXPECT_EQ(gets[i].hconn, gets[1].hconn);
        EXPECT_EQ(gets[i].hobj, gets[1].hobj);
        EXPECT_EQ(gets[i].reason, MQRC_NONE);
    }
}

// A reconnect in the middle of a segmented message cannot reach its other segments in
// order; a retry would take the first segment of the next message and append it. The receive
// backs its segments out instead, and the next one has the message whole.
TEST_F(Receiving, ReconnectInsideASegmentedMessageBacksItOutInsteadOfMixingMessages) {
    RecordingFactory f;
    ConnexionPtr c = Connected(&f);
    PutSegments("Q1", kHost, {"X1", "X2", "X3"});
    PutSegments("Q1", kHost, {"Y1", "Y2"});
    mqt::AddFault({.verb = mqt::Verb::Get, .nth = 2, .reason = MQRC_CONNECTION_BROKEN,
                   .break_connection = true});
    EXPECT_EQ(Receive(*c, 500), nullptr);
    const auto t = Traces();
    ASSERT_GE(t.size(), 2u);
    EXPECT_EQ(t[t.size() - 2], "MQGET connection lost within a segmented message, message backed out\n");
    EXPECT_EQ(t.back(), "giving up MQGET \n");
    EXPECT_EQ(f.Log.Deleted, 1);
    EXPECT_EQ(std::find(t.begin(), t.end(), "Retrying MQGET\n"), t.end());

    // Each message arrives whole and alone, the interrupted one first.
    for (const char* whole : {"X1X2X3", "Y1Y2"}) {
        ZOTComMessage* m = Receive(*c, 500);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(Text(m), whole);
        delete m;
    }
}

// A lost queue handle on a connection that is still live: the reconnect hands back that same
// connection (MQ gives a thread its own again), the queue is reopened and the cache takes the
// new handle. The handle it replaces still answers and must be closed, once; left open, every
// such failure would add one until the connection ends.
TEST_F(Receiving, ReopenOnTheSameConnectionClosesTheCachedHandleItReplaces) {
    RecordingFactory f;
    ConnexionPtr c = Connected(&f);
    char q[] = "Q1";
    const long hconn = Access::HConn(*c);
    long cached = c->GetQueueHandle(hconn, q);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const std::string payload = "after " + std::to_string(i);
        PutPlain("Q1", kHost, payload);
        mqt::AddFault({.verb = mqt::Verb::Get, .hobj = static_cast<MQHOBJ>(cached),
                       .reason = MQRC_HOBJ_ERROR});
        mqt::Recorder rec;
        ZOTComMessage* m = c->GetComMessage(q, 1000, nullptr);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(Text(m), payload);
        delete m;
        cached = ExpectReopenedOnTheSameConnection(rec, *c, hconn, cached, "Q1");
        ASSERT_NE(cached, 0);
    }
}

// The reconnect after a lost queue handle hands back the same live connection but the reopen
// is refused, for any of the transient reasons: that receive fails, and the handle it gave up
// is closed. The next receive must open the queue again rather than get through the closed
// handle, fail, and reconnect once more.
TEST_F(Receiving, ReceiveAfterARefusedReopenOpensTheQueueAgain) {
    for (MQLONG refusal : {MQRC_HCONN_ERROR, MQRC_HOBJ_ERROR, MQRC_NO_MSG_AVAILABLE,
                           MQRC_TRUNCATED_MSG_FAILED, MQRC_UNKNOWN_OBJECT_NAME}) {
        SCOPED_TRACE(refusal);
        RecordingFactory f;
        ConnexionPtr c = Connected(&f);
        char q[] = "Q1";
        const long given = c->GetQueueHandle(Access::HConn(*c), q);
        ASSERT_NE(given, 0);
        mqt::AddFault({.verb = mqt::Verb::Get, .hobj = static_cast<MQHOBJ>(given),
                       .reason = MQRC_HOBJ_ERROR});
        const int reopen = mqt::AddFault({.verb = mqt::Verb::Open, .reason = refusal});
        EXPECT_EQ(c->GetComMessage(q, 0, nullptr), nullptr);
        EXPECT_EQ(mqt::FaultHits(reopen), 1);
        EXPECT_EQ(Access::CacheLocate(*c, "Q1"), 0) << "the closed handle is still cached";

        PutPlain("Q1", kHost, "next");
        mqt::Recorder rec;
        ZOTComMessage* m = c->GetComMessage(q, 1000, nullptr);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(Text(m), "next");
        delete m;
        const auto calls = rec.Calls();
        ASSERT_EQ(calls.size(), 3u);
        EXPECT_EQ(calls[0].verb, mqt::Verb::Open);
        EXPECT_EQ(calls[0].reason, MQRC_NONE);
        EXPECT_EQ(calls[1].verb, mqt::Verb::Get);
        EXPECT_EQ(calls[1].hobj, calls[0].out_hobj);
        EXPECT_EQ(calls[1].reason, MQRC_NONE);
        EXPECT_EQ(calls[2].verb, mqt::Verb::Cmit);
        EXPECT_EQ(Access::CacheLocate(*c, "Q1"), calls[0].out_hobj);
        mqt::ClearFaults();
    }
}

// A receive that reconnects onto a new connection leaves it in _HConn: every handle cached for
// the old connection is stale, and a later send to another queue must open that queue anew on
// the new connection instead of putting through the old handle (which fails, and the send
// with it).
TEST_F(Receiving, ReconnectOntoANewConnectionForgetsEveryQueueCachedForTheOldOne) {
    const std::vector<std::string> others = {"Q2", "Q3", "Q4"};
    for (const std::string& name : others) ASSERT_TRUE(mqt::DefineQueue(kQM, name));
    RecordingFactory f;
    ConnexionPtr c = Connected(&f);
    char host[] = "NODE7";
    std::vector<long> stale;
    for (const std::string& name : others) {
        ScriptedMessage first({"first to " + name}, false);
        std::string q = name;
        ASSERT_EQ(c->PutComMessage(first, q.data(), host, nullptr), 1);
        stale.push_back(Access::CacheLocate(*c, name.c_str()));
        ASSERT_NE(stale.back(), 0);
    }
    const long oldHconn = Access::HConn(*c);
    PutPlain("Q1", kHost, "through the break");
    ASSERT_TRUE(mqt::BreakConnection(static_cast<MQHCONN>(oldHconn)));
    ZOTComMessage* m = Receive(*c, 1000);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(Text(m), "through the break");
    delete m;
    const long newHconn = Access::HConn(*c);
    ASSERT_NE(newHconn, oldHconn);
    for (const std::string& name : others) {
        EXPECT_EQ(Access::CacheLocate(*c, name.c_str()), 0) << name << " kept a stale handle";
    }

    mqt::Recorder rec;
    for (const std::string& name : others) {
        SCOPED_TRACE(name);
        ClearCapture();
        ScriptedMessage later({"later to " + name}, false);
        std::string q = name;
        EXPECT_EQ(c->PutComMessage(later, q.data(), host, nullptr), 1);
        EXPECT_TRUE(Traces().empty());
        EXPECT_EQ(mqt::QueueDepth(kQM, name), 2);
    }
    const auto puts = rec.Calls(mqt::Verb::Put);
    ASSERT_EQ(puts.size(), others.size());
    for (const auto& put : puts) {
        EXPECT_EQ(put.hconn, newHconn);
        EXPECT_EQ(put.reason, MQRC_NONE);
        EXPECT_EQ(std::find(stale.begin(), stale.end(), static_cast<long>(put.hobj)), stale.end());
    }
    EXPECT_TRUE(rec.Calls(mqt::Verb::AnyConn).empty()) << "no further reconnect";
}

// Without keeping the new connection every later receive would reconnect again, each time
// leaving a connection open that nobody ends.
TEST_F(Receiving, ReconnectedReceiveKeepsItsConnectionForTheNextOne) {
    RecordingFactory f;
    ConnexionPtr c = Connected(&f);
    char q[] = "Q1";
    ASSERT_NE(c->GetQueueHandle(Access::HConn(*c), q), 0);
    ASSERT_TRUE(mqt::BreakConnection(static_cast<MQHCONN>(Access::HConn(*c))));
    PutPlain("Q1", kHost, "one");
    PutPlain("Q1", kHost, "two");
    mqt::Recorder rec;
    ZOTComMessage* m = Receive(*c, 1000);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(Text(m), "one");
    delete m;
    const auto traces = Traces();
    ASSERT_GE(traces.size(), 4u);
    EXPECT_EQ(traces[3], "MQRC_CONNECTION_BROKEN \n");
    EXPECT_EQ(rec.Calls(mqt::Verb::AnyConn).size(), 1u);
    m = Receive(*c, 1000);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(Text(m), "two");
    delete m;
    EXPECT_EQ(rec.Calls(mqt::Verb::AnyConn).size(), 1u);
    EXPECT_TRUE(Traces().empty());
    int live = 0;
    for (const auto& info : mqt::Connections()) live += info.broken ? 0 : 1;
    EXPECT_EQ(live, 1);
}

// A receive on a connection of its own (the listener's) keeps the new handles for itself and
// leaves the cache alone: a handle of one connection fails every call on another.
TEST_F(Receiving, ReceiveOnItsOwnConnectionAdoptsTheNewHandlesOutsideTheCache) {
    RecordingFactory f;
    ConnexionPtr c = Connected(&f);
    char q[] = "Q1";
    const long cached = c->GetQueueHandle(Access::HConn(*c), q);
    PutPlain("Q1", kHost, "mine");
    PutPlain("Q1", kHost, "again");
    OnOwnThread([&] {
        long own = ZOT_UNUSABLE_HCONN;
        ASSERT_EQ(c->Connect(&own), 0);
        long ownObj = c->ReOpenQueue(own, q, 0);
        const long oldOwn = own;
        ASSERT_TRUE(mqt::BreakConnection(static_cast<MQHCONN>(own)));
        ZOTComMessage* m =
            zotdrv::Link(*c, zotdrv::LinkOwner::Listener, &own, &ownObj).Receive(q, 1000);
        ASSERT_NE(m, nullptr);
        delete m;
        EXPECT_NE(own, oldOwn);
        EXPECT_EQ(Access::CacheLocate(*c, "Q1"), cached);
        // The adopted handles work without another reconnect.
        mqt::Recorder rec;
        m = zotdrv::Link(*c, zotdrv::LinkOwner::Listener, &own, &ownObj).Receive(q, 1000);
        ASSERT_NE(m, nullptr);
        delete m;
        EXPECT_TRUE(rec.Calls(mqt::Verb::AnyConn).empty());
        MQHCONN h = static_cast<MQHCONN>(own);
        MQLONG cc = 0;
        MQLONG rc = 0;
        MQDISC(&h, &cc, &rc);
    });
    EXPECT_EQ(Access::CacheLocate(*c, "Q1"), cached);
}

// GetThrComMessage leaves the caller's handles as they are; a connection it made for its
// retry is ended before it returns, not left open for nobody.
TEST_F(Receiving, ReceiveOnGivenHandlesEndsTheConnectionItMade) {
    RecordingFactory f;
    ConnexionPtr c = Connected(&f);
    char q[] = "Q1";
    const long hconn = Access::HConn(*c);
    const long hobj = c->GetQueueHandle(hconn, q);
    PutPlain("Q1", kHost, "given");
    ASSERT_TRUE(mqt::BreakConnection(static_cast<MQHCONN>(hconn)));
    mqt::Recorder rec;
    ZOTComMessage* m = c->GetThrComMessage(hconn, hobj, q, 1000);
    ASSERT_NE(m, nullptr);
    delete m;
    EXPECT_EQ(Access::HConn(*c), hconn);
    EXPECT_EQ(Access::CacheLocate(*c, "Q1"), hobj);
    const auto conns = rec.Calls(mqt::Verb::AnyConn);
    ASSERT_EQ(conns.size(), 1u);
    for (const auto& info : mqt::Connections()) EXPECT_NE(info.hconn, conns[0].out_hconn);
}

// A lost queue handle on a connection that is still live: the retry's connect hands back the
// same connection (MQ gives a thread its own again) and the queue is opened anew. Nobody
// adopts that handle from GetThrComMessage, so the receive must close it, whatever the retried
// get finds; left open, every such receive would add one.
TEST_F(Receiving, ReceiveOnGivenHandlesClosesTheQueueHandleItReopened) {
    struct Case {
        const char* What;
        bool Message;
    } cases[] = {{"a message after the retry", true}, {"nothing after the retry", false}};
    RecordingFactory f;
    ConnexionPtr c = Connected(&f);
    char q[] = "Q1";
    const long hconn = Access::HConn(*c);
    const long hobj = c->GetQueueHandle(hconn, q);
    auto openObjects = [hconn]() -> long {
        for (const auto& info : mqt::Connections()) {
            if (info.hconn == hconn) return static_cast<long>(info.objects.size());
        }
        return -1;
    };
    ASSERT_EQ(openObjects(), 1);
    for (const Case& k : cases) {
        for (int i = 0; i < 5; ++i) {
            const std::string payload = "m" + std::to_string(i);
            if (k.Message) PutPlain("Q1", kHost, payload);
            const int rule = mqt::AddFault({.verb = mqt::Verb::Get,
                                            .hobj = static_cast<MQHOBJ>(hobj),
                                            .reason = MQRC_HOBJ_ERROR});
            mqt::Recorder rec;
            ZOTComMessage* m = c->GetThrComMessage(hconn, hobj, q, k.Message ? 1000 : 0);
            EXPECT_EQ(mqt::FaultHits(rule), 1) << k.What;
            EXPECT_EQ(rec.Calls(mqt::Verb::Open).size(), 1u) << k.What << ": reopened once";
            if (k.Message) {
                ASSERT_NE(m, nullptr) << k.What;
                EXPECT_EQ(Text(m), payload);
            } else {
                EXPECT_EQ(m, nullptr) << k.What;
            }
            delete m;
            EXPECT_EQ(openObjects(), 1) << k.What << ", receive " << i;
            mqt::RemoveFault(rule);
        }
    }
    // The caller's handles and the cache are as they were.
    EXPECT_EQ(Access::HConn(*c), hconn);
    EXPECT_EQ(Access::CacheLocate(*c, "Q1"), hobj);
    PutPlain("Q1", kHost, "still works");
    ZOTComMessage* m = c->GetThrComMessage(hconn, hobj, q, 1000);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(Text(m), "still works");
    delete m;
}

// Both the caller's thread and a listener's receive write _Receiving.
TEST_F(Receiving, ReceivesOnTwoThreadsAtOnceAreSafe) {
    ZOTComByteMessageFactory f;
    ConnexionPtr c = Connected(&f);
    for (int i = 0; i < 20; ++i) PutPlain("Q1", kHost, "m" + std::to_string(i));
    std::atomic<int> got{0};
    std::thread other([&] {
        long own = ZOT_UNUSABLE_HCONN;
        ASSERT_EQ(c->Connect(&own), 0);
        char q[] = "Q1";
        long ownObj = c->ReOpenQueue(own, q, 0);
        for (;;) {
            ZOTComMessage* m =
                zotdrv::Link(*c, zotdrv::LinkOwner::Listener, &own, &ownObj).Receive(q, 100);
            if (m == nullptr) break;
            ++got;
            delete m;
        }
        MQHCONN h = static_cast<MQHCONN>(own);
        MQLONG cc = 0;
        MQLONG rc = 0;
        MQDISC(&h, &cc, &rc);
    });
    char q[] = "Q1";
    for (;;) {
        ZOTComMessage* m = c->GetComMessage(q, 100, nullptr);
        if (m == nullptr) break;
        ++got;
        delete m;
    }
    other.join();
    EXPECT_EQ(got.load(), 20);
    EXPECT_EQ(Access::Receiving(*c), 0);
}

}  // namespace
