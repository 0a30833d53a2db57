// Remote store: queue managers whose queues live in a PostgreSQL database, shared by every host
// that reaches the server.
//
// Tables (version 5; created on first use under an advisory lock, see pg_store.h):
//   zotmq_schema   the installed version
//   zotmq_qmgr     one row per queue-manager name (id, name)
//   zotmq_queue    one row per queue: id, qmgr_id, name, max_depth, max_msg_length,
//                  def_persistence
//   zotmq_msg      messages, partitioned by persistence: zotmq_msg_persistent (logged) and
//                  zotmq_msg_volatile (unlogged: lost on a crash of the server, as MQ loses
//                  non-persistent messages on a restart)
//   zotmq_depth_persistent, zotmq_depth_volatile
//                  a queue's depth, as counters in slots: a put adds 1 and a get takes 1 from the
//                  slot of its session, in the transaction that adds or removes the row, in the
//                  table of the row's own kind. The depth is the sum of the queue's slots. A
//                  session holds its slot (the lowest free one, under an advisory lock) while it
//                  lives, so hosts do not queue on one row and a queue has only as many slots
//                  as sessions ever used it at once; and the volatile counters are unlogged like
//                  their rows, so a crash of the server empties both together and the depth
//                  never drifts from the rows.
//   zotmq_waiter   (unlogged) the sessions waiting on a queue, by backend pid
//   zotmq_held     messages got under syncpoint and not yet committed, by owner (a number from
//                  the sequence zotmq_owner), partitioned by persistence like zotmq_msg. Like
//                  MQ's CurrentDepth, the depth leaves a held message out from its get on and
//                  counts it again when it goes back; a put never takes the depth past
//                  MaxQDepth (below), a backout may, as MQ's may.
//   zotmq_mark     one row per session that has committed a get or a unit of work: the session's
//                  identity (a random 64-bit number drawn at connect, never reused), the number
//                  of its last such commit, written by that commit's own transaction, and its
//                  backend (pid and start time) and when it was written, for the sweep below;
//                  zotmq_mark_volatile, unlogged, the same for commits that take only
//                  non-persistent messages.
// Version 4 lacked the marks. Version 3 lacked the held messages too. Version 2 kept the depth
// in a column of zotmq_queue, which every put and get of the queue updated, and lacked the
// waiters; it also had an index (queue_id, msg_id) that zotmq_msg_by_msg_id_order makes
// redundant. Version 1 lacked that second index too. All are upgraded in place, their messages
// kept.
//
// A put is one round trip: BEGIN, the queue's advisory lock, one statement (the depth read,
// the row, its count, the notification) and COMMIT, sent as one pipeline.
//
// MaxQDepth holds exactly. Every put holds the queue's advisory lock from before it reads the
// depth until it commits. A put that finds the depth more than max_connections below the limit
// holds it shared: the puts in flight beside it, one per connection at most, cannot fill what
// is left. Nearer the limit puts hold it alone, one at a time, each reading the depth after the
// one before committed; a shared put that finds the depth near puts nothing and tries again
// alone, and the session's next puts on the queue start alone until one finds the depth far
// again. Gets in flight still count until they commit, so a put may be refused while a get of
// the queue's last free place is committing, as it would be a moment earlier.
//
// Taking a message is one transaction: a DELETE of the first matching row (chosen with
// FOR UPDATE SKIP LOCKED, so competing getters never wait for one another and never take the
// same row) RETURNING it, sent in one round trip with the BEGIN; the caller's Decide then says
// whether to COMMIT or ROLL BACK, which is the second round trip (a buffer too small keeps the
// message).
//
// A commit's outcome after a break: the statement before the COMMIT of a get (and of a unit of
// work) also sets the session's row in zotmq_mark to the commit's number (1, 2, ... in the
// session), so the mark costs no round trip and commits or not with what it marks. When the link
// breaks before the answer comes, the session opens a new connection (to the first server that
// takes writes, which after a failover is the promoted standby), makes sure its old backend is gone
// (ending it if it is still there, found by pid and start time: a pid alone may be another
// backend's by then), and reads its row: the commit's number there means it committed, on the
// server where the queues now live. No transaction id is asked for, so a number that means another
// transaction on another server cannot mislead it. A row goes when its session disconnects; one
// left by a session that ended otherwise is swept by the getters' look for ended units of work
// (below) once its backend is gone and the row has not been written for longer than any session
// waits to read its own (ZOTMQ_MARK_KEEP). The age alone keeps the sweep from taking a mark still
// to be read (a backend of another role may show no start time); the backend's absence keeps the
// rows of idle live sessions. The rows are as many as the live sessions and those that ended
// otherwise in the last two hours. When no server that takes writes answers within the recovery
// time (ZOTMQ_PG_RECOVER_MS), the commit counts as done and the message is handed out: one handed
// out twice can be told by its MsgId, a lost one cannot be found again.
//
// Units of work: a get under syncpoint moves its row, in the same statement, into zotmq_held
// under the session's owner number (from the sequence zotmq_owner), for which the session holds
// a session-level advisory lock while it lives. A commit deletes the owner's rows; a backout
// moves them back with their arrival, so each is where it was. When a session's backend ends
// (its client died or its link broke) the lock goes with it, and the next session that looks
// for a message and finds nothing moves that owner's rows back (pg_try_advisory_xact_lock tells
// a gone owner from a live one).
//
// Waiting: a put notifies the channel zotmq_q<queue id> (a number the store made, never a name)
// with the message's MsgId, CorrelId and GroupId as payload, but only when a session waits on
// the queue (NOTIFY takes a lock of the whole server at every commit that notifies). A get
// looks once first; only when it must wait does it LISTEN, register in zotmq_waiter, and pass a
// barrier: an exclusive advisory lock of the queue that every put holds shared from before it
// looks for waiters until it commits. So a put either sees the registration and notifies, or
// held its lock before the registration was visible and has committed before the waiter's next
// look, which then sees its message. The waiter looks again only for a notification whose ids
// its match accepts, so a put wakes only the waiters it can satisfy. A slow poll catches
// whatever no notification announces (a message released by a getter whose connection died).
// Interrupt() writes an eventfd that the wait polls beside the connection's socket.
#include "qmgr/stores/pg_store.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "qmgr/names.h"
#include "qmgr/stores/pg_conn.h"
#include "qmgr/redact.h"
#include "qmgr/store.h"

namespace zotmq {
namespace {

using pg::Conn;
using pg::ExecStatus;
using pg::Params;
using pg::Result;
using pg::Step;
using namespace std::chrono_literals;

constexpr int kConnectTimeoutS = 10;
// Arbitrary but fixed: every host agrees on it, so schema creation is serialised.
constexpr int64_t kSchemaLockKey = 0x7a6f746d71L;  // "zotmq"
constexpr size_t kMaxListened = 64;
// Slots of a queue's depth counters (see the tables above), and the advisory lock space in
// which a session holds the one it uses.
constexpr int kDepthSlots = 256;
constexpr int32_t kSlotLockSpace = 0x7a6f7773;  // "zows"
// The advisory lock space of the waiters' barrier (the second key is the queue id, folded).
constexpr int32_t kWaitLockSpace = 0x7a6f7771;  // "zowq"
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

// A get's commit statement for a message that is `persistent` or not: takes it off the depth in
// slot $2 of queue $1, and when `marked`, sets the mark of its kind from $3 .. $5.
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

std::atomic<int64_t> g_looks{0};
std::atomic<int> g_waiting_gets{0};  // gets asleep in poll()

const char kSchemaSql[] = R"SQL(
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
    data bytea NOT NULL) PARTITION BY LIST (persistence);
CREATE TABLE IF NOT EXISTS zotmq_msg_persistent PARTITION OF zotmq_msg FOR VALUES IN (1);
CREATE UNLOGGED TABLE IF NOT EXISTS zotmq_msg_volatile PARTITION OF zotmq_msg FOR VALUES IN (0);
CREATE UNIQUE INDEX IF NOT EXISTS zotmq_msg_key ON zotmq_msg (queue_id, arrival, persistence);
CREATE INDEX IF NOT EXISTS zotmq_msg_order ON zotmq_msg (queue_id, priority DESC, arrival);
CREATE INDEX IF NOT EXISTS zotmq_msg_by_msg_id_order ON zotmq_msg (queue_id, msg_id, priority DESC, arrival);
CREATE INDEX IF NOT EXISTS zotmq_msg_by_correl_id ON zotmq_msg (queue_id, correl_id);
CREATE INDEX IF NOT EXISTS zotmq_msg_by_group ON zotmq_msg (queue_id, group_id, msg_seq_number, msg_offset);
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
CREATE TABLE IF NOT EXISTS zotmq_held (
    owner int NOT NULL,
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
    put_time timestamptz NOT NULL,
    descriptor bytea NOT NULL,
    data bytea NOT NULL) PARTITION BY LIST (persistence);
CREATE TABLE IF NOT EXISTS zotmq_held_persistent PARTITION OF zotmq_held FOR VALUES IN (1);
CREATE UNLOGGED TABLE IF NOT EXISTS zotmq_held_volatile PARTITION OF zotmq_held FOR VALUES IN (0);
CREATE INDEX IF NOT EXISTS zotmq_held_by_owner ON zotmq_held (owner);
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
)SQL";

