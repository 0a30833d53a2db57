// The PostgreSQL store through the message-store interface, against a real server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "qmgr/completeness.h"
#include "qmgr/stores/pg_conn.h"
#include "qmgr/stores/pg_store.h"
#include "qmgr/store.h"
#include "tests/qmgr/pg/commit_probe.h"
#include "tests/qmgr/pg/link_cut.h"
#include "tests/qmgr/pg/pg_env.h"
#include "tests/support/payload.h"
#include "tests/support/wait_until.h"

namespace zotmq {
namespace {

using namespace std::chrono_literals;
using pgtest::Server;

Id24 Id(int n, unsigned char tag = 0x4d) {
    Id24 id{};
    id[0] = tag;
    id[1] = static_cast<unsigned char>(n >> 8);
    id[2] = static_cast<unsigned char>(n);
    id[23] = 0xff;
    return id;
}

StoredMessage Msg(int n, int priority = 0, std::string data = "m", int persistence = 1) {
    StoredMessage m;
    m.msg_id = Id(n);
    m.correl_id = Id(n, 0x43);
    m.priority = priority;
    m.persistence = persistence;
    m.data = std::move(data);
    m.descriptor = "d" + std::to_string(n);
    return m;
}

StoredMessage Segment(int group, int32_t offset, std::string data, bool last, int seq = 1) {
    StoredMessage m = Msg(group * 100 + offset, 0, std::move(data));
    m.group_id = Id(group, 0x47);
    m.msg_seq_number = seq;
    m.offset = offset;
    m.msg_flags = last ? (kFlagSegment | kFlagLastSegment) : kFlagSegment;
    return m;
}

const Decide kRemove = [](const StoredMessage&) { return Disposition::Remove; };
const Decide kKeep = [](const StoredMessage&) { return Disposition::Keep; };

class PgStore : public ::testing::Test {
protected:
    void SetUp() override {
        auto s = pgtest::FindServer();
        if (!s) GTEST_SKIP() << "no PostgreSQL test server: run scripts/pg-start.sh first";
        server_ = *s;
        qmgr_ = pgtest::UniqueQmgr("PGT");
        session_ = Open();
        ASSERT_TRUE(session_);
    }
    void TearDown() override {
        if (session_) session_->Reset();
    }

    std::unique_ptr<Session> Open(const std::string& qmgr = "") {
        Status st = Status::Error;
        std::string err;
        auto s = OpenPgSession(server_.host, server_.port, qmgr.empty() ? qmgr_ : qmgr, &st, &err);
        EXPECT_EQ(st, Status::Ok) << err;
        return s;
    }

    void Define(const std::string& q, QueueAttrs attrs = {}) { ASSERT_EQ(session_->Define(q, attrs), Status::Ok); }

    void Put(const std::string& q, StoredMessage m, Session* s = nullptr) {
        ASSERT_EQ((s ? s : session_.get())->Put(q, m), Status::Ok) << session_->LastError();
    }

    Status GetNow(const std::string& q, const Match& match, StoredMessage* out, Session* s = nullptr,
                  const Decide& decide = kRemove) {
        return (s ? s : session_.get())->Get(q, match, Clock::now(), decide, out, nullptr);
    }

    int64_t Depth(const std::string& q) {
        std::vector<QueueInfo> qs;
        EXPECT_EQ(session_->ListQueues(&qs), Status::Ok);
        for (auto& i : qs)
            if (i.name == q) {
            return i.depth;
        }
        return -1;
    }

