// Timed overlay items: the tool and shape code table, the item scale, bounds, moves,
// and drawing through the screenshot editor's painters.
#include "video_items.h"

#include "caption.h"
#include "pixels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace qc {
namespace {

using test::Rgb;

// Masks whose size says what was asked: width = 10 per character, height = the font height.
std::vector<std::int32_t> g_heights;
// Stands in for the real text rasteriser. Full coverage of 255 makes every caption a solid block,
// so its extent can be counted in pixels: "abcd" at font height 42 gives 40 x 42. Each call also
// records the height it was asked for, which lets a test see how often text was measured and at
// what size.
std::optional<TextMask> block_mask(std::string_view text, std::int32_t height) {
    g_heights.push_back(height);
    TextMask m;
    m.width = std::uint32_t(10 * text.size());
    m.height = std::uint32_t(height);
    m.coverage.assign(std::size_t(m.width) * m.height, 255);
    return m;
}

// Swaps the global text mask source for block_mask around each test. The setter hands back the
// source it replaces, and TearDown puts that one back so that nothing leaks into tests outside
// this fixture.
class VideoItems : public ::testing::Test {
protected:
    void SetUp() override {
        // The record is a global and outlives a test, so it has to start empty each time.
        g_heights.clear();
        previous_ = set_text_mask_source(&block_mask);
    }
    void TearDown() override { set_text_mask_source(previous_); }
    TextMaskSource previous_ = nullptr;
};

// Builds an item shown from time 0 up to 100, so tests that draw at time 0 fall inside its
// interval. Fields not set here keep the defaults of OverlayItem.
OverlayItem item_of(OverlayShape::Geometry g, float size = 1.0f) {
    OverlayItem it;
    it.shape.geometry = std::move(g);
    it.start = 0;
    it.end = 100;
    it.size = size;
    return it;
}

// At 1280 x 720 the item scale is 1, so expected pixel sizes are the unscaled ones.
const OverlayFrame kFull720{CropRect{}, 1280, 720};

TEST_F(VideoItems, ToolsShapesAndAnnotationKindsMapThroughOneTable) {
    struct Row {
        OverlayTool tool;
        OverlayShapeKind shape;
        AnnotationKind annotation;
        const char* label;
    };
    // Tool codes, shape codes and the painter's kinds are three different orders.
    const Row rows[] = {
        {OverlayTool::Arrow, OverlayShapeKind::Arrow, AnnotationKind::Arrow, "Arrow"},
        {OverlayTool::Line, OverlayShapeKind::Line, AnnotationKind::Line, "Line"},
        {OverlayTool::Box, OverlayShapeKind::Box, AnnotationKind::Box, "Box"},
        {OverlayTool::Oval, OverlayShapeKind::Oval, AnnotationKind::Oval, "Oval"},
        {OverlayTool::Mark, OverlayShapeKind::Mark, AnnotationKind::Mark, "Mark"},
        {OverlayTool::Text, OverlayShapeKind::Text, AnnotationKind::Text, "Text"},
        {OverlayTool::Blur, OverlayShapeKind::Blur, AnnotationKind::Blur, "Blur"},
        {OverlayTool::Step, OverlayShapeKind::Step, AnnotationKind::Step, "Step"},
        {OverlayTool::Pen, OverlayShapeKind::Pen, AnnotationKind::Pen, "Pen"},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        // The row number doubles as the tool's numeric code, so the order of rows is part of the
        // check.
        EXPECT_EQ(std::size_t(r.tool), i);
        EXPECT_EQ(overlay_tool_row(r.tool).shape, r.shape) << r.label;
        EXPECT_STREQ(overlay_tool_row(r.tool).label, r.label);
        EXPECT_EQ(overlay_tool_for_shape(r.shape), r.tool) << r.label;
        EXPECT_EQ(annotation_kind_for_shape(r.shape), r.annotation) << r.label;
    }
    // The shape codes are the geometry's own order.
    EXPECT_EQ(item_of(OverlayShape::Pen{{{0, 0}}}).shape.kind(), OverlayShapeKind::Pen);
    // These numbers pin the shape codes themselves. Reordering the shapes so that a code shifts
    // fails here even if the lookups above still agree with each other.
    EXPECT_EQ(std::size_t(OverlayShapeKind::Pen), 2u);
    EXPECT_EQ(item_of(OverlayShape::Step{{0, 0}, 1}).shape.kind(), OverlayShapeKind::Step);
    EXPECT_EQ(std::size_t(OverlayShapeKind::Step), 6u);
    EXPECT_EQ(item_of(OverlayShape::Text{"a", {0, 0}}).shape.kind(), OverlayShapeKind::Text);
    EXPECT_EQ(std::size_t(OverlayShapeKind::Text), 8u);
}

TEST_F(VideoItems, ItemScaleFollowsTheShorterSide) {
    struct Case {
        std::uint32_t w, h;
        float k;
    };
    // The scale is the shorter side over 720, kept within 0.45 and 4. A 200 x 100 picture would
    // give 0.14 and is raised to 0.45; 4000 x 4000 would give 5.56 and is lowered to 4, while 2880
    // x 2880 reaches 4 exactly. Portrait 720 x 1280 scales like its landscape twin.
    for (const Case& c : {Case{1280, 720, 1.0f}, Case{640, 360, 0.5f}, Case{3840, 2160, 3.0f}, Case{720, 1280, 1.0f},
                          Case{200, 100, 0.45f}, Case{4000, 4000, 4.0f}, Case{2880, 2880, 4.0f}})
        EXPECT_FLOAT_EQ(overlay_item_scale(c.w, c.h), c.k) << c.w << "x" << c.h;
}

TEST_F(VideoItems, StepRadiusInBoundsFollowsTheItemScaleWithAFloorOfNinePixels) {
    struct Case {
        std::uint32_t w, h;
        float size, radius;
    };
    // The radius is 14 px times the item scale times the item's size. At 640 x 360 that is 14 *
    // 0.5 = 7, so the floor of 9 applies; at size 1.35 in 720p it is 18.9.
    for (const Case& c : {Case{1280, 720, 1.0f, 14.0f}, Case{640, 360, 1.0f, 9.0f}, Case{3840, 2160, 1.0f, 42.0f},
                          Case{1280, 720, 1.35f, 18.9f}, Case{1280, 720, 0.82f, 11.48f}}) {
        const OverlayFrame f{CropRect{}, c.w, c.h};
        const OverlayBounds b = overlay_item_bounds(item_of(OverlayShape::Step{{0.5f, 0.5f}, 1}, c.size), f);
        // Bounds are shares of the frame, so half the width is multiplied back into pixels. Both
        // axes must give the same radius, although the shares differ in a picture that is not
        // square.
        EXPECT_NEAR((b.x1 - b.x0) / 2 * float(c.w), c.radius, 1e-3) << c.w;
        EXPECT_NEAR((b.y1 - b.y0) / 2 * float(c.h), c.radius, 1e-3) << c.w;
    }
    // Near an edge the bounds stop at the frame.
    const OverlayBounds b = overlay_item_bounds(item_of(OverlayShape::Step{{0.0f, 1.0f}, 1}), kFull720);
    // With the centre in the bottom left corner, the circle would reach 14 px past the left and
    // bottom edges.
    EXPECT_FLOAT_EQ(b.x0, 0.0f);
    EXPECT_FLOAT_EQ(b.y1, 1.0f);
}

TEST_F(VideoItems, CaptionsAreMeasuredAtTheirFontSizeAndHaveExtentsWhenEmpty) {
    struct Case {
        std::uint32_t w, h;
        float size;
        std::int32_t font;
    };
    // The font height is 24 px times size times item scale: 24 * 1.75 = 42 in 720p and half that
    // at 640 x 360. The smallest picture would give 24 * 0.7 * 0.45 = 7.56, which is raised to 12.
    for (const Case& c : {Case{1280, 720, 1.75f, 42}, Case{640, 360, 1.75f, 21}, Case{3840, 2160, 1.75f, 126},
                          Case{200, 100, 0.7f, 12}}) {
        g_heights.clear();
        const OverlayFrame f{CropRect{}, c.w, c.h};
        const OverlayBounds b = overlay_item_bounds(item_of(OverlayShape::Text{"abc", {0.1f, 0.2f}}, c.size), f);
        // One bounds call measures the text once. The assert also guards the index on the next
        // line.
        ASSERT_EQ(g_heights.size(), 1u);
        EXPECT_EQ(g_heights[0], c.font) << c.w;
        EXPECT_NEAR(b.x1 - b.x0, std::min(30.0f / float(c.w), 0.9f), 1e-6);
        EXPECT_NEAR(b.y1 - b.y0, float(c.font) / float(c.h), 1e-6);
    }
    // An empty caption still gets an area, a little taller than its 42 px font (42 / 720 =
    // 0.0583), rather than collapsing to nothing.
    const OverlayBounds empty = overlay_item_bounds(item_of(OverlayShape::Text{"", {0.1f, 0.2f}}, 1.75f), kFull720);
    EXPECT_NEAR(empty.x1 - empty.x0, 0.04f, 1e-6);
    EXPECT_NEAR(empty.y1 - empty.y0, 0.06125f, 1e-6);
    // Through a crop the same pixels are a smaller share of the full frame.
    const OverlayFrame half{CropRect{0.5f, 0.5f, 0.5f, 0.5f}, 1280, 720};
    // The text takes 30 / 1280 of the picture, but the picture shows only half the frame's width,
    // so the share of the frame is half as large.
    const OverlayBounds b = overlay_item_bounds(item_of(OverlayShape::Text{"abc", {0.6f, 0.6f}}, 1.75f), half);
    EXPECT_NEAR(b.x1 - b.x0, 0.5f * 30.0f / 1280.0f, 1e-6);
}

TEST_F(VideoItems, BoundsOfPointShapesAndPens) {
    // The corners are given right to left on purpose: bounds come out ordered whichever way the
    // box was dragged.
    const OverlayBounds box = overlay_item_bounds(item_of(OverlayShape::Box{{0.7f, 0.2f}, {0.3f, 0.6f}}), kFull720);
    EXPECT_EQ(box, (OverlayBounds{0.3f, 0.2f, 0.7f, 0.6f}));
    const OverlayBounds pen =
        overlay_item_bounds(item_of(OverlayShape::Pen{{{0.5f, 0.5f}, {0.2f, 0.7f}, {0.6f, 0.1f}}}), kFull720);
    EXPECT_EQ(pen, (OverlayBounds{0.2f, 0.1f, 0.6f, 0.7f}));
    // A pen without points yields inverted bounds, with x0 above x1, so code that uses bounds must
    // not assume a positive size.
    EXPECT_EQ(overlay_item_bounds(item_of(OverlayShape::Pen{}), kFull720), (OverlayBounds{1, 1, 0, 0}));
}

TEST_F(VideoItems, MovesStopAtTheFrameEdges) {
    OverlayItem box = item_of(OverlayShape::Box{{0.2f, 0.2f}, {0.4f, 0.5f}});
    // The return value is the shift really applied, which equals the request while the item stays
    // in the frame. The item itself is changed too, so the next move starts from x 0.3 to 0.5 and
    // y 0.1 to 0.4.
    EXPECT_EQ(move_overlay_item(box, 0.1f, -0.1f, kFull720), (OverlayDelta{0.1f, -0.1f}));
    // Each axis is limited on its own: the right edge at 0.5 has 0.5 left to travel, and the top
    // at 0.1 can rise only 0.1.
    const OverlayDelta d = move_overlay_item(box, 0.9f, -0.9f, kFull720);
    EXPECT_NEAR(d.dx, 0.5f, 1e-6);
    EXPECT_NEAR(d.dy, -0.1f, 1e-6);
    const auto& g = std::get<OverlayShape::Box>(box.shape.geometry);
    EXPECT_NEAR(g.b.x, 1.0f, 1e-6);
    EXPECT_NEAR(g.a.y, 0.0f, 1e-6);

    // A caption is stopped by its measured width: 30 px of 1280 at the right edge.
    OverlayItem caption = item_of(OverlayShape::Text{"abc", {0.5f, 0.5f}}, 1.75f);
    move_overlay_item(caption, 2.0f, 0.0f, kFull720);
    EXPECT_NEAR(std::get<OverlayShape::Text>(caption.shape.geometry).anchor.x, 1.0f - 30.0f / 1280.0f, 1e-5);

    // A pen by its widest point; every point moves alike.
    OverlayItem pen = item_of(OverlayShape::Pen{{{0.1f, 0.5f}, {0.3f, 0.6f}, {0.2f, 0.4f}}});
    // The leftmost point is at 0.1, so the whole stroke shifts by -0.1 and keeps its form.
    // Clamping points one by one would flatten it against the edge.
    move_overlay_item(pen, -1.0f, 0.0f, kFull720);
    const auto& pts = std::get<OverlayShape::Pen>(pen.shape.geometry).points;
    EXPECT_NEAR(pts[0].x, 0.0f, 1e-6);
    EXPECT_NEAR(pts[1].x, 0.2f, 1e-6);
    EXPECT_NEAR(pts[2].x, 0.1f, 1e-6);
}

TEST_F(VideoItems, PointsMapThroughTheCropToThePicture) {
    const OverlayFrame f{CropRect{0.25f, 0.5f, 0.5f, 0.25f}, 400, 100};
    // Subtract the crop's origin, divide by its size, then scale to the picture: (0.5 - 0.25) /
    // 0.5 * 400 = 200 and (0.625 - 0.5) / 0.25 * 100 = 50.
    const AnnotationPoint p = overlay_point_to_pixels({0.5f, 0.625f}, f);
    EXPECT_FLOAT_EQ(p.x, 200.0f);
    EXPECT_FLOAT_EQ(p.y, 50.0f);
    // Points outside the crop are not clamped: (0 - 0.25) / 0.5 * 400 = -200. Clamping would bend
    // shapes that are only partly in view.
    const AnnotationPoint outside = overlay_point_to_pixels({0.0f, 0.0f}, f);
    EXPECT_FLOAT_EQ(outside.x, -200.0f);
}

TEST_F(VideoItems, ShapesBecomeAnnotationsInPixelsWithTheColourClamped) {
    OverlayItem arrow = item_of(OverlayShape::Arrow{{0.25f, 0.5f}, {0.75f, 0.5f}}, 1.35f);
    arrow.colour = 7;
    auto a = overlay_item_annotation(arrow, OverlayFrame{CropRect{}, 200, 100});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->kind(), AnnotationKind::Arrow);
    // Colour 7 is out of range and becomes 3.
    EXPECT_EQ(a->color, 3u);
    // The size passes through unscaled, even though a 200 x 100 picture has an item scale of 0.45.
    EXPECT_FLOAT_EQ(a->size, 1.35f);
    const auto& g = std::get<Annotation::Arrow>(a->shape);
    EXPECT_EQ(g.start, (AnnotationPoint{50, 50}));
    EXPECT_EQ(g.end, (AnnotationPoint{150, 50}));

