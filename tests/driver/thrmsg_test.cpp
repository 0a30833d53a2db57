// The thread message that carries a received framework message across threads: its table of
// virtual operations, the class test by address, and that it never owns what it carries.
#include <cstddef>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/ZOTComServices.h"
#include "platform/ZOTSysMultiThreading.h"
#include "tests/driver/driver_support.h"
#include "thrmsg/ZOTCommThrMessage.h"

namespace {

using drvtest::VirtualSlot;

// The host framework calls the wrapper through its base's table, so a wrapper whose entries
// moved would run the wrong operation. The destructor (position 5) takes two entries in this
// ABI (complete and deleting), which shifts the later positions by one.
TEST(ZOTCommThrMessageTable, OperationsSitAtTheFrameworksPositions) {
    EXPECT_EQ(VirtualSlot(&ZOTCommThrMessage::MessageClassName), 0);
    EXPECT_EQ(VirtualSlot(&ZOTCommThrMessage::MessageModuleName), 1);
    EXPECT_EQ(VirtualSlot(&ZOTCommThrMessage::IsAKindOf), 2);
    EXPECT_EQ(VirtualSlot(&ZOTCommThrMessage::StreamOut), 3);
    EXPECT_EQ(VirtualSlot(&ZOTCommThrMessage::StreamIn), 4);
    EXPECT_EQ(VirtualSlot(&ZOTCommThrMessage::AddRef), 5 + 2);
    EXPECT_EQ(VirtualSlot(&ZOTCommThrMessage::Release), 6 + 2);
    EXPECT_EQ(VirtualSlot(&ZOTCommThrMessage::Stream), 7 + 2);
    EXPECT_EQ(VirtualSlot(&ZOTCommThrMessage::Unstream), 8 + 2);
}

TEST(ZOTCommThrMessageNames, ClassNameIsOneStaticStringAndModuleIsQR7MT) {
    ZOTThrMessage* wrapper = new ZOTCommThrMessage(nullptr);
    const char* first = wrapper->MessageClassName();
    EXPECT_STREQ(first, "ZOTCommThrMessage");
    EXPECT_EQ(wrapper->MessageClassName(), first);

    ZOTThrMessage* other = new ZOTCommThrMessage(nullptr);
    EXPECT_EQ(other->MessageClassName(), first) << "every instance answers with the same address";
    EXPECT_STREQ(wrapper->MessageModuleName(), "QR7MT");
    other->Release();
    wrapper->Release();
}

// The class test is by address: only the pointer MessageClassName() returns identifies this
// class; any other pointer is the base's to answer, whatever its letters.
TEST(ZOTCommThrMessageKind, IsAKindOfComparesAddressesAndOtherwiseAsksTheBase) {
    ZOTCommThrMessage* wrapper = new ZOTCommThrMessage(nullptr);
    ZOTThrMessage* asBase = wrapper;
    ZOTThrMessage* plain = new ZOTThrMessage();

    const std::string sameLetters = "ZOTCommThrMessage";
    const std::string baseName = "ZOTThrMessage";
    // The base answers by text: its own name, at any address, is "a kind of" it.
    struct Case {
        const char* What;
        const char* Name;
        int Expected;
    } cases[] = {
        {"own name pointer", asBase->MessageClassName(), -1},
        {"copy of own name (same letters, other address)", sameLetters.c_str(), 0},
        {"copy of the base's name", baseName.c_str(), -1},
        {"base's name pointer", plain->MessageClassName(), -1},
        {"null", nullptr, 0},
        {"unrelated", "Something", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(asBase->IsAKindOf(c.Name), c.Expected) << c.What;

    plain->Release();
    wrapper->Release();
}

TEST(ZOTCommThrMessageStream, StreamOutAndInRefuseAndTouchNothing) {
    ZOTThrMessage* wrapper = new ZOTCommThrMessage(nullptr);
    unsigned char out[16];
    unsigned char length[16];
    std::memset(out, 0xA5, sizeof out);
    std::memset(length, 0x5A, sizeof length);
    EXPECT_EQ(wrapper->StreamOut(out, length), -1);
    EXPECT_EQ(wrapper->StreamIn(out, length), -1);
    EXPECT_EQ(wrapper->StreamOut(nullptr, nullptr), -1);
    EXPECT_EQ(wrapper->StreamIn(nullptr, nullptr), -1);
    EXPECT_EQ(wrapper->StreamOut(out, nullptr), -1);
    EXPECT_EQ(wrapper->StreamIn(nullptr, length), -1);
    for (unsigned char b : out) EXPECT_EQ(b, 0xA5);
    for (unsigned char b : length) EXPECT_EQ(b, 0x5A);
    wrapper->Release();
}

// The wrapper dies with its last reference; the message it carried belongs to whoever took
// it out and must survive (the address sanitizer build catches a wrapper that frees it).
// A wrapper that says when it is destroyed.
class ObservedWrapper : public ZOTCommThrMessage {
public:
    ObservedWrapper(ZOTComMessage* message, int* destroyed) : ZOTCommThrMessage(message), _Destroyed(destroyed) {}
    ~ObservedWrapper() override { ++*_Destroyed; }

private:
    int* _Destroyed;
};

TEST(ZOTCommThrMessageOwnership, LastReleaseLeavesTheCarriedMessageAlive) {
    const char payload[] = "still here";
    auto* message = new ZOTComByteMessage(payload, sizeof payload);
    int destroyed = 0;
    auto* wrapper = new ObservedWrapper(message, &destroyed);
    EXPECT_EQ(wrapper->_ComMessage, message);
    {
        ZOTThrMessage_var handle(wrapper);
        EXPECT_EQ(wrapper->Release(), 1u);  // the creator's reference
        EXPECT_EQ(destroyed, 0);
    }
    EXPECT_EQ(destroyed, 1) << "the handle's reference was the last: the wrapper must be gone";
    ASSERT_EQ(message->Length(), static_cast<long>(sizeof payload));
    EXPECT_EQ(std::memcmp(message->Data(), payload, sizeof payload), 0);
    delete message;
}

TEST(ZOTCommThrMessageOwnership, DestroyingAWrapperWhoseMessageIsGoneTouchesNothing) {
    auto* message = new ZOTComByteMessage("x", 1);
    auto* wrapper = new ZOTCommThrMessage(message);
    delete message;  // as the main-thread callback does after processing
    EXPECT_EQ(wrapper->Release(), 0u);
}

TEST(ZOTCommThrMessageOwnership, DeletingThroughTheBaseRunsTheWrappersDestructor) {
    auto* message = new ZOTComByteMessage("y", 1);
    ZOTThrMessage* wrapper = new ZOTCommThrMessage(message);
    delete wrapper;
    EXPECT_EQ(message->Length(), 1);
    delete message;
}

TEST(ZOTCommThrMessageCreator, MakesAnEmptyWrapperWithOneReference) {
    ZOTThrMessage* made = ZOTThrMsgCreateZOTCommThrMessage();
    ASSERT_NE(made, nullptr);
    auto* wrapper = dynamic_cast<ZOTCommThrMessage*>(made);
    ASSERT_NE(wrapper, nullptr);
    EXPECT_EQ(wrapper->_ComMessage, nullptr);
    EXPECT_EQ(made->RefCount(), 1u);
    EXPECT_EQ(made->IsAKindOf(made->MessageClassName()), -1);
    EXPECT_EQ(made->Release(), 0u);
}

}  // namespace
