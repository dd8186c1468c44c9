#include "partial.h"

#include "completion.h"
#include "diag.h"
#include "handle.h"
#include "mp4_fragments.h"
#include "recdone.h"
#include "text.h"
#include "timefmt.h"

#include <atomic>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <cwchar>
#include <thread>
#include <vector>

#include <shellapi.h>
#include <tlhelp32.h>

namespace qc {
namespace {

std::atomic<PlayabilityCheck> PLAYABILITY_CHECK{nullptr};
std::atomic<std::chrono::milliseconds> PLAYABILITY_LIMIT{std::chrono::milliseconds(0)};
// Tests: the room a trial copy finds on its disk (no bound: the disk's own).
constexpr std::uint64_t DISK_ROOM = ~std::uint64_t{0};
std::atomic<std::uint64_t> TRIAL_COPY_ROOM{DISK_ROOM};
std::mutex RECOVERY_LOCK;
// Partials whose check ran out of time in this process (guarded by RECOVERY_LOCK): each is
// tried at most once a start.
std::vector<std::wstring> TIMED_OUT_THIS_START;
// Beside a partial whose check ran out of time: the next starts try it after the others.
constexpr std::wstring_view TIMED_OUT_MARK = L".timed-out";
// Beside a recording's partial: the copy of its head (head_copy_path).
constexpr std::wstring_view HEAD_COPY_SUFFIX = L".head";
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
    return (filetime_ticks(ft) - 116444736000000000LL) / 10'000'000;
}

std::int64_t now_unix_seconds() noexcept {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return filetime_unix_seconds(ft);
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

// Where a partial that holds whole fragments but plays in no form goes: "<prefix>-damaged.mp4"
// (or -damaged-N.mp4), no partial's name, so no later recovery judges it again.
std::optional<fs::path> set_aside_name(const fs::path& folder, const std::wstring& prefix) {
    fs::path first = folder / (prefix + L"-damaged.mp4");
    if (!path_exists(first)) return first;
    for (int n = 1; n <= 99; ++n) {
        fs::path p = folder / (prefix + L"-damaged-" + std::to_wstring(n) + L".mp4");
        if (!path_exists(p)) return p;
    }
    return std::nullopt;
}

// Whether a partial holds whole fragments with samples: recorded pictures, whatever the
// state of its head.
bool holds_whole_fragments(const fs::path& partial) {
    const auto salvage = salvage_fragments(partial);
    return salvage && salvage->kept_fragments > 0;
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

// The argument that makes the program a playability check of one file.
constexpr std::string_view CHECK_ARGUMENT = "--playability-check";
// Whether the system makes a process inside a job given with its start (the job list);
// false once it did not.
std::atomic<bool> JOB_LIST_WORKS{true};

// A check process ends itself when the process that started it has ended.
DWORD WINAPI end_with_parent(void* parent) {
    if (WaitForSingleObject(parent, INFINITE) == WAIT_OBJECT_0) TerminateProcess(GetCurrentProcess(), ERROR_PROCESS_ABORTED);
    return 0;
}
// The check's verdict on its standard output: "<source> <code>", then the error's chain,
// one context a line.
constexpr std::size_t LONGEST_VERDICT = 16 * 1024;

// A job object that ends the check processes when this process ends (none when the
// system has none to give).
HANDLE checks_job() {
    static const UniqueHandle job = [] {
        UniqueHandle made(CreateJobObjectW(nullptr, nullptr));
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (made && !SetInformationJobObject(made.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
            made.reset();
        return made;
    }();
    return job.get();
}

// The real check in a process of its own, killed when it runs out of time: a reader stuck
// for good on a damaged file takes nothing of this process with it, and the next check
// starts afresh.
Status check_in_child_process(const fs::path& video, std::chrono::milliseconds limit) {
    std::wstring exe(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, exe.data(), DWORD(exe.size()));
        if (n == 0) return fail_last("find the program for the playability check");
        if (n < exe.size()) {
            exe.resize(n);
            break;
        }
        exe.resize(exe.size() * 2);
    }
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read_raw = nullptr, write_raw = nullptr;
    if (!CreatePipe(&read_raw, &write_raw, &inherit, DWORD(LONGEST_VERDICT * 2)))
        return fail_last("start the playability check");
    UniqueHandle read_end(read_raw), write_end(write_raw);
    SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
    // The child inherits the pipe's write end and nothing else: other handles this process
    // lets children inherit (another check's pipe, a file being written) stay out of it.
    // It also inherits a handle to this process, which it watches: it ends itself when this
    // process has ended, whenever that happens.
    HANDLE parent_raw = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &parent_raw, SYNCHRONIZE, TRUE, 0))
        return fail_last("start the playability check");
    UniqueHandle parent(parent_raw);
    // Ended with this process too, should it end (or be ended) in the middle of a check: it
    // is made inside the job (the job list) where the system can, so no moment lies between
    // its start and its place in the job; elsewhere it is put there at once, and its watch
    // of this process covers the moment between.
    HANDLE jobs = checks_job();
    SIZE_T list_room = 0;
    InitializeProcThreadAttributeList(nullptr, 2, 0, &list_room);
    std::vector<unsigned char> list_memory(list_room);
    if (list_memory.empty()) return fail_last("start the playability check");
    auto start = [&](bool in_job, PROCESS_INFORMATION& pi) -> bool {
        const DWORD count = in_job ? 2 : 1;
        SIZE_T list_size = list_memory.size();
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
        if (!InitializeProcThreadAttributeList(list, count, 0, &list_size)) return false;
        const ScopeExit delete_list([list] { DeleteProcThreadAttributeList(list); });
        HANDLE inherited[] = {write_end.get(), parent.get()};
        if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr, nullptr))
            return false;
        HANDLE job_list[] = {jobs};
        if (in_job && !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, job_list, sizeof job_list, nullptr, nullptr))
            return false;
        STARTUPINFOEXW si{};
        si.StartupInfo.cb = sizeof si;
        si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        si.StartupInfo.hStdOutput = write_end.get();
        si.StartupInfo.hStdError = write_end.get();
        si.StartupInfo.hStdInput = parent.get();  // what it watches, in place of input it never reads
        si.lpAttributeList = list;
        std::wstring command = L"\"" + exe + L"\" " + to_wide(std::string(CHECK_ARGUMENT)) + L" \"" + video.native() + L"\"";
        return CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT,
                              nullptr, nullptr, &si.StartupInfo, &pi) != FALSE;
    };
    PROCESS_INFORMATION pi{};
    // Wine's process start now and then fails with ERROR_INTERNAL_ERROR on a busy machine and
    // succeeds when asked again; without a retry the partial waits a whole start for its check.
    bool in_job = jobs != nullptr && JOB_LIST_WORKS.load();
    for (int attempt = 1;; ++attempt) {
        if (start(in_job, pi)) break;
        const DWORD error = GetLastError();
        if (in_job && error != ERROR_INTERNAL_ERROR) {
            // A system without the job list: started as before, put in the job at once.
            if (JOB_LIST_WORKS.exchange(false))
                diag_log("the playability checks are put in their job once started: the system does not start a process "
                         "inside a job (error " + std::to_string(error) + ")");
            in_job = false;
            continue;
        }
        if (error != ERROR_INTERNAL_ERROR || attempt == 3) return fail_last("start the playability check");
        Sleep(DWORD(100 * attempt));
    }
    UniqueHandle process(pi.hProcess), thread(pi.hThread);
    BOOL inside = FALSE;
    if (jobs && (!in_job || !IsProcessInJob(process.get(), jobs, &inside) || !inside)) {
        // The job list was taken but not acted on: the job is joined here instead.
        if (in_job && JOB_LIST_WORKS.exchange(false))
            diag_log("the playability checks are put in their job once started: the system started one outside it");
        AssignProcessToJobObject(jobs, process.get());
    }
    write_end.reset();
    if (WaitForSingleObject(process.get(), DWORD(std::min<std::int64_t>(limit.count(), 0x7FFFFFFF))) != WAIT_OBJECT_0) {
        TerminateProcess(process.get(), ERROR_TIMEOUT);
        WaitForSingleObject(process.get(), 5'000);
        return std::unexpected(win32_error(ERROR_TIMEOUT, "the playability check ran out of time"));
    }
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    // The child has ended and its verdict fits the pipe's buffer: only what is there is
    // read, so a copy of the write end held elsewhere (a process started meanwhile that
    // inherited it) cannot keep this read, and the recovery, waiting.
    std::string verdict;
    char buffer[4096];
    DWORD available = 0, got = 0;
    while (verdict.size() < LONGEST_VERDICT && PeekNamedPipe(read_end.get(), nullptr, 0, nullptr, &available, nullptr) &&
           available > 0 && ReadFile(read_end.get(), buffer, std::min<DWORD>(available, sizeof buffer), &got, nullptr) &&
           got > 0)
        verdict.append(buffer, got);
    if (code == 0) return {};
    const std::size_t line = verdict.find('\n');
    unsigned source = 0, error_code = 0;
    if (code != 1 || line == std::string::npos ||
        std::sscanf(verdict.substr(0, line).c_str(), "%u %u", &source, &error_code) != 2 || source > 2)
        // It died on its own (a reader that crashed, a process that could not start):
        // that says nothing of the file, which waits for a later check.
        return std::unexpected(win32_error(ERROR_PROCESS_ABORTED, "the playability check ended without a verdict (" +
                                                                      std::to_string(code) + ")"));
    Error e;
    e.source = static_cast<ErrorSource>(source);
    e.code = error_code;
    for (std::size_t at = line + 1; at < verdict.size();) {
        const std::size_t end = std::min(verdict.find('\n', at), verdict.size());
        e.chain.push_back(verdict.substr(at, end - at));
        at = end + 1;
    }
    if (e.chain.empty()) e.chain.push_back("video does not play");
    return std::unexpected(std::move(e));
}

