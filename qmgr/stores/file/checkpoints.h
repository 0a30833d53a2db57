// The file store's checkpoints, its own (SQLite's automatic ones are off). After a commit that
// leaves kCheckpointFrames or more in the WAL the committing session copies what it can into
// the database without waiting (a passive checkpoint). That alone never bounds the WAL under
// load: the log restarts from its start only at a moment when no reader still uses it, and with
// many processes looking at the queue there is always one. So once the WAL holds kWalRestart
// bytes the committing session runs a restart checkpoint, which holds back new writers until the
// readers of the log are done (every read transaction here is a few statements long) and then
// lets the next writer start the log again from its beginning; journal_size_limit cuts the file
// back to kWalLimit. The WAL, and the shared-memory index that grows with it, stay within
// kWalRestart plus what the writers commit until a restart checkpoint gets through, which
// depends on how fast the machine runs checkpoints rather than on a number of bytes (11 to
// 15 MiB with 1 KB messages in the tests' load of 16 processes on an idle machine, up to
// 65 MiB measured on a loaded one).
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>

namespace zotmq::filestore {

class BusyHandler;

inline constexpr int64_t kWalLimit = 16 * 1024 * 1024;  // the journal_size_limit
inline constexpr int64_t kWalRestart = kWalLimit / 2;   // a log this long is restarted
inline constexpr int kCheckpointFrames = 1000;          // SQLite's own default
inline constexpr std::chrono::milliseconds kCheckpointWait{2000};

// The checkpoint policy of one connection. Not movable once started.
class Checkpoints {
public:
    explicit Checkpoints(BusyHandler* busy) : busy_(busy) {}
    Checkpoints(const Checkpoints&) = delete;
    Checkpoints& operator=(const Checkpoints&) = delete;

    // The connection's database, from the moment it is open (a failure may need Run before
    // Start).
    void Attach(sqlite3* db) { db_ = db; }
    // Takes over from SQLite's automatic checkpoints, on a database whose pages are `page_size`
    // bytes (0: unknown, 4096 assumed).
    void Start(int64_t page_size);
    // After each commit of this connection's.
    void AfterCommit();
    // While a unit of work is open its commits are not synced, and a passive checkpoint, which
    // syncs the log first, would sync what its own commit will sync again: only the restart
    // that bounds the log runs, and the unit's commit checkpoints as every commit does when it
    // is synced itself (an unsynced one, of a unit that put nothing persistent, leaves it to
    // the next commit that is).
    void set_deferred(bool deferred) { deferred_ = deferred; }
    // One checkpoint of `mode` (SQLITE_CHECKPOINT_*) now.
    void Run(int mode);

private:
    static int OnWalCommit(void* self_ptr, sqlite3*, const char*, int frames);

    sqlite3* db_ = nullptr;
    BusyHandler* busy_;
    int wal_frames_ = 0;  // in the WAL after this session's last commit
    int last_checkpoint_at_ = 0;  // wal_frames_ when this session last began a passive one
    int wal_limit_frames_ = static_cast<int>(kWalRestart / (4096 + 24));
    bool deferred_ = false;
};

}  // namespace zotmq::filestore
