// One session's connection to the file store's database: its prepared statements, its
// transactions (with the busy handling of busy.h and the checkpoints of checkpoints.h after each
// commit), its sync level, and what its failures say.
//
// Failures that need a person. A full file system answers StorageFull: the transaction rolls
// back (nothing stored is lost), one line on the diagnostics sink names the file system, and the connection
// truncates the WAL to give back what the log holds; the next operation simply tries again, so
// the store works by itself once space is back. A damaged database (SQLite's "database disk
// image is malformed") answers Damaged, with one line on the diagnostics sink naming the file.
//
// Kept transactions. The puts of a unit of work are neither seen nor durable until its commit,
// so committing each of them on its own only rewrites the same pages (the queue's row, the
// leaves of the tables and indexes it adds to, the free-page list, the header) once per put.
// TransactKept runs a put in the connection's write transaction and leaves that open for the
// unit's next put; everything else the connection does ends it first with an unsynced commit,
// as the put's own commit was before, so MQCMIT still syncs everything its unit wrote. A
// process that dies with one open loses only what no one was told is stored. The write lock
// it holds is let go (the transaction committed) as soon as another session of any process
// announces that it waits for it (kWriterWaitsByte), once it has been held kKeptFor, and by
// the process's keeper thread (keeper.h) once its owner has left it idle for kKeptIdle.
// When a put in it fails, or its commit does, the unit's puts since its last commit are lost,
// and the unit's own commit fails, so that it is backed out whole, never committed in part.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "qmgr/store.h"
#include "qmgr/stores/file/busy.h"
#include "qmgr/stores/file/checkpoints.h"
#include "qmgr/stores/file/keeper.h"
#include "qmgr/stores/file/statements.h"