// The command line of another process (empty when it cannot be read): ntdll's process
// information of class 60, a UNICODE_STRING followed by its characters.
std::wstring command_line_of(HANDLE process) {
    using Query = LONG(WINAPI*)(HANDLE, ULONG, void*, ULONG, ULONG*);
    static const auto query =
        reinterpret_cast<Query>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    constexpr ULONG COMMAND_LINE_INFORMATION = 60;
    struct Counted {
        USHORT length;
        USHORT room;
        wchar_t* text;
    };
    if (!query) return {};
    std::vector<unsigned char> out(sizeof(Counted) + 4096);
    ULONG needed = 0;
    LONG status = query(process, COMMAND_LINE_INFORMATION, out.data(), ULONG(out.size()), &needed);
    if (status < 0 && needed > out.size() && needed <= 65536 + sizeof(Counted)) {
        out.resize(needed);
        status = query(process, COMMAND_LINE_INFORMATION, out.data(), ULONG(out.size()), &needed);
    }
    if (status >= 0) {
        Counted counted;
        std::memcpy(&counted, out.data(), sizeof counted);
        const auto* first = reinterpret_cast<const unsigned char*>(counted.text);
        if (!first || first < out.data() || first + counted.length > out.data() + out.size()) return {};
        return std::wstring(counted.text, counted.length / sizeof(wchar_t));
    }
    // Where that class is not known (Wine): the process's own parameters, read from its memory
    // (the PEB's at 0x20, the command line's at 0x70 in them, on x64).
    struct Basic {
        LONG exit_status;
        void* peb;
        ULONG_PTR affinity;
        LONG priority;
        ULONG_PTR pid;
        ULONG_PTR parent;
    } basic{};
    if (query(process, 0, &basic, sizeof basic, nullptr) < 0 || !basic.peb) return {};
    auto read = [&](const void* at, void* to, SIZE_T size) {
        SIZE_T got = 0;
        return ReadProcessMemory(process, at, to, size, &got) && got == size;
    };
    void* parameters = nullptr;
    Counted counted{};
    if (!read(static_cast<const unsigned char*>(basic.peb) + 0x20, &parameters, sizeof parameters) || !parameters ||
        !read(static_cast<const unsigned char*>(parameters) + 0x70, &counted, sizeof counted) || !counted.text ||
        counted.length == 0)
        return {};
    std::wstring line(counted.length / sizeof(wchar_t), L'\0');
    if (!read(counted.text, line.data(), line.size() * sizeof(wchar_t))) return {};
    return line;
}

