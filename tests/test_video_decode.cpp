// Reading MP4 files through the program's reader: frames, timestamps, pixels,
// duration and streams of ffmpeg-made files, filmstrip and scrub cache, single frames,
// the finished-file check, and the pixel jobs.
#include "video_decode.h"

#include "com.h"
#include "partial.h"
#include "recdone.h"
#include "standin/media_standin.h"

#include "export_support.h"
#include "media_tools.h"
#include "recording_tools.h"
#include "resident_harness.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

using namespace qc;
using namespace qc::test;

namespace {

constexpr std::int64_t kPeriod30 = 333'333;

struct Fixture {
    const wchar_t* name;
    const char* ffmpeg_args;  // inputs and codecs; the output path follows
    std::uint32_t width, height;
    bool has_audio;
    bool b_frames;
};

const Fixture kFixtures[] = {
    {L"h264-aac-bframes.mp4",
     "-f lavfi -i testsrc2=size=320x240:rate=30 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 -ac 2 "
     "-c:v libx264 -preset veryfast -x264-params bframes=2:keyint=30 -pix_fmt yuv420p -c:a aac",
     320, 240, true, true},
    {L"h264-aac.mp4",
     "-f lavfi -i testsrc2=size=320x240:rate=30 -f lavfi -i sine=frequency=440:sample_rate=44100 -t 2 -ac 1 "
     "-c:v libx264 -preset veryfast -x264-params bframes=0:keyint=30 -pix_fmt yuv420p -c:a aac",
     320, 240, true, false},
    {L"h264-silent.mp4",
     "-f lavfi -i testsrc2=size=320x240:rate=30 -t 2 -c:v libx264 -preset veryfast -x264-params bframes=0:keyint=30 "
     "-pix_fmt yuv420p",
     320, 240, false, false},
    {L"h264-330x246.mp4",
     "-f lavfi -i testsrc2=size=330x246:rate=30 -t 1 -c:v libx264 -preset veryfast -x264-params bframes=0:keyint=30 "
     "-pix_fmt yuv420p",
     330, 246, false, false},
    {L"mjpeg-pcm.mov",
     "-f lavfi -i testsrc2=size=320x240:rate=30 -f lavfi -i sine=frequency=300:sample_rate=48000 -t 1 -ac 2 "
     "-c:v mjpeg -q:v 2 -pix_fmt yuvj420p -c:a pcm_s16le",
     320, 240, true, false},
};

// Where ffmpeg's own decode of a fixture's first frame is kept, as B, G, R, A bytes.
fs::path ffmpeg_first_frame_file(const fs::path& fixture) { return fs::path(fixture) += L".bgra"; }
// Where what ffprobe printed of a fixture is kept: its frames' times, its duration.
fs::path ffprobe_pts_file(const fs::path& fixture) { return fs::path(fixture) += L".pts"; }
fs::path ffprobe_duration_file(const fs::path& fixture) { return fs::path(fixture) += L".duration"; }
const char* const kPtsSelection = "-select_streams v -show_entries frame=pts_time";
const char* const kDurationSelection = "-show_entries format=duration";

// The fixtures, with ffmpeg's decode of their first frames and what ffprobe reads of them,
// made once per test process by one host run.
const fs::path& fixture_dir() {
    static const fs::path dir = [] {
        fs::path d = fresh_temp_dir("video-fixtures");
        std::vector<std::string> commands;
        for (const Fixture& f : kFixtures) {
            const fs::path fixture = d / f.name;
            const std::string file = sh_quote(host_path(fixture));
            commands.push_back(ffmpeg_command(std::string(f.ffmpeg_args) + " " + file));
            commands.push_back(ffmpeg_command("-i " + file + " -frames:v 1 -f rawvideo -pix_fmt bgra " +
                                              sh_quote(host_path(ffmpeg_first_frame_file(fixture)))));
            commands.push_back(ffprobe_command(fixture, kPtsSelection) + " >" +
                               sh_quote(host_path(ffprobe_pts_file(fixture))));
            commands.push_back(ffprobe_command(fixture, kDurationSelection) + " >" +
                               sh_quote(host_path(ffprobe_duration_file(fixture))));
        }
        std::string err;
        EXPECT_TRUE(run_host_each(commands, &err)) << err;
        return d;
    }();
    return dir;
}

fs::path fixture_file(const wchar_t* name) { return fixture_dir() / name; }

struct MediaEnv : testing::Test {
    void SetUp() override {
        select_media_standin(true);
        start_media_foundation();
    }
    void TearDown() override { clear_media_standin_selection(); }
};

std::vector<DecodedFrame> read_all(const fs::path& file, VideoReader* info = nullptr) {
    std::vector<DecodedFrame> frames;
    auto v = open_video_reader(file, ReaderStreams::VideoOnly);
    EXPECT_TRUE(v) << v.error().text();
    if (!v) return frames;
    for (;;) {
        auto f = read_video_frame(v->reader.get(), v->width, v->height, v->stride);
        EXPECT_TRUE(f) << f.error().text();
        if (!f || !*f) break;
        frames.push_back(std::move(**f));
    }
    if (info) *info = std::move(*v);
    return frames;
}

// ffmpeg's own decode of a fixture's first frame as B, G, R, A bytes.
std::string ffmpeg_first_frame(const fs::path& fixture) { return read_text(ffmpeg_first_frame_file(fixture)); }

// Colour differences over 8 x 8 blocks: where chroma sits between samples differs
// between decoders at sharp colour edges, the colours of an area do not.
struct PixelDiff {
    double mean = 255;
    int worst = 255;
};
PixelDiff compare_colour(const std::vector<std::uint8_t>& ours, const std::string& theirs, std::uint32_t width,
                         std::uint32_t height) {
    if (ours.size() != theirs.size() || ours.size() != std::size_t(width) * height * 4 || width < 8 || height < 8)
        return {};
    PixelDiff d{0, 0};
    std::size_t n = 0;
    for (std::uint32_t by = 0; by + 8 <= height; by += 8)
        for (std::uint32_t bx = 0; bx + 8 <= width; bx += 8)
            for (int c = 0; c < 3; ++c) {
                int a = 0, b = 0;
                for (std::uint32_t y = by; y < by + 8; ++y)
                    for (std::uint32_t x = bx; x < bx + 8; ++x) {
                        a += ours[(std::size_t(y) * width + x) * 4 + c];
                        b += std::uint8_t(theirs[(std::size_t(y) * width + x) * 4 + c]);
                    }
                const int diff = std::abs(a - b) / 64;
                d.mean += diff;
                d.worst = std::max(d.worst, diff);
                ++n;
            }
    d.mean /= double(n);
    return d;
}

}  // namespace

