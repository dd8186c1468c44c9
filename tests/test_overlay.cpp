// Capture overlay: hit tests, selection rules, toolbar layout, delay menu, keys and
// the keyboard guard as plain functions; the overlay window itself under Wine with
// the capture stand-in and real mouse and key input.
#include "gdi.h"
#include "overlay.h"
#include "window.h"

#include "text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <stdexcept>

using namespace qc;

namespace {

constexpr int W = 600;
constexpr int H = 400;
const HWND FIXTURE_HWND = reinterpret_cast<HWND>(0x1234);

// Every pixel tells where it came from: R = x % 256, G = y % 256, B = x / 256, A = 255.
RgbaImage patterned(int w, int h) {
    RgbaImage img(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            auto* p = img.at(x, y);
            p[0] = std::uint8_t(x % 256), p[1] = std::uint8_t(y % 256), p[2] = std::uint8_t(x / 256), p[3] = 255;
        }
    return img;
}

bool is_crop_of(const RgbaImage& img, const RgbaImage& frozen, int x0, int y0, int w, int h) {
    if (int(img.width) != w || int(img.height) != h) return false;
    for (int y = 0; y < h; ++y)
        if (std::memcmp(img.row(y), frozen.at(x0, y0 + y), std::size_t(w) * 4) != 0) return false;
    return true;
}

const std::vector<SIZE> TEXT_SIZES(7, SIZE{30, 15});

OverlayState make_state(std::vector<RECT> monitors = {RECT{0, 0, W, H}}, int origin_x = 0, int origin_y = 0) {
    OverlayState s;
    s.frozen = patterned(W, H);
    s.width = W;
    s.height = H;
    s.origin_x = origin_x;
    s.origin_y = origin_y;
    s.monitors = monitors;
    s.targets.push_back(OverlayTarget{FIXTURE_HWND, RECT{100, 150, 200, 250}});
    // One of the program's own windows, which the overlay has no handle for.
    s.targets.push_back(OverlayTarget{std::nullopt, RECT{300, 150, 400, 250}, false, "Quillcast Settings"});
    for (const auto& m : monitors) s.targets.push_back(OverlayTarget{std::nullopt, m, true});
    auto layout = overlay_toolbar_layout_from_sizes(TEXT_SIZES, 5, monitors, POINT{10, 10});
    s.buttons = layout.buttons;
    s.toolbar_rect = layout.toolbar;
    s.item_height = layout.item_height;
    s.delay_seconds = 5;
    return s;
}

POINT center(const RECT& r) { return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2}; }

const OverlayButton& button(const OverlayState& s, OverlayAction a) {
    for (const auto& b : s.buttons)
        if (b.action == a) return b;
    throw std::runtime_error("no such button");
}

// A click: press, optional small move, release at the same place.
OverlayReaction click(OverlayState& s, POINT p) {
    (void)overlay_on_move(s, p.x, p.y);
    (void)overlay_on_press(s, p.x, p.y);
    return overlay_on_release(s, p.x, p.y, p);
}

OverlayReaction drag(OverlayState& s, POINT from, POINT to) {
    (void)overlay_on_move(s, from.x, from.y);
    (void)overlay_on_press(s, from.x, from.y);
    (void)overlay_on_move(s, to.x, to.y);
    return overlay_on_release(s, to.x, to.y, to);
}

}  // namespace

