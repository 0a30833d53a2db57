// Every SQL text of the PostgreSQL store, by name: the tables, the sessions' statements, the
// number of depth slots and the builders of the statements that vary. The tables and the
// meaning of their columns are described in pg_sql_schema.cpp above their definitions.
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

// Slots of a queue's depth counters (see zotmq_depth_* in pg_sql_schema.cpp), one of which each
// session holds in zotmq_slot. The slot only spreads the counters' updates over rows: two
// sessions that share one (when every slot is taken) are slower, never wrong.
inline constexpr int kDepthSlots = 256;

// --- Schema: the installed version ---------------------------------------------------------
// $1 the store's schema: whether zotmq_schema exists there (a bool).
extern const Statement kSchemaExists;
// The installed version (0 when none is recorded).
extern const Statement kSchemaVersion;
// The version's table, made first when there is none, and its lock for the transaction, which
// serialises the hosts that install (and conflicts with nothing the sessions do).
extern const char kSchemaTable[];
extern const char kSchemaLock[];
extern const Statement kSchemaForget;
// $1 the version.
extern const Statement kSchemaRecord;

// --- Opening a session and administration ----------------------------------------------------
// Session settings sent once a session connects: the planner's, the server side's keepalives,
// and the longest wait for a lock (kLockTimeoutMs).
extern const char kSessionSetup[];
inline constexpr int kLockTimeoutMs = 10000;  // as kSessionSetup sets it
// The store's schema (the first schema of the role's search_path that exists; no row when none
// does), whether its owner is one the session may trust (an int4, 1 if so) and its name, and
// the store's tables there that belong to roles it may not trust, with their owners ('' when
// none do).
extern const Statement kStoreSchema;
// $1 the store's schema: the session's search_path from now on. The store's names all resolve
// in that schema: the catalog's come first so that nothing there can stand in for the server's
// own functions and operators, and temporary tables last so that none can stand in for a table.
extern const Statement kPinSearchPath;
// $1 the store's schema: the search_path for the transaction that installs the tables there.
extern const Statement kInstallSearchPath;
// $1 name: the queue manager's id (no row when it does not exist).
extern const Statement kQmgrFind;
// $1 name: the queue manager's id, its row inserted when there is none.
extern const Statement kQmgrCreate;
// The backend's start (no parameters).
extern const Statement kBackendStart;
// $1 kDepthSlots, $2 the backend's start: the lowest slot no live session holds, taken (NULL when
// another session took it first), and whether there was one (0: every slot is held).
extern const Statement kClaimSlot;
// $1 the slot: given back, at the session's end.
extern const Statement kReleaseSlot;
// $1 the queue manager's id, $2 the backend's start: the session recorded in zotmq_sessions as
// connected to it (fails with foreign_key_violation once the queue manager is deleted);
// kUnregisterSession, $1 the backend's start: its record goes, as the session ends.
extern const Statement kRegisterSession;
extern const Statement kUnregisterSession;
// $1 the queue manager's id: its row locked for a deletion's transaction, which makes sessions
// that register meanwhile wait for the deletion's end.
extern const Statement kQmgrLockRow;
// $1 the queue manager's id, $2 the backend's start: the live sessions connected to it other
// than this one.
extern const Statement kQmgrOthers;
// $1 the queue manager's id: messages on its queues and in units of work.
extern const Statement kQmgrMessages;
// $1 the queue manager's id: its row (once kResetMessages and kResetQueues ran).
extern const Statement kQmgrDelete;
// $1 the queue id: messages put (first) and got (second) under syncpoint, not yet committed.
extern const Statement kQueueUnits;
// The database's name and whether zotmq_qmgr is there (an int4).
extern const Statement kDatabaseInfo;
extern const Statement kQmgrNames;

