// A host that does not know its own name must not receive: an all-zero MsgId would match
// every message on the queue, whoever it is addressed to. The framework's host name is bent
// here, at the framework boundary, by a definition of ZOTComDriver::GetComHostname that takes
// precedence over the library's and otherwise passes through to it.
#include <dlfcn.h>

#include "tests/driver/driver_support.h"

namespace {

enum class Name { Real, Null, Empty };
Name g_name = Name::Real;
char g_empty[1] = {'\0'};

}  // namespace

char* ZOTComDriver::GetComHostname() {
    switch (g_name) {
        case Name::Null:
            return nullptr;
        case Name::Empty:
            return g_empty;
        case Name::Real:
            break;
    }
    using Fn = char* (*)();
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "_ZN12ZOTComDriver14GetComHostnameEv"));
    return real != nullptr ? real() : g_empty;
}

namespace {

using namespace drvtest;

class UnnamedHost : public DriverTest {
protected:
    void TearDown() override {
        g_name = Name::Real;
        DriverTest::TearDown();
    }
};

TEST_F(UnnamedHost, ReceiveRefusesAndLeavesOthersMessages) {
    RecordingFactory f;
    ConnexionPtr c = Connected(&f);
    char q[] = "Q1";
    ASSERT_NE(c->GetQueueHandle(Access::HConn(*c), q), 0);
    PutPlain("Q1", "NODE8", "addressed to another host");
    for (Name name : {Name::Null, Name::Empty}) {
        g_name = name;
        mqt::Recorder rec;
        ClearCapture();
        EXPECT_EQ(c->GetComMessage(q, 0, nullptr), nullptr);
        EXPECT_TRUE(rec.Calls(mqt::Verb::Get).empty());
        EXPECT_EQ(Traces(), (std::vector<std::string>{
                                "ZOTComMQConnexion::GetComMessage failed because this host has "
                                "no name\n"}));
        EXPECT_EQ(Access::Receiving(*c), 0);
    }
    EXPECT_EQ(mqt::QueueDepth(kQM, "Q1"), 1);
    EXPECT_TRUE(f.Log.Events.empty());

    // With its name back the host receives what is its own.
    g_name = Name::Real;
    PutPlain("Q1", kHost, "mine");
    ZOTComMessage* m = c->GetComMessage(q, 1000, nullptr);
    ASSERT_NE(m, nullptr);
    delete m;
}

}  // namespace
