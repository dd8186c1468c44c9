// The capture flow: background save slot, previews, preset and picker outcomes on real files.
#include "capture_flow.h"
#include "matte.h"

#include "capture.h"
#include "cli.h"
#include "clipboard.h"
#include "clipboard_holder.h"
#include "compose.h"
#include "config.h"
#include "delay_pill.h"
#include "handle.h"
#include "history.h"
#include "http.h"
#include "png.h"
#include "scroll.h"
#include "share.h"
#include "ocr.h"
#include "picker.h"
#include "pin.h"
#include "pool.h"
#include "stderr_capture.h"
#include "support.h"
#include "tweak.h"
#include "window.h"

#include "../tools/fixtures/fixture_window.h"
#include "../tools/fixtures/text_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

using namespace qc;
using namespace qc::test;

namespace {

RgbaImage test_capture(std::uint32_t w = 320, std::uint32_t h = 200) {
    RgbaImage img(w, h);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            auto* p = img.at(x, y);
            p[0] = static_cast<std::uint8_t>(40 + x % 50);
            p[1] = static_cast<std::uint8_t>(90 + y % 60);
            p[2] = 200;
            p[3] = 255;
        }
    return img;
}

std::vector<fs::path> pngs_in(const fs::path& dir) { return files_with_extension(dir, L".png"); }

class CaptureFlow : public testing::Test {
protected:
    void SetUp() override {
        reset_app_data();
        clear_config_cache_for_testing();
        dir_ = fresh_temp_dir("captures");
        ASSERT_TRUE(update_config([&](Config& c) { c.save_dir = path_utf8(dir_); }));
    }
    void TearDown() override {
        reset_app_data();
        clear_config_cache_for_testing();
    }
    HMONITOR primary() const { return MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY); }
    fs::path dir_;
};

HWND picker_once_saved(const fs::path& dir) {
    HWND picker = nullptr;
    wait_without_pumping([&] { return (picker = FindWindowW(L"quillcast_picker", nullptr)) && !pngs_in(dir).empty(); });
    return picker;
}

// Presses keys in the picker once the background save has produced its file.
std::thread answer_picker_after_save(fs::path dir, std::vector<UINT> keys) {
    return std::thread([dir = std::move(dir), keys = std::move(keys)] {
        HWND w = picker_once_saved(dir);
        for (UINT k : keys) SendMessageW(w, WM_KEYDOWN, k, 0);
    });
}

}  // namespace

TEST(CaptureFlowText, TitlesOfUntitledCaptures) {
    EXPECT_EQ(image_title(ImageArea::Region, 640, 480), "Region 640\xC3\x97" "480");
    EXPECT_EQ(image_title(ImageArea::Screen, 1920, 1080), "Screen 1920\xC3\x97" "1080");
    EXPECT_EQ(image_console_name(ImageArea::Region, 640, 480), "region 640x480");
    EXPECT_EQ(image_console_name(ImageArea::Screen, 1920, 1080), "screen 1920x1080");
    EXPECT_EQ(capture_fallback_title(3, 4), "Capture 3\xC3\x97" "4");
}

TEST(CaptureFlowText, RequireMatteStyles) {
    EXPECT_EQ(require_matte_styles(std::nullopt).error().text(), "no matte styles");
    EXPECT_STREQ(require_matte_styles(build_matte_styles(test_capture())[0]).value().name, "Adaptive");
}

TEST_F(CaptureFlow, SlotTakenBeforeTheSaveStartsLeavesNoFile) {
    auto slot = std::make_shared<AutoSaveSlot>();
    EXPECT_FALSE(take_auto_save(*slot));
    Job<void> t = start_auto_save({test_capture(), dir_, "t", build_matte_styles(test_capture())[0], slot, 1, 0});
    join_auto_save(t);
    EXPECT_TRUE(pngs_in(dir_).empty());
    EXPECT_FALSE(take_auto_save(*slot));
}

TEST_F(CaptureFlow, BackgroundSaveHandsItsPathToTheFlowOnce) {
    auto slot = std::make_shared<AutoSaveSlot>();
    auto styles = build_matte_styles(test_capture());
    Job<void> t = start_auto_save({test_capture(), dir_, "t", styles[1], slot, 1, 0});
    join_auto_save(t);
    auto files = pngs_in(dir_);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(path_utf8(files[0].filename()).find("-deep.png"), std::string::npos);
    auto saved = take_auto_save(*slot);
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, files[0]);
    EXPECT_FALSE(take_auto_save(*slot));
}

