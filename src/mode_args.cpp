/*
 * Turns raw command-line text into checked values, or into errors worded for the user. The
 * require_ helpers take an optional, typically what arg_at returned, and convert a missing value
 * into an error, so a mode can stop at the first failure. Matte numbers are checked against the
 * preset table in matte.cpp.
 */
#include "mode_args.h"

#include "history.h"
#include "matte.h"
#include "text.h"

#include <charconv>

namespace qc {

std::optional<std::string> arg_at(const std::vector<std::string>& args, std::size_t i) {
    if (i < args.size()) return args[i];
    return std::nullopt;
}

Result<std::string> require_argument(const std::optional<std::string>& argument, std::string_view usage) {
    if (!argument) return fail(std::string(usage));
    return *argument;
}

Result<HWND> require_window_match(std::optional<HWND> window, std::string_view searched) {
    if (!window) return fail(fill("no visible window matching {}", searched));
    return *window;
}

// Only the name is checked here; whether the file exists is left to whoever opens it.
Result<fs::path> require_media_file(const std::optional<std::string>& argument, std::string_view usage) {
    const fs::path file = path_from_utf8(QC_TRY(require_argument(argument, usage)));
    if (names_reserved_device(file))
        return fail(fill("{} cannot be opened: Windows keeps that name for a device (CON, PRN, AUX, NUL, COM1-9, "
                         "LPT1-9), whatever its extension; rename the file",
                         path_utf8(file.filename())));
    return file;
}

// Returns the number as the user counts it, from 1; the 0-based index from the check is discarded.
Result<std::uint64_t> require_matte_pick(std::optional<std::uint64_t> number) {
    if (!number) return fail("matte must be " + matte_pick_range());
    QC_CHECK(matte_index_of_number(*number));
    return *number;
}

Error err_pick_needs_number(std::string_view text) {
    return make_error(fill("--pick needs a number, not \"{}\" (a matte number {})", visible_text(text, 40), matte_pick_range()));
}

Status with_write_path_context(Status written, const fs::path& path) {
    return with_context(std::move(written), "write " + path_utf8(path));
}

Result<std::uint64_t> parse_u64_arg(std::string_view text) {
    std::string_view digits = text;
    // from_chars accepts no plus sign, so one is removed; a second one, or a minus, fails as an
    // invalid digit.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return fail("cannot parse integer from empty string");
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc::result_out_of_range) return fail("number too large to fit in target type");
    // Parsing stops at the first non-digit, so "12a" reads 12 but ends early and is refused.
    if (ec != std::errc() || end != digits.data() + digits.size()) return fail("invalid digit found in string");
    return value;
}

// Drops the reason for a failure; a valid "0" stays 0 and does not become 4.
std::uint64_t parse_seconds_arg(std::string_view text) {
    auto v = parse_u64_arg(text);
    return v ? *v : 4;
}

}  // namespace qc
