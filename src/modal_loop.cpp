#include "modal_loop.h"

#include <vector>

namespace qc {

std::atomic<std::uint8_t> QUIT_UNDER_WAY{0};
std::atomic<std::uint8_t> MAIN_LOOP_ACTING{0};

void pass_quit_on(WPARAM code) noexcept {
    QUIT_UNDER_WAY.store(1);
    PostQuitMessage(static_cast<int>(code));
}

ModalEnd run_until_window_gone(HWND window, const std::function<bool(const MSG&)>& take) {
    MSG msg;
    for (;;) {
        // A message sent from another thread is handled inside PeekMessageW and may close
        // the window without anything being posted: the window is looked at after every
        // message, sent or posted, before waiting for the next.
        while (IsWindow(window) && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                pass_quit_on(msg.wParam);
                return ModalEnd::Quit;
            }
            if (take && take(msg)) continue;
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (!IsWindow(window)) return ModalEnd::WindowGone;
        if (MsgWaitForMultipleObjectsEx(0, nullptr, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE) == WAIT_FAILED)
            return ModalEnd::Failed;
    }
}

void post_again(const MSG& m) noexcept {
    if (m.hwnd) PostMessageW(m.hwnd, m.message, m.wParam, m.lParam);
    else PostThreadMessageW(GetCurrentThreadId(), m.message, m.wParam, m.lParam);
}

std::vector<HWND> current_thread_windows() {
    std::vector<HWND> windows;
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND hwnd, LPARAM out) -> BOOL {
            reinterpret_cast<std::vector<HWND>*>(out)->push_back(hwnd);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&windows));
    return windows;
}

bool thread_windows_let_quit() {
    for (HWND w : current_thread_windows())
        if (IsWindow(w) && SendMessageW(w, WM_APP_QUIT_QUERY, 0, 0) != 0) return false;
    return true;
}

}  // namespace qc
