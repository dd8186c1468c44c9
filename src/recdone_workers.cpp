// The video editor's worker threads: paced playback, the scrub decoder and the
// filmstrip, and the exact frame at a position.
#include "recdone.h"

#include "capture.h"
#include "com.h"
#include "console.h"
#include "diag.h"
#include "resample.h"
#include "timefmt.h"
#include "timer.h"
#include "video_results.h"

#include <mfapi.h>
#include <mfidl.h>
#include <mfreadwrite.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace qc {

namespace {

// The real clock behind playback. It counts in units of 100 nanoseconds, the scale the frame
// timestamps and the pacing limits are compared on.
class SystemClock final : public PlaybackClock {
public:
    // A steady clock, so a change of the system time can't make playback jump or stall.
    // Nanoseconds are divided by 100: one millisecond, 1,000,000 ns, becomes 10,000 units.
    std::int64_t now() override {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
                   .count() /
               100;
    }
    void sleep(std::int64_t duration) override { precise_sleep(duration); }
};

// Guards TEST_CLOCK, which playback_clock reads and set_playback_clock_for_testing replaces,
// possibly from different threads.
std::mutex CLOCK_MUTEX;
std::shared_ptr<PlaybackClock> TEST_CLOCK;

// `width` and `height` must be the decoded size of the frame, since they say how its bytes are
// laid out; `size` is the size wanted. Equal sizes skip the resampling, so such a picture keeps
// its pixels unfiltered.
FrameImage fit_frame(const DecodedFrame& frame, std::uint32_t width, std::uint32_t height, FrameSize size) {
    const RgbaImage rgba = bgra_frame_to_rgba(frame.bytes, width, height);
    const RgbaImage fitted = (size.width == width && size.height == height)
                                 ? rgba
                                 : resize_image(rgba, size.width, size.height, ResampleFilter::Triangle);
    return FrameImage{rgba_to_bgra_cropped(fitted, fitted.width, fitted.height), fitted.width, fitted.height};
}


// Plays one run on the worker thread with a reader of its own. Reaching the end, being cancelled
// and losing the window all return success; only opening, planning, seeking or decoding can fail.
Status run_playback(const PlaybackJob& job) {
    VideoReader reader = QC_TRY(open_video_reader(job.source, ReaderStreams::VideoOnly));
    auto plan = build_speed_plan(job.start, job.end, job.sections);
    if (!plan) return fail(plan.error());
    QC_CHECK(with_context(seek_video(reader.reader.get(), job.start), "seek playback preview"));
    const FrameSize size = playback_frame_size(reader.width, reader.height, job.box_width, job.box_height);
    return pace_playback(
        *job.clock, job.cancel, *plan, job.start, job.end,
        [&] { return read_video_frame(reader); },
        [&](DecodedFrame& frame) {
            FrameImage shown = fit_frame(frame, reader.width, reader.height, size);
            // The frame is scaled before the lock is taken, so the window's thread never waits on
            // this mutex for a resize.
            std::unique_lock lock(job.slot->mutex);
            job.slot->frame = PlaybackFrame{std::move(shown.bytes), shown.width, shown.height, frame.timestamp};
            job.slot->frame_generation = job.generation;
            if (job.slot->pending) return true;  // the message on its way will take the newest frame
            // Set under the lock and before posting, so at most one frame message is under way
            // however fast frames arrive. The lock is released before the post, so a window that
            // reacts at once finds the slot free.
            job.slot->pending = true;
            lock.unlock();
            if (PostMessageW(job.window, WM_APP_PLAYBACK_FRAME, 0, 0)) return true;
            std::lock_guard again(job.slot->mutex);
            // No message was queued, so nothing would clear the flag later; left set, it would
            // keep every later frame in this slot from being announced.
            job.slot->pending = false;
            return false;  // the window is gone
        });
}

}  // namespace

