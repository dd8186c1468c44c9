// Editing operations on a tab: mapping pointer positions to the capture, hit tests
// on annotations and their handles, reshaping, the crop rectangle, the sliders and
// the undo stack.
#include "tweak.h"

#include "caption.h"
#include "window.h"

#include <algorithm>
#include <cmath>

namespace qc {
namespace {

// A NaN input comes out as lo, because fmax returns its other argument when one is NaN. Callers
// that must reject NaN test for it before clamping.
float clampf(float v, float lo, float hi) noexcept { return std::fmin(std::fmax(v, lo), hi); }

// The two corners of a two-point shape (Box, Oval, Mark, Blur), or null.
std::pair<AnnotationPoint*, AnnotationPoint*> corners_of(Annotation& a) {
    // The pointers reach into the annotation, so writing through them reshapes it. The points come
    // in stored order, which need not be top left then bottom right until
    // tweak_normalize_annotation_rect has run. Callers test the first pointer to learn whether the
    // shape has corners.
    if (auto* v = std::get_if<Annotation::Box>(&a.shape)) return {&v->a, &v->b};
    if (auto* v = std::get_if<Annotation::Oval>(&a.shape)) return {&v->a, &v->b};
    if (auto* v = std::get_if<Annotation::Mark>(&a.shape)) return {&v->a, &v->b};
    if (auto* v = std::get_if<Annotation::Blur>(&a.shape)) return {&v->a, &v->b};
    return {nullptr, nullptr};
}

// The two ends of an Arrow or Line as pointers into the annotation, or null for the other shapes.
std::pair<AnnotationPoint*, AnnotationPoint*> ends_of(Annotation& a) {
    if (auto* v = std::get_if<Annotation::Arrow>(&a.shape)) return {&v->start, &v->end};
    if (auto* v = std::get_if<Annotation::Line>(&a.shape)) return {&v->start, &v->end};
    return {nullptr, nullptr};
}

// Corners run clockwise from the top left: 0 top left, 1 top right, 2 bottom right, 3 bottom left.
// Handle hits, corner drags and the resize cursors rely on this numbering, in which the corner
// opposite i is i ^ 2.
std::array<AnnotationPoint, 4> rect_corners(AnnotationPoint a, AnnotationPoint b) {
    const float l = std::fmin(a.x, b.x), r = std::fmax(a.x, b.x), t = std::fmin(a.y, b.y), bt = std::fmax(a.y, b.y);
    return {AnnotationPoint{l, t}, AnnotationPoint{r, t}, AnnotationPoint{r, bt}, AnnotationPoint{l, bt}};
}

// Tests p against the shape in capture pixels, with tol as the allowed distance. Box and Oval are
// hit near their outline, so annotations lying inside them stay reachable; Mark, Blur, Text and
// Step are hit anywhere in their area.
bool hits(const Annotation& a, AnnotationPoint p, float tol) {
    auto near_rect_edges = [&](AnnotationPoint a0, AnnotationPoint b0) {
        const auto c = rect_corners(a0, b0);
        for (int i = 0; i < 4; ++i)
            if (segment_distance(p, c[i], c[(i + 1) % 4]) <= tol) return true;
        return false;
    };
    auto inside_grown = [&](float l, float t, float r, float b) {
        return p.x >= l - tol && p.x <= r + tol && p.y >= t - tol && p.y <= b + tol;
    };
    return std::visit(
        [&](const auto& v) -> bool {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Annotation::Arrow> || std::is_same_v<T, Annotation::Line>) {
                return segment_distance(p, v.start, v.end) <= tol;
            } else if constexpr (std::is_same_v<T, Annotation::Pen>) {
                // Tests the segments between neighbouring points, so a stroke of a single point
                // has no segment and is not hit.
                for (std::size_t i = 1; i < v.points.size(); ++i)
                    if (segment_distance(p, v.points[i - 1], v.points[i]) <= tol) return true;
                return false;
            } else if constexpr (std::is_same_v<T, Annotation::Box>) {
                return near_rect_edges(v.a, v.b);
            } else if constexpr (std::is_same_v<T, Annotation::Oval>) {
                const float cx = (v.a.x + v.b.x) / 2.0f, cy = (v.a.y + v.b.y) / 2.0f;
                // Radii of at least 1 keep the divisions below defined for an oval that is flat or
                // a single point.
                const float rx = std::fmax(std::fabs(v.b.x - v.a.x) / 2.0f, 1.0f);
                const float ry = std::fmax(std::fabs(v.b.y - v.a.y) / 2.0f, 1.0f);
                const float nx = (p.x - cx) / rx, ny = (p.y - cy) / ry;
                // Approximates the distance to the outline: the point is scaled to a unit circle
                // and its distance from radius 1 is scaled back by the smaller radius. With rx 50
                // and ry 20, a point 55 right of the centre gives 20 * |1.1 - 1| = 2, a hit; the
                // centre itself gives 20, a miss at a tolerance of 8.
                return std::fmin(rx, ry) * std::fabs(std::sqrt(nx * nx + ny * ny) - 1.0f) <= tol;
            } else if constexpr (std::is_same_v<T, Annotation::Mark> || std::is_same_v<T, Annotation::Blur>) {
                return inside_grown(std::fmin(v.a.x, v.b.x), std::fmin(v.a.y, v.b.y), std::fmax(v.a.x, v.b.x),
                                    std::fmax(v.a.y, v.b.y));
            } else if constexpr (std::is_same_v<T, Annotation::Text>) {
                const auto b = tweak_annotation_bounds(a);
                return inside_grown(b[0], b[1], b[2], b[3]);
            } else {
                // What remains is Step, a disc whose radius grows with the size: size 1 and
                // tolerance 6 reach 20 pixels from the centre.
                const float dx = p.x - v.center.x, dy = p.y - v.center.y;
                return std::sqrt(dx * dx + dy * dy) <= 14.0f * a.size + tol;
            }
        },
        a.shape);
}

// The picture the pointer addresses: its origin in capture pixels and its size.
struct Shown {
    // Stays 0,0 while the whole capture is shown.
    float ox = 0, oy = 0;
    float w = 0, h = 0;
};

// Annotations keep capture coordinates whether or not there is a crop, so a cropped view needs its
// corner added back. While the crop is being edited the whole capture is on show and the origin
// stays at zero.
Shown shown_image(const TweakTab& tab) {
    Shown out;
    const RgbaImage& img = tweak_preview_source(tab);
    if (tab.crop && !tab.crop_editing) {
        out.ox = float(tab.crop->x);
        out.oy = float(tab.crop->y);
    }
    out.w = float(img.width);
    out.h = float(img.height);
    return out;
}

// Undoes the preview's layout step by step: placement offset, placement scale, padding, copy
// scale, crop origin. With x 300, place.x 100, scale 0.5, pad_x 20, copy scale 0.5 and origin 50,
// the result is ((200 / 0.5) - 20) / 0.5 + 50 = 810.
std::optional<AnnotationPoint> map_point(const TweakState& s, std::int32_t x, std::int32_t y, bool clamp_always) {
    const TweakTab* tab = s.active();
    if (!tab) return std::nullopt;
    const PreviewPlacement place = tweak_preview_rect(s);
    // An index beyond the two preview copies falls back to copy 0.
    const float ps = tab->preview_scales[tab->preview_copy > 1 ? 0 : tab->preview_copy];
    const Shown img = shown_image(*tab);
    // Written as negated comparisons so that a NaN scale is refused together with zero and
    // negative ones, before either is divided by.
    if (!(place.scale > 0.0f) || !(ps > 0.0f)) return std::nullopt;
    float ix = ((float(x) - float(place.x)) / place.scale - place.pad_x) / ps + img.ox;
    float iy = ((float(y) - float(place.y)) / place.scale - place.pad_y) / ps + img.oy;
    if (std::isnan(ix) || std::isnan(iy)) return std::nullopt;
    const float left = img.ox, top = img.oy, right = img.ox + img.w, bottom = img.oy + img.h;
    // Points up to 40 image pixels outside still count and are pulled to the edge below; farther
    // ones give no point unless the caller asked for clamping.
    if (!clamp_always && (ix < left - 40.0f || iy < top - 40.0f || ix > right + 40.0f || iy > bottom + 40.0f))
        return std::nullopt;
    // The right and bottom limits are inclusive, so a coordinate can equal the picture's width or
    // height. It is a position between pixels, not a pixel index.
    return AnnotationPoint{clampf(ix, left, right), clampf(iy, top, bottom)};
}

// Rounds to a pixel boundary in 0..hi. The negated test sends NaN and negatives to 0, and
// comparing with hi before the cast keeps the conversion in range. With hi 100, 2.5 gives 3 and
// 120 gives 100.
std::uint32_t round_clamp(float v, std::uint32_t hi) {
    const double r = std::round(double(v));  // half away from zero
    if (!(r > 0.0)) return 0;
    return r >= double(hi) ? hi : std::uint32_t(r);
}

// A slider's position 0..1 along its rectangle.
float slider_fraction(const RECT& r, std::int32_t x) {
    // An empty or one-pixel slider divides by 1 instead of by zero.
    const std::int32_t span = r.right - r.left;
    const float d = span < 2 ? 1.0f : float(span);
    return clampf((float(x) - float(r.left)) / d, 0.0f, 1.0f);
}

// The caption the caption sliders change: the one being typed, else the selected one.
Annotation* caption_target(TweakTab& tab) {
    // Typing takes precedence over the selection. The index and kind are checked because either
    // index may be stale; the pointer holds only until the annotation list changes.
    std::size_t i = 0;
    if (tab.caption_typing) i = tab.caption_index;
    else if (tab.has_selection) i = tab.selected_index;
    else return nullptr;
    if (i >= tab.annotations.size() || tab.annotations[i].kind() != AnnotationKind::Text) return nullptr;
    return &tab.annotations[i];
}

// The preview is rebuilt before the repaint is requested, so the paint shows the new state. A null
// window skips the repaint.
void refresh(HWND hwnd, TweakState& s) {
    rebuild_tweak_preview(s);
    if (hwnd) InvalidateRect(hwnd, nullptr, FALSE);
}

}  // namespace

