// Updates as the resident sees them: the updater thread, its two mailboxes to the
// tray window, the update check, staging and the installer start.
#pragma once

#include "completion.h"
#include "error.h"
#include "files.h"

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qc {

inline constexpr UINT WM_APP_UPDATE_AVAILABLE = WM_APP + 2;
inline constexpr UINT WM_APP_UPDATE_INSTALLING = WM_APP + 4;
inline constexpr std::string_view INSTALLER_SILENT_SWITCHES = "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /NOCANCEL";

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
// %TEMP%\QuillcastSetup-{version}.exe with the version reduced to ASCII letters,
// digits and single dots; none when no path can be formed.
[[nodiscard]] std::optional<fs::path> staged_installer_path(std::string_view version);
[[nodiscard]] std::string sanitize_installer_version(std::string_view version);
[[nodiscard]] Result<fs::path> stage_update(std::string_view url, std::string_view version);
[[nodiscard]] Result<fs::path> stage_update_verbose(std::string_view url, std::string_view version);
[[nodiscard]] Status verify_installer_signature(const fs::path& file);
// Starts the staged installer hidden with the silent switches, without waiting.
[[nodiscard]] Status launch_staged_installer(const fs::path& path);

}  // namespace qc
