/*
 * Looks up known folders and reads, writes, measures and compares files through Win32. Helpers
 * returning Result or Status pass on the system error code with a label for the failed step, while
 * the quieter ones reduce a failure to none, zero, false or nothing. read_file builds on
 * read_file_if_exists, and ensure_directory calls itself for missing parents. Nothing is
 * remembered between calls.
 */
#include "files.h"

#include "com.h"
#include "handle.h"
#include "text.h"

#include <objbase.h>
#include <shlobj.h>

namespace qc {

namespace {
// The test programs give themselves, and every process they start, app-data folders of their own
// (QUILLCAST_TEST_APP_DATA names the folder that holds them), so a test run leaves the developer's
// settings, history index and diagnostics log alone.
std::optional<fs::path> test_app_data_folder(const KNOWNFOLDERID& id) {
    const bool roaming = IsEqualGUID(id, FOLDERID_RoamingAppData), local = IsEqualGUID(id, FOLDERID_LocalAppData);
    if (!roaming && !local) return std::nullopt;
    wchar_t root[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(L"QUILLCAST_TEST_APP_DATA", root, MAX_PATH);
    // The call returns 0 for an unset or empty variable and the size it needs when the buffer is
    // too small; in neither case does root hold a usable path.
    if (n == 0 || n >= MAX_PATH) return std::nullopt;
    return fs::path(root) / (roaming ? L"Roaming" : L"Local");
}
}  // namespace

std::optional<fs::path> known_folder_path(const KNOWNFOLDERID& id) {
    if (auto folder = test_app_data_folder(id)) return folder;
    CoTaskMem<wchar_t> raw;
    // Freed even when the path cannot be made (an allocation that fails throws).
    HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, raw.put());
    std::optional<fs::path> out;
    if (SUCCEEDED(hr) && raw && raw.get()[0]) out = fs::path(raw.get());
    return out;
}

std::string path_utf8(const fs::path& p) { return to_utf8(p.native()); }
fs::path path_from_utf8(std::string_view s) { return fs::path(to_wide(s)); }

Result<std::optional<std::string>> read_file_if_exists(const fs::path& p) {
    // Without write sharing this open would fail while another handle has the file open for
    // writing.
    UniqueFile f(CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f) {
        DWORD code = GetLastError();
        // ERROR_PATH_NOT_FOUND means a parent directory is missing, which counts as a missing file
        // too.
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::optional<std::string>{};
        return fail(win32_error(code, "open file"));
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(f.get(), &size)) return fail_last("read file size");
    std::string out;
    out.resize(static_cast<std::size_t>(size.QuadPart));
    std::size_t done = 0;
    while (done < out.size()) {
        // ReadFile counts in a DWORD, so large files go in pieces of at most 1 GiB: a 2.5 GiB file
        // takes at least three reads.
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(out.size() - done, 1u << 30));
        DWORD got = 0;
        if (!ReadFile(f.get(), out.data() + done, chunk, &got, nullptr)) return fail_last("read file");
        // The file shrank after its size was taken; the resize below drops the unread tail. Bytes
        // appended since then are not read.
        if (got == 0) break;
        done += got;
    }
    out.resize(done);
    return std::optional<std::string>(std::move(out));
}

bool read_file_at(HANDLE file, std::uint64_t offset, void* out, DWORD n) {
    OVERLAPPED at{};
    // The offset travels in two halves: 0x100000010 gives Offset 0x10 and OffsetHigh 1.
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    return ReadFile(file, out, n, &got, &at) && got == n;
}

Result<std::string> read_file(const fs::path& p) {
    auto r = QC_TRY(read_file_if_exists(p));
    if (!r) return fail(win32_error(ERROR_FILE_NOT_FOUND, "open file"));
    return std::move(*r);
}

Status write_file(const fs::path& p, std::string_view bytes, bool flush_to_disk) {
    // Share mode 0 keeps others from opening the file during the write. CREATE_ALWAYS empties an
    // existing file at once, so a later failure leaves it empty or partly written.
    UniqueFile f(CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f) return fail_last("create file");
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD wrote = 0;
        if (!WriteFile(f.get(), bytes.data() + done, chunk, &wrote, nullptr)) return fail_last("write file");
        done += wrote;
    }
    // Without the flush, success means only that the system has accepted the bytes, perhaps still
    // in its cache.
    if (flush_to_disk && !FlushFileBuffers(f.get())) return fail_last("flush file");
    return {};
}

Status ensure_directory(const fs::path& p) {
    if (p.empty()) return {};
    DWORD attrs = GetFileAttributesW(p.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
        if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
        return fail(win32_error(ERROR_ALREADY_EXISTS, "create directory"));
    }
    fs::path parent = p.parent_path();
    // A root is its own parent, so the comparison ends the recursion there. With only C:\a
    // present, C:\a\b\c creates b, then c.
    if (!parent.empty() && parent != p) QC_CHECK(ensure_directory(parent));
    // Another thread or process may create the directory after the attribute check; that counts as
    // success.
    if (!CreateDirectoryW(p.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return fail_last("create directory");
    return {};
}

Result<std::uint64_t> query_file_size(const fs::path& p) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &data)) return fail_last("read file metadata");
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::uint64_t file_size_or_zero(const fs::path& p) noexcept {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &data)) return 0;
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

bool is_file(const fs::path& p) noexcept {
    DWORD attrs = GetFileAttributesW(p.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

void remove_file_quietly(const fs::path& p) noexcept { DeleteFileW(p.c_str()); }

OwnerState owner_process_state(std::uint32_t pid) {
    if (pid == GetCurrentProcessId()) return OwnerState::Running;
    UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    // OpenProcess reports an id that belongs to no process as an invalid parameter; other
    // failures, such as denied access, prove nothing.
    if (!process) return GetLastError() == ERROR_INVALID_PARAMETER ? OwnerState::Gone : OwnerState::Unknown;
    DWORD code = 0;
    if (!GetExitCodeProcess(process.get(), &code)) return OwnerState::Unknown;
    // A process object outlives its process while handles to it stay open, so opening it is no
    // proof that it runs.
    return code == STILL_ACTIVE ? OwnerState::Running : OwnerState::Gone;
}

fs::path with_extension(const fs::path& p, std::wstring_view new_ext) {
    fs::path out = p;
    // Only the last extension changes: a.tar.gz with png becomes a.tar.png.
    out.replace_extension(fs::path(std::wstring(L".") + std::wstring(new_ext)));
    return out;
}

// Either slash separates elements, so a/b equals a\b, but a trailing slash adds an empty last
// element and makes the paths differ.
bool same_path(const fs::path& a, const fs::path& b) {
    auto ia = a.begin(), ib = b.begin();
    for (; ia != a.end() && ib != b.end(); ++ia, ++ib)
        if (*ia != *ib) return false;
    return ia == a.end() && ib == b.end();
}

}  // namespace qc
