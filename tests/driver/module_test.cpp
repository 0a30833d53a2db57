// The built module as a host uses it: loaded with dlopen, connections obtained through
// get_connexion and driven only through the framework's base class, and a dynamic symbol
// table that exports what a host needs and nothing else.
#include <dlfcn.h>

#include <cstdlib>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/ZOTComServices.h"
#include "qmgr/testing.h"
#include "tests/support/elf_symbols.h"

namespace {

namespace mqt = zotmq::testing;

using zottest::DefinedDynamicSymbols;

// Loads the driver module afresh for each test, after the environment and queue Q1 are ready, and
// unloads it afterwards. Objects obtained from the module run its code, destructors included, so a
// test must delete them before TearDown closes it.
class LoadedModule : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("ZOTMQ_DATA", ":memory:", 1);
        unsetenv("MQSERVER");
        setenv("ZOTCOM_HOSTNAME", "NODE7", 1);
        mqt::Reset();
        ASSERT_TRUE(mqt::DefineQueue("MONITOR_QM", "Q1"));
        // RTLD_NOW resolves every function at load, so a missing symbol fails here instead of at
        // its first call. RTLD_LOCAL keeps the module's names out of global lookup; the tests
        // reach them through this handle.
        _Module = dlopen(ZOT_DRIVER_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(_Module, nullptr) << dlerror();
    }
    void TearDown() override {
        // TearDown also runs when an assertion in SetUp failed, possibly before the module was
        // loaded.
        if (_Module != nullptr) dlclose(_Module);
        mqt::Reset();
    }
    void* _Module = nullptr;
};

TEST_F(LoadedModule, HostObtainsConnectionsAndCarriesAMessageBetweenThem) {
    using GetConnexion = ZOTComConnexion* (*)(ZOTComConnexion**);
    using Marker = int (*)();
    auto getConnexion = reinterpret_cast<GetConnexion>(dlsym(_Module, "get_connexion"));
    auto marker = reinterpret_cast<Marker>(dlsym(_Module, "HOLVANE_WUVA_INTERNAL_ZOTComDrvMQss"));
    ASSERT_NE(getConnexion, nullptr);
    ASSERT_NE(marker, nullptr);
    EXPECT_NE(dlsym(_Module, "ZOTThrMsgCreateZOTCommThrMessage"), nullptr);
    EXPECT_EQ(marker(), 1);

    ZOTComConnexion* sender = nullptr;
    ZOTComConnexion* receiver = nullptr;
    // The creator both stores the pointer and returns it. The comparison takes its operands by
    // reference, so sender is read after the call has filled it.
    EXPECT_EQ(getConnexion(&sender), sender);
    EXPECT_EQ(getConnexion(&receiver), receiver);
    ASSERT_NE(sender, nullptr);
    ASSERT_NE(receiver, nullptr);
    EXPECT_NE(sender, receiver);
    // Status is already 1 before Connect is called, so it does not tell whether a connection is
    // connected.
    EXPECT_EQ(sender->Status(), 1);

    // The receiver is handed this factory's address, so it must outlive the receiver's use of it.
    // The sender receives nothing and gets none.
    ZOTComByteMessageFactory factory;
    EXPECT_EQ(sender->Connect("", nullptr), 1);
    EXPECT_EQ(receiver->Connect("", &factory), 1);
    std::string payload(100001, '\0');
    // Bytes run 7, 38, 69 and so on, repeating after 256, so content shifted by anything but a
    // multiple of 256 fails the comparison below.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 31 + 7);
    ZOTComByteMessage out(payload.data(), static_cast<long>(payload.size()));
    char q[] = "Q1";
    // SetUp names this host NODE7; addressing it in lower case shows that the difference in case
    // does not keep the message from arriving.
    char host[] = "node7";
    EXPECT_EQ(sender->PutComMessage(out, q, host, nullptr), 1);
    ZOTComMessage* in = receiver->GetComMessage(q, 2000, nullptr);
    ASSERT_NE(in, nullptr);
    // The cast is unchecked and relies on the receiver's factory making byte messages.
    auto* bytes = static_cast<ZOTComByteMessage*>(in);
    ASSERT_EQ(bytes->Length(), static_cast<long>(payload.size()));
    EXPECT_EQ(std::memcmp(bytes->Data(), payload.data(), payload.size()), 0);
    delete in;
    // Success is 0 here, whereas Connect and PutComMessage answer 1.
    EXPECT_EQ(sender->Disconnect(), 0);
    delete sender;
    delete receiver;
}

