// Painting the video editor into a memory device context, back to front.
#include "recdone.h"

#include "text.h"

#include <algorithm>
#include <cmath>

namespace qc {

namespace {

// Draws the whole video editor from its state, without changing that state. recdone_paint is the
// entry point: it fills the background, then draws the header, picture, selection, panel, control
// rows, crop overlay, timeline and bottom buttons, each over what came before. Positions come from
// s.layout and the rectangle helpers that go with it, so the layout has to be current before
// painting. The small helpers at the top wrap GDI calls and create the pens, brushes and bitmaps
// they need for one call.
constexpr UINT LINE = DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX;

void text(HDC dc, const RECT& r, std::string_view utf8, HGDIOBJ font, COLORREF colour, UINT flags) {
    if (!utf8.empty()) draw_text(dc, static_cast<HFONT>(font), colour, r, utf8, flags);
}

// A rounded rectangle with a solid fill and an outline `pen_width` wide.
void rounded(HDC dc, const RECT& r, int corner, COLORREF fill_colour, COLORREF pen_colour, int pen_width = 1) {
    // A one pixel outline goes through the shared helper; only wider ones need their own pen and
    // brush.
    if (pen_width == 1) {
        fill_round_rect(dc, r, fill_colour, pen_colour, corner);
        return;
    }
    GdiObject pen(CreatePen(PS_SOLID, pen_width, pen_colour));
    GdiObject brush(CreateSolidBrush(fill_colour));
    // The selections are declared after the pen and brush and so are destroyed before them. GDI
    // does not delete an object that is still selected into a device context.
    Selected p(dc, pen.get());
    Selected b(dc, brush.get());
    RoundRect(dc, r.left, r.top, r.right, r.bottom, corner, corner);
}

// The null brush leaves the inside untouched, so the picture stays visible through the frame. The
// width stays 1 because GDI draws dotted pens only at that width.
void rectangle(HDC dc, const RECT& r, COLORREF pen_colour, int pen_style) {
    GdiObject pen(CreatePen(pen_style, 1, pen_colour));
    Selected p(dc, pen.get());
    Selected b(dc, GetStockObject(NULL_BRUSH));
    Rectangle(dc, r.left, r.top, r.right, r.bottom);
}

void circle(HDC dc, int cx, int cy, int radius, COLORREF fill_colour, COLORREF pen_colour, int pen_width) {
    GdiObject pen(CreatePen(PS_SOLID, pen_width, pen_colour));
    GdiObject brush(CreateSolidBrush(fill_colour));
    Selected p(dc, pen.get());
    Selected b(dc, brush.get());
    Ellipse(dc, cx - radius, cy - radius, cx + radius, cy + radius);
}

// Covers the rectangle with the colour at a constant alpha (of 255).
void blend(HDC dc, const RECT& r, COLORREF colour, BYTE alpha) {
    if (r.right <= r.left || r.bottom <= r.top) return;
    // Stretches a single pixel of the colour over the rectangle, as AlphaBlend needs a bitmap
    // source. If the device context or bitmap can't be made, nothing is drawn.
    MemoryDc src(CreateCompatibleDC(dc));
    BITMAPINFO bi = top_down_dib_info(1, 1);
    void* bits = nullptr;
    GdiObject bitmap(CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0));
    if (!src || !bitmap || !bits) return;
    auto* px = static_cast<std::uint8_t*>(bits);
    // DIB pixels are stored as blue, green, red.
    px[0] = GetBValue(colour);
    px[1] = GetGValue(colour);
    px[2] = GetRValue(colour);
    px[3] = 0;
    Selected keep(src.get(), bitmap.get());
    // The last field is 0, so the pixel's own alpha byte is ignored and only the constant counts:
    // 170 of 255 covers two thirds.
    BLENDFUNCTION bf{AC_SRC_OVER, 0, alpha, 0};
    AlphaBlend(dc, r.left, r.top, r.right - r.left, r.bottom - r.top, src.get(), 0, 0, 1, 1, bf);
}

// A top-down 32-bit picture stretched into the destination with halftone filtering.
// The source is the left `src_w` columns of the whole picture height.
void picture(HDC dc, int x, int y, int w, int h, const std::uint8_t* bytes, int src_w, int full_w, int full_h) {
    BITMAPINFO bi = top_down_dib_info(full_w, full_h);
    SetStretchBltMode(dc, HALFTONE);
    // Windows asks for the brush origin to be set again after HALFTONE is chosen, or the brush
    // pattern can be misaligned.
    SetBrushOrgEx(dc, 0, 0, nullptr);
    StretchDIBits(dc, x, y, w, h, 0, 0, src_w, full_h, bytes, &bi, DIB_RGB_COLORS, SRCCOPY);
}

// The part `source` of a full_w x full_h picture stretched over `target`.
void picture_part(HDC dc, const RECT& target, const std::uint8_t* bytes, int full_w, int full_h, const RECT& source) {
    const int top = std::clamp(int(source.top), 0, full_h), rows = std::clamp(int(source.bottom), top, full_h) - top;
    if (rows <= 0 || source.right <= source.left) return;
    // Only the rows shown, so that the source's y needs no convention.
    const std::uint8_t* first = bytes + std::size_t(top) * std::size_t(full_w) * 4;
    // The header describes only the rows from `first` on, but keeps the full width, because GDI
    // derives the row stride from it.
    BITMAPINFO bi = top_down_dib_info(full_w, rows);
    SetStretchBltMode(dc, HALFTONE);
    SetBrushOrgEx(dc, 0, 0, nullptr);
    StretchDIBits(dc, target.left, target.top, target.right - target.left, target.bottom - target.top, source.left, 0,
                  source.right - source.left, rows, first, &bi, DIB_RGB_COLORS, SRCCOPY);
}

// t is the knob's place from 0 to 1 and is clamped, so a value outside its range parks the knob at
// an end. The active part is painted over the track, and the knob last. At the ends the knob
// reaches past r by its radius.
void slider(HDC dc, const RECT& r, float t, int knob_radius, COLORREF track, COLORREF active, float scale) {
    const int s2 = scaled_px(2, scale);
    const int cy = (r.top + r.bottom) / 2;
    fill_solid(dc, rect_ltrb(r.left, cy - s2, r.right, cy + s2), track);
    const int kx = r.left + int(std::lround(double(r.right - r.left) * std::clamp(t, 0.0f, 1.0f)));
    fill_solid(dc, rect_ltrb(r.left, cy - s2, kx, cy + s2), active);
    circle(dc, kx, cy, knob_radius, active, active, 1);
}

// A normalized frame point inside the shown video rectangle.
POINT to_video(const RECT& v, const CropRect& crop, float x, float y) {
    const float fx = std::clamp((x - crop.x) / std::max(crop.w, 1.0f / 8388608.0f), 0.0f, 1.0f);
    const float fy = std::clamp((y - crop.y) / std::max(crop.h, 1.0f / 8388608.0f), 0.0f, 1.0f);
    return POINT{v.left + LONG(fx * float(v.right - v.left)), v.top + LONG(fy * float(v.bottom - v.top))};
}

void paint_selection(HDC dc, const VideoEditorState& s) {
    if (!s.selected_item || *s.selected_item >= s.items.size()) return;
    const OverlayItem& item = s.items[*s.selected_item];
    // The outline shows only while the item itself is on screen. The adjusted time keeps this test
    // inside the trim when the playhead stands at its end.
    if (!item.active_at(recdone_selection_time(s))) return;
    auto v = recdone_preview_rect(s);
    if (!v) return;
    const CropRect crop = recdone_shown_crop(s);
    const FrameSize out = recdone_cropped_size(s);
    const OverlayBounds b = overlay_item_bounds(item, OverlayFrame{crop, out.width, out.height});
    const POINT a = to_video(*v, crop, b.x0, b.y0), z = to_video(*v, crop, b.x1, b.y1);
    const int m = scaled_px(5, s.scale);
    rectangle(dc, rect_ltrb(a.x - m, a.y - m, z.x + m, z.y + m), s.palette.accent, PS_DOT);
    if (!item.shape.is_two_point()) return;
    OverlayPoint p0, p1;
    // Collects the two points that get handles. A new two-point shape needs its own branch here,
    // or both handles are drawn at the default point.
    std::visit(
        [&](const auto& g) {
            using T = std::decay_t<decltype(g)>;
            if constexpr (std::is_same_v<T, OverlayShape::Arrow> || std::is_same_v<T, OverlayShape::Line>) {
                p0 = g.start;
                p1 = g.end;
            } else if constexpr (std::is_same_v<T, OverlayShape::Box> || std::is_same_v<T, OverlayShape::Oval> ||
                                 std::is_same_v<T, OverlayShape::Mark> || std::is_same_v<T, OverlayShape::Blur>) {
                p0 = g.a;
                p1 = g.b;
            }
        },
        item.shape.geometry);
    const int radius = scaled_px(7, s.scale);
    const int pen = std::max(scaled_px(2, s.scale), 1);
    for (const OverlayPoint& p : {p0, p1}) {
        const POINT c = to_video(*v, crop, p.x, p.y);
        // Filled with the background colour and ringed in the accent, so the handles stand out
        // from the dotted frame.
        circle(dc, c.x, c.y, radius, s.palette.window_bg, s.palette.accent, pen);
    }
}

void paint_panel(HDC dc, const VideoEditorState& s) {
    const EditorLayout& l = s.layout;
    const Palette& pal = s.palette;
    auto S = [&](float n) { return scaled_px(n, s.scale); };
    // A closed panel is reduced to its button, which names the active tool if there is one.
    // Nothing below is drawn then, whatever is selected.
    if (!s.panel_open) {
        recdone_draw_button(dc, l.add_button, s.tool ? overlay_tool_row(*s.tool).label : "+ Add", s.tool.has_value(), s);
        return;
    }
    recdone_draw_button(dc, l.add_button, "Done", true, s);
    // Drawn before the controls, since its fill covers everything beneath it.
    rounded(dc, recdone_properties_panel_rect(s), S(12), pal.window_bg, pal.border);
    const bool have_item = s.selected_item && *s.selected_item < s.items.size();
    for (const auto& chip : l.tool_chips) {
        bool active = s.tool == chip.tool;
        // With no tool active, the chip that matches the selected item's shape is lit instead.
        if (!s.tool && have_item) active = overlay_tool_for_shape(s.items[*s.selected_item].shape.kind()) == chip.tool;
        recdone_draw_button(dc, chip.rect, chip.label, active, s);
    }
    for (const auto& sw : l.colour_swatches) {
        const auto& c = annotation_colour(sw.value);
        const bool chosen = sw.value == s.colour_index;
        rounded(dc, sw.rect, S(8), RGB(c[0], c[1], c[2]), chosen ? pal.text : pal.border, chosen ? 3 : 1);
    }
    auto label_beside = [&](const RECT& control, std::string_view label, COLORREF colour) {
        text(dc, recdone_panel_label_rect(l, s.scale, control), label, s.fonts.small.get(), colour,
             LINE | DT_LEFT | DT_END_ELLIPSIS);
    };
    if (recdone_caption_panel_visible(s)) {
        label_beside(l.caption_size_slider, fill("Size {}", std::lround(s.caption_size * 24.0f)),
                     pal.text_muted);
        // Maps sizes from 0.7 to 3.4 onto the slider: 2.05 puts the knob in the middle and reads
        // "Size 49".
        slider(dc, l.caption_size_slider, (s.caption_size - 0.7f) / 2.7f, S(6), pal.hover, pal.accent, s.scale);
        for (const auto& chip : l.box_chips)
            recdone_draw_button(dc, chip.rect, chip.value ? "Caption box" : "Shadow", (chip.value != 0) == s.caption_box,
                                s);
        label_beside(l.box_opacity_slider, fill("Box {}%", std::lround(s.caption_box_opacity * 100.0f)),
                     s.caption_box ? pal.text_muted : pal.text_subtle);
        // Opacity runs from 0.2 to 0.95, so 0.575 is the middle. With the caption box off, the
        // slider is still drawn but in muted colours.
        slider(dc, l.box_opacity_slider, (s.caption_box_opacity - 0.2f) / 0.75f, S(6), pal.hover,
               s.caption_box ? pal.accent : pal.border, s.scale);
    } else {
        static constexpr const char* kSizes[] = {"S", "M", "L"};
        for (const auto& chip : l.size_chips)
            recdone_draw_button(dc, chip.rect, kSizes[std::min<std::uint64_t>(chip.value, 2)], chip.value == s.size_index,
                                s);
    }
    recdone_draw_button(dc, l.undo_button, "Undo", false, s);
    recdone_draw_button(dc, l.delete_item_button, "Delete", false, s);
    if (have_item && !l.timing_chips.empty()) {
        const OverlayItem& item = s.items[*s.selected_item];
        label_beside(l.timing_chips.front().rect, "Timing", pal.text_muted);
        const bool whole = item.start <= 0 && item.end >= s.duration;
        // The second chip is lit for each span that doesn't cover the whole video, whatever its
        // length.
        for (const auto& chip : l.timing_chips)
            recdone_draw_button(dc, chip.rect, chip.value ? "3 sec here" : "Whole video", (chip.value == 0) == whole, s);
    }
}

void paint_crop_overlay(HDC dc, const VideoEditorState& s) {
    if (!s.crop_mode) return;
    auto v = recdone_preview_rect(s);
    if (!v) return;
    auto S = [&](float n) { return scaled_px(n, s.scale); };
    const Palette& pal = s.palette;
    const double vw = v->right - v->left, vh = v->bottom - v->top;
    const CropRect& c = s.pending_crop;
    // Each edge is rounded on its own, not built from a rounded width. Over a video 512 wide, a
    // crop from 0.25 to 0.75 runs from 128 to 384 past its left edge.
    const RECT r = rect_ltrb(v->left + int(std::lround(c.x * vw)), v->top + int(std::lround(c.y * vh)),
                      v->left + int(std::lround((c.x + c.w) * vw)), v->top + int(std::lround((c.y + c.h) * vh)));
    // Dims what the crop leaves out. The top and bottom bands take the full width and the side
    // bands only the height between them, so no pixel is blended twice and darkens more than the
    // rest.
    blend(dc, rect_ltrb(v->left, v->top, v->right, r.top), pal.window_bg, 170);
    blend(dc, rect_ltrb(v->left, r.bottom, v->right, v->bottom), pal.window_bg, 170);
    blend(dc, rect_ltrb(v->left, r.top, r.left, r.bottom), pal.window_bg, 170);
    blend(dc, rect_ltrb(r.right, r.top, v->right, r.bottom), pal.window_bg, 170);
    rectangle(dc, r, pal.accent, PS_SOLID);
    const int k = S(5);
    for (POINT p : {POINT{r.left, r.top}, POINT{r.right, r.top}, POINT{r.right, r.bottom}, POINT{r.left, r.bottom}}) {
        GdiObject pen(CreatePen(PS_SOLID, 1, pal.window_bg));
        GdiObject brush(CreateSolidBrush(pal.accent));
        Selected sp(dc, pen.get());
        Selected sb(dc, brush.get());
        // Rectangle leaves out its right and bottom edges, so the extra 1 centres the square on
        // the corner: k = 5 gives 11 pixels.
        Rectangle(dc, p.x - k, p.y - k, p.x + k + 1, p.y + k + 1);
    }
    // The size label sits above the crop, or inside it when fewer than 20 scaled units remain
    // below the video's top.
    const int top = r.top - v->top < S(20) ? r.top + S(6) : r.top - S(18);
    text(dc, rect_ltrb(r.left + S(4), top, r.left + S(160), top + S(18)), recdone_crop_label(s), s.fonts.small.get(), pal.text,
         LINE | DT_LEFT);
}

void paint_timeline(HDC dc, const VideoEditorState& s) {
    // Without thumbnails or a duration the whole strip is skipped, along with its time text and
    // speed buttons.
    if (s.styled_thumbnails.empty() || s.duration <= 0) return;
    auto S = [&](float n) { return scaled_px(n, s.scale); };
    const Palette& pal = s.palette;
    const EditorLayout& l = s.layout;
    const RECT& tl = l.timeline_rect;
    text(dc, recdone_timeline_label_rect(l, s.scale), "TIMELINE", s.fonts.small.get(), pal.text_subtle,
         LINE | DT_LEFT);
    // Each thumbnail covers the stretch of the time axis it was decoded for, whatever its
    // proportions; a file cut short leaves the stretches after its last thumbnail empty.
    const std::size_t count = s.styled_thumbnails.size();
    for (std::size_t k = 0; k < count; ++k) {
        const FrameImage& t = s.styled_thumbnails[k];
        const RECT slot = recdone_thumbnail_rect(s, k);
        if (t.width == 0 || t.height == 0 || slot.right <= slot.left) continue;
        const RECT part = recdone_thumbnail_source(t.width, t.height, slot.right - slot.left, slot.bottom - slot.top);
        picture_part(dc, slot, t.bytes.data(), int(t.width), int(t.height), part);
    }
    for (std::size_t i = 0; i < s.sections.size(); ++i) {
        const SpeedSection& sec = s.sections[i];
        // recdone_timeline_x can return positions outside the timeline, so both ends are limited
        // before the band is drawn.
        const int x0 = std::clamp(recdone_timeline_x(s, sec.start), int(tl.left), int(tl.right));
        const int x1 = std::clamp(recdone_timeline_x(s, sec.end), int(tl.left), int(tl.right));
        const bool selected = s.selected_section == i;
        const RECT band = rect_ltrb(x0, tl.top, x1, tl.top + S(20));
        fill_solid(dc, band, selected ? pal.accent : pal.border);
        text(dc, rect_ltrb(x0 + S(4), band.top, x1 - S(4), band.bottom), fill("{}\u00d7", sec.speed), s.fonts.small.get(),
             selected ? pal.on_accent : pal.text, LINE | DT_LEFT);
    }
    const int xs = recdone_timeline_x(s, s.trim_start), xe = recdone_timeline_x(s, s.trim_end);
    // Shades what the trim drops, over the thumbnails and speed bands. An untrimmed side gives an
    // empty rectangle, which blend ignores.
    blend(dc, rect_ltrb(tl.left, tl.top, std::min(xs, int(tl.right)), tl.bottom), pal.window_bg, 165);
    blend(dc, rect_ltrb(std::max(xe, int(tl.left)), tl.top, tl.right, tl.bottom), pal.window_bg, 165);
    // Halved after scaling: 5 gives 2 on each side, a handle 4 pixels wide.
    const int half = S(5) / 2;
    for (int hx : {xs, xe}) fill_solid(dc, rect_ltrb(hx - half, tl.top - S(3), hx + half, tl.bottom + S(3)), pal.accent);
    // Painted after the shading and handles, so the playhead stays visible when it stands on a
    // trim edge.
    const int px = recdone_timeline_x(s, s.playhead);
    fill_solid(dc, rect_ltrb(px - 1, tl.top - S(7), px + 1, tl.bottom + S(5)), pal.text);
    rounded(dc, recdone_playhead_tab_rect(l, s.scale, px), S(4), pal.text, pal.text);

    const bool section_selected = s.selected_section && *s.selected_section < s.sections.size();
    // The time text has to end before whichever controls share its row: the speed chips for a
    // selected section, otherwise the + Speed button.
    const int limit = section_selected ? (l.speed_chips.empty() ? int(tl.right) : int(l.speed_chips.front().rect.left))
                                       : int(l.add_speed_button.left);
    text(dc, rect_ltrb(tl.left, tl.bottom + S(6), limit - S(8), tl.bottom + S(28)), recdone_time_text(s), s.fonts.small.get(),
         pal.text_muted, LINE | DT_LEFT | DT_END_ELLIPSIS);
    if (!section_selected) {
        recdone_draw_button(dc, l.add_speed_button, "+ Speed", s.add_speed_mode, s);
    } else {
        const std::uint32_t speed = s.sections[*s.selected_section].speed;
        for (const auto& chip : l.speed_chips) {
            recdone_draw_button(dc, chip.rect, fill("{}\u00d7", chip.value), chip.value == speed, s);
        }
        recdone_draw_button(dc, l.remove_section_button, "Remove", false, s);
    }
}

}  // namespace

