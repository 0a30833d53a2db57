// The queue handle cache: one MQOPEN per queue name, reopening after a reconnect, the open
// descriptor and options, and the failure texts.
#include <algorithm>
#include <atomic>
#include <set>
#include <cstring>
#include <thread>

#include "driver/link.h"
#include "tests/driver/driver_support.h"

namespace {

using namespace drvtest;

class QueueHandleCache : public DriverTest {};

const std::vector<std::string> kOpenFailed = {"ZOTComMQConnexion::GetQueueHandle failed\n"};

TEST_F(QueueHandleCache, SecondLookupIsServedWithoutOpening) {
    ConnexionPtr c = Connected();
    char q[] = "Q1";
    ClearCapture();
    mqt::Recorder rec;
    const long first = c->GetQueueHandle(Access::HConn(*c), q);
    ASSERT_NE(first, 0);
    EXPECT_EQ(Debugs(), (std::vector<std::string>{"\n-> ZOTComMQConnexion::GetQueueHandle \n",
                                                  "target queue is Q1\n",
                                                  "<- ZOTComMQConnexion::GetQueueHandle \n"}));
    const auto opens = rec.Calls(mqt::Verb::Open);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].options, 8218);
    ASSERT_TRUE(opens[0].od.has_value());
    const MQOD& od = *opens[0].od;
    EXPECT_EQ(std::string(od.StrucId, 4), "OD  ");
    EXPECT_EQ(od.Version, 1);
    EXPECT_EQ(od.ObjectType, 1);
    EXPECT_EQ(std::string(od.ObjectName, 48), std::string("Q1") + std::string(46, '\0'));
    EXPECT_EQ(std::string(od.ObjectQMgrName, 48), std::string(48, '\0'));
    EXPECT_EQ(std::string(od.DynamicQName, 48), std::string("AMQ.*") + std::string(43, '\0'));
    EXPECT_EQ(std::string(od.AlternateUserId, 12), std::string(12, '\0'));

    ClearCapture();
    // Another connection handle is served from the cache all the same: it is keyed by name.
    EXPECT_EQ(c->GetQueueHandle(Access::HConn(*c) + 1000, q), first);
    EXPECT_EQ(rec.Calls(mqt::Verb::Open).size(), 1u);
    EXPECT_EQ(Debugs(), (std::vector<std::string>{"\n-> ZOTComMQConnexion::GetQueueHandle \n",
                                                  "<- ZOTComMQConnexion::GetQueueHandle \n"}));
    EXPECT_TRUE(Traces().empty());
}

TEST_F(QueueHandleCache, WithoutADictionaryEveryLookupOpens) {
    ConnexionPtr c = Connected();
    delete Access::QueueDico(*c);
    Access::QueueDico(*c) = nullptr;
    char q[] = "Q1";
    mqt::Recorder rec;
    ClearCapture();
    const long a = c->GetQueueHandle(Access::HConn(*c), q);
    const long b = c->GetQueueHandle(Access::HConn(*c), q);
    EXPECT_NE(a, 0);
    EXPECT_NE(b, 0);
    EXPECT_NE(a, b);
    EXPECT_EQ(rec.Calls(mqt::Verb::Open).size(), 2u);
    const auto debugs = Debugs();
    EXPECT_EQ(std::count(debugs.begin(), debugs.end(), "target queue is Q1\n"), 2);
    EXPECT_EQ(c->ReOpenQueue(Access::HConn(*c), q, -1) != 0, true);
}

TEST_F(QueueHandleCache, FailedOpenStoresNothingAndTheNextLookupOpensAgain) {
    ConnexionPtr c = Connected();
    char q[] = "QNEW";
    ClearCapture();
    EXPECT_EQ(c->GetQueueHandle(Access::HConn(*c), q), 0);
    std::vector<std::string> expected = {"MQOPEN ended with reason code 2085\n"};
    expected.insert(expected.end(), kOpenFailed.begin(), kOpenFailed.end());
    EXPECT_EQ(Traces(), expected);
    // A failure skips the exit line.
    EXPECT_EQ(Debugs(), (std::vector<std::string>{"\n-> ZOTComMQConnexion::GetQueueHandle \n",
                                                  "target queue is QNEW\n"}));
    EXPECT_EQ(Access::CacheLocate(*c, "QNEW"), 0);

    ASSERT_TRUE(mqt::DefineQueue(kQM, "QNEW"));
    mqt::Recorder rec;
    const long h = c->GetQueueHandle(Access::HConn(*c), q);
    EXPECT_NE(h, 0);
    EXPECT_EQ(rec.Calls(mqt::Verb::Open).size(), 1u);
    EXPECT_EQ(Access::CacheLocate(*c, "QNEW"), h);
}

struct OpenOutcome {
    MQLONG CompCode;
    MQLONG Reason;
    bool Opens;
    std::vector<std::string> Traces;
};

