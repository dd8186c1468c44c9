/*
 * Checks the tray icon's menu, its window and the commands behind it, largely by sending real
 * window messages to a tray window made for each test. A menu id maps to a TrayCommand, the window
 * parks that command as a byte in TrayShared, and run_tray_command turns such a byte into its
 * action; the tests enter this path at each of these stages. TrayFixture records message boxes,
 * shell launches and balloons so that they can be compared. Posted messages act only once the test
 * thread pumps its queue. The config, the log, the notice queues and several atomics are shared by
 * the whole process, so tests reset them or count from a baseline.
 */
#include "tray.h"

#include "handle.h"
#include "history_window.h"
#include "hotkeys.h"
#include "mainloop.h"
#include "modal_loop.h"
#include "open_work.h"
#include "record.h"
#include "resident_harness.h"
#include "session_end.h"
#include "settings.h"
#include "stderr_capture.h"
#include "window.h"

#include <mutex>
#include <thread>

#include <shellapi.h>
#include <wintrust.h>

using namespace qc;
using namespace qc::test;

namespace {

// ---- the menu as data ----

TEST(TrayMenu, DefaultItemsInOrder) {
    Config c = default_config();
    // Without an offer the menu has ten rows. The rows with id 0 and empty text are the
    // separators, and the tab in a text divides the label from the shortcut shown at the right
    // edge.
    auto items = tray_menu_items(c, std::nullopt, false);
    const std::vector<TrayMenuItem> expected = {
        {101, "Capture\tPrtScn"},
        {102, "Capture active window\tCtrl+Alt+S"},
        {114, "Capture after 5 seconds"},
        {103, "Open captures folder"},
        {113, "Open videos folder"},
        {115, "History\u2026"},
        {0, ""},
        {107, "Settings\u2026"},
        {0, ""},
        {106, "Quit Quillcast"},
    };
    EXPECT_EQ(items, expected);
}

TEST(TrayMenu, TextsFollowShortcutDelayAndOffer) {
    Config c = default_config();
    c.capture_hotkey = "none";
    c.capture_delay_secs = 10;
    auto items = tray_menu_items(c, std::nullopt, false);
    // With the shortcut set to "none" the tab goes too, so no empty shortcut column is left behind
    // the label.
    EXPECT_EQ(items[1].text, "Capture active window");
    EXPECT_EQ(items[2].text, "Capture after 10 seconds");
    c.capture_hotkey = "shift+ctrl+f5";
    // The modifiers are shown in a fixed order, whatever order and case the config uses:
    // "shift+ctrl+f5" becomes Ctrl+Shift+F5.
    EXPECT_EQ(tray_menu_items(c, std::nullopt, false)[1].text, "Capture active window\tCtrl+Shift+F5");

    UpdateOffer offer{"1.2.3", "https://example.invalid/setup.exe"};
    auto offered = tray_menu_items(c, offer, false);
    // The offer adds one row to the ten. It stands at index 6, where the first separator is when
    // there is no offer.
    ASSERT_EQ(offered.size(), 11u);
    // Not staged: the entry opens the installer's address in the browser, and says so.
    EXPECT_EQ(offered[6], (TrayMenuItem{108, "Download update v1.2.3 in the browser\u2026"}));
    EXPECT_EQ(tray_menu_items(c, offer, true)[6], (TrayMenuItem{108, "Install update v1.2.3 now"}));
}

TEST(TrayMenu, EveryIdMapsToItsCommand) {
    // The table includes the gaps (104, 105, 109, 112) and both neighbours of the range (100,
    // 116), so an id that gets a meaning by accident fails here. Id 0 must stay without a command
    // because the separators carry it.
    const std::pair<UINT, std::optional<TrayCommand>> cases[] = {
        {0, std::nullopt},
        {100, std::nullopt},
        {101, TrayCommand::Capture},
        {102, TrayCommand::CaptureActiveWindow},
        {103, TrayCommand::OpenCapturesFolder},
        {104, std::nullopt},
        {105, std::nullopt},
        {106, TrayCommand::Quit},
        {107, TrayCommand::OpenSettings},
        {108, TrayCommand::InstallUpdate},
        {109, std::nullopt},
        {112, std::nullopt},
        {113, TrayCommand::OpenVideosFolder},
        {114, TrayCommand::CaptureAfterDelay},
        {115, TrayCommand::OpenHistory},
        {116, std::nullopt},
    };
    for (const auto& [id, cmd] : cases) EXPECT_EQ(tray_command_for_menu_id(id), cmd) << id;
    // Every item shown in a menu with an offer posts a command.
    for (const auto& item : tray_menu_items(default_config(), UpdateOffer{"1", "https://x"}, false))
        if (item.id) {
            EXPECT_TRUE(tray_command_for_menu_id(item.id)) << item.id;
        }
}

// ---- the window ----

std::mutex g_lock;
// Title and text of each balloon in the order they came. SetUp empties the list, so indexes count
// from the start of the running test.
std::vector<std::pair<std::string, std::string>> g_balloons;
void record_balloon(HWND, const std::string& title, const std::string& text) {
    std::lock_guard g(g_lock);
    g_balloons.emplace_back(title, text);
}

// Each test gets its own TrayShared and tray window, created on the test's thread, so only a pump
// on that thread delivers messages posted to the window. SetUp does not add the icon; tests that
// need it call add_tray_icon themselves.
struct TrayFixture : ::testing::Test {
    TrayShared shared;
    HWND tray = nullptr;
    MessageBoxRecorder boxes;
    ShellRecorder shell;
    void SetUp() override {
        g_balloons.clear();
        // The recording finishes while the user reads the box.
        boxes.while_shown([](const MessageBoxCall&) { PENDING_RECORDING_FINALIZATIONS.store(0); });
        set_tray_notification_sink_for_testing(record_balloon);
        auto w = create_tray_window(&shared);
        ASSERT_TRUE(w) << w.error().text();
        tray = *w;
    }
    void TearDown() override {
        // The shell knows the icon by window and id, so it is removed while the tray handle is
        // still at hand.
        if (tray) remove_tray_icon(tray);
        set_tray_notification_sink_for_testing(nullptr);
        drain_quit();
    }
    void pump() {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            // WM_QUIT belongs to no window and dispatching it would do nothing. It is noted in
            // quit_seen, and the loop goes on until the queue is empty, so messages behind it are
            // still delivered.
            if (msg.message == WM_QUIT) {
                quit_seen = true;
                continue;
            }
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    // Throws away what is still posted without dispatching it. A WM_QUIT left in the thread's
    // queue would otherwise end a message loop in the next test.
    void drain_quit() {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        }
    }
    bool quit_seen = false;
};

// Asks the shell whether it knows the icon by trying to modify it: NIM_MODIFY fails for a window
// and id pair that was not added or has been deleted. The price is a side effect, since a
// successful call sets the tooltip to "Quillcast".
bool icon_is_shown(HWND tray) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = tray;
    nid.uID = TRAY_ICON_ID;
    nid.uFlags = NIF_TIP;
    wcscpy(nid.szTip, L"Quillcast");
    return Shell_NotifyIconW(NIM_MODIFY, &nid) != FALSE;
}