// Returns a shared pointer, so a run keeps the clock it started with even if the test clock is
// replaced meanwhile. Setting a null test clock brings the system clock back.
std::shared_ptr<PlaybackClock> playback_clock() {
    std::lock_guard lock(CLOCK_MUTEX);
    if (TEST_CLOCK) return TEST_CLOCK;
    static const std::shared_ptr<PlaybackClock> system = std::make_shared<SystemClock>();
    return system;
}

void set_playback_clock_for_testing(std::shared_ptr<PlaybackClock> clock) {
    std::lock_guard lock(CLOCK_MUTEX);
    TEST_CLOCK = std::move(clock);
}

// Decides what to do with a frame due at `due`. A wait is cut to PACE_SLEEP_LIMIT, so the caller
// must ask again after sleeping. A frame late by exactly LATE_FRAME_LIMIT is still shown; one unit
// more and it is dropped.
PaceStep pace_frame(std::int64_t now, std::int64_t due) noexcept {
    if (now < due) return {PaceStep::Kind::Wait, std::min(due - now, PACE_SLEEP_LIMIT)};
    return {now - due > LATE_FRAME_LIMIT ? PaceStep::Kind::Drop : PaceStep::Kind::Show, 0};
}

// Reads frames through `next` and hands those due to `show`, until the end of the range or of the
// stream, a cancel, or `show` returning false. Taking the clock and both callbacks as parameters
// lets it run without a window or real time.
Status pace_playback(PlaybackClock& clock, const CancelToken& cancel, const SpeedPlan& plan, std::int64_t start,
                     std::int64_t end, const NextFrame& next, const ShowFrame& show) {
    const std::int64_t t0 = clock.now();
    std::int64_t last_shown = t0;  // the start counts as shown: the first frame may also be late
    while (!cancel.cancelled()) {
        auto frame = QC_TRY(next());
        if (!frame) return {};
        if (frame->timestamp < start) continue;  // a seek can land on an earlier key frame
        // The end is exclusive: a frame that begins exactly at `end` is not shown.
        if (frame->timestamp >= end) return {};
        // Each due time is counted from the fixed `t0`, not from the previous frame, so small
        // sleeping errors don't add up over the run.
        const std::int64_t due = t0 + speed_plan_output_time(plan, frame->timestamp);
        PaceStep step = pace_frame(clock.now(), due);
        // Sleeps in short pieces, checking for a cancel before each. The clock is read again after
        // each piece, so a sleep that ends early is continued and one that ran far too long turns
        // the frame into a late one.
        while (step.kind == PaceStep::Kind::Wait) {
            if (cancel.cancelled()) return {};
            clock.sleep(step.wait);
            step = pace_frame(clock.now(), due);
        }
        // Late frames are dropped: that keeps playback in real time when decoding, or a
        // sped-up section, is too slow. Still, a late frame is shown once the picture has
        // stood for SHOWN_FRAME_GAP, so that playback slower than real time moves on.
        const std::int64_t now = clock.now();
        if (step.kind == PaceStep::Kind::Drop && now - last_shown < SHOWN_FRAME_GAP) continue;
        if (!show(*frame)) return {};
        // `now` was taken before the call to `show`, so the time spent scaling and handing over
        // the picture counts towards SHOWN_FRAME_GAP.
        last_shown = now;
    }
    return {};
}

// Fits the video into the box, keeping its proportions and never enlarging it. A 1920x1080 video
// in a 960x900 box has ratios 0.5 and 0.83; the smaller wins and gives 960x540. Zero sizes are
// raised first, so there is no division by zero, and no side comes out below 1.
FrameSize playback_frame_size(std::uint32_t width, std::uint32_t height, std::uint32_t box_width,
                              std::uint32_t box_height) noexcept {
    const double s = std::min({double(std::max<std::uint32_t>(box_width, 2)) / std::max<std::uint32_t>(width, 1),
                               double(std::max<std::uint32_t>(box_height, 2)) / std::max<std::uint32_t>(height, 1),
                               1.0});
    auto side = [s](std::uint32_t v) {
        return std::uint32_t(std::clamp<double>(std::round(double(v) * s), 1.0, 4294967295.0));
    };
    return {side(width), side(height)};
}

