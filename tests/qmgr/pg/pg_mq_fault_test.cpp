// The remote queue manager through the MQI against a server of the test's own, which the tests
// restart and stop in the middle of traffic. A separate program, so that CTest can keep these
// tests apart from one another (each starts a server).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>

#include "qmgr/store.h"
#include "qmgr/stores/pg_sql.h"
#include "qmgr/testing.h"
#include "tests/qmgr/pg/pg_env.h"
#include "tests/qmgr/pg/pg_mq_util.h"
#include "tests/qmgr/pg/pg_process.h"

// In the helpers' own namespace: Conn, Child, Ledger and PeerArgs are the ones of pg_mq_util.h.
namespace zotmq::pgtest {
namespace {

using namespace std::chrono_literals;

class PgMqFault : public ::testing::Test {
protected:
    void SetUp() override {
        if (!pgtest::HaveServerBinaries()) GTEST_SKIP() << "PostgreSQL 15 server binaries are not installed";
        dir_ = pgtest::MakeTempDir("zotpgfault");
        ASSERT_FALSE(dir_.empty());
        ::unsetenv("PGAPPNAME");
        ::unsetenv("PGOPTIONS");
        // A port free now (pg-start.sh moves on to the next one should another server take it).
        const int port = pgtest::FreeLoopbackPort();
        ASSERT_GT(port, 0) << "no loopback port to be had";
        server_ = std::make_unique<pgtest::PrivateServer>(dir_ + "/state", port);
        ASSERT_TRUE(server_->ok()) << "could not start a private PostgreSQL server: " << server_->error();
        ::setenv("MQSERVER", server_->server().mqserver.c_str(), 1);
        // The tests' queues are made by their first open (their peer processes' too).
        ::setenv("ZOTMQ_STRICT", "0", 1);
    }
    void TearDown() override {
        ::unsetenv("MQSERVER");
        ::unsetenv("ZOTMQ_STRICT");
        server_.reset();
        if (!dir_.empty()) pgtest::RunScript("rm -rf '" + dir_ + "'");
    }
    std::string dir_;
    std::unique_ptr<pgtest::PrivateServer> server_;
};

TEST_F(PgMqFault, NothingIsLostAcrossTerminatedBackendsAndAServerRestart) {
    constexpr int kPutters = 2, kGetters = 2, kEach = 1000;
    const std::string qmgr = "FAULT.QM";
    ASSERT_TRUE(zotmq::testing::CreateQueueManager(qmgr));
    const std::string stop = dir_ + "/stop";
    std::vector<std::unique_ptr<Child>> getters, putters;
    for (int g = 0; g < kGetters; ++g)
        getters.push_back(std::make_unique<Child>(PeerArgs({"get", qmgr, "FAULT.Q", "300", stop}),
                                                  dir_ + "/get" + std::to_string(g)));
    for (int p = 0; p < kPutters; ++p)
        putters.push_back(std::make_unique<Child>(
            PeerArgs({"put", qmgr, "FAULT.Q", "F" + std::to_string(p), "0", std::to_string(kEach), "4"}),
            dir_ + "/put" + std::to_string(p)));

    // While the traffic flows (several seconds: the putters pause 4 ms between messages): end
    // every client backend now and then (the peers connect as "zotmq"), and restart the server
    // once in the middle.
    int terminated = 0, rounds = 0;
    bool restarted = false;
    auto any_running = [&] {
        bool r = false;
        for (auto& p : putters) r = p->Running() || r;
        return r;
    };
    auto until = std::chrono::steady_clock::now() + 240s;
    while (any_running() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(200ms);
        ++rounds;
        if (rounds == 8 && !restarted) {
            ASSERT_TRUE(server_->Restart());
            restarted = true;
            continue;
        }
        std::string err;
        bool lost = false;
        auto admin = pg::Conn::Open(server_->server().host, server_->server().port, 5, &err, &lost);
        if (admin) terminated += pgtest::TerminateBackends(*admin, "zotmq");
    }
    for (auto& p : putters) EXPECT_EQ(p->Wait(60s), 0);
    std::ofstream(stop).put('\n');
    for (auto& g : getters) EXPECT_EQ(g->Wait(120s), 0);

    Ledger ledger;
    for (auto& p : putters) ledger.Read(*p);
    for (auto& g : getters) ledger.Read(*g);
    ledger.Check(kPutters * kEach);
    EXPECT_TRUE(restarted) << "the traffic ended before the restart";
    EXPECT_GT(terminated, 0);
    EXPECT_GT(ledger.breaks, 0) << "no peer met a break: the test proved nothing";
    std::cout << "[ faults   ] " << terminated << " backends terminated, server restarted: " << restarted << "\n";
}

TEST_F(PgMqFault, ServerDownIs2059AndPersistentMessagesAreThereWhenItIsBack) {
    const std::string qmgr = "DOWN.QM";
    ASSERT_TRUE(zotmq::testing::CreateQueueManager(qmgr));
    {
        Conn c(qmgr);
        ASSERT_EQ(c.cc, MQCC_OK) << c.rc;
        MQLONG reason = 0;
        MQHOBJ out = c.Open("KEPT.Q", MQOO_OUTPUT, &reason);
        ASSERT_EQ(reason, MQRC_NONE);
        for (int i = 0; i < 3; ++i) ASSERT_EQ(c.Put(out, "persistent " + std::to_string(i)), MQRC_NONE);
    }
    ASSERT_TRUE(server_->Stop());
    {
        Conn c(qmgr);
        EXPECT_EQ(c.cc, MQCC_FAILED);
        EXPECT_EQ(c.rc, MQRC_Q_MGR_NOT_AVAILABLE);
    }
    ASSERT_TRUE(server_->Start());
    Conn c(qmgr);
    ASSERT_EQ(c.cc, MQCC_OK) << c.rc;
    MQLONG reason = 0;
    MQHOBJ in = c.Open("KEPT.Q", MQOO_INPUT_SHARED, &reason);
    ASSERT_EQ(reason, MQRC_NONE);
    for (int i = 0; i < 3; ++i) {
        std::string data;
        ASSERT_EQ(c.Get(in, 5000, &data), MQRC_NONE);
        EXPECT_EQ(data, "persistent " + std::to_string(i));
    }
}

// What the store's tables take on the server's disk (heap, TOAST and indexes), in bytes.
int64_t StoreTablesSize(const pgtest::Server& srv) {
    auto admin = pgtest::AdminConn(srv);
    if (!admin) return -1;
    pg::Result r;
    if (admin->Exec(nullptr,
                    "SELECT coalesce(sum(pg_total_relation_size(c.oid)), 0)::int8 FROM pg_class c WHERE c.relkind = "
                    "'r' AND c.relname LIKE 'zotmq\\_%' AND c.relnamespace = to_regnamespace(current_schema())",
                    pg::Params(), &r) != pg::ExecStatus::Ok ||
        r.Rows() != 1)
        return -1;
    return r.Int(0, 0);
}

// Sustained traffic as the driver makes it (a persistent put, its get under syncpoint, the
// commit) on several sessions, with a restart of the server in the middle: every message
// leaves two dead rows behind (on the queue and in the units of work), and the tables must
// reuse that room instead of growing with the number of messages. The server's autovacuum
// looks at the database every second here (its default is a minute, and the dead rows it
// finds are what that much traffic leaves). How many seconds of traffic a round of it lags
// behind depends on the machine (peaks of about 20 MB, 57 MB seen once on a loaded one), so
// the bound is half of what the 50 000 messages' rows come to when nothing is reclaimed (about
// 1.7 KB each on each side: some 170 MB).
TEST_F(PgMqFault, TablesStayBoundedUnderSustainedTrafficAndARestart) {
    constexpr int kWorkers = 4;
    constexpr int64_t kPerPhase = 25000;
    constexpr int64_t kBound = 85LL << 20;
    const char* data = std::getenv("ZOT_PG_DATA");
    ASSERT_NE(data, nullptr);
    std::ofstream(std::string(data) + "/postgresql.conf", std::ios::app) << "autovacuum_naptime = 1s\n";
    ASSERT_TRUE(server_->Restart());
    const pgtest::Server& srv = server_->server();
    const Decide take = [](const StoredMessage&) { return Disposition::Remove; };
    std::atomic<bool> stop{false};
    std::atomic<int64_t> done{0}, breaks{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            std::unique_ptr<Session> s;
            for (uint32_t n = 0; !stop.load();) {
                if (!s) {
                    Status st = Status::Error;
                    std::string err;
                    s = OpenPgSession(srv.host, srv.port, "SOAK.QM", &st, &err);
                    const Status defined = s ? s->Define("SOAK.Q", QueueAttrs{100000, 4096}) : Status::Error;
                    if (defined != Status::Ok && defined != Status::Exists) {
                        s.reset();
                        std::this_thread::sleep_for(50ms);  // the server is restarting
                        continue;
                    }
                }
                StoredMessage m;
                m.msg_id[0] = static_cast<unsigned char>(w);
                std::memcpy(m.msg_id.data() + 1, &++n, sizeof n);
                m.persistence = 1;
                m.data.assign(1024, 's');
                m.descriptor = "d";
                Match held;
                held.msg_id = m.msg_id;
                held.syncpoint = true;
                StoredMessage out;
                const bool ok = s->Put("SOAK.Q", m) == Status::Ok &&
                                s->Get("SOAK.Q", held, Clock::now(), take, &out, nullptr) == Status::Ok &&
                                s->Commit() == Status::Ok;
                if (ok) {
                    ++done;
                } else {
                    ++breaks;
                    s.reset();
                }
            }
        });
    }
    int64_t largest = 0, after_first = 0;
    auto run_to = [&](int64_t target) {
        const auto until = std::chrono::steady_clock::now() + 150s;
        while (done.load() < target && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(250ms);
            largest = std::max(largest, StoreTablesSize(srv));
        }
        return done.load() >= target;
    };
    const bool first = run_to(kPerPhase);
    after_first = StoreTablesSize(srv);
    const bool restarted = first && server_->Restart();
    const bool second = restarted && run_to(done.load() + kPerPhase);
    stop = true;
    for (auto& t : workers) t.join();
    const int64_t at_end = StoreTablesSize(srv);
    EXPECT_TRUE(first) << "only " << done.load() << " messages in the first phase";
    EXPECT_TRUE(restarted);
    EXPECT_TRUE(second) << "only " << done.load() << " messages in all";
    EXPECT_GT(breaks.load(), 0) << "no session met the restart: the test proved nothing";
    EXPECT_LT(largest, kBound) << "the tables grew to " << largest << " bytes for " << done.load() << " messages";
    std::cout << "[ soak     ] " << done.load() << " messages, tables " << after_first << " bytes after the first "
              << "phase, " << at_end << " at the end, at most " << largest << "\n";
}

