// The editor window under Wine: tabs, painting read back from the screen, the
// cross-thread results, DPI and theme changes, closing, and the one-shot modes.
#include "share.h"
#include "matte.h"
#include "tweak.h"

#include "clipboard.h"
#include "compose.h"
#include "config.h"
#include "gdi.h"
#include "history.h"
#include "history_window.h"
#include "mainloop.h"
#include "output.h"
#include "pixels.h"
#include "quit_check.h"
#include "resident_harness.h"
#include "support.h"
#include "window.h"

#include "../tools/fixtures/fixture_window.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

using namespace qc;
using namespace qc::test;
using namespace std::chrono_literals;

namespace {

// Blocks of 10 x 10 pixels in distinct colours.
RgbaImage blocks(std::uint32_t w, std::uint32_t h) {
    RgbaImage img(w, h);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = img.at(x, y);
            p[0] = std::uint8_t(40 + (x / 10) * 13);
            p[1] = std::uint8_t(60 + (y / 10) * 7);
            p[2] = std::uint8_t(200 - (x / 10 + y / 10) % 50);
            p[3] = 255;
        }
    return img;
}

HMONITOR primary() { return MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY); }

HWND open_editor(RgbaImage capture, std::string title = "capture") {
    std::vector<MatteStyle> styles = build_matte_styles(capture);
    auto r = open_in_editor(std::move(capture), std::move(styles), 0, primary(), std::move(title));
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return EDITOR_WINDOW.load();
}

// The screen's pixels in a client rectangle of the window, as RGBA.
RgbaImage grab(HWND hwnd, RECT client) {
    POINT origin{client.left, client.top};
    ClientToScreen(hwnd, &origin);
    const int w = client.right - client.left, h = client.bottom - client.top;
    HDC screen = GetDC(nullptr);
    MemoryDc dc(CreateCompatibleDC(screen));
    BITMAPINFO bi = top_down_dib_info(w, h);
    void* bits = nullptr;
    GdiObject bitmap(CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0));
    RgbaImage out{std::uint32_t(w), std::uint32_t(h)};
    {
        Selected in(dc.get(), bitmap.get());
        BitBlt(dc.get(), 0, 0, w, h, screen, origin.x, origin.y, SRCCOPY);
        GdiFlush();
        std::copy_n(static_cast<const std::uint8_t*>(bits), out.pixels.size(), out.pixels.data());
    }
    ReleaseDC(nullptr, screen);
    swap_red_blue_opaque(out.pixels);
    return out;
}

Rgb rgb_of(COLORREF c) { return Rgb{GetRValue(c), GetGValue(c), GetBValue(c)}; }

Rgb at(const RgbaImage& img, int x, int y) {
    const std::uint8_t* p = img.at(std::uint32_t(x), std::uint32_t(y));
    return Rgb{p[0], p[1], p[2]};
}

bool same(Rgb a, Rgb b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

// Repaints now and reads the client area back once the screen shows the frame.
RgbaImage painted(HWND hwnd) {
    RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
    RECT client{};
    GetClientRect(hwnd, &client);
    RgbaImage img;
    wait_until([&] {
        img = grab(hwnd, client);
        return true;
    });
    return img;
}

// Any pixel in the client rectangle that differs from `background`: something was drawn there.
bool has_ink(const RgbaImage& img, RECT r, Rgb background) {
    for (LONG y = std::max<LONG>(r.top, 0); y < std::min<LONG>(r.bottom, LONG(img.height)); ++y)
        for (LONG x = std::max<LONG>(r.left, 0); x < std::min<LONG>(r.right, LONG(img.width)); ++x)
            if (!same(at(img, x, y), background)) return true;
    return false;
}

class Editor : public testing::Test {
protected:
    MessageBoxRecorder boxes;
    ShellRecorder shell;
    void SetUp() override {
        reset_app_data();
        clear_config_cache_for_testing();
        SetEnvironmentVariableA("QUILLCAST_THEME", "dark");
    }
    void TearDown() override {
        boxes.while_shown(nullptr);  // a test's action may name its own locals, gone by now
        if (HWND w = EDITOR_WINDOW.load(); w && IsWindow(w)) DestroyWindow(w);
        EDITOR_WINDOW.store(nullptr);
        set_share_uploader_for_testing(nullptr);
        SetEnvironmentVariableA("QUILLCAST_THEME", nullptr);
        reset_app_data();
    }
};

}  // namespace

TEST(TweakWindowSize, ClientSizeFollowsTheWorkArea) {
    struct Case {
        std::int32_t w, h;
        float s;
        LONG cw, ch;
    };
    const Case cases[] = {
        {1920, 1040, 1.0f, 1632, 884},  // tall enough: 85 % of the height
        {1366, 728, 1.0f, 1161, 684},   // below 1000: 94 %
        {1366, 728, 1.25f, 1161, 678},  // 560 x 1.25 = 700 is more than the work area less 50
        {800, 600, 1.0f, 760, 560},     // the design minimum
        {800, 600, 1.5f, 740, 540},     // never past the work area less 40 x s
    };
    for (const Case& c : cases) {
        const SIZE got = tweak_initial_client_size(c.w, c.h, c.s);
        EXPECT_EQ(got.cx, c.cw) << c.w << "x" << c.h << " at " << c.s;
        EXPECT_EQ(got.cy, c.ch) << c.w << "x" << c.h << " at " << c.s;
    }
}

TEST(TweakWindowSize, SmallestWindowNeverExceedsTheWorkArea) {
    // 1366 x 768 at 125 % with a 40 px task bar: 620 x 1.25 = 775 would hide the action row.
    const POINT small = tweak_min_track_size(1.25f, RECT{0, 0, 1366, 728});
    EXPECT_EQ(small.x, 950);
    EXPECT_EQ(small.y, 728);
    const POINT big = tweak_min_track_size(1.0f, RECT{0, 0, 1920, 1040});
    EXPECT_EQ(big.x, 760);
    EXPECT_EQ(big.y, 620);
}

