// Matte composition: geometry, a naive reference canvas, rounded paste, upscale rules, threads.
#include "compose.h"
#include "pool.h"
#include "resample.h"

#include "pixels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>

using namespace qc;
using qc::test::solid;

namespace {

// Reproducible noise: the same seed gives the same bytes on a later run. Alpha is drawn like the
// other bytes and only then overwritten when `opaque` is set, so both variants of one seed share
// their colours.
RgbaImage random_image(std::uint32_t w, std::uint32_t h, unsigned seed, bool opaque) {
    RgbaImage img(w, h);
    std::mt19937 rng(seed);
    for (auto& b : img.pixels) b = std::uint8_t(rng() & 0xFF);
    if (opaque)
        for (std::size_t i = 3; i < img.pixels.size(); i += 4) img.pixels[i] = 255;
    return img;
}

// The two end colours differ in all three channels, so a swapped channel or swapped ends would
// show in the comparisons.
MatteBackground gradient_bg() {
    return MatteBackground::Gradient{{0.9f, 0.5f, 0.2f}, {0.1f, 0.3f, 0.8f}};
}

// A blob is written as x, y, radius, then red, green, blue. Position is a share of the canvas:
// 0.12, 0.15 lands on pixel (12, 15) of a 100x100 canvas, which MeshBlobCentres relies on.
MatteBackground mesh_bg() {
    return MatteBackground::Mesh{{{0.12f, 0.15f, 0.60f, 0.9f, 0.2f, 0.4f},
                                  {0.88f, 0.22f, 0.52f, 0.1f, 0.8f, 0.6f},
                                  {0.50f, 0.98f, 0.55f, 0.7f, 0.7f, 0.1f}},
                                 {0.05f, 0.1f, 0.2f}};
}

// Background colour of a canvas pixel, 0..1, straight from the formulas in doubles.
void ref_background(const MatteBackground& bg, double W, double H, double x, double y, double out[3]) {
    // The pixel's corner is used, not its centre: t is exactly 0 at (0, 0) but never reaches 1. On
    // an 18x18 canvas the last pixel has t = 17/18. The darkening grows with y alone, towards 8
    // percent at the bottom.
    if (const auto* g = bg.gradient()) {
        double t = (x / W + y / H) * 0.5, dark = 1 - 0.08 * y / H;
        const double from[3] = {g->from.r, g->from.g, g->from.b}, to[3] = {g->to.r, g->to.g, g->to.b};
        for (int c = 0; c < 3; ++c) out[c] = (from[c] + (to[c] - from[c]) * t) * dark;
    } else if (const auto* m = bg.mesh()) {
        // Blobs are weighed against the base colour, not against the sum so far, so their order
        // does not matter. The radius scales with the longer side, which keeps blobs round on an
        // oblong canvas. At a distance of one radius the weight is exp(-2.2), about 0.11.
        double base[3] = {m->base.r, m->base.g, m->base.b};
        for (int c = 0; c < 3; ++c) out[c] = base[c];
        double M = std::max(W, H);
        for (const MeshBlob& b : m->blobs) {
            double dx = x - b.x * W, dy = y - b.y * H, rr = b.radius * M;
            double w = std::exp(-2.2 * (dx * dx + dy * dy) / (rr * rr));
            const double col[3] = {b.r, b.g, b.b};
            for (int c = 0; c < 3; ++c) out[c] += (col[c] - base[c]) * w;
        }
        // Overlapping blobs add up and can leave 0..1, so the clamp has to come after the last
        // blob, not inside the loop.
        for (int c = 0; c < 3; ++c) out[c] = std::clamp(out[c], 0.0, 1.0);
    } else {
        // No background is painted as black, not as transparent: the canvas keeps alpha 255 in
        // that case too.
        out[0] = out[1] = out[2] = 0;
    }
}

double ref_coverage(double j, double i, double w, double h, double R) {
    double qx = R - w / 2 + std::fabs(j + 0.5 - w / 2), qy = R - h / 2 + std::fabs(i + 0.5 - h / 2);
    double dist = (qx > 0 && qy > 0) ? std::sqrt(qx * qx + qy * qy) : std::max(qx, qy);
    return std::clamp(R - dist + 0.5, 0.0, 1.0);
}

// out[k] = mean of in[clamp(k + d)] for d in -r..r, by direct summation.
std::vector<double> naive_box(const std::vector<double>& in, int r) {
    // Signed on purpose: k + d goes below 0 at the left end, and unsigned arithmetic would wrap
    // before the clamp.
    int n = int(in.size());
    std::vector<double> out(n);
    for (int k = 0; k < n; ++k) {
        double s = 0;
        // Past an end the edge value is repeated and the divisor stays 2r + 1. For {1, 2, 3} and r
        // = 1 the first result is (1 + 1 + 2) / 3.
        for (int d = -r; d <= r; ++d) s += in[std::clamp(k + d, 0, n - 1)];
        out[k] = s / (2 * r + 1);
    }
    return out;
}

// The whole canvas (background, shadow) by the formulas, with a direct blur.
RgbaImage reference_canvas(std::uint32_t w, std::uint32_t h, const MatteBackground& bg, const ComposeParams& p,
                           const MatteGeometry& g) {
    const std::uint32_t W = g.width, H = g.height;
    // Shadow mask: the content's rounded rectangle moved down by shadow_dy. Rows that would fall
    // below the canvas are left out, as they would index past the end of the mask.
    std::vector<double> mask(std::size_t(W) * H, 0.0);
    for (std::uint32_t i = 0; i < h && g.pad_y + g.shadow_dy + i < H; ++i)
        for (std::uint32_t j = 0; j < w; ++j)
            mask[std::size_t(g.pad_y + g.shadow_dy + i) * W + g.pad_x + j] = ref_coverage(j, i, w, h, g.radius);
    // Three box passes along the rows, then three along the columns. The passes clamp at the
    // canvas edge, not at the content's edge, so the shadow fades out into the padding.
    if (g.blur > 0) {
        for (std::uint32_t y = 0; y < H; ++y) {
            // The row is blurred in a copy, so a pass reads only values of the pass before it.
            std::vector<double> row(mask.begin() + y * W, mask.begin() + (y + 1) * W);
            for (int pass = 0; pass < 3; ++pass) row = naive_box(row, int(g.blur));
            std::copy(row.begin(), row.end(), mask.begin() + y * W);
        }
        for (std::uint32_t x = 0; x < W; ++x) {
            std::vector<double> col(H);
            for (std::uint32_t y = 0; y < H; ++y) col[y] = mask[std::size_t(y) * W + x];
            for (int pass = 0; pass < 3; ++pass) col = naive_box(col, int(g.blur));
            for (std::uint32_t y = 0; y < H; ++y) mask[std::size_t(y) * W + x] = col[y];
        }
    }
    // Colour and shadow are joined last, once the mask has been blurred in both directions.
    RgbaImage out(W, H);
    for (std::uint32_t y = 0; y < H; ++y)
        for (std::uint32_t x = 0; x < W; ++x) {
            double c[3];
            ref_background(bg, W, H, x, y, c);
            // 0.42 is the shadow's opacity where the mask is 1, so full shadow leaves 0.58 of the
            // background.
            double o = mask[std::size_t(y) * W + x] * 0.42;
            std::uint8_t* px = out.at(x, y);
            for (int k = 0; k < 3; ++k) {
                // Rounded down twice, because the shadow darkens a colour already stored as a
                // byte. A value of 101.9 becomes 101 and then 58 under full shadow; without the
                // first floor it would be 59.
                double v = std::floor(std::clamp(c[k] * 255, 0.0, 255.0));
                // Very faint shadow is skipped: at o = 0.001 the floor would already turn 200 into
                // 199 and draw a visible border where the blur runs out.
                if (o > 0.002) v = std::floor(std::clamp(v * (1 - o), 0.0, 255.0));
                px[k] = std::uint8_t(v);
            }
            px[3] = 255;
        }
    return out;
}

// Largest difference over all bytes, alpha included. It walks the size of `a`, so the caller must
// have checked that both images have the same dimensions.
int max_channel_diff(const RgbaImage& a, const RgbaImage& b) {
    int worst = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i) worst = std::max(worst, std::abs(int(a.pixels[i]) - int(b.pixels[i])));
    return worst;
}

