// Pinned image windows: placement and geometry as plain functions, then real pins under
// Wine: created, painted, moved, resized, zoomed, copied, closed one by one and all at once.
#include "pin.h"

#include "config.h"
#include "support.h"
#include "theme.h"
#include "window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace qc;
using namespace std::chrono_literals;

namespace {

// Every pixel gets the same colour and a low alpha of 40, so a test that later finds alpha 255 in
// the pin knows the pin itself set it.
RgbaImage solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    RgbaImage img(w, h);
    for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
        img.pixels[i] = r;
        img.pixels[i + 1] = g;
        img.pixels[i + 2] = b;
        img.pixels[i + 3] = 40;  // the pin forces its pixels opaque
    }
    return img;
}

RECT window_rect(HWND hwnd) {
    RECT r{};
    GetWindowRect(hwnd, &r);
    return r;
}

// Nearest, so a point outside every monitor still gives a usable handle and not null.
HMONITOR monitor_at(POINT p) { return MonitorFromPoint(p, MONITOR_DEFAULTTONEAREST); }

// Opens one pin with the pointer at `pointer`; returns its window.
HWND open_pin_at(const RgbaImage& img, POINT pointer) {
    // Injected input moves the pointer whether or not this process has the focus.
    const int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
    // Absolute mouse input runs from 0 to 65535 across the primary screen, so pixels are scaled by
    // 65535 / (size - 1), and adding half the size rounds to the nearest unit. On a screen 1920
    // wide, x 700 is 23905.4 units and becomes 23905.
    INPUT move{};
    move.type = INPUT_MOUSE;
    move.mi.dx = LONG((pointer.x * 65535 + sw / 2) / (sw - 1));
    move.mi.dy = LONG((pointer.y * 65535 + sh / 2) / (sh - 1));
    move.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
    SendInput(1, &move, sizeof move);
    // open_pin_window is not given a position; the pin is placed by where the cursor is. Opening
    // before the injected move has arrived would place it by the old position, so the cursor is
    // read back first.
    EXPECT_TRUE(test::wait_until(
        [&] {
            POINT now{};
            return GetCursorPos(&now) && now.x == pointer.x && now.y == pointer.y;
        },
        5s));
    // The list is compared before and after because a successful result alone does not prove that
    // a window exists: an empty picture also succeeds. The newest pin is taken from the end of the
    // list. On failure the caller gets null and has to assert on it.
    const std::vector<HWND> before = open_pins();
    auto opened = open_pin_window(img, monitor_at(pointer));
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().text());
    const std::vector<HWND> after = open_pins();
    if (after.size() != before.size() + 1) {
        ADD_FAILURE() << "no pin was opened";
        return nullptr;
    }
    return after.back();
}

class PinWindows : public ::testing::Test {
protected:
    // Runs after a fatal assertion too, so a pin left open by one test cannot add to the counts,
    // or cover the screen, in the next.
    void TearDown() override {
        close_all_pins();
        EXPECT_TRUE(open_pins().empty());
    }
};

}  // namespace

TEST(PinGeometry, InitialZoomKeepsWithinFiftyFivePercentAndNeverEnlarges) {
    struct Case {
        std::uint32_t w, h;
        RECT work;
        float zoom;
    };
    const std::vector<Case> cases = {
        {200, 150, {0, 0, 1920, 1040}, 1.0f},
        {1920, 1080, {0, 0, 1920, 1040}, 0.55f * 1040 / 1080},  // about 0.5296
        {440, 165, {0, 0, 100, 100}, 0.55f * 400 / 440},         // tiny work area counts as 400 x 300
        {100, 330, {-500, -500, -400, -400}, 0.55f * 300 / 330},
        {3000, 100, {0, 0, 3000, 2000}, 0.55f},
    };
    for (const auto& c : cases) EXPECT_NEAR(pin_initial_zoom(c.w, c.h, c.work), c.zoom, 1e-5f) << c.w << "x" << c.h;
    const float z = pin_initial_zoom(1920, 1080, {0, 0, 1920, 1040});
    const SIZE s = pin_window_size(1920, 1080, z);
    // The scaled picture is cut to whole pixels, then 2 are added for the border of one pixel on
    // each side: 1920 x 0.5296 is 1016.9, so 1016 + 2 = 1018, and 1080 x 0.5296 is 572, so 574.
    EXPECT_EQ(s.cx, 1018);
    EXPECT_EQ(s.cy, 574);
    EXPECT_EQ(pin_window_size(200, 150, 1.0f).cx, 202);
    EXPECT_EQ(pin_window_size(200, 150, 1.0f).cy, 152);
}

// The pin starts half its width left of the pointer and 40 pixels above it, then is moved into the
// work area: 1000 - 509 = 491 and 500 - 40 = 460. For a pin too large to fit, the left and top
// limits have the last word: 900 - 1000 = -100 becomes 0, not 1920 - 2000 = -80.
TEST(PinGeometry, PositionCentresOnThePointerAndStaysInTheWorkArea) {
    struct Case {
        SIZE size;
        POINT pointer;
        RECT work;
        POINT at;
    };
    const RECT work{0, 0, 1920, 1040};
    const std::vector<Case> cases = {
        {{1018, 574}, {1000, 500}, work, {491, 460}},
        {{1018, 574}, {1900, 1030}, work, {1920 - 1018, 1040 - 574}},
        {{202, 152}, {5, 5}, work, {0, 0}},
        {{2000, 50}, {900, 300}, work, {0, 260}},  // wider than the work area: left edge wins
        {{202, 152}, {-1000, 500}, {-1920, 0, 0, 1040}, {-1101, 460}},
        {{202, 2000}, {100, 500}, work, {0, 0}},  // taller: top edge wins
    };
    for (const auto& c : cases) {
        const POINT p = pin_initial_position(c.size, c.pointer, c.work);
        EXPECT_EQ(p.x, c.at.x) << c.pointer.x << "," << c.pointer.y;
        EXPECT_EQ(p.y, c.at.y) << c.pointer.x << "," << c.pointer.y;
    }
}

