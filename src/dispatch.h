// The capture dispatcher: the single entry for interactive capture requests.
#pragma once

#include "capture_flow.h"
#include "error.h"
#include "overlay.h"
#include "record.h"
#include "scroll.h"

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

// The recorder's and the scrolling capture's targets, copied from the overlay's
// record and scroll results (other results must not be passed).
[[nodiscard]] RecordingTarget recording_target_from(const OverlayResult& result);
[[nodiscard]] ScrollTarget scroll_target_from(const OverlayResult& result);

// What the dispatcher runs for each step of a request.
struct CaptureDispatchSteps {
    Result<OverlayOutcome> (*overlay)(bool after_delay, std::uint32_t delay_secs) = nullptr;
    Result<bool> (*countdown)(std::uint32_t delay_secs) = nullptr;
    Result<RgbaImage> (*scroll)(const ScrollTarget& target) = nullptr;
    Status (*record)(const RecordingTarget& target, bool gif) = nullptr;
    Status (*flow)(CaptureInput input, HMONITOR monitor, std::optional<std::size_t> preset) = nullptr;
};
// The overlay, the delay pill, the scrolling capture, the recorder and the capture flow.
[[nodiscard]] CaptureDispatchSteps real_capture_dispatch_steps() noexcept;
// Test seam: the steps to run instead (null: the real ones, or the stand-in when selected).
void set_capture_dispatch_steps_for_testing(const CaptureDispatchSteps* steps) noexcept;

}  // namespace qc
