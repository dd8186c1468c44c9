// Palette choice (override, high contrast, light-apps preference), contrast search and the menu theme mode.
#include "handle.h"
#include "support.h"
#include "theme.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace qc;

namespace {

constexpr const wchar_t* PERSONALIZE = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

// Keeps QUILLCAST_THEME and AppsUseLightTheme as they were before the test.
class ThemeEnv : public ::testing::Test {
protected:
    // Saves the user's value before deleting it, so a test starts with neither the override nor
    // the preference set. The key is created if it does not exist yet, and the assertion stops the
    // test when it cannot be opened.
    void SetUp() override {
        SetEnvironmentVariableW(L"QUILLCAST_THEME", nullptr);
        RegCreateKeyExW(HKEY_CURRENT_USER, PERSONALIZE, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr);
        ASSERT_TRUE(key);
        DWORD size = sizeof saved;
        // Type, size and raw bytes are kept together, so a value of an unexpected type can be put
        // back as it was. The size goes in as the capacity of the buffer and comes out as the
        // length read.
        had_value = RegQueryValueExW(key.get(), L"AppsUseLightTheme", nullptr, &saved_type, saved, &size) == ERROR_SUCCESS;
        saved_size = size;
        RegDeleteValueW(key.get(), L"AppsUseLightTheme");
    }
    // Deletes whatever the test wrote first, then restores the old value if there was one. A value
    // that was absent before is absent again.
    void TearDown() override {
        SetEnvironmentVariableW(L"QUILLCAST_THEME", nullptr);
        RegDeleteValueW(key.get(), L"AppsUseLightTheme");
        if (had_value) RegSetValueExW(key.get(), L"AppsUseLightTheme", 0, saved_type, saved, saved_size);
    }
    // Writes raw bytes under any type, including sizes that do not fit the type, since the tests
    // need malformed values.
    void set_pref(DWORD type, std::vector<std::uint8_t> bytes) {
        ASSERT_EQ(RegSetValueExW(key.get(), L"AppsUseLightTheme", 0, type, bytes.data(), static_cast<DWORD>(bytes.size())),
                  ERROR_SUCCESS);
    }
    UniqueKey key;
    bool had_value = false;
    DWORD saved_type = 0, saved_size = 0;
    BYTE saved[64] = {};
};

// The recorder is a plain function with no object behind it, so its results have to live at
// namespace level. The test clears them before use.
std::vector<std::uint32_t> g_modes;
void record_mode(std::uint32_t mode) { g_modes.push_back(mode); }

}  // namespace

// RGB puts red in the lowest byte, so RGB(0x18, 0x1A, 0x1C) is the number 0x1C1A18. A palette
// entry typed as 0x181A1C would have red and blue swapped, which these checks catch.
TEST(Palette, ColumnsMatchTheirHexColours) {
    EXPECT_EQ(DARK_PALETTE.window_bg, RGB(0x18, 0x1A, 0x1C));
    EXPECT_EQ(DARK_PALETTE.accent, RGB(0x60, 0xA5, 0xFA));
    EXPECT_EQ(DARK_PALETTE.hover, RGB(0x28, 0x31, 0x34));
    EXPECT_FALSE(DARK_PALETTE.is_light);
    EXPECT_EQ(LIGHT_PALETTE.window_bg, RGB(0xF6, 0xF4, 0xF1));
    EXPECT_EQ(LIGHT_PALETTE.accent, RGB(0x25, 0x63, 0xEB));
    EXPECT_EQ(LIGHT_PALETTE.text_subtle, RGB(0x6A, 0x64, 0x5C));
    EXPECT_TRUE(LIGHT_PALETTE.is_light);
}

TEST(Contrast, Wcag2Ratio) {
    EXPECT_NEAR(contrast_ratio(RGB(0, 0, 0), RGB(255, 255, 255)), 21.0, 1e-9);
    EXPECT_NEAR(contrast_ratio(RGB(255, 255, 255), RGB(0, 0, 0)), 21.0, 1e-9);
    EXPECT_NEAR(contrast_ratio(RGB(10, 200, 30), RGB(10, 200, 30)), 1.0, 1e-12);
    // #767676 on white is the classic just-passing grey (4.54).
    EXPECT_NEAR(contrast_ratio(RGB(0x76, 0x76, 0x76), RGB(255, 255, 255)), 4.54, 0.01);
    // Channel order: pure red and pure blue differ in luminance.
    EXPECT_NEAR(relative_luminance(RGB(255, 0, 0)), 0.2126, 1e-9);
    // With the channels swapped, red and blue would trade their weights and both checks would
    // fail.
    EXPECT_NEAR(relative_luminance(RGB(0, 0, 255)), 0.0722, 1e-9);
}

