/*
 * Captures the monitors into one still picture, turns it into a bright and a dimmed GDI bitmap,
 * and lists the rectangles an overlay can target. Monitor records supply the desktop's bounding
 * rectangle, whose top left corner is the origin for both the composed picture and the target
 * rectangles. An open shell flyout can be noted beforehand, so that it stays a target after it is
 * dismissed. Finished bitmap pairs may be handed back to a cache guarded by a mutex, from which
 * the next build of the same size takes them.
 */
#include "freeze.h"

#include "capture.h"
#include "diag.h"
#include "gdi.h"
#include "pool.h"
#include "window.h"

#include <dwmapi.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

namespace qc {

// The LPARAM carries the caller's vector. A monitor whose details cannot be read is left out, and
// TRUE is returned regardless so that the enumeration goes on to the next one.
BOOL CALLBACK collect_monitor(HMONITOR monitor, HDC, LPRECT, LPARAM list) {
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (GetMonitorInfoW(monitor, &info))
        reinterpret_cast<std::vector<MonitorRecord>*>(list)->push_back({info.rcMonitor, monitor});
    return TRUE;
}

std::vector<MonitorRecord> enumerate_monitors() {
    std::vector<MonitorRecord> list;
    EnumDisplayMonitors(nullptr, nullptr, collect_monitor, reinterpret_cast<LPARAM>(&list));
    return list;
}

// The smallest rectangle around all monitors, in screen coordinates, which are negative left of or
// above the primary monitor. Monitors spanning -1920 to 0 and 0 to 2560 give left -1920 and right
// 2560, a width of 4480. No monitors give an all-zero rectangle.
RECT virtual_desktop(std::span<const MonitorRecord> monitors) noexcept {
    if (monitors.empty()) return RECT{};
    RECT d = monitors.front().rect;
    for (const auto& m : monitors) {
        d.left = std::min(d.left, m.rect.left);
        d.top = std::min(d.top, m.rect.top);
        d.right = std::max(d.right, m.rect.right);
        d.bottom = std::max(d.bottom, m.rect.bottom);
    }
    return d;
}

GetWindowBandFn resolve_get_window_band() noexcept {
    // GET_WINDOW_BAND: looked up once per process.
    static const GetWindowBandFn GET_WINDOW_BAND = [] {
        // user32 may lack this export, so it is looked up by name rather than linked; callers must
        // expect a null pointer.
        HMODULE user32 = GetModuleHandleA("user32.dll");
        return user32 ? reinterpret_cast<GetWindowBandFn>(reinterpret_cast<void*>(GetProcAddress(user32, "GetWindowBand")))
                      : nullptr;
    }();
    return GET_WINDOW_BAND;
}

// Notes the foreground window only when it is visible, its band is above 3 and its rectangle is
// not empty. Without the band function nothing is noted. The rectangle is copied now because the
// window may be gone by the time targets are built.
std::optional<NotedFlyout> check_shell_flyout(GetWindowBandFn get_band) {
    HWND fg = GetForegroundWindow();
    if (!fg || !IsWindowVisible(fg)) return std::nullopt;
    if (!get_band) return std::nullopt;
    DWORD band = 0;
    if (!get_band(fg, &band) || band <= 3) return std::nullopt;
    RECT r{};
    if (!GetWindowRect(fg, &r) || r.right <= r.left || r.bottom <= r.top) return std::nullopt;
    return NotedFlyout{fg, r};
}

// Sends Escape and waits, blocking the calling thread, until another window takes the foreground.
// If the flyout has already lost the foreground, no key is sent, since it would reach some other
// window, and the result is true. freeze_start serves only the logged elapsed time.
bool dismiss_shell_flyout(const NotedFlyout& flyout, std::chrono::steady_clock::time_point freeze_start) {
    using Clock = std::chrono::steady_clock;
    bool ok = true;
    if (GetForegroundWindow() == flyout.hwnd) {
        INPUT keys[2]{};
        keys[0].type = INPUT_KEYBOARD;
        keys[0].ki.wVk = VK_ESCAPE;
        keys[1] = keys[0];
        keys[1].ki.dwFlags = KEYEVENTF_KEYUP;
        SendInput(2, keys, sizeof(INPUT));
        const auto sent = Clock::now();
        for (;;) {
            HWND fg = GetForegroundWindow();
            // The foreground can be null briefly while activation moves between windows, so null
            // does not count as dismissed.
            if (fg && fg != flyout.hwnd) break;
            // The limit is checked before each 8 ms sleep, so a flyout that ignores the key delays
            // the caller by little more than 600 ms.
            if (Clock::now() - sent >= std::chrono::milliseconds(600)) {
                ok = false;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(8));
        }
    }
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - freeze_start).count();
    diag_log(capture_text("overlay dismissed shell flyout ok=%s elapsed_ms=%lld", ok ? "true" : "false",
                          static_cast<long long>(elapsed)));
    return ok;
}

