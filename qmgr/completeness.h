// "A logical message is complete": the one rule every store applies, to MQGET with
// MQGMO_ALL_SEGMENTS_AVAILABLE and to the administration's search for segments that can never
// complete.
//
// Take the segments of one logical message (same GroupId and MsgSeqNumber) in offset order; of
// segments put at one offset only the first to arrive counts. The message is complete when the
// counted segments run from offset 0 to a last segment with each one starting exactly where the
// one before it ended: a gap (a missing segment) or an overlap (a segment starting inside the one
// before) leaves it incomplete, and so does a missing last segment. Segments after the first
// last segment play no part.
//
// The in-process and file stores walk the segments with SegmentWalk; the PostgreSQL store states
// the same rule in SQL (stores/pg_sql.cpp), and its tests hold that statement against the
// walk.
#pragma once

#include <cstdint>

namespace zotmq {

class SegmentWalk {
public:
    // The next segment, in offset order and, at one offset, in arrival order.
    void Add(int64_t offset, int64_t length, bool last) {
        if (done_ || offset == prev_) return;
        prev_ = offset;
        if (offset != expect_) {
            done_ = true;
            return;
        }
        if (last) {
            complete_ = done_ = true;
            return;
        }
        expect_ = offset + length;
    }
    // More segments cannot change the answer.
    bool decided() const { return done_; }
    bool complete() const { return complete_; }

private:
    int64_t expect_ = 0;
    int64_t prev_ = -1;
    bool done_ = false;
    bool complete_ = false;
};

}  // namespace zotmq
