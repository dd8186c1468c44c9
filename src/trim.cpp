#include "trim.h"

#include "com.h"
#include "console.h"
#include "completion.h"
#include "diag.h"
#include "mp4_fragments.h"
#include "mp4_writer.h"
#include "partial.h"
#include "pool.h"
#include "recdone.h"
#include "text.h"
#include "video_compose.h"
#include "video_results.h"

#include <objbase.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace qc {
namespace {

constexpr std::int64_t TICKS_PER_SECOND = 10'000'000;
constexpr std::uint32_t LAST_NUMBERED_NAME = 9999;
// Publishing retries when a name is taken between the choice and the move.
constexpr int PUBLISH_ATTEMPTS = 32;

std::int64_t saturating_add(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<std::int64_t>::max()
                                                       : std::numeric_limits<std::int64_t>::min();
    return r;
}

std::int64_t clamp_to_i64(__int128 v) noexcept {
    if (v > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
    if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

bool path_taken(const fs::path& p) { return GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The section of the plan that holds `t` (start <= t < end), if any.
const SpeedSection* section_at(const SpeedPlan& plan, std::int64_t t) noexcept {
    for (const SpeedSection& s : plan.sections)
        if (s.start <= t && t < s.end) return &s;
    return nullptr;
}

// ---- Watchdog timing (a test seam) ----

std::atomic<std::int64_t> WATCHDOG_TICK_MS{1000};
std::atomic<std::int64_t> WATCHDOG_LIMIT_MS{45'000};

// ---- Read hook (a test seam) ----

std::mutex HOOK_MUTEX;
std::shared_ptr<const std::function<void()>> READ_HOOK;

std::shared_ptr<const std::function<void(const fs::path&)>> PUBLISH_HOOK;

void run_read_hook() {
    std::shared_ptr<const std::function<void()>> hook;
    {
        std::lock_guard lock(HOOK_MUTEX);
        hook = READ_HOOK;
    }
    if (hook && *hook) (*hook)();
}

void run_publish_hook(const fs::path& partial) {
    std::shared_ptr<const std::function<void(const fs::path&)>> hook;
    {
        std::lock_guard lock(HOOK_MUTEX);
        hook = PUBLISH_HOOK;
    }
    if (hook && *hook) (*hook)(partial);
}

// ---- The sample loop ----

// One run of the export pipeline, from opening the source to the finalised file.
struct PipelineSpec {
    fs::path source;
    fs::path target;  // written directly (the worker passes its partial file)
    std::int64_t range_start = 0, range_end = 0;
    std::int64_t seek_to = 0;
    std::vector<SpeedSection> sections;
    CropRect crop;
    MatteBackground background;  // None: no matte
    ComposeParams params;
    std::vector<OverlayItem> items;
    const CancelToken* cancel = nullptr;  // none: cannot be cancelled
    ExportProgress* progress = nullptr;
};

bool cancelled(const PipelineSpec& spec) { return spec.cancel && spec.cancel->cancelled(); }

// The bytes of a sample's buffers joined.
Result<std::vector<std::uint8_t>> sample_bytes(IMFSample* sample) {
    ComPtr<IMFMediaBuffer> buffer;
    QC_HR(sample->ConvertToContiguousBuffer(buffer.put()), "join sound buffers");
    BYTE* data = nullptr;
    DWORD length = 0;
    QC_HR(buffer->Lock(&data, nullptr, &length), "lock sound buffer");
    std::vector<std::uint8_t> bytes(data, data + length);
    QC_HR(buffer->Unlock(), "unlock sound buffer");
    return bytes;
}

// The source's audio format as the reader delivers it, when all of it can be read.
std::optional<AudioStreamFormat> read_audio_format(IMFSourceReader* reader) {
    ComPtr<IMFMediaType> type;
    if (FAILED(reader->GetCurrentMediaType(DWORD(MF_SOURCE_READER_FIRST_AUDIO_STREAM), type.put())) || !type)
        return std::nullopt;
    UINT32 rate = 0, channels = 0;
    if (FAILED(type->GetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, &rate)) ||
        FAILED(type->GetUINT32(MF_MT_AUDIO_NUM_CHANNELS, &channels)))
        return std::nullopt;
    return AudioStreamFormat{rate, static_cast<std::uint16_t>(channels)};
}

// How much earlier than the range the reading starts, so that the sound decoder has
// its pre-roll: two AAC frames of 1,024 samples.
std::int64_t audio_preroll(std::uint32_t sample_rate) noexcept {
    if (sample_rate == 0) return 0;
    return 2 * 1024 * TICKS_PER_SECOND / sample_rate;
}

// Frames decoded or composed ahead of the next stage.
constexpr std::size_t FRAMES_IN_FLIGHT = 3;

// A bounded first-in, first-out hand-over between two threads of the export.
template <class T>
class Handoff {
public:
    explicit Handoff(std::size_t capacity) : capacity_(capacity) {}
    // Waits while full; false once closed.
    bool push(T value) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
        if (closed_) return false;
        items_.push_back(std::move(value));
        changed_.notify_all();
        return true;
    }
    // Waits while empty; none once closed and empty.
    std::optional<T> pop() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return closed_ || !items_.empty(); });
        if (items_.empty()) return std::nullopt;
        T value = std::move(items_.front());
        items_.pop_front();
        changed_.notify_all();
        return value;
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<T> items_;
    std::size_t capacity_;
    bool closed_ = false;
};

// A video frame (decoded, then composed) or a piece of sound on its way to the writer.
struct PipelineItem {
    bool audio = false;
    std::vector<std::uint8_t> bytes;
    std::int64_t source_time = 0;  // video: the source time, for the items
    FrameStamp stamp;              // output time and duration
    std::uint32_t percent = 0;
};

std::uint32_t even_side(std::uint32_t v) noexcept { return std::max<std::uint32_t>(v < 3 ? 2 : v, 2) & ~1u; }

// What one export reads and writes, both open, the reader at its first sample.
struct ExportMedia {
    VideoReader video;
    MediaStreams streams;
    SpeedPlan plan;
    std::int64_t period = 0;
    std::optional<AudioStreamFormat> audio;
    VideoFramePlan frame;
    Mp4SinkWriter writer;
    bool write_audio = false;
};

// The words for an export file that could not be made: the folder is named, and a folder that
// may not be written is said to be one.
std::string export_folder_words(const fs::path& target, const Error& e) {
    const std::string folder = path_utf8(target.parent_path());
    const bool denied = (e.source == ErrorSource::Win32 && e.code == ERROR_ACCESS_DENIED) ||
                        (e.source == ErrorSource::HResult && e.code == std::uint32_t(E_ACCESSDENIED));
    if (denied) return fill("the export cannot be written in {}: the folder does not allow it", folder);
    return fill("the export could not be created in {}", folder);
}

Result<ExportMedia> open_export_media(const PipelineSpec& spec) {
    ExportMedia m;
    m.video = QC_TRY(open_video_reader(spec.source, ReaderStreams::VideoAndAudio));
    const VideoReader& v = m.video;
    IMFSourceReader* reader = v.reader.get();
    m.streams = find_media_streams(reader);
    auto plan = build_speed_plan(spec.range_start, spec.range_end, spec.sections);
    if (!plan) return fail(plan.error());
    m.plan = std::move(*plan);
    const std::uint32_t fps = export_frame_rate(v.frame_rate);
    m.period = export_frame_period(fps);
    m.audio = read_audio_format(reader);

    m.frame = plan_video_frame(v.width, v.height, spec.crop, spec.background, spec.params);
    const VideoFramePlan& frame = m.frame;
    if (frame.crop)
        write_stderr_line(fill("export: cropping {}x{} to {}x{} at {},{}", v.width, v.height, frame.crop->width,
                               frame.crop->height, frame.crop->x, frame.crop->y));
    if (frame.fitted()) {
        diag_log("export content scaled down to stay encodable");
        write_stderr_line(fill("export: content {}x{} -> {}x{} so the framed result fits H.264", frame.crop_width,
                               frame.crop_height, frame.content_width, frame.content_height));
    }

    auto writer = create_sink_writer(spec.target, frame.output_width, frame.output_height,
                                     even_side(frame.content_width), even_side(frame.content_height), fps, m.audio);
    if (!writer) return fail(std::move(writer.error()).context(export_folder_words(spec.target, writer.error())));
    m.writer = std::move(*writer);
    m.write_audio = m.writer.audio_stream && m.audio;
    // The sound decoder needs the frames before the first one it gives out (AAC overlaps
    // each frame with the one before): reading starts early, and what comes before the
    // range is cut.
    const std::int64_t preroll = m.write_audio ? audio_preroll(m.audio->sample_rate) : 0;
    (void)seek_video(reader, std::max<std::int64_t>(spec.seek_to - preroll, 0));
    return m;
}

// Three stages overlap: a reader thread decodes ahead, the caller's thread composes (on the
// pool) and a writer thread encodes. Queues between them keep the decoding order, and a few
// buffers go round, made once: no fresh memory per frame.
struct ExportStages {
    ExportStages(std::size_t frame_bytes, std::size_t out_bytes) {
        for (std::size_t i = 0; i < FRAMES_IN_FLIGHT; ++i) {
            (void)free_frames.push(std::vector<std::uint8_t>(frame_bytes));
            (void)free_outputs.push(std::vector<std::uint8_t>(out_bytes));
        }
    }
    // One stage's failure stops the others: the queues close, and the reader stops reading.
    void stop_all() {
        stop.cancel();
        decoded.close();
        composed.close();
        free_frames.close();
        free_outputs.close();
    }

