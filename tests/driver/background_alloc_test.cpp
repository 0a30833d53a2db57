// Background reception when memory runs out: DeclareWait undoes what it did, a received
// message that cannot be wrapped is destroyed rather than leaked, and the creator of the
// thread message reports null.
//
// This program replaces the allocation functions (background_alloc_hook.cpp) so that a chosen
// non-throwing allocation can be made to fail.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "driver/returning.h"
#include "tests/driver/background_alloc_hook.h"
#include "tests/driver/background_support.h"

namespace {

using namespace std::chrono_literals;
using bgtest::CountingFactory;
using bgtest::Counts;
using bgtest::kEFail;
using bgtest::kHost;
using bgtest::kQMgr;
using bgtest::StdoutCapture;
using bgtest::WaitFor;
using Access = ZOTComMQConnexionTestAccess;

class BackgroundOutOfMemory : public bgtest::BackgroundTest {
protected:
    BackgroundOutOfMemory() : BackgroundTest("BG.OOM.") {}
    void TearDown() override { bgtest::Disarm(); }
};

// Whichever of the listener's record and thread object cannot be made, DeclareWait reports
// failure, leaves the connection as it was before (no subscription, nothing half-made), and
// a later DeclareWait starts the listener.
TEST_F(BackgroundOutOfMemory, DeclareWaitUndoesItsSubscriptionWhenTheListenerCannotBeMade) {
    struct Case {
        const char* What;
        std::size_t Size;
        const char* Trace;
    } cases[] = {
        {"record", sizeof(ZOTComMQThreadData),
         "ZOTComMQConnexion::DeclareWait failed: no memory for the listener's record\n"},
        {"thread object", sizeof(ZOTThreads),
         "ZOTComMQConnexion::DeclareWait failed: no memory for the listener thread\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        // Another object of the same size (the framework's, say, on a 32-bit build) may be made
        // first: let such allocations through one by one until the one named fails. Whichever
        // fails, DeclareWait must leave nothing behind.
        for (int skip = 0;; ++skip) {
            ASSERT_LT(skip, 4) << "no allocation of " << c.Size << " bytes gave the expected failure";
            ZOTComMQConnexion* cx = NewConnexion();
            ZOTComCaptureScope capture;
            bgtest::ArmFailure(c.Size, false, skip);
            {
                StdoutCapture out;
                EXPECT_EQ(cx->DeclareWait(_Queue.data()), kEFail);
                EXPECT_EQ(out.Finish(), "Launching MQ THREAD \n");
            }
            bgtest::Disarm();
            EXPECT_EQ(bgtest::FailedAllocations(), 1);
            EXPECT_EQ(Access::Thread(*cx), nullptr);
            EXPECT_EQ(Access::ThreadRunning(*cx), nullptr);
            EXPECT_EQ(Access::MTQueue(*cx), nullptr);
            EXPECT_EQ(Access::AbonneId(*cx), 0);
            const auto traces = ZOTComCaptureTexts(ZOTComChannel::Trace);
            const bool named = std::count(traces.begin(), traces.end(), c.Trace) == 1;
            const auto exits = ZOTComCaptureTexts(ZOTComChannel::CommOut);
            EXPECT_EQ(std::count(exits.begin(), exits.end(), "ZOTComMQConnexion::DeclareWait"), 0);

            // Nothing is left that would refuse or disturb a second attempt.
            {
                StdoutCapture out;
                ASSERT_EQ(cx->DeclareWait(_Queue.data()), 0);
            }
            ASSERT_TRUE(zotmq::testing::AwaitWaitingGets(1, 20s, _Queue));
            Send(cx, "works after all");
            int status = 0;
            ZOTComMessage* got = cx->WaitingLoop(nullptr, 20000, status);
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(bgtest::Payload(got), "works after all");
            delete got;
            StdoutCapture quiet;
            delete cx;
            if (named) break;
        }
    }
}

// A message that was received but cannot be wrapped for the main thread is destroyed, with a
// trace line, and the listener goes on with the next one.
TEST_F(BackgroundOutOfMemory, MessageThatCannotBeWrappedIsDestroyedAndTheListenerGoesOn) {
    ZOTComMQConnexion* cx = NewConnexion();
    ZOTComCaptureScope capture;
    {
        StdoutCapture out;
        ASSERT_EQ(cx->DeclareWait(_Queue.data()), 0);
    }
    ASSERT_TRUE(zotmq::testing::AwaitWaitingGets(1, 20s, _Queue));
    // The wrapper that can put its message back should the object go before the dispatch.
    bgtest::ArmFailure(sizeof(zotdrv::ReturnableThrMessage), true);
    Send(cx, "dropped");
    const char* dropped = "MQThreadLoop: no memory to pass a received message on, message dropped\n";
    ASSERT_TRUE(WaitFor([&] {
        const auto traces = ZOTComCaptureTexts(ZOTComChannel::Trace);
        return std::count(traces.begin(), traces.end(), dropped) == 1;
    }));
    bgtest::Disarm();
    EXPECT_EQ(bgtest::FailedAllocations(), 1);
    EXPECT_EQ(Counts().Created.load(), 1);
    EXPECT_TRUE(WaitFor([] { return Counts().Destroyed.load() == 1; }));
    EXPECT_EQ(Counts().Processed.load(), 0);
    EXPECT_EQ(Access::MTQueue(*cx)->Count(), 0);

    Send(cx, "delivered");
    int status = 0;
    ZOTComMessage* got = cx->WaitingLoop(nullptr, 20000, status);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(bgtest::Payload(got), "delivered");
    delete got;
    StdoutCapture quiet;
    delete cx;
}

TEST_F(BackgroundOutOfMemory, CreatorReturnsNullWhenTheWrapperCannotBeAllocated) {
    bgtest::ArmFailure(sizeof(ZOTCommThrMessage), false);
    EXPECT_EQ(ZOTThrMsgCreateZOTCommThrMessage(), nullptr);
    bgtest::Disarm();
    EXPECT_EQ(bgtest::FailedAllocations(), 1);
    ZOTThrMessage* made = ZOTThrMsgCreateZOTCommThrMessage();
    ASSERT_NE(made, nullptr);
    made->Release();
}

}  // namespace
