// Video export: the video editor's edits (trim, sped-up sections, crop, matte, timed
// items) turned into a new MP4 beside the recording by a worker thread with progress,
// cancellation and an inactivity watchdog; the reduced pipelines of the developer
// video modes; and the rules they share (names, frame timing, sped-up audio).
#pragma once

#include "compose.h"
#include "error.h"
#include "files.h"
#include "matte.h"
#include "video_decode.h"
#include "video_items.h"
#include "video_speed.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qc {


// Output frame periods in 100 ns.
inline constexpr std::int64_t FRAME_PERIOD_30 = 333'333;
inline constexpr std::int64_t FRAME_PERIOD_60 = 166'666;
// 60 frames per second only for a 60-frames-per-second source.
[[nodiscard]] constexpr std::uint32_t export_frame_rate(std::uint32_t source_rate) noexcept {
    return source_rate == 60 ? 60 : 30;
}
[[nodiscard]] constexpr std::int64_t export_frame_period(std::uint32_t frame_rate) noexcept {
    return frame_rate == 60 ? FRAME_PERIOD_60 : FRAME_PERIOD_30;
}

// ---- Names ----

// What an export changes besides the matte.
struct ExportEdits {
    bool trimmed = false, annotated = false, sped = false, cropped = false;
    std::size_t item_count = 0;
    friend bool operator==(const ExportEdits&, const ExportEdits&) = default;
};
[[nodiscard]] ExportEdits export_edits(std::int64_t trim_start, std::int64_t trim_end, std::int64_t duration,
                                       std::size_t item_count, std::size_t section_count, const CropRect& crop) noexcept;
// "adaptive-trim-edit", "copy", "trim-speed-crop", ...
[[nodiscard]] std::string export_suffix(const MatteStyle& style, const ExportEdits& edits);
// The recording's path with its file name replaced by "<stem>-<suffix>.mp4".
[[nodiscard]] fs::path export_file_path(const fs::path& recording, std::string_view suffix);
// "exporting Aurora + trim + 2 annotations + speed sections · 0%".
[[nodiscard]] std::string export_status_text(const MatteStyle& style, const ExportEdits& edits);

// The path itself when nothing stands there, else the first free "<stem>-<n>.<ext>"
// for n = 2 .. 9999; an error when every one of them is taken, so that an export never
// replaces a file. `exists` says whether a path is taken.
[[nodiscard]] Result<fs::path> unique_export_path_with(const fs::path& path,
                                                       const std::function<bool(const fs::path&)>& exists);
[[nodiscard]] Result<fs::path> unique_export_path(const fs::path& path);
// Moves the finished partial file to `output`, or, when `output` was taken meanwhile,
// to the next free numbered form of `first_choice` (the name before numbering); never
// replaces a file. Gives the path the export now has; a failure keeps the partial file
// and its error names it.
[[nodiscard]] Result<fs::path> publish_export(const fs::path& partial, const fs::path& output,
                                              const fs::path& first_choice);

// ---- Rules of the sample loop ----

// Percent of the range done when the frame at `ts` is written: 0 .. 99.
[[nodiscard]] std::uint32_t export_progress_percent(std::int64_t ts, std::int64_t range_start,
                                                    std::int64_t range_end) noexcept;

struct FrameStamp {
    std::int64_t time = 0, duration = 0;  // output time, 100 ns
    friend bool operator==(const FrameStamp&, const FrameStamp&) = default;
};
// Output times of the video frames of one export, in decoding order. A frame inside a
// sped-up section is snapped to the frame-period grid and one frame per grid slot is
// kept; other frames keep their place on the plan's time map.
class ExportFrameTiming {
public:
    ExportFrameTiming(const SpeedPlan& plan, std::int64_t frame_period) : plan_(plan), period_(frame_period) {}
    // None: the frame is dropped. `sample_duration`: none when the sample does not say.
    [[nodiscard]] std::optional<FrameStamp> next(std::int64_t ts, std::optional<std::int64_t> sample_duration);

private:
    SpeedPlan plan_;
    std::int64_t period_;
    std::optional<std::int64_t> sped_slot_;   // the slot of the last sped frame, since the last normal one
    std::optional<std::int64_t> last_time_;  // the last written frame's time
};

struct AdjustedAudio {
    std::vector<std::uint8_t> bytes;  // 16-bit interleaved PCM
    std::int64_t time = 0, duration = 0;
    friend bool operator==(const AdjustedAudio&, const AdjustedAudio&) = default;
};
// One decoded PCM buffer starting at source time `ts`, cut to the plan's range, with its
// sped-up parts replaced by silence as much shorter as the video; none when nothing of
// it is left.
[[nodiscard]] std::optional<AdjustedAudio> speed_adjust_audio(std::span<const std::uint8_t> bytes, std::int64_t ts,
                                                              std::uint32_t sample_rate, std::uint16_t channels,
                                                              const SpeedPlan& plan);

// ---- Progress and the watchdog ----