// Restores the limit of 0 however the test leaves its scope. A limit of 1 left behind would carry
// over to later tests in the same process.
struct LimitGuard {
    ~LimitGuard() { pool_set_thread_limit(0); }
};

}  // namespace

TEST(ComposeGeometry, WorkedExamples) {
    struct Case {
        std::uint32_t w, h;
        // Written as mode, aspect, scale, padding share. The aspect counts in mode 1 only.
        ComposeParams params;
        // p is the least padding; in mode 1 one side gets more, to reach the aspect.
        std::uint32_t p, pad_x, pad_y, W, H;
        float R;
        std::uint32_t rb, dy;
    };
    // 1920x1080: sqrt(1920 * 1080) = 1440, times 0.08 is 115.2, cut to 115, so the width is 1920 +
    // 230 = 2150. Small content gets at least 24. For 1000x1000 at 16:9 the height is 1160, the
    // width 1160 * 16 / 9 = 2062, and pad_x is (2062 - 1000) / 2 = 531. At aspect 1 the 800x600
    // content grows in height instead, from 760 to 910.
    const Case cases[] = {
        {1, 1, {0, 1.0f, 1.0f, 0.08f}, 24, 24, 24, 49, 49, 10.0f, 9, 3},
        {0, 0, {0, 1.0f, 1.0f, 0.08f}, 24, 24, 24, 48, 48, 10.0f, 9, 3},
        {1920, 1080, {0, 1.0f, 1.0f, 0.08f}, 115, 115, 115, 2150, 1310, 23.04f, 43, 18},
        {4000, 3000, {0, 1.0f, 1.0f, 0.08f}, 277, 277, 277, 4554, 3554, 28.0f, 105, 44},
        {1000, 1000, {1, 16.0f / 9.0f, 1.0f, 0.08f}, 80, 531, 80, 2062, 1160, 12.0f, 30, 12},
        {800, 600, {1, 1.0f, 2.0f, 0.08f}, 55, 55, 155, 910, 910, 20.0f, 20, 8},
        // Mode values other than 1 are free.
        {1000, 1000, {7, 16.0f / 9.0f, 1.0f, 0.08f}, 80, 80, 80, 1160, 1160, 12.0f, 30, 12},
    };
    for (const Case& c : cases) {
        const MatteGeometry g = matte_geometry(c.w, c.h, c.params);
        const std::string at = std::to_string(c.w) + "x" + std::to_string(c.h);
        EXPECT_EQ(g.padding, c.p) << at;
        EXPECT_EQ(g.pad_x, c.pad_x) << at;
        EXPECT_EQ(g.pad_y, c.pad_y) << at;
        EXPECT_EQ(g.width, c.W) << at;
        EXPECT_EQ(g.height, c.H) << at;
        EXPECT_NEAR(g.radius, c.R, 1e-4) << at;
        EXPECT_EQ(g.blur, c.rb) << at;
        EXPECT_EQ(g.shadow_dy, c.dy) << at;
        // Rendering is limited to the small cases to keep the test quick; 1000x1000 is exactly at
        // the bound and is skipped. Empty content is among those rendered and must still give a
        // 48x48 canvas.
        if (c.w * c.h < 1000000) {
            RgbaImage canvas = render_matte_canvas(c.w, c.h, gradient_bg(), c.params);
            EXPECT_EQ(canvas.width, c.W) << at;
            EXPECT_EQ(canvas.height, c.H) << at;
        }
    }
}

