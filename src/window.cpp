// Window search and shell hand-offs. Nothing here keeps state except the test seams.
#include "window.h"

#include "diag.h"
#include "text.h"

#include <shellapi.h>
#include <shellscalingapi.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <system_error>

namespace qc {
namespace {

// While a sink is set it receives the call in place of Windows; null restores the real call.
std::atomic<ShellSink> SHELL_SINK{nullptr};
std::atomic<MessageBoxSink> MESSAGE_BOX_SINK{nullptr};

void shell_execute(const std::wstring& file, const std::wstring& parameters) {
    if (ShellSink sink = SHELL_SINK.load()) {
        sink(ShellCall{file, parameters});
        return;
    }
    ShellExecuteW(nullptr, L"open", file.c_str(), parameters.empty() ? nullptr : parameters.c_str(), nullptr,
                  SW_SHOWNORMAL);
}

// units counts the terminating null, so 128 reads up to 127 characters and a longer name comes
// back cut short. An empty string means the name could not be read.
std::string class_name_of(HWND hwnd, int units) {
    std::wstring buf(static_cast<std::size_t>(units), L'\0');
    int n = GetClassNameW(hwnd, buf.data(), units);
    if (n <= 0) return {};
    return to_utf8(std::wstring_view(buf.data(), static_cast<std::size_t>(n)));
}

// The scheme is matched without regard to case, but the rest is examined as given. A host must
// follow the two slashes directly: nothing, a further slash or a backslash there is refused.
bool is_web_link(std::string_view target) {
    std::string lower = ascii_lower(target);
    std::string_view rest;
    if (lower.starts_with("https://"))
        rest = std::string_view(target).substr(8);
    else if (lower.starts_with("http://"))
        rest = std::string_view(target).substr(7);
    else
        return false;
    if (rest.empty() || rest.front() == '/' || rest.front() == '\\') return false;
    // A quote would end the browser's quoted argument; a hidden character would open a page other
    // than the one the words named.
    return !url_text_fault(target);
}

}  // namespace

// The first call asks for the length, the second fills the buffer; if either fails, the text comes
// back unchanged. The invariant locale makes the result the same whatever the user's language,
// which find_window_by_title needs since it lowers needle and title separately.
std::string unicode_lower(std::string_view text) {
    std::wstring w = to_wide(text);
    if (w.empty()) return {};
    int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, w.data(), static_cast<int>(w.size()), nullptr, 0,
                          nullptr, nullptr, 0);
    if (n <= 0) return std::string(text);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, w.data(), static_cast<int>(w.size()), out.data(), n,
                      nullptr, nullptr, 0);
    if (n <= 0) return std::string(text);
    out.resize(static_cast<std::size_t>(n));
    return to_utf8(out);
}

std::string window_class_name(HWND hwnd) { return class_name_of(hwnd, 128); }

// TRUE goes on to the next window, FALSE ends the enumeration at the first match. The process is
// looked up only for windows whose class already matches.
BOOL CALLBACK find_window_by_class_proc(HWND hwnd, LPARAM lparam) {
    auto* search = reinterpret_cast<WindowClassSearch*>(lparam);
    if (class_name_of(hwnd, 128) != search->class_name) return TRUE;
    if (search->process_filter) {
        DWORD pid = 0;
        GetWindowThreadProcessId(hwnd, &pid);
        if (pid != *search->process_filter) return TRUE;
    }
    search->found = hwnd;
    return FALSE;
}

std::optional<HWND> find_window_by_class(std::string_view class_name, std::optional<std::uint32_t> process_filter) {
    WindowClassSearch search{std::nullopt, process_filter, std::string(class_name)};
    EnumWindows(find_window_by_class_proc, reinterpret_cast<LPARAM>(&search));  // FALSE at a match: ignored
    return search.found;
}

