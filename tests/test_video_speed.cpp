// Speed plans: validation, clipping, ordering and the source-to-output time map.
#include "video_speed.h"

#include <gtest/gtest.h>

#include <limits>

using namespace qc;

namespace {
constexpr std::int64_t S = 10'000'000;  // one second in 100 ns units
}

// With one 4x section from 2 s to 4 s, those 2 s take 0.5 s of output, so 10 s of source become
// 8.5 s, or 85,000,000 units.
TEST(SpeedPlan, OutputTimesOfOneQuadSection) {
    const SpeedSection one[] = {{2 * S, 4 * S, 4}};
    auto plan = build_speed_plan(0, 10 * S, one);
    ASSERT_TRUE(plan) << plan.error();
    EXPECT_EQ(speed_plan_output_duration(*plan), 85'000'000);
    struct Case { std::int64_t t, out; };
    // Before the section, time passes unchanged. At 3 s the output is 2 s plus a quarter of 1 s,
    // 22,500,000. From 4 s on, time runs at normal speed again, 1.5 s earlier than in the source.
    // Times outside the range clamp to its ends: 20 s gives the full 8.5 s and -5 s gives 0.
    const Case cases[] = {{0, 0}, {2 * S, 2 * S}, {3 * S, 22'500'000}, {4 * S, 25'000'000}, {5 * S, 35'000'000},
                          {20 * S, 85'000'000}, {-5 * S, 0}};
    for (const Case& c : cases) EXPECT_EQ(speed_plan_output_time(*plan, c.t), c.out) << c.t;
}

TEST(SpeedPlan, SectionsAreClippedToTheRange) {
    const SpeedSection one[] = {{2 * S, 4 * S, 4}};
    // The range starts in the middle of the section, so only 3 s to 4 s of it is left. That second
    // takes 0.25 s and the 6 s after it are unchanged, which makes 6.25 s.
    auto plan = build_speed_plan(3 * S, 10 * S, one);
    ASSERT_TRUE(plan);
    ASSERT_EQ(plan->sections.size(), 1u);
    EXPECT_EQ(plan->sections[0], (SpeedSection{3 * S, 4 * S, 4}));
    EXPECT_EQ(speed_plan_output_duration(*plan), 62'500'000);
    // Output times count from the range start.
    EXPECT_EQ(speed_plan_output_time(*plan, 3 * S), 0);
    // The clipped section gives 2,500,000 and the second from 4 s to 5 s adds S.
    EXPECT_EQ(speed_plan_output_time(*plan, 5 * S), 2'500'000 + S);
}

TEST(SpeedPlan, EachSectionIsTruncatedOnItsOwn) {
    // 10,000,001 / 4 is 2,500,000.25, and the fraction is dropped.
    const SpeedSection one[] = {{0, 10'000'001, 4}};
    auto plan = build_speed_plan(0, 10'000'001, one);
    ASSERT_TRUE(plan);
    EXPECT_EQ(speed_plan_output_duration(*plan), 2'500'000);
    // Each section of 3 units at 2x gives 3 / 2 = 1. Dividing the joined length would give 9 / 2 =
    // 4, so a change that merges touching sections would alter the duration.
    const SpeedSection three[] = {{0, 3, 2}, {3, 6, 2}, {6, 9, 2}};
    auto plan3 = build_speed_plan(0, 9, three);
    ASSERT_TRUE(plan3);
    EXPECT_EQ(speed_plan_output_duration(*plan3), 3);  // 1 + 1 + 1, not 4
}

