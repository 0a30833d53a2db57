/*
 * Checks option words and works out where a message stands in its group and logical message,
 * without touching a queue. Each option check first turns away bits it does not know, then
 * conflicting ones, and returns at the first failure. Puts and gets run as a cycle: a Plan
 * function reads the handle's state and the request, the caller carries the plan out on the store,
 * and the matching Advance function writes the outcome into the state that the next Plan reads.
 * Plan functions take the state as const, so a failed operation leaves the sequence where it was.
 */
#include "qmgr/rules.h"

#include <bit>

namespace zotmq {

namespace {

// The cast is needed because std::popcount takes only unsigned types. A count above 1 is how the
// checks below find two choices made from one exclusive set.
int Count(MQLONG options, MQLONG mask) {
    return std::popcount(static_cast<uint32_t>(options & mask));
}

// True when at least one of the bits is set, not only when all are, so a mask of several options
// asks whether one of them was given.
bool Has(MQLONG options, MQLONG bits) { return (options & bits) != 0; }

}  // namespace

// An identifier of 24 zero bytes is MQ's way of saying that none was given. A single nonzero byte
// makes it a real one.
bool IsNone(const Id24& id) {
    for (unsigned char b : id) {
        if (b != 0) return false;
    }
    return true;
}

MQLONG CheckOpenOptions(MQLONG o) {
    constexpr MQLONG kInput = MQOO_INPUT_AS_Q_DEF | MQOO_INPUT_SHARED | MQOO_INPUT_EXCLUSIVE;
    constexpr MQLONG kBind = MQOO_BIND_ON_OPEN | MQOO_BIND_NOT_FIXED | MQOO_BIND_ON_GROUP;
    constexpr MQLONG kContext = MQOO_PASS_IDENTITY_CONTEXT | MQOO_PASS_ALL_CONTEXT |
                                MQOO_SET_IDENTITY_CONTEXT | MQOO_SET_ALL_CONTEXT;
    constexpr MQLONG kKnown = kInput | kBind | kContext | MQOO_BROWSE | MQOO_OUTPUT |
                              MQOO_INQUIRE | MQOO_SET | MQOO_SAVE_ALL_CONTEXT |
                              MQOO_ALTERNATE_USER_AUTHORITY | MQOO_FAIL_IF_QUIESCING |
                              MQOO_CO_OP | MQOO_RESOLVE_LOCAL_Q | MQOO_NO_READ_AHEAD |
                              MQOO_READ_AHEAD;
    if (o & ~kKnown) return MQRC_OPTIONS_ERROR;
    // An open must ask for something to do. A bind option is enough to pass, while modifiers such
    // as FAIL_IF_QUIESCING or a context option alone are refused.
    if (!Has(o, kInput | kBind | MQOO_BROWSE | MQOO_OUTPUT | MQOO_INQUIRE | MQOO_SET)) {
        return MQRC_OPTIONS_ERROR;
    }
    if (Count(o, kInput) > 1 || Count(o, kBind) > 1) return MQRC_OPTIONS_ERROR;
    if (Count(o, MQOO_NO_READ_AHEAD | MQOO_READ_AHEAD) > 1) return MQRC_OPTIONS_ERROR;
    // Context can be saved only from messages the handle gets, so an input option must go with it;
    // browse alone does not count.
    if (Has(o, MQOO_SAVE_ALL_CONTEXT) && !Has(o, kInput)) return MQRC_OPTIONS_ERROR;
    if (Has(o, kContext) && !Has(o, MQOO_OUTPUT)) return MQRC_OPTIONS_ERROR;
    if (Has(o, MQOO_CO_OP) && !Has(o, MQOO_BROWSE)) return MQRC_OPTIONS_ERROR;
    return MQRC_NONE;
}

// Zero is valid here, unlike for an open: each rule only refuses unknown bits or two options that
// exclude each other.
MQLONG CheckPutOptions(MQLONG o) {
    constexpr MQLONG kContext = MQPMO_DEFAULT_CONTEXT | MQPMO_PASS_IDENTITY_CONTEXT |
                                MQPMO_PASS_ALL_CONTEXT | MQPMO_SET_IDENTITY_CONTEXT |
                                MQPMO_SET_ALL_CONTEXT | MQPMO_NO_CONTEXT;
    constexpr MQLONG kKnown = kContext | MQPMO_SYNCPOINT | MQPMO_NO_SYNCPOINT |
                              MQPMO_NEW_MSG_ID | MQPMO_NEW_CORREL_ID | MQPMO_FAIL_IF_QUIESCING |
                              MQPMO_LOGICAL_ORDER | MQPMO_ASYNC_RESPONSE | MQPMO_SYNC_RESPONSE |
                              MQPMO_RESOLVE_LOCAL_Q | MQPMO_WARN_IF_NO_SUBS_MATCHED |
                              MQPMO_MD_FOR_OUTPUT_ONLY;
    // ALTERNATE_USER_AUTHORITY belongs to MQPUT1 only, so it is not "known" here.
    if (o & ~kKnown) return MQRC_OPTIONS_ERROR;
    if (Has(o, MQPMO_SYNCPOINT) && Has(o, MQPMO_NO_SYNCPOINT)) return MQRC_OPTIONS_ERROR;
    if (Count(o, kContext) > 1) return MQRC_OPTIONS_ERROR;
    if (Count(o, MQPMO_ASYNC_RESPONSE | MQPMO_SYNC_RESPONSE) > 1) return MQRC_OPTIONS_ERROR;
    return MQRC_NONE;
}

// The order of the checks does not change the answer, since every failure gives the same reason. A
// new option must be added to kKnown, or it is refused before its own rule is reached.
MQLONG CheckGetOptions(MQLONG o) {
    constexpr MQLONG kSync = MQGMO_NO_SYNCPOINT | MQGMO_SYNCPOINT | MQGMO_SYNCPOINT_IF_PERSISTENT;
    constexpr MQLONG kBrowse = MQGMO_BROWSE_FIRST | MQGMO_BROWSE_NEXT |
                               MQGMO_BROWSE_MSG_UNDER_CURSOR | MQGMO_MSG_UNDER_CURSOR;
    constexpr MQLONG kProperties = MQGMO_PROPERTIES_FORCE_MQRFH2 | MQGMO_NO_PROPERTIES |
                                   MQGMO_PROPERTIES_IN_HANDLE | MQGMO_PROPERTIES_COMPATIBILITY;
    constexpr MQLONG kKnown = kSync | kBrowse | kProperties | MQGMO_WAIT | MQGMO_SET_SIGNAL |
                              MQGMO_ACCEPT_TRUNCATED_MSG | MQGMO_MARK_SKIP_BACKOUT |
                              MQGMO_LOCK | MQGMO_UNLOCK | MQGMO_FAIL_IF_QUIESCING |
                              MQGMO_CONVERT | MQGMO_LOGICAL_ORDER | MQGMO_COMPLETE_MSG |
                              MQGMO_ALL_MSGS_AVAILABLE | MQGMO_ALL_SEGMENTS_AVAILABLE |
                              MQGMO_MARK_BROWSE_HANDLE | MQGMO_MARK_BROWSE_CO_OP |
                              MQGMO_UNMARK_BROWSE_CO_OP | MQGMO_UNMARK_BROWSE_HANDLE |
                              MQGMO_UNMARKED_BROWSE_MSG;
    if (o & ~kKnown) return MQRC_OPTIONS_ERROR;
    if (Count(o, kSync) > 1 || Count(o, kBrowse) > 1) return MQRC_OPTIONS_ERROR;
    if (Count(o, kProperties) > 1) return MQRC_OPTIONS_ERROR;
    // MSG_UNDER_CURSOR is left out although it counts in kBrowse: it removes the message the
    // cursor is on, so it may run under syncpoint, whereas a browse removes nothing that a unit of
    // work could hold.
    const bool browse = Has(o, MQGMO_BROWSE_FIRST | MQGMO_BROWSE_NEXT |
                                   MQGMO_BROWSE_MSG_UNDER_CURSOR);
    if (Has(o, MQGMO_SYNCPOINT) && (browse || Has(o, MQGMO_LOCK | MQGMO_UNLOCK))) {
        return MQRC_OPTIONS_ERROR;
    }
    if (Has(o, MQGMO_SYNCPOINT_IF_PERSISTENT) &&
        (browse || Has(o, MQGMO_COMPLETE_MSG | MQGMO_UNLOCK))) {
        return MQRC_OPTIONS_ERROR;
    }
    if (Has(o, MQGMO_MARK_SKIP_BACKOUT) && !Has(o, MQGMO_SYNCPOINT)) return MQRC_OPTIONS_ERROR;
    if (Has(o, MQGMO_WAIT) && Has(o, MQGMO_SET_SIGNAL)) return MQRC_OPTIONS_ERROR;
    if (Has(o, MQGMO_LOCK) && !browse) return MQRC_OPTIONS_ERROR;
    // UNLOCK stands alone: the complement leaves NO_SYNCPOINT as the one companion allowed, so
    // UNLOCK with WAIT, for example, is refused.
    if (Has(o, MQGMO_UNLOCK) && (o & ~(MQGMO_UNLOCK | MQGMO_NO_SYNCPOINT)) != 0) {
        return MQRC_OPTIONS_ERROR;
    }
    return MQRC_NONE;
}

MQLONG CheckCloseOptions(MQLONG o) {
    if (o == MQCO_NONE) return MQRC_NONE;
    // DELETE and DELETE_PURGE are options of dynamic queues (verbs.cpp lets them through for the
    // handle that made one): on a predefined queue MQ answers "option not valid for type".
    if (o == MQCO_DELETE || o == MQCO_DELETE_PURGE) return MQRC_OPTION_NOT_VALID_FOR_TYPE;
    return MQRC_OPTIONS_ERROR;
}

// Decides the completion code, group identifier source, sequence number, offset and stored flags
// of one put. With LOGICAL_ORDER they come from the handle's state and a break in the sequence
// fails; without it they come from the request and unfinished work only earns a warning. The
// caller must look at comp_code before using the other fields, because a failed plan may be only
// partly filled in.
PutPlan PlanPut(const PutLogicalState& st, const PutRequest& rq) {
    PutPlan plan;
    auto fail = [&](MQLONG reason) {
        plan.comp_code = MQCC_FAILED;
        plan.reason = reason;
        return plan;
    };
    const MQLONG flags = rq.flags;
    // Only unknown bits inside the reject mask fail the put. Unknown bits outside it pass and stay
    // in plan.flags.
    if (flags & MQMF_REJECT_UNSUP_MASK & ~kKnownMsgFlags) return fail(MQRC_MSG_FLAGS_ERROR);
    const bool last_seg = Has(flags, MQMF_LAST_SEGMENT);
    const bool seg = Has(flags, MQMF_SEGMENT) || last_seg;
    const bool last_grp = Has(flags, MQMF_LAST_MSG_IN_GROUP);
    const bool grp = Has(flags, MQMF_MSG_IN_GROUP) || last_grp;
    const bool seg_ok = Has(flags, MQMF_SEGMENTATION_ALLOWED);
    // Makes the implied bits explicit. AdvancePut tests SEGMENT and MSG_IN_GROUP alone and relies
    // on this: without it, a put flagged only LAST_MSG_IN_GROUP would not look like part of a
    // group.
    plan.flags = flags | (last_seg ? MQMF_SEGMENT : 0) | (last_grp ? MQMF_MSG_IN_GROUP : 0);

    if (rq.logical_order) {
        // Until the last segment is put, each put must be another segment with the same group
        // membership and the same LAST_MSG_IN_GROUP setting as the segment before it.
        if (st.in_msg && (!seg || grp != st.msg_in_group || last_grp != st.msg_last_in_group)) {
            return fail(MQRC_INCOMPLETE_MSG);
        }
        if (st.in_group && !grp) return fail(MQRC_INCOMPLETE_GROUP);
        if (st.active() && rq.persistence != st.persistence) {
            return fail(MQRC_INCONSISTENT_PERSISTENCE);
        }
        // An empty segment that is not the last would leave the next one at the same offset. An
        // empty last segment is allowed, so a producer can end a message without more data.
        if (seg && !last_seg && rq.length == 0) return fail(MQRC_SEGMENT_LENGTH_ZERO);
        if (st.in_msg) {
            plan.group = PutPlan::Group::Current;
            plan.seq = st.seq;
            plan.offset = st.next_offset;
        } else if (st.in_group) {
            plan.group = PutPlan::Group::Current;
            plan.seq = st.seq + 1;
            plan.offset = 0;
        } else if (grp || seg || seg_ok) {
            plan.group = PutPlan::Group::New;
        } else {
            plan.group = PutPlan::Group::None;
        }
        return plan;
    }

    // Without LOGICAL_ORDER the application supplies the identifiers itself.
    if (grp && rq.seq < 1) return fail(MQRC_MSG_SEQ_NUMBER_ERROR);
    if (seg && rq.offset < 0) return fail(MQRC_OFFSET_ERROR);
    if (seg && !last_seg && rq.length == 0) return fail(MQRC_SEGMENT_LENGTH_ZERO);
    if (grp || seg || seg_ok) {
        // An all-zero GroupId asks for a new identifier; another value is used as given.
        plan.group = IsNone(rq.group_id) ? PutPlan::Group::New : PutPlan::Group::Field;
    }
    // Sequence number and offset count only for a group message or a segment. For the rest the
    // request's values are ignored in favour of 1 and 0.
    plan.seq = grp ? rq.seq : 1;
    plan.offset = seg ? rq.offset : 0;
    if (st.active()) {
        // The put happens; the open logical work of the handle is reported, and left open. An
        // open logical message is reported first; with only a group open, a message of a group
        // (or a segment) whose persistence differs from the group's is reported as such.
        plan.comp_code = MQCC_WARNING;
        if (st.in_msg) {
            plan.reason = MQRC_INCOMPLETE_MSG;
        } else if ((grp || seg) && rq.persistence != st.persistence) {
            plan.reason = MQRC_INCONSISTENT_PERSISTENCE;
        } else {
            plan.reason = MQRC_INCOMPLETE_GROUP;
        }
    }
    return plan;
}

// Pass the plan that was carried out, with its completed flags. For example, a first segment of
// 100 bytes leaves in_msg set and next_offset at 100; a last segment of 50 bytes put there clears
// both, while seq stays for the next group message to count from.
void AdvancePut(PutLogicalState& st, const PutRequest& rq, const PutPlan& plan,
                const Id24& group_id) {
    const bool last_seg = Has(plan.flags, MQMF_LAST_SEGMENT);
    const bool seg = Has(plan.flags, MQMF_SEGMENT);
    const bool grp = Has(plan.flags, MQMF_MSG_IN_GROUP);
    const bool last_grp = Has(plan.flags, MQMF_LAST_MSG_IN_GROUP);
    st.group_id = group_id;
    st.seq = plan.seq;
    st.persistence = rq.persistence;
    if (seg && !last_seg) {
        st.in_msg = true;
        st.next_offset = plan.offset + rq.length;
        st.msg_in_group = grp;
        st.msg_last_in_group = last_grp;
    } else {
        st.in_msg = false;
        st.next_offset = 0;
    }
    // A group ends with the last logical message that carries LAST_MSG_IN_GROUP.
    st.in_group = grp && !(last_grp && !st.in_msg);
}

// Turns a get request and the handle's state into the store's search. In logical order the
// sequence number and offset come from the state, and the caller's match options for those two are
// not consulted.
GetPlan PlanGet(const GetLogicalState& st, const GetRequest& rq) {
    GetPlan plan;
    const MQLONG mo = rq.match_options;
    // An all-zero MsgId or CorrelId matches anything and so sets no condition. GroupId has no such
    // test: when asked for, it is compared even if zero, but only with a version-2 descriptor,
    // which is where the field exists.
    const bool by_msg = Has(mo, MQMO_MATCH_MSG_ID) && !IsNone(rq.msg_id);
    const bool by_correl = Has(mo, MQMO_MATCH_CORREL_ID) && !IsNone(rq.correl_id);
    const bool by_group = Has(mo, MQMO_MATCH_GROUP_ID) && rq.md_v2;
    if (rq.logical_order && st.active()) {
        // Only the next message of the group or segment of the logical message is eligible.
        plan.match.group_id = st.group_id;
        // After a segment of message 2 that ended at byte 100, this asks for sequence number 2 at
        // offset 100; after the whole of message 2, for number 3 at offset 0.
        if (st.in_msg) {
            plan.match.msg_seq_number = st.seq;
            plan.match.offset = st.next_offset;
        } else {
            plan.match.msg_seq_number = st.seq + 1;
            plan.match.offset = 0;
        }
        // The caller's identifiers are kept out of the match, so that a disagreement with the next
        // message shows up in Verify instead of looking like an empty queue.
        plan.verify = true;
        if (by_msg) plan.verify_msg_id = rq.msg_id;
        if (by_correl) plan.verify_correl_id = rq.correl_id;
        if (by_group) plan.verify_group_id = rq.group_id;
        return plan;
    }
    if (by_msg) plan.match.msg_id = rq.msg_id;
    if (by_correl) plan.match.correl_id = rq.correl_id;
    if (by_group) plan.match.group_id = rq.group_id;
    if (rq.logical_order) {
        // A fresh handle starts at the beginning of a group / logical message.
        plan.match.msg_seq_number = 1;
        plan.match.offset = 0;
        plan.match.complete_start_only = rq.all_segments_available;
        return plan;
    }
    if (Has(mo, MQMO_MATCH_MSG_SEQ_NUMBER) && rq.md_v2) plan.match.msg_seq_number = rq.seq;
    if (Has(mo, MQMO_MATCH_OFFSET) && rq.md_v2) plan.match.offset = rq.offset;
    plan.match.complete_start_only = rq.all_segments_available;
    // The search goes ahead regardless; the warning only reports the group or message left open in
    // the state.
    if (st.active()) plan.warning = UnfinishedReason(st.in_group, st.in_msg);
    return plan;
}

// Compares only the identifiers PlanGet filled in. A plan without verify accepts each candidate,
// because its conditions are already in the match.
bool Verify(const GetPlan& plan, const StoredMessage& m) {
    if (!plan.verify) return true;
    if (plan.verify_msg_id && *plan.verify_msg_id != m.msg_id) return false;
    if (plan.verify_correl_id && *plan.verify_correl_id != m.correl_id) return false;
    if (plan.verify_group_id && *plan.verify_group_id != m.group_id) return false;
    return true;
}

// Takes the position from the message itself, since a get that starts a group learns its
// identifier only then. A segment at offset 100 with length 50 sets next_offset to 150; a
// shortened length would send the next get to an offset where no segment starts.
void AdvanceGet(GetLogicalState& st, const StoredMessage& m, int32_t length) {
    const bool seg = (m.msg_flags & (MQMF_SEGMENT | MQMF_LAST_SEGMENT)) != 0;
    const bool last_seg = (m.msg_flags & MQMF_LAST_SEGMENT) != 0;
    const bool grp = (m.msg_flags & (MQMF_MSG_IN_GROUP | MQMF_LAST_MSG_IN_GROUP)) != 0;
    const bool last_grp = (m.msg_flags & MQMF_LAST_MSG_IN_GROUP) != 0;
    st.group_id = m.group_id;
    st.seq = m.msg_seq_number;
    st.in_msg = seg && !last_seg;
    st.next_offset = st.in_msg ? m.offset + length : 0;
    st.in_group = grp && !(last_grp && !st.in_msg);
}

MQLONG UnfinishedReason(bool in_group, bool in_msg) {
    // Tested first because both flags are true in the middle of a segmented group message.
    if (in_msg) return MQRC_INCOMPLETE_MSG;
    if (in_group) return MQRC_INCOMPLETE_GROUP;
    return MQRC_NONE;
}

MQCHAR GroupStatusOf(MQLONG flags) {
    // The LAST bit must be tested first: a stored last message carries MSG_IN_GROUP as well and
    // would otherwise be reported as an ordinary member. SegmentStatusOf keeps the same order for
    // segments.
    if (flags & MQMF_LAST_MSG_IN_GROUP) return MQGS_LAST_MSG_IN_GROUP;
    if (flags & MQMF_MSG_IN_GROUP) return MQGS_MSG_IN_GROUP;
    return MQGS_NOT_IN_GROUP;
}

MQCHAR SegmentStatusOf(MQLONG flags) {
    if (flags & MQMF_LAST_SEGMENT) return MQSS_LAST_SEGMENT;
    if (flags & MQMF_SEGMENT) return MQSS_SEGMENT;
    return MQSS_NOT_A_SEGMENT;
}

MQCHAR SegmentationOf(MQLONG flags) {
    return (flags & MQMF_SEGMENTATION_ALLOWED) ? MQSEG_ALLOWED : MQSEG_INHIBITED;
}

}  // namespace zotmq
