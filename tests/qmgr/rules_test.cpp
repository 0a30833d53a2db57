// The queue manager's pure rules, without any queue: names and addresses, option validation,
// the logical-order state machines, matching, the settings' values, and the published default
// structures of our MQI header.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/mqi.h"
#include "qmgr/matching.h"
#include "qmgr/names.h"
#include "qmgr/rules.h"
#include "qmgr/settings.h"

namespace zotmq {
namespace {

// A setting's value is read or refused, never taken for the default: a refusal is one line that
// names the setting, the value and what it takes.
TEST(Settings, ValuesThatCannotBeReadAreRefused) {
    // `on` is the value expected back even when the text is refused, and `read` tells whether the
    // text counts as readable.
    struct Case {
        const char* text;
        bool on;
        bool read;
    };
    // Unset and empty both read as off without a refusal. Otherwise just the exact texts "0" and
    // "1" are taken: the rows " 1" and "1\n" pin down that blanks and line ends are not trimmed
    // away.
    const Case switches[] = {
        {nullptr, false, true}, {"", false, true},     {"0", false, true},  {"1", true, true},
        {"yes", false, false},  {"true", false, false}, {"2", false, false}, {" 1", false, false},
        {"1\n", false, false},
    };
    for (const Case& c : switches) {
        // The last two arguments are the words for the two states. They come back in the refusal
        // as "1 (on) or 0 (off)", which the check on the message text below relies on.
        const auto r = settings::ReadSwitch("ZOTMQ_X", c.text, "on", "off");
        const std::string what = c.text == nullptr ? "unset" : c.text;
        EXPECT_EQ(r.ok(), c.read) << what;
        EXPECT_EQ(r.value, c.on) << what;
        if (!c.read) {
            // Searching backwards from position 0 can match nowhere but at the very start, so a
            // result of 0 means the message begins with the setting's name and an equals sign.
            EXPECT_EQ(r.refused.rfind("ZOTMQ_X=", 0), 0u) << r.refused;
            EXPECT_NE(r.refused.find("is refused: it takes 1 (on) or 0 (off)"), std::string::npos)
                << r.refused;
            // The row "1\n" gives this check its point: the refused value is quoted in the
            // message, and its line end must not get there as it is.
            EXPECT_EQ(r.refused.find('\n'), std::string::npos) << "one line: " << r.refused;
        }
    }
    struct Millis {
        const char* text;
        int value;  // what is read; the default when refused
        bool read;
    };
    // The accepted range is tested at both ends and just outside them: 1 and 3600000 are read, 0
    // and 3600001 are refused. The twenty nines do not fit in 64 bits, so an overflow has to end
    // as a refusal and not as a wrapped number.
    const Millis millis[] = {
        {nullptr, 2000, true}, {"", 2000, true},        {"1", 1, true},
        {"3600000", 3600000, true}, {"250", 250, true}, {"0", 2000, false},
        {"-5", 2000, false},   {"3600001", 2000, false}, {"abc", 2000, false},
        {"12ms", 2000, false}, {" 5", 2000, false},     {"+5", 2000, false},
        {"99999999999999999999", 2000, false},
    };
    for (const Millis& c : millis) {
        const auto r = settings::ReadMillis("ZOTMQ_PG_POLL_MS", c.text, 2000);
        const std::string what = c.text == nullptr ? "unset" : c.text;
        EXPECT_EQ(r.ok(), c.read) << what;
        // A refused text still yields a usable value, the default of 2000 passed in, so a caller
        // has to look at ok() to tell a refusal from a setting of 2000.
        EXPECT_EQ(r.value, c.value) << what;
        if (!c.read) {
            // The whole message can be compared with the raw text in it because the refused rows
            // are short and printable; values that need escaping or cutting are tested after the
            // loop.
            EXPECT_EQ(r.refused, "ZOTMQ_PG_POLL_MS=" + what +
                                     " is refused: it takes a whole number of milliseconds from 1 "
                                     "to 3600000 (default 2000)");
        }
    }
    // A value a terminal would act on, or a page long, is shown escaped and cut.
    const auto odd = settings::ReadMillis("ZOTMQ_PG_POLL_MS", "\x1b[2J", 2000);
    EXPECT_EQ(odd.refused.find('\x1b'), std::string::npos) << odd.refused;
    const std::string page(5000, '9');
    // 5000 digits go in and the whole message has to stay below 200 characters, so the quoted
    // value must be shortened.
    EXPECT_LT(settings::ReadMillis("ZOTMQ_PG_POLL_MS", page.c_str(), 2000).refused.size(), 200u);
}

// Every field a get can match on, alone and together; an unset field takes anything, a zero id
// only a zero id.
TEST(Matching, FieldsAsMatchOptionsSay) {
    // Each id is filled with a different letter and the two numbers differ, so a comparison
    // against the wrong field of the message would fail a row below.
    StoredMessage m;
    m.msg_id.fill('M');
    m.correl_id.fill('C');
    m.group_id.fill('G');
    m.msg_seq_number = 3;
    m.offset = 100;
    Id24 other;
    other.fill('X');
    const Id24 zero{};
    struct Case {
        const char* what;
        // Sets the conditions of one row on an empty Match. The lambdas hold references to `m`,
        // `other` and `zero`, so those must outlive the loop that calls them.
        std::function<void(Match&)> ask;
        bool fits;
    };
    // "nothing asked" and "a zero MsgId" are the pair to keep apart: an id that is not set matches
    // the message, while an id set to zeros is a real condition that the 'M' id fails. The last
    // row misses by one field alone, offset 99 against 100, so the conditions are joined by "and".
    const Case cases[] = {
        {"nothing asked", [](Match&) {}, true},
        {"its MsgId", [&](Match& x) { x.msg_id = m.msg_id; }, true},
        {"another MsgId", [&](Match& x) { x.msg_id = other; }, false},
        {"a zero MsgId", [&](Match& x) { x.msg_id = zero; }, false},
        {"its CorrelId", [&](Match& x) { x.correl_id = m.correl_id; }, true},
        {"another CorrelId", [&](Match& x) { x.correl_id = other; }, false},
        {"its GroupId", [&](Match& x) { x.group_id = m.group_id; }, true},
        {"another GroupId", [&](Match& x) { x.group_id = other; }, false},
        {"its MsgSeqNumber", [](Match& x) { x.msg_seq_number = 3; }, true},
        {"another MsgSeqNumber", [](Match& x) { x.msg_seq_number = 1; }, false},
        {"its Offset", [](Match& x) { x.offset = 100; }, true},
        {"another Offset", [](Match& x) { x.offset = 0; }, false},
        {"all five",
         [&](Match& x) { x = Match{m.msg_id, m.correl_id, m.group_id, 3, 100, false, false}; },
         true},
        {"all but the Offset",
         [&](Match& x) { x = Match{m.msg_id, m.correl_id, m.group_id, 3, 99, false, false}; },
         false},
    };
    for (const Case& c : cases) {
        // A new Match for each row, so that no condition carries over from the row before.
        Match match;
        c.ask(match);
        EXPECT_EQ(FieldsMatch(match, m), c.fits) << c.what;
    }
    Match zeros;
    zeros.msg_id = zero;
    zeros.group_id = zero;
    EXPECT_TRUE(FieldsMatch(zeros, StoredMessage{})) << "zero ids match zero ids";
}

TEST(Names, MqNameRules) {
    struct Case {
        std::string name;
        bool valid;
    };
    // The length limit is tested on both sides, with 48 characters accepted and 49 refused. The
    // last row spells an accented letter as two UTF-8 bytes, which are outside the allowed
    // characters.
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
    // The second argument tells whether the name comes from a client. Unlike the empty name in the
    // table above, an empty queue manager name is valid.
    EXPECT_TRUE(IsValidQMgrName("", false)) << "blank: the default queue manager";
    EXPECT_FALSE(IsValidQMgrName("*QM", false)) << "'*' only for a client";
    EXPECT_TRUE(IsValidQMgrName("*QM", true));
    EXPECT_TRUE(IsValidQMgrName("*", true));
}

TEST(Names, FieldTextEndsAtNulOrTrailingBlanks) {
    // The array is exactly full and has no terminator, so the length passed in is what bounds the
    // read; the six trailing blanks are dropped.
    char field[8] = {'A', 'B', ' ', ' ', ' ', ' ', ' ', ' '};
    EXPECT_EQ(FieldText(field, 8), "AB");
    char nul[8] = {'A', 'B', '\0', 'X', 'Y', 'Z', 'Q', 'R'};
    EXPECT_EQ(FieldText(nul, 8), "AB") << "nothing after the NUL counts";
    char full[4] = {'W', 'X', 'Y', 'Z'};
    EXPECT_EQ(FieldText(full, 4), "WXYZ") << "no terminator needed, none read past";
    // Left uninitialised on purpose of the check: all six bytes are compared below, so
    // SetFieldBlank has to write the four blanks after "QM" as well. The string is built with a
    // count because the field has no terminator.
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
    // A host followed by a port in parentheses makes an address; a plain name such as MONITOR_QM
    // does not. Blanks around the parts are dropped, but one inside the host refuses the text.
    // Ports 0 and 70000 lie outside 1 to 65535, and "12a" must not be read as 12.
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
        // The address is looked at after a success alone; for a refused text the test asks nothing
        // about what is left in `a`.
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
    // The text is channel/transport/address, with the transport taken in either letter case. LU62
    // is recognised but unsupported, which is a different error from the unknown XYZ. The long
    // channel name has 23 characters, more than the 20 bytes of a ChannelName field.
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
        // 5432 is the port used when the address names none, as in the row "CH/TCP/host".
        EXPECT_EQ(ParseMqServer(c.text, 5432, &s), c.error) << c.text;
        if (c.error == MqServerError::None) {
            // For a list of addresses, `address` is the first of them: "host(1414),other(2)" must
            // give host and 1414.
            EXPECT_EQ(s.address.host, c.host) << c.text;
            EXPECT_EQ(s.address.port, c.port) << c.text;
        }
    }
}

TEST(Names, ConnectionListParsing) {
    struct Case {
        std::string text;
        bool ok;
        std::vector<std::pair<std::string, int>> addresses;
    };
    // One bad entry refuses the whole list, also when good ones stand before it, and an empty
    // entry at the start, middle or end counts as bad. An entry without a port gets the default
    // 5432. In the two length rows "a(1)," takes 5 characters, so 259 more make 264 and 260 make
    // 265.
    const Case cases[] = {
        {"db1(5432),db2(5433)", true, {{"db1", 5432}, {"db2", 5433}}},
        {" db1 ( 1 ) ,\tdb2 ", true, {{"db1", 1}, {"db2", 5432}}},
        {"10.0.0.1(1),10.0.0.2(2),10.0.0.3(3)", true, {{"10.0.0.1", 1}, {"10.0.0.2", 2}, {"10.0.0.3", 3}}},
        {"single", true, {{"single", 5432}}},
        {"", false, {}},
        {",", false, {}},
        {"db1(1),", false, {}},
        {",db1(1)", false, {}},
        {"db1(1),,db2(2)", false, {}},
        {"db1(1),db2(0)", false, {}},
        {"db1(1),db2(x)", false, {}},
        {"db1(1)db2(2)", false, {}},
        {"db1(1),db 2(2)", false, {}},
        {"db1(1),(2)", false, {}},
        // MQ_CONN_NAME_LENGTH: 264 characters fit, 265 do not.
        {"a(1)," + std::string(259, 'b'), true, {{"a", 1}, {std::string(259, 'b'), 5432}}},
        {"a(1)," + std::string(260, 'b'), false, {}},
    };
    for (const Case& c : cases) {
        // The vector starts with a marker entry. A successful parse has to replace it rather than
        // append to it, and a failed one has to leave it in place.
        std::vector<NetAddress> out = {NetAddress{"untouched", 9}};
        EXPECT_EQ(ParseConnectionList(c.text, 5432, &out), c.ok) << c.text;
        // Copied into pairs so that the whole list, its order and its length are compared at once
        // with the expected one.
        std::vector<std::pair<std::string, int>> got;
        for (const NetAddress& a : out) got.emplace_back(a.host, a.port);
        if (c.ok) {
            EXPECT_EQ(got, c.addresses) << c.text;
        } else {
            EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{{"untouched", 9}})) << c.text;
        }
    }
    MqServer s;
    ASSERT_EQ(ParseMqServer("CH/TCP/a(1), b(2)", 5432, &s), MqServerError::None);
    // An assertion that ends the test, because the lines after it index the second entry and would
    // read past the end of a shorter list.
    ASSERT_EQ(s.addresses.size(), 2u);
    EXPECT_EQ(s.addresses[1].host, "b");
    EXPECT_EQ(s.addresses[1].port, 2);
}

