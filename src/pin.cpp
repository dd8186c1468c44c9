/*
 * Shows captures as topmost popup windows that the user can move, resize, zoom, copy and close.
 * open_pin_window turns a capture into a PinState and gives it to a new window, whose messages
 * then arrive in pin_message. The zoom ties the parts together: pin_window_size derives the window
 * size from it, WM_SIZE derives it back from a dragged width, and paint draws with it. A
 * per-thread list gains a handle once its window exists and loses it in WM_NCDESTROY. The geometry
 * functions touch no window, so message handlers fetch rectangles and pass them in.
 */
#include "pin.h"

#include "clipboard.h"
#include "config.h"
#include "diag.h"
#include "gdi.h"
#include "output.h"
#include "per_thread.h"
#include "theme.h"
#include "window.h"

#include <windowsx.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace qc {
namespace {

// The pins of this thread. Changes never call out, so a change that finds the list
// already taken is a fault in this module.
struct OpenPinList {
    std::vector<HWND> list;
    // True while a change runs. It catches re-entry on the same thread, since threads do not share
    // a list.
    bool taken = false;
};
PerThread<OpenPinList> OPEN_PINS;

// The callback must not destroy a pin: WM_NCDESTROY would come back here while the list is taken
// and end in the fault.
template <class F>
void change_open_pins(F&& change) {
    OpenPinList& pins = OPEN_PINS.local();
    if (pins.taken) internal_fault("open pin list taken twice");
    pins.taken = true;
    change(pins.list);
    pins.taken = false;
}

PinState* state_of(HWND hwnd) { return window_state<PinState>(hwnd); }
// Declared early because open_pin_window names it as a template argument before its definition.
LRESULT pin_message(HWND hwnd, PinState& s, UINT msg, WPARAM wparam, LPARAM lparam);

constexpr char COPY_FAILED_TEXT[] =
    "The pinned image could not be copied. The pin is still open so you can try again.";

// Truncates n * zoom to whole pixels: 1001 at 0.5 gives 500. The negated test sends NaN as well as
// negatives to 0, and the cap stays far enough below the 32-bit maximum that adding the 2 border
// pixels cannot overflow.
std::int32_t scaled(std::uint32_t n, float zoom) noexcept {
    const double v = std::trunc(double(n) * double(zoom));
    if (!(v >= 0)) return 0;
    return v > 2147483000.0 ? 2147483000 : std::int32_t(v);
}

// Set s.zoom before calling this: SetWindowPos delivers WM_SIZE before it returns, and that
// handler compares the new width with the zoom.
void resize_to_zoom(HWND hwnd, const PinState& s) {
    const SIZE size = pin_window_size(s.width, s.height, s.zoom);
    SetWindowPos(hwnd, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER);
}

void paint(HWND hwnd, const PinState& s) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    if (!dc) return;
    const int dw = scaled(s.width, s.zoom), dh = scaled(s.height, s.zoom);
    SetStretchBltMode(dc, HALFTONE);
    // GDI asks for the brush origin to be set again after HALFTONE is chosen, or its dither
    // pattern can be misaligned.
    SetBrushOrgEx(dc, 0, 0, nullptr);
    BITMAPINFO bmi = top_down_dib_info(LONG(s.width), LONG(s.height));
    // The picture starts at (1, 1), inside the border that pin_window_size makes room for.
    StretchDIBits(dc, 1, 1, dw, dh, 0, 0, int(s.width), int(s.height), s.pixels.data(), &bmi, DIB_RGB_COLORS,
                  SRCCOPY);
    if (const GdiObject brush{CreateSolidBrush(s.border_color)}) {
        // FillRect leaves out the right and bottom coordinates. For a 100 x 50 picture the window
        // is 102 x 52, so the bottom line is row 51 and the right line is column 101.
        const RECT edges[4] = {{0, 0, dw + 2, 1}, {0, dh + 1, dw + 2, dh + 2}, {0, 0, 1, dh + 2}, {dw + 1, 0, dw + 2, dh + 2}};
        for (const RECT& r : edges) FillRect(dc, &r, static_cast<HBRUSH>(brush.get()));
    }
    EndPaint(hwnd, &ps);
}

