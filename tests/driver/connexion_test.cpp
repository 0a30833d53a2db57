// The connection object: creation through the entry point, its members after construction,
// the records of construction and destruction, copies, Disconnect and the small exports.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "tests/driver/driver_support.h"

namespace {

using namespace drvtest;

class ConnexionObject : public DriverTest {};

// The framework calls through its base's table: an operation in the wrong entry would be
// run in place of another. The destructor takes two entries in this ABI.
TEST_F(ConnexionObject, OperationsSitAtTheBaseTablePositions) {
    EXPECT_EQ(VirtualSlot(static_cast<int (ZOTComMQConnexion::*)(const char*, ZOTComMessageFactory*)>(
                  &ZOTComMQConnexion::Connect)),
              1 + 1);
    EXPECT_EQ(VirtualSlot(&ZOTComMQConnexion::Disconnect), 2 + 1);
    EXPECT_EQ(VirtualSlot(&ZOTComMQConnexion::PutComMessage), 3 + 1);
    EXPECT_EQ(VirtualSlot(&ZOTComMQConnexion::GetComMessage), 4 + 1);
    EXPECT_EQ(VirtualSlot(&ZOTComMQConnexion::DeclareWait), 5 + 1);
    EXPECT_EQ(VirtualSlot(&ZOTComMQConnexion::WaitingLoop), 6 + 1);
}

TEST_F(ConnexionObject, NewObjectStartsEmptyAndRecordsItsConstruction) {
    ConnexionPtr c = NewConnexion();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(Access::Connected(*c), 0);
    EXPECT_EQ(Access::HConn(*c), ZOT_UNUSABLE_HCONN);
    EXPECT_EQ(std::string(Access::QMName(*c), 50), std::string(50, '\0'));
    EXPECT_NE(Access::QueueDico(*c), nullptr);
    EXPECT_EQ(Access::Factory(*c), nullptr);
    EXPECT_EQ(Access::AbonneId(*c), 0);
    EXPECT_EQ(Access::Thread(*c), nullptr);
    EXPECT_EQ(Access::ThreadRunning(*c), nullptr);
    EXPECT_EQ(Access::MTQueue(*c), nullptr);
    EXPECT_EQ(Access::Status(*c), 1);

    const auto records = ZOTComCaptureRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].Channel, ZOTComChannel::CommIn);
    EXPECT_EQ(records[1].Channel, ZOTComChannel::CommOut);
    for (const auto& r : records) {
        EXPECT_EQ(r.Method, "ZOTComMQConnexion");
        EXPECT_EQ(r.ClassName, "ZOTComMQConnexion");
        EXPECT_EQ(r.Level, 0);
    }
}

TEST_F(ConnexionObject, EveryEntryCallMakesADistinctObjectAndTheLastIsRemembered) {
    ZOTComMQConnexion* first = nullptr;
    ZOTComMQConnexion* second = nullptr;
    EXPECT_EQ(get_connexion(&first), first);
    EXPECT_EQ(get_connexion(&second), second);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(Access::TheInst(), second);
    ConnexionPtr a(first);
    ConnexionPtr b(second);
    // Destruction leaves the record alone.
    a.reset();
    EXPECT_EQ(Access::TheInst(), second);
}

TEST_F(ConnexionObject, DestroyingAnIdleObjectRecordsItsDestructionOnly) {
    ConnexionPtr c = Connected();
    ClearCapture();
    mqt::Recorder rec;
    c.reset();
    const auto records = ZOTComCaptureRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].Channel, ZOTComChannel::CommIn);
    EXPECT_EQ(records[0].Method, "ZOTComMQConnexionDTOR");
    EXPECT_EQ(records[0].ClassName, "ZOTComMQConnexion");
    EXPECT_EQ(records[1].Channel, ZOTComChannel::CommOut);
    EXPECT_EQ(records[1].Method, "ZOTComMQConnexionDTOR");
    // Neither the connection nor its cached handles are ended by the object.
    EXPECT_TRUE(rec.Calls().empty());
}

