#include "state.h"

#include "handle.h"

#include <string>

namespace qc {

Result<HANDLE> lock_state_mutex(std::wstring_view name) {
    std::wstring z(name);
    HANDLE h = CreateMutexW(nullptr, FALSE, z.c_str());
    if (!h) return fail_last("create state mutex");
    DWORD r = WaitForSingleObject(h, INFINITE);
    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) return h;
    CloseHandle(h);
    return fail("wait for state mutex failed (" + std::to_string(static_cast<unsigned long>(r)) + ")");
}

void unlock_state_mutex(HANDLE held) noexcept {
    if (!held) return;
    ReleaseMutex(held);
    CloseHandle(held);
}

StateLock::StateLock(std::wstring_view name) {
    auto r = lock_state_mutex(name);
    if (r) handle_ = *r;
}

StateLock::~StateLock() { unlock_state_mutex(handle_); }

fs::path state_temp_path(const fs::path& target) { return with_extension(target, L"json.tmp"); }

Status write_state_file_atomic(const fs::path& target, std::string_view bytes) {
    fs::path tmp = state_temp_path(target);
    // Flushed before the move: write-through covers only the rename, and a
    // power cut must not leave an empty state file behind.
    if (auto w = write_file(tmp, bytes, /*flush_to_disk=*/true); !w)
        return fail(std::move(w.error()).context("write temporary state"));
    if (!MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        Error e = last_error("replace state file");
        remove_file_quietly(tmp);
        return fail(std::move(e));
    }
    return {};
}

}  // namespace qc
