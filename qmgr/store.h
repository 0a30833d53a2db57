// The message-store interface under the queue manager, and the contract every store keeps.
//
// The queue manager (verbs.cpp) keeps MQ's semantics: handles, options, reason codes, the
// logical-order state of a handle, truncation. A store keeps queues and their messages and
// answers one question quickly: "the first message on queue Q that matches M, by priority then
// arrival". Three stores implement it: in-process memory, a machine-local SQLite file, and a
// PostgreSQL database; the conformance suite (through the MQI) and the store contract test
// (tests/qmgr/store_contract_test.cpp, through Session) run against each.
//
// The contract. What one store does, all do; a rule a store cannot keep is a fault of the store.
// - Order. A queue gives its messages in get order: higher priority first, then earlier arrival.
//   Arrival is the store's own number, set by Put and increasing within a queue.
// - Matching. A get or a browse takes the first message in get order whose fields match
//   (matching.h) and, with Match::complete_start_only, that is not a segment or is the first
//   segment (offset 0) of a logical message complete on the queue (completeness.h), counting
//   only the segments on the queue (a held one is not).
// - One taker. A message a get removes goes to that get alone, whatever other sessions of any
//   process get at the same moment; a message a Decide keeps (Keep) stays where it was.
// - Held messages (a get with Match::syncpoint). From its get on, a held message is off the
//   queue for every session: no get, Browse, BrowseNext, Purge or Incomplete sees it, and it
//   leaves the depth (ListQueues) as MQ's CurrentDepth does. It counts again when it goes back.
//   A logical message with a held segment is never listed or purged as incomplete.
// - Uncommitted messages (a Put with `syncpoint`). From its put on, such a message counts in the
//   queue's depth (ListQueues, and against max_depth for every later put) as MQ's CurrentDepth
//   counts it, but no get, Browse, BrowseNext or Incomplete of any session, its own included,
//   sees it; a logical message with an uncommitted segment is never listed or purged as
//   incomplete. Its arrival is its put's.
// - Commit removes the session's held messages for good and puts its uncommitted ones on their
//   queues, in their arrivals' places (a queue deleted meanwhile takes nothing); their waiters
//   wake as for a put. Persistent ones are durable when Commit returns Ok. Backout puts each held
//   message back where it was: same priority, same arrival, so it comes before every message
//   that arrived after it, not at the back of the queue; messages back together keep their
//   order; its backout_count is one higher. It removes the uncommitted ones, off the depth. A
//   backout may take a queue past max_depth (as MQ's may); a held message whose queue was
//   deleted meanwhile is gone. Either call with nothing in the unit is Ok and costs nothing. A
//   session destroyed without Commit backs out.
// - BackoutCount. A Put stores 0; each backout of a held message (Backout, a break, a dead
//   holder) adds one; every get and browse returns it; it is kept with the message, so a
//   persistent message keeps it across restarts of the store.
// - A dead holder. A session that can no longer end its unit of work (its process died; on
//   PostgreSQL, its backend ended) leaves its unit to any other session, of any process: at the
//   latest when that session's get finds nothing it can take, or its put finds the queue full,
//   the unit is backed out as a Backout would have (place and order kept, what it put gone), and
//   its messages never go to two sessions; a temporary queue the dead session defined
//   (QueueAttrs::temporary) goes with its messages at the same time. (The in-process store's
//   sessions die with their process, messages and all.)
// - Depth and length. Put refuses a message when the queue holds max_depth messages
//   (QueueFull) or its data are longer than max_msg_length (TooLong), checked in the same
//   transaction as the put; AlterQueue never takes messages away. A put to a queue whose
//   inhibit_put is set, by any session, answers PutInhibited, checked in the same transaction.
// - Inhibited gets. A Get (a browse through Get too) answers GetInhibited at any look it makes
//   while the queue's inhibit_get is set, by any session, its first look included, taking
//   nothing; an AlterQueue that sets it wakes the queue's waiting gets, of every process, as a
//   put would (on PostgreSQL, a get that registers as a waiter at that very moment may see it
//   only at its next poll).
// - Changes. AlterQueue changes only the attributes its change names, in one step, so that two
//   changes of different attributes at the same moment (an MQSET, an administrator's alter)
//   never undo each other.
// - Durability. A persistent message is durable where the store is (file, server) when Put
//   returns Ok (under syncpoint: when Commit does); a non-persistent one may be lost when the
//   store's machine or server stops.
// - Waiting. Get waits until `deadline` (one in the past: it looks once). A put of a message the
//   get can take, by any session of any process, ends the wait without waiting for a poll; a
//   message that comes back (a backout, a dead holder's) is seen at the latest after the store's
//   fallback look (file: 1 s; PostgreSQL: ZOTMQ_PG_POLL_MS). Interrupt(), from any thread, makes
//   a waiting Get look at its cancel flag; Get answers Cancelled once that flag is true.
// - Failures. A method that answers anything but Ok has changed nothing (a Get removed nothing,
//   a Commit left the messages held, a Backout left them held or gave them back as a dead
//   holder's), with one exception: a Put that answers Broken may or may not have put its message.
//   Broken means the store cannot be reached any more (the verbs then break the connection; a
//   held message goes back as a dead holder's). A get or a commit whose answer the link lost is
//   settled before the store answers (PostgreSQL: by the session's commit mark), so a message
//   is never lost across a break. StorageFull and Damaged say what a person must mend; Error
//   anything else. LastError() says why in words, never with a secret.
//
// Names reaching a store have passed MQ's name rules (at most 48 characters of
// A-Z a-z 0-9 . / _ %). A store still never makes a file path or SQL text out of one without
// encoding it or binding it as a parameter.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qmgr/names.h"

