// The video editor window and its workers under Wine, on numbered clips written at test
// time: opening, the filmstrip and scrub cache, paced playback on a test clock, exact
// scrub frames, results for destroyed windows, sizing, the close protocol, the share
// and export messages, and the developer switches of the exe.
#include "recdone.h"
#include "matte.h"
#include "text.h"

#include "completion.h"
#include "mainloop.h"
#include "modal_loop.h"
#include "mp4_fragments.h"
#include "quit_check.h"
#include "resident_harness.h"
#include "media_tools.h"
#include "support.h"
#include "video_clip.h"
#include "trim.h"
#include "video_results.h"
#include "window.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <regex>
#include <span>
#include <thread>

namespace qc {
namespace {

using namespace std::chrono_literals;
constexpr std::int64_t kPeriod = test::CLIP_PERIOD_30;

const fs::path& clip_dir() {
    static const fs::path dir = test::fresh_temp_dir("recdone-window");
    return dir;
}

// 10 s of numbered 320 x 180 frames, written once per process.
const fs::path& ten_second_clip() {
    static const fs::path file = [] {
        fs::path f = clip_dir() / L"ten.mp4";
        test::write_numbered_clip(f, 320, 180, 300);
        return f;
    }();
    return file;
}

int number_of(const FrameImage& f) { return test::clip_frame_number(f.bytes, f.width, f.height); }
int number_of(const std::optional<FrameImage>& f) { return f ? number_of(*f) : -1; }

// The frame on screen at a time.
int frame_at(std::int64_t t) { return int(t / kPeriod); }

struct Editor : ::testing::Test {
    void SetUp() override {
        select_media_standin(true);
        start_media_foundation();
    }
    void TearDown() override {
        set_playback_clock_for_testing(nullptr);
        if (hwnd && IsWindow(hwnd)) DestroyWindow(hwnd);
        // Workers end on their own once their window is gone.
        EXPECT_TRUE(test::wait_until([] { return recdone_running_workers() == 0; }, 60s));
        clear_media_standin_selection();
    }

    VideoEditorState& open(const fs::path& file = ten_second_clip()) {
        FinishedRecording r;
        r.path = file;
        r.frames = 300;
        r.duration_secs = 10;
        return open_recording(r);
    }
    VideoEditorState& open_recording(const FinishedRecording& r) {
        auto opened = open_video_editor(r);
        EXPECT_TRUE(opened) << (opened ? "" : opened.error().text());
        hwnd = find_window_by_class(RECDONE_WINDOW_CLASS, std::uint32_t(GetCurrentProcessId())).value_or(nullptr);
        EXPECT_NE(hwnd, nullptr);
        state = recdone_state_of(hwnd);
        EXPECT_NE(state, nullptr);
        return *state;
    }
    bool filmstrip_arrived() {
        return test::wait_until([&] { return state && !state->filmstrip.empty() && state->scrub_cache.size() > 1; }, 60s);
    }

