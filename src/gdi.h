// Small GDI helpers shared by the windows that paint pixel buffers.
#pragma once

#include <windows.h>

namespace qc {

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
