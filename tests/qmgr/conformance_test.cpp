// Conformance of the queue manager to MQ's behaviour, through the MQI calls only (and the
// testing interface's count of waiting gets, to know when a get waits, and its broken
// connections), so that the same
// program runs against every store: the store is whatever a connect reaches in the
// environment the suite runs in (ZOTMQ_DATA=":memory:" when unset, a data directory, or
// MQSERVER for PostgreSQL). Every test works on queues of its own and drains them at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "qmgr/admin.h"
#include "qmgr/testing.h"
#include "tests/qmgr/mqi_helpers.h"
#include "tests/qmgr/peer_data.h"
#include "tests/support/wait_until.h"

namespace zotmq::test {
namespace {

// Shared rather than exclusive input, so that a test can open the same queue again, on its own
// connection or on another, without meeting MQRC_OBJECT_IN_USE. It carries no browse, inquire or
// set access: a test that needs one adds MQOO_BROWSE, MQOO_INQUIRE or MQOO_SET, because each verb
// is checked against the options of the open.
constexpr MQLONG kInOut = MQOO_INPUT_SHARED | MQOO_OUTPUT;

// The file and PostgreSQL stores, as opposed to the in-process one.
bool StoreIsSharedBetweenProcesses();

// A test body runs on the thread that connected hconn_ in SetUp, and that matters: a handle made
// without a sharing option is refused on other threads with 2018, so a test that needs a second
// application starts a thread that connects for itself. NewQueue records each name it makes,
// OpenQueue builds on it, and TearDown drains what was recorded. gtest makes a new fixture object
// for each test, so the fields carry nothing from one test to the next.
class Conformance : public ::testing::Test {
protected:
    // Conn must answer MQCC_OK, so a warning fails here as well: MQRC_ALREADY_CONNECTED would mean
    // that an earlier test left this thread connected. When an ASSERT fails in SetUp, gtest skips
    // the test body but still runs TearDown.
    void SetUp() override {
        ASSERT_TRUE(zotmq::testing::CreateQueueManager(SuiteQMgr()));
        ASSERT_EQ(Conn(SuiteQMgr(), &hconn_).cc, MQCC_OK);
    }
    // The disconnect comes before the drains: it ends the handles a test left open and commits
    // what is still in the unit of work of hconn_, so nothing of this connection is held back when
    // the queues are emptied. The result must be exactly kOk, which is why tests that break or end
    // a connection do it to one of their own and leave hconn_ alone.
    void TearDown() override {
        Rc r = Disc(&hconn_);
        EXPECT_EQ(r, kOk);
        for (const auto& q : queues_) Drain(SuiteQMgr(), q);
    }
    // A fresh queue, opened for input and output on the test's connection.
    MQHOBJ OpenQueue(const std::string& tag = "q", MQLONG options = kInOut) {
        // NewQueue also sets last_queue_, and that is how a test learns the name of the queue it
        // has just opened, to open it again or to compare a resolved name. The next OpenQueue or
        // NewQueue overwrites it, so a test that makes more queues while it still needs this one
        // must keep a copy.
        const std::string name = NewQueue(tag);
        MQHOBJ o = 0;
        Rc r = Open(hconn_, name, options, &o);
        EXPECT_EQ(r, kOk) << name;
        return o;
    }
    // A fresh queue name of the test's, defined unless `define` is false.
    std::string NewQueue(const std::string& tag = "q", bool define = true) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The test's name is cut to 12 characters because an MQ queue name holds 48 at most and
        // the test names here are long. For HandlesAreNeverZeroOrMinusOneAndDiffer with the tag
        // "a", UniqueQueue is given "HandlesAreNea".
        std::string name = UniqueQueue(std::string(info->name()).substr(0, 12) + tag);
        // Recorded before the define, and also when `define` is false, so that TearDown drains a
        // queue that the test defines itself or that an open makes. Drain may therefore be handed
        // a name that never became a queue.
        queues_.push_back(name);
        last_queue_ = name;
        if (define) {
            // The empty braces leave each attribute at the default of QueueAttrs. The check is an
            // EXPECT because this function returns a string, and gtest's ASSERT macros compile
            // only in functions that return void.
            const zotmq::admin::Outcome defined = zotmq::admin::DefineQueue(SuiteQMgr(), name, {});
            EXPECT_TRUE(defined.ok()) << name << ": " << defined.error;
        }
        return name;
    }
    // One message put through a handle of its own, closed again.
    void PutOne(const std::string& queue, const std::string& data) {
        // A failed ASSERT leaves this helper only, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop as well. The close is part of the contract: a handle
        // left open would count among the queue's openers and would by itself make a purge or a
        // delete answer that the queue is in use.
        MQHOBJ o = 0;
        ASSERT_EQ(Open(hconn_, queue, MQOO_OUTPUT, &o), kOk);
        ASSERT_EQ(PutMsg(hconn_, o, data), kOk);
        ASSERT_EQ(Close(hconn_, &o), kOk);
    }
    MQHCONN hconn_ = 0;
    std::vector<std::string> queues_;
    std::string last_queue_;
};

// MQINQ with `int_count` integers and `char_length` characters of room.
struct Inquiry {
    Rc rc;
    std::vector<MQLONG> ints;
    std::string chars;
};

// The result arrays are filled with -99 and '?' beforehand, so that a test can tell what MQINQ
// wrote from what it left alone. A negative count or length goes to MQINQ as it is, while the
// array for it is made empty; that lets the argument checks be tested without building a vector of
// negative size.
Inquiry Inq(MQHCONN h, MQHOBJ o, std::vector<MQLONG> selectors, MQLONG int_count,
            MQLONG char_length) {
    Inquiry q;
    q.ints.assign(static_cast<size_t>(std::max<MQLONG>(int_count, 0)), -99);
    q.chars.assign(static_cast<size_t>(std::max<MQLONG>(char_length, 0)), '?');
    MQINQ(h, o, static_cast<MQLONG>(selectors.size()), selectors.data(), int_count,
          q.ints.data(), char_length, q.chars.data(), &q.rc.cc, &q.rc.reason);
    return q;
}

// ---------------------------------------------------------------------------------------------
// Handles
// ---------------------------------------------------------------------------------------------

TEST_F(Conformance, HandlesAreNeverZeroOrMinusOneAndDiffer) {
    // A failed MQOPEN writes MQHO_UNUSABLE_HOBJ, and programs start their handles at 0, so an
    // issued handle equal to either could not be told from having none.
    MQHOBJ a = OpenQueue("a");
    MQHOBJ b = OpenQueue("b");
    EXPECT_NE(hconn_, 0);
    EXPECT_NE(hconn_, MQHC_UNUSABLE_HCONN);
    EXPECT_NE(a, MQHO_NONE);
    EXPECT_NE(a, MQHO_UNUSABLE_HOBJ);
    EXPECT_NE(a, b);
}

// The object handle is a valid one throughout, so the 2018 can only come from the connection
// handle, which is checked before anything else in the call. MQCMIT and MQBACK are tested the same
// way in NothingToCommitOrBackOutIsOkAndABadHandleIs2018.
TEST_F(Conformance, NeverIssuedConnectionHandleIs2018OnEveryVerb) {
    MQHOBJ o = OpenQueue();
    const MQHCONN bogus = hconn_ + 7777;
    Rc r;
    MQHOBJ o2 = 0;
    EXPECT_EQ(Open(bogus, last_queue_, kInOut, &o2), Failed(MQRC_HCONN_ERROR));
    EXPECT_EQ(PutMsg(bogus, o, "x"), Failed(MQRC_HCONN_ERROR));
    EXPECT_EQ(GetMsg(bogus, o).rc, Failed(MQRC_HCONN_ERROR));
    MQHOBJ copy = o;
    EXPECT_EQ(Close(bogus, &copy), Failed(MQRC_HCONN_ERROR));
    EXPECT_EQ(copy, o) << "a failed close must not touch Hobj";
    MQHCONN b = bogus;
    EXPECT_EQ(Disc(&b), Failed(MQRC_HCONN_ERROR));
}

// The connection is made on another thread because a second MQCONN on this one would return hconn_
// again with 2002, and the MQDISC would then end the connection that TearDown still has to close.
TEST_F(Conformance, DisconnectSetsUnusableHandleAndLaterCallsGet2018) {
    MQHCONN h = 0;
    // A second thread holds its own connection, so that this one is not the thread's only one.
    std::thread([&] {
        ASSERT_EQ(Conn(SuiteQMgr(), &h).cc, MQCC_OK);
        MQHOBJ o = 0;
        ASSERT_EQ(Open(h, NewQueue(), kInOut, &o), kOk);
        // MQDISC overwrites the variable it is given with MQHC_UNUSABLE_HCONN, so the number is
        // kept here: the calls after it show that the old value itself is refused, and not only
        // the unusable one.
        const MQHCONN old = h;
        EXPECT_EQ(Disc(&h), kOk);
        EXPECT_EQ(h, MQHC_UNUSABLE_HCONN);
        EXPECT_EQ(PutMsg(old, o, "x"), Failed(MQRC_HCONN_ERROR));
        MQHCONN again = old;
        EXPECT_EQ(Disc(&again), Failed(MQRC_HCONN_ERROR));
    }).join();
}

// Conn asks for no handle sharing, and such a connection belongs to the thread that made it. The
// results are carried out of the lambda and compared after the join. The last put shows that the
// refused calls did not disturb the connection for its owner.
TEST_F(Conformance, ConnectionHandleOfAnotherThreadIs2018) {
    MQHOBJ o = OpenQueue();
    Rc put;
    Rc get;
    MQHOBJ o2 = 0;
    Rc open;
    std::thread([&] {
        put = PutMsg(hconn_, o, "x");
        get = GetMsg(hconn_, o).rc;
        open = Open(hconn_, last_queue_, kInOut, &o2);
    }).join();
    EXPECT_EQ(put, Failed(MQRC_HCONN_ERROR));
    EXPECT_EQ(get, Failed(MQRC_HCONN_ERROR));
    EXPECT_EQ(open, Failed(MQRC_HCONN_ERROR));
    EXPECT_EQ(PutMsg(hconn_, o, "x"), kOk) << "the owner can still use it";
}

// Close makes the copy unusable while `o` keeps the old number, so the later calls present a
// handle that was valid once. 0 and 424242 are numbers that no open here returned. All of them
// answer 2019 and not 2018, because the connection handle beside them is good.
TEST_F(Conformance, ClosedUnknownOrForeignObjectHandleIs2019) {
    MQHOBJ o = OpenQueue();
    MQHOBJ closed = o;
    ASSERT_EQ(Close(hconn_, &closed), kOk);
    EXPECT_EQ(closed, MQHO_UNUSABLE_HOBJ);
    EXPECT_EQ(PutMsg(hconn_, o, "x"), Failed(MQRC_HOBJ_ERROR));
    EXPECT_EQ(GetMsg(hconn_, o).rc, Failed(MQRC_HOBJ_ERROR));
    MQHOBJ again = o;
    EXPECT_EQ(Close(hconn_, &again), Failed(MQRC_HOBJ_ERROR));
    EXPECT_EQ(PutMsg(hconn_, 0, "x"), Failed(MQRC_HOBJ_ERROR));
    EXPECT_EQ(PutMsg(hconn_, 424242, "x"), Failed(MQRC_HOBJ_ERROR));

    // An object handle of another live connection is not ours. (A shared connection, so that
    // this thread may disconnect it afterwards.)
    MQHOBJ foreign = 0;
    MQHCONN other = 0;
    // MQCNO_HANDLE_SHARE_BLOCK lets any thread use the connection, and makes a call wait while
    // another thread is inside one. Without it the put on `other` after the join would answer
    // 2018, as in ConnectionHandleOfAnotherThreadIs2018. The same foreign handle is good with
    // `other` and bad with hconn_, so an object handle is valid only together with the connection
    // that opened it.
    std::thread([&] {
        MQCNO cno = MQCNO_DEFAULT;
        cno.Options = MQCNO_HANDLE_SHARE_BLOCK;
        ASSERT_EQ(ConnX(SuiteQMgr(), &cno, &other).cc, MQCC_OK);
        ASSERT_EQ(Open(other, last_queue_, kInOut, &foreign), kOk);
    }).join();
    EXPECT_EQ(PutMsg(hconn_, foreign, "x"), Failed(MQRC_HOBJ_ERROR));
    EXPECT_EQ(PutMsg(other, foreign, "x"), kOk) << "a shared handle works from any thread";
    EXPECT_EQ(Disc(&other), kOk);
}

// None of these calls may close or disconnect anything: `copy` has to equal `o` after the failed
// closes, and the put at the end goes through the same handle. The null pointers have to be
// answered as bad handles, without being followed.
TEST_F(Conformance, CloseAndDisconnectArgumentErrors) {
    MQHOBJ o = OpenQueue();
    Rc r;
    MQHOBJ copy = o;
    MQCLOSE(hconn_, &copy, MQCO_DELETE, &r.cc, &r.reason);
    EXPECT_EQ(r, Failed(MQRC_OPTION_NOT_VALID_FOR_TYPE)) << "DELETE on a predefined queue";
    EXPECT_EQ(copy, o);
    MQCLOSE(hconn_, &copy, 0x1000, &r.cc, &r.reason);
    EXPECT_EQ(r, Failed(MQRC_OPTIONS_ERROR)) << "unknown option";
    MQCLOSE(hconn_, nullptr, MQCO_NONE, &r.cc, &r.reason);
    EXPECT_EQ(r, Failed(MQRC_HOBJ_ERROR)) << "no Hobj";
    MQDISC(nullptr, &r.cc, &r.reason);
    EXPECT_EQ(r, Failed(MQRC_HCONN_ERROR)) << "no Hconn";
    EXPECT_EQ(PutMsg(hconn_, o, "still open"), kOk);
}

// Delete options belong to dynamic queues; on a predefined queue the close fails and changes
// nothing: the handle stays open and the queue keeps its messages.
TEST_F(Conformance, CloseWithDeleteOptionsOnAPredefinedQueueIs2045AndKeepsEverything) {
    MQHOBJ o = OpenQueue();
    ASSERT_EQ(PutMsg(hconn_, o, "kept"), kOk);
    // The rows show two checks in a fixed order. The options are checked by themselves first: both
    // delete options together, or an undefined bit beside one, answer 2046 although the queue is
    // predefined. Only a valid delete option gets as far as the type of the queue and answers
    // 2045.
    const struct {
        const char* what;
        MQLONG options;
        MQLONG reason;
    } cases[] = {
        {"DELETE", MQCO_DELETE, MQRC_OPTION_NOT_VALID_FOR_TYPE},
        {"DELETE_PURGE", MQCO_DELETE_PURGE, MQRC_OPTION_NOT_VALID_FOR_TYPE},
        {"both delete options", MQCO_DELETE | MQCO_DELETE_PURGE, MQRC_OPTIONS_ERROR},
        {"DELETE with an undefined bit", MQCO_DELETE | 0x1000, MQRC_OPTIONS_ERROR},
        {"an undefined bit", 0x1000, MQRC_OPTIONS_ERROR},
    };
    for (const auto& c : cases) {
        MQHOBJ copy = o;
        Rc r;
        MQCLOSE(hconn_, &copy, c.options, &r.cc, &r.reason);
        EXPECT_EQ(r, Failed(c.reason)) << c.what;
        EXPECT_EQ(copy, o) << c.what << ": the handle is left as it was";
    }
    Got got = GetMsg(hconn_, o);
    EXPECT_EQ(got.rc, kOk) << "the handle is still open for input";
    EXPECT_EQ(got.data, "kept") << "the purge option removed nothing";
    EXPECT_EQ(GetMsg(hconn_, o).rc, Failed(MQRC_NO_MSG_AVAILABLE));
    EXPECT_EQ(PutMsg(hconn_, o, "after"), kOk) << "and for output";
    MQHOBJ copy = o;
    EXPECT_EQ(Close(hconn_, &copy), kOk);
    MQHOBJ again = 0;
    ASSERT_EQ(Open(hconn_, last_queue_, MQOO_INPUT_SHARED, &again), kOk);
    EXPECT_EQ(GetMsg(hconn_, again).data, "after") << "the queue outlives a plain close";
    EXPECT_EQ(Close(hconn_, &again), kOk);
}

// This is a warning and not a failure: a thread has one unshared connection at a time, and MQCONN
// hands back the one it has. The second call adds no connection that would need its own MQDISC,
// since the single one in TearDown leaves the thread free for the next test's SetUp to connect
// with MQCC_OK.
TEST_F(Conformance, SecondConnectOnTheSameThreadReturnsTheSameHandleWith2002) {
    MQHCONN again = 0;
    EXPECT_EQ(Conn(SuiteQMgr(), &again), Warning(MQRC_ALREADY_CONNECTED));
    EXPECT_EQ(again, hconn_);
}

// ---------------------------------------------------------------------------------------------
// Open
// ---------------------------------------------------------------------------------------------

TEST_F(Conformance, OpenOptionErrorsAre2046) {
    struct Case {
        const char* what;
        MQLONG options;
    };
    // Each row breaks one rule and is otherwise valid, so a wrong answer points at the rule it
    // names. MQOO_INPUT_AS_Q_DEF counts as an input option like shared and exclusive, and an open
    // may ask for one of the three at most. The queue is defined, which rules out 2085 as an
    // answer.
    const Case cases[] = {
        {"no access option", MQOO_FAIL_IF_QUIESCING},
        {"two input options", MQOO_INPUT_SHARED | MQOO_INPUT_EXCLUSIVE},
        {"input as default and shared", MQOO_INPUT_AS_Q_DEF | MQOO_INPUT_SHARED},
        {"save context without input", MQOO_OUTPUT | MQOO_SAVE_ALL_CONTEXT},
        {"set context without output", MQOO_INPUT_SHARED | MQOO_SET_ALL_CONTEXT},
        {"two bind options", MQOO_OUTPUT | MQOO_BIND_ON_OPEN | MQOO_BIND_NOT_FIXED},
        {"co-op without browse", MQOO_INPUT_SHARED | MQOO_CO_OP},
        {"unknown bit", MQOO_OUTPUT | 0x40000000},
    };
    const std::string q = NewQueue();
    for (const Case& c : cases) {
        // 1234 is neither 0 nor -1, so the check after the open shows that a failed MQOPEN writes
        // MQHO_UNUSABLE_HOBJ and does not just leave the variable as it was.
        MQHOBJ o = 1234;
        EXPECT_EQ(Open(hconn_, q, c.options, &o), Failed(MQRC_OPTIONS_ERROR)) << c.what;
        EXPECT_EQ(o, MQHO_UNUSABLE_HOBJ) << c.what;
    }
}

// These are arrays and not literals because VSPtr points to memory that is not const. The text has
// 14 characters, which is the length that the cases pass when they do not use
// MQVS_NULL_TERMINATED.
char kSelector[] = "Colour = 'red'";
char kNoSelector[] = "";

// A version-4 MQOD whose SelectionString has `length` and points to `text`.
void Select(MQOD& od, char* text, MQLONG length) {
    // SelectionString belongs to the MQOD from version 4 on, so the version is raised here. A case
    // that wants an older structure has to lower it again after this call, as the version-3 row
    // does.
    od.Version = MQOD_VERSION_4;
    od.SelectionString.VSPtr = text;
    od.SelectionString.VSLength = length;
}

TEST_F(Conformance, OpenDescriptorAndNameErrors) {
    struct Case {
        const char* what;
        void (*edit)(MQOD&);
        MQLONG reason;
    };
    // Each edit is applied to a default MQOD that already names a new, defined queue, and spoils
    // or changes one thing in it. A reason of MQRC_NONE means that the open has to succeed. A name
    // that breaks the naming rules answers the same 2085 as a name that does not exist, while a
    // malformed queue manager name has a reason of its own, apart from that of a well-formed but
    // unknown one.
    const Case cases[] = {
        {"bad StrucId", [](MQOD& od) { od.StrucId[0] = 'X'; }, MQRC_OD_ERROR},
        {"version 0", [](MQOD& od) { od.Version = 0; }, MQRC_OD_ERROR},
        {"version 9", [](MQOD& od) { od.Version = 9; }, MQRC_OD_ERROR},
        {"object type queue manager", [](MQOD& od) { od.ObjectType = MQOT_Q_MGR; },
         MQRC_OBJECT_TYPE_ERROR},
        {"blank name", [](MQOD& od) { std::memset(od.ObjectName, ' ', 48); },
         MQRC_UNKNOWN_OBJECT_NAME},
        {"empty name", [](MQOD& od) { std::memset(od.ObjectName, 0, 48); },
         MQRC_UNKNOWN_OBJECT_NAME},
        {"embedded blank", [](MQOD& od) { SetField(od.ObjectName, "BAD NAME"); },
         MQRC_UNKNOWN_OBJECT_NAME},
        {"forbidden character", [](MQOD& od) { SetField(od.ObjectName, "BAD*NAME"); },
         MQRC_UNKNOWN_OBJECT_NAME},
        {"path trick", [](MQOD& od) { SetField(od.ObjectName, "../../etc"); },
         MQRC_NONE},  // '.' and '/' are legal MQ name characters; the store must encode them
        {"other queue manager", [](MQOD& od) { SetField(od.ObjectQMgrName, "ELSEWHERE"); },
         MQRC_UNKNOWN_REMOTE_Q_MGR},
        {"bad queue-manager name", [](MQOD& od) { SetField(od.ObjectQMgrName, "BAD QM"); },
         MQRC_UNKNOWN_OBJECT_Q_MGR},
        // Messages carry no properties, so no selector can be offered.
        {"a selection string", [](MQOD& od) { Select(od, kSelector, 14); },
         MQRC_FUNCTION_NOT_SUPPORTED},
        {"a NUL-terminated selection string",
         [](MQOD& od) { Select(od, kSelector, MQVS_NULL_TERMINATED); },
         MQRC_FUNCTION_NOT_SUPPORTED},
        {"an empty selection string",
         [](MQOD& od) { Select(od, kNoSelector, MQVS_NULL_TERMINATED); }, MQRC_NONE},
        {"a selection length and no string", [](MQOD& od) { Select(od, nullptr, 5); },
         MQRC_SELECTION_STRING_ERROR},
        {"both pointer and offset",
         [](MQOD& od) {
             // An MQCHARV gives its text by pointer or by offset. With VSPtr set and VSOffset not
             // 0 there would be two texts to choose from, so the pair is refused although each of
             // them alone is well formed.
             Select(od, kSelector, 14);
             od.SelectionString.VSOffset = 8;
         },
         MQRC_SELECTION_STRING_ERROR},
        {"a selection string too long",
         [](MQOD& od) { Select(od, kSelector, MQ_SELECTOR_LENGTH + 1); },
         MQRC_SELECTION_STRING_ERROR},
        {"a selection string in a version-3 MQOD",
         [](MQOD& od) {
             Select(od, kSelector, 14);
             od.Version = MQOD_VERSION_3;
         },
         MQRC_NONE},  // the field is not part of that version
    };
    // The path trick opens a queue of that name, made on the open.
    setenv("ZOTMQ_STRICT", "0", 1);
    for (const Case& c : cases) {
        MQOD od = MQOD_DEFAULT;
        const std::string q = NewQueue();
        // The name goes in before the edit runs, so that a row may overwrite it. Every row gets a
        // queue of its own, and the rows that do not touch the name therefore never fail for want
        // of a queue.
        SetField(od.ObjectName, q);
        c.edit(od);
        MQHOBJ o = 0;
        Rc r;
        MQOPEN(hconn_, &od, kInOut, &o, &r.cc, &r.reason);
        if (c.reason == MQRC_NONE) {
            EXPECT_EQ(r, kOk) << c.what;
            // The name is read back from the MQOD because an edit may have replaced it, as the
            // path row does. NewQueue recorded only its own name, and the queue opened here has to
            // be drained as well.
            queues_.push_back(Field(od.ObjectName, 48));
            Close(hconn_, &o);
        } else {
            EXPECT_EQ(r, Failed(c.reason)) << c.what;
        }
    }
    // The environment belongs to the whole process. With the setting left at "0", an undefined
    // name in a later test would quietly become a queue instead of answering 2085.
    unsetenv("ZOTMQ_STRICT");
}

// ResolvedQName and ResolvedQMgrName are part of the MQOD from version 3 on, hence the version.
// Naming the own queue manager has to mean the same as leaving ObjectQMgrName blank; another name
// is refused, as OpenDescriptorAndNameErrors shows.
TEST_F(Conformance, OpenWithOwnQueueManagerNameAndResolvedNamesInVersion3) {
    MQOD od = MQOD_DEFAULT;
    od.Version = MQOD_VERSION_3;
    const std::string q = NewQueue();
    SetField(od.ObjectName, q);
    SetField(od.ObjectQMgrName, SuiteQMgr());
    MQHOBJ o = 0;
    Rc r;
    MQOPEN(hconn_, &od, kInOut, &o, &r.cc, &r.reason);
    ASSERT_EQ(r, kOk);
    EXPECT_EQ(Field(od.ResolvedQName, 48), q);
    EXPECT_EQ(Field(od.ResolvedQMgrName, 48), SuiteQMgr());
}

// The conflict is tried in both orders, shared then exclusive and exclusive then shared. All the
// handles belong to one connection, so a program is kept out by its own open handle as much as by
// another program's. It is settled at the open, so closing the first handle is enough for the next
// open to succeed.
TEST_F(Conformance, ExclusiveInputConflictsAre2042) {
    const std::string q = NewQueue();
    MQHOBJ shared = 0;
    ASSERT_EQ(Open(hconn_, q, MQOO_INPUT_SHARED, &shared), kOk);
    MQHOBJ excl = 0;
    EXPECT_EQ(Open(hconn_, q, MQOO_INPUT_EXCLUSIVE, &excl), Failed(MQRC_OBJECT_IN_USE));
    ASSERT_EQ(Close(hconn_, &shared), kOk);
    ASSERT_EQ(Open(hconn_, q, MQOO_INPUT_EXCLUSIVE, &excl), kOk);
    MQHOBJ other = 0;
    EXPECT_EQ(Open(hconn_, q, MQOO_INPUT_SHARED, &other), Failed(MQRC_OBJECT_IN_USE));
    EXPECT_EQ(Open(hconn_, q, MQOO_OUTPUT, &other), kOk) << "output is not input";
}

// MQ answers 2085 for a queue never defined. Only the in-process store, which leaves nothing
// behind, defines one on first open unless told otherwise.
TEST_F(Conformance, UndefinedQueuesAre2085UnlessDefinedOnOpen) {
    const bool in_process = !StoreIsSharedBetweenProcesses();
    // Only the unset case depends on the store: in process the open defines the queue, in a shared
    // store it answers 2085. "1" forbids and "0" allows the definition on open, whatever the store
    // is.
    const struct {
        const char* strict;  // nullptr: unset
        bool opens;
    } cases[] = {
        {nullptr, in_process},
        {"1", false},
        {"0", true},
    };
    for (const auto& c : cases) {
        c.strict ? setenv("ZOTMQ_STRICT", c.strict, 1) : unsetenv("ZOTMQ_STRICT");
        MQHOBJ o = 0;
        // Each round needs a new name: an open that succeeds leaves the queue defined, and the
        // next round would then succeed whatever its setting.
        const Rc r = Open(hconn_, NewQueue("q", false), kInOut, &o);
        // Unset at once, before the checks, so that the second open of the same name runs under
        // the default setting. On a shared store that open can succeed only because the first one
        // really defined the queue.
        unsetenv("ZOTMQ_STRICT");
        const std::string what = std::string("ZOTMQ_STRICT=") + (c.strict ? c.strict : "unset");
        EXPECT_EQ(r, c.opens ? kOk : Failed(MQRC_UNKNOWN_OBJECT_NAME)) << what;
        if (c.opens) {
            EXPECT_EQ(Close(hconn_, &o), kOk);
            EXPECT_EQ(Open(hconn_, last_queue_, kInOut, &o), kOk) << what << ": defined for good";
            EXPECT_EQ(Close(hconn_, &o), kOk);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Put
// ---------------------------------------------------------------------------------------------

TEST_F(Conformance, PutWritesBackMsgIdAsMqDoes) {
    MQHOBJ o = OpenQueue();
    struct Case {
        const char* what;
        std::string msg_id;
        MQLONG options;
        bool generated;
    };
    // The queue manager makes the id when the MQMD holds MQMI_NONE or the MQPMO asks for a new
    // one; otherwise it keeps the id given. The second and third rows give the same id, so only
    // the option tells them apart.
    const Case cases[] = {
        {"MQMI_NONE gets a new id", "", MQPMO_NONE, true},
        {"a given id is kept", "HOST1", MQPMO_NONE, false},
        {"NEW_MSG_ID replaces a given id", "HOST1", MQPMO_NEW_MSG_ID, true},
    };
    std::set<std::string> seen;
    for (const Case& c : cases) {
        MQMD md = MQMD_DEFAULT;
        MQPMO pmo = MQPMO_DEFAULT;
        pmo.Options = c.options;
        SetId(md.MsgId, c.msg_id);
        Rc r;
        MQPUT(hconn_, o, &md, &pmo, 3, "abc", &r.cc, &r.reason);
        ASSERT_EQ(r, kOk) << c.what;
        // Built from all 24 bytes and not as a C string: a MsgId is a byte field, and a generated
        // one may hold a zero byte anywhere. Two ids that differ only after such a byte would look
        // like duplicates.
        const std::string id(reinterpret_cast<const char*>(md.MsgId), 24);
        if (c.generated) {
            EXPECT_FALSE(IdIsNone(md.MsgId)) << c.what;
            EXPECT_NE(IdText(md.MsgId), c.msg_id) << c.what;
            EXPECT_TRUE(seen.insert(id).second) << "generated ids are unique";
        } else {
            EXPECT_EQ(IdText(md.MsgId), c.msg_id) << c.what;
        }
        // PutDate has the form YYYYMMDD and PutTime the form HHMMSSTH, so both fill all 8
        // characters once the put has been stamped.
        EXPECT_EQ(Field(md.PutDate, 8).size(), 8u) << c.what;
        EXPECT_EQ(Field(md.PutTime, 8).size(), 8u) << c.what;
        // The message on the queue carries the id written back.
        Got g = GetMsg(hconn_, o);
        ASSERT_EQ(g.rc, kOk) << c.what;
        EXPECT_EQ(std::memcmp(g.md.MsgId, md.MsgId, 24), 0) << c.what;
        EXPECT_EQ(g.data, "abc");
    }
}

// PutDate and PutTime are the UTC time of the put, to the hundredth, on every put: also the first
// put of a new second, on a thread that has put before.
// MQ resolves the character set "of the queue manager" and a blank reply-to queue manager at
// put; explicit values stay as they were.
TEST_F(Conformance, PutResolvesTheQueueManagersCcsidAndReplyToQMgr) {
    MQHOBJ o = OpenQueue();
    // The stored character set is 1208, which is UTF-8, when the put says MQCCSI_Q_MGR, and the
    // given 819 otherwise. The reply-to queue manager is filled in only when a reply queue is
    // named and the manager is blank: the first row names no reply queue and stays blank, the
    // third keeps its own.
    const struct {
        const char* what;
        MQLONG ccsid;
        const char* reply_q;
        const char* reply_qmgr;
        MQLONG stored_ccsid;
        std::string stored_reply_qmgr;
    } cases[] = {
        {"defaults", MQCCSI_Q_MGR, "", "", 1208, ""},
        {"a reply queue", MQCCSI_Q_MGR, "REPLY.Q", "", 1208, SuiteQMgr()},
        {"a reply queue manager given", 819, "REPLY.Q", "OTHER.QM", 819, "OTHER.QM"},
    };
    for (const auto& c : cases) {
        MQMD md = MQMD_DEFAULT;
        MQPMO pmo = MQPMO_DEFAULT;
        md.CodedCharSetId = c.ccsid;
        SetField(md.ReplyToQ, c.reply_q);
        SetField(md.ReplyToQMgr, c.reply_qmgr);
        Rc r;
        MQPUT(hconn_, o, &md, &pmo, 1, "x", &r.cc, &r.reason);
        ASSERT_EQ(r, kOk) << c.what;
        // The message is got after each put, so the next row finds an empty queue and the values
        // compared are those that a receiver sees.
        const Got got = GetMsg(hconn_, o);
        ASSERT_EQ(got.rc, kOk) << c.what;
        EXPECT_EQ(got.md.CodedCharSetId, c.stored_ccsid) << c.what;
        EXPECT_EQ(Field(got.md.ReplyToQMgr, MQ_Q_MGR_NAME_LENGTH), c.stored_reply_qmgr) << c.what;
    }
}

// Expiry counts in tenths of a second: 1 is 100 milliseconds and 6000 is ten minutes.
// MQEI_UNLIMITED is -1 and never runs out. The persistence and priority are left to the queue's
// defaults, so the three messages of the test differ only in data and expiry and stand in the
// order they were put.
Rc PutExpiring(MQHCONN h, MQHOBJ o, const std::string& data, MQLONG expiry) {
    Rc r;
    MQMD md = MQMD_DEFAULT;
    MQPMO pmo = MQPMO_DEFAULT;
    md.Expiry = expiry;
    MQPUT(h, o, &md, &pmo, static_cast<MQLONG>(data.size()), data.data(), &r.cc, &r.reason);
    return r;
}

TEST_F(Conformance, ExpiredMessagesAreNeverReturnedAndGoWhenMet) {
    MQHOBJ o = OpenQueue("q", kInOut | MQOO_BROWSE | MQOO_INQUIRE);
    ASSERT_EQ(PutExpiring(hconn_, o, "short", 1), kOk);  // a tenth of a second
    ASSERT_EQ(PutExpiring(hconn_, o, "long", 6000), kOk);
    ASSERT_EQ(PutExpiring(hconn_, o, "for ever", MQEI_UNLIMITED), kOk);

    // Expiry runs on the clock: look until the short one is no longer browsed (or fail).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string head;
    // BROWSE_FIRST starts at the head each time, and the MQMD is made anew in each round because
    // MQGET writes the found MsgId into it, which would otherwise be the filter of the next
    // browse. While the first message lives its text comes back; once it has expired, the same
    // browse returns the second.
    for (;;) {
        MQMD md = MdV2();
        MQGMO gmo = MQGMO_DEFAULT;
        gmo.Options = MQGMO_BROWSE_FIRST;
        char buf[16];
        MQLONG len = 0;
        Rc r;
        MQGET(hconn_, o, &md, &gmo, sizeof buf, buf, &len, &r.cc, &r.reason);
        ASSERT_EQ(r, kOk);
        head.assign(buf, static_cast<size_t>(len));
        if (head != "short") break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the message never expired";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(head, "long") << "a browse steps over the expired message";
    // Three messages were put and nothing was got, so a depth of 2 means that the browse that
    // stepped over "short" also took it off the queue. The depth would still be 3 if the message
    // were only hidden.
    const Inquiry depth = Inq(hconn_, o, {MQIA_CURRENT_Q_DEPTH}, 1, 0);
    EXPECT_EQ(depth.ints, std::vector<MQLONG>{2}) << "and the browse that met it removed it";

    const Got got = GetMsg(hconn_, o);
    ASSERT_EQ(got.rc, kOk);
    EXPECT_EQ(got.data, "long");
    // The Expiry of a message that is got is what remains of the value it was put with. The loop
    // above gives up after 20 seconds, which is 200 tenths, so well over 5000 of the 6000 should
    // be left on a machine that keeps up.
    EXPECT_GT(got.md.Expiry, 0);
    EXPECT_LE(got.md.Expiry, 6000) << "the time the message has left";
    const Got last = GetMsg(hconn_, o);
    EXPECT_EQ(last.data, "for ever");
    EXPECT_EQ(last.md.Expiry, MQEI_UNLIMITED);
}

TEST_F(Conformance, PutDateAndTimeAreTheTimeOfEachPut) {
    MQHOBJ o = OpenQueue();
    using std::chrono::system_clock;
    // Puts one message and returns the time stamped into its MQMD, with the wall clock read just
    // before and just after the put as the bounds for it. The stamp is in UTC, so it is turned
    // into a time with timegm; mktime would read it as local time and be off by the zone's
    // difference.
    auto put_at = [&](system_clock::time_point* before, system_clock::time_point* after) {
        MQMD md = MQMD_DEFAULT;
        MQPMO pmo = MQPMO_DEFAULT;
        Rc r;
        *before = system_clock::now();
        MQPUT(hconn_, o, &md, &pmo, 1, "x", &r.cc, &r.reason);
        *after = system_clock::now();
        EXPECT_EQ(r, kOk);
        std::tm tm{};
        int hundredths = -1;
        // The two fields are read as one string of fixed-width numbers. A PutTime of 14070925
        // gives 14:07:09 and 25 hundredths, which adds 250 milliseconds. A std::tm counts years
        // from 1900 and months from 0, hence the two subtractions after the scan.
        const std::string text = Field(md.PutDate, 8) + Field(md.PutTime, 8);
        EXPECT_EQ(std::sscanf(text.c_str(), "%4d%2d%2d%2d%2d%2d%2d", &tm.tm_year, &tm.tm_mon,
                              &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &hundredths),
                  7)
            << text;
        tm.tm_year -= 1900;
        tm.tm_mon -= 1;
        return system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(hundredths * 10);
    };
    system_clock::time_point before, after;
    for (int i = 0; i < 2; ++i) {
        // The second put falls 5 milliseconds into a new second, on a thread that has put before.
        // If the text of the second were kept from one put to the next without being renewed, the
        // stamp would lie in the old second and fail the lower bound.
        if (i > 0) {
            // This put is the first of a new second.
            std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(system_clock::now()) +
                                          std::chrono::milliseconds(5));
        }
        const system_clock::time_point stamped = put_at(&before, &after);
        // The stamp has only hundredths, so it may lie up to 10 milliseconds before the clock
        // reading taken first: a put at 9.258 seconds is stamped 9.25, which is 8 milliseconds
        // early. It cannot lie after the reading taken when the put has returned.
        EXPECT_GE(stamped, before - std::chrono::milliseconds(10)) << "put " << i;
        EXPECT_LE(stamped, after) << "put " << i;
    }
}

TEST_F(Conformance, PutArgumentErrors) {
    MQHOBJ o = OpenQueue();
    struct Case {
        const char* what;
        // The arguments are passed by reference, so an edit can change the length and the buffer
        // as well as the two structures. The lambdas in the table capture nothing, which lets them
        // convert to this plain function pointer.
        void (*edit)(MQMD&, MQPMO&, MQLONG& length, const void*& buffer);
        Rc expected;
    };
    // Each row changes one thing in a put of "data", 4 bytes, that would otherwise succeed. Two
    // rows are put all the same: priority 12 is lowered to the maximum with a warning, and length
    // 0 with a null buffer is an empty message, so a null buffer is an error only when there are
    // bytes to read. Priority -1 means the queue's default, which makes -2 the first value that is
    // refused.
    const Case cases[] = {
        {"MQMD StrucId", [](MQMD& m, MQPMO&, MQLONG&, const void*&) { m.StrucId[1] = 'X'; },
         Failed(MQRC_MD_ERROR)},
        {"MQMD version 3", [](MQMD& m, MQPMO&, MQLONG&, const void*&) { m.Version = 3; },
         Failed(MQRC_MD_ERROR)},
        {"MQPMO StrucId", [](MQMD&, MQPMO& p, MQLONG&, const void*&) { p.StrucId[0] = 'X'; },
         Failed(MQRC_PMO_ERROR)},
        {"MQPMO version 0", [](MQMD&, MQPMO& p, MQLONG&, const void*&) { p.Version = 0; },
         Failed(MQRC_PMO_ERROR)},
        {"syncpoint and no syncpoint",
         [](MQMD&, MQPMO& p, MQLONG&, const void*&) {
             p.Options = MQPMO_SYNCPOINT | MQPMO_NO_SYNCPOINT;
         },
         Failed(MQRC_OPTIONS_ERROR)},
        {"two context options",
         [](MQMD&, MQPMO& p, MQLONG&, const void*&) {
             p.Options = MQPMO_NO_CONTEXT | MQPMO_DEFAULT_CONTEXT;
         },
         Failed(MQRC_OPTIONS_ERROR)},
        {"alternate user authority (MQPUT1 only)",
         [](MQMD&, MQPMO& p, MQLONG&, const void*&) {
             p.Options = MQPMO_ALTERNATE_USER_AUTHORITY;
         },
         Failed(MQRC_OPTIONS_ERROR)},
        {"negative length", [](MQMD&, MQPMO&, MQLONG& l, const void*&) { l = -1; },
         Failed(MQRC_BUFFER_LENGTH_ERROR)},
        {"null buffer", [](MQMD&, MQPMO&, MQLONG&, const void*& b) { b = nullptr; },
         Failed(MQRC_BUFFER_ERROR)},
        {"persistence 3", [](MQMD& m, MQPMO&, MQLONG&, const void*&) { m.Persistence = 3; },
         Failed(MQRC_PERSISTENCE_ERROR)},
        {"priority -2", [](MQMD& m, MQPMO&, MQLONG&, const void*&) { m.Priority = -2; },
         Failed(MQRC_PRIORITY_ERROR)},
        {"priority 12 is capped", [](MQMD& m, MQPMO&, MQLONG&, const void*&) { m.Priority = 12; },
         Warning(MQRC_PRIORITY_EXCEEDS_MAXIMUM)},
        {"expiry 0", [](MQMD& m, MQPMO&, MQLONG&, const void*&) { m.Expiry = 0; },
         Failed(MQRC_EXPIRY_ERROR)},
        {"message type 0", [](MQMD& m, MQPMO&, MQLONG&, const void*&) { m.MsgType = 0; },
         Failed(MQRC_MSG_TYPE_ERROR)},
        {"request without reply queue",
         [](MQMD& m, MQPMO&, MQLONG&, const void*&) { m.MsgType = MQMT_REQUEST; },
         Failed(MQRC_MISSING_REPLY_TO_Q)},
        {"unknown message flag",
         [](MQMD& m, MQPMO&, MQLONG&, const void*&) {
             // MsgFlags is read only from a version-2 MQMD. At version 1 the unknown flag would be
             // ignored and the put would succeed, as the segment flag is in
             // VersionOneDescriptorIgnoresSegmentFlags.
             m.Version = 2;
             m.MsgFlags = 0x100;
         },
         Failed(MQRC_MSG_FLAGS_ERROR)},
        {"zero length is a message", [](MQMD&, MQPMO&, MQLONG& l, const void*& b) {
             l = 0;
             b = nullptr;
         },
         kOk},
    };
    for (const Case& c : cases) {
        MQMD md = MQMD_DEFAULT;
        MQPMO pmo = MQPMO_DEFAULT;
        MQLONG length = 4;
        const void* buffer = "data";
        c.edit(md, pmo, length, buffer);
        Rc r;
        MQPUT(hconn_, o, &md, &pmo, length, buffer, &r.cc, &r.reason);
        EXPECT_EQ(r, c.expected) << c.what;
    }
    // The edits above take references and cannot make a structure missing, so the two null
    // pointers are passed here directly. Each is answered with the reason of its own structure.
    Rc r;
    MQPMO pmo = MQPMO_DEFAULT;
    MQPUT(hconn_, o, nullptr, &pmo, 1, "x", &r.cc, &r.reason);
    EXPECT_EQ(r, Failed(MQRC_MD_ERROR)) << "null MQMD";
    MQMD md = MQMD_DEFAULT;
    MQPUT(hconn_, o, &md, nullptr, 1, "x", &r.cc, &r.reason);
    EXPECT_EQ(r, Failed(MQRC_PMO_ERROR)) << "null MQPMO";
}

// Both handles are on the same queue and the same connection, so what a program may do depends on
// the handle it presents and not on the queue.
TEST_F(Conformance, PutNeedsOutputAndGetNeedsInput) {
    MQHOBJ in = OpenQueue("in", MQOO_INPUT_SHARED);
    MQHOBJ out = 0;
    ASSERT_EQ(Open(hconn_, last_queue_, MQOO_OUTPUT, &out), kOk);
    EXPECT_EQ(PutMsg(hconn_, in, "x"), Failed(MQRC_NOT_OPEN_FOR_OUTPUT));
    EXPECT_EQ(GetMsg(hconn_, out).rc, Failed(MQRC_NOT_OPEN_FOR_INPUT));
}

TEST_F(Conformance, MessageLongerThanTheQueueAllowsIs2030) {
    MQHOBJ o = OpenQueue();
    // 4194304 bytes, 4 MB, is the message length that a queue defined without attributes allows.
    // The string starts one byte over it and fails; pop_back takes that byte away and the same
    // string fits. The get then passes a buffer of exactly this size, so that the message is not
    // truncated.
    std::string big(4194305, 'x');
    EXPECT_EQ(PutMsg(hconn_, o, big), Failed(MQRC_MSG_TOO_BIG_FOR_Q));
    big.pop_back();
    EXPECT_EQ(PutMsg(hconn_, o, big), kOk) << "exactly the maximum fits";
    Got g = GetMsg(hconn_, o, "", 0, 4194304);
    EXPECT_EQ(g.rc, kOk);
    EXPECT_EQ(g.data.size(), big.size());
}

TEST_F(Conformance, PersistenceAndPriorityAreKeptWithTheMessage) {
    MQHOBJ o = OpenQueue();
    struct Case {
        MQLONG persistence;
        MQLONG priority;
        std::string data;
        MQLONG stored_persistence;
        MQLONG stored_priority;
    };
    // A value of AS_Q_DEF is resolved on the stored message, here to 0 for both persistence and
    // priority because the queue was defined without attributes. The caller's MQMD is not changed
    // by that, so the same MQMD can be used for a queue with other defaults.
    const Case cases[] = {
        {MQPER_PERSISTENCE_AS_Q_DEF, MQPRI_PRIORITY_AS_Q_DEF, "default", 0, 0},
        {MQPER_PERSISTENT, 5, "persistent5", 1, 5},
        {MQPER_NOT_PERSISTENT, 9, "nonpersistent9", 0, 9},
    };
    for (const Case& c : cases) {
        MQMD md = MQMD_DEFAULT;
        md.Persistence = c.persistence;
        md.Priority = c.priority;
        MQPMO pmo = MQPMO_DEFAULT;
        Rc r;
        MQPUT(hconn_, o, &md, &pmo, static_cast<MQLONG>(c.data.size()), c.data.data(), &r.cc,
              &r.reason);
        ASSERT_EQ(r, kOk);
        EXPECT_EQ(md.Persistence, c.persistence) << "the caller's MQMD keeps AS_Q_DEF";
        EXPECT_EQ(md.Priority, c.priority);
    }
    // Highest priority first, then arrival.
    const char* order[] = {"nonpersistent9", "persistent5", "default"};
    for (const char* expected : order) {
        Got g = GetMsg(hconn_, o);
        ASSERT_EQ(g.rc, kOk);
        EXPECT_EQ(g.data, expected);
        // The gets return the messages by priority and not in the order of the table, so the row
        // that belongs to a message is found by its text.
        for (const Case& c : cases) {
            if (c.data == expected) {
                EXPECT_EQ(g.md.Persistence, c.stored_persistence) << expected;
                EXPECT_EQ(g.md.Priority, c.stored_priority) << expected;
            }
        }
    }
}

TEST_F(Conformance, AsQueueDefinitionTakesTheQueuesDefaultPersistenceWhenOpened) {
    // DefPersistence persistent on one queue; MQ's default (not persistent) on the other.
    const std::string persistent = NewQueue("p", false);
    zotmq::QueueAttrs attrs;
    attrs.def_persistence = 1;
    const zotmq::admin::Outcome defined = zotmq::admin::DefineQueue(SuiteQMgr(), persistent, attrs);
    ASSERT_TRUE(defined.ok()) << defined.error;
    const std::string plain = NewQueue("n");
    struct Case {
        const std::string& queue;
        MQLONG asked;
        MQLONG stored;
    };
    // The default of the queue decides only when the put asks for it with AS_Q_DEF. An explicit
    // value wins both ways: not persistent on the queue whose default is persistent, and
    // persistent on the queue whose default is not.
    const Case cases[] = {
        {persistent, MQPER_PERSISTENCE_AS_Q_DEF, MQPER_PERSISTENT},
        {persistent, MQPER_NOT_PERSISTENT, MQPER_NOT_PERSISTENT},
        {plain, MQPER_PERSISTENCE_AS_Q_DEF, MQPER_NOT_PERSISTENT},
        {plain, MQPER_PERSISTENT, MQPER_PERSISTENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.queue + " asked " + std::to_string(c.asked));
        MQHOBJ o = 0;
        ASSERT_EQ(Open(hconn_, c.queue, kInOut, &o), kOk);
        MQMD md = MQMD_DEFAULT;
        md.Persistence = c.asked;
        MQPMO pmo = MQPMO_DEFAULT;
        Rc r;
        MQPUT(hconn_, o, &md, &pmo, 1, "x", &r.cc, &r.reason);
        ASSERT_EQ(r, kOk);
        Got g = GetMsg(hconn_, o);
        ASSERT_EQ(g.rc, kOk);
        EXPECT_EQ(g.md.Persistence, c.stored);
    }
}

// All twenty messages share one MsgId, so matching cannot tell them apart and only the order of
// arrival produces 0 to 19. A store that ordered them by their text would return "10" before "2".
TEST_F(Conformance, EqualPriorityComesBackInArrivalOrder) {
    MQHOBJ o = OpenQueue();
    for (int i = 0; i < 20; ++i) ASSERT_EQ(PutMsg(hconn_, o, std::to_string(i), "H"), kOk);
    for (int i = 0; i < 20; ++i) {
        Got g = GetMsg(hconn_, o, "H");
        ASSERT_EQ(g.rc, kOk);
        EXPECT_EQ(g.data, std::to_string(i));
    }
}

// If the flag were read from beyond the end of a version-1 MQMD, the message would come back as a
// segment with a generated GroupId. All three values that would show it are checked on the message
// that is got.
TEST_F(Conformance, VersionOneDescriptorIgnoresSegmentFlags) {
    MQHOBJ o = OpenQueue();
    MQMD md = MQMD_DEFAULT;  // version 1: MsgFlags is past its end
    md.MsgFlags = MQMF_SEGMENT;
    MQPMO pmo = MQPMO_DEFAULT;
    Rc r;
    MQPUT(hconn_, o, &md, &pmo, 2, "ab", &r.cc, &r.reason);
    ASSERT_EQ(r, kOk);
    Got g = GetMsg(hconn_, o);
    ASSERT_EQ(g.rc, kOk);
    EXPECT_EQ(g.md.MsgFlags, MQMF_NONE);
    EXPECT_EQ(g.gmo.SegmentStatus, MQSS_NOT_A_SEGMENT);
    EXPECT_TRUE(IdIsNone(g.md.GroupId));
}

// ---------------------------------------------------------------------------------------------
// Logical order on put
// ---------------------------------------------------------------------------------------------

TEST_F(Conformance, SegmentsInLogicalOrderGetGroupIdSequenceAndOffsets) {
    // The puts all go through the MQMD that the Segmenter keeps, and the queue manager writes the
    // group id, the sequence number and the offset it used back into it. That is where the test
    // reads them; the steps give only the data and the flag.
    MQHOBJ o = OpenQueue();
    Segmenter s{hconn_, o};
    SetId(s.md.MsgId, "HOSTA");
    const std::string a(10, 'a'), b(10, 'b'), c(4, 'c');
    struct Step {
        std::string data;
        MQLONG flags;
        MQLONG offset;
    };
    // With logical order the queue manager works out each offset as the sum of the lengths before
    // it: 0, then 0 + 10, then 10 + 10, then 20 + 4. The last segment brings no data of its own,
    // and its offset of 24 is the length of the whole logical message.
    const Step steps[] = {{a, MQMF_SEGMENT, 0},
                          {b, MQMF_SEGMENT, 10},
                          {c, MQMF_SEGMENT, 20},
                          {"", MQMF_LAST_SEGMENT, 24}};
    MQBYTE group[24] = {};
    for (size_t i = 0; i < std::size(steps); ++i) {
        ASSERT_EQ(s.Put(steps[i].data, steps[i].flags), kOk) << i;
        EXPECT_EQ(s.md.Offset, steps[i].offset) << i;
        EXPECT_EQ(s.md.MsgSeqNumber, 1) << i;
        EXPECT_FALSE(IdIsNone(s.md.GroupId)) << i;
        if (i == 0) {
            std::memcpy(group, s.md.GroupId, 24);
        } else {
            EXPECT_EQ(std::memcmp(group, s.md.GroupId, 24), 0) << "same group id " << i;
        }
        EXPECT_EQ(IdText(s.md.MsgId), "HOSTA");
    }
    // A second logical message gets a new group id.
    ASSERT_EQ(s.Put("z", MQMF_SEGMENT), kOk);
    // MQMF_LAST_SEGMENT ended the first logical message, so a further segment can only begin
    // another: it gets a new group id, and its offset starts again at 0.
    EXPECT_NE(std::memcmp(group, s.md.GroupId, 24), 0);
    EXPECT_EQ(s.md.Offset, 0);
}

TEST_F(Conformance, LogicalPutErrorsAndWarnings) {
    MQHOBJ o = OpenQueue();
    Segmenter s{hconn_, o};
    // Only a last segment may be empty, as SegmentsInLogicalOrderGetGroupIdSequenceAndOffsets
    // shows. An empty segment before that would leave the next one with the same offset. The first
    // failed put also begins no logical message.
    EXPECT_EQ(s.Put("", MQMF_SEGMENT), Failed(MQRC_SEGMENT_LENGTH_ZERO)) << "empty first";
    ASSERT_EQ(s.Put("first", MQMF_SEGMENT), kOk);
    EXPECT_EQ(s.Put("", MQMF_SEGMENT), Failed(MQRC_SEGMENT_LENGTH_ZERO)) << "empty middle";
    EXPECT_EQ(s.Put("plain", MQMF_NONE), Failed(MQRC_INCOMPLETE_MSG))
        << "not a segment while a logical message is open";
    // All segments of a logical message have to agree in persistence, and the first was put with
    // the queue's default, not persistent. The value is set back right after the refused put
    // because the Segmenter uses the same MQMD for the puts that follow.
    s.md.Persistence = MQPER_PERSISTENT;
    EXPECT_EQ(s.Put("p", MQMF_SEGMENT), Failed(MQRC_INCONSISTENT_PERSISTENCE));
    s.md.Persistence = MQPER_PERSISTENCE_AS_Q_DEF;

    // Without LOGICAL_ORDER the put is done, with a warning.
    MQMD plain = MQMD_DEFAULT;
    MQPMO pmo = MQPMO_DEFAULT;
    Rc r;
    MQPUT(hconn_, o, &plain, &pmo, 5, "plain", &r.cc, &r.reason);
    EXPECT_EQ(r, Warning(MQRC_INCOMPLETE_MSG));

    // The failed puts left the state alone: the message can still be finished.
    ASSERT_EQ(s.Put("second", MQMF_SEGMENT), kOk);
    // "first" has 5 bytes, so the next segment begins at 5. The refused puts in between added
    // nothing, and neither did the message put without LOGICAL_ORDER, which did reach the queue.
    EXPECT_EQ(s.md.Offset, 5);
    MQHOBJ copy = o;
    // A warning and not a failure: the handle is closed all the same, and the logical message is
    // left on the queue without a last segment.
    EXPECT_EQ(Close(hconn_, &copy), Warning(MQRC_INCOMPLETE_MSG)) << "closing mid-message";
    EXPECT_EQ(copy, MQHO_UNUSABLE_HOBJ);

    // Without LOGICAL_ORDER while a group is open: done, with a warning that names the group,
    // or the persistence when a message of a group differs from it.
    MQHOBJ g = OpenQueue("g");
    Segmenter grouped{hconn_, g};
    ASSERT_EQ(grouped.Put("four", MQMF_MSG_IN_GROUP), kOk);
    struct Case {
        MQLONG flags;
        MQLONG persistence;
        Rc rc;
    };
    // The open group is not persistent. A message that says it is in a group is compared with that
    // first, so a persistent one gets the warning about persistence and a matching one the warning
    // about the unfinished group. The last row is in no group, so its persistence is not compared,
    // and it gets the same warning as the second row.
    const Case cases[] = {
        {MQMF_MSG_IN_GROUP, MQPER_PERSISTENT, Warning(MQRC_INCONSISTENT_PERSISTENCE)},
        {MQMF_MSG_IN_GROUP, MQPER_NOT_PERSISTENT, Warning(MQRC_INCOMPLETE_GROUP)},
        {MQMF_NONE, MQPER_PERSISTENT, Warning(MQRC_INCOMPLETE_GROUP)},
    };
    for (const Case& c : cases) {
        MQMD own = MdV2();
        own.MsgFlags = c.flags;
        own.Persistence = c.persistence;
        // Without logical order the program numbers the message itself. 9 is far from the run of
        // the open group, which stands at 1, and the group can still be finished after it.
        own.MsgSeqNumber = 9;
        MQPMO own_pmo = MQPMO_DEFAULT;
        Rc done;
        MQPUT(hconn_, g, &own, &own_pmo, 1, "w", &done.cc, &done.reason);
        EXPECT_EQ(done, c.rc) << "flags " << c.flags << ", persistence " << c.persistence;
    }
    EXPECT_EQ(grouped.Put("five", MQMF_LAST_MSG_IN_GROUP), kOk) << "the group can be finished";
}

// Messages of a group are counted in MsgSeqNumber, where the segments of a message are counted in
// Offset: 1, 2 and 3 here, all under one GroupId.
TEST_F(Conformance, GroupsInLogicalOrderNumberTheirMessages) {
    MQHOBJ o = OpenQueue();
    Segmenter s{hconn_, o};
    ASSERT_EQ(s.Put("one", MQMF_MSG_IN_GROUP), kOk);
    EXPECT_EQ(s.md.MsgSeqNumber, 1);
    MQBYTE group[24];
    std::memcpy(group, s.md.GroupId, 24);
    // A message outside the group is refused while the group is open on this handle, and it uses
    // up no number: the next message of the group is still 2.
    EXPECT_EQ(s.Put("x", MQMF_NONE), Failed(MQRC_INCOMPLETE_GROUP));
    ASSERT_EQ(s.Put("two", MQMF_MSG_IN_GROUP), kOk);
    EXPECT_EQ(s.md.MsgSeqNumber, 2);
    ASSERT_EQ(s.Put("three", MQMF_LAST_MSG_IN_GROUP), kOk);
    EXPECT_EQ(s.md.MsgSeqNumber, 3);
    EXPECT_EQ(std::memcmp(group, s.md.GroupId, 24), 0);
    ASSERT_EQ(s.Put("after", MQMF_NONE), kOk) << "the group is closed";

    MQMD md = MQMD_DEFAULT;
    md.Version = 2;
    MQGMO gmo = MQGMO_DEFAULT;
    gmo.Version = 2;
    gmo.Options = MQGMO_LOGICAL_ORDER;
    // One MQMD serves all four gets, and each get writes the MsgId and the GroupId it found into
    // it. Matching on nothing keeps those values from filtering the next get, so logical order
    // alone decides what comes next.
    gmo.MatchOptions = MQMO_NONE;
    const std::pair<const char*, MQCHAR> expected[] = {
        {"one", MQGS_MSG_IN_GROUP}, {"two", MQGS_MSG_IN_GROUP},
        {"three", MQGS_LAST_MSG_IN_GROUP}, {"after", MQGS_NOT_IN_GROUP}};
    for (const auto& [data, status] : expected) {
        char buf[16];
        MQLONG len = 0;
        Rc r;
        MQGET(hconn_, o, &md, &gmo, sizeof buf, buf, &len, &r.cc, &r.reason);
        ASSERT_EQ(r, kOk) << data;
        EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), data);
        EXPECT_EQ(gmo.GroupStatus, status) << data;
    }
}

// ---------------------------------------------------------------------------------------------
// Get
// ---------------------------------------------------------------------------------------------

TEST_F(Conformance, GetOnAnEmptyQueueWithoutWaitIs2033) {
    MQHOBJ o = OpenQueue();
    MQLONG len = 777;
    MQMD md = MQMD_DEFAULT;
    MQGMO gmo = MQGMO_DEFAULT;
    char buf[4];
    Rc r;
    MQGET(hconn_, o, &md, &gmo, sizeof buf, buf, &len, &r.cc, &r.reason);
    EXPECT_EQ(r, Failed(MQRC_NO_MSG_AVAILABLE));
}

// The lower bound is 190 milliseconds for a wait of 200, which leaves a little room for the
// clocks. There is no upper bound, because a busy machine may return late without anything being
// wrong.
TEST_F(Conformance, WaitExpiresWith2033AfterTheInterval) {
    MQHOBJ o = OpenQueue();
    const auto start = std::chrono::steady_clock::now();
    Got g = GetMsg(hconn_, o, "", 200);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(g.rc, Failed(MQRC_NO_MSG_AVAILABLE));
    EXPECT_GE(waited, std::chrono::milliseconds(190)) << "returned before the interval";
}

TEST_F(Conformance, GetArgumentErrors) {
    MQHOBJ o = OpenQueue();
    ASSERT_EQ(PutMsg(hconn_, o, "keep"), kOk);
    struct Case {
        const char* what;
        void (*edit)(MQMD&, MQGMO&, MQLONG& length);
        Rc expected;
    };
    // Each row starts from version-1 structures and a buffer of 16 bytes. A WaitInterval of -1 is
    // MQWI_UNLIMITED, the one negative value that is allowed, so -5 is refused. The queue holds a
    // message during all of these, so a call that passed its checks would answer kOk and could not
    // be mistaken for a failure.
    const Case cases[] = {
        {"MQGMO StrucId", [](MQMD&, MQGMO& g, MQLONG&) { g.StrucId[0] = 'X'; },
         Failed(MQRC_GMO_ERROR)},
        {"MQGMO version 0", [](MQMD&, MQGMO& g, MQLONG&) { g.Version = 0; },
         Failed(MQRC_GMO_ERROR)},
        {"MQMD StrucId", [](MQMD& m, MQGMO&, MQLONG&) { m.StrucId[0] = 'X'; },
         Failed(MQRC_MD_ERROR)},
        {"bad wait interval",
         [](MQMD&, MQGMO& g, MQLONG&) {
             g.Options = MQGMO_WAIT;
             g.WaitInterval = -5;
         },
         Failed(MQRC_WAIT_INTERVAL_ERROR)},
        {"two syncpoint options",
         [](MQMD&, MQGMO& g, MQLONG&) { g.Options = MQGMO_SYNCPOINT | MQGMO_NO_SYNCPOINT; },
         Failed(MQRC_OPTIONS_ERROR)},
        {"wait with signal",
         [](MQMD&, MQGMO& g, MQLONG&) { g.Options = MQGMO_WAIT | MQGMO_SET_SIGNAL; },
         Failed(MQRC_OPTIONS_ERROR)},
        {"unknown option bit", [](MQMD&, MQGMO& g, MQLONG&) { g.Options = 0x40000000; },
         Failed(MQRC_OPTIONS_ERROR)},
        {"logical order needs a version-2 MQGMO",
         [](MQMD&, MQGMO& g, MQLONG&) { g.Options = MQGMO_LOGICAL_ORDER; },
         Failed(MQRC_WRONG_GMO_VERSION)},
        {"unknown match option",
         [](MQMD&, MQGMO& g, MQLONG&) {
             g.Version = 2;
             g.MatchOptions = 0x400;
         },
         Failed(MQRC_MATCH_OPTIONS_ERROR)},
        {"group match with a version-1 MQMD",
         [](MQMD&, MQGMO& g, MQLONG&) {
             // MatchOptions is part of the MQGMO from version 2 on, so this row raises the MQGMO.
             // What is left to fail is the MQMD, still at version 1, which has no GroupId to match
             // with.
             g.Version = 2;
             g.MatchOptions = MQMO_MATCH_GROUP_ID;
         },
         Failed(MQRC_WRONG_MD_VERSION)},
        {"negative buffer length", [](MQMD&, MQGMO&, MQLONG& l) { l = -1; },
         Failed(MQRC_BUFFER_LENGTH_ERROR)},
    };
    for (const Case& c : cases) {
        MQMD md = MQMD_DEFAULT;
        MQGMO gmo = MQGMO_DEFAULT;
        MQLONG length = 16;
        c.edit(md, gmo, length);
        char buf[16];
        MQLONG data_length = 0;
        Rc r;
        MQGET(hconn_, o, &md, &gmo, length, buf, &data_length, &r.cc, &r.reason);
        EXPECT_EQ(r, c.expected) << c.what;
    }
    Rc r;
    MQMD md = MQMD_DEFAULT;
    MQGMO gmo = MQGMO_DEFAULT;
    char buf[8];
    // DataLength has to be given on each get because it is the only place where the length of the
    // message comes back. The buffer may be missing only if its length is 0, and the second call
    // says 8.
    MQGET(hconn_, o, &md, &gmo, sizeof buf, buf, nullptr, &r.cc, &r.reason);
    EXPECT_EQ(r, Failed(MQRC_DATA_LENGTH_ERROR));
    MQLONG len = 0;
    MQGET(hconn_, o, &md, &gmo, 8, nullptr, &len, &r.cc, &r.reason);
    EXPECT_EQ(r, Failed(MQRC_BUFFER_ERROR));
    EXPECT_EQ(GetMsg(hconn_, o).data, "keep") << "no failed get took the message";
}

TEST_F(Conformance, MatchingOnMsgIdAndCorrelId) {
    MQHOBJ o = OpenQueue();
    ASSERT_EQ(PutMsg(hconn_, o, "for-a-1", "A"), kOk);
    ASSERT_EQ(PutMsg(hconn_, o, "for-b", "B"), kOk);
    ASSERT_EQ(PutMsg(hconn_, o, "for-a-2", "A"), kOk);
    // A MsgId picks its message from the middle of the queue, so "for-b" comes out before
    // "for-a-1", which was put earlier. Between two messages with the same id the earlier one
    // comes first.
    EXPECT_EQ(GetMsg(hconn_, o, "B").data, "for-b");
    EXPECT_EQ(GetMsg(hconn_, o, "C").rc, Failed(MQRC_NO_MSG_AVAILABLE));
    EXPECT_EQ(GetMsg(hconn_, o, "A").data, "for-a-1");
    EXPECT_EQ(GetMsg(hconn_, o, "").data, "for-a-2") << "MQMI_NONE matches any MsgId";

    // A version-1 MQGMO always matches MsgId and CorrelId: the ids a get wrote back filter the
    // next get until the caller resets them.
    MQMD md = MQMD_DEFAULT;
    MQPMO pmo = MQPMO_DEFAULT;
    SetId(md.CorrelId, "C1");
    Rc r;
    MQPUT(hconn_, o, &md, &pmo, 2, "c1", &r.cc, &r.reason);
    ASSERT_EQ(r, kOk);
    md = MQMD_DEFAULT;
    SetId(md.CorrelId, "C2");
    MQPUT(hconn_, o, &md, &pmo, 2, "c2", &r.cc, &r.reason);
    ASSERT_EQ(r, kOk);
    MQMD gmd = MQMD_DEFAULT;
    MQGMO gmo = MQGMO_DEFAULT;
    SetId(gmd.CorrelId, "C2");
    char buf[8];
    MQLONG len = 0;
    // This get writes both ids of "c2" into `gmd`. The next get with the same MQMD therefore looks
    // for that one message, which is gone, and answers 2033 although "c1" is still on the queue.
    // Once both ids are zeroed the get matches anything and returns "c1".
    MQGET(hconn_, o, &gmd, &gmo, sizeof buf, buf, &len, &r.cc, &r.reason);
    ASSERT_EQ(r, kOk);
    EXPECT_EQ(std::string(buf, 2), "c2");
    MQGET(hconn_, o, &gmd, &gmo, sizeof buf, buf, &len, &r.cc, &r.reason);
    EXPECT_EQ(r, Failed(MQRC_NO_MSG_AVAILABLE)) << "the written-back ids still filter";
    std::memset(gmd.MsgId, 0, 24);
    std::memset(gmd.CorrelId, 0, 24);
    MQGET(hconn_, o, &gmd, &gmo, sizeof buf, buf, &len, &r.cc, &r.reason);
    EXPECT_EQ(r, kOk);
    EXPECT_EQ(std::string(buf, 2), "c1");
}

// The caller's buffer is its own again as soon as MQPUT returns. The new text has the same 8
// characters and overwrites the old one in place, so a queue manager that kept only the pointer
// would return "CHANGED!".
TEST_F(Conformance, MessagesAreCopiedInAndOut) {
    MQHOBJ o = OpenQueue();
    std::string data = "original";
    MQMD md = MQMD_DEFAULT;
    MQPMO pmo = MQPMO_DEFAULT;
    Rc r;
    MQPUT(hconn_, o, &md, &pmo, static_cast<MQLONG>(data.size()), data.data(), &r.cc,
          &r.reason);
    ASSERT_EQ(r, kOk);
    data.assign("CHANGED!");
    Got g = GetMsg(hconn_, o);
    EXPECT_EQ(g.data, "original");
}

TEST_F(Conformance, TruncationLeavesOrRemovesTheMessage) {
    MQHOBJ o = OpenQueue();
    ASSERT_EQ(PutMsg(hconn_, o, "0123456789"), kOk);
    // Too small, not accepted: WARNING 2080, the prefix, the full length, still there.
    Got g = GetMsg(hconn_, o, "", 0, 4);
    EXPECT_EQ(g.rc, Warning(MQRC_TRUNCATED_MSG_FAILED));
    // The length reported is that of the whole message, 10, and not the 4 bytes copied. A program
    // can make a buffer of that size and get the message again, which is why the message is left
    // on the queue.
    EXPECT_EQ(g.data_length, 10);
    EXPECT_EQ(g.data, "0123");
    g = GetMsg(hconn_, o, "", 0, 4);
    EXPECT_EQ(g.rc, Warning(MQRC_TRUNCATED_MSG_FAILED)) << "left on the queue";
    // Accepted: WARNING 2079 and gone.
    g = GetMsg(hconn_, o, "", 0, 4, MQGMO_ACCEPT_TRUNCATED_MSG);
    EXPECT_EQ(g.rc, Warning(MQRC_TRUNCATED_MSG_ACCEPTED));
    EXPECT_EQ(g.data_length, 10);
    EXPECT_EQ(g.data, "0123");
    EXPECT_EQ(GetMsg(hconn_, o).rc, Failed(MQRC_NO_MSG_AVAILABLE));
    // A zero-length buffer with ACCEPT_TRUNCATED_MSG discards a message.
    ASSERT_EQ(PutMsg(hconn_, o, "xyz"), kOk);
    // No byte fits, so the message is truncated to nothing and, as that is accepted, removed. The
    // length is still reported: 3 for "xyz".
    g = GetMsg(hconn_, o, "", 0, 0, MQGMO_ACCEPT_TRUNCATED_MSG);
    EXPECT_EQ(g.rc, Warning(MQRC_TRUNCATED_MSG_ACCEPTED));
    EXPECT_EQ(g.data_length, 3);
}

// ---------------------------------------------------------------------------------------------
// Browse
// ---------------------------------------------------------------------------------------------

constexpr MQLONG kBrowseInOut = MQOO_BROWSE | MQOO_INPUT_SHARED | MQOO_OUTPUT;

// A browse follows the order of the gets: the message of priority 7 first, then those of priority
// 1 as they arrived. The cursor belongs to the handle, and BROWSE_FIRST sets it back to the head,
// from where BROWSE_NEXT goes on.
TEST_F(Conformance, BrowseWalksTheQueueInGetOrderAndLeavesEveryMessage) {
    MQHOBJ o = OpenQueue("b", kBrowseInOut);
    ASSERT_EQ(PutMsg(hconn_, o, "low-1", "", nullptr, 1), kOk);
    ASSERT_EQ(PutMsg(hconn_, o, "high", "", nullptr, 7), kOk);
    ASSERT_EQ(PutMsg(hconn_, o, "low-2", "", nullptr, 1), kOk);
    // BROWSE_NEXT from a fresh handle starts at the head; the cursor then moves on.
    std::vector<std::string> seen;
    for (int i = 0; i < 3; ++i) {
        Got g = GetMsg(hconn_, o, "", 0, 100, MQGMO_BROWSE_NEXT);
        ASSERT_EQ(g.rc, kOk) << i;
        seen.push_back(g.data);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"high", "low-1", "low-2"}));
    // Running off the end answers 2033 and leaves the cursor behind "low-2". It does not go back
    // to the head, so a message put later is found by the next BROWSE_NEXT without passing the
    // first three again.
    EXPECT_EQ(GetMsg(hconn_, o, "", 0, 100, MQGMO_BROWSE_NEXT).rc, Failed(MQRC_NO_MSG_AVAILABLE));
    // A message put behind the cursor is the next one browsed; BROWSE_FIRST goes back.
    ASSERT_EQ(PutMsg(hconn_, o, "low-3", "", nullptr, 1), kOk);
    EXPECT_EQ(GetMsg(hconn_, o, "", 0, 100, MQGMO_BROWSE_NEXT).data, "low-3");
    Got first = GetMsg(hconn_, o, "", 0, 100, MQGMO_BROWSE_FIRST);
    EXPECT_EQ(first.rc, kOk);
    EXPECT_EQ(first.data, "high");
    EXPECT_EQ(first.md.Priority, 7);
    EXPECT_EQ(Field(first.gmo.ResolvedQName, MQ_Q_NAME_LENGTH), last_queue_);
    EXPECT_EQ(GetMsg(hconn_, o, "", 0, 100, MQGMO_BROWSE_NEXT).data, "low-1");
    // Nothing was taken: destructive gets see all four, in the same order.
    for (const char* want : {"high", "low-1", "low-2", "low-3"}) {
        EXPECT_EQ(GetMsg(hconn_, o).data, want);
    }
    EXPECT_EQ(GetMsg(hconn_, o, "", 0, 100, MQGMO_BROWSE_FIRST).rc, Failed(MQRC_NO_MSG_AVAILABLE));
}