    Handoff<std::vector<std::uint8_t>> free_frames{FRAMES_IN_FLIGHT}, free_outputs{FRAMES_IN_FLIGHT};
    Handoff<PipelineItem> decoded{FRAMES_IN_FLIGHT * 4}, composed{FRAMES_IN_FLIGHT * 4};
    const CancelToken stop;
};

// The reader stage: the range's frames and sound, in the reader's order, into `decoded`.
Status read_export_samples(const PipelineSpec& spec, const ExportMedia& m, ExportStages& stages,
                           ExportFrameTiming& timing, const CancelToken& stop) {
    const VideoReader& v = m.video;
    IMFSourceReader* reader = v.reader.get();
    // The picture ends at the first frame past the range, the sound at the first
    // piece past it: the reader gives both in time order, so the sound at the
    // range's end comes a little after the picture's.
    bool video_done = false, audio_done = !m.write_audio;
    // A frame stands until the next one begins, whatever duration its sample
    // reports (those of reordered or irregular frames are decoding-order gaps):
    // that picks the same frames as the preview, and no two frames get one time.
    struct HeldFrame {
        ComPtr<IMFSample> sample;
        std::int64_t ts = 0;
        bool first = false;  // the first frame after the seek
    };
    std::optional<HeldFrame> held;
    bool seen_video = false;
    // The held frame goes out (or is dropped) once the next one's time, or the
    // end of the stream (none), tells how long it stands.
    auto take_held = [&](std::optional<std::int64_t> next_start) -> Status {
        HeldFrame frame = std::move(*held);
        held.reset();
        // Two frames of the range at one time (or the later one earlier): the reader has
        // put frames out of place (it does so across the fragments of some fragmented
        // files), and an export would lose one and show others at the wrong time. Only the
        // first frame after a seek may repeat its successor's time (a mid-group seek).
        if (next_start && !frame.first && *next_start < frame.ts + FRAME_TIME_TOLERANCE &&
            *next_start + FRAME_TIME_TOLERANCE > spec.range_start && frame.ts < spec.range_end) {
            return fail(frames_out_of_place_text(frame.ts) +
                        " (two frames at one time): the export would lose frames, so it was stopped");
        }
        // The last frame of the stream stands to its end; one whose successor
        // has its time (or an earlier one) never shows.
        if (next_start && (*next_start <= frame.ts ||
                           frame_ended_by(frame.ts, *next_start - frame.ts, spec.range_start)))
            return {};
        const std::int64_t at = std::max(frame.ts, spec.range_start);
        std::int64_t duration = next_start ? *next_start - at : 0;
        if (!next_start) {
            LONGLONG reported = 0;
            duration = SUCCEEDED(frame.sample->GetSampleDuration(&reported)) && reported > 0
                           ? reported
                           : 10'000'000 / std::max<std::int64_t>(v.frame_rate, 1);
        }
        const std::optional<FrameStamp> stamp = timing.next(at, duration);
        if (!stamp) return {};
        std::optional<std::vector<std::uint8_t>> rows = stages.free_frames.pop();
        if (!rows) return {};  // stopped: the failure is the other stage's
        QC_CHECK(copy_frame_rows(frame.sample.get(), v, *rows));
        PipelineItem item;
        item.bytes = std::move(*rows);
        item.source_time = at;
        item.stamp = *stamp;
        item.percent = export_progress_percent(at, spec.range_start, spec.range_end);
        (void)stages.decoded.push(std::move(item));  // refused only once stopped
        return {};
    };
    auto end_video = [&]() -> Status {
        if (held) QC_CHECK(take_held(std::nullopt));
        video_done = true;
        return {};
    };
    for (;;) {
        if (stop.cancelled()) return {};
        if (cancelled(spec)) return fail_cancelled("export cancelled");
        run_read_hook();
        DWORD stream = 0, flags = 0;
        LONGLONG ts = 0;
        ComPtr<IMFSample> sample;
        HRESULT hr = reader->ReadSample(DWORD(MF_SOURCE_READER_ANY_STREAM), 0, &stream, &flags, &ts, sample.put());
        if (FAILED(hr)) return fail_hr(hr, "read export sample");
        const bool is_video = stream == m.streams.video_stream;
        const bool is_audio = m.streams.has_audio && stream == m.streams.audio_stream;
        if (flags & MF_SOURCE_READERF_ENDOFSTREAM) {
            if (is_video) QC_CHECK(end_video());
            // An end from a stream that is neither means nothing more will come.
            else audio_done = true;
            if (video_done && audio_done) return {};
            continue;
        }
        if (!sample) continue;
        if (!is_video && !is_audio) continue;
        if (is_audio) {
            if (audio_done) continue;
            if (ts >= spec.range_end) {
                audio_done = true;
                if (video_done) return {};
                continue;
            }
            const std::vector<std::uint8_t> pcm = QC_TRY(sample_bytes(sample.get()));
            auto adjusted = speed_adjust_audio(pcm, ts, m.audio->sample_rate, m.audio->channels, m.plan);
            if (!adjusted) continue;
            PipelineItem item;
            item.audio = true;
            item.bytes = std::move(adjusted->bytes);
            item.stamp = FrameStamp{adjusted->time, adjusted->duration};
            if (!stages.decoded.push(std::move(item))) return {};
            continue;
        }
        if (video_done) continue;
        // Which frame shows when is known only once the next frame's time is:
        // the frame in hand waits for it.
        if (held) QC_CHECK(take_held(ts));
        // A frame at the range's end, and every later one, lies past the range.
        if (ts + FRAME_TIME_TOLERANCE >= spec.range_end) video_done = true;
        if (video_done) {
            if (audio_done) return {};
            continue;
        }
        held = HeldFrame{std::move(sample), ts, !seen_video};
        seen_video = true;
    }
}

// The writer stage: every composed item into the file, until `composed` closes.
Status write_export_items(const PipelineSpec& spec, ExportMedia& m, ExportStages& stages) {
    while (std::optional<PipelineItem> item = stages.composed.pop()) {
        if (item->audio) {
            QC_CHECK(write_stream_bytes(m.writer.writer.get(), *m.writer.audio_stream, item->bytes, item->stamp.time,
                                        item->stamp.duration));
            continue;
        }
        QC_CHECK(write_video_frame(m.writer, item->bytes, item->stamp.time, item->stamp.duration));
        if (spec.progress) spec.progress->report(item->percent);
        (void)stages.free_outputs.push(std::move(item->bytes));
    }
    return {};
}

// The compose stage, on the caller's thread: decoded frames into output frames, sound passed on.
void compose_export_frames(ExportStages& stages, VideoFrameComposer& composer) {
    while (std::optional<PipelineItem> item = stages.decoded.pop()) {
        if (!item->audio) {
            std::optional<std::vector<std::uint8_t>> out = stages.free_outputs.pop();
            if (!out) break;
            composer.compose_into(item->bytes, item->source_time, *out);
            (void)stages.free_frames.push(std::exchange(item->bytes, std::move(*out)));
        }
        if (!stages.composed.push(std::move(*item))) break;
    }
    stages.composed.close();
}

Status run_pipeline(const PipelineSpec& spec) {
    start_media_foundation();
    ExportMedia m = QC_TRY(open_export_media(spec));
    const std::size_t frame_bytes = std::size_t(m.video.width) * m.video.height * 4;
    const std::size_t out_bytes = std::size_t(m.frame.output_width) * m.frame.output_height * 4;
    ExportStages stages(frame_bytes, out_bytes);
    VideoFrameComposer composer(m.frame, spec.background, spec.items);
    ExportFrameTiming timing(m.plan, m.period);

    // The reader and the writer are jobs of one group; each closes the queues on a failure so
    // that the others stop, and one that could not start stops them at once.
    auto reader_stage = start_job({.name = "export reader", .group = "export stages", .com = true},
                                  [&](const CancelToken& stop) -> Status {
        Status read_status = read_export_samples(spec, m, stages, timing, stop);
        if (!read_status) stages.stop_all();
        stages.decoded.close();
        return read_status;
    }, stages.stop);
    if (reader_stage.start_failed()) stages.stop_all();
    // The writer's token is not consulted: it waits in its queue, which the stop closes.
    auto writer_stage = start_job({.name = "export writer", .group = "export stages", .com = true},
                                  [&](const CancelToken&) -> Status {
        Status write_status = write_export_items(spec, m, stages);
        if (!write_status) stages.stop_all();
        return write_status;
    }, stages.stop);
    if (writer_stage.start_failed()) stages.stop_all();
    compose_export_frames(stages, composer);
    Status read_status = reader_stage.take();
    Status write_status = writer_stage.take();
    QC_CHECK(read_status);
    QC_CHECK(write_status);

    if (cancelled(spec)) return fail_cancelled("export cancelled");
    QC_HR(m.writer.writer->Finalize(), "finalize trim");
    if (spec.progress) spec.progress->report(100);
    return {};
}

}  // namespace

