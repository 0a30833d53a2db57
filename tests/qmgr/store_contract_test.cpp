// The store contract (qmgr/store.h) held against each store through the Session interface:
// the in-process store, the machine-local file store and, when a test server is there
// (scripts/pg-start.sh), the PostgreSQL store. What one store does here, every store does; a
// case that holds for one store only belongs in that store's own tests.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qmgr/stores/file_store.h"
#include "qmgr/stores/memory_store.h"
#include "qmgr/stores/pg_store.h"
#include "qmgr/store.h"
#include "tests/qmgr/peer_data.h"
#include "tests/qmgr/pg/pg_env.h"
#include "tests/support/payload.h"
#include "tests/support/wait_until.h"

namespace zotmq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kLong = 30s;  // generous bound for waits that must end
const std::string kQueue = "CONTRACT.Q";

enum class Kind { Memory, File, Postgres };

std::string KindName(const ::testing::TestParamInfo<Kind>& info) {
    switch (info.param) {
        case Kind::Memory: return "Memory";
        case Kind::File: return "File";
        case Kind::Postgres: return "Postgres";
    }
    return "Unknown";
}

Id24 Id(int n, unsigned char tag = 'M') {
    Id24 id{};
    id[0] = tag;
    id[1] = static_cast<unsigned char>(n >> 8);
    id[2] = static_cast<unsigned char>(n);
    id[23] = 0xff;
    return id;
}

StoredMessage Msg(int n, int priority = 0, std::string data = "m") {
    StoredMessage m;
    m.msg_id = Id(n);
    m.correl_id = Id(n, 'C');
    m.priority = priority;
    m.persistence = 1;
    m.data = std::move(data);
    m.descriptor = "d" + std::to_string(n);
    return m;
}

StoredMessage Segment(int group, int32_t offset, std::string data, bool last, int seq = 1) {
    StoredMessage m = Msg(group * 100 + offset, 0, std::move(data));
    m.group_id = Id(group, 'G');
    m.msg_seq_number = seq;
    m.offset = offset;
    m.msg_flags = last ? (kFlagSegment | kFlagLastSegment) : kFlagSegment;
    return m;
}

const Decide kRemove = [](const StoredMessage&) { return Disposition::Remove; };

Match Held() {
    Match m;
    m.syncpoint = true;
    return m;
}

Match ById(int n, bool syncpoint = false) {
    Match m;
    m.msg_id = Id(n);
    m.syncpoint = syncpoint;
    return m;
}

// A Get of `session` on kQueue, with no deadline, on a thread of its own: a get that nothing
// wakes must fail the test, not end in time by itself. Cancelled and joined at the latest when
// it goes.
class WaitingGet {
public:
    WaitingGet(Session& session, const Match& match)
        : session_(session), match_(match), answer_(done_.get_future()), thread_([this] {
              done_.set_value(
                  session_.Get(kQueue, match_, Clock::time_point::max(), kRemove, &got, &cancel_));
          }) {}
    ~WaitingGet() { Stop(); }
    WaitingGet(const WaitingGet&) = delete;
    WaitingGet& operator=(const WaitingGet&) = delete;

    bool answered() const { return answer_.wait_for(0s) == std::future_status::ready; }
    // Until it has answered; the failure names `what` did not happen.
    ::testing::AssertionResult AwaitAnswer(const std::string& what) const {
        return zottest::WaitUntil([this] { return answered(); }, what);
    }
    // What it answered, once it has (Cancelled when it had not).
    Status Answer() {
        Stop();
        return answer_.get();
    }

    StoredMessage got;  // written by the get; read after Answer()

private:
    void Stop() {
        if (!thread_.joinable()) return;
        cancel_ = true;
        session_.Interrupt();
        thread_.join();
    }

    Session& session_;
    const Match match_;
    std::atomic<bool> cancel_{false};
    std::promise<Status> done_;
    std::future<Status> answer_;
    std::thread thread_;  // last: it uses the members above
};

