// Administration of a queue manager's queues (admin.h) on the in-process store, with the
// messages put through the MQI as a producer puts them.
#include "qmgr/admin.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "qmgr/testing.h"
#include "tests/qmgr/mqi_helpers.h"

namespace zotmq::test {
namespace {

constexpr const char* kQm = "ADMINQM";
constexpr const char* kQueue = "SEGMENTS";

class Admin : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("ZOTMQ_DATA", ":memory:", 1);
        unsetenv("MQSERVER");
        zotmq::testing::Reset();
        const admin::Outcome defined = admin::DefineQueue(kQm, kQueue, QueueAttrs{});
        ASSERT_TRUE(defined.ok()) << defined.error;
        ASSERT_EQ(Conn(kQm, &h_), kOk);
    }
    void TearDown() override {
        Disc(&h_);
        zotmq::testing::Reset();
    }

    std::vector<std::string> IncompleteBodies(std::chrono::seconds min_age) {
        std::vector<StoredMessage> list;
        const admin::Outcome listed = admin::Incomplete(kQm, kQueue, min_age, &list);
        EXPECT_TRUE(listed.ok()) << listed.error;
        std::vector<std::string> bodies;
        for (const StoredMessage& m : list) bodies.push_back(m.data);
        return bodies;
    }

    MQHCONN h_ = 0;
};

// The first segments of a logical message are as old as its first put, however busy its
// producer still is: only the age of the message's newest segment says that the producer has
// gone. Purging by the age of each segment would cut the message being sent.
TEST_F(Admin, PurgeIncompleteSparesTheEarlySegmentsOfAMessageStillBeingSent) {
    MQHOBJ gone = 0;
    MQHOBJ sending = 0;
    ASSERT_EQ(Open(h_, kQueue, MQOO_OUTPUT, &gone), kOk);
    ASSERT_EQ(Open(h_, kQueue, MQOO_OUTPUT, &sending), kOk);
    Segmenter abandoned{h_, gone};
    Segmenter active{h_, sending};
    ASSERT_EQ(abandoned.Put("left-0", MQMF_SEGMENT), kOk);
    ASSERT_EQ(active.Put("busy-0", MQMF_SEGMENT), kOk);
    ASSERT_EQ(active.Put("busy-1", MQMF_SEGMENT), kOk);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    ASSERT_EQ(active.Put("busy-2", MQMF_SEGMENT), kOk);

    const std::chrono::seconds idle(1);
    EXPECT_EQ(IncompleteBodies(idle), std::vector<std::string>{"left-0"});
    int64_t removed = -1;
    const admin::Outcome purged = admin::PurgeIncomplete(kQm, kQueue, idle, &removed);
    ASSERT_TRUE(purged.ok()) << purged.error;
    EXPECT_EQ(removed, 1);

    // The producer finishes: its message is whole and comes off the queue in order.
    ASSERT_EQ(active.Put("busy-3", MQMF_LAST_SEGMENT), kOk);
    EXPECT_TRUE(IncompleteBodies(std::chrono::seconds(0)).empty());
    MQHOBJ in = 0;
    ASSERT_EQ(Open(h_, kQueue, MQOO_INPUT_SHARED, &in), kOk);
    for (const char* body : {"busy-0", "busy-1", "busy-2", "busy-3"}) {
        Got g = GetMsg(h_, in);
        ASSERT_EQ(g.rc, kOk) << body;
        EXPECT_EQ(g.data, body);
    }
    EXPECT_EQ(GetMsg(h_, in).rc, Failed(MQRC_NO_MSG_AVAILABLE));
}


// Sets (or, with nullopt, unsets) an environment variable for the lifetime of the object, and
// puts the old value back after.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Where a machine-local queue manager lives when ZOTMQ_DATA does not say: the user's state
// directory (XDG_STATE_HOME only when absolute, as the XDG rules require), else under HOME,
// else a per-user directory in /tmp.
// A name that breaks the rules is shown in the error line it causes, escaped: a newline or a
// terminal sequence in it can neither split the line nor act on the terminal.
TEST_F(Admin, NamesThatBreakTheRulesAreEscapedInErrorLines) {
    int64_t removed = 0;
    const admin::Outcome queue = admin::PurgeQueue(kQm, "BAD\nQ\x1b[2J", &removed);
    EXPECT_FALSE(queue.ok());
    EXPECT_NE(queue.error.find("queue name 'BAD\\x0AQ\\x1B[2J' breaks MQ's name rules"), std::string::npos)
        << queue.error;
    const admin::Outcome qmgr = admin::PurgeQueue("Q\rM", kQueue, &removed);
    EXPECT_FALSE(qmgr.ok());
    EXPECT_NE(qmgr.error.find("queue-manager name 'Q\\x0DM' breaks MQ's name rules"), std::string::npos)
        << qmgr.error;
    for (const auto* line : {&queue.error, &qmgr.error}) {
        EXPECT_EQ(line->find_first_of("\r\n\x1b"), std::string::npos) << *line;
    }
}

// The administration keeps a connect's rule for settings: nothing is done while one cannot be
// read, and the error is the line that names it.
TEST_F(Admin, ASettingThatCannotBeReadRefusesTheRequest) {
    setenv("ZOTMQ_PG_RECOVER_MS", "20s", 1);
    std::vector<QueueInfo> queues;
    const admin::Outcome listed = admin::ListQueues(kQm, &queues);
    unsetenv("ZOTMQ_PG_RECOVER_MS");
    EXPECT_EQ(listed.status, Status::Error);
    EXPECT_EQ(listed.error.rfind("ZOTMQ_PG_RECOVER_MS=20s is refused: it takes a whole number", 0), 0u)
        << listed.error;
    EXPECT_TRUE(admin::ListQueues(kQm, &queues).ok());
}

TEST(DataDirectory, ChosenFromTheEnvironmentInOrder) {
    using Env = std::optional<std::string>;
    const std::string tmp = "/tmp/zotmq-" + std::to_string(static_cast<long>(getuid()));
    struct Case {
        const char* what;
        Env data;
        Env state;
        Env home;
        std::string described;
    };
    const Case cases[] = {
        {"ZOTMQ_DATA first", "/srv/queues", "/state", "/home/u", "LOCQM in /srv/queues"},
        {"ZOTMQ_DATA in memory", ":memory:", "/state", "/home/u", "LOCQM in this process's memory"},
        {"empty ZOTMQ_DATA counts as unset", "", "/state", "/home/u", "LOCQM in /state/zotmq"},
        {"absolute XDG_STATE_HOME", std::nullopt, "/state", "/home/u", "LOCQM in /state/zotmq"},
        {"relative XDG_STATE_HOME is ignored", std::nullopt, "rel/state", "/home/u",
         "LOCQM in /home/u/.local/state/zotmq"},
        {"HOME only", std::nullopt, std::nullopt, "/home/u",
         "LOCQM in /home/u/.local/state/zotmq"},
        {"empty HOME counts as unset", std::nullopt, std::nullopt, "", "LOCQM in " + tmp},
        {"nothing set", std::nullopt, std::nullopt, std::nullopt, "LOCQM in " + tmp},
    };
    ScopedEnv no_server("MQSERVER", std::nullopt);
    for (const Case& c : cases) {
        ScopedEnv data("ZOTMQ_DATA", c.data);
        ScopedEnv state("XDG_STATE_HOME", c.state);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(admin::Describe("LOCQM"), c.described) << c.what;
    }
}

}  // namespace
}  // namespace zotmq::test
