// Machine-local store: one SQLite database per queue manager in the data directory, shared by
// every process of the machine.
//
// Concurrency. Every change runs in a BEGIN IMMEDIATE transaction, so writers are serialised by
// SQLite's own file locks, which the kernel drops when a process dies: a killed process leaves
// no lock behind and, thanks to the WAL, no half-written message. A get selects its message and
// deletes it in one such transaction, so a message goes to exactly one getter in any process.
// Contention is absorbed by a busy handler that backs off in small steps for up to a minute,
// and by retrying a transaction that still meets SQLITE_BUSY before it had any effect.
//
// Durability. The database is in WAL mode. A persistent put commits with synchronous=FULL,
// which syncs the WAL before COMMIT returns, so the message is on disk when MQPUT returns.
// Non-persistent puts and gets commit with synchronous=NORMAL: the commit reaches the WAL in
// the OS's cache (it survives the death of any process) and is synced at the next checkpoint
// or the next FULL commit. After a power loss a non-persistent message may be gone and a
// message taken just before may be delivered again, never half of one. We never open the
// database file with our own descriptor: closing it would drop every POSIX lock the process
// holds on the file, the locks of its other connections included, and another process could
// then take itself for the last user and remove the WAL under them.
//
// Wake-ups. A get that finds nothing sleeps in poll() on its session's eventfd, which a put in
// this or another process, or Interrupt(), makes readable (wake_watcher.h); a slow fallback
// (1 s) covers file systems without inotify events (network mounts). A woken getter first looks
// without a write lock and takes the write lock only when a matching message is there, so
// waiters woken by traffic for other hosts cost little. The eventfd is drained before each look
// but the first, so a put that lands between the look and poll() is never missed.
//
// Checkpoints are the store's own (SQLite's automatic ones are off). After a commit that leaves
// kCheckpointFrames or more in the WAL the committing session copies what it can into the
// database without waiting (a passive checkpoint). That alone never bounds the WAL under load:
// the log restarts from its start only at a moment when no reader still uses it, and with many
// processes looking at the queue there is always one. So once the WAL holds kWalRestart bytes
// the committing session runs a restart checkpoint, which holds back new writers until the
// readers of the log are done (every read transaction here is a few statements long) and then
// lets the next writer start the log again from its beginning; journal_size_limit cuts the
// file back to kWalLimit. The WAL, and the shared-memory index that grows with it, stay within
// kWalRestart plus what the writers commit while a checkpoint already running ends (under
// 32 MiB with 1 KB messages in the tests' load of 16 processes).
//
// Failures that need a person. A full file system answers StorageFull: the transaction rolls
// back (nothing stored is lost), one line on stderr names the file system, and the session
// truncates the WAL to give back what the log holds; the next operation simply tries again, so
// the store works by itself once space is back. A damaged database (SQLite's "database disk
// image is malformed") answers Damaged, with one line on stderr naming the file.
//
// Cost. SQLite as Debian builds it zero-fills every freed cell (secure_delete); the messages
// are not secrets from the user who owns the files, so the store turns that off. Indexes that
// only some gets use are partial: a message without a CorrelId or GroupId (every message but
// segments, for the driver) adds no entry to them.
//
// The data directory and the files in it are handled as data_dir.h says.
#include "qmgr/stores/file_store.h"

#include <fcntl.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "qmgr/completeness.h"
#include "qmgr/store.h"
#include "qmgr/stores/wake_watcher.h"

