// Row 4: scale with threads. N sender/receiver pairs, each thread with a connection object of
// its own from the module, move 1 KB messages through the in-process store, all pairs on one
// queue or each pair on a queue of its own. Figure: messages per second delivered by all
// pairs together; the summary divides it by one pair's.
#include <barrier>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/common.h"
#include "bench/module.h"
#include "platform/ZOTComServices.h"
#include "qmgr/testing.h"

namespace zotbench {
namespace {

constexpr char kQm[] = "ZOTBENCH.QM";
constexpr long kSize = 1024;
constexpr int kWaitMs = 5000;

struct Pair {
    std::unique_ptr<ZOTComConnexion> sender, receiver;
    std::vector<char> queue;
    long received = 0;
    bool failed = false;
};

void Scale(benchmark::State& state, bool ownQueues, int pairs) {
    const long perPair = Scaled(400, 4);
    ZOTComByteMessageFactory factory;
    std::vector<Pair> all(static_cast<size_t>(pairs));
    for (int i = 0; i < pairs; ++i) {
        std::string name = ownQueues ? "BENCH.SCALE." + std::to_string(pairs) + "." +
                                           std::to_string(i)
                                     : "BENCH.SCALE." + std::to_string(pairs);
        zotmq::testing::QueueAttrs attrs;
        attrs.max_depth = 1000000;
        zotmq::testing::DefineQueue(kQm, name, attrs);
        Pair& p = all[static_cast<size_t>(i)];
        p.queue.assign(name.begin(), name.end());
        p.queue.push_back('\0');
        Connected s = ConnectModule(kQm, &factory);
        Connected r = ConnectModule(kQm, &factory);
        p.sender.reset(s.connexion);
        p.receiver.reset(r.connexion);
        if (!s || !r) {
            state.SkipWithError((s ? r.error : s.error).c_str());
            return;
        }
    }
    std::vector<char> payload(static_cast<size_t>(kSize), 's');

    for (auto _ : state) {
        std::barrier start(2 * pairs + 1);
        std::vector<std::thread> threads;
        for (Pair& p : all) {
            p.received = 0;
            threads.emplace_back([&] {
                ZOTComByteMessage msg(payload.data(), kSize);
                start.arrive_and_wait();
                for (long i = 0; i < perPair; ++i) {
                    msg.Rewind();
                    p.sender->PutComMessage(msg, p.queue.data(), const_cast<char*>(kBenchHost),
                                            nullptr);
                }
            });
            threads.emplace_back([&] {
                start.arrive_and_wait();
                while (p.received < perPair) {
                    ZOTComMessage* got = p.receiver->GetComMessage(p.queue.data(), kWaitMs,
                                                                   nullptr);
                    if (got == nullptr) {
                        p.failed = true;
                        return;
                    }
                    delete got;
                    ++p.received;
                }
            });
        }
        start.arrive_and_wait();
        const auto t0 = Clock::now();
        for (std::thread& t : threads) t.join();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        bool failed = false;
        for (const Pair& p : all) failed = failed || p.failed;
        if (failed) {
            state.SkipWithError("a receiver waited 5 s without a message");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * pairs * perPair);
    state.counters["pairs"] = pairs;
    state.counters["msgs_per_pair"] = static_cast<double>(perPair);
}

}  // namespace

void Register() {
    for (bool own : {false, true}) {
        for (int n : {1, 2, 4, 8}) {
            std::string name = std::string("scale/") + (own ? "own_queues/" : "one_queue/") +
                               std::to_string(n);
            benchmark::RegisterBenchmark(name.c_str(), Scale, own, n)
                ->Unit(benchmark::kMillisecond)
                ->UseManualTime();
        }
    }
}

}  // namespace zotbench

ZOTBENCH_MAIN(zotbench::Register)
