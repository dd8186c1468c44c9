/*
 * Keeps overlay markup in fractions of the uncropped source frame and turns it into pixels only to
 * measure or paint it. Painting starts in the two list functions, which pick one scale and drop
 * inactive items; draw_overlay_item then sends captions to draw_caption and other shapes through
 * overlay_item_annotation to draw_annotations. Bounds run the other way: sizes known in pixels,
 * such as a step's radius or a caption's mask, are converted back to source fractions, and moves
 * are limited by them. Lookups between tools, shapes and annotation kinds all read OVERLAY_TOOLS.
 */
#include "video_items.h"

#include "caption.h"

#include <algorithm>
#include <cmath>

namespace qc {

namespace {

// Floor for a crop's width or height in both directions of the pixel mapping, so a crop of zero
// size never causes a division by zero.
constexpr float TINY = 1.0f / 8388608.0f;  // 2^-23

// A NaN fails both comparisons and comes back unchanged.
float clampf(float v, float lo, float hi) noexcept { return v < lo ? lo : (v > hi ? hi : v); }

// Applied to picture sizes before they become divisors or scales, so an unset OverlayFrame (0 x 0)
// is handled as 1 x 1.
std::uint32_t at_least_one(std::uint32_t v) noexcept { return v == 0 ? 1 : v; }

}  // namespace

// Rows must stay in the numeric order of OverlayTool, because overlay_tool_row indexes by the
// tool's value. The shape codes run in another order (Pen is tool 8 but shape 2), so lookups by
// shape have to search the rows instead.
const std::array<OverlayToolRow, OVERLAY_TOOL_COUNT> OVERLAY_TOOLS = {{
    {OverlayTool::Arrow, OverlayShapeKind::Arrow, AnnotationKind::Arrow, "Arrow",
     "Drag on the preview to draw an arrow   \u00b7   Arrow stays active   \u00b7   Esc exits"},
    {OverlayTool::Line, OverlayShapeKind::Line, AnnotationKind::Line, "Line",
     "Drag on the preview to draw a line   \u00b7   Line stays active   \u00b7   Esc exits"},
    {OverlayTool::Box, OverlayShapeKind::Box, AnnotationKind::Box, "Box",
     "Drag on the preview to draw a box   \u00b7   Box stays active   \u00b7   Esc exits"},
    {OverlayTool::Oval, OverlayShapeKind::Oval, AnnotationKind::Oval, "Oval",
     "Drag on the preview to draw an oval   \u00b7   Oval stays active   \u00b7   Esc exits"},
    {OverlayTool::Mark, OverlayShapeKind::Mark, AnnotationKind::Mark, "Mark",
     "Drag on the preview to mark an area   \u00b7   Mark stays active   \u00b7   Esc exits"},
    {OverlayTool::Text, OverlayShapeKind::Text, AnnotationKind::Text, "Text",
     "Click the preview to place a caption   \u00b7   Text stays active   \u00b7   Esc exits"},
    {OverlayTool::Blur, OverlayShapeKind::Blur, AnnotationKind::Blur, "Blur",
     "Drag over anything sensitive to blur it   \u00b7   Blur stays active   \u00b7   Esc exits"},
    {OverlayTool::Step, OverlayShapeKind::Step, AnnotationKind::Step, "Step",
     "Click the preview to place the next step   \u00b7   Step stays active   \u00b7   Esc exits"},
    {OverlayTool::Pen, OverlayShapeKind::Pen, AnnotationKind::Pen, "Pen",
     "Draw on the preview   \u00b7   Pen stays active   \u00b7   Esc exits"},
}};

// Pen, Step and Text fall to the default. A new shape kind counts as not two-point until it is
// listed here.
bool OverlayShape::is_two_point() const noexcept {
    switch (kind()) {
        case OverlayShapeKind::Arrow:
        case OverlayShapeKind::Line:
        case OverlayShapeKind::Box:
        case OverlayShapeKind::Oval:
        case OverlayShapeKind::Mark:
        case OverlayShapeKind::Blur:
            return true;
        default:
            return false;
    }
}

const OverlayToolRow& overlay_tool_row(OverlayTool tool) noexcept {
    const auto i = static_cast<std::size_t>(tool);
    // A value outside the table, for example 9 cast to OverlayTool, gets the Arrow row rather than
    // reading past the end.
    return OVERLAY_TOOLS[i < OVERLAY_TOOLS.size() ? i : 0];
}

OverlayTool overlay_tool_for_shape(OverlayShapeKind kind) noexcept {
    for (const auto& row : OVERLAY_TOOLS)
        if (row.shape == kind) return row.tool;
    // Reached only for a kind that has no row; the nine declared kinds each have one.
    return OverlayTool::Arrow;
}

AnnotationKind annotation_kind_for_shape(OverlayShapeKind kind) noexcept {
    for (const auto& row : OVERLAY_TOOLS)
        if (row.shape == kind) return row.annotation;
    return AnnotationKind::Arrow;
}

float overlay_item_scale(std::uint32_t width, std::uint32_t height) noexcept {
    // A 1920 x 1080 output gives 1080 / 720 = 1.5. At 320 x 180 the ratio is 0.25 and the lower
    // limit raises it to 0.45, so markup does not shrink further on small outputs.
    return clampf(float(std::min(width, height)) / 720.0f, 0.45f, 4.0f);
}

// Subtracts the crop's origin, divides by its size and multiplies by the picture's pixels. With
// crop.x 0.25, crop.w 0.5 and a width of 1000, x = 0.5 lands on 0.25 / 0.5 * 1000 = 500. The
// result is not clamped: a point outside the crop gives a negative value or one past the picture's
// edge.
AnnotationPoint overlay_point_to_pixels(OverlayPoint p, const OverlayFrame& frame) noexcept {
    const float wf = float(at_least_one(frame.width));
    const float hf = float(at_least_one(frame.height));
    return {(p.x - frame.crop.x) / std::max(frame.crop.w, TINY) * wf,
            (p.y - frame.crop.y) / std::max(frame.crop.h, TINY) * hf};
}

OverlayBounds overlay_item_bounds(const OverlayItem& item, const OverlayFrame& frame) {
    const float wf = float(at_least_one(frame.width));
    const float hf = float(at_least_one(frame.height));
    const float k = overlay_item_scale(at_least_one(frame.width), at_least_one(frame.height));
    // The points may come in either order, since a drag can run in any direction; min and max sort
    // them per axis. Unlike steps and captions, these bounds are not cut to 0..1.
    auto two = [](OverlayPoint a, OverlayPoint b) {
        return OverlayBounds{std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)};
    };
    // The last branch takes Box, Oval, Mark and Blur through their a and b members, so a new shape
    // without those members fails to compile here until it gets its own branch.
    return std::visit(
        [&](const auto& g) -> OverlayBounds {
            using T = std::decay_t<decltype(g)>;
            if constexpr (std::is_same_v<T, OverlayShape::Arrow> || std::is_same_v<T, OverlayShape::Line>) {
                return two(g.start, g.end);
            } else if constexpr (std::is_same_v<T, OverlayShape::Pen>) {
                // Inverted bounds (x0 > x1) mark a stroke without points, as no real stroke can
                // produce them.
                if (g.points.empty()) return OverlayBounds{1, 1, 0, 0};
                OverlayBounds b{g.points[0].x, g.points[0].y, g.points[0].x, g.points[0].y};
                for (const auto& p : g.points) {
                    b.x0 = std::min(b.x0, p.x);
                    b.y0 = std::min(b.y0, p.y);
                    b.x1 = std::max(b.x1, p.x);
                    b.y1 = std::max(b.y1, p.y);
                }
                return b;
            } else if constexpr (std::is_same_v<T, OverlayShape::Step>) {
                // The radius is worked out in pixels and never falls under 9. At 1920 x 1080 and
                // size 1 it is 14 * 1.5 = 21; at the lowest scale 14 * 0.45 = 6.3 becomes 9.
                const float r = std::max(14.0f * k * item.size, 9.0f);
                // Pixels go back to source fractions by the share of the source that the crop
                // shows. A radius of 21 on an uncropped width of 1920 is about 0.011; with crop.w
                // 0.5 it is half that. Each axis is converted on its own, so a round badge usually
                // has unequal rx and ry.
                const float rx = frame.crop.w * r / wf;
                const float ry = frame.crop.h * r / hf;
                return OverlayBounds{std::max(g.center.x - rx, 0.0f), std::max(g.center.y - ry, 0.0f),
                                     std::min(g.center.x + rx, 1.0f), std::min(g.center.y + ry, 1.0f)};
            } else if constexpr (std::is_same_v<T, OverlayShape::Text>) {
                float ex = 0.04f;
                float ey = 0.035f * item.size;
                if (!g.text.empty()) {
                    // Measures the rendered text itself, using the scale of this frame's size. The
                    // box or shadow around the text is not part of these bounds;
                    // overlay_caption_anchor_inside takes it into account through caption_reach.
                    if (auto mask = make_text_mask(g.text, caption_font_height(k, item.size))) {
                        ex = frame.crop.w * float(mask->width) / wf;
                        ey = frame.crop.h * float(mask->height) / hf;
                    }
                }
                return OverlayBounds{std::max(g.anchor.x, 0.0f), std::max(g.anchor.y, 0.0f),
                                     std::min(g.anchor.x + ex, 1.0f), std::min(g.anchor.y + ey, 1.0f)};
            } else {
                return two(g.a, g.b);
            }
        },
        item.shape.geometry);
}

