// The machine-local store at the message-store interface: files and names, the operations,
// wake-ups, and several processes sharing one data directory.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "qmgr/stores/file/schema.h"
#include "qmgr/stores/file/statements.h"
#include "qmgr/stores/file_store.h"
#include "qmgr/store.h"
#include "tests/qmgr/file/file_test_data.h"
#include "tests/qmgr/file/sync_recording_vfs.h"
#include "tests/support/payload.h"
#include "tests/support/wait_until.h"

namespace zotmq {
namespace {

namespace fs = std::filesystem;
using testdata::Child;
using testdata::IdOf;
using testdata::Make;

const std::string kPeer = FILE_STORE_PEER;
constexpr auto kLong = std::chrono::seconds(30);  // generous bound for waits that must end

// Until `n` gets of this process wait for a message: a put made then must wake them. Bounded, so
// that a get that never waits fails the test instead of hanging it.
bool AwaitWaitingGets(int n = 1) {
    const auto until = Clock::now() + kLong;
    while (FileStoreWaitingGets() < n) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A fresh directory per test, removed afterwards.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "zotmq-file-XXXXXX").string();
        path_ = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

std::unique_ptr<Session> Open(const std::string& dir, const std::string& qmgr = "QM1") {
    Status st = Status::Error;
    std::string error;
    auto s = OpenFileSession(dir, qmgr, &st, &error);
    EXPECT_EQ(st, Status::Ok) << error;
    return s;
}

Status TakeAny(Session& s, const std::string& q, StoredMessage* out, const Match& m = {}) {
    return s.Get(q, m, Clock::now(), nullptr, out, nullptr);
}

std::vector<std::string> Bodies(Session& s, const std::string& q) {
    std::vector<StoredMessage> list;
    EXPECT_EQ(s.Browse(q, &list), Status::Ok);
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.data);
    return out;
}

class FileStore : public ::testing::Test {
protected:
    void SetUp() override {
        session_ = Open(dir_.path());
        ASSERT_TRUE(session_);
        ASSERT_EQ(session_->Define("Q", QueueAttrs{}), Status::Ok);
    }
    StoredMessage Msg(const std::string& body, int priority = 0) {
        StoredMessage m;
        m.priority = priority;
        m.data = body;
        return m;
    }
    void PutBody(const std::string& body, int priority = 0) {
        StoredMessage m = Msg(body, priority);
        ASSERT_EQ(session_->Put("Q", m), Status::Ok) << session_->LastError();
    }

    TempDir dir_;
    std::unique_ptr<Session> session_;
};

// ---- Names and files ----

TEST(FileStoreNames, EncodingKeepsEveryNameInsideTheDirectory) {
    struct Case {
        std::string name;
        std::string file;  // empty: refused
    };
    const Case cases[] = {
        {"QM1", "QM1.qmgr.db"},
        {"QM.A_b9", "QM.A_b9.qmgr.db"},
        {"", "%.qmgr.db"},
        {".", "%2E.qmgr.db"},
        {"..", "%2E..qmgr.db"},
        {"../etc", "%2E.%2Fetc.qmgr.db"},
        {"/etc/passwd", "%2Fetc%2Fpasswd.qmgr.db"},
        {"a/b", "a%2Fb.qmgr.db"},
        {"a%2Fb", "a%252Fb.qmgr.db"},
        {"a%", "a%25.qmgr.db"},
        {std::string("a\0b", 3), "a%00b.qmgr.db"},
        {"a b\n", "a%20b%0A.qmgr.db"},
        {"\xC3\xA9", "%C3%A9.qmgr.db"},
        {std::string(48, '/'), std::string() + [] {
             std::string s;
             for (int i = 0; i < 48; ++i) s += "%2F";
             return s;
         }() + ".qmgr.db"},
        {std::string(100, '/'), ""},
    };
    std::set<std::string> seen;
    for (const auto& c : cases) {
        SCOPED_TRACE("name '" + c.name + "'");
        const std::string file = FileStoreDbName(c.name);
        EXPECT_EQ(file, c.file);
        if (file.empty()) continue;
        EXPECT_EQ(file.find('/'), std::string::npos);
        EXPECT_NE(file.front(), '.');
        EXPECT_TRUE(seen.insert(file).second) << "two names share " << file;
    }
}

TEST(FileStoreNames, HostileNamesCreateFilesOnlyInTheDataDirectory) {
    TempDir top;
    const std::string data = top.path() + "/data";
    const std::string names[] = {"..", ".", "../x", "/tmp/x", "a/../../b", "%2E%2E", ""};
    for (const auto& n : names) {
        auto s = Open(data, n);
        ASSERT_TRUE(s) << n;
        ASSERT_EQ(s->Define("Q", QueueAttrs{}), Status::Ok);
        StoredMessage m;
        m.data = "x";
        ASSERT_EQ(s->Put("Q", m), Status::Ok);
    }
    // Only the data directory beside nothing else, and in it only plain files named after
    // the encoded names.
    std::vector<std::string> top_entries;
    for (const auto& e : fs::directory_iterator(top.path())) {
        top_entries.push_back(e.path().filename().string());
    }
    EXPECT_EQ(top_entries, std::vector<std::string>{"data"});
    std::set<std::string> allowed;
    for (const auto& n : names) {
        const std::string db = FileStoreDbName(n);
        for (const char* suffix : {"", "-wal", "-shm", ".wake"}) allowed.insert(db + suffix);
    }
    for (const auto& e : fs::directory_iterator(data)) {
        EXPECT_TRUE(e.is_regular_file()) << e.path();
        EXPECT_TRUE(allowed.count(e.path().filename().string())) << e.path();
    }
}

TEST(FileStoreNames, UnusableNameIsRefusedWithAClearError) {
    TempDir dir;
    Status st = Status::Ok;
    std::string error;
    auto s = OpenFileSession(dir.path(), std::string(100, '%'), &st, &error);
    EXPECT_FALSE(s);
    EXPECT_EQ(st, Status::Error);
    EXPECT_NE(error.find("name"), std::string::npos) << error;
}

TEST(FileStoreFiles, DataDirectoryAndFilesArePrivateWhateverTheUmask) {
    TempDir top;
    const std::string data = top.path() + "/a/b/data";
    const mode_t old = umask(0);
    auto s = Open(data);
    umask(old);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->Define("Q", QueueAttrs{}), Status::Ok);
    StoredMessage m;
    ASSERT_EQ(s->Put("Q", m), Status::Ok);
    auto mode = [](const std::string& p) {
        struct stat sb{};
        EXPECT_EQ(stat(p.c_str(), &sb), 0) << p;
        return sb.st_mode & 0777;
    };
    for (const char* d : {"/a", "/a/b", "/a/b/data"}) {
        EXPECT_EQ(mode(top.path() + d), 0700u) << d;
    }
    const std::string db = data + "/" + FileStoreDbName("QM1");
    for (const char* suffix : {"", "-wal", "-shm", ".wake"}) {
        EXPECT_EQ(mode(db + suffix), 0600u) << suffix;
    }
    // And the database is in WAL mode, which the durability and concurrency rest on.
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(h, "PRAGMA journal_mode", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
    sqlite3_finalize(st);
    sqlite3_close(h);
}

TEST(FileStoreFiles, DataDirectoryThatIsAFileIsReportedNotCreated) {
    TempDir top;
    const std::string path = top.path() + "/file";
    std::fclose(std::fopen(path.c_str(), "w"));
    Status st = Status::Ok;
    std::string error;
    auto s = OpenFileSession(path, "QM1", &st, &error);
    EXPECT_FALSE(s);
    EXPECT_EQ(st, Status::Broken);
    EXPECT_FALSE(error.empty());
}

// In a directory everyone may write to (as /tmp, where the per-user fallback lives), another
// user could have made the data directory in advance, or a link to one of theirs: it is used only
// as the user's own real directory that no one else may write to. (A directory of another
// user cannot be made here without privileges; the same check refuses it.)
TEST(FileStoreFiles, DataDirectoryInASharedDirectoryMustBeTheUsersOwnPrivateOne) {
    TempDir top;
    ASSERT_EQ(chmod(top.path().c_str(), 01777), 0);
    TempDir elsewhere;
    struct Case {
        const char* what;
        std::string name;                // in `top`
        std::function<void(const std::string&)> make;  // prepares the path; null: nothing
        std::string given_suffix;        // appended to the path given to the store
        const char* refusal;             // expected in the error; null: accepted
    };
    auto dir_with_mode = [](mode_t mode) {
        return [mode](const std::string& p) {
            ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
            ASSERT_EQ(chmod(p.c_str(), mode), 0);  // past the umask
        };
    };
    auto link_to = [&](const std::string& p) {
        ASSERT_EQ(symlink(elsewhere.path().c_str(), p.c_str()), 0);
    };
    const Case cases[] = {
        {"made by the store", "fresh", nullptr, "", nullptr},
        {"the user's private directory", "private", dir_with_mode(0700), "", nullptr},
        {"readable by others", "readable", dir_with_mode(0755), "", nullptr},
        {"writable by everyone", "open", dir_with_mode(0777), "", "other users may write"},
        {"writable by the group", "group", dir_with_mode(0770), "", "other users may write"},
        {"a symbolic link", "link", link_to, "", "symbolic link"},
        {"a symbolic link, given with a slash", "link2", link_to, "/", "symbolic link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = top.path() + "/" + c.name;
        if (c.make) c.make(path);
        Status st = Status::Ok;
        std::string error;
        auto s = OpenFileSession(path + c.given_suffix, "QM1", &st, &error);
        if (c.refusal == nullptr) {
            EXPECT_TRUE(s) << error;
            continue;
        }
        EXPECT_FALSE(s);
        EXPECT_EQ(st, Status::Error);
        EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
        EXPECT_NE(error.find(path), std::string::npos) << "names the directory: " << error;
        EXPECT_FALSE(fs::exists(elsewhere.path() + "/" + FileStoreDbName("QM1")))
            << "nothing created through the link";
    }
}

// Anywhere else too, a data directory that others may write to, or that another user owns, is
// someone else's to change; a link the user made to a directory of their own stands.
TEST(FileStoreFiles, DataDirectoryOthersMayChangeIsRefusedWhereverItIs) {
    TempDir mine;  // private to this user
    TempDir target;
    struct Case {
        const char* what;
        mode_t mode;             // of the directory made for the case
        bool other_owner;        // given to another user (needs root)
        bool through_link;       // the store is given a link to it
        const char* refusal;     // expected in the error; null: accepted
    };
    const Case cases[] = {
        {"private", 0700, false, false, nullptr},
        {"readable by others", 0755, false, false, nullptr},
        {"a link to a private directory", 0700, false, true, nullptr},
        {"writable by everyone", 0777, false, false, "other users may write"},
        {"writable by the group", 0770, false, false, "other users may write"},
        {"a link to one writable by everyone", 0777, false, true, "other users may write"},
        {"owned by another user", 0700, true, false, "belongs to another user"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.other_owner && geteuid() != 0) {
            std::printf("skipped \"%s\": making a directory of another user needs root\n", c.what);
            continue;
        }
        const std::string dir = (c.through_link ? target.path() : mine.path()) + "/d" +
                                std::to_string(n);
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
        if (c.other_owner) {
            ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
        }
        std::string given = dir;
        if (c.through_link) {
            given = mine.path() + "/link" + std::to_string(n);
            ASSERT_EQ(symlink(dir.c_str(), given.c_str()), 0);
        }
        ++n;
        Status st = Status::Ok;
        std::string error;
        auto s = OpenFileSession(given, "QM1", &st, &error);
        if (c.refusal == nullptr) {
            EXPECT_TRUE(s) << error;
            continue;
        }
        EXPECT_FALSE(s);
        EXPECT_EQ(st, Status::Error);
        EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
        EXPECT_NE(error.find(given), std::string::npos) << "names the directory: " << error;
        EXPECT_FALSE(fs::exists(dir + "/" + FileStoreDbName("QM1"))) << "nothing created";
    }
}

// A queue manager never created, in a data directory that holds another one: the open is
// refused and leaves no file of its own behind (a mistyped name must not become a store).
TEST_F(FileStore, NeverCreatedQueueManagerBesideAnotherIsRefusedAndNothingIsMade) {
    auto files = [&] {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_.path())) names.insert(e.path().filename().string());
        return names;
    };
    const std::set<std::string> before = files();
    ASSERT_TRUE(before.count(FileStoreDbName("QM1"))) << "the fixture's queue manager is there";
    Status st = Status::Ok;
    std::string error;
    EXPECT_FALSE(OpenFileSession(dir_.path(), "NEVER", &st, &error, false));
    EXPECT_EQ(st, Status::UnknownQMgr) << error;
    EXPECT_NE(error.find("NEVER does not exist in " + dir_.path()), std::string::npos) << error;
    EXPECT_EQ(files(), before);
}

