// Every SQL text of the PostgreSQL store, by name: the tables, the sessions' statements, the
// advisory lock keys they take and the builders of the statements that vary. The tables and
// the meaning of their columns are described in pg_sql.cpp above their definitions.
//
// A Statement's name is the name it is prepared under on each connection, so two statements
// never share one.
#pragma once

#include <cstdint>
#include <string>

namespace zotmq::pg::sql {

struct Statement {
    const char* name;  // prepared under this name; null: sent as it is each time
    const char* sql;
};

// The tables of the current version (pg_store.h: kPgSchemaVersion), and the upgrades of every
// older one; can be run again.
extern const char kSchema[];

// Arbitrary but fixed: every host agrees on it, so schema creation is serialised.
inline constexpr int64_t kSchemaLockKey = 0x7a6f746d71L;  // "zotmq"
// Slots of a queue's depth counters (see zotmq_depth_* in pg_sql.cpp), and the advisory lock
// space in which a session holds the one it uses.
inline constexpr int kDepthSlots = 256;
inline constexpr int32_t kSlotLockSpace = 0x7a6f7773;  // "zows"
// The advisory lock space of the waiters' barrier and of the puts (the second key is the
// queue id, folded by WaitLockKey).
inline constexpr int32_t kWaitLockSpace = 0x7a6f7771;  // "zowq"
inline int64_t WaitLockKey(int64_t queue_id) { return queue_id % 2147483647; }

// --- Schema: the installed version ---------------------------------------------------------
// Whether zotmq_schema exists in the current schema (a bool).
extern const Statement kSchemaExists;
// The installed version (0 when none is recorded).
extern const Statement kSchemaVersion;
// $1 the key: the schema-creation lock, for the transaction.
extern const Statement kSchemaLock;
extern const Statement kSchemaForget;
// $1 the version.
extern const Statement kSchemaRecord;

// --- Opening a session and administration ----------------------------------------------------
// Session settings sent once a session connects.
extern const char kSessionSetup[];
// $1 name: the queue manager's id (no row when it does not exist).
extern const Statement kQmgrFind;
// $1 name: the queue manager's id, its row inserted when there is none.
extern const Statement kQmgrCreate;
// $1 kDepthSlots, $2 kSlotLockSpace, $3 the queue manager's id: the lowest slot no live session
// holds (NULL when every one is held), taken, the backend's start, and whether the session's
// shared lock on its queue manager (ZOTMQ_QMGR_KEY) was had (false: it is being deleted).
extern const Statement kTakeSlot;
// $1 the queue manager's id. Its shared lock given up and the exclusive one tried (a bool):
// true means no other session of any host is connected to it.
extern const Statement kQmgrLockAlone;
// $1 the queue manager's id: the shared lock again, after kQmgrLockAlone failed.
extern const Statement kQmgrLockShared;
// $1 the queue manager's id: messages on its queues and in units of work.
extern const Statement kQmgrMessages;
// $1 the queue manager's id: its row (once kResetHeld, kResetMessages and kResetQueues ran).
extern const Statement kQmgrDelete;
// $1 the queue id: messages put (first) and got (second) under syncpoint, not yet committed.
extern const Statement kQueueUnits;
// The database's name and whether zotmq_qmgr is there (an int4).
extern const Statement kDatabaseInfo;
extern const Statement kQmgrNames;

// --- Queues --------------------------------------------------------------------------------
// $1 queue manager, $2 queue name, $3 max depth, $4 max length, $5 default persistence,
// $6 backout threshold, $7 backout queue.
extern const Statement kDefine;
extern const Statement kAlterQueue;
// $1 queue manager, $2 queue name: id, max_depth, max_msg_length, def_persistence,
// backout_threshold, backout_queue.
extern const Statement kLookup;
// $1 queue manager: name, max_depth, max_msg_length, depth, def_persistence, backout_threshold,
// backout_queue, by name.
extern const Statement kListQueues;
// $1 queue manager, $2 queue name, $3 1 to delete a queue that holds messages: the messages
// removed and whether the queue was (1).
extern const Statement kDeleteQueue;
// $1 queue manager; the three run in one transaction in this order.
extern const Statement kResetHeld;
extern const Statement kResetMessages;
extern const Statement kResetQueues;

// --- Messages --------------------------------------------------------------------------------
// $1 queue: its messages in the order gets take them (columns as ReadMessage reads them).
extern const Statement kBrowse;
// $1 queue, $2 slot: the number removed.
extern const Statement kPurge;
// $1 queue, $2 minimum age in seconds: segments of logical messages that are not complete.
extern const Statement kIncomplete;
// $1 queue, $2 minimum age in seconds, $3 slot: the number removed.
extern const Statement kPurgeIncomplete;

// The put's lock of the queue ($1 kWaitLockSpace, $2 WaitLockKey): shared while the depth is
// far from the limit, alone near it.
extern const Statement kPutLockShared;
extern const Statement kPutLockAlone;
// The put's statement for a message that is `persistent` or not. $1 queue, $2 slot,
// $3 persistence, $4 priority, $5 MsgId, $6 CorrelId, $7 GroupId, $8 MsgSeqNumber, $9 Offset,
// $10 MsgFlags, $11 data length, $12 descriptor, $13 data, $14 notification payload (`held`:
// the owner whose unit of work it joins, under syncpoint, telling no one), $15 't' when the put
// holds the lock alone. Its columns: the arrival (NULL when nothing was put), whether the depth
// is near the limit, and whether the put was left for a try alone (near, and this one not
// alone: 1).
Statement Put(bool persistent, bool held);

// What a get selects its message by: the flags of GetSql, each adding a condition (and for
// all but kCompleteOnly a parameter, in this order after $1 the queue). The values are part of
// the prepared statements' names, so they stay as they are.
enum GetFilter : unsigned {
    kByMsgId = 1u,
    kByCorrelId = 2u,
    kByGroupId = 4u,
    kBySeqNumber = 8u,
    kByOffset = 16u,
    kCompleteOnly = 32u,  // a logical message's first segment only once it is complete
    kHeld = 64u,          // under syncpoint: the row moves to the unit of work (parameter: owner)
};
// The statement that takes (deletes, RETURNING it) the first message `filters` select, and its
// name, for the combination of filters.
std::string GetSql(unsigned filters);
std::string GetName(unsigned filters);
// Sent before a get's statement when one plan made once suits every call.
extern const char kForceGenericPlan[];
// A get's commit statement for a message that is `persistent` or not: takes it off the depth in
// slot $2 of queue $1, and when `marked`, sets the mark of its kind from $3 .. $5 (MarkParams).
Statement Uncount(bool persistent, bool marked);
// $1 queue, $2 payload: tells the waiters of a message that a get left on the queue.
extern const Statement kRenotify;

// --- Units of work ---------------------------------------------------------------------------
// A new owner number and whether its lock was taken (a bool).
extern const Statement kBecomeOwner;
// $1 owner, $2 .. $4 the mark: the held rows go and the rows put reach their queues; for a unit
// that holds a persistent message or only non-persistent ones.
extern const Statement kCommit;
extern const Statement kCommitVolatile;
// $1 owner, $2 slot: the owner's unit backed out (held rows back, rows put gone); the number
// of rows.
extern const Statement kBackout;
// $1 this session's owner, $2 slot: the rows of owners that have gone back to their queues
// (and the marks of ended sessions swept); the number of rows.
extern const Statement kRestoreDeadOwners;

// --- Waiting -----------------------------------------------------------------------------------
// The notification channel of a queue.
std::string Channel(int64_t queue_id);
std::string Listen(int64_t queue_id);
extern const char kUnlistenAll[];
// $1 queue: this backend registered as its waiter (and the gone ones' registrations dropped).
extern const Statement kRegister;
// $1 kWaitLockSpace, $2 WaitLockKey: the waiters' barrier, taken and let go.
extern const Statement kBarrierLock;
extern const Statement kBarrierUnlock;
// $1 queue.
extern const Statement kUnregister;

// --- Commit marks ------------------------------------------------------------------------------
// $1 session: its marks go.
extern const Statement kUnmark;
// $1 session, $2 number: whether that commit set its mark (an int4, 1 if so).
extern const Statement kMarkIs;
// $1 pid, $2 backend start: ends that backend if it is still there (a row when it was).
extern const Statement kEndOldBackend;

}  // namespace zotmq::pg::sql
