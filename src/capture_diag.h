// Developer diagnostics of the capture side: how long freezing the desktop takes, and how
// a window reacts to a synthetic DPI change. Both print to standard error.
#pragma once

#include "error.h"

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace qc {

// Freezes every monitor (at once when `batch`, else one by one) and builds the overlay's
// backdrops, then prints "overlay bench ..." with the freeze, layers and total times.
[[nodiscard]] Status run_overlay_bench(bool batch);

// Captures the window, sends it WM_DPICHANGED with twice its DPI, captures it again,
// restores it, saves both captures under %TEMP%\quillcast-spike and prints a verdict.
// `label` is the title substring that found the window.
[[nodiscard]] Status spike_dpi(HWND window, std::string_view label);

// --- Plain pieces ---

// The label's ASCII letters and digits, in order, at most 20.
[[nodiscard]] std::string spike_file_stem(std::string_view label);
// The verdict from the capture widths before (b) and after (a) the synthetic change.
[[nodiscard]] std::string_view spike_verdict(std::uint32_t before_width, std::uint32_t after_width);

}  // namespace qc
