// The steps the capture dispatcher runs for a request. The real ones and the logging
// stand-in both fill it; dispatch.cpp chooses between them.
#pragma once

#include "capture_flow.h"
#include "error.h"
#include "image.h"
#include "overlay.h"
#include "recording_shared.h"
#include "scroll.h"

#include <windows.h>

#include <cstdint>
#include <optional>

namespace qc {

// What the dispatcher runs for each step of a request.
struct CaptureDispatchSteps {
    Result<OverlayOutcome> (*overlay)(bool after_delay, std::uint32_t delay_secs) = nullptr;
    Result<bool> (*countdown)(std::uint32_t delay_secs) = nullptr;
    Result<ScrollCapture> (*scroll)(const ScrollTarget& target) = nullptr;
    Status (*record)(const RecordingTarget& target, RecordingOptions options) = nullptr;
    Status (*flow)(CaptureInput input, HMONITOR monitor, std::optional<std::size_t> preset) = nullptr;
};

}  // namespace qc
