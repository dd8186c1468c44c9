// The editor's side panel, tab strip and their hit tests: plain functions of the
// client size, the DPI scale and the editor state.
#include "tweak.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qc {
namespace {

std::int32_t sat_i32(double v) noexcept {
    // NaN needs its own test because it fails both comparisons below and would reach the cast,
    // where a value outside the target range is undefined behaviour. Both limits are exact in a
    // double, so the clamps leave just values the cast can hold; it then cuts toward zero.
    if (std::isnan(v)) return 0;
    if (v <= double(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    if (v >= double(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v);
}

// A design length that the shrink rule compresses by k at factor t.
struct Metrics {
    float s;
    float t;
    [[nodiscard]] std::int32_t g(float n) const noexcept { return tweak_g(n, s); }
    // Shrinks in design units first, cuts to a whole unit and then scales: f(38, 8) at t = 0.5 and
    // s = 1.5 gives 34, then 51.
    [[nodiscard]] std::int32_t f(float n, float k) const noexcept {
        const std::int32_t base = sat_i32(std::trunc(n - k * t));
        return tweak_g(float(base), s);
    }
};

PanelItem item(PanelKind kind, std::int32_t l, std::int32_t t, std::int32_t r, std::int32_t b,
               std::uint64_t index = 0, std::uint32_t value = 0) {
    return PanelItem{RECT{l, t, r, b}, static_cast<std::uint32_t>(kind), value, index};
}

// Text is the caption being typed, the armed tool, or the selected annotation.
bool caption_context(const TweakState& s) {
    const TweakTab* tab = s.active();
    if (!tab) return false;
    if (tab->caption_typing) return true;
    if (s.tool_active && s.tool == TOOL_TEXT) return true;
    // has_selection alone does not prove that the index still points at an annotation, so it is
    // compared with the size before the vector is read.
    return tab->has_selection && tab->selected_index < tab->annotations.size() &&
           tab->annotations[tab->selected_index].kind() == AnnotationKind::Text;
}

}  // namespace

// The product is cut toward zero, not rounded: 250 at a scale of 1.25 is 312.5 and gives 312. Sums
// of separately cut lengths can differ by a pixel from the cut sum, so code that must line up with
// a rect has to use the same terms.
std::int32_t tweak_g(float n, float s) noexcept { return sat_i32(std::trunc(double(n * s))); }

// The result depends on the arguments alone and nothing is stored, which lets layout_tweak_panel
// try many values of c and t. c must not be zero, since it divides n. Raising t from 0 to 1
// tightens heights and vertical gaps; widths follow s and c.
PanelLayout tweak_panel_metrics(float s, std::int32_t W, std::int32_t H, std::uint64_t n, std::uint32_t c, float t) {
    const Metrics m{s, t};
    const std::int32_t X = W - m.g(250);
    const std::int32_t P = m.g(216);
    // A is the height of a row's controls and B the distance between row tops: 30 and 38 units at
    // t = 0, 28 and 30 at t = 1, so the gap drops from 8 to 2.
    const std::int32_t A = m.f(30, 2);
    const std::int32_t B = m.f(38, 8);

    PanelLayout out;
    auto& items = out.items;
    // 37 is the number of items pushed besides the matte tiles. The cap of 64 bounds just the
    // reservation; a larger n still gets its tiles.
    items.reserve(std::size_t(std::min<std::uint64_t>(n, 64)) + 37);

    // Matte tiles, c to a row; a short last row is centred.
    const std::int32_t TW = c == 3 ? m.g(66) : m.g(104);
    const std::int32_t TP = c == 3 ? m.g(74) : m.g(112);
    // Rounds up: n = 5 and c = 3 give 2 rows with 2 tiles in the last. With n = 0 there are no
    // rows and the sections below move up.
    const std::uint64_t rows = (n + c - 1) / c;
    const std::uint64_t last_count = n % c == 0 ? c : n % c;
    const std::int32_t y0 = m.g(34) + m.g(10) + m.f(22, 2);
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t r = i / c, k = i % c;
        std::int32_t off = 0;
        // Half of the free width. For two tiles in a row of three at s = 1 this is (-74 + 216 -
        // 66) / 2 = 38, so they span 38 to 178 of the 216 units and leave 38 on the right too.
        if (r + 1 == rows && last_count < c) off = ((1 - std::int32_t(last_count)) * TP + P - TW) / 2;
        const std::int32_t left = X + off + std::int32_t(k) * TP;
        const std::int32_t top = y0 + std::int32_t(r) * B;
        items.push_back(item(PanelKind::MatteTile, left, top, left + TW, top + A, i));
    }

    // Leaves room for the heading that paint_section_headers draws 20 units above the slider. At t
    // = 1 the 18 units here and the 2 under the last tile row make exactly those 20.
    const std::int32_t yP = y0 + m.f(30, 12) + std::int32_t(rows) * B;
    out.padding_slider = RECT{X, yP, X + P, yP + m.g(22)};
    items.push_back(PanelItem{out.padding_slider, std::uint32_t(PanelKind::PaddingSlider), 0, 0});

    const std::int32_t yA = yP + m.f(52, 10);
    for (std::int32_t j = 0; j < 6; ++j) {
        const std::int32_t left = X + (j % 3) * m.g(74), top = yA + (j / 3) * B;
        items.push_back(item(PanelKind::AspectButton, left, top, left + m.g(66), top + A, std::uint64_t(j)));
    }

    const std::int32_t yC = yA + 2 * B + m.f(10, 10);
    items.push_back(item(PanelKind::CropButton, X, yC, X + P, yC + A));

    const std::int32_t yT = yC + B + m.f(26, 8);
    for (std::int32_t k = 0; k < 9; ++k) {
        const std::int32_t left = X + (k % 3) * m.g(74), top = yT + (k / 3) * B;
        items.push_back(item(PanelKind::ToolButton, left, top, left + m.g(66), top + A, std::uint64_t(k)));
    }

    const std::int32_t yS = yT + 3 * B + m.f(8, 4);
    for (std::int32_t k = 0; k < 4; ++k) {
        const std::int32_t left = X + k * m.g(34);
        items.push_back(item(PanelKind::ColourSwatch, left, yS, left + m.g(26), yS + m.g(26), std::uint64_t(k)));
    }
    items.push_back(item(PanelKind::UndoButton, X + m.g(148), yS, X + P, yS + m.g(26)));

    const std::int32_t yZ = yS + m.f(34, 6);
    for (std::int32_t k = 0; k < 3; ++k) {
        const std::int32_t left = X + k * m.g(46);
        items.push_back(item(PanelKind::SizeButton, left, yZ, left + m.g(40), yZ + m.g(26), std::uint64_t(k)));
    }
    items.push_back(item(PanelKind::ClearButton, X + m.g(148), yZ, X + P, yZ + m.g(26)));

    // The lower block hangs from the bottom edge.
    const std::int32_t yBot = H - m.f(20, 8);
    const std::int32_t yB = yBot - m.g(30);
    const std::int32_t yO = yB - m.g(114);
    for (std::int32_t j = 0; j < 4; ++j) {
        const std::int32_t left = X + (j % 2) * m.g(112), top = yO + (j / 2) * m.g(34);
        if (j < 3)
            items.push_back(item(PanelKind::SizePreset, left, top, left + m.g(104), top + m.g(28), 0,
                                 OUTPUT_SIZE_PRESETS[std::size_t(j)]));
        else
            items.push_back(item(PanelKind::CustomSize, left, top, left + m.g(104), top + m.g(28)));
    }
    // The entry row and its two buttons lie over the four size buttons above, and the caption
    // rects set below reuse the same area. tweak_panel_control_enabled keeps these sets apart by
    // state.
    items.push_back(item(PanelKind::SizeEntry, X, yO, X + P, yO + m.g(34)));
    items.push_back(item(PanelKind::SizeDone, X, yO + m.g(40), X + m.g(104), yO + m.g(68)));
    items.push_back(item(PanelKind::SizeCancel, X + m.g(112), yO + m.g(40), X + P, yO + m.g(68)));
    items.push_back(item(PanelKind::SelectTextButton, X, yB - m.g(38), X + P, yB - m.g(8)));
    items.push_back(item(PanelKind::CopyButton, X, yB, X + m.g(64), yBot));
    items.push_back(item(PanelKind::SaveButton, X + m.g(72), yB, X + m.g(136), yBot));
    items.push_back(item(PanelKind::ShareButton, X + m.g(144), yB, X + m.g(208), yBot));

    out.tab_strip = RECT{0, 0, W, m.g(34)};
    out.preview_pane = RECT{m.g(20), m.g(34) + m.g(10), X - m.g(16), yBot - m.g(18)};
    out.caption_size_slider = RECT{X + m.g(64), yO, X + P, yO + m.g(26)};
    out.backdrop_slider = RECT{X + m.g(64), yO + m.g(68), X + P, yO + m.g(94)};
    out.backdrop_toggles[0] = BackdropToggle{RECT{X, yO + m.g(34), X + m.g(104), yO + m.g(62)}, 0};
    out.backdrop_toggles[1] = BackdropToggle{RECT{X + m.g(112), yO + m.g(34), X + P, yO + m.g(62)}, 1};
    return out;
}

// Takes the first fit, with the columns in the outer loop: two columns go through full compression
// before three are tried at none. With s = 1 and n = 8, two columns fit uncompressed from H = 836
// and fully compressed from H = 696.
PanelLayout layout_tweak_panel(float s, std::int32_t W, std::int32_t H, std::uint64_t n) {
    // Room for the two text lines, 20 units apiece, that paint_output_block draws above the size
    // buttons.
    const std::int32_t margin = 2 * tweak_g(20, s);
    for (std::uint32_t c : {2u, 3u}) {
        for (int k = 0; k <= 10; ++k) {
            PanelLayout l = tweak_panel_metrics(s, W, H, n, c, float(k) / 10.0f);
            std::int32_t top = std::numeric_limits<std::int32_t>::max();
            std::int32_t bottom = 0;
            for (const PanelItem& it : l.items) {
                const PanelKind kind = it.panel_kind();
                if (kind == PanelKind::SizePreset || kind == PanelKind::CustomSize) top = std::min<std::int32_t>(top, it.rect.top);
                if (kind == PanelKind::ColourSwatch || kind == PanelKind::SizeButton || kind == PanelKind::ClearButton)
                    bottom = std::max<std::int32_t>(bottom, it.rect.bottom);
            }
            // Summed in 64 bits so that a bottom near the 32-bit limit cannot wrap and pass as a
            // fit.
            if (std::int64_t(bottom) + margin <= top) return l;
        }
    }
    // No combination fitted, so the tightest one is returned whether or not the two blocks clear
    // each other.
    return tweak_panel_metrics(s, W, H, n, 3, 1.0f);
}

std::vector<TabRect> tweak_tab_strip_rects(const RECT& strip, std::size_t tabs, float s) {
    // At least one, because m divides the width below even when there are no tabs.
    const std::int64_t m = std::max<std::size_t>(tabs, 1);
    const std::int32_t avail = std::max<std::int32_t>(strip.right - (strip.left + tweak_g(16, s)), tweak_g(60, s));
    // Tabs share the width, up to 190 units apiece, and stop shrinking at 64. At s = 1 a strip
    // 1000 wide has 984 to share: 3 tabs get 190, 10 get 98, and 20 get 64, which takes the last
    // ones past the strip's right edge.
    const std::int32_t L = std::max<std::int32_t>(std::min<std::int64_t>(tweak_g(190, s), avail / m), tweak_g(64, s));
    std::vector<TabRect> out;
    out.reserve(tabs);
    for (std::size_t i = 0; i < tabs; ++i) {
        TabRect r;
        const std::int32_t left = strip.left + tweak_g(8, s) + std::int32_t(i) * L;
        r.tab = RECT{left, strip.top + tweak_g(4, s), left + L - tweak_g(4, s),
                     strip.bottom - tweak_g(6, s) + tweak_g(4, s)};
        const std::int32_t R = r.tab.right;
        r.close = RECT{R - tweak_g(22, s), strip.top + tweak_g(4, s) + tweak_g(5, s), R - tweak_g(6, s),
                       strip.bottom - tweak_g(6, s) + tweak_g(4, s) - tweak_g(5, s)};
        out.push_back(r);
    }
    return out;
}

std::vector<TabRect> tweak_layout_tab_strip(const TweakState& s) {
    return tweak_tab_strip_rects(s.tab_strip_rect, s.tabs.size(), s.dpi_scale);
}

// The close box lies within its tab's rect, so a point on it is reported as a hit on the tab; the
// returned rects let the caller tell the two apart.
std::optional<TabStripHit> tweak_tab_strip_hit(std::span<const TabRect> tabs, std::int32_t x, std::int32_t y) {
    for (std::size_t i = 0; i < tabs.size(); ++i)
        if (rect_contains(tabs[i].tab, x, y)) return TabStripHit{i, tabs[i]};
    return std::nullopt;
}

bool tweak_caption_panel_active(const TweakState& s) { return caption_context(s); }

// paint_panel_controls and tweak_find_panel_control both ask here, so a control that is skipped in
// drawing is skipped in hit testing too.
bool tweak_panel_control_enabled(const TweakState& s, PanelKind kind) {
    const bool typing = s.typed_size.has_value();
    const bool caption = tweak_caption_panel_active(s);
    switch (kind) {
        case PanelKind::SizeEntry:
        case PanelKind::SizeDone:
        case PanelKind::SizeCancel:
            return typing && !caption;
        case PanelKind::SizePreset:
        case PanelKind::CustomSize:
            if (typing) return false;
            break;
        default:
            break;
    }
    if (!caption) return true;
    const auto code = static_cast<std::uint32_t>(kind);
    if (kind == PanelKind::CopyButton || kind == PanelKind::SaveButton || kind == PanelKind::ShareButton) return true;
    // Bit n answers for the kind whose numeric code is n. Bits 2, 3 and 11 are clear and codes
    // from 14 up are refused, which also keeps the shift in range. Renumbering PanelKind calls for
    // a new mask.
    return code < 14 && ((0x37F3u >> code) & 1u) != 0;
}

// Disabled items are passed over instead of ending the search, because an enabled one may share
// the spot. The result is a position in panel_items, the numbering that hover_item uses.
std::optional<std::size_t> tweak_find_panel_control(const TweakState& s, std::int32_t x, std::int32_t y) {
    for (std::size_t i = 0; i < s.panel_items.size(); ++i) {
        const PanelItem& it = s.panel_items[i];
        if (rect_contains(it.rect, x, y) && tweak_panel_control_enabled(s, it.panel_kind())) return i;
    }
    return std::nullopt;
}

// Tests geometry alone and does not ask whether a size is being typed. The gaps between the field
// and its buttons do not count as inside.
bool tweak_point_in_size_entry(std::span<const PanelItem> items, std::int32_t x, std::int32_t y) {
    for (const PanelItem& it : items) {
        const PanelKind k = it.panel_kind();
        if ((k == PanelKind::SizeEntry || k == PanelKind::SizeDone || k == PanelKind::SizeCancel) &&
            rect_contains(it.rect, x, y))
            return true;
    }
    return false;
}

void tweak_store_layout(TweakState& s, PanelLayout layout) {
    s.panel_items = std::move(layout.items);
    s.backdrop_toggles = layout.backdrop_toggles;
    s.tab_strip_rect = layout.tab_strip;
    s.preview_pane = layout.preview_pane;
    s.padding_slider = layout.padding_slider;
    s.caption_size_slider = layout.caption_size_slider;
    s.backdrop_slider = layout.backdrop_slider;
    // Checked after the new items are in place, since hover_item is an index into them. An index
    // that still fits is kept as it is.
    if (s.hover_item >= 0 && std::size_t(s.hover_item) >= s.panel_items.size()) s.hover_item = -1;
}

}  // namespace qc
