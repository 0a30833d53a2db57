// The main-thread queue: subscriptions, post / take / wait, dispatch to callbacks, removal.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ZOTSysMainThreadMQ.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;

// Atomic because the last reference to a message can be dropped on a dispatching, taking or
// removing thread as well as on the test's own. SetUp zeroes it, so a test can compare it directly
// with the number of messages it created.
std::atomic<int> g_destroyed{0};

// A message that carries a number and counts its destructions.
class NumberedMessage : public ZOTThrMessage {
public:
    explicit NumberedMessage(int number) : Number(number) {}
    ~NumberedMessage() override { g_destroyed.fetch_add(1); }
    const int Number;
};

// Posts a new message, keeping no reference of the caller's (as the listener does).
int PostNumber(ZOTMTMQueue* queue, int number) {
    // The new message starts with one reference, the creator's. If Post accepts it, the queue's
    // reference keeps it alive past the Release; if Post refuses it, that Release is the last one
    // and the message is destroyed before this function returns.
    auto* m = new NumberedMessage(number);
    int result = queue->Post(ZOTThrMessage_var(m));
    m->Release();
    return result;
}

// The cast is unchecked, so only messages created as NumberedMessage may come here; a plain
// ZOTThrMessage has no Number to read.
int NumberOf(ZOTThrMessage* m) { return static_cast<NumberedMessage*>(m)->Number; }

// Until `count()` reaches `n`: the other thread has begun its wait. Bounded, so that a wait that
// never begins fails the test instead of hanging it.
template <typename Count>
::testing::AssertionResult AwaitWaiting(Count count, int n = 1) {
    // The result works both in EXPECT_TRUE and as a plain condition inside a helper thread.
    // `count` may be a lambda or a function such as ZOTMTMQDispatchWaiting.
    return zottest::WaitUntil([&] { return count() >= n; }, std::to_string(n) + " wait(s) begin");
}

// What callbacks saw; callbacks are plain functions, so this is global.
struct Seen {
    // Callbacks run on whichever thread dispatches, often not the one that reads the record, so
    // every access takes this lock.
    std::mutex Lock;
    std::vector<int> Numbers;
    void Add(int n) {
        std::lock_guard<std::mutex> guard(Lock);
        Numbers.push_back(n);
    }
    std::vector<int> Get() {
        // The copy is made under the lock, so the caller can sort and compare it without holding
        // anything.
        std::lock_guard<std::mutex> guard(Lock);
        return Numbers;
    }
    void Clear() {
        std::lock_guard<std::mutex> guard(Lock);
        Numbers.clear();
    }
};
Seen g_seen;

void RecordingCallback(ZOTThrMessage* m) { g_seen.Add(NumberOf(m)); }

// ZOTMTMQDispatch names no queue and serves all subscriptions, so one left behind by a test could
// disturb the counts of the next. Tests therefore subscribe through Subscribe, which lets TearDown
// remove them, or call ZOTMTMQAbonne directly and see to the removal themselves.
class MainThreadQueue : public ::testing::Test {
protected:
    void SetUp() override {
        g_seen.Clear();
        g_destroyed = 0;
        // A value left in the environment would make the test's first subscriptions fail.
        unsetenv("ZOTMTMQ_FAIL_SUBSCRIBE");
    }
    void TearDown() override {
        for (int id : _Ids) ZOTMTMQRemoveAll(id);
    }
    ZOTMTMQueue* Subscribe(ZOTMTMQCallback callback, int* idOut = nullptr) {
        int id = 0;
        ZOTMTMQueue* q = ZOTMTMQAbonne(callback, &id);
        // Only successful subscriptions are remembered for TearDown. After a failure the caller
        // gets identifier 0, because the local `id` is never written.
        if (q != nullptr) _Ids.push_back(id);
        if (idOut != nullptr) *idOut = id;
        return q;
    }
    std::vector<int> _Ids;
};

