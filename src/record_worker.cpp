#include "record_worker.h"

#include "com.h"
#include "media_backend.h"

#include "console.h"
#include "diag.h"
#include "handle.h"
#include "resample.h"
#include "text.h"
#include "video_decode.h"

#include <mmsystem.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <atomic>
#include <limits>

namespace qc {
namespace {

std::atomic<void (*)()> BEFORE_FINALIZE{nullptr};

std::uint32_t at_least_two(std::int32_t side) noexcept { return side < 3 ? 2u : static_cast<std::uint32_t>(side); }
std::uint32_t even(std::uint32_t side) noexcept { return side & ~1u; }

std::int64_t elapsed_since(std::int64_t start, std::int64_t now) noexcept {
    if (now <= start) return 0;
    if (start < 0 && now > std::numeric_limits<std::int64_t>::max() + start) return std::numeric_limits<std::int64_t>::max();
    return now - start;
}

// The sound's side of the loop: resampling, the track's clock and the A/V bound.
// The device's sound is laid end to end on the track. What arrives is held in a queue
// and written as the picture's clock reaches it, so that a device that hands over its
// sound late or in bursts loses none of it: silence goes in only for sound the device
// never delivered (where its positions skip, in front of what arrives after a gap, or
// once nothing more can come), and sound is dropped only when more of it has come than
// time has passed (a device clock that runs fast). A device that tells when its sound
// was taken is judged by that time, not by when the sound arrived.
class AudioMix {
public:
    // `start`: the loop's start on the clock the device's times are on.
    AudioMix(const FrameLoopSetup& setup, RecordingSink& sink, std::int64_t start)
        : sink_(sink), receiver_(setup.receiver), start_(start) {
        if (!setup.audio || !setup.mix || !setup.receiver || setup.mix->channels == 0) return;
        on_ = true;
        mix_ = *setup.mix;
        format_ = *setup.audio;
        resampler_ = make_audio_resampler(setup.mix->rate, format_.sample_rate, setup.mix->channels, format_.channels);
        silence_.assign(std::size_t(format_.sample_rate / 50) * format_.channels, 0.0f);
    }

    // After a frame was written, with `now` the time since the loop began.
    void step(std::int64_t now) {
        if (!on_) return;
        const bool arrived = take_arrivals();
        // Sound that follows on from what came before by the device's positions: the
        // device lost nothing in between, so it goes onto the track right after it. Its
        // stamps only mend a drift between the device's clock and the picture's, a
        // little at a time (a stamp can be late: Wine stamps a packet when it hands it over).
        const bool follows_on = arrived && heard_ && newest_.end_position && newest_.run == run_;
        const std::int64_t queued = ticks_of(queued_frames());
        const std::optional<std::int64_t> ends = newest_end(arrived, now);
        if (dropped_ && clock_ + queued < now - AV_SYNC_BOUND) {
            // What is left after the oldest went is the newest sound, which ends about
            // now: the track is silent up to its start.
            write_silence(now - queued);
        } else if (arrived && ends && !heard_) {
            // The device's first sound starts when the device says it was taken (the
            // resampler holds a frame back: less than a millisecond is no gap).
            if (*ends - queued - clock_ >= TICKS_PER_MS) write_silence(*ends - queued);
        } else if (arrived && clock_ + queued < ends.value_or(now) - (newest_.end_position ? AV_SYNC_BOUND / 2 : AV_SYNC_BOUND)) {
            // What is missing in front of the newest sound the device lost or never
            // played; sound that was only late is where its time says. Positions tell
            // lateness from loss, so there the track keeps within half the bound.
            const std::int64_t until = ends.value_or(last_step_ + (now - last_step_) / 2) - queued;
            write_silence(follows_on ? clock_ + drift_step(until - clock_ - AV_SYNC_BOUND / 2) : until);
        } else if (!arrived && clock_ + queued < now - late_patience()) {
            // Nothing that old can come any more: the track is silent there.
            write_silence(now - late_patience());
        }
        heard_ = heard_ || arrived;
        // More sound than time: the device's clock runs fast (or it began before the
        // recording); the oldest goes.
        const std::int64_t ahead = clock_ + ticks_of(queued_frames()) - now;
        if (ahead > AV_SYNC_BOUND / 2) drop_oldest(frames_of(follows_on ? drift_step(ahead - AV_SYNC_BOUND / 2) : ahead));
        write_queued(now);
        last_step_ = now;
    }

    // The full disk a sound write met, which ends the recording.
    [[nodiscard]] const std::optional<Error>& disk_full() const noexcept { return disk_full_; }

