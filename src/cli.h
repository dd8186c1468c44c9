// The command line: one-shot modes and the developer switches.
#pragma once

#include "error.h"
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

// The process's exit code for a mode's (or the resident's) result: 0 success, 2 a capture
// that was saved but could not be put on the clipboard, 1 any other failure.
inline constexpr int EXIT_SAVED_NOT_COPIED = 2;
[[nodiscard]] int exit_code_of(const Status& result) noexcept;

[[nodiscard]] std::string usage_error_text(std::string_view argument);
// True for every first argument that selects a mode (user-facing or developer).
[[nodiscard]] bool is_known_mode(std::string_view argument);
// Runs the mode that args[0] selects (args must not be empty). Its result is main's result.
[[nodiscard]] Status run_mode(const std::vector<std::string>& args);

// Runs this thread's messages while an image editor window of this process exists.
void pump_until_editor_closed();

// The offer, or the error "no newer version published" when there is none.
[[nodiscard]] Result<UpdateOffer> require_newer_version(const std::optional<UpdateOffer>& offer);

}  // namespace qc
