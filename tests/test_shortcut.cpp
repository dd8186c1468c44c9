// The shortcut grammar: parsing, formatting, round trips, and the capture setting built on it.
#include "shortcut.h"

#include "config.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>

using namespace qc;

namespace {

// Drives the shortcut grammar from text to a modifier mask and key code and back to one canonical
// spelling. A table covers loose spellings and rejected text, and loops then cover each function
// key and digit. The last test covers the setting layered on the parser, which has to tell a
// deliberate "none" from text it can't use, though the parser returns empty for both.
struct ChordCase {
    const char* text;
    bool valid;
    // A bit mask: Alt is 1, Ctrl 2, Shift 4 and Win 8, so Ctrl+Alt is 3 and Shift+Win is 12.
    std::uint32_t modifiers;
    std::uint32_t key;
    // Null on rejected rows, where the loop moves on before reading it.
    const char* formatted;
};

TEST(ShortcutGrammar, ParsesAndFormatsChords) {
    const ChordCase cases[] = {
        {"Ctrl+Alt+S", true, 3, 0x53, "Ctrl+Alt+S"},
        {"ctrl + ALT + s", true, 3, 0x53, "Ctrl+Alt+S"},
        {"S+Control+Alt", true, 3, 0x53, "Ctrl+Alt+S"},
        {"alt+ctrl+s", true, 3, 0x53, "Ctrl+Alt+S"},
        {"Ctrl+F12", true, 2, 0x7B, "Ctrl+F12"},
        {"CONTROL+f01", true, 2, 0x70, "Ctrl+F1"},
        {"Shift+F24", true, 4, 0x87, "Shift+F24"},
        {"Win+Shift+3", true, 12, 0x33, "Shift+Win+3"},
        {"windows+0", true, 8, 0x30, "Win+0"},
        {"Ctrl+Ctrl+9", true, 2, 0x39, "Ctrl+9"},
        {"Ctrl+Shift+F5", true, 6, 0x74, "Ctrl+Shift+F5"},
        {"S", false, 0, 0, nullptr},
        {"Ctrl", false, 0, 0, nullptr},
        {"Ctrl+Shift", false, 0, 0, nullptr},
        {"Ctrl+Space", false, 0, 0, nullptr},
        {"Ctrl+F0", false, 0, 0, nullptr},
        {"Ctrl+F25", false, 0, 0, nullptr},
        {"Ctrl+F", false, 0, 0, nullptr},  // f alone is no key: Find stays with the programs
        {"Alt+Shift+f", false, 0, 0, nullptr},
        {"Ctrl+G", true, 2, 0x47, "Ctrl+G"},
        {"Ctrl+Fx", false, 0, 0, nullptr},
        {"Ctrl+S+T", false, 0, 0, nullptr},
        {"Ctrl++S", false, 0, 0, nullptr},
        {"Ctrl+S+", false, 0, 0, nullptr},
        {"", false, 0, 0, nullptr},
        {"none", false, 0, 0, nullptr},
        {"NoNe", false, 0, 0, nullptr},
        {"Ctrl+;", false, 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        auto s = parse_shortcut(c.text);
        // Has to be an ASSERT: a wrongly rejected chord would otherwise reach the dereferences
        // below with an empty optional.
        ASSERT_EQ(s.has_value(), c.valid) << c.text;
        if (!c.valid) continue;
        EXPECT_EQ(s->modifiers, c.modifiers) << c.text;
        EXPECT_EQ(s->key, c.key) << c.text;
        EXPECT_EQ(format_shortcut(s), c.formatted) << c.text;
        EXPECT_EQ(parse_shortcut(format_shortcut(s)), s) << c.text;  // round trip
    }
    EXPECT_EQ(format_shortcut(std::nullopt), "None");
}

TEST(ShortcutGrammar, EveryFunctionKeyAndDigitRoundTrips) {
    for (int n = 1; n <= 24; ++n) {
        std::string text = "Alt+F" + std::to_string(n);
        auto s = parse_shortcut(text);
        ASSERT_TRUE(s) << text;
        // Function key codes are consecutive, so F24 is 0x70 + 23 = 0x87.
        EXPECT_EQ(s->key, static_cast<std::uint32_t>(VK_F1 + n - 1));
        EXPECT_EQ(format_shortcut(s), text);
    }
    for (char d = '0'; d <= '9'; ++d) {
        std::string text = std::string("Ctrl+Alt+") + d;
        auto s = parse_shortcut(text);
        ASSERT_TRUE(s) << text;
        // A digit's virtual key code equals its character code, '0' being 0x30.
        EXPECT_EQ(s->key, static_cast<std::uint32_t>(d));
        EXPECT_EQ(format_shortcut(s), text);
    }
}

TEST(ShortcutGrammar, SettingNoneDisablesAndUnusableTextFallsBack) {
    // An empty result here means the hotkey is turned off; case and surrounding spaces don't
    // matter.
    for (const char* none : {"none", "NONE", "  None ", "nOnE"}) EXPECT_FALSE(parse_capture_hotkey_setting(none)) << none;
    // Unusable text, the empty string included, yields the default Ctrl+Alt+S (mask 2 + 1 = 3)
    // instead of turning the hotkey off.
    for (const char* bad : {"Ctrl+Space", "", "garbage", "Ctrl+F25", "Ctrl+F"})
        EXPECT_EQ(parse_capture_hotkey_setting(bad), (Shortcut{3, 'S'})) << bad;
    EXPECT_EQ(parse_capture_hotkey_setting("Ctrl+Shift+F5"), (Shortcut{6, VK_F5}));
}

}  // namespace
