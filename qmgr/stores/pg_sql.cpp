// The PostgreSQL store's SQL: its tables and every statement its sessions send.
//
// Tables (version 13; created on first use under the lock of zotmq_schema, see pg_store.h):
//   zotmq_schema   the installed version
//   zotmq_qmgr     one row per queue-manager name (id, name)
//   zotmq_queue    one row per queue: id, qmgr_id, name, max_depth, max_msg_length,
//                  def_persistence, backout_threshold, backout_queue, inhibit_get,
//                  inhibit_put, owner (of a temporary dynamic queue: its session's owner
//                  number in zotmq_owners; 0 for every other queue)
//   zotmq_msg      messages, partitioned by persistence: zotmq_msg_persistent (logged) and
//                  zotmq_msg_volatile (unlogged: lost on a crash of the server, as MQ loses
//                  non-persistent messages on a restart), each partitioned again by gen into
//                  three generations, zotmq_msg_p0 .. p2 and zotmq_msg_v0 .. v2, which are
//                  emptied by turns (zotmq_rotate, below). A message in a unit of work names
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
//                  session holds its slot (the lowest free one, under an advisory lock) while it
//                  lives, so hosts do not queue on one row and a queue has only as many slots
//                  as sessions ever used it at once; and the volatile counters are unlogged like
//                  their rows, so a crash of the server empties both together and the depth
//                  never drifts from the rows. Each slot's row also keeps the time of the
//                  last put and of the last get through it (last_put, last_get), written by
//                  the update the counter needs anyway.
//   zotmq_waiter   (unlogged) the sessions waiting on a queue, by backend pid
//   zotmq_owners   (unlogged) the owners of units of work and their backends (pid and start), so
//                  that a unit whose backend has gone is told from a live one (pg_units.cpp)
//   zotmq_open     (unlogged) the handles open on each queue, one row per queue and backend
//                  (pid and start, as for the owners, so that an ended backend's are not
//                  counted), with its client's pid and host (pg_opens.cpp)
//   zotmq_sessions (unlogged) the sessions connected to each queue manager, by backend (pid and
//                  start), from their open to their end, so that a deletion of the queue manager
//                  tells whether another is connected (the live ones, by pg_stat_activity)
//   zotmq_mark     one row per session that has committed a get or a unit of work: the session's
//                  identity (a random 64-bit number drawn at connect, never reused), the number
//                  of its last such commit, written by that commit's own transaction, and its
//                  backend (pid and start time) and when it was written, for the sweep
//                  (pg_marks.cpp); zotmq_mark_volatile, unlogged, the same for commits that
//                  take only non-persistent messages.
//   zotmq_rotation, zotmq_generation
//                  the generation puts go to, and which generations were emptied since they
//                  last took puts.
// Version 12 lacked zotmq_sessions: each session held a shared advisory lock on its queue
// manager, which any role of the database could take, and so keep a deletion from going ahead,
// or make sessions go on without the lock, unseen by a deletion.
// Version 11 lacked zotmq_open and the slots' times of the last put and get.
// Version 10 kept each kind of message in one table, which only vacuum could clean.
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

// How many puts a generation of messages takes before the next begins (zotmq_rotation.threshold,
// which an administrator may change): few enough that walking a generation's dead rows stays
// cheap while a snapshot is kept, enough that emptying one is rare.
#define ZOTMQ_ROTATION_THRESHOLD "2000"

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
-- The generations of the messages (see zotmq_rotate below): the one puts go to, when it began
-- (zotmq_arrival's value then) and how many puts it takes before the next one begins; and
-- whether each generation has been emptied since it last took puts.
CREATE TABLE IF NOT EXISTS zotmq_rotation (
    id int PRIMARY KEY CHECK (id = 0),
    gen int NOT NULL,
    started bigint NOT NULL,
    threshold bigint NOT NULL CHECK (threshold > 0));
INSERT INTO zotmq_rotation (id, gen, started, threshold) VALUES (0, 0, 0, )SQL" ZOTMQ_ROTATION_THRESHOLD R"SQL()
    ON CONFLICT (id) DO NOTHING;
CREATE TABLE IF NOT EXISTS zotmq_generation (gen int PRIMARY KEY, clean bool NOT NULL);
INSERT INTO zotmq_generation (gen, clean) VALUES (0, false), (1, true), (2, true) ON CONFLICT (gen) DO NOTHING;
-- A put's generation, as the column's default: the put's own statement names none. PL/pgSQL
-- keeps the plan of its query for the session, which a SQL function in a default would make
-- again at every put.
CREATE OR REPLACE FUNCTION zotmq_put_gen() RETURNS int LANGUAGE plpgsql STABLE AS $f$
BEGIN
    RETURN (SELECT gen FROM zotmq_rotation WHERE id = 0);
END
$f$;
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
    put bool NOT NULL DEFAULT false,
    gen int NOT NULL DEFAULT zotmq_put_gen()) PARTITION BY LIST (persistence);
