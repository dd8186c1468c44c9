#include "capture.h"

#include "console.h"
#include "com.h"
#include "completion.h"
#include "diag.h"
#include "per_thread.h"
#include "standin/capture_standin.h"
#include "text.h"
#include "winrt_capture.h"

#include <dwmapi.h>
#include <roapi.h>
#include <winstring.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <thread>

namespace qc {
namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace winrt;

// CAPTURE_DEVICE: each thread's device pair, made on first use.
PerThread<std::optional<CaptureDevicePair>> CAPTURE_DEVICE;
// CAPTURE_WINRT_DEVICE: the Windows Runtime wrapper of CAPTURE_DEVICE's device.
PerThread<ComPtr<IDirect3DDevice>> CAPTURE_WINRT_DEVICE;
// CAPTURE_STAGING: each thread's last read-back texture, used again while the device and
// the frame's size stay: a scrolling capture reads hundreds of frames of one size, and
// under Wine every staging texture made and mapped keeps its memory after its release.
PerThread<ComPtr<ID3D11Texture2D>> CAPTURE_STAGING;
std::atomic<std::uint64_t> STAGING_TEXTURES_MADE{0};

// d3d11.dll from System32 only, bound at first use and kept loaded; not imported, so no
// copy beside the program is ever loaded in its place.
Result<HMODULE> d3d11_module() {
    struct Loaded {
        HMODULE module;
        DWORD error;  // why the one try failed: a later call's last error says nothing of it
    };
    static const Loaded loaded = [] {
        const HMODULE module = LoadLibraryExW(L"d3d11.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        return Loaded{module, module ? DWORD{0} : GetLastError()};
    }();
    if (!loaded.module) return fail(win32_error(loaded.error, "load d3d11.dll from System32"));
    return loaded.module;
}

// A pair made ahead of the first capture, for the first thread that needs one.
struct EarlyDevice {
    std::mutex mutex;
    std::condition_variable done;
    bool started = false;
    bool made = false;
    bool taken = false;
    std::optional<Result<CaptureDevicePair>> pair;
};

// Never freed: a device released while the process ends can hang on its worker threads.
EarlyDevice& early_device() {
    static auto* early = new EarlyDevice();
    return *early;
}

// The early pair, once made, when no thread has taken it yet; else nothing. It is waited
// for a bounded time: past it the caller makes a pair of its own.
std::optional<Result<CaptureDevicePair>> take_early_device() {
    EarlyDevice& e = early_device();
    std::unique_lock lock(e.mutex);
    if (!e.started || e.taken) return std::nullopt;
    e.taken = true;
    if (!e.done.wait_for(lock, std::chrono::seconds(30), [&] { return e.made; })) {
        lock.unlock();
        diag_log("the capture device made early did not come within 30 s; making one now");
        return std::nullopt;
    }
    return std::move(e.pair);
}

// -1: follow the environment; 0/1: chosen in-process.
std::atomic<int> standin_override{-1};

bool env_present(const char* name, std::wstring* value = nullptr) {
    std::wstring wname = to_wide(name);
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) return GetLastError() != ERROR_ENVVAR_NOT_FOUND;  // set but empty
    if (value) {
        value->resize(n);
        DWORD got = GetEnvironmentVariableW(wname.c_str(), value->data(), n);
        value->resize(got);
    }
    return true;
}

// A closed or broken stderr must not end the process; the write just fails.
void timing_line(const std::string& line) { write_stderr_line(line); }

double seconds_between(SteadyClock::time_point a, SteadyClock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

Status close_ignoring(IUnknown* object) {
    if (!object) return {};
    ComPtr<IClosable> closable;
    if (SUCCEEDED(object->QueryInterface(__uuidof(IClosable), closable.put_void())) && closable)
        (void)closable->Close();
    return {};
}

Result<ComPtr<IGraphicsCaptureItemInterop>> capture_item_interop() {
    HSTRING_HEADER header{};
    HSTRING name = nullptr;
    QC_HR(WindowsCreateStringReference(GRAPHICS_CAPTURE_ITEM_CLASS,
                                       static_cast<UINT32>(wcslen(GRAPHICS_CAPTURE_ITEM_CLASS)), &header, &name),
          "capture item class name");
    ComPtr<IGraphicsCaptureItemInterop> interop;
    QC_HR(RoGetActivationFactory(name, __uuidof(IGraphicsCaptureItemInterop), interop.put_void()),
          "Windows.Graphics.Capture item factory");
    if (!interop) return fail("Windows.Graphics.Capture item factory returned nothing");
    return interop;
}

Result<ComPtr<IDirect3D11CaptureFramePoolStatics2>> frame_pool_statics() {
    HSTRING_HEADER header{};
    HSTRING name = nullptr;
    QC_HR(WindowsCreateStringReference(CAPTURE_FRAME_POOL_CLASS, static_cast<UINT32>(wcslen(CAPTURE_FRAME_POOL_CLASS)),
                                       &header, &name),
          "frame pool class name");
    ComPtr<IDirect3D11CaptureFramePoolStatics2> statics;
    QC_HR(RoGetActivationFactory(name, __uuidof(IDirect3D11CaptureFramePoolStatics2), statics.put_void()),
          "frame pool factory");
    if (!statics) return fail("frame pool factory returned nothing");
    return statics;
}

// --- Windows.Graphics.Capture behind the seam ---

class WgcFrame final : public CaptureFrame {
public:
    explicit WgcFrame(ComPtr<IDirect3D11CaptureFrame> frame) : frame_(std::move(frame)) {}

    Result<ComPtr<ID3D11Texture2D>> texture() override {
        ComPtr<IDirect3DSurface> surface;
        QC_HR(frame_->get_Surface(surface.put()), "frame surface");
        if (!surface) return fail("frame surface missing");
        ComPtr<IDirect3DDxgiInterfaceAccess> access;
        QC_HR(surface.as(access), "surface interface access");
        ComPtr<ID3D11Texture2D> texture;
        QC_HR(access->GetInterface(__uuidof(ID3D11Texture2D), texture.put_void()), "frame texture");
        if (!texture) return fail("frame texture missing");
        return texture;
    }
    Result<CaptureSize> content_size() override {
        SizeInt32 s{};
        QC_HR(frame_->get_ContentSize(&s), "frame content size");
        return CaptureSize{s.Width, s.Height};
    }
    // Frame times count 100 ns of the performance counter, as the real clock does.
    std::optional<std::int64_t> captured_at() override {
        std::int64_t t = 0;
        if (FAILED(frame_->get_SystemRelativeTime(&t))) return std::nullopt;
        return t;
    }

private:
    ComPtr<IDirect3D11CaptureFrame> frame_;
};

class WgcSession final : public CaptureSession {
public:
    WgcSession(ComPtr<IDirect3D11CaptureFramePool> pool, ComPtr<IGraphicsCaptureSession> session,
               ComPtr<IDirect3DDevice> device)
        : pool_(std::move(pool)), session_(std::move(session)), device_(std::move(device)) {}
    ~WgcSession() override { close(); }

    Result<CaptureFramePtr> try_next_frame() override {
        ComPtr<IDirect3D11CaptureFrame> frame;
        QC_HR(pool_->TryGetNextFrame(frame.put()), "TryGetNextFrame");
        if (!frame) return CaptureFramePtr{};
        return CaptureFramePtr(std::make_unique<WgcFrame>(std::move(frame)));
    }
    Status recreate_pool(CaptureSize size) override {
        if (!pool_) return fail("capture session closed");
        QC_HR(pool_->Recreate(device_.get(), DirectXPixelFormat_B8G8R8A8UIntNormalized, 2,
                              SizeInt32{size.width, size.height}),
              "recreate frame pool");
        return {};
    }
    // Session first, then its pool; failures are of no interest at this point.
    void close() noexcept override {
        (void)close_ignoring(session_.get());
        (void)close_ignoring(pool_.get());
        session_.reset();
        pool_.reset();
    }

private:
    ComPtr<IDirect3D11CaptureFramePool> pool_;
    ComPtr<IGraphicsCaptureSession> session_;
    ComPtr<IDirect3DDevice> device_;  // the pool's, for Recreate
};

class WgcItem final : public CaptureItem {
public:
    explicit WgcItem(ComPtr<IGraphicsCaptureItem> item) : item_(std::move(item)) {}

    Result<CaptureSize> size() override {
        SizeInt32 s{};
        QC_HR(item_->get_Size(&s), "capture item size");
        return CaptureSize{s.Width, s.Height};
    }

    Result<std::unique_ptr<CaptureSession>> start(const CaptureDevicePair&, CaptureSize pool_size,
                                                  bool with_cursor) override {
        const ComPtr<IDirect3DDevice>& device = CAPTURE_WINRT_DEVICE.local();
        if (!device) return fail("capture device not prepared");
        auto statics = QC_TRY(frame_pool_statics());
        ComPtr<IDirect3D11CaptureFramePool> pool;
        QC_HR(statics->CreateFreeThreaded(device.get(), DirectXPixelFormat_B8G8R8A8UIntNormalized, 2,
                                          SizeInt32{pool_size.width, pool_size.height}, pool.put()),
              "create frame pool");
        if (!pool) return fail("create frame pool returned nothing");
        ComPtr<IGraphicsCaptureSession> session;
        HRESULT hr = pool->CreateCaptureSession(item_.get(), session.put());
        // From here on the session object closes what was made, on every path.
        auto owner = std::make_unique<WgcSession>(pool, session, device);
        if (FAILED(hr)) return fail_hr(hr, "create capture session");
        if (!session) return fail("create capture session returned nothing");
        ComPtr<IGraphicsCaptureSession2> session2;
        if (SUCCEEDED(session.as(session2)) && session2) (void)session2->put_IsCursorCaptureEnabled(with_cursor);
        ComPtr<IGraphicsCaptureSession3> session3;
        if (SUCCEEDED(session.as(session3)) && session3) (void)session3->put_IsBorderRequired(false);
        QC_HR(session->StartCapture(), "start capture");
        return std::unique_ptr<CaptureSession>(std::move(owner));
    }

private:
    ComPtr<IGraphicsCaptureItem> item_;
};

class WgcBackend final : public CaptureBackend {
public:
    Status prepare_thread(const CaptureDevicePair& pair) override {
        if (CAPTURE_WINRT_DEVICE.local()) return {};
        ComPtr<IDXGIDevice> dxgi;
        QC_HR(pair.device.as(dxgi), "IDXGIDevice of the capture device");
        // Resolved by name: Wine's d3d11.dll lacks this export, and the program must still start there.
        auto d3d11 = QC_TRY(d3d11_module());
        auto create = reinterpret_cast<CreateDirect3D11DeviceFromDXGIDeviceFn>(
            reinterpret_cast<void*>(GetProcAddress(d3d11, "CreateDirect3D11DeviceFromDXGIDevice")));
        if (!create) return fail_last("CreateDirect3D11DeviceFromDXGIDevice");
        ComPtr<IInspectable> inspectable;
        QC_HR(create(dxgi.get(), inspectable.put()), "CreateDirect3D11DeviceFromDXGIDevice");
        if (!inspectable) return fail("CreateDirect3D11DeviceFromDXGIDevice returned nothing");
        ComPtr<IDirect3DDevice> device;
        QC_HR(inspectable.as(device), "IDirect3DDevice of the capture device");
        CAPTURE_WINRT_DEVICE.local() = std::move(device);
        return {};
    }

    Result<CaptureItemPtr> item_for_monitor(HMONITOR monitor) override {
        auto interop = QC_TRY(capture_item_interop());
        ComPtr<IGraphicsCaptureItem> item;
        QC_HR(interop->CreateForMonitor(monitor, __uuidof(IGraphicsCaptureItem), item.put_void()),
              "capture item for monitor");
        if (!item) return fail("capture item for monitor returned nothing");
        return CaptureItemPtr(std::make_unique<WgcItem>(std::move(item)));
    }

    Result<CaptureItemPtr> item_for_window(HWND window) override {
        auto interop = QC_TRY(capture_item_interop());
        ComPtr<IGraphicsCaptureItem> item;
        QC_HR(interop->CreateForWindow(window, __uuidof(IGraphicsCaptureItem), item.put_void()),
              "capture item for window");
        if (!item) return fail("capture item for window returned nothing");
        return CaptureItemPtr(std::make_unique<WgcItem>(std::move(item)));
    }

    void forget_thread_device() noexcept override { CAPTURE_WINRT_DEVICE.reset(); }
};

// A lost device (removed, reset, hung) makes every later capture on it fail too.
bool device_lost(const Error& e, const CaptureDevicePair* pair) {
    if (e.source == ErrorSource::HResult) {
        HRESULT hr = static_cast<HRESULT>(e.code);
        if (hr == DXGI_ERROR_DEVICE_REMOVED || hr == DXGI_ERROR_DEVICE_RESET || hr == DXGI_ERROR_DEVICE_HUNG ||
            hr == DXGI_ERROR_DRIVER_INTERNAL_ERROR)
            return true;
    }
    return pair && pair->device && FAILED(pair->device->GetDeviceRemovedReason());
}

struct BatchSlot {
    std::unique_ptr<CaptureSession> session;
    CaptureFramePtr first;
    CaptureFramePtr second;
    ~BatchSlot() {
        first.reset();
        second.reset();
        if (session) session->close();
    }
};

Result<RgbaImage> read_back(const CaptureDevicePair& pair, CaptureFrame& frame, bool timing) {
    auto start = SteadyClock::now();
    auto texture = QC_TRY(frame.texture());
    D3D11_TEXTURE2D_DESC desc{};
    texture->GetDesc(&desc);
    desc.Usage = D3D11_USAGE_STAGING;
    desc.BindFlags = 0;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    desc.MiscFlags = 0;
    ComPtr<ID3D11Texture2D>& staging = CAPTURE_STAGING.local();
    if (staging) {
        D3D11_TEXTURE2D_DESC held{};
        staging->GetDesc(&held);
        ComPtr<ID3D11Device> owner;
        staging->GetDevice(owner.put());
        if (owner.get() != pair.device.get() || held.Width != desc.Width || held.Height != desc.Height ||
            held.Format != desc.Format || held.MipLevels != desc.MipLevels || held.ArraySize != desc.ArraySize ||
            held.SampleDesc.Count != desc.SampleDesc.Count)
            staging.reset();
    }
    if (!staging) {
        QC_HR(pair.device->CreateTexture2D(&desc, nullptr, staging.put()), "create staging texture");
        if (!staging) return fail("create staging texture");
        STAGING_TEXTURES_MADE.fetch_add(1, std::memory_order_relaxed);
    }
    pair.context->CopyResource(staging.get(), texture.get());
    D3D11_MAPPED_SUBRESOURCE mapped{};
    QC_HR(pair.context->Map(staging.get(), 0, D3D11_MAP_READ, 0, &mapped), "map staging texture");
    RgbaImage image;
    {
        ScopeExit unmap([&] { pair.context->Unmap(staging.get(), 0); });
        auto content = QC_TRY(frame.content_size());
        CaptureSize size = readback_size(desc.Width, desc.Height, content);
        image = copy_mapped_rows(static_cast<const std::uint8_t*>(mapped.pData), mapped.RowPitch, size);
    }
    auto mapped_done = SteadyClock::now();
    swap_red_blue(image);
    if (timing)
        timing_line(capture_text("  phase: stage+map+copy %s bgra-swap %s",
                                  format_capture_duration(seconds_between(start, mapped_done)).c_str(),
                                  format_capture_duration(seconds_between(mapped_done, SteadyClock::now())).c_str()));
    return image;
}

// `part`: of a batch of one, the part of its frames the caller reads.
Result<std::vector<RgbaImage>> run_batch(CaptureBackend& backend, std::vector<CaptureItemPtr>& items,
                                         CaptureDevicePair& pair, const RECT* part = nullptr) {
    const auto start = SteadyClock::now();
    const bool timing = capture_timing_enabled();
    const std::size_t n = items.size();
    pair = QC_TRY(shared_capture_device());
    QC_CHECK(backend.prepare_thread(pair));

    // Declared after the pair so every frame and session goes before the device does.
    std::vector<BatchSlot> slots(n);
    for (std::size_t i = 0; i < n; ++i) {
        CaptureSize size = QC_TRY(items[i]->size());
        slots[i].session = QC_TRY(items[i]->start(pair, size));
        if (part && n == 1) slots[i].session->read_only(*part);
    }

    const auto setup_done = SteadyClock::now();
    const auto first_deadline = setup_done + std::chrono::seconds(3);
    auto all_first = [&] { return std::ranges::all_of(slots, [](const BatchSlot& s) { return bool(s.first); }); };
    while (!all_first()) {
        bool got = false;
        for (auto& s : slots) {
            if (s.second) continue;
            auto polled = s.session->try_next_frame();
            if (!polled || !*polled) continue;  // a failed poll counts as no frame
            (s.first ? s.second : s.first) = std::move(*polled);
            got = true;
        }
        // A frame that a slow round brought in counts, however late the round ended.
        if (all_first()) break;
        if (SteadyClock::now() >= first_deadline) return fail("no capture frame arrived within 3s");
        if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }

    // A second frame is fresher than the one that was waiting in the pool since start.
    const auto second_deadline = SteadyClock::now() + std::chrono::milliseconds(80);
    for (;;) {
        bool all_second = true;
        for (auto& s : slots) all_second = all_second && s.second;
        if (all_second || SteadyClock::now() >= second_deadline) break;
        bool got = false;
        for (auto& s : slots) {
            if (s.second) continue;
            auto polled = s.session->try_next_frame();
            if (!polled || !*polled) continue;
            s.second = std::move(*polled);
            got = true;
        }
        if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    for (auto& s : slots)
        if (s.second) s.first.reset();

    if (timing)
        timing_line(capture_text("  phase: setup %s shared-frame-wait %s sessions %zu",
                                  format_capture_duration(seconds_between(start, setup_done)).c_str(),
                                  format_capture_duration(seconds_between(setup_done, SteadyClock::now())).c_str(), n));

    std::vector<RgbaImage> images;
    images.reserve(n);
    for (auto& s : slots) images.push_back(QC_TRY(read_back(pair, s.second ? *s.second : *s.first, timing)));

    if (timing)
        timing_line(capture_text("timing: capture batch %zu image(s) in %s", n,
                                  format_capture_duration(seconds_between(start, SteadyClock::now())).c_str()));
    slots.clear();
    return images;
}

}  // namespace

bool capture_timing_enabled() { return env_present(CAPTURE_TIMING_ENV); }

std::uint64_t capture_staging_textures_made() noexcept { return STAGING_TEXTURES_MADE.load(std::memory_order_relaxed); }

CaptureBackend& capture_backend() {
    static WgcBackend wgc;
    return capture_standin_selected() ? capture_standin_backend() : wgc;
}

void select_capture_standin(bool on) noexcept { standin_override.store(on ? 1 : 0); }

bool capture_standin_selected() noexcept {
    int chosen = standin_override.load();
    if (chosen >= 0) return chosen == 1;
    std::wstring value;
    if (!env_present(CAPTURE_STANDIN_ENV, &value)) return false;
    return !value.empty() && value != L"0";
}

Result<CaptureDevicePair> create_capture_device() {
    const HMODULE d3d11 = QC_TRY(d3d11_module());
    auto D3D11CreateDevice = reinterpret_cast<PFN_D3D11_CREATE_DEVICE>(
        reinterpret_cast<void*>(GetProcAddress(d3d11, "D3D11CreateDevice")));
    if (!D3D11CreateDevice) return fail_last("D3D11CreateDevice");
    CaptureDevicePair pair;
    HRESULT hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT,
                                   nullptr, 0, D3D11_SDK_VERSION, pair.device.put(), nullptr, pair.context.put());
    if (FAILED(hr)) {
        hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_WARP, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0,
                               D3D11_SDK_VERSION, pair.device.put(), nullptr, pair.context.put());
        if (FAILED(hr)) return fail_hr(hr, "D3D11CreateDevice failed");
    }
    if (!pair.device || !pair.context) internal_fault("D3D11CreateDevice gave no device or context");
    return pair;
}