// The listener uses the cache and the object itself: the destructor must wait for the
// listener's body to end (its own MQCLOSE and MQDISC) before it goes on.
TEST_F(ConnexionObject, DestroyingAListeningObjectEndsTheListenerFirst) {
    unsetenv("ZOTCOM_BATCH");
    ConnexionPtr c = Connected();
    char queue[] = "Q1";
    ASSERT_EQ(c->DeclareWait(queue), 0);
    ASSERT_NE(Access::Thread(*c), nullptr);
    ASSERT_TRUE(mqt::AwaitWaitingGets(1, std::chrono::seconds(20), "Q1"));
    const int listenerConnections = static_cast<int>(mqt::Connections().size());
    ASSERT_EQ(listenerConnections, 2);

    ZOTMTMQueue* mtQueue = Access::MTQueue(*c);
    ASSERT_NE(mtQueue, nullptr);
    // Another subscriber's queue, which the destructor must leave open.
    int otherId = 0;
    ZOTMTMQueue* other = ZOTMTMQAbonne(nullptr, &otherId);
    ASSERT_NE(other, nullptr);
    ASSERT_NE(otherId, Access::AbonneId(*c));

    mqt::Recorder rec;
    ClearCapture();
    c.reset();
    // The object's own subscription is ended (its queue object stays valid but refuses
    // posts), and only that one.
    EXPECT_EQ(mtQueue->Post(ZOTThrMessage_var::Adopt(new ZOTThrMessage())), -1);
    EXPECT_EQ(other->Post(ZOTThrMessage_var::Adopt(new ZOTThrMessage())), 0);
    ZOTMTMQRemoveAll(otherId);
    // By the time the destructor returns the listener has closed and disconnected its own
    // handles, and only the object's own connection is left open.
    const auto closes = rec.Calls(mqt::Verb::Close);
    const auto discs = rec.Calls(mqt::Verb::Disc);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].options, MQCO_NONE);
    ASSERT_EQ(discs.size(), 1u);
    EXPECT_NE(closes[0].thread, std::this_thread::get_id());
    EXPECT_EQ(mqt::Connections().size(), 1u);
    const auto outs = CommOuts();
    ASSERT_FALSE(outs.empty());
    EXPECT_EQ(outs.back(), "ZOTComMQConnexion::ZOTComMQConnexionDTOR");
}

// The order in which the destructor ends a listener, seen from a stand-in listener: the
// Running flag is already clear when the thread is told to stop, and the subscription is
// still open while the body runs to its end (it is removed only after the join).
struct StandInListener {
    int Running = 1;
    ZOTMTMQueue* Queue = nullptr;
    std::atomic<int> PostAtEnd{1};
};

class WatchedThread : public ZOTThreads {
public:
    WatchedThread(StandInListener* listener)
        : ZOTThreads("MQ_Q1", listener, -1, 0, 0), _Listener(listener) {}
    int Stop() override {
        RunningAtStop = std::atomic_ref<int>(_Listener->Running).load();
        ++Stops;
        return ZOTThreads::Stop();
    }
    int Join() override {
        ++Joins;
        return ZOTThreads::Join();
    }
    static inline int RunningAtStop = -1;
    static inline int Stops = 0;
    static inline int Joins = 0;

private:
    StandInListener* _Listener;
};

