// Updates as the resident sees them: the updater thread, its two mailboxes to the
// tray window, the update check, staging and the installer start.
#pragma once

#include "completion.h"
#include "error.h"
#include "files.h"
#include "installer.h"

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qc {

inline constexpr UINT WM_APP_UPDATE_AVAILABLE = WM_APP + 2;
inline constexpr UINT WM_APP_UPDATE_INSTALLING = WM_APP + 4;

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

// The installer is about to start; result_id is the lParam of WM_APP_UPDATE_INSTALLING.
struct InstallNotice {
    std::string version;
    std::uint64_t result_id = 0;
    HWND owner = nullptr;
    std::uint64_t owner_generation = 0;
};

ParkedResults<UpdateNotice>& update_notices();   // UPDATE_NOTICES
ParkedResults<InstallNotice>& install_notices();  // INSTALL_NOTICES

// Thread body started once by the resident; never joined.
void updater_thread(HWND tray, std::uint64_t update_generation, std::uint64_t install_generation);

// The newest offered release, none when current, or an error.
[[nodiscard]] Result<std::optional<UpdateOffer>> check_for_update();
// Reads the manifest text and picks the newest eligible release above the running version.
[[nodiscard]] Result<std::optional<UpdateOffer>> select_update(std::string_view manifest);

// A strict Semantic Versioning 2.0.0 version.
struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre;    // without the "-"
    std::string build;  // without the "+"
};
[[nodiscard]] std::optional<SemVer> parse_semver(std::string_view text);
// Precedence, with build metadata as the last tie-break (none lowest).
[[nodiscard]] int compare_semver(const SemVer& a, const SemVer& b);
[[nodiscard]] std::string semver_text(const SemVer& v);
}  // namespace qc