// The needle must already be in lower case, because only the title is lowered here. An empty
// needle is found in any text, so it matches the first visible window with a title.
BOOL CALLBACK find_window_by_title_proc(HWND hwnd, LPARAM lparam) {
    auto* search = reinterpret_cast<WindowTitleSearch*>(lparam);
    if (!IsWindowVisible(hwnd)) return TRUE;
    std::string title = window_title(hwnd);
    if (title.empty()) return TRUE;
    if (unicode_lower(title).find(search->needle) == std::string::npos) return TRUE;
    search->found = hwnd;
    return FALSE;
}

std::optional<HWND> find_window_by_title(std::string_view needle) {
    WindowTitleSearch search{std::nullopt, unicode_lower(needle)};
    EnumWindows(find_window_by_title_proc, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// The length only sizes the buffer, plus one for the terminating null. The title may change
// between the two calls, so the count actually copied decides the result.
std::string window_title(HWND hwnd) {
    int len = GetWindowTextLengthW(hwnd);
    if (len <= 0) return {};
    std::wstring buf(static_cast<std::size_t>(len) + 1, L'\0');
    int copied = GetWindowTextW(hwnd, buf.data(), len + 1);
    if (copied <= 0) return {};
    return to_utf8(std::wstring_view(buf.data(), static_cast<std::size_t>(copied)));
}

// Gives nothing when the foreground window belongs to this process, is hidden or minimised, or is
// a menu or taskbar surface, so callers get only another program's visible window.
std::optional<HWND> foreground_app_window() {
    HWND hwnd = GetForegroundWindow();
    if (!hwnd || !IsWindow(hwnd)) return std::nullopt;
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    if (pid == 0 || pid == GetCurrentProcessId()) return std::nullopt;
    if (!IsWindowVisible(hwnd) || IsIconic(hwnd)) return std::nullopt;
    if (is_shell_surface_class(class_name_of(hwnd, 64))) return std::nullopt;
    return hwnd;
}

// "#32768" is the class Windows gives to menus; the others belong to the taskbar and its overflow
// area.
bool is_shell_surface_class(std::string_view cls) noexcept {
    return cls == "#32768" || cls == "Shell_TrayWnd" || cls == "Shell_SecondaryTrayWnd" ||
           cls == "NotifyIconOverflowWindow";
}

// A handle can be reused after its window is destroyed, so being a window is not enough.
// park_and_post_to_editor relies on the class test to avoid posting to a window of another kind.
bool is_window_of_class(HWND hwnd, std::string_view class_name) {
    if (!hwnd || !IsWindow(hwnd)) return false;
    return class_name_of(hwnd, 128) == class_name;
}

void open_folder(const fs::path& folder) {
    std::error_code ec;
    // The error is not looked at: the directory test below settles whether there is something to
    // open, whether the folder was just made or existed before.
    fs::create_directories(folder, ec);
    // A path that names a file would make "open" run or open that file instead of showing a folder.
    if (!fs::is_directory(folder, ec)) return;
    shell_execute(folder.wstring(), {});
}

void reveal_in_explorer(const fs::path& file) {
    // No Windows file name holds a quote; one here would end the quoted argument and add switches of its own.
    if (file.native().find(L'"') != std::wstring::npos) return;
    std::wstring windir(260, L'\0');
    UINT n = GetWindowsDirectoryW(windir.data(), 260);
    // On success the count leaves out the terminating null; when the buffer is too small it is the
    // size needed, null included. A result of 260 or more therefore means a second try with a
    // buffer of that size.
    if (n >= 260) {
        windir.assign(n, L'\0');
        n = GetWindowsDirectoryW(windir.data(), n);
        if (n >= windir.size()) return;
    }
    if (n == 0) return;
    windir.resize(n);
    // The full path makes sure the Windows folder's own explorer.exe starts, not one of the same
    // name found elsewhere.
    fs::path explorer = fs::path(windir) / L"explorer.exe";
    shell_execute(explorer.wstring(), L"/select,\"" + file.wstring() + L"\"");
}

void shell_open(std::string_view target) {
    // Links arrive from services and manifests; anything but a web link could start a program.
    if (!is_web_link(target)) return;
    shell_execute(to_wide(target), {});
}

void set_shell_sink_for_testing(ShellSink sink) noexcept { SHELL_SINK.store(sink); }
void set_message_box_sink_for_testing(MessageBoxSink sink) noexcept { MESSAGE_BOX_SINK.store(sink); }

// Adds up partial wheel turns until they make whole notches of 120. Three deltas of 50 give 0, 0
// and 1, leaving 30. Division truncates toward zero, so -150 gives -1 and leaves -30. Turning back
// drops the old remainder first: with 100 left over, a delta of -30 leaves -30, not 70.
int take_wheel_notches(WheelRemainder& remainder, int delta) noexcept {
    if ((delta > 0 && remainder.partial < 0) || (delta < 0 && remainder.partial > 0)) remainder.partial = 0;
    // The sum stays within two notches' worth of any one delta: no overflow.
    const long long sum = static_cast<long long>(remainder.partial) + delta;
    const long long notches = sum / WHEEL_DELTA;
    remainder.partial = static_cast<int>(sum - notches * WHEEL_DELTA);
    return static_cast<int>(notches);
}

namespace {
std::atomic<SessionBlockSink> SESSION_BLOCK_SINK{nullptr};
}  // namespace

// Windows accepts a block reason only from the thread that created the window. The text pointer
// given to a sink is good only during the call.
void block_session_end(HWND hwnd, std::string_view reason) {
    if (SessionBlockSink sink = SESSION_BLOCK_SINK.load()) {
        const std::string text(reason);
        sink(hwnd, &text);
        return;
    }
    // Set whenever work becomes unsaved: where the system cannot take it (Wine), once is enough to say so.
    static std::atomic<bool> failure_logged{false};
    if (!ShutdownBlockReasonCreate(hwnd, to_wide(reason).c_str()) && !failure_logged.exchange(true))
        diag_log(fill("session end block reason not set (error {}); later failures are not logged", GetLastError()));
}

// The sink is told of the removal by a null text, where block_session_end passes a reason.
void unblock_session_end(HWND hwnd) {
    if (SessionBlockSink sink = SESSION_BLOCK_SINK.load()) {
        sink(hwnd, nullptr);
        return;
    }
    ShutdownBlockReasonDestroy(hwnd);
}

void set_session_block_sink_for_testing(SessionBlockSink sink) noexcept { SESSION_BLOCK_SINK.store(sink); }

// Blocks until the box is answered, but the box's own loop goes on dispatching this thread's
// messages. That is how dismiss_message_boxes_of can run on the same thread while a box is open.
int show_message_box(HWND owner, std::string_view text, std::string_view caption, UINT flags) {
    MessageBoxCall call{owner, to_wide(text), to_wide(caption), flags};
    if (MessageBoxSink sink = MESSAGE_BOX_SINK.load()) return sink(call);
    return MessageBoxW(owner, call.text.c_str(), call.caption.c_str(), flags);
}

// Reaches only dialogs created by the calling thread and owned directly by `owner`. The click is
// posted, not sent, so a box may still be open when this returns and closes once its loop handles
// the message.
void dismiss_message_boxes_of(HWND owner) noexcept {
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND w, LPARAM param) -> BOOL {
            if (GetWindow(w, GW_OWNER) != reinterpret_cast<HWND>(param)) return TRUE;
            wchar_t cls[16] = {};
            if (GetClassNameW(w, cls, 16) == 0 || std::wstring_view(cls) != L"#32770") return TRUE;
            // The first button that exists is pressed, and IDOK comes last so that closing a box
            // does not agree to its question: Yes/No/Cancel is answered No, OK/Cancel is answered
            // Cancel.
            for (int id : {IDNO, IDCANCEL, IDOK})
                if (HWND button = GetDlgItem(w, id)) {
                    PostMessageW(w, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(button));
                    break;
                }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(owner));
}

Result<HINSTANCE> register_window_class(const wchar_t* name, WNDPROC proc, UINT style, LPCWSTR cursor, HICON icon) {
    HINSTANCE module = GetModuleHandleW(nullptr);
    if (!module) return fail_last("get module handle");
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = style;
    wc.lpfnWndProc = proc;
    wc.hInstance = module;
    if (cursor) {
        wc.hCursor = LoadCursorW(nullptr, cursor);
        if (!wc.hCursor) return fail_last("load cursor");
    }
    wc.hIcon = icon;
    wc.lpszClassName = name;
    // The result is not checked, because registering a name again fails while the first
    // registration stays in force, as when the welcome window is opened a second time. Any other
    // failure shows up when the window is created.
    RegisterClassExW(&wc);
    return module;
}

// Truncates toward zero: 11 at scale 1.25 is 13.75 and gives 13. Converting a float outside int's
// range is undefined, hence the limits. As a float, 2147483647 rounds up to 2147483648, so
// whatever passes both tests fits.
int scaled_px(float k, float scale) noexcept {
    const float v = k * scale;
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0f) return INT_MAX;
    if (v <= -2147483648.0f) return INT_MIN;
    return static_cast<int>(v);
}

