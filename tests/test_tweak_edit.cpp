// Editing operations on plain editor state: pointer mapping, hit tests, handles, crop
// rectangles, undo, typed sizes and captions, the actions and the final render.
#include "tweak.h"

#include "caption.h"
#include "compose.h"
#include "output.h"
#include "resample.h"
#include "tweak_support.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace qc;

namespace {

RgbaImage pattern(std::uint32_t w, std::uint32_t h) { return test::tweak_pattern(w, h); }

// Builds a one-tab state, so the tests edit tabs[0] directly. The capture is taken by value and
// moved in, and no matte is chosen unless a test asks for one.
TweakState editor(RgbaImage capture, std::size_t matte = MATTE_NONE_INDEX) {
    return test::tweak_state_with_tab(std::move(capture), matte);
}

Annotation shape(Annotation::Shape sh, float size = 1.0f) { return Annotation{std::move(sh), 0, size}; }

// Replaces the text mask source with block masks, so a caption's hit area does not depend on
// installed fonts. The setter returns the source it replaced, and TearDown puts that back so later
// tests in the same process do not keep the fake.
class FakeMasks : public testing::Test {
protected:
    void SetUp() override { previous_ = set_text_mask_source(&test::block_text_mask); }
    void TearDown() override { set_text_mask_source(previous_); }
    TextMaskSource previous_ = nullptr;
};

}  // namespace

TEST(TweakMapping, PointsMapToCapturePixelsWithinFortyPixelsOfTheImage) {
    TweakState s = editor(pattern(400, 300));
    const PreviewPlacement p = tweak_preview_rect(s);
    // A scale above 1 means one client pixel covers less than one capture pixel. Rounding x to a
    // whole client pixel therefore costs under half a capture pixel, which the 0.5 tolerances on x
    // below rely on.
    ASSERT_GT(p.scale, 1.0f);
    // The inverse of the mapping under test: a capture x becomes the client x where the preview
    // shows it.
    auto client_x = [&](float ix) { return std::int32_t(std::lround(float(p.x) + ix * p.scale)); };
    const std::int32_t y = std::int32_t(p.y + 100 * p.scale);
    auto left39 = tweak_point_to_image(s, client_x(-39.0f), y);
    ASSERT_TRUE(left39);
    // A point in the margin is accepted but pulled onto the picture, so -39 comes back as 0.
    // Testing 39 and 41 rather than 40 keeps the rounding from carrying a point across the limit.
    EXPECT_FLOAT_EQ(left39->x, 0.0f);
    EXPECT_FALSE(tweak_point_to_image(s, client_x(-41.0f), y));
    // The clamping variant has no margin limit: even 500 pixels outside it returns the nearest
    // edge.
    EXPECT_FLOAT_EQ(tweak_point_to_image_clamped(s, client_x(-500.0f), y).x, 0.0f);
    auto inside = tweak_point_to_image(s, client_x(123.0f), y);
    ASSERT_TRUE(inside);
    EXPECT_NEAR(inside->x, 123.0f, 0.5f);
    EXPECT_NEAR(inside->y, 100.0f, 0.5f);

    // With a crop at (100, 50) the picture's top-left pixel is capture pixel (100, 50);
    // while the crop is edited the same point lies in the whole capture.
    tweak_apply_crop(s.tabs[0], TweakCropRect{100, 50, 200, 150});
    // tweak_apply_crop is given only the tab, so the preview is rebuilt here before its new
    // placement is read.
    rebuild_tweak_preview(s);
    const PreviewPlacement c = tweak_preview_rect(s);
    auto corner = tweak_point_to_image(s, c.x, c.y);
    ASSERT_TRUE(corner);
    EXPECT_NEAR(corner->x, 100.0f, 0.5f);
    EXPECT_NEAR(corner->y, 50.0f, 0.5f);
    s.tabs[0].crop_editing = true;
    // The mode is switched by hand instead of through an action, so the tab is also marked as
    // needing a render by hand before the rebuild.
    s.tabs[0].needs_render = true;
    rebuild_tweak_preview(s);
    const PreviewPlacement whole = tweak_preview_rect(s);
    auto again = tweak_point_to_image(s, whole.x, whole.y);
    ASSERT_TRUE(again);
    EXPECT_NEAR(again->x, 0.0f, 0.5f);
}

