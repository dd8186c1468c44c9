// Registry value readers and the Startup-folder autostart shortcut.
#pragma once

#include "error.h"
#include "files.h"

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc {

// One registry value as read: its data bytes and its type (REG_NONE..REG_QWORD).
struct RegistryValue {
    std::vector<std::uint8_t> bytes;
    std::uint32_t type = REG_NONE;
};

// The caller opens and closes the key. Errors carry the system code; a value of
// an unusable type fails with ERROR_BAD_FILE_TYPE (222).
[[nodiscard]] Result<RegistryValue> reg_query_value(HKEY key, std::string_view name);
// REG_SZ, REG_EXPAND_SZ (unexpanded) and REG_MULTI_SZ (one string per line) as text.
[[nodiscard]] Result<std::string> reg_read_string(HKEY key, std::string_view name);

inline constexpr std::string_view AUTOSTART_SHORTCUT_NAME = "Quillcast.lnk";
inline constexpr std::wstring_view RUN_KEY_PATH = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::wstring_view RUN_VALUE_NAME = L"Quillcast";

// The shortcut in the user's Startup folder. The shortcut calls need COM on the calling thread.
[[nodiscard]] Result<fs::path> autostart_shortcut_path();
// True when the shortcut exists as a file; any problem counts as not enabled.
[[nodiscard]] bool autostart_enabled();
// Writes (or rewrites) the shortcut to the running executable, or removes it.
[[nodiscard]] Status set_autostart(bool enable);

// The old autostart entry: the text of HKCU\...\Run "Quillcast", or none when the
// key cannot be opened or the value is missing or unreadable.
[[nodiscard]] std::optional<std::string> read_run_autostart_value();
// Deletes that value; failures (also a missing key) are ignored.
void remove_run_autostart_value() noexcept;

}  // namespace qc
