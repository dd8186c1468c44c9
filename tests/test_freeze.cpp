// Monitor freeze, backdrops and overlay targets: geometry over monitor lists as plain
// data, the backdrop conversion on real DIB sections, and freezes through the stand-in.
#include "freeze.h"

#include "capture.h"
#include "diag.h"
#include "standin/capture_standin.h"
#include "support.h"
#include "text.h"

#include "../tools/fixtures/fixture_window.h"

#include <gtest/gtest.h>

#include <random>

using namespace qc;
using namespace std::chrono_literals;

// RECT lives in the global namespace, so its comparison must too for gtest to find it.
static bool operator==(const RECT& a, const RECT& b) {
    // All four edges must match, so two empty rectangles at different places are not equal.
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
// gtest prints a failed RECT comparison through this operator; without it the message would show
// raw bytes.
static std::ostream& operator<<(std::ostream& os, const RECT& r) {
    return os << "{" << r.left << "," << r.top << "," << r.right << "," << r.bottom << "}";
}

namespace {

// Made-up handles that only have to differ from one another and from null; the offset keeps
// fake(0) from being a null handle.
HMONITOR fake(int n) { return reinterpret_cast<HMONITOR>(static_cast<std::intptr_t>(0x100 + n)); }

// The pixels are R, G, B, A. Alpha is 255 so that a pasted pixel can be told from the transparent
// black of an uncovered canvas.
RgbaImage solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    RgbaImage img(w, h);
    for (std::size_t i = 0; i < img.pixels.size(); i += 4)
        img.pixels[i] = r, img.pixels[i + 1] = g, img.pixels[i + 2] = b, img.pixels[i + 3] = 255;
    return img;
}

// Layouts as a per-monitor-aware process sees them: physical pixels, so a 150 % monitor
// of 2560 x 1440 is simply that big, beside a 100 % monitor of 1920 x 1080.
struct Layout {
    const char* name;
    std::vector<MonitorRecord> monitors;
    RECT desktop;
};
// The desktop rectangles are written out by hand, so they check virtual_desktop() independently.
// In the last layout the left edge 0 and bottom 1440 come from the first monitor, the right edge
// 4480 from the second and the top -1080 from the third. Other tests pick layouts by index (1 and
// 2), so the order must stay.
std::vector<Layout> layouts() {
    return {
        {"single", {{{0, 0, 1920, 1080}, fake(0)}}, {0, 0, 1920, 1080}},
        {"left of primary, negative origin", {{{0, 0, 1920, 1080}, fake(0)}, {{-1280, -200, 0, 824}, fake(1)}},
         {-1280, -200, 1920, 1080}},
        {"unequal heights", {{{0, 0, 1920, 1080}, fake(0)}, {{1920, 0, 3200, 1024}, fake(1)}}, {0, 0, 3200, 1080}},
        {"mixed scales, above and right",
         {{{0, 0, 2560, 1440}, fake(0)}, {{2560, 360, 4480, 1440}, fake(1)}, {{0, -1080, 1920, 0}, fake(2)}},
         {0, -1080, 4480, 1440}},
    };
}

}  // namespace

TEST(FreezeGeometry, VirtualDesktopBoundsEveryMonitor) {
    for (const auto& l : layouts()) EXPECT_EQ(virtual_desktop(l.monitors), l.desktop) << l.name;
    // With no monitors the bounds must be an empty rectangle, not the leftover start values of a
    // minimum and maximum search.
    EXPECT_EQ(virtual_desktop({}), (RECT{0, 0, 0, 0}));
}

