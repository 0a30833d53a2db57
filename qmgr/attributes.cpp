/*
 * Answers inquiries about a queue's attributes from a snapshot, and turns requests to set them
 * into a change record, without touching the store. CheckAttrArrays has to accept the caller's
 * arrays first, because the other functions follow the pointers and selectors without checking
 * them again. InquireQueue and SetQueue then walk the selectors in order, with one running
 * position in the integer array and another in the character array, so a selector's place among
 * those of its own kind decides where its value lies. IntAttr, CharLength and CharAttr are the
 * tables they share, and nothing is kept between calls.
 */
#include "qmgr/attributes.h"

#include <algorithm>
#include <cstring>

namespace zotmq {

namespace {

// Bounds the selector loops: a larger count is refused before any selector is read.
constexpr MQLONG kMaxSelectors = 256;

bool IsIntSelector(MQLONG s) { return s >= MQIA_FIRST && s <= MQIA_LAST; }
bool IsCharSelector(MQLONG s) { return s >= MQCA_FIRST && s <= MQCA_LAST; }

// The character attributes of a queue and their lengths.
MQLONG CharLength(MQLONG selector) {
    // Zero doubles as "no such attribute": CheckAttrArrays refuses a character selector whose
    // length is 0, so a new one needs its length here before it can be asked for.
    switch (selector) {
        case MQCA_Q_NAME:
        case MQCA_BACKOUT_REQ_Q_NAME: return MQ_Q_NAME_LENGTH;
        case MQCA_Q_DESC: return MQ_Q_DESC_LENGTH;
        case MQCA_TRIGGER_DATA: return MQ_TRIGGER_DATA_LENGTH;
        default: return 0;
    }
}

// A queue's integer attribute, or false when a queue has no such attribute here. Attributes
// this queue manager does not keep have MQ's defaults for a local queue, which is what they
// are: nothing here can change them.
bool IntAttr(const QueueSnapshot& q, MQLONG selector, MQLONG* value) {
    // The default case leaves the value untouched, so callers set it to 0 beforehand.
    switch (selector) {
        case MQIA_CURRENT_Q_DEPTH: *value = static_cast<MQLONG>(q.depth); return true;
        case MQIA_MAX_Q_DEPTH: *value = q.attrs.max_depth; return true;
        case MQIA_MAX_MSG_LENGTH: *value = q.attrs.max_msg_length; return true;
        case MQIA_DEF_PERSISTENCE:
            *value = q.attrs.def_persistence == 1 ? MQPER_PERSISTENT : MQPER_NOT_PERSISTENT;
            return true;
        case MQIA_Q_TYPE: *value = MQQT_LOCAL; return true;
        case MQIA_DEFINITION_TYPE:
            *value = q.temporary_dynamic ? MQQDT_TEMPORARY_DYNAMIC : MQQDT_PREDEFINED;
            return true;
        case MQIA_OPEN_INPUT_COUNT: *value = q.open_input; return true;
        case MQIA_OPEN_OUTPUT_COUNT: *value = q.open_output; return true;
        case MQIA_BACKOUT_THRESHOLD: *value = q.attrs.backout_threshold; return true;
        case MQIA_HARDEN_GET_BACKOUT: *value = MQQA_BACKOUT_NOT_HARDENED; return true;
        case MQIA_INHIBIT_GET:
            *value = q.attrs.inhibit_get ? MQQA_GET_INHIBITED : MQQA_GET_ALLOWED;
            return true;
        case MQIA_INHIBIT_PUT:
            *value = q.attrs.inhibit_put ? MQQA_PUT_INHIBITED : MQQA_PUT_ALLOWED;
            return true;
        case MQIA_DEF_PRIORITY: *value = 0; return true;
        case MQIA_DEF_INPUT_OPEN_OPTION: *value = MQOO_INPUT_SHARED; return true;
        case MQIA_SHAREABILITY: *value = MQQA_SHAREABLE; return true;
        case MQIA_USAGE: *value = MQUS_NORMAL; return true;
        case MQIA_MSG_DELIVERY_SEQUENCE: *value = MQMDS_PRIORITY; return true;
        case MQIA_DIST_LISTS: *value = 0; return true;             // not supported
        case MQIA_TRIGGER_CONTROL: *value = 0; return true;        // off
        case MQIA_TRIGGER_TYPE: *value = 1; return true;           // first
        case MQIA_TRIGGER_DEPTH: *value = 1; return true;
        case MQIA_TRIGGER_MSG_PRIORITY: *value = 0; return true;
        default: return false;
    }
}

// The text comes back without padding; InquireQueue fits it to the attribute's fixed length.
std::string CharAttr(const QueueSnapshot& q, MQLONG selector) {
    switch (selector) {
        case MQCA_Q_NAME: return q.name;
        case MQCA_BACKOUT_REQ_Q_NAME: return q.attrs.backout_queue;
        default: return {};  // the others are blank
    }
}

// Trigger attributes and MQIA_DIST_LISTS are listed although their values are fixed, so that
// SetQueue can accept the present value and answer MQRC_FUNCTION_NOT_SUPPORTED, not
// MQRC_SELECTOR_ERROR, for a different one.
bool Settable(MQLONG selector) {
    switch (selector) {
        case MQIA_INHIBIT_GET:
        case MQIA_INHIBIT_PUT:
        case MQIA_DIST_LISTS:
        case MQIA_TRIGGER_CONTROL:
        case MQIA_TRIGGER_TYPE:
        case MQIA_TRIGGER_DEPTH:
        case MQIA_TRIGGER_MSG_PRIORITY:
        case MQCA_TRIGGER_DATA: return true;
        default: return false;
    }
}

}  // namespace

MQLONG CheckAttrArrays(const AttrArrays& a) {
    if (a.selector_count < 0 || a.selector_count > kMaxSelectors) return MQRC_SELECTOR_COUNT_ERROR;
    // A null array is fine while its count is zero; the same holds for the two arrays below.
    if (a.selector_count > 0 && a.selectors == nullptr) return MQRC_SELECTOR_ERROR;
    if (a.int_count < 0) return MQRC_INT_ATTR_COUNT_ERROR;
    if (a.int_count > 0 && a.ints == nullptr) return MQRC_INT_ATTRS_ARRAY_ERROR;
    if (a.char_length < 0) return MQRC_CHAR_ATTR_LENGTH_ERROR;
    if (a.char_length > 0 && a.chars == nullptr) return MQRC_CHAR_ATTRS_ERROR;
    // A default snapshot is enough, since only whether IntAttr knows the selector matters here and
    // the value is dropped.
    QueueSnapshot probe;
    for (MQLONG i = 0; i < a.selector_count; ++i) {
        const MQLONG s = a.selectors[i];
        MQLONG ignored = 0;
        const bool known = IsIntSelector(s) ? IntAttr(probe, s, &ignored)
                                            : IsCharSelector(s) && CharLength(s) > 0;
        if (!known) return MQRC_SELECTOR_ERROR;
    }
    return MQRC_NONE;
}

bool AsksOpenCounts(const AttrArrays& a) {
    for (MQLONG i = 0; i < a.selector_count; ++i) {
        if (a.selectors[i] == MQIA_OPEN_INPUT_COUNT || a.selectors[i] == MQIA_OPEN_OUTPUT_COUNT) return true;
    }
    return false;
}

MQLONG InquireQueue(const QueueSnapshot& q, const AttrArrays& a) {
    MQLONG warning = MQRC_NONE;
    MQLONG next_int = 0;
    MQLONG next_char = 0;
    for (MQLONG i = 0; i < a.selector_count; ++i) {
        const MQLONG s = a.selectors[i];
        if (IsIntSelector(s)) {
            MQLONG value = 0;
            // The result can be ignored because CheckAttrArrays has already refused selectors
            // IntAttr does not know.
            IntAttr(q, s, &value);
            // A full integer array does not end the loop: later character attributes are still
            // written, and the first warning met is the one returned.
            if (next_int < a.int_count) {
                a.ints[next_int++] = value;
            } else if (warning == MQRC_NONE) {
                warning = MQRC_INT_ATTR_COUNT_TOO_SMALL;
            }
            continue;
        }
        const MQLONG length = CharLength(s);
        const std::string text = CharAttr(q, s);
        // With char_length 60 and two 48-character names asked for, the first gets 48 and the
        // second min(48, 12) = 12, which raises the warning; a third would get 0.
        const MQLONG room = std::max<MQLONG>(0, std::min(length, a.char_length - next_char));
        if (room > 0) {
            // Blanks go in first so that a short text ends up blank-padded, with no NUL added.
            std::memset(a.chars + next_char, ' ', static_cast<size_t>(room));
            std::memcpy(a.chars + next_char, text.data(),
                        std::min(text.size(), static_cast<size_t>(room)));
        }
        next_char += room;
        if (room < length && warning == MQRC_NONE) warning = MQRC_CHAR_ATTRS_TOO_SHORT;
    }
    return warning;
}

MQLONG SetQueue(const AttrArrays& a, QueueChange* change) {
    MQLONG ints = 0;
    MQLONG chars = 0;
    bool changes = false;
    // Work goes on in a copy, so every error return below leaves the caller's change as it was.
    QueueChange set = *change;
    const QueueSnapshot fixed;
    for (MQLONG i = 0; i < a.selector_count; ++i) {
        const MQLONG s = a.selectors[i];
        if (!Settable(s)) return MQRC_SELECTOR_ERROR;
        if (IsCharSelector(s)) {
            const MQLONG length = CharLength(s);
            // Unlike InquireQueue, a value that fits only in part is an error.
            if (chars + length > a.char_length) return MQRC_CHAR_ATTR_LENGTH_ERROR;
            // Blanks and NULs both count as the blank value CharAttr reports; any other character
            // is a change.
            changes = changes || std::any_of(a.chars + chars, a.chars + chars + length,
                                             [](MQCHAR c) { return c != ' ' && c != '\0'; });
            chars += length;
            continue;
        }
        if (ints >= a.int_count) return MQRC_INT_ATTR_COUNT_ERROR;
        const MQLONG v = a.ints[ints++];
        if (s == MQIA_INHIBIT_GET || s == MQIA_INHIBIT_PUT) {
            // The get constants serve for both selectors, as MQ gives the put ones the same
            // values, 0 and 1.
            if (v != MQQA_GET_ALLOWED && v != MQQA_GET_INHIBITED) return MQRC_INHIBIT_VALUE_ERROR;
            (s == MQIA_INHIBIT_GET ? set.inhibit_get : set.inhibit_put) = v == MQQA_GET_INHIBITED;
            continue;
        }
        MQLONG current = 0;
        IntAttr(fixed, s, &current);
        // A difference is only noted here, so an error in a later selector is reported first:
        // trigger depth 5 followed by an inhibit value of 7 gives MQRC_INHIBIT_VALUE_ERROR.
        changes = changes || v != current;
    }
    // The trigger attributes and DistList stay at MQ's values for a queue manager without
    // triggering or distribution lists: setting one to the value it has is all that can be done.
    if (changes) return MQRC_FUNCTION_NOT_SUPPORTED;
    *change = set;
    return MQRC_NONE;
}

}  // namespace zotmq
