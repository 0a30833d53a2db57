// The pure rules under sending and receiving: how a host name becomes the message identifier,
// and how the segments of a receive are judged.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/addressing.h"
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

}  // namespace