TEST(FileStoreFiles, StoreFromANewerVersionIsRefused) {
    TempDir dir;
    { ASSERT_TRUE(Open(dir.path())); }
    sqlite3* db = nullptr;
    const std::string path = dir.path() + "/" + FileStoreDbName("QM1");
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version=99", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    Status st = Status::Ok;
    std::string error;
    EXPECT_FALSE(OpenFileSession(dir.path(), "QM1", &st, &error));
    EXPECT_EQ(st, Status::Error);
    EXPECT_NE(error.find("newer"), std::string::npos) << error;
}

// Turns a store of today into one of version 10: full indexes, and what units of work hold in
// a table of its own.
#define ZOT_BEFORE_11                                                                          \
    "DROP INDEX messages_holder; DROP INDEX messages_order; DROP INDEX messages_msg_id; "      \
    "DROP INDEX messages_correl_id; DROP INDEX messages_group; "                              \
    "ALTER TABLE messages DROP COLUMN holder; ALTER TABLE messages DROP COLUMN put; "         \
    "CREATE INDEX messages_order ON messages(queue, priority DESC, arrival); "                \
    "CREATE INDEX messages_msg_id ON messages(queue, msg_id, priority DESC, arrival); "       \
    "CREATE INDEX messages_correl_id ON messages(queue, correl_id, priority DESC, arrival) "  \
    "WHERE correl_id != " ZOT_NO_ID "; "                                                      \
    "CREATE INDEX messages_group ON messages(queue, group_id, seq, seg_offset) "              \
    "WHERE group_id != " ZOT_NO_ID "; "                                                       \
    "CREATE TABLE held(id INTEGER PRIMARY KEY, owner INTEGER NOT NULL, queue INTEGER NOT NULL, " \
    "arrival INTEGER NOT NULL, priority INTEGER NOT NULL, msg_id BLOB NOT NULL, "             \
    "correl_id BLOB NOT NULL, group_id BLOB NOT NULL, seq INTEGER NOT NULL, "                 \
    "seg_offset INTEGER NOT NULL, flags INTEGER NOT NULL, persistence INTEGER NOT NULL, "     \
    "stored_ms INTEGER NOT NULL, descriptor BLOB NOT NULL, data BLOB NOT NULL, "              \
    "backout_count INTEGER NOT NULL DEFAULT 0, put INTEGER NOT NULL DEFAULT 0, "             \
    "payload INTEGER NOT NULL DEFAULT 0, data_length INTEGER NOT NULL DEFAULT 0); "           \
    "CREATE INDEX held_owner ON held(owner); "

