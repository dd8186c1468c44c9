#include "session_end.h"

#include "completion.h"
#include "console.h"
#include "diag.h"
#include "open_work.h"
#include "text.h"
#include "window.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <functional>
#include <vector>

namespace qc {
namespace {

using namespace std::chrono_literals;

// Windows ends a process 5 s after it sent CTRL_CLOSE_EVENT, and shows its own screen for a
// window that has not answered the end of the session by then: the windows' saves get most of
// it, the background saves the rest.
constexpr std::chrono::milliseconds WINDOWS_WAIT{3000};
constexpr std::chrono::milliseconds JOBS_WAIT{1000};

// Saves in flight at the end of the session get what is left of the time Windows gives before
// it ends the process itself, less a margin; never less than this, nor more than the longest.
constexpr std::chrono::milliseconds SESSION_END_JOBS_WAIT{1500};
constexpr std::chrono::milliseconds SESSION_END_LONGEST_WAIT{20'000};
constexpr std::chrono::milliseconds SESSION_END_MARGIN{500};

// When the end of the session began for this process, on the steady clock (0: not yet).
std::atomic<std::int64_t> SESSION_END_SINCE_MS{0};

std::chrono::milliseconds steady_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

// How long Windows waits for a program at the end of the session before it ends it.
std::chrono::milliseconds time_windows_gives() {
    wchar_t text[16]{};
    DWORD size = sizeof text;
    if (RegGetValueW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", L"WaitToKillAppTimeout", RRF_RT_REG_SZ, nullptr, text,
                     &size) == ERROR_SUCCESS) {
        const long long ms = std::wcstoll(text, nullptr, 10);
        if (ms > 0) return std::min(std::chrono::milliseconds(ms), SESSION_END_LONGEST_WAIT);
    }
    return std::chrono::milliseconds(5000);
}

// What the process's exit code is after Ctrl+C, as the default handler gives it.
constexpr UINT EXIT_CONTROL_C = 0xC000013Au;

// Set by the first end that begins: any later one (a window told by the first, a second
// Ctrl+C) leaves the end to it.
std::atomic<bool> ENDING{false};

std::vector<HWND> process_top_level_windows() {
    std::vector<HWND> windows;
    EnumWindows(
        [](HWND hwnd, LPARAM out) -> BOOL {
            DWORD pid = 0;
            GetWindowThreadProcessId(hwnd, &pid);
            if (pid == GetCurrentProcessId()) reinterpret_cast<std::vector<HWND>*>(out)->push_back(hwnd);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&windows));
    return windows;
}

// Every window of the process but `told` is told that the session ends, so that each keeps its
// work (a window told twice keeps it once); within `limit` altogether.
void tell_windows_the_session_ends(HWND told, LPARAM flags, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (HWND w : process_top_level_windows()) {
        if (w == told || !IsWindow(w)) continue;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            diag_log("session end: no time was left to tell window " + window_class_name(w));
            continue;
        }
        DWORD_PTR ignored = 0;
        if (!SendMessageTimeoutW(w, WM_ENDSESSION, TRUE, flags, SMTO_NORMAL | SMTO_ABORTIFHUNG, UINT(left.count()),
                                 &ignored))
            diag_log("session end: window " + window_class_name(w) + " did not answer in time");
    }
}

// The work is kept: background saves get their moment, and then the process ends. `reply`:
// the window message being handled is answered just before, once nothing is left to lose (Windows
// may end the process as soon as it has the answer, and the sender must not wait on a process
// that is gone).
[[noreturn]] void end_process(UINT code, bool reply, std::chrono::milliseconds jobs_wait) {
    (void)finish_jobs_at_exit(jobs_wait);
    std::fflush(stdout);
    std::fflush(stderr);
    if (reply) ReplyMessage(0);
    TerminateProcess(GetCurrentProcess(), code);
    ExitProcess(code);
}

// This thread's WM_ENDSESSION handlers running now. One that waits (an export's clean-up, a
// save in flight) lets later sent messages in, Windows' own for the thread's other windows
// among them: an end of the process asked for inside it waits until the outermost handler
// has returned, or it would cut that handler's work short.
thread_local int SESSION_END_HANDLERS = 0;
// Command-line modes: the process ends once any window of the thread has handled the end.
thread_local bool ANY_WINDOW_ENDS = false;
// An end asked for by a handler nested in another one.
thread_local std::move_only_function<void()> PENDING_END;

LRESULT CALLBACK before_window_message(int code, WPARAM wparam, LPARAM lparam) {
    if (code == HC_ACTION) {
        const auto* m = reinterpret_cast<const CWPSTRUCT*>(lparam);
        if (m->message == WM_ENDSESSION && m->wParam) ++SESSION_END_HANDLERS;
    }
    return CallNextHookEx(nullptr, code, wparam, lparam);
}

// After the outermost WM_ENDSESSION handler of this thread has returned: the others keep their
// work too, then the process ends, as Windows requires of a program told the end is certain
// (an installer's close waits for it).
LRESULT CALLBACK after_window_message(int code, WPARAM wparam, LPARAM lparam) {
    if (code == HC_ACTION) {
        const auto* m = reinterpret_cast<const CWPRETSTRUCT*>(lparam);
        if (m->message == WM_ENDSESSION && m->wParam && SESSION_END_HANDLERS > 0 && --SESSION_END_HANDLERS == 0) {
            if (PENDING_END) {
                auto end = std::move(PENDING_END);
                end();
            } else if (ANY_WINDOW_ENDS && !ENDING.exchange(true)) {
                note_session_end_began();
                tell_windows_the_session_ends(m->hwnd, m->lParam, WINDOWS_WAIT);
                diag_log(fill("session end ({}): the program ends", session_end_kind(m->lParam)));
                end_process(0, true, session_end_time_left());
            }
        }
    }
    return CallNextHookEx(nullptr, code, wparam, lparam);
}

}  // namespace

