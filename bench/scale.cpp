// Row 4: scale with threads. N sender/receiver pairs, each thread with a connection object of
// its own from the module, move 1 KB messages through the in-process store, all pairs on one
// queue or each pair on a queue of its own. Figure: messages per second delivered by all
// pairs together; the summary divides it by one pair's.
#include <atomic>
#include <barrier>
#include <mutex>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/common.h"
#include "bench/module.h"
#include "platform/ZOTComServices.h"
#include "bench/mqi_util.h"

namespace zotbench {
namespace {

constexpr char kQm[] = "ZOTBENCH.QM";
constexpr long kSize = 1024;
constexpr int kWaitMs = 5000;

// MQ handles belong to the thread that connected, so every sender and receiver thread makes
// its own connection object and keeps it across iterations; the iterations are phases of one
// barrier that the main thread joins.
void Scale(benchmark::State& state, bool ownQueues, int pairs) {
    const long perPair = Scaled(400, 4);
    std::vector<std::vector<char>> queues;
    for (int i = 0; i < pairs; ++i) {
        std::string name = "BENCH.SCALE." + std::to_string(pairs) +
                           (ownQueues ? "." + std::to_string(i) : std::string());
        if (!ownQueues && i > 0) {
            queues.push_back(queues.front());
            continue;
        }
        std::string error;
        if (!PrepareQueue(kQm, name, &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        queues.emplace_back(name.begin(), name.end());
        queues.back().push_back('\0');
    }

    std::barrier sync(2 * pairs + 1);
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
    std::atomic<bool> timedOut{false};
    std::string error;
    std::mutex errorLock;
    std::vector<char> payload(static_cast<size_t>(kSize), 's');
    ZOTComByteMessageFactory factory;

    auto worker = [&](int index, bool sends) {
        std::vector<char>& queue = queues[static_cast<size_t>(index)];
        Connected c = ConnectModule(kQm, &factory);
        std::unique_ptr<ZOTComConnexion> conn(c.connexion);
        if (!c) {
            std::lock_guard<std::mutex> hold(errorLock);
            error = c.error;
            failed.store(true);
        }
        ZOTComByteMessage msg(payload.data(), kSize);
        sync.arrive_and_wait();  // connected
        for (;;) {
            sync.arrive_and_wait();  // start of an iteration, or the stop
            if (stop.load()) return;
            if (conn) {
                for (long i = 0; i < perPair; ++i) {
                    if (sends) {
                        msg.Rewind();
                        conn->PutComMessage(msg, queue.data(), const_cast<char*>(kBenchHost),
                                            nullptr);
                    } else {
                        ZOTComMessage* got = conn->GetComMessage(queue.data(), kWaitMs, nullptr);
                        if (got == nullptr) {
                            timedOut.store(true);
                            break;
                        }
                        delete got;
                    }
                }
            }
            sync.arrive_and_wait();  // end of the iteration
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < pairs; ++i) {
        threads.emplace_back(worker, i, true);
        threads.emplace_back(worker, i, false);
    }
    sync.arrive_and_wait();
    if (!failed.load()) {
        for (auto _ : state) {
            sync.arrive_and_wait();
            const auto t0 = Clock::now();
            sync.arrive_and_wait();
            state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
            if (timedOut.load()) {
                state.SkipWithError("a receiver waited 5 s without a message");
                break;
            }
        }
    }
    stop.store(true);
    sync.arrive_and_wait();
    for (std::thread& t : threads) t.join();
    if (failed.load()) {
        state.SkipWithError(error.c_str());
        return;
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
