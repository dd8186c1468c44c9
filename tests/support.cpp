#include "support.h"

#include "completion.h"
#include "diag.h"
#include "gdi.h"
#include "history.h"
#include "partial.h"
#include "text.h"

#include <knownfolders.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <map>
#include <set>
#include <thread>

namespace qc::test {
namespace {

std::map<std::string, ChildFn>& children() {
    static std::map<std::string, ChildFn> m;
    return m;
}

std::wstring quote_arg(const std::wstring& a) {
    if (!a.empty() && a.find_first_of(L" \t\"") == std::wstring::npos) return a;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : a) {
        if (c == L'\\') {
            ++backslashes;
        } else if (c == L'"') {
            out.append(backslashes + 1, L'\\');
            backslashes = 0;
        } else {
            backslashes = 0;
        }
        out += c;
    }
    out.append(backslashes, L'\\');
    out += L'"';
    return out;
}

}  // namespace

bool register_child(const char* name, ChildFn fn) {
    children()[name] = fn;
    return true;
}

bool create_process_retrying(std::wstring& command_line, BOOL inherit_handles, STARTUPINFOW& si,
                             PROCESS_INFORMATION& pi) {
    for (int attempt = 0;; ++attempt) {
        if (CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, inherit_handles, 0, nullptr, nullptr, &si,
                           &pi))
            return true;
        if (GetLastError() != ERROR_INTERNAL_ERROR || attempt == 4) return false;
        Sleep(50 * (attempt + 1));
    }
}

bool start_host_program(std::wstring command_line) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!create_process_retrying(command_line, FALSE, si, pi)) return false;
    // Wine starts a Unix program without a process of its own: it leaves hProcess empty and
    // hThread holding whatever its stack held, often a handle value another thread has
    // since been given. Closing that closed, for one, the system's display key.
    if (pi.hProcess) {
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    return true;
}

UniqueHandle start_child(const std::string& name, const std::vector<std::string>& args) {
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring cmd = quote_arg(exe) + L" " + quote_arg(to_wide("--qc-child=" + name));
    for (const auto& a : args) cmd += L" " + quote_arg(to_wide(a));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!create_process_retrying(cmd, FALSE, si, pi)) {
        ADD_FAILURE() << "CreateProcessW failed: " << GetLastError();
        return {};
    }
    CloseHandle(pi.hThread);
    return UniqueHandle(pi.hProcess);
}

int wait_process(HANDLE process, std::chrono::milliseconds timeout) {
    if (!process) return -1;
    if (WaitForSingleObject(process, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    return static_cast<int>(code);
}

int run_child(const std::string& name, const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
    UniqueHandle h = start_child(name, args);
    int code = wait_process(h.get(), timeout);
    if (code == -1 && h) TerminateProcess(h.get(), 99);
    return code;
}

namespace {
std::atomic<MessageBoxRecorder*> MESSAGE_BOX_RECORDER{nullptr};
std::atomic<ShellRecorder*> SHELL_RECORDER{nullptr};
}  // namespace

MessageBoxRecorder::MessageBoxRecorder(int answer) : answer_(answer) {
    MessageBoxRecorder* none = nullptr;
    if (!MESSAGE_BOX_RECORDER.compare_exchange_strong(none, this)) {
        ADD_FAILURE() << "a second message box recorder while one is recording";
        return;
    }
    set_message_box_sink_for_testing(&MessageBoxRecorder::record);
}

MessageBoxRecorder::~MessageBoxRecorder() {
    MessageBoxRecorder* self = this;
    if (MESSAGE_BOX_RECORDER.compare_exchange_strong(self, nullptr)) set_message_box_sink_for_testing(nullptr);
}

int MessageBoxRecorder::record(const MessageBoxCall& call) {
    MessageBoxRecorder* r = MESSAGE_BOX_RECORDER.load();
    if (!r) return IDCANCEL;  // a box racing the recorder's end is not shown either
    std::function<void(const MessageBoxCall&)> action;
    {
        std::lock_guard lock(r->lock_);
        r->calls_.push_back(call);
        action = r->while_shown_;
    }
    // Without the lock: the action may show another box or read the recorder.
    if (action) action(call);
    std::lock_guard lock(r->lock_);
    return r->answer_;
}

void MessageBoxRecorder::answer(int button) {
    std::lock_guard lock(lock_);
    answer_ = button;
}

void MessageBoxRecorder::while_shown(std::function<void(const MessageBoxCall&)> action) {
    std::lock_guard lock(lock_);
    while_shown_ = std::move(action);
}

ShellRecorder::ShellRecorder() {
    ShellRecorder* none = nullptr;
    if (!SHELL_RECORDER.compare_exchange_strong(none, this)) {
        ADD_FAILURE() << "a second shell recorder while one is recording";
        return;
    }
    set_shell_sink_for_testing(&ShellRecorder::record);
}

ShellRecorder::~ShellRecorder() {
    ShellRecorder* self = this;
    if (SHELL_RECORDER.compare_exchange_strong(self, nullptr)) set_shell_sink_for_testing(nullptr);
}

void ShellRecorder::record(const ShellCall& call) {
    ShellRecorder* r = SHELL_RECORDER.load();
    if (!r) return;  // a start racing the recorder's end is not made either
    std::lock_guard lock(r->lock_);
    r->calls_.push_back(call);
}

void pump_pending() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

bool wait_for_thread_hotkey(WPARAM id, std::chrono::milliseconds timeout) {
    bool seen = false;
    wait_until(
        [&] {
            MSG msg;
            while (PeekMessageW(&msg, reinterpret_cast<HWND>(-1), WM_HOTKEY, WM_HOTKEY, PM_REMOVE))
                if (msg.wParam == id) seen = true;
            return seen;
        },
        timeout);
    return seen;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
}

std::vector<LPARAM> wait_for_posted(HWND hwnd, UINT message, std::size_t count, std::chrono::milliseconds timeout) {
    std::vector<LPARAM> got;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        MSG msg;
        while (got.size() < count && PeekMessageW(&msg, hwnd, message, message, PM_REMOVE)) got.push_back(msg.lParam);
        if (got.size() >= count || std::chrono::steady_clock::now() >= deadline) return got;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_POSTMESSAGE);
    }
}