// ---- Names ----

ExportEdits export_edits(std::int64_t trim_start, std::int64_t trim_end, std::int64_t duration, std::size_t item_count,
                         std::size_t section_count, const CropRect& crop) noexcept {
    ExportEdits e;
    e.trimmed = trim_start > 0 || trim_end < duration;
    e.annotated = item_count > 0;
    e.item_count = item_count;
    e.sped = section_count > 0;
    e.cropped = !(crop == CropRect{0, 0, 1, 1});
    return e;
}

std::string export_suffix(const MatteStyle& style, const ExportEdits& edits) {
    std::string suffix;
    if (style.background.is_none()) suffix = edits.trimmed ? "trim" : "copy";
    else suffix = ascii_lower(style.name) + (edits.trimmed ? "-trim" : "");
    if (edits.annotated) suffix += "-edit";
    if (edits.sped) suffix += "-speed";
    if (edits.cropped) suffix += "-crop";
    return suffix;
}

fs::path export_file_path(const fs::path& recording, std::string_view suffix) {
    const std::string name = to_utf8(recording.stem().wstring()) + "-" + std::string(suffix) + ".mp4";
    return recording.parent_path() / path_from_utf8(name);
}

std::string export_status_text(const MatteStyle& style, const ExportEdits& edits) {
    std::string text = std::string("exporting ") + style.name;
    if (edits.trimmed) text += " + trim";
    if (edits.annotated)
        text += " + " + std::to_string(edits.item_count) + (edits.item_count == 1 ? " annotation" : " annotations");
    if (edits.sped) text += " + speed sections";
    return text + " \u00b7 0%";
}

