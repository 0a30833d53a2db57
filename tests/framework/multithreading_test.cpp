// Thread messages (reference counts, counted handles) and threads.
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ZOTSysMultiThreading.h"
#include "tests/support/wait_until.h"

namespace {

using namespace std::chrono_literals;

// Counts its destructions, so a test sees a message freed too early, twice or never.
class CountedMessage : public ZOTThrMessage {
public:
    explicit CountedMessage(std::atomic<int>* destroyed) : _Destroyed(destroyed) {}
    ~CountedMessage() override { _Destroyed->fetch_add(1); }

private:
    // Belongs to the test, and must outlive every message that points to it because the destructor
    // writes through it.
    std::atomic<int>* _Destroyed;
};

TEST(ZOTThrMessage, CreatorHoldsTheFirstReferenceAndLastReleaseDeletes) {
    std::atomic<int> destroyed{0};
    auto* m = new CountedMessage(&destroyed);
    EXPECT_EQ(m->RefCount(), 1u);
    // AddRef and Release both return the count after the change: 2, then 1, then 0 with the
    // deletion. After that last Release only the counter may be read, not the message.
    EXPECT_EQ(m->AddRef(), 2u);
    EXPECT_EQ(m->Release(), 1u);
    EXPECT_EQ(destroyed.load(), 0);
    EXPECT_EQ(m->Release(), 0u);
    EXPECT_EQ(destroyed.load(), 1);
}

TEST(ZOTThrMessage, MessageOutlivesCreatorReleaseWhileAHandleHoldsIt) {
    // The listener's sequence: create, post through a handle, Release its own reference.
    std::atomic<int> destroyed{0};
    auto* m = new CountedMessage(&destroyed);
    {
        ZOTThrMessage_var queued(m);
        // One reference comes from `new` and one from the handle. After the Release the handle's
        // is the last, so the message dies at the closing brace and not before.
        EXPECT_EQ(m->RefCount(), 2u);
        m->Release();
        EXPECT_EQ(destroyed.load(), 0);
        EXPECT_EQ(static_cast<ZOTThrMessage*>(queued), m);
    }
    EXPECT_EQ(destroyed.load(), 1);
}

TEST(ZOTThrMessage_var, CopiesMovesAndAssignmentsKeepCountsBalanced) {
    std::atomic<int> destroyed{0};
    // Both messages start with the creator's reference. The test gives up the one on `a` itself at
    // the end, while the one on `b` passes to `adopted`.
    auto* a = new CountedMessage(&destroyed);
    auto* b = new CountedMessage(&destroyed);
    {
        ZOTThrMessage_var va(a);          // a: 2
        ZOTThrMessage_var copy(va);       // a: 3
        EXPECT_EQ(a->RefCount(), 3u);
        ZOTThrMessage_var moved(std::move(copy));  // a: 3, copy empty
        EXPECT_EQ(a->RefCount(), 3u);
        EXPECT_EQ(static_cast<ZOTThrMessage*>(copy), nullptr);
        ZOTThrMessage_var vb(b);          // b: 2
        vb = va;                          // b: 1, a: 4
        EXPECT_EQ(b->RefCount(), 1u);
        EXPECT_EQ(a->RefCount(), 4u);
        vb = vb;                          // self-assignment changes nothing
        EXPECT_EQ(a->RefCount(), 4u);
        moved = std::move(va);            // a: 3
        EXPECT_EQ(a->RefCount(), 3u);
        // Adopt adds no reference, where the ordinary constructor would raise the count to 2 and
        // leave `b` undeleted at the end of the block.
        ZOTThrMessage_var adopted = ZOTThrMessage_var::Adopt(b);  // takes over b's last reference
        EXPECT_EQ(b->RefCount(), 1u);
        ZOTThrMessage_var empty(nullptr);
        EXPECT_EQ(static_cast<ZOTThrMessage*>(empty), nullptr);
    }
    EXPECT_EQ(destroyed.load(), 1);  // b went with `adopted`
    // The three references on `a` were the creator's, `vb` and `moved`; the last two ended with
    // the block.
    EXPECT_EQ(a->RefCount(), 1u);
    a->Release();
    EXPECT_EQ(destroyed.load(), 2);
}

TEST(ZOTThrMessage, ConcurrentHandlesDeleteExactlyOnce) {
    std::atomic<int> destroyed{0};
    for (int round = 0; round < 20; ++round) {
        auto* m = new CountedMessage(&destroyed);
        // The handle takes over the creator's reference, so no separate Release is needed.
        ZOTThrMessage_var shared = ZOTThrMessage_var::Adopt(m);
        std::vector<std::thread> threads;
        // Capturing by value gives each thread a handle of its own. Every pass then adds two
        // references and drops them again, so six threads make 24000 such pairs per round on one
        // counter.
        for (int t = 0; t < 6; ++t)
            threads.emplace_back([shared] {
                for (int i = 0; i < 2000; ++i) {
                    ZOTThrMessage_var copy(shared);
                    ZOTThrMessage_var again(copy);
                }
            });
        shared = ZOTThrMessage_var();  // the threads' copies are now the only references
        for (auto& th : threads) th.join();
    }
    // One deletion per round: a smaller total means a leaked message, a larger one a double
    // deletion.
    EXPECT_EQ(destroyed.load(), 20);
}

TEST(ZOTThrMessage, BaseAnswersByTextAndRefusesStreaming) {
    ZOTThrMessage_var m = ZOTThrMessage_var::Adopt(new ZOTThrMessage);
    // A separate array has another address than the library's own string, so a match proves that
    // the characters are compared and not the pointers.
    char sameLetters[] = "ZOTThrMessage";
    struct Case {
        const char* name;
        int expected;
    };
    // Only the exact name matches, and a match is -1, not 1. An extra space, a missing letter,
    // another case and a null pointer all give 0.
    const Case cases[] = {{sameLetters, -1}, {m->MessageClassName(), -1}, {"ZOTThrMessage ", 0},
                          {"ZOTThrMessag", 0},  {"zotthrmessage", 0},          {"", 0},
                          {nullptr, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(m->IsAKindOf(c.name), c.expected) << (c.name ? c.name : "(null)");
    EXPECT_STREQ(m->MessageClassName(), "ZOTThrMessage");
    // Real addresses are passed so that the checks at the end can show that a refused call writes
    // nothing to them.
    int untouched = 7;
    EXPECT_EQ(m->StreamOut(&untouched, &untouched), -1);
    EXPECT_EQ(m->StreamIn(nullptr, nullptr), -1);
    void* out = &untouched;
    long length = 3;
    EXPECT_EQ(m->Stream(&out, &length), -1);
    EXPECT_EQ(m->Unstream(nullptr, 0), -1);
    EXPECT_EQ(untouched, 7);
    EXPECT_EQ(out, &untouched);
    EXPECT_EQ(length, 3);
}

// ---------------------------------------------------------------------------------------------

struct BodyState {
    std::atomic<int> calls{0};
    std::atomic<bool> release{false};  // the body returns once this is set
    std::atomic<bool> returned{false};
    // Not atomic, unlike the flags: the body writes this, osName and selfJoin, and the test reads
    // them only after Join, which orders the accesses.
    void* seenData = nullptr;
    char osName[32] = {};
    // Filled in by the test after Start, so a body that needs it has to wait in AwaitSelf first.
    std::atomic<ZOTThreads*> self{nullptr};
    int selfJoin = 0;
};

int WaitingBody(void* data) {
    auto* s = static_cast<BodyState*>(data);
    // Counted before the wait, so a test can use calls > 0 as the sign that the body is running.
    s->calls.fetch_add(1);
    s->seenData = data;
    pthread_getname_np(pthread_self(), s->osName, sizeof s->osName);
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!s->release.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    if (!s->release.load()) ADD_FAILURE() << "the thread body was never released (60 s)";
    // Set as the last step before returning, so a test that sees it knows the wait is over.
    s->returned.store(true);
    return 42;
}

TEST(ZOTThreads, StartRunsBodyOnceWithTheDataOnANamedThread) {
    BodyState s;
    // Released in advance, so the body runs straight through and Join need not wait for the test.
    s.release = true;
    ZOTThreads thread("MQ_Q1", &s, -1, 0, 0);
    EXPECT_FALSE(thread.Started());
    ASSERT_EQ(thread.SetBody(WaitingBody), 0);
    ASSERT_EQ(thread.Start(0), 0);
    EXPECT_EQ(thread.Join(), 0);
    EXPECT_EQ(s.calls.load(), 1);
    EXPECT_EQ(s.seenData, &s);
    EXPECT_STREQ(s.osName, "MQ_Q1");
    // The body's return value is kept and can be read after the join.
    EXPECT_EQ(thread.Result(), 42);
    EXPECT_STREQ(thread.Name(), "MQ_Q1");
    EXPECT_EQ(thread.Join(), 0);  // a second join is harmless
}

TEST(ZOTThreads, LongNameIsKeptWholeAndCutTo15BytesForTheOs) {
    BodyState s;
    s.release = true;
    char name[200];
    std::memset(name, 0, sizeof name);
    std::string full = "MQ_" + std::string(150, 'Q');
    // The name has 153 characters, and the zeroed buffer of 200 bytes supplies its terminator.
    std::memcpy(name, full.c_str(), full.size());
    ZOTThreads thread(name, &s, -1, 0, 0);
    // Overwriting the buffer after construction shows that the object made its own copy; otherwise
    // Name would return the X's.
    std::memset(name, 'X', sizeof name - 1);  // the caller's buffer dies with DeclareWait
    thread.SetBody(WaitingBody);
    ASSERT_EQ(thread.Start(0), 0);
    thread.Join();
    EXPECT_EQ(std::string(thread.Name()), full);
    // Linux allows 16 bytes for a thread name including the terminator, so "MQ_" and twelve Q's
    // remain.
    EXPECT_EQ(std::string(s.osName), full.substr(0, 15));
}

TEST(ZOTThreads, StartIsRefusedWithoutBodyOrTwice) {
    BodyState s;
    s.release = true;
    ZOTThreads thread("T", &s, -1, 0, 0);
    EXPECT_EQ(thread.Start(0), -1);
    EXPECT_EQ(thread.SetBody(nullptr), -1);
    ASSERT_EQ(thread.SetBody(WaitingBody), 0);
    ASSERT_EQ(thread.Start(0), 0);
    EXPECT_EQ(thread.Start(0), -1);
    // Once started, the thread accepts neither a second start nor another body, so the call count
    // below stays at 1.
    EXPECT_EQ(thread.SetBody(WaitingBody), -1);
    thread.Join();
    EXPECT_EQ(s.calls.load(), 1);
}

TEST(ZOTThreads, StopOnlyMarksAndDestructionWaitsForTheBody) {
    BodyState s;
    auto* thread = new ZOTThreads("T", &s, -1, 0, 0);
    thread->SetBody(WaitingBody);
    ASSERT_EQ(thread->Start(0), 0);
    EXPECT_TRUE(zottest::WaitUntil([&] { return s.calls.load() > 0; }, "the body runs"));
    // WaitingBody never looks at the stop request, so it must still be running after this call.
    EXPECT_EQ(thread->Stop(), 0);
    EXPECT_TRUE(thread->StopRequested());
    EXPECT_FALSE(s.returned.load());
    // The body is let go only once the destructor waits for it (or has returned without).
    std::atomic<bool> deleted{false};
    // A separate thread has to release the body, because the test's own thread is blocked in the
    // delete below.
    std::thread releaser([&] {
        // Either the destructor waits, or it went on without: the check below tells which.
        EXPECT_TRUE(zottest::WaitUntil([&] { return ZOTThreads::Joining() > 0 || deleted.load(); },
                                       "the destructor waits for the body or returns"));
        // If the body were released before the destructor was seen waiting, it might already have
        // finished, and the check after the delete would prove nothing.
        s.release = true;
    });
    delete thread;
    deleted = true;
    // The destructor went on only after the body returned, and Stop had not interrupted it.
    EXPECT_TRUE(s.returned.load());
    releaser.join();
    EXPECT_EQ(ZOTThreads::Joining(), 0);
}

TEST(ZOTThreads, DestroyingAThreadNeverStartedDoesNotWait) {
    BodyState s;
    auto* thread = new ZOTThreads("T", &s, -1, 0, 0);
    thread->SetBody(WaitingBody);
    // The body is never released here, but no thread exists to wait for, so the delete returns and
    // the body has not been called.
    thread->Stop();
    delete thread;
    EXPECT_EQ(s.calls.load(), 0);
}

// Until the test has handed the thread its own object.
bool AwaitSelf(BodyState* s) {
    return zottest::WaitUntil([s] { return s->self.load() != nullptr; }, "the thread knows its object");
}

int JoiningItselfBody(void* data) {
    auto* s = static_cast<BodyState*>(data);
    if (!AwaitSelf(s)) return 0;
    // A thread waiting for its own end would never finish, so the call must come back with -1.
    s->selfJoin = s->self.load()->Join();
    return 0;
}

TEST(ZOTThreads, JoinFromTheThreadItselfIsRefused) {
    BodyState s;
    ZOTThreads thread("T", &s, -1, 0, 0);
    thread.SetBody(JoiningItselfBody);
    ASSERT_EQ(thread.Start(0), 0);
    s.self = &thread;
    // The refused join from inside must not use up the real one: the test's own Join still
    // succeeds.
    EXPECT_EQ(thread.Join(), 0);
    EXPECT_EQ(s.selfJoin, -1);
}

// Gives the body access to the promise on the test's stack, since its data argument is the
// BodyState.
std::promise<void>* g_selfDeleted = nullptr;

// Whether a thread of this process carries the OS name `name` now.
bool ThreadNamed(const std::string& name) {
    std::error_code ec;
    // Linux lists each thread of the process here. The error_code form reports a failed open
    // without throwing, and a thread that ends before its `comm` is read is simply passed over.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string seen;
        if (std::getline(comm, seen) && seen == name) return true;
    }
    return false;
}

int DeletingItselfBody(void* data) {
    auto* s = static_cast<BodyState*>(data);
    if (!AwaitSelf(s)) return 0;
    delete s->self.load();  // detaches instead of joining itself
    // Set after the delete, so a ready future shows that the destructor returned. The thread
    // object is gone by now, and only state owned by the test may be touched.
    g_selfDeleted->set_value();
    return 0;
}

TEST(ZOTThreads, DestructionFromTheThreadItselfDetachesSafely) {
    BodyState s;
    std::promise<void> done;
    g_selfDeleted = &done;
    // At 13 characters the name fits the 15-byte limit, so ThreadNamed can find it uncut.
    auto* thread = new ZOTThreads("ZOTSELFDELETE", &s, -1, 0, 0);
    thread->SetBody(DeletingItselfBody);
    ASSERT_EQ(thread->Start(0), 0);
    // From here on the body may delete the object at any moment, so the test no longer uses
    // `thread`.
    s.self = thread;
    ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
    // The detached thread still finishes on its shared state, and `done` must outlive it.
    EXPECT_TRUE(zottest::WaitUntil([] { return !ThreadNamed("ZOTSELFDELETE"); }, "the detached thread ends"));
}

}  // namespace