// The muted text keeps the system's gray text if that reaches a contrast of 4.5. Otherwise a
// neutral grey is searched for, and if none will do, the window text colour is used.
TEST(HighContrast, MutedTextSearch) {
    HighContrastColors black{RGB(0, 0, 0), RGB(255, 255, 255), RGB(0, 0, 0), RGB(255, 255, 255),
                             RGB(0, 255, 255), RGB(0, 0, 0), RGB(0x80, 0x80, 0x80)};
    Palette p = high_contrast_palette(black);
    EXPECT_FALSE(p.is_light);
    EXPECT_EQ(p.window_bg, RGB(0, 0, 0));
    // The backgrounds in this palette share one colour instead of differing by shade, so the white
    // border is what sets the areas apart.
    EXPECT_EQ(p.raised_bg, RGB(0, 0, 0));
    EXPECT_EQ(p.surface, RGB(0, 0, 0));
    EXPECT_EQ(p.hover, RGB(0, 0, 0));
    EXPECT_EQ(p.border, RGB(255, 255, 255));
    EXPECT_EQ(p.text, RGB(255, 255, 255));
    EXPECT_EQ(p.accent, RGB(0, 255, 255));
    EXPECT_EQ(p.on_accent, RGB(0, 0, 0));
    EXPECT_EQ(p.text_muted, RGB(0x80, 0x80, 0x80));  // gray text is readable on black
    EXPECT_EQ(p.text_subtle, p.text_muted);

    // Too dark a gray text: the darkest grey that still reaches 4.5 on black.
    black.gray_text = RGB(0x40, 0x40, 0x40);
    p = high_contrast_palette(black);
    // The given grey reaches only about 2.0 on black. Level 117 gives about 4.56 and 116 about
    // 4.49, so 117 is the first to pass, and the next check pins that boundary.
    EXPECT_EQ(p.text_muted, RGB(117, 117, 117));
    EXPECT_LT(contrast_ratio(RGB(116, 116, 116), RGB(0, 0, 0)), 4.5);
    EXPECT_EQ(p.text_subtle, p.text_muted);

    // On white: the lightest grey that still reaches 4.5 (the smallest contrast against the window).
    HighContrastColors white{RGB(255, 255, 255), RGB(0, 0, 0), RGB(255, 255, 255), RGB(0, 0, 0),
                             RGB(0, 0, 128), RGB(255, 255, 255), RGB(0xC0, 0xC0, 0xC0)};
    p = high_contrast_palette(white);
    EXPECT_TRUE(p.is_light);
    // The same search from the other side: 0xC0 has about 1.8 on white, 118 gives about 4.54 and
    // 119 about 4.48.
    EXPECT_EQ(p.text_muted, RGB(118, 118, 118));
    EXPECT_LT(contrast_ratio(RGB(119, 119, 119), RGB(255, 255, 255)), 4.5);

    // No grey reaches 4.5 against both a mid-grey window and a black button face.
    HighContrastColors none{RGB(0x80, 0x80, 0x80), RGB(255, 255, 0), RGB(0, 0, 0), RGB(255, 255, 255),
                            RGB(0, 255, 0), RGB(0, 0, 0), RGB(0x90, 0x90, 0x90)};
    // Against the black face a grey must be at least 117. Against the 0x80 window even white
    // reaches just about 3.9, so a passing grey would have to be nearly black. The two demands
    // exclude each other, and the yellow window text is taken.
    p = high_contrast_palette(none);
    EXPECT_EQ(p.text_muted, RGB(255, 255, 0));
    EXPECT_EQ(p.text_subtle, RGB(255, 255, 0));
}