// Stores of versions 1 (no default persistence), 2 (full CorrelId and GroupId indexes) and 3,
// none with the tables of units of work, 4 (an exact depth in the queue's row), 5 (no
// BackoutCount, backout queue or puts under syncpoint), 6 (every message's data in its row),
// 7 (no InhibitGet, InhibitPut or owners of temporary queues), 8 (no record of open handles)
// and 10 (held messages in a table of their own) are upgraded in place on open, their
// messages, depth and BackoutCount kept.
TEST(FileStoreFiles, StoresOfEarlierVersionsAreUpgradedWithTheirMessagesKept) {
#define ZOT_BEFORE_10                                                                          \
    ZOT_BEFORE_11 "ALTER TABLE queues DROP COLUMN last_put_ms; ALTER TABLE queues DROP COLUMN last_get_ms; "  \
    "DROP TABLE opens; "
#define ZOT_BEFORE_8                                                                           \
    ZOT_BEFORE_10 "ALTER TABLE queues DROP COLUMN inhibit_get; ALTER TABLE queues DROP COLUMN inhibit_put; " \
    "ALTER TABLE queues DROP COLUMN owner; "
#define ZOT_BEFORE_7                                                                           \
    ZOT_BEFORE_8 "UPDATE messages SET data = (SELECT data FROM payloads WHERE id = payload) WHERE payload "  \
    "!= 0; DROP TABLE payloads; ALTER TABLE messages DROP COLUMN payload; ALTER TABLE messages DROP " \
    "COLUMN data_length; ALTER TABLE held DROP COLUMN payload; ALTER TABLE held DROP COLUMN "   \
    "data_length; "
#define ZOT_BEFORE_6                                                                           \
    ZOT_BEFORE_7 "ALTER TABLE queues DROP COLUMN backout_threshold; ALTER TABLE queues DROP COLUMN "     \
    "backout_queue; ALTER TABLE messages DROP COLUMN backout_count; "
#define ZOT_HELD_BEFORE_6 "ALTER TABLE held DROP COLUMN backout_count; ALTER TABLE held DROP COLUMN put; "
    const char* kDowngrade[] = {
        ZOT_BEFORE_6 "DROP TABLE held; DROP TABLE owners; ALTER TABLE queues DROP COLUMN def_persistence; "
        "ALTER TABLE queues RENAME COLUMN depth_bound TO depth; PRAGMA user_version=1",
        ZOT_BEFORE_6 "DROP TABLE held; DROP TABLE owners; "
        "ALTER TABLE queues RENAME COLUMN depth_bound TO depth; PRAGMA user_version=2",
        ZOT_BEFORE_6 "DROP TABLE held; DROP TABLE owners; "
        "ALTER TABLE queues RENAME COLUMN depth_bound TO depth; PRAGMA user_version=3",
        ZOT_BEFORE_6 ZOT_HELD_BEFORE_6 "ALTER TABLE queues RENAME COLUMN depth_bound TO depth; PRAGMA user_version=4",
        ZOT_BEFORE_6 ZOT_HELD_BEFORE_6 "PRAGMA user_version=5",
        ZOT_BEFORE_7 "PRAGMA user_version=6",
        ZOT_BEFORE_8 "PRAGMA user_version=7",
        ZOT_BEFORE_10 "PRAGMA user_version=8",
        "",
        ZOT_BEFORE_11 "PRAGMA user_version=10"};
#undef ZOT_BEFORE_10
#undef ZOT_BEFORE_8
#undef ZOT_BEFORE_7
#undef ZOT_BEFORE_6
#undef ZOT_HELD_BEFORE_6
    // Longer than a row keeps, as a version 6 store held such data.
    const std::string two(5000, 't');
    Match held;
    held.syncpoint = true;
    StoredMessage out;
    for (int version : {1, 2, 3, 4, 5, 6, 7, 8, 10}) {
        SCOPED_TRACE("version " + std::to_string(version));
        // Only a store of version 6 or later had a BackoutCount to keep.
        const int32_t counted = version >= 6 ? 1 : 0;
        TempDir dir;
        {
            auto s = Open(dir.path());
            ASSERT_TRUE(s);
            ASSERT_EQ(s->Define("Q", QueueAttrs{}), Status::Ok);
            for (const std::string& body : {std::string("one"), two}) {
                StoredMessage m;
                m.data = body;
                ASSERT_EQ(s->Put("Q", m), Status::Ok) << s->LastError();
            }
            ASSERT_EQ(TakeAny(*s, "Q", &out, held), Status::Ok) << s->LastError();
            ASSERT_EQ(s->Backout(), Status::Ok) << s->LastError();
        }
        const std::string path = dir.path() + "/" + FileStoreDbName("QM1");
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, kDowngrade[version - 1], nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close(db);

        auto s = Open(dir.path());
        ASSERT_TRUE(s);
        QueueAttrs a;
        ASSERT_EQ(s->Lookup("Q", &a), Status::Ok);
        EXPECT_EQ(a.def_persistence, 0);
        EXPECT_FALSE(a.inhibit_get || a.inhibit_put) << "gets and puts allowed, as before";
        std::vector<QueueInfo> list;
        ASSERT_EQ(s->ListQueues(&list), Status::Ok);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].depth, 2);
        ASSERT_EQ(TakeAny(*s, "Q", &out, held), Status::Ok) << s->LastError();
        EXPECT_EQ(out.data, "one");
        EXPECT_EQ(out.backout_count, counted);
        ASSERT_EQ(s->Backout(), Status::Ok) << s->LastError();
        EXPECT_EQ(Bodies(*s, "Q"), (std::vector<std::string>{"one", two}));
        // The backout's count outlives the session.
        s.reset();
        s = Open(dir.path());
        ASSERT_TRUE(s);
        ASSERT_EQ(TakeAny(*s, "Q", &out, held), Status::Ok) << s->LastError();
        EXPECT_EQ(out.backout_count, counted + 1);
        ASSERT_EQ(s->Commit(), Status::Ok);
        ASSERT_EQ(TakeAny(*s, "Q", &out), Status::Ok) << s->LastError();
        EXPECT_EQ(out.data, two);
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        sqlite3_stmt* v = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &v, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(v), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_int(v, 0), filestore::kSchemaVersion);
        sqlite3_finalize(v);
        sqlite3_close(db);
    }
}

// A store of version 10 whose held table holds a dead owner's units of work: a message it got
// (long data, counted once already) and one it put. After the upgrade both are held in
// place by the same owner, out of the depth, and the first get backs them out: the got one
// comes back counted once more, the put one is gone, its payload with it.
TEST(FileStoreFiles, HeldMessagesOfAnEarlierVersionComeBackWithTheirOwner) {
    TempDir dir;
    const std::string got(5000, 'g');
    {
        auto s = Open(dir.path());
        ASSERT_TRUE(s);
        ASSERT_EQ(s->Define("Q", QueueAttrs{}), Status::Ok);
        for (const std::string& body : {std::string("first"), got, std::string("put")}) {
            StoredMessage m;
            m.data = body;
            ASSERT_EQ(s->Put("Q", m), Status::Ok) << s->LastError();
        }
    }
    const std::string path = dir.path() + "/" + FileStoreDbName("QM1");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const char* to_held = ZOT_BEFORE_11
        "INSERT INTO owners(id, pid) VALUES(999, 0);"
        "INSERT INTO held(owner, queue, arrival, priority, msg_id, correl_id, group_id, seq,"
        " seg_offset, flags, persistence, stored_ms, descriptor, data, backout_count, put,"
        " payload, data_length) SELECT 999, queue, arrival, priority, msg_id, correl_id,"
        " group_id, seq, seg_offset, flags, persistence, stored_ms, descriptor, data,"
        " CASE WHEN payload != 0 THEN 1 ELSE 0 END, CASE WHEN data = CAST('put' AS BLOB) THEN 1 ELSE 0 END,"
        " payload, data_length FROM messages WHERE data != CAST('first' AS BLOB) ORDER BY id DESC;"
        "DELETE FROM messages WHERE data != CAST('first' AS BLOB); PRAGMA user_version=10";
    ASSERT_EQ(sqlite3_exec(db, to_held, nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);

    auto s = Open(dir.path());
    ASSERT_TRUE(s);
    int64_t puts = -1, gets = -1;
    ASSERT_EQ(s->Uncommitted("Q", &puts, &gets), Status::Ok) << s->LastError();
    EXPECT_EQ(std::make_pair(puts, gets), std::make_pair(int64_t{1}, int64_t{1}));
    std::vector<QueueInfo> list;
    ASSERT_EQ(s->ListQueues(&list), Status::Ok);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].depth, 2) << "the uncommitted put counts, the held get does not";
    EXPECT_EQ(Bodies(*s, "Q"), std::vector<std::string>{"first"});
    StoredMessage out;
    ASSERT_EQ(TakeAny(*s, "Q", &out), Status::Ok) << s->LastError();
    EXPECT_EQ(out.data, "first");
    ASSERT_EQ(TakeAny(*s, "Q", &out), Status::Ok) << s->LastError();
    EXPECT_EQ(out.data, got);
    EXPECT_EQ(out.backout_count, 2);
    EXPECT_EQ(TakeAny(*s, "Q", &out), Status::NoMessage);
    s.reset();
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* c = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT (SELECT count(*) FROM messages) + (SELECT count(*)"
                                     " FROM payloads) + (SELECT count(*) FROM sqlite_master"
                                     " WHERE name LIKE 'held%')", -1, &c, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(c), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(c, 0), 0) << "rows, payloads or the old table left behind";
    sqlite3_finalize(c);
    sqlite3_close(db);
}
#undef ZOT_BEFORE_11

