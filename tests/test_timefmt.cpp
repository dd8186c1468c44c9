// Time formatting: the fields, the twelve-hour clock and the local offset.
#include "timefmt.h"

#include <gtest/gtest.h>

#include <windows.h>

using namespace qc;

TEST(Time, FormatsFieldsAndOffset) {
    LocalTime t{2026, 3, 7, 9, 5, 31, 42, 60};
    // An offset of 60 minutes must print as +01:00, and single-digit fields are padded, so month 3
    // becomes 03.
    EXPECT_EQ(format_time(t, "%Y-%m-%dT%H:%M:%S%:z"), "2026-03-07T09:05:31+01:00");
    EXPECT_EQ(format_time(t, "%Y%m%d-%H%M%S%3f"), "20260307-090531042");
    // The sign is split off before the division: 330 minutes is 5 hours and 30 minutes, so -330
    // gives -0530 and not a rounded-down -06.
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
    // An unknown specifier comes out unchanged, dash included, so a typing error in a pattern
    // stays visible.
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
    // Windows defines Bias as UTC minus local time, so both parts are negated. With Bias -60 and
    // DaylightBias -60 the result is 60 in winter and 120 in summer.
    int bias = -static_cast<int>(tz.Bias) - (mode == TIME_ZONE_ID_DAYLIGHT ? static_cast<int>(tz.DaylightBias) : 0);
    EXPECT_EQ(t.offset_minutes, bias);
}

TEST(ElapsedText, UsesTheLargestNonZeroUnit) {
    using namespace std::chrono;
    EXPECT_EQ(format_elapsed(milliseconds(1500)), "1.5s");
    EXPECT_EQ(format_elapsed(microseconds(12300)), "12.3ms");
    EXPECT_EQ(format_elapsed(nanoseconds(7000)), "7\xC2\xB5s");
    EXPECT_EQ(format_elapsed(nanoseconds(40)), "40ns");
    // The fraction keeps all nine digits when the last one counts, while 1500 ms above drops its
    // trailing zeros.
    EXPECT_EQ(format_elapsed(nanoseconds(1'000'000'001)), "1.000000001s");
}