// Copies each capture to its monitor's place on one canvas. images[i] must belong to monitors[i];
// surplus entries on either side are ignored, and a capture that fails a check leaves its area of
// the canvas untouched.
RgbaImage compose_frozen_desktop(std::span<const MonitorRecord> monitors, std::span<const RgbaImage> images,
                                 RECT desktop) {
    const auto width = static_cast<std::uint32_t>(std::max<LONG>(0, desktop.right - desktop.left));
    const auto height = static_cast<std::uint32_t>(std::max<LONG>(0, desktop.bottom - desktop.top));
    RgbaImage canvas(width, height);
    const std::size_t n = std::min(monitors.size(), images.size());
    for (std::size_t i = 0; i < n; ++i) {
        const RgbaImage& img = images[i];
        // Offsets are relative to the desktop's corner: with desktop.left at -1920, a monitor at
        // -1920 lands at x 0 and one at 0 lands at x 1920. The 64-bit type keeps the sums below
        // from wrapping.
        const std::int64_t x = std::int64_t(monitors[i].rect.left) - desktop.left;
        const std::int64_t y = std::int64_t(monitors[i].rect.top) - desktop.top;
        // All or nothing: a capture that does not fit its place is not the monitor's picture.
        if (x < 0 || y < 0 || x + img.width > width || y + img.height > height) continue;
        // A pixel buffer shorter than its stated size would make the row copies read past its end.
        if (img.pixels.size() < std::size_t(img.width) * img.height * 4) continue;
        for (std::uint32_t row = 0; row < img.height; ++row)
            std::memcpy(canvas.at(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y) + row), img.row(row),
                        img.stride());
    }
    return canvas;
}

// Takes the monitors in one capture_items call when batch is set, otherwise one after another. One
// failed capture fails the whole freeze, with a context that tells which way was used.
Result<RgbaImage> freeze_monitors(std::span<const MonitorRecord> monitors, RECT desktop, bool batch) {
    std::vector<RgbaImage> images;
    if (batch) {
        // The lambda catches the early return of QC_TRY, so a failure to create an item gets the
        // same context as a failed capture.
        auto captured = [&]() -> Result<std::vector<RgbaImage>> {
            std::vector<CaptureItemPtr> items;
            items.reserve(monitors.size());
            // Items follow the order of monitors because compose_frozen_desktop pairs pictures
            // with monitors by index.
            for (const auto& m : monitors) items.push_back(QC_TRY(capture_backend().item_for_monitor(m.monitor)));
            return capture_items(std::move(items));
        }();
        if (!captured) return fail(std::move(captured.error()).context("freeze monitors"));
        images = std::move(*captured);
    } else {
        for (const auto& m : monitors) {
            auto image = capture_monitor(m.monitor);
            if (!image) return fail(std::move(image.error()).context("freeze monitors sequentially"));
            images.push_back(std::move(*image));
        }
    }
    return compose_frozen_desktop(monitors, images, desktop);
}

Backdrop& Backdrop::operator=(Backdrop&& o) noexcept {
    // Without this check, assigning a backdrop to itself would release the very bitmap it should
    // keep.
    if (this != &o) {
        reset();
        bitmap_ = std::move(o.bitmap_);
        dc_ = std::move(o.dc_);
        // The pixel pointer moves along with the bitmap that owns its memory. The source ends up
        // with no pointer and a zero size, so it cannot pass for a usable backdrop.
        bits_ = std::exchange(o.bits_, nullptr);
        width_ = std::exchange(o.width_, 0);
        height_ = std::exchange(o.height_, 0);
    }
    return *this;
}

