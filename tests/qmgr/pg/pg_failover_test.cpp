// Failover: a primary and a synchronous standby of the test's own (scripts/pg-replica.sh),
// reached through a connection-name list in MQSERVER. Host processes send persistent messages
// and receive them while the primary is killed (immediate shutdown, as a crash) and the standby
// promoted; afterwards every message whose send succeeded has arrived exactly once, or at most
// twice when its send met the break, and none is lost. Once through the seven MQI calls
// (pg_mq_peer), once through the driver with its listener (pg_drv_peer: PutComMessage,
// DeclareWait and WaitingLoop). A separate program: each test starts two servers.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <fstream>
#include <iostream>
#include <thread>

#include "qmgr/testing.h"
#include "tests/qmgr/pg/pg_env.h"
#include "tests/qmgr/pg/pg_mq_util.h"
#include "tests/qmgr/pg/pg_process.h"

namespace zotmq::pgtest {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

class PgFailover : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveServerBinaries()) GTEST_SKIP() << "PostgreSQL 15 server binaries are not installed";
        dir_ = MakeTempDir("zotpgfailover");
        ASSERT_FALSE(dir_.empty());
        ::unsetenv("PGAPPNAME");
        ::unsetenv("PGOPTIONS");
        state_ = "ZOT_PG_STATE='" + dir_ + "/state' ";
        const int first_port = FreeLoopbackPort();
        ASSERT_GT(first_port, 0) << "no loopback port to be had";
        ASSERT_EQ(RunScript(state_ + "ZOT_PG_PORT=" + std::to_string(first_port) + " " ZOT_SOURCE_DIR
                            "/scripts/pg-replica.sh >/dev/null 2>'" + dir_ + "/start.err'"),
                  0)
            << "could not start a primary and a standby: " << ReadAll(dir_ + "/start.err");
        ASSERT_TRUE(LoadEnvFile(dir_ + "/state/env"));
        mqserver_ = std::getenv("ZOT_PG_MQSERVER");
        ::setenv("MQSERVER", mqserver_.c_str(), 1);
        // The tests' queues are made by their first open (their peer processes' too).
        ::setenv("ZOTMQ_STRICT", "0", 1);
    }
    void TearDown() override {
        ::unsetenv("MQSERVER");
        ::unsetenv("ZOTMQ_STRICT");
        if (!dir_.empty()) {
            RunScript(state_ + ZOT_SOURCE_DIR "/scripts/pg-replica.sh --stop >/dev/null 2>&1");
            RunScript("rm -rf '" + dir_ + "'");
        }
    }

    static std::string ReadAll(const std::string& path) {
        std::ifstream in(path);
        std::string s;
        std::getline(in, s, '\0');
        return s;
    }
    static size_t CountLines(const Child& c, const std::string& prefix) {
        size_t n = 0;
        for (const std::string& line : c.Lines()) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }
    // Waits (bounded) until `done` holds; false when it never did.
    static bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit) {
        const auto until = Steady::now() + limit;
        while (!done()) {
            if (Steady::now() > until) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // Kills the primary once every sender is a third of the way through, then, once a sender
    // has met the break, promotes the standby. Returns the time from the kill to a standby that
    // takes writes.
    std::chrono::milliseconds FailOverMidTraffic(const std::vector<std::unique_ptr<Child>>& senders,
                                                 size_t each, const std::string& break_prefix) {
        const bool flowing = WaitFor(
            [&] {
                for (const auto& s : senders) {
                    if (CountLines(*s, "sent ") < each / 3) return false;
                }
                return true;
            },
            120s);
        EXPECT_TRUE(flowing) << "the senders did not get a third of the way before the limit";
        const auto killed = Steady::now();
        EXPECT_EQ(RunScript(state_ + ZOT_SOURCE_DIR "/scripts/pg-replica.sh --kill-primary"), 0);
        const bool met = WaitFor(
            [&] {
                for (const auto& s : senders) {
                    if (CountLines(*s, break_prefix) > 0) return true;
                }
                return false;
            },
            60s);
        EXPECT_TRUE(met) << "no sender met the lost primary";
        EXPECT_EQ(RunScript(state_ + ZOT_SOURCE_DIR "/scripts/pg-replica.sh --promote"), 0);
        return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - killed);
    }

    std::string dir_;
    std::string state_;
    std::string mqserver_;
};