// The instant of the last progress report, shared by the worker and its watchdog.
class ProgressClock {
public:
    ProgressClock() : at_(std::chrono::steady_clock::now()) {}
    void touch() {
        std::lock_guard lock(mutex_);
        at_ = std::chrono::steady_clock::now();
    }
    [[nodiscard]] std::chrono::steady_clock::time_point last() {
        std::lock_guard lock(mutex_);
        return at_;
    }

private:
    std::mutex mutex_;
    std::chrono::steady_clock::time_point at_;
};

// Refreshes the clock on every call and posts WM_APP_EXPORT_PROGRESS (wParam percent,
// lParam export id) when the whole percentage changed; the first call always posts.
class ExportProgress {
public:
    ExportProgress(std::shared_ptr<ProgressClock> clock, HWND window, std::uint64_t export_id)
        : clock_(std::move(clock)), window_(window), export_id_(export_id) {}
    void report(std::uint32_t percent);

private:
    std::shared_ptr<ProgressClock> clock_;
    HWND window_;
    std::uint64_t export_id_;
    std::optional<std::uint32_t> last_;
};

struct ExportWatchdogJob {
    std::shared_ptr<ProgressClock> progress_clock;
    CancelToken cancel;  // the export's: the watchdog cancels it
    HWND window = nullptr;
    std::uint64_t export_id = 0;
};
// Thread body: every tick, ends once `stop` (its job's token, which the export cancels when
// it ends) is cancelled; after the limit without progress it requests cancellation, logs,
// posts WM_APP_EXPORT_STALLED and ends.
void export_watchdog(ExportWatchdogJob job, const CancelToken& stop);
// The watchdog's tick (1 s) and stall limit (45 s); tests shorten them. Zero restores both.
void set_export_watchdog_timing_for_testing(std::chrono::milliseconds tick, std::chrono::milliseconds limit) noexcept;

// ---- The export job ----

// The snapshot of the edits the worker runs on; later edits never reach it.
struct VideoExportJob {
    fs::path output;  // the unique final path
    fs::path first_choice;  // the name before numbering ("clip-adaptive.mp4")
    fs::path source;
    std::vector<OverlayItem> items;  // drawing order
    std::vector<SpeedSection> sections;
    MatteStyle style;
    ComposeParams params;  // the aspect preset's mode and ratio, scale 1, the padding
    std::int64_t trim_start = 0, trim_end = 0;
    // The end was not trimmed: the export runs to the source's last frame, also when the
    // source lasts longer than the editor was told.
    bool to_the_end = false;
    CropRect crop;
    CancelToken cancel;
    std::shared_ptr<ProgressClock> progress_clock;
    CancelToken watchdog;  // the watchdog job's: cancelled when the export ends
    HWND window = nullptr;
    std::uint64_t generation = 0;  // the window's generation in EXPORT_RESULTS at the start
    std::uint64_t export_id = 0;
};

// Thread body: composes, encodes, finalises, checks and publishes the export, then
// parks its result for the window (WM_APP_EXPORT_DONE); "export cancelled" when
// cancellation was requested. Its partial file never outlives a failure.
void video_export_worker(VideoExportJob job);

// What the video editor hands over when Export is pressed.
struct VideoExportRequest {
    fs::path source;
    std::int64_t duration = 0;
    std::int64_t trim_start = 0, trim_end = 0;
    std::vector<OverlayItem> items;
    std::vector<SpeedSection> sections;
    MatteStyle style;  // the chosen one
    std::uint64_t aspect_index = 0;
    float padding = DEFAULT_MATTE_PADDING;
    CropRect crop;
    HWND window = nullptr;  // the editor, which receives the export's messages
};
struct StartedExport {
    std::uint64_t export_id = 0;
    CancelToken cancel;   // cancel() cancels the export; the window keeps it
    fs::path output;      // where the export is meant to go
    std::string status;   // "exporting … · 0%"
};
// Names the export, logs "video export start", and starts the watchdog and the worker
// (neither is joined). Fails only when no free name is left beside the recording.
[[nodiscard]] Result<StartedExport> start_video_export(const VideoExportRequest& request);

// Test seam: called by the sample loop before every read of the source, on the
// worker's thread (an empty function removes it).
void set_export_read_hook_for_testing(std::function<void()> hook);
// Test seam: called with the finished partial file just before it is moved to its name.
void set_export_publish_hook_for_testing(std::function<void(const fs::path& partial)> hook);

// ---- The developer modes' pipelines ----

// The range 0 .. range_end with one sped-up section, no matte; writes `output` directly.
[[nodiscard]] Status trim_export_plain(const fs::path& source, const fs::path& output, std::int64_t range_end,
                                       const SpeedSection& section, const CancelToken& cancel);
// The range 0 .. range_end on the style's matte (none when its background is None) with the items.
[[nodiscard]] Status trim_export_edit(const fs::path& source, const fs::path& output, std::int64_t range_end,
                                      const MatteStyle& style, const ComposeParams& params,
                                      std::span<const OverlayItem> items);
// The range start .. end, on the style's matte when one is given (free aspect, padding 0.08).
// This one and trim_export_edit publish as the editor's export does: written under an
// export's partial name, checked, then renamed over `output`.
[[nodiscard]] Status trim_export_matte(const fs::path& source, const fs::path& output, std::int64_t range_start,
                                       std::int64_t range_end, const std::optional<MatteStyle>& style);

}  // namespace qc