TEST_F(CaptureFlow, ASaveThatDoesNotEndIsWaitedForABoundedTimeAndSaid) {
    // A save whose thread does not run until the test says.
    std::vector<std::move_only_function<void()>> kept;
    set_job_start_for_testing([&](const std::string& name, std::move_only_function<void()>& body) -> DWORD {
        if (name == AUTO_SAVE_JOBS) kept.push_back(std::move(body));
        return 0;
    });
    auto slot = std::make_shared<AutoSaveSlot>();
    Job<void> t = start_auto_save({test_capture(), dir_, "t", build_matte_styles(test_capture())[0], slot, 1, 0});
    set_job_start_for_testing(nullptr);
    ASSERT_EQ(kept.size(), 1u);
    std::string said;
    {
        StderrCapture err;
        join_auto_save(t, std::chrono::milliseconds(300));  // the picker's Cancel or Re-snip
        wait_for_background_saves(std::chrono::milliseconds(200));  // a one-shot process's end
        said = err.finish();
    }
    EXPECT_FALSE(t.valid());
    EXPECT_NE(said.find("background save did not end within 300 ms"), std::string::npos) << said;
    EXPECT_NE(said.find("background save did not end within 200 ms"), std::string::npos) << said;
    const std::string log = test::log_text();
    EXPECT_NE(log.find("the capture went on without its background save: background save did not end within 300 ms"),
              std::string::npos)
        << log;
    // When it does run, it saves as it would have.
    kept[0]();
    EXPECT_EQ(running_jobs(AUTO_SAVE_JOBS), 0u);
    EXPECT_EQ(pngs_in(dir_).size(), 1u);
}

TEST_F(CaptureFlow, PreviewsComeBackInStyleOrderAndNoneIsTheSource) {
    RgbaImage src = test_capture(96, 60);
    auto styles = build_matte_styles(src);
    auto previews = render_items_in_parallel(styles, src, 0.3f);
    ASSERT_EQ(previews.size(), MATTE_STYLE_COUNT);
    EXPECT_EQ(previews[MATTE_NONE_INDEX], src);
    for (std::size_t i = 0; i < previews.size(); ++i) {
        if (i == MATTE_NONE_INDEX) continue;
        EXPECT_EQ(previews[i], render_worker(styles[i], src, 0.3f)) << i;
        EXPECT_GT(previews[i].width, src.width);
    }
}

TEST_F(CaptureFlow, ASaveThatHoldsTheSlotIsWaitedForABoundedTimeAndSaid) {
    auto slot = std::make_shared<AutoSaveSlot>();
    // A save that is writing holds the slot, here until the test lets go.
    UniqueHandle held(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    UniqueHandle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(held && release);
    Job<void> holder = start_job({.name = "slot holder"}, [&](const CancelToken&) -> Status {
        std::lock_guard lock(slot->lock);
        SetEvent(held.get());
        WaitForSingleObject(release.get(), 60000);
        return {};
    });
    ASSERT_EQ(WaitForSingleObject(held.get(), 30000), DWORD(WAIT_OBJECT_0));
    std::string said;
    std::optional<fs::path> taken;
    {
        StderrCapture err;
        taken = take_auto_save(*slot, std::chrono::milliseconds(300));
        said = err.finish();
    }
    SetEvent(release.get());
    ASSERT_TRUE(holder.take());
    EXPECT_FALSE(taken);
    EXPECT_NE(said.find("background save did not end within 300 ms"), std::string::npos) << said;
    const std::string log = test::log_text();
    EXPECT_NE(log.find("the capture went on without its background save: background save did not end within 300 ms"),
              std::string::npos)
        << log;
    // The flow saves for itself from here: a save that had not begun stays out.
    Job<void> late = start_auto_save({test_capture(), dir_, "t", build_matte_styles(test_capture())[0], slot, 1, 0});
    join_auto_save(late);
    EXPECT_TRUE(pngs_in(dir_).empty());
}

// A picture taller than its screen (a scrolling capture) leaves nothing on the scratch
// shelves once its picker, its background save and its pin are done; an ordinary one
// keeps its scratch for the next capture.
TEST_F(CaptureFlow, ATallPictureGivesItsScratchBackOnceItsWindowsClose) {
    MONITORINFO mi{sizeof mi};
    ASSERT_TRUE(GetMonitorInfoW(primary(), &mi));
    RgbaImage tall(320, std::uint32_t(mi.rcMonitor.bottom - mi.rcMonitor.top) + 400);
    for (std::uint32_t y = 0; y < tall.height; ++y)
        for (std::uint32_t x = 0; x < tall.width; ++x) {
            std::uint8_t* p = tall.at(x, y);
            p[0] = std::uint8_t(x * 3 + y);
            p[1] = std::uint8_t(y / 7);
            p[2] = std::uint8_t(x ^ y);
            p[3] = 255;
        }
    const auto flow = [&](const RgbaImage& picture, UINT key) {
        auto answer = answer_picker_after_save(dir_, {key});
        auto r = run_capture_flow({CaptureInput::Image{picture}}, primary(), std::nullopt);
        answer.join();
        wait_for_background_saves();
        return r.has_value();
    };
    ASSERT_TRUE(flow(test_capture(), VK_ESCAPE));
    EXPECT_GT(idle_scratch_items(), 0u);
    ASSERT_TRUE(flow(tall, VK_ESCAPE));
    EXPECT_EQ(idle_scratch_items(), 0u);
    // Pinned: the pin may still copy its picture, so the scratch goes when the pin does.
    ASSERT_TRUE(flow(test_capture(), VK_ESCAPE));
    ASSERT_TRUE(flow(tall, 'P'));
    ASSERT_EQ(open_pins().size(), 1u);
    pin_run_command(open_pins()[0], PinCommand::CopyImage);
    EXPECT_GT(idle_scratch_items(), 0u);
    close_all_pins();
    EXPECT_EQ(idle_scratch_items(), 0u);
}

TEST_F(CaptureFlow, PresetSavesAtOnceOnThatMatte) {
    ASSERT_TRUE(run_capture_flow({CaptureInput::Image{test_capture()}}, primary(), 2));
    auto files = pngs_in(dir_);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(path_utf8(files[0].filename()).find("-aurora.png"), std::string::npos);
    EXPECT_EQ(load_config().last_style, 2u);
    auto bad = run_capture_flow({CaptureInput::Image{test_capture()}}, primary(), MATTE_STYLE_COUNT);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "matte must be 1-" + std::to_string(MATTE_STYLE_COUNT));
}