// Whether a command line is one the recovery starts a check with: the program, then
// CHECK_ARGUMENT and the file.
bool is_check_command_line(std::wstring_view line) {
    int count = 0;
    wchar_t** args = CommandLineToArgvW(std::wstring(line).c_str(), &count);
    if (!args) return false;
    const bool check = count == 3 && to_utf8(args[1]) == CHECK_ARGUMENT;
    LocalFree(args);
    return check;
}

// The full path of a process's program (empty when it cannot be read).
std::wstring image_of(HANDLE process) {
    std::wstring path(32768, L'\0');
    DWORD size = DWORD(path.size());
    if (!QueryFullProcessImageNameW(process, 0, path.data(), &size)) return {};
    path.resize(size);
    return path;
}

// Check processes of the program's own whose starter has ended (a kill at a moment that
// left one outside its job, or one of an older version): ended, each logged. A check is one
// that marks itself as one, or, where it never ran as far as that (started suspended), this
// program's file started with a check's command line.
void end_checks_left_from_before() {
    std::wstring exe(MAX_PATH, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, exe.data(), DWORD(exe.size()));
    if (n == 0 || n >= exe.size()) return;
    exe.resize(n);
    const std::wstring name = fs::path(exe).filename().native();
    const UniqueFile snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));  // INVALID_HANDLE_VALUE when it fails
    if (!snapshot) return;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    const DWORD self = GetCurrentProcessId();
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ProcessID == self || _wcsicmp(entry.szExeFile, name.c_str()) != 0) continue;
        if (owner_process_state(entry.th32ProcessID) != OwnerState::Running ||
            owner_process_state(entry.th32ParentProcessID) != OwnerState::Gone)
            continue;
        UniqueHandle left(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION |
                                          PROCESS_QUERY_INFORMATION | PROCESS_VM_READ,
                                      FALSE, entry.th32ProcessID));
        if (!left) continue;
        const bool marked =
            static_cast<bool>(UniqueHandle(OpenEventW(SYNCHRONIZE, FALSE, playability_check_mark_name(entry.th32ProcessID).c_str())));
        if (!marked && (_wcsicmp(image_of(left.get()).c_str(), exe.c_str()) != 0 || !is_check_command_line(command_line_of(left.get()))))
            continue;
        if (TerminateProcess(left.get(), ERROR_PROCESS_ABORTED))
            diag_log("ended a playability check whose starter had ended: process " + std::to_string(entry.th32ProcessID));
    }
}

// The playability check with what is left of a time limit that several checks share: a
// test's own check on a thread of this process, the real one in a process of its own.
Status check_playable_until(const fs::path& video, std::chrono::steady_clock::time_point deadline) {
    const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                               std::chrono::milliseconds(1));
    if (PLAYABILITY_CHECK.load()) return run_with_time_limit([video] { return check_playable(video); }, left, "the playability check");
    return check_in_child_process(video, left);
}

// A failure after which a shorter try says nothing more: the check may pass later.
bool worth_no_shorter_try(const Error& e) noexcept { return is_time_limit_error(e) || is_transient_playability_error(e); }

