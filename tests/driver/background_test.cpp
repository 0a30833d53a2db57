// Background reception against the real queue manager stand-in and the real framework
// libraries: DeclareWait, the listener thread, main-thread delivery, the waiting loop, and the
// connection's destruction while a listener runs.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver/pause_clock.h"
#include "platform/QR7GROUP.h"
#include "platform/ZOTSysMainThreadMQ.h"
#include "tests/driver/background_support.h"

namespace {

using namespace std::chrono_literals;
using bgtest::CountingFactory;
using bgtest::CountingMessage;
using bgtest::Counts;
using bgtest::kEFail;
using bgtest::kHost;
using bgtest::kQMgr;
using bgtest::Payload;
using bgtest::StdoutCapture;
using bgtest::WaitFor;
using zotmq::testing::CallRecord;
using zotmq::testing::Verb;
using Access = ZOTComMQConnexionTestAccess;

constexpr char kLaunching[] = "Launching MQ THREAD \n";
constexpr char kBeginGet[] = "\n-> BEGIN THREAD GET \n";
constexpr char kEndGet[] = "\n-> END THREAD GET\n";

std::vector<std::string> Texts(ZOTComChannel channel) { return ZOTComCaptureTexts(channel); }

int CountOf(const std::vector<std::string>& texts, const std::string& text) {
    return static_cast<int>(std::count(texts.begin(), texts.end(), text));
}

bool Contains(const std::vector<std::string>& texts, const std::string& text) {
    return CountOf(texts, text) > 0;
}

std::vector<CallRecord> CallsOn(const std::vector<CallRecord>& calls, std::thread::id thread) {
    std::vector<CallRecord> out;
    for (const CallRecord& c : calls)
        if (c.thread == thread) out.push_back(c);
    return out;
}

// Lets every pause of the scripted clock pass and gives the pauses back their real clock.
void ReleasePauseClock();

class Background : public bgtest::BackgroundTest {
protected:
    Background() : BackgroundTest("BG.") {}

    void TearDown() override {
        ReleasePauseClock();
        ::unsetenv("ZOTCOM_BATCH");
        ::unsetenv("ZOTMTMQ_FAIL_SUBSCRIBE");
        zotmq::testing::ClearFaults();
    }

    // Starts the listener and waits until it sits in its first receive.
    void Listen(ZOTComMQConnexion* cx) {
        StdoutCapture out;
        ASSERT_EQ(cx->DeclareWait(Queue()), 0);
        EXPECT_EQ(out.Finish(), kLaunching);
        ASSERT_TRUE(zotmq::testing::AwaitWaitingGets(1, 20s, _Queue));
    }

    // The listener's live connection: the one made on a thread other than the test's.
    zotmq::testing::ConnectionInfo ListenerConnection() {
        for (const auto& info : zotmq::testing::Connections())
            if (info.thread != std::this_thread::get_id() && !info.broken) return info;
        return {};
    }

    // Sends `text` and takes it back through the waiting loop, which must return it within
    // `waitMs`. Callers wrap it in ASSERT_NO_FATAL_FAILURE: a message that never came ends the
    // test there.
    void SendAndReceive(ZOTComMQConnexion* cx, const char* text, int waitMs) {
        Send(cx, text);
        int status = 0;
        ZOTComMessage* got = cx->WaitingLoop(nullptr, waitMs, status);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(Payload(got), text);
        delete got;
    }

    // Destroys the connection and returns what it printed.
    std::string Destroy(ZOTComMQConnexion* cx) {
        StdoutCapture out;
        delete cx;
        return out.Finish();
    }
};

// ---------------------------------------------------------------------------------------------
// DeclareWait
// ---------------------------------------------------------------------------------------------

TEST_F(Background, DeclareWaitStartsOneListenerNamedAfterTheQueueWithAFilledRecord) {
    ZOTComMQConnexion* cx = NewConnexion();
    ZOTComCaptureScope capture;
    {
        StdoutCapture out;
        ASSERT_EQ(cx->DeclareWait(Queue()), 0);
        EXPECT_EQ(out.Finish(), kLaunching);
    }
    ZOTThreads* thread = Access::Thread(*cx);
    ASSERT_NE(thread, nullptr);
    EXPECT_STREQ(thread->Name(), ("MQ_" + _Queue).c_str());
    EXPECT_TRUE(thread->Started());
    ASSERT_NE(Access::MTQueue(*cx), nullptr);
    EXPECT_NE(Access::AbonneId(*cx), 0);
    EXPECT_EQ(Access::MTQueue(*cx)->SubscriberId(), Access::AbonneId(*cx));
    EXPECT_EQ(Access::MTQueue(*cx)->Callback(), &MQMainThreadCallback);

    ZOTComMQThreadData* record = Access::Record(*cx);
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->QueueName, _Queue.c_str());
    EXPECT_EQ(std::atomic_ref<int>(record->Running).load(), 1);
    EXPECT_EQ(record->Queue, Access::MTQueue(*cx));
    EXPECT_EQ(record->Connexion, cx);

    const auto in = Texts(ZOTComChannel::CommIn);
    const auto out = Texts(ZOTComChannel::CommOut);
    EXPECT_EQ(CountOf(in, "ZOTComMQConnexion::DeclareWait"), 1);
    EXPECT_EQ(CountOf(out, "ZOTComMQConnexion::DeclareWait"), 1);
    for (const ZOTComRecord& r : ZOTComCaptureRecords())
        if (r.Method == "DeclareWait") {
            EXPECT_EQ(r.Level, 0);
        }

    EXPECT_EQ(Destroy(cx), "");
}

