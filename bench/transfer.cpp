// Rows 1 and 2: what a message costs through the loaded module on the in-process store.
//
// small/module/N   PutComMessage then GetComMessage of an N-byte message (one MQ message)
// small/mqi_syncpoint/N  what the module makes the MQI do for it, called directly: MQPUT, then
//                  MQGET under syncpoint and MQCMIT, with the descriptors the module builds, on a
//                  connection and queue handle opened the way the module opens them
// small/mqi/N      the same MQPUT + MQGET without syncpoint or MQCMIT (the baseline of older runs)
// large/module/N   an N-byte message (split into 50000-byte segments) sent and received whole
// large/memcpy4/N  the N bytes copied four times, piece by piece, the way the path must copy
//                  them at the least (see below)
#include <cstring>
#include <memory>
#include <vector>

#include "bench/common.h"
#include "bench/module.h"
#include "bench/mqi_util.h"
#include "platform/ZOTComServices.h"

namespace zotbench {
namespace {

constexpr long kPiece = ZOTComMessage::ChunkSize;  // 50000
constexpr int kWaitMs = 5000;

std::vector<char> Payload(long size) {
    std::vector<char> v(static_cast<size_t>(size));
    for (long i = 0; i < size; ++i) v[static_cast<size_t>(i)] = static_cast<char>('a' + i % 23);
    return v;
}

// One module connection with a byte-message factory, opened once per benchmark.
struct ModulePeer {
    ZOTComByteMessageFactory factory;
    std::unique_ptr<ZOTComConnexion> conn;
    std::string error;

    bool Start() {
        Connected c = ConnectModule("ZOTBENCH.QM", &factory);
        if (!c) {
            error = c.error;
            return false;
        }
        conn.reset(c.connexion);
        return true;
    }
};

// Put then get one message through the module; false when it did not come back whole.
bool RoundTrip(ZOTComConnexion& conn, ZOTComByteMessage& msg, char* queue, long size) {
    msg.Rewind();
    conn.PutComMessage(msg, queue, const_cast<char*>(kBenchHost), nullptr);
    ZOTComMessage* got = conn.GetComMessage(queue, kWaitMs, nullptr);
    if (got == nullptr) return false;
    auto* bytes = dynamic_cast<ZOTComByteMessage*>(got);
    bool whole = bytes != nullptr && bytes->Length() == size;
    delete got;
    return whole;
}

void ModuleTransfer(benchmark::State& state, const char* queueName, long size) {
    ModulePeer peer;
    if (!peer.Start()) {
        state.SkipWithError(peer.error.c_str());
        return;
    }
    std::vector<char> queue(queueName, queueName + std::strlen(queueName) + 1);
    std::vector<char> data = Payload(size);
    ZOTComByteMessage msg(data.data(), size);
    // The first round trip opens the queue and fills the handle cache.
    if (!RunSteps(state, [&] { return RoundTrip(*peer.conn, msg, queue.data(), size); })) {
        state.SkipWithError("the message did not come back");
        return;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * size);
    state.counters["msg_bytes"] = static_cast<double>(size);
}

void SmallModule(benchmark::State& state, long size) { ModuleTransfer(state, "BENCH.SMALL", size); }
void LargeModule(benchmark::State& state, long size) { ModuleTransfer(state, "BENCH.LARGE", size); }

void SmallMqi(benchmark::State& state, long size, bool syncpoint) {
    MqConn mq;
    if (!mq.Open("ZOTBENCH.QM", "BENCH.SMALL.MQI")) {
        state.SkipWithError(mq.error.c_str());
        return;
    }
    std::vector<char> data = Payload(size);
    std::vector<char> buffer(kPiece + 1);
    auto pair = [&]() {
        return PutThenGet(mq, kBenchHost, MQPER_PERSISTENT, kWaitMs, data.data(), size,
                          buffer.data(), kPiece, syncpoint);
    };
    if (!RunSteps(state, pair)) {
        state.SkipWithError(syncpoint ? "MQPUT + MQGET + MQCMIT failed" : "MQPUT + MQGET failed");
        return;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * size);
    state.counters["msg_bytes"] = static_cast<double>(size);
}

// The fewest copies of each byte on the way from a sender's message to a receiver's message:
//   1. NextChunk writes the piece into the sender's chunk buffer (the message interface has
//      no other way to hand bytes over);
//   2. MQPUT copies the piece into the queue (the caller owns its buffer after the call);
//   3. MQGET copies it from the queue into the receiver's get buffer;
//   4. CreateMessage / AppendSegment copy it into the received message (the buffer is reused).
// The baseline does exactly these four copies, piece by piece, between buffers of the same
// sizes, with nothing else around them.
void LargeMemcpy4(benchmark::State& state, long size) {
    std::vector<char> source = Payload(size);
    std::vector<char> chunk(kPiece);
    std::vector<char> queued(static_cast<size_t>(size));
    std::vector<char> received(kPiece + 1);
    std::vector<char> target(static_cast<size_t>(size));
    for (auto _ : state) {
        for (long off = 0; off < size; off += kPiece) {
            long n = std::min(kPiece, size - off);
            std::memcpy(chunk.data(), source.data() + off, static_cast<size_t>(n));
            std::memcpy(queued.data() + off, chunk.data(), static_cast<size_t>(n));
            benchmark::ClobberMemory();
        }
        for (long off = 0; off < size; off += kPiece) {
            long n = std::min(kPiece, size - off);
            std::memcpy(received.data(), queued.data() + off, static_cast<size_t>(n));
            std::memcpy(target.data() + off, received.data(), static_cast<size_t>(n));
            benchmark::ClobberMemory();
        }
        benchmark::DoNotOptimize(target.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * size);
    state.counters["msg_bytes"] = static_cast<double>(size);
    state.counters["copies"] = 4;
}

}  // namespace

void Register() {
    for (long size : {64L, 1024L}) {
        benchmark::RegisterBenchmark(("small/module/" + std::to_string(size)).c_str(),
                                     SmallModule, size)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
        for (bool syncpoint : {true, false}) {
            const std::string name =
                std::string(syncpoint ? "small/mqi_syncpoint/" : "small/mqi/") + std::to_string(size);
            benchmark::RegisterBenchmark(name.c_str(), SmallMqi, size, syncpoint)
                ->Unit(benchmark::kMicrosecond)
                ->UseRealTime();
        }
    }
    for (long size : {1L << 20, 10L << 20}) {
        benchmark::RegisterBenchmark(("large/module/" + std::to_string(size)).c_str(),
                                     LargeModule, size)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("large/memcpy4/" + std::to_string(size)).c_str(),
                                     LargeMemcpy4, size)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
}

}  // namespace zotbench

ZOTBENCH_MAIN(zotbench::Register)
