// The markup colours and the one blend of the software painters (annotations and captions).
#pragma once

#include "image.h"

#include <array>
#include <cstdint>

namespace qc {

// Three bytes each, R first: red, amber, blue, near-white.
inline constexpr std::array<std::array<std::uint8_t, 3>, 4> ANNOTATION_PALETTE{{
    {239, 68, 68},
    {251, 191, 36},
    {96, 165, 250},
    {245, 245, 245},
}};

// The one blend of the software painters: per channel R, G, B,
// new = trunc(clamp(old * (1 - a) + colour * a, 0, 255)); the alpha byte is kept.
inline void blend_rgb(std::uint8_t* px, const std::array<std::uint8_t, 3>& colour, float a) noexcept {
    for (int i = 0; i < 3; ++i) {
        float v = float(px[i]) * (1.0f - a) + float(colour[i]) * a;
        v = v < 0.0f ? 0.0f : (v > 255.0f ? 255.0f : v);
        px[i] = static_cast<std::uint8_t>(v);
    }
}

[[nodiscard]] inline float clamp01(float v) noexcept { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

// The blend at one pixel; a position outside the canvas is left alone.
inline void blend_at(RgbaImage& c, std::int64_t x, std::int64_t y, const std::array<std::uint8_t, 3>& colour,
                     float a) noexcept {
    if (x < 0 || y < 0 || x >= std::int64_t(c.width) || y >= std::int64_t(c.height)) return;
    blend_rgb(c.at(std::uint32_t(x), std::uint32_t(y)), colour, a);
}

[[nodiscard]] constexpr const std::array<std::uint8_t, 3>& annotation_colour(std::uint64_t index) noexcept {
    return ANNOTATION_PALETTE[index > 3 ? 3 : index];
}

// Float to int toward zero, saturating to the 32-bit range (NaN gives 0).
[[nodiscard]] std::int32_t trunc_sat(float v) noexcept;

}  // namespace qc
