// The file store session's logical messages: whether one is complete (completeness.h) and the
// segments of those that can never be.
#include <algorithm>

#include "qmgr/completeness.h"
#include "qmgr/stores/file/session.h"

namespace zotmq::filestore {

namespace {

// A row whose time is at or below this is at least min_age old: with NowMs() at 1,000,000 and a
// min_age of 60 s the cutoff is 940,000.
int64_t Cutoff(std::chrono::seconds min_age) {
    return NowMs() - std::chrono::duration_cast<std::chrono::milliseconds>(min_age).count();
}

}  // namespace

// IncompleteIds runs first because it yields both the ids to list and the queue id that the second
// query binds.
Status FileSession::Incomplete(const std::string& queue, std::chrono::seconds min_age,
                               std::vector<StoredMessage>* out) {
    return Collect("list incomplete messages", out,
                   [&](std::vector<StoredMessage>* list, Status* outcome) {
        int64_t qid = 0;
        std::set<int64_t> ids;
        int r = IncompleteIds(queue, min_age, &qid, &ids, outcome);
        if (r != SQLITE_OK) return r;
        Stmt s(db_.Prepare(sql::kSegmentMessages));
        if (!s) return db_.ErrorCode();
        s.Bind(1, qid);
        return ReadRows(s, &ids, list);
    });
}

Status FileSession::PurgeIncomplete(const std::string& queue, std::chrono::seconds min_age,
                                    int64_t* removed) {
    return Remove("purge incomplete messages", removed,
                  [&](int64_t* qid, int64_t* count, Status* outcome) {
        std::set<int64_t> ids;
        int r = IncompleteIds(queue, min_age, qid, &ids, outcome);
        if (r != SQLITE_OK) return r;
        // The ids are gathered in full before the first delete, so no row goes away under the
        // query that finds them, and a failed scan deletes nothing.
        for (int64_t id : ids) {
            if ((r = DeleteMessage(id)) != SQLITE_OK) return r;
            *count += sqlite3_changes(db_.raw());
        }
        return SQLITE_OK;
    });
}

// Feeds the segments to a SegmentWalk in the order the query returns them. *complete is set even
// when a step fails, so look at the result code first.
int FileSession::IsComplete(int64_t qid, const Id24& group, int32_t seq, bool* complete) {
    Stmt s(db_.Prepare(IsZero(group) ? sql::kSegmentsNoGroup : sql::kSegmentsOfGroup));
    if (!s) return db_.ErrorCode();
    s.Bind(1, qid);
    s.Bind(2, group);
    s.Bind(3, static_cast<int64_t>(seq));
    SegmentWalk walk;
    int r;
    while ((r = s.Step()) == SQLITE_ROW) {
        walk.Add(s.Int(0), s.Int(1), (s.Int(2) & kFlagLastSegment) != 0);
    }
    *complete = walk.complete();
    return r == SQLITE_DONE ? SQLITE_OK : r;
}

// Judges each logical message in one pass, which needs all rows of one group and sequence number
// to be adjacent; scattered rows would be judged as separate messages.
int FileSession::IncompleteIds(const std::string& queue, std::chrono::seconds min_age,
                               int64_t* qid, std::set<int64_t>* ids, Status* outcome) {
    int r = QueueId(queue, qid, outcome);
    if (r != SQLITE_OK) return r;
    Stmt s(db_.Prepare(sql::kSegmentsNotHeld));
    if (!s) return db_.ErrorCode();
    s.Bind(1, *qid);
    const int64_t cutoff = Cutoff(min_age);
    std::vector<int64_t> members;
    SegmentWalk walk;
    int64_t newest = 0;
    Id24 group{};
    int64_t seq = 0;
    auto flush = [&] {
        // The youngest segment decides the age: with segments at 100 and 900 and a cutoff of 500,
        // the whole message is left out.
        if (!members.empty() && !walk.complete() && newest <= cutoff) {
            ids->insert(members.begin(), members.end());
        }
        members.clear();
        walk = SegmentWalk();
        newest = 0;
    };
    while ((r = s.Step()) == SQLITE_ROW) {
        const Id24 g = s.Id(1);
        const int64_t q = s.Int(2);
        if (members.empty() || g != group || q != seq) {
            flush();
            group = g;
            seq = q;
        }
        members.push_back(s.Int(0));
        walk.Add(s.Int(3), s.Int(4), (s.Int(5) & kFlagLastSegment) != 0);
        newest = std::max(newest, s.Int(6));
    }
    // No later row closes the last message, so it is flushed here. After a failed step that
    // message may be only partly read, and callers must drop the ids.
    flush();
    *outcome = Status::Ok;
    return r == SQLITE_DONE ? SQLITE_OK : r;
}

}  // namespace zotmq::filestore