TEST_F(Background, DeclareWaitInBatchModeStartsNothingAndWaitingLoopReturnsAtOnce) {
    ::setenv("ZOTCOM_BATCH", "1", 1);
    ZOTComMQConnexion* cx = NewConnexion();
    ZOTComCaptureScope capture;
    {
        StdoutCapture out;
        EXPECT_EQ(cx->DeclareWait(Queue()), 0);
        EXPECT_EQ(out.Finish(), "");
    }
    EXPECT_EQ(Access::Thread(*cx), nullptr);
    EXPECT_EQ(Access::MTQueue(*cx), nullptr);
    EXPECT_EQ(Access::AbonneId(*cx), 0);
    EXPECT_EQ(CountOf(Texts(ZOTComChannel::CommIn), "ZOTComMQConnexion::DeclareWait"), 1);
    EXPECT_EQ(CountOf(Texts(ZOTComChannel::CommOut), "ZOTComMQConnexion::DeclareWait"), 0);

    int status = 5;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(cx->WaitingLoop(nullptr, 20000, status), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "must not wait without a queue";
    EXPECT_EQ(status, -1);
    EXPECT_EQ(Destroy(cx), "");
}

// A refused DeclareWait prints nothing, subscribes to nothing and leaves no thread; a name
// that does not fit the thread-name buffer is refused rather than written past it.
TEST_F(Background, RefusedDeclareWaitLeavesTheConnectionIdleAndWritesNoExitLine) {
    const std::string tooLong(97, 'Q');
    struct Case {
        const char* What;
        std::string Name;
        bool Null;
        bool Traced;
    } cases[] = {
        {"null name", "", true, false},
        {"97 characters", tooLong, false, true},
        {"200 characters", std::string(200, 'R'), false, true},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.What);
        ZOTComMQConnexion* cx = NewConnexion();
        ZOTComCaptureScope capture;
        {
            StdoutCapture out;
            EXPECT_EQ(cx->DeclareWait(c.Null ? nullptr : c.Name.data()), kEFail);
            EXPECT_EQ(out.Finish(), "");
        }
        EXPECT_EQ(Access::Thread(*cx), nullptr);
        EXPECT_EQ(Access::MTQueue(*cx), nullptr);
        EXPECT_EQ(Access::ThreadRunning(*cx), nullptr);
        EXPECT_EQ(Access::AbonneId(*cx), 0);
        EXPECT_EQ(CountOf(Texts(ZOTComChannel::CommOut), "ZOTComMQConnexion::DeclareWait"), 0);
        const auto traces = Texts(ZOTComChannel::Trace);
        EXPECT_EQ(Contains(traces,
                           "ZOTComMQConnexion::DeclareWait failed: queue name longer than 96 "
                           "characters\n"),
                  c.Traced);
        int status = 0;
        EXPECT_EQ(cx->WaitingLoop(nullptr, 10, status), nullptr);
        EXPECT_EQ(status, -1);
        EXPECT_EQ(Destroy(cx), "");
    }
}

// The longest name that fits: the thread is "MQ_" + 96 characters and the record holds the
// whole name. No such queue exists (MQ takes at most 48 characters), so the listener's
// receives fail at once; it must still end promptly when the connection goes.
TEST_F(Background, QueueNameOf96CharactersFitsTheThreadNameAndTheRecord) {
    std::string name(96, 'N');
    name[0] = 'A';
    name[95] = 'Z';
    ZOTComMQConnexion* cx = NewConnexion();
    {
        StdoutCapture out;
        ASSERT_EQ(cx->DeclareWait(name.data()), 0);
        EXPECT_EQ(out.Finish(), kLaunching);
    }
    ASSERT_NE(Access::Thread(*cx), nullptr);
    EXPECT_EQ(std::string(Access::Thread(*cx)->Name()), "MQ_" + name);
    ASSERT_NE(Access::Record(*cx), nullptr);
    EXPECT_EQ(std::string(Access::Record(*cx)->QueueName), name);
    Destroy(cx);
}

TEST_F(Background, SecondDeclareWaitIsRefusedWhateverTheNameAndTheFirstListenerGoesOn) {
    ZOTComMQConnexion* cx = NewConnexion();
    Listen(cx);
    ZOTThreads* first = Access::Thread(*cx);
    const int abonne = Access::AbonneId(*cx);
    std::string other = "BG.OTHER";
    ZOTComCaptureScope capture;
    {
        StdoutCapture out;
        EXPECT_EQ(cx->DeclareWait(Queue()), kEFail);
        EXPECT_EQ(cx->DeclareWait(other.data()), kEFail);
        EXPECT_EQ(cx->DeclareWait(nullptr), kEFail);
        EXPECT_EQ(out.Finish(), "");
    }
    EXPECT_EQ(CountOf(Texts(ZOTComChannel::CommOut), "ZOTComMQConnexion::DeclareWait"), 0);
    EXPECT_EQ(Access::Thread(*cx), first);
    EXPECT_EQ(Access::AbonneId(*cx), abonne);

    Send(cx, "still listening");
    int status = 3;
    ZOTComMessage* got = cx->WaitingLoop(nullptr, 20000, status);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(Payload(got), "still listening");
    EXPECT_EQ(status, 3);
    delete got;
    EXPECT_EQ(Destroy(cx), "");
}

TEST_F(Background, FailedSubscriptionIsRefusedAfterTheLaunchLineAndALaterDeclareWaitSubscribes) {
    ZOTComMQConnexion* cx = NewConnexion();
    ::setenv("ZOTMTMQ_FAIL_SUBSCRIBE", "1", 1);
    ZOTComCaptureScope capture;
    {
        StdoutCapture out;
        EXPECT_EQ(cx->DeclareWait(Queue()), kEFail);
        EXPECT_EQ(out.Finish(), kLaunching);
    }
    EXPECT_EQ(Access::MTQueue(*cx), nullptr);
    EXPECT_EQ(Access::Thread(*cx), nullptr);
    EXPECT_EQ(Access::ThreadRunning(*cx), nullptr);
    EXPECT_EQ(CountOf(Texts(ZOTComChannel::CommOut), "ZOTComMQConnexion::DeclareWait"), 0);

    Listen(cx);  // subscribes again and prints the line again
    EXPECT_NE(Access::MTQueue(*cx), nullptr);
    EXPECT_NE(Access::Thread(*cx), nullptr);
    EXPECT_EQ(CountOf(Texts(ZOTComChannel::CommOut), "ZOTComMQConnexion::DeclareWait"), 1);
    EXPECT_EQ(Destroy(cx), "");
}

// ---------------------------------------------------------------------------------------------
// The listener's cycles and its end
// ---------------------------------------------------------------------------------------------

