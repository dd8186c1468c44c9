/*
 * Builds, paints and runs the small window that shows a recording's progress and lets the user end
 * it. create fills the state, scales it to the monitor, then opens a window whose messages reach
 * pill_message with that same state, borrowed rather than copied. A timer drives it from there:
 * each tick either repaints the elapsed time or, once the shared stop flag is up, destroys the
 * window. Button and hotkey also just destroy the window and raise no flag here, so ending the
 * recording is left to whoever watches the window.
 */
#include "record_pill.h"

#include "clock.h"
#include "gdi.h"
#include "window.h"

#include <windowsx.h>

#include <cstdio>

namespace qc {

// On a work area 1920 wide with its bottom at 1040, scale 1 gives x = (1920 - 260) / 2 = 830 and y
// = 976. The pill is 40 high, which leaves 24 pixels free beneath it.
POINT recording_pill_position(const RECT& work, float scale) noexcept {
    const int width = work.right - work.left;
    return POINT{work.left + (width - scaled_px(260, scale)) / 2, work.bottom - scaled_px(64, scale)};
}

// The scale is stored before the fonts are made because create_recording_pill_fonts reads it from
// the state.
void recording_pill_apply_scale(RecordingPillState& s, float scale) {
    auto t = [scale](int k) { return scaled_px(float(k), scale); };
    s.scale = scale;
    s.width = t(260);
    s.height = t(40);
    s.button = RECT{t(100), t(7), t(154), t(33)};
    create_recording_pill_fonts(s);
}

bool recording_pill_in_button(const RECT& button, POINT p) noexcept {
    return p.x >= button.left && p.x < button.right && p.y >= button.top && p.y < button.bottom;
}

// 3725 seconds give "62:05".
std::string recording_pill_clock_text(std::uint64_t seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%02llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                  static_cast<unsigned long long>(seconds % 60));
    return text;
}

// The order matters: paint matches its colours to these entries by index. The font handles still
// belong to the state, so the list must not outlive them.
std::vector<RecordingPillText> recording_pill_texts(const RecordingPillState& s, std::uint64_t seconds) {
    const int h = s.height;
    const UINT line = DT_SINGLELINE | DT_VCENTER;
    return {
        {s.bold_font.get(), RECT{scaled_px(32, s.scale), 0, s.button.left - scaled_px(4, s.scale), h},
         recording_pill_clock_text(seconds), line | DT_LEFT},
        {s.font.get(), s.button, "Stop", line | DT_CENTER},
        {s.font.get(), RECT{s.button.right + scaled_px(8, s.scale), 0, s.width - scaled_px(8, s.scale), h}, "Ctrl+Shift+R",
         line},
    };
}

void create_recording_pill_fonts(RecordingPillState& s) {
    s.bold_font.reset(create_ui_font(scaled_px(16, s.scale), 600));
    s.font.reset(create_ui_font(scaled_px(13, s.scale), 400));
}

namespace {

void paint(HWND hwnd, const RecordingPillState& s) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    if (!dc) return;
    SetBkMode(dc, TRANSPARENT);
    const int h = s.height;
    fill_solid(dc, RECT{0, 0, s.width, h}, s.palette.raised_bg);
    auto t = [&s](int k) { return scaled_px(float(k), s.scale); };
    // At scale 1 this is a 10 by 10 square, from y 15 to 25 of the 40.
    fill_solid(dc, RECT{t(14), h / 2 - t(5), t(24), h / 2 + t(5)}, RGB(0xEF, 0x44, 0x44));
    // Read afresh at each paint, so a late or skipped tick never makes the clock drift.
    const std::uint64_t secs = s.shared->seconds_recorded(real_clock().now());
    fill_solid(dc, s.button, s.hover ? s.palette.accent : s.palette.surface);
    const COLORREF colours[] = {s.palette.text, s.hover ? s.palette.on_accent : s.palette.text, s.palette.text_subtle};
    const std::vector<RecordingPillText> texts = recording_pill_texts(s, secs);
    for (std::size_t i = 0; i < texts.size(); ++i)
        draw_text(dc, texts[i].font, colours[i], texts[i].box, texts[i].text, texts[i].format);
    EndPaint(hwnd, &ps);
}