// The columns a message keeps when it moves between zotmq_msg and zotmq_held.
#define ZOTMQ_MOVED_COLS                                                                          \
    "queue_id, arrival, persistence, priority, msg_id, correl_id, group_id, msg_seq_number, "     \
    "msg_offset, msg_flags, data_length, put_time, descriptor, data"

// The advisory lock of unit-of-work owner `o` (the one-key form): the oid of the tables' schema
// above the owner number, since every schema has its own owner numbers and advisory locks are
// the database's. Schema oids are never those of the schema-creation lock's upper half.
#define ZOTMQ_OWNER_KEY(o) \
    "((SELECT oid::int8 FROM pg_namespace WHERE nspname = current_schema()) << 32 | (" o ")::int8)"

// Moves the held rows that `dead` (a CTE of owners) selects back to their queues, their depth
// counted again in slot $2 of each row's own kind and their waiters told; a queue deleted
// meanwhile takes nothing back.
#define ZOTMQ_MOVE_BACK                                                                           \
    "d AS (DELETE FROM zotmq_held h USING dead WHERE h.owner = dead.owner RETURNING h.*), "       \
    "i AS (INSERT INTO zotmq_msg (" ZOTMQ_MOVED_COLS ") SELECT " ZOTMQ_MOVED_COLS " FROM d WHERE " \
    "d.queue_id IN (SELECT id FROM zotmq_queue) RETURNING queue_id, persistence), "               \
    "p AS (INSERT INTO zotmq_depth_persistent AS t (queue_id, slot, n) SELECT i.queue_id, $2::int4, " \
    "count(*) FROM i WHERE i.persistence = 1 GROUP BY i.queue_id ON CONFLICT (queue_id, slot) DO "  \
    "UPDATE SET n = t.n + excluded.n), "                                                          \
    "v AS (INSERT INTO zotmq_depth_volatile AS t (queue_id, slot, n) SELECT i.queue_id, $2::int4, " \
    "count(*) FROM i WHERE i.persistence = 0 GROUP BY i.queue_id ON CONFLICT (queue_id, slot) DO "  \
    "UPDATE SET n = t.n + excluded.n) "                                                           \
    "SELECT count(pg_notify('zotmq_q' || d.queue_id::text, encode(d.msg_id, 'hex') || "           \
    "encode(d.correl_id, 'hex') || encode(d.group_id, 'hex'))::text) FROM d"

// The columns of a message, in the order ReadMessage expects.
#define ZOTMQ_MSG_COLS(p)                                                                        \
    p "arrival, " p "msg_id, " p "correl_id, " p "group_id, " p "msg_seq_number, " p "msg_offset, " \
    p "msg_flags, " p "priority, " p "persistence, " p "descriptor, " p "data"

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
    "WHERE s.queue_id = " m ".queue_id AND s.group_id = " m ".group_id AND s.msg_seq_number = " m \
    ".msg_seq_number AND s.msg_flags & 6 <> 0 ORDER BY s.msg_offset, s.arrival"
#define ZOTMQ_COMPLETE(m)                                                                         \
    "EXISTS (SELECT 1 FROM (SELECT w.msg_flags, bool_and(w.msg_offset = w.expect) OVER "           \
    "(ORDER BY w.msg_offset) AS unbroken FROM (SELECT d.msg_offset, d.msg_flags, "                \
    "coalesce(lag(d.msg_offset::int8 + d.data_length) OVER (ORDER BY d.msg_offset), 0) AS expect " \
    "FROM (" ZOTMQ_SEGMENTS_OF(m) ") d) w) c WHERE c.unbroken AND c.msg_flags & 4 <> 0)"

// Segments whose logical message is not complete, and none of whose segments arrived within the
// last $2 seconds.
#define ZOTMQ_INCOMPLETE                                                                          \
    "m.queue_id = $1::int8 AND m.msg_flags & 6 <> 0 AND NOT " ZOTMQ_COMPLETE("m") " AND NOT "     \
    "EXISTS (SELECT 1 FROM zotmq_held h WHERE h.queue_id = m.queue_id AND h.group_id = m.group_id " \
    "AND h.msg_seq_number = m.msg_seq_number) AND NOT "                                          \
    "EXISTS (SELECT 1 FROM zotmq_msg s WHERE s.queue_id = m.queue_id AND s.group_id = m.group_id " \
    "AND s.msg_seq_number = m.msg_seq_number AND s.msg_flags & 6 <> 0 AND s.put_time >= now() - " \
    "make_interval(secs => $2::int8))"

std::string Hex(const Id24& id) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(48);
    for (unsigned char b : id) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

Id24 ToId(std::string_view v) {
    Id24 id{};
    std::memcpy(id.data(), v.data(), std::min(v.size(), id.size()));
    return id;
}

std::string Payload(const StoredMessage& m) { return Hex(m.msg_id) + Hex(m.correl_id) + Hex(m.group_id); }

// Whether a put announced by `payload` can be a message that `match` takes.
bool PayloadMayMatch(const std::string& payload, const Match& match) {
    if (payload.size() != 144) return true;  // not ours to judge: look
    auto same = [&](const std::optional<Id24>& want, size_t at) {
        return !want || payload.compare(at, 48, Hex(*want)) == 0;
    };
    return same(match.msg_id, 0) && same(match.correl_id, 48) && same(match.group_id, 96);
}

StoredMessage ReadMessage(const Result& r, int row, int col) {
    StoredMessage m;
    m.arrival = static_cast<uint64_t>(r.Int(row, col + 0));
    m.msg_id = ToId(r.View(row, col + 1));
    m.correl_id = ToId(r.View(row, col + 2));
    m.group_id = ToId(r.View(row, col + 3));
    m.msg_seq_number = static_cast<int32_t>(r.Int(row, col + 4));
    m.offset = static_cast<int32_t>(r.Int(row, col + 5));
    m.msg_flags = static_cast<int32_t>(r.Int(row, col + 6));
    m.priority = static_cast<int32_t>(r.Int(row, col + 7));
    m.persistence = static_cast<int32_t>(r.Int(row, col + 8));
    m.descriptor = r.Bytes(row, col + 9);
    m.data = r.Bytes(row, col + 10);
    return m;
}

// A session's identity in zotmq_mark: 64 random bits, so that no two sessions of any host ever
// share one (a depth slot or a backend pid is reused; this is not).
int64_t NewSessionIdentity() {
    std::random_device rd;
    const uint64_t high = rd(), low = rd();
    return static_cast<int64_t>((high << 32) ^ low);
}

int EnvMillis(const char* name, int fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return fallback;
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    if (*end != '\0' || n < 1 || n > 3600000) return fallback;
    return static_cast<int>(n);
}

// Reads the installed version (0: none). False when the database cannot be asked.
bool InstalledVersion(Conn& c, int* version) {
    // pg_class through the statement's own snapshot: the catalog cache that to_regclass reads
    // can lag behind a table that another host created while we waited for the schema lock.
    Result r;
    if (c.Exec(nullptr,
               "SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = "
               "c.relnamespace WHERE c.relname = 'zotmq_schema' AND n.nspname = current_schema())",
               Params(), &r) != ExecStatus::Ok)
        return false;
    if (r.Rows() != 1 || r.View(0, 0) != std::string_view("\1", 1)) {
        *version = 0;
        return true;
    }
    if (c.Exec(nullptr, "SELECT coalesce(max(version), 0) FROM zotmq_schema", Params(), &r) != ExecStatus::Ok)
        return false;
    *version = static_cast<int>(r.Int(0, 0));
    return true;
}