// For presses and hover: a pointer more than 40 image pixels outside the picture gives no point.
std::optional<AnnotationPoint> tweak_point_to_image(const TweakState& s, std::int32_t x, std::int32_t y) {
    return map_point(s, x, y, false);
}

// For drags, which must go on when the pointer leaves the picture: the point sticks to the nearest
// edge. Without a tab or a usable scale the result is a default point.
AnnotationPoint tweak_point_to_image_clamped(const TweakState& s, std::int32_t x, std::int32_t y) {
    return map_point(s, x, y, true).value_or(AnnotationPoint{});
}

float tweak_annotation_tolerance(const TweakTab& tab) noexcept {
    return std::fmax(8.0f / tab.preview_scales[0], 6.0f);
}

// As above but wider, since crop corners are grabbed by proximity alone: a scale of 0.5 gives 20,
// a scale of 2 gives 8 instead of 5.
float tweak_crop_tolerance(const TweakTab& tab) noexcept { return std::fmax(10.0f / tab.preview_scales[0], 8.0f); }

// Searches from the end of the list, so where annotations overlap the one added last is found.
std::optional<std::size_t> tweak_annotation_at_point(const TweakState& s, AnnotationPoint p) {
    const TweakTab* tab = s.active();
    if (!tab) return std::nullopt;
    const float tol = tweak_annotation_tolerance(*tab);
    // The index is tested before it is decremented, which lets the unsigned count reach entry 0
    // and stop without wrapping.
    for (std::size_t i = tab->annotations.size(); i-- > 0;)
        if (hits(tab->annotations[i], p, tol)) return i;
    return std::nullopt;
}