OverlayPoint overlay_caption_anchor_inside(const OverlayItem& item, const OverlayFrame& frame) {
    const auto* text = std::get_if<OverlayShape::Text>(&item.shape.geometry);
    // An item that is not a caption gives (0, 0), and an empty caption keeps its anchor since
    // there is no text to fit.
    if (!text || text->text.empty()) return text ? text->anchor : OverlayPoint{};
    const float wf = float(at_least_one(frame.width));
    const float hf = float(at_least_one(frame.height));
    const float k = overlay_item_scale(at_least_one(frame.width), at_least_one(frame.height));
    const auto mask = make_text_mask(text->text, caption_font_height(k, item.size));
    if (!mask) return text->anchor;
    const AnnotationPoint at = overlay_point_to_pixels(text->anchor, frame);
    const auto [x, y] = caption_origin_inside(at.x, at.y, mask->width, mask->height,
                                              caption_reach(k, item.size, item.boxed), at_least_one(frame.width),
                                              at_least_one(frame.height));
    // Exact comparison on purpose: when nothing had to move, the stored anchor is returned as it
    // is, without the rounding a trip to pixels and back could add.
    if (x == at.x && y == at.y) return text->anchor;
    // Inverse of overlay_point_to_pixels and needs the same TINY floor, or the two mappings would
    // disagree for a very small crop.
    return OverlayPoint{frame.crop.x + x / wf * std::max(frame.crop.w, TINY),
                        frame.crop.y + y / hf * std::max(frame.crop.h, TINY)};
}