Status Install(Conn& c, std::string* error) {
    auto fail = [&](const char* what) {
        *error = std::string(what) + ": " + c.error();
        if (!c.lost()) c.Simple("ROLLBACK");
        return c.lost() ? Status::Broken : Status::Error;
    };
    if (c.Simple("BEGIN") != ExecStatus::Ok) return fail("cannot create the store's tables");
    Result r;
    if (c.Exec(nullptr, "SELECT pg_advisory_xact_lock($1::int8)", Params().Int(kSchemaLockKey), &r) !=
        ExecStatus::Ok)
        return fail("cannot create the store's tables");
    int version = 0;
    if (!InstalledVersion(c, &version)) return fail("cannot create the store's tables");
    if (version > kPgSchemaVersion) {
        c.Simple("ROLLBACK");
        *error = "the database holds store tables of version " + std::to_string(version) +
                 ", newer than this library's " + std::to_string(kPgSchemaVersion);
        return Status::Error;
    }
    if (version < kPgSchemaVersion) {
        if (c.Simple(kSchemaSql) != ExecStatus::Ok) return fail("cannot create the store's tables");
        if (c.Exec(nullptr, "DELETE FROM zotmq_schema", Params(), nullptr) != ExecStatus::Ok ||
            c.Exec(nullptr, "INSERT INTO zotmq_schema (version) VALUES ($1::int4)",
                   Params().Int(kPgSchemaVersion), nullptr) != ExecStatus::Ok)
            return fail("cannot record the store's version");
    }
    if (c.Simple("COMMIT") != ExecStatus::Ok) return fail("cannot create the store's tables");
    return Status::Ok;
}

// Makes sure the tables are there (creating them unless told not to).
Status EnsureSchema(Conn& c, std::string* error) {
    // A mistyped mode must not quietly mean "create the tables".
    const char* mode = std::getenv("ZOTMQ_PG_SCHEMA");
    const bool manual = mode != nullptr && std::strcmp(mode, "manual") == 0;
    if (mode != nullptr && *mode != '\0' && !manual && std::strcmp(mode, "auto") != 0) {
        *error = "ZOTMQ_PG_SCHEMA must be auto (the default) or manual";
        return Status::Error;
    }
    int version = 0;
    if (!InstalledVersion(c, &version)) {
        *error = "cannot read the store's version: " + c.error();
        return c.lost() ? Status::Broken : Status::Error;
    }
    if (version == kPgSchemaVersion) return Status::Ok;
    if (version < kPgSchemaVersion && manual) {
        *error = "the store's tables are not installed in this database (ZOTMQ_PG_SCHEMA=manual)";
        return Status::Error;
    }
    return Install(c, error);
}

struct QueueRef {
    int64_t id = 0;
    QueueAttrs attrs;
    // The last put found the depth near the limit: the next one takes the queue's lock alone.
    bool near_limit = false;
};

class PgSession final : public Session {
public:
    PgSession(std::unique_ptr<Conn> conn, std::vector<NetAddress> servers, int32_t qmgr_id, int slot,
              int wake_fd, int64_t backend_start)
        : conn_(std::move(conn)),
          servers_(std::move(servers)),
          qmgr_id_(qmgr_id),
          wake_fd_(wake_fd),
          poll_ms_(EnvMillis("ZOTMQ_PG_POLL_MS", 2000)),
          recover_ms_(EnvMillis("ZOTMQ_PG_RECOVER_MS", 20000)),
          slot_(slot),
          backend_start_(backend_start),
          mark_session_(NewSessionIdentity()),
          rng_(std::random_device{}()) {}

    PgSession(const PgSession&) = delete;
    PgSession& operator=(const PgSession&) = delete;
    // What the session still holds goes back at once (it would anyway once the lock is gone),
    // and its mark goes: nobody will ask for it.
    ~PgSession() override {
        if (!held_.empty() && !conn_->lost()) Backout();
        if (mark_seq_ > 0 && !conn_->lost()) {
            conn_->Exec("zotmq_unmark",
                        "WITH v AS (DELETE FROM zotmq_mark_volatile WHERE session = $1::int8) DELETE FROM zotmq_mark "
                        "WHERE session = $1::int8",
                        Params().Int(mark_session_), nullptr);
        }
        ::close(wake_fd_);
    }

    Status Define(const std::string& queue, const QueueAttrs& attrs) override {
        if (conn_->lost()) return Lost();
        if (!IsValidMqName(queue)) return Invalid(queue);
        Result r;
        if (conn_->Exec("zotmq_define",
                        "INSERT INTO zotmq_queue (qmgr_id, name, max_depth, max_msg_length, def_persistence) "
                        "VALUES ($1::int4, $2::text, $3::int4, $4::int4, $5::int4) ON CONFLICT (qmgr_id, name) DO "
                        "NOTHING RETURNING id",
                        QueueParams(queue, attrs),
                        &r) != ExecStatus::Ok)
            return Failed("cannot define queue " + queue);
        if (r.Rows() == 1) {
            queues_[queue] = QueueRef{r.Int(0, 0), attrs};
            return Status::Ok;
        }
        QueueAttrs existing;
        Status st = Lookup(queue, &existing);
        return st == Status::Ok ? Status::Exists : st;
    }

    // $1 queue manager, $2 queue name, $3 max depth, $4 max length, $5 default persistence.
    Params QueueParams(const std::string& queue, const QueueAttrs& attrs) const {
        return Params()
            .Int(qmgr_id_)
            .Text(queue)
            .Int(attrs.max_depth)
            .Int(attrs.max_msg_length)
            .Int(attrs.def_persistence == 1 ? 1 : 0);
    }

    Status Lookup(const std::string& queue, QueueAttrs* attrs) override {
        QueueRef ref;
        Status st = Fetch(queue, &ref);
        if (st == Status::Ok && attrs != nullptr) *attrs = ref.attrs;
        return st;
    }

    Status Put(const std::string& queue, StoredMessage& msg) override {
        QueueRef ref;
        Status st = Resolve(queue, &ref);
        if (st != Status::Ok) return st;
        if (msg.data.size() > static_cast<size_t>(std::max(ref.attrs.max_msg_length, 0))) return Status::TooLong;
        if (msg.persistence != 0 && msg.persistence != 1) {
            error_ = "persistence must be resolved to 0 or 1";
            return Status::Error;
        }
        for (int attempt = 0; attempt < 2; ++attempt) {
            Result r;
            // One transaction in one round trip: the queue's lock (see the waiting and the
            // limit at the top), then one statement that puts the row only if there is room,
            // counts it in this session's slot, and notifies when someone waits, then COMMIT.
            const Params lock = Params().Int(kWaitLockSpace).Int(ref.id % 2147483647);
            const Params put = Params()
                                   .Int(ref.id)
                                   .Int(slot_)
                                   .Int(msg.persistence)
                                   .Int(msg.priority)
                                   .Bytes(msg.msg_id.data(), msg.msg_id.size())
                                   .Bytes(msg.correl_id.data(), msg.correl_id.size())
                                   .Bytes(msg.group_id.data(), msg.group_id.size())
                                   .Int(msg.msg_seq_number)
                                   .Int(msg.offset)
                                   .Int(msg.msg_flags)
                                   .Int(static_cast<int64_t>(msg.data.size()))
                                   .Bytes(msg.descriptor)
                                   .Bytes(msg.data)
                                   .Text(Payload(msg))
                                   .Text(ref.near_limit ? "t" : "f");
            const bool persistent = msg.persistence == 1;
            static const std::string put_p = PutSql("zotmq_depth_persistent");
            static const std::string put_v = PutSql("zotmq_depth_volatile");
            const std::vector<Step> steps = {
                {nullptr, "BEGIN", nullptr, nullptr, false},
                ref.near_limit ? Step{"zotmq_lock_alone", "SELECT pg_advisory_xact_lock($1::int4, $2::int4)::text",
                                      &lock, nullptr, false}
                               : Step{"zotmq_lock_shared",
                                      "SELECT pg_advisory_xact_lock_shared($1::int4, $2::int4)::text", &lock,
                                      nullptr, false},
                {persistent ? "zotmq_put_p" : "zotmq_put_v", persistent ? put_p.c_str() : put_v.c_str(), &put, &r,
                 false},
                {nullptr, "COMMIT", nullptr, nullptr, true}};
            if (conn_->Pipeline(steps) != ExecStatus::Ok) {
                Status failed = Failed("cannot put to queue " + queue);
                if (!conn_->lost()) conn_->Simple("ROLLBACK");
                return failed;
            }
            const bool near = r.Rows() == 1 && r.View(0, 1) == std::string_view("\1", 1);
            const bool put_done = r.Rows() == 1 && !r.IsNull(0, 0);
            const bool retry = near && !ref.near_limit && !put_done && r.Int(0, 2) == 1;
            if (near != ref.near_limit) {
                ref.near_limit = near;
                queues_[queue].near_limit = near;
            }
            if (retry) {
                --attempt;  // nothing was put: again, alone
                continue;
            }
            if (put_done) {
                msg.arrival = static_cast<uint64_t>(r.Int(0, 0));
                return Status::Ok;
            }
            // Full, or the queue went away (and may be there again under a new id).
            int64_t old_id = ref.id;
            st = Fetch(queue, &ref);
            if (st != Status::Ok) return st;
            if (msg.data.size() > static_cast<size_t>(std::max(ref.attrs.max_msg_length, 0))) return Status::TooLong;
            if (ref.id != old_id) continue;
            return Status::QueueFull;
        }
        return Status::QueueFull;
    }