    Server server_;
    std::string qmgr_;
    std::unique_ptr<Session> session_;
};

TEST_F(PgStore, NonPersistentMessagesLiveInTheUnloggedTable) {
    Define("Q1");
    Put("Q1", Msg(1, 0, "keep", 1));
    Put("Q1", Msg(2, 0, "volatile", 0));
    auto admin = pgtest::AdminConn(server_);
    ASSERT_TRUE(admin);
    pg::Result r;
    ASSERT_EQ(admin->Exec(nullptr,
                          "SELECT c.relpersistence::text, m.persistence FROM zotmq_msg m JOIN pg_class c ON "
                          "c.oid = m.tableoid JOIN zotmq_queue q ON q.id = m.queue_id JOIN zotmq_qmgr g ON "
                          "g.id = q.qmgr_id WHERE g.name = $1::text ORDER BY m.arrival",
                          pg::Params().Text(qmgr_), &r),
              pg::ExecStatus::Ok)
        << admin->error();
    ASSERT_EQ(r.Rows(), 2);
    EXPECT_EQ(r.View(0, 0), "p");
    EXPECT_EQ(r.View(1, 0), "u");
    // One queue order across both tables.
    StoredMessage out;
    Put("Q1", Msg(3, 5, "urgent", 0));
    ASSERT_EQ(GetNow("Q1", {}, &out), Status::Ok);
    EXPECT_EQ(out.data, "urgent");
    ASSERT_EQ(GetNow("Q1", {}, &out), Status::Ok);
    EXPECT_EQ(out.data, "keep");
    ASSERT_EQ(GetNow("Q1", {}, &out), Status::Ok);
    EXPECT_EQ(out.data, "volatile");
    EXPECT_EQ(out.persistence, 0);
}

// A persistent put is durable when Put returns: it commits with the session waiting for its
// WAL flush. (The test server runs with fsync off, so the setting is what can be checked.)
TEST_F(PgStore, PersistentPutCommitsWithSynchronousCommitOn) {
    Define("DURABLE");
    // A persistent put after a non-persistent one too, on the same session.
    const int persistence[] = {1, 0, 1};
    for (size_t i = 0; i < std::size(persistence); ++i) {
        SCOPED_TRACE("put " + std::to_string(i) + ", persistence " + std::to_string(persistence[i]));
        std::vector<std::string> settings;
        {
            pgtest::CommitProbe probe;
            Put("DURABLE", Msg(static_cast<int>(i), 0, "durable", persistence[i]));
            settings = probe.Settings();
        }
        if (persistence[i] == 0) continue;
        ASSERT_FALSE(settings.empty()) << "no commit seen";
        for (const std::string& value : settings) {
            EXPECT_NE(value, "off") << "a persistent put committed without waiting for its WAL";
            EXPECT_NE(value, "(failed)");
        }
    }
    EXPECT_EQ(Depth("DURABLE"), 3);
}

TEST_F(PgStore, DepthLimitHoldsUnderConcurrentPuts) {
    ASSERT_EQ(session_->Define("FULL", QueueAttrs{50, 100}), Status::Ok);
    std::atomic<int> ok{0}, full{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 6; ++t) {
        ts.emplace_back([&, t] {
            auto s = Open();
            for (int i = 0; i < 20; ++i) {
                StoredMessage m = Msg(t * 100 + i);
                Status st = s->Put("FULL", m);
                if (st == Status::Ok) ++ok;
                else if (st == Status::QueueFull) ++full;
            }
        });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(ok.load(), 50);
    EXPECT_EQ(full.load(), 70);
    std::vector<StoredMessage> all;
    ASSERT_EQ(session_->Browse("FULL", &all), Status::Ok);
    EXPECT_EQ(all.size(), 50u);
    EXPECT_EQ(Depth("FULL"), 50);
}

// A session's puts fill room its slot leased without reading the other slots. Whatever raises
// the depth otherwise voids that room first, so that once the depth is back at MaxQDepth (a
// backout or segments held ahead and given back may take it there) or the limit is lowered, no
// put of the leasing session goes past, one at a time or deferred and sent together.
TEST_F(PgStore, RoomLeasedToASlotNeverTakesTheDepthPastTheLimit) {
    struct Case {
        const char* name;
        int32_t limit_after;  // MaxQDepth once `raise` has run
        bool deferred;        // the leasing session's puts after it are deferred and sent together
        std::function<void(Session& other, int* next)> raise;
    };
    Match held;
    held.syncpoint = true;
    auto backout = [&](Session& other, int* next) {
        StoredMessage out;
        for (int i = 0; i < 5; ++i) ASSERT_EQ(GetNow("LEASE", held, &out, &other), Status::Ok);
        for (int i = 0; i < 5; ++i) Put("LEASE", Msg((*next)++), &other);
        ASSERT_EQ(other.Backout(), Status::Ok) << other.LastError();
    };
    const Case cases[] = {
        {"a backout gives back what a get held while a put filled its place", 100, false, backout},
        {"a backout, then deferred puts", 100, true, backout},
        {"MaxQDepth lowered", 90, false,
         [&](Session& other, int*) {
             QueueChange lower;
             lower.max_depth = 90;
             ASSERT_EQ(other.AlterQueue("LEASE", lower, nullptr), Status::Ok) << other.LastError();
         }},
        {"segments held ahead are given back while puts filled their places", 100, false,
         [&](Session& other, int* next) {
             StoredMessage out;
             for (int i = 0; i < 6; ++i) ASSERT_EQ(GetNow("LEASE", held, &out, &other), Status::Ok);
             for (int32_t offset = 0; offset < 6; ++offset) Put("LEASE", Segment(9, offset, "s", offset == 5), &other);
             const int64_t before = Depth("LEASE");
             Match first = held;
             first.group_id = Id(9, 0x47);
             first.msg_seq_number = 1;
             first.offset = 0;
             ASSERT_EQ(GetNow("LEASE", first, &out, &other), Status::Ok) << other.LastError();
             ASSERT_EQ(Depth("LEASE"), before - 6) << "the segments after the first should be held ahead";
             for (int i = 0; i < 6; ++i) Put("LEASE", Msg((*next)++), &other);
             // A get of another message gives back the five held ahead and takes one.
             ASSERT_EQ(GetNow("LEASE", held, &out, &other), Status::Ok) << other.LastError();
         }},
    };
    auto admin = pgtest::AdminConn(server_);
    ASSERT_TRUE(admin);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(session_->Reset(), Status::Ok);
        auto leaser = Open();
        auto other = Open();
        ASSERT_TRUE(leaser && other);
        ASSERT_EQ(leaser->Define("LEASE", QueueAttrs{100, 100}), Status::Ok);
        int next = 0;
        Put("LEASE", Msg(next++), leaser.get());
        pg::Result room;
        ASSERT_EQ(admin->Exec(nullptr,
                              "SELECT coalesce(max(v.room), 0) FROM zotmq_depth_volatile v JOIN zotmq_queue q ON "
                              "q.id = v.queue_id AND v.lease = q.lease JOIN zotmq_qmgr g ON g.id = q.qmgr_id WHERE "
                              "g.name = $1::text AND q.name = 'LEASE'",
                              pg::Params().Text(qmgr_), &room),
                  pg::ExecStatus::Ok)
            << admin->error();
        const int64_t leased = room.Int(0, 0);
        ASSERT_GT(leased, 10) << "the leasing session's slot should hold room after its first put";
        // The other session fills what the lease leaves, so that the lease is all the room left.
        while (Depth("LEASE") + leased < 100) Put("LEASE", Msg(next++), other.get());
        ASSERT_EQ(Depth("LEASE") + leased, 100);
        c.raise(*other, &next);
        Status st = Status::Ok;
        if (c.deferred) {
            for (int i = 0; i < 200; ++i) {
                StoredMessage m = Msg(next++);
                ASSERT_EQ(leaser->PutDeferred("LEASE", m), Status::Ok) << leaser->LastError();
            }
            const Session::DeferredPuts settled = leaser->Settle();
            EXPECT_GT(settled.failed, 0);
            st = settled.first;
        } else {
            for (int i = 0; i < 200 && st == Status::Ok; ++i) {
                StoredMessage m = Msg(next++);
                st = leaser->Put("LEASE", m);
            }
        }
        EXPECT_EQ(st, Status::QueueFull) << leaser->LastError();
        EXPECT_EQ(Depth("LEASE"), c.limit_after);
    }
}

TEST_F(PgStore, NamesBreakingMqRulesAreRefusedBeforeTheDatabase) {
    const std::string bad[] = {"", "Q'; DROP TABLE zotmq_msg; --", "Q\"X", "Q X", std::string(49, 'Q'), "Q\n",
                               "Q$1", "Q-1"};
    StoredMessage m = Msg(1);
    StoredMessage out;
    for (const std::string& name : bad) {
        SCOPED_TRACE(name);
        EXPECT_EQ(session_->Define(name, {}), Status::Error);
        EXPECT_EQ(session_->Put(name, m), Status::Error);
        EXPECT_EQ(GetNow(name, {}, &out), Status::Error);
        Status st = Status::Ok;
        std::string err;
        EXPECT_FALSE(OpenPgSession(server_.host, server_.port, name.empty() ? "Q'" : name, &st, &err));
        EXPECT_EQ(st, Status::Error);
    }
    // Every character MQ allows is fine, and the tables are intact.
    const std::string good = "A.b/C_9%";
    Define(good);
    Put(good, m);
    ASSERT_EQ(GetNow(good, {}, &out), Status::Ok);
}

TEST_F(PgStore, ListBrowsePurge) {
    Define("A");
    Define("B");
    for (int i = 0; i < 3; ++i) Put("A", Msg(i, i));
    Put("B", Msg(9));
    std::vector<QueueInfo> qs;
    ASSERT_EQ(session_->ListQueues(&qs), Status::Ok);
    ASSERT_EQ(qs.size(), 2u);
    EXPECT_EQ(qs[0].name, "A");
    EXPECT_EQ(qs[0].depth, 3);
    EXPECT_EQ(qs[1].depth, 1);
    std::vector<StoredMessage> msgs;
    ASSERT_EQ(session_->Browse("A", &msgs), Status::Ok);
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[0].priority, 2);  // queue order
    int64_t removed = 0;
    ASSERT_EQ(session_->Purge("A", &removed, Session::IfOpen::Delete), Status::Ok);
    EXPECT_EQ(removed, 3);
    EXPECT_EQ(Depth("A"), 0);
    EXPECT_EQ(Depth("B"), 1);
    EXPECT_EQ(session_->Purge("NONE", &removed, Session::IfOpen::Delete), Status::UnknownQueue);
}

// The get's own statement tells an inhibited queue and a deleted one from an empty one, for a
// session that cached the queue before another changed it, in and out of syncpoint; a queue
// defined again under the same name is found once the deleted one has been answered.
TEST_F(PgStore, AGetAnswersInhibitedAndDeletedQueuesFromItsOwnStatement) {
    Define("INH");
    Put("INH", Msg(1));
    auto other = Open();
    ASSERT_TRUE(other);
    StoredMessage out;
    Match any;
    Match held;
    held.syncpoint = true;
    EXPECT_EQ(GetNow("INH", any, &out, other.get(), [](const StoredMessage&) { return Disposition::Keep; }),
              Status::Ok) << "the id cached";
    QueueChange inhibited;
    inhibited.inhibit_get = true;
    ASSERT_EQ(session_->AlterQueue("INH", inhibited, nullptr), Status::Ok) << session_->LastError();
    for (const Match& m : {any, held}) {
        EXPECT_EQ(GetNow("INH", m, &out, other.get()), Status::GetInhibited) << m.syncpoint;
    }
    EXPECT_EQ(Depth("INH"), 1) << "nothing taken";
    inhibited.inhibit_get = false;
    ASSERT_EQ(session_->AlterQueue("INH", inhibited, nullptr), Status::Ok);
    ASSERT_EQ(GetNow("INH", any, &out, other.get()), Status::Ok);
    EXPECT_EQ(GetNow("INH", any, &out, other.get()), Status::NoMessage);

    int64_t removed = 0;
    ASSERT_EQ(session_->DeleteQueue("INH", true, &removed, Session::IfOpen::Refuse), Status::Ok);
    Define("INH");
    Put("INH", Msg(2));
    EXPECT_EQ(GetNow("INH", held, &out, other.get()), Status::UnknownQueue) << "the cached queue is gone";
    ASSERT_EQ(GetNow("INH", any, &out, other.get()), Status::Ok) << other->LastError();
    EXPECT_EQ(out.msg_id, Msg(2).msg_id);
}

TEST_F(PgStore, IncompleteLogicalMessagesAreListedAndPurged) {
    Define("SEG");
    Put("SEG", Segment(1, 0, "ab", false));  // never completes
    Put("SEG", Segment(1, 2, "cd", false));
    Put("SEG", Segment(2, 0, "ab", false));  // complete
    Put("SEG", Segment(2, 2, "c", true));
    Put("SEG", Segment(3, 2, "cd", true));  // a tail: its last segment, the first one gone
    Put("SEG", Msg(5, 0, "plain"));
    std::vector<StoredMessage> inc;
    ASSERT_EQ(session_->Incomplete("SEG", 0s, &inc), Status::Ok);
    ASSERT_EQ(inc.size(), 3u);
    EXPECT_EQ(inc[0].group_id, Id(1, 0x47));
    EXPECT_EQ(inc[1].offset, 2);
    EXPECT_EQ(inc[2].group_id, Id(3, 0x47));
    // Too young to be given up on.
    ASSERT_EQ(session_->Incomplete("SEG", 3600s, &inc), Status::Ok);
    EXPECT_TRUE(inc.empty());
    int64_t removed = -1;
    ASSERT_EQ(session_->PurgeIncomplete("SEG", 3600s, &removed), Status::Ok);
    EXPECT_EQ(removed, 0);
    ASSERT_EQ(session_->PurgeIncomplete("SEG", 0s, &removed), Status::Ok);
    EXPECT_EQ(removed, 3);
    EXPECT_EQ(Depth("SEG"), 3);
    std::vector<StoredMessage> rest;
    ASSERT_EQ(session_->Browse("SEG", &rest), Status::Ok);
    EXPECT_EQ(rest.size(), 3u);
}

// The store states "a logical message is complete" in SQL; it must answer as the walk every other
// store uses does, for every layout of up to three segments drawn from a pool with duplicates,
// gaps, overlaps and last segments at several offsets: both for a get of complete messages only
// and for the list of segments that can never complete.
TEST_F(PgStore, CompletenessInSqlAgreesWithTheSegmentWalk) {
    struct Seg {
        int32_t offset;
        int length;
        bool last;
    };
    const Seg pool[] = {{0, 10, false}, {0, 5, false},  {5, 5, false}, {10, 10, false},
                        {10, 0, true},  {15, 5, true}, {20, 5, true}};
    std::vector<std::vector<Seg>> layouts;
    for (const Seg& a : pool) {
        layouts.push_back({a});
        for (const Seg& b : pool) {
            layouts.push_back({a, b});
            for (const Seg& c : pool) layouts.push_back({a, b, c});
        }
    }
    Define("WALK");
    std::vector<bool> expected;
    for (size_t i = 0; i < layouts.size(); ++i) {
        const int group = static_cast<int>(i) + 1;
        std::vector<std::pair<size_t, Seg>> in_order;
        for (const Seg& seg : layouts[i]) {
            StoredMessage m = Segment(group, seg.offset, std::string(static_cast<size_t>(seg.length), 'x'),
                                      seg.last);
            m.persistence = 0;
            Put("WALK", std::move(m));
            in_order.emplace_back(in_order.size(), seg);
        }
        std::stable_sort(in_order.begin(), in_order.end(),
                         [](const auto& x, const auto& y) { return x.second.offset < y.second.offset; });
        SegmentWalk walk;
        for (const auto& [n, seg] : in_order) walk.Add(seg.offset, seg.length, seg.last);
        expected.push_back(walk.complete());
    }
    std::vector<StoredMessage> incomplete;
    ASSERT_EQ(session_->Incomplete("WALK", 0s, &incomplete), Status::Ok);
    std::set<Id24> never;
    for (const StoredMessage& m : incomplete) never.insert(m.group_id);
    for (size_t i = 0; i < layouts.size(); ++i) {
        const Id24 group = Id(static_cast<int>(i) + 1, 0x47);
        std::string layout;
        for (const Seg& seg : layouts[i]) {
            layout += " " + std::to_string(seg.offset) + "+" + std::to_string(seg.length) + (seg.last ? "L" : "");
        }
        Match match;
        match.group_id = group;
        match.complete_start_only = true;
        StoredMessage out;
        const Status got = GetNow("WALK", match, &out, nullptr, kKeep);
        EXPECT_EQ(got == Status::Ok, expected[i]) << layout;
        EXPECT_EQ(never.count(group) == 0, expected[i]) << "listed as never completing:" << layout;
    }
}

// ---- waiting -------------------------------------------------------------------------------

// Until a get of this process waits: a put or an interrupt given then is one it must be woken
// for. Bounded, so that a get that never waits fails the test instead of hanging it.
::testing::AssertionResult AwaitWaitingGet(int n = 1) {
    return zottest::WaitUntil([n] { return PgWaitingGets() >= n; },
                              std::to_string(n) + " get(s) of this process wait");
}

class PgWait : public PgStore {
protected:
    void SetUp() override {
        // No fallback poll within the test's time: only a notification can wake a waiter.
        ::setenv("ZOTMQ_PG_POLL_MS", "600000", 1);
        PgStore::SetUp();
    }
    void TearDown() override {
        PgStore::TearDown();
        ::unsetenv("ZOTMQ_PG_POLL_MS");
    }
};

TEST_F(PgWait, WaiterForOneMsgIdIsNotWokenByAnother) {
    Define("W");
    Match want;
    want.msg_id = Id(1);
    auto waiter = Open();
    StoredMessage got;
    Status st = Status::Error;
    std::thread t([&] { st = waiter->Get("W", want, Clock::now() + 120s, kRemove, &got, nullptr); });
    ASSERT_TRUE(AwaitWaitingGet());
    const int64_t looks_before = PgLookCount();
    auto putter = Open();
    for (int i = 2; i < 6; ++i) Put("W", Msg(i, 0, "other"), putter.get());
    // The waiter hears the notifications of one queue in the order of their commits, so by the
    // time it has taken its own message it has heard all the others: it looked once, for it.
    Put("W", Msg(1, 0, "mine"), putter.get());
    t.join();
    ASSERT_EQ(st, Status::Ok);
    EXPECT_EQ(got.data, "mine");
    EXPECT_EQ(PgLookCount(), looks_before + 1) << "puts for other ids made the waiter look";
    EXPECT_EQ(Depth("W"), 4);
}

TEST_F(PgWait, ManyWaitersOnePutWakesOnlyTheOneItCanSatisfy) {
    Define("W");
    constexpr int kWaiters = 16;
    std::vector<std::unique_ptr<Session>> sessions;
    for (int i = 0; i < kWaiters; ++i) sessions.push_back(Open());
    std::atomic<bool> cancel{false};
    std::vector<std::atomic<Status>> results(kWaiters);
    for (auto& r : results) r = Status::Error;
    std::vector<std::thread> ts;
    for (int i = 0; i < kWaiters; ++i) {
        ts.emplace_back([&, i] {
            Match m;
            m.msg_id = Id(i);
            StoredMessage out;
            results[i] = sessions[i]->Get("W", m, Clock::now() + 120s, kRemove, &out, &cancel);
        });
    }
    // Ends the waits whatever happens, so that a failure below never leaves threads behind.
    auto stop = [&] {
        cancel = true;
        for (auto& s : sessions) s->Interrupt();
        for (auto& t : ts) t.join();
    };
    if (!AwaitWaitingGet(kWaiters)) return stop();
    const int64_t looks_before = PgLookCount();
    Put("W", Msg(5));
    EXPECT_TRUE(zottest::WaitUntil([&] { return results[5] != Status::Error; }, "the waiter for 5 took it"));
    EXPECT_EQ(results[5].load(), Status::Ok);
    EXPECT_EQ(PgLookCount(), looks_before + 1) << "the put for 5 made other waiters look";
    // Then one put for each of the others, after the first: each waiter hears the first before
    // its own, so one look per waiter in all says that no one looked for a put it cannot take.
    for (int i = 0; i < kWaiters; ++i) {
        if (i != 5) Put("W", Msg(i));
    }
    EXPECT_TRUE(zottest::WaitUntil(
        [&] { return std::all_of(results.begin(), results.end(), [](auto& r) { return r != Status::Error; }); },
        "every waiter took its message"));
    stop();
    for (int i = 0; i < kWaiters; ++i) EXPECT_EQ(results[i].load(), Status::Ok) << i;
    EXPECT_EQ(PgLookCount(), looks_before + kWaiters) << "puts made waiters look that could not take them";
}

TEST_F(PgWait, KeptMessageIsAnnouncedAgainToWaitersThatSkippedIt) {
    Define("W");
    auto holder = Open();
    auto waiter = Open();
    Put("W", Msg(1, 0, "big"));
    std::atomic<bool> waiter_looked{false};
    Status st = Status::Error;
    StoredMessage got;
    std::thread t;
    // While the holder has the row locked (deciding), the waiter looks, skips it, and waits.
    Decide slow_keep = [&](const StoredMessage&) {
        int64_t before = PgLookCount();
        t = std::thread([&] { st = waiter->Get("W", {}, Clock::now() + 120s, kRemove, &got, nullptr); });
        EXPECT_TRUE(AwaitWaitingGet()) << "the waiter looked " << PgLookCount() - before << " time(s)";
        return Disposition::Keep;
    };
    StoredMessage out;
    ASSERT_EQ(GetNow("W", {}, &out, holder.get(), slow_keep), Status::Ok);
    t.join();
    ASSERT_EQ(st, Status::Ok);
    EXPECT_EQ(got.data, "big");
}

// ---- lost connections ----------------------------------------------------------------------

class PgBreak : public PgStore {
protected:
    void SetUp() override {
        app_ = "zotpgtest-" + std::to_string(::getpid()) + "-" + std::to_string(++counter_);
        pgtest::SetAppName(app_);
        PgStore::SetUp();
        if (IsSkipped()) return;
        admin_ = pgtest::AdminConn(server_);
        ASSERT_TRUE(admin_);
    }
    void TearDown() override {
        ::unsetenv("PGAPPNAME");
        if (IsSkipped()) return;
        session_ = Open();  // the test's own may be broken
        PgStore::TearDown();
    }
    std::string app_;
    std::unique_ptr<pg::Conn> admin_;
    static inline int counter_ = 0;
};

TEST_F(PgBreak, TerminatedBackendIsBrokenForEveryLaterCall) {
    Define("B");
    Put("B", Msg(1, 0, "survives"));
    ASSERT_GE(pgtest::TerminateBackends(*admin_, app_), 1);
    StoredMessage out;
    EXPECT_EQ(GetNow("B", {}, &out), Status::Broken);
    EXPECT_FALSE(session_->LastError().empty());
    EXPECT_EQ(session_->Put("B", out), Status::Broken);
    QueueAttrs a;
    EXPECT_EQ(session_->Lookup("B", &a), Status::Broken);
    // A new session works at once, and the message is still there.
    auto fresh = Open();
    ASSERT_TRUE(fresh);
    ASSERT_EQ(GetNow("B", {}, &out, fresh.get()), Status::Ok);
    EXPECT_EQ(out.data, "survives");
}

TEST_F(PgBreak, WaitingGetReturnsBrokenWhenItsBackendIsTerminated) {
    Define("B");
    ::setenv("ZOTMQ_PG_POLL_MS", "600000", 1);
    auto waiter = Open();
    ::unsetenv("ZOTMQ_PG_POLL_MS");
    Status st = Status::Error;
    StoredMessage out;
    std::thread t([&] { st = waiter->Get("B", {}, Clock::now() + 120s, kRemove, &out, nullptr); });
    EXPECT_TRUE(AwaitWaitingGet());
    EXPECT_GE(pgtest::TerminateBackends(*admin_, app_), 1);
    t.join();  // the 120 s deadline if the break went unnoticed
    EXPECT_EQ(st, Status::Broken);
}

TEST_F(PgBreak, LinkLostBeforeTheCommitLeavesTheMessageOnTheQueue) {
    Define("B");
    Put("B", Msg(1, 0, "not lost"));
    Decide kill_then_remove = [&](const StoredMessage&) {
        pgtest::TerminateBackends(*admin_, app_);
        pgtest::WaitBackendsGone(*admin_, app_);
        return Disposition::Remove;
    };
    StoredMessage out;
    EXPECT_EQ(GetNow("B", {}, &out, nullptr, kill_then_remove), Status::Broken);
    ::unsetenv("PGAPPNAME");
    auto fresh = Open();
    ASSERT_EQ(GetNow("B", {}, &out, fresh.get()), Status::Ok);
    EXPECT_EQ(out.data, "not lost");
    EXPECT_EQ(GetNow("B", {}, &out, fresh.get()), Status::NoMessage);
}

// A link cut while a commit is on its way, its backend left running as after a cut network: the
// session answers by what the server did, a message taken exactly when the commit got there, and
// the old backend is ended so that nothing it holds stays locked.
TEST_F(PgBreak, CommitCutOffByABreakAnswersWhatTheServerDid) {
    using When = pgtest::LinkCut::When;
    struct Case {
        const char* what;
        bool unit_of_work;
        When when;
        Status answer;
        bool still_there;  // the message can be got again afterwards
        int persistence = 1;
    };
    const Case cases[] = {
        {"get, cut before its COMMIT went out", false, When::BeforeSending, Status::Broken, true},
        {"get, cut once its COMMIT committed", false, When::OnceCommitted, Status::Ok, false},
        {"unit of work, cut before its COMMIT went out", true, When::BeforeSending, Status::Broken, true},
        {"unit of work, cut once its COMMIT committed", true, When::OnceCommitted, Status::Ok, false},
        // Commits that take only non-persistent messages keep their mark where those live.
        {"non-persistent get, cut before its COMMIT went out", false, When::BeforeSending, Status::Broken, true, 0},
        {"non-persistent get, cut once its COMMIT committed", false, When::OnceCommitted, Status::Ok, false, 0},
        {"non-persistent unit of work, cut before its COMMIT went out", true, When::BeforeSending, Status::Broken,
         true, 0},
        {"non-persistent unit of work, cut once its COMMIT committed", true, When::OnceCommitted, Status::Ok, false,
         0},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string queue = "CUT" + std::to_string(++n);
        const std::string data = app_ + " " + queue;
        Define(queue);
        Put(queue, Msg(n, 0, data, c.persistence));
        pgtest::SetAppName(app_ + "-" + queue);
        auto s = Open();
        ::setenv("PGAPPNAME", app_.c_str(), 1);
        ASSERT_TRUE(s);
        // A commit earlier in the session: the mark then holds a number other than the cut one's.
        Put(queue, Msg(100 + n, 0, "earlier", c.persistence), s.get());
        Match earlier;
        earlier.msg_id = Id(100 + n);
        StoredMessage out;
        ASSERT_EQ(GetNow(queue, earlier, &out, s.get()), Status::Ok) << s->LastError();
        pg::Result r;
        ASSERT_EQ(admin_->Exec(nullptr, "SELECT pid FROM pg_stat_activity WHERE application_name = $1::text",
                               pg::Params().Text(app_ + "-" + queue), &r),
                  pg::ExecStatus::Ok);
        ASSERT_EQ(r.Rows(), 1);
        const int64_t old_backend = r.Int(0, 0);
        // The message is on the queue or held while the transaction that takes it is open.
        auto committed = [&] {
            pg::Result k;
            return admin_->Exec(nullptr,
                                "SELECT count(*) FROM zotmq_msg WHERE data = $1::bytea",
                                pg::Params().Bytes(data), &k) == pg::ExecStatus::Ok &&
                   k.Int(0, 0) == 0;
        };
        Match match;
        match.msg_id = Id(n);
        match.syncpoint = c.unit_of_work;
        Status answer;
        std::optional<pgtest::LinkCut> cut;
        if (c.unit_of_work) {
            ASSERT_EQ(GetNow(queue, match, &out, s.get()), Status::Ok) << s->LastError();
            cut.emplace(c.when, committed);
            answer = s->Commit();
        } else {
            Decide cut_the_commit = [&](const StoredMessage&) {
                cut.emplace(c.when, committed);
                return Disposition::Remove;
            };
            out = StoredMessage{};
            answer = GetNow(queue, match, &out, s.get(), cut_the_commit);
            if (answer == Status::Ok) {
                EXPECT_EQ(out.data, data);
            }
        }
        ASSERT_TRUE(cut && cut->cut()) << "the commit's pipeline was not cut";
        EXPECT_EQ(answer, c.answer) << s->LastError();
        ASSERT_EQ(admin_->Exec(nullptr, "SELECT count(*) FROM pg_stat_activity WHERE pid = $1::int4",
                               pg::Params().Int(old_backend), &r),
                  pg::ExecStatus::Ok);
        EXPECT_EQ(r.Int(0, 0), 0) << "the old backend is still there";
        EXPECT_EQ(s->Put(queue, out), Status::Broken);
        auto fresh = Open();
        StoredMessage again;
        ASSERT_EQ(GetNow(queue, {}, &again, fresh.get()), c.still_there ? Status::Ok : Status::NoMessage)
            << fresh->LastError();
        if (c.still_there) {
            EXPECT_EQ(again.data, data);
        }
        EXPECT_EQ(GetNow(queue, {}, &again, fresh.get()), Status::NoMessage);
    }
}

// A session's mark goes when it disconnects. One that a session which ended otherwise left is
// swept by a getter's look for ended units of work, but only once its backend is gone and no
// session can still be reading it; so the marks stay as few as the sessions of the last hours.
TEST_F(PgBreak, MarksGoWithTheirSessionsAndAreSweptOnceNobodyCanReadThem) {
    Define("M");
    Put("M", Msg(1));
    auto count = [&](const std::string& where, const pg::Params& p) {
        pg::Result r;
        EXPECT_EQ(admin_->Exec(nullptr, ("SELECT count(*) FROM zotmq_mark WHERE " + where).c_str(), p, &r),
                  pg::ExecStatus::Ok)
            << admin_->error();
        return r.Rows() == 1 ? r.Int(0, 0) : -1;
    };
    int64_t pid = 0;
    {
        pgtest::SetAppName(app_ + "-m");
        auto s = Open();
        ::setenv("PGAPPNAME", app_.c_str(), 1);
        ASSERT_TRUE(s);
        StoredMessage out;
        ASSERT_EQ(GetNow("M", {}, &out, s.get()), Status::Ok) << s->LastError();
        pg::Result r;
        ASSERT_EQ(admin_->Exec(nullptr, "SELECT pid FROM pg_stat_activity WHERE application_name = $1::text",
                               pg::Params().Text(app_ + "-m"), &r),
                  pg::ExecStatus::Ok);
        ASSERT_EQ(r.Rows(), 1);
        pid = r.Int(0, 0);
        EXPECT_EQ(count("pid = $1::int4", pg::Params().Int(pid)), 1);
    }
    EXPECT_EQ(count("pid = $1::int4", pg::Params().Int(pid)), 0) << "a session that disconnected left its mark";

    // Marks of other sessions: a backend that is gone (pid 0 is never one), or this test's own.
    struct Left {
        const char* what;
        const char* backend;  // pid, start
        const char* written;
        bool swept;
    };
    const Left marks[] = {
        {"gone, hours ago", "0, 0", "now() - interval '3 hours'", true},
        {"gone, within the hour", "0, 0", "now() - interval '1 hour'", false},
        {"still there, hours ago",
         "pg_backend_pid(), (SELECT (extract(epoch FROM backend_start) * 1000000)::int8 FROM pg_stat_activity "
         "WHERE pid = pg_backend_pid())",
         "now() - interval '3 hours'", false},
    };
    const int64_t base = (static_cast<int64_t>(::getpid()) << 24) + counter_ * 16;
    for (size_t i = 0; i < std::size(marks); ++i) {
        ASSERT_EQ(admin_->Exec(nullptr,
                               ("INSERT INTO zotmq_mark (session, seq, pid, backend_start, written) SELECT $1::int8, "
                                "1, " + std::string(marks[i].backend) + ", " + marks[i].written)
                                   .c_str(),
                               pg::Params().Int(base + static_cast<int64_t>(i)), nullptr),
                  pg::ExecStatus::Ok)
            << admin_->error();
    }
    auto getter = Open();
    StoredMessage out;
    ASSERT_EQ(GetNow("M", {}, &out, getter.get()), Status::NoMessage) << getter->LastError();
    for (size_t i = 0; i < std::size(marks); ++i) {
        EXPECT_EQ(count("session = $1::int8", pg::Params().Int(base + static_cast<int64_t>(i))),
                  marks[i].swept ? 0 : 1)
            << marks[i].what;
    }
    admin_->Exec(nullptr, "DELETE FROM zotmq_mark WHERE session BETWEEN $1::int8 AND $1::int8 + 15",
                 pg::Params().Int(base), nullptr);
}

TEST(PgConnect, UnreachableServerIsBrokenAndRefusalIsAnErrorWithoutSecrets) {
    auto s = pgtest::FindServer();
    if (!s) GTEST_SKIP() << "no PostgreSQL test server: run scripts/pg-start.sh first";
    Status st = Status::Ok;
    std::string err;
    // Nothing listens on port 1 of loopback.
    EXPECT_FALSE(OpenPgSession("127.0.0.1", 1, "QM", &st, &err));
    EXPECT_EQ(st, Status::Broken);
    EXPECT_FALSE(err.empty());

    // A wrong password from the environment: refused, and the text does not carry it.
    const std::string secret = "s3cret-Never-Shown";
    const char* passfile = std::getenv("PGPASSFILE");
    std::string saved = passfile ? passfile : "";
    ::setenv("PGPASSFILE", "/dev/null", 1);
    ::setenv("PGPASSWORD", secret.c_str(), 1);
    err.clear();
    EXPECT_FALSE(OpenPgSession(s->host, s->port, "QM", &st, &err));
    ::unsetenv("PGPASSWORD");
    ::setenv("PGPASSFILE", saved.c_str(), 1);
    EXPECT_EQ(st, Status::NotAuthorized);
    EXPECT_NE(err.find("authentication"), std::string::npos) << err;
    EXPECT_EQ(err.find(secret), std::string::npos) << err;
}

TEST(PgConnect, ConnectionStringInPgDatabaseComesBackWithoutItsPassword) {
    auto s = pgtest::FindServer();
    if (!s) GTEST_SKIP() << "no PostgreSQL test server: run scripts/pg-start.sh first";
    // We never expand a database name into a connection string, so the server is asked for a
    // database of that name and echoes it in its refusal.
    const char* db = std::getenv("PGDATABASE");
    const std::string saved = db ? db : "";
    for (const std::string& value : {std::string("host=elsewhere password='e e\\'e' dbname=q"),
                                     std::string("postgresql://zottest:e%20e@elsewhere/q")}) {
        ::setenv("PGDATABASE", value.c_str(), 1);
        Status st = Status::Ok;
        std::string err;
        EXPECT_FALSE(OpenPgSession(s->host, s->port, "QM", &st, &err));
        EXPECT_EQ(st, Status::Error);
        EXPECT_NE(err.find("does not exist"), std::string::npos) << err;
        EXPECT_NE(err.find("***"), std::string::npos) << err;
        EXPECT_EQ(err.find("e e"), std::string::npos) << err;
        EXPECT_EQ(err.find("e%20e"), std::string::npos) << err;
    }
    ::setenv("PGDATABASE", saved.c_str(), 1);
}

// ---- schema --------------------------------------------------------------------------------

class PgSchema : public ::testing::Test {
protected:
    void SetUp() override {
        auto s = pgtest::FindServer();
        if (!s) GTEST_SKIP() << "no PostgreSQL test server: run scripts/pg-start.sh first";
        server_ = *s;
        schema_ = "zt_schema_" + std::to_string(::getpid());
        admin_ = pgtest::AdminConn(server_);
        ASSERT_TRUE(admin_);
        // Identifiers cannot be bound; this one is made of digits we chose.
        ASSERT_EQ(admin_->Simple(("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE").c_str()), pg::ExecStatus::Ok);
        ASSERT_EQ(admin_->Simple(("CREATE SCHEMA " + schema_).c_str()), pg::ExecStatus::Ok) << admin_->error();
        ::setenv("PGOPTIONS", ("-c search_path=" + schema_).c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("PGOPTIONS");
        ::unsetenv("ZOTMQ_PG_SCHEMA");
        if (admin_) admin_->Simple(("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE").c_str());
    }
    int TablesInSchema() {
        pg::Result r;
        EXPECT_EQ(admin_->Exec(nullptr, "SELECT count(*) FROM pg_tables WHERE schemaname = $1::text",
                               pg::Params().Text(schema_), &r),
                  pg::ExecStatus::Ok);
        return static_cast<int>(r.Int(0, 0));
    }
    Server server_;
    std::string schema_;
    std::unique_ptr<pg::Conn> admin_;
};

TEST_F(PgSchema, HostsStartingAtOnceCreateTheTablesOnce) {
    constexpr int kHosts = 8;
    std::vector<std::thread> ts;
    std::vector<Status> results(kHosts, Status::Error);
    std::vector<std::string> errors(kHosts);
    std::atomic<bool> go{false};
    for (int i = 0; i < kHosts; ++i) {
        ts.emplace_back([&, i] {
            // A spin, not WaitUntil's pauses, so that the hosts start as nearly at once as can be.
            const auto until = std::chrono::steady_clock::now() + zottest::kWaitLimit;
            while (!go) {
                if (std::chrono::steady_clock::now() > until) {
                    ADD_FAILURE() << "host " << i << " was never told to start";
                    return;
                }
                std::this_thread::yield();
            }
            auto s = OpenPgSession(server_.host, server_.port, "QM.SAME", &results[i], &errors[i]);
            if (s) {
                results[i] = s->Define("Q" + std::to_string(i), {});
            }
        });
    }
    go = true;
    for (auto& t : ts) t.join();
    for (int i = 0; i < kHosts; ++i) EXPECT_EQ(results[i], Status::Ok) << errors[i];
    // schema, qmgr, queue, msg parent, its partitions by persistence (2) and their generations
    // (6), depth (2), waiter, owners, marks (2), rotation, generations, open handles, sessions,
    // slots
    EXPECT_EQ(TablesInSchema(), 23);
    pg::Result r;
    ASSERT_EQ(admin_->Exec(nullptr, ("SELECT count(*) FROM " + schema_ + ".zotmq_qmgr").c_str(), pg::Params(), &r),
              pg::ExecStatus::Ok);
    EXPECT_EQ(r.Int(0, 0), 1);
}

// The tables of version 2, as that version made them (version 1: the same without
// zotmq_msg_by_msg_id_order).
const char kVersion2Sql[] = R"SQL(
CREATE TABLE IF NOT EXISTS zotmq_schema (version int NOT NULL);
CREATE TABLE IF NOT EXISTS zotmq_qmgr (
    id serial PRIMARY KEY,
    name text NOT NULL UNIQUE,
    created timestamptz NOT NULL DEFAULT now());
CREATE TABLE IF NOT EXISTS zotmq_queue (
    id bigserial PRIMARY KEY,
    qmgr_id int NOT NULL REFERENCES zotmq_qmgr (id),
    name text NOT NULL,
    max_depth int NOT NULL,
    max_msg_length int NOT NULL,
    depth bigint NOT NULL DEFAULT 0,
    UNIQUE (qmgr_id, name));
CREATE SEQUENCE IF NOT EXISTS zotmq_arrival;
CREATE TABLE IF NOT EXISTS zotmq_msg (
    queue_id bigint NOT NULL,
    arrival bigint NOT NULL,
    persistence int NOT NULL,
    priority int NOT NULL,
    msg_id bytea NOT NULL,
    correl_id bytea NOT NULL,
    group_id bytea NOT NULL,
    msg_seq_number int NOT NULL,
    msg_offset int NOT NULL,
    msg_flags int NOT NULL,
    data_length int NOT NULL,
    put_time timestamptz NOT NULL DEFAULT now(),
    descriptor bytea NOT NULL,
    data bytea NOT NULL) PARTITION BY LIST (persistence);
CREATE TABLE IF NOT EXISTS zotmq_msg_persistent PARTITION OF zotmq_msg FOR VALUES IN (1);
CREATE UNLOGGED TABLE IF NOT EXISTS zotmq_msg_volatile PARTITION OF zotmq_msg FOR VALUES IN (0);
CREATE UNIQUE INDEX IF NOT EXISTS zotmq_msg_key ON zotmq_msg (queue_id, arrival, persistence);
CREATE INDEX IF NOT EXISTS zotmq_msg_order ON zotmq_msg (queue_id, priority DESC, arrival);
CREATE INDEX IF NOT EXISTS zotmq_msg_by_msg_id ON zotmq_msg (queue_id, msg_id);
CREATE INDEX IF NOT EXISTS zotmq_msg_by_msg_id_order ON zotmq_msg (queue_id, msg_id, priority DESC, arrival);
CREATE INDEX IF NOT EXISTS zotmq_msg_by_correl_id ON zotmq_msg (queue_id, correl_id);
CREATE INDEX IF NOT EXISTS zotmq_msg_by_group ON zotmq_msg (queue_id, group_id, msg_seq_number, msg_offset);
)SQL";

// The tables whose storage and vacuum settings the schema sets (a queue's, its counters'), as
// version 10 had them and as today's tables have them.
const char* const kTunedTables10[] = {"zotmq_msg_persistent", "zotmq_msg_volatile",  "zotmq_depth_persistent",
                                      "zotmq_depth_volatile", "zotmq_mark",          "zotmq_mark_volatile",
                                      "zotmq_waiter"};
const char* const kTunedTables[] = {"zotmq_msg_p0",         "zotmq_msg_p1",         "zotmq_msg_p2",
                                    "zotmq_msg_v0",         "zotmq_msg_v1",         "zotmq_msg_v2",
                                    "zotmq_depth_persistent", "zotmq_depth_volatile", "zotmq_mark",
                                    "zotmq_mark_volatile",  "zotmq_waiter",         "zotmq_rotation",
                                    "zotmq_slot"};

// Version 13 from today's tables: no leases, no zotmq_slot, and a unique key of the messages'
// arrivals in every generation.
const char kVersion13Sql[] = R"SQL(
ALTER TABLE zotmq_queue DROP COLUMN lease;
ALTER TABLE zotmq_depth_volatile DROP COLUMN room, DROP COLUMN lease;
DROP TABLE zotmq_slot;
CREATE UNIQUE INDEX zotmq_msg_key ON zotmq_msg (queue_id, arrival, persistence, gen);
)SQL";

