// roundtrip: messages of many sizes sent to this host, received back through the background
// listener, checked byte for byte, and timed.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/ZOTComServices.h"
#include "platform/ZOTSysMainThreadMQ.h"
#include "qmgr/admin.h"
#include "tools/zotcom/background.h"
#include "tools/zotcom/commands.h"
#include "tools/zotcom/reasons.h"
#include "tools/zotcom/trace_tap.h"

namespace zotcom {
namespace {

using Clock = std::chrono::steady_clock;

struct Row {
    long size;
    int count;
};

// From nothing to several megabytes, across the piece size: 50000 bytes is one piece, 50001
// the smallest split message.
const Row kDefaultRows[] = {
    {0, 50},      {64, 50},     {1024, 50},    {16384, 50},   {50000, 30},
    {50001, 30},  {262144, 20}, {1048576, 10}, {4194304, 5},  {8388608, 3},
};

// Message count for a size given in the options when no count is given with it: fewer as messages
// grow, to bound the run time. 100000 bytes gets 20 messages. The table above is separate: 50000
// bytes gets 30 there but 50 here.
int DefaultCount(long size) {
    if (size <= 65536) return 50;
    if (size <= 262144) return 20;
    if (size <= 1048576) return 10;
    if (size <= 4194304) return 5;
    return 3;
}

// The payload of message `index`: bytes that differ from message to message and from place to
// place, so that a piece put twice, dropped or out of order shows.
void FillPayload(uint64_t index, std::string* out) {
    // An xorshift generator, seeded per message. It would stay at zero for ever if it started
    // there, so the seed uses index + 1 to keep message 0 away from zero.
    uint64_t state = 0x9E3779B97F4A7C15ULL * (index + 1);
    char* p = out->data();
    size_t n = out->size();
    for (size_t i = 0; i < n; i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // The last step may be short: 50001 bytes takes 6250 whole words and then 1 byte. An empty
        // payload never enters the loop.
        size_t take = std::min<size_t>(8, n - i);
        std::memcpy(p + i, &state, take);
    }
}

// What the sender and the main thread share about the message in flight.
struct Exchange {
    std::mutex mutex;  // guards everything here
    std::condition_variable changed;
    bool outstanding = false;
    const std::string* expected = nullptr;  // the sender's payload, alive while outstanding
    Clock::time_point sent_at{};
    double latency_ms = 0;
    bool arrived = false;
    bool intact = false;
    // Offset of the first differing byte, or -1 when there is none.
    long mismatch_at = -1;
    long arrived_length = 0;
    int unexpected = 0;  // messages that came with nothing outstanding
};

// Called for each message the factory's listener delivers. It compares the message with the
// sender's payload, records the verdict and latency in the Exchange, and wakes the sender. The
// mutex is held throughout the comparison, because the sender must take it before it can withdraw
// `expected` and reuse the payload.
void CheckHandler(ZOTComByteMessage& message, void* context) {
    auto* ex = static_cast<Exchange*>(context);
    // Read before taking the lock, so that waiting for the mutex does not count as latency.
    auto now = Clock::now();
    std::lock_guard<std::mutex> lock(ex->mutex);
    if (!ex->outstanding) {
        ++ex->unexpected;
        return;
    }
    const std::string& want = *ex->expected;
    ex->arrived_length = message.Length();
    ex->mismatch_at = -1;
    // Only the length both sides have can be compared. It is 0 for an empty message, and then
    // neither buffer is touched.
    long common = std::min<long>(message.Length(), static_cast<long>(want.size()));
    if (common > 0 && std::memcmp(message.Data(), want.data(), static_cast<size_t>(common)) != 0) {
        // The quick memcmp has already found a difference; this slower pass only locates it for
        // the report.
        for (long i = 0; i < common; ++i) {
            if (message.Data()[i] != want[static_cast<size_t>(i)]) {
                ex->mismatch_at = i;
                break;
            }
        }
    } else if (message.Length() != static_cast<long>(want.size())) {
        // One side is a prefix of the other, so the difference starts where the shorter one ends:
        // 50000 good bytes of an expected 50001 give 50000.
        ex->mismatch_at = common;
    }
    ex->intact = ex->mismatch_at < 0;
    ex->latency_ms = std::chrono::duration<double, std::milli>(now - ex->sent_at).count();
    ex->arrived = true;
    // Cleared here and not only by the sender, so that a second copy of the same message is
    // counted as unexpected.
    ex->outstanding = false;
    ex->changed.notify_all();
}

// What the sender gathers for one row. `sent` counts puts attempted, including one that failed;
// `received` and `latencies` cover only messages that came back intact.
struct RowResult {
    long size = 0;
    int sent = 0;
    int received = 0;
    std::vector<double> latencies;
    double seconds = 0;
};

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size())));
    return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