// A store written by the first schema (every index full) opens, keeps its messages and is
// brought up to date: the CorrelId and GroupId indexes become partial.
TEST(FileStoreFiles, StoreOfTheFirstSchemaIsUpgradedInPlace) {
    TempDir dir;
    const std::string path = dir.path() + "/" + FileStoreDbName("QM1");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const char* v1 = R"sql(
PRAGMA journal_mode=WAL;
CREATE TABLE queues(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE,
  max_depth INTEGER NOT NULL, max_msg_length INTEGER NOT NULL,
  depth INTEGER NOT NULL DEFAULT 0, next_arrival INTEGER NOT NULL DEFAULT 1);
CREATE TABLE messages(id INTEGER PRIMARY KEY, queue INTEGER NOT NULL, arrival INTEGER NOT NULL,
  priority INTEGER NOT NULL, msg_id BLOB NOT NULL, correl_id BLOB NOT NULL,
  group_id BLOB NOT NULL, seq INTEGER NOT NULL, seg_offset INTEGER NOT NULL,
  flags INTEGER NOT NULL, persistence INTEGER NOT NULL, stored_ms INTEGER NOT NULL,
  descriptor BLOB NOT NULL, data BLOB NOT NULL);
CREATE INDEX messages_order ON messages(queue, priority DESC, arrival);
CREATE INDEX messages_msg_id ON messages(queue, msg_id, priority DESC, arrival);
CREATE INDEX messages_correl_id ON messages(queue, correl_id, priority DESC, arrival);
CREATE INDEX messages_group ON messages(queue, group_id, seq, seg_offset);
INSERT INTO queues VALUES(1, 'Q', 5000, 4194304, 1, 2);
INSERT INTO messages VALUES(1, 1, 1, 0, zeroblob(24),
  x'010000000000000000000000000000000000000000000000', zeroblob(24),
  1, 0, 0, 1, 0, x'', 'kept');
PRAGMA user_version=1;
)sql";
    ASSERT_EQ(sqlite3_exec(db, v1, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);

    auto s = Open(dir.path());
    ASSERT_TRUE(s);
    Match by_correl;
    Id24 correl{};
    correl[0] = 1;
    by_correl.correl_id = correl;
    StoredMessage got;
    ASSERT_EQ(TakeAny(*s, "Q", &got, by_correl), Status::Ok) << s->LastError();
    EXPECT_EQ(got.data, "kept");
    QueueAttrs attrs;
    EXPECT_EQ(s->Lookup("Q", &attrs), Status::Ok) << s->LastError();
    EXPECT_EQ(attrs.def_persistence, 0);
    s.reset();

    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    auto one = [&](const char* sql) {
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sql;
        std::string text;
        if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr) {
            text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        }
        sqlite3_finalize(st);
        return text;
    };
    EXPECT_EQ(one("PRAGMA user_version"), std::to_string(filestore::kSchemaVersion));
    for (const char* index : {"messages_correl_id", "messages_group"}) {
        const std::string sql =
            std::string("SELECT sql FROM sqlite_master WHERE name = '") + index + "'";
        EXPECT_NE(one(sql.c_str()).find(" WHERE "), std::string::npos) << index;
    }
    EXPECT_EQ(one("PRAGMA integrity_check"), "ok");
    sqlite3_close(db);
}

TEST(FileStoreFiles, SeveralProcessesCreatingOneStoreAtOnceAllSucceed) {
    TempDir dir;
    std::vector<std::unique_ptr<Child>> kids;
    for (int i = 0; i < 8; ++i) {
        kids.push_back(std::make_unique<Child>(
            std::vector<std::string>{kPeer, "open", dir.path(), "QM1", "Q"}));
        ASSERT_TRUE(kids.back()->started());
    }
    for (auto& k : kids) EXPECT_EQ(k->Wait(), 0);
    auto s = Open(dir.path());
    std::vector<QueueInfo> queues;
    ASSERT_EQ(s->ListQueues(&queues), Status::Ok);
    ASSERT_EQ(queues.size(), 1u);
    EXPECT_EQ(queues[0].depth, 8);
}

// ---- Operations ----

TEST_F(FileStore, DefineLookupAndListKeepAttributesAcrossSessions) {
    EXPECT_EQ(session_->Define("Q", QueueAttrs{1, 2}), Status::Exists);
    EXPECT_EQ(session_->Define("R/%.x", QueueAttrs{7, 99}), Status::Ok);
    QueueAttrs a;
    EXPECT_EQ(session_->Lookup("NONE", &a), Status::UnknownQueue);
    session_.reset();
    auto s = Open(dir_.path());
    ASSERT_EQ(s->Lookup("Q", &a), Status::Ok);
    EXPECT_EQ(a.max_depth, QueueAttrs{}.max_depth);
    EXPECT_EQ(a.max_msg_length, QueueAttrs{}.max_msg_length);
    ASSERT_EQ(s->Lookup("R/%.x", &a), Status::Ok);
    EXPECT_EQ(a.max_depth, 7);
    EXPECT_EQ(a.max_msg_length, 99);
    std::vector<QueueInfo> list;
    ASSERT_EQ(s->ListQueues(&list), Status::Ok);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].name, "Q");
    EXPECT_EQ(list[1].name, "R/%.x");
    // Another queue manager in the same directory is another store.
    auto other = Open(dir_.path(), "QM2");
    EXPECT_EQ(other->Lookup("Q", &a), Status::UnknownQueue);
}

// A store with queue Q whose file writes and syncs are recorded; `wal_` is its log's path.
class FileStoreWrites : public ::testing::Test {
protected:
    void SetUp() override {
        s_ = Open(dir_.path());
        ASSERT_TRUE(s_);
        ASSERT_EQ(s_->Define("Q", QueueAttrs{}), Status::Ok);
        wal_ = fs::canonical(dir_.path()).string() + "/" + FileStoreDbName("QM1") + "-wal";
    }

    synctest::SyncRecordingVfs& vfs_ = synctest::SyncRecordingVfs::Install();  // before any open
    TempDir dir_;
    std::unique_ptr<Session> s_;
    std::string wal_;
};

// A persistent put is on disk when Put returns: everything it wrote to the WAL was synced
// before it came back. (A killed process cannot show this: the page cache survives it.)
TEST_F(FileStoreWrites, PersistentPutIsSyncedBeforePutReturns) {
    // A persistent put after a non-persistent one too: the session changes its sync level back.
    const int persistence[] = {1, 0, 1, 1};
    for (size_t i = 0; i < std::size(persistence); ++i) {
        SCOPED_TRACE("put " + std::to_string(i) + ", persistence " + std::to_string(persistence[i]));
        vfs_.Clear();
        StoredMessage m = testdata::Make("durable", static_cast<int>(i), persistence[i]);
        ASSERT_EQ(s_->Put("Q", m), Status::Ok) << s_->LastError();
        const synctest::FileRecord r = vfs_.For(wal_);
        EXPECT_GT(r.writes, 0u) << "the put did not reach " << wal_;
        if (persistence[i] == 1) {
            EXPECT_GT(r.syncs, 0u);
            EXPECT_FALSE(r.unsynced) << "Put returned with unsynced WAL writes";
        }
    }
}

