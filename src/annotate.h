// Markup items of the editors and the software painter that draws them into an RgbaImage.
#pragma once

#include "image.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace qc {

// Three bytes each, R first: red, amber, blue, near-white.
inline constexpr std::array<std::array<std::uint8_t, 3>, 4> ANNOTATION_PALETTE{{
    {239, 68, 68},
    {251, 191, 36},
    {96, 165, 250},
    {245, 245, 245},
}};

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
// The caret is appended to the Text item at `caret_index` while `caret_on`.
void draw_annotations(RgbaImage& canvas, std::span<const Annotation> items, float zoom, float unit,
                      float offset_x, float offset_y, bool caret_on, std::size_t caret_index);

// Distance from p to the segment a-b (to a when the segment is a point); hit tests use it.
[[nodiscard]] float segment_distance(AnnotationPoint p, AnnotationPoint a, AnnotationPoint b) noexcept;

// An anti-aliased segment of `width` with round caps; colour is 0x00BBGGRR.
void draw_capsule(RgbaImage& canvas, float x0, float y0, float x1, float y1, float width, std::uint32_t color);

// The one blend of the software painters: per channel R, G, B,
// new = trunc(clamp(old * (1 - a) + colour * a, 0, 255)); the alpha byte is kept.
inline void blend_rgb(std::uint8_t* px, const std::array<std::uint8_t, 3>& colour, float a) noexcept {
    for (int i = 0; i < 3; ++i) {
        float v = float(px[i]) * (1.0f - a) + float(colour[i]) * a;
        v = v < 0.0f ? 0.0f : (v > 255.0f ? 255.0f : v);
        px[i] = static_cast<std::uint8_t>(v);
    }
}

[[nodiscard]] constexpr const std::array<std::uint8_t, 3>& annotation_colour(std::uint64_t index) noexcept {
    return ANNOTATION_PALETTE[index > 3 ? 3 : index];
}

// Float to int toward zero, saturating to the 32-bit range (NaN gives 0).
[[nodiscard]] std::int32_t trunc_sat(float v) noexcept;

}  // namespace qc
