// The file store's SQL, every statement by name, and the borrowed prepared statement (Stmt) that
// runs them. A session prepares each text once and keeps it (Connection::Prepare), so a
// statement's text is also its key: the texts here are the only ones a session runs, but for
// the schema and its upgrades (schema.cpp) and the statement a get builds for its match
// (MatchSql).
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "qmgr/store.h"

// An all-zero id (MQ's MQCI_NONE, MQGI_NONE) as SQL text: the partial indexes leave those out,
// and a query can use them only when it says so in these very words.
#define ZOT_NO_ID "X'000000000000000000000000000000000000000000000000'"

// The row id below which new messages go: row ids count down from -1 (0 means "no row" here),
// so that a new message goes to the first leaf of the table. Counting up, a put after messages
// that stay (for other hosts, say) finds the last leaf full and starts a leaf of its own for
// one message, which the get that takes it frees again, rewriting its neighbours and the
// database header: about ten page writes instead of four for each put and get. Stores of
// earlier versions hold positive ids, which new ones simply stay below.
#define ZOT_NEXT_ID "(SELECT min(coalesce(min(id), 0), 0) FROM messages)"
// The same for payloads, for the same reason.
#define ZOT_NEXT_PAYLOAD "(SELECT min(coalesce(min(id), 0), 0) FROM payloads)"

// The columns of a message as ReadMessage reads them (messages as m).
#define ZOT_COLUMNS                                                                            \
    "m.id, m.arrival, m.priority, m.msg_id, m.correl_id, m.group_id, m.seq, m.seg_offset, " \
    "m.flags, m.persistence, m.descriptor, CASE WHEN m.payload = 0 THEN m.data ELSE"       \
    " (SELECT p.data FROM payloads p WHERE p.id = m.payload) END, m.backout_count"

// The columns a put writes (not its row id, holder and put flag).
#define ZOT_PUT_COLUMNS                                                                        \
    "queue, arrival, priority, msg_id, correl_id, group_id, seq, seg_offset, flags, "       \
    "persistence, stored_ms, descriptor, data, payload, data_length"

// The length of a message's data (data_length is 0 in rows stored before version 7, whose data
// are all in the row).
#define ZOT_DATA_LENGTH "(CASE WHEN payload = 0 THEN length(data) ELSE data_length END)"

// A message stays in its row for its whole life: `holder` NULL while it is on its queue for
// every getter, else the owner of the unit of work that got it (put 0) or put it and has not
// committed (put 1). Every get, browse, purge and completeness test says "holder IS NULL" in
// these very words, which lets the partial indexes serve it.
#define ZOT_FREE "holder IS NULL"

// The messages on queue q that count in its depth: those on it and those put under syncpoint
// and not yet committed.
#define ZOT_DEPTH_OF(q)                                                                        \
    "((SELECT count(*) FROM messages WHERE queue = " q " AND " ZOT_FREE ") + (SELECT count(*)" \
    " FROM messages WHERE holder IS NOT NULL AND queue = " q " AND put = 1))"

