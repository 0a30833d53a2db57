// browse: the messages on a queue, left in place, as a table, one JSON document, or (--verbose)
// every descriptor field of each.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/zotcom/descriptor.h"
#include "tools/zotcom/qm.h"
#include "tools/zotcom/reasons.h"

namespace zotcom {
namespace {

namespace admin = zotmq::admin;

// Only the messages that --msgid and --correlid ask for; false (with the error printed) when
// one of them is not an identifier.
bool Select(const QmOptions& options, std::vector<zotmq::StoredMessage>* messages) {
    // An id left unset means no filter on that field.
    std::optional<zotmq::Id24> msg_id, correl_id;
    for (auto [text, flag, id] : {std::tuple{&options.msg_id, "--msgid", &msg_id},
                                  std::tuple{&options.correl_id, "--correlid", &correl_id}}) {
        if (text->empty()) continue;
        id->emplace();
        // ParseId fills from the left and leaves the rest zero, so 4142 matches only an id of
        // those two bytes followed by zeros, not every id that begins with them.
        if (!ParseId(*text, &**id)) {
            Fail(std::string(flag) + ": '" + Shown(*text) +
                 "' is not an identifier (2 to 48 hexadecimal digits, an even number)");
            return false;
        }
    }
    // With both ids given, a message must match both to stay; with neither, nothing is erased.
    std::erase_if(*messages, [&](const zotmq::StoredMessage& m) {
        return (msg_id && m.msg_id != *msg_id) || (correl_id && m.correl_id != *correl_id);
    });
    return true;
}

}  // namespace

// Reads the queue, narrows the list by id, cuts it to the count, then prints one of three layouts.
// JSON wins over verbose and returns before the closing count line, so that its output stays a
// single document.
int RunBrowse(const Common& common, const QmOptions& options) {
    std::vector<zotmq::StoredMessage> messages;
    admin::Outcome outcome = admin::BrowseQueue(common.qm, options.queue, &messages);
    if (!outcome.ok()) return Report(outcome, &common.qm);
    if (!Select(options, &messages)) return kExitUsage;
    // The cut follows the filter, so a count of 5 keeps the first five matching messages; 0 or
    // less keeps them all.
    if (options.browse_count > 0 && messages.size() > static_cast<size_t>(options.browse_count)) {
        messages.resize(static_cast<size_t>(options.browse_count));
    }
    size_t limit = static_cast<size_t>(options.browse_bytes);
    // When given, this limit replaces browse_bytes, and 0 lifts the limit altogether, since npos
    // exceeds any length.
    if (options.browse_max_bytes) {
        limit = *options.browse_max_bytes == 0 ? std::string::npos
                                               : static_cast<size_t>(*options.browse_max_bytes);
    }
    if (options.json) {
        nlohmann::ordered_json doc;
        doc["queue_manager"] = QmName(common);
        doc["queue"] = options.queue;
        // Made an array up front, so that an empty result prints as [] and the key is still there.
        doc["messages"] = nlohmann::ordered_json::array();
        for (const auto& m : messages) {
            nlohmann::ordered_json entry = DescriptorJson(m);
            entry["first_bytes"] = Shown(m.data, limit);
            doc["messages"].push_back(std::move(entry));
        }
        PrintJson(doc);
        return kExitOk;
    }
    if (common.verbose) {
        int n = 0;
        for (const auto& m : messages) {
            // Needed only for the note at the end: 250 bytes under a limit of 100 add "(first 100
            // bytes)", while data that fits adds nothing. The indent and the label width of 16
            // match DescriptorDump, so Length and Data continue its list.
            const size_t shown = std::min(limit, m.data.size());
            std::fprintf(Out(), "message %d of queue %s\n%s  %-16s : %zu\n  %-16s : '%s'%s\n\n", ++n,
                         options.queue.c_str(), DescriptorDump(m).c_str(), "Length", m.data.size(),
                         "Data", Shown(m.data, limit).c_str(),
                         shown < m.data.size() ? (" (first " + std::to_string(shown) + " bytes)").c_str()
                                               : "");
        }
    } else {
        // A MsgId that is not text is shown as its 48 hexadecimal digits: the column widens.
        int width = 24;
        // Measured over the same text that the rows print, before the header, so that header and
        // rows share one width.
        for (const auto& m : messages) {
            width = std::max(width, static_cast<int>(Shown(IdText(m.msg_id)).size()));
        }
        std::fprintf(Out(), "%-*s %-22s %-10s %10s %-8s %10s  %s\n", width, "host", "put (UTC)",
                     "persistent", "length", "segment", "offset", "first bytes");
        for (const auto& m : messages) {
            const std::string put = PutText(m);
            std::fprintf(Out(), "%-*s %-22s %-10s %10zu %-8s %10d  %s\n", width,
                         Shown(IdText(m.msg_id)).c_str(), put.empty() ? "-" : put.c_str(),
                         m.persistence != 0 ? "yes" : "no", m.data.size(),
                         SegmentText(m), m.offset, Shown(m.data, limit).c_str());
        }
    }
    // The number of messages listed after filter and cut, which can be lower than the number on
    // the queue.
    std::fprintf(Out(), "%zu message(s) on queue %s, left in place\n", messages.size(),
                 options.queue.c_str());
    return kExitOk;
}

}  // namespace zotcom
