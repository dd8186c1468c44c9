#include "clipboard.h"

#include "completion.h"
#include "diag.h"
#include "handle.h"
#include "png.h"
#include "pool.h"
#include "text.h"

#include <shellapi.h>

#include <cstring>
#include <future>
#include <memory>
#include <utility>

namespace qc {
namespace {

void put_le32(std::uint8_t* p, std::uint32_t v) noexcept {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

void append_utf16(std::vector<std::uint8_t>& out, std::wstring_view w) {
    for (wchar_t c : w) {
        out.push_back(static_cast<std::uint8_t>(c & 0xFF));
        out.push_back(static_cast<std::uint8_t>((c >> 8) & 0xFF));
    }
}

std::size_t dib_block_size(const RgbaImage& image) noexcept { return 40 + dib_stride(image.width) * image.height; }

// The CF_DIB block at out (dib_block_size bytes): header, then the rows bottom-up as
// B, G, R with zero padding, converted in parallel.
void write_dib_block(const RgbaImage& image, std::uint8_t* out) {
    const std::size_t stride = dib_stride(image.width);
    std::memset(out, 0, 40);
    put_le32(out, 40);
    put_le32(out + 4, image.width);
    put_le32(out + 8, image.height);  // positive: rows bottom-up
    out[12] = 1;                      // planes
    out[14] = 24;                     // bits per pixel
    put_le32(out + 16, 0);            // BI_RGB
    put_le32(out + 20, static_cast<std::uint32_t>(stride * image.height));
    parallel_for(image.height, [&](std::size_t y) {
        const std::uint8_t* src = image.row(static_cast<std::uint32_t>(image.height - 1 - y));
        std::uint8_t* dst = out + 40 + stride * y;
        for (std::uint32_t x = 0; x < image.width; ++x) {
            dst[x * 3] = src[x * 4 + 2];
            dst[x * 3 + 1] = src[x * 4 + 1];
            dst[x * 3 + 2] = src[x * 4];
        }
        for (std::size_t k = std::size_t(image.width) * 3; k < stride; ++k) dst[k] = 0;
    });
}

// Movable global memory for the clipboard, freed unless the clipboard took it.
class GlobalBlock {
public:
    explicit GlobalBlock(HGLOBAL mem = nullptr) noexcept : mem_(mem) {}
    GlobalBlock(GlobalBlock&& o) noexcept : mem_(std::exchange(o.mem_, nullptr)) {}
    GlobalBlock& operator=(GlobalBlock&&) = delete;
    ~GlobalBlock() {
        if (mem_) GlobalFree(mem_);
    }
    [[nodiscard]] HGLOBAL get() const noexcept { return mem_; }
    void release() noexcept { mem_ = nullptr; }

private:
    HGLOBAL mem_;
};

// A block of `size` bytes written by fill(pointer) while it is locked.
template <class Fill>
Result<GlobalBlock> make_global_block(std::size_t size, Fill&& fill) {
    GlobalBlock block(GlobalAlloc(GMEM_MOVEABLE, size));
    if (!block.get()) return fail_last("allocate clipboard memory");
    void* p = GlobalLock(block.get());
    if (!p) return fail("lock clipboard memory");
    fill(static_cast<std::uint8_t*>(p));
    GlobalUnlock(block.get());
    return block;
}

Result<GlobalBlock> global_copy(std::span<const std::uint8_t> bytes) {
    return make_global_block(bytes.size(), [&](std::uint8_t* p) {
        if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
    });
}

// Hands the block to the open clipboard; on failure it is freed.
Status put_global_block(std::uint32_t format, GlobalBlock block) {
    if (!SetClipboardData(format, block.get())) return fail(last_error("SetClipboardData"));
    block.release();
    return {};
}

constexpr wchar_t CLIPBOARD_WINDOW_CLASS[] = L"quillcast_clipboard";

// Runs the clipboard window's thread: creates the window, reports it, then answers its messages
// for the rest of the process.
void run_clipboard_window(std::promise<HWND>& made) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = CLIPBOARD_WINDOW_CLASS;
    RegisterClassExW(&wc);
    HWND window = CreateWindowExW(0, CLIPBOARD_WINDOW_CLASS, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                  wc.hInstance, nullptr);
    made.set_value(window);
    if (!window) return;
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
}

// The clipboard's owner for every copy of the program. The system sends the owner messages
// (another program that empties the clipboard waits for the answer), so it lives on a thread
// of its own that always answers: a copy from a worker, or from a thread that waits for one,
// never stalls them. Null when it cannot be made; the clipboard is then opened without owner.
HWND clipboard_owner_window() {
    static const HWND window = [] {
        auto made = std::make_shared<std::promise<HWND>>();
        std::future<HWND> answer = made->get_future();
        Job<void> thread = start_job({.name = "clipboard window", .at_exit = AtExit::Leave},
                                     [made](const CancelToken&) -> Status {
                                         run_clipboard_window(*made);
                                         return {};
                                     });
        if (thread.start_failed()) return HWND(nullptr);
        thread.release();
        if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            diag_log("the clipboard window did not come within 10 s; copies go without an owner");
            return HWND(nullptr);
        }
        return answer.get();
    }();
    return window;
}

// Waits `ms` while this thread's windows are still drawn and answer what other programs send
// them. Input stays queued: nothing the user clicks acts in the middle of a copy.
void wait_answering_messages(std::uint32_t ms) {
    const ULONGLONG end = GetTickCount64() + ms;
    for (ULONGLONG now = GetTickCount64(); now < end; now = GetTickCount64()) {
        if (MsgWaitForMultipleObjectsEx(0, nullptr, DWORD(end - now), QS_SENDMESSAGE | QS_PAINT, 0) != WAIT_OBJECT_0)
            continue;
        MSG m;
        // Sent messages are answered inside PeekMessageW; paint messages are dispatched.
        PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
        while (PeekMessageW(&m, nullptr, WM_PAINT, WM_PAINT, PM_REMOVE | PM_QS_PAINT)) DispatchMessageW(&m);
    }
}

// Opens, empties, runs `fill` and closes the clipboard on every path.
template <class F>
Status with_empty_clipboard(F&& fill) {
    QC_CHECK(open_clipboard_with_retry());
    ClipboardGuard guard;
    if (!EmptyClipboard()) return fail_last("empty clipboard");
    return fill();
}

}  // namespace

