// The video editor's picture: the frame at the playhead cropped, set on the matte and
// annotated; the styled filmstrip; the scrub frames.
#include "recdone.h"

#include "compose.h"
#include "resample.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <utility>

namespace qc {

namespace {

// The decoder's fourth byte is padding, not coverage: the matte must paste every frame opaque.
void make_opaque(RgbaImage& image) {
    // Alpha is the fourth byte of each pixel, hence the start at 3 and the step of 4: a 2x1 image
    // has 8 bytes and only bytes 3 and 7 change.
    for (std::size_t i = 3; i < image.pixels.size(); i += 4) image.pixels[i] = 255;
}

// Works on a converted copy and leaves the frame itself as it was. An empty result means the bytes
// could not be converted; each caller decides what to show then.
std::optional<RgbaImage> frame_to_rgba(const FrameImage& frame) {
    auto rgba = bgra_bytes_to_rgba(frame.bytes, frame.width, frame.height);
    if (!rgba) return std::nullopt;
    make_opaque(*rgba);
    return std::move(*rgba);
}

// Compares representation, not value: a NaN matches itself, so it cannot force a new canvas on
// every rebuild, while 0.0 and -0.0 differ and cost one extra render at worst.
bool same_bits(float a, float b) noexcept { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

}  // namespace

// The pixel sizes are fixed at creation, so a change of scale needs a new set.
EditorFonts create_editor_fonts(float scale) {
    EditorFonts f;
    f.body.reset(create_ui_font(scaled_px(14, scale), FW_NORMAL));
    f.small.reset(create_ui_font(scaled_px(12, scale), FW_NORMAL));
    f.title.reset(create_ui_font(scaled_px(17, scale), FW_SEMIBOLD));
    return f;
}

// ---- The scrub request channel ----

bool ScrubChannel::send(ScrubRequest request) {
    {
        // The lock ends with this block, before the notify, so the woken receiver does not run
        // straight into a mutex still held here.
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        queue_.push_back(request);
    }
    ready_.notify_one();
    return true;
}

// Blocks until there is a request or the channel closes. Only the latest request counts: with 1, 2
// and 3 queued it returns 3 and drops the others, so a slow receiver does not work through
// positions the playhead has left.
std::optional<ScrubRequest> ScrubChannel::receive_newest() {
    std::unique_lock lock(mutex_);
    // The condition is tested under the lock, so a request sent before the wait began is not
    // missed and a spurious wake-up goes back to waiting.
    ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    // Closing wins over anything queued; the empty result tells the receiver to end.
    if (closed_) return std::nullopt;
    ScrubRequest newest = queue_.back();
    queue_.clear();
    return newest;
}

// Pending requests are dropped and later sends return false. Calling it twice does no harm.
void ScrubChannel::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        queue_.clear();
    }
    ready_.notify_all();
}

bool ScrubChannel::closed() {
    std::lock_guard lock(mutex_);
    return closed_;
}

// ---- The preview ----

