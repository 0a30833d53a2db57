// The queue manager's pure rules, without any queue: names and addresses, option validation,
// the logical-order state machines, and the published default structures of our MQI header.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/mqi.h"
#include "qmgr/names.h"
#include "qmgr/rules.h"

namespace zotmq {
namespace {

TEST(Names, MqNameRules) {
    struct Case {
        std::string name;
        bool valid;
    };
    const Case cases[] = {
        {"Q1", true},
        {"SYSTEM.DEFAULT.LOCAL.QUEUE", true},
        {"a/b_c%d.e", true},
        {std::string(48, 'Q'), true},
        {std::string(49, 'Q'), false},
        {"", false},
        {"HAS BLANK", false},
        {"star*", false},
        {"semi;colon", false},
        {"quote'", false},
        {"t\xc3\xa9st", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsValidMqName(c.name), c.valid) << c.name;
    EXPECT_TRUE(IsValidQMgrName("", false)) << "blank: the default queue manager";
    EXPECT_FALSE(IsValidQMgrName("*QM", false)) << "'*' only for a client";
    EXPECT_TRUE(IsValidQMgrName("*QM", true));
    EXPECT_TRUE(IsValidQMgrName("*", true));
}

TEST(Names, FieldTextEndsAtNulOrTrailingBlanks) {
    char field[8] = {'A', 'B', ' ', ' ', ' ', ' ', ' ', ' '};
    EXPECT_EQ(FieldText(field, 8), "AB");
    char nul[8] = {'A', 'B', '\0', 'X', 'Y', 'Z', 'Q', 'R'};
    EXPECT_EQ(FieldText(nul, 8), "AB") << "nothing after the NUL counts";
    char full[4] = {'W', 'X', 'Y', 'Z'};
    EXPECT_EQ(FieldText(full, 4), "WXYZ") << "no terminator needed, none read past";
    char out[6];
    SetFieldBlank(out, 6, "QM");
    EXPECT_EQ(std::string(out, 6), "QM    ");
}

TEST(Names, HostPortFormDecidesClientOrLocal) {
    struct Case {
        std::string text;
        bool is_address;
        std::string host;
        int port;
    };
    const Case cases[] = {
        {"localhost(1414)", true, "localhost", 1414},
        {" db.example.org ( 5432 ) ", true, "db.example.org", 5432},
        {"10.0.0.7(5433)", true, "10.0.0.7", 5433},
        {"MONITOR_QM", false, "", 0},
        {"", false, "", 0},
        {"host()", false, "", 0},
        {"host(0)", false, "", 0},
        {"host(70000)", false, "", 0},
        {"host(12a)", false, "", 0},
        {"(1414)", false, "", 0},
        {"bad host(1414)", false, "", 0},
    };
    for (const Case& c : cases) {
        NetAddress a;
        EXPECT_EQ(ParseHostPort(c.text, &a), c.is_address) << c.text;
        if (c.is_address) {
            EXPECT_EQ(a.host, c.host);
            EXPECT_EQ(a.port, c.port);
        }
    }
}

TEST(Names, MqServerParsing) {
    struct Case {
        std::string text;
        MqServerError error;
        std::string host;
        int port;
    };
    const Case cases[] = {
        {"CH/TCP/host(1414)", MqServerError::None, "host", 1414},
        {"CH/tcp/host(1414),other(2)", MqServerError::None, "host", 1414},
        {"CH/TCP/host", MqServerError::None, "host", 5432},
        {"CH/LU62/partner", MqServerError::UnsupportedTransport, "", 0},
        {"CH/XYZ/host(1)", MqServerError::UnknownTransport, "", 0},
        {"CH/TCP", MqServerError::Malformed, "", 0},
        {"justtext", MqServerError::Malformed, "", 0},
        {"/TCP/host(1)", MqServerError::Malformed, "", 0},
        {"CH/TCP/", MqServerError::Malformed, "", 0},
        {"CHANNEL_NAME_TOO_LONG_X/TCP/h(1)", MqServerError::Malformed, "", 0},
    };
    for (const Case& c : cases) {
        MqServer s;
        EXPECT_EQ(ParseMqServer(c.text, 5432, &s), c.error) << c.text;
        if (c.error == MqServerError::None) {
            EXPECT_EQ(s.address.host, c.host) << c.text;
            EXPECT_EQ(s.address.port, c.port) << c.text;
        }
    }
}

TEST(Options, ValidationTables) {
    struct Case {
        const char* what;
        MQLONG (*check)(MQLONG);
        MQLONG options;
        bool ok;
    };
    const Case cases[] = {
        {"driver open 8218", CheckOpenOptions,
         MQOO_INPUT_SHARED | MQOO_BROWSE | MQOO_OUTPUT | MQOO_FAIL_IF_QUIESCING, true},
        {"open nothing", CheckOpenOptions, 0, false},
        {"open two inputs", CheckOpenOptions, MQOO_INPUT_SHARED | MQOO_INPUT_AS_Q_DEF, false},
        {"open two read-ahead", CheckOpenOptions,
         MQOO_OUTPUT | MQOO_READ_AHEAD | MQOO_NO_READ_AHEAD, false},
        {"put none", CheckPutOptions, 0, true},
        {"put logical order", CheckPutOptions, MQPMO_LOGICAL_ORDER | MQPMO_NEW_MSG_ID, true},
        {"put both responses", CheckPutOptions, MQPMO_ASYNC_RESPONSE | MQPMO_SYNC_RESPONSE, false},
        {"get driver 294913", CheckGetOptions,
         MQGMO_WAIT | MQGMO_LOGICAL_ORDER | MQGMO_ALL_SEGMENTS_AVAILABLE, true},
        {"get syncpoint with browse", CheckGetOptions, MQGMO_SYNCPOINT | MQGMO_BROWSE_FIRST,
         false},
        {"get skip backout without syncpoint", CheckGetOptions, MQGMO_MARK_SKIP_BACKOUT, false},
        {"get lock without browse", CheckGetOptions, MQGMO_LOCK, false},
        {"get unlock with wait", CheckGetOptions, MQGMO_UNLOCK | MQGMO_WAIT, false},
        {"get two browse", CheckGetOptions, MQGMO_BROWSE_FIRST | MQGMO_BROWSE_NEXT, false},
        {"close none", CheckCloseOptions, MQCO_NONE, true},
        {"close delete", CheckCloseOptions, MQCO_DELETE, false},
        {"close unknown", CheckCloseOptions, 0x100, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.check(c.options) == MQRC_NONE, c.ok) << c.what;
    }
}

// Drives the put state machine as a handle would: plan, and advance on success.
struct PutDriver {
    PutLogicalState state;
    Id24 next_id{};
    PutPlan Put(bool logical, MQLONG flags, MQLONG length, int32_t persistence = 0) {
        PutRequest rq;
        rq.logical_order = logical;
        rq.flags = flags;
        rq.length = length;
        rq.persistence = persistence;
        PutPlan plan = PlanPut(state, rq);
        if (plan.comp_code != MQCC_FAILED && logical) {
            Id24 id = plan.group == PutPlan::Group::Current ? state.group_id : Id24{};
            if (plan.group == PutPlan::Group::New) {
                ++next_id[0];
                id = next_id;
            }
            AdvancePut(state, rq, plan, id);
        }
        return plan;
    }
};

TEST(LogicalPut, SegmentsOfOneMessageThenAFreshOne) {
    PutDriver d;
    PutPlan p = d.Put(true, MQMF_SEGMENT, 10);
    EXPECT_EQ(p.group, PutPlan::Group::New);
    EXPECT_EQ(p.offset, 0);
    p = d.Put(true, MQMF_SEGMENT, 5);
    EXPECT_EQ(p.group, PutPlan::Group::Current);
    EXPECT_EQ(p.offset, 10);
    p = d.Put(true, MQMF_LAST_SEGMENT, 0);
    EXPECT_EQ(p.comp_code, MQCC_OK);
    EXPECT_EQ(p.offset, 15);
    EXPECT_EQ(p.flags, MQMF_LAST_SEGMENT | MQMF_SEGMENT) << "last segment implies segment";
    EXPECT_FALSE(d.state.active());
    p = d.Put(true, MQMF_NONE, 3);
    EXPECT_EQ(p.group, PutPlan::Group::None) << "a plain message after the logical one";
}

TEST(LogicalPut, FailuresKeepTheStateSoTheMessageCanBeFinished) {
    struct Step {
        bool logical;
        MQLONG flags;
        MQLONG length;
        int32_t persistence;
        MQLONG cc;
        MQLONG reason;
    };
    const Step steps[] = {
        {true, MQMF_SEGMENT, 0, 0, MQCC_FAILED, MQRC_SEGMENT_LENGTH_ZERO},
        {true, MQMF_SEGMENT, 4, 0, MQCC_OK, MQRC_NONE},
        {true, MQMF_NONE, 4, 0, MQCC_FAILED, MQRC_INCOMPLETE_MSG},
        {true, MQMF_MSG_IN_GROUP | MQMF_SEGMENT, 4, 0, MQCC_FAILED, MQRC_INCOMPLETE_MSG},
        {true, MQMF_SEGMENT, 4, 1, MQCC_FAILED, MQRC_INCONSISTENT_PERSISTENCE},
        {false, MQMF_NONE, 4, 1, MQCC_WARNING, MQRC_INCOMPLETE_MSG},
        // The open message is reported before the persistence.
        {false, MQMF_SEGMENT, 4, 1, MQCC_WARNING, MQRC_INCOMPLETE_MSG},
        {true, MQMF_LAST_SEGMENT, 0, 0, MQCC_OK, MQRC_NONE},
        {false, MQMF_NONE, 4, 1, MQCC_OK, MQRC_NONE},
        // A group open in logical order, then puts without it.
        {true, MQMF_MSG_IN_GROUP, 4, 0, MQCC_OK, MQRC_NONE},
        {true, MQMF_MSG_IN_GROUP, 4, 1, MQCC_FAILED, MQRC_INCONSISTENT_PERSISTENCE},
        {false, MQMF_MSG_IN_GROUP, 4, 1, MQCC_WARNING, MQRC_INCONSISTENT_PERSISTENCE},
        {false, MQMF_SEGMENT, 4, 1, MQCC_WARNING, MQRC_INCONSISTENT_PERSISTENCE},
        {false, MQMF_MSG_IN_GROUP, 4, 0, MQCC_WARNING, MQRC_INCOMPLETE_GROUP},
        // Not part of a group: its persistence is its own.
        {false, MQMF_NONE, 4, 1, MQCC_WARNING, MQRC_INCOMPLETE_GROUP},
        {true, MQMF_LAST_MSG_IN_GROUP, 4, 0, MQCC_OK, MQRC_NONE},
        {false, MQMF_MSG_IN_GROUP, 4, 1, MQCC_OK, MQRC_NONE},
    };
    PutDriver d;
    int i = 0;
    for (const Step& s : steps) {
        PutPlan p = d.Put(s.logical, s.flags, s.length, s.persistence);
        EXPECT_EQ(p.comp_code, s.cc) << "step " << i;
        EXPECT_EQ(p.reason, s.reason) << "step " << i;
        ++i;
    }
}

TEST(LogicalPut, WithoutLogicalOrderTheCallerSuppliesTheFields) {
    PutLogicalState st;
    PutRequest rq;
    rq.flags = MQMF_MSG_IN_GROUP;
    rq.seq = 0;
    EXPECT_EQ(PlanPut(st, rq).reason, MQRC_MSG_SEQ_NUMBER_ERROR);
    rq.flags = MQMF_SEGMENT;
    rq.offset = -1;
    rq.length = 1;
    EXPECT_EQ(PlanPut(st, rq).reason, MQRC_OFFSET_ERROR);
    rq.offset = 100;
    rq.group_id[0] = 9;
    PutPlan p = PlanPut(st, rq);
    EXPECT_EQ(p.group, PutPlan::Group::Field);
    EXPECT_EQ(p.offset, 100);
    rq.flags = 0x200;
    EXPECT_EQ(PlanPut(st, rq).reason, MQRC_MSG_FLAGS_ERROR);
}

TEST(LogicalGet, StateFollowsSegmentsAndGroups) {
    GetLogicalState st;
    GetRequest rq;
    rq.logical_order = true;
    rq.all_segments_available = true;
    rq.match_options = MQMO_MATCH_MSG_ID;
    rq.msg_id[0] = 'H';
    GetPlan p = PlanGet(st, rq);
    EXPECT_TRUE(p.match.msg_id.has_value());
    EXPECT_EQ(p.match.offset, 0);
    EXPECT_EQ(p.match.msg_seq_number, 1);
    EXPECT_TRUE(p.match.complete_start_only);

    StoredMessage seg;
    seg.group_id[0] = 7;
    seg.msg_flags = MQMF_SEGMENT;
    seg.msg_id = rq.msg_id;
    AdvanceGet(st, seg, 50);
    p = PlanGet(st, rq);
    EXPECT_FALSE(p.match.msg_id.has_value()) << "only the next segment is eligible";
    EXPECT_EQ(p.match.group_id, seg.group_id);
    EXPECT_EQ(p.match.offset, 50);
    EXPECT_TRUE(Verify(p, seg));
    StoredMessage other = seg;
    other.msg_id[0] = 'X';
    EXPECT_FALSE(Verify(p, other)) << "a mismatching MsgId is 2247";

    rq.logical_order = false;
    EXPECT_EQ(PlanGet(st, rq).warning, MQRC_INCOMPLETE_MSG);

    StoredMessage last = seg;
    last.offset = 50;
    last.msg_flags = MQMF_SEGMENT | MQMF_LAST_SEGMENT;
    AdvanceGet(st, last, 0);
    EXPECT_FALSE(st.active());
}

TEST(Status, CharactersFromFlags) {
    EXPECT_EQ(SegmentStatusOf(MQMF_SEGMENT), MQSS_SEGMENT);
    EXPECT_EQ(SegmentStatusOf(MQMF_SEGMENT | MQMF_LAST_SEGMENT), MQSS_LAST_SEGMENT);
    EXPECT_EQ(SegmentStatusOf(MQMF_NONE), MQSS_NOT_A_SEGMENT);
    EXPECT_EQ(GroupStatusOf(MQMF_MSG_IN_GROUP), MQGS_MSG_IN_GROUP);
    EXPECT_EQ(GroupStatusOf(MQMF_MSG_IN_GROUP | MQMF_LAST_MSG_IN_GROUP), MQGS_LAST_MSG_IN_GROUP);
    EXPECT_EQ(SegmentationOf(MQMF_SEGMENTATION_ALLOWED), MQSEG_ALLOWED);
}

// The defaults the driver builds its descriptors from, field by field as MQ publishes them.
TEST(Header, ClientChannelDefault) {
    const MQCD cd = MQCD_CLIENT_CONN_DEFAULT;
    EXPECT_EQ(cd.Version, 6);
    EXPECT_EQ(cd.ChannelType, MQCHT_CLNTCONN);
    EXPECT_EQ(cd.TransportType, MQXPT_TCP);
    EXPECT_EQ(cd.BatchSize, 50);
    EXPECT_EQ(cd.DiscInterval, 6000);
    EXPECT_EQ(cd.LongRetryCount, 999999999);
    EXPECT_EQ(cd.MaxMsgLength, 4194304);
    EXPECT_EQ(cd.MCAType, MQMCAT_PROCESS);
    EXPECT_EQ(cd.MsgRetryCount, 10);
    EXPECT_EQ(cd.MsgRetryInterval, 1000);
    EXPECT_EQ(cd.HeartbeatInterval, 1);
    EXPECT_EQ(cd.NonPersistentMsgSpeed, MQNPMS_FAST);
    EXPECT_EQ(cd.StrucLength, static_cast<MQLONG>(sizeof(MQCD)));
    EXPECT_EQ(cd.ExitNameLength, 128);
    EXPECT_EQ(cd.KeepAliveInterval, MQKAI_AUTO);
    EXPECT_EQ(cd.HdrCompList[1], MQCOMPRESS_NOT_AVAILABLE);
    EXPECT_EQ(cd.MsgCompList[15], MQCOMPRESS_NOT_AVAILABLE);
    EXPECT_EQ(cd.CLWLChannelWeight, 50);
    const char zeros[264] = {};
    EXPECT_EQ(std::memcmp(cd.ConnectionName, zeros, 264), 0);
    EXPECT_EQ(std::memcmp(cd.ChannelName, zeros, 20), 0);
    EXPECT_EQ(MQCD_DEFAULT.ChannelType, MQCHT_SENDER);
    EXPECT_EQ(MQCD_DEFAULT.HeartbeatInterval, 300);
    EXPECT_EQ(MQCD_DEFAULT.HdrCompList[0], MQCOMPRESS_NONE);
}

TEST(Header, DescriptorDefaults) {
    const MQMD md = MQMD_DEFAULT;
    EXPECT_EQ(std::string(md.StrucId, 4), "MD  ");
    EXPECT_EQ(md.Version, 1);
    EXPECT_EQ(md.MsgType, MQMT_DATAGRAM);
    EXPECT_EQ(md.Expiry, MQEI_UNLIMITED);
    EXPECT_EQ(md.Encoding, 546);
    EXPECT_EQ(std::string(md.Format, 8), "        ");
    EXPECT_EQ(md.Priority, -1);
    EXPECT_EQ(md.Persistence, 2);
    EXPECT_EQ(md.MsgSeqNumber, 1);
    EXPECT_EQ(md.OriginalLength, -1);
    const MQOD od = MQOD_DEFAULT;
    EXPECT_EQ(std::string(od.StrucId, 4), "OD  ");
    EXPECT_EQ(od.ObjectType, MQOT_Q);
    EXPECT_EQ(std::string(od.DynamicQName, 5), "AMQ.*");
    EXPECT_EQ(od.DynamicQName[5], '\0');
    const MQGMO gmo = MQGMO_DEFAULT;
    EXPECT_EQ(gmo.MatchOptions, 3);
    EXPECT_EQ(gmo.ReturnedLength, MQRL_UNDEFINED);
    EXPECT_EQ(gmo.SegmentStatus, ' ');
    const MQPMO pmo = MQPMO_DEFAULT;
    EXPECT_EQ(pmo.Timeout, -1);
    EXPECT_EQ(std::string(MQCNO_DEFAULT.StrucId, 4), "CNO ");
    EXPECT_EQ(MQCNO_DEFAULT.Version, 1);
    MQMD copied = {MQMD_DEFAULT};  // the C samples' spelling works too
    EXPECT_EQ(copied.Version, 1);
}

}  // namespace
}  // namespace zotmq
