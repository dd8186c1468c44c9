#include "standin/dispatch_standin.h"

#include "diag.h"

#include <string>

namespace qc {
namespace {

Result<OverlayOutcome> logged_overlay(bool after_delay, std::uint32_t) {
    diag_log(std::string("capture dispatcher run after_delay=") + (after_delay ? "true" : "false"));
    return OverlayOutcome{OverlayResult::Cancelled{}, nullptr};
}

Status logged_flow(CaptureInput input, HMONITOR, std::optional<std::size_t>) {
    if (const auto* live = std::get_if<CaptureInput::LiveWindow>(&input.value)) {
        diag_log("capture app window requested hwnd=" + std::to_string(reinterpret_cast<std::uintptr_t>(live->hwnd)));
        return {};
    }
    return fail("the dispatcher stand-in captures nothing");
}

Result<bool> no_countdown(std::uint32_t) { return fail("the dispatcher stand-in counts nothing down"); }
Result<ScrollCapture> no_scroll(const ScrollTarget&) { return fail("the dispatcher stand-in scrolls nothing"); }
Status no_recording(const RecordingTarget&, RecordingOptions) { return fail("the dispatcher stand-in records nothing"); }

}  // namespace

CaptureDispatchSteps dispatch_standin_steps() noexcept {
    return CaptureDispatchSteps{logged_overlay, no_countdown, no_scroll, no_recording, logged_flow};
}

}  // namespace qc