Result<CaptureDevicePair> shared_capture_device() {
    std::optional<CaptureDevicePair>& device = CAPTURE_DEVICE.local();
    if (!device) {
        // An early pair that could not be made is tried again here, as a first use would.
        if (auto early = take_early_device(); early && *early) device = std::move(**early);
        else device = QC_TRY(create_capture_device());
    }
    return *device;
}

bool thread_has_capture_device() noexcept {
    const std::optional<CaptureDevicePair>* device = CAPTURE_DEVICE.find();
    return device && device->has_value();
}

void start_capture_device_early(std::function<Result<CaptureDevicePair>()> make) {
    EarlyDevice& e = early_device();
    {
        std::lock_guard lock(e.mutex);
        if (e.started && !e.taken) return;
        e.started = true;
        e.made = e.taken = false;
        e.pair.reset();
    }
    if (!make) make = create_capture_device;
    // Its token is not consulted: making the device is one blocking call, kept for the first capture.
    auto making = start_job({.name = "capture device", .at_exit = AtExit::Leave},
                            [&e, make = std::move(make)](const CancelToken&) -> Status {
                                auto pair = make();
                                std::lock_guard lock(e.mutex);
                                e.pair = std::move(pair);
                                e.made = true;
                                e.done.notify_all();
                                return {};
                            });
    if (making.start_failed()) {
        // No thread: the first capture makes its pair itself.
        std::lock_guard lock(e.mutex);
        e.started = false;
    }
}

