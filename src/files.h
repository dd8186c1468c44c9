// File and known-folder helpers on Win32, with errors that carry the system code.
#pragma once

#include "error.h"

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qc {

namespace fs = std::filesystem;

// The known folder's path, or none when the shell cannot give one. The id is a FOLDERID_ from
// <knownfolders.h>; taken as its GUID so that this header, which most modules include, stays
// clear of the shell's headers (they double a module's parse time).
[[nodiscard]] std::optional<fs::path> known_folder_path(const GUID& id);

[[nodiscard]] std::string path_utf8(const fs::path& p);
[[nodiscard]] fs::path path_from_utf8(std::string_view s);

// The whole file; a missing file gives none (not an error).
[[nodiscard]] Result<std::optional<std::string>> read_file_if_exists(const fs::path& p);
[[nodiscard]] Result<std::string> read_file(const fs::path& p);
// Exactly `n` bytes at `offset` of an open file (the file pointer is not used); false on a short read.
[[nodiscard]] bool read_file_at(HANDLE file, std::uint64_t offset, void* out, DWORD n);
// Creates or truncates the file and writes all bytes; flushes them to disk first when asked.
[[nodiscard]] Status write_file(const fs::path& p, std::string_view bytes, bool flush_to_disk = false);
[[nodiscard]] Status ensure_directory(const fs::path& p);
[[nodiscard]] Result<std::uint64_t> query_file_size(const fs::path& p);
// The size, or 0 when the file cannot be read: for counts and log lines only.
[[nodiscard]] std::uint64_t file_size_or_zero(const fs::path& p) noexcept;
[[nodiscard]] bool is_file(const fs::path& p) noexcept;
// Deletes a file, ignoring a failure.
void remove_file_quietly(const fs::path& p) noexcept;
// The path with ".ext" replaced by `new_ext` (given without its dot), or added when there is none.
[[nodiscard]] fs::path with_extension(const fs::path& p, std::wstring_view new_ext);

// Whether the process with that id still runs, for files named by the process that writes
// them; this process counts as running. Unknown when the system will not say (access).
enum class OwnerState : std::uint8_t { Running, Gone, Unknown };
[[nodiscard]] OwnerState owner_process_state(std::uint32_t pid);

// The same path element by element (no case folding, no file system look-up).
[[nodiscard]] bool same_path(const fs::path& a, const fs::path& b);

}  // namespace qc
