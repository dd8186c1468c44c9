#include "state.h"

#include "handle.h"

#include <atomic>
#include <string>

namespace qc {

namespace {

std::atomic<std::int64_t> STATE_MUTEX_WAIT_FOR_TESTING{-1};

std::string_view state_named_by(std::wstring_view name) {
    if (name == CONFIG_STATE_MUTEX) return "the settings";
    if (name == HISTORY_STATE_MUTEX) return "the capture history";
    if (name == DIAGNOSTICS_LOG_MUTEX) return "the diagnostics log";
    return "a state file";
}

}  // namespace

void set_state_mutex_wait_for_testing(std::optional<std::uint32_t> ms) noexcept {
    STATE_MUTEX_WAIT_FOR_TESTING.store(ms ? std::int64_t(*ms) : -1);
}

Result<HeldMutex> lock_state_mutex(std::wstring_view name, std::optional<std::uint32_t> wait_ms) {
    std::wstring z(name);
    UniqueHandle mutex(CreateMutexW(nullptr, FALSE, z.c_str()));
    if (!mutex) return fail_last("create state mutex");
    const std::int64_t for_testing = STATE_MUTEX_WAIT_FOR_TESTING.load();
    const std::uint32_t ms = wait_ms ? *wait_ms : for_testing >= 0 ? std::uint32_t(for_testing) : STATE_MUTEX_WAIT_MS;
    DWORD r = WaitForSingleObject(mutex.get(), ms);
    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) return HeldMutex(mutex.release());
    if (r == WAIT_TIMEOUT)
        return fail(make_error(std::string(state_named_by(name)) + " stayed in use by another Quillcast process for " +
                               std::to_string((ms + 999) / 1000) + " s; try again once it is done"));
    return fail("wait for state mutex failed (" + std::to_string(static_cast<unsigned long>(r)) + ")");
}

StateLock::StateLock(std::wstring_view name, std::optional<std::uint32_t> wait_ms) {
    if (auto r = lock_state_mutex(name, wait_ms)) held_ = std::move(*r);
    else error_ = std::move(r.error());
}

Status StateLock::status() const {
    if (held_) return {};
    return fail(error_ ? *error_ : make_error("state mutex not held"));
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
