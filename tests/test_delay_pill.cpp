// Delay countdown pill: texts, placement, and the countdown under Wine with a timer
// and a cross-thread caller answered meanwhile, Esc from the global key state, and a
// WM_QUIT that ends the countdown and is handed on.
#include "delay_pill.h"

#include "config.h"
#include "resident_harness.h"
#include "support.h"
#include "tray.h"
#include "window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace qc;
using namespace std::chrono_literals;

TEST(DelayPill, TextsAndSecondsLeft) {
    EXPECT_EQ(delay_pill_text(5), L"Capturing in 5 seconds\u2026  Esc to cancel");
    EXPECT_EQ(delay_pill_text(10), L"Capturing in 10 seconds\u2026  Esc to cancel");
    EXPECT_EQ(delay_pill_text(1), L"Capturing in 1 second\u2026  Esc to cancel");
    struct Case {
        double remaining;
        std::uint32_t want;
    } cases[] = {{5.0, 5}, {4.999, 5}, {4.0, 4}, {3.2, 4}, {1.0, 1}, {0.4, 1}, {0.0, 1}, {-2.0, 1}};
    for (const auto& c : cases) EXPECT_EQ(delay_seconds_left(c.remaining), c.want) << c.remaining;
}

TEST(DelayPill, CentredOnTheWorkAreaFortyPixelsDown) {
    struct Case {
        RECT work;
        RECT want;
    } cases[] = {
        {{0, 0, 1920, 1040}, {800, 40, 1120, 84}},
        {{-1280, -200, 0, 824}, {-800, -160, -480, -116}},  // a secondary monitor left of and above the primary
        {{0, 0, 1921, 1000}, {800, 40, 1120, 84}},          // odd remainder: integer division
    };
    for (const auto& c : cases) {
        const RECT r = delay_pill_rect(c.work);
        EXPECT_TRUE(EqualRect(&r, &c.want)) << r.left << "," << r.top << "," << r.right << "," << r.bottom;
    }
}

// At 144 DPI every length is half as large again, from the same scale as every window.
TEST(DelayPill, At144DpiOneAndAHalfTimesAsLarge) {
    const RECT r = delay_pill_rect(RECT{0, 0, 1920, 1040}, dpi_scale(144));
    const RECT want{720, 60, 1200, 126};
    EXPECT_TRUE(EqualRect(&r, &want)) << r.left << "," << r.top << "," << r.right << "," << r.bottom;
}

namespace {

// Collects the pill's texts from a timer on the countdown's own thread (the pill's
// state is only ever touched there), and counts the timer's ticks.
std::vector<std::wstring> g_texts;
int g_ticks = 0;
HWND g_pill = nullptr;
std::atomic<bool> g_text_seen{false};

void CALLBACK watch_pill(HWND, UINT, UINT_PTR, DWORD) {
    ++g_ticks;
    HWND pill = FindWindowW(DELAY_PILL_CLASS, nullptr);
    if (!pill) return;
    g_pill = pill;
    auto* s = window_state<DelayPillState>(pill);
    if (s && (g_texts.empty() || g_texts.back() != s->text)) g_texts.push_back(s->text);
    if (s) g_text_seen = true;
}

struct Watch {
    UINT_PTR timer = 0;
    Watch() {
        g_texts.clear();
        g_ticks = 0;
        g_pill = nullptr;
        g_text_seen = false;
        timer = SetTimer(nullptr, 0, 50, watch_pill);
    }
    ~Watch() { KillTimer(nullptr, timer); }
};

// Holds the countdown's time still while a test looks at the pill: the countdown then
// cannot run out first, however slow the machine.
struct HeldClock {
    VirtualClock clock;
    HeldClock() { set_delay_countdown_clock_for_testing(&clock); }
    ~HeldClock() { set_delay_countdown_clock_for_testing(nullptr); }
    // From the driving thread, once it has done what should end the countdown: a pill that
    // stays has its time run out, so the test fails on the result instead of hanging.
    void run_out_if_pill_stays() {
        if (!qc::test::wait_without_pumping([] { return FindWindowW(DELAY_PILL_CLASS, nullptr) == nullptr; }, 10s))
            clock.advance(3600 * TICKS_PER_SECOND);
    }
};

// A window of this thread that answers a private message, standing in for the tray.
constexpr UINT WM_PING = WM_APP + 5;
LRESULT CALLBACK answering_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_PING) return 4711;
    return DefWindowProcW(h, m, w, l);
}

}  // namespace

