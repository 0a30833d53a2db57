// The testing interface can produce every failure a driver reacts to, and records what the
// calls were given and gave back. In-process store only.
#include "qmgr/testing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "tests/qmgr/mqi_helpers.h"

namespace zotmq::test {
namespace {

namespace zt = zotmq::testing;
using zt::Verb;

// Input and output together let one handle both put and get. The input is shared so that a second
// connection can open the same queue for input, as the waiting listener does on TQ.
constexpr MQLONG kInOut = MQOO_INPUT_SHARED | MQOO_OUTPUT;
constexpr const char* kQm = "TESTQM";

// Gives each test one connection, h_, made on the test's own thread, and one handle, o_, on TQ. A
// failed ASSERT in SetUp keeps the test body from running with unusable handles. Tests that need a
// second live connection make it on another thread.
class TestingInterface : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before Reset and the first connect, so that neither runs with a value inherited from
        // the environment; the final 1 overwrites such a value.
        setenv("ZOTMQ_DATA", ":memory:", 1);
        zt::Reset();
        ASSERT_EQ(Conn(kQm, &h_), kOk);
        ASSERT_EQ(Open(h_, "TQ", kInOut, &o_), kOk);
    }
    // Reset drops rules, recording, handles and queues, so a test may end with rules pending or
    // connections open without disturbing the next one.
    void TearDown() override { zt::Reset(); }
    MQHCONN h_ = 0;
    MQHOBJ o_ = 0;
};

TEST_F(TestingInterface, RecordsEveryCallWithCopiesOfItsStructures) {
    // Made after SetUp's connect and open, which is why exactly two calls are expected below.
    zt::Recorder rec;
    ASSERT_EQ(PutMsg(h_, o_, "payload", "HOST"), kOk);
    // Asks for the message with id HOST, without waiting, into a 3-byte buffer. Truncation is not
    // accepted, so the 7-byte message gives a warning and the record of a call that did not fully
    // succeed.
    Got g = GetMsg(h_, o_, "HOST", 0, 3);
    ASSERT_EQ(g.rc, Warning(MQRC_TRUNCATED_MSG_FAILED));
    std::vector<zt::CallRecord> calls = rec.Calls();
    ASSERT_EQ(calls.size(), 2u);

    const zt::CallRecord& put = calls[0];
    EXPECT_EQ(put.verb, Verb::Put);
    EXPECT_EQ(put.thread, std::this_thread::get_id());
    EXPECT_EQ(put.hconn, h_);
    EXPECT_EQ(put.hobj, o_);
    EXPECT_EQ(put.qmgr_name, kQm);
    EXPECT_EQ(put.queue_name, "TQ");
    EXPECT_EQ(put.data, "payload");
    EXPECT_EQ(put.buffer_length, 7);
    // The structures are optional in a record; this has to stop the test before the lines below
    // dereference them.
    ASSERT_TRUE(put.md && put.pmo && put.md_out);
    EXPECT_EQ(IdText(put.md->MsgId), "HOST");
    EXPECT_EQ(put.md->Version, 1);
    EXPECT_EQ(Field(put.md->PutDate, 8), "") << "the copy is of the input";
    EXPECT_EQ(Field(put.md_out->PutDate, 8).size(), 8u) << "md_out is after the call";
    EXPECT_EQ(put.comp_code, MQCC_OK);

    const zt::CallRecord& get = calls[1];
    EXPECT_EQ(get.verb, Verb::Get);
    EXPECT_EQ(get.reason, MQRC_TRUNCATED_MSG_FAILED);
    EXPECT_EQ(get.data_length, 7);
    // data_length is the length of the whole message, data_out only what reached the buffer: 7
    // against the 3 bytes "pay".
    EXPECT_EQ(get.data_out, "pay");
    ASSERT_TRUE(get.gmo && get.gmo_out);
    EXPECT_EQ(get.gmo->Version, 2);
    EXPECT_GT(get.seq, put.seq);
}