namespace zotmq {

namespace {

// 1: the first schema. 2: queues.def_persistence. 3: the CorrelId and GroupId indexes hold only
// messages that have one. 4: the tables of units of work (owners, held). 5: queues.depth became
// depth_bound, which gets no longer lower (see Put). Older versions are upgraded in place.
constexpr int kSchemaVersion = 5;
constexpr auto kFallbackPoll = std::chrono::milliseconds(1000);
constexpr auto kBusyLimit = std::chrono::seconds(60);
constexpr int64_t kWalLimit = 16 * 1024 * 1024;  // the journal_size_limit
constexpr int64_t kWalRestart = kWalLimit / 2;   // a log this long is restarted
constexpr int kCheckpointFrames = 1000;          // SQLite's own default
constexpr std::chrono::milliseconds kCheckpointWait{2000};
constexpr int kFlagsSegmentMask = kFlagSegment | kFlagLastSegment;

// An all-zero id (MQ's MQCI_NONE, MQGI_NONE) as SQL text: the partial indexes leave those out,
// and a query can use them only when it says so in these very words.
#define ZOT_NO_ID "X'000000000000000000000000000000000000000000000000'"

// The row id below which new messages go: row ids count down from -1 (0 means "no row" here),
// so that a new message goes to the first leaf of the table. Counting up, a put after messages
// that stay (for other hosts, say) finds the last leaf full and starts a leaf of its own for
// one message, which the get that takes it frees again, rewriting its neighbours and the
// database header: about ten page writes instead of four for each put and get. Stores of
// earlier versions hold positive ids, which new ones simply stay below.
#define ZOT_NEXT_ID "(SELECT min(coalesce(min(id), 0), 0) FROM messages)"

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS queues(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  max_depth INTEGER NOT NULL,
  max_msg_length INTEGER NOT NULL,
  def_persistence INTEGER NOT NULL DEFAULT 0,
  depth_bound INTEGER NOT NULL DEFAULT 0,
  next_arrival INTEGER NOT NULL DEFAULT 1);
CREATE TABLE IF NOT EXISTS messages(
  id INTEGER PRIMARY KEY,
  queue INTEGER NOT NULL,
  arrival INTEGER NOT NULL,
  priority INTEGER NOT NULL,
  msg_id BLOB NOT NULL,
  correl_id BLOB NOT NULL,
  group_id BLOB NOT NULL,
  seq INTEGER NOT NULL,
  seg_offset INTEGER NOT NULL,
  flags INTEGER NOT NULL,
  persistence INTEGER NOT NULL,
  stored_ms INTEGER NOT NULL,
  descriptor BLOB NOT NULL,
  data BLOB NOT NULL);
-- Queue order, and queue order among the messages for one MsgId or CorrelId: a getter that
-- matches its own ids walks only its own messages however many others pile up.
CREATE INDEX IF NOT EXISTS messages_order ON messages(queue, priority DESC, arrival);
CREATE INDEX IF NOT EXISTS messages_msg_id ON messages(queue, msg_id, priority DESC, arrival);
CREATE INDEX IF NOT EXISTS messages_correl_id
  ON messages(queue, correl_id, priority DESC, arrival) WHERE correl_id != )sql" ZOT_NO_ID R"sql(;
-- Logical messages: the next segment, and "is the last segment here".
CREATE INDEX IF NOT EXISTS messages_group
  ON messages(queue, group_id, seq, seg_offset) WHERE group_id != )sql" ZOT_NO_ID R"sql(;
-- Units of work (version 4). A message got under syncpoint moves from messages to held, under
-- its owner, a session that holds an OFD lock on byte `id` of the wake-up file while it lives
-- (byte 0 is the waiters' mark; ids start at 1).
-- A commit deletes the owner's rows, a backout moves them back; the rows of an owner whose lock
-- is gone (its process died) are moved back by the next session that looks for a message.
-- AUTOINCREMENT: an owner number is never given again, so that a new owner never meets the
-- lock of an old one that is still letting go of it.
CREATE TABLE IF NOT EXISTS owners(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  pid INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS held(
  id INTEGER PRIMARY KEY,
  owner INTEGER NOT NULL,
  queue INTEGER NOT NULL,
  arrival INTEGER NOT NULL,
  priority INTEGER NOT NULL,
  msg_id BLOB NOT NULL,
  correl_id BLOB NOT NULL,
  group_id BLOB NOT NULL,
  seq INTEGER NOT NULL,
  seg_offset INTEGER NOT NULL,
  flags INTEGER NOT NULL,
  persistence INTEGER NOT NULL,
  stored_ms INTEGER NOT NULL,
  descriptor BLOB NOT NULL,
  data BLOB NOT NULL);
CREATE INDEX IF NOT EXISTS held_owner ON held(owner);
)sql";

// The columns a message keeps when it moves between messages and held (not its row id).
constexpr const char* kMovedColumns =
    "queue, arrival, priority, msg_id, correl_id, group_id, seq, seg_offset, flags, "
    "persistence, stored_ms, descriptor, data";

// Whether a session still holds the OFD lock on byte `owner` of the file open as `fd`.
bool OwnerAlive(int fd, int64_t owner) {
    struct flock probe{};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = static_cast<off_t>(owner);
    probe.l_len = 1;
    // A probe that cannot be made counts as alive: its messages stay held, never twice given.
    if (fcntl(fd, F_OFD_GETLK, &probe) != 0) return true;
    return probe.l_type != F_UNLCK;
}

// What a store of schema 1 or 2 needs before kSchema brings its indexes up to date.
constexpr const char* kUpgradeIndexes =
    "DROP INDEX IF EXISTS messages_correl_id; DROP INDEX IF EXISTS messages_group;";

bool IsZero(const Id24& id) {
    return std::all_of(id.begin(), id.end(), [](unsigned char c) { return c == 0; });
}

constexpr const char* kColumns =
    "m.id, m.arrival, m.priority, m.msg_id, m.correl_id, m.group_id, m.seq, m.seg_offset, "
    "m.flags, m.persistence, m.descriptor, m.data";

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::atomic<int> g_waiting_gets{0};  // gets asleep in poll(), every session of the process

bool IsBusy(int rc) {
    return rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
}

// `sys_errno`: the OS's error behind `rc` (sqlite3_system_errno).
Status StatusFor(int rc, int sys_errno) {
    switch (rc & 0xFF) {
        case SQLITE_FULL:
            return Status::StorageFull;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return Status::Damaged;
        case SQLITE_IOERR:
            // Where a write meets a full file system SQLite may still say "I/O error".
            return sys_errno == ENOSPC || sys_errno == EDQUOT ? Status::StorageFull
                                                              : Status::Broken;
        case SQLITE_CANTOPEN:
        case SQLITE_READONLY:
            return Status::Broken;
        default:
            return Status::Error;
    }
}

// A prepared statement borrowed from the session's cache; reset and unbound when released.
class Stmt {
public:
    explicit Stmt(sqlite3_stmt* s) : s_(s) {}
    ~Stmt() {
        if (s_ != nullptr) {
            sqlite3_reset(s_);
            sqlite3_clear_bindings(s_);
        }
    }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    explicit operator bool() const { return s_ != nullptr; }
    sqlite3_stmt* get() const { return s_; }

    void Bind(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); }
    void Bind(int i, const std::string& text) {
        sqlite3_bind_text64(s_, i, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
    }
    void BindBlob(int i, const void* p, size_t n) {
        // A zero-length blob still needs a non-null pointer, or SQLite binds NULL.
        static const char kEmpty = 0;
        sqlite3_bind_blob64(s_, i, n == 0 ? &kEmpty : p, n, SQLITE_STATIC);
    }
    void Bind(int i, const Id24& id) { BindBlob(i, id.data(), id.size()); }
    int Step() { return sqlite3_step(s_); }

    int64_t Int(int col) const { return sqlite3_column_int64(s_, col); }
    std::string Text(int col) const {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
        const int n = sqlite3_column_bytes(s_, col);
        return p == nullptr ? std::string() : std::string(p, static_cast<size_t>(n));
    }
    std::string Blob(int col) const {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(s_, col));
        const int n = sqlite3_column_bytes(s_, col);
        return p == nullptr ? std::string() : std::string(p, static_cast<size_t>(n));
    }
    Id24 Id(int col) const {
        Id24 id{};
        const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(s_, col));
        const int n = sqlite3_column_bytes(s_, col);
        if (p != nullptr) {
            std::memcpy(id.data(), p, std::min<size_t>(id.size(), static_cast<size_t>(n)));
        }
        return id;
    }

private:
    sqlite3_stmt* s_;
};

// Reads a row selected with kColumns; returns its row id.
int64_t ReadMessage(const Stmt& st, StoredMessage* m) {
    m->arrival = static_cast<uint64_t>(st.Int(1));
    m->priority = static_cast<int32_t>(st.Int(2));
    m->msg_id = st.Id(3);
    m->correl_id = st.Id(4);
    m->group_id = st.Id(5);
    m->msg_seq_number = static_cast<int32_t>(st.Int(6));
    m->offset = static_cast<int32_t>(st.Int(7));
    m->msg_flags = static_cast<int32_t>(st.Int(8));
    m->persistence = static_cast<int32_t>(st.Int(9));
    m->descriptor = st.Blob(10);
    m->data = st.Blob(11);
    return st.Int(0);
}

// The statement that lists the messages matching `m` on queue ?1 in get order (the ids and
// numbers follow as ?2.. in the order of the fields below). With complete_start_only it lists
// the candidates, whose logical messages the caller checks; otherwise only the first.
std::string MatchSql(const Match& m) {
    std::string sql = "SELECT m.id, m.flags, m.group_id, m.seq FROM messages m WHERE m.queue = ?1";
    int n = 2;
    auto add = [&](bool set, const char* column) {
        if (set) {
            sql += " AND m.";
            sql += column;
            sql += " = ?" + std::to_string(n++);
        }
    };
    add(m.msg_id.has_value(), "msg_id");
    add(m.correl_id.has_value(), "correl_id");
    add(m.group_id.has_value(), "group_id");
    add(m.msg_seq_number.has_value(), "seq");
    add(m.offset.has_value(), "seg_offset");
    // Lets the partial indexes serve a match on a CorrelId or GroupId (a zero one has none).
    if (m.correl_id && !IsZero(*m.correl_id)) sql += " AND m.correl_id != " ZOT_NO_ID;
    if (m.group_id && !IsZero(*m.group_id)) sql += " AND m.group_id != " ZOT_NO_ID;
    if (m.complete_start_only) {
        sql += " AND ((m.flags & 6) = 0 OR m.seg_offset = 0)";
    }
    sql += " ORDER BY m.priority DESC, m.arrival";
    if (!m.complete_start_only) {
        sql += " LIMIT 1";
    }
    return sql;
}

void BindMatch(Stmt& st, int64_t queue, const Match& m) {
    st.Bind(1, queue);
    int n = 2;
    if (m.msg_id) st.Bind(n++, *m.msg_id);
    if (m.correl_id) st.Bind(n++, *m.correl_id);
    if (m.group_id) st.Bind(n++, *m.group_id);
    if (m.msg_seq_number) st.Bind(n++, static_cast<int64_t>(*m.msg_seq_number));
    if (m.offset) st.Bind(n++, static_cast<int64_t>(*m.offset));
}

class FileSession final : public Session {
public:
    FileSession() = default;
    FileSession(const FileSession&) = delete;
    FileSession& operator=(const FileSession&) = delete;

    ~FileSession() override {
        if (db_ != nullptr && owner_ != 0) {
            // A session that ends without a commit gives back what it holds; its owner row
            // goes with it (another session would remove both once the lock is gone anyway).
            Backout();
            Unlock(owner_);
            Transact(true, "end a unit-of-work owner", [&] {
                Stmt d(Prepare("DELETE FROM owners WHERE id = ?1"));
                if (!d) return sqlite3_errcode(db_);
                d.Bind(1, owner_);
                return d.Step() == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db_);
            });
        }
        if (registered_) {
            wake::Unregister(wake_path_, event_fd_, generation_);
        }
        for (auto& [sql, s] : stmts_) {
            sqlite3_finalize(s);
        }
        if (db_ != nullptr) {
            sqlite3_close_v2(db_);
        }
        if (wake_fd_ >= 0) close(wake_fd_);
        if (event_fd_ >= 0) close(event_fd_);
    }

