// The redaction of error texts: a password carried in a connection string or a URI never
// survives it, whatever surrounds it, and redacting twice changes nothing more.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "qmgr/redact.h"

namespace {

// A password as a user might write it: letters and digits only, so that it cannot be made of
// the text around it or of the "***" that stands for it.
std::string Password(FuzzedDataProvider& in) {
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string s = in.ConsumeRandomLengthString(24);
    for (char& c : s) c = kAlphabet[static_cast<unsigned char>(c) % (sizeof kAlphabet - 1)];
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string secret = Password(in);
    // Forms 4 and 5: a password of two words, as a server echoes a database name it was given.
    const std::string second = Password(in);
    const int form = in.ConsumeIntegralInRange(0, 5);
    // What comes before is free text that cannot open a value of its own (no quote, double
    // quote, escape, '=' or URI punctuation), so that the password below is the value of its key.
    std::string before = in.ConsumeRandomLengthString(64);
    for (char& c : before) {
        if (c == '\'' || c == '"' || c == '\\' || c == '=' || c == ':' || c == '/' || c == '@') {
            c = '_';
        }
    }
    const std::string after = in.ConsumeRemainingBytesAsString();

    std::string text;
    switch (form) {
        case 0: text = before + " password=" + secret + " " + after; break;
        case 1: text = before + " PassWord = '" + secret + "' " + after; break;
        case 2: text = before + " sslpassword='" + secret + "'" + after; break;
        case 3: text = before + " postgresql://user:" + secret + "@host/db " + after; break;
        case 4: text = before + " \"postgresql://user:" + secret + " " + second + "@host/db\" " + after; break;
        default: text = before + " \"password=" + secret + " " + second + "\" " + after; break;
    }
    const std::string shown = zotmq::RedactSecrets(text);
    for (const std::string& word : {secret, form >= 4 ? second : std::string()}) {
        if (word.empty() || before.find(word) != std::string::npos ||
            after.find(word) != std::string::npos) {
            continue;
        }
        ZOT_FUZZ_CHECK(shown.find(word) == std::string::npos ||
                       std::string(" password= PassWord = ' sslpassword=' \"postgresql://user:@host/db\" ")
                                   .find(word) != std::string::npos);
    }
    ZOT_FUZZ_CHECK(zotmq::RedactSecrets(shown) == shown);
    return 0;
}