// Kinds are 1 for the start of an Arrow or Line, 2 for its end and 3 for a corner with its number.
// The default hit stands for the body, which a drag moves as a whole; Pen, Text and Step have no
// handles and give it for any point.
AnnotationHandleHit tweak_annotation_handle_at_point(const Annotation& a, AnnotationPoint p, float h) {
    const float reach = 1.5f * h;
    auto within = [&](AnnotationPoint q) { return std::hypot(p.x - q.x, p.y - q.y) <= reach; };
    Annotation& m = const_cast<Annotation&>(a);  // read only: the helpers hand out pointers
    if (auto [c0, c1] = corners_of(m); c0) {
        // Sorted corners make the returned number describe the place on screen, whatever the order
        // of the stored points. A drag therefore has to normalize the shape before it uses the
        // number.
        const auto c = rect_corners(*c0, *c1);
        for (std::uint8_t i = 0; i < 4; ++i)
            if (within(c[i])) return {3, i};
        return {};
    }
    if (auto [s0, e0] = ends_of(m); s0) {
        // The end is tested first, so on a shape short enough for both ends to be in reach it is
        // the end that moves.
        if (within(*e0)) return {2, 0};
        if (within(*s0)) return {1, 0};
    }
    return {};
}

// Kinds 1 to 3 put the handle at the absolute point x, y; any other kind shifts the whole shape by
// dx, dy. Shapes without the requested handle are left as they are.
void tweak_drag_annotation_handle(Annotation& a, std::uint8_t kind, std::uint8_t corner, float x, float y, float dx,
                                  float dy) {
    if (kind == 1 || kind == 2) {
        if (auto [s0, e0] = ends_of(a); s0) *(kind == 1 ? s0 : e0) = AnnotationPoint{x, y};
        return;
    }
    if (kind == 3) {
        // Corner numbers assume p is the top left and q the bottom right, as after normalizing.
        // Dragging across the opposite corner turns the rectangle inside out without renumbering,
        // and tweak_end_gesture sorts it again.
        if (auto [p, q] = corners_of(a); p) {
            switch (corner) {
                case 0: *p = {x, y}; break;
                // A mixed corner takes x from one point and y from the other. Box (10,10)-(50,40)
                // with corner 1 dragged to (60,5) becomes (10,5)-(60,40).
                case 1: q->x = x; p->y = y; break;
                case 2: *q = {x, y}; break;
                default: p->x = x; q->y = y; break;
            }
        }
        return;
    }
    auto move = [&](AnnotationPoint& pt) {
        pt.x += dx;
        pt.y += dy;
    };
    std::visit(
        [&](auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Annotation::Pen>) {
                for (auto& pt : v.points) move(pt);
            } else if constexpr (std::is_same_v<T, Annotation::Text>) {
                move(v.anchor);
            } else if constexpr (std::is_same_v<T, Annotation::Step>) {
                move(v.center);
            } else if constexpr (std::is_same_v<T, Annotation::Arrow> || std::is_same_v<T, Annotation::Line>) {
                move(v.start);
                move(v.end);
            } else {
                // Box, Oval, Mark and Blur, which keep their extent in a and b.
                move(v.a);
                move(v.b);
            }
        },
        a.shape);
}

