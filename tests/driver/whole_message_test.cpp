// A logical message reaches its receiver whole, exactly once, whatever happens to a receive in
// the middle of it: the receiving process killed, its link broken, its commit refused; and it
// reaches the queue whole or not at all whatever happens to its send: the sending process
// killed part way, a put refused or a link broken at a middle segment. Runs
// against whatever store the environment selects (":memory:" when ZOTMQ_DATA is unset), and is
// registered once per store.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "qmgr/admin.h"
#include "tests/driver/driver_support.h"
#include "tests/qmgr/peer_data.h"

namespace {

using namespace drvtest;

bool SharedBetweenProcesses() {
    const char* server = std::getenv("MQSERVER");
    const char* data = std::getenv("ZOTMQ_DATA");
    return (server != nullptr && *server != '\0') ||
           (data != nullptr && std::string(data) != ":memory:");
}

class WholeMessages : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("ZOTCOM_HOSTNAME", kHost, 1);
        // The queues are the tests' own, made by their first open (the receiver's too).
        setenv("ZOTMQ_STRICT", "0", 1);
        // Stores outlive a run (a database): every test has queues of its own.
        static int counter = 0;
        queue_ = "WHOLE." + std::to_string(getpid()) + "." + std::to_string(++counter);
        receiver_ = NewConnexion();
        ASSERT_EQ(receiver_->Connect("", &factory_), 1);
    }
    void TearDown() override {
        mqt::ClearFaults();
        receiver_.reset();
    }
    // The text of what the next receive hands over ("" for nothing), and the message deleted.
    std::string Next(int waitMs) {
        ZOTComMessage* m = receiver_->GetComMessage(queue_.data(), waitMs, nullptr);
        if (m == nullptr) return "";
        std::string text = static_cast<RecordingMessage*>(m)->Bytes;
        delete m;
        return text;
    }

    std::string queue_;
    RecordingFactory factory_;
    ConnexionPtr receiver_;
};

TEST_F(WholeMessages, ReceiverKilledBetweenSegmentsLeavesTheMessageForTheNext) {
    if (!SharedBetweenProcesses()) GTEST_SKIP() << "the in-process store dies with its process";
    PutSegments(queue_, kHost, {"one-", "two-", "three"});
    testdata::Child victim({WHOLE_RECEIVER, queue_});
    ASSERT_TRUE(victim.started());
    std::string line;
    ASSERT_TRUE(victim.ReadLine(&line));
    ASSERT_EQ(line, "assembling") << "the receiver holds the first segment";
    victim.Kill();
    EXPECT_EQ(victim.Wait(), 128 + SIGKILL);
    // A PostgreSQL backend needs a moment to notice that its client is gone.
    EXPECT_EQ(Next(30000), "one-two-three");
    EXPECT_EQ(Next(0), "") << "exactly once";
}

// The link breaks after the first and after the second segment; each time the next receive
// has the message whole, and then nothing.
TEST_F(WholeMessages, LinkBrokenBetweenSegmentsLeavesTheMessageForTheNextReceive) {
    for (int nth : {2, 3}) {
        SCOPED_TRACE(nth);
        PutSegments(queue_, kHost, {"aa", "bb", "cc"});
        const int rule = mqt::AddFault({.verb = mqt::Verb::Get, .nth = nth,
                                        .reason = MQRC_CONNECTION_BROKEN,
                                        .break_connection = true});
        EXPECT_EQ(Next(2000), "");
        EXPECT_EQ(mqt::FaultHits(rule), 1);
        mqt::ClearFaults();
        EXPECT_EQ(Next(10000), "aabbcc");
        EXPECT_EQ(Next(0), "");
    }
}

