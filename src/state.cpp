#include "state.h"

#include "handle.h"

#include <atomic>
#include <string>

namespace qc {

Result<HeldMutex> lock_state_mutex(std::wstring_view name) {
    std::wstring z(name);
    UniqueHandle mutex(CreateMutexW(nullptr, FALSE, z.c_str()));
    if (!mutex) return fail_last("create state mutex");
    DWORD r = WaitForSingleObject(mutex.get(), INFINITE);
    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) return HeldMutex(mutex.release());
    return fail("wait for state mutex failed (" + std::to_string(static_cast<unsigned long>(r)) + ")");
}

StateLock::StateLock(std::wstring_view name) {
    if (auto r = lock_state_mutex(name)) held_ = std::move(*r);
}

fs::path state_temp_path(const fs::path& target) { return with_extension(target, L"json.tmp"); }

namespace {
std::atomic<std::int64_t> STATE_DISK_SPACE{-1};  // -1: the volume's own

// write_file, or as far as a volume with the test's room left gets before it is full.
Status write_state_bytes(const fs::path& tmp, std::string_view bytes) {
    const std::int64_t room = STATE_DISK_SPACE.load();
    if (room < 0 || bytes.size() <= std::uint64_t(room)) return write_file(tmp, bytes, /*flush_to_disk=*/true);
    QC_CHECK(write_file(tmp, bytes.substr(0, std::size_t(room)), /*flush_to_disk=*/true));
    return fail(win32_error(ERROR_DISK_FULL, "write file"));
}
}  // namespace

void set_state_disk_space_for_testing(std::optional<std::uint64_t> bytes) noexcept {
    STATE_DISK_SPACE.store(bytes ? std::int64_t(*bytes) : -1);
}

Status write_state_file_atomic(const fs::path& target, std::string_view bytes) {
    fs::path tmp = state_temp_path(target);
    // Flushed before the move: write-through covers only the rename, and a
    // power cut must not leave an empty state file behind.
    if (auto w = write_state_bytes(tmp, bytes); !w) {
        // A temporary file cut short is no use to anyone: it would only lie there until
        // the next good save.
        remove_file_quietly(tmp);
        return fail(std::move(w.error()).context("write temporary state"));
    }
    if (!MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        Error e = last_error("replace state file");
        remove_file_quietly(tmp);
        return fail(std::move(e));
    }
    return {};
}

}  // namespace qc