TEST_F(FakeMasks, AnnotationsAreHitNearTheirShape) {
    TweakState s = editor(pattern(400, 300));
    auto& a = s.tabs[0].annotations;
    // The order of these pushes gives the indices 0 to 6 that the table below expects.
    a.push_back(shape(Annotation::Box{{100, 100}, {200, 200}}));
    a.push_back(shape(Annotation::Mark{{300, 20}, {380, 60}}));
    a.push_back(shape(Annotation::Oval{{20, 200}, {120, 280}}));
    a.push_back(shape(Annotation::Arrow{{250, 250}, {350, 280}}));
    a.push_back(shape(Annotation::Pen{{{10, 10}, {40, 10}, {40, 40}}}));
    a.push_back(shape(Annotation::Step{{300, 150}, 1}));
    a.push_back(shape(Annotation::Text{"hello", {220, 100}}));
    struct Case {
        AnnotationPoint p;
        std::optional<std::size_t> want;
    };
    // Distances behind the less obvious rows: (104,150) is 4 pixels from the box's edge at x =
    // 100, and (384,64) is 4 pixels beyond the mark on both axes. The oval has radii 50 and 40
    // around (70,240), so (70,201) is one pixel inside its top. (25,30) is 15 and 20 pixels from
    // the two pen strokes. (300,168) is 18 below the badge's centre, beyond its 14 pixel radius.
    const Case cases[] = {
        {{150, 150}, std::nullopt},  // inside a box but far from its outline
        {{104, 150}, 0},             // near its left edge
        {{340, 40}, 1},              // inside a mark
        {{384, 64}, 1},              // within the tolerance outside it
        {{70, 240}, std::nullopt},   // an oval's centre
        {{70, 201}, 2},              // its outline
        {{300, 265}, 3},             // on the arrow's line
        {{40, 25}, 4},               // on the pen's second segment
        {{25, 30}, std::nullopt},    // in the pen's corner, away from both strokes
        {{300, 168}, 5},             // within 14 * size + tolerance of the badge
        {{230, 103}, 6},             // in the caption's mask
    };
    for (const Case& c : cases) EXPECT_EQ(tweak_annotation_at_point(s, c.p), c.want) << c.p.x << "," << c.p.y;
    // The topmost of two overlapping annotations wins.
    a.push_back(shape(Annotation::Mark{{330, 30}, {350, 50}}));
    // The same point gave index 1 in the table. Now the mark pushed last covers it too, so the
    // search must prefer the highest index.
    EXPECT_EQ(tweak_annotation_at_point(s, {340, 40}), 7u);
}

TEST(TweakHandles, CornersEndsAndMoves) {
    // Corners of the normalised rectangle, in order; arrow ends before starts.
    const Annotation box = shape(Annotation::Box{{200, 200}, {100, 100}});
    // Kind 3 is a rectangle corner, 1 a start point, 2 an end point and 0 no handle. The box is
    // stored reversed, yet corner 0 is the top-left at (100,100); corners then run clockwise:
    // top-right 1, bottom-right 2, bottom-left 3.
    EXPECT_EQ(tweak_annotation_handle_at_point(box, {101, 99}, 6).kind, 3);
    EXPECT_EQ(tweak_annotation_handle_at_point(box, {101, 99}, 6).corner, 0);
    EXPECT_EQ(tweak_annotation_handle_at_point(box, {205, 100}, 6).corner, 1);
    EXPECT_EQ(tweak_annotation_handle_at_point(box, {200, 208}, 6).corner, 2);
    EXPECT_EQ(tweak_annotation_handle_at_point(box, {150, 150}, 6).kind, 0);
    // 8 pixels above the bottom-left corner at (100,200), inside the radius of 1.5 * 6 = 9.
    EXPECT_EQ(tweak_annotation_handle_at_point(box, {100, 192}, 6).kind, 3);
    EXPECT_EQ(tweak_annotation_handle_at_point(box, {100, 192}, 6).corner, 3);
    // The catch radius is 1.5 h.
    EXPECT_EQ(tweak_annotation_handle_at_point(box, {100, 109.5f}, 6).kind, 0);
    // The point is 9.5 pixels from corner 0: outside 1.5 * 6 = 9 above, inside 1.5 * 6.4 = 9.6
    // here.
    EXPECT_EQ(tweak_annotation_handle_at_point(box, {100, 109.5f}, 6.4f).kind, 3);
    const Annotation arrow = shape(Annotation::Arrow{{10, 10}, {14, 10}});
    EXPECT_EQ(tweak_annotation_handle_at_point(arrow, {12, 10}, 6).kind, 2);  // both in reach: the end
    // 7 pixels from the start and 11 from the end, so only the start is in reach. The next point
    // is 10 from the start and misses both.
    EXPECT_EQ(tweak_annotation_handle_at_point(arrow, {3, 10}, 6).kind, 1);
    EXPECT_EQ(tweak_annotation_handle_at_point(arrow, {0, 10}, 6).kind, 0);
    // A step has no handles: even a press on its centre gives 0.
    EXPECT_EQ(tweak_annotation_handle_at_point(shape(Annotation::Step{{5, 5}, 1}), {5, 5}, 6).kind, 0);

    Annotation b = shape(Annotation::Box{{100, 100}, {200, 200}});
    // The arguments after the annotation are kind, corner, the pointer's x and y, then a movement
    // dx and dy. Corner handles use the pointer position, so the movement is zero here.
    tweak_drag_annotation_handle(b, 3, 1, 250, 50, 0, 0);  // top-right: x2 and y1
    EXPECT_EQ(std::get<Annotation::Box>(b.shape), (Annotation::Box{{100, 50}, {250, 200}}));
    // This puts the left side at x = 300, past the right side at 250. The expected box has its x
    // values back in ascending order, which is what the normalising call guarantees after a drag.
    tweak_drag_annotation_handle(b, 3, 3, 300, 220, 0, 0);  // bottom-left past the right edge
    tweak_normalize_annotation_rect(b);
    EXPECT_EQ(std::get<Annotation::Box>(b.shape), (Annotation::Box{{250, 50}, {300, 220}}));
    Annotation line = shape(Annotation::Line{{0, 0}, {10, 10}});
    tweak_drag_annotation_handle(line, 1, 0, 5, 6, 0, 0);
    tweak_drag_annotation_handle(line, 2, 0, 50, 60, 0, 0);
    EXPECT_EQ(std::get<Annotation::Line>(line.shape), (Annotation::Line{{5, 6}, {50, 60}}));
    tweak_drag_annotation_handle(line, 3, 0, 99, 99, 0, 0);  // no corners on a line
    EXPECT_EQ(std::get<Annotation::Line>(line.shape), (Annotation::Line{{5, 6}, {50, 60}}));
    Annotation pen = shape(Annotation::Pen{{{1, 1}, {2, 3}}});
    // For a drag, kind 0 means moving the whole shape. Only dx and dy count, and they apply to
    // each pen point: (1,1) becomes (11,0) and (2,3) becomes (12,2).
    tweak_drag_annotation_handle(pen, 0, 0, 0, 0, 10, -1);
    EXPECT_EQ(std::get<Annotation::Pen>(pen.shape).points, (std::vector<AnnotationPoint>{{11, 0}, {12, 2}}));
    Annotation step = shape(Annotation::Step{{5, 5}, 2});
    // Kind 255 with a movement shifts the step too: (5,5) plus (3,4) is (8,9).
    tweak_drag_annotation_handle(step, 255, 0, 0, 0, 3, 4);
    EXPECT_EQ(std::get<Annotation::Step>(step.shape).center, (AnnotationPoint{8, 9}));
}

