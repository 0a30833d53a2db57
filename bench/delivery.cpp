// Row 3: background delivery, against a bare MQGET wake-up on the same store.
//
// delivery/listener       a sender thread calls PutComMessage on a connection of its own; the
//                         receiving connection's listener (DeclareWait) takes the message and
//                         posts it; the main thread's ZOTMTMQDispatch calls Process(). Latency:
//                         from just before the put to the start of Process().
// delivery/mqget_wakeup   a thread waits in MQGET (the listener's options and wait); the main
//                         thread puts. Latency: from just before MQPUT to MQGET's return.
// delivery/mqget_wakeup_syncpoint  the same with the get under syncpoint and an MQCMIT after it,
//                         as the listener receives. Latency: from just before MQPUT to the
//                         MQCMIT's return.
// delivery/mqget_post     the same again, then the thread posts a thread message to a main-
//                         thread queue of its own and the main thread's ZOTMTMQDispatch calls
//                         its callback: the two wake-ups of the listener's path with nothing
//                         of the module. Latency: from just before MQPUT to the callback.
// Each message is sent only once the receiver waits inside MQGET, so both figures are a
// wake-up, never a get that finds its message already there.
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "bench/common.h"
#include "bench/module.h"
#include "bench/mqi_util.h"
#include "platform/ZOTComServices.h"
#include "platform/ZOTSysMainThreadMQ.h"
#include "platform/ZOTSysMultiThreading.h"
#include "qmgr/testing.h"

