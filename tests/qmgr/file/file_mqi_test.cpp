// The machine-local queue manager through the MQI, between processes that share one data
// directory: what MQPUT promised survives a killed process, and each message goes to one getter.
#include <algorithm>
#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "qmgr/store.h"
#include "tests/qmgr/file/file_test_data.h"

namespace zotmq {
namespace {

namespace fs = std::filesystem;
using testdata::Child;

const std::string kPeer = FILE_MQI_PEER;
const std::string kQm = "FILEMQI";

class FileMqi : public ::testing::Test {
protected:
    FileMqi() {
        std::string tmpl = (fs::temp_directory_path() / "zotmq-mqi-XXXXXX").string();
        dir_ = mkdtemp(tmpl.data());
        env_ = {"ZOTMQ_DATA=" + dir_, "ZOTMQ_STRICT=0"};
    }
    ~FileMqi() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    std::unique_ptr<Child> Start(std::vector<std::string> args) {
        args.insert(args.begin(), kPeer);
        auto c = std::make_unique<Child>(args, env_);
        EXPECT_TRUE(c->started());
        return c;
    }

    // A session of the test's own on the shared queue manager.
    std::unique_ptr<Session> OpenStore() {
        Status st = Status::Error;
        std::string error;
        auto s = OpenFileSession(dir_, kQm, &st, &error);
        EXPECT_TRUE(s) << error;
        return s;
    }

    // Puts a "stop" for each of `count` taking processes, after what the queue holds already
    // (same priority, later arrival).
    void PutStops(const std::string& queue, int count = 1) {
        auto s = OpenStore();
        ASSERT_TRUE(s);
        for (int i = 0; i < count; ++i) {
            StoredMessage stop;
            stop.data = "stop";
            ASSERT_EQ(s->Put(queue, stop), Status::Ok);
        }
    }

    // What the queue holds, as "tag" -> sorted numbers; false if any message is not whole.
    bool Contents(const std::string& queue, std::map<std::string, std::vector<int>>* out,
                  size_t* total) {
        auto s = OpenStore();
        if (!s) return false;
        std::vector<StoredMessage> all;
        EXPECT_EQ(s->Browse(queue, &all), Status::Ok) << s->LastError();
        *total = all.size();
        for (const auto& m : all) {
            std::string tag;
            int n = 0;
            if (!testdata::Parse(m.data, &tag, &n)) return false;
            (*out)[tag].push_back(n);
        }
        for (auto& [tag, nums] : *out) std::sort(nums.begin(), nums.end());
        return true;
    }

    std::string dir_;
    std::vector<std::string> env_;
};

TEST_F(FileMqi, EveryReturnedPersistentMqputSurvivesAPutterKilledWithSigkill) {
    constexpr int kSteady = 200;
    std::vector<std::unique_ptr<Child>> steady;
    for (int i = 0; i < 2; ++i) {
        steady.push_back(
            Start({"put", kQm, "KILL.Q", "s" + std::to_string(i), std::to_string(kSteady)}));
    }
    std::map<std::string, int> reported;
    for (int round = 0; round < 4; ++round) {
        const std::string tag = "k" + std::to_string(round);
        auto victim = Start({"put", kQm, "KILL.Q", tag, "1000000"});
        std::string line;
        int done = 0;
        while (done < 10 + round * 17 && victim->ReadLine(&line)) ++done;
        std::this_thread::sleep_for(std::chrono::microseconds(250 * round));
        victim->Kill();
        while (victim->ReadLine(&line)) ++done;
        EXPECT_EQ(victim->Wait(), 128 + SIGKILL);
        reported[tag] = done;
    }
    for (auto& s : steady) EXPECT_EQ(s->Wait(), 0);
    for (int i = 0; i < 2; ++i) reported["s" + std::to_string(i)] = kSteady;

    std::map<std::string, std::vector<int>> present;
    size_t total = 0;
    ASSERT_TRUE(Contents("KILL.Q", &present, &total)) << "a message is not whole";
    for (const auto& [tag, count] : reported) {
        SCOPED_TRACE(tag);
        const auto& nums = present[tag];
        // Each MQPUT that returned is there once; one cut off between its commit and its
        // report may be there as well.
        ASSERT_GE(nums.size(), static_cast<size_t>(count));
        ASSERT_LE(nums.size(), static_cast<size_t>(count) + 1);
        for (size_t i = 0; i < nums.size(); ++i) EXPECT_EQ(nums[i], static_cast<int>(i));
    }
    // The killed processes left the queue usable: a new process takes everything.
    auto getter = Start({"take", kQm, "KILL.Q"});
    ASSERT_NO_FATAL_FAILURE(PutStops("KILL.Q"));
    size_t took = 0;
    std::string line;
    while (getter->ReadLine(&line)) ++took;
    EXPECT_EQ(getter->Wait(), 0);
    EXPECT_EQ(took, total);
}

TEST_F(FileMqi, GettersInSeveralProcessesTakeEachMessageExactlyOnce) {
    constexpr int kGetters = 3;
    constexpr int kEach = 150;
    std::vector<std::unique_ptr<Child>> getters;
    for (int i = 0; i < kGetters; ++i) getters.push_back(Start({"take", kQm, "SHARE.Q"}));
    std::vector<std::unique_ptr<Child>> putters;
    for (int i = 0; i < 2; ++i) {
        putters.push_back(
            Start({"put", kQm, "SHARE.Q", "p" + std::to_string(i), std::to_string(kEach)}));
    }
    for (auto& p : putters) EXPECT_EQ(p->Wait(), 0);
    // Once the putters are done, so that every stop comes after all of their messages.
    ASSERT_NO_FATAL_FAILURE(PutStops("SHARE.Q", kGetters));
    std::map<std::string, int> taken;
    for (auto& g : getters) {
        std::string line;
        while (g->ReadLine(&line)) {
            std::string tag;
            int n = 0;
            ASSERT_TRUE(testdata::Parse(line.substr(5), &tag, &n)) << line.substr(0, 40);
            ++taken[tag + ":" + std::to_string(n)];
        }
        EXPECT_EQ(g->Wait(), 0);
    }
    EXPECT_EQ(taken.size(), static_cast<size_t>(2 * kEach));
    for (const auto& [key, count] : taken) EXPECT_EQ(count, 1) << key;
}

TEST_F(FileMqi, ReceiverStartedAfterTheSenderEndedFindsItsMessages) {
    auto sender = Start({"put", kQm, "MEET.Q", "m", "25"});
    EXPECT_EQ(sender->Wait(), 0);
    std::map<std::string, std::vector<int>> present;
    size_t total = 0;
    ASSERT_TRUE(Contents("MEET.Q", &present, &total));
    EXPECT_EQ(total, 25u);
    auto receiver = Start({"take", kQm, "MEET.Q"});
    ASSERT_NO_FATAL_FAILURE(PutStops("MEET.Q"));
    std::vector<int> got;
    std::string line;
    while (receiver->ReadLine(&line)) {
        std::string tag;
        int n = 0;
        ASSERT_TRUE(testdata::Parse(line.substr(5), &tag, &n));
        got.push_back(n);
    }
    EXPECT_EQ(receiver->Wait(), 0);
    ASSERT_EQ(got.size(), 25u);
    for (int i = 0; i < 25; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], i);  // in put order
}

}  // namespace
}  // namespace zotmq
