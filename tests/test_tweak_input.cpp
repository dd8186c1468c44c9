// The editor driven like a user drives it, under Wine: scripted pointer and key
// messages at layout coordinates in a real editor window, and the files, history and
// clipboard that Save and Copy leave behind.
#include "share.h"
#include "tweak.h"

#include "clipboard.h"
#include "compose.h"
#include "config.h"
#include "handle.h"
#include "history.h"
#include "modal_loop.h"
#include "output.h"
#include "png.h"
#include "resample.h"
#include "support.h"
#include "text.h"
#include "tweak_support.h"
#include "window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace qc;
using namespace qc::test;
using namespace std::chrono_literals;

namespace {

RgbaImage pattern(std::uint32_t w, std::uint32_t h) { return tweak_pattern(w, h); }

// A screenshot the capture flow saved before the editor took the capture over.
bool write_background(const fs::path& path) {
    auto png = encode_png(RgbaImage(8, 8, std::vector<std::uint8_t>(8 * 8 * 4, 200)));
    return png && write_file(path, *png).has_value();
}

bool near_point(AnnotationPoint got, AnnotationPoint want) {
    return std::fabs(got.x - want.x) <= 1.0f && std::fabs(got.y - want.y) <= 1.0f;
}

// The two defining points of a drawn annotation (first and last for a stroke).
std::pair<AnnotationPoint, AnnotationPoint> ends(const Annotation& a) {
    return std::visit(
        [](const auto& v) -> std::pair<AnnotationPoint, AnnotationPoint> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Annotation::Arrow> || std::is_same_v<T, Annotation::Line>)
                return {v.start, v.end};
            else if constexpr (std::is_same_v<T, Annotation::Pen>)
                return {v.points.front(), v.points.back()};
            else if constexpr (std::is_same_v<T, Annotation::Text>)
                return {v.anchor, v.anchor};
            else if constexpr (std::is_same_v<T, Annotation::Step>)
                return {v.center, v.center};
            else
                return {v.a, v.b};
        },
        a.shape);
}

}  // namespace

TEST_F(EditorInput, EachToolDrawsItsAnnotationAndStaysArmed) {
    ASSERT_TRUE(open(pattern(600, 400)));
    for (std::uint64_t tool = 0; tool < TWEAK_TOOL_COUNT; ++tool) {
        SCOPED_TRACE(TWEAK_TOOL_NAMES[tool]);
        click(item(PanelKind::ToolButton, tool));
        ASSERT_TRUE(st().tool_active);
        ASSERT_EQ(st().tool, tool);
        const float y = 30.0f + 40.0f * float(tool);
        const std::size_t before = tab().annotations.size();
        if (tool == TOOL_TEXT) {
            click(at(20, y));
            ASSERT_TRUE(tab().caption_typing);
            type(L"Hi");
            key(VK_RETURN);
            EXPECT_FALSE(tab().caption_typing);
        } else if (tool == TOOL_STEP) {
            click(at(20, y));
            click(at(60, y));
        } else {
            drag(at(20, y), at(220, y + 30));
        }
        ASSERT_GT(tab().annotations.size(), before);
        const Annotation& a = tab().annotations[before];
        EXPECT_EQ(a.kind(), TWEAK_TOOL_KINDS[tool]);
        const auto [first, last] = ends(a);
        EXPECT_TRUE(near_point(first, {20, y}));
        if (tool == TOOL_TEXT) {
            EXPECT_EQ(std::get<Annotation::Text>(a.shape).text, "Hi");
            EXPECT_EQ(a.color, 3u);
        } else if (tool == TOOL_STEP) {
            ASSERT_EQ(tab().annotations.size(), before + 2);
            EXPECT_EQ(std::get<Annotation::Step>(a.shape).number, 1u);
            EXPECT_EQ(std::get<Annotation::Step>(tab().annotations[before + 1].shape).number, 2u);
        } else {
            EXPECT_TRUE(near_point(last, {220, y + 30})) << last.x << "," << last.y;
        }
        EXPECT_TRUE(st().tool_active);  // the tool stays armed
    }
    EXPECT_EQ(tab().annotations.size(), 10u);
    // The preview shows them: it differs from the bare capture.
    EXPECT_EQ(tab().preview_size[0], 600u);
}

TEST_F(EditorInput, SelectMoveReshapeAndDelete) {
    ASSERT_TRUE(open(pattern(600, 400)));
    key('R');  // Box
    drag(at(100, 100), at(200, 180));
    key('A');  // Arrow
    drag(at(300, 300), at(450, 320));
    key(VK_ESCAPE);  // disarm
    ASSERT_FALSE(st().tool_active);
    ASSERT_EQ(tab().annotations.size(), 2u);
    const std::size_t steps = tab().undo_stack.size();

    // A press on the box's edge selects it; dragging its body moves it.
    press(at(100, 140));
    EXPECT_TRUE(tab().has_selection);
    EXPECT_EQ(tab().selected_index, 0u);
    move(at(130, 150));
    release(at(130, 150));
    auto box = std::get<Annotation::Box>(tab().annotations[0].shape);
    EXPECT_TRUE(near_point(box.a, {130, 110})) << box.a.x << "," << box.a.y;
    EXPECT_TRUE(near_point(box.b, {230, 190}));
    EXPECT_EQ(tab().undo_stack.size(), steps + 1);

    // The bottom-right corner handle reshapes it.
    drag(at(230, 190), at(260, 250));
    box = std::get<Annotation::Box>(tab().annotations[0].shape);
    EXPECT_TRUE(near_point(box.b, {260, 250}));
    EXPECT_TRUE(near_point(box.a, {130, 110}));
    // Past the opposite corner it flips and is normalised at the release.
    drag(at(260, 250), at(100, 90));
    box = std::get<Annotation::Box>(tab().annotations[0].shape);
    EXPECT_TRUE(near_point(box.a, {100, 90}));
    EXPECT_TRUE(near_point(box.b, {130, 110}));

    // The arrow's end and start handles.
    drag(at(450, 320), at(500, 350));
    drag(at(300, 300), at(280, 260));
    const auto arrow = std::get<Annotation::Arrow>(tab().annotations[1].shape);
    EXPECT_TRUE(near_point(arrow.end, {500, 350}));
    EXPECT_TRUE(near_point(arrow.start, {280, 260}));

    // A press that does not move leaves no undo step; a press on empty image deselects.
    const std::size_t before = tab().undo_stack.size();
    click(at(390, 305));  // on the arrow's line
    EXPECT_EQ(tab().undo_stack.size(), before);
    EXPECT_TRUE(tab().has_selection);
    click(at(550, 50));
    EXPECT_FALSE(tab().has_selection);

    // Delete removes the selected annotation; undo brings it back.
    click(at(390, 305));
    key(VK_DELETE);
    ASSERT_EQ(tab().annotations.size(), 1u);
    EXPECT_EQ(tab().annotations[0].kind(), AnnotationKind::Box);
    key('Z', true);
    EXPECT_EQ(tab().annotations.size(), 2u);
}