// Version 10 from today's tables: each kind of message in one table, no generations.
const char kVersion10Sql[] = R"SQL(
ALTER TABLE zotmq_msg RENAME TO zotmq_msg_today;
CREATE TABLE zotmq_msg (LIKE zotmq_msg_today INCLUDING DEFAULTS) PARTITION BY LIST (persistence);
DROP TABLE zotmq_msg_today, zotmq_rotation, zotmq_generation;
ALTER TABLE zotmq_msg DROP COLUMN gen;
DROP FUNCTION zotmq_rotate(), zotmq_put_gen();
CREATE TABLE zotmq_msg_persistent PARTITION OF zotmq_msg FOR VALUES IN (1);
CREATE UNLOGGED TABLE zotmq_msg_volatile PARTITION OF zotmq_msg FOR VALUES IN (0);
CREATE UNIQUE INDEX zotmq_msg_key ON zotmq_msg (queue_id, arrival, persistence);
CREATE INDEX zotmq_msg_order ON zotmq_msg (queue_id, priority DESC, arrival) WHERE holder IS NULL;
CREATE INDEX zotmq_msg_by_msg_id_order ON zotmq_msg (queue_id, msg_id, priority DESC, arrival) WHERE holder IS NULL;
CREATE INDEX zotmq_msg_by_correl_id_order ON zotmq_msg (queue_id, correl_id, priority DESC, arrival)
    WHERE holder IS NULL;
