// A session of the file store (file_store.cpp tells the design): the message-store interface over
// one connection (connection.h), with its unit of work (owners.h) and its wake-ups
// (wake_watcher.h). Its operations are defined by concern: opening (open.cpp), queues and puts
// (session.cpp), gets and their waiting (get.cpp), logical messages that cannot complete
// (incomplete.cpp), maintenance: units of work counted, compaction, deletion
// (maintenance.cpp), and who has a queue open (opens.cpp).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qmgr/store.h"
#include "qmgr/stores/file/connection.h"
#include "qmgr/stores/file/owners.h"

namespace zotmq::filestore {

// How many gets of this process's sessions are asleep in poll() now.
int WaitingGets();

// The wall clock in milliseconds, as messages.stored_ms holds it.
int64_t NowMs();

// The byte of the wake-up file every session holds a read lock on while it lives (far beyond
// the owners' bytes, maintenance.cpp); LockConnected takes `type` (F_RDLCK, F_WRLCK) on it,
// without waiting. The same byte for 32- and 64-bit processes sharing a store: the largest a
// 32-bit off_t can name but one.
inline constexpr off_t kConnectedByte = 0x7FFFFFFE;
bool LockConnected(int fd, short type);

class FileSession final : public Session {
public:
    FileSession() = default;
    FileSession(const FileSession&) = delete;
    FileSession& operator=(const FileSession&) = delete;
    ~FileSession() override;

    // Opens the store of queue manager `qmgr` in `data_dir`, making it when `create`.
    Status Open(const std::string& data_dir, const std::string& qmgr, bool create);

    Status Define(const std::string& queue, const QueueAttrs& attrs) override;
    Status Lookup(const std::string& queue, QueueAttrs* attrs) override;
    Status Put(const std::string& queue, StoredMessage& msg, bool syncpoint) override;
    Status Get(const std::string& queue, const Match& match, Clock::time_point deadline,
               const Decide& decide, StoredMessage* out,
               const std::atomic<bool>* cancel) override;
    void Interrupt() override;
    Status Commit() override;
    Status Backout() override;
    Status ListQueues(std::vector<QueueInfo>* out) override;
    Status Browse(const std::string& queue, std::vector<StoredMessage>* out) override;
    Status Purge(const std::string& queue, int64_t* removed, IfOpen if_open) override;
    Status DeleteQueue(const std::string& queue, bool purge, int64_t* removed,
                       IfOpen if_open) override;
    Status AlterQueue(const std::string& queue, const QueueChange& change,
                      QueueAttrs* applied) override;
    Status Incomplete(const std::string& queue, std::chrono::seconds min_age,
                      std::vector<StoredMessage>* out) override;
    Status PurgeIncomplete(const std::string& queue, std::chrono::seconds min_age,
                           int64_t* removed) override;
    Status Reset() override;
    Status Uncommitted(const std::string& queue, int64_t* puts, int64_t* gets) override;
    // opens.cpp
    Status NoteOpen(const std::string& queue, int input, int output, int64_t* mark) override;
    Status Activity(const std::string& queue, QueueActivity* out) override;
    Status Compact(std::string* done) override;
    Status DeleteQueueManager(bool force) override;
    std::string LastError() const override { return db_.error(); }

private:
    // The steps of Open.
    // Checks that the store is there (or makes its directory, when `create`) and may be used:
    // opens the data directory (dir_fd_, *dir its path without links) and checks the files of
    // the database `name` in it.
    Status FindStore(const std::string& data_dir, const std::string& qmgr,
                     const std::string& name, bool create, std::string* dir);
    // Opens the wake-up file and the eventfd of the database `name` in `dir`.
    Status OpenWakeUps(const std::string& dir, const std::string& name);
    // Opens the database `name` in `dir`, private to the user, and refuses a schema that holds
    // what the store did not create.
    Status OpenDatabase(const std::string& dir, const std::string& name);
    // The journal mode, the WAL's bounds and the sync level the store's design needs.
    Status ConfigureDatabase();

    // Looks up the queue's id inside a transaction: SQLITE_OK and *qid, or kRollback with
    // *outcome UnknownQueue, or an error code.
    int QueueId(const std::string& queue, int64_t* qid, Status* outcome);
    // Inside a transaction: the queue's attributes (UnknownQueue in *outcome when there is no
    // such queue).
    int ReadAttrs(const std::string& queue, QueueAttrs* attrs, Status* outcome);
    // opens.cpp: the handles open on queue `qid` of each owner whose process lives, by pid;
    // this session's own only when `own`.
    int LiveOpeners(int64_t qid, bool own, std::vector<QueueOpener>* out);
    // maintenance.cpp, inside a write transaction: kRollback with InUse or Uncommitted in
    // *outcome when `if_open` refuses a removal from queue `qid` now.
    int Busy(int64_t qid, const std::string& queue, IfOpen if_open, Status* outcome);
    // maintenance.cpp: before a removal that refuses while units of work hold messages, those
    // of processes that died are backed out, as MQ backs out a failed program's at once.
    Status BackOutTheDead(IfOpen if_open);
    // Runs `text`, a statement of queue ?1, to its end.
    int ForQueue(const char* text, int64_t qid);
    // Removes message `row` for good, its payload with it.
    int DeleteMessage(int64_t row);
    // Put's transaction: checks the queue and inserts the message (*arrival its number), into
    // this session's unit of work under `syncpoint`.
    Status PutOnce(const std::string& queue, const StoredMessage& msg, bool syncpoint,
                   int64_t* arrival);
    int Insert(const std::string& queue, const StoredMessage& msg, bool syncpoint,
               int64_t* arrival, Status* outcome);
    // Binds a queue's attributes as ?2 .. ?6 of kDefineQueue and kAlterQueue.
    static void BindAttrs(Stmt& s, const QueueAttrs& attrs);