class StoreContract : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        static std::atomic<int> n{0};
        switch (GetParam()) {
            case Kind::Memory:
                qmgr_ = "CONTRACT." + std::to_string(::getpid()) + "." + std::to_string(++n);
                break;
            case Kind::File: {
                std::string tmpl = (fs::temp_directory_path() / "zotmq-contract-XXXXXX").string();
                ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
                dir_ = tmpl;
                qmgr_ = "CONTRACT";
                break;
            }
            case Kind::Postgres: {
                auto server = pgtest::FindServer();
                if (!server) GTEST_SKIP() << "no PostgreSQL test server: run scripts/pg-start.sh first";
                server_ = *server;
                qmgr_ = pgtest::UniqueQmgr("CONTRACT");
                break;
            }
        }
        session_ = Open();
        ASSERT_TRUE(session_);
        ASSERT_EQ(session_->Define(kQueue, QueueAttrs{}), Status::Ok) << session_->LastError();
    }

    void TearDown() override {
        if (session_) session_->Reset();
        session_.reset();
        if (!dir_.empty()) {
            std::error_code ec;
            fs::remove_all(dir_, ec);
        }
    }

    // Another session on the same queue manager (or on `qmgr`, in the same place), as another
    // connection or process has it.
    std::unique_ptr<Session> Open(std::string qmgr = "") {
        if (qmgr.empty()) qmgr = qmgr_;
        Status st = Status::Ok;
        std::string error;
        std::unique_ptr<Session> s;
        switch (GetParam()) {
            case Kind::Memory: s = OpenMemorySession(qmgr); break;
            case Kind::File: s = OpenFileSession(dir_, qmgr, &st, &error); break;
            case Kind::Postgres:
                s = OpenPgSession(server_.host, server_.port, qmgr, &st, &error);
                break;
        }
        EXPECT_EQ(st, Status::Ok) << error;
        return s;
    }

    // Until `n` gets of this process wait on this store: a put or an interrupt given then is one
    // the get must be woken for, not one its first look finds.
    ::testing::AssertionResult AwaitWaitingGets(int n = 1) {
        const Kind kind = GetParam();
        return zottest::WaitUntil(
            [kind, n] {
                switch (kind) {
                    case Kind::Memory: return MemoryStoreWaitingGets() >= n;
                    case Kind::File: return FileStoreWaitingGets() >= n;
                    case Kind::Postgres: return PgWaitingGets() >= n;
                }
                return false;
            },
            std::to_string(n) + " get(s) wait");
    }

    // A session whose waiting gets only a wake-up ends: on PostgreSQL its fallback poll is
    // beyond the test's time (the file store's is a fixed second, the in-process store has none).
    std::unique_ptr<Session> OpenWithoutPoll() {
        if (GetParam() != Kind::Postgres) return Open();
        ::setenv("ZOTMQ_PG_POLL_MS", "600000", 1);
        auto s = Open();
        ::unsetenv("ZOTMQ_PG_POLL_MS");
        return s;
    }

    // What a process that reaches this queue manager through the MQI needs in its environment.
    std::vector<std::string> PeerEnv() const {
        if (GetParam() == Kind::File) return {"ZOTMQ_DATA=" + dir_};
        return {"MQSERVER=" + server_.mqserver};
    }

    void Put(StoredMessage m, Session* s = nullptr, const std::string& q = kQueue) {
        Session& on = s != nullptr ? *s : *session_;
        ASSERT_EQ(on.Put(q, m), Status::Ok) << on.LastError();
    }

    Status GetNow(StoredMessage* out, const Match& match = {}, Session* s = nullptr,
                  const Decide& decide = kRemove, const std::string& q = kQueue) {
        return (s != nullptr ? *s : *session_).Get(q, match, Clock::now(), decide, out, nullptr);
    }

    // The data of what successive gets (no syncpoint) take now, in order, until none is left.
    std::string TakeAll(Session* s = nullptr, const std::string& q = kQueue) {
        std::string taken;
        StoredMessage m;
        while (GetNow(&m, {}, s, kRemove, q) == Status::Ok) taken += m.data;
        return taken;
    }

    std::string Browsed(const std::string& q = kQueue) {
        std::vector<StoredMessage> list;
        EXPECT_EQ(session_->Browse(q, &list), Status::Ok);
        std::string seen;
        for (const StoredMessage& m : list) seen += m.data;
        return seen;
    }

    int64_t Depth(const std::string& q = kQueue) {
        std::vector<QueueInfo> queues;
        EXPECT_EQ(session_->ListQueues(&queues), Status::Ok);
        for (const QueueInfo& i : queues) {
            if (i.name == q) return i.depth;
        }
        return -1;
    }

    std::string qmgr_;
    std::string dir_;         // File
    pgtest::Server server_;   // Postgres
    std::unique_ptr<Session> session_;
};

// Every field, binary data and an empty message come back byte for byte, to another session.
TEST_P(StoreContract, EveryFieldSurvivesAPutAndAGetByAnotherSession) {
    StoredMessage m;
    for (size_t i = 0; i < 24; ++i) {
        m.msg_id[i] = static_cast<unsigned char>(i);
        m.correl_id[i] = static_cast<unsigned char>(255 - i);
        m.group_id[i] = static_cast<unsigned char>(i * 3);
    }
    m.msg_seq_number = 3;
    m.offset = 100;
    m.msg_flags = kFlagSegment | 0x10;
    m.priority = 9;
    m.persistence = 1;
    m.descriptor = std::string("\0\1\2desc\0", 8);
    m.data = std::string("\0data\xff", 6) + std::string(1 << 20, 'z');
    const StoredMessage sent = m;
    StoredMessage empty;  // empty descriptor and data stay empty
    ASSERT_EQ(session_->Put(kQueue, m), Status::Ok) << session_->LastError();
    ASSERT_EQ(session_->Put(kQueue, empty), Status::Ok);
    EXPECT_LT(m.arrival, empty.arrival);
    EXPECT_EQ(m.msg_id, sent.msg_id) << "the ids stay with the caller";
    auto other = Open();
    StoredMessage got;
    ASSERT_EQ(GetNow(&got, {}, other.get()), Status::Ok);
    EXPECT_EQ(got.arrival, m.arrival);
    EXPECT_EQ(got.msg_id, sent.msg_id);
    EXPECT_EQ(got.correl_id, sent.correl_id);
    EXPECT_EQ(got.group_id, sent.group_id);
    EXPECT_EQ(got.msg_seq_number, 3);
    EXPECT_EQ(got.offset, 100);
    EXPECT_EQ(got.msg_flags, sent.msg_flags);
    EXPECT_EQ(got.priority, 9);
    EXPECT_EQ(got.persistence, 1);
    EXPECT_EQ(got.descriptor, sent.descriptor);
    EXPECT_TRUE(zottest::SameBytes(got.data, sent.data));
    ASSERT_EQ(GetNow(&got, {}, other.get()), Status::Ok);
    EXPECT_TRUE(got.data.empty());
    EXPECT_TRUE(got.descriptor.empty());
    EXPECT_EQ(GetNow(&got, {}, other.get()), Status::NoMessage);
    EXPECT_EQ(Depth(), 0);
}