// Makes the first point the top left and the second the bottom right: (50,40)-(10,60) becomes
// (10,40)-(50,60). Shapes without corners are untouched.
void tweak_normalize_annotation_rect(Annotation& a) {
    auto [p, q] = corners_of(a);
    if (!p) return;
    const auto c = rect_corners(*p, *q);
    *p = c[0];
    *q = c[2];
}

// Records no undo step; callers take the snapshot before they add.
void tweak_push_annotation(TweakTab& tab, Annotation a) { tab.annotations.push_back(std::move(a)); }

// Copies the annotation's look into the editor's controls, so they show what is selected and the
// next annotation starts from it.
void tweak_load_annotation_properties(TweakState& s, std::size_t index) {
    TweakTab* tab = s.active();
    if (!tab || index >= tab->annotations.size()) return;
    const Annotation& a = tab->annotations[index];
    s.colour_index = std::min<std::uint64_t>(a.color, 3);
    s.backdrop_on = a.backdrop != 0;
    // Nearest of S, M, L; a tie goes to the smaller. Sizes come from float arithmetic,
    // so differences within a hair count as ties (1.2 lies between M and L).
    constexpr float TIE = 1e-5f;
    std::size_t best = 0;
    float best_distance = std::fabs(a.size - ANNOTATION_SIZES[0]);
    for (std::size_t i = 1; i < ANNOTATION_SIZES.size(); ++i) {
        const float d = std::fabs(a.size - ANNOTATION_SIZES[i]);
        if (d < best_distance - TIE) {
            best = i;
            best_distance = d;
        }
    }
    s.size_index = best;
    // The exact size is kept for the continuous caption slider, while size_index above holds the
    // nearest of the fixed sizes.
    s.caption_size = a.size;
    s.backdrop_opacity = a.backdrop_opacity;
}

