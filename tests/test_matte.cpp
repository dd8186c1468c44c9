// Matte presets: hue vote thresholds and ties, colour conversion, every preset's colours.
#include "matte.h"

#include "pixels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

using namespace qc;
using qc::test::solid;

namespace {

// Writes one RGBA pixel, opaque unless told otherwise. The index counts pixels from the start of
// the buffer, not bytes, and must be below width times height.
void set(RgbaImage& img, std::size_t index, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) {
    std::uint8_t* p = img.pixels.data() + index * 4;
    p[0] = r, p[1] = g, p[2] = b, p[3] = a;
}

// Reference hsl -> rgb in doubles through the usual hue-sector construction.
MatteColor ref_hsl(double h, double s, double l) {
    // fmod keeps the sign of its first argument, so a negative hue needs the extra turn: -14
    // becomes 346.
    h = std::fmod(h, 360.0);
    if (h < 0) h += 360.0;
    // c is the spread between the largest and smallest channel, x the middle channel's share and m
    // the amount added to all three. For hue 240, S 1, L 0.25: c = 0.5, hp = 4, x = 0 and m = 0,
    // which gives (0, 0, 0.5).
    double c = (1 - std::fabs(2 * l - 1)) * s;
    double hp = h / 60.0;
    double x = c * (1 - std::fabs(std::fmod(hp, 2.0) - 1));
    double m = l - c / 2;
    double r = 0, g = 0, b = 0;
    // The channel that a branch does not name stays 0 and so ends up as m, the smallest of the
    // three.
    if (hp < 1) r = c, g = x;
    else if (hp < 2) r = x, g = c;
    else if (hp < 3) g = c, b = x;
    else if (hp < 4) g = x, b = c;
    else if (hp < 5) r = x, b = c;
    else r = c, b = x;
    return {float(r + m), float(g + m), float(b + m)};
}

// The tolerance absorbs the difference between float and double arithmetic, yet is almost 200
// times finer than one step of an 8-bit channel. The text says which colour failed, since a
// failure is reported at these lines and not at the caller.
void expect_color(const MatteColor& got, const MatteColor& want, const std::string& what) {
    EXPECT_NEAR(got.r, want.r, 2e-5) << what;
    EXPECT_NEAR(got.g, want.g, 2e-5) << what;
    EXPECT_NEAR(got.b, want.b, 2e-5) << what;
}

// Hue in degrees of an 8-bit colour, in doubles.
double ref_hue(int r, int g, int b) {
    double R = r / 255.0, G = g / 255.0, B = b / 255.0;
    // d is 0 for a grey, which has no hue, so the three channels must not all be equal.
    double mx = std::max({R, G, B}), mn = std::min({R, G, B}), d = mx - mn;
    // For a red maximum with more blue than green the quotient is negative, and the last line
    // turns it into a hue below 360. For (255, 43, 0) it is 43/255, which gives about 10.12
    // degrees.
    double h = mx == R ? std::fmod((G - B) / d, 6.0) : mx == G ? (B - R) / d + 2 : (R - G) / d + 4;
    h *= 60;
    return h < 0 ? h + 360 : h;
}

}  // namespace

TEST(MatteHsl, KnownColours) {
    struct Case { float h, s, l; MatteColor want; };
    // The hues -120 and 480 lie outside one turn and must give the colours of 240 and 120. With S
    // 0 the hue has no effect and every channel equals L.
    const Case cases[] = {
        {0, 1, 0.5f, {1, 0, 0}},       {120, 1, 0.5f, {0, 1, 0}},     {240, 1, 0.25f, {0, 0, 0.5f}},
        {-120, 1, 0.5f, {0, 0, 1}},    {480, 1, 0.5f, {0, 1, 0}},     {60, 1, 0.5f, {1, 1, 0}},
        {300, 0.5f, 0.5f, {0.75f, 0.25f, 0.75f}}, {90, 0, 0.3f, {0.3f, 0.3f, 0.3f}},
        // C = 0.3944 and m = 0.4628 for S 0.58, L 0.66; at 346 degrees X = C * (1 - |(346/60 mod 2) - 1|).
        {346, 0.58f, 0.66f, {0.3944f + 0.4628f, 0.4628f, 0.4628f + 0.3944f * (6 - 346.0f / 60)}},
    };
    for (const Case& c : cases)
        expect_color(hsl_color(c.h, c.s, c.l), c.want, "hsl(" + std::to_string(c.h) + ")");
    // 7.5 is exact in binary and divides 60, so the sweep lands exactly on each sector boundary,
    // over two turns in both directions.
    for (float h = -720; h <= 720; h += 7.5f)
        expect_color(hsl_color(h, 0.6f, 0.4f), ref_hsl(h, 0.6, 0.4), "sweep " + std::to_string(h));
}