TEST(OverlayHitTest, HalfOpenRectanglesAndFirstMatchWins) {
    std::vector<OverlayTarget> targets = {
        {FIXTURE_HWND, RECT{10, 10, 20, 20}},
        {std::nullopt, RECT{0, 0, 100, 100}},
    };
    struct Case {
        int x, y;
        std::optional<std::size_t> want;
    } cases[] = {
        {10, 10, 0}, {19, 19, 0}, {20, 19, 1}, {19, 20, 1}, {9, 10, 1}, {0, 0, 1}, {99, 99, 1},
        {100, 50, std::nullopt}, {50, 100, std::nullopt}, {-1, 5, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(overlay_target_at(targets, c.x, c.y), c.want) << c.x << "," << c.y;
    EXPECT_EQ(overlay_target_at({}, 0, 0), std::nullopt);

    auto layout = overlay_toolbar_layout_from_sizes(TEXT_SIZES, 5, {RECT{0, 0, W, H}}, POINT{0, 0});
    for (std::size_t i = 0; i < layout.buttons.size(); ++i) {
        const RECT r = layout.buttons[i].rect;
        EXPECT_EQ(overlay_button_at(layout.buttons, r.left, r.top), i);
        EXPECT_EQ(overlay_button_at(layout.buttons, r.right - 1, r.bottom - 1), i);
        EXPECT_EQ(overlay_button_at(layout.buttons, r.left, r.bottom), std::nullopt);
        // The 6-pixel gap after each button belongs to no button.
        EXPECT_EQ(overlay_button_at(layout.buttons, r.right, r.top), std::nullopt);
    }
}

TEST(OverlayCrop, KeepsInsideTheImageAndAtLeastOnePixel) {
    const RgbaImage frozen = patterned(W, H);
    struct Case {
        RECT rect;
        int x0, y0, w, h;
    } cases[] = {
        {{10, 20, 50, 60}, 10, 20, 40, 40},
        {{-5, -7, 10, 10}, 0, 0, 15, 17},   // width stays the rect's width, capped later
        {{590, 390, 700, 500}, 590, 390, 10, 10},
        {{30, 30, 30, 30}, 30, 30, 1, 1},     // empty becomes 1 x 1
        {{W, H, W + 10, H + 10}, W - 1, H - 1, 1, 1},
        {{0, 0, W, H}, 0, 0, W, H},
    };
    for (const auto& c : cases) {
        auto img = crop_frozen_image(frozen, c.rect);
        EXPECT_TRUE(is_crop_of(img, frozen, c.x0, c.y0, c.w, c.h))
            << c.rect.left << "," << c.rect.top << " got " << img.width << "x" << img.height;
    }
}

TEST(OverlaySelection, DragThresholdAndMinimumSize) {
    struct Move {
        int dx, dy;
        bool selects;
    } moves[] = {
        {6, 6, false}, {-6, -6, false}, {6, -6, false}, {0, 0, false},
        {7, 0, true},  {0, 7, true},    {-7, 0, true},  {0, -7, true}, {7, 7, true},
    };
    for (const auto& m : moves) {
        EXPECT_EQ(overlay_drag_started(POINT{100, 100}, POINT{100 + m.dx, 100 + m.dy}), m.selects) << m.dx << "," << m.dy;
        // The same through the state: a press outside the toolbar, then the move.
        OverlayState s = make_state();
        (void)overlay_on_press(s, 500, 300);
        (void)overlay_on_move(s, 500 + m.dx, 300 + m.dy);
        EXPECT_EQ(s.drag_current.has_value(), m.selects) << m.dx << "," << m.dy;
    }

    struct Sel {
        POINT a, b;
        bool accepted;
    } sels[] = {
        {{10, 10}, {17, 110}, false},  // 7 x 100
        {{10, 10}, {110, 17}, false},
        {{10, 10}, {18, 18}, true},  // 8 x 8
        {{18, 18}, {10, 10}, true},
        {{10, 10}, {400, 300}, true},
    };
    for (const auto& c : sels) {
        EXPECT_EQ(overlay_selection_accepted(overlay_selection_rect(c.a, c.b)), c.accepted);
        OverlayState s = make_state();
        auto r = drag(s, c.a, c.b);
        if (c.accepted) {
            ASSERT_TRUE(r.finish.has_value());
            auto* img = r.finish->get_if<OverlayResult::Image>();
            ASSERT_NE(img, nullptr);
            const RECT sel = overlay_selection_rect(c.a, c.b);
            EXPECT_TRUE(is_crop_of(img->image, s.frozen, sel.left, sel.top, sel.right - sel.left, sel.bottom - sel.top));
            EXPECT_EQ(img->area, ImageArea::Region);
        } else {
            // Discarded: nothing chosen, the press is forgotten and the toolbar shows again.
            EXPECT_FALSE(r.finish.has_value());
            EXPECT_TRUE(r.repaint);
            EXPECT_FALSE(s.drag_start.has_value());
            EXPECT_FALSE(s.drag_current.has_value());
        }
    }
}

TEST(OverlaySelection, SmallMoveIsAClickAndClickWithoutTargetDoesNothing) {
    OverlayState s = make_state();
    (void)overlay_on_move(s, 150, 200);
    ASSERT_EQ(s.hovered_target, 0u);
    (void)overlay_on_press(s, 150, 200);
    (void)overlay_on_move(s, 156, 206);
    auto r = overlay_on_release(s, 156, 206, POINT{156, 206});
    ASSERT_TRUE(r.finish.has_value());
    auto* w = r.finish->get_if<OverlayResult::Window>();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->hwnd, FIXTURE_HWND);
    EXPECT_TRUE(is_crop_of(w->image, s.frozen, 100, 150, 100, 100));

    // Region mode: hovering is off, so a click picks nothing, but a drag still selects.
    OverlayState region = make_state();
    (void)overlay_apply_action(region, OverlayAction::Region, POINT{});
    auto none = click(region, POINT{150, 200});
    EXPECT_FALSE(none.finish.has_value());
    EXPECT_FALSE(region.drag_start.has_value());
    auto sel = drag(region, POINT{150, 200}, POINT{170, 230});
    ASSERT_TRUE(sel.finish.has_value());
    EXPECT_TRUE(sel.finish->is<OverlayResult::Image>());
}

TEST(OverlayResultTable, AClickedTargetIsNamedByWhatItIs) {
    struct Case {
        const char* name;
        POINT at;
        std::size_t want;  // index into OverlayResult::Value
        ImageArea area;
        const char* title;
    } cases[] = {
        {"a window of another program", {120, 160}, 1, ImageArea::Region, ""},
        {"a window of this program", {350, 200}, 2, ImageArea::Region, "Quillcast Settings"},
        {"the monitor", {50, 350}, 2, ImageArea::Screen, ""},
    };
    for (const Case& c : cases) {
        OverlayState s = make_state();
        auto r = click(s, c.at);
        ASSERT_TRUE(r.finish.has_value()) << c.name;
        ASSERT_EQ(r.finish->value.index(), c.want) << c.name;
        if (auto* img = r.finish->get_if<OverlayResult::Image>()) {
            EXPECT_EQ(img->area, c.area) << c.name;
            EXPECT_EQ(img->title, c.title) << c.name;
        }
    }
}

TEST(OverlayResultTable, ModeByChoice) {
    enum class Mode { Shot, Record, Scroll };
    enum class Choice { WindowClick, HandleLessClick, Selection };
    struct Case {
        Mode mode;
        Choice choice;
        std::size_t want;  // index into OverlayResult::Value
    } cases[] = {
        {Mode::Shot, Choice::WindowClick, 1},      {Mode::Shot, Choice::HandleLessClick, 2},
        {Mode::Shot, Choice::Selection, 2},        {Mode::Record, Choice::WindowClick, 4},
        {Mode::Record, Choice::HandleLessClick, 5}, {Mode::Record, Choice::Selection, 5},
        {Mode::Scroll, Choice::WindowClick, 6},    {Mode::Scroll, Choice::HandleLessClick, 7},
        {Mode::Scroll, Choice::Selection, 7},
    };
    // A desktop whose origin is left of and above the primary monitor.
    const int ox = -1920, oy = -200;
    for (const auto& c : cases) {
        OverlayState s = make_state({RECT{0, 0, W, H}}, ox, oy);
        if (c.mode == Mode::Record) (void)overlay_on_key(s, 'V', POINT{});
        if (c.mode == Mode::Scroll) (void)overlay_on_key(s, 'S', POINT{});
        OverlayReaction r;
        POINT where{};
        if (c.choice == Choice::WindowClick) where = POINT{120, 160}, r = click(s, where);
        if (c.choice == Choice::HandleLessClick) where = POINT{350, 200}, r = click(s, where);
        if (c.choice == Choice::Selection) where = POINT{50, 90}, r = drag(s, where, POINT{80, 130});
        ASSERT_TRUE(r.finish.has_value());
        ASSERT_EQ(r.finish->value.index(), c.want) << int(c.mode) << " " << int(c.choice);
        const POINT screen{where.x + ox, where.y + oy};
        if (auto* v = r.finish->get_if<OverlayResult::RecordWindow>()) {
            EXPECT_EQ(v->hwnd, FIXTURE_HWND);
            EXPECT_EQ(v->point.x, screen.x);
            EXPECT_EQ(v->point.y, screen.y);
        }
        if (auto* v = r.finish->get_if<OverlayResult::ScrollWindow>()) {
            EXPECT_EQ(v->hwnd, FIXTURE_HWND);
            EXPECT_EQ(v->anchor.x, screen.x);
            EXPECT_EQ(v->anchor.y, screen.y);
        }
        if (auto* v = r.finish->get_if<OverlayResult::RecordRegion>()) {
            const RECT want = c.choice == Choice::Selection ? RECT{50 + ox, 90 + oy, 80 + ox, 130 + oy}
                                                            : RECT{300 + ox, 150 + oy, 400 + ox, 250 + oy};
            EXPECT_TRUE(EqualRect(&v->rect, &want));
            EXPECT_EQ(v->monitor, MonitorFromPoint(POINT{want.left, want.top}, MONITOR_DEFAULTTONEAREST));
        }
        if (auto* v = r.finish->get_if<OverlayResult::ScrollRegion>()) {
            // The anchor is the click, or where the drag started.
            EXPECT_EQ(v->anchor.x, screen.x);
            EXPECT_EQ(v->anchor.y, screen.y);
            EXPECT_NE(v->monitor, nullptr);
        }
    }
}

// At 144 DPI the toolbar's font and every padding are half as large again.
TEST(OverlayToolbar, SizesAt96And144Dpi) {
    struct Case {
        UINT dpi;
        SIZE text;  // each label as measured in the font of that DPI
        int font, top, button_top, button_width, delay_width, gap, width, item_height;
    } cases[] = {
        {96, {30, 15}, 15, 26, 35, 62, 84, 6, 6 * 62 + 84 + 54, 27},
        {144, {45, 22}, 22, 39, 52, 93, 126, 9, 6 * 93 + 126 + 80, 40},
    };
    const std::vector<RECT> monitors = {RECT{0, 0, 1920, 1080}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dpi);
        const float scale = dpi_scale(c.dpi);
        EXPECT_EQ(overlay_font_height(scale), c.font);
        const auto l = overlay_toolbar_layout_from_sizes(std::vector<SIZE>(7, c.text), 5, monitors, POINT{10, 10}, scale);
        ASSERT_EQ(l.buttons.size(), 7u);
        EXPECT_EQ(l.toolbar.top, c.top);
        EXPECT_EQ(l.toolbar.right - l.toolbar.left, c.width);
        EXPECT_EQ(l.item_height, c.item_height);
        EXPECT_EQ(l.buttons[0].rect.top, c.button_top);
        EXPECT_EQ(l.buttons[0].rect.right - l.buttons[0].rect.left, c.button_width);
        EXPECT_EQ(l.buttons[5].rect.right - l.buttons[5].rect.left, c.delay_width);
        EXPECT_EQ(l.buttons[1].rect.left - l.buttons[0].rect.right, c.gap);
        // The delay menu opens below its button, as far from it as the buttons are apart.
        OverlayState st;
        st.width = 1920;
        st.height = 1080;
        st.monitors = monitors;
        st.buttons = l.buttons;
        st.item_height = l.item_height;
        st.scale = scale;
        ASSERT_TRUE(overlay_open_delay_menu(st));
        EXPECT_EQ(st.delay_items.front().rect.top - l.buttons[5].rect.bottom, c.gap);
        EXPECT_EQ(st.delay_items.front().rect.bottom - st.delay_items.front().rect.top, c.item_height);
    }
}

