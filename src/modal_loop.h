// Nested message loops on the main thread, and how a quit passes through them: each
// loop ends when its own window is gone, and a WM_QUIT it meets ends it and is posted
// again, so that the loop outside it (in the end the main loop) ends too.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

namespace qc {

// Set once the resident's quit has been posted, or a nested loop met a WM_QUIT: from then
// on the main loop acts on no request (hotkey, tray command, welcome outcome).
extern std::atomic<std::uint8_t> QUIT_UNDER_WAY;
// Set while the main loop carries out a request (a capture, a command, an error box): its
// own steps wait until the request returns, so a quit must not wait for them.
extern std::atomic<std::uint8_t> MAIN_LOOP_ACTING;

// Sent to every top-level window of the thread before the resident quits. A window whose
// work would be lost asks the user; it answers non-zero when the user keeps the work, and
// the resident then stays. DefWindowProcW answers 0.
inline constexpr UINT WM_APP_QUIT_QUERY = WM_APP + 30;

// Posts the quit again (for the loop outside this one) and notes it in QUIT_UNDER_WAY.
void pass_quit_on(WPARAM code) noexcept;

enum class ModalEnd : std::uint8_t { WindowGone, Quit, Failed };
// Runs this thread's messages until `window` no longer exists, checked after every
// message. A WM_QUIT that comes first ends the loop and is passed on; the window is then
// left standing for the caller to close. `take`, when given, sees each message first and
// returns true when it took it (the message is then not dispatched).
ModalEnd run_until_window_gone(HWND window, const std::function<bool(const MSG&)>& take = {});

// Posts a message taken off the queue again: to its window, or to this thread when it had none.
void post_again(const MSG& m) noexcept;

// The top-level windows of the calling thread.
[[nodiscard]] std::vector<HWND> current_thread_windows();
// Asks every top-level window of this thread WM_APP_QUIT_QUERY; false as soon as one keeps
// its work.
[[nodiscard]] bool thread_windows_let_quit();

}  // namespace qc