// With frames at 0, 333,333 and 666,667 and position 400,000, the second frame replaces the first,
// the third has not begun, and the second is returned. A position before the first frame still
// yields that frame; a stream without frames yields an empty result. The frame that ends the
// search has been consumed from `next`.
Result<std::optional<DecodedFrame>> frame_on_screen_at(std::int64_t position, std::uint32_t limit,
                                                       const NextFrame& next, std::optional<std::int64_t>* out_of_place) {
    // A frame stands until the next one begins, whatever duration its sample reports
    // (those of reordered or irregular frames are decoding-order gaps): the frame on
    // screen is the last one read before a frame that has not begun by the position.
    std::optional<DecodedFrame> shown;
    for (std::uint32_t n = 0; n < limit; ++n) {
        auto frame = QC_TRY(next());
        if (!frame) break;
        // Notes a frame whose successor does not begin at least FRAME_TIME_TOLERANCE later. The
        // first two frames read are not compared with each other, as `n` is 1 there. This comes
        // before the break below, so the closing frame is checked too. Nothing is written when the
        // order is fine, so callers pass in an empty value.
        if (out_of_place && shown && n > 1 && frame->timestamp < shown->timestamp + FRAME_TIME_TOLERANCE)
            *out_of_place = shown->timestamp;
        if (shown && !frame_ended_by(shown->timestamp, frame->timestamp - shown->timestamp, position)) break;
        shown = std::move(*frame);
    }
    return shown;
}

// Seeks on every call, so one reader can serve any number of positions in any order. At 30 frames
// a second the bound is 61 reads, at 120 it is 121; when it is reached, the last frame read is
// returned.
Result<std::optional<DecodedFrame>> read_frame_at(const VideoReader& reader, std::int64_t position,
                                                  const CancelToken* cancel, std::optional<std::int64_t>* out_of_place) {
    QC_CHECK(seek_video(reader.reader.get(), position));
    // The seek lands on a key frame at or before the position; recordings have one a second.
    // The key frame, the frames up to the position and the one after it that shows it has
    // ended. A clip with irregular frame times can report a rate of 1: the bound counts at
    // least 60 frames a second.
    return frame_on_screen_at(
        position, std::max<std::uint32_t>(reader.frame_rate, 60) + 1,
        [&]() -> Result<std::optional<DecodedFrame>> {
            // Checked before each read and returned as an error, so a cancelled search can't be
            // mistaken for the end of the stream.
            if (cancel && cancel->cancelled()) return fail("scrub cancelled");
            return read_video_frame(reader);
        },
        out_of_place);
}

// Opens the file anew for a single frame and blocks the calling thread until it is decoded, with
// no way to cancel. Negative positions count as 0, and a missing frame becomes an error here.
Result<FrameImage> decode_exact_frame_at(const fs::path& path, std::int64_t position, std::uint32_t box_width,
                                         std::uint32_t box_height, std::optional<std::int64_t>* out_of_place) {
    start_media_foundation();
    VideoReader reader = QC_TRY(open_video_reader(path, ReaderStreams::VideoOnly));
    auto frame = QC_TRY(with_context(read_frame_at(reader, std::max<std::int64_t>(position, 0), nullptr, out_of_place),
                                     "seek preview frame"));
    if (!frame) return fail("video has no frame at the requested position");
    const FrameSize size = fit_into_box(reader.width, reader.height, box_width, box_height, BoxSides::AsGiven);
    return fit_frame(*frame, reader.width, reader.height, size);
}

// The wrapper below always returns success, so a body must report its own ordinary errors;
// `report` is for failures the job system itself sees.
void start_editor_worker(std::string name, std::move_only_function<void()> body, CancelToken token,
                         std::function<void(const Error&)> report) {
    // Built first because `name` is moved into the job just below.
    const std::string what = "start the " + name;
    auto job = start_job({.name = std::move(name), .group = std::string(EDITOR_WORKER_JOBS), .report_failure = std::move(report)},
                         // The body carries `token` in its job and ends on it.
                         [body = std::move(body)](const CancelToken&) mutable -> Status {
                             body();
                             return {};
                         },
                         std::move(token));
    if (job.start_failed()) internal_fault(what);
}