bool wait_without_pumping(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        Sleep(5);
    }
}

HWND poll_for_window(const wchar_t* cls, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (HWND w = FindWindowW(cls, nullptr)) return w;
        if (std::chrono::steady_clock::now() >= deadline) return nullptr;
        Sleep(5);
    }
}

// An injected absolute move to (x, y) on the virtual screen, with `flags` added.
INPUT pointer_input_at(int x, int y, DWORD flags) {
    const int vx = GetSystemMetrics(SM_XVIRTUALSCREEN), vy = GetSystemMetrics(SM_YVIRTUALSCREEN);
    const int vw = GetSystemMetrics(SM_CXVIRTUALSCREEN), vh = GetSystemMetrics(SM_CYVIRTUALSCREEN);
    INPUT in{};
    in.type = INPUT_MOUSE;
    in.mi.dx = static_cast<LONG>((static_cast<long long>(x - vx) * 65536 + vw - 1) / vw);
    in.mi.dy = static_cast<LONG>((static_cast<long long>(y - vy) * 65536 + vh - 1) / vh);
    in.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK | flags;
    return in;
}

bool move_pointer(int x, int y) {
    INPUT in = pointer_input_at(x, y, 0);
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (SendInput(1, &in, sizeof in) != 1) return false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < deadline) {
            POINT p{};
            if (GetCursorPos(&p) && p.x == x && p.y == y) return true;
            Sleep(5);
        }
    }
    return false;
}

bool mouse_button_at(int x, int y, DWORD flags) {
    INPUT in = pointer_input_at(x, y, flags);
    return SendInput(1, &in, sizeof in) == 1;
}

bool mouse_button(DWORD flags) {
    INPUT in{};
    in.type = INPUT_MOUSE;
    in.mi.dwFlags = flags;
    return SendInput(1, &in, sizeof in) == 1;
}

bool send_key(WORD vk, bool up) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk;
    in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    return SendInput(1, &in, sizeof in) == 1;
}

bool tap_key(WORD vk) { return send_key(vk, false) && send_key(vk, true); }

bool press_chord(std::initializer_list<WORD> keys) {
    std::vector<INPUT> in;
    for (WORD vk : keys) {
        INPUT i{};
        i.type = INPUT_KEYBOARD;
        i.ki.wVk = vk;
        in.push_back(i);
    }
    for (auto it = keys.end(); it != keys.begin();) {
        INPUT i{};
        i.type = INPUT_KEYBOARD;
        i.ki.wVk = *--it;
        i.ki.dwFlags = KEYEVENTF_KEYUP;
        in.push_back(i);
    }
    return SendInput(UINT(in.size()), in.data(), sizeof(INPUT)) == in.size();
}