    Status Open(const std::string& data_dir, const std::string& qmgr, bool create) {
        const std::string name = FileStoreDbName(qmgr);
        if (name.empty()) {
            last_error_ = "the queue-manager name cannot be used for a machine-local store";
            return Status::Error;
        }
        if (data_dir.empty()) {
            last_error_ = "no data directory";
            return Status::Error;
        }
        // Nothing is made for a queue manager that was never created, not even the data
        // directory: a mistyped name or ZOTMQ_DATA must not leave files behind.
        auto missing = [&](const std::string& path, bool* absent) {
            struct stat sb{};
            *absent = false;
            if (lstat(path.c_str(), &sb) == 0) return true;
            if (errno != ENOENT && errno != ENOTDIR) {
                last_error_ = "cannot check " + path + ": " + std::strerror(errno);
                return false;
            }
            *absent = true;
            last_error_ = "queue manager " + qmgr + " does not exist in " + data_dir;
            return true;
        };
        bool absent = false;
        if (!create) {
            if (!missing(data_dir, &absent)) return Status::Broken;
            if (absent) return Status::UnknownQMgr;
        } else if (!MakeDirs(data_dir, &last_error_)) {
            return Status::Broken;
        }
        if (!CheckDataDirSafe(data_dir, &last_error_)) {
            return Status::Error;
        }
        if (!create) {
            if (!missing(data_dir + "/" + name, &absent)) return Status::Broken;
            if (absent) return Status::UnknownQMgr;
            last_error_.clear();
        }
        // One spelling per directory, so that sessions of one database in this process share
        // their in-process wake-ups.
        char* real = realpath(data_dir.c_str(), nullptr);
        if (real == nullptr) {
            last_error_ = "cannot resolve the data directory " + data_dir + ": " +
                          std::strerror(errno);
            return Status::Broken;
        }
        const std::string dir = real;
        std::free(real);
        db_path_ = (dir == "/" ? "" : dir) + "/" + name;
        wake_path_ = db_path_ + kFileStoreWakeSuffix;
        if (!OpenWakeFile(wake_path_, &wake_fd_, &last_error_)) {
            return Status::Broken;
        }
        event_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (event_fd_ < 0) {
            last_error_ = std::string("cannot create an eventfd: ") + std::strerror(errno);
            return Status::Error;
        }

        struct stat sb{};
        const bool is_new = lstat(db_path_.c_str(), &sb) != 0 && errno == ENOENT;
        int rc = sqlite3_open_v2(db_path_.c_str(), &db_,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                     SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                                 nullptr);
        if (rc != SQLITE_OK) {
            return Fail(rc, "open the database");
        }
        // SQLite creates the database with the usual 0644 and gives the WAL and shared-memory
        // files the database's mode when it creates them: make the database private before
        // the first access below, and whatever companions already exist too. By path only:
        // opening and closing a descriptor would drop this process's locks on the file.
        for (const char* suffix : {"", "-wal", "-shm"}) {
            chmod((db_path_ + suffix).c_str(), 0600);
        }
        if (is_new) {
            SyncDir(dir);
        }
        sqlite3_busy_handler(db_, &FileSession::OnBusy, this);
        // Refuse what a damaged or hostile database file could make SQL do.
        sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
        sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);

        // Switching to WAL needs an exclusive lock for a moment; several processes opening a
        // new database at once just take turns.
        std::string mode;
        Status st = Retry("switch to WAL", [&] {
            Stmt s(Prepare("PRAGMA journal_mode=WAL"));
            if (!s) return sqlite3_errcode(db_);
            const int r = s.Step();
            if (r == SQLITE_ROW) mode = s.Text(0);
            return r == SQLITE_ROW || r == SQLITE_DONE ? SQLITE_OK : r;
        });
        if (st != Status::Ok) return st;
        if (mode != "wal") {
            // Without WAL, readers would block the writer and the durability argument fails.
            last_error_ = "the database cannot use WAL (journal mode " + mode + ")";
            return Status::Broken;
        }
        rc = Exec("PRAGMA journal_size_limit=" + std::to_string(kWalLimit));
        if (rc != SQLITE_OK) return Fail(rc, "set the journal size limit");
        rc = Exec("PRAGMA secure_delete=OFF");
        if (rc != SQLITE_OK) return Fail(rc, "turn secure_delete off");
        {
            Stmt ps(Prepare("PRAGMA page_size"));
            if (ps && ps.Step() == SQLITE_ROW && ps.Int(0) > 0) {
                wal_limit_frames_ = static_cast<int>(kWalRestart / (ps.Int(0) + 24));
            }
        }
        // Replaces SQLite's automatic checkpoints (see Checkpoint).
        sqlite3_wal_hook(db_, &FileSession::OnWalCommit, this);
        if ((st = SetSync(true)) != Status::Ok) return st;

        // The first session to get the write lock creates the schema; the others find it.
        Status outcome = Status::Ok;
        st = Transact(true, "create the schema", [&] {
            Stmt v(Prepare("PRAGMA user_version"));
            if (!v) return sqlite3_errcode(db_);
            int r = v.Step();
            if (r != SQLITE_ROW) return r;
            const int64_t version = v.Int(0);
            sqlite3_reset(v.get());  // a statement still running would keep DROP INDEX out
            if (version == kSchemaVersion) return SQLITE_OK;
            if (version > kSchemaVersion) {
                last_error_ = "the store was written by a newer version (schema " +
                              std::to_string(version) + ")";
                outcome = Status::Error;
                return kRollback;
            }
            if (version > 0) {
                // An older store: the column of version 2 where it lacks it, and the indexes of
                // version 3; kSchema then adds what is missing (its statements leave existing
                // tables and indexes be).
                Stmt c(Prepare("SELECT count(*) FROM pragma_table_info('queues') WHERE name = 'def_persistence'"));
                if (!c) return sqlite3_errcode(db_);
                if ((r = c.Step()) != SQLITE_ROW) return r;
                if (c.Int(0) == 0 &&
                    (r = Exec("ALTER TABLE queues ADD COLUMN def_persistence INTEGER NOT NULL DEFAULT 0")) != SQLITE_OK)
                    return r;
            }
            if (version >= 1 && version <= 2 && (r = Exec(kUpgradeIndexes)) != SQLITE_OK) return r;
            // An exact depth is a bound too.
            if (version >= 1 && version <= 4 &&
                (r = Exec("ALTER TABLE queues RENAME COLUMN depth TO depth_bound")) != SQLITE_OK)
                return r;
            r = Exec(kSchema);
            if (r != SQLITE_OK) return r;
            return Exec("PRAGMA user_version=" + std::to_string(kSchemaVersion));
        });
        if (st != Status::Ok) return st;
        if (outcome != Status::Ok) return outcome;

