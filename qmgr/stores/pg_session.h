// One session of the PostgreSQL store: a Session over one connection. Its parts are in files of
// their own: the operations on queues and messages (pg_session.cpp), units of work and the
// messages of ended ones (pg_units.cpp), the segments a get holds ahead (pg_read_ahead.cpp), a
// get's waiting and the notifications that end it (pg_wait.cpp), the commit marks that settle a
// commit a break cut off (pg_marks.cpp), and who has a queue open (pg_opens.cpp). Every
// statement they send is in pg_sql.*; sessions are opened by pg_store.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "qmgr/names.h"
#include "qmgr/store.h"
#include "qmgr/stores/pg_conn.h"
#include "qmgr/stores/pg_sql.h"

namespace zotmq::pg {

struct QueueRef {
    int64_t id = 0;
    QueueAttrs attrs;
    // The last put found the depth near the limit: the next one takes the queue's lock alone.
    bool near_limit = false;
};

// The columns of a message as the statements return them (ZOTMQ_MSG_COLS), from `col` on.
StoredMessage ReadMessage(const Result& r, int row, int col);
// What a put's notification carries: the message's MsgId, CorrelId and GroupId in hex.
std::string Payload(const StoredMessage& m);
// sql::kUnhold's parameters for message `m` of queue `queue_id`, held by `owner`, going back to
// the depth in `slot` (pg_read_ahead.cpp).
Params UnholdParams(int32_t owner, int64_t queue_id, const StoredMessage& m, int slot);
// How much data a read-ahead holds at most beyond its first segment (and one more segment):
// what a session keeps of a logical message that its gets have not yet handed out.
inline constexpr int64_t kReadAheadBytes = 1 << 20;
// How much data deferred puts gather before they are sent (and one put more): what a session
// keeps of the messages it was given and has not yet put.
inline constexpr size_t kDeferredBytes = 1 << 20;

class PgSession final : public Session {
public:
    PgSession(std::unique_ptr<Conn> conn, std::vector<NetAddress> servers, std::string schema, int32_t qmgr_id,
              int slot, int wake_fd, int64_t backend_start);
    PgSession(const PgSession&) = delete;
    PgSession& operator=(const PgSession&) = delete;
    ~PgSession() override;

    // pg_session.cpp
    Status Define(const std::string& queue, const QueueAttrs& attrs) override;
    Status Lookup(const std::string& queue, QueueAttrs* attrs) override;
    Status Put(const std::string& queue, StoredMessage& msg, bool syncpoint) override;
    Status PutDeferred(const std::string& queue, StoredMessage& msg) override;
    DeferredPuts Settle() override;
    Status ListQueues(std::vector<QueueInfo>* out) override;
    Status Browse(const std::string& queue, std::vector<StoredMessage>* out) override;
    Status Purge(const std::string& queue, int64_t* removed, IfOpen if_open) override;
    Status DeleteQueue(const std::string& queue, bool purge, int64_t* removed,
                       IfOpen if_open) override;
    Status AlterQueue(const std::string& queue, const QueueChange& change, QueueAttrs* applied) override;
    Status Incomplete(const std::string& queue, std::chrono::seconds min_age,
                      std::vector<StoredMessage>* out) override;
    Status PurgeIncomplete(const std::string& queue, std::chrono::seconds min_age, int64_t* removed) override;
    Status Reset() override;
    std::string LastError() const override { return error_; }

    // pg_maintenance.cpp
    Status Uncommitted(const std::string& queue, int64_t* puts, int64_t* gets) override;
    Status Compact(std::string* done) override;
    Status DeleteQueueManager(bool force) override;

    // pg_wait.cpp
    Status Get(const std::string& queue, const Match& match, Clock::time_point deadline, const Decide& decide,
               StoredMessage* out, const std::atomic<bool>* cancel) override;
    void Interrupt() override;

    // pg_units.cpp
    Status Commit() override;
    Status Backout() override;

    // pg_opens.cpp
    Status NoteOpen(const std::string& queue, int input, int output, int64_t* mark) override;
    Status Activity(const std::string& queue, QueueActivity* out) override;

private:
    // pg_session.cpp: deferred puts, errors, the queues, taking a message.
    void SendDeferred();
    Status Lost();
    Status Failed(const std::string& what);
    Status Invalid(const std::string& queue);
    Params QueueParams(const std::string& queue, const QueueAttrs& attrs) const;
    Status Fetch(const std::string& queue, QueueRef* ref);
    static void ReadQueueRow(const Result& r, QueueRef* ref);
    Status Resolve(const std::string& queue, QueueRef* ref);
    Status RemoveWhere(const sql::Statement& s, const Params& p, int64_t* removed, const std::string& what);
    Status BackOutTheDead(IfOpen if_open);
    Status RunRemoval(const std::vector<Step>& steps, const std::string& what,
                      const std::function<Status()>& decide);
    Status Refused(const std::string& queue, int64_t busy, int64_t units, int64_t* removed, int64_t count);
    Status LookOnce(const QueueRef& ref, const Match& match, const Decide& decide, StoredMessage* out);
    Status FinishTake(const QueueRef& ref, StoredMessage m, StoredMessage* out);
    Status Unhold(const QueueRef& ref, StoredMessage m, StoredMessage* out);

