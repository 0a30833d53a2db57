// At-least-once delivery against the real queue manager stand-in and framework libraries: the
// setting, when a received message's unit of work ends (GetComMessage, the listener with the
// main thread's dispatch, the waiting loop), and what becomes of a message when the process
// dies before the application is done with it, when a commit takes effect as its connection
// breaks, and when the connection object goes before the message was dispatched.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver/delivery.h"
#include "platform/ZOTSysMainThreadMQ.h"
#include "tests/driver/background_support.h"

namespace {

using namespace std::chrono_literals;
using bgtest::Counts;
using bgtest::kQMgr;
using bgtest::Payload;
using bgtest::StdoutCapture;
using bgtest::WaitFor;
using Access = ZOTComMQConnexionTestAccess;
namespace mqt = zotmq::testing;

// Three segments of a logical message.
const std::string kLong(120000, 's');

class Delivery : public bgtest::BackgroundTest {
protected:
    Delivery() : BackgroundTest("DL.") {}

    void SetUp() override {
        ::setenv(zotdrv::kDeliveryVariable, zotdrv::kAtLeastOnce, 1);
        BackgroundTest::SetUp();
    }
    void TearDown() override {
        ::unsetenv(zotdrv::kDeliveryVariable);
        mqt::ClearFaults();
    }

    ZOTComMessage* Receive(ZOTComMQConnexion* cx, int waitMs = 3000) {
        return cx->GetComMessage(Queue(), waitMs, nullptr);
    }
    // The payload of the next message GetComMessage hands over, which it deletes ("" for none).
    std::string ReceiveText(ZOTComMQConnexion* cx, int waitMs = 3000) {
        ZOTComMessage* m = Receive(cx, waitMs);
        std::string text = m != nullptr ? Payload(m) : "";
        delete m;
        return text;
    }
    // A payload as the checks show it: a long one by its length.
    static std::string Shown(const std::string& payload) {
        return payload.size() <= 32 ? payload : "<" + std::to_string(payload.size()) + " bytes>";
    }
    // The logical messages on the test's queue, segments joined, as Shown.
    std::vector<std::string> OnQueue() {
        std::vector<std::string> out;
        std::string joined;
        for (const mqt::QueuedMessage& m : mqt::QueueMessages(kQMgr, _Queue)) {
            joined += m.data;
            if ((m.md.MsgFlags & (MQMF_SEGMENT | MQMF_LAST_SEGMENT)) != MQMF_SEGMENT) {
                out.push_back(Shown(joined));
                joined.clear();
            }
        }
        return out;
    }

