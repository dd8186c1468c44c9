// What one recording is of, and the small record through which the threads of one
// recording (session, pill, worker, audio thread, late finaliser) talk to each other.
#pragma once

#include "completion.h"
#include "error.h"

#include <windows.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qc {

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

// What a recording makes besides its MP4: `run_recording(target, {.gif = true})`.
struct RecordingOptions {
    bool gif = false;  // a GIF of the recording beside the MP4
};

// Where a recording's sound comes from.
enum class AudioSource : std::uint8_t { Off, System, Mic };
// "system" and "mic" exactly; any other text (the default "off" included) is Off.
[[nodiscard]] AudioSource audio_source_from_setting(std::string_view record_audio) noexcept;

// Shared by the session, the pill, the worker, the audio thread and the late
// finaliser of one recording; lives until the last of them lets go.
class RecordingShared {
public:
    // `started_at`: the recording clock's reading (100 ns ticks) when the recording began.
    explicit RecordingShared(std::int64_t started_at) noexcept : started_at(started_at) {}

    const std::int64_t started_at;
    std::atomic<std::uint32_t> frames{0};  // video samples written
    // The clock's reading when the first frame was written (NO_FRAME_YET until then).
    // Under load the first frame can come seconds after the start: the recording's
    // length counts from it.
    static constexpr std::int64_t NO_FRAME_YET = INT64_MIN;
    std::atomic<std::int64_t> first_frame_at{NO_FRAME_YET};
    CancelToken stop;  // cancelled once, never back: every thread of the recording ends on it

    // The worker's failure, its chain whole: it replaces any earlier one, then stop is raised.
    void fail(Error error);
    [[nodiscard]] std::optional<Error> error() const;
    // Whole seconds recorded by `now`: from the first written frame, 0 before it.
    [[nodiscard]] std::uint64_t seconds_recorded(std::int64_t now) const noexcept;

private:
    mutable std::mutex lock_;
    std::optional<Error> error_;
};
using RecordingSharedPtr = std::shared_ptr<RecordingShared>;

// Set when a worker enters its frame loop, never cleared; the developer close timer waits for it.
inline std::atomic<std::uint8_t> RECORDING_LOOP_STARTED{0};
// Pictures the newest recording's loop has written (0 as it begins): a test waits on it, not on time.
inline std::atomic<std::uint64_t> RECORDING_FRAMES_WRITTEN{0};

}  // namespace qc