// A put and the get that takes it back cost the same WAL writes at the end of a long queue of
// messages that stay as on an empty one: the pair does not split and merge a leaf of the table
// each time, nor write the queue's row for the get.
TEST_F(FileStoreWrites, PutAndGetWriteAsMuchBesideMessagesThatStayAsAlone) {
    Id24 mine{};
    mine[0] = 'M';
    Match match;
    match.msg_id = mine;
    // WAL writes of `pairs` puts for `mine`, each taken back at once.
    auto pairs = [&](int n) {
        vfs_.Clear();
        for (int i = 0; i < n; ++i) {
            StoredMessage m;
            m.msg_id = mine;
            m.data = std::string(1024, 'm');
            EXPECT_EQ(s_->Put("Q", m), Status::Ok) << s_->LastError();
            StoredMessage got;
            EXPECT_EQ(TakeAny(*s_, "Q", &got, match), Status::Ok) << s_->LastError();
        }
        return vfs_.For(wal_).writes;
    };
    constexpr int kPairs = 20;
    const uint64_t alone = pairs(kPairs);
    for (int i = 0; i < 300; ++i) {
        StoredMessage m;
        m.msg_id[0] = 'O';
        m.data = std::string(1024, 'o');
        ASSERT_EQ(s_->Put("Q", m), Status::Ok) << s_->LastError();
    }
    pairs(1);  // the first may split the leaf it lands in once
    const uint64_t beside = pairs(kPairs);
    // Two writes a page (its frame's header, the page); a log started again from its beginning
    // writes its own header once more.
    EXPECT_LE(alone, static_cast<uint64_t>(kPairs) * 2 * 7 + 2) << "four pages a put, three a get";
    EXPECT_LE(beside, alone + 2) << "alone " << alone << ", beside 300 others " << beside;
}

// A long message's data reach the WAL once, at its put: a unit of work that puts it, commits,
// takes it, backs out and takes it again moves only its row. Moving the data with the row would
// write them five times.
TEST_F(FileStoreWrites, UnitsOfWorkWriteALongMessagesDataOnce) {
    std::string data(400000, 0);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
    constexpr uint64_t kDataPages = 400000 / 4096 + 1;
    vfs_.Clear();
    StoredMessage m;
    m.data = data;
    ASSERT_EQ(s_->Put("Q", m, true), Status::Ok) << s_->LastError();
    ASSERT_EQ(s_->Commit(), Status::Ok) << s_->LastError();
    Match held;
    held.syncpoint = true;
    StoredMessage got;
    ASSERT_EQ(TakeAny(*s_, "Q", &got, held), Status::Ok) << s_->LastError();
    ASSERT_EQ(s_->Backout(), Status::Ok) << s_->LastError();
    ASSERT_EQ(TakeAny(*s_, "Q", &got, held), Status::Ok) << s_->LastError();
    ASSERT_EQ(s_->Commit(), Status::Ok) << s_->LastError();
    EXPECT_EQ(got.data, data);
    EXPECT_EQ(got.backout_count, 1);
    // Two writes a page; the data once, and a few dozen small pages for the six transactions.
    EXPECT_LE(vfs_.For(wal_).writes, 2 * kDataPages + 120) << kDataPages << " pages of data";
    EXPECT_EQ(Bodies(*s_, "Q"), std::vector<std::string>{});
}

// A unit of work's puts share one transaction: fifty of them and their commit write each
// page they change about once, where a transaction of its own per put rewrote the queue's row,
// the leaves and the header every time (438 writes). Nothing of them is synced before
// the commit, and everything is once the commit has answered.
TEST_F(FileStoreWrites, AUnitsPutsAreWrittenTogetherAndSyncedByItsCommit) {
    constexpr int kPuts = 50;
    for (int i = 0; i < kPuts; ++i) {
        StoredMessage m = testdata::Make("unit", i, 1);
        m.data.assign(1024, static_cast<char>('a' + i % 26));
        ASSERT_EQ(s_->Put("Q", m, true), Status::Ok) << s_->LastError();
        if (i == 0) vfs_.Clear();  // the session's first becomes an owner of units of work
    }
    EXPECT_EQ(vfs_.For(wal_).syncs, 0u) << "a put under syncpoint is durable at the commit";
    ASSERT_EQ(s_->Commit(), Status::Ok) << s_->LastError();
    const synctest::FileRecord r = vfs_.For(wal_);
    EXPECT_GT(r.syncs, 0u);
    EXPECT_FALSE(r.unsynced) << "Commit returned with unsynced WAL writes";
    std::printf("WAL writes of %d puts under syncpoint and their commit: %llu\n", kPuts,
                static_cast<unsigned long long>(r.writes));
    // Two writes a page; a few lets-go of the kept transaction (the keeper's, on a slow
    // machine) cost a few pages each.
    EXPECT_LE(r.writes, 2u * 2 * kPuts) << "the puts' pages were written again and again";
    EXPECT_EQ(Bodies(*s_, "Q").size(), static_cast<size_t>(kPuts));
}

TEST_F(FileStore, UnknownQueueIsReportedByEveryOperation) {
    StoredMessage m;
    std::vector<StoredMessage> list;
    int64_t n = 0;
    EXPECT_EQ(session_->Put("NONE", m), Status::UnknownQueue);
    EXPECT_EQ(TakeAny(*session_, "NONE", &m), Status::UnknownQueue);
    EXPECT_EQ(session_->Browse("NONE", &list), Status::UnknownQueue);
    EXPECT_EQ(session_->Purge("NONE", &n, Session::IfOpen::Delete), Status::UnknownQueue);
    EXPECT_EQ(session_->Incomplete("NONE", std::chrono::seconds(0), &list),
              Status::UnknownQueue);
    EXPECT_EQ(session_->PurgeIncomplete("NONE", std::chrono::seconds(0), &n),
              Status::UnknownQueue);
}

TEST_F(FileStore, BrowsePurgeAndResetSeeAndChangeWhatIsThere) {
    PutBody("low", 1);
    PutBody("high", 8);
    PutBody("low2", 1);
    EXPECT_EQ(Bodies(*session_, "Q"), (std::vector<std::string>{"high", "low", "low2"}));
    ASSERT_EQ(session_->Define("OTHER", QueueAttrs{}), Status::Ok);
    StoredMessage o = Msg("other");
    ASSERT_EQ(session_->Put("OTHER", o), Status::Ok);
    int64_t removed = -1;
    ASSERT_EQ(session_->Purge("Q", &removed, Session::IfOpen::Delete), Status::Ok);
    EXPECT_EQ(removed, 3);
    EXPECT_TRUE(Bodies(*session_, "Q").empty());
    EXPECT_EQ(Bodies(*session_, "OTHER").size(), 1u);
    std::vector<QueueInfo> list;
    ASSERT_EQ(session_->ListQueues(&list), Status::Ok);
    EXPECT_EQ(list[0].name, "OTHER");
    EXPECT_EQ(list[0].depth, 1);
    EXPECT_EQ(list[1].depth, 0);
    ASSERT_EQ(session_->Reset(), Status::Ok);
    ASSERT_EQ(session_->ListQueues(&list), Status::Ok);
    EXPECT_TRUE(list.empty());
    QueueAttrs a;
    EXPECT_EQ(session_->Lookup("Q", &a), Status::UnknownQueue);
}

