// Strict JSON reading with positions, and the program's pretty JSON layout, on nlohmann-json.
#pragma once

#include "error.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qc {

using Json = nlohmann::ordered_json;

struct JsonPos {
    std::size_t line = 0;    // 1-based
    std::size_t column = 0;  // 1-based, in bytes
};

struct JsonDoc {
    Json value;
    // Start position of every value, by JSON pointer ("" is the root, "/entries/0/path").
    std::unordered_map<std::string, JsonPos> positions;
    [[nodiscard]] JsonPos pos(const std::string& pointer) const;
};

// One JSON value, optionally surrounded by blanks, tabs, CR and LF; nothing
// else. A byte-order mark, invalid UTF-8, a lone surrogate or a key that occurs
// twice in one object are errors. Integers keep their exact 64-bit value.
// Every error has ErrorCategory::Json and ends with "at line L column C".
[[nodiscard]] Result<JsonDoc> json_parse(std::string_view text);

// Pretty layout: two-space indent, "key": value, no line break after the last brace.
[[nodiscard]] std::string json_pretty(const Json& value);
[[nodiscard]] std::string json_compact(const Json& value);

[[nodiscard]] Error json_error(std::string message, JsonPos pos);
// "invalid type: floating point `30.0`" style description of a value.
[[nodiscard]] std::string json_describe(const Json& value);

// Typed reads with the strict rules: the value must have exactly the asked type
// and fit the width; `what` names the expectation ("u32", "a boolean").
[[nodiscard]] Result<std::uint64_t> json_unsigned(const Json& v, JsonPos pos, unsigned bits);
[[nodiscard]] Result<std::int64_t> json_signed(const Json& v, JsonPos pos);
[[nodiscard]] Result<bool> json_bool(const Json& v, JsonPos pos);
[[nodiscard]] Result<std::string> json_string(const Json& v, JsonPos pos);

}  // namespace qc
