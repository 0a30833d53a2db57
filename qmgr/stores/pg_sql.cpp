// The PostgreSQL store's SQL: every statement its sessions send. The tables they work on, and
// their upgrades, are described in pg_sql_schema.cpp.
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
// the depth, in slot `slot` of each row's own kind; `got` is the time of the get they were
// (NULL for a removal that is not one), kept in the slot's last_get.
#define ZOTMQ_UNCOUNT_GOT(slot, got)                                                                  \
    "p AS (INSERT INTO zotmq_depth_persistent AS t (queue_id, slot, n, last_get) SELECT $1::int8, " slot \
    "::int4, -count(*), " got " FROM d WHERE d.persistence = 1 HAVING count(*) > 0 ON CONFLICT "       \
    "(queue_id, slot) DO UPDATE SET n = t.n + excluded.n, last_get = coalesce(excluded.last_get, "      \
    "t.last_get)), "                                                                                    \
    "v AS (INSERT INTO zotmq_depth_volatile AS t (queue_id, slot, n, last_get) SELECT $1::int8, " slot  \
    "::int4, -count(*), " got " FROM d WHERE d.persistence = 0 HAVING count(*) > 0 ON CONFLICT "        \
    "(queue_id, slot) DO UPDATE SET n = t.n + excluded.n, last_get = coalesce(excluded.last_get, "      \
    "t.last_get)) "
#define ZOTMQ_UNCOUNT(slot) ZOTMQ_UNCOUNT_GOT(slot, "NULL::timestamptz")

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
const Statement kBackendStart = {
    nullptr,
    "SELECT (SELECT " ZOTMQ_BACKEND_START("a") " FROM pg_stat_activity a WHERE a.pid = pg_backend_pid())"};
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
// The registration takes the queue manager's row FOR KEY SHARE (its reference), which a deletion
// holding the row FOR UPDATE makes wait; once the deletion has committed the reference fails.
// Rows of the queue manager's sessions whose backends have gone go at the same time.
const Statement kRegisterSession = {
    nullptr,
    "WITH gone AS (DELETE FROM zotmq_sessions s WHERE s.qmgr_id = $1::int4 AND NOT " ZOTMQ_OWNER_ALIVE("s")
    ") INSERT INTO zotmq_sessions (qmgr_id, pid, backend_start) VALUES ($1::int4, pg_backend_pid(), $2::int8) "
    "ON CONFLICT (pid, backend_start) DO UPDATE SET qmgr_id = excluded.qmgr_id"};
const Statement kUnregisterSession = {
    nullptr, "DELETE FROM zotmq_sessions WHERE pid = pg_backend_pid() AND backend_start = $1::int8"};
const Statement kQmgrLockRow = {nullptr, "SELECT 1 FROM zotmq_qmgr WHERE id = $1::int4 FOR UPDATE"};
const Statement kQmgrOthers = {
    nullptr,
    "SELECT count(*) FROM zotmq_sessions s WHERE s.qmgr_id = $1::int4 AND NOT (s.pid = pg_backend_pid() AND "
    "s.backend_start = $2::int8) AND " ZOTMQ_OWNER_ALIVE("s")};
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
// An attribute whose parameter is null keeps its value: the row's latest, as the update locks
// it, so a change made meanwhile by another session stays. The queue's waiters are told when
// its gets become inhibited (an empty payload, which every waiter looks for).
const Statement kAlterQueue = {
    "zotmq_alter_queue",
    "WITH q AS (UPDATE zotmq_queue SET max_depth = coalesce($3::int4, max_depth), max_msg_length = "
    "coalesce($4::int4, max_msg_length), def_persistence = coalesce($5::int4, def_persistence), "
    "backout_threshold = coalesce($6::int4, backout_threshold), backout_queue = coalesce($7::text, "
    "backout_queue), inhibit_get = coalesce($9::int4 = 1, inhibit_get), inhibit_put = coalesce($10::int4 = 1, "
    "inhibit_put), lease = lease + 1 WHERE qmgr_id = $1::int4 AND name = $2::text RETURNING id, max_depth, max_msg_length, "
    "def_persistence, backout_threshold, backout_queue, inhibit_get::int4 AS ig, inhibit_put::int4 AS ip), "
    ZOTMQ_SLOT_ROW("q", "$8") ", w AS (SELECT pg_notify('zotmq_q' || q.id::text, '') FROM q WHERE $9::int4 = 1 "
    "AND EXISTS (SELECT 1 FROM zotmq_waiter z WHERE z.queue_id = q.id)) "
    "SELECT id, max_depth, max_msg_length, def_persistence, backout_threshold, backout_queue, ig, ip, "
    "(SELECT count(*) FROM w) FROM q"};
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
// The queue's row is locked first, in a statement of its own (kDeleteQueueLock), so that a put
// waits for the deletion and then finds no queue, and an open that records its handle
// (kNoteOpen, which holds the row until it commits) is seen by the deletion's own statement,
// whose snapshot comes after the lock. $4 = 1: deleted whoever has it open. Its rows of open
// handles stay until their backends close them or end: no queue is given the id again.
// Queue `id` is open for input or output in a live backend other than this one; units of work
// hold messages of it, put or got.
#define ZOTMQ_QUEUE_BUSY(id)                                                                          \
    "EXISTS (SELECT 1 FROM zotmq_open o WHERE o.queue_id = " id " AND o.pid <> pg_backend_pid() AND " \
    "(o.input > 0 OR o.output > 0) AND " ZOTMQ_OWNER_ALIVE("o") ")"
