// The annotation painter: each kind on small canvases, expected pixels worked out by hand
// from the stroke, head, disc and block rules (each check allows +-1 per channel).
#include "annotate.h"
#include "caption.h"

#include "pixels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using namespace qc;
using namespace qc::test;

namespace {


constexpr Rgb RED{239, 68, 68};
constexpr Rgb WHITE_INK{255, 255, 255};
constexpr Rgb DARK_INK{30, 28, 26};
constexpr Rgb BLACK{0, 0, 0};

RgbaImage canvas(std::uint32_t w, std::uint32_t h, Rgb fill = BLACK, std::uint8_t alpha = 255) {
    return solid_canvas(w, h, fill, alpha);
}


Annotation item(Annotation::Shape shape, std::uint64_t color = 0, float size = 1.0f) {
    Annotation a;
    a.shape = std::move(shape);
    a.color = color;
    a.size = size;
    return a;
}

void paint(RgbaImage& img, const std::vector<Annotation>& items, float zoom = 1, float unit = 1, float ox = 0,
           float oy = 0) {
    draw_annotations(img, items, zoom, unit, ox, oy);
}

struct PixelCase {
    std::uint32_t x, y;
    Rgb want;
};

void expect_pixels(const RgbaImage& img, const std::vector<PixelCase>& cases) {
    for (const auto& c : cases) EXPECT_TRUE(px_near(img, c.x, c.y, c.want));
}

// Masks that do not depend on fonts: every digit or letter is a block 4 wide and 6 high,
// fully inked except the first column, which is half ink (128).
std::vector<std::pair<std::string, std::int32_t>> g_mask_calls;
std::optional<TextMask> block_mask(std::string_view text, std::int32_t height) {
    g_mask_calls.emplace_back(std::string(text), height);
    TextMask m;
    m.width = std::uint32_t(4 * text.size());
    m.height = 6;
    m.coverage.assign(std::size_t(m.width) * m.height, 255);
    for (std::uint32_t row = 0; row < m.height; ++row) m.coverage[std::size_t(row) * m.width] = 128;
    return m;
}

class FakeMasks : public ::testing::Test {
protected:
    void SetUp() override {
        g_mask_calls.clear();
        previous_ = set_text_mask_source(&block_mask);
    }
    void TearDown() override { set_text_mask_source(previous_); }
    TextMaskSource previous_ = nullptr;
};

}  // namespace

TEST(Palette, HoldsTheFourColours) {
    EXPECT_EQ(ANNOTATION_PALETTE[0], (std::array<std::uint8_t, 3>{0xEF, 0x44, 0x44}));
    EXPECT_EQ(ANNOTATION_PALETTE[1], (std::array<std::uint8_t, 3>{0xFB, 0xBF, 0x24}));
    EXPECT_EQ(ANNOTATION_PALETTE[2], (std::array<std::uint8_t, 3>{0x60, 0xA5, 0xFA}));
    EXPECT_EQ(ANNOTATION_PALETTE[3], (std::array<std::uint8_t, 3>{0xF5, 0xF5, 0xF5}));
    EXPECT_EQ(annotation_colour(9), ANNOTATION_PALETTE[3]);
}

TEST(Annotation, KindFollowsTagOrder) {
    EXPECT_EQ(item(Annotation::Arrow{}).kind(), AnnotationKind::Arrow);
    EXPECT_EQ(item(Annotation::Blur{}).kind(), AnnotationKind::Blur);
    EXPECT_EQ(item(Annotation::Step{{1, 2}, 3}).kind(), AnnotationKind::Step);
}

// Stroke width 5 at unit 1, size 1 (half 2.5). A pixel centre at distance d gets
// coverage clamp(3 - d, 0, 1).
TEST(Capsule, HorizontalStrokeCoverage) {
    RgbaImage img = canvas(32, 20);
    draw_capsule(img, 5, 10, 25, 10, 5, 0x4444EF);
    const double cap = 3 - std::sqrt(2.5 * 2.5 + 0.5 * 0.5);  // centre 2.5 px beyond an end, 0.5 below
    expect_pixels(img, {
                           {15, 10, RED},                  // d = 0.5
                           {15, 12, over(BLACK, RED, 0.5)},  // d = 2.5
                           {15, 7, over(BLACK, RED, 0.5)},   // d = 2.5 above
                           {15, 13, BLACK},                  // d = 3.5
                           {27, 10, over(BLACK, RED, cap)},  // round cap, right
                           {2, 10, over(BLACK, RED, cap)},   // round cap, left
                           {28, 10, BLACK},
                       });
}