// Accepts the points in either order and returns a rectangle inside the capture, at least 16
// pixels a side or the full side if the capture is smaller. With W 100 and x values 95 and 98, the
// width 3 grows to 16 and the left edge moves from 95 to 84 to make room.
TweakCropRect tweak_crop_rect_from_points(AnnotationPoint a, AnnotationPoint b, std::uint32_t W, std::uint32_t H) {
    const std::uint32_t left = round_clamp(std::fmin(a.x, b.x), W), right = round_clamp(std::fmax(a.x, b.x), W);
    const std::uint32_t top = round_clamp(std::fmin(a.y, b.y), H), bottom = round_clamp(std::fmax(a.y, b.y), H);
    TweakCropRect r;
    r.width = std::max(right - left, std::min<std::uint32_t>(W, 16));
    r.x = std::min(left, W > r.width ? W - r.width : 0);
    r.height = std::max(bottom - top, std::min<std::uint32_t>(H, 16));
    r.y = std::min(top, H > r.height ? H - r.height : 0);
    return r;
}

// The corner opposite the dragged one stays as the anchor and a new rectangle is spanned from it
// to the pointer. The second result is the corner the pointer now holds, so a drag can pass over
// the anchor and carry on.
std::pair<TweakCropRect, std::uint8_t> tweak_resize_crop_rect(const TweakCropRect& rect, std::uint8_t corner,
                                                              AnnotationPoint p, std::uint32_t W, std::uint32_t H) {
    const float l = float(rect.x), t = float(rect.y);
    const float r = float(rect.x) + float(rect.width), b = float(rect.y) + float(rect.height);
    const AnnotationPoint corners[4] = {{l, t}, {r, t}, {r, b}, {l, b}};
    // The remainder brings any number into 0..3, and ^ 2 picks the opposite corner: 0 with 2, 1
    // with 3.
    const AnnotationPoint anchor = corners[(corner % 4) ^ 2];
    const bool right = p.x > anchor.x, below = p.y > anchor.y;
    // With the anchor at (10,10), a pointer at (4,80) is left and below, hence corner 3. Level
    // with the anchor counts as left or above.
    const std::uint8_t now = right && below ? 2 : right ? 1 : below ? 3 : 0;
    return {tweak_crop_rect_from_points(anchor, p, W, H), now};
}

