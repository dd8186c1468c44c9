#include "cli.h"
#include "settings.h"
#include "matte.h"
#include "mainloop.h"
#include "mode_args.h"

#include "config.h"
#include "hotkeys.h"
#include "recdone.h"
#include "resident.h"
#include "tray.h"
#include "standin/media_standin.h"
#include "video_clip.h"
#include "video_results.h"
#include "window.h"
#include "resident_harness.h"

#include "../tools/fixtures/fixture_window.h"

#include <atomic>
#include <thread>

using namespace qc;
using namespace qc::test;

namespace {

// The user's commands, as the README gives them; the developer switches are not listed.
const std::string USAGE =
    "unknown argument --bogus; usage: quillcast [--once [--window <title-substring>] [--pick <" + matte_pick_range() +
    ">] [--overlay] [--tweak] | --settings | --history | --welcome | --take-printscreen | --restore-printscreen | "
    "--quit]";

TEST(Cli, UsageTextIsExact) { EXPECT_EQ(usage_error_text("--bogus"), USAGE); }

TEST(Cli, UnknownArgumentExitsOneWithUsageAndStartsNothing) {
    end_residents();
    auto r = run_quillcast({"--bogus"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.output.find(std::string("Error: ") + USAGE + "\n"), std::string::npos) << r.output;
    EXPECT_FALSE(find_tray_window());
    // Mode names are compared exactly.
    EXPECT_EQ(run_quillcast({"--QUIT"}).code, 1);
}

// A console of its own, as cmd.exe has: starts the program as cmd.exe starts a windowed one
// (no standard handles), then writes what the console shows to the file and ends with the
// program's exit code.
// With "--start-wait" before the program's arguments, cmd.exe in that console starts it with
// `start /wait`, as a user does.
QC_TEST_CHILD(console_parent) {
    FreeConsole();
    if (!AllocConsole()) return 90;
    std::size_t first = 1;
    std::wstring cmd = quote_for_command_line(path_utf8(quillcast_exe()));
    if (args.size() > 1 && args[1] == "--start-wait") {
        first = 2;
        wchar_t system[MAX_PATH];
        GetSystemDirectoryW(system, MAX_PATH);
        cmd = L"\"" + std::wstring(system) + L"\\cmd.exe\" /c start \"\" /wait " + cmd;
    }
    for (std::size_t i = first; i < args.size(); ++i) cmd += L" " + quote_for_command_line(args[i]);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    PROCESS_INFORMATION pi{};
    if (!create_process_retrying(cmd, FALSE, si, pi)) return 91;
    CloseHandle(pi.hThread);
    UniqueHandle program(pi.hProcess);
    const int code = wait_process(program.get(), std::chrono::seconds(60));
    const auto text = console_screen_text();
    if (!text) return 92;
    write_text(path_from_utf8(args.at(0)), to_utf8(*text));
    return code;
}

// Started from cmd.exe or PowerShell, a command-line mode writes to that console, and its exit
// code is what it always was.
TEST(Cli, AModeStartedFromAConsoleWritesThereWithItsExitCode) {
    const fs::path shown = fresh_temp_dir("console") / L"shown.txt";
    EXPECT_EQ(run_child("console_parent", {path_utf8(shown), "--bogus"}), 1);
    auto text = read_file_if_exists(shown);
    ASSERT_TRUE(text && *text);
    EXPECT_NE((*text)->find("Error: unknown argument --bogus; usage: quillcast ["), std::string::npos) << **text;
}

TEST(Cli, AModeStartedWithStartWaitWritesToTheConsoleAsWithout) {
    const fs::path folder = fresh_temp_dir("console-start");
    const fs::path captures = fresh_temp_dir("console-start-captures");
    reset_app_data();
    clear_config_cache_for_testing();
    ASSERT_TRUE(update_config([&](Config& c) {
        c.onboarded = true;
        c.save_dir = path_utf8(captures);
    }));
    auto fx = fixture::start_fixture_window(L"start wait fixture", L"--size 200x150");
    ASSERT_TRUE(fx.hwnd);
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string shown;
    };
    const Case cases[] = {
        {{"--bogus"}, 1, "Error: unknown argument --bogus; usage: quillcast ["},
        {{"--once", "--window", "no window has this title 7f3a"}, 1, "no visible window matching no window has this title 7f3a"},
        {{"--once", "--pick", "1", "--window", "start wait fixture"}, 0, "done"},
    };
    for (const Case& c : cases) {
        for (bool start_wait : {false, true}) {
            std::vector<std::string> child = {path_utf8(folder / L"shown.txt")};
            if (start_wait) child.push_back("--start-wait");
            child.insert(child.end(), c.args.begin(), c.args.end());
            EXPECT_EQ(run_child("console_parent", child), c.code) << c.args.at(0);
            auto text = read_file_if_exists(folder / L"shown.txt");
            ASSERT_TRUE(text && *text);
            EXPECT_NE((*text)->find(c.shown), std::string::npos) << start_wait << "\n" << **text;
        }
    }
}

// A window that does not close keeps --quit from finishing: it says so once, on one line.
TEST(Cli, AQuitThatCannotFinishSaysSoOnce) {
    end_residents();
    std::atomic<HWND> window{nullptr};
    std::atomic<bool> done{false};
    std::thread owner([&] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = [](HWND w, UINT m, WPARAM wp, LPARAM lp) -> LRESULT {
            if (m == WM_CLOSE) return 0;  // busy: stays open
            return DefWindowProcW(w, m, wp, lp);
        };
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"quillcast_welcome";
        RegisterClassW(&wc);
        window = CreateWindowExW(0, L"quillcast_welcome", L"busy", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                                 wc.hInstance, nullptr);
        MSG msg;
        while (!done.load()) {
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
        }
        DestroyWindow(window.load());
        UnregisterClassW(L"quillcast_welcome", GetModuleHandleW(nullptr));
    });
    ASSERT_TRUE(wait_until([&] { return window.load() != nullptr; }, std::chrono::seconds(10)));
    // The window's 30 s to close, shortened to 2 here: it never closes.
    SetEnvironmentVariableW(CLOSE_LIMIT_ENV, L"2");
    const auto quit = run_quillcast({"--quit"}, std::chrono::seconds(120));
    SetEnvironmentVariableW(CLOSE_LIMIT_ENV, nullptr);
    done = true;
    owner.join();
    EXPECT_EQ(quit.code, 1);
    const std::string line = "Error: welcome is still busy; finish or cancel the current operation and try again\n";
    EXPECT_NE(quit.output.find(line), std::string::npos) << quit.output;
    std::size_t mentions = 0;
    for (std::size_t at = quit.output.find("still busy"); at != std::string::npos; at = quit.output.find("still busy", at + 1))
        ++mentions;
    EXPECT_EQ(mentions, 1u) << quit.output;
}

