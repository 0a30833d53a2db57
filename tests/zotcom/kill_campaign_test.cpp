// Receivers killed at random: senders of whole and segmented messages and `zotcom receive`
// and `listen` receivers in separate processes, every receiver SIGKILLed after a random
// 30-400 ms and started again, on the file store and on the PostgreSQL test server. Every
// message whose send was acknowledged must be in some receiver's files, whole, at least once;
// the duplicates that at-least-once delivery allows are counted and printed. And `listen`
// goes on after a lost link the driver recovered from.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/zotcom/process.h"

namespace zotcom_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kQueue[] = "ZOTCOM.KILL";
constexpr int kSenders = 3;
constexpr int kPerSender = 300;
constexpr int kReceivers = 3;  // two `receive`, one `listen`
// The senders stop this long after they began even if they have not sent all (a sanitizer
// build is several times slower), so that the campaign stays bounded.
constexpr auto kCampaignLimit = 20s;

// The payload of message `id`: the id on its first line, then filler that depends on it; one
// in three is long enough to travel in segments.
std::string PayloadOf(const std::string& id, int n) {
    const size_t size = n % 3 == 0 ? 120000 : 200;
    std::string payload = id + "\n";
    for (size_t i = 0; payload.size() < size; ++i) payload += static_cast<char>('a' + (i + n) % 26);
    return payload;
}

class KillCampaign : public ::testing::Test {
protected:
    void SetUp() override {
        std::string base = (fs::temp_directory_path() / "zotcom-kill-XXXXXX").string();
        ASSERT_NE(mkdtemp(base.data()), nullptr);
        dir_ = base;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    std::vector<std::string> Args(const std::vector<std::string>& args) const {
        std::vector<std::string> out = {ZOTCOM_BIN};
        if (!qm_.empty()) out.insert(out.end(), {"--qm", qm_});
        out.insert(out.end(), args.begin(), args.end());
        return out;
    }
    EnvChanges Env(const std::string& host) const {
        EnvChanges env = store_;
        env["ZOTCOM_HOSTNAME"] = host;
        env["ZOTCOM_TRACE"] = std::nullopt;
        env["ZOTCOM_DEBUG"] = "off";
        env["ZOTCOM_BATCH"] = std::nullopt;
        env["ZOTCOM_DELIVERY"] = std::nullopt;
        return env;
    }
    Outcome Zot(const std::vector<std::string>& args, const std::string& input = "") {
        return zotcom_test::Run(Args(args), Env("SENDER"), dir_, input, 60s);
    }

    // Runs the campaign on the store `store_` describes and checks what the receivers wrote.
    void Campaign();

    std::string dir_;
    EnvChanges store_;
    std::string qm_;
};

void KillCampaign::Campaign() {
    if (!qm_.empty()) {
        Outcome created = Zot({"qm", "create"});
        ASSERT_EQ(created.exit_code, 0) << created.err;
    }
    Outcome defined = Zot({"qm", "define", "--queue", kQueue});
    ASSERT_EQ(defined.exit_code, 0) << defined.err;

    const auto deadline = std::chrono::steady_clock::now() + kCampaignLimit;
    std::mutex lock;
    std::map<std::string, std::string> acknowledged;  // id -> payload
    int refused = 0;
    std::atomic<int> senders_left{kSenders};
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            for (int n = 0; n < kPerSender && std::chrono::steady_clock::now() < deadline; ++n) {
                const std::string id = "S" + std::to_string(s) + "-" + std::to_string(n);
                const std::string payload = PayloadOf(id, n);
                Outcome sent = zotcom_test::Run(Args({"send", "--queue", kQueue, "--to", "NODEB"}),
                                   Env("SENDER" + std::to_string(s)), dir_, payload, 30s);
                std::lock_guard<std::mutex> guard(lock);
                if (sent.exit_code == 0) acknowledged[id] = payload;
                else ++refused;
            }
            senders_left.fetch_sub(1);
        });
    }

    // Each receiver slot writes into a directory of its own, across its restarts.
    std::mt19937 random(static_cast<unsigned>(std::time(nullptr)));
    std::uniform_int_distribution<int> pause(30, 400);
    std::vector<std::string> outs;
    for (int r = 0; r < kReceivers; ++r) outs.push_back(dir_ + "/out-" + std::to_string(r));
    auto start = [&](int r) {
        const std::vector<std::string> receive = {"receive", "--queue", kQueue, "--out", outs[r],
                                                  "--count", "0", "--wait", "2000"};
        const std::vector<std::string> listen = {"listen", "--queue", kQueue, "--out", outs[r]};
        return std::make_unique<Process>(Args(r == kReceivers - 1 ? listen : receive),
                                         Env("NODEB"), dir_);
    };
    int kills = 0;
    while (senders_left.load() > 0 && std::chrono::steady_clock::now() < deadline) {
        std::vector<std::unique_ptr<Process>> running;
        for (int r = 0; r < kReceivers; ++r) running.push_back(start(r));
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
        for (auto& p : running) {
            p->Signal(SIGKILL);
            (void)p->Wait(10s);
            ++kills;
        }
    }
    for (std::thread& t : senders) t.join();

    // What is left (messages backed out when their receiver died included) goes to a receiver
    // that is not killed; it ends once a wait of 3 s finds nothing.
    const std::string drain_out = dir_ + "/out-drain";
    outs.push_back(drain_out);
    Outcome drained = zotcom_test::Run(Args({"receive", "--queue", kQueue, "--out", drain_out, "--count", "0",
                                "--wait", "3000"}),
                          Env("NODEB"), dir_, "", 60s);
    EXPECT_TRUE(drained.exit_code == 0 || drained.exit_code == 3) << drained.err;

    std::map<std::string, int> seen;
    int files = 0;
    for (const std::string& out : outs) {
        std::error_code missing;
        for (const auto& entry : fs::directory_iterator(out, missing)) {
            if (entry.path().filename().string().rfind("msg-", 0) != 0) continue;
            const std::string data = ReadFile(entry.path().string());
            const std::string id = data.substr(0, data.find('\n'));
            ++files;
            ++seen[id];
            auto known = acknowledged.find(id);
            if (known != acknowledged.end()) {
                EXPECT_EQ(data.size(), known->second.size()) << id << " in " << entry.path();
                EXPECT_TRUE(data == known->second) << id << " corrupted in " << entry.path();
            }
        }
    }
    int lost = 0;
    int duplicates = 0;
    for (const auto& [id, payload] : acknowledged) {
        auto it = seen.find(id);
        if (it == seen.end()) {
            ++lost;
            ADD_FAILURE() << "acknowledged message " << id << " (" << payload.size()
                          << " bytes) is in no receiver's output";
        } else {
            duplicates += it->second - 1;
        }
    }
    std::printf("kill campaign: %zu acknowledged (%d sends refused), %d receivers killed, %d files,"
                " %d lost, %d duplicates\n",
                acknowledged.size(), refused, kills, files, lost, duplicates);
    RecordProperty("acknowledged", static_cast<int>(acknowledged.size()));
    RecordProperty("duplicates", duplicates);
    EXPECT_FALSE(acknowledged.empty()) << "no send was acknowledged";
    EXPECT_GT(kills, 0);
}