bool wait_for_early_capture_device(std::chrono::milliseconds timeout) {
    EarlyDevice& e = early_device();
    std::unique_lock lock(e.mutex);
    return e.done.wait_for(lock, timeout, [&] { return !e.started || e.made; });
}

namespace {
Result<std::vector<RgbaImage>> capture_items_reading(std::vector<CaptureItemPtr> items, const RECT* part) {
    if (items.empty()) return std::vector<RgbaImage>{};
    CaptureBackend& backend = capture_backend();
    CaptureDevicePair pair;
    auto result = run_batch(backend, items, pair, part);
    if (!result && device_lost(result.error(), &pair)) {
        // Re-made by the next capture; keeping it would fail every capture until a restart.
        CAPTURE_STAGING.reset();
        CAPTURE_DEVICE.reset();
        backend.forget_thread_device();
    }
    return result;
}

Result<RgbaImage> capture_single_item_reading(CaptureItemPtr item, const RECT* part) {
    std::vector<CaptureItemPtr> items;
    items.push_back(std::move(item));
    auto images = QC_TRY(capture_items_reading(std::move(items), part));
    return std::move(images.front());
}
}  // namespace

Result<std::vector<RgbaImage>> capture_items(std::vector<CaptureItemPtr> items) {
    return capture_items_reading(std::move(items), nullptr);
}

