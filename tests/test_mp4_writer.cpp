// The MP4 writer: bit rates, refusal texts, PCM conversion and durations, and a round
// trip through the stand-in writer, the program's reader and ffprobe; unfinished and
// killed writers' files against the finished-file check and the recovery.
#include "mp4_writer.h"

#include "mp4_fragments.h"

#include "com.h"
#include "partial.h"
#include "recdone.h"
#include "standin/com_object.h"
#include "standin/media_standin.h"
#include "video_decode.h"

#include "media_tools.h"
#include "support.h"

#include <gtest/gtest.h>

#include <codecapi.h>
#include <mferror.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

using namespace qc;
using namespace qc::test;

namespace {

constexpr std::uint32_t kW = 320, kH = 240;
constexpr std::int64_t kFramePeriod = 333'333;
constexpr std::uint32_t kRate = 48000;

struct MediaEnv {
    MediaEnv() {
        select_media_standin(true);
        start_media_foundation();
    }
    ~MediaEnv() { clear_media_standin_selection(); }
};

// Frame k: a gradient with k written as 7 black-or-white blocks.
std::vector<std::uint8_t> numbered_frame(std::uint32_t k) {
    std::vector<std::uint8_t> f(std::size_t(kW) * kH * 4);
    for (std::uint32_t y = 0; y < kH; ++y)
        for (std::uint32_t x = 0; x < kW; ++x) {
            std::uint8_t* p = &f[(std::size_t(y) * kW + x) * 4];
            p[0] = std::uint8_t(x * 255 / kW);
            p[1] = std::uint8_t(y * 255 / kH);
            p[2] = 90;
            p[3] = 0;  // ignored by the writer
        }
    for (std::uint32_t bit = 0; bit < 7; ++bit) {
        const std::uint8_t v = (k >> bit) & 1 ? 255 : 0;
        for (std::uint32_t y = 100; y < 140; ++y)
            for (std::uint32_t x = 20 + bit * 40; x < 60 + bit * 40; ++x) {
                std::uint8_t* p = &f[(std::size_t(y) * kW + x) * 4];
                p[0] = p[1] = p[2] = v;
            }
    }
    return f;
}

// The number a decoded B, G, R, X frame shows.
int frame_number(const std::vector<std::uint8_t>& f) {
    int k = 0;
    for (std::uint32_t bit = 0; bit < 7; ++bit) {
        unsigned sum = 0;
        for (std::uint32_t y = 110; y < 130; ++y)
            for (std::uint32_t x = 30 + bit * 40; x < 50 + bit * 40; ++x) sum += f[(std::size_t(y) * kW + x) * 4 + 1];
        if (sum / 400 > 128) k |= 1 << bit;
    }
    return k;
}

float audio_value(std::size_t i) {
    const std::size_t frame = i / 2;
    const float left = static_cast<float>(int((frame * 37) % 2001) - 1000) / 1000.0f;
    return i % 2 ? -left * 0.5f : left;
}

// Every 16-bit value of the first audio stream, through the program's reader.
std::vector<std::int16_t> read_pcm(const fs::path& file) {
    std::vector<std::int16_t> pcm;
    auto v = open_video_reader(file, ReaderStreams::VideoAndAudio);
    EXPECT_TRUE(v) << v.error().text();
    if (!v) return pcm;
    for (;;) {
        DWORD actual = 0, flags = 0;
        LONGLONG ts = 0;
        ComPtr<IMFSample> sample;
        HRESULT hr = v->reader->ReadSample(DWORD(MF_SOURCE_READER_FIRST_AUDIO_STREAM), 0, &actual, &flags, &ts, sample.put());
        EXPECT_TRUE(SUCCEEDED(hr));
        if (FAILED(hr) || (flags & MF_SOURCE_READERF_ENDOFSTREAM)) break;
        if (!sample) continue;
        ComPtr<IMFMediaBuffer> buffer;
        EXPECT_TRUE(SUCCEEDED(sample->ConvertToContiguousBuffer(buffer.put())));
        BYTE* data = nullptr;
        DWORD length = 0;
        EXPECT_TRUE(SUCCEEDED(buffer->Lock(&data, nullptr, &length)));
        const auto* values = reinterpret_cast<const std::int16_t*>(data);
        pcm.insert(pcm.end(), values, values + length / 2);
        buffer->Unlock();
    }
    return pcm;
}

std::vector<std::int16_t> expected_pcm(std::size_t values) {
    std::vector<std::int16_t> out;
    for (std::size_t i = 0; i < values; ++i) out.push_back(pcm16_from_float(audio_value(i)));
    return out;
}

// Writes `frames` numbered frames at 30 fps with 48 kHz stereo and finalises.
void write_pattern(const fs::path& file, int frames, bool finalize = true, Mp4Layout layout = Mp4Layout::Indexed) {
    auto w = create_sink_writer(file, kW, kH, kW, kH, 30, AudioStreamFormat{kRate, 2}, layout);
    ASSERT_TRUE(w) << w.error().text();
    ASSERT_TRUE(w->audio_stream);
    std::size_t next_value = 0;
    std::int64_t audio_clock = 0;
    for (int k = 0; k < frames; ++k) {
        auto frame = numbered_frame(static_cast<std::uint32_t>(k));
        ASSERT_TRUE(write_video_frame(*w, frame, k * kFramePeriod, kFramePeriod));
        // One frame period of audio per video frame: 1,600 sample frames.
        std::vector<float> batch;
        for (int i = 0; i < 3200; ++i) batch.push_back(audio_value(next_value++));
        auto d = write_audio_samples(*w, batch, kRate, 2, audio_clock);
        ASSERT_TRUE(d) << d.error().text();
        EXPECT_EQ(*d, 333'333);
        audio_clock += *d;
    }
    if (finalize) {
        ASSERT_TRUE(SUCCEEDED(w->writer->Finalize()));
    }
}

}  // namespace

TEST(SinkWriterRules, FrameRateAndBitRate) {
    for (std::uint32_t fps : {0u, 24u, 30u, 59u, 61u, 144u}) EXPECT_EQ(sink_frame_rate(fps), 30u) << fps;
    EXPECT_EQ(sink_frame_rate(60), 60u);
    struct Case { std::uint32_t w, h, fps, bits; };
    const Case cases[] = {
        {640, 480, 30, 1'500'000},      // 1,105,920 before the floor
        {1280, 720, 30, 3'317'760},
        {1366, 768, 30, 3'776'716},
        {1920, 1080, 60, 14'929'920},
        {3840, 2160, 60, 40'000'000},   // 59,719,680 before the ceiling
        {1920, 1080, 24, 7'464'960},    // 24 counts as 30
        {65536, 65536, 30, 1'500'000},  // the 32-bit pixel product wraps to 0
    };
    for (const Case& c : cases) EXPECT_EQ(sink_bitrate(c.w, c.h, c.fps), c.bits) << c.w << "x" << c.h << "@" << c.fps;
}

TEST(SinkWriterRules, RefusalTexts) {
    EXPECT_EQ(sink_input_type_error(3000, 3000), "set input type for 3000x3000 (no H.264 encoder?)");
    EXPECT_EQ(sink_input_type_error(4000, 2350), "set input type for 4000x2350 (no H.264 encoder?)");  // exactly 9,400,000
    EXPECT_EQ(sink_input_type_error(4001, 2350),
              "4001x2350 is 9.4 megapixels, past what H.264 can encode; reduce the padding or choose a different aspect");
    EXPECT_EQ(sink_input_type_error(4000, 2400),
              "4000x2400 is 9.6 megapixels, past what H.264 can encode; reduce the padding or choose a different aspect");
    EXPECT_EQ(sink_input_type_error(100000, 100000),
              "100000x100000 is 10000.0 megapixels, past what H.264 can encode; reduce the padding or choose a different aspect");
}

TEST(SinkWriterRules, PcmConversion) {
    struct Case { float in; std::int16_t out; };
    const Case cases[] = {{1.0f, 32767},  {-1.0f, -32767}, {0.99999f, 32766}, {1.5f, 32767},
                          {-2.0f, -32767}, {0.0f, 0},       {-0.5f, -16383},   {std::numeric_limits<float>::quiet_NaN(), 0},
                          {std::numeric_limits<float>::infinity(), 32767}};
    for (const Case& c : cases) EXPECT_EQ(pcm16_from_float(c.in), c.out) << c.in;
}

TEST(SinkWriterStandin, RefusesWhatTheEncoderRefuses) {
    MediaEnv env;
    fs::path dir = fresh_temp_dir("writer-refusals");
    struct Case { std::uint32_t w, h; const char* text; };
    const Case cases[] = {
        {331, 246, "set input type for 331x246 (no H.264 encoder?)"},
        {330, 245, "set input type for 330x245 (no H.264 encoder?)"},
        {4002, 2350, "4002x2350 is 9.4 megapixels, past what H.264 can encode; reduce the padding or choose a different aspect"},
    };
    for (const Case& c : cases) {
        auto w = create_sink_writer(dir / L"refused.mp4", c.w, c.h, c.w, c.h, 30, std::nullopt);
        ASSERT_FALSE(w) << c.w << "x" << c.h;
        ASSERT_GE(w.error().chain.size(), 2u);
        EXPECT_EQ(w.error().chain.front(), c.text);
        EXPECT_EQ(w.error().source, ErrorSource::HResult);
    }
    // The largest even frame the encoder takes is accepted.
    auto edge = create_sink_writer(dir / L"edge.mp4", 4000, 2350, 4000, 2350, 30, std::nullopt);
    EXPECT_TRUE(edge) << (edge ? "" : edge.error().text());
    // An audio format the AAC encoder cannot take.
    auto mono96 = create_sink_writer(dir / L"audio.mp4", 320, 240, 320, 240, 30, AudioStreamFormat{96000, 2});
    ASSERT_FALSE(mono96);
    EXPECT_EQ(mono96.error().chain.front(), "add audio stream");
}

// What a writer was opened with and what its encoder was told, from the stand-in's store.
struct WriterSettings {
    std::optional<UINT32> hardware, gop;
    std::optional<GUID> container;
};
WriterSettings writer_settings(IMFSinkWriter* writer) {
    ComPtr<IMFAttributes> store;
    EXPECT_EQ(standin_sink_writer_settings(writer, store.put()), S_OK);
    WriterSettings out;
    if (!store) return out;
    UINT32 v = 0;
    if (SUCCEEDED(store->GetUINT32(MF_READWRITE_ENABLE_HARDWARE_TRANSFORMS, &v))) out.hardware = v;
    if (SUCCEEDED(store->GetUINT32(CODECAPI_AVEncMPVGOPSize, &v))) out.gop = v;
    GUID g{};
    if (SUCCEEDED(store->GetGUID(MF_TRANSCODE_CONTAINERTYPE, &g))) out.container = g;
    return out;
}

TEST(SinkWriterStandin, AsksForTheHardwareEncoderAndAKeyFrameEverySecond) {
    MediaEnv env;
    fs::path dir = fresh_temp_dir("writer-encoder-settings");
    struct Case { std::uint32_t fps; Mp4Layout layout; UINT32 gop; };
    for (const Case& c : {Case{30, Mp4Layout::Indexed, 30}, Case{60, Mp4Layout::Fragmented, 60}, Case{24, Mp4Layout::Indexed, 30}}) {
        auto w = create_sink_writer(dir / L"hw.mp4", kW, kH, kW, kH, c.fps, std::nullopt, c.layout);
        ASSERT_TRUE(w) << w.error().text();
        const WriterSettings s = writer_settings(w->writer.get());
        EXPECT_EQ(s.hardware, std::optional<UINT32>(TRUE)) << c.fps;
        EXPECT_EQ(s.gop, std::optional<UINT32>(c.gop)) << c.fps;
        EXPECT_EQ(s.container.has_value(), c.layout == Mp4Layout::Fragmented) << c.fps;
    }
}

TEST(SinkWriterStandin, AHardwareEncoderThatRefusesTheStreamGivesWayToTheSoftwareOne) {
    MediaEnv env;
    standin_refuse_hardware_transforms(true);
    ScopeExit restore([] { standin_refuse_hardware_transforms(false); });
    fs::path dir = fresh_temp_dir("writer-hardware-refused");
    const fs::path file = dir / L"sw.mp4";
    auto w = create_sink_writer(file, kW, kH, kW, kH, 30, AudioStreamFormat{kRate, 2}, Mp4Layout::Fragmented);
    ASSERT_TRUE(w) << w.error().text();
    const WriterSettings s = writer_settings(w->writer.get());
    EXPECT_FALSE(s.hardware.value_or(0));
    EXPECT_EQ(s.gop, std::optional<UINT32>(30));
    EXPECT_EQ(s.container, std::optional<GUID>(MFTranscodeContainerType_FMPEG4));
    // The second writer is the one that writes the file.
    auto frame = numbered_frame(3);
    ASSERT_TRUE(write_video_frame(*w, frame, 0, kFramePeriod));
    ASSERT_TRUE(w->writer->Finalize() == S_OK);
    w->writer.reset();
    EXPECT_TRUE(fs::file_size(file) > 0);
}

TEST(SinkWriterStandin, TimesMayNotGoBack) {
    MediaEnv env;
    fs::path dir = fresh_temp_dir("writer-times");
    auto w = create_sink_writer(dir / L"t.mp4", kW, kH, kW, kH, 30, std::nullopt);
    ASSERT_TRUE(w);
    EXPECT_FALSE(w->audio_stream);
    auto frame = numbered_frame(1);
    EXPECT_TRUE(write_video_frame(w->writer.get(), w->video_stream, frame, 2 * kFramePeriod, kFramePeriod));
    EXPECT_TRUE(write_video_frame(w->writer.get(), w->video_stream, frame, 2 * kFramePeriod, kFramePeriod));
    auto back = write_video_frame(w->writer.get(), w->video_stream, frame, kFramePeriod, kFramePeriod);
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().code, static_cast<std::uint32_t>(MF_E_INVALID_TIMESTAMP));
    // A frame of the wrong byte length is refused too.
    frame.resize(frame.size() - 4);
    EXPECT_FALSE(write_video_frame(w->writer.get(), w->video_stream, frame, 3 * kFramePeriod, kFramePeriod));
}