// The left and top bands hold the points less than 10 pixels from the edge, x 100 to 109 here. The
// right and bottom bands start beyond the edge minus 10, so 391 is in the right band and 390 is
// not. A point in two crossing bands is a corner, and everything else is caption, which is what
// lets the system drag the pin by its picture.
TEST(PinGeometry, HitTestBandsAndPriorities) {
    const RECT w{100, 100, 400, 300};
    struct Case {
        POINT p;
        LRESULT hit;
    };
    const std::vector<Case> cases = {
        {{105, 105}, HTTOPLEFT},  {{105, 295}, HTBOTTOMLEFT},  {{105, 200}, HTLEFT},
        {{395, 105}, HTTOPRIGHT}, {{395, 295}, HTBOTTOMRIGHT}, {{395, 200}, HTRIGHT},
        {{200, 105}, HTTOP},      {{200, 295}, HTBOTTOM},      {{200, 200}, HTCAPTION},
        {{109, 200}, HTLEFT},     {{110, 200}, HTCAPTION},     {{391, 200}, HTRIGHT},
        {{390, 200}, HTCAPTION},  {{200, 109}, HTTOP},         {{200, 291}, HTBOTTOM},
    };
    for (const auto& c : cases) EXPECT_EQ(pin_hit_test(w, c.p), c.hit) << c.p.x << "," << c.p.y;
    // Both bands at once: the left wins over the right, the top over the bottom.
    EXPECT_EQ(pin_hit_test(RECT{100, 100, 115, 300}, POINT{107, 200}), HTLEFT);
    // In a window 15 high the top band reaches down to y 109 and the bottom band begins at 106, so
    // 107 lies in both.
    EXPECT_EQ(pin_hit_test(RECT{100, 100, 300, 115}, POINT{200, 107}), HTTOP);
}

// The ratio is that of the window with its border, not of the picture. Dragging the top or bottom
// edge derives the width from the height, and the sides and corners tried here derive the height
// from the width. The correction goes into the right or bottom edge, so left and top stay as
// given: for the top-left corner, 300 / 1.98 is 151, and the bottom becomes 40 + 151 = 191.
TEST(PinGeometry, SizingKeepsTheWindowAspect) {
    // 200 x 100 picture: r = 202 / 102.
    const double r = 202.0 / 102.0;
    struct Case {
        WPARAM edge;
        RECT in;
        RECT out;
    };
    const std::vector<Case> cases = {
        {WMSZ_BOTTOM, {0, 0, 10, 150}, {0, 0, LONG(std::trunc(r * 150)), 150}},     // 297
        {WMSZ_TOP, {5, 10, 10, 160}, {5, 10, 5 + LONG(std::trunc(r * 150)), 160}},
        {WMSZ_RIGHT, {0, 0, 300, 10}, {0, 0, 300, LONG(std::trunc(300 / r))}},      // 151
        {WMSZ_LEFT, {20, 0, 320, 10}, {20, 0, 320, LONG(std::trunc(300 / r))}},
        {WMSZ_BOTTOMRIGHT, {0, 0, 300, 999}, {0, 0, 300, LONG(std::trunc(300 / r))}},
        {WMSZ_TOPLEFT, {0, 40, 300, 999}, {0, 40, 300, 40 + LONG(std::trunc(300 / r))}},
    };
    for (const auto& c : cases) {
        // The function changes the rectangle in place, so each case works on a copy.
        RECT rc = c.in;
        pin_keep_aspect(rc, c.edge, 200, 100);
        EXPECT_EQ(rc.left, c.out.left);
        EXPECT_EQ(rc.top, c.out.top);
        EXPECT_EQ(rc.right, c.out.right) << c.edge;
        EXPECT_EQ(rc.bottom, c.out.bottom) << c.edge;
    }
}

// Levels are the opening zoom times whole powers of 1.1, and a notch goes to the next one instead
// of multiplying the current zoom. From 0.6 with an opening of 0.5, one notch up is 0.5 x 1.21 =
// 0.605, not 0.66. The limits cut a level short: from 0.16 with an opening of 1 the next level
// down is 1.1^-20, about 0.1486, so the result is 0.15.
TEST(PinGeometry, WheelStepsToTheNextLevelOfTheOpeningZoomWithinLimits) {
    struct Case {
        float zoom;
        int notches;
        float opening, want;
    };
    const Case cases[] = {
        {1.0f, 1, 1.0f, 1.1f},
        {1.0f, -1, 1.0f, 1.0f / 1.1f},
        {1.0f, 2, 1.0f, 1.21f},
        {1.0f, 0, 1.0f, 1.0f},
        // Between two levels (after an edge drag): the next level in the wheel's direction.
        {1.05f, 1, 1.0f, 1.1f},
        {1.05f, -1, 1.0f, 1.0f},
        {0.6f, 1, 0.5f, 0.605f},
        {0.6f, -1, 0.5f, 0.55f},
        // The limits: 4 above, 0.15 below, or the opening zoom when that is smaller.
        {3.9f, 1, 1.0f, 4.0f},
        {4.0f, 1, 1.0f, 4.0f},
        {4.0f, -1, 1.0f, 3.7974983f},  // 1.1^14, the level below the limit
        {0.16f, -1, 1.0f, 0.15f},
        {0.15f, -1, 1.0f, 0.15f},
        {0.068f, -1, 0.068f, 0.068f},
        {0.0748f, -1, 0.068f, 0.068f},
        {0.068f, 1, 0.068f, 0.0748f},
        {0.155f, -1, 0.5f, 0.15f},  // below 0.5 / 1.1^12, the next level down passes the limit
    };
    // The tolerance is relative because the wanted zooms run from 0.068 to 4, and one fixed margin
    // would be too loose at the small end.
    for (const Case& c : cases)
        EXPECT_NEAR(pin_wheel_zoom(c.zoom, c.notches, c.opening), c.want, 2e-6f * c.want)
            << c.zoom << " by " << c.notches << " from " << c.opening;
}

// The floats are compared for exact equality on purpose. Multiplying and dividing by 1.1 in turn
// would gather rounding errors, so this holds only while each level is worked out from the opening
// zoom.
TEST(PinGeometry, TheSameNotchesBackReturnTheOpeningZoomExactly) {
    for (const float opening : {1.0f, 0.5296296f, 0.068f, 0.9f}) {
        for (const int notches : {1, 3, 8, 20, 40}) {
            float z = opening;
            for (int i = 0; i < notches; ++i) z = pin_wheel_zoom(z, 1, opening);
            // One call with many notches must land on the same float as that many single calls,
            // since a fast wheel can put several notches into one message.
            EXPECT_EQ(pin_wheel_zoom(opening, notches, opening), z) << opening << " in " << notches;
            for (int i = 0; i < notches; ++i) z = pin_wheel_zoom(z, -1, opening);
            // Within the limits; past 4 the notches beyond it do nothing.
            const bool within = opening * std::pow(1.1, notches) <= PIN_MAX_WHEEL_ZOOM;
            // Once the upper limit has cut a step short, equal counts no longer cancel. From 1,
            // twenty notches in stop at 4; the first notch back lands on 1.1^14 and the other
            // nineteen go on to 1.1^-5, so such counts are left out.
            if (within) {
                EXPECT_EQ(z, opening) << opening << " in and out " << notches;
            }
            z = opening;
            for (int i = 0; i < notches; ++i) z = pin_wheel_zoom(z, -1, opening);
            for (int i = 0; i < notches; ++i) z = pin_wheel_zoom(z, 1, opening);
            // The same holds at the lower limit. With an opening of 1, eight notches out reach
            // about 0.47 and come back exactly, while twenty would pass 0.15. An opening of 0.068
            // starts below the limit, so no count is compared for it.
            if (opening * std::pow(1.1f, -float(notches)) >= PIN_MIN_WHEEL_ZOOM) {
                EXPECT_EQ(z, opening) << opening << " out and in " << notches;
            }
        }
    }
}