ALTER TABLE zotmq_msg ADD COLUMN IF NOT EXISTS backout_count int NOT NULL DEFAULT 0;
ALTER TABLE zotmq_msg ADD COLUMN IF NOT EXISTS holder int;
ALTER TABLE zotmq_msg ADD COLUMN IF NOT EXISTS put bool NOT NULL DEFAULT false;
ALTER TABLE zotmq_msg ADD COLUMN IF NOT EXISTS gen int NOT NULL DEFAULT 0;
-- From version 10 and before, where each kind of message lived in one table: the two are set
-- aside (their rows are moved below into generation 0), with the unique key that lacks the
-- generation, which a table partitioned by it cannot have.
DO $u$
BEGIN
    IF (SELECT c.relkind FROM pg_class c WHERE c.oid = to_regclass('zotmq_msg_persistent')) = 'r' THEN
        ALTER TABLE zotmq_msg DETACH PARTITION zotmq_msg_persistent;
        ALTER TABLE zotmq_msg DETACH PARTITION zotmq_msg_volatile;
        ALTER TABLE zotmq_msg_persistent RENAME TO zotmq_msg_persistent_v10;
        ALTER TABLE zotmq_msg_volatile RENAME TO zotmq_msg_volatile_v10;
        DROP INDEX IF EXISTS zotmq_msg_key;
    END IF;
END
$u$;
CREATE TABLE IF NOT EXISTS zotmq_msg_persistent PARTITION OF zotmq_msg FOR VALUES IN (1) PARTITION BY LIST (gen);
CREATE TABLE IF NOT EXISTS zotmq_msg_volatile PARTITION OF zotmq_msg FOR VALUES IN (0) PARTITION BY LIST (gen);
CREATE TABLE IF NOT EXISTS zotmq_msg_p0 PARTITION OF zotmq_msg_persistent FOR VALUES IN (0);
CREATE TABLE IF NOT EXISTS zotmq_msg_p1 PARTITION OF zotmq_msg_persistent FOR VALUES IN (1);
CREATE TABLE IF NOT EXISTS zotmq_msg_p2 PARTITION OF zotmq_msg_persistent FOR VALUES IN (2);
CREATE UNLOGGED TABLE IF NOT EXISTS zotmq_msg_v0 PARTITION OF zotmq_msg_volatile FOR VALUES IN (0);
CREATE UNLOGGED TABLE IF NOT EXISTS zotmq_msg_v1 PARTITION OF zotmq_msg_volatile FOR VALUES IN (1);
CREATE UNLOGGED TABLE IF NOT EXISTS zotmq_msg_v2 PARTITION OF zotmq_msg_volatile FOR VALUES IN (2);
DO $u$
BEGIN
    IF to_regclass('zotmq_msg_persistent_v10') IS NOT NULL THEN
        INSERT INTO zotmq_msg (queue_id, arrival, persistence, priority, msg_id, correl_id, group_id, msg_seq_number,
                               msg_offset, msg_flags, data_length, put_time, descriptor, data, backout_count, holder,
                               put, gen)
            SELECT queue_id, arrival, persistence, priority, msg_id, correl_id, group_id, msg_seq_number, msg_offset,
                   msg_flags, data_length, put_time, descriptor, data, backout_count, holder, put, 0
            FROM zotmq_msg_persistent_v10 UNION ALL
            SELECT queue_id, arrival, persistence, priority, msg_id, correl_id, group_id, msg_seq_number, msg_offset,
                   msg_flags, data_length, put_time, descriptor, data, backout_count, holder, put, 0
            FROM zotmq_msg_volatile_v10;
        DROP TABLE zotmq_msg_persistent_v10, zotmq_msg_volatile_v10;
    END IF;