OverlayDelta move_overlay_item(OverlayItem& item, float dx, float dy, const OverlayFrame& frame) {
    const OverlayBounds b = overlay_item_bounds(item, frame);
    // Written as max/min rather than a clamp so that bounds wider than the frame never
    // make the lower limit pass the upper one.
    const OverlayDelta d{std::max(std::min(dx, 1.0f - b.x1), -b.x0), std::max(std::min(dy, 1.0f - b.y1), -b.y0)};
    auto shift = [&](OverlayPoint& p) {
        p.x += d.dx;
        p.y += d.dy;
    };
    // Every point gets the same delta, so the shape keeps its form and size; limiting points one
    // by one would distort it at the frame's edge.
    std::visit(
        [&](auto& g) {
            using T = std::decay_t<decltype(g)>;
            if constexpr (std::is_same_v<T, OverlayShape::Arrow> || std::is_same_v<T, OverlayShape::Line>) {
                shift(g.start);
                shift(g.end);
            } else if constexpr (std::is_same_v<T, OverlayShape::Pen>) {
                for (auto& p : g.points) shift(p);
            } else if constexpr (std::is_same_v<T, OverlayShape::Step>) {
                shift(g.center);
            } else if constexpr (std::is_same_v<T, OverlayShape::Text>) {
                shift(g.anchor);
            } else {
                shift(g.a);
                shift(g.b);
            }
        },
        item.shape.geometry);
    return d;
}