// A copy of pieces of `video` beside it (ranges of it, or bytes of their own; then the
// mended timescales over what was copied from its start), deleted with this object unless
// it takes the partial's place: a cut or a mend is tried on it, and the partial itself is
// changed only once the copy plays.
class TrialCopy {
public:
    static Result<TrialCopy> make(const fs::path& video, const std::vector<SalvagePlan::Piece>& pieces,
                                  const std::vector<FragmentLayout::TimescaleRepair>& repairs) {
        TrialCopy copy;
        copy.path_ = video.parent_path() /
                     (video.filename().native() + L".check-" + std::to_wstring(GetCurrentProcessId()) + L".tmp");
        UniqueFile in(CreateFileW(video.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
        if (!in) return fail_last("open " + path_utf8(video.filename()));
        UniqueFile out(CreateFileW(copy.path_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                   nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr));
        if (!out) return fail_last("create a trial copy of " + path_utf8(video.filename()));
        copy.made_ = true;
        const std::uint64_t room = TRIAL_COPY_ROOM.load();
        std::uint64_t written = 0;
        auto put_all = [&](const void* data, DWORD size) {
            if (room != DISK_ROOM && size > room - written) {
                SetLastError(ERROR_DISK_FULL);
                return false;
            }
            DWORD put = 0;
            if (!WriteFile(out.get(), data, size, &put, nullptr)) return false;
            written += put;
            if (put == size) return true;
            SetLastError(ERROR_DISK_FULL);  // a short write: the disk had no more room
            return false;
        };
        std::vector<char> buffer(1 << 20);
        std::uint64_t prefix = 0;  // how much of the partial's start was copied as it is
        bool from_start = true;
        for (const SalvagePlan::Piece& piece : pieces) {
            if (!piece.bytes.empty()) {
                if (!put_all(piece.bytes.data(), DWORD(piece.bytes.size())))
                    return fail_last("write a trial copy of " + path_utf8(video.filename()));
                from_start = false;
                continue;
            }
            LARGE_INTEGER at{};
            at.QuadPart = static_cast<LONGLONG>(piece.from);
            if (!SetFilePointerEx(in.get(), at, nullptr, FILE_BEGIN)) return fail_last("read " + path_utf8(video.filename()));
            for (std::uint64_t done = 0; done < piece.length;) {
                const DWORD want = DWORD(std::min<std::uint64_t>(buffer.size(), piece.length - done));
                DWORD got = 0;
                if (!ReadFile(in.get(), buffer.data(), want, &got, nullptr) || got != want)
                    return fail_last("read " + path_utf8(video.filename()));
                if (!put_all(buffer.data(), got)) return fail_last("write a trial copy of " + path_utf8(video.filename()));
                done += got;
            }
            if (from_start && piece.from == prefix) prefix += piece.length;
            else from_start = false;
        }
        QC_CHECK(write_repairs(out.get(), prefix, repairs));
        if (!FlushFileBuffers(out.get())) return fail_last("write a trial copy of " + path_utf8(video.filename()));
        return copy;
    }
    TrialCopy() = default;
    TrialCopy(TrialCopy&& o) noexcept : path_(std::move(o.path_)), made_(std::exchange(o.made_, false)) {}
    TrialCopy& operator=(TrialCopy&& o) noexcept {
        if (this != &o) {
            if (made_) DeleteFileW(path_.c_str());
            path_ = std::move(o.path_);
            made_ = std::exchange(o.made_, false);
        }
        return *this;
    }
    ~TrialCopy() {
        if (made_) DeleteFileW(path_.c_str());
    }
    [[nodiscard]] const fs::path& path() const { return path_; }
    [[nodiscard]] bool made() const { return made_; }

    // The copy takes the partial's place.
    Status replace(const fs::path& video) {
        if (!MoveFileExW(path_.c_str(), video.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return fail_last("replace " + path_utf8(video.filename()) + " with what of it plays");
        made_ = false;
        return {};
    }

    // The mended timescales, those that lie before `length`.
    static Status write_repairs(HANDLE file, std::uint64_t length,
                                const std::vector<FragmentLayout::TimescaleRepair>& repairs) {
        for (const auto& r : repairs) {
            if (r.offset + 4 > length) continue;
            const unsigned char bytes[4] = {static_cast<unsigned char>(r.value >> 24), static_cast<unsigned char>(r.value >> 16),
                                            static_cast<unsigned char>(r.value >> 8), static_cast<unsigned char>(r.value)};
            OVERLAPPED at{};
            at.Offset = static_cast<DWORD>(r.offset);
            at.OffsetHigh = static_cast<DWORD>(r.offset >> 32);
            DWORD put = 0;
            if (!WriteFile(file, bytes, 4, &put, &at) || put != 4) return fail_last("mend the timescale");
        }
        return {};
    }

private:
    fs::path path_;
    bool made_ = false;
};

// What of an MP4 partial plays: the partial as it is, or the copy that played.
struct PlayablePart {
    TrialCopy copy;    // not made: the partial plays as it is
    std::string note;  // what was left out or mended, for the log
};

// The reader's verdict on a partial with no whole frame: nothing to try.
constexpr std::string_view NO_WHOLE_FRAME = "no whole frame was written before it was cut off";

// Which part of an MP4 partial plays. The tries, longest first: the partial as it is when
// nothing in it is damaged; then every fragment that is whole, each judged on its own
// (damaged ones and holes left out, decode times mended from the fragments around them,
// a torn last fragment cut to its whole samples), behind its own head when that is sound
// and behind one made anew from its tracks; then prefixes: up to the damage (or the torn
// end), up to the last whole fragment, one whole fragment fewer after another. A partial
// with no whole frame is not handed to a reader at all. A try other than the partial as
// it is is checked on a copy: the partial stays as it is until a try plays. All the tries
// together take at most the playability check's time limit.
Result<PlayablePart> playable_part_of_mp4(const fs::path& video) {
    const auto deadline = std::chrono::steady_clock::now() + playability_check_limit();
    const FragmentLayout layout = QC_TRY(read_fragment_layout(video));
    std::optional<SalvagePlan> salvage;
    if (auto plan = salvage_fragments(video); plan && plan->head_end > 0) salvage = std::move(*plan);
    const std::string name = path_utf8(video.filename());
    if (layout.fragmented || salvage) {
        // Only a first fragment torn before its first whole picture, nothing damaged.
        const bool frames = (salvage && (salvage->kept_fragments > 0 || salvage->left_out > 0 || !salvage->torn)) ||
                            layout.whole_fragments > 0 || layout.video_samples > 0;
        if (!frames && layout.fragmented) return fail(std::string(NO_WHOLE_FRAME));
    }
    struct Try {
        std::vector<SalvagePlan::Piece> pieces;  // empty: the partial as it is
        std::string note;
        bool repaired = false;                    // the layout's timescale repairs go over it
        // The longest pause kept in it, when the salvage measured it (the fragments as the
        // salvage put them, not as the file holds them).
        std::optional<std::uint64_t> pause_ms;
    };
    std::vector<Try> tries;
    auto prefix_try = [&](std::uint64_t length, std::string note) {
        if (length == 0 || length > layout.size) return;
        const bool as_it_is = length == layout.size && layout.timescale_repairs.empty();
        for (const Try& t : tries)
            if ((as_it_is && t.pieces.empty()) ||
                (t.pieces.size() == 1 && t.pieces[0].bytes.empty() && t.pieces[0].from == 0 && t.pieces[0].length == length))
                return;
        if (as_it_is) tries.push_back({{}, std::move(note)});
        else tries.push_back({{{0, length, {}}}, std::move(note), true});
    };
    const auto total = static_cast<std::uint32_t>(layout.fragment_ends.size());
    auto bytes_to = [&](std::uint64_t end) { return std::to_string(layout.size - end) + " bytes"; };
    const bool intact = layout.fragmented && layout.damaged_fragment == 0 && layout.whole_end == layout.size &&
                        layout.timescale_repairs.empty() &&
                        (!salvage || (salvage->head_sound && salvage->left_out == 0 && salvage->mended_times == 0 && !salvage->torn &&
                                      salvage->order_notes.empty() && salvage->damaged_samples == 0));
    if (!layout.fragmented || intact) prefix_try(layout.size, "");
    // Up to the damage (or the torn end), then up to the last whole fragment; none longer
    // than `limit`.
    auto cuts = [&](std::uint64_t limit) {
        if (!layout.fragmented) return;
        const auto prefix = [&](std::uint64_t length, std::string note) {
            if (length <= limit) prefix_try(length, std::move(note));
        };
        if (layout.damaged_fragment > 0)
            prefix(layout.whole_end, "cut " + bytes_to(layout.whole_end) + " from " + name + " at its damaged fragment " +
                                         std::to_string(layout.damaged_fragment) + " (" +
                                         (layout.damage.empty() ? "boxes or samples that were not written so" : layout.damage) +
                                         ")");
        else if (layout.whole_end < layout.size)
            prefix(layout.whole_end, "cut " + bytes_to(layout.whole_end) + " of a torn last fragment from " + name);
        if (total > 0)
            prefix(layout.fragments_end, "cut " + bytes_to(layout.fragments_end) + " after the last whole fragment of " + name +
                                             ", which did not play whole");
    };
    if (salvage && salvage->kept_fragments > 0) {
        // What the salvage kept, in the log's words.
        std::string kept = "kept " + std::to_string(salvage->kept_fragments) + " whole fragments of " + name;
        if (salvage->left_out > 0)
            kept += ", left out " + std::to_string(salvage->left_out) + " damaged fragments or holes between them" +
                    (layout.damaged_fragment > 0 ? " (the first: fragment " + std::to_string(layout.damaged_fragment) + ", " +
                                                       (layout.damage.empty() ? "boxes or samples that were not written so"
                                                                              : layout.damage) + ")"
                                                 : "");
        for (const std::string& words : salvage->order_notes) kept += ", " + words;
        if (salvage->damaged_samples > 0)
            kept += ", left out " + std::to_string(salvage->damaged_samples) + " samples whose data is not whole" +
                    (salvage->dependent_samples > 0
                         ? " and " + std::to_string(salvage->dependent_samples) + " that depend on them"
                         : "");
        if (salvage->torn_rewritten) kept += ", cut its torn last fragment to its whole samples";
        else if (salvage->torn) kept += ", cut its torn end";
        if (salvage->mended_times > 0)
            kept += ", mended " + std::to_string(salvage->mended_times) + " decode times or durations from the fragments around them";
        const bool copied = !salvage->head_copy.empty();
        auto with_head = [&](bool rebuilt) {
            Try t;
            if (rebuilt) t.pieces.push_back({0, 0, salvage->rebuilt_head});
            else if (copied) t.pieces.push_back({0, 0, salvage->head_copy});
            else t.pieces.push_back({0, salvage->head_end, {}});
            t.pieces.insert(t.pieces.end(), salvage->pieces.begin(), salvage->pieces.end());
            t.note = kept + (copied ? ", took its index (moov) from the copy kept beside it" : "") +
                     (rebuilt ? ", rebuilt its index (moov) from its tracks" : "");
            t.repaired = !rebuilt && !copied;
            t.pause_ms = salvage->longest_pause_ms;
            tries.push_back(std::move(t));
        };
        // Behind its own head, the fragments kept may be the partial's start as it is: then
        // the cuts below say so in their own words.
        std::uint64_t prefix_end = copied ? ~std::uint64_t{0} : salvage->head_end;
        for (const SalvagePlan::Piece& p : salvage->pieces)
            prefix_end = p.bytes.empty() && p.from == prefix_end ? p.from + p.length : ~std::uint64_t{0};
        const bool can_rebuild = !salvage->rebuilt_head.empty() && salvage->movable;
        if (salvage->head_sound || !can_rebuild) {
            if (prefix_end == ~std::uint64_t{0}) {
                // Data offsets that count from the file's start hold only where nothing moved.
                if (salvage->movable || salvage->left_out == 0) with_head(false);
            } else {
                // Fragments that were repeated, of another recording or out of their order
                // are said as such, not as a cut; and a cut that keeps what the salvage left
                // out (samples of zeros at the end) does not come before it.
                if (salvage->order_notes.empty()) cuts(prefix_end);
                prefix_try(prefix_end, kept);
                if (!tries.empty()) tries.back().pause_ms = salvage->longest_pause_ms;
            }
            if (can_rebuild) with_head(true);
        } else {
            with_head(true);
            if (salvage->movable || salvage->left_out == 0) with_head(false);
        }
    }
    cuts(~std::uint64_t{0});
    if (layout.fragmented)
        for (std::uint32_t keep = total; keep-- > 1;)
            prefix_try(layout.fragment_ends[keep - 1], "kept " + std::to_string(keep) + " of " + std::to_string(total) +
                                                       " whole fragments of " + name + ", the longer ones did not play");
    std::string repaired;
    for (const auto& r : layout.timescale_repairs)
        repaired += "; mended a track's timescale of " + std::to_string(r.was) + " to " + std::to_string(r.value) +
                    ", measured from its samples";
    std::optional<Error> first_failure;
    for (Try& t : tries) {
        Status playable;
        TrialCopy copy;
        if (t.pieces.empty()) {
            playable = check_playable_until(video, deadline);
        } else {
            auto made = TrialCopy::make(video, t.pieces, t.repaired ? layout.timescale_repairs : std::vector<FragmentLayout::TimescaleRepair>{});
            if (made) copy = std::move(*made);
            playable = made ? check_playable_until(copy.path(), deadline) : Status(std::unexpected(made.error()));
        }
        if (playable) {
            std::string note = t.note;
            if (first_failure && note.find("did not play") != std::string::npos) note += ": " + first_failure->text();
            if (t.repaired && !repaired.empty()) note += (note.empty() ? name : "") + repaired;
            const std::uint64_t pause_ms =
                t.pause_ms.value_or(std::max(layout.longest_pause_ms, salvage ? salvage->longest_pause_ms : 0));
            if (pause_ms >= 1000)
                note += (note.empty() ? name : "") + "; kept a pause of " + std::to_string(pause_ms / 1000) +
                        " s where the recording stood still";
            return PlayablePart{std::move(copy), note};
        }
        if (worth_no_shorter_try(playable.error())) return std::unexpected(playable.error());
        if (!first_failure) first_failure = playable.error();
    }
    Error failure = first_failure ? *first_failure : make_error("video has no decodable frames");
    if (layout.damaged_fragment > 0)
        failure.context("damaged fragment " + std::to_string(layout.damaged_fragment) + " (" +
                        (layout.damage.empty() ? "boxes or samples that were not written so" : layout.damage) + ")");
    return std::unexpected(std::move(failure));
}

// An MP4 partial made playable (logged with what was cut or mended), or why not.
Status check_mp4_partial(const fs::path& video) {
    PlayablePart part = QC_TRY(playable_part_of_mp4(video));
    if (part.copy.made()) QC_CHECK(part.copy.replace(video));
    // A writer that did not finish left its head's lengths 0 (or as they were when the head
    // was written): what is published says how long it is, as a finished recording does.
    QC_CHECK(with_context(write_true_lengths(video), "write the length of the recovered recording"));
    if (!part.note.empty()) diag_log(part.note);
    return {};
}

struct Listed {
    std::wstring name;
    FILETIME last_write;
    bool folder = false;
};

std::vector<Listed> list_folder(const fs::path& folder) {
    std::vector<Listed> out;
    WIN32_FIND_DATAW fd;
    UniqueFind find(FindFirstFileExW((folder / L"*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0));
    if (!find) return out;
    do {
        std::wstring_view name = fd.cFileName;
        if (name == L"." || name == L"..") continue;
        out.push_back({std::wstring(name), fd.ftLastWriteTime, (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
    } while (FindNextFileW(find.get(), &fd));
    // A listing that breaks off (any error, the normal end included) ends here.
    return out;
}

// A stale export's partial: an export is written with its index last, so one without a
// whole index was cut off and never plays; one with it is a finished export that could
// not take its name, published when it plays.
void recover_stale_export(const fs::path& folder, const std::wstring& name, const StalePartialName& parsed,
                          const fs::path& mark, StaleRecovery& counts) {
    const fs::path partial = folder / name;
    const std::uint64_t size = file_size_or_zero(partial);
    auto remove = [&](const std::string& why) {
        if (!DeleteFileW(partial.c_str())) return;
        diag_log("removed an export that was cut off before it was finished: " + to_utf8(name) + " (" +
                 std::to_string(size) + " bytes; " + why + ")");
        ++counts.removed;
        DeleteFileW(mark.c_str());
    };
    const auto layout = read_fragment_layout(partial);
    if (!layout) {
        diag_log_failure("a stale export could not be read yet; keeping it", layout.error());
        return;
    }
    if (layout->moov_end == 0) return remove("it has no index");
    const Status playable = check_playable_until(partial, std::chrono::steady_clock::now() + playability_check_limit());
    if (playable) {
        const auto target = recovered_name(folder, to_wide(parsed.prefix), L".mp4");
        if (!target || !MoveFileExW(partial.c_str(), target->c_str(), MOVEFILE_WRITE_THROUGH)) {
            diag_log("a finished stale export could not be recovered yet; keeping it: " + to_utf8(name));
            return;
        }
        diag_log("recovered a finished export from a stale partial as " + path_utf8(target->filename()));
        ++counts.published;
        DeleteFileW(mark.c_str());
    } else if (is_time_limit_error(playable.error())) {
        // As with a recording's: tried after the others, at most once a start.
        diag_log("the playability check of a stale export ran out of time; keeping it: " + to_utf8(name));
        TIMED_OUT_THIS_START.push_back(partial.native());
        UniqueFile(CreateFileW(mark.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    } else if (is_transient_playability_error(playable.error())) {
        diag_log_failure("a stale export could not be checked for playability yet; keeping it", playable.error());
    } else {
        remove(playable.error().text());
    }
}

std::atomic<GifFromRecording> GIF_FROM_RECORDING{nullptr};

// A GIF partial that is not whole (a session end that left no time to write it, a kill
// while it was written): the GIF is made from its recording, published or recovered
// beside it, under the name it would have had ("-recovered" when its recording is). A
// partial whose recording is still to be recovered, or that this process cannot make,
// waits for a later start; one with no recording is deleted.
template <class HasEntry>
void mend_gif(const fs::path& folder, const std::wstring& name, const StalePartialName& parsed,
              const std::vector<std::pair<std::wstring, fs::path>>& published_recordings, const HasEntry& has_entry,
              const std::string& why, StaleRecovery& counts) {
    const fs::path partial = folder / name;
    const std::wstring video_partial = name.substr(0, name.size() - 4) + L".mp4";
    std::optional<fs::path> video;
    for (const auto& [from, to] : published_recordings)
        if (from == video_partial) video = to;
    if (!video && path_exists(folder / (to_wide(parsed.prefix) + L".mp4"))) video = folder / (to_wide(parsed.prefix) + L".mp4");
    const std::uint64_t size = file_size_or_zero(partial);
    if (!video) {
        if (has_entry(video_partial)) {
            diag_log("a GIF that was not written waits for its recording to be recovered: " + to_utf8(name));
            return;
        }
        if (DeleteFileW(partial.c_str())) {
            diag_log("deleted a stale partial that does not play: " + to_utf8(name) + " (" + std::to_string(size) +
                     " bytes; " + why + ")");
            ++counts.removed;
        }
        return;
    }
    const GifFromRecording make = GIF_FROM_RECORDING.load();
    if (!make) {
        diag_log("a GIF that was not written is left for the next start of the program: " + to_utf8(name));
        return;
    }
    fs::path gif = video->parent_path() / (video->stem().native() + L".gif");
    if (path_exists(gif)) {
        // Made meanwhile (a GIF the recording's own process published after all).
        if (DeleteFileW(partial.c_str())) ++counts.removed;
        return;
    }
    if (const Status made = make(*video, gif, 1); !made) {
        diag_log_failure("the GIF of " + path_utf8(video->filename()) + " that was asked for could not be made at the start",
                         made.error());
        if (DeleteFileW(partial.c_str())) ++counts.removed;
        return;
    }
    diag_log("made the GIF of " + path_utf8(video->filename()) + " that was asked for and not written: " +
             path_utf8(gif.filename()));
    DeleteFileW(partial.c_str());
    ++counts.published;
}

}  // namespace

void set_gif_from_recording(GifFromRecording make) noexcept { GIF_FROM_RECORDING.store(make); }

std::wstring playability_check_mark_name(std::uint32_t pid) {
    return L"Local\\Quillcast.PlayabilityCheck." + std::to_wstring(pid);
}

fs::path recording_partial_path_for(const fs::path& final_path, std::uint32_t pid, std::uint64_t seq) {
    return final_path.parent_path() /
           (stem_of(final_path) + L".partial-" + std::to_wstring(pid) + L"-" + std::to_wstring(seq) + L".mp4");
}

fs::path recording_partial_path(const fs::path& final_path, std::uint64_t seq) {
    return recording_partial_path_for(final_path, GetCurrentProcessId(), seq);
}

fs::path export_partial_path_for(const fs::path& final_path, std::uint32_t pid, std::uint64_t seq) {
    return final_path.parent_path() / (stem_of(final_path) + L".partial-export-" + std::to_wstring(pid) + L"-" +
                                       std::to_wstring(seq) + L".mp4");
}

fs::path export_partial_path(const fs::path& final_path, std::uint64_t seq) {
    return export_partial_path_for(final_path, GetCurrentProcessId(), seq);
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
    constexpr std::string_view export_marker = "export-";
    const bool is_export = tail.starts_with(export_marker);
    if (is_export) {
        if (ext != ".mp4") return std::nullopt;
        tail.remove_prefix(export_marker.size());
    }
    std::size_t dash = tail.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto owner = parse_u32(tail.substr(0, dash));
    std::string_view seq = tail.substr(dash + 1);
    if (!owner || seq.empty() || seq.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    return StalePartialName{std::string(base.substr(0, at)), *owner, is_export};
}

StaleRecovery recover_stale_recordings(const fs::path& folder) {
    // Two recoveries of one folder at once would judge the same files twice.
    std::lock_guard one_at_a_time(RECOVERY_LOCK);
    end_checks_left_from_before();
    StaleRecovery counts;
    const std::uint32_t self = GetCurrentProcessId();
    std::vector<Listed> listed = list_folder(folder);
    auto has_entry = [&](const std::wstring& name) {
        return std::ranges::any_of(listed, [&](const Listed& l) { return l.name == name; });
    };
    // Leftovers of checks: marks of partials that are gone, trial copies of ended processes.
    for (const Listed& entry : listed) {
        const std::wstring& n = entry.name;
        if (n.ends_with(TIMED_OUT_MARK) && !has_entry(n.substr(0, n.size() - TIMED_OUT_MARK.size())))
            DeleteFileW((folder / n).c_str());
        // A head copy whose partial is gone (published or removed by a process that ended
        // before it removed the copy).
        if (n.ends_with(HEAD_COPY_SUFFIX) && n.size() > HEAD_COPY_SUFFIX.size() &&
            parse_stale_partial_name(to_utf8(n.substr(0, n.size() - HEAD_COPY_SUFFIX.size()))) &&
            !has_entry(n.substr(0, n.size() - HEAD_COPY_SUFFIX.size())))
            DeleteFileW((folder / n).c_str());
        const std::size_t check = n.rfind(L".check-");
        if (check != std::wstring::npos && n.ends_with(L".tmp") && is_well_formed_utf16(n)) {
            const auto owner = parse_u32(to_utf8(n.substr(check + 7, n.size() - 4 - check - 7)));
            if (owner && *owner != self && owner_process_state(*owner) == OwnerState::Gone)
                DeleteFileW((folder / n).c_str());
        }
    }
    // A partial whose check ran out of time before waits until the others are published; a
    // GIF comes after the recordings, which a GIF that was not written is made from.
    std::ranges::stable_partition(listed, [&](const Listed& l) { return !has_entry(l.name + std::wstring(TIMED_OUT_MARK)); });
    std::ranges::stable_partition(listed, [](const Listed& l) { return !l.name.ends_with(L".gif"); });
    std::vector<std::pair<std::wstring, fs::path>> published_recordings;  // a partial's name, where it went
    std::vector<std::wstring> gone_recordings;  // partials deleted or set aside in this pass
    for (const Listed& entry : listed) {
        if (!is_well_formed_utf16(entry.name)) continue;
        auto parsed = parse_stale_partial_name(to_utf8(entry.name));
        if (!parsed) continue;
        if (entry.folder) {
            // Nothing a recording left: neither judged nor counted.
            diag_log("a folder is named like a partial recording; leaving it alone: " + to_utf8(entry.name));
            continue;
        }
        fs::path partial = folder / entry.name;

        std::int64_t age = now_unix_seconds() - filetime_unix_seconds(entry.last_write);
        bool old = age > static_cast<std::int64_t>(STALE_PARTIAL_AGE_SECS);
        if (!old) {
            if (parsed->owner_pid == self) continue;
            OwnerState owner = owner_process_state(parsed->owner_pid);
            if (owner == OwnerState::Running) continue;
            if (owner == OwnerState::Unknown) {
                diag_log("a stale partial's owner process could not be checked; keeping it");
                continue;
            }
        }

        if (std::ranges::find(TIMED_OUT_THIS_START, partial.native()) != TIMED_OUT_THIS_START.end()) continue;
        const fs::path mark = folder / (entry.name + std::wstring(TIMED_OUT_MARK));
        if (parsed->is_export) {
            recover_stale_export(folder, entry.name, *parsed, mark, counts);
            continue;
        }
        const bool gif = entry.name.ends_with(L".gif");
        Status playable = gif ? check_gif_complete(partial) : check_mp4_partial(partial);
        if (gif && !playable && !is_transient_playability_error(playable.error())) {
            const auto still_there = [&](const std::wstring& name) {
                return has_entry(name) && std::ranges::find(gone_recordings, name) == gone_recordings.end();
            };
            mend_gif(folder, entry.name, *parsed, published_recordings, still_there, playable.error().text(), counts);
            DeleteFileW(mark.c_str());
            continue;
        }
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
            if (!gif) published_recordings.push_back({entry.name, *target});
            ++counts.published;
            DeleteFileW(mark.c_str());
            remove_head_copy(partial);
        } else if (is_time_limit_error(playable.error())) {
            diag_log("the playability check of a stale partial ran out of time; keeping it: " + to_utf8(entry.name));
            TIMED_OUT_THIS_START.push_back(partial.native());
            UniqueFile(CreateFileW(mark.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        } else if (is_transient_playability_error(playable.error())) {
            diag_log_failure("a stale partial could not be checked for playability yet; keeping it", playable.error());
        } else if (!gif && playable.error().text() != NO_WHOLE_FRAME && holds_whole_fragments(partial)) {
            // Its samples are there, though no reader here plays them (its head and the copy
            // of it both lost, say): kept under a name of its own for a tool that can.
            const auto target = set_aside_name(folder, to_wide(parsed->prefix));
            if (!target || !MoveFileExW(partial.c_str(), target->c_str(), MOVEFILE_WRITE_THROUGH)) {
                diag_log("a stale partial that does not play could not be set aside yet; keeping it: " + to_utf8(entry.name));
                continue;
            }
            diag_log("set aside a stale partial that does not play but holds recorded fragments: " + to_utf8(entry.name) +
                     " as " + path_utf8(target->filename()) + " (" + playable.error().text() + ")");
            counts.set_aside.push_back(*target);
            gone_recordings.push_back(entry.name);
            DeleteFileW(mark.c_str());
            remove_head_copy(partial);
        } else {
            const std::uint64_t size = file_size_or_zero(partial);
            if (DeleteFileW(partial.c_str())) {
                diag_log("deleted a stale partial that does not play: " + to_utf8(entry.name) + " (" +
                         std::to_string(size) + " bytes; " + playable.error().text() + ")");
                ++counts.removed;
                gone_recordings.push_back(entry.name);
                DeleteFileW(mark.c_str());
                remove_head_copy(partial);
            }
        }
    }
    return counts;
}

std::size_t count_unrecovered_partials(const fs::path& folder) {
    std::size_t left = 0;
    const std::uint32_t self = GetCurrentProcessId();
    for (const Listed& entry : list_folder(folder)) {
        if (!is_well_formed_utf16(entry.name)) continue;
        const auto parsed = parse_stale_partial_name(to_utf8(entry.name));
        if (!parsed || entry.folder) continue;
        const bool old = now_unix_seconds() - filetime_unix_seconds(entry.last_write) >
                         static_cast<std::int64_t>(STALE_PARTIAL_AGE_SECS);
        if (old || (parsed->owner_pid != self && owner_process_state(parsed->owner_pid) == OwnerState::Gone)) ++left;
    }
    return left;
}

Result<fs::path> publish_unfinished_recording(const fs::path& partial, const fs::path& final_path) {
    QC_CHECK(check_mp4_partial(partial));
    const auto target = recovered_name(final_path.parent_path(), stem_of(final_path), L".mp4");
    if (!target) return fail("every recovered name of " + path_utf8(final_path.filename()) + " is taken");
    if (!MoveFileExW(partial.c_str(), target->c_str(), MOVEFILE_WRITE_THROUGH))
        return fail_last("publish the recovered recording");
    remove_head_copy(partial);
    return *target;
}

void recover_stale_recordings_in_background(fs::path folder, std::function<void(const StaleRecovery&)> done) {
    // Its token is not consulted: nothing owns a recovery to cancel it; one under way is finished
    // (each check of a damaged file bounded by its time limit), and the process waits for it.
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
            if (*owner == self || owner_process_state(*owner) != OwnerState::Gone) continue;
        }
        if (DeleteFileW((folder / entry.name).c_str())) ++removed;
        else diag_log("a staged recording deletion is still held; trying again at the next start");
    }
    return removed;
}

void remove_head_copy(const fs::path& partial) noexcept { DeleteFileW(head_copy_path(partial).c_str()); }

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

std::optional<int> run_playability_check_if_asked(const std::vector<std::string>& args) {
    if (args.size() != 2 || args[0] != CHECK_ARGUMENT) return std::nullopt;
    // Marked as a check of the program's own for as long as it runs.
    const UniqueHandle mark(CreateEventW(nullptr, TRUE, FALSE, playability_check_mark_name(GetCurrentProcessId()).c_str()));
    // Started by the recovery, its input is the handle of the process that started it.
    if (HANDLE parent = GetStdHandle(STD_INPUT_HANDLE); parent && parent != INVALID_HANDLE_VALUE && GetProcessId(parent) != 0)
        if (HANDLE watcher = CreateThread(nullptr, 64 * 1024, end_with_parent, parent, 0, nullptr)) CloseHandle(watcher);
    const Status playable = validate_finalized_video(fs::path(to_wide(args[1])));
    std::string verdict;
    if (!playable) {
        verdict = std::to_string(unsigned(playable.error().source)) + " " + std::to_string(playable.error().code) + "\n";
        for (const std::string& context : playable.error().chain) {
            std::string line = context.substr(0, 1000);
            std::ranges::replace(line, '\n', ' ');
            verdict += line + "\n";
        }
        verdict.resize(std::min(verdict.size(), LONGEST_VERDICT));
    }
    DWORD put = 0;
    if (!verdict.empty()) WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), verdict.data(), DWORD(verdict.size()), &put, nullptr);
    const int code = playable ? 0 : 1;
    // A reader that is still busy cannot be unloaded under it: the check ends here.
    TerminateProcess(GetCurrentProcess(), UINT(code));
    return code;
}

Status run_with_time_limit(std::function<Status()> work, std::chrono::milliseconds limit, const std::string& what) {
    // A reader stuck for good on a damaged file cannot be unloaded under it: while the job
    // runs, the process ends without unloading anything. Its token is not consulted: the
    // work cannot be interrupted, only given up on when its time is out.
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

std::chrono::milliseconds playability_check_limit() noexcept {
    if (const auto limit = PLAYABILITY_LIMIT.load(); limit.count() > 0) return limit;
    // A test shortens it for the program it starts: a whole number of milliseconds.
    if (const auto ms = test_setting_number(PLAYABILITY_LIMIT_ENV)) return std::chrono::milliseconds(*ms);
    return PLAYABILITY_CHECK_LIMIT;
}

Status check_recording_playable_in_time(const fs::path& video) {
    return check_playable_until(video, std::chrono::steady_clock::now() + playability_check_limit());
}

void forget_timed_out_checks_for_testing() {
    std::lock_guard one_at_a_time(RECOVERY_LOCK);
    TIMED_OUT_THIS_START.clear();
}

void set_playability_check_limit_for_testing(std::chrono::milliseconds limit) noexcept {
    PLAYABILITY_LIMIT.store(limit);
}

PlayabilityCheck set_playability_check(PlayabilityCheck check) noexcept { return PLAYABILITY_CHECK.exchange(check); }

void set_trial_copy_room_for_testing(std::optional<std::uint64_t> bytes) noexcept {
    TRIAL_COPY_ROOM.store(bytes ? std::min(*bytes, DISK_ROOM - 1) : DISK_ROOM);
}

}  // namespace qc
