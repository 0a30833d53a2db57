// Row 14: 8 MiB messages made durable on both sides on the file store, through the module
// against bare SQLite doing the same durable work in the same run.
//
// fileseg/driver   PutComMessage then GetComMessage of an 8 MiB message of incompressible
//                  bytes, on a file-store queue defined persistent: 168 segments of 50000 bytes
//                  under one unit of work, taken back under another
// fileseg/bare     the same bytes as the same 168 rows of 50000 bytes, inserted in one
//                  transaction, then taken in one transaction by one DELETE ... RETURNING; WAL,
//                  synchronous=FULL on both commits, as the file store syncs a persistent commit,
//                  and the other settings the file store gives its connections
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/common.h"
#include "bench/module.h"
#include "bench/mqi_util.h"
#include "bench/sqlite_db.h"
#include "platform/ZOTComServices.h"

namespace zotbench {
namespace {

constexpr long kLarge = 8L << 20;
constexpr long kPiece = ZOTComMessage::ChunkSize;
constexpr int kWaitMs = 10000;
constexpr char kQm[] = "ZOTBENCH.QM";

const std::string& Data() {
    static const std::string data = Incompressible(static_cast<size_t>(kLarge));
    return data;
}

void DriverRow(benchmark::State& state) {
    StoreChoice choice;
    std::string error;
    const char* queueName = "BENCH.SEG";
    if (!choice.Use(StoreChoice::Kind::File) ||
        !PrepareQueue(kQm, queueName, &error, 1000000, true)) {
        state.SkipWithError((choice.Why() + error).c_str());
        return;
    }
    ZOTComByteMessageFactory factory;
    Connected c = ConnectModule(kQm, &factory);
    if (!c) {
        state.SkipWithError(c.error.c_str());
        return;
    }
    std::unique_ptr<ZOTComConnexion> conn(c.connexion);
    std::vector<char> queue(queueName, queueName + std::strlen(queueName) + 1);
    ZOTComByteMessage msg(Data().data(), kLarge);
    auto step = [&] {
        msg.Rewind();
        if (conn->PutComMessage(msg, queue.data(), const_cast<char*>(kBenchHost), nullptr) != 1) {
            return false;
        }
        std::unique_ptr<ZOTComMessage> got(conn->GetComMessage(queue.data(), kWaitMs, nullptr));
        return got != nullptr && got->TotalLength() == kLarge;
    };
    if (!RunSteps(state, step)) {
        state.SkipWithError("the 8 MiB message did not go through whole");
        return;
    }
    state.SetBytesProcessed(state.iterations() * kLarge);
}

class SegmentTable {
public:
    bool Open(const std::string& path, std::string* error) {
        const char* setup =
            "PRAGMA journal_mode=WAL;"
            "PRAGMA synchronous=FULL;"
            "PRAGMA secure_delete=OFF;"
            "PRAGMA temp_store=MEMORY;"
            "CREATE TABLE IF NOT EXISTS segments(id INTEGER PRIMARY KEY, queue INTEGER NOT NULL,"
            " msg_id BLOB NOT NULL, seq INTEGER NOT NULL, data BLOB NOT NULL);"
            "CREATE INDEX IF NOT EXISTS segments_msg_id ON segments(queue, msg_id, seq);";
        return db_.Open(path, setup, error) &&
               db_.Prep("INSERT INTO segments(queue, msg_id, seq, data) VALUES(1, ?1, ?2, ?3)",
                        &insert_, error) &&
               db_.Prep("DELETE FROM segments WHERE queue = 1 AND msg_id = ?1 RETURNING seq, data",
                        &take_, error) &&
               db_.Prep("BEGIN IMMEDIATE", &begin_, error) && db_.Prep("COMMIT", &commit_, error);
    }

    // The message in, one transaction; out again, another; false unless every byte came out.
    bool RoundTrip(const std::string& data, const unsigned char* id) {
        if (!Run(begin_)) return false;
        int seq = 0;
        for (size_t at = 0; at < data.size(); at += kPiece, ++seq) {
            const size_t n = std::min(data.size() - at, static_cast<size_t>(kPiece));
            sqlite3_bind_blob(insert_, 1, id, 24, SQLITE_STATIC);
            sqlite3_bind_int(insert_, 2, seq);
            sqlite3_bind_blob(insert_, 3, data.data() + at, static_cast<int>(n), SQLITE_STATIC);
            if (!Run(insert_)) return false;
        }
        if (!Run(commit_) || !Run(begin_)) return false;
        sqlite3_bind_blob(take_, 1, id, 24, SQLITE_STATIC);
        size_t bytes = 0;
        int rc;
        while ((rc = sqlite3_step(take_)) == SQLITE_ROW) {
            bytes += static_cast<size_t>(sqlite3_column_bytes(take_, 1));
            benchmark::DoNotOptimize(sqlite3_column_blob(take_, 1));
        }
        sqlite3_reset(take_);
        return rc == SQLITE_DONE && Run(commit_) && bytes == data.size();
    }

private:
    static bool Run(sqlite3_stmt* s) { return SqliteDb::Run(s); }

    SqliteDb db_;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* take_ = nullptr;
    sqlite3_stmt* begin_ = nullptr;
    sqlite3_stmt* commit_ = nullptr;
};

void BareRow(benchmark::State& state) {
    ScratchDir dir("sqlite-seg");
    SegmentTable db;
    std::string error;
    if (!dir.Ok() || !db.Open(dir.Path() + "/engine.db", &error)) {
        state.SkipWithError(("SQLite: " + error).c_str());
        return;
    }
    unsigned char id[24] = {};
    std::memcpy(id, kBenchHost, sizeof kBenchHost - 1);
    if (!RunSteps(state, [&] { return db.RoundTrip(Data(), id); })) {
        state.SkipWithError("SQLite round trip failed");
        return;
    }
    state.SetBytesProcessed(state.iterations() * kLarge);
}

}  // namespace

void Register() {
    const int iterations = Smoke() ? 1 : 20;
    benchmark::RegisterBenchmark("fileseg/driver", DriverRow)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(iterations);
    benchmark::RegisterBenchmark("fileseg/bare", BareRow)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(iterations);
}

}  // namespace zotbench

ZOTBENCH_MAIN(zotbench::Register)