TEST(TweakProperties, SelectingAnAnnotationLoadsItsSettings) {
    TweakState s = editor(pattern(50, 50));
    struct Case {
        float size;
        std::uint64_t want;
    };
    // Free sizes are sorted into three buttons. The limits 0.85 and 1.2 belong to the lower
    // button, so 0.85 gives 0 and 0.86 gives 1, while 1.21 and above give 2.
    const Case cases[] = {{0.7f, 0}, {0.85f, 0}, {0.86f, 1}, {1.2f, 1}, {1.21f, 2}, {3.0f, 2}};
    for (const Case& c : cases) {
        // The values after the shape are colour, size, backdrop opacity and the backdrop switch.
        // Colour 9 is expected to load as index 3 below.
        s.tabs[0].annotations = {Annotation{Annotation::Text{"x", {1, 1}}, 9, c.size, 0.4f, 1}};
        // Reset on each pass, so the check below shows that loading switched the backdrop on and
        // not an earlier pass.
        s.backdrop_on = false;
        tweak_load_annotation_properties(s, 0);
        EXPECT_EQ(s.size_index, c.want) << c.size;
        EXPECT_EQ(s.colour_index, 3u);
        EXPECT_TRUE(s.backdrop_on);
        EXPECT_FLOAT_EQ(s.caption_size, c.size);
        EXPECT_FLOAT_EQ(s.backdrop_opacity, 0.4f);
    }
}