TEST_F(Editor, OneWindowTakesEveryCaptureAsANewActiveTab) {
    HWND w = open_editor(blocks(320, 200), "first");
    ASSERT_TRUE(w);
    EXPECT_TRUE(is_window_of_class(w, "quillcast_tweak"));
    EXPECT_EQ(window_title(w), "Quillcast \xE2\x80\x94 tweak");
    EXPECT_TRUE(IsWindowVisible(w));
    TweakState* s = tweak_state_of(w);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->tabs.size(), 1u);
    EXPECT_EQ(s->tabs[0].title, "first");
    EXPECT_EQ(s->tabs[0].capture.width, 320u);
    EXPECT_EQ(s->tabs[0].mattes.size(), MATTE_STYLE_COUNT);
    EXPECT_FALSE(s->tabs[0].preview_buffer.empty());

    // The client size the work area gives, centred.
    MONITORINFO mi{sizeof mi};
    GetMonitorInfoW(primary(), &mi);
    const SIZE want = tweak_initial_client_size(mi.rcWork.right - mi.rcWork.left, mi.rcWork.bottom - mi.rcWork.top, 1.0f);
    RECT client{};
    GetClientRect(w, &client);
    EXPECT_EQ(client.right, want.cx);
    EXPECT_EQ(client.bottom, want.cy);
    EXPECT_EQ(s->client_width, std::uint32_t(want.cx));

    s->tool_active = true;
    ASSERT_TRUE(open_editor(blocks(100, 80), "second") == w);
    ASSERT_EQ(s->tabs.size(), 2u);
    EXPECT_EQ(s->active_tab, 1u);
    EXPECT_EQ(s->tabs[1].title, "second");
    EXPECT_GT(s->tabs[1].tab_id, s->tabs[0].tab_id);
    EXPECT_FALSE(s->tool_active);
    // The tab left behind drops its rendered preview; the new one has its own.
    EXPECT_TRUE(s->tabs[0].preview_buffer.empty());
    EXPECT_EQ(s->tabs[1].preview_size[0], s->tabs[1].render_cache->width);

    SendMessageW(w, WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindow(w));
    EXPECT_EQ(EDITOR_WINDOW.load(), nullptr);
    HWND again = open_editor(blocks(50, 50));
    ASSERT_TRUE(again);
    EXPECT_EQ(tweak_state_of(again)->tabs.size(), 1u);
}

TEST_F(Editor, AWindowWithoutStateRefusesTheCaptureSoTheCallerKeepsIt) {
    ASSERT_TRUE(open_editor(blocks(20, 20)));
    DestroyWindow(EDITOR_WINDOW.load());
    // A window of the class whose state is not (or no longer) there.
    HWND bare = CreateWindowExW(0, TWEAK_WINDOW_CLASS, L"bare", WS_OVERLAPPEDWINDOW, 0, 0, 200, 200, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
    ASSERT_TRUE(bare);
    EDITOR_WINDOW.store(bare);
    auto r = open_in_editor(blocks(30, 30), {}, 0, primary(), "lost?");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("editor window is closing"), std::string::npos);
    EXPECT_EQ(tweak_state_of(bare), nullptr);
    DestroyWindow(bare);
}