TEST_F(Conformance, BrowseMatchesMsgIdAndKeepsItsCursorOnATruncatedMessage) {
    MQHOBJ o = OpenQueue("b", kBrowseInOut);
    ASSERT_EQ(PutMsg(hconn_, o, "for-a", "A"), kOk);
    ASSERT_EQ(PutMsg(hconn_, o, "for-b-0123456789", "B"), kOk);
    ASSERT_EQ(PutMsg(hconn_, o, "for-a-again", "A"), kOk);
    // A browse matches on MsgId too and sets the cursor on what it finds, here the second message.
    // BROWSE_NEXT without an id then goes on to the third, "for-a-again", whose 11 characters do
    // not fit in the 4 bytes offered.
    Got b = GetMsg(hconn_, o, "B", 0, 100, MQGMO_BROWSE_FIRST);
    EXPECT_EQ(b.rc, kOk);
    EXPECT_EQ(b.data, "for-b-0123456789");
    // Too small a buffer: 2080 with the length, and the cursor stays where it was, so that the
    // next browse with room gets that same message.
    Got small = GetMsg(hconn_, o, "", 0, 4, MQGMO_BROWSE_NEXT);
    EXPECT_EQ(small.rc, Warning(MQRC_TRUNCATED_MSG_FAILED));
    EXPECT_EQ(small.data_length, 11);
    EXPECT_EQ(small.data, "for-");
    Got retried = GetMsg(hconn_, o, "", 0, 100, MQGMO_BROWSE_NEXT);
    EXPECT_EQ(retried.data, "for-a-again");
    EXPECT_EQ(GetMsg(hconn_, o, "A", 0, 100, MQGMO_BROWSE_FIRST).data, "for-a");
    // Accepted truncation moves the cursor as a full browse does.
    Got accepted = GetMsg(hconn_, o, "", 0, 4, MQGMO_BROWSE_FIRST | MQGMO_ACCEPT_TRUNCATED_MSG);
    EXPECT_EQ(accepted.rc, Warning(MQRC_TRUNCATED_MSG_ACCEPTED));
    // The cursor stands on "for-a" after the accepted truncation, so the next message is the
    // second. Had the cursor stayed where it was, "for-a" would come again.
    EXPECT_EQ(GetMsg(hconn_, o, "", 0, 100, MQGMO_BROWSE_NEXT).data, "for-b-0123456789");
    EXPECT_EQ(GetMsg(hconn_, o, "", 0, 100, MQGMO_BROWSE_NEXT).data, "for-a-again");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(GetMsg(hconn_, o).rc, kOk) << "all still there";
}