Result<fs::path> unique_export_path_with(const fs::path& path, const std::function<bool(const fs::path&)>& exists) {
    if (!exists(path)) return path;
    const std::wstring name = path.filename().wstring();
    const std::size_t dot = name.rfind(L'.');
    const bool has_extension = dot != std::wstring::npos && dot != 0 && name != L"..";
    const std::wstring stem = has_extension ? name.substr(0, dot) : name;
    const std::wstring extension = has_extension ? name.substr(dot + 1) : std::wstring();
    for (std::uint32_t n = 2; n <= LAST_NUMBERED_NAME; ++n) {
        std::wstring candidate = stem + L"-" + std::to_wstring(n);
        if (has_extension) candidate += L"." + extension;
        fs::path p = path.parent_path() / candidate;
        if (!exists(p)) return p;
    }
    // Never fall back to a taken name: the export would replace that file.
    return fail(fill("every name for {} up to -{} is taken", to_utf8(name), LAST_NUMBERED_NAME));
}

Result<fs::path> unique_export_path(const fs::path& path) { return unique_export_path_with(path, path_taken); }

Result<fs::path> publish_export(const fs::path& partial, const fs::path& output, const fs::path& first_choice) {
    fs::path target = output;
    DWORD last = ERROR_SUCCESS;
    for (int attempt = 0; attempt < PUBLISH_ATTEMPTS; ++attempt) {
        // No replace flag: a file that took the name meanwhile is never overwritten.
        if (MoveFileExW(partial.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) return target;
        last = GetLastError();
        if (last != ERROR_ALREADY_EXISTS && last != ERROR_FILE_EXISTS) break;
        target = QC_TRY(with_context(unique_export_path(first_choice), "finalize export"));
    }
    // The finished file stays where it is (start-up recovery publishes it later): the
    // user is told where.
    return fail(win32_error(last, "finalize export; the finished export is kept at " + path_utf8(partial)));
}

// ---- Rules of the sample loop ----

std::uint32_t export_progress_percent(std::int64_t ts, std::int64_t range_start, std::int64_t range_end) noexcept {
    const __int128 done = static_cast<__int128>(ts) - range_start;
    const __int128 span = std::max<__int128>(1, static_cast<__int128>(range_end) - range_start);
    const __int128 percent = done * 100 / span;
    return static_cast<std::uint32_t>(std::clamp<__int128>(percent, 0, 99));
}

std::optional<FrameStamp> ExportFrameTiming::next(std::int64_t ts, std::optional<std::int64_t> sample_duration) {
    const std::int64_t u = speed_plan_output_time(plan_, ts);
    const SpeedSection* section = section_at(plan_, ts);
    if (section && section->speed != 1) {
        const std::int64_t slot = u / period_;
        if (sped_slot_ == slot) return std::nullopt;
        sped_slot_ = slot;
        const std::int64_t time = slot * period_;
        // The first slot of a section can begin before the frame written last; that
        // frame already covers it, and a sample time may never go back.
        if (last_time_ && time <= *last_time_) return std::nullopt;
        last_time_ = time;
        return FrameStamp{time, period_};
    }
    // Two frames never share a time: a frame that does not come after the last one is dropped.
    if (last_time_ && u <= *last_time_) return std::nullopt;
    std::int64_t d = sample_duration ? *sample_duration : period_;
    if (d < 2) d = 1;
    const std::int64_t end = speed_plan_output_time(plan_, saturating_add(ts, d));
    sped_slot_.reset();
    last_time_ = u;
    return FrameStamp{u, std::max<std::int64_t>(1, end - u)};
}

std::optional<AdjustedAudio> speed_adjust_audio(std::span<const std::uint8_t> bytes, std::int64_t ts,
                                                std::uint32_t sample_rate, std::uint16_t channels,
                                                const SpeedPlan& plan) {
    const std::size_t frame_bytes = std::size_t(channels) * 2;
    if (channels == 0 || sample_rate == 0 || bytes.size() < frame_bytes) return std::nullopt;
    const std::int64_t frames = static_cast<std::int64_t>(bytes.size() / frame_bytes);

    const std::int64_t lo = plan.range_start, hi = plan.range_end;
    const std::int64_t span = clamp_to_i64(static_cast<__int128>(frames) * TICKS_PER_SECOND / sample_rate);
    const std::int64_t start = std::clamp(ts, lo, std::max(lo, hi));
    const std::int64_t end = std::clamp(saturating_add(ts, span), lo, std::max(lo, hi));
    if (start >= end) return std::nullopt;

    std::vector<std::int64_t> cuts{start, end};
    for (const SpeedSection& s : plan.sections) {
        if (s.start > start && s.start < end) cuts.push_back(s.start);
        if (s.end > start && s.end < end) cuts.push_back(s.end);
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

    auto index_of = [&](std::int64_t t) -> std::int64_t {
        const __int128 offset = std::max<__int128>(0, static_cast<__int128>(t) - ts);
        const __int128 i = (offset * sample_rate + TICKS_PER_SECOND / 2) / TICKS_PER_SECOND;
        return static_cast<std::int64_t>(std::min<__int128>(frames, i));
    };

    AdjustedAudio out;
    std::int64_t added = 0;
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        const SpeedSection* section = section_at(plan, cuts[i]);
        const std::int64_t speed = section ? section->speed : 1;
        const std::int64_t a = index_of(cuts[i]);
        const std::int64_t b = std::min(frames, std::max(a, index_of(cuts[i + 1])));
        if (b <= a) continue;
        if (speed == 1) {
            out.bytes.insert(out.bytes.end(), bytes.begin() + a * frame_bytes, bytes.begin() + b * frame_bytes);
            added += b - a;
        } else {
            const std::int64_t silent = (b - a + speed - 1) / speed;
            out.bytes.insert(out.bytes.end(), std::size_t(silent) * frame_bytes, std::uint8_t{0});
            added += silent;
        }
    }
    if (added == 0) return std::nullopt;
    out.time = speed_plan_output_time(plan, start);
    out.duration = std::max<std::int64_t>(1, clamp_to_i64(static_cast<__int128>(added) * TICKS_PER_SECOND / sample_rate));
    return out;
}

// ---- Progress and the watchdog ----

void ExportProgress::report(std::uint32_t percent) {
    if (clock_) clock_->touch();
    if (last_ == percent) return;
    last_ = percent;
    // A lost post only misses one update.
    if (window_) (void)PostMessageW(window_, WM_APP_EXPORT_PROGRESS, percent, static_cast<LPARAM>(export_id_));
}

void export_watchdog(ExportWatchdogJob job, const CancelToken& stop) {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(WATCHDOG_TICK_MS.load()));
        if (stop.cancelled()) return;
        const auto idle = std::chrono::steady_clock::now() - job.progress_clock->last();
        if (idle >= std::chrono::milliseconds(WATCHDOG_LIMIT_MS.load())) {
            job.cancel.cancel();
            diag_log("video export inactivity timeout");
            if (job.window) (void)PostMessageW(job.window, WM_APP_EXPORT_STALLED, 0, static_cast<LPARAM>(job.export_id));
            return;
        }
    }
}