// Another program holds the clipboard through every retry: the capture is saved and
// indexed, and the failure says so, with its own exit status.
TEST_F(CaptureFlow, ACaptureSavedButNotCopiedSaysWhereItWasSaved) {
    ClipboardHolder holder;
    ASSERT_TRUE(holder.holding());
    const Status r = run_capture_flow({CaptureInput::Image{test_capture()}}, primary(), 2);
    holder.release();
    ASSERT_FALSE(r);
    auto files = pngs_in(dir_);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(r.error().text().rfind("saved as " + path_utf8(files[0]) + ", but not copied: open clipboard after retries", 0), 0u)
        << r.error().text();
    EXPECT_EQ(exit_code_of(r), EXIT_SAVED_NOT_COPIED);
    EXPECT_NE(exit_code_of(Status(fail("could not save capture"))), EXIT_SAVED_NOT_COPIED);
    const auto history = load_history_view();
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history.front().path, files[0]);
}

TEST_F(CaptureFlow, ChoosingTheRememberedMatteReusesTheBackgroundFile) {
    // A remembered index past the presets (a newer build's matte) stands for the default preset.
    ASSERT_TRUE(config_set_last_style(MATTE_STYLE_COUNT + 2));
    auto answer = answer_picker_after_save(dir_, {VK_RETURN});
    auto r = run_capture_flow({CaptureInput::Image{test_capture()}}, primary(), std::nullopt);
    answer.join();
    ASSERT_TRUE(r) << r.error().text();
    auto files = pngs_in(dir_);
    ASSERT_EQ(files.size(), 1u);
    const std::string default_name = ascii_lower(matte_styles_for_hue(FALLBACK_MATTE_HUE)[MATTE_DEFAULT_INDEX].name);
    EXPECT_NE(path_utf8(files[0].filename()).find("-" + default_name + ".png"), std::string::npos) << path_utf8(files[0]);
    EXPECT_EQ(load_config().last_style, MATTE_DEFAULT_INDEX);
}

TEST_F(CaptureFlow, ChoosingAnotherMatteLeavesOnlyTheNewFile) {
    auto answer = answer_picker_after_save(dir_, {'4'});
    auto r = run_capture_flow({CaptureInput::Image{test_capture()}}, primary(), std::nullopt);
    answer.join();
    ASSERT_TRUE(r) << r.error().text();
    auto files = pngs_in(dir_);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(path_utf8(files[0].filename()).find("-slate.png"), std::string::npos);
    EXPECT_EQ(load_config().last_style, 3u);
}

TEST_F(CaptureFlow, DismissingKeepsTheBackgroundResult) {
    auto answer = answer_picker_after_save(dir_, {VK_ESCAPE});
    auto r = run_capture_flow({CaptureInput::Image{test_capture()}}, primary(), std::nullopt);
    answer.join();
    ASSERT_TRUE(r) << r.error().text();
    auto files = pngs_in(dir_);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(path_utf8(files[0].filename()).find("-adaptive.png"), std::string::npos);
}

// The end of the session while the picker is open: the capture it shows as saved and copied
// is kept, also when its save takes longer than the 1.5 s every save gets (within the time
// Windows gives), and the picker goes as a dismissal would.
TEST_F(CaptureFlow, ASessionEndKeepsTheCaptureThePickerShowsThoughItsSaveIsSlow) {
    // Ten seconds given by Windows (the user's setting), whatever the test prefix holds.
    constexpr wchar_t desktop[] = L"Control Panel\\Desktop", timeout[] = L"WaitToKillAppTimeout";
    wchar_t before[16]{};
    DWORD before_size = sizeof before;
    const bool had = RegGetValueW(HKEY_CURRENT_USER, desktop, timeout, RRF_RT_REG_SZ, nullptr, before, &before_size) ==
                     ERROR_SUCCESS;
    const ScopeExit put_back([&] {
        if (had) RegSetKeyValueW(HKEY_CURRENT_USER, desktop, timeout, REG_SZ, before, DWORD((wcslen(before) + 1) * 2));
        else RegDeleteKeyValueW(HKEY_CURRENT_USER, desktop, timeout);
    });
    constexpr wchar_t ten_seconds[] = L"10000";
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, desktop, timeout, REG_SZ, ten_seconds, sizeof ten_seconds), ERROR_SUCCESS);
    // The save waits for the test.
    std::mutex lock;
    std::move_only_function<void()> held;
    set_job_start_for_testing([&](const std::string& name, std::move_only_function<void()>& body) -> DWORD {
        std::lock_guard l(lock);
        if (name == AUTO_SAVE_JOBS && !held) held = std::move(body);
        return 0;
    });
    const ScopeExit restore([] { set_job_start_for_testing(nullptr); });
    std::chrono::steady_clock::time_point sent, answered;
    std::size_t saved_when_answered = 99;
    std::thread release;
    std::thread session_end([&] {
        HWND picker = nullptr;
        if (!wait_without_pumping([&] { return (picker = FindWindowW(L"quillcast_picker", nullptr)) != nullptr; })) return;
        sent = std::chrono::steady_clock::now();
        // Lets the save run once it has taken longer than 1.5 s.
        release = std::thread([&] {
            (void)wait_without_pumping([&] { return std::chrono::steady_clock::now() - sent >= std::chrono::milliseconds(1800); });
            std::lock_guard l(lock);
            if (held) held();
        });
        DWORD_PTR ignored = 0;
        SendMessageTimeoutW(picker, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 30'000, &ignored);
        answered = std::chrono::steady_clock::now();
        saved_when_answered = pngs_in(dir_).size();
    });
    std::string said;
    Status r;
    {
        StderrCapture err;
        r = run_capture_flow({CaptureInput::Image{test_capture()}}, primary(), std::nullopt);
        said = err.finish();
    }
    session_end.join();
    if (release.joinable()) release.join();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(saved_when_answered, 1u) << "the picker answered before the capture was saved";
    EXPECT_GE(answered - sent, std::chrono::milliseconds(1800));
    const auto files = pngs_in(dir_);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(said.find("cancelled (auto-copy stands): " + path_utf8(files[0])), std::string::npos) << said;
    EXPECT_NE(test::log_text().find("session end: the matte picker keeps the capture it shows and closes"), std::string::npos);
    EXPECT_FALSE(FindWindowW(L"quillcast_picker", nullptr));
}