TEST_F(Conformance, BrowseShowsSegmentsAndWaitsForAFirstMessage) {
    MQHOBJ o = OpenQueue("b", kBrowseInOut);
    Segmenter seg{hconn_, o};
    ASSERT_EQ(seg.Put("abc", MQMF_SEGMENT), kOk);
    ASSERT_EQ(seg.Put("de", MQMF_LAST_SEGMENT), kOk);
    // Without logical order a browse shows each segment as a message of its own, with its status
    // and its offset. The second one begins at 3, the length of "abc".
    Got s1 = GetMsg(hconn_, o, "", 0, 100, MQGMO_BROWSE_NEXT);
    EXPECT_EQ(s1.gmo.SegmentStatus, MQSS_SEGMENT);
    EXPECT_EQ(s1.md.Offset, 0);
    Got s2 = GetMsg(hconn_, o, "", 0, 100, MQGMO_BROWSE_NEXT);
    EXPECT_EQ(s2.gmo.SegmentStatus, MQSS_LAST_SEGMENT);
    EXPECT_EQ(s2.md.Offset, 3);
    EXPECT_EQ(s2.data, "de");
    // The queue has to be empty for the next part, since a browse waits only when it finds
    // nothing.
    Drain(SuiteQMgr(), last_queue_);

    // A browse that waits on an empty queue gets the message put meanwhile and leaves it.
    Got waited;
    const std::string queue = last_queue_;
    std::thread browser([&] {
        MQHCONN own = 0;
        ASSERT_EQ(Conn(SuiteQMgr(), &own).cc, MQCC_OK);
        MQHOBJ bo = 0;
        ASSERT_EQ(Open(own, queue, MQOO_BROWSE, &bo), kOk);
        waited = GetMsg(own, bo, "", 10000, 100, MQGMO_BROWSE_FIRST);
        Disc(&own);
    });
    // The put is held back until the queue manager counts a waiting get on this queue; otherwise
    // the browse might find the message at once and the wait would go untested. The result is kept
    // and checked with EXPECT, because a return from here would destroy a thread that has not been
    // joined, and that ends the program.
    const bool waiting = zotmq::testing::AwaitWaitingGets(1, std::chrono::seconds(10), queue);
    EXPECT_TRUE(waiting);
    EXPECT_EQ(PutMsg(hconn_, o, "late"), kOk);
    browser.join();
    EXPECT_EQ(waited.rc, kOk);
    EXPECT_EQ(waited.data, "late");
    EXPECT_EQ(GetMsg(hconn_, o).data, "late");
}