// Checks in both directions: each required name must be present, and each exported name must be on
// a list or belong to a sanitizer. A new export therefore fails until it is listed.
TEST(ModuleExports, ExactlyTheHostInterfaceIsExported) {
    const std::set<std::string> names = DefinedDynamicSymbols(ZOT_DRIVER_MODULE);
    // An empty table stops the test with one failure instead of one for each required name.
    ASSERT_FALSE(names.empty());
    const std::set<std::string> required = {
        "get_connexion",
        "HOLVANE_WUVA_INTERNAL_ZOTComDrvMQss",
        "ZOTThrMsgCreateZOTCommThrMessage",
        "ZOTCommMQInfo::operator=(ZOTCommMQInfo const&)",
        "ZOTComMQConnexion::~ZOTComMQConnexion()",
        "ZOTComMQConnexion::Connect(char const*, ZOTComMessageFactory*)",
        "ZOTComMQConnexion::Connect(long*)",
        "ZOTComMQConnexion::Disconnect()",
        "ZOTComMQConnexion::PutComMessage(ZOTComMessage&, char*, char*, char*)",
        "ZOTComMQConnexion::GetComMessage(char*, int, char*)",
        "ZOTComMQConnexion::DeclareWait(char*)",
        "ZOTComMQConnexion::WaitingLoop(char*, int, int&)",
        "ZOTComMQConnexion::GetQueueHandle(long, char*)",
        "ZOTComMQConnexion::ReOpenQueue(long, char*, int)",
        "ZOTComMQConnexion::GetThrComMessage(long, long, char*, int)",
        "ZOTComMQConnexion::GetMQConnexion()",
        "ZOTComMQConnexion::ZOTComMQConnexion(ZOTComMQConnexion const&)",
        "ZOTComMQConnexion::operator=(ZOTComMQConnexion const&)",
        "ZOTComMQConnexion::ZOTComMQConnexion()",
        "ZOTComMQConnexion::GetConnexionHandle()",
        "ZOTComMQConnexion::_TheInst",
        "vtable for ZOTComMQConnexion",
        "typeinfo for ZOTComMQConnexion",
        "typeinfo name for ZOTComMQConnexion",
        "vtable for ZOTCommThrMessage",
        "typeinfo for ZOTCommThrMessage",
        "typeinfo name for ZOTCommThrMessage",
    };
    // Names are compared in demangled form and held in a set, so the constructor or destructor
    // variants that demangle alike count once.
    for (const std::string& name : required) {
        EXPECT_EQ(names.count(name), 1u) << "not exported: " << name;
    }
    // The thread message's operations, which a host reaches through its table; its
    // constructor is the module's own (a host makes one through the creator).
    const std::set<std::string> threadMessage = {
        "ZOTCommThrMessage::MessageClassName()",
        "ZOTCommThrMessage::MessageModuleName()",
        "ZOTCommThrMessage::IsAKindOf(char const*)",
        "ZOTCommThrMessage::StreamOut(void*, void*)",
        "ZOTCommThrMessage::StreamIn(void*, void*)",
        "ZOTCommThrMessage::~ZOTCommThrMessage()",
    };
    // The loop below would also reject this name, being on neither list; checking it here gives
    // the failure its own message.
    EXPECT_EQ(names.count("ZOTCommThrMessage::ZOTCommThrMessage(ZOTComMessage*)"), 0u)
        << "the thread message's constructor is exported";
    // Names in threadMessage are permitted but not demanded, so the absence of one passes.
    // Searching with rfind from position 0 tests for a prefix: "__asan_init" is accepted, while a
    // name with "__asan" further in is not.
    for (const std::string& name : names) {
        const bool allowed = required.count(name) != 0 || threadMessage.count(name) != 0 ||
                             // instrumentation of the sanitizer builds
                             name.rfind("__odr_asan", 0) == 0 || name.rfind("__asan", 0) == 0 ||
                             name.rfind("__tsan", 0) == 0 || name.rfind("__ubsan", 0) == 0;
        EXPECT_TRUE(allowed) << "exported but not part of the host interface: " << name;
    }
}

}  // namespace
