// The recording session and its pill: the plain pieces (pill position, clock, hit
// area, status text, publication, the message pumps), whole recordings in this
// process on the capture, media and audio stand-ins (published, copied, handed to the
// editor; every way the pill closes; failures and what they leave), the developer
// switches, and the record road end to end in a running resident.
#include "record.h"

#include "clipboard.h"
#include "config.h"
#include "diag.h"
#include "dispatch.h"
#include "gif.h"
#include "mainloop.h"
#include "mp4_fragments.h"
#include "partial.h"
#include "recdone.h"
#include "record_pill.h"
#include "record_worker.h"
#include "resident.h"
#include "standin/audio_standin.h"
#include "standin/capture_standin.h"
#include "standin/media_standin.h"
#include "telemetry.h"
#include "video_decode.h"
#include "video_results.h"
#include "window.h"

#include "../tools/fixtures/counter_pattern.h"
#include "../tools/fixtures/fixture_window.h"
#include "gif_reader.h"
#include "media_tools.h"
#include "recording_tools.h"
#include "resident_harness.h"
#include "support.h"

#include <gtest/gtest.h>

#include <shellapi.h>

#include <regex>
#include <thread>

using namespace qc;
using namespace qc::test;
using namespace std::chrono_literals;

// ---- Plain pieces ----

TEST(RecordingPill, SitsAtTheBottomCentreOfTheWorkArea) {
    struct Case {
        RECT work;
        POINT at;
    };
    const Case cases[] = {
        {{0, 0, 1920, 1040}, {830, 976}},
        {{-1280, 200, 0, 1224}, {-770, 1160}},
        {{1920, -300, 4480, 1140}, {3070, 1076}},
        {{100, 0, 300, 600}, {70, 536}},  // narrower than the pill: its left lies left of the work area
    };
    for (const Case& c : cases) {
        const POINT p = recording_pill_position(c.work);
        EXPECT_EQ(p.x, c.at.x) << c.work.left;
        EXPECT_EQ(p.y, c.at.y) << c.work.left;
    }
}

TEST(RecordingPill, ClockButtonAndElapsedTime) {
    struct Case {
        std::uint64_t seconds;
        const char* text;
    };
    for (const Case c : {Case{0, "00:00"}, Case{65, "01:05"}, Case{3599, "59:59"}, Case{3600, "60:00"},
                         Case{3725, "62:05"}, Case{6000, "100:00"}})
        EXPECT_EQ(recording_pill_clock_text(c.seconds), c.text);
    // The clock counts from the first written frame, not from the start.
    RecordingShared shared(0);
    EXPECT_EQ(shared.seconds_recorded(90'000'000), 0u);
    shared.first_frame_at.store(50'000'000);
    EXPECT_EQ(shared.seconds_recorded(10'000'000), 0u);
    EXPECT_EQ(shared.seconds_recorded(79'999'999), 2u);
    const RECT button{108, 7, 166, 33};
    EXPECT_TRUE(recording_pill_in_button(button, {108, 7}));
    EXPECT_TRUE(recording_pill_in_button(button, {165, 32}));
    EXPECT_FALSE(recording_pill_in_button(button, {166, 20}));
    EXPECT_FALSE(recording_pill_in_button(button, {120, 33}));
    EXPECT_FALSE(recording_pill_in_button(button, {107, 20}));
}

TEST(RecordingSession, SettingsNotesAndNames) {
    EXPECT_EQ(audio_source_from_setting("system"), AudioSource::System);
    EXPECT_EQ(audio_source_from_setting("mic"), AudioSource::Mic);
    for (const char* other : {"System", "MIC", "off", "", "loopback", " system"})
        EXPECT_EQ(audio_source_from_setting(other), AudioSource::Off) << other;
    EXPECT_EQ(format_recording_saved_status({"GIF unavailable", "clipboard unavailable"}),
              "recording saved \u00b7 GIF unavailable \u00b7 clipboard unavailable");
    EXPECT_EQ(format_recording_saved_status({"GIF unavailable"}), "recording saved \u00b7 GIF unavailable");
}