// Get order is priority, then arrival; a match takes the first message whose fields it names,
// and with complete_start_only only plain messages and starts of complete logical messages.
TEST_P(StoreContract, GetsTakeInPriorityThenArrivalOrderWhatTheMatchSelects) {
    auto match = [](const std::function<void(Match&)>& set) {
        Match m;
        set(m);
        return m;
    };
    auto with_correl = [](StoredMessage m, int c) {
        m.correl_id = Id(c, 'C');
        return m;
    };
    auto with_msg = [](StoredMessage m, int n) {
        m.msg_id = Id(n);
        return m;
    };
    const Match complete = match([](Match& m) { m.complete_start_only = true; });
    // What a receiving host asks for: its own MsgId, the start of a logical message, and only
    // when all of it is there.
    const Match host_start = match([](Match& m) {
        m.msg_id = Id(1);
        m.msg_seq_number = 1;
        m.offset = 0;
        m.complete_start_only = true;
    });
    struct Case {
        const char* name;
        std::vector<StoredMessage> put;
        Match match;
        std::string taken;  // data of the messages taken, in order, before none is left
        std::vector<StoredMessage> later{};  // put then
        std::string then{};                  // what the match takes after those
    };
    auto at = [](StoredMessage m, int priority) {
        m.priority = priority;
        return m;
    };
    const Case cases[] = {
        {"same priority keeps arrival order", {Msg(1, 0, "a"), Msg(2, 0, "b"), Msg(3, 0, "c")}, {}, "abc"},
        {"higher priority first", {Msg(1, 0, "a"), Msg(2, 9, "b"), Msg(3, 5, "c")}, {}, "bca"},
        {"ties broken by arrival", {Msg(1, 3, "a"), Msg(2, 5, "b"), Msg(3, 3, "c"), Msg(4, 5, "d")}, {}, "bdac"},
        {"msg id picks one of several", {Msg(1, 0, "a"), Msg(2, 0, "b"), Msg(3, 0, "c")}, ById(2), "b"},
        {"msg id that is not there", {Msg(1, 0, "a")}, ById(99), ""},
        {"msg id: higher priority first, then arrival",
         {Msg(1, 0, "a"), Msg(1, 5, "b"), Msg(2, 9, "x"), Msg(1, 5, "c")}, ById(1), "bca"},
        {"correl id",
         {with_correl(Msg(1, 0, "a"), 6), with_correl(Msg(2, 0, "b"), 7), with_correl(Msg(3, 0, "c"), 7)},
         match([](Match& m) { m.correl_id = Id(7, 'C'); }), "bc"},
        {"msg id and correl id together", {with_correl(Msg(1, 0, "a"), 6), with_correl(Msg(1, 0, "b"), 7)},
         match([](Match& m) {
             m.msg_id = Id(1);
             m.correl_id = Id(7, 'C');
         }),
         "b"},
        {"group id", {Segment(5, 0, "a", false), Msg(1, 0, "x"), Segment(5, 1, "b", true)},
         match([](Match& m) { m.group_id = Id(5, 'G'); }), "ab"},
        {"sequence number", {Segment(5, 0, "a", true, 1), Segment(5, 0, "b", true, 2)},
         match([](Match& m) { m.msg_seq_number = 2; }), "b"},
        {"group, sequence and offset name one segment",
         {Segment(5, 0, "abc", false), Segment(5, 3, "de", false), Segment(5, 5, "f", true)},
         match([](Match& m) {
             m.group_id = Id(5, 'G');
             m.msg_seq_number = 1;
             m.offset = 3;
         }),
         "de"},
        {"msg id at a logical message's start: complete ones and plain ones, incomplete ones stay",
         {with_msg(Segment(5, 0, "abc", false), 1), with_msg(Segment(5, 3, "d", true), 1),
          with_msg(Segment(6, 0, "inc", false), 1), Msg(2, 9, "other"), Msg(1, 0, "plain")},
         host_start, "abcplain"},
        {"complete: plain messages are eligible", {Msg(1, 0, "plain")}, complete, "plain"},
        {"complete: first segment of a complete message",
         {Segment(5, 0, "abc", false), Segment(5, 3, "de", false), Segment(5, 5, "f", true)}, complete, "abc"},
        {"complete: no last segment yet", {Segment(5, 0, "abc", false), Segment(5, 3, "de", false)}, complete, ""},
        {"complete: a segment in the middle is missing", {Segment(5, 0, "abc", false), Segment(5, 5, "f", true)},
         complete, ""},
        {"complete: first segment missing", {Segment(5, 3, "de", false), Segment(5, 5, "f", true)}, complete, ""},
        {"complete: a single last segment is a whole message", {Segment(6, 0, "whole", true)}, complete, "whole"},
        {"complete: an incomplete message does not hide a later plain one",
         {Segment(5, 0, "abc", false), Msg(1, 0, "plain")}, complete, "plain"},
        {"complete: the same group id with another sequence number is another message",
         {Segment(5, 0, "abc", false, 1), Segment(5, 3, "x", true, 2)}, complete, ""},
        {"complete: incomplete ones of higher priority are passed over, in get order",
         {at(Segment(5, 0, "inc", false), 9), at(Segment(6, 3, "orphan", true), 9),
          at(Segment(7, 0, "gap", false), 7), at(Segment(7, 4, "x", true), 7),
          at(Segment(8, 0, "abc", false), 5), at(Segment(8, 3, "d", true), 5), at(Msg(1, 1, "plain"), 1)},
         complete, "abcplain"},
        {"complete: a logical message becomes eligible once its last segment arrives",
         {Segment(5, 0, "abc", false), Segment(5, 3, "d", false)}, complete, "",
         {Segment(5, 4, "e", true)}, "abc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(session_->Reset(), Status::Ok);
        ASSERT_EQ(session_->Define(kQueue, QueueAttrs{}), Status::Ok);
        for (const StoredMessage& m : c.put) Put(m);
        std::string taken;
        StoredMessage out;
        size_t count = 0;
        for (; count < c.put.size() && GetNow(&out, c.match) == Status::Ok; ++count) {
            taken += out.data;
        }
        EXPECT_EQ(taken, c.taken);
        EXPECT_EQ(GetNow(&out, c.match), Status::NoMessage);
        // What was not selected is still there.
        EXPECT_EQ(Depth(), static_cast<int64_t>(c.put.size() - count));
        if (c.later.empty()) continue;
        for (const StoredMessage& m : c.later) Put(m);
        ASSERT_EQ(GetNow(&out, c.match), Status::Ok);
        EXPECT_EQ(out.data, c.then);
    }
}

// Decide says Keep (a buffer too small): the message stays where it was, for every session,
// and under syncpoint the unit of work holds nothing of it.
TEST_P(StoreContract, AMessageTheGetKeepsStaysForEveryone) {
    for (const bool syncpoint : {false, true}) {
        SCOPED_TRACE(syncpoint ? "under syncpoint" : "outside syncpoint");
        Put(Msg(1, 0, "long message"));
        Put(Msg(2, 0, "after it"));
        std::string seen;
        const Decide keep = [&](const StoredMessage& m) {
            seen = m.data;
            return Disposition::Keep;
        };
        Match match;
        match.syncpoint = syncpoint;
        StoredMessage out;
        ASSERT_EQ(GetNow(&out, match, nullptr, keep), Status::Ok);
        EXPECT_EQ(seen, "long message");
        EXPECT_EQ(out.data, "long message");
        EXPECT_EQ(Depth(), 2);
        ASSERT_EQ(session_->Backout(), Status::Ok);
        EXPECT_EQ(Depth(), 2) << "a kept message is not backed out again";
        auto other = Open();
        EXPECT_EQ(TakeAll(other.get()), "long messageafter it") << "not left locked, still first";
    }
}

// Define, Lookup, and the limits a put checks in its own transaction (which of QueueFull and
// TooLong a put that breaks both gets is the store's); a get makes room for exactly one put.
TEST_P(StoreContract, PutsKeepTheQueuesLimits) {
    EXPECT_EQ(session_->Define(kQueue, QueueAttrs{1, 2}), Status::Exists);
    ASSERT_EQ(session_->Define("SMALL", QueueAttrs{2, 10}), Status::Ok);
    QueueAttrs attrs;
    ASSERT_EQ(session_->Lookup("SMALL", &attrs), Status::Ok);
    EXPECT_EQ(attrs.max_depth, 2);
    EXPECT_EQ(attrs.max_msg_length, 10);
    EXPECT_EQ(session_->Lookup("NOT.THERE", &attrs), Status::UnknownQueue);
    struct Case {
        size_t length;
        Status expect;
        int64_t depth_after;
    };
    const Case cases[] = {
        {11, Status::TooLong, 0},    // one byte over MaxMsgLength
        {10, Status::Ok, 1},         // exactly MaxMsgLength
        {0, Status::Ok, 2},
        {1, Status::QueueFull, 2},   // MaxQDepth reached
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        StoredMessage m = Msg(1, 0, std::string(c.length, 'x'));
        EXPECT_EQ(session_->Put("SMALL", m), c.expect);
        EXPECT_EQ(Depth("SMALL"), c.depth_after);
        EXPECT_EQ(Browsed("SMALL").size(), c.depth_after == 0 ? 0u : 10u);
    }
    auto other = Open();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        StoredMessage got;
        ASSERT_EQ(GetNow(&got, {}, other.get(), kRemove, "SMALL"), Status::Ok);
        StoredMessage m = Msg(2, 0, "again");
        EXPECT_EQ(session_->Put("SMALL", m), Status::Ok);
        EXPECT_EQ(session_->Put("SMALL", m), Status::QueueFull);
    }
    StoredMessage m = Msg(3);
    EXPECT_EQ(session_->Put("NOT.THERE", m), Status::UnknownQueue);
    EXPECT_EQ(GetNow(&m, {}, nullptr, kRemove, "NOT.THERE"), Status::UnknownQueue);
    // Queue managers are apart: the same queue name in another is another queue.
    auto elsewhere = Open(qmgr_ + "X");
    ASSERT_TRUE(elsewhere);
    EXPECT_EQ(elsewhere->Lookup("SMALL", &attrs), Status::UnknownQueue);
    elsewhere->Reset();
}

