// Where the window that scrolls is, and where it says it stands: the scrolled view found by
// its geometry, and positions read by the kind of control, asked in its own process where
// needed. Kept apart from the step loop of the scrolling capture, which only asks.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace qc {

// Where the vertical scroll bar of the window that takes the wheel stands, in its own
// units (lines for an edit control, items for a list, often pixels).
struct ScrollPosition {
    int pos = 0;
    int page = 0;     // units in view; 0 when the window does not say
    int min = 0, max = 0;
    int view_px = 0;  // the scrolled window's client height
    int unit_px = 0;  // rows a unit, where the window says (an edit control's line height); 0 when not
    int first_px = 0; // where the first unit in view begins in the client area (above it when negative), with unit_px
    // How far it stands across, in pixels, where the window says (a list view); none when not.
    std::optional<int> across;
};

// Where a window that scrolls vertically says it stands: its scroll bar, or for another
// process's edit, rich edit and list controls (whose bar cannot be read everywhere) what
// they answer by message. A list view is always read by message, in every mode, also one
// that scrolls only sideways (its position across tells so). None when it does not say.
[[nodiscard]] std::optional<ScrollPosition> scroll_position_of(HWND window);

// Frees the blocks that the position reading left in other processes for controls that
// answered late, where their answers are in now; how many are still held (one per control at
// most). A run calls it at its end.
std::size_t release_late_remote_blocks();

// The window under `at` or its nearest ancestor that owns a vertical scroll bar (one of its
// style, or one the system shows for it), whether or not it says where it stands; none when none does.
[[nodiscard]] HWND scroll_window_with_bar_at(POINT at);
// The window under `at` or its nearest ancestor that says where it stands (scroll_position_of).
[[nodiscard]] HWND scroll_window_placed_at(POINT at);
// The largest visible child of `root` inside `area` that says where it stands.
[[nodiscard]] HWND scroll_largest_scrollable_child(HWND root, const RECT& area);

// The part of a window's client area that scrolls, on the screen: whole lines only where it
// gives its line height, without a child across its top or foot (a list's column header).
struct ScrollViewClient {
    RECT client{};
    bool moves_whole = false;  // it says where it stands: a known control, whose view moves whole
    // The client area's rows under its whole lines (the part of a line its foot cuts), left out of `client`.
    std::uint32_t cut_rows = 0;
};
[[nodiscard]] std::optional<ScrollViewClient> scroll_view_client(HWND window);

}  // namespace qc
