/*
 * Carries out what is clicked in the Settings window and builds the diagnostics report.
 * apply_settings_action dispatches a click; config changes go through run_settings_transaction,
 * which saves first, then replaces state.config with the written record, then notifies a resident
 * in another process. Follow-up steps, such as taking PrintScreen or storing the telemetry
 * consent, come after that. The Startup shortcut lives outside the config and is checked on disk
 * instead. For the report, build_diagnostics_report gathers the facts and
 * format_diagnostics_report turns them into text.
 */
#include "settings_actions.h"

#include "com.h"
#include "console.h"
#include "clipboard.h"
#include "diag.h"
#include "fatal.h"
#include "handle.h"
#include "hotkeys.h"
#include "number_prompt.h"
#include "telemetry.h"
#include "text.h"
#include "tray.h"
#include "window.h"

#include <objbase.h>
#include <shobjidl.h>


namespace qc {
namespace {

void show_not_saved_box(HWND window, const Error& error) {
    show_message_box(window, std::string(SETTING_NOT_SAVED_TEXT) + "\n\n" + error.text(), "Quillcast", MB_ICONERROR);
}

// After a saved change: the running resident of another process applies what only it can
// (its shortcut, PrintScreen, the consent) and answers this window with its keys' state.
void tell_resident_elsewhere(HWND window, SettingsWindowState& state) {
    const std::optional<HWND> tray = resident_tray_elsewhere();
    if (!tray) return;
    // PostMessageW returns without waiting, so a busy resident cannot freeze this window. The
    // window handle travels in wParam as the address for the reply.
    if (PostMessageW(*tray, WM_APP_SETTINGS_SAVED, reinterpret_cast<WPARAM>(window), 0)) return;
    diag_log(fill("settings: the running Quillcast could not be told of a change (error {})", GetLastError()));
    // std::exchange sets the flag and yields its old value, so the box appears for the first
    // failure of this state and later ones are only logged.
    if (!std::exchange(state.resident_not_told, true))
        show_message_box(window, SETTINGS_NEXT_START_TEXT, "Quillcast", MB_ICONINFORMATION);
}

// The new value is the opposite of what the window showed, not of what the file holds by then, so
// a click does what the user saw even if another process changed the setting meanwhile.
void toggle_prtscn(HWND window, SettingsWindowState& state) {
    const bool shown = state.config.capture_prtscn;
    auto written = run_settings_transaction(window, state, [&](Config& c) { c.capture_prtscn = !shown; });
    // The running resident holds the key and follows the file: a hook or hotkey of this
    // process would take the key from it for as long as this window is open.
    if (resident_tray_elsewhere()) return;
    // Nothing was saved, so the takeover is applied again with the old value and WANT_PRTSCN stays
    // as it is.
    if (!written) {
        apply_prtscn_takeover(shown);
        return;
    }
    WANT_PRTSCN.exchange(written->capture_prtscn ? 1 : 0);
    apply_prtscn_takeover(written->capture_prtscn);
}

void toggle_telemetry(HWND window, SettingsWindowState& state) {
    // An unset choice counts as off: nullopt and false both differ from optional(true), so the
    // click turns telemetry on.
    const bool was_on = state.config.telemetry == std::optional<bool>(true);
    auto written = run_settings_transaction(window, state, [&](Config& c) {
        c.telemetry = !was_on;
        // A later opt-in starts with a new anonymous id.
        if (was_on) c.telemetry_id.reset();
    });
    if (written) TELEMETRY_CONSENT.store(written->telemetry == std::optional<bool>(true) ? 1 : 0);
    if (was_on) forget_usage_fallback_id();
}

// No config field exists for this: the shortcut on disk is the setting. It is read before and
// after the change, and success needs both a good status and a state that really flipped.
void toggle_autostart(HWND window) {
    const bool existed = autostart_enabled();
    Status set = set_autostart(!existed);
    const bool now = autostart_enabled();
    if (set && now == !existed) return;
    const std::string_view verb = existed ? "remove" : "create";
    const std::string hint = existed ? "Check that the Startup shortcut is not locked or read-only."
                                     : "Check that your Startup folder exists and is writable.";
    // Two kinds of failure end here. An error supplies its own text; otherwise the second look
    // disagreed, for instance existed = true and now = true gives "still present after a
    // reported-successful remove".
    const std::string detail = !set ? set.error().text()
                                    : qc::fill("the Startup shortcut is still {} after a reported-successful {}",
                                           now ? "present" : "missing", verb);
    diag_log(qc::fill("{}: {}", existed ? "autostart shortcut remove failed" : "autostart shortcut create failed",
                      detail));
    show_message_box(window,
                     qc::fill("Quillcast could not {} the Start with Windows shortcut. The checkbox still matches the "
                          "shortcut on disk.",
                          verb) +
                         "\n\n" + hint + "\n\n" + detail,
                     "Quillcast", MB_ICONERROR);
}

// `folder`: the setting that names it (&Config::save_dir or &Config::video_dir).
void change_folder(HWND window, SettingsWindowState& state, std::optional<std::string> Config::*folder) {
    // pick_folder has three outcomes: an error, an empty optional for a cancel, and a path. They
    // are handled in that order, which is why the path needs two dereferences.
    auto picked = pick_folder(window);
    if (!picked) {
        // A picker that fails is no cancel: the folder stays as it was, and the user is told why.
        diag_log_failure("folder picker failed", picked.error());
        show_message_box(window, std::string(FOLDER_PICKER_FAILED_TEXT) + "\n\n" + picked.error().text(), "Quillcast",
                         MB_ICONERROR);
        return;
    }
    if (!*picked) return;
    const std::string chosen = **picked;
    (void)run_settings_transaction(window, state, [&](Config& c) { c.*folder = chosen; });
}

void copy_diagnostics() {
    Status copied = copy_text_to_clipboard(build_diagnostics_report());
    if (copied) {
        diag_log("diagnostics copied");
        show_message_box(nullptr, DIAGNOSTICS_COPIED_TEXT, "Quillcast", MB_ICONINFORMATION);
        return;
    }
    Error e = std::move(copied.error()).context("copy diagnostics");
    write_stderr_line("diagnostics copy failed: " + e.text());
    show_message_box(nullptr, "Could not copy diagnostics:\n\n" + e.text(), "Quillcast", MB_ICONERROR);
}

// b must hold at least four bytes. Each byte is widened to 32 unsigned bits before its shift,
// because a promoted int could overflow at << 24. Bytes 01 02 00 00 read as 513 little-endian and
// 16908288 big-endian.
std::uint32_t read_u32(const std::vector<std::uint8_t>& b, bool big_endian) {
    if (big_endian) return std::uint32_t(b[3]) | std::uint32_t(b[2]) << 8 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[0]) << 24;
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
}

std::string read_log_part() {
    auto path = diag_log_path();
    // The report keeps two cases apart: "unavailable" when there is no log path at all, "none"
    // when the log cannot be read.
    if (!path) return "unavailable";
    auto text = read_file(*path);
    if (!text) return diagnostics_log_part(std::nullopt);
    // A line cut while it is being appended may end inside a UTF-8 sequence.
    return diagnostics_log_part(to_utf8(to_wide(*text)));
}

}  // namespace