TEST(TweakCrop, RectanglesFromPointsAreAtLeastSixteenPixelsAndInside) {
    const std::uint32_t W = 400, H = 300;
    // The width of 5 is raised to 16 from the left edge; the height of 20 is already enough.
    EXPECT_EQ(tweak_crop_rect_from_points({10, 10}, {15, 30}, W, H), (TweakCropRect{10, 10, 16, 20}));
    // Only 3 pixels are left before the right edge, so the 16 wide rectangle moves left to start
    // at 384 instead of sticking out.
    EXPECT_EQ(tweak_crop_rect_from_points({W - 3.0f, 0}, {float(W), 40}, W, H), (TweakCropRect{W - 16, 0, 16, 40}));
    // The points come in reverse order. Coordinates round to the nearest pixel, so x runs from 20
    // to 251, 231 wide, and y is held at 0 and ends at 120.
    EXPECT_EQ(tweak_crop_rect_from_points({250.5f, 120.4f}, {20.2f, -30}, W, H), (TweakCropRect{20, 0, 231, 120}));
    // A capture smaller than 16 pixels cannot hold the minimum, so the crop becomes the whole 10
    // by 8 capture.
    EXPECT_EQ(tweak_crop_rect_from_points({0, 0}, {5, 5}, 10, 8), (TweakCropRect{0, 0, 10, 8}));

    // Dragging the bottom-right corner above and left of the top-left one flips it.
    const TweakCropRect r{100, 100, 50, 40};
    // The corner opposite the dragged one stays fixed, here (100,100). The pointer at (60,70) then
    // gives x from 60 to 100 and y from 70 to 100. The returned corner is the one now under the
    // pointer, so a drag can go on with it.
    auto [moved, corner] = tweak_resize_crop_rect(r, 2, {60, 70}, W, H);
    EXPECT_EQ(corner, 0);
    EXPECT_EQ(moved, (TweakCropRect{60, 70, 40, 30}));
    // Corner 0 moves against the fixed (150,140): 150 - 90 = 60 wide and 140 - 95 = 45 high, with
    // no flip.
    auto [grown, c2] = tweak_resize_crop_rect(r, 0, {90, 95}, W, H);
    EXPECT_EQ(c2, 0);
    EXPECT_EQ(grown, (TweakCropRect{90, 95, 60, 45}));
    auto [right, c3] = tweak_resize_crop_rect(r, 3, {200, 160}, W, H);  // bottom-left dragged right
    // The fixed corner is the top-right (150,100). The pointer at (200,160) crosses x = 150 only,
    // so bottom-left turns into bottom-right, corner 2.
    EXPECT_EQ(c3, 2);
    EXPECT_EQ(right, (TweakCropRect{150, 100, 50, 60}));

    const float tol = 8;
    // The kinds differ from those of annotations: here 2 is a corner, 1 moves the rectangle and 0
    // starts a new one. The corner numbers keep the same clockwise order.
    EXPECT_EQ(tweak_crop_handle_at_point(r, {103, 96}, tol, W, H).kind, 2);
    EXPECT_EQ(tweak_crop_handle_at_point(r, {103, 96}, tol, W, H).corner, 0);
    EXPECT_EQ(tweak_crop_handle_at_point(r, {148, 101}, tol, W, H).corner, 1);
    EXPECT_EQ(tweak_crop_handle_at_point(r, {149, 139}, tol, W, H).corner, 2);
    EXPECT_EQ(tweak_crop_handle_at_point(r, {101, 139}, tol, W, H).corner, 3);
    const CropHandleHit move = tweak_crop_handle_at_point(r, {125, 120}, tol, W, H);
    EXPECT_EQ(move.kind, 1);
    // The grab is the pressed point in capture pixels, not an offset from the rectangle's corner,
    // which would be (25,20).
    EXPECT_EQ(move.grab, (AnnotationPoint{125, 120}));
    EXPECT_EQ(tweak_crop_handle_at_point(r, {125, 100}, tol, W, H).kind, 1);  // edges carry no handles
    EXPECT_EQ(tweak_crop_handle_at_point(r, {300, 250}, tol, W, H).kind, 0);
    // The whole capture cannot be moved: a press inside draws a new rectangle.
    EXPECT_EQ(tweak_crop_handle_at_point({0, 0, W, H}, {200, 150}, tol, W, H).kind, 0);
}

TEST(TweakCrop, ApplyCommitAndCancel) {
    TweakState s = editor(pattern(400, 300));
    TweakTab& tab = s.tabs[0];
    // 390 + 50 passes the width of 400, leaving 10 pixels, and the height is cut likewise.
    // Applying a crop does not enforce the 16 pixel minimum that building one from points does.
    tweak_apply_crop(tab, TweakCropRect{390, 290, 50, 50});  // cut at the capture's edges
    ASSERT_TRUE(tab.cropped);
    EXPECT_EQ(tab.cropped->width, 10u);
    EXPECT_EQ(tab.cropped->height, 10u);
    // 40 bytes are the first row of the crop: 10 pixels of 4 bytes.
    EXPECT_EQ(0, std::memcmp(tab.cropped->at(0, 0), tab.capture.at(390, 290), 40));
    tweak_apply_crop(tab, TweakCropRect{0, 0, 400, 300});  // the whole capture removes it
    EXPECT_FALSE(tab.crop);
    EXPECT_FALSE(tab.cropped);

    tab.crop_editing = true;
    tab.crop_edit_rect = TweakCropRect{10, 20, 100, 50};
    // Cancelling leaves no crop and no undo step, but the edited rectangle stays in
    // crop_edit_rect; the commit below uses it without setting it again.
    tweak_cancel_crop_edit(s);
    EXPECT_FALSE(tab.crop_editing);
    EXPECT_FALSE(tab.crop);
    EXPECT_TRUE(tab.undo_stack.empty());
    tab.crop_editing = true;
    tweak_commit_crop(s);
    EXPECT_EQ(tab.crop, (TweakCropRect{10, 20, 100, 50}));
    EXPECT_EQ(tab.undo_stack.size(), 1u);
    // Committing the same rectangle again pushes nothing.
    tab.crop_editing = true;
    tweak_commit_crop(s);
    EXPECT_EQ(tab.undo_stack.size(), 1u);
    ASSERT_TRUE(tweak_undo(tab));
    EXPECT_FALSE(tab.crop);
}