END
$u$;
ALTER TABLE zotmq_msg ALTER COLUMN gen SET DEFAULT zotmq_put_gen();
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
CREATE UNIQUE INDEX IF NOT EXISTS zotmq_msg_key ON zotmq_msg (queue_id, arrival, persistence, gen);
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
    last_put timestamptz,
    last_get timestamptz,
    PRIMARY KEY (queue_id, slot));
CREATE UNLOGGED TABLE IF NOT EXISTS zotmq_depth_volatile (
    queue_id bigint NOT NULL,
    slot int NOT NULL,
    n bigint NOT NULL,
    last_put timestamptz,
    last_get timestamptz,
    PRIMARY KEY (queue_id, slot));
-- From version 11 and before: the slots' times of the last put and get.
ALTER TABLE zotmq_depth_persistent ADD COLUMN IF NOT EXISTS last_put timestamptz;
ALTER TABLE zotmq_depth_persistent ADD COLUMN IF NOT EXISTS last_get timestamptz;
ALTER TABLE zotmq_depth_volatile ADD COLUMN IF NOT EXISTS last_put timestamptz;
ALTER TABLE zotmq_depth_volatile ADD COLUMN IF NOT EXISTS last_get timestamptz;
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
CREATE UNLOGGED TABLE IF NOT EXISTS zotmq_open (
    queue_id bigint NOT NULL,
    pid int NOT NULL,
    backend_start bigint NOT NULL,
    client_pid bigint NOT NULL,
    host text NOT NULL,
    input int NOT NULL,
    output int NOT NULL,
    PRIMARY KEY (queue_id, pid));
CREATE UNLOGGED TABLE IF NOT EXISTS zotmq_sessions (
    qmgr_id int NOT NULL REFERENCES zotmq_qmgr (id) ON DELETE CASCADE,
    pid int NOT NULL,
    backend_start bigint NOT NULL,
    PRIMARY KEY (pid, backend_start));
CREATE INDEX IF NOT EXISTS zotmq_sessions_qmgr ON zotmq_sessions (qmgr_id);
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
-- Storage and vacuum settings of a queue: every row a get takes is a dead tuple, so the tables
-- are vacuumed after a fixed number of them, however few rows are live (the default waits
-- for a fifth of the table), and at full speed (the default pauses every few pages, which
-- on a table churned by thousands of messages a second never catches up). Their statistics
-- follow the depth, so plans made on an empty queue are made again on a backlog. The counters
-- and marks are rewritten in place by every put, get and commit: room on each page keeps a
-- row's next version there (a HOT update, no index touched) and vacuum runs after a few
-- hundred of them.
)SQL" ZOTMQ_QUEUE_STORAGE("zotmq_msg_p0") ZOTMQ_QUEUE_STORAGE("zotmq_msg_p1") ZOTMQ_QUEUE_STORAGE("zotmq_msg_p2")
    ZOTMQ_QUEUE_STORAGE("zotmq_msg_v0") ZOTMQ_QUEUE_STORAGE("zotmq_msg_v1") ZOTMQ_QUEUE_STORAGE("zotmq_msg_v2")
        ZOTMQ_COUNTER_STORAGE("zotmq_depth_persistent") ZOTMQ_COUNTER_STORAGE("zotmq_depth_volatile")
            ZOTMQ_COUNTER_STORAGE("zotmq_mark") ZOTMQ_COUNTER_STORAGE("zotmq_mark_volatile")
                ZOTMQ_COUNTER_STORAGE("zotmq_waiter") ZOTMQ_COUNTER_STORAGE("zotmq_open")
                    ZOTMQ_COUNTER_STORAGE("zotmq_rotation") R"SQL(
