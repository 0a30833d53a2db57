// Sending: the descriptors and options of the puts, the pieces and segments, the host-name
// rule as it reaches MQ, the reconnect and repeat, and what a failed send reports and leaves.
#include <algorithm>
#include <cstring>

#include "tests/driver/driver_support.h"

namespace {

using namespace drvtest;

class Sending : public DriverTest {
protected:
    int Send(ZOTComMQConnexion& c, ZOTComMessage& m, const char* host = kHost,
             const char* queue = "Q1", char* reserved = nullptr) {
        std::string q = queue;
        std::string h = host == nullptr ? "" : host;
        return c.PutComMessage(m, q.data(), host == nullptr ? nullptr : h.data(), reserved);
    }
    // Everything for this host on Q1, received through a fresh connection.
    std::vector<std::string> ReceiveAll(int waitMs = 0) {
        ZOTComByteMessageFactory f;
        ConnexionPtr r = Connected(&f);
        std::vector<std::string> out;
        char q[] = "Q1";
        for (;;) {
            ZOTComMessage* m = r->GetComMessage(q, waitMs, nullptr);
            if (m == nullptr) break;
            auto* b = static_cast<ZOTComByteMessage*>(m);
            out.emplace_back(b->Data() == nullptr ? "" : std::string(b->Data(), b->Length()));
            delete m;
        }
        return out;
    }
};

const std::vector<std::string> kGivingUp2019 = {
    "MQPUT ended with reason code 2019\n", "ZOTComMQConnexion::PutComMessage failed\n",
    "MQPUT ended with reason code 2019\n", "ZOTComMQConnexion::PutComMessage failed\n",
    "giving up MQPUT\n"};

TEST_F(Sending, NullHostFailsBeforeAnythingIsRead) {
    ConnexionPtr c = Connected();
    ScriptedMessage m({"abc"}, false);
    ClearCapture();
    mqt::Recorder rec;
    EXPECT_EQ(Send(*c, m, nullptr), kEFail);
    EXPECT_EQ(m.Calls(), 0);
    EXPECT_TRUE(rec.Calls(mqt::Verb::Put).empty());
    EXPECT_EQ(Traces(), (std::vector<std::string>{
                            "ZOTComMQConnexion::PutComMessage failed because host is NULL\n"}));
    EXPECT_EQ(Debugs(), (std::vector<std::string>{"\n-> ZOTComMQConnexion::PutComMessage \n"}));
    EXPECT_EQ(CommOuts(), (std::vector<std::string>{"ZOTComMQConnexion::PutComMessage"}));
}

struct IdCase {
    std::string Host;
    std::string Id;  // MsgId text as put (24 bytes at most, zero-padded)
};

TEST_F(Sending, HostNameBecomesTheMessageIdentifier) {
    const std::vector<IdCase> cases = {
        {"node7", "NODE7"},
        {"Node7", "Node7"},
        {"nODE7", "NODE7"},
        {"7node", "7node"},
        {"", ""},
        {"abcdefghijklmnopqrstuvwxyz0123", "ABCDEFGHIJKLMNOPQRSTUVWX"},
        {std::string(300, 'h'), std::string(24, 'H')},  // longer than the host copy
    };
    ConnexionPtr c = Connected();
    for (const IdCase& k : cases) {
        ScriptedMessage m({"x"}, false);
        ClearCapture();
        mqt::Recorder rec;
        EXPECT_EQ(Send(*c, m, k.Host.c_str()), 1) << k.Host;
        const auto puts = rec.Calls(mqt::Verb::Put);
        ASSERT_EQ(puts.size(), 1u);
        std::string padded = k.Id;
        padded.resize(24, '\0');
        EXPECT_EQ(Bytes(puts[0].md->MsgId, 24), padded) << k.Host;
        const auto debugs = Debugs();
        ASSERT_GE(debugs.size(), 2u);
        EXPECT_EQ(debugs[1], "MQPUT msgId is <" + k.Id + "> \n");
    }
}

TEST_F(Sending, UnsplitMessageInOnePieceIsOnePersistentMessage) {
    ConnexionPtr c = Connected();
    ScriptedMessage m({"hello"}, false);
    ClearCapture();
    mqt::Recorder rec;
    EXPECT_EQ(Send(*c, m, "node7", "Q1", nullptr), 1);
    EXPECT_EQ(m.Calls(), 2);
    const auto puts = rec.Calls(mqt::Verb::Put);
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].data, "hello");
    EXPECT_EQ(puts[0].buffer_length, 5);
    EXPECT_EQ(puts[0].hconn, Access::HConn(*c));
    const MQMD& md = *puts[0].md;
    EXPECT_EQ(std::string(md.StrucId, 4), "MD  ");
    EXPECT_EQ(md.Version, 1);
    EXPECT_EQ(md.Report, 0);
    EXPECT_EQ(md.MsgType, 8);
    EXPECT_EQ(md.Expiry, -1);
    EXPECT_EQ(md.Feedback, 0);
    EXPECT_EQ(md.Encoding, 546);
    EXPECT_EQ(md.CodedCharSetId, 0);
    EXPECT_EQ(std::string(md.Format, 8), "        ");
    EXPECT_EQ(md.Priority, -1);
    EXPECT_EQ(md.Persistence, 1);
    EXPECT_EQ(Bytes(md.MsgId, 24), std::string("NODE7") + std::string(19, '\0'));
    EXPECT_EQ(Bytes(md.CorrelId, 24), std::string(24, '\0'));
    EXPECT_EQ(md.BackoutCount, 0);
    EXPECT_EQ(std::string(md.ReplyToQ, 48), std::string(48, '\0'));
    EXPECT_EQ(md.PutApplType, 0);
    const MQPMO& pmo = *puts[0].pmo;
    EXPECT_EQ(std::string(pmo.StrucId, 4), "PMO ");
    EXPECT_EQ(pmo.Version, 1);
    EXPECT_EQ(pmo.Options, 0);
    EXPECT_EQ(pmo.Timeout, -1);
    EXPECT_EQ(pmo.Context, 0);

    EXPECT_EQ(Debugs(), (std::vector<std::string>{
                            "\n-> ZOTComMQConnexion::PutComMessage \n",
                            "MQPUT msgId is <NODE7> \n",
                            "1 Putting message with size : 5\n",
                            "\n-> ZOTComMQConnexion::GetQueueHandle \n",
                            "target queue is Q1\n",
                            "<- ZOTComMQConnexion::GetQueueHandle \n",
                            "<- ZOTComMQConnexion::PutComMessage \n"}));
    EXPECT_TRUE(Traces().empty());
    EXPECT_EQ(ReceiveAll(), (std::vector<std::string>{"hello"}));
}

