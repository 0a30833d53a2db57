// Row 6: the stores under the queue manager, each against the raw cost of its own engine.
//
// store/<store>/<persistence>   MQPUT of a 1 KB message (persistent or not) then the MQGET that
//                               takes it back, through libmqm, on the store named
// syncpoint/<store>             the non-persistent pair with the get under syncpoint and an
//                               MQCMIT after it, as the module receives (row 12, against
//                               store/<store>/nonpersistent)
// engine/memory/<persistence>   a mutex-guarded queue of byte strings: copy in, copy out
// engine/sqlite/<persistence>   a bare SQLite put transaction and get transaction of the same
//                               size, in WAL mode with the sync levels the file store uses
//                               (FULL for a persistent put, NORMAL otherwise)
// engine/libpq/<persistence>    a bare libpq INSERT round trip and DELETE ... RETURNING round
//                               trip of the same size (non-persistent: synchronous_commit off)
//
// procs/file/<persistence>/<N>  N processes on one queue of the file store, each putting 1 KB for
//                               a MsgId of its own and getting it back; figure: round trips
//                               per second of all of them together
// procs/sqlite/<persistence>/<N>  the same with N processes of the bare SQLite pair on one
//                               database (SQLite's own busy timeout for the waits)
// handles/disc/<N>              MQDISC of a connection holding N open handles (in-process
//                               store), only the MQDISC timed: handles given back per second
// handles/close/<N>             the same handles given back by an MQCLOSE each (row 13's
//                               baseline: the same work per handle, one call each)
// opens/<store>/input           MQOPEN of a queue for input then its MQCLOSE, which the store
//                               records for every process to count (MQINQ's open counts)
// opens/<store>/browse          the same with a browse handle, which is not recorded: the
//                               baseline, the look-up every open makes
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <libpq-fe.h>
#include <sqlite3.h>

#include "bench/common.h"
#include "bench/mqi_util.h"
#include "bench/sqlite_db.h"

