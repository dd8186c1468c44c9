/*
 * Draws solid fills, outlined round rectangles and UTF-8 text into a caller's device context; each
 * selected object is swapped out again on return.
 */
#include "gdi.h"

#include "text.h"

namespace qc {

void fill_solid(HDC dc, const RECT& r, COLORREF colour) noexcept {
    GdiObject brush(CreateSolidBrush(colour));
    if (brush) FillRect(dc, &r, static_cast<HBRUSH>(brush.get()));
}

void fill_round_rect(HDC dc, const RECT& r, COLORREF fill, COLORREF outline, int corner) noexcept {
    GdiObject brush(CreateSolidBrush(fill));
    GdiObject pen(CreatePen(PS_SOLID, 1, outline));
    // Destroyed before the brush, so a brush is not deleted while selected.
    Selected brush_in(dc, brush.get());
    Selected pen_in(dc, pen.get());
    RoundRect(dc, r.left, r.top, r.right, r.bottom, corner, corner);
}

void draw_text(HDC dc, HFONT font, COLORREF colour, const RECT& r, std::string_view text, UINT flags) noexcept {
    std::wstring wide = to_wide(text);
    Selected font_in(dc, font);
    // The text colour stays set after the call.
    SetTextColor(dc, colour);
    RECT box = r;
    DrawTextW(dc, wide.c_str(), static_cast<int>(wide.size()), &box, flags);
}

}  // namespace qc