// InhibitGet and InhibitPut are the queue's: kept by Define and AlterQueue, seen by every
// session's Lookup and ListQueues, and a put through a session that used the queue before the
// change is refused all the same, under syncpoint too, with nothing put.
TEST_P(StoreContract, InhibitedPutsAreRefusedForEverySession) {
    QueueAttrs inhibited;
    inhibited.inhibit_get = true;
    ASSERT_EQ(session_->Define("INHIBITED", inhibited), Status::Ok);
    auto other = Open();
    QueueAttrs attrs;
    ASSERT_EQ(other->Lookup("INHIBITED", &attrs), Status::Ok);
    EXPECT_TRUE(attrs.inhibit_get);
    EXPECT_FALSE(attrs.inhibit_put);
    StoredMessage m = Msg(1);
    ASSERT_EQ(other->Put("INHIBITED", m), Status::Ok) << "only gets are inhibited";

    QueueChange change;
    change.inhibit_get = false;
    change.inhibit_put = true;
    ASSERT_EQ(session_->AlterQueue("INHIBITED", change, nullptr), Status::Ok);
    for (bool syncpoint : {false, true}) {
        StoredMessage refused = Msg(2);
        EXPECT_EQ(other->Put("INHIBITED", refused, syncpoint), Status::PutInhibited) << syncpoint;
    }
    EXPECT_EQ(other->Commit(), Status::Ok);
    EXPECT_EQ(Depth("INHIBITED"), 1);
    std::vector<QueueInfo> list;
    ASSERT_EQ(other->ListQueues(&list), Status::Ok);
    const auto it = std::find_if(list.begin(), list.end(),
                                 [](const QueueInfo& q) { return q.name == "INHIBITED"; });
    ASSERT_NE(it, list.end());
    EXPECT_TRUE(it->attrs.inhibit_put);
    EXPECT_FALSE(it->attrs.inhibit_get);
    change.inhibit_put = false;
    ASSERT_EQ(session_->AlterQueue("INHIBITED", change, nullptr), Status::Ok);
    StoredMessage again = Msg(3);
    EXPECT_EQ(other->Put("INHIBITED", again), Status::Ok);
}

