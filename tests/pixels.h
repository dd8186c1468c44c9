// Pixel expectations shared by the painter tests: a solid canvas, the blend rule, and a
// comparison that allows one step per channel.
#pragma once

#include "image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace qc::test {

struct Rgb {
    int r, g, b;
};

inline RgbaImage solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                       std::uint8_t a = 255) {
    RgbaImage img(w, h);
    for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
        img.pixels[i] = r;
        img.pixels[i + 1] = g;
        img.pixels[i + 2] = b;
        img.pixels[i + 3] = a;
    }
    return img;
}

inline RgbaImage solid_canvas(std::uint32_t w, std::uint32_t h, Rgb fill, std::uint8_t alpha = 255) {
    return solid(w, h, std::uint8_t(fill.r), std::uint8_t(fill.g), std::uint8_t(fill.b), alpha);
}

// One blend of `c` over `old` with coverage a, truncated.
inline Rgb over(Rgb old, Rgb c, double a) {
    auto ch = [&](int o, int n) { return int(std::trunc(std::clamp(o * (1 - a) + n * a, 0.0, 255.0))); };
    return {ch(old.r, c.r), ch(old.g, c.g), ch(old.b, c.b)};
}

inline ::testing::AssertionResult px_near(const RgbaImage& img, std::uint32_t x, std::uint32_t y, Rgb want) {
    const std::uint8_t* p = img.at(x, y);
    if (std::abs(p[0] - want.r) <= 1 && std::abs(p[1] - want.g) <= 1 && std::abs(p[2] - want.b) <= 1)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is (" << int(p[0]) << ", " << int(p[1])
                                         << ", " << int(p[2]) << "), expected (" << want.r << ", " << want.g << ", "
                                         << want.b << ")";
}

}  // namespace qc::test