int recdone_running_workers() { return static_cast<int>(running_jobs(EDITOR_WORKER_JOBS)); }

namespace {
// Tells the window that the playback run has ended, with its error when it failed.
void post_playback_end(const PlaybackJob& job, std::optional<std::string> error) {
    const bool cancelled = job.cancel.cancelled();
    {
        std::lock_guard lock(job.slot->mutex);
        job.slot->end = std::move(error);
        job.slot->result_generation = job.generation;
        job.slot->cancelled = cancelled;
    }
    PostMessageW(job.window, WM_APP_PLAYBACK_DONE, 0, 0);
}
}  // namespace

void playback_preview_worker(PlaybackJob job) {
    std::optional<std::string> error;
    {
        ComScope com;
        start_media_foundation();
        if (auto r = run_playback(job); !r) error = r.error().text();
    }
    post_playback_end(job, std::move(error));
}

// Keeps one reader open for all requests, which saves reopening the file at each move. Both ways
// out close the request queue, so it isn't left open with nobody receiving.
void scrub_decoder_worker(ScrubJob job) {
    ComScope com;
    start_media_foundation();
    auto reader = open_video_reader(job.source, ReaderStreams::VideoOnly);
    if (!reader) {
        diag_log("scrub decoder unavailable");
        job.requests->close();
        return;
    }
    const FrameSize size = playback_frame_size(reader->width, reader->height, job.box_width, job.box_height);
    while (auto request = job.requests->receive_newest()) {
        // Declared inside the loop so that a finding from one request is not carried into the
        // next.
        std::optional<std::int64_t> out_of_place;
        auto frame = read_frame_at(*reader, std::max<std::int64_t>(request->position, 0), &job.cancel, &out_of_place);
        if (!frame || !*frame) continue;  // this request is abandoned; the next may decode
        FrameImage fitted = fit_frame(**frame, reader->width, reader->height, size);
        ScrubFrame entry;
        entry.out_of_place = out_of_place;
        entry.bytes = std::move(fitted.bytes);
        entry.request_id = request->id;
        entry.width = fitted.width;
        entry.height = fitted.height;
        entry.owner = job.window;
        entry.owner_generation = job.generation;
        if (!park_scrub_frame(std::move(entry))) break;  // the window is gone
    }
    job.requests->close();
}

// Decodes the strip and the scrub cache in one call and parks them together for the window. On
// failure nothing is parked; a cancelled run also leaves no log entry.
void filmstrip_worker(FilmstripJob job) {
    Result<FilmstripDecode> decoded = fail("not decoded");
    {
        ComScope com;
        const auto t0 = std::chrono::steady_clock::now();
        decoded = decode_filmstrip(job.source, job.strip_width, job.thumb_height,
                                   ScrubCacheSpec{true, job.box_width, job.box_height}, &job.cancel);
        if (capture_timing_enabled())
            write_stderr_line("#timing: filmstrip + scrub cache in " +
                              format_elapsed(std::chrono::steady_clock::now() - t0));
    }
    if (!decoded) {
        if (!job.cancel.cancelled()) diag_log_failure("editor filmstrip probe failed", decoded.error());
        return;
    }
    FilmstripResult result;
    result.filmstrip = std::move(decoded->filmstrip);
    result.scrub_cache = std::move(decoded->scrub_cache);
    result.duration = decoded->duration;
    result.owner = job.window;
    result.owner_generation = job.generation;
    park_filmstrip_result(std::move(result));
}

// ---- Playback on the window's thread ----