TEST(Capsule, LeavesAlphaAlone) {
    RgbaImage img = canvas(16, 16, BLACK, 77);
    draw_capsule(img, 2, 8, 14, 8, 5, 0x4444EF);
    EXPECT_EQ(img.at(8, 8)[0], 239);
    for (std::size_t i = 3; i < img.pixels.size(); i += 4) ASSERT_EQ(img.pixels[i], 77);
}

TEST(Capsule, ShallowStrokeHasNoGapsAlongItsEdges) {
    // From (0, 0) to (100, 10), width 10. Centre (90.5, 12.5): perpendicular distance
    // |-10 * 90.5 + 100 * 12.5| / |(100, 10)| = 345 / 100.499 = 3.433, inside the segment's
    // span, so coverage 5 - 3.433 + 0.5 > 1. This row lies below the segment's own y range.
    RgbaImage img = canvas(110, 20);
    draw_capsule(img, 0, 0, 100, 10, 10, 0x4444EF);
    const double len = std::sqrt(100.0 * 100 + 10 * 10);
    auto perp = [&](double cx, double cy) { return std::abs(-10 * cx + 100 * cy) / len; };
    expect_pixels(img, {
                           {90, 12, RED},
                           {60, 10, over(BLACK, RED, std::clamp(5.5 - perp(60.5, 10.5), 0.0, 1.0))},
                           {50, 10, over(BLACK, RED, std::clamp(5.5 - perp(50.5, 10.5), 0.0, 1.0))},
                           {95, 15, over(BLACK, RED, std::clamp(5.5 - perp(95.5, 15.5), 0.0, 1.0))},
                           {20, 9, BLACK},
                       });
    // Every pixel whose centre is well inside the stroke is painted fully.
    for (std::uint32_t y = 0; y < 20; ++y)
        for (std::uint32_t x = 0; x < 100; ++x) {
            const double t = ((x + 0.5) * 100 + (y + 0.5) * 10) / (len * len);
            if (t > 0 && t < 1 && perp(x + 0.5, y + 0.5) < 4.4) {
                ASSERT_TRUE(px_near(img, x, y, RED));
            }
        }
}

TEST(Line, FollowsZoomOffsetAndUnit) {
    // zoom 2, offset (3, 4): (2, 3) -> (7, 10), (12, 3) -> (27, 10); unit 2 gives width 10.
    RgbaImage img = canvas(40, 24);
    paint(img, {item(Annotation::Line{{2, 3}, {12, 3}})}, 2, 2, 3, 4);
    expect_pixels(img, {
                           {17, 10, RED},
                           {17, 14, RED},    // d = 4.5 -> 5 - 4.5 + 0.5 = 1
                           {17, 15, BLACK},  // d = 5.5 -> 0
                           {17, 5, RED},     // d = 4.5 above
                           {17, 4, BLACK},
                       });
}

TEST(Line, StrokeWidthHasAMinimumOfTwo) {
    // unit 0.1, size 1: 5 * 0.1 = 0.5 -> width 2 (half 1); coverage 1.5 - d.
    RgbaImage img = canvas(20, 10);
    paint(img, {item(Annotation::Line{{2, 5.25f}, {18, 5.25f}})}, 1, 0.1f);
    expect_pixels(img, {{10, 5, RED}, {10, 4, over(BLACK, RED, 0.75)}, {10, 6, over(BLACK, RED, 0.25)}, {10, 7, BLACK}});
}

TEST(Arrow, ShaftAndSupersampledHead) {
    // (4, 20) -> (44, 20): sw 5, length 40, head 17 long (3.4 * 5 = 17 < 20); tip (44, 20),
    // base at x 27 from y 11.5 to 28.5; the head's half height at x is 8.5 * (44 - x) / 17.
    RgbaImage img = canvas(50, 40);
    paint(img, {item(Annotation::Arrow{{4, 20}, {44, 20}})});
    expect_pixels(img, {
                           {10, 20, RED},                     // shaft, d = 0.5
                           {38, 20, RED},                     // all four samples inside the head
                           {40, 21, over(BLACK, RED, 0.75)},  // samples (40.75, 21.75) falls outside
                           {40, 22, BLACK},
                           {44, 20, BLACK},                   // samples beyond the tip
                           {27, 27, RED},                     // near the base corner
                           {26, 27, BLACK},                   // behind the base, away from the shaft
                       });
}