TEST_F(MainThreadQueue, EachSubscriptionGetsItsOwnQueueAndIdentifier) {
    int id1 = 0, id2 = 0;
    ZOTMTMQueue* q1 = Subscribe(RecordingCallback, &id1);
    ZOTMTMQueue* q2 = Subscribe(RecordingCallback, &id2);
    ASSERT_NE(q1, nullptr);
    ASSERT_NE(q2, nullptr);
    EXPECT_NE(q1, q2);
    EXPECT_NE(id1, 0);
    EXPECT_NE(id1, id2);
    EXPECT_EQ(q1->SubscriberId(), id1);
    EXPECT_EQ(q1->Callback(), &RecordingCallback);
    // A single post to q1 must give counts of 1 and 0, which shows that the two queues share no
    // storage.
    PostNumber(q1, 1);
    EXPECT_EQ(q1->Count(), 1);
    EXPECT_EQ(q2->Count(), 0);
}

TEST_F(MainThreadQueue, TakeReturnsPostsInOrderThenAnEmptyHandle) {
    ZOTMTMQueue* q = Subscribe(RecordingCallback);
    ASSERT_NE(q, nullptr);
    for (int i = 1; i <= 3; ++i) ASSERT_EQ(PostNumber(q, i), 0);
    for (int i = 1; i <= 3; ++i) {
        // The handle goes out of scope at the end of each pass and destroys its message, which is
        // why three destructions are expected after the loop.
        ZOTThrMessage_var m = q->Take();
        ASSERT_NE(static_cast<ZOTThrMessage*>(m), nullptr);
        EXPECT_EQ(NumberOf(m), i);
        EXPECT_EQ(m->RefCount(), 1u);  // the handle holds the only reference
    }
    EXPECT_EQ(static_cast<ZOTThrMessage*>(q->Take()), nullptr);
    EXPECT_EQ(g_destroyed.load(), 3);
    EXPECT_EQ(q->Post(ZOTThrMessage_var()), -1);  // an empty handle is not a message
}

TEST_F(MainThreadQueue, WaitReturnsOnPostTimeOutOrWake) {
    ZOTMTMQueue* q = Subscribe(RecordingCallback);
    ASSERT_NE(q, nullptr);
    // The second argument is the time limit: 0 only looks, 20 gives up after a while, and -1 waits
    // without limit. The result is 1 when a message is there and 0 otherwise.
    EXPECT_EQ(q->Wait(0, 0, 1), 0);
    EXPECT_EQ(q->Wait(0, 20, 1), 0);  // times out on an empty queue

    // Starting from zero matters: the AwaitWaiting below can then be satisfied only by the new
    // waiter.
    EXPECT_EQ(q->Waiting(), 0);
    auto waiter = std::async(std::launch::async, [q] { return q->Wait(0, -1, 1); });
    EXPECT_TRUE(AwaitWaiting([q] { return q->Waiting(); }));
    PostNumber(q, 7);
    ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 1);
    // Wait reports a message but does not take it, so number 7 is still queued. Without the purge
    // the next Wait would return 1 at once and Wake would go untested.
    q->Purge();

    auto woken = std::async(std::launch::async, [q] { return q->Wait(0, -1, 1); });
    EXPECT_TRUE(AwaitWaiting([q] { return q->Waiting(); }));
    q->Wake();
    ASSERT_EQ(woken.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(woken.get(), 0);
}

TEST_F(MainThreadQueue, DispatchHandsEachPendingMessageToItsSubscribersCallback) {
    ZOTMTMQueue* q1 = Subscribe(RecordingCallback);
    ZOTMTMQueue* q2 = Subscribe(RecordingCallback);
    PostNumber(q1, 1);
    PostNumber(q2, 2);
    PostNumber(q1, 3);
    // The result counts the messages handed to callbacks over all queues: two from q1 and one from
    // q2.
    EXPECT_EQ(ZOTMTMQDispatch(0), 3);
    std::vector<int> seen = g_seen.Get();
    // The test sets no order between different queues, so a record of 1, 3, 2 is as good as 1, 2,
    // 3.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(g_destroyed.load(), 3);  // released after their callbacks
    EXPECT_EQ(ZOTMTMQDispatch(0), 0);
    EXPECT_EQ(ZOTMTMQDispatch(10), 0);  // times out
}

