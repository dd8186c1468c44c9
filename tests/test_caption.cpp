// Caption painting from fake masks (pill, outline, drop shadow, clipping), and GDI masks under Wine.
#include "annotate.h"
#include "caption.h"

#include "pixels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

using namespace qc;
using namespace qc::test;

namespace {

// Checks caption painting pixel by pixel, then the real GDI text masks. The Caption fixture swaps
// the mask source for dot_mask, which turns each character into one pixel, so every shadow,
// outline and text copy lands on a spot that can be worked out by hand. draw_caption asks that
// source for a mask, and the tests compare single pixels with blends computed by over(). The
// fake's settings and call log are globals, reset before each fixture test. The TextMaskGdi tests
// run outside the fixture and use real fonts.
constexpr Rgb GREY{200, 200, 200};
constexpr Rgb RED{239, 68, 68};
constexpr Rgb PILL{12, 14, 20};
constexpr Rgb SHADOW{8, 9, 13};

RgbaImage canvas(std::uint32_t w, std::uint32_t h, Rgb fill = GREY, std::uint8_t alpha = 255) {
    return solid_canvas(w, h, fill, alpha);
}


// The fake mask: one pixel of the given ink per character, in a row.
std::vector<std::pair<std::string, std::int32_t>> g_calls;
std::uint8_t g_ink = 255;
bool g_fail = false;
// Logs the call before it can fail, so tests can tell "asked and got nothing" from "never asked".
std::optional<TextMask> dot_mask(std::string_view text, std::int32_t height) {
    g_calls.emplace_back(std::string(text), height);
    if (g_fail) return std::nullopt;
    TextMask m;
    m.width = std::uint32_t(text.size());
    m.height = 1;
    m.coverage.assign(text.size(), g_ink);
    return m;
}

class Caption : public ::testing::Test {
protected:
    void SetUp() override {
        g_calls.clear();
        g_ink = 255;
        g_fail = false;
        previous_ = set_text_mask_source(&dot_mask);
    }
    // Puts the earlier source back; without this, the later test that draws with real fonts would
    // still get dots.
    void TearDown() override { set_text_mask_source(previous_); }
    TextMaskSource previous_ = nullptr;
};

// Backdrop 0 gives the outline and drop shadow, 1 the pill. Colour 0 is the palette entry the
// tests expect as RED.
CaptionStyle style(std::uint8_t backdrop, float opacity = 1.0f, float unit = 1.0f, float size = 1.75f) {
    CaptionStyle s;
    s.color = 0;
    s.size = size;
    s.unit = unit;
    s.backdrop_opacity = opacity;
    s.backdrop = backdrop;
    return s;
}

}  // namespace

TEST_F(Caption, ShadowLookOutlinesInFourDirectionsAndDropsRightDown) {
    // unit 1, size 1.75: F = 42; g = round(3.5) = 4, strength 0.72.
    RgbaImage img = canvas(40, 40);
    draw_caption(img, 20, 20, "x", style(0));
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].second, 42);
    // Red channel: 200 * 0.28 + 8 * 0.72 = 61.76.
    const Rgb shadowed = over(GREY, SHADOW, 0.72);
    for (auto [x, y] : std::vector<std::pair<int, int>>{{16, 20}, {24, 20}, {20, 16}, {20, 24}, {24, 24}})
        EXPECT_TRUE(px_near(img, x, y, shadowed));
    EXPECT_TRUE(px_near(img, 20, 20, RED));
    // The copies are shifted by 4, not smeared, so the pixel beside the text stays grey; so does
    // the down-left diagonal, as only right-down gets a drop copy.
    EXPECT_TRUE(px_near(img, 21, 20, GREY));
    EXPECT_TRUE(px_near(img, 16, 24, GREY));
}

TEST_F(Caption, OffsetsAddToThePositionAndTruncateTowardZero) {
    RgbaImage img = canvas(40, 40);
    CaptionStyle s = style(0);
    s.offset_x = 0.5f;
    s.offset_y = -0.4f;
    // x shows that the sum is taken before truncation (10 + 0.5 would end at 10); y shows
    // truncation, since rounding 9.8 would give 10.
    draw_caption(img, 10.7f, 10.2f, "x", s);  // (11.2, 9.8) -> (11, 9)
    EXPECT_TRUE(px_near(img, 11, 9, RED));
    RgbaImage edge = canvas(10, 10);
    // Rounding down would give -1 and put the dot off the canvas.
    draw_caption(edge, -0.5f, -0.5f, "x", style(0));  // trunc(-0.5) = 0
    EXPECT_TRUE(px_near(edge, 0, 0, RED));
}

TEST_F(Caption, PartialInkBlendsByCoverage) {
    g_ink = 102;  // a = 0.4 for the text, 0.4 * 0.72 for each shadow copy
    RgbaImage img = canvas(40, 40);
    draw_caption(img, 20, 20, "x", style(0));
    EXPECT_TRUE(px_near(img, 20, 20, over(GREY, RED, 0.4)));
    EXPECT_TRUE(px_near(img, 24, 20, over(GREY, SHADOW, 0.4 * 0.72)));
}

