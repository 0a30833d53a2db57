// The data directory's file names: for any queue-manager name the file name stays inside the
// directory (no '/', no leading '.', never "." or ".."), fits with its companions' suffixes, and
// decodes back to the name, so that two names never share a file.
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "qmgr/stores/data_dir.h"

namespace {

int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string name(reinterpret_cast<const char*>(data), size);
    const std::string file = zotmq::FileStoreDbName(name);
    if (file.empty()) return 0;
    const std::string suffix = zotmq::kFileStoreSuffix;
    ZOT_FUZZ_CHECK(file.find('/') == std::string::npos);
    ZOT_FUZZ_CHECK(file.find('\0') == std::string::npos);
    ZOT_FUZZ_CHECK(file.front() != '.' && file != "." && file != "..");
    ZOT_FUZZ_CHECK(file.size() + 5 <= 255);  // "-wal", "-shm", ".wake" within NAME_MAX
    ZOT_FUZZ_CHECK(file.size() >= suffix.size() &&
                   file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0);

    const std::string stem = file.substr(0, file.size() - suffix.size());
    std::string decoded;
    if (stem != "%") {
        for (size_t i = 0; i < stem.size(); ++i) {
            if (stem[i] != '%') {
                decoded.push_back(stem[i]);
                continue;
            }
            ZOT_FUZZ_CHECK(i + 2 < stem.size());
            const int hi = Hex(stem[i + 1]);
            const int lo = Hex(stem[i + 2]);
            ZOT_FUZZ_CHECK(hi >= 0 && lo >= 0);
            decoded.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        }
    }
    ZOT_FUZZ_CHECK(decoded == name);
    return 0;
}