void recdone_rebuild_preview(VideoEditorState& s) {
    // Without a frame the old picture is cleared too, or it would stay on show as if it belonged
    // to the playhead.
    if (!s.preview_frame) {
        s.display_image.reset();
        return;
    }
    auto frame = frame_to_rgba(*s.preview_frame);
    if (!frame) {
        s.display_image.reset();
        return;
    }
    const CropRect crop = recdone_shown_crop(s);
    RgbaImage content = crop_image_normalized(*frame, crop, s.source_width, s.source_height);
    // While the padding is dragged, the content is halved to make each redraw cheaper: 1280x720
    // becomes 640x360, and a side of 1 stays 1.
    if (s.drag == EditorDrag::Padding) {
        content = resize_image(content, std::max<std::uint32_t>(content.width / 2, 1),
                               std::max<std::uint32_t>(content.height / 2, 1), ResampleFilter::Triangle);
    }
    // Stored after any halving: the overlay mapping and the canvas lookup below both need the size
    // actually drawn, and the content may be moved away before the end.
    s.content_width = content.width;
    s.content_height = content.height;

    // Items go on the content before it meets the matte: what lies outside the crop stays hidden.
    const std::int64_t t = recdone_selection_time(s);
    const OverlayFrame where{crop, s.content_width, s.content_height};
    const FrameSize out = recdone_cropped_size(s);
    std::optional<std::size_t> skip;
    // The caption being edited is left out of the list because it is drawn below with its live
    // text; otherwise old and new wording would overlap.
    if (s.caption_typing.mode == CaptionTyping::Mode::Editing) skip = s.caption_typing.index;
    draw_overlay_items_at(content, s.items, t, skip, where, out.width, out.height, 0, 0);
    if (s.caption_typing.active()) {
        // The bar is a caret added to a temporary item; the typed text in the state does not
        // contain it. The item's end is exclusive: at exactly that time it is no longer drawn.
        const OverlayItem typing = recdone_caption_item(s, s.caption_typing.text + "|", s.caption_typing.anchor);
        if (t < typing.end)
            draw_overlay_item(content, typing, where, 0, 0, overlay_preview_scale(where, out.width, out.height));
    }

    RgbaImage composed;
    const MatteStyle* style = recdone_matte_style(s);
    if (!style || style->background.is_none()) {
        composed = std::move(content);
        s.preview_origin_x = s.preview_origin_y = 0;
    } else {
        // The export's matte at preview size, so the preview shows the frame the export writes.
        const VideoFramePlan plan = recdone_export_plan(s);
        const bool half = s.drag == EditorDrag::Padding;
        auto& entries = s.canvas_cache.entries;
        // The key must hold every input that shapes the canvas. A new setting that affects the
        // matte has to be added here and where the entry is filled, or a stale canvas is reused.
        auto hit = std::find_if(entries.begin(), entries.end(), [&](const CanvasEntry& e) {
            return e.matte_index == s.matte_index && e.aspect_index == s.aspect_index &&
                   e.content_width == s.content_width && e.content_height == s.content_height &&
                   e.export_width == plan.content_width && e.export_height == plan.content_height &&
                   same_bits(e.padding, s.padding) && e.half == half;
        });
        if (hit != entries.end()) {
            // Moves the hit to the front and keeps the order of the rest: A, B, C with a hit on C
            // becomes C, A, B. The last entry is thus the least recently used.
            std::rotate(entries.begin(), hit, hit + 1);
        } else {
            CanvasEntry e;
            if (half) {
                // A drag shows a small canvas rendered directly, at the export's proportions.
                const ComposeParams params = scaled_compose_params(plan.params, s.content_width, s.content_height,
                                                                   plan.content_width, plan.content_height);
                // Uses the same size and parameters as the canvas render, so the origin and radius
                // fit the hole the content is pasted into.
                const MatteGeometry g = matte_geometry(s.content_width, s.content_height, params);
                e.canvas = render_matte_canvas(s.content_width, s.content_height, style->background, params);
                e.origin_x = g.pad_x;
                e.origin_y = g.pad_y;
                e.radius = g.radius;
            } else {
                ScaledMatte m = scaled_export_matte(plan, style->background, s.content_width, s.content_height);
                e.canvas = std::move(m.canvas);
                e.origin_x = m.origin_x;
                e.origin_y = m.origin_y;
                e.radius = m.radius;
            }
            e.matte_index = s.matte_index;
            e.aspect_index = s.aspect_index;
            e.content_width = s.content_width;
            e.content_height = s.content_height;
            e.export_width = plan.content_width;
            e.export_height = plan.content_height;
            e.padding = s.padding;
            e.half = half;
            ++s.canvas_cache.renders;
            // The new entry goes in front before the oldest is dropped, so both branches leave the
            // wanted canvas at the front.
            entries.insert(entries.begin(), std::move(e));
            if (entries.size() > CanvasCache::CAPACITY) entries.pop_back();
        }
        const CanvasEntry& cache = entries.front();
        // A copy, since the paste writes into it; the cached canvas must stay free of content for
        // the next frame.
        composed = cache.canvas;
        paste_rounded_at(composed, content, cache.origin_x, cache.origin_y, cache.radius);
        s.preview_origin_x = cache.origin_x;
        s.preview_origin_y = cache.origin_y;
    }
    s.display_image = rgba_to_bgra_image(composed);
}