// Nothing to report when per-monitor v2 is in force. Otherwise the line names the actual mode and
// adds the error only when there was one.
std::optional<std::string> dpi_awareness_note(bool per_monitor_v2, int awareness, DWORD set_error) {
    if (per_monitor_v2) return std::nullopt;
    const char* name = "unknown";
    switch (awareness) {
        case DPI_AWARENESS_UNAWARE: name = "unaware"; break;
        case DPI_AWARENESS_SYSTEM_AWARE: name = "system"; break;
        case DPI_AWARENESS_PER_MONITOR_AWARE: name = "per-monitor (v1)"; break;
        default: break;
    }
    std::string line = std::string("dpi awareness is ") + name + ", not per-monitor v2";
    if (set_error != 0) line += " (SetProcessDpiAwarenessContext error " + std::to_string(set_error) + ")";
    return line;
}

std::optional<std::string> apply_per_monitor_dpi_awareness() {
    // Fails with ERROR_ACCESS_DENIED when the manifest set the awareness already: only
    // the outcome counts.
    const DWORD set_error =
        SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2) ? 0 : GetLastError();
    // On the main thread at start the thread's context is the process's.
    const DPI_AWARENESS_CONTEXT now = GetThreadDpiAwarenessContext();
    const bool v2 = AreDpiAwarenessContextsEqual(now, DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
    return dpi_awareness_note(v2, GetAwarenessFromDpiAwarenessContext(now), v2 ? 0 : set_error);
}

