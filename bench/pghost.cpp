// One host of the PostgreSQL host rows (pg_hosts.cpp): a process that sends messages to
// itself on a shared queue, one at a time, as fast as the path under test allows.
//
//   zot_pghost MODE INDEX SECONDS QUEUE
//
// MODE   bare       a hand-written libpq queue: an INSERT, then DELETE of the oldest row for
//                   this host (chosen FOR UPDATE SKIP LOCKED), each committed on its own with
//                   the server's durability. No NOTIFY: a host takes back what it has just put,
//                   so no one ever waits, and the store notifies only when someone does
//        mqi        MQPUT of a persistent 1 KB message then the MQGET that takes it back,
//                   with the descriptors the module uses (MQSERVER names the server)
//        mqisync    the same with the MQGET under syncpoint and an MQCMIT after it: what the
//                   module makes the MQI do for each message it receives
//        driver     PutComMessage then GetComMessage of the module
//        segbare    an 8 MiB message as 50000-byte rows of one group: every INSERT in one
//                   pipeline and one transaction, then one DELETE of the group that returns
//                   the rows (a logged table: as durable as the server)
//        segdriver  an 8 MiB message through the module (segments of 50000 bytes) on a queue
//                   whose messages are persistent by default
//        Both send the same incompressible bytes, so that neither is spared writing any.
// INDEX  this host's number: its name is ZBH<INDEX> (MsgId and ZOTCOM_HOSTNAME)
// QUEUE  the queue (mqi, driver) or table (bare: <QUEUE>; segbare: <QUEUE>) to use
//
// Protocol on standard input and output: the host prints "ready" once set up (or "error
// TEXT"), then for every "g" it reads runs SECONDS seconds and prints "done COUNT SECONDS"; "q"
// or the end of input ends it.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <libpq-fe.h>

#include "bench/common.h"
#include "bench/module.h"
#include "bench/mqi_util.h"
#include "platform/ZOTComServices.h"

namespace zotbench {
namespace {

constexpr long kSmall = 1024;
constexpr long kLarge = 8L << 20;
constexpr long kPiece = 50000;
constexpr int kWaitMs = 5000;

// One host's work: Setup once, Step once per message (false on failure, with Error()).
class Work {
public:
    virtual ~Work() = default;
    virtual bool Setup() = 0;
    virtual bool Step() = 0;
    std::string error;
};

class Bare : public Work {
public:
    Bare(std::string host, std::string table, bool segmented)
        : host_(std::move(host)), table_(std::move(table)), segmented_(segmented) {}
    ~Bare() override { PQfinish(pg_); }

    bool Setup() override {
        pg_ = PQconnectdb("");
        if (PQstatus(pg_) != CONNECTION_OK) return Fail("connect");
        HostId(host_.c_str(), reinterpret_cast<MQBYTE*>(id_));
        std::string put, take;
        if (segmented_) {
            put = "INSERT INTO " + table_ + " (msg_id, seq, data) VALUES ($1, $2::int4, $3)";
            take = "DELETE FROM " + table_ + " WHERE msg_id = $1 RETURNING seq, data";
        } else {
            put = "INSERT INTO " + table_ + " (msg_id, data) VALUES ($1, $2)";
            take = "DELETE FROM " + table_ + " WHERE id = (SELECT id FROM " + table_ +
                   " WHERE msg_id = $1 ORDER BY id LIMIT 1 FOR UPDATE SKIP LOCKED) RETURNING data";
        }
        return Prepare("put", put) && Prepare("take", take);
    }

    bool Step() override { return segmented_ ? SegmentedStep() : SmallStep(); }

private:
    bool SmallStep() {
        std::string data(static_cast<size_t>(kSmall), 'b');
        const char* values[2] = {id_, data.data()};
        const int lengths[2] = {24, static_cast<int>(data.size())};
        const int formats[2] = {1, 1};
        PGresult* r = PQexecPrepared(pg_, "put", 2, values, lengths, formats, 1);
        const bool put = PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
        if (!put) return Fail("put");
        return Take(1);
    }

    bool SegmentedStep() {
        static const std::string data = Incompressible(static_cast<size_t>(kLarge));
        if (PQenterPipelineMode(pg_) != 1) return Fail("pipeline");
        bool sent = PQsendQueryParams(pg_, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
        long rows = 0;
        for (long at = 0; sent && at < kLarge; at += kPiece, ++rows) {
            const std::string seq = std::to_string(rows);
            const long n = std::min(kPiece, kLarge - at);
            const char* values[3] = {id_, seq.c_str(), data.data() + at};
            const int lengths[3] = {24, 0, static_cast<int>(n)};
            const int formats[3] = {1, 0, 1};
            sent = PQsendQueryPrepared(pg_, "put", 3, values, lengths, formats, 1) == 1;
        }
        sent = sent && PQsendQueryParams(pg_, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0) == 1 &&
               PQpipelineSync(pg_) == 1;
        bool ok = sent;
        // Every statement's result, then the sync's.
        for (long i = 0; sent && i < rows + 2; ++i) {
            PGresult* r = PQgetResult(pg_);
            const ExecStatusType st = PQresultStatus(r);
            if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) ok = false;
            PQclear(r);
            PQclear(PQgetResult(pg_));  // the null that ends each statement's results
        }
        PGresult* sync = PQgetResult(pg_);
        if (PQresultStatus(sync) != PGRES_PIPELINE_SYNC) ok = false;
        PQclear(sync);
        if (PQexitPipelineMode(pg_) != 1) ok = false;
        if (!ok) return Fail("segmented put");
        return Take(rows);
    }

