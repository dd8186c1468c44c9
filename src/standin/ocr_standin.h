// A text recogniser of the program's own for systems without Windows.Media.Ocr (Wine).
// It reads text that GDI drew in one known font at known sizes, without smoothing, by
// matching the glyph shapes GDI renders for that font against the pixels. Chosen only
// explicitly: QUILLCAST_OCR_STANDIN or select_ocr_standin(true).
//
// What it reads: dark or light text on the picture's dominant background colour, printable
// ASCII, lines of one size separated by at least one empty pixel row. A word that is a
// single bar or dot ("l", "I", "|", "-", ".", ...) standing alone is not reported: any thin
// line or speck of a picture looks like one. Text it cannot read (smoothed or bold, other
// fonts, letters outside printable ASCII) gives no words: a word any of whose glyphs, or
// ink beside it, does not match the font is left out whole, never read as other words.
#pragma once

#include "gdi.h"
#include "ocr_backend.h"

#include <array>
#include <cstdint>

namespace qc {

inline constexpr const wchar_t* OCR_STANDIN_FACE = L"DejaVu Sans";
// Character heights in pixels (the font's em). Sizes where two characters render alike
// (I and l at 15, 16, 19, 20, 23 and 24) are left out.
inline constexpr std::array<int, 3> OCR_STANDIN_SIZES = {13, 18, 28};

// The font the stand-in reads: OCR_STANDIN_FACE, normal weight, `pixels` high, no smoothing.
[[nodiscard]] GdiObject make_ocr_standin_font(int pixels);

// Reads one image (every pixel of it; the stand-in never scales).
[[nodiscard]] Result<OcrPage> ocr_standin_recognize(const RgbaImage& image, LineWords words);

[[nodiscard]] OcrEngine& ocr_standin_engine();

}  // namespace qc
