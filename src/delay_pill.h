// The countdown pill of a delayed capture: a small topmost window that never takes the
// focus and stays out of captures, counting down on the caller's own message pump.
#pragma once

#include "clock.h"
#include "error.h"
#include "gdi.h"
#include "theme.h"

#include <windows.h>

#include <cstdint>
#include <string>

namespace qc {

inline constexpr wchar_t DELAY_PILL_CLASS[] = L"quillcast_delaypill";
inline constexpr int DELAY_PILL_WIDTH = 320;
inline constexpr int DELAY_PILL_HEIGHT = 44;

// One record per countdown, kept by the countdown and borrowed by its window.
struct DelayPillState {
    std::wstring text;
    UniqueFont font;
    Palette palette = DARK_PALETTE;
    int width = DELAY_PILL_WIDTH;
    int height = DELAY_PILL_HEIGHT;
};

// Counts the (normalised) delay down in the pill. True when the time ran out, false
// when Esc (global key state) or a WM_QUIT ended it; the WM_QUIT is posted again.
[[nodiscard]] Result<bool> run_delay_countdown(std::uint32_t delay_secs);

// The clock the countdown runs on; null puts the real one back.
void set_delay_countdown_clock_for_testing(Clock* clock) noexcept;

// "Capturing in {} seconds…  Esc to cancel", the one-second form for 1.
[[nodiscard]] std::wstring delay_pill_text(std::uint32_t seconds_left);
// Whole seconds left, rounded up, at least 1.
[[nodiscard]] std::uint32_t delay_seconds_left(double remaining_seconds) noexcept;
// The pill's place on a monitor's work area at its DPI scale: centred, 40 pixels (at
// 96 DPI) below its top.
[[nodiscard]] RECT delay_pill_rect(const RECT& work_area, float scale = 1.0f) noexcept;

}  // namespace qc
