// The recording worker: captures the target at 30 or 60 frames per second into a
// partial MP4 with the sound mixed in, collects the GIF's frames and finalises the
// file when the recording stops. The frame loop runs on seams (clock, frames, file)
// so that pacing, the blank-window rule and the sound's timing are tested on a
// virtual clock; recording_worker puts the real capture and writer behind them.
#pragma once

#include "audio.h"
#include "capture.h"
#include "clock.h"
#include "error.h"
#include "files.h"
#include "mp4_writer.h"
#include "recording_shared.h"

#include <d3d11.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qc {

inline constexpr std::string_view BLANK_WINDOW_ERROR =
    "The selected window returned only blank frames for three seconds. Try recording a region of the monitor, or "
    "disable protected/hardware-overlay video in the target app.";
inline constexpr std::string_view NO_FRAMES_ERROR = "no frames captured";

inline constexpr std::uint32_t GIF_MAX_FRAMES = 240;
// One GIF frame per 100 ms of the recording: it plays at real speed, ten frames a second.
inline constexpr std::int64_t GIF_FRAME_INTERVAL = TICKS_PER_SECOND / 10;
// The GIF holds the recording's first 24 seconds; a longer recording's GIF stops there.
inline constexpr std::int64_t GIF_MAX_DURATION = GIF_MAX_FRAMES * GIF_FRAME_INTERVAL;
inline constexpr std::uint32_t GIF_MAX_WIDTH = 480;
// No kept GIF frame holds more pixels than a 480 x 360 one: a tall narrow region
// would otherwise keep hundreds of megabytes of frames.
inline constexpr std::uint32_t GIF_MAX_PIXELS = 480 * 360;
// How far the sound may run ahead of or behind the video before samples are dropped
// or silence is added.
inline constexpr std::int64_t AV_SYNC_BOUND = 600'000;  // 60 ms
// Sound that follows on from the last by the device's positions is moved against the
// picture (a device clock that drifts) by at most a millisecond per 100 ms of the track
// while the drift is within AV_SYNC_BOUND: a 100 ms beep keeps its length to within
// 2 ms, and a clock up to 1 % off is followed.
inline constexpr std::int64_t AUDIO_DRIFT_STEP = 10'000;        // 1 ms
inline constexpr std::int64_t AUDIO_DRIFT_SPACING = 1'000'000;  // 100 ms
// How long back the track looks for the packet that arrived soonest after it was taken,
// to tell when a device's sound was taken from its stream positions.
inline constexpr std::int64_t AUDIO_TIMING_WINDOW = 20'000'000;  // 2 s
// How long the track waits for sound that is late before it is silent there: a device
// hands over at most its 200 ms buffer at once, its capture thread polls every 10 ms.
inline constexpr std::int64_t AUDIO_LATE_PATIENCE = 3'000'000;  // 300 ms
// A device that counts its frames tells on its next packet whether it lost the sound it
// has not handed over (its positions skip, and silence goes in its place) or was only
// late (a starved capture thread): it is waited for as long as such a skip is filled.
inline constexpr std::int64_t AUDIO_LATE_PATIENCE_WITH_POSITIONS = std::int64_t(AUDIO_GAP_FILL_LIMIT_MS) * TICKS_PER_MS;

// How much sound may wait for the picture: while the picture stalls (a capture that
// hangs), the oldest sound beyond this goes, so memory does not grow with the stall.
inline constexpr std::uint32_t AUDIO_WAIT_BOUND_SECS = 10;
// That bound in values of the device's mix.
[[nodiscard]] std::size_t audio_wait_bound_values(const MixFormat& mix) noexcept;