std::size_t own_top_level_windows() {
    std::size_t count = 0;
    EnumWindows(
        [](HWND w, LPARAM lp) -> BOOL {
            DWORD pid = 0;
            GetWindowThreadProcessId(w, &pid);
            if (pid == GetCurrentProcessId()) ++*reinterpret_cast<std::size_t*>(lp);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&count));
    return count;
}

HWND owned_message_box(HWND owner) {
    struct Search {
        HWND owner;
        HWND found;
    } search{owner, nullptr};
    EnumThreadWindows(
        GetWindowThreadProcessId(owner, nullptr),
        [](HWND w, LPARAM param) -> BOOL {
            auto* s = reinterpret_cast<Search*>(param);
            wchar_t cls[16] = {};
            if (GetWindow(w, GW_OWNER) == s->owner && GetClassNameW(w, cls, 16) && std::wstring_view(cls) == L"#32770") {
                s->found = w;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// The item is clicked, not reached with the arrow keys and Return: the menu opens under the
// pointer, and under load Wine can deliver an earlier pointer move late, after the keys had
// reached the item; the highlight then leaves it, and Return ends the menu with no choice.
// A press and release that carry the item's position choose it wherever the pointer was.
bool choose_menu_item(int item, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const auto remaining = [&] {
        return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                        std::chrono::milliseconds(0));
    };
    const auto visible_menu = [] {
        HWND menu = FindWindowW(L"#32768", nullptr);
        return menu && IsWindowVisible(menu) ? menu : nullptr;
    };
    HWND window = nullptr;
    wait_without_pumping([&] { return (window = visible_menu()) != nullptr; }, remaining());
    DWORD_PTR handle = 0;
    RECT rect{};
    if (!window || !SendMessageTimeoutW(window, MN_GETHMENU, 0, 0, SMTO_ABORTIFHUNG, 5000, &handle) || !handle ||
        !GetMenuItemRect(nullptr, reinterpret_cast<HMENU>(handle), UINT(item), &rect)) {
        if (window) ADD_FAILURE() << "menu item " << item << " not found";
        tap_key(VK_ESCAPE);
        return window != nullptr;
    }
    const int x = (rect.left + rect.right) / 2, y = (rect.top + rect.bottom) / 2;
    const auto menu_gone = [&] { return !IsWindow(window) || !IsWindowVisible(window); };
    // A click that comes before the menu's loop has taken the pointer is lost: click again.
    while (!menu_gone() && remaining().count() > 0) {
        mouse_button_at(x, y, MOUSEEVENTF_LEFTDOWN);
        mouse_button_at(x, y, MOUSEEVENTF_LEFTUP);
        wait_without_pumping(menu_gone, std::min(remaining(), std::chrono::milliseconds(3000)));
    }
    if (!menu_gone()) {
        ADD_FAILURE() << "menu item " << item << " was clicked, but the menu stayed open";
        tap_key(VK_ESCAPE);
    }
    return true;
}

std::optional<TwoMonitors> two_monitors() {
    std::vector<std::pair<HMONITOR, MONITORINFO>> found;
    EnumDisplayMonitors(
        nullptr, nullptr,
        [](HMONITOR m, HDC, RECT*, LPARAM data) -> BOOL {
            MONITORINFO mi{};
            mi.cbSize = sizeof mi;
            if (GetMonitorInfoW(m, &mi))
                reinterpret_cast<std::vector<std::pair<HMONITOR, MONITORINFO>>*>(data)->emplace_back(m, mi);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&found));
    if (found.size() != 2) return std::nullopt;
    TwoMonitors out;
    for (const auto& [m, mi] : found) {
        if (EqualRect(&mi.rcMonitor, &TWO_MONITORS_FIRST)) out.first = m;
        if (EqualRect(&mi.rcMonitor, &TWO_MONITORS_SECOND)) {
            out.second = m;
            out.second_work = mi.rcWork;
        }
    }
    if (!out.first || !out.second) return std::nullopt;
    return out;
}

std::vector<fs::path> files_with_extension(const fs::path& dir, std::wstring_view ext) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec))
        if (e.path().extension() == ext) out.push_back(e.path());
    return out;
}

fs::path roaming_dir() { return *known_folder_path(FOLDERID_RoamingAppData) / L"quillcast"; }
fs::path local_dir() { return *known_folder_path(FOLDERID_LocalAppData) / L"Quillcast"; }

