// Handles: a connection's object handles are bounded (2017 past the limit), the counters wrap
// without handing out a live handle, a disconnect gives every handle back, and the memory of
// broken connections is bounded. In-process store.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qmgr/registry.h"
#include "qmgr/settings.h"
#include "qmgr/testing.h"
#include "tests/qmgr/mqi_helpers.h"

namespace zotmq::test {
namespace {

namespace zt = zotmq::testing;

// Drives MQI calls through the helpers and compares each completion and reason code with an exact
// pair, while the zt hooks set the handle counters, break connections and show the live ones.
// Every test uses this one queue manager name, so the fixture resets the state before and after
// each. The handle limit comes from an environment variable that has to be in place before the
// connect it should govern.
constexpr const char* kQm = "HANDLEQM";

// A connection of its own even where this thread has one already.
Rc ConnShared(MQHCONN* h) {
    MQCNO cno = MQCNO_DEFAULT;
    // A plain second connect on this thread would return the existing handle with a warning, and
    // both sets of opens would then count against one limit.
    cno.Options = MQCNO_HANDLE_SHARE_BLOCK;
    return ConnX(kQm, &cno, h);
}

class Handles : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("ZOTMQ_DATA", ":memory:", 1);
        // A limit inherited from the caller's environment would otherwise change what the unset
        // case and the other tests see.
        unsetenv("ZOTMQ_MAX_HANDLES");
        zt::Reset();
    }
    void TearDown() override {
        unsetenv("ZOTMQ_MAX_HANDLES");
        zt::Reset();
    }
};

TEST_F(Handles, AnOpenPastTheConnectionsLimitFails2017AndAClosePutsItBack) {
    struct Case {
        std::optional<std::string> setting;
        size_t limit;
    };
    const Case cases[] = {
        {std::nullopt, settings::kDefaultMaxHandles},
        {"1000", 1000},
        {"1", 1},
        // Values out of range or not a number are refused: the connect fails (limit 0 here).
        {"0", 0},
        {"-5", 0},
        {"1000000000", 0},
        {"12x", 0},
    };
    // The variable changes between rounds without a Reset, so each connect must take up the new
    // value. Each round ends disconnected, or the next connect would not return kOk.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting.value_or("(unset)"));
        if (c.setting) {
            setenv("ZOTMQ_MAX_HANDLES", c.setting->c_str(), 1);
        } else {
            unsetenv("ZOTMQ_MAX_HANDLES");
        }
        MQHCONN h = 0;
        if (c.limit == 0) {
            EXPECT_EQ(Conn(kQm, &h), Failed(MQRC_Q_MGR_NOT_AVAILABLE));
            continue;
        }
        ASSERT_EQ(Conn(kQm, &h), kOk);
        std::vector<MQHOBJ> held(c.limit);
        for (size_t i = 0; i < c.limit; ++i) ASSERT_EQ(Open(h, "HQ", MQOO_OUTPUT, &held[i]), kOk) << i;
        // A value that is neither zero nor the unusable handle, so the check below proves that the
        // failed open wrote to it.
        MQHOBJ extra = 123;
        EXPECT_EQ(Open(h, "HQ", MQOO_INPUT_SHARED, &extra), Failed(MQRC_HANDLE_NOT_AVAILABLE));
        EXPECT_EQ(extra, MQHO_UNUSABLE_HOBJ);
        // The limit is per connection: another one opens as it likes.
        MQHCONN other = 0;
        ASSERT_EQ(ConnShared(&other), kOk);
        MQHOBJ theirs = 0;
        EXPECT_EQ(Open(other, "HQ", MQOO_INPUT_SHARED, &theirs), kOk);
        // Frees exactly one slot. With limit 1 this is the connection's only handle, and the next
        // open takes its place.
        ASSERT_EQ(Close(h, &held.back()), kOk);
        EXPECT_EQ(Open(h, "HQ", MQOO_OUTPUT, &extra), kOk);
        EXPECT_EQ(PutMsg(h, extra, "fits"), kOk);
        // Reading the message back shows that the reopened handle really reaches HQ, and leaves
        // the queue empty for the next round.
        EXPECT_EQ(GetMsg(other, theirs).data, "fits");
        EXPECT_EQ(Disc(&other), kOk);
        EXPECT_EQ(Disc(&h), kOk);
    }
}

