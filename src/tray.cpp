#include "tray.h"

#include "completion.h"
#include "diag.h"
#include "hotkeys.h"
#include "icon.h"
#include "modal_loop.h"
#include "open_work.h"
#include "record.h"
#include "record_pill.h"
#include "session_end.h"
#include "text.h"
#include "theme.h"
#include "window.h"

#include <shellapi.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cwchar>
#include <atomic>
#include <memory>

namespace qc {
namespace {

std::atomic<TrayNotificationSink> NOTIFICATION_SINK{nullptr};
// The notification icon's picture, owned here from NIM_ADD until the icon is removed.
UniqueIcon TRAY_ICON;

// Menu ids 101..115 by id - 101; 255 marks an id that posts nothing.
constexpr std::array<std::uint8_t, 15> MENU_COMMANDS = {
    0,    // 101 Capture
    1,    // 102 Capture active window
    3,    // 103 Open captures folder
    255,  // 104
    255,  // 105
    10,   // 106 Quit
    5,    // 107 Settings
    6,    // 108 Update
    255,  // 109
    255,  // 110
    255,  // 111
    255,  // 112
    4,    // 113 Open videos folder
    2,    // 114 Capture after delay
    11,   // 115 History
};

// What the tray window owns: a link to the state its creator keeps.
struct TrayWindow {
    TrayShared* shared = nullptr;
};

TrayShared* shared_of(HWND hwnd) {
    const TrayWindow* w = window_state<TrayWindow>(hwnd);
    return w ? w->shared : nullptr;
}

void copy_truncated(wchar_t* dest, std::size_t capacity, std::string_view text) {
    std::wstring w = to_wide(text);
    std::size_t n = std::min(w.size(), capacity - 1);
    // Never leave half of a surrogate pair at the cut.
    if (n > 0 && n < w.size() && w[n - 1] >= 0xD800 && w[n - 1] <= 0xDBFF) --n;
    std::copy_n(w.data(), n, dest);
    dest[n] = L'\0';
}

void show_menu(HWND hwnd, TrayShared& shared) {
    remember_foreground_window(shared);
    apply_app_theme_mode();
    Config config = load_config();
    // The menu names the shortcut that is registered, not one config.json holds that is not.
    config.capture_hotkey = format_shortcut(registered_capture_shortcut());
    const bool staged = shared.update_offer && staged_installer_for(shared.update_offer->version);
    const UniqueMenu menu(CreatePopupMenu());
    if (!menu) return;
    for (const TrayMenuItem& item : tray_menu_items(config, shared.update_offer, staged)) {
        if (item.id == 0) AppendMenuW(menu.get(), MF_SEPARATOR, 0, nullptr);
        else AppendMenuW(menu.get(), MF_STRING, item.id, to_wide(item.text).c_str());
    }
    POINT pt{};
    GetCursorPos(&pt);
    SetForegroundWindow(hwnd);
    shared.menu_open = true;
    UINT id = static_cast<UINT>(
        TrackPopupMenu(menu.get(), TPM_RETURNCMD | TPM_NONOTIFY | TPM_BOTTOMALIGN, pt.x, pt.y, 0, hwnd, nullptr));
    shared.menu_open = false;
    PostMessageW(hwnd, WM_NULL, 0, 0);
    if (auto cmd = tray_command_for_menu_id(id))
        PostMessageW(hwnd, WM_APP_TRAY_COMMAND, static_cast<WPARAM>(*cmd), 0);
}

void on_update_available(HWND hwnd, LPARAM id) {
    auto notice = update_notices().take(static_cast<std::uint64_t>(id), hwnd);
    if (!notice) return;
    TrayShared* shared = shared_of(hwnd);
    if (!shared) return;
    bool repeated = shared->update_offer && shared->update_offer->version == notice->offer.version;
    shared->update_offer = notice->offer;
    if (repeated) return;
    auto config = load_config_strict();
    bool downloading = config && config->auto_update;
    show_tray_notification(hwnd, "Quillcast update available",
                           update_offer_balloon_text(notice->offer.version, downloading));
}

void on_update_installing(HWND hwnd, LPARAM id) {
    auto notice = install_notices().take(static_cast<std::uint64_t>(id), hwnd);
    if (!notice) return;
    show_tray_notification(hwnd, "Quillcast is updating", install_notice_balloon_text(notice->version));
}

void on_update_failed(HWND hwnd, LPARAM id) {
    auto notice = install_notices().take(static_cast<std::uint64_t>(id), hwnd);
    if (!notice) return;
    show_tray_notification(hwnd, "Quillcast update failed", update_failed_balloon_text(notice->version, notice->failure));
}

}  // namespace

std::vector<TrayMenuItem> tray_menu_items(const Config& config, const std::optional<UpdateOffer>& offer,
                                          bool installer_staged) {
    std::optional<Shortcut> shortcut = parse_capture_hotkey_setting(config.capture_hotkey);
    std::vector<TrayMenuItem> items;
    items.push_back({101, "Capture\tPrtScn"});
    items.push_back({102, shortcut ? "Capture active window\t" + format_shortcut(shortcut) : "Capture active window"});
    items.push_back({114, fill("Capture after {} seconds", config.capture_delay_secs)});
    items.push_back({103, "Open captures folder"});
    items.push_back({113, "Open videos folder"});
    items.push_back({115, "History\u2026"});
    if (offer) {
        // The version comes from the update service: one short line whatever it holds.
        const std::string version = server_text(offer->version, 64);
        items.push_back({108, installer_staged ? fill("Install update v{} now", version)
                                               : fill("Download update v{} in the browser\u2026", version)});
    }
    items.push_back({0, {}});
    items.push_back({107, "Settings\u2026"});
    items.push_back({0, {}});
    items.push_back({106, "Quit Quillcast"});
    return items;
}

std::optional<TrayCommand> tray_command_for_menu_id(UINT id) noexcept {
    if (id < 101 || id > 115) return std::nullopt;
    std::uint8_t cmd = MENU_COMMANDS[id - 101];
    if (cmd == 255) return std::nullopt;
    return static_cast<TrayCommand>(cmd);
}

std::uint8_t tray_pending_from_wparam(WPARAM wparam) noexcept {
    return wparam < 12 ? static_cast<std::uint8_t>(wparam) : TRAY_COMMAND_NONE;
}

std::string update_offer_balloon_text(std::string_view version, bool downloading) {
    const std::string shown = server_text(version, 64);
    return downloading ? fill("Version {} is downloading in the background.", shown)
                       : fill("Version {} is ready. Right-click Quillcast to download.", shown);
}

std::string update_failed_balloon_text(std::string_view version, std::string_view cause) {
    return fill("Version {} could not be downloaded and checked: {}. Quillcast will try again later.",
                server_text(version, 64), server_text(cause, 120));
}

std::string install_notice_balloon_text(std::string_view version) {
    return fill("Installing version {}. Quillcast will restart on its own.", server_text(version, 64));
}

void remember_foreground_window(TrayShared& shared) {
    if (auto w = foreground_app_window()) shared.remembered_window = *w;
}

namespace {

// Posts the quit: the notices addressed to the window are dropped (later ones are
// ignored), the icon goes, and every loop on the way out passes WM_QUIT on.
void quit_now(HWND tray) {
    update_notices().forget_owner(tray);
    install_notices().forget_owner(tray);
    delete_tray_icon(tray);
    pass_quit_on(0);
}

}  // namespace

std::string quit_loses_work_question(std::string_view lost) {
    return fill("Quitting now loses {}.\n\nQuit Quillcast anyway?", lost);
}

namespace {

// What a quit would lose besides a running export, which its own editor asks about.
std::vector<OpenWork> work_a_quit_loses() {
    std::vector<OpenWork> all = open_work();
    std::vector<OpenWork> lost;
    for (const OpenWork& w : all) {
        if (!work_keeps_session(w.kind)) continue;
        const bool exporting = std::any_of(all.begin(), all.end(), [&](const OpenWork& o) {
            return o.owner == w.owner && o.kind == WorkKind::Export;
        });
        if (!exporting) lost.push_back(w);
    }
    return lost;
}

}  // namespace

QuitStart begin_resident_quit(HWND tray, QuitSource source) {
    diag_log("resident quit requested");
    const std::vector<OpenWork> lost = work_a_quit_loses();
    if (!lost.empty() && source == QuitSource::Close) {
        // Nobody is there to answer here (the last step of --quit): the work and the resident stay.
        diag_log("resident quit refused: " + open_work_list(lost) + " would be lost");
        return QuitStart::Kept;
    }
    if (!thread_windows_let_quit()) {
        diag_log("resident quit cancelled: the user kept work that is still running");
        return QuitStart::Kept;
    }
    if (!lost.empty()) {
        const std::string list = open_work_list(lost);
        if (show_message_box(tray, quit_loses_work_question(list), "Quillcast",
                             MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2 | MB_SETFOREGROUND) != IDYES) {
            diag_log("resident quit cancelled: the user keeps " + list);
            return QuitStart::Kept;
        }
        diag_log("resident quit: the user lets go of " + list);
    }
    if (PENDING_RECORDING_FINALIZATIONS.load() != 0) {
        if (source == QuitSource::Menu)
            show_message_box(tray, RECORDING_FINISHING_TEXT, "Quillcast", MB_ICONINFORMATION | MB_SETFOREGROUND | MB_TOPMOST);
        if (!wait_for_pending_finalizations()) {
            if (source == QuitSource::Menu) return QuitStart::RecorderBusy;
            diag_log("quit before a recording was finalised; its partial file is left for the next start");
        }
    }
    quit_now(tray);
    return QuitStart::Posted;
}

namespace {

// Windows gives a program about five seconds to answer at the end of the session before it
// shows its own screen: a recording's file is waited for a little less.
constexpr std::chrono::milliseconds SESSION_END_WAIT{4000};

// The session is asked to end: answered at once, never after a question. Each window of the
// program answers for the work it holds; the tray holds none, and a recording goes on until
// the end is certain.
BOOL on_query_end_session(HWND tray, LPARAM flags) {
    diag_log(fill("session end asked ({})", session_end_kind(flags)));
    forget_session_end_began();
    return answer_session_end_query(tray, flags);
}

// The program's windows still open on this thread (the tray window left out).
std::vector<std::string> open_program_windows(HWND tray) {
    std::vector<std::string> names;
    for (HWND w : current_thread_windows()) {
        if (w == tray || !IsWindowVisible(w)) continue;
        std::string name = window_class_name(w);
        if (name.starts_with("quillcast_")) names.push_back(std::move(name));
    }
    return names;
}

// The resident's end at the end of the session, once the work is kept: the key and the
// shortcut are let go and the background saves are given a moment. The process is ended here
// rather than through the main loop, which may be a nested one and whose way out waits far
// longer than Windows allows.
[[noreturn]] void end_process_for_session_end() {
    UnregisterHotKey(HOTKEY_WINDOW.load(), HOTKEY_ID_ACTIVE_WINDOW);
    UnregisterHotKey(HOTKEY_WINDOW.load(), HOTKEY_ID_PRTSCN);
    // Background saves (a capture being written, a tall scrolling capture or a desktop of
    // several 4K monitors among them) get what is left of the time Windows gives.
    (void)finish_jobs_at_exit(session_end_time_left());
    std::fflush(stdout);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 0);
    ExitProcess(0);
}

// The session ends (or its end was called off): whatever can still be finished is, and the
// log says what the end cut short. The resident then ends: Windows requires it when the end
// is certain, and an installer's close waits for it.
void on_end_session(HWND tray, bool ending, LPARAM flags) {
    if (!ending) {
        diag_log("session end called off");
        return;
    }
    note_session_end_began();
    const TrayShared* shared = shared_of(tray);
    const bool end_process = shared && shared->ends_process_at_session_end;
    // The program's other windows keep their work first: Windows may come to them after the
    // tray, when the process is gone.
    if (end_process)
        for (HWND w : current_thread_windows())
            if (w != tray && IsWindow(w)) SendMessageW(w, WM_ENDSESSION, TRUE, flags);
    std::vector<std::string> ended;
    // Asked to end without the question (a forced end): the recording stops now.
    if (auto stopped = stop_recording_for_session_end(SESSION_END_WAIT)) {
        ended.push_back(*stopped);
    } else if (PENDING_RECORDING_FINALIZATIONS.load() != 0 &&
               !wait_for_pending_finalizations(static_cast<std::uint32_t>(SESSION_END_WAIT.count()))) {
        ended.push_back("a recording still being finished (what it holds is recovered at the next start)");
    }
    for (std::string& name : open_program_windows(tray)) ended.push_back("window " + name);
    std::string line = "session end: the program ends";
    for (std::size_t i = 0; i < ended.size(); ++i) line += (i == 0 ? "; ended: " : ", ") + ended[i];
    diag_log(line);
    update_notices().forget_owner(tray);
    install_notices().forget_owner(tray);
    delete_tray_icon(tray);
    if (end_process) end_after_session_end_messages([] { end_process_for_session_end(); });
}

// Explorer broadcasts it when it has made the taskbar anew (after a crash or a restart):
// every icon it showed is gone.
UINT taskbar_created_message() {
    static const UINT message = RegisterWindowMessageW(L"TaskbarCreated");
    return message;
}

// Why a shortcut that a loop other than the main loop dispatched is dropped: a recording runs
// its own loop until it is stopped; otherwise a message box or a window being dragged does.
std::string dropped_shortcut_line() {
    if (find_window_by_class(to_utf8(RECORDING_PILL_CLASS), std::uint32_t(GetCurrentProcessId())))
        return "shortcut dropped: a recording is running; stop it first (Ctrl+Shift+S or the pill's Stop button)";
    return "shortcut dropped: a message box or a dragged window of Quillcast was in front";
}

LRESULT tray_message(HWND hwnd, TrayWindow&, UINT msg, WPARAM wparam, LPARAM lparam) {
    if (msg == taskbar_created_message() && msg != 0) {
        add_tray_icon(hwnd);
        diag_log(std::string(TRAY_ICON_RESTORED_LOG));
        return 0;
    }
    switch (msg) {
    case WM_APP_SETTINGS_SAVED:
        if (TrayShared* shared = shared_of(hwnd)) {
            shared->settings_saved_elsewhere = true;
            shared->settings_answer_to = reinterpret_cast<HWND>(wparam);
        }
        return 0;
    case WM_APP_RESIDENT_KEYS_QUERY:
        return resident_keys_state();
    case WM_QUERYENDSESSION:
        return on_query_end_session(hwnd, lparam);
    case WM_ENDSESSION:
        on_end_session(hwnd, wparam != 0, lparam);
        return 0;
    case WM_HOTKEY:
        // Only a loop other than the main loop dispatches it here (a message box, a menu, a
        // window being dragged). The tray menu closes and the main loop acts on it at once;
        // any other loop may run for minutes, and a capture taken after it would not be of
        // what the user pressed the key for: it is dropped.
        if (TrayShared* shared = shared_of(hwnd)) {
            if (shared->menu_open && MAIN_LOOP_ACTING.load() == 0 && shared->parked_hotkeys.empty()) {
                shared->parked_hotkeys.push_back({wparam, lparam});
                EndMenu();
            } else {
                diag_log(dropped_shortcut_line());
            }
        }
        return 0;
    case WM_TIMER:
        if (TrayShared* shared = shared_of(hwnd)) remember_foreground_window(*shared);
        return 0;
    case WM_APP_TRAY_ICON:
        if (TrayShared* shared = shared_of(hwnd)) {
            UINT mouse = LOWORD(lparam);
            if (mouse == WM_LBUTTONUP) shared->pending_command = static_cast<std::uint8_t>(TrayCommand::Capture);
            else if (mouse == WM_RBUTTONUP) show_menu(hwnd, *shared);
        }
        return 0;
    case WM_APP_UPDATE_AVAILABLE:
        on_update_available(hwnd, lparam);
        return 0;
    case WM_APP_TRAY_COMMAND:
        if (TrayShared* shared = shared_of(hwnd)) {
            const std::uint8_t command = tray_pending_from_wparam(wparam);
            const auto quit = static_cast<std::uint8_t>(TrayCommand::Quit);
            // A quit is not replaced by a later command.
            if (shared->pending_command == quit) return 0;
            // The main loop is busy with a request (an overlay, a picker, a box): it would act
            // on the quit only once that is over, so the quit starts here and ends the request.
            if (command == quit && MAIN_LOOP_ACTING.load()) {
                if (begin_resident_quit(hwnd, QuitSource::Menu) == QuitStart::RecorderBusy) {
                    diag_log("quit before a recording was finalised; its partial file is left for the next start");
                    quit_now(hwnd);
                }
                return 0;
            }
            shared->pending_command = command;
        }
        return 0;
    case WM_APP_UPDATE_INSTALLING:
        on_update_installing(hwnd, lparam);
        return 0;
    case WM_APP_UPDATE_FAILED:
        on_update_failed(hwnd, lparam);
        return 0;
    case WM_CLOSE:
        (void)begin_resident_quit(hwnd, QuitSource::Close);
        return 0;
    default:
        return DefWindowProcW(hwnd, msg, wparam, lparam);
    }
}

}  // namespace