// Input access does not include browsing and browse access does not include taking, although MQGET
// does both: the options of the get decide which access it needs. A browse that asks for logical
// order is refused for its options, on a handle that may browse.
TEST_F(Conformance, BrowseNeedsTheBrowseOpenOptionAndIsNotInLogicalOrder) {
    MQHOBJ input = OpenQueue("in", MQOO_INPUT_SHARED | MQOO_OUTPUT);
    ASSERT_EQ(PutMsg(hconn_, input, "x"), kOk);
    EXPECT_EQ(GetMsg(hconn_, input, "", 0, 100, MQGMO_BROWSE_FIRST).rc, Failed(MQRC_NOT_OPEN_FOR_BROWSE));
    MQHOBJ browse_only = 0;
    ASSERT_EQ(Open(hconn_, last_queue_, MQOO_BROWSE, &browse_only), kOk);
    EXPECT_EQ(GetMsg(hconn_, browse_only, "", 0, 100, MQGMO_BROWSE_NEXT).data, "x");
    EXPECT_EQ(GetMsg(hconn_, browse_only).rc, Failed(MQRC_NOT_OPEN_FOR_INPUT));
    EXPECT_EQ(GetMsg(hconn_, browse_only, "", 0, 100, MQGMO_BROWSE_NEXT | MQGMO_LOGICAL_ORDER).rc,
              Failed(MQRC_OPTIONS_ERROR));
}

// The buffer takes 3 of the 5 bytes: ReturnedLength is what was copied, while DataLength would say
// 5. The two status fields start as 'x' to show that they are written even by a get that leaves
// its message on the queue.
TEST_F(Conformance, ReturnedLengthAndStatusFieldsInVersion3) {
    MQHOBJ o = OpenQueue();
    ASSERT_EQ(PutMsg(hconn_, o, "hello"), kOk);
    MQMD md = MQMD_DEFAULT;
    MQGMO gmo = MQGMO_DEFAULT;
    gmo.Version = MQGMO_VERSION_3;
    gmo.GroupStatus = 'x';
    gmo.SegmentStatus = 'x';
    char buf[3];
    MQLONG len = 0;
    Rc r;
    MQGET(hconn_, o, &md, &gmo, sizeof buf, buf, &len, &r.cc, &r.reason);
    EXPECT_EQ(r, Warning(MQRC_TRUNCATED_MSG_FAILED));
    EXPECT_EQ(gmo.ReturnedLength, 3);
    EXPECT_EQ(gmo.GroupStatus, MQGS_NOT_IN_GROUP);
    EXPECT_EQ(gmo.SegmentStatus, MQSS_NOT_A_SEGMENT);
    EXPECT_EQ(Field(gmo.ResolvedQName, 48), last_queue_);
}

// ---------------------------------------------------------------------------------------------
// Logical order on get (the driver's receive)
// ---------------------------------------------------------------------------------------------

struct LogicalGetter {
    MQHCONN h;
    MQHOBJ o;
    // Kept from one get to the next. MQGET writes the MsgId of the segment it returned into it,
    // and that MsgId is also the filter of the next get. The segments of a message carry the same
    // MsgId, so the value written back goes on matching.
    MQMD md = MdV2();
    // MQGMO_ALL_SEGMENTS_AVAILABLE lets a get begin only on a logical message that is on the queue
    // as a whole, and MQGMO_LOGICAL_ORDER then keeps the handle in that message until its last
    // segment. Only the MsgId is matched: if the GroupId were matched as well, the one written
    // back would tie later gets to a message that is already finished.
    MQGMO gmo = [] {
        MQGMO g = MQGMO_DEFAULT;
        g.Version = MQGMO_VERSION_2;
        g.Options = MQGMO_LOGICAL_ORDER | MQGMO_ALL_SEGMENTS_AVAILABLE;
        g.MatchOptions = MQMO_MATCH_MSG_ID;
        return g;
    }();
    LogicalGetter(MQHCONN hc, MQHOBJ ho, const std::string& host) : h(hc), o(ho) {
        SetId(md.MsgId, host);
    }
    // Does not reset the MQMD between gets, as the driver does not.
    Got Next(MQLONG wait_ms = 0, MQLONG buffer_length = 1024) {
        Got g;
        // The wait option is set or taken away on each call and the other options stay, so a test
        // can add MQGMO_SYNCPOINT to gmo once for all its gets. MQWI_UNLIMITED is -1 and not 0, so
        // it turns waiting on as well.
        gmo.Options = (gmo.Options & ~MQGMO_WAIT) | (wait_ms != 0 ? MQGMO_WAIT : 0);
        gmo.WaitInterval = wait_ms;
        // One byte more than is offered to MQGET, so that data() points to real memory even for a
        // buffer length of 0.
        std::vector<char> buf(static_cast<size_t>(buffer_length) + 1);
        MQGET(h, o, &md, &gmo, buffer_length, buf.data(), &g.data_length, &g.rc.cc,
              &g.rc.reason);
        // A warning brings data too. For a truncated message the length is that of the whole
        // message and may be more than the buffer holds, so the copy is cut to the smaller of the
        // two: 16 reported with a buffer of 8 gives 8 characters.
        if (g.rc.cc != MQCC_FAILED && g.data_length >= 0) {
            g.data.assign(buf.data(), static_cast<size_t>(std::min(g.data_length, buffer_length)));
        }
        // Copies, so that a result keeps its values while the getter's own structures go on
        // changing with later gets.
        g.md = md;
        g.gmo = gmo;
        return g;
    }
};

TEST_F(Conformance, CompleteLogicalMessageComesBackSegmentBySegment) {
    MQHOBJ o = OpenQueue();
    Segmenter s{hconn_, o};
    SetId(s.md.MsgId, "HOSTB");
    ASSERT_EQ(s.Put("aaaa", MQMF_SEGMENT), kOk);
    ASSERT_EQ(s.Put("bbb", MQMF_SEGMENT), kOk);
    ASSERT_EQ(s.Put("", MQMF_LAST_SEGMENT), kOk);
    MQBYTE group[24];
    std::memcpy(group, s.md.GroupId, 24);

    LogicalGetter g{hconn_, o, "HOSTB"};
    struct Expect {
        const char* data;
        MQCHAR status;
        MQLONG offset;
    };
    // The offsets are the sums of the lengths before them: 4 after "aaaa", and 4 + 3 = 7 after
    // "bbb". The empty last segment is delivered as a message of length 0, because its status is
    // what tells the receiver that the logical message has ended.
    const Expect expected[] = {{"aaaa", MQSS_SEGMENT, 0}, {"bbb", MQSS_SEGMENT, 4},
                               {"", MQSS_LAST_SEGMENT, 7}};
    for (const Expect& e : expected) {
        Got got = g.Next();
        ASSERT_EQ(got.rc, kOk) << e.data;
        EXPECT_EQ(got.data, e.data);
        EXPECT_EQ(got.data_length, static_cast<MQLONG>(std::strlen(e.data)));
        EXPECT_EQ(got.gmo.SegmentStatus, e.status) << e.data;
        EXPECT_EQ(got.gmo.GroupStatus, MQGS_NOT_IN_GROUP) << "segments not in a group";
        EXPECT_EQ(got.md.Offset, e.offset);
        EXPECT_EQ(std::memcmp(got.md.GroupId, group, 24), 0);
        EXPECT_EQ(IdText(got.md.MsgId), "HOSTB");
    }
    // After the last segment the handle is outside any logical message and looks for a new one to
    // begin. The MsgId still filters, and the queue is empty.
    EXPECT_EQ(g.Next().rc, Failed(MQRC_NO_MSG_AVAILABLE));
}

TEST_F(Conformance, IncompleteLogicalMessageIsSkippedUntilItsLastSegmentArrives) {
    const std::string q = NewQueue();
    MQHOBJ put_o = 0;
    ASSERT_EQ(Open(hconn_, q, MQOO_OUTPUT, &put_o), kOk);
    MQHOBJ get_o = 0;
    ASSERT_EQ(Open(hconn_, q, MQOO_INPUT_SHARED, &get_o), kOk);

    Segmenter s{hconn_, put_o};
    SetId(s.md.MsgId, "HOSTC");
    ASSERT_EQ(s.Put("part1", MQMF_SEGMENT), kOk);
    ASSERT_EQ(s.Put("part2", MQMF_SEGMENT), kOk);
    // An unrelated message with the same MsgId, so that matching alone cannot keep it apart from
    // the segments. It goes through the handle that has the logical message open and asks for no
    // logical order, hence the warning instead of kOk.
    ASSERT_EQ(PutMsg(hconn_, put_o, "plain", "HOSTC"), Warning(MQRC_INCOMPLETE_MSG));

    LogicalGetter g{hconn_, get_o, "HOSTC"};
    Got got = g.Next();
    ASSERT_EQ(got.rc, kOk);
    EXPECT_EQ(got.data, "plain") << "the incomplete message is passed over";
    EXPECT_EQ(got.gmo.SegmentStatus, MQSS_NOT_A_SEGMENT);
    EXPECT_EQ(g.Next().rc, Failed(MQRC_NO_MSG_AVAILABLE));

    // With the last segment the logical message is whole. Its first two parts were on the queue
    // all the time, and only now may a get begin with them.
    ASSERT_EQ(s.Put("", MQMF_LAST_SEGMENT), kOk);
    EXPECT_EQ(g.Next().data, "part1");
    EXPECT_EQ(g.Next().data, "part2");
    got = g.Next();
    EXPECT_EQ(got.rc, kOk);
    EXPECT_EQ(got.gmo.SegmentStatus, MQSS_LAST_SEGMENT);
}

// Whether a logical message is complete is one rule on every store: its segments, the first to
// arrive at each offset, run from offset 0 without gap or overlap to a last segment. Segments
// are put here with explicit offsets (no logical order), as a producer that repeats or loses one
// would leave them.
TEST_F(Conformance, AllSegmentsAvailableWantsAnUnbrokenRunOfSegments) {
    struct Segment {
        MQLONG offset;
        MQLONG length;
        bool last;
    };
    // Two rows would pass a check that only adds up lengths. In "overlap whose lengths add up" 10
    // + 5 + 5 is 20, and the last segment also ends at 15 + 5 = 20, but the segment after offset 0
    // begins at 5 where 10 is wanted. In "first segment twice, a gap before the last" 10 + 10 + 5
    // is 25, as is 20 + 5; counting only the first arrival at offset 0 shows that bytes 10 to 19
    // are missing.
    const struct {
        const char* what;
        std::vector<Segment> segments;  // in the order they are put
        bool complete;
    } cases[] = {
        {"one run", {{0, 10, false}, {10, 10, false}, {20, 5, true}}, true},
        {"put out of order", {{20, 5, true}, {0, 10, false}, {10, 10, false}}, true},
        {"first segment put twice", {{0, 10, false}, {0, 10, false}, {10, 5, true}}, true},
        {"first segment twice, a gap before the last",
         {{0, 10, false}, {0, 10, false}, {20, 5, true}}, false},
        {"middle segment missing", {{0, 10, false}, {20, 5, true}}, false},
        {"first segment missing", {{10, 10, false}, {20, 5, true}}, false},
        {"no last segment", {{0, 10, false}, {10, 10, false}}, false},
        {"overlap", {{0, 10, false}, {5, 10, false}, {15, 5, true}}, false},
        {"overlap whose lengths add up", {{0, 10, false}, {5, 5, false}, {15, 5, true}}, false},
    };
    char tag = 'a';
    for (const auto& c : cases) {
        // A queue for each case, because all cases use the same MsgId and GroupId: a segment left
        // over from one would complete or spoil the run of the next. The letter in the tag counts
        // up from 'a'.
        MQHOBJ o = OpenQueue(std::string(1, tag++));
        MQMD md = MdV2();
        SetId(md.MsgId, "SEGS");
        SetId(md.GroupId, "GROUP");
        MQPMO pmo = MQPMO_DEFAULT;
        pmo.Version = MQPMO_VERSION_2;
        for (const Segment& seg : c.segments) {
            // No logical order is asked for, so the queue manager takes the flags, the sequence
            // number and the offset as they are given. They are set again for each segment, since
            // all the puts share one MQMD.
            md.MsgFlags = seg.last ? MQMF_LAST_SEGMENT : MQMF_SEGMENT;
            md.MsgSeqNumber = 1;
            md.Offset = seg.offset;
            // The letter shows the offset: 0 gives A, 5 gives F, 10 gives K, 15 gives P and 20
            // gives U. Ten times A at the end therefore proves that the get began with the segment
            // at offset 0, also in the case where the last segment was put first.
            const std::string data(static_cast<size_t>(seg.length),
                                   static_cast<char>('A' + seg.offset % 26));
            Rc r;
            MQPUT(hconn_, o, &md, &pmo, seg.length, data.data(), &r.cc, &r.reason);
            ASSERT_EQ(r, kOk) << c.what << " at offset " << seg.offset;
        }
        LogicalGetter g{hconn_, o, "SEGS"};
        Got got = g.Next();
        if (c.complete) {
            ASSERT_EQ(got.rc, kOk) << c.what;
            EXPECT_EQ(got.md.Offset, 0) << c.what;
            EXPECT_EQ(got.data, std::string(10, 'A')) << c.what;
        } else {
            EXPECT_EQ(got.rc, Failed(MQRC_NO_MSG_AVAILABLE)) << c.what;
        }
    }
}

TEST_F(Conformance, OrphanSegmentsAreNeverReturnedInLogicalOrder) {
    MQHOBJ o = OpenQueue();
    Segmenter s{hconn_, o};
    SetId(s.md.MsgId, "HOSTD");
    ASSERT_EQ(s.Put("seg1", MQMF_SEGMENT), kOk);
    ASSERT_EQ(s.Put("seg2", MQMF_SEGMENT), kOk);
    ASSERT_EQ(s.Put("", MQMF_LAST_SEGMENT), kOk);

    // A receiver reads the first segment and then loses its handle.
    MQHOBJ first = 0;
    ASSERT_EQ(Open(hconn_, last_queue_, MQOO_INPUT_SHARED, &first), kOk);
    LogicalGetter g1{hconn_, first, "HOSTD"};
    ASSERT_EQ(g1.Next().data, "seg1");
    // The warning comes from the getting side here: the handle had begun a logical message and not
    // reached its last segment. The segment already got is gone, so the message can never be whole
    // again.
    EXPECT_EQ(Close(hconn_, &first), Warning(MQRC_INCOMPLETE_MSG));

    // A new handle has no current logical message: the rest are not first segments.
    MQHOBJ second = 0;
    ASSERT_EQ(Open(hconn_, last_queue_, MQOO_INPUT_SHARED, &second), kOk);
    LogicalGetter g2{hconn_, second, "HOSTD"};
    // The segments that remain are still on the queue, but none of them is at offset 0, so no get
    // in logical order may begin with them. They do not stand in the way either: the message put
    // next is returned although they arrived before it.
    EXPECT_EQ(g2.Next().rc, Failed(MQRC_NO_MSG_AVAILABLE));
    ASSERT_EQ(PutMsg(hconn_, o, "next", "HOSTD"), kOk);
    EXPECT_EQ(g2.Next().data, "next");
}

// Inside a logical message the handle already knows which segment comes next, so the MsgId can
// only agree with it or not. A mismatch is an error of the call, with a reason of its own, and
// neither a search for another message nor 2033. It takes nothing and leaves the handle where it
// was.
TEST_F(Conformance, LaterSegmentWithAMismatchingMatchFieldIs2247) {
    MQHOBJ o = OpenQueue();
    Segmenter s{hconn_, o};
    SetId(s.md.MsgId, "HOSTE");
    ASSERT_EQ(s.Put("one", MQMF_SEGMENT), kOk);
    ASSERT_EQ(s.Put("", MQMF_LAST_SEGMENT), kOk);
    LogicalGetter g{hconn_, o, "HOSTE"};
    ASSERT_EQ(g.Next().data, "one");
    SetId(g.md.MsgId, "OTHER");
    EXPECT_EQ(g.Next().rc, Failed(MQRC_MATCH_OPTIONS_ERROR));
    SetId(g.md.MsgId, "HOSTE");
    Got last = g.Next();
    EXPECT_EQ(last.rc, kOk) << "the segment stayed and can still be got";
    EXPECT_EQ(last.gmo.SegmentStatus, MQSS_LAST_SEGMENT);
}

// "short" has 5 bytes and fits into 8; the next segment has 16 and does not. The handle has to go
// on expecting the segment at offset 5 after the truncated get, or the retry with room for 64
// bytes would pass over it to the last one.
TEST_F(Conformance, TruncatedSegmentDoesNotAdvanceTheLogicalState) {
    MQHOBJ o = OpenQueue();
    Segmenter s{hconn_, o};
    SetId(s.md.MsgId, "HOSTF");
    ASSERT_EQ(s.Put("short", MQMF_SEGMENT), kOk);
    ASSERT_EQ(s.Put("a-longer-segment", MQMF_SEGMENT), kOk);
    ASSERT_EQ(s.Put("", MQMF_LAST_SEGMENT), kOk);
    LogicalGetter g{hconn_, o, "HOSTF"};
    ASSERT_EQ(g.Next(0, 8).data, "short");
    Got t = g.Next(0, 8);
    EXPECT_EQ(t.rc, Warning(MQRC_TRUNCATED_MSG_FAILED));
    EXPECT_EQ(t.data_length, 16);
    Got full = g.Next(0, 64);
    EXPECT_EQ(full.rc, kOk);
    EXPECT_EQ(full.data, "a-longer-segment");
    EXPECT_EQ(g.Next().gmo.SegmentStatus, MQSS_LAST_SEGMENT);
}

// A version-1 MQMD has no fields for groups and segments, so MQGET puts them into an MQMDE in
// front of the data and says so in Format. The length is therefore that of the header,
// MQMDE_LENGTH_2, plus the 3 bytes of "seg", and the data begins behind the header.
TEST_F(Conformance, VersionOneGetOfASegmentBringsAnExtensionHeader) {
    MQHOBJ o = OpenQueue();
    Segmenter s{hconn_, o};
    ASSERT_EQ(s.Put("seg", MQMF_SEGMENT), kOk);
    MQMD md = MQMD_DEFAULT;
    MQGMO gmo = MQGMO_DEFAULT;
    char buf[128];
    MQLONG len = 0;
    Rc r;
    MQGET(hconn_, o, &md, &gmo, sizeof buf, buf, &len, &r.cc, &r.reason);
    ASSERT_EQ(r, kOk);
    EXPECT_EQ(len, MQMDE_LENGTH_2 + 3);
    EXPECT_EQ(std::string(md.Format, 8), std::string(MQFMT_MD_EXTENSION, 8));
    // The header is copied out of the buffer and not read in place, because a char array need not
    // be aligned as an MQMDE has to be.
    MQMDE mde;
    std::memcpy(&mde, buf, sizeof mde);
    EXPECT_EQ(std::string(mde.StrucId, 4), "MDE ");
    EXPECT_EQ(mde.MsgFlags, MQMF_SEGMENT);
    EXPECT_EQ(std::string(buf + MQMDE_LENGTH_2, 3), "seg");
}

// ---------------------------------------------------------------------------------------------
// Waiting and concurrency
// ---------------------------------------------------------------------------------------------

// Until an MQGET waits on `queue` (the queue manager counts them, whatever the store), so that a
// put made next is one the get has to be woken for.
bool AwaitWaitingGet(const std::string& queue) {
    // False when 30 seconds pass without such a get. Callers check it with EXPECT and go on,
    // because they still have the waiting thread to join.
    return zotmq::testing::AwaitWaitingGets(1, std::chrono::seconds(30), queue);
}

// A get on a thread of its own, with a connection of its own (handles belong to the thread
// that made them): it starts at once and waits up to `wait_ms`; Join() waits for it to end.
class GetOnOwnThread {
public:
    // The strings are captured by value because the thread runs on after the constructor returns
    // and the arguments may be temporaries. A failed ASSERT in here ends only the thread's
    // function; `got` then stays as it was made and Join() works as usual.
    GetOnOwnThread(const std::string& queue, const std::string& msg_id, MQLONG wait_ms)
        : thread_([this, queue, msg_id, wait_ms] {
              MQHCONN h = 0;
              ASSERT_EQ(Conn(SuiteQMgr(), &h).cc, MQCC_OK);
              MQHOBJ in = 0;
              ASSERT_EQ(Open(h, queue, MQOO_INPUT_SHARED, &in), kOk);
              // The clock starts after the connect and the open, so `waited` is the time of the
              // MQGET alone.
              const auto start = std::chrono::steady_clock::now();
              got = GetMsg(h, in, msg_id, wait_ms);
              waited = std::chrono::steady_clock::now() - start;
              Disc(&h);
          }) {}
    // Has to be called before the object goes out of scope: a std::thread that is destroyed while
    // still joinable ends the program. It is also what makes `got` and `waited` safe to read,
    // since the thread writes them without a lock.
    void Join() { thread_.join(); }

    // Read after Join(). Declared before the thread, which writes them.
    Got got;
    std::chrono::steady_clock::duration waited{};

private:
    std::thread thread_;
};

TEST_F(Conformance, WaitingGetWakesForItsMsgIdAndNotForAnother) {
    const std::string q = NewQueue();
    MQHOBJ o = 0;
    ASSERT_EQ(Open(hconn_, q, MQOO_OUTPUT, &o), kOk);
    GetOnOwnThread receiver(q, "MINE", 30000);
    EXPECT_TRUE(AwaitWaitingGet(q));
    ASSERT_EQ(PutMsg(hconn_, o, "not yours", "OTHER"), kOk);
    // Had the first put satisfied the get, it would have taken "not yours": it comes first.
    ASSERT_EQ(PutMsg(hconn_, o, "yours", "MINE"), kOk);
    receiver.Join();
    EXPECT_EQ(receiver.got.rc, kOk);
    EXPECT_EQ(receiver.got.data, "yours") << "woken only by the matching message";
    // The get may wait for 30 seconds. A limit of 20 tells a get that was woken by the put from
    // one that found the message only when its time ran out.
    EXPECT_LT(receiver.waited, std::chrono::seconds(20)) << "the put must wake the waiting get";
    MQHOBJ in = 0;
    ASSERT_EQ(Open(hconn_, q, MQOO_INPUT_SHARED, &in), kOk);
    EXPECT_EQ(GetMsg(hconn_, in, "OTHER").data, "not yours");
}

// There is no limit on the time here, since the wait has none: a put that failed to wake the get
// would leave Join() waiting for ever.
TEST_F(Conformance, UnlimitedWaitIsWokenByAPut) {
    const std::string q = NewQueue();
    MQHOBJ o = 0;
    ASSERT_EQ(Open(hconn_, q, MQOO_OUTPUT, &o), kOk);
    GetOnOwnThread receiver(q, "", MQWI_UNLIMITED);
    EXPECT_TRUE(AwaitWaitingGet(q));
    ASSERT_EQ(PutMsg(hconn_, o, "wake"), kOk);
    receiver.Join();
    EXPECT_EQ(receiver.got.rc, kOk);
    EXPECT_EQ(receiver.got.data, "wake");
}

