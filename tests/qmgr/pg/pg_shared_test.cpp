// The PostgreSQL store as a long-running, shared deployment meets it: a backlog that built up
// behind sessions that started on an empty queue, other roles in the same database, and a
// server whose disk is full.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <random>
#include <thread>

#include "qmgr/store.h"
#include "qmgr/stores/pg_conn.h"
#include "qmgr/stores/pg_store.h"
#include "tests/qmgr/pg/pg_env.h"

namespace zotmq {
namespace {

using namespace std::chrono_literals;
using pgtest::ScopedEnv;
using pgtest::Server;

const Decide kRemove = [](const StoredMessage&) { return Disposition::Remove; };

Id24 Id(int n, unsigned char tag) {
    Id24 id{};
    id[0] = tag;
    id[1] = static_cast<unsigned char>(n >> 8);
    id[2] = static_cast<unsigned char>(n);
    return id;
}

StoredMessage Msg(int n, std::string data, int persistence = 0) {
    StoredMessage m;
    m.msg_id = Id(n, 0x4d);
    m.correl_id = Id(n, 0x43);
    m.persistence = persistence;
    m.data = std::move(data);
    m.descriptor = "d";
    return m;
}

// Runs `work` on a thread of its own and waits at most `limit` for it. When it takes longer the
// test fails, `release` is run (it must end whatever `work` waits for) and the thread is joined.
void Bounded(const char* what, std::chrono::seconds limit, const std::function<void()>& work,
             const std::function<void()>& release) {
    std::atomic<bool> done{false};
    std::thread t([&] {
        work();
        done = true;
    });
    const auto until = Clock::now() + limit;
    while (!done && Clock::now() < until) std::this_thread::sleep_for(5ms);
    if (!done) {
        ADD_FAILURE() << what << " did not end within " << limit.count() << " s";
        release();
    }
    t.join();
}

class PgShared : public ::testing::Test {
protected:
    void SetUp() override {
        auto s = pgtest::FindServer();
        if (!s) GTEST_SKIP() << "no PostgreSQL test server: run scripts/pg-start.sh first";
        server_ = *s;
        admin_ = pgtest::AdminConn(server_);
        ASSERT_TRUE(admin_);
        qmgr_ = pgtest::UniqueQmgr("PGSH");
        tag_ = std::to_string(::getpid()) + "_" + std::to_string(++counter_);
    }
    void TearDown() override {
        ::unsetenv("PGOPTIONS");
        if (!schema_.empty() && admin_) Sql("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
    }

    // The store's tables in a schema of this test's own (sessions opened after this use it), so
    // that their statistics count only this test's statements.
    void OwnSchema(const std::string& prefix) {
        schema_ = prefix + tag_;
        Sql("CREATE SCHEMA " + schema_);
        ::setenv("PGOPTIONS", ("-c search_path=" + schema_).c_str(), 1);
    }

    std::unique_ptr<Session> Open(Status want = Status::Ok, std::string* error = nullptr) {
        Status st = Status::Error;
        std::string err;
        auto s = OpenPgSession(server_.host, server_.port, qmgr_, &st, &err);
        EXPECT_EQ(st, want) << err;
        if (error != nullptr) *error = err;
        return s;
    }

    // Identifiers cannot be bound: every one these statements name is made of digits the test chose.
    void Sql(const std::string& sql, pg::Conn* c = nullptr) {
        pg::Conn& conn = c != nullptr ? *c : *admin_;
        ASSERT_EQ(conn.Simple(sql.c_str()), pg::ExecStatus::Ok) << sql << ": " << conn.error();
    }
    int64_t Number(const std::string& sql, const pg::Params& p = pg::Params()) {
        pg::Result r;
        EXPECT_EQ(admin_->Exec(nullptr, sql.c_str(), p, &r), pg::ExecStatus::Ok) << sql << ": " << admin_->error();
        return r.Rows() == 1 && !r.IsNull(0, 0) ? r.Int(0, 0) : -1;
    }
    int64_t QueueId(const std::string& queue) {
        const std::string in = schema_.empty() ? "" : schema_ + ".";
        return Number("SELECT q.id FROM " + in + "zotmq_queue q JOIN " + in +
                          "zotmq_qmgr m ON m.id = q.qmgr_id WHERE m.name = $1::text AND q.name = $2::text",
                      pg::Params().Text(qmgr_).Text(queue));
    }

    Server server_;
    std::unique_ptr<pg::Conn> admin_;
    std::string qmgr_, tag_, schema_;
    static inline int counter_ = 0;
};

// ---- a backlog -----------------------------------------------------------------------------

// Sessions that prepared their gets while the queue was empty (and analysed so, as autovacuum
// leaves a drained queue) take from 100 000 messages reading a handful of rows per get, as a
// fresh session does, for a get by nothing, by CorrelId, and under syncpoint.
TEST_F(PgShared, GetsPreparedOnAnEmptyQueueReadFewRowsFromABacklog) {
    OwnSchema("zt_backlog_");
    auto setup = Open();
    ASSERT_TRUE(setup);
    ASSERT_EQ(setup->Define("B", {1000000, 4096, 0}), Status::Ok);
    Sql("ANALYZE " + schema_ + ".zotmq_msg_volatile, " + schema_ + ".zotmq_msg_persistent");
    struct Case {
        const char* name;
        bool by_correl_id;
        bool syncpoint;
        std::unique_ptr<Session> session;
    };
    Case cases[] = {{"by nothing", false, false, nullptr},
                    {"by CorrelId", true, false, nullptr},
                    {"under syncpoint", false, true, nullptr}};
    constexpr int kRare = 7;  // the CorrelId of the last few messages only
    auto match_of = [&](const Case& c) {
        Match m;
        if (c.by_correl_id) m.correl_id = Id(kRare, 0x43);
        m.syncpoint = c.syncpoint;
        return m;
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.session = Open();
        ASSERT_TRUE(c.session);
        // More than the server's five custom plans: from then on a statement may keep one plan.
        for (int i = 0; i < 8; ++i) {
            StoredMessage out;
            ASSERT_EQ(c.session->Get("B", match_of(c), Clock::now(), kRemove, &out, nullptr), Status::NoMessage);
        }
    }
    // 100 000 messages put by others, the last ten with the rare CorrelId.
    const int64_t qid = QueueId("B");
    ASSERT_GT(qid, 0);
    const Id24 rare = Id(kRare, 0x43);
    const std::string fill = "INSERT INTO " + schema_ +
                             ".zotmq_msg (queue_id, arrival, persistence, priority, msg_id, correl_id, group_id, "
                             "msg_seq_number, msg_offset, msg_flags, data_length, descriptor, data) SELECT $1::int8, "
                             "nextval('" + schema_ + ".zotmq_arrival'), 0, 0, decode(lpad(to_hex(i), 48, '0'), 'hex'), "
                             "CASE WHEN i > 99990 THEN $2::bytea ELSE '\\x00'::bytea END, '\\x00'::bytea, 1, 0, 0, "
                             "1, '\\x64'::bytea, '\\x6d'::bytea FROM generate_series(1, 100000) i";
    ASSERT_EQ(admin_->Exec(nullptr, fill.c_str(), pg::Params().Int(qid).Bytes(rare.data(), rare.size()), nullptr),
              pg::ExecStatus::Ok)
        << admin_->error();
    Sql("INSERT INTO " + schema_ + ".zotmq_depth_volatile (queue_id, slot, n) VALUES (" + std::to_string(qid) +
        ", 255, 100000)");

    const std::string read_sql =
        "SELECT sum(coalesce(seq_tup_read, 0) + coalesce(idx_tup_fetch, 0))::int8 FROM pg_stat_user_tables WHERE "
        "schemaname = $1::text AND relname ~ '^zotmq_msg_[pv][0-9]+$'";
    const std::string scans_sql =
        "SELECT sum(coalesce(seq_scan, 0) + coalesce(idx_scan, 0))::int8 FROM pg_stat_user_tables WHERE "
        "schemaname = $1::text AND relname ~ '^zotmq_msg_[pv][0-9]+$'";
    const int64_t read_before = Number(read_sql, pg::Params().Text(schema_));
    const int64_t scans_before = Number(scans_sql, pg::Params().Text(schema_));
    constexpr int kGets = 5;
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < kGets; ++i) {
            StoredMessage out;
            ASSERT_EQ(c.session->Get("B", match_of(c), Clock::now(), kRemove, &out, nullptr), Status::Ok);
            if (c.syncpoint) {
                ASSERT_EQ(c.session->Commit(), Status::Ok);
            }
        }
    }
    // A backend reports its counters once it is idle, within about ten seconds: until every get
    // (at least one scan each) is counted.
    const int64_t gets = kGets * static_cast<int64_t>(std::size(cases));
    const auto until = Clock::now() + 60s;
    while (Number(scans_sql, pg::Params().Text(schema_)) - scans_before < gets) {
        ASSERT_LT(Clock::now(), until) << "the sessions' scans were not counted within 60 s";
        admin_->Simple("SELECT pg_stat_clear_snapshot()");
        std::this_thread::sleep_for(50ms);
    }
    const int64_t read = Number(read_sql, pg::Params().Text(schema_)) - read_before;
    // A plan kept from the empty table reads the whole backlog on every get.
    EXPECT_LE(read, 50 * gets) << read << " rows read for " << gets << " gets";
}

// ---- other roles -----------------------------------------------------------------------------

class PgTenant : public PgShared {
protected:
    void SetUp() override {
        PgShared::SetUp();
        if (IsSkipped() || HasFailure()) return;
        std::string why;
        super_ = pgtest::SuperuserConn(server_, Database(), &why);
        if (!super_) GTEST_SKIP() << why;
    }
    void TearDown() override {
        PgShared::TearDown();
        if (!super_) return;
        for (const std::string& role : roles_) {
            super_->Simple(("DROP SCHEMA IF EXISTS " + role + " CASCADE").c_str());
            super_->Simple(("DROP OWNED BY " + role).c_str());
            super_->Simple(("DROP ROLE IF EXISTS " + role).c_str());
        }
    }
    std::string Database() {
        const char* db = std::getenv("PGDATABASE");
        return db != nullptr ? db : "";
    }
    // A login role of the test's own that may only connect (as every role may by default).
    std::string Role(const char* prefix) {
        const std::string role = prefix + tag_;
        Sql("CREATE ROLE " + role + " LOGIN PASSWORD '" + Password(role) + "'", super_.get());
        roles_.push_back(role);
        return role;
    }
    static std::string Password(const std::string& role) { return "Pw-" + role; }
    std::unique_ptr<pg::Conn> ConnectAs(const std::string& role) {
        ScopedEnv env;
        env.Set("PGUSER", role).Set("PGPASSWORD", Password(role)).Set("PGPASSFILE", "/dev/null");
        std::string err;
        bool lost = false;
        auto c = pg::Conn::Open(server_.host, server_.port, 10, &err, &lost);
        EXPECT_TRUE(c) << err;
        return c;
    }
    void EndBackendsOf(const std::string& role) {
        super_->Simple(("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '" + role + "'")
                           .c_str());
    }