TEST(OverlayToolbar, LayoutOnTheMonitorUnderTheCursor) {
    // Two monitors side by side: the right one is taller.
    std::vector<RECT> monitors = {RECT{0, 100, 800, 700}, RECT{800, 0, 2000, 900}};
    std::vector<SIZE> sizes = {{50, 15}, {48, 15}, {46, 15}, {60, 16}, {55, 15}, {40, 17}, {10, 14}};
    const int sum = (50 + 48 + 46 + 60 + 55 + 10) + 32 * 6 + 40 + 54;
    struct Case {
        POINT cursor;
        int mon;
    } cases[] = {{{10, 200}, 0}, {{900, 10}, 1}, {{10, 10}, 0} /* over no monitor: the first */};
    for (const auto& c : cases) {
        auto l = overlay_toolbar_layout_from_sizes(sizes, 10, monitors, c.cursor);
        const RECT m = monitors[c.mon];
        EXPECT_EQ(l.toolbar.left, m.left + ((m.right - m.left) - sum - 54) / 2);
        EXPECT_EQ(l.toolbar.top, m.top + 26);
        EXPECT_EQ(l.toolbar.right - l.toolbar.left, sum + 54);
        EXPECT_EQ(l.toolbar.bottom, m.top + 56 + 17);
        EXPECT_EQ(l.item_height, 17 + 12);
        ASSERT_EQ(l.buttons.size(), 7u);
        EXPECT_EQ(l.buttons.front().rect.left, l.toolbar.left + 9);
        EXPECT_EQ(l.buttons.back().rect.right, l.toolbar.right - 9);
        for (std::size_t i = 0; i < 7; ++i) {
            EXPECT_EQ(l.buttons[i].rect.top, m.top + 35);
            EXPECT_EQ(l.buttons[i].rect.bottom, m.top + 47 + 17);
            EXPECT_EQ(int(l.buttons[i].action), int(i));
            if (i > 0) {
                EXPECT_EQ(l.buttons[i].rect.left, l.buttons[i - 1].rect.right + 6);
            }
        }
        const auto& d = l.buttons[5];
        EXPECT_EQ(d.rect.right - d.rect.left, 40 + 54);
        EXPECT_EQ(d.arrow_rect.left, d.rect.right - 22);
        EXPECT_EQ(d.arrow_rect.right, d.rect.right);
        EXPECT_EQ(d.arrow_rect.top, d.rect.top);
        EXPECT_EQ(d.arrow_rect.bottom, d.rect.bottom);
        EXPECT_EQ(d.label, L"\u23F1 10s");
        RECT zero{};
        EXPECT_TRUE(EqualRect(&l.buttons[0].arrow_rect, &zero));
    }
    // An odd remainder truncates toward zero, also when the toolbar is wider than the monitor.
    auto narrow = overlay_toolbar_layout_from_sizes(sizes, 5, {RECT{0, 0, 301, 200}}, POINT{0, 0});
    EXPECT_EQ(narrow.toolbar.left, (301 - sum - 54) / 2);
}

TEST(OverlayToolbar, MeasuredDelayButtonKeepsItsWidth) {
    HDC dc = GetDC(nullptr);
    ASSERT_NE(dc, nullptr);
    HFONT font = CreateFontW(-15, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                             CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, 0, L"Segoe UI");
    HGDIOBJ old = SelectObject(dc, font);
    std::vector<RECT> monitors = {RECT{0, 0, 1920, 1080}};
    auto l3 = layout_overlay_toolbar(dc, 3, monitors, POINT{5, 5});
    auto l5 = layout_overlay_toolbar(dc, 5, monitors, POINT{5, 5});
    auto l10 = layout_overlay_toolbar(dc, 10, monitors, POINT{5, 5});
    SelectObject(dc, old);
    DeleteObject(font);
    ReleaseDC(nullptr, dc);
    ASSERT_EQ(l3.buttons.size(), 7u);
    EXPECT_GT(l3.item_height, 12);
    EXPECT_TRUE(EqualRect(&l3.buttons[5].rect, &l10.buttons[5].rect));
    EXPECT_TRUE(EqualRect(&l5.buttons[5].rect, &l10.buttons[5].rect));
    EXPECT_TRUE(EqualRect(&l3.toolbar, &l10.toolbar));
    EXPECT_EQ(l3.buttons[5].label, L"\u23F1 3s");
    EXPECT_EQ(l10.buttons[5].label, L"\u23F1 10s");
    EXPECT_EQ(normalize_delay_secs(7), 5u);
    EXPECT_EQ(normalize_delay_secs(0), 5u);
    EXPECT_EQ(normalize_delay_secs(3), 3u);
    EXPECT_EQ(normalize_delay_secs(10), 10u);
}

// Every character the toolbar draws as text is in the overlay font (a missing one shows
// as a box): the Delay button's stopwatch is drawn as a picture, its seconds as text.
TEST(OverlayToolbar, EveryLabelCharacterIsInTheFont) {
    MemoryDc memory{CreateCompatibleDC(nullptr)};
    ASSERT_TRUE(memory);
    HDC dc = memory.get();
    UniqueFont font{create_ui_font(15, FW_NORMAL)};
    Selected in_dc(dc, font.get());
    const auto layout = layout_overlay_toolbar(dc, 10, {RECT{0, 0, 1920, 1080}}, POINT{5, 5});
    ASSERT_EQ(layout.buttons.size(), 7u);
    std::vector<std::wstring> drawn;
    for (const OverlayButton& b : layout.buttons) drawn.emplace_back(overlay_label_parts(b.label).text);
    drawn.emplace_back(L"\u25BE");  // the Delay button's arrow
    for (const std::wstring& text : drawn) {
        std::vector<WORD> glyphs(text.size());
        ASSERT_NE(GetGlyphIndicesW(dc, text.c_str(), int(text.size()), glyphs.data(), GGI_MARK_NONEXISTING_GLYPHS),
                  GDI_ERROR);
        for (std::size_t i = 0; i < text.size(); ++i)
            EXPECT_NE(glyphs[i], 0xFFFF) << "U+" << std::hex << int(text[i]) << " in " << to_utf8(text);
    }
    EXPECT_TRUE(overlay_label_parts(layout.buttons[5].label).stopwatch);
    EXPECT_EQ(overlay_label_parts(layout.buttons[5].label).text, L" 10s");
    EXPECT_FALSE(overlay_label_parts(layout.buttons[0].label).stopwatch);
}

TEST(OverlayToolbar, ReleaseActsOnTheButtonUnderTheReleasePoint) {
    OverlayState s = make_state();
    const auto& record = button(s, OverlayAction::Record);
    const auto& region = button(s, OverlayAction::Region);
    // Press on Record, release on Region: Region acts.
    auto press = overlay_on_press(s, center(record.rect).x, center(record.rect).y);
    EXPECT_FALSE(s.drag_start.has_value());
    EXPECT_FALSE(press.repaint);
    auto r = overlay_on_release(s, center(region.rect).x, center(region.rect).y, POINT{});
    EXPECT_TRUE(r.repaint);
    EXPECT_TRUE(s.region_mode);
    EXPECT_FALSE(s.record_mode);
    // Release in a gap of the toolbar: nothing.
    auto gap = overlay_on_release(s, region.rect.right + 2, region.rect.top + 2, POINT{});
    EXPECT_FALSE(gap.repaint);
    EXPECT_FALSE(gap.finish.has_value());
    // The close button cancels, the Delay body chooses the delay, its arrow opens the menu.
    OverlayState c = make_state();
    auto closed = click(c, center(button(c, OverlayAction::Close).rect));
    ASSERT_TRUE(closed.finish.has_value());
    EXPECT_TRUE(closed.finish->is<OverlayResult::Cancelled>());
    OverlayState d = make_state();
    d.delay_seconds = 10;
    const auto& db = button(d, OverlayAction::Delay);
    auto delay = click(d, POINT{db.rect.left + 3, db.rect.top + 3});
    ASSERT_TRUE(delay.finish.has_value());
    ASSERT_TRUE(delay.finish->is<OverlayResult::Delay>());
    EXPECT_EQ(delay.finish->get_if<OverlayResult::Delay>()->seconds, 10u);
    OverlayState m = make_state();
    auto opened = click(m, center(button(m, OverlayAction::Delay).arrow_rect));
    EXPECT_TRUE(opened.repaint);
    EXPECT_FALSE(opened.finish.has_value());
    EXPECT_TRUE(m.menu_open);
}

TEST(OverlayToolbar, HoverFollowsButtonsAndTargets) {
    OverlayState s = make_state();
    const auto& screen = button(s, OverlayAction::Screen);
    (void)overlay_on_move(s, 150, 200);
    EXPECT_EQ(s.hovered_target, 0u);
    auto r = overlay_on_move(s, center(screen.rect).x, center(screen.rect).y);
    EXPECT_TRUE(r.repaint);
    EXPECT_EQ(s.hovered_button, 2);
    EXPECT_FALSE(s.hovered_target.has_value());
    EXPECT_FALSE(overlay_on_move(s, center(screen.rect).x + 1, center(screen.rect).y).repaint);
    (void)overlay_on_move(s, 350, 200);
    EXPECT_EQ(s.hovered_target, 1u);
    EXPECT_EQ(s.hovered_button, -1);
    EXPECT_FALSE(overlay_on_move(s, 351, 201).repaint);
    // The window in front wins over the monitor behind it.
    (void)overlay_on_move(s, 101, 151);
    EXPECT_EQ(s.hovered_target, 0u);
}