TEST(Arrow, ZeroLengthIsADotWithoutHead) {
    RgbaImage img = canvas(20, 20);
    paint(img, {item(Annotation::Arrow{{10, 10}, {10, 10}})});
    const double d = std::sqrt(2.5 * 2.5 + 0.5 * 0.5);
    expect_pixels(img, {{10, 10, RED}, {12, 10, over(BLACK, RED, 3 - d)}, {13, 10, BLACK}, {10, 13, BLACK}});
}

TEST(Arrow, ShortArrowHeadReachesBehindItsStart) {
    // (20, 20) -> (26, 20): length 6, head max(min(17, 3), 14) = 14, base at x 12.
    // At x 13.25 the half height is 7 * 12.75 / 14 = 6.375, so (13, 25) is covered.
    RgbaImage img = canvas(40, 40);
    paint(img, {item(Annotation::Arrow{{20, 20}, {26, 20}})});
    expect_pixels(img, {{13, 25, RED}, {13, 14, RED}, {11, 20, BLACK}});
}

TEST(Pen, ConsecutiveCapsulesBlendTwiceWhereTheyMeet) {
    RgbaImage img = canvas(24, 24);
    paint(img, {item(Annotation::Pen{{{5, 5}, {15, 5}, {15, 15}}})});
    // (17, 5): first segment's end 2.55 away, second segment 2.5 away: two blends.
    const Rgb once = over(BLACK, RED, 3 - std::sqrt(2.5 * 2.5 + 0.5 * 0.5));
    expect_pixels(img, {{10, 5, RED}, {14, 10, RED}, {17, 5, over(once, RED, 0.5)}, {10, 10, BLACK}});
}

TEST(Pen, OnePointDrawsNothing) {
    RgbaImage img = canvas(10, 10);
    const RgbaImage before = img;
    paint(img, {item(Annotation::Pen{{{5, 5}}}), item(Annotation::Pen{})});
    EXPECT_EQ(img, before);
}

TEST(Box, FourStrokesWithRoundCornersInEitherCornerOrder) {
    RgbaImage img = canvas(26, 22);
    paint(img, {item(Annotation::Box{{20, 15}, {5, 5}})});
    RgbaImage other = canvas(26, 22);
    paint(other, {item(Annotation::Box{{5, 15}, {20, 5}})});
    EXPECT_EQ(img, other);
    // (3, 3): both the top and left strokes end at (5, 5), 2.12 away: two blends.
    const double a = 3 - std::sqrt(1.5 * 1.5 * 2);
    expect_pixels(img, {
                           {12, 5, RED},
                           {12, 7, over(BLACK, RED, 0.5)},
                           {12, 10, BLACK},
                           {20, 10, RED},
                           {2, 2, BLACK},
                           {3, 3, over(over(BLACK, RED, a), RED, a)},
                       });
}

TEST(Oval, OutlinesTheEllipseInEitherCornerOrder) {
    RgbaImage img = canvas(60, 40);
    paint(img, {item(Annotation::Oval{{10, 10}, {50, 30}})});
    RgbaImage other = canvas(60, 40);
    paint(other, {item(Annotation::Oval{{50, 10}, {10, 30}})});
    EXPECT_EQ(img, other);
    // centre (30, 20), radii 20 and 10: the extreme points are on the outline.
    expect_pixels(img, {{49, 19, RED}, {10, 20, RED}, {30, 10, RED}, {29, 29, RED}, {30, 20, BLACK}, {30, 14, BLACK},
                        {54, 20, BLACK}});
}

TEST(Oval, TinyOvalStillDrawsADot) {
    RgbaImage img = canvas(12, 12);
    paint(img, {item(Annotation::Oval{{5, 5}, {5, 5}})});
    expect_pixels(img, {{5, 5, RED}, {4, 4, RED}, {8, 5, BLACK}});
}

