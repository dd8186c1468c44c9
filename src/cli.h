// The command line: one-shot modes, developer switches, their argument helpers,
// and the text a process writes to standard error.
#pragma once

#include "error.h"
#include "files.h"
#include "update.h"

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qc {

// Text with each "{}" of the pattern replaced by the next argument (text or number).
[[nodiscard]] inline std::string as_text(std::string_view s) { return std::string(s); }
[[nodiscard]] inline std::string as_text(const char* s) { return std::string(s); }
[[nodiscard]] inline std::string as_text(const std::string& s) { return s; }
[[nodiscard]] inline std::string as_text(bool b) { return b ? "true" : "false"; }
template <class N>
    requires std::is_arithmetic_v<N>
[[nodiscard]] std::string as_text(N n) {
    return std::to_string(n);
}
template <class... Args>
[[nodiscard]] std::string fill(std::string_view pattern, const Args&... args) {
    std::string out;
    std::string parts[] = {as_text(args)..., std::string()};
    std::size_t next = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && next < sizeof...(Args)) {
            out += parts[next++];
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

// One line (a line feed is added) on the inherited standard error; nothing when there is none.
void write_stderr_line(std::string_view line);
// "error: " and the chain.
void write_error_line(const Error& error);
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