// A pin that fits is moved by no more than it sticks out: 945 high, it can start at 1040 - 945 =
// 95 at the lowest. One that is too large for the work area is left where it is, unlike in
// pin_initial_position, which puts it at the top or left edge; otherwise a large pin would jump
// away while being zoomed.
TEST(PinGeometry, AResizedPinMovesInsideTheWorkAreaWhereItFits) {
    const RECT work{0, 0, 1920, 1040};
    struct Case {
        RECT window;
        POINT want;
    };
    const Case cases[] = {
        {{300, 320, 1560, 1265}, {300, 95}},       // past the bottom: moved up
        {{1500, 100, 2100, 400}, {1320, 100}},     // past the right: moved left
        {{-30, -10, 170, 90}, {0, 0}},             // past the top-left: moved in
        {{100, 100, 500, 400}, {100, 100}},        // inside: stays
        {{100, 484, 149, 1421}, {100, 103}},       // a tall pin
        {{100, 300, 300, 1500}, {100, 300}},       // taller than the work area: left where it is
        {{1800, 300, 3900, 500}, {1800, 300}},     // wider than the work area: left where it is
    };
    for (const Case& c : cases) {
        const POINT got = pin_keep_in_work_area(c.window, work);
        EXPECT_EQ(got.x, c.want.x) << c.window.left << "," << c.window.top;
        EXPECT_EQ(got.y, c.want.y) << c.window.left << "," << c.window.top;
    }
}

// Red and blue change places and both alphas, 77 and 0, become 255. The way back restores the
// colours but not the original alpha, so what is copied from a pin is opaque. The state is filled
// by hand, so no window is needed.
TEST(PinGeometry, PixelsSwapToBgraOpaqueAndBack) {
    RgbaImage img(2, 1, {1, 2, 3, 77, 250, 128, 0, 0});
    const auto bgra = rgba_to_pin_pixels(img);
    EXPECT_EQ(bgra, (std::vector<std::uint8_t>{3, 2, 1, 255, 0, 128, 250, 255}));
    PinState s;
    s.pixels = bgra;
    s.width = 2;
    s.height = 1;
    EXPECT_EQ(pin_pixels_to_rgba(s).pixels, (std::vector<std::uint8_t>{1, 2, 3, 255, 250, 128, 0, 255}));
}

TEST_F(PinWindows, OpensNearThePointerOnTopAndPaintsThePicture) {
    HWND pin = open_pin_at(solid(200, 150, 10, 200, 30), {700, 500});
    ASSERT_TRUE(pin);
    EXPECT_TRUE(is_window_of_class(pin, "quillcast_pin"));
    EXPECT_EQ(window_title(pin), "Quillcast pin");
    EXPECT_TRUE(IsWindowVisible(pin));
    const LONG_PTR ex = GetWindowLongPtrW(pin, GWL_EXSTYLE);
    EXPECT_TRUE(ex & WS_EX_TOPMOST);
    EXPECT_TRUE(ex & WS_EX_TOOLWINDOW);
    const RECT r = window_rect(pin);
    // 200 x 150 at zoom 1 (well under 55% of the screen): 202 x 152, centred on x 700, top 40 above.
    EXPECT_EQ(r.left, 700 - 101);
    EXPECT_EQ(r.top, 460);
    EXPECT_EQ(r.right - r.left, 202);
    EXPECT_EQ(r.bottom - r.top, 152);
    const PinState* s = pin_state_of(pin);
    ASSERT_TRUE(s);
    EXPECT_FLOAT_EQ(s->zoom, 1.0f);
    EXPECT_EQ(s->border_color, current_palette().accent);
    EXPECT_EQ(s->pixels[3], 255);

    // The client area is the whole window: the picture at (1, 1), the accent border around it.
    UpdateWindow(pin);
    HDC screen = GetDC(nullptr);
    const COLORREF accent = s->border_color;
    const bool painted = test::wait_until(
        [&] {
            // The colours are read from the screen, so this also shows that nothing covers the
            // pin. The right and bottom of a window rectangle lie one past its last pixel, hence
            // the -1, and the exact edge pixels are tested because the border is one pixel thick.
            return GetPixel(screen, r.left + 50, r.top + 50) == RGB(10, 200, 30) &&
                   GetPixel(screen, r.left, r.top + 70) == accent && GetPixel(screen, r.right - 1, r.top + 70) == accent &&
                   GetPixel(screen, r.left + 70, r.bottom - 1) == accent;
        },
        10s);
    ReleaseDC(nullptr, screen);
    EXPECT_TRUE(painted);
}

// An empty picture counts as success without a window, so a caller cannot take a good result as
// proof that a pin exists.
TEST_F(PinWindows, AnEmptyPictureOpensNothing) {
    auto opened = open_pin_window(RgbaImage{}, monitor_at({700, 500}));
    EXPECT_TRUE(opened.has_value());
    EXPECT_TRUE(open_pins().empty());
}

// Refuses the creation of pin windows on this thread, as Windows does when it cannot make one.
LRESULT CALLBACK refuse_pins(int code, WPARAM wp, LPARAM lp) {
    // A nonzero answer to HCBT_CREATEWND makes the system give up the creation, and the creating
    // call returns null.
    if (code == HCBT_CREATEWND) {
        const auto* create = reinterpret_cast<const CBT_CREATEWNDW*>(lp);
        const wchar_t* cls = create->lpcs->lpszClass;
        // A window class may be given as an atom instead of a string. Reading an atom as a pointer
        // would crash, so it is ruled out before the names are compared. Windows of other classes
        // are passed on and created as usual.
        if (!IS_INTRESOURCE(cls) && std::wstring_view(cls) == PIN_WINDOW_CLASS) return 1;
    }
    return CallNextHookEx(nullptr, code, wp, lp);
}

