// Strict JSON reading in one pass, and the program's pretty JSON layout (on nlohmann-json).
#pragma once

#include "error.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qc {

using Json = nlohmann::ordered_json;

struct JsonPos {
    std::size_t line = 0;    // 1-based
    std::size_t column = 0;  // 1-based, in bytes
};

// Line and column of a byte offset; only computed when an error is reported.
[[nodiscard]] JsonPos json_position(std::string_view text, std::size_t offset) noexcept;
// Has ErrorCategory::Json and ends with "at line L column C" when the position is known.
[[nodiscard]] Error json_error(std::string message, JsonPos pos = {});

// A pull reader over one JSON document: the caller walks the structure it knows and
// skips the rest, so reading takes time linear in the text and memory for what is
// kept. The text must be one value, optionally surrounded by blanks, tabs, CR and LF;
// a byte-order mark, invalid UTF-8 and lone surrogates are errors. Nesting depth is
// unlimited, except in a tree (read_value). Every error has ErrorCategory::Json and
// ends with its line and column.
//
// Typical use:
//   JsonReader r(text);
//   QC_CHECK(r.begin_object());
//   while (auto key = QC_TRY(r.next_key())) {
//       if (*key == "width") w = QC_TRY(r.read_unsigned(32)); else QC_CHECK(r.skip_value());
//   }
//   QC_CHECK(r.finish());
class JsonReader {
public:
    enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

    explicit JsonReader(std::string_view text) noexcept : s_(text) {}

    // The kind of the next value; afterwards value_offset() is where it starts.
    [[nodiscard]] Result<Kind> peek();
    [[nodiscard]] std::size_t value_offset();

    // Objects: begin_object takes the '{'; next_key gives each key in turn (the
    // caller then reads or skips its value) and none once the '}' is taken.
    [[nodiscard]] Status begin_object();
    [[nodiscard]] Result<std::optional<std::string>> next_key();
    // How far the reader has read.
    [[nodiscard]] std::size_t offset() const noexcept { return i_; }
    // Where the key that next_key returned last starts.
    [[nodiscard]] std::size_t key_offset() const noexcept { return key_offset_; }
    // Arrays: begin_array takes the '['; next_element is true while an element follows.
    [[nodiscard]] Status begin_array();
    [[nodiscard]] Result<bool> next_element();
    // Skips the elements left in the array being read, with its ']'; gives how many there were.
    [[nodiscard]] Result<std::size_t> skip_rest();

    // Typed values with the strict rules: exactly the asked type, within the width.
    // Errors name what was found and what was expected ("invalid type: floating
    // point `30.0`, expected u32"), at the value's start.
    [[nodiscard]] Result<std::uint64_t> read_unsigned(unsigned bits);
    [[nodiscard]] Result<std::int64_t> read_signed();
    [[nodiscard]] Result<bool> read_bool();
    [[nodiscard]] Result<std::string> read_string();
    // Takes a null and gives true, or leaves any other value in place and gives false.
    [[nodiscard]] Result<bool> take_null();
    // Skips one value of any kind and depth, checking its syntax (a number of any size is fine).
    [[nodiscard]] Status skip_value();
    // The next value as a tree (for small documents such as service replies); a key
    // that occurs twice in one object is an error, and so is nesting deeper than kMaxTreeDepth.
    static constexpr std::size_t kMaxTreeDepth = 256;
    [[nodiscard]] Result<Json> read_value();
    // Only blanks may follow.
    [[nodiscard]] Status finish();

    // "invalid type: map, expected a string" for the value at the cursor (consumes nothing).
    [[nodiscard]] Error invalid_type(std::string_view expected);
    [[nodiscard]] Error error_at(std::size_t offset, std::string message) const;

private:
    struct Number {
        enum class Tag : std::uint8_t { Unsigned, Signed, Float } tag = Tag::Unsigned;
        std::uint64_t u = 0;
        std::int64_t i = 0;
        double d = 0;
    };

    void skip_ws() noexcept;
    [[nodiscard]] std::unexpected<Error> err(std::string message) const;
    [[nodiscard]] Status expect_literal(std::string_view word);
    [[nodiscard]] Status scan_string(std::string* out);
    [[nodiscard]] Result<unsigned> hex4();
    // Takes a number's text at the cursor, checking its form only.
    [[nodiscard]] Status scan_number_text(bool& is_float);
    [[nodiscard]] Result<Number> scan_number();
    [[nodiscard]] Status skip_scalar(char c);
    [[nodiscard]] Result<std::string> describe_next();

    std::string_view s_;
    std::size_t i_ = 0;
    std::size_t key_offset_ = 0;
    // Set by begin_object/begin_array until the container's first next_key/next_element.
    bool first_ = false;
};

// One whole document as a tree (see JsonReader::read_value).
[[nodiscard]] Result<Json> json_parse(std::string_view text);

// Pretty layout: two-space indent, "key": value, no line break after the last brace.
[[nodiscard]] std::string json_pretty(const Json& value);
[[nodiscard]] std::string json_compact(const Json& value);

// "invalid type: floating point `30.0`" style description of a tree value.
[[nodiscard]] std::string json_describe(const Json& value);
// Typed reads of tree values with the same strict rules as the reader.
[[nodiscard]] Result<std::uint64_t> json_unsigned(const Json& v, JsonPos pos, unsigned bits);
[[nodiscard]] Result<std::int64_t> json_signed(const Json& v, JsonPos pos);
[[nodiscard]] Result<bool> json_bool(const Json& v, JsonPos pos);
[[nodiscard]] Result<std::string> json_string(const Json& v, JsonPos pos);

}  // namespace qc