TEST_F(MainThreadQueue, SubscriptionWithoutCallbackIsLeftToTake) {
    ZOTMTMQueue* q = Subscribe(nullptr);
    ASSERT_NE(q, nullptr);
    PostNumber(q, 5);
    // With no callback to call, dispatch neither counts the message nor removes it.
    EXPECT_EQ(ZOTMTMQDispatch(0), 0);
    ZOTThrMessage_var m = q->Take();
    ASSERT_NE(static_cast<ZOTThrMessage*>(m), nullptr);
    EXPECT_EQ(NumberOf(m), 5);
}

TEST_F(MainThreadQueue, DispatchWaitsForAPostFromAnotherThreadAndWakeEndsItsWait) {
    ZOTMTMQueue* q = Subscribe(RecordingCallback);
    std::thread poster([q] {
        // Posting only after the dispatcher is seen waiting makes the test cover the waking of a
        // blocked dispatch, not the finding of a message already queued.
        if (AwaitWaiting(ZOTMTMQDispatchWaiting)) PostNumber(q, 9);
    });
    EXPECT_EQ(ZOTMTMQDispatch(30000), 1);
    poster.join();
    EXPECT_EQ(g_seen.Get(), std::vector<int>{9});

    // With no time limit and nothing posted, only the wake can end this call, and it returns 0
    // because no callback ran.
    auto dispatcher = std::async(std::launch::async, [] { return ZOTMTMQDispatch(-1); });
    EXPECT_TRUE(AwaitWaiting(ZOTMTMQDispatchWaiting));
    ZOTMTMQWakeDispatch();
    ASSERT_EQ(dispatcher.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(dispatcher.get(), 0);
}

TEST_F(MainThreadQueue, WakeGivenBeforeDispatchWaitsIsNotLost) {
    // Nobody is waiting yet, so the wake has to be remembered as state. A bare notification would
    // vanish here and the unlimited dispatch would stay blocked.
    ZOTMTMQWakeDispatch();
    auto dispatcher = std::async(std::launch::async, [] { return ZOTMTMQDispatch(-1); });
    ASSERT_EQ(dispatcher.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(dispatcher.get(), 0);
}

TEST_F(MainThreadQueue, EveryMessageReachesExactlyOneConsumerUnderConcurrentPosts) {
    constexpr int kPosters = 4;
    constexpr int kPerPoster = 2000;
    constexpr int kTotal = kPosters * kPerPoster;
    ZOTMTMQueue* q = Subscribe(RecordingCallback);
    ASSERT_NE(q, nullptr);

    // Set only after every poster has been joined, so true together with an empty queue means that
    // no further message can come.
    std::atomic<bool> postersDone{false};
    // Needs no lock: only the taker writes it, and the test reads it after joining the taker.
    std::vector<int> taken;
    auto deadline = std::chrono::steady_clock::now() + 120s;
    std::thread taker([&] {
        // Takes as a WaitingLoop caller would, while the main thread dispatches.
        for (;;) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the taker never saw the posts end and the queue empty";
                return;
            }
            q->Wait(0, 5, 1);
            ZOTThrMessage_var m = q->Take();
            // The result of Wait is no promise, since the main thread may dispatch the message
            // before Take gets it. An empty handle is therefore normal, and ends the loop only if
            // the posters are done and the queue is empty, tested in that order so that no late
            // post is missed.
            if (static_cast<ZOTThrMessage*>(m) != nullptr)
                taken.push_back(NumberOf(m));
            else if (postersDone.load() && q->Count() == 0)
                return;
        }
    });
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p)
        posters.emplace_back([q, p] {
            // Each poster has its own range: poster 0 sends 0 to 1999 and poster 3 sends 6000 to
            // 7999, so all 8000 numbers differ.
            for (int i = 0; i < kPerPoster; ++i) ASSERT_EQ(PostNumber(q, p * kPerPoster + i), 0);
        });

    // The posters are joined on a separate thread so that the main thread is free to dispatch
    // while they are still posting.
    std::thread joiner([&] {
        for (auto& t : posters) t.join();
        postersDone = true;
    });
    while (!(postersDone.load() && q->Count() == 0) && std::chrono::steady_clock::now() < deadline)
        ZOTMTMQDispatch(5);
    EXPECT_TRUE(postersDone.load() && q->Count() == 0)
        << "still " << q->Count() << " message(s) on the queue at the deadline";
    joiner.join();
    // The queue can be empty while the taker still holds a message it has not recorded, so it must
    // be joined before the two records are merged.
    taker.join();

    std::vector<int> all = g_seen.Get();
    all.insert(all.end(), taken.begin(), taken.end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), static_cast<size_t>(kTotal)) << "dispatched " << g_seen.Get().size()
                                                       << ", taken " << taken.size();
    // The size alone would miss a loss hidden by a duplicate: with 5 delivered twice and 6 lost
    // there are still 8000 entries, but all[6] is 5.
    for (int i = 0; i < kTotal; ++i) ASSERT_EQ(all[static_cast<size_t>(i)], i);
    EXPECT_EQ(g_destroyed.load(), kTotal);
}