// A failure at the second of three segments while the connection stays up: nothing puts the
// first segment back but the receive itself. 2019 reconnects inside the message, 2102 gives
// up; either way the back-out is the first call after the failed get (a commit, or a
// reconnect that ends the connection, would lose the segment), and the next receive has the
// message whole, once.
TEST_F(WholeMessages, FailureInsideAMessageOnALiveConnectionBacksItOutFirst) {
    for (MQLONG reason : {MQRC_HOBJ_ERROR, MQRC_RESOURCE_PROBLEM}) {
        SCOPED_TRACE(reason);
        PutSegments(queue_, kHost, {"one-", "two-", "three"});
        mqt::Recorder rec;
        const int rule = mqt::AddFault(
            {.verb = mqt::Verb::Get, .nth = 2, .queue = queue_, .reason = reason});
        EXPECT_EQ(Next(2000), "");
        EXPECT_EQ(mqt::FaultHits(rule), 1);
        const auto calls = rec.Calls();
        const auto failed = std::find_if(calls.begin(), calls.end(),
                                         [](const mqt::CallRecord& c) { return c.faulted; });
        ASSERT_NE(failed, calls.end());
        ASSERT_NE(failed + 1, calls.end()) << "nothing after the failed get";
        EXPECT_EQ(failed[1].verb, mqt::Verb::Back) << mqt::VerbName(failed[1].verb);
        EXPECT_EQ(failed[1].hconn, failed->hconn);
        EXPECT_EQ(failed[1].reason, MQRC_NONE);
        EXPECT_TRUE(rec.Calls(mqt::Verb::Cmit).empty());
        mqt::ClearFaults();
        EXPECT_EQ(Next(10000), "one-two-three");
        EXPECT_EQ(Next(0), "") << "exactly once";
    }
}

// A commit that does not happen means the message is not handed over: it comes again whole.
TEST_F(WholeMessages, RefusedCommitHandsNothingOverAndTheMessageComesAgain) {
    PutSegments(queue_, kHost, {"left-", "whole"});
    PutPlain(queue_, kHost, "plain");
    const int rule = mqt::AddFault({.verb = mqt::Verb::Cmit, .nth = 1, .times = 2,
                                    .reason = MQRC_CONNECTION_BROKEN,
                                    .break_connection = true});
    EXPECT_EQ(Next(2000), "");
    EXPECT_EQ(Next(2000), "") << "the reconnected receive's commit is refused as well";
    EXPECT_EQ(mqt::FaultHits(rule), 2);
    mqt::ClearFaults();
    EXPECT_EQ(Next(10000), "left-whole");
    EXPECT_EQ(Next(10000), "plain");
    EXPECT_EQ(Next(0), "");
}

// Sends, through the receiver's connection object.
class WholeSends : public WholeMessages {
protected:
    int Send(const std::vector<std::string>& pieces) {
        ScriptedMessage m(pieces, true);
        return receiver_->PutComMessage(m, queue_.data(), const_cast<char*>(kHost), nullptr);
    }
    // The queue's depth through the admin interface, which reaches every store (-1: none).
    int64_t Depth() const {
        std::vector<zotmq::QueueInfo> queues;
        if (!zotmq::admin::ListQueues(kQM, &queues).ok()) return -1;
        for (const auto& q : queues) {
            if (q.name == queue_) return q.depth;
        }
        return -1;
    }
    // Nothing on the queue, nothing that could never complete, and a message sent now comes
    // through whole, once.
    void ExpectNothingLeftAndTheNextMessageWhole() {
        EXPECT_EQ(Depth(), 0);
        std::vector<zotmq::StoredMessage> incomplete;
        EXPECT_TRUE(zotmq::admin::Incomplete(kQM, queue_, std::chrono::seconds(0), &incomplete)
                        .ok());
        EXPECT_TRUE(incomplete.empty()) << incomplete.size() << " incomplete";
        EXPECT_EQ(Send({"next-", "whole", ""}), 1);
        EXPECT_EQ(Next(10000), "next-whole");
        EXPECT_EQ(Next(0), "");
    }
};

