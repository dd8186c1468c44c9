#include "record.h"

#include <chrono>

namespace qc {

AudioSource audio_source_from_setting(std::string_view record_audio) noexcept {
    if (record_audio == "system") return AudioSource::System;
    if (record_audio == "mic") return AudioSource::Mic;
    return AudioSource::Off;
}

void RecordingShared::fail(std::string text) {
    {
        std::lock_guard g(lock_);
        error_ = std::move(text);
    }
    stop.store(1);
}

std::optional<std::string> RecordingShared::error() const {
    std::lock_guard g(lock_);
    return error_;
}

// The recorder comes with its own subsystem; until then a recording cannot start.
Status run_recording(const RecordingTarget& target, bool gif) {
    (void)gif;
    if (const auto* region = std::get_if<RecordingTarget::Region>(&target.target)) {
        MONITORINFO mi{};
        mi.cbSize = sizeof mi;
        if (!GetMonitorInfoW(region->monitor, &mi) || region->left < mi.rcMonitor.left ||
            region->top < mi.rcMonitor.top || region->right > mi.rcMonitor.right ||
            region->bottom > mi.rcMonitor.bottom)
            return fail(std::string(RECORDING_REGION_ERROR));
    }
    return fail("screen recording is not available in this build");
}

void recui_close_timer(std::uint64_t seconds) { (void)seconds; }

bool wait_for_pending_finalizations(std::uint32_t timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (PENDING_RECORDING_FINALIZATIONS.load() == 0) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // WM_CLOSE stays queued: it is what asked for this wait.
        MSG msg;
        bool quit = false;
        while (!quit && (PeekMessageW(&msg, nullptr, 0, WM_CLOSE - 1, PM_REMOVE) ||
                         PeekMessageW(&msg, nullptr, WM_CLOSE + 1, 0xFFFFFFFFu, PM_REMOVE))) {
            if (msg.message == WM_QUIT) {
                PostQuitMessage(static_cast<int>(msg.wParam));
                quit = true;
                break;
            }
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (PENDING_RECORDING_FINALIZATIONS.load() == 0) return true;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    }
}

}  // namespace qc