std::optional<Config> run_settings_transaction(HWND window, SettingsWindowState& state,
                                               const std::function<void(Config&)>& change) {
    // update_config holds the config mutex across read, change and write (or goes on
    // without it when it cannot be taken) and logs a load failure.
    auto written = update_config(change);
    if (!written) {
        show_not_saved_box(window, written.error());
        return std::nullopt;
    }
    // update_config reads the stored config again, so this copy also brings in fields another
    // process saved since the window last took them.
    state.config = *written;
    tell_resident_elsewhere(window, state);
    return *written;
}

std::optional<HWND> resident_tray_elsewhere() {
    if (HOTKEY_WINDOW.load() != nullptr) return std::nullopt;
    const std::wstring cls = to_wide(TRAY_WINDOW_CLASS);
    // Walks the top-level windows of the tray class, each search starting after the window found
    // before. One lookup would not do, because the first match may belong to this process.
    for (HWND w = FindWindowExW(nullptr, nullptr, cls.c_str(), nullptr); w;
         w = FindWindowExW(nullptr, w, cls.c_str(), nullptr)) {
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        // pid stays 0 when the window vanished after it was found; such a window is skipped.
        if (pid != 0 && pid != GetCurrentProcessId()) return w;
    }
    return std::nullopt;
}

// Blocks the caller for at most 1000 ms, and less when Windows considers the resident hung.
// SMTO_BLOCK keeps this thread from handling other requests during the wait.
std::optional<std::uint32_t> ask_resident_keys(HWND tray) {
    DWORD_PTR answer = 0;
    // A resident busy in a question answers later, through its reply to a saved change.
    if (!SendMessageTimeoutW(tray, WM_APP_RESIDENT_KEYS_QUERY, 0, 0, SMTO_ABORTIFHUNG | SMTO_BLOCK, 1000, &answer))
        return std::nullopt;
    // DefWindowProc answers 0 to a message it does not know, so this bit tells a real answer from
    // a message nobody handled.
    if (!(answer & RESIDENT_KEYS_ANSWERED)) return std::nullopt;
    return std::uint32_t(answer);
}

