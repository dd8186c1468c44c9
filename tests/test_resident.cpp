#include "resident.h"

#include "capture.h"
#include "config.h"
#include "fatal.h"
#include "mainloop.h"
#include "partial.h"
#include "registry.h"
#include "resident_harness.h"
#include "tray.h"
#include "window.h"

#include <objbase.h>

#include <atomic>
#include <cstdio>
#include <cwchar>
#include <thread>

using namespace qc;
using namespace qc::test;

namespace {

QC_TEST_CHILD(exit_now) { return 0; }

QC_TEST_CHILD(wait_for_release) {
    UniqueHandle release(CreateEventW(nullptr, TRUE, FALSE, L"Local\\qc-test-partial-owner-release"));
    WaitForSingleObject(release.get(), 60'000);
    return 0;
}

// The id of a process that has ended.
std::uint32_t ended_process_id() {
    UniqueHandle child = start_child("exit_now");
    DWORD pid = GetProcessId(child.get());
    EXPECT_EQ(wait_process(child.get(), std::chrono::seconds(20)), 0);
    return pid;
}

void set_last_write_days_ago(const fs::path& p, int days) {
    UniqueFile f(CreateFileW(p.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(f);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER t{{now.dwLowDateTime, now.dwHighDateTime}};
    t.QuadPart -= static_cast<std::uint64_t>(days) * 86'400ull * 10'000'000ull;
    FILETIME old{t.LowPart, t.HighPart};
    ASSERT_TRUE(SetFileTime(f.get(), nullptr, nullptr, &old));
}

std::string partial_name(std::uint32_t pid, const char* tail = "123") {
    return "a.png.quillcast-partial-" + std::to_string(pid) + "-" + tail;
}

TEST(StalePartials, NamesAreParsedStrictly) {
    struct Case {
        const char* name;
        std::optional<std::uint32_t> owner;
    };
    const Case cases[] = {
        {"a.png.quillcast-partial-12-123", 12u},
        {"a.png.quillcast-partial-+7-2", 7u},
        {"x.quillcast-partial-1.png.quillcast-partial-5-9", 5u},  // the last marker counts
        {"a.jpg.quillcast-partial-1-2", std::nullopt},
        {"a.png.quillcast-partial-1-", std::nullopt},
        {"a.png.quillcast-partial-1-2x", std::nullopt},
        {"a.png.quillcast-partial--2", std::nullopt},
        {"a.png.quillcast-partial-+-2", std::nullopt},
        {"a.png.quillcast-partial-4294967296-2", std::nullopt},
        {"a.png.quillcast-partial-4294967295-2", 4294967295u},
        {"a.png.quillcast-partial-12", std::nullopt},
        {"a.png", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(screenshot_partial_owner(c.name), c.owner) << c.name;
}

TEST(StalePartials, OwnerGoneAndAgeDeleteOwnerAliveKeeps) {
    fs::path dir = fresh_temp_dir("stale-partials");
    std::uint32_t self = GetCurrentProcessId();
    std::uint32_t gone = ended_process_id();
    UniqueHandle release(CreateEventW(nullptr, TRUE, FALSE, L"Local\\qc-test-partial-owner-release"));
    ResetEvent(release.get());
    UniqueHandle alive_child = start_child("wait_for_release");
    std::uint32_t alive = GetProcessId(alive_child.get());

    struct Case {
        std::string name;
        int days_old;
        bool kept;
    };
    const Case cases[] = {
        {partial_name(gone, "1"), 0, false},    // owner exited: deleted at once
        {partial_name(alive, "2"), 0, true},    // owner still saving it: kept
        {partial_name(alive, "3"), 2, false},   // a day old: deleted whoever owns it
        {partial_name(self, "4"), 0, true},     // this process, young: kept
        {partial_name(self, "5"), 1, false},    // this process, a day old: deleted
        {"a.jpg.quillcast-partial-" + std::to_string(gone) + "-6", 3, true},  // not a partial name
        {"notes.txt", 5, true},
    };
    for (const auto& c : cases) {
        write_text(dir / c.name, "x");
        if (c.days_old) set_last_write_days_ago(dir / c.name, c.days_old);
    }
    EXPECT_EQ(remove_stale_screenshot_partials(dir), 3u);
    for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), c.kept) << c.name;
    EXPECT_EQ(remove_stale_screenshot_partials(dir / L"missing"), 0u);

    SetEvent(release.get());
    wait_process(alive_child.get(), std::chrono::seconds(20));
}

TEST(ResidentSlot, SecondClaimInOneSessionIsHeldElsewhere) {
    end_residents();
    ResidentSlot first = claim_resident_slot();
    ASSERT_TRUE(std::holds_alternative<ResidentSlot::Owned>(first.state));
    ResidentSlot second = claim_resident_slot();
    EXPECT_TRUE(std::holds_alternative<ResidentSlot::HeldElsewhere>(second.state));
}

TEST(ResidentSlot, ForwardWithoutTrayWindowFails) {
    end_residents();
    EXPECT_FALSE(forward_command_to_running_instance(5));
}

// The resident's whole life: start-up lines, tray window, slot, stale partials,
// a second launch routed to it, and --quit.
TEST(Resident, StartsRoutesSecondLaunchAndQuits) {
    end_residents();
    reset_app_data();
    clear_config_cache_for_testing();
    clear_log();
    fs::path captures = captures_dir(load_config());
    std::error_code ec;
    fs::create_directories(captures, ec);
    fs::path gone_partial = captures / partial_name(ended_process_id(), "77");
    fs::path own_partial = captures / partial_name(GetCurrentProcessId(), "78");  // this test is alive
    write_text(gone_partial, "x");
    write_text(own_partial, "x");
    // A recording whose deletion an ended process could not finish.
    fs::path videos = videos_dir(load_config());
    fs::create_directories(videos, ec);
    fs::path gone_deletion = staged_deletion_path(videos / L"rec.mp4", ended_process_id(), 5);
    write_text(gone_deletion, "x");

    Proc resident;
    ASSERT_TRUE(resident.start(quillcast_exe(), {}));
    ASSERT_TRUE(wait_for_log("resident ready"));
    // Stale recordings are judged in the background: the tray does not wait for them.
    ASSERT_TRUE(wait_for_log("recovered stale partials count=1"));

    // Start-up lines in order.
    auto lines = log_messages();
    auto index_of = [&](std::string_view prefix) -> std::ptrdiff_t {
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].starts_with(prefix)) return static_cast<std::ptrdiff_t>(i);
        return -1;
    };
    std::ptrdiff_t start = index_of("app start version=0.20.0");
    std::ptrdiff_t partials = index_of("recovered stale partials count=1");
    std::ptrdiff_t hotkey = index_of("prtscn acquired at startup");
    std::ptrdiff_t autostart = index_of("autostart disabled at startup");
    std::ptrdiff_t ready = index_of("resident ready");
    ASSERT_GE(start, 0);
    EXPECT_LT(start, partials);
    EXPECT_LT(start, hotkey);
    EXPECT_LT(hotkey, autostart);
    EXPECT_LT(autostart, ready);
    EXPECT_FALSE(fs::exists(gone_partial));
    EXPECT_TRUE(fs::exists(own_partial));
    EXPECT_FALSE(fs::exists(gone_deletion));
    EXPECT_GE(index_of("removed stale deletions count=1"), 0);
    fs::remove(own_partial, ec);

    // The tray window belongs to the resident; the slot is held.
    auto tray = find_tray_window();
    ASSERT_TRUE(tray);
    DWORD owner = 0;
    GetWindowThreadProcessId(*tray, &owner);
    EXPECT_EQ(owner, resident.pid());
    wchar_t title[64] = {};
    GetWindowTextW(*tray, title, 64);
    EXPECT_STREQ(title, L"Quillcast");
    UniqueHandle slot(OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\Quillcast.Resident.Process"));
    EXPECT_TRUE(slot);
    slot.reset();
    EXPECT_TRUE(wait_until([&] { return resident.output().find("quillcast: ready \u2014 PrtScn = capture overlay | "
                                                                "Ctrl+Alt+S = active window\n") != std::string::npos; },
                           std::chrono::seconds(5)))
        << resident.output();
    // The first run shows the welcome window and marks the configuration onboarded.
    EXPECT_TRUE(wait_until([] {
        clear_config_cache_for_testing();
        return load_config().onboarded;
    }, std::chrono::seconds(10)));
    EXPECT_TRUE(find_window_by_class("quillcast_welcome", resident.pid()));

    // A second start routes "open Settings" to the running instance and ends with 0.
    auto second = run_quillcast({}, std::chrono::seconds(20));
    EXPECT_EQ(second.code, 0);
    EXPECT_EQ(count_log("duplicate launch routed to resident"), 1u);
    EXPECT_TRUE(wait_until([&] { return find_window_by_class("quillcast_settings", resident.pid()).has_value(); },
                           std::chrono::seconds(10)));

    // --quit closes it: exit 0 for both, the tray window gone.
    auto quit = run_quillcast({"--quit"});
    EXPECT_EQ(quit.code, 0) << quit.output;
    EXPECT_EQ(resident.wait(), 0);
    EXPECT_FALSE(find_tray_window());
    EXPECT_TRUE(run_quillcast({"--quit"}).code == 0);  // nothing running: nothing to close
    reset_app_data();
}

// Windows' end of the session on each road, as it sends it: the resident answers, keeps what
// it holds and ends, letting go of the shortcut, within the time Windows gives a program.
TEST(Resident, TheEndOfTheSessionEndsTheResidentOnEveryRoad) {
    struct Road {
        const char* name;
        LPARAM flags;
    };
    const Road roads[] = {
        {"log-off", ENDSESSION_LOGOFF},
        {"shutdown or restart", 0},
        {"an installer's close (Restart Manager)", ENDSESSION_CLOSEAPP},
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        end_residents();
        reset_app_data();
        clear_config_cache_for_testing();
        ASSERT_TRUE(update_config([](Config& c) {
            c.onboarded = true;
            c.capture_hotkey = "Ctrl+Alt+F8";
        }));
        clear_log();
        Proc resident;
        ASSERT_TRUE(resident.start(quillcast_exe(), {}));
        ASSERT_TRUE(wait_for_log("resident ready"));
        const std::optional<HWND> tray = find_tray_window();
        ASSERT_TRUE(tray);
        DWORD_PTR answer = FALSE;
        ASSERT_TRUE(SendMessageTimeoutW(*tray, WM_QUERYENDSESSION, 0, road.flags, SMTO_NORMAL, 5000, &answer));
        EXPECT_EQ(answer, DWORD_PTR(TRUE));
        const auto sent = std::chrono::steady_clock::now();
        DWORD_PTR ignored = 0;
        // The call fails when the process ends before it returns; the end is what counts.
        SendMessageTimeoutW(*tray, WM_ENDSESSION, TRUE, road.flags, SMTO_NORMAL, 10000, &ignored);
        EXPECT_EQ(resident.wait(std::chrono::seconds(10)), 0) << "the resident is still running";
        EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(5));
        EXPECT_EQ(count_log("session end: the program ends"), 1u) << log_text();
        EXPECT_FALSE(find_tray_window());
        // The shortcut is free for others again.
        EXPECT_TRUE(RegisterHotKey(nullptr, 77, MOD_CONTROL | MOD_ALT, VK_F8));
        UnregisterHotKey(nullptr, 77);
    }
    reset_app_data();
}

TEST(ResidentReady, TheReadyLineNamesTheConfiguredShortcut) {
    struct Case {
        bool prtscn_held;
        const char* setting;
        bool taken;
        const char* line;
    };
    const Case cases[] = {
        {true, "Ctrl+Alt+S", false, "quillcast: ready \u2014 PrtScn = capture overlay | Ctrl+Alt+S = active window"},
        {true, "ctrl+shift+q", false, "quillcast: ready \u2014 PrtScn = capture overlay | Ctrl+Shift+Q = active window"},
        {false, "Alt+F9", false, "quillcast: ready \u2014 PrtScn not held (see tray menu) | Alt+F9 = active window"},
        {true, "none", false, "quillcast: ready \u2014 PrtScn = capture overlay | no active-window shortcut"},
        {true, "Ctrl+Win+K", true, "quillcast: ready \u2014 PrtScn = capture overlay | Ctrl+Win+K is used by another app"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ready_line(c.prtscn_held, parse_capture_hotkey_setting(c.setting), c.taken), c.line) << c.setting;
}

TEST(Resident, ARunningResidentSaysItsChangedShortcutWhenReady) {
    end_residents();
    reset_app_data();
    clear_config_cache_for_testing();
    ASSERT_TRUE(update_config([](Config& c) {
        c.onboarded = true;
        c.capture_hotkey = "Ctrl+Shift+F7";
    }));
    Proc resident;
    ASSERT_TRUE(resident.start(quillcast_exe(), {}));
    EXPECT_TRUE(wait_until([&] { return resident.output().find("quillcast: ready") != std::string::npos; },
                           std::chrono::seconds(20)))
        << resident.output();
    EXPECT_NE(resident.output().find("| Ctrl+Shift+F7 = active window\n"), std::string::npos) << resident.output();
    EXPECT_EQ(resident.output().find("Ctrl+Alt+S"), std::string::npos) << resident.output();
    EXPECT_EQ(run_quillcast({"--quit"}).code, 0);
    EXPECT_EQ(resident.wait(), 0);
    reset_app_data();
}

TEST(Resident, SecondStartTakesTheSlotWhenTheFirstLetsGoInTime) {
    end_residents();
    reset_app_data();
    clear_config_cache_for_testing();
    ASSERT_TRUE(update_config([](Config& c) { c.onboarded = true; }));
    ResidentSlot held = claim_resident_slot();  // stands for a resident that is exiting
    ASSERT_TRUE(std::holds_alternative<ResidentSlot::Owned>(held.state));
    std::size_t starts = count_log("app start version=");
    std::size_t waits = count_log("resident slot held by another process; retrying");
    Proc next;
    ASSERT_TRUE(next.start(quillcast_exe(), {}));
    ASSERT_TRUE(wait_for_log("app start version=", starts + 1));
    // Let go only once the new process has found the slot taken: earlier, its first
    // claim would simply succeed.
    ASSERT_TRUE(wait_for_log("resident slot held by another process; retrying", waits + 1));
    held = ResidentSlot{};  // released within the retry budget
    ASSERT_TRUE(wait_for_log("resident ready"));
    EXPECT_EQ(count_log("resident slot claimed after the previous process exited"), 1u);
    EXPECT_EQ(run_quillcast({"--quit"}).code, 0);
    EXPECT_EQ(next.wait(), 0);
    reset_app_data();
}

// A running resident, and a plain start waiting for the slot it holds.
void start_resident_and_a_start_waiting_for_it(Proc& first, Proc& next) {
    end_residents();
    reset_app_data();
    clear_config_cache_for_testing();
    ASSERT_TRUE(update_config([](Config& c) { c.onboarded = true; }));
    ASSERT_TRUE(first.start(quillcast_exe(), {}));
    ASSERT_TRUE(wait_for_log("resident ready"));
    const std::size_t waits = count_log("resident slot held by another process; retrying");
    ASSERT_TRUE(next.start(quillcast_exe(), {}));
    ASSERT_TRUE(wait_for_log("resident slot held by another process; retrying", waits + 1));
    EXPECT_FALSE(quit_requested());
}

// The waiting start gave up rather than take the slot: no resident is left.
void expect_the_waiting_start_gave_up(Proc& next) {
    EXPECT_EQ(next.wait(), 0);
    EXPECT_EQ(count_log("a quit came while this start waited for the resident slot; not starting"), 1u) << log_text();
    EXPECT_EQ(count_log("resident ready"), 1u);
    EXPECT_FALSE(find_tray_window());
    EXPECT_FALSE(UniqueHandle(OpenMutexW(SYNCHRONIZE, FALSE, RESIDENT_MUTEX_NAME.data())));
    EXPECT_FALSE(quit_requested());
    end_residents();
    reset_app_data();
}

// `--quit` while a plain start waits for the slot the running resident holds: the quit
// ends the resident, and the waiting start gives up instead of taking the slot.
TEST(Resident, AStartWaitingForTheSlotWhenAQuitComesGivesUp) {
    Proc first, next;
    ASSERT_NO_FATAL_FAILURE(start_resident_and_a_start_waiting_for_it(first, next));
    auto quit = run_quillcast({"--quit"});
    EXPECT_EQ(quit.code, 0) << quit.output;
    EXPECT_EQ(first.wait(), 0);
    expect_the_waiting_start_gave_up(next);
}

// A quit that sets its event and is over between two looks of the waiting start (on a busy
// machine the whole `--quit` can fit in one), before the slot is free: still a quit for that start.
TEST(Resident, AQuitOverBetweenTwoLooksOfAWaitingStartStillStopsIt) {
    Proc first, next;
    ASSERT_NO_FATAL_FAILURE(start_resident_and_a_start_waiting_for_it(first, next));
    {
        UniqueHandle quit(CreateEventW(nullptr, TRUE, TRUE, QUIT_REQUEST_EVENT_NAME.data()));
        ASSERT_TRUE(quit);
        SetEvent(quit.get());
    }
    first.kill();  // the slot frees only now, as a resident's end follows its quit
    expect_the_waiting_start_gave_up(next);
}

// The texts of a message box's static controls, joined by line feeds.
std::wstring box_text(HWND box) {
    std::wstring text;
    EnumChildWindows(
        box,
        [](HWND child, LPARAM out) -> BOOL {
            wchar_t cls[16] = {};
            GetClassNameW(child, cls, 16);
            if (_wcsicmp(cls, L"Static") != 0) return TRUE;
            wchar_t buf[2048] = {};
            GetWindowTextW(child, buf, 2048);
            auto* t = reinterpret_cast<std::wstring*>(out);
            if (*buf) *t += std::wstring(buf) + L"\n";
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&text));
    return text;
}

// The first top-level dialog of `pid` captioned `caption`.
HWND find_box(DWORD pid, const wchar_t* caption) {
    struct Search {
        DWORD pid;
        const wchar_t* caption;
        HWND found = nullptr;
    } search{pid, caption};
    EnumWindows(
        [](HWND w, LPARAM p) -> BOOL {
            auto* s = reinterpret_cast<Search*>(p);
            DWORD owner = 0;
            GetWindowThreadProcessId(w, &owner);
            wchar_t title[128] = {};
            GetWindowTextW(w, title, 128);
            if (owner != s->pid || std::wcscmp(title, s->caption) != 0) return TRUE;
            s->found = w;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

TEST(Resident, SlotThatCannotBeCreatedEndsInTheFatalBox) {
    end_residents();
    reset_app_data();
    clear_log();
    // An object of another kind holding the slot's name makes the mutex impossible to create.
    UniqueHandle squatter(CreateEventW(nullptr, TRUE, FALSE, L"Local\\Quillcast.Resident.Process"));
    ASSERT_TRUE(squatter);
    Proc resident;
    ASSERT_TRUE(resident.start(quillcast_exe(), {}));
    HWND box = nullptr;
    ASSERT_TRUE(wait_until([&] { return (box = find_box(resident.pid(), L"Quillcast could not start")) != nullptr; }))
        << resident.output();
    const std::string text = to_utf8(box_text(box));
    EXPECT_NE(text.find("Windows refused Quillcast's start-up lock. Sign out and back in, then start Quillcast again."),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Detail: create resident mutex: "), std::string::npos) << text;
    // Nothing else of the start-up happened while the box was up.
    EXPECT_FALSE(find_tray_window());
    EXPECT_EQ(count_log("resident ready"), 0u);
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    EXPECT_EQ(resident.wait(), 1);
    EXPECT_EQ(count_log("resident startup failed: create resident mutex: "), 1u);
    const std::string out = resident.output();
    EXPECT_NE(out.find("error: create resident mutex: "), std::string::npos) << out;
    EXPECT_NE(out.find("Error: create resident mutex"), std::string::npos) << out;
    reset_app_data();
}

// Runs a whole resident in this process and quits it once its tray window is up; the
// exit code is how many times the main thread read config.json on the way.
QC_TEST_CHILD(resident_config_reads) {
    std::thread quitter([] {
        HWND tray = poll_for_window(L"quillcast_tray", std::chrono::seconds(60));
        if (tray) PostMessageW(tray, WM_APP_TRAY_COMMAND, static_cast<WPARAM>(TrayCommand::Quit), 0);
    });
    Status ran = run_resident();
    quitter.join();
    if (!ran) return 100;
    return static_cast<int>(config_file_reads_on_this_thread());
}

TEST(Resident, StartUpReadsTheConfigurationOnce) {
    end_residents();
    reset_app_data();
    clear_config_cache_for_testing();
    ASSERT_TRUE(update_config([](Config& c) { c.onboarded = true; }));
    EXPECT_EQ(run_child("resident_config_reads"), 1);
    reset_app_data();
}

// Wake-ups of the resident's main thread: every message it takes from its queue (timers,
// posted messages) and every message another thread sends to its windows.
std::atomic<int> g_main_wakes{0};
std::atomic<UINT> g_last_wakes[64];

void count_wake(UINT message) {
    const int n = g_main_wakes.fetch_add(1);
    if (n >= 0 && n < 64) g_last_wakes[n] = message;
}

LRESULT CALLBACK count_taken(int code, WPARAM wp, LPARAM lp) {
    if (code == HC_ACTION && wp == PM_REMOVE) count_wake(reinterpret_cast<const MSG*>(lp)->message);
    return CallNextHookEx(nullptr, code, wp, lp);
}

LRESULT CALLBACK count_sent(int code, WPARAM wp, LPARAM lp) {
    if (code == HC_ACTION && wp == 0) count_wake(reinterpret_cast<const CWPSTRUCT*>(lp)->message);
    return CallNextHookEx(nullptr, code, wp, lp);
}

// Runs a whole resident in this process; once it has settled, counts its main thread's
// wake-ups over four seconds and quits it. The exit code is the count.
QC_TEST_CHILD(idle_resident_wakes) {
    const DWORD main_thread = GetCurrentThreadId();
    std::thread watcher([main_thread] {
        HWND tray = poll_for_window(L"quillcast_tray", std::chrono::seconds(60));
        if (!tray || !wait_without_pumping([] { return RESIDENT_READY.load(); }, std::chrono::seconds(60))) return;
        HHOOK taken = SetWindowsHookExW(WH_GETMESSAGE, count_taken, nullptr, main_thread);
        HHOOK sent = SetWindowsHookExW(WH_CALLWNDPROC, count_sent, nullptr, main_thread);
        // Start-up has settled once a whole second passes with no more wake-ups than the
        // tray timer's four (bounded: a resident that never settles is measured as it is).
        for (int second = 0; second < 30; ++second) {
            g_main_wakes = 0;
            Sleep(1000);  // one second of the rate
            if (g_main_wakes.load() <= 5) break;
        }
        if (!taken || !sent) g_main_wakes = 1000;
        g_main_wakes = 0;
        Sleep(4000);  // the window the rate is measured over
        const int wakes = g_main_wakes.exchange(-100000);
        if (taken) UnhookWindowsHookEx(taken);
        if (sent) UnhookWindowsHookEx(sent);
        for (int i = 0; i < std::min(wakes, 64); ++i) std::fprintf(stderr, "wake %d: message 0x%x\n", i, g_last_wakes[i].load());
        g_main_wakes = wakes;
        PostMessageW(tray, WM_APP_TRAY_COMMAND, static_cast<WPARAM>(TrayCommand::Quit), 0);
    });
    Status ran = run_resident();
    watcher.join();
    if (!ran) return 1000;
    return g_main_wakes.load();
}

// The tray's 250 ms timer wakes an idle resident four times a second; nothing else
// should wake it more than once a second.
TEST(Resident, AnIdleResidentWakesItsMainThreadAtMostFiveTimesASecond) {
    end_residents();
    reset_app_data();
    clear_config_cache_for_testing();
    ASSERT_TRUE(update_config([](Config& c) { c.onboarded = true; }));
    const int wakes = run_child("idle_resident_wakes", {}, std::chrono::seconds(90));
    EXPECT_GE(wakes, 4) << "the hooks should have seen the tray timer tick (about 16 times)";
    EXPECT_LE(wakes, 4 * 5) << "wake-ups in four seconds";
    reset_app_data();
}

// Whether the resident's main thread held its capture device when the resident was ready:
// 1 yes, 0 no, 2 the resident did not get that far.
std::atomic<int> g_device_on_main{2};

LRESULT CALLBACK note_main_device(int code, WPARAM wp, LPARAM lp) {
    if (code == HC_ACTION && reinterpret_cast<const CWPSTRUCT*>(lp)->message == WM_NULL)
        g_device_on_main = thread_has_capture_device() ? 1 : 0;
    return CallNextHookEx(nullptr, code, wp, lp);
}

// Runs a whole resident in this process and asks its main thread, once the resident is ready,
// whether it holds its capture device. The exit code is g_device_on_main.
QC_TEST_CHILD(resident_device_thread) {
    const DWORD main_thread = GetCurrentThreadId();
    std::thread watcher([main_thread] {
        if (!wait_until([] { return RESIDENT_READY.load(); }, std::chrono::seconds(60))) return;
        HWND tray = find_tray_window().value_or(nullptr);
        HHOOK sent = SetWindowsHookExW(WH_CALLWNDPROC, note_main_device, nullptr, main_thread);
        DWORD_PTR ignored = 0;
        if (sent && tray) SendMessageTimeoutW(tray, WM_NULL, 0, 0, SMTO_NORMAL, 30'000, &ignored);
        if (sent) UnhookWindowsHookEx(sent);
        PostMessageW(tray, WM_APP_TRAY_COMMAND, static_cast<WPARAM>(TrayCommand::Quit), 0);
    });
    Status ran = run_resident();
    watcher.join();
    if (!ran) return 3;
    return g_device_on_main.load();
}

// Under Wine the first Direct3D device sets up OpenGL on the display connection the main
// thread's windows use; made on another thread while a window was shown, it hung both.
TEST(Resident, WithTheStandInTheCaptureDeviceIsMadeOnTheMainThreadBeforeTheResidentIsReady) {
    ASSERT_TRUE(capture_standin_selected()) << "the tests run with QUILLCAST_CAPTURE_STANDIN=1";
    end_residents();
    reset_app_data();
    clear_config_cache_for_testing();
    ASSERT_TRUE(update_config([](Config& c) { c.onboarded = true; }));
    EXPECT_EQ(run_child("resident_device_thread", {}, std::chrono::seconds(90)), 1);
    reset_app_data();
}

// A resident that has its slot but whose tray window comes late, and that goes on working
// after its tray window has closed (as a resident finishes its background jobs): a child
// process, told by two events when to make its tray window and when to end.
constexpr wchar_t kMakeTrayEvent[] = L"Local\\qc-test-late-tray-make";
constexpr wchar_t kMayEndEvent[] = L"Local\\qc-test-late-tray-end";

LRESULT CALLBACK late_tray_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_CLOSE) {
        DestroyWindow(hwnd);
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

QC_TEST_CHILD(late_resident) {
    ResidentSlot slot = claim_resident_slot();
    if (!std::holds_alternative<ResidentSlot::Owned>(slot.state)) return 2;
    UniqueHandle make_tray(CreateEventW(nullptr, TRUE, FALSE, kMakeTrayEvent));
    UniqueHandle may_end(CreateEventW(nullptr, TRUE, FALSE, kMayEndEvent));
    diag_log("test resident: slot taken");
    if (WaitForSingleObject(make_tray.get(), 60'000) != WAIT_OBJECT_0) return 3;
    WNDCLASSW wc{};
    wc.lpfnWndProc = late_tray_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"quillcast_tray";
    RegisterClassW(&wc);
    if (!CreateWindowExW(0, L"quillcast_tray", L"Quillcast", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                         wc.hInstance, nullptr))
        return 4;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    diag_log("test resident: tray closed");
    if (WaitForSingleObject(may_end.get(), 60'000) != WAIT_OBJECT_0) return 5;
    return 0;  // the slot goes with the process
}

TEST(Resident, QuitWhileTheResidentIsStartingWaitsForItAndClosesIt) {
    end_residents();
    UniqueHandle make_tray(CreateEventW(nullptr, TRUE, FALSE, kMakeTrayEvent));
    UniqueHandle may_end(CreateEventW(nullptr, TRUE, FALSE, kMayEndEvent));
    ResetEvent(make_tray.get());
    ResetEvent(may_end.get());
    const std::size_t taken = count_log("test resident: slot taken");
    const std::size_t closed = count_log("test resident: tray closed");
    UniqueHandle resident = start_child("late_resident");
    ASSERT_TRUE(wait_for_log("test resident: slot taken", taken + 1));
    const std::size_t waits = count_log("quit: waiting for the starting resident");
    Proc quit;
    ASSERT_TRUE(quit.start(quillcast_exe(), {"--quit"}));
    // Nothing to close yet: --quit must not report success while the resident starts.
    ASSERT_TRUE(wait_for_log("quit: waiting for the starting resident", waits + 1)) << quit.output();
    EXPECT_TRUE(quit.running());

    SetEvent(make_tray.get());
    ASSERT_TRUE(wait_for_log("test resident: tray closed", closed + 1)) << quit.output();
    // The tray window is gone but the process still works: --quit still waits for it.
    EXPECT_TRUE(quit.running());
    SetEvent(may_end.get());
    EXPECT_EQ(quit.wait(std::chrono::seconds(30)), 0) << quit.output();
    EXPECT_EQ(WaitForSingleObject(resident.get(), 0), WAIT_OBJECT_0);
    EXPECT_EQ(wait_process(resident.get(), std::chrono::seconds(0)), 0);
}

TEST(Resident, SecondStartThatReachesNoResidentDoesNotClaimRouting) {
    end_residents();
    reset_app_data();
    ResidentSlot held = claim_resident_slot();  // a slot holder without a tray window
    ASSERT_TRUE(std::holds_alternative<ResidentSlot::Owned>(held.state));
    auto second = run_quillcast({}, std::chrono::seconds(20));
    EXPECT_EQ(second.code, 0);
    EXPECT_EQ(count_log("duplicate launch routed to resident"), 0u);
    EXPECT_EQ(count_log("duplicate launch could not reach the resident"), 1u);
    EXPECT_EQ(count_log("resident ready"), 0u);
    reset_app_data();
}

TEST(Resident, RunValueIsMigratedToTheStartupShortcut) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    end_residents();
    reset_app_data();
    clear_config_cache_for_testing();
    ASSERT_TRUE(update_config([](Config& c) { c.onboarded = true; }));
    ASSERT_TRUE(set_autostart(false));
    {
        UniqueKey run;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, RUN_KEY_PATH.data(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                  run.put(), nullptr),
                  ERROR_SUCCESS);
        const wchar_t value[] = L"C:\\old\\quillcast.exe";
        ASSERT_EQ(RegSetValueExW(run.get(), RUN_VALUE_NAME.data(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                                 sizeof value),
                  ERROR_SUCCESS);
    }
    Proc resident;
    ASSERT_TRUE(resident.start(quillcast_exe(), {}));
    ASSERT_TRUE(wait_for_log("resident ready"));
    EXPECT_EQ(count_log("autostart migrated from the Run key to a Startup shortcut"), 1u);
    EXPECT_EQ(count_log("autostart enabled at startup"), 1u);
    EXPECT_FALSE(read_run_autostart_value());
    EXPECT_TRUE(autostart_enabled());

    EXPECT_EQ(run_quillcast({"--quit"}).code, 0);
    EXPECT_EQ(resident.wait(), 0);
    EXPECT_TRUE(set_autostart(false));
    reset_app_data();
}

// A window on its own thread that ignores WM_CLOSE.
struct StubbornWindow {
    std::thread thread;
    std::atomic<HWND> hwnd{nullptr};
    std::atomic<DWORD> thread_id{0};
    explicit StubbornWindow(const wchar_t* cls) {
        thread = std::thread([this, cls] {
            WNDCLASSW wc{};
            wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
                if (m == WM_CLOSE) return 0;
                return DefWindowProcW(h, m, w, l);
            };
            wc.hInstance = GetModuleHandleW(nullptr);
            wc.lpszClassName = cls;
            RegisterClassW(&wc);
            thread_id = GetCurrentThreadId();
            hwnd = CreateWindowExW(0, cls, L"stubborn", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, wc.hInstance, nullptr);
            MSG msg;
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
                if (msg.message == WM_APP) DestroyWindow(hwnd.load());
                DispatchMessageW(&msg);
            }
        });
        wait_until([this] { return hwnd.load() != nullptr; }, std::chrono::seconds(10));
    }
    ~StubbornWindow() {
        PostThreadMessageW(thread_id, WM_APP, 0, 0);
        PostThreadMessageW(thread_id, WM_QUIT, 0, 0);
        thread.join();
    }
};

TEST(CloseWindows, ARefusingWindowGivesTheStillBusyError) {
    StubbornWindow w(L"qc_test_stubborn");
    ASSERT_TRUE(w.hwnd.load());
    auto r = close_windows_of_class("qc_test_stubborn", "a pinned capture", 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "a pinned capture is still busy; finish or cancel the current operation and try again");
    EXPECT_TRUE(IsWindow(w.hwnd.load()));
}

TEST(CloseWindows, NoWindowOfTheClassIsSuccess) { EXPECT_TRUE(close_windows_of_class("qc_test_nothing_here", "x", 1)); }

}  // namespace

namespace {

// The text of element `tag` in a manifest (whatever its namespace attribute), or "".
std::string manifest_element(const std::string& xml, const std::string& tag, std::size_t from = 0) {
    const std::size_t open = xml.find("<" + tag, from);
    if (open == std::string::npos) return {};
    const std::size_t text = xml.find('>', open);
    const std::size_t close = xml.find("</" + tag + ">", text);
    if (text == std::string::npos || close == std::string::npos) return {};
    return xml.substr(text + 1, close - text - 1);
}
// The value of attribute `name` in the first element `tag`, or "".
std::string manifest_attribute(const std::string& xml, const std::string& tag, const std::string& name) {
    const std::size_t open = xml.find("<" + tag + " ");
    if (open == std::string::npos) return {};
    const std::size_t end = xml.find('>', open);
    const std::size_t at = xml.find(" " + name + "=\"", open);
    if (at == std::string::npos || at > end) return {};
    const std::size_t value = at + name.size() + 3;
    return xml.substr(value, xml.find('"', value) - value);
}

// The RT_MANIFEST resource 1 of an exe, read back from the file.
std::string exe_manifest(const fs::path& exe) {
    HMODULE image = LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (!image) return {};
    std::string out;
    if (HRSRC res = FindResourceW(image, MAKEINTRESOURCEW(1), RT_MANIFEST)) {
        HGLOBAL loaded = LoadResource(image, res);
        const auto* bytes = static_cast<const char*>(LockResource(loaded));
        if (bytes) out.assign(bytes, SizeofResource(image, res));
    }
    FreeLibrary(image);
    return out;
}

}  // namespace

TEST(ProcessStart, TheProgramCarriesItsManifest) {
    for (const fs::path& exe : {quillcast_exe(), quillcast_exe().parent_path() / L"quillcast_local.exe"}) {
        SCOPED_TRACE(path_utf8(exe));
        const std::string xml = exe_manifest(exe);
        ASSERT_FALSE(xml.empty()) << "no RT_MANIFEST 1";
        // Per-monitor v2, with per-monitor where v2 is unknown; the older setting says the same.
        EXPECT_EQ(manifest_element(xml, "dpiAwareness"), "PerMonitorV2, PerMonitor");
        EXPECT_EQ(manifest_element(xml, "dpiAware"), "true/pm");
        EXPECT_NE(xml.find("http://schemas.microsoft.com/SMI/2016/WindowsSettings"), std::string::npos);
        EXPECT_NE(xml.find("http://schemas.microsoft.com/SMI/2005/WindowsSettings"), std::string::npos);
        // Common Controls 6.
        EXPECT_EQ(manifest_attribute(xml, "assemblyIdentity", "name"), "Microsoft.Windows.Common-Controls");
        EXPECT_EQ(manifest_attribute(xml, "assemblyIdentity", "version"), "6.0.0.0");
        EXPECT_EQ(manifest_attribute(xml, "assemblyIdentity", "publicKeyToken"), "6595b64144ccf1df");
        // Windows 10 and 11 (one id for both).
        EXPECT_EQ(manifest_attribute(xml, "supportedOS", "Id"), "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}");
        EXPECT_EQ(manifest_attribute(xml, "requestedExecutionLevel", "level"), "asInvoker");
    }
}

TEST(ProcessStart, AnAwarenessOtherThanPerMonitorV2IsLoggedOnce) {
    // Wine knows no per-monitor v2: the program runs per-monitor there, and says so.
    clear_log();
    auto r = run_quillcast({"--quit"});
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(count_log("app start version="), 1u);
    EXPECT_EQ(count_log("dpi awareness is per-monitor (v1), not per-monitor v2"), 1u);
}