TEST(DelayCountdown, RunsOutWhileTheThreadKeepsAnswering) {
    ASSERT_FALSE(GetAsyncKeyState(VK_ESCAPE) & 0x8000);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = answering_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"qc_test_answering";
    RegisterClassExW(&wc);
    HWND answering = CreateWindowExW(0, wc.lpszClassName, L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                                     wc.hInstance, nullptr);
    ASSERT_NE(answering, nullptr);

    // Another thread calls the window synchronously during the countdown.
    std::atomic<int> answers{0};
    std::thread caller([&] {
        if (!qc::test::wait_without_pumping([] { return FindWindowW(DELAY_PILL_CLASS, nullptr) != nullptr; }, 10s)) return;
        for (int i = 0; i < 3; ++i) {
            DWORD_PTR result = 0;
            if (SendMessageTimeoutW(answering, WM_PING, 0, 0, SMTO_NORMAL, 2000, &result) && result == 4711) ++answers;
        }
    });

    Watch watch;
    const auto start = std::chrono::steady_clock::now();
    auto done = run_delay_countdown(3);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    caller.join();
    DestroyWindow(answering);

    ASSERT_TRUE(done.has_value()) << done.error().text();
    EXPECT_TRUE(*done);
    EXPECT_GE(elapsed, 3s);
    EXPECT_LT(elapsed, 6s);
    EXPECT_EQ(answers.load(), 3);
    EXPECT_GE(g_ticks, 20);  // a 50 ms timer kept ticking through the 3 s
    const std::vector<std::wstring> want = {L"Capturing in 3 seconds\u2026  Esc to cancel",
                                            L"Capturing in 2 seconds\u2026  Esc to cancel",
                                            L"Capturing in 1 second\u2026  Esc to cancel"};
    EXPECT_EQ(g_texts, want);
    EXPECT_EQ(FindWindowW(DELAY_PILL_CLASS, nullptr), nullptr);
}

TEST(DelayCountdown, PillIsANonActivatingTopmostToolWindowOnTheCursorMonitor) {
    // An odd delay counts from 5; the pill is checked, then the countdown is cancelled.
    struct Seen {
        LONG_PTR ex_style = 0;
        RECT rect{};
        bool foreground = false;
    } seen;
    std::atomic<bool> escape_down{false};
    HeldClock held;
    std::thread driver([&] {
        HWND pill = nullptr;
        if (!qc::test::wait_without_pumping([&] { return (pill = FindWindowW(DELAY_PILL_CLASS, nullptr)) != nullptr; }, 10s) ||
            !qc::test::wait_without_pumping([] { return g_text_seen.load(); }, 10s)) {
            held.run_out_if_pill_stays();
            return;
        }
        seen.ex_style = GetWindowLongPtrW(pill, GWL_EXSTYLE);
        GetWindowRect(pill, &seen.rect);
        seen.foreground = GetForegroundWindow() == pill;
        // Esc is read from the global key state: hold it until the pill is gone.
        escape_down = qc::test::send_key(VK_ESCAPE, false);
        held.run_out_if_pill_stays();
        qc::test::send_key(VK_ESCAPE, true);
    });
    Watch watch;
    auto done = run_delay_countdown(7);
    driver.join();
    ASSERT_TRUE(qc::test::wait_until([] { return !(GetAsyncKeyState(VK_ESCAPE) & 0x8000); }, 5s));

    ASSERT_TRUE(done.has_value()) << done.error().text();
    EXPECT_TRUE(escape_down.load());
    EXPECT_FALSE(*done);  // its time never ran: only the Esc can have ended it
    ASSERT_FALSE(g_texts.empty());
    EXPECT_EQ(g_texts.front(), L"Capturing in 5 seconds\u2026  Esc to cancel");
    const LONG_PTR want_ex = WS_EX_NOACTIVATE | WS_EX_TOOLWINDOW | WS_EX_TOPMOST;
    EXPECT_EQ(seen.ex_style & want_ex, want_ex);
    EXPECT_FALSE(seen.foreground);
    POINT cursor{};
    GetCursorPos(&cursor);
    MONITORINFO info{};
    info.cbSize = sizeof info;
    ASSERT_TRUE(GetMonitorInfoW(MonitorFromPoint(cursor, MONITOR_DEFAULTTONEAREST), &info));
    const RECT want = delay_pill_rect(info.rcWork, monitor_dpi_scale(MonitorFromPoint(cursor, MONITOR_DEFAULTTONEAREST)));
    EXPECT_TRUE(EqualRect(&seen.rect, &want));
}

// Esc down and up in one injection: over before the countdown's next look.
bool tap_escape_at_once() {
    INPUT in[2]{};
    in[0].type = in[1].type = INPUT_KEYBOARD;
    in[0].ki.wVk = in[1].ki.wVk = VK_ESCAPE;
    in[1].ki.dwFlags = KEYEVENTF_KEYUP;
    return SendInput(2, in, sizeof(INPUT)) == 2;
}

TEST(DelayCountdown, AQuickEscTapCancelsItAndATapBeforeItDoesNot) {
    // A tap before the countdown is not taken for one during it: the time runs out.
    ASSERT_TRUE(tap_escape_at_once());
    auto ran_out = run_delay_countdown(3);
    ASSERT_TRUE(ran_out.has_value()) << ran_out.error().text();
    EXPECT_TRUE(*ran_out) << "an Esc pressed before the countdown cancelled it";

    // A tap while the pill shows, never down when the countdown looks, still cancels.
    Watch watch;
    HeldClock held;
    std::atomic<bool> tapped{false};
    std::thread driver([&] {
        if (qc::test::wait_without_pumping([] { return g_text_seen.load(); }, 10s)) tapped = tap_escape_at_once();
        held.run_out_if_pill_stays();
    });
    auto done = run_delay_countdown(3);
    driver.join();
    ASSERT_TRUE(done.has_value()) << done.error().text();
    EXPECT_TRUE(tapped.load());
    EXPECT_FALSE(*done) << "the tap was missed";
}