// A get waiting when another session inhibits the queue's gets is woken for it (no poll would
// end the wait) and answers GetInhibited, under syncpoint too, taking nothing; a get that
// starts on the inhibited queue answers it with a message there.
TEST_P(StoreContract, AWaitingGetAnswersGetInhibitedOnceTheQueueIsInhibited) {
    auto waiter = OpenWithoutPoll();
    auto other = Open();
    for (const Match& match : {Match{}, Held()}) {
        SCOPED_TRACE(match.syncpoint ? "under syncpoint" : "outside syncpoint");
        WaitingGet get(*waiter, match);
        ASSERT_TRUE(AwaitWaitingGets());
        QueueChange change;
        change.inhibit_get = true;
        EXPECT_EQ(other->AlterQueue(kQueue, change, nullptr), Status::Ok) << other->LastError();
        ASSERT_TRUE(get.AwaitAnswer("the change woke the get"));
        EXPECT_EQ(get.Answer(), Status::GetInhibited) << waiter->LastError();

        Put(Msg(1, 0, "there"), other.get());
        StoredMessage got;
        EXPECT_EQ(GetNow(&got, match, waiter.get()), Status::GetInhibited);
        change.inhibit_get = false;
        ASSERT_EQ(other->AlterQueue(kQueue, change, nullptr), Status::Ok);
        EXPECT_EQ(TakeAll(waiter.get()), "there") << "nothing was taken while inhibited";
    }
}

// A change names the attributes it changes and leaves the others as they are now, not as the
// changing session last saw them: an MQSET and an administrator's alter at the same moment
// never undo each other.
TEST_P(StoreContract, AChangeLeavesTheAttributesItDoesNotName) {
    auto other = Open();
    QueueAttrs seen;
    ASSERT_EQ(other->Lookup(kQueue, &seen), Status::Ok);
    QueueChange inhibit;
    inhibit.inhibit_get = true;
    ASSERT_EQ(session_->AlterQueue(kQueue, inhibit, nullptr), Status::Ok) << session_->LastError();
    QueueChange depth;
    depth.max_depth = 7;
    QueueAttrs applied;
    ASSERT_EQ(other->AlterQueue(kQueue, depth, &applied), Status::Ok) << other->LastError();
    EXPECT_EQ(applied.max_depth, 7);
    EXPECT_TRUE(applied.inhibit_get) << "the other session's change was undone";
    EXPECT_EQ(applied.max_msg_length, seen.max_msg_length);
    QueueAttrs now;
    ASSERT_EQ(session_->Lookup(kQueue, &now), Status::Ok);
    EXPECT_EQ(now.max_depth, 7);
    EXPECT_TRUE(now.inhibit_get);
    EXPECT_FALSE(now.inhibit_put);
    EXPECT_EQ(other->AlterQueue("NOT.THERE", depth, &applied), Status::UnknownQueue);
}

// A held message is off the queue for everyone (gets, browsing, the depth) until Commit removes
// it for good; Commit and Backout with nothing held are Ok.
TEST_P(StoreContract, AHeldMessageLeavesTheQueueAndCommitRemovesIt) {
    EXPECT_EQ(session_->Commit(), Status::Ok);
    EXPECT_EQ(session_->Backout(), Status::Ok);
    Put(Msg(1, 0, "a"));
    Put(Msg(2, 0, "b"));
    StoredMessage out;
    ASSERT_EQ(GetNow(&out, Held()), Status::Ok);
    EXPECT_EQ(out.data, "a");
    EXPECT_EQ(Depth(), 1);
    EXPECT_EQ(Browsed(), "b");
    auto other = Open();
    EXPECT_EQ(GetNow(&out, ById(1), other.get()), Status::NoMessage);
    ASSERT_EQ(session_->Commit(), Status::Ok) << session_->LastError();
    EXPECT_EQ(session_->Backout(), Status::Ok) << "nothing is held any more";
    EXPECT_EQ(Depth(), 1);
    EXPECT_EQ(TakeAll(other.get()), "b");
}

// What units of work hold on a queue is counted for every session: puts under syncpoint (in
// the depth) and gets under syncpoint (off it), until their commit or backout.
TEST_P(StoreContract, UnitsOfWorkOfEverySessionAreCounted) {
    auto putter = Open();
    auto getter = Open();
    Put(Msg(1, 0, "a"));
    for (int n : {2, 3}) {
        StoredMessage m = Msg(n);
        ASSERT_EQ(putter->Put(kQueue, m, true), Status::Ok) << putter->LastError();
    }
    StoredMessage out;
    ASSERT_EQ(GetNow(&out, Held(), getter.get()), Status::Ok);
    int64_t puts = -1, gets = -1;
    ASSERT_EQ(session_->Uncommitted(kQueue, &puts, &gets), Status::Ok) << session_->LastError();
    EXPECT_EQ(puts, 2);
    EXPECT_EQ(gets, 1);
    EXPECT_EQ(Depth(), 2) << "the uncommitted puts count, the held get does not";
    ASSERT_EQ(putter->Commit(), Status::Ok);
    ASSERT_EQ(getter->Backout(), Status::Ok);
    ASSERT_EQ(session_->Uncommitted(kQueue, &puts, &gets), Status::Ok);
    EXPECT_EQ(puts, 0);
    EXPECT_EQ(gets, 0);
    EXPECT_EQ(session_->Uncommitted("NO.SUCH.Q", &puts, &gets), Status::UnknownQueue);
}