TEST(Options, ValidationTables) {
    struct Case {
        const char* what;
        // The open, put, get and close checks share this signature: options in, reason code out,
        // with MQRC_NONE for accepted options. That lets one table drive all four.
        MQLONG (*check)(MQLONG);
        MQLONG options;
        bool ok;
    };
    // The numbers in two names are the sums of their options: 2 + 8 + 16 + 8192 = 8218 for the
    // open and 1 + 32768 + 262144 = 294913 for the get. No options at all is an error for an open,
    // which must ask for some kind of access, but fine for a put and a close.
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
        // Just accepted or refused is compared, not which reason a refusal carries.
        EXPECT_EQ(c.check(c.options) == MQRC_NONE, c.ok) << c.what;
    }
}

// Drives the put state machine as a handle would: plan, and advance on success.
struct PutDriver {
    // Starts with nothing open and lives as long as the driver, so the order of the Put calls is
    // part of each test.
    PutLogicalState state;
    // Source of group ids for the driver. Its first byte is raised before use, so the first new
    // group gets 1 there and does not look like the zero id.
    Id24 next_id{};
    // Plans the put against the current state and then, if it may proceed, moves the state on. The
    // caller gets the plan as it was made, so its offset is that of the message just put and not
    // of the next one.
    PutPlan Put(bool logical, MQLONG flags, MQLONG length, int32_t persistence = 0) {
        PutRequest rq;
        rq.logical_order = logical;
        rq.flags = flags;
        rq.length = length;
        rq.persistence = persistence;
        PutPlan plan = PlanPut(state, rq);
        // A failed plan must leave the state alone, so that the caller can correct the put and go
        // on. A put without logical order, even one that ends in a warning, does not move the
        // state either, so an open message or group stays open.
        if (plan.comp_code != MQCC_FAILED && logical) {
            // A put that continues something reuses the id held in the state, a new group or
            // segmented message takes a fresh id, and a plain message keeps the zero id.
            Id24 id = plan.group == PutPlan::Group::Current ? state.group_id : Id24{};
            if (plan.group == PutPlan::Group::New) {
                ++next_id[0];
                id = next_id;
            }
            // Comes after planning because the plan depends on the state as it was before this
            // message.
            AdvancePut(state, rq, plan, id);
        }
        return plan;
    }
};