TEST(Mark, TranslucentTruncatedRectangle) {
    const Rgb grey{100, 100, 100};
    const Rgb marked = over(grey, RED, 0.35);  // 100 * 0.65 + 239 * 0.35
    struct Case {
        Annotation::Mark mark;
        std::vector<PixelCase> pixels;
    };
    const std::vector<Case> cases = {
        // x 3..11, y 2..7
        {{{12.7f, 8.9f}, {3.2f, 2.5f}}, {{3, 2, marked}, {11, 7, marked}, {12, 5, grey}, {2, 2, grey}, {11, 8, grey}}},
        // clipped at the canvas's top-left corner
        {{{-5, -5}, {3, 3}}, {{0, 0, marked}, {2, 2, marked}, {3, 3, grey}}},
        // truncation toward zero: -0.5 becomes 0
        {{{-0.5f, -0.5f}, {2, 2}}, {{0, 0, marked}, {1, 1, marked}, {2, 2, grey}}},
        // empty after truncation
        {{{3.2f, 2}, {3.9f, 8}}, {{3, 3, grey}, {3, 2, grey}}},
        // reaching past the right and bottom edges
        {{{14, 8}, {40, 40}}, {{19, 11, marked}, {14, 8, marked}, {13, 8, grey}}},
    };
    for (const auto& c : cases) {
        RgbaImage img = canvas(20, 12, grey);
        paint(img, {item(c.mark)});
        expect_pixels(img, c.pixels);
    }
}

namespace {
// R = 10 x, G = 10 y, B = 7, alpha 128.
RgbaImage ramp(std::uint32_t w, std::uint32_t h) {
    RgbaImage img(w, h);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = img.at(x, y);
            p[0] = std::uint8_t(10 * x);
            p[1] = std::uint8_t(10 * y);
            p[2] = 7;
            p[3] = 128;
        }
    return img;
}
}  // namespace

TEST(Blur, BlocksTakeTheirMeanAndBecomeOpaque) {
    RgbaImage img = ramp(20, 10);
    paint(img, {item(Annotation::Blur{{20, 10}, {0, 0}})});
    // cell 14: blocks x 0..13 (mean x 6.5) and x 14..19 (mean 16.5), y 0..9 (mean 4.5).
    for (std::uint32_t y = 0; y < 10; ++y)
        for (std::uint32_t x = 0; x < 20; ++x) {
            const std::uint8_t* p = img.at(x, y);
            ASSERT_EQ(p[0], x < 14 ? 65 : 165) << x << "," << y;
            ASSERT_EQ(p[1], 45);
            ASSERT_EQ(p[2], 7);
            ASSERT_EQ(p[3], 255);
        }
}

TEST(Blur, NarrowBlurIsOneBlockPerRowOfBlocks) {
    // 10 wide at unit 1: blocks 10 x 14 and 10 x 6; x 2..11 (mean 6.5), y 0..13 (6.5), y 14..19 (16.5).
    RgbaImage img = ramp(20, 20);
    const RgbaImage before = img;
    paint(img, {item(Annotation::Blur{{2, 0}, {12, 20}})});
    EXPECT_EQ(img.at(2, 0)[0], 65);
    EXPECT_EQ(img.at(11, 13)[1], 65);
    EXPECT_EQ(img.at(11, 14)[1], 165);
    EXPECT_EQ(img.at(5, 19)[0], 65);
    EXPECT_EQ(0, std::memcmp(img.at(1, 5), before.at(1, 5), 4));
    EXPECT_EQ(0, std::memcmp(img.at(12, 5), before.at(12, 5), 4));
}

TEST(Blur, MeansAreTruncatedAndCellsScaleWithUnitOnly) {
    // unit 0.25: cell max(trunc(3.5), 4) = 4, whatever the size. Block x 0..3 of R 0, 10,
    // 20, 30 -> 15; y 0..3 -> 15. B: 14 * 7 + 8 + 20 = 126, / 16 = 7.875 -> 7.
    RgbaImage img = ramp(8, 8);
    img.at(0, 0)[2] = 8;
    img.at(1, 0)[2] = 20;
    paint(img, {item(Annotation::Blur{{0, 0}, {8, 8}}, 0, 3.0f)}, 1, 0.25f);
    EXPECT_EQ(img.at(3, 3)[0], 15);
    EXPECT_EQ(img.at(3, 3)[1], 15);
    EXPECT_EQ(img.at(3, 3)[2], 7);
    EXPECT_EQ(img.at(4, 0)[0], 55);  // next block: x 4..7
}

TEST(Blur, OutsideDrawsNothingAndPartlyOutsideIsClipped) {
    RgbaImage img = ramp(20, 10);
    const RgbaImage before = img;
    paint(img, {item(Annotation::Blur{{-10, -10}, {-2, -2}}), item(Annotation::Blur{{25, 0}, {40, 10}})});
    EXPECT_EQ(img, before);
    paint(img, {item(Annotation::Blur{{-10, -10}, {4, 4}})});  // one 4 x 4 block at the corner
    EXPECT_EQ(img.at(0, 0)[0], 15);
    EXPECT_EQ(img.at(3, 3)[1], 15);
    EXPECT_EQ(img.at(4, 0)[0], 40);
}