-- Rotation. A transaction that keeps an old snapshot (a long REPEATABLE READ transaction,
-- pg_dump, a logical replication slot, a standby's feedback) keeps every vacuum from reclaiming
-- what the gets delete, and every get then walks the dead rows before it. Each kind of message
-- is therefore kept in generations, tables of its own: puts go to the current one, gets look in
-- all of them at once (in priority then arrival order, whichever generation a message is in),
-- and a generation that holds no message at all, live, held by a unit of work or put under
-- syncpoint, is emptied with TRUNCATE, which leaves no dead row whatever snapshot is kept. Its
-- lock is asked for briefly: a session that holds it (a pg_dump) only puts the emptying off, to
-- the next call. Only the session that has the rotation's row rotates, the others go on.
--
-- Called by a session after a put whose arrival reached the number this returned last: the
-- arrival at which to call again.
CREATE OR REPLACE FUNCTION zotmq_rotate() RETURNS bigint LANGUAGE plpgsql SECURITY DEFINER
    SET lock_timeout = '20ms' SET enable_seqscan = on AS $f$
DECLARE
    r record;
    last bigint := (SELECT s.last_value FROM zotmq_arrival s);
    g int;
    empty bool;
    next int;
BEGIN
    SELECT z.gen, z.started, z.threshold INTO r FROM zotmq_rotation z WHERE z.id = 0 FOR UPDATE SKIP LOCKED;
    IF NOT FOUND THEN
        RETURN last + greatest((SELECT z.threshold FROM zotmq_rotation z WHERE z.id = 0) / 8, 1);
    END IF;
    -- Only a statement's own snapshot, taken once the lock is granted, sees every message
    -- committed before it: a transaction's older one (REPEATABLE READ, were the server's
    -- default so) could miss one, which TRUNCATE would then take with it.
    FOR g IN SELECT z.gen FROM zotmq_generation z WHERE NOT z.clean AND z.gen <> r.gen AND
             current_setting('transaction_isolation') = 'read committed' ORDER BY z.gen LOOP
        EXECUTE format('SELECT NOT EXISTS (SELECT 1 FROM %I) AND NOT EXISTS (SELECT 1 FROM %I)',
                       'zotmq_msg_p' || g, 'zotmq_msg_v' || g) INTO empty;
        CONTINUE WHEN NOT empty;
        BEGIN
            EXECUTE format('LOCK TABLE %I, %I IN ACCESS EXCLUSIVE MODE', 'zotmq_msg_p' || g, 'zotmq_msg_v' || g);
            -- Again under the lock, which no put, get or unit of work holds now: what was
            -- committed before it is seen, and nothing is added until this transaction ends.
            EXECUTE format('SELECT NOT EXISTS (SELECT 1 FROM %I) AND NOT EXISTS (SELECT 1 FROM %I)',
                           'zotmq_msg_p' || g, 'zotmq_msg_v' || g) INTO empty;
            IF empty THEN
                EXECUTE format('TRUNCATE %I, %I', 'zotmq_msg_p' || g, 'zotmq_msg_v' || g);
                UPDATE zotmq_generation SET clean = true WHERE gen = g;
            END IF;
        EXCEPTION WHEN lock_not_available THEN
            NULL;  -- held by someone else: at the next call
        END;
    END LOOP;
    IF last - r.started >= r.threshold THEN
        SELECT z.gen INTO next FROM zotmq_generation z WHERE z.clean AND z.gen <> r.gen
            ORDER BY z.gen > r.gen DESC, z.gen LIMIT 1;
        IF FOUND THEN
            UPDATE zotmq_generation SET clean = false WHERE gen = next;
            UPDATE zotmq_rotation SET gen = next, started = last WHERE id = 0;
            r.gen := next;
            r.started := last;
        END IF;  -- else none is empty yet: the current one goes on taking the puts
    END IF;
    -- A generation left to empty (the one just left is, until its last messages are got) is
    -- tried again a quarter of a generation later: the gets walk its dead rows until then.
    -- A current one that is full already (none was empty) is tried again in the same way.
    IF r.started + r.threshold <= last THEN
        RETURN last + greatest(r.threshold / 4, 1);
    ELSIF EXISTS (SELECT 1 FROM zotmq_generation z WHERE NOT z.clean AND z.gen <> r.gen) THEN
        RETURN least(last + greatest(r.threshold / 4, 1), r.started + r.threshold);
    END IF;
    RETURN r.started + r.threshold;