Result<HWND> create_tray_window(TrayShared* shared) {
    (void)taskbar_created_message();
    HINSTANCE module = GetModuleHandleW(nullptr);
    if (!module) return fail_last("resolve module handle");
    std::wstring cls = to_wide(TRAY_WINDOW_CLASS);
    WNDCLASSW wc{};
    wc.lpfnWndProc = owned_window_proc<TrayWindow, tray_message>;
    wc.hInstance = module;
    wc.lpszClassName = cls.c_str();
    RegisterClassW(&wc);
    HWND hwnd = create_owned_window(std::make_unique<TrayWindow>(TrayWindow{shared}),
                                    WindowParams{.ex_style = WS_EX_TOOLWINDOW,
                                                 .class_name = cls.c_str(),
                                                 .title = L"Quillcast",
                                                 .style = WS_POPUP,
                                                 .x = 0,
                                                 .y = 0,
                                                 .width = 0,
                                                 .height = 0,
                                                 .instance = module});
    if (!hwnd) return fail_last("create tray window");
    return hwnd;
}

void add_tray_icon(HWND tray) {
    TRAY_ICON = draw_app_icon();
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = tray;
    nid.uID = TRAY_ICON_ID;
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    nid.uCallbackMessage = WM_APP_TRAY_ICON;
    nid.hIcon = TRAY_ICON.get();
    copy_truncated(nid.szTip, std::size(nid.szTip), TRAY_TIP);
    Shell_NotifyIconW(NIM_ADD, &nid);
    SetTimer(tray, TRAY_TIMER_ID, TRAY_TIMER_MS, nullptr);
}

