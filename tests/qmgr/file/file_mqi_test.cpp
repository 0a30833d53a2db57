// The machine-local queue manager through the MQI, between processes that share one data
// directory: a receiver started after its sender ended finds the messages. (That what MQPUT
// promised survives a killed process, and that each message goes to one getter, is tested for
// every shared store by the conformance suite.)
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
        OpenStore();  // creates the queue manager the processes share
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
