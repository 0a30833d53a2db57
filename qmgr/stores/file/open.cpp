// Opening a session of the file store, step by step. The data directory and the files in it are
// handled as data_dir.h says.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "qmgr/stores/data_dir.h"
#include "qmgr/stores/file/schema.h"
#include "qmgr/stores/file/session.h"
#include "qmgr/stores/wake_watcher.h"

namespace zotmq::filestore {

Status FileSession::Open(const std::string& data_dir, const std::string& qmgr, bool create) {
    const std::string name = FileStoreDbName(qmgr);
    if (name.empty()) {
        db_.set_error("the queue-manager name cannot be used for a machine-local store");
        return Status::Error;
    }
    if (data_dir.empty()) {
        db_.set_error("no data directory");
        return Status::Error;
    }
    // Everything below goes through the directory opened and checked here, or by its path
    // without links, which no other user can change (data_dir.h): one spelling per directory,
    // so that sessions of one database in this process share their in-process wake-ups.
    std::string dir;
    Status st = FindStore(data_dir, qmgr, name, create, &dir);
    if (st != Status::Ok) return st;
    if ((st = OpenWakeUps(dir, name)) != Status::Ok) return st;
    if ((st = OpenDatabase(dir, name)) != Status::Ok) return st;
    if ((st = ConfigureDatabase()) != Status::Ok) return st;
    if ((st = PrepareSchema(db_)) != Status::Ok) return st;

    generation_ = wake::Register(wake_path_, event_fd_);
    registered_ = true;
    return Status::Ok;
}

Status FileSession::FindStore(const std::string& data_dir, const std::string& qmgr,
                              const std::string& name, bool create, std::string* dir) {
    std::string* error = db_.mutable_error();
    const std::string missing_line = "queue manager " + qmgr + " does not exist in " + data_dir;
    // Nothing is made for a queue manager that was never created, not even the data
    // directory: a mistyped name or ZOTMQ_DATA must not leave files behind.
    if (!create) {
        struct stat sb{};
        if (lstat(data_dir.c_str(), &sb) != 0) {
            if (errno != ENOENT && errno != ENOTDIR) {
                *error = "cannot check " + data_dir + ": " + std::strerror(errno);
                return Status::Broken;
            }
            *error = missing_line;
            return Status::UnknownQMgr;
        }
    } else if (!MakeDirs(data_dir, error)) {
        return Status::Broken;
    }
    dir_fd_ = OpenDataDir(data_dir, dir, error);
    if (dir_fd_ < 0) return Status::Error;
    struct stat sb{};
    if (!create && fstatat(dir_fd_, name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
            *error = "cannot check " + *dir + "/" + name + ": " + std::strerror(errno);
            return Status::Broken;
        }
        *error = missing_line;
        return Status::UnknownQMgr;
    }
    // Before anything is opened: a database, log, shared-memory or wake file someone else could
    // have put there or may write to would give them every message, or the units of work.
    if (!CheckDatabaseFiles(dir_fd_, name, error)) {
        *error += " (in " + *dir + ")";
        return Status::Error;
    }
    error->clear();
    return Status::Ok;
}

Status FileSession::OpenWakeUps(const std::string& dir, const std::string& name) {
    wake_path_ = (dir == "/" ? "" : dir) + "/" + name + kFileStoreWakeSuffix;
    if (!OpenWakeFile(dir_fd_, name + kFileStoreWakeSuffix, &wake_fd_, db_.mutable_error())) {
        *db_.mutable_error() += " (in " + dir + ")";
        return Status::Broken;
    }
    // Held while the session lives: a deletion of the queue manager waits for no one and
    // refuses while it is held (maintenance.cpp).
    if (!LockConnected(wake_fd_, F_RDLCK)) {
        db_.set_error("the queue manager's store is being deleted");
        return Status::Error;
    }
    units_.Attach(wake_fd_, wake_path_);
    db_.set_wake_fd(wake_fd_);
    event_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (event_fd_ < 0) {
        db_.set_error(std::string("cannot create an eventfd: ") + std::strerror(errno));
        return Status::Error;
    }
    return Status::Ok;
}

namespace {

// Serialises this process's opens of databases with the making of a new one, whose descriptor
// is closed again: a close() drops every POSIX lock the process holds on the file, so no other
// connection of this process may have opened it in between.
std::mutex& CreationMutex() {
    static auto* mu = new std::mutex;  // outlives exit-time sessions
    return *mu;
}

}  // namespace

Status FileSession::OpenDatabase(const std::string& dir, const std::string& name) {
    bool is_new = false;
    Status st;
    {
        std::lock_guard lock(CreationMutex());
        // A new database is private from its first moment: SQLite would make it 0644 until
        // the chmod below, long enough for another user who may read the directory to keep a
        // descriptor of it. Where this cannot make it, SQLite tries and says why.
        const int fd = openat(dir_fd_, name.c_str(),
                              O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            is_new = true;
            close(fd);
        }
        // SQLITE_OPEN_NOFOLLOW (Connection::Open): a link anywhere in the path is refused, and
        // the path has none that another user could have made or change.
        st = db_.Open((dir == "/" ? "" : dir) + "/" + name);
    }
    if (st != Status::Ok) return st;
    // SQLite gives the WAL and shared-memory files the database's mode when it creates them:
    // make the database private before the first access below (one copied in may be readable
    // by others), and whatever companions already exist too. By name in the directory only:
    // opening and closing a descriptor would drop this process's locks on the file.
    if (!MakeDatabaseFilesPrivate(dir_fd_, name, db_.mutable_error())) {
        *db_.mutable_error() += " (in " + dir + ")";
        return Status::Error;
    }
    if (is_new) {
        fsync(dir_fd_);  // the new entry is durable
    }
    db_.Protect();
    // Before anything is written: a trigger or view someone planted must never run.
    return CheckSchema(db_);
}

Status FileSession::ConfigureDatabase() {
    // Switching to WAL needs an exclusive lock for a moment; several processes opening a
    // new database at once just take turns.
    std::string mode;
    Status st = db_.Retry("switch to WAL", [&] {
        Stmt s(db_.Prepare(sql::kWalMode));
        if (!s) return db_.ErrorCode();
        const int r = s.Step();
        if (r == SQLITE_ROW) mode = s.Text(0);
        return r == SQLITE_ROW || r == SQLITE_DONE ? SQLITE_OK : r;
    });
    if (st != Status::Ok) return st;
    if (mode != "wal") {
        // Without WAL, readers would block the writer and the durability argument fails.
        db_.set_error("the database cannot use WAL (journal mode " + mode + ")");
        return Status::Broken;
    }
    int rc = db_.Exec(sql::kJournalSizeLimit + std::to_string(kWalLimit));
    if (rc != SQLITE_OK) return db_.Fail(rc, "set the journal size limit");
    rc = db_.Exec(sql::kSecureDeleteOff);
    if (rc != SQLITE_OK) return db_.Fail(rc, "turn secure_delete off");
    rc = db_.Exec(sql::kTempStoreMemory);
    if (rc != SQLITE_OK) return db_.Fail(rc, "keep temporary data in memory");
    db_.StartCheckpoints();
    return db_.SetSync(true);
}

}  // namespace zotmq::filestore