    // Is a matching message there? A read, so waiters woken by others' traffic do not queue
    // for the write lock.
    Status Probe(const std::string& queue, const Match& match, const std::string& sql,
                 bool* there);
    Status Take(const std::string& queue, const Match& match, const std::string& sql,
                const Decide& decide, StoredMessage* out);
    // Looks up the queue (as QueueId; GetInhibited in *outcome when its gets are inhibited)
    // and then the first message in it that `match` can take (as FindRow).
    int FindInQueue(const std::string& queue, const Match& match, const std::string& sql,
                    int64_t* qid, int64_t* row, Status* outcome);
    // The row id of the first message of queue `qid` that `match` (listed by `sql`, from
    // MatchSql) can take, or 0.
    int FindRow(int64_t qid, const Match& match, const std::string& sql, int64_t* row);
    int IsComplete(int64_t qid, const Id24& group, int32_t seq, bool* complete);
    // The segments of `queue` whose logical message cannot be completed from what is on the
    // queue (no unbroken run from offset 0 to a last segment) and has had no new segment for
    // `min_age`: a producer still at work keeps its message.
    int IncompleteIds(const std::string& queue, std::chrono::seconds min_age, int64_t* qid,
                      std::set<int64_t>* ids, Status* outcome);

    // Rows of `queue` selected by `sql` (?1 the queue's id).
    Status Select(const std::string& queue, const char* what, const std::string& sql,
                  std::vector<StoredMessage>* out);
    // Messages read in a transaction: `body(list, outcome)` finds the queue (setting the
    // outcome, as QueueId does) and appends what it selects. *out is left alone unless the
    // outcome is Ok.
    template <class Body>
    Status Collect(const char* what, std::vector<StoredMessage>* out, Body&& body);
    // Appends the messages of the rows `s` steps through (ZOT_COLUMNS), only those whose id is
    // in `only` when that is given.
    int ReadRows(Stmt& s, const std::set<int64_t>* only, std::vector<StoredMessage>* list);
    // Messages removed in a write transaction: `body(qid, count, outcome)` finds the queue
    // (setting the outcome, as QueueId does) and deletes, adding to *count what it removed;
    // the queue's depth follows in the same transaction.
    template <class Body>
    Status Remove(const char* what, int64_t* removed, Body&& body);
    // Lowers the queue's depth bound by what was removed (it stays a bound).
    int AdjustDepth(int64_t qid, int64_t removed);
    // The number of messages on queue `qid` (not those held by units of work), from an index.
    int CountDepth(int64_t qid, int64_t* depth);

    // After a put's commit: wake this process's other sessions at once, and the other
    // processes through the wake-up file.
    void WakeOthers();

    Connection db_;
    UnitsOfWork units_{db_};
    std::string wake_path_;
    int dir_fd_ = -1;    // the data directory, opened once and checked (data_dir.h)
    int wake_fd_ = -1;   // the wake-up file, written after each put
    int event_fd_ = -1;  // what a waiting Get sleeps on
    bool registered_ = false;
    uint64_t generation_ = 0;  // of the watcher registration
};

template <class Body>
Status FileSession::Collect(const char* what, std::vector<StoredMessage>* out, Body&& body) {
    Status outcome = Status::Ok;
    std::vector<StoredMessage> list;
    const Status st = db_.Transact(false, what, [&] {
        list.clear();
        return body(&list, &outcome);
    });
    if (st != Status::Ok) return st;
    if (outcome == Status::Ok && out != nullptr) *out = std::move(list);
    return outcome;
}

template <class Body>
Status FileSession::Remove(const char* what, int64_t* removed, Body&& body) {
    Status st = db_.SetSync(false);
    if (st != Status::Ok) return st;
    Status outcome = Status::Ok;
    int64_t count = 0;
    st = db_.Transact(true, what, [&] {
        count = 0;
        int64_t qid = 0;
        const int r = body(&qid, &count, &outcome);
        return r != SQLITE_OK ? r : AdjustDepth(qid, count);
    });
    if (st != Status::Ok) return st;
    if (outcome == Status::Ok && removed != nullptr) *removed = count;
    return outcome;
}

}  // namespace zotmq::filestore
