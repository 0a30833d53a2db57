// The PostgreSQL error redaction: with any password in the environment, a text meant for a log
// keeps no copy of it, and a text without it is left as it was.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/check.h"
#include "qmgr/pg_conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    std::string secret = in.ConsumeRandomLengthString(32);
    if (const size_t nul = secret.find('\0'); nul != std::string::npos) secret.resize(nul);
    const std::string text = in.ConsumeRemainingBytesAsString();

    if (secret.empty()) {
        unsetenv("PGPASSWORD");
        ZOT_FUZZ_CHECK(zotmq::pg::Scrub(text) == text);
        return 0;
    }
    setenv("PGPASSWORD", secret.c_str(), 1);
    const std::string shown = zotmq::pg::Scrub(text);
    if (text.find(secret) == std::string::npos) {
        ZOT_FUZZ_CHECK(shown == text);
    } else if (secret.find('*') == std::string::npos) {
        // (A secret made with '*' can reappear out of the "***" that stands for it.)
        ZOT_FUZZ_CHECK(shown.find(secret) == std::string::npos);
    }
    unsetenv("PGPASSWORD");
    return 0;
}
