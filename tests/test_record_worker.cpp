// The recording worker: sizes, GIF sampling, letterbox, the black-frame test and the
// frame copies as plain functions; the frame loop on a virtual clock with scripted
// frames and sound (pacing, repeats, skips, the blank-window rule, GIF frames, the
// A/V bound over long recordings, failures); and the real worker under Wine with the
// capture, media and audio stand-ins.
#include "record_worker.h"

#include "partial.h"
#include "recdone.h"
#include "standin/audio_standin.h"
#include "standin/capture_standin.h"
#include "standin/media_standin.h"
#include "video_decode.h"

#include "../tools/fixtures/counter_pattern.h"
#include "../tools/fixtures/fixture_window.h"
#include "media_tools.h"
#include "recording_tools.h"
#include "resident_harness.h"
#include "support.h"

#include <gtest/gtest.h>

#include <mferror.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <thread>
#include <tuple>

using namespace qc;
using namespace qc::test;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t D30 = 333'333;
constexpr std::int64_t D60 = 166'666;
constexpr std::int64_t MS = TICKS_PER_MS;

// ---- Scripted seams ----

// Frames become ready at given virtual times; frame k (from 1) is painted B = k % 256,
// G = k / 256, R = 0x80, or black where `is_black` says so. `on_next` runs at every poll.
class ScriptedSource final : public RecordingFrameSource {
public:
    ScriptedSource(VirtualClock& clock, std::vector<std::int64_t> arrivals) : clock_(clock), arrivals_(std::move(arrivals)) {}

    // A frame is taken at its arrival time; what arrived by the poll's start is delivered
    // (`on_next` may move the clock on, as a slow read-back would), or with
    // `taken_after_on_next` what arrived by the time `on_next` returned (a slow grab).
    Result<std::optional<std::int64_t>> next(std::vector<std::uint8_t>& frame) override {
        ++polls;
        const std::int64_t polled_at = clock_.now();
        if (on_next) {
            auto r = on_next(polled_at);
            if (!r) return std::unexpected(r.error());
        }
        std::size_t newest = delivered_;
        const std::int64_t taken_by = taken_after_on_next ? clock_.now() : polled_at;
        while (newest < arrivals_.size() && arrivals_[newest] <= taken_by) ++newest;
        if (newest == delivered_) return std::nullopt;
        delivered_ = newest;
        const bool black = is_black && is_black(delivered_);
        for (std::size_t i = 0; i < frame.size(); i += 4) {
            frame[i] = black ? 0 : std::uint8_t(delivered_ % 256);
            frame[i + 1] = black ? 0 : std::uint8_t(delivered_ / 256);
            frame[i + 2] = black ? 0 : 0x80;
            frame[i + 3] = 0xFF;
        }
        return arrivals_[newest - 1];
    }

    std::function<Status(std::int64_t now)> on_next;
    std::function<bool(std::size_t frame)> is_black;
    bool taken_after_on_next = false;
    int polls = 0;

private:
    VirtualClock& clock_;
    std::vector<std::int64_t> arrivals_;
    std::size_t delivered_ = 0;
};

// Frames every `every` from `first` until `until`.
std::vector<std::int64_t> arrivals(std::int64_t first, std::int64_t every, std::int64_t until) {
    std::vector<std::int64_t> out;
    for (std::int64_t t = first; t <= until; t += every) out.push_back(t);
    return out;
}

struct VideoWrite {
    std::int64_t time, duration;
    int frame;  // the scripted frame number it shows
};

class RecordingSinkLog final : public RecordingSink {
public:
    Status write_video(std::span<const std::uint8_t> frame, std::int64_t time, std::int64_t duration) override {
        if (fail_video_at && video.size() + 1 == *fail_video_at) return fail_hr(E_FAIL, "video write");
        video.push_back({time, duration, frame.empty() ? 0 : frame[0] + frame[1] * 256});
        if (on_video) on_video();
        return {};
    }
    Result<std::int64_t> write_audio(std::span<const float> samples, std::int64_t time) override {
        ++audio_calls;
        if (fail_audio_at && std::size_t(audio_calls) == *fail_audio_at) {
            video_at_audio_failure = video.size();
            return fail_hr(fail_audio_with, "audio write");
        }
        EXPECT_GE(time, audio_end) << "audio written back in time";
        const std::uint64_t frames = samples.size() / channels;
        const std::int64_t d = std::int64_t(frames * TICKS_PER_SECOND / rate);
        audio_end = time + d;
        audio_frames += frames;
        const bool silent = std::all_of(samples.begin(), samples.end(), [](float v) { return v == 0.0f; });
        if (silent) ++silent_writes;
        if (keep_audio) audio.insert(audio.end(), samples.begin(), samples.end());
        if (on_audio_frame)
            for (std::uint64_t f = 0; f < frames; ++f)
                on_audio_frame(time + std::int64_t(f * TICKS_PER_SECOND / rate), &samples[f * channels]);
        return d;
    }
    Status finalize() override {
        ++finalized;
        if (fail_finalize) return fail_hr(E_FAIL, "finalize");
        return {};
    }

    std::vector<VideoWrite> video;
    std::optional<std::size_t> fail_video_at, fail_audio_at;
    HRESULT fail_audio_with = E_FAIL;
    std::size_t video_at_audio_failure = 0;  // pictures written when the sound's write failed
    bool fail_finalize = false;
    int finalized = 0;
    std::uint32_t rate = 48000, channels = 2;
    int audio_calls = 0;
    std::int64_t audio_end = 0;
    std::uint64_t audio_frames = 0;
    int silent_writes = 0;
    bool keep_audio = false;
    std::vector<float> audio;
    // Every written sample frame with its place on the track.
    std::function<void(std::int64_t at, const float* frame)> on_audio_frame;
    std::function<void()> on_video;  // after each video write
};

struct Loop {
    VirtualClock clock;
    RecordingShared shared{0};
    RecordingSinkLog sink;
    FrameLoopSetup setup;
    Loop() {
        setup.out_width = 8;
        setup.out_height = 6;
    }
    // Stops the recording once the virtual time reaches `at` (checked at every poll).
    std::function<Status(std::int64_t)> stop_at(std::int64_t at) {
        return [this, at](std::int64_t now) -> Status {
            if (now >= at) shared.stop.cancel();
            return {};
        };
    }
    // Sound from a float stereo device mixing at `mix_rate`, written in the format the recorder picks for it.
    void hear(AudioChannel& channel, std::uint32_t mix_rate = 48000) {
        setup.mix = MixFormat{mix_rate, 2, 32, 8, SampleKind::Float};
        setup.audio = audio_output_format(mix_rate, 2);
        setup.receiver = &channel.receiver;
    }
    WorkerOutcome run(ScriptedSource& source) { return run_frame_loop(setup, clock, source, sink, shared, shared.stop); }
};

std::vector<std::int64_t> indices_of(const std::vector<VideoWrite>& writes, std::int64_t d) {
    std::vector<std::int64_t> out;
    for (const auto& w : writes) {
        EXPECT_EQ(w.time % d, 0) << w.time;
        EXPECT_EQ(w.duration, d);
        out.push_back(w.time / d);
    }
    return out;
}

}  // namespace

// ---- Plain functions ----

TEST(RecordingStart, AFolderThatCannotTakeTheRecordingIsNamedWithTheReasonInWords) {
    const fs::path folder = L"C:\\Users\\me\\Videos\\Quillcast";
    const std::string at = path_utf8(folder);
    struct Case {
        Error error;
        bool creating;
        std::string words;  // empty: the error stays as it is
    };
    const Case cases[] = {
        {hresult_error(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), "create sink writer"), false,
         "The recording could not be written to the videos folder " + at + " (access is denied), so it could not start."},
        {hresult_error(HRESULT_FROM_WIN32(ERROR_DISK_FULL), "create sink writer"), false,
         "The disk holding the videos folder " + at + " is full, so the recording could not start."},
        {win32_error(ERROR_HANDLE_DISK_FULL, "create directory"), true,
         "The disk holding the videos folder " + at + " is full, so the recording could not start."},
        {win32_error(ERROR_ACCESS_DENIED, "create directory"), true,
         "The videos folder " + at + " could not be created (access is denied), so the recording could not start."},
        {win32_error(ERROR_WRITE_PROTECT, "create directory"), true,
         "The videos folder " + at + " could not be created (the disk is write-protected), so the recording could not start."},
        {win32_error(ERROR_ALREADY_EXISTS, "create directory"), true,
         "The videos folder " + at +
             " could not be created (a file stands where a folder should be), so the recording could not start."},
        // Not a question of the folder: no encoder, or a failure of the program's own.
        {hresult_error(REGDB_E_CLASSNOTREG, "create sink writer"), false, ""},
        {make_error("recorder worker panicked"), false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error.text());
        const Error named = videos_folder_start_error(c.error, folder, c.creating);
        if (c.words.empty()) {
            EXPECT_EQ(named.chain, c.error.chain);
            continue;
        }
        ASSERT_EQ(named.chain.size(), c.error.chain.size() + 1);
        EXPECT_EQ(named.chain.front(), c.words);
        // The system's error stays whole under the words.
        EXPECT_EQ(std::vector<std::string>(named.chain.begin() + 1, named.chain.end()), c.error.chain);
        EXPECT_EQ(named.code, c.error.code);
        EXPECT_EQ(named.source, c.error.source);
    }
}