// Follows the running offset through lengths 10, 5 and 0: the segments start at 0, 10 and 15.
// After the last segment the state is empty again and a plain message belongs to no group.
TEST(LogicalPut, SegmentsOfOneMessageThenAFreshOne) {
    PutDriver d;
    PutPlan p = d.Put(true, MQMF_SEGMENT, 10);
    EXPECT_EQ(p.group, PutPlan::Group::New);
    EXPECT_EQ(p.offset, 0);
    p = d.Put(true, MQMF_SEGMENT, 5);
    EXPECT_EQ(p.group, PutPlan::Group::Current);
    EXPECT_EQ(p.offset, 10);
    // A last segment may be empty, which lets a caller close a message when no data is left. A
    // segment that is not the last may not, as the first step of the next test shows.
    p = d.Put(true, MQMF_LAST_SEGMENT, 0);
    EXPECT_EQ(p.comp_code, MQCC_OK);
    EXPECT_EQ(p.offset, 15);
    EXPECT_EQ(p.flags, MQMF_LAST_SEGMENT | MQMF_SEGMENT) << "last segment implies segment";
    EXPECT_FALSE(d.state.active());
    p = d.Put(true, MQMF_NONE, 3);
    EXPECT_EQ(p.group, PutPlan::Group::None) << "a plain message after the logical one";
}

// The expected results depend on what earlier steps left open, so rows can't be moved or removed
// on their own.
TEST(LogicalPut, FailuresKeepTheStateSoTheMessageCanBeFinished) {
    struct Step {
        bool logical;
        MQLONG flags;
        MQLONG length;
        int32_t persistence;
        MQLONG cc;
        MQLONG reason;
    };
    // Counting from 0, step 0 is refused and opens nothing, and step 1 opens a message with
    // persistence 0. Steps 2 to 4 fail under logical order and steps 5 and 6 warn without it, yet
    // all five leave the message open, which is why step 7 can finish it. Step 8 repeats step 5
    // and now passes without a warning.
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
    // One driver serves all the steps. In the second half step 9 opens a group with persistence 0;
    // steps 10 to 14 fail or warn without closing it, and step 15 ends it. Step 16 then puts the
    // same message as step 11, and with no group open it gets no warning.
    PutDriver d;
    int i = 0;
    // The same mismatch in persistence is a failure with logical order (step 10) and a warning
    // without it (step 11), where the put goes ahead.
    for (const Step& s : steps) {
        PutPlan p = d.Put(s.logical, s.flags, s.length, s.persistence);
        EXPECT_EQ(p.comp_code, s.cc) << "step " << i;
        EXPECT_EQ(p.reason, s.reason) << "step " << i;
        ++i;
    }
}

// Calls PlanPut directly and does not advance, so the state stays empty and each result comes from
// the request alone. The request is changed step by step, and values set earlier stay in force.
TEST(LogicalPut, WithoutLogicalOrderTheCallerSuppliesTheFields) {
    PutLogicalState st;
    PutRequest rq;
    rq.flags = MQMF_MSG_IN_GROUP;
    // Sequence numbers start at 1, so 0 is refused for a message in a group.
    rq.seq = 0;
    EXPECT_EQ(PlanPut(st, rq).reason, MQRC_MSG_SEQ_NUMBER_ERROR);
    // The sequence number is still 0 here, but without the group flag it is no longer what gets
    // refused.
    rq.flags = MQMF_SEGMENT;
    rq.offset = -1;
    // A length above zero keeps this request clear of the refusal for empty segments, so that the
    // offset is the one thing wrong.
    rq.length = 1;
    EXPECT_EQ(PlanPut(st, rq).reason, MQRC_OFFSET_ERROR);
    rq.offset = 100;
    // An id other than zero stands for a caller that supplies its own group; the plan then has to
    // point at the request's field rather than at a new or current group.
    rq.group_id[0] = 9;
    PutPlan p = PlanPut(st, rq);
    EXPECT_EQ(p.group, PutPlan::Group::Field);
    EXPECT_EQ(p.offset, 100);
    // The rest of the request was just accepted, so the refusal can come from this flag bit alone.
    rq.flags = 0x200;
    EXPECT_EQ(PlanPut(st, rq).reason, MQRC_MSG_FLAGS_ERROR);
}