namespace zotmq {

using Id24 = std::array<unsigned char, 24>;
using Clock = std::chrono::steady_clock;

// MsgFlags bits the store looks at (the MQI values).
inline constexpr int32_t kFlagSegment = 0x2;
inline constexpr int32_t kFlagLastSegment = 0x4;

struct QueueAttrs {
    int32_t max_depth = 5000;            // MQ's default MaxQDepth
    int32_t max_msg_length = 4194304;    // MQ's default MaxMsgLength
    // DefPersistence: what a put asking for the queue's default (MQPER_PERSISTENCE_AS_Q_DEF)
    // gets. 0 not persistent (MQ's default), 1 persistent.
    int32_t def_persistence = 0;
    // BackoutThreshold and BackoutRequeueQName (MQ's BOTHRESH, BOQNAME): a receiver that finds
    // a message backed out this many times moves it to `backout_queue`. The queue manager only
    // keeps them; 0 and "" (MQ's defaults) mean none.
    int32_t backout_threshold = 0;
    std::string backout_queue{};
    // InhibitGet and InhibitPut (MQ's GET(DISABLED), PUT(DISABLED)), set by MQSET or an
    // administrator: a put to a queue whose puts are inhibited answers PutInhibited, checked in
    // the put's own transaction, and a get GetInhibited, at each of its looks (the contract).
    bool inhibit_get = false;
    bool inhibit_put = false;
    // Define only: a temporary dynamic queue, tied to the session that defines it. A shared
    // store deletes it with its messages once that session has ended without deleting it (its
    // process died, its link was lost) when another session backs out dead owners' units of
    // work (the contract above); the verbs delete it themselves at close and disconnect.
    bool temporary = false;
};

// A change of a defined queue's attributes: the fields set change, the others keep their value.
struct QueueChange {
    std::optional<int32_t> max_depth;
    std::optional<int32_t> max_msg_length;
    std::optional<int32_t> def_persistence;    // 0 not persistent, 1 persistent
    std::optional<int32_t> backout_threshold;  // BOTHRESH, 0 for none
    std::optional<std::string> backout_queue;  // BOQNAME, "" for none
    std::optional<bool> inhibit_get;           // GET(DISABLED)
    std::optional<bool> inhibit_put;           // PUT(DISABLED)