// Kind 2 is a corner with its number, kind 1 the inside together with the pressed point, and the
// default hit is anywhere else. Corners come first because their reach extends into the rectangle.
CropHandleHit tweak_crop_handle_at_point(const TweakCropRect& rect, AnnotationPoint p, float tol, std::uint32_t W,
                                         std::uint32_t H) {
    const float L = float(rect.x), T = float(rect.y);
    const float R = float(rect.x) + float(rect.width), B = float(rect.y) + float(rect.height);
    auto close_to = [&](float a, float b) { return std::fabs(a - b) <= tol; };
    if (close_to(p.x, L) && close_to(p.y, T)) return {2, 0, {}};
    if (close_to(p.x, R) && close_to(p.y, T)) return {2, 1, {}};
    // On a rectangle so narrow that both sides are in reach, the bottom left yields to the bottom
    // right tested next. With sides at 10 and 26 and a tolerance of 20, a press at x 15 on the
    // bottom edge takes corner 2.
    if (close_to(p.x, L) && !close_to(p.x, R) && close_to(p.y, B)) return {2, 3, {}};
    if (close_to(p.x, R) && close_to(p.y, B)) return {2, 2, {}};
    // A rectangle covering the whole capture has no room to move, so a press inside it is no hit
    // and the caller starts a new rectangle.
    const bool whole = rect == TweakCropRect{0, 0, W, H};
    if (p.x >= L && p.x <= R && p.y >= T && p.y <= B && !whole) return {1, 0, p};
    return {};
}

// Must run before the change it protects, since it copies the state as it stands. Past the limit
// the oldest snapshot goes.
void tweak_push_undo(TweakTab& tab) {
    tab.undo_stack.push_back(TweakUndoSnapshot{tab.annotations, tab.crop, tab.next_step});
    if (tab.undo_stack.size() > TWEAK_UNDO_LIMIT) tab.undo_stack.erase(tab.undo_stack.begin());
}

// For operations that took a snapshot in advance and then changed nothing; it must still be the
// newest entry when this is called.
void tweak_drop_last_undo(TweakTab& tab) {
    if (!tab.undo_stack.empty()) tab.undo_stack.pop_back();
}

// Returns whether a step was taken back, so the caller knows to rebuild the preview. The step is
// removed from the stack and not kept for redoing.
bool tweak_undo(TweakTab& tab) {
    // A running drawing or drag owns the newest snapshot and refers to an entry of the current
    // list, so undo waits until it ends. A handle kind of 255 means no drag.
    if (tab.drawing || tab.annotation_drag.handle_kind != 255) return false;
    if (tab.undo_stack.empty()) return false;
    TweakUndoSnapshot snap = std::move(tab.undo_stack.back());
    tab.undo_stack.pop_back();
    tab.annotations = std::move(snap.annotations);
    tab.next_step = snap.next_step;
    // Goes through tweak_apply_crop so that the cropped picture is cut again where the crop
    // differs; it compares with tab.crop, which must still hold the current value here.
    tweak_apply_crop(tab, snap.crop);
    // The saved indices may point at other entries of the restored list, so typing, selection and
    // hover are all ended.
    tab.caption_typing = false;
    tab.has_selection = false;
    tab.has_hover = false;
    tab.caption_before_edit.reset();
    return true;
}

