// The resident's hidden tray window: notification icon, menu, balloons, the
// remembered foreground window, and the pending command it parks for the main loop.
#pragma once

#include "config.h"
#include "update.h"

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc {

inline constexpr UINT WM_APP_TRAY_ICON = WM_APP + 1;
inline constexpr UINT WM_APP_TRAY_COMMAND = WM_APP + 3;
// From a Settings window of another process, after it saved a change: the resident applies
// what only it can (its shortcut, PrintScreen, the usage consent) and answers with
// WM_APP_RESIDENT_KEYS to that window (wParam), when it is a Settings window.
inline constexpr UINT WM_APP_SETTINGS_SAVED = WM_APP + 6;
// Sent to the resident's tray: answers with its keys' state at once (below), changing nothing.
inline constexpr UINT WM_APP_RESIDENT_KEYS_QUERY = WM_APP + 7;
// The resident's answer to a Settings window: wParam = its keys' state (below).
inline constexpr UINT WM_APP_RESIDENT_KEYS = WM_APP + 8;
// The keys' state bits; ANSWERED tells an answer from a failed send's 0.
inline constexpr std::uint32_t RESIDENT_KEYS_ANSWERED = 0x100;
inline constexpr std::uint32_t RESIDENT_PRTSCN_HELD = 0x1;
inline constexpr std::uint32_t RESIDENT_SHORTCUT_IN_USE = 0x2;
// This process's keys' state in those bits.
[[nodiscard]] std::uint32_t resident_keys_state() noexcept;
inline constexpr UINT_PTR TRAY_TIMER_ID = 1;
inline constexpr UINT TRAY_TIMER_MS = 250;
inline constexpr UINT TRAY_ICON_ID = 1;
inline constexpr std::string_view TRAY_WINDOW_CLASS = "quillcast_tray";
inline constexpr std::string_view TRAY_TIP = "Quillcast \u2014 PrtScn to capture";

enum class TrayCommand : std::uint8_t {
    Capture = 0,
    CaptureActiveWindow = 1,
    CaptureAfterDelay = 2,
    OpenCapturesFolder = 3,
    OpenVideosFolder = 4,
    OpenSettings = 5,
    InstallUpdate = 6,
    Quit = 10,
    OpenHistory = 11,
};
inline constexpr std::uint8_t TRAY_COMMAND_NONE = 255;

// A capture hotkey pressed while the tray menu was open: it closed the menu, and the main loop
// acts on it as soon as the menu is gone.
struct ParkedHotkey {
    WPARAM id = 0;
    LPARAM chord = 0;
    friend bool operator==(const ParkedHotkey&, const ParkedHotkey&) = default;
};

// Shared by main and the tray window, on the main thread only.
struct TrayShared {
    std::optional<HWND> remembered_window;
    std::optional<UpdateOffer> update_offer;
    std::uint8_t pending_command = TRAY_COMMAND_NONE;
    // In arrival order, for the main loop to act on once it runs again.
    std::vector<ParkedHotkey> parked_hotkeys;
    // The tray menu is open (its own loop runs).
    bool menu_open = false;
    // The resident's own tray: the end of the session ends the process once the work is kept.
    bool ends_process_at_session_end = false;
    // Another process's Settings saved a change: the main loop applies it and answers this window.
    bool settings_saved_elsewhere = false;
    HWND settings_answer_to = nullptr;
};

// One entry of the tray menu; id 0 is a separator.
struct TrayMenuItem {
    UINT id = 0;
    std::string text;
    friend bool operator==(const TrayMenuItem&, const TrayMenuItem&) = default;
};

// The menu in order, from the configuration, the stored offer and whether its
// staged installer exists.
[[nodiscard]] std::vector<TrayMenuItem> tray_menu_items(const Config& config, const std::optional<UpdateOffer>& offer,
                                                        bool installer_staged);
// The command a menu id posts; none for 0, a dismissed menu, or an id outside the table.
[[nodiscard]] std::optional<TrayCommand> tray_command_for_menu_id(UINT id) noexcept;
// The pending byte a WM_APP_TRAY_COMMAND wParam stores (12 and above mean none).
[[nodiscard]] std::uint8_t tray_pending_from_wparam(WPARAM wparam) noexcept;
// The balloon texts for an update offer.
[[nodiscard]] std::string update_offer_balloon_text(std::string_view version, bool downloading);
[[nodiscard]] std::string install_notice_balloon_text(std::string_view version);
// The balloon when an offered version could not be downloaded or checked, with the cause.
[[nodiscard]] std::string update_failed_balloon_text(std::string_view version, std::string_view cause);

// Registers the class (result ignored) and creates the hidden window; `shared` must outlive it.
[[nodiscard]] Result<HWND> create_tray_window(TrayShared* shared);
// The line logged when the icon is added again after the taskbar was re-created.
inline constexpr std::string_view TRAY_ICON_RESTORED_LOG = "tray icon added again after the taskbar was re-created";

// Adds notification icon 1 with the app icon and tip (result ignored) and starts the 250 ms timer.
void add_tray_icon(HWND tray);
// A balloon on icon 1 (title cut to 63, text to 255 UTF-16 units).
void show_tray_notification(HWND tray, std::string_view title, std::string_view text);
// Stops the timer and deletes icon 1; the window stays.
void delete_tray_icon(HWND tray);
// Stops the timer, deletes icon 1 and destroys the window.
BOOL remove_tray_icon(HWND tray);

inline constexpr std::string_view RECORDING_FINISHING_TEXT =
    "A recording is still finishing. Quillcast will quit when it is done.";

// The one question a Quit asks when it would lose unsaved work (`lost` names it).
[[nodiscard]] std::string quit_loses_work_question(std::string_view lost);

// Where a quit was asked for: the tray's Quit (which tells about a recording still being
// finished before it waits) or a WM_CLOSE to the tray window (`--quit`, the system).
enum class QuitSource : std::uint8_t { Menu, Close };
enum class QuitStart : std::uint8_t {
    Posted,        // the quit is posted (or already was)
    Kept,          // the user kept work that quitting would have lost: the resident stays
    RecorderBusy,  // from the menu: recordings were still being finished after the wait
};
// The resident's one way to quit, whoever asked: unsaved work is asked about once from the
// menu (and keeps the resident on a close nobody can answer), a running export asks its own
// question, recordings still being finished
// are waited for, the tray icon goes and WM_QUIT is posted; every nested loop then ends
// and passes it on, so an open picker closes with its capture kept.
[[nodiscard]] QuitStart begin_resident_quit(HWND tray, QuitSource source);

// Remembers the foreground application window when there is one.
void remember_foreground_window(TrayShared& shared);

// Test seam: receives every balloon instead of the shell (nullptr restores it).
using TrayNotificationSink = void (*)(HWND tray, const std::string& title, const std::string& text);
void set_tray_notification_sink_for_testing(TrayNotificationSink sink) noexcept;

}  // namespace qc