    Status Get(const std::string& queue, const Match& match, Clock::time_point deadline, const Decide& decide,
               StoredMessage* out, const std::atomic<bool>* cancel) override {
        QueueRef ref;
        Status st = Resolve(queue, &ref);
        if (st != Status::Ok) return st;
        const bool waits = deadline > Clock::now();
        const std::string channel = "zotmq_q" + std::to_string(ref.id);
        bool registered = false;
        Clock::time_point next_poll{};
        for (;;) {
            if (cancel != nullptr && cancel->load()) {
                st = Status::Cancelled;
                break;
            }
            // Notifications already received announce commits that this look will see.
            DrainNotifications(channel, match);
            st = LookOnce(ref, match, decide, out);
            if (st != Status::NoMessage) break;
            // Messages of units of work whose session has gone may be what this get looks for.
            if (Clock::now() >= next_restore_) {
                next_restore_ = Clock::now() + PollInterval();
                bool restored = false;
                const Status rs = RestoreDeadOwners(&restored);
                if (rs != Status::Ok) {
                    st = rs;
                    break;
                }
                if (restored) continue;
            }
            if (!waits) break;
            if (!registered) {
                // Only now is this session a waiter that puts must tell; the look after the
                // barrier sees every put that did not see the registration.
                if (!Register(ref.id)) {
                    st = Failed("cannot wait on queue " + queue);
                    break;
                }
                registered = true;
                next_poll = Clock::now() + PollInterval();
                continue;
            }
            st = AwaitPut(channel, match, deadline, &next_poll, cancel);
            if (st != Status::Ok) break;
        }
        if (registered) Unregister(ref.id);
        return st;
    }

    Status Commit() override {
        if (held_.empty()) return Status::Ok;
        if (conn_->lost()) return Lost();
        // One round trip: the held rows go and the session's mark is set in one transaction,
        // so that a link lost while the COMMIT was on its way is settled by the mark.
        Params commit = Params().Int(owner_);
        AddMark(&commit);
        const std::vector<Step> steps = {
            {nullptr, "BEGIN", nullptr, nullptr, false},
            held_.persistent
                ? Step{"zotmq_commit",
                       "WITH " ZOTMQ_MARK("zotmq_mark", "$2", "$3", "$4") "DELETE FROM zotmq_held WHERE owner = $1::int4",
                       &commit, nullptr, false}
                : Step{"zotmq_commit_v",
                       "WITH " ZOTMQ_MARK("zotmq_mark_volatile", "$2", "$3", "$4") "DELETE FROM zotmq_held WHERE "
                       "owner = $1::int4",
                       &commit, nullptr, false},
            {nullptr, "COMMIT", nullptr, nullptr, true}};
        if (conn_->Pipeline(steps) == ExecStatus::Ok) {
            held_.clear();
            return Status::Ok;
        }
        if (!conn_->lost()) {
            Status st = Failed("cannot commit");
            conn_->Simple("ROLLBACK");
            return st;
        }
        error_ = "the connection to the PostgreSQL server was lost: " + conn_->error();
        // Not committed: the held messages went back with the old backend's owner lock.
        if (!MarkedCommitHappened()) return Status::Broken;
        held_.clear();
        return Status::Ok;
    }

    Status Backout() override {
        if (held_.empty()) return Status::Ok;
        if (conn_->lost()) return Lost();  // the server puts them back when the backend ends
        Result r;
        if (conn_->Exec("zotmq_backout",
                        "WITH dead AS (SELECT $1::int4 AS owner), " ZOTMQ_MOVE_BACK,
                        Params().Int(owner_).Int(slot_), &r) != ExecStatus::Ok)
            return Failed("cannot back out");
        held_.clear();
        return Status::Ok;
    }

    void Interrupt() override {
        uint64_t one = 1;
        ssize_t n = ::write(wake_fd_, &one, sizeof one);
        (void)n;  // the counter is already non-zero if it cannot be raised: a wake is pending
    }

    Status ListQueues(std::vector<QueueInfo>* out) override {
        if (conn_->lost()) return Lost();
        Result r;
        if (conn_->Exec("zotmq_list",
                        "SELECT name, max_depth, max_msg_length, zotmq_depth(id), def_persistence FROM zotmq_queue "
                        "WHERE qmgr_id = $1::int4 ORDER BY name",
                        Params().Int(qmgr_id_), &r) != ExecStatus::Ok)
            return Failed("cannot list queues");
        out->clear();
        for (int i = 0; i < r.Rows(); ++i) {
            QueueInfo q;
            q.name = r.Bytes(i, 0);
            q.attrs.max_depth = static_cast<int32_t>(r.Int(i, 1));
            q.attrs.max_msg_length = static_cast<int32_t>(r.Int(i, 2));
            q.depth = r.Int(i, 3);
            q.attrs.def_persistence = static_cast<int32_t>(r.Int(i, 4));
            out->push_back(std::move(q));
        }
        return Status::Ok;
    }

    Status Browse(const std::string& queue, std::vector<StoredMessage>* out) override {
        QueueRef ref;
        Status st = Fetch(queue, &ref);
        if (st != Status::Ok) return st;
        Result r;
        if (conn_->Exec("zotmq_browse",
                        "SELECT " ZOTMQ_MSG_COLS("m.") " FROM zotmq_msg m WHERE m.queue_id = $1::int8 "
                        "ORDER BY m.priority DESC, m.arrival",
                        Params().Int(ref.id), &r) != ExecStatus::Ok)
            return Failed("cannot browse queue " + queue);
        out->clear();
        for (int i = 0; i < r.Rows(); ++i) out->push_back(ReadMessage(r, i, 0));
        return Status::Ok;
    }

    Status Purge(const std::string& queue, int64_t* removed) override {
        QueueRef ref;
        Status st = Fetch(queue, &ref);
        if (st != Status::Ok) return st;
        return RemoveWhere(ref, "zotmq_purge",
                           "WITH d AS (DELETE FROM zotmq_msg m WHERE m.queue_id = $1::int8 RETURNING m.persistence), "
                           ZOTMQ_UNCOUNT("$2") "SELECT count(*) FROM d",
                           Params().Int(ref.id).Int(slot_), removed, "cannot purge queue " + queue);
    }

    Status DeleteQueue(const std::string& queue, bool purge, int64_t* removed) override {
        if (conn_->lost()) return Lost();
        if (!IsValidMqName(queue)) return Invalid(queue);
        // One statement: the queue's row is locked before its messages go, so a put waits for
        // it and then finds no queue.
        Result r;
        if (conn_->Exec("zotmq_delete_queue",
                        "WITH q AS (SELECT id FROM zotmq_queue WHERE qmgr_id = $1::int4 AND name = $2::text "
                        "AND ($3::int4 = 1 OR zotmq_depth(id) = 0) FOR UPDATE), "
                        "d AS (DELETE FROM zotmq_msg m USING q WHERE m.queue_id = q.id RETURNING 1), "
                        "a AS (DELETE FROM zotmq_depth_persistent WHERE queue_id IN (SELECT id FROM q)), "
                        "b AS (DELETE FROM zotmq_depth_volatile WHERE queue_id IN (SELECT id FROM q)), "
                        "x AS (DELETE FROM zotmq_queue z USING q WHERE z.id = q.id RETURNING 1) "
                        "SELECT (SELECT count(*) FROM d), (SELECT count(*) FROM x)",
                        Params().Int(qmgr_id_).Text(queue).Int(purge ? 1 : 0), &r) != ExecStatus::Ok)
            return Failed("cannot delete queue " + queue);
        queues_.erase(queue);
        if (r.Rows() == 1 && r.Int(0, 1) == 1) {
            if (removed != nullptr) *removed = r.Int(0, 0);
            return Status::Ok;
        }
        QueueRef ref;
        const Status st = Fetch(queue, &ref);
        return st == Status::Ok ? Status::NotEmpty : st;
    }