// Keeps tab.crop and the cut-out tab.cropped in step. A missing request and one covering the whole
// capture both mean no crop, and a request equal to the present state returns before anything is
// marked for rendering.
void tweak_apply_crop(TweakTab& tab, const std::optional<TweakCropRect>& request) {
    const std::uint32_t W = tab.capture.width, H = tab.capture.height;
    const TweakCropRect whole{0, 0, W, H};
    if (!request || *request == whole) {
        if (!tab.crop) return;
        tab.crop.reset();
        tab.cropped.reset();
    } else {
        if (tab.crop && *tab.crop == *request) return;
        tab.crop = *request;
        // The copy is kept within the capture: x is limited to W first, so W - x cannot wrap. With
        // W 100, a request at 90 that is 20 wide copies 10 columns.
        const std::uint32_t x = std::min(request->x, W), y = std::min(request->y, H);
        const std::uint32_t w = std::min(W - x, request->width), h = std::min(H - y, request->height);
        // Copied row by row, four bytes a pixel, because the rows of the cut are not contiguous in
        // the capture.
        RgbaImage cut(w, h);
        for (std::uint32_t row = 0; row < h; ++row)
            std::copy_n(tab.capture.at(x, y + row), std::size_t(w) * 4, cut.row(row));
        tab.cropped = std::move(cut);
    }
    tab.needs_render = true;
    tab.render_cache.reset();
}

void tweak_release_mouse_capture(TweakState& s) {
    if (s.drag_target == CROP_DRAG_NONE) return;
    // Cleared before ReleaseCapture, which sends WM_CAPTURECHANGED at once; its handler then finds
    // no crop drag to end.
    s.drag_target = CROP_DRAG_NONE;
    s.repaint_pending = true;
    // Only an editor's own capture: after WM_CAPTURECHANGED another window may hold it.
    if (HWND holder = GetCapture(); holder && window_class_name(holder) == "quillcast_tweak") ReleaseCapture();
}

bool tweak_release_drag_capture(TweakState& s) {
    // Read first, because the release below clears the drag target and sets the pending flag.
    const bool due = s.drag_target != CROP_DRAG_NONE || s.repaint_pending;
    tweak_release_mouse_capture(s);
    s.repaint_pending = false;
    return due;
}

namespace {

// Leaves crop editing; the preview goes back from the whole capture to the cropped view.
void end_crop_editing(TweakState& s, TweakTab& tab) {
    tab.crop_editing = false;
    tweak_release_mouse_capture(s);
}

// With a crop, leaving the editor switches the preview from the whole capture to the cut, so the
// old render no longer fits even if the crop itself did not change. Without one the picture is the
// same before and after.
void after_crop_editing(TweakTab& tab) {
    if (tab.crop) {
        tab.needs_render = true;
        tab.render_cache.reset();
    }
}

}  // namespace

// Takes an undo snapshot only if the edited rectangle differs from the current crop, so confirming
// without a change adds no step.
void tweak_commit_crop(TweakState& s) {
    TweakTab* tab = s.active();
    if (!tab || !tab->crop_editing) return;
    end_crop_editing(s, *tab);
    const TweakCropRect whole{0, 0, tab->capture.width, tab->capture.height};
    // The whole capture is stored as no crop at all, so it is compared separately.
    if (tab->crop_edit_rect == whole) {
        if (tab->crop) {
            tweak_push_undo(*tab);
            tweak_apply_crop(*tab, std::nullopt);
        }
    } else if (!tab->crop || *tab->crop != tab->crop_edit_rect) {
        tweak_push_undo(*tab);
        tweak_apply_crop(*tab, tab->crop_edit_rect);
    }
    after_crop_editing(*tab);
}

// Leaves tab.crop as it was before editing; the edited rectangle is not applied.
void tweak_cancel_crop_edit(TweakState& s) {
    TweakTab* tab = s.active();
    if (!tab || !tab->crop_editing) return;
    end_crop_editing(s, *tab);
    after_crop_editing(*tab);
}

void tweak_set_padding_from_slider(HWND hwnd, TweakState& s, std::int32_t x) {
    TweakTab* tab = s.active();
    if (!tab) return;
    // Maps the track to 0.015..0.18; the middle gives 0.0975.
    const float value = 0.015f + 0.165f * slider_fraction(s.padding_slider, x);
    if (value == tab->padding) return;
    tab->padding = value;
    refresh(hwnd, s);
}

