// MQSERVER and host(port): whatever the text, an accepted address has a host of host characters
// and a port of 1 to 65535, and writing it back as host(port) parses to the same address; an
// accepted MQSERVER names a channel of 1 to 20 characters over TCP.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "qmgr/names.h"

namespace {

void CheckAddress(const zotmq::NetAddress& a) {
    ZOT_FUZZ_CHECK(!a.host.empty());
    ZOT_FUZZ_CHECK(a.port >= 1 && a.port <= 65535);
    ZOT_FUZZ_CHECK(a.host.find_first_of("()/, \t\n\r") == std::string::npos);
    zotmq::NetAddress again;
    ZOT_FUZZ_CHECK(zotmq::ParseHostPort(a.host + "(" + std::to_string(a.port) + ")", &again));
    ZOT_FUZZ_CHECK(again.host == a.host && again.port == a.port);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    zotmq::NetAddress address;
    if (zotmq::ParseHostPort(text, &address)) CheckAddress(address);

    constexpr int kDefaultPort = 1414;
    zotmq::MqServer server;
    const zotmq::MqServerError error = zotmq::ParseMqServer(text, kDefaultPort, &server);
    if (error == zotmq::MqServerError::None) {
        ZOT_FUZZ_CHECK(!server.channel.empty() && server.channel.size() <= 20);
        ZOT_FUZZ_CHECK(server.channel.find('/') == std::string::npos);
        ZOT_FUZZ_CHECK(server.transport == "TCP");
        CheckAddress(server.address);
    }
    return 0;
}