Result<RgbaImage> capture_single_item(CaptureItemPtr item) { return capture_single_item_reading(std::move(item), nullptr); }

Result<RgbaImage> capture_monitor(HMONITOR monitor) {
    auto item = QC_TRY(capture_backend().item_for_monitor(monitor));
    return capture_single_item(std::move(item));
}

Result<RgbaImage> capture_monitor_part(HMONITOR monitor, const RECT& part) {
    auto item = QC_TRY(capture_backend().item_for_monitor(monitor));
    return capture_single_item_reading(std::move(item), &part);
}

Result<RgbaImage> capture_window_live(HWND window) {
    auto item = QC_TRY(capture_backend().item_for_window(window));
    CaptureSize size = QC_TRY(item->size());
    if (size.width < 1 || size.height < 1)
        return fail(capture_text("Could not capture the given window (empty WGC item %dx%d)", size.width, size.height));
    return capture_single_item(std::move(item));
}

namespace {

std::string hresult_debug(HRESULT hr) {
    if (SUCCEEDED(hr)) return "Ok(())";
    return capture_text("Err(HRESULT(0x%08X))", static_cast<unsigned>(hr));
}

Result<RgbaImage> window_from_monitor_crop(HWND window) {
    // A minimised window is nowhere on its monitor; a crop would be some other picture.
    if (IsIconic(window)) return fail("window is minimised");
    RECT bounds{};
    HRESULT hr = DwmGetWindowAttribute(window, DWMWA_EXTENDED_FRAME_BOUNDS, &bounds, sizeof bounds);
    if (FAILED(hr) || bounds.right <= bounds.left || bounds.bottom <= bounds.top) {
        if (!GetWindowRect(window, &bounds)) return fail_last(capture_text("DWM window bounds: %s", hresult_debug(hr).c_str()));
        if (bounds.right <= bounds.left || bounds.bottom <= bounds.top)
            return fail(capture_text("window has empty bounds (%ldx%ld)", bounds.right - bounds.left,
                                      bounds.bottom - bounds.top));
    }
    HMONITOR monitor = MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST);
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (!GetMonitorInfoW(monitor, &info)) return fail_last("monitor info for window crop");
    auto image = QC_TRY(capture_monitor(monitor));
    return crop_window_from_monitor(image, info.rcMonitor, bounds);
}

