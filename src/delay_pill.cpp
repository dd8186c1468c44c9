/*
 * Shows a small topmost window that counts down the seconds before a capture, and reports whether
 * the wait ran out or was cancelled. run_delay_countdown drives it on the calling thread: each
 * pass looks at the clock, then Esc, then the thread's waiting messages. The loop rewrites the
 * text in a DelayPillState and the window procedure reads it when painting, both on that one
 * thread, so no lock is needed. The state must outlive the window, which fixes the order of the
 * teardown.
 */
#include "delay_pill.h"

#include "modal_loop.h"
#include "overlay.h"
#include "window.h"

#include <atomic>
#include <cmath>
#include <memory>
#include <optional>

namespace qc {

std::wstring delay_pill_text(std::uint32_t seconds_left) {
    if (seconds_left == 1) return L"Capturing in 1 second\u2026  Esc to cancel";
    return L"Capturing in " + std::to_wstring(seconds_left) + L" seconds\u2026  Esc to cancel";
}

std::uint32_t delay_seconds_left(double remaining_seconds) noexcept {
    const float up = std::ceil(static_cast<float>(remaining_seconds));
    // The negated test also catches NaN, which, like a negative value, must not reach the unsigned
    // cast.
    if (!(up >= 1.0f)) return 1;
    return static_cast<std::uint32_t>(up);
}

// Adding work.left keeps the pill on its monitor when coordinates are negative: a work area from
// -1920 to 0 and a 300 pixel pill give left = -1920 + 810 = -1110.
RECT delay_pill_rect(const RECT& work, float scale) noexcept {
    const int width = scaled_px(DELAY_PILL_WIDTH, scale), height = scaled_px(DELAY_PILL_HEIGHT, scale);
    const int left = work.left + ((work.right - work.left) - width) / 2;
    const int top = work.top + scaled_px(40, scale);
    return RECT{left, top, left + width, top + height};
}

namespace {

// The state belongs to run_delay_countdown; the window lets it go at WM_NCDESTROY.
LRESULT delay_pill_message(HWND hwnd, DelayPillState& s, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
        // WM_PAINT fills the whole client area, so erasing first would only add flicker.
        case WM_ERASEBKGND: return 1;
        case WM_PAINT: {
            PAINTSTRUCT ps;
            HDC dc = BeginPaint(hwnd, &ps);
            RECT r{0, 0, s.width, s.height};
            fill_solid(dc, r, s.palette.raised_bg);
            SetBkMode(dc, TRANSPARENT);
            {
                const Selected font(dc, s.font.get());
                SetTextColor(dc, s.palette.text);
                DrawTextW(dc, s.text.c_str(), static_cast<int>(s.text.size()), &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
            }
            EndPaint(hwnd, &ps);
            return 0;
        }
        default: return DefWindowProcW(hwnd, msg, wp, lp);
    }
}

std::atomic<Clock*> TEST_CLOCK{nullptr};

Clock& countdown_clock() noexcept {
    Clock* c = TEST_CLOCK.load();
    return c ? *c : real_clock();
}

// Dispatches every waiting message of the thread. A WM_QUIT is taken aside (its
// code returned) so the caller can end and post it again for the outer loop.
std::optional<WPARAM> pump_waiting(std::optional<WPARAM> quit) {
    MSG msg;
    // The null window filter takes messages for every window of this thread, so the others keep
    // responding during the countdown.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            quit = msg.wParam;
            continue;
        }
        DispatchMessageW(&msg);
    }
    return quit;
}

}  // namespace

// A countdown picks its clock once at the start and holds a reference, so the clock set here must
// outlive any countdown begun with it.
void set_delay_countdown_clock_for_testing(Clock* clock) noexcept { TEST_CLOCK.store(clock); }

// Blocks until the end: true at the deadline, false on Esc or WM_QUIT, an error if the window
// cannot be made.
Result<bool> run_delay_countdown(std::uint32_t delay_secs) {
    Clock& clock = countdown_clock();
    auto state = std::make_unique<DelayPillState>();
    state->palette = current_palette();
    HINSTANCE module =
        QC_TRY(register_window_class(DELAY_PILL_CLASS, borrowing_window_proc<DelayPillState, delay_pill_message>));

    const std::uint32_t delay = normalize_delay_secs(delay_secs);
    state->text = delay_pill_text(delay);
    POINT cursor{0, 0};
    if (!GetCursorPos(&cursor)) cursor = POINT{0, 0};
    MONITORINFO info{};
    info.cbSize = sizeof info;
    RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    const HMONITOR monitor = MonitorFromPoint(cursor, MONITOR_DEFAULTTONEAREST);
    if (GetMonitorInfoW(monitor, &info)) work = info.rcWork;
    const float scale = monitor_dpi_scale(monitor);
    state->font.reset(create_ui_font(scaled_px(15, scale), 500));
    const RECT place = delay_pill_rect(work, scale);
    state->width = place.right - place.left;
    state->height = place.bottom - place.top;

    HWND hwnd = create_borrowing_window(*state, WindowParams{.ex_style = WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW | WS_EX_TOPMOST,
                                                             .class_name = DELAY_PILL_CLASS,
                                                             .title = L"Quillcast",
                                                             .style = WS_POPUP,
                                                             .x = place.left,
                                                             .y = place.top,
                                                             .width = state->width,
                                                             .height = state->height,
                                                             .instance = module});
    if (!hwnd) return fail_last("create delay pill window");
    exclude_from_capture(hwnd);
    // Shown without activation: a window created visible can still be made the foreground one.
    ShowWindow(hwnd, SW_SHOWNOACTIVATE);

    // Forget an Esc pressed before the countdown: only a press from now on cancels it.
    (void)GetAsyncKeyState(VK_ESCAPE);
    // One fixed deadline keeps late wake-ups from Sleep from adding up. The cast makes the product
    // 64-bit.
    const std::int64_t deadline = clock.now() + std::int64_t(delay) * TICKS_PER_SECOND;
    std::uint32_t shown = delay;
    bool completed = false;
    std::optional<WPARAM> quit;
    for (;;) {
        const std::int64_t now = clock.now();
        if (now >= deadline) {
            completed = true;
            break;
        }
        // Down now, or pressed since the last look: a tap shorter than one pass counts too.
        if (GetAsyncKeyState(VK_ESCAPE) & 0x8001) break;
        const std::uint32_t left = delay_seconds_left(double(deadline - now) / TICKS_PER_SECOND);
        if (left != shown) {
            shown = left;
            state->text = delay_pill_text(left);
            InvalidateRect(hwnd, nullptr, FALSE);
        }
        quit = pump_waiting(quit);
        // The resident is quitting: the countdown ends as cancelled.
        if (quit) break;
        Sleep(50);
    }

    DestroyWindow(hwnd);
    // Handing in the earlier quit code keeps it if no new WM_QUIT turns up.
    quit = pump_waiting(quit);
    state.reset();
    // Posted only after the last pump, which would otherwise take the message out again.
    if (quit) pass_quit_on(*quit);
    return completed;
}

}  // namespace qc