TEST_F(TestingInterface, RecordsTheChannelReachedThroughTheConnectOptions) {
    zt::Recorder rec;
    // A thread of its own, because the test's thread is already connected through h_. It also lets
    // the thread id in the record be told from the test's.
    std::thread([] {
        MQCD cd = MQCD_CLIENT_CONN_DEFAULT;
        SetField(cd.ChannelName, "ZOTBATCHANNEL");
        SetField(cd.ConnectionName, kQm);
        MQCNO cno = MQCNO_DEFAULT;
        // ClientConnPtr belongs to version 2 of the MQCNO; with the default version 1 the channel
        // definition would be ignored.
        cno.Version = 2;
        cno.ClientConnPtr = &cd;
        MQHCONN h = 0;
        ASSERT_EQ(ConnX(kQm, &cno, &h), kOk);
        Disc(&h);
    }).join();
    // Asking for AnyConn still gives records with the exact verb, here ConnX. The fixture's own
    // connect came before the recorder and is not among them.
    auto connects = rec.Calls(Verb::AnyConn);
    ASSERT_EQ(connects.size(), 1u);
    const auto& c = connects[0];
    EXPECT_EQ(c.verb, Verb::ConnX);
    EXPECT_EQ(c.qmgr_name, kQm);
    ASSERT_TRUE(c.cno.has_value());
    EXPECT_EQ(c.cno->Version, 2);
    ASSERT_TRUE(c.cd.has_value());
    EXPECT_EQ(Field(c.cd->ChannelName, 20), "ZOTBATCHANNEL");
    EXPECT_EQ(Field(c.cd->ConnectionName, 264), kQm);
    EXPECT_EQ(c.cd->Version, 6);
    EXPECT_NE(c.out_hconn, 0);
    EXPECT_NE(c.thread, std::this_thread::get_id());
    EXPECT_FALSE(c.mqserver.has_value());
    EXPECT_EQ(rec.Calls(Verb::Disc).size(), 1u);
}

TEST_F(TestingInterface, NothingIsRecordedWithoutARecorder) {
    ASSERT_EQ(PutMsg(h_, o_, "x"), kOk);
    EXPECT_TRUE(zt::Calls().empty());
}

TEST_F(TestingInterface, NthCallOfAVerbFailsWithoutDoingTheWork) {
    // The rule counts the puts made after it was added: the first passes, the second fails, and
    // the third passes because the rule has fired its one time.
    const int id = zt::AddFault({.verb = Verb::Put, .nth = 2, .reason = MQRC_HCONN_ERROR});
    EXPECT_EQ(PutMsg(h_, o_, "one"), kOk);
    EXPECT_EQ(PutMsg(h_, o_, "two"), Failed(MQRC_HCONN_ERROR));
    EXPECT_EQ(PutMsg(h_, o_, "three"), kOk) << "fires once by default";
    // Counts how often the rule fired, not how many calls it looked at: three puts, one hit.
    EXPECT_EQ(zt::FaultHits(id), 1);
    EXPECT_EQ(zt::QueueDepth(kQm, "TQ"), 2);
    auto msgs = zt::QueueMessages(kQm, "TQ");
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].data, "one");
    EXPECT_EQ(msgs[1].data, "three");
}

TEST_F(TestingInterface, FaultAfterTheWorkReportsFailureOfADonePut) {
    // With after_work the store completes the put and only the reported result is replaced. The
    // caller sees a failure although the message is on the queue, hence the depth of 1.
    zt::AddFault({.verb = Verb::Put, .reason = MQRC_CONNECTION_BROKEN, .after_work = true});
    EXPECT_EQ(PutMsg(h_, o_, "done anyway"), Failed(MQRC_CONNECTION_BROKEN));
    EXPECT_EQ(zt::QueueDepth(kQm, "TQ"), 1);
    EXPECT_EQ(PutMsg(h_, o_, "next"), kOk) << "no break unless asked";
}

TEST_F(TestingInterface, FaultFiltersOnQueueAndHandle) {
    MQHOBJ other = 0;
    ASSERT_EQ(Open(h_, "OTHER", kInOut, &other), kOk);
    // The queue filter is matched against the queue behind the handle, since an MQGET itself
    // carries only the handle.
    zt::AddFault({.verb = Verb::Get, .times = 0, .queue = "OTHER", .reason = MQRC_HOBJ_ERROR});
    ASSERT_EQ(PutMsg(h_, o_, "x"), kOk);
    EXPECT_EQ(GetMsg(h_, other).rc, Failed(MQRC_HOBJ_ERROR));
    EXPECT_EQ(GetMsg(h_, other).rc, Failed(MQRC_HOBJ_ERROR)) << "times 0: every call";
    EXPECT_EQ(GetMsg(h_, o_).rc, kOk) << "another queue is untouched";
    // A rule with times 0 does not run out by itself, so it has to be removed explicitly.
    zt::ClearFaults();
    // The put to o_ does not match and so does not use up the rule's single firing, which is still
    // there for the put to the other handle.
    zt::AddFault({.verb = Verb::Put, .hobj = other, .reason = MQRC_Q_FULL});
    EXPECT_EQ(PutMsg(h_, o_, "x"), kOk);
    EXPECT_EQ(PutMsg(h_, other, "x"), Failed(MQRC_Q_FULL));
}