std::string_view console_event_name(DWORD event) noexcept {
    switch (event) {
        case CTRL_C_EVENT: return "Ctrl+C";
        case CTRL_BREAK_EVENT: return "Ctrl+Break";
        case CTRL_CLOSE_EVENT: return "The console was closed";
        default: return {};
    }
}

BOOL WINAPI console_control_handler(DWORD event) {
    const std::string_view name = console_event_name(event);
    // Log-off and shutdown reach a windowed program as messages to its windows.
    if (name.empty()) return FALSE;
    if (ENDING.exchange(true)) {
        // An end is under way already; Windows must not cut it short with its default.
        Sleep(INFINITE);
    }
    const auto windows = process_top_level_windows();
    const bool has_windows = std::ranges::any_of(
        windows, [](HWND w) { return window_class_name(w).starts_with("quillcast_"); });
    write_stderr_line(has_windows ? fill("{}: Quillcast is closing; what its windows hold is saved first.", name)
                                  : fill("{}: Quillcast is closing.", name));
    diag_log(fill("console: {}; the program ends", name));
    tell_windows_the_session_ends(nullptr, ENDSESSION_CLOSEAPP, WINDOWS_WAIT);
    end_process(EXIT_CONTROL_C, false, JOBS_WAIT);
}

void note_session_end_began() noexcept {
    std::int64_t none = 0;
    SESSION_END_SINCE_MS.compare_exchange_strong(none, std::max<std::int64_t>(steady_now_ms().count(), 1));
}

void forget_session_end_began() noexcept { SESSION_END_SINCE_MS.store(0); }

std::chrono::milliseconds session_end_time_left() {
    const auto since = std::chrono::milliseconds(SESSION_END_SINCE_MS.load());
    const auto left = since.count() > 0 ? time_windows_gives() - SESSION_END_MARGIN - (steady_now_ms() - since)
                                        : SESSION_END_JOBS_WAIT;
    return std::clamp(left, SESSION_END_JOBS_WAIT, SESSION_END_LONGEST_WAIT);
}

void watch_session_end_messages() {
    thread_local bool watched = false;
    if (watched) return;
    // Never removed: the hooks live as long as the thread.
    const DWORD thread = GetCurrentThreadId();
    const HHOOK before = SetWindowsHookExW(WH_CALLWNDPROC, before_window_message, nullptr, thread);
    if (!before || !SetWindowsHookExW(WH_CALLWNDPROCRET, after_window_message, nullptr, thread)) {
        diag_log_failure("the end-of-session hook could not be set", last_error("SetWindowsHookExW"));
        if (before) UnhookWindowsHookEx(before);
        return;
    }
    watched = true;
}

void end_after_session_end_messages(std::move_only_function<void()> end) {
    if (SESSION_END_HANDLERS > 1) {
        PENDING_END = std::move(end);
        return;
    }
    end();
}

void end_one_shot_process_from_outside() {
    // Without it, closing the console, Ctrl+C and Ctrl+Break would end the process at once,
    // windows and their work with it.
    SetConsoleCtrlHandler(console_control_handler, TRUE);
    ANY_WINDOW_ENDS = true;
    watch_session_end_messages();
}

}  // namespace qc