void recdone_start_playback(HWND hwnd, VideoEditorState& s) {
    if (s.duration < 1 || s.trim_start >= s.trim_end) return;
    if (s.playback_cancel) s.playback_cancel->cancel();
    s.playback_cancel.reset();
    s.playing = false;
    const std::uint64_t generation = ++s.playback_generation;
    // A playhead outside the trimmed range, or within 10 ms (100,000 units) of its end, starts
    // over. With a trim end of 50,000,000, a playhead at 49,900,000 goes back to the start, while
    // 49,899,999 plays on.
    if (s.playhead < s.trim_start || s.playhead >= s.trim_end - 100'000) s.playhead = s.trim_start;
    s.playback_cancel = CancelToken();
    s.playing = true;
    s.status.reset();
    PlaybackJob job;
    // The job gets its own copies of the path and sections, so the worker never reads the editor
    // state while the window's thread changes it. Only the slot is shared, under its mutex.
    job.source = s.source_path;
    job.sections = s.sections;
    job.cancel = *s.playback_cancel;
    job.slot = s.playback_slot;
    job.start = s.playhead;
    job.end = s.trim_end;
    job.generation = generation;
    job.window = hwnd;
    const RECT& pa = s.layout.preview_area;
    // Clamped before the conversion to unsigned, as a collapsed layout could give a negative
    // width. The upper bounds limit the scaling work per frame: a 1920x1000 area is treated as
    // 1440x900.
    job.box_width = std::uint32_t(std::clamp<LONG>(pa.right - pa.left, 2, 1440));
    job.box_height = std::uint32_t(std::clamp<LONG>(pa.bottom - pa.top, 2, 900));
    job.clock = playback_clock();
    // The token and the report take their copies here because `job` is moved into the worker's
    // body below. Through its copy, the report can still post the end of this run.
    CancelToken token = job.cancel;
    const auto report = [job](const Error& e) { post_playback_end(job, e.text()); };
    start_editor_worker("playback", [job = std::move(job)]() mutable { playback_preview_worker(std::move(job)); },
                        std::move(token), report);
    InvalidateRect(hwnd, nullptr, FALSE);
}

// Returns without waiting for the worker. The playhead is left alone, so a later start resumes
// from it, and the raised generation marks whatever the old run still delivers as outdated.
void recdone_stop_playback(VideoEditorState& s) {
    if (s.playback_cancel) s.playback_cancel->cancel();
    s.playback_cancel.reset();
    s.playing = false;
    ++s.playback_generation;
}

void recdone_toggle_playback(HWND hwnd, VideoEditorState& s) {
    if (!s.playing) {
        recdone_start_playback(hwnd, s);
        return;
    }
    recdone_stop_playback(s);
    s.status = "paused";
    InvalidateRect(hwnd, nullptr, FALSE);
}

// ---- --playback-test ----

Status trim_playback_preview(const fs::path& path, const CancelToken& cancel, PlaybackCounters& counters) {
    start_media_foundation();
    VideoReader reader = QC_TRY(open_video_reader(path, ReaderStreams::VideoOnly));
    constexpr std::int64_t kEnd = 30'000'000;
    auto plan = build_speed_plan(0, kEnd, std::span<const SpeedSection>());
    if (!plan) return fail(plan.error());
    QC_CHECK(with_context(seek_video(reader.reader.get(), 0), "seek playback preview"));
    // Fits into 960x540 without enlarging: 3840x1600 is scaled by 0.25 to 960x400, while 640x480
    // stays as it is.
    const double s = std::min({960.0 / std::max<std::uint32_t>(reader.width, 1),
                               540.0 / std::max<std::uint32_t>(reader.height, 1), 1.0});
    const FrameSize size{std::uint32_t(std::max(1.0, std::round(reader.width * s))),
                         std::uint32_t(std::max(1.0, std::round(reader.height * s)))};
    return pace_playback(
        *playback_clock(), cancel, *plan, 0, kEnd,
        [&] { return read_video_frame(reader); },
        [&](DecodedFrame& frame) {
            const FrameImage shown = fit_frame(frame, reader.width, reader.height, size);
            ++counters.frames;
            counters.last_position = frame.timestamp;
            if (!counters.first_size) counters.first_size = FrameSize{shown.width, shown.height};
            return true;
        });
}

}  // namespace qc
