#include "hotkeys.h"

#include "completion.h"
#include "config.h"
#include "handle.h"
#include "mainloop.h"
#include "registry.h"
#include "resident.h"
#include "resident_harness.h"
#include "telemetry.h"
#include "tray.h"
#include "window.h"

#include <mutex>
#include <thread>
#include <tuple>

using namespace qc;
using namespace qc::test;

namespace {

// ---- the hook's decisions ----

TEST(PrtscnHookDecision, RepeatsAreSwallowedAndLostKeyUpsAreSaved) {
    reset_prtscn_state_for_testing();
    // First press after a key-up: acted on.
    auto d = prtscn_note_key_down(10'000);
    EXPECT_TRUE(d.act);
    EXPECT_FALSE(d.was_down);
    prtscn_note_posted(true, d.was_down);
    // Auto-repeat of the held key, 30 ms apart: swallowed.
    for (std::uint64_t t = 10'030; t < 11'000; t += 30) EXPECT_FALSE(prtscn_note_key_down(t).act) << t;
    prtscn_note_key_up();
    EXPECT_EQ(PRTSCN_LAST_DOWN_TICK.load(), 0u);
    EXPECT_EQ(PRTSCN_KEY_DOWN.load(), 0);
    // Two presses within 300 ms, with a key-up between: both acted on.
    EXPECT_TRUE(prtscn_note_key_down(12'000).act);
    prtscn_note_key_up();
    EXPECT_TRUE(prtscn_note_key_down(12'100).act);
    // No key-up, next key-down 300 ms later: acted on and counted as saved.
    d = prtscn_note_key_down(12'400);
    EXPECT_TRUE(d.act);
    EXPECT_TRUE(d.was_down);
    prtscn_note_posted(true, d.was_down);
    EXPECT_EQ(PRTSCN_SAVED_COUNT.load(), 1u);
    // 299 ms is still a repeat.
    EXPECT_FALSE(prtscn_note_key_down(12'699).act);
    // A failed post clears the key-down flag.
    d = prtscn_note_key_down(20'000);
    prtscn_note_posted(false, d.was_down);
    EXPECT_EQ(PRTSCN_KEY_DOWN.load(), 0);
    // A clock that went backwards counts as no time passed.
    EXPECT_FALSE(prtscn_note_key_down(5'000).act);
    EXPECT_EQ(PRTSCN_UP_COUNT.load(), 2u);
    reset_prtscn_state_for_testing();
}

// ---- real input ----

void press_printscreen() { EXPECT_TRUE(tap_key(VK_SNAPSHOT)); }

std::optional<std::uint32_t> registry_prtscn() { return read_snipping_tool_prtscn(); }
void write_config_hotkey(const std::string& hotkey, std::optional<bool> telemetry = std::nullopt);

void forget_kept_prtscn() {
    UniqueKey key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, PRTSCN_BEFORE_KEY.data(), 0, KEY_SET_VALUE, key.put()) == ERROR_SUCCESS)
        RegDeleteValueW(key.get(), PRTSCN_BEFORE_VALUE.data());
}

// The setting's broadcasts run on a thread of their own: pumps this thread's windows until
// every broadcast sent so far has reached them.
void settle_setting_broadcasts() {
    EXPECT_TRUE(wait_until([] { return running_jobs("keyboard setting broadcast") == 0; }, std::chrono::seconds(20)));
}

TEST(PrtscnHook, HookTurnsPrintScreenIntoHotkeyAndStopGivesTheKeyBack) {
    forget_kept_prtscn();
    ASSERT_TRUE(set_snipping_tool_prtscn(false));
    reset_prtscn_state_for_testing();
    ASSERT_TRUE(start_prtscn_hook());
    EXPECT_NE(PRTSCN_HOOK.load(), nullptr);
    EXPECT_TRUE(start_prtscn_hook());  // second call: the running thread, at once

    press_printscreen();
    EXPECT_TRUE(wait_for_thread_hotkey(HOTKEY_ID_PRTSCN));
    EXPECT_TRUE(wait_until([] { return PRTSCN_UP_COUNT.load() >= 1; }, std::chrono::seconds(5)));
    EXPECT_EQ(PRTSCN_DOWN_COUNT.load(), 1u);

    stop_prtscn_takeover();
    EXPECT_EQ(PRTSCN_HOOK.load(), nullptr);
    EXPECT_EQ(PRTSCN_HOTKEY_HELD.load(), 0);
    // The hook never switched the Windows setting: the user's 0 stays.
    EXPECT_EQ(registry_prtscn(), std::optional<std::uint32_t>(0));
    // Nothing swallows PrintScreen any more: an ordinary hotkey on it fires.
    ASSERT_TRUE(RegisterHotKey(nullptr, 7, MOD_NOREPEAT, VK_SNAPSHOT));
    press_printscreen();
    EXPECT_TRUE(wait_for_thread_hotkey(7));
    UnregisterHotKey(nullptr, 7);
}

// ---- shortcuts while a modal loop runs ----

constexpr wchar_t MODAL_CAPTION[] = L"qc test: a modal loop";
constexpr std::string_view DROPPED_LINE = "shortcut dropped";
std::size_t MODAL_DROPPED_BEFORE = 0;
std::chrono::steady_clock::time_point MODAL_DEADLINE;
void CALLBACK close_box_once_dropped(HWND, UINT, UINT_PTR, DWORD) {
    if (count_log(DROPPED_LINE) == MODAL_DROPPED_BEFORE && std::chrono::steady_clock::now() < MODAL_DEADLINE) return;
    if (HWND box = FindWindowW(L"#32770", MODAL_CAPTION)) PostMessageW(box, WM_COMMAND, IDOK, 0);
}

// A tray window that the capture hotkeys go to, PrintScreen held by the hook or hotkey 2 and
// the capture shortcut registered as Ctrl+Alt+S.
struct ModalLoopTray {
    TrayShared shared;
    HWND tray = nullptr;
    bool made = false;
    explicit ModalLoopTray(bool hook) {
        (void)set_snipping_tool_prtscn(false);
        reset_prtscn_state_for_testing();
        auto w = create_tray_window(&shared);
        if (!w) return;
        tray = *w;
        HOTKEY_WINDOW.store(tray);
        set_prtscn_hook_disabled_for_testing(!hook);
        made = (hook ? start_prtscn_hook() : register_prtscn_hotkey()) &&
               RegisterHotKey(tray, HOTKEY_ID_ACTIVE_WINDOW, MOD_CONTROL | MOD_ALT, 'S');
    }
    ~ModalLoopTray() {
        UnregisterHotKey(tray, HOTKEY_ID_ACTIVE_WINDOW);
        stop_prtscn_takeover();
        set_prtscn_hook_disabled_for_testing(false);
        HOTKEY_WINDOW.store(nullptr);
        if (tray) remove_tray_icon(tray);
    }
};

struct ModalKey {
    const char* name;
    bool hook;
    WPARAM id;
    bool (*press)();
};
const ModalKey MODAL_KEYS[] = {
    {"PrintScreen through the hook", true, HOTKEY_ID_PRTSCN, [] { return tap_key(VK_SNAPSHOT); }},
    {"PrintScreen through hotkey 2", false, HOTKEY_ID_PRTSCN, [] { return tap_key(VK_SNAPSHOT); }},
    {"Ctrl+Alt+S", false, HOTKEY_ID_ACTIVE_WINDOW, [] { return press_chord({VK_CONTROL, VK_MENU, 'S'}); }},
};

// A message box may stay open for minutes: a shortcut pressed meanwhile is dropped, never acted
// on once the box is gone; the log says why, naming a recording when one runs (its pill shows).
TEST(ModalLoops, AShortcutPressedWhileAMessageBoxIsOpenIsDropped) {
    // A setting broadcast of an earlier test reaching this thread's windows mid-loop is not part of it.
    settle_setting_broadcasts();
    WNDCLASSW pill_class{};
    pill_class.lpfnWndProc = DefWindowProcW;
    pill_class.hInstance = GetModuleHandleW(nullptr);
    pill_class.lpszClassName = L"quillcast_recui";
    RegisterClassW(&pill_class);
    for (const bool recording : {false, true}) {
        for (const ModalKey& key : MODAL_KEYS) {
            SCOPED_TRACE(key.name);
            SCOPED_TRACE(recording ? "while recording" : "no recording");
            // A recording's pill, as the recorder shows one while it runs.
            const HWND pill = recording ? CreateWindowExW(WS_EX_TOOLWINDOW, L"quillcast_recui", L"", WS_POPUP, 0, 0,
                                                          10, 10, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr)
                                        : nullptr;
            ScopeExit no_pill([&] {
                if (pill) DestroyWindow(pill);
            });
            ASSERT_EQ(pill != nullptr, recording);
            const std::string why =
                recording ? "shortcut dropped: a recording is running; stop it first (Ctrl+Shift+S or the pill's Stop "
                            "button)"
                          : "shortcut dropped: a message box or a dragged window of Quillcast was in front";
            const std::size_t why_before = count_log(why);
            ModalLoopTray setup(key.hook);
            ASSERT_TRUE(setup.made);
            std::atomic<bool> pressed{false};
            std::thread presser([&] {
                if (!wait_without_pumping([] { return FindWindowW(L"#32770", MODAL_CAPTION) != nullptr; })) return;
                pressed = key.press();
            });
            // The box's own loop closes it once the tray window has dropped the shortcut (or the time is up).
            MODAL_DROPPED_BEFORE = count_log(DROPPED_LINE);
            MODAL_DEADLINE = std::chrono::steady_clock::now() + std::chrono::seconds(15);
            const UINT_PTR timer = SetTimer(nullptr, 0, 20, close_box_once_dropped);
            MessageBoxW(nullptr, L"A shortcut is pressed while this box is open", MODAL_CAPTION, MB_OK);
            KillTimer(nullptr, timer);
            presser.join();
            ASSERT_TRUE(pressed);
            EXPECT_EQ(count_log(DROPPED_LINE), MODAL_DROPPED_BEFORE + 1);
            EXPECT_EQ(count_log(why), why_before + 1) << log_text();
            EXPECT_TRUE(setup.shared.parked_hotkeys.empty());
            // Nothing of it is left in the queue for the main loop either.
            MSG msg;
            EXPECT_FALSE(PeekMessageW(&msg, nullptr, WM_HOTKEY, WM_HOTKEY, PM_REMOVE));
        }
    }
}

// The tray menu closes at once and the main loop gets the shortcut as soon as it runs again.
TEST(ModalLoops, AShortcutPressedWhileTheTrayMenuIsOpenClosesItAndIsHandedOn) {
    // A setting broadcast of an earlier test reaching this thread's windows mid-loop is not part of it.
    settle_setting_broadcasts();
    for (const ModalKey& key : MODAL_KEYS) {
        SCOPED_TRACE(key.name);
        ModalLoopTray setup(key.hook);
        ASSERT_TRUE(setup.made);
        const auto menu_shown = [] {
            HWND menu = FindWindowW(L"#32768", nullptr);
            return menu && IsWindowVisible(menu);
        };
        std::atomic<bool> pressed{false};
        std::atomic<bool> gave_up{false};
        std::thread presser([&] {
            if (!wait_without_pumping(menu_shown)) return;
            pressed = key.press();
            // A menu still open long after is closed by hand, so the test ends.
            if (!wait_without_pumping([&] { return !menu_shown(); }, std::chrono::seconds(15))) {
                gave_up = true;
                tap_key(VK_ESCAPE);
                tap_key(VK_ESCAPE);
            }
        });
        // The tray icon's right click opens the menu inside this dispatch, which returns once it is closed.
        SendMessageW(setup.tray, WM_APP_TRAY_ICON, 0, WM_RBUTTONUP);
        presser.join();
        ASSERT_TRUE(pressed);
        EXPECT_FALSE(gave_up) << "the menu stayed open";
        ASSERT_EQ(setup.shared.parked_hotkeys.size(), 1u);
        EXPECT_EQ(setup.shared.parked_hotkeys[0].id, key.id);
        EXPECT_FALSE(setup.shared.menu_open);
    }
}

// ---- the consent question ----

struct ConsentFixture : ::testing::Test {
    test::MessageBoxRecorder boxes{IDNO};
    void SetUp() override {
        PRTSCN_SETTING_CONSENT.store(0);
        forget_kept_prtscn();
    }
    void TearDown() override {
        UnregisterHotKey(nullptr, HOTKEY_ID_PRTSCN);
        PRTSCN_HOTKEY_HELD.store(0);
        PRTSCN_SETTING_CONSENT.store(0);
        forget_kept_prtscn();
        (void)set_snipping_tool_prtscn(true);
    }
};

TEST_F(ConsentFixture, BoxTextIsExactAndNoLeavesTheRegistryAlone) {
    ASSERT_TRUE(set_snipping_tool_prtscn(true));
    boxes.answer(IDNO);
    EXPECT_FALSE(take_prtscn_with_consent());
    ASSERT_EQ(boxes.count(), 1u);
    EXPECT_EQ(boxes.at(0).owner, nullptr);
    EXPECT_EQ(boxes.at(0).caption, L"Quillcast \u2014 take over PrintScreen?");
    EXPECT_EQ(boxes.at(0).text,
              L"Windows currently routes the PrtScn key to Snipping Tool.\n\n"
              L"Let Quillcast take it over? This flips one Windows setting (undo with quillcast "
              L"--restore-printscreen). Win+Shift+S will still open Snipping Tool.\n\n"
              L"If PrtScn still opens Snipping Tool afterwards (newer Windows builds ignore this setting), turn "
              L"off \"Use the Print screen key to open screen capture\" in Settings > Bluetooth & devices > Keyboard.");
    EXPECT_EQ(boxes.at(0).flags, static_cast<UINT>(MB_YESNO | MB_ICONQUESTION | MB_SETFOREGROUND | MB_TOPMOST));
    EXPECT_EQ(registry_prtscn(), std::optional<std::uint32_t>(1));
    EXPECT_EQ(PRTSCN_SETTING_CONSENT.load(), 0);
}

TEST_F(ConsentFixture, YesSwitchesTheSettingAndTakesTheHotkey) {
    ASSERT_TRUE(set_snipping_tool_prtscn(true));
    boxes.answer(IDYES);
    EXPECT_TRUE(take_prtscn_with_consent());
    EXPECT_EQ(boxes.count(), 1u);
    EXPECT_EQ(registry_prtscn(), std::optional<std::uint32_t>(0));
    EXPECT_EQ(PRTSCN_HOTKEY_HELD.load(), 1);
    EXPECT_EQ(PRTSCN_SETTING_CONSENT.load(), 1);
}

TEST_F(ConsentFixture, SettingAlreadyOffAsksNothing) {
    ASSERT_TRUE(set_snipping_tool_prtscn(false));
    EXPECT_FALSE(take_prtscn_with_consent());
    EXPECT_TRUE(boxes.empty());
}

// ---- the Windows setting from the command line ----

std::atomic<int> g_setting_broadcasts{0};
LRESULT CALLBACK broadcast_counter_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_SETTINGCHANGE && lp && std::wstring_view(reinterpret_cast<const wchar_t*>(lp)) == L"Control Panel\\Keyboard")
        ++g_setting_broadcasts;
    return DefWindowProcW(hwnd, msg, wp, lp);
}

// A hidden top-level window of this thread with its own procedure: a broadcast reaches it.
HWND top_level_window(WNDPROC proc, const wchar_t* class_name) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = class_name;
    RegisterClassW(&wc);
    return CreateWindowExW(0, class_name, class_name, WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, wc.hInstance,
                           nullptr);
}

TEST(PrintScreenModes, TakeWritesZeroRestoreWritesOneEachBroadcastingOnce) {
    forget_kept_prtscn();
    // The user's setting before: Snipping Tool on, which the restore gives back.
    ASSERT_TRUE(set_snipping_tool_prtscn(true));
    HWND w = top_level_window(broadcast_counter_proc, L"qc_test_broadcast_counter");
    ASSERT_TRUE(w);
    struct Mode {
        const char* arg;
        std::uint32_t value;
        const char* line;
    };
    const Mode modes[] = {
        {"--take-printscreen", 0,
         "PrtScn unbound from Snipping Tool. Quillcast will grab it while running. Undo: quillcast --restore-printscreen\n"},
        {"--restore-printscreen", 1, "PrtScn re-bound to Snipping Tool.\n"},
    };
    for (const Mode& m : modes) {
        settle_setting_broadcasts();
        g_setting_broadcasts = 0;
        Proc p;
        ASSERT_TRUE(p.start(quillcast_exe(), {m.arg}));
        // Pump while it runs: the process waits for its broadcast, which waits for this window.
        ASSERT_TRUE(wait_until([&] { return !p.running(); }, std::chrono::seconds(30))) << m.arg;
        EXPECT_EQ(p.wait(), 0) << m.arg;
        EXPECT_EQ(registry_prtscn(), std::optional<std::uint32_t>(m.value)) << m.arg;
        EXPECT_EQ(g_setting_broadcasts.load(), 1) << m.arg;
        EXPECT_NE(p.output().find(m.line), std::string::npos) << p.output();
    }
    DestroyWindow(w);
    // The user's own setting off already: nothing was bound, and the words say so.
    forget_kept_prtscn();
    ASSERT_TRUE(set_snipping_tool_prtscn(false));
    auto r = run_quillcast({"--take-printscreen"});
    EXPECT_EQ(r.code, 0) << r.output;
    EXPECT_EQ(registry_prtscn(), std::optional<std::uint32_t>(0));
    EXPECT_NE(r.output.find("PrtScn was not bound to Snipping Tool (that setting is off already); nothing was changed. "
                            "Quillcast will grab it while running.\n"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("PrtScn unbound"), std::string::npos) << r.output;
}

// The broadcast waits up to a second for each window: the thread that switches the setting
// (Settings, the tray) draws, so it never waits in it. A window of the calling thread hears
// the change only once that thread pumps again, sent from another thread.
std::atomic<bool> g_inside_switch{false};
std::atomic<int> g_heard_inside_switch{0};
std::atomic<int> g_heard_from_another_thread{0};
LRESULT CALLBACK switch_watch_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_SETTINGCHANGE && lp && std::wstring_view(reinterpret_cast<const wchar_t*>(lp)) == L"Control Panel\\Keyboard") {
        if (g_inside_switch) ++g_heard_inside_switch;
        if (InSendMessage()) ++g_heard_from_another_thread;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

TEST(PrintScreenModes, TheSettingBroadcastRunsOffTheCallingThread) {
    forget_kept_prtscn();
    HWND w = top_level_window(switch_watch_proc, L"qc_test_switch_watch");
    ASSERT_TRUE(w);
    for (bool enabled : {false, true}) {
        g_heard_inside_switch = 0;
        g_heard_from_another_thread = 0;
        g_inside_switch = true;
        const Status switched = set_snipping_tool_prtscn(enabled);
        g_inside_switch = false;
        ASSERT_TRUE(switched) << enabled;
        EXPECT_EQ(g_heard_inside_switch.load(), 0) << "the broadcast ran on the calling thread";
        EXPECT_TRUE(wait_until([] { return g_heard_from_another_thread.load() == 1; }, std::chrono::seconds(20)))
            << enabled;
    }
    DestroyWindow(w);
    EXPECT_TRUE(wait_for_jobs("keyboard setting broadcast", std::chrono::seconds(20)));
}

// Saves the values of HKCU\Control Panel\Keyboard, so the key can be removed and put back.
struct KeyboardKeyBackup {
    std::vector<std::tuple<std::wstring, DWORD, std::vector<BYTE>>> values;
    KeyboardKeyBackup() {
        UniqueKey key;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Control Panel\\Keyboard", 0, KEY_READ, key.put()) != ERROR_SUCCESS)
            return;
        for (DWORD i = 0;; ++i) {
            wchar_t name[256];
            DWORD name_len = 256, type = 0, size = 0;
            if (RegEnumValueW(key.get(), i, name, &name_len, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) break;
            std::vector<BYTE> data(size);
            name_len = 256;
            RegEnumValueW(key.get(), i, name, &name_len, nullptr, &type, data.data(), &size);
            values.emplace_back(name, type, std::move(data));
        }
    }
    ~KeyboardKeyBackup() {
        UniqueKey key;
        RegCreateKeyExW(HKEY_CURRENT_USER, L"Control Panel\\Keyboard", 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                        key.put(), nullptr);
        for (const auto& [name, type, data] : values)
            RegSetValueExW(key.get(), name.c_str(), 0, type, data.data(), static_cast<DWORD>(data.size()));
    }
};

TEST(PrintScreenModes, TakeThatCannotWriteTheSettingExitsOne) {
    KeyboardKeyBackup backup;
    ASSERT_FALSE(backup.values.empty());
    ASSERT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, L"Control Panel\\Keyboard"), ERROR_SUCCESS);
    auto r = run_quillcast({"--take-printscreen"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.output.find("Error: open HKCU Control Panel\\Keyboard"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("PrtScn unbound"), std::string::npos) << r.output;
    // The key is never created by the switch.
    UniqueKey key;
    EXPECT_NE(RegOpenKeyExW(HKEY_CURRENT_USER, L"Control Panel\\Keyboard", 0, KEY_READ, key.put()), ERROR_SUCCESS);
}

// Holds PrintScreen as a hotkey until the test signals, like another program would.
QC_TEST_CHILD(hold_printscreen) {
    UniqueHandle ready(CreateEventW(nullptr, TRUE, FALSE, L"Local\\qc-test-prtscn-ready"));
    UniqueHandle release(CreateEventW(nullptr, TRUE, FALSE, L"Local\\qc-test-prtscn-release"));
    if (!RegisterHotKey(nullptr, 1, MOD_NOREPEAT, VK_SNAPSHOT)) return 2;
    SetEvent(ready.get());
    WaitForSingleObject(release.get(), 60'000);
    return 0;
}

struct RetryFixture : ::testing::Test {
    HWND counter = nullptr;
    void SetUp() override {
        set_prtscn_hook_disabled_for_testing(true);
        WNDCLASSW wc{};
        wc.lpfnWndProc = broadcast_counter_proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = L"qc_test_broadcast_counter";
        RegisterClassW(&wc);
        counter = CreateWindowExW(0, wc.lpszClassName, L"counter", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                                  wc.hInstance, nullptr);
        settle_setting_broadcasts();
        g_setting_broadcasts = 0;
        forget_kept_prtscn();
    }
    void TearDown() override {
        set_prtscn_hook_disabled_for_testing(false);
        UnregisterHotKey(nullptr, HOTKEY_ID_PRTSCN);
        PRTSCN_HOTKEY_HELD.store(0);
        PRTSCN_SETTING_CONSENT.store(0);
        DestroyWindow(counter);
        forget_kept_prtscn();
        (void)set_snipping_tool_prtscn(true);
    }
};

TEST_F(RetryFixture, WithoutTheHookTheHotkeyIsTheFallback) {
    reset_app_data();
    clear_config_cache_for_testing();
    write_config_hotkey("none");
    WANT_PRTSCN.store(1);
    EXPECT_TRUE(acquire_capture_hotkeys());
    EXPECT_EQ(PRTSCN_HOOK.load(), nullptr);
    EXPECT_EQ(PRTSCN_HOTKEY_HELD.load(), 1);
    press_printscreen();
    EXPECT_TRUE(wait_for_thread_hotkey(HOTKEY_ID_PRTSCN));
    WANT_PRTSCN.store(0);
    reset_app_data();
}

TEST_F(RetryFixture, RetryTouchesTheSettingOnlyWithConsentAndOnlyWhenItDiffers) {
    UniqueHandle ready(CreateEventW(nullptr, TRUE, FALSE, L"Local\\qc-test-prtscn-ready"));
    UniqueHandle release(CreateEventW(nullptr, TRUE, FALSE, L"Local\\qc-test-prtscn-release"));
    ResetEvent(ready.get());
    ResetEvent(release.get());
    UniqueHandle holder = start_child("hold_printscreen");
    ASSERT_EQ(WaitForSingleObject(ready.get(), 20'000), WAIT_OBJECT_0);

    ASSERT_TRUE(set_snipping_tool_prtscn(true));
    settle_setting_broadcasts();
    g_setting_broadcasts = 0;
    // No consent: the setting stays as it is, however often the loop retries.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(retry_prtscn_takeover());
    EXPECT_EQ(registry_prtscn(), std::optional<std::uint32_t>(1));
    settle_setting_broadcasts();
    EXPECT_EQ(g_setting_broadcasts.load(), 0);
    // With consent: switched once, then left alone while the other program holds the key.
    PRTSCN_SETTING_CONSENT.store(1);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(retry_prtscn_takeover());
    EXPECT_EQ(registry_prtscn(), std::optional<std::uint32_t>(0));
    settle_setting_broadcasts();
    EXPECT_EQ(g_setting_broadcasts.load(), 1);

    // Once the other program lets go, the retry takes the hotkey.
    SetEvent(release.get());
    EXPECT_EQ(wait_process(holder.get(), std::chrono::seconds(20)), 0);
    EXPECT_TRUE(retry_prtscn_takeover());
    EXPECT_EQ(PRTSCN_HOTKEY_HELD.load(), 1);
    settle_setting_broadcasts();
    EXPECT_EQ(g_setting_broadcasts.load(), 1);
}

// ---- the user's own value of the Windows setting ----

// The value as stored: none when missing.
std::optional<RegistryValue> stored_prtscn() {
    UniqueKey key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Control Panel\\Keyboard", 0, KEY_READ, key.put()) != ERROR_SUCCESS)
        return std::nullopt;
    auto value = reg_query_value(key.get(), "PrintScreenKeyForSnippingEnabled");
    if (!value) return std::nullopt;
    return *value;
}

void store_prtscn(const std::optional<RegistryValue>& value) {
    UniqueKey key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, L"Control Panel\\Keyboard", 0, KEY_SET_VALUE, key.put()), ERROR_SUCCESS);
    if (value)
        ASSERT_EQ(RegSetValueExW(key.get(), L"PrintScreenKeyForSnippingEnabled", 0, value->type, value->bytes.data(),
                                 DWORD(value->bytes.size())),
                  ERROR_SUCCESS);
    else
        RegDeleteValueW(key.get(), L"PrintScreenKeyForSnippingEnabled");
}

RegistryValue dword_value(std::uint32_t v) {
    return RegistryValue{{std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)}, REG_DWORD};
}

std::string describe(const std::optional<RegistryValue>& v) {
    if (!v) return "missing";
    std::string text = "type " + std::to_string(v->type) + ":";
    for (std::uint8_t b : v->bytes) text += " " + std::to_string(b);
    return text;
}

// Runs a mode of the program, pumping meanwhile: its setting broadcast waits for this thread's windows.
RunResult run_mode_pumping(const char* arg) {
    Proc p;
    if (!p.start(quillcast_exe(), {arg})) return {};
    if (!wait_until([&] { return !p.running(); }, std::chrono::seconds(30))) return {};
    return RunResult{p.wait(), p.output()};
}

// Every road that takes the key from Snipping Tool, then every road that gives it back: the
// value afterwards is exactly the user's own, whatever it was.
TEST_F(RetryFixture, TheUsersOwnSettingIsWhatComesBackOnEveryRoad) {
    test::MessageBoxRecorder boxes{IDYES};
    struct Before {
        const char* name;
        std::optional<RegistryValue> value;
    };
    const Before befores[] = {
        {"0", dword_value(0)},
        {"1", dword_value(1)},
        {"2", dword_value(2)},
        {"missing", std::nullopt},
        {"big-endian 1", RegistryValue{{0, 0, 0, 1}, REG_DWORD_BIG_ENDIAN}},
    };
    enum class Take { StartYes, RetryWithConsent, TakeMode };
    enum class GiveBack { SettingsOffOrFatal, RestoreMode };
    const std::pair<Take, const char*> takes[] = {
        {Take::StartYes, "asked at start, Yes"},
        {Take::RetryWithConsent, "main loop's retry with consent"},
        {Take::TakeMode, "--take-printscreen"},
    };
    const std::pair<GiveBack, const char*> gives[] = {
        {GiveBack::SettingsOffOrFatal, "takeover stopped (Settings off, fatal error)"},
        {GiveBack::RestoreMode, "--restore-printscreen"},
    };
    for (const Before& before : befores) {
        for (const auto& [take, take_name] : takes) {
            for (const auto& [give, give_name] : gives) {
                SCOPED_TRACE(std::string("before ") + before.name + ", " + take_name + ", " + give_name);
                forget_kept_prtscn();
                store_prtscn(before.value);
                const bool was_zero = before.value && before.value->bytes == dword_value(0).bytes;
                const std::size_t asked = boxes.count();
                switch (take) {
                case Take::StartYes:
                    EXPECT_EQ(take_prtscn_with_consent(), !was_zero);
                    // Nothing to ask when the setting is off already.
                    EXPECT_EQ(boxes.count() - asked, was_zero ? 0u : 1u);
                    break;
                case Take::RetryWithConsent:
                    PRTSCN_SETTING_CONSENT.store(1);
                    EXPECT_TRUE(retry_prtscn_takeover());
                    break;
                case Take::TakeMode:
                    EXPECT_EQ(run_mode_pumping("--take-printscreen").code, 0);
                    break;
                }
                EXPECT_EQ(registry_prtscn(), std::optional<std::uint32_t>(0));
                switch (give) {
                case GiveBack::SettingsOffOrFatal:
                    stop_prtscn_takeover();
                    EXPECT_EQ(describe(stored_prtscn()), describe(before.value));
                    break;
                case GiveBack::RestoreMode: {
                    auto r = run_mode_pumping("--restore-printscreen");
                    EXPECT_EQ(r.code, 0) << r.output;
                    // --take-printscreen keeps even a 0 of the user's, which comes back as it was.
                    // The other roads leave a 0 alone and keep nothing, so the command then binds
                    // the key to Snipping Tool as it says.
                    const bool kept_nothing = was_zero && take != Take::TakeMode;
                    EXPECT_EQ(describe(stored_prtscn()), describe(kept_nothing ? dword_value(1) : before.value));
                    // The words say what the setting now does.
                    const bool stays_off = was_zero && !kept_nothing;
                    EXPECT_NE(r.output.find(stays_off ? "PrtScn given back to your own setting: Snipping Tool stays off."
                                                      : "PrtScn re-bound to Snipping Tool."),
                              std::string::npos)
                        << r.output;
                    break;
                }
                }
                UnregisterHotKey(nullptr, HOTKEY_ID_PRTSCN);
                PRTSCN_HOTKEY_HELD.store(0);
                PRTSCN_SETTING_CONSENT.store(0);
            }
        }
    }
}

TEST_F(RetryFixture, ASettingTheUserChangedSinceStaysAndOnlyTheFirstValueIsKept) {
    test::MessageBoxRecorder boxes{IDYES};
    store_prtscn(std::nullopt);
    ASSERT_TRUE(take_prtscn_with_consent());
    // A second switch (the user turned it on in Windows meanwhile) keeps the first value.
    ASSERT_TRUE(set_snipping_tool_prtscn(true));
    PRTSCN_SETTING_CONSENT.store(1);
    UnregisterHotKey(nullptr, HOTKEY_ID_PRTSCN);
    EXPECT_TRUE(retry_prtscn_takeover());
    EXPECT_EQ(registry_prtscn(), std::optional<std::uint32_t>(0));
    stop_prtscn_takeover();
    EXPECT_EQ(describe(stored_prtscn()), "missing");

    // Switched, then changed by the user: giving back leaves the user's change.
    ASSERT_TRUE(set_snipping_tool_prtscn(true));
    ASSERT_TRUE(take_prtscn_with_consent());
    store_prtscn(dword_value(7));
    stop_prtscn_takeover();
    EXPECT_EQ(describe(stored_prtscn()), describe(dword_value(7)));
    // Nothing is kept any more: a later stop changes nothing.
    store_prtscn(dword_value(0));
    stop_prtscn_takeover();
    EXPECT_EQ(describe(stored_prtscn()), describe(dword_value(0)));
}

TEST_F(ConsentFixture, NoIsRememberedSoTheRetryLeavesTheSettingAlone) {
    ASSERT_TRUE(set_snipping_tool_prtscn(true));
    PRTSCN_SETTING_CONSENT.store(1);
    boxes.answer(IDNO);
    EXPECT_FALSE(take_prtscn_with_consent());
    EXPECT_EQ(PRTSCN_SETTING_CONSENT.load(), 0);
}

// ---- the capture shortcut ----

std::mutex g_event_lock;
std::vector<std::pair<std::string, std::string>> g_events;  // name, operation
void record_event(const std::string& name, const EventProperties& props) {
    std::lock_guard g(g_event_lock);
    std::string op;
    for (const auto& [k, v] : props)
        if (k == "operation" && v.is_string()) op = v.get<std::string>();
    g_events.emplace_back(name, op);
}

// Holds Ctrl+Alt+S until the test signals, like another program would.
QC_TEST_CHILD(hold_ctrl_alt_s) {
    UniqueHandle ready(CreateEventW(nullptr, TRUE, FALSE, L"Local\\qc-test-hotkey-ready"));
    UniqueHandle release(CreateEventW(nullptr, TRUE, FALSE, L"Local\\qc-test-hotkey-release"));
    if (!RegisterHotKey(nullptr, 1, MOD_CONTROL | MOD_ALT, 'S')) return 2;
    SetEvent(ready.get());
    WaitForSingleObject(release.get(), 60'000);
    return 0;
}

struct HeldShortcut {
    UniqueHandle ready{CreateEventW(nullptr, TRUE, FALSE, L"Local\\qc-test-hotkey-ready")};
    UniqueHandle release{CreateEventW(nullptr, TRUE, FALSE, L"Local\\qc-test-hotkey-release")};
    UniqueHandle child;
    HeldShortcut() {
        ResetEvent(ready.get());
        ResetEvent(release.get());
        child = start_child("hold_ctrl_alt_s");
    }
    bool wait_ready() { return WaitForSingleObject(ready.get(), 20'000) == WAIT_OBJECT_0; }
    ~HeldShortcut() {
        SetEvent(release.get());
        wait_process(child.get(), std::chrono::seconds(20));
    }
};

void write_config_hotkey(const std::string& hotkey, std::optional<bool> telemetry) {
    auto r = update_config([&](Config& c) {
        c.capture_hotkey = hotkey;
        c.telemetry = telemetry;
        c.onboarded = true;
    });
    ASSERT_TRUE(r) << r.error().text();
}

TEST(CaptureShortcut, HeldElsewhereRaisesConflictWithLogAndFailureEvent) {
    reset_app_data();
    clear_config_cache_for_testing();
    write_config_hotkey("Ctrl+Alt+S", true);
    HeldShortcut held;
    ASSERT_TRUE(held.wait_ready());
    g_events.clear();
    set_event_sink_for_testing(record_event);
    TELEMETRY_CONSENT.store(1);
    WANT_PRTSCN.store(0);
    EXPECT_FALSE(acquire_capture_hotkeys());
    EXPECT_EQ(CAPTURE_SHORTCUT_CONFLICT.load(), 1);
    EXPECT_EQ(count_log("capture shortcut already owned by another app"), 1u);
    {
        std::lock_guard g(g_event_lock);
        ASSERT_EQ(g_events.size(), 1u);
        EXPECT_EQ(g_events[0].first, "quillcast_failure");
        EXPECT_EQ(g_events[0].second, "hotkey");
    }
    set_event_sink_for_testing(nullptr);
    TELEMETRY_CONSENT.store(0);
    UnregisterHotKey(nullptr, HOTKEY_ID_ACTIVE_WINDOW);
    CAPTURE_SHORTCUT_CONFLICT.store(0);
}

TEST(CaptureShortcut, NoneDisablesAndUnusableTextFallsBackToCtrlAltS) {
    reset_app_data();
    clear_config_cache_for_testing();
    WANT_PRTSCN.store(0);
    for (const char* none : {"none", "NONE", "None"}) {
        write_config_hotkey(none);
        EXPECT_FALSE(acquire_capture_hotkeys());
        EXPECT_EQ(CAPTURE_SHORTCUT_CONFLICT.load(), 0);
        // Nothing holds Ctrl+Alt+S: this thread can take it.
        EXPECT_TRUE(RegisterHotKey(nullptr, 99, MOD_CONTROL | MOD_ALT, 'S')) << none;
        UnregisterHotKey(nullptr, 99);
    }
    write_config_hotkey("Ctrl+Space");
    EXPECT_FALSE(acquire_capture_hotkeys());
    EXPECT_EQ(CAPTURE_SHORTCUT_CONFLICT.load(), 0);
    EXPECT_FALSE(RegisterHotKey(nullptr, 99, MOD_CONTROL | MOD_ALT, 'S'));  // taken as id 1
    UnregisterHotKey(nullptr, HOTKEY_ID_ACTIVE_WINDOW);
    reset_app_data();
    clear_config_cache_for_testing();
}

// A resident in this test exe, with its balloons and events written to the log.
void log_balloon(HWND, const std::string& title, const std::string& text) {
    diag_log("test balloon: " + title + " | " + text);
}
void log_event(const std::string& name, const EventProperties& props) {
    std::string line = "test event: " + name;
    for (const auto& [k, v] : props) line += " " + k + "=" + (v.is_string() ? v.get<std::string>() : v.dump());
    diag_log(line);
}
QC_TEST_CHILD(resident_with_sinks) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    set_tray_notification_sink_for_testing(log_balloon);
    set_event_sink_for_testing(log_event);
    return run_resident() ? 0 : 1;
}

TEST(CaptureShortcut, ResidentShowsConflictBalloonAndSendsFailureEvent) {
    end_residents();
    reset_app_data();
    clear_config_cache_for_testing();
    write_config_hotkey("Ctrl+Alt+S", true);
    HeldShortcut held;
    ASSERT_TRUE(held.wait_ready());
    UniqueHandle resident = start_child("resident_with_sinks");
    ASSERT_TRUE(wait_for_log("resident ready"));
    EXPECT_EQ(count_log("test balloon: Capture shortcut unavailable | Ctrl+Alt+S is already used by another app. "
                        "PrtScn still works. Pick a different shortcut in Settings."),
              1u);
    EXPECT_EQ(count_log("test event: quillcast_failure operation=hotkey"), 1u);
    EXPECT_EQ(count_log("capture shortcut already owned by another app"), 1u);
    EXPECT_TRUE(quit_running_instance());
    EXPECT_EQ(wait_process(resident.get(), std::chrono::seconds(20)), 0);
    reset_app_data();
}

// ---- PrintScreen into a running resident ----

// A fresh resident that holds PrintScreen (its shortcut moved out of the way).
void start_printscreen_resident(Proc& resident) {
    end_residents();
    reset_app_data();
    clear_config_cache_for_testing();
    write_config_hotkey("Ctrl+Alt+S");
    ASSERT_TRUE(resident.start(quillcast_exe(), {}));
    ASSERT_TRUE(wait_for_log("resident ready"));
    ASSERT_EQ(count_log("prtscn acquired at startup"), 1u);
}

TEST(ResidentPrintScreen, OnePressOneDispatchHeldKeyOneTwoPressesTwo) {
    Proc resident;
    ASSERT_NO_FATAL_FAILURE(start_printscreen_resident(resident));
    const std::string_view dispatched = "capture dispatcher run after_delay=false";

    press_printscreen();
    ASSERT_TRUE(wait_for_log(dispatched, 1));

    // A held key: the first key-down and its auto-repeats, then the key-up.
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(send_key(VK_SNAPSHOT, false));
    EXPECT_TRUE(send_key(VK_SNAPSHOT, true));
    // Two separate presses.
    press_printscreen();
    press_printscreen();
    // The hook posts in order, so once the last press is logged all earlier ones are too.
    ASSERT_TRUE(wait_for_log(dispatched, 4));
    EXPECT_EQ(count_log(dispatched), 4u);

    ASSERT_TRUE(run_quillcast({"--quit"}).code == 0);
    EXPECT_EQ(resident.wait(), 0);
    reset_app_data();
}

// The tray menu runs a loop of its own: a PrintScreen pressed while it is open closes it and
// is acted on at once, not whenever the user closes the menu.
TEST(ResidentPrintScreen, APressWhileTheTrayMenuIsOpenClosesItAndIsActedOnAtOnce) {
    Proc resident;
    ASSERT_NO_FATAL_FAILURE(start_printscreen_resident(resident));
    auto tray = find_tray_window();
    ASSERT_TRUE(tray);
    ASSERT_TRUE(PostMessageW(*tray, WM_APP_TRAY_ICON, 0, WM_RBUTTONUP));
    HWND menu = poll_for_window(L"#32768");
    ASSERT_NE(menu, nullptr);
    ASSERT_TRUE(wait_without_pumping([&] { return IsWindowVisible(menu) != FALSE; }));

    press_printscreen();
    EXPECT_TRUE(wait_for_log("capture dispatcher run after_delay=false", 1));
    EXPECT_TRUE(wait_without_pumping([&] { return !IsWindow(menu) || !IsWindowVisible(menu); }));
    EXPECT_EQ(count_log("capture dispatcher run after_delay=false"), 1u);

    ASSERT_TRUE(run_quillcast({"--quit"}).code == 0);
    EXPECT_EQ(resident.wait(), 0);
    reset_app_data();
}

}  // namespace
