// The first-run welcome window as the resident opens it, and what it asks for when closed.
#pragma once

#include "error.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string_view>

namespace qc {

enum class WelcomeOutcome : std::uint8_t { None = 0, TakeScreenshot = 1, OpenSettings = 2 };

inline constexpr std::string_view WELCOME_WINDOW_CLASS = "quillcast_welcome";
// The user's choice when the welcome window closed; swapped with 0 by the main loop.
inline std::atomic<std::uint8_t> WELCOME_OUTCOME{0};
// The open welcome window of this process, null when none.
inline std::atomic<HWND> WELCOME_WINDOW{nullptr};

// Shows the welcome window (or brings it to the front); with `mark_onboarded` it
// sets `onboarded` in config.json when the window is created.
[[nodiscard]] Status open_welcome_window(bool mark_onboarded);

}  // namespace qc
