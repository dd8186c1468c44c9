// Turns monitors and top-level windows into RgbaImages through Windows.Graphics.Capture
// on a Direct3D 11 device. Everything blocks on the caller's thread; nothing here makes
// windows or threads.
#pragma once

#include "capture_backend.h"
#include "error.h"
#include "handle.h"
#include "image.h"

#include <d3d11.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qc {

// Environment variable that selects the stand-in frame source (any non-empty value but "0").
inline constexpr const char* CAPTURE_STANDIN_ENV = "QUILLCAST_CAPTURE_STANDIN";
// Environment variable that switches the timing lines on (any value, even empty).
inline constexpr const char* CAPTURE_TIMING_ENV = "QUILLCAST_CAPTURE_TIMING";
// Whether the developer's timing lines go to standard error; the user never sees them.
[[nodiscard]] bool capture_timing_enabled();

// The backend in use on this process: the stand-in when selected, else Windows.Graphics.Capture.
[[nodiscard]] CaptureBackend& capture_backend();
// Selects the stand-in (or the real engine) from now on, overriding the environment.
void select_capture_standin(bool on) noexcept;
[[nodiscard]] bool capture_standin_selected() noexcept;

// Hardware device with BGRA support, else WARP.
[[nodiscard]] Result<CaptureDevicePair> create_capture_device();
// This thread's cached pair (new references), made on first use; re-made after a device loss.
// The first thread to ask after start_capture_device_early takes the pair made there,
// waiting for it when it is not ready yet.
[[nodiscard]] Result<CaptureDevicePair> shared_capture_device();
// Whether this thread holds its pair already; makes none.
[[nodiscard]] bool thread_has_capture_device() noexcept;
// Starts making a pair on a thread of its own (a Direct3D device takes a while to make),
// with `make` in place of create_capture_device when given. Nothing happens while an
// earlier one is still waiting to be taken.
void start_capture_device_early(std::function<Result<CaptureDevicePair>()> make = {});
// Waits up to `timeout` for an early pair still being made; true when none is.
bool wait_for_early_capture_device(std::chrono::milliseconds timeout);

// One image per item, in order; every session starts before any frame is awaited.
// An empty list gives an empty list without touching a device.
[[nodiscard]] Result<std::vector<RgbaImage>> capture_items(std::vector<CaptureItemPtr> items);
[[nodiscard]] Result<RgbaImage> capture_single_item(CaptureItemPtr item);
[[nodiscard]] Result<RgbaImage> capture_monitor(HMONITOR monitor);
// The monitor's frame of which only `part` (pixels of the frame) is read: the rest may be
// left unfilled.
[[nodiscard]] Result<RgbaImage> capture_monitor_part(HMONITOR monitor, const RECT& part);
[[nodiscard]] Result<RgbaImage> capture_window_live(HWND window);
// Live, or on failure a crop of the window's monitor. A capture that comes back all black
// while the window shows colour on the screen counts as failed: "the window's capture came
// back all black, but the window is not black on screen".
[[nodiscard]] Result<RgbaImage> capture_window(HWND window);

// Read-back textures made so far by this process: a thread keeps its last one while its
// device and the frames' size stay the same.
[[nodiscard]] std::uint64_t capture_staging_textures_made() noexcept;

// Size of a read-back image: the texture's, cut to the content size, each at least 1.
[[nodiscard]] CaptureSize readback_size(std::uint32_t texture_width, std::uint32_t texture_height,
                                        CaptureSize content) noexcept;
// Copies `size` from `pitch`-spaced BGRA rows into a tight buffer (no channel swap).
[[nodiscard]] RgbaImage copy_mapped_rows(const std::uint8_t* mapped, std::uint32_t pitch, CaptureSize size);
// B, G, R, A to R, G, B, A in place, in one pass.
void swap_red_blue(RgbaImage& image) noexcept;
// The window-fallback crop: window rectangle relative to the monitor's, cut to the image.
// Fails with "window bounds are outside the monitor capture".
[[nodiscard]] Result<RgbaImage> crop_window_from_monitor(const RgbaImage& monitor_image, const RECT& monitor_rect,
                                                         const RECT& window_rect);
// A duration as the timing lines print it ("12.3ms").
[[nodiscard]] std::string format_capture_duration(double seconds);

}  // namespace qc