// A queue another session has open is not deleted (InUse, nothing changes) unless the deletion
// is a temporary queue's by its maker; then what that session held of it and counted on it is
// gone for good: a queue defined again under the name gets neither its held message back nor
// its handle's close.
TEST_P(StoreContract, AQueueOpenInAnotherSessionStaysAndWhatItHadOfItNeverReachesOneMadeAgain) {
    Put(Msg(1, 0, "a"));
    auto other = Open();
    int64_t stale = 0;
    ASSERT_EQ(other->NoteOpen(kQueue, 1, 0, &stale), Status::Ok) << other->LastError();
    int64_t removed = -1;
    EXPECT_EQ(session_->DeleteQueue(kQueue, true, &removed, Session::IfOpen::Refuse), Status::InUse);
    EXPECT_EQ(Depth(), 1) << "a refused deletion changes nothing";
    StoredMessage out;
    ASSERT_EQ(GetNow(&out, Held(), other.get()), Status::Ok);
    ASSERT_EQ(session_->DeleteQueue(kQueue, true, &removed, Session::IfOpen::Delete), Status::Ok)
        << session_->LastError();
    ASSERT_EQ(session_->Define(kQueue, QueueAttrs{}), Status::Ok);
    int64_t fresh = 0;
    ASSERT_EQ(other->NoteOpen(kQueue, 1, 0, &fresh), Status::Ok) << other->LastError();
    ASSERT_EQ(other->NoteOpen(kQueue, -1, 0, &stale), Status::Ok) << other->LastError();
    ASSERT_EQ(other->Backout(), Status::Ok) << other->LastError();
    QueueActivity a;
    ASSERT_EQ(session_->Activity(kQueue, &a), Status::Ok) << session_->LastError();
    EXPECT_EQ(a.open_input, 1) << "the new queue's handle, still open";
    EXPECT_EQ(Depth(), 0) << "the held message went with the queue it was on";
    EXPECT_EQ(TakeAll(), "");
}