    auto step = overlay_item_annotation(item_of(OverlayShape::Step{{0.5f, 0.5f}, 4}), OverlayFrame{CropRect{}, 200, 100});
    ASSERT_TRUE(step);
    EXPECT_EQ(step->kind(), AnnotationKind::Step);
    EXPECT_EQ(std::get<Annotation::Step>(step->shape).number, 4u);
    auto pen = overlay_item_annotation(item_of(OverlayShape::Pen{{{0, 0}, {1, 1}}}), OverlayFrame{CropRect{}, 200, 100});
    ASSERT_TRUE(pen);
    EXPECT_EQ(pen->kind(), AnnotationKind::Pen);
    // Text has no annotation form, so the result is empty and callers must test it before use.
    EXPECT_FALSE(overlay_item_annotation(item_of(OverlayShape::Text{"a", {0, 0}}), kFull720));
}

TEST_F(VideoItems, ItemsShowFromTheirStartUntilJustBeforeTheirEnd) {
    const Rgb grey{60, 60, 60};
    OverlayItem mark = item_of(OverlayShape::Box{{0.1f, 0.1f}, {0.9f, 0.9f}});
    // A mark over the whole frame changes the centre pixel, which the outline of a box would leave
    // grey.
    mark.shape.geometry = OverlayShape::Mark{{0.0f, 0.0f}, {1.0f, 1.0f}};
    mark.start = 100;
    mark.end = 200;
    const OverlayFrame f{CropRect{}, 40, 40};
    // The interval is half open: 100 and 199 draw, 99 and 200 do not. Two items that meet at 200
    // therefore never show together.
    for (std::int64_t t : {99, 100, 199, 200}) {
        // A fresh canvas for each time keeps an earlier mark from being counted again.
        RgbaImage img = test::solid_canvas(40, 40, grey);
        draw_overlay_items_on_frame(img, std::span<const OverlayItem>(&mark, 1), t, f, 0, 0);
        const bool drawn = img.at(20, 20)[0] != 60;
        EXPECT_EQ(drawn, t >= 100 && t < 200) << t;
    }
}