namespace {

// A caption slider: the editor's value for new captions, and the caption being worked on.
void set_caption_value(HWND hwnd, TweakState& s, const RECT& slider, std::int32_t x, float lo, float span,
                       float& editor_value, float Annotation::*field) {
    TweakTab* tab = s.active();
    if (!tab) return;
    // The editor's value is set even without a caption to change, and the next caption is created
    // with it. No undo step is taken here, as this runs for every move of a drag; the press takes
    // it.
    editor_value = lo + span * slider_fraction(slider, x);
    if (Annotation* caption = caption_target(*tab)) caption->*field = editor_value;
    refresh(hwnd, s);
}

}  // namespace

// The range is 0.7 to 3.4.
void tweak_set_caption_size_from_slider(HWND hwnd, TweakState& s, std::int32_t x) {
    set_caption_value(hwnd, s, s.caption_size_slider, x, 0.7f, 2.7f, s.caption_size, &Annotation::size);
}

// The range is 0.2 to 0.95.
void tweak_set_caption_backdrop_from_slider(HWND hwnd, TweakState& s, std::int32_t x) {
    set_caption_value(hwnd, s, s.backdrop_slider, x, 0.2f, 0.75f, s.backdrop_opacity, &Annotation::backdrop_opacity);
}

// Ends typing and removes the caption if no text is left. It does not rebuild the preview; callers
// do that.
void tweak_commit_caption_edit(TweakState& s) {
    TweakTab* tab = s.active();
    if (!tab || !tab->caption_typing) return;
    tab->caption_typing = false;
    const std::size_t i = tab->caption_index;
    if (i < tab->annotations.size()) {
        const auto* text = std::get_if<Annotation::Text>(&tab->annotations[i].shape);
        if (text && text->text.empty()) {
            tab->annotations.erase(tab->annotations.begin() + std::ptrdiff_t(i));
            // Removing an entry shifts those after it, so stored indices cannot be kept.
            tab->has_selection = false;
            tab->has_hover = false;
            // A new caption left empty leaves no undo step; an emptied old one can be undone.
            if (!tab->caption_before_edit) tweak_drop_last_undo(*tab);
            tab->caption_before_edit.reset();
            return;
        }
    }
    tab->caption_before_edit.reset();
    // With a tool still active the next press places something new, so the caption does not stay
    // selected.
    if (s.tool_active) tab->has_selection = false;
}

// Copy 1 serves while the padding slider is dragged; for other drags copy 0 is already showing and
// nothing happens.
void tweak_reset_preview_zoom(HWND hwnd, TweakState& s) {
    TweakTab* tab = s.active();
    if (!tab || tab->preview_copy != 1) return;
    tab->preview_copy = 0;
    refresh(hwnd, s);
}

// Crop and slider drags are held by the editor, the remaining gestures by the active tab, so the
// first two are tested even without a tab.
bool tweak_gesture_active(const TweakState& s) {
    const TweakTab* tab = s.active();
    if (s.drag_target != CROP_DRAG_NONE || s.slider_drag != SLIDER_NONE) return true;
    if (!tab) return false;
    return tab->drawing || tab->annotation_drag.handle_kind != 255 ||
           (tab->select_text && tab->select_text->select_dragging);
}

// Compares the state that shapes the output with the copy from the last save. Selection, hover and
// the like are not part of it and do not count as edits.
bool tweak_tab_has_unsaved_edits(const TweakTab& tab) {
    const TweakTab::OutputState now{tab.annotations, tab.crop,    tab.matte_index,
                                    tab.aspect_index, tab.padding, tab.output_edge};
    return !(now == tab.saved_output);
}

// Must fill the same fields in the same order as the comparison above, or a freshly saved tab
// would count as edited.
void tweak_mark_output_saved(TweakTab& tab) {
    tab.saved_output = TweakTab::OutputState{tab.annotations,  tab.crop,    tab.matte_index,
                                             tab.aspect_index, tab.padding, tab.output_edge};
}

}  // namespace qc