void set_export_watchdog_timing_for_testing(std::chrono::milliseconds tick, std::chrono::milliseconds limit) noexcept {
    const bool reset = tick.count() == 0 || limit.count() == 0;
    WATCHDOG_TICK_MS = reset ? 1000 : tick.count();
    WATCHDOG_LIMIT_MS = reset ? 45'000 : limit.count();
}

// ---- The export job ----

void set_export_read_hook_for_testing(std::function<void()> hook) {
    auto shared = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
    std::lock_guard lock(HOOK_MUTEX);
    READ_HOOK = std::move(shared);
}

void set_export_publish_hook_for_testing(std::function<void(const fs::path& partial)> hook) {
    auto shared = hook ? std::make_shared<const std::function<void(const fs::path&)>>(std::move(hook)) : nullptr;
    std::lock_guard lock(HOOK_MUTEX);
    PUBLISH_HOOK = std::move(shared);
}

namespace {
// Ends the export for its window: its watchdog stops and the window gets the result.
void end_export(const VideoExportJob& job, Result<fs::path> outcome) {
    job.watchdog.cancel();
    ExportResult result;
    result.output = outcome ? *outcome : job.output;
    if (!outcome) result.error = std::move(outcome.error());
    result.export_id = job.export_id;
    result.owner = job.window;
    result.owner_generation = job.generation;
    (void)park_export_result(std::move(result));
}
}  // namespace