TEST_F(TestingInterface, RefusedConnectAndFailedOpen) {
    // The count of 1 limits the refusal to the first connect; the second, on the same thread, gets
    // through.
    zt::RefuseConnects(MQRC_Q_MGR_NOT_AVAILABLE, 1);
    Rc refused;
    Rc later;
    std::thread([&] {
        // Starts at a value that is neither a real handle nor the unusable one, so the check shows
        // that the failed call wrote to it. The object handle below starts at 5 for the same
        // reason.
        MQHCONN h = 7;
        refused = Conn(kQm, &h);
        EXPECT_EQ(h, MQHC_UNUSABLE_HCONN);
        later = Conn(kQm, &h);
        Disc(&h);
    }).join();
    EXPECT_EQ(refused, Failed(MQRC_Q_MGR_NOT_AVAILABLE));
    EXPECT_EQ(later, kOk);

    zt::AddFault({.verb = Verb::Open, .queue = "FAILQ", .reason = MQRC_NOT_AUTHORIZED});
    MQHOBJ o = 5;
    EXPECT_EQ(Open(h_, "FAILQ", kInOut, &o), Failed(MQRC_NOT_AUTHORIZED));
    EXPECT_EQ(o, MQHO_UNUSABLE_HOBJ);
    EXPECT_EQ(Open(h_, "FAILQ", kInOut, &o), kOk);
}

TEST_F(TestingInterface, BrokenConnectionGives2009NowAndLater) {
    ASSERT_TRUE(zt::BreakConnection(h_));
    EXPECT_FALSE(zt::BreakConnection(h_)) << "already broken";
    EXPECT_EQ(PutMsg(h_, o_, "x"), Failed(MQRC_CONNECTION_BROKEN));
    EXPECT_EQ(GetMsg(h_, o_).rc, Failed(MQRC_CONNECTION_BROKEN));
    MQHOBJ o2 = 0;
    EXPECT_EQ(Open(h_, "TQ", kInOut, &o2), Failed(MQRC_CONNECTION_BROKEN));
    // MQCLOSE and MQDISC take the address of the handle and may overwrite it. Copies keep h_ and
    // o_ intact for the put after the MQDISC and for the comparison with the fresh handle.
    MQHOBJ copy = o_;
    EXPECT_EQ(Close(h_, &copy), Failed(MQRC_CONNECTION_BROKEN));
    MQHCONN h = h_;
    EXPECT_EQ(Disc(&h), Failed(MQRC_CONNECTION_BROKEN));
    EXPECT_EQ(PutMsg(h_, o_, "x"), Failed(MQRC_CONNECTION_BROKEN)) << "still broken after MQDISC";
    // The thread can connect again, and gets a new handle.
    MQHCONN fresh = 0;
    ASSERT_EQ(Conn(kQm, &fresh), kOk);
    EXPECT_NE(fresh, h_);
    Disc(&fresh);
}

