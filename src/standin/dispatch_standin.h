// Dispatcher steps that only log each request, for the tests of the resident's
// routing: no overlay, no capture, no window. Chosen only explicitly
// (QUILLCAST_DISPATCH_STANDIN).
#pragma once

#include "dispatch_steps.h"

namespace qc {

// The overlay step logs "capture dispatcher run after_delay={}" and gives
// Cancelled; the flow step logs "capture app window requested hwnd={}" for a window
// to capture live; the other steps fail, as nothing could lead to them.
[[nodiscard]] CaptureDispatchSteps dispatch_standin_steps() noexcept;

}  // namespace qc