// On an empty queue a cycle is BEGIN, a receive that waits 3000 ms and fails with 2033, END;
// nothing is posted. The connection is then destroyed while the next receive waits: the
// destructor returns only after the listener closed its queue and disconnected.
TEST_F(Background, EmptyQueueCyclesPostNothingAndDestructionWaitsForTheReceiveInProgress) {
    ZOTComMQConnexion* cx = NewConnexion();
    zotmq::testing::Recorder recorder;
    ZOTComCaptureScope capture;
    Listen(cx);
    // One whole cycle, and the second receive under way.
    ASSERT_TRUE(WaitFor([] { return CountOf(Texts(ZOTComChannel::Debug), kBeginGet) >= 2; }));
    ASSERT_TRUE(zotmq::testing::AwaitWaitingGets(1, 20s, _Queue));

    const auto debug = Texts(ZOTComChannel::Debug);
    const auto begin = std::find(debug.begin(), debug.end(), kBeginGet);
    const auto end = std::find(begin, debug.end(), kEndGet);
    ASSERT_NE(end, debug.end());
    EXPECT_TRUE(std::find(begin, end, "\n-> ZOTComMQConnexion::GetComMessage \n") != end)
        << "the receive runs between the two lines";
    EXPECT_TRUE(std::find(begin, end, std::string("MQGET msgId is <") + kHost + "> \n") != end);
    EXPECT_EQ(Access::MTQueue(*cx)->Count(), 0);
    const auto traces = Texts(ZOTComChannel::Trace);
    EXPECT_TRUE(Contains(traces, "MQGET ended with reason code 2033\n"));
    EXPECT_TRUE(Contains(traces, "giving up MQGET \n"));

    const zotmq::testing::ConnectionInfo listener = ListenerConnection();
    ASSERT_NE(listener.hconn, 0);
    const auto firstGets = CallsOn(recorder.Calls(Verb::Get), listener.thread);
    ASSERT_GE(firstGets.size(), 1u);
    ASSERT_TRUE(firstGets[0].gmo.has_value());
    EXPECT_EQ(firstGets[0].gmo->WaitInterval, 3000);
    EXPECT_EQ(firstGets[0].reason, MQRC_NO_MSG_AVAILABLE);

    ZOTComMQThreadData* record = Access::Record(*cx);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(Destroy(cx), "") << "closing lines only for a non-zero reason";

    // Everything the listener did had completed when the destructor returned.
    const auto calls = CallsOn(recorder.Calls(), listener.thread);
    ASSERT_GE(calls.size(), 2u);
    const CallRecord& close = calls[calls.size() - 2];
    const CallRecord& disc = calls.back();
    EXPECT_EQ(close.verb, Verb::Close);
    EXPECT_EQ(close.options, MQCO_NONE);
    EXPECT_EQ(close.hconn, listener.hconn);
    EXPECT_EQ(close.reason, MQRC_NONE);
    EXPECT_EQ(disc.verb, Verb::Disc);
    EXPECT_EQ(disc.hconn, listener.hconn);
    EXPECT_EQ(disc.reason, MQRC_NONE);
    EXPECT_EQ(CallsOn(recorder.Calls(Verb::Get), listener.thread).back().reason,
              MQRC_NO_MSG_AVAILABLE)
        << "the receive in progress ran to its end";
    for (const auto& info : zotmq::testing::Connections())
        EXPECT_NE(info.thread, listener.thread) << "the listener left a connection behind";
    // The record was freed by the listener (the address sanitizer build reports a leak).
}

TEST_F(Background, ClosingLinesArePrintedForNonZeroReasonsAndTheListenerStillEnds) {
    ZOTComMQConnexion* cx = NewConnexion();
    Listen(cx);
    const auto listener = ListenerConnection();
    // Both final calls fail; the receive in progress must not be disturbed by the rules.
    zotmq::testing::AddFault({.verb = Verb::Close,
                              .hconn = listener.hconn,
                              .reason = MQRC_HOBJ_ERROR});
    zotmq::testing::AddFault({.verb = Verb::Disc,
                              .hconn = listener.hconn,
                              .reason = MQRC_HCONN_ERROR});
    EXPECT_EQ(Destroy(cx),
              "MQCLOSE ended with reason code 2019\nMQDISC ended with reason code 2018\n");
}