TEST_F(Caption, CaptionBoxPillShadowAndText) {
    // F = 42: pad 13 x 7; a 1 x 1 mask at (30, 30) gives the pill columns 17..43, rows 23..37,
    // 27 x 15, half sizes 13.5 and 7.5, radius min(10.08, 13.5, 7.5) = 7.5. Shadow k = 2:
    // copies at (0, 2) and (1, 2), strength 0.46.
    RgbaImage img = canvas(60, 60);
    draw_caption(img, 30, 30, "x", style(1));
    // Expected pill coverage from the distance to a rounded box, measured at pixel centres with a
    // one-pixel soft edge. At (19, 25) both qx and qy are 5, so dist is 7.07 and coverage 7.5 -
    // 7.07 + 0.5 = 0.93. At (17, 23) both are 7, dist is 9.9 and the result clamps to 0.
    auto pill_alpha = [](int x, int y) {
        const double hw = 13.5, hh = 7.5, rr = 7.5;
        const double qx = std::abs(x + 0.5 - 17 - hw) - hw + rr, qy = std::abs(y + 0.5 - 23 - hh) - hh + rr;
        const double dist = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0)) + std::min(std::max(qx, qy), 0.0);
        return std::clamp(rr - dist + 0.5, 0.0, 1.0);
    };
    EXPECT_DOUBLE_EQ(pill_alpha(25, 30), 1.0);
    EXPECT_TRUE(px_near(img, 25, 30, PILL));
    EXPECT_TRUE(px_near(img, 17, 30, PILL));  // left edge column, 7 from the corner centre line
    EXPECT_TRUE(px_near(img, 19, 25, over(GREY, PILL, pill_alpha(19, 25))));  // rounded corner, partial
    EXPECT_GT(pill_alpha(19, 25), 0.5);
    EXPECT_LT(pill_alpha(19, 25), 1.0);
    EXPECT_TRUE(px_near(img, 17, 23, GREY));  // outside the rounded corner
    EXPECT_TRUE(px_near(img, 16, 30, GREY));
    EXPECT_TRUE(px_near(img, 44, 30, GREY));
    EXPECT_TRUE(px_near(img, 30, 38, GREY));
    EXPECT_TRUE(px_near(img, 30, 37, PILL));
    // The blend base is PILL, not GREY, because the pill is painted before the shadow copies.
    EXPECT_TRUE(px_near(img, 30, 32, over(PILL, SHADOW, 0.46)));
    EXPECT_TRUE(px_near(img, 31, 32, over(PILL, SHADOW, 0.46)));
    EXPECT_TRUE(px_near(img, 30, 30, RED));
    // With the outline look, the left copy would land here, 4 pixels from the text.
    EXPECT_TRUE(px_near(img, 26, 30, PILL));  // no outline in this look
}

TEST_F(Caption, PillOpacityIsClampedAndZeroHidesOnlyThePill) {
    struct Case {
        float opacity;
        Rgb pill;
    };
    for (const Case& c : std::vector<Case>{{0.5f, over(GREY, PILL, 0.5)}, {0.0f, GREY}, {1.7f, PILL}, {-2.0f, GREY}}) {
        RgbaImage img = canvas(60, 60);
        draw_caption(img, 30, 30, "x", style(1, c.opacity));
        EXPECT_TRUE(px_near(img, 25, 30, c.pill)) << c.opacity;
        EXPECT_TRUE(px_near(img, 30, 30, RED)) << c.opacity;
        // The shadow blends over whatever the pill left: plain grey at opacity 0, so hiding the
        // pill must not hide the shadow.
        EXPECT_TRUE(px_near(img, 30, 32, over(c.pill, SHADOW, 0.46))) << c.opacity;
    }
}

TEST_F(Caption, SmallCaptionUsesMinimumFontAndSmallestShadows) {
    // unit 0.25, size 0.7: 24 * 0.175 = 4.2 -> 12. Shadow look g = round(0.35) -> 1.
    RgbaImage img = canvas(20, 20);
    draw_caption(img, 10, 10, "x", style(0, 1, 0.25f, 0.7f));
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].second, 12);
    EXPECT_EQ(caption_font_height(0.25f, 0.7f), 12);
    EXPECT_TRUE(px_near(img, 9, 10, over(GREY, SHADOW, 0.72)));
    EXPECT_TRUE(px_near(img, 11, 11, over(GREY, SHADOW, 0.72)));
    EXPECT_TRUE(px_near(img, 8, 10, GREY));
    // Large captions: g capped at 5, k capped at 3.
    RgbaImage big = canvas(40, 40);
    // Uncapped, g would be round(2 * 3.4) = 7 and the left copy would sit at x = 13.
    draw_caption(big, 20, 20, "x", style(0, 1, 1, 3.4f));
    EXPECT_TRUE(px_near(big, 15, 20, over(GREY, SHADOW, 0.72)));
    RgbaImage boxed = canvas(120, 120);
    // Opacity 0 leaves the grey visible, so the shadow copies can be checked against it.
    draw_caption(boxed, 60, 60, "x", style(1, 0, 1, 3.4f));
    EXPECT_TRUE(px_near(boxed, 60, 63, over(GREY, SHADOW, 0.46)));
    EXPECT_TRUE(px_near(boxed, 61, 63, over(GREY, SHADOW, 0.46)));  // k / 2 = 1
}