TEST(RecordingSizes, PoolAndOutput) {
    struct Case {
        CaptureSize item;
        std::optional<CaptureSize> region;
        FrameSizes want;
    };
    const Case cases[] = {
        {{1001, 701}, std::nullopt, {1001, 701, 1000, 700}},
        {{1920, 1080}, CaptureSize{1, 1}, {1920, 1080, 2, 2}},
        {{1920, 1080}, CaptureSize{641, 481}, {1920, 1080, 640, 480}},
        {{1920, 1080}, CaptureSize{3, 5}, {1920, 1080, 2, 4}},
        {{0, -4}, std::nullopt, {2, 2, 2, 2}},
        {{2, 1}, std::nullopt, {2, 2, 2, 2}},
        {{3, 3}, std::nullopt, {3, 3, 2, 2}},
        {{1920, 1080}, CaptureSize{0, -3}, {1920, 1080, 2, 2}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(recording_frame_sizes(c.item, c.region), c.want) << c.item.width << "x" << c.item.height;
}

TEST(RecordingSizes, GifFramesAreAtMost480WideAndBoundedInArea) {
    struct Case {
        std::uint32_t w, h, gw, gh;
    };
    const Case cases[] = {
        {1000, 500, 480, 240}, {1366, 768, 480, 268}, {400, 300, 400, 300}, {640, 480, 480, 360},
        {480, 360, 480, 360},  {2, 2, 2, 2},          {4000, 100, 480, 12}, {1920, 1080, 480, 270},
        // Tall and narrow: the width alone would keep 200 x 2000 (1.6 MB a frame, 384 MB for 240).
        {200, 2000, 130, 1314}, {480, 480, 414, 414}, {1000, 1000, 414, 414},
    };
    for (const Case& c : cases) {
        const GifSize g = gif_frame_size(c.w, c.h);
        EXPECT_EQ(g.width, c.gw) << c.w << "x" << c.h;
        EXPECT_EQ(g.height, c.gh) << c.w << "x" << c.h;
        EXPECT_LE(std::uint64_t(g.width) * g.height, GIF_MAX_PIXELS);
    }
}

TEST(RecordingSizes, GifFramesSampleTheNearestPixelAsRgb) {
    // An 8 x 4 frame whose pixel (x, y) has B = x, G = y, R = 200, shrunk by half.
    std::vector<std::uint8_t> frame(8 * 4 * 4);
    for (std::uint32_t y = 0; y < 4; ++y)
        for (std::uint32_t x = 0; x < 8; ++x) {
            std::uint8_t* p = &frame[(y * 8 + x) * 4];
            p[0] = std::uint8_t(x);
            p[1] = std::uint8_t(y);
            p[2] = 200;
            p[3] = 0;
        }
    const GifSize size{4, 2, 0.5f};
    const GifFrame g = sample_gif_frame(frame, 8, 4, size);
    ASSERT_EQ(g.rgba.size(), 4u * 2 * 4);
    for (std::uint32_t y = 0; y < 2; ++y)
        for (std::uint32_t x = 0; x < 4; ++x) {
            const std::uint8_t* p = &g.rgba[(y * 4 + x) * 4];
            EXPECT_EQ(p[0], 200);
            EXPECT_EQ(p[1], y * 2);
            EXPECT_EQ(p[2], x * 2);
            EXPECT_EQ(p[3], 255);
        }
}

TEST(RecordingFrames, IsBlackFrame) {
    auto pixels = [](std::size_t n, std::uint8_t v) { return std::vector<std::uint8_t>(n * 4, v); };
    // 16 pixels: one sample, the first pixel.
    auto one_sample = pixels(16, 200);
    std::fill(one_sample.begin(), one_sample.begin() + 4, 0);
    EXPECT_TRUE(is_black_frame(one_sample));
    // 1,000 samples: 3 bright are too many, 2 are not.
    auto thousand = pixels(16'000, 4);
    for (int k = 0; k < 3; ++k) thousand[std::size_t(k) * 16 * 4 + 1] = 5;
    EXPECT_FALSE(is_black_frame(thousand));
    thousand[1] = 4;
    EXPECT_TRUE(is_black_frame(thousand));
    // Alpha does not count; an empty buffer is not black; a partial pixel is ignored.
    auto alpha = pixels(32, 0);
    for (std::size_t i = 3; i < alpha.size(); i += 4) alpha[i] = 255;
    EXPECT_TRUE(is_black_frame(alpha));
    EXPECT_FALSE(is_black_frame({}));
    EXPECT_FALSE(is_black_frame(std::vector<std::uint8_t>{0, 0, 0}));
}

TEST(RecordingFrames, LetterboxCentresTheFittedFrameOnOpaqueBlack) {
    // A 4 x 2 frame of one colour into 8 x 8: fitted to 8 x 4, rows 2..5.
    std::vector<std::uint8_t> source(4 * 2 * 4);
    for (std::size_t i = 0; i < source.size(); i += 4) {
        source[i] = 10;
        source[i + 1] = 20;
        source[i + 2] = 30;
        source[i + 3] = 0;
    }
    const auto out = letterbox_frame(source, 4, 2, 8, 8);
    ASSERT_EQ(out.size(), 8u * 8 * 4);
    for (std::uint32_t y = 0; y < 8; ++y)
        for (std::uint32_t x = 0; x < 8; ++x) {
            const std::uint8_t* p = &out[(y * 8 + x) * 4];
            const bool inside = y >= 2 && y < 6;
            EXPECT_EQ(p[0], inside ? 10 : 0) << x << "," << y;
            EXPECT_EQ(p[1], inside ? 20 : 0);
            EXPECT_EQ(p[2], inside ? 30 : 0);
            EXPECT_EQ(p[3], 255);
        }
    // A tall frame into a wide box: pillars left and right.
    const auto tall = letterbox_frame(std::vector<std::uint8_t>(2 * 6 * 4, 90), 2, 6, 10, 6);
    EXPECT_EQ(tall[(0 * 10 + 3) * 4], 0);
    EXPECT_EQ(tall[(0 * 10 + 4) * 4], 90);
    EXPECT_EQ(tall[(5 * 10 + 5) * 4], 90);
    EXPECT_EQ(tall[(5 * 10 + 6) * 4], 0);
}

namespace {

// A texture of w x h whose pixel (x, y) is B = x, G = y, R = 7, A = 255, with padded rows.
struct Texture {
    std::uint32_t w, h, pitch;
    std::vector<std::uint8_t> bytes;
    Texture(std::uint32_t w, std::uint32_t h) : w(w), h(h), pitch(w * 4 + 12), bytes(std::size_t(pitch) * h, 0xEE) {
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x) {
                std::uint8_t* p = &bytes[y * pitch + x * 4];
                p[0] = std::uint8_t(x);
                p[1] = std::uint8_t(y);
                p[2] = 7;
                p[3] = 255;
            }
    }
    MappedFrame mapped() const { return {bytes.data(), pitch, w, h}; }
};

}  // namespace

TEST(RecordingFrames, RegionCopiesAreClampedToTheTexture) {
    const Texture t(10, 6);
    std::vector<std::uint8_t> out;
    // Inside: rows 1..2, columns 3..6.
    copy_region_frame(t.mapped(), 3, 1, 4, 2, out);
    ASSERT_EQ(out.size(), 4u * 2 * 4);
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(out[1], 1);
    EXPECT_EQ(out[(1 * 4 + 3) * 4], 6);
    EXPECT_EQ(out[(1 * 4 + 3) * 4 + 1], 2);
    // Past the right edge stays black, past the bottom repeats the last row.
    copy_region_frame(t.mapped(), 8, 4, 4, 4, out);
    for (std::uint32_t y = 0; y < 4; ++y) {
        EXPECT_EQ(out[(y * 4 + 0) * 4], 8);
        EXPECT_EQ(out[(y * 4 + 1) * 4 + 1], std::min<std::uint32_t>(4 + y, 5));
        EXPECT_EQ(out[(y * 4 + 2) * 4 + 2], 0) << y;
        EXPECT_EQ(out[(y * 4 + 3) * 4 + 3], 0);
    }
    // Left beyond the texture: all black. Negative corners count from 0.
    copy_region_frame(t.mapped(), 12, 0, 2, 2, out);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; }));
    copy_region_frame(t.mapped(), -5, -2, 2, 2, out);
    EXPECT_EQ(out[(1 * 2 + 1) * 4], 1);
    EXPECT_EQ(out[(1 * 2 + 1) * 4 + 1], 1);
}

TEST(RecordingFrames, WindowCopiesCutAPixelOrLetterbox) {
    std::vector<std::uint8_t> out;
    // 11 x 7 into 10 x 6: the odd column and row go.
    const Texture odd(11, 7);
    copy_window_frame(odd.mapped(), 10, 6, out);
    ASSERT_EQ(out.size(), 10u * 6 * 4);
    EXPECT_EQ(out[(5 * 10 + 9) * 4], 9);
    EXPECT_EQ(out[(5 * 10 + 9) * 4 + 1], 5);
    // A window that grew: scaled into the output, centred on black.
    const Texture grown(20, 6);
    copy_window_frame(grown.mapped(), 10, 6, out);
    ASSERT_EQ(out.size(), 10u * 6 * 4);
    EXPECT_EQ(out[3], 255);
    EXPECT_EQ(out[2], 0);                    // the black band above
    EXPECT_EQ(out[(3 * 10 + 5) * 4 + 2], 7);  // the picture in the middle
}

// ---- The frame loop on a virtual clock ----

TEST(FrameLoop, OneSampleAtEveryIndexTimesThePeriod) {
    for (std::uint32_t fps : {30u, 60u}) {
        SCOPED_TRACE(fps);
        Loop loop;
        loop.setup.fps = fps;
        ScriptedSource source(loop.clock, arrivals(0, 5 * MS, 2000 * MS));
        source.on_next = loop.stop_at(1000 * MS);
        const WorkerOutcome outcome = loop.run(source);
        const std::int64_t d = fps == 60 ? D60 : D30;
        const auto idx = indices_of(loop.sink.video, d);
        ASSERT_GE(idx.size(), std::size_t(fps));
        for (std::size_t k = 0; k < idx.size(); ++k) EXPECT_EQ(idx[k], std::int64_t(k));
        EXPECT_EQ(loop.shared.frames.load(), idx.size());
        EXPECT_TRUE(outcome.finalized);
        EXPECT_EQ(loop.sink.finalized, 1);
        EXPECT_FALSE(loop.shared.error());
        EXPECT_EQ(RECORDING_LOOP_STARTED.load(), 1);
    }
}

TEST(FrameLoop, ThePreviousFrameIsRepeatedWhenNoneArrived) {
    Loop loop;
    ScriptedSource source(loop.clock, {0, 500 * MS});
    source.on_next = loop.stop_at(800 * MS);
    loop.run(source);
    const auto idx = indices_of(loop.sink.video, D30);
    ASSERT_GE(idx.size(), 24u);
    for (std::size_t k = 0; k < idx.size(); ++k) {
        EXPECT_EQ(idx[k], std::int64_t(k));
        EXPECT_EQ(loop.sink.video[k].frame, k < 15 ? 1 : 2) << k;
    }
}