TEST_F(MainThreadQueue, RemoveAllReleasesPendingMessagesAndLeavesAClosedQueue) {
    int id = 0;
    ZOTMTMQueue* q = ZOTMTMQAbonne(RecordingCallback, &id);
    ASSERT_NE(q, nullptr);
    for (int i = 0; i < 3; ++i) PostNumber(q, i);
    ZOTMTMQRemoveAll(id);
    // The pending messages are destroyed by the removal itself, without passing through the
    // callback, so g_seen stays empty.
    EXPECT_EQ(g_destroyed.load(), 3);
    // The pointer stays valid: a driver may use it until it is destroyed.
    EXPECT_EQ(PostNumber(q, 4), -1);
    EXPECT_EQ(g_destroyed.load(), 4);  // the refused message was released, not kept
    EXPECT_EQ(static_cast<ZOTThrMessage*>(q->Take()), nullptr);
    EXPECT_EQ(q->Count(), 0);
    EXPECT_EQ(q->Wait(0, -1, 1), 0);  // a closed queue never blocks
    EXPECT_EQ(ZOTMTMQDispatch(0), 0);
    EXPECT_TRUE(g_seen.Get().empty());
    ZOTMTMQRemoveAll(id);  // a second removal is harmless
}

TEST_F(MainThreadQueue, RemoveAllWakesACallerBlockedInWait) {
    int id = 0;
    ZOTMTMQueue* q = ZOTMTMQAbonne(RecordingCallback, &id);
    ASSERT_NE(q, nullptr);
    auto waiter = std::async(std::launch::async, [q] { return q->Wait(0, -1, 1); });
    EXPECT_TRUE(AwaitWaiting([q] { return q->Waiting(); }));
    // The queue is empty and the wait has no limit, so only the closing of the queue can end it.
    ZOTMTMQRemoveAll(id);
    ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 0);
}

// These flags order the threads of the test below: the callback reports that it has begun, waits
// to be released, and as its last step notes whether RemoveAll had already returned. They are
// global because a callback receives nothing but the message.
std::atomic<bool> g_inCallback{false};
std::atomic<bool> g_releaseCallback{false};
std::atomic<bool> g_removedDuringCallback{false};
std::atomic<bool> g_removeReturned{false};

void BlockingCallback(ZOTThrMessage*) {
    g_inCallback = true;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!g_releaseCallback.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    if (!g_releaseCallback.load()) ADD_FAILURE() << "the callback was never released (30 s)";
    g_removedDuringCallback = g_removeReturned.load();
}