std::uint32_t resident_keys_state() noexcept {
    return RESIDENT_KEYS_ANSWERED | (prtscn_held() ? RESIDENT_PRTSCN_HELD : 0) |
           (CAPTURE_SHORTCUT_CONFLICT.load() != 0 ? RESIDENT_SHORTCUT_IN_USE : 0);
}

void show_tray_notification(HWND tray, std::string_view title, std::string_view text) {
    if (TrayNotificationSink sink = NOTIFICATION_SINK.load()) {
        sink(tray, std::string(title), std::string(text));
        return;
    }
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = tray;
    nid.uID = TRAY_ICON_ID;
    nid.uFlags = NIF_INFO;
    copy_truncated(nid.szInfoTitle, std::size(nid.szInfoTitle), title);
    copy_truncated(nid.szInfo, std::size(nid.szInfo), text);
    Shell_NotifyIconW(NIM_MODIFY, &nid);
}

void delete_tray_icon(HWND tray) {
    KillTimer(tray, TRAY_TIMER_ID);
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = tray;
    nid.uID = TRAY_ICON_ID;
    Shell_NotifyIconW(NIM_DELETE, &nid);
    TRAY_ICON.reset();
}

BOOL remove_tray_icon(HWND tray) {
    delete_tray_icon(tray);
    return DestroyWindow(tray);
}

void set_tray_notification_sink_for_testing(TrayNotificationSink sink) noexcept { NOTIFICATION_SINK.store(sink); }

}  // namespace qc