TEST_F(Sending, UnsplitPiecesGoAsMessagesOfTheirOwn) {
    ConnexionPtr c = Connected();
    char reserved[] = "anything";
    ScriptedMessage m({"one", "", "three"}, false);
    ClearCapture();
    mqt::Recorder rec;
    EXPECT_EQ(Send(*c, m, kHost, "Q1", reserved), 1);
    EXPECT_EQ(m.Calls(), 4);
    const auto puts = rec.Calls(mqt::Verb::Put);
    ASSERT_EQ(puts.size(), 3u);
    for (const auto& p : puts) {
        EXPECT_EQ(MsgIdText(p.md->MsgId), kHost);
        EXPECT_EQ(p.md->MsgFlags, 0);
    }
    EXPECT_EQ(puts[1].buffer_length, 0);
    const auto d = Debugs();
    EXPECT_NE(std::find(d.begin(), d.end(), "1 Putting message with size : 3\n"), d.end());
    EXPECT_NE(std::find(d.begin(), d.end(), "2 Putting message with size : 0\n"), d.end());
    EXPECT_NE(std::find(d.begin(), d.end(), "3 Putting message with size : 5\n"), d.end());
    // The queue was opened once and its handle reused for every piece.
    EXPECT_EQ(rec.Calls(mqt::Verb::Open).size(), 1u);
    EXPECT_EQ(ReceiveAll(), (std::vector<std::string>{"one", "", "three"}));
}