TEST_F(VideoItems, ItemsLandAtTheOffsetAndOutsideTheCropTheyDoNotShow) {
    const Rgb grey{60, 60, 60};
    // A blue box over the right half of the source, drawn on a picture cropped to the left half.
    OverlayItem box = item_of(OverlayShape::Box{{0.55f, 0.2f}, {0.95f, 0.8f}});
    box.colour = 2;
    // Through this crop the box's left edge maps to 0.55 / 0.5 * 100 = 110, already beyond the 100
    // px picture.
    const OverlayFrame left_half{CropRect{0.0f, 0.0f, 0.5f, 1.0f}, 100, 100};
    RgbaImage img = test::solid_canvas(100, 100, grey);
    draw_overlay_items_on_frame(img, std::span<const OverlayItem>(&box, 1), 0, left_half, 0, 0);
    for (std::uint32_t y = 0; y < 100; ++y)
        for (std::uint32_t x = 0; x < 100; ++x) ASSERT_TRUE(test::px_near(img, x, y, grey)) << x << "," << y;

    // The same box on the uncropped source: its left edge at x = 20 + 0.55 * 100.
    RgbaImage whole = test::solid_canvas(140, 140, grey);
    // The 20 px offset is added after mapping to the picture. The row tested below, y = 70, is the
    // box's middle: 20 + 0.5 * 100.
    draw_overlay_items_on_frame(whole, std::span<const OverlayItem>(&box, 1), 0, OverlayFrame{CropRect{}, 100, 100}, 20,
                                20);
    EXPECT_TRUE(test::px_near(whole, 75, 70, Rgb{96, 165, 250}));
    EXPECT_TRUE(test::px_near(whole, 95, 70, grey));  // inside the outline
}