    void Listen(ZOTComMQConnexion* cx) {
        StdoutCapture out;
        ASSERT_EQ(cx->DeclareWait(Queue()), 0);
        ASSERT_TRUE(mqt::AwaitWaitingGets(1, 20s, _Queue));
    }
    // Dispatches the next posted message as the main thread's queue would; false when none
    // was posted within the deadline.
    bool DispatchOne(ZOTComMQConnexion* cx) {
        ZOTMTMQueue* queue = Access::MTQueue(*cx);
        if (!WaitFor([&] { return queue->Count() > 0; }, 20s)) return false;
        ZOTThrMessage_var taken = queue->Take();
        MQMainThreadCallback(taken);
        return true;
    }
    // Destroys the connection on this thread (the main thread, which also dispatches), within
    // a deadline: a listener waiting for a dispatch must not hold the destruction up.
    void Destroy(ZOTComMQConnexion* cx) {
        auto ended = std::make_shared<std::promise<void>>();
        std::future<void> ending = ended->get_future();
        std::thread watchdog([ending = std::move(ending)]() mutable {
            if (ending.wait_for(30s) != std::future_status::ready) {
                ADD_FAILURE() << "the connection object was not destroyed within 30 s";
                std::abort();
            }
        });
        {
            StdoutCapture out;
            delete cx;
        }
        ended->set_value();
        watchdog.join();
    }
};

TEST(DeliverySetting, NamesAreReadExactlyAndAnythingElseIsRefused) {
    struct Case {
        const char* text;
        bool read;
        zotdrv::Delivery delivery;
    } cases[] = {
        {nullptr, true, zotdrv::Delivery::AtMostOnce},
        {"", true, zotdrv::Delivery::AtMostOnce},
        {"at-most-once", true, zotdrv::Delivery::AtMostOnce},
        {"at-least-once", true, zotdrv::Delivery::AtLeastOnce},
        {"AT-LEAST-ONCE", false, {}},
        {"at-least-once ", false, {}},
        {"exactly-once", false, {}},
    };
    for (const Case& c : cases) {
        zotdrv::Delivery got = zotdrv::Delivery::AtMostOnce;
        EXPECT_EQ(zotdrv::ParseDelivery(c.text, &got), c.read) << (c.text ? c.text : "(null)");
        if (c.read) {
            EXPECT_EQ(got, c.delivery) << (c.text ? c.text : "(null)");
        }
    }
}

TEST_F(Delivery, ConnectRefusesASettingItCannotReadWithOneLine) {
    ::setenv(zotdrv::kDeliveryVariable, "exactly-once", 1);
    ZOTComMQConnexion* cx = get_connexion(nullptr);
    ASSERT_NE(cx, nullptr);
    ZOTComCaptureScope capture;
    mqt::Recorder rec;
    EXPECT_EQ(cx->Connect(kQMgr, &_Factory), 0);
    EXPECT_TRUE(rec.Calls().empty()) << "refused before any MQ call";
    const auto traces = ZOTComCaptureTexts(ZOTComChannel::Trace);
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(traces[0],
              "ZOTComMQConnexion::Connect failed because ZOTCOM_DELIVERY is \"exactly-once\", "
              "neither at-least-once nor at-most-once\n");
    delete cx;
}

// The process dies (its connection is broken, which backs its unit of work out as the queue
// manager does for a dead process) after GetComMessage returned, before the application was
// done: the message, whole or segmented, comes again.
TEST_F(Delivery, MessageComesAgainWhenTheReceiverDiesBeforeItsNextReceive) {
    for (const std::string& payload : {std::string("whole"), kLong}) {
        ZOTComMQConnexion* cx = NewConnexion();
        Send(cx, payload);
        EXPECT_EQ(Shown(ReceiveText(cx)), Shown(payload));
        ASSERT_TRUE(mqt::BreakConnection(static_cast<MQHCONN>(Access::HConn(*cx))));
        EXPECT_EQ(OnQueue(), std::vector<std::string>{Shown(payload)});

        ZOTComMQConnexion* again = NewConnexion();
        EXPECT_EQ(Shown(ReceiveText(again)), Shown(payload));
        delete again;
        EXPECT_TRUE(OnQueue().empty());
        delete cx;
    }
}

// The next receive, Disconnect and the destruction each end the unit of work of the message
// handed over last, and only then: nothing is committed while the application has it.
TEST_F(Delivery, NextReceiveDisconnectAndDestructionCommitWhatWasHandedOver) {
    ZOTComMQConnexion* cx = NewConnexion();
    for (const char* text : {"a", "b", "c"}) Send(cx, text);
    mqt::Recorder rec;
    auto commits = [&] { return rec.Calls(mqt::Verb::Cmit).size(); };

    EXPECT_EQ(ReceiveText(cx), "a");
    EXPECT_EQ(commits(), 0u);
    EXPECT_EQ(ReceiveText(cx), "b");
    ASSERT_EQ(commits(), 1u);
    EXPECT_LT(rec.Calls(mqt::Verb::Cmit)[0].seq, rec.Calls(mqt::Verb::Get)[1].seq)
        << "committed before the next get";
    EXPECT_EQ(cx->Disconnect(), 0);
    EXPECT_EQ(commits(), 2u);
    EXPECT_EQ(cx->Disconnect(), 0);
    EXPECT_EQ(commits(), 2u) << "nothing held, nothing committed";
    EXPECT_EQ(ReceiveText(cx), "c");
    EXPECT_EQ(ReceiveText(cx, 0), "") << "an empty queue commits nothing new";
    EXPECT_EQ(commits(), 3u);
    delete cx;
    EXPECT_TRUE(OnQueue().empty());
}

// The commit takes effect and the connection breaks inside MQCMIT (a process killed there):
// the message was already the application's, so nothing is lost and nothing comes twice.
TEST_F(Delivery, CommitThatTookEffectAsItsConnectionBrokeLosesNothing) {
    ZOTComMQConnexion* cx = NewConnexion();
    Send(cx, "kept");
    const int fault = mqt::AddFault({.verb = mqt::Verb::Cmit,
                                     .reason = MQRC_CONNECTION_BROKEN,
                                     .after_work = true,
                                     .break_connection = true});
    EXPECT_EQ(ReceiveText(cx), "kept");
    EXPECT_EQ(ReceiveText(cx, 0), "");
    EXPECT_EQ(mqt::FaultHits(fault), 1);
    EXPECT_TRUE(OnQueue().empty());
    EXPECT_EQ(ReceiveText(cx, 0), "") << "the receive after the break works";
    delete cx;

    // The listener's commit, after the dispatch.
    cx = NewConnexion();
    const int listenerFault = mqt::AddFault({.verb = mqt::Verb::Cmit,
                                             .reason = MQRC_CONNECTION_BROKEN,
                                             .after_work = true,
                                             .break_connection = true});
    Listen(cx);
    Send(cx, "dispatched");
    ASSERT_TRUE(DispatchOne(cx));
    EXPECT_TRUE(WaitFor([&] { return mqt::FaultHits(listenerFault) == 1; }));
    EXPECT_EQ(Counts().Processed.load(), 1);
    Destroy(cx);
    EXPECT_TRUE(OnQueue().empty());
    EXPECT_EQ(Counts().Processed.load(), 1);
}

// The listener posts one message and waits for its dispatch before it commits and receives
// again; its connection lost before the dispatch (the process dying) sends the message round
// again.
TEST_F(Delivery, ListenerCommitsOnlyOnceTheDispatchHasReturned) {
    std::vector<std::string> processed;
    _Factory.SetHandler(
        [](ZOTComByteMessage& m, void* context) {
            static_cast<std::vector<std::string>*>(context)->push_back(Payload(&m));
        },
        &processed);
    ZOTComMQConnexion* cx = NewConnexion();
    Listen(cx);
    mqt::Recorder rec;
    Send(cx, "first");
    Send(cx, "second");
    ZOTMTMQueue* queue = Access::MTQueue(*cx);
    ASSERT_TRUE(WaitFor([&] { return queue->Count() == 1; }));
    EXPECT_EQ(OnQueue(), std::vector<std::string>{"second"}) << "first is held, not taken";
    EXPECT_TRUE(rec.Calls(mqt::Verb::Cmit).empty());
    EXPECT_EQ(mqt::BreakAllConnections(kQMgr), 2) << "ours and the listener's";
    EXPECT_EQ(OnQueue(), (std::vector<std::string>{"first", "second"}));

    // The posted "first", then what the listener receives again on its new connection.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(DispatchOne(cx)) << "dispatch " << i;
    EXPECT_EQ(processed, (std::vector<std::string>{"first", "first", "second"}));
    EXPECT_TRUE(WaitFor([&] { return OnQueue().empty(); }));
    ASSERT_TRUE(mqt::AwaitWaitingGets(1, 20s, _Queue)) << "the listener receives again";
    Destroy(cx);
    EXPECT_EQ(Counts().Processed.load(), 3);
}

// The connection object goes (on the main thread, which therefore cannot dispatch) while the
// listener waits for a dispatch: the message is backed out, never deleted from its queue.
TEST_F(Delivery, MessageNotYetDispatchedIsBackedOutWhenTheObjectGoes) {
    ZOTComMQConnexion* cx = NewConnexion();
    Listen(cx);
    Send(cx, kLong);
    Send(cx, "second");
    ZOTMTMQueue* queue = Access::MTQueue(*cx);
    ASSERT_TRUE(WaitFor([&] { return queue->Count() == 1; }));
    Destroy(cx);
    EXPECT_EQ(Counts().Processed.load(), 0);
    EXPECT_EQ(Counts().Destroyed.load(), 1) << "the undispatched copy is freed";
    EXPECT_EQ(OnQueue(), (std::vector<std::string>{Shown(kLong), "second"}));
}

// The default delivery, in which the listener commits each message before it posts it: what
// has been posted but not dispatched when the connection object goes is put back on its queue,
// whole, before it is freed.
class DefaultDelivery : public Delivery {
protected:
    void SetUp() override {
        Delivery::SetUp();
        ::unsetenv(zotdrv::kDeliveryVariable);
    }
    // The destruction's trace lines about messages not yet dispatched.
    static std::vector<std::string> ReturnLines() {
        std::vector<std::string> out;
        for (const std::string& text : ZOTComCaptureTexts(ZOTComChannel::Trace))
            if (text.find("not yet dispatched") != std::string::npos) out.push_back(text);
        return out;
    }
    // The logical messages a new receiver gets, one after the other, until there is none.
    std::vector<std::string> ReceiveAll() {
        ZOTComMQConnexion* cx = NewConnexion();
        std::vector<std::string> out;
        for (std::string text; !(text = ReceiveText(cx, 0)).empty();) out.push_back(Shown(text));
        delete cx;
        return out;
    }
};

// The two lines the destruction writes about a message not yet dispatched.
std::string PutBackLine(const std::string& queue) {
    return "ZOTComMQConnexion::~ZOTComMQConnexion: message received and not yet dispatched put "
           "back on queue <" + queue + ">\n";
}
std::string LostLine(const std::string& queue, long reason) {
    return "ZOTComMQConnexion::~ZOTComMQConnexion: message received and not yet dispatched not "
           "put back on queue <" + queue + ">, reason code " + std::to_string(reason) +
           ": message lost\n";
}

// The listener has posted three messages and the main thread dispatched the first when the
// object goes, on the main thread: the two others come back whole and once, the segmented one
// as its segments under one unit of work, the dispatched one never.
TEST_F(DefaultDelivery, MessagesPostedAndNotDispatchedArePutBackWhenTheObjectGoes) {
    ZOTComMQConnexion* cx = NewConnexion();
    Listen(cx);
    for (const std::string& payload : {std::string("first"), kLong, std::string("second")})
        Send(cx, payload);
    ZOTMTMQueue* queue = Access::MTQueue(*cx);
    ASSERT_TRUE(WaitFor([&] { return queue->Count() == 3; }));
    EXPECT_TRUE(OnQueue().empty()) << "committed before they were posted";
    ASSERT_TRUE(DispatchOne(cx));

    ZOTComCaptureScope capture;
    mqt::Recorder rec;
    Destroy(cx);
    EXPECT_EQ(Counts().Processed.load(), 1);
    EXPECT_EQ(Counts().Destroyed.load(), 3) << "every copy freed";
    EXPECT_EQ(ReturnLines(),
              std::vector<std::string>(2, PutBackLine(_Queue)));

    // On the main thread: the connection MQ gives it (the object's own), one handle, the
    // segments under syncpoint and their commit, the whole message outside any unit of work.
    std::vector<mqt::CallRecord> mine;
    for (const mqt::CallRecord& c : rec.Calls())
        if (c.thread == std::this_thread::get_id()) mine.push_back(c);
    std::vector<mqt::Verb> verbs;
    for (const mqt::CallRecord& c : mine) verbs.push_back(c.verb);
    using V = mqt::Verb;
    EXPECT_EQ(verbs, (std::vector<V>{V::ConnX, V::Open, V::Put, V::Put, V::Put, V::Put, V::Cmit,
                                     V::Put, V::Close}));
    ASSERT_EQ(mine.size(), 9u);
    EXPECT_EQ(mine[0].reason, MQRC_ALREADY_CONNECTED);
    EXPECT_EQ(mine[0].out_hconn, mine[1].hconn);
    std::vector<long> lengths;
    for (std::size_t i = 2; i <= 7; i += (i == 5 ? 2 : 1)) {
        const mqt::CallRecord& put = mine[i];
        ASSERT_TRUE(put.md.has_value() && put.pmo.has_value());
        EXPECT_EQ(put.reason, MQRC_NONE);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(put.md->MsgId), std::strlen(bgtest::kHost)),
                  bgtest::kHost);
        EXPECT_EQ((put.pmo->Options & MQPMO_SYNCPOINT) != 0, i < 7) << "put " << i;
        lengths.push_back(put.buffer_length);
    }
    EXPECT_EQ(lengths, (std::vector<long>{50000, 50000, 20000, 0, 6}));
    EXPECT_EQ(mine[5].md->MsgFlags, MQMF_LAST_SEGMENT);

    EXPECT_EQ(OnQueue(), (std::vector<std::string>{Shown(kLong), "second"}));
    EXPECT_EQ(ReceiveAll(), (std::vector<std::string>{Shown(kLong), "second"}));
}

