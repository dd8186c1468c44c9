/*
 * Paints annotations into an RgbaImage pixel by pixel. draw_annotations maps each item's points
 * into canvas pixels, derives a stroke width and colour, and picks a painter by the type the shape
 * variant holds. Lines, pens, boxes, ovals and arrow shafts all end in draw_capsule_rgb, which
 * asks capsule_row_span which columns to visit on a row; arrowheads, marks, blurs and badges run
 * their own pixel loops. The painters share only the canvas and change it in place, so an item
 * covers, or for a blur averages, what earlier items left there.
 */
#include "annotate.h"

#include "caption.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace qc {
namespace {

using Rgb = std::array<std::uint8_t, 3>;

// A position in canvas pixels, after zoom and offset; AnnotationPoint is the same pair before that
// mapping.
struct P {
    float x, y;
};

// The lowest byte comes first: 0x00332211 gives {0x11, 0x22, 0x33}. The top byte is ignored.
Rgb unpack(std::uint32_t colour) {
    return {std::uint8_t(colour & 0xFF), std::uint8_t((colour >> 8) & 0xFF), std::uint8_t((colour >> 16) & 0xFF)};
}

// floor / ceil into a 64-bit range that loops can clip safely.
std::int64_t floor_sat(float v) {
    // NaN would pass both range tests below and reach the integer cast, which is undefined for it.
    if (std::isnan(v)) return 0;
    double d = std::floor(double(v));
    // 4e18 lies well inside the 64-bit range (about 9.2e18), so the cast is defined even for
    // infinities and callers can still step past the result without overflow.
    if (d < -4e18) return std::int64_t(-4e18);
    if (d > 4e18) return std::int64_t(4e18);
    return std::int64_t(d);
}
// Same guards as floor_sat, rounding up. Callers use the result as an inclusive last index, so it
// may take in one pixel too many, which then gets zero coverage.
std::int64_t ceil_sat(float v) {
    if (std::isnan(v)) return 0;
    double d = std::ceil(double(v));
    if (d < -4e18) return std::int64_t(-4e18);
    if (d > 4e18) return std::int64_t(4e18);
    return std::int64_t(d);
}

// Column span [left, right] of the capsule's reach on the row whose centre line is yc.
// The capsule is convex, so the hull of the end-circle chords and the body's span is exact.
bool capsule_row_span(float x0, float y0, float x1, float y1, float reach, float yc, float& left, float& right) {
    // The span starts inside out, so the first part that reaches the row sets both ends, and a row
    // nothing reaches fails the final left <= right.
    left = std::numeric_limits<float>::infinity();
    right = -std::numeric_limits<float>::infinity();
    auto chord = [&](float x, float y) {
        float dy = std::fabs(yc - y);
        // Half the chord of an end circle by Pythagoras: with reach 5 and a row 3 away from the
        // centre, hw is 4.
        if (dy <= reach) {
            float hw = std::sqrt(reach * reach - dy * dy);
            left = std::min(left, x - hw);
            right = std::max(right, x + hw);
        }
    };
    chord(x0, y0);
    chord(x1, y1);
    float dx = x1 - x0, dy = y1 - y0;
    // The body's formulas divide by dy, so an almost level segment takes the else branch. That one
    // returns the full width for whatever row it is given; the caller's row limits and per-pixel
    // distance test make up for it.
    if (std::fabs(dy) > 0.001f) {
        // Body: within reach of the line across the row ...
        float len = std::sqrt(dx * dx + dy * dy);
        float t = (yc - y0) / dy;
        float cx = x0 + t * dx;
        // The reach is measured across the stroke; along a row it grows by len / |dy|. For a
        // segment (0,0) to (3,4) with reach 4, hw is 4 * 5 / 4 = 5.
        float hw = reach * len / std::fabs(dy);
        float lo = cx - hw, hi = cx + hw;
        // ... and projecting inside the segment. Bounding only by where the line crosses
        // the row would leave gaps along the edges of shallow strokes.
        float len2 = dx * dx + dy * dy;
        if (std::fabs(dx) > 1e-6f) {
            // a and b are the columns where the projection onto the segment is exactly at its
            // start and its end. For (0,0) to (3,4) and yc = 2 they are -8/3 and 17/3. A negative
            // dx swaps their order, hence the min and max below.
            float a = x0 - (yc - y0) * dy / dx;
            float b = x0 + (len2 - (yc - y0) * dy) / dx;
            lo = std::max(lo, std::min(a, b));
            hi = std::min(hi, std::max(a, b));
        } else {
            // On a vertical segment every column of the row projects to the same place, so the row
            // is wholly in or wholly out; hi below lo marks it as out.
            float proj = (yc - y0) * dy / len2;
            if (proj < 0.0f || proj > 1.0f) hi = lo - 1.0f;
        }
        // An empty body span must not touch the result: the end circles may still have set one for
        // this row.
        if (lo <= hi) {
            left = std::min(left, lo);
            right = std::max(right, hi);
        }
    } else {
        left = std::min(left, std::min(x0, x1) - reach);
        right = std::max(right, std::max(x0, x1) + reach);
    }
    return left <= right;
}

void draw_capsule_rgb(RgbaImage& canvas, float x0, float y0, float x1, float y1, float width, const Rgb& colour) {
    if (canvas.empty()) return;
    const float half = width / 2.0f;
    // Coverage below reaches zero at half + 0.5 from the segment; the further quarter pixel is
    // margin for rounding in the span. Width 4 gives half 2, coverage up to 2.5 and reach 2.75.
    const float reach = half + 0.75f;
    const std::int64_t row_first = std::max<std::int64_t>(floor_sat(std::min(y0, y1) - reach), 0);
    const std::int64_t row_last = std::min<std::int64_t>(ceil_sat(std::max(y0, y1) + reach), canvas.height - 1);
    const float dx = x1 - x0, dy = y1 - y0;
    // The floor keeps the division defined when both ends coincide; t is then 0 and the stroke
    // becomes a round dot.
    const float len2 = std::max(dx * dx + dy * dy, 0.000001f);
    for (std::int64_t row = row_first; row <= row_last; ++row) {
        const float yc = float(row) + 0.5f;
        float left, right;
        if (!capsule_row_span(x0, y0, x1, y1, reach, yc, left, right)) continue;
        const std::int64_t col_first = std::max<std::int64_t>(floor_sat(left), 0);
        const std::int64_t col_last = std::min<std::int64_t>(ceil_sat(right), canvas.width - 1);
        for (std::int64_t col = col_first; col <= col_last; ++col) {
            const float cx = float(col) + 0.5f;
            float t = ((cx - x0) * dx + (yc - y0) * dy) / len2;
            // Clamping t makes pixels beyond an end measure their distance to the end point
            // itself, which is what rounds the caps.
            t = clamp01(t);
            const float px = x0 + t * dx - cx, py = y0 + t * dy - yc;
            const float d = std::sqrt(px * px + py * py);
            // A ramp one pixel wide centred on the edge: at width 4, a distance of 1.5 gives 1, 2
            // gives 0.5 and 2.5 gives 0.
            const float coverage = clamp01(half - d + 0.5f);
            if (coverage > 0.0f) blend_rgb(canvas.at(std::uint32_t(col), std::uint32_t(row)), colour, coverage);
        }
    }
}

void draw_arrow(RgbaImage& canvas, P s, P e, float sw, float unit, float size, const Rgb& colour) {
    const float dx = e.x - s.x, dy = e.y - s.y;
    // With start and end equal the floor avoids a division by zero: the direction becomes (0, 0),
    // the head collapses to a point and only the shaft's dot is drawn.
    const float len = std::max(std::sqrt(dx * dx + dy * dy), 0.001f);
    const float ux = dx / len, uy = dy / len;
    const float nx = -uy, ny = ux;
    // The head is 3.4 strokes long but at most half the arrow, and the 14-unit minimum wins over
    // both. With sw 5, unit 1 and size 1, a length of 100 gives 17, while a length of 20 gives
    // min(17, 10) raised to 14.
    const float hl = std::max(std::min(3.4f * sw, 0.5f * len), 14.0f * unit * size);
    // The shaft stops 0.7 of a head short of the tip, so its blunt round end does not show at the
    // point, yet it overlaps the head, whose base lies a full head length back.
    draw_capsule_rgb(canvas, s.x, s.y, e.x - 0.7f * hl * ux, e.y - 0.7f * hl * uy, sw, colour);

    const P tip = e;
    const P c1{e.x - hl * ux + 0.5f * hl * nx, e.y - hl * uy + 0.5f * hl * ny};
    const P c2{e.x - hl * ux - 0.5f * hl * nx, e.y - hl * uy - 0.5f * hl * ny};
    const float area2 = (c1.x - tip.x) * (c2.y - tip.y) - (c1.y - tip.y) * (c2.x - tip.x);
    // Written as a negated >= so that NaN leaves here too. A flat triangle would make denom zero.
    if (!(std::fabs(area2) >= 0.000001f)) return;
    const float denom = (c1.y - c2.y) * (tip.x - c2.x) + (c2.x - c1.x) * (tip.y - c2.y);
    auto inside = [&](float px, float py) {
        // Barycentric weights: a point is inside when all three are non-negative. Dividing by the
        // signed denom makes this hold for either winding of the corners.
        const float w1 = ((c1.y - c2.y) * (px - c2.x) + (c2.x - c1.x) * (py - c2.y)) / denom;
        const float w2 = ((c2.y - tip.y) * (px - c2.x) + (tip.x - c2.x) * (py - c2.y)) / denom;
        const float w3 = 1.0f - w1 - w2;
        return w1 >= 0.0f && w2 >= 0.0f && w3 >= 0.0f;
    };
    const std::int64_t bx0 = std::max<std::int64_t>(floor_sat(std::min({tip.x, c1.x, c2.x})), 0);
    const std::int64_t bx1 = std::min<std::int64_t>(ceil_sat(std::max({tip.x, c1.x, c2.x})), canvas.width - 1);
    const std::int64_t by0 = std::max<std::int64_t>(floor_sat(std::min({tip.y, c1.y, c2.y})), 0);
    const std::int64_t by1 = std::min<std::int64_t>(ceil_sat(std::max({tip.y, c1.y, c2.y})), canvas.height - 1);
    for (std::int64_t y = by0; y <= by1; ++y) {
        for (std::int64_t x = bx0; x <= bx1; ++x) {
            const float fx = float(x), fy = float(y);
            // Four samples per pixel stand in for exact coverage: three inside give 0.75.
            int hits = int(inside(fx + 0.75f, fy + 0.75f)) + int(inside(fx + 0.75f, fy + 0.25f)) +
                       int(inside(fx + 0.25f, fy + 0.75f)) + int(inside(fx + 0.25f, fy + 0.25f));
            if (hits > 0) blend_rgb(canvas.at(std::uint32_t(x), std::uint32_t(y)), colour, 0.25f * float(hits));
        }
    }
}

// Strokes are centred on the edges, so half the width falls outside the rectangle. The round caps
// of neighbouring sides overlap and fill the corners.
void draw_box(RgbaImage& canvas, P a, P b, float sw, const Rgb& colour) {
    const float x0 = std::min(a.x, b.x), x1 = std::max(a.x, b.x);
    const float y0 = std::min(a.y, b.y), y1 = std::max(a.y, b.y);
    draw_capsule_rgb(canvas, x0, y0, x1, y0, sw, colour);
    draw_capsule_rgb(canvas, x1, y0, x1, y1, sw, colour);
    draw_capsule_rgb(canvas, x1, y1, x0, y1, sw, colour);
    draw_capsule_rgb(canvas, x0, y1, x0, y0, sw, colour);
}

void draw_oval(RgbaImage& canvas, P p, P q, float sw, const Rgb& colour) {
    const float cx = (p.x + q.x) / 2.0f, cy = (p.y + q.y) / 2.0f;
    const float a = std::fabs(q.x - p.x) / 2.0f, b = std::fabs(q.y - p.y) / 2.0f;
    const float pi = std::numbers::pi_v<float>;
    const float estimate = (3.0f * pi * (a + b) - std::sqrt((3.0f * a + b) * (a + 3.0f * b))) / 4.0f;
    // The limits keep a small oval from showing corners and bound the work for a huge one.
    const std::int32_t n = std::clamp(trunc_sat(estimate), 48, 720);
    float px = cx + a, py = cy;
    // The last step, i = n, comes back to the starting angle and closes the outline; each chord's
    // round caps cover the joints.
    for (std::int32_t i = 1; i <= n; ++i) {
        const float theta = 2.0f * pi * float(i) / float(n);
        const float nx = cx + a * std::cos(theta), ny = cy + b * std::sin(theta);
        draw_capsule_rgb(canvas, px, py, nx, ny, sw, colour);
        px = nx;
        py = ny;
    }
}

void draw_mark(RgbaImage& canvas, P a, P b, const Rgb& colour) {
    const std::int64_t x0 = trunc_sat(std::min(a.x, b.x)), x1 = trunc_sat(std::max(a.x, b.x));
    const std::int64_t y0 = trunc_sat(std::min(a.y, b.y)), y1 = trunc_sat(std::max(a.y, b.y));
    // The far row and column are excluded: x0 = 10 and x1 = 13 paint columns 10, 11 and 12. A
    // rectangle without width or height paints nothing.
    if (!(y0 < y1 && x0 < x1)) return;
    const std::int64_t cx0 = std::max<std::int64_t>(x0, 0), cx1 = std::min<std::int64_t>(x1, canvas.width);
    const std::int64_t cy0 = std::max<std::int64_t>(y0, 0), cy1 = std::min<std::int64_t>(y1, canvas.height);
    for (std::int64_t y = cy0; y < cy1; ++y)
        for (std::int64_t x = cx0; x < cx1; ++x) blend_rgb(canvas.at(std::uint32_t(x), std::uint32_t(y)), colour, 0.35f);
}

// Replaces each cell with its mean colour, read from the canvas as painted so far: items earlier
// in the list are averaged in, later ones stay sharp on top.
void draw_blur(RgbaImage& canvas, P a, P b, float unit) {
    // The upper limit is the size itself, not size - 1, because x1 and y1 are exclusive ends.
    auto clampi = [](std::int32_t v, std::uint32_t hi) { return std::clamp<std::int64_t>(v, 0, hi); };
    const std::int64_t x0 = clampi(trunc_sat(std::min(a.x, b.x)), canvas.width);
    const std::int64_t x1 = clampi(trunc_sat(std::max(a.x, b.x)), canvas.width);
    const std::int64_t y0 = clampi(trunc_sat(std::min(a.y, b.y)), canvas.height);
    const std::int64_t y1 = clampi(trunc_sat(std::max(a.y, b.y)), canvas.height);
    if (y0 >= y1 || x0 >= x1) return;
    // The cell is also the loops' step, so the minimum of 4 keeps them advancing when unit is tiny
    // or zero.
    const std::int64_t cell = std::max<std::int64_t>(trunc_sat(14.0f * unit), 4);
    for (std::int64_t by = y0; by < y1; by += cell) {
        // Cells start at the clipped corner and the last is cut short: 0 to 30 with cell 14 gives
        // 0-14, 14-28 and 28-30. No cell is empty, so count below is at least 1.
        const std::int64_t ey = std::min(by + cell, y1);
        for (std::int64_t bx = x0; bx < x1; bx += cell) {
            const std::int64_t ex = std::min(bx + cell, x1);
            std::uint64_t sum[3] = {0, 0, 0};
            for (std::int64_t y = by; y < ey; ++y)
                for (std::int64_t x = bx; x < ex; ++x) {
                    const std::uint8_t* px = canvas.at(std::uint32_t(x), std::uint32_t(y));
                    sum[0] += px[0];
                    sum[1] += px[1];
                    sum[2] += px[2];
                }
            const std::uint64_t count = std::uint64_t((ey - by) * (ex - bx));
            // The means are taken before any pixel of the cell is written, and integer division
            // rounds them down.
            const std::uint8_t mean[3] = {std::uint8_t(sum[0] / count), std::uint8_t(sum[1] / count),
                                          std::uint8_t(sum[2] / count)};
            for (std::int64_t y = by; y < ey; ++y)
                for (std::int64_t x = bx; x < ex; ++x) {
                    std::uint8_t* px = canvas.at(std::uint32_t(x), std::uint32_t(y));
                    px[0] = mean[0];
                    px[1] = mean[1];
                    px[2] = mean[2];
                    px[3] = 255;
                }
        }
    }
}

void draw_step(RgbaImage& canvas, P c, std::uint32_t number, std::uint64_t color_index, float unit, float size,
               const Rgb& colour) {
    // The radius never goes below 9 pixels: unit 0.5 at size 1 would give 7 and is raised.
    const float r = std::max(14.0f * unit * size, 9.0f);
    const std::int64_t x_first = std::max<std::int64_t>(trunc_sat(c.x - r - 1.0f), 0);
    // The subtraction is done in signed 64 bits, so a width of 0 gives -1 and the loop does not
    // run.
    const std::int64_t x_last = std::min<std::int64_t>(trunc_sat(c.x + r + 1.0f), std::int64_t(canvas.width) - 1);
    const std::int64_t y_first = std::max<std::int64_t>(trunc_sat(c.y - r - 1.0f), 0);
    const std::int64_t y_last = std::min<std::int64_t>(trunc_sat(c.y + r + 1.0f), std::int64_t(canvas.height) - 1);
    for (std::int64_t y = y_first; y <= y_last; ++y)
        for (std::int64_t x = x_first; x <= x_last; ++x) {
            const float dx = float(x) + 0.5f - c.x, dy = float(y) + 0.5f - c.y;
            const float coverage = clamp01(r - std::sqrt(dx * dx + dy * dy) + 0.5f);
            if (coverage > 0.0f) blend_rgb(canvas.at(std::uint32_t(x), std::uint32_t(y)), colour, coverage);
        }

    const std::string digits = std::to_string(number);
    auto mask = make_text_mask(digits, trunc_sat(1.15f * r));
    // Without a mask, or with one shorter than its stated size, the badge stays without a number;
    // the indexing below relies on width * height bytes.
    if (!mask || mask->coverage.size() < std::size_t(mask->width) * mask->height) return;
    // Dark digits on the light badge; indexes above 3 paint that same light badge.
    const Rgb ink = color_index >= 3 ? Rgb{30, 28, 26} : Rgb{255, 255, 255};
    const std::int64_t left = trunc_sat(c.x - float(mask->width) * 0.5f);
    const std::int64_t top = trunc_sat(c.y - float(mask->height) * 0.5f);
    for (std::uint32_t row = 0; row < mask->height; ++row)
        for (std::uint32_t col = 0; col < mask->width; ++col) {
            const std::uint8_t m = mask->coverage[std::size_t(row) * mask->width + col];
            // Near an edge left and top can be negative, so the position goes to blend_at still
            // signed instead of through the unsigned casts canvas.at needs.
            if (m > 0) blend_at(canvas, left + col, top + row, ink, float(m) / 255.0f);
        }
}

}  // namespace

