/*
 * Screens the caller's structures, options and buffers so that the store code in verbs.cpp can
 * read them without testing them again. OpenOn, PutOn and GetOn each call their check first and
 * stop at a reason other than MQRC_NONE. Within a check the first failing rule decides the answer,
 * so moving a test changes the reason a caller sees when several things are wrong. Structure ids
 * and versions come first, because the version tells which later fields exist. Nothing here writes
 * to the caller's memory or keeps state between calls.
 */
#include "qmgr/verb_checks.h"

#include <cstring>

#include "qmgr/descriptors.h"
#include "qmgr/names.h"
#include "qmgr/rules.h"

namespace zotmq {

namespace {

// The caller's buffer and its length: MQRC_NONE, or why they cannot be used.
MQLONG CheckBuffer(MQLONG length, const void* buffer) {
    // The sign goes first: Find later casts the get's length to size_t, where -1 would become a
    // huge buffer. A null buffer passes with length 0, as an empty put or a get of no data needs
    // none.
    if (length < 0) return MQRC_BUFFER_LENGTH_ERROR;
    if (buffer == nullptr && length > 0) return MQRC_BUFFER_ERROR;
    return MQRC_NONE;
}

bool ValidMsgType(MQLONG t) {
    return t == MQMT_REQUEST || t == MQMT_REPLY || t == MQMT_REPORT || t == MQMT_DATAGRAM ||
           (t >= MQMT_APPL_FIRST && t <= MQMT_APPL_LAST);
}

// A version-4 MQOD's SelectionString: MQRC_NONE when there is none (no length, or an empty
// NUL-terminated string), MQRC_SELECTION_STRING_ERROR when the MQCHARV breaks its rules, and
// MQRC_FUNCTION_NOT_SUPPORTED for a selection string: messages carry no properties here, so
// there is nothing a selector could select on.
MQLONG CheckSelection(const MQOD& od) {
    const MQCHARV& s = od.SelectionString;
    if (s.VSLength == 0) return MQRC_NONE;
    // The text must be given in exactly one way, by pointer or by a positive offset from the start
    // of the MQOD. The only negative length let through is MQVS_NULL_TERMINATED (-1).
    if (s.VSLength < MQVS_NULL_TERMINATED || s.VSLength > MQ_SELECTOR_LENGTH ||
        (s.VSPtr != nullptr && s.VSOffset != 0) || (s.VSPtr == nullptr && s.VSOffset <= 0)) {
        return MQRC_SELECTION_STRING_ERROR;
    }
    if (s.VSLength == MQVS_NULL_TERMINATED) {
        const char* text = s.VSPtr != nullptr ? static_cast<const char*>(s.VSPtr)
                                              : reinterpret_cast<const char*>(&od) + s.VSOffset;
        // Looking one byte past the limit tells a string of exactly MQ_SELECTOR_LENGTH characters,
        // which fits, from a longer one, and bounds the read when no NUL turns up.
        const size_t n = strnlen(text, MQ_SELECTOR_LENGTH + 1);
        if (n == 0) return MQRC_NONE;
        if (n > MQ_SELECTOR_LENGTH) return MQRC_SELECTION_STRING_ERROR;
    }
    return MQRC_FUNCTION_NOT_SUPPORTED;
}

}  // namespace

MQLONG CheckOpen(const MQOD* od, MQLONG options, const std::string& qmgr) {
    if (od == nullptr || !IdIs(od->StrucId, MQOD_STRUC_ID) || od->Version < MQOD_VERSION_1 ||
        od->Version > MQOD_VERSION_4) {
        return MQRC_OD_ERROR;
    }
    if (MQLONG reason = CheckOpenOptions(options); reason != MQRC_NONE) return reason;
    if (od->ObjectType != MQOT_Q) return MQRC_OBJECT_TYPE_ERROR;
    // SelectionString came with version 4. An older MQOD ends before it, so reading it there would
    // run past the caller's structure.
    if (od->Version >= MQOD_VERSION_4) {
        if (MQLONG reason = CheckSelection(*od); reason != MQRC_NONE) return reason;
    }
    const std::string qm = FieldText(od->ObjectQMgrName, MQ_Q_MGR_NAME_LENGTH);
    const std::string name = FieldText(od->ObjectName, MQ_Q_NAME_LENGTH);
    // With no queue manager named, the open is for the connected one. Otherwise the name has to
    // equal `qmgr`, but a malformed name or a missing queue name is reported before a mismatch.
    if (!qm.empty()) {
        if (!IsValidMqName(qm)) return MQRC_UNKNOWN_OBJECT_Q_MGR;
        if (name.empty()) return MQRC_REMOTE_Q_NAME_ERROR;
        // No transmission queues lead to other queue managers.
        if (qm != qmgr) return MQRC_UNKNOWN_REMOTE_Q_MGR;
    }
    if (!IsValidMqName(name)) return MQRC_UNKNOWN_OBJECT_NAME;
    return MQRC_NONE;
}

// The null test has to stay first, as the others read through the pointer. The version range
// matters later too: Deliver picks how many bytes to copy into the caller's MQMD from it.
bool ValidMd(const MQMD* md) {
    return md != nullptr && IdIs(md->StrucId, MQMD_STRUC_ID) && md->Version >= MQMD_VERSION_1 &&
           md->Version <= MQMD_VERSION_2;
}

MQLONG CheckPut(const MQMD* md, const MQPMO* pmo, MQLONG open_options, MQLONG length,
                const void* buffer) {
    if (!ValidMd(md)) return MQRC_MD_ERROR;
    if (pmo == nullptr || !IdIs(pmo->StrucId, MQPMO_STRUC_ID) || pmo->Version < MQPMO_VERSION_1 ||
        pmo->Version > 3) {
        return MQRC_PMO_ERROR;
    }
    const MQLONG o = pmo->Options;
    if (MQLONG reason = CheckPutOptions(o); reason != MQRC_NONE) return reason;
    // The put may only set context that the open asked for. Setting all context needs that very
    // open option, while setting identity context is also allowed by the wider one.
    if ((o & MQPMO_SET_ALL_CONTEXT) && !(open_options & MQOO_SET_ALL_CONTEXT)) {
        return MQRC_OPTIONS_ERROR;
    }
    if ((o & MQPMO_SET_IDENTITY_CONTEXT) &&
        !(open_options & (MQOO_SET_IDENTITY_CONTEXT | MQOO_SET_ALL_CONTEXT))) {
        return MQRC_OPTIONS_ERROR;
    }
    if (!(open_options & MQOO_OUTPUT)) return MQRC_NOT_OPEN_FOR_OUTPUT;
    if (MQLONG reason = CheckBuffer(length, buffer); reason != MQRC_NONE) return reason;
    // A range test works because the three MQPER values are consecutive: 0, 1 and 2.
    if (md->Persistence < MQPER_NOT_PERSISTENT || md->Persistence > MQPER_PERSISTENCE_AS_Q_DEF) {
        return MQRC_PERSISTENCE_ERROR;
    }
    // Only the lower end is refused: -1 (as queue default) passes and -2 fails. A priority of 12
    // passes as well, and QualityOf then caps it at 9 with a warning.
    if (md->Priority < MQPRI_PRIORITY_AS_Q_DEF) return MQRC_PRIORITY_ERROR;
    // Zero is refused along with the negatives, except MQEI_UNLIMITED (-1).
    if (md->Expiry <= 0 && md->Expiry != MQEI_UNLIMITED) return MQRC_EXPIRY_ERROR;
    if (!ValidMsgType(md->MsgType)) return MQRC_MSG_TYPE_ERROR;
    // Only a request must name a reply queue. Whether that queue exists is not looked at.
    if (md->MsgType == MQMT_REQUEST && FieldText(md->ReplyToQ, MQ_Q_NAME_LENGTH).empty()) {
        return MQRC_MISSING_REPLY_TO_Q;
    }
    return MQRC_NONE;
}

// RequestOf takes the options from here, since a version-1 MQGMO has no MatchOptions field to
// read.
MQLONG MatchOptionsOf(const MQGMO& gmo) {
    return gmo.Version >= MQGMO_VERSION_2 ? gmo.MatchOptions
                                          : MQMO_MATCH_MSG_ID | MQMO_MATCH_CORREL_ID;
}

MQLONG CheckGet(const MQMD* md, const MQGMO* gmo, MQLONG open_options, MQLONG buffer_length,
                const void* buffer, const MQLONG* data_length) {
    if (!ValidMd(md)) return MQRC_MD_ERROR;
    if (gmo == nullptr || !IdIs(gmo->StrucId, MQGMO_STRUC_ID) || gmo->Version < MQGMO_VERSION_1 ||
        gmo->Version > 4) {
        return MQRC_GMO_ERROR;
    }
    const MQLONG o = gmo->Options;
    if (MQLONG reason = CheckGetOptions(o); reason != MQRC_NONE) return reason;
    // Browsing under the cursor, locking, marks, signals and message reassembly are not
    // offered; nor is a browse in logical order.
    constexpr MQLONG kUnoffered =
        MQGMO_BROWSE_MSG_UNDER_CURSOR | MQGMO_MSG_UNDER_CURSOR | MQGMO_LOCK | MQGMO_UNLOCK |
        MQGMO_SET_SIGNAL | MQGMO_COMPLETE_MSG | MQGMO_MARK_BROWSE_HANDLE |
        MQGMO_MARK_BROWSE_CO_OP | MQGMO_UNMARK_BROWSE_CO_OP | MQGMO_UNMARK_BROWSE_HANDLE |
        MQGMO_UNMARKED_BROWSE_MSG | MQGMO_PROPERTIES_IN_HANDLE;
    if (o & kUnoffered) return MQRC_OPTIONS_ERROR;
    // Without either browse option the call is a destructive get. The two need different open
    // modes, so a handle opened only for browse cannot remove messages.
    const bool browse = (o & (MQGMO_BROWSE_FIRST | MQGMO_BROWSE_NEXT)) != 0;
    if (browse && (o & MQGMO_LOGICAL_ORDER)) return MQRC_OPTIONS_ERROR;
    if (browse && !(open_options & MQOO_BROWSE)) return MQRC_NOT_OPEN_FOR_BROWSE;
    if (!browse && !(open_options & kOpenInput)) return MQRC_NOT_OPEN_FOR_INPUT;
    constexpr MQLONG kNeedV2 = MQGMO_LOGICAL_ORDER | MQGMO_ALL_SEGMENTS_AVAILABLE |
                               MQGMO_ALL_MSGS_AVAILABLE | MQGMO_COMPLETE_MSG;
    if (gmo->Version < MQGMO_VERSION_2 && (o & kNeedV2)) return MQRC_WRONG_GMO_VERSION;
    if (gmo->Version >= MQGMO_VERSION_2) {
        const MQLONG match_options = gmo->MatchOptions;
        constexpr MQLONG kMatch = MQMO_MATCH_MSG_ID | MQMO_MATCH_CORREL_ID | MQMO_MATCH_GROUP_ID |
                                  MQMO_MATCH_MSG_SEQ_NUMBER | MQMO_MATCH_OFFSET;
        // Any bit outside the five fails, rather than being ignored and matching more messages
        // than the caller meant. Zero passes and asks for no matching at all.
        if (match_options & ~kMatch) return MQRC_MATCH_OPTIONS_ERROR;
        // These three compare with MQMD fields that exist only from version 2, so a version-1
        // descriptor has no values to match against.
        if (md->Version < MQMD_VERSION_2 &&
            (match_options &
             (MQMO_MATCH_GROUP_ID | MQMO_MATCH_MSG_SEQ_NUMBER | MQMO_MATCH_OFFSET))) {
            return MQRC_WRONG_MD_VERSION;
        }
    }
    if (MQLONG reason = CheckBuffer(buffer_length, buffer); reason != MQRC_NONE) return reason;
    // Deliver stores the full message length through this pointer without a test, even when the
    // buffer is too small.
    if (data_length == nullptr) return MQRC_DATA_LENGTH_ERROR;
    // WaitInterval counts only with MQGMO_WAIT; otherwise any value in it is ignored. With the
    // option, -1 waits without limit, 0 gives a deadline of now, and -2 fails.
    if ((o & MQGMO_WAIT) && gmo->WaitInterval < 0 && gmo->WaitInterval != MQWI_UNLIMITED) {
        return MQRC_WAIT_INTERVAL_ERROR;
    }
    return MQRC_NONE;
}

}  // namespace zotmq
