// Resamplers: kernels, exact area means, a naive two-dimensional reference, edges and threads.
#include "pool.h"
#include "resample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

using namespace qc;

namespace {

RgbaImage random_image(std::uint32_t w, std::uint32_t h, unsigned seed, bool opaque = false) {
    RgbaImage img(w, h);
    std::mt19937 rng(seed);
    for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = std::uint8_t(rng() & 0xFF);
    if (opaque)
        for (std::size_t i = 3; i < img.pixels.size(); i += 4) img.pixels[i] = 255;
    return img;
}

// Weight of source index j for output index i, straight from the filter's definition.
double ref_weight(ResampleFilter f, std::uint32_t src, std::uint32_t dst, std::uint32_t i, std::int64_t j) {
    double ratio = double(src) / dst;
    if (f == ResampleFilter::Area) {
        double lo = i * ratio, hi = (i + 1) * ratio;
        return std::max(0.0, std::min(hi, double(j + 1)) - std::max(lo, double(j)));
    }
    double scale = std::max(ratio, 1.0);
    double centre = (i + 0.5) * ratio;
    double x = std::fabs((j + 0.5 - centre) / scale);
    switch (f) {
        case ResampleFilter::Triangle: return std::max(0.0, 1.0 - x);
        case ResampleFilter::Lanczos3: {
            auto sinc = [](double v) { return v == 0 ? 1.0 : std::sin(std::numbers::pi * v) / (std::numbers::pi * v); };
            return x < 3 ? sinc(x) * sinc(x / 3) : 0.0;
        }
        case ResampleFilter::CatmullRom:
            if (x < 1) return 1.5 * x * x * x - 2.5 * x * x + 1;
            if (x < 2) return -0.5 * x * x * x + 2.5 * x * x - 4 * x + 2;
            return 0.0;
        default: return 0.0;
    }
}

// Non-separable reference over the whole source in doubles.
std::uint8_t ref_pixel(const RgbaImage& src, std::uint32_t dw, std::uint32_t dh, ResampleFilter f, std::uint32_t x,
                       std::uint32_t y, int c) {
    double sum = 0, wsum = 0;
    for (std::uint32_t sy = 0; sy < src.height; ++sy) {
        double wy = ref_weight(f, src.height, dh, y, sy);
        if (wy == 0) continue;
        for (std::uint32_t sx = 0; sx < src.width; ++sx) {
            double w = ref_weight(f, src.width, dw, x, sx) * wy;
            sum += w * src.at(sx, sy)[c];
            wsum += w;
        }
    }
    double v = std::clamp(sum / wsum, 0.0, 255.0);
    return std::uint8_t(v + 0.5);
}

}  // namespace

TEST(Resample, KernelValues) {
    struct Case { ResampleFilter f; double x; double want; };
    const Case cases[] = {
        {ResampleFilter::Triangle, 0.0, 1.0},     {ResampleFilter::Triangle, 0.5, 0.5},
        {ResampleFilter::Triangle, -0.25, 0.75},  {ResampleFilter::Triangle, 1.0, 0.0},
        {ResampleFilter::Lanczos3, 0.0, 1.0},     {ResampleFilter::Lanczos3, 1.0, 0.0},
        {ResampleFilter::Lanczos3, 2.0, 0.0},     {ResampleFilter::Lanczos3, 3.5, 0.0},
        // sinc(0.5) * sinc(1/6) = (2/pi) * (sin(pi/6) / (pi/6)) = (2/pi) * (3/pi)
        {ResampleFilter::Lanczos3, 0.5, 6.0 / (std::numbers::pi * std::numbers::pi)},
        {ResampleFilter::CatmullRom, 0.0, 1.0},   {ResampleFilter::CatmullRom, 1.0, 0.0},
        {ResampleFilter::CatmullRom, 2.0, 0.0},   {ResampleFilter::CatmullRom, 0.5, 0.5625},
        {ResampleFilter::CatmullRom, 1.5, -0.0625},
    };
    for (const Case& c : cases) EXPECT_NEAR(resample_kernel(c.f, c.x), c.want, 1e-12) << int(c.f) << " at " << c.x;
    EXPECT_EQ(resample_support(ResampleFilter::Lanczos3), 3.0);
    EXPECT_EQ(resample_support(ResampleFilter::CatmullRom), 2.0);
    EXPECT_EQ(resample_support(ResampleFilter::Triangle), 1.0);
}

TEST(Resample, AreaAverageIsTheMeanOfCoveredCells) {
    // 4x2 -> 2x1: each output is the mean of a 2x2 block, alpha included.
    RgbaImage src(4, 2);
    for (std::uint32_t y = 0; y < 2; ++y)
        for (std::uint32_t x = 0; x < 4; ++x)
            for (int c = 0; c < 4; ++c) src.at(x, y)[c] = std::uint8_t(10 * x + 40 * y + c * 3);
    RgbaImage out = area_thumbnail(src, 2, 1);
    for (std::uint32_t ox = 0; ox < 2; ++ox)
        for (int c = 0; c < 4; ++c) {
            int sum = src.at(2 * ox, 0)[c] + src.at(2 * ox + 1, 0)[c] + src.at(2 * ox, 1)[c] + src.at(2 * ox + 1, 1)[c];
            EXPECT_EQ(out.at(ox, 0)[c], std::uint8_t(std::lround(sum / 4.0))) << ox << "/" << c;
        }
    // 3 -> 2 columns: the middle cell is shared half and half.
    RgbaImage row(3, 1);
    const std::uint8_t v[3] = {0, 90, 240};
    for (std::uint32_t x = 0; x < 3; ++x) row.at(x, 0)[0] = v[x], row.at(x, 0)[3] = 255;
    RgbaImage two = area_thumbnail(row, 2, 1);
    EXPECT_EQ(two.at(0, 0)[0], std::uint8_t(std::lround((v[0] + 0.5 * v[1]) / 1.5)));
    EXPECT_EQ(two.at(1, 0)[0], std::uint8_t(std::lround((0.5 * v[1] + v[2]) / 1.5)));
    EXPECT_EQ(two.at(0, 0)[3], 255);
}