// Not std::filesystem::remove_all: this compiler's spins for ever on an entry it listed
// that is gone when it comes to remove it (config.json.tmp renamed by a writer meanwhile),
// and cannot tell a link to a folder from the folder, so it never removed the links the
// History tests make.
void remove_tree(const fs::path& dir) {
    // Entries made while the folder is emptied leave it standing: a few passes take those too.
    for (int pass = 0; pass < 3; ++pass) {
        struct Entry {
            fs::path path;
            DWORD attributes;
        };
        std::vector<Entry> entries;
        WIN32_FIND_DATAW fd;
        if (UniqueFind find(FindFirstFileW((dir / L"*").c_str(), &fd)); find) {
            do {
                const std::wstring_view name = fd.cFileName;
                if (name != L"." && name != L"..") entries.push_back({dir / name, fd.dwFileAttributes});
            } while (FindNextFileW(find.get(), &fd));
        }
        for (const Entry& e : entries) {
            const bool folder = e.attributes & FILE_ATTRIBUTE_DIRECTORY;
            if (folder && !(e.attributes & FILE_ATTRIBUTE_REPARSE_POINT))
                remove_tree(e.path);
            else if (folder)
                RemoveDirectoryW(e.path.c_str());  // a link to a folder: the link, never what it names
            else
                DeleteFileW(e.path.c_str());  // a link to a file is removed as the link too
        }
        if (RemoveDirectoryW(dir.c_str())) return;
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return;
    }
}

void reset_app_data() {
    remove_tree(roaming_dir());
    remove_tree(local_dir());
    // An index an earlier test's save moved aside is not this test's to be told of.
    forget_history_index_moved_aside_for_testing();
}

namespace {

using UnixName = char* (*)(const wchar_t*);

UnixName wine_unix_name() {
    return reinterpret_cast<UnixName>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
}

std::wstring unix_path(UnixName unix_name, const fs::path& p) {
    char* name = unix_name(p.c_str());
    if (!name) return {};
    std::wstring out = to_wide(name);
    HeapFree(GetProcessHeap(), 0, name);
    return out;
}

bool link_on_disk(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec)) || fs::exists(p, ec);
}

}  // namespace

bool make_file_symlink(const fs::path& link, const fs::path& target) {
    UnixName unix_name = wine_unix_name();
    if (!unix_name) {
        CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
        return link_on_disk(link);
    }
    const std::wstring from = unix_path(unix_name, link), to = unix_path(unix_name, target);
    if (from.empty() || to.empty()) return false;
    if (!start_host_program(L"Z:\\bin\\ln -s \"" + to + L"\" \"" + from + L"\"")) return false;
    return wait_until([&] { return link_on_disk(link); }, std::chrono::seconds(5));
}

void remove_file_symlink(const fs::path& link) {
    UnixName unix_name = wine_unix_name();
    if (!unix_name) {
        DeleteFileW(link.c_str());  // the link itself, on Windows
        return;
    }
    const std::wstring path = unix_path(unix_name, link);
    if (path.empty() || !start_host_program(L"Z:\\bin\\rm -f \"" + path + L"\"")) return;
    wait_until([&] { return !link_on_disk(link); }, std::chrono::seconds(5));
}

namespace {
// Whether a new file can be made in the folder now.
bool folder_takes_files(const fs::path& folder) {
    const fs::path probe = folder / L"quillcast-write-probe.tmp";
    UniqueFile f(CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    return bool(f);
}
}  // namespace

bool set_folder_refuses_writes(const fs::path& folder, bool refuse) {
    UnixName unix_name = wine_unix_name();
    if (!unix_name) {
        ADD_FAILURE() << "a folder that refuses writes is made through Wine's host";
        return false;
    }
    const std::wstring path = unix_path(unix_name, folder);
    if (path.empty()) return false;
    const std::wstring script = refuse ? L"chattr +i '" + path + L"' 2>/dev/null || chmod 555 '" + path + L"'"
                                       : L"chattr -i '" + path + L"' 2>/dev/null; chmod 755 '" + path + L"'";
    if (!start_host_program(L"Z:\\bin\\sh -c \"" + script + L"\"")) return false;
    return wait_until([&] { return folder_takes_files(folder) != refuse; }, std::chrono::seconds(5));
}

namespace {
// The folders this test program made, removed when it ends: a run leaves its temporary folder as
// it found it, also when a test fails.
std::set<fs::path>& temp_dirs_made() {
    static std::set<fs::path> dirs;
    return dirs;
}
}  // namespace

fs::path fresh_temp_dir(const std::string& name) {
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    fs::path dir = fs::path(tmp) / L"qc-tests" / to_wide(name);
    remove_tree(dir);
    std::error_code ec;
    fs::create_directories(dir, ec);
    temp_dirs_made().insert(dir);
    return dir;
}

void remove_temp_dirs_made() {
    for (const fs::path& dir : temp_dirs_made()) remove_tree(dir);
    temp_dirs_made().clear();
}

bool open_clipboard_waiting(HWND owner, std::chrono::milliseconds timeout) {
    return wait_without_pumping([&] { return OpenClipboard(owner) != FALSE; }, timeout);
}

std::optional<std::string> clipboard_text() {
    std::optional<std::string> out;
    if (!open_clipboard_waiting()) return out;
    if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
        if (const auto* w = static_cast<const wchar_t*>(GlobalLock(h))) {
            out = to_utf8(w);
            GlobalUnlock(h);
        }
    }
    CloseClipboard();
    return out;
}