    // At the stop: what was delivered is written, then silence up to the picture's end.
    void finish(std::int64_t video_end) {
        if (!on_) return;
        take_arrivals();
        std::vector<float> last = audio_resampler_flush(resampler_);
        queue_.insert(queue_.end(), last.begin(), last.end());
        // Sound taken after the picture's end (while the last frame was written) is no
        // part of the recording: the newest goes, what came in time keeps its place.
        const std::int64_t past = clock_ + ticks_of(queued_frames()) - video_end;
        if (past > AV_SYNC_BOUND / 2) drop_newest(frames_of_ceil(past));
        write_queued(std::numeric_limits<std::int64_t>::max());
        write_silence(video_end - AV_SYNC_BOUND);
    }

private:
    std::int64_t ticks_of(std::uint64_t frames) const {
        return static_cast<std::int64_t>(frames * std::uint64_t(TICKS_PER_SECOND) / format_.sample_rate);
    }
    std::uint64_t frames_of(std::int64_t ticks) const {
        const std::uint64_t t = static_cast<std::uint64_t>(std::max<std::int64_t>(ticks, 0));
        return t * format_.sample_rate / TICKS_PER_SECOND;
    }
    std::uint64_t frames_of_ceil(std::int64_t ticks) const {
        const std::uint64_t t = static_cast<std::uint64_t>(std::max<std::int64_t>(ticks, 0));
        return (t * format_.sample_rate + TICKS_PER_SECOND - 1) / TICKS_PER_SECOND;
    }
    std::uint64_t queued_frames() const { return queue_.size() / format_.channels; }
    // How much of a drift of `excess` past the bound is mended now: while it is within
    // the bound (a drifting clock, or sound and stamps late for a while) a millisecond
    // per AUDIO_DRIFT_SPACING of the track, so that no stretch of sound is changed by more;
    // all of it past the bound (the track went silent waiting for sound that came later).
    std::int64_t drift_step(std::int64_t excess) {
        if (excess <= 0) return 0;
        if (excess > AV_SYNC_BOUND) return excess;
        if (mended_at_ && clock_ - *mended_at_ < AUDIO_DRIFT_SPACING) return 0;
        mended_at_ = clock_;
        return std::min(excess, AUDIO_DRIFT_STEP);
    }
    // How long sound that has not come is waited for before the track is silent there.
    std::int64_t late_patience() const {
        return newest_.end_position ? AUDIO_LATE_PATIENCE_WITH_POSITIONS : AUDIO_LATE_PATIENCE;
    }

    // When the newest sound ends on the loop's clock, when the device says enough to
    // tell. Its own time for the sound is believed when it lies less than 10 s ago (else
    // the arrival stands for it), a time past now as now; with stream positions, the
    // sound's end is the earliest that any packet of the last AUDIO_TIMING_WINDOW puts
    // it at: a packet that came late (a busy machine) does not move it, a device clock
    // that drifts does.
    std::optional<std::int64_t> newest_end(bool arrived, std::int64_t now) {
        if (!arrived) return std::nullopt;
        std::optional<std::int64_t> told;
        if (newest_.taken_until) {
            // A device that stamps a packet when it hands it over (Wine's) puts its end
            // up to a packet past now: it was taken by now at the latest.
            const std::int64_t t = elapsed_since(start_, *newest_.taken_until);
            if (t >= now - 10 * TICKS_PER_SECOND) told = std::min(t, now);
        }
        if (!newest_.end_position || newest_.rate == 0) {
            earliest_.clear();
            return told;
        }
        if (newest_.run != run_) {
            earliest_.clear();
            run_ = newest_.run;
        }
        const std::int64_t span =
            static_cast<std::int64_t>((__int128)*newest_.end_position * TICKS_PER_SECOND / newest_.rate);
        // Where position 0 lies on the loop's clock; without a time of the device's own,
        // the sound arrived somewhere since the last pass.
        const std::int64_t origin = told.value_or(last_step_ + (now - last_step_) / 2) - span;
        while (!earliest_.empty() && earliest_.back().second >= origin) earliest_.pop_back();
        earliest_.emplace_back(now, origin);
        while (earliest_.front().first < now - AUDIO_TIMING_WINDOW) earliest_.pop_front();
        return earliest_.front().second + span;
    }