#define ZOTMQ_QUEUE_UNITS(id) "(SELECT count(*) FROM zotmq_msg u WHERE u.queue_id = " id " AND u.holder IS NOT NULL)"
const Statement kDeleteQueueLock = {
    "zotmq_delete_queue_lock", "SELECT id FROM zotmq_queue WHERE qmgr_id = $1::int4 AND name = $2::text FOR UPDATE"};
const Statement kDeleteQueue = {
    "zotmq_delete_queue",
    "WITH z AS (SELECT id, zotmq_depth(id) AS depth, " ZOTMQ_QUEUE_BUSY("zotmq_queue.id") " AS busy, "
    ZOTMQ_QUEUE_UNITS("zotmq_queue.id") " AS units FROM zotmq_queue WHERE qmgr_id = $1::int4 AND name = $2::text), "
    "q AS (SELECT id FROM z WHERE ($3::int4 = 1 OR depth = 0) AND ($4::int4 = 1 OR (NOT busy AND units = 0))), "
    "d AS (DELETE FROM zotmq_msg m USING q WHERE m.queue_id = q.id RETURNING m.holder), "
    "a AS (DELETE FROM zotmq_depth_persistent WHERE queue_id IN (SELECT id FROM q)), "
    "b AS (DELETE FROM zotmq_depth_volatile WHERE queue_id IN (SELECT id FROM q)), "
    "x AS (DELETE FROM zotmq_queue z USING q WHERE z.id = q.id RETURNING 1) "
    "SELECT (SELECT count(*) FROM d WHERE d.holder IS NULL), (SELECT count(*) FROM x), "
    "coalesce((SELECT (busy AND $4::int4 = 0)::int4 FROM z), 0), "
    "coalesce((SELECT units FROM z WHERE $4::int4 = 0), 0) + (SELECT count(*) FROM d WHERE d.holder IS NOT NULL "
    "AND $4::int4 = 0)"};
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
// $3 = 0: nothing is removed while the queue is busy (ZOTMQ_QUEUE_BUSY); its row is locked
// first (kPurgeLock), so that no open records itself and no put or get under syncpoint starts
// between this statement's snapshot and its commit.
const Statement kPurgeLock = {"zotmq_purge_lock", "SELECT id FROM zotmq_queue WHERE id = $1::int8 FOR UPDATE"};
const Statement kPurgeIdle = {
    "zotmq_purge_idle",
    "WITH z AS (SELECT " ZOTMQ_QUEUE_BUSY("$1::int8") " AS busy, " ZOTMQ_QUEUE_UNITS("$1::int8") " AS units), "
    "d AS (DELETE FROM zotmq_msg m WHERE m.queue_id = $1::int8 AND m.holder IS NULL AND ($3::int4 = 1 OR "
    "(SELECT NOT busy AND units = 0 FROM z)) RETURNING m.persistence), "
    ZOTMQ_UNCOUNT("$2") "SELECT (SELECT count(*) FROM d), (SELECT (busy AND $3::int4 = 0)::int4 FROM z), "
    "(SELECT CASE WHEN $3::int4 = 0 THEN units ELSE 0 END FROM z)"};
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
    // A volatile message's count (and the slot's last_put) is in the slot's own row, which the
    // lease's update writes anyway.
    const std::string count_volatile = persistent ? "" : ", n = t.n + 1, last_put = now()";
    const std::string count_persistent =
        persistent ? "c AS (INSERT INTO zotmq_depth_persistent AS t (queue_id, slot, n, last_put) SELECT $1::int8, "
                     "$2::int4, 1, now() FROM i ON CONFLICT (queue_id, slot) DO UPDATE SET n = t.n + 1, last_put = "
                     "excluded.last_put), "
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
           " AS t (queue_id, slot, n, last_get) VALUES ($1::int8, $2::int4, -1, now()) ON CONFLICT (queue_id, slot) "
           "DO UPDATE SET n = t.n - 1, last_get = excluded.last_get";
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
        std::string uncount = ZOTMQ_UNCOUNT_GOT("$slot", "now()");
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

