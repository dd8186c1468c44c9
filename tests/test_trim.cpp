// Video export: names and suffixes, free names that never replace a file, progress,
// frame timing on the period grid, sped-up audio, the watchdog, and whole editor
// exports on numbered clips written at test time (names -2 and -3, a name taken while
// exporting, cancel, a stalled reader, a crop, items at their source times in a sped section).
#include "trim.h"

#include "diag.h"
#include "matte.h"
#include "mp4_fragments.h"
#include "partial.h"
#include "recdone.h"
#include "video_results.h"
#include "window.h"

#include "export_support.h"
#include "resident_harness.h"
#include "stderr_capture.h"
#include "support.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <set>
#include <thread>

using namespace qc;
using namespace qc::test;

namespace {

constexpr std::int64_t S = 10'000'000;  // one second in 100 ns
constexpr std::int64_t P = 333'333;

const std::vector<MatteStyle>& styles() {
    static const std::vector<MatteStyle> s = matte_styles_for_hue(200.0f);
    return s;
}
const MatteStyle& style_named(std::string_view name) {
    for (const MatteStyle& s : styles())
        if (name == s.name) return s;
    ADD_FAILURE() << "no style " << name;
    return styles().front();
}

SpeedPlan plan_of(std::int64_t start, std::int64_t end, std::vector<SpeedSection> sections) {
    auto plan = build_speed_plan(start, end, sections);
    EXPECT_TRUE(plan) << plan.error();
    return plan ? *plan : SpeedPlan{};
}

}  // namespace

// ---- Names ----

TEST(ExportNames, SuffixFileNameAndStatusTellTheEdits) {
    const CropRect whole{0, 0, 1, 1};
    const CropRect part{0.1f, 0.2f, 0.5f, 0.5f};
    struct Case {
        const char* style;
        std::int64_t trim_start, trim_end;
        std::size_t items, sections;
        CropRect crop;
        const wchar_t* file;
        const char* status;
    } cases[] = {
        {"Adaptive", 0, 10 * S, 0, 0, whole, L"clip-adaptive.mp4", "exporting Adaptive \u00b7 0%"},
        {"None", 1 * S, 10 * S, 2, 1, whole, L"clip-trim-edit-speed.mp4",
         "exporting None + trim + 2 annotations + speed sections \u00b7 0%"},
        {"None", 0, 10 * S, 0, 0, whole, L"clip-copy.mp4", "exporting None \u00b7 0%"},
        {"Slate", 0, 9 * S, 0, 0, part, L"clip-slate-trim-crop.mp4", "exporting Slate + trim \u00b7 0%"},
        {"Aurora", 2 * S, 8 * S, 2, 3, whole, L"clip-aurora-trim-edit-speed.mp4",
         "exporting Aurora + trim + 2 annotations + speed sections \u00b7 0%"},
        {"Deep", 0, 10 * S, 1, 0, whole, L"clip-deep-edit.mp4", "exporting Deep + 1 annotation \u00b7 0%"},
        {"Paper", 0, 10 * S, 3, 0, whole, L"clip-paper-edit.mp4", "exporting Paper + 3 annotations \u00b7 0%"},
        // A crop that rounds to the whole frame in pixels still counts as a crop.
        {"Pop", 0, 10 * S, 0, 0, CropRect{0, 0, 0.9999f, 1}, L"clip-pop-crop.mp4", "exporting Pop \u00b7 0%"},
        {"None", 0, 10 * S, 0, 2, part, L"clip-copy-speed-crop.mp4", "exporting None + speed sections \u00b7 0%"},
        // A trim end past the duration is no trim.
        {"Adaptive", 0, 11 * S, 0, 0, whole, L"clip-adaptive.mp4", "exporting Adaptive \u00b7 0%"},
    };
    const fs::path recording = L"C:\\Videos\\Quillcast\\clip.mp4";
    for (const Case& c : cases) {
        const MatteStyle& style = style_named(c.style);
        const ExportEdits edits = export_edits(c.trim_start, c.trim_end, 10 * S, c.items, c.sections, c.crop);
        EXPECT_EQ(export_file_path(recording, export_suffix(style, edits)), fs::path(L"C:\\Videos\\Quillcast") / c.file)
            << c.style << " " << to_utf8(c.file);
        EXPECT_EQ(export_status_text(style, edits), c.status);
    }
    // The stem runs to the last dot.
    EXPECT_EQ(export_file_path(L"D:\\v\\my.clip.v2.mp4", "copy"), fs::path(L"D:\\v\\my.clip.v2-copy.mp4"));
}

TEST(ExportNames, FreeNamesAreNumberedAndNeverFallBackToATakenOne) {
    const fs::path base = L"C:\\v\\clip-adaptive.mp4";
    struct Case {
        fs::path path;
        std::set<std::wstring> taken;  // file names in C:\v
        std::optional<std::wstring> expected;
    } cases[] = {
        {base, {}, L"clip-adaptive.mp4"},
        {base, {L"clip-adaptive.mp4"}, L"clip-adaptive-2.mp4"},
        {base, {L"clip-adaptive.mp4", L"clip-adaptive-2.mp4"}, L"clip-adaptive-3.mp4"},
        {base, {L"clip-adaptive.mp4", L"clip-adaptive-3.mp4"}, L"clip-adaptive-2.mp4"},
        {L"C:\\v\\notes", {L"notes"}, L"notes-2"},
        {L"C:\\v\\.hidden", {L".hidden"}, L".hidden-2"},
        {L"C:\\v\\archive.tar.gz", {L"archive.tar.gz"}, L"archive.tar-2.gz"},
    };
    for (const Case& c : cases) {
        auto taken = [&](const fs::path& p) {
            EXPECT_EQ(p.parent_path(), fs::path(L"C:\\v"));
            return c.taken.contains(p.filename().wstring());
        };
        auto got = unique_export_path_with(c.path, taken);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(got->filename().wstring(), *c.expected);
    }
    // Every name up to -9999 taken: an error, not the first name again.
    auto full = unique_export_path_with(base, [](const fs::path&) { return true; });
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().text(), "every name for clip-adaptive.mp4 up to -9999 is taken");
}

TEST(ExportNames, PublishingNeverReplacesAFile) {
    const fs::path dir = fresh_temp_dir("export-publish");
    const fs::path output = dir / L"clip-adaptive.mp4";
    const fs::path partial = dir / L"clip-adaptive.partial-1-1.mp4";

    write_text(partial, "first export");
    auto first = publish_export(partial, output, output);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(*first, output);
    EXPECT_EQ(read_text(output), "first export");
    EXPECT_FALSE(fs::exists(partial));

    // The name was taken after the export chose it: the next free name, the other file kept.
    write_text(partial, "second export");
    auto second = publish_export(partial, output, output);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(*second, dir / L"clip-adaptive-2.mp4");
    EXPECT_EQ(read_text(output), "first export");
    EXPECT_EQ(read_text(*second), "second export");

    // A numbered name taken meanwhile: the next number of the first choice.
    write_text(partial, "third export");
    auto third = publish_export(partial, dir / L"clip-adaptive-2.mp4", output);
    ASSERT_TRUE(third) << third.error().text();
    EXPECT_EQ(*third, dir / L"clip-adaptive-3.mp4");
    EXPECT_EQ(read_text(dir / L"clip-adaptive-2.mp4"), "second export");

    // A partial that cannot be moved: the system error under "finalize export", which
    // names where the finished file stays.
    auto missing = publish_export(dir / L"gone.mp4", dir / L"elsewhere.mp4", dir / L"elsewhere.mp4");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain.front(), "finalize export; the finished export is kept at " + path_utf8(dir / L"gone.mp4"));
}

// ---- Progress and timing ----

