// The editor's preview copies, their refresh, the composition, the output size, the
// preview placement and the texts the painter shows; all without a window.
#include "tweak.h"

#include "caption.h"
#include "compose.h"
#include "pixels.h"
#include "resample.h"
#include "tweak_support.h"

#include <gtest/gtest.h>

using namespace qc;
using namespace qc::test;
using namespace std::chrono_literals;

namespace {

RgbaImage pattern(std::uint32_t w, std::uint32_t h) { return tweak_pattern(w, h); }

// A state with one tab on `capture`, its first preview copies made as a new tab makes them.
TweakState one_tab(RgbaImage capture, std::size_t matte = 0, RECT pane = {20, 44, 1334, 962}) {
    TweakState s;
    s.tabs.push_back(tweak_new_tab(std::move(capture), matte));
    s.preview_pane = pane;
    return s;
}

RgbaImage buffer_as_rgba(const TweakTab& tab) {
    RgbaImage img(tab.preview_size[0], tab.preview_size[1], tab.preview_buffer);
    swap_red_blue_opaque(img.pixels);
    return img;
}

}  // namespace

TEST(TweakPreviews, CopiesAreReducedToTheLimitAndNeverEnlarged) {
    struct Case {
        std::uint32_t w, h, limit;
        std::uint32_t full_w, full_h, half_w, half_h;
        float scale;
    };
    const Case cases[] = {
        {800, 500, 1200, 800, 500, 400, 250, 1.0f},
        {2400, 1200, 1200, 1200, 600, 600, 300, 0.5f},
        {1, 1, 1200, 1, 1, 1, 1, 1.0f},
        {3, 1, 1200, 3, 1, 1, 1, 1.0f},
        // Very tall and narrow: the short side keeps at least one pixel in both copies.
        {30, 40000, 1200, 1, 1200, 1, 600, 0.03f},
        {40000, 30, 1200, 1200, 1, 600, 1, 0.03f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        const RgbaImage src = pattern(c.w, c.h);
        const TweakPreviews p = tweak_make_previews(src, c.limit);
        EXPECT_EQ(p.copies[0].width, c.full_w);
        EXPECT_EQ(p.copies[0].height, c.full_h);
        EXPECT_EQ(p.copies[1].width, c.half_w);
        EXPECT_EQ(p.copies[1].height, c.half_h);
        EXPECT_EQ(p.copies[0].pixels.size(), std::size_t(c.full_w) * c.full_h * 4);
        EXPECT_FLOAT_EQ(p.scales[0], c.scale);
        EXPECT_FLOAT_EQ(p.scales[1], c.scale / 2.0f);
        const RgbaImage full_want =
            c.scale == 1.0f ? src : resize_image(src, c.full_w, c.full_h, ResampleFilter::Triangle);
        EXPECT_EQ(p.copies[0], full_want);
        EXPECT_EQ(p.copies[1], resize_image(p.copies[0], c.half_w, c.half_h, ResampleFilter::Triangle));
    }
}

TEST(TweakPreviews, CopiesGrowWithThePaneInStepsOfMoreThanFivePercent) {
    TweakState s = one_tab(pattern(3000, 2000));
    ASSERT_EQ(s.tabs[0].previews[0].width, 1200u);
    s.preview_pane = RECT{0, 0, 1260, 500};  // 1.05 x 1200 = 1260: kept
    EXPECT_FALSE(tweak_refresh_preview_resolution(s));
    s.preview_pane = RECT{0, 0, 1261, 500};
    EXPECT_TRUE(tweak_refresh_preview_resolution(s));
    EXPECT_EQ(s.tabs[0].previews[0].width, 1261u);
    EXPECT_FLOAT_EQ(s.tabs[0].preview_scales[0], 1261.0f / 3000.0f);
    s.preview_pane = RECT{0, 0, 700, 500};  // never shrinks
    EXPECT_FALSE(tweak_refresh_preview_resolution(s));
    EXPECT_EQ(s.tabs[0].previews[0].width, 1261u);
    // A huge pane is capped at 3200 pixels.
    s.preview_pane = RECT{0, 0, 5000, 500};
    EXPECT_TRUE(tweak_refresh_preview_resolution(s));
    EXPECT_EQ(s.tabs[0].previews[0].width, 3000u);  // and never above the capture

    // A capture under 900 pixels keeps its exact copy whatever the pane does.
    TweakState small = one_tab(pattern(600, 400));
    small.preview_pane = RECT{0, 0, 2500, 1500};
    EXPECT_FALSE(tweak_refresh_preview_resolution(small));
    small.tabs[0].needs_render = true;  // a crop changed the source: always re-made
    small.tabs[0].render_cache = RgbaImage(1, 1);
    EXPECT_TRUE(tweak_refresh_preview_resolution(small));
    EXPECT_FALSE(small.tabs[0].needs_render);
    EXPECT_FALSE(small.tabs[0].render_cache);
}

TEST(TweakPreviews, WithoutAMatteThePreviewIsTheCopyWithItsAnnotations) {
    TweakState s = one_tab(pattern(300, 200), MATTE_NONE_INDEX);
    TweakTab& tab = s.tabs[0];
    tab.annotations.push_back(Annotation{Annotation::Line{{10, 10}, {200, 150}}, 2, 1.0f});
    rebuild_tweak_preview(s);
    EXPECT_EQ(tab.preview_size[0], 300u);
    EXPECT_EQ(tab.preview_size[1], 200u);
    RgbaImage want = pattern(300, 200);
    draw_annotations(want, tab.annotations, 1.0f, 1.0f, 0, 0);
    EXPECT_EQ(buffer_as_rgba(tab), want);
    EXPECT_EQ(tab.preview_buffer[3], 255);
    EXPECT_FALSE(tab.render_cache);
}

TEST(TweakPreviews, MatteCanvasIsCachedUntilMatteAspectPaddingOrCopyChange) {
    TweakState s = one_tab(pattern(300, 200), 0);
    TweakTab& tab = s.tabs[0];
    tab.annotations.push_back(Annotation{Annotation::Box{{20, 20}, {120, 90}}, 0, 1.0f});
    rebuild_tweak_preview(s);
    ASSERT_TRUE(tab.render_cache);
    const ComposeParams free{COMPOSE_MODE_FREE, 1.0f, 1.0f, DEFAULT_MATTE_PADDING};
    const MatteGeometry g = matte_geometry(300, 200, free);
    EXPECT_EQ(tab.preview_size[0], g.width);
    EXPECT_EQ(tab.preview_size[1], g.height);
    RgbaImage canvas = render_matte_canvas(300, 200, tab.mattes[0].background, free);
    paste_capture_rounded(canvas, tab.previews[0], free);
    EXPECT_EQ(*tab.render_cache, canvas);
    draw_annotations(canvas, tab.annotations, 1.0f, 1.0f, float(g.pad_x), float(g.pad_y));
    EXPECT_EQ(buffer_as_rgba(tab), canvas);

    // An annotation edit recomposes from the cache: the cached canvas stays.
    tab.render_cache->pixels[0] = 77;
    tab.annotations.clear();
    rebuild_tweak_preview(s);
    EXPECT_EQ(buffer_as_rgba(tab).pixels[0], 77);

    // A padding change replaces the cache; so does the half copy.
    tab.padding = 0.12f;
    rebuild_tweak_preview(s);
    EXPECT_EQ(tab.render_cache_key.padding, 0.12f);
    EXPECT_EQ(tab.preview_size[0], matte_geometry(300, 200, {0, 1.0f, 1.0f, 0.12f}).width);
    tab.preview_copy = 1;
    rebuild_tweak_preview(s);
    EXPECT_EQ(tab.render_cache_key.copy, 1);
    EXPECT_EQ(tab.preview_size[0], matte_geometry(150, 100, {0, 1.0f, 0.5f, 0.12f}).width);

    // A fixed aspect preset gives the canvas that ratio.
    tab.preview_copy = 0;
    tab.aspect_index = 1;  // 1:1
    rebuild_tweak_preview(s);
    EXPECT_EQ(tab.preview_size[0], tab.preview_size[1]);
}

// Edits and matte changes recompose in the memory the tab already holds (fresh memory
// costs more to touch than the whole edit), and what they show is exactly the composition
// made from scratch: nothing of an earlier preview or canvas stays behind.
TEST(TweakPreviews, EditsAndMatteChangesRecomposeInTheBuffersTheTabHolds) {
    TweakState s = one_tab(pattern(300, 200), 0);
    TweakTab& tab = s.tabs[0];
    tab.annotations.push_back(Annotation{Annotation::Box{{20, 20}, {120, 90}}, 0, 1.0f});
    rebuild_tweak_preview(s);
    const std::uint8_t* buffer = tab.preview_buffer.data();
    const std::uint8_t* cache = tab.render_cache->pixels.data();
    // The same tab composed once in a state of its own, in fresh memory.
    auto from_scratch = [&] {
        TweakState fresh = one_tab(pattern(300, 200), tab.matte_index);
        fresh.tabs[0].annotations = tab.annotations;
        fresh.tabs[0].padding = tab.padding;
        rebuild_tweak_preview(fresh);
        return buffer_as_rgba(fresh.tabs[0]);
    };
    // An annotation moved: the old box must not stay in the reused buffer.
    tab.annotations[0] = Annotation{Annotation::Arrow{{200, 150}, {40, 30}}, 1, 1.0f};
    rebuild_tweak_preview(s);
    EXPECT_EQ(tab.preview_buffer.data(), buffer);
    EXPECT_EQ(buffer_as_rgba(tab), from_scratch());
    // Another matte of the same size repaints the cached canvas where it is.
    ASSERT_GT(tab.mattes.size(), 2u);
    tab.matte_index = 2;
    rebuild_tweak_preview(s);
    EXPECT_EQ(tab.render_cache->pixels.data(), cache);
    EXPECT_EQ(tab.preview_buffer.data(), buffer);
    EXPECT_EQ(buffer_as_rgba(tab), from_scratch());
    // A smaller canvas (less padding) and back to a larger one: each shows only itself.
    tab.padding = 0.02f;
    rebuild_tweak_preview(s);
    EXPECT_EQ(buffer_as_rgba(tab), from_scratch());
    tab.padding = 0.2f;
    rebuild_tweak_preview(s);
    EXPECT_EQ(buffer_as_rgba(tab), from_scratch());
    // Without a matte the copy and its annotations, in the same buffer.
    const std::uint8_t* before_none = tab.preview_buffer.data();
    tab.matte_index = MATTE_NONE_INDEX;
    rebuild_tweak_preview(s);
    EXPECT_EQ(tab.preview_buffer.data(), before_none);
    EXPECT_EQ(buffer_as_rgba(tab), from_scratch());
}

TEST(TweakPreviews, AnAppliedCropShowsOnlyTheCropWithAnnotationsInPlace) {
    TweakState s = one_tab(pattern(300, 200), MATTE_NONE_INDEX);
    TweakTab& tab = s.tabs[0];
    tab.annotations.push_back(Annotation{Annotation::Mark{{110, 60}, {150, 90}}, 1, 1.0f});
    tweak_apply_crop(tab, TweakCropRect{100, 50, 120, 80});
    rebuild_tweak_preview(s);
    ASSERT_EQ(tab.preview_size[0], 120u);
    ASSERT_EQ(tab.preview_size[1], 80u);
    RgbaImage want(120, 80);
    for (std::uint32_t y = 0; y < 80; ++y)
        for (std::uint32_t x = 0; x < 120; ++x) std::copy_n(tab.capture.at(100 + x, 50 + y), 4, want.at(x, y));
    draw_annotations(want, tab.annotations, 1.0f, 1.0f, -100.0f, -50.0f);
    EXPECT_EQ(buffer_as_rgba(tab), want);

    // In crop mode the preview shows the whole capture again.
    tab.crop_editing = true;
    tab.needs_render = true;
    rebuild_tweak_preview(s);
    EXPECT_EQ(tab.preview_size[0], 300u);
}

namespace {
// The largest difference of any colour channel, or 255 when the sizes differ.
int largest_channel_difference(const RgbaImage& a, const RgbaImage& b) {
    if (a.width != b.width || a.height != b.height) return 255;
    int most = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i)
        if (i % 4 != 3) most = std::max(most, std::abs(int(a.pixels[i]) - int(b.pixels[i])));
    return most;
}
}  // namespace