TEST(FreezeGeometry, ComposePastesEachMonitorAtItsPlace) {
    for (const auto& l : layouts()) {
        std::vector<RgbaImage> images;
        for (std::size_t i = 0; i < l.monitors.size(); ++i) {
            const RECT& r = l.monitors[i].rect;
            // Red is 10 plus the monitor's index, so one pixel tells which capture it came from.
            images.push_back(solid(r.right - r.left, r.bottom - r.top, std::uint8_t(10 + i), 20, 30));
        }
        RgbaImage canvas = compose_frozen_desktop(l.monitors, images, l.desktop);
        ASSERT_EQ(canvas.width, std::uint32_t(l.desktop.right - l.desktop.left)) << l.name;
        ASSERT_EQ(canvas.height, std::uint32_t(l.desktop.bottom - l.desktop.top)) << l.name;
        // Every canvas pixel is either the covering monitor's colour or transparent black.
        for (std::uint32_t y = 0; y < canvas.height; y += 37)
            for (std::uint32_t x = 0; x < canvas.width; x += 41) {
                // The canvas starts at the desktop's top-left corner, not at screen 0,0. In the
                // second layout canvas pixel 0,0 is screen -1280,-200, and the primary monitor
                // starts at canvas 1280,200.
                POINT p{LONG(x) + l.desktop.left, LONG(y) + l.desktop.top};
                int owner = -1;
                // PtInRect leaves out the right and bottom edges, so x = 1920 belongs only to the
                // right neighbour and no pixel on a shared edge has two owners.
                for (std::size_t i = 0; i < l.monitors.size(); ++i)
                    if (PtInRect(&l.monitors[i].rect, p)) owner = int(i);
                const std::uint8_t* px = canvas.at(x, y);
                if (owner < 0) {
                    // The OR of the four bytes is zero only when each of them is zero.
                    ASSERT_EQ(px[0] | px[1] | px[2] | px[3], 0) << l.name << " at " << x << "," << y;
                } else {
                    ASSERT_EQ(px[0], 10 + owner) << l.name << " at " << x << "," << y;
                    ASSERT_EQ(px[3], 255);
                }
            }
    }
}

// The right monitor is 1024 rows high beside a primary of 1080, which leaves rows 1024 to 1079
// under it without an owner. Pixel 3199,1023 is its last covered one.
TEST(FreezeGeometry, UncoveredAreaBelowShorterMonitorIsTransparentBlack) {
    const auto l = layouts()[2];
    std::vector<RgbaImage> images{solid(1920, 1080, 200, 200, 200), solid(1280, 1024, 100, 100, 100)};
    RgbaImage canvas = compose_frozen_desktop(l.monitors, images, l.desktop);
    for (std::uint32_t y = 1024; y < 1080; ++y)
        for (std::uint32_t x = 1920; x < 3200; x += 7) ASSERT_EQ(canvas.at(x, y)[3], 0);
    EXPECT_EQ(canvas.at(3199, 1023)[0], 100);
}

// A capture that does not fit is dropped whole rather than cropped, and the call still returns the
// other monitors. Pasted at x = 1920, a width of 1290 would end at 3210 on a canvas of 3200; a
// height of 1100 would pass the canvas height of 1080.
TEST(FreezeGeometry, OversizedCaptureIsLeftOutAndOthersStay) {
    const auto l = layouts()[2];  // the right monitor ends at the desktop's right edge
    // Its capture is larger than its rectangle: it would reach past the canvas.
    std::vector<RgbaImage> images{solid(1920, 1080, 50, 60, 70), solid(1290, 1024, 90, 90, 90)};
    RgbaImage canvas = compose_frozen_desktop(l.monitors, images, l.desktop);
    EXPECT_EQ(canvas.at(0, 0)[0], 50);       // the primary is there
    EXPECT_EQ(canvas.at(1920, 0)[3], 0);     // the right monitor stays empty
    EXPECT_EQ(canvas.at(3199, 1000)[3], 0);
    // One taller than the canvas is left out just the same.
    images[1] = solid(1280, 1100, 90, 90, 90);
    EXPECT_EQ(compose_frozen_desktop(l.monitors, images, l.desktop).at(1920, 0)[3], 0);
    // A smaller capture pasted in place is kept.
    images[1] = solid(1000, 500, 90, 90, 90);
    canvas = compose_frozen_desktop(l.monitors, images, l.desktop);
    EXPECT_EQ(canvas.at(1920, 0)[0], 90);
    // 1000 columns from 1920 end at 2919, so 2920 is the first one left empty.
    EXPECT_EQ(canvas.at(2920, 0)[3], 0);
}

