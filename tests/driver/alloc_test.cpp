// Allocation failures inside the driver: the object, its dictionary, the send and receive
// buffers. The nothrow allocation functions are replaced in this program so that a test can
// make the next allocation of a chosen size fail.
#include <atomic>
#include <new>

#include "tests/driver/driver_support.h"

namespace {

std::atomic<long> g_failSize{-1};  // the next nothrow allocation of this size fails

bool FailNow(std::size_t n) {
    long expected = static_cast<long>(n);
    return g_failSize.compare_exchange_strong(expected, -1);
}

}  // namespace

// Only the nothrow forms, which the driver uses, are replaced; they take their memory from the
// ordinary forms so that every delete still matches its allocation.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    if (FailNow(n)) return nullptr;
    try {
        return ::operator new(n);
    } catch (...) {
        return nullptr;
    }
}

void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    if (FailNow(n)) return nullptr;
    try {
        return ::operator new[](n);
    } catch (...) {
        return nullptr;
    }
}

namespace {

using namespace drvtest;

class OutOfMemory : public DriverTest {
protected:
    void TearDown() override {
        g_failSize = -1;
        DriverTest::TearDown();
    }
};

TEST_F(OutOfMemory, ObjectThatCannotBeAllocatedIsNullWithoutATrace) {
    g_failSize = static_cast<long>(sizeof(ZOTComMQConnexion));
    ZOTComMQConnexion* c = reinterpret_cast<ZOTComMQConnexion*>(0x1);
    EXPECT_EQ(get_connexion(&c), nullptr);
    EXPECT_EQ(c, nullptr);
    EXPECT_TRUE(ZOTComCaptureRecords().empty());
}

TEST_F(OutOfMemory, ObjectWithoutADictionaryStillWorks) {
    g_failSize = static_cast<long>(sizeof(ZOTHashDico));
    ConnexionPtr c = NewConnexion();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(Access::QueueDico(*c), nullptr);
    EXPECT_EQ(Access::Status(*c), 1);
    ASSERT_EQ(c->Connect("", nullptr), 1);
    ScriptedMessage m({"x"}, false);
    char q[] = "Q1";
    char host[] = "NODE7";
    EXPECT_EQ(c->PutComMessage(m, q, host, nullptr), 1);
    EXPECT_EQ(mqt::QueueDepth(kQM, "Q1"), 1);
}

// A send that cannot even start used to report success.
TEST_F(OutOfMemory, SendWithoutAChunkBufferFails) {
    ConnexionPtr c = Connected();
    ScriptedMessage m({"x"}, false);
    char q[] = "Q1";
    char host[] = "NODE7";
    ClearCapture();
    mqt::Recorder rec;
    g_failSize = 50000;
    EXPECT_EQ(c->PutComMessage(m, q, host, nullptr), kEFail);
    EXPECT_EQ(m.Calls(), 0);
    EXPECT_TRUE(rec.Calls(mqt::Verb::Put).empty());
    EXPECT_EQ(Traces(), (std::vector<std::string>{
                            "ZOTComMQConnexion::PutComMessage failed because no chunk buffer "
                            "could be allocated\n"}));
}

TEST_F(OutOfMemory, ReceiveWithoutABufferTakesNothing) {
    RecordingFactory f;
    ConnexionPtr c = Connected(&f);
    PutPlain("Q1", kHost, "stays");
    char q[] = "Q1";
    ASSERT_NE(c->GetQueueHandle(Access::HConn(*c), q), 0);
    ClearCapture();
    mqt::Recorder rec;
    g_failSize = 50001;
    EXPECT_EQ(c->GetComMessage(q, 0, nullptr), nullptr);
    EXPECT_TRUE(rec.Calls(mqt::Verb::Get).empty());
    EXPECT_EQ(Traces(), (std::vector<std::string>{
                            "ZOTComMQConnexion::GetComMessage failed because no receive buffer "
                            "could be allocated\n"}));
    EXPECT_EQ(Access::Receiving(*c), 0);
    EXPECT_EQ(mqt::QueueDepth(kQM, "Q1"), 1);
}

// A message longer than the buffer whose own buffer cannot be had stays on the queue whole;
// nothing cut is handed over.
TEST_F(OutOfMemory, LongMessageWithoutABufferOfItsSizeStaysOnTheQueue) {
    RecordingFactory f;
    ConnexionPtr c = Connected(&f);
    PutPlain("Q1", kHost, Pattern(70000));
    char q[] = "Q1";
    ASSERT_NE(c->GetQueueHandle(Access::HConn(*c), q), 0);
    ClearCapture();
    g_failSize = 70001;
    EXPECT_EQ(c->GetComMessage(q, 0, nullptr), nullptr);
    EXPECT_TRUE(f.Log.Events.empty());
    EXPECT_EQ(mqt::QueueDepth(kQM, "Q1"), 1);
    EXPECT_EQ(Traces().front(), "MQGET no buffer for a message of 70000 bytes, not taken\n");
    ZOTComMessage* m = c->GetComMessage(q, 0, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(SamePayloads({static_cast<RecordingMessage*>(m)->Bytes}, {Pattern(70000)}));
    delete m;
}

}  // namespace
