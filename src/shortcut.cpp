/*
 * Converts shortcuts between text such as "Ctrl+Shift+S" and a modifier mask with a virtual key
 * code. parse_shortcut splits at '+', trims and lowercases each part, and needs at least one
 * modifier and exactly one key. format_shortcut writes the same form back, with "None" for no
 * shortcut, which parse_shortcut reads as none again.
 */
#include "shortcut.h"

#include "text.h"

#include <windows.h>

namespace qc {

std::optional<Shortcut> parse_shortcut(std::string_view text) {
    text = trim(text);
    if (text.empty() || iequals_ascii(text, "none")) return std::nullopt;
    Shortcut out;
    bool have_key = false;
    std::size_t start = 0;
    for (;;) {
        std::size_t plus = text.find('+', start);
        std::string part = ascii_lower(trim(text.substr(start, plus == std::string_view::npos ? text.npos : plus - start)));
        if (part.empty()) return std::nullopt;
        if (part == "ctrl" || part == "control") {
            out.modifiers |= MOD_CONTROL;
        } else if (part == "shift") {
            out.modifiers |= MOD_SHIFT;
        } else if (part == "alt") {
            out.modifiers |= MOD_ALT;
        } else if (part == "win" || part == "windows") {
            out.modifiers |= MOD_WIN;
        } else {
            // A second key makes the text invalid, while a repeated modifier just sets the same
            // bit again.
            if (have_key) return std::nullopt;
            std::uint32_t key = 0;
            if (part == "f") {
                // F alone is no key: Ctrl+F would take Find away from every program.
                return std::nullopt;
            } else if (part.size() == 1 && part[0] >= 'a' && part[0] <= 'z') {
                // Virtual key codes of letters and digits equal their uppercase ASCII codes, so
                // "s" becomes 'S', 0x53.
                key = static_cast<std::uint32_t>('A' + (part[0] - 'a'));
            } else if (part.size() == 1 && part[0] >= '0' && part[0] <= '9') {
                key = static_cast<std::uint32_t>(part[0]);
            } else if (part.size() >= 2 && part[0] == 'f') {
                unsigned n = 0;
                for (std::size_t i = 1; i < part.size(); ++i) {
                    if (part[i] < '0' || part[i] > '9') return std::nullopt;
                    n = n * 10 + unsigned(part[i] - '0');
                    // Tested after each digit, so a long run of digits cannot overflow n. "f12"
                    // goes through 1 and 12 and gives VK_F1 + 11.
                    if (n > 24) return std::nullopt;
                }
                if (n < 1) return std::nullopt;
                key = VK_F1 + n - 1;
            } else {
                return std::nullopt;
            }
            out.key = key;
            have_key = true;
        }
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    if (!have_key || out.modifiers == 0) return std::nullopt;
    return out;
}

std::string format_shortcut(const std::optional<Shortcut>& shortcut) {
    if (!shortcut) return "None";
    std::string out;
    auto add = [&](std::string_view part) {
        if (!out.empty()) out += '+';
        out += part;
    };
    // The order is fixed, whatever was typed: "shift+ctrl+f5" comes back as "Ctrl+Shift+F5".
    if (shortcut->modifiers & MOD_CONTROL) add("Ctrl");
    if (shortcut->modifiers & MOD_ALT) add("Alt");
    if (shortcut->modifiers & MOD_SHIFT) add("Shift");
    if (shortcut->modifiers & MOD_WIN) add("Win");
    if (shortcut->key >= VK_F1 && shortcut->key <= VK_F24) add("F" + std::to_string(shortcut->key - VK_F1 + 1));
    else add(std::string(1, static_cast<char>(shortcut->key)));
    return out;
}

}  // namespace qc