std::string read_text(const fs::path& p) {
    auto r = read_file(p);
    return r ? *r : std::string();
}

std::vector<std::string> text_lines(std::string_view text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.emplace_back(line);
        at = end + 1;
    }
    return out;
}

std::string log_text() {
    auto p = diag_log_path();
    return p ? read_text(*p) : std::string();
}

void write_text(const fs::path& p, std::string_view text) {
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    auto w = write_file(p, text);
    if (!w) ADD_FAILURE() << "write " << path_utf8(p) << ": " << w.error().text();
}

std::optional<std::wstring> console_screen_text() {
    UniqueHandle screen(CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, 0, nullptr));
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (screen.get() == INVALID_HANDLE_VALUE || !GetConsoleScreenBufferInfo(screen.get(), &info)) return std::nullopt;
    std::wstring text;
    for (SHORT row = 0; row <= info.dwCursorPosition.Y; ++row) {
        std::wstring line(std::size_t(info.dwSize.X), L' ');
        DWORD read = 0;
        ReadConsoleOutputCharacterW(screen.get(), line.data(), DWORD(line.size()), COORD{0, row}, &read);
        line.resize(read);
        while (!line.empty() && line.back() == L' ') line.pop_back();
        text += line;
        if (line.size() < std::size_t(info.dwSize.X)) text += L"\n";
    }
    return text;
}

// Suites that need another display (two monitors, 144 DPI) are left out, with a line that says
// so, when the program was not started for that display and the display is not of that kind.
// A run started for it (QC_MONITORS=2, QC_DPI=144) keeps them, so a display that failed to
// come up fails there instead of passing on no tests.
void leave_out_suites_this_display_cannot_hold() {
    auto asked = [](const char* name, const char* value) {
        char text[16] = "";
        const DWORD n = GetEnvironmentVariableA(name, text, sizeof text);
        return n > 0 && n < sizeof text && std::string_view(text) == value;
    };
    // Whether this program has a test whose "Suite.Name" holds `part`.
    auto has_test = [](std::string_view part) {
        const testing::UnitTest& all = *testing::UnitTest::GetInstance();
        for (int i = 0; i < all.total_test_suite_count(); ++i) {
            const testing::TestSuite& suite = *all.GetTestSuite(i);
            for (int j = 0; j < suite.total_test_count(); ++j) {
                const std::string name = std::string(suite.name()) + "." + suite.GetTestInfo(j)->name();
                if (name.find(part) != std::string::npos) return true;
            }
        }
        return false;
    };
    std::vector<std::string> left_out;
    if (has_test("TwoMonitors") && !asked("QC_MONITORS", "2") && GetSystemMetrics(SM_CMONITORS) < 2) {
        left_out.push_back("TwoMonitors*");
        std::printf("Leaving out the TwoMonitors* suites: this display has one monitor "
                    "(run them with tools/winerun --two-monitors).\n");
    }
    if (has_test("Dpi144") && !asked("QC_DPI", "144") &&
        GetDeviceCaps(ScreenDc(GetDC(nullptr)).get(), LOGPIXELSX) != 144) {
        left_out.push_back("*Dpi144*");
        std::printf("Leaving out the *Dpi144* tests: this display is not at 144 DPI (run them with QC_DPI=144 "
                    "tools/winerun).\n");
    }
    if (left_out.empty()) return;
    std::string filter = GTEST_FLAG_GET(filter);
    for (const std::string& pattern : left_out) {
        filter += filter.find('-') == std::string::npos ? "-" : ":";
        filter += pattern;
    }
    GTEST_FLAG_SET(filter, filter);
}

}  // namespace qc::test

