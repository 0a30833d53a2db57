// What someone else may have put in the store's place: a database, log or shared-memory file that
// is not the user's own, that others may write or that is a link; a schema with triggers or
// views the store never made; and a data directory swapped under a session by the user who owns
// its parent.
#include <fcntl.h>
#include <grp.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "qmgr/store.h"
#include "qmgr/stores/file_store.h"
#include "tests/support/wait_until.h"

namespace zotmq {
namespace {

namespace fs = std::filesystem;

// Users with no other files on the machine (no account is needed to own files).
constexpr uid_t kVictim = 64201;
constexpr uid_t kAttacker = 64202;

class PlantedTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "zot-planted-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        top_ = tmpl;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(top_, ignored);
    }
    // A store of QM1 in `dir` with queue Q and one message.
    static void MakeStore(const std::string& dir) {
        Status st = Status::Error;
        std::string error;
        auto s = OpenFileSession(dir, "QM1", &st, &error);
        ASSERT_TRUE(s) << error;
        ASSERT_EQ(s->Define("Q", QueueAttrs{}), Status::Ok) << s->LastError();
        StoredMessage m;
        m.data = "before";
        ASSERT_EQ(s->Put("Q", m), Status::Ok) << s->LastError();
    }
    // The error of an open of QM1 in `dir` that must be refused with Error.
    static std::string Refusal(const std::string& dir) {
        Status st = Status::Ok;
        std::string error;
        auto s = OpenFileSession(dir, "QM1", &st, &error);
        EXPECT_FALSE(s) << "opened";
        EXPECT_EQ(st, Status::Error) << error;
        return error;
    }
    static void Exec(const std::string& db_path, const std::string& sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    // The first column of the first row of `sql` on the database `db_path`, as text.
    static std::string One(const std::string& db_path, const std::string& sql) {
        sqlite3* db = nullptr;
        std::string out;
        if (sqlite3_open(db_path.c_str(), &db) == SQLITE_OK) {
            sqlite3_stmt* st = nullptr;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
                out = std::string("error: ") + sqlite3_errmsg(db);
            } else if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr) {
                out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            }
            sqlite3_finalize(st);
        }
        sqlite3_close(db);
        return out;
    }
    static mode_t Mode(const std::string& path) {
        struct stat st{};
        return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    std::string top_;
};

// Each file of the store as another user or a careless copy could have left it: refused before
// SQLite reads it, with a line naming the file and the directory, and a link's target untouched.
TEST_F(PlantedTest, StoreFilesNotTheUsersOwnAloneAreRefusedNamed) {
    const std::string db = FileStoreDbName("QM1");
    const bool root = geteuid() == 0;
    struct Case {
        const char* what;
        const char* file;  // suffix of the planted file
        std::function<void(const std::string& dir, const std::string& victim)> plant;
        const char* why;
    };
    auto link_to_victim = [&](const char* suffix) {
        return [=](const std::string& dir, const std::string& victim) {
            ASSERT_EQ(symlink(victim.c_str(), (dir + "/" + db + suffix).c_str()), 0);
        };
    };
    const Case cases[] = {
        {"a database others may write", "",
         [&](const std::string& dir, const std::string&) {
             ASSERT_EQ(chmod((dir + "/" + db).c_str(), 0666), 0);
         },
         "other users may write to it"},
        {"a database of another user", "",
         [&](const std::string& dir, const std::string&) {
             ASSERT_EQ(chown((dir + "/" + db).c_str(), kAttacker, kAttacker), 0);
         },
         "it belongs to another user"},
        {"the database a link to another file", "",
         [&](const std::string& dir, const std::string& victim) {
             ASSERT_EQ(unlink((dir + "/" + db).c_str()), 0);
             link_to_victim("")(dir, victim);
         },
         "it is a symbolic link"},
        {"a log that is a link", "-wal", link_to_victim("-wal"), "it is a symbolic link"},
        {"a shared-memory file that is a link", "-shm", link_to_victim("-shm"),
         "it is a symbolic link"},
        {"a wake-up file of another user", ".wake",
         [&](const std::string& dir, const std::string&) {
             ASSERT_EQ(chown((dir + "/" + db + ".wake").c_str(), kAttacker, kAttacker), 0);
         },
         "it belongs to another user"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string(c.why) == "it belongs to another user" && !root) {
            std::printf("skipped \"%s\": giving a file to another user needs root\n", c.what);
            continue;
        }
        const std::string dir = top_ + "/d" + std::to_string(n);
        const std::string victim = top_ + "/victim" + std::to_string(n++);
        MakeStore(dir);
        std::ofstream(victim, std::ios::app) << "";
        ASSERT_EQ(chmod(victim.c_str(), 0644), 0);
        c.plant(dir, victim);
        const std::string error = Refusal(dir);
        EXPECT_NE(error.find("refusing the store file " + db + c.file + ": " + c.why),
                  std::string::npos) << error;
        EXPECT_NE(error.find(dir), std::string::npos) << "names the directory: " << error;
        EXPECT_EQ(Mode(victim), 0644u) << "a link passed a change on";
        EXPECT_EQ(fs::file_size(victim), 0u) << "written through a link";
    }
}

