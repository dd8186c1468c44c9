// The key chord of the capture shortcut and its text form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qc {

struct Shortcut {
    std::uint32_t modifiers = 0;  // MOD_ALT 1, MOD_CONTROL 2, MOD_SHIFT 4, MOD_WIN 8; never 0
    std::uint32_t key = 0;        // 'A'-'Z', '0'-'9' or VK_F1-VK_F24
    friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

[[nodiscard]] std::optional<Shortcut> parse_shortcut(std::string_view text);
// "None" for none; otherwise Ctrl, Alt, Shift, Win in that order, then the key.
[[nodiscard]] std::string format_shortcut(const std::optional<Shortcut>& shortcut);

}  // namespace qc