// A file the editor cannot read is said to be one in words, the reader's own error kept inside.
TEST_F(MediaEnv, FilesThatHoldNoVideoItCanReadAreSaidInWords) {
    const fs::path dir = fresh_temp_dir("unreadable-videos");
    ASSERT_TRUE(write_file(dir / L"notes.mp4", std::string("these are notes, not a video\n")));
    ASSERT_TRUE(write_file(dir / L"empty.mp4", std::string()));
    std::string err;
    ASSERT_TRUE(run_host_each(
        {ffmpeg_command("-f lavfi -i testsrc2=size=320x240:rate=30 -t 1 -c:v libx264 -preset veryfast -pix_fmt yuv444p " +
                        sh_quote(host_path(dir / L"h264-444.mp4"))),
         ffmpeg_command("-f lavfi -i sine=frequency=440:sample_rate=48000 -t 1 -c:a aac " +
                        sh_quote(host_path(dir / L"sound-only.mp4")))},
        &err))
        << err;
    struct Case {
        const wchar_t* file;
        std::string words;  // the outermost text
    };
    const Case cases[] = {
        {L"notes.mp4", "notes.mp4 is not a video this program can read (it reads MP4 and MOV files)"},
        {L"empty.mp4", "empty.mp4 is empty: it holds no video"},
        {L"sound-only.mp4", "sound-only.mp4 holds no video"},
        // Neither Windows' decoder nor Wine's reads 4:4:4: the format it lacks is named.
        {L"h264-444.mp4", "h264-444.mp4 holds H.264 High 4:4:4 video, which this computer has no decoder for"},
    };
    for (const Case& c : cases) {
        auto v = open_video_reader(dir / c.file, ReaderStreams::VideoOnly);
        ASSERT_FALSE(v) << to_utf8(c.file);
        EXPECT_EQ(v.error().chain.front(), c.words) << v.error().text();
        EXPECT_GE(v.error().chain.size(), 2u) << "the reader's own error is kept: " << v.error().text();
    }
}

