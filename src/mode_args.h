// Argument helpers shared by the command line's modes and the developer switches.
#pragma once

#include "error.h"
#include "files.h"

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc {

// The argument at index i, none past the end.
[[nodiscard]] std::optional<std::string> arg_at(const std::vector<std::string>& args, std::size_t i);
[[nodiscard]] Result<std::string> require_argument(const std::optional<std::string>& argument, std::string_view usage);
[[nodiscard]] Result<HWND> require_window_match(std::optional<HWND> window, std::string_view searched);
// A media file named on the command line: the argument (its usage text when missing), refused in
// plain words when its name is one Windows keeps for a device (con.mp4 opens the console).
[[nodiscard]] Result<fs::path> require_media_file(const std::optional<std::string>& argument, std::string_view usage);
[[nodiscard]] Result<std::uint64_t> require_matte_pick(std::optional<std::uint64_t> number);
// "--pick needs a number, not "<text>" (a matte number 1-7)": one plain sentence, the text shown as typed.
[[nodiscard]] Error err_pick_needs_number(std::string_view text);
// The result of writing a file, its error with the context "write <path>".
[[nodiscard]] Status with_write_path_context(Status written, const fs::path& path);
// Decimal with an optional leading "+"; 4 when empty, sign only, other characters or overflow.
[[nodiscard]] std::uint64_t parse_seconds_arg(std::string_view text);
// Decimal with an optional leading "+"; an error that says why not.
[[nodiscard]] Result<std::uint64_t> parse_u64_arg(std::string_view text);

}  // namespace qc