// Where the way back fails, the message is reported lost in one line and freed, the others go
// on, nothing half-made is left, and the destruction never waits for a queue manager that is
// gone.
TEST_F(DefaultDelivery, MessageThatCannotBePutBackIsReportedInOneLine) {
    struct Case {
        const char* what;
        std::function<void()> before;  // after the posts, before the destruction
        std::vector<std::string> lines;
        std::vector<std::string> back;
        int64_t depth;  // physical messages: the segments of one count one each
    };
    const std::string q = _Queue;
    const std::vector<Case> cases = {
        {"every connection broken: a new one serves", [] { mqt::BreakAllConnections(kQMgr); },
         {PutBackLine(q), PutBackLine(q)},
         {Shown(kLong), "second"},
         5},
        {"the queue manager gone", [] { mqt::RefuseConnects(MQRC_Q_MGR_NOT_AVAILABLE, 0); },
         {LostLine(q, MQRC_Q_MGR_NOT_AVAILABLE),
          LostLine(q, MQRC_Q_MGR_NOT_AVAILABLE)},
         {},
         0},
        {"the queue full at the second segment",
         [] { mqt::AddFault({.verb = mqt::Verb::Put, .nth = 2, .reason = MQRC_Q_FULL}); },
         {LostLine(q, MQRC_Q_FULL), PutBackLine(q)},
         {"second"},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Counts().Destroyed = 0;
        ZOTComMQConnexion* cx = NewConnexion();
        Listen(cx);
        Send(cx, kLong);
        Send(cx, "second");
        ZOTMTMQueue* queue = Access::MTQueue(*cx);
        ASSERT_TRUE(WaitFor([&] { return queue->Count() == 2; }));
        c.before();
        ZOTComCaptureScope capture;
        Destroy(cx);
        mqt::ClearFaults();
        EXPECT_EQ(ReturnLines(), c.lines);
        EXPECT_EQ(Counts().Destroyed.load(), 2);
        EXPECT_EQ(OnQueue(), c.back);
        EXPECT_EQ(mqt::QueueDepth(kQMgr, _Queue), c.depth) << "no segment left behind";
        mqt::PurgeQueue(kQMgr, _Queue);
    }
}

// WaitingLoop hands the message to its caller: the caller is done with it when it waits
// again, disconnects or destroys the object, and the listener commits only then.
TEST_F(Delivery, WaitingLoopsMessageIsCommittedWhenItsCallerWaitsAgainOrGoes) {
    ZOTComMQConnexion* cx = NewConnexion();
    Listen(cx);
    Send(cx, "a");
    Send(cx, "b");
    int status = 0;
    ZOTComMessage* a = cx->WaitingLoop(nullptr, 20000, status);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(Payload(a), "a");
    EXPECT_EQ(OnQueue(), std::vector<std::string>{"b"});
    ZOTComMessage* b = cx->WaitingLoop(nullptr, 20000, status);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(Payload(b), "b");
    EXPECT_TRUE(OnQueue().empty());
    delete a;
    delete b;
    Destroy(cx);
    // b was committed by the destruction: a new object finds nothing.
    ZOTComMQConnexion* after = NewConnexion();
    EXPECT_EQ(ReceiveText(after, 0), "");
    delete after;
}

}  // namespace