// One call of box_blur_rows stands for three box passes, so the reference runs naive_box three
// times. Running sums in floats drift from direct summation, hence a tolerance and not equality.
TEST(ComposeBlur, MatchesDirectSummation) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(0.0f, 1.0f);
    for (std::size_t n : {1u, 2u, 7u, 50u}) {
        // Four rows with different contents: a window that reached into a neighbouring row would
        // give wrong values near the row ends.
        std::vector<float> plane(n * 4);
        for (float& v : plane) v = dist(rng);
        // Radius 0 must leave the values alone. At 49 and more the window is wider than the
        // longest row on at least one side, so the clamping at both ends is tested along with the
        // sliding.
        for (std::uint32_t r : {0u, 1u, 3u, 6u, 49u, 50u, 80u}) {
            std::vector<float> got = box_blur_rows(plane, n, r);
            ASSERT_EQ(got.size(), plane.size());
            for (std::size_t row = 0; row < 4; ++row) {
                std::vector<double> ref(plane.begin() + row * n, plane.begin() + (row + 1) * n);
                for (int pass = 0; pass < 3; ++pass) ref = naive_box(ref, int(r));
                for (std::size_t k = 0; k < n; ++k)
                    ASSERT_NEAR(got[row * n + k], ref[k], 1e-5) << "n " << n << " r " << r << " k " << k;
            }
        }
    }
}

// Seven values in rows of three make two whole rows and one value over. The rest must come back in
// its place and unblurred, not be dropped or read as a short row.
TEST(ComposeBlur, RaggedTailIsKept) {
    std::vector<float> plane = {1, 2, 3, 4, 5, 6, 7};
    std::vector<float> got = box_blur_rows(plane, 3, 1);
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[6], 7.0f);
    std::vector<double> first(plane.begin(), plane.begin() + 3);
    // {1, 2, 3} becomes {4/3, 2, 8/3} after one pass and {46/27, 2, 62/27} after three.
    for (int pass = 0; pass < 3; ++pass) first = naive_box(first, 1);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], first[k], 1e-5);
}

TEST(ComposeCanvas, MatchesTheFormulasEverywhere) {
    struct Case { const char* what; std::uint32_t w, h; MatteBackground bg; ComposeParams params; };
    const Case cases[] = {
        {"gradient free", 40, 30, gradient_bg(), {0, 1.0f, 1.0f, 0.08f}},
        {"gradient fixed 2:1", 40, 30, gradient_bg(), {1, 2.0f, 1.0f, 0.08f}},
        {"mesh free", 52, 20, mesh_bg(), {0, 1.0f, 1.0f, 0.08f}},
        {"mesh fixed 1:1 at s 0.5", 60, 24, mesh_bg(), {1, 1.0f, 0.5f, 0.2f}},
        {"none is black with shadow", 30, 30, MatteBackground::None{}, {0, 1.0f, 1.0f, 0.08f}},
        {"shadow cut at the bottom", 40, 2, gradient_bg(), {1, 0.2f, 1.0f, 0.08f}},
    };
    for (const Case& c : cases) {
        // The reference takes its geometry from matte_geometry, so this test judges the painting
        // alone; ComposeGeometry checks the numbers themselves.
        const MatteGeometry g = matte_geometry(c.w, c.h, c.params);
        RgbaImage got = render_matte_canvas(c.w, c.h, c.bg, c.params);
        RgbaImage want = reference_canvas(c.w, c.h, c.bg, c.params, g);
        ASSERT_EQ(got.width, want.width) << c.what;
        ASSERT_EQ(got.height, want.height) << c.what;
        // A difference of 1 is allowed because floats and doubles can fall on different sides of a
        // whole number before rounding down. Alpha gets no such allowance below.
        EXPECT_LE(max_channel_diff(got, want), 1) << c.what;
        for (std::size_t i = 3; i < got.pixels.size(); i += 4) ASSERT_EQ(got.pixels[i], 255) << c.what;
    }
}