TEST_F(Conformance, ManyPuttersAndGettersLoseAndDuplicateNothing) {
    const std::string q = NewQueue();
    // 4 putters with 250 messages each make 1000 messages. All of them carry the MsgId "SHARED",
    // so the four getters compete for the same messages.
    constexpr int kPutters = 4;
    constexpr int kGetters = 4;
    constexpr int kEach = 250;
    std::mutex mu;
    // A multiset keeps a message that was taken twice as two entries. A size of 1000 shows that
    // none was lost, and the set made from it later has to be as large, or some message was there
    // more than once.
    std::multiset<std::string> received;
    std::atomic<int> put_failures{0};
    std::atomic<bool> putting_done{false};
    std::vector<std::thread> threads;
    for (int p = 0; p < kPutters; ++p) {
        threads.emplace_back([&, p] {
            MQHCONN h = 0;
            // A putter that cannot connect counts all its 250 messages as failed, which the check
            // at the end reports. The `, void()` gives the returned expression the type void, to
            // agree with the end of the lambda, which returns nothing.
            if (Conn(SuiteQMgr(), &h).cc == MQCC_FAILED) return put_failures.fetch_add(kEach), void();
            MQHOBJ o = 0;
            Open(h, q, MQOO_OUTPUT, &o);
            for (int i = 0; i < kEach; ++i) {
                if (PutMsg(h, o, std::to_string(p) + ":" + std::to_string(i), "SHARED") != kOk) {
                    put_failures.fetch_add(1);
                }
            }
            Disc(&h);
        });
    }
    std::vector<std::thread> getters;
    for (int g = 0; g < kGetters; ++g) {
        getters.emplace_back([&] {
            MQHCONN h = 0;
            if (Conn(SuiteQMgr(), &h).cc == MQCC_FAILED) return;
            MQHOBJ o = 0;
            Open(h, q, MQOO_INPUT_SHARED, &o);
            for (;;) {
                Got got = GetMsg(h, o, "SHARED", 200);
                // A get that finds nothing for 200 milliseconds is not yet the end, as the putters
                // may only be slow. The getter stops only on a failed get while `putting_done` is
                // set.
                if (got.rc.cc == MQCC_FAILED) {
                    if (putting_done.load()) break;
                    continue;
                }
                std::lock_guard<std::mutex> lock(mu);
                received.insert(got.data);
            }
            Disc(&h);
        });
    }
    for (auto& t : threads) t.join();
    // Set only after all the putters have been joined, when no further message can come. The
    // getters are joined after it, since until then they go on trying.
    putting_done.store(true);
    for (auto& t : getters) t.join();
    EXPECT_EQ(put_failures.load(), 0);
    EXPECT_EQ(received.size(), static_cast<size_t>(kPutters * kEach)) << "lost messages";
    std::set<std::string> unique(received.begin(), received.end());
    EXPECT_EQ(unique.size(), received.size()) << "duplicated messages";
}

// ---------------------------------------------------------------------------------------------
// Units of work: gets under syncpoint, MQCMIT, MQBACK
// ---------------------------------------------------------------------------------------------

Rc Cmit(MQHCONN h) {
    Rc r;
    MQCMIT(h, &r.cc, &r.reason);
    return r;
}

Rc Back(MQHCONN h) {
    Rc r;
    MQBACK(h, &r.cc, &r.reason);
    return r;
}

// The message is held by the unit of work of the connection and not by the object handle: it stays
// held when the handle is closed, and MQCMIT or MQBACK on the connection settles it.
Got GetUnderSyncpoint(MQHCONN h, MQHOBJ o, const std::string& msg_id = "", MQLONG wait_ms = 0) {
    return GetMsg(h, o, msg_id, wait_ms, 65536, MQGMO_SYNCPOINT);
}

// What a connection of its own, on a thread of its own, gets from `queue` now (without syncpoint,
// no wait, with `options`): the data, or "" when the queue has nothing for it.
std::string OtherGets(const std::string& queue, MQLONG options = 0) {
    // A thread of its own is needed because the calling thread already has its connection, and a
    // get by that one would not show what others are offered. The get takes the message for good,
    // so a second call returns the next one. An answer other than success or 2033 fails the test,
    // so that it is not taken for an empty queue.
    std::string data;
    std::thread([&] {
        MQHCONN h = 0;
        ASSERT_EQ(Conn(SuiteQMgr(), &h).cc, MQCC_OK);
        MQHOBJ o = 0;
        ASSERT_EQ(Open(h, queue, MQOO_INPUT_SHARED, &o), kOk);
        Got g = GetMsg(h, o, "", 0, 65536, options);
        if (g.rc == kOk) data = g.data;
        EXPECT_TRUE(g.rc == kOk || g.rc == Failed(MQRC_NO_MSG_AVAILABLE)) << g.rc;
        EXPECT_EQ(Disc(&h), kOk);
    }).join();
    return data;
}

TEST_F(Conformance, NothingToCommitOrBackOutIsOkAndABadHandleIs2018) {
    EXPECT_EQ(Cmit(hconn_), kOk);
    EXPECT_EQ(Back(hconn_), kOk);
    EXPECT_EQ(Cmit(hconn_ + 7777), Failed(MQRC_HCONN_ERROR));
    EXPECT_EQ(Back(hconn_ + 7777), Failed(MQRC_HCONN_ERROR));
    MQHCONN gone = 0;
    std::thread([&] {
        ASSERT_EQ(Conn(SuiteQMgr(), &gone).cc, MQCC_OK);
        // MQDISC overwrites the handle it is given, so it gets a copy, and `gone` keeps the number
        // for the calls that follow, here and on the main thread.
        MQHCONN copy = gone;
        ASSERT_EQ(Disc(&copy), kOk);
        EXPECT_EQ(Cmit(gone), Failed(MQRC_HCONN_ERROR));
        EXPECT_EQ(Back(gone), Failed(MQRC_HCONN_ERROR));
    }).join();
    EXPECT_EQ(Cmit(gone), Failed(MQRC_HCONN_ERROR)) << "nor from another thread";
}

TEST_F(Conformance, MessageGotUnderSyncpointIsHiddenFromOthersUntilCommitRemovesIt) {
    MQHOBJ o = OpenQueue();
    ASSERT_EQ(PutMsg(hconn_, o, "first"), kOk);
    ASSERT_EQ(PutMsg(hconn_, o, "second"), kOk);
    Got held = GetUnderSyncpoint(hconn_, o);
    ASSERT_EQ(held.rc, kOk);
    EXPECT_EQ(held.data, "first");
    // OtherGets takes "second" off the queue for good, which leaves only the held message. That is
    // why the same call after it finds nothing, with "first" still counted as in use by hconn_.
    EXPECT_EQ(OtherGets(last_queue_), "second") << "the held message is not offered";
    EXPECT_EQ(OtherGets(last_queue_), "");
    ASSERT_EQ(Cmit(hconn_), kOk);
    // The commit ended the unit of work, so this backout has nothing to undo. If "first" still
    // belonged to it, the next OtherGets would return that message.
    EXPECT_EQ(Back(hconn_), kOk) << "nothing left to back out";
    EXPECT_EQ(OtherGets(last_queue_), "") << "committed: gone for good";
}

TEST_F(Conformance, BackoutPutsHeldMessagesBackInTheirPlaces) {
    MQHOBJ o = OpenQueue();
    for (const char* id : {"M1", "M2", "M3", "M4"}) ASSERT_EQ(PutMsg(hconn_, o, id, id), kOk);
    ASSERT_EQ(PutMsg(hconn_, o, "urgent", "M5", nullptr, 7), kOk);
    // The gets take the messages in the order M3, M5, M1, which is neither the order of arrival
    // nor that of priority. A backout that put them at the tail, or back in the order of the gets,
    // would therefore give another sequence than the one expected.
    ASSERT_EQ(GetUnderSyncpoint(hconn_, o, "M3").data, "M3");
    ASSERT_EQ(GetUnderSyncpoint(hconn_, o, "M5").data, "urgent");
    ASSERT_EQ(GetUnderSyncpoint(hconn_, o, "M1").data, "M1");
    ASSERT_EQ(Back(hconn_), kOk);
    std::vector<std::string> order;
    for (Got g = GetMsg(hconn_, o); g.rc == kOk; g = GetMsg(hconn_, o)) order.push_back(g.data);
    EXPECT_EQ(order, (std::vector<std::string>{"urgent", "M1", "M2", "M3", "M4"}))
        << "priority first, then arrival, as before the gets";
    EXPECT_EQ(Cmit(hconn_), kOk);
}

// As MQ's CurrentDepth: a held message is off the depth from its get, so a put may take its
// place; the backout counts it again, past MaxQDepth if need be, and puts wait for the depth.
TEST_F(Conformance, HeldMessagesLeaveTheDepthUntilBackedOutAndPutsNeverPassMaxQDepth) {
    const std::string q = NewQueue("d", false);
    zotmq::QueueAttrs attrs;
    attrs.max_depth = 2;
    const zotmq::admin::Outcome defined = zotmq::admin::DefineQueue(SuiteQMgr(), q, attrs);
    ASSERT_TRUE(defined.ok()) << defined.error;
    // Returns -1 when the queue is not listed, a value that no check below expects. It is written
    // as int64_t{-1} because a lambda without a declared return type needs the same type in each
    // of its returns.
    auto depth = [&] {
        std::vector<zotmq::QueueInfo> list;
        EXPECT_TRUE(zotmq::admin::ListQueues(SuiteQMgr(), &list).ok());
        for (const auto& i : list)
            if (i.name == q) return i.depth;
        return int64_t{-1};
    };
    MQHOBJ o = 0;
    ASSERT_EQ(Open(hconn_, q, kInOut, &o), kOk);
    // The depth goes like this with a maximum of 2: "a" and "b" make 2, holding "a" makes 1, "c"
    // makes 2 again and "d" is refused. The backout brings "a" back without asking and makes 3, so
    // "e" is refused too. Three gets then bring it to 0.
    ASSERT_EQ(PutMsg(hconn_, o, "a"), kOk);
    ASSERT_EQ(PutMsg(hconn_, o, "b"), kOk);
    ASSERT_EQ(GetUnderSyncpoint(hconn_, o).data, "a");
    EXPECT_EQ(depth(), 1);
    ASSERT_EQ(PutMsg(hconn_, o, "c"), kOk) << "the held message's place is free";
    EXPECT_EQ(PutMsg(hconn_, o, "d"), Failed(MQRC_Q_FULL));
    ASSERT_EQ(Back(hconn_), kOk);
    EXPECT_EQ(depth(), 3) << "back, past MaxQDepth";
    EXPECT_EQ(PutMsg(hconn_, o, "e"), Failed(MQRC_Q_FULL));
    std::vector<std::string> order;
    for (Got g = GetMsg(hconn_, o); g.rc == kOk; g = GetMsg(hconn_, o)) order.push_back(g.data);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(depth(), 0);
    // Exactly two messages fit again and the third does not, so the depth is right to the message:
    // a count left one too high would refuse "g", and one left too low would accept "h".
    ASSERT_EQ(PutMsg(hconn_, o, "f"), kOk);
    ASSERT_EQ(PutMsg(hconn_, o, "g"), kOk);
    EXPECT_EQ(PutMsg(hconn_, o, "h"), Failed(MQRC_Q_FULL)) << "the depth kept no trace of the unit of work";
    ASSERT_EQ(GetUnderSyncpoint(hconn_, o).data, "f");
    // "f" left the depth when it was got, so the commit takes nothing further from it: only "g" is
    // left and the depth stays at 1.
    ASSERT_EQ(Cmit(hconn_), kOk);
    EXPECT_EQ(depth(), 1);
    EXPECT_EQ(GetMsg(hconn_, o).data, "g");
}

TEST_F(Conformance, BackoutMidLogicalMessageStartsItAgainWhole) {
    MQHOBJ o = OpenQueue();
    Segmenter s{hconn_, o};
    SetId(s.md.MsgId, "HOSTU");
    ASSERT_EQ(s.Put("seg1", MQMF_SEGMENT), kOk);
    ASSERT_EQ(s.Put("seg2", MQMF_SEGMENT), kOk);
    ASSERT_EQ(s.Put("seg3", MQMF_LAST_SEGMENT), kOk);
    LogicalGetter g{hconn_, o, "HOSTU"};
    g.gmo.Options |= MQGMO_SYNCPOINT;
    ASSERT_EQ(g.Next().data, "seg1");
    ASSERT_EQ(g.Next().data, "seg2");
    EXPECT_EQ(OtherGets(last_queue_, MQGMO_LOGICAL_ORDER | MQGMO_ALL_SEGMENTS_AVAILABLE), "")
        << "the rest of a held logical message is no message to begin";
    ASSERT_EQ(Back(hconn_), kOk);
    // The handle is back before the message: the same getter begins it again.
    std::vector<std::string> again;
    for (int i = 0; i < 3; ++i) {
        Got got = g.Next();
        ASSERT_EQ(got.rc, kOk) << i;
        // SegmentStatus is a single character, 'S' for a segment and 'L' for the last one, and is
        // appended to the text, so that one comparison covers the order, the data and the status.
        again.push_back(got.data + got.gmo.SegmentStatus);
    }
    EXPECT_EQ(again, (std::vector<std::string>{"seg1S", "seg2S", "seg3L"}));
    ASSERT_EQ(Cmit(hconn_), kOk);
    EXPECT_EQ(g.Next().rc, Failed(MQRC_NO_MSG_AVAILABLE));
}

// A unit of work that ends part way through a logical message takes only the segments it got:
// a backout counts one more for those alone, a commit removes those alone, and a segment too
// long for the buffer stays where it is in between. The rest keep their places and counts.
TEST_F(Conformance, UnitEndedPartWayThroughALogicalMessageTakesOnlyTheSegmentsItGot) {
    MQHOBJ o = OpenQueue();
    MQHOBJ browser = 0;  // a handle of its own, outside the getter's logical message
    ASSERT_EQ(Open(hconn_, last_queue_, MQOO_BROWSE, &browser), kOk);
    Segmenter s{hconn_, o};
    SetId(s.md.MsgId, "HOSTP");
    const std::vector<std::string> segments = {"s1", "s2", "s3", "s4", "s5", "s6"};
    for (size_t i = 0; i < segments.size(); ++i)
        ASSERT_EQ(s.Put(segments[i], i + 1 < segments.size() ? MQMF_SEGMENT : MQMF_LAST_SEGMENT), kOk);
    // Each message on the queue, in order: its data and BackoutCount.
    auto on_queue = [&] {
        std::vector<std::string> seen;
        // The loop starts at the head with BROWSE_FIRST and goes on with BROWSE_NEXT until a
        // browse answers 2033. It takes nothing and goes through a handle of its own, so it can be
        // called between the getter's gets without changing what they see.
        for (Got b = GetMsg(hconn_, browser, "", 0, 100, MQGMO_BROWSE_FIRST); b.rc == kOk;
             b = GetMsg(hconn_, browser, "", 0, 100, MQGMO_BROWSE_NEXT))
            seen.push_back(b.data + ":" + std::to_string(b.md.BackoutCount));
        return seen;
    };
    LogicalGetter g{hconn_, o, "HOSTP"};
    g.gmo.Options |= MQGMO_SYNCPOINT;
    ASSERT_EQ(g.Next().data, "s1");
    ASSERT_EQ(g.Next().data, "s2");
    ASSERT_EQ(Back(hconn_), kOk);
    // "s1" and "s2" were got and backed out once, hence their count of 1. The other four were
    // never got, and their count stays 0 although they belong to the same logical message.
    EXPECT_EQ(on_queue(), (std::vector<std::string>{"s1:1", "s2:1", "s3:0", "s4:0", "s5:0", "s6:0"}));

    ASSERT_EQ(g.Next().data, "s1");
    // "s2" has two bytes and the buffer one, so this get takes nothing and does not move the
    // handle. The next get has to return "s2" again, and the commit then removes "s1", "s2" and
    // "s3" and nothing else.
    EXPECT_EQ(g.Next(0, 1).rc, Warning(MQRC_TRUNCATED_MSG_FAILED));
    ASSERT_EQ(g.Next().data, "s2");
    ASSERT_EQ(g.Next().data, "s3");
    ASSERT_EQ(Cmit(hconn_), kOk);
    EXPECT_EQ(on_queue(), (std::vector<std::string>{"s4:0", "s5:0", "s6:0"}));
    std::vector<zotmq::QueueInfo> list;
    ASSERT_TRUE(zotmq::admin::ListQueues(SuiteQMgr(), &list).ok());
    for (const auto& q : list) {
        if (q.name == last_queue_) {
            EXPECT_EQ(q.depth, 3);
        }
    }
}

TEST_F(Conformance, BrokenConnectionPutsHeldMessagesBack) {
    MQHOBJ o = OpenQueue();
    ASSERT_EQ(PutMsg(hconn_, o, "a"), kOk);
    ASSERT_EQ(PutMsg(hconn_, o, "b"), kOk);
    const std::string queue = last_queue_;
    std::thread([&] {
        MQHCONN h = 0;
        ASSERT_EQ(Conn(SuiteQMgr(), &h).cc, MQCC_OK);
        MQHOBJ ho = 0;
        ASSERT_EQ(Open(h, queue, MQOO_INPUT_SHARED, &ho), kOk);
        ASSERT_EQ(GetUnderSyncpoint(h, ho).data, "a");
        ASSERT_EQ(GetUnderSyncpoint(h, ho).data, "b");
        // A break is the opposite of MQDISC, which commits, as DisconnectCommitsTheUnitOfWork
        // shows: it backs out what the connection held. Neither a commit nor a disconnect after it
        // can change that any more, and both say that the connection is broken.
        ASSERT_TRUE(zotmq::testing::BreakConnection(h));
        EXPECT_EQ(Cmit(h), Failed(MQRC_CONNECTION_BROKEN)) << "too late to commit";
        EXPECT_EQ(Disc(&h), Failed(MQRC_CONNECTION_BROKEN));
    }).join();
    EXPECT_EQ(GetMsg(hconn_, o).data, "a");
    EXPECT_EQ(GetMsg(hconn_, o).data, "b");
    EXPECT_EQ(GetMsg(hconn_, o).rc, Failed(MQRC_NO_MSG_AVAILABLE));
}

TEST_F(Conformance, DisconnectCommitsTheUnitOfWork) {
    MQHOBJ o = OpenQueue();
    ASSERT_EQ(PutMsg(hconn_, o, "kept by the disconnect"), kOk);
    const std::string queue = last_queue_;
    std::thread([&] {
        MQHCONN h = 0;
        ASSERT_EQ(Conn(SuiteQMgr(), &h).cc, MQCC_OK);
        MQHOBJ ho = 0;
        ASSERT_EQ(Open(h, queue, MQOO_INPUT_SHARED, &ho), kOk);
        ASSERT_EQ(GetUnderSyncpoint(h, ho).rc, kOk);
        EXPECT_EQ(Disc(&h), kOk);
    }).join();
    // The message was only held when the thread disconnected. If MQDISC had backed the unit of
    // work out, this get would return it.
    EXPECT_EQ(GetMsg(hconn_, o).rc, Failed(MQRC_NO_MSG_AVAILABLE));
}

// Syncpoint puts, BackoutCount and the backout queue's attributes.

Rc PutUnderSyncpoint(MQHCONN h, MQHOBJ o, const std::string& data, MQLONG persistence = MQPER_NOT_PERSISTENT,
                     MQLONG more_options = 0) {
    // The persistence is not persistent unless the caller says otherwise, and not left to the
    // queue's default, so that the stored message does not depend on how the queue was defined.
    // `more_options` is joined to MQPMO_SYNCPOINT; the MQSTAT test uses it for
    // MQPMO_ASYNC_RESPONSE.
    Rc r;
    MQMD md = MQMD_DEFAULT;
    md.Persistence = persistence;
    MQPMO pmo = MQPMO_DEFAULT;
    pmo.Options = MQPMO_SYNCPOINT | more_options;
    MQPUT(h, o, &md, &pmo, static_cast<MQLONG>(data.size()), data.data(), &r.cc, &r.reason);
    return r;
}

// The depth of `queue` as the queue manager lists it (-1: not listed).
int64_t DepthOf(const std::string& queue) {
    // The depth counts a message put under syncpoint from its put on, and leaves out one that a
    // get holds, so it can differ from the number of messages that a get or a browse would find.
    std::vector<zotmq::QueueInfo> list;
    EXPECT_TRUE(zotmq::admin::ListQueues(SuiteQMgr(), &list).ok());
    for (const auto& i : list)
        if (i.name == queue) return i.depth;
    return -1;
}

// A queue of `max_depth` defined through the administration interface.
void DefineWithDepth(const std::string& queue, int32_t max_depth) {
    // For a name from NewQueue(tag, false), which is recorded but not yet defined. The ASSERT
    // leaves this function only, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop when the
    // define fails.
    zotmq::QueueAttrs attrs;
    attrs.max_depth = max_depth;
    const zotmq::admin::Outcome defined = zotmq::admin::DefineQueue(SuiteQMgr(), queue, attrs);
    ASSERT_TRUE(defined.ok()) << defined.error;
}

TEST_F(Conformance, MessagePutUnderSyncpointIsInTheDepthButSeenByNoGetOrBrowseUntilCommit) {
    MQHOBJ o = OpenQueue("p", kBrowseInOut);
    const std::string q = last_queue_;
    // This get is waiting before anything is put and asks for no MsgId, so either message would
    // satisfy it. It must sleep through both puts and be woken by the commit.
    GetOnOwnThread waiting(q, "", 30000);
    EXPECT_TRUE(AwaitWaitingGet(q));
    ASSERT_EQ(PutUnderSyncpoint(hconn_, o, "one"), kOk);
    ASSERT_EQ(PutUnderSyncpoint(hconn_, o, "two", MQPER_PERSISTENT), kOk);
    EXPECT_EQ(DepthOf(q), 2) << "counted from the put, as MQ counts it";
    EXPECT_EQ(GetMsg(hconn_, o).rc, Failed(MQRC_NO_MSG_AVAILABLE)) << "not even by its own connection";
    EXPECT_EQ(GetMsg(hconn_, o, "", 0, 100, MQGMO_BROWSE_FIRST).rc, Failed(MQRC_NO_MSG_AVAILABLE));
    EXPECT_EQ(OtherGets(q), "");
    ASSERT_EQ(Cmit(hconn_), kOk);
    // Joined before this connection gets anything: both messages became visible with the commit,
    // and a get made here too early could take "one" away from the waiting one.
    waiting.Join();
    EXPECT_EQ(waiting.got.data, "one") << "the commit wakes a waiting get";
    EXPECT_LT(waiting.waited, std::chrono::seconds(20));
    Got two = GetMsg(hconn_, o);
    EXPECT_EQ(two.data, "two");
    EXPECT_EQ(two.md.Persistence, MQPER_PERSISTENT);
    EXPECT_EQ(DepthOf(q), 0);
}

// Three ways for a unit of work to end without MQCMIT: MQBACK and a broken connection drop the
// messages put in it, MQDISC keeps them. The depth is checked after the first two, because the
// puts were counted at once and the count has to come down again with them.
TEST_F(Conformance, BackoutBreakAndDisconnectEndMessagesPutUnderSyncpoint) {
    MQHOBJ o = OpenQueue();
    const std::string q = last_queue_;
    ASSERT_EQ(PutUnderSyncpoint(hconn_, o, "backed out"), kOk);
    ASSERT_EQ(PutUnderSyncpoint(hconn_, o, "backed out too", MQPER_PERSISTENT), kOk);
    ASSERT_EQ(Back(hconn_), kOk);
    EXPECT_EQ(DepthOf(q), 0);
    EXPECT_EQ(Cmit(hconn_), kOk) << "nothing left to commit";
    EXPECT_EQ(GetMsg(hconn_, o).rc, Failed(MQRC_NO_MSG_AVAILABLE));
    std::thread([&] {
        MQHCONN h = 0;
        ASSERT_EQ(Conn(SuiteQMgr(), &h).cc, MQCC_OK);
        MQHOBJ ho = 0;
        ASSERT_EQ(Open(h, q, MQOO_OUTPUT, &ho), kOk);
        ASSERT_EQ(PutUnderSyncpoint(h, ho, "broken"), kOk);
        ASSERT_TRUE(zotmq::testing::BreakConnection(h));
        EXPECT_EQ(Cmit(h), Failed(MQRC_CONNECTION_BROKEN));
        EXPECT_EQ(Disc(&h), Failed(MQRC_CONNECTION_BROKEN));
    }).join();
    EXPECT_EQ(GetMsg(hconn_, o).rc, Failed(MQRC_NO_MSG_AVAILABLE)) << "the break backed it out";
    EXPECT_EQ(DepthOf(q), 0);
    std::thread([&] {
        MQHCONN h = 0;
        ASSERT_EQ(Conn(SuiteQMgr(), &h).cc, MQCC_OK);
        MQHOBJ ho = 0;
        ASSERT_EQ(Open(h, q, MQOO_OUTPUT, &ho), kOk);
        ASSERT_EQ(PutUnderSyncpoint(h, ho, "kept by the disconnect"), kOk);
        EXPECT_EQ(Disc(&h), kOk);
    }).join();
    EXPECT_EQ(GetMsg(hconn_, o).data, "kept by the disconnect");
}

TEST_F(Conformance, OneUnitOfWorkHoldsGetsAndPuts) {
    MQHOBJ o = OpenQueue();
    ASSERT_EQ(PutMsg(hconn_, o, "request"), kOk);
    ASSERT_EQ(GetUnderSyncpoint(hconn_, o).data, "request");
    ASSERT_EQ(PutUnderSyncpoint(hconn_, o, "reply"), kOk);
    ASSERT_EQ(Back(hconn_), kOk);
    Got again = GetUnderSyncpoint(hconn_, o);
    EXPECT_EQ(again.data, "request") << "the get is undone and the put with it";
    ASSERT_EQ(PutUnderSyncpoint(hconn_, o, "reply"), kOk);
    // Both messages are hidden here, for different reasons: "request" is held by the get and
    // "reply" is not committed yet. The one commit then removes the first and releases the second.
    EXPECT_EQ(OtherGets(last_queue_), "");
    ASSERT_EQ(Cmit(hconn_), kOk);
    EXPECT_EQ(GetMsg(hconn_, o).data, "reply");
    EXPECT_EQ(GetMsg(hconn_, o).rc, Failed(MQRC_NO_MSG_AVAILABLE)) << "the request is gone for good";
}