// A value counts as light when it is a DWORD of either byte order, exactly 4 bytes long and not
// zero. The bytes 0, 0, 0, 1 read as little-endian are 0x01000000, which is still light. Other
// types are dark even if their bytes look like a 1.
TEST(LightPreference, ValueTypesAndSizes) {
    const std::uint8_t one_le[] = {1, 0, 0, 0}, zero[] = {0, 0, 0, 0}, one_be[] = {0, 0, 0, 1},
                       high_le[] = {0, 0, 0, 1}, eight[] = {1, 0, 0, 0, 0, 0, 0, 0}, sz[] = {'1', 0, 0, 0};
    struct Case {
        std::uint32_t type;
        const std::uint8_t* bytes;
        std::size_t size;
        bool light;
    } cases[] = {
        {REG_DWORD, one_le, 4, true},          {REG_DWORD, zero, 4, false},
        {REG_DWORD, high_le, 4, true},         {REG_DWORD_BIG_ENDIAN, one_be, 4, true},
        {REG_DWORD_BIG_ENDIAN, zero, 4, false}, {REG_DWORD, eight, 8, false},
        {REG_QWORD, eight, 8, false},          {REG_SZ, sz, 4, false},
        {REG_BINARY, one_le, 4, false},        {REG_DWORD, one_le, 2, false},
    };
    for (const auto& c : cases) EXPECT_EQ(light_theme_from_value(c.type, c.bytes, c.size), c.light) << c.type << "/" << c.size;
}

TEST_F(ThemeEnv, PaletteFollowsOverrideThenPreference) {
    // High contrast would replace both palettes compared below, so the test needs it to be off.
    ASSERT_FALSE(read_high_contrast_colors().has_value()) << "the test prefix runs without high contrast";
    EXPECT_EQ(current_palette(), DARK_PALETTE);  // no value at all

    struct Case {
        DWORD type;
        std::vector<std::uint8_t> bytes;
        bool light;
    } cases[] = {
        {REG_DWORD, {1, 0, 0, 0}, true},
        {REG_DWORD, {0, 0, 0, 0}, false},
        {REG_DWORD_BIG_ENDIAN, {0, 0, 0, 1}, true},
        {REG_DWORD_BIG_ENDIAN, {0, 0, 0, 0}, false},
        {REG_SZ, {'1', 0, 0, 0}, false},
        {REG_DWORD, {1, 0, 0, 0, 0, 0, 0, 0}, false},
        {REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}, false},
    };
    // Similar values as in the pure function's test, but now written to the registry and read back
    // through the palette choice.
    for (const auto& c : cases) {
        set_pref(c.type, c.bytes);
        EXPECT_EQ(current_palette(), c.light ? LIGHT_PALETTE : DARK_PALETTE) << c.type << "/" << c.bytes.size();
    }

    // The preference is set against the override on purpose. If the override were ignored, the
    // light palette would come back, as it does for "Dark" below.
    set_pref(REG_DWORD, {1, 0, 0, 0});
    SetEnvironmentVariableW(L"QUILLCAST_THEME", L"dark");
    EXPECT_EQ(current_palette(), DARK_PALETTE);
    SetEnvironmentVariableW(L"QUILLCAST_THEME", L"Dark");  // exact case only
    EXPECT_EQ(current_palette(), LIGHT_PALETTE);
    // Now the preference is dark, so a light result can come only from the override. The loop
    // below relies on it too: a rejected spelling must fall back to dark.
    set_pref(REG_DWORD, {0, 0, 0, 0});
    SetEnvironmentVariableW(L"QUILLCAST_THEME", L"light");
    EXPECT_EQ(current_palette(), LIGHT_PALETTE);
    for (const wchar_t* ignored : {L"LIGHT", L" light", L"light ", L"", L"dim"}) {
        SetEnvironmentVariableW(L"QUILLCAST_THEME", ignored);
        EXPECT_EQ(current_palette(), DARK_PALETTE);
    }
}

TEST_F(ThemeEnv, HighContrastPaletteFromSystemColours) {
    HIGHCONTRASTW hc{sizeof hc};
    hc.dwFlags = HCF_HIGHCONTRASTON;
    // The call can report success without any effect, so the state is read back before the test
    // goes on.
    if (!SystemParametersInfoW(SPI_SETHIGHCONTRAST, sizeof hc, &hc, 0) || !read_high_contrast_colors())
        GTEST_SKIP() << "this Windows cannot switch high contrast on";
    // Registered once the switch has worked, so the mode is turned off again however the test
    // ends. The zeroed flags are what turn it off.
    auto restore = ScopeExit([] {
        HIGHCONTRASTW off{sizeof off};
        SystemParametersInfoW(SPI_SETHIGHCONTRAST, sizeof off, &off, 0);
    });
    Palette p = current_palette();
    EXPECT_EQ(p.window_bg, GetSysColor(COLOR_WINDOW));
    EXPECT_EQ(p.text, GetSysColor(COLOR_WINDOWTEXT));
    EXPECT_EQ(p.accent, GetSysColor(COLOR_HIGHLIGHT));
    set_pref(REG_DWORD, {1, 0, 0, 0});
    SetEnvironmentVariableW(L"QUILLCAST_THEME", L"dark");
    EXPECT_EQ(current_palette(), DARK_PALETTE);  // the override wins even over high contrast
}

