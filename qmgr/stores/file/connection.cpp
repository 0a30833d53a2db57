/*
 * Carries one session's SQLite handle from opening to closing, and turns SQLite's result codes
 * into store statuses and error text. Statements are prepared once and cached by their text, and
 * Close finalizes them before the handle goes. The owner's thread and the keeper's thread both end
 * kept transactions, so use_mu_ guards that work: EndKept and SetSync wait for it, while
 * EndKeptIfIdle gives way when it is taken. Failures pass through Failed, which also reports a
 * full file system or a damaged database.
 */
#include "qmgr/stores/file/connection.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include "qmgr/diagnostics.h"

namespace zotmq::filestore {

namespace {

// `sys_errno`: the OS's error behind `rc` (sqlite3_system_errno).
Status StatusFor(int rc, int sys_errno) {
    // The low byte is the primary code, so every extended I/O error lands in the SQLITE_IOERR
    // case.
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

// The mount point of `dir`: its highest ancestor on the same device.
std::string MountPoint(const std::string& dir) {
    struct stat sb{};
    if (stat(dir.c_str(), &sb) != 0) return dir;
    std::string point = dir.empty() ? "/" : dir;
    // Climbs until the parent is on another device. With /var a mount of its own, /var/q moves up
    // to /var, then stops because / differs, giving "mounted on /var".
    while (point != "/") {
        const size_t slash = point.find_last_of('/');
        const std::string up = slash == 0 ? "/" : point.substr(0, slash);
        struct stat ub{};
        if (stat(up.c_str(), &ub) != 0 || ub.st_dev != sb.st_dev) break;
        point = up;
    }
    return "mounted on " + point;
}

void ReportDamaged(const std::string& path, const std::string& message) {
    static std::mutex mu;
    static auto* said = new std::set<std::string>;  // outlives exit-time sessions
    std::lock_guard lock(mu);
    // insert reports true for a path not yet in the set, so each damaged file is named once per
    // process, however many sessions meet it.
    if (said->insert(path).second) {
        Diagnose("the store " + path + " is damaged: " + message);
    }
}

}  // namespace

Status Connection::Open(const std::string& path) {
    path_ = path;
    const int rc = sqlite3_open_v2(path_.c_str(), &db_,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                       SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                                   nullptr);
    // Attached before the result is looked at, because Fail may run a checkpoint on this handle
    // when the file system is full.
    checkpoints_.Attach(db_);
    return rc == SQLITE_OK ? Status::Ok : Fail(rc, "open the database");
}

void Connection::Protect() {
    busy_.Attach(db_);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
}

void Connection::StartCheckpoints() {
    int64_t page_size = 0;
    {
        Stmt ps(Prepare(sql::kPageSize));
        // When the page size cannot be read it stays 0, and Start keeps its default frame limit.
        if (ps && ps.Step() == SQLITE_ROW) page_size = ps.Int(0);
    }
    checkpoints_.Start(page_size);
}

void Connection::Close() {
    // Leaves the keeper's watch before the handle is closed, since the keeper's thread uses this
    // connection too.
    if (watched_) {
        keeper::Forget(this);
        watched_ = false;
    }
    if (kept_ && db_ != nullptr) {
        // A session that ends without its commit leaves nothing of its unit of work.
        Run(sql::kRollbackTransaction);
        kept_ = false;
    }
    for (auto& [sql, s] : stmts_) {
        sqlite3_finalize(s);
    }
    stmts_.clear();
    if (db_ != nullptr) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

// The statement returned is shared by all callers with the same text and stays valid until Close.
// A failed prepare is not cached, so the next call tries again.
sqlite3_stmt* Connection::Prepare(const std::string& sql) {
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

int Connection::Exec(const std::string& sql) {
    return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
}

int Connection::Run(const char* sql) {
    Stmt s(Prepare(sql));
    if (!s) return sqlite3_errcode(db_);
    const int r = s.Step();
    return r == SQLITE_DONE || r == SQLITE_ROW ? SQLITE_OK : r;
}

int Connection::BeginWrite(Clock::time_point start) {
    for (int attempt = 0;; ++attempt) {
        const int rc = Run(sql::kBeginImmediate);
        // Withdraws the announced wait after every attempt, failed ones included, so that other
        // sessions do not yield to a waiter that is merely pausing.
        busy_.Settled();
        if (rc == SQLITE_OK || !TryAgain(rc, start)) return rc;
        PauseBeforeRetry(attempt);
    }
}

void Connection::YieldToWaiters() {
    // Cleared first, so one transaction ended for a waiter causes one yield.
    yield_ = false;
    const auto until = Clock::now() + kYieldAtMost;
    while (OthersWaitToWrite(wake_fd_) && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

Status Connection::EndKept(bool checkpoint) {
    Using use(*this);
    return EndKeptLocked(true, checkpoint);
}

Status Connection::EndKeptLocked(bool report, bool checkpoint) {
    if (!kept_) return Status::Ok;
    // Cleared before the commit because neither outcome leaves the transaction open: a failed
    // commit is rolled back below.
    kept_ = false;
    const int rc = Run(sql::kCommit);
    if (rc == SQLITE_OK) {
        if (checkpoint) {
            AfterCommit();
        } else {
            // The commit got through, so a later full file system is reported anew, as after
            // AfterCommit.
            storage_full_ = false;
        }
        return Status::Ok;
    }
    // Copied before the rollback, which would replace the connection's message. SQLite may have
    // rolled back by itself already, hence the autocommit test.
    const std::string message = sqlite3_errmsg(db_);
    if (!sqlite3_get_autocommit(db_)) Run(sql::kRollbackTransaction);
    kept_lost_ = true;
    // The keeper's thread leaves the error to the owner's commit, which fails for it.
    return report ? Failed(rc, "commit a unit of work's puts", message) : Status::Error;
}

bool Connection::TakeKeptLost() {
    Using use(*this);
    const bool lost = kept_lost_;
    kept_lost_ = false;
    return lost;
}

Clock::time_point Connection::EndKeptIfIdle(Clock::time_point now) {
    // A cheap look without the lock, possible because kept_ is atomic. It is tested again under
    // the lock, as the owner may have ended the transaction in between.
    if (!kept_) return Clock::time_point::max();
    std::unique_lock use(use_mu_, std::try_to_lock);
    // Its owner is at work: it ends the transaction itself or comes back idle.
    if (!use.owns_lock()) return now + kKeptIdle;
    if (!kept_) return Clock::time_point::max();
    const auto due = kept_idle_from_ + kKeptIdle;
    if (now < due) return due;
    EndKeptLocked(false);
    // The commit or its checkpoint may have announced a wait, and no Using object is here to
    // withdraw it.
    busy_.Settled();
    return Clock::time_point::max();
}

Status Connection::SetSync(bool full) {
    Using use(*this);
    const int level = full ? 2 : 1;
    if (sync_level_ == level) return Status::Ok;
    // The level cannot change inside a transaction.
    if (Status st = EndKeptLocked(); st != Status::Ok) return st;
    const int rc = Run(full ? sql::kSyncFull : sql::kSyncNormal);
    if (rc != SQLITE_OK) return Fail(rc, "set the sync level");
    sync_level_ = level;
    return Status::Ok;
}

Status Connection::Fail(int rc, const char* what) {
    return Failed(rc, what, db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
}

Status Connection::Failed(int rc, const char* what, const std::string& message) {
    // The system error is read before the truncating checkpoint below, which could change it.
    const Status st = StatusFor(rc, db_ != nullptr ? sqlite3_system_errno(db_) : 0);
    last_error_ = std::string("cannot ") + what + ": " + message;
    if (st == Status::StorageFull) {
        last_error_ += " (the file system of " + path_ + " is full)";
        // Repeated failures while the file system stays full add no further lines; the next
        // successful commit rearms the report.
        if (!storage_full_) {
            storage_full_ = true;
            Diagnose(FullLine());
        }
        // What the WAL holds is already in the database or can wait for the next
        // checkpoint; giving its space back may be all the next put needs.
        checkpoints_.Run(SQLITE_CHECKPOINT_TRUNCATE);
    } else if (st == Status::Damaged) {
        last_error_ = path_ + ": " + message;
        ReportDamaged(path_, message);
    }
    return st;
}

void Connection::AfterCommit() {
    storage_full_ = false;
    checkpoints_.AfterCommit();
}

std::string Connection::FullLine() const {
    // Drops the file name: /q/A.qmgr.db gives /q.
    const std::string dir = path_.substr(0, path_.find_last_of('/'));
    return "the file system holding " + dir + " (" + MountPoint(dir) +
           ") is full; the queue manager's store cannot grow until space is freed";
}

}  // namespace zotmq::filestore