END
$f$;
-- It runs with its owner's rights (TRUNCATE, which the hosts' role need not have), so it names
-- its own schema, and only roles granted it may call it: one that kept its locks in an open
-- transaction would stop every get.
DO $u$
BEGIN
    EXECUTE format('ALTER FUNCTION zotmq_rotate() SET search_path = pg_catalog, %I, pg_temp', current_schema());
END
$u$;
REVOKE ALL ON FUNCTION zotmq_rotate() FROM PUBLIC;
)SQL";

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
const Statement kTakeSlot = {
    nullptr,
    "SELECT (SELECT i FROM generate_series(0, $1::int4 - 1) i WHERE pg_try_advisory_lock($2::int4, i) "
    "LIMIT 1), (SELECT " ZOTMQ_BACKEND_START("a") " FROM pg_stat_activity a WHERE a.pid = "
    "pg_backend_pid())"};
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
    "inhibit_put) WHERE qmgr_id = $1::int4 AND name = $2::text RETURNING id, max_depth, max_msg_length, "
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
    "WITH c AS (SELECT m.queue_id, m.arrival, m.persistence FROM zotmq_msg m WHERE "
    ZOTMQ_INCOMPLETE " FOR UPDATE OF m SKIP LOCKED), "
    "d AS (DELETE FROM zotmq_msg m USING c WHERE m.queue_id = c.queue_id AND m.arrival = "
    "c.arrival AND m.persistence = c.persistence RETURNING m.persistence), "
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

// The put's statement, for rows whose depth is counted in `depth_table`; `held`: under syncpoint,
// into the unit of work of owner $14, telling no one.
std::string PutSql(const std::string& depth_table, bool held) {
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
    // The depth is read once (MATERIALIZED): inlined, each use of it summed the slots again.
    return "WITH q AS (SELECT max_depth, inhibit_put FROM zotmq_queue WHERE id = $1::int8), "
           "s AS MATERIALIZED (SELECT (SELECT coalesce(sum(n), 0) FROM zotmq_depth_persistent WHERE queue_id = "
           "$1::int8) + (SELECT coalesce(sum(n), 0) FROM zotmq_depth_volatile WHERE queue_id = $1::int8) AS depth), "
           "k AS (SELECT q.max_depth, q.inhibit_put, s.depth, s.depth + 1 >= q.max_depth - "
           "current_setting('max_connections')::int AS near FROM q, s), "
           "i AS (" + insert + "FROM k WHERE NOT k.inhibit_put AND k.depth < k.max_depth AND (NOT k.near OR "
           "$15::bool) RETURNING arrival), "
           "c AS (INSERT INTO " + depth_table + " AS t (queue_id, slot, n, last_put) SELECT $1::int8, $2::int4, 1, "
           "now() FROM i ON CONFLICT (queue_id, slot) DO UPDATE SET n = t.n + 1, last_put = excluded.last_put), " +
           notify +
           "SELECT (SELECT arrival FROM i), k.near, (k.depth < k.max_depth AND k.near AND NOT $15::bool)::int4, "
           "(SELECT count(*) FROM w), k.inhibit_put::int4 FROM k";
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

Statement Put(bool persistent, bool held) {
    static const std::string kSql[2][2] = {
        {PutSql("zotmq_depth_volatile", false), PutSql("zotmq_depth_persistent", false)},
        {PutSql("zotmq_depth_volatile", true), PutSql("zotmq_depth_persistent", true)}};
    static const char* const kName[2][2] = {{"zotmq_put_v", "zotmq_put_p"},
                                            {"zotmq_put_held_v", "zotmq_put_held_p"}};
    return Statement{kName[held][persistent], kSql[held][persistent].c_str()};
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