namespace zotmq::filestore {

inline constexpr int kFlagsSegmentMask = kFlagSegment | kFlagLastSegment;

// Data up to this long stay in the message's row: with its other columns it still fits in one
// page (4 KiB), so a hold, commit or backout that copies the row copies no overflow page.
inline constexpr size_t kInlineData = 2048;

namespace sql {

// Transactions and the connection's settings.
inline constexpr const char kBegin[] = "BEGIN";
inline constexpr const char kBeginImmediate[] = "BEGIN IMMEDIATE";
inline constexpr const char kCommit[] = "COMMIT";
inline constexpr const char kRollbackTransaction[] = "ROLLBACK";
// A statement's copies of the pages it changes (its journal, for undoing it alone) stay in
// memory: in a file they cost a write of every page a long put reuses.
inline constexpr const char kTempStoreMemory[] = "PRAGMA temp_store=MEMORY";
inline constexpr const char kSyncFull[] = "PRAGMA synchronous=FULL";
inline constexpr const char kSyncNormal[] = "PRAGMA synchronous=NORMAL";
inline constexpr const char kWalMode[] = "PRAGMA journal_mode=WAL";
inline constexpr const char kJournalSizeLimit[] = "PRAGMA journal_size_limit=";  // + bytes
inline constexpr const char kSecureDeleteOff[] = "PRAGMA secure_delete=OFF";
inline constexpr const char kPageSize[] = "PRAGMA page_size";

// Queues.
// ?1 name, ?2 max depth, ?3 max length, ?4 default persistence, ?5 backout threshold, ?6
// backout queue, ?7 gets inhibited, ?8 puts inhibited; the attributes read in that order after
// the name. Define only: ?9 the owner of a temporary queue (0: a queue of no session's).
// A new queue's id is above every id the record of open handles still names, so that a handle
// left open on a queue deleted since never counts on a new one.
inline constexpr const char kDefineQueue[] =
    "INSERT INTO queues(id, name, max_depth, max_msg_length, def_persistence, backout_threshold,"
    " backout_queue, inhibit_get, inhibit_put, owner) VALUES(1 + max(coalesce((SELECT max(id)"
    " FROM queues), 0), coalesce((SELECT max(queue) FROM opens), 0)), ?1, ?2, ?3, ?4, ?5, ?6,"
    " ?7, ?8, ?9) ON CONFLICT(name) DO NOTHING";
inline constexpr const char kQueueAttrs[] =
    "SELECT max_depth, max_msg_length, def_persistence, backout_threshold, backout_queue,"
    " inhibit_get, inhibit_put FROM queues WHERE name = ?1";
inline constexpr const char kQueueId[] = "SELECT id FROM queues WHERE name = ?1";
inline constexpr const char kQueueToGet[] = "SELECT id, inhibit_get FROM queues WHERE name = ?1";
inline constexpr const char kAlterQueue[] =
    "UPDATE queues SET max_depth = ?2, max_msg_length = ?3, def_persistence = ?4,"
    " backout_threshold = ?5, backout_queue = ?6, inhibit_get = ?7, inhibit_put = ?8"
    " WHERE name = ?1";
inline constexpr const char kDeleteQueue[] = "DELETE FROM queues WHERE id = ?1";
inline constexpr const char kListQueues[] =
    "SELECT name, max_depth, max_msg_length, def_persistence, backout_threshold, backout_queue, "
    ZOT_DEPTH_OF("queues.id") ", inhibit_get, inhibit_put FROM queues ORDER BY name";
inline constexpr const char kCountMessages[] = "SELECT " ZOT_DEPTH_OF("?1");
// A deleted queue takes every message of its own, those units of work hold included.
inline constexpr const char kDeleteQueueAll[] = "DELETE FROM messages WHERE queue = ?1";
inline constexpr const char kDeleteQueueAllPayloads[] =
    "DELETE FROM payloads WHERE id IN (SELECT payload FROM messages WHERE queue = ?1"
    " AND payload != 0)";
inline constexpr const char kLowerDepthBound[] =
    "UPDATE queues SET depth_bound = depth_bound - ?2 WHERE id = ?1";

// Puts.
inline constexpr const char kQueueForPut[] =
    "SELECT id, max_depth, max_msg_length, depth_bound, next_arrival, inhibit_put FROM queues"
    " WHERE name = ?1";
// ?3 the put's time (ms since 1970): the row is written anyway.
inline constexpr const char kCountPut[] =
    "UPDATE queues SET depth_bound = ?2, next_arrival = next_arrival + 1, last_put_ms = ?3"
    " WHERE id = ?1";
// ?2 the get's time: written only when the time kept is a second old (or ahead of the clock),
// so that a get writes the queue's row at most once a second.
inline constexpr const char kNoteGet[] =
    "UPDATE queues SET last_get_ms = ?2 WHERE id = ?1"
    " AND (last_get_ms < ?2 - 999 OR last_get_ms > ?2)";
// ?1 data longer than kInlineData; its row id is the message's payload.
inline constexpr const char kInsertPayload[] =
    "INSERT INTO payloads(id, data) VALUES(" ZOT_NEXT_PAYLOAD " - 1, ?1)";
// ?13 the data in the row (empty with a payload), ?14 the payload or 0, ?15 the data's length,
// ?16 the owner of the unit of work a put under syncpoint belongs to (unbound: NULL, a put
// that is on its queue at once).
inline constexpr const char kInsertMessage[] =
    "INSERT INTO messages(id, " ZOT_PUT_COLUMNS ", holder, put)"
    " VALUES(" ZOT_NEXT_ID " - 1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12,"
    " ?13, ?14, ?15, ?16, ?16 IS NOT NULL)";

// Messages read and removed.
inline constexpr const char kMessage[] = "SELECT " ZOT_COLUMNS " FROM messages m WHERE m.id = ?1";
inline constexpr const char kBrowse[] =
    "SELECT " ZOT_COLUMNS
    " FROM messages m WHERE m.queue = ?1 AND m." ZOT_FREE
    " ORDER BY m.priority DESC, m.arrival";
// A message removed for good takes its payload with it (first, while its row says which).
inline constexpr const char kDeleteMessage[] = "DELETE FROM messages WHERE id = ?1";
inline constexpr const char kDeletePayloadOf[] =
    "DELETE FROM payloads WHERE id = (SELECT payload FROM messages WHERE id = ?1)";
// A purge leaves what units of work hold.
inline constexpr const char kDeleteQueueMessages[] =
    "DELETE FROM messages WHERE queue = ?1 AND " ZOT_FREE;
inline constexpr const char kDeleteQueuePayloads[] =
    "DELETE FROM payloads WHERE id IN (SELECT payload FROM messages WHERE queue = ?1 AND "
    ZOT_FREE " AND payload != 0)";
inline constexpr const char kDeleteAllPayloads[] = "DELETE FROM payloads";
inline constexpr const char kDeleteAllMessages[] = "DELETE FROM messages";
inline constexpr const char kDeleteAllQueues[] = "DELETE FROM queues";

// Segments of logical messages: one logical message (?2 its GroupId, zero or not, ?3 its
// MsgSeqNumber), and every segment of a queue that no unit of work holds a part of.
inline constexpr const char kSegmentsNoGroup[] =
    "SELECT seg_offset, " ZOT_DATA_LENGTH ", flags FROM messages"
    " WHERE queue = ?1 AND group_id = ?2 AND seq = ?3"
    " AND (flags & 6) != 0 AND " ZOT_FREE " ORDER BY seg_offset, arrival";
inline constexpr const char kSegmentsOfGroup[] =
    "SELECT seg_offset, " ZOT_DATA_LENGTH ", flags FROM messages"
    " WHERE queue = ?1 AND group_id = ?2 AND seq = ?3"
    " AND (flags & 6) != 0 AND group_id != " ZOT_NO_ID " AND " ZOT_FREE
    " ORDER BY seg_offset, arrival";
inline constexpr const char kSegmentsNotHeld[] =
    "SELECT id, group_id, seq, seg_offset, " ZOT_DATA_LENGTH ", flags, stored_ms"
    " FROM messages m"
    " WHERE queue = ?1 AND (flags & 6) != 0 AND " ZOT_FREE " AND NOT EXISTS (SELECT 1"
    " FROM messages h WHERE h.holder IS NOT NULL AND h.queue = m.queue"
    " AND h.group_id = m.group_id AND h.seq = m.seq)"
    " ORDER BY group_id, seq, seg_offset, arrival";
inline constexpr const char kSegmentMessages[] =
    "SELECT " ZOT_COLUMNS
    " FROM messages m WHERE m.queue = ?1 AND (m.flags & 6) != 0 AND m." ZOT_FREE
    " ORDER BY m.priority DESC, m.arrival";

// Units of work: owners and the messages they hold.
inline constexpr const char kInsertOwner[] = "INSERT INTO owners(pid) VALUES(?1)";
inline constexpr const char kDeleteOwner[] = "DELETE FROM owners WHERE id = ?1";
inline constexpr const char kDeleteOwnerOpens[] = "DELETE FROM opens WHERE owner = ?1";
// The temporary queues of owner ?1, with their messages, those in units of work included, in
// this order (the payloads first, while the rows say which).
#define ZOT_OWNERS_QUEUES "(SELECT id FROM queues WHERE owner = ?1)"
inline constexpr const char kDeleteOwnersQueuePayloads[] =
    "DELETE FROM payloads WHERE id IN (SELECT payload FROM messages WHERE queue IN "
    ZOT_OWNERS_QUEUES " AND payload != 0)";
inline constexpr const char kDeleteOwnersQueueMessages[] =
    "DELETE FROM messages WHERE queue IN " ZOT_OWNERS_QUEUES;
inline constexpr const char kDeleteOwnersQueues[] = "DELETE FROM queues WHERE owner = ?1";
inline constexpr const char kOwners[] = "SELECT id FROM owners";
// The messages owner ?1 holds: a get under syncpoint holds its row in place, and the commit or
// backout ends or releases it there, so that a message's row is written once for each.
inline constexpr const char kHoldMessage[] = "UPDATE messages SET holder = ?2 WHERE id = ?1";
// The payloads a commit ends (those of the messages the owner got), then their rows.
inline constexpr const char kDeleteCommittedPayloads[] =
    "DELETE FROM payloads WHERE id IN (SELECT payload FROM messages WHERE holder = ?1"
    " AND put = 0 AND payload != 0)";
inline constexpr const char kDeleteCommittedGets[] =
    "DELETE FROM messages WHERE holder = ?1 AND put = 0";
// The commit of what the owner put: on their queues where they were put, arrivals kept.
inline constexpr const char kCommitPuts[] =
    "UPDATE messages SET holder = NULL, put = 0 WHERE holder = ?1";
// The payloads a backout ends (those of the messages the owner put), then their rows.
inline constexpr const char kDeleteBackedOutPayloads[] =
    "DELETE FROM payloads WHERE id IN (SELECT payload FROM messages WHERE holder = ?1"
    " AND put = 1 AND payload != 0)";
inline constexpr const char kDeleteBackedOutPuts[] =
    "DELETE FROM messages WHERE holder = ?1 AND put = 1";
// Messages put under syncpoint were in the bound from their put on; those got come back to it.
inline constexpr const char kRaiseBoundsForHeld[] =
    "UPDATE queues SET depth_bound = depth_bound + (SELECT count(*) FROM messages h"
    " WHERE h.holder = ?1 AND h.put = 0 AND h.queue = queues.id)"
    " WHERE id IN (SELECT queue FROM messages WHERE holder = ?1 AND put = 0)";
// What the owner got goes back where it was (priority and arrival kept), counted once more.
inline constexpr const char kReleaseHeld[] =
    "UPDATE messages SET holder = NULL, backout_count = backout_count + 1 WHERE holder = ?1";

}  // namespace sql

inline bool IsZero(const Id24& id) {
    return std::all_of(id.begin(), id.end(), [](unsigned char c) { return c == 0; });
}

// A prepared statement borrowed from the session's cache; reset and unbound when released.
class Stmt {
public:
    explicit Stmt(sqlite3_stmt* s) : s_(s) {}
    ~Stmt() {
        if (s_ != nullptr) {
            sqlite3_reset(s_);
            sqlite3_clear_bindings(s_);
        }
    }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    explicit operator bool() const { return s_ != nullptr; }
    sqlite3_stmt* get() const { return s_; }

