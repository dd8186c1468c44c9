// Palette selection (override, high contrast, light/dark preference), DWM chrome and the menu theme mode.
#include "theme.h"

#include "handle.h"
#include "registry.h"

#include <dwmapi.h>

#include <cmath>
#include <mutex>

#ifndef DWMWA_USE_IMMERSIVE_DARK_MODE
#define DWMWA_USE_IMMERSIVE_DARK_MODE 20
#endif
#ifndef DWMWA_CAPTION_COLOR
#define DWMWA_CAPTION_COLOR 35
#endif

namespace qc {
namespace {

using SetPreferredAppModeFn = int(WINAPI*)(int);
using FlushMenuThemesFn = void(WINAPI*)();

struct UxthemeEntries {
    SetPreferredAppModeFn set_preferred_app_mode = nullptr;
    FlushMenuThemesFn flush_menu_themes = nullptr;
};

std::atomic<AppThemeModeSink> MODE_SINK{nullptr};
std::atomic<DwmAttributeSetter> DWM_SETTER{nullptr};

// Resolved once per process; the library stays loaded.
const UxthemeEntries& resolve_uxtheme_app_mode() {
    static const UxthemeEntries entries = [] {
        UxthemeEntries e;
        HMODULE lib = LoadLibraryExW(L"uxtheme.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!lib) return e;
        e.set_preferred_app_mode = reinterpret_cast<SetPreferredAppModeFn>(
            reinterpret_cast<void*>(GetProcAddress(lib, MAKEINTRESOURCEA(135))));
        if (e.set_preferred_app_mode)
            e.flush_menu_themes = reinterpret_cast<FlushMenuThemesFn>(
                reinterpret_cast<void*>(GetProcAddress(lib, MAKEINTRESOURCEA(136))));
        return e;
    }();
    return entries;
}

double linear_channel(unsigned byte) {
    double c = byte / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

}  // namespace

double relative_luminance(COLORREF c) {
    return 0.2126 * linear_channel(GetRValue(c)) + 0.7152 * linear_channel(GetGValue(c)) +
           0.0722 * linear_channel(GetBValue(c));
}

double contrast_ratio(COLORREF a, COLORREF b) {
    double la = relative_luminance(a), lb = relative_luminance(b);
    if (la < lb) std::swap(la, lb);
    return (la + 0.05) / (lb + 0.05);
}

std::optional<HighContrastColors> read_high_contrast_colors() {
    HIGHCONTRASTW hc{};
    hc.cbSize = sizeof hc;
    if (!SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof hc, &hc, 0)) return std::nullopt;
    if (!(hc.dwFlags & HCF_HIGHCONTRASTON)) return std::nullopt;
    return HighContrastColors{GetSysColor(COLOR_WINDOW),    GetSysColor(COLOR_WINDOWTEXT),
                              GetSysColor(COLOR_BTNFACE),   GetSysColor(COLOR_WINDOWFRAME),
                              GetSysColor(COLOR_HIGHLIGHT), GetSysColor(COLOR_HIGHLIGHTTEXT),
                              GetSysColor(COLOR_GRAYTEXT)};
}

Palette high_contrast_palette(const HighContrastColors& c) {
    constexpr double need = 4.5;
    auto readable = [&](COLORREF g) {
        return contrast_ratio(g, c.window) >= need && contrast_ratio(g, c.button_face) >= need;
    };
    COLORREF muted = c.window_text;
    if (readable(c.gray_text)) {
        muted = c.gray_text;
    } else {
        std::optional<COLORREF> best;
        double best_contrast = 0;
        for (unsigned v = 0; v <= 255; ++v) {
            COLORREF grey = RGB(v, v, v);
            if (!readable(grey)) continue;
            double contrast = contrast_ratio(grey, c.window);
            if (!best || contrast < best_contrast) {
                best = grey;
                best_contrast = contrast;
            }
        }
        if (best) muted = *best;
    }
    return Palette{c.window,    c.window,        c.button_face, c.window_frame,
                   c.window_text, muted,         muted,         c.highlight,
                   c.highlight_text, c.button_face, relative_luminance(c.window) > 0.5};
}

std::optional<bool> theme_override_from_env() {
    // Read as UTF-16: a value that is not valid text cannot equal either word.
    wchar_t buf[16];
    DWORD n = GetEnvironmentVariableW(L"QUILLCAST_THEME", buf, 16);
    if (n == 0 || n >= 16) return std::nullopt;
    std::wstring_view v(buf, n);
    if (v == L"dark") return false;
    if (v == L"light") return true;
    return std::nullopt;
}

bool light_theme_from_value(std::uint32_t type, const std::uint8_t* b, std::size_t size) {
    if (size != 4) return false;
    std::uint32_t v = 0;
    if (type == REG_DWORD)
        v = b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t(b[3]) << 24);
    else if (type == REG_DWORD_BIG_ENDIAN)
        v = (std::uint32_t(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
    else
        return false;
    return v != 0;
}

Palette current_palette() {
    if (auto forced = theme_override_from_env()) return *forced ? LIGHT_PALETTE : DARK_PALETTE;
    if (auto hc = read_high_contrast_colors()) return high_contrast_palette(*hc);
    UniqueKey key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize", 0,
                      KEY_READ, key.put()) != ERROR_SUCCESS)
        return DARK_PALETTE;
    auto value = reg_query_value(key.get(), "AppsUseLightTheme");
    if (!value) return DARK_PALETTE;
    return light_theme_from_value(value->type, value->bytes.data(), value->bytes.size()) ? LIGHT_PALETTE
                                                                                          : DARK_PALETTE;
}

void apply_window_chrome(HWND hwnd, COLORREF caption, bool is_light) {
    DwmAttributeSetter set = DWM_SETTER.load();
    if (!set) set = DwmSetWindowAttribute;
    BOOL dark = is_light ? FALSE : TRUE;
    set(hwnd, DWMWA_USE_IMMERSIVE_DARK_MODE, &dark, sizeof dark);
    DWORD colour = caption;
    set(hwnd, DWMWA_CAPTION_COLOR, &colour, sizeof colour);
}

void refresh_window_palette(HWND hwnd, Palette& palette) {
    palette = current_palette();
    apply_window_chrome(hwnd, palette.window_bg, palette.is_light);
    InvalidateRect(hwnd, nullptr, TRUE);
}

void set_dwm_attribute_setter_for_testing(DwmAttributeSetter setter) noexcept { DWM_SETTER.store(setter); }

AppThemeMode wanted_app_theme_mode() {
    if (auto forced = theme_override_from_env()) return *forced ? AppThemeMode::ForceLight : AppThemeMode::ForceDark;
    return read_high_contrast_colors() ? AppThemeMode::Default : AppThemeMode::AllowDark;
}

void apply_app_theme_mode() {
    auto mode = static_cast<std::uint32_t>(wanted_app_theme_mode());
    if (APP_THEME_MODE.exchange(mode) == mode) return;
    if (AppThemeModeSink sink = MODE_SINK.load()) sink(mode);
    const UxthemeEntries& ux = resolve_uxtheme_app_mode();
    if (!ux.set_preferred_app_mode) return;
    ux.set_preferred_app_mode(static_cast<int>(mode));
    if (ux.flush_menu_themes) ux.flush_menu_themes();
}

void set_app_theme_mode_sink_for_testing(AppThemeModeSink sink) noexcept { MODE_SINK.store(sink); }

}  // namespace qc