TEST_F(Conformance, PutsUnderSyncpointCountAgainstMaxQDepthFromThePut) {
    const std::string q = NewQueue("d", false);
    ASSERT_NO_FATAL_FAILURE(DefineWithDepth(q, 2));
    MQHOBJ o = 0;
    ASSERT_EQ(Open(hconn_, q, kInOut, &o), kOk);
    // "a" and "b" fill the queue of two although nobody can get them yet, so the puts after them
    // are refused, in the same unit of work and outside it. The backout brings the depth to 0.
    // Later the committed "e" and the uncommitted "f" make 2 again, and "g" is refused.
    ASSERT_EQ(PutUnderSyncpoint(hconn_, o, "a"), kOk);
    ASSERT_EQ(PutUnderSyncpoint(hconn_, o, "b"), kOk);
    EXPECT_EQ(PutUnderSyncpoint(hconn_, o, "c"), Failed(MQRC_Q_FULL));
    EXPECT_EQ(PutMsg(hconn_, o, "d"), Failed(MQRC_Q_FULL)) << "full for puts outside the unit too";
    ASSERT_EQ(Back(hconn_), kOk);
    ASSERT_EQ(PutMsg(hconn_, o, "e"), kOk) << "the backout freed their places";
    ASSERT_EQ(PutUnderSyncpoint(hconn_, o, "f"), kOk);
    EXPECT_EQ(PutMsg(hconn_, o, "g"), Failed(MQRC_Q_FULL));
    ASSERT_EQ(Cmit(hconn_), kOk);
    EXPECT_EQ(GetMsg(hconn_, o).data, "e");
    EXPECT_EQ(GetMsg(hconn_, o).data, "f");
}

// Puts under syncpoint that ask for no response (MQPMO_ASYNC_RESPONSE) answer at once, and
// MQSTAT tells how they went: the puts done, the puts failed and the first failure with its
// queue, counting again from nothing after each call. The puts keep their order; a put outside
// syncpoint answers for itself.
TEST_F(Conformance, StatTellsTheOutcomeOfPutsThatAskedForNoResponse) {
    // A handle of 0 stands for the fixture's own connection, so that the calls without a handle
    // and the row with a bad one can share the lambda.
    auto stat = [&](MQSTS* sts, MQLONG type = MQSTAT_TYPE_ASYNC_ERROR, MQHCONN h = 0) {
        Rc r;
        MQSTAT(h != 0 ? h : hconn_, type, sts, &r.cc, &r.reason);
        return r;
    };
    MQHOBJ o = OpenQueue();
    for (const char* m : {"m1", "m2", "m3", "m4", "m5"})
        ASSERT_EQ(PutUnderSyncpoint(hconn_, o, m, MQPER_PERSISTENT, MQPMO_ASYNC_RESPONSE), kOk);
    MQSTS sts = {MQSTS_DEFAULT};
    ASSERT_EQ(stat(&sts), kOk);
    // MQSTAT is asked before the commit, so the 5 counts puts that were done and says nothing yet
    // about whether they will be committed.
    EXPECT_EQ(std::tuple(sts.CompCode, sts.Reason, sts.PutSuccessCount, sts.PutFailureCount),
              std::tuple(MQCC_OK, MQRC_NONE, 5, 0));
    ASSERT_EQ(Cmit(hconn_), kOk);
    for (const char* m : {"m1", "m2", "m3", "m4", "m5"}) EXPECT_EQ(GetMsg(hconn_, o).data, m);

    const std::string q = NewQueue("f", false);
    ASSERT_NO_FATAL_FAILURE(DefineWithDepth(q, 2));
    MQHOBJ full = 0;
    ASSERT_EQ(Open(hconn_, q, kInOut, &full), kOk);
    // Three puts go to a queue that holds two. Each of them answers kOk, also the one that does
    // not fit, because the outcome is left to MQSTAT. That then reports 2 done and 1 failed, with
    // the reason and the queue of the failure.
    for (const char* m : {"a", "b", "c"})
        EXPECT_EQ(PutUnderSyncpoint(hconn_, full, m, MQPER_NOT_PERSISTENT, MQPMO_ASYNC_RESPONSE), kOk) << m;
    sts = MQSTS{MQSTS_DEFAULT};
    ASSERT_EQ(stat(&sts), kOk);
    EXPECT_EQ(std::tuple(sts.CompCode, sts.Reason, sts.PutSuccessCount, sts.PutFailureCount, sts.ObjectType),
              std::tuple(MQCC_FAILED, MQRC_Q_FULL, 2, 1, MQOT_Q));
    // MQI names are padded with blanks to their full length and need not end in a NUL, so the
    // string is made by length and then trimmed. For a name that is all blanks find_last_not_of
    // returns npos, npos + 1 is 0, and the erase empties the string.
    std::string name(sts.ObjectName, MQ_Q_NAME_LENGTH);
    name.erase(name.find_last_not_of(' ') + 1);
    EXPECT_EQ(name, q);
    sts = MQSTS{MQSTS_DEFAULT};
    ASSERT_EQ(stat(&sts), kOk);
    EXPECT_EQ(std::tuple(sts.CompCode, sts.PutSuccessCount, sts.PutFailureCount), std::tuple(MQCC_OK, 0, 0))
        << "counted again from nothing";
    MQMD md = MQMD_DEFAULT;
    MQPMO pmo = MQPMO_DEFAULT;
    // Asks for no response but is outside syncpoint, so it has to report its own failure. The
    // queue is still full at this point with the two uncommitted messages from before.
    pmo.Options = MQPMO_ASYNC_RESPONSE;
    Rc outside;
    MQPUT(hconn_, full, &md, &pmo, 1, "d", &outside.cc, &outside.reason);
    EXPECT_EQ(outside, Failed(MQRC_Q_FULL));
    ASSERT_EQ(Back(hconn_), kOk);
    EXPECT_EQ(DepthOf(q), 0);

    struct Case {
        const char* what;
        MQLONG type;
        bool structure;
        MQHCONN hconn;
        Rc want;
    };
    // A missing structure is answered like an unknown type. Asking about reconnection names a type
    // that MQ has but this queue manager does not offer, so it gets another reason than an unknown
    // one. The 0 in the handle column means the good connection.
    for (const Case& c : {Case{"unknown type", 99, true, 0, Failed(MQRC_STAT_TYPE_ERROR)},
                          Case{"no structure", MQSTAT_TYPE_ASYNC_ERROR, false, 0, Failed(MQRC_STAT_TYPE_ERROR)},
                          Case{"reconnection", MQSTAT_TYPE_RECONNECTION, true, 0, Failed(MQRC_FUNCTION_NOT_SUPPORTED)},
                          Case{"bad handle", MQSTAT_TYPE_ASYNC_ERROR, true, hconn_ + 7777, Failed(MQRC_HCONN_ERROR)}}) {
        sts = MQSTS{MQSTS_DEFAULT};
        EXPECT_EQ(stat(c.structure ? &sts : nullptr, c.type, c.hconn), c.want) << c.what;
    }
}

TEST_F(Conformance, BackoutCountRisesWithEachBackoutOfAGetAndEveryGetAndBrowseReturnsIt) {
    MQHOBJ o = OpenQueue("c", kBrowseInOut);
    const std::string q = last_queue_;
    MQMD put_md{};
    ASSERT_EQ(PutMsg(hconn_, o, "again", "", &put_md), kOk);
    EXPECT_EQ(put_md.BackoutCount, 0);
    EXPECT_EQ(GetMsg(hconn_, o, "", 0, 100, MQGMO_BROWSE_FIRST).md.BackoutCount, 0) << "fresh";
    // The count is the number of backouts so far: it is 0 in the first round and 1 in the second,
    // and the browse after both finds 2. It goes up at the backout and not at the get, which is
    // why a held message shows the count from before.
    for (MQLONG round = 0; round < 2; ++round) {
        Got held = GetUnderSyncpoint(hconn_, o);
        ASSERT_EQ(held.rc, kOk);
        EXPECT_EQ(held.md.BackoutCount, round);
        ASSERT_EQ(Back(hconn_), kOk);
    }
    EXPECT_EQ(GetMsg(hconn_, o, "", 0, 100, MQGMO_BROWSE_FIRST).md.BackoutCount, 2);
    // A break backs it out as well; a commit and a get outside syncpoint change nothing.
    std::thread([&] {
        MQHCONN h = 0;
        ASSERT_EQ(Conn(SuiteQMgr(), &h).cc, MQCC_OK);
        MQHOBJ ho = 0;
        ASSERT_EQ(Open(h, q, MQOO_INPUT_SHARED, &ho), kOk);
        EXPECT_EQ(GetUnderSyncpoint(h, ho).md.BackoutCount, 2);
        ASSERT_TRUE(zotmq::testing::BreakConnection(h));
        Disc(&h);
    }).join();
    ASSERT_EQ(PutMsg(hconn_, o, "fresh"), kOk);
    // The count is 3 by now, from two calls of MQBACK and one broken connection. "again" was put
    // before "fresh" and has gone back to its place each time, so it is the first to be got.
    ASSERT_EQ(GetUnderSyncpoint(hconn_, o, "", 0).md.BackoutCount, 3);
    ASSERT_EQ(Cmit(hconn_), kOk);
    EXPECT_EQ(GetMsg(hconn_, o).md.BackoutCount, 0) << "another message keeps its own count";
}

TEST_F(Conformance, BackoutThresholdAndQueueAreKeptWithTheQueue) {
    const std::string q = NewQueue("bo", false);
    zotmq::QueueAttrs attrs;
    attrs.backout_threshold = 3;
    attrs.backout_queue = "ZOT.BACKOUT";
    ASSERT_TRUE(zotmq::admin::DefineQueue(SuiteQMgr(), q, attrs).ok());
    zotmq::QueueInfo info;
    ASSERT_TRUE(zotmq::admin::ShowQueue(SuiteQMgr(), q, &info).ok());
    EXPECT_EQ(info.attrs.backout_threshold, 3);
    EXPECT_EQ(info.attrs.backout_queue, "ZOT.BACKOUT");
    // A QueueChange carries only the attributes to be altered, and one that is not set keeps its
    // value in the queue. Here the threshold goes from 3 to 5 while the name of the backout queue
    // stays.
    zotmq::admin::QueueChange change;
    change.backout_threshold = 5;
    zotmq::QueueAttrs applied;
    ASSERT_TRUE(zotmq::admin::AlterQueue(SuiteQMgr(), q, change, &applied).ok());
    ASSERT_TRUE(zotmq::admin::ShowQueue(SuiteQMgr(), q, &info).ok());
    EXPECT_EQ(info.attrs.backout_threshold, 5);
    EXPECT_EQ(info.attrs.backout_queue, "ZOT.BACKOUT") << "unchanged when not given";
    // Emptied before it is used again, so that the threshold of the alteration before is not sent
    // a second time with the new name.
    change = {};
    change.backout_queue = "";
    ASSERT_TRUE(zotmq::admin::AlterQueue(SuiteQMgr(), q, change, &applied).ok());
    ASSERT_TRUE(zotmq::admin::ShowQueue(SuiteQMgr(), q, &info).ok());
    EXPECT_EQ(info.attrs.backout_queue, "");
    // Out of MQ's ranges: refused, the queue as it was.
    for (auto bad : {std::make_pair(-1, std::string()), std::make_pair(1000000000, std::string()),
                     std::make_pair(1, std::string("no spaces"))}) {
        // -1 is below the range and 1000000000 is one above MQ's maximum of 999999999. The third
        // pair has a valid threshold of 1 beside a name that no queue can have. The threshold is
        // still 5 at the end, so an alteration is applied as a whole or not at all.
        change = {};
        change.backout_threshold = bad.first;
        change.backout_queue = bad.second;
        EXPECT_FALSE(zotmq::admin::AlterQueue(SuiteQMgr(), q, change, &applied).ok()) << bad.first;
    }
    ASSERT_TRUE(zotmq::admin::ShowQueue(SuiteQMgr(), q, &info).ok());
    EXPECT_EQ(info.attrs.backout_threshold, 5);
}

// ---------------------------------------------------------------------------------------------
// Several processes (the stores they share: a data directory, a database)
// ---------------------------------------------------------------------------------------------

bool StoreIsSharedBetweenProcesses() {
    // MQSERVER, when set and not empty, selects PostgreSQL and makes ZOTMQ_DATA irrelevant.
    // Otherwise a value of ZOTMQ_DATA other than ":memory:" is a data directory. An unset variable
    // counts as in process, in agreement with the default that the end of this file puts into the
    // environment.
    const char* server = std::getenv("MQSERVER");
    const char* data = std::getenv("ZOTMQ_DATA");
    return (server != nullptr && *server != '\0') || (data != nullptr && std::string(data) != ":memory:");
}

// ---------------------------------------------------------------------------------------------
// MQPUT1, MQINQ, MQSET and the calls of features not offered
// ---------------------------------------------------------------------------------------------

Rc Put1(MQHCONN h, MQOD* od, const std::string& data, MQMD* md_out = nullptr,
        MQPMO* pmo_io = nullptr) {
    // The caller's MQPMO is copied in and back out, so the resolved names that MQPUT1 writes reach
    // it. The MQMD starts from its defaults on each call and only goes out. When no MQPMO is given
    // a default one is used, so a test of the MQOD alone can leave it out.
    Rc r;
    MQMD md = MQMD_DEFAULT;
    MQPMO pmo = pmo_io != nullptr ? *pmo_io : MQPMO_DEFAULT;
    MQPUT1(h, od, &md, &pmo, static_cast<MQLONG>(data.size()), data.data(), &r.cc, &r.reason);
    if (md_out != nullptr) *md_out = md;
    if (pmo_io != nullptr) *pmo_io = pmo;
    return r;
}

TEST_F(Conformance, Put1PutsOneMessageWithoutLeavingAHandle) {
    MQHOBJ o = OpenQueue();
    MQOD od = MQOD_DEFAULT;
    SetField(od.ObjectName, last_queue_);
    MQMD md{};
    MQPMO pmo = MQPMO_DEFAULT;
    ASSERT_EQ(Put1(hconn_, &od, "by put1", &md, &pmo), kOk);
    EXPECT_FALSE(IdIsNone(md.MsgId)) << "a MsgId is written back, as by MQPUT";
    EXPECT_EQ(Field(pmo.ResolvedQName, MQ_Q_NAME_LENGTH), last_queue_);
    Got got = GetMsg(hconn_, o);
    EXPECT_EQ(got.rc, kOk);
    EXPECT_EQ(got.data, "by put1");
    EXPECT_EQ(IdText(got.md.MsgId), IdText(md.MsgId));
    // MQPUT1 opens, puts and closes in one call. Afterwards the connection has to list one open
    // object, the handle from OpenQueue, or the call left one of its own behind.
    for (const auto& c : zotmq::testing::Connections()) {
        if (c.hconn == hconn_) {
            EXPECT_EQ(c.objects.size(), 1u) << "only the test's own handle";
        }
    }

    MQOD bad_od = MQOD_DEFAULT;
    bad_od.StrucId[0] = 'X';
    MQOD remote = MQOD_DEFAULT;
    SetField(remote.ObjectName, last_queue_);
    SetField(remote.ObjectQMgrName, "ANOTHER.QM");
    MQPMO bad_pmo = MQPMO_DEFAULT;
    bad_pmo.StrucId[0] = 'X';
    MQPMO bad_options = MQPMO_DEFAULT;
    bad_options.Options = MQPMO_SYNCPOINT | MQPMO_NO_SYNCPOINT;
    // Each row has one bad argument and good ones beside it. The MQPMO rows use the good MQOD, so
    // the call fails even though the queue could be opened. The get at the end shows that no row
    // put its message.
    const struct {
        const char* what;
        MQOD* od;
        MQPMO* pmo;
        MQLONG reason;
    } cases[] = {
        {"a bad MQOD", &bad_od, nullptr, MQRC_OD_ERROR},
        {"a queue of another queue manager", &remote, nullptr, MQRC_UNKNOWN_REMOTE_Q_MGR},
        {"a bad MQPMO", &od, &bad_pmo, MQRC_PMO_ERROR},
        {"conflicting put options", &od, &bad_options, MQRC_OPTIONS_ERROR},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Put1(hconn_, c.od, "never", nullptr, c.pmo), Failed(c.reason)) << c.what;
    }
    Rc r;
    MQMD md2 = MQMD_DEFAULT;
    MQPMO pmo2 = MQPMO_DEFAULT;
    MQPUT1(MQHC_UNUSABLE_HCONN, &od, &md2, &pmo2, 1, "x", &r.cc, &r.reason);
    EXPECT_EQ(r, Failed(MQRC_HCONN_ERROR));
    EXPECT_EQ(GetMsg(hconn_, o).rc, Failed(MQRC_NO_MSG_AVAILABLE)) << "no failed MQPUT1 put";
}

// Milliseconds since the epoch on the wall clock, the same unit as the last_put_ms and last_get_ms
// of a queue's activity. A steady clock would not do, since the store keeps those times for other
// processes too.
int64_t WallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The status is asked for without a handle on the queue, so the question does not add to the
// counts it answers: a queue that nobody has opened shows 0.
zotmq::QueueActivity ActivityOf(const std::string& queue) {
    zotmq::admin::QueueState state;
    const zotmq::admin::Outcome o = zotmq::admin::QueueStatus(SuiteQMgr(), queue, &state);
    EXPECT_TRUE(o.ok()) << queue << ": " << o.error;
    return state.activity;
}

// MQ's queue status: the handles open on the queue, by process, and the times of its last put
// and get, as the store keeps them for every process. The file store writes a get's time once
// a second at most, so the get's is up to a second before the get.
TEST_F(Conformance, StatusTellsWhoHasTheQueueOpenAndWhenItWasLastUsed) {
    const std::string name = NewQueue("use");
    zotmq::QueueActivity a = ActivityOf(name);
    EXPECT_EQ(a.open_input + a.open_output, 0);
    EXPECT_EQ(a.last_put_ms, 0);
    EXPECT_EQ(a.last_get_ms, 0);

    MQHOBJ both = 0, out_only = 0, browse = 0;
    // The first handle counts as input and as output, the second as output, and the third, for
    // browse and inquire, as neither. That makes 1 input and 2 outputs, all under the one process
    // that holds them.
    ASSERT_EQ(Open(hconn_, name, kInOut, &both), kOk);
    ASSERT_EQ(Open(hconn_, name, MQOO_OUTPUT, &out_only), kOk);
    ASSERT_EQ(Open(hconn_, name, MQOO_BROWSE | MQOO_INQUIRE, &browse), kOk);
    const int64_t before = WallMs();
    ASSERT_EQ(PutMsg(hconn_, out_only, "one"), kOk);
    const int64_t put_done = WallMs();
    a = ActivityOf(name);
    EXPECT_EQ(a.open_input, 1) << "a browse is not an input open";
    EXPECT_EQ(a.open_output, 2);
    ASSERT_EQ(a.openers.size(), 1u);
    EXPECT_EQ(a.openers[0].pid, getpid());
    EXPECT_EQ(a.openers[0].input, 1);
    EXPECT_EQ(a.openers[0].output, 2);
    // The put's time has to lie between the two clock readings around it. 5 milliseconds are
    // allowed on either side, for rounding and for a store that reads its own clock.
    EXPECT_GE(a.last_put_ms, before - 5);
    EXPECT_LE(a.last_put_ms, put_done + 5);
    EXPECT_EQ(a.last_get_ms, 0) << "no get yet";

    ASSERT_EQ(GetMsg(hconn_, both).data, "one");
    const int64_t got = WallMs();
    EXPECT_EQ(Close(hconn_, &out_only), kOk);
    a = ActivityOf(name);
    EXPECT_EQ(a.open_output, 1) << "closed, not counted";
    EXPECT_GE(a.last_get_ms, put_done - 1000);
    EXPECT_LE(a.last_get_ms, got + 5);
    // MQINQ has to agree with the administrator's view. Once the output handle is closed, only the
    // handle for both input and output is left to be counted, once on each side.
    const Inquiry q = Inq(hconn_, browse, {MQIA_OPEN_INPUT_COUNT, MQIA_OPEN_OUTPUT_COUNT}, 2, 0);
    ASSERT_EQ(q.rc, kOk);
    EXPECT_EQ(q.ints, (std::vector<MQLONG>{1, 1}));
    EXPECT_EQ(Close(hconn_, &both), kOk);
    EXPECT_EQ(Close(hconn_, &browse), kOk);
    a = ActivityOf(name);
    EXPECT_EQ(a.open_input + a.open_output, 0);
    EXPECT_TRUE(a.openers.empty());
}

// A queue open elsewhere is not deleted (MQ's 2042), whatever the handle was opened for; the
// queue and its message stay until the handle is closed. This session's handles are another
// session's to the administrator's.
TEST_F(Conformance, DeletingAQueueThatIsOpenIsRefusedUntilItIsClosed) {
    for (const MQLONG options : {MQOO_INPUT_SHARED, MQOO_OUTPUT}) {
        SCOPED_TRACE(options);
        const std::string name = NewQueue("del");
        MQHOBJ o = 0;
        ASSERT_EQ(Open(hconn_, name, options, &o), kOk);
        ASSERT_NO_FATAL_FAILURE(PutOne(name, "stays"));
        // -1 is no possible count, so the 1 after the delete that succeeds is known to have been
        // written by it. The `true` in the calls asks for the queue to be deleted together with
        // its messages; a queue that is open is refused even so.
        int64_t removed = -1;
        zotmq::QueueActivity open;
        const zotmq::admin::Outcome refused =
            zotmq::admin::DeleteQueue(SuiteQMgr(), name, true, &removed, &open);
        EXPECT_EQ(refused.status, zotmq::Status::InUse) << refused.error;
        ASSERT_EQ(open.openers.size(), 1u);
        EXPECT_EQ(open.openers[0].pid, getpid());
        EXPECT_EQ(DepthOf(name), 1) << "the queue and its message stay";
        EXPECT_EQ(Close(hconn_, &o), kOk);
        const zotmq::admin::Outcome deleted = zotmq::admin::DeleteQueue(SuiteQMgr(), name, true, &removed);
        EXPECT_TRUE(deleted.ok()) << deleted.error;
        EXPECT_EQ(removed, 1);
    }
}

