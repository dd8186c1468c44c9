// Whether a text drawn with DrawText fits its box: a single line within the box's width
// and height, wrapped text (DT_WORDBREAK) within its height at the box's width.
#pragma once

#include "text.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <string_view>

namespace qc::test {

inline ::testing::AssertionResult text_fits(HFONT font, std::string_view text, UINT format, const RECT& box) {
    const std::wstring wide = to_wide(text);
    HDC dc = CreateCompatibleDC(nullptr);
    if (!dc) return ::testing::AssertionFailure() << "no memory DC";
    HGDIOBJ old = SelectObject(dc, font);
    const int width = box.right - box.left, height = box.bottom - box.top;
    const bool wraps = (format & DT_WORDBREAK) && !(format & DT_SINGLELINE);
    RECT need{0, 0, wraps ? width : 0, 0};
    DrawTextW(dc, wide.c_str(), int(wide.size()), &need,
              DT_CALCRECT | DT_NOPREFIX | (wraps ? DT_WORDBREAK : DT_SINGLELINE));
    SelectObject(dc, old);
    DeleteDC(dc);
    const int need_w = need.right - need.left, need_h = need.bottom - need.top;
    if (need_w <= width && need_h <= height) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\"" << text << "\" needs " << need_w << " x " << need_h << ", its box is "
                                         << width << " x " << height;
}

}  // namespace qc::test