    // `attrs` with this change made.
    QueueAttrs AppliedTo(QueueAttrs attrs) const {
        if (max_depth) attrs.max_depth = *max_depth;
        if (max_msg_length) attrs.max_msg_length = *max_msg_length;
        if (def_persistence) attrs.def_persistence = *def_persistence == 1 ? 1 : 0;
        if (backout_threshold) attrs.backout_threshold = *backout_threshold;
        if (backout_queue) attrs.backout_queue = *backout_queue;
        if (inhibit_get) attrs.inhibit_get = *inhibit_get;
        if (inhibit_put) attrs.inhibit_put = *inhibit_put;
        return attrs;
    }
    // Whether it wakes the queue's waiting gets: they must answer GetInhibited.
    bool InhibitsGets() const { return inhibit_get.value_or(false); }
};

struct QueueInfo {
    std::string name;
    QueueAttrs attrs;
    int64_t depth = 0;
};

// Who has a queue open, and when it was last used (MQ's queue status: IPPROCS, OPPROCS, the
// handles by process, LPUTTIME, LGETTIME), as Session::Activity tells it.
struct QueueOpener {
    int64_t pid = 0;      // the opener's process
    std::string host;     // its machine ("" for this machine's processes)
    int32_t input = 0;    // its handles open for input (MQOO_INPUT_*)
    int32_t output = 0;   // and for output
};
struct QueueActivity {
    int32_t open_input = 0;   // handles open for input, of every live session of every process
    int32_t open_output = 0;  // and for output
    std::vector<QueueOpener> openers;  // by process, in pid order
    // The wall clock of the last put and the last get (removing a message) of any session, in
    // ms since 1970; 0 when the store has seen none. The file store writes a get's time only
    // when the one kept is a second old, so it may be up to a second early.
    int64_t last_put_ms = 0;
    int64_t last_get_ms = 0;
};

// One message (or one segment) as a queue holds it.
struct StoredMessage {
    uint64_t arrival = 0;       // set by the store on put: increasing within a queue
    Id24 msg_id{};
    Id24 correl_id{};
    Id24 group_id{};
    int32_t msg_seq_number = 1;
    int32_t offset = 0;
    int32_t msg_flags = 0;
    int32_t priority = 0;       // resolved (never -1)
    int32_t persistence = 0;    // resolved: 0 not persistent, 1 persistent
    // MQMD.BackoutCount: how many times a get of it under syncpoint was backed out (MQBACK, a
    // broken connection, the holder's death). Kept by the store, 0 at a put; durable with a
    // persistent message.
    int32_t backout_count = 0;
    // The rest of the descriptor as the queue manager keeps it; opaque to the store.
    std::string descriptor;
    std::string data;

