// The pure rules under sending and receiving: how a host name becomes the message identifier,
// how the segments of a receive are judged, and what recovery does after a lost link.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "driver/addressing.h"
#include "driver/link.h"
#include "driver/piece_buffers.h"
#include "driver/reassembly.h"

namespace {

std::string Id(const unsigned char (&id)[zotdrv::kMsgIdSize]) {
    return std::string(reinterpret_cast<const char*>(id), sizeof id);
}

std::string Padded(const std::string& s) {
    std::string out = s.substr(0, zotdrv::kMsgIdSize);
    out.resize(zotdrv::kMsgIdSize, '\0');
    return out;
}

struct HostCase {
    std::string Host;
    std::string Expected;  // the identifier's text, before zero padding
};

// A sender that cased an address differently from the receiver's own name would send its
// messages where nobody takes them.
TEST(HostNameToMsgId, FirstCharacterDecidesTheCaseOfTheWholeName) {
    const std::string thirty = "abcdefghijklmnopqrstuvwxyz0123";
    const std::vector<HostCase> cases = {
        {"node7", "NODE7"},
        {"nODE7", "NODE7"},
        {"Node7", "Node7"},
        {"7node", "7node"},
        {"NODE7", "NODE7"},
        {"", ""},
        {"a-b_c.d", "A-B_C.D"},
        {"n\xc3\xa9ud", "N\xc3\xa9UD"},    // bytes without an upper-case form stay as they are
        {"\xe9tage", "\xe9tage"},          // a first byte above 127 is not a lower-case letter
        {thirty, "ABCDEFGHIJKLMNOPQRSTUVWX"},
        {"Abcdefghijklmnopqrstuvwxyz0123", "Abcdefghijklmnopqrstuvwx"},
    };
    for (const HostCase& c : cases) {
        char copy[zotdrv::kHostCopySize];
        zotdrv::FillHostCopy(c.Host.c_str(), copy);
        unsigned char id[zotdrv::kMsgIdSize];
        std::memset(id, 0xAA, sizeof id);
        zotdrv::FillMsgId(copy, id);
        EXPECT_EQ(Id(id), Padded(c.Expected)) << "host " << c.Host;
        EXPECT_EQ(std::string(zotdrv::ShowMsgId(id).Text), c.Expected) << "host " << c.Host;
        // The form that points into the identifier when it can: the same text, never read
        // past the identifier's 24 bytes (the address sanitizer build checks).
        zotdrv::MsgIdText spare;
        EXPECT_EQ(std::string(zotdrv::ShowMsgId(id, spare)), c.Expected) << "host " << c.Host;
    }
}

// A host name that does not fit the 256-byte copy must not be written past it.
TEST(HostNameToMsgId, OverlongHostIsCutInsideTheCopy) {
    for (size_t length : {255u, 256u, 257u, 1000u}) {
        std::string host(length, 'q');
        struct {
            char Copy[zotdrv::kHostCopySize];
            char Guard[16];
        } area;
        std::memset(area.Guard, 0x5A, sizeof area.Guard);
        zotdrv::FillHostCopy(host.c_str(), area.Copy);
        EXPECT_EQ(std::string(area.Copy), std::string(std::min<size_t>(length, 255), 'Q'));
        for (char g : area.Guard) EXPECT_EQ(g, 0x5A) << "length " << length;
        unsigned char id[zotdrv::kMsgIdSize];
        zotdrv::FillMsgId(area.Copy, id);
        EXPECT_EQ(Id(id), std::string(24, 'Q'));
    }
}

// --- reassembly ------------------------------------------------------------------------------

using zotdrv::SegmentAction;

struct Seg {
    char Status;
    long Offset;
    unsigned char Group;  // the group identifier's first byte
    long Length;
};

std::vector<SegmentAction> Feed(const std::vector<Seg>& segs, std::vector<bool>* inMessage = nullptr) {
    zotdrv::Reassembly r;
    std::vector<SegmentAction> out;
    for (const Seg& s : segs) {
        unsigned char group[zotdrv::kGroupIdSize] = {};
        group[0] = s.Group;
        out.push_back(r.Next(s.Status, s.Offset, group, s.Length));
        if (inMessage != nullptr) inMessage->push_back(r.InMessage());
    }
    return out;
}

TEST(Reassembly, SegmentsOfOneLogicalMessageStartAppendAndComplete) {
    std::vector<bool> in;
    EXPECT_EQ(Feed({{'S', 0, 1, 10}, {'S', 10, 1, 20}, {'L', 30, 1, 5}}, &in),
              (std::vector<SegmentAction>{SegmentAction::Start, SegmentAction::Append,
                                          SegmentAction::Complete}));
    EXPECT_EQ(in, (std::vector<bool>{true, true, false}));
}

TEST(Reassembly, EmptyLastSegmentCompletes) {
    EXPECT_EQ(Feed({{'S', 0, 1, 50000}, {'S', 50000, 1, 50000}, {'L', 100000, 1, 0}}),
              (std::vector<SegmentAction>{SegmentAction::Start, SegmentAction::Append,
                                          SegmentAction::Complete}));
}

TEST(Reassembly, MessageThatIsNotASegmentIsWhole) {
    EXPECT_EQ(Feed({{' ', 0, 0, 10}}), (std::vector<SegmentAction>{SegmentAction::Whole}));
    // Also in the middle of a message: it replaces what was being built.
    EXPECT_EQ(Feed({{'S', 0, 1, 10}, {' ', 0, 0, 3}}),
              (std::vector<SegmentAction>{SegmentAction::Start, SegmentAction::Whole}));
}

// A logical message of a single segment is complete in itself; dropping it would lose it.
TEST(Reassembly, LastSegmentAtOffsetZeroIsAMessageOfItsOwn) {
    EXPECT_EQ(Feed({{'L', 0, 1, 7}}), (std::vector<SegmentAction>{SegmentAction::Single}));
}

// The remainder of a message whose first segment went elsewhere must not become a message
// that lacks its head.
TEST(Reassembly, SegmentsWithoutTheirBeginningAreSkipped) {
    std::vector<bool> in;
    EXPECT_EQ(Feed({{'S', 100, 1, 10}, {'S', 110, 1, 10}, {'L', 120, 1, 0}}, &in),
              (std::vector<SegmentAction>{SegmentAction::Skip, SegmentAction::Skip,
                                          SegmentAction::SkipEnd}));
    EXPECT_EQ(in, (std::vector<bool>{true, true, false}));
    EXPECT_EQ(Feed({{'L', 120, 1, 3}}), (std::vector<SegmentAction>{SegmentAction::SkipEnd}));
}

// Segments of two logical messages must never be joined into one.
TEST(Reassembly, SegmentThatDoesNotContinueTheMessageBreaksIt) {
    EXPECT_EQ(Feed({{'S', 0, 1, 10}, {'S', 10, 2, 10}}),
              (std::vector<SegmentAction>{SegmentAction::Start, SegmentAction::Broken}));
    EXPECT_EQ(Feed({{'S', 0, 1, 10}, {'S', 15, 1, 10}}),
              (std::vector<SegmentAction>{SegmentAction::Start, SegmentAction::Broken}));
    EXPECT_EQ(Feed({{'S', 0, 1, 10}, {'L', 30, 1, 10}}),
              (std::vector<SegmentAction>{SegmentAction::Start, SegmentAction::Broken}));
    // The first segment of another message starts afresh.
    EXPECT_EQ(Feed({{'S', 0, 1, 10}, {'S', 0, 2, 4}, {'L', 4, 2, 0}}),
              (std::vector<SegmentAction>{SegmentAction::Start, SegmentAction::Start,
                                          SegmentAction::Complete}));
}

// Offsets are 32-bit: a segment that ends past the largest offset cannot be continued, not even
// by a segment at the offset its end wraps around to.
TEST(Reassembly, NothingContinuesASegmentEndingPastTheLargestOffset) {
    constexpr long kMax = 0x7fffffff;
    constexpr long kWrapped = -kMax - 1 + 0x10;  // where 0x7ffffff0 + 0x20 lands in 32 bits
    EXPECT_EQ(Feed({{'S', 0, 1, kMax - 0xf}, {'S', kMax - 0xf, 1, 0x20}, {'L', kWrapped, 1, 0}}),
              (std::vector<SegmentAction>{SegmentAction::Start, SegmentAction::Append,
                                          SegmentAction::Broken}));
}

TEST(Reassembly, CountsOnlyNonFinalSegments) {
    zotdrv::Reassembly r;
    unsigned char g[zotdrv::kGroupIdSize] = {};
    EXPECT_EQ(r.SegmentCount(), 0);
    r.Next('S', 0, g, 5);
    r.Next('S', 5, g, 5);
    EXPECT_EQ(r.SegmentCount(), 2);
    r.Next('L', 10, g, 5);
    EXPECT_EQ(r.SegmentCount(), 2);
}

// ---------------------------------------------------------------------------------------------
// Recovery after a lost link
// ---------------------------------------------------------------------------------------------

// A put that reconnected on 2019 would repeat where the sender's rule gives up; a get that did
// not would never recover a lost queue handle.
TEST(LostLink, PutsAndGetsReconnectOnTheirOwnReasons) {
    struct Case {
        long Reason;
        bool Put;
        bool Get;
    } cases[] = {
        {2018, true, true},  {2009, true, true},   {2019, false, true},
        {2033, false, false}, {2016, false, false}, {0, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(zotdrv::IsConnexionLost(c.Reason), c.Put) << c.Reason;
        EXPECT_EQ(zotdrv::IsHandleLost(c.Reason), c.Get) << c.Reason;
    }
}

using Verb = zotdrv::Recovery::Verb;
using Answer = zotdrv::Recovery::Answer;
using State = zotdrv::Recovery::State;

struct Failure {
    long Reason;
    bool InsideMessage;
    Answer Expected;
    State After;
};

// One reconnect and one repeat, never more; nothing is repeated once a message is under way.
TEST(Recovery, RepeatsOnceAfterALostLinkAndGivesUpOtherwise) {
    using enum Answer;
    using enum State;
    struct Case {
        const char* What;
        Verb V;
        std::vector<Failure> Failures;
    } cases[] = {
        {"put: lost, then lost again", Verb::Put,
         {{2018, false, Repeat, Retried}, {2018, false, GiveUp, Ended}}},
        {"put: lost link, then another reason", Verb::Put,
         {{2009, false, Repeat, Retried}, {2053, false, GiveUp, Ended}}},
        {"put: 2019", Verb::Put, {{2019, false, GiveUp, Ended}}},
        {"put: lost inside a message", Verb::Put, {{2009, true, GiveUp, Ended}}},
        {"get: 2019, then a later segment lost", Verb::Get,
         {{2019, false, Repeat, Retried}, {2009, true, GiveUp, Ended}}},
        {"get: lost inside a message", Verb::Get, {{2018, true, Abandon, Ended}}},
        {"get: no message", Verb::Get, {{2033, false, GiveUp, Ended}}},
        {"get: given up stays given up", Verb::Get,
         {{2080, false, GiveUp, Ended}, {2018, false, GiveUp, Ended}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        zotdrv::Recovery recovery(c.V);
        EXPECT_EQ(recovery.Now(), State::Trying);
        for (const Failure& f : c.Failures) {
            EXPECT_EQ(recovery.Failed(f.Reason, f.InsideMessage), f.Expected) << f.Reason;
            EXPECT_EQ(recovery.Now(), f.After) << f.Reason;
        }
    }
}

// Every owner's rule for what a reconnect keeps and ends. A handle given up that is not
// closed stays open until its connection ends; one closed twice may close another's.
TEST(Recovery, ReconnectKeepsWhatItsOwnerKeepsAndEndsWhatWasReplacedOnce) {
    using zotdrv::CacheStep;
    using zotdrv::Fate;
    using zotdrv::LinkOwner;
    using zotdrv::Reconnected;
    struct Case {
        LinkOwner Owner;
        Reconnected Connect;
        zotdrv::ReconnectPlan Expected;  // old pair, fresh pair, cache
    } cases[] = {
        {LinkOwner::Connexion, Reconnected::New, {Fate::End, Fate::Keep, CacheStep::Renew}},
        {LinkOwner::Connexion, Reconnected::Same, {Fate::Close, Fate::Keep, CacheStep::Update}},
        {LinkOwner::Connexion, Reconnected::Refused, {Fate::Keep, Fate::Close, CacheStep::Leave}},
        {LinkOwner::Listener, Reconnected::New, {Fate::End, Fate::Keep, CacheStep::Leave}},
        {LinkOwner::Listener, Reconnected::Same, {Fate::Close, Fate::Keep, CacheStep::Leave}},
        {LinkOwner::Listener, Reconnected::Refused, {Fate::Keep, Fate::Close, CacheStep::Leave}},
        {LinkOwner::Borrowed, Reconnected::New, {Fate::Keep, Fate::End, CacheStep::Leave}},
        {LinkOwner::Borrowed, Reconnected::Same, {Fate::Keep, Fate::Close, CacheStep::Leave}},
        {LinkOwner::Borrowed, Reconnected::Refused, {Fate::Keep, Fate::Close, CacheStep::Leave}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "owner " << static_cast<int>(c.Owner) << ", connect "
                                        << static_cast<int>(c.Connect));
        const zotdrv::ReconnectPlan p = zotdrv::PlanReconnect(c.Owner, c.Connect);
        EXPECT_EQ(p.Old, c.Expected.Old);
        EXPECT_EQ(p.Fresh, c.Expected.Fresh);
        EXPECT_EQ(p.Cache, c.Expected.Cache);
        // Both kept leaks the old pair; neither kept leaves the owner with closed handles.
        EXPECT_NE(p.Old == Fate::Keep, p.Fresh == Fate::Keep) << "exactly one pair is kept";
    }
}

// The listener's pauses after refused receives: short at first, doubled up to a limit, and
// back to the first once a receive works.
TEST(Recovery, BackoffDoublesUpToItsLimitAndStartsAgainAfterAReceiveWorks) {
    using std::chrono::milliseconds;
    zotdrv::Backoff backoff;
    const std::vector<milliseconds> expected = {
        milliseconds{50},  milliseconds{100},  milliseconds{200},  milliseconds{400},
        milliseconds{800}, milliseconds{1600}, milliseconds{2000}, milliseconds{2000}};
    for (milliseconds pause : expected) EXPECT_EQ(backoff.Refused(), pause);
    backoff.Worked();
    EXPECT_EQ(backoff.Refused(), milliseconds{50});
}

}  // namespace

// --- piece buffers ---------------------------------------------------------------------------

// Two calls that held the same buffer at once would overwrite each other's bytes: a receive on
// the caller's thread and one on the listener's would hand over a mix of both messages.
TEST(PieceBuffers, CallsAtOnceNeverShareABuffer) {
    zotdrv::PieceBuffers buffers(64);
    std::set<char*> held;
    for (int i = 0; i < 4; ++i) held.insert(buffers.Take());
    EXPECT_EQ(held.size(), 4u);
    EXPECT_EQ(held.count(nullptr), 0u);
    for (char* b : held) buffers.Give(b);  // more than it keeps: the rest is freed

    std::vector<std::thread> threads;
    std::atomic<int> mixed{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&buffers, &mixed, t] {
            for (int round = 0; round < 2000; ++round) {
                char* b = buffers.Take();
                std::fill(b, b + buffers.Size(), static_cast<char>(t));
                std::this_thread::yield();
                if (std::count(b, b + buffers.Size(), static_cast<char>(t)) !=
                    static_cast<long>(buffers.Size()))
                    ++mixed;
                buffers.Give(b);
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(mixed.load(), 0);
}
