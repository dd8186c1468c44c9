// UTF conversions: round trips, repaired surrogates, scalar counts.
#include "text.h"

#include <gtest/gtest.h>

using namespace qc;

TEST(Text, RoundTripsAndRepairsSurrogates) {
    EXPECT_EQ(to_utf8(L"a\u00e9\u4e2d"), "a\xc3\xa9\xe4\xb8\xad");
    EXPECT_EQ(to_wide("a\xc3\xa9\xe4\xb8\xad"), L"a\u00e9\u4e2d");
    std::wstring pair = {0xD83D, 0xDE00};
    EXPECT_EQ(to_utf8(pair), "\xf0\x9f\x98\x80");
    EXPECT_EQ(to_wide("\xf0\x9f\x98\x80"), pair);
    std::wstring lone_high = {L'x', 0xD800, L'y'};
    EXPECT_EQ(to_utf8(lone_high), "x\xef\xbf\xbdy");
    std::wstring lone_low = {0xDC00};
    EXPECT_EQ(to_utf8(lone_low), "\xef\xbf\xbd");
    EXPECT_EQ(to_wide("\xff"), L"\uFFFD");
}

TEST(Text, LengthAndPrefixCountScalars) {
    std::string three_byte = "\xe4\xb8\xad";
    EXPECT_EQ(utf8_length(three_byte + three_byte), 2u);
    EXPECT_EQ(utf8_prefix(three_byte + "ab", 2), three_byte + "a");
    EXPECT_EQ(trim("  a b \t\r\n"), "a b");
}
