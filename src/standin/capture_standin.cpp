#include "standin/capture_standin.h"

#include "gdi.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

namespace qc {
namespace {

using Clock = std::chrono::steady_clock;

struct ScriptState {
    std::mutex lock;
    std::vector<StandinItemScript> in_order;
    StandinItemScript rest;
    std::size_t next = 0;
    StandinStats stats;
};

ScriptState& script_state() {
    static ScriptState s;
    return s;
}

StandinItemScript take_script() {
    auto& s = script_state();
    std::lock_guard g(s.lock);
    ++s.stats.items_created;
    return s.next < s.in_order.size() ? s.in_order[s.next++] : s.rest;
}

void count(int StandinStats::* field, int delta) {
    auto& s = script_state();
    std::lock_guard g(s.lock);
    s.stats.*field += delta;
}

// Classes of the program's pills; under Wine SetWindowDisplayAffinity fails, so the
// affinity alone cannot tell them.
constexpr std::array<std::wstring_view, 3> EXCLUDED_CLASSES = {L"quillcast_delaypill", L"quillcast_scrollpill",
                                                               L"quillcast_recui"};

struct ExcludedScan {
    RECT rect;
    std::vector<HWND> found;
};

BOOL CALLBACK find_excluded(HWND window, LPARAM param) {
    auto* scan = reinterpret_cast<ExcludedScan*>(param);
    if (!IsWindowVisible(window) || !is_capture_excluded_window(window)) return TRUE;
    RECT r{}, overlap{};
    if (GetWindowRect(window, &r) && IntersectRect(&overlap, &r, &scan->rect)) scan->found.push_back(window);
    return TRUE;
}

// The screen rectangle an item shows now, or empty for a window that cannot show.
RECT item_rect(HMONITOR monitor, HWND window) {
    RECT r{};
    if (window) {
        if (!IsWindow(window) || IsIconic(window) || !GetWindowRect(window, &r)) return RECT{};
        return r;
    }
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (GetMonitorInfoW(monitor, &info)) r = info.rcMonitor;
    return r;
}

class StandinFrame final : public CaptureFrame {
public:
    StandinFrame(ComPtr<ID3D11Texture2D> texture, CaptureSize content, HRESULT texture_error)
        : texture_(std::move(texture)), content_(content), texture_error_(texture_error) {}
    Result<ComPtr<ID3D11Texture2D>> texture() override {
        if (FAILED(texture_error_)) return fail_hr(texture_error_, "frame texture");
        return texture_;
    }
    Result<CaptureSize> content_size() override { return content_; }

private:
    ComPtr<ID3D11Texture2D> texture_;
    CaptureSize content_;
    HRESULT texture_error_;
};

class StandinSession final : public CaptureSession {
public:
    StandinSession(CaptureDevicePair device, CaptureSize pool, HMONITOR monitor, HWND window, StandinItemScript script)
        : device_(std::move(device)), pool_(pool), monitor_(monitor), window_(window), script_(std::move(script)),
          next_due_(Clock::now()) {
        count(&StandinStats::sessions_open, 1);
    }
    ~StandinSession() override { close(); }

    Result<CaptureFramePtr> try_next_frame() override {
        if (closed_) return fail("capture session closed");
        if (FAILED(script_.poll_error)) return fail_hr(script_.poll_error, "TryGetNextFrame");
        if (script_.frames >= 0 && delivered_ >= script_.frames) return CaptureFramePtr{};
        auto now = Clock::now();
        if (now < next_due_) return CaptureFramePtr{};
        next_due_ = now + script_.frame_interval;
        ++delivered_;
        auto pixels = QC_TRY(frame_pixels());
        D3D11_TEXTURE2D_DESC desc{};
        desc.Width = static_cast<UINT>(pool_.width);
        desc.Height = static_cast<UINT>(pool_.height);
        desc.MipLevels = 1;
        desc.ArraySize = 1;
        desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
        desc.SampleDesc.Count = 1;
        desc.Usage = D3D11_USAGE_DEFAULT;
        desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
        D3D11_SUBRESOURCE_DATA data{pixels.data(), static_cast<UINT>(pool_.width) * 4, 0};
        ComPtr<ID3D11Texture2D> texture;
        QC_HR(device_.device->CreateTexture2D(&desc, &data, texture.put()), "stand-in frame texture");
        count(&StandinStats::frames_delivered, 1);
        CaptureSize content = script_.content_size.value_or(pool_);
        const HRESULT texture_error = delivered_ >= script_.texture_error_from ? script_.texture_error : S_OK;
        return CaptureFramePtr(std::make_unique<StandinFrame>(std::move(texture), content, texture_error));
    }

    void close() noexcept override {
        if (closed_) return;
        closed_ = true;
        count(&StandinStats::sessions_open, -1);
    }

private:
    // Pool-sized BGRA pixels: the item's current screen rectangle, from its top-left.
    Result<std::vector<std::uint8_t>> frame_pixels() {
        const std::size_t w = static_cast<std::size_t>(pool_.width), h = static_cast<std::size_t>(pool_.height);
        std::vector<std::uint8_t> out(w * h * 4, 0);
        if (script_.synthetic) {
            for (std::size_t i = 0; i < w * h; ++i) {
                out[i * 4 + 0] = static_cast<std::uint8_t>(delivered_);
                out[i * 4 + 1] = 0x40;
                out[i * 4 + 2] = 0x80;
                out[i * 4 + 3] = 0xFF;
            }
            return out;
        }
        RECT r = item_rect(monitor_, window_);
        RECT grab{r.left, r.top, r.left + pool_.width, r.top + pool_.height};
        auto pixels = QC_TRY(grab_screen_bgra(grab));
        return pixels;
    }