// The sender dies with 1, 20 and 40 segments out, uncommitted: those that reached the store
// count in the depth while its unit of work lives, no receive ever sees them, and they go with
// it. Segments are put without waiting for each answer, and a store may keep the last MiB of
// them in the sender's session until more come or the commit (the PostgreSQL store does).
TEST_F(WholeSends, SenderKilledPartWayLeavesNothing) {
    if (!SharedBetweenProcesses()) GTEST_SKIP() << "the in-process store dies with its process";
    constexpr int kMayWait = (1 << 20) / 50000 + 1;
    for (int out : {1, 20, 40}) {
        SCOPED_TRACE(out);
        testdata::Child sender({WHOLE_SENDER, queue_, kHost, std::to_string(out)});
        ASSERT_TRUE(sender.started());
        std::string line;
        ASSERT_TRUE(sender.ReadLine(&line));
        ASSERT_EQ(line, "sent " + std::to_string(out));
        const int64_t depth = Depth();
        EXPECT_LE(depth, out) << "the segments are out, uncommitted";
        EXPECT_GE(depth, out - kMayWait) << "the segments are out, uncommitted";
        EXPECT_EQ(Next(0), "") << "seen before the commit";
        sender.Kill();
        EXPECT_EQ(sender.Wait(), 128 + SIGKILL);
        // A PostgreSQL backend needs a moment to notice that its client is gone; a receive
        // is what gives back a dead holder's work in the file store.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (Depth() != 0) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline)
                << "the dead sender's segments are still on the queue";
            EXPECT_EQ(Next(200), "");
        }
        ExpectNothingLeftAndTheNextMessageWhole();
    }
}

// A put refused at a middle segment fails the send and backs out what went; a link broken
// there has the whole message put again on a new connection, delivered once.
TEST_F(WholeSends, FailureAtAMiddleSegmentLeavesNothingBehind) {
    struct Case {
        MQLONG reason;
        bool broken;
    };
    for (const Case& k : {Case{MQRC_Q_FULL, false}, Case{MQRC_CONNECTION_BROKEN, true}}) {
        SCOPED_TRACE(k.reason);
        const int rule = mqt::AddFault({.verb = mqt::Verb::Put, .nth = 3, .queue = queue_,
                                        .reason = k.reason, .break_connection = k.broken});
        EXPECT_EQ(Send({"one-", "two-", "three-", "four-", "five", ""}), k.broken ? 1 : kEFail);
        EXPECT_EQ(mqt::FaultHits(rule), 1);
        mqt::ClearFaults();
        if (k.broken) {
            EXPECT_EQ(Next(10000), "one-two-three-four-five");
        }
        ExpectNothingLeftAndTheNextMessageWhole();
    }
}

// The store refuses a segment that the send put without waiting for its answer (the queue holds
// three): MQSTAT tells it before the commit, and the send fails, backs out and leaves nothing.
TEST_F(WholeSends, SegmentTheStoreRefusesFailsTheSendBeforeItsCommit) {
    zotmq::QueueAttrs attrs;
    attrs.max_depth = 3;
    ASSERT_TRUE(zotmq::admin::DefineQueue(kQM, queue_, attrs).ok());
    mqt::Recorder rec;
    EXPECT_EQ(Send({"one-", "two-", "three-", "four-", "five", ""}), kEFail);
    EXPECT_TRUE(rec.Calls(mqt::Verb::Cmit).empty());
    EXPECT_EQ(rec.Calls(mqt::Verb::Back).size(), 1u);
    ExpectNothingLeftAndTheNextMessageWhole();
}