int StandInBody(void* data) {
    auto* listener = static_cast<StandInListener*>(data);
    std::atomic_ref<int> running(listener->Running);
    while (running.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Still subscribed: a listener may post what its last receive brought.
    listener->PostAtEnd = listener->Queue->Post(ZOTThrMessage_var::Adopt(new ZOTThrMessage()));
    return 0;
}

TEST_F(ConnexionObject, DestructorClearsRunningBeforeStopAndUnsubscribesOnlyAfterTheJoin) {
    ConnexionPtr c = Connected();
    StandInListener listener;
    int id = 0;
    listener.Queue = ZOTMTMQAbonne(nullptr, &id);
    ASSERT_NE(listener.Queue, nullptr);
    WatchedThread::RunningAtStop = -1;
    WatchedThread::Stops = 0;
    WatchedThread::Joins = 0;
    auto* thread = new WatchedThread(&listener);
    ASSERT_EQ(thread->SetBody(StandInBody), 0);
    ASSERT_EQ(thread->Start(0), 0);
    Access::Thread(*c) = thread;
    Access::ThreadRunning(*c) = &listener.Running;
    Access::MTQueue(*c) = listener.Queue;
    Access::AbonneId(*c) = id;

    c.reset();
    EXPECT_EQ(WatchedThread::Stops, 1);
    EXPECT_EQ(WatchedThread::Joins, 1);
    EXPECT_EQ(WatchedThread::RunningAtStop, 0) << "the thread was told to stop while Running was set";
    EXPECT_EQ(listener.PostAtEnd.load(), 0) << "the subscription ended before the listener did";
    EXPECT_EQ(listener.Queue->Post(ZOTThrMessage_var::Adopt(new ZOTThrMessage())), -1);
}

TEST_F(ConnexionObject, DisconnectOnlyWritesItsTwoLines) {
    ConnexionPtr c = Connected();
    const long hconn = Access::HConn(*c);
    ClearCapture();
    mqt::Recorder rec;
    EXPECT_EQ(c->Disconnect(), 0);
    EXPECT_EQ(Debugs(), (std::vector<std::string>{"\n-> ZOTComMQConnexion::Disconnect \n",
                                                  "<- ZOTComMQConnexion::Disconnect \n"}));
    EXPECT_TRUE(CommIns().empty());
    EXPECT_TRUE(rec.Calls().empty());
    EXPECT_EQ(Access::Connected(*c), 1);
    EXPECT_EQ(Access::HConn(*c), hconn);
    // Still connected: Connect reports success without connecting again.
    EXPECT_EQ(c->Connect("", nullptr), 1);
    EXPECT_TRUE(rec.Calls().empty());
}

TEST_F(ConnexionObject, CopiesAreMemberwiseAndLeaveTheRememberedObjectAlone) {
    ConnexionPtr c = Connected();
    ZOTComMQConnexion* last = Access::TheInst();
    ClearCapture();
    ZOTComMQConnexion copy(*c);
    EXPECT_EQ(Access::HConn(copy), Access::HConn(*c));
    EXPECT_EQ(Access::Connected(copy), 1);
    EXPECT_EQ(Access::QueueDico(copy), Access::QueueDico(*c));
    EXPECT_EQ(std::memcmp(Access::QMName(copy), Access::QMName(*c), 50), 0);
    EXPECT_EQ(Access::Status(copy), 1);
    EXPECT_EQ(Access::TheInst(), last);
    EXPECT_TRUE(ZOTComCaptureRecords().empty());

    ConnexionPtr other = NewConnexion();
    ZOTHashDico* ownDico = Access::QueueDico(*other);
    ClearCapture();
    *other = *c;
    delete ownDico;  // memberwise: the assigned-to object's own dictionary is not freed
    EXPECT_EQ(Access::HConn(*other), Access::HConn(*c));
    EXPECT_EQ(Access::QueueDico(*other), Access::QueueDico(*c));
    EXPECT_STREQ(Access::QMName(*other), "MONITOR_QM");
    EXPECT_TRUE(ZOTComCaptureRecords().empty());
    // The copies share the dictionary: only one of the group may be destroyed.
    Access::QueueDico(copy) = nullptr;
    Access::QueueDico(*other) = nullptr;
}

TEST_F(ConnexionObject, MarkerReturnsOne) {
    EXPECT_EQ(HOLVANE_WUVA_INTERNAL_ZOTComDrvMQss(), 1);
}

TEST_F(ConnexionObject, InfoAssignmentCopiesAll112Bytes) {
    ZOTCommMQInfo a;
    ZOTCommMQInfo b;
    for (int i = 0; i < 112; ++i) {
        a._Data[i] = static_cast<unsigned char>(i * 7 + 3);
        b._Data[i] = 0;
    }
    ZOTCommMQInfo& r = (b = a);
    EXPECT_EQ(&r, &b);
    EXPECT_EQ(std::memcmp(a._Data, b._Data, 112), 0);
    EXPECT_EQ(sizeof(ZOTCommMQInfo), 112u);
}

}  // namespace
