// Caption text: GDI renders a coverage mask, software blends it into an RgbaImage.
#pragma once

#include "image.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qc {

struct TextMask {
    std::vector<std::uint8_t> coverage;  // width * height, rows top-down, 255 = full ink
    std::uint32_t width = 0;             // 2 px margin left and right of the measured text
    std::uint32_t height = 0;            // 1 px margin above and below
};

struct CaptionStyle {
    std::uint64_t color = 0;  // ANNOTATION_PALETTE index; above 3 uses entry 3
    float offset_x = 0;
    float offset_y = 0;
    float size = 1.75f;
    float unit = 1.0f;
    float backdrop_opacity = 0.68f;  // clamped to 0..1 when drawn
    std::uint8_t backdrop = 0;       // 0 outlined text ("Shadow"), non-zero rounded pill ("Caption box")
};

// Renders UTF-8 text with GDI (semibold Segoe UI, character height `height`) into a
// coverage mask. The text is drawn literally ("&" is no mnemonic prefix). None when
// the bitmap cannot be made or the text is too long for GDI.
[[nodiscard]] std::optional<TextMask> render_text_mask(std::string_view text, std::int32_t height);

// Where the painters get their masks. render_text_mask unless replaced; tests put a
// font-independent source here so painted pixels do not depend on installed fonts.
using TextMaskSource = std::optional<TextMask> (*)(std::string_view text, std::int32_t height);
// Returns the previous source; null restores render_text_mask.
TextMaskSource set_text_mask_source(TextMaskSource source) noexcept;
[[nodiscard]] std::optional<TextMask> make_text_mask(std::string_view text, std::int32_t height);

// Font height in pixels of a caption at this unit and size: trunc(max(24 * unit * size, 12)).
[[nodiscard]] std::int32_t caption_font_height(float unit, float size) noexcept;

// How far a caption draws beyond its text mask on each side: the box around it, or the
// shadow when it has none.
struct CaptionReach {
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
};
[[nodiscard]] CaptionReach caption_reach(float unit, float size, bool boxed) noexcept;

// Where a caption whose mask is mask_width x mask_height goes so that all of it, its reach
// included, shows in a picture of width x height: (x, y) itself when it already does. One
// larger than the picture keeps its left or top edge inside; one wholly outside stays there.
struct CaptionOrigin {
    float x = 0, y = 0;
};
[[nodiscard]] CaptionOrigin caption_origin_inside(float x, float y, std::uint32_t mask_width,
                                                  std::uint32_t mask_height, CaptionReach reach,
                                                  std::uint32_t width, std::uint32_t height) noexcept;

// Blends a caption whose mask's top-left corner is at (x + offset_x, y + offset_y).
// Empty text, or text whose mask cannot be made, draws nothing.
void draw_caption(RgbaImage& canvas, float x, float y, std::string_view text, const CaptionStyle& style);
// As draw_caption, moved as caption_origin_inside says so that the whole caption shows.
void draw_caption_inside(RgbaImage& canvas, float x, float y, std::string_view text, const CaptionStyle& style);

}  // namespace qc