        generation_ = wake::Register(wake_path_, event_fd_);
        registered_ = true;
        return Status::Ok;
    }

    Status Define(const std::string& queue, const QueueAttrs& attrs) override {
        Status outcome = Status::Ok;
        Status st = Transact(true, "define a queue", [&] {
            Stmt s(Prepare(
                "INSERT INTO queues(name, max_depth, max_msg_length, def_persistence) VALUES(?1, ?2, ?3, ?4)"
                " ON CONFLICT(name) DO NOTHING"));
            if (!s) return sqlite3_errcode(db_);
            s.Bind(1, queue);
            s.Bind(2, static_cast<int64_t>(attrs.max_depth));
            s.Bind(3, static_cast<int64_t>(attrs.max_msg_length));
            s.Bind(4, static_cast<int64_t>(attrs.def_persistence == 1 ? 1 : 0));
            int r = s.Step();
            if (r != SQLITE_DONE) return r;
            outcome = sqlite3_changes(db_) == 0 ? Status::Exists : Status::Ok;
            return SQLITE_OK;
        });
        return st != Status::Ok ? st : outcome;
    }

    Status Lookup(const std::string& queue, QueueAttrs* attrs) override {
        Status outcome = Status::Ok;
        Status st = Transact(false, "look up a queue", [&] {
            Stmt s(Prepare("SELECT max_depth, max_msg_length, def_persistence FROM queues WHERE name = ?1"));
            if (!s) return sqlite3_errcode(db_);
            s.Bind(1, queue);
            int r = s.Step();
            if (r == SQLITE_DONE) {
                outcome = Status::UnknownQueue;
                return SQLITE_OK;
            }
            if (r != SQLITE_ROW) return r;
            if (attrs != nullptr) {
                attrs->max_depth = static_cast<int32_t>(s.Int(0));
                attrs->max_msg_length = static_cast<int32_t>(s.Int(1));
                attrs->def_persistence = static_cast<int32_t>(s.Int(2));
            }
            outcome = Status::Ok;
            return SQLITE_OK;
        });
        return st != Status::Ok ? st : outcome;
    }

    Status Put(const std::string& queue, StoredMessage& msg) override {
        Status st = SetSync(msg.persistence != 0);
        if (st != Status::Ok) return st;
        Status outcome = Status::Ok;
        int64_t arrival = 0;
        st = Transact(true, "put a message", [&] {
            Stmt q(Prepare(
                "SELECT id, max_depth, max_msg_length, depth_bound, next_arrival FROM queues"
                " WHERE name = ?1"));
            if (!q) return sqlite3_errcode(db_);
            q.Bind(1, queue);
            int r = q.Step();
            if (r == SQLITE_DONE) {
                outcome = Status::UnknownQueue;
                return kRollback;
            }
            if (r != SQLITE_ROW) return r;
            const int64_t qid = q.Int(0);
            const int64_t max_depth = q.Int(1);
            const int64_t max_length = q.Int(2);
            // The queue's row is written by every put anyway (next_arrival), but a get would
            // have to write it only for the depth. So the row keeps a bound instead: puts and
            // backouts raise it, gets leave it, and only a put that finds it at MaxQDepth
            // counts the queue (its index) and sets it to the exact depth.
            int64_t bound = q.Int(3);
            arrival = q.Int(4);
            sqlite3_reset(q.get());
            if (bound >= max_depth && (r = CountDepth(qid, &bound)) != SQLITE_OK) return r;
            if (bound >= max_depth) {
                outcome = Status::QueueFull;
                return kRollback;
            }
            if (static_cast<int64_t>(msg.data.size()) > max_length) {
                outcome = Status::TooLong;
                return kRollback;
            }
            Stmt u(Prepare(
                "UPDATE queues SET depth_bound = ?2, next_arrival = next_arrival + 1"
                " WHERE id = ?1"));
            if (!u) return sqlite3_errcode(db_);
            u.Bind(1, qid);
            u.Bind(2, bound + 1);
            if ((r = u.Step()) != SQLITE_DONE) return r;
            Stmt i(Prepare(
                "INSERT INTO messages(id, queue, arrival, priority, msg_id, correl_id, group_id,"
                " seq, seg_offset, flags, persistence, stored_ms, descriptor, data)"
                " VALUES(" ZOT_NEXT_ID " - 1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12,"
                " ?13)"));
            if (!i) return sqlite3_errcode(db_);
            i.Bind(1, qid);
            i.Bind(2, arrival);
            i.Bind(3, static_cast<int64_t>(msg.priority));
            i.Bind(4, msg.msg_id);
            i.Bind(5, msg.correl_id);
            i.Bind(6, msg.group_id);
            i.Bind(7, static_cast<int64_t>(msg.msg_seq_number));
            i.Bind(8, static_cast<int64_t>(msg.offset));
            i.Bind(9, static_cast<int64_t>(msg.msg_flags));
            i.Bind(10, static_cast<int64_t>(msg.persistence));
            i.Bind(11, NowMs());
            i.BindBlob(12, msg.descriptor.data(), msg.descriptor.size());
            i.BindBlob(13, msg.data.data(), msg.data.size());
            if ((r = i.Step()) != SQLITE_DONE) return r;
            outcome = Status::Ok;
            return SQLITE_OK;
        });
        if (st != Status::Ok) return st;
        if (outcome != Status::Ok) return outcome;
        msg.arrival = static_cast<uint64_t>(arrival);
        WakeOthers();
        return Status::Ok;
    }

    Status Get(const std::string& queue, const Match& match, Clock::time_point deadline,
               const Decide& decide, StoredMessage* out,
               const std::atomic<bool>* cancel) override {
        const std::string sql = MatchSql(match);
        Waiting waiting(wake_fd_);
        // The first look takes at once: a get mostly comes for a message that is there. Looks
        // after a wake-up read first (see the top of this file).
        for (bool first = true;; first = false) {
            // A wake-up left from before this get costs at most one look more, so the first
            // look does without the drain.
            if (!first) wake::Drain(event_fd_);
            if (cancel != nullptr && cancel->load()) {
                return Status::Cancelled;
            }
            bool there = first;
            Status st = first ? Status::Ok : Probe(queue, match, sql, &there);
            if (st != Status::Ok) return st;
            if (there) {
                st = Take(queue, match, sql, decide, out);
                if (st != Status::NoMessage) return st;
                // Another getter was quicker; wait for the next one.
            }
            // Nothing for this get: messages held by owners that died may be what it wants.
            bool restored = false;
            if ((st = RestoreDeadOwners(&restored)) != Status::Ok) return st;
            if (restored) continue;
            const auto now = Clock::now();
            if (now >= deadline) {
                return Status::NoMessage;
            }
            if (!waiting.marked()) {
                // Puts from now on write the wake-up file; look once more before sleeping.
                waiting.Mark();
                continue;
            }
            const auto left = std::min<Clock::duration>(deadline - now, kFallbackPoll);
            // Round up, so that a wait does not end just short of its deadline and spin.
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            pollfd p{event_fd_, POLLIN, 0};
            g_waiting_gets.fetch_add(1);
            poll(&p, 1, static_cast<int>(std::clamp<int64_t>(ms, 1, INT_MAX)));
            g_waiting_gets.fetch_sub(1);
        }
    }

    void Interrupt() override { wake::Signal(event_fd_); }

    Status Commit() override {
        if (held_ == 0) return Status::Ok;
        Status st = SetSync(false);
        if (st != Status::Ok) return st;
        st = Transact(true, "commit", [&] {
            Stmt d(Prepare("DELETE FROM held WHERE owner = ?1"));
            if (!d) return sqlite3_errcode(db_);
            d.Bind(1, owner_);
            return d.Step() == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db_);
        });
        if (st == Status::Ok) held_ = 0;
        return st;
    }

    Status Backout() override {
        if (held_ == 0) return Status::Ok;
        Status st = SetSync(false);
        if (st != Status::Ok) return st;
        st = Transact(true, "back out", [&] { return MoveBack(owner_); });
        if (st != Status::Ok) return st;
        held_ = 0;
        WakeOthers();
        return Status::Ok;
    }

    Status ListQueues(std::vector<QueueInfo>* out) override {
        std::vector<QueueInfo> list;
        Status st = Transact(false, "list the queues", [&] {
            list.clear();
            Stmt s(Prepare(
                "SELECT name, max_depth, max_msg_length, (SELECT count(*) FROM messages m"
                " WHERE m.queue = queues.id), def_persistence FROM queues ORDER BY name"));
            if (!s) return sqlite3_errcode(db_);
            int r;
            while ((r = s.Step()) == SQLITE_ROW) {
                QueueInfo info;
                info.name = s.Text(0);
                info.attrs.max_depth = static_cast<int32_t>(s.Int(1));
                info.attrs.max_msg_length = static_cast<int32_t>(s.Int(2));
                info.depth = s.Int(3);
                info.attrs.def_persistence = static_cast<int32_t>(s.Int(4));
                list.push_back(std::move(info));
            }
            return r == SQLITE_DONE ? SQLITE_OK : r;
        });
        if (st == Status::Ok && out != nullptr) *out = std::move(list);
        return st;
    }

    Status Browse(const std::string& queue, std::vector<StoredMessage>* out) override {
        return Select(queue, "browse a queue",
                      std::string("SELECT ") + kColumns +
                          " FROM messages m WHERE m.queue = ?1"
                          " ORDER BY m.priority DESC, m.arrival",
                      out);
    }

    Status Purge(const std::string& queue, int64_t* removed) override {
        return Remove("purge a queue", removed, [&](int64_t* qid, int64_t* count, Status* outcome) {
            int r = QueueId(queue, qid, outcome);
            if (r != SQLITE_OK) return r;
            Stmt d(Prepare("DELETE FROM messages WHERE queue = ?1"));
            if (!d) return sqlite3_errcode(db_);
            d.Bind(1, *qid);
            if ((r = d.Step()) != SQLITE_DONE) return r;
            *count = sqlite3_changes64(db_);
            return SQLITE_OK;
        });
    }

    Status DeleteQueue(const std::string& queue, bool purge, int64_t* removed) override {
        Status st = SetSync(false);
        if (st != Status::Ok) return st;
        Status outcome = Status::Ok;
        int64_t count = 0;
        st = Transact(true, "delete a queue", [&] {
            int64_t qid = 0;
            int r = QueueId(queue, &qid, &outcome);
            if (r != SQLITE_OK) return r;
            Stmt n(Prepare("SELECT count(*) FROM messages WHERE queue = ?1"));
            if (!n) return sqlite3_errcode(db_);
            n.Bind(1, qid);
            if ((r = n.Step()) != SQLITE_ROW) return r;
            count = n.Int(0);
            if (count > 0 && !purge) {
                outcome = Status::NotEmpty;
                return kRollback;
            }
            Stmt d(Prepare("DELETE FROM messages WHERE queue = ?1"));
            if (!d) return sqlite3_errcode(db_);
            d.Bind(1, qid);
            if ((r = d.Step()) != SQLITE_DONE) return r;
            Stmt q(Prepare("DELETE FROM queues WHERE id = ?1"));
            if (!q) return sqlite3_errcode(db_);
            q.Bind(1, qid);
            r = q.Step();
            return r == SQLITE_DONE ? SQLITE_OK : r;
        });
        if (st != Status::Ok) return st;
        if (outcome == Status::Ok && removed != nullptr) *removed = count;
        return outcome;
    }

    Status AlterQueue(const std::string& queue, const QueueAttrs& attrs) override {
        Status outcome = Status::Ok;
        Status st = Transact(true, "alter a queue", [&] {
            Stmt s(Prepare("UPDATE queues SET max_depth = ?2, max_msg_length = ?3, def_persistence = ?4"
                           " WHERE name = ?1"));
            if (!s) return sqlite3_errcode(db_);
            s.Bind(1, queue);
            s.Bind(2, static_cast<int64_t>(attrs.max_depth));
            s.Bind(3, static_cast<int64_t>(attrs.max_msg_length));
            s.Bind(4, static_cast<int64_t>(attrs.def_persistence == 1 ? 1 : 0));
            const int r = s.Step();
            if (r != SQLITE_DONE) return r;
            outcome = sqlite3_changes(db_) == 0 ? Status::UnknownQueue : Status::Ok;
            return SQLITE_OK;
        });
        return st != Status::Ok ? st : outcome;
    }

    Status Incomplete(const std::string& queue, std::chrono::seconds min_age,
                      std::vector<StoredMessage>* out) override {
        return Collect("list incomplete messages", out,
                       [&](std::vector<StoredMessage>* list, Status* outcome) {
            int64_t qid = 0;
            std::set<int64_t> ids;
            int r = IncompleteIds(queue, min_age, &qid, &ids, outcome);
            if (r != SQLITE_OK) return r;
            Stmt s(Prepare(std::string("SELECT ") + kColumns +
                           " FROM messages m WHERE m.queue = ?1 AND (m.flags & 6) != 0"
                           " ORDER BY m.priority DESC, m.arrival"));
            if (!s) return sqlite3_errcode(db_);
            s.Bind(1, qid);
            return ReadRows(s, &ids, list);
        });
    }

    Status PurgeIncomplete(const std::string& queue, std::chrono::seconds min_age,
                           int64_t* removed) override {
        return Remove("purge incomplete messages", removed,
                      [&](int64_t* qid, int64_t* count, Status* outcome) {
            std::set<int64_t> ids;
            int r = IncompleteIds(queue, min_age, qid, &ids, outcome);
            if (r != SQLITE_OK) return r;
            for (int64_t id : ids) {
                Stmt d(Prepare("DELETE FROM messages WHERE id = ?1"));
                if (!d) return sqlite3_errcode(db_);
                d.Bind(1, id);
                if ((r = d.Step()) != SQLITE_DONE) return r;
                *count += sqlite3_changes(db_);
            }
            return SQLITE_OK;
        });
    }

    Status Reset() override {
        const Status st = Transact(true, "reset the store", [&] {
            int r = Exec("DELETE FROM held");
            if (r != SQLITE_OK) return r;
            r = Exec("DELETE FROM messages");
            return r != SQLITE_OK ? r : Exec("DELETE FROM queues");
        });
        // Waiters on queues that are gone must learn it.
        if (st == Status::Ok) WakeOthers();
        return st;
    }

    std::string LastError() const override { return last_error_; }

