// The shared libraries export what their headers export on purpose and nothing else: neither the
// standard library's template instantiations that default visibility lets out with our code
// (an application linking two of our libraries would bind to whichever copy came first), nor
// internal classes. The typeinfo of exported classes stays exported: the driver's dynamic_cast
// from the framework's thread message to its own needs it.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tests/support/elf_symbols.h"

namespace {

bool StartsWith(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// The name a vtable, typeinfo, VTT or guard variable belongs to; other names unchanged.
std::string Owner(const std::string& name) {
    for (const char* kind : {"vtable for ", "typeinfo for ", "typeinfo name for ", "VTT for ",
                             "guard variable for "}) {
        if (StartsWith(name, kind)) return name.substr(std::strlen(kind));
    }
    return name;
}

bool Instrumentation(const std::string& name) {
    for (const char* p : {"__asan", "__odr_asan", "__tsan", "__ubsan", "__sanitizer"}) {
        if (StartsWith(name, p)) return true;
    }
    return false;
}

struct Library {
    const char* path;
    std::vector<std::string> prefixes;  // of what may be exported
    std::vector<std::string> required;  // some of what must be
};

TEST(LibraryExports, OnlyTheirOwnInterfaces) {
    const Library libraries[] = {
        {ZOT_LIB_MQM,
         {"MQCONN", "MQCONNX", "MQOPEN", "MQPUT", "MQPUT1", "MQGET", "MQINQ", "MQSET", "MQCLOSE",
          "MQDISC", "MQCMIT", "MQBACK", "MQCRTMH", "MQDLTMH", "MQSETMP", "MQINQMP", "MQBUFMH",
          "MQSUB", "MQCB", "MQCTL", "MQSTAT", "zotmq::testing::", "zotmq::admin::"},
         {"MQCONN", "MQCONNX", "MQOPEN", "MQPUT", "MQPUT1", "MQGET", "MQINQ", "MQSET", "MQCLOSE",
          "MQDISC", "MQCMIT", "MQBACK", "MQCRTMH", "MQDLTMH", "MQSETMP", "MQINQMP", "MQBUFMH",
          "MQSUB", "MQCB", "MQCTL", "MQSTAT", "zotmq::testing::Reset()"}},
        {ZOT_LIB_QR7GROUP, {"ZOT"}, {"ZOTGetEnv"}},
        {ZOT_LIB_COMSERVICES, {"ZOT"}, {"typeinfo for ZOTComMessage", "vtable for ZOTComConnexion"}},
        {ZOT_LIB_MULTITHREADING, {"ZOT"}, {"typeinfo for ZOTThrMessage", "vtable for ZOTThreads"}},
        {ZOT_LIB_MAINTHREADMQ, {"ZOT"}, {"ZOTMTMQDispatch", "typeinfo for ZOTMTMQueue"}},
    };
    for (const Library& lib : libraries) {
        SCOPED_TRACE(lib.path);
        const std::set<std::string> names = zottest::DefinedDynamicSymbols(lib.path);
        ASSERT_FALSE(names.empty());
        for (const std::string& name : lib.required) {
            EXPECT_EQ(names.count(name), 1u) << "not exported: " << name;
        }
        for (const std::string& name : names) {
            const std::string owner = Owner(name);
            bool allowed = Instrumentation(name);
            for (const std::string& p : lib.prefixes) allowed = allowed || StartsWith(owner, p);
            EXPECT_TRUE(allowed) << "exported, but not part of the library's interface: " << name;
        }
    }
}

}  // namespace
