// Screen recording as the rest of the program calls it: start a recording, and wait
// for recordings whose file is not yet published.
#pragma once

#include "error.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <variant>

namespace qc {

// Recordings whose capture has stopped but whose file is not yet published.
inline std::atomic<std::uint32_t> PENDING_RECORDING_FINALIZATIONS{0};

inline constexpr std::uint32_t PENDING_FINALIZATION_WAIT_SECS = 900;
inline constexpr std::string_view RECORDING_REGION_ERROR =
    "Recording regions must stay on one monitor. Select a smaller region or record the full window.";

struct RecordingTarget {
    struct Window {
        HWND hwnd = nullptr;
    };
    struct Region {
        HMONITOR monitor = nullptr;
        std::int32_t left = 0, top = 0, right = 0, bottom = 0;
    };
    std::variant<Window, Region> target;
};

// Runs one whole recording on the calling (main) thread.
[[nodiscard]] Status run_recording(const RecordingTarget& target, bool gif);
// Thread body: waits for the recording loop, then closes its pill after `seconds`.
void recui_close_timer(std::uint64_t seconds);
// True once PENDING_RECORDING_FINALIZATIONS is 0; false after `timeout_ms` (900 s by
// default). Dispatches this thread's messages meanwhile, except WM_CLOSE.
bool wait_for_pending_finalizations(std::uint32_t timeout_ms = PENDING_FINALIZATION_WAIT_SECS * 1000);

}  // namespace qc
