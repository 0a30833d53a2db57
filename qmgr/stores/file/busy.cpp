#include "qmgr/stores/file/busy.h"

#include <algorithm>
#include <thread>

namespace zotmq::filestore {

bool IsBusy(int rc) {
    return rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
}

bool TryAgain(int rc, Clock::time_point start) {
    return IsBusy(rc & 0xFF) && Clock::now() - start <= kBusyLimit;
}

void PauseBeforeRetry(int attempt) {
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
    } else if (now - self->since_ > self->limit_) {
        return 0;
    }
    // Short steps first: a writer holds the lock for well under a millisecond.
    const int us = 50 << std::min(count, 6);
    std::this_thread::sleep_for(std::chrono::microseconds(us));
    return 1;
}

}  // namespace zotmq::filestore
