// Small GDI helpers shared by the windows that paint themselves.
#pragma once

#include "handle.h"

#include <windows.h>

#include <string_view>

namespace qc {

// A rectangle from its four edges.
[[nodiscard]] constexpr RECT rect_ltrb(int l, int t, int r, int b) noexcept { return RECT{l, t, r, b}; }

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

struct DcTraits {
    static HDC invalid() noexcept { return nullptr; }
    static void close(HDC dc) noexcept { DeleteDC(dc); }
};
struct GdiObjectTraits {
    static HGDIOBJ invalid() noexcept { return nullptr; }
    static void close(HGDIOBJ o) noexcept { DeleteObject(o); }
};
struct FontTraits {
    static HFONT invalid() noexcept { return nullptr; }
    static void close(HFONT f) noexcept { DeleteObject(f); }
};
struct ScreenDcTraits {
    static HDC invalid() noexcept { return nullptr; }
    static void close(HDC dc) noexcept { ReleaseDC(nullptr, dc); }
};
// A DC from CreateCompatibleDC, and any pen, brush, font or bitmap.
using MemoryDc = Unique<HDC, DcTraits>;
// The screen's DC, GetDC(nullptr), given back with ReleaseDC.
using ScreenDc = Unique<HDC, ScreenDcTraits>;
using GdiObject = Unique<HGDIOBJ, GdiObjectTraits>;
using UniqueFont = Unique<HFONT, FontTraits>;

// Puts an object into a DC for one scope and puts the previous one back.
class Selected {
public:
    Selected(HDC dc, HGDIOBJ obj) noexcept : dc_(dc), old_(obj ? SelectObject(dc, obj) : nullptr) {}
    Selected(const Selected&) = delete;
    Selected& operator=(const Selected&) = delete;
    ~Selected() {
        if (old_ && old_ != HGDI_ERROR) SelectObject(dc_, old_);
    }

private:
    HDC dc_;
    HGDIOBJ old_;
};

// Limits drawing to `r` for one scope, then gives the DC back its earlier clipping.
class ClippedTo {
public:
    ClippedTo(HDC dc, const RECT& r) noexcept : dc_(dc), saved_(SaveDC(dc)) {
        IntersectClipRect(dc, r.left, r.top, r.right, r.bottom);
    }
    ClippedTo(const ClippedTo&) = delete;
    ClippedTo& operator=(const ClippedTo&) = delete;
    ~ClippedTo() {
        if (saved_) RestoreDC(dc_, saved_);
    }

private:
    HDC dc_;
    int saved_;
};

// An off-screen bitmap of width x height compatible with `target`; blit() copies it
// to the target's (0, 0). Painting into it avoids flicker.
class MemoryCanvas {
public:
    MemoryCanvas(HDC target, int width, int height) noexcept
        : target_(target), width_(width), height_(height), dc_(CreateCompatibleDC(target)),
          bitmap_(CreateCompatibleBitmap(target, width > 0 ? width : 1, height > 0 ? height : 1)),
          selected_(dc_.get(), bitmap_.get()) {}
    [[nodiscard]] HDC dc() const noexcept { return dc_ ? dc_.get() : target_; }
    void blit() const noexcept {
        if (dc_) BitBlt(target_, 0, 0, width_, height_, dc_.get(), 0, 0, SRCCOPY);
    }

private:
    HDC target_;
    int width_, height_;
    MemoryDc dc_;
    GdiObject bitmap_;
    Selected selected_;
};

// Segoe UI at a pixel height (the cell's character height) and weight, ClearType.
[[nodiscard]] inline HFONT create_ui_font(int pixel_height, int weight) noexcept {
    return CreateFontW(-pixel_height, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"Segoe UI");
}

// Replaces `font` by `fresh` only when `fresh` was created (the old one is deleted).
inline void replace_font(UniqueFont& font, HFONT fresh) noexcept {
    if (fresh) font.reset(fresh);
}

void fill_solid(HDC dc, const RECT& r, COLORREF colour) noexcept;
// A rounded rectangle with a solid fill and a one-pixel solid outline; `corner` is
// the corner ellipse's width and height.
void fill_round_rect(HDC dc, const RECT& r, COLORREF fill, COLORREF outline, int corner) noexcept;
// UTF-8 text through DrawTextW with exactly the given flags.
void draw_text(HDC dc, HFONT font, COLORREF colour, const RECT& r, std::string_view text, UINT flags) noexcept;

}  // namespace qc
