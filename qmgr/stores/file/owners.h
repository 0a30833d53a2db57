// Units of work of the file store: owners and the messages they hold. A message got under
// syncpoint stays in its row, held by its owner (messages.holder), a session that holds an OFD
// lock on byte `id` of the wake-up file while it lives (byte 0 is the waiters' mark; ids start
// at 1); no get, browse or depth sees it meanwhile. A commit deletes the rows the owner got; a
// backout releases them in place (priority and arrival kept, BackoutCount one higher). A
// message put under syncpoint is held too (put = 1), counted in its queue's depth: a commit
// releases it, a backout deletes it. The lock goes with the owner's process, so the next
// session that looks for a message, or finds a queue full, backs out what a dead owner held
// (RestoreDeadOwners).
#pragma once

#include <cstdint>
#include <string>

#include "qmgr/store.h"

namespace zotmq::filestore {

class Connection;

// Whether a session still holds the OFD lock on byte `owner` of the wake-up file open as `fd`
// (another open of it: a lock of `fd`'s own never conflicts). A probe that cannot be made
// counts as alive.
bool OwnerAlive(int fd, int64_t owner);

// The unit of work of one session.
class UnitsOfWork {
public:
    explicit UnitsOfWork(Connection& db) : db_(db) {}
    UnitsOfWork(const UnitsOfWork&) = delete;
    UnitsOfWork& operator=(const UnitsOfWork&) = delete;

    // The session's descriptor of the wake-up file at `wake_path`, which holds the owners' locks.
    void Attach(int wake_fd, const std::string& wake_path) {
        wake_fd_ = wake_fd;
        wake_path_ = wake_path;
    }

    // This session's row in owners (0 until it first holds a message).
    int64_t owner() const { return owner_; }
    // Makes this session an owner of units of work: a row in owners and the lock on its byte
    // of the wake-up file, taken before the row is visible to anyone.
    Status BecomeOwner();
    // Inside a write transaction: holds message `row` for this owner, in place; counted by
    // Held() once that transaction is committed.
    int Hold(int64_t row);
    void Held();
    // Once a put under syncpoint (kInsertMessage, held by owner()) is committed.
    void Put(bool persistent) {
        Held();
        persistent_puts_ = persistent_puts_ || persistent;
        puts_ = true;
    }

    // *made_visible: messages put under syncpoint reached their queues (waiters should look).
    Status Commit(bool* made_visible);
    // *gave_back: messages went back to their queues (waiters should look).
    Status Backout(bool* gave_back);
    // Puts back what owners whose process has died still held (*restored: some were).
    Status RestoreDeadOwners(bool* restored);
    // When the session ends, after its Backout: gives up the lock and the owner row, and
    // deletes the temporary queues the session left.
    void End();

private:
    // Inside a write transaction: puts the messages `owner` holds back on their queues, the
    // queues' depth bounds raised.
    int MoveBack(int64_t owner);
    // Inside a write transaction: deletes the temporary queues of `owner`, with their messages.
    int DropQueues(int64_t owner);
    void Unlock(int64_t id);

    Connection& db_;
    int wake_fd_ = -1;
    std::string wake_path_;
    int64_t owner_ = 0;  // this session's row in owners, once it has held a message
    int64_t held_ = 0;   // messages its unit of work holds (got or put) now
    bool puts_ = false;  // some of them were put
    bool persistent_puts_ = false;  // a persistent one among those: the commit is synced
};

}  // namespace zotmq::filestore
