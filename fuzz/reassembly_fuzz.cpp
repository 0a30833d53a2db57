// The reassembly decisions over any sequence of get results: a message is only ever built from
// segments that follow each other without a gap, from offset 0, within one group; and each
// decision leaves the receive in the state it names.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>

#include "driver/reassembly.h"
#include "fuzz/check.h"
#include "platform/mqi.h"

using zotdrv::Reassembly;
using zotdrv::SegmentAction;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    Reassembly r;
    bool assembling = false;   // a message is being built (per the decisions so far)
    int64_t expected = 0;      // where its next segment must start
    unsigned char group[zotdrv::kGroupIdSize] = {};
    int segments = 0;
    while (in.remaining_bytes() > 0) {
        const char status = in.PickValueInArray({'S', 'L', ' ', '\0'});
        // Offsets and lengths are MQLONGs as the queue manager returns them; small values are
        // picked more often so that segments follow each other.
        const MQLONG offset = in.ConsumeBool() ? static_cast<MQLONG>(expected)
                                               : in.ConsumeIntegral<MQLONG>();
        const MQLONG length = in.ConsumeBool() ? in.ConsumeIntegralInRange<MQLONG>(0, 64)
                                               : in.ConsumeIntegral<MQLONG>();
        unsigned char id[zotdrv::kGroupIdSize];
        if (in.ConsumeBool()) {
            std::memcpy(id, group, sizeof id);
        } else {
            std::memset(id, 0, sizeof id);
            id[0] = in.ConsumeIntegral<unsigned char>();
        }
        const bool was_assembling = assembling;
        const bool continues = assembling && offset == expected &&
                               std::memcmp(id, group, sizeof id) == 0;
        if (status == 'S') ++segments;
        const SegmentAction action = r.Next(status, offset, id, length);
        switch (action) {
            case SegmentAction::Start:
                ZOT_FUZZ_CHECK(status == 'S' && offset == 0 && !continues);
                assembling = true;
                expected = static_cast<int64_t>(length);
                std::memcpy(group, id, sizeof group);
                break;
            case SegmentAction::Append:
                ZOT_FUZZ_CHECK(status == 'S' && continues);
                expected += length;
                break;
            case SegmentAction::Complete:
                ZOT_FUZZ_CHECK(status == 'L' && continues);
                assembling = false;
                break;
            case SegmentAction::Single:
                ZOT_FUZZ_CHECK(status == 'L' && offset == 0 && !continues);
                assembling = false;
                break;
            case SegmentAction::Whole:
                ZOT_FUZZ_CHECK(status != 'S' && status != 'L');
                assembling = false;
                break;
            case SegmentAction::Skip:
                ZOT_FUZZ_CHECK(status == 'S' && !was_assembling);
                break;
            case SegmentAction::SkipEnd:
                ZOT_FUZZ_CHECK(status == 'L' && !was_assembling);
                break;
            case SegmentAction::Broken:
                ZOT_FUZZ_CHECK(was_assembling && !continues);
                assembling = false;
                break;
        }
        const bool open = action == SegmentAction::Start || action == SegmentAction::Append ||
                          action == SegmentAction::Skip;
        ZOT_FUZZ_CHECK(r.InMessage() == open);
        ZOT_FUZZ_CHECK(r.SegmentCount() == segments);
        if (!open) assembling = false;
    }
    return 0;
}