TEST(ExportRules, ProgressPercentOfTheRange) {
    struct Case {
        std::int64_t ts, start, end;
        std::uint32_t percent;
    } cases[] = {
        {5 * S, 5 * S, 15 * S, 0},  {10 * S, 5 * S, 15 * S, 50},     {15 * S - 1, 5 * S, 15 * S, 99},
        {15 * S, 5 * S, 15 * S, 99}, {4 * S, 5 * S, 15 * S, 0},       {7 * S + 999'999, 5 * S, 15 * S, 20},
        {3, 3, 3, 0},               {4, 3, 3, 99},                   {0, INT64_MIN, INT64_MAX, 50},
    };
    for (const Case& c : cases) EXPECT_EQ(export_progress_percent(c.ts, c.start, c.end), c.percent) << c.ts;
}

TEST(ExportRules, SpedFramesKeepOnePerGridSlotAndTimesNeverGoBack) {
    using Stamp = std::optional<FrameStamp>;
    const std::optional<std::int64_t> one_period = P;
    struct Step {
        std::int64_t ts;
        std::optional<std::int64_t> duration;
        Stamp expected;
    };
    // 10 s at 30 frames per second, 4x from 2.5 s to 7.5 s.
    {
        ExportFrameTiming timing(plan_of(0, 10 * S, {{25'000'000, 75'000'000, 4}}), P);
        const Step steps[] = {
            {74 * P, one_period, FrameStamp{74 * P, P}},
            {75 * P, one_period, FrameStamp{75 * P, 83'352}},  // ends where the section starts
            {76 * P, one_period, std::nullopt},  // its slot is 75's: that frame covers it
            {77 * P, one_period, std::nullopt},
            {78 * P, one_period, std::nullopt},
            {79 * P, one_period, FrameStamp{76 * P, P}},
            {80 * P, one_period, std::nullopt},
            {81 * P, one_period, std::nullopt},
            {82 * P, one_period, std::nullopt},
            {83 * P, one_period, FrameStamp{77 * P, P}},
            {220 * P, one_period, FrameStamp{111 * P, P}},
            {221 * P, one_period, std::nullopt},
            {223 * P, one_period, FrameStamp{112 * P, P}},
            {225 * P, one_period, std::nullopt},
            // Normal speed again: the plan's time map.
            {226 * P, one_period, FrameStamp{37'500'000 + 226 * P - 75'000'000, P}},
            {227 * P, std::nullopt, FrameStamp{37'500'000 + 227 * P - 75'000'000, P}},  // no duration: one period
            {228 * P, std::int64_t{0}, FrameStamp{37'500'000 + 228 * P - 75'000'000, 1}},
            {229 * P, std::int64_t{1}, FrameStamp{37'500'000 + 229 * P - 75'000'000, 1}},
            {230 * P, std::int64_t{2}, FrameStamp{37'500'000 + 230 * P - 75'000'000, 2}},
        };
        for (const Step& s : steps) EXPECT_EQ(timing.next(s.ts, s.duration), s.expected) << s.ts / P;
    }
    // 25 frames per second into a 30 frames-per-second export, 4x from 0.9 s: the first
    // sped frame's slot begins before the last normal frame, and is left to it.
    {
        ExportFrameTiming timing(plan_of(0, 5 * S, {{900'000, 3 * S, 4}}), P);
        const Step steps[] = {
            {400'000, 400'000, FrameStamp{400'000, 400'000}},
            {800'000, 400'000, FrameStamp{800'000, 175'000}},
            {1'200'000, 400'000, std::nullopt},
            {1'600'000, 400'000, FrameStamp{3 * P, P}},
            {2'000'000, 400'000, std::nullopt},
            {2'400'000, 400'000, std::nullopt},
            {2'800'000, 400'000, FrameStamp{4 * P, P}},
        };
        for (const Step& s : steps) EXPECT_EQ(timing.next(s.ts, s.duration), s.expected) << s.ts;
    }
    // Whatever the rates, written times only go forward.
    for (std::int64_t source_period : {P, 400'000ll, 416'667ll, 166'666ll}) {
        for (std::uint32_t speed : {2u, 4u, 8u, 16u}) {
            ExportFrameTiming timing(plan_of(0, 6 * S, {{1'234'567, 2'345'678, speed}, {3 * S, 4 * S + 7, speed}}), P);
            std::optional<std::int64_t> last;
            for (std::int64_t ts = 0; ts < 6 * S; ts += source_period) {
                auto stamp = timing.next(ts, source_period);
                if (!stamp) continue;
                if (last) {
                    EXPECT_GT(stamp->time, *last) << source_period << " " << speed << " " << ts;
                }
                last = stamp->time;
            }
        }
    }
}

TEST(ExportRules, TwoFramesNeverShareATime) {
    ExportFrameTiming timing(plan_of(2 * P, 10 * S, {}), P);
    EXPECT_EQ(timing.next(2 * P, P), (FrameStamp{0, P}));
    EXPECT_EQ(timing.next(2 * P, P), std::nullopt);  // a second frame at the trim start
    EXPECT_EQ(timing.next(3 * P, P), (FrameStamp{P, P}));
    EXPECT_EQ(timing.next(3 * P - 5, P), std::nullopt);  // a time that goes back
    EXPECT_EQ(timing.next(4 * P, P), (FrameStamp{2 * P, P}));
}

TEST(ExportRules, SpedAudioIsSilentAndAsMuchShorter) {
    // Stereo frames whose two values are the frame's index.
    auto pcm = [](std::size_t frames, std::uint16_t channels = 2) {
        std::vector<std::uint8_t> bytes(frames * channels * 2);
        for (std::size_t i = 0; i < frames; ++i)
            for (std::uint16_t c = 0; c < channels; ++c) {
                const std::int16_t v = static_cast<std::int16_t>(i + 1);
                std::memcpy(&bytes[(i * channels + c) * 2], &v, 2);
            }
        return bytes;
    };
    auto frames_of = [&](const std::vector<std::uint8_t>& all, std::size_t first, std::size_t last) {
        return std::vector<std::uint8_t>(all.begin() + first * 4, all.begin() + last * 4);
    };
    const SpeedPlan plan = plan_of(0, 10 * S, {{2 * S, 4 * S, 4}});
    const SpeedPlan trimmed = plan_of(1 * S, 3 * S, {});

    // Wholly inside a 4x section: a quarter as many silent frames.
    auto inside = speed_adjust_audio(pcm(1024), 3 * S, 48000, 2, plan);
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->bytes, std::vector<std::uint8_t>(1024, 0));
    EXPECT_EQ(inside->time, 2 * S + S / 4);
    EXPECT_EQ(inside->duration, 53'333);

    // Normal speed: unchanged.
    const auto normal_bytes = pcm(480);
    auto normal = speed_adjust_audio(normal_bytes, 1 * S, 48000, 2, plan);
    ASSERT_TRUE(normal);
    EXPECT_EQ(normal->bytes, normal_bytes);
    EXPECT_EQ(normal->time, 1 * S);
    EXPECT_EQ(normal->duration, 100'000);

    // Across the section's start: 10 ms as they were, then 10 ms of silence in 2.5 ms.
    const auto across_bytes = pcm(960);
    auto across = speed_adjust_audio(across_bytes, 2 * S - 100'000, 48000, 2, plan);
    ASSERT_TRUE(across);
    std::vector<std::uint8_t> expected(600 * 4, 0);
    std::copy(across_bytes.begin(), across_bytes.begin() + 480 * 4, expected.begin());
    EXPECT_EQ(across->bytes, expected);
    EXPECT_EQ(across->time, 2 * S - 100'000);
    EXPECT_EQ(across->duration, 125'000);

    // Across the trim start: only what lies inside the range, at output time 0.
    auto cut = speed_adjust_audio(across_bytes, 1 * S - 100'000, 48000, 2, trimmed);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->bytes, frames_of(across_bytes, 480, 960));
    EXPECT_EQ(cut->time, 0);
    EXPECT_EQ(cut->duration, 100'000);

    // Mono at 44.1 kHz, across the section's end: silence first, then the sound.
    const auto mono = pcm(441, 1);
    auto leaving = speed_adjust_audio(mono, 4 * S - 50'000, 44100, 1, plan);
    ASSERT_TRUE(leaving);
    // Frames 0..220 lie in the section: 56 silent frames, then frames 221..440.
    std::vector<std::uint8_t> mono_expected(56 * 2 + (441 - 221) * 2, 0);
    std::copy(mono.begin() + 221 * 2, mono.end(), mono_expected.begin() + 56 * 2);
    EXPECT_EQ(leaving->bytes, mono_expected);
    EXPECT_EQ(leaving->time, speed_plan_output_time(plan, 4 * S - 50'000));

    // A trailing partial frame is left out.
    auto ragged_bytes = pcm(10);
    ragged_bytes.push_back(7);
    ragged_bytes.push_back(7);
    auto ragged = speed_adjust_audio(ragged_bytes, 1 * S, 48000, 2, plan);
    ASSERT_TRUE(ragged);
    EXPECT_EQ(ragged->bytes.size(), 40u);

    // Nothing: outside the range, no format, less than one frame.
    EXPECT_FALSE(speed_adjust_audio(pcm(480), 0, 48000, 2, trimmed));
    EXPECT_FALSE(speed_adjust_audio(pcm(480), 3 * S, 48000, 2, trimmed));
    EXPECT_FALSE(speed_adjust_audio(pcm(480), 1 * S, 48000, 0, plan));
    EXPECT_FALSE(speed_adjust_audio(pcm(480), 1 * S, 0, 2, plan));
    EXPECT_FALSE(speed_adjust_audio(std::vector<std::uint8_t>(3, 1), 1 * S, 48000, 2, plan));
}

// ---- Progress posts and the watchdog, with a real window ----

namespace {

HWND make_editor_window() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"quillcast_recdone";
    RegisterClassW(&wc);  // an earlier registration is fine
    return CreateWindowExW(0, wc.lpszClassName, L"editor", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
}

struct Posted {
    UINT message;
    WPARAM wparam;
    LPARAM lparam;
};

// The export messages that reach `window`, in order, until `until` says enough.
std::vector<Posted> collect_export_messages(HWND window, const std::function<bool(const std::vector<Posted>&)>& until,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::vector<Posted> got;
    // Only these messages are taken from the queue: a pump would dispatch them away.
    wait_without_pumping([&] {
        MSG msg;
        while (PeekMessageW(&msg, window, WM_APP_EXPORT_PROGRESS, WM_APP_EXPORT_STALLED, PM_REMOVE))
            got.push_back({msg.message, msg.wParam, msg.lParam});
        return until(got);
    }, timeout);
    return got;
}

struct WatchdogTiming {
    WatchdogTiming(int tick_ms, int limit_ms) {
        set_export_watchdog_timing_for_testing(std::chrono::milliseconds(tick_ms), std::chrono::milliseconds(limit_ms));
    }
    ~WatchdogTiming() { set_export_watchdog_timing_for_testing({}, {}); }
};

}  // namespace

TEST(ExportProgressPosts, OnlyWhenThePercentChanges) {
    HWND window = make_editor_window();
    ASSERT_TRUE(window);
    ExportProgress progress(std::make_shared<ProgressClock>(), window, 77);
    for (std::uint32_t p : {0u, 0u, 5u, 5u, 5u, 6u, 100u}) progress.report(p);
    auto got = collect_export_messages(window, [](const auto& m) { return m.size() >= 4; }, std::chrono::seconds(5));
    ASSERT_EQ(got.size(), 4u);
    const WPARAM percents[] = {0, 5, 6, 100};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(got[i].message, WM_APP_EXPORT_PROGRESS);
        EXPECT_EQ(got[i].wparam, percents[i]);
        EXPECT_EQ(got[i].lparam, 77);
    }
    DestroyWindow(window);
}

TEST(ExportWatchdog, CancelsOnceAfterTheLimitAndNeverAfterTheEnd) {
    HWND window = make_editor_window();
    ASSERT_TRUE(window);
    WatchdogTiming timing(10, 150);
    reset_app_data();

    // The export ended: the watchdog leaves quietly.
    ExportWatchdogJob finished{std::make_shared<ProgressClock>(), CancelToken(), window, 5};
    CancelToken ended;
    ended.cancel();
    std::thread(export_watchdog, finished, ended).join();
    EXPECT_FALSE(finished.cancel.cancelled());

    // No progress: cancellation, one stall message with the export id, one log line.
    ExportWatchdogJob stuck{std::make_shared<ProgressClock>(), CancelToken(), window, 6};
    std::thread(export_watchdog, stuck, CancelToken()).join();
    EXPECT_TRUE(stuck.cancel.cancelled());
    auto got = collect_export_messages(window, [](const auto& m) { return !m.empty(); }, std::chrono::seconds(5));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].message, WM_APP_EXPORT_STALLED);
    EXPECT_EQ(got[0].lparam, 6);
    EXPECT_EQ(count_log("video export inactivity timeout"), 1u);
    DestroyWindow(window);
}

// ---- Whole exports from the editor ----

namespace {

class EditorExport : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        select_media_standin(true);
        start_media_foundation();
        dir_ = new fs::path(fresh_temp_dir("editor-export"));
        write_export_clip(clip(), 160, 120, 60, true);
    }
    static void TearDownTestSuite() {
        clear_media_standin_selection();
        delete dir_;
    }
    void SetUp() override {
        window_ = make_editor_window();
        ASSERT_TRUE(window_);
    }
    void TearDown() override {
        set_export_read_hook_for_testing({});
        set_standin_read_failure_for_testing(std::nullopt);
        recdone_forget_window(window_);
        DestroyWindow(window_);
    }

    static const fs::path& dir() { return *dir_; }
    static fs::path clip() { return *dir_ / L"clip.mp4"; }

    VideoExportRequest request(const MatteStyle& style) const {
        VideoExportRequest r;
        r.source = clip();
        r.duration = 60 * P;
        r.trim_start = 0;
        r.trim_end = 60 * P;
        r.style = style;
        r.window = window_;
        return r;
    }

    struct Finished {
        StartedExport started;
        std::vector<Posted> messages;
        std::optional<ExportResult> result;
    };
    Finished run(const VideoExportRequest& r) {
        Finished f;
        auto started = start_video_export(r);
        EXPECT_TRUE(started) << started.error().text();
        if (!started) return f;
        f.started = *started;
        f.messages = collect_export_messages(window_, [](const auto& m) {
            return !m.empty() && m.back().message == WM_APP_EXPORT_DONE;
        });
        if (!f.messages.empty() && f.messages.back().message == WM_APP_EXPORT_DONE)
            f.result = take_export_result(f.messages.back().lparam, window_);
        EXPECT_TRUE(f.result) << "no export result";
        return f;
    }

    // No partial file is left in the folder.
    static bool no_partials() {
        for (const auto& e : fs::directory_iterator(dir()))
            if (e.path().filename().wstring().find(L".partial-") != std::wstring::npos) return false;
        return true;
    }

    HWND window_ = nullptr;
    static fs::path* dir_;
};
fs::path* EditorExport::dir_ = nullptr;

}  // namespace

TEST_F(EditorExport, ExportsGoToFreshNamesAndNeverReplaceAFile) {
    const MatteStyle adaptive = styles()[0];
    for (const wchar_t* name : {L"clip-adaptive.mp4", L"clip-adaptive-2.mp4", L"clip-adaptive-3.mp4"}) {
        Finished f = run(request(adaptive));
        ASSERT_TRUE(f.result);
        EXPECT_FALSE(f.result->error) << f.result->error->text();
        EXPECT_EQ(f.started.status, "exporting Adaptive \u00b7 0%");
        EXPECT_EQ(f.started.output, dir() / name);
        EXPECT_EQ(f.result->output, dir() / name);
        EXPECT_EQ(f.result->export_id, f.started.export_id);
        EXPECT_TRUE(validate_finalized_video(dir() / name));

        // Progress: from 0, never back, 100 only last, then the result.
        ASSERT_GE(f.messages.size(), 3u);
        EXPECT_EQ(f.messages.front().wparam, 0u);
        for (std::size_t i = 0; i + 1 < f.messages.size(); ++i) {
            EXPECT_EQ(f.messages[i].message, WM_APP_EXPORT_PROGRESS);
            EXPECT_EQ(f.messages[i].lparam, LPARAM(f.started.export_id));
            if (i > 0) {
                EXPECT_GT(f.messages[i].wparam, f.messages[i - 1].wparam);
            }
            EXPECT_EQ(f.messages[i].wparam == 100, i + 2 == f.messages.size());
        }
    }
    // The file is what the matte makes of the clip: the canvas size, with sound.
    EXPECT_EQ(stream_types(dir() / L"clip-adaptive-3.mp4"), (std::vector<std::string>{"video", "audio"}));
    EXPECT_EQ(ffprobe_lines(dir() / L"clip-adaptive-3.mp4", "-select_streams v -show_entries stream=width,height"),
              (std::vector<std::string>{"208,168"}));
    EXPECT_TRUE(no_partials());
    // An export is indexed, not fragmented: cut off by a crash it never plays, so the
    // recovery removes it instead of publishing half an export.
    auto layout = read_fragment_layout(dir() / L"clip-adaptive-3.mp4");
    ASSERT_TRUE(layout);
    EXPECT_FALSE(layout->fragmented);

    // A file that takes the chosen name while the export runs is kept; the export takes the next name.
    int reads = 0;
    set_export_read_hook_for_testing([&] {
        if (++reads == 3) write_text(dir() / L"clip-adaptive-4.mp4", "the user's own file");
    });
    Finished f = run(request(adaptive));
    ASSERT_TRUE(f.result);
    EXPECT_FALSE(f.result->error) << f.result->error->text();
    EXPECT_EQ(f.started.output, dir() / L"clip-adaptive-4.mp4");
    EXPECT_EQ(f.result->output, dir() / L"clip-adaptive-5.mp4");
    EXPECT_EQ(read_text(dir() / L"clip-adaptive-4.mp4"), "the user's own file");
    EXPECT_TRUE(validate_finalized_video(dir() / L"clip-adaptive-5.mp4"));
    EXPECT_TRUE(no_partials());
}

// The developer modes' trim is published as the editor's export is: while it is written
// nothing lies under its final name (a kill leaves no file without its index there), only
// an export's partial, which is checked and renamed.
TEST_F(EditorExport, ADeveloperTrimIsWrittenUnderAPartialNameAndRenamedOnceChecked) {
    const fs::path out = dir() / L"clip.matte.mp4";
    write_text(out, "an earlier run's export");
    std::optional<std::string> under_final;
    std::vector<std::wstring> partials;
    int reads = 0;
    set_export_read_hook_for_testing([&] {
        if (++reads != 5) return;
        under_final = read_text(out);
        for (const auto& e : fs::directory_iterator(dir()))
            if (e.path().filename().wstring().find(L".partial-export-") != std::wstring::npos)
                partials.push_back(e.path().filename().wstring());
    });
    ASSERT_TRUE(trim_export_matte(clip(), out, 0, 30 * P, std::nullopt));
    set_export_read_hook_for_testing({});
    EXPECT_EQ(under_final, std::optional<std::string>("an earlier run's export"));
    ASSERT_EQ(partials.size(), 1u);
    EXPECT_TRUE(partials[0].starts_with(L"clip.matte.partial-export-"));
    EXPECT_TRUE(validate_finalized_video(out));
    EXPECT_EQ(ffprobe_lines(out, "-count_frames -select_streams v -show_entries stream=nb_read_frames"),
              (std::vector<std::string>{"30"}));
    EXPECT_TRUE(no_partials());
}

// An export whose end was not trimmed runs to the source's last frame, also when the editor
// was told a shorter length (a reader's guess at a file whose head was never finished).
TEST_F(EditorExport, AnUntrimmedExportRunsToTheSourcesLastFrame) {
    VideoExportRequest r = request(styles()[0]);
    r.duration = r.trim_end = 20 * P;
    Finished f = run(r);
    ASSERT_TRUE(f.result);
    ASSERT_FALSE(f.result->error) << f.result->error->text();
    EXPECT_EQ(ffprobe_lines(f.result->output, "-count_frames -select_streams v -show_entries stream=nb_read_frames"),
              (std::vector<std::string>{"60"}));
    EXPECT_TRUE(no_partials());
}

TEST_F(EditorExport, AFinishedExportThatCannotTakeItsNameIsKeptAndTheErrorSaysWhere) {
    // Something holds the finished file open (a scanner, say): the move fails.
    auto holder = std::make_shared<UniqueFile>();
    set_export_publish_hook_for_testing([holder](const fs::path& partial) {
        holder->reset(CreateFileW(partial.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    });
    Finished f = run(request(style_named("None")));
    set_export_publish_hook_for_testing({});
    EXPECT_TRUE(*holder);
    holder->reset();
    ASSERT_TRUE(f.result);
    const fs::path partial = export_partial_path(f.started.output, f.started.export_id);
    ASSERT_TRUE(f.result->error);
    EXPECT_TRUE(f.result->error->text().starts_with("finalize export; the finished export is kept at " + path_utf8(partial) + ": "))
        << f.result->error->text();
    EXPECT_FALSE(fs::exists(f.started.output));
    EXPECT_TRUE(validate_finalized_video(partial));
    fs::remove(partial);
}

TEST_F(EditorExport, AnExportThatEndsByAnExceptionStillAnswersItsWindow) {
    set_export_publish_hook_for_testing([](const fs::path&) { throw std::runtime_error("publisher broke"); });
    Finished f = run(request(style_named("None")));
    set_export_publish_hook_for_testing({});
    ASSERT_TRUE(f.result);
    ASSERT_TRUE(f.result->error);
    EXPECT_EQ(f.result->error->text(), "unexpected exception: publisher broke");
    EXPECT_FALSE(fs::exists(f.started.output));
    for (const auto& e : fs::directory_iterator(f.started.output.parent_path()))
        if (e.path().filename().wstring().find(L".partial-") != std::wstring::npos) fs::remove(e.path());
}

TEST_F(EditorExport, ASampleThatCannotBeReadFailsTheExportNamingTheStep) {
    set_standin_read_failure_for_testing(5, E_INVALIDARG);
    Finished f = run(request(style_named("None")));
    ASSERT_TRUE(f.result);
    ASSERT_TRUE(f.result->error);
    EXPECT_TRUE(f.result->error->text().starts_with("read export sample: ")) << f.result->error->text();
    EXPECT_NE(f.result->error->text().find("0x80070057"), std::string::npos) << f.result->error->text();
    EXPECT_FALSE(fs::exists(f.started.output));
    EXPECT_TRUE(no_partials());
}

// An export file that cannot be made names its folder; one the folder refuses says so.
TEST_F(EditorExport, AnExportThatCannotBeWrittenNamesItsFolder) {
    // A folder in the way of the file refuses the writer with access denied, as a folder without
    // write access does (under Wine a test runs as root, whom no folder refuses).
    const fs::path locked = dir() / L"locked.mp4";
    std::error_code ec;
    SetFileAttributesW(locked.c_str(), FILE_ATTRIBUTE_NORMAL);
    fs::remove_all(locked, ec);
    ASSERT_TRUE(fs::create_directories(locked));
    struct Case {
        fs::path output;
        std::string words;
    };
    const Case cases[] = {
        {locked, "the export cannot be written in " + path_utf8(dir()) + ": the folder does not allow it"},
        {dir() / L"no such folder" / L"out.mp4",
         "the export could not be created in " + path_utf8(dir() / L"no such folder")},
    };
    for (const Case& c : cases) {
        const Status exported = trim_export_plain(clip(), c.output, 30 * P, SpeedSection{0, 0, 1}, CancelToken{});
        ASSERT_FALSE(exported) << path_utf8(c.output);
        EXPECT_EQ(exported.error().chain.front(), c.words) << exported.error().text();
        EXPECT_NE(exported.error().text().find("create sink writer"), std::string::npos) << exported.error().text();
    }
    fs::remove_all(locked, ec);
}

TEST_F(EditorExport, CancelEndsWithNoPartialFile) {
    std::atomic<std::atomic<bool>*> flag{nullptr};
    int reads = 0;
    set_export_read_hook_for_testing([&] {
        if (++reads != 10) return;
        wait_without_pumping([&] { return flag.load() != nullptr; }, std::chrono::seconds(20));
        if (auto* f = flag.load()) f->store(true);
    });
    VideoExportRequest r = request(style_named("Slate"));
    r.trim_start = 10 * P;
    Finished f;
    auto started = start_video_export(r);
    ASSERT_TRUE(started) << started.error().text();
    flag = started->cancel.flag().get();
    f.messages = collect_export_messages(window_, [](const auto& m) {
        return !m.empty() && m.back().message == WM_APP_EXPORT_DONE;
    });
    ASSERT_FALSE(f.messages.empty());
    auto result = take_export_result(f.messages.back().lparam, window_);
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->error);
    EXPECT_EQ(result->error->text(), "export cancelled");
    EXPECT_EQ(result->error->category, ErrorCategory::Cancelled);
    EXPECT_EQ(started->output, dir() / L"clip-slate-trim.mp4");
    EXPECT_FALSE(fs::exists(started->output));
    EXPECT_FALSE(fs::exists(export_partial_path(started->output, started->export_id)));
    EXPECT_TRUE(no_partials());
}

TEST_F(EditorExport, AStalledReaderIsCancelledByTheWatchdog) {
    WatchdogTiming timing(20, 400);
    reset_app_data();
    std::atomic<std::atomic<bool>*> flag{nullptr};
    int reads = 0;
    set_export_read_hook_for_testing([&] {
        if (++reads != 5) return;
        // The read never comes back until cancellation was requested.
        wait_without_pumping([&] { return flag.load() && flag.load()->load(); }, std::chrono::seconds(30));
    });
    auto started = start_video_export(request(style_named("Deep")));
    ASSERT_TRUE(started) << started.error().text();
    flag = started->cancel.flag().get();
    auto messages = collect_export_messages(window_, [](const auto& m) {
        return !m.empty() && m.back().message == WM_APP_EXPORT_DONE;
    });
    // One stall message (the frame read when the reader came back may still report progress).
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(), [](const Posted& m) { return m.message == WM_APP_EXPORT_STALLED; }), 1);
    for (const Posted& m : messages)
        if (m.message == WM_APP_EXPORT_STALLED) {
            EXPECT_EQ(m.lparam, LPARAM(started->export_id));
        }
    auto result = take_export_result(messages.back().lparam, window_);
    ASSERT_TRUE(result);
    ASSERT_TRUE(result->error);
    EXPECT_EQ(result->error->text(), "export cancelled");
    EXPECT_EQ(result->error->category, ErrorCategory::Cancelled);
    EXPECT_TRUE(started->cancel.cancelled());
    EXPECT_EQ(count_log("video export inactivity timeout"), 1u);
    EXPECT_FALSE(fs::exists(started->output));
    EXPECT_TRUE(no_partials());
}

TEST_F(EditorExport, ItemsShowAtTheirSourceTimesInsideASpedSection) {
    // A highlighter over the top-right quadrant from 1 s to 2 s; 4x from 0.5 s to 1.5 s.
    VideoExportRequest r = request(style_named("None"));
    OverlayItem mark;
    mark.shape.geometry = OverlayShape::Mark{{0.6f, 0.08f}, {0.92f, 0.36f}};
    mark.start = 1 * S;
    mark.end = 2 * S;
    mark.colour = 1;
    r.items = {mark};
    r.sections = {{5'000'000, 15'000'000, 4}};
    Finished f = run(r);
    ASSERT_TRUE(f.result);
    ASSERT_FALSE(f.result->error) << f.result->error->text();
    EXPECT_EQ(f.result->output, dir() / L"clip-copy-edit-speed.mp4");

    const ReadVideo video = read_all_frames(f.result->output);
    ASSERT_EQ(video.width, 160u);
    ASSERT_EQ(video.height, 120u);
    int shown = 0, sped = 0, previous = -1;
    for (const ReadFrame& frame : video.frames) {
        const int k = number_in(video, frame, 0, 0, 160, 120);
        ASSERT_GE(k, 0);
        ASSERT_GT(k, previous);
        if (k * P >= 5'000'000 && k * P < 15'000'000 && previous >= 0 && previous * P >= 5'000'000) {
            EXPECT_EQ(k - previous, 4) << k;
            ++sped;
        }
        previous = k;
        // Mean red over the middle of the mark (the quadrant's own red is 70).
        double red = 0;
        for (std::uint32_t y = 20; y < 36; ++y)
            for (std::uint32_t x = 110; x < 140; ++x) red += frame.bytes[(std::size_t(y) * 160 + x) * 4 + 2];
        red /= 16.0 * 30.0;
        const bool active = k * P >= 1 * S && k * P < 2 * S;
        EXPECT_EQ(red > 110.0, active) << "frame " << k << " red " << red;
        shown += active;
    }
    EXPECT_GT(shown, 10);
    EXPECT_GT(sped, 3);
    EXPECT_TRUE(no_partials());
}

TEST_F(EditorExport, ACropExportsOnlyTheCroppedPartAtItsSize) {
    // The middle of the 160 x 120 clip, columns 40 to 120 and rows 30 to 90: a quarter of
    // each quadrant, with the number's blocks between the top and bottom ones.
    VideoExportRequest r = request(style_named("None"));
    r.crop = CropRect{0.25f, 0.25f, 0.5f, 0.5f};
    StderrCapture capture;
    Finished f = run(r);
    const std::string said = capture.finish();
    ASSERT_TRUE(f.result);
    ASSERT_FALSE(f.result->error) << f.result->error->text();
    EXPECT_EQ(f.result->output, dir() / L"clip-copy-crop.mp4");
    EXPECT_NE(said.find("export: cropping 160x120 to 80x60 at 40,30"), std::string::npos) << said;
    EXPECT_EQ(ffprobe_lines(f.result->output, "-select_streams v -show_entries stream=width,height"),
              (std::vector<std::string>{"80,60"}));

    const ReadVideo video = read_all_frames(f.result->output);
    ASSERT_EQ(video.width, 80u);
    ASSERT_EQ(video.height, 60u);
    ASSERT_EQ(video.frames.size(), 60u);
    // Which quadrant's colour a pixel is nearest to (the encoder shifts colours a little).
    auto quadrant_of = [](const std::uint8_t* px) {
        std::size_t best = 0;
        int best_distance = INT_MAX;
        for (std::size_t q = 0; q < CLIP_QUADRANTS.size(); ++q) {
            int d = 0;
            for (int c = 0; c < 3; ++c) d += std::abs(int(px[c]) - int(CLIP_QUADRANTS[q][c]));
            if (d < best_distance) best_distance = d, best = q;
        }
        return best;
    };
    for (std::size_t i = 0; i < video.frames.size(); ++i) {
        const std::uint8_t* px = video.frames[i].bytes.data();
        // Output rows 8 and 52 are source rows 38 and 82; output column 40 is source column 80.
        for (std::uint32_t x = 2; x < 78; ++x) {
            if (x > 36 && x < 44) continue;
            const std::size_t q = x < 40 ? 0 : 1;
            EXPECT_EQ(quadrant_of(px + (8 * 80 + x) * 4), q) << i << " " << x;
            EXPECT_EQ(quadrant_of(px + (52 * 80 + x) * 4), q + 2) << i << " " << x;
        }
    }
    EXPECT_TRUE(no_partials());
}

TEST_F(EditorExport, TheExportButtonExportsTheWindowsEditsAndMarksItExporting) {
    VideoEditorState s;
    s.source_path = clip();
    s.duration = 60 * P;
    s.trim_start = 6 * P;
    s.trim_end = 36 * P;
    s.matte_styles = styles();
    for (std::size_t i = 0; i < styles().size(); ++i)
        if (styles()[i].name == std::string_view("Aurora")) s.matte_index = i;
    OverlayItem box;
    box.shape.geometry = OverlayShape::Box{{0.1f, 0.1f}, {0.5f, 0.5f}};
    box.end = 60 * P;
    s.items = {box, box};
    s.sections = {{12 * P, 24 * P, 2}};
    s.crop = CropRect{0.0f, 0.0f, 0.5f, 1.0f};
    const CancelToken playback;
    s.playing = true;
    s.playback_cancel = playback;
    s.export_stalled = true;
    s.close_after_cleanup = true;
    const CancelToken old_token;
    s.export_cancel = old_token;

    recdone_start_export(window_, s);
    EXPECT_FALSE(s.playing);
    EXPECT_TRUE(playback.cancelled());
    EXPECT_TRUE(s.exporting);
    ASSERT_TRUE(s.export_job);
    ASSERT_TRUE(s.export_cancel);
    EXPECT_NE(s.export_cancel->flag(), old_token.flag());
    EXPECT_FALSE(s.export_cancel->cancelled());
    EXPECT_FALSE(s.export_stalled);
    EXPECT_FALSE(s.close_after_cleanup);
    EXPECT_EQ(s.status, "exporting Aurora + trim + 2 annotations + speed sections \u00b7 0%");

    const auto messages = collect_export_messages(window_, [](const auto& m) {
        return !m.empty() && m.back().message == WM_APP_EXPORT_DONE;
    });
    ASSERT_FALSE(messages.empty());
    auto result = take_export_result(messages.back().lparam, window_);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->export_id, *s.export_job);
    ASSERT_FALSE(result->error) << result->error->text();
    EXPECT_EQ(result->output, dir() / L"clip-aurora-trim-edit-speed-crop.mp4");
    EXPECT_TRUE(validate_finalized_video(result->output));

    // Without a matte style to take, nothing starts and the status says so.
    VideoEditorState bare;
    bare.source_path = clip();
    bare.duration = 60 * P;
    bare.trim_end = 60 * P;
    recdone_start_export(window_, bare);
    EXPECT_FALSE(bare.exporting);
    EXPECT_FALSE(bare.export_job);
    EXPECT_EQ(bare.status, "export failed: no matte styles");
}

// The Export button of a real editor window: an export of the edit, then Export pressed
// again during the next export, which only cancels it.
TEST(EditorExportButton, ExportsThenCancelsFromTheWindow) {
    using namespace std::chrono_literals;
    ShellRecorder shell;
    // The bare editor windows above registered the class with no window procedure of the editor's.
    UnregisterClassW(L"quillcast_recdone", GetModuleHandleW(nullptr));
    select_media_standin(true);
    start_media_foundation();
    const fs::path dir = fresh_temp_dir("export-button");
    const fs::path clip = dir / L"clip.mp4";
    write_numbered_clip(clip, 160, 90, 60);
    FinishedRecording recording;
    recording.path = clip;
    recording.frames = 60;
    recording.duration_secs = 2;
    auto opened = open_video_editor(recording);
    ASSERT_TRUE(opened) << opened.error().text();
    HWND hwnd = find_window_by_class(RECDONE_WINDOW_CLASS, std::uint32_t(GetCurrentProcessId())).value_or(nullptr);
    ASSERT_NE(hwnd, nullptr);
    VideoEditorState* s = recdone_state_of(hwnd);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(wait_until([&] { return !s->filmstrip.empty() && !s->matte_styles.empty(); }, 60s));
    const RECT button = s->layout.buttons[0].rect;
    ASSERT_EQ(s->layout.buttons[0].kind, EditorButtonKind::Export);
    auto click = [&] {
        const LPARAM at = MAKELPARAM((button.left + button.right) / 2, (button.top + button.bottom) / 2);
        SendMessageW(hwnd, WM_LBUTTONDOWN, MK_LBUTTON, at);
        SendMessageW(hwnd, WM_LBUTTONUP, 0, at);
    };

    click();
    EXPECT_TRUE(s->exporting);
    ASSERT_TRUE(wait_until([&] { return !s->exporting; }, 60s));
    const fs::path first = dir / L"clip-adaptive.mp4";
    EXPECT_TRUE(s->status == "saved clip-adaptive.mp4 \u00b7 edit on clipboard" ||
                s->status == "saved clip-adaptive.mp4 \u00b7 clipboard unavailable")
        << s->status.value_or("");
    EXPECT_TRUE(validate_finalized_video(first));

    // The second export waits at its first read until the second press has been handled.
    std::atomic<bool> pressed{false};
    set_export_read_hook_for_testing([&] { wait_without_pumping([&] { return pressed.load(); }, 20s); });
    click();
    ASSERT_TRUE(s->exporting);
    click();
    EXPECT_EQ(s->status, "cancelling export \u00b7 original kept");
    pressed = true;
    ASSERT_TRUE(wait_until([&] { return !s->exporting; }, 60s));
    set_export_read_hook_for_testing({});
    EXPECT_EQ(s->status, "export cancelled \u00b7 original kept");
    std::vector<std::wstring> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().wstring());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::wstring>{L"clip-adaptive.mp4", L"clip.mp4"}));

    // A failed export says why in the status line and in the log.
    const std::size_t logged_before = log_text().size();
    set_standin_read_failure_for_testing(5, E_INVALIDARG);
    click();
    ASSERT_TRUE(s->exporting);
    ASSERT_TRUE(wait_until([&] { return !s->exporting; }, 60s));
    set_standin_read_failure_for_testing(std::nullopt);
    ASSERT_TRUE(s->status && s->status->starts_with("export failed: read export sample: ")) << s->status.value_or("");
    const std::string reason = s->status->substr(std::string_view("export failed: ").size());
    const std::string log = log_text();
    const std::string logged = log.size() >= logged_before ? log.substr(logged_before) : log;
    EXPECT_NE(logged.find("video export failed: " + reason), std::string::npos) << logged;

    // Closing the editor shows the last export in Explorer.
    DestroyWindow(hwnd);
    ASSERT_EQ(shell.count(), 1u);
    EXPECT_EQ(shell.at(0).parameters, L"/select,\"" + first.wstring() + L"\"");
    EXPECT_TRUE(wait_until([] { return recdone_running_workers() == 0; }, 60s));
    clear_media_standin_selection();
    UnregisterClassW(L"quillcast_recdone", GetModuleHandleW(nullptr));
}

// Closing the editor while it exports asks whether to cancel; when the export ends while
// the question is up, the question goes and the editor closes, as with no export running.
TEST(EditorExportButton, TheClosePromptGoesWhenTheExportEnds) {
    using namespace std::chrono_literals;
    ShellRecorder shell;
    UnregisterClassW(L"quillcast_recdone", GetModuleHandleW(nullptr));
    select_media_standin(true);
    start_media_foundation();
    const fs::path dir = fresh_temp_dir("export-close-prompt");
    const fs::path clip = dir / L"clip.mp4";
    write_numbered_clip(clip, 160, 90, 30);
    FinishedRecording recording;
    recording.path = clip;
    recording.frames = 30;
    ASSERT_TRUE(open_video_editor(recording));
    HWND hwnd = find_window_by_class(RECDONE_WINDOW_CLASS, std::uint32_t(GetCurrentProcessId())).value_or(nullptr);
    ASSERT_NE(hwnd, nullptr);
    VideoEditorState* s = recdone_state_of(hwnd);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(wait_until([&] { return !s->filmstrip.empty(); }, 60s));

    // The export waits at its first read until the question is on screen.
    std::atomic<bool> asked{false}, outlived{false};
    set_export_read_hook_for_testing([&] { wait_without_pumping([&] { return asked.load(); }, 60s); });
    recdone_start_export(hwnd, *s);
    ASSERT_TRUE(s->exporting);
    std::thread watcher([&] {
        HWND box = nullptr;
        wait_without_pumping([&] { return (box = owned_message_box(hwnd)) != nullptr; }, 60s);
        asked = true;
        if (!box) return;
        // The export of 30 small frames ends well within this; a question still up then
        // has outlived it, and is answered No so that the test goes on.
        if (!wait_without_pumping([&] { return !IsWindow(box); }, 60s)) {
            outlived = true;
            PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDNO, BN_CLICKED), LPARAM(GetDlgItem(box, IDNO)));
        }
    });
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
    EXPECT_TRUE(wait_until([&] { return !IsWindow(hwnd); }, 90s));
    watcher.join();
    EXPECT_TRUE(asked.load());
    EXPECT_FALSE(outlived.load());
    set_export_read_hook_for_testing({});
    EXPECT_TRUE(validate_finalized_video(dir / L"clip-adaptive.mp4"));
    if (IsWindow(hwnd)) DestroyWindow(hwnd);
    EXPECT_TRUE(wait_until([] { return recdone_running_workers() == 0; }, 60s));
    clear_media_standin_selection();
    UnregisterClassW(L"quillcast_recdone", GetModuleHandleW(nullptr));
}

// An H.264 clip with B-frames and AAC sound, as ffmpeg writes it: its edit lists cut off
// two frame periods of reordering delay and 1024 priming samples. The numbered frames
// come from the program's writer; the sound is silent up to 3 s and a tone after.
TEST(BFrameExport, ATrimIsFrameExactAndPictureAndSoundStartAtZero) {
    select_media_standin(true);
    start_media_foundation();
    const fs::path dir = fresh_temp_dir("bframe-export");
    const fs::path numbered = dir / L"numbered.mp4", clip = dir / L"bframes.mp4";
    write_export_clip(numbered, 320, 180, 240, false);
    std::string err;
    ASSERT_TRUE(ffmpeg("-i " + sh_quote(host_path(numbered)) +
                           " -f lavfi -i \"aevalsrc='if(gte(t,3),0.5*sin(2*PI*1000*t),0)':s=48000\" -t 8 -map 0:v "
                           "-map 1:a -ac 2 -c:v libx264 -preset veryfast -x264-params bframes=2:keyint=30 -pix_fmt "
                           "yuv420p -c:a aac " + sh_quote(host_path(clip)),
                       &err))
        << err;
    const EditListSkips skips = read_edit_list_skips(clip);
    EXPECT_NEAR(double(skips.video), double(2 * P), 100.0);  // two frame periods
    EXPECT_EQ(skips.audio, 213'333);    // 1024 samples at 48 kHz

    const fs::path out = dir / L"bframes.trim.mp4";
    ASSERT_TRUE(trim_export_matte(clip, out, 25 * S / 10, 5 * S, std::nullopt));
    const ReadVideo video = read_all_frames(out);
    ASSERT_EQ(video.frames.size(), 75u);
    for (std::size_t i = 0; i < video.frames.size(); ++i) {
        EXPECT_EQ(number_in(video, video.frames[i], 0, 0, video.width, video.height), int(75 + i)) << i;
        EXPECT_LE(std::llabs(video.frames[i].timestamp - std::int64_t(i) * P), 1000) << i;  // the reader rounds
    }
    // The tone starts at 3 s of the source, 0.5 s into the export (within 1 ms).
    const std::vector<std::int16_t> pcm = ffmpeg_pcm(out);
    std::size_t onset = pcm.size();
    for (std::size_t i = 0; i < pcm.size(); ++i)
        if (std::abs(int(pcm[i])) > 1000) {
            onset = i / 2;
            break;
        }
    ASSERT_LT(onset, pcm.size());
    EXPECT_NEAR(double(onset) / 48000.0, 0.5, 0.001);
}

// ---- Trims of H.264 clips with sound, as ffmpeg writes them ----

namespace {

// The first sound burst in 48 kHz stereo PCM from frame `from` on, as [onset, end) in
// frames: a run of loud samples that ends at a gap of more than 2 ms.
std::pair<std::size_t, std::size_t> first_burst(const std::vector<std::int16_t>& pcm, std::size_t from) {
    const std::size_t frames = pcm.size() / 2;
    std::size_t i = from;
    while (i < frames && std::abs(int(pcm[i * 2])) <= 1000) ++i;
    const std::size_t onset = i;
    std::size_t last = i;
    for (; i < frames && i < last + 96; ++i)
        if (std::abs(int(pcm[i * 2])) > 1000) last = i;
    return {onset, std::min(last + 1, frames)};
}

struct TrimCase {
    std::uint32_t fps;
    bool bframes;
    double start, end;     // seconds
    int first, last;       // the frames the export keeps
};

}  // namespace

// Clips with and without B-frames at 30 and 60 frames per second, with 20 ms tone bursts
// every quarter second; trims at frame boundaries and between them. The export keeps
// exactly the frames the preview shows at the two handles, its sound lasts the trim,
// and the first burst in it comes and lasts as in the source.
TEST(ClipTrims, KeepTheFramesThePreviewShowsAndTheSoundOfTheWholeTrim) {
    select_media_standin(true);
    start_media_foundation();
    const fs::path dir = fresh_temp_dir("clip-trims");
    const TrimCase cases[] = {
        {30, false, 1.0, 2.5, 30, 74},  {30, false, 1.01, 2.02, 30, 60},
        {30, true, 1.0, 2.5, 30, 74},   {30, true, 1.01, 2.02, 30, 60},
        {60, false, 1.0, 2.5, 60, 149}, {60, false, 1.01, 2.02, 60, 121},
        {60, true, 1.0, 2.5, 60, 149},  {60, true, 1.01, 2.02, 60, 121},
    };
    // Each export with its clip: their sound is read by ffmpeg once all are written.
    struct Exported {
        const TrimCase* trim;
        fs::path clip, out;
    };
    std::vector<Exported> exported;
    for (const std::uint32_t fps : {30u, 60u}) {
        const fs::path numbered = dir / path_from_utf8(fill("numbered{}.mp4", fps));
        write_numbered_clip(numbered, 320, 180, fps * 4, fps);
        for (const bool bframes : {false, true}) {
            const fs::path clip = dir / path_from_utf8(fill("clip{}{}.mp4", fps, bframes ? "b" : ""));
            std::string err;
            ASSERT_TRUE(ffmpeg("-i " + sh_quote(host_path(numbered)) +
                                   " -f lavfi -i \"aevalsrc='if(lt(mod(t,0.25),0.02),0.5*sin(2*PI*1000*t),0)':s=48000\""
                                   " -t 4 -map 0:v -map 1:a -ac 2 -r " + std::to_string(fps) +
                                   " -c:v libx264 -preset veryfast -x264-params bframes=" + (bframes ? "2" : "0") +
                                   ":keyint=" + std::to_string(fps) + " -pix_fmt yuv420p -c:a aac " +
                                   sh_quote(host_path(clip)),
                               &err))
                << err;
            for (const TrimCase& c : cases) {
                if (c.fps != fps || c.bframes != bframes) continue;
                SCOPED_TRACE(fill("{} fps{}, {} to {} s", fps, bframes ? " with B-frames" : "", c.start, c.end));
                const std::int64_t start = std::llround(c.start * S), end = std::llround(c.end * S);
                // What the preview shows at the handles.
                auto at_start = decode_exact_frame_at(clip, start, 320, 180);
                auto at_end = decode_exact_frame_at(clip, last_frame_instant(end), 320, 180);
                ASSERT_TRUE(at_start && at_end);
                EXPECT_EQ(clip_frame_number(at_start->bytes, at_start->width, at_start->height), c.first);
                EXPECT_EQ(clip_frame_number(at_end->bytes, at_end->width, at_end->height), c.last);

                const fs::path out = dir / path_from_utf8(fill("trim{}{}-{}-{}.mp4", fps, bframes ? "b" : "", c.first, c.last));
                ASSERT_TRUE(trim_export_matte(clip, out, start, end, std::nullopt));
                const ReadVideo video = read_all_frames(out);
                ASSERT_FALSE(video.frames.empty());
                std::vector<int> numbers;
                for (const ReadFrame& f : video.frames) numbers.push_back(number_in(video, f, 0, 0, 320, 180));
                std::vector<int> expected;
                for (int k = c.first; k <= c.last; ++k) expected.push_back(k);
                EXPECT_EQ(numbers, expected);
                exported.push_back({&c, clip, out});
            }
        }
    }
    std::vector<fs::path> sounded;
    for (const Exported& e : exported) {
        if (std::ranges::find(sounded, e.clip) == sounded.end()) sounded.push_back(e.clip);
        sounded.push_back(e.out);
    }
    const std::vector<std::vector<std::int16_t>> pcms = ffmpeg_pcms(sounded);
    ASSERT_EQ(pcms.size(), sounded.size());
    auto pcm_of = [&](const fs::path& file) -> const std::vector<std::int16_t>& {
        return pcms[std::size_t(std::ranges::find(sounded, file) - sounded.begin())];
    };
    for (const Exported& e : exported) {
        const TrimCase& c = *e.trim;
        SCOPED_TRACE(fill("{} fps{}, {} to {} s", c.fps, c.bframes ? " with B-frames" : "", c.start, c.end));
        // The sound spans the trim (within 1 ms, well inside one AAC frame).
        const std::vector<std::int16_t>& pcm = pcm_of(e.out);
        EXPECT_NEAR(double(pcm.size() / 2), (c.end - c.start) * 48000.0, 48.0);
        // The burst at or after the trim start, as in the source (within 0.5 ms).
        const std::size_t from = std::size_t(std::llround(c.start * 48000));
        const auto want = first_burst(pcm_of(e.clip), from);
        const auto got = first_burst(pcm, 0);
        EXPECT_NEAR(double(got.first), double(want.first - from), 24.0);
        EXPECT_NEAR(double(got.second), double(want.second - from), 24.0);
    }
}

// ---- Clips whose frame times are irregular ----

namespace {

struct ClipFrame {
    std::int64_t time = 0;
    int number = -1;
};

// Every frame of a clip with its time and number, as the program's reader gives them.
std::vector<ClipFrame> clip_frames(const fs::path& clip) {
    const ReadVideo video = read_all_frames(clip);
    std::vector<ClipFrame> out;
    for (const ReadFrame& f : video.frames) out.push_back({f.timestamp, number_in(video, f, 0, 0, video.width, video.height)});
    return out;
}

// The frame on screen at `t`: the last one that has begun by then (a time within
// FRAME_TIME_TOLERANCE before a frame's start counts as that start).
int frame_shown_at(const std::vector<ClipFrame>& frames, std::int64_t t) {
    int shown = frames.empty() ? -1 : frames.front().number;
    for (const ClipFrame& f : frames)
        if (f.time - FRAME_TIME_TOLERANCE <= t) shown = f.number;
    return shown;
}

}  // namespace

// A 25 frames-per-second clip whose frame times wander by up to 15 ms, and a 30
// frames-per-second one with skipped ticks (a recording made on a busy machine), both
// with B-frames, so that the reader's sample durations are decoding-order gaps and not
// how long each frame stands. Trims that start on a frame, just before one and between
// two keep exactly the frames the preview shows at the handles, each at a time of its own.
TEST(IrregularClipTrims, KeepThePreviewsFramesWithOneTimePerFrame) {
    select_media_standin(true);
    start_media_foundation();
    const fs::path dir = fresh_temp_dir("irregular-trims");
    struct Clip {
        const char* name;
        std::uint32_t fps;
        const char* times;  // setpts's expression, in seconds
    };
    const Clip clips[] = {
        {"wandering", 25, "N/25+0.015*sin(N*1.7)"},
        {"skipping", 30, "(N+floor(N/4)+2*floor(N/11))/30"},
    };
    for (const Clip& clip_spec : clips) {
        SCOPED_TRACE(clip_spec.name);
        const fs::path numbered = dir / path_from_utf8(fill("numbered-{}.mp4", clip_spec.name));
        write_numbered_clip(numbered, 320, 180, 80, clip_spec.fps);
        const fs::path clip = dir / path_from_utf8(fill("{}.mp4", clip_spec.name));
        std::string err;
        ASSERT_TRUE(ffmpeg("-i " + sh_quote(host_path(numbered)) + " -vf \"settb=1/90000,setpts='(" + clip_spec.times +
                               ")/TB'\" -fps_mode passthrough -enc_time_base 1:90000 -video_track_timescale 90000"
                               " -c:v libx264 -preset veryfast -x264-params bframes=2:keyint=" +
                               std::to_string(clip_spec.fps) + " -pix_fmt yuv420p -an " + sh_quote(host_path(clip)),
                           &err))
            << err;
        const std::vector<ClipFrame> frames = clip_frames(clip);
        ASSERT_EQ(frames.size(), 80u);
        // The clip is what it should be: every frame once, in order, at irregular times.
        std::int64_t shortest = INT64_MAX, longest = 0;
        for (std::size_t k = 0; k < frames.size(); ++k) {
            ASSERT_EQ(frames[k].number, int(k));
            if (k == 0) continue;
            shortest = std::min(shortest, frames[k].time - frames[k - 1].time);
            longest = std::max(longest, frames[k].time - frames[k - 1].time);
        }
        EXPECT_GT(longest - shortest, 200'000);

        const std::int64_t at30 = frames[30].time, at31 = frames[31].time, at60 = frames[60].time;
        struct Trim {
            std::int64_t start, end;
        };
        const Trim trims[] = {
            {at30, at60},
            {at30 - 5'000, at60 - 5'000},
            {(at30 + at31) / 2, (at60 + frames[61].time) / 2},
            {frames[29].time + 1, frames[45].time + 1},
            {frames[47].time, frames.back().time + 200'000},
        };
        for (const Trim& t : trims) {
            SCOPED_TRACE(fill("{} to {}", t.start, t.end));
            const int first = frame_shown_at(frames, t.start);
            const int last = frame_shown_at(frames, last_frame_instant(t.end));
            auto at_start = decode_exact_frame_at(clip, t.start, 320, 180);
            auto at_end = decode_exact_frame_at(clip, last_frame_instant(t.end), 320, 180);
            ASSERT_TRUE(at_start && at_end);
            EXPECT_EQ(clip_frame_number(at_start->bytes, at_start->width, at_start->height), first);
            EXPECT_EQ(clip_frame_number(at_end->bytes, at_end->width, at_end->height), last);

            const fs::path out = dir / path_from_utf8(fill("{}-{}-{}.mp4", clip_spec.name, t.start, t.end));
            ASSERT_TRUE(trim_export_matte(clip, out, t.start, t.end, std::nullopt));
            const ReadVideo video = read_all_frames(out);
            ASSERT_FALSE(video.frames.empty());
            std::vector<int> numbers;
            for (const ReadFrame& f : video.frames) numbers.push_back(number_in(video, f, 0, 0, 320, 180));
            std::vector<int> expected;
            for (int k = first; k <= last; ++k) expected.push_back(k);
            EXPECT_EQ(numbers, expected);
            EXPECT_EQ(video.frames.front().timestamp, 0);
            for (std::size_t k = 1; k < video.frames.size(); ++k)
                EXPECT_GT(video.frames[k].timestamp, video.frames[k - 1].timestamp) << k;
        }
    }
}

// Clips made by ffmpeg whose AAC sound runs past the last frame (25 frames per second
// without B-frames, 30 with): an export to the end keeps the sound to the end of the
// track, and so does a trim whose end lies past it.
TEST(SoundTrackEnd, AnExportToTheEndKeepsTheWholeSoundTrack) {
    select_media_standin(true);
    start_media_foundation();
    const fs::path dir = fresh_temp_dir("sound-track-end-export");
    struct Case {
        std::uint32_t fps;
        bool bframes;
        double sound;           // seconds of sound; the picture lasts 2 s
        double start;
        std::optional<double> end;  // none: the clip's end
    };
    const Case cases[] = {{25, false, 2.005, 0.5, std::nullopt}, {30, true, 2.5, 1.5, 2.6}};
    auto clip_of = [&](const Case& c) { return dir / path_from_utf8(fill("clip{}.mp4", c.fps)); };
    auto out_of = [&](const Case& c) { return dir / path_from_utf8(fill("trim{}.mp4", c.fps)); };
    // The clips by one host run, the exports' sound by another.
    std::vector<std::string> runs;
    for (const Case& c : cases)
        runs.push_back(fill("-f lavfi -i testsrc2=size=160x120:rate={}:duration=2 -f lavfi -i "
                            "sine=frequency=440:sample_rate=48000:duration={} -ac 2 -c:v libx264 -preset veryfast "
                            "-x264-params bframes={}:keyint={} -pix_fmt yuv420p -c:a aac ",
                            c.fps, c.sound, c.bframes ? 2 : 0, c.fps) +
                       sh_quote(host_path(clip_of(c))));
    std::string err;
    ASSERT_TRUE(ffmpeg_each(runs, &err)) << err;
    for (const Case& c : cases) {
        SCOPED_TRACE(fill("{} fps{}, {} s of sound", c.fps, c.bframes ? " with B-frames" : "", c.sound));
        const fs::path clip = clip_of(c);
        std::int64_t end = 0;
        if (c.end) {
            end = std::llround(*c.end * S);
        } else {
            auto v = open_video_reader(clip, ReaderStreams::VideoOnly);
            ASSERT_TRUE(v);
            auto duration = video_duration(v->reader.get());
            ASSERT_TRUE(duration);
            end = *duration;
        }
        const fs::path out = out_of(c);
        ASSERT_TRUE(trim_export_matte(clip, out, std::llround(c.start * S), end, std::nullopt));
        const std::vector<std::string> seconds = ffprobe_lines(out, "-select_streams a -show_entries stream=duration");
        ASSERT_EQ(seconds.size(), 1u);
        EXPECT_NEAR(double(seconds_to_100ns(seconds[0])), (c.sound - c.start) * S, 10'000.0);  // 1 ms
    }
    std::vector<fs::path> outs;
    for (const Case& c : cases) outs.push_back(out_of(c));
    const std::vector<std::vector<std::int16_t>> pcms = ffmpeg_pcms(outs);
    ASSERT_EQ(pcms.size(), std::size(cases));
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(fill("{} fps{}, {} s of sound", c.fps, c.bframes ? " with B-frames" : "", c.sound));
        EXPECT_NEAR(double(pcms[k].size() / 2), (c.sound - c.start) * 48000, 48.0);
    }
    clear_media_standin_selection();
}

// ---- Sources whose display matrix turns the picture ----

namespace {

// The quadrant colour (B, G, R) nearest to a pixel, or -1 when none is near (two rounds of
// lossy coding shift the colours a little; the quadrants lie far apart).
int quadrant_at(const std::uint8_t* p) {
    int best = -1, best_distance = 120;
    for (int q = 0; q < 4; ++q) {
        const auto& c = CLIP_QUADRANTS[std::size_t(q)];
        const int distance = std::abs(int(p[0]) - c[0]) + std::abs(int(p[1]) - c[1]) + std::abs(int(p[2]) - c[2]);
        if (distance < best_distance) best = q, best_distance = distance;
    }
    return best;
}

// Which quadrant colour shows at the centres of the four quarters of a B, G, R, X picture.
std::vector<int> quarters(const std::uint8_t* bgrx, std::uint32_t w, std::uint32_t h, std::size_t pixel_bytes = 4) {
    std::vector<int> out;
    for (const auto& [fx, fy] : {std::pair{0.2, 0.2}, {0.8, 0.2}, {0.2, 0.8}, {0.8, 0.8}}) {
        const std::size_t at = (std::size_t(fy * h) * w + std::size_t(fx * w)) * pixel_bytes;
        out.push_back(quadrant_at(bgrx + at));
    }
    return out;
}

}  // namespace

// A clip written on its side with a display matrix that turns it 90, 180 or 270 degrees (a
// phone held upright writes 90): the reader, the preview and the export show it as ffmpeg
// shows it, at the turned size.
TEST(RotatedSources, PreviewAndExportShowThePictureAsPlayersDo) {
    select_media_standin(true);
    start_media_foundation();
    const fs::path dir = fresh_temp_dir("rotated-sources");
    const fs::path plain = dir / L"plain.mp4";
    write_numbered_clip(plain, 160, 90, 12);
    // ffmpeg's rotate tag counts the other way: 270 asks for a clockwise quarter turn.
    const struct {
        int tag;
        std::uint32_t turn;
    } cases[] = {{270, 90}, {180, 180}, {90, 270}};
    std::vector<std::string> runs;
    for (const auto& c : cases) {
        const fs::path clip = dir / path_from_utf8(fill("turn{}.mp4", c.turn));
        const fs::path shown = dir / path_from_utf8(fill("turn{}.bgra", c.turn));
        runs.push_back("-i " + sh_quote(host_path(plain)) + " -c copy -metadata:s:v:0 rotate=" + std::to_string(c.tag) +
                       " " + sh_quote(host_path(clip)));
        runs.push_back("-i " + sh_quote(host_path(clip)) + " -frames:v 1 -f rawvideo -pix_fmt bgra " +
                       sh_quote(host_path(shown)));
    }
    std::string err;
    ASSERT_TRUE(ffmpeg_each(runs, &err)) << err;
    for (const auto& c : cases) {
        SCOPED_TRACE(fill("turned {}", c.turn));
        const fs::path clip = dir / path_from_utf8(fill("turn{}.mp4", c.turn));
        const bool sideways = c.turn != 180;
        const std::uint32_t w = sideways ? 90 : 160, h = sideways ? 160 : 90;
        const std::string shown = read_text(dir / path_from_utf8(fill("turn{}.bgra", c.turn)));
        ASSERT_EQ(shown.size(), std::size_t(w) * h * 4);
        const std::vector<int> want = quarters(reinterpret_cast<const std::uint8_t*>(shown.data()), w, h);
        ASSERT_EQ(std::ranges::count(want, -1), 0);

        const ReadVideo video = read_all_frames(clip);
        ASSERT_EQ(video.frames.size(), 12u);
        EXPECT_EQ(video.width, w);
        EXPECT_EQ(video.height, h);
        EXPECT_EQ(quarters(video.frames[0].bytes.data(), w, h), want);

        auto first = decode_first_frame(clip, 1000, 1000);
        ASSERT_TRUE(first) << first.error().text();
        EXPECT_EQ(first->width, w);
        EXPECT_EQ(first->height, h);
        EXPECT_EQ(quarters(first->bytes.data(), first->width, first->height), want);
        auto at = decode_exact_frame_at(clip, 5 * P, 45, 45);
        ASSERT_TRUE(at) << at.error().text();
        EXPECT_EQ(sideways ? at->height > at->width : at->width > at->height, true);

        const fs::path out = dir / path_from_utf8(fill("turn{}-trim.mp4", c.turn));
        ASSERT_TRUE(trim_export_matte(clip, out, 2 * P, 10 * P, std::nullopt));
        const ReadVideo exported = read_all_frames(out);
        ASSERT_EQ(exported.frames.size(), 8u);
        EXPECT_EQ(exported.width, w);
        EXPECT_EQ(exported.height, h);
        EXPECT_EQ(quarters(exported.frames[0].bytes.data(), w, h), want);
        EXPECT_EQ(ffprobe_lines(out, "-select_streams v -show_entries stream=width,height"),
                  std::vector<std::string>{fill("{},{}", w, h)});
    }
}

// ---- Fragmented sources ----

namespace {

// The frames' times as ffprobe reads the file's tables, in presentation order.
std::vector<std::int64_t> probed_frame_times(const fs::path& file) {
    std::vector<std::int64_t> out;
    for (const std::string& line : ffprobe_lines(file, "-select_streams v -show_entries packet=pts_time"))
        out.push_back(seconds_to_100ns(line));
    std::ranges::sort(out);
    return out;
}

// The frame on screen at `t` by the file's own times (frame k is the k-th in presentation order).
int probed_frame_at(const std::vector<std::int64_t>& times, std::int64_t t) {
    int shown = 0;
    for (std::size_t k = 0; k < times.size(); ++k)
        if (times[k] - FRAME_TIME_TOLERANCE <= t) shown = int(k);
    return shown;
}

struct FragmentedCase {
    const char* name;
    int bframes, keyint;  // keyint frames a fragment: 30 is a second, 6 a fifth
    double start, end;    // the trim, in seconds
};

}  // namespace

// Clips as ffmpeg writes fragmented files (an empty moov, a fragment at each key frame, one
// a second or five a second, with B-frames and without; no edit list, so the first frame
// shows after the reordering delay). Under Wine the reader gives the first fragment's frames
// late and several frames one time where it ends; the editor reads each frame's time from
// the file's tables. A trim across a fragment's end and one inside the first fragment keep
// exactly the frames shown at the handles by the file's own times (as ffprobe reads them),
// the preview shows those frames, and a speed export keeps every frame once.
TEST(FragmentedSources, TrimsAndSpeedAreFrameExactAcrossFragments) {
    select_media_standin(true);
    start_media_foundation();
    const fs::path dir = fresh_temp_dir("fragmented-sources");
    const fs::path numbered = dir / L"numbered.mp4";
    write_numbered_clip(numbered, 160, 90, 120);
    const FragmentedCase cases[] = {
        {"1 s, B-frames", 2, 30, 1.0, 3.0},   {"1 s, B-frames", 2, 30, 0.2, 0.8},
        {"1 s, no B-frames", 0, 30, 1.0, 3.0}, {"0.2 s, B-frames", 2, 6, 1.0, 3.0},
        {"0.2 s, B-frames", 2, 6, 0.1, 0.5},   {"0.2 s, no B-frames", 0, 6, 0.1, 0.5},
    };
    auto clip_of = [&](const FragmentedCase& c) {
        return dir / path_from_utf8(fill("frag-b{}-k{}.mp4", c.bframes, c.keyint));
    };
    std::vector<std::string> runs;
    for (const FragmentedCase& c : cases) {
        const fs::path clip = clip_of(c);
        const std::string run = "-i " + sh_quote(host_path(numbered)) + " -c:v libx264 -preset veryfast -x264-params " +
                                fill("bframes={}:keyint={}", c.bframes, c.keyint) +
                                " -pix_fmt yuv420p -movflags frag_keyframe+empty_moov " + sh_quote(host_path(clip));
        if (std::ranges::find(runs, run) == runs.end()) runs.push_back(run);
    }
    std::string err;
    ASSERT_TRUE(ffmpeg_each(runs, &err)) << err;
    for (const FragmentedCase& c : cases) {
        SCOPED_TRACE(fill("{}, {} to {} s", c.name, c.start, c.end));
        const fs::path clip = clip_of(c);
        const std::vector<std::int64_t> times = probed_frame_times(clip);
        ASSERT_EQ(times.size(), 120u);
        const std::int64_t start = std::llround(c.start * S), end = std::llround(c.end * S);
        const int first = probed_frame_at(times, start), last = probed_frame_at(times, last_frame_instant(end));
        // The preview at the handles.
        auto at_start = decode_exact_frame_at(clip, start, 160, 90);
        auto at_end = decode_exact_frame_at(clip, last_frame_instant(end), 160, 90);
        ASSERT_TRUE(at_start && at_end);
        EXPECT_EQ(clip_frame_number(at_start->bytes, at_start->width, at_start->height), first);
        EXPECT_EQ(clip_frame_number(at_end->bytes, at_end->width, at_end->height), last);
        // The export.
        const fs::path out = dir / path_from_utf8(fill("trim-b{}-k{}-{}.mp4", c.bframes, c.keyint, start));
        const Status made = trim_export_matte(clip, out, start, end, std::nullopt);
        ASSERT_TRUE(made) << made.error().text();
        std::vector<int> numbers, expected;
        for (const ClipFrame& f : clip_frames(out)) numbers.push_back(f.number);
        for (int k = first; k <= last; ++k) expected.push_back(k);
        EXPECT_EQ(numbers, expected);
    }
    // The last second twice as fast: every frame up to 2 s once (the first fragment's last,
    // frame 29, among them), the one shown at 2 s, then every other one.
    const fs::path clip = clip_of(cases[0]);
    const std::vector<std::int64_t> times = probed_frame_times(clip);
    const fs::path sped = dir / L"sped.mp4";
    CancelToken never;
    const Status made = trim_export_plain(clip, sped, 3 * S, SpeedSection{2 * S, 3 * S, 2}, never);
    ASSERT_TRUE(made) << made.error().text();
    std::vector<int> numbers;
    for (const ClipFrame& f : clip_frames(sped)) numbers.push_back(f.number);
    const int before_section = probed_frame_at(times, last_frame_instant(2 * S));
    ASSERT_GT(numbers.size(), std::size_t(before_section + 2));
    for (int k = 0; k <= before_section + 1; ++k) EXPECT_EQ(numbers[std::size_t(k)], k) << k;
    for (std::size_t i = std::size_t(before_section) + 2; i < numbers.size(); ++i)
        EXPECT_EQ(numbers[i], numbers[i - 1] + 2) << i;
    EXPECT_GE(numbers.back(), probed_frame_at(times, last_frame_instant(3 * S)) - 2);
    clear_media_standin_selection();
}