TEST_F(VideoItems, PreviewScaleKeepsItemsTheSizeTheyHaveInTheOutput) {
    // A 640 x 360 preview of a 1280 x 720 output: strokes are half their output width.
    EXPECT_FLOAT_EQ(overlay_preview_scale(OverlayFrame{CropRect{}, 640, 360}, 1280, 720), 0.5f);
    // A 4K output shown at 960 x 540: k = 3 times a quarter.
    EXPECT_FLOAT_EQ(overlay_preview_scale(OverlayFrame{CropRect{}, 960, 540}, 3840, 2160), 0.75f);

    OverlayItem caption = item_of(OverlayShape::Text{"ab", {0.0f, 0.0f}}, 1.75f);
    RgbaImage img = test::solid_canvas(640, 360, Rgb{0, 0, 0});
    g_heights.clear();
    // The frame is the preview's size and the next two numbers are the output's. The empty
    // optional means that no item is skipped.
    draw_overlay_items_at(img, std::span<const OverlayItem>(&caption, 1), 0, std::nullopt,
                          OverlayFrame{CropRect{}, 640, 360}, 1280, 720, 0, 0);
    // Calling back() on an empty vector is undefined, so the test has to stop here if nothing was
    // drawn.
    ASSERT_FALSE(g_heights.empty());
    EXPECT_EQ(g_heights.back(), 21);  // 42 px in the output, half in the preview
    g_heights.clear();
    // Here the optional holds the index of the item to leave out, and index 0 is the only caption.
    // An empty record shows that its text was not even measured.
    draw_overlay_items_at(img, std::span<const OverlayItem>(&caption, 1), 0, std::size_t(0),
                          OverlayFrame{CropRect{}, 640, 360}, 1280, 720, 0, 0);
    EXPECT_TRUE(g_heights.empty());  // the skipped item is not drawn
}

