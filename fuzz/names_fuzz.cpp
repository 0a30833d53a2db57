// MQ name rules and fixed-width fields: a name is valid exactly when it is 1 to 48 characters of
// A-Z a-z 0-9 . / _ %; a field written blank-padded reads back as the text written, and a field
// never yields more than its width.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/check.h"
#include "qmgr/names.h"

namespace {

bool NameChar(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '/' || c == '_' || c == '%';
}

bool Valid(const std::string& s) {
    if (s.empty() || s.size() > 48) return false;
    for (unsigned char c : s) {
        if (!NameChar(c)) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const size_t width = in.ConsumeIntegralInRange<size_t>(0, 64);
    const bool client = in.ConsumeBool();
    const std::string text = in.ConsumeRemainingBytesAsString();

    ZOT_FUZZ_CHECK(zotmq::IsValidMqName(text) == Valid(text));
    const bool qmgr_valid = text.empty() || Valid(text) ||
                            (client && text[0] == '*' && (text.size() == 1 || Valid(text.substr(1))));
    ZOT_FUZZ_CHECK(zotmq::IsValidQMgrName(text, client) == qmgr_valid);

    // A field of `width` bytes, guarded on both sides, read as it stands and written blank-padded.
    std::vector<char> buffer(width + 2, '#');
    char* field = buffer.data() + 1;
    for (size_t i = 0; i < width && i < text.size(); ++i) field[i] = text[i];
    const std::string read = zotmq::FieldText(field, width);
    ZOT_FUZZ_CHECK(read.size() <= width);
    ZOT_FUZZ_CHECK(read.find('\0') == std::string::npos);
    ZOT_FUZZ_CHECK(read.empty() || read.back() != ' ');

    zotmq::SetFieldBlank(field, width, text);
    ZOT_FUZZ_CHECK(buffer.front() == '#' && buffer.back() == '#');
    std::string expected = text.substr(0, std::min(width, text.size()));
    if (const size_t nul = expected.find('\0'); nul != std::string::npos) expected.resize(nul);
    while (!expected.empty() && expected.back() == ' ') expected.pop_back();
    ZOT_FUZZ_CHECK(zotmq::FieldText(field, width) == expected);
    return 0;
}