// Uses the largest unit that divides the size exactly, so no label is rounded: 262144 is "256
// KiB", 1572864 is "1536 KiB" and 50001 stays "50001 B".
std::string SizeLabel(long size) {
    char text[32];
    if (size >= 1048576 && size % 1048576 == 0) {
        std::snprintf(text, sizeof text, "%ld MiB", size / 1048576);
    } else if (size >= 1024 && size % 1024 == 0) {
        std::snprintf(text, sizeof text, "%ld KiB", size / 1024);
    } else {
        std::snprintf(text, sizeof text, "%ld B", size);
    }
    return text;
}

// One run: the rows to send, what the sender and the main thread share, and what came of it.
// The sender is a thread of its own with a connection of its own (MQ handles belong to the
// thread that made them), one message in flight at a time; the main thread runs the
// listener's dispatch.
class Roundtrip {
public:
    Roundtrip(const Module& module, const Common& common, const RoundtripOptions& options)
        : module_(module), common_(common), options_(options), rows_(RowsOf(options)),
          results_(rows_.size()), queue_(options.queue), host_(ZOTComDriver::GetComHostname()) {}

    // The whole run: its exit status.
    int Execute();

private:
    static std::vector<Row> RowsOf(const RoundtripOptions& options);
    // What the run is about, before anything is sent.
    void Announce(int discarded, nlohmann::ordered_json* doc) const;
    // The sender thread's work.
    void Send();
    // Sends message `index` (the `i`th of its row) and waits for it to come back: false, with
    // the failure set, when the run must stop.
    bool SendOne(ZOTComConnexion& connexion, std::string& payload, uint64_t index, int i,
                 RowResult& result);
    // Dispatches until the sender is done, the listener fails or a signal comes: the listener's
    // failure, if any.
    std::string DispatchWhileSending(BackgroundListener& listener, uint64_t start_mark);
    // The results table (or their JSON), with the totals.
    void Tabulate(nlohmann::ordered_json* doc, int* total_sent, int* total_received) const;
    // The exit status, with the one line that says what failed.
    int Conclude(const std::string& listener_failure, int total_sent, int total_received);

    const Module& module_;
    const Common& common_;
    const RoundtripOptions& options_;
    const std::vector<Row> rows_;
    std::vector<RowResult> results_;  // written by the sender, read after its join
    std::string queue_;
    std::string host_;
    Exchange exchange_;
    std::atomic<int> signal_seen_{0};
    std::atomic<bool> sender_done_{false};
    std::string failure_;  // written by the sender before sender_done_, read after the join
    int failure_code_ = kExitOk;
};

std::vector<Row> Roundtrip::RowsOf(const RoundtripOptions& options) {
    std::vector<Row> rows;
    if (options.sizes.empty()) {
        for (const Row& row : kDefaultRows) {
            rows.push_back({row.size, options.count > 0 ? options.count : row.count});
        }
    } else {
        for (long size : options.sizes) {
            rows.push_back({size, options.count > 0 ? options.count : DefaultCount(size)});
        }
    }
    return rows;
}

int Roundtrip::Execute() {
    ZOTComByteMessageFactory factory(&CheckHandler, &exchange_);
    BackgroundListener listener;
    SignalWatcher watcher;
    // A sender waiting for its message back learns of the signal at once.
    if (!StopOnSignal(watcher, listener, &signal_seen_, [&] {
            std::lock_guard<std::mutex> lock(exchange_.mutex);
            exchange_.changed.notify_all();
        })) {
        return kExitIo;
    }

    // A self-test needs no preparation: the queue is made with the default limits when it is
    // missing. Whatever else goes wrong here, the connect and open below report it better.
    (void)zotmq::admin::DefineQueue(common_.qm, options_.queue, zotmq::QueueAttrs{});
    const uint64_t start_mark = Tap().Mark();
    int exit_code = kExitOk;
    int discarded = 0;
    if (!listener.Start(module_, common_, &factory, {options_.queue, true}, &exit_code,
                        &discarded)) {
        return exit_code;
    }
    nlohmann::ordered_json doc;
    Announce(discarded, &doc);

    std::thread sender([this] { Send(); });
    const std::string listener_failure = DispatchWhileSending(listener, start_mark);
    // The listener has ended; nothing more can arrive, so release a sender still waiting.
    {
        std::lock_guard<std::mutex> lock(exchange_.mutex);
        exchange_.changed.notify_all();
    }
    sender.join();
    listener.Join();
    watcher.Stop();

    int total_sent = 0;
    int total_received = 0;
    Tabulate(&doc, &total_sent, &total_received);
    return Conclude(listener_failure, total_sent, total_received);
}