TEST_F(FileStore, IncompleteFindsOnlyLogicalMessagesThatCannotFinishAndPurgesThem) {
    auto seg = [&](const std::string& tag, const char* group, int seq, int offset, int flags) {
        StoredMessage m = Msg(tag);  // each body 6 bytes
        m.group_id = IdOf(group);
        m.msg_seq_number = seq;
        m.offset = offset;
        m.msg_flags = flags;
        ASSERT_EQ(session_->Put("Q", m), Status::Ok);
    };
    seg("open-0", "G1", 1, 0, kFlagSegment);      // no last segment yet
    seg("open-1", "G1", 1, 6, kFlagSegment);
    seg("done-0", "G1", 2, 0, kFlagSegment);      // same group, another logical message
    seg("done-1", "G1", 2, 6, kFlagLastSegment);
    seg("plain", "G1", 3, 0, 0);
    seg("orph-1", "G2", 1, 6, kFlagSegment);      // its first segment is gone
    seg("orph-2", "G2", 1, 12, kFlagLastSegment);
    const std::vector<std::string> stuck{"open-0", "open-1", "orph-1", "orph-2"};
    auto incomplete = [&](std::chrono::seconds age) {
        std::vector<StoredMessage> list;
        EXPECT_EQ(session_->Incomplete("Q", age, &list), Status::Ok);
        std::vector<std::string> tags;
        for (const auto& m : list) tags.push_back(m.data);
        return tags;
    };
    EXPECT_EQ(incomplete(std::chrono::seconds(0)), stuck);
    // Too young: its producer may still finish it.
    EXPECT_TRUE(incomplete(std::chrono::hours(1)).empty());
    int64_t removed = -1;
    ASSERT_EQ(session_->PurgeIncomplete("Q", std::chrono::hours(1), &removed), Status::Ok);
    EXPECT_EQ(removed, 0);
    ASSERT_EQ(session_->PurgeIncomplete("Q", std::chrono::seconds(0), &removed), Status::Ok);
    EXPECT_EQ(removed, 4);
    EXPECT_EQ(Bodies(*session_, "Q"), (std::vector<std::string>{"done-0", "done-1", "plain"}));
    std::vector<QueueInfo> q;
    ASSERT_EQ(session_->ListQueues(&q), Status::Ok);
    EXPECT_EQ(q[0].depth, 3);
}

