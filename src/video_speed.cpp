/*
 * Maps source time to output time when parts of a range play faster. build_speed_plan clips, sorts
 * and checks the sections; speed_plan_output_time then walks them once, relying on that order and
 * on their not overlapping. Sums and differences saturate at the 64-bit limits instead of
 * wrapping.
 */
#include "video_speed.h"

#include <algorithm>
#include <limits>

namespace qc {
namespace {

// On overflow the sign of b alone tells the direction: subtracting a negative b can only run past
// the maximum.
std::int64_t sat_sub(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t r;
    if (!__builtin_sub_overflow(a, b, &r)) return r;
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::int64_t sat_add(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t r;
    if (!__builtin_add_overflow(a, b, &r)) return r;
    return b < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

bool valid_speed(std::uint32_t speed) noexcept { return speed == 2 || speed == 4 || speed == 8 || speed == 16; }

}  // namespace

std::expected<SpeedPlan, std::string> build_speed_plan(std::int64_t range_start, std::int64_t range_end,
                                                       std::span<const SpeedSection> sections) {
    if (range_start >= range_end) return std::unexpected("the selected video range is empty");
    SpeedPlan plan{{}, range_start, range_end};
    for (const SpeedSection& s : sections) {
        SpeedSection clipped{std::max(s.start, range_start), std::min(s.end, range_end), s.speed};
        // Sections outside the range are dropped before any check: they do not take part.
        if (clipped.start >= clipped.end) continue;
        plan.sections.push_back(clipped);
    }
    std::ranges::stable_sort(plan.sections, [](const SpeedSection& a, const SpeedSection& b) {
        return a.start != b.start ? a.start < b.start : a.end < b.end;
    });
    // Once sorted, comparing each start with the end before it finds any overlap; sections that
    // merely touch, such as 0 to 20 and 20 to 40, pass.
    std::int64_t previous_end = range_start;
    for (const SpeedSection& s : plan.sections) {
        if (!valid_speed(s.speed)) return std::unexpected("speed must be 2x, 4x, 8x, or 16x");
        if (s.start < previous_end) return std::unexpected("speed sections cannot overlap");
        previous_end = s.end;
    }
    return plan;
}

// cursor is the end of the last section passed, total the output time up to it. With range 0 to
// 100 and 20 to 60 at 4x, t = 40 gives 20 + 20/4 = 25, and t = 80 gives 20 + 40/4 + 20 = 50.
std::int64_t speed_plan_output_time(const SpeedPlan& plan, std::int64_t t) noexcept {
    t = std::clamp(t, plan.range_start, std::max(plan.range_start, plan.range_end));
    std::int64_t cursor = plan.range_start;
    std::int64_t total = 0;
    for (const SpeedSection& s : plan.sections) {
        if (s.start >= t) break;
        // Each section's share is truncated on its own: never longer than its exact length.
        std::int64_t sped = sat_sub(std::min(s.end, t), s.start) / std::int64_t(std::max<std::uint32_t>(s.speed, 1));
        total = sat_add(sat_add(total, sat_sub(s.start, cursor)), sped);
        if (s.end >= t) return total;
        cursor = s.end;
    }
    return sat_add(total, sat_sub(t, cursor));
}

std::int64_t speed_plan_output_duration(const SpeedPlan& plan) noexcept {
    return speed_plan_output_time(plan, plan.range_end);
}

}  // namespace qc