TEST_F(Editor, PreviewOnScreenEqualsTheCaptureComposedOnItsMatte) {
    const RgbaImage capture = blocks(1000, 600);
    HWND w = open_editor(capture);
    ASSERT_TRUE(w);
    TweakState* s = tweak_state_of(w);
    // Size the client so the pane is exactly as tall as the composed preview: drawn 1:1.
    const ComposeParams params{COMPOSE_MODE_FREE, 1.0f, 1.0f, DEFAULT_MATTE_PADDING};
    const MatteGeometry g = matte_geometry(1000, 600, params);
    std::int32_t height = 0;
    for (std::int32_t h = 700; h < 1000 && !height; ++h) {
        const RECT pane = layout_tweak_panel(1.0f, 1600, h, MATTE_STYLE_COUNT).preview_pane;
        if (pane.bottom - pane.top == std::int32_t(g.height) && pane.right - pane.left >= std::int32_t(g.width)) height = h;
    }
    ASSERT_GT(height, 0);
    RECT frame{0, 0, 1600, height};
    AdjustWindowRectEx(&frame, WS_OVERLAPPEDWINDOW, FALSE, WS_EX_APPWINDOW);
    SetWindowPos(w, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top, SWP_NOZORDER | SWP_NOMOVE);
    ASSERT_TRUE(wait_until([&] { return s->client_height == std::uint32_t(height) && s->client_width == 1600u; }));
    const PreviewPlacement place = tweak_preview_rect(*s);
    ASSERT_FLOAT_EQ(place.scale, 1.0f);

    RgbaImage want = render_matte_canvas(1000, 600, s->tabs[0].mattes[0].background, params);
    paste_capture_rounded(want, capture, params);
    RedrawWindow(w, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
    const RECT drawn{place.x, place.y, place.x + LONG(g.width), place.y + LONG(g.height)};
    RgbaImage got;
    std::size_t off = 0;
    const bool equal = wait_until([&] {
        got = grab(w, drawn);
        off = 0;
        for (std::size_t i = 0; i < got.pixels.size(); ++i)
            if (i % 4 != 3 && std::abs(int(got.pixels[i]) - int(want.pixels[i])) > 1) ++off;
        return off == 0;
    }, 10s);
    EXPECT_TRUE(equal) << off << " channel values differ by more than 1";
    // The capture itself sits at the pad, the matte around it.
    EXPECT_TRUE(px_near(got, g.pad_x + 500, g.pad_y + 300, at(capture, 500, 300)));
}

TEST_F(Editor, TabStripPanelAndStatusLineArePainted) {
    HWND w = open_editor(blocks(400, 300), "one & only");
    ASSERT_TRUE(w);
    TweakState* s = tweak_state_of(w);
    const Palette& pal = s->palette;
    RgbaImage img = painted(w);
    auto tabs = tweak_layout_tab_strip(*s);
    ASSERT_EQ(tabs.size(), 1u);
    const LONG mid = (tabs[0].tab.top + tabs[0].tab.bottom) / 2;
    EXPECT_TRUE(px_near(img, tabs[0].tab.left, mid, rgb_of(pal.accent)));
    EXPECT_TRUE(px_near(img, tabs[0].tab.left + 4, mid, rgb_of(pal.raised_bg)));
    // One tab has no close mark.
    EXPECT_FALSE(has_ink(img, tabs[0].close, rgb_of(pal.raised_bg)));
    // Its title is drawn.
    EXPECT_TRUE(has_ink(img, RECT{tabs[0].tab.left + 10, tabs[0].tab.top + 2, tabs[0].close.left, tabs[0].tab.bottom - 2},
                        rgb_of(pal.raised_bg)));

    auto item = [&](PanelKind kind, std::uint64_t index = 0) {
        for (const PanelItem& it : s->panel_items)
            if (it.panel_kind() == kind && it.index == index) return it.rect;
        return RECT{};
    };
    const RECT copy = item(PanelKind::CopyButton), save = item(PanelKind::SaveButton);
    EXPECT_TRUE(px_near(img, copy.left + 4, (copy.top + copy.bottom) / 2, rgb_of(pal.accent)));
    EXPECT_TRUE(px_near(img, save.left + 4, (save.top + save.bottom) / 2, rgb_of(pal.surface)));
    const RECT red = item(PanelKind::ColourSwatch, 0);
    EXPECT_TRUE(px_near(img, (red.left + red.right) / 2, (red.top + red.bottom) / 2, Rgb{0xEF, 0x44, 0x44}));
    const RECT pad = s->padding_slider;
    const LONG cy = (pad.top + pad.bottom) / 2;
    EXPECT_TRUE(px_near(img, pad.left + 1, cy, rgb_of(pal.accent)));
    EXPECT_TRUE(px_near(img, pad.right - 2, cy, rgb_of(pal.hover)));
    EXPECT_TRUE(px_near(img, pad.left + 1, cy - 4, rgb_of(pal.window_bg)));
    const RECT matte = item(PanelKind::MatteTile, 0);
    EXPECT_TRUE(has_ink(img, RECT{matte.left, matte.top - 20, matte.left + 60, matte.top - 2}, rgb_of(pal.window_bg)));

    // The status line is empty until a status is set.
    const RECT status{s->preview_pane.left, LONG(s->client_height) - 34, s->preview_pane.left + 300,
                      LONG(s->client_height) - 12};
    EXPECT_FALSE(has_ink(img, status, rgb_of(pal.window_bg)));
    s->status_text = "copied";
    s->status_time = TweakClock::now();
    img = painted(w);
    EXPECT_TRUE(has_ink(img, status, rgb_of(pal.window_bg)));

    // Two tabs: the first now plain with a close mark, the second active.
    ASSERT_EQ(open_editor(blocks(64, 64), "two"), w);
    img = painted(w);
    tabs = tweak_layout_tab_strip(*s);
    ASSERT_EQ(tabs.size(), 2u);
    EXPECT_TRUE(px_near(img, tabs[0].tab.left, mid, rgb_of(pal.border)));
    EXPECT_TRUE(px_near(img, tabs[0].tab.left + 4, mid, rgb_of(pal.window_bg)));
    EXPECT_TRUE(px_near(img, tabs[1].tab.left, mid, rgb_of(pal.accent)));
    EXPECT_TRUE(has_ink(img, tabs[0].close, rgb_of(pal.window_bg)));
}

TEST_F(Editor, TabTitlesAreDrawnLiterally) {
    // A window title full of ampersands: drawn as it is, not read as mnemonic prefixes
    // (which would show half of them).
    HWND w = open_editor(blocks(100, 100), "&&&&&&&&");
    TweakState* s = tweak_state_of(w);
    const RgbaImage img = painted(w);
    const TabRect tab = tweak_layout_tab_strip(*s)[0];
    const Rgb fill = rgb_of(s->palette.raised_bg);
    LONG first = -1, last = -1;
    for (LONG x = tab.tab.left + 6; x < tab.close.left; ++x)
        for (LONG y = tab.tab.top + 3; y < tab.tab.bottom - 3; ++y)
            if (!same(at(img, x, y), fill)) {
                if (first < 0) first = x;
                last = x;
            }
    ASSERT_GE(first, 0);
    HDC dc = GetDC(w);
    SIZE eight{}, four{};
    {
        Selected font(dc, s->label_font.get());
        GetTextExtentPoint32W(dc, L"&&&&&&&&", 8, &eight);
        GetTextExtentPoint32W(dc, L"&&&&", 4, &four);
    }
    ReleaseDC(w, dc);
    ASSERT_GT(eight.cx, four.cx + 8);
    EXPECT_GT(last - first + 1, (four.cx + eight.cx) / 2) << "ink " << last - first + 1 << ", eight " << eight.cx;
}

TEST_F(Editor, TabStripClicksSwitchAndCloseTabs) {
    HWND w = open_editor(blocks(40, 40), "a");
    open_editor(blocks(40, 40), "b");
    open_editor(blocks(40, 40), "c");
    TweakState* s = tweak_state_of(w);
    ASSERT_EQ(s->tabs.size(), 3u);
    auto tabs = tweak_layout_tab_strip(*s);
    auto press = [&](UINT msg, POINT p) { SendMessageW(w, msg, 0, MAKELPARAM(p.x, p.y)); };
    press(WM_LBUTTONDOWN, {tabs[0].tab.left + 20, tabs[0].tab.top + 5});
    EXPECT_EQ(s->active_tab, 0u);
    // Closing a tab right of the active one keeps it; closing the active last one
    // activates the new last.
    press(WM_LBUTTONDOWN, {tabs[2].close.left + 2, tabs[2].close.top + 2});
    ASSERT_EQ(s->tabs.size(), 2u);
    EXPECT_EQ(s->active_tab, 0u);
    tweak_switch_tab(w, *s, 1);
    press(WM_LBUTTONDOWN, {tabs[0].close.left + 2, tabs[0].close.top + 2});
    ASSERT_EQ(s->tabs.size(), 1u);
    EXPECT_EQ(s->active_tab, 0u);
    EXPECT_EQ(s->tabs[0].title, "b");
    // The single tab's close box does nothing; a middle click closes it and the window.
    press(WM_LBUTTONDOWN, {tabs[0].close.left + 2, tabs[0].close.top + 2});
    EXPECT_TRUE(IsWindow(w));
    press(WM_MBUTTONDOWN, {tabs[0].tab.left + 20, tabs[0].tab.top + 5});
    EXPECT_FALSE(IsWindow(w));
    EXPECT_EQ(EDITOR_WINDOW.load(), nullptr);
}

TEST_F(Editor, ClosingTabsKeepsTheRightOneActive) {
    HWND w = open_editor(blocks(40, 40), "a");
    for (const char* t : {"b", "c", "d"}) open_editor(blocks(40, 40), t);
    TweakState* s = tweak_state_of(w);
    tweak_switch_tab(w, *s, 2);  // c
    tweak_close_tab(w, *s, 0);   // left of the active one
    EXPECT_EQ(s->active_tab, 1u);
    EXPECT_EQ(s->tabs[s->active_tab].title, "c");
    tweak_close_tab(w, *s, 9);   // out of range: nothing
    EXPECT_EQ(s->tabs.size(), 3u);
    tweak_switch_tab(w, *s, 2);  // d, the last
    tweak_close_tab(w, *s, 2);
    EXPECT_EQ(s->active_tab, 1u);
    EXPECT_EQ(s->tabs[s->active_tab].title, "c");
}

TEST_F(Editor, SwitchingTabsEndsSizeTypingAndCropEditing) {
    HWND w = open_editor(blocks(300, 200), "a");
    open_editor(blocks(300, 200), "b");
    TweakState* s = tweak_state_of(w);
    TweakTab& b = s->tabs[1];
    b.output_edge = 777;
    s->typed_size = "12";
    s->size_before_typing = 1600;
    b.crop_editing = true;
    s->tool_active = true;
    s->tool = TOOL_CROP;
    b.crop_edit_rect = TweakCropRect{10, 20, 100, 50};
    tweak_switch_tab(w, *s, 0);
    EXPECT_FALSE(s->typed_size);
    EXPECT_EQ(s->tabs[1].output_edge, 1600u);
    EXPECT_FALSE(s->tabs[1].crop_editing);
    EXPECT_EQ(s->tabs[1].crop, (TweakCropRect{10, 20, 100, 50}));
    EXPECT_EQ(s->tabs[1].cropped->width, 100u);
    EXPECT_EQ(s->tabs[1].undo_stack.size(), 1u);
    EXPECT_FALSE(s->tool_active);
    EXPECT_TRUE(s->tabs[1].preview_buffer.empty());
    EXPECT_FALSE(s->tabs[0].preview_buffer.empty());
}

TEST_F(Editor, MinimisingKeepsTheLayout) {
    HWND w = open_editor(blocks(100, 100));
    TweakState* s = tweak_state_of(w);
    const RECT pane = s->preview_pane;
    const std::uint32_t width = s->client_width;
    SendMessageW(w, WM_SIZE, SIZE_MINIMIZED, 0);
    EXPECT_EQ(s->client_width, width);
    EXPECT_TRUE(EqualRect(&pane, &s->preview_pane));
    MINMAXINFO mmi{};
    SendMessageW(w, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mmi));
    EXPECT_EQ(mmi.ptMinTrackSize.x, 760);
    EXPECT_EQ(mmi.ptMinTrackSize.y, 620);
}