void Backdrop::reset() noexcept {
    // The DC goes first so that the bitmap is no longer selected when it is deleted.
    dc_.reset();
    bitmap_.reset();
    // The pixels belong to the DIB section and go with it, so the old pointer would dangle.
    bits_ = nullptr;
}

// Maps each channel value to 42 percent of itself, fraction dropped: 10 gives 4.2 and is stored as
// 4, 255 gives 107.1 and is stored as 107. A table spares the float arithmetic for each pixel.
DimmingTable dimming_table() noexcept {
    DimmingTable t{};
    for (int i = 0; i < 256; ++i) {
        float v = static_cast<float>(i) * 0.42f;
        t[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(std::min(255.0f, v));
    }
    return t;
}

// Makes a 32-bit bitmap whose pixels the CPU can write directly, and a memory DC with it selected
// so that GDI can draw from it. The returned Backdrop takes over both handles.
Backdrop create_backdrop_dib(HDC dc, int width, int height) {
    BITMAPINFO bmi = top_down_dib_info(width, height);
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(dc, &bmi, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!bitmap || !bits) internal_fault("CreateDIBSection");
    HDC mem = CreateCompatibleDC(dc);
    // Without a memory DC the pixels can still be written, but keep_overlay_backdrops will not
    // cache such a backdrop.
    if (mem) SelectObject(mem, bitmap);
    return Backdrop(mem, bitmap, static_cast<std::uint8_t*>(bits), width, height);
}

// Works on the pixel range from first up to but not including last, counted across the whole image
// despite the name. Calls with separate ranges touch separate bytes, so they can run in parallel
// without a lock.
void build_backdrop_rows(const std::uint8_t* source, std::uint8_t* dimmed, std::uint8_t* bright, std::size_t first,
                         std::size_t last, const DimmingTable& t) noexcept {
    for (std::size_t i = first; i < last; ++i) {
        const std::uint8_t* s = source + i * 4;
        std::uint8_t* d = dimmed + i * 4;
        std::uint8_t* b = bright + i * 4;
        // The source is RGBA and a DIB stores BGRA, so red and blue swap places. Source 255, 10,
        // 30 becomes 30, 10, 255 in bright and 12, 4, 107 in dimmed, both with alpha forced to
        // opaque.
        b[0] = s[2], b[1] = s[1], b[2] = s[0], b[3] = 0xFF;
        d[0] = t[s[2]], d[1] = t[s[1]], d[2] = t[s[0]], d[3] = 0xFF;
    }
}

namespace {

// The backdrops of the last overlay, kept for the next one: a desktop of the same size
// paints into them again instead of into two fresh DIB sections (whose pages the system
// would have to clear and fault in on every freeze).
struct BackdropCache {
    // Guards kept; hold it for every look at or change to the pair.
    std::mutex lock;
    OverlayBackdrops kept;
};

BackdropCache& backdrop_cache() {
    static auto* cache = new BackdropCache();  // GDI objects are not deleted while the process exits
    return *cache;
}

}  // namespace

// Takes ownership of a pair that is no longer displayed and offers it to the next build, replacing
// whatever was kept. A pair missing either DC is dropped instead, because build_overlay_backdrop
// reads a present DC as the sign of reuse.
void keep_overlay_backdrops(OverlayBackdrops backdrops) {
    if (!backdrops.dimmed.dc() || !backdrops.bright.dc()) return;
    BackdropCache& cache = backdrop_cache();
    std::lock_guard guard(cache.lock);
    cache.kept = std::move(backdrops);
}

// Paints the picture into a bright and a dimmed bitmap of its size, reusing the cached pair when
// both sizes match. The caller owns the result and can return it through keep_overlay_backdrops.
OverlayBackdrops build_overlay_backdrop(HDC dc, const RgbaImage& image) {
    OverlayBackdrops out;
    const int w = static_cast<int>(image.width), h = static_cast<int>(image.height);
    {
        // The pair is moved out of the cache under the lock, so two builds cannot paint into the
        // same bitmaps. The painting itself runs after the lock is released.
        BackdropCache& cache = backdrop_cache();
        std::lock_guard guard(cache.lock);
        OverlayBackdrops& kept = cache.kept;
        if (kept.dimmed.width() == w && kept.dimmed.height() == h && kept.bright.width() == w && kept.bright.height() == h)
            out = std::move(kept);
        kept = OverlayBackdrops{};  // another size: the old pair goes
    }
    const bool reused = out.dimmed.dc() != nullptr;
    if (!reused) {
        out.dimmed = create_backdrop_dib(dc, w, h);
        out.bright = create_backdrop_dib(dc, w, h);
    }
    const DimmingTable table = dimming_table();
    const std::size_t all = std::size_t(image.width) * image.height;
    // Never read more pixels than the buffer holds, even if the image claims a larger size.
    const std::size_t pixels = std::min(all, image.pixels.size() / 4);
    // Chunks of ~64K pixels: enough of them for the pool to balance, few enough to dispatch cheaply.
    constexpr std::size_t chunk = 1 << 16;
    // Rounds up so that a partial chunk is counted: 1920 x 1080 is 2,073,600 pixels, which makes
    // 32 chunks, the last with 41,984 pixels.
    const std::size_t chunks = (pixels + chunk - 1) / chunk;
    const std::uint8_t* src = image.pixels.data();
    std::uint8_t* dimmed = out.dimmed.bits();
    std::uint8_t* bright = out.bright.bits();
    // The lambda refers to locals of this function, so parallel_for must not return before the
    // last chunk is done.
    parallel_for(chunks, [&](std::size_t c) {
        build_backdrop_rows(src, dimmed, bright, c * chunk, std::min(pixels, (c + 1) * chunk), table);
    });
    // Otherwise a reused pair would still show the previous desktop in this part.
    if (reused && pixels < all) {
        // What a fresh DIB section holds where the image has no pixels.
        std::memset(dimmed + pixels * 4, 0, (all - pixels) * 4);
        std::memset(bright + pixels * 4, 0, (all - pixels) * 4);
    }
    // GDI may queue a thread's drawing calls; this completes the calling thread's pending ones
    // before the bitmaps are handed on.
    GdiFlush();
    return out;
}

// Decides from plain values, without asking the system. Of this process's own windows only three
// classes become targets, whatever their title. The desktop's windows are skipped, taskbars are
// targets without a handle, and any other window needs a title.
WindowTargetKind classify_window_target(bool own_process, std::wstring_view cls, bool has_title) noexcept {
    if (own_process) {
        if (cls == L"quillcast_tweak" || cls == L"quillcast_settings" || cls == L"quillcast_picker")
            return WindowTargetKind::HandleLess;
        return WindowTargetKind::Skip;
    }
    if (cls == L"Progman" || cls == L"WorkerW") return WindowTargetKind::Skip;
    if (cls == L"Shell_TrayWnd" || cls == L"Shell_SecondaryTrayWnd") return WindowTargetKind::HandleLess;
    return has_title ? WindowTargetKind::WithHandle : WindowTargetKind::Skip;
}

// Gathers one top-level window into the scan, or passes over it. Each path returns TRUE, since
// FALSE would end the enumeration. Rectangles stay in screen coordinates here;
// build_overlay_targets shifts them later.
BOOL CALLBACK collect_window_target(HWND window, LPARAM param) {
    auto* scan = reinterpret_cast<WindowTargetScan*>(param);
    if (!IsWindowVisible(window) || IsIconic(window)) return TRUE;
    // Mouse input commonly passes through windows with this style, so they are no targets.
    if (GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_TRANSPARENT) return TRUE;
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    wchar_t cls[64] = {};
    int n = GetClassNameW(window, cls, 64);
    std::wstring_view name(cls, n > 0 ? static_cast<std::size_t>(n) : 0);
    const bool own = pid == scan->own_process;
    // The classification ignores the title of own windows, so they are not asked; within one
    // process the query would send the window a message.
    const bool has_title = !own && GetWindowTextLengthW(window) > 0;
    WindowTargetKind kind = classify_window_target(own, name, has_title);
    if (kind == WindowTargetKind::Skip) return TRUE;
    DWORD cloaked = 0;
    // A cloaked window, such as one on another virtual desktop, still passes IsWindowVisible
    // although nothing of it is on screen. If the query fails, the window is kept.
    if (SUCCEEDED(DwmGetWindowAttribute(window, DWMWA_CLOAKED, &cloaked, sizeof cloaked)) && cloaked) return TRUE;
    RECT r{};
    // DWM's bounds leave out the invisible resize borders that GetWindowRect includes, so the
    // target fits the visible frame.
    if (FAILED(DwmGetWindowAttribute(window, DWMWA_EXTENDED_FRAME_BOUNDS, &r, sizeof r))) {
        // Without DWM's frame bounds (Wine) the window rectangle is the best answer there is.
        if (!GetWindowRect(window, &r)) return TRUE;
    }
    const RECT& d = scan->desktop;
    // The comparisons are strict: a window that merely touches the desktop's edge shares no pixel
    // with it and is dropped.
    if (!(r.right > d.left && r.left < d.right && r.bottom > d.top && r.top < d.bottom)) return TRUE;
    const bool handle_less = kind == WindowTargetKind::HandleLess;
    scan->windows.push_back({r, window, handle_less, handle_less ? window_title(window) : std::string()});
    return TRUE;
}

// Shifts a screen rectangle to the desktop's origin and cuts it to the desktop's size. With left
// -1920 and width 4480, edges at -2000 and 100 become 0 and 2020. A rectangle wholly outside
// collapses to zero width or height. The desktop must not be inverted, as std::clamp needs its
// lower bound first.
RECT clamp_to_desktop(RECT r, RECT desktop) noexcept {
    const LONG w = desktop.right - desktop.left, h = desktop.bottom - desktop.top;
    auto cx = [&](LONG v) { return std::clamp<LONG>(v - desktop.left, 0, w); };
    auto cy = [&](LONG v) { return std::clamp<LONG>(v - desktop.top, 0, h); };
    return RECT{cx(r.left), cy(r.top), cx(r.right), cy(r.bottom)};
}

// Lists the flyout first, then the windows in the order given, then the monitors, which are
// flagged as such. All rectangles are relative to the desktop's corner.
std::vector<OverlayTarget> build_overlay_targets(const std::optional<NotedFlyout>& flyout,
                                                 std::span<const FoundWindow> windows,
                                                 std::span<const MonitorRecord> monitors, RECT desktop) {
    std::vector<OverlayTarget> targets;
    if (flyout) {
        RECT r = clamp_to_desktop(flyout->rect, desktop);
        // A flyout is not tested against the desktop when noted, so one lying outside is dropped
        // here; collect_window_target has already done that for windows.
        if (r.right > r.left && r.bottom > r.top) targets.push_back({std::nullopt, r});
    }
    for (const auto& w : windows) {
        OverlayTarget t{std::nullopt, clamp_to_desktop(w.rect, desktop)};
        // A target carries either a title or a window handle, not both.
        if (w.handle_less) t.title = w.title;
        else t.hwnd = w.hwnd;
        targets.push_back(t);
    }
    // Monitors are only shifted, not cut, because the desktop rectangle is expected to enclose
    // them all.
    for (const auto& m : monitors)
        targets.push_back({std::nullopt, RECT{m.rect.left - desktop.left, m.rect.top - desktop.top,
                                              m.rect.right - desktop.left, m.rect.bottom - desktop.top},
                           true});
    return targets;
}

std::vector<OverlayTarget> collect_overlay_targets(const std::optional<NotedFlyout>& flyout,
                                                   std::span<const MonitorRecord> monitors, RECT desktop) {
    WindowTargetScan scan{{}, desktop, GetCurrentProcessId()};
    // EnumWindows calls back before it returns, so the scan can live on the stack. It walks
    // top-level windows from front to back, and the targets keep that order.
    EnumWindows(collect_window_target, reinterpret_cast<LPARAM>(&scan));
    return build_overlay_targets(flyout, scan.windows, monitors, desktop);
}

}  // namespace qc