void show_menu(HWND hwnd, POINT pt) {
    apply_app_theme_mode();
    const UniqueMenu menu(CreatePopupMenu());
    if (!menu) return;
    AppendMenuW(menu.get(), MF_STRING, UINT_PTR(PinCommand::CopyImage), L"Copy image");
    AppendMenuW(menu.get(), MF_STRING, UINT_PTR(PinCommand::Close), L"Close");
    AppendMenuW(menu.get(), MF_STRING, UINT_PTR(PinCommand::CloseAll), L"Close all pins");
    // Without the foreground, a click outside the menu would not dismiss it.
    SetForegroundWindow(hwnd);
    // The menu runs its own message loop and returns the chosen id. Dismissal returns 0, which is
    // PinCommand::None and does nothing.
    const UINT chosen = UINT(TrackPopupMenu(menu.get(), TPM_RETURNCMD | TPM_NONOTIFY, pt.x, pt.y, 0, hwnd, nullptr));
    pin_run_command(hwnd, PinCommand(chosen));
}

void show_menu_at_pointer(HWND hwnd) {
    POINT pt{};
    GetCursorPos(&pt);
    show_menu(hwnd, pt);
}

// Copies from the stored pixels, so the pin's zoom has no effect on the result; the configured
// maximum edge does. The state is not read after the message box opens, as other messages are
// handled while it is up.
void copy_pin_image(HWND hwnd, const PinState& s) {
    const RgbaImage fitted = fit_to_max_edge(pin_pixels_to_rgba(s), load_config().output_max_edge);
    if (auto copied = copy_image_to_clipboard(fitted); !copied) {
        diag_log_failure("pinned image clipboard copy failed", copied.error());
        show_message_box(hwnd, std::string(COPY_FAILED_TEXT) + "\n\n" + copied.error().text(), "Quillcast",
                         MB_OK | MB_ICONWARNING);
    }
}

}  // namespace

// Swaps red and blue into the byte order GDI expects and makes the pixel opaque: (10, 20, 30, 40)
// becomes (30, 20, 10, 255). The original alpha is not kept.
std::vector<std::uint8_t> rgba_to_pin_pixels(const RgbaImage& image) {
    std::vector<std::uint8_t> out(image.pixels.size());
    for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
        out[i] = image.pixels[i + 2];
        out[i + 1] = image.pixels[i + 1];
        out[i + 2] = image.pixels[i];
        out[i + 3] = 255;
    }
    return out;
}

// Reverses the channel swap, with alpha 255 throughout. The loop ends at the shorter buffer, so a
// state with too few bytes is not read past its end.
RgbaImage pin_pixels_to_rgba(const PinState& state) {
    RgbaImage img(state.width, state.height);
    for (std::size_t i = 0; i + 3 < img.pixels.size() && i + 3 < state.pixels.size(); i += 4) {
        img.pixels[i] = state.pixels[i + 2];
        img.pixels[i + 1] = state.pixels[i + 1];
        img.pixels[i + 2] = state.pixels[i];
        img.pixels[i + 3] = 255;
    }
    return img;
}

// Width and height must not be zero, as both divide. A 3840 x 2160 picture on a 1920 x 1040 work
// area gets min(0.275, 0.265, 1), about 0.265. The 400 x 300 floor also keeps the zoom positive
// when the work area is an empty rectangle.
float pin_initial_zoom(std::uint32_t width, std::uint32_t height, const RECT& work) noexcept {
    const float aw = float(std::max<LONG>(work.right - work.left, 400));
    const float ah = float(std::max<LONG>(work.bottom - work.top, 300));
    return std::min({0.55f * aw / float(width), 0.55f * ah / float(height), 1.0f});
}

SIZE pin_window_size(std::uint32_t width, std::uint32_t height, float zoom) noexcept {
    return SIZE{scaled(width, zoom) + 2, scaled(height, zoom) + 2};
}

// The maximum is applied last, so a window larger than the work area lines up with its left or top
// edge; std::clamp would be undefined there because its bounds would cross. A 600 px window with
// the pointer at 1900 on a 0..1920 area starts from 1600 and is moved to 1320.
POINT pin_initial_position(SIZE window, POINT pointer, const RECT& work) noexcept {
    LONG x = pointer.x - window.cx / 2;
    x = std::max(std::min(x, work.right - window.cx), work.left);
    LONG y = pointer.y - 40;
    y = std::max(std::min(y, work.bottom - window.cy), work.top);
    return POINT{x, y};
}

