// Updates as the resident sees them: the updater thread, its two mailboxes to the
// tray window, the update check, staging and the installer start.
#pragma once

#include "completion.h"
#include "error.h"
#include "config.h"
#include "files.h"
#include "installer.h"

#include <windows.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc {

inline constexpr UINT WM_APP_UPDATE_AVAILABLE = WM_APP + 2;
inline constexpr UINT WM_APP_UPDATE_INSTALLING = WM_APP + 4;
// Staging an offered version failed; lParam is the id of an InstallNotice with its cause.
inline constexpr UINT WM_APP_UPDATE_FAILED = WM_APP + 5;

struct UpdateOffer {
    std::string version;       // canonical semantic-version text
    std::string download_url;  // https
    friend bool operator==(const UpdateOffer&, const UpdateOffer&) = default;
};

// An offer parked for the tray window; result_id is the lParam of WM_APP_UPDATE_AVAILABLE.
struct UpdateNotice {
    UpdateOffer offer;
    std::uint64_t result_id = 0;
    HWND owner = nullptr;
    std::uint64_t owner_generation = 0;
};

// The installer is about to start (result_id is the lParam of WM_APP_UPDATE_INSTALLING), or,
// with a failure, its download or check failed (WM_APP_UPDATE_FAILED).
struct InstallNotice {
    std::string version;
    std::string failure;  // why staging failed; empty for an install
    std::uint64_t result_id = 0;
    HWND owner = nullptr;
    std::uint64_t owner_generation = 0;
};

ParkedResults<UpdateNotice>& update_notices();   // UPDATE_NOTICES
ParkedResults<InstallNotice>& install_notices();  // INSTALL_NOTICES

inline constexpr std::uint64_t UPDATE_CHECK_INTERVAL_SECS = 86'400;
// The largest release manifest read; a larger one is an error the updater logs with this limit.
inline constexpr std::size_t UPDATE_MANIFEST_MAX_BYTES = 65'536;
inline constexpr std::string_view UPDATE_MANIFEST_TOO_LARGE = "update response is too large";
inline constexpr std::uint64_t UPDATE_IDLE_POLL_SECS = 30;
inline constexpr std::uint64_t UPDATE_IDLE_LIMIT_SECS = 86'399;
inline constexpr std::uint64_t UPDATE_INSTALL_PAUSE_SECS = 2;
// Windows whose presence (in any process of the desktop) means someone is capturing,
// recording or editing, in the order tested.
inline constexpr std::array<std::string_view, 11> UPDATE_BUSY_WINDOW_CLASSES = {
    "quillcast_recui",  "quillcast_scrollpill", "quillcast_overlay", "quillcast_picker",
    "quillcast_tweak",  "quillcast_recdone",    "quillcast_settings", "quillcast_welcome",
    "quillcast_pin",    "quillcast_delaypill",  "quillcast_history",
};

// What the updater thread was given at its start.
struct UpdaterStart {
    HWND tray = nullptr;
    std::uint64_t update_generation = 0;
    std::uint64_t install_generation = 0;
};
// The thread's version memories; nothing is saved.
struct UpdaterMemory {
    std::optional<std::string> notified_version;
    std::optional<std::string> handled_version;
    // The version whose staging failed last, how many times in a row, the failure last told
    // in the tray and whether its failure event went out (once per version).
    std::optional<std::string> failing_version;
    std::uint32_t failed_stagings = 0;
    std::string told_failure;
    bool failure_event_sent = false;
};
// After a failed staging the next check comes sooner, then less and less soon: the first
// retry after `first_retry_secs`, each further one after twice the last, never later than
// the daily check.
[[nodiscard]] std::uint64_t update_retry_wait_secs(std::uint32_t failed_stagings, std::uint64_t first_retry_secs);
// Everything a cycle calls that touches the network, the files, the clock or the desktop.
struct UpdaterServices {
    std::function<Result<std::optional<UpdateOffer>>()> check;
    std::function<Result<Config>()> read_config;
    std::function<Result<fs::path>(std::string_view url, std::string_view version)> stage;
    std::function<Status(const fs::path&)> launch;
    std::function<void(std::uint64_t seconds)> wait;
    std::function<bool()> busy;
};
[[nodiscard]] UpdaterServices default_updater_services();
// One check: notice, and with auto-update on, staging, the wait for idle and the installer start.
// Gives the seconds to wait before the next check.
std::uint64_t run_update_cycle(const UpdaterStart& start, UpdaterMemory& memory, const UpdaterServices& services);
// True once nothing is busy; false after waiting past UPDATE_IDLE_LIMIT_SECS in poll steps.
[[nodiscard]] bool wait_until_idle(const UpdaterServices& services);
// A recording is being finalised, or a window of UPDATE_BUSY_WINDOW_CLASSES exists.
[[nodiscard]] bool update_machine_busy();
// A high-resolution waitable timer (a plain sleep when it cannot be used).
void wait_seconds(std::uint64_t seconds);

// Thread body started once by the resident; never joined.
void updater_thread(HWND tray, std::uint64_t update_generation, std::uint64_t install_generation);

// The newest offered release, none when current, or an error.
[[nodiscard]] Result<std::optional<UpdateOffer>> check_for_update();
// How long the update check waits for the server's answer (8 s).
inline constexpr std::chrono::milliseconds UPDATE_RECEIVE_TIMEOUT{8000};
// Test setting: a shorter receive time-out for the update check (0: UPDATE_RECEIVE_TIMEOUT).
void set_update_receive_timeout_for_testing(std::chrono::milliseconds timeout) noexcept;
// Reads the manifest text and picks the newest eligible release above the running version
// (`running_version`, else this build's): a pre-release only when the running version is one.
[[nodiscard]] Result<std::optional<UpdateOffer>> select_update(std::string_view manifest);
[[nodiscard]] Result<std::optional<UpdateOffer>> select_update(std::string_view manifest,
                                                               std::string_view running_version);
// The same, noting in `refused` each release that would have been offered but for a download
// URL that staging refuses (the version and why).
[[nodiscard]] Result<std::optional<UpdateOffer>> select_update(std::string_view manifest,
                                                               std::string_view running_version,
                                                               std::vector<std::string>* refused);

// A strict Semantic Versioning 2.0.0 version.
struct SemVer {
    // Decimal digits without leading zeros, of any length (numbers past 64 bits compare too).
    std::string major = "0", minor = "0", patch = "0";
    std::string pre;    // without the "-"
    std::string build;  // without the "+"
};
[[nodiscard]] std::optional<SemVer> parse_semver(std::string_view text);
// Precedence: numbers, then pre-release below its release; build metadata is not compared.
[[nodiscard]] int compare_semver(const SemVer& a, const SemVer& b);
[[nodiscard]] std::string semver_text(const SemVer& v);
}  // namespace qc