TEST_F(EditorInput, CaptionWithAccentAndEmojiIsTypedReopenedEditedAndCommitted) {
    ASSERT_TRUE(open(pattern(600, 400)));
    key('T');
    click(at(50, 50));
    ASSERT_TRUE(tab().caption_typing);
    // The emoji arrives as two WM_CHAR surrogate halves.
    type(L"H\u00E9\U0001F600!");
    const auto& text = [&]() -> const std::string& { return std::get<Annotation::Text>(tab().annotations[0].shape).text; };
    EXPECT_EQ(text(), "H\xC3\xA9\xF0\x9F\x98\x80!");
    // Enter commits instead of copying; Ctrl+C does nothing while typing.
    key('C', true);
    EXPECT_TRUE(pngs().empty());
    key(VK_RETURN);
    EXPECT_FALSE(tab().caption_typing);
    EXPECT_TRUE(pngs().empty());
    key(VK_ESCAPE);  // disarm Text
    ASSERT_FALSE(st().tool_active);

    // A double click re-opens it; Backspace and a character through WM_UNICHAR edit it.
    const std::size_t steps = tab().undo_stack.size();
    double_click(at(55, 55));
    ASSERT_TRUE(tab().caption_typing);
    EXPECT_EQ(tab().caption_before_edit, "H\xC3\xA9\xF0\x9F\x98\x80!");
    EXPECT_EQ(tab().undo_stack.size(), steps + 1);
    SendMessageW(w_, WM_CHAR, 8, 0);
    SendMessageW(w_, WM_CHAR, 8, 0);
    EXPECT_EQ(text(), "H\xC3\xA9");
    EXPECT_EQ(SendMessageW(w_, WM_UNICHAR, UNICODE_NOCHAR, 0), TRUE);
    SendMessageW(w_, WM_UNICHAR, 0x1F680, 0);
    EXPECT_EQ(text(), "H\xC3\xA9\xF0\x9F\x9A\x80");
    key(VK_RETURN);
    EXPECT_FALSE(tab().caption_typing);
    EXPECT_FALSE(tab().caption_before_edit);
    key('Z', true);
    EXPECT_EQ(text(), "H\xC3\xA9\xF0\x9F\x98\x80!");
}

TEST_F(EditorInput, LoneSurrogateHalvesAreRefused) {
    ASSERT_TRUE(open(pattern(300, 200)));
    key('T');
    click(at(20, 20));
    SendMessageW(w_, WM_CHAR, 0xDC00, 0);           // a low half alone
    SendMessageW(w_, WM_CHAR, 0xD83D, 0);           // a high half ...
    SendMessageW(w_, WM_CHAR, L'x', 0);             // ... followed by no low half
    SendMessageW(w_, WM_UNICHAR, 0xD83D, 0);        // a surrogate is no character
    EXPECT_EQ(std::get<Annotation::Text>(tab().annotations[0].shape).text, "x");
}

TEST_F(EditorInput, CropModeDragsCornersAndSurvivesAMatteChange) {
    ASSERT_TRUE(open(pattern(600, 400), 0));
    click(item(PanelKind::CropButton));
    ASSERT_TRUE(tab().crop_editing);
    EXPECT_EQ(tab().crop_edit_rect, (TweakCropRect{0, 0, 600, 400}));
    // Inside the whole capture a drag draws a new rectangle.
    drag(at(100, 80), at(300, 240));
    TweakCropRect r = tab().crop_edit_rect;
    EXPECT_NEAR(double(r.x), 100, 1);
    EXPECT_NEAR(double(r.y), 80, 1);
    EXPECT_NEAR(double(r.width), 200, 2);
    EXPECT_NEAR(double(r.height), 160, 2);
    // The bottom-right corner dragged above and left of the top-left one flips.
    drag(at(float(r.x + r.width), float(r.y + r.height)), at(40, 30));
    TweakCropRect flipped = tab().crop_edit_rect;
    EXPECT_NEAR(double(flipped.x), 40, 1);
    EXPECT_NEAR(double(flipped.y), 30, 1);
    EXPECT_NEAR(double(flipped.x + flipped.width), double(r.x), 1);
    EXPECT_NEAR(double(flipped.y + flipped.height), double(r.y), 1);
    // A drag inside moves it, kept inside the capture.
    r = flipped;
    drag(at(float(r.x + 20), float(r.y + 20)), at(float(r.x + 20) - 500, float(r.y + 20)));
    EXPECT_EQ(tab().crop_edit_rect.x, 0u);
    EXPECT_EQ(tab().crop_edit_rect.width, r.width);
    const TweakCropRect edited = tab().crop_edit_rect;
    key(VK_RETURN);
    EXPECT_FALSE(tab().crop_editing);
    EXPECT_FALSE(st().tool_active);
    ASSERT_EQ(tab().crop, edited);

    // A matte change keeps the crop; the preview shows the cropped capture on the new matte.
    click(item(PanelKind::MatteTile, 3));
    EXPECT_EQ(tab().matte_index, 3u);
    EXPECT_EQ(tab().crop, edited);
    EXPECT_EQ(tab().preview_size[0], matte_geometry(edited.width, edited.height, tweak_compose_params(tab(), 1.0f)).width);

    // Del in crop mode uncrops once applied; Esc would have kept it.
    click(item(PanelKind::CropButton));
    key(VK_ESCAPE);
    EXPECT_EQ(tab().crop, edited);
    click(item(PanelKind::CropButton));
    key(VK_DELETE);
    key(VK_RETURN);
    EXPECT_FALSE(tab().crop);
    key('Z', true);
    EXPECT_EQ(tab().crop, edited);
}

namespace {
int luminance(std::uint32_t bgr) { return int(bgr >> 16 & 255) * 3 + int(bgr >> 8 & 255) * 6 + int(bgr & 255); }
int luminance(COLORREF c) { return GetRValue(c) * 3 + GetGValue(c) * 6 + GetBValue(c); }
}  // namespace

TEST_F(EditorInput, TheCropSizeLabelReadsOnALightPictureAndLeavesTheHandleWhole) {
    RgbaImage white(600, 400);
    std::fill(white.pixels.begin(), white.pixels.end(), std::uint8_t(255));
    ASSERT_TRUE(open(std::move(white), 0));
    click(item(PanelKind::CropButton));
    ASSERT_TRUE(tab().crop_editing);
    // A crop from the capture's top edge (no room above in the pane) and one lower down.
    for (const TweakCropRect crop : {TweakCropRect{0, 0, 600, 400}, TweakCropRect{120, 200, 300, 150}}) {
        tab().crop_edit_rect = crop;
        const std::vector<std::uint32_t> img = painted();
        const auto px = [&](LONG x, LONG y) { return img[std::size_t(y) * st().client_width + std::size_t(x)] & 0xFFFFFF; };
        const POINT corner = at(float(crop.x), float(crop.y));
        // The handle: accent inside its one-pixel window_bg outline, nothing over it.
        for (LONG y = corner.y - 4; y <= corner.y + 4; ++y)
            for (LONG x = corner.x - 4; x <= corner.x + 4; ++x)
                ASSERT_EQ(px(x, y), std::uint32_t(GetRValue(st().palette.accent)) << 16 |
                                        std::uint32_t(GetGValue(st().palette.accent)) << 8 |
                                        std::uint32_t(GetBValue(st().palette.accent)))
                    << x - corner.x << "," << y - corner.y;
        // The label's chip: text that stands out from its own background, whatever the picture.
        const std::string label = std::to_string(crop.width) + " \xC3\x97 " + std::to_string(crop.height) + " px";
        SIZE extent{};
        {
            ScreenDc screen(GetDC(nullptr));
            const Selected font_in(screen.get(), st().label_font.get());
            const std::wstring wide = to_wide(label);
            GetTextExtentPoint32W(screen.get(), wide.c_str(), int(wide.size()), &extent);
        }
        const RECT chip = tweak_crop_label_rect(corner, extent, st().preview_pane.top, st().dpi_scale);
        EXPECT_GE(chip.top, st().preview_pane.top);
        int background = 0, ink = 0, total = 0;
        for (LONG y = chip.top + 2; y < chip.bottom - 2; ++y)
            for (LONG x = chip.left + 3; x < chip.right - 3; ++x) {
                ++total;
                const int l = luminance(px(x, y));
                if (std::abs(l - luminance(st().palette.raised_bg)) < 30) ++background;
                if (std::abs(l - luminance(st().palette.raised_bg)) > 900) ++ink;
            }
        EXPECT_GT(background, total / 2) << crop.y;
        EXPECT_GT(ink, 10) << crop.y;
    }
}