    bool is_segment() const { return (msg_flags & (kFlagSegment | kFlagLastSegment)) != 0; }
    bool is_last_segment() const { return (msg_flags & kFlagLastSegment) != 0; }
};

// Which messages a get may take. Unset fields match anything.
struct Match {
    std::optional<Id24> msg_id;
    std::optional<Id24> correl_id;
    std::optional<Id24> group_id;
    std::optional<int32_t> msg_seq_number;
    std::optional<int32_t> offset;
    // Only messages that are not segments, or first segments (offset 0) of logical messages
    // whose last segment is on the queue (MQGMO_ALL_SEGMENTS_AVAILABLE with no current
    // logical message).
    bool complete_start_only = false;
    // Not a condition: the get is under syncpoint (MQGMO_SYNCPOINT). A message it removes
    // leaves the queue for every getter but is held in the session's unit of work until
    // Commit removes it or Backout puts it back.
    bool syncpoint = false;
};

// Called by Session::Get with the candidate message, inside the store's transaction, to say
// whether it leaves the queue (Keep: a get whose buffer is too small; the message stays).
enum class Disposition { Remove, Keep };
using Decide = std::function<Disposition(const StoredMessage&)>;

enum class Status {
    Ok,           // done (Get: a message was found and `out` holds it)
    NoMessage,    // Get: nothing matched before the deadline
    Cancelled,    // Get: the cancel flag was raised
    QueueFull,    // Put: the queue holds max_depth messages
    PutInhibited, // Put: the queue's puts are inhibited (QueueAttrs::inhibit_put): MQ 2051
    GetInhibited, // Get: the queue's gets are inhibited (QueueAttrs::inhibit_get): MQ 2016
    TooLong,      // Put: data longer than the queue's max_msg_length
    UnknownQueue, // the queue is not defined
    Exists,       // Define: already defined (attributes unchanged)
    NotEmpty,     // DeleteQueue: messages are on the queue and no purge was asked for
    InUse,        // DeleteQueue, Purge: another live session has a handle open on the queue: MQ 2042
    Uncommitted,  // DeleteQueue, Purge: units of work hold messages of the queue: MQ 2055
    Broken,       // the store cannot be reached any more (lost database connection): MQ 2009
    Unreachable,  // Open: no address of a connection-name list could be reached: MQ 2538
    NotAuthorized,  // the store refused our user or password: MQ 2035
    StorageFull,  // the file system that holds the store is full (nothing was changed): MQ 2192
    Damaged,      // the store's files are damaged; the queue manager cannot be used: MQ 2195
    UnknownQMgr,  // open without create: the queue manager was never created there: MQ 2058
    Error,        // anything else; see Session::LastError()
};

// One connection's view of a store. A session is used by one thread at a time (MQ handles
// belong to the thread that made them); Interrupt() alone may be called from any thread.
class Session {
public:
    virtual ~Session() = default;

    // Defines a queue. Exists when it is already there.
    virtual Status Define(const std::string& queue, const QueueAttrs& attrs) = 0;
    // Ok and fills `attrs` when the queue exists; UnknownQueue otherwise.
    virtual Status Lookup(const std::string& queue, QueueAttrs* attrs) = 0;
    // Puts a message, checking depth and length against the queue's attributes in the same
    // transaction. Persistent messages are durable (where the store is) when Put returns.
    // Sets msg.arrival. On Ok a store may have taken msg.data and msg.descriptor (moved from
    // them); the ids, group fields, flags, priority and persistence stay as they were.
    // Under `syncpoint` (MQPMO_SYNCPOINT) the message joins the session's unit of work,
    // uncommitted until Commit (the contract above).
    virtual Status Put(const std::string& queue, StoredMessage& msg, bool syncpoint = false) = 0;
    // A put under syncpoint whose outcome the caller learns later (MQPMO_ASYNC_RESPONSE): Ok
    // once the store has taken it on, its outcome among Settle's. A store that sends several in
    // one round trip keeps them until a Put, Commit, Backout or Settle of the session, which
    // send them first, in the order they were put; this one puts at once.
    virtual Status PutDeferred(const std::string& queue, StoredMessage& msg) {
        Deferred(queue, Put(queue, msg, true));
        return Status::Ok;
    }
    // The outcomes of the deferred puts since the last call, every one sent first: how many
    // were put and how many failed, and the first failure.
    struct DeferredPuts {
        int64_t done = 0;
        int64_t failed = 0;
        Status first = Status::Ok;
        std::string first_queue;
        std::string first_error;
    };
    virtual DeferredPuts Settle() { return std::exchange(deferred_, DeferredPuts{}); }
    // Finds the first message matching `match` (highest priority, then earliest arrival),
    // waiting until `deadline` for one (a deadline in the past: look once). Asks `decide`,
    // then removes it or leaves it, atomically with respect to every other getter in any
    // process. Returns early with Cancelled once `*cancel` is true (checked after Interrupt).
    // GetInhibited at a look that finds the queue's gets inhibited, UnknownQueue at one that
    // finds it deleted.
    virtual Status Get(const std::string& queue, const Match& match, Clock::time_point deadline,
                       const Decide& decide, StoredMessage* out,
                       const std::atomic<bool>* cancel) = 0;
    // Wakes this session's waiting Get so that it looks at its cancel flag. Any thread.
    virtual void Interrupt() = 0;

