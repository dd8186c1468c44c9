// The capture dispatcher: the single entry for interactive capture requests.
#pragma once

#include "error.h"
#include "overlay.h"
#include "record.h"
#include "scroll.h"

#include <windows.h>

namespace qc {

// Set (to anything) to replace the dispatcher by a stand-in that only logs each
// request; the tests of the resident's routing select it.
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

}  // namespace qc
