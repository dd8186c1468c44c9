// What a frame source gives the capture code: items, sessions and frames on a Direct3D 11
// device. Windows.Graphics.Capture and the GDI stand-in both implement it; capture.cpp
// chooses between them.
#pragma once

#include "com.h"
#include "error.h"

#include <d3d11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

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
    // Makes the frame pool again at `size` (same device, format and 2 buffers), as a
    // capture whose content changed size needs: the pool keeps the size it was made
    // with, so frames of a window that grew are cut and those of one that shrank keep
    // a stale margin. Frames polled afterwards have the new size.
    virtual Status recreate_pool(CaptureSize size) {
        (void)size;
        return fail("this capture session cannot recreate its frame pool");
    }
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

// printf-style text for the capture modules' messages (no <format> in this toolchain).
[[nodiscard]] std::string capture_text(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));

}  // namespace qc
