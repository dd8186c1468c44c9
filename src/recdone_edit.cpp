// The video editor's editing model: trim, playhead, speed sections, crop, sliders,
// tools and items, caption typing, undo and deletion, as operations on the state.
#include "recdone.h"

#include "ink.h"

#include "text.h"

#include <algorithm>
#include <cmath>

namespace qc {

namespace {

// Smallest half axis the oval hit test accepts, so that a flat oval does not divide by zero.
constexpr float TINY = 1.0f / 8388608.0f;  // 2^-23

// Maps a client x to 0..1 along the track and pins positions past either end. With left 100 and
// right 300, x = 150 gives 0.25. A track of zero width counts as one pixel wide, which keeps the
// division defined.
float slider_fraction(const RECT& r, int x) noexcept {
    return clamp01(float(x - r.left) / float(std::max<LONG>(r.right - r.left, 1)));
}

// When lo is above hi the result is lo. std::clamp leaves that case undefined, so the two are not
// interchangeable here.
std::int64_t clamp64(std::int64_t v, std::int64_t lo, std::int64_t hi) noexcept { return std::max(lo, std::min(v, hi)); }

// A section's room between its neighbours and the trim range.
struct Room {
    std::int64_t lo, hi;
};
// Looks only at the direct neighbours, so it depends on the sections being sorted by start and not
// overlapping. The trim handles move without touching sections, so hi can end up below lo; callers
// test the width before using the room. The index must be valid.
Room section_room(const VideoEditorState& s, std::size_t i) noexcept {
    Room r{s.trim_start, s.trim_end};
    if (i > 0) r.lo = std::max(r.lo, s.sections[i - 1].end);
    if (i + 1 < s.sections.size()) r.hi = std::min(r.hi, s.sections[i + 1].start);
    return r;
}

// Gives null for no selection and also for an index past the end of the list. The pointer goes
// into the items vector, so it must not be held across a push or an erase.
OverlayItem* selected(VideoEditorState& s) noexcept {
    return s.selected_item && *s.selected_item < s.items.size() ? &s.items[*s.selected_item] : nullptr;
}

float distance_to_segment(OverlayPoint p, OverlayPoint a, OverlayPoint b) noexcept {
    return segment_distance({p.x, p.y}, {a.x, a.y}, {b.x, b.y});
}

bool inside_grown(const OverlayBounds& b, OverlayPoint p, float m) noexcept {
    return p.x >= b.x0 - m && p.x <= b.x1 + m && p.y >= b.y0 - m && p.y <= b.y1 + m;
}

// The two points of a two-point shape.
std::optional<std::pair<OverlayPoint, OverlayPoint>> end_points(const OverlayShape& shape) {
    return std::visit(
        [](const auto& g) -> std::optional<std::pair<OverlayPoint, OverlayPoint>> {
            using T = std::decay_t<decltype(g)>;
            // Pen, Step and Text have no pair of ends. For them the empty result means no endpoint
            // handles and no span to measure.
            if constexpr (std::is_same_v<T, OverlayShape::Arrow> || std::is_same_v<T, OverlayShape::Line>)
                return std::pair{g.start, g.end};
            else if constexpr (std::is_same_v<T, OverlayShape::Box> || std::is_same_v<T, OverlayShape::Oval> ||
                               std::is_same_v<T, OverlayShape::Mark> || std::is_same_v<T, OverlayShape::Blur>)
                return std::pair{g.a, g.b};
            else
                return std::nullopt;
        },
        shape.geometry);
}

// Pairs the crop on show with the cropped output size, which is the frame the hit tests and
// caption placement below measure against.
OverlayFrame output_frame(const VideoEditorState& s) {
    const FrameSize out = recdone_cropped_size(s);
    return OverlayFrame{recdone_shown_crop(s), out.width, out.height};
}

// A point of the full frame in output pixels of the cropped frame.
OverlayPoint in_output_pixels(OverlayPoint p, const OverlayFrame& f) noexcept {
    const AnnotationPoint px = overlay_point_to_pixels(p, f);
    return {px.x, px.y};
}

}  // namespace

const char* speed_hint_text() noexcept { return SPEED_HINT_TEXT; }

// Atomic, so ids stay distinct when several threads ask at once. Counting starts at 1.
std::uint64_t next_export_id() noexcept {
    static std::atomic<std::uint64_t> counter{1};
    return counter.fetch_add(1);
}

// ---- Trim, playhead, sections ----

void recdone_drag_trim_handle(VideoEditorState& s, std::uint8_t end, int x) {
    const std::int64_t t = recdone_timeline_time(s, x);
    if (end) {
        // The recording's length is applied last, so it wins over the shortest trim when the two
        // conflict.
        s.trim_end = std::min(std::max(t, s.trim_start + SHORTEST_TRIM), s.duration);
    } else {
        s.trim_start = std::min(t, s.trim_end - SHORTEST_TRIM);
        // Also catches the negative start that results when the trim end lies closer to zero than
        // the shortest trim.
        if (s.trim_start < 1) s.trim_start = 0;
    }
}

void recdone_scrub_playhead(VideoEditorState& s, int x) {
    // The new time reaches the two calls below only through the state, so it has to be stored
    // first.
    s.playhead = recdone_timeline_time(s, x);
    recdone_show_scrub_frame(s);
    recdone_request_scrub_frame(s);
}

// Places a new section as near to t as its gap allows and returns its index, or nothing when the
// gap is too short. Indices of later sections move up by one. No undo entry is made here.
std::optional<std::size_t> recdone_insert_section(VideoEditorState& s, std::int64_t t) {
    // Finds the first section starting at or after t. Inserting at that position is what keeps the
    // list sorted.
    std::size_t b = 0;
    while (b < s.sections.size() && s.sections[b].start < t) ++b;
    std::int64_t lo = s.trim_start, hi = s.trim_end;
    // If t falls inside the previous section, the gap begins at that section's end, so the new one
    // lands right after it rather than overlapping.
    if (b > 0) lo = std::max(lo, s.sections[b - 1].end);
    if (b < s.sections.size()) hi = std::min(hi, s.sections[b].start);
    if (hi - lo < NEW_SECTION_LENGTH) return std::nullopt;
    // Slides the section left when t is too near the end of the gap. In a gap of 10 to 20 with a
    // length of 4, t = 18 gives 16 to 20.
    const std::int64_t start = clamp64(t, lo, hi - NEW_SECTION_LENGTH);
    s.sections.insert(s.sections.begin() + std::ptrdiff_t(b), SpeedSection{start, start + NEW_SECTION_LENGTH, NEW_SECTION_SPEED});
    return b;
}

void recdone_drag_section_edge(VideoEditorState& s, std::size_t index, std::uint8_t end, int x) {
    if (index >= s.sections.size()) return;
    const Room room = section_room(s, index);
    // Too little room leaves the section as it is. Past this test the lower bound of each clamp
    // below cannot exceed its upper bound.
    if (room.hi - room.lo < SHORTEST_TRIM) return;
    SpeedSection& sec = s.sections[index];
    // Brings the section back inside its room first, since the trim range may have moved across
    // it. The edge that is not being dragged then serves as a valid limit for the one that is.
    sec.start = clamp64(sec.start, room.lo, room.hi - SHORTEST_TRIM);
    sec.end = clamp64(sec.end, sec.start + SHORTEST_TRIM, room.hi);
    const std::int64_t t = recdone_timeline_time(s, x);
    if (end) {
        sec.end = clamp64(t, sec.start + SHORTEST_TRIM, room.hi);
        // The playhead follows the dragged edge, so the frame shown belongs to the new boundary.
        s.playhead = sec.end;
    } else {
        sec.start = clamp64(t, room.lo, sec.end - SHORTEST_TRIM);
        s.playhead = sec.start;
    }
    recdone_show_scrub_frame(s);
}

// Spans the section between a fixed anchor time and the pointer. The pointer may cross the anchor,
// in which case start and end swap roles. Both ends are kept inside the section's room.
void recdone_stretch_section(VideoEditorState& s, std::size_t index, std::int64_t anchor, int x) {
    if (index >= s.sections.size()) return;
    const Room room = section_room(s, index);
    if (room.hi - room.lo < SHORTEST_TRIM) return;
    const std::int64_t t = recdone_timeline_time(s, x);
    std::int64_t e = clamp64(std::max(anchor, t), room.lo, room.hi);
    std::int64_t o = clamp64(std::min(anchor, t), room.lo, room.hi);
    // Widens a too short span to the right if it fits, otherwise to the left. In a room of 0 to
    // 100 with a shortest length of 10, anchor 95 and pointer 97 give 87 to 97, because 105 would
    // pass the room's end.
    if (e - o < SHORTEST_TRIM) {
        if (o + SHORTEST_TRIM <= room.hi) e = o + SHORTEST_TRIM;
        else o = std::max(room.lo, e - SHORTEST_TRIM);
    }
    s.sections[index].start = o;
    s.sections[index].end = e;
    // The pointer's time can lie outside the room, so the playhead is held within the section.
    s.playhead = clamp64(t, o, e);
    recdone_show_scrub_frame(s);
}

// Only the top strip of the timeline, 22 units before scaling, responds to sections. Both ends are
// inclusive, so a time shared by two touching sections goes to the earlier one.
std::optional<std::size_t> recdone_hit_speed_section(const VideoEditorState& s, int x, int y) {
    const RECT& tl = s.layout.timeline_rect;
    if (y < tl.top || y > tl.top + scaled_px(22, s.scale) || s.duration <= 0) return std::nullopt;
    const std::int64_t t = recdone_timeline_time(s, x);
    for (std::size_t i = 0; i < s.sections.size(); ++i)
        if (s.sections[i].start <= t && t <= s.sections[i].end) return i;
    return std::nullopt;
}

// ---- Sliders ----

void recdone_drag_padding(VideoEditorState& s, int x) {
    // The slider covers 0.015 to 0.18.
    s.padding = 0.015f + 0.165f * slider_fraction(s.layout.padding_slider, x);
    recdone_rebuild_preview(s);
}

// Covers 0.7 to 3.4. The value is kept for captions made later and is also written to the selected
// item if that is a caption; other selected shapes keep their size.
void recdone_drag_caption_size(VideoEditorState& s, int x) {
    s.caption_size = 0.7f + 2.7f * slider_fraction(s.layout.caption_size_slider, x);
    if (OverlayItem* item = selected(s); item && item->is_caption()) item->size = s.caption_size;
    recdone_rebuild_preview(s);
}

void recdone_drag_box_opacity(VideoEditorState& s, int x) {
    // Covers 0.2 to 0.95, so a box is neither invisible nor fully opaque from this slider.
    s.caption_box_opacity = 0.2f + 0.75f * slider_fraction(s.layout.box_opacity_slider, x);
    if (OverlayItem* item = selected(s); item && item->is_caption()) item->box_opacity = s.caption_box_opacity;
    recdone_rebuild_preview(s);
}

// ---- Crop ----

void recdone_end_crop_drag(VideoEditorState& s) {
    // Without this guard, a call with no crop drag running would release a mouse capture taken for
    // something else.
    if (!s.crop_drag) return;
    // Cleared before ReleaseCapture, which sends WM_CAPTURECHANGED to the window losing the
    // capture. A nested call from that message then stops at the guard above.
    s.crop_drag.reset();
    s.swallow_click = true;
    ReleaseCapture();
}

void recdone_enter_crop_mode(VideoEditorState& s) {
    // Comes before the selection is cleared, because committing a caption selects the item it
    // wrote.
    recdone_commit_caption(s);
    s.selected_item.reset();
    s.tool.reset();
    s.panel_open = false;
    recdone_end_crop_drag(s);
    s.crop_mode = true;
    // Crop mode starts from the current crop but edits this copy. s.crop changes only when the
    // crop is applied, so cancelling has nothing to restore.
    s.pending_crop = s.crop;
    recdone_rebuild_preview(s);
    recdone_refresh_filmstrip(s);
}

void recdone_apply_crop(VideoEditorState& s) {
    if (!s.crop_mode) return;
    s.crop_mode = false;
    recdone_end_crop_drag(s);
    // An unchanged crop makes no undo entry. Otherwise the snapshot is taken before the
    // assignment, so it holds the old crop.
    if (!(s.pending_crop == s.crop)) {
        recdone_push_undo(s);
        s.crop = s.pending_crop;
    }
    recdone_rebuild_preview(s);
    recdone_refresh_filmstrip(s);
}

void recdone_cancel_crop_mode(VideoEditorState& s) {
    if (!s.crop_mode) return;
    s.crop_mode = false;
    recdone_end_crop_drag(s);
    recdone_rebuild_preview(s);
    recdone_refresh_filmstrip(s);
}

// Corners are numbered clockwise from the top left: 0 top left, 1 top right, 2 bottom right, 3
// bottom left. resize_crop_rect depends on this order. Tolerances are given per axis because equal
// fractions of width and height are different pixel distances unless the frame is square. Where
// corners overlap, the lowest number wins.
std::optional<std::uint8_t> recdone_hit_crop_handle(const CropRect& r, OverlayPoint p, float tolerance_x,
                                                    float tolerance_y) noexcept {
    const OverlayPoint corners[4] = {{r.x, r.y}, {r.x + r.w, r.y}, {r.x + r.w, r.y + r.h}, {r.x, r.y + r.h}};
    for (std::uint8_t i = 0; i < 4; ++i)
        if (std::fabs(p.x - corners[i].x) <= tolerance_x && std::fabs(p.y - corners[i].y) <= tolerance_y) return i;
    return std::nullopt;
}

// Accepts the two points in any order and clamps them to the frame.
CropRect crop_rect_from_drag(OverlayPoint a, OverlayPoint b) noexcept {
    auto axis = [](float p, float q, float& origin, float& side) {
        const float lo = clamp01(std::min(p, q)), hi = clamp01(std::max(p, q));
        // Enlarges a side that is too small, then shifts its origin back so it stays in the frame.
        // With a smallest side of 0.1, points at 0.98 and 1.0 give origin 0.9 and side 0.1.
        side = std::max(hi - lo, SMALLEST_CROP_SIDE);
        origin = std::min(lo, 1.0f - side);
    };
    CropRect r;
    axis(a.x, b.x, r.x, r.w);
    axis(a.y, b.y, r.y, r.h);
    return r;
}

CropRect move_crop_rect(const CropRect& r, OverlayPoint delta) noexcept {
    CropRect m = r;
    // The outer max keeps the upper bound from going negative through rounding or an oversized
    // rectangle, since std::clamp needs ordered bounds. The size is never changed by a move.
    m.x = std::clamp(r.x + delta.x, 0.0f, std::max(1.0f - r.w, 0.0f));
    m.y = std::clamp(r.y + delta.y, 0.0f, std::max(1.0f - r.h, 0.0f));
    return m;
}

std::pair<CropRect, std::uint8_t> resize_crop_rect(const CropRect& r, std::uint8_t handle, OverlayPoint p) noexcept {
    const OverlayPoint corners[4] = {{r.x, r.y}, {r.x + r.w, r.y}, {r.x + r.w, r.y + r.h}, {r.x, r.y + r.h}};
    // Flipping bit 1 gives the opposite corner: 0 pairs with 2 and 1 with 3. That corner stays put
    // while the held one moves.
    const OverlayPoint fixed = corners[(handle ^ 2) & 3];
    const bool right = p.x > fixed.x, below = p.y > fixed.y;
    // The held corner changes when the pointer crosses the fixed one. Dragging corner 2 above and
    // to the left of corner 0 returns 0, and the caller must pass that number next time or the
    // wrong corner becomes the fixed one.
    const std::uint8_t held = right ? (below ? 2 : 1) : (below ? 3 : 0);
    return {crop_rect_from_drag(fixed, p), held};
}

// ---- Tools and items ----

void recdone_cancel_caption(VideoEditorState& s) { s.caption_typing = CaptionTyping{}; }

// Choosing the active tool again switches it off. In either case playback stops and a caption
// still being typed is discarded, not committed.
void recdone_select_tool(VideoEditorState& s, OverlayTool tool) {
    recdone_stop_playback(s);
    recdone_cancel_caption(s);
    s.selected_section.reset();
    s.add_speed_mode = false;
    if (s.tool == tool) {
        s.tool.reset();
        return;
    }
    s.tool = tool;
    s.selected_item.reset();
    // The text tool sets its own colour and turns the caption box on, replacing whatever was
    // chosen before.
    if (tool == OverlayTool::Text) {
        s.colour_index = 3;
        s.caption_box = true;
    }
}

void recdone_set_item_timing(VideoEditorState& s, bool three_seconds) {
    // Checked before the undo push, so a call without a selection leaves no empty undo step.
    if (!selected(s)) return;
    recdone_push_undo(s);
    OverlayItem& item = *selected(s);
    // At least 1, so the item's range is not empty even for a recording of zero length.
    const std::int64_t d = std::max<std::int64_t>(s.duration, 1);
    if (!three_seconds) {
        item.start = 0;
        item.end = d;
    } else if (s.playhead >= d) {
        // With the playhead at the very end there is no time left after it, so the item takes the
        // last three seconds instead, or the whole recording if that is shorter.
        item.start = s.duration <= THREE_SECONDS ? 0 : s.duration - THREE_SECONDS;
        item.end = d;
    } else {
        item.start = clamp64(s.playhead, 0, d);
        // Cut at the end of the recording. With the playhead one second before it, the item lasts
        // one second.
        item.end = std::min(d, item.start + THREE_SECONDS);
    }
    recdone_rebuild_preview(s);
}

// Two-point shapes begin with both ends at p and are stretched by recdone_extend_drawn_item. A
// step gets number 1 regardless of existing steps; next_step_number computes the following one.
OverlayShape new_overlay_shape(OverlayTool tool, OverlayPoint p) {
    OverlayShape shape;
    switch (tool) {
        case OverlayTool::Arrow: shape.geometry = OverlayShape::Arrow{p, p}; break;
        case OverlayTool::Line: shape.geometry = OverlayShape::Line{p, p}; break;
        case OverlayTool::Box: shape.geometry = OverlayShape::Box{p, p}; break;
        case OverlayTool::Oval: shape.geometry = OverlayShape::Oval{p, p}; break;
        case OverlayTool::Mark: shape.geometry = OverlayShape::Mark{p, p}; break;
        case OverlayTool::Blur: shape.geometry = OverlayShape::Blur{p, p}; break;
        case OverlayTool::Pen: shape.geometry = OverlayShape::Pen{{p}}; break;
        case OverlayTool::Step: shape.geometry = OverlayShape::Step{p, 1}; break;
        case OverlayTool::Text: shape.geometry = OverlayShape::Text{"", p}; break;
    }
    return shape;
}

// The item covers the whole recording and takes the current colour and size choice. The size index
// is capped at 2 before the table lookup.
OverlayItem recdone_new_item(const VideoEditorState& s, OverlayShape shape) {
    OverlayItem item;
    item.shape = std::move(shape);
    item.start = 0;
    item.end = std::max<std::int64_t>(s.duration, 1);
    item.colour = s.colour_index;
    item.size = OVERLAY_SHAPE_SIZES[std::min<std::uint64_t>(s.size_index, 2)];
    item.box_opacity = s.caption_box_opacity;
    item.boxed = false;
    return item;
}

OverlayItem recdone_caption_item(const VideoEditorState& s, std::string text, OverlayPoint anchor) {
    OverlayItem item;
    item.shape.geometry = OverlayShape::Text{std::move(text), anchor};
    item.start = 0;
    item.end = std::max<std::int64_t>(s.duration, 1);
    item.colour = s.colour_index;
    item.size = s.caption_size;
    item.box_opacity = s.caption_box_opacity;
    item.boxed = s.caption_box;
    // Placed near an edge, the text would run past the picture and be cut in the export.
    std::get<OverlayShape::Text>(item.shape.geometry).anchor = overlay_caption_anchor_inside(item, output_frame(s));
    return item;
}

// Adds on top of the others and selects the new item. It neither records undo nor rebuilds the
// preview, so the caller has to do both where they are wanted.
std::size_t recdone_push_item(VideoEditorState& s, OverlayItem item) {
    s.items.push_back(std::move(item));
    s.selected_item = s.items.size() - 1;
    return s.items.size() - 1;
}

// Continues from the highest number and does not fill gaps: steps 1 and 3 are followed by 4. At
// the largest value it stays there instead of wrapping to 0.
std::uint32_t next_step_number(const std::vector<OverlayItem>& items) noexcept {
    std::uint32_t highest = 0;
    for (const auto& item : items)
        if (const auto* step = std::get_if<OverlayShape::Step>(&item.shape.geometry))
            highest = std::max(highest, step->number);
    return highest == UINT32_MAX ? highest : highest + 1;
}

// Redraws a two-point shape from the fixed anchor to the pointer on each call, while a pen stroke
// accumulates points. Step and Text are left alone.
void recdone_extend_drawn_item(OverlayShape& shape, OverlayPoint anchor, OverlayPoint p) {
    std::visit(
        [&](auto& g) {
            using T = std::decay_t<decltype(g)>;
            if constexpr (std::is_same_v<T, OverlayShape::Arrow> || std::is_same_v<T, OverlayShape::Line>) {
                g.start = anchor;
                g.end = p;
            } else if constexpr (std::is_same_v<T, OverlayShape::Box> || std::is_same_v<T, OverlayShape::Oval> ||
                                 std::is_same_v<T, OverlayShape::Mark> || std::is_same_v<T, OverlayShape::Blur>) {
                g.a = anchor;
                g.b = p;
            } else if constexpr (std::is_same_v<T, OverlayShape::Pen>) {
                // Points closer than the spacing to the last stored one are dropped, so a slow
                // stroke does not fill the list with near duplicates.
                if (g.points.empty() || std::hypot(p.x - g.points.back().x, p.y - g.points.back().y) >= PEN_POINT_SPACING)
                    g.points.push_back(p);
            }
        },
        shape.geometry);
}

// A pen stroke is measured along its path, so a loop that ends where it began still counts as
// large. Two-point shapes use the distance between their ends. Step and Text are never too small.
bool recdone_item_too_small(const OverlayShape& shape) noexcept {
    if (const auto* pen = std::get_if<OverlayShape::Pen>(&shape.geometry)) {
        if (pen->points.size() < 2) return true;
        float length = 0;
        for (std::size_t i = 1; i < pen->points.size(); ++i)
            length += std::hypot(pen->points[i].x - pen->points[i - 1].x, pen->points[i].y - pen->points[i - 1].y);
        return length < SMALLEST_ITEM;
    }
    if (auto ends = end_points(shape))
        return std::hypot(ends->second.x - ends->first.x, ends->second.y - ends->first.y) < SMALLEST_ITEM;
    return false;
}

std::optional<std::size_t> recdone_hit_item(const VideoEditorState& s, OverlayPoint p) {
    const std::int64_t t = recdone_selection_time(s);
    const OverlayFrame frame = output_frame(s);
    const float W = float(std::max<std::uint32_t>(frame.width, 1)), H = float(std::max<std::uint32_t>(frame.height, 1));
    // Runs from the last item to the first, so where items overlap the one added latest is hit.
    for (std::size_t i = s.items.size(); i-- > 0;) {
        const OverlayItem& item = s.items[i];
        // Items outside their time range at the selection time cannot be hit.
        if (!item.active_at(t)) continue;
        const bool hit = std::visit(
            [&](const auto& g) -> bool {
                using T = std::decay_t<decltype(g)>;
                if constexpr (std::is_same_v<T, OverlayShape::Arrow> || std::is_same_v<T, OverlayShape::Line>) {
                    return distance_to_segment(p, g.start, g.end) <= LINE_HIT_TOLERANCE;
                } else if constexpr (std::is_same_v<T, OverlayShape::Pen>) {
                    for (std::size_t k = 1; k < g.points.size(); ++k)
                        if (distance_to_segment(p, g.points[k - 1], g.points[k]) <= LINE_HIT_TOLERANCE) return true;
                    return false;
                } else if constexpr (std::is_same_v<T, OverlayShape::Box>) {
                    const OverlayBounds b = overlay_item_bounds(item, frame);
                    // Needed because the edge test below measures to endless lines: a point far
                    // above the box but level with its left side would otherwise count as a hit.
                    if (!inside_grown(b, p, LINE_HIT_TOLERANCE)) return false;
                    const float edge = std::min({std::fabs(p.x - b.x0), std::fabs(p.x - b.x1), std::fabs(p.y - b.y0),
                                                 std::fabs(p.y - b.y1)});
                    // Only the outline responds, so a click in the middle of a large box reaches
                    // the items beneath it.
                    return edge <= OUTLINE_HIT_TOLERANCE;
                } else if constexpr (std::is_same_v<T, OverlayShape::Oval>) {
                    const OverlayPoint c{(g.a.x + g.b.x) / 2, (g.a.y + g.b.y) / 2};
                    const float ax = std::max(std::fabs(g.b.x - g.a.x) / 2, TINY);
                    const float ay = std::max(std::fabs(g.b.y - g.a.y) / 2, TINY);
                    // Scaled by the half axes, the outline lies at r = 1. Multiplying the
                    // difference by the shorter half axis approximates the distance: with half
                    // axes 0.3 and 0.1, a point 0.33 to the right of the centre gives r = 1.1 and
                    // 0.01. As with the box, the inside does not respond.
                    const float r = std::hypot((p.x - c.x) / ax, (p.y - c.y) / ay);
                    return std::min(ax, ay) * std::fabs(r - 1.0f) <= OUTLINE_HIT_TOLERANCE;
                } else if constexpr (std::is_same_v<T, OverlayShape::Step>) {
                    const float k = overlay_item_scale(frame.width, frame.height);
                    // A step is compared in output pixels because equal fractions of width and
                    // height would make its round area an ellipse.
                    const OverlayPoint a = in_output_pixels(p, frame), c = in_output_pixels(g.center, frame);
                    // The radius follows the item's size but does not drop below 9 pixels, so
                    // small steps stay clickable: 14 × 0.5 = 7 becomes 9 before the tolerance is
                    // added.
                    const float reach = std::max(14.0f * k * item.size, 9.0f) + LINE_HIT_TOLERANCE * std::min(W, H);
                    return std::hypot(a.x - c.x, a.y - c.y) <= reach;
                } else {
                    // Mark, Blur and Text respond over their whole area.
                    return inside_grown(overlay_item_bounds(item, frame), p, LINE_HIT_TOLERANCE);
                }
            },
            item.shape.geometry);
        if (hit) return i;
    }
    return std::nullopt;
}

// Tests only the selected item, and only while it is active. The result, 0 for the first end and 1
// for the second, is the number move_item_endpoint expects.
std::optional<std::uint8_t> recdone_hit_item_endpoint(const VideoEditorState& s, OverlayPoint p) {
    if (!s.selected_item || *s.selected_item >= s.items.size()) return std::nullopt;
    const OverlayItem& item = s.items[*s.selected_item];
    if (!item.active_at(recdone_selection_time(s))) return std::nullopt;
    const auto ends = end_points(item.shape);
    if (!ends) return std::nullopt;
    const OverlayFrame frame = output_frame(s);
    // The radius is a share of the shorter output side, so the comparison is made in pixels and
    // the handle area stays round.
    const float radius =
        ENDPOINT_HANDLE_RADIUS * float(std::min(std::max<std::uint32_t>(frame.width, 1), std::max<std::uint32_t>(frame.height, 1)));
    const OverlayPoint a = in_output_pixels(p, frame);
    const OverlayPoint handles[2] = {in_output_pixels(ends->first, frame), in_output_pixels(ends->second, frame)};
    for (std::uint8_t e = 0; e < 2; ++e)
        if (std::hypot(a.x - handles[e].x, a.y - handles[e].y) <= radius) return e;
    return std::nullopt;
}

void move_item_endpoint(OverlayShape& shape, std::uint8_t end, OverlayPoint p) {
    // Keeps the end inside the frame. Ends are not reordered when one passes the other, so the end
    // number stays valid throughout a drag.
    const OverlayPoint q{clamp01(p.x), clamp01(p.y)};
    std::visit(
        [&](auto& g) {
            using T = std::decay_t<decltype(g)>;
            if constexpr (std::is_same_v<T, OverlayShape::Arrow> || std::is_same_v<T, OverlayShape::Line>)
                (end ? g.end : g.start) = q;
            else if constexpr (std::is_same_v<T, OverlayShape::Box> || std::is_same_v<T, OverlayShape::Oval> ||
                               std::is_same_v<T, OverlayShape::Mark> || std::is_same_v<T, OverlayShape::Blur>)
                (end ? g.b : g.a) = q;
        },
        shape.geometry);
}

// Turns a stored size back into the index recdone_new_item uses for OVERLAY_SHAPE_SIZES, so the
// limits must fit that table. Both limits belong to the middle: 0.91 and 1.17 give 1.
std::size_t size_index_for(float size) noexcept { return size < 0.91f ? 0 : (size > 1.17f ? 2 : 1); }

// Copies the item's look into the editor's current settings, so the controls show it and later
// items inherit it. Captions carry a free size, other shapes one of three steps.
void recdone_load_item_properties(VideoEditorState& s, std::size_t index) {
    if (index >= s.items.size()) return;
    const OverlayItem& item = s.items[index];
    s.colour_index = std::min<std::uint64_t>(item.colour, 3);
    if (item.is_caption()) {
        s.caption_size = item.size;
        s.caption_box = item.boxed;
        s.caption_box_opacity = item.box_opacity;
    } else {
        s.size_index = size_index_for(item.size);
    }
}

// ---- Captions ----

CaptionKey recdone_type_caption_char(VideoEditorState& s, std::uint32_t code_point) {
    // A value that is not a Unicode scalar value (half a surrogate pair, or past U+10FFFF) counts as 0.
    if ((code_point >= 0xD800 && code_point <= 0xDFFF) || code_point > 0x10FFFF) code_point = 0;
    std::string& text = s.caption_typing.text;
    if (code_point == 8) {
        if (!text.empty()) {
            // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte, so one
            // Backspace removes a whole code point. For "é", bytes C3 A9, the cut lands on C3 and
            // both go.
            std::size_t cut = text.size() - 1;
            while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
            text.erase(cut);
        }
        return CaptionKey::Continue;
    }
    // Enter only reports the wish to commit; the text stays until recdone_commit_caption takes it.
    if (code_point == 13) return CaptionKey::Commit;
    // Refuses control characters, including the 0 that stands in for invalid values.
    if (code_point < 32 || (code_point >= 127 && code_point <= 159)) return CaptionKey::Refused;
    // The limit counts characters, not bytes. Backspace and Enter are handled earlier, so they
    // still work in a full caption.
    if (utf8_length(text) >= CAPTION_MAX_CHARS) return CaptionKey::Refused;
    append_utf8(text, static_cast<char32_t>(code_point));
    return CaptionKey::Continue;
}

void recdone_commit_caption(VideoEditorState& s) {
    if (!s.caption_typing.active()) return;
    // Takes the text and clears the typing state in one step, so nothing called below sees a
    // caption still in progress.
    const CaptionTyping typing = std::exchange(s.caption_typing, CaptionTyping{});
    const std::string text(trim(typing.text));
    // Blank text ends typing without an undo step. A caption that was being edited then keeps its
    // old text.
    if (text.empty()) return;
    recdone_push_undo(s);
    // Checks that the index still names a caption. If it does not, the text is added as a new item
    // instead of overwriting something else.
    const bool editing = typing.mode == CaptionTyping::Mode::Editing && typing.index < s.items.size() &&
                         s.items[typing.index].is_caption();
    OverlayItem made = recdone_caption_item(s, text, typing.anchor);
    std::size_t index = typing.index;
    if (editing) {
        // A retyped caption keeps its time range.
        made.start = s.items[index].start;
        made.end = s.items[index].end;
        s.items[index] = std::move(made);
    } else {
        s.items.push_back(std::move(made));
        index = s.items.size() - 1;
    }
    s.selected_item = index;
    recdone_rebuild_preview(s);
}

// ---- Undo and deletion ----

void recdone_push_undo(VideoEditorState& s) {
    // Drops the oldest entries until one place is free. With a depth of 3 and three entries, the
    // first is erased and two remain before the push.
    if (s.undo_stack.size() >= UNDO_DEPTH) s.undo_stack.erase(s.undo_stack.begin(), s.undo_stack.end() - (UNDO_DEPTH - 1));
    s.undo_stack.push_back(EditSnapshot{s.items, s.sections, s.crop});
}

void recdone_undo(VideoEditorState& s) {
    // A drag in progress blocks undo, so the lists are not replaced underneath it.
    if (s.drag || s.crop_drag || s.undo_stack.empty()) return;
    EditSnapshot snap = std::move(s.undo_stack.back());
    s.undo_stack.pop_back();
    // Compared before s.crop is overwritten, and used at the end so the filmstrip is refreshed
    // only when the crop differs.
    const bool crop_changed = !(snap.crop == s.crop);
    s.items = std::move(snap.items);
    s.sections = std::move(snap.sections);
    s.crop = snap.crop;
    // Selections are indices into the lists just replaced, where they could name a different entry
    // or none.
    s.selected_item.reset();
    s.selected_section.reset();
    recdone_cancel_caption(s);
    recdone_rebuild_preview(s);
    if (crop_changed) recdone_refresh_filmstrip(s);
}

void recdone_delete_selection(VideoEditorState& s) {
    // A selected section takes precedence over a selected item, and one call deletes at most one
    // of them. The range test precedes the undo push, so an outdated index adds no undo step.
    if (s.selected_section && *s.selected_section < s.sections.size()) {
        recdone_push_undo(s);
        s.sections.erase(s.sections.begin() + std::ptrdiff_t(*s.selected_section));
        s.selected_section.reset();
        return;
    }
    if (s.selected_item && *s.selected_item < s.items.size()) {
        recdone_push_undo(s);
        s.items.erase(s.items.begin() + std::ptrdiff_t(*s.selected_item));
        // After the erase the old index would point to the following item.
        s.selected_item.reset();
        recdone_rebuild_preview(s);
    }
}

}  // namespace qc