    // The resampler follows the device's format when the audio thread reopens it.
    bool take_arrivals() {
        std::vector<float> out = receiver_->take_resampled(resampler_, &newest_);
        const std::uint64_t dropped = receiver_->take_dropped();
        dropped_ = dropped > 0;
        if (dropped > 0) {
            // The picture stalled longer than the sound may wait: what was kept is the
            // newest, and the track is laid out around it as after any gap.
            const std::uint64_t tenths =
                dropped * 10 / (std::uint64_t(std::max<std::uint16_t>(mix_.channels, 1)) * std::max<std::uint32_t>(mix_.rate, 1));
            diag_log(fill("recording sound waited more than {} s for the picture; dropped the oldest {}.{} s of it",
                          AUDIO_WAIT_BOUND_SECS, tenths / 10, tenths % 10));
        }
        queue_.insert(queue_.end(), out.begin(), out.end());
        return !out.empty();
    }
    void drop_oldest(std::uint64_t frames) {
        const std::size_t n = std::min<std::size_t>(frames * format_.channels, queue_.size());
        queue_.erase(queue_.begin(), queue_.begin() + std::ptrdiff_t(n));
    }
    void drop_newest(std::uint64_t frames) {
        const std::size_t n = std::min<std::size_t>(frames * format_.channels, queue_.size());
        queue_.resize(queue_.size() - n);
    }
    // Queued sound that starts before `until`, in one write.
    void write_queued(std::int64_t until) {
        if (until <= clock_ || queue_.empty()) return;
        const std::uint64_t frames = until == std::numeric_limits<std::int64_t>::max()
                                         ? queued_frames()
                                         : std::min(queued_frames(), frames_of_ceil(until - clock_));
        const std::size_t n = std::size_t(frames) * format_.channels;
        if (n == 0) return;
        write(std::span<const float>(queue_.data(), n));
        if (on_) queue_.erase(queue_.begin(), queue_.begin() + std::ptrdiff_t(n));
    }
    // Silence from the track's clock up to `until`, in blocks of at most 20 ms.
    void write_silence(std::int64_t until) {
        while (on_ && clock_ < until) {
            const std::uint64_t frames = std::min<std::uint64_t>(frames_of_ceil(until - clock_), silence_.size() / format_.channels);
            if (frames == 0) return;
            write(std::span<const float>(silence_.data(), std::size_t(frames) * format_.channels));
        }
    }
    void write(std::span<const float> samples) {
        if (samples.empty()) return;
        auto d = sink_.write_audio(samples, clock_);
        if (!d) {
            // The track ends here. A full disk ends the recording too, as it does when a
            // picture meets it (the pictures could not be written either, and may not try
            // again for a while); any other failure is the sound's own, and the pictures go on.
            diag_log("recording audio track ended: " + d.error().text());
            if (is_disk_full_error(d.error())) disk_full_ = d.error();
            on_ = false;
            queue_.clear();
            *receiver_ = AudioReceiver{};
            return;
        }
        clock_ += *d;
    }