    // Takes back what this host has just put (`rows` rows): its own committed rows, so they
    // are there.
    bool Take(long rows) {
        const char* values[1] = {id_};
        const int lengths[1] = {24};
        const int formats[1] = {1};
        PGresult* r = PQexecPrepared(pg_, "take", 1, values, lengths, formats, 1);
        const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
        const long got = ok ? PQntuples(r) : 0;
        long bytes = 0;
        for (long i = 0; i < got; ++i) bytes += PQgetlength(r, static_cast<int>(i), segmented_ ? 1 : 0);
        benchmark::DoNotOptimize(bytes);
        PQclear(r);
        if (!ok) return Fail("take");
        if (got != rows) return Fail(got == 0 ? "take: nothing came" : "take: a part of the rows");
        return true;
    }

    bool Prepare(const char* name, const std::string& sql) {
        PGresult* r = PQprepare(pg_, name, sql.c_str(), 0, nullptr);
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
        return ok || Fail(name);
    }
    bool Fail(const char* what) {
        error = std::string(what) + ": " + PQerrorMessage(pg_);
        for (auto& c : error) {
            if (c == '\n') c = ' ';
        }
        return false;
    }

    std::string host_;
    std::string table_;
    bool segmented_;
    PGconn* pg_ = nullptr;
    char id_[24] = {};
};

class Mqi : public Work {
public:
    Mqi(std::string host, std::string queue, bool syncpoint)
        : host_(std::move(host)), queue_(std::move(queue)), syncpoint_(syncpoint) {}
    bool Setup() override {
        if (mq_.Open("ZOTBENCH.QM", queue_.c_str())) return true;
        error = mq_.error;
        return false;
    }
    bool Step() override {
        std::string data(static_cast<size_t>(kSmall), 'm');
        std::vector<char> buffer(static_cast<size_t>(kSmall) + 1);
        if (PutThenGet(mq_, host_.c_str(), MQPER_PERSISTENT, kWaitMs, data.data(), kSmall,
                       buffer.data(), static_cast<long>(buffer.size()), syncpoint_))
            return true;
        error = syncpoint_ ? "MQPUT + MQGET + MQCMIT failed" : "MQPUT + MQGET failed";
        return false;
    }

private:
    std::string host_;
    std::string queue_;
    bool syncpoint_;
    MqConn mq_;
};

class Driver : public Work {
public:
    Driver(std::string host, std::string queue, long size)
        : host_(std::move(host)), queue_(queue.begin(), queue.end()), size_(size) {
        queue_.push_back('\0');
    }
    bool Setup() override {
        Connected c = ConnectModule("ZOTBENCH.QM", &factory_);
        conn_.reset(c.connexion);
        if (!c) error = c.error;
        return static_cast<bool>(c);
    }
    bool Step() override {
        static const std::string data = Incompressible(static_cast<size_t>(kLarge));
        ZOTComByteMessage msg(data.data(), size_);
        if (conn_->PutComMessage(msg, queue_.data(), const_cast<char*>(host_.c_str()), nullptr) != 1) {
            error = "PutComMessage failed";
            return false;
        }
        std::unique_ptr<ZOTComMessage> got(conn_->GetComMessage(queue_.data(), kWaitMs, nullptr));
        if (!got || got->TotalLength() != size_) {
            error = "GetComMessage returned no message or one of another length";
            return false;
        }
        return true;
    }

private:
    std::string host_;
    std::vector<char> queue_;
    long size_;
    ZOTComByteMessageFactory factory_;
    std::unique_ptr<ZOTComConnexion> conn_;
};

std::unique_ptr<Work> Make(const std::string& mode, const std::string& host, const std::string& queue) {
    if (mode == "bare") return std::make_unique<Bare>(host, queue, false);
    if (mode == "segbare") return std::make_unique<Bare>(host, queue, true);
    if (mode == "mqi") return std::make_unique<Mqi>(host, queue, false);
    if (mode == "mqisync") return std::make_unique<Mqi>(host, queue, true);
    if (mode == "driver") return std::make_unique<Driver>(host, queue, kSmall);
    if (mode == "segdriver") return std::make_unique<Driver>(host, queue, kLarge);
    return nullptr;
}

int Run(int argc, char** argv) {
    if (argc != 5) {
        std::printf("error usage: zot_pghost MODE INDEX SECONDS QUEUE\n");
        return 2;
    }
    const std::string mode = argv[1];
    const std::string host = std::string("ZBH") + argv[2];
    const double seconds = std::atof(argv[3]);
    setenv("ZOTCOM_HOSTNAME", host.c_str(), 1);
    std::unique_ptr<Work> work = Make(mode, host, argv[4]);
    if (!work) {
        std::printf("error unknown mode %s\n", mode.c_str());
        return 2;
    }
    if (!work->Setup()) {
        std::printf("error %s\n", work->error.c_str());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    int c;
    while ((c = std::getchar()) != EOF && c != 'q') {
        if (c != 'g') continue;
        const auto start = Clock::now();
        const auto until = start + std::chrono::duration<double>(seconds);
        long count = 0;
        bool ok = true;
        do {
            ok = work->Step();
            if (ok) ++count;
        } while (ok && Clock::now() < until);
        if (!ok) {
            std::printf("error %s\n", work->error.c_str());
            return 1;
        }
        std::printf("done %ld %.6f\n", count, std::chrono::duration<double>(Clock::now() - start).count());
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace
}  // namespace zotbench

int main(int argc, char** argv) { return zotbench::Run(argc, argv); }
