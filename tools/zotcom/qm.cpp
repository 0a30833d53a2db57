#include "tools/zotcom/qm.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/zotcom/reasons.h"

#include "qmgr/admin.h"

namespace zotcom {

namespace {

// A message identifier as text where it is text (host names are), else in hex.
std::string IdText(const zotmq::Id24& id) {
    size_t end = 0;
    bool printable = true;
    for (size_t i = 0; i < id.size(); ++i) {
        if (id[i] == 0) {
            for (size_t j = i; j < id.size(); ++j) printable = printable && id[j] == 0;
            break;
        }
        printable = printable && id[i] >= 0x20 && id[i] < 0x7f;
        end = i + 1;
    }
    if (printable) return std::string(reinterpret_cast<const char*>(id.data()), end);
    std::string hex;
    char two[3];
    for (unsigned char c : id) {
        std::snprintf(two, sizeof two, "%02X", c);
        hex += two;
    }
    return hex;
}

int Report(const zotmq::admin::Outcome& outcome) {
    if (outcome.ok()) return kExitOk;
    Fail(outcome.error);
    return kExitAdmin;
}

}  // namespace

int RunQm(const Common& common, const QmOptions& options) {
    namespace admin = zotmq::admin;
    switch (options.action) {
        case QmAction::List: {
            std::vector<zotmq::QueueInfo> queues;
            admin::Outcome outcome = admin::ListQueues(common.qm, &queues);
            if (!outcome.ok()) return Report(outcome);
            size_t width = 5;
            for (const auto& q : queues) width = std::max(width, q.name.size());
            std::fprintf(Out(), "queue manager %s\n", admin::Describe(common.qm).c_str());
            std::fprintf(Out(), "%-*s %10s %10s %12s\n", static_cast<int>(width), "queue", "depth",
                        "max depth", "max length");
            for (const auto& q : queues) {
                std::fprintf(Out(), "%-*s %10" PRId64 " %10d %12d\n", static_cast<int>(width),
                            q.name.c_str(), q.depth, q.attrs.max_depth, q.attrs.max_msg_length);
            }
            return kExitOk;
        }
        case QmAction::Define: {
            zotmq::QueueAttrs attrs;
            attrs.max_depth = options.max_depth;
            attrs.max_msg_length = options.max_length;
            admin::Outcome outcome = admin::DefineQueue(common.qm, options.queue, attrs);
            if (!outcome.ok()) return Report(outcome);
            std::fprintf(Out(), "defined queue %s (max depth %d, max length %d) on queue manager %s\n",
                        options.queue.c_str(), attrs.max_depth, attrs.max_msg_length,
                        admin::Describe(common.qm).c_str());
            return kExitOk;
        }
        case QmAction::Purge: {
            int64_t removed = 0;
            admin::Outcome outcome = admin::PurgeQueue(common.qm, options.queue, &removed);
            if (!outcome.ok()) return Report(outcome);
            std::fprintf(Out(), "purged %" PRId64 " message(s) from queue %s\n", removed,
                        options.queue.c_str());
            return kExitOk;
        }
        case QmAction::Incomplete: {
            std::chrono::seconds age(options.min_age_s);
            std::vector<zotmq::StoredMessage> segments;
            admin::Outcome outcome = admin::Incomplete(common.qm, options.queue, age, &segments);
            if (!outcome.ok()) return Report(outcome);
            std::fprintf(Out(), "%-24s %-48s %6s %10s %10s\n", "for", "group", "seq", "offset",
                        "length");
            for (const auto& s : segments) {
                std::fprintf(Out(), "%-24s %-48s %6d %10d %10zu\n", IdText(s.msg_id).c_str(),
                            IdText(s.group_id).c_str(), s.msg_seq_number, s.offset,
                            s.data.size());
            }
            std::fprintf(Out(), "%zu segment(s) of logical messages that cannot complete on queue %s\n",
                        segments.size(), options.queue.c_str());
            if (options.purge_incomplete && !segments.empty()) {
                int64_t removed = 0;
                outcome = admin::PurgeIncomplete(common.qm, options.queue, age, &removed);
                if (!outcome.ok()) return Report(outcome);
                std::fprintf(Out(), "removed %" PRId64 " segment(s)\n", removed);
            }
            return kExitOk;
        }
        case QmAction::Schema: {
            if (!options.install_schema) {
                std::fputs(admin::SchemaSql(), Out());
                return kExitOk;
            }
            admin::Outcome outcome = admin::InstallSchema(common.qm);
            if (!outcome.ok()) return Report(outcome);
            std::fprintf(Out(), "installed the store's tables for queue manager %s\n",
                        admin::Describe(common.qm).c_str());
            return kExitOk;
        }
        case QmAction::None:
            break;
    }
    Fail("qm: no action given");
    return kExitUsage;
}

}  // namespace zotcom