    // pg_wait.cpp
    // What made a waiting get look again, and when a notification may next make it look.
    struct Wake {
        bool pending = false;          // a notification for this get arrived since its last look
        bool by_notification = false;  // the last look was for one
        std::chrono::milliseconds pause{0};
        Clock::time_point not_before{};
        void Fruitless();
    };
    Status AwaitPut(const std::string& channel, const Match& match, Clock::time_point deadline,
                    Clock::time_point* next_poll, Wake* wake, const std::atomic<bool>* cancel);
    bool Register(int64_t id, Clock::time_point deadline);
    void Unregister(int64_t id);
    bool DrainNotifications(const std::string& channel, const Match& match);
    std::chrono::milliseconds PollInterval();

    // pg_maintenance.cpp: after a put that reached arrival `arrival`, the generations rotated
    // when it is time (sql::kRotate).
    void MaybeRotate(int64_t arrival);
    // pg_read_ahead.cpp
    bool ReadAheadServes(int64_t queue_id, const Match& match) const;
    Status FromReadAhead(const Decide& decide, StoredMessage* out);
    void KeepReadAhead(int64_t queue_id, const Result& r);
    void ReadAheadToKept();
    Status ReleaseReadAhead();

    // pg_units.cpp
    Status BecomeOwner();
    Status RestoreDeadOwners(bool* restored);

    // pg_opens.cpp: this backend's handles forgotten, as the session ends.
    void CloseAll();

    // pg_marks.cpp
    void AddMark(Params* p);
    void Unmark();
    bool MarkedCommitHappened();
    bool OnceOldBackendGone(const std::function<bool(Conn&)>& ask, bool once = false);

    std::unique_ptr<Conn> conn_;
    // Where the session reconnects to ask after a commit: the first of them that takes writes,
    // which after a failover is the promoted standby.
    std::vector<NetAddress> servers_;
    std::string schema_;  // where the store's tables are (every connection's search_path pins it)
    int32_t qmgr_id_;
    int wake_fd_;
    int poll_ms_;
    int recover_ms_;
    int slot_;  // this session's slot of the depth counters
    int64_t backend_start_;  // when its backend started, in microseconds since 1970
    // Its identity in zotmq_mark, and the number of its last commit that set the mark.
    int64_t mark_session_;
    int64_t mark_seq_ = 0;
    std::mt19937 rng_;
    std::map<std::string, QueueRef> queues_;
    std::set<int64_t> listening_;
    int32_t owner_ = 0;    // this session's unit-of-work owner number, once it has held a message
    bool has_opens_ = false;  // it has recorded a handle in zotmq_open
    // The messages its unit of work holds now: how many, and whether one is persistent (its
    // commit's mark is then the logged one).
    struct Held {
        int count = 0;
        bool persistent = false;
        // Messages a get held and its caller kept, whose way back the server refused: the
        // commit puts them back first (kUnhold's parameters), so that it never takes them.
        std::vector<Params> kept;
        void Add(bool p) { ++count, persistent = persistent || p; }
        bool empty() const { return count == 0; }
        void clear() { *this = Held{}; }
    } held_;
    // The segments of a logical message that the read-ahead of a get under syncpoint held after
    // the one it took (sql::kReadAhead), in offset order: in the unit of work, off the depth,
    // not yet handed out; the gets of them that follow take them from here.
    struct ReadAhead {
        int64_t queue_id = 0;
        std::deque<StoredMessage> rows;
    } ahead_;
    // Puts under syncpoint taken on by PutDeferred and not yet sent, in the order they came.
    struct DeferredPut {
        std::string queue;
        QueueRef ref;
        StoredMessage msg;
        Result r;
    };
    std::vector<DeferredPut> deferred_puts_;
    size_t deferred_bytes_ = 0;
    Clock::time_point next_restore_{};  // when Get next looks for ended units of work
    bool storage_full_ = false;         // the server's full disk was said on standard error
    // The arrival at which the session next asks for a rotation (0: at its first put), and how
    // many arrivals later it asks again when the server refused.
    int64_t next_rotation_ = 0;
    static constexpr int64_t kRotationRetry = 2000;
    std::string error_;
};

// A session's identity in zotmq_mark (pg_marks.cpp).
int64_t NewSessionIdentity();

// Pins the search_path of connection `c` to the store's `schema` (pg_sql.h: kPinSearchPath);
// false when the server refused (pg_store.cpp).
bool PinSearchPath(Conn& c, const std::string& schema);

}  // namespace zotmq::pg