// A queue in use is neither purged nor deleted with its messages, as MQ's CLEAR QLOCAL and
// DELETE QLOCAL PURGE refuse: open for input or output (2042), or with messages in a unit of
// work (2055), also one an MQPUT1 put, which leaves no handle, and one a get holds after its
// handle closed. Nothing changes until the handle closes or the unit ends.
TEST_F(Conformance, PurgingOrDeletingAQueueInUseIsRefusedUntilItsUseEnds) {
    enum class Use { Input, Output, Put1UnderSyncpoint, HeldGet };
    struct Case {
        const char* name;
        Use use;
        zotmq::Status refused;
        int64_t removed;  // once the use has ended: the put committed, the get backed out
    };
    // What is removed at the end depends on how the use ended. For the MQPUT1 the commit leaves
    // "stays" and "uncommitted", which makes 2. For the held get the backout returns "stays",
    // which makes 1, the same as in the two cases that only had a handle open.
    const Case cases[] = {
        {"open for input", Use::Input, zotmq::Status::InUse, 1},
        {"open for output", Use::Output, zotmq::Status::InUse, 1},
        {"MQPUT1 under syncpoint", Use::Put1UnderSyncpoint, zotmq::Status::Uncommitted, 2},
        {"get under syncpoint, its handle closed", Use::HeldGet, zotmq::Status::Uncommitted, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = NewQueue("inuse");
        ASSERT_NO_FATAL_FAILURE(PutOne(name, "stays"));
        MQHOBJ o = 0;
        // The MQPUT1 case opens nothing, and the held get's handle is closed below, for the same
        // reason: an open handle would be reported as in use, and the refusal for uncommitted
        // messages would never be seen.
        if (c.use != Use::Put1UnderSyncpoint) {
            ASSERT_EQ(Open(hconn_, name, c.use == Use::Output ? MQOO_OUTPUT : MQOO_INPUT_SHARED, &o), kOk);
        }
        if (c.use == Use::Put1UnderSyncpoint) {
            MQOD od = MQOD_DEFAULT;
            SetField(od.ObjectName, name);
            MQPMO pmo = MQPMO_DEFAULT;
            pmo.Options = MQPMO_SYNCPOINT;
            ASSERT_EQ(Put1(hconn_, &od, "uncommitted", nullptr, &pmo), kOk);
        }
        if (c.use == Use::HeldGet) {
            ASSERT_EQ(GetUnderSyncpoint(hconn_, o).rc, kOk);
            ASSERT_EQ(Close(hconn_, &o), kOk);
        }
        // The depth differs between the cases: 1 with just a handle open, 2 after the MQPUT1,
        // since an uncommitted put is counted, and 0 with the message held, since a held one is
        // not. It is therefore noted here and compared after the two refusals.
        const int64_t depth = DepthOf(name);
        int64_t removed = -1;
        zotmq::QueueActivity open;
        int64_t uncommitted = -1;
        const zotmq::admin::Outcome purge = zotmq::admin::PurgeQueue(SuiteQMgr(), name, &removed, &open, &uncommitted);
        EXPECT_EQ(purge.status, c.refused) << purge.error;
        // A refusal brings its cause with it. When the queue is in use the one opener is listed
        // and the number of uncommitted messages is 0; when there are uncommitted messages the
        // list is empty and the number is 1.
        EXPECT_EQ(open.openers.size(), c.refused == zotmq::Status::InUse ? 1u : 0u);
        EXPECT_EQ(uncommitted, c.refused == zotmq::Status::Uncommitted ? 1 : 0);
        const zotmq::admin::Outcome del = zotmq::admin::DeleteQueue(SuiteQMgr(), name, true, &removed);
        EXPECT_EQ(del.status, c.refused) << del.error;
        EXPECT_EQ(DepthOf(name), depth) << "the queue and its messages stay";
        // Each use is ended in the way the table counts on: the handle is closed, the put is
        // committed, the get is backed out.
        if (c.use == Use::Input || c.use == Use::Output) { ASSERT_EQ(Close(hconn_, &o), kOk); }
        if (c.use == Use::Put1UnderSyncpoint) { ASSERT_EQ(Cmit(hconn_), kOk); }
        if (c.use == Use::HeldGet) { ASSERT_EQ(Back(hconn_), kOk); }
        const zotmq::admin::Outcome purged = zotmq::admin::PurgeQueue(SuiteQMgr(), name, &removed);
        EXPECT_TRUE(purged.ok()) << purged.error;
        EXPECT_EQ(removed, c.removed);
        // The purge has emptied the queue, so `false` is enough here: the delete need not take any
        // message with it.
        const zotmq::admin::Outcome deleted = zotmq::admin::DeleteQueue(SuiteQMgr(), name, false, &removed);
        EXPECT_TRUE(deleted.ok()) << deleted.error;
    }
}

TEST_F(Conformance, InquireAnswersTheQueuesAttributes) {
    const std::string name = NewQueue("q", false);
    const zotmq::admin::Outcome defined = zotmq::admin::DefineQueue(
        SuiteQMgr(), name,
        {.max_depth = 7, .max_msg_length = 1000, .def_persistence = 1, .backout_threshold = 3,
         .backout_queue = "INQ.BACKOUT"});
    ASSERT_TRUE(defined.ok()) << defined.error;
    MQHOBJ o = 0;
    ASSERT_EQ(Open(hconn_, name, kInOut | MQOO_INQUIRE, &o), kOk);
    MQHOBJ out_only = 0;
    ASSERT_EQ(Open(hconn_, name, MQOO_OUTPUT, &out_only), kOk);
    ASSERT_EQ(PutMsg(hconn_, o, "one"), kOk);
    ASSERT_EQ(PutMsg(hconn_, o, "two"), kOk);

    const Inquiry q = Inq(hconn_, o,
                          {MQIA_CURRENT_Q_DEPTH, MQCA_Q_NAME, MQIA_MAX_Q_DEPTH,
                           MQIA_MAX_MSG_LENGTH, MQIA_DEF_PERSISTENCE, MQIA_Q_TYPE,
                           MQIA_OPEN_INPUT_COUNT, MQIA_OPEN_OUTPUT_COUNT, MQIA_BACKOUT_THRESHOLD,
                           MQCA_BACKOUT_REQ_Q_NAME, MQCA_Q_DESC, MQIA_INHIBIT_PUT},
                          10, 2 * MQ_Q_NAME_LENGTH + MQ_Q_DESC_LENGTH);
    ASSERT_EQ(q.rc, kOk);
    // Integers come back in the order of the integer selectors, with the character selectors left
    // out of the count. Nine of the twelve selectors are integers and there is room for ten, so
    // the last element keeps the -99 that Inq wrote. The open counts are 1 input and 2 outputs:
    // `o` is open for both and `out_only` for output.
    const std::vector<MQLONG> want = {2, 7, 1000, MQPER_PERSISTENT, MQQT_LOCAL, 1, 2, 3,
                                      MQQA_PUT_ALLOWED, -99};
    EXPECT_EQ(q.ints, want) << "in selector order; the last element is left alone";
    const std::string backout = "INQ.BACKOUT";
    // Each character attribute is padded with blanks to its full length, so the next one begins at
    // a fixed place: the queue name takes the first 48 characters, the backout queue the next 48,
    // and the description the rest.
    EXPECT_EQ(q.chars, name + std::string(MQ_Q_NAME_LENGTH - name.size(), ' ') + backout +
                           std::string(MQ_Q_NAME_LENGTH - backout.size(), ' ') +
                           std::string(MQ_Q_DESC_LENGTH, ' '))
        << "the name, the queue's own backout queue, then a blank description";

    // There is room for one integer of two and for 4 characters of 48. What fits is returned all
    // the same: the depth, 2, and the first 4 characters of the name. Both arrays are too small,
    // and the one reason that can be given is that of the integers.
    const Inquiry short_arrays = Inq(hconn_, o, {MQIA_CURRENT_Q_DEPTH, MQIA_Q_TYPE, MQCA_Q_NAME},
                                     1, 4);
    EXPECT_EQ(short_arrays.rc, Warning(MQRC_INT_ATTR_COUNT_TOO_SMALL));
    EXPECT_EQ(short_arrays.ints, std::vector<MQLONG>{2});
    EXPECT_EQ(short_arrays.chars, name.substr(0, 4));
    EXPECT_EQ(Inq(hconn_, o, {MQCA_Q_NAME}, 0, 4).rc, Warning(MQRC_CHAR_ATTRS_TOO_SHORT));

    // Unlike arrays that are too small, these are failures and not warnings. 257 selectors are one
    // more than the 256 that MQ allows. The count is refused as such, since each of the selectors
    // is a valid one.
    const struct {
        const char* what;
        std::vector<MQLONG> selectors;
        MQLONG ints, chars;
        MQLONG reason;
    } cases[] = {
        {"an unknown selector", {MQIA_CURRENT_Q_DEPTH, 1999}, 2, 0, MQRC_SELECTOR_ERROR},
        {"a selector out of both ranges", {0}, 1, 0, MQRC_SELECTOR_ERROR},
        {"a negative integer count", {MQIA_Q_TYPE}, -1, 0, MQRC_INT_ATTR_COUNT_ERROR},
        {"a negative character length", {MQCA_Q_NAME}, 0, -1, MQRC_CHAR_ATTR_LENGTH_ERROR},
        {"257 selectors", std::vector<MQLONG>(257, MQIA_Q_TYPE), 0, 0,
         MQRC_SELECTOR_COUNT_ERROR},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Inq(hconn_, o, c.selectors, c.ints, c.chars).rc, Failed(c.reason)) << c.what;
    }
    EXPECT_EQ(Inq(hconn_, out_only, {MQIA_Q_TYPE}, 1, 0).rc, Failed(MQRC_NOT_OPEN_FOR_INQUIRE));
    EXPECT_EQ(Inq(hconn_, o, {}, 0, 0).rc, kOk) << "no selectors is a valid inquiry";
    EXPECT_EQ(Close(hconn_, &out_only), kOk);
}

// The counts come from the vectors as they are and are not worked out from the selectors, so a
// test can pass too few values on purpose. The arguments are taken by value because MQSET wants
// pointers to memory that is not const.
Rc SetAttrs(MQHCONN hconn, MQHOBJ h, std::vector<MQLONG> selectors, std::vector<MQLONG> ints,
            std::string chars = "") {
    Rc r;
    MQSET(hconn, h, static_cast<MQLONG>(selectors.size()), selectors.data(),
          static_cast<MQLONG>(ints.size()), ints.data(), static_cast<MQLONG>(chars.size()),
          chars.data(), &r.cc, &r.reason);
    return r;
}

TEST_F(Conformance, SetAcceptsOnlyWhatMqLetsAProgramSet) {
    MQHOBJ o = OpenQueue("q", MQOO_OUTPUT | MQOO_SET | MQOO_INQUIRE);
    MQHOBJ no_set = 0;
    ASSERT_EQ(Open(hconn_, last_queue_, MQOO_OUTPUT, &no_set), kOk);
    auto set = [&](MQHOBJ h, std::vector<MQLONG> selectors, std::vector<MQLONG> ints,
                   std::string chars = "") { return SetAttrs(hconn_, h, selectors, ints, chars); };
    // Setting an attribute to the value it has is a valid call that changes nothing. The selectors
    // of the inhibit attributes are offered in full; for triggers only a value that asks for
    // nothing, such as blank trigger data, is accepted.
    EXPECT_EQ(set(o, {MQIA_INHIBIT_GET, MQIA_INHIBIT_PUT}, {MQQA_GET_ALLOWED, MQQA_PUT_ALLOWED}),
              kOk)
        << "the values the queue has";
    EXPECT_EQ(set(o, {MQCA_TRIGGER_DATA}, {}, std::string(MQ_TRIGGER_DATA_LENGTH, ' ')), kOk);
    EXPECT_EQ(set(o, {MQIA_TRIGGER_CONTROL}, {1}), Failed(MQRC_FUNCTION_NOT_SUPPORTED))
        << "no triggering";
    EXPECT_EQ(set(o, {MQIA_DIST_LISTS}, {1}), Failed(MQRC_FUNCTION_NOT_SUPPORTED))
        << "no distribution lists";
    // The selector that can be set comes first. An MQSET that applied its values one by one would
    // have inhibited puts before it met the trigger depth, and the inquiry below would show it.
    EXPECT_EQ(set(o, {MQIA_INHIBIT_PUT, MQIA_TRIGGER_DEPTH}, {MQQA_PUT_INHIBITED, 5}),
              Failed(MQRC_FUNCTION_NOT_SUPPORTED));
    EXPECT_EQ(set(o, {MQIA_INHIBIT_GET}, {5}), Failed(MQRC_INHIBIT_VALUE_ERROR));
    EXPECT_EQ(set(o, {MQIA_MAX_Q_DEPTH}, {10}), Failed(MQRC_SELECTOR_ERROR))
        << "MaxQDepth is set by an administrator, never through MQSET";
    // Two integer selectors with one value, then character data of 5 characters where the
    // attribute takes MQ_TRIGGER_DATA_LENGTH. Each array has to be long enough for its selectors,
    // and each has a reason of its own.
    EXPECT_EQ(set(o, {MQIA_INHIBIT_GET, MQIA_INHIBIT_PUT}, {0}), Failed(MQRC_INT_ATTR_COUNT_ERROR));
    EXPECT_EQ(set(o, {MQCA_TRIGGER_DATA}, {}, "short"), Failed(MQRC_CHAR_ATTR_LENGTH_ERROR));
    EXPECT_EQ(set(no_set, {MQIA_INHIBIT_GET}, {0}), Failed(MQRC_NOT_OPEN_FOR_SET));
    EXPECT_EQ(Inq(hconn_, o, {MQIA_INHIBIT_GET, MQIA_INHIBIT_PUT}, 2, 0).ints,
              (std::vector<MQLONG>{MQQA_GET_ALLOWED, MQQA_PUT_ALLOWED}))
        << "a refused MQSET changes nothing, not even the InhibitPut beside the trigger depth";
    EXPECT_EQ(PutMsg(hconn_, o, "still allowed"), kOk);
    EXPECT_EQ(Close(hconn_, &no_set), kOk);
}

// InhibitGet and InhibitPut are the queue's, kept by the store: every handle and connection
// meets them, and an administrator sees and changes them.
TEST_F(Conformance, InhibitedGetsAndPutsFailForEveryHandle) {
    MQHOBJ o = OpenQueue("q", kInOut | MQOO_SET | MQOO_INQUIRE | MQOO_BROWSE);
    const std::string name = last_queue_;
    ASSERT_EQ(PutMsg(hconn_, o, "before"), kOk);
    // Opened before the MQSET, to show that the queue's setting is looked at when the put is made
    // and not remembered from the open. It is opened on hconn_ too, so the other connection is
    // left for the thread further down.
    MQHOBJ held_by_uow = 0;
    ASSERT_EQ(Open(hconn_, name, kInOut, &held_by_uow), kOk);
    ASSERT_EQ(SetAttrs(hconn_, o, {MQIA_INHIBIT_PUT, MQIA_INHIBIT_GET},
                       {MQQA_PUT_INHIBITED, MQQA_GET_INHIBITED}),
              kOk);
    EXPECT_EQ(Inq(hconn_, o, {MQIA_INHIBIT_GET, MQIA_INHIBIT_PUT}, 2, 0).ints,
              (std::vector<MQLONG>{MQQA_GET_INHIBITED, MQQA_PUT_INHIBITED}));
    MQOD od = MQOD_DEFAULT;
    SetField(od.ObjectName, name);
    EXPECT_EQ(PutMsg(hconn_, o, "refused"), Failed(MQRC_PUT_INHIBITED));
    EXPECT_EQ(PutMsg(hconn_, held_by_uow, "refused"), Failed(MQRC_PUT_INHIBITED))
        << "a handle opened before the MQSET";
    EXPECT_EQ(Put1(hconn_, &od, "refused"), Failed(MQRC_PUT_INHIBITED));
    EXPECT_EQ(GetMsg(hconn_, o).rc, Failed(MQRC_GET_INHIBITED));
    EXPECT_EQ(GetMsg(hconn_, o, "", 0, 100, MQGMO_BROWSE_FIRST).rc, Failed(MQRC_GET_INHIBITED))
        << "browsing is getting, for InhibitGet";

    // Another connection meets them too.
    std::thread other_thread([&] {
        MQHCONN other = 0;
        MQHOBJ h = 0;
        EXPECT_EQ(Conn(SuiteQMgr(), &other), kOk);
        EXPECT_EQ(Open(other, name, kInOut, &h), kOk) << "MQOPEN is not inhibited";
        EXPECT_EQ(PutMsg(other, h, "refused"), Failed(MQRC_PUT_INHIBITED));
        EXPECT_EQ(GetMsg(other, h).rc, Failed(MQRC_GET_INHIBITED));
        EXPECT_EQ(Disc(&other), kOk);
    });
    other_thread.join();

    zotmq::QueueInfo info;
    ASSERT_TRUE(zotmq::admin::ShowQueue(SuiteQMgr(), name, &info).ok());
    EXPECT_TRUE(info.attrs.inhibit_get && info.attrs.inhibit_put) << "the store keeps them";
    // Only inhibit_get is set in the change, so inhibit_put stays as the MQSET left it. What a
    // program set through MQSET, an administrator can undo, and the handles that are already open
    // follow at once.
    zotmq::admin::QueueChange allow_get;
    allow_get.inhibit_get = false;
    ASSERT_TRUE(zotmq::admin::AlterQueue(SuiteQMgr(), name, allow_get, nullptr).ok());
    const Got got = GetMsg(hconn_, o);
    EXPECT_EQ(got.rc, kOk);
    EXPECT_EQ(got.data, "before") << "nothing refused reached the queue";
    EXPECT_EQ(PutMsg(hconn_, o, "refused"), Failed(MQRC_PUT_INHIBITED)) << "puts stay inhibited";
    ASSERT_EQ(SetAttrs(hconn_, o, {MQIA_INHIBIT_PUT}, {MQQA_PUT_ALLOWED}), kOk);
    EXPECT_EQ(PutMsg(hconn_, o, "after"), kOk);
    EXPECT_EQ(Close(hconn_, &held_by_uow), kOk);
}