void Roundtrip::Announce(int discarded, nlohmann::ordered_json* doc) const {
    if (options_.json) {
        (*doc)["queue_manager"] = common_.qm.empty() ? std::string("MONITOR_QM") : common_.qm;
        (*doc)["queue"] = options_.queue;
        (*doc)["host"] = host_;
        (*doc)["dropped"] = discarded;
    } else {
        std::fprintf(Out(), "roundtrip: queue manager %s, queue %s, host %s\n",
                    zotmq::admin::Describe(common_.qm).c_str(), Shown(options_.queue).c_str(),
                    Shown(host_).c_str());
    }
    if (discarded > 0 && !options_.json) {
        std::fprintf(Out(), "roundtrip: dropped %d message(s) for %s that were already waiting\n",
                    discarded, Shown(host_).c_str());
    }
    std::fflush(Out());
}

void Roundtrip::Send() {
    int code = kExitOk;
    ConnexionPtr connexion = OpenConnexion(module_, common_, nullptr, &code);
    if (!connexion) failure_code_ = code;
    uint64_t index = 0;
    // A long run shows how far it has got on a terminal's standard error.
    const bool progress = isatty(STDERR_FILENO) != 0;
    bool progress_shown = false;
    Clock::time_point last_progress = Clock::now();
    for (size_t r = 0; r < rows_.size() && connexion && failure_code_ == kExitOk; ++r) {
        RowResult& result = results_[r];
        result.size = rows_[r].size;
        std::string payload(static_cast<size_t>(rows_[r].size), '\0');
        Clock::time_point row_start = Clock::now();
        for (int i = 0; i < rows_[r].count; ++i, ++index) {
            if (!SendOne(*connexion, payload, index, i, result)) break;
            if (progress && Clock::now() - last_progress >= std::chrono::milliseconds(200)) {
                last_progress = Clock::now();
                std::fprintf(stderr, "\rroundtrip: %s, %d of %d   ", SizeLabel(rows_[r].size).c_str(),
                             i + 1, rows_[r].count);
                progress_shown = true;
            }
        }
        result.seconds = std::chrono::duration<double>(Clock::now() - row_start).count();
    }
    if (progress_shown) std::fputs("\r\033[K", stderr);
    connexion.reset();
    sender_done_.store(true);
    ZOTMTMQWakeDispatch();
}

bool Roundtrip::SendOne(ZOTComConnexion& connexion, std::string& payload, uint64_t index, int i,
                        RowResult& result) {
    if (signal_seen_.load() != 0) {
        failure_ = "interrupted";
        failure_code_ = kExitNoMessage;
        return false;
    }
    FillPayload(index, &payload);
    ZOTComByteMessage message(payload.data(), static_cast<long>(payload.size()));
    if (!message.Valid()) {
        failure_ = "no memory for a message of " + std::to_string(payload.size()) + " bytes";
        failure_code_ = kExitIo;
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(exchange_.mutex);
        exchange_.outstanding = true;
        exchange_.arrived = false;
        exchange_.expected = &payload;
        exchange_.sent_at = Clock::now();
    }
    uint64_t mark = Tap().Mark();
    int put = connexion.PutComMessage(message, queue_.data(), host_.data(), nullptr);
    ++result.sent;
    if (put != 1) {
        std::string why = ReasonSuffix(mark);
        failure_ = "send of " + std::to_string(payload.size()) + " bytes to " + Shown(host_) +
                   " on queue " + Shown(queue_) + " failed" +
                   (why.empty() ? ": the driver refused it" : why);
        failure_code_ = kExitQueue;
    }
    std::unique_lock<std::mutex> lock(exchange_.mutex);
    if (failure_code_ == kExitOk) {
        exchange_.changed.wait_for(lock, std::chrono::milliseconds(options_.timeout_ms),
                                   [&] { return exchange_.arrived || signal_seen_.load() != 0; });
    }
    exchange_.outstanding = false;
    exchange_.expected = nullptr;
    if (failure_code_ != kExitOk) return false;
    if (!exchange_.arrived) {
        if (signal_seen_.load() != 0) {
            failure_ = "interrupted";
        } else {
            std::string why = ReasonSuffix(mark, kReasonNoMessage);
            failure_ = "message " + std::to_string(i + 1) + " of " + std::to_string(payload.size()) +
                       " bytes did not come back within " + std::to_string(options_.timeout_ms) +
                       " ms" + why;
        }
        failure_code_ = kExitNoMessage;
        return false;
    }
    if (!exchange_.intact) {
        failure_ = "message " + std::to_string(i + 1) + " of " + std::to_string(payload.size()) +
                   " bytes came back with " + std::to_string(exchange_.arrived_length) +
                   " bytes, differing from byte " + std::to_string(exchange_.mismatch_at);
        failure_code_ = kExitMismatch;
        return false;
    }
    ++result.received;
    result.latencies.push_back(exchange_.latency_ms);
    return true;
}