// Reason first, then CompCode: a warning with no reason is an open handle.
TEST_F(QueueHandleCache, OpenResultIsJudgedByReasonThenCompCode) {
    const std::vector<OpenOutcome> cases = {
        {MQCC_WARNING, MQRC_NONE, true, {}},
        {MQCC_WARNING, MQRC_INCOMPLETE_MSG, false,
         {"MQOPEN ended with reason code 2242\n", "ZOTComMQConnexion::GetQueueHandle failed\n"}},
        {MQCC_FAILED, MQRC_NONE, false,
         {"unable to open queue for output\n", "ZOTComMQConnexion::GetQueueHandle failed\n"}},
        {MQCC_FAILED, MQRC_NOT_AUTHORIZED, false,
         {"MQOPEN ended with reason code 2035\n", "ZOTComMQConnexion::GetQueueHandle failed\n"}},
    };
    for (const OpenOutcome& c : cases) {
        ConnexionPtr conn = Connected();
        char q[] = "Q1";
        mqt::AddFault({.verb = mqt::Verb::Open, .comp_code = c.CompCode, .reason = c.Reason,
                       .after_work = c.Opens});
        ClearCapture();
        const long h = conn->GetQueueHandle(Access::HConn(*conn), q);
        EXPECT_EQ(h != 0, c.Opens) << c.CompCode << "/" << c.Reason;
        EXPECT_EQ(Traces(), c.Traces) << c.CompCode << "/" << c.Reason;
        EXPECT_EQ(Access::CacheLocate(*conn, "Q1"), c.Opens ? h : 0);
        // ReOpenQueue judges alike and writes the same texts.
        mqt::AddFault({.verb = mqt::Verb::Open, .comp_code = c.CompCode, .reason = c.Reason,
                       .after_work = c.Opens});
        ClearCapture();
        EXPECT_EQ(conn->ReOpenQueue(Access::HConn(*conn), q, 0) != 0, c.Opens);
        EXPECT_EQ(Traces(), c.Traces);
        mqt::ClearFaults();
    }
}

TEST_F(QueueHandleCache, LongNameReachesMqCutWhileTheCacheKeepsItWhole) {
    const std::string stem(48, 'L');
    ASSERT_TRUE(mqt::DefineQueue(kQM, stem));
    ConnexionPtr c = Connected();
    std::string a = stem + "AAAAAAAAAAAA";
    std::string b = stem + "BBBBBBBBBBBB";
    mqt::Recorder rec;
    ClearCapture();
    const long ha = c->GetQueueHandle(Access::HConn(*c), a.data());
    ASSERT_NE(ha, 0);
    const auto opens = rec.Calls(mqt::Verb::Open);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(std::string(opens[0].od->ObjectName, 48), stem);
    EXPECT_EQ(Debugs()[1], "target queue is " + stem + "\n");
    // Distinct keys although MQ sees the same name.
    const long hb = c->GetQueueHandle(Access::HConn(*c), b.data());
    EXPECT_NE(hb, 0);
    EXPECT_EQ(rec.Calls(mqt::Verb::Open).size(), 2u);
    EXPECT_EQ(Access::CacheLocate(*c, a.c_str()), ha);
    EXPECT_EQ(Access::CacheLocate(*c, b.c_str()), hb);
    EXPECT_EQ(Access::CacheLocate(*c, stem.c_str()), 0);
}

TEST_F(QueueHandleCache, ReopenRemembersOnlyWhenAsked) {
    ConnexionPtr c = Connected();
    char q[] = "Q1";
    const long cached = c->GetQueueHandle(Access::HConn(*c), q);
    ClearCapture();
    const long unremembered = c->ReOpenQueue(Access::HConn(*c), q, 0);
    EXPECT_NE(unremembered, 0);
    EXPECT_NE(unremembered, cached);
    EXPECT_EQ(Access::CacheLocate(*c, "Q1"), cached);
    // No entry line and no exit line.
    EXPECT_EQ(Debugs(), (std::vector<std::string>{"target queue is Q1\n"}));

    const long remembered = c->ReOpenQueue(Access::HConn(*c), q, -1);
    EXPECT_NE(remembered, 0);
    EXPECT_EQ(Access::CacheLocate(*c, "Q1"), remembered);
    EXPECT_EQ(c->GetQueueHandle(Access::HConn(*c), q), remembered);

    char other[] = "Q2";
    ASSERT_TRUE(mqt::DefineQueue(kQM, "Q2"));
    const long fresh = c->ReOpenQueue(Access::HConn(*c), other, 1);
    EXPECT_EQ(Access::CacheLocate(*c, "Q2"), fresh);
}