TEST_F(FileStore, IncompleteSparesALogicalMessageWhoseProducerIsStillAddingSegments) {
    auto seg = [&](const std::string& tag, int offset) {
        StoredMessage m = Msg(tag);
        m.group_id = IdOf("SLOW");
        m.offset = offset;
        m.msg_flags = kFlagSegment;
        ASSERT_EQ(session_->Put("Q", m), Status::Ok);
    };
    seg("slow-0", 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    std::vector<StoredMessage> list;
    ASSERT_EQ(session_->Incomplete("Q", std::chrono::seconds(1), &list), Status::Ok);
    EXPECT_EQ(list.size(), 1u);
    // A new segment: the old one is older than a second, but its message is not idle.
    seg("slow-1", 6);
    ASSERT_EQ(session_->Incomplete("Q", std::chrono::seconds(1), &list), Status::Ok);
    EXPECT_TRUE(list.empty());
    int64_t removed = -1;
    ASSERT_EQ(session_->PurgeIncomplete("Q", std::chrono::seconds(1), &removed), Status::Ok);
    EXPECT_EQ(removed, 0);
}

TEST_F(FileStore, ResetWakesAWaiterWhoseQueueIsGone) {
    auto other = Open(dir_.path());
    Status st = Status::Error;
    std::thread getter([&] {
        StoredMessage m;
        st = session_->Get("Q", Match{}, Clock::now() + kLong, nullptr, &m, nullptr);
    });
    EXPECT_TRUE(AwaitWaitingGets());
    ASSERT_EQ(other->Reset(), Status::Ok);
    getter.join();
    EXPECT_EQ(st, Status::UnknownQueue);
}

// ---- Waiting ----

// Waits in `s` for a message put by another process, and checks that this process's watcher
// passed that put on (a fallback poll would deliver the message too, but late).
void ExpectWokenByAnotherProcess(Session& s, const std::string& dir) {
    const uint64_t before = FileStoreWatcherEvents();
    Child putter({kPeer, "open", dir, "QM1", "Q"});
    StoredMessage got;
    EXPECT_EQ(s.Get("Q", Match{}, Clock::now() + kLong, nullptr, &got, nullptr), Status::Ok);
    EXPECT_EQ(putter.Wait(), 0);
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (FileStoreWatcherEvents() == before && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GT(FileStoreWatcherEvents(), before) << "no inotify wake-up from the other process";
}

TEST_F(FileStore, WaitInThisProcessIsWokenByTheWatcherForAnotherProcesssPut) {
    ExpectWokenByAnotherProcess(*session_, dir_.path());
}

#if defined(__SANITIZE_THREAD__)
#define ZOT_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZOT_TSAN 1
#endif
#endif

// A process that forks (without exec) while its sessions are open, as some hosts do before
// starting workers: the child's own sessions must work and closing the inherited ones must not
// touch the parent's watcher thread, which the child does not have.
TEST_F(FileStore, ForkedChildUsesItsOwnSessionsAndDropsInheritedOnes) {
#ifdef ZOT_TSAN
    GTEST_SKIP() << "the thread sanitizer does not follow threads started after fork()";
#else
    int waiting[2];  // the child writes one byte here once its get waits
    ASSERT_EQ(pipe2(waiting, O_CLOEXEC), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(waiting[0]);
        session_.reset();  // inherited
        Status st = Status::Error;
        std::string error;
        auto own = OpenFileSession(dir_.path(), "QM1", &st, &error);
        if (!own) _exit(10);
        std::thread tell([&] {
            if (AwaitWaitingGets()) [[maybe_unused]] ssize_t n = write(waiting[1], "w", 1);
        });
        Match match;
        match.msg_id = IdOf("forked");
        StoredMessage m;
        st = own->Get("Q", match, Clock::now() + kLong, nullptr, &m, nullptr);
        tell.join();
        own.reset();
        _exit(st == Status::Ok && m.data == "to the child" ? 0 : 11);
    }
    close(waiting[1]);
    pollfd p{waiting[0], POLLIN, 0};
    char byte = 0;
    EXPECT_TRUE(poll(&p, 1, 30000) == 1 && read(waiting[0], &byte, 1) == 1) << "the child's get never waited";
    close(waiting[0]);
    StoredMessage m = Msg("to the child");
    m.msg_id = IdOf("forked");
    ASSERT_EQ(session_->Put("Q", m), Status::Ok);
    int status = 0;
    ASSERT_TRUE(zottest::WaitForExit(pid, &status, "the forked child"));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The parent still hears other processes' puts through its watcher.
    ExpectWokenByAnotherProcess(*session_, dir_.path());
#endif
}

// ---- Faults that need a person ----

// A small file system of the test's own (tmpfs; mounting one needs root, as in CI).
class SmallFileSystem {
public:
    explicit SmallFileSystem(const char* size) {
        if (mount("zotmq-test", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                  (std::string("size=") + size + ",mode=0700").c_str()) != 0) {
            why_ = std::string("cannot mount a tmpfs (") + std::strerror(errno) +
                   "); this test needs root";
            return;
        }
        mounted_ = true;
    }
    ~SmallFileSystem() {
        if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    const std::string& path() const { return dir_.path(); }
    // Room that a test gives back later (by removing the file): `mib` MiB of the file system.
    std::string Ballast(int mib) const {
        const std::string ballast = path() + "/ballast";
        std::string block(1 << 20, 'b');
        FILE* f = std::fopen(ballast.c_str(), "w");
        EXPECT_NE(f, nullptr);
        if (f == nullptr) return ballast;
        for (int i = 0; i < mib; ++i) EXPECT_EQ(std::fwrite(block.data(), 1, block.size(), f), block.size());
        EXPECT_EQ(std::fclose(f), 0);
        return ballast;
    }

private:
    TempDir dir_;
    bool mounted_ = false;
    std::string why_;
};

// A full file system: the put that does not fit answers StorageFull with one line on stderr that
// names the file system, what was stored stays, and once space is freed puts work again with
// no one's help.
TEST(FileStoreFaults, FullFileSystemLosesNothingAndTheStoreRecoversByItself) {
    SmallFileSystem small("4m");
    if (!small.mounted()) GTEST_SKIP() << small.why();
    const std::string ballast = small.Ballast(2);  // most of the file system
    const std::string data = small.path() + "/data";
    auto s = Open(data);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->Define("Q", QueueAttrs{100000, 4194304}), Status::Ok);
    testing::internal::CaptureStderr();
    int stored = 0;
    Status st = Status::Ok;
    for (int i = 0; i < 200 && st == Status::Ok; ++i) {  // 200 x 64 KB cannot fit in 4 MB
        StoredMessage m = Make("full", i, 1);
        m.data.assign(64 << 10, static_cast<char>('a' + i % 26));
        st = s->Put("Q", m);
        if (st == Status::Ok) ++stored;
    }
    // Another try while still full is answered the same, and not said again.
    StoredMessage again = Make("again", 0, 1);
    again.data.assign(64 << 10, 'x');
    const Status second = s->Put("Q", again);
    const std::string said = testing::internal::GetCapturedStderr();
    ASSERT_EQ(st, Status::StorageFull) << s->LastError();
    EXPECT_EQ(second, Status::StorageFull) << s->LastError();
    EXPECT_GT(stored, 0);
    EXPECT_NE(s->LastError().find("full"), std::string::npos) << s->LastError();
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find("mounted on " + small.path()), std::string::npos) << said;

    // Everything stored is still there, whole.
    std::vector<StoredMessage> list;
    ASSERT_EQ(s->Browse("Q", &list), Status::Ok) << s->LastError();
    ASSERT_EQ(list.size(), static_cast<size_t>(stored));
    for (int i = 0; i < stored; ++i) {
        EXPECT_EQ(list[i].data, std::string(64 << 10, static_cast<char>('a' + i % 26))) << i;
    }

    ASSERT_EQ(unlink(ballast.c_str()), 0);
    EXPECT_EQ(s->Put("Q", again), Status::Ok) << s->LastError();
    // And a session opened afterwards sees all of it.
    auto fresh = Open(data);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(Bodies(*fresh, "Q").size(), static_cast<size_t>(stored) + 1);
}

// A unit of work whose puts do not fit: the put or the commit that meets the full file system
// fails, the commit answers so, and nothing of the unit stays (the unit is never committed in
// part, whichever of its puts reached the disk); once space is freed, a unit commits again.
TEST(FileStoreFaults, AUnitThatDoesNotFitIsNeverCommittedInPart) {
    SmallFileSystem small("4m");
    if (!small.mounted()) GTEST_SKIP() << small.why();
    const std::string ballast = small.Ballast(2);
    auto s = Open(small.path() + "/data");
    ASSERT_TRUE(s);
    ASSERT_EQ(s->Define("Q", QueueAttrs{100000, 4194304}), Status::Ok);
    testing::internal::CaptureStderr();
    // The first failure of the unit's puts (Ok when all fit) and its commit's answer.
    auto unit = [&](int puts) {
        Status st = Status::Ok;
        for (int i = 0; i < puts && st == Status::Ok; ++i) {  // 200 x 64 KB cannot fit in 4 MB
            StoredMessage m = Make("unit", i, 1);
            m.data.assign(64 << 10, static_cast<char>('a' + i % 26));
            st = s->Put("Q", m, true);
        }
        return std::make_pair(st, s->Commit());
    };
    const auto [put, commit] = unit(200);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(put, Status::StorageFull) << s->LastError();
    EXPECT_NE(commit, Status::Ok) << "the unit's commit answered Ok without all its puts";
    // As MQCMIT does when the store refuses a commit.
    ASSERT_EQ(s->Backout(), Status::Ok) << s->LastError();
    int64_t puts = -1, gets = -1;
    ASSERT_EQ(s->Uncommitted("Q", &puts, &gets), Status::Ok) << s->LastError();
    EXPECT_EQ(puts, 0);
    EXPECT_TRUE(Bodies(*s, "Q").empty()) << "a part of the unit was committed";

    ASSERT_EQ(unlink(ballast.c_str()), 0);
    EXPECT_EQ(unit(10), std::make_pair(Status::Ok, Status::Ok)) << s->LastError();
    EXPECT_EQ(Bodies(*s, "Q").size(), 10u);
}

// A damaged database: every operation answers Damaged, and stderr names the file once, with
// SQLite's own words for it.
TEST(FileStoreFaults, DamagedDatabaseIsSaidOnceAndAnsweredDamaged) {
    TempDir dir;
    const std::string path = fs::canonical(dir.path()).string() + "/" + FileStoreDbName("QM1");
    {
        auto s = Open(dir.path());
        ASSERT_TRUE(s);
        ASSERT_EQ(s->Define("Q", QueueAttrs{}), Status::Ok);
        for (int i = 0; i < 50; ++i) {
            StoredMessage m = Make("damage", i, 1);
            ASSERT_EQ(s->Put("Q", m), Status::Ok);
        }
    }  // the last session's close moves everything into the database file
    {
        // Garbage over every page but the first (which names the tables).
        const int fd = open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        struct stat sb{};
        ASSERT_EQ(fstat(fd, &sb), 0);
        ASSERT_GT(sb.st_size, 4096);
        std::string junk(static_cast<size_t>(sb.st_size - 4096), '\x5a');
        ASSERT_EQ(pwrite(fd, junk.data(), junk.size(), 4096), static_cast<ssize_t>(junk.size()));
        close(fd);
    }
    testing::internal::CaptureStderr();
    Status st = Status::Ok;
    std::string error;
    auto s = OpenFileSession(dir.path(), "QM1", &st, &error);
    std::vector<Status> answers;
    if (s) {
        QueueAttrs a;
        answers.push_back(s->Lookup("Q", &a));
        StoredMessage m = Make("after", 0, 1);
        answers.push_back(s->Put("Q", m));
        answers.push_back(TakeAny(*s, "Q", &m));
        error = s->LastError();
    } else {
        answers.push_back(st);
    }
    const std::string said = testing::internal::GetCapturedStderr();
    for (Status a : answers) EXPECT_EQ(a, Status::Damaged) << error;
    EXPECT_NE(error.find("database disk image is malformed"), std::string::npos) << error;
    EXPECT_NE(error.find(path), std::string::npos) << error;
    if (s) {
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        EXPECT_NE(said.find(path), std::string::npos) << said;
        EXPECT_NE(said.find("database disk image is malformed"), std::string::npos) << said;
    }
}

// A full file system met while opening a store: a store whose last session ended has no WAL
// or shared-memory file, and the next session must make them. The open answers StorageFull
// with the one line that names the file system, not an I/O error, and works once there is room.
TEST(FileStoreFaults, FullFileSystemAtOpenIsStorageFullAndSaidOnce) {
    SmallFileSystem small("1m");
    if (!small.mounted()) GTEST_SKIP() << small.why();
    const std::string data = small.path() + "/data";
    {
        auto s = Open(data);
        ASSERT_TRUE(s);
        ASSERT_EQ(s->Define("Q", QueueAttrs{}), Status::Ok);
        StoredMessage m = Make("kept", 0, 1);
        ASSERT_EQ(s->Put("Q", m), Status::Ok) << s->LastError();
    }
    ASSERT_FALSE(fs::exists(data + "/" + FileStoreDbName("QM1") + "-wal"));
    const std::string ballast = small.path() + "/ballast";
    {
        // Every block the file system has left.
        FILE* f = std::fopen(ballast.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::string block(4096, 'b');
        for (int i = 0; i < 1024 && std::fwrite(block.data(), 1, block.size(), f) == block.size(); ++i) {
        }
        std::fflush(f);
        std::fclose(f);
    }
    testing::internal::CaptureStderr();
    Status st = Status::Ok;
    std::string error;
    auto s = OpenFileSession(data, "QM1", &st, &error);
    if (s) {  // the files could be made: the first operation meets the full file system then
        QueueAttrs a;
        st = s->Lookup("Q", &a);
        error = s->LastError();
    }
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(st, Status::StorageFull) << error;
    EXPECT_NE(error.find("is full"), std::string::npos) << error;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find("the file system holding "), std::string::npos) << said;
    EXPECT_NE(said.find("(mounted on " + small.path() + ") is full"), std::string::npos) << said;

    s.reset();
    ASSERT_EQ(unlink(ballast.c_str()), 0);
    auto again = Open(data);
    ASSERT_TRUE(again);
    EXPECT_EQ(Bodies(*again, "Q").size(), 1u);
}

// A database whose first page (the file header) is overwritten: damaged, as a bad page further
// on is, with the file named; not a store that cannot be reached.
TEST(FileStoreFaults, DatabaseWithADamagedHeaderIsDamagedAndSaidOnce) {
    TempDir dir;
    const std::string path = fs::canonical(dir.path()).string() + "/" + FileStoreDbName("QM1");
    {
        auto s = Open(dir.path());
        ASSERT_TRUE(s);
        ASSERT_EQ(s->Define("Q", QueueAttrs{}), Status::Ok);
    }
    {
        const int fd = open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        std::string junk(4096, '\x5a');
        ASSERT_EQ(pwrite(fd, junk.data(), junk.size(), 0), static_cast<ssize_t>(junk.size()));
        close(fd);
    }
    testing::internal::CaptureStderr();
    Status st = Status::Ok;
    std::string error;
    auto s = OpenFileSession(dir.path(), "QM1", &st, &error);
    if (s) {
        QueueAttrs a;
        st = s->Lookup("Q", &a);
        error = s->LastError();
    }
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(st, Status::Damaged) << error;
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find("the store " + path + " is damaged: "), std::string::npos) << said;
}