void video_export_worker(VideoExportJob job) {
    const fs::path partial = export_partial_path(job.output, job.export_id);
    remove_file_quietly(partial);
    ExportProgress progress(job.progress_clock, job.window, job.export_id);

    // COM ends with the work, before the job says it is done.
    bool finished = false;  // finalised and playable: a failure from here on keeps the file
    Result<fs::path> outcome = [&]() -> Result<fs::path> {
        const ComScope com;
        PipelineSpec spec;
        spec.source = job.source;
        spec.target = partial;
        spec.range_start = job.trim_start;
        spec.range_end = job.trim_end;
        if (job.to_the_end)
            if (const auto length = video_length_from_tables(job.source); length && *length && **length > spec.range_end)
                spec.range_end = **length;
        spec.seek_to = job.trim_start;
        spec.sections = job.sections;
        spec.crop = job.crop;
        spec.background = job.style.background;
        spec.params = job.params;
        spec.items = job.items;
        spec.cancel = &job.cancel;
        spec.progress = &progress;
        QC_CHECK(run_pipeline(spec));
        if (job.cancel.cancelled()) return fail_cancelled("export cancelled");
        QC_CHECK(with_context(validate_finalized_video(partial), "validate export"));
        finished = true;
        run_publish_hook(partial);
        return publish_export(partial, job.output, job.first_choice);
    }();
    // An unfinished file never plays (an export is written indexed, not in fragments),
    // so one that this removal misses is deleted by the recovery, never published.
    if (!outcome && !finished) remove_file_quietly(partial);
    end_export(job, std::move(outcome));
}