namespace {
std::expected<std::string, Error> offline_upload(const fs::path&) {
    return fail(winhttp_error(12007, "send share request"));
}

// The lines of a picker window that shows a warning, once one is up, and its chosen tile.
std::vector<std::wstring> warned_picker_lines(HWND& picker, int& selected) {
    std::vector<std::wstring> lines;
    wait_without_pumping([&] {
        picker = FindWindowW(L"quillcast_picker", nullptr);
        PickerState* st = picker ? window_state<PickerState>(picker) : nullptr;
        if (!st) return false;
        for (const auto& line : st->hint_lines)
            if (line.find(L"\u26A0") != std::wstring::npos) {
                lines = st->hint_lines;
                selected = st->selected;
                return true;
            }
        return false;
    });
    return lines;
}
}  // namespace

// Share and Copy text failing after the screenshot was saved and copied: the picker comes
// back saying which of them failed, in words, and the screenshot stays as it was.
TEST_F(CaptureFlow, AFailedShareOrCopyTextIsSaidInThePickerWhichComesBack) {
    struct Case {
        const char* name;
        std::vector<UINT> keys;
        bool at_once;  // before the background save has had its chance
        std::wstring words;
        int selected;  // the tile chosen when the picker is back
    };
    const Case cases[] = {
        {"copy text, nothing to read", {'C'}, false,
         L"\u26A0 could not read text from this capture: no text found in the capture", 0},
        {"share offline", {VK_RIGHT, VK_RIGHT, 'S'}, false,
         L"\u26A0 Could not share this capture: the network is not reachable", 2},
        {"share offline at once", {'S'}, true, L"\u26A0 Could not share this capture: the network is not reachable", 0},
    };
    select_ocr_standin(true);
    set_share_uploader_for_testing(&offline_upload);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& f : pngs_in(dir_)) fs::remove(f);
        std::vector<std::wstring> lines;
        bool back = false;
        int selected = -1;
        std::thread answer([&] {
            HWND first = c.at_once ? poll_for_window(L"quillcast_picker") : picker_once_saved(dir_);
            for (UINT key : c.keys) SendMessageW(first, WM_KEYDOWN, key, 0);
            HWND again = nullptr;
            lines = warned_picker_lines(again, selected);
            back = again != nullptr && !lines.empty();
            if (again) SendMessageW(again, WM_KEYDOWN, VK_ESCAPE, 0);
        });
        StderrCapture err;
        auto r = run_capture_flow({CaptureInput::Image{test_capture()}}, primary(), std::nullopt);
        const std::string out = err.finish();
        answer.join();
        ASSERT_TRUE(r) << r.error().text();
        ASSERT_TRUE(back);
        std::wstring shown;
        for (const auto& line : lines) shown += line + L" ";
        EXPECT_EQ(shown.rfind(c.words, 0), 0u) << to_utf8(shown);
        EXPECT_EQ(shown.find(L"12007"), std::wstring::npos) << to_utf8(shown);
        EXPECT_EQ(shown.find(L"Capture failed"), std::wstring::npos) << to_utf8(shown);
        EXPECT_EQ(selected, c.selected);
        // The console says the reason once, and the details only where they say more.
        const std::string reason = to_utf8(c.words.substr(c.words.rfind(L": ") + 2));
        std::size_t said = 0;
        for (std::size_t at = out.find(reason); at != std::string::npos; at = out.find(reason, at + 1)) ++said;
        EXPECT_EQ(said, 1u) << out;
        // The details stay for whoever reads the console.
        if (c.keys.back() == 'S') {
            EXPECT_NE(out.find("12007"), std::string::npos) << out;
        }
        auto files = pngs_in(dir_);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_NE(path_utf8(files[0].filename()).find("-adaptive.png"), std::string::npos);
    }
    set_share_uploader_for_testing(nullptr);
    select_ocr_standin(false);
}

