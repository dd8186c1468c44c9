#include "dispatch.h"

#include "console.h"
#include "capture_flow.h"
#include "config.h"
#include "delay_pill.h"
#include "diag.h"
#include "overlay.h"
#include "record.h"
#include "scroll.h"
#include "standin/dispatch_standin.h"
#include "telemetry.h"

#include <atomic>
#include <cstdio>
#include <optional>
#include <variant>

namespace qc {
namespace {

// Borrowed, not copied: the table a test sets must live until it is replaced or cleared.
std::atomic<const CaptureDispatchSteps*> TEST_STEPS{nullptr};

CaptureDispatchSteps steps() {
    if (const CaptureDispatchSteps* s = TEST_STEPS.load()) return *s;
    // Asked without a buffer, the call returns the size needed including the terminator, so a
    // variable set to an empty value still counts as set. A test's own table goes before this.
    if (GetEnvironmentVariableA(DISPATCH_STANDIN_ENV, nullptr, 0) > 0) return dispatch_standin_steps();
    return real_capture_dispatch_steps();
}

// Hands the result back untouched, so a route can report and return in one expression; success
// sends nothing.
Status failure(std::string_view operation, Status result) {
    if (!result) send_failure_event(operation, result.error());
    return result;
}

}  // namespace

CaptureDispatchSteps real_capture_dispatch_steps() noexcept {
    return CaptureDispatchSteps{run_overlay, run_delay_countdown, run_scroll_capture_noted, run_recording, run_capture_flow};
}

void set_capture_dispatch_steps_for_testing(const CaptureDispatchSteps* s) noexcept { TEST_STEPS.store(s); }

Status run_capture_dispatcher(bool after_delay) {
    const CaptureDispatchSteps step = steps();
    // Loaded once; later rounds use the delay picked in the overlay, so the choice holds even when
    // saving it failed.
    std::uint32_t delay = load_config().capture_delay_secs;
    bool reopen = after_delay;
    for (;;) {
        auto outcome = step.overlay(reopen, delay);
        if (!outcome) {
            send_failure_event("overlay", outcome.error());
            return fail(std::move(outcome.error()));
        }
        HMONITOR monitor = outcome->monitor;
        // The returned optional is always filled, even for a failure, so a recording ends the
        // request. The config is loaded again here instead of reusing the one from the start of
        // the request, and the completed event is sent on success only.
        auto record = [&](const RecordingTarget& target) -> std::optional<Status> {
            Status rec = step.record(target, {.gif = load_config().record_gif});
            if (rec) track_event("quillcast_record_completed");
            return failure("record", std::move(rec));
        };
        auto scroll = [&](const ScrollTarget& target) -> std::optional<Status> {
            // Taken before the scrolling starts, so the result carries the title the target had at
            // that point.
            std::string title = scroll_target_title(target);
            auto stitched = step.scroll(target);
            if (!stitched) {
                send_failure_event("scroll", stitched.error());
                return fail(std::move(stitched.error()));
            }
            track_event("quillcast_scroll_capture");
            // Here the request ends in success without the capture flow. A failure in the flow
            // below is reported as "capture", since the scrolling itself has succeeded by then.
            if (stitched->saved_at_session_end) return Status{};
            return failure("capture", step.flow({CaptureInput::Image{std::move(stitched->image),
                                                                     std::move(stitched->ended_early), ImageArea::Region,
                                                                     std::move(title)}},
                                                monitor, std::nullopt));
        };
        // Each result's route returns the dispatcher's result, or nothing to show the overlay again.
        std::optional<Status> done = std::visit(
            OverlayRoutes{
                [&](OverlayResult::Cancelled&) -> std::optional<Status> {
                    write_stderr_line("cancelled");
                    return Status{};
                },
                [&](OverlayResult::Delay& d) -> std::optional<Status> {
                    // Written only when the choice changed. A failed save is logged and the
                    // countdown still runs, as the capture does not depend on it.
                    if (d.seconds != delay) log_failure_not_acted_on(config_set_capture_delay(d.seconds), "remember the delay");
                    auto counted = step.countdown(d.seconds);
                    if (!counted) {
                        send_failure_event("delay", counted.error());
                        return fail(std::move(counted.error()));
                    }
                    // A countdown that was ended early is no error: the request stops with success
                    // and nothing captured.
                    if (!*counted) return Status{};
                    // Picking 5 seconds, for example, makes the next round call the overlay with
                    // (true, 5).
                    reopen = true;
                    delay = d.seconds;
                    return std::nullopt;
                },
                [&](OverlayResult::Window& w) -> std::optional<Status> {
                    // The image is moved out of this round's outcome, which is not read again
                    // after the visit.
                    return failure("capture",
                                   step.flow({CaptureInput::Window{std::move(w.image), w.hwnd}}, monitor, std::nullopt));
                },
                [&](OverlayResult::Image& img) -> std::optional<Status> {
                    return failure("capture", step.flow({CaptureInput::Image{std::move(img.image), {}, img.area, std::move(img.title)}},
                                                        monitor, std::nullopt));
                },
                [&](OverlayResult::RecordWindow& w) { return record(recording_target(w)); },
                [&](OverlayResult::RecordRegion& g) { return record(recording_target(g)); },
                [&](OverlayResult::ScrollWindow& w) { return scroll(scroll_target(w)); },
                [&](OverlayResult::ScrollRegion& g) { return scroll(scroll_target(g)); },
            },
            outcome->result.value);
        // Filled means finished, with success or error alike; only an empty optional goes round
        // again.
        if (done) return std::move(*done);
    }
}

Status capture_app_window(HWND hwnd) {
    // A window that lies on no monitor gets the primary one, so the flow is given a monitor either
    // way.
    HMONITOR monitor = MonitorFromWindow(hwnd, MONITOR_DEFAULTTOPRIMARY);
    return failure("capture", steps().flow({CaptureInput::LiveWindow{hwnd}}, monitor, std::nullopt));
}

}  // namespace qc