Result<StartedExport> start_video_export(const VideoExportRequest& request) {
    const ExportEdits edits = export_edits(request.trim_start, request.trim_end, request.duration, request.items.size(),
                                           request.sections.size(), request.crop);
    const fs::path first_choice = export_file_path(request.source, export_suffix(request.style, edits));
    const fs::path output = QC_TRY(unique_export_path(first_choice));

    StartedExport started;
    started.status = export_status_text(request.style, edits);
    started.output = output;
    diag_log("video export start");
    started.export_id = next_export_id();

    VideoExportJob job;
    job.output = output;
    job.first_choice = first_choice;
    job.source = request.source;
    job.items = request.items;
    job.sections = request.sections;
    job.style = request.style;
    job.params = video_compose_params(request.aspect_index, request.padding);
    job.trim_start = request.trim_start;
    job.trim_end = request.trim_end;
    job.to_the_end = request.trim_end >= request.duration;
    job.crop = request.crop;
    job.cancel = started.cancel;
    job.progress_clock = std::make_shared<ProgressClock>();
    job.window = request.window;
    job.generation = recdone_window_generation(request.window);
    job.export_id = started.export_id;

    ExportWatchdogJob watchdog{job.progress_clock, job.cancel, job.window, job.export_id};
    // The watchdog only posts to the window: the end of the process may cut it.
    auto watching = start_job({.name = "export watchdog", .at_exit = AtExit::Leave},
                              [watchdog = std::move(watchdog)](const CancelToken& stop) mutable -> Status {
                                  export_watchdog(std::move(watchdog), stop);
                                  return {};
                              });
    if (watching.start_failed()) internal_fault("start export thread");
    job.watchdog = watching.token();
    // An export that ends by an exception still ends for its window.
    const auto report = [job](const Error& e) { end_export(job, std::unexpected(e)); };
    start_editor_worker("video export", [job = std::move(job)]() mutable { video_export_worker(std::move(job)); },
                        started.cancel, report);
    return started;
}