float segment_distance(AnnotationPoint p, AnnotationPoint a, AnnotationPoint b) noexcept {
    const float dx = b.x - a.x, dy = b.y - a.y;
    // The floor handles a segment that is a point: t is 0 and the distance is to a. From (0,0) to
    // (10,0), the point (13,4) gives t = 1.3, clamped to 1, and distance 5.
    float t = ((p.x - a.x) * dx + (p.y - a.y) * dy) / std::fmax(dx * dx + dy * dy, 1e-6f);
    t = std::fmin(std::fmax(t, 0.0f), 1.0f);
    return std::hypot(a.x + t * dx - p.x, a.y + t * dy - p.y);
}

// Coordinates and width are already canvas pixels here; no zoom or offset is applied.
void draw_capsule(RgbaImage& canvas, float x0, float y0, float x1, float y1, float width, std::uint32_t color) {
    draw_capsule_rgb(canvas, x0, y0, x1, y1, width, unpack(color));
}

void draw_annotations(RgbaImage& canvas, std::span<const Annotation> items, float zoom, float unit, float offset_x,
                      float offset_y, std::optional<std::size_t> caret_at) {
    auto tf = [&](const AnnotationPoint& p) { return P{p.x * zoom + offset_x, p.y * zoom + offset_y}; };
    for (std::size_t index = 0; index < items.size(); ++index) {
        const Annotation& item = items[index];
        // Strokes follow unit and the item's size, not zoom: 5 pixels at unit 1 and size 1, and
        // never under 2.
        const float sw = std::max(5.0f * unit * item.size, 2.0f);
        const Rgb colour = annotation_colour(item.color);
        std::visit(
            [&](const auto& s) {
                using T = std::decay_t<decltype(s)>;
                // There is no final else: a shape type added to the variant without a branch here
                // compiles and draws nothing.
                if constexpr (std::is_same_v<T, Annotation::Arrow>) {
                    draw_arrow(canvas, tf(s.start), tf(s.end), sw, unit, item.size, colour);
                } else if constexpr (std::is_same_v<T, Annotation::Line>) {
                    const P a = tf(s.start), b = tf(s.end);
                    draw_capsule_rgb(canvas, a.x, a.y, b.x, b.y, sw, colour);
                } else if constexpr (std::is_same_v<T, Annotation::Pen>) {
                    // Starting at 1 pairs each point with the one before it and skips lists of
                    // zero or one point.
                    for (std::size_t i = 1; i < s.points.size(); ++i) {
                        const P a = tf(s.points[i - 1]), b = tf(s.points[i]);
                        draw_capsule_rgb(canvas, a.x, a.y, b.x, b.y, sw, colour);
                    }
                } else if constexpr (std::is_same_v<T, Annotation::Box>) {
                    draw_box(canvas, tf(s.a), tf(s.b), sw, colour);
                } else if constexpr (std::is_same_v<T, Annotation::Oval>) {
                    draw_oval(canvas, tf(s.a), tf(s.b), sw, colour);
                } else if constexpr (std::is_same_v<T, Annotation::Mark>) {
                    draw_mark(canvas, tf(s.a), tf(s.b), colour);
                } else if constexpr (std::is_same_v<T, Annotation::Text>) {
                    // The caret goes onto a copy, so the stored caption never contains it.
                    std::string text = s.text;
                    if (caret_at && index == *caret_at) text += CAPTION_CARET;
                    // This leaves only the visitor, and the loop goes on to the next item. The
                    // test follows the caret, so an empty caption being typed still shows one.
                    if (text.empty()) return;
                    // Kept whole in the picture: near an edge the caption moves in rather
                    // than lose its end in the file.
                    const P at = tf(s.anchor);
                    draw_caption_inside(canvas, at.x, at.y, text,
                                 CaptionStyle{item.color, 0.0f, 0.0f, item.size, unit, item.backdrop_opacity,
                                              item.backdrop});
                } else if constexpr (std::is_same_v<T, Annotation::Blur>) {
                    // Neither the item's size nor its colour plays a part; unit alone sets the
                    // cells.
                    draw_blur(canvas, tf(s.a), tf(s.b), unit);
                } else if constexpr (std::is_same_v<T, Annotation::Step>) {
                    draw_step(canvas, tf(s.center), s.number, item.color, unit, item.size, colour);
                }
            },
            item.shape);
    }
}

}  // namespace qc
