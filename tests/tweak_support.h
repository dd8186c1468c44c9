// Shared pieces of the editor tests: a test picture, editor state without a window,
// the capture-to-client mapping, and caption masks that do not depend on fonts.
#pragma once

#include "caption.h"
#include "tweak.h"

#include <cmath>

namespace qc::test {

// Smooth steps in every channel, opaque.
inline RgbaImage tweak_pattern(std::uint32_t w, std::uint32_t h) {
    RgbaImage img(w, h);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = img.at(x, y);
            p[0] = std::uint8_t(30 + (x / 8) * 9);
            p[1] = std::uint8_t(60 + (y / 8) * 5);
            p[2] = std::uint8_t(140 + (x + y) % 80);
            p[3] = 255;
        }
    return img;
}

// A tab on `capture` as a new tab starts: its mattes and first preview copies.
inline TweakTab tweak_new_tab(RgbaImage capture, std::size_t matte = MATTE_NONE_INDEX) {
    TweakTab tab;
    tab.mattes = build_matte_styles(capture);
    tab.matte_index = matte;
    TweakPreviews p = tweak_make_previews(capture, TWEAK_FIRST_PREVIEW_EDGE);
    tab.previews = std::move(p.copies);
    tab.preview_scales = p.scales;
    tab.capture = std::move(capture);
    tweak_mark_output_saved(tab);
    return tab;
}

// One such tab in a 1600 x 1000 client, laid out, preview composed.
inline TweakState tweak_state_with_tab(RgbaImage capture, std::size_t matte = MATTE_NONE_INDEX) {
    TweakState s;
    s.tabs.push_back(tweak_new_tab(std::move(capture), matte));
    s.client_width = 1600;
    s.client_height = 1000;
    tweak_relayout(s);
    rebuild_tweak_preview(s);
    return s;
}

// The client point where capture pixel (ix, iy) of the active tab is drawn.
inline POINT tweak_client_point(const TweakState& s, float ix, float iy) {
    const TweakTab& tab = s.tabs[s.active_tab];
    const PreviewPlacement p = tweak_preview_rect(s);
    const float ps = tab.preview_scales[tab.preview_copy];
    float ox = 0, oy = 0;
    if (tab.crop && !tab.crop_editing) {
        ox = float(tab.crop->x);
        oy = float(tab.crop->y);
    }
    return POINT{p.x + LONG(std::lround(((ix - ox) * ps + p.pad_x) * p.scale)),
                 p.y + LONG(std::lround(((iy - oy) * ps + p.pad_y) * p.scale))};
}

// Every character a fully inked block 4 wide and 6 high.
inline std::optional<TextMask> block_text_mask(std::string_view text, std::int32_t) {
    TextMask m;
    m.width = std::uint32_t(4 * text.size());
    m.height = 6;
    m.coverage.assign(std::size_t(m.width) * m.height, 255);
    return m;
}

}  // namespace qc::test