CREATE INDEX zotmq_msg_by_group ON zotmq_msg (queue_id, group_id, msg_seq_number, msg_offset) WHERE holder IS NULL;
CREATE INDEX zotmq_msg_by_holder ON zotmq_msg (holder) WHERE holder IS NOT NULL;
ALTER TABLE zotmq_msg_persistent SET (autovacuum_vacuum_scale_factor = 0, autovacuum_vacuum_cost_delay = 0);
ALTER TABLE zotmq_msg_volatile SET (autovacuum_vacuum_scale_factor = 0, autovacuum_vacuum_cost_delay = 0);
)SQL";

// Version 8 from today's tables: a unit of work's messages in a table of their own, and the gets'
// indexes over every message.
const char kVersion8Sql[] = R"SQL(
DROP INDEX zotmq_msg_order, zotmq_msg_by_msg_id_order, zotmq_msg_by_correl_id_order, zotmq_msg_by_group,
    zotmq_msg_by_holder;
ALTER TABLE zotmq_msg DROP COLUMN holder, DROP COLUMN put;
CREATE INDEX zotmq_msg_order ON zotmq_msg (queue_id, priority DESC, arrival);
CREATE INDEX zotmq_msg_by_msg_id_order ON zotmq_msg (queue_id, msg_id, priority DESC, arrival);
CREATE INDEX zotmq_msg_by_correl_id_order ON zotmq_msg (queue_id, correl_id, priority DESC, arrival);
CREATE INDEX zotmq_msg_by_group ON zotmq_msg (queue_id, group_id, msg_seq_number, msg_offset);
CREATE TABLE zotmq_held (owner int NOT NULL, LIKE zotmq_msg INCLUDING DEFAULTS, put bool NOT NULL DEFAULT false)
    PARTITION BY LIST (persistence);
