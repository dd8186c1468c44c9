// The Settings window as the rest of the program opens it.
#pragma once

#include "error.h"

#include <windows.h>

#include <atomic>
#include <string_view>

namespace qc {

inline constexpr std::string_view SETTINGS_WINDOW_CLASS = "quillcast_settings";
// The open Settings window of this process, null when none.
inline std::atomic<HWND> SETTINGS_WINDOW{nullptr};

// Shows the Settings window, or brings the open one to the front.
[[nodiscard]] Status open_settings_window();
// Reloads the configuration into an open Settings window; nothing otherwise.
void refresh_settings_window();

}  // namespace qc