TEST_F(EditorInput, ASelectedCaptionsOutlineStaysOnTheCanvas) {
    ASSERT_TRUE(open(pattern(600, 400)));
    // A caption near the right edge whose text runs far past the picture.
    Annotation caption;
    caption.shape = Annotation::Text{"a caption that runs well past the right edge of the picture", {560, 60}};
    caption.size = 2.0f;
    tab().annotations.push_back(caption);
    rebuild_tweak_preview(st());
    tab().has_selection = false;
    const std::vector<std::uint32_t> plain = painted();
    tab().has_selection = true;
    tab().selected_index = 0;
    const std::vector<std::uint32_t> selected = painted();
    // The same caption, short enough to stay on the picture, selected: the panel shows the
    // same selection, so outside the canvas the two paintings must be the same.
    std::get<Annotation::Text>(tab().annotations[0].shape).text = "a";
    rebuild_tweak_preview(st());
    const std::vector<std::uint32_t> selected_short = painted();
    const RECT pane = st().preview_pane;
    int changed_inside = 0, changed_outside = 0;
    for (std::size_t i = 0; i < plain.size(); ++i) {
        const LONG x = LONG(i % st().client_width), y = LONG(i / st().client_width);
        const bool inside = x >= pane.left && x < pane.right && y >= pane.top && y < pane.bottom;
        if (inside) {
            changed_inside += (plain[i] & 0xFFFFFF) != (selected[i] & 0xFFFFFF);
        } else {
            changed_outside += (selected[i] & 0xFFFFFF) != (selected_short[i] & 0xFFFFFF);
        }
    }
    EXPECT_GT(changed_inside, 100);  // the outline is drawn, on the canvas
    EXPECT_EQ(changed_outside, 0);
}

namespace {
// Every character a fully inked block as tall as the font and half as wide, so a caption
// is as large as a real one and its pixels do not depend on installed fonts.
std::optional<TextMask> tall_block_mask(std::string_view text, std::int32_t height) {
    TextMask m;
    m.width = std::uint32_t(text.size()) * std::uint32_t(height / 2) + 4;
    m.height = std::uint32_t(height) + 2;
    m.coverage.assign(std::size_t(m.width) * m.height, 255);
    return m;
}

std::size_t pixels_unlike(const RgbaImage& img, const std::uint8_t* fill) {
    std::size_t n = 0;
    for (std::uint32_t y = 0; y < img.height; ++y)
        for (std::uint32_t x = 0; x < img.width; ++x) n += !std::equal(fill, fill + 3, img.at(x, y));
    return n;
}
}  // namespace

TEST_F(EditorInput, ACaptionNearAnEdgeIsKeptWholeInThePreviewAndTheSavedFile) {
    const TextMaskSource previous = set_text_mask_source(&tall_block_mask);
    const std::uint8_t grey[4] = {90, 90, 90, 255};
    struct Case {
        const char* name;
        float x, y;  // where the Text tool is clicked, in capture pixels
        bool boxed;
    };
    const Case cases[] = {
        {"60 px from the right edge", 540, 150, true},
        {"8 px above the bottom", 200, 392, false},
        {"on the left edge", 0, 200, true},
        {"on the top edge", 300, 0, false},
        {"in the bottom right corner", 598, 398, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const fs::path& old : pngs()) fs::remove(old);
        RgbaImage capture(600, 400);
        for (std::uint32_t i = 0; i < 600 * 400; ++i) std::copy_n(grey, 4, &capture.pixels[std::size_t(i) * 4]);
        ASSERT_TRUE(open(capture));
        key('T');
        st().backdrop_on = c.boxed;
        click(at(c.x, c.y));
        ASSERT_TRUE(tab().caption_typing);
        type(L"Caption\r");
        ASSERT_FALSE(tab().caption_typing);
        const Annotation caption = tab().annotations.at(0);
        // What the caption changes when nothing cuts it.
        RgbaImage alone(1200, 800);
        for (std::uint32_t i = 0; i < 1200 * 800; ++i) std::copy_n(grey, 4, &alone.pixels[std::size_t(i) * 4]);
        draw_annotations(alone, std::span<const Annotation>(&caption, 1), 1.0f, 1.0f,
                         300.0f - std::get<Annotation::Text>(caption.shape).anchor.x,
                         200.0f - std::get<Annotation::Text>(caption.shape).anchor.y);
        const std::size_t whole = pixels_unlike(alone, grey);
        ASSERT_GT(whole, 7u * 21u * 44u);
        // Its box on screen is where it is drawn: inside the picture.
        const auto box = tweak_annotation_bounds(caption);
        EXPECT_GE(box[0], 0.0f);
        EXPECT_GE(box[1], 0.0f);
        EXPECT_LE(box[2], 600.0f);
        EXPECT_LE(box[3], 400.0f);
        // The preview copy is the capture itself at this size.
        RgbaImage preview(tab().preview_size[0], tab().preview_size[1], tab().preview_buffer);
        swap_red_blue_opaque(preview.pixels);
        EXPECT_EQ(pixels_unlike(preview, grey), whole);

        click(item(PanelKind::SaveButton));
        auto files = pngs();
        ASSERT_EQ(files.size(), 1u);
        auto saved = load_png_file(files[0]);
        ASSERT_TRUE(saved) << saved.error().text();
        EXPECT_EQ(pixels_unlike(*saved, grey), whole);
        EXPECT_TRUE(*saved == preview);
        if (IsWindow(w_)) DestroyWindow(w_);
    }
    set_text_mask_source(previous);
}

TEST_F(EditorInput, ATextClickBesideThePicturePlacesTheCaptionAtTheNearestPointInside) {
    ASSERT_TRUE(open(pattern(200, 600)));
    key('T');
    // Far left of a tall picture, level with its middle: no point of the picture.
    const PreviewPlacement place = tweak_preview_rect(st());
    const POINT beside{st().preview_pane.left + 4, at(0, 300).y};
    ASSERT_LT(beside.x + 40, place.x);
    ASSERT_FALSE(tweak_point_to_image(st(), beside.x, beside.y));
    click(beside);
    ASSERT_TRUE(tab().caption_typing);
    // The letters go into the caption; none of them is a tool's key or Copy.
    type(L"APRBT\r");
    ASSERT_EQ(tab().annotations.size(), 1u);
    const auto& text = std::get<Annotation::Text>(tab().annotations[0].shape);
    EXPECT_EQ(text.text, "APRBT");
    EXPECT_EQ(st().tool, TOOL_TEXT);
    EXPECT_TRUE(pngs().empty());
    EXPECT_GE(text.anchor.x, 0.0f);
    EXPECT_LT(text.anchor.x, 20.0f);
    EXPECT_NEAR(text.anchor.y, 300.0f, 2.0f);
}