TEST(RecordingSession, PublishingReplacesTheFinalNameOrKeepsAndNamesThePartial) {
    const fs::path dir = fresh_temp_dir("record-publish");
    const fs::path partial = dir / L"a.partial-1-1.mp4", final_path = dir / L"a.mp4";
    write_text(partial, "new");
    write_text(final_path, "old");
    ASSERT_TRUE(publish_recording(partial, final_path));
    EXPECT_EQ(read_text(final_path), "new");
    EXPECT_FALSE(fs::exists(partial));

    write_text(partial, "newer");
    UniqueFile hold(CreateFileW(final_path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(hold);
    auto r = publish_recording(partial, final_path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain.front(), "publish finalized recording; recovery file kept at " + path_utf8(partial));
    EXPECT_EQ(read_text(partial), "newer");
}

namespace {

// A window that counts the messages it was given.
struct Counter {
    HWND hwnd = nullptr;
    static inline int users = 0, closes = 0;
    static LRESULT CALLBACK proc(HWND h, UINT m, WPARAM w, LPARAM l) {
        if (m == WM_USER) ++users;
        if (m == WM_CLOSE) {
            ++closes;
            return 0;
        }
        return DefWindowProcW(h, m, w, l);
    }
    Counter() {
        WNDCLASSW wc{};
        wc.lpfnWndProc = proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"qc_record_test_counter";
        RegisterClassW(&wc);
        hwnd = CreateWindowExW(0, wc.lpszClassName, L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, wc.hInstance, nullptr);
        users = closes = 0;
    }
    ~Counter() { DestroyWindow(hwnd); }
};

std::optional<WPARAM> take_quit() {
    MSG msg;
    if (PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) return msg.wParam;
    return std::nullopt;
}

}  // namespace

TEST(RecordingSession, PumpsLeaveCloseQueuedAndPassAQuitOn) {
    Counter c;
    ASSERT_TRUE(c.hwnd);
    PostMessageW(c.hwnd, WM_USER, 0, 0);
    PostMessageW(c.hwnd, WM_CLOSE, 0, 0);
    pump_messages_except_close();
    EXPECT_EQ(Counter::users, 1);
    EXPECT_EQ(Counter::closes, 0);
    PostQuitMessage(17);
    pump_messages_except_close();
    EXPECT_EQ(take_quit(), std::optional<WPARAM>(17));

    // Nothing pending: true at once, without pumping.
    PostMessageW(c.hwnd, WM_USER, 0, 0);
    EXPECT_TRUE(wait_for_pending_finalizations());
    EXPECT_EQ(Counter::users, 1);

    // Pending: messages keep flowing, WM_CLOSE waits, and the wait ends with the count.
    PENDING_RECORDING_FINALIZATIONS.fetch_add(1);
    std::thread finisher([c = c.hwnd] {
        wait_without_pumping([] { return Counter::users >= 2; }, 20s);
        PENDING_RECORDING_FINALIZATIONS.fetch_sub(1);
    });
    EXPECT_TRUE(wait_for_pending_finalizations());
    finisher.join();
    EXPECT_EQ(Counter::users, 2);
    EXPECT_EQ(Counter::closes, 0);
    PENDING_RECORDING_FINALIZATIONS.fetch_add(1);
    EXPECT_FALSE(wait_for_pending_finalizations(100));
    PENDING_RECORDING_FINALIZATIONS.fetch_sub(1);
    pump_messages_except_close();
    MSG msg;
    EXPECT_TRUE(PeekMessageW(&msg, c.hwnd, WM_CLOSE, WM_CLOSE, PM_REMOVE));
}

// ---- Whole recordings in this process ----

namespace {

// The pill of this process, or null.
HWND pill_window() { return find_window_by_class("quillcast_recui", GetCurrentProcessId()).value_or(nullptr); }
HWND editor_window() { return find_window_by_class(RECDONE_WINDOW_CLASS, GetCurrentProcessId()).value_or(nullptr); }

std::vector<fs::path> files_matching(const fs::path& dir, const std::wregex& pattern) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (std::regex_match(e.path().filename().wstring(), pattern)) out.push_back(e.path());
    return out;
}
const std::wregex kFinalMp4(LR"(quillcast-\d{8}-\d{9}\.mp4)");
const std::wregex kFinalGif(LR"(quillcast-\d{8}-\d{9}\.gif)");
// A recording's partial; and any partial a recording leaves (its GIF's too).
const std::wregex kPartial(LR"(.*\.partial-\d+-\d+\.mp4)");
const std::wregex kAnyPartial(LR"(.*\.partial-\d+-\d+\.(mp4|gif))");

// The size of the recording's partial MP4 in `dir`, 0 when there is none.
std::uintmax_t partial_size(const fs::path& dir) {
    std::error_code ec;
    for (const auto& p : files_matching(dir, kPartial)) return fs::file_size(p, ec);
    return 0;
}

// The file names CF_HDROP holds.
std::vector<std::wstring> dropped_files() {
    std::vector<std::wstring> out;
    if (!OpenClipboard(nullptr)) return out;
    if (HANDLE h = GetClipboardData(CF_HDROP)) {
        auto drop = static_cast<HDROP>(GlobalLock(h));
        if (drop) {
            const UINT n = DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
            for (UINT i = 0; i < n; ++i) {
                wchar_t name[MAX_PATH] = {};
                DragQueryFileW(drop, i, name, MAX_PATH);
                out.push_back(name);
            }
            GlobalUnlock(h);
        }
    }
    CloseClipboard();
    return out;
}

void close_editors() {
    while (HWND e = editor_window()) {
        SendMessageW(e, WM_CLOSE, 0, 0);
        if (IsWindow(e)) DestroyWindow(e);
    }
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

// Acts on the pill from a thread of its own once the pill is up and the recording
// has written a little; closes it itself if it is still there 20 s later.
class PillDriver {
public:
    PillDriver(fs::path dir, std::function<void(HWND pill)> act, std::uintmax_t written = 20'000)
        : thread_([this, dir = std::move(dir), act = std::move(act), written] {
              HWND pill = poll_for_window(L"quillcast_recui", 30s);
              if (!pill) return;
              found = pill;
              GetWindowRect(pill, &rect);
              ex_style = GetWindowLongW(pill, GWL_EXSTYLE);
              foreground_was_pill = GetForegroundWindow() == pill;
              wait_without_pumping([&] { return partial_size(dir) >= written; }, 30s);
              act(pill);
              if (!wait_without_pumping([&] { return !IsWindow(pill); }, 20s)) {
                  stuck = true;
                  PostMessageW(pill, WM_CLOSE, 0, 0);
              }
          }) {}
    ~PillDriver() {
        if (thread_.joinable()) thread_.join();
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

    std::atomic<HWND> found{nullptr};
    RECT rect{};
    LONG ex_style = 0;
    bool foreground_was_pill = false;
    std::atomic<bool> stuck{false};

private:
    std::thread thread_;
};

void post_close(HWND pill) { PostMessageW(pill, WM_CLOSE, 0, 0); }

class Recording : public testing::Test {
protected:
    void SetUp() override {
        reset_app_data();
        clear_config_cache_for_testing();
        dir_ = fresh_temp_dir("record-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
        ASSERT_TRUE(update_config([&](Config& c) {
            c.video_dir = path_utf8(dir_);
            c.record_audio = "off";
        }));
        select_capture_standin(true);
        select_media_standin(true);
        select_audio_standin(AudioStandinConfig{});
        set_capture_standin_script({}, StandinItemScript{.synthetic = true});
        clear_log();
    }
    void TearDown() override {
        close_editors();
        clear_capture_standin_script();
        clear_media_standin_selection();
        select_audio_standin(std::nullopt);
        set_recording_finalize_wait_for_testing(std::chrono::seconds(RECORDING_FINALIZE_WAIT_SECS));
        set_before_finalize_hook_for_testing(nullptr);
        set_standin_disk_space_for_testing(std::nullopt);
        set_trial_copy_room_for_testing(std::nullopt);
        (void)set_playability_check(nullptr);
        EXPECT_EQ(PENDING_RECORDING_FINALIZATIONS.load(), 0u);
    }
    RecordingTarget region(std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b) {
        return {RecordingTarget::Region{MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), l, t, r, b}};
    }
    std::vector<fs::path> finals() { return files_matching(dir_, kFinalMp4); }
    std::vector<fs::path> partials() { return files_matching(dir_, kPartial); }
    std::vector<fs::path> any_partials() { return files_matching(dir_, kAnyPartial); }
    fs::path dir_;
};

}  // namespace

TEST_F(Recording, ARegionIsPublishedWithItsGifCopiedAndHandedToTheEditor) {
    ASSERT_TRUE(update_config([](Config& c) { c.record_audio = "system"; }));
    // Sound makes the file grow by 192 kB a second.
    PillDriver driver(dir_, post_close, 400'000);
    ASSERT_TRUE(run_recording(region(0, 0, 320, 240), {.gif = true}));
    driver.join();
    EXPECT_FALSE(driver.stuck);

    // The pill: bottom centre of the work area, never active, kept on top as a tool window.
    MONITORINFO mi{sizeof mi};
    GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &mi);
    const POINT at = recording_pill_position(mi.rcWork);
    EXPECT_EQ(driver.rect.left, at.x);
    EXPECT_EQ(driver.rect.top, at.y);
    EXPECT_EQ(driver.rect.right - driver.rect.left, 260);
    EXPECT_EQ(driver.rect.bottom - driver.rect.top, 40);
    EXPECT_TRUE(driver.ex_style & WS_EX_NOACTIVATE);
    EXPECT_TRUE(driver.ex_style & WS_EX_TOPMOST);
    EXPECT_TRUE(driver.ex_style & WS_EX_TOOLWINDOW);
    EXPECT_FALSE(driver.foreground_was_pill);
    EXPECT_FALSE(pill_window());

    const auto mp4 = finals();
    ASSERT_EQ(mp4.size(), 1u);
    EXPECT_TRUE(any_partials().empty());
    EXPECT_TRUE(validate_finalized_video(mp4[0]));
    const auto gif = files_matching(dir_, kFinalGif);
    ASSERT_EQ(gif.size(), 1u);
    EXPECT_EQ(gif[0].stem(), mp4[0].stem());
    EXPECT_TRUE(count_gif_frames(gif[0]));
    EXPECT_FALSE(read_recorded_sound(mp4[0]).values.empty());
    // The editor holds the clipboard's process alive while it is read.
    ASSERT_TRUE(editor_window());
    EXPECT_EQ(dropped_files(), std::vector<std::wstring>{mp4[0].wstring()});
    EXPECT_EQ(count_log("recording start target=region audio=system gif=true fps=30"), 1u);
    EXPECT_EQ(count_log("recording complete frames="), 1u);
    EXPECT_EQ(PENDING_RECORDING_FINALIZATIONS.load(), 0u);
}

TEST_F(Recording, ThePillClosesOnItsButtonOnCtrlShiftRAndOnWmClose) {
    struct Case {
        const char* name;
        std::function<void(HWND)> act;
    };
    const Case cases[] = {
        {"Stop button",
         [](HWND pill) {
             RECT r{};
             GetWindowRect(pill, &r);
             // Pressing outside the button does not stop the recording.
             move_pointer(r.left + 60, r.top + 20);
             SendMessageW(pill, WM_NULL, 0, 0);
             EXPECT_EQ(SendMessageW(pill, WM_NCHITTEST, 0, MAKELPARAM(r.left + 60, r.top + 20)), HTCAPTION);
             EXPECT_EQ(SendMessageW(pill, WM_NCHITTEST, 0, MAKELPARAM(r.left + 137, r.top + 20)), HTCLIENT);
             move_pointer(r.left + 137, r.top + 20);
             mouse_button(MOUSEEVENTF_LEFTDOWN);
             mouse_button(MOUSEEVENTF_LEFTUP);
         }},
        {"Ctrl+Shift+R",
         [](HWND) {
             send_key(VK_CONTROL, false);
             send_key(VK_SHIFT, false);
             tap_key('R');
             send_key(VK_SHIFT, true);
             send_key(VK_CONTROL, true);
         }},
        {"WM_CLOSE", post_close},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PillDriver driver(dir_, c.act);
        EXPECT_TRUE(run_recording(region(0, 0, 160, 120), {.gif = false}));
        driver.join();
        EXPECT_FALSE(driver.stuck) << "the pill did not close on " << c.name;
        close_editors();
    }
    EXPECT_EQ(finals().size(), 3u);
    EXPECT_TRUE(any_partials().empty());
}

TEST_F(Recording, AWorkerFailureClosesThePillAndKeepsWhatWasRecorded) {
    set_capture_standin_script({}, StandinItemScript{.frame_interval = std::chrono::milliseconds(5),
                                                     .texture_error = DXGI_ERROR_DEVICE_REMOVED,
                                                     .texture_error_from = 25,
                                                     .synthetic = true});
    // Nobody touches the pill: it must go by itself.
    PillDriver driver(dir_, [](HWND) {}, 0);
    auto r = run_recording(region(0, 0, 160, 120), {.gif = true});
    driver.join();
    EXPECT_FALSE(driver.stuck);
    ASSERT_FALSE(r);
    const auto mp4 = finals();
    ASSERT_EQ(mp4.size(), 1u);
    EXPECT_EQ(r.error().chain.front(), "The recording stopped early; what was recorded is saved as " + path_utf8(mp4[0]));
    // The worker's error arrives whole: its step, the system text and its code.
    ASSERT_EQ(r.error().chain.size(), 3u) << r.error().text();
    EXPECT_EQ(r.error().chain[1], "frame texture");
    EXPECT_EQ(r.error().source, ErrorSource::HResult);
    EXPECT_EQ(r.error().code, std::uint32_t(DXGI_ERROR_DEVICE_REMOVED));
    EXPECT_TRUE(validate_finalized_video(mp4[0]));
    EXPECT_GE(read_recorded_frames(mp4[0], 0, 0).size(), 20u);
    EXPECT_TRUE(any_partials().empty());
    EXPECT_EQ(count_log("recording capture failed; what was recorded is kept"), 1u);
    EXPECT_EQ(count_log("recording capture failed; what was recorded is kept: frame texture: "), 1u);  // with its reason
    EXPECT_TRUE(editor_window());
}

TEST_F(Recording, AFullDiskKeepsTheWholeFragmentsWithTheirSoundAndSaysSo) {
    ASSERT_TRUE(update_config([](Config& c) { c.record_audio = "system"; }));
    // Once a dozen pictures are written, the volume has 600 kB left (sound alone writes
    // 192 kB a second): a few whole fragments, then one torn by the full disk, and Finalize
    // cannot write either. Nobody stops the recording: the full disk does, whichever of
    // picture and sound meets it first.
    PillDriver driver(dir_, [](HWND) {
        EXPECT_TRUE(wait_without_pumping([] { return RECORDING_FRAMES_WRITTEN.load() >= 12; }, 60s));
        set_standin_disk_space_for_testing(600'000);
    }, 0);
    auto r = run_recording(region(0, 0, 320, 240), {.gif = true});
    set_standin_disk_space_for_testing(std::nullopt);
    driver.join();
    EXPECT_FALSE(driver.stuck);
    ASSERT_FALSE(r);
    const auto kept = files_matching(dir_, std::wregex(LR"(quillcast-\d{8}-\d{9}-recovered\.mp4)"));
    ASSERT_EQ(kept.size(), 1u) << r.error().text();
    EXPECT_TRUE(any_partials().empty());
    EXPECT_TRUE(finals().empty());
    // The message says in words that the disk is full, where the file is, and that the GIF
    // asked for could not be made.
    EXPECT_EQ(r.error().chain.front(),
              "The disk holding the videos folder is full, so the recording stopped. What was recorded up to then is "
              "saved as " + path_utf8(kept[0]) + "; the GIF could not be made");
    EXPECT_EQ(count_log("recording gif not made: the disk is full"), 1u);
    EXPECT_TRUE(files_matching(dir_, kFinalGif).empty());
    // Under it the writer's own error, whole: the step that failed and the system's code.
    ASSERT_EQ(r.error().chain.size(), 3u) << r.error().text();
    EXPECT_EQ(r.error().chain[1], "write sample");
    EXPECT_EQ(r.error().source, ErrorSource::HResult);
    EXPECT_EQ(r.error().code, std::uint32_t(HRESULT_FROM_WIN32(ERROR_DISK_FULL)));
    EXPECT_EQ(count_log("recording capture failed; what plays is kept as " + path_utf8(kept[0].filename())), 1u);
    // Whole fragments only, picture and sound, read by ffprobe and by the program's reader.
    const auto layout = read_fragment_layout(kept[0]);
    ASSERT_TRUE(layout);
    EXPECT_GE(layout->whole_fragments, 2u);
    EXPECT_EQ(layout->whole_end, layout->size);
    EXPECT_EQ(ffprobe_lines(kept[0], "-show_entries stream=codec_type"), (std::vector<std::string>{"video", "audio"}));
    EXPECT_TRUE(validate_finalized_video(kept[0]));
    const std::size_t decoded = read_every_recorded_frame(kept[0]).size();
    EXPECT_GE(decoded, 10u);
    // The count said and logged is the file's, not the frames taken before the disk filled.
    EXPECT_EQ(count_log("recording complete frames=" + std::to_string(decoded) + " "), 1u) << log_text();
    EXPECT_FALSE(read_recorded_sound(kept[0]).values.empty());
    EXPECT_TRUE(editor_window());
    EXPECT_EQ(PENDING_RECORDING_FINALIZATIONS.load(), 0u);
}

TEST_F(Recording, AStartThatCannotWriteInTheVideosFolderNamesItAndTheReasonAndLogsIt) {
    // A full disk from the first byte: the file cannot even be begun.
    set_standin_disk_space_for_testing(0);
    auto full = run_recording(region(0, 0, 64, 48), {.gif = true});
    set_standin_disk_space_for_testing(std::nullopt);
    ASSERT_FALSE(full);
    const std::string full_words =
        "The disk holding the videos folder " + path_utf8(dir_) + " is full, so the recording could not start.";
    EXPECT_EQ(full.error().chain.front(), full_words) << full.error().text();
    EXPECT_EQ(full.error().code, std::uint32_t(HRESULT_FROM_WIN32(ERROR_DISK_FULL)));
    EXPECT_EQ(count_log("recording capture failed: " + full_words), 1u);
    EXPECT_TRUE(any_partials().empty());
    EXPECT_TRUE(finals().empty());

    // A videos folder that cannot be made: a file stands where one of its folders should be.
    test::write_text(dir_ / L"file", "x");
    const fs::path blocked = dir_ / L"file" / L"Quillcast";
    ASSERT_TRUE(update_config([&](Config& c) { c.video_dir = path_utf8(blocked); }));
    auto made = run_recording(region(0, 0, 64, 48), {.gif = false});
    ASSERT_FALSE(made);
    const std::string made_words = "The videos folder " + path_utf8(blocked) +
                                   " could not be created (a file stands where a folder should be), so the recording "
                                   "could not start.";
    EXPECT_EQ(made.error().chain.front(), made_words);
    EXPECT_EQ(made.error().code, std::uint32_t(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(count_log("recording could not start: " + made_words), 1u);
    EXPECT_FALSE(editor_window());
}

namespace {
// Passes the recording after putting a folder where its GIF's partial file goes (in place of
// the empty partial the recording keeps there until its GIF is written).
Status block_the_gif(const fs::path& video) {
    DeleteFileW(with_extension(video, L"gif").c_str());
    CreateDirectoryW(with_extension(video, L"gif").c_str(), nullptr);
    return validate_finalized_video(video);
}
}  // namespace

TEST_F(Recording, AGifThatCannotBeWrittenIsLoggedWithItsReasonAndNoted) {
    (void)set_playability_check(block_the_gif);
    PillDriver driver(dir_, post_close);
    ASSERT_TRUE(run_recording(region(0, 0, 64, 48), {.gif = true}));
    driver.join();
    ASSERT_EQ(finals().size(), 1u);
    EXPECT_TRUE(files_matching(dir_, kFinalGif).empty());
    EXPECT_EQ(count_log("recording gif failed: encode gif: create gif: Access denied"), 1u);
}

TEST_F(Recording, AnUnknownAudioSettingIsLoggedWithWhatIsUsedInstead) {
    ASSERT_TRUE(update_config([](Config& c) { c.record_audio = "microphone"; }));
    PillDriver driver(dir_, post_close);
    ASSERT_TRUE(run_recording(region(0, 0, 64, 48), {.gif = false}));
    driver.join();
    EXPECT_EQ(count_log("record_audio \"microphone\" is not a known value (off, system or mic); recording with audio=off"), 1u);
    EXPECT_EQ(count_log("recording start target=region audio=off gif=false fps=30"), 1u);
    EXPECT_EQ(count_log("recording start target=region audio=microphone"), 0u);
    EXPECT_EQ(count_log("record_audio "), 1u);
}

TEST_F(Recording, AVideosFolderRemovedDuringTheRecordingIsSaidToBeGone) {
    // The folder goes with the file in it (removed on the host, as a user's file manager
    // would): the end says so, and names no file that is not there.
    PillDriver driver(dir_, [&](HWND pill) {
        const HostRun removed = run_host("rm -rf " + sh_quote(host_path(dir_)));
        EXPECT_EQ(removed.exit_code, 0) << removed.err;
        post_close(pill);
    });
    auto r = run_recording(region(0, 0, 64, 48), {.gif = false});
    driver.join();
    ASSERT_FALSE(r);
    EXPECT_FALSE(fs::exists(dir_));
    EXPECT_EQ(r.error().text(), "The videos folder " + path_utf8(dir_) +
                                    " was removed during the recording, and the recording with it: nothing could be kept.");
    EXPECT_EQ(r.error().text().find("kept at"), std::string::npos);
    EXPECT_EQ(count_log("recording folder removed during the recording; nothing kept"), 1u);
    EXPECT_FALSE(editor_window());
}

TEST_F(Recording, StoppedBeforeAnyFrameFailsAndLeavesNoFiles) {
    set_capture_standin_script({}, StandinItemScript{.frames = 0});
    const std::uint64_t n = RECORDING_PARTIAL_SEQ.load();
    PillDriver driver(dir_, post_close, 0);
    auto r = run_recording(region(0, 0, 64, 48), {.gif = true});
    driver.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text() == std::string(NO_FRAMES_ERROR) || r.error().text().starts_with("finalize mp4: "))
        << r.error().text();
    EXPECT_EQ(count_log("recording capture failed"), 1u);
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(dir_, ec));
    EXPECT_FALSE(editor_window());
    // The next recording takes the next number, the failed one counted too.
    EXPECT_EQ(RECORDING_PARTIAL_SEQ.load(), n + 1);
}

TEST_F(Recording, ARegionMustLieOnItsMonitor) {
    MONITORINFO mi{sizeof mi};
    GetMonitorInfoW(MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY), &mi);
    const RECT m = mi.rcMonitor;
    for (const RECT off : {RECT{m.right - 63, 0, m.right + 1, 48}, RECT{-1, 0, 64, 48}, RECT{0, m.bottom - 10, 64, m.bottom + 5}}) {
        auto r = run_recording(region(off.left, off.top, off.right, off.bottom), {.gif = true});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), std::string(RECORDING_REGION_ERROR));
    }
    EXPECT_EQ(count_log("recording start"), 0u);
    std::error_code ec;
    EXPECT_TRUE(fs::is_empty(dir_, ec));
    // Edges on the monitor's own edges are inside.
    PillDriver driver(dir_, post_close);
    EXPECT_TRUE(run_recording(region(m.right - 64, m.bottom - 48, m.right, m.bottom), {.gif = false}));
    driver.join();
    EXPECT_EQ(finals().size(), 1u);
}

TEST_F(Recording, ALockedFinalNameKeepsThePartialAndNamesIt) {
    UniqueFile hold;
    fs::path partial;
    PillDriver driver(dir_, [&](HWND pill) {
        // The final name is the partial's stem with ".mp4": another program holds it.
        partial = partials().at(0);
        const std::wstring name = partial.filename().wstring();
        const fs::path final_path = dir_ / (name.substr(0, name.find(L".partial-")) + L".mp4");
        write_text(final_path, "someone else's");
        hold.reset(CreateFileW(final_path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        post_close(pill);
    });
    auto r = run_recording(region(0, 0, 64, 48), {.gif = false});
    driver.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain.front(), "publish finalized recording; recovery file kept at " + path_utf8(partial));
    EXPECT_TRUE(fs::exists(partial));
    EXPECT_TRUE(validate_finalized_video(partial));
    EXPECT_EQ(count_log("recording publish failed"), 1u);
    EXPECT_FALSE(editor_window());
}

TEST_F(Recording, AFailedIntegrityCheckKeepsTheFileAndNamesIt) {
    (void)set_playability_check([](const fs::path&) -> Status { return fail_hr(E_ACCESSDENIED, "open reader"); });
    PillDriver driver(dir_, post_close);
    auto r = run_recording(region(0, 0, 64, 48), {.gif = false});
    driver.join();
    ASSERT_FALSE(r);
    const auto kept = partials();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(r.error().chain.front(),
              "recording failed its final integrity check; recovery file kept at " + path_utf8(kept[0]));
    EXPECT_TRUE(finals().empty());
    (void)set_playability_check(nullptr);
    EXPECT_TRUE(validate_finalized_video(kept[0]));  // the file itself plays
    EXPECT_EQ(count_log("recording validation failed"), 1u);
}

namespace {

HANDLE g_gate = nullptr;
void wait_at_gate() { WaitForSingleObject(g_gate, 60'000); }

}  // namespace

TEST_F(Recording, ASlowFinalisationIsHandedToTheLateFinaliser) {
    UniqueHandle gate(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    g_gate = gate.get();
    set_recording_finalize_wait_for_testing(300ms);
    set_before_finalize_hook_for_testing(wait_at_gate);
    PillDriver driver(dir_, post_close);
    auto r = run_recording(region(0, 0, 64, 48), {.gif = true});
    driver.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "This recording is taking unusually long to finish. Quillcast keeps finalizing it in the background; if "
              "that succeeds, the video appears in your videos folder.");
    EXPECT_EQ(count_log("recording finalize timeout; supervising in the background"), 1u);
    EXPECT_EQ(PENDING_RECORDING_FINALIZATIONS.load(), 1u);
    EXPECT_TRUE(finals().empty());
    EXPECT_FALSE(wait_for_pending_finalizations(200));

    SetEvent(gate.get());
    EXPECT_TRUE(wait_for_pending_finalizations(60'000));
    const auto mp4 = finals();
    ASSERT_EQ(mp4.size(), 1u);
    EXPECT_TRUE(partials().empty());
    EXPECT_EQ(count_log("late recording finalized and published as " + path_utf8(mp4[0].filename())), 1u);
    // No GIF now, no editor for a recording that finished late: its GIF stays owed (its empty
    // partial), and the next start makes it from the published file.
    EXPECT_TRUE(files_matching(dir_, kFinalGif).empty());
    const auto owed = files_matching(dir_, std::wregex(LR"(.*\.partial-\d+-\d+\.gif)"));
    ASSERT_EQ(owed.size(), 1u);
    EXPECT_EQ(fs::file_size(owed[0]), 0u);
    EXPECT_FALSE(editor_window());
}

namespace {

HWND g_main_thread_window = nullptr;
DWORD g_main_thread = 0;
// On the worker, while the session waits for the file: PrintScreen's hook posts its
// WM_HOTKEY to the main thread, and the session's wait has looked at its messages since.
void printscreen_while_finishing() {
    PostThreadMessageW(g_main_thread, WM_HOTKEY, 7, 0);
    SendMessageW(g_main_thread_window, WM_NULL, 0, 0);
}

}  // namespace

TEST_F(Recording, PrintScreenPressedWhileTheFileIsFinishedReachesTheApplicationAfterwards) {
    const HWND sink = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_TRUE(sink);
    ScopeExit destroy([&] { DestroyWindow(sink); });
    g_main_thread_window = sink;
    g_main_thread = GetCurrentThreadId();
    set_before_finalize_hook_for_testing(printscreen_while_finishing);
    PillDriver driver(dir_, post_close);
    EXPECT_TRUE(run_recording(region(0, 0, 64, 48), {.gif = false}));
    driver.join();
    set_before_finalize_hook_for_testing(nullptr);
    MSG msg{};
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_HOTKEY, WM_HOTKEY, PM_REMOVE)) << "the PrintScreen was lost";
    EXPECT_EQ(msg.hwnd, nullptr);
    EXPECT_EQ(msg.wParam, 7u);
    EXPECT_EQ(finals().size(), 1u);
}

TEST_F(Recording, AQuitFromElsewhereEndsTheRecordingRemovesThePillAndIsPassedOn) {
    const DWORD self = GetCurrentThreadId();
    PillDriver driver(dir_, [self](HWND) { PostThreadMessageW(self, WM_QUIT, 42, 0); });
    EXPECT_TRUE(run_recording(region(0, 0, 64, 48), {.gif = false}));
    driver.join();
    EXPECT_FALSE(driver.stuck);
    // The pill went with the loop, before its state did; the application's quit is still there.
    EXPECT_FALSE(pill_window());
    EXPECT_EQ(take_quit(), std::optional<WPARAM>(42));
    EXPECT_EQ(finals().size(), 1u);
}

// Every top-level window of this process, with the thread that owns it.
std::vector<std::pair<HWND, DWORD>> process_windows() {
    std::vector<std::pair<HWND, DWORD>> out;
    EnumWindows(
        [](HWND w, LPARAM lp) -> BOOL {
            DWORD pid = 0;
            const DWORD thread = GetWindowThreadProcessId(w, &pid);
            if (pid == GetCurrentProcessId()) reinterpret_cast<std::vector<std::pair<HWND, DWORD>>*>(lp)->push_back({w, thread});
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&out));
    return out;
}

// Windows asks every window of the program whether the session may end while a recording
// runs: each answers in time (the recording's own threads included) and the recording goes
// on, also when the end is called off; only the end itself stops it, finishes its file and
// publishes it under the name the log gives.
TEST_F(Recording, TheEndOfTheSessionStopsTheRecordingOnlyWhenItComesAndEveryWindowAnswers) {
    TrayShared shared;
    auto tray = create_tray_window(&shared);
    ASSERT_TRUE(tray) << tray.error().text();
    ScopeExit gone([&] { DestroyWindow(*tray); });
    std::vector<std::pair<HWND, DWORD>> silent;
    std::size_t other_threads = 0;
    LRESULT answer = -1;
    DWORD answered_ms = 0;
    bool recording_after_query = false, recording_after_called_off = false;
    PillDriver driver(dir_, [&](HWND pill) {
        for (const auto& [w, thread] : process_windows()) {
            if (thread != GetWindowThreadProcessId(*tray, nullptr)) ++other_threads;
            DWORD_PTR ignored = 0;
            if (!SendMessageTimeoutW(w, WM_NULL, 0, 0, SMTO_NORMAL, 3000, &ignored)) silent.push_back({w, thread});
        }
        const DWORD start = GetTickCount();
        DWORD_PTR result = 0;
        if (SendMessageTimeoutW(*tray, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 10000, &result))
            answer = LRESULT(result);
        answered_ms = GetTickCount() - start;
        recording_after_query = IsWindow(pill) && partials().size() == 1;
        DWORD_PTR ignored = 0;
        SendMessageTimeoutW(*tray, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF, SMTO_NORMAL, 10000, &ignored);
        // Still written to after the end was called off.
        const std::uintmax_t size = partial_size(dir_);
        recording_after_called_off =
            IsWindow(pill) && wait_without_pumping([&] { return partial_size(dir_) > size; }, 20s);
        SendMessageTimeoutW(*tray, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 20000, &ignored);
    });
    EXPECT_TRUE(run_recording(region(0, 0, 64, 48), {.gif = true}));
    driver.join();
    EXPECT_FALSE(driver.stuck);
    EXPECT_TRUE(silent.empty()) << silent.size() << " window(s) did not answer, of " << other_threads
                                << " on other threads";
    EXPECT_EQ(answer, TRUE);
    EXPECT_LT(answered_ms, 5000u);
    EXPECT_TRUE(recording_after_query);
    EXPECT_TRUE(recording_after_called_off);
    EXPECT_EQ(count_log("session end asked"), 1u);
    const auto files = finals();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(any_partials().empty());
    // The GIF asked for had no time: its mark tells the next start to make it (here the
    // process goes on, and its recording's own loop made it after all).
    EXPECT_EQ(count_log("session end: the program ends; ended: the recording was stopped and published as " +
                        path_utf8(files[0].filename()) + " (its GIF is made from it at the next start)"),
              1u)
        << log_text();
}

// ---- The developer switches and the record road, in processes of their own ----

namespace {

// What the processes started here use in place of what Wine lacks.
void select_standins_for_children() {
    SetEnvironmentVariableA("QUILLCAST_CAPTURE_STANDIN", "1");
    SetEnvironmentVariableA("QUILLCAST_MEDIA_STANDIN", "1");
    SetEnvironmentVariableA("QUILLCAST_AUDIO_STANDIN", "1");
}

// The longest wait between two written frames, in seconds. Frames are written as grabs
// finish, so on a loaded machine the last one can land up to this long before the stop.
double largest_frame_gap(const std::vector<RecordedFrame>& frames) {
    std::int64_t gap = 0;
    for (std::size_t i = 1; i < frames.size(); ++i) gap = std::max(gap, frames[i].time - frames[i - 1].time);
    return double(gap) / 1e7;
}

class RecordingProcess : public testing::Test {
protected:
    void SetUp() override {
        end_residents();
        reset_app_data();
        clear_config_cache_for_testing();
        dir_ = fresh_temp_dir("record-process-" +
                              std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
        ASSERT_TRUE(update_config([&](Config& c) {
            c.video_dir = path_utf8(dir_);
            c.onboarded = true;
            c.record_audio = "system";
            // Events reach the test's sink and go no further.
            c.telemetry = true;
        }));
        select_standins_for_children();
        select_media_standin(true);
        clear_log();
    }
    void TearDown() override {
        clear_media_standin_selection();
        end_residents();
        reset_app_data();
    }
    std::vector<fs::path> finals() { return files_matching(dir_, kFinalMp4); }
    fs::path dir_;
};

}  // namespace

TEST_F(RecordingProcess, RecordTestRecordsTheCornerWithAGifAtTheRecordingsPace) {
    const auto r = run_quillcast({"--record-test", "2"}, 90s);
    ASSERT_EQ(r.code, 0) << r.output;
    const auto mp4 = finals();
    ASSERT_EQ(mp4.size(), 1u) << r.output;
    EXPECT_NE(r.output.find("recorded "), std::string::npos);
    std::uint32_t w = 0, h = 0;
    const auto frames = read_recorded_frames(mp4[0], 0, 0, &w, &h);
    EXPECT_EQ(w, 640u);
    EXPECT_EQ(h, 480u);
    ASSERT_FALSE(frames.empty());
    const double seconds = double(frames.back().time + 333'333) / 1e7;
    EXPECT_NEAR(seconds, 2.0, 0.6 + largest_frame_gap(frames));
    // The recording's mark is in its head and in every fragment, so a recovery tells its
    // fragments from those of another recording made alike.
    const std::string recorded = read_text(mp4[0]);
    const auto layout = read_fragment_layout(mp4[0]);
    ASSERT_TRUE(layout);
    ASSERT_GE(layout->fragment_ends.size(), 2u);
    const auto mark = recording_identity_in(recorded.substr(0, std::size_t(layout->moov_end)));
    ASSERT_TRUE(mark);
    for (std::size_t k = 0, from = std::size_t(layout->moov_end); k < layout->fragment_ends.size(); ++k) {
        const std::size_t to = std::size_t(layout->fragment_ends[k]);
        EXPECT_EQ(recording_identity_in(recorded.substr(from, to - from)), mark) << "fragment " << k + 1;
        from = to;
    }

    const auto gifs = files_matching(dir_, kFinalGif);
    ASSERT_EQ(gifs.size(), 1u);
    const std::string bytes = read_text(gifs[0]);
    const ReadGif g = read_gif(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    ASSERT_EQ(g.error, "");
    EXPECT_EQ(g.loops, std::optional<std::uint16_t>(0));
    EXPECT_EQ(g.width, 480);
    EXPECT_EQ(g.height, 360);
    for (const auto& f : g.frames) EXPECT_EQ(f.delay_cs, 10);
    // Ten frames a second of the recording, however many frames were written.
    const std::int64_t length = frames.back().time + 333'333 - frames.front().time;
    EXPECT_EQ(g.frames.size(), std::size_t((length + 999'999) / 1'000'000));
    auto counted = count_gif_frames(gifs[0]);
    ASSERT_TRUE(counted);
    EXPECT_EQ(*counted, g.frames.size());
}

TEST_F(RecordingProcess, WithoutTheMediaStandinTheWriterErrorIsReportedAndNoFileIsLeft) {
    // Wine has no MP4 writer: the program must say so, not hang or crash.
    SetEnvironmentVariableA("QUILLCAST_MEDIA_STANDIN", nullptr);
    const auto r = run_quillcast({"--record-test", "1"}, 90s);
    select_standins_for_children();
    EXPECT_EQ(r.code, 1) << r.output;
    // Reported as every mode reports an error: the step, then the system's text as its cause.
    EXPECT_NE(r.output.find("Error: create sink writer\n\nCaused by:\n    0: "), std::string::npos) << r.output;
    EXPECT_TRUE(finals().empty());
    EXPECT_TRUE(files_matching(dir_, kAnyPartial).empty());
    EXPECT_TRUE(files_matching(dir_, kFinalGif).empty());
}

TEST_F(RecordingProcess, RecordWindowTestRecordsTheWindowAndWaitsForTheEditor) {
    auto fx = fixture::start_fixture_window(L"qc record window test", L"--pos 200,150 --size 301x201");
    ASSERT_TRUE(fx.hwnd);
    Proc p;
    ASSERT_TRUE(p.start(quillcast_exe(), {"--record-window-test", "qc record window test", "2"}));
    HWND editor = nullptr;
    ASSERT_TRUE(wait_until([&] {
        editor = FindWindowW(L"quillcast_recdone", nullptr);
        return editor != nullptr;
    }, 60s)) << p.output();
    const auto mp4 = finals();
    ASSERT_EQ(mp4.size(), 1u);
    EXPECT_TRUE(p.running());  // it waits while the editor is open
    PostMessageW(editor, WM_CLOSE, 0, 0);
    EXPECT_EQ(p.wait(30s), 0) << p.output();
    RECT r{};
    GetWindowRect(fx.hwnd, &r);
    std::uint32_t w = 0, h = 0;
    EXPECT_FALSE(read_recorded_frames(mp4[0], 0, 0, &w, &h).empty());
    EXPECT_EQ(w, std::uint32_t(r.right - r.left) & ~1u);
    EXPECT_EQ(h, std::uint32_t(r.bottom - r.top) & ~1u);
    EXPECT_TRUE(files_matching(dir_, kFinalGif).empty());

    const auto missing = run_quillcast({"--record-window-test"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_NE(missing.output.find("--record-window-test <title> [seconds]"), std::string::npos) << missing.output;
}

namespace {

void log_event(const std::string& name, const EventProperties&) { diag_log("test event: " + name); }
int log_box(const MessageBoxCall& call) {
    diag_log("test box: " + to_utf8(call.text));
    return IDOK;
}
void wait_at_named_gate() {
    UniqueHandle gate(OpenEventW(SYNCHRONIZE, FALSE, L"Local\\QuillcastTestFinalizeGate"));
    if (gate) WaitForSingleObject(gate.get(), 120'000);
}

}  // namespace

// A resident in this test exe with the real dispatcher and the stand-ins; its events
// and message boxes go to the log. With "slow-finalize" it hands every recording to
// the late finaliser after a second and holds finalisation at a gate the test opens.
QC_TEST_CHILD(recording_resident) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    SetEnvironmentVariableA(DISPATCH_STANDIN_ENV, nullptr);
    select_standins_for_children();
    set_event_sink_for_testing(log_event);
    set_message_box_sink_for_testing(log_box);
    if (!args.empty() && args[0] == "slow-finalize") {
        set_recording_finalize_wait_for_testing(1s);
        set_before_finalize_hook_for_testing(wait_at_named_gate);
    }
    return run_resident() ? 0 : 1;
}

namespace {

// PrintScreen, Record, and a drag over the given screen rectangle.
void start_region_recording(RECT r) {
    ASSERT_TRUE(tap_key(VK_SNAPSHOT));
    HWND overlay = nullptr;
    // The overlay shows the frozen screen, taken with the capture device the resident
    // makes at its start: on a loaded two-core machine that takes ten seconds and more.
    ASSERT_TRUE(wait_visible(L"quillcast_overlay", &overlay, 120s));
    SetForegroundWindow(overlay);
    ASSERT_TRUE(tap_key('V'));
    ASSERT_TRUE(move_pointer(r.left + 3, r.top + 3));
    ASSERT_TRUE(move_pointer(r.left, r.top));
    ASSERT_TRUE(mouse_button(MOUSEEVENTF_LEFTDOWN));
    ASSERT_TRUE(move_pointer(r.right, r.bottom));
    ASSERT_TRUE(mouse_button(MOUSEEVENTF_LEFTUP));
}

// Waits until the recording's partial file has grown `times` times: the writer adds
// about a second of the recording at a time.
bool wait_for_partial_growth(const fs::path& dir, int times, std::chrono::milliseconds timeout) {
    std::optional<std::uintmax_t> size;
    int growths = 0;
    return wait_without_pumping([&] {
        const auto found = files_matching(dir, kPartial);
        if (found.size() != 1) return false;
        std::error_code ec;
        const std::uintmax_t now = fs::file_size(found[0], ec);
        if (ec) return false;
        if (size && now > *size) ++growths;
        size = now;
        return growths >= times;
    }, timeout);
}

void press_ctrl_shift_r() {
    send_key(VK_CONTROL, false);
    send_key(VK_SHIFT, false);
    tap_key('R');
    send_key(VK_SHIFT, true);
    send_key(VK_CONTROL, true);
}

}  // namespace

TEST_F(RecordingProcess, PrintScreenRecordARegionAndStopWithCtrlShiftR) {
    auto fx = fixture::start_fixture_program(L"counter_window.exe", L"quillcast_counter_window", L"qc e2e counter",
                                             L"--pos 210,160");
    ASSERT_TRUE(fx.hwnd);
    UniqueHandle resident = start_child("recording_resident");
    ASSERT_TRUE(wait_for_log("resident ready"));

    start_region_recording(RECT{200, 150, 200 + 520, 150 + 120});
    HWND pill = nullptr;
    ASSERT_TRUE(wait_visible(L"quillcast_recui", &pill, 120s));
    // A recording of about three seconds in the file (its first frame can come seconds
    // after the pill on a loaded machine).
    ASSERT_TRUE(wait_for_partial_growth(dir_, 3, 120s));
    const std::uint32_t stop_ms = counter_now();
    press_ctrl_shift_r();
    ASSERT_TRUE(wait_for_log("recording complete frames=", 1, 60s));
    const std::uint32_t done_ms = counter_now();
    HWND editor = nullptr;
    ASSERT_TRUE(wait_visible(L"quillcast_recdone", &editor, 60s));

    const auto mp4 = finals();
    ASSERT_EQ(mp4.size(), 1u);
    EXPECT_TRUE(files_matching(dir_, kAnyPartial).empty());
    EXPECT_EQ(dropped_files(), std::vector<std::wstring>{mp4[0].wstring()});
    ASSERT_TRUE(wait_for_log("test event: quillcast_record_completed"));
    EXPECT_EQ(count_log("test event: quillcast_failure"), 0u);
    EXPECT_EQ(count_log("recording start target=region audio=system gif=false fps=30"), 1u);

    std::uint32_t w = 0, h = 0;
    const auto frames = read_recorded_frames(mp4[0], 10, 10, &w, &h);
    EXPECT_EQ(w, 520u);
    EXPECT_EQ(h, 120u);
    ASSERT_FALSE(frames.empty());
    // Paced by the real clock whatever the machine's speed: each frame stands at about the
    // time its picture was painted, and the video lasts until the stop was pressed.
    // One frame in ten (rounded up) may show a picture the counter painted late.
    const Pacing pacing = recording_pacing(frames, 100);
    EXPECT_LE(pacing.apart, (pacing.readable + 9) / 10) << frames.size() << " frames";
    const std::int64_t end = frames.back().time + 333'333;
    const std::uint32_t end_ms = std::uint32_t((int(end / 10'000) - pacing.offset_ms) % 16384 + 16384) % 16384;
    EXPECT_GE(counter_difference(end_ms, stop_ms), -100) << frames.size() << " frames";
    EXPECT_LE(counter_difference(end_ms, done_ms), 100) << frames.size() << " frames";
    std::optional<std::uint32_t> last;
    std::size_t readable = 0;
    for (const auto& f : frames) {
        if (!f.counter) continue;
        ++readable;
        if (last) {
            EXPECT_GE(counter_difference(*f.counter, *last), 0) << "at " << f.time;
        }
        last = f.counter;
    }
    EXPECT_GE(readable, frames.size() * 9 / 10);
    const auto duration = ffprobe_lines(mp4[0], "-show_entries format=duration");
    ASSERT_EQ(duration.size(), 1u);
    EXPECT_NEAR(std::strtod(duration[0].c_str(), nullptr), double(end) / 1e7, 0.1);

    // The road ends with the recording in the editor.
    EXPECT_TRUE(IsWindow(editor));
    ASSERT_EQ(run_quillcast({"--quit"}, 60s).code, 0);
    EXPECT_EQ(wait_process(resident.get(), 30s), 0);
}

namespace {

// Where the last packet of a stream ends, in seconds (0 without packets).
double stream_end(const fs::path& file, const char* stream) {
    const auto packets = ffprobe_lines(file, std::string("-select_streams ") + stream +
                                                 " -show_entries packet=pts_time,duration_time");
    if (packets.empty()) return 0;
    const std::string& last = packets.back();
    const auto comma = last.find(',');
    if (comma == std::string::npos) return 0;
    return std::strtod(last.c_str(), nullptr) + std::strtod(last.c_str() + comma + 1, nullptr);
}

}  // namespace

TEST_F(RecordingProcess, AKilledRecordingIsPublishedAtTheNextStartUpToItsLastFragment) {
    Proc recorder;
    // Recording far longer than the test waits: it is killed long before it would end.
    ASSERT_TRUE(recorder.start(quillcast_exe(), {"--record-test", "60"}));
    fs::path partial;
    ASSERT_TRUE(wait_until([&] {
        const auto found = files_matching(dir_, kPartial);
        if (found.size() == 1) partial = found[0];
        return !partial.empty() || !recorder.running();
    }, 90s));
    ASSERT_FALSE(partial.empty()) << recorder.output();
    // The file's size each time it was seen to grow. Its head (ftyp and moov, two writes)
    // is written before the recording's clock starts, which on a busy machine can be a
    // second or more later; then fragments follow, each in one write (seen whole or in
    // parts). So the third growth is a fragment's, and five seconds after it the
    // recording has run for six seconds or more.
    struct Growth {
        std::chrono::steady_clock::time_point at;
        std::uintmax_t size = 0;
    };
    std::error_code ec;
    std::vector<Growth> seen{{std::chrono::steady_clock::now(), fs::file_size(partial, ec)}};
    if (ec) seen[0].size = 0;
    ASSERT_TRUE(wait_without_pumping([&] {
        const std::uintmax_t now = fs::file_size(partial, ec);
        if (!ec && now > seen.back().size) seen.push_back({std::chrono::steady_clock::now(), now});
        return seen.size() > 3 && std::chrono::steady_clock::now() - seen[3].at >= 5s;
    }, 60s)) << seen.size() - 1 << " growths\n" << recorder.output();
    ASSERT_TRUE(recorder.running()) << recorder.output();
    recorder.kill();
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_FALSE(recorder.running());
    EXPECT_TRUE(finals().empty());
    ASSERT_EQ(files_matching(dir_, kPartial).size(), 1u);
    // The GIF asked for is owed: its partial is there, empty, beside the recording's.
    const auto owed = files_matching(dir_, std::wregex(LR"(.*\.partial-\d+-\d+\.gif)"));
    ASSERT_EQ(owed.size(), 1u);
    EXPECT_EQ(owed[0].stem(), partial.stem());
    EXPECT_EQ(fs::file_size(owed[0]), 0u);
    const auto layout = read_fragment_layout(partial);
    ASSERT_TRUE(layout) << layout.error().text();
    ASSERT_FALSE(layout->fragment_ends.empty());
    // How long the recording had run at the kill, at most: no sample goes into a fragment
    // before the recording's clock has passed its end, so that clock started at least the
    // first fragment's length before the file was first seen holding more than its head.
    // (Counted from the file's making, a busy machine's slow start would count as lost.)
    const fs::path first_only = fresh_temp_dir("record-first-fragment") / L"first.mp4";
    write_text(first_only, read_text(partial).substr(0, layout->fragment_ends[0]));
    const double first_end = stream_end(first_only, "v");
    ASSERT_GT(first_end, 0.0);
    const auto first_fragment =
        std::ranges::find_if(seen, [&](const Growth& g) { return g.size > layout->moov_end; });
    ASSERT_NE(first_fragment, seen.end());
    const double recorded =
        std::chrono::duration<double>(killed - first_fragment->at).count() + first_end;
    // Fragments at most about two seconds apart.
    EXPECT_GE(double(layout->whole_fragments), (recorded - 2.0) / 2.0) << "recorded " << recorded << " s";

    // The next start publishes the partial up to its last whole fragment.
    Proc resident;
    ASSERT_TRUE(resident.start(quillcast_exe(), {}));
    ASSERT_TRUE(wait_for_log("resident ready", 1, 60s)) << resident.output();
    ASSERT_EQ(run_quillcast({"--quit"}, 60s).code, 0);
    EXPECT_EQ(resident.wait(30s), 0);
    // The recording and the GIF made from it.
    EXPECT_EQ(count_log("recovered stale partials count=2 published=2 removed=0"), 1u) << log_text();
    const auto recovered = files_matching(dir_, std::wregex(LR"(quillcast-\d{8}-\d{9}-recovered\.mp4)"));
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_TRUE(files_matching(dir_, kAnyPartial).empty());
    EXPECT_EQ(count_log("recovered a finished recording from a stale partial as " + path_utf8(recovered[0].filename())),
              1u);
    const fs::path gif = with_extension(recovered[0], L"gif");
    EXPECT_EQ(count_log("made the GIF of " + path_utf8(recovered[0].filename()) + " that was asked for and not written: " +
                        path_utf8(gif.filename())),
              1u);
    const auto gif_frames = count_gif_frames(gif);
    ASSERT_TRUE(gif_frames) << gif_frames.error().text();

    // Fragments hold both tracks and are cut at most about two seconds apart: what was
    // recorded up to two seconds before the kill comes back, picture and sound.
    EXPECT_EQ(ffprobe_lines(recovered[0], "-show_entries stream=codec_type"),
              (std::vector<std::string>{"video", "audio"}));
    const double video = stream_end(recovered[0], "v"), sound = stream_end(recovered[0], "a");
    EXPECT_GE(video, recorded - 2.0) << "recorded " << recorded << " s";
    EXPECT_GE(sound, recorded - 2.0) << "recorded " << recorded << " s";
    EXPECT_LE(std::abs(video - sound), 0.5);
    // One GIF frame per 100 ms of the recovered recording.
    EXPECT_NEAR(double(*gif_frames), std::min(video, 24.0) * 10.0, 2.0);
    // The program's own reader plays both.
    const auto frames = read_recorded_frames(recovered[0], 0, 0);
    ASSERT_FALSE(frames.empty());
    EXPECT_GE(double(frames.back().time) / 1e7, recorded - 2.0 - 0.5);
    const RecordedSound heard = read_recorded_sound(recovered[0]);
    ASSERT_GT(heard.rate, 0u);
    EXPECT_GE(double(heard.values.size()) / heard.channels / heard.rate, recorded - 2.0);
    EXPECT_TRUE(std::any_of(heard.values.begin(), heard.values.end(), [](std::int16_t v) { return v != 0; }));
}

TEST_F(RecordingProcess, QuitWhileALateFinalisationRunsWaitsUntilTheFileIsPublished) {
    UniqueHandle gate(CreateEventW(nullptr, TRUE, FALSE, L"Local\\QuillcastTestFinalizeGate"));
    ASSERT_TRUE(gate);
    UniqueHandle resident = start_child("recording_resident", {"slow-finalize"});
    ASSERT_TRUE(wait_for_log("resident ready"));
    start_region_recording(RECT{100, 100, 260, 220});
    HWND pill = nullptr;
    ASSERT_TRUE(wait_visible(L"quillcast_recui", &pill));
    ASSERT_TRUE(wait_until([&] {
        std::error_code ec;
        for (const auto& p : files_matching(dir_, kPartial))
            if (fs::file_size(p, ec) > 20'000) return true;
        return false;
    }, 30s));
    press_ctrl_shift_r();
    ASSERT_TRUE(wait_for_log("recording finalize timeout; supervising in the background", 1, 60s));
    // PrintScreen's errors are shown as a capture failure.
    ASSERT_TRUE(wait_for_log("test box: Capture failed: This recording is taking unusually long to finish."));

    Proc quit;
    ASSERT_TRUE(quit.start(quillcast_exe(), {"--quit"}));
    ASSERT_TRUE(wait_for_log("quit waits for recordings still being finalised", 1, 60s));
    EXPECT_EQ(WaitForSingleObject(resident.get(), 0), WAIT_TIMEOUT);
    EXPECT_TRUE(finals().empty());

    SetEvent(gate.get());
    EXPECT_EQ(wait_process(resident.get(), 60s), 0);
    EXPECT_EQ(quit.wait(60s), 0) << quit.output();
    const auto mp4 = finals();
    ASSERT_EQ(mp4.size(), 1u);
    EXPECT_TRUE(files_matching(dir_, kAnyPartial).empty());
    EXPECT_EQ(count_log("late recording finalized and published as " + path_utf8(mp4[0].filename())), 1u);
    EXPECT_TRUE(validate_finalized_video(mp4[0]));
}

namespace {

QC_TEST_CHILD(end_at_once) { return 0; }

// The id of a process that has ended: the owner of the leftovers a test lays out.
std::uint32_t ended_process_id() {
    UniqueHandle child = start_child("end_at_once");
    const DWORD pid = GetProcessId(child.get());
    EXPECT_EQ(wait_process(child.get()), 0);
    return pid;
}

// Where the first trun after the n-th moof (from 0) starts.
std::size_t trun_of_fragment(const std::string& bytes, int n) {
    std::size_t at = 0;
    for (int k = 0; k <= n; ++k) at = bytes.find("moof", at + 1);
    return bytes.find("trun", at) - 4;
}

void put_u32(std::string& bytes, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = char(v >> (24 - 8 * i));
}

}  // namespace

// A full disk that leaves no room for the copy that checks what was recorded: the error says
// so and where the file is, the file stays whole under its partial name, and the first
// start with room publishes its whole fragments.
TEST_F(Recording, AFullDiskWithNoRoomToCheckKeepsTheFileForTheFirstStartWithRoom) {
    ASSERT_TRUE(update_config([](Config& c) { c.record_audio = "system"; }));
    set_standin_disk_space_for_testing(600'000);
    set_trial_copy_room_for_testing(0);
    PillDriver driver(dir_, [](HWND) {}, 0);  // nobody stops it: the full disk does
    auto r = run_recording(region(0, 0, 320, 240), {.gif = false});
    set_standin_disk_space_for_testing(std::nullopt);
    set_trial_copy_room_for_testing(std::nullopt);
    driver.join();
    EXPECT_FALSE(driver.stuck);
    ASSERT_FALSE(r);
    const auto kept = partials();
    ASSERT_EQ(kept.size(), 1u) << r.error().text();
    // Nothing else is left but the copy of its head: no trial copy, nothing published.
    EXPECT_TRUE(fs::exists(head_copy_path(kept[0])));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
    EXPECT_EQ(r.error().chain.front(),
              "The disk holding the videos folder is full, so the recording stopped. There is no room to check what "
              "was recorded, so it is kept at " + path_utf8(kept[0]) + " and published at the first start with room for it");
    // Under it the writer's own error: the disk was full.
    EXPECT_EQ(r.error().code, std::uint32_t(HRESULT_FROM_WIN32(ERROR_DISK_FULL)));
    EXPECT_EQ(count_log("recording capture failed"), 1u);
    const auto torn = read_fragment_layout(kept[0]);
    ASSERT_TRUE(torn);
    ASSERT_GE(torn->whole_fragments, 2u);

    // The next start, with room: this process's file is one an ended process left.
    const fs::path left =
        dir_ / std::regex_replace(kept[0].filename().wstring(), std::wregex(LR"(\.partial-\d+-)"),
                                  L".partial-" + std::to_wstring(ended_process_id()) + L"-");
    fs::rename(kept[0], left);
    const StaleRecovery next = recover_stale_recordings(dir_);
    EXPECT_EQ(next.published, 1u);
    EXPECT_EQ(next.removed, 0u);
    const auto recovered = files_matching(dir_, std::wregex(LR"(quillcast-\d{8}-\d{9}-recovered\.mp4)"));
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_TRUE(any_partials().empty());
    // The copy of the head went with its partial.
    EXPECT_FALSE(fs::exists(head_copy_path(kept[0])));
    const auto layout = read_fragment_layout(recovered[0]);
    ASSERT_TRUE(layout);
    EXPECT_GE(layout->whole_fragments, torn->whole_fragments);  // and the whole samples of the torn one
    EXPECT_EQ(layout->whole_end, layout->size);
    // Read by ffprobe and by the program's reader, picture and sound.
    EXPECT_EQ(ffprobe_lines(recovered[0], "-show_entries stream=codec_type"), (std::vector<std::string>{"video", "audio"}));
    EXPECT_TRUE(validate_finalized_video(recovered[0]));
    EXPECT_GE(read_recorded_frames(recovered[0], 0, 0).size(), 10u);
}

// `--quit` while the resident still recovers ten recordings that an ended process left:
// it returns only once that process has ended (after its recovery), and a start
// right after finds nothing left to recover.
TEST_F(RecordingProcess, QuitDuringARecoveryReturnsOnlyOnceTheProcessHasEndedAndTheNextStartRecoversNothingTwice) {
    const fs::path clip = dir_ / L"clip.mp4";
    const std::string whole = fragmented_recording(clip, 300);
    ASSERT_FALSE(whole.empty());
    fs::remove(clip);
    const std::uint32_t gone = ended_process_id();
    constexpr int kPartials = 10;
    for (int i = 0; i < kPartials; ++i)
        write_text(dir_ / path_from_utf8(fill("left{}.partial-{}-1.mp4", i, gone)), whole);

    Proc first;
    ASSERT_TRUE(first.start(quillcast_exe(), {}));
    // The recovery starts in the background right after the slot is taken: --quit comes
    // then, and waits for the resident's tray window to close it.
    ASSERT_TRUE(wait_without_pumping(
        [] { return UniqueHandle(OpenMutexW(SYNCHRONIZE, FALSE, RESIDENT_MUTEX_NAME.data())).get() != nullptr; }, 60s));
    Proc quit;
    ASSERT_TRUE(quit.start(quillcast_exe(), {"--quit"}));
    ASSERT_EQ(quit.wait(180s), 0) << quit.output();
    // Gone by the time --quit said so.
    EXPECT_EQ(WaitForSingleObject(first.handle(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(first.wait(0s), 0) << first.output();

    Proc second;
    ASSERT_TRUE(second.start(quillcast_exe(), {}));
    ASSERT_TRUE(wait_for_log("resident ready", 2, 60s)) << second.output();
    ASSERT_EQ(run_quillcast({"--quit"}, 180s).code, 0);
    EXPECT_EQ(second.wait(0s), 0);

    // Each partial recovered once, by the first process alone.
    EXPECT_EQ(count_log("recovered a finished recording from a stale partial as "), std::size_t(kPartials));
    EXPECT_EQ(count_log(fill("recovered stale partials count={} published={} removed=0", kPartials, kPartials)), 1u);
    EXPECT_EQ(count_log("recovered stale partials count="), 1u);
    EXPECT_EQ(count_log("a stale partial could not be checked"), 0u);
    EXPECT_EQ(count_log("a stale partial's owner process could not be checked"), 0u);
    EXPECT_EQ(files_matching(dir_, std::wregex(LR"(left\d-recovered\.mp4)")).size(), std::size_t(kPartials));
    EXPECT_TRUE(files_matching(dir_, std::wregex(LR"(.*\.partial-.*)")).empty());
}

TEST_F(RecordingProcess, DamagedLeftoversLoseOnlyTheirDamageAtTheNextStartWhichDoesNotWaitForThem) {
    // Copies of a real recording damaged as a disk can damage them (a crash cannot): the
    // first fragment's data past the end of the file, its sample count larger than the
    // file could hold, and a damaged second fragment. Each loses only its damaged fragment.
    const fs::path clip = dir_ / L"clip.mp4";
    const std::string whole = fragmented_recording(clip, 75);
    ASSERT_FALSE(whole.empty());
    fs::remove(clip);
    const std::uint32_t gone = ended_process_id();
    // A trun here: size, type, version and flags (data offset, durations, sizes), count, data offset.
    ASSERT_EQ(whole.substr(trun_of_fragment(whole, 0) + 4, 8), std::string("trun\0\0\x03\x01", 8));
    auto damaged = [&](const std::string& stem, std::size_t at, std::uint32_t value) {
        std::string bytes = whole;
        put_u32(bytes, at, value);
        const fs::path p = dir_ / path_from_utf8(stem + ".partial-" + std::to_string(gone) + "-1.mp4");
        write_text(p, bytes);
        return p;
    };
    const fs::path outside = damaged("outside", trun_of_fragment(whole, 0) + 16, std::uint32_t(whole.size() + 100'000));
    const fs::path count = damaged("count", trun_of_fragment(whole, 0) + 12, 0x0FFFFFFF);
    const fs::path second = damaged("second", trun_of_fragment(whole, 1) + 16, std::uint32_t(whole.size() + 100'000));

    // Handed to the reader directly, such a file gets an answer within its time limit
    // (shortened from 20 s to 3 s here: the reader never answers on this file).
    const fs::path elsewhere = fresh_temp_dir("record-damaged-read") / L"outside.mp4";
    fs::copy_file(outside, elsewhere);
    SetEnvironmentVariableW(PLAYABILITY_LIMIT_ENV, L"3000");
    const auto read = run_quillcast({"--duration-test", path_utf8(elsewhere)}, 120s);
    SetEnvironmentVariableW(PLAYABILITY_LIMIT_ENV, nullptr);
    EXPECT_EQ(read.code, 1) << read.output;
    EXPECT_NE(read.output.find("ran out of time"), std::string::npos) << read.output;

    Proc resident;
    ASSERT_TRUE(resident.start(quillcast_exe(), {}));
    ASSERT_TRUE(wait_for_log("resident ready", 1, 60s)) << resident.output();
    ASSERT_TRUE(wait_for_log("recovered stale partials count=3 published=3 removed=0", 1, 120s)) << resident.output();
    ASSERT_EQ(run_quillcast({"--quit"}, 60s).code, 0);
    EXPECT_EQ(resident.wait(60s), 0);

    EXPECT_FALSE(fs::exists(outside));
    EXPECT_FALSE(fs::exists(count));
    EXPECT_FALSE(fs::exists(second));
    // The damaged fragment is left out, the others are kept, and a line names the damage.
    struct Left {
        const char* stem;
        int damaged;
    };
    for (const Left& l : {Left{"outside", 1}, Left{"count", 1}, Left{"second", 2}}) {
        SCOPED_TRACE(l.stem);
        const std::string name = std::string(l.stem) + ".partial-" + std::to_string(gone) + "-1.mp4";
        EXPECT_EQ(count_log("kept 2 whole fragments of " + name + ", left out 1 damaged fragments or holes between them (the "
                            "first: fragment " + std::to_string(l.damaged) + ", "),
                  1u);
        EXPECT_EQ(count_log("recovered a finished recording from a stale partial as " + std::string(l.stem) + "-recovered.mp4"), 1u);
        const fs::path recovered = dir_ / path_from_utf8(std::string(l.stem) + "-recovered.mp4");
        ASSERT_TRUE(fs::exists(recovered));
        EXPECT_EQ(read_fragment_layout(recovered)->whole_fragments, 2u);
        EXPECT_FALSE(read_recorded_frames(recovered, 0, 0).empty());
        EXPECT_EQ(ffprobe_lines(recovered, "-show_entries stream=codec_type"), (std::vector<std::string>{"video", "audio"}));
    }
}
