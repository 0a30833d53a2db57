// Connection-name lists: whatever the text, an accepted list is at most 264 characters, holds
// one address per comma-separated entry, each with a host of host characters (never a comma,
// which would split libpq's host list) and a port of 1 to 65535; writing the list back as
// host(port),host(port)... parses to the same addresses. A text the parser refuses leaves the
// output as it was.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "qmgr/names.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    constexpr int kDefaultPort = 5432;

    std::vector<zotmq::NetAddress> list = {zotmq::NetAddress{"sentinel", 7}};
    if (!zotmq::ParseConnectionList(text, kDefaultPort, &list)) {
        ZOT_FUZZ_CHECK(list.size() == 1 && list[0].host == "sentinel" && list[0].port == 7);
        return 0;
    }
    ZOT_FUZZ_CHECK(text.size() <= zotmq::kMaxConnectionNameLength);
    size_t commas = 0;
    for (char c : text) commas += c == ',' ? 1 : 0;
    ZOT_FUZZ_CHECK(list.size() == commas + 1);

    std::string again_text;
    for (const zotmq::NetAddress& a : list) {
        ZOT_FUZZ_CHECK(!a.host.empty());
        ZOT_FUZZ_CHECK(a.port >= 1 && a.port <= 65535);
        ZOT_FUZZ_CHECK(a.host.find_first_of("()/, \t\n\r") == std::string::npos);
        if (!again_text.empty()) again_text += ',';
        again_text += a.host + "(" + std::to_string(a.port) + ")";
    }
    std::vector<zotmq::NetAddress> again;
    if (again_text.size() <= zotmq::kMaxConnectionNameLength) {
        ZOT_FUZZ_CHECK(zotmq::ParseConnectionList(again_text, kDefaultPort, &again));
        ZOT_FUZZ_CHECK(again.size() == list.size());
        for (size_t i = 0; i < list.size(); ++i) {
            ZOT_FUZZ_CHECK(again[i].host == list[i].host && again[i].port == list[i].port);
        }
    }

    // The same list as MQSERVER's address: the same addresses, the first as `address`.
    zotmq::MqServer server;
    if (zotmq::ParseMqServer("CH/TCP/" + std::string(text), kDefaultPort, &server) ==
        zotmq::MqServerError::None) {
        ZOT_FUZZ_CHECK(server.addresses.size() == list.size());
        ZOT_FUZZ_CHECK(server.address.host == list[0].host && server.address.port == list[0].port);
    }
    return 0;
}