// Gives one image per input frame, in the same order; a frame that cannot be converted is passed
// through unstyled so that positions still match.
std::vector<FrameImage> style_filmstrip_thumbnails(std::uint32_t source_width, std::uint32_t source_height,
                                                   const std::vector<FrameImage>& frames, const MatteStyle& style,
                                                   const ComposeParams& params, const CropRect& crop) {
    std::vector<FrameImage> out;
    out.reserve(frames.size());
    const bool none = style.background.is_none();
    if (none && is_whole_frame(crop)) return frames;
    const VideoFramePlan plan = plan_video_frame(source_width, source_height, crop, style.background, params);
    // Canvases are shared by content size: ten thumbnails of equal size need one render. The
    // scaled parameters are kept alongside because the paste must use those the canvas was drawn
    // with.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::pair<RgbaImage, ComposeParams>> canvases;
    for (const FrameImage& f : frames) {
        auto rgba = frame_to_rgba(f);
        if (!rgba) {
            out.push_back(f);
            continue;
        }
        RgbaImage content = crop_image_normalized(*rgba, crop, source_width, source_height);
        if (none) {
            out.push_back(rgba_to_bgra_image(content));
            continue;
        }
        auto key = std::make_pair(content.width, content.height);
        auto it = canvases.find(key);
        if (it == canvases.end()) {
            const ComposeParams scaled =
                scaled_compose_params(params, content.width, content.height, plan.content_width, plan.content_height);
            it = canvases
                     .emplace(key, std::make_pair(render_matte_canvas(content.width, content.height, style.background,
                                                                      scaled),
                                                  scaled))
                     .first;
        }
        RgbaImage canvas = it->second.first;
        paste_capture_rounded(canvas, content, it->second.second);
        out.push_back(rgba_to_bgra_image(canvas));
    }
    return out;
}

void recdone_refresh_filmstrip(VideoEditorState& s) {
    const MatteStyle* style = recdone_matte_style(s);
    if (!style) return;
    // Starts from the plain filmstrip each time, so repeated style changes do not pile up on one
    // another.
    s.styled_thumbnails = style_filmstrip_thumbnails(s.source_width, s.source_height, s.filmstrip, *style,
                                                     video_compose_params(s.aspect_index, s.padding),
                                                     recdone_shown_crop(s));
}

// Splits the duration into equal slots, one per cached frame: with 10 frames and a duration of
// 100, playhead 37 gives 3, and playhead 100 gives 10, held to the last index 9.
std::size_t scrub_cache_index(std::size_t count, std::int64_t playhead, std::int64_t duration) noexcept {
    if (count == 0 || duration < 1) return 0;
    const double i = std::floor(double(count) * (double(playhead) / double(duration)));
    // Negative positions are caught before the cast, as converting a negative double to an
    // unsigned type is undefined.
    if (!(i > 0.0)) return 0;
    return std::min<std::size_t>(count - 1, i >= double(count) ? count - 1 : std::size_t(i));
}

void recdone_show_scrub_frame(VideoEditorState& s) {
    if (s.scrub_cache.empty()) {
        s.preview_frame.reset();
        s.display_image.reset();
        return;
    }
    // Copies the frame, so the cache can serve the same position again.
    s.preview_frame = s.scrub_cache[scrub_cache_index(s.scrub_cache.size(), s.playhead, s.duration)];
    recdone_rebuild_preview(s);
}

void recdone_request_scrub_frame(VideoEditorState& s) {
    // The number rises even when there is no channel to send on: a frame still on its way for an
    // earlier request then no longer matches and is ignored when it arrives.
    ++s.scrub_request_id;
    if (s.scrub_requests) s.scrub_requests.send({recdone_preview_time(s), s.scrub_request_id});
}

void recdone_decode_playhead_frame(VideoEditorState& s) {
    const RECT& pa = s.layout.preview_area;
    // The floor of 2 is applied while the value is still signed: a collapsed area of -20 becomes 2
    // instead of wrapping to a huge unsigned width.
    const auto box_w = std::uint32_t(std::max<LONG>(pa.right - pa.left, 2));
    const auto box_h = std::uint32_t(std::max<LONG>(pa.bottom - pa.top, 2));
    std::optional<std::int64_t> out_of_place;
    // Decodes on the calling thread and returns when done, unlike a scrub request. If it fails,
    // the nearest cached scrub frame stands in.
    auto frame = decode_exact_frame_at(s.source_path, recdone_preview_time(s), box_w, box_h, &out_of_place);
    if (!frame) {
        recdone_show_scrub_frame(s);
        return;
    }
    s.preview_frame = std::move(*frame);
    recdone_note_frames_out_of_place(s, out_of_place);
    recdone_rebuild_preview(s);
}

void recdone_note_frames_out_of_place(VideoEditorState& s, std::optional<std::int64_t> at) {
    // A running export keeps the status line for its own progress.
    if (!at || s.exporting) return;
    s.status = frames_out_of_place_text(*at) + " \u00b7 an export across it stops there";
}

}  // namespace qc
