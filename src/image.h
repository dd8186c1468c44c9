// The picture that crosses subsystems: 8-bit RGBA, rows top-down, stride width * 4.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qc {

struct RgbaImage {
    std::vector<std::uint8_t> pixels;  // exactly width * height * 4 bytes
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Colour space tag: every producer makes sRGB and nothing converts it.
    static constexpr bool is_srgb = true;

    RgbaImage() = default;
    RgbaImage(std::uint32_t w, std::uint32_t h) : pixels(std::size_t(w) * h * 4, 0), width(w), height(h) {}
    RgbaImage(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> px) : pixels(std::move(px)), width(w), height(h) {}

    [[nodiscard]] bool empty() const noexcept { return width == 0 || height == 0; }
    [[nodiscard]] std::size_t stride() const noexcept { return std::size_t(width) * 4; }
    [[nodiscard]] std::uint8_t* row(std::uint32_t y) noexcept { return pixels.data() + std::size_t(y) * stride(); }
    [[nodiscard]] const std::uint8_t* row(std::uint32_t y) const noexcept { return pixels.data() + std::size_t(y) * stride(); }
    [[nodiscard]] std::uint8_t* at(std::uint32_t x, std::uint32_t y) noexcept { return row(y) + std::size_t(x) * 4; }
    [[nodiscard]] const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const noexcept { return row(y) + std::size_t(x) * 4; }
    friend bool operator==(const RgbaImage&, const RgbaImage&) = default;
};

}  // namespace qc