// A collected GIF frame: R, G, B, A bytes (A = 255), rows top-down.
struct GifFrame {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct RecordingWorkerJob {
    RecordingTarget target;
    fs::path partial_path;  // does not exist yet
    RecordingSharedPtr shared;
    std::uint32_t fps = 30;  // 30 or 60
    bool gif = false;
    AudioSource audio = AudioSource::Off;
};

// What the worker hands back. A failure is in RecordingShared's error; when frames had
// been written before it, the file was finalised all the same (`finalized`) so that
// what was recorded stays playable.
struct WorkerOutcome {
    bool finalized = false;
    // Frames were written but the file could not be finalised after the failure (its
    // last fragment may be torn): what plays of it can still be kept.
    bool unfinished = false;
    // The failure was a full disk.
    bool disk_full = false;
    std::vector<GifFrame> gif_frames;  // only when asked for and the file was finalised
};

// Thread body: records until the recording's stop. Never throws; every failure goes to
// RecordingShared.
[[nodiscard]] WorkerOutcome recording_worker(RecordingWorkerJob job);
// Runs recording_worker as the recording's "recording worker" job. Its token is the
// recording's stop, on which the frame loop ends: the pill's Stop, a failure and a cancel
// of the job all end it.
[[nodiscard]] Job<WorkerOutcome> start_recording_worker(RecordingWorkerJob job);

// Tests: runs on the worker thread just before the file is finalised (null: nothing).
void set_before_finalize_hook_for_testing(void (*hook)()) noexcept;

// A write that failed because the volume is full (ERROR_DISK_FULL or
// ERROR_HANDLE_DISK_FULL, as a Win32 error or an HRESULT).
[[nodiscard]] bool is_disk_full_error(const Error& error) noexcept;
// A recording that could not start in the videos folder: when the file system said why
// (a full disk, access denied, ...), the error under words that name the folder and the
// reason, the system's error kept innermost; any other error as it is. `creating`: the
// folder itself could not be made.
[[nodiscard]] Error videos_folder_start_error(Error error, const fs::path& folder, bool creating);

// ---- Sizes ----

struct FrameSizes {
    std::uint32_t pool_width = 2, pool_height = 2;
    std::uint32_t out_width = 2, out_height = 2;
    friend bool operator==(const FrameSizes&, const FrameSizes&) = default;
};
// Sides below 3 become 2; the output is the pool for a window and the region's size
// for a region, each side made even.
[[nodiscard]] FrameSizes recording_frame_sizes(CaptureSize item, std::optional<CaptureSize> region) noexcept;
// 480 pixels wide at most (and no more pixels than GIF_MAX_PIXELS), sides at least 2 and even.
struct GifSize {
    std::uint32_t width = 2, height = 2;
    float scale = 1.0f;
    friend bool operator==(const GifSize&, const GifSize&) = default;
};
[[nodiscard]] GifSize gif_frame_size(std::uint32_t out_width, std::uint32_t out_height) noexcept;
// The GIF frame of a B, G, R, X output frame, sampled nearest-neighbour.
[[nodiscard]] GifFrame sample_gif_frame(std::span<const std::uint8_t> frame, std::uint32_t out_width,
                                        std::uint32_t out_height, const GifSize& size);
// The same into `into`, whose buffer is reused.
void sample_gif_frame(std::span<const std::uint8_t> frame, std::uint32_t out_width, std::uint32_t out_height,
                      const GifSize& size, GifFrame& into);

// ---- Frames ----

// The BGRA source scaled to fit out_width x out_height (triangle filter), centred on opaque black.
[[nodiscard]] std::vector<std::uint8_t> letterbox_frame(std::span<const std::uint8_t> source, std::uint32_t source_width,
                                                        std::uint32_t source_height, std::uint32_t out_width,
                                                        std::uint32_t out_height);
// At least 99.8 % of every 16th pixel has B, G and R at most 4; an empty buffer is not black.
[[nodiscard]] bool is_black_frame(std::span<const std::uint8_t> bytes) noexcept;

// A mapped texture of texture_width x texture_height B, G, R, A pixels, rows `pitch` bytes apart.
struct MappedFrame {
    const std::uint8_t* data = nullptr;
    std::uint32_t pitch = 0;
    std::uint32_t width = 0, height = 0;
};
// What a region recording keeps of a monitor frame: output rows from (left, top) of the
// monitor-relative rectangle, clamped: rows past the bottom repeat the last row,
// columns past the right edge stay black.
void copy_region_frame(const MappedFrame& src, std::int32_t left, std::int32_t top, std::uint32_t out_width,
                       std::uint32_t out_height, std::vector<std::uint8_t>& out);
// What a window recording keeps: the frame cut to the output size when it is at most
// one pixel larger, else letterboxed into it.
void copy_window_frame(const MappedFrame& src, std::uint32_t out_width, std::uint32_t out_height,
                       std::vector<std::uint8_t>& out);

// ---- The frame loop on its seams ----

// Where frames come from: fills `frame` (out_width x out_height x 4 bytes) with a
// frame that arrived since the last call and returns the clock reading at which its
// pixels were taken; none when no frame arrived.
class RecordingFrameSource {
public:
    virtual ~RecordingFrameSource() = default;
    [[nodiscard]] virtual Result<std::optional<std::int64_t>> next(std::vector<std::uint8_t>& frame) = 0;
};

// Where the recording goes.
class RecordingSink {
public:
    virtual ~RecordingSink() = default;
    [[nodiscard]] virtual Status write_video(std::span<const std::uint8_t> frame, std::int64_t time,
                                             std::int64_t duration) = 0;
    // Returns the written duration.
    [[nodiscard]] virtual Result<std::int64_t> write_audio(std::span<const float> samples, std::int64_t time) = 0;
    [[nodiscard]] virtual Status finalize() = 0;
};

struct FrameLoopSetup {
    std::uint32_t fps = 30;
    std::uint32_t out_width = 2, out_height = 2;
    bool gif = false;
    bool check_blank = false;  // window targets
    // With sound: the device's mix and the encoder's format; the receiving end of the
    // audio thread's channel.
    std::optional<MixFormat> mix;
    std::optional<AudioStreamFormat> audio;
    AudioReceiver* receiver = nullptr;
};

// The frame loop from its first pass to the finalised file: paced writes at i x d, a
// new frame at the period its pixels were taken in, repeats, the blank-window rule,
// sound kept within AV_SYNC_BOUND of the video, GIF frames by recording time; at stop
// the flush and finalisation, once `stop` is cancelled. Failures go to `shared` as the worker
// reports them; after frames were written the file is finalised all the same.
[[nodiscard]] WorkerOutcome run_frame_loop(const FrameLoopSetup& setup, Clock& clock, RecordingFrameSource& source,
                                           RecordingSink& sink, RecordingShared& shared, const CancelToken& stop);


}  // namespace qc
