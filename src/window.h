// Window search, the foreground application window, and hand-offs to the Windows shell.
#pragma once

#include "files.h"

#include <windows.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qc {

// What find_window_by_class_proc reads and fills (passed through the LPARAM).
struct WindowClassSearch {
    std::optional<HWND> found;
    std::optional<std::uint32_t> process_filter;
    std::string class_name;
};

// What find_window_by_title_proc reads and fills; the needle is already lower-cased.
struct WindowTitleSearch {
    std::optional<HWND> found;
    std::string needle;
};

// EnumWindows callbacks; lparam points at the search record.
BOOL CALLBACK find_window_by_class_proc(HWND hwnd, LPARAM lparam);
BOOL CALLBACK find_window_by_title_proc(HWND hwnd, LPARAM lparam);

// The first top-level window in Z order with exactly that class (and of that process, when given).
[[nodiscard]] std::optional<HWND> find_window_by_class(std::string_view class_name,
                                                       std::optional<std::uint32_t> process_filter = std::nullopt);
// The first visible top-level window whose title contains the needle, ignoring case.
[[nodiscard]] std::optional<HWND> find_window_by_title(std::string_view needle);
// Empty when the window has no title (or no longer exists).
[[nodiscard]] std::string window_title(HWND hwnd);
// The foreground window when it is another program's visible, non-minimised application window.
[[nodiscard]] std::optional<HWND> foreground_app_window();
// Safe from any thread: true when the handle names an existing window of exactly that class.
[[nodiscard]] bool is_window_of_class(HWND hwnd, std::string_view class_name);
// The window's class name as text (empty on failure).
[[nodiscard]] std::string window_class_name(HWND hwnd);
// Shell surfaces that never count as the application in front: menus, taskbars, the overflow area.
[[nodiscard]] bool is_shell_surface_class(std::string_view class_name) noexcept;
// Asks for the whole client area to be painted again (a null window is left alone).
inline void invalidate(HWND hwnd) noexcept {
    if (hwnd) InvalidateRect(hwnd, nullptr, FALSE);
}

// Registers a window class of this module (a class registered by an earlier call
// is fine) and gives the module handle. `cursor` is a system cursor id or null;
// `icon` (shared, not destroyed) shows in the title bar and the task bar.
[[nodiscard]] Result<HINSTANCE> register_window_class(const wchar_t* name, WNDPROC proc, UINT style = 0,
                                                      LPCWSTR cursor = nullptr, HICON icon = nullptr);

// ---- Windows that carry a state ----

// A window carries a state from WM_NCCREATE to WM_NCDESTROY, in one of two ways:
//   - it owns a heap state: register the class with owned_window_proc<State, handler> and
//     create the window with create_owned_window, which hands the state over; the state is
//     deleted at WM_NCDESTROY;
//   - it borrows a state its creator owns (one on the creator's stack, kept until the window
//     is gone): register the class with borrowing_window_proc<State, handler> and create the
//     window with create_borrowing_window; the state is detached at WM_NCDESTROY, never deleted.
// Either way:
//   - the handler, LRESULT handler(HWND, State&, UINT, WPARAM, LPARAM), sees every message
//     from WM_NCCREATE (the state is attached first) to WM_NCDESTROY (the state is let go
//     after the handler returns); what comes before WM_NCCREATE goes to DefWindowProcW;
//   - only the state the creating helper hands over is taken, so a window of the class made
//     any other way carries none;
//   - a handler may destroy its own window: an owned state lives on until the outermost
//     handler running on it returns (only the state; the window handle is dead meanwhile);
//   - a creation that fails before WM_NCCREATE leaves the state with the helper; one that fails
//     later (WM_NCCREATE or WM_CREATE refused) lets the state go at WM_NCDESTROY, so an owned
//     state is deleted exactly once and a borrowed one is never reachable through a dead window.

// The state a window of either kind carries (null before WM_NCCREATE and after WM_NCDESTROY).
template <class State>
[[nodiscard]] State* window_state(HWND hwnd) noexcept {
    return reinterpret_cast<State*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}