class SinkWriterLayouts : public testing::TestWithParam<Mp4Layout> {};
INSTANTIATE_TEST_SUITE_P(Both, SinkWriterLayouts, testing::Values(Mp4Layout::Indexed, Mp4Layout::Fragmented),
                         [](const auto& info) { return info.param == Mp4Layout::Indexed ? "Indexed" : "Fragmented"; });

TEST_P(SinkWriterLayouts, RoundTripThroughReaderAndFfprobe) {
    MediaEnv env;
    fs::path dir = fresh_temp_dir("writer-roundtrip");
    const fs::path file = dir / L"pattern.mp4";
    write_pattern(file, 120, true, GetParam());
    ASSERT_TRUE(validate_finalized_video(file));
    auto layout = read_fragment_layout(file);
    ASSERT_TRUE(layout) << layout.error().text();
    EXPECT_EQ(layout->fragmented, GetParam() == Mp4Layout::Fragmented);
    // Four seconds: a fragment a second.
    EXPECT_EQ(layout->whole_fragments, GetParam() == Mp4Layout::Fragmented ? 4u : 0u);
    EXPECT_EQ(layout->whole_end, layout->size);

    // The program's reader: 120 frames at k x 333,333 showing their numbers in order.
    auto v = open_video_reader(file, ReaderStreams::VideoOnly);
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(v->width, kW);
    EXPECT_EQ(v->height, kH);
    EXPECT_EQ(v->frame_rate, 30u);
    auto duration = video_duration(v->reader.get());
    ASSERT_TRUE(duration);
    EXPECT_NEAR(double(*duration), 120.0 * kFramePeriod, 10'000.0);  // the index counts milliseconds
    int k = 0;
    for (;; ++k) {
        auto f = read_video_frame(v->reader.get(), v->width, v->height, v->stride);
        ASSERT_TRUE(f) << f.error().text();
        if (!*f) break;
        EXPECT_EQ((*f)->timestamp, k * kFramePeriod) << k;
        EXPECT_EQ(frame_number((*f)->bytes), k % 128) << k;
    }
    EXPECT_EQ(k, 120);
    // Seeks land on the frame asked for, also in a later fragment.
    for (int target : {61, 7, 119}) {
        ASSERT_TRUE(seek_video(v->reader.get(), target * kFramePeriod));
        auto f = read_video_frame(v->reader.get(), v->width, v->height, v->stride);
        ASSERT_TRUE(f && *f) << target;
        EXPECT_EQ((*f)->timestamp, target * kFramePeriod);
        EXPECT_EQ(frame_number((*f)->bytes), target);
    }

    // PCM comes back bit-exact through the reader and through ffmpeg.
    const std::vector<std::int16_t> expect = expected_pcm(120 * 3200);
    EXPECT_EQ(read_pcm(file), expect);
    const fs::path raw = dir / L"pcm.raw";
    std::string err;
    ASSERT_TRUE(ffmpeg("-i " + sh_quote(host_path(file)) + " -map 0:a -f s16le " + sh_quote(host_path(raw)), &err)) << err;
    const std::string bytes = read_text(raw);
    ASSERT_EQ(bytes.size(), expect.size() * 2);
    EXPECT_EQ(std::memcmp(bytes.data(), expect.data(), bytes.size()), 0);

    // ffprobe: two streams, 120 video packets at k x 333,333 in a 100 ns time base.
    EXPECT_EQ(ffprobe_lines(file, "-show_entries stream=codec_type"), (std::vector<std::string>{"video", "audio"}));
    auto pts = ffprobe_lines(file, "-select_streams v -show_entries packet=pts");
    ASSERT_EQ(pts.size(), 120u);
    for (std::size_t i = 0; i < pts.size(); ++i) EXPECT_EQ(std::stoll(pts[i]), std::int64_t(i) * kFramePeriod) << i;
    auto rate = ffprobe_lines(file, "-select_streams a -show_entries stream=sample_rate,channels");
    ASSERT_EQ(rate.size(), 1u);
    EXPECT_EQ(rate[0], "48000,2");
}

// A sink writer that keeps every sample it is given until told to let go, as a real
// encoder holds the frames it has not coded yet.
class HoldingWriter final : public ComObject<IMFSinkWriter> {
public:
    std::vector<ComPtr<IMFSample>> held;
    HRESULT STDMETHODCALLTYPE WriteSample(DWORD, IMFSample* sample) override {
        sample->AddRef();
        ComPtr<IMFSample> kept;
        *kept.put() = sample;
        held.push_back(std::move(kept));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddStream(IMFMediaType*, DWORD*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetInputMediaType(DWORD, IMFMediaType*, IMFAttributes*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE BeginWriting() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SendStreamTick(DWORD, LONGLONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE PlaceMarker(DWORD, void*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE NotifyEndOfSegment(DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Flush(DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Finalize() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetServiceForStream(DWORD, REFGUID, REFIID, void**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetStatistics(DWORD, MF_SINK_WRITER_STATISTICS*) override { return E_NOTIMPL; }
};

std::vector<std::uint8_t> sample_bytes_of(IMFSample* sample) {
    ComPtr<IMFMediaBuffer> buffer;
    EXPECT_TRUE(SUCCEEDED(sample->ConvertToContiguousBuffer(buffer.put())));
    BYTE* data = nullptr;
    DWORD length = 0;
    EXPECT_TRUE(SUCCEEDED(buffer->Lock(&data, nullptr, &length)));
    std::vector<std::uint8_t> bytes(data, data + length);
    buffer->Unlock();
    return bytes;
}

TEST(SinkWriterFrames, AFrameBufferIsReusedOnlyOnceTheWriterHasLetGoOfIt) {
    start_media_foundation();
    HoldingWriter* holder = new HoldingWriter;
    Mp4SinkWriter w;
    *w.writer.put() = holder;
    const auto f0 = numbered_frame(0), f1 = numbered_frame(1), f2 = numbered_frame(2), f3 = numbered_frame(3);
    // Two frames held at once need two buffers, and the second leaves the first as written.
    ASSERT_TRUE(write_video_frame(w, f0, 0, kFramePeriod));
    ASSERT_TRUE(write_video_frame(w, f1, kFramePeriod, kFramePeriod));
    EXPECT_EQ(frame_buffers_made(w), 2u);
    ASSERT_EQ(holder->held.size(), 2u);
    EXPECT_EQ(sample_bytes_of(holder->held[0].get()), f0);
    EXPECT_EQ(sample_bytes_of(holder->held[1].get()), f1);
    LONGLONG time = -1;
    EXPECT_TRUE(SUCCEEDED(holder->held[1]->GetSampleTime(&time)));
    EXPECT_EQ(time, kFramePeriod);
    // Once the writer lets go of the first, its memory takes the next frame; the second,
    // still held, keeps its bytes.
    holder->held.erase(holder->held.begin());
    ASSERT_TRUE(write_video_frame(w, f2, 2 * kFramePeriod, kFramePeriod));
    EXPECT_EQ(frame_buffers_made(w), 2u);
    EXPECT_EQ(sample_bytes_of(holder->held[0].get()), f1);
    EXPECT_EQ(sample_bytes_of(holder->held[1].get()), f2);
    // Let go of everything: frame after frame goes into the same two buffers.
    holder->held.clear();
    for (int k = 3; k < 10; ++k) {
        ASSERT_TRUE(write_video_frame(w, f3, k * kFramePeriod, kFramePeriod));
        holder->held.clear();
    }
    EXPECT_EQ(frame_buffers_made(w), 2u);
}

TEST(SinkWriterStandin, PartialSampleFramesWaitForTheNextBatch) {
    MediaEnv env;
    fs::path dir = fresh_temp_dir("writer-partial-frames");
    const fs::path file = dir / L"odd-batches.mp4";
    auto w = create_sink_writer(file, kW, kH, kW, kH, 30, AudioStreamFormat{kRate, 2});
    ASSERT_TRUE(w);
    auto frame = numbered_frame(0);
    ASSERT_TRUE(write_video_frame(w->writer.get(), w->video_stream, frame, 0, kFramePeriod));
    // Batches that end inside a stereo sample frame: 1 value lasts nothing yet, 3 values one frame.
    struct Batch { std::size_t values; std::int64_t duration; };
    const Batch batches[] = {{1, 0}, {1, 208}, {3, 208}, {3, 416}, {1920, 200'000}, {5, 416}, {7, 833}, {1, 0}};
    std::size_t next = 0;
    std::int64_t clock = 0;
    for (const Batch& b : batches) {
        std::vector<float> values;
        for (std::size_t i = 0; i < b.values; ++i) values.push_back(audio_value(next++));
        auto d = write_audio_samples(*w, values, kRate, 2, clock);
        ASSERT_TRUE(d) << b.values << ": " << d.error().text();
        EXPECT_EQ(*d, b.duration) << b.values;
        clock += *d;
    }
    ASSERT_TRUE(SUCCEEDED(w->writer->Finalize()));
    // Every whole frame arrives, in order, with its channels in place; the trailing value is dropped.
    EXPECT_EQ(read_pcm(file), expected_pcm(next - 1));
}

TEST(SinkWriterStandin, UnfinishedFilesFailTheCheck) {
    MediaEnv env;
    fs::path dir = fresh_temp_dir("writer-unfinished");
    const fs::path file = dir / L"open.mp4";
    auto w = create_sink_writer(file, kW, kH, kW, kH, 30, AudioStreamFormat{kRate, 2});
    ASSERT_TRUE(w);
    for (int k = 0; k < 20; ++k) {
        auto frame = numbered_frame(static_cast<std::uint32_t>(k));
        ASSERT_TRUE(write_video_frame(w->writer.get(), w->video_stream, frame, k * kFramePeriod, kFramePeriod));
    }
    // Still being written: the check cannot tell yet, and says so with a passing error.
    auto busy = validate_finalized_video(file);
    ASSERT_FALSE(busy);
    EXPECT_TRUE(is_transient_playability_error(busy.error())) << busy.error().text();
    // Abandoned without its index: unplayable for good.
    w->writer.reset();
    auto abandoned = validate_finalized_video(file);
    ASSERT_FALSE(abandoned);
    EXPECT_TRUE(abandoned.error().has_context("decode finalized video")) << abandoned.error().text();
    EXPECT_FALSE(is_transient_playability_error(abandoned.error())) << abandoned.error().text();
}

TEST(SinkWriterReal, WithoutTheStandinCreationFailsCleanly) {
    select_media_standin(false);
    start_media_foundation();
    fs::path dir = fresh_temp_dir("writer-real");
    auto w = create_sink_writer(dir / L"real.mp4", kW, kH, kW, kH, 30, AudioStreamFormat{kRate, 2});
    clear_media_standin_selection();
    // Wine has no container writer at all; Windows has one, and then this writes a file.
    if (w) GTEST_SKIP() << "this system has a real MP4 writer";
    ASSERT_GE(w.error().chain.size(), 2u);
    EXPECT_EQ(w.error().chain.front(), "create sink writer");
    EXPECT_TRUE(w.error().text().starts_with("create sink writer: ")) << w.error().text();
}

namespace {

// Writes frames (with sound, when asked "fragmented" in fragments) into this process's
// partial of dir\clip.mp4, says so, and waits to be killed.
QC_TEST_CHILD(write_partial_until_killed) {
    MediaEnv env;
    const bool fragmented = args.size() > 1 && args[1] == "fragmented";
    const fs::path partial = recording_partial_path(path_from_utf8(args.at(0)) / L"clip.mp4", 1);
    auto w = create_sink_writer(partial, kW, kH, kW, kH, 30, AudioStreamFormat{kRate, 2},
                                fragmented ? Mp4Layout::Fragmented : Mp4Layout::Indexed);
    if (!w) return 2;
    // 2.5 s: two whole fragments and half of a third still held.
    const std::int64_t frames = fragmented ? 75 : 30;
    std::size_t next_value = 0;
    for (std::int64_t k = 0; k < frames; ++k) {
        auto frame = numbered_frame(static_cast<std::uint32_t>(k));
        if (!write_video_frame(w->writer.get(), w->video_stream, frame, k * kFramePeriod, kFramePeriod)) return 3;
        std::vector<float> batch;
        for (int i = 0; i < 3200; ++i) batch.push_back(audio_value(next_value++));
        if (!write_audio_samples(*w, batch, kRate, 2, k * kFramePeriod)) return 3;
    }
    test::write_text(path_from_utf8(args.at(0)) / L"started", "1");
    UniqueHandle never(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    WaitForSingleObject(never.get(), 60000);
    return 4;
}

// Writes and finalises this process's partial of dir\clip.mp4, then ends.
QC_TEST_CHILD(write_partial_finished) {
    MediaEnv env;
    const fs::path partial = recording_partial_path(path_from_utf8(args.at(0)) / L"clip.mp4", 2);
    write_pattern(partial, 30);
    return testing::Test::HasFailure() ? 5 : 0;
}

}  // namespace

TEST(SinkWriterStandin, KilledWritersPartialIsRemovedAndAFinishedOnePublished) {
    MediaEnv env;
    test::reset_app_data();
    fs::path dir = fresh_temp_dir("writer-recovery");
    UniqueHandle killed = start_child("write_partial_until_killed", {path_utf8(dir)});
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir / L"started"); }, std::chrono::seconds(60)));
    ASSERT_TRUE(TerminateProcess(killed.get(), 9));
    ASSERT_EQ(wait_process(killed.get()), 9);
    fs::remove(dir / L"started");
    ASSERT_EQ(run_child("write_partial_finished", {path_utf8(dir)}), 0);
    ASSERT_EQ(files_with_extension(dir, L".mp4").size(), 2u);

    const StaleRecovery recovered = recover_stale_recordings(dir);
    EXPECT_EQ(recovered.published, 1u);
    EXPECT_EQ(recovered.removed, 1u);
    const auto left = files_with_extension(dir, L".mp4");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].filename(), L"clip-recovered.mp4");
    EXPECT_TRUE(validate_finalized_video(left[0]));
    test::reset_app_data();
}

TEST(SinkWriterStandin, AKilledFragmentedWritersPartialIsPublishedUpToItsLastWholeFragment) {
    MediaEnv env;
    test::reset_app_data();
    fs::path dir = fresh_temp_dir("writer-fragment-recovery");
    UniqueHandle killed = start_child("write_partial_until_killed", {path_utf8(dir), "fragmented"});
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir / L"started"); }, std::chrono::seconds(60)));
    ASSERT_TRUE(TerminateProcess(killed.get(), 9));
    ASSERT_EQ(wait_process(killed.get()), 9);
    fs::remove(dir / L"started");
    const auto partials = files_with_extension(dir, L".mp4");
    ASSERT_EQ(partials.size(), 1u);
    auto layout = read_fragment_layout(partials[0]);
    ASSERT_TRUE(layout) << layout.error().text();
    EXPECT_TRUE(layout->fragmented);
    EXPECT_EQ(layout->whole_fragments, 2u);
    EXPECT_EQ(layout->whole_end, layout->size);
    // A crash in the middle of writing the next fragment tears it: its first bytes only.
    const std::string whole = read_text(partials[0]);
    const std::size_t first_moof = whole.find("moof") - 4;
    std::string torn = whole.substr(first_moof, 1000);
    {
        std::ofstream out(partials[0], std::ios::binary | std::ios::app);
        out << torn;
    }

    const StaleRecovery recovered = recover_stale_recordings(dir);
    EXPECT_EQ(recovered.published, 1u);
    EXPECT_EQ(recovered.removed, 0u);
    const fs::path published = dir / L"clip-recovered.mp4";
    ASSERT_TRUE(fs::exists(published));
    EXPECT_EQ(fs::file_size(published), whole.size());
    EXPECT_TRUE(validate_finalized_video(published));
    // The two whole fragments' frames and sound, all in order: a fragment is written when
    // a sample lies a second past the oldest one held (frames 31 and 62 here), with what
    // lies before that frame, which lasts until its successor and waits for it.
    auto v = open_video_reader(published, ReaderStreams::VideoOnly);
    ASSERT_TRUE(v) << v.error().text();
    int k = 0;
    for (;; ++k) {
        auto f = read_video_frame(v->reader.get(), v->width, v->height, v->stride);
        ASSERT_TRUE(f) << f.error().text();
        if (!*f) break;
        EXPECT_EQ((*f)->timestamp, k * kFramePeriod) << k;
        EXPECT_EQ(frame_number((*f)->bytes), k) << k;
    }
    EXPECT_EQ(k, 62);
    v = {};
    EXPECT_EQ(read_pcm(published), expected_pcm(62 * 3200));
    const auto duration = ffprobe_lines(published, "-show_entries format=duration");
    ASSERT_EQ(duration.size(), 1u);
    EXPECT_NEAR(std::strtod(duration[0].c_str(), nullptr), 62 * 0.0333333, 0.01);
    test::reset_app_data();
}

TEST(SinkWriterStandin, SparseFramesBetweenSteadySoundStayPlayable) {
    // A capture that stalls: a frame now and then while the sound keeps coming (and a
    // first frame that comes 2.28 s late). The fragments keep picture and sound side by
    // side, so every frame and all the sound come back.
    MediaEnv env;
    fs::path dir = fresh_temp_dir("writer-sparse");
    const fs::path file = dir / L"sparse.mp4";
    auto w = create_sink_writer(file, kW, kH, kW, kH, 30, AudioStreamFormat{kRate, 2}, Mp4Layout::Fragmented);
    ASSERT_TRUE(w);
    const std::int64_t frame_times[] = {kFramePeriod, 7 * kFramePeriod, 70 * kFramePeriod};
    std::size_t next_frame = 0, next_value = 0;
    std::int64_t clock = 0;
    while (clock < 93 * kFramePeriod) {
        if (next_frame < std::size(frame_times) && frame_times[next_frame] <= clock) {
            auto frame = numbered_frame(static_cast<std::uint32_t>(next_frame));
            ASSERT_TRUE(write_video_frame(w->writer.get(), w->video_stream, frame, frame_times[next_frame], kFramePeriod));
            ++next_frame;
        }
        // The first batch is long (2.28 s: a capture that took that long to start), then 20 ms.
        std::vector<float> batch;
        const int values = clock == 0 ? 218878 : 1920;
        for (int i = 0; i < values; ++i) batch.push_back(audio_value(next_value++));
        auto d = write_audio_samples(*w, batch, kRate, 2, clock);
        ASSERT_TRUE(d);
        clock += *d;
    }
    ASSERT_TRUE(SUCCEEDED(w->writer->Finalize()));
    auto valid = validate_finalized_video(file);
    EXPECT_TRUE(valid) << valid.error().text();
    auto v = open_video_reader(file, ReaderStreams::VideoOnly);
    ASSERT_TRUE(v) << v.error().text();
    for (std::size_t k = 0; k < std::size(frame_times); ++k) {
        auto f = read_video_frame(v->reader.get(), v->width, v->height, v->stride);
        ASSERT_TRUE(f && *f) << k;
        EXPECT_EQ((*f)->timestamp, frame_times[k]);
        EXPECT_EQ(frame_number((*f)->bytes), int(k));
    }
    v = {};
    EXPECT_EQ(read_pcm(file), expected_pcm(next_value));
}

TEST(SinkWriterStandin, SoundThatStopsDoesNotHoldThePicturesBack) {
    // The sound track ends after half a second (its writes failed, say): the pictures
    // still go out in fragments, so a cut file keeps them.
    MediaEnv env;
    fs::path dir = fresh_temp_dir("writer-stopped-sound");
    const fs::path file = dir / L"stopped.mp4";
    auto w = create_sink_writer(file, kW, kH, kW, kH, 30, AudioStreamFormat{kRate, 2}, Mp4Layout::Fragmented);
    ASSERT_TRUE(w);
    std::size_t next_value = 0;
    for (int k = 0; k < 150; ++k) {
        auto frame = numbered_frame(static_cast<std::uint32_t>(k));
        ASSERT_TRUE(write_video_frame(w->writer.get(), w->video_stream, frame, k * kFramePeriod, kFramePeriod));
        if (k >= 15) continue;
        std::vector<float> batch;
        for (int i = 0; i < 3200; ++i) batch.push_back(audio_value(next_value++));
        ASSERT_TRUE(write_audio_samples(*w, batch, kRate, 2, k * kFramePeriod));
    }
    // Not finalised: what is on disk is what a crash would leave.
    w->writer.reset();
    auto layout = read_fragment_layout(file);
    ASSERT_TRUE(layout) << layout.error().text();
    EXPECT_GE(layout->whole_fragments, 3u);
}