TEST_F(MediaEnv, FixturesReadAsFfprobeSeesThem) {
    for (const Fixture& fx : kFixtures) {
        SCOPED_TRACE(path_utf8(fx.name));
        const fs::path file = fixture_file(fx.name);
        VideoReader v;
        const std::vector<DecodedFrame> frames = read_all(file, &v);
        EXPECT_EQ(v.width, fx.width);
        EXPECT_EQ(v.height, fx.height);
        EXPECT_EQ(v.stride, std::int32_t(fx.width * 4));
        EXPECT_EQ(v.frame_rate, 30u);

        const auto pts = ffprobe_csv_lines(read_text(ffprobe_pts_file(file)));
        ASSERT_FALSE(pts.empty());
        ASSERT_EQ(frames.size(), pts.size());
        // Wine's reader ignores the edit list that hides the B-frame delay: a fixed
        // offset of two frame periods there, none elsewhere.
        const std::int64_t offset = frames[0].timestamp - seconds_to_100ns(pts[0]);
        if (fx.b_frames) {
            EXPECT_TRUE(std::llabs(offset) <= 20 || std::llabs(offset - 2 * kPeriod30) <= 20) << offset;
        } else {
            EXPECT_LE(std::llabs(offset), 20);
        }
        for (std::size_t i = 0; i < frames.size(); ++i)
            EXPECT_LE(std::llabs(frames[i].timestamp - offset - seconds_to_100ns(pts[i])), 20) << i;

        auto duration = video_duration(v.reader.get());
        ASSERT_TRUE(duration);
        const auto probe = ffprobe_csv_lines(read_text(ffprobe_duration_file(file)));
        ASSERT_EQ(probe.size(), 1u);
        EXPECT_LE(std::llabs(*duration - seconds_to_100ns(probe[0])), kPeriod30) << *duration;

        // Colours within rounding of ffmpeg's own decode (the same frame: the first).
        const PixelDiff diff = compare_colour(frames[0].bytes, ffmpeg_first_frame(file), fx.width, fx.height);
        // Measured: means of 1.0 to 1.3 and a worst block of 16 (saturated colours clip
        // apart); a swapped channel or a wrong row stride is off by far more.
        EXPECT_LT(diff.mean, 2.0);
        EXPECT_LE(diff.worst, 24);

        const MediaStreams streams = find_media_streams(v.reader.get());
        EXPECT_EQ(streams.video_stream, 0u);
        EXPECT_EQ(streams.has_audio, fx.has_audio);
        if (fx.has_audio) {
            EXPECT_EQ(streams.audio_stream, 1u);
        }
    }
}

TEST_F(MediaEnv, AudioOpensAsSixteenBitPcmOrNotAtAll) {
    for (const Fixture& fx : kFixtures) {
        SCOPED_TRACE(path_utf8(fx.name));
        auto v = open_video_reader(fixture_file(fx.name), ReaderStreams::VideoAndAudio);
        ASSERT_TRUE(v) << v.error().text();
        ComPtr<IMFMediaType> audio;
        HRESULT hr = v->reader->GetCurrentMediaType(DWORD(MF_SOURCE_READER_FIRST_AUDIO_STREAM), audio.put());
        EXPECT_EQ(SUCCEEDED(hr), fx.has_audio);
        if (SUCCEEDED(hr)) {
            UINT32 bits = 0, block = 0, channels = 0;
            audio->GetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, &bits);
            audio->GetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, &block);
            audio->GetUINT32(MF_MT_AUDIO_NUM_CHANNELS, &channels);
            EXPECT_EQ(bits, 16u);
            EXPECT_EQ(block, channels * 2);
        }
        // Video still reads with audio selected.
        auto f = read_video_frame(v->reader.get(), v->width, v->height, v->stride);
        ASSERT_TRUE(f);
        EXPECT_TRUE(*f);
    }
}

TEST_F(MediaEnv, FilmstripAndScrubCache) {
    const fs::path file = fixture_file(L"h264-aac.mp4");
    VideoReader v;
    const std::vector<DecodedFrame> frames = read_all(file, &v);
    ASSERT_FALSE(frames.empty());

    auto strip = decode_filmstrip(file, 96, 48, {true, 160, 100});
    ASSERT_TRUE(strip) << strip.error().text();
    EXPECT_NEAR(double(strip->duration), 2e7, double(kPeriod30));
    // 320 x 240 at 48 high is 64 wide; 96 / 64 rounds up to 2, raised to 3.
    ASSERT_EQ(strip->filmstrip.size(), 3u);
    for (const FrameImage& t : strip->filmstrip) {
        EXPECT_EQ(t.width, 64u);
        EXPECT_EQ(t.height, 48u);
        ASSERT_EQ(t.bytes.size(), 64u * 48 * 4);
    }
    // Thumbnail 0 samples the first frame by nearest neighbour, alpha opaque.
    const FrameImage& t0 = strip->filmstrip[0];
    for (std::uint32_t y = 0; y < 48; y += 7)
        for (std::uint32_t x = 0; x < 64; x += 9) {
            const std::uint8_t* s = &frames[0].bytes[(std::size_t(y * 240 / 48) * 320 + x * 320 / 64) * 4];
            const std::uint8_t* d = &t0.bytes[(std::size_t(y) * 64 + x) * 4];
            EXPECT_EQ(std::memcmp(s, d, 3), 0) << x << "," << y;
            EXPECT_EQ(d[3], 255);
        }
    // Two seconds: 24 scrub frames planned, fitted into 160 x 100 as 133 x 100; the
    // last is planned at the very end, where the stream may already have ended.
    EXPECT_GE(strip->scrub_cache.size(), 23u);
    EXPECT_LE(strip->scrub_cache.size(), 24u);
    for (const FrameImage& f : strip->scrub_cache) {
        EXPECT_EQ(f.width, 133u);
        EXPECT_EQ(f.height, 100u);
        EXPECT_EQ(f.bytes.size(), 133u * 100 * 4);
    }

    auto wide = decode_filmstrip(file, 2000, 48, {});
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->filmstrip.size(), 24u);  // 31.25 lowered to 24
    EXPECT_TRUE(wide->scrub_cache.empty());
}

