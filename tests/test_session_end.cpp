#include "session_end.h"

#include "support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace qc;
using namespace std::chrono_literals;

namespace {

// What the two windows of the test saw, in the order it happened.
struct Seen {
    bool waiter_done = false;  // the waiting window's handler has returned
    bool other_told = false;   // the other window's handler ran
    bool ended = false;        // the end asked for has run
    bool ended_after_waiter = false;
    bool ended_inside_other = false;  // before the other window's handler returned
};
Seen seen;
HWND waiter = nullptr;

// Waits for the other window to be told, letting sent messages in, as a window does that
// waits at the end of the session for its work to finish (an export's clean-up).
LRESULT CALLBACK waiter_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    if (msg == WM_ENDSESSION && wparam) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        MSG m;
        while (!seen.other_told && std::chrono::steady_clock::now() < until) {
            PeekMessageW(&m, hwnd, WM_APP, WM_APP, PM_NOREMOVE);
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_SENDMESSAGE);
        }
        seen.waiter_done = true;
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wparam, lparam);
}

LRESULT CALLBACK other_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    if (msg == WM_ENDSESSION && wparam) {
        seen.other_told = true;
        end_after_session_end_messages([] {
            seen.ended = true;
            seen.ended_after_waiter = seen.waiter_done;
        });
        seen.ended_inside_other = seen.ended;
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wparam, lparam);
}

HWND make_window(const wchar_t* cls, WNDPROC proc) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = cls;
    RegisterClassW(&wc);
    return CreateWindowExW(0, cls, cls, WS_OVERLAPPED, 0, 0, 50, 50, nullptr, nullptr, wc.hInstance, nullptr);
}

void CALLBACK ignore_result(HWND, UINT, ULONG_PTR, LRESULT) {}

// Sends WM_ENDSESSION (TRUE) to each window in turn from another thread, without waiting for
// an answer, as Windows tells a process's windows.
void tell_from_another_thread(std::initializer_list<HWND> windows) {
    std::vector<HWND> list(windows);
    std::thread([list] {
        for (HWND w : list) SendMessageCallbackW(w, WM_ENDSESSION, TRUE, 0, ignore_result, 0);
    }).join();
}

// A window that waits at the end of the session lets the end told to another window of its
// thread in; the process must not end from inside that one's wait, before the work is kept.
TEST(SessionEnd, AnEndAskedInsideAnotherWindowsWaitRunsOnceThatWindowHasReturned) {
    watch_session_end_messages();
    waiter = make_window(L"qc_test_end_waiter", waiter_proc);
    const HWND other = make_window(L"qc_test_end_other", other_proc);
    ASSERT_TRUE(waiter && other);

    tell_from_another_thread({waiter, other});
    ASSERT_TRUE(test::wait_until([] { return seen.ended; }, 20s));
    EXPECT_TRUE(seen.other_told);
    EXPECT_TRUE(seen.ended_after_waiter);
    EXPECT_FALSE(seen.ended_inside_other);

    // Told alone, the end runs at once, inside its own handler.
    seen = {};
    seen.waiter_done = true;
    tell_from_another_thread({other});
    ASSERT_TRUE(test::wait_until([] { return seen.ended; }, 20s));
    EXPECT_TRUE(seen.ended_inside_other);

    DestroyWindow(waiter);
    DestroyWindow(other);
}

}  // namespace