// A window mode runs until its window closes; each process keeps a window of its own.
TEST(Cli, WindowModesRunUntilTheirWindowCloses) {
    end_residents();
    reset_app_data();
    struct Case {
        const char* mode;
        const char* window_class;
        LONG width, height;
    };
    // Settings is as tall as its layout: a setting added to it makes the window taller.
    const int settings_width = settings_client_width(1.0f);
    const Case cases[] = {
        {"--settings", "quillcast_settings", settings_width, layout_settings(1.0f, settings_width).content_height},
        {"--welcome", "quillcast_welcome", 640, 476}};
    for (const auto& c : cases) {
        Proc first, second;
        ASSERT_TRUE(first.start(quillcast_exe(), {c.mode}));
        ASSERT_TRUE(second.start(quillcast_exe(), {c.mode}));
        std::optional<HWND> w1, w2;
        ASSERT_TRUE(wait_until([&] {
            w1 = find_window_by_class(c.window_class, first.pid());
            w2 = find_window_by_class(c.window_class, second.pid());
            return w1 && w2;
        }, std::chrono::seconds(30)))
            << c.mode << first.output() << second.output();
        RECT rc{};
        GetClientRect(*w1, &rc);
        EXPECT_EQ(rc.right, c.width) << c.mode;
        EXPECT_EQ(rc.bottom, c.height) << c.mode;
        EXPECT_TRUE(first.running());
        PostMessageW(*w1, WM_CLOSE, 0, 0);
        EXPECT_EQ(first.wait(), 0) << c.mode << first.output();
        EXPECT_TRUE(second.running());
        PostMessageW(*w2, WM_CLOSE, 0, 0);
        EXPECT_EQ(second.wait(), 0) << c.mode << second.output();
    }
    // --welcome leaves the first-run mark alone.
    clear_config_cache_for_testing();
    EXPECT_FALSE(load_config().onboarded);
    reset_app_data();
}

