// Numbered test clips written at test time through the program's own MP4 writer: four
// flat quadrants, and frame k's number as nine black-or-white blocks across the middle,
// placed in fractions of the frame so that they can be read at any decoded size.
#pragma once

#include "mp4_writer.h"
#include "standin/media_standin.h"
#include "video_decode.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace qc::test {

// Quadrant colours as B, G, R: top-left, top-right, bottom-left, bottom-right.
inline constexpr std::array<std::array<std::uint8_t, 3>, 4> CLIP_QUADRANTS = {{
    {{40, 60, 200}}, {{60, 190, 70}}, {{210, 120, 40}}, {{90, 200, 220}},
}};

inline constexpr std::uint32_t CLIP_BITS = 9;  // frames 0 .. 511

inline bool clip_block(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h, std::uint32_t& bit) {
    const double fx = (x + 0.5) / w, fy = (y + 0.5) / h;
    if (fy < 0.42 || fy >= 0.58) return false;
    for (std::uint32_t b = 0; b < CLIP_BITS; ++b) {
        const double left = 0.04 + b * 0.105;
        if (fx >= left && fx < left + 0.08) {
            bit = b;
            return true;
        }
    }
    return false;
}

// B, G, R, X bytes of frame k.
inline std::vector<std::uint8_t> clip_frame(std::uint32_t k, std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> f(std::size_t(w) * h * 4, 0);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &f[(std::size_t(y) * w + x) * 4];
            std::uint32_t bit = 0;
            if (clip_block(x, y, w, h, bit)) {
                p[0] = p[1] = p[2] = (k >> bit) & 1 ? 255 : 0;
                continue;
            }
            const auto& c = CLIP_QUADRANTS[(y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0)];
            p[0] = c[0];
            p[1] = c[1];
            p[2] = c[2];
        }
    return f;
}

// The number a decoded B, G, R(, A/X) picture of any size shows; -1 when a block is unclear.
inline int clip_frame_number(std::span<const std::uint8_t> bgra, std::uint32_t w, std::uint32_t h) {
    if (w < 20 || h < 10 || bgra.size() < std::size_t(w) * h * 4) return -1;
    int k = 0;
    for (std::uint32_t b = 0; b < CLIP_BITS; ++b) {
        // The middle half of the block, away from its edges.
        const std::uint32_t x0 = std::uint32_t((0.04 + b * 0.105 + 0.02) * w);
        const std::uint32_t x1 = std::uint32_t((0.04 + b * 0.105 + 0.06) * w);
        const std::uint32_t y0 = std::uint32_t(0.46 * h), y1 = std::uint32_t(0.54 * h);
        std::uint64_t sum = 0, n = 0;
        for (std::uint32_t y = y0; y < y1; ++y)
            for (std::uint32_t x = x0; x < x1; ++x) {
                sum += bgra[(std::size_t(y) * w + x) * 4 + 1];
                ++n;
            }
        if (n == 0) return -1;
        const std::uint64_t mean = sum / n;
        if (mean > 200) k |= 1 << b;
        else if (mean > 55) return -1;
    }
    return k;
}

inline constexpr std::int64_t CLIP_PERIOD_30 = 333'333;

// B, G, R, X bytes of a smooth picture: red across, green down, blue constant.
inline std::vector<std::uint8_t> ramp_frame(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> f(std::size_t(w) * h * 4, 0);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &f[(std::size_t(y) * w + x) * 4];
            p[0] = 128;
            p[1] = std::uint8_t(40 + y * 170 / h);
            p[2] = std::uint8_t(30 + x * 190 / w);
        }
    return f;
}

// Writes `frames` frames at `fps` frames per second, frame k at k x 10,000,000 / fps
// (333,333 at 30): numbered frames, or the ramp when `ramp` is set. Laid out in
// fragments, as the recorder writes its files.
inline void write_clip(const fs::path& file, std::uint32_t w, std::uint32_t h, std::uint32_t frames, bool ramp,
                       std::uint32_t fps = 30) {
    select_media_standin(true);
    start_media_foundation();
    const std::int64_t period = 10'000'000 / fps;
    auto writer = create_sink_writer(file, w, h, w, h, fps, std::nullopt, Mp4Layout::Fragmented);
    ASSERT_TRUE(writer) << writer.error().text();
    for (std::uint32_t k = 0; k < frames; ++k) {
        const auto frame = ramp ? ramp_frame(w, h) : clip_frame(k, w, h);
        ASSERT_TRUE(write_video_frame(writer->writer.get(), writer->video_stream, frame, k * period, period));
    }
    ASSERT_TRUE(SUCCEEDED(writer->writer->Finalize()));
}

inline void write_numbered_clip(const fs::path& file, std::uint32_t w, std::uint32_t h, std::uint32_t frames,
                                std::uint32_t fps = 30) {
    write_clip(file, w, h, frames, false, fps);
}

}  // namespace qc::test