int main(int argc, char** argv) {
    // The recovery's playability checks start this exe as they start the program.
    if (argc >= 2 && std::string_view(argv[1]) == "--playability-check") {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        std::vector<std::string> args;
        int wargc = 0;
        wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
        for (int i = 1; wargv && i < wargc; ++i) args.push_back(qc::to_utf8(wargv[i]));
        if (wargv) LocalFree(wargv);
        // A handle the check was not given: its verdict says so when it has it.
        if (const char* probe = std::getenv("QC_TEST_CHECK_HANDLE_PROBE"); probe && *probe) {
            wchar_t path[MAX_PATH + 1] = {};
            const HANDLE handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::strtoull(probe, nullptr, 10)));
            const DWORD n = GetFinalPathNameByHandleW(handle, path, MAX_PATH, 0);
            if (n > 0 && n < MAX_PATH && std::wstring_view(path, n).ends_with(L"\\check-handle-probe.txt")) {
                const std::string verdict = "0 0\nthe check inherited a handle it was not given\n";
                DWORD put = 0;
                WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), verdict.data(), DWORD(verdict.size()), &put, nullptr);
                TerminateProcess(GetCurrentProcess(), 1);
            }
        }
        if (const char* stuck = std::getenv("QC_TEST_STUCK_PLAYABILITY_CHECK");
            stuck && *stuck && args.size() == 2 && args[1].find(stuck) != std::string::npos)
            Sleep(INFINITE);  // a reader that never answers on this file
        if (const auto code = qc::run_playability_check_if_asked(args)) return *code;
    }
    if (argc >= 2 && std::string_view(argv[1]).starts_with("--qc-child=")) {
        std::string name(std::string_view(argv[1]).substr(11));
        auto& map = qc::test::children();
        auto it = map.find(name);
        if (it == map.end()) return 98;
        // Arguments come from the wide command line, so non-ASCII text survives.
        int wargc = 0;
        wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
        std::vector<std::string> args;
        for (int i = 2; wargv && i < wargc; ++i) args.push_back(qc::to_utf8(wargv[i]));
        if (wargv) LocalFree(wargv);
        return it->second(args);
    }
    // Routing tests observe capture requests in the log; the end-to-end capture
    // tests clear this for the processes they start.
    SetEnvironmentVariableA("QUILLCAST_DISPATCH_STANDIN", "1");
    // Settings, history and the log of the tests (and of the programs they start) live in a folder
    // of their own: a test run never touches the developer's.
    if (!GetEnvironmentVariableW(L"QUILLCAST_TEST_APP_DATA", nullptr, 0)) {
        wchar_t temp[MAX_PATH];
        const DWORD n = GetTempPathW(MAX_PATH, temp);
        if (n > 0 && n < MAX_PATH)
            SetEnvironmentVariableW(L"QUILLCAST_TEST_APP_DATA", (std::wstring(temp) + L"quillcast-test-app-data").c_str());
    }
    // Where tools/winerun takes the exit code from when Wine dies of a signal after it is set.
    wchar_t exit_code_file[MAX_PATH] = L"";
    const DWORD named = GetEnvironmentVariableW(L"QC_EXIT_CODE_FILE", exit_code_file, MAX_PATH);
    SetEnvironmentVariableW(L"QC_EXIT_CODE_FILE", nullptr);  // for this process alone
    testing::InitGoogleTest(&argc, argv);
    qc::test::leave_out_suites_this_display_cannot_hold();
    const int code = RUN_ALL_TESTS();
    // The verdict is set before the clean-up: a clean-up that hangs is then ended by the runner,
    // which says so, rather than taken for a failed run.
    if (named > 0 && named < MAX_PATH) {
        if (auto w = qc::write_file(exit_code_file, std::to_string(code)); !w)
            std::fprintf(stderr, "write the exit code file: %s\n", w.error().text().c_str());
    }
    // As the program ends: its jobs first, then nothing unloaded under one still running
    // (static destructors under a running job are a crash the runner would report).
    const bool unload = qc::finish_jobs_at_exit(std::chrono::seconds(10));
    qc::test::remove_temp_dirs_made();
    if (!unload) {
        std::fflush(stdout);
        std::fflush(stderr);
        TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    }
    return code;
}
