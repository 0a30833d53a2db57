// MQ's rules as pure functions: option validation, the logical-order state machines of an object
// handle (puts and gets), matching, and the status characters. No I/O, no locks: verbs.cpp applies
// them, and the unit tests exercise them alone.
#pragma once

#include <cstdint>

#include "platform/mqi.h"
#include "qmgr/store.h"

namespace zotmq {

// 0 or MQRC_OPTIONS_ERROR for the option words of MQOPEN, MQPUT, MQGET and MQCLOSE; MQCLOSE's
// MQCO_DELETE and MQCO_DELETE_PURGE give MQRC_OPTION_NOT_VALID_FOR_TYPE (every queue here is
// predefined).
MQLONG CheckOpenOptions(MQLONG options);
MQLONG CheckPutOptions(MQLONG options);
MQLONG CheckGetOptions(MQLONG options);
MQLONG CheckCloseOptions(MQLONG options);

// The MsgFlags bits this queue manager knows; a bit of the "reject if unsupported" part that is
// not among them gives MQRC_MSG_FLAGS_ERROR.
inline constexpr MQLONG kKnownMsgFlags = MQMF_SEGMENTATION_ALLOWED | MQMF_SEGMENT |
                                         MQMF_LAST_SEGMENT | MQMF_MSG_IN_GROUP |
                                         MQMF_LAST_MSG_IN_GROUP;

// ---------------------------------------------------------------------------------------------
// Puts. The state is kept per object handle and advanced only by successful LOGICAL_ORDER puts.
// ---------------------------------------------------------------------------------------------
struct PutLogicalState {
    bool in_group = false;           // a group is open (its last message not yet put)
    bool in_msg = false;             // a logical message is open (its last segment not yet put)
    Id24 group_id{};
    int32_t seq = 0;                 // MsgSeqNumber of the current (or last) logical message
    int32_t next_offset = 0;         // Offset of the next segment of the open logical message
    bool msg_in_group = false;       // the open logical message belongs to a group
    bool msg_last_in_group = false;  // and carries MQMF_LAST_MSG_IN_GROUP
    int32_t persistence = 0;         // of the open group / logical message
    bool active() const { return in_group || in_msg; }
};

struct PutRequest {
    bool logical_order = false;  // MQPMO_LOGICAL_ORDER
    MQLONG flags = 0;            // MsgFlags (0 with a version-1 MQMD)
    Id24 group_id{};             // the MQMD fields (defaults with a version-1 MQMD)
    MQLONG seq = 1;
    MQLONG offset = 0;
    MQLONG length = 0;           // data length
    int32_t persistence = 0;     // resolved: 0 or 1
};

struct PutPlan {
    MQLONG comp_code = MQCC_OK;  // FAILED: nothing is put; WARNING: put, with `reason`
    MQLONG reason = MQRC_NONE;
    enum class Group { None, New, Field, Current } group = Group::None;
    MQLONG seq = 1;
    MQLONG offset = 0;
    MQLONG flags = 0;            // as stored: LAST_SEGMENT implies SEGMENT, LAST_MSG_IN_GROUP
                                 // implies MSG_IN_GROUP
};

PutPlan PlanPut(const PutLogicalState& state, const PutRequest& request);
// After a successful put with LOGICAL_ORDER; `group_id` is the id the message went with.
void AdvancePut(PutLogicalState& state, const PutRequest& request, const PutPlan& plan,
                const Id24& group_id);

// ---------------------------------------------------------------------------------------------
// Gets.
// ---------------------------------------------------------------------------------------------
struct GetLogicalState {
    bool in_group = false;
    bool in_msg = false;
    Id24 group_id{};
    int32_t seq = 0;          // MsgSeqNumber of the last message got in logical order
    int32_t next_offset = 0;  // Offset of the next segment of the open logical message
    bool active() const { return in_group || in_msg; }
};

struct GetRequest {
    bool logical_order = false;
    bool all_segments_available = false;
    MQLONG match_options = MQMO_MATCH_MSG_ID | MQMO_MATCH_CORREL_ID;
    bool md_v2 = false;
    Id24 msg_id{};
    Id24 correl_id{};
    Id24 group_id{};
    MQLONG seq = 1;
    MQLONG offset = 0;
};

struct GetPlan {
    MQLONG reason = MQRC_NONE;  // a failure before any look at the queue (2247)
    Match match;                 // what the store looks for
    // With a current logical message the store is asked for the one eligible message; the
    // caller's match fields must then agree with it, else MQRC_MATCH_OPTIONS_ERROR.
    bool verify = false;
    std::optional<Id24> verify_msg_id;
    std::optional<Id24> verify_correl_id;
    std::optional<Id24> verify_group_id;
    // A warning for a get without LOGICAL_ORDER while a logical one is unfinished.
    MQLONG warning = MQRC_NONE;
};

GetPlan PlanGet(const GetLogicalState& state, const GetRequest& request);
// True when the candidate agrees with the plan's verify fields.
bool Verify(const GetPlan& plan, const StoredMessage& candidate);
// After a message was removed by a LOGICAL_ORDER get. `length` is its full data length.
void AdvanceGet(GetLogicalState& state, const StoredMessage& msg, int32_t length);

// Reason to report on MQCLOSE for unfinished logical work on the handle (2242 wins over 2241).
MQLONG UnfinishedReason(bool in_group, bool in_msg);

MQCHAR GroupStatusOf(MQLONG flags);
MQCHAR SegmentStatusOf(MQLONG flags);
MQCHAR SegmentationOf(MQLONG flags);

bool IsNone(const Id24& id);

}  // namespace zotmq
