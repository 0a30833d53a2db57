/*
 * Carries out the qm commands, which administer queue managers and their queues. RunQm hands the
 * request to RunQmAction, which picks one function by action; that function calls zotmq::admin,
 * and the Outcome it gets back decides the rest. A failure usually goes through Report, which
 * flattens the server's text to one line, adds advice and gives the exit code, while refusals
 * because of a queue's state get their own wording. On success a table, a line or a JSON document
 * is written to Out(). RemoteCause and NeverCreated use the same admin calls to find out why a
 * store or queue manager cannot be used.
 */
#include "tools/zotcom/qm.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/zotcom/descriptor.h"
#include "tools/zotcom/reasons.h"

#include "qmgr/admin.h"

namespace zotcom {

namespace {

// One logical message that cannot complete: its segments on the queue, taken together.
struct Orphan {
    // host, group and sequence are taken from the first segment seen; the fields below them build
    // up over all segments of the message.
    std::string host;
    std::string group;
    int32_t sequence = 1;
    int segments = 0;
    int64_t bytes = 0;
    int64_t newest_put = 0;  // seconds since the epoch; 0: unknown
};

// Segments belong together when both group id and sequence number agree. The map finds the entry
// for a key but sorts by it, so order separately keeps the keys as they first appeared: segments
// with keys B, A, B give B with 2 segments, then A with 1.
std::vector<Orphan> ByLogicalMessage(const std::vector<zotmq::StoredMessage>& segments) {
    std::map<std::pair<zotmq::Id24, int32_t>, Orphan> by_key;
    std::vector<std::pair<zotmq::Id24, int32_t>> order;
    for (const auto& s : segments) {
        auto key = std::make_pair(s.group_id, s.msg_seq_number);
        // try_emplace leaves an existing entry alone and says in added whether this is the first
        // segment of its message.
        auto [it, added] = by_key.try_emplace(key);
        Orphan& o = it->second;
        if (added) {
            order.push_back(key);
            o.host = IdText(s.msg_id);
            o.group = Hex(s.group_id);
            o.sequence = s.msg_seq_number;
        }
        ++o.segments;
        o.bytes += static_cast<int64_t>(s.data.size());
        // An unknown put time is 0, so the maximum lets any known time win and stays 0 only when
        // no segment has one.
        o.newest_put = std::max(o.newest_put, PutSeconds(s));
    }
    std::vector<Orphan> out;
    for (const auto& key : order) out.push_back(by_key[key]);
    return out;
}

// The age counts from the newest segment, so a message still receiving segments looks young. Put
// at 100 and asked at 160 gives 60; a put time ahead of this clock gives 0, not a negative age.
// That leaves -1 free to mean unknown, which the printers turn into null or a question mark.
int64_t AgeSeconds(const Orphan& o, int64_t now) {
    return o.newest_put == 0 ? -1 : std::max<int64_t>(0, now - o.newest_put);
}

// Declared ahead because Report, which lies outside the unnamed namespace, uses both before their
// definitions. Reopening the unnamed namespace further down continues the same one, so declaration
// and definition match.
std::string OneLine(std::string text);
std::string Advice(const std::string& cause);

}  // namespace

// ordered_json keeps fields in the order they were added, so the order of assignments in the
// callers is the order printed. dump throws on a string that is not valid UTF-8.
void PrintJson(const nlohmann::ordered_json& doc) {
    std::fprintf(Out(), "%s\n", doc.dump(2).c_str());
}

// `qm`: the queue manager asked for (--qm), for the command that creates it when it was never
// created; null when the request named none.
int Report(const zotmq::admin::Outcome& outcome, const std::string* qm) {
    if (outcome.ok()) return kExitOk;
    // Flattened before the advice is looked up, so a phrase that the server broke over two lines
    // is matched in its joined form.
    const std::string line = OneLine(outcome.error);
    std::string advice = Advice(line);
    // An unknown queue manager has a more exact remedy than the general rules, so the hint to
    // create it replaces whatever Advice found.
    if (outcome.status == zotmq::Status::UnknownQMgr && qm != nullptr) advice = CreateHint(*qm);
    Fail(advice.empty() ? line : line + "; " + advice);
    return kExitAdmin;
}

std::string QmName(const Common& common) {
    return common.qm.empty() ? std::string("MONITOR_QM") : common.qm;
}

namespace {

// Works in two passes: first the text is cut at the server's statement pointer, then the white
// space of what remains is folded so that the message fits on one line.
std::string OneLine(std::string text) {
    // The server's pointer into the statement it refused says nothing to an operator.
    for (size_t at = text.find("LINE "); at != std::string::npos; at = text.find("LINE ", at + 1)) {
        // 5 is the length of "LINE ", so digits starts at the first character after it.
        size_t digits = at + 5;
        while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
        const bool starts_line = at == 0 || text[at - 1] == ' ' || text[at - 1] == '\n';
        if (starts_line && digits > at + 5 && digits < text.size() && text[digits] == ':') {
            text.resize(at);
            break;
        }
    }
    std::string line;
    for (char c : text) {
        const bool space = c == '\n' || c == '\r' || c == '\t' || c == ' ';
        // A line break becomes "; " unless the text before it already ends in punctuation or a
        // space. So "a" and "b" on two lines give "a; b", but "a:" and "b" give "a: b". Other runs
        // of white space shrink to one space, and none is put at the front.
        if (c == '\n' && !line.empty() && line.back() != ' ' && line.back() != ':' &&
            line.back() != ';' && line.back() != '.') {
            line += "; ";
        } else if (space) {
            if (!line.empty() && line.back() != ' ') line.push_back(' ');
        } else {
            line.push_back(c);
        }
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

// What a person does about a store that cannot be opened, by what the server said.
std::string Advice(const std::string& cause) {
    struct Rule {
        const char* says;
        const char* also;  // must appear too; "" for none
        const char* advice;
    };
    // The first rule that matches wins, so a narrow phrase must stand before a wider one:
    // "permission denied for table" would never be reached after "permission denied". Matching is
    // by exact substring, case included, so the phrases must stay as the server and its client
    // library write them.
    static const Rule kRules[] = {
        {"ZOTMQ_PG_SCHEMA=", "is refused", "unset it, or set manual where the tables are installed by hand"},
        {"is refused: it takes", "", "set it to a value it takes, or unset it"},
        {"not installed", "", "install the tables with: zotcom qm schema --install (MQSERVER set)"},
        {"password authentication failed", "", "check PGUSER and its password in PGPASSFILE"},
        {"no password supplied", "", "give the user's password in a password file (PGPASSFILE)"},
        {"permission denied for table", "",
         "grant the user SELECT, INSERT, UPDATE and DELETE on the store's tables (qmgr/README.md, "
         "operating PostgreSQL)"},
        {"permission denied", "",
         "grant the user CREATE on its schema, or install the tables once with "
         "zotcom qm schema --install as a user who may and set ZOTMQ_PG_SCHEMA=manual"},
        {"database", "does not exist", "create the database, or set PGDATABASE to one that exists"},
        {"role", "does not exist", "create the role, or set PGUSER to one that exists"},
        {"SSL", "", "check PGSSLMODE and the server's TLS settings"},
        {"Connection refused", "", "check that a PostgreSQL server listens at the host(port) of MQSERVER"},
        {"could not translate host name", "", "check the host name in MQSERVER"},
        {"timeout", "", "check that the server at the host(port) of MQSERVER can be reached"},
    };
    for (const Rule& r : kRules) {
        // An empty also asks for nothing more. With "role" and "does not exist" both parts must
        // occur, in any order and at any distance, which allows for the name between them.
        if (cause.find(r.says) != std::string::npos &&
            (*r.also == '\0' || cause.find(r.also) != std::string::npos)) {
            return r.advice;
        }
    }
    // Empty means no rule fits; callers test for it so that no dangling "; " is added to the line.
    return "";
}

}  // namespace

// Lists the queues only to provoke the error that opening the store gives; the list itself is
// dropped. The result is empty when the call succeeds, so an empty string means that no cause was
// found.
std::string RemoteCause(const std::string& qm) {
    std::vector<zotmq::QueueInfo> ignored;
    zotmq::admin::Outcome outcome = zotmq::admin::ListQueues(qm, &ignored);
    if (outcome.ok()) return "";
    std::string cause = OneLine(outcome.error);
    // The queue manager and its server are already in the line this completes.
    constexpr const char kOpen[] = "cannot open the store: ";
    // Everything up to and including the phrase is removed; sizeof also counts the closing NUL,
    // hence the minus one. "x: cannot open the store: timeout" leaves "timeout", to which the
    // advice is then added.
    if (size_t at = cause.find(kOpen); at != std::string::npos) {
        cause = cause.substr(at + sizeof kOpen - 1);
    }
    std::string advice = Advice(cause);
    return advice.empty() ? cause : cause + "; " + advice;
}

// True only for the one status that says so. A store that cannot be reached gives another status
// and so false, which must not be read as proof that the queue manager exists.
bool NeverCreated(const std::string& qm) {
    std::vector<zotmq::QueueInfo> ignored;
    return zotmq::admin::ListQueues(qm, &ignored).status == zotmq::Status::UnknownQMgr;
}

namespace {

namespace admin = zotmq::admin;

int ListQueueManagers(const QmOptions& options) {
    admin::QueueManagers found;
    admin::Outcome outcome = admin::ListQueueManagers(&found);
    // No queue manager is passed to Report, since this command asks about the store as a whole and
    // there is no name to suggest creating.
    if (!outcome.ok()) return Report(outcome);
    using Kind = zotmq::Location::Kind;
    std::string where;
    switch (found.kind) {
        case Kind::Memory: where = "in this process's memory"; break;
        case Kind::File: where = "in " + Shown(found.data_dir); break;
        case Kind::Postgres:
            where = "in database " + found.database + " at " + found.host + "(" +
                    std::to_string(found.port) + ")";
            break;
    }
    if (options.json) {
        nlohmann::ordered_json doc;
        // The kind decides which fields follow: data_dir appears only for a file store, server and
        // database only for PostgreSQL. A reader of the document should look at store first.
        doc["store"] = found.kind == Kind::Memory ? "memory" : found.kind == Kind::File ? "file" : "postgres";
        if (found.kind == Kind::File) doc["data_dir"] = found.data_dir;
        if (found.kind == Kind::Postgres) {
            doc["server"] = found.host + "(" + std::to_string(found.port) + ")";
            doc["database"] = found.database;
        }
        doc["queue_managers"] = found.names;
        PrintJson(doc);
        return kExitOk;
    }
    std::fprintf(Out(), "%zu queue manager(s) %s\n", found.names.size(), where.c_str());
    for (const std::string& n : found.names) std::fprintf(Out(), "%s\n", Shown(n).c_str());
    return kExitOk;
}

// A queue's backout attributes as qm show and qm alter print them.
std::string BackoutText(const zotmq::QueueAttrs& attrs) {
    // "none" needs both parts unset. A threshold of 3 without a queue still prints as "threshold
    // 3, queue (none)", so a half-made setting stays visible.
    if (attrs.backout_threshold == 0 && attrs.backout_queue.empty()) return "none";
    return "threshold " + std::to_string(attrs.backout_threshold) + ", queue " +
           (attrs.backout_queue.empty() ? std::string("(none)") : attrs.backout_queue);
}

// Whether gets and puts are allowed, as qm show and qm alter print them.
std::string InhibitText(const zotmq::QueueAttrs& attrs) {
    // The first piece is made a std::string because two plain character pointers cannot be joined
    // with +.
    return std::string("get ") + (attrs.inhibit_get ? "inhibited" : "allowed") + ", put " +
           (attrs.inhibit_put ? "inhibited" : "allowed");
}

int ListQueues(const Common& common, const QmOptions& options) {
    std::vector<zotmq::QueueInfo> queues;
    admin::Outcome outcome = admin::ListQueues(common.qm, &queues);
    if (!outcome.ok()) return Report(outcome, &common.qm);
    if (options.json) {
        nlohmann::ordered_json doc;
        doc["queue_manager"] = QmName(common);
        doc["location"] = admin::Describe(common.qm);
        doc["queues"] = nlohmann::ordered_json::array();
        for (const auto& q : queues) {
            // A braced list of name and value pairs becomes a JSON object, so one object per queue
            // is added to the array.
            doc["queues"].push_back({{"name", q.name},
                                     {"depth", q.depth},
                                     {"max_depth", q.attrs.max_depth},
                                     {"max_length", q.attrs.max_msg_length}});
        }
        PrintJson(doc);
        return kExitOk;
    }
    // Starts at 5, the length of the heading "queue", so the column never gets narrower than its
    // title. Longer names widen it: with a longest name of 12, heading and rows are both padded to
    // 12.
    size_t width = 5;
    for (const auto& q : queues) width = std::max(width, q.name.size());
    std::fprintf(Out(), "queue manager %s\n", admin::Describe(common.qm).c_str());
    std::fprintf(Out(), "%-*s %10s %10s %12s\n", static_cast<int>(width), "queue", "depth",
                 "max depth", "max length");
    for (const auto& q : queues) {
        // The * in the format takes its width from an int argument, hence the cast. depth is 64
        // bits wide and needs PRId64 to print correctly on each platform.
        std::fprintf(Out(), "%-*s %10" PRId64 " %10d %12d\n", static_cast<int>(width),
                     q.name.c_str(), q.depth, q.attrs.max_depth, q.attrs.max_msg_length);
    }
    return kExitOk;
}

// Makes three admin calls, for the attributes, the messages and the incomplete segments, and
// prints nothing until all have succeeded. The depth shown is from the first call and the host
// counts are from the second, so they are separate readings of the queue.
int ShowQueue(const Common& common, const QmOptions& options) {
    zotmq::QueueInfo info;
    admin::Outcome outcome = admin::ShowQueue(common.qm, options.queue, &info);
    if (!outcome.ok()) return Report(outcome, &common.qm);
    std::vector<zotmq::StoredMessage> messages;
    outcome = admin::BrowseQueue(common.qm, options.queue, &messages);
    if (!outcome.ok()) return Report(outcome, &common.qm);
    std::vector<zotmq::StoredMessage> orphans;
    // An age of zero here, where ShowIncomplete passes the --min-age given by the user, so the two
    // commands can report different numbers for one queue.
    outcome = admin::Incomplete(common.qm, options.queue, std::chrono::seconds(0), &orphans);
    if (!outcome.ok()) return Report(outcome, &common.qm);
    // Messages by the host they are for, in the order hosts first appear.
    std::vector<std::pair<std::string, int64_t>> hosts;
    int64_t oldest = 0;
    for (const auto& m : messages) {
        const std::string host = IdText(m.msg_id);
        // A linear search over a vector, because a map would lose the order in which hosts first
        // appear.
        auto it = std::find_if(hosts.begin(), hosts.end(), [&](const auto& h) { return h.first == host; });
        if (it == hosts.end()) {
            hosts.emplace_back(host, 1);
        } else {
            ++it->second;
        }
        const int64_t put = PutSeconds(m);
        // 0 stands for unknown both in put and in oldest, so it may neither win the comparison nor
        // block the first real time. Put times 0, 500 and 300 leave oldest at 300.
        if (put != 0 && (oldest == 0 || put < oldest)) oldest = put;
    }
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    // -1 marks an unknown age and is printed as null in JSON and "-" in the table; a put time
    // ahead of this clock counts as 0.
    const int64_t oldest_age = oldest == 0 ? -1 : std::max<int64_t>(0, now - oldest);
    // The segments are grouped first, so this counts logical messages; orphans.size() counts the
    // segments.
    const size_t incomplete = ByLogicalMessage(orphans).size();
    if (options.json) {
        nlohmann::ordered_json doc;
        doc["queue_manager"] = QmName(common);
        doc["queue"] = options.queue;
        doc["depth"] = info.depth;
        doc["max_depth"] = info.attrs.max_depth;
        doc["max_length"] = info.attrs.max_msg_length;
        doc["persistent"] = info.attrs.def_persistence == 1;
        doc["backout_threshold"] = info.attrs.backout_threshold;
        doc["backout_queue"] = info.attrs.backout_queue;
        doc["inhibit_get"] = info.attrs.inhibit_get;
        doc["inhibit_put"] = info.attrs.inhibit_put;
        // A default-made JSON value is null, which keeps an unknown age apart from an age of 0.
        doc["oldest_age_seconds"] = oldest_age < 0 ? nlohmann::ordered_json() : nlohmann::ordered_json(oldest_age);
        doc["incomplete_messages"] = incomplete;
        doc["incomplete_segments"] = orphans.size();
        doc["hosts"] = nlohmann::ordered_json::array();
        for (const auto& [host, n] : hosts) doc["hosts"].push_back({{"host", host}, {"depth", n}});
        PrintJson(doc);
        return kExitOk;
    }
    std::fprintf(Out(), "queue %s of queue manager %s\n", options.queue.c_str(),
                 admin::Describe(common.qm).c_str());
    std::fprintf(Out(), "depth          %" PRId64 "\n", info.depth);
    std::fprintf(Out(), "max depth      %d\n", info.attrs.max_depth);
    std::fprintf(Out(), "max length     %d\n", info.attrs.max_msg_length);
    std::fprintf(Out(), "persistence    %s\n",
                 info.attrs.def_persistence == 1 ? "persistent" : "not persistent");
    std::fprintf(Out(), "backout        %s\n", BackoutText(info.attrs).c_str());
    std::fprintf(Out(), "inhibit        %s\n", InhibitText(info.attrs).c_str());
    // The temporary string behind c_str() lives until the whole fprintf call is over, so the
    // pointer is still good while it prints.
    std::fprintf(Out(), "oldest         %s\n",
                 oldest_age < 0 ? "-" : (std::to_string(oldest_age) + " s").c_str());
    std::fprintf(Out(), "incomplete     %zu logical message(s) in %zu segment(s)\n", incomplete,
                 orphans.size());
    for (const auto& [host, n] : hosts) {
        std::fprintf(Out(), "host %-24s %" PRId64 "\n", Shown(host, 48).c_str(), n);
    }
    return kExitOk;
}

// qm create
int CreateQm(const Common& common) {
    admin::Outcome outcome = admin::CreateQueueManager(common.qm);
    if (!outcome.ok()) return Report(outcome, &common.qm);
    std::fprintf(Out(), "created queue manager %s\n", admin::Describe(common.qm).c_str());
    return kExitOk;
}

// qm define
int DefineQueue(const Common& common, const QmOptions& options) {
    // Each attribute here is filled from the options, given or not, unlike AlterQueue, which
    // passes on only what is to change.
    zotmq::QueueAttrs attrs;
    attrs.max_depth = options.max_depth;
    attrs.max_msg_length = options.max_length;
    attrs.def_persistence = options.persistent ? 1 : 0;
    attrs.backout_threshold = options.backout_threshold;
    attrs.backout_queue = options.backout_queue;
    attrs.inhibit_get = options.inhibit_get;
    attrs.inhibit_put = options.inhibit_put;
    admin::Outcome outcome = admin::DefineQueue(common.qm, options.queue, attrs);
    if (!outcome.ok()) return Report(outcome, &common.qm);
    std::fprintf(Out(), "defined queue %s (max depth %d, max length %d%s) on queue manager %s\n",
                options.queue.c_str(), attrs.max_depth, attrs.max_msg_length,
                options.persistent ? ", persistent by default" : "",
                admin::Describe(common.qm).c_str());
    return kExitOk;
}

// qm alter: only the attributes given change.
int AlterQueue(const Common& common, const QmOptions& options) {
    admin::QueueChange change;
    change.max_depth = options.new_max_depth;
    change.max_msg_length = options.new_max_length;
    // Without either flag the default persistence is left out of the change. If both are set, the
    // second line wins and the result is 0.
    if (options.alter_persistent) change.def_persistence = 1;
    if (options.alter_not_persistent) change.def_persistence = 0;
    change.backout_threshold = options.new_backout_threshold;
    change.backout_queue = options.new_backout_queue;
    change.inhibit_get = options.new_inhibit_get;
    change.inhibit_put = options.new_inhibit_put;
    // A change that names no attribute is a usage error and is refused before the store is
    // touched. An attribute added to the change must be added to this test and to the message as
    // well, or giving it alone would be refused.
    if (!change.max_depth && !change.max_msg_length && !change.def_persistence &&
        !change.backout_threshold && !change.backout_queue && !change.inhibit_get &&
        !change.inhibit_put) {
        Fail("qm alter: give --max-depth, --max-length, --persistent, --not-persistent, "
             "--backout-threshold, --backout-queue, --inhibit-get, --allow-get, "
             "--inhibit-put or --allow-put");
        return kExitUsage;
    }
    // Filled by the call, so that the line printed below can show the queue's attributes as a
    // whole and not just the ones named on the command line.
    zotmq::QueueAttrs applied;
    admin::Outcome outcome = admin::AlterQueue(common.qm, options.queue, change, &applied);
    if (!outcome.ok()) return Report(outcome, &common.qm);
    std::fprintf(Out(), "altered queue %s: max depth %d, max length %d, default persistence %s, backout %s, %s\n",
                 options.queue.c_str(), applied.max_depth, applied.max_msg_length,
                 applied.def_persistence == 1 ? "persistent" : "not persistent",
                 BackoutText(applied).c_str(), InhibitText(applied).c_str());
    return kExitOk;
}

// Who has a queue open, for the line that refuses to delete it: "pid 4711 (1 for input, 0 for
// output), pid 99 on db2 (...)".
std::string OpenersText(const zotmq::QueueActivity& open) {
    std::string text;
    for (const zotmq::QueueOpener& o : open.openers) {
        if (!text.empty()) text += ", ";
        // The host is named only when the opener has one, as in "pid 99 on db2"; without it the
        // text goes straight on to the counts.
        text += "pid " + std::to_string(o.pid) + (o.host.empty() ? "" : " on " + Shown(o.host, 64)) + " (" +
                std::to_string(o.input) + " for input, " + std::to_string(o.output) + " for output)";
    }
    return text;
}

// The one line of a purge or deletion the queue's use refused (`done`: "purged", "deleted");
// false when that was not why it failed.
bool InUseRefusal(const std::string& queue, const char* done, const admin::Outcome& outcome,
                  const zotmq::QueueActivity& open, int64_t uncommitted) {
    const std::string not_done = std::string("; it is not ") + done;
    if (outcome.status == zotmq::Status::InUse) {
        // The status can say in use while the list of openers is empty. The wording then changes
        // to the past, since there is no process to name.
        Fail(queue + (open.openers.empty() ? " was open a moment ago" : " is open by " + OpenersText(open)) +
             not_done + " (MQRC_OBJECT_IN_USE, 2042: close it there first)");
        return true;
    }
    if (outcome.status == zotmq::Status::Uncommitted) {
        // As with the openers, a count of 0 beside this status is worded as a moment ago, not as
        // "0 uncommitted message(s)".
        Fail(queue + (uncommitted == 0 ? " had uncommitted messages a moment ago"
                                       : " has " + std::to_string(uncommitted) +
                                             " uncommitted message(s) in units of work") +
             not_done + " (MQRC_Q_NOT_EMPTY, 2055: commit or back them out first)");
        return true;
    }
    // Says only that use was not the reason: the outcome may be a success or another failure, so
    // the callers go on to test it.
    return false;
}

// qm delete
int DeleteQueue(const Common& common, const QmOptions& options) {
    int64_t removed = 0;
    int64_t uncommitted = 0;
    zotmq::QueueActivity open;
    admin::Outcome outcome =
        admin::DeleteQueue(common.qm, options.queue, options.purge, &removed, &open, &uncommitted);
    const std::string queue = "queue " + options.queue + " of queue manager " + admin::Describe(common.qm);
    // The refusals with their own wording are tested before the general Report, which would
    // otherwise take them, as they are failures too. NotEmpty is handled only here, because
    // purging has no such case.
    if (outcome.status == zotmq::Status::NotEmpty) {
        Fail(queue + " still holds messages; it is not deleted (add --purge to delete them with it)");
        return kExitAdmin;
    }
    if (InUseRefusal(queue, "deleted", outcome, open, uncommitted)) return kExitAdmin;
    if (!outcome.ok()) return Report(outcome, &common.qm);
    std::fprintf(Out(), "deleted queue %s (%" PRId64 " message(s) with it)\n", options.queue.c_str(), removed);
    return kExitOk;
}

// qm purge
int PurgeQueue(const Common& common, const QmOptions& options) {
    int64_t removed = 0;
    int64_t uncommitted = 0;
    zotmq::QueueActivity open;
    admin::Outcome outcome = admin::PurgeQueue(common.qm, options.queue, &removed, &open, &uncommitted);
    const std::string queue = "queue " + options.queue + " of queue manager " + admin::Describe(common.qm);
    // Must come before the ok() test, or Report would print the bare error without naming who has
    // the queue open.
    if (InUseRefusal(queue, "purged", outcome, open, uncommitted)) return kExitAdmin;
    if (!outcome.ok()) return Report(outcome, &common.qm);
    std::fprintf(Out(), "purged %" PRId64 " message(s) from queue %s\n", removed,
                options.queue.c_str());
    return kExitOk;
}

// qm incomplete, as one JSON document.
void PrintIncompleteJson(const Common& common, const QmOptions& options,
                         const std::vector<Orphan>& orphans, size_t segments, int64_t removed,
                         int64_t now) {
    nlohmann::ordered_json doc;
    doc["queue_manager"] = QmName(common);
    doc["queue"] = options.queue;
    doc["min_age_seconds"] = options.min_age_s;
    doc["messages"] = nlohmann::ordered_json::array();
    for (const Orphan& o : orphans) {
        nlohmann::ordered_json m = {{"host", o.host},
                                    {"group_id", o.group},
                                    {"sequence", o.sequence},
                                    {"segments", o.segments},
                                    {"bytes", o.bytes}};
        const int64_t age_s = AgeSeconds(o, now);
        // Null for an unknown age, so that a program reading this never meets the internal -1.
        m["age_seconds"] = age_s < 0 ? nlohmann::ordered_json() : nlohmann::ordered_json(age_s);
        doc["messages"].push_back(std::move(m));
    }
    doc["segments"] = segments;
    // Present only when --purge was given, so a reader can tell "asked, and 0 removed" from "not
    // asked".
    if (options.purge_incomplete) doc["removed_segments"] = removed;
    PrintJson(doc);
}

// qm incomplete, as a table with what to do next.
void PrintIncompleteTable(const Common& common, const QmOptions& options,
                          const std::vector<Orphan>& orphans, size_t segments, int64_t removed,
                          int64_t now) {
    // The widths here and in the row format below must be changed together, or the headings no
    // longer stand over their columns.
    std::fprintf(Out(), "%-24s %-48s %4s %8s %12s %8s\n", "host", "group", "seq", "segments",
                "bytes", "age s");
    for (const Orphan& o : orphans) {
        const int64_t age_s = AgeSeconds(o, now);
        std::fprintf(Out(), "%-24s %-48s %4d %8d %12" PRId64 " %8s\n", o.host.c_str(),
                    o.group.c_str(), o.sequence, o.segments, o.bytes,
                    age_s < 0 ? "?" : std::to_string(age_s).c_str());
    }
    std::fprintf(Out(),
                "%zu logical message(s) that cannot complete on queue %s, in %zu segment(s)\n",
                orphans.size(), options.queue.c_str(), segments);
    if (options.purge_incomplete) {
        std::fprintf(Out(), "removed %" PRId64 " segment(s)\n", removed);
    } else if (segments > 0) {
        // The command suggested repeats the queue manager, queue and minimum age of this run, so
        // that it selects by the same terms. It is shown only when there is something to remove
        // and --purge was not given.
        std::fprintf(Out(), "remove them with: zotcom%s qm incomplete --queue %s --min-age %d --purge\n",
                    common.qm.empty() ? "" : (" --qm " + common.qm).c_str(),
                    options.queue.c_str(), options.min_age_s);
    }
}

// qm incomplete: the logical messages that cannot complete, removed with --purge.
int ShowIncomplete(const Common& common, const QmOptions& options) {
    std::chrono::seconds age(options.min_age_s);
    std::vector<zotmq::StoredMessage> segments;
    admin::Outcome outcome = admin::Incomplete(common.qm, options.queue, age, &segments);
    if (!outcome.ok()) return Report(outcome, &common.qm);
    // Grouped from the list read before the purge, because the removed segments could not be
    // listed afterwards. The output therefore describes what was found, even when it is now gone.
    const std::vector<Orphan> orphans = ByLogicalMessage(segments);
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    int64_t removed = 0;
    // Nothing is purged when nothing was found. The removal is a second call with the same age, so
    // its own count is reported beside the number of segments listed.
    if (options.purge_incomplete && !segments.empty()) {
        outcome = admin::PurgeIncomplete(common.qm, options.queue, age, &removed);
        if (!outcome.ok()) return Report(outcome, &common.qm);
    }
    if (options.json) {
        PrintIncompleteJson(common, options, orphans, segments.size(), removed, now);
    } else {
        PrintIncompleteTable(common, options, orphans, segments.size(), removed, now);
    }
    return kExitOk;
}

// qm schema
int RunSchema(const Common& common, const QmOptions& options) {
    if (!options.install_schema) {
        // Without --install the SQL is only printed, for someone to apply by hand. fputs writes it
        // as it is, where fprintf would read a percent sign in it as a format.
        std::fputs(admin::SchemaSql(), Out());
        return kExitOk;
    }
    admin::Outcome outcome = admin::InstallSchema(common.qm);
    if (!outcome.ok()) return Report(outcome, &common.qm);
    std::fprintf(Out(), "installed the store's tables for queue manager %s\n",
                admin::Describe(common.qm).c_str());
    return kExitOk;
}

int RunQmAction(const Common& common, const QmOptions& options) {
    // There is no default case, so a compiler that warns about unhandled enum values can point out
    // an action added without a function. Each case returns; only None, or a value outside the
    // enum, reaches the usage error below.
    switch (options.action) {
        case QmAction::Create: return CreateQm(common);
        case QmAction::List: return ListQueueManagers(options);
        case QmAction::Queues: return ListQueues(common, options);
        case QmAction::Show: return ShowQueue(common, options);
        case QmAction::Browse: return RunBrowse(common, options);
        case QmAction::Unload: return RunUnload(common, options);
        case QmAction::Status: return RunStatus(common, options);
        case QmAction::Compact: return RunCompact(common);
        case QmAction::DeleteQm: return RunDeleteQm(common, options);
        case QmAction::Load: return RunLoad(common, options);
        case QmAction::Delete: return DeleteQueue(common, options);
        case QmAction::Alter: return AlterQueue(common, options);
        case QmAction::Define: return DefineQueue(common, options);
        case QmAction::Purge: return PurgeQueue(common, options);
        case QmAction::Incomplete: return ShowIncomplete(common, options);
        case QmAction::Schema: return RunSchema(common, options);
        case QmAction::None:
            break;
    }
    Fail("qm: no action given");
    return kExitUsage;
}

}  // namespace

int RunQm(const Common& common, const QmOptions& options) { return RunQmAction(common, options); }

}  // namespace zotcom