// A refusal is reported first, since the affinity means nothing when the call itself failed.
std::optional<std::string> capture_exclusion_note(DWORD error, DWORD affinity) {
    if (error != 0)
        return "window capture exclusion refused (error " + std::to_string(error) + "); the pills show in captures";
    if (affinity != WDA_EXCLUDEFROMCAPTURE)
        return "window capture exclusion reads back as affinity " + std::to_string(affinity) +
               "; the pills may show in recordings as black boxes";
    return std::nullopt;
}

void exclude_from_capture(HWND hwnd) noexcept {
    static std::atomic<bool> logged{false};
    const DWORD error = SetWindowDisplayAffinity(hwnd, WDA_EXCLUDEFROMCAPTURE) ? 0 : GetLastError();
    DWORD affinity = 0;
    if (error == 0 && !GetWindowDisplayAffinity(hwnd, &affinity)) affinity = WDA_EXCLUDEFROMCAPTURE;  // unknown: trust the call
    const std::optional<std::string> note = capture_exclusion_note(error, affinity);
    // One flag serves all windows, so only the first problem in the process is logged.
    if (note && !logged.exchange(true)) diag_log(*note);
}

// 96 dpi is scale 1, so 144 gives 1.5. Zero stands for an unknown dpi and gives 1; the callers
// below pass it when there is no monitor or window to ask.
float dpi_scale(UINT dpi) noexcept { return dpi == 0 ? 1.0f : static_cast<float>(dpi) / 96.0f; }

