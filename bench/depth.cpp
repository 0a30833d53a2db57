// Row 5: cost as the queue grows. A queue holds 0, 1 000, 10 000 or 100 000 messages for other
// hosts; each iteration puts one message for this host through the module and times the
// GetComMessage that takes it (the messages for others stay). It should not grow with depth.
// The queue is filled once per store and topped up from one depth to the next.
//
// Row 5b (PostgreSQL): a backlog behind a session that started on an empty queue.
// backlog/pg/prepared_on_empty  a connection that made its gets while the queue was empty (and
//                               its tables analysed so, as autovacuum leaves a drained queue),
//                               then gets one message at a time (MQGET by nothing, no wait, no
//                               syncpoint) from the 100 000 another connection put meanwhile
// backlog/pg/fresh              the same gets by a connection made once the backlog is there
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <libpq-fe.h>

#include "bench/common.h"
#include "bench/module.h"
#include "bench/mqi_util.h"
#include "platform/ZOTComServices.h"
#include "qmgr/admin.h"

namespace zotbench {
namespace {

constexpr char kQm[] = "ZOTBENCH.DEPTH";
constexpr char kQueue[] = "BENCH.DEPTH";
constexpr long kSize = 256;
constexpr int kWaitMs = 5000;
constexpr long kDeepest = 100000;
// A fill that takes longer than this is stopped and the deeper rows are skipped.
constexpr double kFillBudgetSeconds = 120;

// One store's queue, kept across the depths of that store.
struct Filled {
    std::unique_ptr<StoreChoice> choice;
    std::unique_ptr<MqConn> filler;
    long others = 0;
    double fillSeconds = 0;
    std::string error;
};

Filled& For(StoreChoice::Kind kind) {
    static std::map<StoreChoice::Kind, Filled> stores;
    return stores[kind];
}

// The server's tables as autovacuum leaves them once it has caught up with the fill (and with
// the rows an earlier run purged, which every scan would otherwise step over); without this
// the figures depend on whether autovacuum happened to run in between. The same libpq settings
// reach the same database as the store's own sessions.
void AnalyzeServer() {
    PGconn* pg = PQconnectdb("");
    if (PQstatus(pg) == CONNECTION_OK) PQclear(PQexec(pg, "VACUUM (ANALYZE)"));
    PQfinish(pg);
}

// Tops the queue up to `target` messages for other hosts (non-persistent, 256 bytes, spread
// over 100 host names). False with `error` on failure or when the fill budget is spent.
bool TopUp(Filled& f, StoreChoice::Kind kind, long target) {
    if (!f.choice) {
        f.choice = std::make_unique<StoreChoice>();
        if (!f.choice->Use(kind)) {
            f.error = f.choice->Why();
            return false;
        }
        if (!PrepareQueue(kQm, kQueue, &f.error)) return false;
    } else if (!f.error.empty()) {
        return false;
    } else {
        f.choice->Use(kind);  // this store again for the connections made next
    }
    if (!f.filler) {
        f.filler = std::make_unique<MqConn>();
        if (!f.filler->Open(kQm, kQueue)) {
            f.error = f.filler->error;
            return false;
        }
    }
    std::string data(static_cast<size_t>(kSize), 'o');
    const auto start = Clock::now();
    char host[32];
    while (f.others < target) {
        std::snprintf(host, sizeof host, "OTHER%03ld", f.others % 100);
        MQMD md;
        MQPMO pmo;
        MQLONG cc = 0, rc = 0;
        SendDescriptors(host, MQPER_NOT_PERSISTENT, &md, &pmo);
        MQPUT(f.filler->hconn, f.filler->hobj, &md, &pmo, static_cast<MQLONG>(kSize), data.data(),
              &cc, &rc);
        if (cc == MQCC_FAILED) {
            f.error = "filling the queue: MQPUT failed with reason " + std::to_string(rc) +
                      " at depth " + std::to_string(f.others);
            return false;
        }
        ++f.others;
        if ((f.others & 1023) == 0 &&
            std::chrono::duration<double>(Clock::now() - start).count() > kFillBudgetSeconds) {
            f.error = "filling the queue took over " + std::to_string(int(kFillBudgetSeconds)) +
                      " s by depth " + std::to_string(f.others);
            return false;
        }
    }
    f.fillSeconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (kind == StoreChoice::Kind::Postgres) AnalyzeServer();
    return true;
}

void Depth(benchmark::State& state, StoreChoice::Kind kind, long others) {
    Filled& f = For(kind);
    const long target = Scaled(others, std::min(others, 100L));
    if (!TopUp(f, kind, target)) {
        state.SkipWithError(f.error.c_str());
        return;
    }
    ZOTComByteMessageFactory factory;
    Connected c = ConnectModule(kQm, &factory);
    if (!c) {
        state.SkipWithError(c.error.c_str());
        return;
    }
    std::unique_ptr<ZOTComConnexion> conn(c.connexion);
    std::vector<char> queue(kQueue, kQueue + sizeof kQueue);
    std::vector<char> payload(static_cast<size_t>(kSize), 'm');
    ZOTComByteMessage msg(payload.data(), kSize);
    auto once = [&](double* micros) {
        msg.Rewind();
        conn->PutComMessage(msg, queue.data(), const_cast<char*>(kBenchHost), nullptr);
        const auto t0 = Clock::now();
        ZOTComMessage* got = conn->GetComMessage(queue.data(), kWaitMs, nullptr);
        *micros = MicrosSince(t0);
        delete got;
        return got != nullptr;
    };
    double us = 0;
    if (!once(&us)) {
        state.SkipWithError("the message for this host did not come back");
        return;
    }
    Latencies lat;
    for (auto _ : state) {
        if (!once(&us)) {
            state.SkipWithError("the message for this host did not come back");
            break;
        }
        lat.Add(us);
        state.SetIterationTime(us / 1e6);
    }
    lat.Report(state);
    state.SetItemsProcessed(state.iterations());
    state.counters["others"] = static_cast<double>(f.others);
    state.counters["fill_s"] = f.fillSeconds;
    if (others == kDeepest) {
        // The deepest row is the last of its store: leave nothing behind in a database. A queue
        // still open is not purged: the handles close first, and a later row fills it afresh.
        conn.reset();
        f.filler.reset();
        f.others = 0;
        int64_t removed = 0;
        zotmq::admin::PurgeQueue(kQm, kQueue, &removed);
    }
}

constexpr char kBacklogQueue[] = "BENCH.BACKLOG";

// MQGET of the first message, whatever it is: no wait, no syncpoint. False when none came.
bool GetFirst(const MqConn& c, std::vector<char>* buffer) {
    MQMD md = MQMD_DEFAULT;
    MQGMO gmo = MQGMO_DEFAULT;
    gmo.Options = MQGMO_NO_WAIT | MQGMO_NO_SYNCPOINT | MQGMO_ACCEPT_TRUNCATED_MSG;
    MQLONG got = 0, cc = 0, rc = 0;
    MQGET(c.hconn, c.hobj, &md, &gmo, static_cast<MQLONG>(buffer->size()), buffer->data(), &got, &cc, &rc);
    return cc != MQCC_FAILED;
}

// The connection that started on the backlog's queue empty, kept from one row to the next.
struct Backlog {
    std::unique_ptr<StoreChoice> choice;
    std::unique_ptr<MqConn> early;
    long depth = 0;
    std::string error;
};

// Puts non-persistent 256-byte messages until the queue holds `target` of them (one put per
// message, as hosts put them), over a connection of its own: on a thread of its own, since a
// second MQCONN on one thread is the same connection.
bool FillBacklog(long target, long* depth, double* seconds, std::string* error) {
    const auto start = Clock::now();
    std::thread filler([&] {
        MqConn putter;
        if (!putter.Open(kQm, kBacklogQueue)) {
            *error = putter.error;
            return;
        }
        std::string data(static_cast<size_t>(kSize), 'b');
        for (; *depth < target; ++*depth) {
            MQMD md;
            MQPMO pmo;
            MQLONG cc = 0, rc = 0;
            SendDescriptors("OTHER", MQPER_NOT_PERSISTENT, &md, &pmo);
            MQPUT(putter.hconn, putter.hobj, &md, &pmo, static_cast<MQLONG>(kSize), data.data(), &cc, &rc);
            if (cc == MQCC_FAILED) {
                *error = "filling the backlog: MQPUT failed with reason " + std::to_string(rc);
                return;
            }
        }
    });
    filler.join();
    *seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return error->empty();
}

void BacklogRow(benchmark::State& state, bool prepared_on_empty) {
    static Backlog b;
    const long deep = Scaled(kDeepest, 1000);
    if (!b.choice) {
        b.choice = std::make_unique<StoreChoice>();
        if (!b.choice->Use(StoreChoice::Kind::Postgres)) b.error = b.choice->Why();
    }
    if (!b.error.empty()) {
        state.SkipWithError(b.error.c_str());
        return;
    }
    b.choice->Use(StoreChoice::Kind::Postgres);
    if (prepared_on_empty) {
        b.early.reset();
        if (!PrepareQueue(kQm, kBacklogQueue, &b.error)) {
            state.SkipWithError(b.error.c_str());
            return;
        }
        b.depth = 0;
        AnalyzeServer();
        b.early = std::make_unique<MqConn>();
        if (!b.early->Open(kQm, kBacklogQueue)) {
            state.SkipWithError(b.early->error.c_str());
            return;
        }
        // More gets than the server's five custom plans: from then on it may keep one plan.
        std::vector<char> none(16);
        for (int i = 0; i < 10; ++i) GetFirst(*b.early, &none);
    } else {
        b.early.reset();  // this thread's next MQCONN is then a connection of its own
        // Like the other row, on tables vacuumed before the fill: what that row (or the last
        // repetition's purge) took leaves dead index entries where the gets start.
        AnalyzeServer();
    }
    double fill_s = 0;
    if (!FillBacklog(deep, &b.depth, &fill_s, &b.error)) {
        state.SkipWithError(b.error.c_str());
        return;
    }
    std::unique_ptr<MqConn> fresh;
    MqConn* getter = b.early.get();
    if (getter == nullptr) {
        fresh = std::make_unique<MqConn>();
        if (!fresh->Open(kQm, kBacklogQueue)) {
            state.SkipWithError(fresh->error.c_str());
            return;
        }
        getter = fresh.get();
    }
    std::vector<char> buffer(static_cast<size_t>(kSize));
    for (auto _ : state) {
        if (!GetFirst(*getter, &buffer)) {
            state.SkipWithError("the backlog ran dry");
            break;
        }
        --b.depth;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["depth"] = static_cast<double>(b.depth);
    state.counters["fill_s"] = fill_s;
    if (!prepared_on_empty) {
        // Each fresh row is the last the backlog serves (the next repetition fills it again):
        // nothing is left behind in the database.
        fresh.reset();
        int64_t removed = 0;
        zotmq::admin::PurgeQueue(kQm, kBacklogQueue, &removed);
        b.depth = 0;
    }
}

}  // namespace

void Register() {
    using Kind = StoreChoice::Kind;
    for (Kind kind : {Kind::Memory, Kind::File, Kind::Postgres}) {
        for (long n : {0L, 1000L, 10000L, kDeepest}) {
            std::string name =
                std::string("depth/") + StoreChoice::Name(kind) + "/" + std::to_string(n);
            benchmark::RegisterBenchmark(name.c_str(), Depth, kind, n)
                ->Unit(benchmark::kMicrosecond)
                ->UseManualTime();
        }
    }
    for (bool early : {true, false}) {
        benchmark::RegisterBenchmark(early ? "backlog/pg/prepared_on_empty" : "backlog/pg/fresh", BacklogRow, early)
            ->Unit(benchmark::kMicrosecond)
            ->Iterations(Smoke() ? 20 : 2000);
    }
}

}  // namespace zotbench

ZOTBENCH_MAIN(zotbench::Register)
