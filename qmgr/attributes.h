// MQINQ and MQSET over a queue's attributes: which selectors a queue answers, how the answers
// are laid into the caller's integer and character arrays, and which attributes MQSET may
// change. Pure logic over a snapshot of the queue; the verbs (verbs.cpp) take the snapshot.
#pragma once

#include <cstdint>
#include <string>

#include "platform/mqi.h"
#include "qmgr/store.h"

namespace zotmq {

// What MQINQ can tell about one queue, as the queue manager saw it for this call.
struct QueueSnapshot {
    std::string name;
    QueueAttrs attrs;
    int64_t depth = 0;
    int32_t open_input = 0;   // handles open for input on the queue, of every live process
    int32_t open_output = 0;  // and for output
    bool temporary_dynamic = false;
};

struct AttrArrays {
    MQLONG selector_count = 0;
    const MQLONG* selectors = nullptr;
    MQLONG int_count = 0;
    MQLONG* ints = nullptr;          // MQINQ: output; MQSET: input
    MQLONG char_length = 0;
    MQCHAR* chars = nullptr;         // MQINQ: output; MQSET: input
};

// The checks of the counts and arrays both calls share (2065, 2021, 2006...), then, for each
// selector, whether a queue has it (2067 otherwise). MQRC_NONE when the call may go on.
MQLONG CheckAttrArrays(const AttrArrays& a);

// Whether the selectors ask for the open handles' counts (which cost the store a look).
bool AsksOpenCounts(const AttrArrays& a);

// Writes the attributes the selectors ask for into the arrays, in selector order, as far as
// they fit. Returns MQRC_NONE, or the warning for arrays too short (2022, 2008).
MQLONG InquireQueue(const QueueSnapshot& q, const AttrArrays& a);

// MQSET as a change of the queue's attributes: names in `change` the InhibitGet and InhibitPut
// the selectors set, and only those, and answers MQRC_NONE, or leaves `change` as it was and
// answers MQRC_SELECTOR_ERROR for an attribute MQ
// does not let a program set on a local queue, MQRC_INT_ATTR_COUNT_ERROR,
// MQRC_CHAR_ATTR_LENGTH_ERROR or MQRC_INHIBIT_VALUE_ERROR for values missing or out of range,
// and MQRC_FUNCTION_NOT_SUPPORTED when a trigger attribute or DistList would differ from the
// value it has (no triggering, no distribution lists: they stay at MQ's defaults).
MQLONG SetQueue(const AttrArrays& a, QueueChange* change);

}  // namespace zotmq