LRESULT pill_message(HWND hwnd, RecordingPillState& s, UINT msg, WPARAM wparam, LPARAM lparam) {
    switch (msg) {
    case WM_ERASEBKGND:
        // Claims the erase as done: paint fills the whole client area itself, and erasing first
        // would flicker.
        return 1;
    case WM_MOUSEACTIVATE:
        return MA_NOACTIVATE;
    case WM_NCHITTEST: {
        // The hit test comes in screen coordinates, which can be negative on a monitor left of or
        // above the primary one.
        POINT p{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)};
        ScreenToClient(hwnd, &p);
        // The button takes clicks; anywhere else drags the pill.
        if (recording_pill_in_button(s.button, p)) return DefWindowProcW(hwnd, msg, wparam, lparam);
        return HTCAPTION;
    }
    case WM_MOUSEMOVE: {
        const bool over = recording_pill_in_button(s.button, POINT{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)});
        if (over != s.hover) {
            s.hover = over;
            InvalidateRect(hwnd, nullptr, FALSE);
        }
        return 0;
    }
    case WM_TIMER:
        // Polled here because only the thread that created a window may destroy it.
        if (s.shared->stop.cancelled()) DestroyWindow(hwnd);
        else InvalidateRect(hwnd, nullptr, FALSE);
        return 0;
    // Needs no position test: off the button the hit test answers HTCAPTION, so releases there
    // arrive as non-client messages.
    case WM_LBUTTONUP:
    case WM_HOTKEY:
        DestroyWindow(hwnd);
        return 0;
    case WM_DESTROY:
        KillTimer(hwnd, RECORDING_PILL_TIMER);
        UnregisterHotKey(hwnd, RECORDING_PILL_HOTKEY);
        return 0;
    case WM_PAINT:
        paint(hwnd, s);
        return 0;
    }
    // WM_CLOSE ends up here too; the default handling destroys the window, so WM_DESTROY still
    // cleans up.
    return DefWindowProcW(hwnd, msg, wparam, lparam);
}

}  // namespace

// The window goes before the state it borrows.
RecordingPill::~RecordingPill() { close_quietly(); }

// May be called repeatedly. DestroyWindow runs WM_DESTROY through pill_message before it returns,
// so state_ must still exist here.
void RecordingPill::close_quietly() noexcept {
    if (alive()) {
        DestroyWindow(hwnd_);
    }
    hwnd_ = nullptr;
}

Result<std::unique_ptr<RecordingPill>> RecordingPill::create(RecordingSharedPtr shared, const RecordingTarget& target) {
    auto pill = std::unique_ptr<RecordingPill>(new RecordingPill());
    auto state = std::make_unique<RecordingPillState>();
    state->shared = std::move(shared);
    state->palette = current_palette();
    pill->state_ = std::move(state);

    const HINSTANCE module =
        QC_TRY(register_window_class(RECORDING_PILL_CLASS, borrowing_window_proc<RecordingPillState, pill_message>,
                                     CS_HREDRAW | CS_VREDRAW, IDC_ARROW));

    HMONITOR monitor = nullptr;
    HWND recorded = nullptr;
    if (const auto* r = std::get_if<RecordingTarget::Region>(&target.target)) {
        monitor = r->monitor;
    } else {
        recorded = std::get<RecordingTarget::Window>(target.target).hwnd;
        // Falls back to the primary monitor when the window lies on none.
        monitor = MonitorFromWindow(recorded, MONITOR_DEFAULTTOPRIMARY);
    }
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    GetMonitorInfoW(monitor, &mi);
    // Must precede the position and the window, which take their scale and size from the state.
    recording_pill_apply_scale(*pill->state_, monitor_dpi_scale(monitor));
    const POINT at = recording_pill_position(mi.rcWork, pill->state_->scale);
    pill->hwnd_ = create_borrowing_window(*pill->state_,
                                          WindowParams{.ex_style = WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW | WS_EX_TOPMOST,
                                                       .class_name = RECORDING_PILL_CLASS,
                                                       .title = L"Recording",
                                                       .style = WS_POPUP,
                                                       .x = at.x,
                                                       .y = at.y,
                                                       .width = pill->state_->width,
                                                       .height = pill->state_->height,
                                                       .instance = module});
    if (!pill->hwnd_) return fail_last("CreateWindowExW");
    // Shown without activation: created visible, it can become the active window when no
    // other is (Wine does so despite WS_EX_NOACTIVATE), and the pill must never take the focus.
    ShowWindow(pill->hwnd_, SW_SHOWNOACTIVATE);
    exclude_from_capture(pill->hwnd_);
    // Another program may own the chord; the Stop button still works then.
    (void)RegisterHotKey(pill->hwnd_, RECORDING_PILL_HOTKEY, MOD_CONTROL | MOD_SHIFT | MOD_NOREPEAT, 'R');
    // A region target leaves this null, and the foreground stays as it is.
    if (recorded) SetForegroundWindow(recorded);
    SetTimer(pill->hwnd_, RECORDING_PILL_TIMER, RECORDING_PILL_TICK_MS, nullptr);
    return pill;
}

}  // namespace qc