TEST_F(CaptureFlow, CopyTextCopiesTheTextAndKeepsTheScreenshot) {
    select_ocr_standin(true);
    // A window of this process keeps Wine's clipboard alive while the test reads it back.
    HWND keeper = CreateWindowExW(0, L"STATIC", L"keeper", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
    const std::vector<std::string> lines = {"Copy this text", "and line 2, too."};
    const RgbaImage capture = fixture::draw_text(lines, 18, 260, 80).image;
    // After the background save, and at once (the save may not have started yet).
    for (bool at_once : {false, true}) {
        SCOPED_TRACE(at_once);
        for (const auto& f : pngs_in(dir_)) fs::remove(f);
        ASSERT_TRUE(copy_text_to_clipboard("before"));
        std::thread answer = at_once ? std::thread([] {
            HWND w = poll_for_window(L"quillcast_picker");
            SendMessageW(w, WM_KEYDOWN, 'C', 0);
        })
                                     : answer_picker_after_save(dir_, {'C'});
        auto r = run_capture_flow({CaptureInput::Image{capture}}, primary(), std::nullopt);
        answer.join();
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(clipboard_text(), "Copy this text\nand line 2, too.");
        EXPECT_EQ(pngs_in(dir_).size(), 1u);
    }
    DestroyWindow(keeper);
    select_ocr_standin(false);
}

TEST_F(CaptureFlow, FailedBackgroundSaveIsRedoneOnDismiss) {
    // The captures folder's path names a file while the background save runs, so it
    // fails; the file is gone by the time the picker is dismissed, so the synchronous
    // retry succeeds and leaves the one screenshot the user was promised.
    fs::path blocker = dir_ / L"blocked";
    write_text(blocker, "not a folder");
    ASSERT_TRUE(update_config([&](Config& c) { c.save_dir = path_utf8(blocker); }));
    std::thread answer([&] {
        HWND w = poll_for_window(L"quillcast_picker");
        wait_for_background_saves();
        fs::remove(blocker);
        SendMessageW(w, WM_KEYDOWN, VK_ESCAPE, 0);
    });
    StderrCapture err;
    auto r = run_capture_flow({CaptureInput::Image{test_capture()}}, primary(), std::nullopt);
    const std::string out = err.finish();
    answer.join();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_NE(out.find("auto-copy failed [Adaptive]"), std::string::npos) << out;
    EXPECT_NE(out.find("background auto-copy failed; retrying synchronously"), std::string::npos) << out;
    auto files = pngs_in(blocker);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(path_utf8(files[0].filename()).find("-adaptive.png"), std::string::npos);
}

// The captures folder replaced by a file: the picker stops saying "copied" and tells at
// once, while it is still open, that the capture could not be saved, where and why; the
// log has it as it happens.
TEST_F(CaptureFlow, ACaptureThatCouldNotBeSavedIsToldSoAtOnce) {
    fs::path blocker = dir_ / L"blocked";
    write_text(blocker, "not a folder");
    ASSERT_TRUE(update_config([&](Config& c) { c.save_dir = path_utf8(blocker); }));
    std::vector<std::wstring> lines;
    std::string log_while_open;
    bool told = false;
    std::thread answer([&] {
        HWND w = poll_for_window(L"quillcast_picker");
        RECT before{};
        GetClientRect(w, &before);
        told = wait_until([&] {
            RECT now{};
            GetClientRect(w, &now);
            return now.bottom > before.bottom;
        }, std::chrono::seconds(10));
        if (PickerState* st = window_state<PickerState>(w)) lines = st->hint_lines;
        log_while_open = log_text();
        fs::remove(blocker);
        SendMessageW(w, WM_KEYDOWN, VK_ESCAPE, 0);
    });
    auto r = run_capture_flow({CaptureInput::Image{test_capture()}}, primary(), std::nullopt);
    answer.join();
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(told);
    std::wstring shown;
    for (const auto& line : lines) shown += line + L" ";
    EXPECT_NE(shown.find(L"could not save the capture in " + blocker.native() + L": create folder"), std::wstring::npos)
        << to_utf8(shown);
    EXPECT_EQ(shown.find(L"copied"), std::wstring::npos) << to_utf8(shown);
    EXPECT_NE(shown.find(L"or click to save"), std::wstring::npos) << to_utf8(shown);
    EXPECT_NE(log_while_open.find("background save failed: auto-copy failed [Adaptive]: could not save capture: create folder"),
              std::string::npos)
        << log_while_open;
}

TEST_F(CaptureFlow, WindowChoiceRetakesTheLiveWindow) {
    select_capture_standin(true);
    // A top-level window of this process, painted by the system; the frozen crop is a
    // 5 x 5 placeholder, so the saved size shows which image was used.
    HWND w = CreateWindowExW(0, L"STATIC", L"qc live retake", WS_POPUP | WS_VISIBLE, 100, 100, 240, 160, nullptr,
                             nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_TRUE(w);
    wait_until([&] { return IsWindowVisible(w) != FALSE; });
    ASSERT_TRUE(run_capture_flow({CaptureInput::Window{RgbaImage(5, 5), w}}, primary(), 4));
    DestroyWindow(w);
    select_capture_standin(false);
    auto files = pngs_in(dir_);
    ASSERT_EQ(files.size(), 1u);
    auto saved = load_png_file(files[0]);
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(saved->width, matte_geometry(240, 160, ComposeParams{}).width);
    EXPECT_EQ(saved->height, matte_geometry(240, 160, ComposeParams{}).height);
}

namespace {
Result<OverlayOutcome> new_region(bool, std::uint32_t) {
    RgbaImage img(64, 48);
    for (std::size_t p = 3; p < img.pixels.size(); p += 4) img.pixels[p] = 255;
    return OverlayOutcome{OverlayResult{OverlayResult::Image{std::move(img)}},
                          MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY)};
}
}  // namespace

// From a driving thread: the picker, once the background save has put its file in `dir`
// (null when neither comes within 20 s).
TEST_F(CaptureFlow, ResnipReplacesTheCapture) {
    set_picker_overlay_for_testing(new_region);
    // First picker: PrintScreen once the first background file exists; second picker: keep.
    std::thread driver([dir = dir_] {
        HWND first = picker_once_saved(dir);
        SendMessageW(first, WM_PICKER_RESNIP, 0, 0);
        HWND second = nullptr;
        wait_without_pumping([&] {
            second = FindWindowW(L"quillcast_picker", nullptr);
            return second && second != first && !pngs_in(dir).empty();
        });
        SendMessageW(second, WM_KEYDOWN, VK_ESCAPE, 0);
    });
    auto r = run_capture_flow({CaptureInput::Image{test_capture()}}, primary(), std::nullopt);
    driver.join();
    set_picker_overlay_for_testing(nullptr);
    ASSERT_TRUE(r) << r.error().text();
    auto files = pngs_in(dir_);
    ASSERT_EQ(files.size(), 1u);
    auto saved = load_png_file(files[0]);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->width, matte_geometry(64, 48, ComposeParams{}).width);
}