// A purge or deletion an administrator asks for is refused while another session has the
// queue open for input or output (InUse) or a unit of work holds a message of it, put or got
// (Uncommitted), and changes nothing then; once the handle closes or the unit ends, it goes
// through. "a" is committed from the start; "b" is the message the unit of work holds.
TEST_P(StoreContract, AQueueInUseIsNeitherPurgedNorDeletedUntilItsUseEnds) {
    enum class Use { OpenForInput, OpenForOutput, UncommittedPut, HeldGet };
    struct Case {
        const char* name;
        Use use;
        Status refused;
        int64_t depth;      // meanwhile: the uncommitted put counts, the held get does not
        const char* after;  // what is on the queue once the use has ended (committed, backed out)
    };
    const Case cases[] = {
        {"open for input", Use::OpenForInput, Status::InUse, 1, "a"},
        {"open for output", Use::OpenForOutput, Status::InUse, 1, "a"},
        {"uncommitted put, then committed", Use::UncommittedPut, Status::Uncommitted, 2, "ba"},
        {"held get, then backed out", Use::HeldGet, Status::Uncommitted, 1, "ba"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(session_->Reset(), Status::Ok);
        ASSERT_EQ(session_->Define(kQueue, QueueAttrs{}), Status::Ok) << session_->LastError();
        Put(Msg(1, 0, "a"));
        auto other = Open();
        int64_t mark = 0;
        const int input = c.use == Use::OpenForInput ? 1 : 0;
        const int output = c.use == Use::OpenForOutput ? 1 : 0;
        StoredMessage b = Msg(2, 9, "b");
        StoredMessage got;
        if (input + output > 0) { ASSERT_EQ(other->NoteOpen(kQueue, input, output, &mark), Status::Ok); }
        if (c.use == Use::UncommittedPut) { ASSERT_EQ(other->Put(kQueue, b, true), Status::Ok); }
        if (c.use == Use::HeldGet) {
            Put(b);
            ASSERT_EQ(GetNow(&got, Held(), other.get()), Status::Ok);
            ASSERT_EQ(got.data, "b");
        }
        int64_t removed = -1;
        EXPECT_EQ(session_->Purge(kQueue, &removed, Session::IfOpen::Refuse), c.refused) << session_->LastError();
        for (bool purge : {false, true}) {
            EXPECT_EQ(session_->DeleteQueue(kQueue, purge, &removed, Session::IfOpen::Refuse), c.refused)
                << "purge " << purge << ": " << session_->LastError();
        }
        EXPECT_EQ(Browsed(), "a") << "a refused purge or deletion changes nothing";
        EXPECT_EQ(Depth(), c.depth);
        if (input + output > 0) { ASSERT_EQ(other->NoteOpen(kQueue, -input, -output, &mark), Status::Ok); }
        if (c.use == Use::UncommittedPut) { ASSERT_EQ(other->Commit(), Status::Ok) << other->LastError(); }
        if (c.use == Use::HeldGet) { ASSERT_EQ(other->Backout(), Status::Ok) << other->LastError(); }
        EXPECT_EQ(Browsed(), c.after);
        ASSERT_EQ(session_->Purge(kQueue, &removed, Session::IfOpen::Refuse), Status::Ok) << session_->LastError();
        EXPECT_EQ(removed, static_cast<int64_t>(std::string(c.after).size()));
        ASSERT_EQ(session_->DeleteQueue(kQueue, false, &removed, Session::IfOpen::Refuse), Status::Ok)
            << session_->LastError();
    }
}

// A queue manager is deleted only when no other session is connected, and with messages left
// only when forced; then it is gone: opened again, it has no queues.
TEST_P(StoreContract, AQueueManagerIsDeletedOnlyWhenNoOneElseIsConnected) {
    Put(Msg(1));
    {
        auto other = Open();
        EXPECT_EQ(session_->DeleteQueueManager(true), Status::Error);
        EXPECT_NE(session_->LastError().find("another connection"), std::string::npos) << session_->LastError();
    }
    EXPECT_EQ(session_->DeleteQueueManager(false), Status::NotEmpty);
    EXPECT_EQ(Depth(), 1) << "a refused deletion changes nothing";
    {
        auto later = Open();
        ASSERT_TRUE(later);
        EXPECT_EQ(session_->DeleteQueueManager(true), Status::Error) << "a later session is seen too";
    }
    ASSERT_EQ(session_->DeleteQueueManager(true), Status::Ok) << session_->LastError();
    session_ = Open();
    ASSERT_TRUE(session_);
    std::vector<QueueInfo> queues;
    ASSERT_EQ(session_->ListQueues(&queues), Status::Ok) << session_->LastError();
    EXPECT_TRUE(queues.empty());
}

// Backout puts each held message back in its place (its priority and arrival), not at the back
// of the queue, and counts it in the depth again, past max_depth if it must be.
TEST_P(StoreContract, BackoutPutsEachMessageBackInItsPlace) {
    ASSERT_EQ(session_->Define("TIGHT", QueueAttrs{4, 100}), Status::Ok);
    Put(Msg(1, 0, "a"), nullptr, "TIGHT");
    Put(Msg(2, 5, "b"), nullptr, "TIGHT");
    Put(Msg(3, 0, "c"), nullptr, "TIGHT");
    Put(Msg(4, 5, "d"), nullptr, "TIGHT");
    StoredMessage out;
    ASSERT_EQ(GetNow(&out, ById(2, true), nullptr, kRemove, "TIGHT"), Status::Ok);
    ASSERT_EQ(GetNow(&out, ById(1, true), nullptr, kRemove, "TIGHT"), Status::Ok);
    EXPECT_EQ(Depth("TIGHT"), 2);
    auto other = Open();
    Put(Msg(5, 5, "e"), other.get(), "TIGHT");
    Put(Msg(6, 0, "f"), other.get(), "TIGHT");
    StoredMessage full = Msg(7, 0, "g");
    EXPECT_EQ(other->Put("TIGHT", full), Status::QueueFull);
    ASSERT_EQ(session_->Backout(), Status::Ok) << session_->LastError();
    EXPECT_EQ(Depth("TIGHT"), 6) << "a backout may take a queue past max_depth";
    EXPECT_EQ(Browsed("TIGHT"), "bdeacf");
    EXPECT_EQ(TakeAll(other.get(), "TIGHT"), "bdeacf");
}

// A held segment is off the queue for completeness too: the rest of its logical message is not
// complete without it, yet never listed or purged as incomplete while it is held.
TEST_P(StoreContract, AHeldSegmentIsNotOnTheQueueYetItsMessageIsNeverIncomplete) {
    Put(Segment(5, 0, "abc", false));
    Put(Segment(5, 3, "d", true));
    auto holder = Open();
    Match last = Held();
    last.group_id = Id(5, 'G');
    last.offset = 3;
    StoredMessage out;
    ASSERT_EQ(GetNow(&out, last, holder.get()), Status::Ok);
    ASSERT_EQ(out.data, "d");
    Match complete;
    complete.complete_start_only = true;
    EXPECT_EQ(GetNow(&out, complete), Status::NoMessage);
    std::vector<StoredMessage> incomplete;
    ASSERT_EQ(session_->Incomplete(kQueue, 0s, &incomplete), Status::Ok);
    EXPECT_TRUE(incomplete.empty());
    int64_t removed = -1;
    ASSERT_EQ(session_->PurgeIncomplete(kQueue, 0s, &removed), Status::Ok);
    EXPECT_EQ(removed, 0);
    ASSERT_EQ(holder->Backout(), Status::Ok) << holder->LastError();
    ASSERT_EQ(GetNow(&out, complete), Status::Ok);
    EXPECT_EQ(out.data, "abc");
}

// A holder that dies leaves what it held to the others: another session's get finds it back in
// its place. In-process sessions die with their process, so there the holder is a session
// destroyed without a commit; for the other stores it is a process killed while it holds.
TEST_P(StoreContract, ADeadHoldersMessagesGoBackInTheirPlaces) {
    Put(Msg(1, 0, "first"));
    Put(Msg(2, 0, "second"));
    std::unique_ptr<Session> holder;
    std::unique_ptr<testdata::Child> process;
    if (GetParam() == Kind::Memory) {
        holder = Open();
        StoredMessage out;
        ASSERT_EQ(GetNow(&out, Held(), holder.get()), Status::Ok);
        ASSERT_EQ(out.data, "first");
    } else {
        process = std::make_unique<testdata::Child>(
            std::vector<std::string>{MQI_PEER, "hold", qmgr_, kQueue, "1"}, PeerEnv());
        ASSERT_TRUE(process->started());
        std::string line;
        ASSERT_TRUE(process->ReadLine(&line)) << "the holder ended without holding";
        ASSERT_EQ(line, "held first");
    }
    EXPECT_EQ(Depth(), 1);
    EXPECT_EQ(Browsed(), "second");
    if (holder) {
        holder.reset();
    } else {
        process->Kill();
        EXPECT_EQ(process->Wait(), 128 + SIGKILL);
    }
    // The others find it once they see the holder gone (at once, or after their fallback look).
    StoredMessage out;
    ASSERT_EQ(session_->Get(kQueue, ById(1), Clock::now() + kLong, kRemove, &out, nullptr),
              Status::Ok)
        << session_->LastError();
    EXPECT_EQ(out.data, "first");
    EXPECT_EQ(out.backout_count, 1) << "a dead holder's unit is backed out";
    EXPECT_EQ(TakeAll(), "second");
}

// A get waits until a put (of another session) gives it a message it can take, is woken for
// that put rather than found by a later look, and a put it cannot take does not end its wait.
TEST_P(StoreContract, AWaitingGetIsWokenByAPutItCanTakeAndOnlyByThat) {
    auto waiter = OpenWithoutPoll();
    WaitingGet get(*waiter, ById(7));
    ASSERT_TRUE(AwaitWaitingGets());
    auto other = Open();
    Put(Msg(8, 0, "not for it"), other.get());
    EXPECT_TRUE(AwaitWaitingGets()) << "a put it cannot take ended the wait";
    EXPECT_FALSE(get.answered());
    const auto put_at = Clock::now();
    Put(Msg(7, 0, "for it"), other.get());
    const bool woken = get.AwaitAnswer("the put woke the get");
    RecordProperty("wake_us", std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                                                 Clock::now() - put_at).count()));
    ASSERT_TRUE(woken) << "the put did not wake the get";
    EXPECT_EQ(get.Answer(), Status::Ok) << waiter->LastError();
    EXPECT_EQ(get.got.data, "for it");
    EXPECT_EQ(TakeAll(), "not for it");
}