// A lost link frees the queues its handles held for input: otherwise an exclusive open after a
// reconnect fails with 2042 for as long as the process lives.
TEST_F(TestingInterface, BrokenConnectionGivesBackItsInputOpens) {
    struct Case {
        const char* what;
        MQLONG first_open;
        bool break_all;   // BreakAllConnections (by queue manager) instead of BreakConnection
        bool disconnect;  // MQDISC on the broken handle (2009) before connecting again
    };
    // The last open in each case is exclusive and would be refused for a leftover input open of
    // either kind, so a shared first open tests the release just as well as an exclusive one.
    const Case cases[] = {
        {"exclusive, broken, disconnected", MQOO_INPUT_EXCLUSIVE, false, true},
        {"exclusive, broken, never disconnected", MQOO_INPUT_EXCLUSIVE, false, false},
        {"shared, all broken, disconnected", MQOO_INPUT_SHARED, true, true},
        {"exclusive, all broken, never disconnected", MQOO_INPUT_EXCLUSIVE, true, false},
    };
    constexpr const char* kOtherQm = "TESTQM2";  // so that a break of all spares h_
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new thread for each case starts without a connection. EXCLQ is not reset between
        // cases, so the close and disconnect at the end must leave it free for the next one.
        std::thread([&] {
            MQHCONN h = 0;
            ASSERT_EQ(Conn(kOtherQm, &h), kOk);
            MQHOBJ o = 0;
            ASSERT_EQ(Open(h, "EXCLQ", c.first_open, &o), kOk);
            if (c.break_all) {
                // Returns how many connections it broke. It stays 1 in the later cases although an
                // earlier one left a broken handle that was never disconnected: those already
                // broken are not counted.
                ASSERT_EQ(zt::BreakAllConnections(kOtherQm), 1);
            } else {
                ASSERT_TRUE(zt::BreakConnection(h));
            }
            if (c.disconnect) {
                MQHCONN old = h;
                EXPECT_EQ(Disc(&old), Failed(MQRC_CONNECTION_BROKEN));
            }
            MQHCONN again = 0;
            ASSERT_EQ(Conn(kOtherQm, &again), kOk);
            EXPECT_NE(again, h);
            MQHOBJ ex = 0;
            EXPECT_EQ(Open(again, "EXCLQ", MQOO_INPUT_EXCLUSIVE, &ex), kOk);
            EXPECT_EQ(Close(again, &ex), kOk);
            EXPECT_EQ(Disc(&again), kOk);
        }).join();
    }
}

// The break gives the open back once: neither the MQDISC nor an MQCLOSE of the broken handles
// gives it back again (which would free a queue another connection still holds).
TEST_F(TestingInterface, BrokenConnectionGivesBackItsInputOpenOnlyOnce) {
    MQHOBJ held = 0;
    // Together with the open on the other thread the queue has two shared input opens. The break
    // takes that to one; if the failing MQCLOSE or MQDISC took off another, none would be left and
    // the exclusive open below would wrongly succeed.
    ASSERT_EQ(Open(h_, "EXCLQ", MQOO_INPUT_SHARED, &held), kOk);
    std::thread([&] {
        MQHCONN h = 0;
        ASSERT_EQ(Conn(kQm, &h), kOk);
        MQHOBJ o = 0;
        ASSERT_EQ(Open(h, "EXCLQ", MQOO_INPUT_SHARED, &o), kOk);
        ASSERT_TRUE(zt::BreakConnection(h));
        MQHOBJ copy = o;
        EXPECT_EQ(Close(h, &copy), Failed(MQRC_CONNECTION_BROKEN));
        EXPECT_EQ(Disc(&h), Failed(MQRC_CONNECTION_BROKEN));
        MQHCONN again = 0;
        ASSERT_EQ(Conn(kQm, &again), kOk);
        MQHOBJ ex = 0;
        EXPECT_EQ(Open(again, "EXCLQ", MQOO_INPUT_EXCLUSIVE, &ex), Failed(MQRC_OBJECT_IN_USE))
            << "h_ still holds the queue for input";
        EXPECT_EQ(Disc(&again), kOk);
    }).join();
    // With the last shared open closed the exclusive one must succeed, which shows that the break
    // did release the other thread's open.
    ASSERT_EQ(Close(h_, &held), kOk);
    MQHOBJ ex = 0;
    EXPECT_EQ(Open(h_, "EXCLQ", MQOO_INPUT_EXCLUSIVE, &ex), kOk);
}