std::optional<Annotation> overlay_item_annotation(const OverlayItem& item, const OverlayFrame& frame) {
    auto px = [&](OverlayPoint p) { return overlay_point_to_pixels(p, frame); };
    Annotation a;
    // Limited while still 64 bits wide, so a large index becomes 3 instead of being narrowed
    // first.
    a.color = std::min<std::uint64_t>(item.colour, 3);
    a.size = item.size;
    a.backdrop_opacity = item.box_opacity;
    a.backdrop = item.boxed ? 1 : 0;
    bool caption = false;
    std::visit(
        [&](const auto& g) {
            using T = std::decay_t<decltype(g)>;
            if constexpr (std::is_same_v<T, OverlayShape::Arrow>) {
                a.shape = Annotation::Arrow{px(g.start), px(g.end)};
            } else if constexpr (std::is_same_v<T, OverlayShape::Line>) {
                a.shape = Annotation::Line{px(g.start), px(g.end)};
            } else if constexpr (std::is_same_v<T, OverlayShape::Pen>) {
                Annotation::Pen pen;
                pen.points.reserve(g.points.size());
                for (const auto& p : g.points) pen.points.push_back(px(p));
                a.shape = std::move(pen);
            } else if constexpr (std::is_same_v<T, OverlayShape::Box>) {
                a.shape = Annotation::Box{px(g.a), px(g.b)};
            } else if constexpr (std::is_same_v<T, OverlayShape::Oval>) {
                a.shape = Annotation::Oval{px(g.a), px(g.b)};
            } else if constexpr (std::is_same_v<T, OverlayShape::Mark>) {
                a.shape = Annotation::Mark{px(g.a), px(g.b)};
            } else if constexpr (std::is_same_v<T, OverlayShape::Step>) {
                a.shape = Annotation::Step{px(g.center), g.number};
            } else if constexpr (std::is_same_v<T, OverlayShape::Blur>) {
                a.shape = Annotation::Blur{px(g.a), px(g.b)};
            } else {
                // The visitor cannot return from the outer function, so a flag carries the result
                // out. Any new shape without its own branch would also end up here and be treated
                // as a caption.
                caption = true;
            }
        },
        item.shape.geometry);
    if (caption) return std::nullopt;
    return a;
}

void draw_overlay_item(RgbaImage& target, const OverlayItem& item, const OverlayFrame& frame, float ox, float oy,
                       float scale) {
    // Captions must be handled before the conversion below, which yields nothing for them.
    if (const auto* text = std::get_if<OverlayShape::Text>(&item.shape.geometry)) {
        const AnnotationPoint at = overlay_point_to_pixels(text->anchor, frame);
        draw_caption(target, at.x, at.y, text->text,
                     CaptionStyle{item.colour, ox, oy, item.size, scale, item.box_opacity,
                                  std::uint8_t(item.boxed ? 1 : 0)});
        return;
    }
    if (auto a = overlay_item_annotation(item, frame))
        draw_annotations(target, std::span<const Annotation>(&*a, 1), 1.0f, scale, ox, oy);
}

// The limits of overlay_item_scale apply to the output's size, and the result is then reduced to
// the preview. For a 1920 x 1080 output shown at 320 x 180 this gives 1/6 * 1.5 = 0.25, where the
// preview's own size would give 0.45 and draw markup too large.
float overlay_preview_scale(const OverlayFrame& frame, std::uint32_t output_width,
                            std::uint32_t output_height) noexcept {
    const float ow = float(at_least_one(output_width));
    const float oh = float(at_least_one(output_height));
    return std::min(float(at_least_one(frame.width)) / ow, float(at_least_one(frame.height)) / oh) *
           overlay_item_scale(at_least_one(output_width), at_least_one(output_height));
}

void draw_overlay_items_at(RgbaImage& target, std::span<const OverlayItem> items, std::int64_t t,
                           std::optional<std::size_t> skip, const OverlayFrame& frame, std::uint32_t output_width,
                           std::uint32_t output_height, float ox, float oy) {
    const float scale = overlay_preview_scale(frame, output_width, output_height);
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The index counts positions in the full list, inactive items included. Items are painted
        // in list order, so later ones land over earlier ones.
        if (skip && *skip == i) continue;
        if (items[i].active_at(t)) draw_overlay_item(target, items[i], frame, ox, oy, scale);
    }
}

void draw_overlay_items_on_frame(RgbaImage& target, std::span<const OverlayItem> items, std::int64_t t,
                                 const OverlayFrame& frame, float ox, float oy) {
    // The frame is the output here, so this equals overlay_preview_scale with both sizes the same:
    // the ratio is 1 and only the item scale remains.
    const float scale = overlay_item_scale(at_least_one(frame.width), at_least_one(frame.height));
    for (const auto& item : items)
        if (item.active_at(t)) draw_overlay_item(target, item, frame, ox, oy, scale);
}

}  // namespace qc