// The shared buffers (hit or read) that a get by MsgId `id` on queue `qid` goes through, as the
// server counts them for the get's own statement (EXPLAIN ANALYZE, rolled back): the index
// entries and rows it walks, dead or alive, with the session settings of the store's own.
int64_t GetBuffers(pg::Conn& admin, int64_t qid, const Id24& id) {
    const std::string explain =
        "EXPLAIN (ANALYZE, BUFFERS, COSTS OFF, TIMING OFF) " + pg::sql::GetSql(pg::sql::kByMsgId);
    pg::Result r;
    if (admin.Simple("BEGIN; SET LOCAL enable_seqscan = off; SET LOCAL enable_bitmapscan = off") !=
            pg::ExecStatus::Ok ||
        admin.Exec(nullptr, explain.c_str(), pg::Params().Int(qid).Bytes(id.data(), id.size()), &r) !=
            pg::ExecStatus::Ok ||
        admin.Simple("ROLLBACK") != pg::ExecStatus::Ok)
        return -1;
    // The first line with buffers is the top node's, which counts everything below it.
    for (int i = 0; i < r.Rows(); ++i) {
        const std::string line(r.View(i, 0));
        if (line.find("Buffers: shared") == std::string::npos) continue;
        int64_t n = 0;
        for (const char* key : {"hit=", "read="})
            if (size_t at = line.find(key); at != std::string::npos) n += std::atoll(line.c_str() + at + strlen(key));
        return n;
    }
    return -1;
}

