// The capture dispatcher: the single entry for interactive capture requests.
#pragma once

#include "error.h"

#include <windows.h>

namespace qc {

// Runs the capture overlay and routes its outcome; `after_delay` when the overlay
// is reopened at the end of a delay countdown.
[[nodiscard]] Status run_capture_dispatcher(bool after_delay);
// Captures one given top-level window without the overlay.
[[nodiscard]] Status capture_app_window(HWND hwnd);

}  // namespace qc