// Near-black as the recorder counts it: no channel above 4 (alpha aside).
bool all_black(const RgbaImage& image) noexcept {
    const std::uint8_t* p = image.pixels.data();
    for (std::size_t i = 0, n = image.pixels.size() / 4; i < n; ++i, p += 4)
        if (p[0] > 4 || p[1] > 4 || p[2] > 4) return false;
    return true;
}

// Whether the screen shows anything but black where the window itself is in front
// (other windows over it do not count); sampled on a grid of at most 64 x 64 points.
bool window_shows_colour(HWND window) {
    RECT r{}, shown{};
    const int sx = GetSystemMetrics(SM_XVIRTUALSCREEN), sy = GetSystemMetrics(SM_YVIRTUALSCREEN);
    const RECT screen{sx, sy, sx + GetSystemMetrics(SM_CXVIRTUALSCREEN), sy + GetSystemMetrics(SM_CYVIRTUALSCREEN)};
    if (!GetWindowRect(window, &r) || !IntersectRect(&shown, &r, &screen)) return false;
    const int w = shown.right - shown.left, h = shown.bottom - shown.top;
    const auto bits = grab_screen_bgra(shown);
    if (!bits || bits->empty()) return false;
    const std::size_t pitch = bits->size() / std::size_t(h);
    const int step_x = std::max(1, w / 64), step_y = std::max(1, h / 64);
    for (int y = step_y / 2; y < h; y += step_y)
        for (int x = step_x / 2; x < w; x += step_x) {
            const std::uint8_t* p = bits->data() + std::size_t(y) * pitch + std::size_t(x) * 4;
            if (p[0] <= 4 && p[1] <= 4 && p[2] <= 4) continue;
            HWND at = WindowFromPoint(POINT{shown.left + x, shown.top + y});
            if (at && GetAncestor(at, GA_ROOT) == window) return true;
        }
    return false;
}

