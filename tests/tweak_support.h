// Shared pieces of the editor tests: a test picture, editor state without a window,
// the capture-to-client mapping, caption masks that do not depend on fonts, and a real
// editor window driven like a user drives it.
#pragma once

#include "caption.h"
#include "config.h"
#include "gdi.h"
#include "share.h"
#include "support.h"
#include "tweak.h"
#include "window.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qc::test {

// Smooth steps in every channel, opaque.
inline RgbaImage tweak_pattern(std::uint32_t w, std::uint32_t h) {
    RgbaImage img(w, h);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = img.at(x, y);
            p[0] = std::uint8_t(30 + (x / 8) * 9);
            p[1] = std::uint8_t(60 + (y / 8) * 5);
            p[2] = std::uint8_t(140 + (x + y) % 80);
            p[3] = 255;
        }
    return img;
}

// A tab on `capture` as a new tab starts: its mattes and first preview copies.
inline TweakTab tweak_new_tab(RgbaImage capture, std::size_t matte = MATTE_NONE_INDEX) {
    TweakTab tab;
    tab.mattes = build_matte_styles(capture);
    tab.matte_index = matte;
    TweakPreviews p = tweak_make_previews(capture, TWEAK_FIRST_PREVIEW_EDGE);
    tab.previews = std::move(p.copies);
    tab.preview_scales = p.scales;
    tab.capture = std::move(capture);
    tweak_mark_output_saved(tab);
    return tab;
}

// One such tab in a 1600 x 1000 client, laid out, preview composed.
inline TweakState tweak_state_with_tab(RgbaImage capture, std::size_t matte = MATTE_NONE_INDEX) {
    TweakState s;
    s.tabs.push_back(tweak_new_tab(std::move(capture), matte));
    s.client_width = 1600;
    s.client_height = 1000;
    tweak_relayout(s);
    rebuild_tweak_preview(s);
    return s;
}

// The client point where capture pixel (ix, iy) of the active tab is drawn.
inline POINT tweak_client_point(const TweakState& s, float ix, float iy) {
    const TweakTab& tab = s.tabs[s.active_tab];
    const PreviewPlacement p = tweak_preview_rect(s);
    const float ps = tab.preview_scales[tab.preview_copy];
    float ox = 0, oy = 0;
    if (tab.crop && !tab.crop_editing) {
        ox = float(tab.crop->x);
        oy = float(tab.crop->y);
    }
    return POINT{p.x + LONG(std::lround(((ix - ox) * ps + p.pad_x) * p.scale)),
                 p.y + LONG(std::lround(((iy - oy) * ps + p.pad_y) * p.scale))};
}

// Every character a fully inked block 4 wide and 6 high.
inline std::optional<TextMask> block_text_mask(std::string_view text, std::int32_t) {
    TextMask m;
    m.width = std::uint32_t(4 * text.size());
    m.height = 6;
    m.coverage.assign(std::size_t(m.width) * m.height, 255);
    return m;
}

inline LPARAM lp(POINT p) { return MAKELPARAM(p.x, p.y); }

// A real editor window driven by scripted pointer and key messages at layout
// coordinates; saves go to a fresh folder and message boxes are recorded.
class EditorInput : public testing::Test {
protected:
    MessageBoxRecorder boxes;
    void SetUp() override {
        reset_app_data();
        clear_config_cache_for_testing();
        dir_ = fresh_temp_dir("editor-saves");
        ASSERT_TRUE(update_config([&](Config& c) { c.save_dir = path_utf8(dir_); }));
        SetEnvironmentVariableA("QUILLCAST_THEME", "dark");
    }
    void TearDown() override {
        set_modifiers(false, false);
        if (HWND w = EDITOR_WINDOW.load(); w && IsWindow(w)) DestroyWindow(w);
        EDITOR_WINDOW.store(nullptr);
        set_share_uploader_for_testing(nullptr);
        SetEnvironmentVariableA("QUILLCAST_THEME", nullptr);
        reset_app_data();
    }

    HWND open(RgbaImage capture, std::size_t matte = MATTE_NONE_INDEX, std::optional<fs::path> background = {},
              std::string title = "tab") {
        std::vector<MatteStyle> styles = build_matte_styles(capture);
        auto r = open_in_editor(std::move(capture), std::move(styles), matte,
                                MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY), std::move(title),
                                std::move(background));
        EXPECT_TRUE(r) << (r ? "" : r.error().text());
        w_ = EDITOR_WINDOW.load();
        return w_;
    }
    TweakState& st() { return *tweak_state_of(w_); }
    TweakTab& tab() { return st().tabs[st().active_tab]; }

    // The client point where capture pixel (ix, iy) is drawn.
    POINT at(float ix, float iy) { return tweak_client_point(st(), ix, iy); }
    POINT item(PanelKind kind, std::uint64_t index = 0) {
        for (const PanelItem& it : st().panel_items)
            if (it.panel_kind() == kind && it.index == index)
                return POINT{(it.rect.left + it.rect.right) / 2, (it.rect.top + it.rect.bottom) / 2};
        ADD_FAILURE() << "no panel item";
        return {};
    }
    void press(POINT p) { SendMessageW(w_, WM_LBUTTONDOWN, MK_LBUTTON, lp(p)); }
    void move(POINT p) { SendMessageW(w_, WM_MOUSEMOVE, MK_LBUTTON, lp(p)); }
    void release(POINT p) { SendMessageW(w_, WM_LBUTTONUP, 0, lp(p)); }
    void click(POINT p) {
        press(p);
        release(p);
    }
    void drag(POINT from, POINT to) {
        press(from);
        move(POINT{(from.x + to.x) / 2, (from.y + to.y) / 2});
        move(to);
        release(to);
    }
    void double_click(POINT p) {
        click(p);
        SendMessageW(w_, WM_LBUTTONDBLCLK, MK_LBUTTON, lp(p));
        release(p);
    }
    static void set_modifiers(bool ctrl, bool shift) {
        BYTE keys[256];
        GetKeyboardState(keys);
        keys[VK_CONTROL] = ctrl ? 0x80 : 0;
        keys[VK_SHIFT] = shift ? 0x80 : 0;
        SetKeyboardState(keys);
    }
    void key(UINT vk, bool ctrl = false, bool shift = false) {
        set_modifiers(ctrl, shift);
        SendMessageW(w_, WM_KEYDOWN, vk, 0);
        set_modifiers(false, false);
    }
    void type(std::wstring_view units) {
        for (wchar_t u : units) SendMessageW(w_, WM_CHAR, u, 0);
    }
    std::vector<fs::path> pngs() { return files_with_extension(dir_, L".png"); }
    // The window painted into a bitmap, as B, G, R, X per pixel, rows top-down.
    std::vector<std::uint32_t> painted() {
        const TweakState& s = st();
        const int w = int(s.client_width), h = int(s.client_height);
        MemoryDc dc(CreateCompatibleDC(nullptr));
        BITMAPINFO bmi = top_down_dib_info(w, h);
        void* bits = nullptr;
        GdiObject bitmap(CreateDIBSection(dc.get(), &bmi, DIB_RGB_COLORS, &bits, nullptr, 0));
        Selected in(dc.get(), bitmap.get());
        paint_tweak(dc.get(), s);
        GdiFlush();
        const auto* px = static_cast<const std::uint32_t*>(bits);
        return std::vector<std::uint32_t>(px, px + std::size_t(w) * h);
    }

    HWND w_ = nullptr;
    fs::path dir_;
};

}  // namespace qc::test