// Targets are given in canvas coordinates: the desktop's origin is subtracted, which here adds
// 1280 and 200, and whatever sticks out is cut off.
TEST(FreezeGeometry, TargetsClampedInOrderFlyoutWindowsMonitors) {
    const auto l = layouts()[1];  // desktop -1280,-200 .. 1920,1080; origin -1280,-200
    HWND a = reinterpret_cast<HWND>(0x10), b = reinterpret_cast<HWND>(0x20);
    std::vector<FoundWindow> windows{
        {{-1500, -300, 100, 100}, a, false},  // reaches past the top-left corner
        {{1800, 1000, 2500, 1500}, b, true, "Quillcast Settings"},  // a handle-less window past the bottom-right
    };
    NotedFlyout flyout{reinterpret_cast<HWND>(0x30), {1700, 900, 1920, 1080}};
    auto t = build_overlay_targets(flyout, windows, l.monitors, l.desktop);
    // One flyout, two windows and two monitors.
    ASSERT_EQ(t.size(), 5u);
    EXPECT_FALSE(t[0].hwnd.has_value());
    // 1700 + 1280 = 2980 and 900 + 200 = 1100; the right and bottom edges land exactly on the
    // canvas size of 3200 x 1280. The flyout's handle is known but not passed on.
    EXPECT_EQ(t[0].rect, (RECT{2980, 1100, 3200, 1280}));
    EXPECT_EQ(t[1].hwnd, a);
    // The corner at -1500,-300 is pulled in to the desktop's own corner, which is 0,0 here;
    // 100,100 becomes 1380,300.
    EXPECT_EQ(t[1].rect, (RECT{0, 0, 1380, 300}));
    EXPECT_FALSE(t[2].hwnd.has_value());
    EXPECT_EQ(t[2].rect, (RECT{3080, 1200, 3200, 1280}));
    // Named by its title, and no monitor; the monitors say they are.
    EXPECT_EQ(t[2].title, "Quillcast Settings");
    EXPECT_FALSE(t[0].monitor || t[1].monitor || t[2].monitor);
    EXPECT_TRUE(t[3].monitor && t[4].monitor);
    // Monitors keep the order of their list, so the primary comes before the one to its left.
    EXPECT_EQ(t[3].rect, (RECT{1280, 200, 3200, 1280}));
    EXPECT_EQ(t[4].rect, (RECT{0, 0, 1280, 1024}));
    EXPECT_FALSE(t[4].hwnd.has_value());

    // A flyout that clamps to nothing is no target.
    NotedFlyout gone{reinterpret_cast<HWND>(0x30), {3000, 0, 3100, 50}};
    // The flyout starts at x = 3000, past the desktop's right edge of 1920, so only the two
    // monitors remain.
    EXPECT_EQ(build_overlay_targets(gone, {}, l.monitors, l.desktop).size(), 2u);
    // A rectangle wholly outside becomes all zeros, not one with its edges swapped.
    EXPECT_EQ(clamp_to_desktop(RECT{-5000, -5000, -4000, -4000}, l.desktop), (RECT{0, 0, 0, 0}));
}