// A capture that lost the window's pixels (protected or overlay video, a capture that
// could not reach the window) must not pass for a picture of it.
Result<RgbaImage> unless_lost(Result<RgbaImage> image, HWND window) {
    if (image && all_black(*image) && window_shows_colour(window))
        return fail("the window's capture came back all black, but the window is not black on screen");
    return image;
}

}  // namespace

Result<RgbaImage> capture_window(HWND window) {
    auto live = unless_lost(capture_window_live(window), window);
    if (live) return live;
    std::string chain = live.error().text();
    timing_line(capture_text("WGC window capture failed (%s); falling back to monitor crop", chain.c_str()));
    auto crop = unless_lost(window_from_monitor_crop(window), window);
    if (!crop) return fail(std::move(crop.error()).context("WGC failed: " + chain));
    return crop;
}

CaptureSize readback_size(std::uint32_t texture_width, std::uint32_t texture_height, CaptureSize content) noexcept {
    auto side = [](std::uint32_t texture, std::int32_t content) {
        std::uint32_t c = content < 1 ? 1u : static_cast<std::uint32_t>(content);
        std::uint32_t s = texture < c ? texture : c;
        return static_cast<std::int32_t>(s < 1 ? 1 : s);
    };
    return {side(texture_width, content.width), side(texture_height, content.height)};
}