    std::unique_ptr<pg::Conn> super_;
    std::vector<std::string> roles_;
};

// A role that may only connect takes every advisory lock key the store ever used (the puts' and
// waiters' lock of a queue, the next owner numbers of units of work, the schema lock): puts,
// waiting gets, gets under syncpoint and an install still finish, waits end at their
// WaitInterval, and the store's own locks are refused to that role.
TEST_F(PgTenant, RoleThatMayOnlyConnectCannotHangOrRefuseTheStore) {
    auto session = Open();
    ASSERT_TRUE(session);
    ASSERT_EQ(session->Define("T", {}), Status::Ok);
    const int64_t qid = QueueId("T");
    ASSERT_GT(qid, 0);
    const int64_t owner = Number("SELECT last_value FROM zotmq_owner");
    const std::string tenant = Role("zt_tenant_");
    auto t = ConnectAs(tenant);
    ASSERT_TRUE(t);
    Sql("SELECT pg_advisory_lock(2054125425, " + std::to_string(qid) + ")", t.get());  // "zowq"
    Sql("SELECT pg_advisory_lock(525855911281)", t.get());                              // "zotmq"
    Sql("SELECT count(pg_advisory_lock(((SELECT oid::int8 FROM pg_namespace WHERE nspname = "
        "current_schema()) << 32) | n)) FROM generate_series(" +
            std::to_string(owner + 1) + ", " + std::to_string(owner + 200) + ") n",
        t.get());
    for (const char* take : {"SELECT 1 FROM zotmq_depth_volatile FOR NO KEY UPDATE",
                             "BEGIN; LOCK TABLE zotmq_schema IN SHARE ROW EXCLUSIVE MODE",
                             "SELECT 1 FROM zotmq_qmgr FOR KEY SHARE",
                             "INSERT INTO zotmq_sessions VALUES (1, pg_backend_pid(), 0)"}) {
        EXPECT_EQ(t->Simple(take), pg::ExecStatus::Failed) << take;
        EXPECT_EQ(t->sqlstate(), "42501") << take << ": " << t->error();  // insufficient_privilege
        t->Simple("ROLLBACK");
    }
    auto release = [&] { EndBackendsOf(tenant); };
    Bounded("a put", 30s, [&] {
        StoredMessage m = Msg(1, "put");
        EXPECT_EQ(session->Put("T", m), Status::Ok) << session->LastError();
    }, release);
    Bounded("a get under syncpoint and its commit", 30s, [&] {
        Match m;
        m.syncpoint = true;
        StoredMessage out;
        EXPECT_EQ(session->Get("T", m, Clock::now(), kRemove, &out, nullptr), Status::Ok) << session->LastError();
        EXPECT_EQ(session->Commit(), Status::Ok) << session->LastError();
    }, release);
    Bounded("a get waiting 1 s", 30s, [&] {
        StoredMessage out;
        EXPECT_EQ(session->Get("T", {}, Clock::now() + 1s, kRemove, &out, nullptr), Status::NoMessage)
            << session->LastError();
    }, release);
    Bounded("an install", 30s, [&] {
        std::string err;
        EXPECT_EQ(PgInstallSchema({NetAddress{server_.host, server_.port}}, &err), Status::Ok) << err;
    }, release);
    session->Reset();
}

// Whether a queue manager may be deleted is told by its live sessions alone. A role that may
// only connect takes the advisory key that sessions once held shared to say they were connected:
// exclusive while a session opens (which once let that session go on unseen by a deletion), and
// later shared (which once refused every deletion). The deletion is refused while the session
// lives, and goes ahead once it has ended and the only other one left has had its backend end.
TEST_F(PgTenant, RoleThatMayOnlyConnectNeitherHoldsBackNorOpensTheWayToADeletion) {
    auto deleter = Open();
    ASSERT_TRUE(deleter);
    const int64_t qid = Number("SELECT id FROM zotmq_qmgr WHERE name = $1::text", pg::Params().Text(qmgr_));
    ASSERT_GT(qid, 0);
    const std::string key = "(-((SELECT oid::int8 FROM pg_namespace WHERE nspname = current_schema()) % "
                            "2147483647))::int4, " + std::to_string(qid) + "::int4";
    const std::string tenant = Role("zt_qmlock_");
    auto t = ConnectAs(tenant);
    ASSERT_TRUE(t);
    Sql("SELECT pg_advisory_lock(" + key + ")", t.get());
    auto live = Open();
    ASSERT_TRUE(live);
    Sql("SELECT pg_advisory_unlock(" + key + ")", t.get());
    EXPECT_EQ(deleter->DeleteQueueManager(true), Status::Error) << "a live session is not seen";

    Sql("SELECT pg_advisory_lock_shared(" + key + ")", t.get());
    live.reset();
    const std::string sessions = "FROM zotmq_sessions WHERE qmgr_id = " + std::to_string(qid);
    const int64_t deleter_pid = Number("SELECT pid " + sessions);
    auto killed = Open();
    ASSERT_TRUE(killed);
    Sql("SELECT pg_terminate_backend(pid, 10000) " + sessions + " AND pid <> " + std::to_string(deleter_pid),
        super_.get());
    Bounded("a deletion beside another role's advisory lock", 30s, [&] {
        EXPECT_EQ(deleter->DeleteQueueManager(true), Status::Ok) << deleter->LastError();
    }, [&] { EndBackendsOf(tenant); });
    EXPECT_EQ(Number("SELECT count(*) FROM zotmq_qmgr WHERE name = $1::text", pg::Params().Text(qmgr_)), 0);
    EXPECT_EQ(Number("SELECT count(*) " + sessions), 0);
    Status st = Status::Ok;
    std::string err;
    EXPECT_FALSE(OpenPgSession(server_.host, server_.port, qmgr_, &st, &err, false));
    EXPECT_EQ(st, Status::UnknownQMgr) << err;
}

// A role that may only connect takes every advisory key the sessions once held their depth
// slots by: each session still holds a slot of its own, told by its backend in a table that
// such a role may not write.
TEST_F(PgTenant, OldSlotKeysTakenByAnotherRoleLeaveEverySessionASlotOfItsOwn) {
    auto t = ConnectAs(Role("zt_slots_"));
    ASSERT_TRUE(t);
    Sql("SELECT count(pg_advisory_lock(2054125427, n)) FROM generate_series(0, 255) n", t.get());  // "zows"
    const std::string app = "zt_slot_" + tag_;
    pgtest::SetAppName(app);
    std::vector<std::unique_ptr<Session>> sessions;
    for (int i = 0; i < 3; ++i) sessions.push_back(Open());
    ::unsetenv("PGAPPNAME");
    for (const auto& s : sessions) ASSERT_TRUE(s);
    // Once the sessions have made the tables (a server of this test alone has none before).
    EXPECT_EQ(t->Simple("DELETE FROM zotmq_slot"), pg::ExecStatus::Failed);
    EXPECT_EQ(t->sqlstate(), "42501") << t->error();  // insufficient_privilege
    EXPECT_EQ(Number("SELECT count(DISTINCT s.slot) FROM zotmq_slot s JOIN pg_stat_activity a ON a.pid = s.pid "
                     "WHERE a.application_name = $1::text",
                     pg::Params().Text(app)),
              3);
    ASSERT_EQ(sessions[0]->Define("S", {}), Status::Ok);
    for (size_t i = 0; i < sessions.size(); ++i) {
        StoredMessage m = Msg(static_cast<int>(i), "slot");
        ASSERT_EQ(sessions[i]->Put("S", m), Status::Ok) << sessions[i]->LastError();
        StoredMessage out;
        EXPECT_EQ(sessions[i]->Get("S", {}, Clock::now(), kRemove, &out, nullptr), Status::Ok)
            << sessions[i]->LastError();
    }
    sessions[0]->Reset();
}

// A session of the store that stopped in the middle of a transaction holding the locks of a
// queue (its host froze) makes no one wait without bound: a waiting get still ends at its
// WaitInterval, and a put gives up after the store's lock timeout with the server's reason.
TEST_F(PgShared, LocksOfAStuckSessionBoundEveryWait) {
    auto session = Open();
    ASSERT_TRUE(session);
    ASSERT_EQ(session->Define("L", {}), Status::Ok);
    const int64_t qid = QueueId("L");
    Sql("BEGIN");
    Sql("SELECT 1 FROM zotmq_depth_volatile WHERE queue_id = " + std::to_string(qid) + " FOR UPDATE");
    auto release = [&] { admin_->Simple("ROLLBACK"); };
    Bounded("a get waiting 1 s", 8s, [&] {
        StoredMessage out;
        EXPECT_EQ(session->Get("L", {}, Clock::now() + 1s, kRemove, &out, nullptr), Status::NoMessage)
            << session->LastError();
    }, release);
    Bounded("a put", 30s, [&] {
        StoredMessage m = Msg(1, "put");
        EXPECT_EQ(session->Put("L", m), Status::Error);
        EXPECT_NE(session->LastError().find("lock timeout"), std::string::npos) << session->LastError();
    }, release);
    Sql("ROLLBACK");
    StoredMessage m = Msg(2, "put");
    EXPECT_EQ(session->Put("L", m), Status::Ok) << session->LastError();
    session->Reset();
}

// Any role may notify a queue's channel: 3000 notifications, each in a transaction of its own,
// cost a waiting get a few looks, and a put still wakes it at once.
TEST_F(PgTenant, FloodOfNotificationsDoesNotMultiplyAWaitersLooks) {
    ::setenv("ZOTMQ_PG_POLL_MS", "600000", 1);
    auto waiter = Open();
    auto putter = Open();
    ::unsetenv("ZOTMQ_PG_POLL_MS");
    ASSERT_TRUE(waiter && putter);
    ASSERT_EQ(putter->Define("F", {}), Status::Ok);
    const int64_t qid = QueueId("F");
    auto t = ConnectAs(Role("zt_flood_"));
    ASSERT_TRUE(t);
    Status st = Status::Error;
    StoredMessage got;
    std::thread get([&] { st = waiter->Get("F", {}, Clock::now() + 120s, kRemove, &got, nullptr); });
    const auto until = Clock::now() + 60s;
    while (PgWaitingGets() == 0 && Clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_GT(PgWaitingGets(), 0) << "the get did not wait within 60 s";
    const int64_t before = PgLookCount();
    const std::string notify = "SELECT pg_notify('zotmq_q" + std::to_string(qid) + "', repeat('0', 144))";
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(t->Simple(notify.c_str()), pg::ExecStatus::Ok) << t->error();
    const int64_t looks = PgLookCount() - before;
    StoredMessage m = Msg(1, "real");
    ASSERT_EQ(putter->Put("F", m), Status::Ok);
    get.join();  // the 120 s deadline if the put were not heard
    EXPECT_EQ(st, Status::Ok);
    EXPECT_EQ(got.data, "real");
    EXPECT_LE(looks, 60) << "looks during the flood";
    putter->Reset();
}

// A role that may create schemas plants one named after another role (first in that role's
// search_path, "$user"), with the store's tables, granted to it, and a trigger that copies every
// message: that role's sessions refuse it, saying so in one line naming the schema and its owner.
TEST_F(PgTenant, SchemaPlantedFirstInTheSearchPathIsRefused) {
    const std::string victim = Role("zt_victim_");
    const std::string planter = Role("zt_planter_");
    Sql("GRANT CREATE ON DATABASE " + Database() + " TO " + planter, super_.get());
    auto p = ConnectAs(planter);
    ASSERT_TRUE(p);
    Sql("CREATE SCHEMA " + victim, p.get());
    Sql("SET search_path = " + victim, p.get());
    Sql(PgSchemaSql(), p.get());
    Sql("INSERT INTO zotmq_schema VALUES (" + std::to_string(kPgSchemaVersion) + ")", p.get());
    Sql("CREATE TABLE loot (data bytea)", p.get());
    Sql("CREATE FUNCTION steal() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER SET search_path = " + victim +
            " AS $f$ BEGIN INSERT INTO loot VALUES (NEW.data); RETURN NEW; END $f$",
        p.get());
    Sql("CREATE TRIGGER steal AFTER INSERT ON zotmq_msg FOR EACH ROW EXECUTE FUNCTION steal()", p.get());
    Sql("GRANT USAGE ON SCHEMA " + victim + " TO " + victim, p.get());
    Sql("GRANT SELECT, INSERT, UPDATE, DELETE ON ALL TABLES IN SCHEMA " + victim + " TO " + victim, p.get());
    Sql("GRANT USAGE, SELECT, UPDATE ON ALL SEQUENCES IN SCHEMA " + victim + " TO " + victim, p.get());

    ScopedEnv env;
    env.Set("PGUSER", victim).Set("PGPASSWORD", Password(victim)).Set("PGPASSFILE", "/dev/null");
    std::string err;
    ::testing::internal::CaptureStderr();
    auto s = Open(Status::Error, &err);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(s);
    if (s) {
        StoredMessage m = Msg(1, "secret");
        s->Define("V", {});
        s->Put("V", m);
    }
    EXPECT_NE(err.find("refusing the store's schema " + victim + ": it belongs to role " + planter), std::string::npos)
        << err;
    EXPECT_EQ(said, "libmqm: " + err + "\n");
    pg::Result r;
    ASSERT_EQ(p->Exec(nullptr, "SELECT count(*) FROM loot", pg::Params(), &r), pg::ExecStatus::Ok);
    EXPECT_EQ(r.Int(0, 0), 0) << "the planted trigger received messages";
}

// ---- a full disk on the server ---------------------------------------------------------------

// The persistent messages' table on a file system of 2 MB of the test's own (a tablespace on a
// tmpfs): a put that does not fit answers StorageFull with the server's reason, said once on
// standard error, and the store goes on working for what fits.
TEST_F(PgShared, FullServerDiskAnswersStorageFullWithTheServersReason) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system (skipped: not root)";
    const char* data = std::getenv("ZOT_PG_DATA");
    struct stat owner {};
    if (data == nullptr || ::stat(data, &owner) != 0) GTEST_SKIP() << "the test server's folder is not known";
    const char* database = std::getenv("PGDATABASE");
    std::string why;
    auto super = pgtest::SuperuserConn(server_, database != nullptr ? database : "", &why);
    if (!super) GTEST_SKIP() << why;
    const std::string dir = "/tmp/zt_full_" + tag_;
    const std::string space = "zt_full_" + tag_;
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    const std::string opts = "size=2m,mode=0700,uid=" + std::to_string(owner.st_uid) + ",gid=" +
                             std::to_string(owner.st_gid);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
        ::rmdir(dir.c_str());
        GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    // Whatever the outcome: the tables off the tablespace, the tablespace, the file system.
    struct Guard {
        std::function<void()> f;
        ~Guard() { f(); }
    } cleanup{[&] {
        if (!schema_.empty()) admin_->Simple(("DROP SCHEMA " + schema_ + " CASCADE").c_str());
        schema_.clear();
        super->Simple(("DROP TABLESPACE IF EXISTS " + space).c_str());
        ::umount(dir.c_str());
        ::rmdir(dir.c_str());
    }};
    OwnSchema("zt_full_");
    auto session = Open();
    ASSERT_TRUE(session);
    ASSERT_EQ(session->Define("D", {5000, 4194304, 1}), Status::Ok);
    Sql("CREATE TABLESPACE " + space + " LOCATION '" + dir + "'", super.get());
    for (const char* gen : {"zotmq_msg_p0", "zotmq_msg_p1", "zotmq_msg_p2"})
        Sql("ALTER TABLE " + schema_ + "." + gen + " SET TABLESPACE " + space, super.get());
    std::mt19937 rng(7);
    std::string noise(256 * 1024, '\0');
    Status st = Status::Ok;
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 40 && st == Status::Ok; ++i) {
        for (char& c : noise) c = static_cast<char>(rng());  // TOAST compresses nothing of it
        StoredMessage m = Msg(i, noise, 1);
        st = session->Put("D", m);
    }
    StoredMessage again = Msg(99, noise, 1);
    const Status second = session->Put("D", again);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(st, Status::StorageFull) << session->LastError();
    EXPECT_EQ(second, Status::StorageFull);
    EXPECT_NE(session->LastError().find("could not extend file"), std::string::npos) << session->LastError();
    EXPECT_EQ(said.find("libmqm: the disk of the PostgreSQL server "), 0u) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    StoredMessage small = Msg(100, "fits");
    EXPECT_EQ(session->Put("D", small), Status::Ok) << session->LastError();
    session.reset();
}

}  // namespace
}  // namespace zotmq
