// UTF conversions: round trips, repaired surrogates, scalar counts.
#include "text.h"

#include <gtest/gtest.h>

using namespace qc;

// U+00E9 takes two bytes in UTF-8 and U+4E2D three, so three wide characters become six bytes and
// back.
TEST(Text, RoundTripsAndRepairsSurrogates) {
    EXPECT_EQ(to_utf8(L"a\u00e9\u4e2d"), "a\xc3\xa9\xe4\xb8\xad");
    EXPECT_EQ(to_wide("a\xc3\xa9\xe4\xb8\xad"), L"a\u00e9\u4e2d");
    // The pair encodes U+1F600: 0x10000 + (0x3D << 10) + 0x200.
    std::wstring pair = {0xD83D, 0xDE00};
    EXPECT_EQ(to_utf8(pair), "\xf0\x9f\x98\x80");
    EXPECT_EQ(to_wide("\xf0\x9f\x98\x80"), pair);
    // Only the unpaired half becomes U+FFFD; its neighbours must survive.
    std::wstring lone_high = {L'x', 0xD800, L'y'};
    EXPECT_EQ(to_utf8(lone_high), "x\xef\xbf\xbdy");
    std::wstring lone_low = {0xDC00};
    EXPECT_EQ(to_utf8(lone_low), "\xef\xbf\xbd");
    EXPECT_EQ(to_wide("\xff"), L"\uFFFD");
}

TEST(Text, LengthAndPrefixCountScalars) {
    std::string three_byte = "\xe4\xb8\xad";
    // Six bytes count as two characters, and the prefix below never cuts inside one.
    EXPECT_EQ(utf8_length(three_byte + three_byte), 2u);
    EXPECT_EQ(utf8_prefix(three_byte + "ab", 2), three_byte + "a");
    EXPECT_EQ(trim("  a b \t\r\n"), "a b");
}

// Names compared byte for byte are shown so that two that look alike never read alike.
TEST(Text, VisibleTextEscapesWhatCannotBeSeen) {
    struct Case {
        std::string text;
        std::size_t max;
        std::string shown;
    };
    // Spaces are escaped at the ends but not inside, and bytes that are not valid UTF-8 appear as
    // \x. The backslash is escaped too, so real text cannot imitate an escape. With a limit of 5,
    // eight letters become four plus the ellipsis. Some literals are split because a hex escape
    // would swallow a following "a" or "b".
    const Case cases[] = {
        {"Quillcast", 160, "Quillcast"},
        {"Quill cast", 160, "Quill cast"},
        {"Quillcast ", 160, "Quillcast\\u0020"},
        {" Quillcast", 160, "\\u0020Quillcast"},
        {"Quillcast\xE2\x80\x8B", 160, "Quillcast\\u200B"},              // zero-width space
        {"Quill\xD1\x81" "ast", 160, "Quill\\u0441ast"},                 // Cyrillic es
        {"\xD9\xA0.\xD9\xA2\xD9\xA1.\xD9\xA0", 160, "\\u0660.\\u0662\\u0661.\\u0660"},  // Arabic-Indic digits
        {"\xEF\xBC\x90.21.0", 160, "\\uFF10.21.0"},                       // a full-width zero
        {"a\tb\x1b", 160, "a\\u0009b\\u001B"},
        {"back\\slash", 160, "back\\u005Cslash"},
        {"\xF0\x9F\x98\x80", 160, "\\U0001F600"},
        {"a\xFF" "b\xC3", 160, "a\\xFFb\\xC3"},
        {"abcdefgh", 5, "abcd\u2026"},
        {"abcde", 5, "abcde"},
    };
    for (const Case& c : cases) EXPECT_EQ(visible_text(c.text, c.max), c.shown) << c.text;
}
