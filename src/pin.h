// Pinned image windows: borderless, always-on-top views of a capture.
#pragma once

#include "error.h"
#include "image.h"
#include "pool.h"
#include "window.h"

#include <windows.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace qc {

inline constexpr wchar_t PIN_WINDOW_CLASS[] = L"quillcast_pin";
inline constexpr wchar_t PIN_WINDOW_TITLE[] = L"Quillcast pin";
inline constexpr int PIN_EDGE_BAND = 10;  // resize bands at the window edges, pixels
inline constexpr int PIN_MIN_TRACK_WIDTH = 60;
inline constexpr int PIN_MIN_TRACK_HEIGHT = 40;
inline constexpr float PIN_MIN_WHEEL_ZOOM = 0.15f;
inline constexpr float PIN_MAX_WHEEL_ZOOM = 4.0f;

// Context-menu commands.
enum class PinCommand : UINT { None = 0, CopyImage = 1, Close = 2, CloseAll = 3 };

struct PinState {
    WheelRemainder wheel;
    std::vector<std::uint8_t> pixels;  // B, G, R, A (alpha 255), rows top-down, stride width * 4
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    float zoom = 1.0f;  // displayed pixels per picture pixel
    float opening_zoom = 1.0f;  // the zoom the pin opened with: the wheel can always go back to it
    COLORREF border_color = 0;
    std::optional<ScratchReleaseHold> large;  // held for a picture larger than its screen
};

// Opens a pin for the capture near the pointer, inside the monitor's work area.
// A window that cannot be created is an error for the caller to report.
[[nodiscard]] Status open_pin_window(const RgbaImage& capture, HMONITOR monitor);

// The pins opened on this thread, oldest first.
[[nodiscard]] std::vector<HWND> open_pins();
// Destroys every pin of this thread (works on a copy: each destruction removes itself).
void close_all_pins();
// What a context-menu choice does; the menu itself only picks the command.
void pin_run_command(HWND pin, PinCommand command);
// The state a pin window owns, or null for another window.
[[nodiscard]] const PinState* pin_state_of(HWND pin) noexcept;

// Geometry, as plain functions.
[[nodiscard]] std::vector<std::uint8_t> rgba_to_pin_pixels(const RgbaImage& image);
[[nodiscard]] RgbaImage pin_pixels_to_rgba(const PinState& state);
// Initial zoom: at most 55% of the work area (counted as at least 400 x 300) each way, never above 1.
[[nodiscard]] float pin_initial_zoom(std::uint32_t width, std::uint32_t height, const RECT& work) noexcept;
// Window size for a zoom: picture * zoom (truncated) plus the 1-pixel border on each side.
[[nodiscard]] SIZE pin_window_size(std::uint32_t width, std::uint32_t height, float zoom) noexcept;
// Top-left corner: centred on the pointer, top 40 px above it, kept in the work area (left/top win).
[[nodiscard]] POINT pin_initial_position(SIZE window, POINT pointer, const RECT& work) noexcept;
[[nodiscard]] LRESULT pin_hit_test(const RECT& window, POINT pointer) noexcept;
// Keeps the aspect ratio (width + 2) / (height + 2) while dragging edge `edge` (WMSZ_*).
void pin_keep_aspect(RECT& rect, WPARAM edge, std::uint32_t width, std::uint32_t height) noexcept;
// Wheel zoom: the levels are the opening zoom times 1.1 to a whole power, so the same
// notches back return the opening size exactly. `notches` > 0 zooms in, < 0 out; each notch
// goes to the next level past `zoom` (a zoom between levels, after an edge drag, moves to
// the nearer one in that direction), clamped to 0.15..4, where the lower bound is the
// opening zoom when that is smaller (a tall capture opens far below 0.15).
[[nodiscard]] float pin_wheel_zoom(float zoom, int notches, float opening_zoom) noexcept;
// Where a pin resized to `window` goes to stay inside `work`: moved in along each direction
// where it fits there, left where it is along a direction where it does not.
[[nodiscard]] POINT pin_keep_in_work_area(const RECT& window, const RECT& work) noexcept;
// The smallest size the user can drag the pin to: the usual minimum, or the size the pin
// opened with when that is smaller (a tall capture opens narrower than the minimum, and a
// wider window would force a larger zoom on it).
[[nodiscard]] SIZE pin_min_track_size(SIZE opening) noexcept;
// The zoom, lowered so the picture fits a window that the system kept at `window`.
[[nodiscard]] float pin_zoom_within(std::uint32_t width, std::uint32_t height, float zoom, SIZE window) noexcept;
// Where the context menu opens: the pointer of WM_CONTEXTMENU, or the window's centre for the menu key.
[[nodiscard]] POINT pin_menu_point(LPARAM context_lparam, const RECT& window) noexcept;

}  // namespace qc