// The canvas step by step in single precision: row blur, transpose, row blur, transpose back.
RgbaImage literal_canvas(std::uint32_t w, std::uint32_t h, const MatteBackground& bg, const ComposeParams& params) {
    // Made for exact comparison, unlike reference_canvas: floats throughout, and the order of
    // operations is part of the result. Regrouping a product or a sum here can change a byte. Only
    // gradients and no background are painted, so a mesh case cannot be added without extending
    // it.
    const MatteGeometry g = matte_geometry(w, h, params);
    const std::uint32_t W = g.width, H = g.height;
    RgbaImage out(W, H);
    for (std::uint32_t y = 0; y < H; ++y)
        for (std::uint32_t x = 0; x < W; ++x) {
            std::uint8_t* px = out.at(x, y);
            px[3] = 255;
            if (const auto* gr = bg.gradient()) {
                float t = (float(x) / float(W) + float(y) / float(H)) * 0.5f;
                float dark = 1.0f - 0.08f * float(y) / float(H);
                const float f[3] = {gr->from.r, gr->from.g, gr->from.b}, to[3] = {gr->to.r, gr->to.g, gr->to.b};
                for (int k = 0; k < 3; ++k)
                    px[k] = std::uint8_t(std::clamp((f[k] + (to[k] - f[k]) * t) * dark * 255.0f, 0.0f, 255.0f));
            }
        }
    // The mask uses rounded_rect_coverage itself, not the double version above, so that it starts
    // from the same float values as the canvas under test.
    std::vector<float> mask(std::size_t(W) * H, 0.0f);
    for (std::uint32_t i = 0; i < h && g.pad_y + g.shadow_dy + i < H; ++i)
        for (std::uint32_t j = 0; j < w; ++j)
            mask[std::size_t(g.pad_y + g.shadow_dy + i) * W + g.pad_x + j] = rounded_rect_coverage(j, i, w, h, g.radius);
    if (g.blur > 0) {
        mask = box_blur_rows(std::move(mask), W, g.blur);
        // Transposed, pixel (x, y) lies at x * H + y: a column has become a row of length H, and
        // the same row blur can serve for the vertical direction. The second call must therefore
        // be given H, not W.
        std::vector<float> t(mask.size());
        for (std::uint32_t y = 0; y < H; ++y)
            for (std::uint32_t x = 0; x < W; ++x) t[std::size_t(x) * H + y] = mask[std::size_t(y) * W + x];
        t = box_blur_rows(std::move(t), H, g.blur);
        for (std::uint32_t y = 0; y < H; ++y)
            for (std::uint32_t x = 0; x < W; ++x) mask[std::size_t(y) * W + x] = t[std::size_t(x) * H + y];
    }
    for (std::uint32_t y = 0; y < H; ++y)
        for (std::uint32_t x = 0; x < W; ++x) {
            float o = mask[std::size_t(y) * W + x] * 0.42f;
            // Darkens the byte already in the image, so the cut to a whole number happens before
            // and after the shadow, as in the reference.
            if (o > 0.002f) {
                std::uint8_t* px = out.at(x, y);
                for (int k = 0; k < 3; ++k) px[k] = std::uint8_t(std::clamp(px[k] * (1.0f - o), 0.0f, 255.0f));
            }
        }
    return out;
}