TEST_F(VideoItems, ACaptionPlacedNearAnEdgeIsMovedToShowWhole) {
    const Rgb grey{60, 60, 60};
    const Rgb blue{96, 165, 250};
    struct Case {
        OverlayPoint anchor;
        bool boxed;
        CropRect crop;
    };
    // Each anchor would push the 40 x 42 text, or what surrounds it, over an edge. In the first,
    // 0.97 * 1280 + 40 = 1281.6 passes 1280. In the last, the crop puts the anchor at (0.74 -
    // 0.25) / 0.5 * 720 = 705.6, leaving under 15 px for 42 px of text.
    const Case cases[] = {
        {{0.97f, 0.97f}, true, CropRect{}},                    // bottom right, on a box
        {{0.50f, 0.99f}, false, CropRect{}},                   // bottom, with a shadow
        {{0.001f, 0.0f}, true, CropRect{}},                    // top left, the box reaching out
        {{0.70f, 0.74f}, true, CropRect{0.25f, 0.25f, 0.5f, 0.5f}},  // the bottom right of a crop
    };
    for (const Case& c : cases) {
        OverlayItem caption = item_of(OverlayShape::Text{"abcd", c.anchor}, 1.75f);
        caption.colour = 2;
        caption.boxed = c.boxed;
        caption.box_opacity = 1.0f;
        const OverlayFrame frame{c.crop, 1280, 720};
        // The function only returns the corrected anchor, so the caller stores it. It must get the
        // same frame that is used for drawing, because the caption's share of the frame depends on
        // it.
        std::get<OverlayShape::Text>(caption.shape.geometry).anchor = overlay_caption_anchor_inside(caption, frame);
        // The picture sits 50 px inside a larger target: nothing may land outside it, and
        // the whole text (a 40 x 42 block) must land inside.
        RgbaImage img = test::solid_canvas(1380, 820, grey);
        draw_overlay_items_on_frame(img, std::span<const OverlayItem>(&caption, 1), 0, frame, 50, 50);
        // One level of difference per channel is accepted, to allow for rounding in blending.
        const auto is = [&](std::uint32_t x, std::uint32_t y, Rgb want) {
            const std::uint8_t* p = img.at(x, y);
            return std::abs(p[0] - want.r) <= 1 && std::abs(p[1] - want.g) <= 1 && std::abs(p[2] - want.b) <= 1;
        };
        int text_pixels = 0, outside = 0;
        for (std::uint32_t y = 0; y < img.height; ++y)
            for (std::uint32_t x = 0; x < img.width; ++x) {
                // The picture covers x 50 to 1329 and y 50 to 769 of the target; the 50 px margin
                // around it must stay grey.
                const bool in_picture = x >= 50 && x < 1330 && y >= 50 && y < 770;
                if (!in_picture) outside += !is(x, y, grey);
                else text_pixels += is(x, y, blue);
            }
        EXPECT_EQ(outside, 0) << c.anchor.x << "," << c.anchor.y;
        // The count has to be exactly 1680. Text cut at an edge, even by one row, falls short.
        EXPECT_EQ(text_pixels, 40 * 42) << c.anchor.x << "," << c.anchor.y;
    }
}