// Calling the inside a caption lets the system move the pin when it is dragged, and is why
// pin_message handles non-client mouse messages. In a window narrower than two bands left wins
// over right, and likewise top over bottom.
LRESULT pin_hit_test(const RECT& w, POINT p) noexcept {
    const bool left = p.x - w.left < PIN_EDGE_BAND;
    const bool right = w.right - p.x < PIN_EDGE_BAND;
    const bool top = p.y - w.top < PIN_EDGE_BAND;
    const bool bottom = w.bottom - p.y < PIN_EDGE_BAND;
    if (left) return top ? HTTOPLEFT : bottom ? HTBOTTOMLEFT : HTLEFT;
    if (right) return top ? HTTOPRIGHT : bottom ? HTBOTTOMRIGHT : HTRIGHT;
    if (top) return HTTOP;
    if (bottom) return HTBOTTOM;
    return HTCAPTION;
}

// Top and bottom drags derive the width; sides and corners derive the height. A 398 x 198 picture
// has ratio 400 / 200 = 2, so a side drag to width 600 sets height 300. The right or bottom edge
// is the one adjusted.
void pin_keep_aspect(RECT& rect, WPARAM edge, std::uint32_t width, std::uint32_t height) noexcept {
    const double r = (double(width) + 2.0) / (double(height) + 2.0);
    if (edge == WMSZ_TOP || edge == WMSZ_BOTTOM)
        rect.right = rect.left + LONG(std::trunc(r * double(rect.bottom - rect.top)));
    else
        rect.bottom = rect.top + LONG(std::trunc(double(rect.right - rect.left) / r));
}

float pin_wheel_zoom(float zoom, int notches, float opening_zoom) noexcept {
    // The logarithm below needs positive values; the negated tests reject NaN too.
    if (!(opening_zoom > 0) || !(zoom > 0)) return zoom;
    const double lo = std::min<double>(PIN_MIN_WHEEL_ZOOM, opening_zoom), hi = PIN_MAX_WHEEL_ZOOM;
    const double ratio = std::log(1.1);
    const auto level = [&](double k) { return double(opening_zoom) * std::pow(1.1, k); };
    // Levels are kept as floats; a zoom within a thousandth of a step of a level is on it.
    constexpr double on_level = 1e-3;
    double z = zoom;
    for (int i = 0; i < std::abs(notches); ++i) {
        // Position in steps from the opening zoom. With opening 0.5 and zoom 0.52 it is about
        // 0.41: one notch in gives level 1 (0.55), one notch out gives level 0 (0.5). From the
        // upper bound 4 with opening 1 it is about 14.5, so a notch out lands on level 14, about
        // 3.80.
        const double at = std::log(z / double(opening_zoom)) / ratio;
        if (notches > 0)
            z = z >= hi ? hi : std::min(level(std::floor(at + on_level) + 1), hi);
        else
            z = z <= lo ? lo : std::max(level(std::ceil(at - on_level) - 1), lo);
    }
    return float(z);
}

// The fit tests are also what makes std::clamp valid, since its lower bound must not exceed the
// upper. A 300 px window at x 1800 on a 0..1920 area moves to 1620.
POINT pin_keep_in_work_area(const RECT& window, const RECT& work) noexcept {
    const LONG w = window.right - window.left, h = window.bottom - window.top;
    POINT at{window.left, window.top};
    if (w <= work.right - work.left) at.x = std::clamp(at.x, work.left, work.right - w);
    if (h <= work.bottom - work.top) at.y = std::clamp(at.y, work.top, work.bottom - h);
    return at;
}

// An opening size of 32 x 900 gives a minimum of 32 x 40.
SIZE pin_min_track_size(SIZE opening) noexcept {
    return SIZE{std::max<LONG>(1, std::min<LONG>(PIN_MIN_TRACK_WIDTH, opening.cx)),
                std::max<LONG>(1, std::min<LONG>(PIN_MIN_TRACK_HEIGHT, opening.cy))};
}

// Takes the 2 border pixels off before dividing. A 1000 x 1000 picture wanted at zoom 2 but held
// at 1502 x 1502 gets 1.5.
float pin_zoom_within(std::uint32_t width, std::uint32_t height, float zoom, SIZE window) noexcept {
    if (width == 0 || height == 0) return zoom;
    const float by_width = float(std::max<LONG>(window.cx - 2, 1)) / float(width);
    const float by_height = float(std::max<LONG>(window.cy - 2, 1)) / float(height);
    return std::min({zoom, by_width, by_height});
}

POINT pin_menu_point(LPARAM context_lparam, const RECT& window) noexcept {
    // The keyboard's menu key sends no position.
    if (context_lparam == -1) return POINT{window.left + (window.right - window.left) / 2, window.top + (window.bottom - window.top) / 2};
    // These macros keep the sign, which matters on monitors left of or above the primary one,
    // where screen coordinates are negative.
    return POINT{GET_X_LPARAM(context_lparam), GET_Y_LPARAM(context_lparam)};
}

