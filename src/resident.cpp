#include "resident.h"

#include "capture.h"
#include "console.h"
#include "completion.h"
#include "config.h"
#include "diag.h"
#include "fatal.h"
#include "gif.h"
#include "handle.h"
#include "hotkeys.h"
#include "mainloop.h"
#include "output.h"
#include "partial.h"
#include "recdone.h"
#include "registry.h"
#include "session_end.h"
#include "telemetry.h"
#include "text.h"
#include "timefmt.h"
#include "tray.h"
#include "update.h"
#include "welcome.h"
#include "window.h"

#include <charconv>
#include <memory>
#include <thread>

namespace qc {
namespace {

bool all_ascii_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

std::optional<std::uint32_t> parse_owner(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (!all_ascii_digits(s)) return std::nullopt;
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

bool stale_by_age(const FILETIME& last_write) {
    FILETIME now_ft;
    GetSystemTimeAsFileTime(&now_ft);
    const std::int64_t now = filetime_ticks(now_ft), written = filetime_ticks(last_write);
    if (written > now) return false;
    return static_cast<std::uint64_t>(now - written) / 10'000'000ull >= STALE_SCREENSHOT_PARTIAL_AGE_SECS;
}

// Ends the resident after an error of the start-up or the loop; returns the error for main.
Status fatal_exit(Error error, HWND tray, UniqueHandle& slot, UniqueHandle* keep_slot) {
    UnregisterHotKey(HOTKEY_WINDOW.load(), HOTKEY_ID_ACTIVE_WINDOW);
    stop_prtscn_takeover();
    if (tray) remove_tray_icon(tray);
    HOTKEY_WINDOW.store(nullptr);
    show_fatal_startup_error(error, RESIDENT_READY.load() ? ResidentStage::Ready : ResidentStage::Starting);
    // A device still being made must not be cut off halfway by the process's end.
    (void)wait_for_early_capture_device(std::chrono::seconds(10));
    if (keep_slot) *keep_slot = std::move(slot);
    slot.reset();
    write_error_line(error);
    return std::unexpected(std::move(error));
}

// Step 1: the slot, or the routing of this launch to the running instance.
// Returns the slot handle, an error (already shown), or none when this process is done.
Result<std::optional<UniqueHandle>> take_slot_or_route() {
    ResidentSlot slot = claim_resident_slot();
    bool quit_seen = false;
    // Held while this start waits: the quit's event lives on with it, so a quit that sets it
    // and ends between two looks is still seen here.
    UniqueHandle quit_watch;
    for (int attempt = 0;; ++attempt) {
        if (auto* failed = std::get_if<ResidentSlot::Failed>(&slot.state)) {
            show_fatal_startup_error(failed->error, ResidentStage::Starting);
            write_error_line(failed->error);
            return std::unexpected(std::move(failed->error));
        }
        // The slot this start waits for is going because a quit ends the resident that holds
        // it: the quit is for this start too.
        // (A quit may be over by the time the slot is free: one seen while waiting counts.)
        quit_seen = quit_seen || (attempt > 0 && quit_requested());
        if (quit_seen) {
            diag_log("a quit came while this start waited for the resident slot; not starting");
            return std::optional<UniqueHandle>();
        }
        if (auto* owned = std::get_if<ResidentSlot::Owned>(&slot.state)) {
            if (attempt > 0) diag_log("resident slot claimed after the previous process exited");
            return std::optional<UniqueHandle>(std::move(owned->mutex));
        }
        if (attempt == SLOT_RETRIES) break;
        if (attempt == 0) {
            diag_log("resident slot held by another process; retrying");
            quit_watch.reset(CreateEventW(nullptr, TRUE, FALSE, QUIT_REQUEST_EVENT_NAME.data()));
        }
        Sleep(SLOT_RETRY_MS);
        slot = claim_resident_slot();
    }
    bool routed = false;
    for (int i = 0; i < FORWARD_RETRIES && !routed; ++i) {
        routed = forward_command_to_running_instance(static_cast<std::uint8_t>(TrayCommand::OpenSettings));
        if (!routed) Sleep(FORWARD_RETRY_MS);
    }
    // Claim the routing only when the running instance was actually reached.
    diag_log(routed ? "duplicate launch routed to resident" : "duplicate launch could not reach the resident");
    return std::optional<UniqueHandle>();
}

void warn_shortcut_conflict(HWND tray, const Config& config) {
    if (CAPTURE_SHORTCUT_CONFLICT.load() == 0) return;
    std::string shortcut = format_shortcut(parse_capture_hotkey_setting(config.capture_hotkey));
    show_tray_notification(
        tray, "Capture shortcut unavailable",
        fill("{} is already used by another app. PrtScn still works. Pick a different shortcut in Settings.",
                    shortcut));
}

// Edited captures that the end of the last session kept in the program's own folder, because
// the captures folder refused them: told once, at the next start.
void tell_captures_kept_at_session_end(HWND tray) {
    const std::vector<fs::path> kept = take_captures_kept_at_session_end();
    if (kept.empty()) return;
    const std::string folder = path_utf8(kept.front().parent_path());
    const std::string text =
        kept.size() == 1
            ? fill("1 edited capture could not be saved in your captures folder when the last session ended. It was "
                   "kept in {} and is listed in History.",
                   folder)
            : fill("{} edited captures could not be saved in your captures folder when the last session ended. They "
                   "were kept in {} and are listed in History.",
                   kept.size(), folder);
    diag_log(text);
    write_stderr_line(text);
    show_tray_notification(tray, "Edited captures kept elsewhere", text);
}

// Cut-off recordings whose fragments are there but that play in no form here: told where
// they were kept, on the recovery's thread (the tray, when it is up by then, shows it too).
void tell_recordings_set_aside(const std::vector<fs::path>& kept) {
    if (kept.empty()) return;
    const std::string text =
        kept.size() == 1
            ? fill("A recording that was cut off could not be made playable. It was kept as {}.", path_utf8(kept.front()))
            : fill("{} recordings that were cut off could not be made playable. They were kept in {} as {} and others.",
                   kept.size(), path_utf8(kept.front().parent_path()), path_utf8(kept.front().filename()));
    diag_log(text);
    write_stderr_line(text);
    if (HWND tray = HOTKEY_WINDOW.load()) show_tray_notification(tray, "Damaged recording kept", text);
}

void first_run(HWND tray, const Config& config) {
    if (config.onboarded) return;
    auto r = open_welcome_window(true);
    if (r) return;
    diag_log_failure("welcome window failed", r.error());
    write_stderr_line("welcome: " + r.error().text());
    show_tray_notification(tray, "Quillcast is ready", "Press PrtScn to capture. Right-click the tray icon for settings.");
    log_failure_not_acted_on(config_mark_onboarded(), "mark the first run done");
}

}  // namespace

std::string ready_line(bool prtscn_held, const std::optional<Shortcut>& shortcut, bool shortcut_taken) {
    std::string line = fill("quillcast: ready \u2014 PrtScn {} | ", prtscn_held ? "= capture overlay" : "not held (see tray menu)");
    if (!shortcut) return line + "no active-window shortcut";
    const std::string keys = format_shortcut(shortcut);
    return line + (shortcut_taken ? keys + " is used by another app" : keys + " = active window");
}

ResidentSlot claim_resident_slot() {
    HANDLE h = CreateMutexW(nullptr, FALSE, RESIDENT_MUTEX_NAME.data());
    DWORD err = GetLastError();
    if (!h || h == INVALID_HANDLE_VALUE) return ResidentSlot{ResidentSlot::Failed{win32_error(err, "create resident mutex")}};
    UniqueHandle handle(h);
    if (err == ERROR_ALREADY_EXISTS) return ResidentSlot{ResidentSlot::HeldElsewhere{}};
    return ResidentSlot{ResidentSlot::Owned{std::move(handle)}};
}

bool forward_command_to_running_instance(std::uint8_t command) {
    auto tray = find_window_by_class(TRAY_WINDOW_CLASS);
    if (!tray) return false;
    return PostMessageW(*tray, WM_APP_TRAY_COMMAND, command, 0) != FALSE;
}

std::optional<std::uint32_t> screenshot_partial_owner(std::string_view name) {
    std::size_t at = name.rfind(SCREENSHOT_PARTIAL_MARKER);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view before = name.substr(0, at);
    std::string_view after = name.substr(at + SCREENSHOT_PARTIAL_MARKER.size());
    if (!before.ends_with(".png")) return std::nullopt;
    std::size_t dash = after.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    if (!all_ascii_digits(after.substr(dash + 1))) return std::nullopt;
    return parse_owner(after.substr(0, dash));
}

std::size_t remove_stale_screenshot_partials(const fs::path& folder) {
    WIN32_FIND_DATAW data{};
    UniqueFind find(FindFirstFileExW((folder / L"*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0));
    if (!find) return 0;
    std::size_t removed = 0;
    do {
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        std::wstring wname = data.cFileName;
        std::string name = to_utf8(wname);
        if (to_wide(name) != wname) continue;  // not valid Unicode
        auto owner = screenshot_partial_owner(name);
        if (!owner) continue;
        // A partial is deleted only when nobody can still be writing it: it is a day
        // old, or the process that wrote it has exited. A partial of a running
        // process (a `--once` run still saving) stays.
        bool stale = stale_by_age(data.ftLastWriteTime) || owner_process_state(*owner) == OwnerState::Gone;
        if (stale && DeleteFileW((folder / wname).c_str())) ++removed;
    } while (FindNextFileW(find.get(), &data));
    return removed;
}

void migrate_run_autostart() {
    if (!read_run_autostart_value()) return;
    if (!autostart_enabled()) {
        if (auto r = set_autostart(true); !r) {
            diag_log_failure("autostart migration could not write the shortcut", r.error());
            write_stderr_line("autostart migration failed: " + r.error().text());
            return;
        }
    }
    remove_run_autostart_value();
    diag_log("autostart migrated from the Run key to a Startup shortcut");
}

Status run_resident(UniqueHandle* keep_slot) {
    auto taken = take_slot_or_route();
    if (!taken) return std::unexpected(std::move(taken).error());
    if (!*taken) return {};
    UniqueHandle slot = std::move(**taken);
    // The capture device is made on a thread of its own from here on: making it takes long
    // (under Wine about half a second), the tray does not wait for it, and a capture that
    // comes first waits only for what is left of it. With the stand-in (Wine) it is made on
    // this thread once the tray icon is up instead: there the first Direct3D device sets up
    // OpenGL on the display connection this thread's windows use, and made beside a window
    // being shown (a Settings prompt) it hung both threads in Xlib for good.
    const bool device_here = capture_standin_selected();
    if (!device_here) start_capture_device_early();

    // Read once: every start-up step below works from this record.
    auto config = std::make_unique<Config>(load_config());
    TELEMETRY_CONSENT.store(config->telemetry == std::optional<bool>(true) ? 1 : 0);
    track_event("quillcast_launch");

    // The recordings' leftovers are judged by decoding them, which a damaged one can hold
    // up: the tray does not wait for it.
    const std::size_t screenshots = remove_stale_screenshot_partials(captures_dir(*config));
    // A recording's GIF that was asked for and not written is made from the recording.
    set_gif_from_recording(export_gif_of_recording);
    recover_stale_recordings_in_background(videos_dir(*config), [screenshots](const StaleRecovery& recordings) {
        const std::size_t removed = recordings.removed + screenshots;
        if (recordings.published + removed > 0)
            diag_log(fill("recovered stale partials count={} published={} removed={}", recordings.published + removed,
                          recordings.published, removed));
        tell_recordings_set_aside(recordings.set_aside);
    });
    // Recordings whose deletion could not finish in a process that has ended since.
    const std::size_t deleted = remove_stale_deletions(videos_dir(*config));
    if (deleted > 0) diag_log(fill("removed stale deletions count={}", deleted));

    auto shared = std::make_unique<TrayShared>();
    shared->ends_process_at_session_end = true;
    watch_session_end_messages();
    shared->remembered_window = foreground_app_window();
    auto tray_window = create_tray_window(shared.get());
    if (!tray_window) return fatal_exit(std::move(tray_window).error(), nullptr, slot, keep_slot);
    HWND tray = *tray_window;
    // The shortcuts go to the tray window, so that every loop of this thread dispatches them.
    HOTKEY_WINDOW.store(tray);

    WANT_PRTSCN.store(config->capture_prtscn ? 1 : 0);
    bool prtscn_held = acquire_capture_hotkeys(*config);
    diag_log(prtscn_held ? "prtscn acquired at startup" : "prtscn NOT acquired at startup; see the tray menu");
    add_tray_icon(tray);
    if (device_here) (void)shared_capture_device();

    migrate_run_autostart();
    warn_shortcut_conflict(tray, *config);
    tell_captures_kept_at_session_end(tray);
    diag_log(autostart_enabled() ? "autostart enabled at startup" : "autostart disabled at startup");
    write_stderr_line(ready_line(prtscn_held, parse_capture_hotkey_setting(config->capture_hotkey),
                                 CAPTURE_SHORTCUT_CONFLICT.load() != 0));
    diag_log("resident ready");
    RESIDENT_READY.store(true);

    first_run(tray, *config);

    std::uint64_t update_gen = update_notices().generation(tray);
    std::uint64_t install_gen = install_notices().generation(tray);
    // It checks, downloads and waits for ever: the end of the process cuts it wherever it is,
    // so its token is not consulted.
    auto updater = start_job({.name = "updater", .at_exit = AtExit::Leave},
                             [tray, update_gen, install_gen](const CancelToken&) -> Status {
                                 updater_thread(tray, update_gen, install_gen);
                                 return {};
                             });
    if (updater.start_failed()) internal_fault("failed to spawn the updater thread");

    auto looped = run_main_loop(tray, *shared);
    if (!looped) return fatal_exit(std::move(looped).error(), tray, slot, keep_slot);
    remove_tray_icon(tray);
    HOTKEY_WINDOW.store(nullptr);
    // The tray's Quit leaves video editors open: their decoders must not be reading when the
    // process ends (under Wine that ending dies of a segmentation fault). They go without the
    // Explorer window a closing editor opens, as they would have gone with the process.
    if (!recdone_end_editors_before_exit(std::chrono::seconds(30), LastExports::Forget))
        diag_log("resident exit: video editor workers still running");
    // A device still being made must not be cut off halfway by the process's end.
    (void)wait_for_early_capture_device(std::chrono::seconds(10));
    shared.reset();
    config.reset();
    if (keep_slot) *keep_slot = std::move(slot);
    slot.reset();
    return {};
}

}  // namespace qc
