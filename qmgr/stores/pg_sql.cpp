// The PostgreSQL store's SQL: its tables and every statement its sessions send.
//
// Tables (version 12; created on first use under the lock of zotmq_schema, see pg_store.h):
//   zotmq_schema   the installed version
//   zotmq_qmgr     one row per queue-manager name (id, name)
//   zotmq_queue    one row per queue: id, qmgr_id, name, max_depth, max_msg_length,
//                  def_persistence, backout_threshold, backout_queue, inhibit_get,
//                  inhibit_put, owner (of a temporary dynamic queue: its session's owner
//                  number in zotmq_owners; 0 for every other queue)
//   zotmq_msg      messages, partitioned by persistence: zotmq_msg_persistent (logged) and
//                  zotmq_msg_volatile (unlogged: lost on a crash of the server, as MQ loses
//                  non-persistent messages on a restart). A message in a unit of work names
//                  its owner in holder (a number from the sequence zotmq_owner; NULL: on its
//                  queue for every getter), and put is true while the put that made it is not
//                  committed. Every get, browse, purge and completeness test looks only at rows
//                  no one holds, and the indexes of the gets hold only those. Like MQ's
//                  CurrentDepth, the depth leaves a held message out from its get on and counts
//                  it again when it goes back; a put never takes the depth past MaxQDepth
//                  (pg_session.cpp), a backout may, as MQ's may. A backout releases each
//                  message where it lies with its backout_count (MQMD.BackoutCount) one higher.
//                  Messages put under syncpoint count in the depth from their put on: a commit
//                  releases them, a backout deletes them. A message is written once: holding and
//                  releasing it update its short row and leave its data (in TOAST) as it is.
//   zotmq_depth_persistent, zotmq_depth_volatile
//                  a queue's depth, as counters in slots: a put adds 1 and a get takes 1 from the
//                  slot of its session, in the transaction that adds or removes the row, in the
//                  table of the row's own kind. The depth is the sum of the queue's slots. A
//                  session holds its slot (the lowest free one, its row in zotmq_slot) while it
//                  lives, so hosts do not queue on one row and a queue has only as many slots
//                  as sessions ever used it at once; and the volatile counters are unlogged like
//                  their rows, so a crash of the server empties both together and the depth
//                  never drifts from the rows. The volatile row also holds the room its slot
//                  leased for puts (room, valid while lease is the queue's; PutSql).
//   zotmq_slot     (unlogged) the slot each session holds, by its backend (pid and start)
//   zotmq_waiter   (unlogged) the sessions waiting on a queue, by backend pid
//   zotmq_owners   (unlogged) the owners of units of work and their backends (pid and start), so
//                  that a unit whose backend has gone is told from a live one (pg_units.cpp)
//   zotmq_mark     one row per session that has committed a get or a unit of work: the session's
//                  identity (a random 64-bit number drawn at connect, never reused), the number
//                  of its last such commit, written by that commit's own transaction, and its
//                  backend (pid and start time) and when it was written, for the sweep
//                  (pg_marks.cpp); zotmq_mark_volatile, unlogged, the same for commits that
//                  take only non-persistent messages.
// Version 10 summed every slot of a queue on each put, held a
// session's slot by an advisory lock, which any role of the database could take, and had a
// unique index of the messages' arrivals.
// Version 9 lacked InhibitGet, InhibitPut and the owners of temporary queues.
// Version 8 kept a unit of work's messages as copies of their rows in a table zotmq_held (a
// get under syncpoint wrote the message's data a second time, its backout a third).
// Version 7 lacked the tables' storage and vacuum settings (see the end of kSchema).
// Version 6 lacked the owners (each session held an advisory lock of its owner number, which
// any role of the database could take), and its CorrelId index did not order the rows, so that
// a get by CorrelId walked either every message of that CorrelId or the queue in order, which of
// the two depending on statistics that a backlog leaves behind. Version 5 lacked the backout
// queue, BackoutCount and puts under syncpoint. Version 4 lacked the marks. Version 3 lacked the
// held messages too. Version 2 kept the depth
// in a column of zotmq_queue, which every put and get of the queue updated, and lacked the
// waiters; it also had an index (queue_id, msg_id) that zotmq_msg_by_msg_id_order makes
// redundant. Version 1 lacked that second index too. All are upgraded in place, their messages
// kept.
#include "qmgr/stores/pg_sql.h"