TEST_F(Caption, ClippedPixelByPixelAndAlphaKept) {
    RgbaImage img = canvas(8, 8, GREY, 90);
    draw_caption(img, -1, 2, "xxxxxxxxxxxxxxx", style(1));  // pill, shadows and text run off both sides
    draw_caption(img, 5, 6, "xxxxxxxx", style(0));
    for (std::size_t i = 3; i < img.pixels.size(); i += 4) ASSERT_EQ(img.pixels[i], 90);
    // Column 0 is clear of the second caption, whose upward outline copy also falls on row 2 but
    // starts at column 5.
    EXPECT_TRUE(px_near(img, 0, 2, RED));
    EXPECT_TRUE(px_near(img, 7, 6, RED));
}

TEST_F(Caption, EmptyTextOrMissingMaskDrawsNothing) {
    RgbaImage img = canvas(20, 20);
    const RgbaImage before = img;
    draw_caption(img, 5, 5, "", style(1));
    EXPECT_TRUE(g_calls.empty());
    g_fail = true;
    // Asks for the pill look, so this also shows that no pill is painted when the source returns
    // no mask.
    draw_caption(img, 5, 5, "x", style(1));
    EXPECT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(img, before);
}

TEST_F(Caption, PaletteIndexAboveThreeUsesTheLightEntry) {
    RgbaImage img = canvas(20, 20);
    CaptionStyle s = style(0);
    s.color = 17;
    draw_caption(img, 10, 10, "x", s);
    EXPECT_TRUE(px_near(img, 10, 10, {245, 245, 245}));
}

// GDI masks (real fonts under Wine).
namespace {
bool has_ink(const TextMask& m) {
    return std::any_of(m.coverage.begin(), m.coverage.end(), [](std::uint8_t v) { return v > 0; });
}
}  // namespace

TEST(TextMaskGdi, MasksHaveMarginsAndInk) {
    auto m = render_text_mask("Hello", 24);
    ASSERT_TRUE(m.has_value());
    // Must hold before the loops below, which index coverage row by row as y * width + x.
    ASSERT_EQ(m->coverage.size(), std::size_t(m->width) * m->height);
    EXPECT_GT(m->width, 10u);
    EXPECT_GE(m->height, 12u);
    EXPECT_TRUE(has_ink(*m));
    for (std::uint32_t y = 0; y < m->height; ++y) {
        EXPECT_EQ(m->coverage[std::size_t(y) * m->width], 0);
        EXPECT_EQ(m->coverage[std::size_t(y) * m->width + 1], 0);
    }
    for (std::uint32_t x = 0; x < m->width; ++x) EXPECT_EQ(m->coverage[x], 0);
    auto bigger = render_text_mask("Hello", 48);
    ASSERT_TRUE(bigger.has_value());
    EXPECT_GT(bigger->width, m->width);
    EXPECT_GT(bigger->height, m->height);
}

TEST(TextMaskGdi, AmpersandIsDrawnLiterally) {
    auto with = render_text_mask("Q&A", 30);
    auto without = render_text_mask("QA", 30);
    auto alone = render_text_mask("&", 30);
    ASSERT_TRUE(with && without && alone);
    EXPECT_GT(with->width, without->width);  // a mnemonic prefix would measure as "QA"
    EXPECT_GT(alone->width, 5u);             // and "&" alone would measure empty
    EXPECT_TRUE(has_ink(*alone));
}

TEST(TextMaskGdi, EmptyTextGetsTheMinimumWidth) {
    // Unlike draw_caption, which stops before asking for a mask, the renderer itself returns a
    // blank mask for empty text.
    auto m = render_text_mask("", 20);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->width, 5u);
    EXPECT_FALSE(has_ink(*m));
}

TEST(TextMaskGdi, DrawCaptionWithTheRealSourcePaintsText) {
    RgbaImage img = canvas(200, 80, {0, 0, 0});
    draw_caption(img, 10, 10, "Quillcast", style(0));
    int red = 0;
    for (std::size_t i = 0; i < img.pixels.size(); i += 4)
        if (img.pixels[i] == 239 && img.pixels[i + 1] == 68) ++red;
    EXPECT_GT(red, 20);
}