TEST_F(PinWindows, AWindowThatCannotBeCreatedIsAnError) {
    // The hook covers this thread alone, which is the thread open_pin_window creates the window
    // on.
    HHOOK hook = SetWindowsHookExW(WH_CBT, refuse_pins, nullptr, GetCurrentThreadId());
    ASSERT_TRUE(hook);
    auto opened = open_pin_window(solid(200, 150, 1, 2, 3), monitor_at({700, 500}));
    // Removed before the first assertion that can end the test, or later tests on this thread
    // could not open a pin.
    UnhookWindowsHookEx(hook);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().has_context("create pin window")) << opened.error().text();
    EXPECT_TRUE(open_pins().empty());
    EXPECT_FALSE(FindWindowW(PIN_WINDOW_CLASS, nullptr));
}

// The pin answers caption for its inside, and the system's own move loop does the rest. A point 3
// pixels from the left edge answers left instead, which would resize it.
TEST_F(PinWindows, DragInsideMovesThePin) {
    HWND pin = open_pin_at(solid(200, 150, 1, 2, 3), {700, 500});
    ASSERT_TRUE(pin);
    const RECT before = window_rect(pin);
    const POINT inside{before.left + 100, before.top + 76};
    EXPECT_EQ(SendMessageW(pin, WM_NCHITTEST, 0, MAKELPARAM(inside.x, inside.y)), HTCAPTION);
    EXPECT_EQ(SendMessageW(pin, WM_NCHITTEST, 0, MAKELPARAM(before.left + 3, inside.y)), HTLEFT);

    const int sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
    auto abs_move = [&](int x, int y) {
        INPUT in{};
        in.type = INPUT_MOUSE;
        in.mi.dx = LONG((x * 65535 + sw / 2) / (sw - 1));
        in.mi.dy = LONG((y * 65535 + sh / 2) / (sh - 1));
        in.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
        return in;
    };
    auto button = [](DWORD flag) {
        INPUT in{};
        in.type = INPUT_MOUSE;
        in.mi.dwFlags = flag;
        return in;
    };
    // Press, moves and release go in as one batch, so no other input can fall between them. The
    // pin follows the pointer's offset from the press, so the last move, 60 right and 30 down, is
    // the distance it has to travel.
    std::vector<INPUT> inputs = {abs_move(inside.x, inside.y), button(MOUSEEVENTF_LEFTDOWN),
                                 abs_move(inside.x + 20, inside.y + 10), abs_move(inside.x + 60, inside.y + 30),
                                 button(MOUSEEVENTF_LEFTUP)};
    SendInput(UINT(inputs.size()), inputs.data(), sizeof(INPUT));
    EXPECT_TRUE(test::wait_until(
        [&] {
            const RECT now = window_rect(pin);
            return now.left == before.left + 60 && now.top == before.top + 30;
        },
        10s))
        << "pin at " << window_rect(pin).left << "," << window_rect(pin).top;
    const RECT after = window_rect(pin);
    // An unchanged width shows that the pin was moved and not resized.
    EXPECT_EQ(after.right - after.left, 202);
}

// The same rules as in the geometry tests, now through the window's messages. The opening size,
// 202 x 102, is above the usual minimum, so the full 60 x 40 applies.
TEST_F(PinWindows, ResizeKeepsAspectMinimumAndDerivesZoom) {
    HWND pin = open_pin_at(solid(200, 100, 9, 9, 9), {700, 500});
    ASSERT_TRUE(pin);
    MINMAXINFO mmi{};
    SendMessageW(pin, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mmi));
    EXPECT_EQ(mmi.ptMinTrackSize.x, 60);
    EXPECT_EQ(mmi.ptMinTrackSize.y, 40);

    // A height of 150 gives a width of 297, so the right edge moves from 110 to 397. TRUE tells
    // the system that the message was handled.
    RECT sizing{100, 100, 110, 250};
    EXPECT_EQ(SendMessageW(pin, WM_SIZING, WMSZ_BOTTOM, reinterpret_cast<LPARAM>(&sizing)), TRUE);
    EXPECT_EQ(sizing.right, 100 + LONG(std::trunc(202.0 / 102.0 * 150)));
    RECT corner{100, 100, 400, 120};
    SendMessageW(pin, WM_SIZING, WMSZ_BOTTOMRIGHT, reinterpret_cast<LPARAM>(&corner));
    EXPECT_EQ(corner.bottom, 100 + LONG(std::trunc(300 / (202.0 / 102.0))));

    // A new width gives zoom (width - 2) / picture width.
    SetWindowPos(pin, nullptr, 0, 0, 302, 152, SWP_NOMOVE | SWP_NOZORDER);
    EXPECT_FLOAT_EQ(pin_state_of(pin)->zoom, 300.0f / 200.0f);
    // This asks for less than the minimum height, and the system may grant another size. The zoom
    // is therefore checked against the width the window really got.
    SetWindowPos(pin, nullptr, 0, 0, 62, 32, SWP_NOMOVE | SWP_NOZORDER);
    const RECT small = window_rect(pin);
    EXPECT_FLOAT_EQ(pin_state_of(pin)->zoom, float(small.right - small.left - 2) / 200.0f);
}

