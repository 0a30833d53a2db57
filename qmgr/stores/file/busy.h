// How the file store meets a busy database. Writers of every process are serialised by SQLite's
// file locks, so contention is normal: SQLite's busy handler (BusyHandler) backs off in small
// steps for up to kBusyLimit, and a statement or transaction that still meets SQLITE_BUSY
// before it had any effect starts again (Connection::Retry, Connection::Transact) while
// TryAgain says so, pausing PauseBeforeRetry between attempts.
#pragma once

#include <sqlite3.h>

#include <sys/types.h>

#include <chrono>

#include "qmgr/store.h"

namespace zotmq::filestore {

inline constexpr auto kBusyLimit = std::chrono::seconds(60);

// The byte of the wake-up file on which a session that waits for the write lock holds a read
// lock while it waits, so that a session keeping a unit of work's transaction open
// (connection.h) lets go at once (beside kConnectedByte, far beyond the owners' bytes).
inline constexpr off_t kWriterWaitsByte = 0x7FFFFFFD;

// Takes `type` (F_RDLCK, F_WRLCK, F_UNLCK) on byte `byte` of the file open as `fd` (an OFD
// lock, the descriptor's own), without waiting.
bool LockWakeByte(int fd, off_t byte, short type);

// Whether a session other than the one that opened `fd` waits for the write lock now.
bool OthersWaitToWrite(int fd);

bool IsBusy(int rc);

// Whether work that met `rc`, begun at `start`, is to start again.
bool TryAgain(int rc, Clock::time_point start);

// The pause before attempt `attempt` + 1.
void PauseBeforeRetry(int attempt);

// SQLite's busy handler of one connection. Not movable once attached.
class BusyHandler {
public:
    BusyHandler() = default;
    BusyHandler(const BusyHandler&) = delete;
    BusyHandler& operator=(const BusyHandler&) = delete;

    void Attach(sqlite3* db);
    // The session's descriptor of the wake-up file, on which a wait is announced.
    void set_wake_fd(int fd) { wake_fd_ = fd; }
    // After each attempt at a transaction: a wait it announced is over.
    void Settled();
    // How long one statement waits for a lock from now on (kBusyLimit unless changed).
    void set_limit(Clock::duration limit) { limit_ = limit; }

private:
    static int OnBusy(void* self_ptr, int count);

    Clock::duration limit_ = kBusyLimit;
    Clock::time_point since_{};
    int wake_fd_ = -1;
    bool announced_ = false;
};

}  // namespace zotmq::filestore