namespace {
Result<OverlayOutcome> new_delay(bool, std::uint32_t) {
    // The longest delay: the countdown cannot run out before the test's Esc reaches it.
    return OverlayOutcome{OverlayResult{OverlayResult::Delay{10}}, MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY)};
}

// Set from a timer on the flow's own thread, which fires inside the countdown's pump:
// by then the countdown has forgotten earlier Esc presses, so a tap now cancels it.
std::atomic<bool> g_countdown_running{false};
void CALLBACK watch_countdown(HWND, UINT, UINT_PTR, DWORD) {
    if (FindWindowW(DELAY_PILL_CLASS, nullptr)) g_countdown_running = true;
}
}  // namespace

TEST_F(CaptureFlow, CancelledDelayedResnipKeepsTheFirstCapture) {
    set_picker_overlay_for_testing(new_delay);
    g_countdown_running = false;
    const UINT_PTR timer = SetTimer(nullptr, 0, 20, watch_countdown);
    std::thread driver([dir = dir_] {
        SendMessageW(picker_once_saved(dir), WM_PICKER_RESNIP, 0, 0);
        if (wait_until([] { return g_countdown_running.load(); })) (void)tap_key(VK_ESCAPE);
    });
    StderrCapture err;
    auto r = run_capture_flow({CaptureInput::Image{test_capture()}}, primary(), std::nullopt);
    const std::string out = err.finish();
    driver.join();
    KillTimer(nullptr, timer);
    set_picker_overlay_for_testing(nullptr);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(g_countdown_running.load()) << out;
    EXPECT_NE(out.find("reshoot: replacing the pending capture"), std::string::npos) << out;
    // The first capture's file and its History entry are still there; nothing new was taken.
    auto files = pngs_in(dir_);
    ASSERT_EQ(files.size(), 1u) << out;
    auto saved = load_png_file(files[0]);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->width, matte_geometry(320, 200, ComposeParams{}).width);
    const auto history = load_history_view();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_TRUE(history_paths_equal(history[0].path, files[0]));
}

namespace {

// An editor window that is being torn down: it has lost its state and cannot take a tab.
HWND stateless_editor() {
    (void)register_window_class(TWEAK_WINDOW_CLASS, tweak_wnd_proc);
    HWND bare = CreateWindowExW(0, TWEAK_WINDOW_CLASS, L"closing", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr,
                                nullptr, GetModuleHandleW(nullptr), nullptr);
    EDITOR_WINDOW.store(bare);
    return bare;
}

}  // namespace

TEST_F(CaptureFlow, AWholeScreenIsNamedAScreenInTheEditorAndOnTheConsole) {
    auto answer = answer_picker_after_save(dir_, {'T'});
    StderrCapture err;
    auto r = run_capture_flow({CaptureInput::Image{test_capture(), {}, ImageArea::Screen}}, primary(), std::nullopt);
    const std::string out = err.finish();
    answer.join();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_NE(out.find("capturing: screen 320x200"), std::string::npos) << out;
    EXPECT_EQ(out.find("capturing: region"), std::string::npos) << out;
    TweakState* s = tweak_state_of(EDITOR_WINDOW.load());
    ASSERT_TRUE(s);
    ASSERT_EQ(s->tabs.size(), 1u);
    EXPECT_EQ(s->tabs[0].title, "Screen 320\xC3\x97" "200");
    SendMessageW(EDITOR_WINDOW.load(), WM_CLOSE, 0, 0);
}