TEST_F(Editor, DpiChangeRescalesFontsAndLayout) {
    HWND w = open_editor(blocks(200, 100));
    TweakState* s = tweak_state_of(w);
    RECT r{};
    GetWindowRect(w, &r);
    RECT suggested{r.left, r.top, r.left + 1700, r.top + 1000};
    SendMessageW(w, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
    EXPECT_FLOAT_EQ(s->dpi_scale, 1.5f);
    LOGFONTW lf{};
    ASSERT_TRUE(GetObjectW(s->button_font.get(), sizeof lf, &lf));
    EXPECT_EQ(lf.lfHeight, -21);
    ASSERT_TRUE(GetObjectW(s->label_font.get(), sizeof lf, &lf));
    EXPECT_EQ(lf.lfHeight, -18);
    const PanelLayout want = layout_tweak_panel(1.5f, std::int32_t(s->client_width), std::int32_t(s->client_height), MATTE_STYLE_COUNT);
    ASSERT_EQ(want.items.size(), s->panel_items.size());
    EXPECT_TRUE(EqualRect(&want.items[0].rect, &s->panel_items[0].rect));
    EXPECT_TRUE(EqualRect(&want.preview_pane, &s->preview_pane));
}

TEST_F(Editor, ThemeChangeRepaintsInTheNewPalette) {
    HWND w = open_editor(blocks(200, 100));
    TweakState* s = tweak_state_of(w);
    EXPECT_EQ(s->palette, DARK_PALETTE);
    SetEnvironmentVariableA("QUILLCAST_THEME", "light");
    SendMessageW(w, WM_SETTINGCHANGE, 0, 0);
    EXPECT_EQ(s->palette, LIGHT_PALETTE);
    RgbaImage img = painted(w);
    EXPECT_TRUE(px_near(img, 2, LONG(s->client_height) - 3, rgb_of(LIGHT_PALETTE.window_bg)));
}

namespace {
std::expected<std::string, Error> upload_fails(const fs::path&) { return fail("the share service refused the file"); }
}  // namespace

TEST_F(Editor, ShareResultOpensAndCopiesTheLink) {
    HWND w = open_editor(blocks(60, 60));
    TweakState* s = tweak_state_of(w);
    // A result for a job the window does not wait for is dropped.
    park_share_result(ShareJob{"C:\\nowhere\\shot.png", w, completion_owner_generation(w), 41},
                      "https://share.example/old");
    pump_pending();
    EXPECT_FALSE(s->status_text);
    EXPECT_TRUE(shell.empty());

    s->share_job = 42;
    s->share_pending = true;
    park_share_result(ShareJob{"C:\\nowhere\\shot.png", w, completion_owner_generation(w), 42},
                      "https://share.example/q7");
    pump_pending();
    EXPECT_FALSE(s->share_pending);
    EXPECT_EQ(s->status_text, "Link copied");
    ASSERT_EQ(shell.count(), 1u);
    EXPECT_EQ(shell.at(0).file, L"https://share.example/q7");
    EXPECT_TRUE(boxes.empty());
    ASSERT_TRUE(OpenClipboard(nullptr));
    HANDLE h = GetClipboardData(CF_UNICODETEXT);
    std::wstring text = h ? static_cast<const wchar_t*>(GlobalLock(h)) : L"";
    if (h) GlobalUnlock(h);
    CloseClipboard();
    EXPECT_EQ(text, L"https://share.example/q7");
}

TEST_F(Editor, ShareUploadFailureIsShownAndTheTabStays) {
    HWND w = open_editor(blocks(60, 60));
    TweakState* s = tweak_state_of(w);
    set_share_uploader_for_testing(upload_fails);
    s->status_text = "Sharing\xE2\x80\xA6";
    s->status_time = TweakClock::now();
    s->share_job = start_share_job(w, "C:\\nowhere\\shot.png");
    s->share_pending = true;
    ASSERT_TRUE(wait_until([&] { return !s->share_pending; }));
    ASSERT_EQ(boxes.count(), 1u);
    EXPECT_EQ(boxes.at(0).text, L"This capture could not be shared.\n\nthe share service refused the file");
    EXPECT_EQ(boxes.at(0).caption, L"Quillcast");
    EXPECT_EQ(boxes.at(0).flags & (MB_ICONWARNING | MB_ICONERROR), UINT(MB_ICONWARNING));
    EXPECT_FALSE(s->status_text);
    EXPECT_EQ(s->tabs.size(), 1u);
}

TEST_F(Editor, CloseDuringTheShareFailureBoxWaitsForTheHandler) {
    HWND w = open_editor(blocks(60, 60));
    TweakState* s = tweak_state_of(w);
    bool alive_after_close = false;
    boxes.while_shown([&](const MessageBoxCall&) {
        // Another process's --quit arrives while the box is up.
        SendMessageW(w, WM_CLOSE, 0, 0);
        alive_after_close = IsWindow(w) != FALSE;
    });
    s->share_job = 7;
    s->share_pending = true;
    park_share_result(ShareJob{"C:\\nowhere\\shot.png", w, completion_owner_generation(w), 7},
                      fail("upload refused"));
    pump_pending();
    ASSERT_EQ(boxes.count(), 1u);
    EXPECT_EQ(boxes.at(0).owner, w);
    // The close waited until the handler that showed the box had returned.
    EXPECT_TRUE(alive_after_close);
    EXPECT_FALSE(IsWindow(w));
    EXPECT_EQ(EDITOR_WINDOW.load(), nullptr);
}

TEST_F(Editor, RecognitionResultsReachOnlyTheJobTheTabWaitsFor) {
    HWND w = open_editor(blocks(60, 60));
    TweakState* s = tweak_state_of(w);
    TweakTab& tab = s->tabs[0];
    tab.select_text.emplace();
    tab.select_text->ocr_job = 5;
    tab.select_text->ocr_pending = true;
    auto park = [&](std::uint64_t job, Result<std::vector<OcrWord>> result) {
        PendingOcrResult r{std::move(result), tab.tab_id, job, 0, w, tweak_window_generation(w)};
        ASSERT_TRUE(ocr_results().park_and_post(std::move(r), WM_OCR_RESULT));
    };
    park(4, std::vector<OcrWord>{{"old", 0, 0, 5, 5, 0}});
    ASSERT_TRUE(wait_until([] { return ocr_results().size() == 0; }));
    EXPECT_TRUE(tab.select_text->ocr_pending);
    park(5, std::vector<OcrWord>{{"hello", 1, 2, 30, 12, 0}, {"there", 34, 2, 60, 12, 0}});
    ASSERT_TRUE(wait_until([&] { return !tab.select_text->ocr_pending; }));
    ASSERT_EQ(tab.select_text->recognised_words.size(), 2u);
    EXPECT_EQ(tab.select_text->recognised_words[1].text, "there");
    EXPECT_FALSE(tab.select_text->ocr_message);

    // A result parked for an earlier window with the same handle is never taken.
    const std::uint64_t generation = tweak_window_generation(w);
    DestroyWindow(w);
    EXPECT_EQ(tweak_window_generation(w), generation + 1);
    PendingOcrResult stale{fail("late"), 0, 0, 0, w, generation};
    EXPECT_FALSE(ocr_results().park(std::move(stale)));
}

TEST(TweakOcrResult, ErrorsAndEmptyResultsBecomeMessages) {
    std::vector<TweakTab> tabs(2);
    tabs[0].tab_id = 10;
    tabs[1].tab_id = 11;
    tabs[1].select_text.emplace();
    tabs[1].select_text->ocr_job = 3;
    tabs[1].select_text->ocr_pending = true;
    // Not in select-text mode, or no such tab: dropped.
    EXPECT_FALSE(tweak_apply_ocr_result(tabs, PendingOcrResult{std::vector<OcrWord>{}, 10, 3}));
    EXPECT_FALSE(tweak_apply_ocr_result(tabs, PendingOcrResult{std::vector<OcrWord>{}, 99, 3}));
    EXPECT_TRUE(tweak_apply_ocr_result(tabs, PendingOcrResult{std::vector<OcrWord>{}, 11, 3}));
    EXPECT_EQ(tabs[1].select_text->ocr_message, "no text found in this capture");
    EXPECT_FALSE(tabs[1].select_text->ocr_pending);
    // Not waiting any more: a second result is dropped.
    EXPECT_FALSE(tweak_apply_ocr_result(tabs, PendingOcrResult{fail("x"), 11, 3}));
    tabs[1].select_text->ocr_pending = true;
    tabs[1].select_text->ocr_message.reset();
    EXPECT_TRUE(tweak_apply_ocr_result(tabs, PendingOcrResult{fail(make_error("engine missing").context("recognize")), 11, 3}));
    // The reason, innermost, in words.
    EXPECT_EQ(tabs[1].select_text->ocr_message, "could not read text from this capture: engine missing");
}

namespace {

const std::wstring kLeft = L"qc tweak fixture left";
const std::wstring kRight = L"qc tweak fixture right";

// The painted tab strip of an editor in another process: `count` tabs, the last active.
bool shows_tabs(HWND editor, std::size_t count) {
    RECT client{};
    GetClientRect(editor, &client);
    const Palette& pal = DARK_PALETTE;
    const auto tabs = tweak_tab_strip_rects(RECT{0, 0, client.right, 34}, count, 1.0f);
    RgbaImage img = grab(editor, client);
    for (std::size_t i = 0; i < count; ++i) {
        const LONG mid = (tabs[i].tab.top + tabs[i].tab.bottom) / 2;
        const bool active = i + 1 == count;
        if (!px_near(img, tabs[i].tab.left, mid, rgb_of(active ? pal.accent : pal.border))) return false;
        if (!px_near(img, tabs[i].tab.left + 4, mid, rgb_of(active ? pal.raised_bg : pal.window_bg))) return false;
    }
    // Nothing right of the last tab.
    const LONG mid = (tabs.back().tab.top + tabs.back().tab.bottom) / 2;
    return px_near(img, tabs.back().tab.right + 12, mid, rgb_of(pal.window_bg));
}

HWND editor_of(const Proc& p) { return find_window_by_class("quillcast_tweak", p.pid()).value_or(nullptr); }

class EditorModes : public testing::Test {
protected:
    void SetUp() override {
        reset_app_data();
        SetEnvironmentVariableA("QUILLCAST_CAPTURE_STANDIN", "1");
        SetEnvironmentVariableA("QUILLCAST_THEME", "dark");
        left_ = fixture::start_fixture_window(kLeft, L"--pos 100,100 --size 300x200");
        right_ = fixture::start_fixture_window(kRight, L"--pos 500,100 --size 240x180");
        ASSERT_TRUE(left_.hwnd && right_.hwnd);
    }
    void TearDown() override {
        SetEnvironmentVariableA("QUILLCAST_THEME", nullptr);
        left_.stop();
        right_.stop();
        reset_app_data();
    }
    fixture::FixtureWindowProcess left_, right_;
};

}  // namespace

TEST_F(EditorModes, TabsTestOpensOneWindowWithATabPerTitleAndQuitClosesIt) {
    Proc p;
    ASSERT_TRUE(p.start(quillcast_exe(), {"--tweak-tabs-test", "TWEAK FIXTURE LEFT", "tweak fixture right"}));
    HWND editor = nullptr;
    ASSERT_TRUE(wait_until([&] { return (editor = editor_of(p)) != nullptr; }, 30s)) << p.output();
    EXPECT_TRUE(wait_until([&] { return shows_tabs(editor, 2); }, 20s));
    const std::string out = p.output();
    EXPECT_NE(out.find("tab: qc tweak fixture left\ntab: qc tweak fixture right\n"), std::string::npos) << out;
    // --quit closes the editor; the mode ends with it.
    ASSERT_EQ(run_quillcast({"--quit"}).code, 0);
    EXPECT_EQ(p.wait(30s), 0);
}

TEST_F(EditorModes, OnceTweakOpensTheWindowAndEndsWhenItCloses) {
    Proc p;
    ASSERT_TRUE(p.start(quillcast_exe(), {"--once", "--tweak", "--window", "tweak fixture right"}));
    HWND editor = nullptr;
    ASSERT_TRUE(wait_until([&] { return (editor = editor_of(p)) != nullptr; }, 30s)) << p.output();
    EXPECT_TRUE(wait_until([&] { return shows_tabs(editor, 1); }, 20s));
    EXPECT_TRUE(p.running());
    PostMessageW(editor, WM_CLOSE, 0, 0);
    EXPECT_EQ(p.wait(30s), 0) << p.output();
}

// A box drawn across the middle of the capture in another process's editor, by the tool's
// key and the mouse; true once the editor has handled it all.
bool draw_a_box(HWND editor) {
    RECT client{};
    GetClientRect(editor, &client);
    const int x = (client.right - 320) / 2, y = client.bottom / 2;
    PostMessageW(editor, WM_KEYDOWN, 'R', 0);
    PostMessageW(editor, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x, y));
    PostMessageW(editor, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(x + 30, y + 20));
    PostMessageW(editor, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(x + 60, y + 40));
    PostMessageW(editor, WM_LBUTTONUP, 0, MAKELPARAM(x + 60, y + 40));
    DWORD_PTR done = 0;
    return SendMessageTimeoutW(editor, WM_NULL, 0, 0, SMTO_NORMAL, 10000, &done) != 0;
}