// A transaction of someone else's keeps an old snapshot (REPEATABLE READ, as a pg_dump or a long
// report would) while messages go through a queue as the driver sends them (one MsgId, a put,
// its get under syncpoint, the commit): no vacuum can reclaim any of their rows meanwhile. The
// generations are made small here (500 puts each), so that 10 000 messages make twenty of them:
// the tables stay within what three generations hold, and a get walks no more than them,
// instead of growing with every message (about 3.5 KB each, some 35 MB here, and a get walking
// every dead row of its MsgId).
TEST_F(PgMqFault, AKeptSnapshotLeavesTheTablesAndTheGetsBounded) {
    constexpr int kMessages = 10000, kThreshold = 500, kSample = 1000;
    constexpr int64_t kSizeBound = 8LL << 20, kBuffersBound = 1000;
    const pgtest::Server& srv = server_->server();
    Status st = Status::Error;
    std::string err;
    auto s = OpenPgSession(srv.host, srv.port, "ROT.QM", &st, &err);
    ASSERT_TRUE(s) << err;
    ASSERT_EQ(s->Define("ROT.Q", QueueAttrs{100000, 4096}), Status::Ok) << s->LastError();
    auto admin = pgtest::AdminConn(srv);
    ASSERT_TRUE(admin);
    ASSERT_EQ(admin->Simple(("UPDATE zotmq_rotation SET threshold = " + std::to_string(kThreshold)).c_str()),
              pg::ExecStatus::Ok)
        << admin->error();
    pg::Result r;
    ASSERT_EQ(admin->Exec(nullptr, "SELECT id FROM zotmq_queue WHERE name = 'ROT.Q'", pg::Params(), &r),
              pg::ExecStatus::Ok);
    const int64_t qid = r.Int(0, 0);
    auto bystander = pgtest::AdminConn(srv);
    ASSERT_TRUE(bystander);
    ASSERT_EQ(bystander->Simple("BEGIN ISOLATION LEVEL REPEATABLE READ; SELECT txid_current(), count(*) FROM "
                                "zotmq_queue"),
              pg::ExecStatus::Ok)
        << bystander->error();
    const Decide take = [](const StoredMessage&) { return Disposition::Remove; };
    Id24 id{};
    id[0] = 0x52;
    int64_t largest = 0, most_buffers = 0;
    for (int n = 1; n <= kMessages; ++n) {
        StoredMessage m;
        m.msg_id = id;
        m.persistence = 1;
        m.data.assign(1024, 'r');
        m.descriptor = "d";
        Match held;
        held.msg_id = id;
        held.syncpoint = true;
        StoredMessage out;
        ASSERT_EQ(s->Put("ROT.Q", m), Status::Ok) << s->LastError();
        ASSERT_EQ(s->Get("ROT.Q", held, Clock::now(), take, &out, nullptr), Status::Ok) << s->LastError();
        ASSERT_EQ(s->Commit(), Status::Ok) << s->LastError();
        if (n % kSample == 0) {
            largest = std::max(largest, StoreTablesSize(srv));
            most_buffers = std::max(most_buffers, GetBuffers(*admin, qid, id));
        }
    }
    // The snapshot was kept all along.
    ASSERT_EQ(admin->Exec(nullptr,
                          "SELECT count(*) FROM pg_stat_activity WHERE backend_xmin IS NOT NULL AND state = "
                          "'idle in transaction'",
                          pg::Params(), &r),
              pg::ExecStatus::Ok);
    EXPECT_EQ(r.Int(0, 0), 1);
    ASSERT_EQ(bystander->Simple("COMMIT"), pg::ExecStatus::Ok);
    ASSERT_GT(largest, 0);
    ASSERT_GT(most_buffers, 0);
    EXPECT_LT(largest, kSizeBound) << "the tables grew to " << largest << " bytes";
    EXPECT_LT(most_buffers, kBuffersBound) << "a get went through " << most_buffers << " buffers";
    std::cout << "[ rotation ] " << kMessages << " messages under a kept snapshot: tables at most " << largest
              << " bytes, a get at most " << most_buffers << " buffers\n";
}