// For our own windows the class decides and a title is not needed; the overlay and the delay pill
// are never targets. For other programs the desktop's windows are skipped even with a title, the
// taskbars count even without one, and the rest need a title.
TEST(FreezeTargets, ClassifiesWindows) {
    struct Case {
        bool own;
        const wchar_t* cls;
        bool title;
        WindowTargetKind want;
    } cases[] = {
        {true, L"quillcast_tweak", false, WindowTargetKind::HandleLess},
        {true, L"quillcast_settings", false, WindowTargetKind::HandleLess},
        {true, L"quillcast_picker", true, WindowTargetKind::HandleLess},
        {true, L"quillcast_overlay", true, WindowTargetKind::Skip},
        {true, L"quillcast_delaypill", false, WindowTargetKind::Skip},
        {false, L"Progman", true, WindowTargetKind::Skip},
        {false, L"WorkerW", true, WindowTargetKind::Skip},
        {false, L"Shell_TrayWnd", false, WindowTargetKind::HandleLess},
        {false, L"Shell_SecondaryTrayWnd", false, WindowTargetKind::HandleLess},
        {false, L"Notepad", true, WindowTargetKind::WithHandle},
        {false, L"Notepad", false, WindowTargetKind::Skip},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_window_target(c.own, c.cls, c.title), c.want) << to_utf8(c.cls);
}

TEST(FreezeBackdrop, DimmingTable) {
    DimmingTable t = dimming_table();
    EXPECT_EQ(t[255], 107);
    EXPECT_EQ(t[100], 42);
    EXPECT_EQ(t[0], 0);
    // The sum has to be done in float. 0.42f lies slightly below 0.42, and 100 * 0.42f becomes 42
    // only through float rounding; in double it would stay just under 42 and the cast would cut it
    // to 41.
    for (int i = 0; i < 256; ++i) EXPECT_EQ(t[i], std::uint8_t(float(i) * 0.42f)) << i;
}

TEST(FreezeBackdrop, PixelsEqualTheTableInBothBackdrops) {
    // Large enough for the pool to split it, odd sizes so chunk ends fall mid-row.
    RgbaImage img(1283, 517);
    // The fixed seed gives the same pixels on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    // Alpha gets random values too, yet both backdrops must come out with 255.
    for (auto& b : img.pixels) b = std::uint8_t(rng());
    HDC screen = GetDC(nullptr);
    ASSERT_TRUE(screen);
    OverlayBackdrops bd = build_overlay_backdrop(screen, img);
    // The screen DC is needed only for building; the backdrops are read below after it has been
    // released.
    ReleaseDC(nullptr, screen);
    ASSERT_TRUE(bd.dimmed.dc() && bd.bright.dc() && bd.dimmed.bits() && bd.bright.bits());
    EXPECT_EQ(bd.dimmed.width(), 1283);
    EXPECT_EQ(bd.bright.height(), 517);
    DimmingTable t = dimming_table();
    const std::size_t n = std::size_t(img.width) * img.height;
    std::size_t bad = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* s = &img.pixels[i * 4];
        const std::uint8_t* d = bd.dimmed.bits() + i * 4;
        const std::uint8_t* b = bd.bright.bits() + i * 4;
        // The image stores R, G, B and the bitmap B, G, R, so bytes 0 and 2 are compared
        // crosswise. Mismatches are counted because one expectation per pixel could print over
        // 600,000 failures.
        if (b[0] != s[2] || b[1] != s[1] || b[2] != s[0] || b[3] != 255) ++bad;
        if (d[0] != t[s[2]] || d[1] != t[s[1]] || d[2] != t[s[0]] || d[3] != 255) ++bad;
    }
    EXPECT_EQ(bad, 0u);
    // The memory DC holds the bitmap: a GDI read sees the same pixel.
    COLORREF c = GetPixel(bd.bright.dc(), 5, 3);
    // The loop read the bits with the top row first. GDI finding the same colour at row 3 shows
    // that the bitmap itself is top-down; a bottom-up one would give row 513 of the 517.
    EXPECT_EQ(GetRValue(c), img.at(5, 3)[0]);
    EXPECT_EQ(GetBValue(c), img.at(5, 3)[2]);
}

