// Small GDI helpers shared by the windows that paint pixel buffers.
#pragma once

#include "handle.h"

#include <windows.h>

namespace qc {

struct DcTraits {
    static HDC invalid() noexcept { return nullptr; }
    static void close(HDC dc) noexcept { DeleteDC(dc); }
};
struct GdiObjectTraits {
    static HGDIOBJ invalid() noexcept { return nullptr; }
    static void close(HGDIOBJ o) noexcept { DeleteObject(o); }
};
// A memory DC from CreateCompatibleDC, and any GDI object (font, bitmap, brush).
using MemoryDc = Unique<HDC, DcTraits>;
using GdiObject = Unique<HGDIOBJ, GdiObjectTraits>;

// Puts an object into a DC for one scope and puts the previous one back.
class Selected {
public:
    Selected(HDC dc, HGDIOBJ obj) noexcept : dc_(dc), old_(SelectObject(dc, obj)) {}
    Selected(const Selected&) = delete;
    Selected& operator=(const Selected&) = delete;
    ~Selected() {
        if (old_ && old_ != HGDI_ERROR) SelectObject(dc_, old_);
    }

private:
    HDC dc_;
    HGDIOBJ old_;
};

// A 32-bit, top-down, uncompressed DIB header of width x height pixels (B, G, R, X bytes).
[[nodiscard]] inline BITMAPINFO top_down_dib_info(int width, int height) noexcept {
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = width;
    bi.bmiHeader.biHeight = -height;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    return bi;
}

}  // namespace qc
