// Update installers: download to a partial file, check the published SHA-256 and the
// Authenticode signature, stage in the temporary folder, and start silently.
#pragma once

#include "error.h"
#include "files.h"
#include "http.h"

#include <windows.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qc {

inline constexpr std::string_view INSTALLER_SILENT_SWITCHES = "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /NOCANCEL";
inline constexpr std::uint64_t MAX_INSTALLER_BYTES = 67'108'864;

// "QuillcastSetup-{version}-{digest}.exe": the version reduced to ASCII letters, digits and single
// dots and cut to STAGED_NAME_VERSION_CHARS, then the first 12 hex digits of the SHA-256 of the
// whole version text, so the name stays short whatever the version's length.
inline constexpr std::size_t STAGED_NAME_VERSION_CHARS = 32;
[[nodiscard]] std::string staged_installer_name(std::string_view version);
// That name in %TEMP%; none when no path can be formed, or when it and its partial file's
// name would not fit a plain path (MAX_PATH).
[[nodiscard]] std::optional<fs::path> staged_installer_path(std::string_view version);
// The installer staged for `version` that is there to start: the one this process staged (under a
// fresh name where the usual one was taken), else a file at the usual name; none when neither is.
[[nodiscard]] std::optional<fs::path> staged_installer_for(std::string_view version);
[[nodiscard]] std::string sanitize_installer_version(std::string_view version);
// The staged path with ".partial" added.
[[nodiscard]] fs::path partial_installer_path(const fs::path& staged);

// Where an installer's published SHA-256 is: its URL's path with ".sha256" added, any query
// kept after it (a fragment is never sent and is dropped).
[[nodiscard]] std::string checksum_url(std::string_view download_url);

// The first token of a checksum file as 64 lower-case hex digits.
[[nodiscard]] Result<std::string> parse_sha256_file(std::string_view text);
[[nodiscard]] Result<std::string> sha256_file_hex(const fs::path& file);

// The verbose download's progress: the whole percentage of `written` (at most 100), printed
// when it differs from the last one computed and is a multiple of 25.
[[nodiscard]] std::optional<std::uint64_t> download_progress_to_print(std::uint64_t written, std::uint64_t length,
                                                                      std::optional<std::uint64_t>& last);

// Errors whose text carries a digest or a certificate name: the failure kind is read from
// their own words alone, whatever the digests or the name spell.
[[nodiscard]] Error installer_hash_mismatch(std::string_view computed, std::string_view published);
[[nodiscard]] Error installer_signer_mismatch(std::string_view signer);

// The kind and size of a certificate's public key, from its SubjectPublicKeyInfo: the key
// algorithm's object identifier, its parameters and the key's bytes (all DER). A key counts as
// strong when a forger cannot break it: RSA of MIN_RSA_KEY_BITS or more, or an elliptic curve
// of MIN_EC_KEY_BITS or more; a kind or curve not known here is not strong.
inline constexpr std::uint32_t MIN_RSA_KEY_BITS = 2048;
inline constexpr std::uint32_t MIN_EC_KEY_BITS = 256;
struct PublicKeyStrength {
    std::string kind;  // "RSA", "EC", or words for an unknown kind or curve
    std::uint32_t bits = 0;
    bool strong = false;
};
[[nodiscard]] PublicKeyStrength public_key_strength(std::string_view algorithm_oid,
                                                    std::span<const unsigned char> parameters,
                                                    std::span<const unsigned char> key);
// "RSA 512 bits", as a refusal names a key.
[[nodiscard]] std::string key_words(const PublicKeyStrength& key);

// How a trust check asks about revocation (WINTRUST_DATA's fdwRevocationChecks and
// dwProvFlags). Staging asks online: the file is new. Launching a file that staging
// checked so asks the local revocation cache only: starting it must not need a network.
enum class TrustCheck : std::uint8_t { Staging, Launch };
struct TrustRevocation {
    DWORD revocation_checks = 0;
    DWORD provider_flags = 0;
};
[[nodiscard]] TrustRevocation trust_revocation(TrustCheck check) noexcept;
// A launch refused only because revocation could not be checked offline: the file is
// not known bad, so the caller offers to try again later instead of failing for good.
[[nodiscard]] bool is_revocation_unavailable(const Error& e) noexcept;
// Tests: the trust call in place of WinVerifyTrust (same arguments); null puts it back.
using TrustCall = LONG(WINAPI*)(HWND window, GUID* action, void* data);
void set_trust_call_for_testing(TrustCall call) noexcept;

[[nodiscard]] Result<fs::path> stage_update(std::string_view url, std::string_view version);
[[nodiscard]] Result<fs::path> stage_update_verbose(std::string_view url, std::string_view version);
[[nodiscard]] Status verify_installer_signature(const fs::path& file);
// Checks the staged file again and starts it hidden with the silent switches, without waiting.
[[nodiscard]] Status launch_staged_installer(const fs::path& path);

}  // namespace qc
