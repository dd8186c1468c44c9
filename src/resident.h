// The resident instance: the single-instance slot, routing a second launch to the
// running instance, the start-up sequence, and its clean-ups and migrations.
#pragma once

#include "error.h"
#include "files.h"
#include "handle.h"
#include "shortcut.h"

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qc {

inline constexpr int SLOT_RETRIES = 30;
inline constexpr DWORD SLOT_RETRY_MS = 100;
inline constexpr int FORWARD_RETRIES = 20;
inline constexpr DWORD FORWARD_RETRY_MS = 50;
inline constexpr std::uint64_t STALE_SCREENSHOT_PARTIAL_AGE_SECS = 86'400;

struct ResidentSlot {
    struct HeldElsewhere {};
    struct Owned {
        UniqueHandle mutex;
    };
    struct Failed {
        Error error;
    };
    std::variant<HeldElsewhere, Owned, Failed> state;
};

[[nodiscard]] ResidentSlot claim_resident_slot();
// The line the resident writes when it is ready: what PrintScreen does and the configured
// active-window shortcut (none, or taken by another program).
[[nodiscard]] std::string ready_line(bool prtscn_held, const std::optional<Shortcut>& shortcut, bool shortcut_taken);
// Posts WM_APP_TRAY_COMMAND to the first quillcast_tray window of any process.
bool forward_command_to_running_instance(std::uint8_t command);

// The owner process id of a screenshot partial's file name, or none when the name
// is not one ("<name>.png.quillcast-partial-<pid>-<digits>").
[[nodiscard]] std::optional<std::uint32_t> screenshot_partial_owner(std::string_view file_name);
// Deletes the screenshot partials in `folder` that are a day old or whose owner has
// exited; returns how many were deleted.
std::size_t remove_stale_screenshot_partials(const fs::path& folder);

// Replaces an old Run-key autostart value by the Startup-folder shortcut. Never fails.
void migrate_run_autostart();

// The whole resident: start-up, main loop, end. Its error is main's. With `keep_slot`, the
// single-instance slot is handed there instead of being let go, so that the caller holds it
// until the process's background work has ended.
[[nodiscard]] Status run_resident(UniqueHandle* keep_slot = nullptr);

}  // namespace qc