TEST_F(KillCampaign, FileStoreLosesNoAcknowledgedMessage) {
    store_ = {{"ZOTMQ_DATA", dir_ + "/data"}, {"MQSERVER", std::nullopt}};
    Campaign();
}

TEST_F(KillCampaign, PostgresStoreLosesNoAcknowledgedMessage) {
    std::optional<EnvChanges> server = PgServerEnv();
    if (!server) GTEST_SKIP() << "no PostgreSQL test server: run scripts/pg-start.sh first";
    store_ = *server;
    qm_ = "ZC.KILL." + std::to_string(::getpid()) + "." + std::to_string(std::time(nullptr) % 100000);
    Campaign();
}

// The listener's database session is ended under it (its link lost): the driver reconnects,
// and `listen` goes on listening rather than stopping on the 2009 it saw on the way.
TEST_F(KillCampaign, PostgresListenGoesOnAfterALostLinkTheDriverRecovered) {
    std::optional<EnvChanges> server = PgServerEnv();
    if (!server) GTEST_SKIP() << "no PostgreSQL test server: run scripts/pg-start.sh first";
    const char* psql = "/usr/bin/psql";
    if (::access(psql, X_OK) != 0) GTEST_SKIP() << "no psql to end the listener's session";
    store_ = *server;
    const std::string tag = std::to_string(::getpid()) + "." + std::to_string(std::time(nullptr) % 100000);
    qm_ = "ZC.LINK." + tag;
    ASSERT_EQ(Zot({"qm", "create"}).exit_code, 0);
    ASSERT_EQ(Zot({"qm", "define", "--queue", kQueue}).exit_code, 0);

    // Only the listener's sessions carry this name, so that no other test's are ended.
    const std::string app = "zotcom-link-" + tag;
    EnvChanges listener_env = Env("NODEB");
    listener_env["PGAPPNAME"] = app;
    const std::string out = dir_ + "/out";
    Process listen(Args({"listen", "--queue", kQueue, "--out", out}), listener_env, dir_);
    ASSERT_TRUE(listen.AwaitStderr("listening on queue", 30s)) << listen.Stderr();
    auto arrived = [&](const std::string& leaf) {
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < end) {
            if (fs::exists(out + "/" + leaf)) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    ASSERT_EQ(Zot({"send", "--queue", kQueue, "--to", "NODEB"}, "before").exit_code, 0);
    ASSERT_TRUE(arrived("msg-000001")) << listen.Stderr();

    EnvChanges admin = *server;
    Outcome ended = zotcom_test::Run(
        {psql, "-X", "-q", "-t", "-v", "ON_ERROR_STOP=1", "-c",
         "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE application_name = '" +
             app + "'"},
        admin, dir_);
    ASSERT_EQ(ended.exit_code, 0) << ended.err;
    EXPECT_GT(std::atoi(ended.out.c_str()), 0) << "no session of the listener's was ended";

    ASSERT_EQ(Zot({"send", "--queue", kQueue, "--to", "NODEB"}, "after").exit_code, 0);
    EXPECT_TRUE(arrived("msg-000002")) << listen.Stderr();
    EXPECT_EQ(ReadFile(out + "/msg-000002"), "after");
    listen.Signal(SIGTERM);
    Outcome stopped = listen.Wait(30s);
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

}  // namespace
}  // namespace zotcom_test
