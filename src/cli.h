// The command line: one-shot modes, developer switches and their argument helpers.
#pragma once

#include "error.h"
#include "files.h"
#include "update.h"

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc {

// What the runtime writes for an error returned by main: the outermost message, then its causes.
[[nodiscard]] std::string error_report(const Error& error);

// The process command line split by the usual Windows rules, without the program name.
[[nodiscard]] std::vector<std::string> command_line_arguments();

[[nodiscard]] std::string usage_error_text(std::string_view argument);
// True for every first argument that selects a mode (user-facing or developer).
[[nodiscard]] bool is_known_mode(std::string_view argument);
// Runs the mode that args[0] selects (args must not be empty). Its result is main's result.
[[nodiscard]] Status run_mode(const std::vector<std::string>& args);

// Runs this thread's messages while an image editor window of this process exists.
void pump_until_editor_closed();

// Argument helpers shared by the modes.
[[nodiscard]] Result<std::string> require_argument(const std::optional<std::string>& argument, std::string_view usage);
[[nodiscard]] Result<HWND> require_window_match(std::optional<HWND> window, std::string_view searched);
[[nodiscard]] Result<std::uint64_t> require_matte_pick(std::optional<std::uint64_t> number);
[[nodiscard]] Error err_pick_needs_number(Error parse_error);
[[nodiscard]] Result<UpdateOffer> require_newer_version(const std::optional<UpdateOffer>& offer);
// The result of writing a file, its error with the context "write <path>".
[[nodiscard]] Status with_write_path_context(Status written, const fs::path& path);
// Decimal with an optional leading "+"; 4 when empty, sign only, other characters or overflow.
[[nodiscard]] std::uint64_t parse_seconds_arg(std::string_view text);
// Decimal with an optional leading "+"; an error that says why not.
[[nodiscard]] Result<std::uint64_t> parse_u64_arg(std::string_view text);

}  // namespace qc
