// The diagnostics log: one line per call, never fails, never shows anything.
#pragma once

#include "files.h"

#include <optional>
#include <source_location>
#include <string_view>

namespace qc {

inline constexpr std::uint64_t DIAG_LOG_ROTATE_ABOVE = 524'287;
inline constexpr std::size_t DIAG_LOG_MAX_CHARS = 500;

void diag_log(std::string_view message) noexcept;
// A failure's line with its reason: "<line>: <error chain>".
void diag_log_failure(std::string_view line, const Error& error) noexcept;
// For a failure the caller deliberately goes on after: logs "<what> failed: <error>", so
// that nothing fails without a word.
template <class T>
void log_failure_not_acted_on(const std::expected<T, Error>& result, std::string_view what) noexcept {
    if (!result) diag_log(std::string(what) + " failed: " + result.error().text());
}
[[nodiscard]] std::optional<fs::path> diag_log_path();
// Tabs, CR and LF become blanks; cut to 500 Unicode scalar values.
[[nodiscard]] std::string clean_log_message(std::string_view message);

// Internal faults: logs "panic location=<file>:<line>" and then runs the
// terminate handler that was installed before (by default, the report on stderr
// and abort). install_fault_hook is called once by main after its start line.
[[noreturn]] void internal_fault(std::string_view what,
                                 std::source_location where = std::source_location::current()) noexcept;
void log_fault_location(std::source_location where) noexcept;
void install_fault_hook() noexcept;

// A whole number above zero that a test put in the environment of the program it starts
// (a QUILLCAST_TEST_* limit), or none when it is unset, not a number, or zero.
[[nodiscard]] std::optional<unsigned long> test_setting_number(const wchar_t* name) noexcept;

}  // namespace qc

// An invariant whose failure is an internal fault.
#define QC_ASSERT(cond)                                    \
    do {                                                   \
        if (!(cond)) ::qc::internal_fault("assertion " #cond); \
    } while (0)