TEST_F(EditorInput, SlidersSetPaddingCaptionSizeAndBackdrop) {
    ASSERT_TRUE(open(pattern(600, 400), 0));
    const RECT pad = st().padding_slider;
    const LONG cy = (pad.top + pad.bottom) / 2;
    press(POINT{pad.left, cy});
    EXPECT_FLOAT_EQ(tab().padding, 0.015f);
    EXPECT_EQ(tab().preview_copy, 1);  // dragged on the half copy
    move(POINT{pad.right + 20, cy});
    EXPECT_FLOAT_EQ(tab().padding, 0.18f);
    release(POINT{pad.right + 20, cy});
    EXPECT_EQ(tab().preview_copy, 0);
    EXPECT_EQ(tab().render_cache_key.copy, 0);

    // A caption selected: its size, box and opacity follow the caption properties.
    key('T');
    click(at(40, 40));
    type(L"size");
    key(VK_RETURN);
    key(VK_ESCAPE);
    click(at(45, 45));
    ASSERT_TRUE(tweak_caption_panel_active(st()));
    const RECT size = st().caption_size_slider;
    drag(POINT{size.left + 1, (size.top + size.bottom) / 2}, POINT{size.right, (size.top + size.bottom) / 2});
    EXPECT_FLOAT_EQ(tab().annotations[0].size, 3.4f);
    click(POINT{(st().backdrop_toggles[0].rect.left + st().backdrop_toggles[0].rect.right) / 2,
                (st().backdrop_toggles[0].rect.top + st().backdrop_toggles[0].rect.bottom) / 2});
    EXPECT_EQ(tab().annotations[0].backdrop, 0);
    EXPECT_FALSE(st().backdrop_on);
    click(POINT{(st().backdrop_toggles[1].rect.left + st().backdrop_toggles[1].rect.right) / 2,
                (st().backdrop_toggles[1].rect.top + st().backdrop_toggles[1].rect.bottom) / 2});
    const RECT box = st().backdrop_slider;
    drag(POINT{box.right - 1, (box.top + box.bottom) / 2}, POINT{box.left, (box.top + box.bottom) / 2});
    EXPECT_FLOAT_EQ(tab().annotations[0].backdrop_opacity, 0.2f);
    EXPECT_EQ(tab().annotations[0].backdrop, 1);
}

TEST_F(EditorInput, UndoRestoresEachStepAndKeepsFortyOfThem) {
    ASSERT_TRUE(open(pattern(600, 400)));
    key('R');
    drag(at(100, 100), at(200, 200));
    const auto drawn = tab().annotations;
    key(VK_ESCAPE);
    drag(at(100, 150), at(120, 170));  // move
    const auto moved = tab().annotations;
    key('3');  // blue on the selected box
    const auto blue = tab().annotations;
    click(item(PanelKind::CropButton));
    drag(at(50, 50), at(400, 300));
    key(VK_RETURN);
    ASSERT_TRUE(tab().crop);
    click(item(PanelKind::ClearButton));
    EXPECT_TRUE(tab().annotations.empty());

    // Ctrl+Shift+Z (redo elsewhere) is not bound: it leaves every step where it is.
    key('Z', true, true);
    EXPECT_TRUE(tab().annotations.empty());
    EXPECT_TRUE(tab().crop);
    key('Z', true);
    EXPECT_EQ(tab().annotations, blue);
    EXPECT_TRUE(tab().crop);
    key('Z', true);
    EXPECT_FALSE(tab().crop);
    EXPECT_EQ(tab().annotations, blue);
    key('Z', true);
    EXPECT_EQ(tab().annotations, moved);
    click(item(PanelKind::UndoButton));
    EXPECT_EQ(tab().annotations, drawn);
    key('Z', true);
    EXPECT_TRUE(tab().annotations.empty());
    key('Z', true);  // nothing left
    EXPECT_TRUE(tab().annotations.empty());

    // 41 steps: the oldest snapshot goes.
    click(item(PanelKind::ToolButton, TOOL_STEP));
    for (int i = 0; i < 41; ++i) click(at(10.0f + float(i) * 12, 380));
    EXPECT_EQ(tab().annotations.size(), 41u);
    EXPECT_EQ(tab().undo_stack.size(), TWEAK_UNDO_LIMIT);
    for (int i = 0; i < 45; ++i) key('Z', true);
    EXPECT_EQ(tab().annotations.size(), 1u);
    EXPECT_EQ(tab().next_step, 2u);
}

TEST_F(EditorInput, SmallShapesAndShortStrokesVanishWithTheirUndoStep) {
    ASSERT_TRUE(open(pattern(600, 400)));
    key('R');
    drag(at(100, 100), at(101, 101));
    key('P');
    drag(at(200, 200), at(201, 200));
    EXPECT_TRUE(tab().annotations.empty());
    EXPECT_TRUE(tab().undo_stack.empty());
}

TEST_F(EditorInput, EscStepsBackOneLevelAtATimeAndAsksBeforeLosingEdits) {
    fs::path background = dir_ / L"quillcast-background-adaptive.png";
    ASSERT_TRUE(write_background(background));
    ASSERT_TRUE(open(pattern(300, 200), 0, background));
    EXPECT_EQ(tab().background_file, background);
    key('T');
    click(at(30, 30));
    type(L"x");
    key(VK_ESCAPE);  // the caption goes back to before it was placed
    EXPECT_FALSE(tab().caption_typing);
    EXPECT_TRUE(tab().annotations.empty());
    EXPECT_TRUE(st().tool_active);
    key(VK_ESCAPE);  // the tool
    EXPECT_FALSE(st().tool_active);
    key('R');
    drag(at(50, 50), at(100, 100));
    key(VK_ESCAPE);
    click(at(50, 75));
    ASSERT_TRUE(tab().has_selection);
    key(VK_ESCAPE);  // the selection
    EXPECT_FALSE(tab().has_selection);
    EXPECT_TRUE(boxes.empty());
    // The tab has an unsaved box: closing it asks; No keeps it.
    boxes.answer(IDNO);
    key(VK_ESCAPE);
    ASSERT_EQ(boxes.count(), 1u);
    EXPECT_EQ(boxes.at(0).flags & MB_YESNO, UINT(MB_YESNO));
    EXPECT_TRUE(IsWindow(w_));
    key('W', true);
    EXPECT_EQ(boxes.count(), 2u);
    EXPECT_TRUE(IsWindow(w_));
    // Yes closes it, and the window with its last tab; the background file stays.
    boxes.answer(IDYES);
    const auto rects = tweak_layout_tab_strip(st());
    SendMessageW(w_, WM_MBUTTONDOWN, 0, MAKELPARAM(rects[0].tab.left + 10, rects[0].tab.top + 5));
    EXPECT_EQ(boxes.count(), 3u);
    EXPECT_FALSE(IsWindow(w_));
    EXPECT_TRUE(is_file(background));

    // Without edits nothing is asked; a close sent by the program (a quit) asks about edits
    // as the user's close does (answered Yes here) and keeps the file.
    ASSERT_TRUE(open(pattern(300, 200), 0, background));
    key(VK_ESCAPE);
    EXPECT_FALSE(IsWindow(w_));
    EXPECT_EQ(boxes.count(), 3u);
    ASSERT_TRUE(open(pattern(300, 200), 0, background));
    key('R');
    drag(at(50, 50), at(100, 100));
    SendMessageW(w_, WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindow(w_));
    EXPECT_EQ(boxes.count(), 4u);
    EXPECT_TRUE(is_file(background));
}