TEST(OverlayDelayMenu, OpensBelowOrAboveAndPicks) {
    // Tall monitor: below the Delay button.
    OverlayState s = make_state();
    const auto db = button(s, OverlayAction::Delay);
    auto r = overlay_on_right_press(s, db.rect.left + 1, db.rect.top + 1);
    EXPECT_TRUE(r.repaint);
    ASSERT_TRUE(s.menu_open);
    ASSERT_EQ(s.delay_items.size(), 3u);
    const int h = s.item_height;
    const std::uint32_t want_secs[] = {3, 5, 10};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(s.delay_items[i].seconds, want_secs[i]);
        EXPECT_EQ(s.delay_items[i].rect.top, db.rect.bottom + 6 + i * h);
        EXPECT_EQ(s.delay_items[i].rect.bottom, db.rect.bottom + 6 + (i + 1) * h);
        EXPECT_EQ(s.delay_items[i].rect.left, db.rect.left);
        EXPECT_EQ(s.delay_items[i].rect.right, db.rect.right);
    }
    // Hover marks the item; a press on it chooses its delay.
    auto hover = overlay_on_move(s, center(s.delay_items[2].rect).x, center(s.delay_items[2].rect).y);
    EXPECT_TRUE(hover.repaint);
    EXPECT_EQ(s.hovered_item, 2);
    EXPECT_FALSE(s.hovered_target.has_value());
    auto pick = overlay_on_press(s, center(s.delay_items[2].rect).x, center(s.delay_items[2].rect).y);
    ASSERT_TRUE(pick.finish.has_value());
    ASSERT_TRUE(pick.finish->is<OverlayResult::Delay>());
    EXPECT_EQ(pick.finish->get_if<OverlayResult::Delay>()->seconds, 10u);

    // A monitor just too short for the menu below: it opens above the button.
    const int limit_needed = db.rect.bottom + 3 * h + 6;
    OverlayState shortm = make_state({RECT{0, 0, W, limit_needed - 1}});
    ASSERT_TRUE(overlay_open_delay_menu(shortm));
    EXPECT_EQ(shortm.delay_items[0].rect.top, db.rect.top - 3 * h - 6);
    OverlayState exact = make_state({RECT{0, 0, W, limit_needed}});
    ASSERT_TRUE(overlay_open_delay_menu(exact));
    EXPECT_EQ(exact.delay_items[0].rect.top, db.rect.bottom + 6);

    // Without a Delay button nothing opens.
    OverlayState nob = make_state();
    nob.buttons.clear();
    EXPECT_FALSE(overlay_open_delay_menu(nob));
    EXPECT_FALSE(nob.menu_open);
}

TEST(OverlayDelayMenu, ClosingPressesAndKeys) {
    // A press on the arrow of an open menu closes it and its release is ignored.
    OverlayState s = make_state();
    const auto db = button(s, OverlayAction::Delay);
    ASSERT_TRUE(overlay_open_delay_menu(s));
    auto press = overlay_on_press(s, center(db.arrow_rect).x, center(db.arrow_rect).y);
    EXPECT_TRUE(press.repaint);
    EXPECT_FALSE(s.menu_open);
    EXPECT_TRUE(s.swallow_release);
    auto rel = overlay_on_release(s, center(db.arrow_rect).x, center(db.arrow_rect).y, POINT{});
    EXPECT_FALSE(s.menu_open);
    EXPECT_FALSE(rel.finish.has_value());
    EXPECT_FALSE(s.swallow_release);

    // A press on another button closes the menu; its release acts as a toolbar release.
    ASSERT_TRUE(overlay_open_delay_menu(s));
    const auto rb = button(s, OverlayAction::Record);
    (void)overlay_on_press(s, center(rb.rect).x, center(rb.rect).y);
    EXPECT_FALSE(s.menu_open);
    EXPECT_FALSE(s.drag_start.has_value());
    (void)overlay_on_release(s, center(rb.rect).x, center(rb.rect).y, POINT{});
    EXPECT_TRUE(s.record_mode);

    // A press on the desktop closes the menu without starting a selection.
    ASSERT_TRUE(overlay_open_delay_menu(s));
    (void)overlay_on_press(s, 500, 350);
    EXPECT_FALSE(s.menu_open);
    EXPECT_FALSE(s.drag_start.has_value());
    EXPECT_FALSE(s.swallow_release);

    // Right press elsewhere closes; right press on the button re-opens a fresh menu.
    ASSERT_TRUE(overlay_open_delay_menu(s));
    s.hovered_item = 1;
    EXPECT_TRUE(overlay_on_right_press(s, center(db.rect).x, center(db.rect).y).repaint);
    EXPECT_TRUE(s.menu_open);
    EXPECT_EQ(s.hovered_item, -1);
    EXPECT_TRUE(overlay_on_right_press(s, 500, 350).repaint);
    EXPECT_FALSE(s.menu_open);
    EXPECT_FALSE(overlay_on_right_press(s, 500, 350).repaint);

    // Esc with the menu open closes only the menu; a second Esc cancels.
    ASSERT_TRUE(overlay_open_delay_menu(s));
    auto esc1 = overlay_on_key(s, VK_ESCAPE, POINT{});
    EXPECT_TRUE(esc1.repaint);
    EXPECT_FALSE(esc1.finish.has_value());
    EXPECT_FALSE(s.menu_open);
    auto esc2 = overlay_on_key(s, VK_ESCAPE, POINT{});
    ASSERT_TRUE(esc2.finish.has_value());
    EXPECT_TRUE(esc2.finish->is<OverlayResult::Cancelled>());

    // Any other key closes the menu and is then handled.
    OverlayState k = make_state();
    ASSERT_TRUE(overlay_open_delay_menu(k));
    auto v = overlay_on_key(k, 'V', POINT{});
    EXPECT_FALSE(k.menu_open);
    EXPECT_TRUE(k.record_mode);
    EXPECT_TRUE(v.repaint);
}

TEST(OverlayKeys, ModesAndActions) {
    OverlayState s = make_state({RECT{0, 0, 300, H}, RECT{300, 0, W, H}});
    struct Step {
        unsigned vk;
        bool region, record, scroll;
    } steps[] = {
        {'V', false, true, false}, {'V', false, false, false}, {'V', false, true, false},
        {'S', false, false, true}, {'S', false, false, false}, {'R', true, false, false},
        {'V', true, true, false},  {'W', false, true, false},  {'X', false, true, false},
    };
    for (const auto& st : steps) {
        auto r = overlay_on_key(s, st.vk, POINT{});
        EXPECT_FALSE(r.finish.has_value());
        EXPECT_EQ(s.region_mode, st.region) << char(st.vk);
        EXPECT_EQ(s.record_mode, st.record) << char(st.vk);
        EXPECT_EQ(s.scroll_mode, st.scroll) << char(st.vk);
    }
    // F in record mode still gives a screenshot of the monitor under the cursor.
    auto f = overlay_on_key(s, 'F', POINT{450, 100});
    ASSERT_TRUE(f.finish.has_value());
    auto* img = f.finish->get_if<OverlayResult::Image>();
    ASSERT_NE(img, nullptr);
    EXPECT_TRUE(is_crop_of(img->image, s.frozen, 300, 0, 300, H));
    EXPECT_EQ(img->area, ImageArea::Screen);
    // A cursor over no monitor takes the whole overlay.
    OverlayState gap = make_state({RECT{0, 0, 300, 200}});
    auto whole = overlay_apply_action(gap, OverlayAction::Screen, POINT{500, 300});
    ASSERT_TRUE(whole.finish.has_value());
    EXPECT_TRUE(is_crop_of(whole.finish->get_if<OverlayResult::Image>()->image, gap.frozen, 0, 0, W, H));
    // D chooses the (normalised) delay shown on the button, in every mode.
    OverlayState d = make_state();
    d.delay_seconds = normalize_delay_secs(7);
    (void)overlay_on_key(d, 'S', POINT{});
    auto dk = overlay_on_key(d, 'D', POINT{});
    ASSERT_TRUE(dk.finish.has_value());
    EXPECT_EQ(dk.finish->get_if<OverlayResult::Delay>()->seconds, 5u);
}

