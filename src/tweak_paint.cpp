// Painting of the editor window into a memory DC: tabs, preview, overlays, status
// line and the side panel. Only draws; the preview and the layout are made elsewhere.
#include "tweak.h"

#include "gdi.h"
#include "output.h"
#include "text.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace qc {
namespace {

constexpr char DOT[] = "   \xC2\xB7   ";  // "   ·   "
constexpr char TIMES[] = " \xC3\x97 ";   // " × "

std::int32_t G(const TweakState& s, float n) { return tweak_g(n, s.dpi_scale); }

// One line, vertically centred. Titles and labels carry window and file text: "&" is a
// character, never a mnemonic prefix.
void draw_line(HDC dc, HFONT font, COLORREF colour, const RECT& rect, std::string_view text, UINT flags) {
    SetBkMode(dc, TRANSPARENT);
    draw_text(dc, font, colour, rect, text, flags | DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
}

// A rounded rectangle filled with `fill` (none: hollow) and outlined with a pen.
void round_rect(HDC dc, const RECT& r, int corner, std::optional<COLORREF> fill, COLORREF outline, int pen_width = 1,
                int pen_style = PS_SOLID) {
    // The order of these locals matters. Destructors run in reverse, so both selections end before
    // the pen and brush they refer to are released; GDI objects must not be deleted while selected
    // into a DC.
    GdiObject pen(CreatePen(pen_style, pen_width, outline));
    GdiObject brush(fill ? CreateSolidBrush(*fill) : nullptr);
    Selected pen_in(dc, pen.get());
    // RoundRect fills with whatever brush the DC holds, so a hollow shape needs the null brush
    // selected and not merely no brush of its own.
    Selected brush_in(dc, fill ? brush.get() : GetStockObject(NULL_BRUSH));
    RoundRect(dc, r.left, r.top, r.right, r.bottom, corner, corner);
}

void rectangle(HDC dc, const RECT& r, std::optional<COLORREF> fill, COLORREF outline, int pen_style = PS_SOLID) {
    GdiObject pen(CreatePen(pen_style, 1, outline));
    GdiObject brush(fill ? CreateSolidBrush(*fill) : nullptr);
    Selected pen_in(dc, pen.get());
    Selected brush_in(dc, fill ? brush.get() : GetStockObject(NULL_BRUSH));
    Rectangle(dc, r.left, r.top, r.right, r.bottom);
}

// Capture pixels to client pixels through the preview placement.
struct ScreenMap {
    PreviewPlacement place;
    float ps = 1.0f;
    float ox = 0.0f, oy = 0.0f;
    // Takes off the crop origin, scales capture pixels to preview pixels, adds the padding, which
    // is in preview pixels, and then applies the on-screen scale and position. With ix = 300, ox =
    // 100, ps = 0.5, pad_x = 20, scale = 0.5 and place.x = 40 the result is (100 + 20) * 0.5 + 40
    // = 100.
    [[nodiscard]] POINT at(float ix, float iy) const {
        return POINT{place.x + trunc_sat(((ix - ox) * ps + place.pad_x) * place.scale),
                     place.y + trunc_sat(((iy - oy) * ps + place.pad_y) * place.scale)};
    }
};

ScreenMap screen_map(const TweakState& s, const TweakTab& tab) {
    ScreenMap m;
    m.place = tweak_preview_rect(s);
    // A preview_copy above 1 falls back to the first scale, so the index stays 0 or 1.
    m.ps = tab.preview_scales[tab.preview_copy > 1 ? 0 : tab.preview_copy];
    // An applied crop makes its corner the picture's origin. During crop editing the origin stays
    // at (0, 0), which paint_crop_overlay relies on when it maps the whole capture.
    if (tab.crop && !tab.crop_editing) {
        m.ox = float(tab.crop->x);
        m.oy = float(tab.crop->y);
    }
    return m;
}

void paint_tabs(HDC dc, const TweakState& s) {
    const std::vector<TabRect> rects = tweak_layout_tab_strip(s);
    for (std::size_t i = 0; i < rects.size() && i < s.tabs.size(); ++i) {
        const TabRect& r = rects[i];
        const bool active = i == s.active_tab;
        round_rect(dc, r.tab, 8, active ? s.palette.raised_bg : s.palette.window_bg,
                   active ? s.palette.accent : s.palette.border);
        // The title stops short of the close box even for a lone tab, which shows no cross.
        const RECT title{r.tab.left + G(s, 10), r.tab.top, r.close.left - G(s, 4), r.tab.bottom};
        tweak_draw_label_ellipsis(dc, s.label_font.get(), active ? s.palette.text : s.palette.text_muted, title,
                                  s.tabs[i].title);
        // The cross appears from two tabs up; a single tab has its close rect but no mark in it.
        if (s.tabs.size() >= 2)
            draw_line(dc, s.label_font.get(), s.palette.text_muted, r.close, "\xC3\x97", DT_CENTER);
    }
}

void paint_preview(HDC dc, const TweakState& s, const TweakTab& tab) {
    const std::size_t w = tab.preview_size[0], h = tab.preview_size[1];
    // StretchDIBits reads w * h pixels of 4 bytes straight from the buffer, so a shorter buffer
    // must not get past this test. A preview that is not yet made, with a zero side, draws
    // nothing.
    if (tab.preview_buffer.size() < w * h * 4 || w == 0 || h == 0) return;
    const PreviewPlacement p = tweak_preview_rect(s);
    const int dw = trunc_sat(float(w) * p.scale), dh = trunc_sat(float(h) * p.scale);
    const BITMAPINFO bmi = top_down_dib_info(int(w), int(h));
    // Win32 asks for the brush origin to be set again after choosing HALFTONE; without it the
    // dither brush can be misaligned.
    SetStretchBltMode(dc, HALFTONE);
    SetBrushOrgEx(dc, 0, 0, nullptr);
    StretchDIBits(dc, p.x, p.y, dw, dh, 0, 0, int(w), int(h), tab.preview_buffer.data(), &bmi, DIB_RGB_COLORS,
                  SRCCOPY);
}

void paint_crop_overlay(HDC dc, const TweakState& s, const TweakTab& tab) {
    if (!tab.crop_editing) return;
    const ScreenMap m = screen_map(s, tab);
    const TweakCropRect& c = tab.crop_edit_rect;
    const POINT c0 = m.at(float(c.x), float(c.y));
    const POINT c1 = m.at(float(c.x) + float(c.width), float(c.y) + float(c.height));
    const POINT w0 = m.at(0.0f, 0.0f);
    const POINT w1 = m.at(float(tab.capture.width), float(tab.capture.height));
    // The bands above and below run the full width, while the left and right ones cover just the
    // crop's height. None overlap, so no pixel is blended twice and the dimming is even. An alpha
    // of 170 out of 255 gives about two thirds window colour.
    const TranslucentRect bands[4] = {
        {w0.x, w0.y, w1.x, c0.y, 170},
        {w0.x, c1.y, w1.x, w1.y, 170},
        {w0.x, c0.y, c0.x, c1.y, 170},
        {c1.x, c0.y, w1.x, c1.y, 170},
    };
    tweak_fill_translucent_rects(dc, s.palette.window_bg, bands);
    rectangle(dc, RECT{c0.x, c0.y, c1.x, c1.y}, std::nullopt, s.palette.accent);
    const POINT corners[4] = {c0, {c1.x, c0.y}, c1, {c0.x, c1.y}};
    // GDI's Rectangle leaves out the right and bottom edges, hence the + 1: the handle gets an odd
    // width and is centred on the corner.
    for (const POINT& k : corners)
        rectangle(dc, RECT{k.x - CROP_HANDLE_HALF, k.y - CROP_HANDLE_HALF, k.x + CROP_HANDLE_HALF + 1, k.y + CROP_HANDLE_HALF + 1},
                  s.palette.accent, s.palette.window_bg);
    // On a chip of its own, so it reads on any picture, and clear of the corner handle.
    const std::string label = std::to_string(c.width) + TIMES + std::to_string(c.height) + " px";
    const std::wstring wide = to_wide(label);
    SIZE extent{};
    {
        // The extent is measured with the font currently in the DC, so the label font has to be
        // selected first. The inner block ends that selection as soon as the measuring is done.
        const Selected font_in(dc, s.label_font.get());
        GetTextExtentPoint32W(dc, wide.c_str(), int(wide.size()), &extent);
    }
    const RECT chip = tweak_crop_label_rect(c0, extent, s.preview_pane.top, s.dpi_scale);
    fill_round_rect(dc, chip, s.palette.raised_bg, s.palette.border, G(s, 6));
    draw_line(dc, s.label_font.get(), s.palette.text, chip, label, DT_CENTER);
}

// The bounds are mapped to the client first and then grown, so the margin is in client pixels and
// stays the same at any zoom.
RECT grown_bounds(const ScreenMap& m, const Annotation& a, int by) {
    const auto b = tweak_annotation_bounds(a);
    const POINT p0 = m.at(b[0], b[1]), p1 = m.at(b[2], b[3]);
    return RECT{p0.x - by, p0.y - by, p1.x + by, p1.y + by};
}

void paint_annotation_overlays(HDC dc, const TweakState& s, const TweakTab& tab) {
    // While a tool is armed neither outlines nor handles are drawn, even if an annotation is still
    // selected.
    if (s.tool_active) return;
    // A caption's bounds can reach past the picture; its outline stays on the canvas.
    const ClippedTo canvas(dc, s.preview_pane);
    const ScreenMap m = screen_map(s, tab);
    const bool selected = tab.has_selection && tab.selected_index < tab.annotations.size();
    if (selected) rectangle(dc, grown_bounds(m, tab.annotations[tab.selected_index], 6), std::nullopt, s.palette.accent);
    // An annotation that is both selected and hovered keeps the solid accent outline; the dotted
    // one would otherwise be drawn over it. Both indices are checked against the list before use.
    if (tab.has_hover && tab.hovered_index < tab.annotations.size() &&
        (!selected || tab.hovered_index != tab.selected_index))
        rectangle(dc, grown_bounds(m, tab.annotations[tab.hovered_index], 6), std::nullopt, s.palette.text_muted, PS_DOT);
    if (!selected) return;
    const Annotation& a = tab.annotations[tab.selected_index];
    std::vector<POINT> handles;
    // Kinds with an area get a handle at each corner of their bounds, and arrows and lines get one
    // at each end. Other kinds leave the list empty and show just the outline.
    switch (a.kind()) {
        case AnnotationKind::Box:
        case AnnotationKind::Oval:
        case AnnotationKind::Mark:
        case AnnotationKind::Blur: {
            const auto b = tweak_annotation_bounds(a);
            handles = {m.at(b[0], b[1]), m.at(b[2], b[1]), m.at(b[2], b[3]), m.at(b[0], b[3])};
            break;
        }
        case AnnotationKind::Arrow: {
            const auto& v = std::get<Annotation::Arrow>(a.shape);
            handles = {m.at(v.start.x, v.start.y), m.at(v.end.x, v.end.y)};
            break;
        }
        case AnnotationKind::Line: {
            const auto& v = std::get<Annotation::Line>(a.shape);
            handles = {m.at(v.start.x, v.start.y), m.at(v.end.x, v.end.y)};
            break;
        }
        default:
            break;
    }
    // From h - 4 up to but not including h + 5 makes a 9-pixel square centred on the point.
    for (const POINT& h : handles) rectangle(dc, RECT{h.x - 4, h.y - 4, h.x + 5, h.y + 5}, s.palette.accent, s.palette.window_bg);
}

// The pointer refers into s.panel_items and is good only until that vector changes. Null means no
// such item, as for matte tiles when there are no mattes. Whether the item is enabled is not
// considered.
const PanelItem* first_item(const TweakState& s, PanelKind kind, std::uint64_t index = 0) {
    for (const PanelItem& it : s.panel_items)
        if (it.panel_kind() == kind && it.index == index) return &it;
    return nullptr;
}

void paint_section_headers(HDC dc, const TweakState& s) {
    HFONT f = s.label_font.get();
    const COLORREF c = s.palette.text_muted;
    // Headings have no rects of their own. They are placed from the first control of their
    // section, so they follow when the layout is compressed.
    const std::int32_t up = G(s, 20);
    if (const PanelItem* it = first_item(s, PanelKind::MatteTile)) tweak_draw_label(dc, f, c, it->rect.left, it->rect.top - up, "MATTE");
    tweak_draw_label(dc, f, c, s.padding_slider.left, s.padding_slider.top - up, "PADDING");
    if (const PanelItem* it = first_item(s, PanelKind::AspectButton)) tweak_draw_label(dc, f, c, it->rect.left, it->rect.top - up, "ASPECT");
    if (const PanelItem* it = first_item(s, PanelKind::ToolButton))
        tweak_draw_label(dc, f, c, it->rect.left, it->rect.top - up, "ANNOTATE  (drag on the preview)");
}

void paint_output_block(HDC dc, const TweakState& s) {
    HFONT f = s.label_font.get();
    const COLORREF c = s.palette.text_muted;
    const std::int32_t up = G(s, 20);
    if (tweak_caption_panel_active(s)) {
        tweak_draw_label(dc, f, c, s.caption_size_slider.left - G(s, 52), s.caption_size_slider.top - up,
                         "TEXT PROPERTIES");
        return;
    }
    const auto [heading, detail] = tweak_output_lines(s);
    const PanelItem* anchor = s.typed_size ? first_item(s, PanelKind::SizeEntry) : first_item(s, PanelKind::SizePreset);
    if (!anchor) return;
    const std::int32_t l = anchor->rect.left, t = anchor->rect.top;
    // The entry field spans the panel's width, but a size button covers just its left half, so
    // there the right edge is worked out from the full 216 units.
    const std::int32_t r = s.typed_size ? anchor->rect.right : l + G(s, 216);
    // Heading and detail take two lines of 20 units above the anchor. layout_tweak_panel keeps
    // that much space free, so a change of height here needs the same change in its margin.
    tweak_draw_label_ellipsis(dc, f, c, RECT{l, t - 2 * up, r, t - up}, heading);
    tweak_draw_label_ellipsis(dc, f, c, RECT{l, t - up, r, t}, detail);
}

void paint_size_entry(HDC dc, const TweakState& s, const PanelItem& it) {
    const RECT& r = it.rect;
    round_rect(dc, r, 10, s.palette.window_bg, s.palette.accent, 2);
    const auto [w, h] = tweak_output_size(s);
    // The label names the longer side; equal sides read as width.
    const std::string side = w >= h ? "WIDTH (PX)" : "HEIGHT (PX)";
    tweak_draw_label_ellipsis(dc, s.label_font.get(), s.palette.text_muted,
                              RECT{r.left + G(s, 10), r.top, r.left + G(s, 96), r.bottom}, side);
    std::string typed = s.typed_size.value_or("");
    // The text is right-aligned, so in the caret's off phase a space takes its place; without it
    // the digits would shift to the edge at each blink.
    typed += s.caret_visible ? "\xE2\x94\x82" : " ";
    draw_line(dc, s.button_font.get(), s.palette.text, RECT{r.left + G(s, 96), r.top, r.right - G(s, 10), r.bottom},
              typed, DT_RIGHT);
}

void paint_panel_controls(HDC dc, const TweakState& s) {
    for (std::size_t i = 0; i < s.panel_items.size(); ++i) {
        const PanelItem& it = s.panel_items[i];
        const PanelKind kind = it.panel_kind();
        if (!tweak_panel_control_enabled(s, kind)) continue;
        // hover_item is a position in this same vector, and -1 stands for none, so the sign is
        // tested before the conversion to an unsigned type.
        const bool hovered = s.hover_item >= 0 && std::size_t(s.hover_item) == i;
        switch (kind) {
            // Drawn by paint_padding_slider instead, which needs the tab's padding value.
            case PanelKind::PaddingSlider:
                break;
            case PanelKind::SizeEntry:
                paint_size_entry(dc, s, it);
                break;
            case PanelKind::ColourSwatch: {
                // The clamp keeps an index beyond the fourth colour from reading past the colours
                // used here.
                const auto& rgb = ANNOTATION_PALETTE[std::min<std::uint64_t>(it.index, 3)];
                round_rect(dc, it.rect, 8, RGB(rgb[0], rgb[1], rgb[2]),
                           it.index == s.colour_index ? s.palette.accent : s.palette.border, 2);
                break;
            }
            default: {
                const auto [text, selected] = tweak_panel_item_face(s, it);
                tweak_draw_button(dc, it.rect, text, s, selected, hovered);
                break;
            }
        }
    }
}

void paint_caption_properties(HDC dc, const TweakState& s) {
    if (!tweak_caption_panel_active(s)) return;
    HFONT f = s.label_font.get();
    const COLORREF c = s.palette.text_muted;
    tweak_draw_label_ellipsis(dc, f, c, tweak_slider_label_rect(s.caption_size_slider, s.dpi_scale),
                              "Size " + std::to_string(std::lround(24.0f * s.caption_size)));
    // Maps sizes from 0.7 to 3.4 onto 0 to 1: a size of 2.05 puts the knob in the middle, and the
    // label reads 24 * 2.05 = 49.2, rounded to 49.
    tweak_draw_slider(dc, s, s.caption_size_slider, (s.caption_size - 0.7f) / 2.7f, true);
    for (const BackdropToggle& t : s.backdrop_toggles)
        tweak_draw_button(dc, t.rect, t.value == 0 ? "Shadow" : "Caption box", s, std::uint8_t(s.backdrop_on) == t.value,
                          false);
    tweak_draw_label_ellipsis(dc, f, c, tweak_slider_label_rect(s.backdrop_slider, s.dpi_scale),
                              "Box " + std::to_string(std::lround(100.0f * s.backdrop_opacity)) + "%");
    // Opacity from 0.2 to 0.95 covers the track, so 0.5 lands at 0.4 of its length and is labelled
    // 50%. With the backdrop off the slider stays visible but loses the accent colour.
    tweak_draw_slider(dc, s, s.backdrop_slider, (s.backdrop_opacity - 0.2f) / 0.75f, s.backdrop_on);
}

void paint_padding_slider(HDC dc, const TweakState& s, const TweakTab& tab) {
    const RECT& r = s.padding_slider;
    const std::int32_t cy = (r.top + r.bottom) / 2;
    fill_solid(dc, RECT{r.left, cy - 2, r.right, cy + 2}, s.palette.hover);
    // Padding from 0.015 to 0.18 covers the track, and 0.0975 sits in the middle. Unlike
    // tweak_draw_slider this does not clamp, so the knob stays on the track just as long as the
    // padding is in that range.
    const std::int32_t k = r.left + trunc_sat(float(r.right - r.left) * (tab.padding - 0.015f) / 0.165f);
    fill_solid(dc, RECT{r.left, cy - 2, k, cy + 2}, s.palette.accent);
    round_rect(dc, RECT{k - 7, cy - 7, k + 7, cy + 7}, 14, s.palette.accent, s.palette.accent);
}

// An unsigned 32-bit decimal with an optional leading "+"; none for anything else.
std::optional<std::uint32_t> parse_typed_number(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars stops at the first character it cannot use, so the end has to be compared as
    // well: "12a" parses 12 and is still refused. Values above 4294967295 come back as an error.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

bool whole_capture(const TweakTab& tab, const TweakCropRect& r) {
    return r == TweakCropRect{0, 0, tab.capture.width, tab.capture.height};
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> tweak_size_for_edge(std::uint32_t w, std::uint32_t h,
                                                            std::uint32_t edge) noexcept {
    return fitted_size(w, h, edge);
}

std::pair<std::string, std::string> tweak_output_lines(const TweakState& s) {
    const TweakTab* tab = s.active();
    const auto [w, h] = tweak_output_size(s);
    if (!s.typed_size) {
        const std::uint32_t edge = tab ? tab->output_edge : 0;
        const auto [ow, oh] = tweak_size_for_edge(w, h, edge);
        return {"OUTPUT SIZE", output_size_label(edge) + "  \xC2\xB7  " + std::to_string(ow) + TIMES +
                                   std::to_string(oh) + " px"};
    }
    const std::uint32_t m = std::max(w, h);
    // Both limits are capped by the longer side m. For m = 1920 the range is 320 to 1920, for m =
    // 12000 it is 320 to 10000, and for m = 200 just 200 is accepted.
    const std::uint32_t lo = std::min<std::uint32_t>(m, 320), hi = std::min<std::uint32_t>(m, 10000);
    const auto v = parse_typed_number(*s.typed_size);
    // typed_size_invalid overrules a number that is in range. In each refused case, empty text
    // included, the detail line shows the accepted range.
    if (v && *v >= lo && *v <= hi && !s.typed_size_invalid) {
        const auto [ow, oh] = tweak_size_for_edge(w, h, *v);
        return {"CUSTOM OUTPUT SIZE", "Live result  " + std::to_string(ow) + TIMES + std::to_string(oh) + " px"};
    }
    return {"CUSTOM OUTPUT SIZE", "Use " + std::to_string(lo) + " to " + std::to_string(hi) + " px"};
}

std::string tweak_status_line(const TweakState& s, TweakClock::time_point now) {
    // The first match wins from here down, so a fresh message hides every hint for two seconds.
    // The text is not cleared afterwards; it just stops passing this test, and the change shows at
    // the next paint.
    if (s.status_text && now - s.status_time < std::chrono::seconds(2)) return *s.status_text;
    const TweakTab* tab = s.active();
    if (!tab) return {};
    if (tab->select_text) {
        // A message from text recognition is shown even if ocr_pending is still set.
        if (tab->select_text->ocr_message) return *tab->select_text->ocr_message;
        if (tab->select_text->ocr_pending) return "reading text\xE2\x80\xA6";
        return std::string("drag to select text") + DOT + "double-click a word" + DOT + "Ctrl+A all" + DOT +
               "Ctrl+C copy" + DOT + "Esc exits";
    }
    if (s.typed_size)
        return std::string("type a size to preview it live") + DOT + "the other dimension adjusts automatically" +
               DOT + "Enter finishes" + DOT + "Esc restores";
    if (tab->caption_typing)
        return std::string("type your caption") + DOT + "click anywhere to place" + DOT + "Esc cancel";
    if (tab->crop_editing)
        return std::string("drag to frame") + DOT + "pull a corner to resize" + DOT + "drag inside to move" + DOT +
               "Del uncrops" + DOT + "Enter applies" + DOT + "Esc cancels";
    if (s.tool_active) {
        if (s.tool == TOOL_TEXT)
            return std::string("click the preview to place a caption") + DOT + "Text stays active" + DOT + "Esc exits";
        if (s.tool == TOOL_STEP)
            return std::string("click the preview to place the next step") + DOT + "Step stays active" + DOT +
                   "Esc exits";
        if (s.tool == TOOL_PEN)
            return std::string("drag on the preview to draw") + DOT + "Pen stays active" + DOT + "P or Esc exits";
        return std::string("drag on the preview to draw") + DOT + "tool stays active" + DOT +
               "click it again or Esc exits";
    }
    if (!tab->annotations.empty())
        return std::string("drag to move") + DOT + "grab handles to reshape" + DOT + "right-click for properties" +
               DOT + "double-click text to edit" + DOT + "Del removes";
    return {};
}

// Returns the caption and whether the button gets the accent look. It must cope with having no
// tab, hence the tab checks before each read of tab state.
std::pair<std::string, bool> tweak_panel_item_face(const TweakState& s, const PanelItem& it) {
    const TweakTab* tab = s.active();
    switch (it.panel_kind()) {
        case PanelKind::MatteTile: {
            const char* name = tab && it.index < tab->mattes.size() ? tab->mattes[it.index].name : "";
            return {name, tab && it.index == tab->matte_index};
        }
        case PanelKind::AspectButton:
            return {ASPECT_PRESETS[std::min<std::uint64_t>(it.index, 5)].name, tab && it.index == tab->aspect_index};
        case PanelKind::SizePreset:
            return {output_size_label(it.value), tab && it.value == tab->output_edge};
        case PanelKind::CustomSize: {
            const std::uint32_t edge = tab ? tab->output_edge : 0;
            // These edges count as not custom, so the button offers to set the longer side; an
            // edge of 2000 reads "2000px" and is lit. They are literals and do not follow
            // OUTPUT_SIZE_PRESETS, so a change to that table needs a look here.
            if (edge == 0 || edge == 1200 || edge == 1600) {
                const auto [w, h] = tweak_output_size(s);
                return {std::string("Set ") + (w >= h ? "width" : "height") + "\xE2\x80\xA6", false};
            }
            return {std::to_string(edge) + "px", true};
        }
        case PanelKind::SizeDone:
            // True here, as for Copy, is a fixed accent look and does not reflect any state.
            return {"Done", true};
        case PanelKind::SizeCancel:
            return {"Cancel", false};
        case PanelKind::CropButton: {
            bool adjusted = false;
            // During editing the frame being dragged decides, and one that covers the whole
            // capture counts as no crop. Otherwise it is enough that a crop is stored.
            if (tab) adjusted = tab->crop_editing ? !whole_capture(*tab, tab->crop_edit_rect) : tab->crop.has_value();
            return {adjusted ? "Crop \xC2\xB7 adjust" : "Crop", s.tool_active && s.tool == TOOL_CROP};
        }
        case PanelKind::ToolButton: {
            bool selected = s.tool_active && s.tool == it.index;
            // With no tool armed, the button that matches the selected annotation's kind is lit.
            // An armed tool takes precedence over the selection.
            if (!s.tool_active && tab && tab->has_selection && tab->selected_index < tab->annotations.size())
                selected = tweak_tool_for_kind(tab->annotations[tab->selected_index].kind()) == it.index;
            return {TWEAK_TOOL_NAMES[std::min<std::uint64_t>(it.index, TWEAK_TOOL_COUNT - 1)], selected};
        }
        case PanelKind::SizeButton:
            return {it.index == 0 ? "S" : it.index == 1 ? "M" : "L", it.index == s.size_index};
        case PanelKind::UndoButton:
            return {"Undo", false};
        case PanelKind::ClearButton:
            return {"Clear", false};
        case PanelKind::SelectTextButton:
            return {"Select text", tab && tab->select_text.has_value()};
        case PanelKind::CopyButton:
            return {"Copy", true};
        case PanelKind::SaveButton:
            return {"Save", false};
        case PanelKind::ShareButton:
            return {"Share", false};
        default:
            return {"", false};
    }
}

// Each corner is mapped on its own through the same conversion as the overlays, so rects that
// share an edge in the capture also share it on screen.
RECT tweak_capture_rect_to_client(const TweakState& s, const TweakTab& tab, float left, float top, float right,
                                  float bottom) {
    const ScreenMap m = screen_map(s, tab);
    const POINT a = m.at(left, top), b = m.at(right, bottom);
    return RECT{a.x, a.y, b.x, b.y};
}

void tweak_fill_translucent_rects(HDC dc, COLORREF colour, std::span<const TranslucentRect> rects) {
    if (rects.empty()) return;
    MemoryDc src(CreateCompatibleDC(dc));
    // Made compatible with the target dc, not with src: a new memory DC holds a monochrome bitmap,
    // and a bitmap made from it could not carry the colour.
    GdiObject pixel(CreateCompatibleBitmap(dc, 1, 1));
    if (!src || !pixel) return;
    Selected pixel_in(src.get(), pixel.get());
    SetPixelV(src.get(), 0, 0, colour);
    for (const TranslucentRect& r : rects) {
        // A crop that touches the picture's edge gives a band of zero width or height, which has
        // nothing to blend.
        if (r.right <= r.left || r.bottom <= r.top) continue;
        // The last 0 turns per-pixel alpha off, so r.alpha alone sets the strength. The single
        // source pixel is stretched over the whole rect.
        BLENDFUNCTION blend{AC_SRC_OVER, 0, r.alpha, 0};
        AlphaBlend(dc, r.left, r.top, r.right - r.left, r.bottom - r.top, src.get(), 0, 0, 1, 1, blend);
    }
}

RECT tweak_crop_label_rect(POINT corner, SIZE text, LONG pane_top, float dpi_scale) noexcept {
    const LONG pad_x = tweak_g(4, dpi_scale), pad_y = tweak_g(1, dpi_scale), gap = tweak_g(3, dpi_scale);
    const LONG w = text.cx + 2 * pad_x, h = text.cy + 2 * pad_y;
    // The handle is the square (x - 5, y - 5) to (x + 6, y + 6); the chip goes above it, or
    // below it, inside the crop, when the pane has no room above.
    const LONG left = corner.x - CROP_HANDLE_HALF;
    // With a scale of 1, a corner at y = 100 and text 16 high, the chip is 18 high and runs from
    // 74 to 92, 3 above the handle's top at 95. With the corner and the pane's top both at 44 it
    // would start at 18, so it moves down to 53.
    LONG top = corner.y - CROP_HANDLE_HALF - gap - h;
    if (top < pane_top) top = corner.y + CROP_HANDLE_HALF + 1 + gap;
    return RECT{left, top, left + w, top + h};
}

// y is the top of a 22-pixel box in which the text is centred, not the top of the letters. The box
// does not scale with the DPI.
void tweak_draw_label(HDC dc, HFONT font, COLORREF colour, std::int32_t x, std::int32_t y, std::string_view text) {
    draw_line(dc, font, colour, RECT{x, y, x + 1400, y + 22}, text, 0);
}

void tweak_draw_label_ellipsis(HDC dc, HFONT font, COLORREF colour, const RECT& rect, std::string_view text) {
    draw_line(dc, font, colour, rect, text, DT_END_ELLIPSIS);
}

namespace {
// Rounds where tweak_g cuts: a scale of 1.25 gives 7.5 and so 8, not 7. The slider and its label
// rect both use this, so they agree on the knob's reach.
std::int32_t slider_knob_radius(float dpi_scale) noexcept { return std::int32_t(std::lround(6.0f * dpi_scale)); }
}  // namespace

// At its lowest value the knob sticks out left of the track by its radius, so the label ends that
// far away and 2 units more. At a scale of 1 and a slider starting at 814 the label runs from 750
// to 806.
RECT tweak_slider_label_rect(const RECT& slider, float dpi_scale) noexcept {
    // The sliders start 64 units right of the panel's edge.
    return RECT{slider.left - tweak_g(64, dpi_scale), slider.top,
                slider.left - slider_knob_radius(dpi_scale) - tweak_g(2, dpi_scale), slider.top + tweak_g(22, dpi_scale)};
}

void tweak_draw_slider(HDC dc, const TweakState& s, const RECT& r, float t, bool active) {
    const std::int32_t cy = (r.top + r.bottom) / 2;
    fill_solid(dc, RECT{r.left, cy - 2, r.right, cy + 2}, s.palette.hover);
    // std::clamp passes NaN through unchanged, so it is turned into 0 first.
    const float clamped = std::clamp(std::isnan(t) ? 0.0f : t, 0.0f, 1.0f);
    const std::int32_t k = r.left + trunc_sat(float(r.right - r.left) * clamped);
    const COLORREF c = active ? s.palette.accent : s.palette.border;
    fill_solid(dc, RECT{r.left, cy - 2, k, cy + 2}, c);
    const std::int32_t g = slider_knob_radius(s.dpi_scale);
    round_rect(dc, RECT{k - g, cy - g, k + g, cy + g}, 2 * g, c, c);
}

void tweak_draw_button(HDC dc, const RECT& rect, std::string_view text, const TweakState& s, bool selected,
                       bool hovered) {
    round_rect(dc, rect, 10, selected ? s.palette.accent : s.palette.surface,
               selected ? s.palette.accent : s.palette.border);
    // Selection beats hover: a selected button keeps the same text colour under the pointer.
    const COLORREF colour = selected ? s.palette.on_accent : hovered ? s.palette.text : s.palette.text_muted;
    draw_line(dc, s.button_font.get(), colour, rect, text, DT_CENTER);
}

// Later steps draw over earlier ones, so the order is background, tabs, picture, overlays and then
// the panel. Without a tab the picture and padding slider are left out, but the panel is still
// drawn.
void paint_tweak(HDC dc, const TweakState& s) {
    fill_solid(dc, RECT{0, 0, LONG(s.client_width), LONG(s.client_height)}, s.palette.window_bg);
    SetBkMode(dc, TRANSPARENT);
    paint_tabs(dc, s);
    const TweakTab* tab = s.active();
    if (tab) {
        paint_preview(dc, s, *tab);
        paint_crop_overlay(dc, s, *tab);
        paint_annotation_overlays(dc, s, *tab);
        if (tab->select_text) paint_tweak_text_selection(dc, s);
    }
    // The clock is read at paint time, so a timed message goes away only when the window is
    // painted again after its two seconds.
    tweak_draw_label(dc, s.label_font.get(), s.palette.text_muted, s.preview_pane.left,
                     std::int32_t(s.client_height) - G(s, 34), tweak_status_line(s, TweakClock::now()));
    paint_section_headers(dc, s);
    paint_output_block(dc, s);
    paint_panel_controls(dc, s);
    paint_caption_properties(dc, s);
    if (tab) paint_padding_slider(dc, s, *tab);
}

}  // namespace qc