std::vector<std::uint8_t> build_dib_block(const RgbaImage& image) {
    std::vector<std::uint8_t> out(dib_block_size(image));
    write_dib_block(image, out.data());
    return out;
}

std::vector<std::uint8_t> build_hdrop_block(const fs::path& file_path) {
    std::vector<std::uint8_t> out(20, 0);
    put_le32(out.data(), 20);       // offset of the file list
    put_le32(out.data() + 16, 1);   // wide characters
    append_utf16(out, file_path.native());
    out.insert(out.end(), 4, 0);    // the path's terminator and the list's
    return out;
}

std::vector<std::uint8_t> build_unicode_text_block(std::string_view utf8_text) {
    std::vector<std::uint8_t> out;
    append_utf16(out, to_wide(utf8_text));
    out.insert(out.end(), 2, 0);
    return out;
}

Status open_clipboard_with_retry() {
    DWORD last = ERROR_SUCCESS;
    // With an owner: EmptyClipboard makes the opener the owner, and without one the system
    // may refuse the data that follows.
    const HWND owner = clipboard_owner_window();
    for (int attempt = 1; attempt <= CLIPBOARD_OPEN_ATTEMPTS; ++attempt) {
        if (OpenClipboard(owner)) return {};
        last = GetLastError();
        if (std::uint32_t ms = clipboard_retry_delay_ms(attempt)) wait_answering_messages(ms);
    }
    return fail(win32_error(last, "open clipboard after retries"));
}

Status set_clipboard_bytes(std::uint32_t format, std::span<const std::uint8_t> bytes) {
    return put_global_block(format, QC_TRY(global_copy(bytes)));
}

