// The editor's preview: two reduced copies of the tab's picture, the cached matte
// canvas, and the composition into a BGRA buffer that the painter stretches.
#include "tweak.h"

#include "caption.h"
#include "compose.h"
#include "resample.h"

#include <algorithm>
#include <cmath>

namespace qc {
namespace {

std::uint32_t longer_side(const RgbaImage& img) noexcept { return std::max(img.width, img.height); }

// The static lives for the whole program, so tweak_matte_background can hand out a reference even
// when no matte is chosen.
const MatteBackground& none_background() {
    static const MatteBackground none{MatteBackground::None{}};
    return none;
}

}  // namespace

TweakPreviews tweak_make_previews(const RgbaImage& source, std::uint32_t limit) {
    TweakPreviews out;
    const std::uint32_t longer = longer_side(source);
    // An empty image gets scale 1 instead of a division by zero, and the cap at 1 keeps small
    // pictures from being enlarged. A 2000x1000 source with limit 1000 gives d = 0.5, copies of
    // 1000x500 and 500x250, and scales 0.5 and 0.25.
    const float d = longer == 0 ? 1.0f : std::min(float(limit) / float(longer), 1.0f);
    if (d < 1.0f) {
        // A very long, narrow capture would shrink its short side to nothing.
        const std::uint32_t w = std::uint32_t(std::max(trunc_sat(float(source.width) * d), 1));
        const std::uint32_t h = std::uint32_t(std::max(trunc_sat(float(source.height) * d), 1));
        out.copies[0] = resize_image(source, w, h, ResampleFilter::Triangle);
    } else {
        out.copies[0] = source;
    }
    const RgbaImage& full = out.copies[0];
    const std::uint32_t hw = std::max<std::uint32_t>(full.width / 2, 1);
    const std::uint32_t hh = std::max<std::uint32_t>(full.height / 2, 1);
    // The half copy is made from the first copy, not from the source, so it has fewer pixels to
    // read when the source was reduced.
    out.copies[1] = resize_image(full, hw, hh, ResampleFilter::Triangle);
    out.scales = {d, d / 2.0f};
    return out;
}

// While the crop is being edited the whole capture is shown, even if an earlier crop result
// exists. The reference points into the tab, so it must not outlive a change to either picture.
const RgbaImage& tweak_preview_source(const TweakTab& tab) noexcept {
    if (!tab.crop_editing && tab.cropped) return *tab.cropped;
    return tab.capture;
}

const MatteBackground& tweak_matte_background(const TweakTab& tab) noexcept {
    // An index at or past the end of the list means no matte.
    if (tab.matte_index < tab.mattes.size()) return tab.mattes[tab.matte_index].background;
    return none_background();
}

ComposeParams tweak_compose_params(const TweakTab& tab, float scale) noexcept {
    // An index past the table falls back to the last preset.
    const AspectPreset& a = ASPECT_PRESETS[std::min<std::uint64_t>(tab.aspect_index, ASPECT_PRESETS.size() - 1)];
    ComposeParams p;
    p.mode = a.has_ratio;
    p.aspect = a.has_ratio ? a.ratio : 1.0f;
    p.scale = scale;
    p.padding = tab.padding;
    return p;
}

// Returns true when the copies were remade, false when there is no tab or the present ones still
// serve.
bool tweak_refresh_preview_resolution(TweakState& s) {
    TweakTab* tab = s.active();
    if (!tab) return false;
    const RgbaImage& source = tweak_preview_source(*tab);
    // Widened to 64 bits before subtracting, so extreme pane edges cannot overflow.
    const std::int64_t pane = std::max<std::int64_t>(std::int64_t(s.preview_pane.right) - s.preview_pane.left,
                                                     std::int64_t(s.preview_pane.bottom) - s.preview_pane.top);
    // The order matters: the floor of 900 comes first, so that the source's own size can still
    // pull the target below it. A 1400 pixel pane gives 1400 for a 5000 pixel source but 600 for a
    // 600 pixel one.
    std::int64_t target = std::max<std::int64_t>(pane, 900);
    target = std::min<std::int64_t>(target, longer_side(source));
    target = std::min<std::int64_t>(target, 3200);
    // The copies grow with the pane in steps of more than 5 % and never shrink.
    const auto grown = std::int64_t(std::trunc(1.05 * double(longer_side(tab->previews[0]))));
    // With a 1000 pixel copy a target of 1050 keeps it and 1051 remakes it. needs_render overrides
    // the test and can also bring in smaller copies.
    if (!tab->needs_render && grown >= target) return false;
    TweakPreviews made = tweak_make_previews(source, std::uint32_t(std::max<std::int64_t>(target, 1)));
    tab->previews = std::move(made.copies);
    tab->preview_scales = made.scales;
    tab->needs_render = false;
    // The cache key records neither the pixels nor the size of the copies, so a canvas painted
    // from the old ones would still match unless it is dropped here.
    tab->render_cache.reset();
    return true;
}

// Rewrites the stored anchors, not just the drawn position. Anchors are in capture coordinates, so
// the crop origin is taken off before the check against the picture and added back afterwards:
// with a crop at x = 100, an anchor at 130 is tested as 30.
void tweak_keep_captions_inside(TweakTab& tab) {
    const RgbaImage& picture = tweak_preview_source(tab);
    float ox = 0.0f, oy = 0.0f;
    if (!tab.crop_editing && tab.crop) {
        ox = float(tab.crop->x);
        oy = float(tab.crop->y);
    }
    for (std::size_t i = 0; i < tab.annotations.size(); ++i) {
        Annotation& a = tab.annotations[i];
        auto* caption = std::get_if<Annotation::Text>(&a.shape);
        if (!caption) continue;
        // The caret counts while typing, so the text does not shift as it blinks.
        std::string text = caption->text;
        if (tab.caption_typing && tab.caption_index == i) text += CAPTION_CARET;
        if (text.empty()) continue;
        // Measured at scale 1, in capture pixels, so the result does not depend on which preview
        // copy is showing.
        const auto mask = make_text_mask(text, caption_font_height(1.0f, a.size));
        // Without a mask there is no size to check, and the anchor stays where it was.
        if (!mask) continue;
        const CaptionOrigin at =
            caption_origin_inside(caption->anchor.x - ox, caption->anchor.y - oy, mask->width, mask->height,
                                  caption_reach(1.0f, a.size, a.backdrop != 0), picture.width, picture.height);
        caption->anchor = AnnotationPoint{at.x + ox, at.y + oy};
    }
}

void rebuild_tweak_preview(TweakState& s) {
    TweakTab* tab = s.active();
    if (!tab) return;
    // Both calls come before any reference to the copies is taken: the first moves anchors that
    // are drawn below, the second may replace the previews.
    tweak_keep_captions_inside(*tab);
    (void)tweak_refresh_preview_resolution(s);
    const std::uint8_t which = tab->preview_copy > 1 ? 0 : tab->preview_copy;
    const RgbaImage& copy = tab->previews[which];
    const float sc = tab->preview_scales[which];
    float crop_x = 0.0f, crop_y = 0.0f;
    if (tab->crop && !tab->crop_editing) {
        // The crop origin in pixels of the chosen copy: x = 200 at scale 0.5 becomes 100, and is
        // passed on negated because the copy starts at the crop.
        crop_x = float(tab->crop->x) * sc;
        crop_y = float(tab->crop->y) * sc;
    }
    const std::optional<std::size_t> caret_at =
        s.caret_visible && tab->caption_typing ? std::optional<std::size_t>(tab->caption_index) : std::nullopt;
    const MatteBackground& background = tweak_matte_background(*tab);
    // Composed in the buffer the tab already holds: fresh memory would cost more to touch
    // than the whole composition of an annotation edit.
    RgbaImage image = RgbaImage::adopt(0, 0, std::move(tab->preview_buffer));
    if (background.is_none()) {
        copy_image_into(copy, image);
        draw_annotations(image, tab->annotations, sc, sc, -crop_x, -crop_y, caret_at);
    } else {
        const ComposeParams params = tweak_compose_params(*tab, sc);
        // Annotations are left out of the key on purpose of reuse: editing them keeps the painted
        // canvas. A matte changed behind the same index needs the cache dropped separately.
        const RenderCacheKey key{tab->matte_index, tab->aspect_index, tab->padding, which};
        if (!tab->render_cache || tab->render_cache_key != key) {
            // Repainted in the old canvas's memory, as the preview is.
            if (!tab->render_cache) tab->render_cache.emplace();
            // The real key is stored after both painting steps, so an exception between them does
            // not leave the old key on a half-painted canvas.
            tab->render_cache_key = RenderCacheKey{};
            render_matte_canvas_into(*tab->render_cache, copy.width, copy.height, background, params);
            paste_capture_rounded(*tab->render_cache, copy, params);
            tab->render_cache_key = key;
        }
        // Drawing goes to a copy, which keeps the cached canvas free of annotations for the next
        // rebuild.
        copy_image_into(*tab->render_cache, image);
        if (!tab->annotations.empty()) {
            // The output draws the annotations onto the capture before it is set on the
            // matte, so whatever lies past the capture's rounded edge is not in the file:
            // the preview marks up its copy the same way and pastes back what changed.
            copy_image_into(copy, tab->marked_copy);
            draw_annotations(tab->marked_copy, tab->annotations, sc, sc, -crop_x, -crop_y, caret_at);
            repaste_capture_changes(image, copy, tab->marked_copy, params);
        }
    }
    tab->last_render_time = TweakClock::now();
    tab->preview_size = {image.width, image.height};
    // Channels are swapped last, since everything above works in RGBA. The buffer then returns to
    // the tab for the painter and for reuse by the next rebuild.
    swap_red_blue_opaque(image.pixels);
    tab->preview_buffer = std::move(image.pixels);
}

void tweak_reset_render_cache(TweakState& s) {
    TweakTab* tab = s.active();
    if (!tab) return;
    tab->render_cache.reset();
    tab->render_cache_key = RenderCacheKey{};
    tab->marked_copy = RgbaImage();
    tab->preview_buffer.clear();
    tab->preview_buffer.shrink_to_fit();
    // One by one rather than zero, because tweak_preview_rect divides by this size.
    tab->preview_size = {1, 1};
    tab->preview_copy = 0;
}

namespace {

// The upscale factor of the output: only with a matte, only for sources up to 1599 pixels.
std::uint32_t export_factor(const TweakTab& tab, std::uint32_t export_scale, std::uint32_t w, std::uint32_t h) {
    if (tweak_matte_background(tab).is_none() || std::max(w, h) > 1599) return 1;
    // A requested scale of 0 counts as 1 and anything above 4 as 4.
    return std::clamp<std::uint32_t>(export_scale, 1, 4);
}

}  // namespace

// Size of the finished picture, or 0x0 without a tab. The crop rectangle being edited takes
// precedence over the applied crop, so the figure follows the drag. With a matte, an 800x600
// picture at factor 2 is laid out as 1600x1200 with compose scale 2.
std::pair<std::uint32_t, std::uint32_t> tweak_output_size(const TweakState& s) {
    const TweakTab* tab = s.active();
    if (!tab) return {0, 0};
    std::uint32_t w = tab->capture.width, h = tab->capture.height;
    if (tab->crop_editing) {
        w = tab->crop_edit_rect.width;
        h = tab->crop_edit_rect.height;
    } else if (tab->cropped) {
        w = tab->cropped->width;
        h = tab->cropped->height;
    }
    if (tweak_matte_background(*tab).is_none()) return {w, h};
    const std::uint32_t k = export_factor(*tab, s.export_scale, w, h);
    const MatteGeometry g = matte_geometry(w * k, h * k, tweak_compose_params(*tab, float(k)));
    return {g.width, g.height};
}

PreviewPlacement tweak_preview_rect(const TweakState& s) {
    PreviewPlacement out;
    const TweakTab* tab = s.active();
    if (!tab) return out;
    const std::uint8_t which = tab->preview_copy > 1 ? 0 : tab->preview_copy;
    const float ps = tab->preview_scales[which];
    // How many times larger the first copy is than the shown one: 1 for the first, 2 for the half
    // copy.
    const float r = ps > 0.0f ? tab->preview_scales[0] / ps : 1.0f;
    const float pw = float(tab->preview_size[0]), ph = float(tab->preview_size[1]);
    const std::int32_t Wp = s.preview_pane.right - s.preview_pane.left;
    const std::int32_t Hp = s.preview_pane.bottom - s.preview_pane.top;
    // Fits the preview into the pane with its proportions kept. A 500x250 preview of the half copy
    // in a 1000x800 pane gives min(1.0, 1.6) * 2 = 2, so it is drawn 1000x500 and starts 150 below
    // the pane's top.
    const float scale = std::min(float(Wp) / (r * pw), float(Hp) / (r * ph)) * r;
    const std::int32_t dw = trunc_sat(pw * scale), dh = trunc_sat(ph * scale);
    out.scale = scale;
    out.x = s.preview_pane.left + (Wp - dw) / 2;
    out.y = s.preview_pane.top + (Hp - dh) / 2;
    if (!tweak_matte_background(*tab).is_none()) {
        const RgbaImage& shown = tab->previews[which];
        const MatteGeometry g = matte_geometry(shown.width, shown.height, tweak_compose_params(*tab, ps));
        // The padding is in pixels of the shown copy, before out.scale is applied.
        out.pad_x = float(g.pad_x);
        out.pad_y = float(g.pad_y);
    }
    return out;
}

// Returns left, top, right, bottom in the annotation's own coordinates. Pen strokes and two-point
// shapes are bounded by their points alone, without stroke width.
std::array<float, 4> tweak_annotation_bounds(const Annotation& a) {
    auto two = [](const AnnotationPoint& p, const AnnotationPoint& q) {
        return std::array<float, 4>{std::min(p.x, q.x), std::min(p.y, q.y), std::max(p.x, q.x), std::max(p.y, q.y)};
    };
    return std::visit(
        [&](const auto& shape) -> std::array<float, 4> {
            using T = std::decay_t<decltype(shape)>;
            if constexpr (std::is_same_v<T, Annotation::Pen>) {
                if (shape.points.empty()) return {0, 0, 0, 0};
                std::array<float, 4> b{shape.points[0].x, shape.points[0].y, shape.points[0].x, shape.points[0].y};
                for (const auto& p : shape.points) {
                    b[0] = std::min(b[0], p.x);
                    b[1] = std::min(b[1], p.y);
                    b[2] = std::max(b[2], p.x);
                    b[3] = std::max(b[3], p.y);
                }
                return b;
            } else if constexpr (std::is_same_v<T, Annotation::Text>) {
                // Text height is 24 per unit of size but at least 12: size 2 gives 48, size 0.25
                // gives 12.
                const std::int32_t hp = trunc_sat(std::max(24.0f * a.size, 12.0f));
                const float x = shape.anchor.x, y = shape.anchor.y;
                if (!shape.text.empty()) {
                    if (auto mask = make_text_mask(shape.text, hp))
                        return {x, y, x + float(mask->width), y + float(mask->height)};
                }
                // An empty caption, or one without a mask, still gets a box 20 wide and one text
                // height tall.
                return {x, y, x + 20.0f, y + float(hp)};
            } else if constexpr (std::is_same_v<T, Annotation::Step>) {
                const float r = 14.0f * a.size;
                return {shape.center.x - r, shape.center.y - r, shape.center.x + r, shape.center.y + r};
            } else if constexpr (std::is_same_v<T, Annotation::Arrow> || std::is_same_v<T, Annotation::Line>) {
                return two(shape.start, shape.end);
            } else {
                // Every remaining shape must have corners a and b, or this does not compile. They
                // may come in either order: (50,10) and (20,40) give 20, 10, 50, 40.
                return two(shape.a, shape.b);
            }
        },
        a.shape);
}

}  // namespace qc
