#include "standin/capture_standin.h"

#include "clock.h"
#include "com.h"
#include "gdi.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

namespace qc {
namespace {

using SteadyClock = std::chrono::steady_clock;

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

RECT virtual_screen() {
    const int x = GetSystemMetrics(SM_XVIRTUALSCREEN), y = GetSystemMetrics(SM_YVIRTUALSCREEN);
    return RECT{x, y, x + GetSystemMetrics(SM_CXVIRTUALSCREEN), y + GetSystemMetrics(SM_CYVIRTUALSCREEN)};
}

// The screen rectangle an item shows now, or empty for a window that cannot show. A
// window gives only its part on the screen, as a screen grab cannot see past it; a
// maximised one gives its monitor's work area, which is all Windows shows of it (its
// frame hangs over the edges, onto a neighbouring monitor too).
RECT item_rect(HMONITOR monitor, HWND window) {
    RECT r{};
    if (window) {
        if (!IsWindow(window) || IsIconic(window) || !GetWindowRect(window, &r)) return RECT{};
        const RECT screen = virtual_screen();
        RECT shown{};
        if (!IntersectRect(&shown, &r, &screen)) return RECT{};
        MONITORINFO info{};
        info.cbSize = sizeof info;
        if (IsZoomed(window) && GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &info) &&
            !IntersectRect(&shown, &shown, &info.rcWork))
            return RECT{};
        return shown;
    }
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (GetMonitorInfoW(monitor, &info)) r = info.rcMonitor;
    return r;
}

// GDI copies of screen rectangles into a bitmap kept between grabs (a fresh one per
// frame costs its page faults every time).
class ScreenGrabber {
public:
    // B, G, R, A rows (alpha 255) of `rect`, `pitch()` bytes apart, valid until the next grab.
    Result<const std::uint8_t*> grab(RECT rect) {
        const int w = rect.right - rect.left, h = rect.bottom - rect.top;
        if (w < 1 || h < 1) return fail(capture_text("empty grab rectangle (%dx%d)", w, h));
        HiddenExcluded hidden(rect);
        QC_CHECK(copy(rect));
        return static_cast<const std::uint8_t*>(bits_);
    }
    [[nodiscard]] std::uint32_t pitch() const noexcept { return std::uint32_t(width_) * 4; }

private:
    // The program's own excluded windows over a rectangle, hidden while this lives; once
    // they are hidden, it waits until what lay under them has been painted again.
    class HiddenExcluded {
    public:
        explicit HiddenExcluded(RECT rect) : scan_{rect, {}} {
            EnumWindows(find_excluded, reinterpret_cast<LPARAM>(&scan_));
            if (scan_.found.empty()) return;
            std::vector<std::pair<RECT, std::vector<std::uint8_t>>> covered;
            for (HWND w : scan_.found) {
                RECT r{}, part{};
                if (!GetWindowRect(w, &r) || !IntersectRect(&part, &r, &rect)) continue;
                covered.emplace_back(part, snapshot(part));
            }
            for (HWND w : scan_.found) SetWindowPos(w, nullptr, 0, 0, 0, 0, kQuiet | SWP_HIDEWINDOW);
            // What lay under them repaints asynchronously (other processes too): wait
            // until each covered part shows something else than the window did and has
            // stopped changing.
            RedrawWindow(nullptr, &rect, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
            std::vector<std::vector<std::uint8_t>> last(covered.size());
            while (std::chrono::steady_clock::now() < until) {
                bool settled = true;
                for (std::size_t k = 0; k < covered.size(); ++k) {
                    std::vector<std::uint8_t> now = snapshot(covered[k].first);
                    if (now == covered[k].second || now != last[k]) settled = false;
                    last[k] = std::move(now);
                }
                if (settled) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
        }
        ~HiddenExcluded() {
            for (HWND w : scan_.found) {
                SetWindowPos(w, nullptr, 0, 0, 0, 0, kQuiet | SWP_SHOWWINDOW);
                // Shown again, a window shows what lay under it until it paints; the next
                // grab would take that for the window and wait its whole time-out for it to
                // change. This thread's windows are painted now; another thread's on its turn.
                if (GetWindowThreadProcessId(w, nullptr) == GetCurrentThreadId()) UpdateWindow(w);
            }
        }
        HiddenExcluded(const HiddenExcluded&) = delete;
        HiddenExcluded& operator=(const HiddenExcluded&) = delete;

    private:
        static constexpr UINT kQuiet = SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOOWNERZORDER;
        static std::vector<std::uint8_t> snapshot(RECT part) {
            ScreenGrabber g;
            auto bits = g.copy(part);
            if (!bits) return {};
            const auto* p = static_cast<const std::uint8_t*>(g.bits_);
            return std::vector<std::uint8_t>(p, p + std::size_t(g.width_) * g.height_ * 4);
        }
        ExcludedScan scan_;
    };

    Status copy(RECT rect) {
        const int w = rect.right - rect.left, h = rect.bottom - rect.top;
        if (!mem_) {
            if (!screen_) screen_.reset(GetDC(nullptr));
            if (!screen_) return fail_last("screen DC");
            mem_.reset(CreateCompatibleDC(screen_.get()));
            if (!mem_) return fail_last("memory DC");
        }
        if (!dib_ || w != width_ || h != height_) {
            if (dib_) {
                SelectObject(mem_.get(), old_);
                dib_.reset();
            }
            BITMAPINFO bmi = top_down_dib_info(w, h);
            dib_.reset(CreateDIBSection(mem_.get(), &bmi, DIB_RGB_COLORS, &bits_, nullptr, 0));
            if (!dib_ || !bits_) {
                dib_.reset();
                return fail_last("grab bitmap");
            }
            old_ = SelectObject(mem_.get(), dib_.get());
            width_ = w;
            height_ = h;
        }
        auto* p = static_cast<std::uint8_t*>(bits_);
        const std::size_t n = std::size_t(w) * h * 4;
        // Only the part on the screen is copied: under Wine a copy that reaches past the
        // screen comes back all black, the part on it too.
        const RECT screen = virtual_screen();
        RECT shown{};
        const bool any = IntersectRect(&shown, &rect, &screen);
        if (!any || !EqualRect(&shown, &rect)) std::memset(p, 0, n);
        if (any) {
            const BOOL copied = BitBlt(mem_.get(), shown.left - rect.left, shown.top - rect.top,
                                       shown.right - shown.left, shown.bottom - shown.top, screen_.get(), shown.left,
                                       shown.top, SRCCOPY | CAPTUREBLT);
            GdiFlush();
            if (!copied) return fail_last("BitBlt from the screen");
        }
        // GDI leaves alpha at 0; a screen grab is opaque.
        for (std::size_t i = 3; i < n; i += 4) p[i] = 0xFF;
        return {};
    }

    // Declared so that the memory DC goes first, then the bitmap it held, then the screen's DC.
    ScreenDc screen_;
    GdiObject dib_;
    MemoryDc mem_;
    HGDIOBJ old_ = nullptr;
    void* bits_ = nullptr;
    int width_ = 0, height_ = 0;
};

class StandinFrame final : public CaptureFrame {
public:
    StandinFrame(ComPtr<ID3D11Texture2D> texture, CaptureSize content, HRESULT texture_error, std::int64_t taken)
        : texture_(std::move(texture)), content_(content), texture_error_(texture_error), taken_(taken) {}
    Result<ComPtr<ID3D11Texture2D>> texture() override {
        if (FAILED(texture_error_)) return fail_hr(texture_error_, "frame texture");
        return texture_;
    }
    Result<CaptureSize> content_size() override { return content_; }
    std::optional<std::int64_t> captured_at() override { return taken_; }

private:
    ComPtr<ID3D11Texture2D> texture_;
    CaptureSize content_;
    HRESULT texture_error_;
    std::int64_t taken_;
};

class StandinSession final : public CaptureSession {
public:
    StandinSession(CaptureDevicePair device, CaptureSize pool, HMONITOR monitor, HWND window, StandinItemScript script)
        : device_(std::move(device)), pool_(pool), monitor_(monitor), window_(window), script_(std::move(script)),
          next_due_(SteadyClock::now()) {
        count(&StandinStats::sessions_open, 1);
    }
    ~StandinSession() override { close(); }