TEST(MatteHue, FallbackCases) {
    struct Case { const char* what; RgbaImage img; };
    RgbaImage dull = solid(64, 64, 150, 100, 100);  // s = 0.2
    // The near misses sit just beyond a limit: 76/255/2 is about 0.149, and (255 + 179)/2/255
    // about 0.851. The cases of the next test lie just inside the same limits.
    Case cases[] = {
        {"empty", RgbaImage(0, 10)},
        {"zero height", RgbaImage(10, 0)},
        {"transparent red", solid(100, 50, 255, 0, 0, 0)},
        {"alpha 199", solid(64, 64, 255, 0, 0, 199)},
        {"grey", solid(80, 80, 128, 128, 128)},
        {"black", solid(80, 80, 0, 0, 0)},
        {"white", solid(80, 80, 255, 255, 255)},
        {"too dark, l < 0.15", solid(64, 64, 76, 0, 0)},
        {"too pale, l >= 0.85", solid(64, 64, 255, 179, 179)},
        {"too dull", dull},
    };
    for (Case& c : cases) EXPECT_EQ(dominant_hue(c.img), FALLBACK_MATTE_HUE) << c.what;
}

TEST(MatteHue, ThresholdsLetJustInsidePixelsVote) {
    struct Case { const char* what; std::uint8_t r, g, b, a; };
    // The counterparts by number: 77/255/2 is about 0.151, (255 + 178)/2/255 about 0.849, and
    // 80/260 about 0.31 for the saturation. In each case the colour is a red of hue 0.
    const Case cases[] = {
        {"alpha 200", 255, 0, 0, 200},
        {"l just above 0.15", 77, 0, 0, 255},
        {"l just below 0.85", 255, 178, 178, 255},
        {"s about 0.31", 170, 90, 90, 255},
    };
    for (const Case& c : cases) EXPECT_EQ(dominant_hue(solid(64, 64, c.r, c.g, c.b, c.a)), 0.0f) << c.what;
}

TEST(MatteHue, PureRedCaptureOfAnySize) {
    EXPECT_EQ(dominant_hue(solid(1920, 1080, 255, 0, 0)), 0.0f);
    // 21 pixels are fewer than a thumbnail would have, but still enough votes to pass the
    // threshold.
    EXPECT_EQ(dominant_hue(solid(3, 7, 255, 0, 0)), 0.0f);
    auto styles = build_matte_styles(solid(200, 100, 255, 0, 0));
    const auto* g = styles[0].background.gradient();
    // gradient() gives null for a background of another kind, so this has to stop the test before
    // g is used. Hue 0 less the preset's 14 degrees gives the 346 expected below.
    ASSERT_NE(g, nullptr);
    expect_color(g->from, ref_hsl(346, 0.58, 0.66), "Adaptive from");
}

TEST(MatteHue, SevenStrongPixelsAreNeededToBeatTheThreshold) {
    // Each saturated pixel of lightness 0.5 weighs exactly 1; the bin must exceed 6.
    for (int n : {6, 7}) {
        // The grey ground has no saturation and casts no votes. The counts hold only if a picture
        // of this size is voted on pixel by pixel, without blending neighbours.
        RgbaImage thumb = solid(64, 64, 128, 128, 128);
        for (int i = 0; i < n; ++i) set(thumb, std::size_t(i) * 97, 0, 0, 255);  // hue 240
        // Six pixels weigh exactly 6, which does not exceed the threshold, so the fallback is
        // kept; the seventh decides.
        float want = n == 7 ? 240.0f : FALLBACK_MATTE_HUE;
        EXPECT_NEAR(dominant_hue(thumb), want, 1e-3) << n << " pixels";
    }
}

