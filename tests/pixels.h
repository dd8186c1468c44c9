// Pixel expectations shared by the painter tests: a solid canvas, the blend rule, and a
// comparison that allows one step per channel.
#pragma once

#include "image.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace qc::test {

// Fills an image with one colour, predicts what a blend over it gives, and checks a painter's
// pixels against that prediction. Colours travel as ints, so a channel difference can go negative
// without wrapping; they become bytes only when a canvas is filled. Painters that need a device
// context draw into DibCanvas instead, which reads its pixels back as COLORREF.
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
    // Half coverage of 0 over 255 gives 127.5 and so 127; rounding would give 128, which px_near
    // still accepts.
    auto ch = [&](int o, int n) { return int(std::trunc(std::clamp(o * (1 - a) + n * a, 0.0, 255.0))); };
    return {ch(old.r, c.r), ch(old.g, c.g), ch(old.b, c.b)};
}

// Alpha is not compared, so a wrong alpha alone still passes.
inline ::testing::AssertionResult px_near(const RgbaImage& img, std::uint32_t x, std::uint32_t y, Rgb want) {
    const std::uint8_t* p = img.at(x, y);
    if (std::abs(p[0] - want.r) <= 1 && std::abs(p[1] - want.g) <= 1 && std::abs(p[2] - want.b) <= 1)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is (" << int(p[0]) << ", " << int(p[1])
                                         << ", " << int(p[2]) << "), expected (" << want.r << ", " << want.g << ", "
                                         << want.b << ")";
}

// A top-down 32-bit DIB selected into a memory DC, for painters that draw with GDI.
class DibCanvas {
public:
    DibCanvas(int width, int height) : width_(width) {
        BITMAPINFO bi{};
        bi.bmiHeader.biSize = sizeof bi.bmiHeader;
        bi.bmiHeader.biWidth = width;
        // The negative height puts row 0 at the top, which at() relies on.
        bi.bmiHeader.biHeight = -height;
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = 32;
        bitmap_ = CreateDIBSection(dc_, &bi, DIB_RGB_COLORS, &bits_, nullptr, 0);
        old_ = SelectObject(dc_, bitmap_);
    }
    ~DibCanvas() {
        // GDI does not delete a bitmap that is still selected into a DC, so the old one goes back
        // first.
        SelectObject(dc_, old_);
        DeleteObject(bitmap_);
        DeleteDC(dc_);
    }
    DibCanvas(const DibCanvas&) = delete;
    DibCanvas& operator=(const DibCanvas&) = delete;
    [[nodiscard]] HDC dc() const { return dc_; }
    [[nodiscard]] COLORREF at(int x, int y) const {
        // Rows of 32-bit pixels need no padding: at width 10, pixel (3, 2) starts at byte (2 * 10
        // + 3) * 4 = 92. Bytes lie blue, green, red.
        const auto* p = static_cast<const std::uint8_t*>(bits_) + (static_cast<std::size_t>(y) * width_ + x) * 4;
        return RGB(p[2], p[1], p[0]);
    }

private:
    // Created before the constructor body runs, which already needs it.
    HDC dc_ = CreateCompatibleDC(nullptr);
    // Memory owned by bitmap_, gone once that is deleted.
    void* bits_ = nullptr;
    HBITMAP bitmap_ = nullptr;
    HGDIOBJ old_ = nullptr;
    int width_;
};

}  // namespace qc::test
