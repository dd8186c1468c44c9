// The video editor's layout at scales 1 and 1.5, its hit tests and the texts the
// painter shows, all without a window.
#include "recdone.h"

#include <gtest/gtest.h>

namespace qc {
namespace {

::testing::AssertionResult rect_is(const RECT& r, LONG l, LONG t, LONG rr, LONG b) {
    if (r.left == l && r.top == t && r.right == rr && r.bottom == b) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "(" << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom
                                         << ") instead of (" << l << ", " << t << ", " << rr << ", " << b << ")";
}

TEST(RecdoneLayout, ScaleOneAtTheMinimumClientSize) {
    const EditorLayout l = recdone_layout(1.0f, 760, 620, 7);
    EXPECT_TRUE(rect_is(l.preview_area, 24, 74, 736, 386));
    EXPECT_TRUE(rect_is(l.timeline_rect, 24, 472, 736, 540));  // 68 tall: 620 div 9
    ASSERT_EQ(l.matte_swatches.size(), 7u);
    for (int i = 0; i < 7; ++i) {
        EXPECT_TRUE(rect_is(l.matte_swatches[i].rect, 76 + 95 * i, 390, 76 + 95 * i + 88, 418)) << i;
        EXPECT_EQ(l.matte_swatches[i].value, std::uint64_t(i));
    }
    EXPECT_EQ(l.matte_swatches.back().rect.right, 734);
    EXPECT_TRUE(rect_is(l.padding_slider, 92, 426, 282, 452));
    EXPECT_TRUE(rect_is(l.crop_button, 674, 426, 736, 452));
    ASSERT_EQ(l.aspect_chips.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(rect_is(l.aspect_chips[i].rect, 368 + 60 * i, 426, 422 + 60 * i, 452)) << i;
    EXPECT_EQ(l.aspect_chips.back().rect.right, 662);
    EXPECT_TRUE(rect_is(l.add_speed_button, 632, 543, 736, 567));
    EXPECT_TRUE(rect_is(l.remove_section_button, 672, 543, 736, 567));
    const int speed_left[] = {514, 552, 590, 628};
    const std::uint64_t speeds[] = {2, 4, 8, 16};
    ASSERT_EQ(l.speed_chips.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(rect_is(l.speed_chips[i].rect, speed_left[i], 543, speed_left[i] + 34, 567)) << i;
        EXPECT_EQ(l.speed_chips[i].value, speeds[i]);
    }
    const struct {
        EditorButtonKind kind;
        const char* label;
        LONG left, right;
    } buttons[] = {{EditorButtonKind::Export, "Export edit", 24, 132}, {EditorButtonKind::Play, "Play", 141, 223},
                   {EditorButtonKind::ShowInFolder, "Show in folder", 232, 358}, {EditorButtonKind::Copy, "Copy", 367, 479},
                   {EditorButtonKind::Share, "Share", 488, 578}, {EditorButtonKind::Delete, "Delete", 587, 667}};
    ASSERT_EQ(l.buttons.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        EXPECT_TRUE(rect_is(l.buttons[i].rect, buttons[i].left, 568, buttons[i].right, 602)) << i;
        EXPECT_EQ(l.buttons[i].kind, buttons[i].kind);
        EXPECT_STREQ(l.buttons[i].label, buttons[i].label);
    }
    EXPECT_TRUE(rect_is(l.add_button, 648, 86, 724, 116));
    ASSERT_EQ(l.tool_chips.size(), 9u);
    EXPECT_TRUE(rect_is(l.tool_chips[0].rect, 364, 134, 478, 162));
    EXPECT_TRUE(rect_is(l.tool_chips[5].rect, 608, 168, 722, 196));
    EXPECT_EQ(l.tool_chips[5].tool, OverlayTool::Text);
    EXPECT_STREQ(l.tool_chips[8].label, "Pen");
    EXPECT_TRUE(rect_is(l.colour_swatches[0].rect, 366, 240, 388, 262));
    EXPECT_TRUE(rect_is(l.colour_swatches[3].rect, 456, 240, 478, 262));
    EXPECT_TRUE(rect_is(l.size_chips[0].rect, 500, 238, 528, 264));
    EXPECT_TRUE(rect_is(l.undo_button, 608, 238, 662, 264));
    EXPECT_TRUE(rect_is(l.delete_item_button, 668, 238, 726, 264));
    EXPECT_TRUE(rect_is(l.caption_size_slider, 412, 276, 544, 302));
    EXPECT_TRUE(rect_is(l.box_chips[0].rect, 560, 276, 632, 302));
    EXPECT_TRUE(rect_is(l.box_chips[1].rect, 640, 276, 726, 302));
    EXPECT_TRUE(rect_is(l.box_opacity_slider, 446, 310, 544, 336));
    EXPECT_TRUE(rect_is(l.timing_chips[0].rect, 444, 346, 568, 374));
    EXPECT_TRUE(rect_is(l.timing_chips[1].rect, 576, 346, 726, 374));
}

TEST(RecdoneLayout, ScaleOneAndAHalf) {
    const EditorLayout l = recdone_layout(1.5f, 1140, 930, 7);
    EXPECT_TRUE(rect_is(l.preview_area, 36, 111, 1104, 578));
    EXPECT_TRUE(rect_is(l.timeline_rect, 36, 707, 1104, 810));
    // 7 x 1.5 is 10 on its own, so the swatches step by 142, not 142.5.
    for (int i = 0; i < 7; ++i) EXPECT_TRUE(rect_is(l.matte_swatches[i].rect, 114 + 142 * i, 584, 246 + 142 * i, 626)) << i;
    EXPECT_TRUE(rect_is(l.padding_slider, 138, 638, 423, 677));
    EXPECT_TRUE(rect_is(l.crop_button, 1011, 638, 1104, 677));
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(rect_is(l.aspect_chips[i].rect, 552 + 90 * i, 638, 633 + 90 * i, 677)) << i;
    EXPECT_TRUE(rect_is(l.aspect_chips[4].rect, 912, 638, 993, 677));
    EXPECT_TRUE(rect_is(l.add_speed_button, 948, 814, 1104, 850));
    EXPECT_TRUE(rect_is(l.remove_section_button, 1008, 814, 1104, 850));
    const int speed_left[] = {771, 828, 885, 942};
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(rect_is(l.speed_chips[i].rect, speed_left[i], 814, speed_left[i] + 51, 850));
    const LONG lefts[] = {36, 211, 347, 549, 730, 878}, rights[] = {198, 334, 536, 717, 865, 998};
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(rect_is(l.buttons[i].rect, lefts[i], 852, rights[i], 903)) << i;
    EXPECT_TRUE(rect_is(l.add_button, 972, 129, 1086, 174));
    EXPECT_TRUE(rect_is(l.tool_chips[0].rect, 546, 201, 717, 243));
    EXPECT_TRUE(rect_is(l.tool_chips[4].rect, 729, 252, 900, 294));
    EXPECT_TRUE(rect_is(l.tool_chips[8].rect, 912, 303, 1083, 345));
    EXPECT_TRUE(rect_is(l.colour_swatches[3].rect, 684, 360, 717, 393));
    EXPECT_TRUE(rect_is(l.size_chips[2].rect, 852, 357, 894, 396));
    EXPECT_TRUE(rect_is(l.undo_button, 912, 357, 993, 396));
    EXPECT_TRUE(rect_is(l.delete_item_button, 1002, 357, 1089, 396));
    EXPECT_TRUE(rect_is(l.caption_size_slider, 618, 414, 816, 453));
    EXPECT_TRUE(rect_is(l.box_chips[0].rect, 840, 414, 948, 453));
    EXPECT_TRUE(rect_is(l.box_chips[1].rect, 960, 414, 1089, 453));
    EXPECT_TRUE(rect_is(l.box_opacity_slider, 669, 465, 816, 504));
    EXPECT_TRUE(rect_is(l.timing_chips[0].rect, 666, 519, 852, 561));
    EXPECT_TRUE(rect_is(l.timing_chips[1].rect, 864, 519, 1089, 561));
}

TEST(RecdoneLayout, TooSmallClientsAreLaidOutAtTheMinimumAndTallOnesCapTheTimeline) {
    const EditorLayout small = recdone_layout(1.0f, 300, 200, 7);
    EXPECT_TRUE(rect_is(small.timeline_rect, 24, 472, 736, 540));
    // 1800 div 9 = 200, held at 80.
    const EditorLayout tall = recdone_layout(1.0f, 1000, 1800, 7);
    EXPECT_TRUE(rect_is(tall.timeline_rect, 24, 1640, 976, 1720));
    // 600 would give 66; a 580-pixel client is laid out at 620 all the same.
    const EditorLayout narrow = recdone_layout(1.0f, 1200, 580, 7);
    EXPECT_EQ(narrow.timeline_rect.bottom, 540);
}

TEST(RecdoneLayout, WithoutMatteStylesTheSecondRowStillHasItsPlace) {
    const EditorLayout l = recdone_layout(1.0f, 760, 620, 0);
    EXPECT_TRUE(l.matte_swatches.empty());
    EXPECT_EQ(l.padding_slider.top, 386 + 12);
}

TEST(RecdoneLayout, ButtonHitsAreHalfOpen) {
    const EditorLayout l = recdone_layout(1.0f, 760, 620, 7);
    EXPECT_EQ(recdone_hit_button(l.buttons, 24, 568), std::optional<std::size_t>(0));
    EXPECT_EQ(recdone_hit_button(l.buttons, 131, 601), std::optional<std::size_t>(0));
    EXPECT_FALSE(recdone_hit_button(l.buttons, 132, 580));  // the gap
    EXPECT_FALSE(recdone_hit_button(l.buttons, 100, 602));
    EXPECT_EQ(recdone_hit_button(l.buttons, 666, 580), std::optional<std::size_t>(5));
    EXPECT_EQ(hit_chip(l.aspect_chips, 421, 430), &l.aspect_chips[0]);
    EXPECT_EQ(hit_chip(l.aspect_chips, 422, 430), nullptr);
}

VideoEditorState state_at(float scale, int w, int h) {
    VideoEditorState s;
    s.scale = scale;
    s.client_width = w;
    s.client_height = h;
    s.matte_styles = matte_styles_for_hue(210.0f);
    s.duration = 1'250'000'000;  // 125 s
    s.trim_end = s.duration;
    s.source_width = 1280;
    s.source_height = 720;
    recdone_apply_layout(s);
    return s;
}

OverlayItem caption_item() {
    OverlayItem it;
    it.shape.geometry = OverlayShape::Text{"hi", {0.1f, 0.1f}};
    it.end = 10;
    return it;
}

TEST(RecdoneLayout, ThePanelGrowsForCaptionControlsAndTiming) {
    VideoEditorState s = state_at(1.0f, 760, 620);
    EXPECT_TRUE(rect_is(recdone_properties_panel_rect(s), 354, 124, 736, 274));
    s.tool = OverlayTool::Text;
    EXPECT_TRUE(recdone_caption_panel_visible(s));
    EXPECT_TRUE(rect_is(recdone_properties_panel_rect(s), 354, 124, 736, 346));
    s.tool.reset();
    s.items.push_back(caption_item());
    s.selected_item = 0;
    EXPECT_TRUE(rect_is(recdone_properties_panel_rect(s), 354, 124, 736, 384));
    s.selected_item = 3;  // a stale index counts for nothing
    EXPECT_FALSE(recdone_caption_panel_visible(s));
    EXPECT_TRUE(rect_is(recdone_properties_panel_rect(s), 354, 124, 736, 274));
    s.caption_typing.mode = CaptionTyping::Mode::New;
    EXPECT_TRUE(recdone_caption_panel_visible(s));
}

TEST(RecdoneLayout, SelectionTimeHoldsJustInsideTheTrimEnd) {
    VideoEditorState s = state_at(1.0f, 760, 620);
    s.trim_start = 100;
    s.trim_end = 500;
    s.playhead = 300;
    EXPECT_EQ(recdone_selection_time(s), 300);
    s.playhead = 500;
    EXPECT_EQ(recdone_selection_time(s), 499);
    s.playhead = 900;
    EXPECT_EQ(recdone_selection_time(s), 499);
    s.trim_end = 100;  // an empty range: the playhead itself
    EXPECT_EQ(recdone_selection_time(s), 900);
}

// At the trim end the preview shows the last frame the export keeps, not the frame
// that starts at the end.
TEST(RecdoneLayout, PreviewAtTheTrimEndShowsTheLastKeptFrame) {
    VideoEditorState s = state_at(1.0f, 760, 620);
    s.trim_start = 10'000'000;
    s.trim_end = 25'000'000;
    s.playhead = 12'000'000;
    EXPECT_EQ(recdone_preview_time(s), 12'000'000);
    for (const std::int64_t at : {std::int64_t(25'000'000), std::int64_t(40'000'000)}) {
        s.playhead = at;
        const std::int64_t t = recdone_preview_time(s);
        EXPECT_EQ(t, last_frame_instant(25'000'000));
        // 30 frames a second, frame k at k x 333,333: frame 74 runs up to 2.5 s, frame 75 starts there.
        EXPECT_FALSE(frame_ended_by(74 * 333'333, 333'333, t));
        EXPECT_TRUE(frame_ended_by(73 * 333'333, 333'333, t));
        EXPECT_TRUE(range_keeps_frame(74 * 333'333, 333'333, s.trim_start, s.trim_end));
        EXPECT_FALSE(range_keeps_frame(75 * 333'333, 333'333, s.trim_start, s.trim_end));
    }
    s.trim_end = s.trim_start;  // an empty range: the playhead itself
    EXPECT_EQ(recdone_preview_time(s), 40'000'000);
}

TEST(RecdoneLayout, TimeLineTextShowsPlayheadTrimAndOutputLength) {
    VideoEditorState s = state_at(1.0f, 760, 620);
    s.playhead = 653'000'000;  // 65.3 s
    s.trim_start = 50'000'000;
    EXPECT_EQ(recdone_time_text(s), "01:05.3     Trim  00:05 \u2013 02:05     120s selected");
    // A 4x section of 40 s saves 30 s.
    s.sections.push_back({100'000'000, 500'000'000, 4});
    EXPECT_EQ(recdone_time_text(s), "01:05.3     Trim  00:05 \u2013 02:05     120s \u2192 90s output");
    // Sections that cannot be used count as none.
    s.sections.push_back({200'000'000, 300'000'000, 2});
    EXPECT_EQ(recdone_time_text(s), "01:05.3     Trim  00:05 \u2013 02:05     120s selected");
    // Minutes are not wrapped; a short range still reads 1 s.
    s.sections.clear();
    s.playhead = 36'005'000'000;
    s.trim_start = 0;
    s.trim_end = 3'000'000;
    EXPECT_EQ(recdone_time_text(s), "60:00.5     Trim  00:00 \u2013 00:00     1s selected");
}

TEST(RecdoneLayout, RowButtonsSayOriginalOnceTheVideoIsEdited) {
    VideoEditorState s = state_at(1.0f, 760, 620);
    s.matte_index = MATTE_NONE_INDEX;
    auto labels = [&] {
        std::vector<std::string> out;
        for (const auto& b : s.layout.buttons) out.push_back(recdone_button_label(s, b));
        return out;
    };
    EXPECT_EQ(labels(), (std::vector<std::string>{"Export edit", "Play", "Show in folder", "Copy", "Share", "Delete"}));
    s.trim_end -= 1;
    EXPECT_EQ(labels(), (std::vector<std::string>{"Export edit", "Play", "Show original", "Copy original",
                                                  "Share original", "Delete"}));
    s.trim_end = s.duration;
    s.matte_index = 0;  // a matte counts as an edit
    EXPECT_TRUE(recdone_is_edited(s));
    s.matte_index = MATTE_NONE_INDEX;
    s.last_export = fs::path(L"x.mp4");
    EXPECT_TRUE(recdone_is_edited(s));
    s.exporting = true;
    s.playing = true;
    s.sharing = true;
    EXPECT_EQ(labels(), (std::vector<std::string>{"Cancel export", "Pause", "Show original", "Copy original",
                                                  "Sharing\u2026", "Delete"}));
}

TEST(RecdoneLayout, HintAndStatusLines) {
    VideoEditorState s = state_at(1.0f, 760, 620);
    EXPECT_EQ(recdone_hint_text(s), "");
    s.items.push_back(caption_item());
    s.selected_item = 0;
    EXPECT_EQ(recdone_hint_text(s), "Selected   \u00b7   drag to move   \u00b7   right-click for properties");
    s.items[0].shape.geometry = OverlayShape::Line{{0, 0}, {1, 1}};
    EXPECT_EQ(recdone_hint_text(s), "Selected   \u00b7   drag line to move   \u00b7   drag endpoints to redirect   "
                                    "\u00b7   right-click for properties");
    s.items[0].shape.geometry = OverlayShape::Blur{{0, 0}, {1, 1}};
    EXPECT_EQ(recdone_hint_text(s), "Selected   \u00b7   drag to move   \u00b7   drag corner handles to resize   "
                                    "\u00b7   right-click for properties");
    s.tool = OverlayTool::Step;
    EXPECT_EQ(recdone_hint_text(s),
              "Click the preview to place the next step   \u00b7   Step stays active   \u00b7   Esc exits");
    s.caption_typing.mode = CaptionTyping::Mode::New;
    EXPECT_EQ(recdone_hint_text(s), "Type caption   \u00b7   click anywhere to place   \u00b7   Esc cancel");

    EXPECT_EQ(recdone_status_text(s), "");
    s.add_speed_mode = true;
    EXPECT_EQ(recdone_status_text(s), "drag across the filmstrip to pick the stretch");
    s.crop_mode = true;
    EXPECT_EQ(recdone_status_text(s), "drag to frame \u00b7 Apply when done \u00b7 Esc cancels");
    s.status = "paused";
    EXPECT_EQ(recdone_status_text(s), "paused");
}

TEST(RecdoneLayout, CropLabelNamesThePendingCropInSourcePixels) {
    VideoEditorState s = state_at(1.0f, 760, 620);
    s.crop_mode = true;
    s.pending_crop = {0.1f, 0.1f, 0.5f, 0.5f};
    EXPECT_EQ(recdone_crop_label(s), "640 \u00d7 360 px");
    s.pending_crop = {};
    EXPECT_EQ(recdone_crop_label(s), "1280 \u00d7 720 px");
}

TEST(RecdoneLayout, TimelineXIsProportional) {
    VideoEditorState s = state_at(1.0f, 760, 620);
    EXPECT_EQ(recdone_timeline_x(s, 0), 24);
    EXPECT_EQ(recdone_timeline_x(s, s.duration), 736);
    EXPECT_EQ(recdone_timeline_x(s, s.duration / 2), 24 + 356);
}

// Every button, chip and label of the window's own layout holds its text in the window's
// fonts at its scale ("Share original" once the video is edited, "Size 88", ...).
TEST(RecdoneLayout, EveryTextFitsItsBoxInTheWindowsFonts) {
    for (float scale : {1.0f, 1.25f, 1.5f, 2.0f}) {
        auto s = std::make_unique<VideoEditorState>();
        s->scale = scale;
        s->client_width = rounded_length(760, scale);
        s->client_height = rounded_length(620, scale);
        s->matte_styles = matte_styles_for_hue(200.0f);
        s->fonts = create_editor_fonts(scale);
        recdone_apply_layout(*s);
        const EditorLayout& l = s->layout;
        const auto boxes = recdone_label_boxes(l, scale);
        ASSERT_GT(boxes.size(), 40u);
        for (const LabelBox& b : boxes) {
            const int need = recdone_text_width(static_cast<HFONT>(b.body_font ? s->fonts.body.get() : s->fonts.small.get()), b.text);
            EXPECT_GT(need, 0) << b.text;
            const int room = b.box.right - b.box.left - (b.chip ? 2 * scaled_px(4, scale) : 0);
            EXPECT_LE(need, room) << "scale " << scale << ": \"" << b.text << "\" needs " << need;
        }
        // Matte names in their swatches.
        for (const LayoutChip& sw : l.matte_swatches) {
            const char* name = s->matte_styles[sw.value].name;
            EXPECT_LE(recdone_text_width(static_cast<HFONT>(s->fonts.small.get()), name), sw.rect.right - sw.rect.left) << name;
        }
        // The row still fits the window, left to right without overlaps.
        for (std::size_t i = 1; i < l.buttons.size(); ++i) EXPECT_LT(l.buttons[i - 1].rect.right, l.buttons[i].rect.left);
        EXPECT_LE(l.buttons.back().rect.right, l.timeline_rect.right);
        // Nor do the panel's controls overlap.
        EXPECT_LT(l.undo_button.right, l.delete_item_button.left);
        EXPECT_LT(l.box_chips[0].rect.right, l.box_chips[1].rect.left);
        EXPECT_LT(l.caption_size_slider.right, l.box_chips[0].rect.left);
        EXPECT_LT(l.timing_chips[0].rect.right, l.timing_chips[1].rect.left);
        EXPECT_LT(l.speed_chips.back().rect.right, l.remove_section_button.left);
        EXPECT_LT(l.aspect_chips.back().rect.right, l.crop_button.left);
        // "TIMELINE" stays clear of the playhead's tab at time 0.
        const RECT tab = recdone_playhead_tab_rect(l, scale, l.timeline_rect.left);
        EXPECT_GE(recdone_timeline_label_rect(l, scale).left, tab.right);
    }
}

TEST(RecdoneLayout, ThumbnailsLieOverTheTimesTheyStandFor) {
    auto s = std::make_unique<VideoEditorState>();
    s->layout = recdone_layout(1.0f, 760, 620, 7);
    s->duration = 100'000'000;  // 10 s
    const RECT& tl = s->layout.timeline_rect;
    for (std::size_t n : {3u, 7u, 12u, 24u}) {
        EXPECT_EQ(recdone_thumbnail_slot(tl, n, 0).left, tl.left);
        EXPECT_EQ(recdone_thumbnail_slot(tl, n, n - 1).right, tl.right);
        for (std::size_t k = 0; k < n; ++k) {
            const RECT slot = recdone_thumbnail_slot(tl, n, k);
            if (k > 0) {
                EXPECT_EQ(slot.left, recdone_thumbnail_slot(tl, n, k - 1).right);
            }
            EXPECT_EQ(slot.top, tl.top);
            EXPECT_EQ(slot.bottom, tl.bottom);
            // Thumbnail k was decoded at k/n of the duration: its slot starts where the time axis puts that time.
            EXPECT_LE(std::abs(slot.left - recdone_timeline_x(*s, s->duration * std::int64_t(k) / std::int64_t(n))), 1);
        }
    }
    // The playhead at 4.9 s of 10 s stands over thumbnail 5 of 12 (4.17 s to 5 s).
    const int x = recdone_timeline_x(*s, 49'000'000);
    const RECT five = recdone_thumbnail_slot(tl, 12, 5);
    EXPECT_TRUE(five.left <= x && x < five.right) << x;
    // A square thumbnail in a slot narrower than tall shows its centre columns; a wide
    // one in a square slot its centre part; one of the slot's proportions all of itself.
    EXPECT_TRUE(rect_is(recdone_thumbnail_source(68, 68, 59, 68), 4, 0, 63, 68));
    EXPECT_TRUE(rect_is(recdone_thumbnail_source(120, 68, 68, 68), 26, 0, 94, 68));
    EXPECT_TRUE(rect_is(recdone_thumbnail_source(40, 120, 60, 60), 0, 40, 40, 80));
    EXPECT_TRUE(rect_is(recdone_thumbnail_source(120, 68, 120, 68), 0, 0, 120, 68));
}

}  // namespace
}  // namespace qc