TEST(FilmstripPlan, PartsOfTheTable) {
    struct Thumb { std::uint32_t w, h, strip, thumb_h, width, count; };
    const Thumb thumbs[] = {{1920, 1080, 96, 48, 85, 3},   {1920, 1080, 2000, 48, 85, 24}, {1920, 1080, 10, 48, 85, 3},
                            {320, 240, 96, 48, 64, 3},     {320, 240, 640, 48, 64, 10},    {1, 1000, 96, 48, 2, 24},
                            {1080, 1920, 8, 72, 40, 3}};
    for (const Thumb& t : thumbs) {
        ThumbPlan p = filmstrip_thumb_plan(t.w, t.h, t.strip, t.thumb_h);
        EXPECT_EQ(p.width, t.width) << t.w << "x" << t.h << " " << t.strip;
        EXPECT_EQ(p.count, t.count) << t.w << "x" << t.h << " " << t.strip;
    }
    struct Count { std::int64_t duration; std::uint32_t n; };
    const Count counts[] = {{0, 24}, {-5, 24}, {100'000'000, 24}, {300'000'000, 60}, {1'200'000'000, 96},
                            {125'000'001, 26}, {INT64_MAX, 96}};
    for (const Count& c : counts) EXPECT_EQ(scrub_cache_frame_count(c.duration), c.n) << c.duration;

    EXPECT_EQ(scrub_cache_frame_size(1440, 900, {true, 1440, 900}, 96), (FrameSize{647, 404}));
    EXPECT_EQ(scrub_cache_frame_size(1440, 900, {true, 4000, 4000}, 96), (FrameSize{647, 404}));
    EXPECT_EQ(scrub_cache_frame_size(1440, 900, {true, 720, 450}, 24), (FrameSize{720, 450}));
    EXPECT_EQ(scrub_cache_frame_size(1920, 1080, {true, 0, 0}, 24), (FrameSize{2, 1}));  // the box is raised to 2
}

TEST(FilmstripPlan, FitIntoBoxAndFrameRates) {
    constexpr BoxSides as_given = BoxSides::AsGiven;
    struct Fit { std::uint32_t w, h, bw, bh; BoxSides sides; FrameSize out; };
    const Fit fits[] = {{320, 240, 160, 90, as_given, {120, 90}},     {320, 240, 1000, 1000, as_given, {320, 240}},
                        {1920, 1080, 960, 540, as_given, {960, 540}}, {1001, 601, 500, 500, as_given, {500, 300}},
                        {0, 0, 10, 10, as_given, {1, 1}},             {100, 100, 0, 0, as_given, {1, 1}},
                        {100, 100, 0, 0, BoxSides::AtLeastTwo, {2, 2}}};
    for (const Fit& f : fits) EXPECT_EQ(fit_into_box(f.w, f.h, f.bw, f.bh, f.sides), f.out) << f.w << "x" << f.h;
    struct Rate { std::uint32_t num, den, fps; };
    const Rate rates[] = {{30000, 1001, 30}, {0, 0, 30}, {240, 1, 120}, {1, 3, 1}, {0, 1, 1},
                          {60, 1, 60},       {119, 1, 119}, {120, 1, 120}, {25, 1, 25}, {5, 2, 3}};
    for (const Rate& r : rates) EXPECT_EQ(frame_rate_from_ratio(r.num, r.den), r.fps) << r.num << "/" << r.den;
}

TEST_F(MediaEnv, FramesAtPositionsAndTheFirstFrame) {
    const fs::path file = fixture_file(L"h264-aac.mp4");
    const std::vector<DecodedFrame> frames = read_all(file);
    ASSERT_GE(frames.size(), 31u);
    // Without B-frames the seek is exact: the frame at 1 s is frame 30.
    auto at = decode_frame_at(file, 30 * kPeriod30 + 10, 320, 240);
    ASSERT_TRUE(at) << at.error().text();
    ASSERT_EQ(at->width, 320u);
    ASSERT_EQ(at->height, 240u);
    RgbaImage expect = bgra_frame_to_rgba(frames[30].bytes, 320, 240);
    EXPECT_EQ(at->bytes, rgba_to_bgra_image(expect).bytes);
    // Fitted into a box; a negative position means the start.
    auto small = decode_frame_at(file, -50, 80, 80);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->width, 80u);
    EXPECT_EQ(small->height, 60u);
    auto past = decode_frame_at(file, 600'000'000, 80, 80);
    ASSERT_FALSE(past);
    EXPECT_TRUE(past.error().text() == "video has no frame at the requested position" ||
                past.error().has_context("seek preview frame"))
        << past.error().text();

    auto first = decode_first_frame(file, 160, 90);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->width, 120u);
    EXPECT_EQ(first->height, 90u);
    EXPECT_EQ(first->bytes.size(), 120u * 90 * 4);
    EXPECT_EQ(first->source_width, 320u);
    EXPECT_EQ(first->source_height, 240u);
    EXPECT_NEAR(double(first->duration), 2e7, double(kPeriod30));
    auto missing = decode_first_frame(fixture_dir() / L"missing.mp4", 160, 90);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain.front(), "open reader for " + path_utf8(fixture_dir() / L"missing.mp4"));

    // A frame the reader cannot read: the failure names the step before the system text.
    set_standin_read_failure_for_testing(0, E_INVALIDARG);
    auto unreadable = decode_first_frame(file, 160, 90);
    set_standin_read_failure_for_testing(std::nullopt);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().chain.front(), "read video frame") << unreadable.error().text();
    EXPECT_EQ(unreadable.error().code, std::uint32_t(E_INVALIDARG));
}