// Copies share the dictionary by pointer: a reconnect that replaced it would leave every copy
// with a freed one (the address sanitizer build reports the lookup through the copy).
TEST_F(QueueHandleCache, ReconnectEmptiesTheSharedDictionaryInPlaceSoCopiesStillReachIt) {
    ASSERT_TRUE(mqt::DefineQueue(kQM, "Q2"));
    ConnexionPtr c = Connected();
    // Of a group sharing the dictionary only one may free it: the copy leaves it alone.
    auto forget = [](ZOTComMQConnexion* copy) {
        Access::QueueDico(*copy) = nullptr;
        delete copy;
    };
    std::unique_ptr<ZOTComMQConnexion, decltype(forget)> copy(new ZOTComMQConnexion(*c), forget);
    ZOTHashDico* shared = Access::QueueDico(*c);
    ASSERT_NE(shared, nullptr);
    char q1[] = "Q1";
    char q2[] = "Q2";
    char host[] = "NODE7";
    ScriptedMessage first({"first"}, false);
    ScriptedMessage other({"other"}, false);
    ASSERT_EQ(c->PutComMessage(first, q1, host, nullptr), 1);
    ASSERT_EQ(c->PutComMessage(other, q2, host, nullptr), 1);
    const long stale = Access::CacheLocate(*copy, "Q1");
    ASSERT_NE(stale, 0);
    ASSERT_NE(Access::CacheLocate(*copy, "Q2"), 0);

    ASSERT_TRUE(mqt::BreakConnection(static_cast<MQHCONN>(Access::HConn(*c))));
    mqt::Recorder rec;
    ScriptedMessage again({"again"}, false);
    ASSERT_EQ(c->PutComMessage(again, q1, host, nullptr), 1);
    const auto opens = rec.Calls(mqt::Verb::Open);
    ASSERT_FALSE(opens.empty());
    const long fresh = opens.back().out_hobj;

    EXPECT_EQ(Access::QueueDico(*c), shared);
    EXPECT_EQ(Access::QueueDico(*copy), shared);
    // Through the copy: the handle of the new connection, and nothing of the old one.
    EXPECT_EQ(Access::CacheLocate(*copy, "Q1"), fresh);
    EXPECT_NE(fresh, stale);
    EXPECT_EQ(Access::CacheLocate(*copy, "Q2"), 0);
    EXPECT_EQ(shared->Count(), 1);
}

// The caller's thread and another thread may use the cache at once.
TEST_F(QueueHandleCache, LookupsAndInsertsFromTwoThreadsAreSafe) {
    ConnexionPtr c = Connected();
    std::thread other([&c] {
        long own = ZOT_UNUSABLE_HCONN;
        ASSERT_EQ(c->Connect(&own), 0);
        char q[] = "Q1";
        for (int i = 0; i < 200; ++i) {
            EXPECT_NE(c->ReOpenQueue(own, q, -1), 0);
        }
        MQHCONN h = static_cast<MQHCONN>(own);
        MQLONG cc = 0;
        MQLONG rc = 0;
        MQDISC(&h, &cc, &rc);
    });
    char q[] = "Q1";
    for (int i = 0; i < 200; ++i) {
        EXPECT_NE(c->GetQueueHandle(Access::HConn(*c), q), 0);
    }
    other.join();
}

// A reconnect onto a new connection empties the cache and enters the reopened handle while
// other callers look their queues up in it. Every lookup must answer a handle that was really
// opened for that name; without the cache's lock the dictionary is emptied under a lookup and
// answers freed memory, or the program falls over.
TEST_F(QueueHandleCache, ReconnectEmptiesTheCacheWhileCallersLookUp) {
    std::vector<std::string> names;
    for (int i = 1; i <= 8; ++i) {
        names.push_back("QC" + std::to_string(i));
        ASSERT_TRUE(mqt::DefineQueue(kQM, names.back()));
    }
    // Each emptying of the cache leaves this thread's handles open on its own connection, which
    // goes on living (a real reconnect leaves a dead one): room for all of them.
    ::setenv("ZOTMQ_MAX_HANDLES", "999999999", 1);
    ConnexionPtr c = Connected();
    ::unsetenv("ZOTMQ_MAX_HANDLES");
    const long hconn = Access::HConn(*c);
    std::atomic<bool> done{false};
    std::vector<long> reopened;  // the reconnecting thread's, read after the join
    std::thread reconnecting([&] {
        long own = ZOT_UNUSABLE_HCONN;
        long obj = 0;
        EXPECT_EQ(c->Connect(&own), 0);
        for (int i = 0; i < 3000; ++i) {
            std::string q = names[static_cast<size_t>(i) % names.size()];
            EXPECT_TRUE(mqt::BreakConnection(static_cast<MQHCONN>(own)));
            zotdrv::Link link(*c, zotdrv::LinkOwner::Connexion, &own, &obj);
            EXPECT_EQ(link.Reconnect(q.data()), zotdrv::Reconnected::New);
            reopened.push_back(obj);
        }
        done = true;
        zotdrv::EndConnexion(own, obj);
    });
    std::vector<long> seen;
    while (!done) {
        for (std::string q : names) seen.push_back(c->GetQueueHandle(hconn, q.data()));
    }
    reconnecting.join();

    // What this thread opened is still open on its connection; what the other thread opened
    // it wrote down.
    std::set<long> valid(reopened.begin(), reopened.end());
    for (const auto& info : mqt::Connections())
        if (info.hconn == hconn) valid.insert(info.objects.begin(), info.objects.end());
    const auto wrong = std::count_if(seen.begin(), seen.end(),
                                     [&](long hobj) { return valid.count(hobj) == 0; });
    EXPECT_EQ(wrong, 0) << "of " << seen.size() << " lookups";
    EXPECT_FALSE(seen.empty());
}

}  // namespace