// What CreateWindowExW takes besides the state.
struct WindowParams {
    DWORD ex_style = 0;
    const wchar_t* class_name = nullptr;
    const wchar_t* title = L"";
    DWORD style = 0;
    int x = CW_USEDEFAULT, y = CW_USEDEFAULT, width = CW_USEDEFAULT, height = CW_USEDEFAULT;
    HWND parent = nullptr;
    HMENU menu = nullptr;
    HINSTANCE instance = nullptr;
};

namespace window_state_detail {
enum class Ownership { window, creator };

// The state CreateWindowExW is creating a window for on this thread, until WM_NCCREATE takes
// it; one slot per ownership, so a procedure of one kind never takes a state of the other.
template <class State, Ownership ownership>
inline thread_local State* pending = nullptr;

// The owned states whose handlers run on this thread now, innermost last. A handler may
// destroy its own window (a close button, a modal step during which the window is closed):
// the state is then let go when the outermost of its handlers returns, not under them.
// A stack through the handlers' frames: a plain pointer per thread needs no thread-local
// initialisation, which a thread-local container would.
struct Running {
    const void* state = nullptr;
    bool let_go = false;  // the window was destroyed meanwhile
    Running* outer = nullptr;
};
inline thread_local Running* innermost = nullptr;

// Marks the state's handlers as done with it; true when none of them still runs.
[[nodiscard]] inline bool let_go_when_idle(const void* state) noexcept {
    bool busy = false;
    for (Running* r = innermost; r; r = r->outer)
        if (r->state == state) r->let_go = busy = true;
    return !busy;
}

// One handler call on an owned state; deletes the state after it when the window was
// destroyed meanwhile and no outer handler of the state still runs.
template <class State>
class RunningHandler {
public:
    explicit RunningHandler(State* state) : state_(state) {
        here_.state = state;
        here_.outer = innermost;
        innermost = &here_;
    }
    RunningHandler(const RunningHandler&) = delete;
    RunningHandler& operator=(const RunningHandler&) = delete;
    ~RunningHandler() {
        innermost = here_.outer;
        if (!here_.let_go) return;
        for (Running* r = innermost; r; r = r->outer)
            if (r->state == state_) return;
        delete state_;
    }

private:
    State* state_;
    Running here_;
};

template <class State, Ownership ownership, LRESULT (*Handler)(HWND, State&, UINT, WPARAM, LPARAM)>
LRESULT CALLBACK route(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    if (msg == WM_NCCREATE) {
        auto* state = static_cast<State*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
        State*& slot = pending<State, ownership>;
        // Only the state the helper hands over is taken: anything else is not ours to hold.
        if (!state || state != slot) return DefWindowProcW(hwnd, msg, wparam, lparam);
        slot = nullptr;
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state));
    }
    State* state = window_state<State>(hwnd);
    if (!state) return DefWindowProcW(hwnd, msg, wparam, lparam);
    if (msg != WM_NCDESTROY) {
        if constexpr (ownership == Ownership::window) {
            const RunningHandler<State> running_handler(state);
            return Handler(hwnd, *state, msg, wparam, lparam);
        } else {
            return Handler(hwnd, *state, msg, wparam, lparam);
        }
    }
    const LRESULT result = Handler(hwnd, *state, msg, wparam, lparam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    if constexpr (ownership == Ownership::window) {
        if (let_go_when_idle(state)) delete state;
    }
    return result;
}

// What create() gives: the window (null when creation failed) and whether WM_NCCREATE took the state.
struct Created {
    HWND hwnd = nullptr;
    bool taken = false;
};

// CreateWindowExW with `state` as this thread's pending state; GetLastError is the
// creation's own code on return.
template <class State, Ownership ownership>
[[nodiscard]] Created create(State* state, const WindowParams& spec) {
    State*& slot = pending<State, ownership>;
    State* const outer = std::exchange(slot, state);
    HWND hwnd = CreateWindowExW(spec.ex_style, spec.class_name, spec.title, spec.style, spec.x, spec.y, spec.width,
                                spec.height, spec.parent, spec.menu, spec.instance, state);
    const DWORD code = GetLastError();
    const bool taken = slot != state;
    slot = outer;
    SetLastError(code);
    return {hwnd, taken};
}
}  // namespace window_state_detail