// A get waiting when its queue becomes get-inhibited, by another connection's MQSET or by an
// administrator, is woken and answers 2016, as is a browse waiting past its cursor; once gets
// are allowed again the message is there for them.
TEST_F(Conformance, AWaitingGetAnswers2016WhenItsQueueBecomesGetInhibited) {
    MQHOBJ o = OpenQueue("q", MQOO_OUTPUT | MQOO_SET);
    const std::string queue = last_queue_;
    ASSERT_EQ(PutMsg(hconn_, o, "seen"), kOk);
    struct Case {
        const char* what;
        bool by_admin;
        MQLONG options;
    };
    const Case cases[] = {
        {"a get, inhibited by MQSET", false, 0},
        {"a get, inhibited by an administrator", true, MQGMO_SYNCPOINT},
        {"a browse past its cursor, inhibited by MQSET", false, MQGMO_BROWSE_NEXT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Got got;
        std::thread getter([&] {
            MQHCONN h = 0;
            ASSERT_EQ(Conn(SuiteQMgr(), &h).cc, MQCC_OK);
            MQHOBJ in = 0;
            ASSERT_EQ(Open(h, queue, MQOO_INPUT_SHARED | MQOO_BROWSE, &in), kOk);
            // The browse's cursor past the one message, so that its wait is past the head.
            if (c.options & MQGMO_BROWSE_NEXT) {
                EXPECT_EQ(GetMsg(h, in, "", 0, 100, c.options).data, "seen");
            }
            // Neither kind of get may be satisfied by "seen": the get asks for a MsgId that no
            // message has, and the browse has its cursor past the only message. Without a wakeup
            // they would sit out the 50 seconds and answer 2033, so the 2016 has to come from the
            // change of the queue.
            const MQLONG wait_ms = 50000;
            got = GetMsg(h, in, c.options & MQGMO_BROWSE_NEXT ? "" : "NONE", wait_ms, 100, c.options);
            Disc(&h);
        });
        // Noted here and checked only after the join, as nothing may leave the loop's body while
        // the getter is still running. The inhibit must come after the wait has begun, or the get
        // would be refused at its start.
        const bool waiting = AwaitWaitingGet(queue);
        if (c.by_admin) {
            zotmq::admin::QueueChange inhibit;
            inhibit.inhibit_get = true;
            EXPECT_TRUE(zotmq::admin::AlterQueue(SuiteQMgr(), queue, inhibit, nullptr).ok());
        } else {
            EXPECT_EQ(SetAttrs(hconn_, o, {MQIA_INHIBIT_GET}, {MQQA_GET_INHIBITED}), kOk);
        }
        getter.join();
        EXPECT_TRUE(waiting);
        EXPECT_EQ(got.rc, Failed(MQRC_GET_INHIBITED));
        // Allowed again before the next round, whose getter could not begin to wait otherwise, and
        // before the get at the end that looks for the message.
        ASSERT_EQ(SetAttrs(hconn_, o, {MQIA_INHIBIT_GET}, {MQQA_GET_ALLOWED}), kOk);
    }
    MQHOBJ in = 0;
    ASSERT_EQ(Open(hconn_, queue, MQOO_INPUT_SHARED, &in), kOk);
    EXPECT_EQ(GetMsg(hconn_, in).data, "seen") << "nothing was taken while inhibited";
}

TEST_F(Conformance, CallsOfFeaturesNotOfferedAnswer2298AndSaySoOnce) {
    // Said on the library's sink, which a host may take over: nothing then reaches stderr.
    std::mutex said_mu;
    std::string said;
    // The lambda writes to `said` and `said_mu`, which are locals of this test, so the sink that
    // was there before has to be put back before they go. The lock is there because the library
    // may call the sink from any thread.
    const zotmq::admin::DiagnosticSink previous =
        zotmq::admin::SetDiagnosticSink([&](const std::string& line) {
            std::lock_guard<std::mutex> lock(said_mu);
            said += line + "\n";
        });
    ::testing::internal::CaptureStderr();
    MQHMSG hmsg = 0;
    MQHOBJ hsub = 0;
    MQHOBJ hobj = MQHO_NONE;
    MQLONG type = 0;
    MQLONG length = 0;
    char buffer[8];
    const std::vector<std::pair<const char*, std::function<void(Rc*)>>> calls = {
        {"MQCRTMH", [&](Rc* r) { MQCRTMH(hconn_, nullptr, &hmsg, &r->cc, &r->reason); }},
        {"MQDLTMH", [&](Rc* r) { MQDLTMH(hconn_, &hmsg, nullptr, &r->cc, &r->reason); }},
        {"MQSETMP", [&](Rc* r) {
             MQSETMP(hconn_, hmsg, nullptr, nullptr, nullptr, 0, 0, nullptr, &r->cc, &r->reason);
         }},
        {"MQINQMP", [&](Rc* r) {
             MQINQMP(hconn_, hmsg, nullptr, nullptr, nullptr, &type, sizeof buffer, buffer,
                     &length, &r->cc, &r->reason);
         }},
        {"MQBUFMH", [&](Rc* r) {
             MQBUFMH(hconn_, hmsg, nullptr, nullptr, sizeof buffer, buffer, &length, &r->cc,
                     &r->reason);
         }},
        {"MQSUB", [&](Rc* r) { MQSUB(hconn_, nullptr, &hobj, &hsub, &r->cc, &r->reason); }},
        {"MQCB", [&](Rc* r) {
             MQCB(hconn_, 0, nullptr, hobj, nullptr, nullptr, &r->cc, &r->reason);
         }},
        {"MQCTL", [&](Rc* r) { MQCTL(hconn_, 0, nullptr, &r->cc, &r->reason); }},
    };
    for (const auto& [verb, call] : calls) {
        // Each verb is called twice: both calls have to answer 2298, while the line on the sink
        // may appear once only.
        for (int i = 0; i < 2; ++i) {
            Rc r;
            call(&r);
            EXPECT_EQ(r, Failed(MQRC_FUNCTION_NOT_SUPPORTED)) << verb;
        }
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    zotmq::admin::SetDiagnosticSink(previous);
    for (const auto& [verb, call] : calls) {
        const std::string line = std::string("libmqm: ") + verb + " is not supported";
        // The second search starts one character after the first hit and so finds only a further
        // line. If the first search found nothing, npos + 1 is 0, and the second finds nothing
        // either; the check before it has then already failed.
        const size_t first = said.find(line);
        EXPECT_NE(first, std::string::npos) << verb;
        EXPECT_EQ(said.find(line, first + 1), std::string::npos) << verb << " said once";
    }
    // The two handles started at 0. The refused calls still write the unusable value into them, so
    // a program that overlooks the reason does not go on with something that looks unset or valid.
    EXPECT_EQ(hmsg, MQHM_UNUSABLE_HMSG);
    EXPECT_EQ(hsub, MQHO_UNUSABLE_HOBJ);
}

// Opens MQ's default model queue with DynamicQName `pattern`; the made name in *made.
Rc OpenModel(MQHCONN h, const std::string& pattern, MQLONG options, MQHOBJ* o,
             std::string* made = nullptr) {
    // MQOPEN replaces the model's name in ObjectName by the name of the queue it made, and that is
    // read back into *made. After a failed open *made holds whatever the MQOD has, so it means
    // something only when the result is kOk.
    Rc r;
    MQOD od = MQOD_DEFAULT;
    SetField(od.ObjectName, "SYSTEM.DEFAULT.MODEL.QUEUE");
    SetField(od.DynamicQName, pattern);
    MQOPEN(h, &od, options, o, &r.cc, &r.reason);
    if (made != nullptr) *made = Field(od.ObjectName, MQ_Q_NAME_LENGTH);
    return r;
}

// A handle left open on a temporary queue that its maker deleted counts on no queue made again
// under the same name: its close lowers nothing of the new queue's.
TEST_F(Conformance, AHandleOnADeletedQueueNeverCountsOnOneDefinedAgainUnderItsName) {
    // The name is recorded but not defined, because the model queue is to make it. It goes into
    // DynamicQName without an asterisk, so both opens make a queue of exactly this name.
    const std::string name = NewQueue("again", false);
    MQHOBJ made = 0, stale = 0, remade = 0, fresh = 0;
    ASSERT_EQ(OpenModel(hconn_, name, kInOut, &made), kOk);
    ASSERT_EQ(Open(hconn_, name, MQOO_OUTPUT, &stale), kOk);
    ASSERT_EQ(Close(hconn_, &made), kOk) << "deletes the queue under the other handle";
    ASSERT_EQ(OpenModel(hconn_, name, kInOut, &remade), kOk);
    ASSERT_EQ(Open(hconn_, name, MQOO_OUTPUT, &fresh), kOk);
    // If the close were counted against the name, open_output would go from 2 to 1 here, although
    // `remade` and `fresh` are both still open.
    EXPECT_EQ(Close(hconn_, &stale), kOk);
    const zotmq::QueueActivity a = ActivityOf(name);
    EXPECT_EQ(a.open_input, 1);
    EXPECT_EQ(a.open_output, 2) << "the new queue's own handles, both still open";
    EXPECT_EQ(Close(hconn_, &fresh), kOk);
    EXPECT_EQ(Close(hconn_, &remade), kOk);
}

TEST_F(Conformance, ModelQueueMakesTemporaryQueuesThatGoAtClose) {
    MQHOBJ first = 0;
    MQHOBJ second = 0;
    std::string name1, name2;
    ASSERT_EQ(OpenModel(hconn_, "ZOT.TMP.*", kInOut | MQOO_INQUIRE, &first, &name1), kOk);
    ASSERT_EQ(OpenModel(hconn_, "ZOT.TMP.*", kInOut, &second, &name2), kOk);
    // rfind with a start of 0 looks only at the beginning, so this is a test for the prefix.
    // "ZOT.TMP." has 8 characters; a longer name means that something was put in place of the
    // asterisk.
    EXPECT_EQ(name1.rfind("ZOT.TMP.", 0), 0u) << name1;
    EXPECT_GT(name1.size(), 8u) << "the * is made unique";
    EXPECT_NE(name1, name2);

    MQHOBJ by_name = 0;
    ASSERT_EQ(Open(hconn_, name1, kInOut, &by_name), kOk) << "the made queue opens by its name";
    ASSERT_EQ(PutMsg(hconn_, first, "reply"), kOk);
    EXPECT_EQ(GetMsg(hconn_, by_name).data, "reply");
    MQMD md = MQMD_DEFAULT;
    MQPMO pmo = MQPMO_DEFAULT;
    // A temporary dynamic queue goes with the handle that made it, so a message meant to survive
    // has no place there. A put that asks for persistence is refused instead of being stored as
    // not persistent.
    md.Persistence = MQPER_PERSISTENT;
    Rc r;
    MQPUT(hconn_, first, &md, &pmo, 1, "p", &r.cc, &r.reason);
    EXPECT_EQ(r, Failed(MQRC_PERSISTENT_NOT_ALLOWED));
    const Inquiry q = Inq(hconn_, first, {MQIA_DEFINITION_TYPE, MQIA_Q_TYPE}, 2, 0);
    EXPECT_EQ(q.ints, (std::vector<MQLONG>{MQQDT_TEMPORARY_DYNAMIC, MQQT_LOCAL}));

    MQHOBJ copy = by_name;
    MQCLOSE(hconn_, &copy, MQCO_DELETE, &r.cc, &r.reason);
    EXPECT_EQ(r, Failed(MQRC_OPTION_NOT_VALID_FOR_TYPE)) << "only the handle that made it";
    ASSERT_EQ(PutMsg(hconn_, first, "left on it"), kOk);
    // A plain close on the making handle deletes the queue although there is a message on it and
    // another handle is open. That handle stays a valid handle, and its calls say that the queue
    // was deleted.
    EXPECT_EQ(Close(hconn_, &first), kOk);
    EXPECT_EQ(GetMsg(hconn_, by_name).rc, Failed(MQRC_Q_DELETED)) << "gone with its message";
    Close(hconn_, &by_name);
    MQCLOSE(hconn_, &second, MQCO_DELETE_PURGE, &r.cc, &r.reason);
    EXPECT_EQ(r, kOk) << "the delete options on the handle that made it";

    // A connection's temporary queues go when it disconnects; another connection's handle on
    // one then answers 2052.
    std::promise<std::string> made;
    // The two promises put the threads in step. `made` brings the name of the queue over to this
    // thread, and `opened` keeps the other thread from disconnecting until this one has its
    // handle; otherwise the queue could be gone before the open.
    std::promise<void> opened;
    std::thread other_thread([&] {
        MQHCONN other = 0;
        MQHOBJ o = 0;
        std::string name;
        EXPECT_EQ(Conn(SuiteQMgr(), &other), kOk);
        EXPECT_EQ(OpenModel(other, "ZOT.TMP.*", kInOut, &o, &name), kOk);
        made.set_value(name);
        opened.get_future().wait();
        EXPECT_EQ(Disc(&other), kOk);
    });
    const std::string theirs = made.get_future().get();
    zotmq::QueueInfo info;
    EXPECT_TRUE(zotmq::admin::ShowQueue(SuiteQMgr(), theirs, &info).ok()) << theirs;
    MQHOBJ on_theirs = 0;
    EXPECT_EQ(Open(hconn_, theirs, kInOut | MQOO_BROWSE, &on_theirs), kOk);
    opened.set_value();
    other_thread.join();
    EXPECT_FALSE(zotmq::admin::ShowQueue(SuiteQMgr(), theirs, &info).ok())
        << theirs << " is gone at the disconnect";
    EXPECT_EQ(GetMsg(hconn_, on_theirs).rc, Failed(MQRC_Q_DELETED));
    EXPECT_EQ(GetMsg(hconn_, on_theirs, "", 0, 100, MQGMO_BROWSE_FIRST).rc,
              Failed(MQRC_Q_DELETED));
    Close(hconn_, &on_theirs);

    MQOD model_od = MQOD_DEFAULT;
    SetField(model_od.ObjectName, "SYSTEM.DEFAULT.MODEL.QUEUE");
    SetField(model_od.DynamicQName, "ZOT.TMP.*");
    // The model queue would make a queue for an open, but MQPUT1 leaves no handle, and the
    // temporary queue would go again at once with the message on it.
    EXPECT_EQ(Put1(hconn_, &model_od, "never"), Failed(MQRC_Q_TYPE_ERROR))
        << "MQPUT1 makes no dynamic queue";

    // A broken connection's temporary queues go when it is done with (its MQDISC).
    std::string broken_ones;
    std::thread([&] {
        MQHCONN h = 0;
        MQHOBJ o = 0;
        ASSERT_EQ(Conn(SuiteQMgr(), &h), kOk);
        ASSERT_EQ(OpenModel(h, "ZOT.BROKEN.*", kInOut, &o, &broken_ones), kOk);
        ASSERT_EQ(PutMsg(h, o, "on it"), kOk);
        ASSERT_TRUE(zotmq::testing::BreakConnection(h));
        EXPECT_EQ(Disc(&h), Failed(MQRC_CONNECTION_BROKEN));
    }).join();
    EXPECT_FALSE(zotmq::admin::ShowQueue(SuiteQMgr(), broken_ones, &info).ok())
        << broken_ones << " outlived its broken connection";

    // The asterisk may stand only at the end of the pattern and needs something before it. In the
    // fourth row 34 characters come before it, which leaves 48 - 34 = 14 for the unique part, too
    // few. The last row has a prefix that is not a valid name.
    const struct {
        const char* pattern;
        MQLONG reason;
    } bad[] = {
        {"ZOT.*.TMP", MQRC_DYNAMIC_Q_NAME_ERROR},
        {"*", MQRC_DYNAMIC_Q_NAME_ERROR},
        {"", MQRC_DYNAMIC_Q_NAME_ERROR},
        {"ZOT.THIRTY.FOUR.CHARACTERS.PREFIX.*", MQRC_DYNAMIC_Q_NAME_ERROR},
        {"BAD NAME*", MQRC_DYNAMIC_Q_NAME_ERROR},
    };
    for (const auto& c : bad) {
        MQHOBJ o = 0;
        EXPECT_EQ(OpenModel(hconn_, c.pattern, kInOut, &o), Failed(c.reason)) << c.pattern;
    }
}

// Peers are this suite's own MQI program (mqi_peer.cpp), which reaches the same store through the
// environment it inherits.
class SeveralProcesses : public Conformance {
protected:
    // GTEST_SKIP returns from here before the connect is made. TearDown still runs after a skip,
    // so it asks IsSkipped first, as there is no connection to end.
    void SetUp() override {
        if (!StoreIsSharedBetweenProcesses()) GTEST_SKIP() << "the in-process store is private to each process";
        Conformance::SetUp();
    }
    void TearDown() override {
        if (!IsSkipped()) Conformance::TearDown();
    }
    // Puts the path of the peer program in front of the arguments; the first of those is the role
    // it is to play, such as "take", "put" or "hold". The caller owns the child and reads its
    // output line by line, which is how the tests know how far it has come.
    std::unique_ptr<testdata::Child> Start(std::vector<std::string> args) {
        args.insert(args.begin(), MQI_PEER);
        auto child = std::make_unique<testdata::Child>(args);
        EXPECT_TRUE(child->started());
        return child;
    }
    // One "stop" for each of `count` taking peers, after what the queue holds already.
    void PutStops(const std::string& queue, int count) {
        // The order of the queue is what makes this work: a stop that arrived before the last real
        // message could end a peer while there is still something to take. With fewer stops than
        // peers one of them would go without.
        MQHOBJ o = 0;
        ASSERT_EQ(Open(hconn_, queue, MQOO_OUTPUT, &o), kOk);
        for (int i = 0; i < count; ++i) ASSERT_EQ(PutMsg(hconn_, o, "stop"), kOk);
    }
    // What a taking peer reported ("took DATA" lines) until its output ended, counted by
    // "tag:number"; false when a message it took was not whole.
    static bool Took(testdata::Child& getter, std::map<std::string, int>* taken) {
        // Adds to the map without clearing it, so the reports of several peers can be collected in
        // one: a count above 1 is a message taken twice, whether by one process or by two. The 5
        // is the length of "took ". A line that begins otherwise counts as a failure as well.
        std::string line;
        while (getter.ReadLine(&line)) {
            std::string tag;
            int n = 0;
            if (line.rfind("took ", 0) != 0 || !testdata::Parse(line.substr(5), &tag, &n)) return false;
            ++(*taken)[tag + ":" + std::to_string(n)];
        }
        return true;
    }
};

TEST_F(SeveralProcesses, GettersInSeveralProcessesTakeEachMessageExactlyOnce) {
    const std::string q = NewQueue("share");
    constexpr int kGetters = 3;
    constexpr int kPutters = 2;
    constexpr int kEach = 150;
    std::vector<std::unique_ptr<testdata::Child>> getters, putters;
    for (int i = 0; i < kGetters; ++i) getters.push_back(Start({"take", SuiteQMgr(), q}));
    for (int i = 0; i < kPutters; ++i)
        putters.push_back(Start({"put", SuiteQMgr(), q, "p" + std::to_string(i), std::to_string(kEach)}));
    // Wait returns the exit code, so a putter that failed is noticed here and not only later as a
    // lack of messages.
    for (auto& p : putters) EXPECT_EQ(p->Wait(), 0);
    // Once the putters are done, so that every stop comes after all of their messages.
    ASSERT_NO_FATAL_FAILURE(PutStops(q, kGetters));
    std::map<std::string, int> taken;
    for (auto& g : getters) {
        EXPECT_TRUE(Took(*g, &taken)) << "a message was not whole";
        EXPECT_EQ(g->Wait(), 0);
    }
    // Two putters with 150 messages each make 300 different keys, from "p0:0" to "p1:149". The
    // size of the map shows losses and the counts in it show duplicates.
    EXPECT_EQ(taken.size(), static_cast<size_t>(kPutters * kEach)) << "lost messages";
    for (const auto& [key, count] : taken) EXPECT_EQ(count, 1) << "taken more than once: " << key;
}

TEST_F(SeveralProcesses, EveryReturnedPersistentPutSurvivesAPutterKilledWithSigkill) {
    const std::string q = NewQueue("kill");
    constexpr int kSteady = 200;
    std::vector<std::unique_ptr<testdata::Child>> steady;
    for (int i = 0; i < 2; ++i)
        steady.push_back(Start({"put", SuiteQMgr(), q, "s" + std::to_string(i), std::to_string(kSteady)}));
    // Kill a putter at a different moment each round while the steady ones go on.
    std::map<std::string, int> reported;  // tag -> puts whose MQPUT returned
    for (int round = 0; round < 4; ++round) {
        const std::string tag = "k" + std::to_string(round);
        auto victim = Start({"put", SuiteQMgr(), q, tag, "1000000"});
        std::string line;
        // Counts the lines of the victim, one for each MQPUT that returned. The kill follows after
        // 10, 27, 44 and 61 lines and a pause of 0, 250, 500 and 750 microseconds, so that it
        // falls on different moments of a put. The putter is told to make a million, far more than
        // it gets to.
        int done = 0;
        while (done < 10 + round * 17 && victim->ReadLine(&line)) ++done;
        std::this_thread::sleep_for(std::chrono::microseconds(250 * round));
        // Lines that the victim wrote before it died can still be read afterwards, and the loop
        // that follows counts them. Without it, puts that had returned would go unreported and the
        // upper bound at the end would fail.
        victim->Kill();
        while (victim->ReadLine(&line)) ++done;
        // A child ended by a signal is reported as 128 plus the number of the signal, as a shell
        // does it; for SIGKILL, which is 9, that is 137. Another value would mean that the putter
        // ended by itself before the kill.
        EXPECT_EQ(victim->Wait(), 128 + SIGKILL);
        reported[tag] = done;
    }
    for (auto& p : steady) EXPECT_EQ(p->Wait(), 0);
    for (int i = 0; i < 2; ++i) reported["s" + std::to_string(i)] = kSteady;

    // The killed processes left the queue usable: a new process takes everything.
    auto getter = Start({"take", SuiteQMgr(), q});
    ASSERT_NO_FATAL_FAILURE(PutStops(q, 1));
    std::map<std::string, int> taken;
    ASSERT_TRUE(Took(*getter, &taken)) << "a message is not whole";
    EXPECT_EQ(getter->Wait(), 0);
    std::map<std::string, std::vector<int>> present;
    // The key is taken apart again at its colon: "k2:17" adds 17 to the numbers present for "k2".
    // The numbers come in the order of the text keys, where 10 stands before 2, so they are sorted
    // before they are checked.
    for (const auto& [key, count] : taken) {
        EXPECT_EQ(count, 1) << "there twice: " << key;
        const size_t colon = key.find(':');
        present[key.substr(0, colon)].push_back(std::stoi(key.substr(colon + 1)));
    }
    for (const auto& [tag, count] : reported) {
        SCOPED_TRACE(tag);
        std::vector<int> nums = present[tag];
        std::sort(nums.begin(), nums.end());
        // Each MQPUT that returned is there once; one cut off between its commit and its report
        // may be there as well.
        ASSERT_GE(nums.size(), static_cast<size_t>(count));
        // With 27 lines read there may be 27 messages or 28, and their numbers have to run from 0
        // to 26 or to 27 without a gap. A gap would be a put that returned and was lost, with a
        // later one kept.
        ASSERT_LE(nums.size(), static_cast<size_t>(count) + 1);
        for (size_t i = 0; i < nums.size(); ++i) EXPECT_EQ(nums[i], static_cast<int>(i));
    }
}


TEST_F(SeveralProcesses, MessagesHeldByAProcessKilledWithSigkillComeBackInOrder) {
    const std::string q = NewQueue("held");
    MQHOBJ o = 0;
    ASSERT_EQ(Open(hconn_, q, kInOut, &o), kOk);
    for (const char* d : {"h1", "h2", "h3"}) ASSERT_EQ(PutMsg(hconn_, o, d), kOk);
    auto holder = Start({"hold", SuiteQMgr(), q, "2"});
    std::string line;
    // Both lines are awaited before this process gets anything. The peer reports a message once it
    // holds it, so after the second line "h1" and "h2" are certain to be held, and the get below
    // cannot take one of them first.
    ASSERT_TRUE(holder->ReadLine(&line));
    EXPECT_EQ(line, "held h1");
    ASSERT_TRUE(holder->ReadLine(&line));
    EXPECT_EQ(line, "held h2");
    EXPECT_EQ(GetMsg(hconn_, o).data, "h3") << "held messages are not offered while it lives";
    holder->Kill();
    EXPECT_EQ(holder->Wait(), 128 + SIGKILL);
    // The next get finds them again (the PostgreSQL server needs a moment to end the backend).
    EXPECT_EQ(GetMsg(hconn_, o, "", 30000).data, "h1");
    EXPECT_EQ(GetMsg(hconn_, o).data, "h2");
    EXPECT_EQ(GetMsg(hconn_, o).rc, Failed(MQRC_NO_MSG_AVAILABLE)) << "each once";
}

// A temporary queue whose process died goes with its messages once another process looks for a
// message and finds none (the PostgreSQL server needs a moment to end the backend).
TEST_F(SeveralProcesses, TemporaryQueuesOfAProcessKilledWithSigkillGo) {
    auto maker = Start({"model", SuiteQMgr(), "SYSTEM.DEFAULT.MODEL.QUEUE", "ZOT.DIES.*"});
    std::string line;
    ASSERT_TRUE(maker->ReadLine(&line));
    ASSERT_EQ(line.rfind("made ZOT.DIES.", 0), 0u) << line;
    // The peer reports "made " and the name of its queue; 5 is the length of the word with its
    // blank.
    const std::string theirs = line.substr(5);
    MQHOBJ on_theirs = 0;
    ASSERT_EQ(Open(hconn_, theirs, kInOut, &on_theirs), kOk);
    ASSERT_EQ(PutMsg(hconn_, on_theirs, "left"), kOk);
    maker->Kill();
    EXPECT_EQ(maker->Wait(), 128 + SIGKILL);

    // The fruitless gets go to a queue of their own and not to the dead process's: what clears up
    // is any get in another process that finds nothing. Each round waits 200 milliseconds on the
    // empty queue and then asks whether the temporary queue is still known, for up to 30 seconds.
    MQHOBJ empty = OpenQueue("empty");
    zotmq::QueueInfo info;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool gone = false;
    while (!gone && std::chrono::steady_clock::now() < deadline) {
        EXPECT_EQ(GetMsg(hconn_, empty, "", 200).rc, Failed(MQRC_NO_MSG_AVAILABLE));
        gone = !zotmq::admin::ShowQueue(SuiteQMgr(), theirs, &info).ok();
    }
    ASSERT_TRUE(gone) << theirs << " outlived its process";
    // The handle opened while the maker lived stays open, and it answers 2052 for puts as well as
    // for gets. The message left on the queue went with it.
    EXPECT_EQ(GetMsg(hconn_, on_theirs).rc, Failed(MQRC_Q_DELETED));
    EXPECT_EQ(PutMsg(hconn_, on_theirs, "late"), Failed(MQRC_Q_DELETED));
    Close(hconn_, &on_theirs);
}

// Another process's handles count in MQINQ and the queue's status while it lives, and no longer
// once it is killed (on PostgreSQL, once the server has ended its backend).
TEST_F(SeveralProcesses, HandlesOfAnotherProcessCountUntilItIsKilled) {
    const std::string q = NewQueue("opens");
    auto opener = Start({"open", SuiteQMgr(), q});
    std::string line;
    ASSERT_TRUE(opener->ReadLine(&line));
    ASSERT_EQ(line.rfind("open ", 0), 0u) << line;
    const int64_t their_pid = std::stoll(line.substr(5));
    MQHOBJ mine = 0;
    ASSERT_EQ(Open(hconn_, q, MQOO_INPUT_SHARED | MQOO_INQUIRE, &mine), kOk);
    // Asks the queue manager anew on each call, so that the wait further down sees the counts
    // change. The handle it asks through counts as one of the inputs itself.
    const auto counts = [&] {
        const Inquiry i = Inq(hconn_, mine, {MQIA_OPEN_INPUT_COUNT, MQIA_OPEN_OUTPUT_COUNT}, 2, 0);
        EXPECT_EQ(i.rc, kOk);
        return i.ints;
    };
    EXPECT_EQ(counts(), (std::vector<MQLONG>{2, 2})) << "its input and two outputs, and my input";
    zotmq::QueueActivity a = ActivityOf(q);
    EXPECT_EQ(a.open_input, 2);
    EXPECT_EQ(a.open_output, 2);
    // The order in which the openers are listed is not fixed, so they are put into a map by
    // process before they are compared. The peer holds one input and two outputs, this process one
    // input.
    std::map<int64_t, std::pair<int32_t, int32_t>> by_pid;
    for (const zotmq::QueueOpener& o : a.openers) by_pid[o.pid] = {o.input, o.output};
    EXPECT_EQ(by_pid, (std::map<int64_t, std::pair<int32_t, int32_t>>{{their_pid, {1, 2}}, {getpid(), {1, 0}}}));

    opener->Kill();
    EXPECT_EQ(opener->Wait(), 128 + SIGKILL);
    EXPECT_TRUE(zottest::WaitUntil([&] { return counts() == std::vector<MQLONG>{1, 0}; },
                                   "MQINQ no longer counts the killed process's handles"));
    a = ActivityOf(q);
    EXPECT_EQ(a.open_input, 1);
    EXPECT_EQ(a.open_output, 0);
    ASSERT_EQ(a.openers.size(), 1u);
    EXPECT_EQ(a.openers[0].pid, getpid());
    EXPECT_EQ(Close(hconn_, &mine), kOk);
}

// Another process's open handles keep its queue from being deleted, with the message on it,
// until it closes them or is killed (on PostgreSQL, until the server has ended its backend).
TEST_F(SeveralProcesses, AQueueOpenInAnotherProcessIsDeletedOnlyOnceItsHandlesAreGone) {
    for (const bool kill : {false, true}) {
        SCOPED_TRACE(kill ? "killed" : "closed");
        const std::string q = NewQueue("delopen");
        ASSERT_NO_FATAL_FAILURE(PutOne(q, "stays"));
        auto opener = Start({"open", SuiteQMgr(), q});
        std::string line;
        ASSERT_TRUE(opener->ReadLine(&line));
        ASSERT_EQ(line.rfind("open ", 0), 0u) << line;
        int64_t removed = -1;
        zotmq::QueueActivity open;
        const zotmq::admin::Outcome refused = zotmq::admin::DeleteQueue(SuiteQMgr(), q, true, &removed, &open);
        EXPECT_EQ(refused.status, zotmq::Status::InUse) << refused.error;
        ASSERT_EQ(open.openers.size(), 1u);
        EXPECT_EQ(open.openers[0].pid, std::stoll(line.substr(5)));
        // The one opener listed has three handles: one for input and two for output, as the "open"
        // peer makes them in HandlesOfAnotherProcessCountUntilItIsKilled.
        EXPECT_EQ(open.openers[0].input + open.openers[0].output, 3);
        EXPECT_EQ(DepthOf(q), 1) << "the queue and its message stay";
        if (kill) {
            opener->Kill();
            EXPECT_EQ(opener->Wait(), 128 + SIGKILL);
        } else {
            // The signal asks the peer to close its handles, and its line "closed" says that it
            // has. Without waiting for the line the test would not know whether the handles were
            // still open.
            opener->Signal(SIGUSR1);
            ASSERT_TRUE(opener->ReadLine(&line));
            ASSERT_EQ(line, "closed");
        }
        // Declared outside the lambda so that the outcome of the last try is there for the message
        // when the wait gives up. The delete is tried again until it succeeds, and `removed` is
        // set by the try that did.
        zotmq::admin::Outcome deleted;
        EXPECT_TRUE(zottest::WaitUntil(
            [&] { return (deleted = zotmq::admin::DeleteQueue(SuiteQMgr(), q, true, &removed)).ok(); },
            "the queue is deleted once the other process's handles are gone"))
            << deleted.error;
        EXPECT_EQ(removed, 1);
    }
}

// A process killed with a queue open and messages put to it in a unit of work keeps no one
// from purging it: its handles stop counting and its unit of work is backed out first (on
// PostgreSQL, once the server has ended its backend). While it lives, the purge is refused.
TEST_F(SeveralProcesses, AQueueIsPurgedOnceTheProcessThatHeldItIsKilled) {
    const std::string q = NewQueue("purgekill");
    ASSERT_NO_FATAL_FAILURE(PutOne(q, "committed"));
    auto putter = Start({"putsp", SuiteQMgr(), q, "3"});
    std::string line;
    // The three lines are awaited so that all the puts are in the unit of work before the purge is
    // tried. Nothing commits them, and the peer stays alive with its handle open.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(putter->ReadLine(&line));
        EXPECT_EQ(line, "put " + std::to_string(i));
    }
    int64_t removed = -1;
    // The peer has both a handle open and uncommitted messages. The answer is that the queue is in
    // use, so the open handle is reported before the messages. The depth of 4 that follows is the
    // committed message and the three puts of the peer.
    const zotmq::admin::Outcome refused = zotmq::admin::PurgeQueue(SuiteQMgr(), q, &removed);
    EXPECT_EQ(refused.status, zotmq::Status::InUse) << refused.error;
    EXPECT_EQ(DepthOf(q), 4) << "nothing is removed while it lives";
    putter->Kill();
    EXPECT_EQ(putter->Wait(), 128 + SIGKILL);
    zotmq::admin::Outcome purged;
    EXPECT_TRUE(zottest::WaitUntil([&] { return (purged = zotmq::admin::PurgeQueue(SuiteQMgr(), q, &removed)).ok(); },
                                   "the queue is purged once the process that held it is gone"))
        << purged.error;
    EXPECT_EQ(removed, 1) << "the committed message; the dead process's puts were backed out";
    EXPECT_EQ(DepthOf(q), 0);
}

TEST_F(SeveralProcesses, MessagesPutUnderSyncpointByAProcessKilledWithSigkillAreGone) {
    const std::string q = NewQueue("putkill", false);
    // A maximum of 3 is just what the peer puts, so its uncommitted messages alone fill the queue
    // and the next put shows whether they still count.
    ASSERT_NO_FATAL_FAILURE(DefineWithDepth(q, 3));
    auto putter = Start({"putsp", SuiteQMgr(), q, "3"});
    std::string line;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(putter->ReadLine(&line));
        EXPECT_EQ(line, "put " + std::to_string(i));
    }
    MQHOBJ o = 0;
    ASSERT_EQ(Open(hconn_, q, kInOut, &o), kOk);
    EXPECT_EQ(GetMsg(hconn_, o).rc, Failed(MQRC_NO_MSG_AVAILABLE));
    EXPECT_EQ(PutMsg(hconn_, o, "mine"), Failed(MQRC_Q_FULL)) << "its puts fill the queue while it lives";
    putter->Kill();
    EXPECT_EQ(putter->Wait(), 128 + SIGKILL);
    // A put that finds the queue full backs out the dead process's unit of work (once the
    // PostgreSQL server has ended its backend).
    Rc put = PutMsg(hconn_, o, "mine");
    // Only a full queue is tried again, every 20 milliseconds for up to 30 seconds. Any other
    // answer ends the loop at once and is reported by the assertion after it.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         put == Failed(MQRC_Q_FULL) && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        put = PutMsg(hconn_, o, "mine");
    }
    ASSERT_EQ(put, kOk);
    EXPECT_EQ(GetMsg(hconn_, o).data, "mine");
    EXPECT_EQ(GetMsg(hconn_, o).rc, Failed(MQRC_NO_MSG_AVAILABLE)) << "nothing of the dead process's";
    EXPECT_EQ(DepthOf(q), 0);
}

}  // namespace
}  // namespace zotmq::test

namespace {
// Unless the environment chooses a store, the suite runs against the in-process one.
const bool kStoreChosen = [] {
    // The last argument of 0 leaves a value alone that the environment already has. This runs
    // while the static objects of the program are made, before main and so before any test
    // connects; the constant exists only to have it run.
    setenv("ZOTMQ_DATA", ":memory:", 0);
    return true;
}();
}  // namespace