// ---- Several processes ----

TEST_F(FileStore, WaitingGetInAnotherProcessWakesForAPut) {
    std::vector<double> latencies_ms;
    for (int round = 0; round < 3; ++round) {
        const std::string id = "wake" + std::to_string(round);
        Child waiter({kPeer, "wait", dir_.path(), "QM1", "Q", id});
        ASSERT_TRUE(waiter.started());
        std::string line;
        ASSERT_TRUE(waiter.ReadLine(&line));
        ASSERT_EQ(line, "ready");
        ASSERT_TRUE(waiter.ReadLine(&line));
        ASSERT_EQ(line, "waiting");
        StoredMessage m = Msg("for the waiter");
        m.msg_id = IdOf(id);
        const auto put_at = Clock::now();
        ASSERT_EQ(session_->Put("Q", m), Status::Ok);
        ASSERT_TRUE(waiter.ReadLine(&line));
        ASSERT_EQ(line.rfind("got ", 0), 0u) << line;
        const auto got_at = Clock::time_point(std::chrono::nanoseconds(std::stoll(line.substr(4))));
        latencies_ms.push_back(std::chrono::duration<double, std::milli>(got_at - put_at).count());
        EXPECT_EQ(waiter.Wait(), 0);
    }
    EXPECT_TRUE(Bodies(*session_, "Q").empty());
    std::string text;
    for (double l : latencies_ms) text += std::to_string(l) + " ";
    RecordProperty("wake_ms", text);
    std::printf("cross-process wake latency (ms): %s\n", text.c_str());
}

// A unit of work keeps its puts in a write transaction between them, yet another process puts
// on the same queue while the unit stays open: whether the unit's session sits idle (its
// process's keeper lets go of the lock) or keeps putting (it lets go as soon as the other
// announces that it waits). Without either, the other waits out its minute and fails. The
// unit's puts stay unseen and counted meanwhile, and its commit brings them all.
TEST_F(FileStore, AnOpenUnitOfWorkKeepsNoOtherProcessFromPutting) {
    ASSERT_EQ(session_->Define("SHARED", QueueAttrs{1000000, 4194304}), Status::Ok);
    for (const bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "the unit keeps putting" : "the unit sits idle");
        int64_t puts = 0;
        auto put = [&] {
            StoredMessage m = Msg("unit");
            ASSERT_EQ(session_->Put("SHARED", m, true), Status::Ok) << session_->LastError();
            ++puts;
        };
        put();
        const auto start = Clock::now();
        Child other({kPeer, "open", dir_.path(), "QM1", "SHARED"});
        ASSERT_TRUE(other.started());
        std::atomic<bool> done{false};
        int status = -1;
        std::thread wait([&] {
            status = other.Wait();
            done = true;
        });
        // Bounded by a deadline (the other's busy limit is a minute) and a count.
        const auto until = Clock::now() + kLong;
        for (int i = 0; busy && !done && i < 1000000 && Clock::now() < until; ++i) put();
        wait.join();
        EXPECT_EQ(status, 0) << "the other process's put did not get through";
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        RecordProperty(busy ? "beside_busy_unit_ms" : "beside_idle_unit_ms", std::to_string(ms));
        std::printf("another process's open and put beside a unit that %s: %.1f ms, %lld puts\n",
                    busy ? "keeps putting" : "sits idle", ms, static_cast<long long>(puts));
        EXPECT_EQ(Bodies(*session_, "SHARED").size(), 1u) << "only the other's put is seen";
        int64_t uncommitted = 0, held = 0;
        ASSERT_EQ(session_->Uncommitted("SHARED", &uncommitted, &held), Status::Ok);
        EXPECT_EQ(uncommitted, puts);
        ASSERT_EQ(session_->Commit(), Status::Ok) << session_->LastError();
        int64_t removed = 0;
        ASSERT_EQ(session_->Purge("SHARED", &removed, Session::IfOpen::Delete), Status::Ok);
        EXPECT_EQ(removed, puts + 1);
    }
}

// Under many processes the log never stops being read, so only a checkpoint that waits for its
// readers lets it start again: the log restarts again and again however long the load lasts
// (without that it grew by some 10 MB a second). The load is bounded by rounds, not time.
//
// How far past its 8 MiB restart point the log gets is not a fixed number of bytes: it grows
// by whatever is committed until a restart gets through, and a restart waits its turn behind a
// checkpoint already running (a passive one holds the checkpoint lock while it copies and
// syncs), for the write lock and for the log's readers, each wait given up after 2 s so that a
// stopped process cannot hold the writers. On an idle machine that leaves 11 to 15 MiB; with
// the machine's cores shared by twelve such loads at once, up to 65 MiB. Never restarting,
// this load writes some 690 MiB into one log: the bound tells the two apart with room to
// spare on a loaded machine, and the figure is recorded for those who watch it.
TEST_F(FileStore, WalStaysBoundedUnderManyProcessesOnOneQueue) {
    constexpr int kProcesses = 16;
    constexpr int kRounds = 1500;  // 16 x 1500 x ~7 pages of 4 KB: ~690 MiB if it never restarted
    constexpr long long kBound = 160LL << 20;
    std::vector<std::unique_ptr<Child>> kids;
    for (int i = 0; i < kProcesses; ++i) {
        kids.push_back(std::make_unique<Child>(std::vector<std::string>{
            kPeer, "churn", dir_.path(), "QM1", "Q", "churn" + std::to_string(i),
            std::to_string(kRounds)}));
        ASSERT_TRUE(kids.back()->started());
    }
    long long largest = 0;
    for (auto& k : kids) {
        std::string line;
        ASSERT_TRUE(k->ReadLine(&line));
        ASSERT_EQ(line.rfind("max_wal ", 0), 0u) << line;
        largest = std::max(largest, std::stoll(line.substr(8)));
        EXPECT_EQ(k->Wait(), 0);
    }
    RecordProperty("max_wal_bytes", std::to_string(largest));
    std::printf("largest WAL seen: %.1f MiB\n", static_cast<double>(largest) / (1 << 20));
    EXPECT_LT(largest, kBound) << "the log no longer restarts under the load";
    EXPECT_TRUE(Bodies(*session_, "Q").empty());
}

// Opening a session must not disturb this process's other sessions: closing any descriptor of
// the database file would drop the process's POSIX locks on it, and another process closing
// its last connection would then take itself for the last user and remove the WAL under us.
TEST_F(FileStore, OpeningASessionKeepsTheLocksOfThisProcesssOtherSessions) {
    int expected = 0;
    for (int round = 0; round < 20; ++round) {
        PutBody("mine");
        ++expected;
        { auto another = Open(dir_.path()); }
        Child other({kPeer, "open", dir_.path(), "QM1", "Q"});
        ASSERT_EQ(other.Wait(), 0);
        ++expected;
        PutBody("mine again");
        ++expected;
    }
    EXPECT_EQ(Bodies(*session_, "Q").size(), static_cast<size_t>(expected));
    session_.reset();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_.path() + "/" + FileStoreDbName("QM1")).c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok");
    sqlite3_finalize(st);
    sqlite3_close(db);
    auto s = Open(dir_.path());
    EXPECT_EQ(Bodies(*s, "Q").size(), static_cast<size_t>(expected));
}

}  // namespace
}  // namespace zotmq
