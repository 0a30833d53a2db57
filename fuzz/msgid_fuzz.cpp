// MsgId from a host name: the canonical copy and the 24-byte identifier stay within their
// fields for any name, and the identifier shows as the text it holds.
#include <cstdint>
#include <cstring>
#include <vector>

#include "driver/addressing.h"
#include "fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The host name as a host passes it: a zero-terminated string.
    std::vector<char> host(data, data + size);
    host.push_back('\0');
    const size_t length = std::strlen(host.data());

    char copy[zotdrv::kHostCopySize];
    std::memset(copy, 0x55, sizeof copy);
    zotdrv::FillHostCopy(host.data(), copy);
    const size_t kept = length < zotdrv::kHostCopySize ? length : zotdrv::kHostCopySize - 1;
    ZOT_FUZZ_CHECK(std::strlen(copy) == kept);
    for (size_t i = kept; i < sizeof copy; ++i) ZOT_FUZZ_CHECK(copy[i] == '\0');
    const bool upper = host[0] >= 'a' && host[0] <= 'z';
    for (size_t i = 0; i < kept; ++i) {
        const char c = host[i];
        ZOT_FUZZ_CHECK(copy[i] == (upper && c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
    }

    unsigned char id[zotdrv::kMsgIdSize];
    std::memset(id, 0x55, sizeof id);
    zotdrv::FillMsgId(copy, id);
    const size_t in_id = kept < zotdrv::kMsgIdSize ? kept : zotdrv::kMsgIdSize;
    ZOT_FUZZ_CHECK(std::memcmp(id, copy, in_id) == 0);
    for (size_t i = in_id; i < sizeof id; ++i) ZOT_FUZZ_CHECK(id[i] == 0);

    const zotdrv::MsgIdText shown = zotdrv::ShowMsgId(id);
    ZOT_FUZZ_CHECK(std::strlen(shown.Text) == in_id);
    ZOT_FUZZ_CHECK(std::memcmp(shown.Text, copy, in_id) == 0);
    return 0;
}