CREATE TABLE zotmq_held_persistent PARTITION OF zotmq_held FOR VALUES IN (1);
CREATE UNLOGGED TABLE zotmq_held_volatile PARTITION OF zotmq_held FOR VALUES IN (0);
CREATE INDEX zotmq_held_by_owner ON zotmq_held (owner);
)SQL";

TEST_F(PgSchema, TablesOfEarlierVersionsAreUpgradedWithTheirMessagesAndDepthKept) {
    for (int version : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 13}) {
        SCOPED_TRACE("version " + std::to_string(version));
        ASSERT_EQ(admin_->Simple(("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE; CREATE SCHEMA " + schema_ +
                                  "; SET search_path = " + schema_)
                                     .c_str()),
                  pg::ExecStatus::Ok);
        // Version 13: today's tables without the leases and zotmq_slot, with a unique key of the
        // arrivals; version 10 with each kind of message in one table too; version 9 without
        // InhibitGet, InhibitPut and the owners of temporary
        // queues; version 8 with a unit of work's messages copied into a table of their own too;
        // version 7 with PostgreSQL's default storage settings too; version 6
        // without the owners too and with a CorrelId index that does not order; version 5
        // without BackoutCount, the backout queue and puts under syncpoint either; version 4
        // without the commit marks either; version 3 without the held messages either. All
        // keep the depth in counters.
        const bool counters = version >= 3;
        if (counters) {
            ASSERT_EQ(admin_->Simple(PgSchemaSql()), pg::ExecStatus::Ok) << admin_->error();
        }
        if (counters) {
            ASSERT_EQ(admin_->Simple(kVersion13Sql), pg::ExecStatus::Ok) << admin_->error();
        }
        if (counters && version <= 10) {
            ASSERT_EQ(admin_->Simple(kVersion10Sql), pg::ExecStatus::Ok) << admin_->error();
        }
        if (counters && version <= 8) {
            ASSERT_EQ(admin_->Simple(kVersion8Sql), pg::ExecStatus::Ok) << admin_->error();
        }
        if (counters && version <= 7) {
            for (const char* t : kTunedTables10) {
                ASSERT_EQ(admin_->Simple((std::string("ALTER TABLE ") + t + " RESET (fillfactor, "
                                          "autovacuum_vacuum_scale_factor, autovacuum_vacuum_threshold, "
                                          "autovacuum_vacuum_cost_delay)")
                                             .c_str()),
                          pg::ExecStatus::Ok)
                    << admin_->error();
            }
        }
        if (counters && version <= 9) {
            ASSERT_EQ(admin_->Simple("ALTER TABLE zotmq_queue DROP COLUMN inhibit_get, DROP COLUMN inhibit_put, "
                                     "DROP COLUMN owner"),
                      pg::ExecStatus::Ok)
                << admin_->error();
        }
        if (counters && version <= 6) {
            ASSERT_EQ(admin_->Simple("DROP TABLE zotmq_owners; DROP INDEX zotmq_msg_by_correl_id_order; CREATE "
                                     "INDEX zotmq_msg_by_correl_id ON zotmq_msg (queue_id, correl_id)"),
                      pg::ExecStatus::Ok)
                << admin_->error();
        }
        if (counters && version <= 5) {
            ASSERT_EQ(admin_->Simple("ALTER TABLE zotmq_queue DROP COLUMN backout_threshold, DROP COLUMN "
                                     "backout_queue; ALTER TABLE zotmq_msg DROP COLUMN backout_count; ALTER TABLE "
                                     "zotmq_held DROP COLUMN backout_count, DROP COLUMN put"),
                      pg::ExecStatus::Ok)
                << admin_->error();
        }
        if (counters && version <= 4) {
            ASSERT_EQ(admin_->Simple("DROP TABLE zotmq_mark, zotmq_mark_volatile"), pg::ExecStatus::Ok)
                << admin_->error();
            if (version == 3) {
                ASSERT_EQ(admin_->Simple("DROP TABLE zotmq_held; DROP SEQUENCE zotmq_owner"), pg::ExecStatus::Ok)
                    << admin_->error();
            }
        } else if (!counters) {
            ASSERT_EQ(admin_->Simple(kVersion2Sql), pg::ExecStatus::Ok) << admin_->error();
        }
        if (version == 1) {
            ASSERT_EQ(admin_->Simple("DROP INDEX zotmq_msg_by_msg_id_order"), pg::ExecStatus::Ok);
        }
        // Two persistent messages and one not on a queue of depth limit 3, its counter right.
        ASSERT_EQ(admin_->Simple(("INSERT INTO zotmq_schema VALUES (" + std::to_string(version) +
                                  "); INSERT INTO zotmq_qmgr (name) VALUES ('QM'); INSERT INTO zotmq_queue (qmgr_id, "
                                  "name, max_depth, max_msg_length" + std::string(counters ? "" : ", depth") +
                                  ") SELECT id, 'OLD', 3, 100" + (counters ? "" : ", 3") + " FROM "
                                  "zotmq_qmgr; INSERT INTO zotmq_msg (queue_id, arrival, persistence, priority, "
                                  "msg_id, correl_id, group_id, msg_seq_number, msg_offset, msg_flags, data_length, "
                                  "descriptor, data) SELECT q.id, nextval('zotmq_arrival'), p, 0, decode('01' || "
                                  "repeat('00', 23), 'hex'), decode(repeat('00', 24), 'hex'), decode(repeat('00', "
                                  "24), 'hex'), 1, 0, 0, 3, 'd', 'old' FROM zotmq_queue q, (VALUES (1), (1), (0)) "
                                  "v(p)" + (counters ? "; INSERT INTO zotmq_depth_persistent SELECT id, 0, 2 FROM "
                                                       "zotmq_queue; INSERT INTO zotmq_depth_volatile SELECT id, 3, 1 "
                                                       "FROM zotmq_queue"
                                                     : ""))
                                     .c_str()),
                  pg::ExecStatus::Ok)
            << admin_->error();
        // From version 4 on, a message held by a unit of work whose owner has gone: in the copies'
        // table up to version 8, in its own row from version 9.
        const bool held_table = version >= 4;
        if (held_table) {
            const std::string table = version <= 8 ? "zotmq_held (owner, " : "zotmq_msg (holder, ";
            ASSERT_EQ(admin_->Simple(("INSERT INTO " + table + "queue_id, arrival, persistence, priority, msg_id, "
                                      "correl_id, group_id, msg_seq_number, msg_offset, msg_flags, data_length, "
                                      "put_time, descriptor, data) SELECT 424242, id, nextval('zotmq_arrival'), 1, 0, "
                                      "decode('02' || repeat('00', 23), 'hex'), decode(repeat('00', 24), 'hex'), "
                                      "decode(repeat('00', 24), 'hex'), 1, 0, 0, 4, now(), 'd', 'held' FROM "
                                      "zotmq_queue")
                                         .c_str()),
                      pg::ExecStatus::Ok)
                << admin_->error();
        }

        Status st = Status::Error;
        std::string err;
        auto s = OpenPgSession(server_.host, server_.port, "QM", &st, &err);
        ASSERT_TRUE(s) << err;
        pg::Result r;
        ASSERT_EQ(admin_->Exec(nullptr, "SELECT max(version), count(*) FROM zotmq_schema", pg::Params(), &r),
                  pg::ExecStatus::Ok);
        EXPECT_EQ(r.Int(0, 0), kPgSchemaVersion);
        EXPECT_EQ(r.Int(0, 1), 1);
        // The indexes that another one's prefix makes redundant are gone, the others are there.
        ASSERT_EQ(admin_->Exec(nullptr,
                               "SELECT count(*) FILTER (WHERE indexname IN ('zotmq_msg_by_msg_id_order', "
                               "'zotmq_msg_by_correl_id_order')), count(*) FILTER (WHERE indexname IN "
                               "('zotmq_msg_by_msg_id', 'zotmq_msg_by_correl_id')) FROM pg_indexes WHERE schemaname "
                               "= $1::text",
                               pg::Params().Text(schema_), &r),
                  pg::ExecStatus::Ok);
        EXPECT_EQ(r.Int(0, 0), 2);
        EXPECT_EQ(r.Int(0, 1), 0);
        // The gets' indexes hold only the messages no one holds, and the copies' table is gone.
        ASSERT_EQ(admin_->Exec(nullptr,
                               "SELECT count(*) FILTER (WHERE indexdef LIKE '%WHERE (holder IS NULL)'), "
                               "(to_regclass($1::text || '.zotmq_held') IS NULL)::int4 FROM pg_indexes WHERE "
                               "schemaname = $1::text AND indexname IN ('zotmq_msg_order', "
                               "'zotmq_msg_by_msg_id_order', 'zotmq_msg_by_correl_id_order', 'zotmq_msg_by_group')",
                               pg::Params().Text(schema_), &r),
                  pg::ExecStatus::Ok)
            << admin_->error();
        EXPECT_EQ(r.Int(0, 0), 4);
        EXPECT_EQ(r.Int(0, 1), 1);
        // No unique index of the messages is left, in any generation, and the slots' table is there.
        ASSERT_EQ(admin_->Exec(nullptr,
                               "SELECT count(*) FILTER (WHERE indexdef LIKE 'CREATE UNIQUE%'), (to_regclass($1::text "
                               "|| '.zotmq_slot') IS NOT NULL)::int4 FROM pg_indexes WHERE schemaname = $1::text AND "
                               "tablename LIKE 'zotmq\\_msg%'",
                               pg::Params().Text(schema_), &r),
                  pg::ExecStatus::Ok)
            << admin_->error();
        EXPECT_EQ(r.Int(0, 0), 0);
        EXPECT_EQ(r.Int(0, 1), 1);
        // The messages are in the generations, and the tables they were in are gone.
        ASSERT_EQ(admin_->Exec(nullptr,
                               "SELECT (SELECT count(*) FROM zotmq_msg_p0) + (SELECT count(*) FROM zotmq_msg_v0), "
                               "count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE "
                               "n.nspname = $1::text AND c.relname LIKE '%\\_v10'",
                               pg::Params().Text(schema_), &r),
                  pg::ExecStatus::Ok)
            << admin_->error();
        EXPECT_EQ(r.Int(0, 0), held_table ? 4 : 3);
        EXPECT_EQ(r.Int(0, 1), 0);
        // Every queue table and counter is vacuumed at full speed after a fixed number of dead
        // rows, and the counters leave room for their next versions.
        for (const char* t : kTunedTables) {
            ASSERT_EQ(admin_->Exec(nullptr,
                                   "SELECT array_to_string(c.reloptions, ',') FROM pg_class c JOIN pg_namespace n "
                                   "ON n.oid = c.relnamespace WHERE n.nspname = $1::text AND c.relname = $2::text",
                                   pg::Params().Text(schema_).Text(t), &r),
                      pg::ExecStatus::Ok);
            ASSERT_EQ(r.Rows(), 1) << t;
            const std::string options(r.View(0, 0));
            EXPECT_NE(options.find("autovacuum_vacuum_scale_factor=0"), std::string::npos) << t << ": " << options;
            EXPECT_NE(options.find("autovacuum_vacuum_cost_delay=0"), std::string::npos) << t << ": " << options;
            const bool counter = std::string(t).find("_msg_") == std::string::npos;
            if (counter) {
                EXPECT_NE(options.find("fillfactor=50"), std::string::npos) << t << ": " << options;
            }
        }
        std::vector<QueueInfo> qs;
        ASSERT_EQ(s->ListQueues(&qs), Status::Ok) << s->LastError();
        ASSERT_EQ(qs.size(), 1u);
        EXPECT_EQ(qs[0].depth, 3);
        // The statements again (an administrator's script run twice): nothing counted twice.
        ASSERT_EQ(admin_->Simple(PgSchemaSql()), pg::ExecStatus::Ok) << admin_->error();
        ASSERT_EQ(s->ListQueues(&qs), Status::Ok) << s->LastError();
        EXPECT_EQ(qs[0].depth, 3);
        StoredMessage extra = Msg(9);
        EXPECT_EQ(s->Put("OLD", extra), Status::QueueFull);
        // The full queue's put gave back what the gone owner held, which fills it past its limit.
        const int64_t depth = held_table ? 4 : 3;
        ASSERT_EQ(s->ListQueues(&qs), Status::Ok);
        EXPECT_EQ(qs[0].depth, depth);
        Match by_msg_id;
        by_msg_id.msg_id = Id24{1};
        StoredMessage out;
        // Units of work on the upgraded tables: a held message is off the depth until backed out.
        Match held = by_msg_id;
        held.syncpoint = true;
        ASSERT_EQ(s->Get("OLD", held, Clock::now(), kRemove, &out, nullptr), Status::Ok) << s->LastError();
        ASSERT_EQ(s->ListQueues(&qs), Status::Ok);
        EXPECT_EQ(qs[0].depth, depth - 1);
        ASSERT_EQ(s->Backout(), Status::Ok) << s->LastError();
        ASSERT_EQ(s->ListQueues(&qs), Status::Ok);
        EXPECT_EQ(qs[0].depth, depth);
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(s->Get("OLD", by_msg_id, Clock::now(), kRemove, &out, nullptr), Status::Ok) << s->LastError();
            EXPECT_EQ(out.data, "old");
            EXPECT_EQ(out.backout_count, i == 0 ? 1 : 0) << "the one backed out first, once";
        }
        if (held_table) {
            // The message the gone owner held, back where it lay.
            Match by_held_id;
            by_held_id.msg_id = Id24{2};
            ASSERT_EQ(s->Get("OLD", by_held_id, Clock::now(), kRemove, &out, nullptr), Status::Ok)
                << s->LastError();
            EXPECT_EQ(out.data, "held");
            EXPECT_EQ(out.backout_count, 1);
        }
        ASSERT_EQ(s->ListQueues(&qs), Status::Ok);
        EXPECT_EQ(qs[0].depth, 0);
    }
}