// The helper below keeps its own count of levels and works out the expected window from it, so
// each step is checked against an independent model and not against the pin's previous state.
TEST_F(PinWindows, WheelZoomResizesAndStaysInStep) {
    HWND pin = open_pin_at(solid(200, 150, 50, 60, 70), {700, 500});
    ASSERT_TRUE(pin);
    const RECT start = window_rect(pin);
    MONITORINFO mi{sizeof mi};
    ASSERT_TRUE(GetMonitorInfoW(monitor_at({700, 500}), &mi));
    int level = 0;
    // The delta is signed but travels in an unsigned high word; going through short keeps the sign
    // of a notch down.
    const auto wheel = [&](int delta) {
        SendMessageW(pin, WM_MOUSEWHEEL, MAKEWPARAM(0, WORD(short(delta))), MAKELPARAM(start.left + 50, start.top + 50));
    };
    // `notches` whole notches, sent as one message of `delta` (by default the notches' own).
    auto step = [&](int notches, std::optional<int> delta = std::nullopt) {
        wheel(delta.value_or(notches * 120));
        // One level a notch, clamped; the window takes trunc(picture * zoom) + 2.
        const float top = 4.0f;
        // The count may go one level past the limit: 1.1^14 is 3.80, still below 4, so it rises to
        // 15, where 1.1^15 = 4.18 is capped to 4. The first notch down from there gives 14, the
        // highest level below the limit.
        for (int i = 0; i < std::abs(notches); ++i) {
            if (notches > 0 && std::pow(1.1, level) < top) ++level;
            // Down from the limit: the highest level below it.
            if (notches < 0)
                level = (std::pow(1.1, level) > top ? int(std::floor(std::log(top) / std::log(1.1))) + 1 : level) - 1;
        }
        const float next = std::min(float(std::pow(1.1, level)), top);
        // At level 1 this is 200 x 1.1 + 2 = 222 by 150 x 1.1 + 2 = 167.
        const LONG w = LONG(std::trunc(200.0 * double(next))) + 2, h = LONG(std::trunc(150.0 * double(next))) + 2;
        const RECT r = window_rect(pin);
        EXPECT_EQ(r.right - r.left, w) << "zoom " << next;
        EXPECT_EQ(r.bottom - r.top, h) << "zoom " << next;
        EXPECT_NEAR(pin_state_of(pin)->zoom, next, 1e-5f * next);
        // The top-left corner stays while the pin fits there; otherwise it moves in.
        if (start.left + w <= mi.rcWork.right) {
            EXPECT_EQ(r.left, start.left) << "zoom " << next;
        }
        if (start.top + h <= mi.rcWork.bottom) {
            EXPECT_EQ(r.top, start.top) << "zoom " << next;
        }
        EXPECT_GE(r.left, mi.rcWork.left);
        EXPECT_GE(r.top, mi.rcWork.top);
        EXPECT_LE(r.right, mi.rcWork.right) << "zoom " << next;
        EXPECT_LE(r.bottom, mi.rcWork.bottom) << "zoom " << next;
    };
    step(1);
    step(-1);
    // A touchpad's small parts add up to a notch before the zoom moves.
    for (int i = 0; i < 14; ++i) step(0, 8);
    // Fourteen parts of 8 make 112 and leave the zoom alone; this one reaches 120 and completes
    // the notch. The next two, -3 and -117, make -120 and step back, so parts also add up
    // downwards.
    step(1, 8);
    step(0, -3);
    step(-1, -117);
    // Six notches in one message must move six levels. The twenty single ones after it run into
    // the limit, where the width is 200 x 4 + 2 = 802.
    step(6);
    for (int i = 0; i < 20; ++i) step(1);
    EXPECT_FLOAT_EQ(pin_state_of(pin)->zoom, 4.0f);
    EXPECT_EQ(window_rect(pin).right - window_rect(pin).left, 802);
    step(-1);
}

TEST_F(PinWindows, NotchesInAndOutReturnTheOpeningSizeAndTheZoomedPinStaysInTheWorkArea) {
    struct Case {
        std::uint32_t width, height;
        POINT pointer;
        int notches;
    };
    // A landscape pin low on the screen, and a tall one (a scrolling capture) near the middle.
    for (const Case c : {Case{400, 300, {700, 400}, 12}, Case{100, 2000, {700, 524}, 5}}) {
        HWND pin = open_pin_at(solid(c.width, c.height, 90, 80, 70), c.pointer);
        ASSERT_TRUE(pin);
        const RECT opened = window_rect(pin);
        MONITORINFO mi{sizeof mi};
        ASSERT_TRUE(GetMonitorInfoW(monitor_at(c.pointer), &mi));
        // The pin may move at each step, so its position is read again for the message, and the
        // bounds are checked after every notch to catch a pin that leaves the work area for just
        // one step.
        const auto wheel = [&](int delta) {
            const RECT r = window_rect(pin);
            SendMessageW(pin, WM_MOUSEWHEEL, MAKEWPARAM(0, WORD(short(delta))), MAKELPARAM(r.left + 5, r.top + 5));
            const RECT now = window_rect(pin);
            EXPECT_GE(now.top, mi.rcWork.top);
            EXPECT_LE(now.bottom, mi.rcWork.bottom) << c.width << "x" << c.height;
            EXPECT_GE(now.left, mi.rcWork.left);
            EXPECT_LE(now.right, mi.rcWork.right);
        };
        for (int i = 0; i < c.notches; ++i) wheel(120);
        const RECT zoomed = window_rect(pin);
        // The pin did grow past where it opened, and was moved up to stay on the screen.
        EXPECT_GT(opened.top + (zoomed.bottom - zoomed.top), mi.rcWork.bottom) << c.width << "x" << c.height;
        for (int i = 0; i < c.notches; ++i) wheel(-120);
        const RECT back = window_rect(pin);
        EXPECT_EQ(back.right - back.left, opened.right - opened.left) << c.width << "x" << c.height;
        EXPECT_EQ(back.bottom - back.top, opened.bottom - opened.top) << c.width << "x" << c.height;
        // Equal as floats, not merely close: a small drift would add up over repeated zooming in
        // and out.
        EXPECT_EQ(pin_state_of(pin)->zoom, pin_state_of(pin)->opening_zoom);
        DestroyWindow(pin);
    }
}

TEST_F(PinWindows, ATallCaptureZoomsBackToTheSizeItOpenedWith) {
    // As tall as a long scrolling capture: it opens far below the wheel's usual lower bound.
    HWND pin = open_pin_at(solid(1026, 8606, 200, 200, 200), {700, 500});
    ASSERT_TRUE(pin);
    const RECT opened = window_rect(pin);
    const float opening = pin_state_of(pin)->zoom;
    // Makes sure the picture really opens below the usual limit. With a work height of 1040, for
    // example, the zoom is 572 / 8606, about 0.066, well under 0.15.
    ASSERT_LT(opening, PIN_MIN_WHEEL_ZOOM);
    const auto wheel = [&](int delta) {
        SendMessageW(pin, WM_MOUSEWHEEL, MAKEWPARAM(0, WORD(short(delta))), MAKELPARAM(opened.left + 20, opened.top + 20));
    };
    wheel(-120);  // "zoom out" at the opening size keeps it
    EXPECT_EQ(window_rect(pin).bottom - window_rect(pin).top, opened.bottom - opened.top);
    wheel(120);
    wheel(120);
    EXPECT_GT(window_rect(pin).bottom - window_rect(pin).top, opened.bottom - opened.top);
    // Two notches back would be enough; the other two have to be absorbed, because the opening
    // zoom is the floor for such a pin.
    for (int i = 0; i < 4; ++i) wheel(-120);
    EXPECT_EQ(window_rect(pin).bottom - window_rect(pin).top, opened.bottom - opened.top);
    EXPECT_EQ(window_rect(pin).right - window_rect(pin).left, opened.right - opened.left);
}

