// What a click in the Settings window does: one config transaction per change with its
// after-step (PrintScreen, consent), folders, the output-size prompt, the Startup
// shortcut, and the privacy-safe diagnostics report.
#pragma once

#include "config.h"
#include "registry.h"
#include "settings.h"

#include <windows.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qc {

inline constexpr std::string_view SETTING_NOT_SAVED_TEXT =
    "Quillcast could not save that setting. Your existing settings were left unchanged.";
inline constexpr std::string_view DIAGNOSTICS_COPIED_TEXT = "Copied a privacy-safe support report.";
// The most log lines a diagnostics report carries.
inline constexpr std::size_t DIAGNOSTICS_LOG_LINES = 60;

// Said when a change could not be passed on to the running resident.
inline constexpr std::string_view SETTINGS_NEXT_START_TEXT =
    "The setting was saved, but the running Quillcast could not be told. It takes effect when Quillcast next "
    "starts.";

// One change of the window's settings through a config transaction. On success the
// window copy becomes the written record and a resident of another process is told to
// apply it; on failure the failure box is shown.
[[nodiscard]] std::optional<Config> run_settings_transaction(HWND window, SettingsWindowState& state,
                                                             const std::function<void(Config&)>& change);

inline constexpr std::string_view FOLDER_PICKER_FAILED_TEXT =
    "Quillcast could not show the folder picker, so the folder was not changed.";
// The system folder picker: the folder, none when cancelled, or why it could not be shown
// or read.
[[nodiscard]] Result<std::optional<std::string>> pick_folder(HWND owner);

// The report as it goes on the clipboard.
[[nodiscard]] std::string build_diagnostics_report();

// ---- Pure pieces of the report ----

struct DiagnosticsFacts {
    std::string os;
    bool want_prtscn = false;
    bool prtscn_owned = false;
    std::uint32_t downs = 0, ups = 0, lost_keyup_saves = 0;
    Config config;
    std::string log_part;
};
[[nodiscard]] std::string format_diagnostics_report(const DiagnosticsFacts& facts);
// "{} FPS", or "{} FPS (raw {})" when the stored rate is not the one used.
[[nodiscard]] std::string recording_rate_text(std::uint32_t stored);
// The report's last part from the log file's text: its last 60 lines joined by CR LF,
// with file paths hidden; "none" when the file could not be read.
[[nodiscard]] std::string diagnostics_log_part(const std::optional<std::string>& log_text);
// "{product} {display version} build {build}.{ubr}".
[[nodiscard]] std::string windows_version_text(std::string_view product, std::string_view display_version,
                                               std::string_view build, std::uint32_t ubr);
// UBR from its registry value: a 4-byte DWORD (little- or big-endian), else 0.
[[nodiscard]] std::uint32_t registry_ubr(const std::optional<RegistryValue>& value);
// Reads the Windows version text from HKLM (or "Windows (version unavailable)").
[[nodiscard]] std::string read_windows_version_text();

}  // namespace qc
