// Browsing a queue through any store: the next message after a cursor, from the store's list of
// the queue in get order.
#include <map>
#include <utility>

#include "qmgr/completeness.h"
#include "qmgr/matching.h"
#include "qmgr/store.h"

namespace zotmq {

namespace {

// Get order: higher priority first, then earlier arrival.
bool Before(int32_t priority_a, uint64_t arrival_a, int32_t priority_b, uint64_t arrival_b) {
    return priority_a != priority_b ? priority_a > priority_b : arrival_a < arrival_b;
}

}  // namespace

Status Session::BrowseNext(const std::string& queue, const Match& match,
                           const BrowseCursor* after, StoredMessage* out) {
    std::vector<StoredMessage> all;
    const Status st = Browse(queue, &all);
    if (st != Status::Ok) return st;
    // Logical messages whose segments run unbroken from offset 0 to a last one.
    std::map<std::pair<Id24, int32_t>, bool> complete;
    if (match.complete_start_only) {
        std::map<std::pair<Id24, int32_t>, std::multimap<std::pair<int32_t, uint64_t>,
                                                         const StoredMessage*>> segments;
        for (const StoredMessage& m : all) {
            if (m.is_segment()) {
                segments[{m.group_id, m.msg_seq_number}].emplace(
                    std::make_pair(m.offset, m.arrival), &m);
            }
        }
        for (const auto& [key, parts] : segments) {
            SegmentWalk walk;
            for (const auto& [at, m] : parts) {
                walk.Add(m->offset, static_cast<int64_t>(m->data.size()), m->is_last_segment());
                if (walk.decided()) break;
            }
            complete[key] = walk.complete();
        }
    }
    for (StoredMessage& m : all) {
        if (after != nullptr && !Before(after->priority, after->arrival, m.priority, m.arrival)) {
            continue;
        }
        if (!FieldsMatch(match, m)) continue;
        if (match.complete_start_only && m.is_segment() &&
            (m.offset != 0 || !complete[{m.group_id, m.msg_seq_number}])) {
            continue;
        }
        *out = std::move(m);
        return Status::Ok;
    }
    return Status::NoMessage;
}

}  // namespace zotmq