bool save_capture_hotkey_setting(HWND window, SettingsWindowState& state, std::string_view text) {
    const std::string hotkey(text);
    return run_settings_transaction(window, state, [&](Config& c) { c.capture_hotkey = hotkey; }).has_value();
}

void apply_settings_action(HWND window, SettingsWindowState& state, const SettingsAction& action) {
    using K = SettingsActionKind;
    // A copy, not a reference: run_settings_transaction overwrites state.config, while the cases
    // below need the values the user clicked on.
    const Config shown = state.config;
    auto set = [&](const std::function<void(Config&)>& change) { (void)run_settings_transaction(window, state, change); };
    // The plain toggles and value chips change the one field their row names.
    const SettingsRow* row = settings_row_of(action.kind);
    // The row holds a pointer to a Config member, so one lambda serves several kinds. A kind
    // without a row or without such a member changes nothing.
    auto flip = [&] {
        if (row && row->flag) set([&](Config& c) { c.*(row->flag) = !(shown.*(row->flag)); });
    };
    auto store = [&] {
        if (row && row->number) set([&](Config& c) { c.*(row->number) = action.value; });
    };
    switch (action.kind) {
        case K::ChangeSaveFolder: change_folder(window, state, &Config::save_dir); break;
        case K::ChangeVideoFolder: change_folder(window, state, &Config::video_dir); break;
        case K::OpenSaveFolder: open_folder(captures_dir(shown)); break;
        case K::OpenVideoFolder: open_folder(videos_dir(shown)); break;
        case K::SetExportScale:
        case K::SetOutputMaxEdge:
        case K::SetRecordFps:
        case K::SetCaptureDelay: store(); break;
        case K::CustomOutputSize:
            if (auto value = run_output_size_prompt(window, shown.output_max_edge))
                set([&](Config& c) { c.output_max_edge = *value; });
            break;
        case K::ToggleAutostart: toggle_autostart(window); break;
        case K::TogglePrintScreen: toggle_prtscn(window, state); break;
        case K::ToggleRecordGif:
        case K::ToggleAutoUpdate:
        case K::ToggleKeepEditorOpen: flip(); break;
        case K::ToggleTelemetry: toggle_telemetry(window, state); break;
        case K::SetRecordAudio: set([&](Config& c) { c.record_audio = std::string(action.text); }); break;
        case K::RecordShortcut: state.recording_shortcut = true; break;
        case K::CopyDiagnostics: copy_diagnostics(); break;
    }
    // Runs after every action, failed ones included, so the window is redrawn from the current
    // state. FALSE skips erasing the background.
    InvalidateRect(window, nullptr, FALSE);
}

// COM must already be initialised on the calling thread, or CoCreateInstance fails.
Result<std::optional<std::string>> pick_folder(HWND owner) {
    ComPtr<IFileOpenDialog> dialog;
    QC_HR(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_IFileOpenDialog, dialog.put_void()),
          "create the folder picker");
    FILEOPENDIALOGOPTIONS options = 0;
    QC_HR(dialog->GetOptions(&options), "read the folder picker's options");
    // Adds to the dialog's own options rather than replacing them. FOS_FORCEFILESYSTEM bars
    // virtual folders, which have no path for SIGDN_FILESYSPATH to return below.
    QC_HR(dialog->SetOptions(options | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM), "set the folder picker's options");
    const HRESULT shown = dialog->Show(owner);
    // Must come before QC_HR: Show reports a cancel as a failing HRESULT, and the user would get
    // an error box for it.
    if (shown == HRESULT_FROM_WIN32(ERROR_CANCELLED)) return std::optional<std::string>{};
    QC_HR(shown, "show the folder picker");
    ComPtr<IShellItem> item;
    QC_HR(dialog->GetResult(item.put()), "read the picked folder");
    CoTaskMem<wchar_t> name;
    QC_HR(item->GetDisplayName(SIGDN_FILESYSPATH, name.put()), "read the picked folder's path");
    if (!name) return fail("the picked folder has no path");
    const std::wstring wide(name.get());
    // Windows allows unpaired surrogates in names and UTF-8 cannot carry them, so a converted path
    // would name a different folder.
    if (!is_well_formed_utf16(wide)) return fail("the picked folder's name is not valid Unicode");
    return std::optional<std::string>(to_utf8(wide));
}

// ---- Diagnostics ----