// `--once --tweak` of the right fixture window, with a box drawn: its editor, or null.
HWND once_tweak_with_a_box(Proc& p) {
    if (!p.start(quillcast_exe(), {"--once", "--tweak", "--window", "tweak fixture right"})) return nullptr;
    HWND editor = nullptr;
    if (!wait_until([&] { return (editor = editor_of(p)) != nullptr; }, 30s)) return nullptr;
    if (!wait_until([&] { return shows_tabs(editor, 1); }, 20s) || !draw_a_box(editor)) return nullptr;
    return editor;
}

// The editor of another process with a question open: the message box it owns.
HWND question_of(HWND editor) {
    struct Find {
        HWND owner, box;
    } find{editor, nullptr};
    EnumWindows(
        [](HWND w, LPARAM lp) -> BOOL {
            auto* f = reinterpret_cast<Find*>(lp);
            if (GetWindow(w, GW_OWNER) == f->owner && window_class_name(w) == "#32770") f->box = w;
            return f->box ? FALSE : TRUE;
        },
        reinterpret_cast<LPARAM>(&find));
    return find.box;
}

// `--once --tweak` with a box drawn: `--quit` leaves the edits and the editor to the user
// (its question open, exit 1 with the busy words), and the end of the session, sent as
// Windows sends it, is refused at once and then, when it comes all the same, leaves the
// edited capture on disk and ends the process, the open question with it.
TEST_F(EditorModes, OnceTweakKeepsItsEditsThroughQuitAndTheEndOfTheSession) {
    const fs::path saves = fresh_temp_dir("once-tweak-session-end");
    ASSERT_TRUE(update_config([&](Config& c) { c.save_dir = path_utf8(saves); }));
    clear_log();
    Proc p;
    const HWND editor = once_tweak_with_a_box(p);
    ASSERT_TRUE(editor) << p.output();

    EXPECT_TRUE(test::quit_finds_busy("the image editor"));
    ASSERT_TRUE(p.running());
    ASSERT_TRUE(IsWindow(editor));
    HWND box = nullptr;
    ASSERT_TRUE(wait_until([&] { return (box = question_of(editor)) != nullptr; }, 10s));
    EXPECT_TRUE(files_with_extension(saves, L".png").empty());

    // Asked while its question is open: refused at once, no second box.
    DWORD_PTR answer = TRUE;
    const DWORD start = GetTickCount();
    ASSERT_TRUE(SendMessageTimeoutW(editor, WM_QUERYENDSESSION, 0, 0, SMTO_NORMAL, 10000, &answer));
    EXPECT_EQ(answer, DWORD_PTR(FALSE));
    EXPECT_LT(GetTickCount() - start, 2000u);
    // An installer closes the program all the same: the edits are saved, and logged.
    ASSERT_TRUE(SendMessageTimeoutW(editor, WM_ENDSESSION, TRUE, ENDSESSION_CLOSEAPP, SMTO_NORMAL, 10000, &answer));
    const auto files = files_with_extension(saves, L".png");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(count_log("session end: the edited capture \"qc tweak fixture right\" was saved to " + path_utf8(files[0])),
              1u)
        << log_text();
    // As Windows requires once the end is certain, the process ends.
    EXPECT_EQ(p.wait(10s), 0) << p.output();
    EXPECT_EQ(count_log("session end (an installer or update needs the program closed): the program ends"), 1u)
        << log_text();
}