// The backout queue: a receive that finds a message backed out as often as its queue allows
// (BOTHRESH) moves it whole to the queue's backout queue (BOQNAME), in its own unit of work,
// and goes on with the next message.
class BackedOut : public WholeMessages {
protected:
    std::string Boq() const { return queue_ + ".BO"; }
    // The test's queue with a threshold and a backout queue (defined beside it when named).
    void Define(int threshold, const std::string& boq) {
        zotmq::QueueAttrs attrs;
        attrs.backout_threshold = threshold;
        attrs.backout_queue = boq;
        ASSERT_TRUE(zotmq::admin::DefineQueue(kQM, queue_, attrs).ok());
        if (!boq.empty()) {
            ASSERT_TRUE(zotmq::admin::DefineQueue(kQM, boq, {}).ok());
        }
    }
    // Another program takes everything on the queue under syncpoint and backs it out, `times`
    // times over: each message's BackoutCount rises by `times`.
    void BackOut(int times) {
        OnOwnThread([&] {
            MQHCONN hconn = MQHC_UNUSABLE_HCONN;
            MQHOBJ hobj = MQHO_NONE;
            MQLONG cc = 0;
            MQLONG rc = 0;
            MQCONN(kQM, &hconn, &cc, &rc);
            MQOD od = MQOD_DEFAULT;
            std::strncpy(od.ObjectName, queue_.c_str(), sizeof od.ObjectName - 1);
            MQOPEN(hconn, &od, MQOO_INPUT_SHARED, &hobj, &cc, &rc);
            ASSERT_EQ(rc, MQRC_NONE);
            for (int i = 0; i < times; ++i) {
                for (int got = 0;; ++got) {
                    ASSERT_LT(got, 100);
                    MQMD md = MQMD_DEFAULT;
                    MQGMO gmo = MQGMO_DEFAULT;
                    gmo.Options = MQGMO_SYNCPOINT | MQGMO_ACCEPT_TRUNCATED_MSG;
                    char buffer[16];
                    MQLONG length = 0;
                    MQGET(hconn, hobj, &md, &gmo, sizeof buffer, buffer, &length, &cc, &rc);
                    if (rc == MQRC_NO_MSG_AVAILABLE) break;
                    ASSERT_NE(cc, MQCC_FAILED) << rc;
                }
                MQBACK(hconn, &cc, &rc);
                ASSERT_EQ(rc, MQRC_NONE);
            }
            MQCLOSE(hconn, &hobj, MQCO_NONE, &cc, &rc);
            MQDISC(&hconn, &cc, &rc);
        });
    }
    // The logical messages on a queue, segments joined, and how many physical ones there are.
    static std::vector<std::string> Logical(const std::string& queue, size_t* physical = nullptr) {
        std::vector<zotmq::StoredMessage> stored;
        EXPECT_TRUE(zotmq::admin::BrowseQueue(kQM, queue, &stored).ok());
        std::vector<std::string> out;
        std::string joined;
        for (const auto& m : stored) {
            joined += m.data;
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.msg_id.data()), 5), kHost);
            if ((m.msg_flags & (MQMF_SEGMENT | MQMF_LAST_SEGMENT)) != MQMF_SEGMENT) {
                out.push_back(joined);
                joined.clear();
            }
        }
        EXPECT_EQ(joined, "") << "a logical message without its end";
        if (physical != nullptr) *physical = stored.size();
        return out;
    }
    static std::string MovedLine(long times, const std::string& boq) {
        return "MQGET message backed out " + std::to_string(times) +
               " times moved to backout queue <" + boq + ">\n";
    }
    static std::vector<std::string> BackoutLines() {
        std::vector<std::string> out;
        for (const std::string& text : ZOTComCaptureTexts(ZOTComChannel::Trace))
            if (text.find("backout queue") != std::string::npos) out.push_back(text);
        return out;
    }
};

