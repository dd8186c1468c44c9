// Test-side readers of recordings: every video frame with its time through the
// program's reader (and what counter_window painted in it), and the sound as 16-bit
// values, for the recording tests.
#pragma once

#include "clock.h"
#include "com.h"
#include "media_backend.h"
#include "mp4_writer.h"
#include "standin/audio_standin.h"
#include "video_decode.h"

#include "../tools/fixtures/counter_pattern.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qc::test {

// COM and Media Foundation for the reader on this thread, whatever ran before: a test
// run alone finds neither started. Balanced at the end when this scope started COM.
class ReaderThreadScope {
public:
    ReaderThreadScope() noexcept : com_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) { start_media_foundation(); }
    ~ReaderThreadScope() {
        if (SUCCEEDED(com_)) CoUninitialize();
    }
    ReaderThreadScope(const ReaderThreadScope&) = delete;
    ReaderThreadScope& operator=(const ReaderThreadScope&) = delete;

private:
    HRESULT com_;
};

// A real recording's file from the writer (the stand-in under test): `frames` frames of
// 64 x 48 at 30 fps with sound, in fragments of about a second. Its bytes; none on failure.
inline std::string fragmented_recording(const fs::path& file, int frames) {
    MediaFoundationScope media;
    auto w = create_sink_writer(file, 64, 48, 64, 48, 30, AudioStreamFormat{48000, 2}, Mp4Layout::Fragmented);
    EXPECT_TRUE(w) << w.error().text();
    if (!w) return {};
    std::int64_t audio_clock = 0;
    for (int k = 0; k < frames; ++k) {
        std::vector<std::uint8_t> frame(64 * 48 * 4, std::uint8_t(40 + k));
        EXPECT_TRUE(write_video_frame(*w, frame, k * 333'333, 333'333));
        auto d = write_audio_samples(*w, std::vector<float>(3200, 0.25f), 48000, 2, audio_clock);
        EXPECT_TRUE(d);
        audio_clock += d.value_or(0);
    }
    EXPECT_TRUE(SUCCEEDED(w->writer->Finalize()));
    w = {};
    return read_text(file);
}

struct RecordedFrame {
    std::int64_t time = 0;
    std::optional<std::uint32_t> counter;  // what counter_window showed, when readable
};

// Every frame of the file, with the counter read at (`left`, `top`) of each frame.
inline std::vector<RecordedFrame> read_recorded_frames(const fs::path& file, std::uint32_t left, std::uint32_t top,
                                                       std::uint32_t* width = nullptr, std::uint32_t* height = nullptr) {
    ReaderThreadScope scope;
    std::vector<RecordedFrame> out;
    auto v = open_video_reader(file, ReaderStreams::VideoOnly);
    EXPECT_TRUE(v) << (v ? "" : v.error().text());
    if (!v) return out;
    if (width) *width = v->width;
    if (height) *height = v->height;
    for (;;) {
        auto frame = read_video_frame(v->reader.get(), v->width, v->height, v->stride);
        EXPECT_TRUE(frame) << (frame ? "" : frame.error().text());
        if (!frame || !*frame) break;
        RecordedFrame r;
        r.time = (*frame)->timestamp;
        if (left + fixture::COUNTER_WIDTH <= v->width && top + fixture::COUNTER_HEIGHT <= v->height) {
            const auto& bytes = (*frame)->bytes;
            r.counter = fixture::read_counter([&](int x, int y) {
                return bytes[(std::size_t(top + y) * v->width + left + x) * 4 + 1];
            });
        }
        out.push_back(r);
    }
    return out;
}

// Every frame of a fragmented file. On a loaded machine Wine's reader now and then passes
// over a whole fragment of such a file without a word (the frames after it come, later
// times and all), so one read may hold fewer frames than the file. A read never adds
// frames: two that agree are the file's, and when they differ a third one settles it,
// the longest counting.
inline std::vector<RecordedFrame> read_every_recorded_frame(const fs::path& file) {
    std::vector<RecordedFrame> best = read_recorded_frames(file, 0, 0);
    for (int reads = 1; reads < 3; ++reads) {
        std::vector<RecordedFrame> again = read_recorded_frames(file, 0, 0);
        const bool agree = again.size() == best.size();
        if (again.size() > best.size()) best = std::move(again);
        if (agree) break;
    }
    return best;
}

