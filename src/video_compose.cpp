/*
 * Works out the geometry of an exported frame once and then applies it to frame after frame.
 * plan_video_frame turns the crop, background and composition parameters into a VideoFramePlan.
 * VideoFrameComposer sizes its buffers from that plan, and compose_into takes the pixels through
 * crop, fit, overlay items and matte, in that order. Those buffers are written again on every
 * call, so one composer can work on one frame at a time. The functions after it carry the same
 * plan over to a picture of another size.
 */
#include "video_compose.h"

#include "pool.h"
#include "resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace qc {

namespace {

// Leaves odd values alone: 0 and 1 become 2, while 7 stays 7. Callers that need an even side clear
// the low bit themselves.
std::uint32_t raise_to_two(std::uint32_t v) noexcept { return v < 3 ? std::max<std::uint32_t>(v, 2) : v; }
// Rounds down to an even number, so 7 gives 6 and 1 gives 2.
std::uint32_t even_at_least_two(std::uint32_t v) noexcept { return std::max<std::uint32_t>(raise_to_two(v) & ~1u, 2); }

// One axis of a crop in whole pixels of `side`: an even length of at least 2 and a start
// that keeps it inside (single-precision rounding, halves away from zero).
struct AxisSpan {
    std::uint32_t start = 0, length = 0;
};
AxisSpan crop_axis(float pos, float len, std::uint32_t side) noexcept {
    // A side of 0 or 1 has no even length of 2 to offer, and the clamp below would get a lower
    // bound above its upper one, which std::clamp does not allow.
    if (side < 2) return {0, side};
    const float s = static_cast<float>(side);
    const float l = std::clamp(std::round(len * s), 2.0f, s);
    // The length is rounded to a pixel first and made even afterwards: 0.5 of 1081 is 540.5,
    // rounds to 541 and ends as 540.
    const std::uint32_t length = std::max<std::uint32_t>(static_cast<std::uint32_t>(l), 2) & ~1u;
    const float p = std::clamp(std::round(pos * s), 0.0f, s);
    // A start too close to the far edge is moved back rather than the length cut: 0.75 of 1000
    // with a length of 400 starts at 600, not 750. The start itself may be odd.
    const std::uint32_t start = std::min(static_cast<std::uint32_t>(p), side >= length ? side - length : 0);
    return {start, length};
}

std::uint32_t trunc_u32(double v) noexcept {
    // Written as a negated comparison so that NaN also gives 0.
    if (!(v > 0.0)) return 0;
    // Converting a double beyond the integer's range is undefined in C++, so large values stop at
    // the maximum here.
    if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

}  // namespace

const VideoAspectPreset& video_aspect_preset(std::uint64_t index) noexcept {
    return VIDEO_ASPECT_PRESETS[std::min<std::uint64_t>(index, VIDEO_ASPECT_PRESETS.size() - 1)];
}

ComposeParams video_compose_params(std::uint64_t aspect_index, float padding) noexcept {
    const VideoAspectPreset& p = video_aspect_preset(aspect_index);
    return ComposeParams{p.mode, p.ratio, 1.0f, padding};
}

std::optional<PixelRect> video_crop_pixels(const CropRect& crop, std::uint32_t source_width,
                                           std::uint32_t source_height) noexcept {
    if (is_whole_frame(crop)) return std::nullopt;
    const AxisSpan h = crop_axis(crop.x, crop.w, source_width);
    const AxisSpan v = crop_axis(crop.y, crop.h, source_height);
    // A crop just short of the full frame can round back to it: 0.9999 of 1920 is 1919.8, which
    // becomes 1920. Reporting no crop then gives both cases the same plan.
    if (h.start == 0 && v.start == 0 && h.length == source_width && v.length == source_height) return std::nullopt;
    return PixelRect{h.start, v.start, h.length, v.length};
}

FrameSize video_cropped_size(const CropRect& crop, std::uint32_t source_width, std::uint32_t source_height) noexcept {
    // Counts a zero side as 1 before the crop is measured, so neither side of the result is 0.
    const std::uint32_t w = std::max<std::uint32_t>(source_width, 1);
    const std::uint32_t h = std::max<std::uint32_t>(source_height, 1);
    if (is_whole_frame(crop)) return {w, h};
    return {crop_axis(crop.x, crop.w, w).length, crop_axis(crop.y, crop.h, h).length};
}

FrameSize fit_export_size(std::uint32_t width, std::uint32_t height, const ComposeParams& params, bool matte) noexcept {
    std::uint32_t w = raise_to_two(width);
    std::uint32_t h = raise_to_two(height);
    // Shrinks and measures again, because with a matte the pixel count comes from matte_geometry
    // and need not follow the content's area exactly. The factor 0.98 goes slightly under the
    // limit to save rounds. For example 5120x2880 without a matte has 14,745,600 pixels, is scaled
    // by about 0.782 to 4006x2253 and then fits; the result is 4006x2252. The loop gives up after
    // 16 rounds.
    for (int round = 0; round < 16; ++round) {
        std::uint64_t count = std::uint64_t(w) * h;
        if (matte) {
            const MatteGeometry g = matte_geometry(w, h, params);
            count = std::uint64_t(g.width) * g.height;
        }
        if (count <= VIDEO_FRAME_PIXEL_LIMIT) break;
        const double f = std::sqrt(double(VIDEO_FRAME_PIXEL_LIMIT) / double(count)) * 0.98;
        w = raise_to_two(trunc_u32(double(w) * f));
        h = raise_to_two(trunc_u32(double(h) * f));
    }
    // Clearing the low bit comes last and can only lower the count. Both sides are at least 2
    // here, so neither becomes 0.
    return {w & ~1u, h & ~1u};
}

VideoFramePlan plan_video_frame(std::uint32_t source_width, std::uint32_t source_height, const CropRect& crop,
                                const MatteBackground& background, const ComposeParams& params) {
    VideoFramePlan p;
    p.source_width = source_width;
    p.source_height = source_height;
    p.crop = video_crop_pixels(crop, source_width, source_height);
    p.crop_rect = crop;
    p.crop_width = p.crop ? p.crop->width : source_width;
    p.crop_height = p.crop ? p.crop->height : source_height;
    p.matte = !background.is_none();
    p.params = p.matte ? params : ComposeParams{COMPOSE_MODE_FREE, 0.0f, 1.0f, DEFAULT_MATTE_PADDING};
    // The fit starts from the cropped size, not the source size, so a small crop of a large source
    // may need no shrinking.
    const FrameSize content = fit_export_size(p.crop_width, p.crop_height, p.params, p.matte);
    p.content_width = content.width;
    p.content_height = content.height;
    std::uint32_t ow = content.width, oh = content.height;
    if (p.matte) {
        const MatteGeometry g = matte_geometry(content.width, content.height, p.params);
        p.origin_x = g.pad_x;
        p.origin_y = g.pad_y;
        p.canvas_width = g.width;
        p.canvas_height = g.height;
        ow = g.width;
        oh = g.height;
    }
    // The matte canvas may have odd sides while the output may not. A canvas 1001 wide gives an
    // output 1000 wide, and its last column is left out when the rows are converted.
    p.output_width = even_at_least_two(ow);
    p.output_height = even_at_least_two(oh);
    return p;
}

VideoFrameComposer::VideoFrameComposer(const VideoFramePlan& plan, const MatteBackground& background,
                                       std::vector<OverlayItem> items)
    : plan_(plan), items_(std::move(items)) {
    // The canvas depends on the plan and background alone, so it is rendered here once instead of
    // for each frame. Buffers for steps the plan does not need stay empty.
    const std::size_t content_bytes = std::size_t(plan_.content_width) * plan_.content_height * 4;
    crop_.resize(std::size_t(plan_.crop_width) * plan_.crop_height * 4);
    if (plan_.fitted()) scaled_.resize(content_bytes);
    output_.resize(std::size_t(plan_.output_width) * plan_.output_height * 4);
    if (plan_.matte) {
        canvas_ = render_matte_canvas(plan_.content_width, plan_.content_height, background, plan_.params);
        // Copied to give framed_ the canvas's size; compose_into relies on both holding the same
        // number of bytes.
        framed_ = canvas_;
    }
    if (!items_.empty()) work_ = RgbaImage(plan_.content_width, plan_.content_height);
}

std::span<const std::uint8_t> VideoFrameComposer::compose(std::span<const std::uint8_t> frame, std::int64_t t) {
    compose_into(frame, t, output_);
    return output_;
}

void VideoFrameComposer::compose_into(std::span<const std::uint8_t> frame, std::int64_t t,
                                      std::span<std::uint8_t> output) {
    const VideoFramePlan& p = plan_;
    // The crop, with the decoder's unused fourth byte made opaque: the matte blends by it.
    const PixelRect r = p.crop.value_or(PixelRect{0, 0, p.source_width, p.source_height});
    const std::size_t source_stride = std::size_t(p.source_width) * 4;
    const std::size_t crop_row = std::size_t(r.width) * 4;
    // Counts the whole rows the input really holds, so a short frame is not read past its end.
    // With a crop from row 100 that is 500 high and an input of 400 rows, 300 rows are copied.
    const std::size_t available = source_stride ? frame.size() / source_stride : 0;
    const std::size_t rows = r.y < available ? std::min<std::size_t>(r.height, available - r.y) : 0;
    parallel_for(rows, [&](std::size_t y) {
        std::uint8_t* d = crop_.data() + y * crop_row;
        std::memcpy(d, frame.data() + (r.y + y) * source_stride + std::size_t(r.x) * 4, crop_row);
        for (std::size_t i = 3; i < crop_row; i += 4) d[i] = 255;
    });

    std::span<const std::uint8_t> content = crop_;
    if (p.fitted()) {
        // The resampler works on R, G, B, A images, so the pixels are swapped before it and
        // swapped back after it.
        const RgbaImage big = bgra_frame_to_rgba(crop_, p.crop_width, p.crop_height);
        const RgbaImage small = resize_image(big, p.content_width, p.content_height, ResampleFilter::Triangle);
        rgba_to_bgra_rows(std::span<const std::uint8_t>(small.pixels.data(), small.pixels.size()), small.stride(),
                          p.content_width, p.content_height, scaled_);
        content = scaled_;
    }

    // Items are drawn on the content before it meets the matte, so whatever lies outside
    // the crop stays off the matte.
    const OverlayFrame frame_for_items{p.crop_rect, p.content_width, p.content_height};
    if (!items_.empty()) {
        // Swapping red and blue is its own inverse, so the same function also turns B, G, R, A
        // content into the R, G, B, A order work_ needs.
        rgba_to_bgra_rows(content, std::size_t(p.content_width) * 4, p.content_width, p.content_height,
                          std::span<std::uint8_t>(work_.pixels.data(), work_.pixels.size()));
        draw_overlay_items_on_frame(work_, items_, t, frame_for_items, 0.0f, 0.0f);
    }
    if (p.matte) {
        // Starts from the untouched canvas each time; otherwise the previous frame would show
        // through wherever the new one blends at the rounded corners.
        std::memcpy(framed_.pixels.data(), canvas_.pixels.data(), canvas_.pixels.size());
        if (items_.empty()) paste_video_frame(framed_, content, p.content_width, p.content_height, p.params);
        else paste_capture_rounded(framed_, work_, p.params);
        // Reads with the canvas's own stride but writes the output width, which is how an odd last
        // column or row is dropped.
        rgba_to_bgra_rows(std::span<const std::uint8_t>(framed_.pixels.data(), framed_.pixels.size()),
                          framed_.stride(), p.output_width, p.output_height, output);
    } else if (!items_.empty()) {
        rgba_to_bgra_rows(std::span<const std::uint8_t>(work_.pixels.data(), work_.pixels.size()), work_.stride(),
                          p.output_width, p.output_height, output);
    } else {
        // Without a matte or items the content is already in output order, and its even sides
        // equal the output's, so rows are copied as they are.
        const std::size_t out_row = std::size_t(p.output_width) * 4;
        const std::size_t content_row = std::size_t(p.content_width) * 4;
        parallel_for(p.output_height, [&](std::size_t y) {
            std::memcpy(output.data() + y * out_row, content.data() + y * content_row, std::min(out_row, content_row));
        });
    }
}

ScaledMatte scaled_export_matte(const VideoFramePlan& plan, const MatteBackground& background,
                                std::uint32_t content_width, std::uint32_t content_height) {
    ScaledMatte m;
    if (!plan.matte) return m;
    // Both divisors are raised to at least 1, so a plan without content does not divide by zero.
    const double kx = double(std::max<std::uint32_t>(content_width, 1)) / std::max<std::uint32_t>(plan.content_width, 1);
    const double ky =
        double(std::max<std::uint32_t>(content_height, 1)) / std::max<std::uint32_t>(plan.content_height, 1);
    // The smaller ratio keeps the matte's proportions when the two differ. Content of 960x540 for
    // an export of 1920x1080 gives 0.5, so an origin of 80 becomes 40.
    const double k = std::min(kx, ky);
    m.origin_x = trunc_u32(std::round(plan.origin_x * k));
    m.origin_y = trunc_u32(std::round(plan.origin_y * k));
    // The canvas keeps the export's proportions, and always room for the content.
    const std::uint32_t w = std::max(trunc_u32(std::round(plan.canvas_width * k)), m.origin_x + content_width);
    const std::uint32_t h = std::max(trunc_u32(std::round(plan.canvas_height * k)), m.origin_y + content_height);
    // Rendered at export size and then shrunk, so the background is the export's own picture made
    // smaller rather than one laid out anew.
    const RgbaImage full = render_matte_canvas(plan.content_width, plan.content_height, background, plan.params);
    m.canvas = resize_image(full, w, h, ResampleFilter::Triangle);
    m.radius = float(matte_geometry(plan.content_width, plan.content_height, plan.params).radius * k);
    return m;
}

void paste_rounded_at(RgbaImage& canvas, const RgbaImage& content, std::uint32_t x, std::uint32_t y, float radius) {
    // Nothing would be visible, and the unsigned subtractions below would wrap around.
    if (x >= canvas.width || y >= canvas.height) return;
    const std::uint32_t w = content.width, h = content.height;
    const std::uint32_t rows = std::min(h, canvas.height - y);
    const std::uint32_t cols = std::min(w, canvas.width - x);
    const std::uint32_t t = trunc_u32(std::ceil(radius));
    parallel_for(rows, [&](std::size_t row) {
        const std::uint32_t i = std::uint32_t(row);
        const std::uint8_t* s = content.row(i);
        std::uint8_t* c = canvas.at(x, y + i);
        // True for rows that no rounded corner reaches, where each pixel has full coverage and the
        // costly test is skipped. With a radius of 12 and a height of 100 these are rows 12 to 87.
        // The sum is taken in 64 bits so that a large radius cannot wrap.
        const bool full_row = t <= i && std::uint64_t(i) + t < h;
        for (std::uint32_t j = 0; j < cols; ++j, s += 4, c += 4) {
            float coverage = 1.0f;
            if (!full_row && !(t <= j && std::uint64_t(j) + t < w)) coverage = rounded_rect_coverage(j, i, w, h, radius);
            // The content's own alpha and the corner's coverage multiply, so a half-transparent
            // pixel half inside the corner counts a quarter. The canvas's alpha byte is left as it
            // was.
            const float a = s[3] / 255.0f * coverage;
            if (a >= 1.0f) {
                c[0] = s[0];
                c[1] = s[1];
                c[2] = s[2];
            } else if (a > 0.0f) {
                for (int ch = 0; ch < 3; ++ch)
                    c[ch] = std::uint8_t(std::clamp(c[ch] * (1.0f - a) + s[ch] * a, 0.0f, 255.0f));
            }
        }
    });
}

ComposeParams scaled_compose_params(const ComposeParams& params, std::uint32_t content_width,
                                    std::uint32_t content_height, std::uint32_t export_width,
                                    std::uint32_t export_height) noexcept {
    ComposeParams scaled = params;
    const float kx = float(std::max<std::uint32_t>(content_width, 1)) / float(std::max<std::uint32_t>(export_width, 1));
    const float ky = float(std::max<std::uint32_t>(content_height, 1)) / float(std::max<std::uint32_t>(export_height, 1));
    // Takes the smaller of the two ratios, as scaled_export_matte does. A 480x270 picture of a
    // 1920x1080 export turns scale 1 into 0.25.
    scaled.scale = params.scale * std::min(kx, ky);
    return scaled;
}

}  // namespace qc
