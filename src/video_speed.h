// Sped-up sections of a video: which are valid, how they are clipped to the range in
// use, and where a source instant lands in the sped-up output.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace qc {

// All times are signed counts of 100 ns of source time.
struct SpeedSection {
    std::int64_t start = 0;
    std::int64_t end = 0;  // where normal speed resumes (exclusive)
    std::uint32_t speed = 2;
    friend bool operator==(const SpeedSection&, const SpeedSection&) = default;
};

// Sections clipped to [range_start, range_end), none empty, sorted by (start, end),
// never overlapping, every speed 2, 4, 8 or 16.
struct SpeedPlan {
    std::vector<SpeedSection> sections;
    std::int64_t range_start = 0;
    std::int64_t range_end = 0;
};

// The plan, or the text that says why the sections cannot be used.
[[nodiscard]] std::expected<SpeedPlan, std::string> build_speed_plan(std::int64_t range_start, std::int64_t range_end,
                                                                     std::span<const SpeedSection> sections);
// Output time (from range_start) at which source instant t is shown; t is clamped to the range.
[[nodiscard]] std::int64_t speed_plan_output_time(const SpeedPlan& plan, std::int64_t t) noexcept;
// Length of the output of the whole range.
[[nodiscard]] std::int64_t speed_plan_output_duration(const SpeedPlan& plan) noexcept;

}  // namespace qc
