// The colour palette every window paints with, title-bar colouring, and the menus' theme mode.
#pragma once

#include <windows.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>

namespace qc {

// Colours are COLORREF values (0x00BBGGRR).
struct Palette {
    COLORREF window_bg;  // also the title-bar colour
    COLORREF raised_bg;
    COLORREF surface;
    COLORREF border;
    COLORREF text;
    COLORREF text_muted;
    COLORREF text_subtle;
    COLORREF accent;
    COLORREF on_accent;
    COLORREF hover;
    bool is_light;
    friend bool operator==(const Palette&, const Palette&) = default;
};

inline constexpr Palette DARK_PALETTE{0x1C1A18, 0x201E1C, 0x282522, 0x3B3733, 0xE4E0DB,
                                      0xA8A198, 0x9A948C, 0xFAA560, 0x151311, 0x343128, false};
inline constexpr Palette LIGHT_PALETTE{0xF1F4F6, 0xFBFCFD, 0xE4E9EC, 0xC9D0D6, 0x1E2123,
                                       0x4E565C, 0x5C646A, 0xEB6325, 0xFFFFFF, 0xD1D8DD, true};

// The seven system colours a high-contrast palette is built from, in this order.
struct HighContrastColors {
    COLORREF window;          // COLOR_WINDOW
    COLORREF window_text;     // COLOR_WINDOWTEXT
    COLORREF button_face;     // COLOR_BTNFACE
    COLORREF window_frame;    // COLOR_WINDOWFRAME
    COLORREF highlight;       // COLOR_HIGHLIGHT
    COLORREF highlight_text;  // COLOR_HIGHLIGHTTEXT
    COLORREF gray_text;       // COLOR_GRAYTEXT
};

// Read on every call: QUILLCAST_THEME, high contrast, then AppsUseLightTheme.
[[nodiscard]] Palette current_palette();
// Colours the title bar (DWM); failures leave Windows' own drawing.
void apply_window_chrome(HWND hwnd, COLORREF caption, bool is_light);
// A theme or contrast change: reads the palette again, recolours the title bar, repaints.
void refresh_window_palette(HWND hwnd, Palette& palette);
// Sets the process-wide menu theme mode through uxtheme when Windows has the entry points.
void apply_app_theme_mode();

// WCAG 2 contrast ratio, 1..21.
[[nodiscard]] double contrast_ratio(COLORREF a, COLORREF b);
[[nodiscard]] double relative_luminance(COLORREF c);
// None when high contrast is off or cannot be queried.
[[nodiscard]] std::optional<HighContrastColors> read_high_contrast_colors();

// Pure pieces of current_palette, for callers and tests.
[[nodiscard]] Palette high_contrast_palette(const HighContrastColors& c);
// "dark" -> false, "light" -> true, anything else none.
[[nodiscard]] std::optional<bool> theme_override_from_env();
// AppsUseLightTheme data: light only for a non-zero 4-byte DWORD (little- or big-endian).
[[nodiscard]] bool light_theme_from_value(std::uint32_t type, const std::uint8_t* bytes, std::size_t size);

// Menu theme modes handed to uxtheme.
enum class AppThemeMode : std::uint32_t { Default = 0, AllowDark = 1, ForceDark = 2, ForceLight = 3 };
inline constexpr std::uint32_t APP_THEME_MODE_NONE = 0xFFFFFFFF;
// The last mode given to Windows; starts as none so the first call always applies.
inline std::atomic<std::uint32_t> APP_THEME_MODE{APP_THEME_MODE_NONE};
[[nodiscard]] AppThemeMode wanted_app_theme_mode();

// Test seam: counts the calls that would reach uxtheme (set before apply_app_theme_mode).
using AppThemeModeSink = void (*)(std::uint32_t mode);
void set_app_theme_mode_sink_for_testing(AppThemeModeSink sink) noexcept;
// Test seam: what apply_window_chrome sets DWM attributes with (nullptr: DwmSetWindowAttribute).
using DwmAttributeSetter = HRESULT(WINAPI*)(HWND hwnd, DWORD attribute, LPCVOID value, DWORD size);
void set_dwm_attribute_setter_for_testing(DwmAttributeSetter setter) noexcept;

}  // namespace qc