// The rows are updated by their places (ctid), as GetSql's are, in the partition of the
// segment asked for (f): a plan made once on an empty table then walks nothing. A segment in the
// other partition ends nothing: it is not held, and its get finds it on the queue.
const Statement kReadAhead = {
    "zotmq_read_ahead",
    "WITH g AS (SELECT coalesce((SELECT z.inhibit_get::int4 FROM zotmq_queue z WHERE z.id = $1::int8), 2) AS s), "
    "c AS (SELECT m.tableoid AS t, m.ctid AS r, m.arrival AS a, m.msg_offset AS o, m.data_length AS l FROM "
    "zotmq_msg m WHERE m.queue_id = $1::int8 AND (SELECT g.s FROM g) = 0 AND m.holder IS NULL AND m.group_id = "
    "$2::bytea AND m.msg_seq_number = $3::int4 AND m.msg_offset >= $4::int4 ORDER BY m.msg_offset LIMIT 64 FOR "
    "UPDATE OF m SKIP LOCKED), "
    "f AS (SELECT c.t FROM c WHERE c.o = $4::int4 ORDER BY c.a LIMIT 1), "
    "w AS (SELECT x.r FROM (SELECT c.t, c.r, sum(c.l) OVER (ORDER BY c.o, c.a) - c.l AS before FROM c) x "
    "WHERE x.before < $7::int8 AND x.t = (SELECT f.t FROM f)), "
    "d AS (UPDATE zotmq_msg m SET holder = $5::int4 WHERE m.ctid = ANY (ARRAY(SELECT w.r FROM w)) AND "
    "m.tableoid = (SELECT f.t FROM f) RETURNING m.*), " ZOTMQ_UNCOUNT("$6")
    "SELECT " ZOTMQ_MSG_COLS("d.") ", g.s FROM g LEFT JOIN d ON true WHERE g.s <> 0 OR d.arrival IS NOT NULL "
    "ORDER BY d.msg_offset, d.arrival"};

const char kForceGenericPlan[] = "SET LOCAL plan_cache_mode = force_generic_plan";
const char kForceCustomPlan[] = "SET LOCAL plan_cache_mode = force_custom_plan";
// A hold lost in a crash of the server leaves the message on its queue, which is where a crash
// puts every held message anyway, and a put under syncpoint lost in one is what the backout of
// its unit would have removed; and the unit's commit waits for the log up to its own record,
// which holds every hold and put before it.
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

const Statement kRotate = {"zotmq_rotate", "SELECT zotmq_rotate()"};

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

// --- Open handles ------------------------------------------------------------------------------

// Rows of backends that have gone are dropped by the next open of the queue; a row of a
// backend whose pid was given again to this one starts again from nothing. The queue's row is
// held (FOR KEY SHARE) until the open commits, so that a deletion (kDeleteQueueLock) waits for
// it; a queue deleted meanwhile records nothing and returns no row. Its transaction commits
// without waiting for the log (kHoldWithoutFlush): the lock is all it logs, and the record is
// in an unlogged table.
const Statement kNoteOpen = {
    "zotmq_note_open",
    "WITH gone AS (DELETE FROM zotmq_open o WHERE o.queue_id = $1::int8 AND o.pid <> pg_backend_pid() AND NOT "
    ZOTMQ_OWNER_ALIVE("o") "), q AS (SELECT id FROM zotmq_queue WHERE id = $1::int8 FOR KEY SHARE) INSERT INTO "
    "zotmq_open AS t (queue_id, pid, backend_start, client_pid, host, input, output) SELECT q.id, "
    "pg_backend_pid(), $2::int8, $3::int8, $4::text, $5::int4, $6::int4 FROM q ON CONFLICT "
    "(queue_id, pid) DO UPDATE SET input = excluded.input + CASE WHEN t.backend_start = excluded.backend_start "
    "THEN t.input ELSE 0 END, output = excluded.output + CASE WHEN t.backend_start = excluded.backend_start THEN "
    "t.output ELSE 0 END, backend_start = excluded.backend_start, client_pid = excluded.client_pid, host = "
    "excluded.host RETURNING 1"};
// A close lowers the row its open raised, by the queue's id at the open (a queue deleted since
// keeps its rows, and no other queue is given its id).
const Statement kLowerOpen = {
    "zotmq_lower_open",
    "UPDATE zotmq_open SET input = input + $3::int4, output = output + $4::int4 WHERE queue_id = $1::int8 AND "
    "pid = pg_backend_pid() AND backend_start = $2::int8"};
const Statement kOpeners = {
    "zotmq_openers",
    "SELECT o.host, o.client_pid, sum(o.input)::int4, sum(o.output)::int4 FROM "
    "zotmq_open o WHERE o.queue_id = "
    "$1::int8 AND (o.input > 0 OR o.output > 0) AND " ZOTMQ_OWNER_ALIVE("o") " GROUP BY o.host, o.client_pid "
    "ORDER BY o.host, o.client_pid"};
const Statement kLastUse = {
    "zotmq_last_use",
    "SELECT coalesce((extract(epoch FROM max(u.last_put)) * 1000)::int8, 0), coalesce((extract(epoch FROM "
    "max(u.last_get)) * 1000)::int8, 0) FROM (SELECT last_put, last_get FROM zotmq_depth_persistent WHERE queue_id "
    "= $1::int8 UNION ALL SELECT last_put, last_get FROM zotmq_depth_volatile WHERE queue_id = $1::int8) u"};
const Statement kCloseAll = {"zotmq_close_all", "DELETE FROM zotmq_open WHERE pid = pg_backend_pid()"};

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
