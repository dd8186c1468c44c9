// Scripted scroll pages for the tests of the stitcher and of the scroll loop: a tall
// page whose every row looks different, and the views of it that a scrolling target
// shows (a fixed header and footer, a browser-like scrollbar).
#pragma once

#include "image.h"

#include "../tools/fixtures/hash32.h"

#include <cstdint>
#include <cstring>

namespace qc::test {

using fixture::hash32;

inline void set_px(RgbaImage& img, std::uint32_t x, std::uint32_t y, std::uint32_t rgb) {
    std::uint8_t* p = img.at(x, y);
    p[0] = std::uint8_t(rgb >> 16);
    p[1] = std::uint8_t(rgb >> 8);
    p[2] = std::uint8_t(rgb);
    p[3] = 255;
}

inline RgbaImage filled(std::uint32_t w, std::uint32_t h, std::uint32_t rgb) {
    RgbaImage img(w, h);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) set_px(img, x, y, rgb);
    return img;
}

// A tall page whose every row looks different: blocks of 4 columns, colour from the row.
inline RgbaImage make_page(std::uint32_t w, std::uint32_t h, std::uint32_t seed = 1) {
    RgbaImage img(w, h);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) set_px(img, x, y, hash32(seed * 0x9E3779B9U + y * 131 + x / 4) & 0xFFFFFF);
    return img;
}

// A plain-text page: black lines on white, 16 rows apart, each the same words over a
// fifth of the width and then its own line number, as a listing or a log looks: 10 bits
// one pixel wide in four rows, bit b at column 140 + 35 b. The six high bits lie on
// columns that the sampled comparisons look at (multiples of 35 are multiples of 5 and
// of 7, the sampling steps at width 480); the four low bits one column to the right,
// which they skip, as they skip most of a few changed digits. Little of the page is
// inked, and a move by whole lines puts words on words.
inline constexpr std::uint32_t TEXT_LINE_PITCH = 16;
inline RgbaImage make_text_page(std::uint32_t w, std::uint32_t lines) {
    RgbaImage img = filled(w, lines * TEXT_LINE_PITCH, 0xFFFFFF);
    const std::uint32_t words_end = std::min<std::uint32_t>(8 + w / 5, w);
    for (std::uint32_t line = 0; line < lines; ++line) {
        const std::uint32_t y0 = line * TEXT_LINE_PITCH;
        for (std::uint32_t r = 4; r < 12; ++r)
            for (std::uint32_t x = 8; x < words_end; ++x)
                if (hash32(x / 2 * 7 + r) % 4 == 0) set_px(img, x, y0 + r, 0);
        for (std::uint32_t b = 0; b < 10; ++b) {
            const std::uint32_t x = 140 + 35 * b + (b < 4 ? 1 : 0);
            if (((line + 1) >> b) & 1 && x < w)
                for (std::uint32_t r = 5; r < 9; ++r) set_px(img, x, y0 + r, 0);
        }
    }
    return img;
}

inline RgbaImage rows_of(const RgbaImage& src, std::uint32_t from, std::uint32_t count) {
    RgbaImage out(src.width, count);
    std::memcpy(out.pixels.data(), src.row(from), std::size_t(count) * src.stride());
    return out;
}

// A browser-like view of the page: header, the page from `offset`, footer, and a
// scrollbar (track with a thumb whose place follows the offset) in the rightmost 16 columns.
struct PageView {
    RgbaImage page;
    std::uint32_t view_height = 600;
    std::uint32_t header = 0;
    std::uint32_t footer = 0;
    bool scrollbar = false;

    [[nodiscard]] std::uint32_t content_rows() const { return view_height - header - footer; }
    [[nodiscard]] std::uint32_t max_offset() const { return page.height - content_rows(); }

    [[nodiscard]] RgbaImage frame(std::uint32_t offset) const {
        RgbaImage f(page.width, view_height);
        for (std::uint32_t y = 0; y < header; ++y)
            for (std::uint32_t x = 0; x < f.width; ++x) set_px(f, x, y, 0x203040 + (x % 7) * 0x010101 + y);
        for (std::uint32_t y = 0; y < content_rows(); ++y)
            std::memcpy(f.row(header + y), page.row(offset + y), page.stride());
        for (std::uint32_t y = view_height - footer; y < view_height; ++y)
            for (std::uint32_t x = 0; x < f.width; ++x) set_px(f, x, y, 0x604020 + (x % 5) * 0x010101 + y % 9);
        if (scrollbar) {
            const std::uint32_t track = content_rows();
            const std::uint32_t thumb = 40;
            const std::uint32_t thumb_top = max_offset() ? (offset * (track - thumb)) / max_offset() : 0;
            for (std::uint32_t y = 0; y < track; ++y)
                for (std::uint32_t x = f.width - 16; x < f.width; ++x)
                    set_px(f, x, header + y, (y >= thumb_top && y < thumb_top + thumb) ? 0x909090 : 0xE0E0E0 + (x & 1));
        }
        return f;
    }
    // The page as one long image with header and footer once.
    [[nodiscard]] RgbaImage expected() const {
        RgbaImage first = frame(0), last = frame(max_offset());
        RgbaImage out(page.width, header + page.height + footer);
        std::memcpy(out.pixels.data(), first.pixels.data(), std::size_t(header) * first.stride());
        std::memcpy(out.row(header), page.pixels.data(), page.pixels.size());
        std::memcpy(out.row(header + page.height), last.row(view_height - footer), std::size_t(footer) * last.stride());
        return out;
    }
};

}  // namespace qc::test
