#include "partial.h"

#include "completion.h"
#include "diag.h"
#include "handle.h"
#include "mp4_fragments.h"
#include "recdone.h"
#include "text.h"

#include <atomic>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace qc {
namespace {

std::atomic<PlayabilityCheck> PLAYABILITY_CHECK{nullptr};
std::atomic<std::chrono::milliseconds> PLAYABILITY_LIMIT{std::chrono::milliseconds(0)};
std::mutex RECOVERY_LOCK;
constexpr std::string_view STALE_RECOVERY_JOBS = "stale recording recovery";
constexpr std::string_view TIME_LIMITED_JOBS = "time-limited work";

Status check_playable(const fs::path& video) {
    PlayabilityCheck check = PLAYABILITY_CHECK.load();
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

// `extension` with its dot: a recovered file keeps its kind.
std::optional<fs::path> recovered_name(const fs::path& folder, const std::wstring& prefix, std::wstring_view extension) {
    fs::path first = folder / (prefix + L"-recovered" + std::wstring(extension));
    if (!path_exists(first)) return first;
    for (int n = 1; n <= 99; ++n) {
        fs::path p = folder / (prefix + L"-recovered-" + std::to_wstring(n) + std::wstring(extension));
        if (!path_exists(p)) return p;
    }
    return std::nullopt;
}

std::uint64_t file_size_or_zero(const fs::path& p) noexcept {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &data)) return 0;
    return (std::uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

// Whether a kept GIF partial is whole: a failure to read it is the file system's
// error, which the recovery treats as passing.
Status check_gif_complete(const fs::path& gif) {
    UniqueFile f(CreateFileW(gif.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                             nullptr));
    if (!f) return fail_last("open gif");
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(f.get(), &size)) return fail_last("read gif size");
    // A recording's GIF holds at most 240 frames of at most 480 pixels' width.
    if (size.QuadPart > (LONGLONG(1) << 30)) return fail("gif is too large to be a recording's");
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size.QuadPart));
    DWORD got = 0;
    if (!bytes.empty() && (!ReadFile(f.get(), bytes.data(), DWORD(bytes.size()), &got, nullptr) || got != bytes.size()))
        return fail_last("read gif");
    if (!is_complete_gif(bytes)) return fail("gif ends before its trailer");
    return {};
}

std::chrono::milliseconds playability_limit() noexcept {
    const auto limit = PLAYABILITY_LIMIT.load();
    return limit.count() > 0 ? limit : std::chrono::milliseconds(PLAYABILITY_CHECK_LIMIT);
}

// The playability check with what is left of a time limit that several checks share.
Status check_playable_until(const fs::path& video, std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return run_with_time_limit([video] { return check_playable(video); }, std::max(left, std::chrono::milliseconds(1)),
                               "the playability check");
}

// A failure after which a shorter try says nothing more: the check may pass later.
bool worth_no_shorter_try(const Error& e) noexcept { return is_time_limit_error(e) || is_transient_playability_error(e); }

// An MP4 partial: a fragmented file whose writing was cut off loses its torn last
// fragment first, and one with a damaged fragment everything from there on, so that
// what remains plays. When it still does not play, whatever follows its last whole
// fragment goes too, and then one whole fragment after another from the end, until what
// is left plays: a damage the layout does not show may still leave the fragments before
// it playable. All the checks together take at most the playability check's time limit.
Status check_mp4_partial(const fs::path& video) {
    const auto deadline = std::chrono::steady_clock::now() + playability_limit();
    const std::string name = path_utf8(video.filename());
    const FragmentLayout layout = QC_TRY(read_fragment_layout(video));
    const std::uint64_t cut = QC_TRY(cut_torn_fragment(video));
    if (cut > 0 && layout.damaged_fragment > 0)
        diag_log("cut " + std::to_string(cut) + " bytes from " + name + " at its damaged fragment " +
                 std::to_string(layout.damaged_fragment) + " (boxes or samples that were not written so)");
    else if (cut > 0)
        diag_log("cut " + std::to_string(cut) + " bytes of a torn last fragment from " + name);
    const Status playable = check_playable_until(video, deadline);
    if (playable || worth_no_shorter_try(playable.error())) return playable;
    if (const auto trimmed = cut_to_whole_fragments(video); trimmed && *trimmed > 0) {
        diag_log("cut " + std::to_string(*trimmed) + " bytes after the last whole fragment of " + name +
                 ", which did not play whole: " + playable.error().text());
        Status whole = check_playable_until(video, deadline);
        if (whole || worth_no_shorter_try(whole.error())) return whole;
    }
    const FragmentLayout whole = QC_TRY(read_fragment_layout(video));
    const auto total = static_cast<std::uint32_t>(whole.fragment_ends.size());
    for (std::uint32_t keep = total; keep-- > 1;) {
        QC_CHECK(cut_to_fragments(video, keep));
        Status shorter = check_playable_until(video, deadline);
        if (shorter) {
            diag_log("kept " + std::to_string(keep) + " of " + std::to_string(total) + " whole fragments of " + name +
                     ", the longer ones did not play: " + playable.error().text());
            return shorter;
        }
        if (worth_no_shorter_try(shorter.error())) return shorter;
    }
    return playable;
}

struct Listed {
    std::wstring name;
    FILETIME last_write;
};

