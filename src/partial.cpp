#include "partial.h"

#include "diag.h"
#include "handle.h"
#include "recdone.h"
#include "text.h"

#include <atomic>
#include <vector>

namespace qc {
namespace {

std::atomic<PlayabilityCheck> g_playability_check{nullptr};

Status check_playable(const fs::path& video) {
    PlayabilityCheck check = g_playability_check.load();
    return check ? check(video) : validate_finalized_video(video);
}

// The final name up to its last dot ("a.b.mp4" -> "a.b"); names without a usable
// dot are kept whole.
std::wstring stem_of(const fs::path& p) {
    std::wstring name = p.filename().native();
    if (name.empty() || name == L".") return {};
    if (name == L"..") return name;
    std::size_t dot = name.rfind(L'.');
    if (dot == std::wstring::npos || dot == 0) return name;
    return name.substr(0, dot);
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + std::uint64_t(c - '0');
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

bool path_exists(const fs::path& p) noexcept {
    WIN32_FILE_ATTRIBUTE_DATA data;
    return GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &data) != 0;
}

std::int64_t filetime_unix_seconds(const FILETIME& ft) noexcept {
    std::int64_t t = static_cast<std::int64_t>((std::uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    return (t - 116444736000000000LL) / 10'000'000;
}

std::int64_t now_unix_seconds() noexcept {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return filetime_unix_seconds(ft);
}

enum class Owner { Running, Gone, Unknown };

Owner owner_state(std::uint32_t pid) {
    UniqueHandle h(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!h) return GetLastError() == ERROR_INVALID_PARAMETER ? Owner::Gone : Owner::Unknown;
    DWORD code = 0;
    if (!GetExitCodeProcess(h.get(), &code)) return Owner::Unknown;
    return code == STILL_ACTIVE ? Owner::Running : Owner::Gone;
}

std::optional<fs::path> recovered_name(const fs::path& folder, const std::wstring& prefix) {
    fs::path first = folder / (prefix + L"-recovered.mp4");
    if (!path_exists(first)) return first;
    for (int n = 1; n <= 99; ++n) {
        fs::path p = folder / (prefix + L"-recovered-" + std::to_wstring(n) + L".mp4");
        if (!path_exists(p)) return p;
    }
    return std::nullopt;
}

struct Listed {
    std::wstring name;
    FILETIME last_write;
};

std::vector<Listed> list_folder(const fs::path& folder) {
    std::vector<Listed> out;
    WIN32_FIND_DATAW fd;
    HANDLE find = FindFirstFileExW((folder / L"*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) return out;
    do {
        std::wstring_view name = fd.cFileName;
        if (name == L"." || name == L"..") continue;
        out.push_back({std::wstring(name), fd.ftLastWriteTime});
    } while (FindNextFileW(find, &fd));
    // A listing that breaks off (any error, the normal end included) ends here.
    FindClose(find);
    return out;
}

}  // namespace

fs::path recording_partial_path_for(const fs::path& final_path, std::uint32_t pid, std::uint64_t seq) {
    return final_path.parent_path() /
           (stem_of(final_path) + L".partial-" + std::to_wstring(pid) + L"-" + std::to_wstring(seq) + L".mp4");
}

fs::path recording_partial_path(const fs::path& final_path, std::uint64_t seq) {
    return recording_partial_path_for(final_path, GetCurrentProcessId(), seq);
}

std::optional<StalePartialName> parse_stale_partial_name(std::string_view name) {
    if (name.size() < 4) return std::nullopt;
    std::string_view ext = name.substr(name.size() - 4);
    if (ext != ".mp4" && ext != ".gif") return std::nullopt;
    std::string_view base = name.substr(0, name.size() - 4);
    constexpr std::string_view marker = ".partial-";
    std::size_t at = base.rfind(marker);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view tail = base.substr(at + marker.size());
    std::size_t dash = tail.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto owner = parse_u32(tail.substr(0, dash));
    std::string_view seq = tail.substr(dash + 1);
    if (!owner || seq.empty() || seq.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    return StalePartialName{std::string(base.substr(0, at)), *owner};
}

std::size_t recover_stale_recordings(const fs::path& folder) {
    std::size_t handled = 0;
    const std::uint32_t self = GetCurrentProcessId();
    for (const Listed& entry : list_folder(folder)) {
        if (!is_well_formed_utf16(entry.name)) continue;
        auto parsed = parse_stale_partial_name(to_utf8(entry.name));
        if (!parsed) continue;
        fs::path partial = folder / entry.name;

        std::int64_t age = now_unix_seconds() - filetime_unix_seconds(entry.last_write);
        bool old = age > static_cast<std::int64_t>(STALE_PARTIAL_AGE_SECS);
        if (!old) {
            if (parsed->owner_pid == self) continue;
            Owner owner = owner_state(parsed->owner_pid);
            if (owner == Owner::Running) continue;
            if (owner == Owner::Unknown) {
                diag_log("a stale partial's owner process could not be checked; keeping it");
                continue;
            }
        }

        Status playable = check_playable(partial);
        if (playable) {
            auto target = recovered_name(folder, to_wide(parsed->prefix));
            if (!target || !MoveFileExW(partial.c_str(), target->c_str(), MOVEFILE_WRITE_THROUGH)) {
                diag_log("a playable stale partial could not be recovered yet; keeping it");
                continue;
            }
            diag_log("recovered a finished recording from a stale partial as " + path_utf8(target->filename()));
            ++handled;
        } else if (is_transient_playability_error(playable.error())) {
            diag_log("a stale partial could not be checked for playability yet; keeping it");
        } else if (DeleteFileW(partial.c_str())) {
            ++handled;
        }
    }
    return handled;
}

fs::path staged_deletion_path(const fs::path& file, std::uint32_t pid, std::uint64_t seq) {
    return file.parent_path() / (file.filename().native() + L".quillcast-delete-" + std::to_wstring(pid) + L"-" +
                                 std::to_wstring(seq));
}

std::optional<std::uint32_t> parse_staged_deletion_name(std::string_view name) {
    constexpr std::string_view marker = ".quillcast-delete-";
    const std::size_t at = name.rfind(marker);
    if (at == std::string_view::npos || at == 0) return std::nullopt;
    const std::string_view tail = name.substr(at + marker.size());
    const std::size_t dash = tail.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view pid = tail.substr(0, dash), seq = tail.substr(dash + 1);
    if (pid.find_first_not_of("0123456789") != std::string_view::npos || seq.empty() ||
        seq.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    return parse_u32(pid);
}

std::size_t remove_stale_deletions(const fs::path& folder) {
    std::size_t removed = 0;
    const std::uint32_t self = GetCurrentProcessId();
    for (const Listed& entry : list_folder(folder)) {
        if (!is_well_formed_utf16(entry.name)) continue;
        const auto owner = parse_staged_deletion_name(to_utf8(entry.name));
        if (!owner) continue;
        const std::int64_t age = now_unix_seconds() - filetime_unix_seconds(entry.last_write);
        if (age <= static_cast<std::int64_t>(STALE_PARTIAL_AGE_SECS)) {
            // A deletion still under way in a running process is its own business.
            if (*owner == self || owner_state(*owner) != Owner::Gone) continue;
        }
        if (DeleteFileW((folder / entry.name).c_str())) ++removed;
        else diag_log("a staged recording deletion is still held; trying again at the next start");
    }
    return removed;
}

bool is_transient_playability_error(const Error& error) noexcept {
    switch (error.source) {
        case ErrorSource::Win32: return true;  // the file system's own failure
        case ErrorSource::HResult: {
            std::uint32_t hr = error.code;
            if (((hr >> 16) & 0x1FFF) == FACILITY_WIN32) return true;
            switch (hr) {
                case 0x80010106u:  // RPC_E_CHANGED_MODE
                case 0x800401F0u:  // CO_E_NOTINITIALIZED
                case 0xC00D36B0u:  // MF_E_PLATFORM_NOT_INITIALIZED
                case 0xC00D36B6u:  // MF_E_NOT_INITIALIZED
                case 0xC00D3E85u:  // MF_E_SHUTDOWN
                case 0xC00D5212u:
                case 0xC00D6D76u: return true;
                default: return false;
            }
        }
        default: return false;
    }
}

Status check_recording_playable(const fs::path& video) { return check_playable(video); }

PlayabilityCheck set_playability_check(PlayabilityCheck check) noexcept { return g_playability_check.exchange(check); }

}  // namespace qc