RgbaImage copy_mapped_rows(const std::uint8_t* mapped, std::uint32_t pitch, CaptureSize size) {
    RgbaImage image(static_cast<std::uint32_t>(size.width), static_cast<std::uint32_t>(size.height));
    const std::size_t row_bytes = image.stride();
    for (std::uint32_t y = 0; y < image.height; ++y)
        std::memcpy(image.row(y), mapped + std::size_t(y) * pitch, row_bytes);
    return image;
}

void swap_red_blue(RgbaImage& image) noexcept {
    std::uint8_t* p = image.pixels.data();
    const std::size_t n = image.pixels.size() / 4;
    for (std::size_t i = 0; i < n; ++i, p += 4) std::swap(p[0], p[2]);
}

Result<RgbaImage> crop_window_from_monitor(const RgbaImage& image, const RECT& monitor, const RECT& window) {
    // No overlap at all would crop a strip of the monitor's edge that shows something else.
    if (window.right <= monitor.left || window.bottom <= monitor.top || window.left >= monitor.right ||
        window.top >= monitor.bottom)
        return fail("window bounds are outside the monitor capture");
    const std::int64_t x = std::max<std::int64_t>(0, std::int64_t(window.left) - monitor.left);
    const std::int64_t y = std::max<std::int64_t>(0, std::int64_t(window.top) - monitor.top);
    if (x >= image.width || y >= image.height) return fail("window bounds are outside the monitor capture");
    const std::int64_t w = std::min<std::int64_t>(std::int64_t(window.right) - window.left, image.width - x);
    const std::int64_t h = std::min<std::int64_t>(std::int64_t(window.bottom) - window.top, image.height - y);
    if (w < 1 || h < 1) return fail("window bounds are outside the monitor capture");
    RgbaImage out(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
    for (std::int64_t row = 0; row < h; ++row)
        std::memcpy(out.row(static_cast<std::uint32_t>(row)),
                    image.at(static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y + row)), out.stride());
    return out;
}

std::string format_capture_duration(double seconds) {
    if (seconds >= 1.0) return capture_text("%.3fs", seconds);
    if (seconds >= 0.001) return capture_text("%.1fms", seconds * 1e3);
    return capture_text("%.1fus", seconds * 1e6);
}

}  // namespace qc