std::string Roundtrip::DispatchWhileSending(BackgroundListener& listener, uint64_t start_mark) {
    std::string listener_failure;
    DispatchUntilFinished(listener, 250, [&] {
        if (listener_failure.empty()) {
            ReasonEvent event;
            if (Tap().FirstFailure(start_mark, &event, kReasonNoMessage)) {
                listener_failure = event.call + " reason " + DescribeReason(event.reason);
            }
        }
        return sender_done_.load() || !listener_failure.empty() || signal_seen_.load() != 0;
    });
    return listener_failure;
}

void Roundtrip::Tabulate(nlohmann::ordered_json* doc, int* total_sent, int* total_received) const {
    if (!options_.json) {
        std::fprintf(Out(), "%10s %8s %7s %10s %10s %10s %10s\n", "size", "split", "msgs", "p50 ms",
                    "p99 ms", "msg/s", "MiB/s");
    }
    (*doc)["sizes"] = nlohmann::ordered_json::array();
    for (const RowResult& r : results_) {
        if (r.sent == 0) continue;
        *total_sent += r.sent;
        *total_received += r.received;
        double rate = r.seconds > 0 ? r.received / r.seconds : 0;
        double mib = r.seconds > 0
                         ? static_cast<double>(r.size) * r.received / r.seconds / 1048576.0
                         : 0;
        if (options_.json) {
            (*doc)["sizes"].push_back({{"bytes", r.size},
                                       {"split", r.size > ZOTComMessage::ChunkSize},
                                       {"sent", r.sent},
                                       {"received", r.received},
                                       {"p50_ms", Percentile(r.latencies, 0.50)},
                                       {"p99_ms", Percentile(r.latencies, 0.99)},
                                       {"messages_per_second", rate},
                                       {"mib_per_second", mib}});
            continue;
        }
        std::fprintf(Out(), "%10s %8s %7d %10.3f %10.3f %10.1f %10.2f\n", SizeLabel(r.size).c_str(),
                    r.size > ZOTComMessage::ChunkSize ? "yes" : "no", r.received,
                    Percentile(r.latencies, 0.50), Percentile(r.latencies, 0.99), rate, mib);
    }
    if (options_.json) {
        (*doc)["sent"] = *total_sent;
        (*doc)["intact"] = *total_received;
        std::fprintf(Out(), "%s\n", doc->dump(2).c_str());
    }
}

int Roundtrip::Conclude(const std::string& listener_failure, int total_sent, int total_received) {
    int unexpected;
    {
        std::lock_guard<std::mutex> lock(exchange_.mutex);
        unexpected = exchange_.unexpected;
    }
    if (failure_code_ == kExitOk && !listener_failure.empty()) {
        failure_ = "listener failed: " + listener_failure;
        failure_code_ = kExitQueue;
    }
    if (failure_code_ == kExitOk && unexpected > 0) {
        failure_ = std::to_string(unexpected) + " message(s) came that this run did not send";
        failure_code_ = kExitMismatch;
    }
    if (failure_code_ != kExitOk) {
        std::fflush(Out());
        // An empty failure was reported where it happened (a refused connection).
        if (failure_.empty()) return failure_code_;
        Fail("roundtrip on queue " + Shown(options_.queue) + " (queue manager " +
             QmLabel(common_.qm) + "): " + failure_);
        return failure_code_;
    }
    if (!options_.json) {
        std::fprintf(Out(), "roundtrip: %d of %d messages came back intact\n", total_received,
                    total_sent);
    }
    return kExitOk;
}

}  // namespace

int RunRoundtrip(const Module& module, const Common& common, const RoundtripOptions& options) {
    Roundtrip run(module, common, options);
    return run.Execute();
}

}  // namespace zotcom
