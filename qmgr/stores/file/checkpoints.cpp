#include "qmgr/stores/file/checkpoints.h"

#include "qmgr/stores/file/busy.h"

namespace zotmq::filestore {

void Checkpoints::Start(int64_t page_size) {
    if (page_size > 0) {
        wal_limit_frames_ = static_cast<int>(kWalRestart / (page_size + 24));
    }
    sqlite3_wal_hook(db_, &Checkpoints::OnWalCommit, this);
}

int Checkpoints::OnWalCommit(void* self_ptr, sqlite3*, const char*, int frames) {
    static_cast<Checkpoints*>(self_ptr)->wal_frames_ = frames;
    return SQLITE_OK;
}

// A passive checkpoint that could not finish (others committed meanwhile, or another checkpoint
// ran) is tried again by this session only once the log has grown by another quarter of
// kCheckpointFrames: trying after every commit, as SQLite's own policy does, costs two syncs
// each time once several processes keep the log from restarting.
void Checkpoints::AfterCommit() {
    if (wal_frames_ < last_checkpoint_at_) last_checkpoint_at_ = 0;  // the log restarted
    if (wal_frames_ >= wal_limit_frames_) {
        Run(SQLITE_CHECKPOINT_RESTART);
    } else if (!deferred_ && wal_frames_ >= kCheckpointFrames &&
               wal_frames_ >= last_checkpoint_at_ + kCheckpointFrames / 4) {
        last_checkpoint_at_ = wal_frames_;
        Run(SQLITE_CHECKPOINT_PASSIVE);
    }
}

// A checkpoint that fails or finds the log in use only leaves the work to the next commit.
// One that waits (restart, truncate) waits kCheckpointWait at most, so that a reader that
// cannot finish (a stopped process) slows the writers only a little.
void Checkpoints::Run(int mode) {
    busy_->set_limit(kCheckpointWait);
    sqlite3_wal_checkpoint_v2(db_, nullptr, mode, nullptr, nullptr);
    busy_->set_limit(kBusyLimit);
}

}  // namespace zotmq::filestore
