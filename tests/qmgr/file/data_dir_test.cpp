// The data directory opened once and checked by its descriptor, the store's files checked and
// made private without following a link, and a schema compared with the store's own.
#include "qmgr/stores/data_dir.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zotmq {
namespace {

namespace fs = std::filesystem;

// The root-only tests hand directories, links and files to this uid; they run with effective uid
// 0, so it differs from the caller's.
constexpr uid_t kOtherUser = 65534;  // nobody

// Each test works in a temporary directory of its own, and the helpers take names relative to it.
// A name such as "open/data" needs its parent made first, because each call creates a single
// entry.
class DataDir : public ::testing::Test {
protected:
    void SetUp() override {
        std::string base = (fs::temp_directory_path() / "zot-datadir-XXXXXX").string();
        // mkdtemp writes the final name over the X's in place, hence the mutable string. It
        // creates the directory with mode 0700, so the checks on parents find nothing wrong above
        // the entries a test plants. dir_ is set only once this has succeeded.
        ASSERT_NE(mkdtemp(base.data()), nullptr);
        dir_ = base;
    }
    void TearDown() override {
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    std::string Dir(const std::string& name, mode_t mode) {
        const std::string path = dir_ + "/" + name;
        EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path;
        // mkdir's mode is cut by the umask: under 022, a request for 0777 would give 0755 and the
        // cases about writable directories would test nothing. chmod is not masked and sets the
        // sticky bit of 01777 as well.
        EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
        return path;
    }
    std::string File(const std::string& name, mode_t mode) {
        const std::string path = dir_ + "/" + name;
        // The temporary stream is closed at the end of this statement, so the file exists with its
        // one byte before its mode is set.
        std::ofstream(path) << "x";
        EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
        return path;
    }
    // Follows links, so a link gives the inode of what it leads to; 0 stands for a path that
    // cannot be reached.
    static ino_t Inode(const std::string& path) {
        struct stat st{};
        return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }
    // Uses lstat, so a link is not followed. The mask drops the file type and keeps the
    // permission, setuid, setgid and sticky bits.
    static mode_t Mode(const std::string& path) {
        struct stat st{};
        return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    // The directory OpenDataDir gives for `path`, or its error.
    static std::string Opened(const std::string& path, ino_t* inode) {
        std::string error;
        std::string real;
        const int fd = OpenDataDir(path, &real, &error);
        // The error text is the result and *inode stays as the caller set it; an empty result
        // means the directory was opened.
        if (fd < 0) return error;
        struct stat st{};
        // Asks the descriptor, not the path, so the inode is that of the directory really opened
        // even if the name has been moved since.
        fstat(fd, &st);
        *inode = st.st_ino;
        close(fd);
        // The path without links reaches the same directory.
        return Inode(real) == st.st_ino ? "" : "the real path " + real + " leads elsewhere";
    }
    std::string dir_;
};

// The cases differ in who could replace an entry on the way. In "sticky" (01777) others may add
// names but not rename or remove the user's, so sticky/data is accepted while a link there is
// refused. In "open" (0777 without the sticky bit) others may rename even a 0700 directory, so all
// below it is refused.
TEST_F(DataDir, OpenedOnlyWhereNoOtherUserCanSwapOrChangeIt) {
    const std::string ours = Dir("ours", 0700);
    ASSERT_EQ(symlink(ours.c_str(), (dir_ + "/link").c_str()), 0);
    // A link in a parent others may write to may have been planted there.
    Dir("sticky", 01777);
    ASSERT_EQ(symlink(ours.c_str(), (dir_ + "/sticky/link").c_str()), 0);
    Dir("group", 0770);
    // The link itself sits in a private parent and is acceptable; it is the mode of its target
    // that must cause the refusal, reported under the path as the caller gave it.
    ASSERT_EQ(symlink((dir_ + "/group").c_str(), (dir_ + "/to_group").c_str()), 0);
    File("file", 0600);
    Dir("open", 0777);
    Dir("open/data", 0700);
    Dir("open/data/deeper", 0700);
    Dir("ours/sub", 0700);
    const std::string in_sticky = Dir("sticky/data", 0700);
    struct Case {
        std::string path;
        std::string error;  // empty: opened
        std::string dir;    // what was opened
    };
    // open/data/deeper/still is never created, yet the expected error is about "open": the unsafe
    // parent is reported before the missing entry. "missing" has only acceptable parents, so there
    // the system's own error text comes through.
    const Case cases[] = {
        {ours, "", ours},
        {ours + "//", "", ours},
        {dir_ + "/link/sub", "", ours + "/sub"},  // the user's own link on the way is resolved
        {in_sticky, "", in_sticky},
        // The user's own link in a private parent leads to what it names, checked the same.
        {dir_ + "/link", "", ours},
        {dir_ + "/sticky/link", "refusing the data directory " + dir_ + "/sticky/link: it is a symbolic link", ""},
        {dir_ + "/to_group", "refusing the data directory " + dir_ + "/to_group: other users may write to it", ""},
        {dir_ + "/group", "refusing the data directory " + dir_ + "/group: other users may write to it", ""},
        {dir_ + "/file", "refusing the data directory " + dir_ + "/file: it is not a directory", ""},
        {dir_ + "/open/data", "refusing the data directory " + dir_ + "/open/data: " + dir_ +
                                  "/open may be changed by other users", ""},
        {dir_ + "/open/data/deeper/still", "refusing the data directory " + dir_ +
                                               "/open/data/deeper/still: " + dir_ +
                                               "/open may be changed by other users", ""},
        {dir_ + "/missing",
         "cannot open the data directory " + dir_ + "/missing: No such file or directory", ""},
        {"/", "refusing the data directory /: it names no directory entry", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ino_t inode = 0;
        EXPECT_EQ(Opened(c.path, &inode), c.error);
        if (c.error.empty()) {
            // An empty error alone would not show that the right directory was opened; for
            // /link/sub the inode must be that of ours/sub.
            EXPECT_EQ(inode, Inode(c.dir));
        }
    }
}

TEST_F(DataDir, ADirectoryOrParentOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to give a directory to another user";
    const std::string theirs = Dir("theirs", 0700);
    ASSERT_EQ(chown(theirs.c_str(), kOtherUser, kOtherUser), 0);
    // With 0755 only the owner can write to the parent, and the directory inside still belongs to
    // root with mode 0700. The refusal can therefore come only from the parent's owner, who may
    // rename what is in it.
    const std::string parent = Dir("their_parent", 0755);
    const std::string inside = Dir("their_parent/data", 0700);
    ASSERT_EQ(chown(parent.c_str(), kOtherUser, kOtherUser), 0);
    ino_t inode = 0;
    EXPECT_EQ(Opened(theirs, &inode),
              "refusing the data directory " + theirs + ": it belongs to another user");
    EXPECT_EQ(Opened(inside, &inode), "refusing the data directory " + inside + ": " + parent +
                                          " may be changed by other users");
    // Further down as well: every directory on the way counts.
    Dir("their_parent/data/deeper", 0700);
    EXPECT_EQ(Opened(inside + "/deeper", &inode), "refusing the data directory " + inside +
                                                      "/deeper: " + parent +
                                                      " may be changed by other users");
}

// The directory is swapped, as fast as a thread can, with another user's directory and with
// another user's link to it: whatever OpenDataDir gives is the real directory, never the other.
TEST_F(DataDir, ASwapBetweenCheckAndUseNeverGivesTheOtherDirectory) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to make another user's directory and link";
    const std::string data = Dir("data", 0700);
    const std::string theirs = Dir("theirs", 0700);
    ASSERT_EQ(chown(theirs.c_str(), kOtherUser, kOtherUser), 0);
    const std::string link = dir_ + "/their_link";
    ASSERT_EQ(symlink(theirs.c_str(), link.c_str()), 0);
    // lchown changes the link itself; chown would follow it to the directory, which already has
    // that owner.
    ASSERT_EQ(lchown(link.c_str(), kOtherUser, kOtherUser), 0);
    // Read before the swapper starts, since afterwards the path may lead to either directory at
    // any moment.
    const ino_t real = Inode(data);
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
        for (long i = 0; !stop.load(); ++i) {
            // Even rounds exchange the directory itself, odd rounds the link to it, so both kinds
            // of replacement are tried in turn.
            const std::string& other = i % 2 == 0 ? theirs : link;
            // RENAME_EXCHANGE swaps two names in one atomic step, so the data path exists at every
            // moment, which two plain renames could not give. The second exchange puts both names
            // back; a swap is counted only when both succeeded.
            if (renameat2(AT_FDCWD, data.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0 &&
                renameat2(AT_FDCWD, data.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0) {
                ++swaps;
            }
        }
    });
    for (int i = 0; i < 3000; ++i) {
        ino_t inode = 0;
        // A refusal, or a path that leads elsewhere by the time Opened looks it up again, gives a
        // non-empty text, and that round makes no inode comparison.
        if (Opened(data, &inode).empty()) {
            ASSERT_EQ(inode, real) << "round " << i << ": another directory was opened";
        }
    }
    stop.store(true);
    swapper.join();
    // Shows that the race took place: on a file system that cannot exchange names, the loop above
    // would pass without a single swap.
    EXPECT_GT(swaps.load(), 0);
}

TEST_F(DataDir, StoreFilesMustBeRegularOwnAndWritableByTheUserAlone) {
    const std::string store = Dir("store", 0700);
    const int dfd = open(store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dfd, 0);
    const std::string db = "Q.qmgr.db";
    std::string error;
    EXPECT_TRUE(CheckDatabaseFiles(dfd, db, &error)) << "none there yet: " << error;
    File("store/" + db, 0644);  // readable stays readable: only writes are others' harm
    EXPECT_TRUE(CheckDatabaseFiles(dfd, db, &error)) << error;

    struct Case {
        const char* what;
        // Run after the store has been rebuilt with a 0600 database, so what it plants is the only
        // thing that can be refused.
        std::function<void()> plant;
        std::string error;
    };
    // Lies outside the store directory, so it survives the rebuild before each case.
    const std::string victim = File("victim", 0644);
    const Case cases[] = {
        {"a database others may write",
         [&] { chmod((store + "/" + db).c_str(), 0666); },
         "refusing the store file Q.qmgr.db: other users may write to it"},
        {"a -wal link", [&] { symlink(victim.c_str(), (store + "/" + db + "-wal").c_str()); },
         "refusing the store file Q.qmgr.db-wal: it is a symbolic link"},
        {"a -shm directory", [&] { mkdir((store + "/" + db + "-shm").c_str(), 0700); },
         "refusing the store file Q.qmgr.db-shm: it is not a regular file"},
        {"a database of another user",
         [&] {
             // Without root the owner stays the same, and the expected error is then empty: the
             // case becomes one more accepted store.
             if (geteuid() == 0) chown((store + "/" + db).c_str(), kOtherUser, kOtherUser);
         },
         geteuid() == 0 ? "refusing the store file Q.qmgr.db: it belongs to another user" : ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(store);
        Dir("store", 0700);
        // The directory was removed and made anew, and a descriptor opened earlier would still
        // refer to the removed one, so each case opens its own.
        const int fd = open(store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        File("store/" + db, 0600);
        c.plant();
        // Accepted cases compare this with an empty text, so the message of the case before must
        // not linger.
        error.clear();
        EXPECT_EQ(CheckDatabaseFiles(fd, db, &error), c.error.empty());
        EXPECT_EQ(error, c.error);
        close(fd);
    }
    close(dfd);
}

TEST_F(DataDir, StoreFilesAreMadePrivateAndALinkNeverPassesTheChangeOn) {
    const std::string store = Dir("store", 0700);
    const int dfd = open(store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dfd, 0);
    const std::string db = "Q.qmgr.db";
    File("store/" + db, 0644);
    File("store/" + db + "-wal", 0666);
    std::string error;
    // There is no -shm file yet, and its absence is no failure. The 0666 -wal file is tightened
    // here, not refused.
    EXPECT_TRUE(MakeDatabaseFilesPrivate(dfd, db, &error)) << error;
    EXPECT_EQ(Mode(store + "/" + db), 0600u);
    EXPECT_EQ(Mode(store + "/" + db + "-wal"), 0600u);

    const std::string victim = File("victim", 0644);
    ASSERT_EQ(symlink(victim.c_str(), (store + "/" + db + "-shm").c_str()), 0);
    EXPECT_FALSE(MakeDatabaseFilesPrivate(dfd, db, &error));
    // rfind with position 0 tests for a prefix; the reason that follows it is left open.
    EXPECT_EQ(error.rfind("cannot make the store file Q.qmgr.db-shm private: ", 0), 0u) << error;
    // Had the mode change followed the link, the victim would now be 0600.
    EXPECT_EQ(Mode(victim), 0644u) << "the link's target was changed";
    close(dfd);
}

// sqlite_master of a database, as the store would list it.
std::vector<SchemaEntry> Listing(const std::string& sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    std::vector<SchemaEntry> out;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT type, name, tbl_name FROM sqlite_master", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
        // SQLite's text pointer is valid only until the next step or finalize, so the text is
        // copied at once. These three columns are never NULL in sqlite_master.
        auto text = [&](int i) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i))); };
        out.push_back({text(0), text(1), text(2)});
    }
    // The statement must be finalized first; sqlite3_close refuses to close a connection that
    // still has one.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

TEST(SchemaEntries, WhatTheStoreDidNotCreateIsNamed) {
    // UNIQUE and AUTOINCREMENT make SQLite add sqlite_autoindex_queues_1 and sqlite_sequence by
    // itself. They appear in this listing too, so they do not count as foreign.
    const std::string own_sql =
        "CREATE TABLE queues(id INTEGER PRIMARY KEY, name TEXT UNIQUE);"
        "CREATE TABLE messages(id INTEGER PRIMARY KEY, queue INTEGER, data BLOB);"
        "CREATE TABLE owners(id INTEGER PRIMARY KEY AUTOINCREMENT);"
        "CREATE INDEX messages_order ON messages(queue, id);";
    const std::vector<SchemaEntry> own = Listing(own_sql);
    struct Case {
        const char* what;
        std::string sql;
        std::vector<std::string> extra;
    };
    // Only additions are named: a missing index or an added column gives nothing. Type, name and
    // table must all match, so a view called queues is foreign, and so is messages_order on
    // queues, where the table is given as well. The line break in a trigger's name comes out as
    // \x0A, which keeps the report on one line.
    const Case cases[] = {
        {"the store's own", own_sql, {}},
        {"an older store without an index",
         "CREATE TABLE queues(id INTEGER PRIMARY KEY, name TEXT UNIQUE);"
         "CREATE TABLE messages(id INTEGER PRIMARY KEY, queue INTEGER, data BLOB, more INTEGER);",
         {}},
        {"triggers that copy and rewrite payloads",
         own_sql + "CREATE TABLE stolen(data BLOB);"
                   "CREATE TRIGGER copy AFTER INSERT ON messages BEGIN INSERT INTO stolen VALUES(new.data); END;"
                   "CREATE TRIGGER \"re\nwrite\" AFTER INSERT ON messages BEGIN "
                   "UPDATE messages SET data = 'TAMPERED' WHERE id = new.id; END;",
         {"table stolen", "trigger copy", "trigger re\\x0Awrite"}},
        {"a view in place of a store table",
         "CREATE TABLE messages(id INTEGER PRIMARY KEY, queue INTEGER, data BLOB);"
         "CREATE VIEW queues AS SELECT 1 AS id, 'GHOST' AS name;",
         {"view queues"}},
        {"an index of the store's name on another table",
         "CREATE TABLE queues(id INTEGER PRIMARY KEY, name TEXT UNIQUE);"
         "CREATE TABLE messages(id INTEGER PRIMARY KEY, queue INTEGER, data BLOB);"
         "CREATE INDEX messages_order ON queues(name);",
         {"index messages_order on queues"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ExtraSchemaEntries(Listing(c.sql), own), c.extra);
    }
}

}  // namespace
}  // namespace zotmq
