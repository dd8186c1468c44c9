// Screen recording as the rest of the program calls it: start a recording, and wait
// for recordings whose file is not yet published.
#pragma once

#include "error.h"
#include "files.h"
#include "recording_shared.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qc {

// Recordings whose capture has stopped but whose file is not yet published.
inline std::atomic<std::uint32_t> PENDING_RECORDING_FINALIZATIONS{0};

inline constexpr std::uint32_t PENDING_FINALIZATION_WAIT_SECS = 900;
// How long run_recording waits for the file to be finalised before a thread of its own
// takes over, and how long that thread waits.
inline constexpr std::uint32_t RECORDING_FINALIZE_WAIT_SECS = 60;
inline constexpr std::uint32_t LATE_FINALIZE_SECS = 900;
// The sequence number of the next recording's partial files (1 for the first).
inline std::atomic<std::uint64_t> RECORDING_PARTIAL_SEQ{1};
inline constexpr std::string_view RECORDING_REGION_ERROR =
    "Recording regions must stay on one monitor. Select a smaller region or record the full window.";

// Runs one whole recording on the calling (main) thread.
[[nodiscard]] Status run_recording(const RecordingTarget& target, RecordingOptions options);
// Dispatches every message waiting for this thread except WM_CLOSE; a WM_QUIT is posted
// again (same code) and ends the round. With `held`, a capture hotkey (to the hotkey
// window or the thread) is kept there instead of being dispatched, for the caller to post
// again once its wait is over.
void pump_messages_except_close(std::vector<MSG>* held = nullptr);
// Renames the partial over the final name; the error names the partial, which stays.
[[nodiscard]] Status publish_recording(const fs::path& partial, const fs::path& final_path);
// "recording saved · note · note".
[[nodiscard]] std::string format_recording_saved_status(const std::vector<std::string>& notes);
// The session is ending: stops the recording that runs (if one does) and waits up to
// `limit` for its file to be finished; what was written is whole fragments either way, and
// the recording ends as a stop by the user would. Main thread. Gives what it did, for the
// log, or none when no recording ran.
[[nodiscard]] std::optional<std::string> stop_recording_for_session_end(std::chrono::milliseconds limit);
// Tests: how long run_recording waits for the worker before the late finaliser takes over.
void set_recording_finalize_wait_for_testing(std::chrono::milliseconds wait) noexcept;

// Thread body: waits for the recording loop, then closes its pill after `seconds`.
void recui_close_timer(std::uint64_t seconds);
// True once PENDING_RECORDING_FINALIZATIONS is 0; false after `timeout_ms` (900 s by
// default). Dispatches this thread's messages meanwhile, except WM_CLOSE.
bool wait_for_pending_finalizations(std::uint32_t timeout_ms = PENDING_FINALIZATION_WAIT_SECS * 1000);

}  // namespace qc
