// Named mutexes around the state files, and their atomic replacement.
#pragma once

#include "error.h"
#include "files.h"
#include "handle.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace qc {

inline constexpr std::wstring_view CONFIG_STATE_MUTEX = L"Local\\Quillcast.Config.State";
inline constexpr std::wstring_view HISTORY_STATE_MUTEX = L"Local\\Quillcast.History.State";
inline constexpr std::wstring_view DIAGNOSTICS_LOG_MUTEX = L"Local\\Quillcast.Diagnostics.Log";

// Creates (or opens) the named mutex and waits for it without a time limit; an
// abandoned mutex counts as taken. Released when the owner goes.
[[nodiscard]] Result<HeldMutex> lock_state_mutex(std::wstring_view name);

// Holds a state mutex for one scope. When the mutex cannot be taken the work
// goes on without it (held() is false) and nothing is released at the end.
class StateLock {
public:
    explicit StateLock(std::wstring_view name);
    [[nodiscard]] bool held() const noexcept { return bool(held_); }

private:
    HeldMutex held_;
};

// Writes `bytes` to "<target>.json.tmp" (extension replaced), flushes it, and
// moves it over the target with replace + write-through.
// A write that fails leaves no temporary file behind.
[[nodiscard]] Status write_state_file_atomic(const fs::path& target, std::string_view bytes);
[[nodiscard]] fs::path state_temp_path(const fs::path& target);
// Tests: a volume with room for only `bytes` more bytes of state files (none: the real one).
void set_state_disk_space_for_testing(std::optional<std::uint64_t> bytes) noexcept;

}  // namespace qc
