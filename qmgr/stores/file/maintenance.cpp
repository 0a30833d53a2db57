// The file store's maintenance: a queue's units of work, compaction, and deleting the whole
// queue manager. Every session holds a read lock on byte kConnectedByte of the wake-up file
// while it lives (open.cpp takes it), so a session that turns it into a write lock knows that
// no other session of any process is connected, and that none can connect until it lets go.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qmgr/stores/data_dir.h"
#include "qmgr/stores/file/session.h"
#include "qmgr/stores/wake_watcher.h"

namespace zotmq::filestore {

namespace {

constexpr const char kCountUnits[] =
    "SELECT coalesce(sum(put = 1), 0), coalesce(sum(put = 0), 0) FROM messages"
    " WHERE holder IS NOT NULL AND queue = ?1";
constexpr const char kCountAll[] =
    "SELECT count(*) FROM messages";
constexpr const char kVacuum[] = "VACUUM";
// The WAL holds the rewritten database until a checkpoint copies it back; TRUNCATE then empties
// the log file too.
constexpr const char kCheckpointTruncate[] = "PRAGMA wal_checkpoint(TRUNCATE)";

int64_t FileBytes(const std::string& path) {
    struct stat sb{};
    return lstat(path.c_str(), &sb) == 0 ? static_cast<int64_t>(sb.st_size) : 0;
}

int64_t StoreBytes(const std::string& db_path) {
    return FileBytes(db_path) + FileBytes(db_path + "-wal");
}

}  // namespace

bool LockConnected(int fd, short type) { return LockWakeByte(fd, kConnectedByte, type); }

Status FileSession::Uncommitted(const std::string& queue, int64_t* puts, int64_t* gets) {
    Status outcome = Status::Ok;
    const Status st = db_.Transact(false, "count a queue's units of work", [&] {
        int64_t qid = 0;
        int r = QueueId(queue, &qid, &outcome);
        if (r != SQLITE_OK) return r;
        Stmt s(db_.Prepare(kCountUnits));
        if (!s) return db_.ErrorCode();
        s.Bind(1, qid);
        if ((r = s.Step()) != SQLITE_ROW) return r;
        *puts = s.Int(0);
        *gets = s.Int(1);
        return SQLITE_OK;
    });
    return st != Status::Ok ? st : outcome;
}

Status FileSession::BackOutTheDead(IfOpen if_open) {
    if (if_open == IfOpen::Delete) return Status::Ok;
    bool restored = false;
    const Status st = units_.RestoreDeadOwners(&restored);
    if (restored) WakeOthers();
    return st;
}

int FileSession::Busy(int64_t qid, const std::string& queue, IfOpen if_open, Status* outcome) {
    if (if_open == IfOpen::Delete) return SQLITE_OK;
    std::vector<QueueOpener> openers;
    int r = LiveOpeners(qid, false, &openers);
    if (r != SQLITE_OK) return r;
    if (!openers.empty()) {
        db_.set_error("queue " + queue + " is open in " + std::to_string(openers.size()) +
                      " other process(es)");
        *outcome = Status::InUse;
        return kRollback;
    }
    Stmt s(db_.Prepare(kCountUnits));
    if (!s) return db_.ErrorCode();
    s.Bind(1, qid);
    if ((r = s.Step()) != SQLITE_ROW) return r;
    if (const int64_t units = s.Int(0) + s.Int(1); units > 0) {
        db_.set_error("queue " + queue + " has " + std::to_string(units) +
                      " message(s) in units of work");
        *outcome = Status::Uncommitted;
        return kRollback;
    }
    return SQLITE_OK;
}

Status FileSession::Compact(std::string* done) {
    const int64_t before = StoreBytes(db_.path());
    // VACUUM runs outside a transaction and waits for the write lock like any writer.
    Status st = db_.Retry("compact the store", [&] { return db_.Exec(kVacuum); });
    if (st != Status::Ok) return st;
    st = db_.Retry("checkpoint the compacted store", [&] { return db_.Exec(kCheckpointTruncate); });
    if (st != Status::Ok) return st;
    const int64_t after = StoreBytes(db_.path());
    *done = "the store's files took " + std::to_string(before) + " bytes and take " +
            std::to_string(after) + " now";
    return Status::Ok;
}

Status FileSession::DeleteQueueManager(bool force) {
    if (!LockConnected(wake_fd_, F_WRLCK)) {
        db_.set_error("another connection, of this or another process, is open");
        return Status::Error;
    }
    int64_t messages = 0;
    if (!force) {
        const Status st = db_.Transact(false, "count the messages", [&] {
            Stmt s(db_.Prepare(kCountAll));
            if (!s) return db_.ErrorCode();
            const int r = s.Step();
            if (r != SQLITE_ROW) return r;
            messages = s.Int(0);
            return SQLITE_OK;
        });
        if (st != Status::Ok || messages > 0) {
            LockConnected(wake_fd_, F_RDLCK);
            if (st != Status::Ok) return st;
            db_.set_error(std::to_string(messages) + " on its queues or in units of work");
            return Status::NotEmpty;
        }
    }
    // Nothing holds a unit of work (no one else is connected): this session's own lock goes
    // with its descriptor.
    if (registered_) wake::Unregister(wake_path_, event_fd_, generation_);
    registered_ = false;
    const std::string db_path = db_.path();
    const std::string name = db_path.substr(db_path.rfind('/') + 1);
    db_.Close();
    // By the data directory's descriptor, as the session opened them: no path can lead elsewhere.
    for (const char* suffix : {"-wal", "-shm", ""}) {
        if (unlinkat(dir_fd_, (name + suffix).c_str(), 0) != 0 && errno != ENOENT) {
            db_.set_error("cannot remove " + db_path + suffix + ": " + std::strerror(errno));
            return Status::Error;
        }
    }
    // The wake-up file goes last, its lock still held: a connect that comes now finds no store.
    unlinkat(dir_fd_, (name + kFileStoreWakeSuffix).c_str(), 0);
    close(wake_fd_);
    wake_fd_ = -1;
    fsync(dir_fd_);
    return Status::Ok;
}

}  // namespace zotmq::filestore