namespace zotbench {
namespace {

constexpr long kSize = 1024;
constexpr int kWaitMs = 5000;
constexpr char kQm[] = "ZOTBENCH.QM";

// This is the last part of the row names that Register builds, so changing a word here renames the
// rows.
const char* PersistenceName(bool persistent) { return persistent ? "persistent" : "nonpersistent"; }

std::string Payload() { return std::string(static_cast<size_t>(kSize), 'p'); }

// Sets up in a fixed order: the store is chosen, the queue is made on it, then the connection
// opens that queue. A failure at any of these steps skips the row before anything is measured. The
// body of the measured loop is the lambda handed to RunSteps, and the totals are set only if every
// step succeeded.
void StoreRow(benchmark::State& state, StoreChoice::Kind kind, bool persistent,
              bool syncpoint) {
    // Declared before the connection, so it is destroyed after it: the choice of store outlasts
    // the MqConn that works on it.
    StoreChoice choice;
    if (!choice.Use(kind)) {
        state.SkipWithError(choice.Why().c_str());
        return;
    }
    // Each kind of row has a queue of its own. Syncpoint is tested first, so a syncpoint row gets
    // BENCH.STORE.S whatever its persistence; the others get P or N.
    const std::string queue =
        std::string("BENCH.STORE.") + (syncpoint ? "S" : persistent ? "P" : "N");
    std::string error;
    if (!PrepareQueue(kQm, queue, &error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    MqConn mq;
    if (!mq.Open(kQm, queue.c_str())) {
        state.SkipWithError(mq.error.c_str());
        return;
    }
    std::string data = Payload();
    std::vector<char> buffer(static_cast<size_t>(kSize) + 1);
    const MQLONG persistence = persistent ? MQPER_PERSISTENT : MQPER_NOT_PERSISTENT;
    auto pair = [&] {
        return PutThenGet(mq, kBenchHost, persistence, kWaitMs, data.data(), kSize,
                          buffer.data(), static_cast<long>(buffer.size()), syncpoint);
    };
    if (!RunSteps(state, pair)) {
        state.SkipWithError("MQPUT + MQGET failed");
        return;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * kSize);
}

// --- raw engines ----------------------------------------------------------------------------

void MemoryEngine(benchmark::State& state, bool) {
    std::mutex lock;
    std::deque<std::string> queue;
    std::string data = Payload();
    std::vector<char> buffer(static_cast<size_t>(kSize) + 1);
    for (auto _ : state) {
        {
            // The put and the get each take the lock in a scope of their own, so an iteration pays
            // for two lock and unlock pairs, as two separate calls would.
            std::lock_guard<std::mutex> hold(lock);
            queue.emplace_back(data);
        }
        std::string taken;
        {
            std::lock_guard<std::mutex> hold(lock);
            // The queue is empty at the start of each iteration, so the front is the string just
            // put and front() never meets an empty deque. The string is moved out under the lock;
            // the copy to the buffer is made after the lock is released.
            taken = std::move(queue.front());
            queue.pop_front();
        }
        std::memcpy(buffer.data(), taken.data(), taken.size());
        // Nothing reads the buffer afterwards, so without this the compiler could drop the copy
        // being measured.
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * kSize);
}

// One connection with its statements prepared once, used by the single-process row and by each
// child of the procs/sqlite rows. Open must succeed before Pair is called, since the statement
// pointers are null until then.
class Sqlite {
public:
    bool Open(const std::string& path, std::string* error) {
        // The pragmas the file store sets on its own connections too.
        const char* setup =
            "PRAGMA journal_mode=WAL;"
            "PRAGMA secure_delete=OFF;"
            "PRAGMA temp_store=MEMORY;"
            "CREATE TABLE IF NOT EXISTS messages(id INTEGER PRIMARY KEY, queue INTEGER NOT NULL,"
            " msg_id BLOB NOT NULL, data BLOB NOT NULL);"
            "CREATE INDEX IF NOT EXISTS messages_msg_id ON messages(queue, msg_id, id);";
        // The chain stops at the first failure, which leaves its text in error. The setup script
        // has to run first, because SQLite compiles each statement against the tables that exist
        // when it is prepared. Running it on a database that already has the schema is harmless:
        // the table and the index are made only if they do not exist.
        return db_.Open(path, setup, error) &&
               db_.Prep("INSERT INTO messages(queue, msg_id, data) VALUES(1, ?1, ?2)", &insert_,
                        error) &&
               db_.Prep("SELECT id, data FROM messages WHERE queue = 1 AND msg_id = ?1"
                        " ORDER BY id LIMIT 1",
                        &select_, error) &&
               db_.Prep("DELETE FROM messages WHERE id = ?1", &remove_, error) &&
               db_.Prep("BEGIN IMMEDIATE", &begin_, error) && db_.Prep("COMMIT", &commit_, error) &&
               db_.Prep("PRAGMA synchronous=FULL", &full_, error) &&
               db_.Prep("PRAGMA synchronous=NORMAL", &normal_, error);
    }

    // One put transaction and one get transaction; false on any failure.
    bool Pair(bool persistent, const std::string& data, const unsigned char* id,
              std::vector<char>* buffer) {
        // Run ahead of BEGIN because SQLite refuses to change the synchronous level inside a
        // transaction.
        if (!Run(persistent ? full_ : normal_)) return false;
        // BEGIN IMMEDIATE takes the write lock at once. With several processes the wait therefore
        // happens here, under the busy timeout of 60000 ms set in SqliteDb::Open, and not halfway
        // through the transaction.
        if (!Run(begin_)) return false;
        // SQLITE_STATIC makes SQLite keep the pointer and copy nothing, so id and data must stay
        // valid and unchanged while the statement runs. All 24 bytes are bound, zero padding
        // included, and the get must bind the same 24 to match.
        sqlite3_bind_blob(insert_, 1, id, 24, SQLITE_STATIC);
        sqlite3_bind_blob(insert_, 2, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
        if (!Run(insert_) || !Run(commit_)) return false;
        if (persistent && !Run(normal_)) return false;
        // The get reads and then deletes, so it too takes the write lock up front. No other
        // connection can remove the row between the SELECT and the DELETE, and a transaction that
        // began as a reader could be refused the lock without any wait when it came to write.
        if (!Run(begin_)) return false;
        sqlite3_bind_blob(select_, 1, id, 24, SQLITE_STATIC);
        // Stepped directly and not through Run, which resets the statement at once and would lose
        // the row before its columns are read.
        if (sqlite3_step(select_) != SQLITE_ROW) {
            sqlite3_reset(select_);
            return false;
        }
        const sqlite3_int64 row = sqlite3_column_int64(select_, 0);
        const int n = sqlite3_column_bytes(select_, 1);
        // The blob pointer is valid only until the statement is stepped or reset, so the copy
        // comes before the reset. The length is capped at the size of the buffer: 1024 bytes go
        // into a buffer of 1025.
        std::memcpy(buffer->data(), sqlite3_column_blob(select_, 1),
                    static_cast<size_t>(std::min<int>(n, static_cast<int>(buffer->size()))));
        sqlite3_reset(select_);
        // Deletes by the primary key just read, so exactly one row goes even if several share the
        // MsgId.
        sqlite3_bind_int64(remove_, 1, row);
        return Run(remove_) && Run(commit_);
    }

private:
    static bool Run(sqlite3_stmt* s) { return SqliteDb::Run(s); }

    // Owns the statements below and finalizes them when it is destroyed; the pointers are only
    // borrowed and must not be finalized here.
    SqliteDb db_;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* select_ = nullptr;
    sqlite3_stmt* remove_ = nullptr;
    sqlite3_stmt* begin_ = nullptr;
    sqlite3_stmt* commit_ = nullptr;
    sqlite3_stmt* full_ = nullptr;
    sqlite3_stmt* normal_ = nullptr;
};

void SqliteEngine(benchmark::State& state, bool persistent) {
    ScratchDir dir("sqlite");
    // Declared after the scratch directory, so the database is closed before the directory object
    // is destroyed.
    Sqlite db;
    std::string error;
    if (!dir.Ok() || !db.Open(dir.Path() + "/engine.db", &error)) {
        state.SkipWithError(("SQLite: " + error).c_str());
        return;
    }
    std::string data = Payload();
    unsigned char id[24] = {};
    // Copies the host name without its terminator and leaves the rest of the 24 bytes zero. The
    // name must therefore be no longer than 24 characters.
    std::memcpy(id, kBenchHost, sizeof kBenchHost - 1);
    std::vector<char> buffer(static_cast<size_t>(kSize) + 1);
    for (auto _ : state) {
        if (!db.Pair(persistent, data, id, &buffer)) {
            state.SkipWithError("SQLite put/get failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * kSize);
}

// --- several processes on one queue -----------------------------------------------------------

// Runs `body(index)` in `n` child processes that start together; the time is from the start
// until the last has ended. False when a child failed (or could not be made).
template <class Body>
bool InProcesses(int n, Body&& body, double* seconds) {
    // Two pipes make the starting line. Each child writes one byte to ready when it is prepared,
    // then blocks reading one byte from go, which the parent writes only after it has collected
    // the ready bytes.
    int ready[2], go[2];
    if (pipe(ready) != 0) return false;
    if (pipe(go) != 0) {
        close(ready[0]);
        close(ready[1]);
        return false;
    }
    std::vector<pid_t> kids;
    for (int i = 0; i < n; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            // The child gives up its copy of the write end of go. If the parent ends before the
            // start, the read below then returns end of file and the child exits with 3 instead of
            // waiting for ever.
            close(go[1]);
            // The body connects and prepares, says so, waits for the start, then works.
            auto started = [&] {
                char c = 'r';
                if (write(ready[1], &c, 1) != 1) _exit(3);
                if (read(go[0], &c, 1) != 1) _exit(3);
            };
            // The body's result becomes the exit status, which is all the parent learns of it.
            // _exit skips the exit handlers and the flushing of stdio buffers copied from the
            // parent, which could otherwise print the parent's pending output twice.
            _exit(body(i, started) ? 0 : 1);
        }
        // When a fork fails no more are tried, but the children already made are still started and
        // waited for. The count check below then turns the result to false.
        if (pid < 0) break;
        kids.push_back(pid);
    }
    close(ready[1]);
    close(go[0]);
    bool ok = static_cast<int>(kids.size()) == n;
    for (size_t i = 0; i < kids.size(); ++i) {
        char c = 0;
        if (read(ready[0], &c, 1) != 1) ok = false;
    }
    // The clock starts once the ready bytes are in, so forking, connecting and preparing are left
    // out of the time.
    const auto t0 = Clock::now();
    // One byte for each child, since each reads exactly one: four children are released by "gggg"
    // in a single write.
    const std::string start(kids.size(), 'g');
    if (write(go[1], start.data(), start.size()) != static_cast<ssize_t>(start.size())) ok = false;
    close(go[1]);
    // Waiting in order of creation still measures up to the last to end, because a child that
    // finished early simply stays waitable until its turn. A child killed by a signal counts as
    // failed, as does one with a nonzero status.
    for (pid_t pid : kids) {
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ok = false;
    }
    *seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    close(ready[0]);
    return ok;
}

// The parent prepares the shared queue or database once, then each iteration forks n new children
// that open connections of their own and do `rounds` pairs each. The time reported is the one
// InProcesses measures, not the length of the iteration.
void ProcessesRow(benchmark::State& state, bool file, bool persistent, int n) {
    const long rounds = Scaled(300, 3);
    StoreChoice choice;
    ScratchDir dir("procs");
    std::string error;
    const std::string queue = "BENCH.PROCS";
    if (file) {
        if (!choice.Use(StoreChoice::Kind::File) || !PrepareQueue(kQm, queue, &error)) {
            state.SkipWithError(error.empty() ? choice.Why().c_str() : error.c_str());
            return;
        }
    } else if (!dir.Ok()) {
        state.SkipWithError("cannot make a scratch directory");
        return;
    } else {
        // The block closes this connection before any fork. That matters, because a SQLite
        // connection must not be carried into a child process.
        Sqlite db;  // makes the schema before the processes race for it
        if (!db.Open(dir.Path() + "/engine.db", &error)) {
            state.SkipWithError(("SQLite: " + error).c_str());
            return;
        }
    }
    const std::string data = Payload();
    const MQLONG persistence = persistent ? MQPER_PERSISTENT : MQPER_NOT_PERSISTENT;
    // Runs in the forked child, where the captured references lead to the child's own copy of the
    // parent's memory. Each branch connects first, calls started() once, then loops; work placed
    // before started() is not timed.
    auto child = [&](int index, const auto& started) {
        char host[24];
        // Index 7 gives "PROC007". The name is different for each child and serves as its MsgId,
        // so a child takes back only the messages it put itself, although all share one queue.
        std::snprintf(host, sizeof host, "PROC%03d", index);
        std::vector<char> buffer(static_cast<size_t>(kSize) + 1);
        if (file) {
            MqConn mq;
            if (!mq.Open(kQm, queue.c_str())) return false;
            started();
            for (long i = 0; i < rounds; ++i) {
                if (!PutThenGet(mq, host, persistence, kWaitMs, data.data(), kSize,
                                buffer.data(), static_cast<long>(buffer.size()))) {
                    return false;
                }
            }
            return true;
        }
        Sqlite db;
        std::string why;
        if (!db.Open(dir.Path() + "/engine.db", &why)) return false;
        unsigned char id[24] = {};
        // Copies the seven characters of the name; the other 17 bytes stay zero, as the fixed
        // 24-byte binding in Pair expects.
        std::memcpy(id, host, std::strlen(host));
        started();
        for (long i = 0; i < rounds; ++i) {
            if (!db.Pair(persistent, data, id, &buffer)) return false;
        }
        return true;
    };
    for (auto _ : state) {
        double seconds = 0;
        if (!InProcesses(n, child, &seconds)) {
            state.SkipWithError("a process failed its puts and gets");
            break;
        }
        state.SetIterationTime(seconds);
    }
    // Counts the pairs of all the children: 4 processes with 300 rounds each make 1200 items per
    // iteration.
    state.SetItemsProcessed(state.iterations() * n * rounds);
    state.counters["processes"] = n;
}

// Creates a table of its own, prepares the two statements on it, and runs one put and one get per
// iteration. Neither is inside a BEGIN, so each is a transaction of its own that commits before
// its result is returned.
void LibpqEngine(benchmark::State& state, bool persistent) {
    if (EnvOr("PGHOST", "").empty()) {
        state.SkipWithError("no PostgreSQL server (PGHOST unset; run scripts/pg-start.sh)");
        return;
    }
    PGconn* pg = PQconnectdb("");
    auto finish = [&] { PQfinish(pg); };
    if (PQstatus(pg) != CONNECTION_OK) {
        // The message text belongs to the connection, so it is copied into a string before
        // PQfinish frees it. A connection that failed still has to be finished.
        std::string why = std::string("libpq: ") + PQerrorMessage(pg);
        finish();
        state.SkipWithError(why.c_str());
        return;
    }
    auto exec = [&](const char* sql) {
        // PQexec accepts several statements in one string, runs them as one transaction and
        // returns the result of the last, or of the one that failed. The table creation below
        // relies on this.
        PGresult* r = PQexec(pg, sql);
        bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
        PQclear(r);
        return ok;
    };
    // Both tables are ordinary logged ones; what separates the two rows is the synchronous_commit
    // setting of the session. With it off, a commit returns without waiting for its log record to
    // reach the disk.
    const char* table = persistent ? "zotbench_engine_p" : "zotbench_engine_n";
    std::string create = std::string("DROP TABLE IF EXISTS ") + table + "; CREATE TABLE " +
                         table +
                         "(id BIGSERIAL PRIMARY KEY, queue INTEGER NOT NULL,"
                         " msg_id BYTEA NOT NULL, data BYTEA NOT NULL);"
                         "CREATE INDEX ON " + table + "(queue, msg_id, id);";
    if (!exec(create.c_str()) ||
        !exec(persistent ? "SET synchronous_commit = on" : "SET synchronous_commit = off")) {
        std::string why = std::string("libpq: ") + PQerrorMessage(pg);
        finish();
        state.SkipWithError(why.c_str());
        return;
    }
    std::string insert = std::string("INSERT INTO ") + table +
                         "(queue, msg_id, data) VALUES(1, $1, $2)";
    // The inner SELECT narrows the delete to the one oldest row of this MsgId, and passes over
    // rows that another session has locked instead of waiting for them.
    std::string take = std::string("DELETE FROM ") + table + " WHERE id = (SELECT id FROM " +
                       table +
                       " WHERE queue = 1 AND msg_id = $1 ORDER BY id LIMIT 1"
                       " FOR UPDATE SKIP LOCKED) RETURNING data";
    // No parameter types are given, so the server infers them from the columns. The table must
    // exist by now for that to work.
    PGresult* r1 = PQprepare(pg, "put", insert.c_str(), 2, nullptr);
    PGresult* r2 = PQprepare(pg, "get", take.c_str(), 1, nullptr);
    bool prepared = PQresultStatus(r1) == PGRES_COMMAND_OK &&
                    PQresultStatus(r2) == PGRES_COMMAND_OK;
    PQclear(r1);
    PQclear(r2);
    if (!prepared) {
        std::string why = std::string("libpq: ") + PQerrorMessage(pg);
        finish();
        state.SkipWithError(why.c_str());
        return;
    }
    std::string data = Payload();
    char id[24] = {};
    std::memcpy(id, kBenchHost, sizeof kBenchHost - 1);
    std::vector<char> buffer(static_cast<size_t>(kSize) + 1);
    const char* putValues[2] = {id, data.data()};
    const int putLengths[2] = {24, static_cast<int>(data.size())};
    // Binary format is needed because the lengths are ignored for text parameters, and a text
    // value would end at the first zero byte, such as those that pad the id.
    const int binary[2] = {1, 1};
    for (auto _ : state) {
        PGresult* p = PQexecPrepared(pg, "put", 2, putValues, putLengths, binary, 1);
        bool ok = PQresultStatus(p) == PGRES_COMMAND_OK;
        PQclear(p);
        // Uses the same arrays as the put, but with a count of 1 only the first entry, the id, is
        // sent. The last argument asks for the data back in binary, so the length read below is
        // the number of message bytes.
        PGresult* g = PQexecPrepared(pg, "get", 1, putValues, putLengths, binary, 1);
        // The get is run even if the put failed, so its outcome is joined to the put's. Exactly
        // one row must come back; an empty result is a failure, although the server reports it as
        // a successful query.
        ok = ok && PQresultStatus(g) == PGRES_TUPLES_OK && PQntuples(g) == 1;
        if (ok) {
            const int n = PQgetlength(g, 0, 0);
            // PQgetvalue points into the result, so the copy has to precede PQclear.
            std::memcpy(buffer.data(), PQgetvalue(g, 0, 0),
                        static_cast<size_t>(std::min<int>(n, static_cast<int>(buffer.size()))));
        }
        PQclear(g);
        if (!ok) {
            state.SkipWithError("libpq put/get failed");
            break;
        }
    }
    // Reached after a failed iteration too, since the loop breaks instead of returning, so the
    // table is dropped and the connection finished either way.
    exec((std::string("DROP TABLE IF EXISTS ") + table).c_str());
    finish();
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * kSize);
}

// Opens `n` handles on one connection, then gives them back: by MQDISC (`close_each` false) or
// by an MQCLOSE of each (then MQDISC, untimed). Only the giving back is timed.
void HandlesRow(benchmark::State& state, long n, bool close_each) {
    StoreChoice choice;
    std::string error;
    const char* queue = "BENCH.HANDLES";
    if (!choice.Use(StoreChoice::Kind::Memory) || !PrepareQueue(kQm, queue, &error)) {
        state.SkipWithError(choice.Why().empty() ? error.c_str() : choice.Why().c_str());
        return;
    }
    // Set before the MQCONN in the loop and removed after the last iteration, so that rows run
    // later in the same process do not inherit it.
    setenv("ZOTMQ_MAX_HANDLES", std::to_string(n).c_str(), 1);
    MQOD od = MQOD_DEFAULT;
    std::memcpy(od.ObjectName, queue, std::strlen(queue));
    std::vector<MQHOBJ> handles(static_cast<size_t>(n));
    for (auto _ : state) {
        MQHCONN h = MQHC_UNUSABLE_HCONN;
        MQLONG cc = 0, reason = 0;
        MQCONN(const_cast<char*>(kQm), &h, &cc, &reason);
        // A failed MQCONN leaves cc at MQCC_FAILED, so no open is tried. A failed open ends the
        // loop at once, which keeps its reason code for the message below.
        for (long i = 0; i < n && cc != MQCC_FAILED; ++i) {
            MQOPEN(h, &od, MQOO_OUTPUT, &handles[static_cast<size_t>(i)], &cc, &reason);
        }
        if (cc == MQCC_FAILED) {
            state.SkipWithError(("MQCONN or MQOPEN failed with reason " + std::to_string(reason)).c_str());
            break;
        }
        // Taken after the connection and all n opens are made, so none of that enters the figure.
        const auto start = std::chrono::steady_clock::now();
        if (close_each) {
            for (MQHOBJ& o : handles) MQCLOSE(h, &o, MQCO_NONE, &cc, &reason);
        } else {
            // MQDISC closes whatever handles the connection still holds, so this one call stands
            // against the n calls of the other branch.
            MQDISC(&h, &cc, &reason);
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        // In the other mode the connection is already gone. Here it still has to be ended, after
        // the time has been recorded.
        if (close_each) MQDISC(&h, &cc, &reason);
    }
    unsetenv("ZOTMQ_MAX_HANDLES");
    // Counts handles, not iterations: 20 iterations with 1000 handles give 20000 items.
    state.SetItemsProcessed(state.iterations() * n);
}

// An MQOPEN with `options` and its MQCLOSE on one connection, each pair timed.
void OpensRow(benchmark::State& state, StoreChoice::Kind kind, MQLONG options) {
    StoreChoice choice;
    std::string error;
    const char* queue = "BENCH.OPENS";
    if (!choice.Use(kind) || !PrepareQueue(kQm, queue, &error)) {
        state.SkipWithError(choice.Why().empty() ? error.c_str() : choice.Why().c_str());
        return;
    }
    MQHCONN h = MQHC_UNUSABLE_HCONN;
    MQLONG cc = 0, reason = 0;
    // The result is not checked here but inside the loop: a failure stays in cc, both calls of the
    // first iteration are passed over, and the row is skipped with the reason of the MQCONN.
    MQCONN(const_cast<char*>(kQm), &h, &cc, &reason);
    MQOD od = MQOD_DEFAULT;
    std::memcpy(od.ObjectName, queue, std::strlen(queue));
    for (auto _ : state) {
        // Made anew for each pair, because MQCLOSE sets the handle it is given to the unusable
        // value.
        MQHOBJ o = MQHO_UNUSABLE_HOBJ;
        if (cc != MQCC_FAILED) MQOPEN(h, &od, options, &o, &cc, &reason);
        if (cc != MQCC_FAILED) MQCLOSE(h, &o, MQCO_NONE, &cc, &reason);
        if (cc == MQCC_FAILED) {
            state.SkipWithError(("MQCONN, MQOPEN or MQCLOSE failed with reason " + std::to_string(reason)).c_str());
            break;
        }
    }
    MQDISC(&h, &cc, &reason);
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

// Builds each name and its arguments together, so the two must be changed together. Rows that set
// their own iteration time use manual time; the others use elapsed time, as waiting for a disk or
// a server would hardly show in CPU time.
void Register() {
    using Kind = StoreChoice::Kind;
    for (bool persistent : {true, false}) {
        for (Kind kind : {Kind::Memory, Kind::File, Kind::Postgres}) {
            std::string name = std::string("store/") + StoreChoice::Name(kind) + "/" +
                               PersistenceName(persistent);
            benchmark::RegisterBenchmark(name.c_str(), StoreRow, kind, persistent, false)
                ->Unit(benchmark::kMicrosecond)
                ->UseRealTime();
        }
        // Done on one of the two passes only, so that each syncpoint row is registered once.
        if (!persistent) {
            for (Kind kind : {Kind::Memory, Kind::File, Kind::Postgres}) {
                std::string name = std::string("syncpoint/") + StoreChoice::Name(kind);
                benchmark::RegisterBenchmark(name.c_str(), StoreRow, kind, false, true)
                    ->Unit(benchmark::kMicrosecond)
                    ->UseRealTime();
            }
        }
        const std::string p = PersistenceName(persistent);
        benchmark::RegisterBenchmark(("engine/memory/" + p).c_str(), MemoryEngine, persistent)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("engine/sqlite/" + p).c_str(), SqliteEngine, persistent)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("engine/libpq/" + p).c_str(), LibpqEngine, persistent)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
    }
    for (Kind kind : {Kind::Memory, Kind::File, Kind::Postgres}) {
        // Each name is paired with the MQOPEN option it stands for, and OpensRow receives only the
        // option.
        for (const auto& [what, options] : {std::pair<const char*, MQLONG>{"input", MQOO_INPUT_SHARED},
                                            std::pair<const char*, MQLONG>{"browse", MQOO_BROWSE}}) {
            const std::string name = std::string("opens/") + StoreChoice::Name(kind) + "/" + what;
            benchmark::RegisterBenchmark(name.c_str(), OpensRow, kind, options)
                ->Unit(benchmark::kMicrosecond)
                ->UseRealTime();
        }
    }
    for (long n : {1000L, 100000L}) {
        for (bool close_each : {false, true}) {
            const std::string name =
                std::string("handles/") + (close_each ? "close/" : "disc/") + std::to_string(n);
            // The iteration count is fixed, so the library does not search for one by rerunning
            // the row, which would repeat the untimed opens, up to 100000 of them per iteration.
            benchmark::RegisterBenchmark(name.c_str(), HandlesRow, n, close_each)
                ->Unit(benchmark::kMillisecond)
                ->UseManualTime()
                ->Iterations(Smoke() ? 1 : 20);
        }
    }
    for (bool persistent : {true, false}) {
        for (int n : {4, 16, 32}) {
            for (bool file : {true, false}) {
                const std::string name = std::string("procs/") + (file ? "file/" : "sqlite/") +
                                         PersistenceName(persistent) + "/" + std::to_string(n);
                // Manual time is required here because ProcessesRow reports the time from the
                // start signal. The three process counts, two kinds and two persistences make
                // twelve rows.
                benchmark::RegisterBenchmark(name.c_str(), ProcessesRow, file, persistent, n)
                    ->Unit(benchmark::kMillisecond)
                    ->UseManualTime()
                    ->Iterations(Smoke() ? 1 : 3);
            }
        }
    }
}

}  // namespace zotbench

ZOTBENCH_MAIN(zotbench::Register)