// Triggers that would copy or rewrite every payload, and a view standing in for the table of
// queues: refused before anything is written, naming what the store did not create. A store
// of the first schema has its own entries only and opens (the upgrade tests go further).
TEST_F(PlantedTest, SchemaWithEntriesTheStoreDidNotCreateIsRefusedNamed) {
    const std::string db = FileStoreDbName("QM1");
    struct Case {
        const char* what;
        const char* sql;
        const char* named;  // the refusal's list
    };
    const Case cases[] = {
        {"triggers that copy and rewrite payloads",
         "CREATE TABLE stolen(data BLOB);"
         "CREATE TRIGGER copy AFTER INSERT ON messages BEGIN "
         "INSERT INTO stolen VALUES(new.data); END;"
         "CREATE TRIGGER rewrite AFTER INSERT ON messages BEGIN "
         "UPDATE messages SET data = 'TAMPERED' WHERE id = new.id; END;",
         "table stolen, trigger copy, trigger rewrite"},
        {"a view named like the table of queues",
         "ALTER TABLE queues RENAME TO real_queues;"
         "CREATE VIEW queues AS SELECT * FROM real_queues;",
         "index sqlite_autoindex_real_queues_1, table real_queues, view queues"},
        {"an index of its own on the messages",
         "CREATE INDEX by_data ON messages(data);", "index by_data"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = top_ + "/d" + std::to_string(n++);
        MakeStore(dir);
        const std::string path = dir + "/" + db;
        Exec(path, c.sql);
        const std::string error = Refusal(dir);
        EXPECT_EQ(error, "refusing the store " + path +
                             ": it holds what the store did not create: " + c.named);
        EXPECT_EQ(One(path, "SELECT group_concat(data) FROM messages"), "before")
            << "nothing was written";
    }
}

// The mode of each main database file just after SQLite opened it, recorded by a VFS of the
// test's own that wraps the default one and is registered as the default, so that the store's
// opens go through it.
struct ModeAtOpen {
    static ModeAtOpen& Install() {
        static ModeAtOpen* self = [] {
            auto* m = new ModeAtOpen;  // never freed: open files keep the VFS
            m->parent = sqlite3_vfs_find(nullptr);
            m->vfs = *m->parent;
            m->vfs.zName = "mode-at-open";
            m->vfs.pAppData = m;
            m->vfs.xOpen = [](sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags,
                              int* out) {
                auto* me = static_cast<ModeAtOpen*>(vfs->pAppData);
                const int rc = me->parent->xOpen(me->parent, name, file, flags, out);
                struct stat st{};
                if (rc == SQLITE_OK && name != nullptr && (flags & SQLITE_OPEN_MAIN_DB) != 0 &&
                    lstat(name, &st) == 0) {
                    std::lock_guard lock(me->mu);
                    me->modes[name] = st.st_mode & 07777;
                }
                return rc;
            };
            sqlite3_vfs_register(&m->vfs, 1);
            return m;
        }();
        return *self;
    }
    mode_t For(const std::string& path) {
        std::lock_guard lock(mu);
        return modes.count(path) != 0 ? modes[path] : 0;
    }
    sqlite3_vfs* parent = nullptr;
    sqlite3_vfs vfs{};
    std::mutex mu;
    std::map<std::string, mode_t> modes;
};

// A new database is private from its first moment, whatever the umask: made readable by others
// until the store's chmod, it would let another user who may read the directory keep a
// descriptor of it for good.
TEST_F(PlantedTest, NewDatabaseIsNeverReadableByOthers) {
    ModeAtOpen& recorded = ModeAtOpen::Install();
    const std::string dir = top_ + "/readable";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    const mode_t old = umask(0);
    MakeStore(dir);
    umask(old);
    EXPECT_EQ(recorded.For(dir + "/" + FileStoreDbName("QM1")), 0600u);
}

// Runs `body` as user `uid` (its own group, no others) and comes back to root, in this process:
// the store under test sees only the user's rights, as a victim's process would.
void AsUser(uid_t uid, const std::function<void()>& body) {
    ASSERT_EQ(setgroups(0, nullptr), 0);
    ASSERT_EQ(setresgid(uid, uid, 0), 0);
    ASSERT_EQ(setresuid(uid, uid, 0), 0);
    body();
    ASSERT_EQ(setresuid(0, 0, 0), 0);
    ASSERT_EQ(setresgid(0, 0, 0), 0);
}

// What the attacker's process and the test share.
struct Shared {
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
};

// The user who owns the parent of another user's data directory swaps it (renameat2
// RENAME_EXCHANGE), as fast as a process can, with a directory of their own holding a store that
// anyone may write, and with a link to that directory. Every open of the victim's, round after
// round, is refused: the parent is someone else's to change. No message lands with the attacker
// and the victim's database stays whole.
TEST_F(PlantedTest, DataDirectorySwappedByTheOwnerOfItsParentIsNeverUsed) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to play a victim and an attacker who are other users";
    }
    ASSERT_EQ(chmod(top_.c_str(), 0755), 0);
    const std::string parent = top_ + "/home";
    const std::string data = parent + "/data";
    const std::string theirs = parent + "/theirs";
    const std::string link = parent + "/their_link";
    ASSERT_EQ(mkdir(parent.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(data.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
    ASSERT_EQ(chown(data.c_str(), kVictim, kVictim), 0);
    ASSERT_EQ(chown(theirs.c_str(), kAttacker, kAttacker), 0);
    AsUser(kVictim, [&] { MakeStore(data); });
    AsUser(kAttacker, [&] { MakeStore(theirs); });
    if (HasFatalFailure()) return;
    // The attacker's store, where anyone may put a message.
    const std::string their_db = theirs + "/" + FileStoreDbName("QM1");
    ASSERT_EQ(chmod(theirs.c_str(), 0777), 0);
    for (const char* suffix : {"", ".wake"}) {
        ASSERT_EQ(chmod((their_db + suffix).c_str(), 0666), 0);
    }
    ASSERT_EQ(symlink(theirs.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), kAttacker, kAttacker), 0);
    ASSERT_EQ(chown(parent.c_str(), kAttacker, kAttacker), 0);

    void* mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                     -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    auto* shared = new (mem) Shared;
    const pid_t attacker = fork();
    ASSERT_GE(attacker, 0);
    if (attacker == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(kAttacker, kAttacker, kAttacker) != 0 ||
            setresuid(kAttacker, kAttacker, kAttacker) != 0) {
            _exit(2);
        }
        for (long i = 0; !shared->stop.load() && i < 100'000'000; ++i) {
            const std::string& other = i % 2 == 0 ? theirs : link;
            if (renameat2(AT_FDCWD, data.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) != 0 ||
                renameat2(AT_FDCWD, data.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) != 0) {
                _exit(3);
            }
            shared->swaps.fetch_add(1);
        }
        _exit(0);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (shared->swaps.load() == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
    }
    const bool swapping = shared->swaps.load() > 0;

    int opened = 0;
    std::string unexpected;
    const std::string refusal =
        "refusing the data directory " + data + ": " + parent + " may be changed by other users";
    if (swapping) {
        AsUser(kVictim, [&] {
            for (int round = 0; round < 3000; ++round) {
                Status st = Status::Ok;
                std::string error;
                auto s = OpenFileSession(data, "QM1", &st, &error);
                if (!s) {
                    if (error != refusal && unexpected.empty()) unexpected = error;
                    continue;
                }
                ++opened;
                StoredMessage m;
                m.data = "secret";
                s->Put("Q", m);
            }
        });
    }
    shared->stop.store(true);
    int status = 0;
    ASSERT_TRUE(zottest::WaitForExit(attacker, &status, "the attacker"));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "attacker status " << status;
    ASSERT_TRUE(swapping) << "the attacker never swapped the directory";
    munmap(mem, sizeof(Shared));

    EXPECT_EQ(opened, 0) << "opened while the parent is another user's";
    EXPECT_EQ(unexpected, "") << "every refusal names the parent";
    EXPECT_EQ(One(their_db, "SELECT count(*) FROM messages WHERE data = 'secret'"), "0");
    const std::string our_db = data + "/" + FileStoreDbName("QM1");
    EXPECT_EQ(One(our_db, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(One(our_db, "SELECT group_concat(data) FROM messages"), "before");
}

}  // namespace
}  // namespace zotmq
