#include "record_pill.h"

#include "clock.h"
#include "gdi.h"
#include "window.h"

#include <windowsx.h>

#include <cstdio>

namespace qc {

POINT recording_pill_position(const RECT& work) noexcept {
    const int width = work.right - work.left;
    return POINT{work.left + (width - 260) / 2, work.bottom - 64};
}

bool recording_pill_in_button(const RECT& button, POINT p) noexcept {
    return p.x >= button.left && p.x < button.right && p.y >= button.top && p.y < button.bottom;
}

std::string recording_pill_clock_text(std::uint64_t seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%02llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                  static_cast<unsigned long long>(seconds % 60));
    return text;
}

std::vector<RecordingPillText> recording_pill_texts(const RecordingPillState& s, std::uint64_t seconds) {
    const int h = s.height;
    const UINT line = DT_SINGLELINE | DT_VCENTER;
    return {
        {s.bold_font, RECT{34, 0, s.button.left - 4, h}, recording_pill_clock_text(seconds), line | DT_LEFT},
        {s.font, s.button, "Stop", line | DT_CENTER},
        {s.font, RECT{s.button.right + 8, 0, s.width - 8, h}, "Ctrl+Shift+R", line},
    };
}

void create_recording_pill_fonts(RecordingPillState& s) {
    s.bold_font = CreateFontW(-16, 0, 0, 0, 600, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                              CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, L"Segoe UI");
    s.font = CreateFontW(-13, 0, 0, 0, 400, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                         CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, L"Segoe UI");
}

namespace {

RecordingPillState* state_of(HWND hwnd) noexcept {
    return reinterpret_cast<RecordingPillState*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}

void paint(HWND hwnd, const RecordingPillState& s) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    if (!dc) return;
    SetBkMode(dc, TRANSPARENT);
    const int h = s.height;
    fill_solid(dc, RECT{0, 0, s.width, h}, s.palette.raised_bg);
    fill_solid(dc, RECT{14, h / 2 - 5, 24, h / 2 + 5}, RGB(0xEF, 0x44, 0x44));
    const std::uint64_t secs = s.shared->seconds_recorded(real_clock().now());
    fill_solid(dc, s.button, s.hover ? s.palette.accent : s.palette.surface);
    const COLORREF colours[] = {s.palette.text, s.hover ? s.palette.on_accent : s.palette.text, s.palette.text_subtle};
    const std::vector<RecordingPillText> texts = recording_pill_texts(s, secs);
    for (std::size_t i = 0; i < texts.size(); ++i)
        draw_text(dc, texts[i].font, colours[i], texts[i].box, texts[i].text, texts[i].format);
    EndPaint(hwnd, &ps);
}

}  // namespace

LRESULT CALLBACK recording_pill_wnd_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    if (msg == WM_NCCREATE) {
        auto* cs = reinterpret_cast<CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
        return DefWindowProcW(hwnd, msg, wparam, lparam);
    }
    RecordingPillState* s = state_of(hwnd);
    switch (msg) {
    case WM_ERASEBKGND:
        return 1;
    case WM_MOUSEACTIVATE:
        return MA_NOACTIVATE;
    case WM_NCHITTEST: {
        if (!s) return HTCAPTION;
        POINT p{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)};
        ScreenToClient(hwnd, &p);
        // The button takes clicks; anywhere else drags the pill.
        if (recording_pill_in_button(s->button, p)) return DefWindowProcW(hwnd, msg, wparam, lparam);
        return HTCAPTION;
    }
    case WM_MOUSEMOVE: {
        if (!s) return 0;
        const bool over = recording_pill_in_button(s->button, POINT{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)});
        if (over != s->hover) {
            s->hover = over;
            InvalidateRect(hwnd, nullptr, FALSE);
        }
        return 0;
    }
    case WM_TIMER:
        if (s && s->shared->stop.load()) DestroyWindow(hwnd);
        else InvalidateRect(hwnd, nullptr, FALSE);
        return 0;
    case WM_LBUTTONUP:
    case WM_HOTKEY:
        DestroyWindow(hwnd);
        return 0;
    case WM_DESTROY:
        KillTimer(hwnd, RECORDING_PILL_TIMER);
        UnregisterHotKey(hwnd, RECORDING_PILL_HOTKEY);
        if (!s || !s->loop_over) PostQuitMessage(0);
        return 0;
    case WM_PAINT:
        if (s) {
            paint(hwnd, *s);
            return 0;
        }
        break;
    }
    return DefWindowProcW(hwnd, msg, wparam, lparam);
}

RecordingPill::~RecordingPill() {
    close_quietly();
    if (state_) {
        if (state_->bold_font) DeleteObject(state_->bold_font);
        if (state_->font) DeleteObject(state_->font);
    }
}

void RecordingPill::close_quietly() noexcept {
    if (alive()) {
        if (state_) state_->loop_over = true;
        DestroyWindow(hwnd_);
    }
    hwnd_ = nullptr;
}

Result<std::unique_ptr<RecordingPill>> RecordingPill::create(RecordingSharedPtr shared, const RecordingTarget& target) {
    auto pill = std::unique_ptr<RecordingPill>(new RecordingPill());
    auto state = std::make_unique<RecordingPillState>();
    create_recording_pill_fonts(*state);
    state->shared = std::move(shared);
    state->palette = current_palette();
    pill->state_ = std::move(state);

    HINSTANCE module = GetModuleHandleW(nullptr);
    if (!module) return fail_last("GetModuleHandleW");
    HCURSOR cursor = LoadCursorW(nullptr, IDC_ARROW);
    if (!cursor) return fail_last("LoadCursorW");
    WNDCLASSW wc{};
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = recording_pill_wnd_proc;
    wc.hInstance = module;
    wc.hCursor = cursor;
    wc.lpszClassName = RECORDING_PILL_CLASS;
    (void)RegisterClassW(&wc);  // already there from an earlier recording of this process

    HMONITOR monitor = nullptr;
    HWND recorded = nullptr;
    if (const auto* r = std::get_if<RecordingTarget::Region>(&target.target)) {
        monitor = r->monitor;
    } else {
        recorded = std::get<RecordingTarget::Window>(target.target).hwnd;
        monitor = MonitorFromWindow(recorded, MONITOR_DEFAULTTOPRIMARY);
    }
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    GetMonitorInfoW(monitor, &mi);
    const POINT at = recording_pill_position(mi.rcWork);
    pill->hwnd_ = CreateWindowExW(WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW | WS_EX_TOPMOST, RECORDING_PILL_CLASS,
                                  L"Recording", WS_POPUP, at.x, at.y, 260, 40, nullptr, nullptr, module,
                                  pill->state_.get());
    if (!pill->hwnd_) return fail_last("CreateWindowExW");
    // Shown without activation: created visible, it can become the active window when no
    // other is (Wine does so despite WS_EX_NOACTIVATE), and the pill must never take the focus.
    ShowWindow(pill->hwnd_, SW_SHOWNOACTIVATE);
    exclude_from_capture(pill->hwnd_);
    // Another program may own the chord; the Stop button still works then.
    (void)RegisterHotKey(pill->hwnd_, RECORDING_PILL_HOTKEY, MOD_CONTROL | MOD_SHIFT | MOD_NOREPEAT, 'R');
    if (recorded) SetForegroundWindow(recorded);
    SetTimer(pill->hwnd_, RECORDING_PILL_TIMER, RECORDING_PILL_TICK_MS, nullptr);
    return pill;
}

}  // namespace qc