TEST_F(Sending, SplitMessageGoesAsSegmentsOfOneLogicalMessage) {
    ConnexionPtr c = Connected();
    const std::string a = Pattern(50000, 1);
    const std::string b = Pattern(50000, 2);
    const std::string t = Pattern(1200, 3);
    ScriptedMessage m({a, b, t, ""}, true);
    mqt::Recorder rec;
    EXPECT_EQ(Send(*c, m), 1);
    EXPECT_EQ(m.Calls(), 5);
    const auto puts = rec.Calls(mqt::Verb::Put);
    ASSERT_EQ(puts.size(), 4u);
    const std::vector<MQLONG> flags = {2, 2, 2, 4};
    const std::vector<MQLONG> lengths = {50000, 50000, 1200, 0};
    for (size_t i = 0; i < puts.size(); ++i) {
        EXPECT_EQ(puts[i].md->MsgFlags, flags[i]) << i;
        EXPECT_EQ(puts[i].buffer_length, lengths[i]) << i;
        EXPECT_EQ(puts[i].md->Version, 2);
        EXPECT_EQ(puts[i].md->Persistence, 2);
        EXPECT_EQ(puts[i].pmo->Version, 2);
        // Logical order, under syncpoint: the message is seen whole or not at all; each put
        // answers at once, MQSTAT tells before the commit whether every one was put.
        EXPECT_EQ(puts[i].pmo->Options, MQPMO_LOGICAL_ORDER | MQPMO_SYNCPOINT | MQPMO_ASYNC_RESPONSE);
        EXPECT_EQ(puts[i].reason, MQRC_NONE);
    }
    const auto commits = rec.Calls(mqt::Verb::Cmit);
    ASSERT_EQ(commits.size(), 1u) << "one unit of work, committed after the last segment";
    EXPECT_GT(commits[0].seq, puts.back().seq);
    EXPECT_EQ(commits[0].hconn, puts.back().hconn);
    EXPECT_TRUE(rec.Calls(mqt::Verb::Back).empty());
    EXPECT_TRUE(SamePayloads(ReceiveAll(), {a + b + t}));
}

// A plain message keeps its put outside any unit of work: nothing to commit.
TEST_F(Sending, UnsplitMessageNeedsNoCommit) {
    ConnexionPtr c = Connected();
    ScriptedMessage m({"one", "two"}, false);
    mqt::Recorder rec;
    EXPECT_EQ(Send(*c, m), 1);
    for (const auto& put : rec.Calls(mqt::Verb::Put)) EXPECT_EQ(put.pmo->Options, MQPMO_NONE);
    EXPECT_TRUE(rec.Calls(mqt::Verb::Cmit).empty());
    EXPECT_TRUE(rec.Calls(mqt::Verb::Back).empty());
}

// MQ refuses an empty segment that is not the last: the send fails and says so.
TEST_F(Sending, SplitMessageWithAnEmptyFirstPieceFails) {
    ConnexionPtr c = Connected();
    ScriptedMessage m({"", "abc", ""}, true);
    mqt::Recorder rec;
    EXPECT_EQ(Send(*c, m), kEFail);
    const auto puts = rec.Calls(mqt::Verb::Put);
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].md->MsgFlags, MQMF_SEGMENT);
    EXPECT_EQ(puts[0].reason, MQRC_SEGMENT_LENGTH_ZERO);
}

// A send that could not put its message used to report success.
TEST_F(Sending, PutRefusedForAnotherReasonIsNotRepeatedAndFails) {
    ConnexionPtr c = Connected();
    ScriptedMessage m({"one", "two"}, false);
    mqt::AddFault({.verb = mqt::Verb::Put, .reason = MQRC_HOBJ_ERROR});
    ClearCapture();
    mqt::Recorder rec;
    EXPECT_EQ(Send(*c, m), kEFail);
    EXPECT_EQ(Traces(), kGivingUp2019);
    EXPECT_EQ(rec.Calls(mqt::Verb::Put).size(), 1u);
    EXPECT_TRUE(rec.Calls(mqt::Verb::AnyConn).empty());
    EXPECT_EQ(m.Calls(), 2);  // one more after the failure, then nothing
    EXPECT_EQ(Debugs().back(), "<- ZOTComMQConnexion::PutComMessage \n");
}