// A get under syncpoint whose caller keeps the message puts it back; when the server refuses
// that (here a trigger of the test's own, as a full disk would), the message stays held, and
// the commit of the unit puts it back instead of taking it.
TEST_F(PgSchema, AKeptMessageTheServerWouldNotTakeBackIsPutBackByTheCommit) {
    Status st = Status::Error;
    std::string err;
    auto s = OpenPgSession(server_.host, server_.port, "QM", &st, &err);
    ASSERT_TRUE(s) << err;
    ASSERT_EQ(s->Define("KEPT", {}), Status::Ok);
    StoredMessage m = Msg(1, 0, "kept");
    ASSERT_EQ(s->Put("KEPT", m), Status::Ok);
    ASSERT_EQ(admin_->Simple(("CREATE FUNCTION " + schema_ + ".zt_refuse() RETURNS trigger LANGUAGE plpgsql AS "
                              "$f$BEGIN RAISE EXCEPTION 'refused'; END$f$; CREATE TRIGGER zt_refuse BEFORE UPDATE "
                              "ON " + schema_ + ".zotmq_msg_persistent FOR EACH ROW WHEN (NEW.holder IS NULL) EXECUTE FUNCTION " +
                              schema_ + ".zt_refuse()")
                                 .c_str()),
              pg::ExecStatus::Ok)
        << admin_->error();
    Match held;
    held.syncpoint = true;
    StoredMessage out;
    EXPECT_EQ(s->Get("KEPT", held, Clock::now(), kKeep, &out, nullptr), Status::Error);
    ASSERT_EQ(admin_->Simple(("DROP TRIGGER zt_refuse ON " + schema_ + ".zotmq_msg_persistent").c_str()),
              pg::ExecStatus::Ok);
    ASSERT_EQ(s->Commit(), Status::Ok) << s->LastError();
    std::vector<QueueInfo> qs;
    ASSERT_EQ(s->ListQueues(&qs), Status::Ok);
    ASSERT_EQ(qs.size(), 1u);
    EXPECT_EQ(qs[0].depth, 1);
    ASSERT_EQ(s->Get("KEPT", {}, Clock::now(), kRemove, &out, nullptr), Status::Ok) << s->LastError();
    EXPECT_EQ(out.data, "kept");
    EXPECT_EQ(out.backout_count, 0);
}