std::vector<Listed> list_folder(const fs::path& folder) {
    std::vector<Listed> out;
    WIN32_FIND_DATAW fd;
    UniqueFind find(FindFirstFileExW((folder / L"*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0));
    if (!find) return out;
    do {
        std::wstring_view name = fd.cFileName;
        if (name == L"." || name == L"..") continue;
        out.push_back({std::wstring(name), fd.ftLastWriteTime});
    } while (FindNextFileW(find.get(), &fd));
    // A listing that breaks off (any error, the normal end included) ends here.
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

StaleRecovery recover_stale_recordings(const fs::path& folder) {
    // Two recoveries of one folder at once would judge the same files twice.
    std::lock_guard one_at_a_time(RECOVERY_LOCK);
    StaleRecovery counts;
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

        const bool gif = entry.name.ends_with(L".gif");
        Status playable = gif ? check_gif_complete(partial) : check_mp4_partial(partial);
        if (playable) {
            auto target = recovered_name(folder, to_wide(parsed->prefix), gif ? L".gif" : L".mp4");
            if (!target) {
                diag_log("a playable stale partial could not be recovered yet; keeping it: no free -recovered name");
                continue;
            }
            if (!MoveFileExW(partial.c_str(), target->c_str(), MOVEFILE_WRITE_THROUGH)) {
                diag_log_failure("a playable stale partial could not be recovered yet; keeping it",
                                 last_error(fill("rename {}", to_utf8(entry.name))));
                continue;
            }
            diag_log("recovered a finished recording from a stale partial as " + path_utf8(target->filename()));
            ++counts.published;
        } else if (is_time_limit_error(playable.error())) {
            diag_log("the playability check of a stale partial ran out of time; keeping it: " + to_utf8(entry.name));
        } else if (is_transient_playability_error(playable.error())) {
            diag_log_failure("a stale partial could not be checked for playability yet; keeping it", playable.error());
        } else {
            const std::uint64_t size = file_size_or_zero(partial);
            if (DeleteFileW(partial.c_str())) {
                diag_log("deleted a stale partial that does not play: " + to_utf8(entry.name) + " (" +
                         std::to_string(size) + " bytes; " + playable.error().text() + ")");
                ++counts.removed;
            }
        }
    }
    return counts;
}

Result<fs::path> publish_unfinished_recording(const fs::path& partial, const fs::path& final_path) {
    QC_CHECK(check_mp4_partial(partial));
    const auto target = recovered_name(final_path.parent_path(), stem_of(final_path), L".mp4");
    if (!target) return fail("every recovered name of " + path_utf8(final_path.filename()) + " is taken");
    if (!MoveFileExW(partial.c_str(), target->c_str(), MOVEFILE_WRITE_THROUGH))
        return fail_last("publish the recovered recording");
    return *target;
}

void recover_stale_recordings_in_background(fs::path folder, std::function<void(const StaleRecovery&)> done) {
    auto body = [folder = std::move(folder), done = std::move(done)](const CancelToken&) -> Status {
        const StaleRecovery counts = recover_stale_recordings(folder);
        if (done) done(counts);
        return {};
    };
    auto job = start_job({.name = std::string(STALE_RECOVERY_JOBS), .com = true}, body);
    // No thread: the recovery runs here.
    if (job.start_failed()) (void)body(CancelToken());
}

bool wait_for_background_recoveries(std::chrono::milliseconds limit) {
    return wait_for_jobs(STALE_RECOVERY_JOBS, limit);
}

bool is_complete_gif(std::span<const std::uint8_t> b) noexcept {
    std::size_t at = 0;
    auto take = [&](std::size_t n) {
        if (b.size() - at < n) return false;
        at += n;
        return true;
    };
    auto colour_table = [&](std::uint8_t packed) { return (packed & 0x80) ? take(3u << ((packed & 7) + 1)) : true; };
    auto sub_blocks = [&] {
        for (;;) {
            if (at >= b.size()) return false;
            const std::uint8_t length = b[at++];
            if (length == 0) return true;
            if (!take(length)) return false;
        }
    };
    if (b.size() < 13 || (std::memcmp(b.data(), "GIF89a", 6) != 0 && std::memcmp(b.data(), "GIF87a", 6) != 0))
        return false;
    at = 13;
    if (!colour_table(b[10])) return false;
    std::size_t images = 0;
    while (at < b.size()) {
        const std::uint8_t block = b[at++];
        if (block == 0x3B) return images > 0;
        if (block == 0x21) {
            if (!take(1) || !sub_blocks()) return false;
        } else if (block == 0x2C) {
            if (b.size() - at < 9) return false;
            const std::uint8_t packed = b[at + 8];
            at += 9;
            if (!colour_table(packed) || !take(1) || !sub_blocks()) return false;
            ++images;
        } else {
            return false;
        }
    }
    return false;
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

Status run_with_time_limit(std::function<Status()> work, std::chrono::milliseconds limit, const std::string& what) {
    // A reader stuck for good on a damaged file cannot be unloaded under it: while the job
    // runs, the process ends without unloading anything.
    auto job = start_job({.name = what, .group = std::string(TIME_LIMITED_JOBS), .com = true, .at_exit = AtExit::Cut},
                         [work = std::move(work)](const CancelToken&) { return work(); });
    if (!job.wait_for(limit)) {
        job.release();
        return std::unexpected(win32_error(ERROR_TIMEOUT, what + " ran out of time"));
    }
    return job.take();
}

std::uint32_t time_limited_work_still_running() noexcept {
    return static_cast<std::uint32_t>(running_jobs(TIME_LIMITED_JOBS));
}

bool is_time_limit_error(const Error& error) noexcept {
    return error.source == ErrorSource::Win32 && error.code == ERROR_TIMEOUT;
}

Status check_recording_playable_in_time(const fs::path& video) {
    return check_playable_until(video, std::chrono::steady_clock::now() + playability_limit());
}

void set_playability_check_limit_for_testing(std::chrono::milliseconds limit) noexcept {
    PLAYABILITY_LIMIT.store(limit);
}

PlayabilityCheck set_playability_check(PlayabilityCheck check) noexcept { return PLAYABILITY_CHECK.exchange(check); }

}  // namespace qc