TEST_F(Sending, InvalidConnectionHandleIsReconnectedAndThePieceRepeated) {
    ConnexionPtr c = Connected();
    const long before = Access::HConn(*c);
    char q[] = "Q1";
    ASSERT_NE(c->GetQueueHandle(before, q), 0);
    // The handle stops being a connection behind the object's back.
    MQHCONN gone = static_cast<MQHCONN>(before);
    MQLONG cc = 0;
    MQLONG rc = 0;
    MQDISC(&gone, &cc, &rc);
    ASSERT_EQ(rc, MQRC_NONE);
    ScriptedMessage m({"one", "two"}, false);
    ClearCapture();
    mqt::Recorder rec;
    EXPECT_EQ(Send(*c, m), 1);
    EXPECT_EQ(Traces(), (std::vector<std::string>{"MQPUT ended with reason code 2018\n",
                                                  "ZOTComMQConnexion::PutComMessage failed\n",
                                                  "MQRC_HCONN_ERROR \n",
                                                  "Connect with _QMName <MONITOR_QM> \n",
                                                  "Retrying MQPUT\n"}));
    const auto puts = rec.Calls(mqt::Verb::Put);
    ASSERT_EQ(puts.size(), 3u);
    EXPECT_NE(Access::HConn(*c), before);
    EXPECT_EQ(puts[1].hconn, Access::HConn(*c));
    EXPECT_EQ(puts[1].data, "one");
    // The next piece looks its handle up again and finds the reopened one.
    EXPECT_EQ(puts[2].hconn, Access::HConn(*c));
    EXPECT_EQ(puts[2].hobj, puts[1].hobj);
    EXPECT_EQ(Access::CacheLocate(*c, "Q1"), puts[1].hobj);
    EXPECT_EQ(ReceiveAll(), (std::vector<std::string>{"one", "two"}));
}

TEST_F(Sending, RepeatThatFailsTooGivesUp) {
    ConnexionPtr c = Connected();
    ScriptedMessage m({"one", "two"}, false);
    mqt::AddFault({.verb = mqt::Verb::Put, .times = 2, .reason = MQRC_HCONN_ERROR});
    ClearCapture();
    EXPECT_EQ(Send(*c, m), kEFail);
    EXPECT_EQ(Traces(), (std::vector<std::string>{"MQPUT ended with reason code 2018\n",
                                                  "ZOTComMQConnexion::PutComMessage failed\n",
                                                  "MQRC_HCONN_ERROR \n",
                                                  "Connect with _QMName <MONITOR_QM> \n",
                                                  "Retrying MQPUT\n",
                                                  "MQPUT ended with reason code 2018\n",
                                                  "ZOTComMQConnexion::PutComMessage failed\n",
                                                  "giving up MQPUT\n"}));
    EXPECT_EQ(mqt::QueueDepth(kQM, "Q1"), 0);
}

// The connection is still live when the put answers 2018: the reconnect gets that same
// connection back and the queue is reopened for the repeat. The cached handle that the new
// one replaces must be closed, once, or each such failure leaves one more open.
TEST_F(Sending, RepeatOnTheSameConnectionClosesTheCachedHandleItReplaces) {
    ConnexionPtr c = Connected();
    char q[] = "Q1";
    const long hconn = Access::HConn(*c);
    const long before = c->GetQueueHandle(hconn, q);
    ScriptedMessage m({"one"}, false);
    mqt::AddFault({.verb = mqt::Verb::Put, .reason = MQRC_HCONN_ERROR});
    mqt::Recorder rec;
    EXPECT_EQ(Send(*c, m), 1);
    EXPECT_NE(ExpectReopenedOnTheSameConnection(rec, *c, hconn, before, "Q1"), 0);
    EXPECT_EQ(ReceiveAll(), (std::vector<std::string>{"one"}));
}

// The reconnect hands back the same live connection but the reopen is refused, for any of the
// transient reasons: that send fails, and the handle it gave up is closed. Left in the cache,
// that closed handle would fail every later send to the queue with 2019, which a put does not
// recover from; the next send must open the queue again and go out.
TEST_F(Sending, SendAfterARefusedReopenOpensTheQueueAgain) {
    for (MQLONG refusal : {MQRC_HCONN_ERROR, MQRC_HOBJ_ERROR, MQRC_NO_MSG_AVAILABLE,
                           MQRC_TRUNCATED_MSG_FAILED, MQRC_UNKNOWN_OBJECT_NAME}) {
        SCOPED_TRACE(refusal);
        ASSERT_EQ(mqt::PurgeQueue(kQM, "Q1"), 0);
        ConnexionPtr c = Connected();
        char q[] = "Q1";
        const long given = c->GetQueueHandle(Access::HConn(*c), q);
        ASSERT_NE(given, 0);
        mqt::AddFault({.verb = mqt::Verb::Put, .reason = MQRC_HCONN_ERROR});
        const int reopen = mqt::AddFault({.verb = mqt::Verb::Open, .reason = refusal});
        ScriptedMessage lost({"lost"}, false);
        EXPECT_EQ(Send(*c, lost), kEFail);
        EXPECT_EQ(mqt::FaultHits(reopen), 1);
        EXPECT_EQ(Access::CacheLocate(*c, "Q1"), 0) << "the closed handle is still cached";

        mqt::Recorder rec;
        ScriptedMessage next({"next"}, false);
        EXPECT_EQ(Send(*c, next), 1);
        const auto calls = rec.Calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].verb, mqt::Verb::Open);
        EXPECT_EQ(calls[0].reason, MQRC_NONE);
        EXPECT_NE(calls[0].out_hobj, static_cast<MQHOBJ>(given));
        EXPECT_EQ(calls[1].verb, mqt::Verb::Put);
        EXPECT_EQ(calls[1].hobj, calls[0].out_hobj);
        EXPECT_EQ(calls[1].reason, MQRC_NONE);
        EXPECT_EQ(Access::CacheLocate(*c, "Q1"), calls[0].out_hobj);
        EXPECT_EQ(ReceiveAll(), (std::vector<std::string>{"next"}));
        mqt::ClearFaults();
    }
}