// `--once --tweak` with nothing unsaved, closed by an installer (Restart Manager): it agrees,
// and ends its process once told, as the documentation of WM_ENDSESSION requires.
TEST_F(EditorModes, OnceTweakEndsAtAnInstallersClose) {
    clear_log();
    Proc p;
    ASSERT_TRUE(p.start(quillcast_exe(), {"--once", "--tweak", "--window", "tweak fixture right"}));
    HWND editor = nullptr;
    ASSERT_TRUE(wait_until([&] { return (editor = editor_of(p)) != nullptr; }, 30s)) << p.output();
    DWORD_PTR answer = FALSE;
    ASSERT_TRUE(SendMessageTimeoutW(editor, WM_QUERYENDSESSION, 0, ENDSESSION_CLOSEAPP, SMTO_NORMAL, 10000, &answer));
    EXPECT_EQ(answer, DWORD_PTR(TRUE));
    ASSERT_TRUE(SendMessageTimeoutW(editor, WM_ENDSESSION, TRUE, ENDSESSION_CLOSEAPP, SMTO_NORMAL, 10000, &answer));
    EXPECT_EQ(p.wait(10s), 0) << p.output();
    EXPECT_EQ(count_log("session end (an installer or update needs the program closed): the program ends"), 1u)
        << log_text();
}