TEST_F(EditorInput, TitleBarCloseAsksOnceNamingTheUnsavedTabs) {
    ASSERT_TRUE(open(pattern(300, 200), 0, {}, "one"));
    key('R');
    drag(at(50, 50), at(100, 100));
    open(pattern(300, 200), 0, {}, "two");
    open(pattern(300, 200), 0, {}, "three");
    key('R');
    drag(at(60, 60), at(120, 110));
    // Title bar and Alt+F4 arrive as the system's close command: one question for the
    // two edited tabs, No by default; No keeps every tab.
    boxes.answer(IDNO);
    SendMessageW(w_, WM_SYSCOMMAND, SC_CLOSE, 0);
    ASSERT_EQ(boxes.count(), 1u);
    EXPECT_EQ(boxes.at(0).text, to_wide(tweak_unsaved_tabs_question(2)));
    EXPECT_NE(boxes.at(0).text.find(L"2 tabs"), std::wstring::npos);
    EXPECT_EQ(boxes.at(0).flags & (MB_YESNO | MB_DEFBUTTON2), UINT(MB_YESNO | MB_DEFBUTTON2));
    ASSERT_TRUE(IsWindow(w_));
    EXPECT_EQ(st().tabs.size(), 3u);
    boxes.answer(IDYES);
    SendMessageW(w_, WM_SYSCOMMAND, SC_CLOSE, 0);
    EXPECT_EQ(boxes.count(), 2u);
    EXPECT_FALSE(IsWindow(w_));
    EXPECT_EQ(EDITOR_WINDOW.load(), nullptr);

    // Nothing unsaved: the window closes without a question.
    ASSERT_TRUE(open(pattern(300, 200), 0));
    SendMessageW(w_, WM_SYSCOMMAND, SC_CLOSE, 0);
    EXPECT_FALSE(IsWindow(w_));
    EXPECT_EQ(boxes.count(), 2u);
}

TEST_F(EditorInput, AProgramCloseLeavesAnOpenQuestionToTheUser) {
    set_message_box_sink_for_testing(nullptr);  // the real box, with its own loop
    ASSERT_TRUE(open(pattern(300, 200), 0));
    key('R');
    drag(at(50, 50), at(100, 100));
    const HWND editor = w_;
    // Another thread plays the quitting program: once the question is up, it closes the
    // window as --quit does; the question stays for the user, who keeps the edits.
    std::atomic<bool> question_seen{false}, question_stood{false}, answered{false};
    std::thread quitter([&] {
        if (wait_without_pumping([&] { return owned_message_box(editor) != nullptr; }, 20s)) {
            question_seen = true;
            DWORD_PTR ignored = 0;
            // Sent, so that the close has been handled when it returns.
            SendMessageTimeoutW(editor, WM_CLOSE, 0, 0, SMTO_NORMAL, 15000, &ignored);
            HWND box = owned_message_box(editor);
            question_stood = box != nullptr;
            if (box) PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDNO, BN_CLICKED), 0);
            wait_without_pumping([&] { return owned_message_box(editor) == nullptr; }, 15s);
        }
        answered = true;
    });
    PostMessageW(editor, WM_SYSCOMMAND, SC_CLOSE, 0);
    EXPECT_TRUE(wait_until([&] { return answered.load(); }, 40s));
    quitter.join();
    EXPECT_TRUE(question_seen.load());
    EXPECT_TRUE(question_stood.load());
    // The user's No holds: nothing closed the window behind the question.
    ASSERT_TRUE(IsWindow(editor));
    EXPECT_EQ(tab().annotations.size(), 1u);
}

// A close the program sends (a quit) asks before unsaved edits go, as the title bar does;
// with nothing unsaved it closes without a word.
TEST_F(EditorInput, AProgramCloseAsksBeforeUnsavedEditsGo) {
    ASSERT_TRUE(open(pattern(300, 200), 0));
    SendMessageW(w_, WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindow(w_));
    EXPECT_TRUE(boxes.empty());

    ASSERT_TRUE(open(pattern(300, 200), 0));
    key('R');
    drag(at(50, 50), at(100, 100));
    boxes.answer(IDNO);
    SendMessageW(w_, WM_CLOSE, 0, 0);
    ASSERT_EQ(boxes.count(), 1u);
    EXPECT_EQ(boxes.at(0).text, L"1 tab has changes that were not saved or copied. Close the editor and lose them?");
    EXPECT_EQ(boxes.at(0).flags & MB_DEFBUTTON2, UINT(MB_DEFBUTTON2));
    ASSERT_TRUE(IsWindow(w_));
    EXPECT_EQ(tab().annotations.size(), 1u);
    boxes.answer(IDYES);
    SendMessageW(w_, WM_CLOSE, 0, 0);
    EXPECT_EQ(boxes.count(), 2u);
    EXPECT_FALSE(IsWindow(w_));
}

// A middle click on a tab that is not showing asks about that capture with it on screen.
TEST_F(EditorInput, AMiddleClickOnAHiddenTabShowsItBeforeAsking) {
    static std::optional<std::size_t> shown_when_asked;
    shown_when_asked.reset();
    ASSERT_TRUE(open(pattern(300, 200), 0, {}, "one"));
    key('R');
    drag(at(50, 50), at(100, 100));
    open(pattern(300, 200), 0, {}, "two");
    ASSERT_EQ(st().active_tab, 1u);
    boxes.while_shown([](const MessageBoxCall&) {
        if (TweakState* s = tweak_state_of(EDITOR_WINDOW.load())) shown_when_asked = s->active_tab;
    });
    boxes.answer(IDNO);
    const auto rects = tweak_layout_tab_strip(st());
    SendMessageW(w_, WM_MBUTTONDOWN, 0, MAKELPARAM(rects[0].tab.left + 10, rects[0].tab.top + 5));
    ASSERT_EQ(boxes.count(), 1u);
    EXPECT_EQ(shown_when_asked, std::optional<std::size_t>(0));
    EXPECT_EQ(st().tabs.size(), 2u);  // No keeps it
    boxes.answer(IDYES);
    SendMessageW(w_, WM_MBUTTONDOWN, 0, MAKELPARAM(rects[0].tab.left + 10, rects[0].tab.top + 5));
    EXPECT_EQ(boxes.count(), 2u);
    ASSERT_EQ(st().tabs.size(), 1u);
    EXPECT_EQ(st().tabs[0].title, "two");
}

TEST_F(EditorInput, TabShortcuts) {
    ASSERT_TRUE(open(pattern(100, 100), MATTE_NONE_INDEX, {}, "one"));
    key(VK_TAB, true);
    EXPECT_EQ(st().active_tab, 0u);  // one tab: nothing
    open(pattern(100, 100), MATTE_NONE_INDEX, {}, "two");
    open(pattern(100, 100), MATTE_NONE_INDEX, {}, "three");
    EXPECT_EQ(st().active_tab, 2u);
    key(VK_TAB, true);
    EXPECT_EQ(st().active_tab, 0u);
    key(VK_TAB, true, true);
    EXPECT_EQ(st().active_tab, 2u);
    key('2', true);
    EXPECT_EQ(st().active_tab, 1u);
    key('5', true);  // no fifth tab
    EXPECT_EQ(st().active_tab, 1u);
    key('9', true);
    EXPECT_EQ(st().active_tab, 2u);
    key('W', true);  // unedited: closes without a question
    EXPECT_EQ(st().tabs.size(), 2u);
    EXPECT_TRUE(boxes.empty());
}