// A real lost link answers 2009, not 2018: without a reconnect on it a send never recovers.
TEST_F(Sending, LostLinkIsReconnectedAndThePieceRepeated) {
    ConnexionPtr c = Connected();
    ScriptedMessage first({"before"}, false);
    ASSERT_EQ(Send(*c, first), 1);
    ASSERT_TRUE(mqt::BreakConnection(static_cast<MQHCONN>(Access::HConn(*c))));
    ScriptedMessage m({"after"}, false);
    ClearCapture();
    EXPECT_EQ(Send(*c, m), 1);
    const auto t = Traces();
    ASSERT_GE(t.size(), 3u);
    EXPECT_EQ(t[0], "MQPUT ended with reason code 2009\n");
    EXPECT_EQ(t[2], "MQRC_CONNECTION_BROKEN \n");
    EXPECT_EQ(t.back(), "Retrying MQPUT\n");
    EXPECT_EQ(ReceiveAll(), (std::vector<std::string>{"before", "after"}));
}

// After the reconnect every handle cached for the old connection is stale: a later send to
// another queue must not be put through one of them.
TEST_F(Sending, ReconnectForgetsTheHandlesOfTheOldConnection) {
    ASSERT_TRUE(mqt::DefineQueue(kQM, "Q2"));
    ConnexionPtr c = Connected();
    ScriptedMessage a({"a"}, false);
    ScriptedMessage b({"b"}, false);
    ASSERT_EQ(Send(*c, a, kHost, "Q1"), 1);
    ASSERT_EQ(Send(*c, b, kHost, "Q2"), 1);
    MQHCONN gone = static_cast<MQHCONN>(Access::HConn(*c));
    MQLONG cc = 0;
    MQLONG rc = 0;
    MQDISC(&gone, &cc, &rc);
    ASSERT_EQ(rc, MQRC_NONE);
    ScriptedMessage a2({"a2"}, false);
    ASSERT_EQ(Send(*c, a2, kHost, "Q1"), 1);
    mqt::Recorder rec;
    ScriptedMessage b2({"b2"}, false);
    EXPECT_EQ(Send(*c, b2, kHost, "Q2"), 1);
    EXPECT_EQ(mqt::QueueDepth(kQM, "Q2"), 2);
    const auto puts = rec.Calls(mqt::Verb::Put);
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].reason, MQRC_NONE);
    EXPECT_EQ(puts[0].hconn, Access::HConn(*c));
}