// A forced log-off while the editor holds an unsaved box and the captures folder refuses the
// write: the edited capture goes to the program's own folder, named in the log, indexed in
// History, and the next start tells the user where it is.
TEST_F(EditorModes, ASessionEndSaveTheCapturesFolderRefusesIsKeptInTheProgramsOwnFolder) {
    const fs::path saves = fresh_temp_dir("once-tweak-read-only");
    ASSERT_TRUE(update_config([&](Config& c) {
        c.save_dir = path_utf8(saves);
        c.onboarded = true;
    }));
    clear_log();
    Proc p;
    const HWND editor = once_tweak_with_a_box(p);
    ASSERT_TRUE(editor) << p.output();
    ASSERT_TRUE(test::set_folder_refuses_writes(saves, true));
    ScopeExit writable([&] { (void)test::set_folder_refuses_writes(saves, false); });

    DWORD_PTR answer = TRUE;
    ASSERT_TRUE(SendMessageTimeoutW(editor, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 10000, &answer));
    EXPECT_EQ(answer, DWORD_PTR(FALSE));
    // The log-off is forced: the end comes all the same.
    ASSERT_TRUE(SendMessageTimeoutW(editor, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 10000, &answer));
    EXPECT_TRUE(files_with_extension(saves, L".png").empty());
    const std::optional<fs::path> kept_dir = kept_captures_dir();
    ASSERT_TRUE(kept_dir);
    const auto kept = files_with_extension(*kept_dir, L".png");
    ASSERT_EQ(kept.size(), 1u) << log_text();
    EXPECT_EQ(count_log("session end: the edited capture \"qc tweak fixture right\" could not be saved in the captures "
                        "folder; it was kept in " +
                        path_utf8(*kept_dir) + ": "),
              1u)
        << log_text();
    EXPECT_EQ(count_log("session end: the edited capture \"qc tweak fixture right\" was saved to " + path_utf8(kept[0])),
              1u)
        << log_text();
    // Listed in History, whose actions take it as one of the program's own.
    const auto index = read_history_index(*history_file_path());
    ASSERT_TRUE(index);
    ASSERT_EQ(index->entries.size(), 1u);
    EXPECT_EQ(index->entries[0].path, kept[0]);
    EXPECT_TRUE(history_delete_removes_file(kept[0]));
    // Nothing is left to lose: the editor closes without a question.
    PostMessageW(editor, WM_CLOSE, 0, 0);
    EXPECT_EQ(p.wait(30s), 0) << p.output();

    // The next start says it once.
    const std::string told = "1 edited capture could not be saved in your captures folder when the last session "
                             "ended. It was kept in " +
                             path_utf8(*kept_dir) + " and is listed in History.";
    for (int start = 0; start < 2; ++start) {
        Proc resident;
        ASSERT_TRUE(resident.start(quillcast_exe(), {}));
        ASSERT_TRUE(wait_until([&] { return count_log("resident ready") == std::size_t(start + 1); }, 30s));
        EXPECT_EQ(count_log(told), 1u) << log_text();
        EXPECT_EQ(run_quillcast({"--quit"}).code, 0);
        EXPECT_EQ(resident.wait(), 0);
    }
}

// Wine's own end of the session (`wineboot --end-session`, which asks every program's windows
// and ends each program that agrees) while `--once --tweak` holds a drawn box: the editor
// answers at once, without a question that nobody would see, refuses, and keeps its edits.
// wineboot ends every other program of the prefix that agrees, this one included when it has a
// window: it runs as a test of its own, in a process that makes none.
TEST_F(EditorModes, RealEndOfSessionIsRefusedAtOnceAndTheEditsStay) {
    ASSERT_EQ(test::own_top_level_windows(), 0u) << "wineboot would end this test program: run this test alone";
    clear_log();
    Proc p;
    const HWND editor = once_tweak_with_a_box(p);
    ASSERT_TRUE(editor) << p.output();

    const auto start = std::chrono::steady_clock::now();
    Proc wineboot;
    ASSERT_TRUE(wineboot.start(L"C:\\windows\\system32\\wineboot.exe", {"--end-session"}));
    const int code = wineboot.wait(60s);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_NE(code, 0) << "the end of the session went ahead" << wineboot.output();
    EXPECT_NE(code, -1) << "wineboot did not end";
    // Wine shows its "not responding" screen after 5 s without an answer.
    EXPECT_LT(took, 5s);
    ASSERT_TRUE(p.running());
    ASSERT_TRUE(IsWindow(editor));
    EXPECT_EQ(question_of(editor), nullptr);
    EXPECT_EQ(count_log("session end (shutdown or restart) refused: 1 screenshot editor tab with unsaved edits would "
                        "be lost"),
              1u)
        << log_text();
    // The edits are still there, still unsaved.
    DWORD_PTR answer = TRUE;
    ASSERT_TRUE(SendMessageTimeoutW(editor, WM_QUERYENDSESSION, 0, 0, SMTO_NORMAL, 10000, &answer));
    EXPECT_EQ(answer, DWORD_PTR(FALSE));
    p.kill();
}

namespace {

// Runs `call` on a thread of its own for at most 20 s; past that, ends the program and this
// process with `code` at once (the thread may still write into what the call refers to).
void within_limit_or_end(std::function<void()> call, HANDLE program, UINT code) {
    auto kept = std::make_unique<std::function<void()>>(std::move(call));
    UniqueHandle thread(CreateThread(
        nullptr, 0,
        [](void* p) -> DWORD {
            (*static_cast<std::function<void()>*>(p))();
            return 0;
        },
        kept.get(), 0, nullptr));
    if (!thread) return (*kept)();
    if (WaitForSingleObject(thread.get(), 20000) == WAIT_OBJECT_0) return;
    TerminateProcess(program, 99);
    TerminateProcess(GetCurrentProcess(), code);
}

// A thread of `program` started at `routine` with `event`; null when it could not be made, none
// when no ask was answered. Wine has the program make the thread itself, queued to one of its
// threads, and the caller waits for that without a limit; under load one such ask in a few
// hundred was never answered. So each ask is made from a thread of its own and waited for 10 s,
// and a new one is made past that (the program takes a second event while one is under way as
// that one). An unanswered ask keeps its slot, which it may still write.
std::optional<HANDLE> remote_thread_at(HANDLE program, LPTHREAD_START_ROUTINE routine, DWORD event) {
    struct Ask {
        HANDLE program;
        LPTHREAD_START_ROUTINE routine;
        DWORD event;
        HANDLE made = nullptr;
    };
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto ask = std::make_unique<Ask>(Ask{program, routine, event});
        UniqueHandle asking(CreateThread(
            nullptr, 0,
            [](void* p) -> DWORD {
                auto* a = static_cast<Ask*>(p);
                a->made = CreateRemoteThread(a->program, nullptr, 0, a->routine,
                                             reinterpret_cast<void*>(ULONG_PTR(a->event)), 0, nullptr);
                return 0;
            },
            ask.get(), 0, nullptr));
        if (!asking) return nullptr;
        if (WaitForSingleObject(asking.get(), 10000) == WAIT_OBJECT_0) return ask->made;
        (void)ask.release();
    }
    return std::nullopt;
}