    Status AlterQueue(const std::string& queue, const QueueAttrs& attrs) override {
        if (conn_->lost()) return Lost();
        if (!IsValidMqName(queue)) return Invalid(queue);
        Result r;
        if (conn_->Exec("zotmq_alter_queue",
                        "UPDATE zotmq_queue SET max_depth = $3::int4, max_msg_length = $4::int4, def_persistence = "
                        "$5::int4 WHERE qmgr_id = $1::int4 AND name = $2::text RETURNING id",
                        QueueParams(queue, attrs),
                        &r) != ExecStatus::Ok)
            return Failed("cannot alter queue " + queue);
        if (r.Rows() != 1) {
            queues_.erase(queue);
            return Status::UnknownQueue;
        }
        queues_[queue] = QueueRef{r.Int(0, 0), attrs};
        return Status::Ok;
    }

    Status Incomplete(const std::string& queue, std::chrono::seconds min_age,
                      std::vector<StoredMessage>* out) override {
        QueueRef ref;
        Status st = Fetch(queue, &ref);
        if (st != Status::Ok) return st;
        Result r;
        if (conn_->Exec("zotmq_incomplete",
                        "SELECT " ZOTMQ_MSG_COLS("m.") " FROM zotmq_msg m WHERE " ZOTMQ_INCOMPLETE
                        " ORDER BY m.group_id, m.msg_seq_number, m.msg_offset, m.arrival",
                        Params().Int(ref.id).Int(std::max<int64_t>(min_age.count(), 0)), &r) != ExecStatus::Ok)
            return Failed("cannot list incomplete messages on queue " + queue);
        out->clear();
        for (int i = 0; i < r.Rows(); ++i) out->push_back(ReadMessage(r, i, 0));
        return Status::Ok;
    }

    Status PurgeIncomplete(const std::string& queue, std::chrono::seconds min_age, int64_t* removed) override {
        QueueRef ref;
        Status st = Fetch(queue, &ref);
        if (st != Status::Ok) return st;
        // Rows a getter holds are left alone (SKIP LOCKED): they are being taken.
        return RemoveWhere(ref, "zotmq_purge_incomplete",
                           "WITH c AS (SELECT m.queue_id, m.arrival, m.persistence FROM zotmq_msg m WHERE "
                           ZOTMQ_INCOMPLETE " FOR UPDATE OF m SKIP LOCKED), "
                           "d AS (DELETE FROM zotmq_msg m USING c WHERE m.queue_id = c.queue_id AND m.arrival = "
                           "c.arrival AND m.persistence = c.persistence RETURNING m.persistence), "
                           ZOTMQ_UNCOUNT("$3") "SELECT count(*) FROM d",
                           Params().Int(ref.id).Int(std::max<int64_t>(min_age.count(), 0)).Int(slot_), removed,
                           "cannot purge incomplete messages on queue " + queue);
    }

    Status Reset() override {
        if (conn_->lost()) return Lost();
        queues_.clear();
        Params p;
        p.Int(qmgr_id_);
        if (conn_->Simple("BEGIN") != ExecStatus::Ok ||
            conn_->Exec(nullptr,
                        "DELETE FROM zotmq_held WHERE queue_id IN (SELECT id FROM zotmq_queue WHERE qmgr_id = "
                        "$1::int4)",
                        p, nullptr) != ExecStatus::Ok ||
            conn_->Exec(nullptr,
                        "DELETE FROM zotmq_msg WHERE queue_id IN (SELECT id FROM zotmq_queue WHERE qmgr_id = "
                        "$1::int4)",
                        p, nullptr) != ExecStatus::Ok ||
            conn_->Exec(nullptr,
                        "WITH q AS (SELECT id FROM zotmq_queue WHERE qmgr_id = $1::int4), "
                        "a AS (DELETE FROM zotmq_depth_persistent WHERE queue_id IN (SELECT id FROM q)), "
                        "b AS (DELETE FROM zotmq_depth_volatile WHERE queue_id IN (SELECT id FROM q)), "
                        "c AS (DELETE FROM zotmq_waiter WHERE queue_id IN (SELECT id FROM q)) "
                        "DELETE FROM zotmq_queue WHERE qmgr_id = $1::int4",
                        p, nullptr) != ExecStatus::Ok ||
            conn_->Simple("COMMIT") != ExecStatus::Ok) {
            Status st = Failed("cannot reset the queue manager");
            if (!conn_->lost()) conn_->Simple("ROLLBACK");
            return st;
        }
        return Status::Ok;
    }

    std::string LastError() const override { return error_; }

private:
    Status Lost() {
        if (error_.empty()) error_ = "the connection to the PostgreSQL server was lost";
        return Status::Broken;
    }

    Status Failed(const std::string& what) {
        error_ = what + ": " + conn_->error();
        return conn_->lost() ? Status::Broken : Status::Error;
    }

    Status Invalid(const std::string& queue) {
        error_ = "invalid queue name '" + EscapeName(queue) + "'";
        return Status::Error;
    }

    // The queue's id and attributes from the database, refreshing the cache.
    Status Fetch(const std::string& queue, QueueRef* ref) {
        if (conn_->lost()) return Lost();
        if (!IsValidMqName(queue)) return Invalid(queue);
        Result r;
        if (conn_->Exec("zotmq_lookup",
                        "SELECT id, max_depth, max_msg_length, def_persistence FROM zotmq_queue WHERE qmgr_id = "
                        "$1::int4 AND "
                        "name = $2::text",
                        Params().Int(qmgr_id_).Text(queue), &r) != ExecStatus::Ok)
            return Failed("cannot look up queue " + queue);
        if (r.Rows() != 1) {
            queues_.erase(queue);
            return Status::UnknownQueue;
        }
        ref->id = r.Int(0, 0);
        ref->attrs.max_depth = static_cast<int32_t>(r.Int(0, 1));
        ref->attrs.max_msg_length = static_cast<int32_t>(r.Int(0, 2));
        ref->attrs.def_persistence = static_cast<int32_t>(r.Int(0, 3));
        queues_[queue] = *ref;
        return Status::Ok;
    }

    // From the cache when it can (a queue's id and attributes never change while it exists).
    Status Resolve(const std::string& queue, QueueRef* ref) {
        if (conn_->lost()) return Lost();
        auto it = queues_.find(queue);
        if (it != queues_.end()) {
            *ref = it->second;
            return Status::Ok;
        }
        return Fetch(queue, ref);
    }

    Status RemoveWhere(const QueueRef&, const char* name, const char* sql, const Params& p, int64_t* removed,
                       const std::string& what) {
        Result r;
        if (conn_->Exec(name, sql, p, &r) != ExecStatus::Ok) return Failed(what);
        if (removed != nullptr) *removed = r.Rows() == 1 ? r.Int(0, 0) : 0;
        return Status::Ok;
    }

