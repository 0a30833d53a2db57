// The remote queue manager through the MQI against the shared test server: MQSERVER pointing
// at it, a backend terminated under a waiting get, a reconnect. (Several client processes
// sharing a queue are tested by the conformance suite, which runs against this server too.)
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <utility>
#include <vector>
#include <thread>

#include "qmgr/testing.h"
#include "tests/qmgr/pg/pg_env.h"
#include "tests/qmgr/pg/pg_mq_util.h"
#include "tests/qmgr/pg/pg_process.h"

// In the helpers' own namespace: Conn, Child, Ledger and PeerArgs are the ones of pg_mq_util.h.
namespace zotmq::pgtest {
namespace {

using namespace std::chrono_literals;

class PgMq : public ::testing::Test {
protected:
    void SetUp() override {
        auto s = pgtest::FindServer();
        if (!s) GTEST_SKIP() << "no PostgreSQL test server: run scripts/pg-start.sh first";
        server_ = *s;
        ::setenv("MQSERVER", server_.mqserver.c_str(), 1);
        // The tests' queues are made by their first open (their peer processes' too).
        ::setenv("ZOTMQ_STRICT", "0", 1);
        ::unsetenv("PGAPPNAME");
        qmgr_ = pgtest::UniqueQmgr("PGMQ");
        ASSERT_TRUE(zotmq::testing::CreateQueueManager(qmgr_));
        dir_ = pgtest::MakeTempDir("zotpgmq");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        ::unsetenv("MQSERVER");
        ::unsetenv("ZOTMQ_STRICT");
        if (!dir_.empty()) pgtest::RunScript("rm -rf '" + dir_ + "'");
    }
    pgtest::Server server_;
    std::string qmgr_;
    std::string dir_;
};

TEST_F(PgMq, TerminatedBackendBreaksAWaitingGetWith2009AndAReconnectWorks) {
    const std::string app = "zotpgmq-" + std::to_string(::getpid());
    pgtest::SetAppName(app);
    Conn c(qmgr_);
    ::unsetenv("PGAPPNAME");
    ASSERT_EQ(c.cc, MQCC_OK) << c.rc;
    MQLONG reason = 0;
    MQHOBJ in = c.Open("BREAK.Q", MQOO_INPUT_SHARED, &reason);
    ASSERT_EQ(reason, MQRC_NONE);
    MQHOBJ out = c.Open("BREAK.Q", MQOO_OUTPUT, &reason);
    ASSERT_EQ(reason, MQRC_NONE);
    ASSERT_EQ(c.Put(out, "before"), MQRC_NONE);
    std::string data;
    ASSERT_EQ(c.Get(in, 0, &data), MQRC_NONE);

    // MQ handles belong to the thread that made them: the get waits here, the operator's
    // pg_terminate_backend comes from another thread.
    auto admin = pgtest::AdminConn(server_);
    ASSERT_TRUE(admin);
    int terminated = 0;
    std::thread op([&] {
        // Only once the get waits, so that the break meets a waiting get.
        if (zotmq::testing::AwaitWaitingGets(1, 60s, "BREAK.Q")) terminated = pgtest::TerminateBackends(*admin, app);
    });
    MQLONG got = c.Get(in, 120000, &data);  // the 120 s wait if the break went unnoticed
    op.join();
    EXPECT_GE(terminated, 1);
    EXPECT_EQ(got, MQRC_CONNECTION_BROKEN);
    EXPECT_EQ(c.Put(out, "after"), MQRC_CONNECTION_BROKEN) << "the handles must be dead";

    Conn again(qmgr_);
    ASSERT_EQ(again.cc, MQCC_OK) << again.rc;
    MQHOBJ in2 = again.Open("BREAK.Q", MQOO_INPUT_SHARED | MQOO_OUTPUT, &reason);
    ASSERT_EQ(reason, MQRC_NONE);
    ASSERT_EQ(again.Put(in2, "after reconnect"), MQRC_NONE);
    ASSERT_EQ(again.Get(in2, 5000, &data), MQRC_NONE);
    EXPECT_EQ(data, "after reconnect");
}

// MQCONN as the given user with the given password (and no passfile); what it wrote to stderr.
std::string ConnectAs(const std::string& qmgr, const std::string& user, const std::string& password,
                      MQLONG* cc, MQLONG* rc) {
    ScopedEnv env;
    env.Set("PGUSER", user).Set("PGPASSWORD", password).Set("PGPASSFILE", "/dev/null");
    ::testing::internal::CaptureStderr();
    {
        Conn c(qmgr);
        *cc = c.cc;
        *rc = c.rc;
    }
    return ::testing::internal::GetCapturedStderr();
}

TEST_F(PgMq, WrongPasswordAnswersNotAuthorizedWithTheServersReasonUnmangled) {
    // One letter that every message is full of: the line must keep all of them.
    MQLONG cc = 0, rc = 0;
    std::string err = ConnectAs(qmgr_, "zottest", "e", &cc, &rc);
    EXPECT_EQ(cc, MQCC_FAILED);
    EXPECT_EQ(rc, MQRC_NOT_AUTHORIZED);
    EXPECT_NE(err.find("libmqm: not authorized to connect to queue manager " + qmgr_ + ": "), std::string::npos)
        << err;
    EXPECT_NE(err.find("password authentication failed for user \"zottest\""), std::string::npos) << err;
    EXPECT_EQ(err.find("***"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST_F(PgMq, RoleWithoutLoginAnswersNotAuthorizedWithoutItsPassword) {
    const std::string role = "zt_nologin_" + std::to_string(::getpid());
    const std::string password = "Nologin-Secret-" + std::to_string(::getpid());
    std::string why;
    std::unique_ptr<pg::Conn> super = pgtest::SuperuserConn(server_, "postgres", &why);
    if (!super) GTEST_SKIP() << why;
    // The role's name and password are made of digits we chose: DDL cannot bind them.
    ASSERT_EQ(super->Simple(("CREATE ROLE " + role + " NOLOGIN PASSWORD '" + password + "'").c_str()),
              pg::ExecStatus::Ok)
        << super->error();
    MQLONG cc = 0, rc = 0;
    std::string err = ConnectAs(qmgr_, role, password, &cc, &rc);
    super->Simple(("DROP ROLE " + role).c_str());
    EXPECT_EQ(cc, MQCC_FAILED);
    EXPECT_EQ(rc, MQRC_NOT_AUTHORIZED);
    EXPECT_NE(err.find("role \"" + role + "\" is not permitted to log in"), std::string::npos) << err;
    EXPECT_EQ(err.find(password), std::string::npos) << err;
}

}  // namespace
}  // namespace zotmq::pgtest