TEST_F(VideoItems, ACaptionThatShowsWholeKeepsItsPlace) {
    OverlayItem caption = item_of(OverlayShape::Text{"abcd", {0.3f, 0.4f}}, 1.75f);
    caption.boxed = true;
    const OverlayPoint at = overlay_caption_anchor_inside(caption, kFull720);
    // Compared exactly, not nearly: a caption that already fits gets its anchor back unchanged,
    // without rounding from a trip through pixels.
    EXPECT_EQ(at.x, 0.3f);
    EXPECT_EQ(at.y, 0.4f);
    // Wider than the picture: its left edge stays inside, as far left as its box allows.
    OverlayItem wide = item_of(OverlayShape::Text{std::string(200, 'w'), {0.5f, 0.5f}}, 1.75f);
    // 200 characters make 2000 px, more than the 1280 available, so both edges cannot fit and the
    // left one wins. The limit of 0.02 leaves about 25 px for the margin.
    const OverlayPoint left = overlay_caption_anchor_inside(wide, kFull720);
    EXPECT_GE(left.x, 0.0f);
    EXPECT_LT(left.x, 0.02f);
    // The height does fit, so the vertical position is left alone: the axes are corrected
    // separately.
    EXPECT_EQ(left.y, 0.5f);
}

}  // namespace
}  // namespace qc