TEST_F(MainThreadQueue, RemoveAllWaitsForACallbackInProgressAndStopsTheRest) {
    // The flags outlive a test run, so a repeat in the same process would otherwise find the
    // callback already released.
    g_inCallback = false;
    g_releaseCallback = false;
    g_removeReturned = false;
    int id = 0;
    ZOTMTMQueue* q = ZOTMTMQAbonne(BlockingCallback, &id);
    ASSERT_NE(q, nullptr);
    PostNumber(q, 1);
    PostNumber(q, 2);
    auto dispatcher = std::async(std::launch::async, [] { return ZOTMTMQDispatch(0); });
    ASSERT_TRUE(zottest::WaitUntil([] { return g_inCallback.load(); }, "the callback runs"));
    std::thread remover([id] {
        ZOTMTMQRemoveAll(id);
        g_removeReturned = true;
    });
    // Once the queue refuses posts, the remover is inside RemoveAll: it closes the queue, then
    // waits for the callback. (The probes are plain messages, outside the destruction count.)
    auto refusesPosts = [q] {
        // Probes accepted before the queue closes line up behind message 2 and are dropped with
        // it, so they never reach the callback.
        auto* probe = new ZOTThrMessage;
        int result = q->Post(ZOTThrMessage_var(probe));
        probe->Release();
        return result != 0;
    };
    EXPECT_TRUE(AwaitWaiting([&] { return refusesPosts() ? 1 : 0; }));
    // Released only now that the remover is known to be inside RemoveAll; earlier, the callback
    // could finish before there was anything to wait for.
    g_releaseCallback = true;
    remover.join();
    ASSERT_EQ(dispatcher.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(dispatcher.get(), 1);  // the second message was released, not delivered
    EXPECT_FALSE(g_removedDuringCallback.load());
    EXPECT_EQ(g_destroyed.load(), 2);
}

int g_selfRemoveId = 0;
void RemovingCallback(ZOTThrMessage* m) {
    g_seen.Add(NumberOf(m));
    ZOTMTMQRemoveAll(g_selfRemoveId);  // must not wait for the dispatch it runs in
}

TEST_F(MainThreadQueue, RemoveAllFromInsideItsOwnCallbackDoesNotDeadlock) {
    ZOTMTMQueue* q = ZOTMTMQAbonne(RemovingCallback, &g_selfRemoveId);
    ASSERT_NE(q, nullptr);
    PostNumber(q, 1);
    PostNumber(q, 2);
    auto dispatcher = std::async(std::launch::async, [] { return ZOTMTMQDispatch(0); });
    ASSERT_EQ(dispatcher.wait_for(30s), std::future_status::ready);
    // Message 1 is delivered and its callback removes the subscription, which releases message 2
    // undelivered: one seen, two destroyed.
    EXPECT_EQ(dispatcher.get(), 1);
    EXPECT_EQ(g_seen.Get(), std::vector<int>{1});
    EXPECT_EQ(g_destroyed.load(), 2);
}

TEST_F(MainThreadQueue, FailureHookFailsExactlyTheNextNSubscriptions) {
    setenv("ZOTMTMQ_FAIL_SUBSCRIBE", "2", 1);
    int id = -5;
    EXPECT_EQ(ZOTMTMQAbonne(RecordingCallback, &id), nullptr);
    EXPECT_EQ(ZOTMTMQAbonne(RecordingCallback, &id), nullptr);
    EXPECT_EQ(id, -5);  // left alone on failure
    // The hook uses up its value: after two failures the variable is gone and the next
    // subscription succeeds.
    EXPECT_EQ(getenv("ZOTMTMQ_FAIL_SUBSCRIBE"), nullptr);
    EXPECT_NE(Subscribe(RecordingCallback), nullptr);
    setenv("ZOTMTMQ_FAIL_SUBSCRIBE", "1", 1);  // armed again later in the same process
    EXPECT_EQ(ZOTMTMQAbonne(RecordingCallback, &id), nullptr);
    EXPECT_NE(Subscribe(RecordingCallback), nullptr);
    // Zero, empty, non-numeric and negative values do not arm the hook.
    for (const char* ignored : {"0", "", "x", "-3"}) {
        setenv("ZOTMTMQ_FAIL_SUBSCRIBE", ignored, 1);
        EXPECT_NE(Subscribe(RecordingCallback), nullptr) << "value '" << ignored << "'";
    }
    unsetenv("ZOTMTMQ_FAIL_SUBSCRIBE");
    // The hook is unset first, so this failure can come only from the null identifier pointer.
    EXPECT_EQ(ZOTMTMQAbonne(RecordingCallback, nullptr), nullptr);
}

}  // namespace