TEST_F(Handles, CountersWrapAtTheirLargestValueAndSkipLiveHandles) {
    MQHCONN h = 0;
    ASSERT_EQ(Conn(kQm, &h), kOk);
    // Pins the first open to the lowest object handle, so that it is live when the counter wraps.
    zt::SetNextHandles(0, HandleRegistry::kFirstHobj);
    MQHOBJ first = 0;
    ASSERT_EQ(Open(h, "WRAP.A", MQOO_OUTPUT, &first), kOk);
    ASSERT_EQ(first, HandleRegistry::kFirstHobj);

    zt::SetNextHandles(0, INT_MAX - 1);
    std::vector<MQHOBJ> handles;
    for (int i = 0; i < 3; ++i) {
        MQHOBJ o = 0;
        ASSERT_EQ(Open(h, "WRAP.B", MQOO_OUTPUT | MQOO_INPUT_SHARED, &o), kOk);
        handles.push_back(o);
    }
    // The third open wraps to kFirstHobj, finds it held by WRAP.A and moves on one.
    EXPECT_EQ(handles, (std::vector<MQHOBJ>{INT_MAX - 1, INT_MAX, HandleRegistry::kFirstHobj + 1}));
    // Each handle is still its own queue's.
    ASSERT_EQ(PutMsg(h, first, "to A"), kOk);
    ASSERT_EQ(PutMsg(h, handles[2], "to B"), kOk);
    EXPECT_EQ(zt::QueueDepth(kQm, "WRAP.A"), 1);
    // handles[0] and handles[2] are both open on WRAP.B, so a put through one is read through the
    // other.
    EXPECT_EQ(GetMsg(h, handles[0]).data, "to B");

    // The same for connection handles.
    zt::SetNextHandles(INT_MAX, 0);
    MQHCONN last = 0, wrapped = 0;
    ASSERT_EQ(ConnShared(&last), kOk);
    ASSERT_EQ(ConnShared(&wrapped), kOk);
    EXPECT_EQ(last, INT_MAX);
    // The exact value is left open: it depends on which handle h holds, which the wrapped counter
    // must skip.
    EXPECT_GE(wrapped, HandleRegistry::kFirstHconn);
    EXPECT_NE(wrapped, h);
    MQHOBJ o = 0;
    EXPECT_EQ(Open(wrapped, "WRAP.A", MQOO_INPUT_SHARED, &o), kOk);
    EXPECT_EQ(GetMsg(wrapped, o).data, "to A");
    for (MQHCONN* c : {&last, &wrapped, &h}) EXPECT_EQ(Disc(c), kOk);
}

TEST_F(Handles, DisconnectGivesBackEveryHandleAndInputOpen) {
    constexpr int kHandles = 100000;
    // Must precede the connect, as the test may need more handles than the default allows.
    setenv("ZOTMQ_MAX_HANDLES", std::to_string(kHandles).c_str(), 1);
    MQHCONN h = 0;
    ASSERT_EQ(Conn(kQm, &h), kOk);
    std::vector<MQHOBJ> held(kHandles);
    for (int i = 0; i < kHandles; ++i) {
        // Spreads the opens over ten queues, 10000 on each. They are shared, so they can coexist.
        ASSERT_EQ(Open(h, "MANY." + std::to_string(i % 10), MQOO_INPUT_SHARED, &held[i]), kOk);
    }
    ASSERT_EQ(zt::Connections().at(0).objects.size(), static_cast<size_t>(kHandles));
    // The disconnect may overwrite h, and the old value is needed below.
    const MQHCONN old = h;
    ASSERT_EQ(Disc(&h), kOk);
    EXPECT_TRUE(zt::Connections().empty());

    // Every input open went with its handle: each queue opens exclusively again.
    MQHCONN next = 0;
    ASSERT_EQ(Conn(kQm, &next), kOk);
    for (int q = 0; q < 10; ++q) {
        MQHOBJ o = 0;
        // One leftover shared input open on the queue would make this exclusive open fail.
        EXPECT_EQ(Open(next, "MANY." + std::to_string(q), MQOO_INPUT_EXCLUSIVE, &o), kOk) << q;
    }
    MQHOBJ gone = held[0];
    EXPECT_EQ(Close(old, &gone), Failed(MQRC_HCONN_ERROR));
    EXPECT_EQ(Disc(&next), kOk);
}

TEST_F(Handles, OnlyTheLatestBrokenConnectionsAreRemembered) {
    std::vector<MQHCONN> dead;
    // Runs kDeadBrokenKept + 1 times, one more than is kept, so dead[0] is pushed out and dead[1]
    // becomes the oldest still known.
    for (size_t i = 0; i <= kDeadBrokenKept; ++i) {
        MQHCONN h = 0;
        ASSERT_EQ(Conn(kQm, &h), kOk);
        ASSERT_TRUE(zt::BreakConnection(h));
        // Disconnects through a copy so that h keeps the number to record, even if the call resets
        // its argument.
        MQHCONN copy = h;
        ASSERT_EQ(Disc(&copy), Failed(MQRC_CONNECTION_BROKEN));
        dead.push_back(h);
    }
    MQHOBJ o = 0;
    EXPECT_EQ(Open(dead.back(), "HQ", MQOO_OUTPUT, &o), Failed(MQRC_CONNECTION_BROKEN));
    EXPECT_EQ(Open(dead[1], "HQ", MQOO_OUTPUT, &o), Failed(MQRC_CONNECTION_BROKEN));
    EXPECT_EQ(Open(dead.front(), "HQ", MQOO_OUTPUT, &o), Failed(MQRC_HCONN_ERROR))
        << "the oldest is forgotten";
}

}  // namespace
}  // namespace zotmq::test
