#include "dispatch.h"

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

namespace qc {
namespace {

std::atomic<const CaptureDispatchSteps*> g_test_steps{nullptr};

CaptureDispatchSteps steps() {
    if (const CaptureDispatchSteps* s = g_test_steps.load()) return *s;
    if (GetEnvironmentVariableA(DISPATCH_STANDIN_ENV, nullptr, 0) > 0) return dispatch_standin_steps();
    return real_capture_dispatch_steps();
}

Status failure(std::string_view operation, Status result) {
    if (!result) send_failure_event(operation, result.error());
    return result;
}

}  // namespace

CaptureDispatchSteps real_capture_dispatch_steps() noexcept {
    return CaptureDispatchSteps{run_overlay, run_delay_countdown, run_scroll_capture, run_recording, run_capture_flow};
}

void set_capture_dispatch_steps_for_testing(const CaptureDispatchSteps* s) noexcept { g_test_steps.store(s); }

Status run_capture_dispatcher(bool after_delay) {
    const CaptureDispatchSteps step = steps();
    std::uint32_t delay = load_config().capture_delay_secs;
    bool reopen = after_delay;
    for (;;) {
        auto outcome = step.overlay(reopen, delay);
        if (!outcome) {
            send_failure_event("overlay", outcome.error());
            return fail(std::move(outcome.error()));
        }
        OverlayResult& r = outcome->result;
        HMONITOR monitor = outcome->monitor;
        if (r.is<OverlayResult::Cancelled>()) {
            std::fprintf(stderr, "cancelled\n");
            std::fflush(stderr);
            return {};
        }
        if (auto* d = r.get_if<OverlayResult::Delay>()) {
            if (d->seconds != delay) (void)config_set_capture_delay(d->seconds);
            auto counted = step.countdown(d->seconds);
            if (!counted) {
                send_failure_event("delay", counted.error());
                return fail(std::move(counted.error()));
            }
            if (!*counted) return {};
            reopen = true;
            delay = d->seconds;
            continue;
        }
        if (auto* w = r.get_if<OverlayResult::Window>())
            return failure("capture",
                           step.flow({CaptureInput::Window{std::move(w->image), w->hwnd}}, monitor, std::nullopt));
        if (auto* img = r.get_if<OverlayResult::Image>())
            return failure("capture", step.flow({CaptureInput::Image{std::move(img->image)}}, monitor, std::nullopt));
        if (r.is<OverlayResult::RecordWindow>() || r.is<OverlayResult::RecordRegion>()) {
            Status rec = step.record(recording_target_from(r), load_config().record_gif);
            if (rec) track_event("quillcast_record_completed");
            return failure("record", std::move(rec));
        }
        auto stitched = step.scroll(scroll_target_from(r));
        if (!stitched) {
            send_failure_event("scroll", stitched.error());
            return fail(std::move(stitched.error()));
        }
        track_event("quillcast_scroll_capture");
        return failure("capture", step.flow({CaptureInput::Image{std::move(*stitched)}}, monitor, std::nullopt));
    }
}

Status capture_app_window(HWND hwnd) {
    HMONITOR monitor = MonitorFromWindow(hwnd, MONITOR_DEFAULTTOPRIMARY);
    return failure("capture", steps().flow({CaptureInput::LiveWindow{hwnd}}, monitor, std::nullopt));
}

}  // namespace qc