TEST(OverlayKeyGuard, ForwardsOncePerPressAndSwallowsEveryPressWithItsRelease) {
    std::atomic<std::uint32_t> down{0};
    OverlayGuardKeys keys;
    // Shift was down when the overlay opened.
    keys.held_before.add(VK_LSHIFT);
    struct Ev {
        UINT msg;
        unsigned vk;
        bool forward, swallow;
    } events[] = {
        {WM_KEYDOWN, 'D', true, true},        {WM_KEYDOWN, 'D', false, true},  // auto-repeat
        {WM_KEYDOWN, 'D', false, true},       {WM_KEYUP, 'D', false, true},
        {WM_KEYDOWN, 'D', true, true},        {WM_SYSKEYDOWN, VK_ESCAPE, true, true},
        {WM_SYSKEYDOWN, VK_ESCAPE, false, true}, {WM_SYSKEYUP, VK_ESCAPE, false, true},
        {WM_KEYDOWN, 'A', false, true},       {WM_KEYUP, 'A', false, true},
        {WM_KEYDOWN, VK_LWIN, false, true},   {WM_KEYDOWN, 0x10000 | 'W', true, true},
        {WM_MOUSEMOVE, 'W', false, false},
        // A key pressed before the overlay: its repeats are withheld, its release is not,
        // and a new press after that is the overlay's again.
        {WM_KEYDOWN, VK_LSHIFT, false, true}, {WM_KEYUP, VK_LSHIFT, false, false},
        {WM_KEYDOWN, VK_LSHIFT, false, true}, {WM_KEYUP, VK_LSHIFT, false, true},
        // A release whose press the guard never saw goes through.
        {WM_SYSKEYUP, VK_LMENU, false, false},
    };
    for (const auto& e : events) {
        auto d = overlay_guard_decide(down, keys, e.msg, e.vk);
        EXPECT_EQ(d.forward, e.forward) << e.msg << " " << e.vk;
        EXPECT_EQ(d.swallow, e.swallow) << e.msg << " " << e.vk;
    }
    EXPECT_EQ(down.load(), (1u << 6) | (1u << 1));
    const unsigned overlay_keys[] = {VK_ESCAPE, 'W', 'R', 'F', 'V', 'S', 'D'};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(overlay_key_bit(overlay_keys[i]), i);
    EXPECT_EQ(overlay_key_bit('Q'), -1);
}

// ---------------------------------------------------------------------------
// The overlay window under Wine: the capture stand-in freezes the real (virtual)
// screen, and the mouse and keys come through SendInput from a second thread while
// run_overlay blocks the main thread in its own loop.

#include "capture.h"
#include "freeze.h"
#include "support.h"

#include "../tools/fixtures/fixture_window.h"

#include <functional>
#include <string>
#include <thread>

namespace {

constexpr wchar_t FIXTURE_CLASS[] = L"qc_overlay_test_fixture";
constexpr int FX_X = 300, FX_Y = 220, FX_W = 360, FX_H = 240;

// Known, position-dependent pixels of the fixture's client area.
void fixture_rgb(int x, int y, std::uint8_t& r, std::uint8_t& g, std::uint8_t& b) {
    r = std::uint8_t(x * 3 + y);
    g = std::uint8_t(y * 5 + (x >> 2));
    b = std::uint8_t((x ^ y) + 91);
}

// Keys the fixture's own low-level hook saw; shown in its title as "fixture keys=N ups=M".
int g_fixture_keys = 0;
int g_fixture_ups = 0;
HWND g_fixture_hwnd = nullptr;
constexpr UINT WM_FIXTURE_KEY = WM_APP + 77;

LRESULT CALLBACK fixture_hook(int code, WPARAM wp, LPARAM lp) {
    if (code == HC_ACTION && (wp == WM_KEYDOWN || wp == WM_SYSKEYDOWN)) PostMessageW(g_fixture_hwnd, WM_FIXTURE_KEY, 0, 0);
    if (code == HC_ACTION && (wp == WM_KEYUP || wp == WM_SYSKEYUP)) PostMessageW(g_fixture_hwnd, WM_FIXTURE_KEY, 1, 0);
    return CallNextHookEx(nullptr, code, wp, lp);
}

LRESULT CALLBACK fixture_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
        case WM_PAINT: {
            PAINTSTRUCT ps;
            HDC dc = BeginPaint(hwnd, &ps);
            std::vector<std::uint8_t> px(std::size_t(FX_W) * FX_H * 4);
            for (int y = 0; y < FX_H; ++y)
                for (int x = 0; x < FX_W; ++x) {
                    auto* p = &px[(std::size_t(y) * FX_W + x) * 4];
                    fixture_rgb(x, y, p[2], p[1], p[0]);
                    p[3] = 255;
                }
            BITMAPINFO bi = top_down_dib_info(FX_W, FX_H);
            SetDIBitsToDevice(dc, 0, 0, FX_W, FX_H, 0, 0, 0, FX_H, px.data(), &bi, DIB_RGB_COLORS);
            EndPaint(hwnd, &ps);
            return 0;
        }
        case WM_ERASEBKGND: return 1;
        case WM_FIXTURE_KEY:
            ++(wp ? g_fixture_ups : g_fixture_keys);
            SetWindowTextW(hwnd, (L"fixture keys=" + std::to_wstring(g_fixture_keys) + L" ups=" +
                                  std::to_wstring(g_fixture_ups)).c_str());
            return 0;
        case WM_DESTROY: PostQuitMessage(0); return 0;
        default: return DefWindowProcW(hwnd, msg, wp, lp);
    }
}

}  // namespace

// A window of another program, painted with known pixels, whose own keyboard hook
// counts every key press and release that reaches it.
QC_TEST_CHILD(overlay_fixture) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = fixture_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = FIXTURE_CLASS;
    RegisterClassExW(&wc);
    g_fixture_hwnd = CreateWindowExW(0, FIXTURE_CLASS, L"fixture keys=0 ups=0", WS_POPUP | WS_VISIBLE, FX_X, FX_Y, FX_W,
                                     FX_H, nullptr, nullptr, wc.hInstance, nullptr);
    if (!g_fixture_hwnd) return 2;
    HHOOK hook = SetWindowsHookExW(WH_KEYBOARD_LL, fixture_hook, wc.hInstance, 0);
    if (!hook) return 3;
    SetTimer(g_fixture_hwnd, 1, 120'000, [](HWND h, UINT, UINT_PTR, DWORD) { DestroyWindow(h); });
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    UnhookWindowsHookEx(hook);
    return 0;
}