    Result<CaptureFramePtr> try_next_frame() override {
        if (closed_) return fail("capture session closed");
        if (FAILED(script_.poll_error)) return fail_hr(script_.poll_error, "TryGetNextFrame");
        if (script_.frames >= 0 && delivered_ >= script_.frames) return CaptureFramePtr{};
        auto now = SteadyClock::now();
        if (now < next_due_) return CaptureFramePtr{};
        if (script_.slow_poll.count() > 0) std::this_thread::sleep_for(script_.slow_poll);
        next_due_ = now + script_.frame_interval;
        ++delivered_;
        // Only the part the caller reads is filled.
        QC_CHECK(make_textures());
        ComPtr<ID3D11Texture2D>& texture = textures_[delivered_ % 2];
        const RECT part = part_.value_or(RECT{0, 0, pool_.width, pool_.height});
        const D3D11_BOX box{UINT(part.left), UINT(part.top), 0, UINT(part.right), UINT(part.bottom), 1};
        const auto [pixels, pitch, taken] = QC_TRY(frame_pixels(part));
        device_.context->UpdateSubresource(texture.get(), 0, &box, pixels, pitch, 0);
        count(&StandinStats::frames_delivered, 1);
        const CaptureSize content =
            script_.content_size && delivered_ >= script_.content_size_from ? *script_.content_size : pool_;
        const HRESULT texture_error = delivered_ >= script_.texture_error_from ? script_.texture_error : S_OK;
        return CaptureFramePtr(std::make_unique<StandinFrame>(texture, content, texture_error, taken));
    }