TEST_F(PgFailover, MqiHostsLoseNothingWhenThePrimaryDiesAndTheStandbyTakesOver) {
    constexpr int kPutters = 2, kGetters = 2;
    constexpr size_t kEach = 600;
    const std::string qmgr = "FAILOVER.QM";
    ASSERT_TRUE(zotmq::testing::CreateQueueManager(qmgr));
    const std::string stop = dir_ + "/stop";
    std::vector<std::unique_ptr<Child>> getters, putters;
    for (int g = 0; g < kGetters; ++g)
        getters.push_back(std::make_unique<Child>(PeerArgs({"get", qmgr, "FAILOVER.Q", "300", stop}),
                                                  dir_ + "/get" + std::to_string(g)));
    const auto start = Steady::now();
    for (int p = 0; p < kPutters; ++p)
        putters.push_back(std::make_unique<Child>(
            PeerArgs({"put", qmgr, "FAILOVER.Q", "M" + std::to_string(p), "0", std::to_string(kEach), "2"}),
            dir_ + "/put" + std::to_string(p)));

    const auto window = FailOverMidTraffic(putters, kEach, "break put 2009");
    for (auto& p : putters) EXPECT_EQ(p->Wait(120s), 0);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start);
    std::ofstream(stop).put('\n');
    for (auto& g : getters) EXPECT_EQ(g->Wait(120s), 0);

    Ledger ledger;
    for (auto& p : putters) ledger.Read(*p);
    for (auto& g : getters) ledger.Read(*g);
    ledger.Check(kPutters * kEach);
    EXPECT_GT(ledger.breaks, 0);
    std::cout << "[ failover ] primary killed to standby promoted: " << window.count() << " ms; "
              << kPutters * kEach << " persistent messages in " << elapsed.count() << " ms\n";
}

TEST_F(PgFailover, DriverHostsAndTheirListenersLoseNothingAcrossTheFailover) {
    constexpr int kSenders = 2, kListeners = 2;
    constexpr size_t kEach = 400;
    const std::string stop = dir_ + "/stop";
    auto host = [&](const std::string& name, std::initializer_list<std::string> args) {
        std::vector<std::string> v{"/usr/bin/env", "ZOTCOM_HOSTNAME=FOHOST",
                                   "ZOTCOM_TRACE=" + dir_ + "/" + name + ".trace", ZOT_PG_DRV_PEER};
        v.insert(v.end(), args);
        return std::make_unique<Child>(v, dir_ + "/" + name);
    };
    std::vector<std::unique_ptr<Child>> listeners, senders;
    for (int l = 0; l < kListeners; ++l)
        listeners.push_back(host("listen" + std::to_string(l), {"listen", "FAILOVER.DRV", stop}));
    for (int s = 0; s < kSenders; ++s)
        senders.push_back(host("send" + std::to_string(s), {"send", "FAILOVER.DRV", "FOHOST",
                                                            "D" + std::to_string(s), std::to_string(kEach), "2"}));

    // The driver repeats a put once after the lost link; while the standby still refuses writes
    // the repeat fails too and the host sends the message again later ("break put").
    const auto window = FailOverMidTraffic(senders, kEach, "break put");
    for (auto& s : senders) EXPECT_EQ(s->Wait(120s), 0);
    std::ofstream(stop).put('\n');
    for (auto& l : listeners) EXPECT_EQ(l->Wait(120s), 0);

    Ledger ledger;
    for (auto& s : senders) ledger.Read(*s);
    for (auto& l : listeners) ledger.Read(*l);
    ledger.Check(kSenders * kEach);
    // The driver saw the lost link: its trace has the reason of the call that met it.
    std::string traces;
    for (int s = 0; s < kSenders; ++s) traces += ReadAll(dir_ + "/send" + std::to_string(s) + ".trace");
    EXPECT_NE(traces.find("reason code 2009"), std::string::npos) << traces.substr(0, 2000);
    size_t retried = 0;
    for (const auto& [data, how] : ledger.sent) retried += how == "retried" ? 1 : 0;
    EXPECT_GT(retried, 0u) << "no send met the break: the test proved nothing";
    std::cout << "[ failover ] primary killed to standby promoted: " << window.count() << " ms\n";
}

}  // namespace
}  // namespace zotmq::pgtest