std::string recording_rate_text(std::uint32_t stored) {
    // A stored 60 is used as it is; any other value counts as 30. So 30 gives "30 FPS" and 24
    // gives "30 FPS (raw 24)".
    const std::uint32_t used = stored == 60 ? 60 : 30;
    if (stored == used) return qc::fill("{} FPS", used);
    return qc::fill("{} FPS (raw {})", used, stored);
}

std::string format_diagnostics_report(const DiagnosticsFacts& f) {
    const Config& c = f.config;
    std::string out;
    auto line = [&](std::string_view text) {
        out += text;
        out += "\r\n";
    };
    line("Quillcast diagnostics");
    line("Version: " QUILLCAST_VERSION);
    line("OS: " + f.os);
    line(qc::fill("PrtScn preferred: {}", f.want_prtscn));
    line(qc::fill("PrtScn owned: {}", f.prtscn_owned));
    line(qc::fill("PrtScn hook: {} down / {} up seen, {} presses saved from a lost key-up", f.downs, f.ups,
              f.lost_keyup_saves));
    // Reports only whether a folder was chosen, since the path itself could reveal the user's
    // name.
    line(qc::fill("Capture folder: {}", c.save_dir ? "custom" : "default"));
    line(qc::fill("Video folder: {}", c.video_dir ? "custom" : "default"));
    line("Recording audio: " + c.record_audio);
    line("Recording frame rate: " + recording_rate_text(c.record_fps));
    line(qc::fill("Recording GIF: {}", c.record_gif));
    line(qc::fill("Export scale: {}x", c.export_scale));
    line("");
    line("Recent lifecycle events:");
    out += f.log_part;
    return out;
}

std::string diagnostics_log_part(const std::optional<std::string>& log_text) {
    if (!log_text) return "none";
    std::vector<std::string_view> lines;
    std::string_view rest = *log_text;
    // rest moves past each LF, so a final LF adds no empty line while blank lines in the middle
    // are kept. An empty log yields no lines and thus an empty text, not "none".
    while (!rest.empty()) {
        const std::size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    }
    // With 75 lines and a limit of 60 this is 15, so indexes 15 to 74 go out. The comparison keeps
    // the unsigned subtraction from wrapping on a short log.
    const std::size_t first = lines.size() > DIAGNOSTICS_LOG_LINES ? lines.size() - DIAGNOSTICS_LOG_LINES : 0;
    std::string out;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i > first) out += "\r\n";
        // The report is meant to be shared: log lines name files under the user's own folders.
        out += redact_log_paths(lines[i]);
    }
    return out;
}

std::string windows_version_text(std::string_view product, std::string_view display_version, std::string_view build,
                                 std::uint32_t ubr) {
    return qc::fill("{} {} build {}.{}", product, display_version, build, ubr);
}

std::uint32_t registry_ubr(const std::optional<RegistryValue>& value) {
    // read_u32 indexes four bytes without a check of its own, so the size test has to come first.
    if (!value || value->bytes.size() != 4) return 0;
    if (value->type == REG_DWORD) return read_u32(value->bytes, false);
    if (value->type == REG_DWORD_BIG_ENDIAN) return read_u32(value->bytes, true);
    return 0;
}

std::string read_windows_version_text() {
    UniqueKey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0, KEY_READ,
                      key.put()) != ERROR_SUCCESS)
        return "Windows (version unavailable)";
    // Each value has its own fallback, so a missing one does not lose the others.
    auto text = [&](std::string_view name, std::string_view fallback) {
        auto v = reg_read_string(key.get(), name);
        return v ? *v : std::string(fallback);
    };
    auto ubr = reg_query_value(key.get(), "UBR");
    return windows_version_text(text("ProductName", "Windows"), text("DisplayVersion", ""), text("CurrentBuild", ""),
                                registry_ubr(ubr ? std::optional<RegistryValue>(std::move(*ubr)) : std::nullopt));
}

std::string build_diagnostics_report() {
    DiagnosticsFacts f;
    f.os = read_windows_version_text();
    f.config = load_config();
    f.want_prtscn = WANT_PRTSCN.load() != 0;
    // PrintScreen can be held through a hook or through a hotkey; either counts as owned.
    f.prtscn_owned = PRTSCN_HOOK.load() != nullptr || PRTSCN_HOTKEY_HELD.load() != 0;
    f.downs = PRTSCN_DOWN_COUNT.load();
    f.ups = PRTSCN_UP_COUNT.load();
    f.lost_keyup_saves = PRTSCN_SAVED_COUNT.load();
    f.log_part = read_log_part();
    return format_diagnostics_report(f);
}

}  // namespace qc