    HWND hwnd = nullptr;
    VideoEditorState* state = nullptr;
};

TEST(RecdoneWindowRules, InfoLine) {
    EXPECT_EQ(recdone_info_line(20, 600, 3'250'000, GifShown::Whole),
              "00:20   \u00b7   600 frames   \u00b7   3.1 MB   \u00b7   + GIF");
    EXPECT_EQ(recdone_info_line(65, 1950, 3'250'000, GifShown::FirstPart),
              "01:05   \u00b7   1950 frames   \u00b7   3.1 MB   \u00b7   + GIF of the first 24 s");
    EXPECT_EQ(recdone_info_line(1, 30, std::nullopt, GifShown::None), "00:01   \u00b7   30 frames   \u00b7   0.0 MB");
    EXPECT_EQ(recdone_info_line(6000, 0, 1'048'576, GifShown::None), "100:00   \u00b7   0 frames   \u00b7   1.0 MB");
    // Sources the editor opens: up to 4096 x 4096 pixels a frame (5K fits), an 8K one is refused.
    for (const auto& [w, h] : {std::pair<std::uint32_t, std::uint32_t>{5120, 2880}, {4096, 4096}, {1, 1}})
        EXPECT_FALSE(recdone_source_too_large(w, h)) << w << "x" << h;
    EXPECT_EQ(recdone_source_too_large(7680, 4320),
              std::optional<std::string>("the video is 7680x4320, larger than the video editor opens (up to 16.7 "
                                         "million pixels a frame, as a 5K screen's recording)"));
    EXPECT_TRUE(recdone_source_too_large(4097, 4096));
    EXPECT_TRUE(recdone_source_too_large(65536, 65536));
    // Under a megabyte the size is in kilobytes, rounded up: a 49 KB clip never reads "0.0 MB".
    EXPECT_EQ(recdone_info_line(2, 60, 49 * 1024, GifShown::None), "00:02   \u00b7   60 frames   \u00b7   49 KB");
    EXPECT_EQ(recdone_info_line(2, 60, 1, GifShown::None), "00:02   \u00b7   60 frames   \u00b7   1 KB");
    EXPECT_EQ(recdone_info_line(2, 60, 1'048'575, GifShown::None), "00:02   \u00b7   60 frames   \u00b7   1024 KB");
}

TEST(RecdoneWindowRules, OpeningAndMinimumSizes) {
    struct Case {
        float scale;
        int ww, wh;
        LONG cw, ch;
    };
    for (const Case& c : {Case{1.0f, 1920, 1040, 1632, 884}, Case{1.0f, 700, 500, 660, 460},
                          Case{1.0f, 900, 700, 765, 595}, Case{1.5f, 1000, 800, 940, 740}}) {
        const SIZE s = recdone_opening_client_size(c.scale, c.ww, c.wh);
        EXPECT_EQ(s.cx, c.cw) << c.ww;
        EXPECT_EQ(s.cy, c.ch) << c.wh;
    }
    EXPECT_FALSE(recdone_grown_client_size(1.0f, 760, 620));
    const auto grown = recdone_grown_client_size(1.0f, 700, 700);
    ASSERT_TRUE(grown);
    EXPECT_EQ(grown->cx, 760);
    EXPECT_EQ(grown->cy, 700);
    const auto taller = recdone_grown_client_size(1.5f, 1140, 929);
    ASSERT_TRUE(taller);
    EXPECT_EQ(taller->cy, 930);
}

TEST(RecdoneWindowRules, PacingWaitsShowsAndDropsLateFrames) {
    EXPECT_EQ(pace_frame(0, 30'000).kind, PaceStep::Kind::Wait);
    EXPECT_EQ(pace_frame(0, 30'000).wait, 30'000);
    EXPECT_EQ(pace_frame(0, 10'000'000).wait, 50'000);  // at most 5 ms at a time
    EXPECT_EQ(pace_frame(100, 100).kind, PaceStep::Kind::Show);
    EXPECT_EQ(pace_frame(900'100, 100).kind, PaceStep::Kind::Show);  // 90 ms late
    EXPECT_EQ(pace_frame(900'101, 100).kind, PaceStep::Kind::Drop);  // 90 ms and 100 ns
}

// A clock that moves only when slept on, or when the test moves it.
class VirtualClock final : public PlaybackClock {
public:
    std::int64_t now() override { return t.load(); }
    void sleep(std::int64_t d) override { t.fetch_add(d); }
    std::atomic<std::int64_t> t{1'000'000'000};
};

struct Shown {
    std::int64_t timestamp, at, due;
};

// Plays `frames` frames; reading one costs `decode_cost` of clock time and showing one `show_cost`.
std::vector<Shown> pace(VirtualClock& clock, const SpeedPlan& plan, std::int64_t start, std::int64_t end, int frames,
                        std::int64_t decode_cost, std::int64_t show_cost = 0, std::int64_t stall_at = -1,
                        std::int64_t stall = 0) {
    std::vector<Shown> shown;
    const CancelToken cancel;
    int k = 0;
    const std::int64_t t0 = clock.now();
    auto next = [&]() -> Result<std::optional<DecodedFrame>> {
        if (k >= frames) return std::optional<DecodedFrame>{};
        clock.t += decode_cost;
        if (k == stall_at) clock.t += stall;
        DecodedFrame f;
        f.timestamp = std::int64_t(k++) * kPeriod;
        f.duration = kPeriod;
        return std::optional<DecodedFrame>(std::move(f));
    };
    auto show = [&](DecodedFrame& f) {
        shown.push_back({f.timestamp, clock.now(), t0 + speed_plan_output_time(plan, f.timestamp)});
        clock.t += show_cost;
        return true;
    };
    EXPECT_TRUE(pace_playback(clock, cancel, plan, start, end, next, show));
    return shown;
}

TEST(RecdoneWindowRules, PacedPlaybackOnAVirtualClock) {
    VirtualClock clock;
    const auto plain = *build_speed_plan(0, 100'000'000, std::span<const SpeedSection>());
    // Free decoding: every frame is shown exactly when it is due, one second per second.
    const auto on_time = pace(clock, plain, 0, 100'000'000, 60, 0);
    ASSERT_EQ(on_time.size(), 60u);
    for (const Shown& s : on_time) EXPECT_EQ(s.at, s.due);
    EXPECT_EQ(on_time.back().at - on_time.front().at, 59 * kPeriod);

    // A stall of 200 ms before frame 20: the frames it made more than 90 ms late are dropped.
    const auto stalled = pace(clock, plain, 0, 100'000'000, 60, 0, 0, 20, 2'000'000);
    for (const Shown& s : stalled) EXPECT_LE(s.at - s.due, LATE_FRAME_LIMIT) << s.timestamp;
    std::vector<int> numbers;
    for (const Shown& s : stalled) numbers.push_back(int(s.timestamp / kPeriod));
    EXPECT_EQ(numbers.size(), 60u - 3u);  // 20 .. 22 were due 167 .. 100 ms before the clock
    EXPECT_EQ(std::count(numbers.begin(), numbers.end(), 22), 0);
    EXPECT_EQ(std::count(numbers.begin(), numbers.end(), 23), 1);

    // A stall of 300 ms: the picture has stood for 333 ms, so the late frame 20 is shown;
    // 21 .. 25 are dropped as before.
    const auto long_stall = pace(clock, plain, 0, 100'000'000, 60, 0, 0, 20, 3'000'000);
    std::vector<int> long_numbers;
    for (const Shown& s : long_stall) long_numbers.push_back(int(s.timestamp / kPeriod));
    EXPECT_EQ(long_numbers.size(), 60u - 5u);
    EXPECT_EQ(std::count(long_numbers.begin(), long_numbers.end(), 20), 1);
    EXPECT_EQ(std::count(long_numbers.begin(), long_numbers.end(), 25), 0);
    EXPECT_EQ(std::count(long_numbers.begin(), long_numbers.end(), 26), 1);

    // Decoding and showing slower than real time (25 + 15 ms a frame): shown frames are
    // never more than 90 ms late, and dropping the rest (no showing) keeps up the pace.
    const auto slow = pace(clock, plain, 0, 100'000'000, 90, 250'000, 150'000);
    EXPECT_LT(slow.size(), 80u);
    EXPECT_GT(slow.size(), 40u);
    EXPECT_GE(slow.back().timestamp, 85 * kPeriod);
    for (const Shown& s : slow) EXPECT_LE(s.at - s.due, LATE_FRAME_LIMIT);

    // Decoding far slower than real time (100 ms a frame of 33 ms): every frame is late,
    // yet one is shown at least every 250 ms (the one in hand when the time is up), so
    // playback moves to the end instead of freezing.
    const std::int64_t decode = 1'000'000;
    const auto crawl = pace(clock, plain, 0, 100'000'000, 60, decode);
    ASSERT_GE(crawl.size(), 2u);
    EXPECT_LE(crawl.front().at - (crawl.front().due - crawl.front().timestamp), SHOWN_FRAME_GAP + decode);
    for (std::size_t i = 1; i < crawl.size(); ++i) {
        EXPECT_LE(crawl[i].at - crawl[i - 1].at, SHOWN_FRAME_GAP + decode) << i;
        EXPECT_GT(crawl[i].timestamp, crawl[i - 1].timestamp);
    }
    EXPECT_GE(crawl.back().timestamp, 55 * kPeriod);
    EXPECT_LT(crawl.size(), 40u);  // the others were dropped

    // A 4x section is due four times as fast; frames before the start and at the end are not shown.
    const std::vector<SpeedSection> sections{{10 * kPeriod, 50 * kPeriod, 4}};
    const auto sped_plan = *build_speed_plan(5 * kPeriod, 60 * kPeriod, sections);
    const auto sped = pace(clock, sped_plan, 5 * kPeriod, 60 * kPeriod, 90, 0);
    ASSERT_EQ(sped.size(), 55u);
    EXPECT_EQ(sped.front().timestamp, 5 * kPeriod);
    EXPECT_EQ(sped.back().timestamp, 59 * kPeriod);
    EXPECT_EQ(sped.back().at - sped.front().at, speed_plan_output_time(sped_plan, 59 * kPeriod));
}

TEST(RecdoneWindowRules, TheExactFrameIsDecodedForwardFromTheKeyFrame) {
    // A reader that lands on the key frame a second before: frames 30, 31, ... follow.
    auto from = [](int first, int count) {
        return [first, count, k = 0]() mutable -> Result<std::optional<DecodedFrame>> {
            if (k >= count) return std::optional<DecodedFrame>{};
            DecodedFrame f;
            f.timestamp = std::int64_t(first + k++) * kPeriod;
            return std::optional<DecodedFrame>(std::move(f));
        };
    };
    struct Case {
        std::int64_t position;
        int shown;
    };
    // A time within FRAME_TIME_TOLERANCE before a frame's start counts as that start.
    constexpr std::int64_t tol = FRAME_TIME_TOLERANCE;
    for (const Case& c : {Case{45 * kPeriod, 45}, Case{45 * kPeriod + kPeriod / 2, 45}, Case{46 * kPeriod - tol - 1, 45},
                          Case{46 * kPeriod - tol, 46}, Case{46 * kPeriod - 1, 46}, Case{30 * kPeriod, 30},
                          Case{59 * kPeriod + 5, 59}}) {
        auto frame = frame_on_screen_at(c.position, 31, from(30, 60));
        ASSERT_TRUE(frame);
        ASSERT_TRUE(*frame);
        EXPECT_EQ((*frame)->timestamp, std::int64_t(c.shown) * kPeriod) << c.position;
    }
    // Frame times decide, not the frame rate.
    auto with_durations = [k = 0]() mutable -> Result<std::optional<DecodedFrame>> {
        DecodedFrame f;
        f.timestamp = std::int64_t(k++) * 1'000'000;
        f.duration = 1'000'000;
        return std::optional<DecodedFrame>(std::move(f));
    };
    EXPECT_EQ((*frame_on_screen_at(2'500'000, 10, with_durations))->timestamp, 2'000'000);
    // A frame stands until the next one begins, whatever duration its sample reports:
    // reordered frames report decoding-order gaps, longer or shorter than their own, and
    // a recording with skipped ticks reports one period for a frame that stood for two.
    const std::vector<std::pair<std::int64_t, std::int64_t>> irregular = {
        {0, 400'000}, {351'000, 839'000}, {702'000, 100'000}, {1'400'000, 333'333}, {1'733'333, 333'333}};
    auto lying = [&irregular] {
        return [&irregular, k = std::size_t(0)]() mutable -> Result<std::optional<DecodedFrame>> {
            if (k >= irregular.size()) return std::optional<DecodedFrame>{};
            DecodedFrame f;
            f.timestamp = irregular[k].first;
            f.duration = irregular[k++].second;
            return std::optional<DecodedFrame>(std::move(f));
        };
    };
    for (const Case& c : {Case{702'000, 702'000}, Case{702'000 - 5'000, 702'000}, Case{702'000 - tol - 1, 351'000},
                          Case{1'000'000, 702'000}, Case{1'399'000, 1'400'000}, Case{1'500'000, 1'400'000},
                          Case{9'000'000, 1'733'333}}) {
        auto frame = frame_on_screen_at(c.position, 10, lying());
        ASSERT_TRUE(frame && *frame);
        EXPECT_EQ((*frame)->timestamp, c.shown) << c.position;
    }
    // Bounded by one key-frame interval; the stream's end keeps the last frame read.
    EXPECT_EQ((*frame_on_screen_at(100 * kPeriod, 31, from(30, 90)))->timestamp, 60 * kPeriod);
    EXPECT_EQ((*frame_on_screen_at(100 * kPeriod, 31, from(30, 5)))->timestamp, 34 * kPeriod);
    EXPECT_FALSE(*frame_on_screen_at(0, 31, from(0, 0)));
}

// A reader that gives two frames one time, or a later frame an earlier time, is noticed on
// the way to the frame on screen (the editor says so under the preview); the first frame
// after a seek may share its successor's time, and frames in order are not noticed.
TEST(RecdoneWindowRules, FramesOutOfPlaceOnTheWayToTheFrameAreNoticed) {
    struct Case {
        std::vector<std::int64_t> times;  // in frame periods, as the reader gives them
        std::int64_t position;            // in frame periods
        std::optional<std::int64_t> noticed;
    };
    const Case cases[] = {
        {{30, 31, 32, 33, 34, 35}, 34, std::nullopt},
        {{30, 30, 31, 32, 33}, 32, std::nullopt},  // a seek into reordered frames
        {{30, 31, 32, 32, 32, 33, 34}, 34, 32},     // three frames at one time
        {{30, 31, 33, 32, 34}, 34, 33},             // a later frame earlier
        {{30, 31, 32, 33, 33}, 32, std::nullopt},   // past the position: not read
    };
    for (const Case& c : cases) {
        auto next = [&c, k = std::size_t(0)]() mutable -> Result<std::optional<DecodedFrame>> {
            if (k >= c.times.size()) return std::optional<DecodedFrame>{};
            DecodedFrame f;
            f.timestamp = c.times[k++] * kPeriod;
            return std::optional<DecodedFrame>(std::move(f));
        };
        std::optional<std::int64_t> noticed;
        auto frame = frame_on_screen_at(c.position * kPeriod, 31, next, &noticed);
        ASSERT_TRUE(frame && *frame);
        EXPECT_EQ(noticed, c.noticed ? std::optional<std::int64_t>(*c.noticed * kPeriod) : std::nullopt) << c.position;
    }
    EXPECT_EQ(frames_out_of_place_text(10'999'989), "the source's frames are out of place near 1.10 s");
}

TEST_F(Editor, OpensWithTheFirstFrameThenTheFilmstripAndScrubCache) {
    VideoEditorState& s = open();
    wchar_t title[64] = {};
    GetWindowTextW(hwnd, title, 64);
    EXPECT_STREQ(title, L"Quillcast \u2014 video editor");
    EXPECT_EQ(s.source_width, 320u);
    EXPECT_NEAR(double(s.duration), 300.0 * kPeriod, 10'000.0);
    EXPECT_EQ(s.trim_end, s.duration);
    EXPECT_EQ(s.matte_styles.size(), MATTE_STYLE_COUNT);
    EXPECT_EQ(number_of(s.preview_frame), 0);
    ASSERT_TRUE(s.display_image);
    EXPECT_NE(s.info_line.find("00:10   \u00b7   300 frames"), std::string::npos) << s.info_line;
    ASSERT_TRUE(filmstrip_arrived());
    EXPECT_EQ(s.styled_thumbnails.size(), s.filmstrip.size());
    // A 10 s recording gets 24 cache frames at i / 23 of the duration; the last lies at its end.
    EXPECT_GE(s.scrub_cache.size(), 23u);
    EXPECT_LE(s.scrub_cache.size(), 24u);
    for (std::size_t i = 0; i < 23; ++i) EXPECT_EQ(number_of(s.scrub_cache[i]), int(i * 300 / 23)) << i;
    RECT client{};
    GetClientRect(hwnd, &client);
    EXPECT_GE(client.right, rounded_length(760, s.scale));
}

// Moved to a monitor of 144 DPI: the window takes the rectangle Windows suggests and lays
// itself out at 1.5.
TEST_F(Editor, ADpiChangeTakesTheSuggestedRectangleAndTheNewScale) {
    VideoEditorState& s = open();
    const float before = s.scale;
    RECT suggested{20, 10, 20 + 1500, 10 + 1010};
    SendMessageW(hwnd, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
    RECT r{};
    GetWindowRect(hwnd, &r);
    EXPECT_TRUE(EqualRect(&r, &suggested)) << r.left << "," << r.top << "," << r.right << "," << r.bottom;
    EXPECT_EQ(s.scale, 1.5f);
    EXPECT_NE(s.scale, before);
    LOGFONTW lf{};
    ASSERT_TRUE(GetObjectW(s.fonts.body.get(), sizeof lf, &lf));
    EXPECT_EQ(std::abs(lf.lfHeight), 21);  // 14 at 96 DPI
    RECT client{};
    GetClientRect(hwnd, &client);
    EXPECT_EQ(s.client_width, client.right);
}

TEST_F(Editor, ATooSmallWindowGrowsBack) {
    VideoEditorState& s = open();
    SetWindowPos(hwnd, nullptr, 0, 0, 300, 200, SWP_NOMOVE | SWP_NOZORDER);
    RECT client{};
    ASSERT_TRUE(test::wait_until([&] {
        GetClientRect(hwnd, &client);
        return client.right >= rounded_length(760, s.scale) && client.bottom >= rounded_length(620, s.scale);
    }));
    EXPECT_EQ(s.client_width, client.right);
    EXPECT_EQ(s.layout.buttons.size(), 6u);
}

// A clock the test moves; a sleeping worker waits (in short real waits) until it has moved.
class SteppedClock final : public PlaybackClock {
public:
    std::int64_t now() override { return t.load(); }
    void sleep(std::int64_t d) override {
        std::unique_lock lock(m);
        const std::int64_t until = t.load() + d;
        sleeps.fetch_add(1);
        moved.wait_for(lock, 20ms, [&] { return t.load() >= until; });
    }
    void advance(std::int64_t d) {
        t.fetch_add(d);
        moved.notify_all();
    }
    std::atomic<std::int64_t> t{0};
    std::atomic<int> sleeps{0};  // a run that sleeps has taken its start instant
    std::mutex m;
    std::condition_variable moved;
};

TEST_F(Editor, PlaybackFollowsTheClockAndPauseStopsIt) {
    auto clock = std::make_shared<SteppedClock>();
    set_playback_clock_for_testing(clock);
    VideoEditorState& s = open();
    ASSERT_TRUE(filmstrip_arrived());
    recdone_toggle_playback(hwnd, s);
    ASSERT_TRUE(s.playing);
    ASSERT_TRUE(test::wait_until([&] { return clock->sleeps.load() > 0; }));
    // One second of clock, a tenth at a time: the playhead follows frame by frame.
    int last = -1;
    for (int step = 1; step <= 10; ++step) {
        clock->advance(1'000'000);
        const int due = frame_at(std::int64_t(step) * 1'000'000);
        ASSERT_TRUE(test::wait_until([&] { return frame_at(s.playhead) == due; }))
            << step << ": " << s.playhead << " playing " << s.playing << " " << s.status.value_or("");
        const int shown = number_of(s.preview_frame);
        EXPECT_EQ(shown, due);
        EXPECT_GT(shown, last);
        last = shown;
    }
    EXPECT_EQ(s.playhead, 30 * kPeriod);  // exactly the frame due at 1 s

    const std::uint64_t run = s.playback_generation;
    recdone_toggle_playback(hwnd, s);
    EXPECT_FALSE(s.playing);
    EXPECT_EQ(s.status, std::optional<std::string>("paused"));
    clock->advance(10'000'000);
    // The cancelled run ends; its frames and its end carry the old generation and are ignored.
    ASSERT_TRUE(test::wait_until([] { return recdone_running_workers() == 1; }));  // the scrub decoder alone
    EXPECT_EQ(s.playhead, 30 * kPeriod);
    {
        std::lock_guard lock(s.playback_slot->mutex);
        s.playback_slot->frame = PlaybackFrame{std::vector<std::uint8_t>(320 * 180 * 4, 0), 320, 180, 200 * kPeriod};
        s.playback_slot->frame_generation = run;
        s.playback_slot->pending = true;
    }
    SendMessageW(hwnd, WM_APP_PLAYBACK_FRAME, 0, 0);
    EXPECT_EQ(s.playhead, 30 * kPeriod);
    EXPECT_EQ(number_of(s.preview_frame), 30);
    EXPECT_FALSE(s.playback_slot->pending);
}

// The header and the trim times round the clip's length the same way: 50 frames (1.67 s)
// read 00:01 in both, whatever whole seconds the recorder counted.
TEST_F(Editor, TheHeaderAndTheTrimTimesAgreeOnTheLength) {
    const fs::path clip = clip_dir() / L"fifty.mp4";
    test::write_numbered_clip(clip, 320, 180, 50);
    FinishedRecording r;
    r.path = clip;
    r.frames = 50;
    r.duration_secs = 2;
    VideoEditorState& s = open_recording(r);
    EXPECT_EQ(s.info_line.rfind("00:01   \u00b7   50 frames", 0), 0u) << s.info_line;
    EXPECT_NE(recdone_time_text(s).find("Trim  00:00 \u2013 00:01"), std::string::npos) << recdone_time_text(s);
}

// The header counts the frames the file holds, whatever the recording said and whatever
// its length times its nominal rate gives: 60 frames at 30 frames a second's nominal rate
// but written 50 ms apart last 3 s (90 at the nominal rate).
TEST_F(Editor, TheHeaderCountsTheFramesTheFileHolds) {
    const fs::path clip = clip_dir() / L"sparse.mp4";
    {
        auto writer = create_sink_writer(clip, 320, 180, 320, 180, 30, std::nullopt, Mp4Layout::Fragmented);
        ASSERT_TRUE(writer) << writer.error().text();
        for (std::uint32_t k = 0; k < 60; ++k)
            ASSERT_TRUE(write_video_frame(writer->writer.get(), writer->video_stream, test::clip_frame(k, 320, 180),
                                          std::int64_t(k) * 500'000, 500'000));
        ASSERT_TRUE(SUCCEEDED(writer->writer->Finalize()));
    }
    FinishedRecording r;
    r.path = clip;
    r.frames = 90;
    r.duration_secs = 3;
    const VideoEditorState& s = open_recording(r);
    EXPECT_EQ(s.info_line.rfind("00:03   \u00b7   60 frames", 0), 0u) << s.info_line;
}

// The GIF holds at most the first 24 s: the header says so when the recording is longer.
TEST_F(Editor, TheHeaderSaysWhenTheGifHoldsOnlyTheFirst24Seconds) {
    const fs::path clip = clip_dir() / L"forty-seconds.mp4";
    {
        auto writer = create_sink_writer(clip, 320, 180, 320, 180, 30, std::nullopt, Mp4Layout::Fragmented);
        ASSERT_TRUE(writer) << writer.error().text();
        for (std::uint32_t k = 0; k < 4; ++k)
            ASSERT_TRUE(write_video_frame(writer->writer.get(), writer->video_stream, test::clip_frame(k, 320, 180),
                                          std::int64_t(k) * 100'000'000, 100'000'000));
        ASSERT_TRUE(SUCCEEDED(writer->writer->Finalize()));
    }
    FinishedRecording r;
    r.path = clip;
    r.gif_path = clip_dir() / L"forty-seconds.gif";
    r.frames = 4;
    r.duration_secs = 40;
    const std::string long_line = open_recording(r).info_line;
    EXPECT_TRUE(long_line.ends_with("   \u00b7   + GIF of the first 24 s")) << long_line;
    DestroyWindow(hwnd);
    ASSERT_TRUE(test::wait_until([] { return recdone_running_workers() == 0; }, 60s));

    r.path = ten_second_clip();
    r.gif_path = clip_dir() / L"ten-seconds.gif";
    r.frames = 300;
    r.duration_secs = 10;
    const std::string short_line = open_recording(r).info_line;
    EXPECT_TRUE(short_line.ends_with("   \u00b7   + GIF")) << short_line;
}

// A file cut short (its head still says 10 s) lasts as long as the frames it holds: the
// timeline is theirs, and every thumbnail stands at the time it shows, the strip full.
TEST_F(Editor, AFileCutShortLastsAsLongAsItsFramesWithEveryThumbnailAtItsTime) {
    const fs::path clip = clip_dir() / L"cut.mp4";
    test::write_numbered_clip(clip, 320, 180, 300);
    fs::resize_file(clip, fs::file_size(clip) * 45 / 100);
    const auto held = video_length_from_tables(clip);
    ASSERT_TRUE(held && *held);
    ASSERT_LT(**held, 8 * 10'000'000);
    VideoEditorState& s = open(clip);
    ASSERT_TRUE(test::wait_until([&] { return s.filmstrip.size() == s.filmstrip_slots && s.filmstrip_slots > 0; }, 60s));
    EXPECT_EQ(s.duration, **held);
    const std::size_t slots = s.filmstrip_slots, count = s.styled_thumbnails.size();
    ASSERT_EQ(count, s.filmstrip.size());
    for (std::size_t k = 0; k < count; ++k) {
        const std::int64_t t = s.duration * std::int64_t(k) / std::int64_t(slots);
        EXPECT_NEAR(recdone_thumbnail_rect(s, k).left, recdone_timeline_x(s, t), 1) << k;
        const FrameImage& f = s.filmstrip[k];
        EXPECT_NEAR(test::clip_frame_number(f.bytes, f.width, f.height), double(frame_at(t)), 1.0) << k;
    }
}

TEST_F(Editor, PlaybackRunsToTheTrimEndAndShowsTheExactFrameThere) {
    set_playback_clock_for_testing(std::make_shared<VirtualClock>());
    VideoEditorState& s = open();
    ASSERT_TRUE(filmstrip_arrived());
    s.trim_end = 200 * kPeriod + kPeriod / 2;
    s.playhead = 170 * kPeriod;
    s.status = "paused";
    recdone_toggle_playback(hwnd, s);
    EXPECT_FALSE(s.status);
    ASSERT_TRUE(test::wait_until([&] { return !s.playing; }, 30s));
    EXPECT_EQ(s.playhead, s.trim_end);
    EXPECT_FALSE(s.status);
    EXPECT_EQ(number_of(s.preview_frame), 200);
    // A playhead 5 ms before the trim end starts from the trim start; 20 ms before, from there.
    s.trim_start = 10 * kPeriod;
    s.playhead = s.trim_end - 50'000;
    recdone_start_playback(hwnd, s);
    EXPECT_EQ(s.playhead, s.trim_start);
    recdone_stop_playback(s);
    s.playhead = s.trim_end - 200'000;
    recdone_start_playback(hwnd, s);
    EXPECT_EQ(s.playhead, s.trim_end - 200'000);
    recdone_stop_playback(s);
    // An empty range or no duration: nothing starts.
    s.trim_start = s.trim_end;
    recdone_start_playback(hwnd, s);
    EXPECT_FALSE(s.playing);
    // The exact frame of a playhead between frames.
    s.playhead = 150 * kPeriod + kPeriod / 2;
    recdone_decode_playhead_frame(s);
    EXPECT_EQ(number_of(s.preview_frame), 150);
}

// A window of the editor's class without a state: results posted to it wait in the queue.
HWND bare_editor_window() {
    auto instance = register_window_class(RECDONE_CLASS_NAME, recdone_wnd_proc, CS_DBLCLKS, IDC_ARROW);
    EXPECT_TRUE(instance);
    return CreateWindowExW(0, RECDONE_CLASS_NAME, L"bare", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                           instance ? *instance : nullptr, nullptr);
}

TEST_F(Editor, ThreeQueuedScrubRequestsGetOneAnswerForTheLast) {
    (void)ten_second_clip();
    HWND bare = bare_editor_window();
    ASSERT_NE(bare, nullptr);
    auto channel = std::make_shared<ScrubChannel>();
    ASSERT_TRUE(channel->send({10 * kPeriod, 1}));
    ASSERT_TRUE(channel->send({20 * kPeriod, 2}));
    ASSERT_TRUE(channel->send({150 * kPeriod + kPeriod / 2, 3}));
    std::thread worker(scrub_decoder_worker, ScrubJob{channel, ten_second_clip(), bare, scrub_window_generation(bare), 640, 360});
    const auto posted = test::wait_for_posted(bare, WM_APP_SCRUB_FRAME, 1);
    channel->close();
    worker.join();
    ASSERT_EQ(posted.size(), 1u);
    MSG extra;
    EXPECT_FALSE(PeekMessageW(&extra, bare, WM_APP_SCRUB_FRAME, WM_APP_SCRUB_FRAME, PM_NOREMOVE));
    auto frame = take_scrub_frame(posted[0], bare);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->request_id, 3u);
    EXPECT_EQ(frame->width, 320u);
    EXPECT_EQ(test::clip_frame_number(frame->bytes, frame->width, frame->height), 150);
    DestroyWindow(bare);
}

TEST_F(Editor, ScrubbingShowsTheFrameOfThatTimeAndOnlyTheNewestRequest) {
    VideoEditorState& s = open();
    ASSERT_TRUE(filmstrip_arrived());
    struct Case {
        std::int64_t position;
        int frame;
    };
    for (const Case& c : {Case{5 * kPeriod - FRAME_TIME_TOLERANCE - 1, 4}, Case{5 * kPeriod, 5}, Case{150 * kPeriod + kPeriod / 2, 150},
                          Case{299 * kPeriod + 10, 299}, Case{33 * kPeriod, 33}}) {
        s.playhead = c.position;
        recdone_request_scrub_frame(s);
        ASSERT_TRUE(test::wait_until([&] { return number_of(s.preview_frame) == c.frame; }, 30s))
            << c.position << " shows " << number_of(s.preview_frame);
    }
    // An answer to an older request is not shown, nor any while playing.
    const std::uint64_t newest = s.scrub_request_id;
    ScrubFrame stale;
    stale.bytes = s.preview_frame->bytes;
    stale.width = s.preview_frame->width;
    stale.height = s.preview_frame->height;
    std::fill(stale.bytes.begin(), stale.bytes.end(), std::uint8_t(0));
    stale.request_id = newest - 1;
    stale.owner = hwnd;
    stale.owner_generation = scrub_window_generation(hwnd);
    ASSERT_TRUE(park_scrub_frame(stale));
    EXPECT_TRUE(test::wait_until([] { return SCRUB_FRAMES.size() == 0; }));
    EXPECT_EQ(number_of(s.preview_frame), 33);
}

TEST_F(Editor, DestroyingTheWindowWhileWorkersRunLeavesNothingParked) {
    // During the filmstrip and a scrub.
    VideoEditorState& s = open();
    s.playhead = 100 * kPeriod;
    recdone_request_scrub_frame(s);
    DestroyWindow(hwnd);
    EXPECT_FALSE(recdone_state_of(hwnd));
    ASSERT_TRUE(test::wait_until([] { return recdone_running_workers() == 0; }, 60s));
    EXPECT_EQ(FILMSTRIP_RESULTS.size(), 0u);
    EXPECT_EQ(SCRUB_FRAMES.size(), 0u);

    // During playback.
    VideoEditorState& again = open();
    recdone_toggle_playback(hwnd, again);
    ASSERT_TRUE(test::wait_until([&] { return again.playhead > 0; }, 30s));
    DestroyWindow(hwnd);
    ASSERT_TRUE(test::wait_until([] { return recdone_running_workers() == 0; }, 60s));
    EXPECT_EQ(FILMSTRIP_RESULTS.size(), 0u);
    EXPECT_EQ(SCRUB_FRAMES.size(), 0u);
}

// A gate that holds every thread calling wait() until open() (a test seam's body).
struct Gate {
    void wait() {
        std::unique_lock lock(mutex);
        if (opened) {
            ++after_opening;
            return;
        }
        ++held;
        changed.notify_all();
        changed.wait(lock, [&] { return opened; });
    }
    void open() {
        std::lock_guard lock(mutex);
        opened = true;
        changed.notify_all();
    }
    int held_count() {
        std::lock_guard lock(mutex);
        return held;
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool opened = false;
    int held = 0, after_opening = 0;
};

TEST_F(Editor, ClosingStopsTheFilmstripAndTheScrubDecodeBetweenFrames) {
    // Each worker's first read waits until the window is gone; after that no worker may
    // read another frame (a large clip takes a second a frame, and the exit waits for them).
    auto gate = std::make_shared<Gate>();
    const DWORD main_thread = GetCurrentThreadId();
    set_frame_read_hook_for_testing([gate, main_thread] {
        if (GetCurrentThreadId() != main_thread) gate->wait();
    });
    struct Unhook {
        ~Unhook() { set_frame_read_hook_for_testing(nullptr); }
    } unhook;
    VideoEditorState& s = open();
    ASSERT_TRUE(test::wait_until([&] { return gate->held_count() == 1; }));  // the filmstrip
    s.playhead = 100 * kPeriod + kPeriod / 2;
    recdone_request_scrub_frame(s);
    ASSERT_TRUE(test::wait_until([&] { return gate->held_count() == 2; }));  // and the scrub decoder
    DestroyWindow(hwnd);
    gate->open();
    ASSERT_TRUE(test::wait_until([] { return recdone_running_workers() == 0; }, 60s));
    std::lock_guard lock(gate->mutex);
    EXPECT_EQ(gate->after_opening, 0);
}

TEST_F(Editor, TheExitWaitsForARunningExport) {
    VideoEditorState& s = open();
    ASSERT_TRUE(filmstrip_arrived());
    auto gate = std::make_shared<Gate>();
    set_export_read_hook_for_testing([gate] { gate->wait(); });
    struct Unhook {
        ~Unhook() { set_export_read_hook_for_testing(nullptr); }
    } unhook;
    recdone_start_export(hwnd, s);
    ASSERT_TRUE(s.exporting);
    ASSERT_TRUE(test::wait_until([&] { return gate->held_count() == 1; }, 60s));
    DestroyWindow(hwnd);  // cancels the export, which still holds in its read
    ASSERT_TRUE(test::wait_until([] { return recdone_running_workers() <= 1; }, 60s));
    EXPECT_EQ(recdone_running_workers(), 1);
    EXPECT_FALSE(recdone_end_editors_before_exit(0s));
    gate->open();
    EXPECT_TRUE(recdone_end_editors_before_exit(60s));
    EXPECT_EQ(recdone_running_workers(), 0);
}

TEST_F(Editor, EndingBeforeExitDestroysTheEditorsAndWaitsForTheirWorkers) {
    // Two editors, one playing and one still building its filmstrip.
    VideoEditorState& first = open();
    const HWND playing = hwnd;
    recdone_toggle_playback(playing, first);
    ASSERT_TRUE(test::wait_until([&] { return first.playhead > 0; }, 30s));
    (void)open();
    const HWND building = hwnd;
    ASSERT_NE(building, playing);
    ASSERT_GE(recdone_running_workers(), 3);  // two scrub decoders and the playback at least
    EXPECT_TRUE(recdone_end_editors_before_exit(60s));
    EXPECT_FALSE(IsWindow(playing));
    EXPECT_FALSE(IsWindow(building));
    EXPECT_EQ(recdone_running_workers(), 0);
    EXPECT_EQ(FILMSTRIP_RESULTS.size(), 0u);
    EXPECT_EQ(SCRUB_FRAMES.size(), 0u);
    // Nothing left to end.
    EXPECT_TRUE(recdone_end_editors_before_exit(0s));
}

TEST_F(Editor, ClosingDuringAnExportAsksAndWaitsForItsEnd) {
    test::MessageBoxRecorder boxes;
    VideoEditorState& s = open();
    const CancelToken cancel;
    s.exporting = true;
    s.export_job = 7;
    s.export_cancel = cancel;

    boxes.answer(IDNO);
    SendMessageW(hwnd, WM_CLOSE, 0, 0);
    ASSERT_EQ(boxes.count(), 1u);
    EXPECT_EQ(boxes.at(0).text, L"An export is still running.\n\nCancel it and close the editor after cleanup finishes?");
    // No is the default, as on every question that can lose work.
    EXPECT_EQ(boxes.at(0).flags & MB_DEFBUTTON2, UINT(MB_DEFBUTTON2));
    EXPECT_TRUE(IsWindow(hwnd));
    EXPECT_FALSE(cancel.cancelled());

    boxes.answer(IDYES);
    SendMessageW(hwnd, WM_CLOSE, 0, 0);
    EXPECT_TRUE(IsWindow(hwnd));
    EXPECT_TRUE(cancel.cancelled());
    EXPECT_TRUE(s.close_after_cleanup);
    EXPECT_EQ(s.status, std::optional<std::string>("cancelling export \u00b7 closing after cleanup"));
    // The export's end, for another export first, then for this one.
    ASSERT_TRUE(park_export_result(ExportResult{fs::path(L"x.mp4"), make_error("export cancelled", ErrorCategory::Cancelled), 6, 0, hwnd,
                                                recdone_window_generation(hwnd)}));
    EXPECT_TRUE(test::wait_until([] { return EXPORT_RESULTS.size() == 0; }));
    EXPECT_TRUE(IsWindow(hwnd));
    ASSERT_TRUE(park_export_result(ExportResult{fs::path(L"x.mp4"), make_error("export cancelled", ErrorCategory::Cancelled), 7, 0, hwnd,
                                                recdone_window_generation(hwnd)}));
    EXPECT_TRUE(test::wait_until([&] { return !IsWindow(hwnd); }));
}

// The tray's Quit asks an editor whose export runs, as closing the editor does: No keeps
// the export and the resident, Yes cancels the export and the quit goes on. Quit comes
// from the tray menu's own message, once for the main loop to carry out and once while
// the main loop is busy with a request (then the tray window starts it itself).
TEST_F(Editor, TheTraysQuitAsksAboutARunningExportAndNoKeepsIt) {
    test::MessageBoxRecorder boxes;
    // The editor shows its finished export in Explorer when it closes: a real Explorer would
    // outlive the test and hold its output open.
    test::ShellRecorder shell;
    VideoEditorState& s = open();
    ASSERT_TRUE(filmstrip_arrived());
    auto gate = std::make_shared<Gate>();
    set_export_read_hook_for_testing([gate] { gate->wait(); });
    struct Unhook {
        ~Unhook() {
            set_export_read_hook_for_testing(nullptr);
            MAIN_LOOP_ACTING.store(0);
            QUIT_UNDER_WAY.store(0);
        }
    } unhook;
    TrayShared shared;
    auto made = create_tray_window(&shared);
    ASSERT_TRUE(made);
    const HWND tray = *made;
    struct TrayGoes {
        HWND w;
        ~TrayGoes() { DestroyWindow(w); }
    } tray_goes{tray};
    const std::wstring question = L"An export is still running.\n\nCancel it and close the editor after cleanup finishes?";

    recdone_start_export(hwnd, s);
    ASSERT_TRUE(s.exporting);
    ASSERT_TRUE(test::wait_until([&] { return gate->held_count() == 1; }, 60s));
    boxes.answer(IDNO);
    ASSERT_TRUE(PostMessageW(tray, WM_APP_TRAY_COMMAND, WPARAM(TrayCommand::Quit), 0));
    ASSERT_TRUE(test::wait_until([&] { return shared.pending_command == std::uint8_t(TrayCommand::Quit); }));
    const LoopStep step = run_tray_command(std::exchange(shared.pending_command, TRAY_COMMAND_NONE), shared, tray);
    EXPECT_FALSE(step.fatal);
    ASSERT_EQ(boxes.count(), 1u);
    EXPECT_EQ(boxes.at(0).text, question);
    EXPECT_TRUE(IsWindow(hwnd));
    EXPECT_TRUE(s.exporting);
    EXPECT_FALSE(s.close_after_cleanup);
    EXPECT_EQ(QUIT_UNDER_WAY.load(), 0);
    MSG msg;
    EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE));
    // The export goes on to its file.
    gate->open();
    ASSERT_TRUE(test::wait_until([&] { return !s.exporting; }, 120s));
    ASSERT_TRUE(s.last_export);
    EXPECT_TRUE(is_file(*s.last_export));
    const fs::path first_export = *s.last_export;

    // A second export, and the Quit while the main loop is busy elsewhere: Yes cancels the
    // export and posts the quit.
    auto second_gate = std::make_shared<Gate>();
    set_export_read_hook_for_testing([second_gate] { second_gate->wait(); });
    recdone_start_export(hwnd, s);
    ASSERT_TRUE(s.exporting);
    ASSERT_TRUE(test::wait_until([&] { return second_gate->held_count() == 1; }, 60s));
    boxes.answer(IDYES);
    MAIN_LOOP_ACTING.store(1);
    ASSERT_TRUE(PostMessageW(tray, WM_APP_TRAY_COMMAND, WPARAM(TrayCommand::Quit), 0));
    ASSERT_TRUE(test::wait_until([&] { return boxes.count() == 2u; }));
    EXPECT_EQ(boxes.at(1).text, question);
    EXPECT_TRUE(s.close_after_cleanup);
    EXPECT_EQ(shared.pending_command, TRAY_COMMAND_NONE);
    EXPECT_EQ(QUIT_UNDER_WAY.load(), 1);
    second_gate->open();
    // The cancelled export ends and its editor closes after the clean-up, showing the finished export.
    ASSERT_TRUE(test::wait_until([&] { return !IsWindow(hwnd); }, 120s));
    ASSERT_EQ(shell.count(), 1u);
    EXPECT_NE(shell.at(0).parameters.find(first_export.filename().wstring()), std::wstring::npos);
}

// The export's unfinished files beside the clips.
std::vector<fs::path> export_partials() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(clip_dir()))
        if (path_utf8(e.path().filename()).find(".partial-") != std::string::npos) out.push_back(e.path());
    return out;
}

// The end of the session, as Windows sends it, with edits that were not exported: Windows
// is told why the editor waits from the moment the edit changed, the query is refused at
// once without a box and a called-off end changes nothing. When the end comes during an
// export, the export is cut off, its own clean-up removes its unfinished file, the
// recording is untouched, and the log says so and names the edits that were lost.
TEST_F(Editor, TheEndOfTheSessionCutsAnExportOffAndNamesTheEditsItLoses) {
    test::MessageBoxRecorder boxes;
    static std::vector<std::optional<std::string>> reasons;
    reasons.clear();
    set_session_block_sink_for_testing(
        [](HWND, const std::string* r) { reasons.push_back(r ? std::optional(*r) : std::nullopt); });
    struct Unsink {
        ~Unsink() {
            set_session_block_sink_for_testing(nullptr);
            set_export_read_hook_for_testing(nullptr);
        }
    } unsink;
    test::clear_log();
    VideoEditorState& s = open();
    ASSERT_TRUE(filmstrip_arrived());
    const std::string recording = read_file(ten_second_clip()).value_or("");
    ASSERT_FALSE(recording.empty());
    EXPECT_EQ(SendMessageW(hwnd, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
    EXPECT_TRUE(reasons.empty());

    s.matte_index = 2;  // a matte chosen, as its tile does
    SendMessageW(hwnd, WM_NULL, 0, 0);
    ASSERT_EQ(reasons.size(), 1u);
    EXPECT_EQ(reasons[0], std::optional<std::string>("Video edits not exported yet"));
    EXPECT_EQ(SendMessageW(hwnd, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), FALSE);
    EXPECT_EQ(test::count_log("session end (log-off) refused: video edits that were not exported would be lost"), 1u)
        << test::log_text();
    SendMessageW(hwnd, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF);
    EXPECT_TRUE(IsWindow(hwnd));
    EXPECT_EQ(s.matte_index, 2u);

    auto gate = std::make_shared<Gate>();
    set_export_read_hook_for_testing([gate] { gate->wait(); });
    recdone_start_export(hwnd, s);
    SendMessageW(hwnd, WM_NULL, 0, 0);
    ASSERT_TRUE(s.exporting);
    ASSERT_TRUE(test::wait_until([&] { return gate->held_count() == 1; }, 60s));
    EXPECT_EQ(export_partials().size(), 1u);
    // The export's reader lets go once the end has asked it to stop.
    const CancelToken cancel = *s.export_cancel;
    std::thread release([&] {
        test::wait_without_pumping([&] { return cancel.cancelled(); }, 30s);
        gate->open();
    });
    SendMessageW(hwnd, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    release.join();
    EXPECT_TRUE(cancel.cancelled());
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(export_partials().empty());
    EXPECT_EQ(read_file(ten_second_clip()).value_or(""), recording);
    EXPECT_EQ(test::count_log("session end: the export was cut off and its unfinished file removed; the recording "
                              "ten.mp4 is untouched"),
              1u)
        << test::log_text();
    EXPECT_EQ(test::count_log("session end: the video edits of ten.mp4 were not exported"), 1u) << test::log_text();
}

// A close the program asks for (a quit) never drops edits that were not exported: it asks,
// No keeps the editor and its edits, and a close meanwhile does not ask a second time.
TEST_F(Editor, AProgramCloseAsksBeforeEditsThatWereNotExportedAreLost) {
    test::MessageBoxRecorder boxes{IDNO};
    VideoEditorState& s = open();
    s.matte_index = 2;  // a matte chosen, as its tile does
    SendMessageW(hwnd, WM_CLOSE, 0, 0);
    ASSERT_EQ(boxes.count(), 1u);
    EXPECT_EQ(boxes.at(0).text, L"The video edits were not exported.\n\nClose the video editor and lose them?");
    EXPECT_EQ(boxes.at(0).flags & MB_DEFBUTTON2, UINT(MB_DEFBUTTON2));
    ASSERT_TRUE(IsWindow(hwnd));
    EXPECT_EQ(s.matte_index, 2u);

    boxes.while_shown([&](const MessageBoxCall&) { SendMessageW(hwnd, WM_CLOSE, 0, 0); });
    SendMessageW(hwnd, WM_CLOSE, 0, 0);
    EXPECT_EQ(boxes.count(), 2u);
    ASSERT_TRUE(IsWindow(hwnd));
    boxes.while_shown(nullptr);

    boxes.answer(IDYES);
    SendMessageW(hwnd, WM_CLOSE, 0, 0);
    EXPECT_EQ(boxes.count(), 3u);
    EXPECT_FALSE(IsWindow(hwnd));
}

// Every close (the close box, Alt+F4, Esc at the top level, a program's WM_CLOSE) of an editor
// with unexported edits asks once, No being the default: No keeps the editor and the edits,
// Yes closes. With nothing unexported each closes at once, without a question.
TEST_F(Editor, EveryCloseAsksOnceAboutUnexportedEditsAndClosesAtOnceWithout) {
    test::MessageBoxRecorder boxes{IDNO};
    struct Road {
        const char* name;
        UINT msg;
        WPARAM wparam;
        LPARAM lparam;
    };
    const Road roads[] = {
        {"close box", WM_SYSCOMMAND, SC_CLOSE, 0},
        // Alt+F4 as it reaches the window: a system key with Alt down.
        {"Alt+F4", WM_SYSKEYDOWN, VK_F4, LPARAM(1) << 29},
        {"Esc", WM_KEYDOWN, VK_ESCAPE, 0},
        {"program close", WM_CLOSE, 0, 0},
    };
    struct Edit {
        const char* name;
        void (*apply)(VideoEditorState&);
    };
    const Edit edits[] = {
        {"nothing", [](VideoEditorState&) {}},
        {"matte", [](VideoEditorState& s) { s.matte_index = 2; }},
        {"trim", [](VideoEditorState& s) { s.trim_start = s.trim_end / 4; }},
        {"crop", [](VideoEditorState& s) { s.crop = CropRect{0.1f, 0.1f, 0.8f, 0.8f}; }},
        {"caption", [](VideoEditorState& s) { s.items.push_back(OverlayItem{}); }},
    };
    // Sends the road's message and runs what it posts (Alt+F4's close comes as a posted one).
    auto take = [&](const Road& road) {
        SendMessageW(hwnd, road.msg, road.wparam, road.lparam);
        test::pump_pending();
    };
    // Every road with nothing and with a matte edit; each other kind of edit on one road.
    std::vector<std::pair<const Road*, const Edit*>> cases;
    for (const Road& road : roads)
        for (const Edit& edit : std::span(edits).first(2)) cases.push_back({&road, &edit});
    for (const Edit& edit : std::span(edits).subspan(2)) cases.push_back({&roads[2], &edit});
    for (const auto& [road_of, edit_of] : cases) {
        const Road& road = *road_of;
        const Edit& edit = *edit_of;
        {
            SCOPED_TRACE(std::string(road.name) + ", edited: " + edit.name);
            const bool edited = std::string_view(edit.name) != "nothing";
            VideoEditorState& s = open();
            edit.apply(s);
            const std::size_t asked = boxes.count();
            boxes.answer(IDNO);
            take(road);
            if (!edited) {
                EXPECT_FALSE(IsWindow(hwnd));
                EXPECT_EQ(boxes.count(), asked);
            } else {
                ASSERT_EQ(boxes.count(), asked + 1);
                EXPECT_EQ(boxes.at(asked).text,
                          L"The video edits were not exported.\n\nClose the video editor and lose them?");
                EXPECT_EQ(boxes.at(asked).flags & MB_DEFBUTTON2, UINT(MB_DEFBUTTON2));
                ASSERT_TRUE(IsWindow(hwnd));
                EXPECT_EQ(recdone_edit_mark(s) == s.exported_edit, false);
                boxes.answer(IDYES);
                take(road);
                EXPECT_EQ(boxes.count(), asked + 2);
                EXPECT_FALSE(IsWindow(hwnd));
            }
            if (IsWindow(hwnd)) DestroyWindow(hwnd);
            ASSERT_TRUE(test::wait_until([] { return recdone_running_workers() == 0; }, 60s));
        }
    }
}

TEST_F(Editor, ClosingAStalledExportOrOneThatEndedMeanwhile) {
    test::MessageBoxRecorder boxes{IDYES};
    VideoEditorState& s = open();
    const CancelToken cancel;
    s.exporting = true;
    s.export_job = 3;
    s.export_cancel = cancel;
    s.export_stalled = true;
    SendMessageW(hwnd, WM_CLOSE, 0, 0);
    ASSERT_EQ(boxes.count(), 1u);
    EXPECT_NE(boxes.at(0).text.find(L"The export stopped responding"), std::wstring::npos);
    EXPECT_TRUE(cancel.cancelled());
    EXPECT_FALSE(IsWindow(hwnd));
    ASSERT_TRUE(test::wait_until([] { return recdone_running_workers() == 0; }, 60s));

    // The export ends while the question is open: Yes closes at once.
    VideoEditorState& t = open();
    t.exporting = true;
    t.export_job = 4;
    boxes.while_shown([&](const MessageBoxCall&) {
        t.exporting = false;
        t.export_job.reset();
    });
    SendMessageW(hwnd, WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindow(hwnd));
    boxes.while_shown(nullptr);
}

TEST_F(Editor, ShareAndExportResultsReachTheStatusLine) {
    test::ShellRecorder shell;
    // What a shell start opened, and with what.
    auto started = [&](std::size_t i) {
        const ShellCall call = shell.at(i);
        return call.file + L" " + call.parameters;
    };
    VideoEditorState& s = open();
    s.sharing = true;
    s.share_job = 5;
    ASSERT_TRUE(park_share_result(ShareJob{s.source_path, hwnd, completion_owner_generation(hwnd), 5},
                                  "https://share.example/abc"));
    ASSERT_TRUE(test::wait_until([&] { return !s.sharing; }));
    EXPECT_EQ(s.status, std::optional<std::string>("link copied to clipboard"));
    EXPECT_EQ(test::clipboard_text(), std::optional<std::string>("https://share.example/abc"));
    ASSERT_EQ(shell.count(), 1u);
    EXPECT_NE(started(0).find(L"https://share.example/abc"), std::wstring::npos);

    // While an export runs, its progress holds the status line; a share error does not replace it.
    s.exporting = true;
    s.export_job = 9;
    SendMessageW(hwnd, WM_APP_EXPORT_PROGRESS, 42, 9);
    EXPECT_EQ(s.status, std::optional<std::string>("exporting full resolution \u00b7 42%"));
    SendMessageW(hwnd, WM_APP_EXPORT_PROGRESS, 43, 8);
    EXPECT_EQ(s.status, std::optional<std::string>("exporting full resolution \u00b7 42%"));
    s.sharing = true;
    s.share_job = 6;
    ASSERT_TRUE(park_share_result(ShareJob{s.source_path, hwnd, completion_owner_generation(hwnd), 6},
                                  fail("upload failed")));
    ASSERT_TRUE(test::wait_until([&] { return !s.sharing; }));
    EXPECT_EQ(s.status, std::optional<std::string>("exporting full resolution \u00b7 42%"));
    SendMessageW(hwnd, WM_APP_EXPORT_STALLED, 0, 9);
    EXPECT_TRUE(s.export_stalled);
    EXPECT_EQ(s.status, std::optional<std::string>("export stopped responding \u00b7 cancelling safely \u00b7 original kept"));

    // A finished export: its file on the clipboard, and shown in Explorer when the window closes.
    const fs::path out = clip_dir() / L"ten-adaptive.mp4";
    test::write_text(out, "exported");
    ASSERT_TRUE(park_export_result(ExportResult{out, std::nullopt, 9, 0, hwnd, recdone_window_generation(hwnd)}));
    ASSERT_TRUE(test::wait_until([&] { return !s.exporting; }));
    EXPECT_EQ(s.status, std::optional<std::string>("saved ten-adaptive.mp4 \u00b7 edit on clipboard"));
    EXPECT_FALSE(s.export_stalled);
    EXPECT_EQ(s.last_export, std::optional<fs::path>(out));
    // A failed one.
    s.exporting = true;
    s.export_job = 10;
    ASSERT_TRUE(park_export_result(ExportResult{out, make_error("disk full"), 10, 0, hwnd, recdone_window_generation(hwnd)}));
    ASSERT_TRUE(test::wait_until([&] { return !s.exporting; }));
    EXPECT_EQ(s.status, std::optional<std::string>("export failed: disk full"));
    // A full disk, as the writer reports it: the folder that needs room is named.
    s.exporting = true;
    s.export_job = 11;
    ASSERT_TRUE(park_export_result(ExportResult{out, hresult_error(HRESULT_FROM_WIN32(ERROR_DISK_FULL), "write sample"),
                                                11, 0, hwnd, recdone_window_generation(hwnd)}));
    ASSERT_TRUE(test::wait_until([&] { return !s.exporting; }));
    EXPECT_EQ(s.status, std::optional<std::string>("export failed: the disk holding " + path_utf8(clip_dir()) +
                                                   " is full; free some space there and export again"));
    shell.clear();
    SendMessageW(hwnd, WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindow(hwnd));
    ASSERT_EQ(shell.count(), 1u);
    EXPECT_NE(started(0).find(L"/select"), std::wstring::npos);
    EXPECT_NE(started(0).find(L"ten-adaptive.mp4"), std::wstring::npos);
}

// The layout of another process's editor, as it lays itself out: its client size, its
// monitor's scale and its own fonts.
EditorLayout layout_of(HWND window) {
    RECT client{};
    GetClientRect(window, &client);
    const float scale = monitor_dpi_scale(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST));
    const EditorFonts fonts = create_editor_fonts(scale);
    const HFONT small = static_cast<HFONT>(fonts.small.get()), body = static_cast<HFONT>(fonts.body.get());
    EditorTextWidths widths;
    widths.small = [small](std::string_view t) { return recdone_text_width(small, t); };
    widths.body = [body](std::string_view t) { return recdone_text_width(body, t); };
    return recdone_layout(scale, client.right, client.bottom, MATTE_STYLE_COUNT, &widths);
}

POINT middle_of(const RECT& r) { return {(r.left + r.right) / 2, (r.top + r.bottom) / 2}; }

// A click of another process's window, as the mouse gives it.
void click_at(HWND window, POINT p) {
    PostMessageW(window, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(p.x, p.y));
    PostMessageW(window, WM_LBUTTONUP, 0, MAKELPARAM(p.x, p.y));
}

// Whether the editor refuses the end of the session now, as it does for edits not exported.
bool refuses_session_end(HWND window) {
    DWORD_PTR answer = TRUE;
    return SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 10000, &answer) &&
           answer == FALSE;
}

// `--review-test` of the clip, with its editor window (null when none came).
HWND start_review(test::Proc& review, const fs::path& clip) {
    SetEnvironmentVariableA(MEDIA_STANDIN_ENV, "1");
    const bool started = review.start(test::quillcast_exe(), {"--review-test", path_utf8(clip)});
    const HWND window = started ? test::poll_for_window(L"quillcast_recdone", 60s) : nullptr;
    SetEnvironmentVariableA(MEDIA_STANDIN_ENV, nullptr);
    return window;
}

// A real `--quit` while `--review-test`'s editor holds a box drawn on the video and not
// exported: the editor stays with its edits and its question open, and `--quit` says it is
// busy and exits 1. The user's answer then closes the editor.
TEST_F(Editor, QuitLeavesAnEditorWithEditsThatWereNotExportedToTheUser) {
    const fs::path clip = clip_dir() / L"quit.mp4";
    test::write_numbered_clip(clip, 320, 180, 30);
    test::Proc review;
    const HWND window = start_review(review, clip);
    ASSERT_NE(window, nullptr) << review.output();
    ASSERT_FALSE(refuses_session_end(window));

    // A box drawn on the video, as R and a drag draw it.
    const POINT c = middle_of(layout_of(window).preview_area);
    PostMessageW(window, WM_KEYDOWN, 'R', 0);
    PostMessageW(window, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(c.x - 30, c.y - 20));
    PostMessageW(window, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(c.x + 30, c.y + 20));
    PostMessageW(window, WM_LBUTTONUP, 0, MAKELPARAM(c.x + 30, c.y + 20));
    ASSERT_TRUE(test::wait_until([&] { return refuses_session_end(window); }, 20s)) << review.output();

    EXPECT_TRUE(test::quit_finds_busy("the video editor"));
    ASSERT_TRUE(review.running()) << review.output();
    ASSERT_TRUE(IsWindow(window));
    HWND box = nullptr;
    ASSERT_TRUE(test::wait_until([&] { return (box = test::owned_message_box(window)) != nullptr; }, 10s));
    EXPECT_TRUE(refuses_session_end(window));

    // The user lets the edits go.
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDYES, BN_CLICKED), 0);
    EXPECT_EQ(review.wait(60s), 0) << review.output();
}

// The files in the folder whose names hold `part`.
std::vector<fs::path> files_named_with(const fs::path& dir, std::string_view part) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (path_utf8(e.path().filename()).find(part) != std::string::npos) out.push_back(e.path());
    return out;
}

// `--review-test` of a long clip in `dir` whose export has started; null when it did not.
HWND start_exporting_review(const fs::path& clip, test::Proc& review) {
    test::write_numbered_clip(clip, 640, 360, 600);
    test::clear_log();
    const HWND window = start_review(review, clip);
    if (!window) return nullptr;
    const EditorLayout l = layout_of(window);
    const auto button = std::find_if(l.buttons.begin(), l.buttons.end(),
                                     [](const EditorButton& b) { return b.kind == EditorButtonKind::Export; });
    if (button == l.buttons.end()) return nullptr;
    click_at(window, middle_of(button->rect));
    if (!test::wait_until([&] { return test::count_log("video export start") == 1; }, 30s)) return nullptr;
    return window;
}

// After the end of the session: either the finished export or nothing of it (the log saying
// it was cut off), and the recording untouched.
void expect_export_whole_or_cut_off(const fs::path& clip, const std::string& recording, test::Proc& review) {
    const fs::path dir = clip.parent_path();
    EXPECT_TRUE(files_named_with(dir, ".partial-").empty());
    EXPECT_EQ(read_file(clip).value_or(""), recording);
    const std::size_t exports = files_named_with(dir, "long-").size() - files_named_with(dir, ".partial-").size();
    const std::size_t cut_off = test::count_log(
        "session end: the export was cut off and its unfinished file removed; the recording long.mp4 is untouched");
    // The editor's own words too: they tell a line the log lost from a step never taken.
    EXPECT_EQ(exports + cut_off, 1u) << test::log_text() << "\nthe editor said:\n" << review.output();
}

// Wine's own end of the session (`wineboot --end-session`) while `--review-test`'s editor
// exports: answered within Windows' few seconds, and on disk either the finished export or
// nothing of it (the log saying it was cut off); the recording is untouched. wineboot ends
// every other program of the prefix that agrees, this one too when it has a window: it runs
// as a test of its own, in a process that makes none.
TEST_F(Editor, RealEndOfSessionDuringAnExportLeavesNoPartialAndTheRecordingUntouched) {
    ASSERT_EQ(test::own_top_level_windows(), 0u) << "wineboot would end this test program: run this test alone";
    const fs::path clip = test::fresh_temp_dir("recdone-session-end") / L"long.mp4";
    test::Proc review;
    const HWND window = start_exporting_review(clip, review);
    ASSERT_NE(window, nullptr) << review.output();
    const std::string recording = read_file(clip).value_or("");

    const auto start = std::chrono::steady_clock::now();
    test::Proc wineboot;
    ASSERT_TRUE(wineboot.start(L"C:\\windows\\system32\\wineboot.exe", {"--end-session"}));
    const int code = wineboot.wait(60s);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_NE(code, -1) << "wineboot did not end";
    // The query is answered at once and the end waits at most 3 s for the export to clean up,
    // well before a user would see Wine's "not responding" screen for it.
    EXPECT_LT(took, 10s);
    EXPECT_NE(review.wait(30s), -1) << "the editor outlived the end of the session";
    expect_export_whole_or_cut_off(clip, recording, review);
}

void CALLBACK ignore_end_answer(HWND, UINT, ULONG_PTR, LRESULT) {}

// Windows tells each window of a process without waiting for the one before to answer, the
// thread's own IME window among them. The end told to that one while the editor waits for its
// export's clean-up must not end the process before the editor has kept its work.
TEST_F(Editor, TheEndToldToAnotherWindowOfTheThreadWaitsForTheEditorsExportCleanUp) {
    const fs::path clip = test::fresh_temp_dir("recdone-session-end-others") / L"long.mp4";
    test::Proc review;
    const HWND window = start_exporting_review(clip, review);
    ASSERT_NE(window, nullptr) << review.output();
    const std::string recording = read_file(clip).value_or("");

    struct Thread {
        HWND editor;
        DWORD id;
        std::vector<HWND> others;
    } thread{window, GetWindowThreadProcessId(window, nullptr), {}};
    EnumWindows(
        [](HWND w, LPARAM p) -> BOOL {
            auto* t = reinterpret_cast<Thread*>(p);
            if (w != t->editor && GetWindowThreadProcessId(w, nullptr) == t->id) t->others.push_back(w);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&thread));
    ASSERT_FALSE(thread.others.empty()) << "the editor's thread has no other top-level window to tell";

    ASSERT_TRUE(SendMessageCallbackW(window, WM_ENDSESSION, TRUE, 0, ignore_end_answer, 0));
    for (HWND w : thread.others) SendMessageCallbackW(w, WM_ENDSESSION, TRUE, 0, ignore_end_answer, 0);
    EXPECT_NE(review.wait(30s), -1) << "the editor outlived the end of the session";
    expect_export_whole_or_cut_off(clip, recording, review);
}

TEST_F(Editor, ReviewAndPlaybackSwitchesOfTheExe) {
    const fs::path one = clip_dir() / L"one.mp4";
    test::write_numbered_clip(one, 320, 180, 30);
    SetEnvironmentVariableA(MEDIA_STANDIN_ENV, "1");
    auto played = test::run_quillcast({"--playback-test", path_utf8(one)}, 60s);
    EXPECT_EQ(played.code, 0) << played.output;
    std::smatch m;
    const std::regex line("paused: 320x180 \u00b7 playback: 320x180 \u00b7 (\\d+) frames through (\\d+\\.\\d\\d)s in (\\d+\\.\\d\\d)s\n");
    ASSERT_TRUE(std::regex_search(played.output, m, line)) << played.output;
    EXPECT_GE(std::stoi(m[1]), 1);
    EXPECT_LE(std::stod(m[2]), 0.97);
    EXPECT_EQ(test::run_quillcast({"--playback-test"}).output.find("--playback-test <mp4>") != std::string::npos, true);

    test::Proc review;
    ASSERT_TRUE(review.start(test::quillcast_exe(), {"--review-test", path_utf8(one)}));
    HWND window = test::poll_for_window(L"quillcast_recdone", 60s);
    ASSERT_NE(window, nullptr) << review.output();
    PostMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(review.wait(60s), 0) << review.output();
    const auto usage = test::run_quillcast({"--review-test"});
    EXPECT_EQ(usage.code, 1);
    EXPECT_NE(usage.output.find("--review-test <mp4>"), std::string::npos) << usage.output;
    SetEnvironmentVariableA(MEDIA_STANDIN_ENV, nullptr);
}

// An 8K source (made by ffmpeg, read by the real reader): refused in words before any frame is
// decoded, where it used to take most of a minute and gigabytes before its window showed.
TEST_F(Editor, ASourceTooLargeIsToldAtOnce) {
    // MJPEG: Wine's reader has no H.264 decoder for frames this large.
    const fs::path big = clip_dir() / L"eight-k.mov";
    std::string err;
    ASSERT_TRUE(test::ffmpeg("-f lavfi -i color=c=blue:s=7680x4320:r=30 -frames:v 2 -c:v mjpeg -q:v 20 " +
                                 test::sh_quote(test::host_path(big)),
                             &err))
        << err;
    SetEnvironmentVariableA(MEDIA_STANDIN_ENV, nullptr);
    const auto r = test::run_quillcast({"--review-test", path_utf8(big)}, 60s);
    EXPECT_EQ(r.code, 1) << r.output;
    EXPECT_NE(r.output.find("the video is 7680x4320, larger than the video editor opens (up to 16.7 million pixels a "
                            "frame, as a 5K screen's recording)"),
              std::string::npos)
        << r.output;
}

}  // namespace
}  // namespace qc