// No tolerance here: render_matte_canvas may take a quicker route through the blur, but it has to
// sum in a way that leaves the same bytes. Comparing whole images covers their dimensions too.
TEST(ComposeCanvas, SameBytesAsTheStepByStepTransposedBlur) {
    struct Case { std::uint32_t w, h; MatteBackground bg; ComposeParams params; };
    const Case cases[] = {
        {40, 30, gradient_bg(), {0, 1.0f, 1.0f, 0.08f}},
        {130, 20, gradient_bg(), {1, 0.7f, 1.0f, 0.08f}},
        {300, 200, gradient_bg(), {0, 1.0f, 2.0f, 0.08f}},
        {64, 90, MatteBackground::None{}, {0, 1.0f, 1.0f, 0.3f}},
        // Fractional corner radii (13.2, 15.6): rows next to the corners differ from the middle ones.
        {1100, 50, gradient_bg(), {0, 1.0f, 1.0f, 0.08f}},
        {40, 1300, gradient_bg(), {1, 0.5f, 1.0f, 0.08f}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(render_matte_canvas(c.w, c.h, c.bg, c.params), literal_canvas(c.w, c.h, c.bg, c.params))
            << c.w << "x" << c.h;
}

TEST(ComposeCanvas, GradientEndsAndUnblurredShadow) {
    // s = 0.001 gives p = 4, R = 2, no blur and no offset: the shadow is the content's own rectangle.
    const ComposeParams params{0, 1.0f, 0.001f, 0.08f};
    // The asserts below guard the premise: the pixel positions further down are written for a
    // canvas of 10 + 2 * 4 = 18 with an unblurred shadow, and would mean something else if the
    // geometry changed.
    const MatteGeometry g = matte_geometry(10, 10, params);
    ASSERT_EQ(g.blur, 0u);
    ASSERT_EQ(g.shadow_dy, 0u);
    ASSERT_EQ(g.width, 18u);
    const MatteBackground bg = gradient_bg();
    // A reference into `bg`, which has to stay alive for as long as `grad` is used.
    const auto& grad = *bg.gradient();
    RgbaImage c = render_matte_canvas(10, 10, bg, params);
    // Top-left corner: t = 0, no darkening: exactly `from`.
    EXPECT_EQ(c.at(0, 0)[0], std::uint8_t(grad.from.r * 255.0f));
    EXPECT_EQ(c.at(0, 0)[1], std::uint8_t(grad.from.g * 255.0f));
    EXPECT_EQ(c.at(0, 0)[2], std::uint8_t(grad.from.b * 255.0f));
    // Bottom-right corner: t = (17/18 + 17/18) / 2, darkened by 1 - 0.08 * 17/18.
    const double t = 17.0 / 18.0, dark = 1 - 0.08 * 17.0 / 18.0;
    // Red as an example: 0.9 - 0.8 * 17/18 = 0.144, darkened by 0.924 and times 255 gives 34.05,
    // stored as 34. So close to a whole number, float rounding could tip it, hence the allowance
    // of 1.
    const double from[3] = {grad.from.r, grad.from.g, grad.from.b}, to[3] = {grad.to.r, grad.to.g, grad.to.b};
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(c.at(17, 17)[k], std::floor((from[k] + (to[k] - from[k]) * t) * dark * 255), 1) << k;
    // Inside the content the unblurred mask is 1: darkened by 0.42.
    double mid[3];
    // Pixel (9, 9) lies inside the content, which covers 4..13. The inner floor is the stored
    // background byte, the outer one the byte after the shadow.
    ref_background(bg, 18, 18, 9, 9, mid);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(c.at(9, 9)[k], std::floor(std::floor(mid[k] * 255) * 0.58), 1) << k;
}

TEST(ComposeCanvas, MeshBlobCentres) {
    // 92x92 content at s = 0.001: a 100x100 canvas, content at 4..95, no blur.
    const ComposeParams params{0, 1.0f, 0.001f, 0.08f};
    const MatteBackground bg = mesh_bg();
    RgbaImage c = render_matte_canvas(92, 92, bg, params);
    ASSERT_EQ(c.width, 100u);
    ASSERT_EQ(c.height, 100u);
    struct Centre { std::uint32_t x, y; bool under_content; };
    // The first two centres lie under the content and so in full shadow; the third is at y = 98,
    // below the content's last row 95, and keeps its plain colour.
    const Centre centres[] = {{12, 15, true}, {88, 22, true}, {50, 98, false}};
    for (const Centre& ct : centres) {
        double col[3];
        // At a blob's centre its weight is 1 and the base colour cancels out, but the other two
        // blobs still add their share. The expected value therefore comes from the whole formula
        // and not from the blob's colour.
        ref_background(bg, 100, 100, ct.x, ct.y, col);
        for (int k = 0; k < 3; ++k) {
            double v = std::floor(col[k] * 255);
            if (ct.under_content) v = std::floor(v * 0.58);
            EXPECT_NEAR(c.at(ct.x, ct.y)[k], v, 1) << ct.x << "," << ct.y << " channel " << k;
        }
    }
    // The first blob's own colour dominates at its centre.
    const MeshBlob& b0 = bg.mesh()->blobs[0];
    EXPECT_GT(c.at(12, 15)[0], c.at(12, 15)[1]);
    // Checks the fixture, not the canvas: the line above proves nothing if the first blob in
    // mesh_bg is ever given less red than green.
    EXPECT_GT(b0.r, b0.g);
}

TEST(ComposePaste, CornerCoverageOnBlack) {
    const ComposeParams params{0, 1.0f, 1.0f, 0.08f};
    const std::uint32_t w = 100, h = 80;
    // Black stays black under a shadow, so after pasting white the byte is simply 255 times the
    // coverage, and 0 outside the content.
    RgbaImage canvas = render_matte_canvas(w, h, MatteBackground::None{}, params);
    const MatteGeometry g = matte_geometry(w, h, params);
    // The spot checks below are worked out for this radius.
    ASSERT_EQ(g.radius, 10.0f);
    paste_capture_rounded(canvas, solid(w, h, 255, 255, 255), params);
    int worst = 0;
    for (std::uint32_t y = 0; y < canvas.height; ++y)
        for (std::uint32_t x = 0; x < canvas.width; ++x) {
            const std::uint8_t* px = canvas.at(x, y);
            ASSERT_EQ(px[3], 255);
            double want = 0;
            if (x >= g.pad_x && x < g.pad_x + w && y >= g.pad_y && y < g.pad_y + h)
                want = std::floor(255 * ref_coverage(x - g.pad_x, y - g.pad_y, w, h, g.radius));
            for (int k = 0; k < 3; ++k) worst = std::max(worst, std::abs(int(px[k]) - int(want)));
        }
    EXPECT_LE(worst, 1);
    // Spot checks: the very corner is outside the arc, (1, 5) partly covered, (3, 3) inside.
    EXPECT_EQ(canvas.at(g.pad_x, g.pad_y)[0], 0);
    EXPECT_EQ(canvas.at(g.pad_x + w - 1, g.pad_y + h - 1)[0], 0);
    // Coverage 0.88 at (1, 5), so a byte near 224. Only the open range is asserted here, as the
    // loop above has already compared the value.
    const std::uint8_t partial = canvas.at(g.pad_x + 1, g.pad_y + 5)[0];
    EXPECT_GT(partial, 0);
    EXPECT_LT(partial, 255);
    // Column w - 2 is as far from the right edge as column 1 is from the left, and must match to
    // the byte.
    EXPECT_EQ(canvas.at(g.pad_x + w - 2, g.pad_y + 5)[0], partial);  // mirrored corner
    EXPECT_EQ(canvas.at(g.pad_x + 3, g.pad_y + 3)[0], 255);
    EXPECT_EQ(canvas.at(g.pad_x + w / 2, g.pad_y)[0], 255);  // top edge between the corners
}

TEST(ComposePaste, TranslucentPixelsBlendAndTransparentOnesLeaveTheMatte) {
    const ComposeParams params{0, 1.0f, 1.0f, 0.08f};
    const MatteGeometry g = matte_geometry(60, 60, params);
    // The three pixels looked at lie in the middle, where the corner coverage is 1, so only their
    // own alpha of 128, 0 or 255 decides the blend.
    RgbaImage capture = solid(60, 60, 200, 100, 50, 128);
    capture.at(30, 31)[3] = 0;
    capture.at(30, 32)[3] = 255;
    RgbaImage canvas = solid(g.width, g.height, 10, 20, 30);
    paste_capture_rounded(canvas, capture, params);
    const float a = 128 / 255.0f;
    const std::uint8_t* mid = canvas.at(g.pad_x + 30, g.pad_y + 30);
    // 10 * 0.498 + 200 * 0.502 = 105.4, cut to 105. The canvas keeps alpha 255, whatever the
    // capture's alpha is.
    EXPECT_EQ(mid[0], std::uint8_t(10 * (1 - a) + 200 * a));
    EXPECT_EQ(mid[1], std::uint8_t(20 * (1 - a) + 100 * a));
    EXPECT_EQ(mid[2], std::uint8_t(30 * (1 - a) + 50 * a));
    EXPECT_EQ(mid[3], 255);
    const std::uint8_t* clear = canvas.at(g.pad_x + 30, g.pad_y + 31);
    EXPECT_EQ(clear[0], 10);
    EXPECT_EQ(clear[1], 20);
    EXPECT_EQ(clear[2], 30);
    const std::uint8_t* opaque = canvas.at(g.pad_x + 30, g.pad_y + 32);
    EXPECT_EQ(opaque[0], 200);
    EXPECT_EQ(opaque[2], 50);
    // compose_capture's result is opaque everywhere, also under translucent pixels.
    RgbaImage composed = compose_capture(capture, gradient_bg(), 0.08f, 0, 1);
    for (std::size_t i = 3; i < composed.pixels.size(); i += 4) ASSERT_EQ(composed.pixels[i], 255);
}

TEST(ComposePaste, VideoFrameMatchesTheCaptureWithChannelsSwapped) {
    const ComposeParams params{1, 1.5f, 1.0f, 0.08f};
    // Random alpha on purpose: the equality below then also shows that a video frame is blended by
    // its alpha just as a capture is.
    RgbaImage capture = random_image(70, 40, 9, false);
    std::vector<std::uint8_t> bgra = capture.pixels;
    for (std::size_t i = 0; i < bgra.size(); i += 4) std::swap(bgra[i], bgra[i + 2]);
    RgbaImage a = render_matte_canvas(70, 40, mesh_bg(), params);
    // Copied before anything is pasted, so both routes start from the same matte.
    RgbaImage b = a;
    paste_capture_rounded(a, capture, params);
    paste_video_frame(b, bgra, 70, 40, params);
    EXPECT_EQ(a, b);
    // A frame span holding only 10 whole rows pastes those rows and nothing else.
    RgbaImage c = render_matte_canvas(70, 40, mesh_bg(), params);
    const RgbaImage before = c;
    // 2817 bytes are ten rows of 280 and 17 bytes of an eleventh, which must not be pasted in
    // part. The corners still follow the full height of 40, which is why the pasted rows can be
    // compared with those of the complete frame.
    paste_video_frame(c, std::span(bgra).first(70 * 4 * 10 + 17), 70, 40, params);
    const MatteGeometry g = matte_geometry(70, 40, params);
    for (std::uint32_t y = 0; y < c.height; ++y) {
        bool pasted = y >= g.pad_y && y < g.pad_y + 10;
        const RgbaImage& ref = pasted ? a : before;
        ASSERT_EQ(0, std::memcmp(c.row(y), ref.row(y), c.stride())) << "row " << y;
    }
}

TEST(ComposePaste, CanvasTooSmallIsNeverWrittenOutside) {
    const ComposeParams params{0, 1.0f, 1.0f, 0.08f};
    RgbaImage capture = solid(100, 100, 255, 255, 255);
    // The paste position comes from the capture and the parameters, not from the canvas. With
    // content starting at 24, a 10x10 canvas is missed altogether and must stay as it was.
    RgbaImage tiny = solid(10, 10, 1, 2, 3);
    paste_capture_rounded(tiny, capture, params);
    EXPECT_EQ(tiny, solid(10, 10, 1, 2, 3));
    RgbaImage small = solid(30, 30, 1, 2, 3);
    paste_capture_rounded(small, capture, params);
    EXPECT_EQ(small.pixels.size(), 30u * 30 * 4);
    // (29, 29) is content pixel (5, 5), already inside the corner's arc and so fully white.
    EXPECT_EQ(small.at(29, 29)[0], 255);  // content starts at 24, so only 24..29 is pasted
    EXPECT_EQ(small.at(23, 29)[0], 1);
}

// Without a background, compose_capture returns the capture itself: no padding, no upscaling and
// no blending, whatever mode and factor say. render_matte_canvas differs here and paints a padded
// black canvas.
TEST(ComposeCapture, NoneCopiesByteForByte) {
    RgbaImage capture = random_image(33, 17, 2, false);
    for (std::uint32_t factor : {0u, 1u, 2u, 9u})
        for (std::uint32_t mode : {0u, 1u}) EXPECT_EQ(compose_capture(capture, MatteBackground::None{}, 0.08f, mode, factor), capture);
    EXPECT_EQ(compose_capture(RgbaImage(), MatteBackground::None{}, 0.08f, 0, 2), RgbaImage());
}

TEST(ComposeCapture, UpscaleLimitAndFactors) {
    struct Case { std::uint32_t w, h, mode, factor, W, H; };
    // The longer side decides: up to 1599 the factor applies, from 1600 on it is ignored. Factor 0
    // counts as no upscaling. The minimum padding of 24 grows with the scale, which gives 96 a
    // side at factor 4.
    const Case cases[] = {
        // 1599 long: resized to 3198x1800 with s = 2; p = trunc(sqrt(3198*1800) * 0.08) = 191.
        {1599, 900, 0, 2, 3198 + 382, 1800 + 382},
        // 1600 long: composed as is, p = trunc(1200 * 0.08) = 96.
        {1600, 900, 0, 2, 1600 + 192, 900 + 192},
        // factor 9 is 4: 400x200 at s = 4, p = 24 * 4.
        {100, 50, 0, 9, 400 + 192, 200 + 192},
        {100, 50, 0, 0, 100 + 48, 50 + 48},
        {100, 50, 0, 1, 100 + 48, 50 + 48},
        // Fixed aspect with aspect 1: square.
        {100, 50, 1, 1, 148, 148},
    };
    for (const Case& c : cases) {
        // The seed depends on width and factor only, which is enough as the pixels do not affect
        // the dimensions checked here.
        RgbaImage capture = random_image(c.w, c.h, c.w + c.factor, true);
        RgbaImage out = compose_capture(capture, gradient_bg(), 0.08f, c.mode, c.factor);
        EXPECT_EQ(out.width, c.W) << c.w << "x" << c.h << " factor " << c.factor;
        EXPECT_EQ(out.height, c.H) << c.w << "x" << c.h << " factor " << c.factor;
    }
    // The upscaled content is the Lanczos3 copy: an interior pixel comes through unchanged.
    RgbaImage capture = random_image(120, 80, 4, true);
    RgbaImage big = resize_image(capture, 240, 160, ResampleFilter::Lanczos3);
    RgbaImage out = compose_capture(capture, gradient_bg(), 0.08f, 0, 2);
    // The geometry needs the enlarged size and scale 2 together. With scale 1 the padding would be
    // 24 instead of 48, and the positions below would be off.
    const MatteGeometry g = matte_geometry(240, 160, {0, 1.0f, 2.0f, 0.08f});
    // The pixels compared are opaque and away from the rounded corners, so nothing of the matte is
    // mixed into them and exact equality can be asked.
    ASSERT_EQ(out.width, g.width);
    for (std::uint32_t y : {40u, 80u, 120u})
        for (std::uint32_t x : {30u, 120u, 200u})
            for (int k = 0; k < 3; ++k) EXPECT_EQ(out.at(g.pad_x + x, g.pad_y + y)[k], big.at(x, y)[k]);
}

TEST(ComposeCapture, SameBytesForOneThreadAndAll) {
    LimitGuard guard;
    RgbaImage capture = random_image(640, 360, 21, false);
    for (const MatteBackground& bg : {gradient_bg(), mesh_bg()}) {
        // The one-thread results are made first and serve as the reference: how rows are shared
        // out among threads must not affect a byte. The pair covers an upscaled free canvas and a
        // square one at the original size.
        pool_set_thread_limit(1);
        RgbaImage one = compose_capture(capture, bg, 0.08f, 0, 2);
        RgbaImage square = compose_capture(capture, bg, 0.17f, 1, 1);
        pool_set_thread_limit(0);
        EXPECT_EQ(compose_capture(capture, bg, 0.08f, 0, 2), one);
        EXPECT_EQ(compose_capture(capture, bg, 0.17f, 1, 1), square);
    }
}

TEST(ComposeSwap, SwapsRedBlueAndSetsAlpha) {
    // Three whole pixels and two bytes over. The rest stays as it is, and alpha becomes 255 from 4
    // and 0 alike.
    std::vector<std::uint8_t> px = {1, 2, 3, 4, 10, 20, 30, 0, 255, 0, 128, 255, 9, 9};
    swap_red_blue_opaque(px);
    const std::vector<std::uint8_t> want = {3, 2, 1, 255, 30, 20, 10, 255, 128, 0, 255, 255, 9, 9};
    EXPECT_EQ(px, want);
    RgbaImage big = random_image(300, 200, 3, false);
    std::vector<std::uint8_t> copy = big.pixels;
    swap_red_blue_opaque(copy);
    for (std::size_t i = 0; i < copy.size(); i += 4) {
        ASSERT_EQ(copy[i], big.pixels[i + 2]);
        ASSERT_EQ(copy[i + 1], big.pixels[i + 1]);
        ASSERT_EQ(copy[i + 2], big.pixels[i]);
        ASSERT_EQ(copy[i + 3], 255);
    }
}

// compose_capture paints only what shows; its bytes must stay those of the two steps
// the editor runs: the canvas, then the capture pasted on it.
TEST(ComposeCapture, SameBytesAsCanvasThenPaste) {
    struct Case {
        const char* what;
        RgbaImage capture;
        MatteBackground bg;
        float padding;
        std::uint32_t mode, factor;
    };
    // Opaque rows above and below a band that mixes opaque and translucent pixels, so rows of both
    // kinds meet in one image. Alpha follows the column: 0 at x = 0, 7 at x = 7, and 259 wraps to
    // 3.
    RgbaImage holes = random_image(260, 140, 31, true);
    for (std::uint32_t y = 40; y < 60; ++y)
        for (std::uint32_t x = 0; x < 260; x += 7) holes.at(x, y)[3] = std::uint8_t(x);  // translucent specks in a band
    // Chosen for content where little or nothing is left between the corners, for rows with and
    // without translucency, and for shapes far from square. At 20x20 the corner radius of 10 takes
    // up half of each side.
    const Case cases[] = {
        {"opaque, gradient, free", random_image(300, 200, 21, true), gradient_bg(), 0.08f, 0, 1},
        {"translucent, mesh, square", random_image(130, 90, 22, false), mesh_bg(), 0.08f, 1, 1},
        {"translucent band, gradient", holes, gradient_bg(), 0.08f, 0, 1},
        {"corners overlap (20 x 20)", random_image(20, 20, 23, false), mesh_bg(), 0.08f, 0, 1},
        {"one pixel", random_image(1, 1, 24, true), gradient_bg(), 0.08f, 0, 1},
        {"wide and thin", random_image(1700, 3, 25, true), gradient_bg(), 0.08f, 0, 1},
        {"tall and thin", random_image(3, 1650, 26, false), mesh_bg(), 0.08f, 0, 1},
        {"upscaled twice", random_image(150, 100, 27, true), mesh_bg(), 0.08f, 0, 2},
        {"icon-like", random_image(64, 64, 28, false), gradient_bg(), 0.17f, 1, 2},
        {"a mesh without blobs", random_image(90, 60, 29, true),
         MatteBackground::Mesh{{}, {0.0f, 0.0f, 0.0f}}, 0.08f, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ComposeParams params{c.mode, 1.0f, 1.0f, c.padding};
        RgbaImage content = c.capture;
        // The upscale rule spelled out by hand: longer side at most 1599, factor not 0, capped at
        // 4. If compose_capture's rule changes, this has to change with it.
        if (std::max(content.width, content.height) <= 1599 && c.factor != 0) {
            const std::uint32_t k = std::min<std::uint32_t>(c.factor, 4);
            // The scale is set along with the resize, since padding, radius and shadow depend on
            // it; resizing alone would give a smaller matte.
            params.scale = float(k);
            if (k != 1) content = resize_image(content, content.width * k, content.height * k, ResampleFilter::Lanczos3);
        }
        RgbaImage want = render_matte_canvas(content.width, content.height, c.bg, params);
        paste_capture_rounded(want, content, params);
        const RgbaImage got = compose_capture(c.capture, c.bg, c.padding, c.mode, c.factor);
        // Dimensions first: the row comparison below reads `want` with the stride and height of
        // `got`, and would run past its end if it were smaller.
        ASSERT_EQ(got.width, want.width);
        ASSERT_EQ(got.height, want.height);
        for (std::uint32_t y = 0; y < got.height; ++y)
            ASSERT_EQ(0, std::memcmp(got.row(y), want.row(y), got.stride())) << "row " << y;
    }
}
