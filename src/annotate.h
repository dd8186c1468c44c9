// Markup items of the editors and the software painter that draws them into an RgbaImage.
#pragma once

#include "image.h"
#include "ink.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace qc {

// A point in the pixels of the picture being annotated.
struct AnnotationPoint {
    float x = 0;
    float y = 0;
    friend bool operator==(const AnnotationPoint&, const AnnotationPoint&) = default;
};

// The tag order of Annotation::Shape.
enum class AnnotationKind : std::uint8_t { Arrow, Line, Pen, Box, Oval, Mark, Text, Blur, Step };

struct Annotation {
    struct Arrow {  // the head is at `end`
        AnnotationPoint start, end;
        friend bool operator==(const Arrow&, const Arrow&) = default;
    };
    struct Line {
        AnnotationPoint start, end;
        friend bool operator==(const Line&, const Line&) = default;
    };
    struct Pen {  // fewer than two points draw nothing
        std::vector<AnnotationPoint> points;
        friend bool operator==(const Pen&, const Pen&) = default;
    };
    struct Box {  // opposite corners, any order
        AnnotationPoint a, b;
        friend bool operator==(const Box&, const Box&) = default;
    };
    struct Oval {  // opposite corners of the bounding box
        AnnotationPoint a, b;
        friend bool operator==(const Oval&, const Oval&) = default;
    };
    struct Mark {  // highlighter rectangle
        AnnotationPoint a, b;
        friend bool operator==(const Mark&, const Mark&) = default;
    };
    struct Text {  // UTF-8; anchor = top-left corner of the text mask
        std::string text;
        AnnotationPoint anchor;
        friend bool operator==(const Text&, const Text&) = default;
    };
    struct Blur {  // opposite corners
        AnnotationPoint a, b;
        friend bool operator==(const Blur&, const Blur&) = default;
    };
    struct Step {  // numbered badge
        AnnotationPoint center;
        std::uint32_t number;
        friend bool operator==(const Step&, const Step&) = default;
    };
    using Shape = std::variant<Arrow, Line, Pen, Box, Oval, Mark, Text, Blur, Step>;

    Shape shape;
    std::uint64_t color = 0;         // index into ANNOTATION_PALETTE; above 3 draws entry 3
    float size = 1.0f;               // S 0.7, M 1.0, L 1.4; captions 0.7..3.4
    float backdrop_opacity = 0.68f;  // Text only
    std::uint8_t backdrop = 0;       // Text only: 0 outlined text, 1 caption box

    [[nodiscard]] AnnotationKind kind() const noexcept { return static_cast<AnnotationKind>(shape.index()); }
    friend bool operator==(const Annotation&, const Annotation&) = default;
};

// Appended to the caption being typed while the caret is shown.
inline constexpr std::string_view CAPTION_CARET = "\xE2\x94\x82";  // U+2502

// Draws the items in list order (later on top). Canvas point = point * zoom + offset;
// `unit` scales every length (strokes, heads, badges, blur cells, caption font).
// The caret is appended to the Text item at `caret_at`, when given. A caption that would
// run past the canvas is moved in so that all of it shows.
void draw_annotations(RgbaImage& canvas, std::span<const Annotation> items, float zoom, float unit,
                      float offset_x, float offset_y, std::optional<std::size_t> caret_at = std::nullopt);

// Distance from p to the segment a-b (to a when the segment is a point); hit tests use it.
[[nodiscard]] float segment_distance(AnnotationPoint p, AnnotationPoint a, AnnotationPoint b) noexcept;

// An anti-aliased segment of `width` with round caps; colour is 0x00BBGGRR.
void draw_capsule(RgbaImage& canvas, float x0, float y0, float x1, float y1, float width, std::uint32_t color);

}  // namespace qc