TEST(Blur, HidesWhatWasDrawnUnderIt) {
    // A one-pixel-thick detail inside a block leaves no trace of its shape.
    RgbaImage img = canvas(14, 14, {200, 200, 200});
    std::vector<Annotation> items = {item(Annotation::Line{{2, 7}, {12, 7}}, 0, 0.2f),
                                     item(Annotation::Blur{{0, 0}, {14, 14}})};
    paint(img, items);
    const std::uint8_t* first = img.at(0, 0);
    for (std::uint32_t y = 0; y < 14; ++y)
        for (std::uint32_t x = 0; x < 14; ++x) ASSERT_EQ(0, std::memcmp(img.at(x, y), first, 4));
    EXPECT_GT(first[0], 200);  // the red line pulled the mean of R up and G down
    EXPECT_LT(first[1], 200);
}

TEST_F(FakeMasks, StepBadgeDiscAndCentredNumber) {
    // r = max(14, 9) = 14 at (20, 20); number mask "7": 4 x 6 placed at (18, 17).
    RgbaImage img = canvas(40, 40);
    paint(img, {item(Annotation::Step{{20, 20}, 7})});
    ASSERT_EQ(g_mask_calls.size(), 1u);
    EXPECT_EQ(g_mask_calls[0].first, "7");
    EXPECT_EQ(g_mask_calls[0].second, 16);  // trunc(1.15 * 14)
    const double edge = 14 - std::sqrt(13.5 * 13.5 + 0.5 * 0.5) + 0.5;
    expect_pixels(img, {
                           {30, 20, RED},
                           {33, 20, over(BLACK, RED, edge)},
                           {34, 20, BLACK},
                           {16, 20, RED},
                           {19, 18, WHITE_INK},
                           {21, 22, WHITE_INK},
                           {18, 17, over(RED, WHITE_INK, 128 / 255.0)},
                           {22, 18, RED},
                           {19, 23, RED},
                       });
}

TEST_F(FakeMasks, StepNumbersCentreAndLightBadgeHasDarkNumber) {
    RgbaImage img = canvas(40, 40);
    paint(img, {item(Annotation::Step{{20, 20}, 12}, 3)});
    ASSERT_GE(g_mask_calls.size(), 1u);
    EXPECT_EQ(g_mask_calls[0].first, "12");
    // "12": 8 x 6 at (16, 17).
    expect_pixels(img, {{17, 18, DARK_INK}, {23, 22, DARK_INK}, {15, 18, {245, 245, 245}}, {24, 18, {245, 245, 245}}});
    // An index above 3 paints the light badge, so its number is dark too.
    RgbaImage beyond = canvas(40, 40);
    paint(beyond, {item(Annotation::Step{{20, 20}, 12}, 9)});
    expect_pixels(beyond, {{17, 18, DARK_INK}, {15, 18, {245, 245, 245}}});
    RgbaImage blue = canvas(40, 40);
    paint(blue, {item(Annotation::Step{{20, 20}, 12}, 2)});
    expect_pixels(blue, {{17, 18, WHITE_INK}, {15, 18, {96, 165, 250}}});
}

TEST_F(FakeMasks, StepRadiusGrowsWithUnitAndSizeButNotBelowNine) {
    RgbaImage img = canvas(60, 60);
    paint(img, {item(Annotation::Step{{30, 30}, 1}, 0, 1.4f)}, 1, 1);  // r 19.6, font trunc(22.54)
    RgbaImage small = canvas(40, 40);
    paint(small, {item(Annotation::Step{{20, 20}, 1}, 0, 0.7f)}, 1, 0.5f);  // 4.9 -> 9, font 10
    ASSERT_EQ(g_mask_calls.size(), 2u);
    EXPECT_EQ(g_mask_calls[0].second, 22);
    EXPECT_EQ(g_mask_calls[1].second, 10);
    EXPECT_TRUE(px_near(img, 30 + 19, 30, over(BLACK, RED, 19.6 - std::sqrt(19.5 * 19.5 + 0.25) + 0.5)));
    EXPECT_TRUE(px_near(small, 20 + 9, 20, BLACK));  // centre 9.51 away from r 9
    EXPECT_TRUE(px_near(small, 20 + 8, 20, over(BLACK, RED, 9 - std::sqrt(8.5 * 8.5 + 0.25) + 0.5)));
}