TEST(FreezeBackdrop, UncoveredDesktopIsOpaqueBlackInBoth) {
    RgbaImage img(16, 8);  // all transparent black
    // Only red is set and alpha stays 0. The value still reaches the backdrop in full, so source
    // alpha is ignored rather than blended in.
    img.at(0, 0)[0] = 255;
    HDC screen = GetDC(nullptr);
    OverlayBackdrops bd = build_overlay_backdrop(screen, img);
    ReleaseDC(nullptr, screen);
    // The last of the 128 pixels, at four bytes each.
    const std::uint8_t* last_d = bd.dimmed.bits() + (16 * 8 - 1) * 4;
    const std::uint8_t* last_b = bd.bright.bits() + (16 * 8 - 1) * 4;
    EXPECT_EQ(last_d[0] | last_d[1] | last_d[2], 0);
    EXPECT_EQ(last_d[3], 255);
    EXPECT_EQ(last_b[0] | last_b[1] | last_b[2], 0);
    EXPECT_EQ(last_b[3], 255);
    EXPECT_EQ(bd.dimmed.bits()[2], 107);  // red 255 dimmed, stored as B, G, R
}

TEST(FreezeBackdrop, NextFreezeOfTheSameSizeReusesTheBitmaps) {
    RgbaImage first(40, 30), second(40, 30), other(41, 30);
    for (std::size_t i = 0; i < first.pixels.size(); ++i) first.pixels[i] = std::uint8_t(i * 7);
    // A different pattern from the first image, so pixels left over from the earlier painting
    // would show up.
    for (std::size_t i = 0; i < second.pixels.size(); ++i) second.pixels[i] = std::uint8_t(i * 13 + 1);
    HDC screen = GetDC(nullptr);
    ASSERT_TRUE(screen);
    OverlayBackdrops a = build_overlay_backdrop(screen, first);
    // The handles are noted now because the next step moves the backdrops away, after which the
    // object can no longer be asked.
    const HBITMAP dimmed = a.dimmed.bitmap(), bright = a.bright.bitmap();
    const std::uint8_t* bits = a.bright.bits();
    keep_overlay_backdrops(std::move(a));

    // Same size: the same bitmaps, painted with the new desktop.
    OverlayBackdrops b = build_overlay_backdrop(screen, second);
    EXPECT_EQ(b.dimmed.bitmap(), dimmed);
    EXPECT_EQ(b.bright.bitmap(), bright);
    EXPECT_EQ(b.bright.bits(), bits);
    const DimmingTable t = dimming_table();
    for (std::size_t i = 0; i < std::size_t(40) * 30; ++i) {
        const std::uint8_t* px = &second.pixels[i * 4];
        // Byte 0 is blue in the bitmap and index 2 in the image. One channel is checked in the
        // bright backdrop and another in the dimmed one, so both must have been repainted.
        ASSERT_EQ(b.bright.bits()[i * 4], px[2]) << i;
        ASSERT_EQ(b.dimmed.bits()[i * 4 + 1], t[px[1]]) << i;
    }
    // While they are in use, the next overlay gets bitmaps of its own.
    OverlayBackdrops in_use = build_overlay_backdrop(screen, first);
    // The kept pair was handed to b, which still owns it, so equal handles here would mean two
    // overlays painting into one bitmap.
    EXPECT_NE(in_use.bright.bitmap(), bright);
    // Gives the 40 x 30 pair back, so that the next build has a kept pair of the wrong size to
    // turn down.
    keep_overlay_backdrops(std::move(b));

    // Another size: new bitmaps of that size.
    OverlayBackdrops c = build_overlay_backdrop(screen, other);
    EXPECT_EQ(c.bright.width(), 41);
    EXPECT_NE(c.bright.bitmap(), bright);
    ReleaseDC(nullptr, screen);
}

// --- through the stand-in, on the real (single) Xvfb monitor ---

class StandinFreeze : public ::testing::Test {
protected:
    void SetUp() override {
        select_capture_standin(true);
        clear_capture_standin_script();
    }
    void TearDown() override { clear_capture_standin_script(); }
};

