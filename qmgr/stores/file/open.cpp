// Opening a session of the file store, step by step. The data directory and the files in it are
// handled as data_dir.h says.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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
    Status st = FindStore(data_dir, qmgr, name, create);
    if (st != Status::Ok) return st;
    std::string dir;
    std::string db_path;
    if ((st = OpenWakeUps(data_dir, name, &dir, &db_path)) != Status::Ok) return st;
    if ((st = OpenDatabase(dir, db_path)) != Status::Ok) return st;
    if ((st = ConfigureDatabase()) != Status::Ok) return st;
    if ((st = PrepareSchema(db_)) != Status::Ok) return st;

    generation_ = wake::Register(wake_path_, event_fd_);
    registered_ = true;
    return Status::Ok;
}

Status FileSession::FindStore(const std::string& data_dir, const std::string& qmgr,
                              const std::string& name, bool create) {
    std::string* error = db_.mutable_error();
    // Nothing is made for a queue manager that was never created, not even the data
    // directory: a mistyped name or ZOTMQ_DATA must not leave files behind.
    auto missing = [&](const std::string& path, bool* absent) {
        struct stat sb{};
        *absent = false;
        if (lstat(path.c_str(), &sb) == 0) return true;
        if (errno != ENOENT && errno != ENOTDIR) {
            *error = "cannot check " + path + ": " + std::strerror(errno);
            return false;
        }
        *absent = true;
        *error = "queue manager " + qmgr + " does not exist in " + data_dir;
        return true;
    };
    bool absent = false;
    if (!create) {
        if (!missing(data_dir, &absent)) return Status::Broken;
        if (absent) return Status::UnknownQMgr;
    } else if (!MakeDirs(data_dir, error)) {
        return Status::Broken;
    }
    if (!CheckDataDirSafe(data_dir, error)) {
        return Status::Error;
    }
    if (!create) {
        if (!missing(data_dir + "/" + name, &absent)) return Status::Broken;
        if (absent) return Status::UnknownQMgr;
        error->clear();
    }
    return Status::Ok;
}

Status FileSession::OpenWakeUps(const std::string& data_dir, const std::string& name,
                                std::string* dir, std::string* db_path) {
    // One spelling per directory, so that sessions of one database in this process share
    // their in-process wake-ups.
    char* real = realpath(data_dir.c_str(), nullptr);
    if (real == nullptr) {
        db_.set_error("cannot resolve the data directory " + data_dir + ": " +
                      std::strerror(errno));
        return Status::Broken;
    }
    *dir = real;
    std::free(real);
    *db_path = (*dir == "/" ? "" : *dir) + "/" + name;
    wake_path_ = *db_path + kFileStoreWakeSuffix;
    if (!OpenWakeFile(wake_path_, &wake_fd_, db_.mutable_error())) {
        return Status::Broken;
    }
    // Held while the session lives: a deletion of the queue manager waits for no one and
    // refuses while it is held (maintenance.cpp).
    if (!LockConnected(wake_fd_, F_RDLCK)) {
        db_.set_error("the queue manager's store is being deleted");
        return Status::Error;
    }
    units_.Attach(wake_fd_, wake_path_);
    event_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (event_fd_ < 0) {
        db_.set_error(std::string("cannot create an eventfd: ") + std::strerror(errno));
        return Status::Error;
    }
    return Status::Ok;
}

Status FileSession::OpenDatabase(const std::string& dir, const std::string& db_path) {
    struct stat sb{};
    const bool is_new = lstat(db_path.c_str(), &sb) != 0 && errno == ENOENT;
    const Status st = db_.Open(db_path);
    if (st != Status::Ok) return st;
    // SQLite creates the database with the usual 0644 and gives the WAL and shared-memory
    // files the database's mode when it creates them: make the database private before
    // the first access below, and whatever companions already exist too. By path only:
    // opening and closing a descriptor would drop this process's locks on the file.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        chmod((db_path + suffix).c_str(), 0600);
    }
    if (is_new) {
        SyncDir(dir);
    }
    db_.Protect();
    return Status::Ok;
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
    db_.StartCheckpoints();
    return db_.SetSync(true);
}

}  // namespace zotmq::filestore