    RecordingSink& sink_;
    AudioReceiver* receiver_;
    bool on_ = false;
    bool dropped_ = false;  // the last arrivals lost their oldest part at the bound
    std::optional<Error> disk_full_;
    bool heard_ = false;    // sound has arrived
    MixFormat mix_;
    AudioStreamFormat format_;
    AudioResampler resampler_;
    std::vector<float> silence_;
    std::vector<float> queue_;  // resampled sound not yet written, oldest first
    std::int64_t clock_ = 0;    // where the next sound goes on the track
    std::optional<std::int64_t> mended_at_;  // the track's clock at the last drift step
    std::int64_t last_step_ = 0;
    std::int64_t start_ = 0;
    SoundArrival newest_;  // where the newest sound ended, as the device said
    std::uint64_t run_ = 0;  // newest_.run that earliest_ belongs to
    std::deque<std::pair<std::int64_t, std::int64_t>> earliest_;  // (pass, origin of the positions), rising origins
};

}  // namespace

void set_before_finalize_hook_for_testing(void (*hook)()) noexcept { BEFORE_FINALIZE.store(hook); }

std::size_t audio_wait_bound_values(const MixFormat& mix) noexcept {
    return std::size_t(AUDIO_WAIT_BOUND_SECS) * mix.rate * std::max<std::uint32_t>(mix.channels, 1);
}

bool is_disk_full_error(const Error& error) noexcept {
    std::uint32_t code = error.code;
    if (error.source == ErrorSource::HResult && ((code >> 16) & 0x1FFF) == FACILITY_WIN32) code &= 0xFFFF;
    else if (error.source != ErrorSource::Win32) return false;
    return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL;
}

namespace {
// Why a file could not be made in a folder, in words, when the file system said why.
std::optional<std::string> file_system_reason(const Error& error) {
    std::uint32_t code = error.code;
    if (error.source == ErrorSource::HResult && ((code >> 16) & 0x1FFF) == FACILITY_WIN32) code &= 0xFFFF;
    else if (error.source != ErrorSource::Win32) return std::nullopt;
    switch (code) {
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return "the disk is full";
        case ERROR_ACCESS_DENIED: return "access is denied";
        case ERROR_WRITE_PROTECT: return "the disk is write-protected";
        case ERROR_PATH_NOT_FOUND: return "a folder on its path is missing";
        case ERROR_NOT_READY: return "the drive is not ready";
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS: return "a file stands where a folder should be";
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION: return "another program holds the file";
        default: return std::nullopt;
    }
}
}  // namespace

Error videos_folder_start_error(Error error, const fs::path& folder, bool creating) {
    const auto reason = file_system_reason(error);
    if (!reason) return error;  // not a question of the folder (no encoder, say)
    const std::string where = path_utf8(folder);
    std::string words;
    if (is_disk_full_error(error))
        words = "The disk holding the videos folder " + where + " is full, so the recording could not start.";
    else if (creating)
        words = "The videos folder " + where + " could not be created (" + *reason + "), so the recording could not start.";
    else
        words = "The recording could not be written to the videos folder " + where + " (" + *reason +
                "), so it could not start.";
    return std::move(error).context(std::move(words));
}

// ---- Sizes ----

FrameSizes recording_frame_sizes(CaptureSize item, std::optional<CaptureSize> region) noexcept {
    FrameSizes s;
    s.pool_width = at_least_two(item.width);
    s.pool_height = at_least_two(item.height);
    s.out_width = region ? at_least_two(region->width) : s.pool_width;
    s.out_height = region ? at_least_two(region->height) : s.pool_height;
    s.out_width = even(s.out_width);
    s.out_height = even(s.out_height);
    return s;
}

GifSize gif_frame_size(std::uint32_t out_width, std::uint32_t out_height) noexcept {
    GifSize g;
    const float w = static_cast<float>(std::max<std::uint32_t>(out_width, 1));
    const float h = static_cast<float>(std::max<std::uint32_t>(out_height, 1));
    float s = std::min(static_cast<float>(GIF_MAX_WIDTH) / w, 1.0f);
    if (double(w) * h * s * s > double(GIF_MAX_PIXELS)) s = std::sqrt(static_cast<float>(GIF_MAX_PIXELS) / (w * h));
    auto side = [&](float v) {
        std::uint32_t n = static_cast<std::uint32_t>(v * s);
        if (n < 3) n = 2;
        return even(n);
    };
    g.width = side(w);
    g.height = side(h);
    g.scale = s;
    return g;
}

GifFrame sample_gif_frame(std::span<const std::uint8_t> frame, std::uint32_t out_width, std::uint32_t out_height,
                          const GifSize& size) {
    GifFrame g;
    sample_gif_frame(frame, out_width, out_height, size, g);
    return g;
}

void sample_gif_frame(std::span<const std::uint8_t> frame, std::uint32_t out_width, std::uint32_t out_height,
                      const GifSize& size, GifFrame& g) {
    g.width = size.width;
    g.height = size.height;
    g.rgba.resize(std::size_t(size.width) * size.height * 4);
    std::vector<std::uint32_t> columns(size.width);
    for (std::uint32_t x = 0; x < size.width; ++x)
        columns[x] = std::min(static_cast<std::uint32_t>(std::floor(float(x) / size.scale)), out_width - 1);
    for (std::uint32_t y = 0; y < size.height; ++y) {
        const std::uint32_t sy = std::min(static_cast<std::uint32_t>(std::floor(float(y) / size.scale)), out_height - 1);
        const std::uint8_t* row = frame.data() + std::size_t(sy) * out_width * 4;
        std::uint8_t* out = g.rgba.data() + std::size_t(y) * size.width * 4;
        for (std::uint32_t x = 0; x < size.width; ++x) {
            const std::uint8_t* p = row + std::size_t(columns[x]) * 4;
            out[x * 4 + 0] = p[2];
            out[x * 4 + 1] = p[1];
            out[x * 4 + 2] = p[0];
            out[x * 4 + 3] = 255;
        }
    }
}

// ---- Frames ----

std::vector<std::uint8_t> letterbox_frame(std::span<const std::uint8_t> source, std::uint32_t source_width,
                                          std::uint32_t source_height, std::uint32_t out_width,
                                          std::uint32_t out_height) {
    RgbaImage rgba = bgra_frame_to_rgba(source, source_width, source_height);
    const float k = std::min(float(out_width) / float(std::max<std::uint32_t>(source_width, 1)),
                             float(out_height) / float(std::max<std::uint32_t>(source_height, 1)));
    auto fit = [&](std::uint32_t side, std::uint32_t limit) {
        std::uint32_t n = static_cast<std::uint32_t>(std::round(float(side) * k));
        if (n == 0) n = 1;
        return std::min(n, limit);
    };
    const std::uint32_t fw = fit(source_width, out_width), fh = fit(source_height, out_height);
    RgbaImage fitted = resize_image(rgba, fw, fh, ResampleFilter::Triangle);
    std::vector<std::uint8_t> out(std::size_t(out_width) * out_height * 4, 0);
    for (std::size_t i = 3; i < out.size(); i += 4) out[i] = 255;
    const std::uint32_t ox = (out_width - fw) / 2, oy = (out_height - fh) / 2;
    for (std::uint32_t y = 0; y < fh; ++y) {
        for (std::uint32_t x = 0; x < fw; ++x) {
            const std::uint8_t* p = fitted.at(x, y);
            std::uint8_t* q = &out[(std::size_t(oy + y) * out_width + ox + x) * 4];
            q[0] = p[2];
            q[1] = p[1];
            q[2] = p[0];
            q[3] = 255;
        }
    }
    return out;
}

bool is_black_frame(std::span<const std::uint8_t> bytes) noexcept {
    const std::size_t pixels = bytes.size() / 4;
    if (pixels == 0) return false;
    std::size_t samples = 0, dark = 0;
    for (std::size_t p = 0; p < pixels; p += 16) {
        const std::uint8_t* px = bytes.data() + p * 4;
        ++samples;
        if (px[0] <= 4 && px[1] <= 4 && px[2] <= 4) ++dark;
    }
    return dark * 1000 >= samples * 998;
}

void copy_region_frame(const MappedFrame& src, std::int32_t left, std::int32_t top, std::uint32_t out_width,
                       std::uint32_t out_height, std::vector<std::uint8_t>& out) {
    const std::size_t out_row = std::size_t(out_width) * 4;
    out.assign(out_row * out_height, 0);
    if (!src.data || src.width == 0 || src.height == 0) return;
    const std::uint32_t x0 = static_cast<std::uint32_t>(std::max(left, 0));
    const std::uint32_t y0 = static_cast<std::uint32_t>(std::max(top, 0));
    if (x0 >= src.width) return;
    const std::size_t bytes = std::min(std::size_t(src.width - x0) * 4, out_row);
    for (std::uint32_t r = 0; r < out_height; ++r) {
        const std::uint64_t sy = std::min<std::uint64_t>(std::uint64_t(y0) + r, src.height - 1);
        std::memcpy(out.data() + r * out_row, src.data + sy * src.pitch + std::size_t(x0) * 4, bytes);
    }
}

void copy_window_frame(const MappedFrame& src, std::uint32_t out_width, std::uint32_t out_height,
                       std::vector<std::uint8_t>& out) {
    const std::size_t out_row = std::size_t(out_width) * 4;
    if (src.width >= out_width && src.width <= out_width + 1 && src.height >= out_height &&
        src.height <= out_height + 1) {
        out.resize(out_row * out_height);
        for (std::uint32_t r = 0; r < out_height; ++r)
            std::memcpy(out.data() + r * out_row, src.data + std::size_t(r) * src.pitch, out_row);
        return;
    }
    std::vector<std::uint8_t> tight(std::size_t(src.width) * src.height * 4);
    for (std::uint32_t r = 0; r < src.height; ++r)
        std::memcpy(tight.data() + std::size_t(r) * src.width * 4, src.data + std::size_t(r) * src.pitch,
                    std::size_t(src.width) * 4);
    out = letterbox_frame(tight, src.width, src.height, out_width, out_height);
}

// ---- The frame loop ----

namespace {
// What a failure in the frame loop does with the frames written before it.
enum class WrittenFrames : std::uint8_t { Keep, Drop };
}  // namespace

WorkerOutcome run_frame_loop(const FrameLoopSetup& setup, Clock& clock, RecordingFrameSource& source,
                             RecordingSink& sink, RecordingShared& shared, const CancelToken& stop) {
    const std::uint32_t fps = setup.fps == 60 ? 60 : 30;
    const std::int64_t d = TICKS_PER_SECOND / fps;
    const std::int64_t start = clock.now();
    const GifSize gif_size = gif_frame_size(setup.out_width, setup.out_height);
    const std::uint32_t blank_limit = fps * 3;

    std::vector<std::uint8_t> frame(std::size_t(setup.out_width) * setup.out_height * 4);
    std::optional<std::int64_t> last_index;
    std::uint32_t blank_count = 0;
    bool checking = setup.check_blank;
    AudioMix audio(setup, sink, start);
    RECORDING_FRAMES_WRITTEN.store(0);
    RECORDING_LOOP_STARTED.store(1);

    // The GIF shows the recording at its own pace: one frame per 100 ms from the first
    // frame's time, each the frame on screen then, however many frames were written.
    std::vector<GifFrame> gif_frames;
    GifFrame shown;  // the last written frame, sampled
    std::int64_t gif_origin = 0;
    std::int64_t gif_slot = 0;
    // The last written frame stood until `until`.
    auto take_gif_frames = [&](std::int64_t until) {
        if (!setup.gif || !last_index) return;
        while (gif_frames.size() < GIF_MAX_FRAMES && gif_origin + gif_slot * GIF_FRAME_INTERVAL < until) {
            gif_frames.push_back(shown);
            ++gif_slot;
        }
    };
    auto finish = [&] {
        if (!last_index) return;
        take_gif_frames((*last_index + 1) * d);
        audio.finish((*last_index + 1) * d);
    };

    // A failure ends the loop; what was written before it is finalised so it stays
    // playable, or, when even that fails (a full disk), is marked unfinished for the
    // session to cut back to what plays.
    auto failure = [&](const Error& error, WrittenFrames written) {
        shared.fail(error);
        WorkerOutcome outcome;
        outcome.disk_full = is_disk_full_error(error);
        if (written == WrittenFrames::Keep && shared.frames.load() > 0) {
            finish();
            outcome.finalized = sink.finalize().has_value();
            outcome.unfinished = !outcome.finalized;
            if (outcome.finalized && setup.gif) outcome.gif_frames = std::move(gif_frames);
        }
        return outcome;
    };

    while (!stop.cancelled()) {
        const std::int64_t t = elapsed_since(start, clock.now());
        std::int64_t i = t / std::max<std::int64_t>(d, 1);
        if (last_index && i == *last_index) {
            clock.sleep_ms(1);
            continue;
        }
        auto arrived = source.next(frame);
        if (!arrived) return failure(arrived.error(), WrittenFrames::Keep);
        if (*arrived) {
            // A new frame stands at the time its pixels were taken, never before the
            // period after the last written one.
            const std::int64_t taken = elapsed_since(start, std::min(**arrived, clock.now())) / d;
            i = std::max(taken, last_index ? *last_index + 1 : 0);
        } else if (!last_index) {
            clock.sleep_ms(2);
            continue;
        }
        // Without a new frame the previous one is written again.

        if (checking) {
            if (is_black_frame(frame)) {
                if (++blank_count >= blank_limit)
                    return failure(make_error(std::string(BLANK_WINDOW_ERROR)), WrittenFrames::Drop);
            } else {
                checking = false;
            }
        }

        if (auto w = sink.write_video(frame, i * d, d); !w) return failure(w.error(), WrittenFrames::Keep);
        if (!last_index) shared.first_frame_at.store(clock.now());
        shared.frames.fetch_add(1);
        RECORDING_FRAMES_WRITTEN.fetch_add(1);
        take_gif_frames(i * d);
        if (!last_index) gif_origin = i * d;
        last_index = i;
        if (setup.gif && gif_frames.size() < GIF_MAX_FRAMES)
            sample_gif_frame(frame, setup.out_width, setup.out_height, gif_size, shown);

        audio.step(elapsed_since(start, clock.now()));
        if (audio.disk_full()) return failure(*audio.disk_full(), WrittenFrames::Keep);
    }

    // The recording lasts until the stop even when the last pass ended a while before
    // it (a slow grab on a busy machine): the last picture stands until then.
    if (last_index) {
        const std::int64_t i = elapsed_since(start, clock.now()) / d;
        if (i > *last_index) {
            if (auto w = sink.write_video(frame, i * d, d); !w) return failure(w.error(), WrittenFrames::Keep);
            shared.frames.fetch_add(1);
            RECORDING_FRAMES_WRITTEN.fetch_add(1);
            take_gif_frames(i * d);
            last_index = i;
        }
    }
    finish();
    if (auto f = sink.finalize(); !f) {
        WorkerOutcome outcome;
        outcome.disk_full = is_disk_full_error(f.error());
        outcome.unfinished = shared.frames.load() > 0;
        shared.fail(std::move(f.error()).context("finalize mp4"));
        return outcome;
    }
    if (shared.frames.load() == 0) {
        shared.fail(make_error(std::string(NO_FRAMES_ERROR)));
        return {};
    }
    WorkerOutcome outcome;
    outcome.finalized = true;
    if (setup.gif) outcome.gif_frames = std::move(gif_frames);
    return outcome;
}

// ---- The real worker ----

namespace {

// Reads each new frame back from the capture device into the output buffer.
class CaptureFrameSource final : public RecordingFrameSource {
public:
    // `window_pool`: the pool size of a window's capture (none for a region).
    CaptureFrameSource(CaptureSession& session, const CaptureDevicePair& pair, std::optional<POINT> region_origin,
                       std::uint32_t out_width, std::uint32_t out_height, std::optional<CaptureSize> window_pool)
        : session_(session), pair_(pair), region_origin_(region_origin), out_width_(out_width),
          out_height_(out_height), window_pool_(window_pool) {}