TEST_F(FakeMasks, CaretAppendsTheBarOnlyToTheCaptionAtItsIndex) {
    Annotation hi = item(Annotation::Text{"Hi", {2, 2}});
    Annotation empty = item(Annotation::Text{"", {2, 2}});
    struct Case {
        std::vector<Annotation> items;
        bool caret_on;
        std::size_t caret_index;
        std::vector<std::string> asked;
    };
    const std::vector<Case> cases = {
        {{hi, hi}, true, 1, {"Hi", "Hi\xE2\x94\x82"}},
        {{hi, hi}, false, 1, {"Hi", "Hi"}},
        {{hi}, true, 5, {"Hi"}},
        {{empty}, true, 0, {"\xE2\x94\x82"}},
        {{empty}, false, 0, {}},
    };
    for (const auto& c : cases) {
        g_mask_calls.clear();
        RgbaImage img = canvas(60, 30);
        draw_annotations(img, c.items, 1, 1, 0, 0, c.caret_on ? std::optional<std::size_t>(c.caret_index) : std::nullopt);
        std::vector<std::string> asked;
        for (const auto& call : g_mask_calls) asked.push_back(call.first);
        EXPECT_EQ(asked, c.asked);
    }
}

TEST_F(FakeMasks, TextGoesToTheCaptionPainterAtTheTransformedAnchor) {
    // zoom 2, offset (1, 3): anchor (5, 4) -> (11, 11); unit 0.5, size 2 -> font 24.
    Annotation text = item(Annotation::Text{"A", {5, 4}}, 1, 2.0f);
    text.backdrop = 0;
    RgbaImage img = canvas(40, 40, {200, 200, 200});
    draw_annotations(img, std::vector<Annotation>{text}, 2, 0.5f, 1, 3);
    ASSERT_EQ(g_mask_calls.size(), 1u);
    EXPECT_EQ(g_mask_calls[0].second, 24);
    const Rgb amber{251, 191, 36};
    EXPECT_TRUE(px_near(img, 12, 11, amber));
    EXPECT_TRUE(px_near(img, 14, 16, amber));
    // Outline g = round(2 * 0.5 * 2) = 2: (15, 11) gets the (+2, 0) copy of (13, 11) only.
    EXPECT_TRUE(px_near(img, 15, 11, over({200, 200, 200}, {8, 9, 13}, 0.72)));
}

TEST(Annotations, LaterItemsDrawOnTop) {
    RgbaImage img = canvas(20, 20);
    paint(img, {item(Annotation::Line{{2, 10}, {18, 10}}, 0), item(Annotation::Line{{2, 10}, {18, 10}}, 2)});
    EXPECT_TRUE(px_near(img, 10, 10, {96, 165, 250}));
}

TEST(Annotations, HugeAndNonFiniteCoordinatesStayBounded) {
    RgbaImage img = canvas(16, 16);
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<Annotation> items = {
        item(Annotation::Line{{-1e30f, 5}, {1e30f, 5}}), item(Annotation::Box{{nan, 0}, {5, inf}}),
        item(Annotation::Oval{{-1e20f, -1e20f}, {1e20f, 1e20f}}), item(Annotation::Mark{{-inf, -inf}, {inf, inf}}),
        item(Annotation::Blur{{nan, nan}, {inf, 3}}), item(Annotation::Arrow{{nan, 1}, {2, nan}}),
    };
    // Alpha 0 marks every byte the painters must leave alone (they never write alpha).
    RgbaImage marked = canvas(16, 16, BLACK, 0);
    paint(marked, items);
    ASSERT_EQ(marked.width, 16u);
    ASSERT_EQ(marked.height, 16u);
    ASSERT_EQ(marked.pixels.size(), 16u * 16u * 4u);
    for (std::size_t i = 3; i < marked.pixels.size(); i += 4) ASSERT_EQ(marked.pixels[i], 0) << i;
    // A line reaching a million pixels past both edges is clipped, not dropped.
    paint(img, {item(Annotation::Line{{-1e6f, 5}, {1e6f, 5}})});
    EXPECT_TRUE(px_near(img, 8, 5, RED));
    EXPECT_TRUE(px_near(img, 8, 12, BLACK));
}