std::vector<HWND> open_pins() {
    const OpenPinList* pins = OPEN_PINS.find();
    return pins ? pins->list : std::vector<HWND>{};
}

void close_all_pins() {
    for (HWND pin : open_pins()) DestroyWindow(pin);
}

const PinState* pin_state_of(HWND pin) noexcept {
    // The literal has to match PIN_WINDOW_CLASS; change both together.
    if (!is_window_of_class(pin, "quillcast_pin")) return nullptr;
    return state_of(pin);
}

// The pin may be gone when this returns, so callers must not use its state afterwards. Values
// outside the enum do nothing.
void pin_run_command(HWND pin, PinCommand command) {
    switch (command) {
        case PinCommand::CopyImage:
            if (const PinState* s = state_of(pin)) copy_pin_image(pin, *s);
            break;
        case PinCommand::Close:
            DestroyWindow(pin);
            break;
        case PinCommand::CloseAll:
            close_all_pins();
            break;
        case PinCommand::None:
            break;
    }
}

// An empty or short capture returns success without opening a pin. The state is completed before
// the window is created, because creation itself sends messages that read the size and zoom.
Status open_pin_window(const RgbaImage& capture, HMONITOR monitor) {
    // A picture without pixels has nothing to show and no size to derive a zoom from.
    if (capture.empty() || capture.pixels.size() < std::size_t(capture.width) * capture.height * 4) return {};
    auto state = std::make_unique<PinState>();
    state->pixels = rgba_to_pin_pixels(capture);
    state->width = capture.width;
    state->height = capture.height;

    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    GetMonitorInfoW(monitor, &mi);
    const RECT work = mi.rcWork;
    // A picture larger than the screen (a scrolling capture) gives back what its copies
    // needed once its pin closes.
    if (LONG(capture.width) > mi.rcMonitor.right - mi.rcMonitor.left ||
        LONG(capture.height) > mi.rcMonitor.bottom - mi.rcMonitor.top)
        state->large.emplace();
    state->zoom = pin_initial_zoom(capture.width, capture.height, work);
    // Stays as the reference for the wheel levels and the minimum drag size while zoom changes.
    state->opening_zoom = state->zoom;
    const SIZE size = pin_window_size(capture.width, capture.height, state->zoom);
    POINT pointer{};
    GetCursorPos(&pointer);
    const POINT at = pin_initial_position(size, pointer, work);

    HINSTANCE instance =
        QC_TRY(register_window_class(PIN_WINDOW_CLASS, owned_window_proc<PinState, pin_message>, CS_HREDRAW | CS_VREDRAW, IDC_SIZEALL));

    state->border_color = current_palette().accent;

    // The state moves into the call, so it must not be used below. WS_THICKFRAME provides edge
    // sizing, while the WM_NCCALCSIZE handler keeps its frame from showing.
    HWND hwnd = create_owned_window(std::move(state), WindowParams{.ex_style = WS_EX_TOPMOST | WS_EX_TOOLWINDOW,
                                                                 .class_name = PIN_WINDOW_CLASS,
                                                                 .title = PIN_WINDOW_TITLE,
                                                                 .style = WS_POPUP | WS_VISIBLE | WS_THICKFRAME,
                                                                 .x = at.x,
                                                                 .y = at.y,
                                                                 .width = size.cx,
                                                                 .height = size.cy,
                                                                 .instance = instance});
    if (!hwnd) {
        // Read at once, before another call can overwrite it. A zero code explains nothing, so
        // that case gets its own text.
        const DWORD code = GetLastError();
        if (code) return fail(win32_error(code, "create pin window"));
        return fail(make_error("the window could not be created").context("create pin window"));
    }
    change_open_pins([&](std::vector<HWND>& list) { list.push_back(hwnd); });
    SetForegroundWindow(hwnd);
    return {};
}