template <class State, LRESULT (*Handler)(HWND, State&, UINT, WPARAM, LPARAM)>
LRESULT CALLBACK owned_window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    using enum window_state_detail::Ownership;
    return window_state_detail::route<State, window, Handler>(hwnd, msg, wparam, lparam);
}

template <class State, LRESULT (*Handler)(HWND, State&, UINT, WPARAM, LPARAM)>
LRESULT CALLBACK borrowing_window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    using enum window_state_detail::Ownership;
    return window_state_detail::route<State, creator, Handler>(hwnd, msg, wparam, lparam);
}

// Creates a window of a class whose procedure is owned_window_proc<State, ...> and hands it
// the state. Null when the window could not be created (GetLastError tells why; the state is
// gone either way).
template <class State>
[[nodiscard]] HWND create_owned_window(std::unique_ptr<State> state, const WindowParams& spec) {
    State* const raw = state.release();
    const auto made = window_state_detail::create<State, window_state_detail::Ownership::window>(raw, spec);
    if (!made.taken) {
        // Not taken at WM_NCCREATE: creation failed before it, so the state is still ours.
        const DWORD code = GetLastError();
        delete raw;
        SetLastError(code);
    }
    return made.hwnd;
}

// Creates a window of a class whose procedure is borrowing_window_proc<State, ...> around a
// state the caller keeps until the window is destroyed. Null when the window could not be
// created (GetLastError tells why; the window holds the state no longer either way).
template <class State>
[[nodiscard]] HWND create_borrowing_window(State& state, const WindowParams& spec) {
    return window_state_detail::create<State, window_state_detail::Ownership::creator>(&state, spec).hwnd;
}

// ---- The mouse wheel ----

// A wheel turns WHEEL_DELTA (120) a notch; a touchpad or a high-resolution wheel sends a
// notch in many smaller parts. A window keeps one of these and acts on whole notches.
struct WheelRemainder {
    int partial = 0;  // of a notch, in the direction of the last turn
};
// Adds one WM_MOUSEWHEEL delta: the whole notches made so far (positive: away from the
// user), the rest kept for the next message. A turn the other way drops what was left.
[[nodiscard]] int take_wheel_notches(WheelRemainder& remainder, int delta) noexcept;

// ---- Windows laid out in 96-DPI design pixels ----

// Asks for per-monitor v2 DPI awareness (the manifest asks first; this covers a process
// started without it). Gives the line to log when the process ends up with another
// awareness (rectangles and capture textures may then disagree on a scaled display),
// none when it is per-monitor v2.
[[nodiscard]] std::optional<std::string> apply_per_monitor_dpi_awareness();
// That line for a process whose awareness context is (not) per-monitor v2, with
// `awareness` the DPI_AWARENESS it reports and `set_error` the error of the failed call
// (0 when it succeeded); none for per-monitor v2.
[[nodiscard]] std::optional<std::string> dpi_awareness_note(bool per_monitor_v2, int awareness, DWORD set_error);