    // Waits for a put this get can take, the poll, the deadline or an interrupt: Ok to look
    // again, else what the get answers.
    Status AwaitPut(const std::string& channel, const Match& match, Clock::time_point deadline,
                    Clock::time_point* next_poll, const std::atomic<bool>* cancel) {
        for (;;) {
            if (DrainNotifications(channel, match)) return Status::Ok;
            Clock::time_point now = Clock::now();
            if (now >= deadline) return Status::NoMessage;
            if (now >= *next_poll) {
                *next_poll = now + PollInterval();
                return Status::Ok;
            }
            auto until = std::min(deadline, *next_poll);
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
            pollfd fds[2] = {{conn_->socket(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
            g_waiting_gets.fetch_add(1);
            int n = ::poll(fds, 2, static_cast<int>(std::clamp<int64_t>(ms, 1, 60000)));
            g_waiting_gets.fetch_sub(1);
            if (n < 0 && errno != EINTR) {
                error_ = std::string("poll: ") + std::strerror(errno);
                return Status::Error;
            }
            if (n > 0 && (fds[1].revents & POLLIN) != 0) {
                uint64_t count = 0;
                ssize_t got = ::read(wake_fd_, &count, sizeof count);
                (void)got;
                if (cancel != nullptr && cancel->load()) return Status::Cancelled;
            }
            if (n > 0 && fds[0].revents != 0 && !conn_->ConsumeInput()) return Lost();
        }
    }

    // Makes this session a waiter on queue `id` (see the waiting at the top): LISTEN, the
    // registration, then the barrier, in one round trip.
    bool Register(int64_t id) {
        std::vector<Step> steps;
        std::string listen;
        if (listening_.count(id) == 0) {
            // Channels of queues this session no longer waits on would only fill its buffer.
            if (listening_.size() >= kMaxListened) steps.push_back({nullptr, "UNLISTEN *", nullptr, nullptr, true});
            listen = "LISTEN zotmq_q" + std::to_string(id);
            steps.push_back({nullptr, listen.c_str(), nullptr, nullptr, true});
        }
        const Params q = Params().Int(id);
        const Params lock = Params().Int(kWaitLockSpace).Int(id % 2147483647);
        // Registrations of sessions that ended without taking theirs back only cost puts a
        // notification; they go when someone waits on the queue again.
        steps.push_back({"zotmq_register",
                         "WITH gone AS (DELETE FROM zotmq_waiter w WHERE w.queue_id = $1::int8 AND NOT EXISTS "
                         "(SELECT 1 FROM pg_stat_activity a WHERE a.pid = w.pid)) INSERT INTO zotmq_waiter "
                         "(queue_id, pid) VALUES ($1::int8, pg_backend_pid()) ON CONFLICT DO NOTHING",
                         &q, nullptr, true});
        steps.push_back({"zotmq_barrier_lock", "SELECT pg_advisory_lock($1::int4, $2::int4)::text", &lock, nullptr,
                         true});
        steps.push_back({"zotmq_barrier_unlock", "SELECT pg_advisory_unlock($1::int4, $2::int4)", &lock, nullptr,
                         true});
        if (conn_->Pipeline(steps) != ExecStatus::Ok) return false;
        if (!listen.empty()) {
            if (listening_.size() >= kMaxListened) listening_.clear();
            listening_.insert(id);
        }
        return true;
    }

    // Takes the registration back; what the get answers stands whatever becomes of this.
    void Unregister(int64_t id) {
        if (conn_->lost()) return;
        const std::string kept = error_;
        conn_->Exec("zotmq_unregister", "DELETE FROM zotmq_waiter WHERE queue_id = $1::int8 AND pid = pg_backend_pid()",
                    Params().Int(id), nullptr);
        error_ = kept;
    }

    // Takes every notification received so far; true when one may be for this get.
    bool DrainNotifications(const std::string& channel, const Match& match) {
        bool relevant = false;
        std::string ch, payload;
        while (conn_->NextNotification(&ch, &payload)) {
            if (ch == channel && PayloadMayMatch(payload, match)) relevant = true;
        }
        return relevant;
    }

    std::chrono::milliseconds PollInterval() {
        // Jittered, so that many idle waiters do not look in step.
        std::uniform_int_distribution<int> d(poll_ms_ * 3 / 4, poll_ms_ * 5 / 4 + 1);
        return std::chrono::milliseconds(d(rng_));
    }

    // Makes this session an owner of units of work: a number and its advisory lock.
    Status BecomeOwner() {
        Result r;
        if (conn_->Exec("zotmq_owner",
                        "SELECT s.o, pg_try_advisory_lock(" ZOTMQ_OWNER_KEY("s.o") ") FROM (SELECT "
                        "nextval('zotmq_owner')::int4 AS o) s",
                        Params(), &r) != ExecStatus::Ok || r.Rows() != 1)
            return Failed("cannot start a unit of work");
        if (r.View(0, 1) != std::string_view("\1", 1)) {  // a bool, in binary
            error_ = "cannot start a unit of work: its owner number is in use";
            return Status::Error;
        }
        owner_ = static_cast<int32_t>(r.Int(0, 0));
        return Status::Ok;
    }

    // Moves back what sessions that have gone still held; *restored when there was any. Sweeps
    // the marks of sessions whose backends have gone, once no one can be waiting to read them.
    Status RestoreDeadOwners(bool* restored) {
        Result r;
        if (conn_->Exec("zotmq_restore",
                        "WITH " ZOTMQ_SWEEP("swept", "zotmq_mark") ", " ZOTMQ_SWEEP("swept_v", "zotmq_mark_volatile") ", "
                        "dead AS (SELECT o.owner FROM (SELECT DISTINCT owner FROM zotmq_held) o WHERE "
                        "o.owner <> $1::int4 AND pg_try_advisory_xact_lock(" ZOTMQ_OWNER_KEY("o.owner") ")), " ZOTMQ_MOVE_BACK,
                        Params().Int(owner_).Int(slot_), &r) != ExecStatus::Ok)
            return Failed("cannot back out ended units of work");
        *restored = r.Rows() == 1 && r.Int(0, 0) > 0;
        return Status::Ok;
    }

    // The put's statement, for rows whose depth is counted in `depth_table`. Its columns: the
    // arrival (NULL when nothing was put), whether the depth is near the limit, and whether the
    // put was left for a try alone (near, and this one not alone: 1).
    static std::string PutSql(const std::string& depth_table) {
        return "WITH q AS (SELECT max_depth FROM zotmq_queue WHERE id = $1::int8), "
               "k AS (SELECT q.max_depth, s.depth, s.depth + 1 >= q.max_depth - "
               "current_setting('max_connections')::int AS near FROM q, (SELECT (SELECT coalesce(sum(n), 0) FROM "
               "zotmq_depth_persistent WHERE queue_id = $1::int8) + (SELECT coalesce(sum(n), 0) FROM "
               "zotmq_depth_volatile WHERE queue_id = $1::int8) AS depth) s), "
               "i AS (INSERT INTO zotmq_msg (queue_id, arrival, persistence, priority, msg_id, correl_id, group_id, "
               "msg_seq_number, msg_offset, msg_flags, data_length, descriptor, data) SELECT $1::int8, "
               "nextval('zotmq_arrival'), $3::int4, $4::int4, $5::bytea, $6::bytea, $7::bytea, $8::int4, $9::int4, "
               "$10::int4, $11::int4, $12::bytea, $13::bytea FROM k WHERE k.depth < k.max_depth AND (NOT k.near OR "
               "$15::bool) RETURNING arrival), "
               "c AS (INSERT INTO " + depth_table + " AS t (queue_id, slot, n) SELECT $1::int8, $2::int4, 1 FROM i "
               "ON CONFLICT (queue_id, slot) DO UPDATE SET n = t.n + 1), "
               "w AS (SELECT pg_notify('zotmq_q' || $1::int8::text, $14::text) FROM i WHERE EXISTS (SELECT 1 FROM "
               "zotmq_waiter WHERE queue_id = $1::int8)) "
               "SELECT (SELECT arrival FROM i), k.near, (k.depth < k.max_depth AND k.near AND NOT $15::bool)::int4, "
               "(SELECT count(*) FROM w) FROM k";
    }

    static std::string GetSql(unsigned mask) {
        std::string sql =
            "WITH c AS (SELECT m.queue_id, m.arrival, m.persistence FROM zotmq_msg m WHERE m.queue_id = $1::int8";
        int n = 2;
        auto param = [&](const char* cond, const char* type) {
            sql += std::string(" AND ") + cond + " = $" + std::to_string(n++) + "::" + type;
        };
        if (mask & 1u) param("m.msg_id", "bytea");
        if (mask & 2u) param("m.correl_id", "bytea");
        if (mask & 4u) param("m.group_id", "bytea");
        if (mask & 8u) param("m.msg_seq_number", "int4");
        if (mask & 16u) param("m.msg_offset", "int4");
        if (mask & 32u) sql += " AND (m.msg_flags & 6 = 0 OR (m.msg_offset = 0 AND " ZOTMQ_COMPLETE("m") "))";
        sql +=
            " ORDER BY m.priority DESC, m.arrival LIMIT 1 FOR UPDATE OF m SKIP LOCKED), "
            "d AS (DELETE FROM zotmq_msg m USING c WHERE m.queue_id = c.queue_id AND m.arrival = c.arrival AND "
            "m.persistence = c.persistence RETURNING m.*) ";
        // Under syncpoint the row goes to the session's unit of work in the same statement.
        if (mask & 64u) {
            sql += ", h AS (INSERT INTO zotmq_held (owner, " ZOTMQ_MOVED_COLS ") SELECT $" + std::to_string(n) +
                   "::int4, " ZOTMQ_MOVED_COLS " FROM d) ";
        }
        sql += "SELECT " ZOTMQ_MSG_COLS("d.") " FROM d";
        return sql;
    }

    // One look: the first matching message is taken, or left if `decide` keeps it.
    Status LookOnce(const QueueRef& ref, const Match& match, const Decide& decide, StoredMessage* out) {
        unsigned mask = 0;
        Params p;
        p.Int(ref.id);
        if (match.msg_id) {
            mask |= 1u;
            p.Bytes(match.msg_id->data(), match.msg_id->size());
        }
        if (match.correl_id) {
            mask |= 2u;
            p.Bytes(match.correl_id->data(), match.correl_id->size());
        }
        if (match.group_id) {
            mask |= 4u;
            p.Bytes(match.group_id->data(), match.group_id->size());
        }
        if (match.msg_seq_number) {
            mask |= 8u;
            p.Int(*match.msg_seq_number);
        }
        if (match.offset) {
            mask |= 16u;
            p.Int(*match.offset);
        }
        if (match.complete_start_only) mask |= 32u;
        if (match.syncpoint) {
            if (owner_ == 0) {
                Status st = BecomeOwner();
                if (st != Status::Ok) return st;
            }
            mask |= 64u;
            p.Int(owner_);
        }
        g_looks.fetch_add(1, std::memory_order_relaxed);
        std::string name = "zotmq_get_" + std::to_string(mask);
        std::string sql = GetSql(mask);

        // A get by MsgId alone (every get of the driver) has one index that both selects and
        // orders its rows, whatever the MsgId, so the plan made once per session is the right
        // one at any depth. Left to choose, the server plans each call afresh: the completeness
        // test makes every plan look costly, the generic one most, and planning costs more than
        // the get itself once the queue holds messages for other hosts.
        const bool generic = (mask & 1u) != 0 && (mask & 6u) == 0;
        // The transaction opens with the statement that takes the message, in one round trip;
        // it stays open until Decide has answered.
        Result r;
        std::vector<Step> steps;
        steps.push_back({nullptr, "BEGIN", nullptr, nullptr, false});
        if (generic) steps.push_back({nullptr, "SET LOCAL plan_cache_mode = force_generic_plan", nullptr, nullptr, false});
        steps.push_back({name.c_str(), sql.c_str(), &p, &r, true});
        if (conn_->Pipeline(steps) != ExecStatus::Ok) {
            Status st = Failed("cannot get a message");
            if (!conn_->lost()) conn_->Simple("ROLLBACK");
            return st;  // rolled back (or the server rolls back a lost session): nothing taken
        }
        if (r.Rows() == 0) {
            if (conn_->Simple("COMMIT") != ExecStatus::Ok) return Failed("cannot get a message");
            return Status::NoMessage;
        }
        StoredMessage m = ReadMessage(r, 0, 0);
        Disposition disposition = decide ? decide(m) : Disposition::Remove;
        if (disposition == Disposition::Keep) {
            if (conn_->Simple("ROLLBACK") != ExecStatus::Ok) return Failed("cannot get a message");
            // Waiters that skipped the row while it was held have not heard of it since.
            Result n;
            conn_->Exec("zotmq_renotify", "SELECT pg_notify('zotmq_q' || $1::int8::text, $2::text)::text",
                        Params().Int(ref.id).Text(Payload(m)), &n);
            *out = std::move(m);
            return conn_->lost() ? Lost() : Status::Ok;
        }
        // The depth goes down with the commit, so that the counter's row is held only while
        // the transaction commits, not while the client decides. A get outside syncpoint also
        // sets the session's mark, for the outcome of a COMMIT that a break cuts off.
        Params uncount = Params().Int(ref.id).Int(slot_);
        const bool marked = !match.syncpoint;
        if (marked) AddMark(&uncount);
        static const std::string kUncount[2][2] = {{UncountSql(false, false), UncountSql(true, false)},
                                                   {UncountSql(false, true), UncountSql(true, true)}};
        static const char* const kUncountName[2][2] = {{"zotmq_uncount_v", "zotmq_uncount_p"},
                                                       {"zotmq_uncount_mark_v", "zotmq_uncount_mark_p"}};
        const int persistent = m.persistence == 1 ? 1 : 0;
        const std::vector<Step> commit = {
            {kUncountName[marked][persistent], kUncount[marked][persistent].c_str(), &uncount, nullptr, false},
            {nullptr, "COMMIT", nullptr, nullptr, true}};
        // Under syncpoint too: a held message is off the depth until it goes back.
        if (conn_->Pipeline(commit) == ExecStatus::Ok) {
            if (match.syncpoint) held_.Add(m.persistence == 1);
            *out = std::move(m);
            return Status::Ok;
        }
        if (!conn_->lost()) {
            // The server refused the commit: the message is still on the queue.
            Status st = Failed("cannot get a message");
            conn_->Simple("ROLLBACK");
            return st;
        }
        // The link broke while the commit was on its way: the mark tells whether it got there,
        // so the message is neither lost nor handed out twice.
        error_ = "the connection to the PostgreSQL server was lost: " + conn_->error();
        if (match.syncpoint) {
            // A get under syncpoint that committed left the message held by this session's
            // owner, which went with the old backend: it is back on the queue for any getter
            // once that backend has ended, so the answer is no either way. Seeing to that end
            // lets the next getter have the message at once.
            OnceOldBackendGone([](Conn&) { return true; });
            return Status::Broken;
        }
        if (!MarkedCommitHappened()) return Status::Broken;
        // Delivered; the session is broken for every later call.
        *out = std::move(m);
        return Status::Ok;
    }

    // The values of ZOTMQ_MARK for the next commit, which takes the next number.
    void AddMark(Params* p) { p->Int(mark_session_).Int(++mark_seq_).Int(backend_start_); }

    // Whether the last commit that set this session's mark (mark_seq_) got there, asked over a
    // new connection once the old backend is gone. When no server that takes writes answers
    // within the recovery time the answer is "yes": a message handed out twice can be
    // recognised by its MsgId, a lost one cannot be found again.
    bool MarkedCommitHappened() {
        bool committed = true;
        OnceOldBackendGone([&](Conn& c) {
            Result r;
            if (c.Exec(nullptr,
                       "SELECT (((SELECT seq FROM zotmq_mark WHERE session = $1::int8) = $2::int8 OR (SELECT seq "
                       "FROM zotmq_mark_volatile WHERE session = $1::int8) = $2::int8) IS TRUE)::int4",
                       Params().Int(mark_session_).Int(mark_seq_), &r) != ExecStatus::Ok)
                return false;
            committed = r.Rows() == 1 && r.Int(0, 0) == 1;
            return true;
        });
        return committed;
    }

    // Connects to the first server that takes writes and, once this session's old backend is
    // not there (ended now if it still is: a backend whose client's network was cut may not
    // have noticed; matched by pid and start time, since a pid may be reused), runs `ask` on
    // the new connection; again, until `ask` answers true or the recovery time has passed.
    // False when it never did. Only once the old backend is gone has its transaction ended, so
    // nothing that it may still commit can change what `ask` reads after.
    template <typename Ask>
    bool OnceOldBackendGone(Ask ask) {
        const Clock::time_point until = Clock::now() + std::chrono::milliseconds(recover_ms_);
        std::unique_ptr<Conn> c;
        while (Clock::now() < until) {
            if (!c || c->lost()) {
                std::string err;
                bool lost = false;
                c = Conn::Open(servers_, 2, &err, &lost);
            }
            Result t;
            if (c &&
                c->Exec(nullptr,
                        "SELECT pg_terminate_backend(a.pid) FROM pg_stat_activity a WHERE a.pid = $1::int4 AND "
                        ZOTMQ_BACKEND_START("a") " = $2::int8",
                        Params().Int(conn_->backend_pid()).Int(backend_start_), &t) == ExecStatus::Ok &&
                t.Rows() == 0 && ask(*c))
                return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    std::unique_ptr<Conn> conn_;
    // Where the session reconnects to ask after a commit: the first of them that takes writes,
    // which after a failover is the promoted standby.
    std::vector<NetAddress> servers_;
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
    // The messages its unit of work holds now: how many, and whether one is persistent (its
    // commit's mark is then the logged one).
    struct Held {
        int count = 0;
        bool persistent = false;
        void Add(bool p) { ++count, persistent = persistent || p; }
        bool empty() const { return count == 0; }
        void clear() { *this = Held{}; }
    } held_;
    Clock::time_point next_restore_{};  // when Get next looks for ended units of work
    std::string error_;
};

}  // namespace

const char* PgSchemaSql() { return kSchemaSql; }

int64_t PgLookCount() { return g_looks.load(std::memory_order_relaxed); }

int PgWaitingGets() { return g_waiting_gets.load(); }

// What a failed connect of an administrator's request answers: as a session's open does.
Status ConnectFailure(const std::vector<NetAddress>& servers, bool lost, bool denied, bool unreached) {
    return !lost ? (denied ? Status::NotAuthorized : Status::Error)
                 : unreached && servers.size() > 1 ? Status::Unreachable : Status::Broken;
}

Status PgInstallSchema(const std::vector<NetAddress>& servers, std::string* error) {
    bool lost = false, denied = false, unreached = false;
    auto c = Conn::Open(servers, kConnectTimeoutS, error, &lost, &denied, &unreached);
    if (!c) return ConnectFailure(servers, lost, denied, unreached);
    return Install(*c, error);
}

Status PgListQueueManagers(const std::vector<NetAddress>& servers, std::vector<std::string>* names,
                           std::string* database, NetAddress* reached, std::string* error) {
    names->clear();
    bool lost = false, denied = false, unreached = false;
    auto c = Conn::Open(servers, kConnectTimeoutS, error, &lost, &denied, &unreached);
    if (!c) return ConnectFailure(servers, lost, denied, unreached);
    *reached = c->server();
    // Only a look: a database without the store's tables has no queue managers.
    Result r;
    if (c->Exec(nullptr, "SELECT current_database()::text, (to_regclass('zotmq_qmgr') IS NOT NULL)::int4",
                Params(), &r) != ExecStatus::Ok ||
        r.Rows() != 1) {
        *error = "cannot list the queue managers: " + c->error();
        return c->lost() ? Status::Broken : Status::Error;
    }
    *database = r.Bytes(0, 0);
    if (r.Int(0, 1) == 0) return Status::Ok;
    Result q;
    if (c->Exec(nullptr, "SELECT name FROM zotmq_qmgr ORDER BY name", Params(), &q) != ExecStatus::Ok) {
        *error = "cannot list the queue managers: " + c->error();
        return c->lost() ? Status::Broken : Status::Error;
    }
    for (int i = 0; i < q.Rows(); ++i) names->push_back(q.Bytes(i, 0));
    return Status::Ok;
}

std::unique_ptr<Session> OpenPgSession(const std::string& host, int port, const std::string& name,
                                       Status* status, std::string* error, bool create) {
    if (host.empty() || port < 1 || port > 65535) {
        *status = Status::Error;
        *error = "invalid server address";
        return nullptr;
    }
    return OpenPgSession(std::vector<NetAddress>{NetAddress{host, port}}, name, status, error, create);
}

std::unique_ptr<Session> OpenPgSession(const std::vector<NetAddress>& servers, const std::string& name,
                                       Status* status, std::string* error, bool create) {
    // A client's "*QM" asks for whichever queue manager answers under that name, "*" or blank
    // for the one behind the server: here that is the queue manager of the same name without
    // the asterisk (blank is a name of its own, shared by every client that gives none).
    std::string qmgr = !name.empty() && name[0] == '*' ? name.substr(1) : name;
    if (!qmgr.empty() && !IsValidMqName(qmgr)) {
        *status = Status::Error;
        *error = "invalid queue manager name '" + EscapeName(qmgr) + "'";
        return nullptr;
    }
    const bool valid = !servers.empty() && std::all_of(servers.begin(), servers.end(), [](const NetAddress& s) {
        return !s.host.empty() && s.port >= 1 && s.port <= 65535;
    });
    if (!valid) {
        *status = Status::Error;
        *error = "invalid server address";
        return nullptr;
    }
    bool lost = false;
    bool denied = false;
    bool unreached = false;
    auto conn = Conn::Open(servers, kConnectTimeoutS, error, &lost, &denied, &unreached);
    if (!conn) {
        // One address that cannot be reached is a queue manager that is not available; a list
        // none of whose addresses could be reached says so (MQ's host-not-available).
        *status = ConnectFailure(servers, lost, denied, unreached);
        return nullptr;
    }
    // Every statement of a session is a short indexed lookup or change, which JIT compilation
    // never pays for. It would happen anyway: the planner's estimate for a get's completeness
    // test grows with the table's statistics, and once it passes jit_above_cost every get is
    // compiled afresh, tens to hundreds of milliseconds for a statement that runs in a tenth of
    // one. A server too old to know the setting has no JIT to turn off.
    if (conn->Simple("SET jit = off; SET enable_bitmapscan = off") == ExecStatus::Lost) {
        *status = Status::Broken;
        *error = "cannot set up the session: " + conn->error();
        return nullptr;
    }
    *status = EnsureSchema(*conn, error);
    if (*status != Status::Ok) return nullptr;
    // A host that registers the same name at the same moment makes the insert do nothing while
    // its row is not yet visible to this statement: the second try sees it.
    // A queue manager exists in a database once it has its row in zotmq_qmgr: a session that
    // may not create one only looks it up.
    Result r;
    if (!create) {
        if (conn->Exec(nullptr, "SELECT id FROM zotmq_qmgr WHERE name = $1::text", Params().Text(qmgr),
                       &r) == ExecStatus::Ok &&
            r.Rows() == 0) {
            *status = Status::UnknownQMgr;
            *error = "queue manager " + qmgr + " does not exist in this database";
            return nullptr;
        }
    }
    for (int attempt = 0; create && attempt < 3 && r.Rows() == 0; ++attempt) {
        if (conn->Exec(nullptr,
                       "WITH i AS (INSERT INTO zotmq_qmgr (name) VALUES ($1::text) ON CONFLICT (name) DO NOTHING "
                       "RETURNING id) SELECT id FROM i UNION ALL SELECT id FROM zotmq_qmgr WHERE name = $1::text",
                       Params().Text(qmgr), &r) != ExecStatus::Ok)
            break;
    }
    if (conn->lost() || !conn->error().empty() || r.Rows() < 1) {
        *status = conn->lost() ? Status::Broken : Status::Error;
        *error = "cannot open queue manager " + qmgr + ": " + conn->error();
        return nullptr;
    }
    int32_t qmgr_id = static_cast<int32_t>(r.Int(0, 0));
    // The lowest slot no live session holds (with every one held, one shared by pid), and when
    // the backend started, which tells it from a later one of the same pid.
    Result slot_row;
    if (conn->Exec(nullptr,
                   "SELECT (SELECT i FROM generate_series(0, $1::int4 - 1) i WHERE pg_try_advisory_lock($2::int4, i) "
                   "LIMIT 1), (SELECT " ZOTMQ_BACKEND_START("a") " FROM pg_stat_activity a WHERE a.pid = "
                   "pg_backend_pid())",
                   Params().Int(kDepthSlots).Int(kSlotLockSpace), &slot_row) != ExecStatus::Ok ||
        slot_row.Rows() != 1 || slot_row.IsNull(0, 1)) {
        *status = conn->lost() ? Status::Broken : Status::Error;
        *error = "cannot open queue manager " + qmgr + ": " +
                 (conn->error().empty() ? std::string("its backend is not in pg_stat_activity") : conn->error());
        return nullptr;
    }
    const int slot =
        !slot_row.IsNull(0, 0) ? static_cast<int>(slot_row.Int(0, 0)) : conn->backend_pid() % kDepthSlots;
    const int64_t backend_start = slot_row.Int(0, 1);
    int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
        *status = Status::Error;
        *error = std::string("eventfd: ") + std::strerror(errno);
        return nullptr;
    }
    *status = Status::Ok;
    return std::make_unique<PgSession>(std::move(conn), servers, qmgr_id, slot, wake, backend_start);
}

}  // namespace zotmq