    // Under Wine the first copy and read-back through a device take about a second: a
    // recording makes that wait before its first frame rather than after it.
    Status warm_up() {
        QC_CHECK(make_textures());
        const std::vector<std::uint8_t> black(std::size_t(pool_.width) * pool_.height * 4, 0);
        D3D11_TEXTURE2D_DESC desc{};
        textures_[0]->GetDesc(&desc);
        desc.Usage = D3D11_USAGE_STAGING;
        desc.BindFlags = 0;
        desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
        ComPtr<ID3D11Texture2D> staging;
        QC_HR(device_.device->CreateTexture2D(&desc, nullptr, staging.put()), "stand-in warm-up texture");
        for (auto& texture : textures_) {
            device_.context->UpdateSubresource(texture.get(), 0, nullptr, black.data(), UINT(pool_.width) * 4, 0);
            device_.context->CopyResource(staging.get(), texture.get());
            D3D11_MAPPED_SUBRESOURCE mapped{};
            QC_HR(device_.context->Map(staging.get(), 0, D3D11_MAP_READ, 0, &mapped), "stand-in warm-up read");
            device_.context->Unmap(staging.get(), 0);
        }
        return {};
    }

    Status recreate_pool(CaptureSize size) override {
        if (closed_) return fail("capture session closed");
        if (size.width < 1 || size.height < 1)
            return fail_hr(E_INVALIDARG, capture_text("recreate frame pool (%dx%d)", size.width, size.height));
        pool_ = size;
        for (auto& texture : textures_) texture.reset();
        auto& s = script_state();
        std::lock_guard g(s.lock);
        ++s.stats.pools_recreated;
        s.stats.last_recreated_pool = size;
        return {};
    }

    void read_only(const RECT& part) noexcept override {
        RECT pool{0, 0, pool_.width, pool_.height}, clipped{};
        if (IntersectRect(&clipped, &part, &pool)) part_ = clipped;
    }