TEST(DelayCountdown, QuitDuringTheCountdownEndsItAndIsPostedAgain) {
    const DWORD main_thread = GetCurrentThreadId();
    HeldClock held;
    std::thread poster([&] {
        if (qc::test::wait_without_pumping([] { return FindWindowW(DELAY_PILL_CLASS, nullptr) != nullptr; }, 10s))
            PostThreadMessageW(main_thread, WM_QUIT, 9, 0);
        held.run_out_if_pill_stays();
    });
    auto done = run_delay_countdown(10);
    poster.join();
    MSG msg{};
    const bool quit_waiting = PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != 0;

    ASSERT_TRUE(done.has_value()) << done.error().text();
    EXPECT_FALSE(*done);  // its time never ran: only the quit can have ended it
    EXPECT_EQ(FindWindowW(DELAY_PILL_CLASS, nullptr), nullptr);
    ASSERT_TRUE(quit_waiting);
    EXPECT_EQ(msg.wParam, 9u);
}

// The resident's delayed capture from the tray: while the pill counts down the tray
// window still answers, and --quit from another process ends the resident.
TEST(DelayCountdown, ResidentTrayAnswersAndQuitEndsItDuringTheCountdown) {
    using namespace qc::test;
    end_residents();
    reset_app_data();
    clear_config_cache_for_testing();
    ASSERT_TRUE(update_config([](Config& c) {
        c.capture_delay_secs = 10;
        c.onboarded = true;  // no welcome window in front of the countdown
    }).has_value());
    clear_config_cache_for_testing();
    clear_log();

    Proc resident;
    ASSERT_TRUE(resident.start(quillcast_exe(), {}));
    ASSERT_TRUE(wait_for_log("resident ready"));
    auto tray = find_tray_window();
    ASSERT_TRUE(tray);
    ASSERT_TRUE(PostMessageW(*tray, WM_APP_TRAY_COMMAND, static_cast<WPARAM>(TrayCommand::CaptureAfterDelay), 0));

    HWND pill = nullptr;
    ASSERT_TRUE(wait_until([&] { return (pill = FindWindowW(DELAY_PILL_CLASS, nullptr)) != nullptr; }, 10s))
        << resident.output();
    DWORD pill_owner = 0;
    GetWindowThreadProcessId(pill, &pill_owner);
    EXPECT_EQ(pill_owner, resident.pid());
    const auto countdown_start = std::chrono::steady_clock::now();

    // The tray window answers a synchronous call while the countdown runs.
    DWORD_PTR result = 0;
    EXPECT_TRUE(SendMessageTimeoutW(*tray, WM_NULL, 0, 0, SMTO_NORMAL, 3000, &result));
    EXPECT_TRUE(IsWindow(pill));

    auto quit = run_quillcast({"--quit"});
    EXPECT_EQ(quit.code, 0) << quit.output;
    EXPECT_EQ(resident.wait(std::chrono::seconds(20)), 0) << resident.output();
    // It ended on the quit, not after the 10 s countdown and a capture.
    EXPECT_LT(std::chrono::steady_clock::now() - countdown_start, 10s);
    EXPECT_FALSE(find_tray_window());
    EXPECT_EQ(FindWindowW(DELAY_PILL_CLASS, nullptr), nullptr);
    end_residents();
    reset_app_data();
    clear_config_cache_for_testing();
}

// --- on the two-monitor display (ctest's test_delay_pill_two_monitors) ---

TEST(TwoMonitorsDelayPill, ThePillIsCentredOnTheSecondMonitorUnderThePointer) {
    auto monitors = qc::test::two_monitors();
    ASSERT_TRUE(monitors.has_value()) << "not the two-monitor display: run under tools/winerun --two-monitors";
    ASSERT_TRUE(qc::test::move_pointer(2600, 700));
    RECT seen{};
    std::atomic<bool> tapped{false};
    Watch watch;
    HeldClock held;
    std::thread driver([&] {
        // Counting down: the pill has shown its first text.
        if (qc::test::wait_without_pumping([] { return g_text_seen.load(); }, 10s)) {
            GetWindowRect(g_pill, &seen);
            tapped = tap_escape_at_once();
        }
        held.run_out_if_pill_stays();
    });
    auto done = run_delay_countdown(3);
    driver.join();
    ASSERT_TRUE(done.has_value()) << done.error().text();
    EXPECT_TRUE(tapped.load());
    EXPECT_FALSE(*done);
    const RECT want = delay_pill_rect(monitors->second_work);
    EXPECT_TRUE(EqualRect(&seen, &want)) << seen.left << "," << seen.top;
    EXPECT_GE(seen.left, 1920);
}