namespace {

using namespace std::chrono_literals;
using qc::test::mouse_button_at;
using qc::test::move_pointer;
using qc::test::send_key;
using qc::test::wait_without_pumping;

// A press held long enough to auto-repeat: `downs` key-down events, then one key-up.
bool press_key(WORD vk, int downs = 1) {
    for (int i = 0; i < downs; ++i)
        if (!send_key(vk, false)) return false;
    return send_key(vk, true);
}

// Arrives from a few pixels away, as a hand would, so the overlay sees the pointer move.
// The buttons carry their own position: under load Wine can apply an earlier pointer
// event late, after move_pointer saw the pointer arrive, and a bare button lands there.
bool click_at(int x, int y) {
    return move_pointer(x + 3, y + 3) && move_pointer(x, y) && mouse_button_at(x, y, MOUSEEVENTF_LEFTDOWN) &&
           mouse_button_at(x, y, MOUSEEVENTF_LEFTUP);
}

bool drag_between(POINT a, POINT b) {
    return move_pointer(a.x + 3, a.y + 3) && move_pointer(a.x, a.y) && mouse_button_at(a.x, a.y, MOUSEEVENTF_LEFTDOWN) &&
           move_pointer(b.x, b.y) && mouse_button_at(b.x, b.y, MOUSEEVENTF_LEFTUP);
}

// The overlay window once it is shown, or null after the time-out.
HWND wait_for_overlay() {
    HWND hwnd = nullptr;
    wait_without_pumping(
        [&] {
            hwnd = OVERLAY_HWND.load();
            return hwnd && IsWindowVisible(hwnd);
        },
        30s);  // a loaded two-core machine has taken 11 s to freeze two monitors
    // Answers once its loop runs, that is after the keyboard guard is in place.
    DWORD_PTR ignored = 0;
    if (hwnd && !SendMessageTimeoutW(hwnd, WM_NULL, 0, 0, SMTO_NORMAL, 10'000, &ignored)) return nullptr;
    return hwnd;
}

// The fixture shows its pixels on screen again (it repaints on its own after an
// overlay that covered it has gone).
bool fixture_on_screen() {
    HDC screen = GetDC(nullptr);
    if (!screen) return false;
    bool ok = true;
    const POINT probes[] = {{0, 0}, {FX_W - 1, 0}, {0, FX_H - 1}, {FX_W - 1, FX_H - 1}, {54, 44}, {FX_W / 2, FX_H / 3}};
    for (auto p : probes) {
        std::uint8_t r, g, b;
        fixture_rgb(p.x, p.y, r, g, b);
        if (GetPixel(screen, FX_X + p.x, FX_Y + p.y) != RGB(r, g, b)) ok = false;
    }
    ReleaseDC(nullptr, screen);
    return ok;
}

struct ScriptedRun {
    Result<OverlayOutcome> outcome = fail("not run");
    bool script_ok = false;
    bool watchdog_closed = false;
};

// Runs the overlay on this thread while `script` drives it from another one. A
// script that leaves the overlay open is ended by WM_CLOSE after a bounded wait; so is an
// overlay that came up only after the script gave up waiting for it, which would otherwise
// wait for a user for ever.
ScriptedRun run_scripted(const std::function<bool(HWND overlay)>& script, bool after_delay = false,
                         std::uint32_t delay = 5, const std::function<bool()>& ready = fixture_on_screen) {
    ScriptedRun run;
    if (!qc::test::wait_until(ready, 10s)) {
        run.outcome = fail("the fixture window is not on screen");
        return run;
    }
    std::atomic<bool> returned{false};
    std::thread driver([&] {
        HWND overlay = wait_for_overlay();
        run.script_ok = overlay && script(overlay);
        while (!wait_without_pumping([&] { return returned.load(); }, 15s)) {
            if (HWND h = OVERLAY_HWND.load()) {
                run.watchdog_closed = true;
                PostMessageW(h, WM_CLOSE, 0, 0);
            }
        }
    });
    run.outcome = run_overlay(after_delay, delay);
    returned = true;
    driver.join();
    return run;
}

bool image_is_fixture(const RgbaImage& img, int x0, int y0, int w, int h) {
    if (int(img.width) != w || int(img.height) != h) return false;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::uint8_t r, g, b;
            fixture_rgb(x0 + x, y0 + y, r, g, b);
            const auto* p = img.at(x, y);
            if (p[0] != r || p[1] != g || p[2] != b) return false;
        }
    return true;
}

class OverlayWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        select_capture_standin(true);
        fixture_ = new UniqueHandle(qc::test::start_child("overlay_fixture"));
        ASSERT_TRUE(qc::test::wait_until([] {
            fixture_hwnd_ = FindWindowW(FIXTURE_CLASS, nullptr);
            if (!fixture_hwnd_ || !IsWindowVisible(fixture_hwnd_)) return false;
            HDC screen = GetDC(nullptr);
            COLORREF c = GetPixel(screen, FX_X + 10, FX_Y + 7);
            ReleaseDC(nullptr, screen);
            std::uint8_t r, g, b;
            fixture_rgb(10, 7, r, g, b);
            return c == RGB(r, g, b);
        }));
    }
    static void TearDownTestSuite() {
        if (fixture_hwnd_) PostMessageW(fixture_hwnd_, WM_CLOSE, 0, 0);
        if (fixture_) {
            if (qc::test::wait_process(fixture_->get(), 10s) == -1) TerminateProcess(fixture_->get(), 1);
            delete fixture_;
        }
        select_capture_standin(false);
    }
    void SetUp() override {
        ASSERT_NE(fixture_hwnd_, nullptr);
        // Nothing left from an earlier case: no overlay, no key held.
        ASSERT_EQ(OVERLAY_HWND.load(), nullptr);
        // Every key an earlier case pressed has come up at the fixture too: on a busy machine
        // the release of the last one can still be on its way and would count in this case.
        ASSERT_TRUE(qc::test::wait_until([] { return fixture_ups() == fixture_keys(); }, 10s))
            << "fixture keys=" << fixture_keys() << " ups=" << fixture_ups();
    }

    // Key presses and releases that reached the fixture's own hook.
    static int fixture_count(const wchar_t* name) {
        wchar_t title[64] = {};
        GetWindowTextW(fixture_hwnd_, title, 64);
        std::wstring t = title;
        auto at = t.find(name);
        return at == std::wstring::npos ? -1 : std::stoi(t.substr(at + std::wcslen(name)));
    }
    static int fixture_keys() { return fixture_count(L"keys="); }
    static int fixture_ups() { return fixture_count(L"ups="); }

    static inline UniqueHandle* fixture_ = nullptr;
    static inline HWND fixture_hwnd_ = nullptr;
};

POINT fx_point(int x, int y) { return POINT{FX_X + x, FX_Y + y}; }

}  // namespace

TEST_F(OverlayWindowTest, DragOverFixtureGivesExactlyItsPixels) {
    auto run = run_scripted([](HWND) { return drag_between(fx_point(0, 0), fx_point(FX_W, FX_H)); });
    ASSERT_TRUE(run.outcome.has_value()) << run.outcome.error().text();
    EXPECT_TRUE(run.script_ok);
    EXPECT_FALSE(run.watchdog_closed);
    auto* img = run.outcome->result.get_if<OverlayResult::Image>();
    ASSERT_NE(img, nullptr) << "result index " << run.outcome->result.value.index();
    EXPECT_TRUE(image_is_fixture(img->image, 0, 0, FX_W, FX_H));
    EXPECT_EQ(run.outcome->monitor, MonitorFromPoint(fx_point(FX_W, FX_H), MONITOR_DEFAULTTONEAREST));
    EXPECT_EQ(OVERLAY_HWND.load(), nullptr);
    EXPECT_EQ(FindWindowW(OVERLAY_CLASS, nullptr), nullptr);
}

TEST_F(OverlayWindowTest, ClickOnFixtureGivesItsWindowAndSmallMoveStaysAClick) {
    // A 6-pixel move in both axes while the button is down is still a click.
    auto run = run_scripted([](HWND) {
        const POINT a = fx_point(100, 100);
        return move_pointer(a.x + 3, a.y + 3) && move_pointer(a.x, a.y) && mouse_button_at(a.x, a.y, MOUSEEVENTF_LEFTDOWN) &&
               move_pointer(a.x + 6, a.y + 6) && mouse_button_at(a.x + 6, a.y + 6, MOUSEEVENTF_LEFTUP);
    });
    ASSERT_TRUE(run.outcome.has_value()) << run.outcome.error().text();
    EXPECT_TRUE(run.script_ok);
    auto* w = run.outcome->result.get_if<OverlayResult::Window>();
    ASSERT_NE(w, nullptr) << "result index " << run.outcome->result.value.index();
    EXPECT_EQ(w->hwnd, fixture_hwnd_);
    EXPECT_TRUE(image_is_fixture(w->image, 0, 0, FX_W, FX_H));
}

TEST_F(OverlayWindowTest, SelectionBelowMinimumIsDiscardedThenEightByEightIsTaken) {
    auto run = run_scripted([](HWND) {
        // 7 pixels in x (a selection starts) by 100 in y: discarded, nothing chosen.
        if (!drag_between(fx_point(20, 20), fx_point(27, 120))) return false;
        // Then an 8 x 8 selection, dragged from bottom-right to top-left.
        return drag_between(fx_point(58, 48), fx_point(50, 40));
    });
    ASSERT_TRUE(run.outcome.has_value()) << run.outcome.error().text();
    EXPECT_FALSE(run.watchdog_closed);
    auto* img = run.outcome->result.get_if<OverlayResult::Image>();
    ASSERT_NE(img, nullptr) << "result index " << run.outcome->result.value.index();
    EXPECT_TRUE(image_is_fixture(img->image, 50, 40, 8, 8));
}