TEST_F(TrayFixture, ATaskbarMadeAnewGetsTheIconBackAndSaysSo) {
    // The log is shared by the whole process, so it is emptied first to make the count of exactly
    // one restored line below meaningful.
    clear_log();
    add_tray_icon(tray);
    ASSERT_TRUE(icon_is_shown(tray));
    // Explorer went away and came back: the icons it showed went with it.
    NOTIFYICONDATAW gone{};
    gone.cbSize = sizeof gone;
    gone.hWnd = tray;
    gone.uID = TRAY_ICON_ID;
    // Deleting the icon behind the tray window's back leaves the state a restarted taskbar would:
    // the window still believes it has an icon, and the shell has none.
    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &gone));
    ASSERT_FALSE(icon_is_shown(tray));

    // RegisterWindowMessageW gives the same number to every caller that uses this name, so this is
    // the very message the shell broadcasts when it creates a taskbar. It goes to all top-level
    // windows, not just the tray.
    ASSERT_TRUE(PostMessageW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0));
    ASSERT_TRUE(wait_until([] { return count_log(TRAY_ICON_RESTORED_LOG) == 1; }, std::chrono::seconds(10)));
    EXPECT_TRUE(icon_is_shown(tray));
}

// The tray window holds no work of its own: it answers the end of the session at once and
// without a box, whatever other windows hold (each of them answers for itself), and a
// called-off end leaves everything as it was.
TEST_F(TrayFixture, TheSessionEndIsAnsweredAtOnceAndItsEndIsLogged) {
    clear_log();
    add_tray_icon(tray);
    set_session_block_sink_for_testing([](HWND, const std::string*) {});
    // A failed ASSERT returns from the test at once, so the sink is taken out by a ScopeExit and
    // not by a last line that might not be reached.
    ScopeExit no_sink([] { set_session_block_sink_for_testing(nullptr); });
    HWND keeper = CreateWindowExW(WS_EX_TOOLWINDOW, L"STATIC", L"keeper", WS_POPUP | WS_VISIBLE, 0, 0, 40, 40, nullptr,
                                  nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_TRUE(keeper);
    ScopeExit gone([&] {
        // The work is forgotten before the window goes, because Windows can reuse a destroyed
        // window's handle and the entry would then stick to a stranger.
        forget_open_work(keeper);
        DestroyWindow(keeper);
    });
    // The work is noted under the keeper, not the tray. The same query must therefore get TRUE
    // from the tray and FALSE from the keeper below.
    note_open_work(keeper, WorkKind::EditorEdits, "1 screenshot editor tab with unsaved edits");

    // SendMessageW to a window of the same thread calls its procedure directly, so the answer and
    // the log line are there on return without a pump.
    EXPECT_EQ(SendMessageW(tray, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
    EXPECT_EQ(count_log("session end asked (log-off)"), 1u);
    EXPECT_EQ(answer_session_end_query(keeper, ENDSESSION_LOGOFF), FALSE);
    EXPECT_TRUE(boxes.empty());
    // FALSE in wParam says that the session does not end after all. The icon must still be there,
    // as the program goes on running.
    SendMessageW(tray, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF);
    EXPECT_EQ(count_log("session end called off"), 1u);
    EXPECT_TRUE(icon_is_shown(tray));

    // An end this process lived through, long enough ago that nothing of Windows' time is left
    // of it: the next end gets its own time again.
    note_session_end_began();
    // Waits until at most 1500 ms are left of the time that the call above started, so that the
    // check for more than 1500 ms further down can only pass if the new end started its own time.
    ASSERT_TRUE(wait_until([] { return session_end_time_left() <= std::chrono::milliseconds(1500); },
                           std::chrono::seconds(30)));
    EXPECT_EQ(SendMessageW(tray, WM_QUERYENDSESSION, 0, ENDSESSION_CLOSEAPP), TRUE);
    EXPECT_EQ(count_log("session end asked (an installer or update needs the program closed)"), 1u);
    // TRUE in wParam makes the end final, unlike the called-off one above: the icon goes and the
    // time left starts again.
    SendMessageW(tray, WM_ENDSESSION, TRUE, ENDSESSION_CLOSEAPP);
    EXPECT_EQ(count_log("session end: the program ends"), 1u) << log_text();
    EXPECT_GT(session_end_time_left(), std::chrono::milliseconds(1500));
    EXPECT_TRUE(boxes.empty());
    // The icon does not outlive the session.
    EXPECT_FALSE(icon_is_shown(tray));
}

// The tray's Quit asks once about the unsaved work of every window, No being the default
// (a running export keeps its own question, so its editor is left out of this one); a close
// that nobody can answer keeps the resident.
TEST_F(TrayFixture, AQuitAsksOnceAboutUnsavedWorkAndNoKeepsIt) {
    set_session_block_sink_for_testing([](HWND, const std::string*) {});
    ScopeExit no_sink([] { set_session_block_sink_for_testing(nullptr); });
    auto window = [] {
        return CreateWindowExW(WS_EX_TOOLWINDOW, L"STATIC", L"work", WS_POPUP, 0, 0, 40, 40, nullptr, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
    };
    // The answer is what the recorder gives if a box appears. In the rows that expect no box it
    // must not matter, which is why the first row holds IDNO and still quits, and the last holds
    // IDYES and still keeps the resident.
    struct Case {
        const char* name;
        bool with_work;
        QuitSource source;
        int answer;
        QuitStart want;
        std::size_t boxes;
    };
    const Case cases[] = {
        {"nothing unsaved", false, QuitSource::Menu, IDNO, QuitStart::Posted, 0},
        {"No keeps the work", true, QuitSource::Menu, IDNO, QuitStart::Kept, 1},
        {"Yes lets it go", true, QuitSource::Menu, IDYES, QuitStart::Posted, 1},
        {"a close nobody answers", true, QuitSource::Close, IDYES, QuitStart::Kept, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_log();
        add_tray_icon(tray);
        quit_seen = false;
        HWND editor = window(), video = window(), exporting = window();
        // Runs at the end of each pass, so no work noted for one case is still counted in the
        // next.
        ScopeExit gone([&] {
            for (HWND w : {editor, video, exporting}) {
                forget_open_work(w);
                DestroyWindow(w);
            }
        });
        if (c.with_work) {
            note_open_work(editor, WorkKind::EditorEdits, "2 screenshot editor tabs with unsaved edits");
            note_open_work(video, WorkKind::VideoEdits, "video edits that were not exported");
            // This window has edits and a running export. Its edits must be missing from the
            // question, so the expected text names the video edits of one window only.
            note_open_work(exporting, WorkKind::VideoEdits, "video edits that were not exported");
            note_open_work(exporting, WorkKind::Export, "a running video export");
        }
        // The recorder keeps its calls across the cases, so each case counts from here. The third
        // case, for example, starts with the box of the second already recorded.
        const std::size_t before = boxes.count();
        boxes.answer(c.answer);
        EXPECT_EQ(begin_resident_quit(tray, c.source), c.want);
        ASSERT_EQ(boxes.count() - before, c.boxes);
        if (c.boxes == 1) {
            EXPECT_EQ(boxes.at(before).text,
                      to_wide(quit_loses_work_question(
                          "2 screenshot editor tabs with unsaved edits and video edits that were not exported")));
            // The second button of a Yes/No box is No, so pressing Enter without reading keeps the
            // work.
            EXPECT_EQ(boxes.at(before).flags & MB_DEFBUTTON2, UINT(MB_DEFBUTTON2));
        }
        // A quit that was posted shows up only once the queue is pumped, so quit_seen is read
        // after this.
        pump();
        EXPECT_EQ(quit_seen, c.want == QuitStart::Posted);
        // Icon and quit go together: a kept resident must stay reachable through its icon, and one
        // that quits must not leave an icon behind.
        EXPECT_EQ(icon_is_shown(tray), c.want == QuitStart::Kept);
        if (c.source == QuitSource::Close) {
            EXPECT_EQ(count_log("resident quit refused: 2 screenshot editor tabs with unsaved edits and video edits "
                                "that were not exported would be lost"),
                      1u)
                << log_text();
        }
        // The flag belongs to the process, so it is put back to 0 for every case to start alike.
        QUIT_UNDER_WAY.store(0);
    }
}

TEST_F(TrayFixture, PostedCommandsSetThePendingByte) {
    // Values below 12 are parked as they are, even 7, which has no action. 12, 42 and 255 all
    // leave the byte at 255, so 12 and 42 test the upper bound from just outside and from further
    // away.
    for (WPARAM w : {0, 1, 2, 3, 4, 5, 6, 10, 11, 7, 42, 12, 255}) {
        shared.pending_command = TRAY_COMMAND_NONE;
        ASSERT_TRUE(PostMessageW(tray, WM_APP_TRAY_COMMAND, w, 0));
        pump();
        EXPECT_EQ(shared.pending_command, w < 12 ? w : 255u) << w;
    }
    shared.pending_command = TRAY_COMMAND_NONE;
    // The icon's callback message carries the mouse event in lParam. Releasing the left button
    // parks 0, the plain capture, while moving the mouse over the icon leaves the byte alone.
    PostMessageW(tray, WM_APP_TRAY_ICON, 0, WM_LBUTTONUP);
    pump();
    EXPECT_EQ(shared.pending_command, 0);
    shared.pending_command = TRAY_COMMAND_NONE;
    PostMessageW(tray, WM_APP_TRAY_ICON, 0, WM_MOUSEMOVE);
    pump();
    EXPECT_EQ(shared.pending_command, TRAY_COMMAND_NONE);
}

// The menu names the capture shortcut that is registered, not one config.json holds while it
// is not (saved by another process's Settings, or taken by another program).
TEST_F(TrayFixture, TheMenuNamesOnlyAShortcutThatIsRegistered) {
    reset_app_data();
    clear_config_cache_for_testing();
    // The config gets a shortcut that neither check below expects. If the menu read it from here,
    // Ctrl+Alt+E would show up in both.
    ASSERT_TRUE(update_config([](Config& c) { c.capture_hotkey = "Ctrl+Alt+E"; }));
    // The second item of the popup as shown, read from another thread while its loop runs.
    auto shown_item = [&] {
        std::wstring text;
        std::thread reader([&] {
            HWND popup = nullptr;
            // "#32768" is the window class Windows uses for popup menus. The search repeats
            // because the reader may start before the menu is open.
            wait_without_pumping([&] { return (popup = FindWindowW(L"#32768", nullptr)) != nullptr; },
                                 std::chrono::seconds(10));
            DWORD_PTR menu = 0;
            // The timeout keeps the reader from hanging for good if the menu's thread stops
            // answering. The handle that comes back can be used here because the menu belongs to
            // this process.
            if (popup && SendMessageTimeoutW(popup, MN_GETHMENU, 0, 0, SMTO_NORMAL, 5000, &menu) && menu) {
                wchar_t buf[128] = {};
                GetMenuStringW(reinterpret_cast<HMENU>(menu), 1, buf, 128, MF_BYPOSITION);
                text = buf;
            }
            // Posted even when no text could be read, since without Esc the menu would stay open
            // and pump() would not return. The menu's loop takes keys from the queue of the thread
            // that owns the tray.
            PostMessageW(tray, WM_KEYDOWN, VK_ESCAPE, 0);
        });
        PostMessageW(tray, WM_APP_TRAY_ICON, 0, WM_RBUTTONUP);
        pump();
        // The text is written by the reader, so it may be read only after the join. The pump after
        // it clears what the closing menu or a late Esc left in the queue.
        reader.join();
        pump();
        return text;
    };
    // Zero stands for no registered shortcut. The old value is kept and put back on every way out,
    // because the variable is shared by the whole process.
    const std::uint32_t before = REGISTERED_CAPTURE_SHORTCUT.exchange(0);
    ScopeExit restore([&] { REGISTERED_CAPTURE_SHORTCUT.store(before); });
    EXPECT_EQ(shown_item(), L"Capture active window");
    // The modifiers sit in the upper 16 bits and the virtual key in the lower ones: MOD_CONTROL is
    // 2 and 'K' is 0x4B, which makes 0x2004B.
    REGISTERED_CAPTURE_SHORTCUT.store(MOD_CONTROL << 16 | 'K');
    EXPECT_EQ(shown_item(), L"Capture active window\tCtrl+K");
}

// Right-click on the icon, then keys queued for the menu's own loop: each item
// chosen from the real popup menu parks its command.
TEST_F(TrayFixture, EveryMenuItemChosenFromThePopupParksItsCommand) {
    reset_app_data();
    clear_config_cache_for_testing();
    shared.update_offer = UpdateOffer{"4.5.6", "https://example.invalid/setup.exe"};
    std::vector<TrayMenuItem> entries;
    // The separators are left out because the Down key skips them, so an index in entries equals
    // the number of rows the keys have to pass. Eleven rows with an offer, less two separators,
    // make nine.
    for (const auto& item : tray_menu_items(load_config(), shared.update_offer, false))
        if (item.id) entries.push_back(item);
    ASSERT_EQ(entries.size(), 9u);
    // A chosen item is not a line on standard error (it once printed "tray: command 106").
    StderrCapture err;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        shared.pending_command = TRAY_COMMAND_NONE;
        // The order of posting matters: the right click opens the menu, whose own loop then takes
        // the keys queued behind it.
        PostMessageW(tray, WM_APP_TRAY_ICON, 0, WM_RBUTTONUP);
        // The first Down selects the first row, so entry k needs k + 1 presses. For k = 2 that is
        // three presses and the third entry.
        for (std::size_t i = 0; i <= k; ++i) PostMessageW(tray, WM_KEYDOWN, VK_DOWN, 0);
        PostMessageW(tray, WM_KEYDOWN, VK_RETURN, 0);
        auto expected = tray_command_for_menu_id(entries[k].id);
        ASSERT_TRUE(expected);
        EXPECT_TRUE(wait_until([&] {
            pump();
            return shared.pending_command == static_cast<std::uint8_t>(*expected);
        }, std::chrono::seconds(10)))
            << entries[k].text;
    }
    // Esc dismisses the menu: nothing is parked.
    shared.pending_command = TRAY_COMMAND_NONE;
    PostMessageW(tray, WM_APP_TRAY_ICON, 0, WM_RBUTTONUP);
    PostMessageW(tray, WM_KEYDOWN, VK_ESCAPE, 0);
    // The menu loop posts WM_NULL to the tray when it is done; wait for the queue to run dry.
    EXPECT_TRUE(wait_until([&] {
        MSG msg;
        // Looks before it pumps, without removing anything. The wait ends only on a pass that
        // found nothing queued for the tray at its start, so a message posted during one pump gets
        // another round.
        bool queued = PeekMessageW(&msg, tray, 0, 0, PM_NOREMOVE);
        pump();
        return !queued;
    }, std::chrono::seconds(10)));
    EXPECT_EQ(shared.pending_command, TRAY_COMMAND_NONE);
    EXPECT_EQ(err.finish(), "");
    reset_app_data();
}

TEST_F(TrayFixture, UpdateOffersAreStoredAndAnnouncedOnce) {
    // Parks a notice with the tray's current generation and posts the message that makes the
    // window collect it. The generation is read on each call, since closing the window raises it.
    auto park = [&](const char* version, const char* url) {
        UpdateNotice n{{version, url}, 0, tray, update_notices().generation(tray)};
        return update_notices().park_and_post(n, WM_APP_UPDATE_AVAILABLE);
    };
    ASSERT_TRUE(park("2.0.0", "https://a"));
    pump();
    ASSERT_TRUE(shared.update_offer);
    EXPECT_EQ(shared.update_offer->version, "2.0.0");
    // The same version with another address replaces the stored address but shows no second
    // balloon, so the count below stays at 1.
    ASSERT_TRUE(park("2.0.0", "https://b"));
    pump();
    EXPECT_EQ(shared.update_offer->download_url, "https://b");
    ASSERT_EQ(g_balloons.size(), 1u);
    EXPECT_EQ(g_balloons[0].first, "Quillcast update available");
    // An id that matches nothing is ignored.
    PostMessageW(tray, WM_APP_UPDATE_AVAILABLE, 0, 12345);
    pump();
    EXPECT_EQ(g_balloons.size(), 1u);

    // The empty second field means that nothing went wrong. The failure further down uses the same
    // type with a cause in that field and another message.
    InstallNotice in{"2.0.0", {}, 0, tray, install_notices().generation(tray)};
    ASSERT_TRUE(install_notices().park_and_post(in, WM_APP_UPDATE_INSTALLING));
    pump();
    ASSERT_EQ(g_balloons.size(), 2u);
    EXPECT_EQ(g_balloons[1],
              (std::pair<std::string, std::string>{"Quillcast is updating",
                                                   "Installing version 2.0.0. Quillcast will restart on its own."}));

    // A staging that failed is told with the version and the cause.
    InstallNotice failed{"2.0.0", "download returned HTTP 404", 0, tray, install_notices().generation(tray)};
    ASSERT_TRUE(install_notices().park_and_post(failed, WM_APP_UPDATE_FAILED));
    pump();
    ASSERT_EQ(g_balloons.size(), 3u);
    EXPECT_EQ(g_balloons[2], (std::pair<std::string, std::string>{
                                 "Quillcast update failed",
                                 "Version 2.0.0 could not be downloaded and checked: download returned HTTP 404. "
                                 "Quillcast will try again later."}));
    // The flag decides what the user is told to expect: with true the program fetches the update
    // itself, with false the user has to start the download from the menu.
    EXPECT_EQ(update_offer_balloon_text("3.1", true), "Version 3.1 is downloading in the background.");
    EXPECT_EQ(update_offer_balloon_text("3.1", false), "Version 3.1 is ready. Right-click Quillcast to download.");
}

TEST_F(TrayFixture, CloseDropsNoticesBumpsGenerationAndQuits) {
    // Read before the close, so that the check below can demand a rise of exactly one.
    std::uint64_t gen = update_notices().generation(tray);
    UpdateNotice n{{"9.9.9", "https://x"}, 0, tray, gen};
    auto id = update_notices().park(n);
    ASSERT_TRUE(id);
    SendMessageW(tray, WM_CLOSE, 0, 0);
    EXPECT_EQ(update_notices().generation(tray), gen + 1);
    // The id was valid and the window is the right one, so take() can come back empty only because
    // closing dropped the notice.
    EXPECT_FALSE(update_notices().take(*id, tray));
    EXPECT_TRUE(IsWindow(tray));  // destroyed only after the loop
    pump();
    EXPECT_TRUE(quit_seen);
}

// ---- commands carried out by the loop ----

TEST_F(TrayFixture, EveryCommandReachesItsAction) {
    reset_app_data();
    clear_config_cache_for_testing();
    // The log is not emptied here and may hold lines from earlier tests, so the dispatcher runs
    // are counted from this baseline.
    std::size_t dispatches = count_log("capture dispatcher run after_delay=false");
    auto step = run_tray_command(0, shared, tray);
    EXPECT_TRUE(step.shown);
    EXPECT_EQ(count_log("capture dispatcher run after_delay=false"), dispatches + 1);

    // 1 without a usable remembered window.
    shared.remembered_window = tray;  // this process's own window does not count
    step = run_tray_command(1, shared, tray);
    ASSERT_FALSE(step.shown);
    EXPECT_EQ(step.shown.error().text(), "No active app window to capture");
    // 1 with another process's window.
    HWND other = GetShellWindow() ? GetShellWindow() : GetDesktopWindow();
    DWORD other_pid = 0;
    GetWindowThreadProcessId(other, &other_pid);
    if (other_pid && other_pid != GetCurrentProcessId()) {
        shared.remembered_window = other;
        EXPECT_TRUE(run_tray_command(1, shared, tray).shown);
        EXPECT_EQ(count_log("capture app window requested"), 1u);
    }

    // 2 counts the configured delay down, then runs the dispatcher.
    ASSERT_TRUE(update_config([](Config& c) { c.capture_delay_secs = 3; }));
    step = run_tray_command(2, shared, tray);
    EXPECT_TRUE(step.shown);
    EXPECT_FALSE(step.fatal);
    // Two runs above the baseline: one from command 0 and one from this delayed capture, which
    // logs the same line once its countdown is over.
    EXPECT_EQ(count_log("capture dispatcher run after_delay=false"), dispatches + 2);

    EXPECT_TRUE(run_tray_command(3, shared, tray).shown);
    EXPECT_TRUE(run_tray_command(4, shared, tray).shown);
    // Commands 3 and 4 each start one shell launch, and the captures before them none, so index 0
    // is the captures folder and index 1 the videos folder.
    ASSERT_EQ(shell.count(), 2u);
    EXPECT_EQ(fs::path(shell.at(0).file), captures_dir(load_config()));
    EXPECT_EQ(fs::path(shell.at(1).file), videos_dir(load_config()));

    EXPECT_TRUE(run_tray_command(5, shared, tray).shown);
    EXPECT_TRUE(is_window_of_class(SETTINGS_HWND.load(), SETTINGS_WINDOW_CLASS));
    DestroyWindow(SETTINGS_HWND.load());

    // A menu can be older than the offer it shows, so the install command without an offer must
    // succeed and do nothing.
    shared.update_offer.reset();
    step = run_tray_command(6, shared, tray);
    EXPECT_TRUE(step.shown);
    EXPECT_FALSE(step.fatal);
    EXPECT_EQ(shell.count(), 2u);  // no offer: nothing
    // Nothing is staged for this version, so the command hands the address to the shell instead of
    // running an installer.
    shared.update_offer = UpdateOffer{"7.0.0-test", "https://example.invalid/QuillcastSetup.exe"};
    EXPECT_FALSE(run_tray_command(6, shared, tray).fatal);
    ASSERT_EQ(shell.count(), 3u);
    EXPECT_EQ(shell.at(2).file, L"https://example.invalid/QuillcastSetup.exe");

    EXPECT_TRUE(run_tray_command(11, shared, tray).shown);
    HWND history = HISTORY_WINDOW.load();
    EXPECT_TRUE(is_window_of_class(history, "quillcast_history"));
    if (history) DestroyWindow(history);
    // Bytes without an action must be neither an error nor fatal, as the window parks some of
    // them, 7 for instance, just as they come.
    for (std::uint8_t none : {7, 8, 9, 12, 255}) {
        step = run_tray_command(none, shared, tray);
        EXPECT_TRUE(step.shown);
        EXPECT_FALSE(step.fatal);
    }

    // Quitting is not reported as fatal. The command only starts the quit, and the loop learns of
    // it from the WM_QUIT that the pump below finds.
    step = run_tray_command(10, shared, tray);
    EXPECT_TRUE(step.shown);
    EXPECT_FALSE(step.fatal);
    EXPECT_EQ(count_log("resident quit requested"), 1u);
    pump();
    EXPECT_TRUE(quit_seen);
    EXPECT_TRUE(boxes.empty());
    reset_app_data();
}

// A launch check from the revocation cache finds nothing there (offline).
static LONG WINAPI offline_revocation_cache(HWND window, GUID* action, void* raw) {
    auto* data = static_cast<WINTRUST_DATA*>(raw);
    // Only a verification limited to the cache is made to fail. Other calls, such as the one that
    // closes the state of an earlier verification, go to the real function so that its data is
    // released.
    if (data->dwStateAction == WTD_STATEACTION_VERIFY && (data->dwProvFlags & WTD_CACHE_ONLY_URL_RETRIEVAL))
        return CERT_E_REVOCATION_FAILURE;
    return WinVerifyTrust(window, action, raw);
}

TEST_F(TrayFixture, InstallingOfflineSaysTryLaterAndTheResidentGoesOn) {
    set_trust_call_for_testing(offline_revocation_cache);
    ScopeExit restore([] { set_trust_call_for_testing(nullptr); });
    const fs::path staged = *staged_installer_path("7.0.2-test");
    // A file at the staged path makes command 6 take the install route, so no address is opened
    // and the shell recorder stays empty.
    write_text(staged, "MZ staged earlier");
    ScopeExit remove([&] { remove_file_quietly(staged); });
    shared.update_offer = UpdateOffer{"7.0.2-test", "https://example.invalid/QuillcastSetup.exe"};
    const LoopStep step = run_tray_command(6, shared, tray);
    // The text after << is evaluated only when the check fails, so the empty fatal is not
    // dereferenced on a pass.
    EXPECT_FALSE(step.fatal) << step.fatal->text();
    EXPECT_TRUE(step.shown);
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(shell.empty());
    ASSERT_EQ(g_balloons.size(), 2u);  // "updating", then the offline notice
    EXPECT_EQ(g_balloons[1].first, "Update not installed yet");
    EXPECT_NE(g_balloons[1].second.find("Try again later."), std::string::npos) << g_balloons[1].second;
    // The staged file must survive the failed check, so that a later try can use it without
    // another download.
    EXPECT_TRUE(fs::exists(staged));
}

TEST_F(TrayFixture, QuitWithARecordingFinishingShowsTheBoxThenQuits) {
    // One recording is pending, so the quit has to wait. The fixture sets the count to 0 while the
    // box is up, which lets the quit go on afterwards.
    PENDING_RECORDING_FINALIZATIONS.store(1);
    auto step = run_tray_command(10, shared, tray);
    EXPECT_FALSE(step.fatal);
    ASSERT_EQ(boxes.count(), 1u);
    EXPECT_EQ(boxes.at(0).text, L"A recording is still finishing. Quillcast will quit when it is done.");
    EXPECT_EQ(boxes.at(0).caption, L"Quillcast");
    pump();
    EXPECT_TRUE(quit_seen);
    PENDING_RECORDING_FINALIZATIONS.store(0);
}

// A message queue that fails once after one message, and would then say quit.
int g_fetches = 0;
// Follows the contract of GetMessageW: TRUE for a message, 0 for quit and -1 for an error. A loop
// that tests only for non-zero would take -1 for a message and fetch a third time.
BOOL failing_queue(MSG* msg) {
    ++g_fetches;
    *msg = MSG{};
    if (g_fetches == 1) {
        msg->message = WM_NULL;
        return TRUE;
    }
    if (g_fetches == 2) {
        // Set just before returning, as the loop reads the last error to build its own; the test
        // expects this code in the result.
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }
    return 0;
}

TEST_F(TrayFixture, MainLoopEndsWithTheErrorWhenNoMessageCanBeHad) {
    g_fetches = 0;
    auto r = run_main_loop(tray, shared, failing_queue);
    ASSERT_FALSE(r);
    // Exactly two fetches: the loop went on after the good message and stopped at the first
    // failure, without reaching the quit that a third fetch would have given.
    EXPECT_EQ(g_fetches, 2);
    EXPECT_TRUE(r.error().has_context("get the next message")) << r.error().text();
    EXPECT_EQ(r.error().code, std::uint32_t(ERROR_INVALID_WINDOW_HANDLE));
}

TEST(PendingFinalizations, WaitEndsWhenZeroOrTimesOutAndKeepsWmClose) {
    PENDING_RECORDING_FINALIZATIONS.store(0);
    EXPECT_TRUE(wait_for_pending_finalizations(100));
    PENDING_RECORDING_FINALIZATIONS.store(1);
    HWND w = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(w);
    PostMessageW(w, WM_CLOSE, 0, 0);
    // The count stays at 1, so the wait uses up its 200 ms and reports false. The WM_CLOSE posted
    // before it must not be swallowed or delivered meanwhile, or a close requested during the wait
    // would be lost.
    EXPECT_FALSE(wait_for_pending_finalizations(200));
    MSG msg;
    // The filter runs from WM_CLOSE to WM_CLOSE on this window alone, so no other queued message
    // can make the check pass.
    EXPECT_TRUE(PeekMessageW(&msg, w, WM_CLOSE, WM_CLOSE, PM_REMOVE));  // still queued
    PENDING_RECORDING_FINALIZATIONS.store(0);
    DestroyWindow(w);
}

}  // namespace
