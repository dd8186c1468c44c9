// The capture dispatcher: the single entry for interactive capture requests.
#pragma once

#include "dispatch_steps.h"
#include "error.h"

#include <windows.h>

#include <cstdint>
#include <optional>

namespace qc {

// Set (to anything) to run the dispatcher on the logging stand-in steps of
// src/standin/dispatch_standin (no overlay, no capture); the tests of the resident's
// routing select it.
inline constexpr const char* DISPATCH_STANDIN_ENV = "QUILLCAST_DISPATCH_STANDIN";

// Runs the capture overlay and routes its outcome; `after_delay` when the overlay
// is reopened at the end of a delay countdown.
[[nodiscard]] Status run_capture_dispatcher(bool after_delay);
// Captures one given top-level window without the overlay.
[[nodiscard]] Status capture_app_window(HWND hwnd);

// The overlay, the delay pill, the scrolling capture, the recorder and the capture flow.
[[nodiscard]] CaptureDispatchSteps real_capture_dispatch_steps() noexcept;
// Test seam: the steps to run instead (null: the real ones, or the stand-in when selected).
void set_capture_dispatch_steps_for_testing(const CaptureDispatchSteps* steps) noexcept;

}  // namespace qc