// Every window mode ends its process after an installer's close (WM_ENDSESSION with
// ENDSESSION_CLOSEAPP), as Windows requires once the end is certain.
TEST(Cli, WindowModesEndAtAnInstallersClose) {
    end_residents();
    reset_app_data();
    struct Case {
        const char* mode;
        const char* window_class;
    };
    const Case cases[] = {
        {"--settings", "quillcast_settings"}, {"--history", "quillcast_history"}, {"--welcome", "quillcast_welcome"}};
    for (const auto& c : cases) {
        Proc p;
        ASSERT_TRUE(p.start(quillcast_exe(), {c.mode}));
        std::optional<HWND> window;
        ASSERT_TRUE(wait_until([&] { return (window = find_window_by_class(c.window_class, p.pid())).has_value(); },
                               std::chrono::seconds(30)))
            << c.mode << p.output();
        DWORD_PTR answer = FALSE;
        ASSERT_TRUE(
            SendMessageTimeoutW(*window, WM_QUERYENDSESSION, 0, ENDSESSION_CLOSEAPP, SMTO_NORMAL, 10000, &answer));
        EXPECT_EQ(answer, DWORD_PTR(TRUE)) << c.mode;
        ASSERT_TRUE(
            SendMessageTimeoutW(*window, WM_ENDSESSION, TRUE, ENDSESSION_CLOSEAPP, SMTO_NORMAL, 10000, &answer));
        EXPECT_EQ(p.wait(std::chrono::seconds(10)), 0) << c.mode << p.output();
    }
    reset_app_data();
}

TEST(Cli, DelayTestReportsRequestedAndEffectiveSeconds) {
    auto r = run_quillcast({"--delay-test", "7"}, std::chrono::seconds(40));
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_NE(r.output.find("delay: requested=7s effective=5s elapsed="), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("s completed\n"), std::string::npos) << r.output;
}

TEST(Cli, OnceArgumentErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {{"--once", "--window"}, "--window needs a title substring"},
        {{"--once", "--window", "no window has this title 7f3a"}, "no visible window matching no window has this title 7f3a"},
        {{"--once", "--pick"}, "--pick needs a number"},
        // The matte number is checked as it is read, whatever else is asked for.
        {{"--once", "--pick", "0"}, "matte must be 1-" + std::to_string(MATTE_STYLE_COUNT)},
        {{"--once", "--pick", std::to_string(MATTE_STYLE_COUNT + 1)}, "matte must be 1-" + std::to_string(MATTE_STYLE_COUNT)},
        {{"--once", "--overlay", "--pick", "9"}, "matte must be 1-" + std::to_string(MATTE_STYLE_COUNT)},
        {{"--once", "--bogus"}, "unknown flag --bogus"},
        {{"--once", "--overlay", "--bogus"}, "unknown flag --bogus"},
    };
    for (const auto& c : cases) {
        auto s = run_mode(c.args);
        ASSERT_FALSE(s) << c.error;
        EXPECT_EQ(s.error().text(), c.error);
    }
    // One plain sentence, the text shown as typed: no parser's words under it.
    auto bad_pick = run_mode({"--once", "--pick", "three"});
    ASSERT_FALSE(bad_pick);
    EXPECT_EQ(error_report(bad_pick.error()), "--pick needs a number, not \"three\" (a matte number " + matte_pick_range() + ")");
    // With --overlay the dispatcher runs (the logging stand-in in tests).
    std::size_t before = count_log("capture dispatcher run after_delay=false");
    EXPECT_TRUE(run_mode({"--once", "--overlay", "--tweak", "--pick", std::to_string(MATTE_STYLE_COUNT)}));
    EXPECT_EQ(count_log("capture dispatcher run after_delay=false"), before + 1);
}