// A break that lands after the store has done a get's work (from another thread, in the window
// before the call reports) never loses the message: it is delivered, or it is still queued.
TEST_F(TestingInterface, GetMeetingABreakAfterItsWorkDeliversOrLeavesTheMessage) {
    struct Case {
        const char* what;
        std::string queued;  // empty: nothing on the queue
        MQLONG buffer_length;
        MQLONG options;
        Rc rc;               // what the get reports
        int64_t depth_after;
    };
    // The outcome depends on whether the get removed a message. If it did, the call reports its
    // own result, since a 2009 would lose the data; if it took nothing, 2009 costs nothing and is
    // reported.
    const Case cases[] = {
        {"message taken: delivered", "payload", 100, 0, kOk, 0},
        {"truncation accepted: delivered", "payload", 3, MQGMO_ACCEPT_TRUNCATED_MSG,
         Warning(MQRC_TRUNCATED_MSG_ACCEPTED), 0},
        {"truncation refused: nothing taken, 2009", "payload", 3, 0,
         Failed(MQRC_CONNECTION_BROKEN), 1},
        {"empty queue: 2009", "", 100, 0, Failed(MQRC_CONNECTION_BROKEN), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Also forgets the fixture's handles, so this test works with h and o only. It has to come
        // before the recorder and the rule, both of which it would undo.
        zt::Reset();
        MQHCONN h = 0;
        ASSERT_EQ(Conn(kQm, &h), kOk);
        MQHOBJ o = 0;
        ASSERT_EQ(Open(h, "TQ", kInOut, &o), kOk);
        if (!c.queued.empty()) {
            ASSERT_EQ(PutMsg(h, o, c.queued), kOk);
        }
        zt::Recorder rec;
        zt::AddFault({.verb = Verb::Get, .break_during_work = true});
        const Got g = GetMsg(h, o, "", 0, c.buffer_length, c.options);
        EXPECT_EQ(g.rc, c.rc);
        if (g.rc.cc != MQCC_FAILED) {
            // substr stops at the end of the string: a buffer of 100 expects all 7 bytes of
            // "payload", a buffer of 3 expects "pay".
            EXPECT_EQ(g.data, c.queued.substr(0, static_cast<size_t>(c.buffer_length)));
        }
        EXPECT_EQ(zt::QueueDepth(kQm, "TQ"), c.depth_after);
        EXPECT_EQ(GetMsg(h, o).rc, Failed(MQRC_CONNECTION_BROKEN)) << "the next call sees it";
        const auto gets = rec.Calls(Verb::Get);
        ASSERT_EQ(gets.size(), 2u);
        EXPECT_FALSE(gets[0].faulted) << "the call reported its own outcome";
    }
}

TEST_F(TestingInterface, WaitingGetReturns2009AtOnceWhenItsConnectionBreaks) {
    // Written by the listener's thread and read only after the join, so it needs no lock.
    Got got;
    MQHCONN listener = 0;
    std::thread t([&] {
        ASSERT_EQ(Conn(kQm, &listener), kOk);
        MQHOBJ o = 0;
        ASSERT_EQ(Open(listener, "TQ", MQOO_INPUT_SHARED, &o), kOk);
        got = GetMsg(listener, o, "", MQWI_UNLIMITED);
    });
    // The break must find the get already waiting; any earlier and it could hit the listener's
    // connect or open instead. The ten seconds only bound a failing run.
    ASSERT_TRUE(zt::AwaitWaitingGets(1, std::chrono::seconds(10), "TQ"));
    // The test holds no handle of the listener's: find its connection.
    auto conns = zt::Connections();
    ASSERT_EQ(conns.size(), 2u);
    // Two connections: the listener's and the fixture's h_, which is therefore broken too and not
    // used again. The wait is unlimited and the queue empty, so only the break can end the get.
    EXPECT_EQ(zt::BreakAllConnections(kQm), 2);
    t.join();
    EXPECT_EQ(got.rc, Failed(MQRC_CONNECTION_BROKEN));
    EXPECT_EQ(zt::WaitingGets(), 0);
}

TEST_F(TestingInterface, BreakRuleBreaksTheConnectionOfTheNthCall) {
    // Only gets count towards nth, so the put and the get of "a" pass. The last put fails although
    // the rule names Get, because the connection itself is broken by then.
    zt::AddFault({.verb = Verb::Get,
                  .nth = 2,
                  .reason = MQRC_CONNECTION_BROKEN,
                  .break_connection = true});
    ASSERT_EQ(PutMsg(h_, o_, "a"), kOk);
    EXPECT_EQ(GetMsg(h_, o_).rc, kOk);
    EXPECT_EQ(GetMsg(h_, o_).rc, Failed(MQRC_CONNECTION_BROKEN));
    EXPECT_EQ(PutMsg(h_, o_, "b"), Failed(MQRC_CONNECTION_BROKEN));
}

TEST_F(TestingInterface, ResetForgetsHandlesAndEmptiesQueues) {
    ASSERT_EQ(PutMsg(h_, o_, "x"), kOk);
    zt::StartRecording();
    zt::AddFault({.verb = Verb::Put, .reason = MQRC_Q_FULL});
    zt::Reset();
    EXPECT_FALSE(zt::IsRecording());
    // -1 means that there is no such queue, as opposed to 0 for an empty one.
    EXPECT_EQ(zt::QueueDepth(kQm, "TQ"), -1) << "the queue is gone";
    EXPECT_EQ(PutMsg(h_, o_, "x"), Failed(MQRC_HCONN_ERROR));
    MQHCONN h = 0;
    ASSERT_EQ(Conn(kQm, &h), kOk);
    MQHOBJ o = 0;
    ASSERT_EQ(Open(h, "TQ", kInOut, &o), kOk);
    EXPECT_EQ(PutMsg(h, o, "x"), kOk) << "the fault rule is gone";
    // The new open of TQ does not get the old handle's number, so o_ stays invalid even on a good
    // connection. The connection handle is valid here, hence 2019 instead of the 2018 above.
    EXPECT_EQ(PutMsg(h, o_, "x"), Failed(MQRC_HOBJ_ERROR)) << "old object handle";
}

TEST_F(TestingInterface, DefinedQueueLimitsGive2053And2030) {
    ASSERT_TRUE(zt::DefineQueue(kQm, "SMALL", {.max_depth = 2, .max_msg_length = 8}));
    EXPECT_FALSE(zt::DefineQueue(kQm, "SMALL")) << "already defined";
    EXPECT_FALSE(zt::DefineQueue(kQm, "BAD NAME"));
    MQHOBJ o = 0;
    ASSERT_EQ(Open(h_, "SMALL", kInOut, &o), kOk);
    // Nine bytes against a limit of eight. The refused message takes no place: two more still fit,
    // and only the third meets the depth limit of 2.
    EXPECT_EQ(PutMsg(h_, o, "123456789"), Failed(MQRC_MSG_TOO_BIG_FOR_Q));
    EXPECT_EQ(PutMsg(h_, o, "1"), kOk);
    EXPECT_EQ(PutMsg(h_, o, "2"), kOk);
    EXPECT_EQ(PutMsg(h_, o, "3"), Failed(MQRC_Q_FULL));
    // Returns the number of messages removed and leaves the queue and its limits defined, so the
    // next put fits again.
    EXPECT_EQ(zt::PurgeQueue(kQm, "SMALL"), 2);
    EXPECT_EQ(PutMsg(h_, o, "3"), kOk);
}

TEST_F(TestingInterface, ProducesEachFailureTheDriverReactsTo) {
    // 2018, 2019, 2033, 2080 as the driver meets them, each from a rule or the real condition.
    zt::AddFault({.verb = Verb::Put, .reason = MQRC_HCONN_ERROR});
    EXPECT_EQ(PutMsg(h_, o_, "x"), Failed(MQRC_HCONN_ERROR));
    zt::AddFault({.verb = Verb::Get, .reason = MQRC_HOBJ_ERROR});
    EXPECT_EQ(GetMsg(h_, o_).rc, Failed(MQRC_HOBJ_ERROR));
    EXPECT_EQ(GetMsg(h_, o_, "", 10).rc, Failed(MQRC_NO_MSG_AVAILABLE));
    ASSERT_EQ(PutMsg(h_, o_, std::string(100, 'x')), kOk);
    EXPECT_EQ(GetMsg(h_, o_, "", 0, 50).rc, Warning(MQRC_TRUNCATED_MSG_FAILED));
    // The 500-byte buffer would hold the message, so this warning can only come from the rule; the
    // one before it came from a buffer that really was too small.
    zt::AddFault({.verb = Verb::Get, .comp_code = MQCC_WARNING, .reason = MQRC_TRUNCATED_MSG_FAILED});
    EXPECT_EQ(GetMsg(h_, o_, "", 0, 500).rc, Warning(MQRC_TRUNCATED_MSG_FAILED));
    EXPECT_EQ(zt::QueueDepth(kQm, "TQ"), 1) << "a rule without work leaves the message";
}

}  // namespace
}  // namespace zotmq::test