// Two messages that arrive one after the other reach the main-thread queue as two wrappers,
// in arrival order; the listener drops its own reference on each exactly once, so the queue's
// reference is the only one left.
TEST_F(Background, TwoMessagesArePostedInArrivalOrderAndEachWrapperReleasedOnce) {
    ZOTComMQConnexion* cx = NewConnexion();
    Listen(cx);
    Send(cx, "first");
    Send(cx, "second");
    ZOTMTMQueue* queue = Access::MTQueue(*cx);
    ASSERT_TRUE(WaitFor([&] { return queue->Count() == 2; }));

    std::vector<std::string> payloads;
    for (int i = 0; i < 2; ++i) {
        ZOTThrMessage_var taken = queue->Take();
        auto* wrapper = dynamic_cast<ZOTCommThrMessage*>(static_cast<ZOTThrMessage*>(taken));
        ASSERT_NE(wrapper, nullptr);
        // Ours is now the only reference once the listener has released its own.
        EXPECT_TRUE(WaitFor([&] { return wrapper->RefCount() == 1; }, 10s))
            << "references: " << wrapper->RefCount();
        ASSERT_NE(wrapper->_ComMessage, nullptr);
        payloads.push_back(Payload(wrapper->_ComMessage));
        delete wrapper->_ComMessage;
    }
    EXPECT_EQ(payloads, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(Counts().Processed.load(), 0);
    EXPECT_EQ(Destroy(cx), "");
}

// Once the host has removed the subscription, the main-thread queue refuses what the listener
// posts; the message can then reach nobody and is destroyed rather than leaked.
TEST_F(Background, MessageRefusedByARemovedSubscriptionIsDestroyed) {
    ZOTComMQConnexion* cx = NewConnexion();
    Listen(cx);
    ZOTComCaptureScope capture;
    ZOTMTMQRemoveAll(Access::AbonneId(*cx));
    Send(cx, "nobody wants this");
    const char* dropped =
        "MQThreadLoop: the main-thread queue refused a received message, message dropped\n";
    EXPECT_TRUE(WaitFor([&] { return Contains(Texts(ZOTComChannel::Trace), dropped); }));
    EXPECT_TRUE(WaitFor([] { return Counts().Destroyed.load() == 1; }));
    EXPECT_EQ(Counts().Created.load(), 1);
    EXPECT_EQ(Counts().Processed.load(), 0);
    EXPECT_EQ(Destroy(cx), "");
}

// ---------------------------------------------------------------------------------------------
// Main-thread delivery
// ---------------------------------------------------------------------------------------------

// A thread message of another kind whose first member of its own sits where the wrapper keeps
// the carried message: the callback must not take it for one.
class LookAlike : public ZOTThrMessage {
public:
    explicit LookAlike(ZOTComMessage* message) : Payload(message) {}
    ZOTComMessage* Payload;
};

// Another kind that claims to be every kind.
class Pretender : public LookAlike {
public:
    using LookAlike::LookAlike;
    int IsAKindOf(const char*) override { return -1; }
};

TEST(BackgroundCallback, CallbackIgnoresNullEmptyWrappersAndThreadMessagesOfOtherKinds) {
    Counts().Processed = 0;
    Counts().Destroyed = 0;
    MQMainThreadCallback(nullptr);

    ZOTThrMessage* empty = ZOTThrMsgCreateZOTCommThrMessage();
    ASSERT_NE(empty, nullptr);
    MQMainThreadCallback(empty);
    EXPECT_EQ(empty->RefCount(), 1u) << "the callback leaves references alone";
    empty->Release();

    auto* message = new CountingMessage("abc", 3);
    LookAlike lookAlike(message);
    Pretender pretender(message);
    MQMainThreadCallback(&lookAlike);
    MQMainThreadCallback(&pretender);
    EXPECT_EQ(Counts().Processed.load(), 0);
    EXPECT_EQ(Counts().Destroyed.load(), 0);
    EXPECT_EQ(Payload(message), "abc");
    delete message;
}

TEST(BackgroundCallback, CallbackProcessesThenDeletesTheCarriedMessageExactlyOnce) {
    Counts().Processed = 0;
    Counts().Destroyed = 0;
    struct Seen {
        int Calls = 0;
        std::string Data;
        int DestroyedBefore = -1;
    } seen;
    auto* message = new CountingMessage("payload", 7);
    message->SetHandler(
        [](ZOTComByteMessage& m, void* context) {
            auto* s = static_cast<Seen*>(context);
            ++s->Calls;
            s->Data = Payload(&m);
            s->DestroyedBefore = Counts().Destroyed.load();
        },
        &seen);
    auto* wrapper = new ZOTCommThrMessage(message);
    MQMainThreadCallback(wrapper);
    EXPECT_EQ(seen.Calls, 1);
    EXPECT_EQ(seen.Data, "payload");
    EXPECT_EQ(seen.DestroyedBefore, 0) << "processed before it is deleted";
    EXPECT_EQ(Counts().Processed.load(), 1);
    EXPECT_EQ(Counts().Destroyed.load(), 1);
    EXPECT_EQ(wrapper->RefCount(), 1u) << "the wrapper's references stay with the queue";
    wrapper->Release();  // must not touch the deleted message
    EXPECT_EQ(Counts().Destroyed.load(), 1);
}

// Received messages still waiting on the main-thread queue when the connection goes would be
// lost with their wrappers (which never own them): the destructor destroys them, and only
// them; a thread message of another kind on the queue is released and left alone.
TEST_F(Background, DestructionDestroysReceivedMessagesNotYetDispatched) {
    ZOTComMQConnexion* cx = NewConnexion();
    Listen(cx);
    Send(cx, "first");
    Send(cx, "second");
    ZOTMTMQueue* queue = Access::MTQueue(*cx);
    ASSERT_TRUE(WaitFor([&] { return queue->Count() == 2; }));
    auto* carried = new CountingMessage("not ours", 8);
    ZOTThrMessage* foreign = new LookAlike(carried);
    ASSERT_EQ(queue->Post(ZOTThrMessage_var(foreign)), 0);
    EXPECT_EQ(Counts().Created.load(), 3);

    EXPECT_EQ(Destroy(cx), "");
    EXPECT_EQ(Counts().Destroyed.load(), 2);
    EXPECT_EQ(Counts().Processed.load(), 0);
    EXPECT_EQ(foreign->RefCount(), 1u) << "the queue's reference was released";
    EXPECT_EQ(Payload(carried), "not ours");
    foreign->Release();
    delete carried;
}

// The body refuses a record it cannot work with; a record without a connection is still
// freed (the address sanitizer build reports a leak otherwise).
TEST(BackgroundThreadBody, RefusesANullRecordAndFreesARecordWithoutConnexion) {
    EXPECT_EQ(MQThreadLoop(nullptr), -1);
    auto* record = new ZOTComMQThreadData{};
    record->Running = 1;
    EXPECT_EQ(MQThreadLoop(record), -1);
}

// ---------------------------------------------------------------------------------------------
// The waiting loop
// ---------------------------------------------------------------------------------------------

TEST_F(Background, WaitingLoopWithoutDeclareWaitReturnsNullAtOnce) {
    ZOTComMQConnexion* cx = NewConnexion();
    std::string any = "ignored";
    for (char* first : {static_cast<char*>(nullptr), any.data()}) {
        int status = 9;
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(cx->WaitingLoop(first, 20000, status), nullptr);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        EXPECT_EQ(status, -1);
    }
    EXPECT_EQ(Destroy(cx), "");
}

// What the waiting loop returns for each kind of delivered thread message, whatever its
// first argument.
TEST_F(Background, WaitingLoopHandsOverDeliveredMessagesAndReportsEverythingElseAsNothing) {
    ZOTComMQConnexion* cx = NewConnexion();
    Listen(cx);
    ZOTMTMQueue* queue = Access::MTQueue(*cx);
    std::string empty;
    std::string text = "any text at all";

    // Delivered framework messages: returned, status untouched.
    for (char* first : {static_cast<char*>(nullptr), empty.data(), text.data()}) {
        const std::string payload = "for " + std::string(first == nullptr ? "null" : first);
        Send(cx, payload);
        int status = 42;
        ZOTComMessage* got = cx->WaitingLoop(first, 20000, status);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(Payload(got), payload);
        EXPECT_EQ(status, 42);
        delete got;
    }

    // A wrapper without a framework message.
    {
        ZOTThrMessage* made = ZOTThrMsgCreateZOTCommThrMessage();
        ASSERT_EQ(queue->Post(ZOTThrMessage_var(made)), 0);
        made->Release();
        int status = 42;
        EXPECT_EQ(cx->WaitingLoop(text.data(), 20000, status), nullptr);
        EXPECT_EQ(status, -1);
        EXPECT_EQ(queue->Count(), 0);
    }

    // A thread message of another kind: nothing is read out of it.
    {
        auto* message = new CountingMessage("x", 1);
        auto* other = new LookAlike(message);
        ASSERT_EQ(queue->Post(ZOTThrMessage_var(other)), 0);
        other->Release();
        int status = 42;
        EXPECT_EQ(cx->WaitingLoop(nullptr, 20000, status), nullptr);
        EXPECT_EQ(status, -1);
        EXPECT_EQ(Payload(message), "x");
        delete message;
    }

    // Nothing within the time-out.
    {
        int status = 42;
        EXPECT_EQ(cx->WaitingLoop(nullptr, 50, status), nullptr);
        EXPECT_EQ(status, -1);
    }

    // The wrapper dies when the waiting loop drops the last handle; the message it handed
    // over lives on (checked by the address sanitizer build).
    ASSERT_NO_FATAL_FAILURE(SendAndReceive(cx, "outlives its wrapper", 20000));
    EXPECT_EQ(Destroy(cx), "");
}

// ---------------------------------------------------------------------------------------------
// The listener's own connection
// ---------------------------------------------------------------------------------------------

// The listener connects on its own thread and does all its MQ work there, on that connection
// alone; it never uses _HConn, and the caller's thread never uses the listener's connection.
TEST_F(Background, ListenerWorksOnlyOnItsOwnConnectionMadeOnItsOwnThread) {
    ZOTComMQConnexion* cx = NewConnexion();
    const long hconn = Access::HConn(*cx);
    zotmq::testing::Recorder recorder;
    Listen(cx);
    for (const char* text : {"one", "two", "three"}) {
        ASSERT_NO_FATAL_FAILURE(SendAndReceive(cx, text, 20000));
    }
    const auto listener = ListenerConnection();
    const long cachedByCaller = Access::CacheLocate(*cx, Queue());
    EXPECT_EQ(Destroy(cx), "");

    const auto calls = recorder.Calls();
    const auto mine = CallsOn(calls, std::this_thread::get_id());
    const auto theirs = CallsOn(calls, listener.thread);
    ASSERT_NE(listener.thread, std::thread::id());
    ASSERT_NE(listener.thread, std::this_thread::get_id());
    EXPECT_EQ(mine.size() + theirs.size(), calls.size()) << "calls from a third thread";

    // Connect first, on the listener's thread; then open, gets, close, disconnect on it.
    ASSERT_GE(theirs.size(), 5u);
    EXPECT_TRUE(theirs[0].verb == Verb::Conn || theirs[0].verb == Verb::ConnX);
    EXPECT_EQ(theirs[0].comp_code, MQCC_OK);
    const MQHCONN own = theirs[0].out_hconn;
    EXPECT_EQ(own, listener.hconn);
    EXPECT_NE(static_cast<long>(own), hconn);
    EXPECT_EQ(theirs[1].verb, Verb::Open);
    const MQHOBJ ownObject = theirs[1].out_hobj;
    EXPECT_EQ(theirs[1].queue_name, _Queue);
    int gets = 0;
    for (std::size_t i = 1; i < theirs.size(); ++i) {
        SCOPED_TRACE(zotmq::testing::VerbName(theirs[i].verb));
        EXPECT_EQ(theirs[i].hconn, own);
        EXPECT_NE(static_cast<long>(theirs[i].hconn), hconn);
        if (theirs[i].verb == Verb::Get) {
            ++gets;
            EXPECT_EQ(theirs[i].hobj, ownObject);
        }
        EXPECT_NE(theirs[i].verb, Verb::Put);
    }
    EXPECT_GE(gets, 3);
    EXPECT_EQ(theirs[theirs.size() - 2].verb, Verb::Close);
    EXPECT_EQ(theirs[theirs.size() - 2].hobj, ownObject);
    EXPECT_EQ(theirs.back().verb, Verb::Disc);
    for (const CallRecord& c : mine) {
        SCOPED_TRACE(zotmq::testing::VerbName(c.verb));
        EXPECT_NE(c.hconn, own);
        if (c.verb != Verb::Conn && c.verb != Verb::ConnX) {
            EXPECT_EQ(static_cast<long>(c.hconn), hconn);
        }
    }
    // The listener's open did not go into the cache, which holds the caller's own handle.
    EXPECT_NE(cachedByCaller, static_cast<long>(ownObject));
    EXPECT_NE(cachedByCaller, 0);
}

// After its connection breaks, the listener keeps the connection and queue handle that its
// receive reconnected to, instead of meeting the broken ones (and reconnecting) every cycle;
// it ends by closing and disconnecting those, and never writes the queue handle cache.
TEST_F(Background, ListenerAdoptsTheHandlesItsReceiveReconnectedTo) {
    ZOTComMQConnexion* cx = NewConnexion();
    zotmq::testing::Recorder recorder;
    Listen(cx);
    const auto before = ListenerConnection();
    ASSERT_NE(before.hconn, 0);
    ASSERT_TRUE(zotmq::testing::BreakConnection(before.hconn));

    for (const char* text : {"after the break", "and again", "and once more"}) {
        ASSERT_NO_FATAL_FAILURE(SendAndReceive(cx, text, 30000));
    }
    const auto after = ListenerConnection();
    ASSERT_NE(after.hconn, 0);
    EXPECT_NE(after.hconn, before.hconn);
    EXPECT_EQ(after.thread, before.thread);
    ASSERT_EQ(after.objects.size(), 1u);
    const MQHOBJ reopened = after.objects[0];
    const long cached = Access::CacheLocate(*cx, Queue());
    EXPECT_EQ(Destroy(cx), "");

    const auto theirs = CallsOn(recorder.Calls(), before.thread);
    int connects = 0;
    for (const CallRecord& c : theirs)
        if (c.verb == Verb::Conn || c.verb == Verb::ConnX) ++connects;
    EXPECT_EQ(connects, 2) << "one connect at the start and one after the break";
    ASSERT_GE(theirs.size(), 2u);
    EXPECT_EQ(theirs[theirs.size() - 2].verb, Verb::Close);
    EXPECT_EQ(theirs[theirs.size() - 2].hconn, after.hconn);
    EXPECT_EQ(theirs[theirs.size() - 2].hobj, reopened);
    EXPECT_EQ(theirs.back().verb, Verb::Disc);
    EXPECT_EQ(theirs.back().hconn, after.hconn);
    EXPECT_NE(cached, static_cast<long>(reopened)) << "the listener wrote the cache";
    for (const auto& info : zotmq::testing::Connections())
        EXPECT_TRUE(info.thread != before.thread || info.broken)
            << "connection " << info.hconn << " of the listener left open";
}

// A lost queue handle on the listener's live connection: each reconnect hands back that same
// connection and the queue is reopened. The handle given up still answers; unless it is
// closed, the listener holds one more open handle per such failure until it ends. Every
// handle the listener opened is closed exactly once.
TEST_F(Background, ListenerClosesEachQueueHandleItGivesUpWhenItsConnectionComesBack) {
    ZOTComMQConnexion* cx = NewConnexion();
    zotmq::testing::Recorder recorder;
    // The listener's first gets fail as if its queue handle were lost: the first and third
    // each lead to a reconnect; the second, a repeat, gives up.
    const int rule = zotmq::testing::AddFault(
        {.verb = Verb::Get, .times = 3, .queue = _Queue, .reason = MQRC_HOBJ_ERROR});
    Listen(cx);
    ASSERT_TRUE(WaitFor([&] { return zotmq::testing::FaultHits(rule) == 3; }));
    ASSERT_NO_FATAL_FAILURE(SendAndReceive(cx, "after the lost handles", 30000));

    const auto listener = ListenerConnection();
    ASSERT_NE(listener.hconn, 0);
    EXPECT_EQ(listener.objects.size(), 1u) << "handles given up are still open";
    EXPECT_EQ(Destroy(cx), "");

    const auto theirs = CallsOn(recorder.Calls(), listener.thread);
    std::map<MQHOBJ, int> closes;
    std::vector<MQHOBJ> opened;
    int connects = 0;
    for (const CallRecord& c : theirs) {
        if (c.verb == Verb::Open && c.reason == MQRC_NONE) opened.push_back(c.out_hobj);
        if (c.verb == Verb::Close) ++closes[c.hobj];
        if (c.verb == Verb::Conn || c.verb == Verb::ConnX) {
            ++connects;
            EXPECT_EQ(c.out_hconn, listener.hconn) << "the same connection every time";
        }
    }
    ASSERT_FALSE(theirs.empty());
    EXPECT_EQ(theirs.back().verb, Verb::Disc);
    EXPECT_EQ(std::count_if(theirs.begin(), theirs.end(),
                            [](const CallRecord& c) { return c.verb == Verb::Disc; }),
              1);
    EXPECT_EQ(connects, 3) << "the start and two reconnects";
    ASSERT_EQ(opened.size(), 3u);
    for (MQHOBJ h : opened) EXPECT_EQ(closes[h], 1) << "handle " << h;
    EXPECT_EQ(closes.size(), opened.size());
}

// The listener's reconnect hands back its live connection but the reopen is refused, for any
// of the transient reasons: the handle given up is closed and that receive fails. The listener
// never gets through the closed handle again, and the next message arrives.
TEST_F(Background, ListenerReceivesAgainAfterARefusedReopen) {
    int round = 0;
    for (MQLONG refusal : {MQRC_HCONN_ERROR, MQRC_HOBJ_ERROR, MQRC_NO_MSG_AVAILABLE,
                           MQRC_TRUNCATED_MSG_FAILED, MQRC_UNKNOWN_OBJECT_NAME}) {
        SCOPED_TRACE(refusal);
        zotmq::testing::ClearFaults();
        ZOTComMQConnexion* cx = NewConnexion();
        zotmq::testing::Recorder recorder;
        const int lost = zotmq::testing::AddFault(
            {.verb = Verb::Get, .queue = _Queue, .reason = MQRC_HOBJ_ERROR});
        // The listener's own open at its start is the first.
        const int reopen = zotmq::testing::AddFault(
            {.verb = Verb::Open, .nth = 2, .queue = _Queue, .reason = refusal});
        Listen(cx);
        ASSERT_TRUE(WaitFor([&] {
            return zotmq::testing::FaultHits(lost) == 1 && zotmq::testing::FaultHits(reopen) == 1;
        }));
        const std::string text = "after refusal " + std::to_string(++round);
        ASSERT_NO_FATAL_FAILURE(SendAndReceive(cx, text.c_str(), 30000));
        const auto listener = ListenerConnection();
        EXPECT_EQ(listener.objects.size(), 1u) << "handles given up are still open";
        EXPECT_EQ(Destroy(cx), "");

        std::set<MQHOBJ> closed;
        for (const CallRecord& c : CallsOn(recorder.Calls(), listener.thread)) {
            if (c.verb == Verb::Close) closed.insert(c.hobj);
            if (c.verb == Verb::Get && c.hobj != 0) {
                EXPECT_EQ(closed.count(c.hobj), 0u) << "a get through closed handle " << c.hobj;
            }
        }
    }
}

// The listener posts while the caller's thread takes through the waiting loop, message after
// message, with the main-thread queue mostly holding none or one: each message must come out
// once, none lost and none twice. Without the queue's lock around its take this fails (or the
// program falls over) in an ordinary build, not only under the thread sanitizer.
TEST_F(Background, WaitingLoopTakesWhileTheListenerPostsAndEachMessageComesOnce) {
    constexpr int kMessages = 4500;  // within the queue's depth of 5000
    constexpr int kRounds = 8;
    ZOTComMQConnexion* cx = NewConnexion();
    {
        StdoutCapture out;
        ASSERT_EQ(cx->DeclareWait(Queue()), 0);
        EXPECT_EQ(out.Finish(), kLaunching);
    }
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        // Another host sends while this thread takes: the listener gets and posts each
        // message as it arrives, so posts and takes meet all the time.
        std::thread sender([this] {
            ZOTComMQConnexion* other = NewConnexion();
            for (int i = 0; i < kMessages; ++i) Send(other, std::to_string(i));
            delete other;
        });
        std::vector<int> times(kMessages, 0);
        int taken = 0;
        int unexpected = 0;
        while (taken < kMessages) {
            int status = 0;
            ZOTComMessage* got = cx->WaitingLoop(nullptr, 10000, status);
            if (got == nullptr) break;
            ++taken;
            const std::string text = Payload(got);
            delete got;
            const int index = std::atoi(text.c_str());
            if (index < 0 || index >= kMessages || std::to_string(index) != text) {
                ++unexpected;
                continue;
            }
            ++times[static_cast<std::size_t>(index)];
        }
        sender.join();
        ASSERT_EQ(taken, kMessages);
        ASSERT_EQ(unexpected, 0);
        ASSERT_EQ(std::count(times.begin(), times.end(), 1), kMessages) << "lost or doubled";
        ASSERT_EQ(Access::MTQueue(*cx)->Count(), 0);
    }
    EXPECT_EQ(Destroy(cx), "");
    EXPECT_EQ(Counts().Destroyed.load(), Counts().Created.load());
}

