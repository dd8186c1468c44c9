// The video editor's layout (a few anchor values, and what every layout keeps at any scale and
// size), its hit tests and the texts the painter shows, all without a window.
#include "recdone.h"
#include "matte.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace qc {
namespace {

::testing::AssertionResult rect_is(const RECT& r, LONG l, LONG t, LONG rr, LONG b) {
    if (r.left == l && r.top == t && r.right == rr && r.bottom == b) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "(" << r.left << ", " << r.top << ", " << r.right << ", " << r.bottom
                                         << ") instead of (" << l << ", " << t << ", " << rr << ", " << b << ")";
}

struct NamedRect {
    std::string name;
    RECT r;
};

bool overlap(const RECT& a, const RECT& b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

std::string text_of(const RECT& r) {
    return "(" + std::to_string(r.left) + ", " + std::to_string(r.top) + ", " + std::to_string(r.right) + ", " +
           std::to_string(r.bottom) + ")";
}

template <class Chip>
void add_all(std::vector<NamedRect>& out, const char* name, const std::vector<Chip>& chips) {
    for (std::size_t i = 0; i < chips.size(); ++i) out.push_back({name + std::to_string(i), chips[i].rect});
}

// The window's own rows, shown at once: preview, matte row, second row, the strip with
// its label, the speed row (either "+ Speed" or the chips with "Remove": never both)
// and the button row, with the labels beside their controls.
std::vector<NamedRect> window_rects(const EditorLayout& l, float scale, bool section_selected) {
    std::vector<NamedRect> out{{"preview", l.preview_area}};
    add_all(out, "matte", l.matte_swatches);
    if (!l.matte_swatches.empty()) out.push_back({"Matte label", recdone_matte_label_rect(l, scale)});
    out.push_back({"padding", l.padding_slider});
    out.push_back({"Padding label", recdone_padding_label_rect(l, scale)});
    add_all(out, "aspect", l.aspect_chips);
    out.push_back({"Aspect label", recdone_aspect_label_rect(l, scale)});
    out.push_back({"crop", l.crop_button});
    out.push_back({"timeline", l.timeline_rect});
    out.push_back({"TIMELINE label", recdone_timeline_label_rect(l, scale)});
    if (section_selected) {
        add_all(out, "speed", l.speed_chips);
        out.push_back({"remove section", l.remove_section_button});
    } else {
        out.push_back({"add speed", l.add_speed_button});
    }
    add_all(out, "button", l.buttons);
    return out;
}

// The annotation panel's controls with their labels; the panel lies over the preview.
std::vector<NamedRect> panel_rects(const EditorLayout& l, float scale) {
    std::vector<NamedRect> out{{"add", l.add_button}};
    add_all(out, "tool", l.tool_chips);
    add_all(out, "colour", l.colour_swatches);
    add_all(out, "size", l.size_chips);
    out.push_back({"undo", l.undo_button});
    out.push_back({"delete item", l.delete_item_button});
    out.push_back({"caption size", l.caption_size_slider});
    out.push_back({"Size label", recdone_panel_label_rect(l, scale, l.caption_size_slider)});
    add_all(out, "box", l.box_chips);
    out.push_back({"box opacity", l.box_opacity_slider});
    out.push_back({"Box label", recdone_panel_label_rect(l, scale, l.box_opacity_slider)});
    add_all(out, "timing", l.timing_chips);
    out.push_back({"Timing label", recdone_panel_label_rect(l, scale, l.timing_chips.front().rect)});
    return out;
}

// Every control of the layout once, in a fixed order (for comparing two layouts).
std::vector<NamedRect> every_control(const EditorLayout& l) {
    std::vector<NamedRect> out{{"preview", l.preview_area},       {"timeline", l.timeline_rect},
                               {"padding", l.padding_slider},     {"crop", l.crop_button},
                               {"add speed", l.add_speed_button}, {"remove section", l.remove_section_button},
                               {"add", l.add_button},             {"undo", l.undo_button},
                               {"delete item", l.delete_item_button}, {"caption size", l.caption_size_slider},
                               {"box opacity", l.box_opacity_slider}};
    add_all(out, "matte", l.matte_swatches);
    add_all(out, "aspect", l.aspect_chips);
    add_all(out, "speed", l.speed_chips);
    add_all(out, "button", l.buttons);
    add_all(out, "tool", l.tool_chips);
    add_all(out, "colour", l.colour_swatches);
    add_all(out, "size", l.size_chips);
    add_all(out, "box", l.box_chips);
    add_all(out, "timing", l.timing_chips);
    return out;
}

void expect_apart(const std::vector<NamedRect>& rects) {
    for (std::size_t i = 0; i < rects.size(); ++i)
        for (std::size_t j = i + 1; j < rects.size(); ++j)
            EXPECT_FALSE(overlap(rects[i].r, rects[j].r))
                << rects[i].name << " " << text_of(rects[i].r) << " overlaps " << rects[j].name << " "
                << text_of(rects[j].r);
}

template <class Chip>
void expect_one_row(const std::vector<Chip>& chips, const char* name) {
    for (std::size_t i = 1; i < chips.size(); ++i) {
        EXPECT_EQ(chips[i].rect.top, chips[0].rect.top) << name << i;
        EXPECT_EQ(chips[i].rect.bottom, chips[0].rect.bottom) << name << i;
        EXPECT_LT(chips[i - 1].rect.right, chips[i].rect.left) << name << i;
    }
}

template <class Chip>
void expect_same_size(const std::vector<Chip>& chips, const char* name) {
    for (std::size_t i = 1; i < chips.size(); ++i) {
        EXPECT_EQ(chips[i].rect.right - chips[i].rect.left, chips[0].rect.right - chips[0].rect.left) << name << i;
        EXPECT_EQ(chips[i].rect.bottom - chips[i].rect.top, chips[0].rect.bottom - chips[0].rect.top) << name << i;
    }
}

void expect_same_row(const RECT& a, const RECT& b, const char* what) {
    EXPECT_EQ(a.top, b.top) << what;
    EXPECT_EQ(a.bottom, b.bottom) << what;
}

// What the design promises of any layout at any scale and client size.
void expect_sound_layout(const EditorLayout& l, float scale, int client_width, int client_height) {
    const int W = std::max(client_width, rounded_length(760, scale));
    const int H = std::max(client_height, rounded_length(620, scale));
    ASSERT_EQ(l.buttons.size(), 6u);
    ASSERT_EQ(l.aspect_chips.size(), 5u);
    ASSERT_EQ(l.speed_chips.size(), 4u);
    ASSERT_EQ(l.tool_chips.size(), 9u);
    ASSERT_EQ(l.colour_swatches.size(), 4u);
    ASSERT_EQ(l.size_chips.size(), 3u);
    ASSERT_EQ(l.box_chips.size(), 2u);
    ASSERT_EQ(l.timing_chips.size(), 2u);

    // Every rectangle has room and lies inside the client area.
    auto all = window_rects(l, scale, false);
    for (auto& r : window_rects(l, scale, true)) all.push_back(r);
    for (auto& r : panel_rects(l, scale)) all.push_back(r);
    for (const NamedRect& n : all) {
        EXPECT_LT(n.r.left, n.r.right) << n.name << " " << text_of(n.r);
        EXPECT_LT(n.r.top, n.r.bottom) << n.name << " " << text_of(n.r);
        EXPECT_TRUE(n.r.left >= 0 && n.r.top >= 0 && n.r.right <= W && n.r.bottom <= H)
            << n.name << " " << text_of(n.r) << " outside " << W << " x " << H;
    }
    // Nothing shown at the same time overlaps, with either speed row; the panel's
    // controls lie inside the preview it covers.
    expect_apart(window_rects(l, scale, false));
    expect_apart(window_rects(l, scale, true));
    expect_apart(panel_rects(l, scale));
    for (const NamedRect& n : panel_rects(l, scale)) {
        const RECT& p = l.preview_area;
        EXPECT_TRUE(n.r.left >= p.left && n.r.top >= p.top && n.r.right <= p.right && n.r.bottom <= p.bottom)
            << n.name << " " << text_of(n.r) << " outside the preview " << text_of(p);
    }

    // One left margin and one right edge down the window.
    const RECT& pv = l.preview_area;
    EXPECT_EQ(l.timeline_rect.left, pv.left);
    EXPECT_EQ(l.buttons.front().rect.left, pv.left);
    for (const RECT* r : {&l.timeline_rect, &l.crop_button, &l.add_speed_button, &l.remove_section_button})
        EXPECT_EQ(r->right, pv.right);
    EXPECT_EQ(W - pv.right, pv.left) << "the margins right and left";
    if (!l.matte_swatches.empty()) {
        EXPECT_LE(l.matte_swatches.back().rect.right, pv.right);
    }
    // The rows, each a straight line, and in order down the window.
    expect_one_row(l.matte_swatches, "matte");
    expect_same_size(l.matte_swatches, "matte");
    expect_one_row(l.aspect_chips, "aspect");
    expect_same_row(l.padding_slider, l.aspect_chips[0].rect, "padding and aspect");
    expect_same_row(l.padding_slider, l.crop_button, "padding and crop");
    EXPECT_LT(l.aspect_chips.back().rect.right, l.crop_button.left);
    expect_one_row(l.speed_chips, "speed");
    expect_same_size(l.speed_chips, "speed");
    expect_same_row(l.speed_chips[0].rect, l.remove_section_button, "speed and remove");
    expect_same_row(l.speed_chips[0].rect, l.add_speed_button, "speed and add speed");
    expect_one_row(l.buttons, "button");
    const LONG gap = l.buttons[1].rect.left - l.buttons[0].rect.right;
    for (std::size_t i = 1; i < l.buttons.size(); ++i)
        EXPECT_EQ(l.buttons[i].rect.left - l.buttons[i - 1].rect.right, gap) << "button gap " << i;
    const LONG second_row = l.padding_slider.top;
    if (!l.matte_swatches.empty()) {
        EXPECT_LE(pv.bottom, l.matte_swatches[0].rect.top);
        EXPECT_LT(l.matte_swatches[0].rect.bottom, second_row);
    } else {
        EXPECT_LT(pv.bottom, second_row);
    }
    EXPECT_LT(l.padding_slider.bottom, l.timeline_rect.top);
    EXPECT_LT(l.timeline_rect.bottom, l.add_speed_button.top);
    EXPECT_LT(l.add_speed_button.bottom, l.buttons[0].rect.top);

    // The panel: tools in a three by three grid, and its rows each a straight line
    // that ends at one right edge.
    expect_same_size(l.tool_chips, "tool");
    for (std::size_t k = 0; k < 9; ++k) {
        EXPECT_EQ(l.tool_chips[k].rect.left, l.tool_chips[k % 3].rect.left) << "tool column " << k;
        EXPECT_EQ(l.tool_chips[k].rect.top, l.tool_chips[k / 3 * 3].rect.top) << "tool row " << k;
    }
    EXPECT_LE(l.add_button.bottom, l.tool_chips[0].rect.top);
    expect_one_row(l.colour_swatches, "colour");
    expect_same_size(l.colour_swatches, "colour");
    expect_one_row(l.size_chips, "size");
    expect_same_size(l.size_chips, "size");
    expect_same_row(l.size_chips[0].rect, l.undo_button, "size and undo");
    expect_same_row(l.size_chips[0].rect, l.delete_item_button, "size and delete");
    expect_same_row(l.caption_size_slider, l.box_chips[0].rect, "caption size and box");
    expect_one_row(l.box_chips, "box");
    expect_one_row(l.timing_chips, "timing");
    for (const RECT* r : {&l.box_chips[1].rect, &l.timing_chips[1].rect})
        EXPECT_EQ(r->right, l.delete_item_button.right) << "the panel's right edge";
    // The panel's labels start where its colour swatches do.
    for (const RECT* control : {&l.caption_size_slider, &l.box_opacity_slider, &l.timing_chips[0].rect})
        EXPECT_EQ(recdone_panel_label_rect(l, scale, *control).left, l.colour_swatches[0].rect.left);
    EXPECT_LT(l.tool_chips[8].rect.bottom, l.size_chips[0].rect.top);
    EXPECT_LT(l.size_chips[0].rect.bottom, l.caption_size_slider.top);
    EXPECT_LT(l.caption_size_slider.bottom, l.box_opacity_slider.top);
    EXPECT_LT(l.box_opacity_slider.bottom, l.timing_chips[0].rect.top);
}

// A few values pin the design: the margins, the header, the strip's height, the
// sizes of a swatch, a chip and a button. The rest follows from the properties.
TEST(RecdoneLayout, AnchorsAtScaleOneAndTheMinimumClientSize) {
    const EditorLayout l = recdone_layout(1.0f, 760, 620, 7);
    EXPECT_TRUE(rect_is(l.preview_area, 24, 74, 736, 386));
    EXPECT_TRUE(rect_is(l.timeline_rect, 24, 472, 736, 540));  // 68 tall: 620 div 9
    ASSERT_EQ(l.matte_swatches.size(), 7u);
    EXPECT_TRUE(rect_is(l.matte_swatches[0].rect, 76, 390, 164, 418));
    EXPECT_EQ(l.matte_swatches.back().rect.right, 734);  // 7 swatches of 88, 7 apart
    // Five aspect chips of 54 between the padding slider and the crop button.
    EXPECT_TRUE(rect_is(l.aspect_chips[0].rect, 368, 426, 422, 452));
    EXPECT_EQ(l.aspect_chips.back().rect.right, 662);
    EXPECT_TRUE(rect_is(l.crop_button, 674, 426, 736, 452));
    EXPECT_TRUE(rect_is(l.buttons[0].rect, 24, 568, 132, 602));
    EXPECT_EQ(l.buttons[1].rect.left, 141);
    EXPECT_TRUE(rect_is(l.tool_chips[0].rect, 364, 134, 478, 162));
    EXPECT_TRUE(rect_is(l.add_button, 648, 86, 724, 116));
    EXPECT_TRUE(rect_is(l.delete_item_button, 668, 238, 726, 264));

    for (std::size_t i = 0; i < l.matte_swatches.size(); ++i) EXPECT_EQ(l.matte_swatches[i].value, i);
    for (std::size_t i = 0; i < l.aspect_chips.size(); ++i) EXPECT_EQ(l.aspect_chips[i].value, i);
    const std::uint64_t speeds[] = {2, 4, 8, 16};
    ASSERT_EQ(l.speed_chips.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(l.speed_chips[i].value, speeds[i]);
    const struct {
        EditorButtonKind kind;
        const char* label;
    } buttons[] = {{EditorButtonKind::Export, "Export edit"}, {EditorButtonKind::Play, "Play"},
                   {EditorButtonKind::ShowInFolder, "Show in folder"}, {EditorButtonKind::Copy, "Copy"},
                   {EditorButtonKind::Share, "Share"}, {EditorButtonKind::Delete, "Delete"}};
    ASSERT_EQ(l.buttons.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(l.buttons[i].kind, buttons[i].kind);
        EXPECT_STREQ(l.buttons[i].label, buttons[i].label);
    }
    ASSERT_EQ(l.tool_chips.size(), 9u);
    EXPECT_EQ(l.tool_chips[5].tool, OverlayTool::Text);
    EXPECT_STREQ(l.tool_chips[8].label, "Pen");
    // 7 x 1.5 is 10 on its own, so at 1.5 the swatches step by 142, not 142.5.
    const EditorLayout big = recdone_layout(1.5f, 1140, 930, 7);
    EXPECT_EQ(big.matte_swatches[1].rect.left - big.matte_swatches[0].rect.left, 142);
}

TEST(RecdoneLayout, EveryLayoutKeepsItsControlsApartAlignedAndInside) {
    const struct {
        float scale;
        int width, height;
        std::size_t mattes;
    } cases[] = {{1.0f, 760, 620, MATTE_STYLE_COUNT},   {1.0f, 300, 200, MATTE_STYLE_COUNT},
                 {1.0f, 1600, 1000, MATTE_STYLE_COUNT}, {1.0f, 760, 620, 1},
                 {1.0f, 760, 620, 0},                   {1.25f, 950, 775, MATTE_STYLE_COUNT},
                 {1.5f, 1140, 930, MATTE_STYLE_COUNT},  {1.5f, 2000, 1400, 12},
                 {1.75f, 1330, 1085, MATTE_STYLE_COUNT}, {2.0f, 1520, 1240, MATTE_STYLE_COUNT},
                 {2.0f, 1000, 800, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "scale " << c.scale << ", " << c.width << " x " << c.height << ", "
                                        << c.mattes << " mattes");
        expect_sound_layout(recdone_layout(c.scale, c.width, c.height, c.mattes), c.scale, c.width, c.height);
    }
}

// A larger scale lays out the scale-one window with each length scaled by the layout's
// own rule (scaled_px). Each position is a sum of lengths truncated one by one, so it may
// fall a few pixels short of the scaled whole (the last of seven matte swatches at 1.5
// by three: each of the six gaps of 7 x 1.5 loses half a pixel); a length left unscaled
// or scaled twice is off by far more.
TEST(RecdoneLayout, LargerScalesAreTheScaleOneLayoutScaled) {
    const EditorLayout one = recdone_layout(1.0f, 760, 620, 7);
    const auto base = every_control(one);
    for (float scale : {1.5f, 2.0f}) {
        const EditorLayout big =
            recdone_layout(scale, rounded_length(760, scale), rounded_length(620, scale), 7);
        const auto scaled = every_control(big);
        ASSERT_EQ(scaled.size(), base.size());
        constexpr int slack = 3;
        for (std::size_t i = 0; i < base.size(); ++i) {
            const RECT& a = base[i].r;
            const RECT& b = scaled[i].r;
            const RECT want{scaled_px(float(a.left), scale), scaled_px(float(a.top), scale),
                            scaled_px(float(a.right), scale), scaled_px(float(a.bottom), scale)};
            const bool close_enough = std::abs(b.left - want.left) <= slack && std::abs(b.top - want.top) <= slack &&
                              std::abs(b.right - want.right) <= slack && std::abs(b.bottom - want.bottom) <= slack;
            EXPECT_TRUE(close_enough) << "scale " << scale << ": " << base[i].name << " " << text_of(b) << " instead of about "
                              << text_of(want);
            // A width or height is a length of its own: scaled within a pixel.
            EXPECT_LE(std::abs((b.right - b.left) - scaled_px(float(a.right - a.left), scale)), 1)
                << "scale " << scale << ": width of " << base[i].name;
            EXPECT_LE(std::abs((b.bottom - b.top) - scaled_px(float(a.bottom - a.top), scale)), 1)
                << "scale " << scale << ": height of " << base[i].name;
        }
    }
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
        // Grown to their texts, the controls still keep apart, aligned and inside.
        {
            SCOPED_TRACE(testing::Message() << "scale " << scale);
            expect_sound_layout(l, scale, s->client_width, s->client_height);
        }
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