namespace zotbench {
namespace {

constexpr char kQm[] = "ZOTBENCH.QM";
constexpr long kSize = 64;
constexpr auto kAwait = std::chrono::seconds(10);

// Shared between the sender thread, the listener (through Process) and the main thread.
struct Shared {
    std::atomic<long> go{0};          // sequence number the sender is to send next (0: none)
    std::atomic<bool> stop{false};
    std::atomic<long> processed{0};   // last sequence number Process() saw
    std::atomic<int64_t> sentAt{0};   // steady-clock ticks just before the put
    std::atomic<int64_t> doneAt{0};   // steady-clock ticks at Process()
};

int64_t Ticks() { return Clock::now().time_since_epoch().count(); }

void OnProcess(ZOTComByteMessage& message, void* context) {
    auto* shared = static_cast<Shared*>(context);
    shared->doneAt.store(Ticks());
    long seq = 0;
    if (message.Length() >= static_cast<long>(sizeof seq)) std::memcpy(&seq, message.Data(), sizeof seq);
    shared->processed.store(seq);
}

double TicksToMicros(int64_t ticks) {
    return std::chrono::duration<double, std::micro>(Clock::duration(ticks)).count();
}

// One untimed `once` (a message sent and seen to arrive), then one a timed iteration, each
// recording the time from the send to the arrival as the iteration's time. False when a message
// did not arrive.
template <typename Once>
bool MeasureDeliveries(benchmark::State& state, const Shared& shared, Latencies& lat,
                       Once&& once) {
    return RunSteps(state, once, [&] {
        const double us = TicksToMicros(shared.doneAt.load() - shared.sentAt.load());
        lat.Add(us);
        state.SetIterationTime(us / 1e6);
    });
}

void Listener(benchmark::State& state) {
    Shared shared;
    ZOTComByteMessageFactory receiveFactory(OnProcess, &shared);
    const char* queueName = "BENCH.DELIVERY";
    Connected receiver = ConnectModule(kQm, &receiveFactory);
    if (!receiver) {
        state.SkipWithError(receiver.error.c_str());
        return;
    }
    std::unique_ptr<ZOTComConnexion> rx(receiver.connexion);
    std::vector<char> queue(queueName, queueName + std::strlen(queueName) + 1);
    if (rx->DeclareWait(queue.data()) != 0) {
        state.SkipWithError("DeclareWait failed");
        return;
    }

    // MQ handles belong to the thread that connected, so the sender connects on its own
    // thread. ready: 1 connected, -1 failed.
    std::atomic<int> ready{0};
    std::string sendError;
    std::thread sending([&] {
        ZOTComByteMessageFactory sendFactory;
        Connected sender = ConnectModule(kQm, &sendFactory);
        if (!sender) {
            sendError = sender.error;
            ready.store(-1);
            ready.notify_one();
            return;
        }
        std::unique_ptr<ZOTComConnexion> tx(sender.connexion);
        ready.store(1);
        ready.notify_one();
        long last = 0;
        std::vector<char> q = queue;
        char payload[kSize] = {};
        for (;;) {
            shared.go.wait(last);
            if (shared.stop.load()) return;
            long seq = shared.go.load();
            last = seq;
            std::memcpy(payload, &seq, sizeof seq);
            ZOTComByteMessage msg(payload, kSize);
            shared.sentAt.store(Ticks());
            tx->PutComMessage(msg, q.data(), const_cast<char*>(kBenchHost), nullptr);
        }
    });
    ready.wait(0);
    if (ready.load() < 0) {
        sending.join();
        zotmq::testing::BreakAllConnections(kQm);
        rx.reset();
        state.SkipWithError(sendError.c_str());
        return;
    }

    long seq = 0;
    // One message through the whole path; false when it did not reach Process() in time.
    auto once = [&]() -> bool {
        if (!zotmq::testing::AwaitWaitingGets(1, kAwait, queueName)) return false;
        ++seq;
        shared.go.store(seq);
        shared.go.notify_one();
        const auto deadline = Clock::now() + kAwait;
        while (shared.processed.load() != seq) {
            if (Clock::now() > deadline) return false;
            ZOTMTMQDispatch(100);
        }
        return true;
    };

    Latencies lat;
    // The untimed first step is the listener's first receive, and the first Process().
    const bool ok = MeasureDeliveries(state, shared, lat, once);
    shared.stop.store(true);
    shared.go.store(-1);
    shared.go.notify_one();
    sending.join();
    // The listener would finish its 3000 ms wait before the connection object can go; a
    // broken connection ends that wait at once. Only teardown is affected.
    zotmq::testing::BreakAllConnections(kQm);
    rx.reset();
    if (!ok) {
        state.SkipWithError("a message did not reach Process() within 10 s");
        return;
    }
    lat.Report(state);
    state.SetItemsProcessed(state.iterations());
}

// How the bare getter of the baselines ends its receive.
enum class Wakeup { Plain, Syncpoint, ThenPost };

// A thread message carrying the sequence number of the message got.
class SeqMessage : public ZOTThrMessage {
public:
    explicit SeqMessage(long seq) : Seq(seq) {}
    const long Seq;
};

// The main-thread callback of delivery/mqget_post; one such row runs at a time.
std::atomic<Shared*> g_postShared{nullptr};

void OnPosted(ZOTThrMessage* message) {
    Shared* shared = g_postShared.load();
    auto* seq = dynamic_cast<SeqMessage*>(message);
    if (shared == nullptr || seq == nullptr) return;
    shared->doneAt.store(Ticks());
    shared->processed.store(seq->Seq);
}

void MqgetWakeup(benchmark::State& state, Wakeup mode) {
    const bool syncpoint = mode != Wakeup::Plain;
    const char* queueName = mode == Wakeup::Plain       ? "BENCH.WAKEUP"
                            : mode == Wakeup::Syncpoint ? "BENCH.WAKEUP.SYNCPOINT"
                                                        : "BENCH.WAKEUP.POST";
    MqConn put;
    if (!put.Open(kQm, queueName)) {
        state.SkipWithError(put.error.c_str());
        return;
    }
    Shared shared;
    ZOTMTMQueue* mainQueue = nullptr;
    int subscriber = 0;
    if (mode == Wakeup::ThenPost) {
        g_postShared.store(&shared);
        mainQueue = ZOTMTMQAbonne(OnPosted, &subscriber);
        if (mainQueue == nullptr) {
            state.SkipWithError("ZOTMTMQAbonne failed");
            return;
        }
    }
    // Ends the main-thread subscription however the row ends.
    struct Unsubscribe {
        int id;
        ~Unsubscribe() {
            if (id != 0) ZOTMTMQRemoveAll(id);
            g_postShared.store(nullptr);
        }
    } unsubscribe{subscriber};
    // The getter connects on its own thread (MQ handles belong to the thread that connected).
    std::atomic<int> ready{0};
    std::string getError;
    std::thread receiving([&] {
        MqConn get;
        if (!get.Open(kQm, queueName)) {
            getError = get.error;
            ready.store(-1);
            ready.notify_one();
            return;
        }
        ready.store(1);
        ready.notify_one();
        std::vector<char> buffer(ZOTComMessage::ChunkSize + 1);
        while (!shared.stop.load()) {
            MQMD md;
            MQGMO gmo;
            ReceiveDescriptors(kBenchHost, 3000, &md, &gmo);
            if (syncpoint) gmo.Options |= MQGMO_SYNCPOINT;
            MQLONG got = 0, cc = 0, rc = 0;
            MQGET(get.hconn, get.hobj, &md, &gmo, ZOTComMessage::ChunkSize, buffer.data(), &got,
                  &cc, &rc);
            if (cc == MQCC_FAILED) continue;
            if (syncpoint) MQCMIT(get.hconn, &cc, &rc);
            long seq = 0;
            std::memcpy(&seq, buffer.data(), sizeof seq);
            if (mode == Wakeup::ThenPost) {
                auto* posted = new SeqMessage(seq);
                (void)mainQueue->Post(ZOTThrMessage_var(posted));
                posted->Release();
                continue;
            }
            shared.doneAt.store(Ticks());
            shared.processed.store(seq);
            shared.processed.notify_one();
        }
    });
    ready.wait(0);
    if (ready.load() < 0) {
        receiving.join();
        state.SkipWithError(getError.c_str());
        return;
    }

    long seq = 0;
    char payload[kSize] = {};
    auto once = [&]() -> bool {
        if (!zotmq::testing::AwaitWaitingGets(1, kAwait, queueName)) return false;
        ++seq;
        std::memcpy(payload, &seq, sizeof seq);
        MQMD md;
        MQPMO pmo;
        MQLONG cc = 0, rc = 0;
        SendDescriptors(kBenchHost, MQPER_PERSISTENT, &md, &pmo);
        shared.sentAt.store(Ticks());
        MQPUT(put.hconn, put.hobj, &md, &pmo, kSize, payload, &cc, &rc);
        if (cc == MQCC_FAILED) return false;
        if (mode == Wakeup::ThenPost) {
            const auto deadline = Clock::now() + kAwait;
            while (shared.processed.load() != seq) {
                if (Clock::now() > deadline) return false;
                ZOTMTMQDispatch(100);
            }
            return true;
        }
        for (long seen = shared.processed.load(); seen != seq; seen = shared.processed.load()) {
            shared.processed.wait(seen);
        }
        return true;
    };

    Latencies lat;
    const bool ok = MeasureDeliveries(state, shared, lat, once);
    shared.stop.store(true);
    // Wakes the waiting get so that the receiver sees the stop flag.
    {
        MQMD md;
        MQPMO pmo;
        MQLONG cc = 0, rc = 0;
        long none = -1;
        std::memcpy(payload, &none, sizeof none);
        SendDescriptors(kBenchHost, MQPER_NOT_PERSISTENT, &md, &pmo);
        MQPUT(put.hconn, put.hobj, &md, &pmo, kSize, payload, &cc, &rc);
    }
    receiving.join();
    if (!ok) {
        state.SkipWithError("a message did not wake the waiting MQGET");
        return;
    }
    lat.Report(state);
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

void Register() {
    // Manual time is the latency alone, so the default minimum time gathers thousands of
    // samples when a wake-up is fast and only a few when it is not.
    benchmark::RegisterBenchmark("delivery/listener", Listener)
        ->Unit(benchmark::kMicrosecond)
        ->UseManualTime();
    for (auto [name, mode] : {std::pair{"delivery/mqget_wakeup", Wakeup::Plain},
                              std::pair{"delivery/mqget_wakeup_syncpoint", Wakeup::Syncpoint},
                              std::pair{"delivery/mqget_post", Wakeup::ThenPost}}) {
        benchmark::RegisterBenchmark(name, MqgetWakeup, mode)
            ->Unit(benchmark::kMicrosecond)
            ->UseManualTime();
    }
}

}  // namespace zotbench

ZOTBENCH_MAIN(zotbench::Register)
