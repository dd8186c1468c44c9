#include "installer.h"

#include "cli.h"
#include "text.h"

namespace qc {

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

fs::path partial_installer_path(const fs::path& staged) {
    fs::path p = staged;
    p += L".partial";
    return p;
}

Error installer_hash_mismatch(std::string_view computed, std::string_view published) {
    return make_error(fill("installer hash {} does not match published {}", computed, published))
        .of_kind(FailureKind::Verification);
}

Error installer_signer_mismatch(std::string_view signer) {
    return make_error(fill("installer is signed by {}, not Quillcast", signer)).of_kind(FailureKind::Verification);
}

Result<HttpsUrlParts> split_https_url(std::string_view url) {
    (void)url;
    return fail("downloading updates is not available in this build");
}

Result<std::string> parse_sha256_file(std::string_view text) {
    (void)text;
    return fail("downloading updates is not available in this build");
}

Result<std::string> sha256_file_hex(const fs::path& file) {
    (void)file;
    return fail("downloading updates is not available in this build");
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
