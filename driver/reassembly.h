// The reassembly of one receive: which segments of a logical message start, continue or end
// the framework message being built, and which must be dropped. Pure logic over what MQ
// returned for each get, so that it can be tested without a queue manager.
#pragma once

#include <cstddef>

namespace zotdrv {

inline constexpr std::size_t kGroupIdSize = 24;

// What the receive does with the segment (or message) that a get returned.
enum class SegmentAction {
    Start,     // first segment of a logical message: CreateMessage, then get the next (a
               // message still being built has lost its end and is dropped)
    Append,    // next segment: AppendSegment, then get the next
    Complete,  // last segment of the message being built: AppendSegment, return the message
    Single,    // a logical message of one segment: CreateMessage and return it (as Start,
               // a message still being built is dropped)
    Whole,     // not a segment: CreateMessage and return it (what was being built is dropped)
    Skip,      // a segment of a message whose start this receive never saw: drop, get the next
    SkipEnd,   // the last such segment: drop it, return nothing
    Broken,    // does not continue the message being built: drop everything, return nothing
};

class Reassembly {
public:
    // Decides on one get's result. `status` is the MQGMO SegmentStatus ('S', 'L', or
    // anything else for a message that is not a segment); `offset` and `groupId` are those of
    // the MQMD after the get; `length` is the number of bytes received.
    SegmentAction Next(char status, long offset, const unsigned char* groupId, long length);

    // Segments with status 'S' seen so far (the count the debug lines show).
    int SegmentCount() const { return _Count; }
    // True while a logical message has begun and not ended: a reconnect now would cut it.
    bool InMessage() const { return _State != State::Idle; }

private:
    enum class State { Idle, Assembling, Skipping };

    bool Continues(long offset, const unsigned char* groupId) const;
    void Begin(long offset, const unsigned char* groupId, long length, State state);

    State _State = State::Idle;
    int _Count = 0;
    // Where the next segment must start: wider than an offset, since a segment may end past
    // the largest one (and is then continued by none).
    long long _NextOffset = 0;
    unsigned char _GroupId[kGroupIdSize] = {};
};

}  // namespace zotdrv
