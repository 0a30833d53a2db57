/*
 * Judges each segment by whether it starts where the previous one ended and carries the same group
 * id. Next moves between idle, assembling and skipping on that basis, so results must be passed in
 * the order they were got.
 */
#include "driver/reassembly.h"

#include <cstring>

namespace zotdrv {

bool Reassembly::Continues(long offset, const unsigned char* groupId) const {
    return offset == _NextOffset && std::memcmp(groupId, _GroupId, kGroupIdSize) == 0;
}

void Reassembly::Begin(long offset, const unsigned char* groupId, long length, State state) {
    _State = state;
    // Widened before the addition, so an offset near the top of long cannot overflow.
    _NextOffset = static_cast<long long>(offset) + length;
    std::memcpy(_GroupId, groupId, kGroupIdSize);
}

SegmentAction Reassembly::Next(char status, long offset, const unsigned char* groupId,
                               long length) {
    // Segments of 50000, 50000 and 20000 bytes at offsets 0, 50000 and 100000, the last marked
    // 'L', give Start, Append and Complete.
    if (status == 'S') {
        ++_Count;
        if (_State != State::Idle && Continues(offset, groupId)) {
            _NextOffset += length;
            return _State == State::Assembling ? SegmentAction::Append : SegmentAction::Skip;
        }
        // Only the segment at offset 0 begins a message; any other is the remainder of one
        // whose beginning this receive did not get, and would make a message without its head.
        if (offset == 0) {
            Begin(offset, groupId, length, State::Assembling);
            return SegmentAction::Start;
        }
        if (_State == State::Assembling) {
            _State = State::Idle;
            return SegmentAction::Broken;
        }
        // Remembers where this remainder goes on, so that its following segments are skipped too.
        Begin(offset, groupId, length, State::Skipping);
        return SegmentAction::Skip;
    }
    if (status == 'L') {
        const State was = _State;
        const bool continues = was != State::Idle && Continues(offset, groupId);
        _State = State::Idle;
        if (continues) {
            return was == State::Assembling ? SegmentAction::Complete : SegmentAction::SkipEnd;
        }
        if (offset == 0) {
            return SegmentAction::Single;
        }
        // With nothing being assembled, a stray last segment costs only itself.
        return was == State::Assembling ? SegmentAction::Broken : SegmentAction::SkipEnd;
    }
    _State = State::Idle;
    return SegmentAction::Whole;
}

}  // namespace zotdrv