TEST(MatteHue, WinningBinGivesItsWeightedMeanHue) {
    // Bin 0 holds hues 0 and about 10.1 (green 43), all weight 1: the mean of the votes.
    RgbaImage thumb = solid(64, 64, 0, 0, 0);
    // Bin 0 collects a weight of 12 from these, against about 8.7 for the band of ten lighter
    // pixels below.
    const int reds = 9, oranges = 3;
    for (int i = 0; i < reds; ++i) set(thumb, i, 255, 0, 0);
    for (int i = 0; i < oranges; ++i) set(thumb, 100 + i, 255, 43, 0);
    // A lighter band elsewhere (hue 200, weight about 0.87 each): above 6 but lighter than bin 0.
    for (int i = 0; i < 10; ++i) set(thumb, 500 + i, 64, 191, 255);
    // The reds have hue 0 and count only in the divisor: 3 * 10.12 / 12 is about 2.53 degrees. The
    // middle of the 15-degree bin would be 7.5, so the two answers cannot be confused.
    double want = (oranges * ref_hue(255, 43, 0)) / (reds + oranges);
    EXPECT_NEAR(dominant_hue(thumb), want, 1e-3);
}

// Ten pixels of weight 1 in each bin make the ties exact. Green wins although it comes first in
// the picture, and magenta wins although it comes last, so the hue decides and not the pixel
// order.
TEST(MatteHue, EqualBinsGoToTheLaterHue) {
    RgbaImage thumb = solid(64, 64, 0, 0, 0);
    for (int i = 0; i < 10; ++i) set(thumb, i, 0, 255, 0);         // hue 120, bin 8
    for (int i = 0; i < 10; ++i) set(thumb, 2000 + i, 255, 0, 0);  // hue 0, bin 0
    EXPECT_NEAR(dominant_hue(thumb), 120.0f, 1e-4);
    for (int i = 0; i < 10; ++i) set(thumb, 3000 + i, 255, 0, 255);  // hue 300, bin 20
    EXPECT_NEAR(dominant_hue(thumb), 300.0f, 1e-4);
}

TEST(MatteStyles, OrderNamesAndKinds) {
    auto styles = build_matte_styles(solid(10, 10, 30, 80, 200));
    // The presets that config.json (last_style counts them) and history.json (by name) may already
    // hold keep their places; a new preset goes after them.
    const char* names[] = {"Adaptive", "Deep", "Aurora", "Slate", "Paper", "Pop", "None"};
    // This stops the test before the loop below could index past the end of a shorter table.
    ASSERT_GE(styles.size(), std::size(names)) << "a stored preset was removed";
    ASSERT_EQ(MATTE_STYLE_COUNT, styles.size());
    // The range shown to the user counts from 1, while the table counts from 0.
    EXPECT_EQ(matte_pick_range(), "1-" + std::to_string(MATTE_STYLE_COUNT));
    for (std::size_t i = 0; i < std::size(names); ++i) EXPECT_STREQ(styles[i].name, names[i]) << "preset " << i << " moved";
    EXPECT_TRUE(styles[MATTE_NONE_INDEX].background.is_none());
    EXPECT_NE(styles[2].background.mesh(), nullptr);
    for (std::size_t i : {0u, 1u, 3u, 4u, 5u}) EXPECT_NE(styles[i].background.gradient(), nullptr) << i;
    // An empty capture still yields the whole table, so callers need no special case for it.
    EXPECT_EQ(build_matte_styles(RgbaImage()).size(), MATTE_STYLE_COUNT);
}

TEST(MatteStyles, RememberedIndexOutsideTheTableMeansTheDefaultPreset) {
    const auto styles = matte_styles_for_hue(FALLBACK_MATTE_HUE);
    EXPECT_STREQ(styles[MATTE_DEFAULT_INDEX].name, "Adaptive");
    for (std::size_t i = 0; i < MATTE_STYLE_COUNT; ++i) EXPECT_EQ(remembered_matte(i), i);
    // The first index past the table, its neighbour and two far larger values, up to the largest
    // 64-bit number, all fall back in the same way.
    for (std::uint64_t unknown : {std::uint64_t{MATTE_STYLE_COUNT}, std::uint64_t{MATTE_STYLE_COUNT} + 1, std::uint64_t{1} << 40,
                                  ~std::uint64_t{0}})
        EXPECT_EQ(remembered_matte(unknown), MATTE_DEFAULT_INDEX) << unknown;
}

