// Timed markup of the video editor: arrows, lines, pen strokes, boxes, ovals, marks,
// blurs, numbered steps and captions placed in fractions of the uncropped source frame,
// with their bounds, moves and drawing through the screenshot editor's painters.
#pragma once

#include "annotate.h"
#include "image.h"
#include "video_decode.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qc {

// (x, y) in fractions 0..1 of the full source frame, x right, y down.
struct OverlayPoint {
    float x = 0;
    float y = 0;
    friend bool operator==(const OverlayPoint&, const OverlayPoint&) = default;
};

// Shape codes: the variant's index.
enum class OverlayShapeKind : std::uint8_t { Arrow = 0, Line = 1, Pen = 2, Box = 3, Oval = 4, Mark = 5, Step = 6,
                                             Blur = 7, Text = 8 };

struct OverlayShape {
    struct Arrow {
        OverlayPoint start, end;
        friend bool operator==(const Arrow&, const Arrow&) = default;
    };
    struct Line {
        OverlayPoint start, end;
        friend bool operator==(const Line&, const Line&) = default;
    };
    struct Pen {  // at least one point
        std::vector<OverlayPoint> points;
        friend bool operator==(const Pen&, const Pen&) = default;
    };
    struct Box {  // opposite corners
        OverlayPoint a, b;
        friend bool operator==(const Box&, const Box&) = default;
    };
    struct Oval {  // opposite corners of its bounding box
        OverlayPoint a, b;
        friend bool operator==(const Oval&, const Oval&) = default;
    };
    struct Mark {
        OverlayPoint a, b;
        friend bool operator==(const Mark&, const Mark&) = default;
    };
    struct Step {
        OverlayPoint center;
        std::uint32_t number = 1;
        friend bool operator==(const Step&, const Step&) = default;
    };
    struct Blur {
        OverlayPoint a, b;
        friend bool operator==(const Blur&, const Blur&) = default;
    };
    struct Text {  // a caption; the anchor is the top-left corner of the text
        std::string text;
        OverlayPoint anchor;
        friend bool operator==(const Text&, const Text&) = default;
    };
    using Geometry = std::variant<Arrow, Line, Pen, Box, Oval, Mark, Step, Blur, Text>;

    Geometry geometry;

    [[nodiscard]] OverlayShapeKind kind() const noexcept { return static_cast<OverlayShapeKind>(geometry.index()); }
    // Arrow, Line, Box, Oval, Mark and Blur: the two points that define them.
    [[nodiscard]] bool is_two_point() const noexcept;
    friend bool operator==(const OverlayShape&, const OverlayShape&) = default;
};

inline constexpr std::size_t CAPTION_MAX_CHARS = 160;

struct OverlayItem {
    OverlayShape shape;
    std::int64_t start = 0;  // shown while start <= source time < end (100 ns)
    std::int64_t end = 0;
    std::uint64_t colour = 0;  // ANNOTATION_PALETTE index; drawing clamps it to 3
    float size = 1.0f;         // shapes 0.82 / 1.0 / 1.35; captions 0.7 .. 3.4
    float box_opacity = 0.68f;
    bool boxed = false;  // captions: the text sits on a box

    [[nodiscard]] bool active_at(std::int64_t t) const noexcept { return start <= t && t < end; }
    [[nodiscard]] bool is_caption() const noexcept { return shape.kind() == OverlayShapeKind::Text; }
    friend bool operator==(const OverlayItem&, const OverlayItem&) = default;
};

// Where items are drawn: the crop applied to the source and the pixel size of the
// cropped picture they land on (0 counts as 1).
struct OverlayFrame {
    CropRect crop;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The annotation tools for new items, in the order of their chips.
enum class OverlayTool : std::uint8_t { Arrow = 0, Line = 1, Box = 2, Oval = 3, Mark = 4, Text = 5, Blur = 6,
                                        Step = 7, Pen = 8 };
inline constexpr std::size_t OVERLAY_TOOL_COUNT = 9;

// The one table between tool codes, shape codes and the screenshot editor's annotation
// kinds, with the chip labels and the hint line of each tool.
struct OverlayToolRow {
    OverlayTool tool;
    OverlayShapeKind shape;
    AnnotationKind annotation;
    const char* label;
    const char* hint;
};
extern const std::array<OverlayToolRow, OVERLAY_TOOL_COUNT> OVERLAY_TOOLS;

[[nodiscard]] const OverlayToolRow& overlay_tool_row(OverlayTool tool) noexcept;
// The tool whose chip stands for items of this kind (captions: Text).
[[nodiscard]] OverlayTool overlay_tool_for_shape(OverlayShapeKind kind) noexcept;
[[nodiscard]] AnnotationKind annotation_kind_for_shape(OverlayShapeKind kind) noexcept;

// Stroke widths, badge radii and caption sizes follow the output's shorter side:
// clamp(min(W, H) / 720, 0.45, 4) for an output of W x H pixels.
[[nodiscard]] float overlay_item_scale(std::uint32_t width, std::uint32_t height) noexcept;

// A normalized point in pixels of the frame's cropped picture (the offset not added).
[[nodiscard]] AnnotationPoint overlay_point_to_pixels(OverlayPoint p, const OverlayFrame& frame) noexcept;

struct OverlayBounds {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    friend bool operator==(const OverlayBounds&, const OverlayBounds&) = default;
};
// In normalized frame coordinates; captions are measured with their font.
[[nodiscard]] OverlayBounds overlay_item_bounds(const OverlayItem& item, const OverlayFrame& frame);

// Where a caption placed at the item's anchor goes so that all of it (its box or shadow
// included) shows in the frame's cropped picture; the anchor itself when it already does.
// A caption larger than the picture keeps its left or top edge inside.
[[nodiscard]] OverlayPoint overlay_caption_anchor_inside(const OverlayItem& item, const OverlayFrame& frame);

struct OverlayDelta {
    float dx = 0, dy = 0;
    friend bool operator==(const OverlayDelta&, const OverlayDelta&) = default;
};
// Moves the item by (dx, dy), held so that its bounds stay inside the frame; gives the delta applied.
OverlayDelta move_overlay_item(OverlayItem& item, float dx, float dy, const OverlayFrame& frame);

// The item as the screenshot editor's annotation, its points in pixels of the frame.
// None for a caption, which the caption painter draws instead.
[[nodiscard]] std::optional<Annotation> overlay_item_annotation(const OverlayItem& item, const OverlayFrame& frame);

// Draws one item into `target`, the cropped picture starting at (ox, oy) there.
void draw_overlay_item(RgbaImage& target, const OverlayItem& item, const OverlayFrame& frame, float ox, float oy,
                       float scale);
// The scale of items drawn on a cropped picture of the frame's size that stands for an
// output of W x H: min(frame / output per axis) x overlay_item_scale(W, H).
[[nodiscard]] float overlay_preview_scale(const OverlayFrame& frame, std::uint32_t output_width,
                                          std::uint32_t output_height) noexcept;
// The preview: the scale keeps items the size they have in an output of W x H.
void draw_overlay_items_at(RgbaImage& target, std::span<const OverlayItem> items, std::int64_t t,
                           std::optional<std::size_t> skip, const OverlayFrame& frame, std::uint32_t output_width,
                           std::uint32_t output_height, float ox, float oy);
// An export frame at output resolution.
void draw_overlay_items_on_frame(RgbaImage& target, std::span<const OverlayItem> items, std::int64_t t,
                                 const OverlayFrame& frame, float ox, float oy);

}  // namespace qc
