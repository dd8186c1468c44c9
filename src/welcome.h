// The first-run welcome window: three steps, the usage-statistics consent, and what
// the user asked for when it closed.
#pragma once

#include "error.h"
#include "gdi.h"
#include "theme.h"

#include <windows.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qc {

enum class WelcomeOutcome : std::uint8_t { None = 0, TakeScreenshot = 1, OpenSettings = 2 };

inline constexpr std::string_view WELCOME_WINDOW_CLASS = "quillcast_welcome";
inline constexpr wchar_t WELCOME_WINDOW_CLASS_W[] = L"quillcast_welcome";
inline constexpr wchar_t WELCOME_WINDOW_TITLE[] = L"Welcome to Quillcast";
// The user's choice when the welcome window closed; swapped with 0 by the main loop.
inline std::atomic<std::uint8_t> WELCOME_OUTCOME{0};
// The open welcome window of this process, null when none.
inline std::atomic<HWND> WELCOME_HWND{nullptr};

// Regions whose usage-statistics box starts unticked.
inline constexpr std::array<std::string_view, 32> CONSENT_OFF_REGIONS = {
    "AT", "BE", "BG", "HR", "CY", "CZ", "DK", "EE", "FI", "FR", "DE", "GR", "HU", "IE", "IT", "LV",
    "LT", "LU", "MT", "NL", "PL", "PT", "RO", "SK", "SI", "ES", "SE", "IS", "LI", "NO", "GB", "CH",
};

// Owned by the window (window.h's owned window).
struct WelcomeState {
    RECT primary{}, settings{}, consent{};  // inside when left <= x < right and top <= y < bottom
    UniqueFont eyebrow_font, headline_font, body_font, strong_font, small_font;
    float scale = 1.0f;
    int width = 640, height = 476;
    int hover = 0;  // 0 nothing, 1 primary button, 2 Settings button, 3 consent row
    Palette palette = DARK_PALETTE;
    bool tracking_mouse = false;
    bool consent_checked = false;
    bool consent_shown = false;  // only while `telemetry` was undecided when the window opened
};

// Shows the welcome window, or brings the open one to the front; with
// `mark_onboarded` it also stores `onboarded` (only when it creates the window).
[[nodiscard]] Status open_welcome_window(bool mark_onboarded);

// One text of the window as it is drawn: font, colour, box and DrawText format.
struct WelcomeText {
    HFONT font = nullptr;
    COLORREF colour = 0;
    RECT box{};
    std::string text;
    UINT format = 0;
};
// Every text the window draws, in drawing order (the painter draws them over its shapes).
[[nodiscard]] std::vector<WelcomeText> welcome_texts(const WelcomeState& state);

// Stores the scale and client size, the three rectangles, and (re)creates the fonts.
void layout_welcome(WelcomeState& state, float scale, int width, int height);
// Writes the consent into config.json and TELEMETRY_CONSENT when the row was shown;
// a decision already in the file (made in Settings meanwhile) is kept.
void save_welcome_consent(bool checked, bool shown);
// Leaves the outcome for the main loop, then destroys the window.
void close_welcome(HWND window, WelcomeOutcome outcome);

// Whether the usage-statistics box starts ticked for this user's region.
[[nodiscard]] bool consent_default_for_region();
// The same decision for a region name as GetUserDefaultGeoName gives it.
[[nodiscard]] bool consent_default_for_region_name(std::wstring_view name);
// The hover index for a point.
[[nodiscard]] int welcome_hover_at(const WelcomeState& state, POINT p);
// Paints the whole client area into a DC of the state's size.
void paint_welcome(HDC dc, const WelcomeState& state);

}  // namespace qc