struct RecordedSound {
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    std::vector<std::int16_t> values;  // interleaved, from time 0
    std::int64_t end = 0;              // where the last sample ends, 100 ns
};

// The first audio stream as 16-bit PCM; no values when the file has no sound.
inline RecordedSound read_recorded_sound(const fs::path& file) {
    ReaderThreadScope scope;
    RecordedSound s;
    auto v = open_video_reader(file, ReaderStreams::VideoAndAudio);
    if (!v) return s;
    ComPtr<IMFMediaType> type;
    if (FAILED(v->reader->GetCurrentMediaType(DWORD(MF_SOURCE_READER_FIRST_AUDIO_STREAM), type.put()))) return s;
    UINT32 rate = 0, channels = 0;
    type->GetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, &rate);
    type->GetUINT32(MF_MT_AUDIO_NUM_CHANNELS, &channels);
    s.rate = rate;
    s.channels = static_cast<std::uint16_t>(channels);
    for (;;) {
        DWORD actual = 0, flags = 0;
        LONGLONG ts = 0;
        ComPtr<IMFSample> sample;
        HRESULT hr = v->reader->ReadSample(DWORD(MF_SOURCE_READER_FIRST_AUDIO_STREAM), 0, &actual, &flags, &ts,
                                           sample.put());
        if (FAILED(hr) || (flags & MF_SOURCE_READERF_ENDOFSTREAM)) break;
        if (!sample) continue;
        ComPtr<IMFMediaBuffer> buffer;
        if (FAILED(sample->ConvertToContiguousBuffer(buffer.put()))) break;
        BYTE* data = nullptr;
        DWORD length = 0;
        if (FAILED(buffer->Lock(&data, nullptr, &length))) break;
        const auto* values = reinterpret_cast<const std::int16_t*>(data);
        s.values.insert(s.values.end(), values, values + length / 2);
        buffer->Unlock();
        LONGLONG duration = 0;
        if (SUCCEEDED(sample->GetSampleDuration(&duration))) s.end = ts + duration;
    }
    return s;
}

// The signed difference a - b of two counters that wrap at 16384 ms.
inline int counter_difference(std::uint32_t a, std::uint32_t b) {
    int d = int(a) - int(b);
    if (d > 8192) d -= 16384;
    if (d < -8192) d += 16384;
    return d;
}

// Where the video's clock stands against the real one: the median over the readable
// frames of (time on the video in ms) - (the counter it shows), with how many frames lie
// more than `spread_ms` from it. A recording paced by the real clock keeps them together:
// the counter is painted a few milliseconds before a frame is taken.
struct Pacing {
    int offset_ms = 0;
    std::size_t readable = 0, apart = 0;
};
inline Pacing recording_pacing(const std::vector<RecordedFrame>& frames, int spread_ms) {
    Pacing p;
    std::vector<int> offsets;
    for (const auto& f : frames)
        if (f.counter) offsets.push_back(int(f.time / 10'000) - int(*f.counter));
    p.readable = offsets.size();
    if (offsets.empty()) return p;
    // Offsets wrap with the counter: measure each from the first one.
    for (int& o : offsets) {
        int d = ((o - offsets[0]) % 16384 + 16384) % 16384;
        if (d > 8192) d -= 16384;
        o = offsets[0] + d;
    }
    std::vector<int> sorted = offsets;
    std::sort(sorted.begin(), sorted.end());
    p.offset_ms = sorted[sorted.size() / 2];
    for (int o : offsets) p.apart += std::abs(o - p.offset_ms) > spread_ms;
    return p;
}

// The real clock as counter_window paints it.
inline std::uint32_t counter_now() { return standin_timecode_ms(real_clock().now()); }

}  // namespace qc::test