// ---- rotation --------------------------------------------------------------------------------

// The store's tables in the test's own schema, with generations of 100 puts, so that a few
// hundred messages rotate through all three of them several times.
class PgRotation : public PgSchema {
protected:
    void SetUp() override {
        PgSchema::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        Status st = Status::Error;
        std::string err;
        s_ = OpenPgSession(server_.host, server_.port, "QM", &st, &err);
        ASSERT_TRUE(s_) << err;
        ASSERT_EQ(s_->Define("BUSY", {}), Status::Ok);
        Sql("UPDATE " + schema_ + ".zotmq_rotation SET threshold = 100");
    }
    void Sql(const std::string& text, pg::Conn* c = nullptr) {
        ASSERT_EQ((c ? c : admin_.get())->Simple(text.c_str()), pg::ExecStatus::Ok) << (c ? c : admin_.get())->error();
    }
    int64_t Number(const std::string& text) {
        pg::Result r;
        EXPECT_EQ(admin_->Exec(nullptr, text.c_str(), pg::Params(), &r), pg::ExecStatus::Ok) << admin_->error();
        return r.Rows() == 1 && !r.IsNull(0, 0) ? r.Int(0, 0) : -1;
    }
    // The file of each generation's table of persistent messages, which a TRUNCATE replaces.
    std::vector<int64_t> Files() {
        std::vector<int64_t> files;
        for (int g = 0; g < 3; ++g)
            files.push_back(Number("SELECT pg_relation_filenode('" + schema_ + ".zotmq_msg_p" + std::to_string(g) +
                                   "')::int8"));
        return files;
    }
    int64_t Current() { return Number("SELECT gen FROM " + schema_ + ".zotmq_rotation"); }
    // `n` persistent messages through queue BUSY, a put and a get each.
    void Traffic(int n) {
        for (int i = 0; i < n; ++i) {
            StoredMessage m = Msg(i), out;
            ASSERT_EQ(s_->Put("BUSY", m), Status::Ok) << s_->LastError();
            ASSERT_EQ(s_->Get("BUSY", {}, Clock::now(), kRemove, &out, nullptr), Status::Ok) << s_->LastError();
        }
    }
    std::unique_ptr<Session> s_;
};

