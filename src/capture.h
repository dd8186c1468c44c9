// Turns monitors and top-level windows into RgbaImages through Windows.Graphics.Capture
// on a Direct3D 11 device. Everything blocks on the caller's thread; nothing here makes
// windows or threads.
#pragma once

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

// A Direct3D 11 device and its immediate context, made and released together.
struct CaptureDevicePair {
    ComPtr<ID3D11Device> device;
    ComPtr<ID3D11DeviceContext> context;
};

struct CaptureSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
    friend bool operator==(const CaptureSize&, const CaptureSize&) = default;
};

// One delivered frame. Its texture (B8G8R8A8, on the capture device) and the size of
// the content inside it (a window that shrank leaves a smaller content size) are read
// only when the frame is used.
class CaptureFrame {
public:
    virtual ~CaptureFrame() = default;
    virtual Result<ComPtr<ID3D11Texture2D>> texture() = 0;
    virtual Result<CaptureSize> content_size() = 0;
    // The real clock's reading (real_clock) when the frame's pixels were taken, when known.
    virtual std::optional<std::int64_t> captured_at() { return std::nullopt; }
};
using CaptureFramePtr = std::unique_ptr<CaptureFrame>;

// A running capture of one item: its frame pool (2 buffers) and its session.
class CaptureSession {
public:
    virtual ~CaptureSession() = default;
    // Polls once: a frame when one is ready, null when none is; an error when the poll failed.
    virtual Result<CaptureFramePtr> try_next_frame() = 0;
    // The caller reads only this part of each frame (pixels of the frame); a backend may
    // leave the rest of its frames unfilled.
    virtual void read_only(const RECT& part) noexcept { (void)part; }
    // Closes the session and then its frame pool, ignoring failures. Safe to call twice.
    virtual void close() noexcept = 0;
};

// Something to capture: a monitor or a top-level window.
class CaptureItem {
public:
    virtual ~CaptureItem() = default;
    virtual Result<CaptureSize> size() = 0;
    // Frame pool of B8G8R8A8, 2 buffers and `pool_size` on this thread's device, a session
    // with the capture border off and the cursor shown only when asked (recordings show
    // it, screenshots do not; failures of both settings are ignored), started.
    virtual Result<std::unique_ptr<CaptureSession>> start(const CaptureDevicePair& device, CaptureSize pool_size,
                                                          bool with_cursor = false) = 0;
};
using CaptureItemPtr = std::unique_ptr<CaptureItem>;

// Where capture items come from: Windows.Graphics.Capture, or the GDI stand-in when it
// was selected explicitly (see capture_standin_selected).
class CaptureBackend {
public:
    virtual ~CaptureBackend() = default;
    // Readies whatever per-thread object the backend needs on top of the device pair.
    virtual Status prepare_thread(const CaptureDevicePair& device) = 0;
    virtual Result<CaptureItemPtr> item_for_monitor(HMONITOR monitor) = 0;
    virtual Result<CaptureItemPtr> item_for_window(HWND window) = 0;
    // Drops per-thread objects made on a device that is gone.
    virtual void forget_thread_device() noexcept = 0;
};

// Environment variable that selects the stand-in frame source (any non-empty value but "0").
inline constexpr const char* CAPTURE_STANDIN_ENV = "QUILLCAST_CAPTURE_STANDIN";
// Environment variable that switches the timing lines on (any value, even empty).
inline constexpr const char* CAPTURE_TIMING_ENV = "QUILLCAST_CAPTURE_TIMING";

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
[[nodiscard]] Result<RgbaImage> capture_window_live(HWND window);
// Live, or on failure a crop of the window's monitor.
[[nodiscard]] Result<RgbaImage> capture_window(HWND window);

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
// printf-style text for the capture modules' messages (no <format> in this toolchain).
[[nodiscard]] std::string capture_text(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));
// A duration as the timing lines print it ("12.3ms").
[[nodiscard]] std::string format_capture_duration(double seconds);

}  // namespace qc