// Non-persistent rows live in an unlogged table, which a crash of the server empties: their
// depth must go with them, or the queue stays full of messages that are not there.
TEST_F(PgMqFault, ACrashTakesNonPersistentMessagesAndTheirDepthTogether) {
    const pgtest::Server& srv = server_->server();
    auto open = [&] {
        Status st = Status::Error;
        std::string err;
        auto s = OpenPgSession(srv.host, srv.port, "CRASH.QM", &st, &err);
        EXPECT_TRUE(s) << err;
        return s;
    };
    auto put = [](Session& s, int persistence, const std::string& data) {
        StoredMessage m;
        m.persistence = persistence;
        m.data = data;
        m.descriptor = "d";
        return s.Put("CRASH.Q", m);
    };
    auto depth = [](Session& s) {
        std::vector<QueueInfo> qs;
        EXPECT_EQ(s.ListQueues(&qs), Status::Ok) << s.LastError();
        return qs.size() == 1 ? qs[0].depth : -1;
    };
    {
        auto s = open();
        ASSERT_TRUE(s);
        ASSERT_EQ(s->Define("CRASH.Q", QueueAttrs{5, 1000}), Status::Ok);
        for (int i = 0; i < 2; ++i) ASSERT_EQ(put(*s, 1, "kept " + std::to_string(i)), Status::Ok) << s->LastError();
        for (int i = 0; i < 3; ++i) ASSERT_EQ(put(*s, 0, "lost " + std::to_string(i)), Status::Ok) << s->LastError();
        EXPECT_EQ(put(*s, 0, "over"), Status::QueueFull);
        EXPECT_EQ(depth(*s), 5);
    }
    ASSERT_TRUE(server_->Crash());
    ASSERT_TRUE(server_->Start());
    auto s = open();
    ASSERT_TRUE(s);
    EXPECT_EQ(depth(*s), 2);
    std::vector<StoredMessage> left;
    ASSERT_EQ(s->Browse("CRASH.Q", &left), Status::Ok);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].data, "kept 0");
    EXPECT_EQ(left[1].data, "kept 1");
    // Room for exactly the three that went.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(put(*s, 0, "again " + std::to_string(i)), Status::Ok) << s->LastError();
    EXPECT_EQ(put(*s, 1, "over"), Status::QueueFull);
    EXPECT_EQ(depth(*s), 5);
}