TEST(TweakPreviews, AnnotationsAreClippedToTheCaptureAsInTheSavedPicture) {
    const TextMaskSource previous = set_text_mask_source(&block_text_mask);
    struct Case {
        const char* name;
        std::vector<Annotation> annotations;
        std::optional<TweakCropRect> crop;
    };
    const Case cases[] = {
        {"caption over the right edge",
         {Annotation{Annotation::Text{"CAPTION OVER THE EDGE", {330, 120}}, 3, 2.0f, 0.68f, 1}},
         std::nullopt},
        {"shapes outside a crop",
         {Annotation{Annotation::Box{{20, 20}, {380, 280}}, 0, 1.4f},
          Annotation{Annotation::Arrow{{10, 290}, {200, 150}}, 1, 1.4f},
          Annotation{Annotation::Step{{95, 95}, 1}, 2, 1.0f}},
         TweakCropRect{100, 80, 200, 140}},
        {"blur outside a crop", {Annotation{Annotation::Blur{{0, 0}, {160, 300}}, 0, 1.0f}}, TweakCropRect{120, 40, 220, 200}},
        {"shape across a rounded corner", {Annotation{Annotation::Mark{{-30, -30}, {40, 40}}, 1, 1.0f}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Under 900 pixels the preview copy is the capture itself, so the preview is
        // composed at the output's own size.
        TweakState s = one_tab(pattern(400, 300), 0);
        s.export_scale = 1;
        TweakTab& tab = s.tabs[0];
        if (c.crop) tweak_apply_crop(tab, *c.crop);
        tab.annotations = c.annotations;
        rebuild_tweak_preview(s);
        const RgbaImage output = tweak_render_output(s);
        EXPECT_LE(largest_channel_difference(buffer_as_rgba(tab), output), 2);
        // Drawn again from the cached canvas after an edit, the same holds.
        tab.annotations.push_back(Annotation{Annotation::Line{{0, 150}, {400, 150}}, 2, 1.0f});
        rebuild_tweak_preview(s);
        EXPECT_LE(largest_channel_difference(buffer_as_rgba(tab), tweak_render_output(s)), 2);
    }
    set_text_mask_source(previous);
}

TEST(TweakPreviews, ResetDropsTheCacheAndTheBuffer) {
    TweakState s = one_tab(pattern(100, 80), 0);
    rebuild_tweak_preview(s);
    s.tabs[0].preview_copy = 1;
    tweak_reset_render_cache(s);
    EXPECT_FALSE(s.tabs[0].render_cache);
    EXPECT_TRUE(s.tabs[0].preview_buffer.empty());
    EXPECT_EQ(s.tabs[0].preview_size, (std::array<std::uint32_t, 2>{1, 1}));
    EXPECT_EQ(s.tabs[0].preview_copy, 0);
}

TEST(TweakOutputSize, MatteUpscaleAspectAndCrop) {
    struct Case {
        std::uint32_t w, h;
        std::size_t matte;
        std::uint32_t export_scale;
        std::uint64_t aspect;
        std::uint32_t want_w, want_h;
    };
    const Case cases[] = {
        // p = trunc(sqrt(1000 * 500) * 0.08) = 56.
        {1000, 500, 0, 1, 0, 1112, 612},
        // 1:1: the height grows by (1112 - 612) / 2 on each side.
        {1000, 500, 0, 1, 1, 1112, 1112},
        // Matte None: the capture's own size, whatever the scale and the aspect.
        {1000, 500, MATTE_NONE_INDEX, 3, 4, 1000, 500},
        // 1599 long: composed from twice the size (p = 180 of the clamp 48..800).
        {1599, 800, 0, 2, 0, 3558, 1960},
        // 1600 long: no upscale.
        {1600, 800, 0, 2, 0, 1780, 980},
        // Scale 0 counts as 1, 7 as 4.
        {400, 300, 0, 0, 0, 454, 354},
        {400, 300, 0, 7, 0, 1820, 1420},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " matte " << c.matte << " scale " << c.export_scale);
        TweakState s = one_tab(RgbaImage(c.w, c.h), c.matte);
        s.export_scale = c.export_scale;
        s.tabs[0].aspect_index = c.aspect;
        EXPECT_EQ(tweak_output_size(s), std::make_pair(c.want_w, c.want_h));
    }
    // The crop being edited counts, then the applied crop.
    TweakState s = one_tab(RgbaImage(1000, 500), MATTE_NONE_INDEX);
    s.tabs[0].crop_editing = true;
    s.tabs[0].crop_edit_rect = TweakCropRect{10, 10, 300, 200};
    EXPECT_EQ(tweak_output_size(s), std::make_pair(300u, 200u));
    s.tabs[0].crop_editing = false;
    tweak_apply_crop(s.tabs[0], TweakCropRect{0, 0, 640, 480});
    EXPECT_EQ(tweak_output_size(s), std::make_pair(640u, 480u));
}

TEST(TweakPlacement, PreviewIsCentredAndScaledIntoThePane) {
    TweakState s = one_tab(pattern(400, 200), MATTE_NONE_INDEX, RECT{20, 44, 820, 644});
    rebuild_tweak_preview(s);
    PreviewPlacement p = tweak_preview_rect(s);
    EXPECT_FLOAT_EQ(p.scale, 2.0f);  // 800 / 400 beats 600 / 200
    EXPECT_EQ(p.x, 20);
    EXPECT_EQ(p.y, 44 + (600 - 400) / 2);
    EXPECT_EQ(p.pad_x, 0.0f);
    EXPECT_EQ(p.pad_y, 0.0f);

    // With a matte the capture sits at the matte's pad inside the buffer.
    s.tabs[0].matte_index = 0;
    s.tabs[0].aspect_index = 1;  // 1:1: the wide capture gets matte above and below
    rebuild_tweak_preview(s);
    p = tweak_preview_rect(s);
    const MatteGeometry g = matte_geometry(400, 200, tweak_compose_params(s.tabs[0], 1.0f));
    EXPECT_EQ(p.pad_x, float(g.pad_x));
    EXPECT_EQ(p.pad_y, float(g.pad_y));
    EXPECT_GT(g.pad_y, g.pad_x);
    EXPECT_FLOAT_EQ(p.scale, std::min(800.0f / float(g.width), 600.0f / float(g.height)));

    // The half copy is drawn at the size the full copy would have.
    s.tabs[0].preview_copy = 1;
    rebuild_tweak_preview(s);
    const PreviewPlacement half = tweak_preview_rect(s);
    EXPECT_NEAR(float(s.tabs[0].preview_size[0]) * half.scale, float(g.width) * p.scale, 8.0f);
}

TEST(TweakBounds, EachKindHasItsBox) {
    const TextMaskSource previous = set_text_mask_source(&block_text_mask);
    EXPECT_EQ(tweak_annotation_bounds(Annotation{Annotation::Pen{}}), (std::array<float, 4>{0, 0, 0, 0}));
    EXPECT_EQ(tweak_annotation_bounds(Annotation{Annotation::Pen{{{5, 9}, {1, 12}, {3, 2}}}}),
              (std::array<float, 4>{1, 2, 5, 12}));
    EXPECT_EQ(tweak_annotation_bounds(Annotation{Annotation::Box{{50, 40}, {10, 60}}}),
              (std::array<float, 4>{10, 40, 50, 60}));
    EXPECT_EQ(tweak_annotation_bounds(Annotation{Annotation::Arrow{{50, 40}, {10, 60}}}),
              (std::array<float, 4>{10, 40, 50, 60}));
    EXPECT_EQ(tweak_annotation_bounds(Annotation{Annotation::Step{{100, 100}, 1}, 0, 0.5f}),
              (std::array<float, 4>{93, 93, 107, 107}));
    // A caption: the mask's size from its anchor; empty text gets 20 x the pixel height.
    EXPECT_EQ(tweak_annotation_bounds(Annotation{Annotation::Text{"abc", {10, 20}}}),
              (std::array<float, 4>{10, 20, 22, 26}));
    EXPECT_EQ(tweak_annotation_bounds(Annotation{Annotation::Text{"", {10, 20}}, 0, 2.0f}),
              (std::array<float, 4>{10, 20, 30, 68}));
    EXPECT_EQ(tweak_annotation_bounds(Annotation{Annotation::Text{"", {0, 0}}, 0, 0.1f}),
              (std::array<float, 4>{0, 0, 20, 12}));
    set_text_mask_source(previous);
}

TEST(TweakText, StatusLineShowsAStatusForTwoSecondsThenTheModeHint) {
    TweakState s = one_tab(RgbaImage(100, 100));
    const auto now = TweakClock::now();
    s.status_text = "copied";
    s.status_time = now - 1900ms;
    EXPECT_EQ(tweak_status_line(s, now), "copied");
    s.status_time = now - 2000ms;
    EXPECT_EQ(tweak_status_line(s, now), "");

    TweakTab& tab = s.tabs[0];
    tab.annotations.push_back(Annotation{Annotation::Box{{1, 1}, {9, 9}}});
    EXPECT_TRUE(tweak_status_line(s, now).starts_with("drag to move"));
    s.tool_active = true;
    s.tool = TOOL_PEN;
    EXPECT_TRUE(tweak_status_line(s, now).ends_with("P or Esc exits"));
    s.tool = TOOL_STEP;
    EXPECT_TRUE(tweak_status_line(s, now).starts_with("click the preview to place the next step"));
    s.tool = TOOL_BOX;
    EXPECT_TRUE(tweak_status_line(s, now).ends_with("click it again or Esc exits"));
    tab.crop_editing = true;
    EXPECT_TRUE(tweak_status_line(s, now).starts_with("drag to frame"));
    tab.caption_typing = true;
    EXPECT_EQ(tweak_status_line(s, now),
              "type your caption   \xC2\xB7   click anywhere to place   \xC2\xB7   Esc cancel");
    s.typed_size = "1";
    EXPECT_TRUE(tweak_status_line(s, now).starts_with("type a size to preview it live"));
    tab.select_text.emplace();
    EXPECT_TRUE(tweak_status_line(s, now).starts_with("drag to select text"));
    tab.select_text->ocr_pending = true;
    EXPECT_EQ(tweak_status_line(s, now), "reading text\xE2\x80\xA6");
    tab.select_text->ocr_message = "no text found in this capture";
    EXPECT_EQ(tweak_status_line(s, now), "no text found in this capture");
}

TEST(TweakText, OutputSizeLines) {
    TweakState s = one_tab(RgbaImage(2400, 1200), MATTE_NONE_INDEX);
    EXPECT_EQ(tweak_output_lines(s).second, "Original  \xC2\xB7  2400 \xC3\x97 1200 px");
    s.tabs[0].output_edge = 1200;
    EXPECT_EQ(tweak_output_lines(s), std::make_pair(std::string("OUTPUT SIZE"),
                                                    std::string("Compact  \xC2\xB7  1200 \xC3\x97 600 px")));
    struct Case {
        const char* typed;
        bool invalid_flag;
        const char* line;
    };
    const Case cases[] = {
        {"+1500", false, "Live result  1500 \xC3\x97 750 px"},
        {"abc", false, "Use 320 to 2400 px"},
        {"1500", true, "Use 320 to 2400 px"},
        {"319", false, "Use 320 to 2400 px"},
        {"2400", false, "Live result  2400 \xC3\x97 1200 px"},
        {"99999999999", false, "Use 320 to 2400 px"},
    };
    for (const Case& c : cases) {
        s.typed_size = c.typed;
        s.typed_size_invalid = c.invalid_flag;
        EXPECT_EQ(tweak_output_lines(s), std::make_pair(std::string("CUSTOM OUTPUT SIZE"), std::string(c.line)))
            << c.typed;
    }
    TweakState small = one_tab(RgbaImage(200, 120), MATTE_NONE_INDEX);
    small.typed_size = "";
    EXPECT_EQ(tweak_output_lines(small).second, "Use 200 to 200 px");
}

TEST(TweakText, PanelFaces) {
    TweakState s = one_tab(RgbaImage(2400, 1200), MATTE_NONE_INDEX);
    s.client_width = 1600;
    s.client_height = 1000;
    tweak_relayout(s);
    auto face = [&](PanelKind kind, std::uint64_t index = 0) {
        for (const PanelItem& it : s.panel_items)
            if (it.panel_kind() == kind && it.index == index) return tweak_panel_item_face(s, it);
        return std::make_pair(std::string("missing"), false);
    };
    EXPECT_EQ(face(PanelKind::CustomSize), std::make_pair(std::string("Set width\xE2\x80\xA6"), false));
    s.tabs[0].output_edge = 1080;
    EXPECT_EQ(face(PanelKind::CustomSize), std::make_pair(std::string("1080px"), true));
    EXPECT_EQ(face(PanelKind::MatteTile, 6), std::make_pair(std::string("None"), true));
    EXPECT_EQ(face(PanelKind::MatteTile, 0), std::make_pair(std::string("Adaptive"), false));
    EXPECT_EQ(face(PanelKind::AspectButton, 5), std::make_pair(std::string("Social"), false));
    EXPECT_EQ(face(PanelKind::CropButton), std::make_pair(std::string("Crop"), false));
    tweak_apply_crop(s.tabs[0], TweakCropRect{0, 0, 100, 100});
    EXPECT_EQ(face(PanelKind::CropButton).first, "Crop \xC2\xB7 adjust");
    // With no tool armed, the selected annotation's tool shows selected.
    s.tabs[0].annotations.push_back(Annotation{Annotation::Oval{{1, 1}, {5, 5}}});
    s.tabs[0].has_selection = true;
    EXPECT_TRUE(face(PanelKind::ToolButton, TOOL_OVAL).second);
    EXPECT_FALSE(face(PanelKind::ToolButton, TOOL_BOX).second);
    s.tool_active = true;
    s.tool = TOOL_BOX;
    EXPECT_FALSE(face(PanelKind::ToolButton, TOOL_OVAL).second);
    EXPECT_TRUE(face(PanelKind::ToolButton, TOOL_BOX).second);
    // A tall output asks for its height.
    TweakState tall = one_tab(RgbaImage(300, 900), MATTE_NONE_INDEX);
    tall.client_width = 1600;
    tall.client_height = 1000;
    tweak_relayout(tall);
    for (const PanelItem& it : tall.panel_items) {
        if (it.panel_kind() == PanelKind::CustomSize) {
            EXPECT_EQ(tweak_panel_item_face(tall, it).first, "Set height\xE2\x80\xA6");
        }
    }
}