// Interrupt makes a waiting get look at its cancel flag: without the flag it waits on (and takes
// a later put), with it the get answers Cancelled; the session stays good for the next get.
TEST_P(StoreContract, InterruptEndsAWaitOnlyWhenItsCancelFlagIsRaised) {
    auto waiter = OpenWithoutPoll();
    std::atomic<bool> cancel{false};
    std::atomic<Status> st{Status::Error};
    StoredMessage got;
    auto wait_in_thread = [&] {
        std::thread t([&] {
            st = waiter->Get(kQueue, {}, Clock::time_point::max(), kRemove, &got, &cancel);
        });
        EXPECT_TRUE(AwaitWaitingGets());
        return t;
    };
    std::thread t = wait_in_thread();
    waiter->Interrupt();
    Put(Msg(1, 0, "after the wake"));
    t.join();
    EXPECT_EQ(st.load(), Status::Ok) << waiter->LastError();
    EXPECT_EQ(got.data, "after the wake");
    t = wait_in_thread();
    cancel = true;
    waiter->Interrupt();
    t.join();
    EXPECT_EQ(st.load(), Status::Cancelled);
    cancel = false;
    EXPECT_EQ(waiter->Get(kQueue, {}, Clock::now() + 50ms, kRemove, &got, &cancel), Status::NoMessage)
        << "a wake left from before must not end a later get badly";
    Put(Msg(2, 0, "still good"));
    EXPECT_EQ(TakeAll(waiter.get()), "still good");
}

// A get with nothing to take ends with NoMessage at its deadline, not before it; one whose
// deadline has passed looks once.
TEST_P(StoreContract, AWaitEndsWithNoMessageAtItsDeadlineNotBefore) {
    StoredMessage got;
    const auto start = Clock::now();
    EXPECT_EQ(session_->Get(kQueue, {}, start + 150ms, kRemove, &got, nullptr), Status::NoMessage);
    EXPECT_GE(Clock::now() - start, 150ms);
    Put(Msg(1, 0, "there"));
    ASSERT_EQ(session_->Get(kQueue, {}, start, kRemove, &got, nullptr), Status::Ok);
    EXPECT_EQ(got.data, "there");
}

// BackoutCount is 0 from a put, one higher for each backout of the held message, returned by
// every get and browse, and kept with the message by another session and a store opened again.
TEST_P(StoreContract, EveryBackoutOfAHeldMessageCountsAndTheCountIsKept) {
    Put(Msg(1, 0, "a"));
    std::vector<StoredMessage> list;
    ASSERT_EQ(session_->Browse(kQueue, &list), Status::Ok);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].backout_count, 0);
    StoredMessage got;
    for (int n = 0; n < 2; ++n) {
        ASSERT_EQ(GetNow(&got, Held()), Status::Ok);
        EXPECT_EQ(got.backout_count, n);
        ASSERT_EQ(session_->Backout(), Status::Ok) << session_->LastError();
    }
    ASSERT_EQ(session_->Browse(kQueue, &list), Status::Ok);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].backout_count, 2);
    // Every session closed, the store opened again: a persistent message keeps its count.
    session_.reset();
    session_ = Open();
    ASSERT_TRUE(session_);
    ASSERT_EQ(GetNow(&got), Status::Ok) << session_->LastError();
    EXPECT_EQ(got.data, "a");
    EXPECT_EQ(got.backout_count, 2);
}

// A put under syncpoint counts in the depth (and against max_depth) at once, yet no get or
// browse sees it, its own session's included, until Commit, which puts it in its arrival's
// place; Backout removes it, off the depth.
TEST_P(StoreContract, UncommittedPutsCountUnseenUntilCommitAndBackoutRemovesThem) {
    ASSERT_EQ(session_->Define("UOW", QueueAttrs{3, 100}), Status::Ok);
    auto other = Open();
    auto put_uncommitted = [&](int n, const char* data) {
        StoredMessage m = Msg(n, 0, data);
        ASSERT_EQ(session_->Put("UOW", m, true), Status::Ok) << session_->LastError();
    };
    put_uncommitted(1, "u1");
    put_uncommitted(2, "u2");
    Put(Msg(3, 0, "c"), other.get(), "UOW");
    EXPECT_EQ(Depth("UOW"), 3);
    StoredMessage full = Msg(4);
    EXPECT_EQ(other->Put("UOW", full), Status::QueueFull) << "the uncommitted puts count";
    EXPECT_EQ(Browsed("UOW"), "c");
    StoredMessage got;
    EXPECT_EQ(GetNow(&got, ById(1), nullptr, kRemove, "UOW"), Status::NoMessage);
    EXPECT_EQ(GetNow(&got, ById(2), other.get(), kRemove, "UOW"), Status::NoMessage);
    ASSERT_EQ(session_->Backout(), Status::Ok) << session_->LastError();
    EXPECT_EQ(Depth("UOW"), 1);
    EXPECT_EQ(Browsed("UOW"), "c");
    put_uncommitted(5, "u5");
    Put(Msg(6, 0, "d"), other.get(), "UOW");
    ASSERT_EQ(session_->Commit(), Status::Ok) << session_->LastError();
    EXPECT_EQ(Depth("UOW"), 3);
    EXPECT_EQ(TakeAll(other.get(), "UOW"), "cu5d") << "a committed put keeps its arrival's place";
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreContract,
                         ::testing::Values(Kind::Memory, Kind::File, Kind::Postgres), KindName);

}  // namespace
}  // namespace zotmq
