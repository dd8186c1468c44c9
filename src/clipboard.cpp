#include "clipboard.h"

#include "png.h"
#include "pool.h"
#include "text.h"

#include <cstring>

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
    const std::size_t stride = dib_stride(image.width);
    std::vector<std::uint8_t> out(40 + stride * image.height, 0);
    std::uint8_t* h = out.data();
    put_le32(h, 40);
    put_le32(h + 4, image.width);
    put_le32(h + 8, image.height);  // positive: rows bottom-up
    h[12] = 1;                      // planes
    h[14] = 24;                     // bits per pixel
    put_le32(h + 16, 0);            // BI_RGB
    put_le32(h + 20, static_cast<std::uint32_t>(stride * image.height));
    parallel_for(image.height, [&](std::size_t y) {
        const std::uint8_t* src = image.row(static_cast<std::uint32_t>(image.height - 1 - y));
        std::uint8_t* dst = out.data() + 40 + stride * y;
        for (std::uint32_t x = 0; x < image.width; ++x) {
            dst[x * 3] = src[x * 4 + 2];
            dst[x * 3 + 1] = src[x * 4 + 1];
            dst[x * 3 + 2] = src[x * 4];
        }
    });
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
    for (int attempt = 1; attempt <= CLIPBOARD_OPEN_ATTEMPTS; ++attempt) {
        if (OpenClipboard(nullptr)) return {};
        last = GetLastError();
        if (std::uint32_t ms = clipboard_retry_delay_ms(attempt)) Sleep(ms);
    }
    return fail(win32_error(last, "open clipboard after retries"));
}

Status set_clipboard_bytes(std::uint32_t format, std::span<const std::uint8_t> bytes) {
    HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
    if (!mem) return fail(last_error());
    void* p = GlobalLock(mem);
    if (!p) {
        GlobalFree(mem);
        return fail("lock clipboard memory");
    }
    if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
    GlobalUnlock(mem);
    if (!SetClipboardData(format, mem)) {
        Error e = last_error("SetClipboardData");
        GlobalFree(mem);
        return fail(std::move(e));
    }
    return {};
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
    // Both blocks are ready before the clipboard is opened: other programs wait on it.
    std::vector<std::uint8_t> dib = build_dib_block(image);
    return with_empty_clipboard([&]() -> Status {
        QC_CHECK(set_clipboard_bytes(CF_DIB, dib));
        if (UINT fmt = RegisterClipboardFormatW(CLIPBOARD_PNG_FORMAT))
            (void)set_clipboard_bytes(fmt, std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
        if (file_path) (void)set_clipboard_bytes(CF_HDROP, build_hdrop_block(*file_path));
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

}  // namespace qc
