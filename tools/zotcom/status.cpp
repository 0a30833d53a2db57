// qm status, qm compact, qm delete-qm: how a queue stands now (and as it goes on, with
// --watch), and the queue manager's upkeep and end.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <thread>

#include "tools/zotcom/descriptor.h"
#include "tools/zotcom/qm.h"
#include "tools/zotcom/reasons.h"

namespace zotcom {
namespace admin = zotmq::admin;

namespace {

// One look at a queue.
struct Sample {
    admin::QueueState state;
    int64_t oldest_put = 0;  // seconds since the epoch of its oldest message's put; 0: none
    int64_t newest_put = 0;  // and of its newest
    // Steady time, used only for the interval between two looks, so that setting the system clock
    // cannot distort a rate.
    std::chrono::steady_clock::time_point at;
};

// Combines two separate calls, so the depth and the put times may come from slightly different
// moments on a busy queue. On false, exit_code is set and out may be partly filled, so it must not
// be used.
bool Look(const Common& common, const std::string& queue, Sample* out, int* exit_code) {
    admin::Outcome outcome = admin::QueueStatus(common.qm, queue, &out->state);
    std::vector<zotmq::StoredMessage> messages;
    // Browses only if the status call succeeded, so that the outcome reported is that of the first
    // failure.
    if (outcome.ok()) outcome = admin::BrowseQueue(common.qm, queue, &messages);
    if (!outcome.ok()) {
        *exit_code = Report(outcome, &common.qm);
        return false;
    }
    out->at = std::chrono::steady_clock::now();
    out->oldest_put = out->newest_put = 0;
    for (const auto& m : messages) {
        const int64_t put = PutSeconds(m);
        // A message without a put time is left out; 0 would otherwise win as the oldest and read
        // as "none".
        if (put == 0) continue;
        // Zero also marks "nothing found yet", so the first real time is taken as it is. Put times
        // 0, 500 and 300 give an oldest of 300 and a newest of 500.
        if (out->oldest_put == 0 || put < out->oldest_put) out->oldest_put = put;
        out->newest_put = std::max(out->newest_put, put);
    }
    return true;
}

// Formats in UTC, whatever the local time zone: 86400 gives "1970-01-02 00:00:00". Those 19
// characters match the first column of the watch table.
std::string TimeText(int64_t seconds) {
    if (seconds == 0) return "-";
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

// A time kept in ms since 1970, to the second; "-" for none.
std::string MsText(int64_t ms) { return ms == 0 ? "-" : TimeText(ms / 1000); }

nlohmann::ordered_json OpenersJson(const zotmq::QueueActivity& a) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const zotmq::QueueOpener& o : a.openers) {
        nlohmann::ordered_json one;
        one["pid"] = o.pid;
        // A default-constructed JSON value is null, so an opener without a host shows null instead
        // of an empty string.
        one["host"] = o.host.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(Shown(o.host));
        one["input"] = o.input;
        one["output"] = o.output;
        list.push_back(std::move(one));
    }
    return list;
}

// MQ's IPPROCS and OPPROCS, then the handles of each process.
void PrintOpeners(const zotmq::QueueActivity& a) {
    std::fprintf(Out(), "open for input    %" PRId32 " (MQ's IPPROCS)\n", a.open_input);
    std::fprintf(Out(), "open for output   %" PRId32 " (MQ's OPPROCS)\n", a.open_output);
    for (const zotmq::QueueOpener& o : a.openers) {
        const std::string who =
            "pid " + std::to_string(o.pid) + (o.host.empty() ? "" : " on " + Shown(o.host));
        std::fprintf(Out(), "  %-32s input %" PRId32 ", output %" PRId32 "\n", who.c_str(), o.input, o.output);
    }
}

// before is null on the first look, and depth_change_per_second is then left out altogether. Other
// unknown values stay in the document as null.
nlohmann::ordered_json Json(const Common& common, const std::string& queue, const Sample& s,
                            const Sample* before, int64_t now) {
    nlohmann::ordered_json doc;
    doc["queue_manager"] = QmName(common);
    doc["queue"] = queue;
    doc["depth"] = s.state.info.depth;
    doc["uncommitted_puts"] = s.state.uncommitted_puts;
    doc["uncommitted_gets"] = s.state.uncommitted_gets;
    // The value is worked out before known is tested. For a queue without a put time the age is
    // computed from 0 and then thrown away.
    const auto null_or = [](bool known, int64_t v) {
        return known ? nlohmann::ordered_json(v) : nlohmann::ordered_json();
    };
    // The put time may lie ahead of this machine's clock, so the age stops at 0: now 1000 and a
    // put at 1003 give 0, not -3.
    doc["oldest_age_seconds"] = null_or(s.oldest_put != 0, std::max<int64_t>(0, now - s.oldest_put));
    doc["newest_put"] = s.newest_put == 0 ? nlohmann::ordered_json() : nlohmann::ordered_json(TimeText(s.newest_put));
    const zotmq::QueueActivity& a = s.state.activity;
    doc["open_input"] = a.open_input;
    doc["open_output"] = a.open_output;
    doc["openers"] = OpenersJson(a);
    doc["last_put"] = a.last_put_ms == 0 ? nlohmann::ordered_json() : nlohmann::ordered_json(MsText(a.last_put_ms));
    doc["last_get"] = a.last_get_ms == 0 ? nlohmann::ordered_json() : nlohmann::ordered_json(MsText(a.last_get_ms));
    if (before != nullptr) {
        // Divides by the time that really passed between the looks, not by the interval asked for.
        // From depth 100 to 120 in 5 seconds the rate is 4; a shrinking queue gives a negative
        // one.
        const double seconds = std::chrono::duration<double>(s.at - before->at).count();
        const double rate = seconds > 0 ? (s.state.info.depth - before->state.info.depth) / seconds : 0;
        doc["depth_change_per_second"] = rate;
    }
    return doc;
}

void PrintOnce(const Common& common, const std::string& queue, const Sample& s, int64_t now) {
    std::fprintf(Out(), "queue %s of queue manager %s\n", Shown(queue).c_str(),
                 Shown(admin::Describe(common.qm)).c_str());
    std::fprintf(Out(), "depth             %" PRId64 "\n", s.state.info.depth);
    std::fprintf(Out(), "uncommitted puts  %" PRId64 " (in the depth, seen by no get until committed)\n",
                 s.state.uncommitted_puts);
    std::fprintf(Out(), "uncommitted gets  %" PRId64 " (off the depth, back on a backout)\n",
                 s.state.uncommitted_gets);
    // The temporary string lives until the fprintf call is complete, so its c_str may be passed
    // straight in. Storing that pointer for later use would leave it dangling.
    std::fprintf(Out(), "oldest message    %s\n",
                 s.oldest_put == 0 ? "-"
                                   : (std::to_string(std::max<int64_t>(0, now - s.oldest_put)) + " s old").c_str());
    std::fprintf(Out(), "newest message    %s\n",
                 s.newest_put == 0 ? "- (no message on the queue)" : ("put " + TimeText(s.newest_put) + " UTC").c_str());
    const zotmq::QueueActivity& a = s.state.activity;
    std::fprintf(Out(), "last put          %s (MQ's LPUTTIME)\n",
                 a.last_put_ms == 0 ? "none recorded" : (MsText(a.last_put_ms) + " UTC").c_str());
    std::fprintf(Out(), "last get          %s (MQ's LGETTIME)\n",
                 a.last_get_ms == 0 ? "none recorded" : (MsText(a.last_get_ms) + " UTC").c_str());
    PrintOpeners(a);
}

}  // namespace