    // The unit of work: the messages this session's gets held (Match::syncpoint) and those it
    // put under syncpoint. Commit removes the held ones for good and makes the put ones
    // visible; Backout puts each held one back where it was in its queue, its backout_count one
    // higher, and removes the put ones. Units of work, dead holders: the contract above.
    virtual Status Commit() = 0;
    virtual Status Backout() = 0;

    // Administration and testing.
    virtual Status ListQueues(std::vector<QueueInfo>* out) = 0;
    virtual Status Browse(const std::string& queue, std::vector<StoredMessage>* out) = 0;
    // What an administrator's removal does while the queue is in use. Refuse: InUse (nothing
    // changes) while a session other than this one, whose process lives (on PostgreSQL, whose
    // backend does), has a handle open on it for input or output, and Uncommitted (nothing
    // changes) while units of work of any session hold messages of it, put or got, as MQ
    // refuses to clear or delete such a queue; checked in the same transaction as the removal,
    // so no handle opens and no unit of work takes a message in between. Delete: removed all
    // the same (a temporary dynamic queue's deletion by the handle that made it, which MQ does
    // whoever else has the queue open, their handles then answering 2052; tests' clean-ups).
    enum class IfOpen { Refuse, Delete };
    // Removes the queue's committed messages; what units of work hold stays with them.
    virtual Status Purge(const std::string& queue, int64_t* removed, IfOpen if_open) = 0;
    // Segments of logical messages whose last segment is not on the queue, older than
    // `min_age` (they can never complete once their producer has gone).
    virtual Status Incomplete(const std::string& queue, std::chrono::seconds min_age,
                              std::vector<StoredMessage>* out) = 0;
    virtual Status PurgeIncomplete(const std::string& queue, std::chrono::seconds min_age,
                                   int64_t* removed) = 0;
    // Removes every queue and message (tests only).
    virtual Status Reset() = 0;

    // The messages of `queue` in units of work now, of every session of every process (MQ's
    // UNCOM): *puts put under syncpoint and not yet committed (in the depth), *gets got under
    // syncpoint and not yet committed (off it).
    virtual Status Uncommitted(const std::string& queue, int64_t* puts, int64_t* gets) = 0;
    // Handles on queues: the verbs tell the session of each handle it opens (`input`, `output`
    // 1) and closes (-1) on `queue`, where every process sees it. An open sets *mark to what the
    // store counted the handle on; its close passes that mark back and lowers that count alone,
    // so a handle whose queue was deleted meanwhile (and perhaps defined again under its name)
    // lowers no other queue's. What a session recorded ends with it, and a session whose
    // process died (on PostgreSQL, whose backend ended) is not counted. A failure leaves the
    // record as it was.
    virtual Status NoteOpen(const std::string& queue, int input, int output, int64_t* mark) = 0;
    // Who has `queue` open now and when it was last put to and got from.
    virtual Status Activity(const std::string& queue, QueueActivity* out) = 0;
    // Gives the file system back the room that removed messages left behind; *done says in a
    // few words what was done, or why the store needs no such step.
    virtual Status Compact(std::string* done) = 0;
    // Deletes the whole queue manager: its queues, their messages and the store itself. Error
    // (nothing changes) while another session of any process is connected to it; NotEmpty
    // when messages are on its queues or in units of work, unless `force`. After Ok the
    // session can do nothing more.
    virtual Status DeleteQueueManager(bool force) = 0;

