// One video frame as the editor's edits make it: cropped in source pixels, fitted so
// H.264 accepts the framed size, set on the matte with its padding and aspect, with the
// timed overlay items on top. The export composes every frame through these functions,
// and the editor's preview derives its geometry from the same plan, so that what the
// preview shows is the exported frame at preview size.
#pragma once

#include "compose.h"
#include "image.h"
#include "matte.h"
#include "video_decode.h"
#include "video_items.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qc {

// The video editor's aspect presets (index clamped to 4).
struct VideoAspectPreset {
    const char* label;
    std::uint32_t mode;  // COMPOSE_MODE_FREE or COMPOSE_MODE_FIXED_ASPECT
    float ratio;         // width / height
};
inline constexpr std::array<VideoAspectPreset, 5> VIDEO_ASPECT_PRESETS = {{
    {"Auto", COMPOSE_MODE_FREE, 0.0f},
    {"1:1", COMPOSE_MODE_FIXED_ASPECT, 1.0f},
    {"4:3", COMPOSE_MODE_FIXED_ASPECT, 1.3333334f},
    {"16:9", COMPOSE_MODE_FIXED_ASPECT, 1.7777778f},
    {"Social", COMPOSE_MODE_FIXED_ASPECT, 1.91f},
}};
[[nodiscard]] const VideoAspectPreset& video_aspect_preset(std::uint64_t index) noexcept;
// The preset's mode and ratio, scale 1 and the padding fraction.
[[nodiscard]] ComposeParams video_compose_params(std::uint64_t aspect_index, float padding) noexcept;

// Largest framed frame the H.264 encoder is given, in pixels.
inline constexpr std::uint64_t VIDEO_FRAME_PIXEL_LIMIT = 9'400'000;

[[nodiscard]] constexpr bool is_whole_frame(const CropRect& c) noexcept { return c == CropRect{0, 0, 1, 1}; }

struct PixelRect {
    std::uint32_t x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const PixelRect&, const PixelRect&) = default;
};
// The crop in whole source pixels (even sides of at least 2); none when it keeps the
// whole frame, also when it rounds to it.
[[nodiscard]] std::optional<PixelRect> video_crop_pixels(const CropRect& crop, std::uint32_t source_width,
                                                         std::uint32_t source_height) noexcept;
// The size of the cropped output in source pixels: the source size for the whole
// frame (0 counts as 1), otherwise the even crop sides.
[[nodiscard]] FrameSize video_cropped_size(const CropRect& crop, std::uint32_t source_width,
                                           std::uint32_t source_height) noexcept;

// The content size to encode (both sides even): shrunk while the framed frame would
// exceed VIDEO_FRAME_PIXEL_LIMIT.
[[nodiscard]] FrameSize fit_export_size(std::uint32_t width, std::uint32_t height, const ComposeParams& params,
                                        bool matte) noexcept;

// What every frame of one export shares.
struct VideoFramePlan {
    std::uint32_t source_width = 0, source_height = 0;
    std::optional<PixelRect> crop;  // none: the whole frame
    CropRect crop_rect;             // what the items are placed through
    std::uint32_t crop_width = 0, crop_height = 0;
    std::uint32_t content_width = 0, content_height = 0;  // after the fit
    bool matte = false;
    ComposeParams params;  // as given with a matte; unused without one
    std::uint32_t origin_x = 0, origin_y = 0;  // the content's top-left in the output
    std::uint32_t canvas_width = 0, canvas_height = 0;  // the matte canvas (0 without a matte)
    std::uint32_t output_width = 0, output_height = 0;  // even, at least 2
    [[nodiscard]] bool fitted() const noexcept { return content_width != crop_width || content_height != crop_height; }
};
[[nodiscard]] VideoFramePlan plan_video_frame(std::uint32_t source_width, std::uint32_t source_height,
                                              const CropRect& crop, const MatteBackground& background,
                                              const ComposeParams& params);

// Composes decoded frames into output frames, every buffer made once.
class VideoFrameComposer {
public:
    VideoFrameComposer(const VideoFramePlan& plan, const MatteBackground& background, std::vector<OverlayItem> items);

    // `frame`: B, G, R, X bytes of the source size, rows top-down; `t`: its source time.
    // Gives the output frame as B, G, R, X bytes, rows top-down, stride output width * 4,
    // valid until the next call.
    std::span<const std::uint8_t> compose(std::span<const std::uint8_t> frame, std::int64_t t);
    // The same into `out` (output width x height x 4 bytes), which the caller keeps.
    void compose_into(std::span<const std::uint8_t> frame, std::int64_t t, std::span<std::uint8_t> out);

    [[nodiscard]] const VideoFramePlan& plan() const noexcept { return plan_; }

private:
    VideoFramePlan plan_;
    std::vector<OverlayItem> items_;
    RgbaImage canvas_;  // empty without a matte
    std::vector<std::uint8_t> crop_;
    std::vector<std::uint8_t> scaled_;
    std::vector<std::uint8_t> output_;
    RgbaImage work_;    // the content with its items (R, G, B, A)
    RgbaImage framed_;  // the canvas with the content pasted
};

// The export's matte for a picture whose content is `content_width` x `content_height`
// pixels: the export's canvas scaled down to that picture, and where the content goes
// on it with its corner radius, scaled alike.
struct ScaledMatte {
    RgbaImage canvas;
    std::uint32_t origin_x = 0, origin_y = 0;
    float radius = 0;
};
[[nodiscard]] ScaledMatte scaled_export_matte(const VideoFramePlan& plan, const MatteBackground& background,
                                              std::uint32_t content_width, std::uint32_t content_height);
// Pastes `content` (R, G, B, A) onto the canvas with its top-left at (x, y) and
// anti-aliased rounded corners of `radius`; parts beyond the canvas are left out.
void paste_rounded_at(RgbaImage& canvas, const RgbaImage& content, std::uint32_t x, std::uint32_t y, float radius);

// The composition parameters of a picture whose content is `content_width` x
// `content_height` pixels while the exported content is `export_width` x
// `export_height`: the resolution scale shrinks with the picture, so its padding,
// corners and shadow are the export's scaled down.
[[nodiscard]] ComposeParams scaled_compose_params(const ComposeParams& params, std::uint32_t content_width,
                                                  std::uint32_t content_height, std::uint32_t export_width,
                                                  std::uint32_t export_height) noexcept;

}  // namespace qc