// Draws no state of its own: the caller decides what active means, and the label is cut with an
// ellipsis if it doesn't fit.
void recdone_draw_button(HDC dc, const RECT& r, std::string_view label, bool active, const VideoEditorState& s) {
    const Palette& pal = s.palette;
    rounded(dc, r, scaled_px(9, s.scale), active ? pal.accent : pal.surface, active ? pal.accent : pal.border);
    text(dc, r, label, s.fonts.small.get(), active ? pal.on_accent : pal.text_muted,
         LINE | DT_CENTER | DT_END_ELLIPSIS);
}

void recdone_paint(HDC dc, const VideoEditorState& s) {
    const Palette& pal = s.palette;
    const EditorLayout& l = s.layout;
    const int w = s.client_width, h = s.client_height;
    auto S = [&](float n) { return scaled_px(n, s.scale); };
    // Text goes over fills and pictures, and an opaque background mode would paint a box behind
    // each string.
    SetBkMode(dc, TRANSPARENT);

    fill_solid(dc, rect_ltrb(0, 0, w, h), pal.window_bg);

    text(dc, rect_ltrb(S(22), S(6), w - S(22), S(28)), "Recording editor", s.fonts.title.get(), pal.text, LINE | DT_LEFT);
    text(dc, rect_ltrb(S(22), S(28), w - S(22), S(48)), s.info_line, s.fonts.small.get(), pal.text_muted, LINE | DT_LEFT);
    text(dc, rect_ltrb(S(22), S(48), w - S(22), S(68)), path_utf8(s.source_path), s.fonts.small.get(), pal.text_subtle,
         LINE | DT_LEFT | DT_END_ELLIPSIS);

    // With no image yet, neither the picture nor the preview's frame is drawn.
    if (auto pic = recdone_picture_rect(s)) {
        rounded(dc, l.preview_area, S(14), pal.surface, pal.border);
        const FrameImage& img = *s.display_image;
        picture(dc, pic->left, pic->top, pic->right - pic->left, pic->bottom - pic->top, img.bytes.data(),
                int(img.width), int(img.width), int(img.height));
    }

    // The selection comes before the panel, so an open panel covers any outline beneath it.
    paint_selection(dc, s);
    paint_panel(dc, s);

    const RECT& pa = l.preview_area;
    text(dc, rect_ltrb(pa.left + S(16), pa.bottom - S(34), pa.right - S(16), pa.bottom - S(12)), recdone_hint_text(s),
         s.fonts.small.get(), pal.text, LINE | DT_CENTER | DT_END_ELLIPSIS);

    text(dc, recdone_matte_label_rect(l, s.scale), "Matte", s.fonts.small.get(), pal.text_muted, LINE | DT_LEFT);
    for (const auto& sw : l.matte_swatches) {
        const bool chosen = sw.value == s.matte_index;
        rounded(dc, sw.rect, S(9), chosen ? pal.accent : pal.surface, chosen ? pal.accent : pal.border);
        // An index past the styles, possible if the list shrank after the last layout, gets an
        // empty name instead of a read out of bounds.
        const char* name = sw.value < s.matte_styles.size() ? s.matte_styles[sw.value].name : "";
        text(dc, sw.rect, name, s.fonts.small.get(), chosen ? pal.on_accent : pal.text_muted,
             LINE | DT_CENTER | DT_END_ELLIPSIS);
    }

    const RECT& ps = l.padding_slider;
    text(dc, recdone_padding_label_rect(l, s.scale), "Padding", s.fonts.small.get(), pal.text_muted, LINE | DT_LEFT);
    const bool none = recdone_matte_is_none(s);
    // Padding from 0.015 to 0.18 spans the slider, with 0.0975 in the middle. With no matte the
    // slider is greyed, but it keeps its knob position.
    slider(dc, ps, (s.padding - 0.015f) / 0.165f, S(7), none ? pal.border : pal.hover,
           none ? pal.text_subtle : pal.accent, s.scale);

    if (!l.aspect_chips.empty()) {
        text(dc, recdone_aspect_label_rect(l, s.scale), "Aspect", s.fonts.small.get(), pal.text_muted, LINE | DT_LEFT);
        for (const auto& chip : l.aspect_chips)
            recdone_draw_button(dc, chip.rect, video_aspect_preset(chip.value).label, chip.value == s.aspect_index, s);
    }

    // In crop mode the button applies the pending crop; otherwise its label tells whether a crop
    // is stored.
    if (s.crop_mode) recdone_draw_button(dc, l.crop_button, "Apply", true, s);
    else recdone_draw_button(dc, l.crop_button, is_whole_frame(s.crop) ? "Crop" : "Cropped", false, s);

    paint_crop_overlay(dc, s);
    paint_timeline(dc, s);

    text(dc, rect_ltrb(w / 2, S(44), w - S(24), S(66)), recdone_status_text(s), s.fonts.small.get(), pal.accent,
         LINE | DT_RIGHT | DT_END_ELLIPSIS);

    // i is the index recdone_hit_button returns, so the hovered button can be matched by number.
    // The first button keeps its accent colours when hovered.
    for (std::size_t i = 0; i < l.buttons.size(); ++i) {
        const EditorButton& b = l.buttons[i];
        const bool primary = i == 0;
        rounded(dc, b.rect, S(10), primary ? pal.accent : pal.surface, primary ? pal.accent : pal.border);
        const COLORREF colour = primary ? pal.on_accent : (s.hovered_button == int(i) ? pal.text : pal.text_muted);
        text(dc, b.rect, recdone_button_label(s, b), s.fonts.body.get(), colour, LINE | DT_CENTER);
    }
}

}  // namespace qc