// Without watch_s this takes one look and returns. Otherwise it loops until watch_count looks are
// done, and a failed look ends it at once with that look's exit code.
int RunStatus(const Common& common, const QmOptions& options) {
    Sample before;
    for (int n = 0;; ++n) {
        Sample now_sample;
        int exit_code = kExitOk;
        if (!Look(common, options.queue, &now_sample, &exit_code)) return exit_code;
        // Wall-clock time, since message ages are measured against put times in epoch seconds.
        // Rates use the sample's steady time instead.
        const int64_t now = static_cast<int64_t>(std::time(nullptr));
        const Sample* previous = n > 0 ? &before : nullptr;
        if (options.json) {
            // One document, or one line of JSON per look while watching.
            const nlohmann::ordered_json doc = Json(common, options.queue, now_sample, previous, now);
            // While watching, dump() keeps each look on a single line so that a reader can parse
            // line by line. A single look is indented for people.
            std::fprintf(Out(), "%s\n", options.watch_s > 0 ? doc.dump().c_str() : doc.dump(2).c_str());
        } else if (options.watch_s == 0) {
            PrintOnce(common, options.queue, now_sample, now);
        } else {
            // The heading is printed once. Its column widths must stay the same as those in the
            // row format below.
            if (n == 0) {
                std::fprintf(Out(), "%-19s %10s %11s %11s %10s %12s %8s %8s\n", "time (UTC)", "depth", "uncom puts",
                             "uncom gets", "oldest s", "depth/s", "ipprocs", "opprocs");
            }
            const Sample& s = now_sample;
            // The first row has nothing to compare with and shows "-". Later rows carry a sign:
            // from 100 to 90 in 4 seconds prints "-2.5", and no change prints "+0.0".
            std::string rate = "-";
            if (previous != nullptr) {
                const double seconds = std::chrono::duration<double>(s.at - previous->at).count();
                char text[32];
                std::snprintf(text, sizeof text, "%+.1f",
                              seconds > 0 ? (s.state.info.depth - previous->state.info.depth) / seconds : 0.0);
                rate = text;
            }
            std::fprintf(Out(), "%-19s %10" PRId64 " %11" PRId64 " %11" PRId64 " %10s %12s %8" PRId32 " %8" PRId32 "\n",
                         TimeText(now).c_str(), s.state.info.depth, s.state.uncommitted_puts,
                         s.state.uncommitted_gets,
                         s.oldest_put == 0 ? "-" : std::to_string(std::max<int64_t>(0, now - s.oldest_put)).c_str(),
                         rate.c_str(), s.state.activity.open_input, s.state.activity.open_output);
        }
        // Flushed on each look, since output to a pipe or file is normally buffered and would not
        // appear while the loop sleeps.
        std::fflush(Out());
        // A watch_count of 0 sets no limit. With 3, the loop returns when n is 2, without a last
        // sleep.
        if (options.watch_s == 0 || (options.watch_count > 0 && n + 1 >= options.watch_count)) return kExitOk;
        // Becomes the baseline for the next look, so each rate covers only the time since the row
        // before.
        before = now_sample;
        // The pause starts after the look is finished, so rows are watch_s seconds apart plus the
        // time a look takes.
        std::this_thread::sleep_for(std::chrono::seconds(options.watch_s));
    }
}

// The compaction fills done with its own account of the result, which is printed only on success.
int RunCompact(const Common& common) {
    std::string done;
    const admin::Outcome outcome = admin::CompactQueueManager(common.qm, &done);
    if (!outcome.ok()) return Report(outcome, &common.qm);
    std::fprintf(Out(), "compacted queue manager %s: %s\n", Shown(admin::Describe(common.qm)).c_str(),
                 done.c_str());
    return kExitOk;
}

int RunDeleteQm(const Common& common, const QmOptions& options) {
    const admin::Outcome outcome = admin::DeleteQueueManager(common.qm, options.force);
    // Tested ahead of the general failure case, so that a queue manager that still holds something
    // gets the hint about --force. Other failures go through Report.
    if (outcome.status == zotmq::Status::NotEmpty) {
        Fail(outcome.error + "; --force deletes them with it");
        return kExitAdmin;
    }
    if (!outcome.ok()) return Report(outcome, &common.qm);
    std::fprintf(Out(), "deleted queue manager %s\n", Shown(admin::Describe(common.qm)).c_str());
    return kExitOk;
}

}  // namespace zotcom