// A table of a generation that someone else has locked (a pg_dump reads every table under
// ACCESS SHARE) is passed over without waiting while the other two go on rotating, and is
// emptied once the lock is gone.
TEST_F(PgRotation, AGenerationLockedBySomeoneElseIsSkippedAndEmptiedOnceReleased) {
    Traffic(1);
    const int64_t locked = Current();
    auto locker = pgtest::AdminConn(server_);
    ASSERT_TRUE(locker);
    Sql("BEGIN; LOCK TABLE " + schema_ + ".zotmq_msg_p" + std::to_string(locked) + " IN ACCESS SHARE MODE",
        locker.get());
    const std::vector<int64_t> before = Files();
    Traffic(600);
    std::vector<int64_t> files = Files();
    for (int g = 0; g < 3; ++g) {
        SCOPED_TRACE("generation " + std::to_string(g));
        if (g == locked) {
            EXPECT_EQ(files[g], before[g]) << "emptied under someone else's lock";
        } else {
            EXPECT_NE(files[g], before[g]) << "not emptied beside the locked one";
        }
    }
    EXPECT_NE(Current(), locked);
    Sql("COMMIT", locker.get());
    for (int i = 0; i < 10 && Files()[locked] == before[locked]; ++i) Traffic(50);
    EXPECT_NE(Files()[locked], before[locked]) << "not emptied within 500 messages of its lock's end";
}

// Messages on a queue, one held by a unit of work and one put under syncpoint keep their
// generation from being emptied while the others rotate many times over, and come out as they
// would have: by priority then put order, the held one backed out in its place.
TEST_F(PgRotation, MessagesOnTheQueueHeldOrPutUnderSyncpointOutlastTheRotation) {
    ASSERT_EQ(s_->Define("KEEP", {}), Status::Ok);
    Status st = Status::Error;
    std::string err;
    auto holder = OpenPgSession(server_.host, server_.port, "QM", &st, &err);
    ASSERT_TRUE(holder) << err;
    auto putter = OpenPgSession(server_.host, server_.port, "QM", &st, &err);
    ASSERT_TRUE(putter) << err;
    const int64_t kept = Current();
    for (auto [n, priority] : {std::pair{1, 0}, {2, 0}, {3, 5}}) {
        StoredMessage m = Msg(n, priority, "kept " + std::to_string(n));
        ASSERT_EQ(s_->Put("KEEP", m), Status::Ok) << s_->LastError();
    }
    Match first;
    first.msg_id = Id(1);
    first.syncpoint = true;
    StoredMessage out;
    ASSERT_EQ(holder->Get("KEEP", first, Clock::now(), kRemove, &out, nullptr), Status::Ok) << holder->LastError();
    StoredMessage late = Msg(4, 0, "kept 4");
    ASSERT_EQ(putter->Put("KEEP", late, true), Status::Ok) << putter->LastError();
    const std::vector<int64_t> before = Files();
    Traffic(600);
    const std::vector<int64_t> files = Files();
    for (int g = 0; g < 3; ++g) {
        SCOPED_TRACE("generation " + std::to_string(g));
        EXPECT_EQ(files[g] == before[g], g == kept);
    }
    ASSERT_EQ(holder->Backout(), Status::Ok) << holder->LastError();
    ASSERT_EQ(putter->Commit(), Status::Ok) << putter->LastError();
    std::vector<QueueInfo> qs;
    ASSERT_EQ(s_->ListQueues(&qs), Status::Ok);
    for (const QueueInfo& q : qs) EXPECT_EQ(q.depth, q.name == "KEEP" ? 4 : 0) << q.name;
    for (auto [n, backouts] : {std::pair{3, 0}, {1, 1}, {2, 0}, {4, 0}}) {
        ASSERT_EQ(s_->Get("KEEP", {}, Clock::now(), kRemove, &out, nullptr), Status::Ok) << s_->LastError();
        EXPECT_EQ(out.data, "kept " + std::to_string(n));
        EXPECT_EQ(out.backout_count, backouts);
    }
    EXPECT_EQ(s_->Get("KEEP", {}, Clock::now(), kRemove, &out, nullptr), Status::NoMessage);
}

// A role that may not run the rotation (not granted the function) still puts and gets; the
// process says once why its tables are not rotated, however many sessions meet the refusal.
TEST_F(PgRotation, ARotationTheServerRefusesIsSaidOnceAndPutsGoOn) {
    Sql("REVOKE EXECUTE ON FUNCTION " + schema_ + ".zotmq_rotate() FROM CURRENT_USER");
    ::testing::internal::CaptureStderr();
    Traffic(300);
    Status st = Status::Error;
    std::string err;
    s_ = OpenPgSession(server_.host, server_.port, "QM", &st, &err);
    ASSERT_TRUE(s_) << err;
    Traffic(1);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.find("libmqm: the PostgreSQL store cannot rotate its message tables"), 0u) << said;
    EXPECT_NE(said.find("permission denied"), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_EQ(Current(), 0);
}

// A session whose transactions keep one snapshot from their start (the server's default
// isolation made REPEATABLE READ) would check a generation's emptiness on a snapshot older than
// its lock, which may miss a message: it rotates but empties nothing.
TEST_F(PgRotation, ASessionWhoseSnapshotsPredateTheLockEmptiesNothing) {
    const char* options = std::getenv("PGOPTIONS");
    ASSERT_NE(options, nullptr);
    const std::string plain = options;
    ::setenv("PGOPTIONS", (plain + " -c default_transaction_isolation=repeatable\\ read").c_str(), 1);
    Status st = Status::Error;
    std::string err;
    s_ = OpenPgSession(server_.host, server_.port, "QM", &st, &err);
    ::setenv("PGOPTIONS", plain.c_str(), 1);
    ASSERT_TRUE(s_) << err;
    const std::vector<int64_t> before = Files();
    Traffic(300);
    EXPECT_NE(Current(), 0) << "no rotation at all";
    EXPECT_EQ(Files(), before);
}

// A message got under syncpoint is held where it lies: its data is not written again by the get,
// its backout or its commit, so the store's tables (TOAST included) grow by no message's data
// while a unit of work takes, gives back and takes again messages that fill many pages.
TEST_F(PgSchema, AMessageHeldUnderSyncpointIsNotWrittenAgain) {
    Status st = Status::Error;
    std::string err;
    auto s = OpenPgSession(server_.host, server_.port, "QM", &st, &err);
    ASSERT_TRUE(s) << err;
    ASSERT_EQ(s->Define("ONCE", {}), Status::Ok);
    constexpr int kMessages = 8;
    constexpr size_t kSize = 50000;
    std::vector<std::string> data;
    uint32_t x = 2463534242u;  // xorshift: bytes no compression shrinks, so each lies in TOAST
    for (int n = 0; n < kMessages; ++n) {
        std::string d(kSize, '\0');
        for (char& c : d) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x);
        }
        StoredMessage m = Msg(n, 0, d);
        ASSERT_EQ(s->Put("ONCE", m), Status::Ok) << s->LastError();
        data.push_back(std::move(d));
    }
    auto stored_bytes = [&] {
        pg::Result r;
        EXPECT_EQ(admin_->Exec(nullptr,
                               "SELECT coalesce(sum(pg_total_relation_size(c.oid)), 0)::int8 FROM pg_class c JOIN "
                               "pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = $1::text AND c.relkind = "
                               "'r'",
                               pg::Params().Text(schema_), &r),
                  pg::ExecStatus::Ok)
            << admin_->error();
        return r.Int(0, 0);
    };
    // The server's log, for the figure printed (not asserted: other sessions write there too).
    auto wal_at = [&] {
        pg::Result r;
        EXPECT_EQ(admin_->Exec(nullptr, "SELECT pg_wal_lsn_diff(pg_current_wal_insert_lsn(), '0/0')::int8",
                               pg::Params(), &r),
                  pg::ExecStatus::Ok);
        return r.Int(0, 0);
    };
    const int64_t before = stored_bytes();
    Match held;
    held.syncpoint = true;
    StoredMessage out;
    for (int round = 0; round < 2; ++round) {
        int64_t wal = wal_at();
        for (int n = 0; n < kMessages; ++n) {
            ASSERT_EQ(s->Get("ONCE", held, Clock::now(), kRemove, &out, nullptr), Status::Ok) << s->LastError();
            EXPECT_TRUE(zottest::SameBytes(out.data, data[n]));
            EXPECT_EQ(out.backout_count, round);
        }
        const int64_t held_wal = wal_at() - wal;
        wal = wal_at();
        ASSERT_EQ(round == 0 ? s->Backout() : s->Commit(), Status::Ok) << s->LastError();
        std::cout << "log per hold of " << kSize << " bytes: " << held_wal / kMessages << " bytes; per message "
                  << (round == 0 ? "backed out: " : "committed: ") << (wal_at() - wal) / kMessages << " bytes\n";
    }
    const int64_t grown = stored_bytes() - before;
    std::cout << "the store's tables grew by " << grown << " bytes over " << 2 * kMessages << " holds of "
              << kSize << " bytes\n";
    EXPECT_LT(grown, static_cast<int64_t>(kSize)) << "a held message's data was written again";
    std::vector<QueueInfo> qs;
    ASSERT_EQ(s->ListQueues(&qs), Status::Ok);
    ASSERT_EQ(qs.size(), 1u);
    EXPECT_EQ(qs[0].depth, 0);
}

TEST_F(PgSchema, ManualModeNeedsTheAdminInstall) {
    ::setenv("ZOTMQ_PG_SCHEMA", "manual", 1);
    Status st = Status::Ok;
    std::string err;
    EXPECT_FALSE(OpenPgSession(server_.host, server_.port, "QM", &st, &err));
    EXPECT_EQ(st, Status::Error);
    EXPECT_NE(err.find("not installed"), std::string::npos) << err;
    ASSERT_EQ(PgInstallSchema({{server_.host, server_.port}}, &err), Status::Ok) << err;
    ASSERT_EQ(PgInstallSchema({{server_.host, server_.port}}, &err), Status::Ok) << err;  // again: harmless
    auto s = OpenPgSession(server_.host, server_.port, "QM", &st, &err);
    ASSERT_TRUE(s) << err;
    EXPECT_EQ(s->Define("Q", {}), Status::Ok);
}

}  // namespace
}  // namespace zotmq
