// UTF-8 inside, UTF-16 at API edges.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace qc {

// Unpaired surrogates become U+FFFD.
[[nodiscard]] std::string to_utf8(std::wstring_view w);
// Invalid UTF-8 sequences become U+FFFD.
[[nodiscard]] std::wstring to_wide(std::string_view s);

// False when the text holds an unpaired surrogate (it cannot become UTF-8 unchanged).
// Appends one Unicode scalar value as UTF-8.
void append_utf8(std::string& out, char32_t cp);
[[nodiscard]] bool is_well_formed_utf16(std::wstring_view w) noexcept;

[[nodiscard]] bool is_valid_utf8(std::string_view s) noexcept;
// Number of Unicode scalar values in valid-or-repaired UTF-8.
[[nodiscard]] std::size_t utf8_length(std::string_view s);
// The first `n` scalar values of `s` (never splits a sequence).
[[nodiscard]] std::string utf8_prefix(std::string_view s, std::size_t n);

// Bidirectional, zero-width and other invisible formatting characters (tags, fillers, the soft
// hyphen), which text from outside the program can use to make what is shown differ from what it says.
[[nodiscard]] bool is_hidden_formatting(char32_t c) noexcept;
// Control characters and line or paragraph separators: nothing to show on one line.
[[nodiscard]] bool is_line_control(char32_t c) noexcept;

// Text from outside the program made fit for one line of a window: control characters and
// line breaks become blanks, bidirectional and zero-width formatting characters are dropped,
// runs of blanks become one, the ends are trimmed, and past `max_chars` scalar values the
// rest is cut and "…" marks the cut.
[[nodiscard]] std::string single_line_text(std::string_view s, std::size_t max_chars);

// Text a server sent (a reply, a header, a manifest's field), made fit to show or log: one line of
// at most `max_chars` characters, the "…" of a cut included, without control or formatting characters.
inline constexpr std::size_t SERVER_TEXT_MAX_CHARS = 160;
[[nodiscard]] std::string server_text(std::string_view text, std::size_t max_chars = SERVER_TEXT_MAX_CHARS);

// Text shown so that two texts that look alike never read alike (a name compared byte for
// byte, a version that could not be read): printable ASCII as it is; a blank at either end,
// a backslash, and every other character escaped as \uXXXX (\UXXXXXXXX past U+FFFF);
// a byte that is not UTF-8 as \xHH. Past `max_chars` output characters it is cut with "…".
[[nodiscard]] std::string visible_text(std::string_view text, std::size_t max_chars = SERVER_TEXT_MAX_CHARS);

// Why a URL's text is not one to offer, show or open, or nothing. Every character must be one
// RFC 3986 lets a URL hold (ASCII letters, digits and -._~:/?#[]@!$&'()*+,;=), every "%" must
// begin an escape of two hex digits, and no escape may stand for a blank, a quote, a control
// character or (as UTF-8) a hidden formatting or direction character: a browser decodes them,
// and the URL would then read, or be taken apart, as other than it is. The words follow
// "URL " ("holds a character no URL may hold (U+202E)").
[[nodiscard]] std::optional<std::string> url_text_fault(std::string_view url);

[[nodiscard]] std::string ascii_lower(std::string_view s);
// The text without a leading UTF-8 byte-order mark, which some Windows editors write.
[[nodiscard]] inline std::string_view without_utf8_bom(std::string_view s) noexcept {
    return s.starts_with("\xEF\xBB\xBF") ? s.substr(3) : s;
}
[[nodiscard]] std::string_view trim(std::string_view s);
[[nodiscard]] bool iequals_ascii(std::string_view a, std::string_view b);

// WM_CHAR brings UTF-16 units: a character outside the Basic Multilingual Plane comes as
// two surrogate halves. Given the high half held back so far (`pending_high`, 0 for
// none) and the next unit, gives the characters to hand on, in order; a half without
// its partner is handed on as 0.
struct JoinedChars {
    char32_t chars[2] = {0, 0};
    int count = 0;
};
[[nodiscard]] JoinedChars join_char_unit(wchar_t& pending_high, wchar_t unit) noexcept;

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

}  // namespace qc