private:
    // Returned by a transaction body to roll back without an error (its outcome is elsewhere).
    static constexpr int kRollback = -1;

    static int OnBusy(void* self_ptr, int count) {
        auto* self = static_cast<FileSession*>(self_ptr);
        const auto now = Clock::now();
        if (count == 0) {
            self->busy_since_ = now;
        } else if (now - self->busy_since_ > self->busy_limit_) {
            return 0;
        }
        // Short steps first: a writer holds the lock for well under a millisecond.
        const int us = 50 << std::min(count, 6);
        std::this_thread::sleep_for(std::chrono::microseconds(us));
        return 1;
    }

    static int64_t Cutoff(std::chrono::seconds min_age) {
        return NowMs() - std::chrono::duration_cast<std::chrono::milliseconds>(min_age).count();
    }

    sqlite3_stmt* Prepare(const std::string& sql) {
        auto it = stmts_.find(sql);
        if (it != stmts_.end()) {
            return it->second;
        }
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()),
                               SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
            return nullptr;
        }
        stmts_.emplace(sql, s);
        return s;
    }

    int Exec(const std::string& sql) {
        return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
    }

    // One statement that returns no rows, prepared once per session: what every transaction
    // runs (BEGIN, COMMIT, the sync level) costs no parsing.
    int Run(const char* sql) {
        Stmt s(Prepare(sql));
        if (!s) return sqlite3_errcode(db_);
        const int r = s.Step();
        return r == SQLITE_DONE || r == SQLITE_ROW ? SQLITE_OK : r;
    }

    Status Fail(int rc, const char* what) {
        return Failed(rc, what, db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
    }

    // Records a failure of `what` with SQLite's `message`; a full file system or a damaged
    // database is also said on stderr (see the top of this file).
    Status Failed(int rc, const char* what, const std::string& message) {
        const Status st = StatusFor(rc, db_ != nullptr ? sqlite3_system_errno(db_) : 0);
        last_error_ = std::string("cannot ") + what + ": " + message;
        if (st == Status::StorageFull) {
            last_error_ += " (the file system of " + db_path_ + " is full)";
            if (!storage_full_) {
                storage_full_ = true;
                std::fprintf(stderr, "libmqm: %s\n", FullLine().c_str());
            }
            // What the WAL holds is already in the database or can wait for the next
            // checkpoint; giving its space back may be all the next put needs.
            Checkpoint(SQLITE_CHECKPOINT_TRUNCATE);
        } else if (st == Status::Damaged) {
            last_error_ = db_path_ + ": " + message;
            ReportDamaged(db_path_, message);
        }
        return st;
    }

    // "the file system /x (mounted on /x) is full" for the database's file system.
    std::string FullLine() const {
        const std::string dir = db_path_.substr(0, db_path_.find_last_of('/'));
        return "the file system holding " + dir + " (" + MountPoint(dir) +
               ") is full; the queue manager's store cannot grow until space is freed";
    }

    // The mount point of `dir`: its highest ancestor on the same device.
    static std::string MountPoint(const std::string& dir) {
        struct stat sb{};
        if (stat(dir.c_str(), &sb) != 0) return dir;
        std::string point = dir.empty() ? "/" : dir;
        while (point != "/") {
            const size_t slash = point.find_last_of('/');
            const std::string up = slash == 0 ? "/" : point.substr(0, slash);
            struct stat ub{};
            if (stat(up.c_str(), &ub) != 0 || ub.st_dev != sb.st_dev) break;
            point = up;
        }
        return "mounted on " + point;
    }

    static void ReportDamaged(const std::string& path, const std::string& message) {
        static std::mutex mu;
        static auto* said = new std::set<std::string>;  // outlives exit-time sessions
        std::lock_guard lock(mu);
        if (said->insert(path).second) {
            std::fprintf(stderr, "libmqm: the store %s is damaged: %s\n", path.c_str(),
                         message.c_str());
        }
    }

    static int OnWalCommit(void* self_ptr, sqlite3*, const char*, int frames) {
        static_cast<FileSession*>(self_ptr)->wal_frames_ = frames;
        return SQLITE_OK;
    }

    // After a commit: the checkpoint policy at the top of this file. A passive checkpoint that
    // could not finish (others committed meanwhile, or another checkpoint ran) is tried again
    // by this session only once the log has grown by another quarter of kCheckpointFrames:
    // trying after every commit, as SQLite's own policy does, costs two syncs each time once
    // several processes keep the log from restarting.
    void AfterCommit() {
        storage_full_ = false;
        if (wal_frames_ < last_checkpoint_at_) last_checkpoint_at_ = 0;  // the log restarted
        if (wal_frames_ >= wal_limit_frames_) {
            Checkpoint(SQLITE_CHECKPOINT_RESTART);
        } else if (wal_frames_ >= kCheckpointFrames &&
                   wal_frames_ >= last_checkpoint_at_ + kCheckpointFrames / 4) {
            last_checkpoint_at_ = wal_frames_;
            Checkpoint(SQLITE_CHECKPOINT_PASSIVE);
        }
    }

    // A checkpoint that fails or finds the log in use only leaves the work to the next commit.
    // One that waits (restart, truncate) waits kCheckpointWait at most, so that a reader that
    // cannot finish (a stopped process) slows the writers only a little.
    void Checkpoint(int mode) {
        busy_limit_ = kCheckpointWait;
        sqlite3_wal_checkpoint_v2(db_, nullptr, mode, nullptr, nullptr);
        busy_limit_ = kBusyLimit;
    }

    // Runs `body` (returning SQLITE_OK or an error code) again while it meets a busy database.
    template <class Body>
    Status Retry(const char* what, Body&& body) {
        const auto start = Clock::now();
        for (int attempt = 0;; ++attempt) {
            const int rc = body();
            if (rc == SQLITE_OK) return Status::Ok;
            if (!IsBusy(rc & 0xFF) || Clock::now() - start > kBusyLimit) return Fail(rc, what);
            std::this_thread::sleep_for(std::chrono::microseconds(100 << std::min(attempt, 6)));
        }
    }

    // Runs `body` in a transaction (BEGIN IMMEDIATE when `write`), committing when it returns
    // SQLITE_OK and rolling back otherwise; a busy database makes it start again. A body
    // whose outcome is not an error returns kRollback or SQLITE_OK and reports the outcome
    // itself; a body with effects outside the database must not meet SQLITE_BUSY after them,
    // which holds once BEGIN IMMEDIATE has the write lock.
    template <class Body>
    Status Transact(bool write, const char* what, Body&& body) {
        const auto start = Clock::now();
        for (int attempt = 0;; ++attempt) {
            int rc = Run(write ? "BEGIN IMMEDIATE" : "BEGIN");
            if (rc == SQLITE_OK) {
                rc = body();
                if (rc == SQLITE_OK) {
                    rc = Run("COMMIT");
                    if (rc == SQLITE_OK) {
                        if (write) AfterCommit();
                        return Status::Ok;
                    }
                }
                // The statement's reset may have cleared the connection's error already.
                std::string message;
                if (rc != kRollback) {
                    message = (sqlite3_errcode(db_) & 0xFF) == (rc & 0xFF) ? sqlite3_errmsg(db_)
                                                                         : sqlite3_errstr(rc);
                }
                if (!sqlite3_get_autocommit(db_)) {
                    Run("ROLLBACK");
                }
                if (rc == kRollback) return Status::Ok;
                if (!IsBusy(rc & 0xFF) || Clock::now() - start > kBusyLimit) {
                    return Failed(rc, what, message);
                }
            } else if (!IsBusy(rc & 0xFF) || Clock::now() - start > kBusyLimit) {
                return Fail(rc, what);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100 << std::min(attempt, 6)));
        }
    }

    Status SetSync(bool full) {
        const int level = full ? 2 : 1;
        if (sync_level_ == level) return Status::Ok;
        const int rc = Run(full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
        if (rc != SQLITE_OK) return Fail(rc, "set the sync level");
        sync_level_ = level;
        return Status::Ok;
    }

    // Looks up the queue's id inside a transaction: SQLITE_OK and *qid, or kRollback with
    // *outcome UnknownQueue, or an error code.
    int QueueId(const std::string& queue, int64_t* qid, Status* outcome) {
        Stmt s(Prepare("SELECT id FROM queues WHERE name = ?1"));
        if (!s) return sqlite3_errcode(db_);
        s.Bind(1, queue);
        const int r = s.Step();
        if (r == SQLITE_DONE) {
            *outcome = Status::UnknownQueue;
            return kRollback;
        }
        if (r != SQLITE_ROW) return r;
        *qid = s.Int(0);
        return SQLITE_OK;
    }

    // Is a matching message there? A read, so waiters woken by others' traffic do not queue
    // for the write lock.
    Status Probe(const std::string& queue, const Match& match, const std::string& sql,
                 bool* there) {
        Status outcome = Status::Ok;
        Status st = Transact(false, "look for a message", [&] {
            int64_t qid = 0;
            int64_t row = 0;
            const int r = FindInQueue(queue, match, sql, &qid, &row, &outcome);
            if (r != SQLITE_OK) return r;
            *there = row != 0;
            return SQLITE_OK;
        });
        return st != Status::Ok ? st : outcome;
    }

    Status Take(const std::string& queue, const Match& match, const std::string& sql,
                const Decide& decide, StoredMessage* out) {
        Status st = SetSync(false);
        if (st != Status::Ok) return st;
        // An owner before the first message is held, so that no one takes it for a dead one's.
        if (match.syncpoint && owner_ == 0 && (st = BecomeOwner()) != Status::Ok) return st;
        Status outcome = Status::Ok;
        StoredMessage msg;
        bool holds = false;
        st = Transact(true, "take a message", [&] {
            holds = false;
            int64_t qid = 0;
            int64_t row = 0;
            int r = FindInQueue(queue, match, sql, &qid, &row, &outcome);
            if (r != SQLITE_OK) return r;
            if (row == 0) {
                outcome = Status::NoMessage;
                return kRollback;
            }
            Stmt s(Prepare(std::string("SELECT ") + kColumns + " FROM messages m WHERE m.id = ?1"));
            if (!s) return sqlite3_errcode(db_);
            s.Bind(1, row);
            if ((r = s.Step()) != SQLITE_ROW) return r == SQLITE_DONE ? SQLITE_CORRUPT : r;
            ReadMessage(s, &msg);
            const Disposition disposition = decide ? decide(msg) : Disposition::Remove;
            if (disposition == Disposition::Keep) {
                outcome = Status::Ok;
                return kRollback;
            }
            const bool hold = match.syncpoint;
            if (hold) {
                Stmt h(Prepare(std::string("INSERT INTO held(owner, ") + kMovedColumns +
                               ") SELECT ?2, " + kMovedColumns + " FROM messages WHERE id = ?1"));
                if (!h) return sqlite3_errcode(db_);
                h.Bind(1, row);
                h.Bind(2, owner_);
                if ((r = h.Step()) != SQLITE_DONE) return r;
            }
            Stmt d(Prepare("DELETE FROM messages WHERE id = ?1"));
            if (!d) return sqlite3_errcode(db_);
            d.Bind(1, row);
            if ((r = d.Step()) != SQLITE_DONE) return r;
            holds = hold;
            outcome = Status::Ok;
            return SQLITE_OK;
        });
        if (st != Status::Ok) return st;
        if (holds) ++held_;
        if (outcome == Status::Ok && out != nullptr) *out = std::move(msg);
        return outcome;
    }

    // Makes this session an owner of units of work: a row in owners and the lock on its byte
    // of the wake-up file, taken before the row is visible to anyone.
    Status BecomeOwner() {
        int64_t id = 0;
        std::string lock_error;
        Status st = Transact(true, "start a unit of work", [&] {
            Stmt i(Prepare("INSERT INTO owners(pid) VALUES(?1)"));
            if (!i) return sqlite3_errcode(db_);
            i.Bind(1, static_cast<int64_t>(getpid()));
            if (i.Step() != SQLITE_DONE) return sqlite3_errcode(db_);
            id = sqlite3_last_insert_rowid(db_);
            struct flock lock{};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            lock.l_start = static_cast<off_t>(id);
            lock.l_len = 1;
            if (fcntl(wake_fd_, F_OFD_SETLK, &lock) != 0) {
                lock_error = std::string("cannot lock a unit-of-work owner in ") + wake_path_ +
                             ": " + std::strerror(errno);
                return SQLITE_ERROR;
            }
            return SQLITE_OK;
        });
        if (st != Status::Ok) {
            if (!lock_error.empty()) last_error_ = lock_error;
            if (id != 0) Unlock(id);
            return st;
        }
        owner_ = id;
        return Status::Ok;
    }

    void Unlock(int64_t id) {
        struct flock lock{};
        lock.l_type = F_UNLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = static_cast<off_t>(id);
        lock.l_len = 1;
        fcntl(wake_fd_, F_OFD_SETLK, &lock);
    }

    // Inside a write transaction: puts the messages `owner` holds back on their queues, in
    // their places (their priority and arrival are kept), the queues' depth bounds raised.
    int MoveBack(int64_t owner) {
        Stmt u(Prepare(
            "UPDATE queues SET depth_bound = depth_bound + (SELECT count(*) FROM held h"
            " WHERE h.owner = ?1"
            " AND h.queue = queues.id) WHERE id IN (SELECT queue FROM held WHERE owner = ?1)"));
        if (!u) return sqlite3_errcode(db_);
        u.Bind(1, owner);
        if (u.Step() != SQLITE_DONE) return sqlite3_errcode(db_);
        // A queue deleted meanwhile takes nothing back.
        Stmt i(Prepare(std::string("INSERT INTO messages(id, ") + kMovedColumns + ") SELECT " +
                       ZOT_NEXT_ID " - row_number() OVER (ORDER BY id), " + kMovedColumns +
                       " FROM held WHERE owner = ?1 AND queue IN (SELECT id FROM queues)"
                       " ORDER BY id"));
        if (!i) return sqlite3_errcode(db_);
        i.Bind(1, owner);
        if (i.Step() != SQLITE_DONE) return sqlite3_errcode(db_);
        Stmt d(Prepare("DELETE FROM held WHERE owner = ?1"));
        if (!d) return sqlite3_errcode(db_);
        d.Bind(1, owner);
        return d.Step() == SQLITE_DONE ? SQLITE_OK : sqlite3_errcode(db_);
    }

    // Puts back what owners whose process has died still held (*restored: some were). A read
    // finds the owners; only when one has lost its lock does a write transaction follow.
    Status RestoreDeadOwners(bool* restored) {
        *restored = false;
        std::vector<int64_t> dead;
        Status st = Transact(false, "look for ended units of work", [&] {
            dead.clear();
            Stmt s(Prepare("SELECT id FROM owners"));
            if (!s) return sqlite3_errcode(db_);
            int r;
            while ((r = s.Step()) == SQLITE_ROW) {
                const int64_t id = s.Int(0);
                if (id != owner_ && !OwnerAlive(wake_fd_, id)) dead.push_back(id);
            }
            return r == SQLITE_DONE ? SQLITE_OK : r;
        });
        if (st != Status::Ok || dead.empty()) return st;
        if ((st = SetSync(false)) != Status::Ok) return st;
        st = Transact(true, "back out ended units of work", [&] {
            for (int64_t id : dead) {
                // Checked again under the write lock: an owner made since holds its lock.
                if (OwnerAlive(wake_fd_, id)) continue;
                int r = MoveBack(id);
                if (r != SQLITE_OK) return r;
                Stmt d(Prepare("DELETE FROM owners WHERE id = ?1"));
                if (!d) return sqlite3_errcode(db_);
                d.Bind(1, id);
                if (d.Step() != SQLITE_DONE) return sqlite3_errcode(db_);
                *restored = true;
            }
            return SQLITE_OK;
        });
        if (st != Status::Ok) *restored = false;
        if (*restored) WakeOthers();
        return st;
    }

    // Rows of `queue` selected by `sql` (?1 the queue's id).
    Status Select(const std::string& queue, const char* what, const std::string& sql,
                  std::vector<StoredMessage>* out) {
        return Collect(what, out, [&](std::vector<StoredMessage>* list, Status* outcome) {
            int64_t qid = 0;
            const int r = QueueId(queue, &qid, outcome);
            if (r != SQLITE_OK) return r;
            Stmt s(Prepare(sql));
            if (!s) return sqlite3_errcode(db_);
            s.Bind(1, qid);
            return ReadRows(s, nullptr, list);
        });
    }

    // Messages read in a transaction: `body(list, outcome)` finds the queue (setting the
    // outcome, as QueueId does) and appends what it selects. *out is left alone unless the
    // outcome is Ok.
    template <class Body>
    Status Collect(const char* what, std::vector<StoredMessage>* out, Body&& body) {
        Status outcome = Status::Ok;
        std::vector<StoredMessage> list;
        const Status st = Transact(false, what, [&] {
            list.clear();
            return body(&list, &outcome);
        });
        if (st != Status::Ok) return st;
        if (outcome == Status::Ok && out != nullptr) *out = std::move(list);
        return outcome;
    }

    // Appends the messages of the rows `s` steps through (kColumns), only those whose id is in
    // `only` when that is given.
    int ReadRows(Stmt& s, const std::set<int64_t>* only, std::vector<StoredMessage>* list) {
        int r;
        while ((r = s.Step()) == SQLITE_ROW) {
            if (only != nullptr && only->count(s.Int(0)) == 0) continue;
            StoredMessage m;
            ReadMessage(s, &m);
            list->push_back(std::move(m));
        }
        return r == SQLITE_DONE ? SQLITE_OK : r;
    }

    // Messages removed in a write transaction: `body(qid, count, outcome)` finds the queue
    // (setting the outcome, as QueueId does) and deletes, adding to *count what it removed;
    // the queue's depth follows in the same transaction.
    template <class Body>
    Status Remove(const char* what, int64_t* removed, Body&& body) {
        Status st = SetSync(false);
        if (st != Status::Ok) return st;
        Status outcome = Status::Ok;
        int64_t count = 0;
        st = Transact(true, what, [&] {
            count = 0;
            int64_t qid = 0;
            const int r = body(&qid, &count, &outcome);
            return r != SQLITE_OK ? r : AdjustDepth(qid, count);
        });
        if (st != Status::Ok) return st;
        if (outcome == Status::Ok && removed != nullptr) *removed = count;
        return outcome;
    }

    // Lowers the queue's depth bound by what was removed (it stays a bound).
    int AdjustDepth(int64_t qid, int64_t removed) {
        Stmt u(Prepare("UPDATE queues SET depth_bound = depth_bound - ?2 WHERE id = ?1"));
        if (!u) return sqlite3_errcode(db_);
        u.Bind(1, qid);
        u.Bind(2, removed);
        const int r = u.Step();
        return r == SQLITE_DONE ? SQLITE_OK : r;
    }

    // The number of messages on queue `qid` (not those held by units of work), from an index.
    int CountDepth(int64_t qid, int64_t* depth) {
        Stmt c(Prepare("SELECT count(*) FROM messages WHERE queue = ?1"));
        if (!c) return sqlite3_errcode(db_);
        c.Bind(1, qid);
        const int r = c.Step();
        if (r != SQLITE_ROW) return r;
        *depth = c.Int(0);
        return SQLITE_OK;
    }

    // Looks up the queue (as QueueId) and then the first message in it that `match` can take
    // (as FindRow).
    int FindInQueue(const std::string& queue, const Match& match, const std::string& sql,
                    int64_t* qid, int64_t* row, Status* outcome) {
        const int r = QueueId(queue, qid, outcome);
        return r != SQLITE_OK ? r : FindRow(*qid, match, sql, row);
    }

    // The row id of the first message of queue `qid` that `match` (listed by `sql`, from
    // MatchSql) can take, or 0.
    int FindRow(int64_t qid, const Match& match, const std::string& sql, int64_t* row) {
        *row = 0;
        Stmt s(Prepare(sql));
        if (!s) return sqlite3_errcode(db_);
        BindMatch(s, qid, match);
        int r;
        while ((r = s.Step()) == SQLITE_ROW) {
            if (match.complete_start_only && (s.Int(1) & kFlagsSegmentMask) != 0) {
                bool complete = false;
                const int c = IsComplete(qid, s.Id(2), static_cast<int32_t>(s.Int(3)), &complete);
                if (c != SQLITE_OK) return c;
                if (!complete) continue;
            }
            *row = s.Int(0);
            return SQLITE_OK;
        }
        return r == SQLITE_DONE ? SQLITE_OK : r;
    }

    int IsComplete(int64_t qid, const Id24& group, int32_t seq, bool* complete) {
        Stmt s(Prepare(IsZero(group)
                           ? "SELECT seg_offset, length(data), flags FROM messages"
                             " WHERE queue = ?1 AND group_id = ?2 AND seq = ?3"
                             " AND (flags & 6) != 0 ORDER BY seg_offset, arrival"
                           : "SELECT seg_offset, length(data), flags FROM messages"
                             " WHERE queue = ?1 AND group_id = ?2 AND seq = ?3"
                             " AND (flags & 6) != 0 AND group_id != " ZOT_NO_ID
                             " ORDER BY seg_offset, arrival"));
        if (!s) return sqlite3_errcode(db_);
        s.Bind(1, qid);
        s.Bind(2, group);
        s.Bind(3, static_cast<int64_t>(seq));
        SegmentWalk walk;
        int r;
        while ((r = s.Step()) == SQLITE_ROW) {
            walk.Add(s.Int(0), s.Int(1), (s.Int(2) & kFlagLastSegment) != 0);
        }
        *complete = walk.complete();
        return r == SQLITE_DONE ? SQLITE_OK : r;
    }

    // The segments of `queue` whose logical message cannot be completed from what is on the
    // queue (no unbroken run from offset 0 to a last segment) and has had no new segment for
    // `min_age`: a producer still at work keeps its message.
    int IncompleteIds(const std::string& queue, std::chrono::seconds min_age, int64_t* qid,
                      std::set<int64_t>* ids, Status* outcome) {
        int r = QueueId(queue, qid, outcome);
        if (r != SQLITE_OK) return r;
        Stmt s(Prepare(
            "SELECT id, group_id, seq, seg_offset, length(data), flags, stored_ms FROM messages m"
            " WHERE queue = ?1 AND (flags & 6) != 0 AND NOT EXISTS (SELECT 1 FROM held h"
            " WHERE h.queue = m.queue AND h.group_id = m.group_id AND h.seq = m.seq)"
            " ORDER BY group_id, seq, seg_offset, arrival"));
        if (!s) return sqlite3_errcode(db_);
        s.Bind(1, *qid);
        const int64_t cutoff = Cutoff(min_age);
        std::vector<int64_t> members;
        SegmentWalk walk;
        int64_t newest = 0;
        Id24 group{};
        int64_t seq = 0;
        auto flush = [&] {
            if (!members.empty() && !walk.complete() && newest <= cutoff) {
                ids->insert(members.begin(), members.end());
            }
            members.clear();
            walk = SegmentWalk();
            newest = 0;
        };
        while ((r = s.Step()) == SQLITE_ROW) {
            const Id24 g = s.Id(1);
            const int64_t q = s.Int(2);
            if (members.empty() || g != group || q != seq) {
                flush();
                group = g;
                seq = q;
            }
            members.push_back(s.Int(0));
            walk.Add(s.Int(3), s.Int(4), (s.Int(5) & kFlagLastSegment) != 0);
            newest = std::max(newest, s.Int(6));
        }
        flush();
        *outcome = Status::Ok;
        return r == SQLITE_DONE ? SQLITE_OK : r;
    }

    // After a put's commit: wake this process's other sessions at once, and the other
    // processes through the wake-up file.
    void WakeOthers() {
        wake::NotifyLocal(wake_path_, event_fd_);
        if (!wake::AnyWaiting(wake_fd_)) return;
        static const char kByte = 0;
        // Failure only delays others' wake-up until their fallback poll.
        [[maybe_unused]] ssize_t n = pwrite(wake_fd_, &kByte, 1, 0);
    }

    // A get's mark that it waits (wake::MarkWaiting), taken off when the get returns.
    class Waiting {
    public:
        explicit Waiting(int fd) : fd_(fd) {}
        ~Waiting() {
            if (marked_) wake::MarkWaiting(fd_, false);
        }
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;
        void Mark() {
            wake::MarkWaiting(fd_, true);
            marked_ = true;
        }
        bool marked() const { return marked_; }

    private:
        int fd_;
        bool marked_ = false;
    };

    sqlite3* db_ = nullptr;
    std::map<std::string, sqlite3_stmt*> stmts_;  // prepared statements by their text
    std::string db_path_;
    std::string wake_path_;
    int wake_fd_ = -1;   // the wake-up file, written after each put
    int event_fd_ = -1;  // what a waiting Get sleeps on
    bool registered_ = false;
    uint64_t generation_ = 0;  // of the watcher registration
    int sync_level_ = 0;
    int wal_frames_ = 0;  // in the WAL after this session's last commit
    int last_checkpoint_at_ = 0;  // wal_frames_ when this session last began a passive one
    int wal_limit_frames_ = static_cast<int>(kWalRestart / (4096 + 24));
    bool storage_full_ = false;  // said on stderr; cleared by the next commit
    Clock::duration busy_limit_ = kBusyLimit;  // of the busy handler
    int64_t owner_ = 0;  // this session's row in owners, once it has held a message
    int64_t held_ = 0;   // messages its unit of work holds now
    Clock::time_point busy_since_{};
    std::string last_error_;
};

}  // namespace

uint64_t FileStoreWatcherEvents() { return wake::Events(); }

int FileStoreWaitingGets() {
    return g_waiting_gets.load();
}

std::unique_ptr<Session> OpenFileSession(const std::string& data_dir, const std::string& qmgr,
                                         Status* status, std::string* error, bool create) {
    auto session = std::make_unique<FileSession>();
    const Status st = session->Open(data_dir, qmgr, create);
    if (st != Status::Ok) {
        if (status != nullptr) *status = st;
        if (error != nullptr) *error = session->LastError();
        return nullptr;
    }
    if (status != nullptr) *status = Status::Ok;
    return session;
}

}  // namespace zotmq