TEST(TweakUndo, FortySnapshotsAndTheOldestGoes) {
    TweakTab tab;
    tab.capture = RgbaImage(100, 100);
    // Each snapshot is taken before its edit, so the one pushed at edit n holds n - 1 steps.
    for (int edit = 1; edit <= 45; ++edit) {
        tweak_push_undo(tab);
        tab.annotations.push_back(shape(Annotation::Step{{float(edit), 1}, std::uint32_t(edit)}));
        tab.next_step = std::uint32_t(edit + 1);
    }
    // 45 pushes against a limit of 40 drop the snapshots with 0 to 4 steps. The oldest one left
    // holds 5 steps, with 6 as the next number.
    EXPECT_EQ(tab.undo_stack.size(), TWEAK_UNDO_LIMIT);
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(tweak_undo(tab));
    // Back to the state after the fifth edit: the first five snapshots were dropped.
    EXPECT_EQ(tab.annotations.size(), 5u);
    EXPECT_EQ(tab.next_step, 6u);
    // With the stack used up, undo reports false and leaves the tab alone.
    EXPECT_FALSE(tweak_undo(tab));
    // Refused while drawing or dragging.
    tweak_push_undo(tab);
    // One snapshot was just pushed, so the refusals below come from the drawing and drag state and
    // not from an empty stack.
    tab.drawing = true;
    EXPECT_FALSE(tweak_undo(tab));
    tab.drawing = false;
    // 0 is a real drag, the move of a whole annotation; 255 stands for no drag. Testing the kind
    // for non-zero would get both wrong.
    tab.annotation_drag.handle_kind = 0;
    EXPECT_FALSE(tweak_undo(tab));
    tab.annotation_drag.handle_kind = 255;
    EXPECT_TRUE(tweak_undo(tab));
}

TEST(TweakCaptions, EmptyCaptionsVanishAndOnlyReopenedOnesLeaveAnUndoStep) {
    TweakState s = editor(pattern(100, 100));
    TweakTab& tab = s.tabs[0];
    // Placed and left empty: gone, and no undo step left behind.
    tweak_push_undo(tab);
    tab.annotations.push_back(Annotation{Annotation::Text{"", {5, 5}}});
    tab.caption_typing = true;
    tab.caption_index = 0;
    // No earlier text was recorded, so the caption counts as new: committing it empty removes it
    // together with the snapshot pushed for placing it.
    tweak_commit_caption_edit(s);
    EXPECT_TRUE(tab.annotations.empty());
    EXPECT_TRUE(tab.undo_stack.empty());
    // An old caption reopened and emptied: gone, and one undo brings it back.
    tab.annotations.push_back(Annotation{Annotation::Text{"old", {5, 5}}});
    // The recorded earlier text marks the caption as reopened, which is why its snapshot survives
    // the commit.
    tab.caption_before_edit = "old";
    tweak_push_undo(tab);
    // Cleared only after the snapshot was pushed, so the snapshot still holds "old" for the undo
    // to restore.
    std::get<Annotation::Text>(tab.annotations[0].shape).text.clear();
    tab.caption_typing = true;
    tweak_commit_caption_edit(s);
    EXPECT_TRUE(tab.annotations.empty());
    ASSERT_TRUE(tweak_undo(tab));
    EXPECT_EQ(std::get<Annotation::Text>(tab.annotations[0].shape).text, "old");
}