// Two messages, one plain and one of three segments, backed out twice on a queue whose
// threshold is 2, then a fresh one: one receive moves the first two whole, with a line each,
// and hands over the fresh one; the queue is asked once, on the handle it receives on.
TEST_F(BackedOut, MessageBackedOutAsOftenAsItsQueueAllowsMovesWholeToTheBackoutQueue) {
    Define(2, Boq());
    PutPlain(queue_, kHost, "poison");
    PutSegments(queue_, kHost, {"one-", "two-", "three"});
    BackOut(2);
    PutPlain(queue_, kHost, "fresh");
    ZOTComCaptureScope capture;
    mqt::Recorder rec;
    EXPECT_EQ(Next(10000), "fresh");
    EXPECT_EQ(BackoutLines(), (std::vector<std::string>{MovedLine(2, Boq()), MovedLine(2, Boq())}));
    EXPECT_EQ(rec.Calls(mqt::Verb::Inq).size(), 1u) << "once per handle, not per message";
    const auto puts = rec.Calls(mqt::Verb::Put);
    ASSERT_EQ(puts.size(), 4u) << "the plain message and three segments";
    for (const auto& put : puts)
        EXPECT_NE(put.pmo->Options & MQPMO_SYNCPOINT, 0) << "in the receive's unit of work";

    EXPECT_EQ(Next(0), "");
    size_t physical = 0;
    EXPECT_TRUE(Logical(queue_).empty());
    EXPECT_EQ(Logical(Boq(), &physical), (std::vector<std::string>{"poison", "one-two-three"}));
    EXPECT_EQ(physical, 4u) << "the segments as they came";
    std::string boq = Boq();
    for (const char* whole : {"poison", "one-two-three"}) {
        ZOTComMessage* m = receiver_->GetComMessage(boq.data(), 10000, nullptr);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(static_cast<RecordingMessage*>(m)->Bytes, whole);
        delete m;
    }
}

// Without a threshold, without a backout queue, or below the threshold, the message is handed
// over as before, whole.
TEST_F(BackedOut, MessageStaysWithItsReceiverUnlessTheQueueSaysWhereItGoes) {
    struct Case {
        int threshold;
        bool named;
    };
    for (const Case& c : {Case{0, true}, Case{2, false}, Case{3, true}}) {
        SCOPED_TRACE(testing::Message() << c.threshold << (c.named ? " named" : " unnamed"));
        queue_ += "X";  // a queue of each case's own
        Define(c.threshold, c.named ? Boq() : "");
        PutSegments(queue_, kHost, {"one-", "two-", "three"});
        BackOut(2);
        ZOTComCaptureScope capture;
        EXPECT_EQ(Next(10000), "one-two-three");
        EXPECT_EQ(Next(0), "");
        EXPECT_TRUE(BackoutLines().empty());
        if (c.named) {
            EXPECT_TRUE(Logical(Boq()).empty());
        }
    }
}

// A put to the backout queue refused at the second segment backs the whole unit out, the
// gets with it: the receive says so in one line and hands the message over as it is.
TEST_F(BackedOut, RefusedMoveLeavesTheMessageWholeToItsReceiver) {
    Define(1, Boq());
    PutSegments(queue_, kHost, {"one-", "two-", "three"});
    BackOut(1);
    const int rule = mqt::AddFault(
        {.verb = mqt::Verb::Put, .nth = 2, .queue = Boq(), .reason = MQRC_Q_FULL});
    ZOTComCaptureScope capture;
    EXPECT_EQ(Next(10000), "one-two-three");
    EXPECT_EQ(mqt::FaultHits(rule), 1);
    EXPECT_EQ(BackoutLines(),
              std::vector<std::string>{"MQGET message backed out 1 times not moved to backout "
                                       "queue <" + Boq() + ">, reason code 2053: received as it is\n"});
    EXPECT_EQ(Next(0), "");
    EXPECT_TRUE(Logical(queue_).empty());
    EXPECT_TRUE(Logical(Boq()).empty());
}

}  // namespace

namespace {
// Unless the environment chooses a store, the program runs against the in-process one.
const bool kStoreChosen = [] {
    setenv("ZOTMQ_DATA", ":memory:", 0);
    return true;
}();
}  // namespace