float monitor_dpi_scale(HMONITOR monitor) noexcept {
    UINT dpi_x = 0, dpi_y = 0;
    if (!monitor || FAILED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpi_x, &dpi_y))) dpi_x = 0;
    return dpi_scale(dpi_x);
}

float window_dpi_scale(HWND hwnd) noexcept { return dpi_scale(hwnd ? GetDpiForWindow(hwnd) : 0); }

float dpi_change_scale(WPARAM wparam) noexcept { return dpi_scale(LOWORD(wparam)); }

// `suggested` is the LPARAM of WM_DPICHANGED. Its rectangle belongs to the system and holds the
// outer window size, borders included, so it goes to SetWindowPos as it is.
void follow_dpi_change(HWND hwnd, LPARAM suggested) noexcept {
    const RECT* r = reinterpret_cast<const RECT*>(suggested);
    if (!r) return;
    SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top, SWP_NOZORDER | SWP_NOACTIVATE);
}

SIZE outer_window_size(int client_w, int client_h, DWORD style, DWORD ex_style, float scale) noexcept {
    RECT r{0, 0, client_w, client_h};
    // Turns the scale back into a dpi, 1.25 into 120. Rounding matters because a product just
    // under a whole number would otherwise lose one.
    const UINT dpi = static_cast<UINT>(std::lround(scale * 96.0f));
    if (!AdjustWindowRectExForDpi(&r, style, FALSE, ex_style, dpi)) {
        r = RECT{0, 0, client_w, client_h};
        // The fallback uses border sizes that ignore `scale`. The rectangle is reset first so that
        // it starts again from the bare client size.
        AdjustWindowRectEx(&r, style, FALSE, ex_style);
    }
    return SIZE{r.right - r.left, r.bottom - r.top};
}

// The low edge is applied last and so wins when the window is larger than the area. In 0 to 100, a
// length of 30 at 90 moves to 70, while a length of 120 goes to 0 and runs over the far side.
POINT keep_inside(const RECT& area, POINT corner, SIZE size) noexcept {
    const auto axis = [](LONG at, LONG low, LONG high, LONG length) {
        return std::max(low, std::min<LONG>(at, high - length));
    };
    return POINT{axis(corner.x, area.left, area.right, size.cx), axis(corner.y, area.top, area.bottom, size.cy)};
}

// A size larger than the area sticks out equally on both sides: 1200 in 0 to 1000 starts at -100.
// Pass the result through keep_inside where the top left corner must stay visible.
POINT centre_in(const RECT& area, SIZE size) noexcept {
    return POINT{area.left + ((area.right - area.left) - size.cx) / 2, area.top + ((area.bottom - area.top) - size.cy) / 2};
}

RECT work_area_near(POINT point) noexcept {
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (GetMonitorInfoW(MonitorFromPoint(point, MONITOR_DEFAULTTONEAREST), &info)) return info.rcWork;
    // Without monitor information, the whole primary screen stands in, taskbar included.
    return RECT{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
}

// Going topmost and straight back lifts the window above the ordinary ones without leaving it
// pinned there. Both calls are needed, and a window that was topmost before loses that state.
void raise_to_front(HWND hwnd, UINT extra_swp_flags) noexcept {
    const UINT flags = SWP_NOMOVE | SWP_NOSIZE | extra_swp_flags;
    SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, flags);
    SetWindowPos(hwnd, HWND_NOTOPMOST, 0, 0, 0, 0, flags);
    SetForegroundWindow(hwnd);
}

}  // namespace qc