// A lost link inside a segmented message ends its unit of work: the segments already out are
// backed out, first, on the old connection (a reconnect that ended it would commit them), and
// the whole message goes again from its first segment on the new one, once. A break at a
// middle segment and one at the closing segment each deliver the message whole, once; a
// second break gives up and leaves nothing.
TEST_F(Sending, LinkLostInsideASegmentedMessageRepeatsTheWholeMessageOnce) {
    const std::string a = Pattern(50000, 4);
    const std::string b = Pattern(50000, 5);
    const std::string t = Pattern(10, 6);
    struct Case {
        int nth;    // the put that meets the break
        int times;  // how many puts in a row meet it
        bool sent;
    };
    for (const Case& k : {Case{2, 1, true}, Case{4, 1, true}, Case{2, 2, false}}) {
        SCOPED_TRACE(k.nth * 10 + k.times);
        ConnexionPtr c = Connected();
        ScriptedMessage m({a, b, t, ""}, true);
        const long before = Access::HConn(*c);
        mqt::AddFault({.verb = mqt::Verb::Put, .nth = k.nth, .times = k.times,
                       .reason = MQRC_CONNECTION_BROKEN, .break_connection = true});
        mqt::Recorder rec;
        ClearCapture();
        EXPECT_EQ(Send(*c, m), k.sent ? 1 : kEFail);
        // Each piece is taken from the message once; a repeat puts the ones kept.
        EXPECT_EQ(m.Calls(), k.sent ? 5 : 2);
        const auto calls = rec.Calls();
        const auto failed = std::find_if(calls.begin(), calls.end(),
                                         [](const mqt::CallRecord& r) { return r.faulted; });
        ASSERT_NE(failed, calls.end());
        ASSERT_GE(calls.end() - failed, 3);
        EXPECT_EQ(failed[1].verb, mqt::Verb::Back) << mqt::VerbName(failed[1].verb);
        EXPECT_EQ(failed[1].hconn, before);
        EXPECT_TRUE(failed[2].verb == mqt::Verb::Conn || failed[2].verb == mqt::Verb::ConnX)
            << mqt::VerbName(failed[2].verb);
        const auto puts = rec.Calls(mqt::Verb::Put);
        const auto traces = Traces();
        if (k.sent) {
            ASSERT_EQ(puts.size(), static_cast<size_t>(k.nth + 4));
            const std::vector<std::string> again = {a, b, t, ""};
            for (size_t i = 0; i < 4; ++i) {
                const auto& put = puts[static_cast<size_t>(k.nth) + i];
                EXPECT_EQ(put.hconn, Access::HConn(*c)) << i;
                EXPECT_EQ(put.data, again[i]) << i;
                EXPECT_EQ(put.md->MsgFlags, i < 3 ? MQMF_SEGMENT : MQMF_LAST_SEGMENT) << i;
            }
            EXPECT_EQ(rec.Calls(mqt::Verb::Cmit).size(), 1u);
            ASSERT_FALSE(traces.empty());
            EXPECT_EQ(traces.back(), "Retrying MQPUT\n");
            EXPECT_TRUE(SamePayloads(ReceiveAll(), {a + b + t}));
        } else {
            EXPECT_TRUE(rec.Calls(mqt::Verb::Cmit).empty());
            ASSERT_FALSE(traces.empty());
            EXPECT_EQ(traces.back(), "giving up MQPUT\n");
            EXPECT_TRUE(ReceiveAll().empty());
            // The next send goes out whole.
            mqt::ClearFaults();
            ScriptedMessage next({a, t, ""}, true);
            EXPECT_EQ(Send(*c, next), 1);
            EXPECT_TRUE(SamePayloads(ReceiveAll(), {a + t}));
        }
        EXPECT_EQ(mqt::QueueDepth(kQM, "Q1"), 0);
        mqt::ClearFaults();
    }
}

// A message longer than the send keeps at hand cannot go again: a lost link past that point
// gives up, and backs out what went, so nothing of it is left.
TEST_F(Sending, LinkLostPastWhatTheSendKeepsGivesUpAndLeavesNothing) {
    ConnexionPtr c = Connected();
    std::vector<std::string> pieces(300, Pattern(50000, 9));
    pieces.emplace_back();
    ScriptedMessage m(pieces, true);
    mqt::AddFault({.verb = mqt::Verb::Put, .nth = 280, .reason = MQRC_CONNECTION_BROKEN,
                   .break_connection = true});
    mqt::Recorder rec;
    EXPECT_EQ(Send(*c, m), kEFail);
    EXPECT_EQ(rec.Calls(mqt::Verb::Put).size(), 280u);
    EXPECT_TRUE(rec.Calls(mqt::Verb::AnyConn).empty());
    EXPECT_EQ(rec.Calls(mqt::Verb::Back).size(), 1u);
    mqt::ClearFaults();
    EXPECT_TRUE(ReceiveAll().empty());
    EXPECT_EQ(mqt::QueueDepth(kQM, "Q1"), 0);
}