TEST_F(StandinFreeze, BatchAndSequentialFreezeShowTheDesktop) {
    // Position, size and seed are repeated in the checks below and have to be changed together.
    auto fx = fixture::start_fixture_window(L"freeze fixture", L"--popup --pos 220,140 --size 90x70 --seed 2 --topmost");
    ASSERT_TRUE(fx.hwnd);
    // A freeze shows whatever is on the screen at that moment, so the pattern must be visible
    // first.
    ASSERT_TRUE(test::wait_until([&] { return fixture::fixture_on_screen(fx.hwnd, 2); }, 10s));
    auto monitors = enumerate_monitors();
    ASSERT_FALSE(monitors.empty());
    RECT desktop = virtual_desktop(monitors);
    for (bool batch : {true, false}) {
        auto frozen = freeze_monitors(monitors, desktop, batch);
        ASSERT_TRUE(frozen.has_value()) << frozen.error().text();
        ASSERT_EQ(frozen->width, std::uint32_t(desktop.right - desktop.left));
        ASSERT_EQ(frozen->height, std::uint32_t(desktop.bottom - desktop.top));
        for (int y = 0; y < 70; y += 3)
            for (int x = 0; x < 90; x += 5) {
                // The window's position is in screen coordinates; subtracting the desktop's origin
                // turns it into a canvas pixel.
                const std::uint8_t* p = frozen->at(220 - desktop.left + x, 140 - desktop.top + y);
                auto want = fixture::pattern_pixel(x, y, 2);
                ASSERT_EQ(p[0], want.r);
                ASSERT_EQ(p[1], want.g);
                ASSERT_EQ(p[2], want.b);
                ASSERT_EQ(p[3], 255);
            }
    }
}

// A failed capture must come back as an error in both modes, and the outermost step tells which
// mode was running.
TEST_F(StandinFreeze, FailuresCarryTheModeContext) {
    auto monitors = enumerate_monitors();
    RECT desktop = virtual_desktop(monitors);
    set_capture_standin_script({}, StandinItemScript{.texture_error = E_FAIL});
    auto batch = freeze_monitors(monitors, desktop, true);
    ASSERT_FALSE(batch.has_value());
    EXPECT_EQ(batch.error().chain.front(), "freeze monitors");
    auto seq = freeze_monitors(monitors, desktop, false);
    ASSERT_FALSE(seq.has_value());
    EXPECT_EQ(seq.error().chain.front(), "freeze monitors sequentially");
}

TEST(FreezeTargetsLive, WindowsInZOrderWithoutMinimisedOrUntitled) {
    auto back = fixture::start_fixture_window(L"target back", L"--popup --pos 100,100 --size 200x200");
    auto front = fixture::start_fixture_window(L"target front", L"--popup --pos 150,150 --size 100x60 --topmost");
    auto mini = fixture::start_fixture_window(L"target minimised", L"--pos 300,300 --size 100x100");
    auto untitled = fixture::start_fixture_window(L"", L"--popup --pos 400,100 --size 50x50");
    ASSERT_TRUE(back.hwnd && front.hwnd && mini.hwnd && untitled.hwnd);
    ShowWindow(mini.hwnd, SW_MINIMIZE);
    // Collecting before the window is really minimised could still list it.
    ASSERT_TRUE(test::wait_until([&] { return IsIconic(mini.hwnd) != FALSE; }, 5s));

    auto monitors = enumerate_monitors();
    RECT desktop = virtual_desktop(monitors);
    auto targets = collect_overlay_targets(std::nullopt, monitors, desktop);
    auto index_of = [&](HWND h) -> int {
        // The handle is optional, and an empty one never equals a real handle, so monitors and
        // other targets without handles are passed over.
        for (std::size_t i = 0; i < targets.size(); ++i)
            if (targets[i].hwnd == h) return int(i);
        return -1;
    };
    int fi = index_of(front.hwnd), bi = index_of(back.hwnd);
    // Both indices must be valid before one of them is used to read the list below.
    ASSERT_GE(fi, 0);
    ASSERT_GE(bi, 0);
    EXPECT_LT(fi, bi);  // the topmost one comes first, so it wins a hit test
    RECT wr{};
    GetWindowRect(front.hwnd, &wr);
    // The window's screen rectangle has to go through the same clamping and shift as the targets.
    EXPECT_EQ(targets[fi].rect, clamp_to_desktop(wr, desktop));
    EXPECT_EQ(index_of(mini.hwnd), -1);
    EXPECT_EQ(index_of(untitled.hwnd), -1);
    // Monitors close the list, without handles.
    ASSERT_GE(targets.size(), monitors.size());
    EXPECT_FALSE(targets.back().hwnd.has_value());
}