TEST(TweakTyping, CaptionCharacters) {
    Annotation caption{Annotation::Text{"", {0, 0}}};
    auto& text = std::get<Annotation::Text>(caption.shape).text;
    // The results are 0 for a key that was handled, 1 for Enter, 2 for a refused character and 255
    // when the annotation is not a caption.
    EXPECT_EQ(tweak_type_caption_char(U'H', caption), 0);
    EXPECT_EQ(tweak_type_caption_char(U'\u00E9', caption), 0);
    EXPECT_EQ(tweak_type_caption_char(U'\U0001F600', caption), 0);
    // Text is kept as UTF-8: one byte for H, two for the accented letter and four for the emoji.
    // Backspace must remove a whole code point, or it would leave a broken sequence.
    EXPECT_EQ(text, "H\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(tweak_type_caption_char(8, caption), 0);  // the whole emoji
    EXPECT_EQ(text, "H\xC3\xA9");
    EXPECT_EQ(tweak_type_caption_char(8, caption), 0);
    EXPECT_EQ(text, "H");
    // Control characters are refused, from NUL up to 0x9F, and so is a lone surrogate, which has
    // no valid UTF-8 form.
    for (char32_t c : {char32_t(0), char32_t(9), char32_t(27), char32_t(127), char32_t(0x9F), char32_t(0xD800)})
        EXPECT_EQ(tweak_type_caption_char(c, caption), 2) << std::uint32_t(c);
    EXPECT_EQ(tweak_type_caption_char(13, caption), 1);
    text = std::string(159, 'a');
    // The limit counts characters and not bytes: the text is now 161 bytes long but 160
    // characters. Backspace and Enter still work at the limit.
    EXPECT_EQ(tweak_type_caption_char(U'\u00E9', caption), 0);  // the 160th character
    EXPECT_EQ(tweak_type_caption_char(U'b', caption), 2);
    EXPECT_EQ(tweak_type_caption_char(8, caption), 0);
    EXPECT_EQ(tweak_type_caption_char(13, caption), 1);
    Annotation box = shape(Annotation::Box{{0, 0}, {1, 1}});
    EXPECT_EQ(tweak_type_caption_char(U'a', box), 255);
    Annotation empty{Annotation::Text{"", {0, 0}}};
    // Backspace on an empty caption counts as handled and has nothing to remove.
    EXPECT_EQ(tweak_type_caption_char(8, empty), 0);
}

TEST(TweakTyping, OutputSizeDigits) {
    TweakState s = editor(RgbaImage(2400, 1200));
    s.tabs[0].output_edge = 1600;
    // The action's fields are kind, value and index; kind 3 opens the size box. The box starts
    // with the current edge, fully selected, and that edge is kept so that cancelling can restore
    // it.
    dispatch_tweak_action(nullptr, s, TweakAction{3, 0, 0});
    ASSERT_TRUE(s.typed_size);
    EXPECT_EQ(*s.typed_size, "1600");
    EXPECT_TRUE(s.typed_size_select_all);
    EXPECT_EQ(s.size_before_typing, 1600u);
    // With the text selected, a digit replaces it; Backspace would empty it.
    EXPECT_EQ(tweak_type_size_digit(s, U'0'), 0);
    EXPECT_EQ(*s.typed_size, "0");
    for (char32_t c : {U'3', U'2', U'0'}) EXPECT_EQ(tweak_type_size_digit(s, c), 0);
    EXPECT_EQ(tweak_type_size_digit(s, U'x'), 2);
    tweak_preview_typed_size(s);
    EXPECT_EQ(s.tabs[0].output_edge, 320u);  // 0320 means 320, shown live
    EXPECT_EQ(tweak_type_size_digit(s, U'9'), 0);  // 03209: five digits
    EXPECT_EQ(tweak_type_size_digit(s, U'9'), 2);  // a sixth is refused
    EXPECT_EQ(tweak_type_size_digit(s, 13), 1);
    tweak_commit_typed_size(s);  // 3209 is more than the natural 2400
    // A rejected commit keeps the box open and marks it invalid. The output edge stays at 320, the
    // last size previewed, because 3209 was never previewed.
    EXPECT_TRUE(s.typed_size_invalid);
    EXPECT_TRUE(s.typed_size);
    EXPECT_EQ(s.tabs[0].output_edge, 320u);
    // Any further edit clears the invalid mark; here Backspace shortens 03209 to 0320.
    EXPECT_EQ(tweak_type_size_digit(s, 8), 0);
    EXPECT_FALSE(s.typed_size_invalid);
    s.typed_size_select_all = true;
    EXPECT_EQ(tweak_type_size_digit(s, 8), 0);
    EXPECT_EQ(*s.typed_size, "");
    for (char32_t c : {U'1', U'0', U'8', U'0'}) tweak_type_size_digit(s, c);
    tweak_commit_typed_size(s);
    EXPECT_FALSE(s.typed_size);
    EXPECT_EQ(s.tabs[0].output_edge, 1080u);
    // Cancelling restores the size from before typing, undoing the live changes.
    dispatch_tweak_action(nullptr, s, TweakAction{3, 0, 0});
    EXPECT_EQ(*s.typed_size, "1080");
    tweak_type_size_digit(s, U'5');
    tweak_type_size_digit(s, U'0');
    tweak_type_size_digit(s, U'0');
    tweak_preview_typed_size(s);
    EXPECT_EQ(s.tabs[0].output_edge, 500u);
    // Another action closes the box as a cancel, not as a commit: the previewed 500 is dropped and
    // 1080, the edge when the box was opened, returns.
    dispatch_tweak_action(nullptr, s, TweakAction{std::uint32_t(PanelKind::MatteTile), 0, 1});
    EXPECT_FALSE(s.typed_size);
    EXPECT_EQ(s.tabs[0].output_edge, 1080u);

    // A small output: its own size is the only valid one.
    TweakState small = editor(RgbaImage(300, 200));
    dispatch_tweak_action(nullptr, small, TweakAction{3, 0, 0});
    EXPECT_EQ(*small.typed_size, "300");
    // The 300 is still selected, so the first digit replaces it and the box ends up holding 299.
    tweak_type_size_digit(small, U'2');
    tweak_type_size_digit(small, U'9');
    tweak_type_size_digit(small, U'9');
    tweak_commit_typed_size(small);
    EXPECT_TRUE(small.typed_size_invalid);
}

TEST(TweakActions, ToolsColoursSizesClearAndUndo) {
    TweakState s = editor(pattern(200, 200));
    TweakTab& tab = s.tabs[0];
    tab.annotations.push_back(shape(Annotation::Box{{10, 10}, {50, 50}}));
    tab.has_selection = true;
    tab.selected_index = 0;
    // The helper takes the index before the value, while TweakAction stores the value first. Most
    // buttons are told apart by index; a size preset carries its edge length in the value.
    auto act = [&](PanelKind kind, std::uint64_t index = 0, std::uint32_t value = 0) {
        dispatch_tweak_action(nullptr, s, TweakAction{std::uint32_t(kind), value, index});
    };
    // A colour and a size go to the selected annotation, each with an undo step.
    act(PanelKind::ColourSwatch, 2);
    act(PanelKind::SizeButton, 2);
    EXPECT_EQ(tab.annotations[0].color, 2u);
    // Button 2 stands for size 1.4, which lies in the range above 1.2 that loads back as button 2.
    EXPECT_FLOAT_EQ(tab.annotations[0].size, 1.4f);
    EXPECT_EQ(tab.undo_stack.size(), 2u);
    // Text: arming clears the selection, sets white and the caption box; pressing it again disarms.
    act(PanelKind::ToolButton, TOOL_TEXT);
    EXPECT_TRUE(s.tool_active);
    EXPECT_EQ(s.tool, TOOL_TEXT);
    EXPECT_FALSE(tab.has_selection);
    EXPECT_EQ(s.colour_index, 3u);
    EXPECT_TRUE(s.backdrop_on);
    act(PanelKind::ToolButton, TOOL_TEXT);
    EXPECT_FALSE(s.tool_active);
    // Clear keeps the crop and the matte; Undo brings the annotations back.
    tweak_apply_crop(tab, TweakCropRect{0, 0, 100, 100});
    act(PanelKind::MatteTile, 2);
    act(PanelKind::ClearButton);
    EXPECT_TRUE(tab.annotations.empty());
    // Step numbering restarts with the annotations gone, so the next badge is 1 again.
    EXPECT_EQ(tab.next_step, 1u);
    EXPECT_TRUE(tab.crop);
    EXPECT_EQ(tab.matte_index, 2u);
    act(PanelKind::UndoButton);
    // Clear pushed its own snapshot, so a single undo is enough.
    EXPECT_EQ(tab.annotations.size(), 1u);
    // Aspect and output presets.
    act(PanelKind::AspectButton, 4);
    EXPECT_EQ(tab.aspect_index, 4u);
    act(PanelKind::SizePreset, 0, 1200);
    EXPECT_EQ(tab.output_edge, 1200u);
}

TEST(TweakActions, CropButtonEntersAndAppliesCropMode) {
    TweakState s = editor(pattern(300, 200));
    TweakTab& tab = s.tabs[0];
    dispatch_tweak_action(nullptr, s, TweakAction{std::uint32_t(PanelKind::CropButton), 0, 0});
    EXPECT_TRUE(tab.crop_editing);
    EXPECT_EQ(s.tool, TOOL_CROP);
    // With no crop applied yet, editing starts from the whole capture.
    EXPECT_EQ(tab.crop_edit_rect, (TweakCropRect{0, 0, 300, 200}));
    tab.crop_edit_rect = TweakCropRect{30, 40, 100, 80};
    // Any other action applies the edited crop first.
    dispatch_tweak_action(nullptr, s, TweakAction{std::uint32_t(PanelKind::MatteTile), 0, 1});
    EXPECT_FALSE(tab.crop_editing);
    EXPECT_FALSE(s.tool_active);
    EXPECT_EQ(tab.crop, (TweakCropRect{30, 40, 100, 80}));
    // preview_size is the size of the composed canvas, matte included, so it must match the
    // geometry for the 100 by 80 crop. This shows the preview was composed again after the crop
    // was applied.
    EXPECT_EQ(tab.preview_size[0], matte_geometry(100, 80, tweak_compose_params(tab, 1.0f)).width);
    // Entering again edits the applied crop over the whole capture.
    dispatch_tweak_action(nullptr, s, TweakAction{std::uint32_t(PanelKind::CropButton), 0, 0});
    EXPECT_EQ(tab.crop_edit_rect, (TweakCropRect{30, 40, 100, 80}));
    // The picture itself is 300 wide while editing, since the whole capture is shown, and 100
    // again once the second press applies the crop.
    EXPECT_EQ(tab.previews[0].width, 300u);
    dispatch_tweak_action(nullptr, s, TweakAction{std::uint32_t(PanelKind::CropButton), 0, 0});
    EXPECT_FALSE(tab.crop_editing);
    EXPECT_EQ(tab.previews[0].width, 100u);
}

TEST(TweakSliders, PaddingRunsFromItsLeftToItsRightEnd) {
    TweakState s = editor(pattern(200, 100), 0);
    const RECT r = s.padding_slider;
    // Positions beyond either end of the slider are held at that end, giving 0.015 on the left and
    // 0.18 on the right.
    tweak_set_padding_from_slider(nullptr, s, r.left - 50);
    EXPECT_FLOAT_EQ(s.tabs[0].padding, 0.015f);
    tweak_set_padding_from_slider(nullptr, s, r.right + 50);
    EXPECT_FLOAT_EQ(s.tabs[0].padding, 0.18f);
    // The same place again changes nothing and composes nothing.
    const auto rendered = s.tabs[0].last_render_time;
    // 10 pixels past the end gives the same padding as 50 past it, so the unchanged render time
    // shows that no new composition ran.
    tweak_set_padding_from_slider(nullptr, s, r.right + 10);
    EXPECT_EQ(s.tabs[0].last_render_time, rendered);
    // The caption sliders set the editor's values and the selected caption's.
    s.tabs[0].annotations.push_back(Annotation{Annotation::Text{"hi", {1, 1}}});
    s.tabs[0].has_selection = true;
    // The right end gives the largest caption size, 3.4; for the backdrop below, the left end
    // gives the lowest opacity, 0.2.
    tweak_set_caption_size_from_slider(nullptr, s, s.caption_size_slider.right);
    EXPECT_FLOAT_EQ(s.caption_size, 3.4f);
    EXPECT_FLOAT_EQ(s.tabs[0].annotations[0].size, 3.4f);
    tweak_set_caption_backdrop_from_slider(nullptr, s, s.backdrop_slider.left);
    EXPECT_FLOAT_EQ(s.backdrop_opacity, 0.2f);
    EXPECT_FLOAT_EQ(s.tabs[0].annotations[0].backdrop_opacity, 0.2f);
}

TEST(TweakOutput, RenderFollowsCropScaleAnnotationsMatteAndSize) {
    TweakState s = editor(pattern(400, 300), MATTE_NONE_INDEX);
    TweakTab& tab = s.tabs[0];
    // A scale of 3 and a fixed aspect are set on purpose: without a matte both must be ignored.
    s.export_scale = 3;
    tab.aspect_index = 1;
    tab.annotations.push_back(Annotation{Annotation::Line{{50, 50}, {300, 250}}, 1, 1.0f});
    // Matte None: the annotated capture at its own size, whatever the scale and aspect.
    RgbaImage want = tab.capture;
    draw_annotations(want, tab.annotations, 1, 1, 0, 0);
    EXPECT_EQ(tweak_render_output(s), want);

    // A crop, a matte, the upscale and an output edge.
    tweak_apply_crop(tab, TweakCropRect{40, 30, 200, 150});
    tab.matte_index = 1;
    s.export_scale = 2;
    tab.output_edge = 300;
    RgbaImage cut(200, 150);
    // 800 bytes are one crop row: 200 pixels of 4 bytes.
    for (std::uint32_t y = 0; y < 150; ++y) std::copy_n(tab.capture.at(40, 30 + y), 800, cut.row(y));
    RgbaImage big = resize_image(cut, 400, 300, ResampleFilter::Lanczos3);
    // Annotations go on after the upscale, so their strokes are drawn at full resolution and not
    // enlarged. They keep capture coordinates, so the crop's origin is taken off at double scale:
    // 40 * 2 = 80 and 30 * 2 = 60. The line's start (50,50) lands at (20,40).
    draw_annotations(big, tab.annotations, 2, 2, -80, -60);
    const ComposeParams params{COMPOSE_MODE_FIXED_ASPECT, 1.0f, 2.0f, DEFAULT_MATTE_PADDING};
    RgbaImage canvas = render_matte_canvas(400, 300, tab.mattes[1].background, params);
    paste_capture_rounded(canvas, big, params);
    // The output edge is applied last, to the finished canvas with its matte, and not to the
    // picture alone.
    EXPECT_EQ(tweak_render_output(s), fit_to_max_edge(canvas, 300));
    // Checks a plain number as well, since both sides of the comparison above go through the same
    // library functions.
    EXPECT_EQ(tweak_render_output(s).width, 300u);
}

TEST(TweakEdits, UnsavedEditsAreTheOutputsDifferenceFromTheLastSave) {
    TweakState s = editor(pattern(60, 60));
    TweakTab& tab = s.tabs[0];
    // A fresh tab counts as unedited although nothing has been saved yet.
    EXPECT_FALSE(tweak_tab_has_unsaved_edits(tab));
    tab.padding = 0.1f;
    EXPECT_TRUE(tweak_tab_has_unsaved_edits(tab));
    // Saving makes the present state, with padding 0.1, the new reference for the comparison.
    tweak_mark_output_saved(tab);
    EXPECT_FALSE(tweak_tab_has_unsaved_edits(tab));
    tab.annotations.push_back(shape(Annotation::Step{{1, 1}, 1}));
    EXPECT_TRUE(tweak_tab_has_unsaved_edits(tab));
    tab.annotations.clear();
    EXPECT_FALSE(tweak_tab_has_unsaved_edits(tab));  // back as it was saved
    tab.output_edge = 1200;
    EXPECT_TRUE(tweak_tab_has_unsaved_edits(tab));
}