namespace {

// Cases that destroy the window or open the menu return without touching s again, because
// DestroyWindow sends WM_NCDESTROY through here before it returns.
LRESULT pin_message(HWND hwnd, PinState& s, UINT msg, WPARAM wparam, LPARAM lparam) {
    switch (msg) {
        case WM_NCDESTROY:
            // Erasing a handle that was not listed yet, as when creation fails midway, changes
            // nothing.
            change_open_pins([&](std::vector<HWND>& list) { std::erase(list, hwnd); });
            return 0;
        case WM_NCCALCSIZE:
            // The whole window is client area. Also for the query without wParam, which
            // window creation sends: left to the default, the first client area would
            // lose the sizing frame and the pin would open below zoom 1, inside a frame.
            return 0;
        case WM_NCHITTEST: {
            RECT wr{};
            GetWindowRect(hwnd, &wr);
            return pin_hit_test(wr, POINT{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)});
        }
        case WM_GETMINMAXINFO: {
            auto* mmi = reinterpret_cast<MINMAXINFO*>(lparam);
            const SIZE least = pin_min_track_size(pin_window_size(s.width, s.height, s.opening_zoom));
            // The other fields keep the system's values, including the largest tracking size that
            // the wheel case has to allow for.
            mmi->ptMinTrackSize = POINT{least.cx, least.cy};
            return 0;
        }
        case WM_SIZING:
            pin_keep_aspect(*reinterpret_cast<RECT*>(lparam), wparam, s.width, s.height);
            return TRUE;
        case WM_SIZE: {
            const int cx = LOWORD(lparam);
            // A size the zoom already gives keeps that zoom: derived back from the width it
            // would lose a little each time and drift off its wheel level.
            if (cx > 2 && cx != pin_window_size(s.width, s.height, s.zoom).cx) s.zoom = float(cx - 2) / float(s.width);
            if (cx > 2) InvalidateRect(hwnd, nullptr, TRUE);
            return 0;
        }
        case WM_MOUSEWHEEL: {
            const int notches = take_wheel_notches(s.wheel, GET_WHEEL_DELTA_WPARAM(wparam));
            if (notches == 0) return 0;
            const float wanted = pin_wheel_zoom(s.zoom, notches, s.opening_zoom);
            MONITORINFO mi{};
            mi.cbSize = sizeof mi;
            // Looked up before resizing, so a growing pin is kept on the monitor it was on rather
            // than one it spills onto.
            const bool have_work = GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &mi);
            // Stored before the resize so that WM_SIZE finds a width matching the zoom and does
            // not derive a rounded one.
            s.zoom = wanted;
            resize_to_zoom(hwnd, s);
            // The system keeps a window within its largest tracking size; past it the
            // picture would be cut or out of proportion, so the zoom stops where the window did.
            const SIZE asked = pin_window_size(s.width, s.height, wanted);
            RECT wr{};
            GetWindowRect(hwnd, &wr);
            const SIZE got{wr.right - wr.left, wr.bottom - wr.top};
            if (got.cx < asked.cx || got.cy < asked.cy) {
                s.zoom = pin_zoom_within(s.width, s.height, wanted, got);
                resize_to_zoom(hwnd, s);
                // The second resize changed the rectangle, and the work area check needs the final
                // one.
                GetWindowRect(hwnd, &wr);
            }
            if (have_work) {
                const POINT at = pin_keep_in_work_area(wr, mi.rcWork);
                if (at.x != wr.left || at.y != wr.top)
                    SetWindowPos(hwnd, nullptr, at.x, at.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
            }
            InvalidateRect(hwnd, nullptr, TRUE);
            return 0;
        }
        case WM_ERASEBKGND:
            // Claims the background is erased; paint covers the whole client area, so erasing
            // first would only flicker.
            return 1;
        case WM_PAINT:
            paint(hwnd, s);
            return 0;
        case WM_KEYDOWN:
            if (wparam == VK_ESCAPE) DestroyWindow(hwnd);
            return 0;
        // A double-click on the picture arrives as a caption double-click, because of the hit
        // test.
        case WM_NCLBUTTONDBLCLK:
            DestroyWindow(hwnd);
            return 0;
        case WM_NCRBUTTONDOWN:
            // Left to the system, a right press on the inside (a caption to the system)
            // starts a loop of its own that takes the release away from the pin.
            return 0;
        case WM_RBUTTONUP:
        case WM_NCRBUTTONUP:
            show_menu_at_pointer(hwnd);
            return 0;
        case WM_CONTEXTMENU: {
            // A right-click on the inside (a caption to the system) arrives only as this.
            RECT wr{};
            GetWindowRect(hwnd, &wr);
            show_menu(hwnd, pin_menu_point(lparam, wr));
            return 0;
        }
        default:
            break;
    }
    return DefWindowProcW(hwnd, msg, wparam, lparam);
}

}  // namespace

}  // namespace qc