    void close() noexcept override {
        if (closed_) return;
        closed_ = true;
        count(&StandinStats::sessions_open, -1);
    }

private:
    struct Pixels {
        const std::uint8_t* data;
        UINT pitch;
        std::int64_t taken;  // when they were read from the screen
    };
    // Two textures in turn, as a frame pool of two buffers.
    Status make_textures() {
        for (auto& texture : textures_) {
            if (texture) continue;
            D3D11_TEXTURE2D_DESC desc{};
            desc.Width = static_cast<UINT>(pool_.width);
            desc.Height = static_cast<UINT>(pool_.height);
            desc.MipLevels = 1;
            desc.ArraySize = 1;
            desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
            desc.SampleDesc.Count = 1;
            desc.Usage = D3D11_USAGE_DEFAULT;
            desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
            QC_HR(device_.device->CreateTexture2D(&desc, nullptr, texture.put()), "stand-in frame texture");
        }
        return {};
    }

    // B, G, R, A pixels of `part` of the pool: that part of the item's current screen
    // rectangle, from its top-left.
    Result<Pixels> frame_pixels(const RECT& part) {
        const std::size_t w = static_cast<std::size_t>(part.right - part.left);
        const std::size_t h = static_cast<std::size_t>(part.bottom - part.top);
        if (script_.synthetic || script_.blank) {
            solid_.resize(w * h * 4);
            const std::uint8_t b = script_.blank ? 0 : static_cast<std::uint8_t>(delivered_);
            const std::uint8_t g = script_.blank ? 0 : 0x40, r = script_.blank ? 0 : 0x80;
            for (std::size_t i = 0; i < w * h; ++i) {
                solid_[i * 4 + 0] = b;
                solid_[i * 4 + 1] = g;
                solid_[i * 4 + 2] = r;
                solid_[i * 4 + 3] = 0xFF;
            }
            return Pixels{solid_.data(), UINT(w * 4), real_clock().now()};
        }
        const RECT r = item_rect(monitor_, window_);
        const RECT grab{r.left + part.left, r.top + part.top, r.left + part.right, r.top + part.bottom};
        const std::int64_t before = real_clock().now();
        const std::uint8_t* bits = QC_TRY(grabber_.grab(grab));
        const std::int64_t after = real_clock().now();
        // A grab that waited for hidden windows to repaint read the screen at its end.
        const std::int64_t taken = after - before > 20 * TICKS_PER_MS ? after : before + (after - before) / 2;
        return Pixels{bits, grabber_.pitch(), taken};
    }

    CaptureDevicePair device_;
    CaptureSize pool_;
    HMONITOR monitor_;
    HWND window_;
    StandinItemScript script_;
    SteadyClock::time_point next_due_;
    int delivered_ = 0;
    bool closed_ = false;
    std::optional<RECT> part_;
    ComPtr<ID3D11Texture2D> textures_[2];
    ScreenGrabber grabber_;
    std::vector<std::uint8_t> solid_;
};

class StandinItem final : public CaptureItem {
public:
    StandinItem(HMONITOR monitor, HWND window) : monitor_(monitor), window_(window), script_(take_script()) {}

    Result<CaptureSize> size() override {
        if (script_.item_size) return *script_.item_size;
        RECT r = item_rect(monitor_, window_);
        return CaptureSize{r.right - r.left, r.bottom - r.top};
    }

    Result<std::unique_ptr<CaptureSession>> start(const CaptureDevicePair& device, CaptureSize pool,
                                                  bool with_cursor) override {
        if (pool.width < 1 || pool.height < 1)
            return fail_hr(E_INVALIDARG, capture_text("create frame pool (%dx%d)", pool.width, pool.height));
        auto session = std::make_unique<StandinSession>(device, pool, monitor_, window_, script_);
        // Recordings (the sessions that show the cursor) read many frames through their
        // own device.
        if (with_cursor) QC_CHECK(session->warm_up());
        return std::unique_ptr<CaptureSession>(std::move(session));
    }

private:
    HMONITOR monitor_;
    HWND window_;
    StandinItemScript script_;
};

class CaptureStandinBackend final : public CaptureBackend {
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
    static CaptureStandinBackend backend;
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
    ScreenGrabber grabber;
    const std::uint8_t* bits = QC_TRY(grabber.grab(rect));
    return std::vector<std::uint8_t>(bits, bits + std::size_t(grabber.pitch()) * (rect.bottom - rect.top));
}

}  // namespace qc