// A clip named for a device (con.mp4 opens the console, not a file) is refused in words that say
// what to do, before anything reads it.
TEST(Cli, AClipNamedForADeviceIsRefusedInWords) {
    for (const char* mode :
         {"--review-test", "--duration-test", "--playback-test", "--trim-test", "--video-edit-test", "--video-speed-test"})
        for (const char* file : {"con.mp4", "C:\\clips\\CON.mp4", "lpt1.MOV", "nul"}) {
            auto r = run_mode({mode, file});
            ASSERT_FALSE(r) << mode << " " << file;
            EXPECT_EQ(r.error().text(), path_utf8(path_from_utf8(file).filename()) +
                                            " cannot be opened: Windows keeps that name for a device (CON, PRN, AUX, "
                                            "NUL, COM1-9, LPT1-9), whatever its extension; rename the file")
                << mode;
        }
}

TEST(Cli, SecondsArgument) {
    const std::pair<const char*, std::uint64_t> cases[] = {
        {"7", 7}, {"+10", 10}, {"0", 0}, {"", 4}, {"+", 4}, {"-3", 4}, {"3s", 4}, {" 3", 4},
        {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", 4},
    };
    for (const auto& [text, secs] : cases) EXPECT_EQ(parse_seconds_arg(text), secs) << text;
}

TEST(Cli, ArgumentHelpers) {
    auto missing = require_argument(std::nullopt, "--bench needs a window title substring");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "--bench needs a window title substring");
    EXPECT_EQ(require_argument(std::string("x"), "u").value(), "x");

    auto no_window = require_window_match(std::nullopt, "Notepad");
    ASSERT_FALSE(no_window);
    EXPECT_EQ(no_window.error().text(), "no visible window matching Notepad");

    for (std::uint64_t bad : {std::uint64_t{0}, std::uint64_t{MATTE_STYLE_COUNT + 1}}) {
        auto r = require_matte_pick(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "matte must be 1-" + std::to_string(MATTE_STYLE_COUNT));
    }
    EXPECT_FALSE(require_matte_pick(std::nullopt));
    EXPECT_EQ(matte_index_of_number(1).value(), 0u);
    EXPECT_EQ(matte_index_of_number(MATTE_STYLE_COUNT).value(), MATTE_STYLE_COUNT - 1);
    for (std::uint64_t bad : {std::uint64_t{0}, std::uint64_t{MATTE_STYLE_COUNT + 1}, ~std::uint64_t{0}})
        EXPECT_EQ(matte_index_of_number(bad).error().text(), "matte must be 1-" + std::to_string(MATTE_STYLE_COUNT));
    EXPECT_EQ(require_matte_pick(MATTE_STYLE_COUNT).value(), MATTE_STYLE_COUNT);

    EXPECT_FALSE(parse_u64_arg("x"));
    EXPECT_EQ(err_pick_needs_number("x\n").text(), "--pick needs a number, not \"x\\u000A\" (a matte number " + matte_pick_range() + ")");

    auto none = require_newer_version(std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "no newer version published");
}