    Result<std::optional<std::int64_t>> next(std::vector<std::uint8_t>& out) override {
        const std::int64_t polled_at = real_clock().now();
        auto polled = session_.try_next_frame();
        // A failed poll counts as no frame, as an empty one does.
        if (!polled || !*polled) return std::nullopt;
        CaptureFramePtr frame = std::move(*polled);
        const std::optional<CaptureSize> content = follow_window_size(*frame);
        ComPtr<ID3D11Texture2D> texture = QC_TRY(frame->texture());
        D3D11_TEXTURE2D_DESC desc{};
        texture->GetDesc(&desc);
        // A region reads back only its own part of the monitor.
        D3D11_BOX box{0, 0, 0, desc.Width, desc.Height, 1};
        POINT origin{0, 0};
        if (region_origin_) {
            const std::uint32_t x0 = static_cast<std::uint32_t>(std::max<LONG>(region_origin_->x, 0));
            const std::uint32_t y0 = static_cast<std::uint32_t>(std::max<LONG>(region_origin_->y, 0));
            if (x0 >= desc.Width || desc.Height == 0) {
                out.assign(std::size_t(out_width_) * out_height_ * 4, 0);
                return taken_at(*frame, polled_at);
            }
            // Rows past the bottom repeat the last one: the box keeps at least that row.
            box.left = x0;
            box.right = std::min(desc.Width, x0 + out_width_);
            box.top = std::min(y0, desc.Height - 1);
            box.bottom = std::max(box.top + 1, std::min(desc.Height, y0 + out_height_));
            origin = POINT{LONG(x0 - box.left), LONG(y0 - box.top)};
        }
        const std::uint32_t w = box.right - box.left, h = box.bottom - box.top;
        if (!staging_ || staging_width_ != w || staging_height_ != h) {
            D3D11_TEXTURE2D_DESC s = desc;
            s.Width = w;
            s.Height = h;
            s.Usage = D3D11_USAGE_STAGING;
            s.BindFlags = 0;
            s.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
            s.MiscFlags = 0;
            staging_.reset();
            QC_HR(pair_.device->CreateTexture2D(&s, nullptr, staging_.put()), "create staging texture");
            if (!staging_) return fail_hr(E_POINTER, "create staging texture");
            staging_width_ = w;
            staging_height_ = h;
        }
        if (region_origin_) pair_.context->CopySubresourceRegion(staging_.get(), 0, 0, 0, 0, texture.get(), 0, &box);
        else pair_.context->CopyResource(staging_.get(), texture.get());
        D3D11_MAPPED_SUBRESOURCE mapped{};
        QC_HR(pair_.context->Map(staging_.get(), 0, D3D11_MAP_READ, 0, &mapped), "map staging texture");
        ScopeExit unmap([&] { pair_.context->Unmap(staging_.get(), 0); });
        const MappedFrame src{static_cast<const std::uint8_t*>(mapped.pData), mapped.RowPitch, w, h};
        if (region_origin_) {
            copy_region_frame(src, origin.x, origin.y, out_width_, out_height_, out);
        } else {
            // Only the window's content: a frame from before the pool was made again
            // may hold a margin of stale pixels beyond it.
            MappedFrame window = src;
            if (content) {
                window.width = std::min(window.width, std::uint32_t(content->width));
                window.height = std::min(window.height, std::uint32_t(content->height));
            }
            copy_window_frame(window, out_width_, out_height_, out);
        }
        return taken_at(*frame, polled_at);
    }

private:
    // The frame's own time when it is plausible (within a second before the poll),
    // else the poll's.
    // A window's content size; when it differs from the pool's, the pool is made again at
    // that size, so the frames after it show the whole window (letterboxed to the
    // recording's size). A pool that cannot be made again stays as it is, said once.
    std::optional<CaptureSize> follow_window_size(CaptureFrame& frame) {
        if (!window_pool_) return std::nullopt;
        auto size = frame.content_size();
        if (!size || size->width < 1 || size->height < 1) return std::nullopt;
        if (*size != *window_pool_) {
            if (auto remade = session_.recreate_pool(*size); remade) {
                window_pool_ = *size;
            } else {
                diag_log("recording frame pool keeps its size: " + remade.error().text());
                window_pool_.reset();
            }
        }
        return *size;
    }