// On each axis the minimum is the smaller of the usual one, 60 or 40, and the opening size, but at
// least 1. An opening of 31 x 596 gives 31 x 40, since a minimum width of 60 would not let the
// window have the size it opened with.
TEST(PinGeometry, MinimumTrackSizeNeverExceedsTheOpeningSize) {
    struct Case {
        SIZE opening, want;
    };
    for (const Case c : {Case{{202, 102}, {60, 40}}, Case{{31, 596}, {31, 40}}, Case{{500, 20}, {60, 20}},
                         Case{{0, 0}, {1, 1}}}) {
        const SIZE got = pin_min_track_size(c.opening);
        EXPECT_EQ(got.cx, c.want.cx) << c.opening.cx << "x" << c.opening.cy;
        EXPECT_EQ(got.cy, c.want.cy) << c.opening.cx << "x" << c.opening.cy;
    }
}

TEST_F(PinWindows, ACaptureNarrowerThanTheMinimumWidthZoomsBackAndStaysInTheWorkArea) {
    // A long scrolling capture opens narrower than the usual minimum width; a window forced
    // to that width would force a larger zoom and grow past the screen.
    const POINT at{700, 360};
    HWND pin = open_pin_at(solid(500, 10200, 200, 200, 200), at);
    ASSERT_TRUE(pin);
    const RECT opened = window_rect(pin);
    // The case needs a pin narrower than the usual minimum. With a work height of 1040 the zoom is
    // 572 / 10200, about 0.056, and the window 28 + 2 = 30 wide.
    ASSERT_LT(opened.right - opened.left, PIN_MIN_TRACK_WIDTH);
    MONITORINFO mi{sizeof mi};
    ASSERT_TRUE(GetMonitorInfoW(monitor_at(at), &mi));
    const auto wheel = [&](int delta) {
        SendMessageW(pin, WM_MOUSEWHEEL, MAKEWPARAM(0, WORD(short(delta))), MAKELPARAM(opened.left + 5, opened.top + 20));
    };
    const auto same_as_opened = [&] {
        const RECT r = window_rect(pin);
        return r.right - r.left == opened.right - opened.left && r.bottom - r.top == opened.bottom - opened.top;
    };
    for (int i = 0; i < 10; ++i) {
        wheel(-120);
        EXPECT_TRUE(same_as_opened()) << "zoom out " << i;
        EXPECT_LE(window_rect(pin).bottom, mi.rcWork.bottom) << "zoom out " << i;
    }
    for (int i = 0; i < 3; ++i) wheel(120);
    EXPECT_GT(window_rect(pin).bottom - window_rect(pin).top, opened.bottom - opened.top);
    LONG last_height = window_rect(pin).bottom - window_rect(pin).top;
    for (int i = 0; i < 10; ++i) {
        wheel(-120);
        const LONG h = window_rect(pin).bottom - window_rect(pin).top;
        // No notch out may make the window higher than the one before it, as a forced minimum
        // width would.
        EXPECT_LE(h, last_height) << "zoom out " << i;
        last_height = h;
    }
    EXPECT_TRUE(same_as_opened());
    // The band leaves room for a zoom taken from the width in whole pixels: with a picture only
    // some 28 pixels wide, a single pixel is over three percent.
    EXPECT_GE(pin_state_of(pin)->zoom, pin_state_of(pin)->opening_zoom * 0.97f);
    EXPECT_LE(pin_state_of(pin)->zoom, pin_state_of(pin)->opening_zoom * 1.0001f);
}

TEST_F(PinWindows, WheelZoomStopsWhereTheWindowStopsAndKeepsThePictureInProportion) {
    // A tall picture zoomed past the screen's height: the system stops the window at its
    // largest size, and the zoom must stop there too.
    HWND pin = open_pin_at(solid(300, 700, 50, 60, 70), {700, 500});
    ASSERT_TRUE(pin);
    const int screen_h = GetSystemMetrics(SM_CYVIRTUALSCREEN);
    int tallest = 0;
    for (int i = 0; i < 14; ++i) {
        SendMessageW(pin, WM_MOUSEWHEEL, MAKEWPARAM(0, WHEEL_DELTA), MAKELPARAM(710, 510));
        const RECT r = window_rect(pin);
        const float zoom = pin_state_of(pin)->zoom;
        tallest = std::max(tallest, int(r.bottom - r.top));
        // The picture fills the window inside its 1-pixel border in both directions (the
        // zoom follows the window's width, so the height may differ by what a pixel of width is).
        EXPECT_NEAR(double(r.right - r.left - 2), 300.0 * zoom, 1.0) << "step " << i;
        // One pixel of width stands for 700 / 300, about 2.3 pixels of height, and one more is
        // allowed for cutting to whole pixels.
        EXPECT_NEAR(double(r.bottom - r.top - 2), 700.0 * zoom, 700.0 / 300.0 + 1.0) << "step " << i << " zoom " << zoom;
    }
    EXPECT_GT(tallest, screen_h - 200);  // the window did reach the system's limit
    EXPECT_LT(pin_state_of(pin)->zoom, 4.0f);
    // Zooming out from there steps down as usual.
    const float before = pin_state_of(pin)->zoom;
    // The limit must not leave the zoom ahead of the window; if it did, the first notches out
    // would change nothing that can be seen.
    SendMessageW(pin, WM_MOUSEWHEEL, MAKEWPARAM(0, WORD(short(-WHEEL_DELTA))), MAKELPARAM(710, 510));
    EXPECT_LT(pin_state_of(pin)->zoom, before);
    const RECT r = window_rect(pin);
    EXPECT_NEAR(double(r.bottom - r.top - 2), 700.0 * pin_state_of(pin)->zoom, 700.0 / 300.0 + 1.0);
}

