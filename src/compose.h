// Matte composition: a picture set on a matte with padding, shadow and rounded corners.
#pragma once

#include "image.h"
#include "matte.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace qc {

inline constexpr float DEFAULT_MATTE_PADDING = 0.08f;
inline constexpr std::uint32_t COMPOSE_MODE_FREE = 0;
inline constexpr std::uint32_t COMPOSE_MODE_FIXED_ASPECT = 1;

struct ComposeParams {
    std::uint32_t mode = COMPOSE_MODE_FREE;  // 1 = fixed aspect, anything else = free
    float aspect = 1.0f;                     // canvas width / height in fixed-aspect mode
    float scale = 1.0f;                      // resolution factor for the pixel limits (> 0)
    float padding = DEFAULT_MATTE_PADDING;   // fraction of sqrt(content width * height)
};

static_assert(sizeof(ComposeParams) == 16, "four 32-bit fields");

// The canvas geometry for content of w x h pixels.
struct MatteGeometry {
    std::uint32_t padding = 0;  // base padding p
    std::uint32_t pad_x = 0;    // content's left edge on the canvas
    std::uint32_t pad_y = 0;    // content's top edge on the canvas
    std::uint32_t width = 0;    // canvas width
    std::uint32_t height = 0;   // canvas height
    float radius = 0.0f;        // corner radius
    std::uint32_t blur = 0;     // shadow blur radius
    std::uint32_t shadow_dy = 0;
};

inline constexpr float MATTE_SHADOW_OPACITY = 0.42f;

[[nodiscard]] MatteGeometry matte_geometry(std::uint32_t w, std::uint32_t h, const ComposeParams& params) noexcept;

// Anti-aliased coverage of pixel (j, i) in a w x h rectangle with corner radius r.
[[nodiscard]] float rounded_rect_coverage(std::uint32_t j, std::uint32_t i, std::uint32_t w, std::uint32_t h,
                                          float r) noexcept;

// The opaque canvas (background and shadow) for content of w x h pixels.
[[nodiscard]] RgbaImage render_matte_canvas(std::uint32_t w, std::uint32_t h, const MatteBackground& background,
                                            const ComposeParams& params);
// The same in the memory `canvas` already holds when it is large enough (a matte change
// repaints the cached canvas rather than touching fresh memory).
void render_matte_canvas_into(RgbaImage& canvas, std::uint32_t w, std::uint32_t h, const MatteBackground& background,
                              const ComposeParams& params);

// Pastes the capture with rounded corners onto the canvas that render_matte_canvas
// made for the capture's size and the same params. Writes never leave the canvas.
void paste_capture_rounded(RgbaImage& canvas, const RgbaImage& capture, const ComposeParams& params);

// Brings a canvas on which `before` was pasted with paste_capture_rounded (same params)
// to what pasting `after` would have given, touching only the pixels where the two
// differ: the editor's preview marks up the capture the way the output does (clipped
// to its rounded rectangle) without composing the whole canvas again. `after` must
// have the size of `before`.
void repaste_capture_changes(RgbaImage& canvas, const RgbaImage& before, const RgbaImage& after,
                             const ComposeParams& params);

// The same for a BGRA video frame of width x height pixels (stride width * 4).
// A span shorter than the frame pastes only the rows it holds whole.
void paste_video_frame(RgbaImage& canvas, std::span<const std::uint8_t> bgra, std::uint32_t width,
                       std::uint32_t height, const ComposeParams& params);

// A whole screenshot on a matte in one call. `mode` as ComposeParams::mode;
// `upscale` (0 = none, at most 4) applies to captures up to 1599 pixels long.
[[nodiscard]] RgbaImage compose_capture(const RgbaImage& capture, const MatteBackground& background, float padding,
                                        std::uint32_t mode, std::uint32_t upscale);

// Three box-blur passes of radius r along every row of a float plane.
[[nodiscard]] std::vector<float> box_blur_rows(std::vector<float> plane, std::size_t row_len, std::uint32_t r);

// RGBA <-> BGRA in place for GDI, with every alpha byte set to 255.
void swap_red_blue_opaque(std::span<std::uint8_t> pixels);

// Makes `into` a copy of `from` in the memory `into` already holds when it is large
// enough (first writes to fresh memory cost more than the copy), copying on the pool.
void copy_image_into(const RgbaImage& from, RgbaImage& into);

}  // namespace qc
