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

// How long a state mutex is waited for. A holder keeps it for one read-change-write; one kept
// longer belongs to a process that hangs, and the window waiting must not hang with it.
inline constexpr std::uint32_t STATE_MUTEX_WAIT_MS = 5'000;
// The log's: a line is dropped rather than held up for long.
inline constexpr std::uint32_t DIAGNOSTICS_LOG_WAIT_MS = 1'000;

// Creates (or opens) the named mutex and waits for it at most `wait_ms` (the state wait when
// none is given); an abandoned mutex counts as taken. Released when the owner goes. After the
// wait the error says in words which state another Quillcast process keeps.
[[nodiscard]] Result<HeldMutex> lock_state_mutex(std::wstring_view name, std::optional<std::uint32_t> wait_ms = {});

// Holds a state mutex for one scope. A reader may go on without it (state files are replaced
// whole, so it sees the old or the new one); a writer asks status() and writes only when held.
class StateLock {
public:
    explicit StateLock(std::wstring_view name, std::optional<std::uint32_t> wait_ms = {});
    [[nodiscard]] bool held() const noexcept { return bool(held_); }
    // Success when held; else why it is not.
    [[nodiscard]] Status status() const;

private:
    HeldMutex held_;
    std::optional<Error> error_;
};
// Tests: the state wait in place of STATE_MUTEX_WAIT_MS (none: that again).
void set_state_mutex_wait_for_testing(std::optional<std::uint32_t> ms) noexcept;

// Writes `bytes` to "<target>.json.tmp" (extension replaced), flushes it, and
// moves it over the target with replace + write-through.
// A write that fails leaves no temporary file behind.
[[nodiscard]] Status write_state_file_atomic(const fs::path& target, std::string_view bytes);
[[nodiscard]] fs::path state_temp_path(const fs::path& target);
// Tests: a volume with room for only `bytes` more bytes of state files (none: the real one).
void set_state_disk_space_for_testing(std::optional<std::uint64_t> bytes) noexcept;

}  // namespace qc