namespace {
// The fakes are plain WINAPI functions that cannot capture anything, so the test sets the band
// through this global.
DWORD g_band = 0;
BOOL WINAPI fake_band(HWND, DWORD* band) {
    *band = g_band;
    return TRUE;
}
// Leaves the output untouched, so a caller must go by the return value and not read the band.
BOOL WINAPI failing_band(HWND, DWORD*) { return FALSE; }
}  // namespace

TEST(FreezeFlyout, OnlyAForegroundWindowAboveTheDesktopBandsIsNoted) {
    HWND w = CreateWindowExW(WS_EX_TOPMOST, L"STATIC", L"qc flyout", WS_POPUP | WS_VISIBLE, 300, 200, 180, 120, nullptr,
                             nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_TRUE(w);
    SetForegroundWindow(w);
    ASSERT_TRUE(test::wait_until([&] { return GetForegroundWindow() == w; }, 10s));
    g_band = 4;
    auto noted = check_shell_flyout(fake_band);
    ASSERT_TRUE(noted);
    EXPECT_EQ(noted->hwnd, w);
    // 300 + 180 = 480 and 200 + 120 = 320. The noted rectangle stays in screen coordinates;
    // build_overlay_targets() shifts it later.
    EXPECT_EQ(noted->rect, (RECT{300, 200, 480, 320}));
    g_band = 3;  // an ordinary desktop window
    EXPECT_FALSE(check_shell_flyout(fake_band));
    EXPECT_FALSE(check_shell_flyout(failing_band));
    EXPECT_FALSE(check_shell_flyout(nullptr));  // no GetWindowBand (Wine): nothing is noted
    DestroyWindow(w);
}

TEST(FreezeFlyout, DismissalLogsItsOutcome) {
    // Both outcomes are searched for in the log, so it must hold no lines from earlier runs.
    test::reset_app_data();
    // A flyout that is no longer in front counts as dismissed without any input.
    NotedFlyout stale{reinterpret_cast<HWND>(0x1234), {0, 0, 10, 10}};
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(dismiss_shell_flyout(stale, start));
    // One that stays in front through Esc fails after 600 ms.
    auto fx = fixture::start_fixture_window(L"stubborn flyout", L"--popup --pos 10,10 --size 40x40 --topmost");
    ASSERT_TRUE(fx.hwnd);
    ASSERT_TRUE(test::wait_until([&] { return GetForegroundWindow() == fx.hwnd; }, 5s));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(dismiss_shell_flyout(NotedFlyout{fx.hwnd, {10, 10, 50, 50}}, t0));
    // Only the lower limit is checked, as a busy machine may take longer.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 600ms);
    auto log = diag_log_path();
    ASSERT_TRUE(log.has_value());
    std::string text = test::read_text(*log);
    // This line comes from the stale flyout: a dismissal that needed no input is logged as well.
    EXPECT_NE(text.find("overlay dismissed shell flyout ok=true elapsed_ms="), std::string::npos) << text;
    EXPECT_NE(text.find("overlay dismissed shell flyout ok=false elapsed_ms="), std::string::npos) << text;
    test::reset_app_data();
}
