/*
 * Handles lock contention in two layers and signals it between processes. OnBusy sleeps inside a
 * SQLite call and, at the first callback of a wait, read-locks a byte of the wake-up file.
 * OthersWaitToWrite probes that byte through another session's descriptor, and Settled unlocks it.
 * TryAgain and PauseBeforeRetry pace the restarts callers make themselves.
 */
#include "qmgr/stores/file/busy.h"

#include <fcntl.h>

#include <algorithm>
#include <thread>

namespace zotmq::filestore {

bool LockWakeByte(int fd, off_t byte, short type) {
    struct flock lock{};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

bool OthersWaitToWrite(int fd) {
    if (fd < 0) return false;
    struct flock probe{};
    // A write-lock probe conflicts with the read locks that several waiters can hold at once, but
    // not with this descriptor's own.
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = kWriterWaitsByte;
    probe.l_len = 1;
    // A probe that cannot be made counts as a waiter: the unit lets go, as it did before.
    if (fcntl(fd, F_OFD_GETLK, &probe) != 0) return true;
    return probe.l_type != F_UNLCK;
}

bool IsBusy(int rc) {
    return rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
}

bool TryAgain(int rc, Clock::time_point start) {
    // The mask drops the extended code: SQLITE_BUSY_SNAPSHOT, 517, becomes 5, SQLITE_BUSY.
    return IsBusy(rc & 0xFF) && Clock::now() - start <= kBusyLimit;
}

void PauseBeforeRetry(int attempt) {
    // Doubles from 100 microseconds to 6400 at attempt 6, then stays there.
    std::this_thread::sleep_for(std::chrono::microseconds(100 << std::min(attempt, 6)));
}

void BusyHandler::Attach(sqlite3* db) {
    sqlite3_busy_handler(db, &BusyHandler::OnBusy, this);
}

int BusyHandler::OnBusy(void* self_ptr, int count) {
    auto* self = static_cast<BusyHandler*>(self_ptr);
    const auto now = Clock::now();
    if (count == 0) {
        self->since_ = now;
        if (self->wake_fd_ >= 0 && !self->announced_) {
            self->announced_ = LockWakeByte(self->wake_fd_, kWriterWaitsByte, F_RDLCK);
        }
    } else if (now - self->since_ > self->limit_) {
        // Zero makes SQLite stop waiting and return SQLITE_BUSY.
        return 0;
    }
    // Short steps first: a writer holds the lock for well under a millisecond.
    const int us = 50 << std::min(count, 6);
    std::this_thread::sleep_for(std::chrono::microseconds(us));
    return 1;
}

void BusyHandler::Settled() {
    if (!announced_) return;
    LockWakeByte(wake_fd_, kWriterWaitsByte, F_UNLCK);
    announced_ = false;
}

}  // namespace zotmq::filestore