// Playback cancelled at once lets its reader go straight after the seek. Under Wine the
// media source went on seeking after the reader was gone, freed under it, and the process
// crashed (heap damage, GStreamer criticals); two threads doing it, as the editor's workers
// do, hit it within a few readers.
TEST_F(MediaEnv, ReadersReleasedRightAfterASeekLeaveNothingBehind) {
    const fs::path file = fixture_file(L"h264-aac.mp4");
    auto churn = [&] {
        start_media_foundation();
        for (int i = 0; i < 20; ++i) {
            auto reader = open_video_reader(file, ReaderStreams::VideoOnly);
            ASSERT_TRUE(reader) << reader.error().text();
            ASSERT_TRUE(seek_video(reader->reader.get(), std::int64_t(i) * 3 * kPeriod30));
        }
    };
    std::thread other(churn);
    churn();
    other.join();
    auto at = decode_frame_at(file, 30 * kPeriod30 + 10, 320, 240);
    ASSERT_TRUE(at) << at.error().text();
    EXPECT_EQ(at->width, 320u);
}

TEST_F(MediaEnv, FinishedFileCheck) {
    const fs::path dir = fresh_temp_dir("validate");
    EXPECT_TRUE(validate_finalized_video(fixture_file(L"h264-aac-bframes.mp4")));
    EXPECT_TRUE(validate_finalized_video(fixture_file(L"mjpeg-pcm.mov")));

    const std::string good = read_text(fixture_file(L"h264-aac.mp4"));
    ASSERT_GT(good.size(), 4096u);
    struct Cut { const wchar_t* name; std::size_t length; const char* text; bool decoded; };
    const Cut cuts[] = {
        {L"511.mp4", 511, "video is unexpectedly small (511 bytes)", false},
        {L"512.mp4", 512, nullptr, true},              // long enough: goes on to decoding
        {L"half.mp4", good.size() / 2, nullptr, true},  // cut before its index
    };
    for (const Cut& c : cuts) {
        write_text(dir / c.name, std::string_view(good).substr(0, c.length));
        auto r = validate_finalized_video(dir / c.name);
        ASSERT_FALSE(r) << path_utf8(c.name);
        if (c.text) {
            EXPECT_EQ(r.error().text(), c.text);
        }
        EXPECT_EQ(r.error().has_context("decode finalized video"), c.decoded) << r.error().text();
        EXPECT_FALSE(is_transient_playability_error(r.error())) << r.error().text();
    }

    // Sound only: no video to decode.
    std::string err;
    ASSERT_TRUE(ffmpeg("-f lavfi -i sine=sample_rate=48000 -t 1 -c:a aac " + sh_quote(host_path(dir / L"sound.mp4")), &err))
        << err;
    auto sound = validate_finalized_video(dir / L"sound.mp4");
    ASSERT_FALSE(sound);
    EXPECT_TRUE(sound.error().has_context("decode finalized video")) << sound.error().text();
    EXPECT_FALSE(is_transient_playability_error(sound.error())) << sound.error().text();

    auto missing = validate_finalized_video(dir / L"none.mp4");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain.front(), "read video metadata for " + path_utf8(dir / L"none.mp4"));
    EXPECT_TRUE(is_transient_playability_error(missing.error()));
}

