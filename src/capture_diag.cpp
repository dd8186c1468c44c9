/*
 * Two developer diagnostics that report to standard error. One times freezing the monitors and
 * building the overlay layers from the frozen image. The other sends a window a synthetic
 * WM_DPICHANGED at twice its DPI and compares captures taken before and after. The probe depends
 * on its order: capture, double, wait, capture, restore, wait. PNG files and the verdict come
 * last, from images held in memory, so a file error cannot come between doubling and restoring.
 */
#include "capture_diag.h"

#include "console.h"
#include "capture.h"
#include "files.h"
#include "freeze.h"
#include "gdi.h"
#include "png.h"
#include "text.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <thread>

namespace qc {
namespace {

using SteadyClock = std::chrono::steady_clock;

double seconds_since(SteadyClock::time_point t) { return std::chrono::duration<double>(SteadyClock::now() - t).count(); }

// One line to standard error; a stream that cannot be written is ignored.
void diag_print(const char* fmt, ...) {
    // vsnprintf cuts longer lines to 1023 bytes plus the terminator.
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    write_stderr_line(buf);
}

Status save_png(const RgbaImage& image, const fs::path& path) {
    std::string bytes = QC_TRY(encode_png(image));
    return write_file(path, bytes);
}

Result<RECT> read_window_rect(HWND window) {
    RECT r{};
    if (!GetWindowRect(window, &r)) return fail_last("read window rectangle");
    return r;
}

// Waits at most 2000 ms and gives up on a hung window. The outcome is dropped, so the caller
// learns the effect by reading the window rectangle again.
void send_dpi_changed(HWND window, UINT dpi, const RECT& suggested) {
    DWORD_PTR ignored = 0;
    RECT rect = suggested;
    SendMessageTimeoutW(window, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&rect), SMTO_ABORTIFHUNG,
                        2000, &ignored);
}

}  // namespace

// Keeps at most 20 ASCII letters and digits, so a label cannot bring separators or dots into a
// path: "My App 2.0" gives "MyApp20". A label without such characters gives an empty stem.
std::string spike_file_stem(std::string_view label) {
    std::string stem;
    for (char c : label) {
        if (stem.size() >= 20) break;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) stem.push_back(c);
    }
    return stem;
}

// Compares widths before (b) and after (a) with 8 pixels of slack. For b = 800, 1592 or more
// counts as doubled, 809 to 1591 as partial, and 808 or less, shrinking included, as no change.
// The signed 64-bit sums keep 2 * b - 8 from wrapping.
std::string_view spike_verdict(std::uint32_t b, std::uint32_t a) {
    if (std::int64_t(a) >= 2 * std::int64_t(b) - 8)
        return "window doubled \u2014 check whether content is genuinely 2x-rendered or just relaid-out";
    if (std::int64_t(a) > std::int64_t(b) + 8) return "window grew but not 2x \u2014 partial honor";
    return "no size change \u2014 app ignored the synthetic DPICHANGED";
}

Status run_overlay_bench(bool batch) {
    const std::vector<MonitorRecord> monitors = enumerate_monitors();
    if (monitors.empty()) return fail("no monitors found");
    const RECT desktop = virtual_desktop(monitors);
    // The device is made before the clock starts: the benchmark times the freeze alone.
    (void)shared_capture_device();

    const auto start = SteadyClock::now();
    RgbaImage frozen = QC_TRY(freeze_monitors(monitors, desktop, batch));
    const double freeze = seconds_since(start);

    OverlayBackdrops backdrops = build_overlay_backdrop(ScreenDc(GetDC(nullptr)).get(), frozen);
    const double layers = seconds_since(start) - freeze;
    // Releasing the layers counts towards the total but not the layers figure, so the total can
    // exceed freeze plus layers.
    backdrops.dimmed.reset();
    backdrops.bright.reset();
    const double total = seconds_since(start);

    diag_print("overlay bench %s: %zu monitor(s), %ux%u, freeze %s, layers %s, total %s", batch ? "batched" : "sequential",
               monitors.size(), frozen.width, frozen.height, format_capture_duration(freeze).c_str(),
               format_capture_duration(layers).c_str(), format_capture_duration(total).c_str());
    return {};
}

Status spike_dpi(HWND window, std::string_view label_view) {
    const std::string label(label_view);
    const UINT dpi = GetDpiForWindow(window);
    const RECT before_rect = QC_TRY(read_window_rect(window));
    const LONG width = before_rect.right - before_rect.left, height = before_rect.bottom - before_rect.top;
    diag_print("spike[%s]: dpi=%u, window %ldx%ld at (%ld,%ld)", label.c_str(), dpi, width, height, before_rect.left,
               before_rect.top);

    RgbaImage before = QC_TRY(with_context(capture_window(window), "before capture"));
    diag_print("spike[%s]: before capture %ux%u", label.c_str(), before.width, before.height);

    // The top-left corner stays put while both sides double: 800x600 at (100,50) suggests
    // (100,50)-(1700,1250).
    send_dpi_changed(window, dpi * 2,
                     RECT{before_rect.left, before_rect.top, before_rect.left + 2 * width, before_rect.top + 2 * height});
    // Gives the window time to lay out and repaint before it is measured and captured again.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));

    const RECT after_rect = QC_TRY(read_window_rect(window));
    RgbaImage after = QC_TRY(with_context(capture_window(window), "after capture"));
    diag_print("spike[%s]: after DPICHANGED(%u) window %ldx%ld, capture %ux%u", label.c_str(), dpi * 2,
               after_rect.right - after_rect.left, after_rect.bottom - after_rect.top, after.width, after.height);

    // Restoring is only a request to the window, so the resulting size is read back and printed.
    send_dpi_changed(window, dpi, before_rect);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const RECT restored = QC_TRY(read_window_rect(window));
    diag_print("spike[%s]: restored to %ldx%ld", label.c_str(), restored.right - restored.left,
               restored.bottom - restored.top);

    wchar_t temp[MAX_PATH + 1] = {};
    const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    // GetTempPathW returns 0 on failure and the needed size when the buffer is too small.
    if (n == 0 || n > MAX_PATH) return fail(last_error("temporary folder"));
    const fs::path folder = fs::path(temp) / L"quillcast-spike";
    QC_CHECK(ensure_directory(folder));

    const std::string stem = spike_file_stem(label);
    const fs::path before_path = folder / to_wide(stem + "-before.png");
    const fs::path after_path = folder / to_wide(stem + "-after.png");
    QC_CHECK(save_png(before, before_path));
    QC_CHECK(save_png(after, after_path));
    diag_print("spike[%s]: saved %s and %s", label.c_str(), path_utf8(before_path).c_str(), path_utf8(after_path).c_str());

    // The verdict rests on the captured images' widths, not on the window rectangles or heights.
    diag_print("spike[%s]: verdict: %s", label.c_str(), std::string(spike_verdict(before.width, after.width)).c_str());
    return {};
}

}  // namespace qc