TEST(SpeedPlan, OverlapsAreFoundWhateverTheOrder) {
    // A section's end is exclusive: 0 to 10 and 10 to 20 share no time and are both accepted.
    const SpeedSection touching[] = {{10, 20, 2}, {0, 10, 4}};
    auto ok = build_speed_plan(0, 100, touching);
    ASSERT_TRUE(ok);
    ASSERT_EQ(ok->sections.size(), 2u);
    EXPECT_EQ(ok->sections[0].start, 0);  // sorted
    EXPECT_EQ(ok->sections[1].start, 10);
    // Both lists share only the unit from 9 to 10, once in time order and once reversed. In
    // same_start the shorter section lies inside the longer one, so sorting by start alone cannot
    // separate them.
    const SpeedSection overlap_a[] = {{0, 10, 2}, {9, 20, 2}};
    const SpeedSection overlap_b[] = {{9, 20, 2}, {0, 10, 2}};
    const SpeedSection same_start[] = {{5, 30, 2}, {5, 8, 2}};
    for (auto list : {std::span<const SpeedSection>(overlap_a), std::span<const SpeedSection>(overlap_b),
                      std::span<const SpeedSection>(same_start)}) {
        auto r = build_speed_plan(0, 100, list);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "speed sections cannot overlap");
    }
}

TEST(SpeedPlan, SpeedsOutsideTheFourFail) {
    for (std::uint32_t speed : {0u, 1u, 3u, 32u, 6u}) {
        const SpeedSection one[] = {{10, 20, speed}};
        auto r = build_speed_plan(0, 100, one);
        ASSERT_FALSE(r) << speed;
        EXPECT_EQ(r.error(), "speed must be 2x, 4x, 8x, or 16x");
        // Wholly outside the range the section is dropped before it is judged.
        auto outside = build_speed_plan(30, 100, one);
        ASSERT_TRUE(outside) << speed;
        EXPECT_TRUE(outside->sections.empty());
    }
    // 16 divides evenly by each of the four speeds, so the results 8, 4, 2 and 1 involve no
    // rounding.
    for (std::uint32_t speed : {2u, 4u, 8u, 16u}) {
        const SpeedSection one[] = {{0, 16, speed}};
        auto r = build_speed_plan(0, 16, one);
        ASSERT_TRUE(r) << speed;
        EXPECT_EQ(speed_plan_output_duration(*r), 16 / std::int64_t(speed));
    }
}

TEST(SpeedPlan, EmptyRangesAndEmptyLists) {
    // The range must end after it starts; an equal or reversed pair gives the same error.
    for (auto [a, b] : {std::pair<std::int64_t, std::int64_t>{5, 5}, {6, 5}}) {
        auto r = build_speed_plan(a, b, {});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "the selected video range is empty");
    }
    // Without sections the output time is just the distance from the range start: 4 s in a range
    // from 2 s gives 2 s.
    auto plain = build_speed_plan(2 * S, 7 * S, {});
    ASSERT_TRUE(plain);
    EXPECT_EQ(speed_plan_output_time(*plain, 4 * S), 2 * S);
    EXPECT_EQ(speed_plan_output_duration(*plain), 5 * S);
    // An empty section (start == end after clipping) is dropped, not an error.
    const SpeedSection empty[] = {{3 * S, 3 * S, 3}, {9 * S, 12 * S, 4}};
    auto r = build_speed_plan(2 * S, 7 * S, empty);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->sections.empty());
}

TEST(SpeedPlan, ExtremeTimesSaturate) {
    constexpr auto lo = std::numeric_limits<std::int64_t>::min();
    constexpr auto hi = std::numeric_limits<std::int64_t>::max();
    // The distance from lo to hi does not fit in a signed 64-bit integer, so the duration stops at
    // hi instead of wrapping to a negative number.
    auto plan = build_speed_plan(lo, hi, {});
    ASSERT_TRUE(plan);
    EXPECT_EQ(speed_plan_output_duration(*plan), hi);
    // The section's length saturates before it is divided. Dividing the true length, 2^64 - 1, by
    // 2 would give hi, not hi / 2.
    const SpeedSection whole[] = {{lo, hi, 2}};
    auto sped = build_speed_plan(lo, hi, whole);
    ASSERT_TRUE(sped);
    EXPECT_EQ(speed_plan_output_duration(*sped), hi / 2);
}