namespace {

// A source reader that hands out one prepared frame buffer, for the row layouts real decoders may use.
class OneFrameReader final : public IMFSourceReader {
public:
    explicit OneFrameReader(std::vector<BYTE> bytes) : bytes_(std::move(bytes)) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetStreamSelection(DWORD, WINBOOL*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetStreamSelection(DWORD, WINBOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetNativeMediaType(DWORD, DWORD, IMFMediaType**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetCurrentMediaType(DWORD, IMFMediaType**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetCurrentMediaType(DWORD, DWORD*, IMFMediaType*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetCurrentPosition(REFGUID, REFPROPVARIANT) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE ReadSample(DWORD, DWORD, DWORD* actual, DWORD* flags, LONGLONG* ts, IMFSample** sample) override {
        *actual = 0;
        *ts = 777;
        *sample = nullptr;
        // A gap first, then the frame, then the end.
        if (calls_++ == 0) {
            *flags = MF_SOURCE_READERF_STREAMTICK;
            return S_OK;
        }
        if (calls_ > 2) {
            *flags = MF_SOURCE_READERF_ENDOFSTREAM;
            return S_OK;
        }
        *flags = 0;
        ComPtr<IMFMediaBuffer> buffer;
        MFCreateMemoryBuffer(static_cast<DWORD>(bytes_.size()), buffer.put());
        BYTE* data = nullptr;
        buffer->Lock(&data, nullptr, nullptr);
        std::memcpy(data, bytes_.data(), bytes_.size());
        buffer->Unlock();
        buffer->SetCurrentLength(static_cast<DWORD>(bytes_.size()));
        MFCreateSample(sample);
        (*sample)->AddBuffer(buffer.get());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Flush(DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetServiceForStream(DWORD, REFGUID, REFIID, void**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetPresentationAttribute(DWORD, REFGUID, PROPVARIANT*) override { return E_NOTIMPL; }

private:
    std::vector<BYTE> bytes_;
    int calls_ = 0;
};

}  // namespace

TEST_F(MediaEnv, RowLayoutsOfTheDecoder) {
    // 3 x 3 pixels in rows of 16 bytes (4 of padding); pixel bytes name their row.
    std::vector<BYTE> padded(16 * 2 + 12, 0xEE);
    for (int row = 0; row < 3; ++row)
        for (int i = 0; i < 12; ++i) padded[row * 16 + i] = BYTE(row * 16 + i);
    struct Case { std::int32_t stride; int first_row; };
    for (Case c : {Case{16, 0}, Case{-16, 2}}) {
        OneFrameReader reader(padded);
        auto f = read_video_frame(&reader, 3, 3, c.stride);
        ASSERT_TRUE(f);
        ASSERT_TRUE(*f);
        EXPECT_EQ((*f)->timestamp, 777);
        ASSERT_EQ((*f)->bytes.size(), 36u);
        for (int row = 0; row < 3; ++row) {
            const int src = c.stride > 0 ? row : 2 - row;
            for (int i = 0; i < 12; ++i) EXPECT_EQ((*f)->bytes[row * 12 + i], src * 16 + i) << c.stride;
        }
        auto end = read_video_frame(&reader, 3, 3, c.stride);
        ASSERT_TRUE(end);
        EXPECT_FALSE(*end);
    }
    // A buffer shorter than its rows: an error, never a read past it.
    OneFrameReader short_reader(std::vector<BYTE>(16 * 2 + 11));
    EXPECT_FALSE(read_video_frame(&short_reader, 3, 3, 16));
}

TEST(PixelJobs, ChannelSwaps) {
    const std::vector<std::uint8_t> bgra = {1, 2, 3, 4, 5, 6, 7, 8, 9};  // two pixels and a stray byte
    RgbaImage img = bgra_frame_to_rgba(bgra, 2, 2);
    EXPECT_EQ(img.pixels, (std::vector<std::uint8_t>{3, 2, 1, 4, 7, 6, 5, 8, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(rgba_to_bgra_cropped(img, 1, 5), (std::vector<std::uint8_t>{1, 2, 3, 4, 0, 0, 0, 0}));
    EXPECT_TRUE(rgba_to_bgra_cropped(img, 0, 5).empty());
    FrameImage back = rgba_to_bgra_image(img);
    EXPECT_EQ(back.width, 2u);
    EXPECT_EQ(back.bytes, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0}));
    auto again = bgra_bytes_to_rgba(back.bytes, 2, 2);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, img);
    EXPECT_FALSE(bgra_bytes_to_rgba(std::span(back.bytes).first(15), 2, 2));

    // A large frame goes through the pool in chunks; every pixel is swapped once.
    std::vector<std::uint8_t> big(1920 * 1080 * 4);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = std::uint8_t(i * 7);
    std::vector<std::uint8_t> swapped = big;
    swap_frame_red_blue(swapped);
    for (std::size_t i = 0; i < big.size(); i += 4) {
        ASSERT_EQ(swapped[i], big[i + 2]);
        ASSERT_EQ(swapped[i + 2], big[i]);
        ASSERT_EQ(swapped[i + 1], big[i + 1]);
        ASSERT_EQ(swapped[i + 3], big[i + 3]);
    }
    RgbaImage big_rgba = bgra_frame_to_rgba(big, 1920, 1080);
    EXPECT_EQ(big_rgba.pixels, swapped);

    // Source pixels wider than 4 bytes, and rows with padding.
    const std::vector<std::uint8_t> five = {1, 2, 3, 4, 99, 5, 6, 7, 8, 99};
    std::vector<std::uint8_t> dest(8);
    rgba_to_bgra_chunk(five, 5, dest);
    EXPECT_EQ(dest, (std::vector<std::uint8_t>{3, 2, 1, 4, 7, 6, 5, 8}));
    const std::vector<std::uint8_t> rows = {1, 2, 3, 4, 9, 9, 5, 6, 7, 8};
    rgba_to_bgra_rows(rows, 6, 1, 2, dest);
    EXPECT_EQ(dest, (std::vector<std::uint8_t>{3, 2, 1, 4, 7, 6, 5, 8}));
}

TEST(PixelJobs, CropRowsAndNormalizedCrops) {
    RgbaImage src(1001, 601);
    for (std::uint32_t y = 0; y < src.height; ++y)
        for (std::uint32_t x = 0; x < src.width; ++x) {
            std::uint8_t* p = src.at(x, y);
            p[0] = std::uint8_t(x);
            p[1] = std::uint8_t(x >> 8);
            p[2] = std::uint8_t(y);
            p[3] = std::uint8_t(y >> 8);
        }
    auto origin = [](const RgbaImage& img) {
        const std::uint8_t* p = img.at(0, 0);
        return std::pair<unsigned, unsigned>(p[0] | p[1] << 8, p[2] | p[3] << 8);
    };
    EXPECT_EQ(crop_image_normalized(src, {0, 0, 1, 1}, 1001, 601), src);
    RgbaImage c = crop_image_normalized(src, {0.1f, 0.1f, 0.5f, 0.5f}, 1001, 601);
    EXPECT_EQ(c.width, 500u);
    EXPECT_EQ(c.height, 300u);
    EXPECT_EQ(origin(c), (std::pair<unsigned, unsigned>(100, 60)));
    // The same crop on a half-size preview.
    RgbaImage half(500, 300);
    for (std::uint32_t y = 0; y < 300; ++y)
        for (std::uint32_t x = 0; x < 500; ++x) std::memcpy(half.at(x, y), src.at(x, y), 4);
    RgbaImage hc = crop_image_normalized(half, {0.1f, 0.1f, 0.5f, 0.5f}, 1001, 601);
    EXPECT_EQ(hc.width, 250u);
    EXPECT_EQ(hc.height, 150u);
    EXPECT_EQ(origin(hc), (std::pair<unsigned, unsigned>(50, 30)));
    // A crop hanging off the right edge is moved back inside; tiny crops stay 2 wide.
    RgbaImage edge = crop_image_normalized(src, {0.9f, 0.0f, 0.5f, 0.001f}, 1001, 601);
    EXPECT_EQ(edge.width, 500u);
    EXPECT_EQ(edge.height, 2u);
    EXPECT_EQ(origin(edge).first, 501u);
    // A reference below 2 pixels keeps the whole side.
    RgbaImage one(1, 4);
    EXPECT_EQ(crop_image_normalized(one, {0.5f, 0.5f, 0.5f, 0.5f}, 1, 4).width, 1u);

    std::vector<std::uint8_t> rows = copy_crop_rows(src.pixels, 1001, 100, 60, 3, 2);
    ASSERT_EQ(rows.size(), 24u);
    EXPECT_EQ(std::memcmp(rows.data(), src.at(100, 60), 12), 0);
    EXPECT_EQ(std::memcmp(rows.data() + 12, src.at(100, 61), 12), 0);
}

TEST_F(MediaEnv, DurationSwitchOfTheExe) {
    const fs::path file = fixture_file(L"h264-aac.mp4");
    auto first = decode_first_frame(file, 320, 180);
    ASSERT_TRUE(first);
    SetEnvironmentVariableA(MEDIA_STANDIN_ENV, "1");
    auto r = run_quillcast({"--duration-test", path_utf8(file)}, std::chrono::seconds(60));
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("duration_100ns: " + std::to_string(first->duration) + "\n"), std::string::npos) << r.output;
    auto usage = run_quillcast({"--duration-test"});
    EXPECT_EQ(usage.code, 1);
    EXPECT_NE(usage.output.find("--duration-test <mp4>"), std::string::npos) << usage.output;
    // Without the bridge Wine's decoder offers no RGB32: a clean error, no crash.
    SetEnvironmentVariableA(MEDIA_STANDIN_ENV, nullptr);
    auto bare = run_quillcast({"--duration-test", path_utf8(file)}, std::chrono::seconds(60));
    if (bare.code == 0) GTEST_SKIP() << "this system's decoder gives RGB32 itself";
    EXPECT_EQ(bare.code, 1);
    EXPECT_NE(bare.output.find("Error: h264-aac.mp4 holds H.264 High video, which this computer has no decoder for"),
              std::string::npos)
        << bare.output;
    EXPECT_NE(bare.output.find("0: set video decode type"), std::string::npos) << bare.output;
}


// Clips made by ffmpeg whose sound runs a little past the picture, as AAC (stereo and
// mono, with and without B-frames) and as PCM: the reader gives the whole sound track,
// to the end of its last frame, and its end is the sound ffmpeg decodes there.
TEST(SoundTrackEnd, TheReaderGivesTheSoundToTheEndOfTheTrack) {
    select_media_standin(true);
    start_media_foundation();
    const fs::path dir = fresh_temp_dir("sound-track-end");
    struct Case {
        const wchar_t* name;
        const char* ffmpeg_args;
        const char* seconds;  // of sound
        std::size_t channels;
    };
    const Case cases[] = {
        {L"aac-25.mp4",
         "-f lavfi -i testsrc2=size=160x120:rate=25:duration=2 -f lavfi -i sine=frequency=440:sample_rate=48000:duration=2.005 "
         "-ac 2 -c:v libx264 -preset veryfast -x264-params bframes=0:keyint=25 -pix_fmt yuv420p -c:a aac",
         "2.005", 2},
        {L"aac-30-bframes.mp4",
         "-f lavfi -i testsrc2=size=160x120:rate=30:duration=2 -f lavfi -i sine=frequency=300:sample_rate=48000:duration=2.5 "
         "-ac 1 -c:v libx264 -preset veryfast -x264-params bframes=2:keyint=30 -pix_fmt yuv420p -c:a aac",
         "2.5", 1},
        {L"pcm.mov",
         "-f lavfi -i testsrc2=size=160x120:rate=30:duration=1 -f lavfi -i sine=frequency=300:sample_rate=48000:duration=1.005 "
         "-ac 2 -c:v mjpeg -q:v 2 -pix_fmt yuvj420p -c:a pcm_s16le",
         "1.005", 2},
    };
    // The clips, then ffmpeg's decode of their sound: two host runs in all.
    std::vector<std::string> runs;
    std::vector<fs::path> files;
    for (const Case& c : cases) {
        files.push_back(dir / c.name);
        runs.push_back(std::string(c.ffmpeg_args) + " " + sh_quote(host_path(files.back())));
    }
    std::string err;
    ASSERT_TRUE(ffmpeg_each(runs, &err)) << err;
    const std::vector<std::vector<std::int16_t>> pcms = ffmpeg_pcms(files);
    ASSERT_EQ(pcms.size(), std::size(cases));
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(path_utf8(c.name));
        const fs::path& file = files[k];
        const RecordedSound got = read_recorded_sound(file);
        // As long as the track, and its last sample ends with the track.
        const std::int64_t length = seconds_to_100ns(c.seconds);
        EXPECT_EQ(got.values.size(), std::size_t(length * 48000 / 10'000'000) * c.channels);
        EXPECT_NEAR(double(got.end), double(length), 300.0);
        // The last 50 ms are the sound ffmpeg decodes there (ffmpeg's decode keeps the
        // encoder's padding after the end): within 1 % of its level, where the same
        // sound one sample off differs by 4 %.
        const std::vector<std::int16_t>& want = pcms[k];
        const std::size_t n = std::min(got.values.size(), want.size()), span = 2400 * c.channels;
        ASSERT_GT(n, span);
        double level = 0, difference = 0;
        for (std::size_t i = n - span; i < n; ++i) {
            level += std::abs(int(want[i]));
            difference += std::abs(int(got.values[i]) - int(want[i]));
        }
        EXPECT_LT(difference, level / 100);
    }
    clear_media_standin_selection();
}
