// The resident's message loop, the commands it carries out after each message,
// quitting, and `--quit` closing a running instance from another process.
#pragma once

#include "error.h"
#include "tray.h"

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace qc {

// The single-instance slot: the resident holds it while it runs, and `--quit` waits for it to go.
inline constexpr std::wstring_view RESIDENT_MUTEX_NAME = L"Local\\Quillcast.Resident.Process";
// Set while a `--quit` runs: a start that waits for the slot meanwhile gives up instead of
// taking the slot the quit frees.
inline constexpr std::wstring_view QUIT_REQUEST_EVENT_NAME = L"Local\\Quillcast.Quit.Requested";
[[nodiscard]] bool quit_requested() noexcept;

inline constexpr std::string_view NO_ACTIVE_WINDOW_ERROR = "No active app window to capture";
inline constexpr std::string_view RECORDER_BUSY_ERROR =
    "the recorder is still busy; finish or cancel the current operation and try again";

// What a request in the loop led to: an error to show (the loop goes on) or an
// error that ends the resident through its fatal path.
struct LoopStep {
    Status shown = {};
    std::optional<Error> fatal;
};

// Acts on a WM_HOTKEY id (1 capture the front app window, 2 the capture overlay).
[[nodiscard]] Status handle_hotkey(WPARAM id);
// Acts on the welcome window's outcome byte.
[[nodiscard]] Status handle_welcome_outcome(std::uint8_t outcome);
// The PrintScreen retry while it is wanted and held neither way.
void retry_prtscn_if_wanted();
// Carries out one pending tray command.
[[nodiscard]] LoopStep run_tray_command(std::uint8_t command, TrayShared& shared, HWND tray);
// The remembered window when it is still another process's window.
[[nodiscard]] std::optional<HWND> usable_remembered_window(const TrayShared& shared);

// How the loop takes its next message: GetMessageW for the whole thread (tests can
// script it).
using NextMessageFn = BOOL (*)(MSG* msg);
// Runs until WM_QUIT; an error (GetMessageW failing, or a fatal command) is for the fatal path.
[[nodiscard]] Status run_main_loop(HWND tray, TrayShared& shared, NextMessageFn next_message = nullptr);

// Test setting in the environment of the program a test starts: how long `--quit` gives each
// of the instance's windows to close, in whole seconds, instead of 30.
inline constexpr wchar_t CLOSE_LIMIT_ENV[] = L"QUILLCAST_TEST_CLOSE_LIMIT_SECS";

// Closes the running instance's windows, then the instance (`--quit`).
[[nodiscard]] Status quit_running_instance();
// What `--quit` says when a window has not closed within a second: it waits for it (a window
// with unsaved work asks the user and stays until answered).
[[nodiscard]] std::string busy_window_notice(std::string_view display_name, std::uint32_t seconds);
// Closes every top-level window of the class, one after the other, each within `seconds`.
[[nodiscard]] Status close_windows_of_class(std::string_view class_name, std::string_view display_name,
                                            std::uint32_t seconds);

}  // namespace qc