namespace {
// The size of a clipboard bitmap and its first stored pixel, which is enough to check a picture of
// one colour.
struct DibInfo {
    LONG width = 0, height = 0;
    std::uint8_t b = 0, g = 0, r = 0;
};
// Gives nothing when the clipboard cannot be opened or holds no bitmap. The handle still belongs
// to the clipboard, so it is unlocked but not freed, and the values are copied out before closing.
std::optional<DibInfo> read_clipboard_dib() {
    if (!OpenClipboard(nullptr)) return std::nullopt;
    std::optional<DibInfo> out;
    if (HANDLE h = GetClipboardData(CF_DIB)) {
        if (auto* bih = static_cast<const BITMAPINFOHEADER*>(GlobalLock(h))) {
            DibInfo d;
            d.width = bih->biWidth;
            // A negative height marks a bitmap stored from the top row down.
            d.height = std::abs(bih->biHeight);
            // The pixels follow the header, after three colour masks of 4 bytes each when the
            // format is BI_BITFIELDS. Which corner comes first depends on the row order, but the
            // test pictures have one colour throughout.
            const auto* bits = reinterpret_cast<const std::uint8_t*>(bih) + bih->biSize +
                               (bih->biCompression == BI_BITFIELDS ? 12 : 0);
            d.b = bits[0];
            d.g = bits[1];
            d.r = bits[2];
            out = d;
            GlobalUnlock(h);
        }
    }
    CloseClipboard();
    return out;
}
}  // namespace

TEST_F(PinWindows, CopyPutsThePictureOnTheClipboardFittedToTheOutputSize) {
    test::reset_app_data();
    clear_config_cache_for_testing();
    HWND pin = open_pin_at(solid(200, 150, 10, 200, 30), {700, 500});
    ASSERT_TRUE(pin);
    pin_run_command(pin, PinCommand::CopyImage);
    auto dib = read_clipboard_dib();
    ASSERT_TRUE(dib.has_value());
    EXPECT_EQ(dib->width, 200);
    EXPECT_EQ(dib->height, 150);
    EXPECT_EQ(dib->r, 10);
    EXPECT_EQ(dib->g, 200);
    EXPECT_EQ(dib->b, 30);
    EXPECT_TRUE(IsWindow(pin));  // the pin stays open

    // The longer edge is fitted to the limit and the other follows: 200 to 100 is a half, so 150
    // becomes 75. The pin is already open, so the setting has to be read when copying and not when
    // opening.
    ASSERT_TRUE(update_config([](Config& c) { c.output_max_edge = 100; }).has_value());
    pin_run_command(pin, PinCommand::CopyImage);
    dib = read_clipboard_dib();
    ASSERT_TRUE(dib.has_value());
    EXPECT_EQ(dib->width, 100);
    EXPECT_EQ(dib->height, 75);
    test::reset_app_data();
    clear_config_cache_for_testing();
}