// The label of a capture on the console and in History says what was taken.
TEST_F(CaptureFlow, TheLabelSaysWhatWasTakenByTargetKind) {
    HWND scrolled = CreateWindowExW(0, L"STATIC", L"qc scrolled page", WS_POPUP, 0, 0, 50, 50, nullptr, nullptr,
                                    GetModuleHandleW(nullptr), nullptr);
    ASSERT_TRUE(scrolled);
    struct Case {
        const char* name;
        ImageArea area;
        std::string title;
        const char* console;
        const char* source;
    };
    const Case cases[] = {
        {"a dragged region", ImageArea::Region, "", "capturing: region 320x200", "Region 320\xC3\x97" "200"},
        {"a whole screen", ImageArea::Screen, "", "capturing: screen 320x200", "Screen 320\xC3\x97" "200"},
        {"one of the program's own windows", ImageArea::Region, "Quillcast Settings", "capturing: Quillcast Settings",
         "Quillcast Settings"},
        {"a scrolled window", ImageArea::Region, scroll_target_title(ScrollTarget{ScrollTarget::Window{scrolled, {}}}),
         "capturing: qc scrolled page", "qc scrolled page"},
        {"a scrolled region", ImageArea::Region, scroll_target_title(ScrollTarget{ScrollTarget::Region{}}),
         "capturing: region 320x200", "Region 320\xC3\x97" "200"},
    };
    DestroyWindow(scrolled);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_app_data();
        clear_config_cache_for_testing();
        ASSERT_TRUE(update_config([&](Config& cfg) { cfg.save_dir = path_utf8(dir_); }));
        for (const auto& f : pngs_in(dir_)) fs::remove(f);
        auto answer = answer_picker_after_save(dir_, {VK_ESCAPE});
        StderrCapture err;
        auto r = run_capture_flow({CaptureInput::Image{test_capture(), {}, c.area, c.title}}, primary(), std::nullopt);
        const std::string out = err.finish();
        answer.join();
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_NE(out.find(std::string(c.console) + "\n"), std::string::npos) << out;
        auto index = read_history_index(*history_file_path());
        ASSERT_TRUE(index);
        ASSERT_EQ(index->entries.size(), 1u);
        EXPECT_EQ(index->entries[0].source, std::optional<std::string>(c.source));
    }
}

// The previews' timing line is the developer's: it shows only with the timing switch.
TEST_F(CaptureFlow, TimingLinesOnlyWithTheTimingSwitch) {
    for (bool on : {false, true}) {
        SCOPED_TRACE(on);
        SetEnvironmentVariableA(CAPTURE_TIMING_ENV, on ? "" : nullptr);
        auto answer = answer_picker_after_save(dir_, {VK_ESCAPE});
        StderrCapture err;
        auto r = run_capture_flow({CaptureInput::Image{test_capture()}}, primary(), std::nullopt);
        const std::string out = err.finish();
        answer.join();
        SetEnvironmentVariableA(CAPTURE_TIMING_ENV, nullptr);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_NE(out.find("capturing: region 320x200"), std::string::npos) << out;
        EXPECT_EQ(out.find("timing: 7 previews in ") != std::string::npos, on) << out;
    }
}

TEST_F(CaptureFlow, EditorChoiceMovesTheCaptureIntoANewTab) {
    auto answer = answer_picker_after_save(dir_, {'T'});
    auto r = run_capture_flow({CaptureInput::Image{test_capture()}}, primary(), std::nullopt);
    answer.join();
    ASSERT_TRUE(r) << r.error().text();
    TweakState* s = tweak_state_of(EDITOR_WINDOW.load());
    ASSERT_TRUE(s);
    ASSERT_EQ(s->tabs.size(), 1u);
    EXPECT_EQ(s->tabs[0].capture, test_capture());
    EXPECT_EQ(s->tabs[0].title, "Region 320\xC3\x97" "200");
    // The background file stays with the tab until the tab saves its own result, so
    // closing the editor unsaved never loses the capture.
    auto files = pngs_in(dir_);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(s->tabs[0].background_file, files[0]);
    SendMessageW(EDITOR_WINDOW.load(), WM_CLOSE, 0, 0);
    EXPECT_EQ(pngs_in(dir_), files);
}

TEST_F(CaptureFlow, EditorThatCannotTakeTheCaptureLeavesTheSavedFile) {
    HWND bare = stateless_editor();
    auto answer = answer_picker_after_save(dir_, {'T'});
    auto r = run_capture_flow({CaptureInput::Image{test_capture()}}, primary(), std::nullopt);
    answer.join();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("editor"), std::string::npos) << r.error().text();
    EXPECT_EQ(pngs_in(dir_).size(), 1u);
    DestroyWindow(bare);
    EDITOR_WINDOW.store(nullptr);
}

TEST_F(CaptureFlow, FollowUpFailingBeforeTheBackgroundSaveStillLeavesTheScreenshot) {
    // T at once: the background save may not have started; the editor refuses the
    // capture, so the flow reports that and the remembered matte is saved after all.
    HWND bare = stateless_editor();
    std::thread answer([] {
        HWND w = poll_for_window(L"quillcast_picker");
        SendMessageW(w, WM_KEYDOWN, 'T', 0);
    });
    auto r = run_capture_flow({CaptureInput::Image{test_capture()}}, primary(), std::nullopt);
    answer.join();
    DestroyWindow(bare);
    EDITOR_WINDOW.store(nullptr);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("editor"), std::string::npos) << r.error().text();
    auto files = pngs_in(dir_);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(path_utf8(files[0].filename()).find("-adaptive.png"), std::string::npos);
}

