// Freezing every monitor into one virtual-desktop image, the two backdrops the overlay
// paints from, and the overlay's pickable targets. Geometry is plain code over monitor lists.
#pragma once

#include "error.h"
#include "gdi.h"
#include "image.h"

#include <windows.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qc {

// A pickable target. Targets without a handle (monitors, a shell flyout, taskbars,
// the program's own windows) are captured as they look on the frozen desktop.
struct OverlayTarget {
    std::optional<HWND> hwnd;
    RECT rect{};  // overlay coordinates, clamped to the desktop
    bool monitor = false;  // a whole monitor
    std::string title;     // a window without a handle here: its title, when it has one
};

struct MonitorRecord {
    RECT rect{};  // rcMonitor, screen coordinates
    HMONITOR monitor = nullptr;
};

// EnumDisplayMonitors callback; lParam points at a std::vector<MonitorRecord>.
BOOL CALLBACK collect_monitor(HMONITOR monitor, HDC dc, LPRECT rect, LPARAM list);
// Every monitor in enumeration order; empty when none could be read.
[[nodiscard]] std::vector<MonitorRecord> enumerate_monitors();
// Bounding rectangle of all monitor rectangles (all zero for an empty list).
[[nodiscard]] RECT virtual_desktop(std::span<const MonitorRecord> monitors) noexcept;

using GetWindowBandFn = BOOL(WINAPI*)(HWND, DWORD*);
// user32's GetWindowBand, resolved once per process; null when absent.
[[nodiscard]] GetWindowBandFn resolve_get_window_band() noexcept;

struct NotedFlyout {
    HWND hwnd = nullptr;
    RECT rect{};  // screen coordinates
};
// A shell flyout (a foreground window in a band above 3) open before the freeze;
// `get_band` is user32's GetWindowBand (none without it).
[[nodiscard]] std::optional<NotedFlyout> check_shell_flyout(GetWindowBandFn get_band = resolve_get_window_band());
// Sends Esc when the flyout is still in front, waits up to 600 ms for it to go, and logs
// the outcome. Returns whether it went.
bool dismiss_shell_flyout(const NotedFlyout& flyout, std::chrono::steady_clock::time_point freeze_start);

// One image of the whole desktop: every monitor captured (all at once when `batch`),
// pasted at its place; uncovered parts stay transparent black.
[[nodiscard]] Result<RgbaImage> freeze_monitors(std::span<const MonitorRecord> monitors, RECT desktop, bool batch);
// Pastes each monitor's image at its place on a zeroed desktop-sized canvas; an image
// that would reach past the canvas's right or bottom edge is left out.
[[nodiscard]] RgbaImage compose_frozen_desktop(std::span<const MonitorRecord> monitors, std::span<const RgbaImage> images,
                                               RECT desktop);

// A 32-bit top-down DIB section selected into its own memory DC. Owns both.
class Backdrop {
public:
    Backdrop() = default;
    Backdrop(HDC dc, HBITMAP bitmap, std::uint8_t* bits, int width, int height) noexcept
        : bitmap_(bitmap), dc_(dc), bits_(bits), width_(width), height_(height) {}
    Backdrop(Backdrop&& o) noexcept { *this = std::move(o); }
    Backdrop& operator=(Backdrop&& o) noexcept;

    void reset() noexcept;

    [[nodiscard]] HDC dc() const noexcept { return dc_.get(); }
    [[nodiscard]] HBITMAP bitmap() const noexcept { return static_cast<HBITMAP>(bitmap_.get()); }
    [[nodiscard]] std::uint8_t* bits() const noexcept { return bits_; }  // B, G, R, A rows top-down
    [[nodiscard]] int width() const noexcept { return width_; }
    [[nodiscard]] int height() const noexcept { return height_; }

private:
    // Declared before the DC, so that the DC goes first and the bitmap is no longer
    // selected when it is deleted.
    GdiObject bitmap_;
    MemoryDc dc_;
    std::uint8_t* bits_ = nullptr;
    int width_ = 0;
    int height_ = 0;
};

struct OverlayBackdrops {
    Backdrop dimmed;
    Backdrop bright;
};

using DimmingTable = std::array<std::uint8_t, 256>;
// T[i] = trunc(i * 0.42f), capped at 255.
[[nodiscard]] DimmingTable dimming_table() noexcept;

// Both backdrops of the frozen image, filled in one parallel pass. The pair kept by
// keep_overlay_backdrops is painted again when the desktop still has its size.
[[nodiscard]] OverlayBackdrops build_overlay_backdrop(HDC dc, const RgbaImage& image);
// Hands an overlay's backdrops back when it closes, for the next freeze to reuse (the
// last pair only); the caller no longer deletes them.
void keep_overlay_backdrops(OverlayBackdrops backdrops);
// A failure is an internal fault ("CreateDIBSection").
[[nodiscard]] Backdrop create_backdrop_dib(HDC dc, int width, int height);
// Pixels [first, last) of the source: bright gets B, G, R, 255; dimmed gets T[B], T[G], T[R], 255.
void build_backdrop_rows(const std::uint8_t* source, std::uint8_t* dimmed, std::uint8_t* bright, std::size_t first,
                         std::size_t last, const DimmingTable& table) noexcept;

struct FoundWindow {
    RECT rect{};  // screen coordinates
    HWND hwnd = nullptr;
    bool handle_less = false;
    std::string title;  // read for the handle-less ones, which the overlay names by it
};
struct WindowTargetScan {
    std::vector<FoundWindow> windows;
    RECT desktop{};
    DWORD own_process = 0;
};

// How a visible, non-minimised, non-click-through window counts as a target.
enum class WindowTargetKind : std::uint8_t { Skip, WithHandle, HandleLess };
[[nodiscard]] WindowTargetKind classify_window_target(bool own_process, std::wstring_view class_name,
                                                      bool has_title) noexcept;

// EnumWindows callback; lParam points at a WindowTargetScan.
BOOL CALLBACK collect_window_target(HWND window, LPARAM scan);

// Subtract the desktop's origin, then clamp into 0..width and 0..height.
[[nodiscard]] RECT clamp_to_desktop(RECT rect, RECT desktop) noexcept;
// The ordered target list in overlay coordinates: the flyout (when still not empty),
// the found windows, then every monitor.
[[nodiscard]] std::vector<OverlayTarget> build_overlay_targets(const std::optional<NotedFlyout>& flyout,
                                                               std::span<const FoundWindow> windows,
                                                               std::span<const MonitorRecord> monitors, RECT desktop);
// Scans the top-level windows and builds the target list.
[[nodiscard]] std::vector<OverlayTarget> collect_overlay_targets(const std::optional<NotedFlyout>& flyout,
                                                                 std::span<const MonitorRecord> monitors, RECT desktop);

}  // namespace qc