    void Bind(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); }
    void Bind(int i, const std::string& text) {
        sqlite3_bind_text64(s_, i, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
    }
    void BindBlob(int i, const void* p, size_t n) {
        // A zero-length blob still needs a non-null pointer, or SQLite binds NULL.
        static const char kEmpty = 0;
        sqlite3_bind_blob64(s_, i, n == 0 ? &kEmpty : p, n, SQLITE_STATIC);
    }
    void Bind(int i, const Id24& id) { BindBlob(i, id.data(), id.size()); }
    int Step() { return sqlite3_step(s_); }

    int64_t Int(int col) const { return sqlite3_column_int64(s_, col); }
    std::string Text(int col) const {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
        const int n = sqlite3_column_bytes(s_, col);
        return p == nullptr ? std::string() : std::string(p, static_cast<size_t>(n));
    }
    std::string Blob(int col) const {
        const auto* p = static_cast<const char*>(sqlite3_column_blob(s_, col));
        const int n = sqlite3_column_bytes(s_, col);
        return p == nullptr ? std::string() : std::string(p, static_cast<size_t>(n));
    }
    Id24 Id(int col) const {
        Id24 id{};
        const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(s_, col));
        const int n = sqlite3_column_bytes(s_, col);
        if (p != nullptr) {
            std::memcpy(id.data(), p, std::min<size_t>(id.size(), static_cast<size_t>(n)));
        }
        return id;
    }

private:
    sqlite3_stmt* s_;
};

// Reads a row selected with ZOT_COLUMNS; returns its row id.
int64_t ReadMessage(const Stmt& st, StoredMessage* m);

// The statement that lists the messages matching `m` on queue ?1 in get order (the ids and
// numbers follow as ?2.. in the order of the fields below). With complete_start_only it lists
// the candidates, whose logical messages the caller checks; otherwise only the first.
std::string MatchSql(const Match& m);
// Binds what MatchSql(m) asks for.
void BindMatch(Stmt& st, int64_t queue, const Match& m);

}  // namespace zotmq::filestore
