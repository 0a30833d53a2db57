// listen: background reception, each message processed on the main thread as it arrives.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>

#include "platform/ZOTComServices.h"
#include "platform/ZOTSysMainThreadMQ.h"
#include "tools/zotcom/background.h"
#include "tools/zotcom/commands.h"
#include "tools/zotcom/output.h"
#include "tools/zotcom/reasons.h"
#include "tools/zotcom/trace_tap.h"

namespace zotcom {

int RunListen(const Module& module, const Common& common, const ListenOptions& options) {
    // Before any thread of ours starts: the driver reads it when the connection connects.
    UseAtLeastOnce();
    // Only the main thread touches the sink's context: the handler runs inside ZOTMTMQDispatch.
    MessageSink sink;
    if (!sink.Open(options.out, options.style)) return kExitIo;
    WriteContext& ctx = sink.ctx;
    ZOTComByteMessageFactory factory{&KeepOrEndHandler, &sink.ctx};

    BackgroundListener listener;
    std::atomic<int> signal_seen{0};
    SignalWatcher watcher;
    if (!StopOnSignal(watcher, listener, &signal_seen)) return kExitIo;

    uint64_t mark = Tap().Mark();
    int exit_code = kExitOk;
    int discarded = 0;
    if (!listener.Start(module, common, &factory, {options.queue, false}, &exit_code,
                        &discarded)) {
        return exit_code;
    }
    std::fprintf(stderr, "zotcom: listening on queue %s for %s (queue manager %s)%s\n",
                 Shown(options.queue).c_str(), Shown(ZOTComDriver::GetComHostname()).c_str(),
                 QmLabel(common.qm).c_str(),
                 options.count > 0 ? "" : "; Ctrl-C ends");

    std::string failure;
    DispatchUntilFinished(listener, 250, [&] {
        if (ctx.failed && failure.empty()) {
            failure = ctx.error;
            exit_code = kExitIo;
        }
        // The listener's own connect, open and receives report only on the trace channel. A
        // failure the driver recovered from (a lost link, reconnected) is no reason to stop:
        // only a receive given up is; the message shown is its first cause.
        if (failure.empty()) {
            ReasonEvent event;
            if (Tap().FirstGivenUp(mark, &event, kReasonNoMessage) &&
                Tap().FirstFailure(mark, &event, kReasonNoMessage)) {
                failure = "listener on queue " + Shown(options.queue) + " (queue manager " +
                          QmLabel(common.qm) + ") failed: " + event.call + " reason " +
                          DescribeReason(event.reason);
                exit_code = event.call.rfind("MQCONN", 0) == 0 ? kExitConnect : kExitQueue;
            }
        }
        return !failure.empty() || (options.count > 0 && ctx.processed >= options.count) ||
               signal_seen.load() != 0;
    });
    listener.Join();
    watcher.Stop();
    if (ctx.failed && failure.empty()) {
        failure = ctx.error;
        exit_code = kExitIo;
    }
    if (!failure.empty()) Fail(failure);
    if (common.verbose || signal_seen.load() != 0) {
        std::fprintf(stderr, "zotcom: processed %d message(s)\n", ctx.processed);
    }
    return exit_code;
}

}  // namespace zotcom
