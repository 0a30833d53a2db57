// Comparison of byte strings that may be large (binary payloads of tens of kilobytes and more):
// on a difference the failure names the two lengths and the first byte that differs, with a few
// bytes around it in hex, instead of printing both strings whole.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

namespace zottest {

// Hex of `bytes[from, from + n)`, cut to what `bytes` holds.
inline std::string HexAround(std::string_view bytes, size_t from, size_t n) {
    std::string out;
    char two[4];
    for (size_t i = from; i < std::min(bytes.size(), from + n); ++i) {
        std::snprintf(two, sizeof two, "%02x ", static_cast<unsigned char>(bytes[i]));
        out += two;
    }
    return out.empty() ? "(nothing)" : out;
}

// For EXPECT_TRUE / ASSERT_TRUE: success when `actual` holds exactly the bytes of `expected`.
inline ::testing::AssertionResult SameBytes(std::string_view actual, std::string_view expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    const auto diff = std::mismatch(actual.begin(), actual.begin() + std::min(actual.size(), expected.size()),
                                    expected.begin());
    const size_t at = static_cast<size_t>(diff.first - actual.begin());
    const size_t from = at < 8 ? 0 : at - 8;
    return ::testing::AssertionFailure()
           << actual.size() << " bytes where " << expected.size() << " were expected; the first difference is at byte "
           << at << "\n  actual   from byte " << from << ": " << HexAround(actual, from, 16)
           << "\n  expected from byte " << from << ": " << HexAround(expected, from, 16);
}

}  // namespace zottest