    static std::int64_t taken_at(CaptureFrame& frame, std::int64_t polled_at) {
        const auto t = frame.captured_at();
        if (t && *t <= real_clock().now() && *t >= polled_at - TICKS_PER_SECOND) return *t;
        return polled_at;
    }

    CaptureSession& session_;
    const CaptureDevicePair& pair_;
    std::optional<POINT> region_origin_;
    std::uint32_t out_width_, out_height_;
    std::optional<CaptureSize> window_pool_;
    ComPtr<ID3D11Texture2D> staging_;
    std::uint32_t staging_width_ = 0, staging_height_ = 0;
};

class Mp4RecordingSink final : public RecordingSink {
public:
    Mp4RecordingSink(Mp4SinkWriter& writer, std::optional<AudioStreamFormat> audio)
        : writer_(writer), audio_(audio) {}
    Status write_video(std::span<const std::uint8_t> frame, std::int64_t time, std::int64_t duration) override {
        return write_video_frame(writer_, frame, time, duration);
    }
    Result<std::int64_t> write_audio(std::span<const float> samples, std::int64_t time) override {
        if (!audio_) return fail_hr(E_UNEXPECTED, "write audio to a recording without sound");
        return write_audio_samples(writer_, samples, audio_->sample_rate, audio_->channels, time);
    }
    Status finalize() override {
        if (auto hook = BEFORE_FINALIZE.load()) hook();
        QC_HR(writer_.writer->Finalize(), "finalize sink writer");
        return {};
    }

private:
    Mp4SinkWriter& writer_;
    std::optional<AudioStreamFormat> audio_;
};

// Sleeps of a millisecond need the system timer at its finest while the loop runs.
struct FineTimer {
    bool on = timeBeginPeriod(1) == TIMERR_NOERROR;
    ~FineTimer() {
        if (on) timeEndPeriod(1);
    }
};

// The worker's sleeps answer the messages of the windows its thread comes to own (a
// Direct3D device makes one under Wine, and the input method's window comes with it): a
// thread that owns a window and never takes its messages holds up whoever sends to every
// window, the end of the session first of all.
class PumpingClock final : public Clock {
public:
    explicit PumpingClock(Clock& inner) noexcept : inner_(inner) {}
    [[nodiscard]] std::int64_t now() noexcept override { return inner_.now(); }
    void sleep_ms(std::uint32_t ms) noexcept override {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) continue;  // nothing here ends on it
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        inner_.sleep_ms(ms);
    }

private:
    Clock& inner_;
};

struct StartedCapture {
    CaptureDevicePair pair;
    std::unique_ptr<CaptureSession> session;
    FrameSizes sizes;
    std::optional<POINT> region_origin;  // monitor-relative top-left of a region
};

Result<StartedCapture> start_capture(const RecordingTarget& target) {
    StartedCapture c;
    c.pair = QC_TRY(create_capture_device());
    CaptureBackend& backend = capture_backend();
    QC_CHECK(backend.prepare_thread(c.pair));
    CaptureItemPtr item;
    std::optional<CaptureSize> region_size;
    if (const auto* w = std::get_if<RecordingTarget::Window>(&target.target)) {
        item = QC_TRY(backend.item_for_window(w->hwnd));
    } else {
        const auto& r = std::get<RecordingTarget::Region>(target.target);
        item = QC_TRY(backend.item_for_monitor(r.monitor));
        MONITORINFO mi{};
        mi.cbSize = sizeof mi;
        if (!GetMonitorInfoW(r.monitor, &mi)) return fail_last("monitor of the region");
        c.region_origin = POINT{r.left - mi.rcMonitor.left, r.top - mi.rcMonitor.top};
        region_size = CaptureSize{r.right - r.left, r.bottom - r.top};
    }
    const CaptureSize item_size = QC_TRY(item->size());
    c.sizes = recording_frame_sizes(item_size, region_size);
    c.session = QC_TRY(item->start(
        c.pair, CaptureSize{std::int32_t(c.sizes.pool_width), std::int32_t(c.sizes.pool_height)}, true));
    if (c.region_origin)
        c.session->read_only(RECT{c.region_origin->x, c.region_origin->y,
                                  c.region_origin->x + LONG(c.sizes.out_width), c.region_origin->y + LONG(c.sizes.out_height)});
    return c;
}

// The worker until `stop`.
WorkerOutcome record_until(RecordingWorkerJob job, const CancelToken& stop) {
    RecordingShared& shared = *job.shared;
    ComScope apartment;  // the audio probe and the capture objects are COM objects
    FineTimer timer;
    auto failed = [&](const Error& e) {
        shared.fail(e);
        return WorkerOutcome{};
    };

    // Ended when the worker returns, after every Media Foundation object below is gone.
    const MediaFoundationScope media;
    if (FAILED(media.status())) return failed(hresult_error(media.status(), "MFStartup"));

    std::optional<MixFormat> mix;
    std::optional<AudioStreamFormat> audio_format;
    if (job.audio != AudioSource::Off) {
        // Without a device the recording goes on without sound.
        auto probed = audio_backend().probe(job.audio);
        if (probed) {
            mix = *probed;
            audio_format = audio_output_format(mix->rate, mix->channels);
            write_stderr_line(fill("audio: device {} Hz/{} ch -> encode {} Hz/{} ch", mix->rate, mix->channels,
                                   audio_format->sample_rate, audio_format->channels));
        } else {
            diag_log("recording audio unavailable: " + probed.error().text());
        }
    }

    auto capture = start_capture(job.target);
    ScopeExit forget_device([] { capture_backend().forget_thread_device(); });
    if (!capture) return failed(capture.error());
    const FrameSizes sizes = capture->sizes;

    // Fragments: a recording cut off by a crash still plays up to its last fragment.
    auto writer = create_sink_writer(job.partial_path, sizes.out_width, sizes.out_height, sizes.out_width,
                                     sizes.out_height, job.fps, audio_format, Mp4Layout::Fragmented);
    if (!writer) {
        capture->session->close();
        return failed(videos_folder_start_error(std::move(writer.error()), job.partial_path.parent_path(), false));
    }
    if (!writer->audio_stream) audio_format.reset();
    // A copy of the head beside the partial: a crash that damages the head loses no fragment.
    writer->head_copy_of = job.partial_path;

    std::optional<AudioChannel> channel;
    if (audio_format) {
        channel = make_audio_channel(audio_wait_bound_values(*mix));
        start_audio_capture_thread(AudioThreadJob{std::move(channel->sender), job.audio}, job.shared->stop);
    }

    const std::optional<CaptureSize> window_pool =
        capture->region_origin ? std::nullopt
                               : std::optional(CaptureSize{std::int32_t(sizes.pool_width), std::int32_t(sizes.pool_height)});
    CaptureFrameSource source(*capture->session, capture->pair, capture->region_origin, sizes.out_width,
                              sizes.out_height, window_pool);
    Mp4RecordingSink sink(*writer, audio_format);
    FrameLoopSetup setup;
    setup.fps = job.fps;
    setup.out_width = sizes.out_width;
    setup.out_height = sizes.out_height;
    setup.gif = job.gif;
    setup.check_blank = std::holds_alternative<RecordingTarget::Window>(job.target.target);
    if (channel) {
        setup.mix = mix;
        setup.audio = audio_format;
        setup.receiver = &channel->receiver;
    }
    PumpingClock clock(real_clock());
    WorkerOutcome outcome = run_frame_loop(setup, clock, source, sink, shared, stop);
    capture->session->close();
    return outcome;
}

}  // namespace

WorkerOutcome recording_worker(RecordingWorkerJob job) {
    const CancelToken stop = job.shared->stop;
    return record_until(std::move(job), stop);
}

Job<WorkerOutcome> start_recording_worker(RecordingWorkerJob job) {
    CancelToken recording_stop = job.shared->stop;
    return start_job({.name = "recording worker"},
                     [job = std::move(job)](const CancelToken& stop) mutable -> Result<WorkerOutcome> {
                         return record_until(std::move(job), stop);
                     },
                     std::move(recording_stop));
}

}  // namespace qc
