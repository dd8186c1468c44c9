#include "mainloop.h"

#include "console.h"
#include "completion.h"
#include "config.h"
#include "delay_pill.h"
#include "diag.h"
#include "dispatch.h"
#include "fatal.h"
#include "handle.h"
#include "hotkeys.h"
#include "record.h"
#include "history_window.h"
#include "modal_loop.h"
#include "partial.h"
#include "settings.h"
#include "telemetry.h"
#include "text.h"
#include "welcome.h"
#include "window.h"

#include <array>
#include <chrono>
#include <utility>

namespace qc {
namespace {

struct CloseTarget {
    std::string_view class_name;
    std::string_view display_name;
};

constexpr std::array<CloseTarget, 9> CLOSE_LIST = {{
    {"quillcast_recui", "the recorder"},
    {"quillcast_scrollpill", "scroll capture"},
    {"quillcast_overlay", "the capture overlay"},
    {"quillcast_picker", "the picker"},
    {"quillcast_tweak", "the image editor"},
    {"quillcast_recdone", "the video editor"},
    {"quillcast_settings", "settings"},
    {"quillcast_welcome", "welcome"},
    {"quillcast_pin", "a pinned capture"},
}};
constexpr std::uint32_t CLOSE_TIMEOUT_SECS = 30;
constexpr std::uint32_t TRAY_CLOSE_TIMEOUT_SECS = 990;
// After its tray window, the resident ends its editors' readers (up to 30 s), the capture
// device (10 s) and its background jobs (30 s).
constexpr std::uint32_t RESIDENT_EXIT_TIMEOUT_SECS = 120;

LoopStep install_update(TrayShared& shared, HWND tray) {
    if (!shared.update_offer) return {};
    UpdateOffer offer = *shared.update_offer;
    if (auto path = staged_installer_for(offer.version)) {
        show_tray_notification(tray, "Quillcast is updating", "Installing now. Quillcast will restart on its own.");
        Sleep(1200);
        if (auto r = launch_staged_installer(*path); !r) {
            // Offline the certificate's revocation cannot be checked: nothing is wrong with
            // the file, so the user is told to try again and the resident goes on.
            if (!is_revocation_unavailable(r.error())) return LoopStep{{}, r.error()};
            diag_log("update launch deferred: " + r.error().text());
            show_tray_notification(tray, "Update not installed yet",
                                   "Quillcast could not check the installer's certificate without a network "
                                   "connection. Try again later.");
        }
        return {};
    }
    shell_open(offer.download_url);
    return {};
}

LoopStep quit_command(HWND tray) {
    if (begin_resident_quit(tray, QuitSource::Menu) == QuitStart::RecorderBusy)
        return LoopStep{{}, make_error(std::string(RECORDER_BUSY_ERROR))};
    return {};
}

// Marks the main loop busy with a request for as long as it lives.
class ActingOnRequest {
public:
    ActingOnRequest() { MAIN_LOOP_ACTING.store(1); }
    ActingOnRequest(const ActingOnRequest&) = delete;
    ActingOnRequest& operator=(const ActingOnRequest&) = delete;
    ~ActingOnRequest() { MAIN_LOOP_ACTING.store(0); }
};

void show_hotkey_error(const Error& e) {
    write_error_line(e);
    show_error_box("Capture failed: " + e.text());
}

// One capture hotkey, taken off the queue or parked by the tray window. One that closed the
// tray menu captures the window that was in front when the menu opened: the menu is in front now.
void act_on_hotkey(WPARAM id, LPARAM chord, const TrayShared* from_menu = nullptr) {
    // While Settings records a new shortcut, a registered chord is what the user is recording.
    if (settings_take_hotkey(chord) || QUIT_UNDER_WAY.load() != 0) return;
    ActingOnRequest acting;
    Status r = {};
    if (from_menu && id == HOTKEY_ID_ACTIVE_WINDOW) {
        auto window = usable_remembered_window(*from_menu);
        r = window ? capture_app_window(*window) : fail(std::string(NO_ACTIVE_WINDOW_ERROR));
    } else {
        r = handle_hotkey(id);
    }
    if (!r) show_hotkey_error(r.error());
}

void show_welcome_error(const Error& e) {
    write_stderr_line("welcome action: " + e.text());
    show_error_box(e.text());
}

void show_command_error(const Error& e) {
    write_error_line(e);
    show_error_box(e.text());
}

}  // namespace

Status handle_hotkey(WPARAM id) {
    if (id == HOTKEY_ID_ACTIVE_WINDOW) {
        auto window = foreground_app_window();
        if (!window) return fail(std::string(NO_ACTIVE_WINDOW_ERROR));
        return capture_app_window(*window);
    }
    if (id == HOTKEY_ID_PRTSCN) return run_capture_dispatcher(false);
    return {};
}

Status handle_welcome_outcome(std::uint8_t outcome) {
    if (outcome == static_cast<std::uint8_t>(WelcomeOutcome::TakeScreenshot)) return run_capture_dispatcher(false);
    if (outcome == static_cast<std::uint8_t>(WelcomeOutcome::OpenSettings)) return open_settings_window();
    return {};
}

void retry_prtscn_if_wanted() {
    if (WANT_PRTSCN.load() == 0 || PRTSCN_HOOK.load() != nullptr || PRTSCN_HOTKEY_HELD.load() != 0) return;
    if (retry_prtscn_takeover()) refresh_settings_window();
}

namespace {

// Settings saved by another process's window: config.json holds the change, and what is read
// at each use (the folders, the recording options, the delay) follows by itself. What the
// resident holds follows here: the capture shortcut, PrintScreen and the usage consent. That
// window is then told what holds, when it is a Settings window.
void apply_settings_saved_elsewhere(HWND answer_to) {
    std::optional<ConfigProblem> problem;
    const Config config = load_config_noting(problem);
    // An unreadable file says nothing about what the user chose: what holds stays.
    if (problem) {
        diag_log("settings saved by another process not applied: " + problem->error.text());
    } else {
        const std::optional<Shortcut> wanted = parse_capture_hotkey_setting(config.capture_hotkey);
        if (wanted != registered_capture_shortcut() || CAPTURE_SHORTCUT_CONFLICT.load() != 0)
            reregister_capture_shortcut();
        const bool want_prtscn = config.capture_prtscn;
        if ((WANT_PRTSCN.exchange(want_prtscn ? 1 : 0) != 0) != want_prtscn) apply_prtscn_takeover(want_prtscn);
        TELEMETRY_CONSENT.store(config.telemetry == std::optional<bool>(true) ? 1 : 0);
        diag_log(fill("settings saved by another process applied: capture shortcut {}{}, PrintScreen {}",
                      format_shortcut(wanted), CAPTURE_SHORTCUT_CONFLICT.load() != 0 ? " (in use by another app)" : "",
                      !want_prtscn ? "off" : prtscn_held() ? "held" : "wanted, not held"));
        refresh_settings_window();
    }
    if (answer_to && window_class_name(answer_to) == SETTINGS_WINDOW_CLASS)
        PostMessageW(answer_to, WM_APP_RESIDENT_KEYS, resident_keys_state(), 0);
}

}  // namespace

std::optional<HWND> usable_remembered_window(const TrayShared& shared) {
    if (!shared.remembered_window || !*shared.remembered_window) return std::nullopt;
    HWND w = *shared.remembered_window;
    if (!IsWindow(w)) return std::nullopt;
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    if (pid == 0 || pid == GetCurrentProcessId()) return std::nullopt;
    return w;
}

LoopStep run_tray_command(std::uint8_t command, TrayShared& shared, HWND tray) {
    switch (command) {
    case static_cast<std::uint8_t>(TrayCommand::Capture):
        return LoopStep{run_capture_dispatcher(false), {}};
    case static_cast<std::uint8_t>(TrayCommand::CaptureActiveWindow): {
        auto window = usable_remembered_window(shared);
        if (!window) return LoopStep{fail(std::string(NO_ACTIVE_WINDOW_ERROR)), {}};
        return LoopStep{capture_app_window(*window), {}};
    }
    case static_cast<std::uint8_t>(TrayCommand::CaptureAfterDelay): {
        auto completed = run_delay_countdown(load_config().capture_delay_secs);
        if (!completed) {
            send_failure_event("delay", completed.error());
            return LoopStep{{}, completed.error()};
        }
        if (!*completed) return {};
        return LoopStep{run_capture_dispatcher(false), {}};
    }
    case static_cast<std::uint8_t>(TrayCommand::OpenCapturesFolder):
        open_folder(captures_dir(load_config()));
        return {};
    case static_cast<std::uint8_t>(TrayCommand::OpenVideosFolder):
        open_folder(videos_dir(load_config()));
        return {};
    case static_cast<std::uint8_t>(TrayCommand::OpenSettings):
        return LoopStep{open_settings_window(), {}};
    case static_cast<std::uint8_t>(TrayCommand::InstallUpdate):
        return install_update(shared, tray);
    case static_cast<std::uint8_t>(TrayCommand::Quit):
        return quit_command(tray);
    case static_cast<std::uint8_t>(TrayCommand::OpenHistory):
        return LoopStep{open_history_window(), {}};
    default:
        return {};
    }
}

Status run_main_loop(HWND tray, TrayShared& shared, NextMessageFn next_message) {
    QUIT_UNDER_WAY.store(0);
    MSG msg;
    for (;;) {
        BOOL got = next_message ? next_message(&msg) : GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0) return {};
        // No message came: going round again would fail the same way for ever.
        if (got == -1) return fail_last("get the next message");
        // Once the quit is on its way, requests still queued before it are not acted on:
        // none may open a window over the quit.
        if (is_capture_hotkey_message(msg)) {
            act_on_hotkey(msg.wParam, msg.lParam);
        } else {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        // Hotkeys that closed the tray menu just now.
        while (!shared.parked_hotkeys.empty()) {
            const ParkedHotkey parked = shared.parked_hotkeys.front();
            shared.parked_hotkeys.erase(shared.parked_hotkeys.begin());
            act_on_hotkey(parked.id, parked.chord, &shared);
        }
        ActingOnRequest acting;
        std::uint8_t outcome = WELCOME_OUTCOME.exchange(0);
        std::uint8_t command = std::exchange(shared.pending_command, TRAY_COMMAND_NONE);
        if (QUIT_UNDER_WAY.load() != 0) continue;
        if (auto r = handle_welcome_outcome(outcome); !r) show_welcome_error(r.error());
        retry_prtscn_if_wanted();
        if (std::exchange(shared.settings_saved_elsewhere, false))
            apply_settings_saved_elsewhere(std::exchange(shared.settings_answer_to, nullptr));
        // What the welcome outcome did may have been ended by a quit.
        if (QUIT_UNDER_WAY.load() != 0) continue;
        LoopStep step = run_tray_command(command, shared, tray);
        if (step.fatal) return std::unexpected(std::move(*step.fatal));
        if (!step.shown) show_command_error(step.shown.error());
    }
}

namespace {

// Whether a process holds the resident's slot (a resident, or one still starting).
bool resident_slot_taken() {
    UniqueHandle slot(OpenMutexW(SYNCHRONIZE, FALSE, RESIDENT_MUTEX_NAME.data()));
    return static_cast<bool>(slot);
}

// Polls `done` every 50 ms until it holds or `seconds` have passed.
template <class F>
bool wait_seconds_for(std::uint32_t seconds, F done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        Sleep(50);
    }
    return true;
}

// The resident behind the tray window, for waiting on its end (empty when it cannot be opened).
UniqueHandle resident_process() {
    auto tray = find_window_by_class(TRAY_WINDOW_CLASS);
    if (!tray) return UniqueHandle();
    DWORD pid = 0;
    GetWindowThreadProcessId(*tray, &pid);
    if (pid == 0) return UniqueHandle();
    return UniqueHandle(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
}

// What the resident said it waits for as it ends, from its last such log line.
std::string exit_work_of(DWORD pid) {
    auto path = diag_log_path();
    if (!path || pid == 0) return {};
    const std::string text = read_file(*path).value_or(std::string());
    const std::string marker = fill("{}{}: ", EXIT_WAITS_FOR_LOG, pid);
    const std::size_t at = text.rfind(marker);
    if (at == std::string::npos) return {};
    const std::size_t from = at + marker.size();
    std::string what = text.substr(from, text.find_first_of("\r\n", from) - from);
    return what;
}

Error still_finishing(DWORD pid) {
    const std::string what = exit_work_of(pid);
    return make_error(what.empty() ? std::string("Quillcast is still finishing; it ends on its own when it is done")
                                   : fill("Quillcast is still finishing ({}); it ends on its own when it is done", what));
}

// How long a window may take to close before `--quit` says that it waits for it.
constexpr std::chrono::milliseconds BUSY_WINDOW_NOTICE_AFTER{1000};

Error still_busy(std::string_view display_name) {
    return make_error(fill("{} is still busy; finish or cancel the current operation and try again", display_name));
}

}  // namespace

std::string busy_window_notice(std::string_view display_name, std::uint32_t seconds) {
    return fill("waiting up to {} s for {} to close; it may be asking about unsaved work", seconds, display_name);
}

Status close_windows_of_class(std::string_view class_name, std::string_view display_name, std::uint32_t seconds) {
    for (;;) {
        auto window = find_window_by_class(class_name);
        if (!window) return {};
        if (!PostMessageW(*window, WM_CLOSE, 0, 0)) return fail_last(fill("ask {} to close", display_name));
        const auto start = std::chrono::steady_clock::now();
        const auto deadline = start + std::chrono::seconds(seconds);
        bool said = false;
        while (IsWindow(*window)) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return fail(still_busy(display_name));
            // A window that does not go at once is working or asking the user something.
            if (!said && now - start >= BUSY_WINDOW_NOTICE_AFTER) {
                write_stderr_line(busy_window_notice(display_name, seconds));
                said = true;
            }
            Sleep(50);
        }
    }
}