    CaptureDevicePair device_;
    CaptureSize pool_;
    HMONITOR monitor_;
    HWND window_;
    StandinItemScript script_;
    Clock::time_point next_due_;
    int delivered_ = 0;
    bool closed_ = false;
};

class StandinItem final : public CaptureItem {
public:
    StandinItem(HMONITOR monitor, HWND window) : monitor_(monitor), window_(window), script_(take_script()) {}

    Result<CaptureSize> size() override {
        if (script_.item_size) return *script_.item_size;
        RECT r = item_rect(monitor_, window_);
        return CaptureSize{r.right - r.left, r.bottom - r.top};
    }

    Result<std::unique_ptr<CaptureSession>> start(const CaptureDevicePair& device, CaptureSize pool, bool) override {
        if (pool.width < 1 || pool.height < 1)
            return fail_hr(E_INVALIDARG, capture_text("create frame pool (%dx%d)", pool.width, pool.height));
        return std::unique_ptr<CaptureSession>(
            std::make_unique<StandinSession>(device, pool, monitor_, window_, script_));
    }

private:
    HMONITOR monitor_;
    HWND window_;
    StandinItemScript script_;
};

class StandinBackend final : public CaptureBackend {
public:
    Status prepare_thread(const CaptureDevicePair&) override { return {}; }
    Result<CaptureItemPtr> item_for_monitor(HMONITOR monitor) override {
        MONITORINFO info{};
        info.cbSize = sizeof info;
        if (!GetMonitorInfoW(monitor, &info)) return fail_hr(E_INVALIDARG, "capture item for monitor");
        return CaptureItemPtr(std::make_unique<StandinItem>(monitor, nullptr));
    }
    Result<CaptureItemPtr> item_for_window(HWND window) override {
        if (!IsWindow(window)) return fail_hr(E_INVALIDARG, "capture item for window");
        return CaptureItemPtr(std::make_unique<StandinItem>(nullptr, window));
    }
    void forget_thread_device() noexcept override {}
};

}  // namespace

void set_capture_standin_script(std::vector<StandinItemScript> in_order, StandinItemScript rest) {
    auto& s = script_state();
    std::lock_guard g(s.lock);
    s.in_order = std::move(in_order);
    s.rest = rest;
    s.next = 0;
}

void clear_capture_standin_script() { set_capture_standin_script({}, {}); }

StandinStats capture_standin_stats() {
    auto& s = script_state();
    std::lock_guard g(s.lock);
    return s.stats;
}

CaptureBackend& capture_standin_backend() {
    static StandinBackend backend;
    return backend;
}

bool is_capture_excluded_window(HWND window) {
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    if (pid != GetCurrentProcessId()) return false;
    DWORD affinity = 0;
    if (GetWindowDisplayAffinity(window, &affinity) && affinity == WDA_EXCLUDEFROMCAPTURE) return true;
    wchar_t cls[64] = {};
    int n = GetClassNameW(window, cls, 64);
    std::wstring_view name(cls, n > 0 ? static_cast<std::size_t>(n) : 0);
    return std::find(EXCLUDED_CLASSES.begin(), EXCLUDED_CLASSES.end(), name) != EXCLUDED_CLASSES.end();
}

Result<std::vector<std::uint8_t>> grab_screen_bgra(RECT rect) {
    const int w = rect.right - rect.left, h = rect.bottom - rect.top;
    if (w < 1 || h < 1) return fail(capture_text("empty grab rectangle (%dx%d)", w, h));

    ExcludedScan scan{rect, {}};
    EnumWindows(find_excluded, reinterpret_cast<LPARAM>(&scan));
    constexpr UINT quiet = SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOOWNERZORDER;
    for (HWND excluded : scan.found) SetWindowPos(excluded, nullptr, 0, 0, 0, 0, quiet | SWP_HIDEWINDOW);
    ScopeExit show_again([&] {
        for (HWND excluded : scan.found) SetWindowPos(excluded, nullptr, 0, 0, 0, 0, quiet | SWP_SHOWWINDOW);
    });
    if (!scan.found.empty()) {
        // What lay under the hidden windows repaints asynchronously (other processes too).
        RedrawWindow(nullptr, &rect, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
        GdiFlush();
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }

    HDC screen = GetDC(nullptr);
    if (!screen) return fail_last("screen DC");
    ScopeExit release_screen([&] { ReleaseDC(nullptr, screen); });
    HDC mem = CreateCompatibleDC(screen);
    if (!mem) return fail_last("memory DC");
    ScopeExit delete_mem([&] { DeleteDC(mem); });
    BITMAPINFO bmi = top_down_dib_info(w, h);
    void* bits = nullptr;
    HBITMAP dib = CreateDIBSection(mem, &bmi, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!dib || !bits) return fail_last("grab bitmap");
    ScopeExit delete_dib([&] { DeleteObject(dib); });
    HGDIOBJ old = SelectObject(mem, dib);
    BOOL copied = BitBlt(mem, 0, 0, w, h, screen, rect.left, rect.top, SRCCOPY | CAPTUREBLT);
    GdiFlush();
    SelectObject(mem, old);
    if (!copied) return fail_last("BitBlt from the screen");
    std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4);
    std::memcpy(out.data(), bits, out.size());
    // GDI leaves alpha at 0; a screen grab is opaque.
    for (std::size_t i = 3; i < out.size(); i += 4) out[i] = 0xFF;
    return out;
}

}  // namespace qc