// --- Queues --------------------------------------------------------------------------------
// $1 queue manager, $2 queue name, $3 max depth, $4 max length, $5 default persistence,
// $6 backout threshold, $7 backout queue, $8 the session's slot (its row for the put's lock is
// made, as by kLookup), $9 gets inhibited (1), $10 puts inhibited (1); kDefine: $11 the owner
// of a temporary queue (0: none). kAlterQueue: $3 to $7, $9 and $10 null for an attribute that
// keeps its value; the queue's row as kLookup answers it.
extern const Statement kDefine;
extern const Statement kAlterQueue;
// $1 queue manager, $2 queue name, $3 the session's slot: id, max_depth, max_msg_length,
// def_persistence, backout_threshold, backout_queue, inhibit_get, inhibit_put (1 or 0).
extern const Statement kLookup;
// $1 queue manager: name, max_depth, max_msg_length, depth, def_persistence, backout_threshold,
// backout_queue, inhibit_get, inhibit_put, by name.
extern const Statement kListQueues;
// $1 queue manager, $2 queue name, $3 1 to delete a queue that holds messages: the messages
// removed and whether the queue was (1).
// A fourth column: the messages units of work hold, when they kept the queue ($4 = 0).
extern const Statement kDeleteQueueLock;
extern const Statement kDeleteQueue;
// $1 queue manager; the two run in one transaction in this order.
extern const Statement kResetMessages;
extern const Statement kResetQueues;

// --- Messages --------------------------------------------------------------------------------
// $1 queue: its messages in the order gets take them (columns as ReadMessage reads them).
extern const Statement kBrowse;
// $1 queue, $2 slot, $3 1 to remove its messages whoever uses the queue: the number removed,
// whether an open handle kept them (1), and how many messages units of work hold that did.
// kPurgeLock ($1 queue) runs first in the same transaction: a row while the queue is there.
extern const Statement kPurgeLock;
extern const Statement kPurgeIdle;
// $1 queue, $2 minimum age in seconds: segments of logical messages that are not complete.
extern const Statement kIncomplete;
// $1 queue, $2 minimum age in seconds, $3 slot: the number removed.
extern const Statement kPurgeIncomplete;

// The put's lock of the queue: $1 queue, $2 slot: the session's own, while its slot has room
// leased; $1 queue: all of the queue's, to lease room or near the limit, and for the waiters'
// barrier (kQueueLock).
extern const Statement kPutLock;
extern const Statement kQueueLock;
// $1 a duration ('250ms'): the longest wait for a lock, for the transaction.
extern const Statement kLockTimeout;
// The put's statement for a message that is `persistent` or not. $1 queue, $2 slot,
// $3 persistence, $4 priority, $5 MsgId, $6 CorrelId, $7 GroupId, $8 MsgSeqNumber, $9 Offset,
// $10 MsgFlags, $11 data length, $12 descriptor, $13 data, $14 notification payload (`held`:
// the owner whose unit of work it joins, under syncpoint, telling no one), $15 't' when the put
// holds every slot of the queue (kQueueLock; `alone`) instead of its own (kPutLock). Its columns: the
// arrival (NULL when nothing was put), whether the slot has no room left (the next put then
// holds every slot), whether the put was left for a try holding every slot (its slot had no
// room: 1), the notifications sent, whether the queue's puts are inhibited (1: nothing put),
// and whether the slot's row is there (0: the server lost it in a crash, kLookup makes it).
Statement Put(bool persistent, bool held, bool alone);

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
    kHeld = 64u,          // under syncpoint: the row is held by the unit of work and off the depth
                          // (parameters: owner, slot)
};
// The statement that takes (deletes, or under kHeld holds, RETURNING it) the first message no
// one holds that `filters` select, and its name, for the combination of filters. Its row: the
// message's columns (ReadMessage), then 0; with no message taken, a row of NULLs and 1 when the
// queue's gets are inhibited, 2 when the queue is gone, no row when nothing matched.
std::string GetSql(unsigned filters);
std::string GetName(unsigned filters);
// The get under syncpoint of the next segment of a logical message in logical order, which
// holds that segment and the ones after it in the same statement (a read-ahead): $1 queue,
// $2 GroupId, $3 MsgSeqNumber, $4 Offset, $5 owner, $6 slot, $7 a number of bytes: a row is
// taken while the data of the rows before it is shorter (at most 64 rows). Its rows, in offset
// order: as GetSql's, the first being the segment at $4 (nothing is held when that one is not
// there to take).
extern const Statement kReadAhead;
// Sent before a get's statement when one plan made once suits every call, and when the best
// plan depends on the values (which of two indexes selects fewer rows).
extern const char kForceGenericPlan[];
extern const char kForceCustomPlan[];
// Sent before a get's or a put's statement under syncpoint: its commit need not wait for the
// disk.
extern const char kHoldWithoutFlush[];
// A get's commit statement for a message that is `persistent` or not: takes it off the depth in
// slot $2 of queue $1, and when `marked`, sets the mark of its kind from $3 .. $5 (MarkParams).
Statement Uncount(bool persistent, bool marked);
// $1 queue, $2 payload: tells the waiters of a message that a get left on the queue.
extern const Statement kRenotify;
// Before anything that may raise a queue's depth past what the slots' leases allow for (a
// backout, a message kept): voids the leases of queue $1 (kRevokeQueue), of the queues where
// owner $1 holds messages it got (kRevokeHeld), or, with owner $1 left out, of those where
// owners that have gone hold some (kRevokeDead).
extern const Statement kRevokeQueue;
extern const Statement kRevokeHeld;
extern const Statement kRevokeDead;
// $1 owner, $2 queue, $3 arrival, $4 persistence, $5 slot, $6 payload: a message a get under
// syncpoint held and its caller kept is released where it lies, its BackoutCount as it was,
// counted in the depth again, its waiters told.
extern const Statement kUnhold;