    // Removes a queue, with its messages when `purge` (NotEmpty otherwise, when it has any;
    // nothing changes then). `removed`, when not null, gets how many messages went with it.
    // In use (`if_open`, above): refused or deleted with what units of work hold of it.
    virtual Status DeleteQueue(const std::string& queue, bool purge, int64_t* removed,
                               IfOpen if_open) = 0;
    // Changes the attributes of a defined queue that `change` names, and only those, in one
    // step; `applied`, when not null, gets all of them as they are afterwards. Messages already
    // on it stay, also above a lower max_depth (puts then fail until it drains). Setting
    // inhibit_get wakes the queue's waiting gets.
    virtual Status AlterQueue(const std::string& queue, const QueueChange& change,
                              QueueAttrs* applied) = 0;

    // Browsing (MQGMO_BROWSE_FIRST / _NEXT): the first message matching `match` after the
    // cursor (priority, then arrival), without removing it or waiting. A null `after` starts at
    // the head of the queue; `out` gets the message, whose priority and arrival are the cursor
    // of the next call. NoMessage when there is none. This base version reads the whole queue;
    // a store may answer it with one indexed query.
    struct BrowseCursor {
        int32_t priority = 0;
        uint64_t arrival = 0;
    };
    virtual Status BrowseNext(const std::string& queue, const Match& match,
                              const BrowseCursor* after, StoredMessage* out);

    // A readable account of the last failure; never contains a password or other secret.
    virtual std::string LastError() const = 0;

protected:
    // Notes the outcome `st` of a deferred put to `queue`.
    void Deferred(const std::string& queue, Status st) {
        if (st == Status::Ok) {
            ++deferred_.done;
            return;
        }
        if (deferred_.failed++ == 0) {
            deferred_.first = st;
            deferred_.first_queue = queue;
            deferred_.first_error = LastError();
        }
    }

private:
    DeferredPuts deferred_;
};

// Where a connection's queue manager lives.
struct Location {
    enum class Kind { Memory, File, Postgres } kind = Kind::Memory;
    std::string qmgr;       // the queue-manager name (already validated)
    std::string data_dir;   // File: the data directory
    std::string host;       // Postgres: host and port from host(port), the first of a list
    int port = 5432;
    // Postgres, from a connection-name list: every address, in the order they are tried (the
    // first that accepts writes is used). Empty: host and port alone.
    std::vector<NetAddress> servers;
    // Whether opening a session may create the queue manager (and a machine-local store's
    // data directory). Without it a queue manager that was never created is UnknownQMgr and
    // nothing is made on disk or in the database.
    bool create = false;
};

// Opens a session on the queue manager at `location`. On failure returns null, sets *status
// (Broken when the server or file cannot be reached) and *error (no secrets).
std::unique_ptr<Session> OpenSession(const Location& location, Status* status,
                                     std::string* error);

// Implemented by each store (stores/memory_store.cpp, stores/file_store.cpp, stores/pg_store.cpp).
// `create` false: a queue manager that was never created is UnknownQMgr. The in-process store
// has nothing to leave behind and makes its queue managers on first use.
std::unique_ptr<Session> OpenMemorySession(const std::string& qmgr);
std::unique_ptr<Session> OpenFileSession(const std::string& data_dir, const std::string& qmgr,
                                         Status* status, std::string* error, bool create = true);
std::unique_ptr<Session> OpenPgSession(const std::string& host, int port,
                                       const std::string& qmgr, Status* status,
                                       std::string* error, bool create = true);
// The same over a list of servers: the session goes to the first that accepts writes (a
// primary, not a standby), and so does every reconnect the session makes. Unreachable when
// none of them could be reached at all.
std::unique_ptr<Session> OpenPgSession(const std::vector<NetAddress>& servers,
                                       const std::string& qmgr, Status* status,
                                       std::string* error, bool create = true);

}  // namespace zotmq