TEST_F(EditorInput, SaveWritesTheRenderOfTheEditListAndIndexesIt) {
    ASSERT_TRUE(update_config([](Config& c) { c.export_scale = 2; }));
    fs::path background = dir_ / L"quillcast-background-deep.png";
    ASSERT_TRUE(write_background(background));
    const RgbaImage capture = pattern(500, 320);
    ASSERT_TRUE(open(capture, 1, background, "Saved window"));
    key('R');
    drag(at(60, 60), at(200, 150));
    key('B');
    drag(at(250, 100), at(350, 200));
    key(VK_ESCAPE);
    click(item(PanelKind::AspectButton, 2));  // 4:3
    click(item(PanelKind::CropButton));
    drag(at(40, 30), at(440, 290));
    key(VK_RETURN);
    click(item(PanelKind::SizePreset, 0));
    click(item(PanelKind::CustomSize));
    type(L"900\r");
    ASSERT_EQ(tab().output_edge, 900u);
    const TweakCropRect crop = *tab().crop;
    const std::vector<Annotation> marks = tab().annotations;

    // The same edit list rendered here through the module functions.
    RgbaImage cut(crop.width, crop.height);
    for (std::uint32_t y = 0; y < crop.height; ++y)
        std::copy_n(capture.at(crop.x, crop.y + y), std::size_t(crop.width) * 4, cut.row(y));
    RgbaImage big = resize_image(cut, cut.width * 2, cut.height * 2, ResampleFilter::Lanczos3);
    draw_annotations(big, marks, 2, 2, -2.0f * float(crop.x), -2.0f * float(crop.y));
    const ComposeParams params{COMPOSE_MODE_FIXED_ASPECT, ASPECT_PRESETS[2].ratio, 2.0f, DEFAULT_MATTE_PADDING};
    RgbaImage canvas = render_matte_canvas(big.width, big.height, build_matte_styles(capture)[1].background, params);
    paste_capture_rounded(canvas, big, params);
    const RgbaImage want = fit_to_max_edge(canvas, 900);

    click(item(PanelKind::SaveButton));
    EXPECT_FALSE(IsWindow(w_));  // the only tab was saved and closed
    auto files = pngs();
    ASSERT_EQ(files.size(), 1u) << "the background file is replaced by the saved one";
    EXPECT_NE(path_utf8(files[0].filename()).find("-deep.png"), std::string::npos);
    auto saved = load_png_file(files[0]);
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(saved->width, 900u);
    EXPECT_TRUE(*saved == want);
    auto index = read_history_index(*history_file_path());
    ASSERT_TRUE(index);
    ASSERT_EQ(index->entries.size(), 1u);
    EXPECT_EQ(index->entries[0].path, files[0]);
    EXPECT_EQ(index->entries[0].style, "Deep");
    EXPECT_EQ(index->entries[0].source, std::optional<std::string>("Saved window"));
    EXPECT_TRUE(boxes.empty());
}

TEST_F(EditorInput, CopyPutsTheSameImageOnTheClipboardAndKeepsTheTab) {
    fs::path background = dir_ / L"quillcast-background-adaptive.png";
    ASSERT_TRUE(write_background(background));
    const RgbaImage capture = pattern(400, 260);
    ASSERT_TRUE(open(capture, 4, background));
    key('A');
    drag(at(30, 200), at(300, 40));
    key(VK_ESCAPE);
    const RgbaImage want = tweak_render_output(st());
    const std::uint64_t encodes_before = png_encode_count();
    key('C', true);
    // One encoding serves the file and the clipboard's "PNG".
    EXPECT_EQ(png_encode_count() - encodes_before, 1u);
    ASSERT_TRUE(IsWindow(w_));  // keep_editor_open is on by default
    EXPECT_EQ(st().status_text, "copied");
    EXPECT_FALSE(is_file(background));
    auto files = pngs();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(*load_png_file(files[0]) == want);
    EXPECT_EQ(load_config().last_style, 4u);
    ASSERT_TRUE(OpenClipboard(nullptr));
    HANDLE h = GetClipboardData(CF_DIB);
    ASSERT_TRUE(h);
    const auto* bytes = static_cast<const std::uint8_t*>(GlobalLock(h));
    const std::vector<std::uint8_t> dib(bytes, bytes + GlobalSize(h));
    GlobalUnlock(h);
    EXPECT_TRUE(IsClipboardFormatAvailable(CF_HDROP));
    std::string png;
    if (HANDLE hp = GetClipboardData(RegisterClipboardFormatW(L"PNG"))) {
        const auto* p = static_cast<const char*>(GlobalLock(hp));
        png.assign(p, GlobalSize(hp));
        GlobalUnlock(hp);
    }
    CloseClipboard();
    auto file_bytes = read_file(files[0]);
    ASSERT_TRUE(file_bytes);
    EXPECT_TRUE(png.starts_with(*file_bytes)) << "clipboard PNG is not the saved file";
    const std::vector<std::uint8_t> expected = build_dib_block(want);
    ASSERT_GE(dib.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), dib.begin()));
    // Copied: closing the tab now asks nothing.
    key(VK_ESCAPE);
    EXPECT_FALSE(IsWindow(w_));
    EXPECT_TRUE(boxes.empty());
}

TEST_F(EditorInput, ACopyThatCannotBeIndexedSaysSoWhereCopiedWouldBe) {
    const fs::path index = *history_file_path();
    fs::create_directories(index);
    ASSERT_TRUE(open(pattern(120, 80), MATTE_NONE_INDEX));
    key('C', true);
    ASSERT_TRUE(IsWindow(w_));
    auto files = pngs();
    ASSERT_EQ(files.size(), 1u);
    const std::string said = "saved as " + path_utf8(files[0]) + " but not added to History: read history index " +
                             path_utf8(index) + ": it is a folder, not a file";
    EXPECT_EQ(st().status_text, said);
    EXPECT_TRUE(IsClipboardFormatAvailable(CF_DIB));
    EXPECT_NE(test::log_text().find(said), std::string::npos);
    EXPECT_TRUE(boxes.empty());

    // Where the tab closes on a copy, a box says it.
    ASSERT_TRUE(update_config([](Config& c) { c.keep_editor_open = false; }));
    ASSERT_TRUE(open(pattern(100, 60), MATTE_NONE_INDEX));
    key('C', true);
    ASSERT_EQ(boxes.count(), 1u);
    const std::string boxed = to_utf8(boxes.at(0).text);
    EXPECT_TRUE(boxed.starts_with("saved as ")) << boxed;
    EXPECT_TRUE(boxed.ends_with(" but not added to History: read history index " + path_utf8(index) +
                                ": it is a folder, not a file"))
        << boxed;
}

TEST_F(EditorInput, WithoutKeepEditorOpenCopyClosesTheTabAndTheLastOneTheWindow) {
    ASSERT_TRUE(update_config([](Config& c) { c.keep_editor_open = false; }));
    ASSERT_TRUE(open(pattern(300, 200), MATTE_NONE_INDEX, std::nullopt, "first"));
    ASSERT_TRUE(open(pattern(200, 120), MATTE_NONE_INDEX, std::nullopt, "second"));
    ASSERT_EQ(st().tabs.size(), 2u);
    ASSERT_EQ(tab().title, "second");
    const RgbaImage want = tweak_render_output(st());
    key('C', true);
    ASSERT_TRUE(IsWindow(w_));
    ASSERT_EQ(st().tabs.size(), 1u);
    EXPECT_EQ(tab().title, "first");
    EXPECT_NE(st().status_text, "copied");
    auto files = pngs();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(*load_png_file(files[0]) == want);
    EXPECT_TRUE(IsClipboardFormatAvailable(CF_DIB));

    key('C', true);
    EXPECT_FALSE(IsWindow(w_));
    EXPECT_EQ(pngs().size(), 2u);
    EXPECT_TRUE(boxes.empty());
}

