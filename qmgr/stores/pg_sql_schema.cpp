// The PostgreSQL store's tables: the script that creates them or upgrades an older version,
// and the statements that read and record the installed version.
//
// Tables (version 14; created on first use under the lock of zotmq_schema, see pg_store.h):
//   zotmq_schema   the installed version
//   zotmq_qmgr     one row per queue-manager name (id, name)
//   zotmq_queue    one row per queue: id, qmgr_id, name, max_depth, max_msg_length,
//                  def_persistence, backout_threshold, backout_queue, inhibit_get,
//                  inhibit_put, owner (of a temporary dynamic queue: its session's owner
//                  number in zotmq_owners; 0 for every other queue), lease (moved on to void
//                  every lease of its slots' room, below)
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
//                  session holds its slot (the lowest free one, its row in zotmq_slot) while it
//                  lives, so hosts do not queue on one row and a queue has only as many slots
//                  as sessions ever used it at once; and the volatile counters are unlogged like
//                  their rows, so a crash of the server empties both together and the depth
//                  never drifts from the rows. Each slot's row also keeps the time of the
//                  last put and of the last get through it (last_put, last_get), written by
//                  the update the counter needs anyway. The volatile row also holds the room
//                  its slot leased for puts (room, valid while lease is the queue's;
//                  pg_sql.cpp: PutSql).
//   zotmq_slot     (unlogged) the slot each session holds, by its backend (pid and start)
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
// Version 13 summed every slot of a queue on each put, held a session's slot by an advisory
// lock, which any role of the database could take, and had a unique index of the messages'
// arrivals.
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
    threshold bigint NOT NULL CHECK (threshold > 0),
    next_try bigint NOT NULL DEFAULT 0);
ALTER TABLE zotmq_rotation ADD COLUMN IF NOT EXISTS next_try bigint NOT NULL DEFAULT 0;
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
-- From version 13 and before: a put checked MaxQDepth by summing every slot of the queue; now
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
)SQL" ZOTMQ_QUEUE_STORAGE("zotmq_msg_p0") ZOTMQ_QUEUE_STORAGE("zotmq_msg_p1") ZOTMQ_QUEUE_STORAGE("zotmq_msg_p2")
    ZOTMQ_QUEUE_STORAGE("zotmq_msg_v0") ZOTMQ_QUEUE_STORAGE("zotmq_msg_v1") ZOTMQ_QUEUE_STORAGE("zotmq_msg_v2")
        ZOTMQ_COUNTER_STORAGE("zotmq_depth_persistent") ZOTMQ_COUNTER_STORAGE("zotmq_depth_volatile")
            ZOTMQ_COUNTER_STORAGE("zotmq_mark") ZOTMQ_COUNTER_STORAGE("zotmq_mark_volatile")
                ZOTMQ_COUNTER_STORAGE("zotmq_waiter") ZOTMQ_COUNTER_STORAGE("zotmq_open")
                    ZOTMQ_COUNTER_STORAGE("zotmq_slot") ZOTMQ_COUNTER_STORAGE("zotmq_rotation") R"SQL(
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
--
-- Asking for a generation's lock queues every put and get behind the request until it is
-- granted or given up (each of them locks every generation): a lock refused is therefore asked
-- for again only a whole generation of puts later, whichever session comes by
-- (zotmq_rotation.next_try), and never waited for long.
CREATE OR REPLACE FUNCTION zotmq_rotate() RETURNS bigint LANGUAGE plpgsql SECURITY DEFINER
    SET lock_timeout = '10ms' SET enable_seqscan = on AS $f$
DECLARE
    r record;
    last bigint := (SELECT s.last_value FROM zotmq_arrival s);
    g int;
    empty bool;
    next int;
    refused bool := false;
BEGIN
    SELECT z.gen, z.started, z.threshold, z.next_try INTO r FROM zotmq_rotation z WHERE z.id = 0
        FOR UPDATE SKIP LOCKED;
    IF NOT FOUND THEN
        RETURN last + greatest((SELECT z.threshold FROM zotmq_rotation z WHERE z.id = 0) / 8, 1);
    END IF;
    -- Only a statement's own snapshot, taken once the lock is granted, sees every message
    -- committed before it: a transaction's older one (REPEATABLE READ, were the server's
    -- default so) could miss one, which TRUNCATE would then take with it.
    FOR g IN SELECT z.gen FROM zotmq_generation z WHERE NOT z.clean AND z.gen <> r.gen AND
             last >= r.next_try AND current_setting('transaction_isolation') = 'read committed'
             ORDER BY z.gen LOOP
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
            refused := true;  -- held by someone else: a generation later
        END;
    END LOOP;
    IF refused THEN
        r.next_try := last + r.threshold;
        UPDATE zotmq_rotation SET next_try = r.next_try WHERE id = 0;
    END IF;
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
        RETURN greatest(last + greatest(r.threshold / 4, 1), r.next_try);
    ELSIF EXISTS (SELECT 1 FROM zotmq_generation z WHERE NOT z.clean AND z.gen <> r.gen) THEN
        RETURN least(greatest(last + greatest(r.threshold / 4, 1), r.next_try), r.started + r.threshold);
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

}  // namespace zotmq::pg::sql
