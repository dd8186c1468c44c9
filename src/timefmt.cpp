/*
 * Converts Unix time to local calendar fields and renders dates and durations as text. A Unix
 * nanosecond count becomes FILETIME ticks, then a UTC SYSTEMTIME, then a local one, whose fields
 * and offset fill the LocalTime that format_time reads. format_elapsed stands apart and takes only
 * a duration. Nothing is kept between calls.
 */
#include "timefmt.h"

#include <cstdio>
#include <cstdlib>

namespace qc {
namespace {

constexpr std::int64_t UNIX_EPOCH_AS_FILE_TIME = 116444736000000000LL;  // 100-ns ticks 1601..1970

// Splits ticks into the two 32-bit halves, the inverse of filetime_ticks.
FILETIME ticks_filetime(std::int64_t ticks) {
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32);
    return ft;
}

}  // namespace

std::int64_t filetime_ticks(const FILETIME& ft) noexcept {
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

std::int64_t unix_nanos_now() noexcept {
    FILETIME ft;
    GetSystemTimePreciseAsFileTime(&ft);
    std::int64_t ticks = filetime_ticks(ft) - UNIX_EPOCH_AS_FILE_TIME;
    return ticks < 0 ? 0 : ticks * 100;
}

std::int64_t unix_seconds_now() noexcept { return unix_nanos_now() / 1'000'000'000; }

LocalTime local_time_from_unix_nanos(std::int64_t ns) noexcept {
    std::int64_t utc_ticks = ns / 100 + UNIX_EPOCH_AS_FILE_TIME;
    FILETIME utc_ft = ticks_filetime(utc_ticks);
    SYSTEMTIME utc{}, local{};
    LocalTime out;
    // A time Windows cannot convert yields the default LocalTime, 1970-01-01 00:00 with offset 0.
    if (!FileTimeToSystemTime(&utc_ft, &utc)) return out;
    // Without a zone conversion the result is UTC, and the offset below works out as 0.
    if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;
    FILETIME local_ft{};
    // The local fields go back to ticks so that subtracting UTC gives the offset: one hour ahead
    // is 36,000,000,000 ticks, or 60 minutes. SYSTEMTIME stops at milliseconds, so UTC is cut to
    // them too; otherwise a few spare ticks would truncate 60 to 59.
    SystemTimeToFileTime(&local, &local_ft);
    // Whole minutes: the sub-second part of both values is identical.
    out.offset_minutes = static_cast<int>((filetime_ticks(local_ft) - (utc_ticks - utc_ticks % 10000)) / 600000000LL);
    out.year = local.wYear;
    out.month = local.wMonth;
    out.day = local.wDay;
    out.hour = local.wHour;
    out.minute = local.wMinute;
    out.second = local.wSecond;
    out.millisecond = local.wMilliseconds;
    return out;
}

LocalTime local_now() noexcept { return local_time_from_unix_nanos(unix_nanos_now()); }

std::string format_time(const LocalTime& t, std::string_view fmt) {
    std::string out;
    char buf[32];
    for (std::size_t i = 0; i < fmt.size(); ++i) {
        // A lone % at the end has no specifier to read and is copied as it is.
        if (fmt[i] != '%' || i + 1 >= fmt.size()) {
            out += fmt[i];
            continue;
        }
        char c = fmt[++i];
        switch (c) {
            case 'Y': std::snprintf(buf, sizeof buf, "%04d", t.year); out += buf; break;
            case 'm': std::snprintf(buf, sizeof buf, "%02d", t.month); out += buf; break;
            case 'd': std::snprintf(buf, sizeof buf, "%02d", t.day); out += buf; break;
            case 'H': std::snprintf(buf, sizeof buf, "%02d", t.hour); out += buf; break;
            case 'M': std::snprintf(buf, sizeof buf, "%02d", t.minute); out += buf; break;
            case 'S': std::snprintf(buf, sizeof buf, "%02d", t.second); out += buf; break;
            case '%': out += '%'; break;
            case 'b': {
                static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
                out += t.month >= 1 && t.month <= 12 ? kMonths[t.month - 1] : "???";
                break;
            }
            case 'p': out += t.hour < 12 ? "AM" : "PM"; break;
            // Hours 0 and 12 both show as 12; 13 gives 01.
            case 'I': std::snprintf(buf, sizeof buf, "%02d", t.hour % 12 == 0 ? 12 : t.hour % 12); out += buf; break;
            case '-':
                // "%-d" and "%-I": without the leading zero.
                if (i + 1 < fmt.size() && (fmt[i + 1] == 'd' || fmt[i + 1] == 'I')) {
                    int v = fmt[++i] == 'd' ? t.day : (t.hour % 12 == 0 ? 12 : t.hour % 12);
                    out += std::to_string(v);
                } else {
                    // Only the two characters read so far are written; the loop handles what
                    // follows, so %-m comes out unchanged.
                    out += "%-";
                }
                break;
            case '3':
                if (i + 1 < fmt.size() && fmt[i + 1] == 'f') {
                    ++i;
                    std::snprintf(buf, sizeof buf, "%03d", t.millisecond);
                    out += buf;
                } else {
                    out += "%3";
                }
                break;
            case 'z':
            case ':': {
                bool colon = c == ':';
                if (colon) {
                    if (i + 1 >= fmt.size() || fmt[i + 1] != 'z') { out += "%:"; break; }
                    ++i;
                }
                int off = t.offset_minutes;
                char sign = off < 0 ? '-' : '+';
                // The sign is taken first, as -30 / 60 is 0 and would lose it: -30 gives -00:30,
                // -210 gives -03:30.
                off = std::abs(off);
                std::snprintf(buf, sizeof buf, colon ? "%c%02d:%02d" : "%c%02d%02d", sign, off / 60, off % 60);
                out += buf;
                break;
            }
            default: out += '%'; out += c; break;
        }
    }
    return out;
}

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
    long long ns = elapsed.count();
    if (ns < 0) ns = 0;
    struct Unit {
        long long size;
        const char* name;
    };
    const Unit units[] = {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "\xC2\xB5s"}, {1, "ns"}};
    for (const auto& u : units) {
        // Units run from large to small, so the first that fits wins; the size 1 test lets 0
        // through as 0ns.
        if (ns >= u.size || u.size == 1) {
            long long whole = ns / u.size, frac = ns % u.size;
            std::string out = std::to_string(whole);
            if (frac) {
                std::string digits = std::to_string(frac);
                // Restores the leading zeros that to_string drops: 1,050,000 ns is 1 ms and 50000,
                // padded to the six digits 050000, then trimmed to give 1.05ms. Without them it
                // would read 1.5ms.
                std::string pad(std::to_string(u.size).size() - 1 - digits.size(), '0');
                digits = pad + digits;
                while (!digits.empty() && digits.back() == '0') digits.pop_back();
                out += "." + digits;
            }
            return out + u.name;
        }
    }
    return "0ns";
}

}  // namespace qc