namespace zotmq::filestore {

// Returned by a transaction body to roll back without an error (its outcome is elsewhere).
inline constexpr int kRollback = -1;

// The longest a kept transaction holds the write lock while its owner keeps putting.
inline constexpr std::chrono::milliseconds kKeptFor{20};
inline constexpr std::chrono::milliseconds kYieldAtMost{10};

class Connection {
public:
    Connection() = default;
    ~Connection() { Close(); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Opens the database at `path`, creating it if missing, never through a link.
    Status Open(const std::string& path);
    // Hands lock waits to the busy handler and refuses what a damaged or hostile database file
    // could make SQL do.
    void Protect();
    // Replaces SQLite's automatic checkpoints with ours (checkpoints.h).
    void StartCheckpoints();
    // Finalizes the statements and closes the database (once open).
    void Close();

    bool is_open() const { return db_ != nullptr; }
    sqlite3* raw() const { return db_; }
    const std::string& path() const { return path_; }
    int ErrorCode() const { return sqlite3_errcode(db_); }

    // The statement of text `sql`, prepared on first use and kept; nullptr when it cannot be.
    sqlite3_stmt* Prepare(const std::string& sql);
    int Exec(const std::string& sql);
    // One statement that returns no rows, prepared once per session: what every transaction
    // runs (BEGIN, COMMIT, the sync level) costs no parsing.
    int Run(const char* sql);

    // Runs `body` (returning SQLITE_OK or an error code) again while it meets a busy database.
    template <class Body>
    Status Retry(const char* what, Body&& body);

    // Runs `body` in a transaction (BEGIN IMMEDIATE when `write`), committing when it returns
    // SQLITE_OK and rolling back otherwise; a busy database makes it start again. A body
    // whose outcome is not an error returns kRollback or SQLITE_OK and reports the outcome
    // itself; a body with effects outside the database must not meet SQLITE_BUSY after them,
    // which holds once BEGIN IMMEDIATE has the write lock.
    template <class Body>
    Status Transact(bool write, const char* what, Body&& body);
    // Runs `body`, as Transact does a write, in the kept transaction (see the top of this file),
    // beginning one when none is open. `body` returns kRollback only before it has written
    // anything; when it fails, the kept transaction is rolled back, and lost (TakeKeptLost).
    template <class Body>
    Status TransactKept(const char* what, Body&& body);
    // Ends the kept transaction, if one is open; with `checkpoint` false it leaves the log's
    // checkpoint to the write transaction that the caller runs next.
    Status EndKept(bool checkpoint = true);
    // Whether what a kept transaction held was lost (SQLite rolled it back, or its commit
    // failed) since the last call: the unit of work cannot be committed whole.
    bool TakeKeptLost();
    // For the keeper thread: ends the kept transaction when its owner is not using the
    // connection and has left it idle since kKeptIdle before `now`; returns when to look again
    // (time_point::max() when nothing is kept).
    Clock::time_point EndKeptIfIdle(Clock::time_point now);
    // The session's descriptor of the wake-up file (announcing waits, seeing others').
    void set_wake_fd(int fd) {
        wake_fd_ = fd;
        busy_.set_wake_fd(fd);
    }

    // synchronous=FULL (a persistent put) or NORMAL for the commits from now on.
    Status SetSync(bool full);
    // Whether a unit of work is open on this connection (Checkpoints::set_deferred).
    void set_in_unit(bool in_unit) {
        std::lock_guard use(use_mu_);
        checkpoints_.set_deferred(in_unit);
    }

    // Records a failure of `what` with SQLite's message for `rc`.
    Status Fail(int rc, const char* what);
    // Records a failure of `what` with SQLite's `message`; a full file system or a damaged
    // database is also said on the diagnostics sink (see the top of this file).
    Status Failed(int rc, const char* what, const std::string& message);

    const std::string& error() const { return last_error_; }
    void set_error(std::string error) { last_error_ = std::move(error); }
    std::string* mutable_error() { return &last_error_; }

private:
    void AfterCommit();
    // use_mu_ held for one use of the connection; a wait for the write lock that the use
    // announced (busy.h) ends with it, whatever SQLite waited in (a BEGIN, a checkpoint).
    class Using {
    public:
        explicit Using(Connection& c) : c_(c) { c_.use_mu_.lock(); }
        ~Using() {
            c_.busy_.Settled();
            c_.use_mu_.unlock();
        }
        Using(const Using&) = delete;
        Using& operator=(const Using&) = delete;

    private:
        Connection& c_;
    };

    // With use_mu_ held; a failure is recorded as the connection's error when `report`.
    Status EndKeptLocked(bool report = true, bool checkpoint = true);
    // BEGIN IMMEDIATE, again while the database is busy.
    int BeginWrite(Clock::time_point start);
    // Leaves the write lock free while another session waits for it, kYieldAtMost at most: a
    // waiter looks for it only every few milliseconds (busy.h), and a unit's next put would
    // take it again within microseconds.
    void YieldToWaiters();
    // "the file system holding /x (mounted on /y) is full; ..." for the database's file system.
    std::string FullLine() const;

    sqlite3* db_ = nullptr;
    std::map<std::string, sqlite3_stmt*> stmts_;  // prepared statements by their text
    std::string path_;
    std::string last_error_;
    int sync_level_ = 0;
    bool storage_full_ = false;  // said on the diagnostics sink; cleared by the next commit
    // Held by whoever uses the connection: its owner's thread in every transaction, the
    // keeper thread while it ends a kept transaction.
    std::mutex use_mu_;
    std::atomic<bool> kept_{false};  // a kept transaction is open; written under use_mu_
    bool kept_lost_ = false;
    bool watched_ = false;  // by the keeper
    bool yield_ = false;    // the last kept transaction ended for a waiter
    Clock::time_point kept_since_{};
    Clock::time_point kept_idle_from_{};  // the end of its last put
    int wake_fd_ = -1;
    BusyHandler busy_;
    Checkpoints checkpoints_{&busy_};
};

template <class Body>
Status Connection::Retry(const char* what, Body&& body) {
    Using use(*this);
    if (Status st = EndKeptLocked(); st != Status::Ok) return st;
    const auto start = Clock::now();
    for (int attempt = 0;; ++attempt) {
        const int rc = body();
        if (rc == SQLITE_OK) return Status::Ok;
        if (!TryAgain(rc, start)) return Fail(rc, what);
        PauseBeforeRetry(attempt);
    }
}

template <class Body>
Status Connection::Transact(bool write, const char* what, Body&& body) {
    Using use(*this);
    if (Status st = EndKeptLocked(true, !write); st != Status::Ok) return st;
    const auto start = Clock::now();
    for (int attempt = 0;; ++attempt) {
        int rc = Run(write ? sql::kBeginImmediate : sql::kBegin);
        busy_.Settled();
        if (rc == SQLITE_OK) {
            rc = body();
            if (rc == SQLITE_OK) {
                rc = Run(sql::kCommit);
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
                Run(sql::kRollbackTransaction);
            }
            if (rc == kRollback) return Status::Ok;
            if (!TryAgain(rc, start)) return Failed(rc, what, message);
        } else if (!TryAgain(rc, start)) {
            return Fail(rc, what);
        }
        PauseBeforeRetry(attempt);
    }
}

template <class Body>
Status Connection::TransactKept(const char* what, Body&& body) {
    Using use(*this);
    const auto start = Clock::now();
    if (!kept_) {
        if (yield_) YieldToWaiters();
        const int rc = BeginWrite(start);
        if (rc != SQLITE_OK) return Fail(rc, what);
        kept_ = true;
        kept_since_ = start;
        keeper::Watch(this);
        watched_ = true;
    }
    const int rc = body();
    kept_idle_from_ = Clock::now();
    if (rc == SQLITE_OK) {
        if (OthersWaitToWrite(wake_fd_)) {
            yield_ = true;
            return EndKeptLocked();
        }
        if (kept_idle_from_ - kept_since_ >= kKeptFor) return EndKeptLocked();
        return Status::Ok;
    }
    if (rc == kRollback) return Status::Ok;  // it wrote nothing
    // What the body wrote before it failed cannot be told from what the puts before it
    // wrote: all of it goes, and the unit's commit answers that it could not be made.
    const std::string message = (sqlite3_errcode(db_) & 0xFF) == (rc & 0xFF)
                                    ? sqlite3_errmsg(db_)
                                    : sqlite3_errstr(rc);
    if (!sqlite3_get_autocommit(db_)) Run(sql::kRollbackTransaction);
    kept_ = false;
    kept_lost_ = true;
    return Failed(rc, what, message);
}

}  // namespace zotmq::filestore
