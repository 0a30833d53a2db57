// A message sent for this host comes back byte for byte, whatever its size relative to the
// 50000-byte pieces; a message for another host is left where it is.
#include <algorithm>
#include <cstring>

#include "tests/driver/driver_support.h"
#include "tests/support/payload.h"

namespace {

using namespace drvtest;

class RoundTrip : public DriverTest {};

TEST_F(RoundTrip, EverySizeComesBackByteForByte) {
    const std::vector<size_t> sizes = {0, 1, 49999, 50000, 50001, 100000, 100001, 5000000};
    ZOTComByteMessageFactory factory;
    ConnexionPtr sender = Connected();
    ConnexionPtr receiver = Connected(&factory);
    char q[] = "Q1";
    char self[] = "node7";  // canonicalised by the sender to this host's name
    char other[] = "NODE8";

    std::vector<std::string> payloads;
    for (size_t i = 0; i < sizes.size(); ++i) {
        payloads.push_back(Pattern(sizes[i], static_cast<unsigned>(i + 11)));
        ZOTComByteMessage out(payloads.back().data(), static_cast<long>(sizes[i]));
        ASSERT_TRUE(out.Valid());
        EXPECT_EQ(sender->PutComMessage(out, q, self, nullptr), 1) << sizes[i];
        // Interleaved with each, one for another host.
        ZOTComByteMessage elsewhere(payloads.back().data(),
                                    static_cast<long>(std::min<size_t>(sizes[i], 60000)));
        EXPECT_EQ(sender->PutComMessage(elsewhere, q, other, nullptr), 1);
    }

    for (size_t i = 0; i < sizes.size(); ++i) {
        ZOTComMessage* in = receiver->GetComMessage(q, 2000, nullptr);
        ASSERT_NE(in, nullptr) << sizes[i];
        auto* bytes = static_cast<ZOTComByteMessage*>(in);
        EXPECT_TRUE(zottest::SameBytes(std::string_view(bytes->Data(), static_cast<size_t>(bytes->Length())),
                                       payloads[i]))
            << "size " << sizes[i];
        delete in;
    }
    EXPECT_EQ(receiver->GetComMessage(q, 100, nullptr), nullptr);

    // What was sent for NODE8 is all still there, addressed to NODE8.
    const auto left = mqt::QueueMessages(kQM, "Q1");
    ASSERT_FALSE(left.empty());
    for (const auto& m : left) EXPECT_EQ(MsgIdText(m.md.MsgId), "NODE8");
    setenv("ZOTCOM_HOSTNAME", "NODE8", 1);
    for (size_t i = 0; i < sizes.size(); ++i) {
        ZOTComMessage* in = receiver->GetComMessage(q, 2000, nullptr);
        ASSERT_NE(in, nullptr);
        EXPECT_EQ(static_cast<size_t>(static_cast<ZOTComByteMessage*>(in)->Length()),
                  std::min<size_t>(sizes[i], 60000));
        delete in;
    }
    EXPECT_EQ(mqt::QueueDepth(kQM, "Q1"), 0);
}

}  // namespace