// ---------------------------------------------------------------------------------------------
// Pauses after refused receives
// ---------------------------------------------------------------------------------------------

int ListenerCycles() { return CountOf(Texts(ZOTComChannel::Debug), kEndGet); }

// A timeline of the test's own for the listener's pauses: no time passes but what the test
// lets pass, one sleep at a time, so how long a pause lasts and whether it goes on after a stop
// are seen exactly, whatever the machine's load. Never destroyed: a listener that outlives a
// failed test may still use it.
class ScriptedPauseClock final : public zotdrv::PauseClock {
public:
    static ScriptedPauseClock& Installed() {
        ScriptedPauseClock* clock = Instance();
        zotdrv::SetPauseClock(clock);
        clock->Hold();
        return *clock;
    }
    static ScriptedPauseClock* Instance() {
        static auto* clock = new ScriptedPauseClock;
        return clock;
    }

    std::chrono::steady_clock::time_point Now() override {
        std::lock_guard<std::mutex> lock(_Lock);
        return _Now;
    }
    void Sleep(std::chrono::steady_clock::duration length) override {
        std::unique_lock<std::mutex> lock(_Lock);
        const std::uint64_t mine = ++_Begun;
        _Changed.notify_all();
        _Changed.wait(lock, [&] { return _Free || _Allowed >= mine; });
        _Now += length;
        ++_Ended;
        _Changed.notify_all();
    }

