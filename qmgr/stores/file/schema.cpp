#include "qmgr/stores/file/schema.h"

#include <string>
#include <vector>

#include "qmgr/stores/data_dir.h"
#include "qmgr/stores/file/connection.h"

namespace zotmq::filestore {

namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS queues(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  max_depth INTEGER NOT NULL,
  max_msg_length INTEGER NOT NULL,
  def_persistence INTEGER NOT NULL DEFAULT 0,
  depth_bound INTEGER NOT NULL DEFAULT 0,
  next_arrival INTEGER NOT NULL DEFAULT 1,
  backout_threshold INTEGER NOT NULL DEFAULT 0,
  backout_queue TEXT NOT NULL DEFAULT '',
  inhibit_get INTEGER NOT NULL DEFAULT 0,
  inhibit_put INTEGER NOT NULL DEFAULT 0,
  owner INTEGER NOT NULL DEFAULT 0,
  last_put_ms INTEGER NOT NULL DEFAULT 0,
  last_get_ms INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS messages(
  id INTEGER PRIMARY KEY,
  queue INTEGER NOT NULL,
  arrival INTEGER NOT NULL,
  priority INTEGER NOT NULL,
  msg_id BLOB NOT NULL,
  correl_id BLOB NOT NULL,
  group_id BLOB NOT NULL,
  seq INTEGER NOT NULL,
  seg_offset INTEGER NOT NULL,
  flags INTEGER NOT NULL,
  persistence INTEGER NOT NULL,
  stored_ms INTEGER NOT NULL,
  descriptor BLOB NOT NULL,
  data BLOB NOT NULL,
  backout_count INTEGER NOT NULL DEFAULT 0,
  payload INTEGER NOT NULL DEFAULT 0,
  data_length INTEGER NOT NULL DEFAULT 0,
  holder INTEGER,
  put INTEGER NOT NULL DEFAULT 0);
-- Data too long to sit in the message's row (version 7), written once at the put and deleted
-- once at the end, while the row (payload, data_length; data empty), which units of work move
-- and a backout rewrites, stays small: SQLite copies a whole row on INSERT ... SELECT and
-- rewrites it on UPDATE, overflow pages and all. Short data stay in the row (payload 0), where
-- a table of their own would cost a page more for each put and each get.
CREATE TABLE IF NOT EXISTS payloads(
  id INTEGER PRIMARY KEY,
  data BLOB NOT NULL);
-- Queue order, and queue order among the messages for one MsgId or CorrelId: a getter that
-- matches its own ids walks only its own messages however many others pile up. Only messages
-- no unit of work holds (version 11): a get walks none that it could not take.
CREATE INDEX IF NOT EXISTS messages_order ON messages(queue, priority DESC, arrival)
  WHERE holder IS NULL;
CREATE INDEX IF NOT EXISTS messages_msg_id ON messages(queue, msg_id, priority DESC, arrival)
  WHERE holder IS NULL;
CREATE INDEX IF NOT EXISTS messages_correl_id
  ON messages(queue, correl_id, priority DESC, arrival)
  WHERE correl_id != )sql" ZOT_NO_ID R"sql( AND holder IS NULL;
-- Logical messages: the next segment, and "is the last segment here".
CREATE INDEX IF NOT EXISTS messages_group
  ON messages(queue, group_id, seq, seg_offset)
  WHERE group_id != )sql" ZOT_NO_ID R"sql( AND holder IS NULL;
-- What each unit of work holds.
CREATE INDEX IF NOT EXISTS messages_holder ON messages(holder, put)
  WHERE holder IS NOT NULL;
-- Units of work (version 4). A message got or put under syncpoint is held in its row by its
-- owner (messages.holder, version 11; before, its row moved to a table of its own), a session
-- that holds an OFD lock on byte `id` of the wake-up file while it lives (byte 0 is the
-- waiters' mark; ids start at 1). A commit deletes the rows the owner got and releases those
-- it put; a backout releases the rows it got, BackoutCount one higher, and deletes those it
-- put. The rows of an owner whose lock is gone (its process died) are backed out by the next
-- session that looks for a message.
-- AUTOINCREMENT: an owner number is never given again, so that a new owner never meets the
-- lock of an old one that is still letting go of it.
CREATE TABLE IF NOT EXISTS owners(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  pid INTEGER NOT NULL);
-- Handles open on queues (version 10): how many of owner `owner`'s are open on queue `queue`
-- for input and for output. The owner's lock tells whether they are still open: the rows of an
-- owner whose process died are not counted, and go with its units of work.
CREATE TABLE IF NOT EXISTS opens(
  owner INTEGER NOT NULL,
  queue INTEGER NOT NULL,
  input INTEGER NOT NULL,
  output INTEGER NOT NULL,
  PRIMARY KEY(owner, queue)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS opens_queue ON opens(queue);
)sql";

constexpr const char kUserVersion[] = "PRAGMA user_version";
constexpr const char kListSchema[] = "SELECT type, name, tbl_name FROM sqlite_master";
constexpr const char kSetUserVersion[] = "PRAGMA user_version=";  // + the version
// Version 2's column: whether the store has it.
constexpr const char kHasDefPersistence[] =
    "SELECT count(*) FROM pragma_table_info('queues') WHERE name = 'def_persistence'";
constexpr const char kAddDefPersistence[] =
    "ALTER TABLE queues ADD COLUMN def_persistence INTEGER NOT NULL DEFAULT 0";
// What a store of schema 1 or 2 needs before kSchema brings its indexes up to date.
constexpr const char kUpgradeIndexes[] =
    "DROP INDEX IF EXISTS messages_correl_id; DROP INDEX IF EXISTS messages_group;";
// An exact depth is a bound too.
constexpr const char kDepthToBound[] = "ALTER TABLE queues RENAME COLUMN depth TO depth_bound";
// Version 6: the backout queue, BackoutCount, puts under syncpoint (held exists from 4 on).
constexpr const char kAddBackouts[] =
    "ALTER TABLE queues ADD COLUMN backout_threshold INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE queues ADD COLUMN backout_queue TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE messages ADD COLUMN backout_count INTEGER NOT NULL DEFAULT 0;";
constexpr const char kAddHeldBackouts[] =
    "ALTER TABLE held ADD COLUMN backout_count INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE held ADD COLUMN put INTEGER NOT NULL DEFAULT 0;";
// Version 7: long data in a table of their own. Messages stored before keep theirs in the row.
constexpr const char kAddPayloads[] =
    "CREATE TABLE IF NOT EXISTS payloads(id INTEGER PRIMARY KEY, data BLOB NOT NULL);"
    "ALTER TABLE messages ADD COLUMN payload INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE messages ADD COLUMN data_length INTEGER NOT NULL DEFAULT 0;";
constexpr const char kAddHeldPayloads[] =
    "ALTER TABLE held ADD COLUMN payload INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE held ADD COLUMN data_length INTEGER NOT NULL DEFAULT 0;";
// Version 8: InhibitGet and InhibitPut, and the owner of a temporary dynamic queue (0: none).
constexpr const char kAddInhibits[] =
    "ALTER TABLE queues ADD COLUMN inhibit_get INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE queues ADD COLUMN inhibit_put INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE queues ADD COLUMN owner INTEGER NOT NULL DEFAULT 0;";
// Version 10: the times of the last put and get (the table of open handles comes with kSchema).
constexpr const char kAddLastUse[] =
    "ALTER TABLE queues ADD COLUMN last_put_ms INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE queues ADD COLUMN last_get_ms INTEGER NOT NULL DEFAULT 0;";
// Version 11: messages held in place. The indexes are made again, partial, by kSchema.
constexpr const char kAddHolder[] =
    "ALTER TABLE messages ADD COLUMN holder INTEGER;"
    "ALTER TABLE messages ADD COLUMN put INTEGER NOT NULL DEFAULT 0;"
    "DROP INDEX IF EXISTS messages_order; DROP INDEX IF EXISTS messages_msg_id;"
    "DROP INDEX IF EXISTS messages_correl_id; DROP INDEX IF EXISTS messages_group;";
// What units of work of a store of versions 4 to 10 hold comes back into messages, under the
// same owners, whose death then backs it out as usual; new row ids, below every other. Rows of
// a queue deleted meanwhile go, with their payloads.
constexpr const char kMoveHeldBack[] =
    "DELETE FROM payloads WHERE id IN (SELECT payload FROM held WHERE payload != 0"
    " AND queue NOT IN (SELECT id FROM queues));"
    "INSERT INTO messages(id, queue, arrival, priority, msg_id, correl_id, group_id, seq,"
    " seg_offset, flags, persistence, stored_ms, descriptor, data, payload, data_length,"
    " backout_count, holder, put)"
    " SELECT (SELECT min(coalesce(min(id), 0), 0) FROM messages) - row_number() OVER"
    " (ORDER BY id), queue, arrival, priority, msg_id, correl_id, group_id, seq, seg_offset,"
    " flags, persistence, stored_ms, descriptor, data, payload, data_length, backout_count,"
    " owner, put FROM held WHERE queue IN (SELECT id FROM queues) ORDER BY id;"
    "DROP TABLE held;";

// Inside the write transaction: brings a store of schema `version` (1 ..) up to date; kSchema
// then adds what is missing (its statements leave existing tables and indexes be).
int Upgrade(Connection& db, int64_t version) {
    int r;
    {
        // Reset before what follows: a statement still running would keep DROP INDEX out.
        Stmt c(db.Prepare(kHasDefPersistence));
        if (!c) return db.ErrorCode();
        if ((r = c.Step()) != SQLITE_ROW) return r;
        if (c.Int(0) == 0 && (r = db.Exec(kAddDefPersistence)) != SQLITE_OK) return r;
    }
    if (version <= 2 && (r = db.Exec(kUpgradeIndexes)) != SQLITE_OK) return r;
    if (version <= 4 && (r = db.Exec(kDepthToBound)) != SQLITE_OK) return r;
    if (version <= 5 && (r = db.Exec(kAddBackouts)) != SQLITE_OK) return r;
    if (version >= 4 && version <= 5 && (r = db.Exec(kAddHeldBackouts)) != SQLITE_OK) return r;
    if (version <= 6 && (r = db.Exec(kAddPayloads)) != SQLITE_OK) return r;
    if (version >= 4 && version <= 6 && (r = db.Exec(kAddHeldPayloads)) != SQLITE_OK) return r;
    if (version <= 7 && (r = db.Exec(kAddInhibits)) != SQLITE_OK) return r;
    if (version <= 9 && (r = db.Exec(kAddLastUse)) != SQLITE_OK) return r;
    if (version <= 10 && (r = db.Exec(kAddHolder)) != SQLITE_OK) return r;
    if (version >= 4 && version <= 10 && (r = db.Exec(kMoveHeldBack)) != SQLITE_OK) return r;
    return SQLITE_OK;
}

// Appends the rows of kListSchema that `s` steps through; SQLITE_DONE at the end.
int ReadListing(sqlite3_stmt* s, std::vector<SchemaEntry>* out) {
    int r;
    auto text = [&](int col) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
        return p == nullptr ? std::string() : std::string(p, sqlite3_column_bytes(s, col));
    };
    while ((r = sqlite3_step(s)) == SQLITE_ROW) out->push_back({text(0), text(1), text(2)});
    return r;
}

// The store's own schema as SQLite lists it, made once in a database in memory. Each upgrade
// but one only adds entries, or drops one and makes it again under its own name, so every
// earlier version's listing is part of the current one, with the entries of kRetired.
// What stores of versions 4 to 10 hold and version 11 drops.
const SchemaEntry kRetired[] = {{"table", "held", "held"}, {"index", "held_owner", "held"}};

struct OwnSchema {
    std::vector<SchemaEntry> entries;
    std::string error;  // why it could not be made
};

const OwnSchema& Own() {
    static const OwnSchema own = [] {
        OwnSchema o;
        sqlite3* mem = nullptr;
        sqlite3_stmt* s = nullptr;
        int r = sqlite3_open_v2(":memory:", &mem, SQLITE_OPEN_READWRITE, nullptr);
        if (r == SQLITE_OK) r = sqlite3_exec(mem, kSchema, nullptr, nullptr, nullptr);
        if (r == SQLITE_OK) r = sqlite3_prepare_v2(mem, kListSchema, -1, &s, nullptr);
        if (r == SQLITE_OK && (r = ReadListing(s, &o.entries)) == SQLITE_DONE) r = SQLITE_OK;
        if (r != SQLITE_OK) o.error = mem != nullptr ? sqlite3_errmsg(mem) : sqlite3_errstr(r);
        sqlite3_finalize(s);
        sqlite3_close(mem);
        return o;
    }();
    return own;
}

}  // namespace

Status CheckSchema(Connection& db) {
    const OwnSchema& own = Own();
    if (!own.error.empty()) {
        db.set_error("cannot list the store's own schema: " + own.error);
        return Status::Error;
    }
    std::vector<SchemaEntry> found;
    int64_t version = 0;
    const Status st = db.Transact(false, "read the schema", [&] {
        found.clear();
        Stmt v(db.Prepare(kUserVersion));
        if (!v) return db.ErrorCode();
        int r = v.Step();
        if (r != SQLITE_ROW) return r;
        version = v.Int(0);
        Stmt s(db.Prepare(kListSchema));
        if (!s) return db.ErrorCode();
        r = ReadListing(s.get(), &found);
        return r == SQLITE_DONE ? SQLITE_OK : r;
    });
    if (st != Status::Ok) return st;
    // A newer store's own may hold more; PrepareSchema refuses it, saying so.
    if (version > kSchemaVersion) return Status::Ok;
    std::vector<SchemaEntry> known = own.entries;
    if (version < kSchemaVersion) known.insert(known.end(), std::begin(kRetired), std::end(kRetired));
    const std::vector<std::string> extra = ExtraSchemaEntries(found, known);
    if (extra.empty()) return Status::Ok;
    std::string line = "refusing the store " + db.path() + ": it holds what the store did not create:";
    for (size_t i = 0; i < extra.size(); ++i) line += (i == 0 ? " " : ", ") + extra[i];
    db.set_error(std::move(line));
    return Status::Error;
}

Status PrepareSchema(Connection& db) {
    Status outcome = Status::Ok;
    const Status st = db.Transact(true, "create the schema", [&] {
        Stmt v(db.Prepare(kUserVersion));
        if (!v) return db.ErrorCode();
        int r = v.Step();
        if (r != SQLITE_ROW) return r;
        const int64_t version = v.Int(0);
        sqlite3_reset(v.get());  // a statement still running would keep DROP INDEX out
        if (version == kSchemaVersion) return SQLITE_OK;
        if (version > kSchemaVersion) {
            db.set_error("the store was written by a newer version (schema " +
                         std::to_string(version) + ")");
            outcome = Status::Error;
            return kRollback;
        }
        if (version > 0 && (r = Upgrade(db, version)) != SQLITE_OK) return r;
        r = db.Exec(kSchema);
        if (r != SQLITE_OK) return r;
        return db.Exec(kSetUserVersion + std::to_string(kSchemaVersion));
    });
    return st != Status::Ok ? st : outcome;
}

}  // namespace zotmq::filestore
