// Resident-memory probe, run as a child process by zot_bench_memory so that nothing else the
// benchmarks hold counts. Prints "figure <key> <value>" lines on standard output (other lines,
// such as the listener's start line, are not figures); exit status 0 on success.
//
//   zot_memprobe roundtrip <bytes>   extra peak resident memory of one put + get of a message of
//                                    that size through the module (the sender's message exists
//                                    before the measurement starts)
//   zot_memprobe filetrip <bytes>    the same on the file store (a data directory of its own, a
//                                    queue defined persistent); also "send", the extra peak of
//                                    the put alone
//   zot_memprobe pgtrip <bytes>      the same on the PostgreSQL store (the server of
//                                    ZOTBENCH_MQSERVER or ZOT_PG_MQSERVER, a queue defined
//                                    persistent), with "send" too
//   zot_memprobe idle <n>            resident memory per idle connection object (connected)
//   zot_memprobe listener <n>        the same, each connection also listening (DeclareWait)
//   zot_memprobe mqconn <n>          resident memory per bare MQCONN
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/common.h"
#include "bench/module.h"
#include "bench/mqi_util.h"
#include "platform/ZOTComServices.h"
#include "platform/mqi.h"
#include "qmgr/testing.h"

using namespace zotbench;

namespace {

constexpr char kQm[] = "ZOTBENCH.QM";

// Resets the peak (VmHWM) to the current resident size; false where the kernel refuses.
bool ResetPeak() {
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
    f.flush();
    return static_cast<bool>(f);
}

int Fail(const std::string& why) {
    std::printf("figure error %s\n", why.c_str());
    return 1;
}

enum class Store { Memory, File, Postgres };

int RoundTrip(long size, Store store) {
    const char* queueName = "BENCH.MEMORY";
    std::unique_ptr<ScratchDir> dir;
    if (store == Store::File) {
        dir = std::make_unique<ScratchDir>("memprobe");
        if (!dir->Ok()) return Fail("cannot make a scratch directory");
        setenv("ZOTMQ_DATA", dir->Path().c_str(), 1);
    }
    if (store == Store::Postgres) {
        StoreChoice choice;
        std::string error;
        if (!choice.Use(StoreChoice::Kind::Postgres) || !PrepareQueue(kQm, queueName, &error, 1000000, true))
            return Fail(choice.Why() + error);
    } else {
        zotmq::QueueAttrs attrs;
        attrs.def_persistence = store == Store::File ? 1 : 0;
        zotmq::testing::DefineQueue(kQm, queueName, attrs);
    }
    ZOTComByteMessageFactory factory;
    Connected c = ConnectModule(kQm, &factory);
    if (!c) return Fail(c.error);
    std::unique_ptr<ZOTComConnexion> conn(c.connexion);
    std::vector<char> queue(queueName, queueName + std::strlen(queueName) + 1);
    std::unique_ptr<ZOTComByteMessage> msg;
    {
        std::vector<char> payload(static_cast<size_t>(size), 'r');
        msg = std::make_unique<ZOTComByteMessage>(payload.data(), size);
    }
    // A first small round trip, so that one-time set-up (queue open, buffers) is not counted.
    {
        ZOTComByteMessage small("x", 1);
        conn->PutComMessage(small, queue.data(), const_cast<char*>(kBenchHost), nullptr);
        delete conn->GetComMessage(queue.data(), 5000, nullptr);
    }
    bool reset = ResetPeak();
    const Resident before = ReadResident();
    if (conn->PutComMessage(*msg, queue.data(), const_cast<char*>(kBenchHost), nullptr) != 1) {
        return Fail("the put failed");
    }
    const Resident queued = ReadResident();
    // The put's own peak, then the get's from there.
    reset = ResetPeak() && reset;
    ZOTComMessage* got = conn->GetComMessage(queue.data(), 30000, nullptr);
    const Resident after = ReadResident();
    auto* bytes = dynamic_cast<ZOTComByteMessage*>(got);
    if (bytes == nullptr || bytes->Length() != size) {
        delete got;
        return Fail("the message did not come back whole");
    }
    delete got;
    std::printf("figure peak_reset %d\n", reset ? 1 : 0);
    std::printf("figure before %ld\n", before.current);
    std::printf("figure after_put %ld\n", queued.current - before.current);
    std::printf("figure after_get %ld\n", after.current - before.current);
    std::printf("figure send %ld\n", queued.peak - before.current);
    std::printf("figure bytes %ld\n", std::max(queued.peak, after.peak) - before.current);
    return 0;
}

int Idle(int n, bool listen) {
    const char* queueName = "BENCH.IDLE";
    zotmq::testing::DefineQueue(kQm, queueName);
    ZOTComByteMessageFactory factory;
    std::vector<std::unique_ptr<ZOTComConnexion>> conns;
    std::vector<char> queue(queueName, queueName + std::strlen(queueName) + 1);
    // The first connection pays for what every process pays once.
    auto add = [&]() -> bool {
        Connected c = ConnectModule(kQm, &factory);
        if (!c) return false;
        conns.emplace_back(c.connexion);
        return !listen || c.connexion->DeclareWait(queue.data()) == 0;
    };
    if (!add()) return Fail("connect or DeclareWait failed");
    const Resident before = ReadResident();
    for (int i = 0; i < n; ++i) {
        if (!add()) return Fail("connect or DeclareWait failed");
    }
    if (listen) {
        // Every listener waits inside its first receive before the figure is taken.
        zotmq::testing::AwaitWaitingGets(n + 1, std::chrono::seconds(10), queueName);
    }
    const Resident after = ReadResident();
    std::printf("figure bytes %ld\n", (after.current - before.current) / n);
    std::fflush(stdout);
    // Each connection object would end its listener only after the listener's 3000 ms wait;
    // the figure is taken, so the process ends without tearing them down.
    std::_Exit(0);
}

int PerMqConn(int n) {
    std::vector<MQHCONN> handles;
    auto add = [&]() -> bool {
        MQHCONN h = MQHC_UNUSABLE_HCONN;
        MQLONG cc = 0, rc = 0;
        MQCONN(kQm, &h, &cc, &rc);
        if (cc == MQCC_FAILED) return false;
        handles.push_back(h);
        return true;
    };
    if (!add()) return Fail("MQCONN failed");
    const Resident before = ReadResident();
    for (int i = 0; i < n; ++i) {
        if (!add()) return Fail("MQCONN failed");
    }
    const Resident after = ReadResident();
    std::printf("figure bytes %ld\n", (after.current - before.current) / n);
    for (MQHCONN& h : handles) {
        MQLONG cc = 0, rc = 0;
        MQDISC(&h, &cc, &rc);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    setenv("ZOTCOM_HOSTNAME", kBenchHost, 0);
    setenv("ZOTMQ_DATA", ":memory:", 1);
    setenv("ZOTCOM_TRACE", "off", 0);
    setenv("ZOTCOM_DEBUG", "off", 0);
    unsetenv("ZOTCOM_BATCH");
    unsetenv("MQSERVER");
    if (argc != 3) return Fail("usage: zot_memprobe roundtrip|filetrip|pgtrip|idle|listener|mqconn <n>");
    const std::string mode = argv[1];
    const long n = std::strtol(argv[2], nullptr, 10);
    if (n <= 0) return Fail("the count must be positive");
    if (mode == "roundtrip") return RoundTrip(n, Store::Memory);
    if (mode == "filetrip") return RoundTrip(n, Store::File);
    if (mode == "pgtrip") return RoundTrip(n, Store::Postgres);
    if (mode == "idle") return Idle(static_cast<int>(n), false);
    if (mode == "listener") return Idle(static_cast<int>(n), true);
    if (mode == "mqconn") return PerMqConn(static_cast<int>(n));
    return Fail("unknown mode " + mode);
}