TEST_F(OverlayWindowTest, EachKeyActsOncePerPressAndNoneReachesOtherPrograms) {
    // The witness works: outside the overlay the fixture's hook sees a key.
    const int before = fixture_keys();
    ASSERT_GE(before, 0);
    ASSERT_TRUE(press_key(VK_F13));
    ASSERT_TRUE(qc::test::wait_until([&] { return fixture_keys() == before + 1; }, 10s));

    // Waits until the overlay's state shows what the test needs.
    auto state_becomes = [](HWND overlay, auto&& holds) {
        return qc::test::wait_until(
            [&] {
                const OverlayState* s = window_state<OverlayState>(overlay);
                return s && holds(*s);
            },
            10s);
    };
    // Keys come through the keyboard hook and clicks straight to the window, so on a busy
    // machine a click can overtake the key before it: each click waits for the mode it needs.
    auto mode_becomes = [&](HWND overlay, bool OverlayState::*mode, bool on) {
        return state_becomes(overlay, [&](const OverlayState& s) { return s.*mode == on; });
    };
    // And the other way round: a key reaches the overlay as a posted message, which it takes
    // before input still queued, so a click that picks nothing (region mode) is waited for,
    // its press and its release, before the next key.
    auto region_click = [&](HWND overlay, int x, int y) {
        auto dragging = [&](bool on) {
            return state_becomes(overlay, [&](const OverlayState& s) { return s.drag_start.has_value() == on; });
        };
        return move_pointer(x + 3, y + 3) && move_pointer(x, y) && mouse_button_at(x, y, MOUSEEVENTF_LEFTDOWN) &&
               dragging(true) && mouse_button_at(x, y, MOUSEEVENTF_LEFTUP) && dragging(false);
    };
    struct Case {
        const char* name;
        std::function<bool(HWND)> keys;
        std::size_t want;  // index into OverlayResult::Value
    } cases[] = {
        // V held (auto-repeat) toggles record mode once: the click records the window.
        {"V held",
         [&](HWND o) {
             return press_key('V', 3) && mode_becomes(o, &OverlayState::record_mode, true) &&
                    click_at(FX_X + 50, FX_Y + 50);
         },
         4},
        {"S held",
         [&](HWND o) {
             return press_key('S', 3) && mode_becomes(o, &OverlayState::scroll_mode, true) &&
                    click_at(FX_X + 50, FX_Y + 50);
         },
         6},
        // V twice: record mode on and off again. Region mode: the click picks nothing;
        // W brings window picking back.
        {"V twice, R, W",
         [&](HWND o) {
             return press_key('V') && mode_becomes(o, &OverlayState::record_mode, true) && press_key('V') &&
                    mode_becomes(o, &OverlayState::record_mode, false) && press_key('R', 2) &&
                    mode_becomes(o, &OverlayState::region_mode, true) && region_click(o, FX_X + 50, FX_Y + 50) &&
                    press_key('W', 2) && mode_becomes(o, &OverlayState::region_mode, false) &&
                    click_at(FX_X + 50, FX_Y + 50);
         },
         1},
        // A key that closes the overlay is pressed once: the guard ends with the window,
        // so auto-repeat after that would reach whatever has the focus then.
        {"F", [](HWND) { return press_key('F'); }, 2},
        // Keys the overlay does not use are withheld too.
        {"A, Return, D", [](HWND) { return press_key('A') && press_key(VK_RETURN) && press_key('D'); }, 3},
        {"Esc", [](HWND) { return press_key(VK_ESCAPE); }, 0},
    };
    for (auto& c : cases) {
        auto run = run_scripted([&](HWND overlay) { return c.keys(overlay); });
        ASSERT_TRUE(run.outcome.has_value()) << c.name << ": " << run.outcome.error().text();
        EXPECT_TRUE(run.script_ok) << c.name;
        EXPECT_FALSE(run.watchdog_closed) << c.name;
        EXPECT_EQ(run.outcome->result.value.index(), c.want) << c.name;
        if (auto* d = run.outcome->result.get_if<OverlayResult::Delay>()) {
            EXPECT_EQ(d->seconds, 5u) << c.name;
        }
        if (auto* img = run.outcome->result.get_if<OverlayResult::Image>()) {
            EXPECT_EQ(img->image.width, std::uint32_t(GetSystemMetrics(SM_CXSCREEN))) << c.name;
            EXPECT_TRUE(image_is_fixture(crop_frozen_image(img->image, RECT{FX_X, FX_Y, FX_X + FX_W, FX_Y + FX_H}),
                                         0, 0, FX_W, FX_H))
                << c.name;
        }
        if (auto* rw = run.outcome->result.get_if<OverlayResult::RecordWindow>()) {
            EXPECT_EQ(rw->hwnd, fixture_hwnd_);
            EXPECT_EQ(rw->point.x, FX_X + 50);
            EXPECT_EQ(rw->point.y, FX_Y + 50);
        }
        if (auto* sw = run.outcome->result.get_if<OverlayResult::ScrollWindow>()) {
            EXPECT_EQ(sw->hwnd, fixture_hwnd_);
        }
    }
    // After the overlay is gone keys reach other programs again, and none of the keys
    // pressed while it was shown ever did.
    ASSERT_TRUE(press_key(VK_F13));
    ASSERT_TRUE(qc::test::wait_until([&] { return fixture_keys() >= before + 2; }, 10s));
    EXPECT_EQ(fixture_keys(), before + 2);
}

TEST_F(OverlayWindowTest, KeyHeldBeforeTheOverlayIsReleasedEverywhere) {
    // A key goes down before the overlay opens (as Shift does with Shift+PrintScreen) and
    // comes up while it is shown: the programs that saw it go down must see it come up. A
    // key pressed and released while the overlay is up reaches nobody.
    // Not Shift itself here: when a window of Wine's takes the X focus, Wine sets its
    // modifier keys to what the X server holds, and the server never saw a key given by
    // SendInput; on a busy machine that lands inside the run as a second release.
    constexpr WORD held = VK_F14;
    const int keys_before = fixture_keys(), ups_before = fixture_ups();
    ASSERT_GE(ups_before, 0);
    ASSERT_TRUE(send_key(held, false));
    ASSERT_TRUE(qc::test::wait_until([&] { return fixture_keys() == keys_before + 1; }, 10s));
    auto run = run_scripted([&](HWND) {
        return send_key(held, true) && wait_without_pumping([&] { return fixture_ups() == ups_before + 1; }, 10s) &&
               press_key('A') && press_key(VK_ESCAPE);
    });
    ASSERT_TRUE(run.outcome.has_value()) << run.outcome.error().text();
    EXPECT_TRUE(run.script_ok) << "the release did not reach the other program";
    EXPECT_TRUE(run.outcome->result.is<OverlayResult::Cancelled>());
    EXPECT_FALSE(GetAsyncKeyState(held) & 0x8000);
    // A marker key after the overlay: only its press and release are new.
    ASSERT_TRUE(press_key(VK_F13));
    ASSERT_TRUE(qc::test::wait_until([&] { return fixture_ups() == ups_before + 2; }, 10s));
    EXPECT_EQ(fixture_keys(), keys_before + 2);
}

TEST_F(OverlayWindowTest, BackBufferThatCannotBeMadeFailsTheRunAndShowsNothing) {
    // Were an overlay shown anyway, it would cover the desktop blank: close it from here.
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        wait_without_pumping([&] {
            if (done) return true;
            HWND h = OVERLAY_HWND.load();
            if (h) PostMessageW(h, WM_CLOSE, 0, 0);
            return h != nullptr;
        }, 15s);
    });
    fail_overlay_back_buffer_for_testing(true);
    auto r = run_overlay(false, 5);
    fail_overlay_back_buffer_for_testing(false);
    done = true;
    watchdog.join();
    ASSERT_FALSE(r) << "the overlay was shown; result index " << r->result.value.index();
    EXPECT_TRUE(r.error().has_context("create overlay back buffer")) << r.error().text();
    EXPECT_EQ(FindWindowW(OVERLAY_CLASS, nullptr), nullptr);
    EXPECT_EQ(OVERLAY_HWND.load(), nullptr);
}

TEST_F(OverlayWindowTest, DelayMenuReturnsTheChosenSeconds) {
    auto run = run_scripted(
        [](HWND overlay) {
            // The layout never changes after the window exists.
            const OverlayState* s = window_state<OverlayState>(overlay);
            if (!s) return false;
            RECT delay{};
            for (const auto& b : s->buttons)
                if (b.action == OverlayAction::Delay) delay = b.rect;
            const int h = s->item_height, ox = s->origin_x, oy = s->origin_y;
            const POINT on_button{ox + delay.left + 5, oy + delay.top + 5};
            // Right press on the button opens the menu; the third item is 10 seconds.
            const POINT item10{ox + (delay.left + delay.right) / 2, oy + delay.bottom + 6 + 2 * h + h / 2};
            return move_pointer(on_button.x + 3, on_button.y + 3) && move_pointer(on_button.x, on_button.y) &&
                   mouse_button_at(on_button.x, on_button.y, MOUSEEVENTF_RIGHTDOWN) &&
                   mouse_button_at(on_button.x, on_button.y, MOUSEEVENTF_RIGHTUP) && move_pointer(item10.x, item10.y) &&
                   mouse_button_at(item10.x, item10.y, MOUSEEVENTF_LEFTDOWN) &&
                   mouse_button_at(item10.x, item10.y, MOUSEEVENTF_LEFTUP);
        },
        true, 7);
    ASSERT_TRUE(run.outcome.has_value()) << run.outcome.error().text();
    EXPECT_TRUE(run.script_ok);
    auto* d = run.outcome->result.get_if<OverlayResult::Delay>();
    ASSERT_NE(d, nullptr) << "result index " << run.outcome->result.value.index();
    EXPECT_EQ(d->seconds, 10u);
}

TEST_F(OverlayWindowTest, WindowClosedFromOutsideIsCancelled) {
    auto run = run_scripted([](HWND overlay) { return PostMessageW(overlay, WM_CLOSE, 0, 0) != 0; });
    ASSERT_TRUE(run.outcome.has_value()) << run.outcome.error().text();
    EXPECT_TRUE(run.outcome->result.is<OverlayResult::Cancelled>());
    EXPECT_FALSE(run.watchdog_closed);
    POINT c{};
    GetCursorPos(&c);
    EXPECT_EQ(run.outcome->monitor, MonitorFromPoint(c, MONITOR_DEFAULTTONEAREST));
}