TEST_F(CaptureFlow, AFollowUpFailureWhoseFallbackSaveFailsTooSaysTheScreenshotIsLost) {
    // The captures folder's path names a file: the background save fails, and so does the
    // save the flow falls back on when the editor refuses the capture. The user must hear
    // that the screenshot was not saved, not only why the editor failed.
    fs::path blocker = dir_ / L"blocked";
    write_text(blocker, "not a folder");
    ASSERT_TRUE(update_config([&](Config& c) { c.save_dir = path_utf8(blocker); }));
    HWND bare = stateless_editor();
    std::thread answer([] {
        HWND w = poll_for_window(L"quillcast_picker");
        wait_for_background_saves();
        SendMessageW(w, WM_KEYDOWN, 'T', 0);
    });
    auto r = run_capture_flow({CaptureInput::Image{test_capture()}}, primary(), std::nullopt);
    answer.join();
    DestroyWindow(bare);
    EDITOR_WINDOW.store(nullptr);
    ASSERT_FALSE(r);
    const std::string text = r.error().text();
    EXPECT_EQ(text.rfind("the screenshot was not saved (", 0), 0u) << text;
    EXPECT_NE(text.find("editor"), std::string::npos) << text;
}

namespace {

// The clipboard's "PNG" bytes, read in this process.
std::optional<std::string> clipboard_png() {
    if (!OpenClipboard(nullptr)) return std::nullopt;
    std::optional<std::string> out;
    if (HANDLE h = GetClipboardData(RegisterClipboardFormatW(L"PNG")))
        if (const void* p = GlobalLock(h)) {
            out.emplace(static_cast<const char*>(p), GlobalSize(h));
            GlobalUnlock(h);
        }
    CloseClipboard();
    return out;
}

}  // namespace

// A saved capture is encoded once: the file and the clipboard's "PNG" are the same bytes,
// for the background save and for a matte saved by the flow itself.
TEST_F(CaptureFlow, FileAndClipboardShareOneEncoding) {
    HWND keeper = CreateWindowExW(0, L"STATIC", L"keeper", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
    ASSERT_TRUE(keeper);
    const RgbaImage capture = test_capture();
    const auto styles = build_matte_styles(capture);

    const std::uint64_t before = png_encode_count();
    const Status saved = save_capture_worker({capture, dir_, "t", styles[2], std::make_shared<AutoSaveSlot>(), 1, 0});
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(png_encode_count() - before, 1u);
    auto files = pngs_in(dir_);
    ASSERT_EQ(files.size(), 1u);
    auto file = read_file(files[0]);
    ASSERT_TRUE(file);
    EXPECT_EQ(clipboard_png(), *file);

    remove_file_quietly(files[0]);
    const std::uint64_t preset_before = png_encode_count();
    ASSERT_TRUE(run_capture_flow({CaptureInput::Image{capture}}, primary(), 3));
    EXPECT_EQ(png_encode_count() - preset_before, 1u);
    files = pngs_in(dir_);
    ASSERT_EQ(files.size(), 1u);
    file = read_file(files[0]);
    ASSERT_TRUE(file);
    EXPECT_EQ(clipboard_png(), *file);
    DestroyWindow(keeper);
}

// --- on the two-monitor display (ctest's test_capture_flow_two_monitors) ---

class TwoMonitorsCaptureFlow : public CaptureFlow {};

TEST_F(TwoMonitorsCaptureFlow, AWindowAcrossBothMonitorsIsSavedWholeAndPixelExact) {
    auto monitors = two_monitors();
    ASSERT_TRUE(monitors.has_value()) << "not the two-monitor display: run under tools/winerun --two-monitors";
    select_capture_standin(true);
    auto fx = fixture::start_fixture_window(L"straddling fixture", L"--popup --pos 1800,260 --size 300x180 --seed 5 --topmost");
    ASSERT_TRUE(fx.hwnd);
    ASSERT_TRUE(wait_until([&] { return fixture::fixture_on_screen(fx.hwnd, 5); }, std::chrono::seconds(10)));
    // The matte "None" saves the capture as it is.
    const auto status = run_capture_flow({CaptureInput::Window{RgbaImage(5, 5), fx.hwnd}}, monitors->second, MATTE_NONE_INDEX);
    select_capture_standin(false);
    ASSERT_TRUE(status) << status.error().text();
    auto files = pngs_in(dir_);
    ASSERT_EQ(files.size(), 1u);
    auto saved = load_png_file(files[0]);
    ASSERT_TRUE(saved) << saved.error().text();
    ASSERT_EQ(saved->width, 300u);
    ASSERT_EQ(saved->height, 180u);
    for (int y = 0; y < 180; ++y)
        for (int x = 0; x < 300; ++x) {
            const auto want = fixture::pattern_pixel(x, y, 5);
            const auto* p = saved->at(x, y);
            ASSERT_TRUE(p[0] == want.r && p[1] == want.g && p[2] == want.b && p[3] == 255) << x << "," << y;
        }
}