// A design length at a DPI scale: k x scale in single precision, truncated toward
// zero; NaN gives 0 and values beyond the int range saturate. Each term of a sum is
// scaled on its own, so positions match what the layout tables say pixel for pixel.
[[nodiscard]] int scaled_px(float k, float scale) noexcept;
// The one scale every window and pill sizes itself by: DPI / 96, 1.0 for an unknown DPI (0).
[[nodiscard]] float dpi_scale(UINT dpi) noexcept;
// That scale for the monitor's effective DPI (1.0 when it cannot be read), for a window's
// DPI, and for a WM_DPICHANGED wParam (its low word).
[[nodiscard]] float monitor_dpi_scale(HMONITOR monitor) noexcept;
[[nodiscard]] float window_dpi_scale(HWND hwnd) noexcept;
[[nodiscard]] float dpi_change_scale(WPARAM wparam) noexcept;
// A window following WM_DPICHANGED: moves and sizes it to the rectangle Windows suggests
// (the message's lParam); nothing without one.
void follow_dpi_change(HWND hwnd, LPARAM suggested) noexcept;
// The outer size of a window whose client area is client_w x client_h, for the style
// at the scale's DPI (AdjustWindowRectExForDpi, AdjustWindowRectEx when that fails).
[[nodiscard]] SIZE outer_window_size(int client_w, int client_h, DWORD style, DWORD ex_style, float scale) noexcept;
// The top-left corner that centres `size` in `area` (signed division, toward zero).
[[nodiscard]] POINT centre_in(const RECT& area, SIZE size) noexcept;
// The top-left corner nearest `corner` that keeps `size` inside `area`; a size larger than
// the area keeps its top-left edge in it.
[[nodiscard]] POINT keep_inside(const RECT& area, POINT corner, SIZE size) noexcept;
// The work area of the monitor nearest the point (the primary screen when unknown).
[[nodiscard]] RECT work_area_near(POINT point) noexcept;
// Keeps one of the program's windows (the pills) out of screen captures with
// WDA_EXCLUDEFROMCAPTURE. Where the system does not take it (Wine refuses it with
// error 8; before Windows 10 2004 it reads back as WDA_MONITOR, which records the
// window as a black box) the first such window of the process logs that once.
void exclude_from_capture(HWND hwnd) noexcept;
// That log line for a call that failed with `error` (0: it succeeded) and read back
// `affinity`; none when the window is excluded.
[[nodiscard]] std::optional<std::string> capture_exclusion_note(DWORD error, DWORD affinity);
// Raises a window above others once without keeping it topmost, and gives it the foreground.
void raise_to_front(HWND hwnd, UINT extra_swp_flags = 0) noexcept;

// None of these report an outcome.
void open_folder(const fs::path& folder);      // created first when missing
void reveal_in_explorer(const fs::path& file);  // Explorer with the file selected
void shell_open(std::string_view target);       // web links (http, https) only

// Lower-cases the whole text with Unicode rules (not only ASCII).
[[nodiscard]] std::string unicode_lower(std::string_view text);

// ---- Seams: every shell start and every message box goes through these. ----

// One ShellExecuteW call ("open", no owner, SW_SHOWNORMAL).
struct ShellCall {
    std::wstring file;
    std::wstring parameters;  // empty for none
};
// Replaces the real ShellExecuteW for tests (nullptr restores it).
using ShellSink = void (*)(const ShellCall& call);
void set_shell_sink_for_testing(ShellSink sink) noexcept;

// One MessageBoxW call; the hook's return value stands for the button pressed.
struct MessageBoxCall {
    HWND owner = nullptr;
    std::wstring text;
    std::wstring caption;
    UINT flags = 0;
};
using MessageBoxSink = int (*)(const MessageBoxCall& call);
void set_message_box_sink_for_testing(MessageBoxSink sink) noexcept;

// MessageBoxW through the seam; UTF-8 in. Returns the button id (0 when no box could be shown).
int show_message_box(HWND owner, std::string_view text, std::string_view caption, UINT flags);
// Tells Windows why the end of the session waits for this window (shown beside it while
// Windows waits), and takes that back. A failure is ignored: the question the window
// asks stands either way.
void block_session_end(HWND hwnd, std::string_view reason);
void unblock_session_end(HWND hwnd);
// Test seam: receives every reason (null when taken back) instead of Windows (nullptr restores it).
using SessionBlockSink = void (*)(HWND hwnd, const std::string* reason);
void set_session_block_sink_for_testing(SessionBlockSink sink) noexcept;

// Answers the message boxes that `owner` has open on this thread with their most
// cautious button (No, else Cancel, else OK); each box's own loop then returns.
void dismiss_message_boxes_of(HWND owner) noexcept;

}  // namespace qc
