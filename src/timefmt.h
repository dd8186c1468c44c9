// Local time with its UTC offset (GCC 12 has no chrono time zones), and strftime-style text.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace qc {

struct LocalTime {
    int year = 1970, month = 1, day = 1;
    int hour = 0, minute = 0, second = 0, millisecond = 0;
    int offset_minutes = 0;  // local minus UTC
};

// A FILETIME as one number of 100 ns ticks since 1601.
[[nodiscard]] std::int64_t filetime_ticks(const FILETIME& ft) noexcept;
[[nodiscard]] std::int64_t unix_nanos_now() noexcept;    // 0 when the clock is before 1970
[[nodiscard]] std::int64_t unix_seconds_now() noexcept;
[[nodiscard]] LocalTime local_time_from_unix_nanos(std::int64_t ns) noexcept;
[[nodiscard]] LocalTime local_now() noexcept;

// Supports %Y %m %d %H %M %S %3f (milliseconds) %z (+0100) %:z (+01:00) %b (Jan) %I (12-hour)
// %p (AM/PM), %-d and %-I (no leading zero) and %%.
[[nodiscard]] std::string format_time(const LocalTime& t, std::string_view fmt);

// Elapsed time in the largest unit whose integer part is not zero: "1.5s", "12.3ms", "7µs", "40ns".
[[nodiscard]] std::string format_elapsed(std::chrono::nanoseconds elapsed);

}  // namespace qc