// The Export button when no export runs (window thread): the window's current edits go
// to a new export and the window shows it running; when it cannot start, the status
// says why.
void recdone_start_export(HWND window, VideoEditorState& s) {
    recdone_stop_playback(s);
    const MatteStyle* style = recdone_matte_style(s);
    VideoExportRequest r;
    r.source = s.source_path;
    r.duration = s.duration;
    r.trim_start = s.trim_start;
    r.trim_end = s.trim_end;
    r.items = s.items;
    r.sections = s.sections;
    if (style) r.style = *style;
    r.aspect_index = s.aspect_index;
    r.padding = s.padding;
    r.crop = s.crop;
    r.window = window;
    auto started = style ? start_video_export(r) : Result<StartedExport>(fail("no matte styles"));
    if (!started) {
        diag_log("video export failed: " + started.error().text());
        s.status = fill("export failed: {}", started.error().text());
        InvalidateRect(window, nullptr, FALSE);
        return;
    }
    s.exporting = true;
    s.export_job = started->export_id;
    s.export_cancel = started->cancel;
    s.close_after_cleanup = false;
    s.export_stalled = false;
    s.status = started->status;
    InvalidateRect(window, nullptr, FALSE);
    UpdateWindow(window);
}

// ---- The developer modes' pipelines ----

namespace {
// As the editor's export: written under a partial name, checked, then renamed over
// `output` (the developer modes keep one name per mode), so a cut-off run never leaves
// a file without its index under the final name.
Status run_published_pipeline(PipelineSpec spec, const fs::path& output) {
    const fs::path partial = export_partial_path(output, next_export_id());
    spec.target = partial;
    Status done = [&]() -> Status {
        QC_CHECK(run_pipeline(spec));
        QC_CHECK(with_context(validate_finalized_video(partial), "validate export"));
        if (!MoveFileExW(partial.c_str(), output.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return fail_last("publish " + path_utf8(output.filename()));
        return {};
    }();
    if (!done) remove_file_quietly(partial);
    return done;
}
}  // namespace

Status trim_export_plain(const fs::path& source, const fs::path& output, std::int64_t range_end,
                         const SpeedSection& section, const CancelToken& cancel) {
    PipelineSpec spec;
    spec.source = source;
    spec.target = output;
    spec.range_end = range_end;
    spec.sections = {section};
    spec.cancel = &cancel;
    return run_pipeline(spec);
}

Status trim_export_edit(const fs::path& source, const fs::path& output, std::int64_t range_end,
                        const MatteStyle& style, const ComposeParams& params, std::span<const OverlayItem> items) {
    PipelineSpec spec;
    spec.source = source;
    spec.range_end = range_end;
    spec.background = style.background;
    spec.params = params;
    spec.items.assign(items.begin(), items.end());
    return run_published_pipeline(std::move(spec), output);
}

Status trim_export_matte(const fs::path& source, const fs::path& output, std::int64_t range_start,
                         std::int64_t range_end, const std::optional<MatteStyle>& style) {
    PipelineSpec spec;
    spec.source = source;
    spec.range_start = range_start;
    spec.range_end = range_end;
    spec.seek_to = std::max<std::int64_t>(range_start, 0);
    if (style) spec.background = style->background;
    spec.params = ComposeParams{COMPOSE_MODE_FREE, 0.0f, 1.0f, DEFAULT_MATTE_PADDING};
    return run_published_pipeline(std::move(spec), output);
}

}  // namespace qc