// Walks one segmented message through the get side: the plan for its first segment, the plan for
// the next one, and the end of the message. Planning reads the state and AdvanceGet moves it, so
// the two must alternate in this order.
TEST(LogicalGet, StateFollowsSegmentsAndGroups) {
    GetLogicalState st;
    GetRequest rq;
    rq.logical_order = true;
    rq.all_segments_available = true;
    rq.match_options = MQMO_MATCH_MSG_ID;
    rq.msg_id[0] = 'H';
    // With nothing open, a logical get looks for a beginning: offset 0 and sequence number 1.
    // Asking for all segments adds that the message must be complete, and the caller's MsgId takes
    // part in the search.
    GetPlan p = PlanGet(st, rq);
    EXPECT_TRUE(p.match.msg_id.has_value());
    EXPECT_EQ(p.match.offset, 0);
    EXPECT_EQ(p.match.msg_seq_number, 1);
    EXPECT_TRUE(p.match.complete_start_only);

    StoredMessage seg;
    seg.group_id[0] = 7;
    seg.msg_flags = MQMF_SEGMENT;
    seg.msg_id = rq.msg_id;
    // The second number is the length just read. The segment started at offset 0 and had 50 bytes,
    // so the next one is expected at 50.
    AdvanceGet(st, seg, 50);
    p = PlanGet(st, rq);
    EXPECT_FALSE(p.match.msg_id.has_value()) << "only the next segment is eligible";
    EXPECT_EQ(p.match.group_id, seg.group_id);
    EXPECT_EQ(p.match.offset, 50);
    // Once a message is open, the caller's MsgId is no longer used to search but is compared with
    // the segment that was found. This segment has the id asked for and passes; the copy with
    // another id does not.
    EXPECT_TRUE(Verify(p, seg));
    StoredMessage other = seg;
    other.msg_id[0] = 'X';
    EXPECT_FALSE(Verify(p, other)) << "a mismatching MsgId is 2247";

    // Dropping logical order while the message is open gives a warning, not a failure. The state
    // is still open afterwards, so the last segment below can close it.
    rq.logical_order = false;
    EXPECT_EQ(PlanGet(st, rq).warning, MQRC_INCOMPLETE_MSG);

    StoredMessage last = seg;
    last.offset = 50;
    last.msg_flags = MQMF_SEGMENT | MQMF_LAST_SEGMENT;
    // The flag for the last segment closes the message, even with a length of 0.
    AdvanceGet(st, last, 0);
    EXPECT_FALSE(st.active());
}

TEST(Status, CharactersFromFlags) {
    EXPECT_EQ(SegmentStatusOf(MQMF_SEGMENT), MQSS_SEGMENT);
    // Both bits are set on a last segment, and the more specific one decides the character. The
    // last message of a group works the same way below.
    EXPECT_EQ(SegmentStatusOf(MQMF_SEGMENT | MQMF_LAST_SEGMENT), MQSS_LAST_SEGMENT);
    EXPECT_EQ(SegmentStatusOf(MQMF_NONE), MQSS_NOT_A_SEGMENT);
    EXPECT_EQ(GroupStatusOf(MQMF_MSG_IN_GROUP), MQGS_MSG_IN_GROUP);
    EXPECT_EQ(GroupStatusOf(MQMF_MSG_IN_GROUP | MQMF_LAST_MSG_IN_GROUP), MQGS_LAST_MSG_IN_GROUP);
    EXPECT_EQ(SegmentationOf(MQMF_SEGMENTATION_ALLOWED), MQSEG_ALLOWED);
}

// The defaults the driver builds its descriptors from, field by field as MQ publishes them.
TEST(Header, ClientChannelDefault) {
    // A copy of the default is examined field by field here with the MQ constants, while the
    // HeaderDefaults tests compare the same structure as raw bytes with plain numbers.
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
    // Tied to sizeof because the structure holds pointers, so its length differs between 32-bit
    // and 64-bit builds.
    EXPECT_EQ(cd.StrucLength, static_cast<MQLONG>(sizeof(MQCD)));
    EXPECT_EQ(cd.ExitNameLength, 128);
    EXPECT_EQ(cd.KeepAliveInterval, MQKAI_AUTO);
    // The last slots of the two compression lists, which have 2 and 16 entries. Unused slots have
    // to be marked as not available; a plain zero would mean "no compression", as the first slot
    // of the general default shows.
    EXPECT_EQ(cd.HdrCompList[1], MQCOMPRESS_NOT_AVAILABLE);
    EXPECT_EQ(cd.MsgCompList[15], MQCOMPRESS_NOT_AVAILABLE);
    EXPECT_EQ(cd.CLWLChannelWeight, 50);
    // The full width of each name is compared with zeros, since an empty string test would miss
    // bytes left after the first NUL.
    const char zeros[264] = {};
    EXPECT_EQ(std::memcmp(cd.ConnectionName, zeros, 264), 0);
    EXPECT_EQ(std::memcmp(cd.ChannelName, zeros, 20), 0);
    EXPECT_EQ(MQCD_DEFAULT.ChannelType, MQCHT_SENDER);
    EXPECT_EQ(MQCD_DEFAULT.HeartbeatInterval, 300);
    EXPECT_EQ(MQCD_DEFAULT.HdrCompList[0], MQCOMPRESS_NONE);
}

