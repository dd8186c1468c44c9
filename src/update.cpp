#include "update.h"

#include "text.h"

namespace qc {

ParkedResults<UpdateNotice>& update_notices() {
    static auto* m = new ParkedResults<UpdateNotice>();  // lives for the process
    return *m;
}

ParkedResults<InstallNotice>& install_notices() {
    static auto* m = new ParkedResults<InstallNotice>();
    return *m;
}

// The update check over the network comes with the online services; until then
// the thread has nothing to do and ends at once.
void updater_thread(HWND tray, std::uint64_t update_generation, std::uint64_t install_generation) {
    (void)tray;
    (void)update_generation;
    (void)install_generation;
}

Result<std::optional<UpdateOffer>> check_for_update() {
    return fail("the update check is not available in this build");
}

std::string sanitize_installer_version(std::string_view version) {
    std::string out;
    for (char c : version) {
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alnum) {
            out += c;
        } else if (c == '.' && !out.empty() && out.back() != '.') {
            out += c;
        }
    }
    while (!out.empty() && out.back() == '.') out.pop_back();
    return out.empty() ? std::string("pending") : out;
}

std::optional<fs::path> staged_installer_path(std::string_view version) {
    wchar_t tmp[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, tmp);
    if (n == 0 || n > MAX_PATH) return std::nullopt;
    return fs::path(std::wstring(tmp, n)) / to_wide("QuillcastSetup-" + sanitize_installer_version(version) + ".exe");
}

Result<fs::path> stage_update(std::string_view url, std::string_view version) {
    (void)url;
    (void)version;
    return fail("downloading updates is not available in this build");
}

Result<fs::path> stage_update_verbose(std::string_view url, std::string_view version) {
    return stage_update(url, version);
}

Status verify_installer_signature(const fs::path& file) {
    (void)file;
    return fail("installer signature checks are not available in this build");
}

Status launch_staged_installer(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return fail("staged installer is missing");
    return fail("installing updates is not available in this build");
}

}  // namespace qc