void close_clipboard_guard() noexcept { CloseClipboard(); }

Status copy_image_to_clipboard(const RgbaImage& image, const std::optional<fs::path>& file_path) {
    if (std::uint64_t(dib_stride(image.width)) * image.height > 0xFFFFFFFFull - 40)
        return fail("image too large for the clipboard");
    auto png = encode_png(image);
    if (!png) return fail(std::move(png.error()).context("encode png"));
    return copy_image_to_clipboard(image, file_path, *png);
}

Status copy_image_to_clipboard(const RgbaImage& image, const std::optional<fs::path>& file_path, std::string_view png) {
    if (std::uint64_t(dib_stride(image.width)) * image.height > 0xFFFFFFFFull - 40)
        return fail("image too large for the clipboard");
    // Every block is made before the clipboard is opened (other programs wait on it),
    // the DIB straight in the memory the clipboard takes. Only CF_DIB is required.
    GlobalBlock dib = QC_TRY(make_global_block(dib_block_size(image), [&](std::uint8_t* p) { write_dib_block(image, p); }));
    auto png_block = global_copy(std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
    std::optional<Result<GlobalBlock>> drop;
    if (file_path) drop.emplace(global_copy(build_hdrop_block(*file_path)));
    return with_empty_clipboard([&]() -> Status {
        QC_CHECK(put_global_block(CF_DIB, std::move(dib)));
        if (UINT fmt = RegisterClipboardFormatW(CLIPBOARD_PNG_FORMAT); fmt && png_block)
            log_failure_not_acted_on(put_global_block(fmt, std::move(*png_block)), "put the PNG on the clipboard");
        if (drop && *drop)
            log_failure_not_acted_on(put_global_block(CF_HDROP, std::move(**drop)), "put the file on the clipboard");
        return {};
    });
}

Status copy_text_to_clipboard(std::string_view utf8_text) {
    std::vector<std::uint8_t> block = build_unicode_text_block(utf8_text);
    return with_empty_clipboard([&] { return set_clipboard_bytes(CF_UNICODETEXT, block); });
}

Status copy_file_to_clipboard(const fs::path& file_path) {
    std::vector<std::uint8_t> block = build_hdrop_block(file_path);
    return with_empty_clipboard([&] { return set_clipboard_bytes(CF_HDROP, block); });
}

// The clipboard still lists a file the flow is about to delete: keep the
// picture formats and drop the file list, so nothing pastes a missing file.
void drop_file_from_clipboard(const fs::path& deleted) {
    if (!open_clipboard_with_retry()) return;
    ScopeExit close([] { close_clipboard_guard(); });
    HANDLE drop = GetClipboardData(CF_HDROP);
    if (!drop) return;
    bool names_it = false;
    auto hdrop = static_cast<HDROP>(drop);
    UINT n = DragQueryFileW(hdrop, 0xFFFFFFFF, nullptr, 0);
    for (UINT i = 0; i < n; ++i) {
        wchar_t buf[MAX_PATH * 4];
        if (DragQueryFileW(hdrop, i, buf, static_cast<UINT>(std::size(buf))) && same_path(fs::path(buf), deleted))
            names_it = true;
    }
    if (!names_it) return;
    UINT png = RegisterClipboardFormatW(CLIPBOARD_PNG_FORMAT);
    std::vector<std::pair<UINT, std::vector<std::uint8_t>>> keep;
    for (UINT format : {static_cast<UINT>(CF_DIB), png}) {
        HANDLE h = GetClipboardData(format);
        if (!h) continue;
        auto* p = static_cast<const std::uint8_t*>(GlobalLock(h));
        if (!p) continue;
        keep.emplace_back(format, std::vector<std::uint8_t>(p, p + GlobalSize(h)));
        GlobalUnlock(h);
    }
    EmptyClipboard();
    for (auto& [format, bytes] : keep)
        log_failure_not_acted_on(set_clipboard_bytes(format, bytes), "put the picture back on the clipboard");
}

}  // namespace qc