TEST(MatteStyles, ColoursFollowTheHue) {
    // The low hues go below 0 with the negative offsets, and 350 goes past 360 with the positive
    // ones, so wrapping is covered along with the plain case.
    for (float h0 : {0.0f, 5.0f, 120.0f, 232.0f, 350.0f}) {
        auto styles = matte_styles_for_hue(h0);
        const std::string at = " at h0 " + std::to_string(h0);
        // Returns a copy and dereferences without a check, so it may be called only for presets
        // that are gradients: 0, 1, 3, 4 and 5, but not the mesh at 2.
        auto grad = [&](std::size_t i) { return *styles[i].background.gradient(); };
        expect_color(grad(0).from, ref_hsl(h0 - 14, 0.58, 0.66), "Adaptive from" + at);
        expect_color(grad(0).to, ref_hsl(h0 + 32, 0.52, 0.40), "Adaptive to" + at);
        expect_color(grad(1).from, ref_hsl(h0 + 10, 0.45, 0.30), "Deep from" + at);
        expect_color(grad(1).to, ref_hsl(h0 - 30, 0.55, 0.12), "Deep to" + at);
        expect_color(grad(5).from, ref_hsl(h0 + 150, 0.62, 0.58), "Pop from" + at);
        expect_color(grad(5).to, ref_hsl(h0 + 200, 0.68, 0.34), "Pop to" + at);
        // Slate and Paper do not follow the capture, so the same numbers are expected at every h0.
        // This one is hue 222, S 0.12, L 0.24: c = 0.48 * 0.12 = 0.0576 and m = 0.24 - 0.0288 =
        // 0.2112, the red channel.
        expect_color(grad(3).from, {0.2112f, 0.22848f, 0.2688f}, "Slate from");
        expect_color(grad(3).to, {0.0774f, 0.08496f, 0.1026f}, "Slate to");
        expect_color(grad(4).from, {0.9712f, 0.9637333f, 0.9488f}, "Paper from");
        expect_color(grad(4).to, {0.8376f, 0.85104f, 0.8824f}, "Paper to");
        const auto& mesh = *styles[2].background.mesh();
        expect_color(mesh.base, ref_hsl(h0, 0.35, 0.15), "Aurora base" + at);
        ASSERT_EQ(mesh.blobs.size(), 3u);
        struct Blob { float x, y, radius; double dh, s, l; };
        // Positions and radii must match exactly, while colours are compared with the tolerance.
        // The fourth number is an offset from h0: at 232 the third blob has hue 397, which is 37.
        const Blob blobs[] = {{0.12f, 0.15f, 0.60f, 40, 0.65, 0.46},
                              {0.88f, 0.22f, 0.52f, -55, 0.60, 0.40},
                              {0.50f, 0.98f, 0.55f, 165, 0.36, 0.26}};
        for (int b = 0; b < 3; ++b) {
            const MeshBlob& got = mesh.blobs[b];
            EXPECT_EQ(got.x, blobs[b].x);
            EXPECT_EQ(got.y, blobs[b].y);
            EXPECT_EQ(got.radius, blobs[b].radius);
            expect_color({got.r, got.g, got.b}, ref_hsl(h0 + blobs[b].dh, blobs[b].s, blobs[b].l),
                         "Aurora blob " + std::to_string(b) + at);
        }
    }
}

// The wrapped hues are written out here: 350 + 150 is 140, 350 + 200 is 190, and 5 - 30 is 335.
TEST(MatteStyles, HueOffsetsWrap) {
    // The gradient is copied in the same statement that builds the table. A pointer kept from it
    // would outlive the temporary table.
    auto pop = *matte_styles_for_hue(350).at(5).background.gradient();
    expect_color(pop.from, ref_hsl(140, 0.62, 0.58), "Pop from wraps to 140");
    expect_color(pop.to, ref_hsl(190, 0.68, 0.34), "Pop to wraps to 190");
    auto deep = *matte_styles_for_hue(5).at(1).background.gradient();
    expect_color(deep.to, ref_hsl(335, 0.55, 0.12), "Deep to wraps to 335");
}