    // Until a sleep waits to be let through (bounded: false when none comes).
    bool AwaitSleep() {
        std::unique_lock<std::mutex> lock(_Lock);
        return _Changed.wait_for(lock, 30s, [&] { return _Begun > _Allowed; });
    }
    // Lets the waiting sleep pass and waits until it has.
    void Step() {
        std::unique_lock<std::mutex> lock(_Lock);
        const std::uint64_t next = ++_Allowed;
        _Changed.notify_all();
        _Changed.wait_for(lock, 30s, [&] { return _Ended >= next; });
    }
    bool Sleeping() {
        std::lock_guard<std::mutex> lock(_Lock);
        return _Begun > _Allowed;
    }
    // Every sleep passes at once from now on (until the next test installs the clock again).
    void Free() {
        std::lock_guard<std::mutex> lock(_Lock);
        _Free = true;
        _Changed.notify_all();
    }

    // Lets the pause the listener is in pass, sleep by sleep, until the next pause begins (or a
    // sleep no longer comes); returns how long it lasted on this timeline.
    std::chrono::milliseconds RunPause() {
        const int cycles = ListenerCycles();
        const auto began = Now();
        while (ListenerCycles() == cycles) {
            Step();
            if (!AwaitSleep()) break;
        }
        return std::chrono::duration_cast<std::chrono::milliseconds>(Now() - began);
    }

private:
    void Hold() {
        std::lock_guard<std::mutex> lock(_Lock);
        _Free = false;
        _Allowed = _Begun;
    }