// Also: the Save button lies within 40 capture pixels of this small, magnified
// capture, and the armed Box tool must not take the press as the start of a box.
TEST_F(EditorInput, AFailedSaveKeepsTheTabAndSaysSo) {
    fs::path blocker = dir_ / L"not-a-folder";
    write_text(blocker, "x");
    ASSERT_TRUE(update_config([&](Config& c) { c.save_dir = path_utf8(blocker); }));
    ASSERT_TRUE(open(pattern(200, 100)));
    key('R');
    drag(at(10, 10), at(80, 60));
    click(item(PanelKind::SaveButton));
    ASSERT_TRUE(IsWindow(w_));
    ASSERT_EQ(boxes.count(), 1u);
    EXPECT_EQ(boxes.at(0).text.rfind(L"The edited screenshot could not be saved. Your tab is still open.\n\n", 0), 0u);
    EXPECT_EQ(boxes.at(0).flags & MB_ICONERROR, UINT(MB_ICONERROR));
    EXPECT_EQ(tab().annotations.size(), 1u);
}

namespace {
std::expected<std::string, Error> upload_link(const fs::path&) { return std::string("https://share.example/x1"); }
std::expected<std::string, Error> upload_throws(const fs::path&) { throw std::runtime_error("uploader broke"); }
}  // namespace

TEST_F(EditorInput, AnUploadThatThrowsEndsTheSharingAndSaysWhy) {
    set_share_uploader_for_testing(upload_throws);
    ASSERT_TRUE(open(pattern(200, 100), 0));
    click(item(PanelKind::ShareButton));
    EXPECT_EQ(st().status_text, "Sharing\xE2\x80\xA6");
    ASSERT_TRUE(wait_until([&] { return !st().share_pending; }));
    EXPECT_NE(st().status_text, std::optional<std::string>("Sharing\xE2\x80\xA6"));
    ASSERT_EQ(boxes.count(), 1u);
    EXPECT_NE(boxes.at(0).text.find(L"could not be shared"), std::wstring::npos);
}

TEST_F(EditorInput, ShareSavesStartsTheUploadAndCopiesTheLink) {
    set_share_uploader_for_testing(upload_link);
    ShellRecorder shell;  // the link opens no browser
    ASSERT_TRUE(open(pattern(200, 100), 0));
    click(item(PanelKind::ShareButton));
    EXPECT_EQ(st().status_text, "Sharing\xE2\x80\xA6");
    EXPECT_TRUE(st().share_pending);
    EXPECT_EQ(pngs().size(), 1u);
    ASSERT_TRUE(wait_until([&] { return !st().share_pending; }));
    EXPECT_EQ(st().status_text, "Link copied");
}