// Five calls must produce three records, since a repeated call with an unchanged mode has to stay
// silent.
TEST_F(ThemeEnv, AppThemeModeAppliesOnlyChanges) {
    g_modes.clear();
    set_app_theme_mode_sink_for_testing(record_mode);
    auto restore = ScopeExit([] { set_app_theme_mode_sink_for_testing(nullptr); });
    // Clears the remembered mode, so the first call counts as a change whatever ran earlier in the
    // process.
    APP_THEME_MODE = APP_THEME_MODE_NONE;

    apply_app_theme_mode();
    apply_app_theme_mode();
    SetEnvironmentVariableW(L"QUILLCAST_THEME", L"dark");
    apply_app_theme_mode();
    apply_app_theme_mode();
    SetEnvironmentVariableW(L"QUILLCAST_THEME", L"light");
    apply_app_theme_mode();
    // Without an override the mode follows the system and is 1, or 0 under high contrast. A dark
    // override gives 2 and a light one 3.
    std::uint32_t follow = read_high_contrast_colors() ? 0u : 1u;
    EXPECT_EQ(g_modes, (std::vector<std::uint32_t>{follow, 2, 3}));
    EXPECT_EQ(APP_THEME_MODE.load(), 3u);
}

namespace {
struct DwmCall {
    HWND hwnd;
    DWORD attribute;
    DWORD value;
};
std::vector<DwmCall> g_dwm_calls;
// Stands in for the system call and always reports success. The value is copied at once because
// the pointer may refer to a local of the caller. A size other than four bytes is recorded as 0.
HRESULT WINAPI record_dwm(HWND hwnd, DWORD attribute, LPCVOID value, DWORD size) {
    DWORD v = 0;
    if (size == sizeof v) std::memcpy(&v, value, sizeof v);
    g_dwm_calls.push_back({hwnd, attribute, v});
    return S_OK;
}
}  // namespace

TEST(WindowChrome, AsksForTheDarkTitleBarAndTheCaptionColour) {
    // Wine's DWM ignores both attributes, so what is asked of it is checked instead.
    set_dwm_attribute_setter_for_testing(record_dwm);
    auto restore = ScopeExit([] { set_dwm_attribute_setter_for_testing(nullptr); });
    // An invented handle is enough, because the recorder stores it and never uses it as a window.
    HWND w = reinterpret_cast<HWND>(std::uintptr_t(0x1234));
    g_dwm_calls.clear();
    apply_window_chrome(w, DARK_PALETTE.window_bg, false);
    apply_window_chrome(w, LIGHT_PALETTE.window_bg, true);
    // Two calls with two attributes each, the dark mode first and the caption colour second. The
    // checks by index below depend on that order.
    ASSERT_EQ(g_dwm_calls.size(), 4u);
    const DWORD dark_mode = 20, caption = 35;  // DWMWA_USE_IMMERSIVE_DARK_MODE, DWMWA_CAPTION_COLOR
    EXPECT_EQ(g_dwm_calls[0].attribute, dark_mode);
    EXPECT_EQ(g_dwm_calls[0].value, 1u);
    EXPECT_EQ(g_dwm_calls[1].attribute, caption);
    EXPECT_EQ(g_dwm_calls[1].value, DARK_PALETTE.window_bg);
    // The dark mode flag is the inverse of the light argument: false asked for 1 above, true asks
    // for 0. It is sent explicitly, so a window can change back from dark.
    EXPECT_EQ(g_dwm_calls[2].value, 0u);
    EXPECT_EQ(g_dwm_calls[3].value, LIGHT_PALETTE.window_bg);
    for (const auto& c : g_dwm_calls) EXPECT_EQ(c.hwnd, w);
}