TEST(Resample, TriangleUpscaleInterpolatesLinearly) {
    RgbaImage src(2, 1);
    src.at(0, 0)[0] = 0;
    src.at(1, 0)[0] = 200;
    src.at(0, 0)[3] = src.at(1, 0)[3] = 255;
    RgbaImage out = resize_image(src, 4, 1, ResampleFilter::Triangle);
    // Output centres at 0.25, 0.75, 1.25, 1.75 source pixels; edges hold the end values.
    const std::uint8_t want[4] = {0, 50, 150, 200};
    for (std::uint32_t x = 0; x < 4; ++x) {
        EXPECT_EQ(out.at(x, 0)[0], want[x]) << x;
        EXPECT_EQ(out.at(x, 0)[3], 255);
    }
}

TEST(Resample, MatchesNaiveReferenceForEveryFilter) {
    const RgbaImage src = random_image(13, 9, 7);
    struct Size { std::uint32_t w, h; };
    const Size sizes[] = {{5, 4}, {26, 18}, {31, 7}, {64, 64}, {1, 1}, {13, 3}};
    for (ResampleFilter f : {ResampleFilter::Area, ResampleFilter::Triangle, ResampleFilter::Lanczos3,
                             ResampleFilter::CatmullRom}) {
        for (Size s : sizes) {
            RgbaImage out = resize_image(src, s.w, s.h, f);
            ASSERT_EQ(out.width, s.w);
            ASSERT_EQ(out.height, s.h);
            ASSERT_EQ(out.pixels.size(), std::size_t(s.w) * s.h * 4);
            int worst = 0;
            for (std::uint32_t y = 0; y < s.h; ++y)
                for (std::uint32_t x = 0; x < s.w; ++x)
                    for (int c = 0; c < 4; ++c)
                        worst = std::max(worst, std::abs(int(out.at(x, y)[c]) - int(ref_pixel(src, s.w, s.h, f, x, y, c))));
            // Single-precision accumulation may land a rounding step away.
            EXPECT_LE(worst, 1) << "filter " << int(f) << " size " << s.w << "x" << s.h;
        }
    }
}

TEST(Resample, ConstantImageStaysConstant) {
    RgbaImage src(37, 23);
    for (std::size_t i = 0; i < src.pixels.size(); i += 4) {
        src.pixels[i] = 17, src.pixels[i + 1] = 130, src.pixels[i + 2] = 250, src.pixels[i + 3] = 255;
    }
    for (ResampleFilter f : {ResampleFilter::Area, ResampleFilter::Triangle, ResampleFilter::Lanczos3,
                             ResampleFilter::CatmullRom}) {
        for (auto [w, h] : {std::pair{74u, 46u}, std::pair{10u, 3u}, std::pair{64u, 64u}}) {
            RgbaImage out = resize_image(src, w, h, f);
            for (std::size_t i = 0; i < out.pixels.size(); i += 4) {
                ASSERT_EQ(out.pixels[i], 17);
                ASSERT_EQ(out.pixels[i + 1], 130);
                ASSERT_EQ(out.pixels[i + 2], 250);
                ASSERT_EQ(out.pixels[i + 3], 255);
            }
        }
    }
}

TEST(Resample, EmptyInputsAndSameSize) {
    RgbaImage empty(0, 5);
    RgbaImage t = area_thumbnail(empty, 64, 64);
    EXPECT_EQ(t.width, 64u);
    EXPECT_EQ(t.height, 64u);
    EXPECT_EQ(t.pixels, std::vector<std::uint8_t>(64 * 64 * 4, 0));
    RgbaImage src = random_image(8, 8, 3);
    RgbaImage none = resize_image(src, 0, 4, ResampleFilter::Lanczos3);
    EXPECT_EQ(none.width, 0u);
    EXPECT_TRUE(none.pixels.empty());
    EXPECT_EQ(resize_image(src, 8, 8, ResampleFilter::Lanczos3), src);
}

TEST(Resample, SameBytesWhateverTheThreadCount) {
    const RgbaImage src = random_image(701, 333, 11, true);
    for (ResampleFilter f : {ResampleFilter::Area, ResampleFilter::Lanczos3, ResampleFilter::CatmullRom}) {
        pool_set_thread_limit(1);
        RgbaImage one = resize_image(src, 1402, 666, f);
        RgbaImage one_down = resize_image(src, 64, 64, f);
        pool_set_thread_limit(0);
        EXPECT_EQ(resize_image(src, 1402, 666, f), one);
        EXPECT_EQ(resize_image(src, 64, 64, f), one_down);
    }
    // The serial thumbnail gives the pooled area filter's bytes.
    EXPECT_EQ(area_thumbnail(src, 64, 64), resize_image(src, 64, 64, ResampleFilter::Area));
}