TEST(Cli, ErrorReportShowsTheOutermostMessageThenItsCauses) {
    Error e = make_error("inner").context("middle").context("outer");
    EXPECT_EQ(error_report(e), "outer\n\nCaused by:\n    0: middle\n    1: inner");
    EXPECT_EQ(error_report(make_error("alone")), "alone");
}

TEST(Cli, StagedInstallerNames) {
    // The readable version, then the first 12 hex digits of the SHA-256 of the version's text.
    const std::pair<std::string, std::string> cases[] = {
        {"1.2.3", "QuillcastSetup-1.2.3-c47f5b18b8a4.exe"},
        {"..1..2.", "QuillcastSetup-1.2-94ef6ad34762.exe"},
        {"v2.0.0-beta+7", "QuillcastSetup-v2.0.0beta7-eac5d618cd12.exe"},
        {"../../evil", "QuillcastSetup-evil-0fbfd372a483.exe"},
        {"", "QuillcastSetup-pending-e3b0c44298fc.exe"},
        {"...", "QuillcastSetup-pending-ab5df625bc76.exe"},
    };
    for (const auto& [version, name] : cases) {
        auto p = staged_installer_path(version);
        ASSERT_TRUE(p) << version;
        EXPECT_EQ(p->filename().wstring(), to_wide(name)) << version;
    }
    // Any length of version gives a short name; versions alike in their first characters differ.
    const std::string long_a = "1.0.0-" + std::string(250, 'a');
    const std::string long_b = "1.0.0-" + std::string(249, 'a') + "b";
    const std::string name_a = staged_installer_name(long_a);
    EXPECT_EQ(name_a.substr(0, 15 + 32), "QuillcastSetup-1.0.0" + std::string(27, 'a')) << name_a;
    EXPECT_EQ(name_a.size(), 15u + 32 + 1 + 12 + 4) << name_a;
    EXPECT_NE(name_a, staged_installer_name(long_b));
    EXPECT_NE(staged_installer_name("1.0.0-a-b"), staged_installer_name("1.0.0-ab"));
    auto long_path = staged_installer_path(long_a);
    ASSERT_TRUE(long_path);
    EXPECT_LT(partial_installer_path(*long_path).filename().native().size(), 255u);
}

}  // namespace

struct CaptureSwitchError {
    std::vector<std::string> args;
    const char* error;
};

TEST(Cli, CaptureDiagnosticSwitchesCheckTheirArguments) {
    const CaptureSwitchError cases[] = {
        {{"--overlay-bench", "sideways"}, "unknown overlay benchmark mode sideways"},
        {{"--spike-dpi"}, "--spike-dpi needs a window title substring"},
        {{"--spike-dpi", "no window has this 93421"}, "no visible window matching no window has this 93421"},
        {{"--scroll-test"}, "--scroll-test <title>"},
    };
    for (const auto& c : cases) {
        auto s = run_mode(c.args);
        ASSERT_FALSE(s) << c.args[0];
        EXPECT_EQ(s.error().text(), c.error);
    }
}

// Leaving while the editor's decoders still read tears their media pipeline down under
// them at process exit (under Wine the process dies of a segmentation fault): the switch
// returns only once they have ended.
// The editor's header gives the clip's own frame count: 300 frames at 60 frames a second.
TEST(Cli, ReviewTestReturnsOnlyAfterTheEditorsWorkersHaveEnded) {
    const fs::path clip = fresh_temp_dir("cli-review") / L"clip.mp4";
    write_numbered_clip(clip, 320, 180, 300, 60);
    select_media_standin(true);
    std::atomic<int> running_at_close{-1};
    std::string header;
    std::jthread closer([&] {
        HWND editor = nullptr;
        if (!wait_until([&] {
                editor = find_window_by_class(RECDONE_WINDOW_CLASS, std::uint32_t(GetCurrentProcessId())).value_or(nullptr);
                return editor != nullptr && recdone_running_workers() > 0;
            }, std::chrono::seconds(60)))
            return;
        // Written once when the window opened.
        if (VideoEditorState* s = recdone_state_of(editor)) header = s->info_line;
        running_at_close = recdone_running_workers();
        PostMessageW(editor, WM_CLOSE, 0, 0);
    });
    auto s = run_mode({"--review-test", path_utf8(clip)});
    closer.join();
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_GE(running_at_close.load(), 1);  // the scrub decoder at least was still at work
    EXPECT_EQ(header.rfind("00:05   \u00b7   300 frames   \u00b7   ", 0), 0u) << header;
    EXPECT_EQ(recdone_running_workers(), 0);
    clear_media_standin_selection();
}