// A unit of work's puts and holds commit without waiting for the disk, and the puts may be sent
// only at the commit: what MQCMIT answered OK for is still there after a crash of the server,
// and what no commit ended is not (persistent messages, put deferred and put at once).
TEST_F(PgMqFault, ACrashKeepsWhatCommitAnsweredForAndNothingUncommitted) {
    const pgtest::Server& srv = server_->server();
    auto open = [&] {
        Status st = Status::Error;
        std::string err;
        auto s = OpenPgSession(srv.host, srv.port, "CRASHU.QM", &st, &err);
        EXPECT_TRUE(s) << err;
        return s;
    };
    auto message = [](const std::string& data) {
        StoredMessage m;
        m.persistence = 1;
        m.data = data;
        m.descriptor = "d";
        return m;
    };
    const Decide remove = [](const StoredMessage&) { return Disposition::Remove; };
    Match held;
    held.syncpoint = true;
    {
        auto s = open();
        ASSERT_TRUE(s);
        ASSERT_EQ(s->Define("CRASHU.Q", QueueAttrs{100, 1000}), Status::Ok);
        for (const char* data : {"c1", "c2", "c3"}) {
            StoredMessage m = message(data);
            ASSERT_EQ(s->PutDeferred("CRASHU.Q", m), Status::Ok);
        }
        ASSERT_EQ(s->Commit(), Status::Ok) << s->LastError();
        EXPECT_EQ(s->Settle().done, 3);
        StoredMessage got;
        ASSERT_EQ(s->Get("CRASHU.Q", held, Clock::now(), remove, &got, nullptr), Status::Ok) << s->LastError();
        EXPECT_EQ(got.data, "c1");
        ASSERT_EQ(s->Commit(), Status::Ok) << s->LastError();
        StoredMessage deferred = message("u1");
        ASSERT_EQ(s->PutDeferred("CRASHU.Q", deferred), Status::Ok);
        StoredMessage at_once = message("u2");
        ASSERT_EQ(s->Put("CRASHU.Q", at_once, true), Status::Ok) << s->LastError();
        ASSERT_EQ(s->Get("CRASHU.Q", held, Clock::now(), remove, &got, nullptr), Status::Ok);
        EXPECT_EQ(got.data, "c2") << "held, and never committed";
        ASSERT_TRUE(server_->Crash());
    }
    ASSERT_TRUE(server_->Start());
    auto s = open();
    ASSERT_TRUE(s);
    std::vector<std::string> left;
    for (StoredMessage got; s->Get("CRASHU.Q", {}, Clock::now(), remove, &got, nullptr) == Status::Ok;)
        left.push_back(got.data);
    std::sort(left.begin(), left.end());  // the held one comes back once a get finds nothing else
    EXPECT_EQ(left, (std::vector<std::string>{"c2", "c3"}));
    std::vector<QueueInfo> queues;
    ASSERT_EQ(s->ListQueues(&queues), Status::Ok);
    ASSERT_EQ(queues.size(), 1u);
    EXPECT_EQ(queues[0].depth, 0) << "the uncommitted puts went with their unit";
}