bool quit_requested() noexcept {
    UniqueHandle event(OpenEventW(SYNCHRONIZE, FALSE, QUIT_REQUEST_EVENT_NAME.data()));
    return event && WaitForSingleObject(event.get(), 0) == WAIT_OBJECT_0;
}

namespace {
// What the ended resident left for the next start, said by `--quit`.
void tell_what_is_left() {
    const std::size_t left = count_unrecovered_partials(videos_dir(load_config()));
    if (left == 0) return;
    const std::string text = fill("Quillcast has quit; {} recording{} not recovered yet {} left for the next start", left,
                                  left == 1 ? "" : "s", left == 1 ? "is" : "are");
    diag_log("quit: " + text);
    write_stderr_line(text);
}
}  // namespace

namespace {
// CLOSE_TIMEOUT_SECS, or the shorter one a test set through CLOSE_LIMIT_ENV.
std::uint32_t close_limit_secs() {
    const auto secs = test_setting_number(CLOSE_LIMIT_ENV);
    return secs && *secs < CLOSE_TIMEOUT_SECS ? std::uint32_t(*secs) : CLOSE_TIMEOUT_SECS;
}
}  // namespace

Status quit_running_instance() {
    // Held set until this returns: a start waiting for the slot gives up.
    UniqueHandle quitting(CreateEventW(nullptr, TRUE, TRUE, QUIT_REQUEST_EVENT_NAME.data()));
    if (quitting) SetEvent(quitting.get());
    const std::uint32_t close_limit = close_limit_secs();
    for (const CloseTarget& t : CLOSE_LIST) QC_CHECK(close_windows_of_class(t.class_name, t.display_name, close_limit));
    if (!wait_for_pending_finalizations()) return fail(std::string(RECORDER_BUSY_ERROR));
    // A resident that has taken its slot but has no tray window yet is still starting:
    // success must mean it is gone, so wait for its tray window and close that.
    if (!find_window_by_class(TRAY_WINDOW_CLASS) && resident_slot_taken()) {
        diag_log("quit: waiting for the starting resident");
        bool settled = wait_seconds_for(CLOSE_TIMEOUT_SECS, [] {
            return find_window_by_class(TRAY_WINDOW_CLASS).has_value() || !resident_slot_taken();
        });
        if (!settled) return fail(still_busy("Quillcast"));
    }
    // Success means the process is gone: after its tray window it still ends its background
    // work (a recovery, a save, an export's clean-up), and it holds its slot until then.
    UniqueHandle resident = resident_process();
    QC_CHECK(close_windows_of_class(TRAY_WINDOW_CLASS, "Quillcast", TRAY_CLOSE_TIMEOUT_SECS));
    const DWORD resident_id = resident ? GetProcessId(resident.get()) : 0;
    const bool ended = wait_seconds_for(RESIDENT_EXIT_TIMEOUT_SECS, [&] {
        return (!resident || WaitForSingleObject(resident.get(), 0) != WAIT_TIMEOUT) && !resident_slot_taken();
    });
    if (!ended) return fail(still_finishing(resident_id));
    tell_what_is_left();
    return {};
}

}  // namespace qc