void log_shell_call(const ShellCall& call) { diag_log("test shell: " + to_utf8(call.parameters)); }

// A resident with a video editor open on the given clip, which the editor takes for its last
// export; shell starts go to the log. Exit code 3 when the resident returned while the
// editor's workers were still reading (the process would then end under them: Wine dies of
// a segmentation fault after the Windows exit code is set).
QC_TEST_CHILD(resident_with_editor) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    select_media_standin(true);
    set_shell_sink_for_testing(log_shell_call);
    if (args.empty()) return 2;
    const fs::path clip = fs::u8path(args[0]);
    if (!open_video_editor(FinishedRecording{clip, std::nullopt, 300, 10, std::nullopt})) return 2;
    const auto editor = find_window_by_class(RECDONE_WINDOW_CLASS, std::uint32_t(GetCurrentProcessId()));
    VideoEditorState* state = editor ? recdone_state_of(*editor) : nullptr;
    if (!state) return 2;
    state->last_export = clip;
    if (!run_resident()) return 1;
    return recdone_running_workers() > 0 ? 3 : 0;
}

TEST(Cli, TheResidentEndsTheEditorsWorkersBeforeItsProcessEnds) {
    const fs::path clip = fresh_temp_dir("cli-resident-editor") / L"clip.mp4";
    write_numbered_clip(clip, 320, 180, 300);
    // The tray's Quit leaves the editor open until the process ends, so nothing shows its
    // export; --quit closes it first, and a closing editor shows its last export in Explorer.
    enum class Way { TrayQuit, QuitSwitch };
    struct Case {
        Way way;
        std::size_t reveals;
    } cases[] = {{Way::TrayQuit, 0}, {Way::QuitSwitch, 1}};
    for (const Case& c : cases) {
        const Way way = c.way;
        SCOPED_TRACE(way == Way::TrayQuit ? "tray Quit" : "--quit");
        end_residents();
        reset_app_data();
        clear_config_cache_for_testing();
        ASSERT_TRUE(update_config([](Config& c) { c.onboarded = true; }));
        clear_log();
        UniqueHandle resident = start_child("resident_with_editor", {path_utf8(clip)});
        ASSERT_TRUE(resident);
        const auto pid = std::uint32_t(GetProcessId(resident.get()));
        ASSERT_TRUE(wait_until([&] {
            return find_tray_window().has_value() && find_window_by_class(RECDONE_WINDOW_CLASS, pid).has_value();
        }, std::chrono::seconds(60)));
        if (way == Way::TrayQuit) {
            ASSERT_TRUE(forward_command_to_running_instance(std::uint8_t(TrayCommand::Quit)));
        } else {
            const auto quit = run_quillcast({"--quit"}, std::chrono::seconds(60));
            EXPECT_EQ(quit.code, 0) << quit.output;
        }
        EXPECT_EQ(wait_process(resident.get(), std::chrono::seconds(60)), 0);
        EXPECT_EQ(count_log("test shell: /select,\"" + path_utf8(clip) + "\""), c.reveals);
        EXPECT_EQ(count_log("test shell: "), c.reveals);
    }
    end_residents();
    reset_app_data();
}
