// The video editor's editing model on a state without a window: trim, sections, crop,
// sliders, tools and items, hit tests, caption typing, undo and deletion.
#include "recdone.h"

#include "caption.h"

#include <gtest/gtest.h>

namespace qc {
namespace {

// Times count in units of 100 ns, so 3'000'000 in the tests below is 0.3 s, the shortest trim
// range or section.
constexpr std::int64_t kSecond = 10'000'000;

// A 10 s editor at scale 1 (760 x 620): the timeline runs from x = 24 to 736, 712 px.
VideoEditorState editor() {
    VideoEditorState s;
    s.scale = 1.0f;
    s.client_width = 760;
    s.client_height = 620;
    s.matte_styles = matte_styles_for_hue(210.0f);
    s.matte_index = MATTE_NONE_INDEX;
    s.source_width = 1280;
    s.source_height = 720;
    s.content_width = 1280;
    s.content_height = 720;
    s.duration = 10 * kSecond;
    s.trim_end = s.duration;
    // Comes after the sizes and the scale because the layout is worked out from them; the tests
    // read the slider and timeline rectangles it fills in.
    recdone_apply_layout(s);
    return s;
}

int x_of(const VideoEditorState& s, std::int64_t t) { return recdone_timeline_x(s, t); }

// By default an item covers the editor's full 10 s, so it is active wherever the playhead stands
// unless a test narrows the range.
OverlayItem item(OverlayShape::Geometry g, std::int64_t start = 0, std::int64_t end = 10 * kSecond) {
    OverlayItem it;
    it.shape.geometry = std::move(g);
    it.start = start;
    it.end = end;
    return it;
}

TEST(RecdoneEdit, TrimNeverShrinksBelowThreeTenths) {
    VideoEditorState s = editor();
    // Handle 0 is the start and 1 the end. With the end at 10 s, the start stops at 9.7 s.
    recdone_drag_trim_handle(s, 0, 736 + 50);  // the start handle past the end
    EXPECT_EQ(s.trim_start, s.trim_end - 3'000'000);
    // The start still stands at 9.7 s, so the end is stopped at 10 s, although the pointer is far
    // to the left of it.
    recdone_drag_trim_handle(s, 1, 0);  // the end handle before the start
    EXPECT_EQ(s.trim_end, s.trim_start + 3'000'000);
    recdone_drag_trim_handle(s, 0, -100);  // left of the strip
    EXPECT_EQ(s.trim_start, 0);
    recdone_drag_trim_handle(s, 1, 2000);
    EXPECT_EQ(s.trim_end, s.duration);
}

TEST(RecdoneEdit, SectionsAreInsertedWhereThereIsRoom) {
    VideoEditorState s = editor();
    // The free gap runs from 2.0 s to 2.29 s.
    s.sections = {{1 * kSecond, 2 * kSecond, 4}, {2 * kSecond + 2'900'000, 5 * kSecond, 2}};
    // A 0.29 s gap: no room.
    EXPECT_FALSE(recdone_insert_section(s, 2 * kSecond + 100'000));
    EXPECT_EQ(s.sections.size(), 2u);
    // 0.3 s exactly fills it.
    s.sections[1].start = 2 * kSecond + 3'000'000;
    // Starting at 2.2 s the new section would run to 2.5 s, past its neighbour at 2.3 s, so it is
    // moved back to 2.0 s. Touching both neighbours is allowed.
    auto at = recdone_insert_section(s, 2 * kSecond + 2'000'000);
    ASSERT_TRUE(at);
    // The returned index is the place in start order, between the two existing sections, and not
    // the end of the list.
    EXPECT_EQ(*at, 1u);
    EXPECT_EQ(s.sections[1], (SpeedSection{2 * kSecond, 2 * kSecond + 3'000'000, 8}));
    // A time near the trim end is held so the section fits.
    s.trim_end = 9 * kSecond;
    // Nothing fits after 9 s once the trim ends there, so the section starts at 8.7 s.
    auto last = recdone_insert_section(s, 9 * kSecond);
    ASSERT_TRUE(last);
    EXPECT_EQ(s.sections[*last], (SpeedSection{9 * kSecond - 3'000'000, 9 * kSecond, 8}));
}

TEST(RecdoneEdit, SectionEdgesRespectTheirNeighbours) {
    VideoEditorState s = editor();
    s.sections = {{1 * kSecond, 2 * kSecond, 4}, {3 * kSecond, 4 * kSecond, 2}, {6 * kSecond, 7 * kSecond, 8}};
    // The second number is the section, the third its edge: 0 the start, 1 the end. The pointer at
    // 9 s is past the next section, which begins at 6 s, so the edge stops there.
    recdone_drag_section_edge(s, 1, 1, x_of(s, 9 * kSecond));  // the end edge into the next section
    EXPECT_EQ(s.sections[1].end, 6 * kSecond);
    // The playhead goes to where the edge ended up, not to where the pointer is.
    EXPECT_EQ(s.playhead, 6 * kSecond);
    recdone_drag_section_edge(s, 1, 0, x_of(s, 0));  // the start edge into the previous one
    EXPECT_EQ(s.sections[1].start, 2 * kSecond);
    // The section now runs from 2 s to 6 s. A start pulled to 7 s would pass its own end, so it
    // stops at 5.7 s.
    recdone_drag_section_edge(s, 1, 0, x_of(s, 7 * kSecond));  // never shorter than 0.3 s
    EXPECT_EQ(s.sections[1].start, 6 * kSecond - 3'000'000);
    // In a gap narrower than 0.3 s nothing moves.
    s.sections = {{1 * kSecond, 2 * kSecond, 4}, {2 * kSecond + 100'000, 2 * kSecond + 200'000, 2},
                  {2 * kSecond + 2'000'000, 3 * kSecond, 2}};
    // The middle section has from 2.0 s to 2.2 s between its neighbours, too little for 0.3 s.
    // Both ways of resizing must then leave the list as it is, not push into a neighbour.
    const auto before = s.sections;
    recdone_drag_section_edge(s, 1, 1, x_of(s, 5 * kSecond));
    recdone_stretch_section(s, 1, 2 * kSecond + 100'000, x_of(s, 5 * kSecond));
    EXPECT_EQ(s.sections, before);
}

TEST(RecdoneEdit, StretchingLeftOfTheAnchorMakesItTheEnd) {
    VideoEditorState s = editor();
    s.sections = {{5 * kSecond, 5 * kSecond + 3'000'000, 8}};
    // The third argument is the anchor, the time that stays put while the pointer moves. Pulled
    // left from 5 s to 2 s, the section runs from 2 s to 5 s.
    recdone_stretch_section(s, 0, 5 * kSecond, x_of(s, 2 * kSecond));
    EXPECT_EQ(s.sections[0].end, 5 * kSecond);
    // One pixel is 100'000'000 / 712, about 140'449 units, which the tolerance just covers.
    EXPECT_NEAR(double(s.sections[0].start), 2.0 * kSecond, 150'000.0);  // within a pixel of the strip
    // A short stretch still gets its 0.3 s, after the anchor when there is room.
    recdone_stretch_section(s, 0, 5 * kSecond, x_of(s, 5 * kSecond));
    // With the pointer on the anchor the length would be zero, so the end is set 0.3 s after it.
    EXPECT_EQ(s.sections[0], (SpeedSection{5 * kSecond, 5 * kSecond + 3'000'000, 8}));
    // At the trim end it grows backwards.
    recdone_stretch_section(s, 0, s.duration, x_of(s, s.duration));
    // After 10 s there is no room, so the anchor becomes the end and the start goes to 9.7 s.
    EXPECT_EQ(s.sections[0], (SpeedSection{s.duration - 3'000'000, s.duration, 8}));
}

TEST(RecdoneEdit, SpeedSectionsAreHitInTheirBand) {
    VideoEditorState s = editor();
    s.sections = {{2 * kSecond, 4 * kSecond, 4}};
    const int top = s.layout.timeline_rect.top;
    EXPECT_EQ(recdone_hit_speed_section(s, x_of(s, 3 * kSecond), top), std::optional<std::size_t>(0));
    // The band is 23 rows high: top + 22 is the last row that hits and top + 23 the first that
    // misses.
    EXPECT_EQ(recdone_hit_speed_section(s, x_of(s, 3 * kSecond), top + 22), std::optional<std::size_t>(0));
    EXPECT_FALSE(recdone_hit_speed_section(s, x_of(s, 3 * kSecond), top + 23));
    EXPECT_FALSE(recdone_hit_speed_section(s, x_of(s, 3 * kSecond), top - 1));
    // The height is right here, but 5 s lies outside the section from 2 s to 4 s.
    EXPECT_FALSE(recdone_hit_speed_section(s, x_of(s, 5 * kSecond), top + 5));
}

TEST(RecdoneEdit, SlidersMapTheirTrack) {
    VideoEditorState s = editor();
    // A pointer beyond either end of the track gives that end's value, so padding stays between
    // 0.015 and 0.18.
    recdone_drag_padding(s, s.layout.padding_slider.left - 20);
    EXPECT_FLOAT_EQ(s.padding, 0.015f);
    recdone_drag_padding(s, s.layout.padding_slider.right + 20);
    EXPECT_FLOAT_EQ(s.padding, 0.18f);
    s.items.push_back(item(OverlayShape::Text{"a", {0, 0}}));
    s.selected_item = 0;
    // The slider sets the panel's value and the selected item's together, which is why an item is
    // added and selected first.
    recdone_drag_caption_size(s, s.layout.caption_size_slider.right);
    EXPECT_FLOAT_EQ(s.caption_size, 3.4f);
    EXPECT_FLOAT_EQ(s.items[0].size, 3.4f);
    recdone_drag_box_opacity(s, s.layout.box_opacity_slider.left);
    EXPECT_FLOAT_EQ(s.items[0].box_opacity, 0.2f);
}

TEST(RecdoneEdit, CropRectangleRules) {
    // The drag runs from bottom right to top left. The smaller coordinates become the corner and
    // the differences the size: 0.6 - 0.2 = 0.4 wide, 0.7 - 0.1 = 0.6 high.
    const CropRect dragged = crop_rect_from_drag({0.6f, 0.7f}, {0.2f, 0.1f});
    EXPECT_FLOAT_EQ(dragged.x, 0.2f);
    EXPECT_FLOAT_EQ(dragged.y, 0.1f);
    EXPECT_NEAR(dragged.w, 0.4f, 1e-6);
    EXPECT_NEAR(dragged.h, 0.6f, 1e-6);
    // Never below 0.02 a side, and held inside the frame.
    const CropRect tiny = crop_rect_from_drag({0.995f, 0.5f}, {0.996f, 0.5f});
    // The drag is 0.001 wide and is raised to 0.02. From 0.995 that would reach 1.015, so the left
    // side moves back to 0.98.
    EXPECT_FLOAT_EQ(tiny.w, 0.02f);
    EXPECT_FLOAT_EQ(tiny.x, 0.98f);
    EXPECT_EQ(crop_rect_from_drag({-1, -1}, {2, 2}), (CropRect{0, 0, 1, 1}));
    // Moving keeps the size and limits the position: x would be 0.8, but 0.4 of width leaves at
    // most 0.6; y would be -0.3 and stops at 0.
    const CropRect moved = move_crop_rect({0.5f, 0.5f, 0.4f, 0.4f}, {0.3f, -0.8f});
    EXPECT_NEAR(moved.x, 0.6f, 1e-6);
    EXPECT_FLOAT_EQ(moved.y, 0.0f);
    // Corners dragged across the fixed one swap roles.
    const CropRect r{0.2f, 0.2f, 0.4f, 0.4f};
    // Corners are numbered clockwise from the top left: 0 top left, 1 top right, 2 bottom right, 3
    // bottom left. The field held is the corner under the pointer after the resize, which differs
    // from handle once the pointer has crossed the fixed corner.
    struct Case {
        std::uint8_t handle;
        OverlayPoint to;
        std::uint8_t held;
        CropRect want;
    };
    for (const Case& c : {Case{2, {0.8f, 0.9f}, 2, {0.2f, 0.2f, 0.6f, 0.7f}},
                          Case{2, {0.1f, 0.9f}, 3, {0.1f, 0.2f, 0.1f, 0.7f}},
                          Case{2, {0.1f, 0.1f}, 0, {0.1f, 0.1f, 0.1f, 0.1f}},
                          Case{0, {0.9f, 0.1f}, 1, {0.6f, 0.1f, 0.3f, 0.5f}},
                          Case{1, {0.1f, 0.9f}, 3, {0.1f, 0.6f, 0.1f, 0.3f}}}) {
        // For example, corner 2 dragged to (0.1, 0.9) passes left of the fixed corner (0.2, 0.2)
        // but stays below it. The rectangle now spans 0.1 to 0.2 across, and the pointer has the
        // bottom left corner, 3.
        auto [rect, held] = resize_crop_rect(r, c.handle, c.to);
        EXPECT_EQ(held, c.held) << int(c.handle);
        EXPECT_NEAR(rect.x, c.want.x, 1e-6);
        EXPECT_NEAR(rect.y, c.want.y, 1e-6);
        EXPECT_NEAR(rect.w, c.want.w, 1e-6);
        EXPECT_NEAR(rect.h, c.want.h, 1e-6);
    }
    // The last two arguments are the reach across and down; the point is 0.01 from corner 2 in
    // both directions.
    EXPECT_EQ(recdone_hit_crop_handle(r, {0.61f, 0.59f}, 0.02f, 0.02f), std::optional<std::uint8_t>(2));
    EXPECT_EQ(recdone_hit_crop_handle({0, 0, 0.01f, 0.01f}, {0.005f, 0.005f}, 0.02f, 0.02f),
              std::optional<std::uint8_t>(0));  // the first corner in order wins
    EXPECT_FALSE(recdone_hit_crop_handle(r, {0.4f, 0.4f}, 0.02f, 0.02f));
}

TEST(RecdoneEdit, CropModeAppliesWithOneSnapshotOnlyWhenItChanged) {
    VideoEditorState s = editor();
    recdone_enter_crop_mode(s);
    EXPECT_TRUE(s.crop_mode);
    // The pending crop equals the current one, so applying it leaves the mode without adding an
    // undo step.
    recdone_apply_crop(s);
    EXPECT_FALSE(s.crop_mode);
    EXPECT_TRUE(s.undo_stack.empty());
    recdone_enter_crop_mode(s);
    s.pending_crop = {0.1f, 0.1f, 0.5f, 0.5f};
    recdone_cancel_crop_mode(s);
    EXPECT_EQ(s.crop, (CropRect{}));
    // Entering again starts from the crop in force, so the rectangle abandoned by the cancel does
    // not return.
    recdone_enter_crop_mode(s);
    EXPECT_EQ(s.pending_crop, (CropRect{}));
    s.pending_crop = {0.1f, 0.1f, 0.5f, 0.5f};
    recdone_apply_crop(s);
    EXPECT_EQ(s.crop, (CropRect{0.1f, 0.1f, 0.5f, 0.5f}));
    EXPECT_EQ(s.undo_stack.size(), 1u);
    // The snapshot holds the crop from before the change, which is what undo has to bring back.
    EXPECT_EQ(s.undo_stack.back().crop, (CropRect{}));
    // Entering crop mode commits typing and leaves the tools.
    s.caption_typing = CaptionTyping{CaptionTyping::Mode::New, "note", {0.2f, 0.2f}, 0};
    s.tool = OverlayTool::Text;
    s.panel_open = true;
    recdone_enter_crop_mode(s);
    // The one item is the typed note, kept as a caption and not lost.
    EXPECT_EQ(s.items.size(), 1u);
    EXPECT_FALSE(s.tool);
    EXPECT_FALSE(s.panel_open);
}

TEST(RecdoneEdit, ChoosingTools) {
    VideoEditorState s = editor();
    s.items.push_back(item(OverlayShape::Box{{0.1f, 0.1f}, {0.2f, 0.2f}}));
    s.selected_item = 0;
    s.selected_section = 0;
    s.add_speed_mode = true;
    // Choosing a tool clears the selected item, the selected section and the mode for adding a
    // section, so a following click belongs to the tool alone.
    recdone_select_tool(s, OverlayTool::Arrow);
    EXPECT_EQ(s.tool, std::optional<OverlayTool>(OverlayTool::Arrow));
    EXPECT_FALSE(s.selected_item);
    EXPECT_FALSE(s.selected_section);
    EXPECT_FALSE(s.add_speed_mode);
    s.selected_item = 0;
    recdone_select_tool(s, OverlayTool::Arrow);  // again: no tool, the selection stays
    EXPECT_FALSE(s.tool);
    EXPECT_EQ(s.selected_item, std::optional<std::size_t>(0));
    s.caption_box = false;
    s.caption_typing = CaptionTyping{CaptionTyping::Mode::New, "x", {0, 0}, 0};
    // The text tool brings its own settings: colour 3 and the box switched on, even though it was
    // off just before.
    recdone_select_tool(s, OverlayTool::Text);
    EXPECT_EQ(s.colour_index, 3u);
    EXPECT_TRUE(s.caption_box);
    EXPECT_FALSE(s.caption_typing.active());  // dropped, not committed
    EXPECT_EQ(s.items.size(), 1u);
}

TEST(RecdoneEdit, DrawnShapesGrowAndTooSmallOnesAreKnown) {
    OverlayShape arrow = new_overlay_shape(OverlayTool::Arrow, {0.5f, 0.5f});
    EXPECT_TRUE(recdone_item_too_small(arrow));  // a click without a move
    recdone_extend_drawn_item(arrow, {0.5f, 0.5f}, {0.5f, 0.507f});
    // The arrow is 0.007 long here and 0.009 below, so the limit lies between the two.
    EXPECT_TRUE(recdone_item_too_small(arrow));
    recdone_extend_drawn_item(arrow, {0.5f, 0.5f}, {0.5f, 0.509f});
    EXPECT_FALSE(recdone_item_too_small(arrow));
    EXPECT_EQ(std::get<OverlayShape::Arrow>(arrow.geometry).end, (OverlayPoint{0.5f, 0.509f}));

    OverlayShape pen = new_overlay_shape(OverlayTool::Pen, {0.1f, 0.1f});
    EXPECT_TRUE(recdone_item_too_small(pen));
    // The pen measures from its own last point, so the drag's origin is left empty.
    recdone_extend_drawn_item(pen, {}, {0.1f, 0.1005f});  // closer than 0.001: not kept
    EXPECT_EQ(std::get<OverlayShape::Pen>(pen.geometry).points.size(), 1u);
    // Four steps of 0.002 are each far enough from the point before to be kept, which with the
    // first makes five.
    for (int i = 1; i <= 4; ++i) recdone_extend_drawn_item(pen, {}, {0.1f, 0.1f + 0.002f * float(i)});
    EXPECT_EQ(std::get<OverlayShape::Pen>(pen.geometry).points.size(), 5u);
    EXPECT_FALSE(recdone_item_too_small(pen));  // a path of 0.008

    // A step or a text is placed by a single click, so having no extent does not make it too
    // small.
    EXPECT_FALSE(recdone_item_too_small(new_overlay_shape(OverlayTool::Step, {0.1f, 0.1f})));
    EXPECT_FALSE(recdone_item_too_small(new_overlay_shape(OverlayTool::Text, {0.1f, 0.1f})));
    EXPECT_EQ(new_overlay_shape(OverlayTool::Oval, {0.3f, 0.4f}).kind(), OverlayShapeKind::Oval);
    EXPECT_EQ(new_overlay_shape(OverlayTool::Blur, {0.3f, 0.4f}).kind(), OverlayShapeKind::Blur);
}

TEST(RecdoneEdit, StepNumbersAndNewItems) {
    std::vector<OverlayItem> items;
    EXPECT_EQ(next_step_number(items), 1u);
    items.push_back(item(OverlayShape::Step{{0, 0}, 4}));
    items.push_back(item(OverlayShape::Step{{0, 0}, 2}));
    // The next number is the highest in use plus one, whatever the order or the gaps: 4 and 2 give
    // 5.
    EXPECT_EQ(next_step_number(items), 5u);
    items.push_back(item(OverlayShape::Step{{0, 0}, UINT32_MAX}));
    // At the largest value the number stays where it is, since adding one would wrap round to 0.
    EXPECT_EQ(next_step_number(items), UINT32_MAX);

    VideoEditorState s = editor();
    s.colour_index = 2;
    s.size_index = 2;
    s.caption_box_opacity = 0.5f;
    // Colour, size and box opacity come from the panel's state; size step 2 stands for 1.35.
    const OverlayItem made = recdone_new_item(s, new_overlay_shape(OverlayTool::Box, {0.1f, 0.1f}));
    EXPECT_EQ(made.start, 0);
    EXPECT_EQ(made.end, s.duration);
    EXPECT_EQ(made.colour, 2u);
    EXPECT_FLOAT_EQ(made.size, 1.35f);
    EXPECT_FLOAT_EQ(made.box_opacity, 0.5f);
    EXPECT_FALSE(made.boxed);
    s.duration = 0;
    // An empty video still gives an end after the start, so the item's time range is not empty.
    EXPECT_EQ(recdone_new_item(s, made.shape).end, 1);
}

TEST(RecdoneEdit, HitTestsFindTheTopmostActiveItem) {
    VideoEditorState s = editor();
    s.items.push_back(item(OverlayShape::Box{{0.2f, 0.2f}, {0.6f, 0.6f}}));
    s.items.push_back(item(OverlayShape::Mark{{0.3f, 0.3f}, {0.5f, 0.5f}}));
    s.items.push_back(item(OverlayShape::Arrow{{0.1f, 0.9f}, {0.9f, 0.9f}}));
    s.items.push_back(item(OverlayShape::Oval{{0.7f, 0.1f}, {0.9f, 0.3f}}));
    s.items.push_back(item(OverlayShape::Step{{0.1f, 0.1f}, 1}));
    // A mark anywhere inside; a box only near its outline.
    EXPECT_EQ(recdone_hit_item(s, {0.4f, 0.4f}), std::optional<std::size_t>(1));
    // Inside the box, a point 0.02 from the left edge still hits, while the next one, 0.06 below
    // the top edge, does not.
    EXPECT_EQ(recdone_hit_item(s, {0.22f, 0.45f}), std::optional<std::size_t>(0));
    EXPECT_FALSE(recdone_hit_item(s, {0.35f, 0.26f}));  // inside the box, away from its outline
    EXPECT_EQ(recdone_hit_item(s, {0.2f, 0.4f}), std::optional<std::size_t>(0));
    // Outside the box 0.017 from the edge hits and 0.03 misses.
    EXPECT_EQ(recdone_hit_item(s, {0.183f, 0.4f}), std::optional<std::size_t>(0));
    EXPECT_FALSE(recdone_hit_item(s, {0.17f, 0.4f}));
    // Lines within 0.018 of the segment.
    EXPECT_EQ(recdone_hit_item(s, {0.5f, 0.917f}), std::optional<std::size_t>(2));
    // The arrow lies at y = 0.9, so this point is 0.02 away; the one before was 0.017 away.
    EXPECT_FALSE(recdone_hit_item(s, {0.5f, 0.92f}));
    // Ovals near their outline only.
    EXPECT_EQ(recdone_hit_item(s, {0.8f, 0.1f}), std::optional<std::size_t>(3));
    EXPECT_FALSE(recdone_hit_item(s, {0.8f, 0.2f}));
    // Steps within their badge radius plus 0.018 of the output's shorter side: 14 + 12.96 px of 1280 x 720.
    EXPECT_EQ(recdone_hit_item(s, {0.1f + 26.0f / 1280.0f, 0.1f}), std::optional<std::size_t>(4));
    // The reach adds up to 26.96 px: 26 px from the centre hits and 28 px misses.
    EXPECT_FALSE(recdone_hit_item(s, {0.1f + 28.0f / 1280.0f, 0.1f}));
    // Overlapping: the one added last wins; items not active at the selection time are not hit.
    s.items.push_back(item(OverlayShape::Mark{{0.3f, 0.3f}, {0.5f, 0.5f}}, 5 * kSecond, 6 * kSecond));
    // The newest mark is on top but starts at 5 s. With the playhead still at 0 the search passes
    // over it to the older mark.
    EXPECT_EQ(recdone_hit_item(s, {0.4f, 0.4f}), std::optional<std::size_t>(1));
    s.playhead = 5 * kSecond;
    EXPECT_EQ(recdone_hit_item(s, {0.4f, 0.4f}), std::optional<std::size_t>(5));
    // An item's end is exclusive, so judged at exactly 6 s this mark would already be gone. At the
    // trim end it must still be possible to pick what the last picture shows.
    s.trim_end = 6 * kSecond;  // a playhead at the trim end is judged just before it
    s.playhead = 6 * kSecond;
    EXPECT_EQ(recdone_hit_item(s, {0.4f, 0.4f}), std::optional<std::size_t>(5));
}

TEST(RecdoneEdit, EndHandlesOfTheSelectedItem) {
    VideoEditorState s = editor();
    s.items.push_back(item(OverlayShape::Line{{0.2f, 0.2f}, {0.6f, 0.6f}}));
    EXPECT_FALSE(recdone_hit_item_endpoint(s, {0.2f, 0.2f}));  // nothing selected
    s.selected_item = 0;
    // Within 0.026 x 720 = 18.72 output pixels.
    EXPECT_EQ(recdone_hit_item_endpoint(s, {0.2f + 18.0f / 1280.0f, 0.2f}), std::optional<std::uint8_t>(0));
    // The distance is taken in output pixels: 18 px is within the 18.72 and 20 px is not.
    EXPECT_FALSE(recdone_hit_item_endpoint(s, {0.2f + 20.0f / 1280.0f, 0.2f}));
    EXPECT_EQ(recdone_hit_item_endpoint(s, {0.6f, 0.6f}), std::optional<std::uint8_t>(1));
    // Handle 0 is the start of the line and 1 its end. A target outside the frame is held at its
    // border, so y = 1.2 becomes 1.0.
    move_item_endpoint(s.items[0].shape, 1, {0.9f, 1.2f});
    EXPECT_EQ(std::get<OverlayShape::Line>(s.items[0].shape.geometry).end, (OverlayPoint{0.9f, 1.0f}));
    // A step has one point and no ends to drag, even though it is selected and the pointer is
    // right on it.
    s.items[0].shape.geometry = OverlayShape::Step{{0.2f, 0.2f}, 1};
    EXPECT_FALSE(recdone_hit_item_endpoint(s, {0.2f, 0.2f}));
}

TEST(RecdoneEdit, ItemTimingAndProperties) {
    VideoEditorState s = editor();
    s.items.push_back(item(OverlayShape::Box{{0.1f, 0.1f}, {0.2f, 0.2f}}));
    s.selected_item = 0;
    s.playhead = 4 * kSecond;
    // True gives the item 3 s from the playhead on, here 4 s to 7 s; false gives it the whole
    // video.
    recdone_set_item_timing(s, true);
    EXPECT_EQ(s.items[0].start, 4 * kSecond);
    EXPECT_EQ(s.items[0].end, 7 * kSecond);
    s.playhead = 9 * kSecond;
    // From 9 s just one second is left, so the end is cut to 10 s.
    recdone_set_item_timing(s, true);
    EXPECT_EQ(s.items[0].end, 10 * kSecond);
    s.playhead = 10 * kSecond;
    recdone_set_item_timing(s, true);
    // At the very end nothing is left, so the start moves back to keep the full 3 s.
    EXPECT_EQ(s.items[0].start, 7 * kSecond);
    recdone_set_item_timing(s, false);
    EXPECT_EQ(s.items[0].start, 0);
    EXPECT_EQ(s.items[0].end, 10 * kSecond);
    // Each of the four calls above added one undo step.
    EXPECT_EQ(s.undo_stack.size(), 4u);
    s.duration = 2 * kSecond;
    s.playhead = 2 * kSecond;
    recdone_set_item_timing(s, true);
    // With 2 s of video, going back 3 s from the end would give -1 s, so the start is held at 0.
    EXPECT_EQ(s.items[0].start, 0);

    for (auto [size, index] : {std::pair{0.82f, 0u}, std::pair{0.9f, 0u}, std::pair{0.91f, 1u}, std::pair{1.17f, 1u},
                               std::pair{1.18f, 2u}, std::pair{1.35f, 2u}})
        EXPECT_EQ(size_index_for(size), index) << size;
    s.items[0].colour = 2;
    s.items[0].size = 1.35f;
    // The reverse of making a new item: the panel takes over the item's colour, and its size 1.35
    // is turned back into step 2.
    recdone_load_item_properties(s, 0);
    EXPECT_EQ(s.colour_index, 2u);
    EXPECT_EQ(s.size_index, 2u);
}

TEST(RecdoneEdit, CaptionTypingKeepsWholeCharacters) {
    VideoEditorState s = editor();
    s.caption_typing = CaptionTyping{CaptionTyping::Mode::New, "", {0.1f, 0.2f}, 0};
    for (char32_t c : std::u32string(U"h\u00e9llo")) EXPECT_EQ(recdone_type_caption_char(s, c), CaptionKey::Continue);
    EXPECT_EQ(s.caption_typing.text, "h\xC3\xA9llo");
    // Character 8 is backspace.
    EXPECT_EQ(recdone_type_caption_char(s, 8), CaptionKey::Continue);
    EXPECT_EQ(s.caption_typing.text, "h\xC3\xA9ll");
    // Takes off the two l's and then the accented letter.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(recdone_type_caption_char(s, 8), CaptionKey::Continue);
    EXPECT_EQ(s.caption_typing.text, "h");  // the two bytes of é went as one
    EXPECT_EQ(recdone_type_caption_char(s, 8), CaptionKey::Continue);
    EXPECT_EQ(recdone_type_caption_char(s, 8), CaptionKey::Continue);  // nothing left: nothing happens
    EXPECT_EQ(s.caption_typing.text, "");
    // Control characters are refused, as are 0xD800 to 0xDFFF, which are surrogate halves and not
    // characters, and 0x110000, one past the last code point. None of them can be stored as valid
    // UTF-8 text.
    for (std::uint32_t refused : {9u, 27u, 127u, 0x9Fu, 0xD800u, 0xDFFFu, 0x110000u})
        EXPECT_EQ(recdone_type_caption_char(s, refused), CaptionKey::Refused) << refused;
    EXPECT_EQ(recdone_type_caption_char(s, 0x1F600), CaptionKey::Continue);  // a whole code point is kept
    EXPECT_EQ(recdone_type_caption_char(s, 13), CaptionKey::Commit);
    s.caption_typing.text.clear();
    // The limit of 160 counts characters, not bytes: these take 320 bytes in UTF-8.
    for (int i = 0; i < 160; ++i) ASSERT_EQ(recdone_type_caption_char(s, U'\u00e9'), CaptionKey::Continue);
    EXPECT_EQ(recdone_type_caption_char(s, 'x'), CaptionKey::Refused);  // the 161st
    // Backspace must still work when the text is full, or the user could not shorten it.
    EXPECT_EQ(recdone_type_caption_char(s, 8), CaptionKey::Continue);
}

TEST(RecdoneEdit, CommittingCaptions) {
    VideoEditorState s = editor();
    s.colour_index = 1;
    s.caption_typing = CaptionTyping{CaptionTyping::Mode::New, "   ", {0.1f, 0.2f}, 0};
    recdone_commit_caption(s);  // only spaces: nothing
    EXPECT_TRUE(s.items.empty());
    EXPECT_TRUE(s.undo_stack.empty());
    EXPECT_FALSE(s.caption_typing.active());
    s.caption_typing = CaptionTyping{CaptionTyping::Mode::New, "  Title ", {0.1f, 0.2f}, 0};
    // Spaces at both ends are cut before the caption is stored, which is also why the text of
    // spaces above left nothing to commit.
    recdone_commit_caption(s);
    ASSERT_EQ(s.items.size(), 1u);
    EXPECT_EQ(std::get<OverlayShape::Text>(s.items[0].shape.geometry).text, "Title");
    EXPECT_EQ(s.items[0].colour, 1u);
    EXPECT_TRUE(s.items[0].boxed);
    EXPECT_EQ(s.items[0].end, s.duration);
    EXPECT_EQ(s.selected_item, std::optional<std::size_t>(0));
    // Retyping keeps the time range and takes the panel's values.
    s.items[0].start = 2 * kSecond;
    s.caption_box = false;
    s.caption_typing = CaptionTyping{CaptionTyping::Mode::Editing, "New", {0.3f, 0.3f}, 0};
    // The last field of the typing state is the index of the caption being edited, so item 0 is
    // replaced and no second one is added.
    recdone_commit_caption(s);
    ASSERT_EQ(s.items.size(), 1u);
    EXPECT_EQ(std::get<OverlayShape::Text>(s.items[0].shape.geometry).text, "New");
    EXPECT_EQ(s.items[0].start, 2 * kSecond);
    EXPECT_FALSE(s.items[0].boxed);
    // One step for the new caption and one for the retyped one; the blank caption added none.
    EXPECT_EQ(s.undo_stack.size(), 2u);
}

TEST(RecdoneEdit, ACaptionPlacedAtTheBottomCornerShowsWhole) {
    VideoEditorState s = editor();
    s.caption_typing = CaptionTyping{CaptionTyping::Mode::New, "Bottom line", {0.96f, 0.985f}, 0};
    // The anchor leaves 0.04 * 1280 = 51.2 px to the right and 0.015 * 720 = 10.8 px below, too
    // little for the text, so committing moves it left and up.
    recdone_commit_caption(s);
    ASSERT_EQ(s.items.size(), 1u);
    const OverlayPoint at = std::get<OverlayShape::Text>(s.items[0].shape.geometry).anchor;
    EXPECT_LT(at.x, 0.96f);
    EXPECT_LT(at.y, 0.985f);
    // The text and its box, measured at the output's font size, end inside the frame.
    const float k = overlay_item_scale(1280, 720);
    const auto mask = make_text_mask("Bottom line", caption_font_height(k, s.items[0].size));
    ASSERT_TRUE(mask);
    // The reach is how far the caption extends past its text on the right and at the bottom, here
    // with the box on. It is added to the text's own size to find where the whole caption ends.
    const CaptionReach reach = caption_reach(k, s.items[0].size, true);
    EXPECT_LE(at.x * 1280.0f + float(mask->width + reach.right), 1280.0f);
    EXPECT_LE(at.y * 720.0f + float(mask->height + reach.bottom), 720.0f);
    // What is being typed is previewed where it will be committed.
    s.caption_typing = CaptionTyping{CaptionTyping::Mode::New, "Bottom line", {0.96f, 0.985f}, 0};
    const OverlayItem typing = recdone_caption_item(s, s.caption_typing.text, s.caption_typing.anchor);
    EXPECT_EQ(std::get<OverlayShape::Text>(typing.shape.geometry).anchor.y, at.y);
}

TEST(RecdoneEdit, UndoKeepsFortySnapshots) {
    VideoEditorState s = editor();
    // Snapshot i is recognised by its section start, i * 1000. Of 41 snapshots the oldest is
    // dropped, leaving 1000 at the front and 40'000 at the back.
    for (int i = 0; i < 41; ++i) {
        s.sections = {{std::int64_t(i) * 1000, std::int64_t(i) * 1000 + 3'000'000, 2}};
        recdone_push_undo(s);
    }
    ASSERT_EQ(s.undo_stack.size(), 40u);
    EXPECT_EQ(s.undo_stack.front().sections[0].start, 1000);  // the first went
    s.drag = EditorDrag::MoveItem;
    recdone_undo(s);
    EXPECT_EQ(s.undo_stack.size(), 40u);  // not during a drag
    s.drag.reset();
    // Corner 0 is a valid corner, so a crop drag counts as running when the value is present, not
    // when it is nonzero.
    s.crop_drag = 0;
    recdone_undo(s);
    EXPECT_EQ(s.undo_stack.size(), 40u);
    s.crop_drag.reset();
    s.selected_section = 0;
    s.caption_typing = CaptionTyping{CaptionTyping::Mode::New, "x", {0, 0}, 0};
    recdone_undo(s);
    EXPECT_EQ(s.undo_stack.size(), 39u);
    EXPECT_EQ(s.sections[0].start, 40'000);
    // The selection is an index into a list that undo has just replaced, so it cannot be relied on
    // afterwards and is cleared.
    EXPECT_FALSE(s.selected_section);
    EXPECT_FALSE(s.caption_typing.active());
    s.undo_stack.clear();
    recdone_undo(s);  // empty: nothing
    EXPECT_EQ(s.sections[0].start, 40'000);
}

TEST(RecdoneEdit, DeleteTakesTheSelectedSectionBeforeTheItem) {
    VideoEditorState s = editor();
    s.sections = {{kSecond, 2 * kSecond, 2}};
    s.items.push_back(item(OverlayShape::Box{{0.1f, 0.1f}, {0.2f, 0.2f}}));
    s.selected_section = 0;
    s.selected_item = 0;
    recdone_delete_selection(s);
    EXPECT_TRUE(s.sections.empty());
    EXPECT_EQ(s.items.size(), 1u);
    // The first delete left the item selected, so the same key press again now removes it.
    recdone_delete_selection(s);
    EXPECT_TRUE(s.items.empty());
    // One snapshot per deletion, so the section and the item can be brought back separately.
    EXPECT_EQ(s.undo_stack.size(), 2u);
    recdone_delete_selection(s);  // nothing selected: nothing
    EXPECT_EQ(s.undo_stack.size(), 2u);
}

}  // namespace
}  // namespace qc