// A commit that fails is not repeated: its outcome may be unknown, and a repeat could put the
// message twice. The send says so.
TEST_F(Sending, RefusedCommitFailsTheSend) {
    ConnexionPtr c = Connected();
    ScriptedMessage m({"ab", "cd", ""}, true);
    const int rule = mqt::AddFault({.verb = mqt::Verb::Cmit, .reason = MQRC_CONNECTION_BROKEN,
                                    .break_connection = true});
    ClearCapture();
    EXPECT_EQ(Send(*c, m), kEFail);
    EXPECT_EQ(mqt::FaultHits(rule), 1);
    EXPECT_EQ(Traces(), (std::vector<std::string>{"MQCMIT ended with reason code 2009\n"}));
    EXPECT_TRUE(ReceiveAll().empty());
    mqt::ClearFaults();
    ScriptedMessage next({"ef", ""}, true);
    EXPECT_EQ(Send(*c, next), 1);
    EXPECT_EQ(ReceiveAll(), (std::vector<std::string>{"ef"}));
}

// Given up inside a segmented message, the cached handle still holds that unfinished logical
// message: the next message put through it would continue it.
TEST_F(Sending, HandleLeftInsideAnUnfinishedMessageIsReplaced) {
    ConnexionPtr c = Connected();
    const std::string a = Pattern(50000, 7);
    const std::string b = Pattern(50000, 8);
    ScriptedMessage m({a, b, ""}, true);
    mqt::AddFault({.verb = mqt::Verb::Put, .nth = 2, .reason = MQRC_Q_FULL});
    char q[] = "Q1";
    const long before = c->GetQueueHandle(Access::HConn(*c), q);
    mqt::Recorder rec;
    EXPECT_EQ(Send(*c, m), kEFail);
    const long after = Access::CacheLocate(*c, "Q1");
    EXPECT_NE(after, 0);
    EXPECT_NE(after, before);
    const auto closes = rec.Calls(mqt::Verb::Close);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].hobj, before);
    // The segment that went is backed out before its handle is given up.
    const auto backs = rec.Calls(mqt::Verb::Back);
    ASSERT_EQ(backs.size(), 1u);
    EXPECT_LT(backs[0].seq, closes[0].seq);
    EXPECT_TRUE(rec.Calls(mqt::Verb::Cmit).empty());

    ScriptedMessage next({b, a, ""}, true);
    ScriptedMessage plain({"plain"}, false);
    EXPECT_EQ(Send(*c, next), 1);
    EXPECT_EQ(Send(*c, plain), 1);
    EXPECT_TRUE(SamePayloads(ReceiveAll(), {b + a, "plain"}));
}

// Segments that are never closed stay on the queue for ever: a receiver that waits for all
// segments of a message never gets it.
TEST_F(Sending, SegmentedMessageThatEndsWithoutItsEmptyPieceIsClosed) {
    ConnexionPtr c = Connected();
    ScriptedMessage m({"abc", "def"}, true);
    mqt::Recorder rec;
    EXPECT_EQ(Send(*c, m), 1);
    const auto puts = rec.Calls(mqt::Verb::Put);
    ASSERT_EQ(puts.size(), 3u);
    EXPECT_EQ(puts[2].md->MsgFlags, MQMF_LAST_SEGMENT);
    EXPECT_EQ(puts[2].buffer_length, 0);
    EXPECT_EQ(ReceiveAll(), (std::vector<std::string>{"abcdef"}));
}

TEST_F(Sending, NothingToSendPutsNothing) {
    ConnexionPtr c = Connected();
    ScriptedMessage m({}, true);
    mqt::Recorder rec;
    EXPECT_EQ(Send(*c, m), 1);
    EXPECT_EQ(m.Calls(), 1);
    EXPECT_TRUE(rec.Calls(mqt::Verb::Put).empty());
}

// A message that claims a piece longer than the buffer must not have the buffer read past
// its end.
class LyingMessage : public ZOTComMessage {
public:
    int NextChunk(char* buffer, long* length) override {
        if (_Done) return -1;
        _Done = true;
        std::memcpy(buffer, "tiny", 4);
        *length = 60000;
        return 0;
    }

private:
    bool _Done = false;
};

TEST_F(Sending, PieceLongerThanTheBufferIsRefused) {
    ConnexionPtr c = Connected();
    LyingMessage m;
    mqt::Recorder rec;
    ClearCapture();
    EXPECT_EQ(Send(*c, m), kEFail);
    EXPECT_TRUE(rec.Calls(mqt::Verb::Put).empty());
    EXPECT_EQ(Traces(), (std::vector<std::string>{
                            "ZOTComMQConnexion::PutComMessage failed because a piece of 60000 "
                            "bytes does not fit the buffer\n"}));
}

}  // namespace