    std::mutex _Lock;
    std::condition_variable _Changed;
    std::chrono::steady_clock::time_point _Now{};  // all guarded by _Lock
    std::uint64_t _Begun = 0;    // sleeps begun
    std::uint64_t _Allowed = 0;  // sleeps let through
    std::uint64_t _Ended = 0;    // sleeps ended
    bool _Free = false;
};

void ReleasePauseClock() {
    ScriptedPauseClock::Instance()->Free();
    zotdrv::SetPauseClock(nullptr);
}

// With the queue manager unreachable every receive fails at once. The listener pauses between
// such cycles, twice as long each time up to two seconds, instead of spinning; a success ends
// the pauses, and the next refusal starts again from a short pause.
TEST_F(Background, ListenerPausesBetweenRefusedReceivesAndAMessageEndsThePauses) {
    ScriptedPauseClock& clock = ScriptedPauseClock::Installed();
    ZOTComMQConnexion* cx = NewConnexion();
    ZOTComCaptureScope capture;
    Listen(cx);
    const auto listener = ListenerConnection();
    const int refuse = zotmq::testing::RefuseConnects(MQRC_Q_MGR_NOT_AVAILABLE, 0);
    ASSERT_TRUE(zotmq::testing::BreakConnection(listener.hconn));

    ASSERT_TRUE(clock.AwaitSleep()) << "no pause after a refused receive";
    const int firstPause = ListenerCycles();
    const std::chrono::milliseconds expected[] = {50ms, 100ms, 200ms, 400ms, 800ms, 1600ms, 2000ms, 2000ms};
    for (std::chrono::milliseconds length : expected) EXPECT_EQ(clock.RunPause(), length);
    EXPECT_EQ(ListenerCycles(), firstPause + 8) << "one refused cycle between pauses";
    EXPECT_GT(zotmq::testing::FaultHits(refuse), 0);

    // The queue manager is back: the next cycle reconnects and the message comes through.
    zotmq::testing::RemoveFault(refuse);
    clock.Free();
    ASSERT_NO_FATAL_FAILURE(SendAndReceive(cx, "back again", 30000));

    // Refused again: the pauses start afresh from the shortest.
    const auto relisten = ListenerConnection();
    ASSERT_NE(relisten.hconn, 0);
    ScriptedPauseClock::Installed();
    zotmq::testing::RefuseConnects(MQRC_Q_MGR_NOT_AVAILABLE, 0);
    ASSERT_TRUE(zotmq::testing::BreakConnection(relisten.hconn));
    ASSERT_TRUE(clock.AwaitSleep());
    EXPECT_EQ(clock.RunPause(), 50ms) << "the message did not end the pauses";
    zotmq::testing::ClearFaults();
    clock.Free();
    Destroy(cx);
}