// The generations of the messages rotated when it is time (zotmq_rotate in pg_sql.cpp): the
// arrival after which to call again.
extern const Statement kRotate;

// --- Units of work ---------------------------------------------------------------------------
// $1 the backend's start: a new owner number, registered in zotmq_owners with this backend (no
// row when the number, from a sequence that has wrapped round, is still in use).
extern const Statement kBecomeOwner;
// $1 owner: its registration goes, when its session ends.
extern const Statement kDisown;
// $1 owner, $2 .. $4 the mark: the held rows go and the rows put are released; for a unit
// that holds a persistent message or only non-persistent ones.
extern const Statement kCommit;
extern const Statement kCommitVolatile;
// $1 owner, $2 slot: the owner's unit backed out (held rows released, rows put gone); the number
// of rows.
extern const Statement kBackout;
// $1 this session's owner, $2 slot: the rows of owners that have gone back to their queues
// (and the marks of ended sessions swept); the number of rows.
extern const Statement kRestoreDeadOwners;
// $1 this session's owner (0 as it ends, its registration gone): the temporary queues of owners
// that have gone deleted, with their messages; the number of queues.
extern const Statement kDropDeadTemporaries;

// --- Open handles ------------------------------------------------------------------------------
// $1 queue, $2 the backend's start, $3 the client's pid, $4 its host, $5 input, $6 output: added
// to what this backend has open on the queue; a row back when it was recorded.
extern const Statement kNoteOpen;
// $1 queue, $2 the backend's start, $3 input, $4 output (negative): a close.
extern const Statement kLowerOpen;
// $1 queue: host, client pid and its handles open for input and output, of live backends.
extern const Statement kOpeners;
// $1 queue: the last put and the last get through any slot, in ms since 1970 (0: none).
extern const Statement kLastUse;
// This backend's handles, as its session ends.
extern const Statement kCloseAll;

// --- Waiting -----------------------------------------------------------------------------------
// The notification channel of a queue.
std::string Channel(int64_t queue_id);
std::string Listen(int64_t queue_id);
extern const char kUnlistenAll[];
// $1 queue: this backend registered as its waiter (and the gone ones' registrations dropped).
extern const Statement kRegister;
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