// A server whose pg_hba.conf has no line for the database refuses who we are: the operator's to
// mend, so 2035 with libpq's reason on stderr, not 2059 as for a server that cannot be reached.
TEST_F(PgMqFault, ServerWithNoHbaLineForTheDatabaseAnswers2035WithItsReason) {
    const char* data = std::getenv("ZOT_PG_DATA");  // the private server's, as it set it
    ASSERT_NE(data, nullptr);
    const std::string database = std::getenv("PGDATABASE");
    {
        // Lines for other databases only: the socket stays open to the server's owner.
        std::ofstream hba(std::string(data) + "/pg_hba.conf", std::ios::trunc);
        hba << "local all all trust\nhost postgres all 127.0.0.1/32 scram-sha-256\n";
        ASSERT_TRUE(hba.good());
    }
    ASSERT_TRUE(server_->Restart());
    const std::string qmgr = "HBA.QM";
    ::testing::internal::CaptureStderr();
    MQLONG cc = 0, rc = 0;
    {
        Conn c(qmgr);
        cc = c.cc;
        rc = c.rc;
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(cc, MQCC_FAILED);
    EXPECT_EQ(rc, MQRC_NOT_AUTHORIZED);
    EXPECT_NE(said.find("libmqm: not authorized to connect to queue manager " + qmgr + ": "), std::string::npos)
        << said;
    EXPECT_NE(said.find("no pg_hba.conf entry for host \"127.0.0.1\""), std::string::npos) << said;
    EXPECT_NE(said.find("database \"" + database + "\""), std::string::npos) << said;
}

}  // namespace
}  // namespace zotmq::pgtest