TEST(FrameLoop, TheFirstSampleIsAtTheIndexItsFrameArrivedAt) {
    Loop loop;
    ScriptedSource source(loop.clock, arrivals(250 * MS, 10 * MS, 1000 * MS));
    source.on_next = loop.stop_at(600 * MS);
    loop.run(source);
    const auto idx = indices_of(loop.sink.video, D30);
    ASSERT_FALSE(idx.empty());
    EXPECT_EQ(idx.front(), 7);  // 250 ms is inside period 7
    for (std::size_t k = 1; k < idx.size(); ++k) EXPECT_EQ(idx[k], idx[k - 1] + 1);
}

TEST(FrameLoop, TheRecordingsClockStartsAtTheFirstWrittenFrame) {
    // Under load the first frame comes seconds after the start: the pill's time and the
    // reported length count what was recorded, not the wait for it.
    Loop loop;
    ScriptedSource source(loop.clock, arrivals(3500 * MS, 10 * MS, 20'000 * MS));
    source.on_next = [&](std::int64_t now) -> Status {
        if (now < 3500 * MS) {
            EXPECT_EQ(loop.shared.seconds_recorded(now), 0u);
        }
        if (now >= 10'000 * MS) loop.shared.stop.cancel();
        return {};
    };
    loop.run(source);
    ASSERT_FALSE(loop.sink.video.empty());
    EXPECT_EQ(loop.shared.first_frame_at.load(), 3500 * MS);
    EXPECT_EQ(loop.shared.seconds_recorded(10'000 * MS), 6u);
}

TEST(FrameLoop, ASlowPassSkipsIndicesAndNeverWritesOneTwice) {
    Loop loop;
    ScriptedSource source(loop.clock, arrivals(0, 5 * MS, 2000 * MS));
    source.on_next = [&](std::int64_t now) -> Status {
        if (source.polls == 11) loop.clock.advance(100 * MS);  // a slow read-back of frame 10
        if (now >= 1000 * MS) loop.shared.stop.cancel();
        return {};
    };
    loop.run(source);
    const auto idx = indices_of(loop.sink.video, D30);
    ASSERT_GT(idx.size(), 12u);
    for (std::size_t k = 1; k < idx.size(); ++k) EXPECT_GT(idx[k], idx[k - 1]);
    EXPECT_EQ(idx[10], 10);
    // The pass after the slow one (434 ms) takes the frame that arrived at 430 ms: it
    // stands in period 12, when its pixels were taken; period 11 went by.
    EXPECT_EQ(idx[11], 12);
    EXPECT_EQ(idx[12], 13);
}

TEST(FrameLoop, TheVideoLastsUntilTheStopWhenTheLastPassWasSlow) {
    // The stop comes during a pass that takes 400 ms: the last picture stands until then.
    Loop loop;
    ScriptedSource source(loop.clock, arrivals(0, 5 * MS, 3000 * MS));
    source.on_next = [&](std::int64_t now) -> Status {
        if (now >= 1000 * MS) {
            loop.clock.advance(400 * MS);
            loop.shared.stop.cancel();
        }
        return {};
    };
    loop.run(source);
    const auto idx = indices_of(loop.sink.video, D30);
    ASSERT_GE(idx.size(), 2u);
    EXPECT_EQ(idx[idx.size() - 2], 30);  // the slow pass's frame, taken at 1000 ms
    EXPECT_EQ(idx.back(), 42);           // 1400 ms: the stop
    EXPECT_EQ(loop.sink.video.back().frame, loop.sink.video[idx.size() - 2].frame);
    EXPECT_EQ(loop.shared.frames.load(), idx.size());
}

TEST(FrameLoop, ANewFrameStandsAtThePeriodItsPixelsWereTakenIn) {
    // A source that reads the pixels 70 ms into its poll (a grab that waits for the
    // screen): each frame is written at the period it was taken in, not the one its pass
    // began in, and never before the period after the last written one.
    Loop loop;
    ScriptedSource source(loop.clock, arrivals(0, 5 * MS, 2000 * MS));
    source.taken_after_on_next = true;
    source.on_next = [&](std::int64_t now) -> Status {
        loop.clock.advance(70 * MS);
        if (now >= 1000 * MS) loop.shared.stop.cancel();
        return {};
    };
    loop.run(source);
    ASSERT_GT(loop.sink.video.size(), 8u);
    for (std::size_t k = 1; k < loop.sink.video.size(); ++k) {
        const VideoWrite& w = loop.sink.video[k];
        // Frame k arrived at 5 ms x (k - 1); it shows at the period holding that time.
        const std::int64_t taken = (w.frame - 1) * 5 * MS;
        EXPECT_EQ(w.time / D30, std::max(taken / D30, loop.sink.video[k - 1].time / D30 + 1)) << k;
    }
}

TEST(FrameLoop, StoppedBeforeTheFirstFrameFailsWithNoFramesCaptured) {
    Loop loop;
    ScriptedSource source(loop.clock, {});
    source.on_next = loop.stop_at(100 * MS);
    const WorkerOutcome outcome = loop.run(source);
    EXPECT_EQ(loop.shared.error().value_or(Error{}).text(), std::string(NO_FRAMES_ERROR));
    EXPECT_TRUE(loop.sink.video.empty());
    EXPECT_FALSE(outcome.finalized);
    EXPECT_GT(source.polls, 40);  // polled every 2 ms while waiting

    Loop refused;
    refused.sink.fail_finalize = true;
    ScriptedSource none(refused.clock, {});
    none.on_next = refused.stop_at(10 * MS);
    refused.run(none);
    EXPECT_EQ(refused.shared.error().value_or(Error{}).text().rfind("finalize mp4: ", 0), 0u) << refused.shared.error().value_or(Error{}).text();
}

TEST(FrameLoop, ABlankWindowFailsAfterThreeSecondsOfBlackFrames) {
    struct Case {
        std::uint32_t fps;
        bool window;
        std::size_t bright_frame;  // the one frame that is not black (0: none)
        bool single_frame;         // one black frame, then nothing new: repeats count
        std::optional<std::size_t> fails_writing;  // frames written when it fails
    };
    const Case cases[] = {
        {30, true, 0, false, 89},   {60, true, 0, false, 179}, {30, true, 0, true, 89},
        {30, true, 50, false, {}},  {30, true, 1, false, {}},  {30, true, 89, false, {}},
        {30, true, 91, false, 89},  {30, false, 0, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.fps) + (c.window ? " window" : " region") + ", bright frame " +
                     std::to_string(c.bright_frame) + (c.single_frame ? ", one frame" : ""));
        Loop loop;
        loop.setup.fps = c.fps;
        loop.setup.check_blank = c.window;
        const std::int64_t d = c.fps == 60 ? D60 : D30;
        // One new frame at every period, so frame k is the k-th written.
        ScriptedSource source(loop.clock, c.single_frame ? std::vector<std::int64_t>{0} : arrivals(0, d, 9 * TICKS_PER_SECOND));
        source.is_black = [&](std::size_t k) { return k != c.bright_frame; };
        source.on_next = loop.stop_at(5 * TICKS_PER_SECOND);
        const WorkerOutcome outcome = loop.run(source);
        if (c.fails_writing) {
            EXPECT_EQ(loop.shared.error().value_or(Error{}).text(), std::string(BLANK_WINDOW_ERROR));
            EXPECT_EQ(loop.sink.video.size(), *c.fails_writing);
            EXPECT_TRUE(loop.shared.stop.cancelled());
            // Three seconds of black are not worth keeping.
            EXPECT_FALSE(outcome.finalized);
            EXPECT_EQ(loop.sink.finalized, 0);
        } else {
            EXPECT_FALSE(loop.shared.error());
            EXPECT_TRUE(outcome.finalized);
            EXPECT_GE(loop.sink.video.size(), std::size_t(c.fps) * 5);
        }
    }
}

TEST(FrameLoop, GifFramesEveryThirdOrSixthUpTo240) {
    struct Case {
        std::uint32_t fps;
        std::int64_t stop_ms;
        std::size_t gifs;
        std::uint32_t step;
    };
    for (const Case c : {Case{30, 2000, 20, 3}, Case{60, 2000, 20, 6}, Case{30, 30000, 240, 3}}) {
        SCOPED_TRACE(std::to_string(c.fps) + " fps, " + std::to_string(c.stop_ms) + " ms");
        Loop loop;
        loop.setup.fps = c.fps;
        loop.setup.gif = true;
        ScriptedSource source(loop.clock, arrivals(0, 2 * MS, c.stop_ms * MS + 100 * MS));
        const std::int64_t d = c.fps == 60 ? D60 : D30;
        source.on_next = [&](std::int64_t now) -> Status {
            // The last period written is the one that ends at stop_ms.
            if (now + d >= c.stop_ms * MS) loop.shared.stop.cancel();
            return {};
        };
        WorkerOutcome outcome = loop.run(source);
        ASSERT_TRUE(outcome.finalized);
        EXPECT_EQ(outcome.gif_frames.size(), c.gifs);
        for (std::size_t g = 0; g < outcome.gif_frames.size(); ++g) {
            const GifFrame& f = outcome.gif_frames[g];
            ASSERT_EQ(f.width, 8u);
            ASSERT_EQ(f.height, 6u);
            // The sampled frame's number: its B byte is now the third, G stays second.
            const int shown = f.rgba[2] + f.rgba[1] * 256;
            EXPECT_EQ(shown, loop.sink.video[g * c.step].frame) << g;
            EXPECT_EQ(f.rgba[3], 255);
        }
    }
    // Without the flag, none.
    Loop plain;
    ScriptedSource source(plain.clock, arrivals(0, 5 * MS, 1000 * MS));
    source.on_next = plain.stop_at(500 * MS);
    EXPECT_TRUE(plain.run(source).gif_frames.empty());
}

TEST(FrameLoop, TheGifKeepsTheRecordingsPaceWhenFramesAreSkipped) {
    // Five seconds in which the pictures come slowly and passes are slow at times: the
    // GIF still has one frame per 100 ms, each the frame on screen at its time.
    struct Case {
        const char* name;
        std::int64_t every;   // a new frame this often
        std::int64_t stall;   // every 7th pass takes this long
    };
    for (const Case c : {Case{"3 frames a second", 300 * MS, 0}, Case{"10 a second, stalls", 100 * MS, 450 * MS},
                         Case{"full rate", 5 * MS, 0}}) {
        SCOPED_TRACE(c.name);
        Loop loop;
        loop.setup.gif = true;
        ScriptedSource source(loop.clock, arrivals(0, c.every, 6 * TICKS_PER_SECOND));
        source.on_next = [&](std::int64_t now) -> Status {
            if (c.stall && source.polls % 7 == 0) loop.clock.advance(c.stall);
            if (now + D30 >= 5 * TICKS_PER_SECOND) loop.shared.stop.cancel();
            return {};
        };
        const WorkerOutcome outcome = loop.run(source);
        ASSERT_TRUE(outcome.finalized);
        const auto& video = loop.sink.video;
        const std::int64_t length = video.back().time + D30 - video.front().time;
        EXPECT_NEAR(double(length), 5e7, double(D30) + (c.stall ? c.stall : 0));
        // 10 cs a frame: the GIF lasts as long as the recording, to a frame.
        EXPECT_NEAR(double(outcome.gif_frames.size()) * GIF_FRAME_INTERVAL, double(length), double(GIF_FRAME_INTERVAL));
        for (std::size_t g = 0; g < outcome.gif_frames.size(); ++g) {
            const std::int64_t at = video.front().time + std::int64_t(g) * GIF_FRAME_INTERVAL;
            auto on_screen = std::upper_bound(video.begin(), video.end(), at,
                                              [](std::int64_t t, const VideoWrite& w) { return t < w.time; });
            ASSERT_NE(on_screen, video.begin());
            const GifFrame& f = outcome.gif_frames[g];
            EXPECT_EQ(f.rgba[2] + f.rgba[1] * 256, std::prev(on_screen)->frame) << g;
        }
    }
}

TEST(FrameLoop, AFailureAfterFramesWereWrittenKeepsThemInAFinalisedFile) {
    // A failed read-back of frame 10.
    Loop read_back;
    read_back.setup.gif = true;
    ScriptedSource source(read_back.clock, arrivals(0, 5 * MS, 5000 * MS));
    source.on_next = [&](std::int64_t) -> Status {
        if (source.polls == 11) return fail_hr(DXGI_ERROR_DEVICE_REMOVED, "map staging texture");
        return {};
    };
    WorkerOutcome outcome = read_back.run(source);
    ASSERT_TRUE(read_back.shared.error());
    EXPECT_EQ(read_back.shared.error()->text().rfind("map staging texture: ", 0), 0u);
    EXPECT_TRUE(read_back.shared.stop.cancelled());
    EXPECT_EQ(read_back.sink.video.size(), 10u);
    EXPECT_EQ(read_back.sink.finalized, 1);
    EXPECT_TRUE(outcome.finalized);
    EXPECT_EQ(outcome.gif_frames.size(), 4u);

    // One failed sample write, far into the recording.
    Loop write;
    write.sink.fail_video_at = 40;
    ScriptedSource frames(write.clock, arrivals(0, 5 * MS, 5000 * MS));
    outcome = write.run(frames);
    EXPECT_EQ(write.shared.error()->text().rfind("video write: ", 0), 0u);
    EXPECT_EQ(write.sink.video.size(), 39u);
    EXPECT_TRUE(outcome.finalized);

    // Nothing written yet: nothing to keep.
    Loop early;
    ScriptedSource first(early.clock, arrivals(0, 5 * MS, 5000 * MS));
    first.on_next = [](std::int64_t) -> Status { return fail_hr(E_FAIL, "frame texture"); };
    outcome = early.run(first);
    EXPECT_TRUE(early.shared.error());
    EXPECT_EQ(early.sink.finalized, 0);
    EXPECT_FALSE(outcome.finalized);

    // A finalisation that fails as well leaves nothing kept.
    Loop both;
    both.sink.fail_finalize = true;
    both.sink.fail_video_at = 5;
    ScriptedSource more(both.clock, arrivals(0, 5 * MS, 5000 * MS));
    outcome = both.run(more);
    EXPECT_EQ(both.shared.error()->text().rfind("video write: ", 0), 0u);
    EXPECT_FALSE(outcome.finalized);
}

namespace {

// A sound device simulated on the virtual clock: 10 ms packets of interleaved floats
// at `rate` × `speed` frames per second, sent to the worker's channel at every poll, or
// in bursts (everything due once every `burst`, losing the oldest past `buffer_frames`,
// as a device's buffer does). Sample frame k carries k + 1 in two 16-bit halves
// (channel 0 the low, channel 1 the high one), so that the track tells where each
// delivered frame went; silence is 0.
struct SimulatedDevice {
    AudioSender sender;
    std::uint32_t rate = 48000;
    std::uint16_t channels = 2;
    double speed = 1.0;
    std::optional<std::int64_t> silent_from;  // takes nothing from then on ...
    std::optional<std::int64_t> silent_until;  // ... until then
    std::optional<std::int64_t> burst;
    std::uint64_t buffer_frames = 0;  // 0: no limit
    // Late: half way through every `late_every` it holds its sound back for up to
    // `late_hold`, then hands it over at twice real time until it has caught up (a busy
    // machine).
    std::optional<std::int64_t> late_every, late_hold;
    bool stamped = false;  // each packet says where it lies and when it was taken
    bool stamped_on_delivery = false;  // ... but the time it gives is when it was handed over
    std::int64_t begins = 0;  // its stream starts then: its positions count from there
    std::uint64_t produced = 0;  // frames the device has taken: delivered, lost or not taken at all
    std::uint64_t delivered = 0;
    // For a stretch it hands its sound over this much late (a starved driver thread).
    std::optional<std::int64_t> delivery_late_from, delivery_late_until;
    std::int64_t delivery_late_by = 0;

    static float low(std::uint64_t k) { return float(((k + 1) & 0xFFFF) + 1); }
    static float high(std::uint64_t k) { return float(((k + 1) >> 16) + 1); }
    static std::optional<std::uint64_t> frame_of(const float* f) {
        if (f[0] == 0.0f) return std::nullopt;
        return ((std::uint64_t(f[1]) - 1) << 16 | (std::uint64_t(f[0]) - 1)) - 1;
    }
    // When frame k was taken, on the virtual clock.
    std::int64_t taken_at(std::uint64_t k) const {
        return begins + std::int64_t(double(k) * TICKS_PER_SECOND / (rate * speed));
    }

    void deliver(std::int64_t now) {
        if (now < begins) return;
        const std::int64_t since = now - begins;
        std::int64_t visible = burst ? since / *burst * *burst : since;
        if (late_every && late_hold) {
            // On time for the first half of each period, then held back and caught up.
            const std::int64_t phase = since % *late_every - *late_every / 2;
            visible = since - (phase < 0 ? 0 : phase < *late_hold ? phase : phase < 2 * *late_hold ? 2 * *late_hold - phase : 0);
        }
        if (delivery_late_from && now >= *delivery_late_from && now < delivery_late_until.value_or(now + 1))
            visible = std::max<std::int64_t>(visible - delivery_late_by, 0);
        const auto due = std::uint64_t(double(visible) * speed * rate / double(TICKS_PER_SECOND));
        if (silent_from && now >= *silent_from && (!silent_until || now < *silent_until)) {
            produced = std::max(produced, due);
            return;
        }
        if (buffer_frames && due > produced + buffer_frames) produced = due - buffer_frames;
        const std::uint64_t packet = rate / 100;
        while (produced + packet <= due) {
            std::vector<float> samples(packet * channels);
            for (std::uint64_t f = 0; f < packet; ++f) {
                samples[f * channels] = low(produced + f);
                samples[f * channels + 1] = high(produced + f);
            }
            AudioStamp stamp;
            if (stamped) stamp = AudioStamp{produced, stamped_on_delivery ? now : taken_at(produced)};
            produced += packet;
            delivered += packet;
            sender.send(std::move(samples), stamp);
        }
    }
};

struct SyncRun {
    std::int64_t worst_behind = 0, worst_ahead = 0;  // of the audio clock against the video's
    int passes = 0, silent_writes = 0;
    std::uint64_t audio_frames = 0, produced = 0, delivered = 0;
    std::int64_t video_end = 0, audio_end = 0;
    // Where the delivered frames went (same rates only): how many are on the track, how
    // many came out of order, how far each lies from the time it was taken, and how many
    // lie more than the bound away (the resampler holds one frame back for the next
    // batch: after a gap that one frame stands alone in front of it).
    std::uint64_t placed = 0, out_of_order = 0, misplaced = 0;
    std::int64_t earliest = 0, latest = 0;
    // Between two delivered frames on the track: the longest silence put in and the most
    // frames left out at once, and all the silence put in.
    std::uint64_t longest_inner_silence = 0, longest_inner_cut = 0, inner_silence = 0;
    // The most silence put in, and the most frames left out, within any 100 ms of delivered sound.
    std::uint64_t inner_silence_per_100ms = 0, inner_cut_per_100ms = 0;
};

struct DeviceSetup {
    double speed = 1.0;
    std::uint32_t mix_rate = 48000;
    std::optional<std::int64_t> silent_from, silent_until, burst;
    std::uint64_t buffer_frames = 0;
    std::optional<std::int64_t> late_every, late_hold;
    bool stamped = false, stamped_on_delivery = false;
    std::int64_t begins = 0;
    std::int64_t busy_until = 0;  // until then each frame takes 130 ms to write (a loaded machine)
    std::optional<std::int64_t> delivery_late_from, delivery_late_until;
    std::int64_t delivery_late_by = 0;
};

// A recording of `seconds` with a simulated device; after every pass the audio clock is
// compared with the video clock of that pass.
SyncRun run_with_device(const DeviceSetup& dev, std::int64_t seconds) {
    Loop loop;
    AudioChannel channel = make_audio_channel();
    SimulatedDevice device{std::move(channel.sender), dev.mix_rate, 2, dev.speed, dev.silent_from, dev.silent_until,
                           dev.burst, dev.buffer_frames, dev.late_every, dev.late_hold, dev.stamped,
                           dev.stamped_on_delivery, dev.begins};
    device.delivery_late_from = dev.delivery_late_from;
    device.delivery_late_until = dev.delivery_late_until;
    device.delivery_late_by = dev.delivery_late_by;
    loop.hear(channel, dev.mix_rate);
    loop.sink.rate = loop.setup.audio->sample_rate;
    SyncRun run;
    std::optional<std::uint64_t> last_frame;
    std::uint64_t silent_since_last = 0;
    std::deque<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> mends;
    if (loop.sink.rate == dev.mix_rate) {
        loop.sink.on_audio_frame = [&](std::int64_t at, const float* f) {
            const auto k = SimulatedDevice::frame_of(f);
            if (!k) {
                ++silent_since_last;
                return;
            }
            ++run.placed;
            if (last_frame && *k <= *last_frame) ++run.out_of_order;
            if (last_frame && *k > *last_frame) {
                const std::uint64_t cut = *k - *last_frame - 1;
                run.longest_inner_silence = std::max(run.longest_inner_silence, silent_since_last);
                run.longest_inner_cut = std::max(run.longest_inner_cut, cut);
                run.inner_silence += silent_since_last;
                // (frame, silence put in, frames cut) over the last 100 ms of sound
                if (silent_since_last > 0 || cut > 0) mends.push_back({*k, silent_since_last, cut});
                while (!mends.empty() && std::get<0>(mends.front()) + dev.mix_rate / 10 < *k) mends.pop_front();
                std::uint64_t in = 0, out = 0;
                for (const auto& m : mends) {
                    in += std::get<1>(m);
                    out += std::get<2>(m);
                }
                run.inner_silence_per_100ms = std::max(run.inner_silence_per_100ms, in);
                run.inner_cut_per_100ms = std::max(run.inner_cut_per_100ms, out);
            }
            silent_since_last = 0;
            last_frame = k;
            const std::int64_t off = at - device.taken_at(*k);
            if (std::llabs(off) > AV_SYNC_BOUND) {
                ++run.misplaced;
                return;
            }
            run.earliest = std::min(run.earliest, off);
            run.latest = std::max(run.latest, off);
        };
    }
    std::int64_t previous_poll = -1;
    std::size_t checked = 0;
    // Writing a frame takes long on a loaded machine, and the device hands over its
    // sound meanwhile.
    loop.sink.on_video = [&] {
        if (loop.clock.now() >= dev.busy_until) return;
        loop.clock.advance(130 * MS);
        device.deliver(loop.clock.now());
    };
    ScriptedSource source(loop.clock, arrivals(0, 20 * MS, seconds * TICKS_PER_SECOND + TICKS_PER_SECOND));
    source.on_next = [&](std::int64_t now) -> Status {
        // The pass before this one is over: hold its audio clock against its video clock.
        if (loop.sink.video.size() > checked && previous_poll >= 0) {
            const std::int64_t video = loop.sink.video.back().time;
            run.worst_behind = std::max(run.worst_behind, video - loop.sink.audio_end);
            run.worst_ahead = std::max(run.worst_ahead, loop.sink.audio_end - previous_poll);
            ++run.passes;
            checked = loop.sink.video.size();
        }
        previous_poll = now;
        device.deliver(now);
        if (now >= seconds * TICKS_PER_SECOND) loop.shared.stop.cancel();
        return {};
    };
    const WorkerOutcome outcome = loop.run(source);
    EXPECT_TRUE(outcome.finalized);
    run.silent_writes = loop.sink.silent_writes;
    run.audio_frames = loop.sink.audio_frames;
    run.produced = device.produced;
    run.delivered = device.delivered;
    run.video_end = loop.sink.video.back().time + D30;
    run.audio_end = loop.sink.audio_end;
    return run;
}

}  // namespace

TEST(FrameLoop, SoundStaysWithinSixtyMillisecondsOfThePictureOverLongRecordings) {
    struct Case {
        const char* name;
        double speed;
        std::uint32_t mix_rate;
    };
    // Ten minutes each: a device 0.5 % fast would be 3 s ahead at the end, one 0.5 % slow 3 s behind.
    for (const Case c : {Case{"true clock", 1.0, 48000}, Case{"0.5 % fast", 1.005, 48000},
                         Case{"0.5 % slow", 0.995, 48000}, Case{"fast, resampled", 1.005, 96000},
                         Case{"slow, 44.1 kHz", 0.995, 44100}}) {
        SCOPED_TRACE(c.name);
        const SyncRun run = run_with_device(DeviceSetup{.speed = c.speed, .mix_rate = c.mix_rate}, 600);
        EXPECT_GT(run.passes, 17'000);
        EXPECT_LE(run.worst_behind, AV_SYNC_BOUND);
        EXPECT_LE(run.worst_ahead, AV_SYNC_BOUND);
        EXPECT_LE(std::llabs(run.audio_end - run.video_end), AV_SYNC_BOUND + D30);
        if (c.mix_rate == 48000 || c.mix_rate == 44100) {
            EXPECT_GT(run.placed, run.delivered * 99 / 100);
            EXPECT_EQ(run.out_of_order, 0u);
            EXPECT_EQ(run.misplaced, 0u);
        }
        if (c.speed == 1.0) {
            // A true clock needs no correction at all.
            EXPECT_EQ(run.silent_writes, 0);
            EXPECT_EQ(run.audio_frames, run.produced);
        }
    }
}

TEST(FrameLoop, SoundThatComesLateOrInBurstsIsAllKeptInItsPlace) {
    struct Case {
        const char* name;
        DeviceSetup device;
        bool loses;  // the device's buffer overflows: silence stands for what it lost
    };
    const Case cases[] = {
        {"bursts of 150 ms", DeviceSetup{.burst = 150 * MS}, false},
        {"bursts of 250 ms past a 200 ms buffer", DeviceSetup{.burst = 250 * MS, .buffer_frames = 9600}, true},
        {"bursts, 0.5 % slow", DeviceSetup{.speed = 0.995, .burst = 250 * MS}, false},
        {"bursts, 0.5 % fast", DeviceSetup{.speed = 1.005, .burst = 200 * MS}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SyncRun run = run_with_device(c.device, 20);
        // Every frame the device delivered is on the track once, in order, within 60 ms
        // of the picture taken with it (a fast clock's surplus aside).
        if (c.device.speed <= 1.0) EXPECT_EQ(run.placed, run.delivered);
        else EXPECT_GT(run.placed, run.delivered * 99 / 100);
        EXPECT_EQ(run.out_of_order, 0u);
        EXPECT_EQ(run.misplaced, 0u) << "earliest " << run.earliest << ", latest " << run.latest;
        EXPECT_LE(std::llabs(run.audio_end - run.video_end), AV_SYNC_BOUND + D30);
        if (c.loses) {
            EXPECT_LT(run.delivered, run.produced * 85 / 100);
            EXPECT_GT(run.silent_writes, 0);
        }
    }
}

// A device that tells where its packets lie and when they were taken, on a busy machine:
// its sound comes up to 250 ms (or 600 ms) late, a packet or a few at a time while it
// catches up.
// Nothing was lost, so nothing is silent: every frame sits where it was taken. Where its
// positions skip (its buffer overflowed), silence stands for exactly what it lost.
TEST(FrameLoop, SoundThatComesLateIsPlacedByWhenTheDeviceTookIt) {
    struct Case {
        const char* name;
        DeviceSetup device;
        bool loses;
        bool exact = true;  // the track is what the device took, no more, no less (a true clock)
    };
    const Case cases[] = {
        {"late by up to 250 ms every second",
         DeviceSetup{.late_every = TICKS_PER_SECOND, .late_hold = 250 * MS, .stamped = true}, false},
        {"late by up to 120 ms every 700 ms, resampled",
         DeviceSetup{.mix_rate = 96000, .late_every = 700 * MS, .late_hold = 120 * MS, .stamped = true}, false},
        {"bursts of 250 ms past a 200 ms buffer", DeviceSetup{.burst = 250 * MS, .buffer_frames = 9600, .stamped = true},
         true},
        // Wine's sound driver stamps a packet with when it handed it over: the positions
        // alone tell that the sound was only late.
        {"late, stamped when handed over",
         DeviceSetup{.late_every = TICKS_PER_SECOND, .late_hold = 250 * MS, .stamped = true, .stamped_on_delivery = true},
         false},
        // A capture thread starved on a loaded machine: its sound comes up to 600 ms late,
        // past the 300 ms a device without positions is waited for.
        {"late by up to 600 ms every 4 s", DeviceSetup{.late_every = 4 * TICKS_PER_SECOND, .late_hold = 600 * MS, .stamped = true},
         false},
        {"late by up to 600 ms every 4 s, stamped when handed over",
         DeviceSetup{.late_every = 4 * TICKS_PER_SECOND, .late_hold = 600 * MS, .stamped = true, .stamped_on_delivery = true},
         false},
        // A loaded machine at the start: the device's stream begins 100 ms into the
        // recording, the loop's passes come about 150 ms apart, and each pass finds a
        // packet handed over just before it, whose end by its stamp lies past the pass.
        {"stamped when handed over, passes 150 ms apart for the first 3 s",
         DeviceSetup{.stamped = true, .stamped_on_delivery = true, .begins = 100 * MS, .busy_until = 3 * TICKS_PER_SECOND},
         false},
        {"late, stamped when handed over, 0.5 % slow",
         DeviceSetup{.speed = 0.995, .late_every = TICKS_PER_SECOND, .late_hold = 250 * MS, .stamped = true,
                     .stamped_on_delivery = true},
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SyncRun run = run_with_device(c.device, 20);
        // The track holds what the device took, lost or not (and at the end, silence up
        // to the picture's end when the device had not handed over its last sound yet).
        if (c.exact) {
            // (Silence stands for the time before the device's stream began.)
            const double taken = double(run.produced) * 48000 / c.device.mix_rate +
                                 double(c.device.begins) * 48000 / double(TICKS_PER_SECOND);
            EXPECT_GE(double(run.audio_frames), taken - 2.0);
            EXPECT_LE(double(run.audio_frames), taken + 0.06 * 48000);
        }
        if (!c.loses && c.exact) {
            // That end: under 60 ms, in blocks of 20 ms (and so the time before the stream began).
            EXPECT_LE(run.silent_writes, 3 + c.device.begins / (20 * MS));
        }
        if (c.device.mix_rate == 48000) {
            EXPECT_EQ(run.placed, run.delivered);
            EXPECT_EQ(run.out_of_order, 0u);
            EXPECT_EQ(run.misplaced, 0u) << "earliest " << run.earliest << ", latest " << run.latest;
            // Placed by when it was taken, to within a packet (a slow clock: within the bound).
            if (c.exact) {
                EXPECT_GE(run.earliest, -10 * MS);
                EXPECT_LE(run.latest, 10 * MS);
            }
        }
        EXPECT_LE(std::llabs(run.audio_end - run.video_end), AV_SYNC_BOUND + D30);
        if (c.loses) {
            EXPECT_LT(run.delivered, run.produced * 85 / 100);
        }
    }
}

TEST(FrameLoop, SoundWhosePositionsFollowOnIsNeitherStretchedNorCutWhenItComesLateForAWhile) {
    // For 5 s (longer than the track looks back for the earliest stamp) the device hands
    // its sound over 80 ms late and stamps it then: nothing was lost, so the sound goes
    // onto the track as it follows on, moved against the picture by a millisecond per
    // 100 ms of the track at most.
    const SyncRun run = run_with_device(DeviceSetup{.stamped = true,
                                                    .stamped_on_delivery = true,
                                                    .delivery_late_from = 4 * TICKS_PER_SECOND,
                                                    .delivery_late_until = 9 * TICKS_PER_SECOND,
                                                    .delivery_late_by = 80 * MS},
                                        20);
    // The stamps said the sound was late, then on time again: what went in as it drifted
    // away comes out as it drifts back, a millisecond at a time (2 ms within any 100 ms
    // of sound: one step at each end of it).
    EXPECT_GE(run.placed, run.delivered - 48 * 60);
    EXPECT_EQ(run.out_of_order, 0u);
    EXPECT_LE(run.longest_inner_silence, 48u);  // 1 ms
    EXPECT_LE(run.longest_inner_cut, 48u);
    EXPECT_LE(run.inner_silence, 48u * 60);
    EXPECT_LE(run.inner_silence_per_100ms, 96u);
    EXPECT_LE(run.inner_cut_per_100ms, 96u);
    EXPECT_EQ(run.misplaced, 0u) << "earliest " << run.earliest << ", latest " << run.latest;
    EXPECT_LE(std::llabs(run.audio_end - run.video_end), AV_SYNC_BOUND + D30);
}

TEST(FrameLoop, SilenceFillsTheTrackWhileTheDeviceDeliversNothing) {
    // Nothing after 2 s, and then from 12 s on sound again, which must sit where it was taken.
    const SyncRun run =
        run_with_device(DeviceSetup{.silent_from = 2 * TICKS_PER_SECOND, .silent_until = 12 * TICKS_PER_SECOND}, 20);
    EXPECT_GT(run.silent_writes, 400);  // 10 s of 20 ms blocks
    // The track waits for late sound only as long as a device can hold it back.
    EXPECT_LE(run.worst_behind, AUDIO_LATE_PATIENCE);
    EXPECT_LE(run.worst_ahead, AV_SYNC_BOUND);
    EXPECT_EQ(run.placed, run.delivered);
    EXPECT_LE(run.misplaced, 1u);  // the resampler's one frame, with the sound before the gap
    EXPECT_LE(std::llabs(run.audio_end - run.video_end), AV_SYNC_BOUND + D30);

    const SyncRun mute = run_with_device(DeviceSetup{.silent_from = 0}, 5);
    EXPECT_EQ(mute.delivered, 0u);
    EXPECT_GT(mute.silent_writes, 200);
    EXPECT_LE(std::llabs(mute.audio_end - mute.video_end), AV_SYNC_BOUND + D30);
}

TEST(FrameLoop, SoundTakenWhileTheLastFramesAreWrittenEndsWithThePicture) {
    // Once stopped, each frame takes 150 ms to write while the device goes on delivering:
    // what it took after the picture's end is cut, all it took before stays in its place.
    Loop loop;
    AudioChannel channel = make_audio_channel();
    SimulatedDevice device{std::move(channel.sender)};
    loop.hear(channel);
    std::uint64_t placed = 0, misplaced = 0, out_of_order = 0;
    std::optional<std::uint64_t> last;
    loop.sink.on_audio_frame = [&](std::int64_t at, const float* f) {
        const auto k = SimulatedDevice::frame_of(f);
        if (!k) return;
        ++placed;
        if (last && *k <= *last) ++out_of_order;
        last = k;
        if (std::llabs(at - device.taken_at(*k)) > AV_SYNC_BOUND) ++misplaced;
    };
    loop.sink.on_video = [&] {
        if (!loop.shared.stop.cancelled()) return;
        loop.clock.advance(150 * MS);
        device.deliver(loop.clock.now());
    };
    ScriptedSource source(loop.clock, arrivals(0, 20 * MS, 4 * TICKS_PER_SECOND));
    source.on_next = [&](std::int64_t now) -> Status {
        device.deliver(now);
        if (now >= 3 * TICKS_PER_SECOND) loop.shared.stop.cancel();
        return {};
    };
    ASSERT_TRUE(loop.run(source).finalized);
    const std::int64_t video_end = loop.sink.video.back().time + D30;
    // The video stands until the stop was seen; the sound taken later than that goes.
    EXPECT_GT(device.taken_at(device.delivered), video_end + AV_SYNC_BOUND);
    EXPECT_LE(loop.sink.audio_end, video_end + AV_SYNC_BOUND / 2);
    EXPECT_GE(loop.sink.audio_end, video_end - AV_SYNC_BOUND);
    EXPECT_EQ(misplaced, 0u);
    EXPECT_EQ(out_of_order, 0u);
    ASSERT_TRUE(last);
    EXPECT_LE(device.taken_at(*last), video_end);
    EXPECT_GE(placed, std::uint64_t(video_end * 48000 / TICKS_PER_SECOND) - 480);
}

TEST(FrameLoop, SoundWaitingForAStalledPictureIsBoundedAndKeepsItsPlace) {
    // The picture stops for 25 s (a capture that hangs) while the device goes on: at most
    // ten seconds of sound wait, the oldest goes with one line saying how much, and what
    // is kept sits where it was taken.
    clear_log();
    Loop loop;
    const MixFormat mix{48000, 2, 32, 8, SampleKind::Float};
    EXPECT_EQ(audio_wait_bound_values(mix), 960'000u);
    AudioChannel channel = make_audio_channel(audio_wait_bound_values(mix));
    SimulatedDevice device{std::move(channel.sender)};
    loop.hear(channel);
    std::uint64_t placed = 0, misplaced = 0;
    std::optional<std::uint64_t> first_after_stall;
    loop.sink.on_audio_frame = [&](std::int64_t at, const float* f) {
        const auto k = SimulatedDevice::frame_of(f);
        if (!k) return;
        ++placed;
        if (device.taken_at(*k) > 2 * TICKS_PER_SECOND && !first_after_stall) first_after_stall = k;
        if (std::llabs(at - device.taken_at(*k)) > AV_SYNC_BOUND) ++misplaced;
    };
    bool stalled = false;
    ScriptedSource source(loop.clock, arrivals(0, 20 * MS, 40 * TICKS_PER_SECOND));
    source.on_next = [&](std::int64_t now) -> Status {
        device.deliver(now);
        if (!stalled && now >= 2 * TICKS_PER_SECOND) {
            stalled = true;
            for (int step = 0; step < 250; ++step) {
                loop.clock.advance(100 * MS);
                device.deliver(loop.clock.now());
            }
        }
        if (now >= 30 * TICKS_PER_SECOND) loop.shared.stop.cancel();
        return {};
    };
    ASSERT_TRUE(loop.run(source).finalized);
    EXPECT_EQ(count_log("recording sound waited more than 10 s for the picture; dropped the oldest 15."), 1u);
    // The newest ten seconds of the stall were kept, in their place.
    ASSERT_TRUE(first_after_stall);
    EXPECT_GE(device.taken_at(*first_after_stall), 17 * TICKS_PER_SECOND - 200 * MS);
    EXPECT_LE(misplaced, 1u);
    EXPECT_GE(placed, device.delivered - 15 * 48000 - 4800);
    const std::int64_t video_end = loop.sink.video.back().time + D30;
    EXPECT_LE(std::llabs(loop.sink.audio_end - video_end), AV_SYNC_BOUND + D30);
}

TEST(FrameLoop, AFailedAudioWriteEndsTheTrackButNotTheRecording) {
    clear_log();
    Loop loop;
    AudioChannel channel = make_audio_channel();
    SimulatedDevice device{std::move(channel.sender)};
    loop.hear(channel);
    loop.sink.fail_audio_at = 5;
    ScriptedSource source(loop.clock, arrivals(0, 20 * MS, 3 * TICKS_PER_SECOND));
    bool sends_refused = false;
    source.on_next = [&](std::int64_t now) -> Status {
        device.deliver(now);
        if (loop.sink.audio_calls >= 5) sends_refused = !device.sender.send({0.0f, 0.0f});
        if (now >= 2 * TICKS_PER_SECOND) loop.shared.stop.cancel();
        return {};
    };
    const WorkerOutcome outcome = loop.run(source);
    EXPECT_TRUE(outcome.finalized);
    EXPECT_FALSE(loop.shared.error());
    EXPECT_EQ(loop.sink.audio_calls, 5);
    EXPECT_GE(loop.sink.video.size(), 60u);
    EXPECT_TRUE(sends_refused);  // the audio thread learns that nobody listens
    EXPECT_EQ(count_log("recording audio track ended: audio write: "), 1u);
}

TEST(FrameLoop, AFullDiskMetBySoundEndsTheRecordingAsAPictureWriteWould) {
    clear_log();
    Loop loop;
    AudioChannel channel = make_audio_channel();
    SimulatedDevice device{std::move(channel.sender)};
    loop.hear(channel);
    loop.sink.fail_audio_at = 5;
    loop.sink.fail_audio_with = HRESULT_FROM_WIN32(ERROR_DISK_FULL);
    ScriptedSource source(loop.clock, arrivals(0, 20 * MS, 10 * TICKS_PER_SECOND));
    source.on_next = [&](std::int64_t now) -> Status {
        device.deliver(now);
        if (now >= 9 * TICKS_PER_SECOND) loop.shared.stop.cancel();  // had it gone on
        return {};
    };
    const WorkerOutcome outcome = loop.run(source);
    // Ended at once, not at the next picture that meets the full disk: no picture after it.
    EXPECT_EQ(loop.sink.audio_calls, 5);
    EXPECT_GT(loop.sink.video_at_audio_failure, 0u);
    EXPECT_EQ(loop.sink.video.size(), loop.sink.video_at_audio_failure);
    EXPECT_TRUE(outcome.disk_full);
    EXPECT_TRUE(outcome.finalized) << "what was written is finalised, as after a picture's failure";
    const std::optional<Error> error = loop.shared.error();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, std::uint32_t(HRESULT_FROM_WIN32(ERROR_DISK_FULL)));
    EXPECT_EQ(error->chain.front(), "audio write");
    EXPECT_EQ(count_log("recording audio track ended: audio write: "), 1u);
}

// ---- The real worker under Wine, on the stand-ins ----

namespace {

struct StandinEnv {
    StandinEnv() {
        select_capture_standin(true);
        select_media_standin(true);
    }
    ~StandinEnv() {
        clear_capture_standin_script();
        clear_media_standin_selection();
        select_audio_standin(std::nullopt);
    }
};

// recording_worker on a thread of its own.
struct WorkerRun {
    RecordingSharedPtr shared;
    std::future<WorkerOutcome> result;
    explicit WorkerRun(RecordingWorkerJob job) : shared(job.shared) {
        result = std::async(std::launch::async, recording_worker, std::move(job));
    }
    ~WorkerRun() {
        shared->stop.cancel();
        if (result.valid()) result.wait_for(60s);
    }
    bool frames_at_least(std::uint32_t n, std::chrono::milliseconds timeout = 30s) {
        return wait_without_pumping([&] { return shared->frames.load() >= n || shared->stop.cancelled(); }, timeout) &&
               shared->frames.load() >= n;
    }
    std::optional<WorkerOutcome> stop_and_wait(std::chrono::seconds timeout = 60s) {
        shared->stop.cancel();
        if (result.wait_for(timeout) != std::future_status::ready) return std::nullopt;
        return result.get();
    }
};

RecordingWorkerJob job_for(RecordingTarget target, const fs::path& partial, AudioSource audio, bool gif = false) {
    return RecordingWorkerJob{target, partial, std::make_shared<RecordingShared>(real_clock().now()), 30, gif, audio};
}

RecordingTarget primary_region(std::int32_t left, std::int32_t top, std::int32_t right, std::int32_t bottom) {
    return {RecordingTarget::Region{MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), left, top, right, bottom}};
}

// The counter the screen shows at the window's top-left, when readable.
std::optional<std::uint32_t> counter_on_screen(HWND window) {
    RECT r{};
    if (!GetWindowRect(window, &r)) return std::nullopt;
    auto pixels = grab_screen_bgra(RECT{r.left, r.top, r.left + fixture::COUNTER_WIDTH, r.top + fixture::COUNTER_HEIGHT});
    if (!pixels) return std::nullopt;
    return fixture::read_counter(
        [&](int x, int y) { return (*pixels)[(std::size_t(y) * fixture::COUNTER_WIDTH + x) * 4 + 1]; });
}

}  // namespace

TEST(RecordingWorker, ALiveWindowIsRecordedWithItsSoundInSync) {
    // The window itself, and a region around it with a device that hands its sound over
    // in bursts of 250 ms (and loses 50 ms of each past its 200 ms buffer), and the
    // window with a device whose sound comes up to 250 ms late every second.
    struct Case {
        const char* name;
        bool region;
        StandinDelivery delivery;
    };
    for (const Case c : {Case{"window", false, StandinDelivery::RealTime}, Case{"region, bursts", true, StandinDelivery::Bursts},
                         Case{"window, sound up to 250 ms late", false, StandinDelivery::Late}}) {
        SCOPED_TRACE(c.name);
        StandinEnv env;
        AudioStandinConfig sound_device;
        sound_device.delivery = c.delivery;
        select_audio_standin(sound_device);
        auto fx = fixture::start_fixture_program(L"counter_window.exe", L"quillcast_counter_window", L"qc worker counter",
                                                 L"--pos 300,200");
        ASSERT_TRUE(fx.hwnd);
        ASSERT_TRUE(wait_without_pumping([&] { return counter_on_screen(fx.hwnd).has_value(); }, 20s));
        RECT wr{};
        ASSERT_TRUE(GetWindowRect(fx.hwnd, &wr));
        const fs::path dir = fresh_temp_dir("worker-counter");
        const fs::path partial = dir / L"quillcast-1.partial-1-1.mp4";
        // The region starts 20 pixels left of and above the window.
        const RecordingTarget target = c.region ? primary_region(wr.left - 20, wr.top - 20, wr.left + 540, wr.top + 120)
                                                : RecordingTarget{RecordingTarget::Window{fx.hwnd}};
        const std::uint32_t left = c.region ? 20 : 0, top = c.region ? 20 : 0;

        WorkerRun run(job_for(target, partial, AudioSource::System));
        ASSERT_TRUE(run.frames_at_least(1)) << run.shared->error().value_or(Error{}).text();
        const auto started = std::chrono::steady_clock::now();
        wait_without_pumping([&] { return std::chrono::steady_clock::now() - started >= 3s; }, 10s);
        const std::uint32_t stop_ms = counter_now();
        auto outcome = run.stop_and_wait();
        const std::uint32_t done_ms = counter_now();
        ASSERT_TRUE(outcome);
        ASSERT_FALSE(run.shared->error()) << run.shared->error()->text();
        ASSERT_TRUE(outcome->finalized);
        ASSERT_TRUE(validate_finalized_video(partial));

        std::uint32_t w = 0, h = 0;
        const auto frames = read_recorded_frames(partial, left, top, &w, &h);
        EXPECT_EQ(w, c.region ? 560u : std::uint32_t(fixture::COUNTER_WIDTH));
        EXPECT_EQ(h, c.region ? 140u : std::uint32_t(fixture::COUNTER_HEIGHT));
        EXPECT_EQ(frames.size(), run.shared->frames.load());
        ASSERT_FALSE(frames.empty());
        // At most one frame per period, on the period grid; the counters in order.
        std::size_t readable = 0;
        std::optional<std::uint32_t> last;
        for (std::size_t k = 0; k < frames.size(); ++k) {
            const auto& f = frames[k];
            EXPECT_EQ(f.time % D30, 0);
            if (k > 0) {
                EXPECT_GT(f.time, frames[k - 1].time);
            }
            if (!f.counter) continue;
            ++readable;
            if (last) {
                EXPECT_GE(counter_difference(*f.counter, *last), 0) << "counters out of order at " << f.time;
            }
            last = f.counter;
        }
        EXPECT_GE(readable, frames.size() * 9 / 10);
        // Paced by the real clock: every frame stands at about the time its picture was
        // painted, and the video lasts until the stop.
        const Pacing pacing = recording_pacing(frames, 100);
        EXPECT_LE(pacing.apart, readable / 10) << "frames off the video's clock";
        const int end_ms = int(frames.back().time / 10'000) + 33 - pacing.offset_ms;  // as the counter counts
        EXPECT_GE(counter_difference(std::uint32_t(end_ms % 16384 + 16384) % 16384, stop_ms), -100);
        EXPECT_LE(counter_difference(std::uint32_t(end_ms % 16384 + 16384) % 16384, done_ms), 100);

        // The sound carries the time it was taken; at each frame's time it must tell about
        // the time the frame shows.
        const RecordedSound sound = read_recorded_sound(partial);
        ASSERT_EQ(sound.rate, 48000u);
        ASSERT_EQ(sound.channels, 2);
        EXPECT_NEAR(double(sound.values.size()) / 2 / 48000, double(frames.back().time + D30) / 1e7, 0.1);
        std::vector<int> offsets;
        std::vector<bool> sounding;  // at each frame heard: the device's sound, else silence
        for (const auto& f : frames) {
            const std::size_t at = std::size_t(f.time * 48000 / TICKS_PER_SECOND) * 2;
            if (!f.counter || at + 1 >= sound.values.size()) continue;
            sounding.push_back(sound.values[at + 1] == pcm16_from_float(0.5f));
            if (sounding.back()) offsets.push_back(counter_difference(std::uint32_t(sound.values[at]), *f.counter));
        }
        // The track is silent before the device's first packet and after its last before the
        // stop, for as long as the machine's scheduling makes it. In bursts the device loses
        // a fifth; otherwise nothing is lost in between (sound that came late is all there).
        const auto first_sound = std::find(sounding.begin(), sounding.end(), true);
        const auto after_last_sound = std::find(sounding.rbegin(), sounding.rend(), true).base();
        const std::size_t silent_between = first_sound < after_last_sound
                                               ? std::size_t(std::count(first_sound, after_last_sound, false))
                                               : 0;
        if (c.delivery == StandinDelivery::Bursts) {
            EXPECT_LE(std::size_t(std::count(sounding.begin(), sounding.end(), false)), sounding.size() * 3 / 10);
        } else {
            EXPECT_EQ(silent_between, 0u) << "silence amid the sound, after frame "
                                          << std::size_t(first_sound - sounding.begin()) << " of " << sounding.size();
        }
        ASSERT_FALSE(offsets.empty());
        std::sort(offsets.begin(), offsets.end());
        const int median = offsets[offsets.size() / 2];
        EXPECT_LE(std::abs(median), 60) << "sound is " << median << " ms off the picture";

        const auto probed = ffprobe_lines(partial, "-show_entries stream=codec_type");
        EXPECT_EQ(probed, (std::vector<std::string>{"video", "audio"}));
        const auto packets = ffprobe_lines(partial, "-select_streams v -show_entries packet=pts_time");
        EXPECT_EQ(packets.size(), frames.size());
    }
}

LRESULT CALLBACK plain_window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) { return DefWindowProcW(hwnd, msg, wp, lp); }

TEST(RecordingWorker, AWindowThatChangesSizeIsRecordedWholeInTheLetterbox) {
    StandinEnv env;
    ASSERT_TRUE(register_window_class(L"qc_test_resized_window", plain_window_proc));
    HWND window = CreateWindowExW(WS_EX_TOOLWINDOW, L"qc_test_resized_window", L"resized", WS_POPUP, 0, 0, 64, 48,
                                  nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_TRUE(window);
    ScopeExit destroy([&] { DestroyWindow(window); });
    // A 64 x 48 window whose content is 96 x 48 from its sixth frame on: it grew.
    set_capture_standin_script({}, StandinItemScript{.item_size = CaptureSize{64, 48}, .content_size = CaptureSize{96, 48},
                                                     .content_size_from = 6, .synthetic = true});
    const StandinStats before = capture_standin_stats();
    const fs::path partial = fresh_temp_dir("worker-window-resized") / L"w.partial-1-1.mp4";
    {
        WorkerRun run(job_for(RecordingTarget{RecordingTarget::Window{window}}, partial, AudioSource::Off));
        ASSERT_TRUE(run.frames_at_least(20));
        auto outcome = run.stop_and_wait();
        ASSERT_TRUE(outcome);
        ASSERT_TRUE(outcome->finalized) << run.shared->error().value_or(Error{}).text();
    }
    const StandinStats after = capture_standin_stats();
    EXPECT_EQ(after.pools_recreated - before.pools_recreated, 1);
    EXPECT_EQ(after.last_recreated_pool, (CaptureSize{96, 48}));
    // The last frame: the whole 96 x 48 picture fitted into 64 x 48, that is 64 x 32
    // between black bands of 8 rows; a cut picture would fill the frame.
    ReaderThreadScope scope;
    auto v = open_video_reader(partial, ReaderStreams::VideoOnly);
    ASSERT_TRUE(v) << v.error().text();
    ASSERT_EQ(v->width, 64u);
    ASSERT_EQ(v->height, 48u);
    std::vector<std::uint8_t> last;
    for (;;) {
        auto frame = read_video_frame(v->reader.get(), v->width, v->height, v->stride);
        ASSERT_TRUE(frame) << frame.error().text();
        if (!*frame) break;
        last = (*frame)->bytes;
    }
    ASSERT_EQ(last.size(), 64u * 48 * 4);
    const auto red = [&](std::uint32_t x, std::uint32_t y) { return int(last[(std::size_t(y) * 64 + x) * 4 + 2]); };
    for (std::uint32_t y : {1u, 5u, 42u, 46u}) EXPECT_LT(red(32, y), 24) << "row " << y;
    for (std::uint32_t y : {12u, 24u, 35u}) EXPECT_NEAR(red(32, y), 0x80, 24) << "row " << y;
}

TEST(RecordingWorker, StoppedBeforeTheFirstFrameIsNoFramesCaptured) {
    StandinEnv env;
    set_capture_standin_script({}, StandinItemScript{.frames = 0, .synthetic = true});
    const fs::path dir = fresh_temp_dir("worker-no-frames");
    WorkerRun run(job_for(primary_region(0, 0, 64, 48), dir / L"a.partial-1-1.mp4", AudioSource::Off));
    ASSERT_TRUE(wait_without_pumping([] { return RECORDING_LOOP_STARTED.load() == 1; }, 30s));
    auto outcome = run.stop_and_wait();
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->finalized);
    EXPECT_EQ(run.shared->error().value_or(Error{}).text(), std::string(NO_FRAMES_ERROR));
}

TEST(RecordingWorker, TheWorkersJobEndsOnItsOwnTokenWhichIsTheRecordingsStop) {
    StandinEnv env;
    set_capture_standin_script({}, StandinItemScript{.frame_interval = 5ms, .synthetic = true});
    const fs::path dir = fresh_temp_dir("worker-job-token");
    const fs::path partial = dir / L"c.partial-1-1.mp4";
    auto job = job_for(primary_region(0, 0, 64, 48), partial, AudioSource::Off);
    const RecordingSharedPtr shared = job.shared;
    Job<WorkerOutcome> worker = start_recording_worker(std::move(job));
    ScopeExit stopped([&] {
        shared->stop.cancel();
        (void)worker.wait_for(60s);
    });
    ASSERT_TRUE(wait_without_pumping([&] { return shared->frames.load() >= 5 || shared->stop.cancelled(); }, 30s));
    ASSERT_FALSE(shared->error()) << shared->error()->text();
    // Cancelled through its job, the worker finishes the file, and the rest of the
    // recording (pill, sound) sees the stop too.
    worker.cancel();
    ASSERT_TRUE(worker.wait_for(30s)) << "the worker ignored its job's token";
    EXPECT_TRUE(shared->stop.cancelled());
    auto outcome = worker.take();
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_TRUE(outcome->finalized);
    EXPECT_FALSE(shared->error());
    EXPECT_TRUE(validate_finalized_video(partial));
}

TEST(RecordingWorker, ACaptureFailureAfterFramesKeepsAPlayableFile) {
    StandinEnv env;
    set_capture_standin_script({}, StandinItemScript{.frame_interval = 5ms, .texture_error = DXGI_ERROR_DEVICE_REMOVED,
                                                     .texture_error_from = 20, .synthetic = true});
    const fs::path dir = fresh_temp_dir("worker-fails-late");
    const fs::path partial = dir / L"b.partial-1-1.mp4";
    WorkerRun run(job_for(primary_region(0, 0, 64, 48), partial, AudioSource::Off, true));
    auto done = wait_without_pumping([&] { return run.shared->stop.cancelled() == 1; }, 30s);
    ASSERT_TRUE(done);
    auto outcome = run.stop_and_wait();
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(run.shared->error());
    EXPECT_EQ(run.shared->error()->text().rfind("frame texture: ", 0), 0u) << run.shared->error()->text();
    EXPECT_TRUE(outcome->finalized);
    EXPECT_FALSE(outcome->gif_frames.empty());
    EXPECT_TRUE(validate_finalized_video(partial));
    EXPECT_GE(read_recorded_frames(partial, 0, 0).size(), 18u);
}

// A process of its own: its main thread is single-threaded COM like the program's, and
// no other thread of it has joined the multithreaded apartment.
QC_TEST_CHILD(record_with_platform_audio) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    SetEnvironmentVariableA(AUDIO_STANDIN_ENV, nullptr);
    select_capture_standin(true);
    select_media_standin(true);
    set_capture_standin_script({}, StandinItemScript{.synthetic = true});
    const fs::path partial = path_from_utf8(args.at(0));
    WorkerRun run(job_for(primary_region(0, 0, 64, 48), partial, args.at(1) == "mic" ? AudioSource::Mic : AudioSource::System));
    if (!run.frames_at_least(10)) return 2;
    auto outcome = run.stop_and_wait();
    if (!outcome) return 3;
    if (!outcome->finalized || run.shared->error()) return 4;
    return 0;
}

TEST(RecordingWorker, ThePlatformsSoundPathWithoutADeviceRecordsWithoutSound) {
    // Wine has no sound device here: the recording goes on without a track and says why.
    for (const char* source : {"system", "mic"}) {
        SCOPED_TRACE(source);
        clear_log();
        const fs::path dir = fresh_temp_dir(std::string("worker-platform-audio-") + source);
        const fs::path partial = dir / L"c.partial-1-1.mp4";
        ASSERT_EQ(run_child("record_with_platform_audio", {path_utf8(partial), source}, 60s), 0);
        select_media_standin(true);
        const MediaStreams streams = [&] {
            auto v = open_video_reader(partial, ReaderStreams::VideoOnly);
            return v ? find_media_streams(v->reader.get()) : MediaStreams{};
        }();
        clear_media_standin_selection();
        EXPECT_FALSE(streams.has_audio);
        const auto lines = log_messages();
        const auto line = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.starts_with("recording audio unavailable: ");
        });
        ASSERT_NE(line, lines.end());
        EXPECT_EQ(line->rfind("recording audio unavailable: default audio endpoint: ", 0), 0u) << *line;
    }
}

// Whether Media Foundation runs in this process: a work queue can be had only then.
HRESULT media_foundation_running() {
    // The program binds only the entry points it uses: these two are looked up here.
    const HMODULE platform = LoadLibraryExW(L"mfplat.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    const auto allocate = reinterpret_cast<decltype(&MFAllocateWorkQueue)>(
        reinterpret_cast<void*>(GetProcAddress(platform, "MFAllocateWorkQueue")));
    const auto unlock = reinterpret_cast<decltype(&MFUnlockWorkQueue)>(
        reinterpret_cast<void*>(GetProcAddress(platform, "MFUnlockWorkQueue")));
    if (!allocate || !unlock) return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    DWORD queue = 0;
    const HRESULT hr = allocate(&queue);
    if (SUCCEEDED(hr)) unlock(queue);
    return hr;
}

// A process of its own, where nothing but the worker starts Media Foundation.
QC_TEST_CHILD(record_then_probe_media_foundation) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (media_foundation_running() != MF_E_SHUTDOWN) return 6;
    select_capture_standin(true);
    select_media_standin(true);
    set_capture_standin_script({}, StandinItemScript{.synthetic = true});
    for (int recording = 0; recording < 2; ++recording) {
        WorkerRun run(job_for(primary_region(0, 0, 64, 48), path_from_utf8(args.at(recording)), AudioSource::Off));
        if (!run.frames_at_least(3)) return 2;
        auto outcome = run.stop_and_wait();
        if (!outcome || !outcome->finalized) return 3;
    }
    // Every start the workers made was ended: the platform is stopped again.
    const HRESULT after = media_foundation_running();
    if (SUCCEEDED(after)) return 4;
    return after == MF_E_SHUTDOWN ? 0 : 5;
}

TEST(RecordingWorker, EachRecordingEndsTheMediaFoundationStartItMade) {
    const fs::path dir = fresh_temp_dir("worker-media-foundation");
    EXPECT_EQ(run_child("record_then_probe_media_foundation",
                        {path_utf8(dir / L"a.partial-1-1.mp4"), path_utf8(dir / L"b.partial-1-1.mp4")}, 60s),
              0);
}

QC_TEST_CHILD(record_probing_the_standin) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    select_audio_standin(AudioStandinConfig{});
    select_capture_standin(true);
    select_media_standin(true);
    set_capture_standin_script({}, StandinItemScript{.synthetic = true});
    WorkerRun run(job_for(primary_region(0, 0, 64, 48), path_from_utf8(args.at(0)), AudioSource::Mic));
    if (!run.frames_at_least(3)) return 2;
    if (!run.stop_and_wait()) return 3;
    const AudioStandinStats stats = audio_standin_stats();
    if (stats.probes != 1 || FAILED(stats.probe_apartment_result)) return 4;
    // Its own multithreaded apartment, not one it happens to share with a Media
    // Foundation thread: the audio probe's COM objects must not depend on that.
    if (stats.probe_apartment != APTTYPE_MTA) return 5;
    if (stats.probe_apartment_qualifier == APTTYPEQUALIFIER_IMPLICIT_MTA) return 6;
    return 0;
}

TEST(RecordingWorker, TheWorkerJoinsTheMultithreadedApartmentBeforeItProbesTheSound) {
    const fs::path dir = fresh_temp_dir("worker-apartment");
    EXPECT_EQ(run_child("record_probing_the_standin", {path_utf8(dir / L"d.partial-1-1.mp4")}, 60s), 0);
}