TEST_F(EditorInput, CaptureLossEndsEveryGesture) {
    ASSERT_TRUE(open(pattern(600, 400), 0));
    HWND other = CreateWindowExW(0, L"STATIC", L"other", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
    // Drawing: the stroke is finished as at a button-up, so undo works again.
    key('R');
    press(at(100, 100));
    move(at(200, 200));
    ASSERT_TRUE(tab().drawing);
    SetCapture(other);  // Alt+Tab, a message box: the capture goes elsewhere
    EXPECT_FALSE(tab().drawing);
    ReleaseCapture();
    ASSERT_EQ(tab().annotations.size(), 1u);
    key('Z', true);
    EXPECT_TRUE(tab().annotations.empty());

    // A handle drag ends too and keeps what it moved (the Box tool is still armed).
    drag(at(100, 100), at(200, 200));
    key(VK_ESCAPE);
    press(at(200, 200));
    move(at(250, 260));
    ASSERT_NE(tab().annotation_drag.handle_kind, 255);
    SetCapture(other);
    EXPECT_EQ(tab().annotation_drag.handle_kind, 255);
    ReleaseCapture();
    EXPECT_TRUE(near_point(std::get<Annotation::Box>(tab().annotations[0].shape).b, {250, 260}));
    key('Z', true);
    EXPECT_TRUE(near_point(std::get<Annotation::Box>(tab().annotations[0].shape).b, {200, 200}));

    // The padding slider goes back to the full preview copy.
    const RECT pad = st().padding_slider;
    press(POINT{pad.left + 30, (pad.top + pad.bottom) / 2});
    ASSERT_EQ(tab().preview_copy, 1);
    SetCapture(other);
    EXPECT_EQ(tab().preview_copy, 0);
    EXPECT_EQ(st().slider_drag, SLIDER_NONE);
    ReleaseCapture();

    // A crop drag ends as before.
    click(item(PanelKind::CropButton));
    press(at(50, 50));
    ASSERT_NE(st().drag_target, CROP_DRAG_NONE);
    SetCapture(other);
    EXPECT_EQ(st().drag_target, CROP_DRAG_NONE);
    ReleaseCapture();
    DestroyWindow(other);
}

TEST_F(EditorInput, KeysEndTheGestureBeforeTheyAct) {
    ASSERT_TRUE(open(pattern(600, 400)));
    key('R');
    drag(at(100, 100), at(200, 200));  // 0
    drag(at(300, 100), at(400, 200));  // 1
    key(VK_ESCAPE);
    // Delete while the button still holds the first box: the drag ends first, so the
    // move that follows finds no drag and the other box stays where it was.
    press(at(100, 150));
    ASSERT_EQ(tab().annotation_drag.index, 0u);
    key(VK_DELETE);
    ASSERT_EQ(tab().annotations.size(), 1u);
    const auto other = tab().annotations[0];
    move(at(150, 250));
    release(at(150, 250));
    EXPECT_EQ(tab().annotations[0], other);

    // Ctrl+Tab while a box of the second tab is held: the first tab's boxes stay put.
    open(pattern(600, 400));
    key('R');
    drag(at(100, 100), at(200, 200));
    key(VK_ESCAPE);
    press(at(100, 150));
    key(VK_TAB, true);
    ASSERT_EQ(st().active_tab, 0u);
    const auto first_tab = tab().annotations;
    move(at(300, 350));
    release(at(300, 350));
    EXPECT_EQ(tab().annotations, first_tab);
    key(VK_TAB, true);
    EXPECT_EQ(tab().annotation_drag.handle_kind, 255);
    EXPECT_EQ(tab().undo_stack.size(), 1u);  // the drawing only; the unmoved press left none
}

TEST_F(EditorInput, TypedOutputSizeEndsWithAClickElsewhere) {
    ASSERT_TRUE(open(pattern(2000, 1000)));
    click(item(PanelKind::CustomSize));
    ASSERT_TRUE(st().typed_size);
    type(L"1234");
    EXPECT_EQ(tab().output_edge, 1234u);  // live
    click(at(100, 100));                  // anywhere but the entry and its buttons
    EXPECT_FALSE(st().typed_size);
    EXPECT_EQ(tab().output_edge, 0u);
    click(item(PanelKind::CustomSize));
    type(L"150");
    key(VK_RETURN);  // below 320: refused, typing goes on
    EXPECT_TRUE(st().typed_size_invalid);
    click(item(PanelKind::SizeEntry));  // selects the text
    EXPECT_TRUE(st().typed_size_select_all);
    type(L"640");
    click(item(PanelKind::SizeDone));
    EXPECT_FALSE(st().typed_size);
    EXPECT_EQ(tab().output_edge, 640u);
}

TEST_F(EditorInput, SelectTextModeIsEnteredAndLeft) {
    ASSERT_TRUE(open(pattern(300, 200)));
    key('R');
    click(item(PanelKind::SelectTextButton));
    ASSERT_TRUE(tab().select_text);
    EXPECT_FALSE(st().tool_active);
    EXPECT_NE(tab().select_text->ocr_job, 0u);
    key(VK_ESCAPE);
    EXPECT_FALSE(tab().select_text);
    EXPECT_TRUE(IsWindow(w_));
}

TEST_F(EditorInput, HoverRightClickAndCursors) {
    ASSERT_TRUE(open(pattern(600, 400)));
    key('2');  // amber for what is drawn next
    key('R');
    drag(at(100, 100), at(200, 200));
    // Hover with a tool armed: no annotation is hovered; the panel item under the pointer is.
    SendMessageW(w_, WM_MOUSEMOVE, 0, lp(at(100, 150)));
    EXPECT_FALSE(tab().has_hover);
    const POINT copy = item(PanelKind::CopyButton);
    SendMessageW(w_, WM_MOUSEMOVE, 0, lp(copy));
    ASSERT_GE(st().hover_item, 0);
    EXPECT_EQ(st().panel_items[std::size_t(st().hover_item)].panel_kind(), PanelKind::CopyButton);

    // A right click on the box disarms the tool, selects it and loads its properties.
    key('1');
    SendMessageW(w_, WM_RBUTTONDOWN, MK_RBUTTON, lp(at(100, 150)));
    EXPECT_FALSE(st().tool_active);
    EXPECT_TRUE(tab().has_selection);
    EXPECT_EQ(st().colour_index, 1u);
    SendMessageW(w_, WM_MOUSEMOVE, 0, lp(at(200, 150)));
    EXPECT_TRUE(tab().has_hover);
    EXPECT_EQ(st().hover_item, -1);

    // Cursors follow the real pointer: a corner handle, the body, a tool over the image.
    auto cursor_at = [&](POINT client) {
        POINT screen = client;
        ClientToScreen(w_, &screen);
        EXPECT_TRUE(move_pointer(screen.x, screen.y));
        EXPECT_EQ(SendMessageW(w_, WM_SETCURSOR, WPARAM(w_), MAKELPARAM(HTCLIENT, WM_MOUSEMOVE)), TRUE);
        return GetCursor();
    };
    EXPECT_EQ(cursor_at(at(200, 200)), LoadCursorW(nullptr, IDC_SIZENWSE));
    EXPECT_EQ(cursor_at(at(200, 100)), LoadCursorW(nullptr, IDC_SIZENESW));
    EXPECT_EQ(cursor_at(at(150, 100)), LoadCursorW(nullptr, IDC_SIZEALL));
    EXPECT_EQ(cursor_at(at(400, 300)), LoadCursorW(nullptr, IDC_ARROW));
    key('A');
    EXPECT_EQ(cursor_at(at(400, 300)), LoadCursorW(nullptr, IDC_CROSS));
    EXPECT_EQ(cursor_at(copy), LoadCursorW(nullptr, IDC_ARROW));
    click(item(PanelKind::SelectTextButton));
    EXPECT_EQ(cursor_at(at(400, 300)), LoadCursorW(nullptr, IDC_IBEAM));
}

namespace {

std::vector<std::pair<HWND, std::optional<std::string>>> g_block_reasons;
void record_block_reason(HWND hwnd, const std::string* reason) {
    g_block_reasons.emplace_back(hwnd, reason ? std::optional(*reason) : std::nullopt);
}

}  // namespace

// The end of the session, as Windows sends it, for each way it comes: the editor tells
// Windows why it waits from the moment its edits are unsaved, refuses the query at once
// without a box, keeps everything when the end is called off, and when the end goes ahead
// saves each edited tab as a capture of its own beside the original, in History and the log.
TEST_F(EditorInput, TheEndOfTheSessionNeverAsksAndKeepsTheEditsOnDisk) {
    struct Case {
        const char* name;
        LPARAM flags;
        const char* asked;
    };
    const Case cases[] = {{"log-off", ENDSESSION_LOGOFF, "log-off"},
                          {"an installer's close", ENDSESSION_CLOSEAPP, "an installer or update needs the program closed"},
                          {"shutdown", 0, "shutdown or restart"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_block_reasons.clear();
        set_session_block_sink_for_testing(record_block_reason);
        ScopeExit restore([] { set_session_block_sink_for_testing(nullptr); });
        const fs::path background = dir_ / L"quillcast-original-adaptive.png";
        ASSERT_TRUE(write_background(background));
        ASSERT_TRUE(open(pattern(600, 400), 0, background, "Notes"));
        // Nothing unsaved: the end may go on, and Windows is told nothing.
        EXPECT_EQ(SendMessageW(w_, WM_QUERYENDSESSION, 0, c.flags), TRUE);
        EXPECT_TRUE(g_block_reasons.empty());

        click(item(PanelKind::ToolButton, TOOL_BOX));
        drag(at(20, 30), at(220, 90));
        ASSERT_EQ(tab().annotations.size(), 1u);
        // The reason is set when the edits become unsaved, not when Windows asks.
        ASSERT_EQ(g_block_reasons.size(), 1u);
        EXPECT_EQ(g_block_reasons[0].first, w_);
        EXPECT_EQ(g_block_reasons[0].second, std::optional<std::string>("Unsaved screenshot edits"));

        EXPECT_EQ(SendMessageW(w_, WM_QUERYENDSESSION, 0, c.flags), FALSE);
        EXPECT_TRUE(boxes.empty());
        EXPECT_NE(log_text().find(fill("session end ({}) refused: 1 screenshot editor tab with unsaved edits would be lost",
                                       c.asked)),
                  std::string::npos)
            << log_text();
        // Called off: the window, its edits and the reason stay; nothing was written.
        SendMessageW(w_, WM_ENDSESSION, FALSE, c.flags);
        EXPECT_TRUE(IsWindow(w_));
        EXPECT_EQ(tab().annotations.size(), 1u);
        EXPECT_EQ(g_block_reasons.size(), 1u);
        EXPECT_EQ(pngs().size(), 1u);

        const RgbaImage want = tweak_render_output(st());
        SendMessageW(w_, WM_ENDSESSION, TRUE, c.flags);
        EXPECT_TRUE(boxes.empty());
        auto files = pngs();
        ASSERT_EQ(files.size(), 2u) << "the original stays beside the edited capture";
        const fs::path saved = files[0] == background ? files[1] : files[0];
        auto image = load_png_file(saved);
        ASSERT_TRUE(image) << image.error().text();
        EXPECT_TRUE(*image == want);
        auto index = read_history_index(*history_file_path());
        ASSERT_TRUE(index);
        ASSERT_EQ(index->entries.size(), 1u);
        EXPECT_EQ(index->entries[0].path, saved);
        EXPECT_NE(log_text().find("session end: the edited capture \"Notes\" was saved to " + path_utf8(saved)),
                  std::string::npos)
            << log_text();
        // Saved: Windows is told the window no longer waits, and a second end asks nothing.
        ASSERT_EQ(g_block_reasons.size(), 2u);
        EXPECT_EQ(g_block_reasons[1].second, std::nullopt);
        EXPECT_EQ(SendMessageW(w_, WM_QUERYENDSESSION, 0, c.flags), TRUE);
        DestroyWindow(w_);
        std::error_code ec;
        for (const fs::path& f : pngs()) fs::remove(f, ec);
        reset_app_data();
        clear_config_cache_for_testing();
        ASSERT_TRUE(update_config([&](Config& cfg) { cfg.save_dir = path_utf8(dir_); }));
    }
}

