// UTF conversions, time formatting and the Error chain.
#include "error.h"
#include "text.h"
#include "timefmt.h"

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

TEST(Time, FormatsFieldsAndOffset) {
    LocalTime t{2026, 3, 7, 9, 5, 31, 42, 60};
    EXPECT_EQ(format_time(t, "%Y-%m-%dT%H:%M:%S%:z"), "2026-03-07T09:05:31+01:00");
    EXPECT_EQ(format_time(t, "%Y%m%d-%H%M%S%3f"), "20260307-090531042");
    t.offset_minutes = -330;
    EXPECT_EQ(format_time(t, "%z %:z %%"), "-0530 -05:30 %");
}

TEST(Time, TwelveHourClockAndMonthNames) {
    struct Case { int month, day, hour, minute; const char* text; };
    const Case cases[] = {
        {3, 7, 9, 5, "Mar 7, 9:05 AM"},    {12, 31, 23, 59, "Dec 31, 11:59 PM"},
        {1, 10, 0, 0, "Jan 10, 12:00 AM"}, {6, 1, 12, 30, "Jun 1, 12:30 PM"},
        {11, 9, 13, 1, "Nov 9, 1:01 PM"},
    };
    for (const Case& c : cases) {
        LocalTime t{2026, c.month, c.day, c.hour, c.minute, 0, 0, 0};
        EXPECT_EQ(format_time(t, "%b %-d, %-I:%M %p"), c.text);
    }
    LocalTime t{2026, 2, 3, 4, 0, 0, 0, 0};
    EXPECT_EQ(format_time(t, "%I %d %-x"), "04 03 %-x");
}

TEST(Time, LocalNowMatchesSystemClock) {
    SYSTEMTIME st;
    GetLocalTime(&st);
    LocalTime t = local_now();
    EXPECT_EQ(t.year, st.wYear);
    EXPECT_EQ(t.month, st.wMonth);
    TIME_ZONE_INFORMATION tz;
    DWORD mode = GetTimeZoneInformation(&tz);
    int bias = -static_cast<int>(tz.Bias) - (mode == TIME_ZONE_ID_DAYLIGHT ? static_cast<int>(tz.DaylightBias) : 0);
    EXPECT_EQ(t.offset_minutes, bias);
}

TEST(ErrorChain, JoinsOutermostFirstWithSystemTextInnermost) {
    Error e = win32_error(ERROR_ACCESS_DENIED, "replace state file");
    e.context("write config");
    EXPECT_EQ(e.chain.size(), 3u);
    EXPECT_EQ(e.chain[0], "write config");
    EXPECT_EQ(e.chain[1], "replace state file");
    EXPECT_NE(e.innermost().find("os error 5"), std::string::npos);
    EXPECT_EQ(e.text().rfind("write config: replace state file: ", 0), 0u);
    EXPECT_EQ(e.code, 5u);
    Error h = hresult_error(E_NOTIMPL, "read frame bounds");
    EXPECT_NE(h.text().find("0x80004001"), std::string::npos);
}

namespace {
Result<int> half(int v) {
    if (v % 2) return fail("odd value");
    return v / 2;
}
Result<int> quarter(int v) {
    int h = QC_TRY(with_context(half(v), "first half"));
    return QC_TRY(with_context(half(h), "second half"));
}
}  // namespace

TEST(ErrorChain, TryPropagatesWithContext) {
    EXPECT_EQ(quarter(8).value(), 2);
    EXPECT_EQ(quarter(6).error().text(), "second half: odd value");
    EXPECT_EQ(quarter(5).error().text(), "first half: odd value");
}
