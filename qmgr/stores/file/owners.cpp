#include "qmgr/stores/file/owners.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "qmgr/stores/file/connection.h"

namespace zotmq::filestore {

namespace {

// Runs each of `texts`, in this order, for owner ?1.
int ForOwner(Connection& db, int64_t owner, std::initializer_list<const char*> texts) {
    for (const char* text : texts) {
        Stmt d(db.Prepare(text));
        if (!d) return db.ErrorCode();
        d.Bind(1, owner);
        if (d.Step() != SQLITE_DONE) return db.ErrorCode();
    }
    return SQLITE_OK;
}

int DeleteOwnerRows(Connection& db, int64_t owner) {
    return ForOwner(db, owner, {sql::kDeleteOwnerOpens, sql::kDeleteOwner});
}

}  // namespace

bool OwnerAlive(int fd, int64_t owner) {
    struct flock probe{};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = static_cast<off_t>(owner);
    probe.l_len = 1;
    // A probe that cannot be made counts as alive: its messages stay held, never twice given.
    if (fcntl(fd, F_OFD_GETLK, &probe) != 0) return true;
    return probe.l_type != F_UNLCK;
}

Status UnitsOfWork::BecomeOwner() {
    int64_t id = 0;
    std::string lock_error;
    Status st = db_.Transact(true, "start a unit of work", [&] {
        Stmt i(db_.Prepare(sql::kInsertOwner));
        if (!i) return db_.ErrorCode();
        i.Bind(1, static_cast<int64_t>(getpid()));
        if (i.Step() != SQLITE_DONE) return db_.ErrorCode();
        id = sqlite3_last_insert_rowid(db_.raw());
        struct flock lock{};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = static_cast<off_t>(id);
        lock.l_len = 1;
        if (fcntl(wake_fd_, F_OFD_SETLK, &lock) != 0) {
            lock_error = std::string("cannot lock a unit-of-work owner in ") + wake_path_ +
                         ": " + std::strerror(errno);
            return SQLITE_ERROR;
        }
        return SQLITE_OK;
    });
    if (st != Status::Ok) {
        if (!lock_error.empty()) db_.set_error(lock_error);
        if (id != 0) Unlock(id);
        return st;
    }
    owner_ = id;
    return Status::Ok;
}

int UnitsOfWork::Hold(int64_t row) {
    Stmt h(db_.Prepare(sql::kHoldMessage));
    if (!h) return db_.ErrorCode();
    h.Bind(1, row);
    h.Bind(2, owner_);
    const int r = h.Step();
    return r == SQLITE_DONE ? SQLITE_OK : r;
}

void UnitsOfWork::Held() {
    ++held_;
    db_.set_in_unit(true);
}

Status UnitsOfWork::Commit(bool* made_visible) {
    *made_visible = false;
    if (held_ == 0) {
        db_.TakeKeptLost();  // only a put that failed, and said so, was lost
        return Status::Ok;
    }
    // A commit that is synced checkpoints as every commit does; one that is not leaves that to
    // the next commit that is (or to the restart that bounds the log): a passive checkpoint
    // would sync the log for nothing that needs it.
    if (persistent_puts_) db_.set_in_unit(false);
    // The unsynced commit of its last puts (the kept transaction), then the synced one, after
    // which the log is checkpointed once.
    Status st = db_.EndKept(false);
    if (st == Status::Ok && db_.TakeKeptLost()) {
        db_.set_error("the unit of work's puts were lost before its commit");
        st = Status::Error;
    }
    if (st != Status::Ok) return st;
    st = db_.SetSync(persistent_puts_);
    if (st != Status::Ok) return st;
    st = db_.Transact(true, "commit", [&] {
        return ForOwner(db_, owner_, {sql::kDeleteCommittedPayloads, sql::kDeleteCommittedGets,
                                      sql::kCommitPuts});
    });
    if (st != Status::Ok) return st;
    db_.set_in_unit(false);
    *made_visible = puts_;
    held_ = 0;
    puts_ = persistent_puts_ = false;
    return Status::Ok;
}

Status UnitsOfWork::Backout(bool* gave_back) {
    *gave_back = false;
    db_.TakeKeptLost();  // what was lost is backed out already
    if (held_ == 0) return Status::Ok;
    Status st = db_.SetSync(false);
    if (st != Status::Ok) return st;
    st = db_.Transact(true, "back out", [&] { return MoveBack(owner_); });
    if (st != Status::Ok) return st;
    db_.set_in_unit(false);  // unsynced, as an unsynced commit
    held_ = 0;
    puts_ = persistent_puts_ = false;
    *gave_back = true;
    return Status::Ok;
}

void UnitsOfWork::End() {
    // Its owner row goes with it (another session would remove both once the lock is gone
    // anyway).
    Unlock(owner_);
    db_.Transact(true, "end a unit-of-work owner", [&] {
        if (int r = DropQueues(owner_); r != SQLITE_OK) return r;
        return DeleteOwnerRows(db_, owner_);
    });
}

void UnitsOfWork::Unlock(int64_t id) {
    struct flock lock{};
    lock.l_type = F_UNLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(id);
    lock.l_len = 1;
    fcntl(wake_fd_, F_OFD_SETLK, &lock);
}

int UnitsOfWork::MoveBack(int64_t owner) {
    return ForOwner(db_, owner, {sql::kRaiseBoundsForHeld, sql::kDeleteBackedOutPayloads,
                                 sql::kDeleteBackedOutPuts, sql::kReleaseHeld});
}

int UnitsOfWork::DropQueues(int64_t owner) {
    return ForOwner(db_, owner, {sql::kDeleteOwnersQueuePayloads, sql::kDeleteOwnersQueueMessages,
                                 sql::kDeleteOwnersQueues});
}

// A read finds the owners; only when one has lost its lock does a write transaction follow.
Status UnitsOfWork::RestoreDeadOwners(bool* restored) {
    *restored = false;
    std::vector<int64_t> dead;
    Status st = db_.Transact(false, "look for ended units of work", [&] {
        dead.clear();
        Stmt s(db_.Prepare(sql::kOwners));
        if (!s) return db_.ErrorCode();
        int r;
        while ((r = s.Step()) == SQLITE_ROW) {
            const int64_t id = s.Int(0);
            if (id != owner_ && !OwnerAlive(wake_fd_, id)) dead.push_back(id);
        }
        return r == SQLITE_DONE ? SQLITE_OK : r;
    });
    if (st != Status::Ok || dead.empty()) return st;
    if ((st = db_.SetSync(false)) != Status::Ok) return st;
    st = db_.Transact(true, "back out ended units of work", [&] {
        for (int64_t id : dead) {
            // Checked again under the write lock: an owner made since holds its lock.
            if (OwnerAlive(wake_fd_, id)) continue;
            int r = MoveBack(id);
            if (r == SQLITE_OK) r = DropQueues(id);
            if (r == SQLITE_OK) r = DeleteOwnerRows(db_, id);
            if (r != SQLITE_OK) return r;
            *restored = true;
        }
        return SQLITE_OK;
    });
    if (st != Status::Ok) *restored = false;
    return st;
}

}  // namespace zotmq::filestore