TEST(Header, DescriptorDefaults) {
    const MQMD md = MQMD_DEFAULT;
    // The identifiers are fixed fields without a terminator, so the string is built from exactly 4
    // characters, blanks included.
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
    // The name is shorter than its field, and a NUL has to follow it, not a blank.
    EXPECT_EQ(od.DynamicQName[5], '\0');
    const MQGMO gmo = MQGMO_DEFAULT;
    // 3 is MQMO_MATCH_MSG_ID (1) plus MQMO_MATCH_CORREL_ID (2).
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


// ---------------------------------------------------------------------------------------------
// Every default structure, byte by byte, against the published field tables (offset, size and
// default value of each field), built here without our header's declarations: a field at the
// wrong place, a wrong default or a stray byte shows up with the field's name.
// ---------------------------------------------------------------------------------------------

constexpr bool kPtr64 = sizeof(void*) == 8;
// Picks an offset or a size for the pointer width of this build: By(148, 152) is 148 with 4-byte
// pointers and 152 with 8-byte ones.
constexpr size_t By(size_t off32, size_t off64) { return kPtr64 ? off64 : off32; }
constexpr size_t kPtr = sizeof(void*);
#if defined(__x86_64__) || defined(__i386__)
// 546 is 2 + 32 + 512: reversed integers, reversed packed decimals and reversed IEEE floats, the
// little-endian forms.
constexpr int32_t kNativeEncoding = 546;  // MQENC_NATIVE on x86 and x86-64
#else
// Here the expected value comes from the header itself, so the comparison of Encoding tests the
// field's place and that the default uses this constant.
constexpr int32_t kNativeEncoding = MQENC_NATIVE;
#endif

// The expected bytes of one structure, built up field by field and then compared by Check. Beside
// the bytes it keeps, for each byte, the index of the field that claimed it, so two fields on one
// byte and a byte that no field covers are both reported. Declare every field and all padding
// before calling Check.
class Image {
public:
    // Owner -1 means that no field has claimed the byte yet.
    explicit Image(size_t size) : bytes_(size, 0), owner_(size, -1) {}

    // Copies the value in the byte order of the machine, the same order in which the structure
    // under test holds it.
    void Long(const std::string& name, size_t off, int32_t value) { Put(name, off, &value, 4); }
    // Characters, the rest of the field zero ("empty" is all zero bytes in C).
    void Text(const std::string& name, size_t off, size_t size, const std::string& text) {
        std::vector<unsigned char> v(size, 0);
        // A text as long as its field fills it without a terminator, as "OD  " does in 4 bytes. A
        // shorter one leaves zeros behind it: "AMQ.*" in 48 bytes leaves 43. A longer one is cut
        // and does not run over.
        std::memcpy(v.data(), text.data(), std::min(size, text.size()));
        Put(name, off, v.data(), size);
    }
    void Zero(const std::string& name, size_t off, size_t size) {
        std::vector<unsigned char> v(size, 0);
        Put(name, off, v.data(), size);
    }
    // A null pointer is expected as zero bytes, 4 or 8 of them depending on the build.
    void Ptr(const std::string& name, size_t off) { Zero(name, off, kPtr); }
    // Alignment padding: not a field, its bytes are not compared.
    void Pad(size_t off, size_t size) { Mark("(padding)", off, size, false); }
    // An MQCHARV at `off` with its default (null, 0, 0, 0, MQCCSI_APPL).
    void CharV(const std::string& name, size_t off) {
        // The pointer comes first and four 4-byte numbers follow, 20 bytes in a 32-bit build and
        // 24 in a 64-bit one. The offsets of neighbouring strings in the MQOD table differ by
        // exactly that. Each part gets its own name, so a failure points at the part.
        Ptr(name + ".VSPtr", off);
        Long(name + ".VSOffset", off + kPtr, 0);
        Long(name + ".VSBufSize", off + kPtr + 4, 0);
        Long(name + ".VSLength", off + kPtr + 8, 0);
        Long(name + ".VSCCSID", off + kPtr + 12, -3);
    }

    // Checks the length, then that the table covers every byte, then the contents, so that a gap
    // in the table itself is reported along with differences in the structure.
    void Check(const void* actual, size_t actual_size) const {
        // Leaves Check when the lengths differ, because the loops below index the actual structure
        // by the table's offsets.
        ASSERT_EQ(actual_size, bytes_.size()) << "structure length";
        for (size_t i = 0; i < owner_.size(); ++i) {
            EXPECT_NE(owner_[i], -1) << "byte " << i << " belongs to no field of the table";
        }
        const auto* a = static_cast<const unsigned char*>(actual);
        for (const Field& f : fields_) {
            // The contents of padding bytes are not defined by the language, so comparing them
            // could fail at random.
            if (!f.compared) continue;
            for (size_t i = f.off; i < f.off + f.size; ++i) {
                if (a[i] != bytes_[i]) {
                    // A report reads for example "Version (offset 4, 4 bytes): byte 0 is 2,
                    // expected 1", with the byte counted from the start of the field.
                    ADD_FAILURE() << f.name << " (offset " << f.off << ", " << f.size
                                  << " bytes): byte " << (i - f.off) << " is "
                                  << static_cast<int>(a[i]) << ", expected "
                                  << static_cast<int>(bytes_[i]);
                    // One report per field is enough; the other fields are still compared.
                    break;
                }
            }
        }
    }

private:
    // One declared range. Its position in `fields_` is the number stored in `owner_`.
    struct Field {
        std::string name;
        size_t off;
        size_t size;
        // False for padding, which claims its bytes but is left out of the comparison.
        bool compared;
    };
    void Put(const std::string& name, size_t off, const void* value, size_t size) {
        Mark(name, off, size, true);
        // The bound is tested again although Mark has asserted it: a failed ASSERT returns from
        // Mark alone, and this function goes on. Without the test the copy would write past the
        // end of the vector.
        if (off + size <= bytes_.size()) std::memcpy(bytes_.data() + off, value, size);
    }
    void Mark(const std::string& name, size_t off, size_t size, bool compared) {
        // Has to come before the loop, which would otherwise index `owner_` out of range.
        ASSERT_LE(off + size, bytes_.size()) << name << " runs past the end";
        for (size_t i = off; i < off + size; ++i) {
            ASSERT_EQ(owner_[i], -1) << name << " overlaps " << fields_[owner_[i]].name;
            // This is the index the field will have once push_back below has added it, so nothing
            // may be added to `fields_` in between.
            owner_[i] = static_cast<int>(fields_.size());
        }
        fields_.push_back({name, off, size, compared});
    }
    std::vector<unsigned char> bytes_;
    std::vector<int> owner_;
    std::vector<Field> fields_;
};

// Programs compiled for an older version pass a shorter structure, so the length of each version
// is tested as well as that of the full type.
TEST(HeaderDefaults, LengthsOfEveryVersion) {
    struct Case {
        const char* name;
        MQLONG actual;
        MQLONG expected;
    };
    // One number is enough for versions without pointers; By gives the two lengths for the others.
    // Alignment can add to a length: in a 64-bit build the fields of MQCNO version 4 end at 164,
    // and the length is rounded up to 168. The full MQGMO has the length of version 3, 100 bytes,
    // though a length for version 4 is defined too.
    const Case cases[] = {
        {"MQCNO_LENGTH_1", MQCNO_LENGTH_1, 12},
        {"MQCNO_LENGTH_2", MQCNO_LENGTH_2, static_cast<MQLONG>(By(20, 24))},
        {"MQCNO_LENGTH_3", MQCNO_LENGTH_3, static_cast<MQLONG>(By(148, 152))},
        {"MQCNO_LENGTH_4", MQCNO_LENGTH_4, static_cast<MQLONG>(By(156, 168))},
        {"MQCNO_LENGTH_5", MQCNO_LENGTH_5, static_cast<MQLONG>(By(188, 200))},
        {"MQCD_LENGTH_1", MQCD_LENGTH_1, 984},
        {"MQCD_LENGTH_2", MQCD_LENGTH_2, 1312},
        {"MQCD_LENGTH_3", MQCD_LENGTH_3, 1480},
        {"MQCD_LENGTH_4", MQCD_LENGTH_4, static_cast<MQLONG>(By(1540, 1568))},
        {"MQCD_LENGTH_5", MQCD_LENGTH_5, static_cast<MQLONG>(By(1552, 1584))},
        {"MQCD_LENGTH_6", MQCD_LENGTH_6, static_cast<MQLONG>(By(1648, 1688))},
        {"MQCD_LENGTH_7", MQCD_LENGTH_7, static_cast<MQLONG>(By(1748, 1792))},
        {"MQCD_LENGTH_8", MQCD_LENGTH_8, static_cast<MQLONG>(By(1840, 1888))},
        {"MQOD_LENGTH_1", MQOD_LENGTH_1, 168},
        {"MQOD_LENGTH_2", MQOD_LENGTH_2, static_cast<MQLONG>(By(200, 208))},
        {"MQOD_LENGTH_3", MQOD_LENGTH_3, static_cast<MQLONG>(By(336, 344))},
        {"MQOD_LENGTH_4", MQOD_LENGTH_4, static_cast<MQLONG>(By(400, 424))},
        {"MQMD_LENGTH_1", MQMD_LENGTH_1, 324},
        {"MQMD_LENGTH_2", MQMD_LENGTH_2, 364},
        {"MQPMO_LENGTH_1", MQPMO_LENGTH_1, 128},
        {"MQPMO_LENGTH_2", MQPMO_LENGTH_2, static_cast<MQLONG>(By(152, 160))},
        {"MQGMO_LENGTH_1", MQGMO_LENGTH_1, 72},
        {"MQGMO_LENGTH_2", MQGMO_LENGTH_2, 80},
        {"MQGMO_LENGTH_3", MQGMO_LENGTH_3, 100},
        {"MQGMO_LENGTH_4", MQGMO_LENGTH_4, 112},
        {"sizeof(MQCNO)", static_cast<MQLONG>(sizeof(MQCNO)), static_cast<MQLONG>(By(188, 200))},
        {"sizeof(MQCD)", static_cast<MQLONG>(sizeof(MQCD)), static_cast<MQLONG>(By(1840, 1888))},
        {"sizeof(MQOD)", static_cast<MQLONG>(sizeof(MQOD)), static_cast<MQLONG>(By(400, 424))},
        {"sizeof(MQMD)", static_cast<MQLONG>(sizeof(MQMD)), 364},
        {"sizeof(MQPMO)", static_cast<MQLONG>(sizeof(MQPMO)), static_cast<MQLONG>(By(152, 160))},
        {"sizeof(MQGMO)", static_cast<MQLONG>(sizeof(MQGMO)), 100},
    };
    for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

TEST(HeaderDefaults, ConnectOptions) {
    // The image has the length of version 5, while the Version field defaults to 1: the fields of
    // later versions exist and must have their defaults all the same.
    Image img(By(188, 200));
    img.Text("StrucId", 0, 4, "CNO ");
    img.Long("Version", 4, 1);
    img.Long("Options", 8, 0);
    img.Long("ClientConnOffset", 12, 0);
    // Offset 16 suits both pointer sizes. The two layouts part after this field, at 20 and 24, so
    // from here on the offsets are given in pairs.
    img.Ptr("ClientConnPtr", 16);
    img.Zero("ConnTag", By(20, 24), 128);
    img.Ptr("SSLConfigPtr", By(148, 152));
    img.Long("SSLConfigOffset", By(152, 160), 0);
    img.Zero("ConnectionId", By(156, 164), 24);
    img.Long("SecurityParmsOffset", By(180, 188), 0);
    img.Ptr("SecurityParmsPtr", By(184, 192));
    // Check takes an address and sizeof is applied to the default itself, so in our header it has
    // to be an object and not a bare list in braces.
    img.Check(&MQCNO_DEFAULT, sizeof MQCNO_DEFAULT);
}

// The client-connection channel default; `client` false: the general channel default, which
// differs in ChannelType, TransportType, HeartbeatInterval and the compression lists.
Image ChannelImage(bool client) {
    // Up to ReceiveExitsDefined the offsets are the same for both pointer sizes; from the first
    // pointer on each has its own column.
    Image img(By(1840, 1888));
    img.Zero("ChannelName", 0, 20);
    img.Long("Version", 20, 6);
    // 6 is MQCHT_CLNTCONN and 1 is MQCHT_SENDER, written as numbers so that a wrong constant in
    // our header can't hide a wrong default.
    img.Long("ChannelType", 24, client ? 6 : 1);
    img.Long("TransportType", 28, client ? 2 : 1);
    img.Zero("Desc", 32, 64);
    img.Zero("QMgrName", 96, 48);
    img.Zero("XmitQName", 144, 48);
    img.Zero("ShortConnectionName", 192, 20);
    img.Zero("MCAName", 212, 20);
    img.Zero("ModeName", 232, 8);
    img.Zero("TpName", 240, 64);
    img.Long("BatchSize", 304, 50);
    img.Long("DiscInterval", 308, 6000);
    img.Long("ShortRetryCount", 312, 10);
    img.Long("ShortRetryInterval", 316, 60);
    img.Long("LongRetryCount", 320, 999999999);
    img.Long("LongRetryInterval", 324, 1200);
    img.Zero("SecurityExit", 328, 128);
    img.Zero("MsgExit", 456, 128);
    img.Zero("SendExit", 584, 128);
    img.Zero("ReceiveExit", 712, 128);
    img.Long("SeqNumberWrap", 840, 999999999);
    img.Long("MaxMsgLength", 844, 4194304);
    img.Long("PutAuthority", 848, 1);
    img.Long("DataConversion", 852, 0);
    img.Zero("SecurityUserData", 856, 32);
    img.Zero("MsgUserData", 888, 32);
    img.Zero("SendUserData", 920, 32);
    img.Zero("ReceiveUserData", 952, 32);
    img.Zero("UserIdentifier", 984, 12);
    img.Zero("Password", 996, 12);
    img.Zero("MCAUserIdentifier", 1008, 12);
    img.Long("MCAType", 1020, 1);
    img.Zero("ConnectionName", 1024, 264);
    img.Zero("RemoteUserIdentifier", 1288, 12);
    img.Zero("RemotePassword", 1300, 12);
    img.Zero("MsgRetryExit", 1312, 128);
    img.Zero("MsgRetryUserData", 1440, 32);
    img.Long("MsgRetryCount", 1472, 10);
    img.Long("MsgRetryInterval", 1476, 1000);
    img.Long("HeartbeatInterval", 1480, client ? 1 : 300);
    img.Long("BatchInterval", 1484, 0);
    img.Long("NonPersistentMsgSpeed", 1488, 2);
    // The structure states its own length, so this default changes with the pointer size.
    img.Long("StrucLength", 1492, static_cast<int32_t>(By(1840, 1888)));
    img.Long("ExitNameLength", 1496, 128);
    img.Long("ExitDataLength", 1500, 32);
    img.Long("MsgExitsDefined", 1504, 0);
    img.Long("SendExitsDefined", 1508, 0);
    img.Long("ReceiveExitsDefined", 1512, 0);
    // The last number ends at 1516, which is not a multiple of 8, so a 64-bit build puts the next
    // pointer at 1520. A 32-bit build has no gap there, and claiming one would overlap MsgExitPtr.
    if (kPtr64) img.Pad(1516, 4);
    img.Ptr("MsgExitPtr", By(1516, 1520));
    img.Ptr("MsgUserDataPtr", By(1520, 1528));
    img.Ptr("SendExitPtr", By(1524, 1536));
    img.Ptr("SendUserDataPtr", By(1528, 1544));
    img.Ptr("ReceiveExitPtr", By(1532, 1552));
    img.Ptr("ReceiveUserDataPtr", By(1536, 1560));
    img.Ptr("ClusterPtr", By(1540, 1568));
    img.Long("ClustersDefined", By(1544, 1576), 0);
    img.Long("NetworkPriority", By(1548, 1580), 0);
    img.Long("LongMCAUserIdLength", By(1552, 1584), 0);
    img.Long("LongRemoteUserIdLength", By(1556, 1588), 0);
    img.Ptr("LongMCAUserIdPtr", By(1560, 1592));
    img.Ptr("LongRemoteUserIdPtr", By(1564, 1600));
    img.Zero("MCASecurityId", By(1568, 1608), 40);
    img.Zero("RemoteSecurityId", By(1608, 1648), 40);
    img.Zero("SSLCipherSpec", By(1648, 1688), 32);
    img.Ptr("SSLPeerNamePtr", By(1680, 1720));
    img.Long("SSLPeerNameLength", By(1684, 1728), 0);
    img.Long("SSLClientAuth", By(1688, 1732), 0);
    img.Long("KeepAliveInterval", By(1692, 1736), -1);
    img.Zero("LocalAddress", By(1696, 1740), 48);
    img.Long("BatchHeartbeat", By(1744, 1788), 0);
    img.Long("HdrCompList[0]", By(1748, 1792), client ? -1 : 0);
    img.Long("HdrCompList[1]", By(1752, 1796), -1);
    // Each entry is declared under its own name, so a wrong default in the list is reported with
    // its index.
    static const char* const kMsgComp[16] = {
        "MsgCompList[0]",  "MsgCompList[1]",  "MsgCompList[2]",  "MsgCompList[3]",
        "MsgCompList[4]",  "MsgCompList[5]",  "MsgCompList[6]",  "MsgCompList[7]",
        "MsgCompList[8]",  "MsgCompList[9]",  "MsgCompList[10]", "MsgCompList[11]",
        "MsgCompList[12]", "MsgCompList[13]", "MsgCompList[14]", "MsgCompList[15]"};
    // Sixteen entries of 4 bytes take 64 bytes: 1756 + 64 = 1820 and 1800 + 64 = 1864, where
    // CLWLChannelRank starts. Entry 0 of the general default is 0, and all others are -1.
    for (size_t i = 0; i < 16; ++i) {
        img.Long(kMsgComp[i], By(1756, 1800) + 4 * i, (i == 0 && !client) ? 0 : -1);
    }
    img.Long("CLWLChannelRank", By(1820, 1864), 0);
    img.Long("CLWLChannelPriority", By(1824, 1868), 0);
    img.Long("CLWLChannelWeight", By(1828, 1872), 50);
    img.Long("ChannelMonitoring", By(1832, 1876), 0);
    img.Long("ChannelStatistics", By(1836, 1880), 0);
    // The last field ends at 1884 in a 64-bit build, and the structure is filled up to 1888, the
    // next multiple of 8. In a 32-bit build it ends at 1840 exactly.
    if (kPtr64) img.Pad(1884, 4);
    return img;
}

TEST(HeaderDefaults, ClientConnectionChannel) {
    // The image is a temporary, which lives until Check has returned.
    ChannelImage(true).Check(&MQCD_CLIENT_CONN_DEFAULT, sizeof MQCD_CLIENT_CONN_DEFAULT);
}

TEST(HeaderDefaults, GeneralChannel) {
    ChannelImage(false).Check(&MQCD_DEFAULT, sizeof MQCD_DEFAULT);
}

TEST(HeaderDefaults, ObjectDescriptor) {
    Image img(By(400, 424));
    img.Text("StrucId", 0, 4, "OD  ");
    img.Long("Version", 4, 1);
    img.Long("ObjectType", 8, 1);
    img.Zero("ObjectName", 12, 48);
    img.Zero("ObjectQMgrName", 60, 48);
    img.Text("DynamicQName", 108, 48, "AMQ.*");
    img.Zero("AlternateUserId", 156, 12);
    img.Long("RecsPresent", 168, 0);
    img.Long("KnownDestCount", 172, 0);
    img.Long("UnknownDestCount", 176, 0);
    img.Long("InvalidDestCount", 180, 0);
    img.Long("ObjectRecOffset", 184, 0);
    img.Long("ResponseRecOffset", 188, 0);
    // Offset 192 is a multiple of 8, so no padding is needed before this pointer in either build.
    img.Ptr("ObjectRecPtr", 192);
    img.Ptr("ResponseRecPtr", By(196, 200));
    img.Zero("AlternateSecurityId", By(200, 208), 40);
    img.Zero("ResolvedQName", By(240, 248), 48);
    img.Zero("ResolvedQMgrName", By(288, 296), 48);
    img.CharV("ObjectString", By(336, 344));
    img.CharV("SelectionString", By(356, 368));
    img.CharV("ResObjectString", By(376, 392));
    img.Long("ResolvedType", By(396, 416), 0);
    // ResolvedType ends at 420 in a 64-bit build, and 4 bytes fill the structure up to 424. A
    // 32-bit build ends at 400 without any.
    if (kPtr64) img.Pad(420, 4);
    img.Check(&MQOD_DEFAULT, sizeof MQOD_DEFAULT);
}

TEST(HeaderDefaults, MessageDescriptor) {
    // No field is a pointer, so one set of offsets holds for both builds.
    Image img(364);
    img.Text("StrucId", 0, 4, "MD  ");
    img.Long("Version", 4, 1);
    img.Long("Report", 8, 0);
    img.Long("MsgType", 12, 8);
    img.Long("Expiry", 16, -1);
    img.Long("Feedback", 20, 0);
    img.Long("Encoding", 24, kNativeEncoding);
    img.Long("CodedCharSetId", 28, 0);
    // Eight blanks, unlike the other character fields after it, which are zero bytes.
    img.Text("Format", 32, 8, "        ");
    img.Long("Priority", 40, -1);
    img.Long("Persistence", 44, 2);
    img.Zero("MsgId", 48, 24);
    img.Zero("CorrelId", 72, 24);
    img.Long("BackoutCount", 96, 0);
    img.Zero("ReplyToQ", 100, 48);
    img.Zero("ReplyToQMgr", 148, 48);
    img.Zero("UserIdentifier", 196, 12);
    img.Zero("AccountingToken", 208, 32);
    img.Zero("ApplIdentityData", 240, 32);
    img.Long("PutApplType", 272, 0);
    img.Zero("PutApplName", 276, 28);
    img.Zero("PutDate", 304, 8);
    img.Zero("PutTime", 312, 8);
    img.Zero("ApplOriginData", 320, 4);
    // Starts at 324, the length of version 1. The fields from here on belong to version 2 and must
    // have their defaults although Version says 1.
    img.Zero("GroupId", 324, 24);
    img.Long("MsgSeqNumber", 348, 1);
    img.Long("Offset", 352, 0);
    img.Long("MsgFlags", 356, 0);
    img.Long("OriginalLength", 360, -1);
    img.Check(&MQMD_DEFAULT, sizeof MQMD_DEFAULT);
}

TEST(HeaderDefaults, PutMessageOptions) {
    Image img(By(152, 160));
    img.Text("StrucId", 0, 4, "PMO ");
    img.Long("Version", 4, 1);
    img.Long("Options", 8, 0);
    img.Long("Timeout", 12, -1);
    img.Long("Context", 16, 0);
    img.Long("KnownDestCount", 20, 0);
    img.Long("UnknownDestCount", 24, 0);
    img.Long("InvalidDestCount", 28, 0);
    img.Zero("ResolvedQName", 32, 48);
    img.Zero("ResolvedQMgrName", 80, 48);
    // Starts at 128, the length of version 1, so the record fields and both pointers are the
    // addition of version 2.
    img.Long("RecsPresent", 128, 0);
    img.Long("PutMsgRecFields", 132, 0);
    img.Long("PutMsgRecOffset", 136, 0);
    img.Long("ResponseRecOffset", 140, 0);
    img.Ptr("PutMsgRecPtr", 144);
    img.Ptr("ResponseRecPtr", By(148, 152));
    img.Check(&MQPMO_DEFAULT, sizeof MQPMO_DEFAULT);
}

TEST(HeaderDefaults, GetMessageOptions) {
    Image img(100);
    img.Text("StrucId", 0, 4, "GMO ");
    img.Long("Version", 4, 1);
    img.Long("Options", 8, 0);
    img.Long("WaitInterval", 12, 0);
    img.Long("Signal1", 16, 0);
    img.Long("Signal2", 20, 0);
    img.Zero("ResolvedQName", 24, 48);
    img.Long("MatchOptions", 72, 3);
    // The three status characters and the reserved one default to a blank, not to a zero byte.
    img.Text("GroupStatus", 76, 1, " ");
    img.Text("SegmentStatus", 77, 1, " ");
    img.Text("Segmentation", 78, 1, " ");
    img.Text("Reserved1", 79, 1, " ");
    // Starts at 80, the length of version 2. Its 16 bytes and ReturnedLength bring the structure
    // to 100.
    img.Zero("MsgToken", 80, 16);
    img.Long("ReturnedLength", 96, -1);
    img.Check(&MQGMO_DEFAULT, sizeof MQGMO_DEFAULT);
}

}  // namespace
}  // namespace zotmq