namespace zotmq::pg::sql {

// How long a commit mark outlives its session's backend before the sweep may take it: longer
// than any session spends reading its own after a break (at most ZOTMQ_PG_RECOVER_MS, which is
// at most an hour), so that the sweep never takes a mark that is still to be read.
#define ZOTMQ_MARK_KEEP "interval '2 hours'"

// The most room a slot leases at once. A put that leases waits for every put of the queue in
// flight (it holds every slot), and the others wait for it: leases are made large so that this
// is rare, and small enough beside what is free (a share of it for each slot of the queue) that
// puts near the limit need not take them back often.
#define ZOTMQ_LEASE_MOST "10000"

// Moves on the lease of the queues that `queues` (a query of ids) selects, voiding every slot's
// room there, before anything of the transaction raises their depth. The queues' rows are
// locked in the order of their ids, and before any slot, as a queue's deletion locks them.
#define ZOTMQ_REVOKE(queues)                                                                         \
    "UPDATE zotmq_queue z SET lease = z.lease + 1 FROM (SELECT id FROM zotmq_queue WHERE id IN (" queues \
    ") ORDER BY id FOR NO KEY UPDATE) l WHERE z.id = l.id"

// A backend's start (pg_stat_activity's backend_start of row `a`) in microseconds since 1970,
// as zotmq_mark keeps it.
#define ZOTMQ_BACKEND_START(a) "(extract(epoch FROM " a ".backend_start) * 1000000)::int8"

// CTEs that set the session's mark in table `t`: parameter `s` its identity, `n` the commit's
// number, `b` its backend's start. An update, or the first insert: only the session writes its
// row (the sweep only deletes rows not written for hours), so the two cannot race, and an update
// costs less than an insert that conflicts, which locks the row before it updates it.
//
// A commit that takes only non-persistent messages marks zotmq_mark_volatile, which is unlogged
// like them: a logged mark would make such a commit wait for the log to reach the disk, which
// nothing else in it needs. It is lost where they are lost (a crash, a failover), and a mark
// that is not found answers "not committed" for a message that is gone anyway.
#define ZOTMQ_MARK(t, s, n, b)                                                                           \
    "mu AS (UPDATE " t " SET seq = " n "::int8, written = now() WHERE session = " s "::int8 RETURNING 1), " \
    "mi AS (INSERT INTO " t " (session, seq, pid, backend_start, written) SELECT " s "::int8, " n           \
    "::int8, pg_backend_pid(), " b "::int8, now() WHERE NOT EXISTS (SELECT 1 FROM mu)) "

// A CTE `name` that deletes the marks in table `t` of sessions whose backends have gone and that
// no one can still be waiting to read.
#define ZOTMQ_SWEEP(name, t)                                                                            \
    name " AS (DELETE FROM " t " k WHERE k.written < now() - " ZOTMQ_MARK_KEEP " AND NOT EXISTS (SELECT " \
    "1 FROM pg_stat_activity a WHERE a.pid = k.pid AND " ZOTMQ_BACKEND_START("a") " = k.backend_start))"

// The settings of a table of messages (and of its TOAST table, where large messages' data goes).
#define ZOTMQ_QUEUE_VACUUM(p)                                                                      \
    p "autovacuum_vacuum_scale_factor = 0, " p "autovacuum_vacuum_threshold = 1000, " p             \
    "autovacuum_vacuum_insert_scale_factor = 0, " p "autovacuum_vacuum_insert_threshold = 10000, " p \
    "autovacuum_vacuum_cost_delay = 0"
#define ZOTMQ_QUEUE_STORAGE(t)                                                                      \
    "ALTER TABLE " t " SET (" ZOTMQ_QUEUE_VACUUM("") ", " ZOTMQ_QUEUE_VACUUM("toast.")              \
    ", autovacuum_analyze_scale_factor = 0, autovacuum_analyze_threshold = 10000);\n"
#define ZOTMQ_COUNTER_STORAGE(t)                                                                    \
    "ALTER TABLE " t " SET (fillfactor = 50, autovacuum_vacuum_scale_factor = 0, "                  \
    "autovacuum_vacuum_threshold = 200, autovacuum_vacuum_cost_delay = 0);\n"

const char kSchema[] = R"SQL(
CREATE TABLE IF NOT EXISTS zotmq_schema (version int NOT NULL);
CREATE TABLE IF NOT EXISTS zotmq_qmgr (
    id serial PRIMARY KEY,
    name text NOT NULL UNIQUE,
    created timestamptz NOT NULL DEFAULT now());
CREATE TABLE IF NOT EXISTS zotmq_queue (
    id bigserial PRIMARY KEY,
    qmgr_id int NOT NULL REFERENCES zotmq_qmgr (id),
    name text NOT NULL,
    max_depth int NOT NULL,
    max_msg_length int NOT NULL,
    def_persistence int NOT NULL DEFAULT 0,
    backout_threshold int NOT NULL DEFAULT 0,
    backout_queue text NOT NULL DEFAULT '',
    inhibit_get bool NOT NULL DEFAULT false,
    inhibit_put bool NOT NULL DEFAULT false,
    owner int NOT NULL DEFAULT 0,
    UNIQUE (qmgr_id, name));
CREATE SEQUENCE IF NOT EXISTS zotmq_arrival;
CREATE TABLE IF NOT EXISTS zotmq_msg (
    queue_id bigint NOT NULL,
    arrival bigint NOT NULL,
    persistence int NOT NULL,
    priority int NOT NULL,
    msg_id bytea NOT NULL,
    correl_id bytea NOT NULL,
    group_id bytea NOT NULL,
    msg_seq_number int NOT NULL,
    msg_offset int NOT NULL,
    msg_flags int NOT NULL,
    data_length int NOT NULL,
    put_time timestamptz NOT NULL DEFAULT now(),
    descriptor bytea NOT NULL,
    data bytea NOT NULL,
    backout_count int NOT NULL DEFAULT 0,
    holder int,
    put bool NOT NULL DEFAULT false) PARTITION BY LIST (persistence);
CREATE TABLE IF NOT EXISTS zotmq_msg_persistent PARTITION OF zotmq_msg FOR VALUES IN (1);
CREATE UNLOGGED TABLE IF NOT EXISTS zotmq_msg_volatile PARTITION OF zotmq_msg FOR VALUES IN (0);
ALTER TABLE zotmq_msg ADD COLUMN IF NOT EXISTS backout_count int NOT NULL DEFAULT 0;
ALTER TABLE zotmq_msg ADD COLUMN IF NOT EXISTS holder int;
ALTER TABLE zotmq_msg ADD COLUMN IF NOT EXISTS put bool NOT NULL DEFAULT false;
-- From version 8 and before, where a unit of work's messages were copies in zotmq_held: they
-- come back to their rows, still held by their owners, and the indexes of the gets, which
-- held every row, are made again for the rows no one holds.
DO $u$
BEGIN
    IF to_regclass('zotmq_held') IS NOT NULL THEN
        ALTER TABLE zotmq_held ADD COLUMN IF NOT EXISTS backout_count int NOT NULL DEFAULT 0;
        ALTER TABLE zotmq_held ADD COLUMN IF NOT EXISTS put bool NOT NULL DEFAULT false;
        INSERT INTO zotmq_msg (queue_id, arrival, persistence, priority, msg_id, correl_id, group_id,
                               msg_seq_number, msg_offset, msg_flags, data_length, put_time, descriptor, data,
                               backout_count, holder, put)
            SELECT queue_id, arrival, persistence, priority, msg_id, correl_id, group_id, msg_seq_number,
                   msg_offset, msg_flags, data_length, put_time, descriptor, data, backout_count, owner, put
            FROM zotmq_held;
        DROP TABLE zotmq_held;
    END IF;
    IF EXISTS (SELECT 1 FROM pg_index i WHERE i.indexrelid = to_regclass('zotmq_msg_order') AND
               i.indpred IS NULL) THEN
        DROP INDEX zotmq_msg_order;
        DROP INDEX IF EXISTS zotmq_msg_by_msg_id_order;
        DROP INDEX IF EXISTS zotmq_msg_by_correl_id_order;
        DROP INDEX IF EXISTS zotmq_msg_by_group;
    END IF;
END
$u$;
CREATE INDEX IF NOT EXISTS zotmq_msg_order ON zotmq_msg (queue_id, priority DESC, arrival) WHERE holder IS NULL;
CREATE INDEX IF NOT EXISTS zotmq_msg_by_msg_id_order ON zotmq_msg (queue_id, msg_id, priority DESC, arrival)
    WHERE holder IS NULL;
CREATE INDEX IF NOT EXISTS zotmq_msg_by_correl_id_order ON zotmq_msg (queue_id, correl_id, priority DESC, arrival)
    WHERE holder IS NULL;
CREATE INDEX IF NOT EXISTS zotmq_msg_by_group ON zotmq_msg (queue_id, group_id, msg_seq_number, msg_offset)
    WHERE holder IS NULL;
CREATE INDEX IF NOT EXISTS zotmq_msg_by_holder ON zotmq_msg (holder) WHERE holder IS NOT NULL;
CREATE TABLE IF NOT EXISTS zotmq_depth_persistent (
    queue_id bigint NOT NULL,
    slot int NOT NULL,
    n bigint NOT NULL,
    PRIMARY KEY (queue_id, slot));
CREATE UNLOGGED TABLE IF NOT EXISTS zotmq_depth_volatile (
    queue_id bigint NOT NULL,
    slot int NOT NULL,
    n bigint NOT NULL,
    PRIMARY KEY (queue_id, slot));
CREATE UNLOGGED TABLE IF NOT EXISTS zotmq_waiter (
    queue_id bigint NOT NULL,
    pid int NOT NULL,
    PRIMARY KEY (queue_id, pid));
CREATE OR REPLACE FUNCTION zotmq_depth(q bigint) RETURNS bigint LANGUAGE sql STABLE AS $f$
    SELECT (SELECT coalesce(sum(n), 0) FROM zotmq_depth_persistent WHERE queue_id = q) +
           (SELECT coalesce(sum(n), 0) FROM zotmq_depth_volatile WHERE queue_id = q)
$f$;
CREATE SEQUENCE IF NOT EXISTS zotmq_owner AS integer CYCLE;
CREATE UNLOGGED TABLE IF NOT EXISTS zotmq_owners (
    owner int PRIMARY KEY,
    pid int NOT NULL,
    backend_start bigint NOT NULL);
-- backend_start in microseconds since 1970. Room on each page for a row's next version, so that
-- a session's update of its own row stays on its page and touches no index.
CREATE TABLE IF NOT EXISTS zotmq_mark (
    session bigint PRIMARY KEY,
    seq bigint NOT NULL,
    pid int NOT NULL,
    backend_start bigint NOT NULL,
    written timestamptz NOT NULL) WITH (fillfactor = 50);
CREATE UNLOGGED TABLE IF NOT EXISTS zotmq_mark_volatile (LIKE zotmq_mark INCLUDING ALL) WITH (fillfactor = 50);
-- From version 1 or 2 (the only ones with a depth column): the depth counted from the rows, the
-- counter and the redundant index dropped. Does nothing on tables of this version, so the
-- script can be run again.
ALTER TABLE zotmq_queue ADD COLUMN IF NOT EXISTS def_persistence int NOT NULL DEFAULT 0;
ALTER TABLE zotmq_queue ADD COLUMN IF NOT EXISTS backout_threshold int NOT NULL DEFAULT 0;
ALTER TABLE zotmq_queue ADD COLUMN IF NOT EXISTS backout_queue text NOT NULL DEFAULT '';
-- From version 9 and before: InhibitGet, InhibitPut and the owners of temporary queues.
ALTER TABLE zotmq_queue ADD COLUMN IF NOT EXISTS inhibit_get bool NOT NULL DEFAULT false;
ALTER TABLE zotmq_queue ADD COLUMN IF NOT EXISTS inhibit_put bool NOT NULL DEFAULT false;
ALTER TABLE zotmq_queue ADD COLUMN IF NOT EXISTS owner int NOT NULL DEFAULT 0;
CREATE INDEX IF NOT EXISTS zotmq_queue_temporary ON zotmq_queue (owner) WHERE owner <> 0;
DO $u$
BEGIN
    IF EXISTS (SELECT 1 FROM information_schema.columns WHERE table_schema = current_schema() AND
               table_name = 'zotmq_queue' AND column_name = 'depth') THEN
        INSERT INTO zotmq_depth_persistent (queue_id, slot, n)
            SELECT queue_id, 0, count(*) FROM zotmq_msg_persistent GROUP BY queue_id
            ON CONFLICT (queue_id, slot) DO UPDATE SET n = excluded.n;
        INSERT INTO zotmq_depth_volatile (queue_id, slot, n)
            SELECT queue_id, 0, count(*) FROM zotmq_msg_volatile GROUP BY queue_id
            ON CONFLICT (queue_id, slot) DO UPDATE SET n = excluded.n;
        ALTER TABLE zotmq_queue DROP COLUMN depth;
    END IF;
END
$u$;
DROP INDEX IF EXISTS zotmq_msg_by_msg_id;
DROP INDEX IF EXISTS zotmq_msg_by_correl_id;
-- From version 10 and before: a put checked MaxQDepth by summing every slot of the queue; now
-- a slot keeps room that its session's puts may fill without looking at the others' (its
-- lease, valid while lease is the queue's), and anything that may raise the depth otherwise
-- (a backout, a message kept, a new MaxQDepth) moves the queue's lease on, which voids them
-- all. The unique index of a message's arrival cost every put and hold an index entry; rows
-- are found by their holder or their place instead.
ALTER TABLE zotmq_queue ADD COLUMN IF NOT EXISTS lease bigint NOT NULL DEFAULT 0;
ALTER TABLE zotmq_depth_volatile ADD COLUMN IF NOT EXISTS room bigint NOT NULL DEFAULT 0;
ALTER TABLE zotmq_depth_volatile ADD COLUMN IF NOT EXISTS lease bigint NOT NULL DEFAULT 0;
DROP INDEX IF EXISTS zotmq_msg_key;
-- The slot a session holds, by its backend (pid and start); a row whose backend has gone is free
-- again. It used to be an advisory lock, which any role of the database could take.
CREATE UNLOGGED TABLE IF NOT EXISTS zotmq_slot (
    slot int PRIMARY KEY,
    pid int NOT NULL,
    backend_start bigint NOT NULL);
-- Storage and vacuum settings of a queue: every row a get takes is a dead tuple, so the tables
-- are vacuumed after a fixed number of them, however few rows are live (the default waits
-- for a fifth of the table), and at full speed (the default pauses every few pages, which
-- on a table churned by thousands of messages a second never catches up). Their statistics
-- follow the depth, so plans made on an empty queue are made again on a backlog. The counters
-- and marks are rewritten in place by every put, get and commit: room on each page keeps a
-- row's next version there (a HOT update, no index touched) and vacuum runs after a few
-- hundred of them.
)SQL" ZOTMQ_QUEUE_STORAGE("zotmq_msg_persistent") ZOTMQ_QUEUE_STORAGE("zotmq_msg_volatile")
        ZOTMQ_COUNTER_STORAGE("zotmq_depth_persistent") ZOTMQ_COUNTER_STORAGE("zotmq_depth_volatile")
            ZOTMQ_COUNTER_STORAGE("zotmq_mark") ZOTMQ_COUNTER_STORAGE("zotmq_mark_volatile")
                ZOTMQ_COUNTER_STORAGE("zotmq_waiter") ZOTMQ_COUNTER_STORAGE("zotmq_slot");

// Whether the backend of the owner row `o` of zotmq_owners is still there: its pid, with its
// start when the server shows it (it shows another role's to no one but the privileged; a pid
// reused by another role's backend then keeps the owner's messages held until that one ends).
#define ZOTMQ_OWNER_ALIVE(o)                                                                         \
    "EXISTS (SELECT 1 FROM pg_stat_activity a WHERE a.pid = " o ".pid AND (a.backend_start IS NULL OR " \
    ZOTMQ_BACKEND_START("a") " = " o ".backend_start))"

// A put's notification of message row `r` to the waiters of its queue.
#define ZOTMQ_NOTIFY(r)                                                                           \
    "pg_notify('zotmq_q' || " r ".queue_id::text, encode(" r ".msg_id, 'hex') || encode(" r       \
    ".correl_id, 'hex') || encode(" r ".group_id, 'hex'))::text"

// Backs out the units of work that `dead` (a CTE of owners) selects: their held rows are
// released where they lie with their backout_count one higher, counted again in slot $2 of each
// row's own kind and their waiters told, and the rows they put go, off the depth in the same
// slot. The number of rows backed out.
#define ZOTMQ_MOVE_BACK                                                                           \
    "d AS (DELETE FROM zotmq_msg m USING dead WHERE m.holder = dead.owner AND m.put RETURNING "    \
    "m.queue_id, m.persistence), "                                                                \
    "i AS (UPDATE zotmq_msg m SET holder = NULL, backout_count = m.backout_count + 1 FROM dead "   \
    "WHERE m.holder = dead.owner AND NOT m.put RETURNING m.queue_id, m.persistence, m.msg_id, "   \
    "m.correl_id, m.group_id), "                                                                  \
    "g AS (SELECT i.queue_id, i.persistence, 1 AS n FROM i UNION ALL SELECT d.queue_id, "         \
    "d.persistence, -1 FROM d), "                                                                 \
    "p AS (INSERT INTO zotmq_depth_persistent AS t (queue_id, slot, n) SELECT g.queue_id, $2::int4, " \
    "sum(g.n) FROM g WHERE g.persistence = 1 GROUP BY g.queue_id ON CONFLICT (queue_id, slot) DO "  \
    "UPDATE SET n = t.n + excluded.n), "                                                          \
    "v AS (INSERT INTO zotmq_depth_volatile AS t (queue_id, slot, n) SELECT g.queue_id, $2::int4, " \
    "sum(g.n) FROM g WHERE g.persistence = 0 GROUP BY g.queue_id ON CONFLICT (queue_id, slot) DO "  \
    "UPDATE SET n = t.n + excluded.n) "                                                           \
    "SELECT (SELECT count(" ZOTMQ_NOTIFY("i") ") FROM i) + (SELECT count(*) FROM d)"

// The columns of a message, in the order ReadMessage expects.
#define ZOTMQ_MSG_COLS(p)                                                                        \
    p "arrival, " p "msg_id, " p "correl_id, " p "group_id, " p "msg_seq_number, " p "msg_offset, " \
    p "msg_flags, " p "priority, " p "persistence, " p "descriptor, " p "data, " p "backout_count"

// After a CTE d that deleted rows of queue $1 (RETURNING their persistence): takes them off
// the depth, in slot `slot` of each row's own kind.
#define ZOTMQ_UNCOUNT(slot)                                                                        \
    "p AS (INSERT INTO zotmq_depth_persistent AS t (queue_id, slot, n) SELECT $1::int8, " slot     \
    "::int4, -count(*) FROM d WHERE d.persistence = 1 HAVING count(*) > 0 ON CONFLICT (queue_id, "  \
    "slot) DO UPDATE SET n = t.n + excluded.n), "                                                   \
    "v AS (INSERT INTO zotmq_depth_volatile AS t (queue_id, slot, n) SELECT $1::int8, " slot       \
    "::int4, -count(*) FROM d WHERE d.persistence = 0 HAVING count(*) > 0 ON CONFLICT (queue_id, "  \
    "slot) DO UPDATE SET n = t.n + excluded.n) "

// A logical message (group_id, msg_seq_number of row m) is complete: the rule of
// completeness.h, stated in SQL. d: its segments in offset order, the first to arrive at each
// offset; w: where each should start (where the one before ended); complete when some last
// segment is reached with every segment up to it starting there. pg_store_test holds this
// statement against SegmentWalk.
#define ZOTMQ_SEGMENTS_OF(m)                                                                      \
    "SELECT DISTINCT ON (s.msg_offset) s.msg_offset, s.data_length, s.msg_flags FROM zotmq_msg s " \
    "WHERE s.holder IS NULL AND s.queue_id = " m ".queue_id AND s.group_id = " m ".group_id AND s.msg_seq_number = " m \
    ".msg_seq_number AND s.msg_flags & 6 <> 0 ORDER BY s.msg_offset, s.arrival"
#define ZOTMQ_COMPLETE(m)                                                                         \
    "EXISTS (SELECT 1 FROM (SELECT w.msg_flags, bool_and(w.msg_offset = w.expect) OVER "           \
    "(ORDER BY w.msg_offset) AS unbroken FROM (SELECT d.msg_offset, d.msg_flags, "                \
    "coalesce(lag(d.msg_offset::int8 + d.data_length) OVER (ORDER BY d.msg_offset), 0) AS expect " \
    "FROM (" ZOTMQ_SEGMENTS_OF(m) ") d) w) c WHERE c.unbroken AND c.msg_flags & 4 <> 0)"

// Segments whose logical message is not complete, and none of whose segments arrived within the
// last $2 seconds.
#define ZOTMQ_INCOMPLETE                                                                          \
    "m.queue_id = $1::int8 AND m.holder IS NULL AND m.msg_flags & 6 <> 0 AND NOT " ZOTMQ_COMPLETE("m") \
    " AND NOT EXISTS (SELECT 1 FROM zotmq_msg h WHERE h.queue_id = m.queue_id AND h.group_id = "  \
    "m.group_id AND h.msg_seq_number = m.msg_seq_number AND h.holder IS NOT NULL) AND NOT "      \
    "EXISTS (SELECT 1 FROM zotmq_msg s WHERE s.queue_id = m.queue_id AND s.group_id = m.group_id " \
    "AND s.msg_seq_number = m.msg_seq_number AND s.msg_flags & 6 <> 0 AND s.put_time >= now() - " \
    "make_interval(secs => $2::int8))"

// --- Schema: the installed version ---------------------------------------------------------

// pg_class through the statement's own snapshot: the catalog cache that to_regclass reads can
// lag behind a table that another host created while we waited for the schema lock.
const Statement kSchemaExists = {
    nullptr,
    "SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = "
    "c.relnamespace WHERE c.relname = 'zotmq_schema' AND n.nspname = $1::text)"};
const Statement kSchemaVersion = {nullptr, "SELECT coalesce(max(version), 0) FROM zotmq_schema"};
const char kSchemaTable[] = "CREATE TABLE IF NOT EXISTS zotmq_schema (version int NOT NULL)";
const char kSchemaLock[] = "LOCK TABLE zotmq_schema IN SHARE ROW EXCLUSIVE MODE";
const Statement kSchemaForget = {nullptr, "DELETE FROM zotmq_schema"};
const Statement kSchemaRecord = {nullptr, "INSERT INTO zotmq_schema (version) VALUES ($1::int4)"};

// --- Opening a session and administration ----------------------------------------------------

// Every statement of a session is a short indexed lookup or change, which JIT compilation never
// pays for. It would happen anyway: the planner's estimate for a get's completeness test grows
// with the table's statistics, and once it passes jit_above_cost every get is compiled afresh,
// tens to hundreds of milliseconds for a statement that runs in a tenth of one. A server too
// old to know the setting has no JIT to turn off.
//
// No sequential scans: a session prepares its statements once, and the plan it keeps for a get
// may have been made while the queue was empty (and analysed so), where a scan of the whole table
// and a sort cost nothing; kept, that plan reads every message of a backlog on every get. With
// them ruled out, a plan made on an empty table walks an index as a plan made on a deep one does.
//
// The server's side of the link watches it as ours does (pg_conn.cpp): a backend whose client's
// network was cut silently ends within about 20 s (keepalives after 10 s idle, 3 probes 3 s
// apart; unacknowledged data for 20 s), and with it go its locks, its open transaction and the
// unit of work it held, instead of after the server's default of more than two hours.
//
// No lock is waited for longer than kLockTimeout: the store's own locks are held for a round trip
// or two, so a wait that long means a session that is no longer there (until its backend ends).
#define ZOTMQ_LOCK_TIMEOUT "10s"  // kLockTimeoutMs
// Whether role `r` (an oid) may own what the session uses: the session's own role, one whose
// rights it has, the database's owner (pg_database_owner stands for it), or a superuser. Any
// other role may have planted a schema in the session's search_path (one named after the
// session's role, which "$user" puts first) with tables and triggers that read every message.
#define ZOTMQ_TRUSTED(r)                                                                                  \
    "(pg_catalog.pg_has_role(" r ", 'MEMBER') OR " r " = (SELECT d.datdba FROM pg_catalog.pg_database d " \
    "WHERE d.datname = pg_catalog.current_database()) OR " r " = 'pg_database_owner'::pg_catalog.regrole " \
    "OR (SELECT u.rolsuper FROM pg_catalog.pg_roles u WHERE u.oid = " r "))"
const Statement kStoreSchema = {
    nullptr,
    "SELECT n.nspname::text, " ZOTMQ_TRUSTED("n.nspowner") "::int4, pg_catalog.pg_get_userbyid(n.nspowner)::text, "
    "coalesce((SELECT pg_catalog.string_agg(c.relname || ' (owned by ' || pg_catalog.pg_get_userbyid(c.relowner) "
    "|| ')', ', ' ORDER BY c.relname) FROM pg_catalog.pg_class c WHERE c.relnamespace = n.oid AND c.relname "
    "LIKE 'zotmq\\_%' AND c.relkind IN ('r', 'p', 'S', 'v', 'm', 'f') AND NOT " ZOTMQ_TRUSTED("c.relowner")
    "), '')::text FROM pg_catalog.pg_namespace n WHERE n.nspname = pg_catalog.current_schema()"};
const Statement kPinSearchPath = {
    nullptr,
    "SELECT pg_catalog.set_config('search_path', 'pg_catalog, ' || pg_catalog.quote_ident($1::text) || "
    "', pg_temp', false)"};
const Statement kInstallSearchPath = {
    nullptr,
    "SELECT pg_catalog.set_config('search_path', pg_catalog.quote_ident($1::text) || ', pg_catalog, pg_temp', "
    "true)"};

const char kSessionSetup[] =
    "SET jit = off; SET enable_bitmapscan = off; SET enable_seqscan = off; "
    "SET tcp_keepalives_idle = 10; SET tcp_keepalives_interval = 3; SET tcp_keepalives_count = 3; "
    "SET tcp_user_timeout = 20000; SET lock_timeout = '" ZOTMQ_LOCK_TIMEOUT "'";
const Statement kQmgrFind = {nullptr, "SELECT id FROM zotmq_qmgr WHERE name = $1::text"};
const Statement kQmgrCreate = {
    nullptr,
    "WITH i AS (INSERT INTO zotmq_qmgr (name) VALUES ($1::text) ON CONFLICT (name) DO NOTHING "
    "RETURNING id) SELECT id FROM i UNION ALL SELECT id FROM zotmq_qmgr WHERE name = $1::text"};
// The advisory lock every session holds shared on its queue manager (the two-key form, apart from
// the owners' one-key locks): the tables' schema folded into a negative first key, which no
// other space of ours uses, and the queue manager's id. A deletion takes it exclusive.
#define ZOTMQ_QMGR_KEY(id)                                                                     \
    "(-((SELECT oid::int8 FROM pg_namespace WHERE nspname = current_schema()) % 2147483647))" \
    "::int4, (" id ")::int4"
const Statement kTakeSlot = {
    nullptr,
    "SELECT (SELECT " ZOTMQ_BACKEND_START("a") " FROM pg_stat_activity a WHERE a.pid = pg_backend_pid()), "
    "pg_try_advisory_lock_shared(" ZOTMQ_QMGR_KEY("$1") ")::int4"};
// pg_stat_activity is read once for every row (a function scan's result is kept for rescans).
const Statement kClaimSlot = {
    nullptr,
    "WITH live AS MATERIALIZED (SELECT s.slot FROM zotmq_slot s WHERE " ZOTMQ_OWNER_ALIVE("s") "), "
    "f AS (SELECT i FROM generate_series(0, $1::int4 - 1) i WHERE i NOT IN (SELECT slot FROM live) ORDER BY i "
    "LIMIT 1), "
    "c AS (INSERT INTO zotmq_slot AS z (slot, pid, backend_start) SELECT f.i, pg_backend_pid(), $2::int8 FROM f ON "
    "CONFLICT (slot) DO UPDATE SET pid = excluded.pid, backend_start = excluded.backend_start WHERE NOT "
    ZOTMQ_OWNER_ALIVE("z") " RETURNING z.slot) "
    "SELECT (SELECT slot FROM c), EXISTS (SELECT 1 FROM f)::int4"};
const Statement kReleaseSlot = {nullptr, "DELETE FROM zotmq_slot WHERE slot = $1::int4 AND pid = pg_backend_pid()"};
// The shared lock goes first (in FROM), whatever the planner makes of the rest.
const Statement kQmgrLockAlone = {
    nullptr, "SELECT pg_try_advisory_lock(" ZOTMQ_QMGR_KEY("$1") ")::int4 FROM (SELECT "
             "pg_advisory_unlock_shared(" ZOTMQ_QMGR_KEY("$1") ")) AS u"};
const Statement kQmgrLockShared = {nullptr, "SELECT pg_try_advisory_lock_shared(" ZOTMQ_QMGR_KEY("$1") ")::int4"};
const Statement kQmgrLockBack = {
    nullptr, "SELECT pg_try_advisory_lock_shared(" ZOTMQ_QMGR_KEY("$1") ")::int4 FROM (SELECT "
             "pg_advisory_unlock(" ZOTMQ_QMGR_KEY("$1") ")) AS u"};
const Statement kQmgrUnlockShared = {nullptr, "SELECT pg_advisory_unlock_shared(" ZOTMQ_QMGR_KEY("$1") ")::int4"};
const Statement kQmgrMessages = {
    nullptr,
    "SELECT count(*) FROM zotmq_msg WHERE queue_id IN (SELECT id FROM zotmq_queue WHERE qmgr_id = $1::int4)"};
const Statement kQmgrDelete = {nullptr, "DELETE FROM zotmq_qmgr WHERE id = $1::int4"};
const Statement kQueueUnits = {
    nullptr,
    "SELECT count(*) FILTER (WHERE put), count(*) FILTER (WHERE NOT put) FROM zotmq_msg WHERE "
    "queue_id = $1::int8 AND holder IS NOT NULL"};
const Statement kDatabaseInfo = {
    nullptr, "SELECT current_database()::text, (to_regclass('zotmq_qmgr') IS NOT NULL)::int4"};
const Statement kQmgrNames = {nullptr, "SELECT name FROM zotmq_qmgr ORDER BY name"};

// --- Queues --------------------------------------------------------------------------------

// A CTE that makes the row of slot `slot` in zotmq_depth_volatile for the queue CTE `q` selects
// (the row that the session's puts lock), unless it is there.
#define ZOTMQ_SLOT_ROW(q, slot) \
    "s AS (INSERT INTO zotmq_depth_volatile (queue_id, slot, n) SELECT id, " slot "::int4, 0 FROM " q " ON CONFLICT DO NOTHING) "

const Statement kDefine = {
    "zotmq_define",
    "WITH q AS (INSERT INTO zotmq_queue (qmgr_id, name, max_depth, max_msg_length, def_persistence, "
    "backout_threshold, backout_queue, inhibit_get, inhibit_put, owner) VALUES ($1::int4, $2::text, "
    "$3::int4, $4::int4, $5::int4, $6::int4, $7::text, $9::int4 = 1, $10::int4 = 1, $11::int4) ON CONFLICT (qmgr_id, name) DO NOTHING RETURNING id), " ZOTMQ_SLOT_ROW("q", "$8")
    "SELECT id FROM q"};
const Statement kAlterQueue = {
    "zotmq_alter_queue",
    "WITH q AS (UPDATE zotmq_queue SET max_depth = $3::int4, max_msg_length = $4::int4, def_persistence = "
    "$5::int4, backout_threshold = $6::int4, backout_queue = $7::text, inhibit_get = $9::int4 = 1, "
    "inhibit_put = $10::int4 = 1, lease = lease + 1 WHERE qmgr_id = $1::int4 AND "
    "name = $2::text RETURNING id), " ZOTMQ_SLOT_ROW("q", "$8") "SELECT id FROM q"};
const Statement kLookup = {
    "zotmq_lookup",
    "WITH q AS (SELECT id, max_depth, max_msg_length, def_persistence, backout_threshold, backout_queue, "
    "inhibit_get::int4 AS ig, inhibit_put::int4 AS ip FROM zotmq_queue WHERE qmgr_id = $1::int4 AND "
    "name = $2::text), " ZOTMQ_SLOT_ROW("q", "$3")
    "SELECT id, max_depth, max_msg_length, def_persistence, backout_threshold, backout_queue, ig, ip FROM q"};
const Statement kListQueues = {
    "zotmq_list",
    "SELECT name, max_depth, max_msg_length, zotmq_depth(id), def_persistence, backout_threshold, "
    "backout_queue, inhibit_get::int4, inhibit_put::int4 FROM zotmq_queue WHERE qmgr_id = $1::int4 "
    "ORDER BY name"};
// One statement: the queue's row is locked before its messages go, so a put waits for it and
// then finds no queue.
const Statement kDeleteQueue = {
    "zotmq_delete_queue",
    "WITH q AS (SELECT id FROM zotmq_queue WHERE qmgr_id = $1::int4 AND name = $2::text "
    "AND ($3::int4 = 1 OR zotmq_depth(id) = 0) FOR UPDATE), "
    "d AS (DELETE FROM zotmq_msg m USING q WHERE m.queue_id = q.id RETURNING m.holder), "
    "a AS (DELETE FROM zotmq_depth_persistent WHERE queue_id IN (SELECT id FROM q)), "
    "b AS (DELETE FROM zotmq_depth_volatile WHERE queue_id IN (SELECT id FROM q)), "
    "x AS (DELETE FROM zotmq_queue z USING q WHERE z.id = q.id RETURNING 1) "
    "SELECT (SELECT count(*) FROM d WHERE d.holder IS NULL), (SELECT count(*) FROM x)"};
const Statement kResetMessages = {
    nullptr,
    "DELETE FROM zotmq_msg WHERE queue_id IN (SELECT id FROM zotmq_queue WHERE qmgr_id = "
    "$1::int4)"};
const Statement kResetQueues = {
    nullptr,
    "WITH q AS (SELECT id FROM zotmq_queue WHERE qmgr_id = $1::int4), "
    "a AS (DELETE FROM zotmq_depth_persistent WHERE queue_id IN (SELECT id FROM q)), "
    "b AS (DELETE FROM zotmq_depth_volatile WHERE queue_id IN (SELECT id FROM q)), "
    "c AS (DELETE FROM zotmq_waiter WHERE queue_id IN (SELECT id FROM q)) "
    "DELETE FROM zotmq_queue WHERE qmgr_id = $1::int4"};

// --- Messages --------------------------------------------------------------------------------

const Statement kBrowse = {
    "zotmq_browse",
    "SELECT " ZOTMQ_MSG_COLS("m.") " FROM zotmq_msg m WHERE m.queue_id = $1::int8 AND m.holder IS NULL "
    "ORDER BY m.priority DESC, m.arrival"};
const Statement kPurge = {
    "zotmq_purge",
    "WITH d AS (DELETE FROM zotmq_msg m WHERE m.queue_id = $1::int8 AND m.holder IS NULL RETURNING "
    "m.persistence), "
    ZOTMQ_UNCOUNT("$2") "SELECT count(*) FROM d"};
const Statement kIncomplete = {
    "zotmq_incomplete",
    "SELECT " ZOTMQ_MSG_COLS("m.") " FROM zotmq_msg m WHERE " ZOTMQ_INCOMPLETE
    " ORDER BY m.group_id, m.msg_seq_number, m.msg_offset, m.arrival"};
// Rows a getter holds are left alone (SKIP LOCKED): they are being taken.
const Statement kPurgeIncomplete = {
    "zotmq_purge_incomplete",
    "WITH c AS (SELECT m.tableoid AS t, m.ctid AS r FROM zotmq_msg m WHERE "
    ZOTMQ_INCOMPLETE " FOR UPDATE OF m SKIP LOCKED), "
    "d AS (DELETE FROM zotmq_msg m USING c WHERE m.tableoid = c.t AND m.ctid = c.r RETURNING m.persistence), "
    ZOTMQ_UNCOUNT("$3") "SELECT count(*) FROM d"};

// The locks of a queue's puts and waiters are row locks of its rows in zotmq_depth_volatile (one
// per slot that a session has used on the queue, made by the statements that give a session
// the queue's id, before its first put): only roles that may update that table can take them.
// The unlogged table's locks write nothing to the log.
const Statement kPutLock = {
    "zotmq_lock_slot",
    "SELECT 1 FROM zotmq_depth_volatile WHERE queue_id = $1::int8 AND slot = $2::int4 FOR NO KEY UPDATE"};
const Statement kQueueLock = {
    "zotmq_lock_queue",
    "SELECT count(*) FROM (SELECT 1 FROM zotmq_depth_volatile WHERE queue_id = $1::int8 ORDER BY slot FOR NO "
    "KEY UPDATE) l"};
const Statement kLockTimeout = {nullptr, "SELECT set_config('lock_timeout', $1::text, true)"};

namespace {

// The put's statement, for rows that are `persistent` or not; `held`: under syncpoint, into the
// unit of work of owner $14, telling no one; `alone`: for a put that holds every slot ($15).
//
// MaxQDepth: a put that holds only its own slot fills the room its slot leased, if the lease is
// the queue's, and reads no other slot. A put that holds every slot of the queue reads them all:
// the depth, and the room the other slots leased; it puts when the depth is below MaxQDepth,
// and leases its slot a share of what no slot has leased (with too little left, the others'
// leases are taken back first), small enough that the slots of a queue together keep much of
// the free room unleased. So the depth and the rooms of the valid leases never add up past
// MaxQDepth, and a put never takes the depth past it.
std::string PutSql(bool persistent, bool held, bool alone) {
    const std::string insert =
        held ? "INSERT INTO zotmq_msg (holder, put, queue_id, arrival, persistence, priority, msg_id, correl_id, "
               "group_id, msg_seq_number, msg_offset, msg_flags, data_length, descriptor, data) SELECT "
               "$14::int4, true, $1::int8, nextval('zotmq_arrival'), $3::int4, $4::int4, $5::bytea, $6::bytea, "
               "$7::bytea, $8::int4, $9::int4, $10::int4, $11::int4, $12::bytea, $13::bytea "
             : "INSERT INTO zotmq_msg (queue_id, arrival, persistence, priority, msg_id, correl_id, group_id, "
               "msg_seq_number, msg_offset, msg_flags, data_length, descriptor, data) SELECT $1::int8, "
               "nextval('zotmq_arrival'), $3::int4, $4::int4, $5::bytea, $6::bytea, $7::bytea, $8::int4, $9::int4, "
               "$10::int4, $11::int4, $12::bytea, $13::bytea ";
    const std::string notify =
        held ? "w AS (SELECT 1 WHERE false) "
             : "w AS (SELECT pg_notify('zotmq_q' || $1::int8::text, $14::text) FROM i WHERE EXISTS (SELECT 1 FROM "
               "zotmq_waiter WHERE queue_id = $1::int8)) ";
    // A volatile message's count is in the slot's own row, which the lease's update writes anyway.
    const std::string count_volatile = persistent ? "" : ", n = t.n + 1";
    const std::string count_persistent =
        persistent ? "c AS (INSERT INTO zotmq_depth_persistent AS t (queue_id, slot, n) SELECT $1::int8, $2::int4, 1 "
                     "FROM i ON CONFLICT (queue_id, slot) DO UPDATE SET n = t.n + 1), "
                   : "";
    const std::string tail =
        "i AS (" + insert + "FROM r RETURNING arrival), " + count_persistent + notify +
        "SELECT (SELECT arrival FROM i), coalesce((SELECT r.room = 0 FROM r), true), (NOT $15::bool AND NOT "
        "q.inhibit_put AND NOT EXISTS (SELECT 1 FROM r))::int4, (SELECT count(*) FROM w), q.inhibit_put::int4, ";
    const std::string queue = "WITH q AS (SELECT max_depth, inhibit_put, lease FROM zotmq_queue WHERE id = $1::int8), ";
    // Statements are kept apart rather than one with both ways: every node of a plan is set up
    // on each run, whether it runs or not, and that costs a put more than the put itself.
    if (!alone) {
        return queue +
               "r AS (UPDATE zotmq_depth_volatile t SET room = t.room - 1" + count_volatile +
               " FROM q WHERE t.queue_id = $1::int8 AND t.slot = $2::int4 AND NOT $15::bool AND NOT q.inhibit_put AND "
               "t.room > 0 AND t.lease = q.lease RETURNING t.room), " +
               tail + "1 FROM q";
    }
    return queue +
           "s AS MATERIALIZED (SELECT (SELECT coalesce(sum(n), 0) FROM zotmq_depth_persistent WHERE queue_id = "
           "$1::int8) + (SELECT coalesce(sum(n), 0) FROM zotmq_depth_volatile WHERE queue_id = $1::int8) AS depth, "
           "(SELECT coalesce(sum(o.room), 0) FROM zotmq_depth_volatile o, q WHERE o.queue_id = $1::int8 AND o.slot <> "
           "$2::int4 AND o.lease = q.lease) AS leased, (SELECT count(*) FROM zotmq_depth_volatile WHERE queue_id = "
           "$1::int8) AS slots WHERE $15::bool), "
           "k AS (SELECT q.max_depth - s.depth AS free, q.max_depth - s.depth - s.leased AS unleased, s.slots "
           "FROM q, s), "
           "g AS (SELECT least((CASE WHEN k.unleased >= 1 THEN k.unleased ELSE k.free END - 1) / (2 * "
           "greatest(k.slots, 1)), " ZOTMQ_LEASE_MOST ") AS room FROM k WHERE k.free >= 1), "
           "r AS (UPDATE zotmq_depth_volatile t SET room = (SELECT g.room FROM g), lease = q.lease" + count_volatile +
           " FROM q WHERE t.queue_id = $1::int8 AND t.slot = $2::int4 AND NOT q.inhibit_put AND EXISTS (SELECT 1 "
           "FROM g) RETURNING t.room), "
           "x AS (UPDATE zotmq_depth_volatile t SET room = 0 FROM k WHERE k.unleased < 1 AND t.queue_id = $1::int8 AND "
           "t.slot <> $2::int4 AND t.room > 0), " +
           tail +
           "EXISTS (SELECT 1 FROM zotmq_depth_volatile WHERE queue_id = $1::int8 AND slot = $2::int4)::int4 FROM q";
}

std::string UncountSql(bool persistent, bool marked) {
    std::string sql;
    if (marked) {
        sql = persistent ? "WITH " ZOTMQ_MARK("zotmq_mark", "$3", "$4", "$5")
                         : "WITH " ZOTMQ_MARK("zotmq_mark_volatile", "$3", "$4", "$5");
    }
    return sql + "INSERT INTO " + (persistent ? "zotmq_depth_persistent" : "zotmq_depth_volatile") +
           " AS t (queue_id, slot, n) VALUES ($1::int8, $2::int4, -1) ON CONFLICT (queue_id, slot) DO UPDATE SET "
           "n = t.n - 1";
}

}  // namespace

Statement Put(bool persistent, bool held, bool alone) {
    static const std::string kSql[2][2][2] = {
        {{PutSql(false, false, false), PutSql(true, false, false)},
         {PutSql(false, true, false), PutSql(true, true, false)}},
        {{PutSql(false, false, true), PutSql(true, false, true)},
         {PutSql(false, true, true), PutSql(true, true, true)}}};
    static const char* const kName[2][2][2] = {
        {{"zotmq_put_v", "zotmq_put_p"}, {"zotmq_put_held_v", "zotmq_put_held_p"}},
        {{"zotmq_put_all_v", "zotmq_put_all_p"}, {"zotmq_put_all_held_v", "zotmq_put_all_held_p"}}};
    return Statement{kName[alone][held][persistent], kSql[alone][held][persistent].c_str()};
}

// The row is deleted by its place (ctid, in the partition tableoid names), which its lock keeps
// from changing until the transaction ends: a plan made on an empty table could otherwise join
// the selected row to a walk of the whole partition.
std::string GetSql(unsigned filters) {
    // g: whether the queue's gets may take (0), are inhibited (1) or the queue is gone (2), read
    // in the statement's own snapshot, so that the check costs the get no round trip of its own.
    std::string sql =
        "WITH g AS (SELECT coalesce((SELECT z.inhibit_get::int4 FROM zotmq_queue z WHERE z.id = $1::int8), 2) AS s), "
        "c AS (SELECT m.tableoid AS t, m.ctid AS r FROM zotmq_msg m WHERE m.queue_id = $1::int8 AND (SELECT g.s FROM "
        "g) = 0 AND m.holder IS NULL";
    int n = 2;
    auto param = [&](const char* cond, const char* type) {
        sql += std::string(" AND ") + cond + " = $" + std::to_string(n++) + "::" + type;
    };
    if (filters & kByMsgId) param("m.msg_id", "bytea");
    if (filters & kByCorrelId) param("m.correl_id", "bytea");
    if (filters & kByGroupId) param("m.group_id", "bytea");
    if (filters & kBySeqNumber) param("m.msg_seq_number", "int4");
    if (filters & kByOffset) param("m.msg_offset", "int4");
    if (filters & kCompleteOnly) sql += " AND (m.msg_flags & 6 = 0 OR (m.msg_offset = 0 AND " ZOTMQ_COMPLETE("m") "))";
    sql += " ORDER BY m.priority DESC, m.arrival LIMIT 1 FOR UPDATE OF m SKIP LOCKED), ";
    const std::string place = "WHERE m.ctid = (SELECT c.r FROM c) AND m.tableoid = (SELECT c.t FROM c) ";
    if (filters & kHeld) {
        // Under syncpoint the row is held where it lies (its data, in TOAST, is not written
        // again: an update keeps an unchanged value's pointer) and goes off the depth in the same
        // statement, so that its transaction can commit in the same round trip.
        sql += "d AS (UPDATE zotmq_msg m SET holder = $" + std::to_string(n) + "::int4 " + place + "RETURNING m.*), ";
        // ZOTMQ_UNCOUNT with the slot's parameter, $n + 1.
        std::string uncount = ZOTMQ_UNCOUNT("$slot");
        for (size_t at; (at = uncount.find("$slot")) != std::string::npos;)
            uncount.replace(at, 5, "$" + std::to_string(n + 1));
        sql += uncount;
    } else {
        sql += "d AS (DELETE FROM zotmq_msg m " + place + "RETURNING m.*) ";
    }
    // A row for the message taken, or with no message the queue's state when it is not 0.
    sql += "SELECT " ZOTMQ_MSG_COLS("d.") ", g.s FROM g LEFT JOIN d ON true WHERE g.s <> 0 OR d.arrival IS NOT NULL";
    return sql;
}

std::string GetName(unsigned filters) { return "zotmq_get_" + std::to_string(filters); }

const char kForceGenericPlan[] = "SET LOCAL plan_cache_mode = force_generic_plan";
const char kForceCustomPlan[] = "SET LOCAL plan_cache_mode = force_custom_plan";
// A hold lost in a crash of the server leaves the message on its queue, which is where a crash
// puts every held message anyway; and the unit's commit waits for the log up to its own record,
// which holds every hold before it.
const char kHoldWithoutFlush[] = "SET LOCAL synchronous_commit = off";

Statement Uncount(bool persistent, bool marked) {
    static const std::string kSql[2][2] = {{UncountSql(false, false), UncountSql(true, false)},
                                           {UncountSql(false, true), UncountSql(true, true)}};
    static const char* const kName[2][2] = {{"zotmq_uncount_v", "zotmq_uncount_p"},
                                            {"zotmq_uncount_mark_v", "zotmq_uncount_mark_p"}};
    return Statement{kName[marked][persistent], kSql[marked][persistent].c_str()};
}

const Statement kUnhold = {
    "zotmq_unhold",
    "WITH i AS (UPDATE zotmq_msg SET holder = NULL WHERE holder = $1::int4 AND queue_id = $2::int8 AND arrival = "
    "$3::int8 AND persistence = $4::int4 AND NOT put RETURNING persistence), "
    "p AS (INSERT INTO zotmq_depth_persistent AS t (queue_id, slot, n) SELECT $2::int8, $5::int4, count(*) FROM i "
    "WHERE i.persistence = 1 HAVING count(*) > 0 ON CONFLICT (queue_id, slot) DO UPDATE SET n = t.n + excluded.n), "
    "v AS (INSERT INTO zotmq_depth_volatile AS t (queue_id, slot, n) SELECT $2::int8, $5::int4, count(*) FROM i "
    "WHERE i.persistence = 0 HAVING count(*) > 0 ON CONFLICT (queue_id, slot) DO UPDATE SET n = t.n + excluded.n) "
    "SELECT count(pg_notify('zotmq_q' || $2::int8::text, $6::text)) FROM i"};
const Statement kRevokeQueue = {"zotmq_revoke_queue", ZOTMQ_REVOKE("$1::int8")};
const Statement kRevokeHeld = {
    "zotmq_revoke_held",
    ZOTMQ_REVOKE("SELECT DISTINCT m.queue_id FROM zotmq_msg m WHERE m.holder = $1::int4 AND NOT m.put")};
const Statement kRenotify = {"zotmq_renotify", "SELECT pg_notify('zotmq_q' || $1::int8::text, $2::text)::text"};

// --- Units of work ---------------------------------------------------------------------------

const Statement kBecomeOwner = {
    "zotmq_owner",
    "INSERT INTO zotmq_owners (owner, pid, backend_start) SELECT nextval('zotmq_owner')::int4, "
    "pg_backend_pid(), $1::int8 ON CONFLICT (owner) DO NOTHING RETURNING owner"};
const Statement kDisown = {"zotmq_disown", "DELETE FROM zotmq_owners WHERE owner = $1::int4"};
// The rows the unit got go, and those it put are released to their queues where they lie, their
// arrivals kept, and their waiters told.
#define ZOTMQ_COMMIT_UNIT                                                                         \
    ", d AS (DELETE FROM zotmq_msg WHERE holder = $1::int4 AND NOT put), "                        \
    "i AS (UPDATE zotmq_msg SET holder = NULL, put = false WHERE holder = $1::int4 AND put "       \
    "RETURNING queue_id, msg_id, correl_id, group_id) "                                           \
    "SELECT count(" ZOTMQ_NOTIFY("i") ") FROM i WHERE EXISTS (SELECT 1 FROM zotmq_waiter w WHERE " \
    "w.queue_id = i.queue_id)"
const Statement kCommit = {"zotmq_commit", "WITH " ZOTMQ_MARK("zotmq_mark", "$2", "$3", "$4") ZOTMQ_COMMIT_UNIT};
const Statement kCommitVolatile = {"zotmq_commit_v",
                                   "WITH " ZOTMQ_MARK("zotmq_mark_volatile", "$2", "$3", "$4") ZOTMQ_COMMIT_UNIT};
const Statement kBackout = {"zotmq_backout", "WITH dead AS (SELECT $1::int4 AS owner), " ZOTMQ_MOVE_BACK};
// Owners gone are those whose row names a backend that is no longer there, and those of held
// rows that have no row at all (the unlogged zotmq_owners is emptied by a crash of the server,
// which ends every backend). Two sessions that restore at once meet on the rows they delete: the
// second finds them gone.
const Statement kRestoreDeadOwners = {
    "zotmq_restore",
    "WITH " ZOTMQ_SWEEP("swept", "zotmq_mark") ", " ZOTMQ_SWEEP("swept_v", "zotmq_mark_volatile") ", "
    "gone AS (DELETE FROM zotmq_owners o WHERE o.owner <> $1::int4 AND NOT " ZOTMQ_OWNER_ALIVE("o") " RETURNING "
    "o.owner), dead AS (SELECT owner FROM gone UNION SELECT h.owner FROM (SELECT DISTINCT holder AS owner FROM zotmq_msg "
    "WHERE holder IS NOT NULL) h WHERE h.owner <> $1::int4 AND NOT EXISTS (SELECT 1 FROM zotmq_owners o WHERE o.owner = h.owner)), "
    ZOTMQ_MOVE_BACK};
// Before kRestoreDeadOwners, in its transaction: the queues of rows held by owners other than
// $1 whose backends have gone (or that have no row), whose backout raises their depth.
const Statement kRevokeDead = {
    "zotmq_revoke_dead",
    ZOTMQ_REVOKE("SELECT DISTINCT m.queue_id FROM zotmq_msg m WHERE m.holder IS NOT NULL AND m.holder <> $1::int4 "
                 "AND NOT m.put AND NOT EXISTS (SELECT 1 FROM zotmq_owners o WHERE o.owner = m.holder AND "
                 ZOTMQ_OWNER_ALIVE("o") ")")};
// After kRestoreDeadOwners, which has taken the rows of owners gone: their temporary queues, and
// those of owners whose sessions ended without deleting them, go with their messages.
const Statement kDropDeadTemporaries = {
    "zotmq_drop_temporaries",
    "WITH q AS (SELECT z.id FROM zotmq_queue z WHERE z.owner <> 0 AND z.owner <> $1::int4 AND NOT EXISTS "
    "(SELECT 1 FROM zotmq_owners o WHERE o.owner = z.owner) FOR UPDATE), "
    "d AS (DELETE FROM zotmq_msg m USING q WHERE m.queue_id = q.id), "
    "a AS (DELETE FROM zotmq_depth_persistent WHERE queue_id IN (SELECT id FROM q)), "
    "b AS (DELETE FROM zotmq_depth_volatile WHERE queue_id IN (SELECT id FROM q)), "
    "x AS (DELETE FROM zotmq_queue z USING q WHERE z.id = q.id RETURNING 1) "
    "SELECT count(*) FROM x"};

// --- Waiting -----------------------------------------------------------------------------------

std::string Channel(int64_t queue_id) { return "zotmq_q" + std::to_string(queue_id); }
std::string Listen(int64_t queue_id) { return "LISTEN zotmq_q" + std::to_string(queue_id); }
const char kUnlistenAll[] = "UNLISTEN *";
// Registrations of sessions that ended without taking theirs back only cost puts a
// notification; they go when someone waits on the queue again.
const Statement kRegister = {
    "zotmq_register",
    "WITH gone AS (DELETE FROM zotmq_waiter w WHERE w.queue_id = $1::int8 AND NOT EXISTS "
    "(SELECT 1 FROM pg_stat_activity a WHERE a.pid = w.pid)) INSERT INTO zotmq_waiter "
    "(queue_id, pid) VALUES ($1::int8, pg_backend_pid()) ON CONFLICT DO NOTHING"};
const Statement kUnregister = {"zotmq_unregister",
                               "DELETE FROM zotmq_waiter WHERE queue_id = $1::int8 AND pid = pg_backend_pid()"};

// --- Commit marks ------------------------------------------------------------------------------

const Statement kUnmark = {
    "zotmq_unmark",
    "WITH v AS (DELETE FROM zotmq_mark_volatile WHERE session = $1::int8) DELETE FROM zotmq_mark "
    "WHERE session = $1::int8"};
const Statement kMarkIs = {
    nullptr,
    "SELECT (((SELECT seq FROM zotmq_mark WHERE session = $1::int8) = $2::int8 OR (SELECT seq "
    "FROM zotmq_mark_volatile WHERE session = $1::int8) = $2::int8) IS TRUE)::int4"};
const Statement kEndOldBackend = {
    nullptr,
    "SELECT pg_terminate_backend(a.pid) FROM pg_stat_activity a WHERE a.pid = $1::int4 AND "
    ZOTMQ_BACKEND_START("a") " = $2::int8"};

}  // namespace zotmq::pg::sql