// A listener in a pause ends as soon as the connection is destroyed: the pause goes on for at
// most the one sleep it was in when the stop came, it does not sit out its length.
TEST_F(Background, DestructionEndsAListenersPauseAtOnce) {
    ScriptedPauseClock& clock = ScriptedPauseClock::Installed();
    ZOTComMQConnexion* cx = NewConnexion();
    ZOTComCaptureScope capture;
    // The listener never gets a connection, so every receive is refused at once.
    zotmq::testing::RefuseConnects(MQRC_Q_MGR_NOT_AVAILABLE, 0);
    {
        StdoutCapture out;
        ASSERT_EQ(cx->DeclareWait(Queue()), 0);
        EXPECT_EQ(out.Finish(), kLaunching);
    }
    ASSERT_TRUE(clock.AwaitSleep()) << "the listener did not pause";
    EXPECT_EQ(clock.RunPause(), 50ms);  // now in the second pause, of 100 ms
    const int cycles = ListenerCycles();
    // No expectation is checked while standard output is captured: a failure would land in it.
    StdoutCapture out;
    std::thread destroyer([cx] { delete cx; });
    // The destructor has cleared the Running flag once it waits for the listener's body.
    const bool stopping = WaitFor([] { return ZOTThreads::Joining() > 0; });
    clock.Step();
    const bool decided = WaitFor([&] { return ZOTThreads::Joining() == 0 || clock.Sleeping(); });
    const bool pauseWentOn = clock.Sleeping();
    clock.Free();
    destroyer.join();
    const std::string closing = out.Finish();
    EXPECT_TRUE(stopping && decided);
    EXPECT_FALSE(pauseWentOn) << "the pause went on after the stop request";
    EXPECT_EQ(ListenerCycles(), cycles) << "a receive after the stop request";
    // It never had a connection, so its closing calls report the unusable handle.
    EXPECT_EQ(closing, "MQCLOSE ended with reason code 2018\nMQDISC ended with reason code 2018\n");
}

// ---------------------------------------------------------------------------------------------
// End to end
// ---------------------------------------------------------------------------------------------

struct Delivery {
    std::mutex Lock;
    std::map<std::uint64_t, int> Seen;  // index -> times processed
    std::vector<std::string> Problems;
    std::thread::id MainThread;
};

std::string MakePayload(std::uint64_t index, std::size_t size) {
    std::string data(size, '\0');
    std::memcpy(data.data(), &index, sizeof index);
    std::mt19937_64 bytes(index * 7919 + size);
    for (std::size_t i = sizeof index; i < size; ++i)
        data[i] = static_cast<char>(bytes() & 0xFF);
    return data;
}

void CheckDelivered(ZOTComByteMessage& message, void* context) {
    auto* delivery = static_cast<Delivery*>(context);
    std::lock_guard<std::mutex> guard(delivery->Lock);
    if (std::this_thread::get_id() != delivery->MainThread)
        delivery->Problems.push_back("processed off the main thread");
    if (message.Length() < 8) {
        delivery->Problems.push_back("message of " + std::to_string(message.Length()) + " bytes");
        return;
    }
    std::uint64_t index;
    std::memcpy(&index, message.Data(), sizeof index);
    ++delivery->Seen[index];
    const std::string expected = MakePayload(index, static_cast<std::size_t>(message.Length()));
    if (std::memcmp(expected.data(), message.Data(), expected.size()) != 0)
        delivery->Problems.push_back("message " + std::to_string(index) + " corrupted");
}

// A host listens on a queue, sends itself 200 messages of mixed sizes (split ones among them)
// and runs the main-thread dispatch: each is processed once, whole, on the main thread, and
// destroying the connection afterwards ends the listener cleanly.
TEST_F(Background, HostReceivesEachOf200MixedMessagesExactlyOnceThroughTheMainThread) {
    const std::size_t sizes[] = {8, 9, 100, 4096, 49999, 50000, 50001, 100000, 100001, 150007};
    constexpr int kMessages = 200;
    Delivery delivery;
    delivery.MainThread = std::this_thread::get_id();
    _Factory.SetHandler(&CheckDelivered, &delivery);

    ZOTComMQConnexion* cx = NewConnexion();
    Listen(cx);
    std::map<std::uint64_t, std::size_t> sent;
    for (int i = 0; i < kMessages; ++i) {
        const std::size_t size = sizes[(i * 7) % std::size(sizes)];
        Send(cx, MakePayload(static_cast<std::uint64_t>(i), size));
        sent[static_cast<std::uint64_t>(i)] = size;
        ZOTMTMQDispatch(0);
    }
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (Counts().Processed.load() < kMessages && std::chrono::steady_clock::now() < deadline)
        ZOTMTMQDispatch(200);
    ASSERT_EQ(Counts().Processed.load(), kMessages);
    EXPECT_EQ(zotmq::testing::QueueDepth(kQMgr, _Queue), 0);

    const auto listener = ListenerConnection();
    EXPECT_EQ(Destroy(cx), "");
    ZOTMTMQDispatch(0);

    std::lock_guard<std::mutex> guard(delivery.Lock);
    EXPECT_TRUE(delivery.Problems.empty()) << delivery.Problems.front();
    ASSERT_EQ(delivery.Seen.size(), sent.size());
    for (const auto& [index, times] : delivery.Seen) EXPECT_EQ(times, 1) << "message " << index;
    EXPECT_EQ(Counts().Processed.load(), kMessages);
    EXPECT_EQ(Counts().Destroyed.load(), Counts().Created.load()) << "messages leaked";
    for (const auto& info : zotmq::testing::Connections())
        EXPECT_NE(info.thread, listener.thread) << "the listener left its connection open";
}

}  // namespace
