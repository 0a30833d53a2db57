// How the file store meets a busy database. Writers of every process are serialised by SQLite's
// file locks, so contention is normal: SQLite's busy handler (BusyHandler) backs off in small
// steps for up to kBusyLimit, and a statement or transaction that still meets SQLITE_BUSY
// before it had any effect starts again (Connection::Retry, Connection::Transact) while
// TryAgain says so, pausing PauseBeforeRetry between attempts.
#pragma once

#include <sqlite3.h>

#include <chrono>

#include "qmgr/store.h"

namespace zotmq::filestore {

inline constexpr auto kBusyLimit = std::chrono::seconds(60);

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
    // How long one statement waits for a lock from now on (kBusyLimit unless changed).
    void set_limit(Clock::duration limit) { limit_ = limit; }

private:
    static int OnBusy(void* self_ptr, int count);

    Clock::duration limit_ = kBusyLimit;
    Clock::time_point since_{};
};

}  // namespace zotmq::filestore