TEST_F(OverlayWindowTest, QuitMeantForTheOuterLoopEndsTheOverlayAndIsPostedAgain) {
    const DWORD main_thread = GetCurrentThreadId();
    auto run = run_scripted([&](HWND) { return PostThreadMessageW(main_thread, WM_QUIT, 42, 0) != 0; });
    // The re-posted quit is the first thing the outer loop sees.
    MSG msg{};
    const bool quit_waiting = PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != 0;
    ASSERT_TRUE(run.outcome.has_value()) << run.outcome.error().text();
    EXPECT_TRUE(run.outcome->result.is<OverlayResult::Cancelled>());
    EXPECT_FALSE(run.watchdog_closed);
    EXPECT_EQ(FindWindowW(OVERLAY_CLASS, nullptr), nullptr);
    ASSERT_TRUE(quit_waiting);
    EXPECT_EQ(msg.wParam, 42u);
}

TEST_F(OverlayWindowTest, BackdropsOfTheDesktopAreReusedAndHandedBackForTheNextOverlay) {
    const int w = GetSystemMetrics(SM_CXVIRTUALSCREEN), h = GetSystemMetrics(SM_CYVIRTUALSCREEN);
    ASSERT_GT(w, 0);
    ASSERT_GT(h, 0);
    HDC screen = GetDC(nullptr);
    ASSERT_TRUE(screen);
    // A pair kept from an earlier overlay of this desktop's size.
    OverlayBackdrops earlier = build_overlay_backdrop(screen, RgbaImage(std::uint32_t(w), std::uint32_t(h)));
    const HBITMAP dimmed = earlier.dimmed.bitmap(), bright = earlier.bright.bitmap();
    keep_overlay_backdrops(std::move(earlier));

    auto run = run_scripted([](HWND overlay) { return PostMessageW(overlay, WM_CLOSE, 0, 0) != 0; });
    ASSERT_TRUE(run.outcome.has_value()) << run.outcome.error().text();
    EXPECT_FALSE(run.watchdog_closed);

    // The overlay painted into that pair and gave it back when it closed.
    OverlayBackdrops next = build_overlay_backdrop(screen, RgbaImage(std::uint32_t(w), std::uint32_t(h)));
    EXPECT_EQ(next.dimmed.bitmap(), dimmed);
    EXPECT_EQ(next.bright.bitmap(), bright);
    ReleaseDC(nullptr, screen);
}

// --- on the two-monitor display (ctest's test_overlay_two_monitors): 1920 x 1080 with
// 1280 x 1024 on its right, a window of another program across the boundary.

namespace {

constexpr int SX = 1740, SY = 300, SW = 360, SH = 240, SSEED = 4;

bool image_is_straddler(const RgbaImage& img, int x0, int y0, int w, int h) {
    if (int(img.width) != w || int(img.height) != h) return false;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const auto want = qc::fixture::pattern_pixel(x0 + x, y0 + y, SSEED);
            const auto* p = img.at(x, y);
            if (p[0] != want.r || p[1] != want.g || p[2] != want.b || p[3] != 255) return false;
        }
    return true;
}

class TwoMonitorsOverlay : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        select_capture_standin(true);
        straddler_ = new qc::fixture::FixtureWindowProcess(qc::fixture::start_fixture_window(
            L"straddling fixture", L"--popup --pos 1740,300 --size 360x240 --seed 4 --topmost"));
    }
    static void TearDownTestSuite() {
        delete straddler_;
        straddler_ = nullptr;
        select_capture_standin(false);
    }
    void SetUp() override {
        auto m = qc::test::two_monitors();
        ASSERT_TRUE(m.has_value()) << "not the two-monitor display: run under tools/winerun --two-monitors";
        monitors_ = *m;
        ASSERT_TRUE(straddler_ && straddler_->hwnd);
        ASSERT_EQ(OVERLAY_HWND.load(), nullptr);
    }
    static bool straddler_shown() { return qc::fixture::fixture_on_screen(straddler_->hwnd, SSEED); }
    ScriptedRun run(const std::function<bool(HWND overlay)>& script) {
        return run_scripted(script, false, 5, straddler_shown);
    }

    qc::test::TwoMonitors monitors_;
    static inline qc::fixture::FixtureWindowProcess* straddler_ = nullptr;
};

}  // namespace

TEST_F(TwoMonitorsOverlay, ToolbarOnThePointersMonitorAndTheStraddlingWindowPickedWhole) {
    ASSERT_TRUE(move_pointer(2600, 700));
    RECT toolbar{};
    SIZE frozen{};
    auto r = run([&](HWND overlay) {
        const OverlayState* s = window_state<OverlayState>(overlay);
        if (!s) return false;
        toolbar = s->toolbar_rect;
        frozen = SIZE{LONG(s->frozen.width), LONG(s->frozen.height)};
        return click_at(SX + 300, SY + 100);  // on the part over the second monitor
    });
    ASSERT_TRUE(r.outcome.has_value()) << r.outcome.error().text();
    EXPECT_TRUE(r.script_ok);
    EXPECT_EQ(frozen.cx, 3200);
    EXPECT_EQ(frozen.cy, 1080);
    // Centred near the top of the second monitor.
    EXPECT_GE(toolbar.left, 1920);
    EXPECT_LE(toolbar.right, 3200);
    EXPECT_EQ(toolbar.top, 26);
    EXPECT_LE(std::abs((toolbar.left + toolbar.right) / 2 - 2560), 1);
    auto* w = r.outcome->result.get_if<OverlayResult::Window>();
    ASSERT_NE(w, nullptr) << "result index " << r.outcome->result.value.index();
    EXPECT_EQ(w->hwnd, straddler_->hwnd);
    EXPECT_TRUE(image_is_straddler(w->image, 0, 0, SW, SH));
    EXPECT_EQ(r.outcome->monitor, monitors_.second);
}

TEST_F(TwoMonitorsOverlay, RegionAcrossTheBoundaryIsPixelExact) {
    auto r = run([](HWND) { return drag_between(POINT{SX + 20, SY + 20}, POINT{SX + SW - 20, SY + SH - 20}); });
    ASSERT_TRUE(r.outcome.has_value()) << r.outcome.error().text();
    EXPECT_TRUE(r.script_ok);
    auto* img = r.outcome->result.get_if<OverlayResult::Image>();
    ASSERT_NE(img, nullptr) << "result index " << r.outcome->result.value.index();
    EXPECT_TRUE(image_is_straddler(img->image, 20, 20, SW - 40, SH - 40));
}

TEST_F(TwoMonitorsOverlay, RegionOverTheUncoveredStripHoldsTransparentBlackThere) {
    // From the first monitor into the strip below the second one.
    auto r = run([](HWND) { return drag_between(POINT{1900, 1000}, POINT{1990, 1070}); });
    ASSERT_TRUE(r.outcome.has_value()) << r.outcome.error().text();
    auto* img = r.outcome->result.get_if<OverlayResult::Image>();
    ASSERT_NE(img, nullptr) << "result index " << r.outcome->result.value.index();
    ASSERT_EQ(img->image.width, 90u);
    ASSERT_EQ(img->image.height, 70u);
    for (int y = 0; y < 70; ++y)
        for (int x = 0; x < 90; ++x) {
            const bool uncovered = x >= 20 && y >= 24;  // x 1920 and y 1024 on
            const std::uint8_t* p = img->image.at(x, y);
            if (uncovered)
                ASSERT_TRUE(p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0) << x << "," << y;
            else
                ASSERT_EQ(p[3], 255) << x << "," << y;
        }
}

TEST_F(TwoMonitorsOverlay, ScreenWithThePointerOnTheSecondMonitorGivesThatMonitor) {
    ASSERT_TRUE(move_pointer(2600, 700));
    auto r = run([](HWND) { return press_key('F'); });
    ASSERT_TRUE(r.outcome.has_value()) << r.outcome.error().text();
    EXPECT_TRUE(r.script_ok);
    auto* img = r.outcome->result.get_if<OverlayResult::Image>();
    ASSERT_NE(img, nullptr) << "result index " << r.outcome->result.value.index();
    ASSERT_EQ(img->image.width, 1280u);
    ASSERT_EQ(img->image.height, 1024u);
    // The straddling window's right part, at the monitor's left edge.
    const int part = SX + SW - 1920;
    EXPECT_TRUE(image_is_straddler(crop_frozen_image(img->image, RECT{0, SY, part, SY + SH}), SW - part, 0, part, SH));
}
