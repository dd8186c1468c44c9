// A frame source for the capture seam that grabs the screen with GDI, for systems
// without Windows.Graphics.Capture (Wine). Chosen only explicitly: QUILLCAST_CAPTURE_STANDIN
// or select_capture_standin(true). Tests script its faults.
#pragma once

#include "capture_backend.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace qc {

// How one stand-in item behaves. The defaults model a healthy capture.
struct StandinItemScript {
    int frames = -1;  // frames delivered in all; -1 no limit, 0 none ever
    std::chrono::milliseconds frame_interval{10};  // the first frame is ready at start, later ones this far apart
    std::optional<CaptureSize> item_size;     // size the item reports instead of its rectangle's
    std::optional<CaptureSize> content_size;  // content size frames report instead of the pool size
    int content_size_from = 1;                // ... from this delivered frame on (1: every frame)
    HRESULT poll_error = S_OK;                // when set, every poll fails with it
    HRESULT texture_error = S_OK;             // when set, reading a frame's texture fails with it
    int texture_error_from = 1;               // ... from this delivered frame on (1: every frame)
    // Each poll that brings a frame takes this long first, as on a starved machine.
    std::chrono::milliseconds slow_poll{0};
    // Solid frames instead of a screen grab: frame k (from 1) is B = k, G = 0x40, R = 0x80, A = 255.
    bool synthetic = false;
    // All-black frames (alpha 255) whatever the screen shows, as a capture that lost the
    // window's pixels gives them.
    bool blank = false;
};

// Items made from now on take these scripts in order of creation; later ones take `rest`.
void set_capture_standin_script(std::vector<StandinItemScript> in_order, StandinItemScript rest = {});
void clear_capture_standin_script();

struct StandinStats {
    int items_created = 0;
    int frames_delivered = 0;
    int sessions_open = 0;  // started and not yet closed
    int pools_recreated = 0;
    CaptureSize last_recreated_pool;
};
[[nodiscard]] StandinStats capture_standin_stats();

[[nodiscard]] CaptureBackend& capture_standin_backend();

// The program's own windows that must not show in a capture: the pills, and any window
// asking for WDA_EXCLUDEFROMCAPTURE.
[[nodiscard]] bool is_capture_excluded_window(HWND window);
// GDI copy of a screen rectangle as B, G, R, A rows with alpha 255; excluded windows
// are hidden meanwhile. Parts outside the screen are black.
[[nodiscard]] Result<std::vector<std::uint8_t>> grab_screen_bgra(RECT rect);

}  // namespace qc