TEST_F(PinWindows, CopyFailureIsLoggedAndShownAndThePinStays) {
    test::reset_app_data();
    clear_config_cache_for_testing();
    HWND pin = open_pin_at(solid(20, 10, 1, 2, 3), {700, 500});
    ASSERT_TRUE(pin);
    // Another thread holds the clipboard open until told to let go (bounded).
    UniqueHandle held(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    // Two events order the threads: one says that the clipboard is held, the other lets it go.
    UniqueHandle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::atomic<bool> opened{false};
    std::thread holder([&] {
        // The clipboard is opened for a window of this thread, which shuts out the test's own
        // thread until it is closed. It has to be closed on the thread that opened it, so the
        // holder does both.
        HWND owner = CreateWindowExW(0, L"STATIC", L"holder", 0, 0, 0, 1, 1, HWND_MESSAGE, nullptr, nullptr, nullptr);
        opened = OpenClipboard(owner) != FALSE;
        SetEvent(held.get());
        WaitForSingleObject(release.get(), 60000);
        if (opened) CloseClipboard();
        if (owner) DestroyWindow(owner);
    });
    ASSERT_EQ(WaitForSingleObject(held.get(), 30000), WAIT_OBJECT_0);
    EXPECT_TRUE(opened.load());
    // Checks that the clipboard really is blocked; otherwise the copy would succeed and the test
    // would show nothing.
    const BOOL second_open = OpenClipboard(nullptr);
    if (second_open) CloseClipboard();
    EXPECT_FALSE(second_open) << "the clipboard could be opened twice";

    // In place before the command runs, so that the warning box is recorded.
    test::MessageBoxRecorder boxes;
    pin_run_command(pin, PinCommand::CopyImage);
    // Released before the join, which would otherwise last until the holder's wait of 60 seconds
    // runs out.
    SetEvent(release.get());
    holder.join();

    ASSERT_EQ(boxes.count(), 1u);
    EXPECT_EQ(boxes.at(0).owner, pin);
    EXPECT_EQ(boxes.at(0).caption, L"Quillcast");
    EXPECT_TRUE(boxes.at(0).flags & MB_ICONWARNING);
    const std::wstring lead =
        L"The pinned image could not be copied. The pin is still open so you can try again.\n\n";
    EXPECT_EQ(boxes.at(0).text.substr(0, lead.size()), lead);
    // Something has to follow the fixed sentence: the reason for the failure.
    EXPECT_GT(boxes.at(0).text.size(), lead.size());
    // The log names the failure and its reason, as the box does.
    EXPECT_NE(test::read_text(test::local_dir() / L"quillcast.log").find("pinned image clipboard copy failed: "),
              std::string::npos);
    EXPECT_TRUE(IsWindow(pin));
    test::reset_app_data();
}

// Each way of closing is sent to a different pin, and the handle is checked straight after the
// call, so the window has to be gone by the time the message returns.
TEST_F(PinWindows, EscDoubleClickCloseAndOutsideCloseEachCloseOnePin) {
    const RgbaImage img = solid(40, 30, 5, 5, 5);
    HWND a = open_pin_at(img, {300, 300});
    HWND b = open_pin_at(img, {600, 300});
    HWND c = open_pin_at(img, {900, 300});
    HWND d = open_pin_at(img, {1200, 300});
    HWND keep = open_pin_at(img, {1500, 300});
    ASSERT_TRUE(a && b && c && d && keep);
    EXPECT_EQ(open_pins().size(), 5u);

    SendMessageW(a, WM_KEYDOWN, 'A', 0);  // other keys do nothing
    EXPECT_TRUE(IsWindow(a));
    SendMessageW(a, WM_KEYDOWN, VK_ESCAPE, 0);
    EXPECT_FALSE(IsWindow(a));
    SendMessageW(b, WM_NCLBUTTONDBLCLK, HTRIGHT, 0);  // edges included
    EXPECT_FALSE(IsWindow(b));
    pin_run_command(c, PinCommand::Close);
    EXPECT_FALSE(IsWindow(c));
    SendMessageW(d, WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindow(d));
    pin_run_command(keep, PinCommand::None);
    // Closed pins must leave the list as well as the screen, and the command None must leave the
    // last pin alone.
    EXPECT_EQ(open_pins(), std::vector<HWND>{keep});
}

// The command goes to the middle pin, so it has to close the window it was called on as well as
// one opened before it and one after it.
TEST_F(PinWindows, CloseAllFromOnePinClosesEveryPin) {
    HWND first = open_pin_at(solid(40, 30, 1, 1, 1), {300, 300});
    HWND second = open_pin_at(solid(80, 60, 2, 2, 2), {600, 400});
    HWND third = open_pin_at(solid(60, 90, 3, 3, 3), {900, 500});
    ASSERT_TRUE(first && second && third);
    pin_run_command(second, PinCommand::CloseAll);
    EXPECT_FALSE(IsWindow(first));
    EXPECT_FALSE(IsWindow(second));
    EXPECT_FALSE(IsWindow(third));
    EXPECT_TRUE(open_pins().empty());
}

// Each coordinate is a signed 16-bit half of the parameter; read as unsigned, -1500 would become
// 64036. The value -1 stands for the keyboard and gives the centre instead: (100 + 302) / 2 = 201
// and (200 + 352) / 2 = 276.
TEST(PinGeometry, MenuOpensAtThePointerOrForTheMenuKeyAtTheCentre) {
    const RECT w{100, 200, 302, 352};
    const POINT at = pin_menu_point(MAKELPARAM(150, 260), w);
    EXPECT_EQ(at.x, 150);
    EXPECT_EQ(at.y, 260);
    const POINT left = pin_menu_point(MAKELPARAM(WORD(short(-1500)), 40), w);  // a monitor left of the primary
    EXPECT_EQ(left.x, -1500);
    EXPECT_EQ(left.y, 40);
    const POINT key = pin_menu_point(LPARAM(-1), w);
    EXPECT_EQ(key.x, 201);
    EXPECT_EQ(key.y, 276);
}

TEST_F(PinWindows, RightClickInsideOrOnTheBorderOrTheMenuKeyShowsTheMenu) {
    struct Case {
        const char* name;
        POINT offset;   // from the pin's top-left corner
        bool menu_key;  // WM_CONTEXTMENU without a position, as the keyboard's menu key sends it
    } cases[] = {{"inside", {100, 76}, false}, {"left border", {3, 76}, false}, {"menu key", {}, true}};
    for (const auto& c : cases) {
        HWND pin = open_pin_at(solid(200, 150, 7, 7, 7), {700, 500});
        ASSERT_TRUE(pin);
        const RECT r = window_rect(pin);
        // The place where the menu's top-left corner is expected, worked out before any input
        // because the pin is gone by the end of the case.
        const POINT at = c.menu_key ? POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2}
                                    : POINT{r.left + c.offset.x, r.top + c.offset.y};
        // The menu runs its own modal loop on this thread; a helper waits for it to appear,
        // notes where it opened, moves the highlight to the second item ("Close") and presses Return.
        std::atomic<bool> menu_seen{false};
        RECT menu_rect{};
        std::thread chooser([&] {
            HWND menu = nullptr;
            test::wait_without_pumping(
                [&] {
                    // "#32768" is the system's window class for menus.
                    menu = FindWindowW(L"#32768", nullptr);
                    return menu && IsWindowVisible(menu);
                },
                20s);
            if (menu) GetWindowRect(menu, &menu_rect);
            menu_seen = test::choose_menu_item(1, 20s);
        });
        if (c.menu_key) {
            // Posted, not sent, so the call returns at once and the menu opens during the bounded
            // wait below.
            PostMessageW(pin, WM_CONTEXTMENU, WPARAM(pin), LPARAM(-1));
        } else {
            // Real input: the system decides which messages the pin gets.
            EXPECT_TRUE(test::move_pointer(at.x, at.y)) << c.name;
            EXPECT_TRUE(test::mouse_button_at(at.x, at.y, MOUSEEVENTF_RIGHTDOWN)) << c.name;
            EXPECT_TRUE(test::mouse_button_at(at.x, at.y, MOUSEEVENTF_RIGHTUP)) << c.name;
        }
        const bool closed = test::wait_until([&] { return !IsWindow(pin); }, 30s);
        // The join comes before menu_rect is read, since the helper writes it without any other
        // protection.
        chooser.join();
        EXPECT_TRUE(menu_seen.load()) << c.name;
        EXPECT_TRUE(closed) << c.name;
        EXPECT_EQ(menu_rect.left, at.x) << c.name;
        EXPECT_EQ(menu_rect.top, at.y) << c.name;
        // If the menu did not close the pin, it is removed here so that the next case starts
        // without it.
        if (IsWindow(pin)) DestroyWindow(pin);
    }
}

// --- on the two-monitor display (ctest's test_pin_two_monitors) ---

class TwoMonitorsPin : public PinWindows {};

// The monitor given by the caller decides where the pin opens and how large it is; the pointer
// only chooses the spot on it. With the pointer on the other monitor, the limits in
// pin_initial_position bring the pin into the second work area.
TEST_F(TwoMonitorsPin, OpensOnTheCapturesMonitorNearThePointer) {
    auto monitors = test::two_monitors();
    ASSERT_TRUE(monitors.has_value()) << "not the two-monitor display: run under tools/winerun --two-monitors";
    const RgbaImage img = solid(400, 300, 20, 40, 60);
    const SIZE size = pin_window_size(400, 300, pin_initial_zoom(400, 300, monitors->second_work));
    struct Case {
        const char* name;
        POINT pointer;
    } cases[] = {{"pointer on the capture's monitor", {2600, 700}}, {"pointer on the other monitor", {400, 400}}};
    for (const auto& c : cases) {
        // open_pin_at does not serve here: it passes the monitor under the pointer, and its
        // absolute coordinates span the primary screen alone.
        ASSERT_TRUE(test::move_pointer(c.pointer.x, c.pointer.y)) << c.name;
        const std::vector<HWND> before = open_pins();
        ASSERT_TRUE(open_pin_window(img, monitors->second).has_value()) << c.name;
        const std::vector<HWND> after = open_pins();
        ASSERT_EQ(after.size(), before.size() + 1) << c.name;
        const RECT r = window_rect(after.back());
        const POINT want = pin_initial_position(size, c.pointer, monitors->second_work);
        EXPECT_EQ(r.left, want.x) << c.name;
        EXPECT_EQ(r.top, want.y) << c.name;
        EXPECT_EQ(r.right - r.left, size.cx) << c.name;
        EXPECT_GE(r.left, monitors->second_work.left) << c.name;
        EXPECT_LE(r.bottom, monitors->second_work.bottom) << c.name;
    }
}