// A console of its own, as cmd.exe has, with the program started in it as cmd.exe starts a
// windowed one (no standard handles). Once the named event is set it sends the program the
// console control event: Ctrl+C through the console, Ctrl+Break and the console's close as
// Windows delivers every control event, a thread of the program's own at CtrlRoutine (Wine's
// console sends Ctrl+C only, and cannot be closed from here). Then writes what the console shows
// to the file and ends with the program's exit code. Arguments: the file, the event's name, the
// control event, the program's arguments.
QC_TEST_CHILD(console_with_program) {
    FreeConsole();
    if (!AllocConsole()) return 90;
    // The events are for the program: this process stays to read the console.
    SetConsoleCtrlHandler([](DWORD) -> BOOL { return TRUE; }, TRUE);
    std::wstring cmd = quote_for_command_line(path_utf8(quillcast_exe()));
    for (std::size_t i = 3; i < args.size(); ++i) cmd += L" " + quote_for_command_line(args[i]);
    const DWORD event = DWORD(std::stoul(args.at(2)));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    PROCESS_INFORMATION pi{};
    if (!create_process_retrying(cmd, FALSE, si, pi)) return 91;
    CloseHandle(pi.hThread);
    UniqueHandle program(pi.hProcess);
    const auto fail = [&](int code) {
        TerminateProcess(program.get(), 99);
        return code;
    };
    UniqueHandle go(OpenEventW(SYNCHRONIZE, FALSE, to_wide(args.at(1)).c_str()));
    if (!go || WaitForSingleObject(go.get(), 60000) != WAIT_OBJECT_0) return fail(93);
    if (event != CTRL_C_EVENT) {
        const auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernelbase.dll"), "CtrlRoutine")));
        if (!routine) return fail(94);
        const std::optional<HANDLE> thread = remote_thread_at(program.get(), routine, event);
        if (!thread) {
            TerminateProcess(program.get(), 99);
            TerminateProcess(GetCurrentProcess(), 97);
        }
        if (!*thread) return fail(95);
        CloseHandle(*thread);
    } else if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
        return fail(96);
    }
    int code = wait_process(program.get(), std::chrono::seconds(30));
    if (code == -1) {
        TerminateProcess(program.get(), 99);
        code = 98;
    }
    // The console answers through its host, which a stalled road could leave waiting too.
    std::optional<std::wstring> text;
    within_limit_or_end([&] { text = console_screen_text(); }, program.get(), 89);
    if (!text) return 92;
    write_text(path_from_utf8(args.at(0)), to_utf8(*text));
    return code;
}

}  // namespace

// `--once --tweak` started from a console, with a box drawn: closing the console, Ctrl+C and
// Ctrl+Break each save the edited capture as the end of the session does, say so on the
// console and in the log, and end the process as Ctrl+C does (STATUS_CONTROL_C_EXIT).
TEST_F(EditorModes, TheConsolesCloseCtrlCAndCtrlBreakKeepTheEditorsEdits) {
    struct Road {
        const char* name;
        DWORD event;
    };
    const Road roads[] = {
        {"Ctrl+C", CTRL_C_EVENT}, {"Ctrl+Break", CTRL_BREAK_EVENT}, {"The console was closed", CTRL_CLOSE_EVENT}};
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        const fs::path saves = fresh_temp_dir("console-end-saves");
        ASSERT_TRUE(update_config([&](Config& c) { c.save_dir = path_utf8(saves); }));
        clear_log();
        const fs::path shown = fresh_temp_dir("console-end") / L"shown.txt";
        const std::string go_name = "qc-console-end-" + std::to_string(GetCurrentProcessId()) + "-" +
                                    std::to_string(road.event);
        UniqueHandle go(CreateEventW(nullptr, TRUE, FALSE, to_wide(go_name).c_str()));
        ASSERT_TRUE(go);
        UniqueHandle child = start_child("console_with_program", {path_utf8(shown), go_name, std::to_string(road.event),
                                                                  "--once", "--tweak", "--window", "tweak fixture right"});
        ASSERT_TRUE(child);
        HWND editor = nullptr;
        ASSERT_TRUE(wait_until([&] { return (editor = find_window_by_class("quillcast_tweak").value_or(nullptr)); }, 30s));
        ASSERT_TRUE(wait_until([&] { return shows_tabs(editor, 1); }, 20s));
        ASSERT_TRUE(draw_a_box(editor));
        SetEvent(go.get());
        const int code = wait_process(child.get(), 60s);
        if (code == -1) {
            // Neither may outlive the road: the next test would meet the editor still open.
            DWORD pid = 0;
            GetWindowThreadProcessId(editor, &pid);
            if (UniqueHandle program{OpenProcess(PROCESS_TERMINATE, FALSE, pid)}) TerminateProcess(program.get(), 99);
            TerminateProcess(child.get(), 99);
        }
        // The console's steps that went wrong, as its exit codes tell them.
        const std::map<int, std::string> steps = {
            {-1, "the console did not end within 60 s"},
            {93, "the console was never told to go on"},
            {95, "the thread at CtrlRoutine could not be made"},
            {96, "GenerateConsoleCtrlEvent failed"},
            {97, "the thread at CtrlRoutine was not made: three asks, 10 s each"},
            {89, "the console's screen could not be read within 20 s"},
            {98, "the program did not end within 30 s of the event"}};
        const auto step = steps.find(code);
        EXPECT_EQ(code, int(0xC000013Au)) << (step != steps.end() ? step->second : std::string()) << "\n"
                                          << log_text();
        const auto files = files_with_extension(saves, L".png");
        ASSERT_EQ(files.size(), 1u) << log_text();
        const std::string saved =
            "session end: the edited capture \"qc tweak fixture right\" was saved to " + path_utf8(files[0]);
        EXPECT_EQ(count_log(saved), 1u) << log_text();
        auto text = read_file_if_exists(shown);
        ASSERT_TRUE(text && *text);
        EXPECT_NE((*text)->find(std::string(road.name) + ": Quillcast is closing; what its windows hold is saved first."),
                  std::string::npos)
            << **text;
        EXPECT_NE((*text)->find(saved), std::string::npos) << **text;
    }
}

TEST_F(EditorModes, TabsTestErrors) {
    auto none = run_quillcast({"--tweak-tabs-test"});
    EXPECT_EQ(none.code, 1);
    EXPECT_NE(none.output.find("Error: --tweak-tabs-test needs one or more window title substrings"), std::string::npos)
        << none.output;
    auto missing = run_quillcast({"--tweak-tabs-test", "tweak fixture left", "no such window 4711"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_NE(missing.output.find("Error: no visible window matching no such window 4711"), std::string::npos)
        << missing.output;
}

TEST(PreviewBench, PrintsItsTableForTheCapsUpToTheWidth) {
    auto r = run_quillcast({"--preview-bench", "300"}, 60s);
    std::istringstream lines(r.output);
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);) got.push_back(line);
    ASSERT_GE(got.size(), 4u) << r.output;
    EXPECT_EQ(got[0], "preview bench: source 300x177, 6 annotations");
    EXPECT_EQ(got[1], "   cap      preview   source     cold   cached");
    // Only the cap of the width itself: every fixed cap is larger.
    EXPECT_TRUE(got[2].starts_with("   300      300x177  ")) << got[2];
    EXPECT_TRUE(got[2].ends_with("ms")) << got[2];
    // The verdict depends on the machine; either form is complete.
    const char* verdict = r.code == 0 ? "preview rebuild within budget: worst cold " : "over budget: ";
    EXPECT_TRUE(got[3].starts_with(verdict)) << got[3];
}
