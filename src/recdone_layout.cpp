// The video editor's layout, hit tests of its row, and the texts and rectangles that
// painting and input read from the state.
#include "recdone.h"

#include "text.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qc {

namespace {

// Computes where the video editor's controls and picture lie for a window size and scale, and
// derives times, points and label texts from the editor state. recdone_apply_layout measures the
// labels in the state's fonts and stores the result of recdone_layout in s.layout. The functions
// that place the picture, the properties panel and the timeline read those rectangles, so it has
// to run before them, and again once the size, scale, fonts or matte styles change. Hit tests and
// painting work on the same rectangles, which keeps a click on what is drawn.
int sat_int(double v) noexcept {
    // Converting a NaN or an out-of-range double to int is undefined, so those values are settled
    // before the cast: NaN becomes 0 and the rest stick at the ends of int. The cast itself drops
    // the fraction, so callers that want the nearest pixel round first.
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<int>::max();
    if (v <= -2147483648.0) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

// Pads to two characters and never cuts: 7 gives "07" and 125 gives "125".
std::string two_digits(std::int64_t v) {
    std::string t = std::to_string(v);
    return t.size() < 2 ? "0" + t : t;
}

// One row per button, joined to EditorButton by kind. recdone_layout sizes the button for the
// widest of the three labels, so recdone_button_label can swap texts without a new layout; a text
// added there has to be added here too. An empty string means there is no such label.
struct ButtonSpec {
    EditorButtonKind kind;
    const char* label;
    float width;
    const char* alternative;  // the label once the video is edited, or while it plays or exports
    const char* busy;         // the label while sharing
};
// The order is the order on screen from left to right, and recdone_paint gives the first button
// the accent colours.
constexpr ButtonSpec BUTTONS[] = {
    {EditorButtonKind::Export, "Export edit", 108, "Cancel export", ""},
    {EditorButtonKind::Play, "Play", 82, "Pause", ""},
    {EditorButtonKind::ShowInFolder, "Show in folder", 126, "Show original", ""},
    {EditorButtonKind::Copy, "Copy", 112, "Copy original", ""},
    {EditorButtonKind::Share, "Share", 90, "Share original", "Sharing\u2026"},
    {EditorButtonKind::Delete, "Delete", 80, "", ""},
};
// Room each side of a button's or chip's text.
constexpr float TEXT_MARGIN = 8;

}  // namespace

// Rounds to the nearest pixel, halves away from zero, and saturates through sat_int: 760 at scale
// 1.25 gives 950.
int rounded_length(float n, float scale) noexcept {
    const float v = n * scale;
    if (std::isnan(v)) return 0;
    return sat_int(std::round(double(v)));
}

// Works in client pixels from the window's edges inwards: the timeline and the rows below it hang
// from the bottom, the preview takes the height that remains, and the overlay panel hangs from the
// right edge. widths may be null; the sizes then come from the constants alone. The order of the
// steps matters, as later controls read the edges of earlier ones.
EditorLayout recdone_layout(float scale, int client_width, int client_height, std::size_t matte_style_count,
                            const EditorTextWidths* widths) {
    auto S = [scale](float n) { return scaled_px(n, scale); };
    // Gives the widest of the texts in pixels, or 0 when there is no measuring function for that
    // font. Callers take 0 as unknown and fall back on their fixed sizes.
    auto measure = [widths](bool body, std::initializer_list<std::string_view> texts) {
        int widest = 0;
        if (!widths) return 0;
        const auto& fn = body ? widths->body : widths->small;
        if (!fn) return 0;
        for (std::string_view t : texts) widest = std::max(widest, fn(t));
        return widest;
    };
    // A button or chip is at least as wide as its widest label and a margin each side.
    auto fit = [&](int base, bool body, std::initializer_list<std::string_view> texts) {
        const int text = measure(body, texts);
        // With a scaled margin of 8, a text of 90 turns a base of 82 into 106, while a text of 60
        // needs only 76 and leaves the 82.
        return text > 0 ? std::max(base, text + 2 * S(TEXT_MARGIN)) : base;
    };
    // A label's box ends this far before the control it names.
    auto label_end = [&](int left, std::string_view text, int gap) { return left + measure(false, {text}) + gap; };
    // A client area below 760 by 620 scaled units is laid out as if it had that size, so controls
    // run past the window's edge instead of collapsing onto each other.
    const int W = std::max(client_width, rounded_length(760, scale));
    const int H = std::max(client_height, rounded_length(620, scale));
    const int R = W - S(24);
    // T is the timeline's top. The timeline's height is a ninth of H held between 64 and 80 scaled
    // units: at scale 1, H = 620 gives 68 and T = 472, while H = 900 gives 100, cut to 80, and T =
    // 740. The inner max keeps the upper bound from falling below the lower one, which std::clamp
    // requires.
    const int T = H - S(80) - std::clamp(H / 9, S(64), std::max(S(64), S(80)));
    EditorLayout l;

    l.preview_area = rect_ltrb(S(24), S(74), R, T - S(86));

    const int n = int(std::min<std::size_t>(matte_style_count, 1000));
    if (n > 0) {
        const int x0 = std::max(S(52) + S(24), label_end(S(22), "Matte", S(6)));
        // The n - 1 gaps come off before the split, and the floor of n leaves each swatch at least
        // one pixel. At scale 1 with R = 736, x0 = 76 and six styles, 660 - 35 = 625 gives
        // swatches 104 wide, the last ending at 735.
        const int space = std::max((R - x0) + (1 - n) * S(7), n);
        const int w = space / n;
        const int top = T - S(86) + S(4);
        for (int i = 0; i < n; ++i) {
            const int left = x0 + i * (w + S(7));
            l.matte_swatches.push_back({rect_ltrb(left, top, left + w, top + S(28)), std::uint64_t(i)});
        }
    }

    // The row with padding, aspect and crop sits under the swatches, or moves up into their place
    // when there are no styles: at scale 1 and T = 472 it starts at 426 with swatches and at 398
    // without.
    const int y2 = n > 0 ? l.matte_swatches.front().rect.bottom + S(8) : T - S(86) + S(12);
    const int y2b = y2 + S(26);
    const int pad_left = std::max(S(24) + S(68), label_end(S(22), "Padding", S(8)));
    l.padding_slider = rect_ltrb(pad_left, y2, std::max(S(24) + S(258), pad_left + S(60)), y2b);
    const int crop_w = fit(S(62), false, {"Crop", "Cropped", "Apply"});
    l.crop_button = rect_ltrb(R - crop_w, y2, R, y2b);
    {
        const int x0 = std::max(S(24) + S(344), label_end(l.padding_slider.right + S(18), "Aspect", S(8)));
        const int E = R - crop_w - S(12);
        // Five chips share what lies between the padding slider and the crop button, less four
        // gaps. At scale 1 and R = 736 with unmeasured texts, 662 - (368 + 24) = 270 gives chips
        // of 54.
        const int space = std::max(E - (x0 + 4 * S(6)), 1);
        int widest = 0;
        for (std::uint64_t i = 0; i < 5; ++i) widest = std::max(widest, measure(false, {video_aspect_preset(i).label}));
        const int w = std::max({space / 5, S(48), widest > 0 ? widest + 2 * S(TEXT_MARGIN) : 0});
        for (int i = 0; i < 5; ++i) {
            const int left = x0 + i * (w + S(6));
            // The minimum widths can add up to more than the space, so a chip's right edge stops
            // at E and does not run under the crop button.
            l.aspect_chips.push_back({rect_ltrb(left, y2, std::min(left + w, E), y2b), std::uint64_t(i)});
        }
    }

    l.timeline_rect = rect_ltrb(S(24), T, R, H - S(80));

    const int ys = H - S(80) + S(3);
    l.add_speed_button = rect_ltrb(R - fit(S(104), false, {"+ Speed"}), ys, R, ys + S(24));
    // Shares its row and right edge with the + Speed button; paint_timeline draws one or the
    // other, depending on whether a speed section is selected.
    l.remove_section_button = rect_ltrb(R - fit(S(64), false, {"Remove"}), ys, R, ys + S(24));
    {
        const int chip_w = fit(S(34), false, {"2\u00d7", "4\u00d7", "8\u00d7", "16\u00d7"});
        const float offsets[] = {152, 114, 76, 38};
        for (int i = 0; i < 4; ++i) {
            // The fixed offsets step by 38, a chip of 34 and a gap of 4. Wider chips need their
            // own step: at scale 1, chips of 40 get offsets of 176, 132, 88 and 44, so the row
            // grows to the left and keeps its distance from the Remove button.
            const int offset = chip_w > S(34) ? (4 - i) * (chip_w + S(4)) : S(offsets[i]);
            const int left = int(l.remove_section_button.left) - offset - S(6);
            l.speed_chips.push_back({rect_ltrb(left, ys, left + chip_w, ys + S(24)), SECTION_SPEEDS[i]});
        }
    }

    {
        const int top = H - S(52);
        int x = S(24);
        for (const auto& b : BUTTONS) {
            // The body flag has to match the font recdone_paint uses: these labels are drawn in
            // fonts.body, the chips in fonts.small.
            const int w = fit(S(b.width), true, {b.label, b.alternative, b.busy});
            l.buttons.push_back({rect_ltrb(x, top, x + w, top + S(34)), b.kind, b.label});
            x += w + S(9);
        }
    }

    // P and Q are the panel's left and top edges, and its contents are offset from them. They are
    // not stored; recdone_properties_panel_rect recovers them from the first tool chip by taking
    // off the same scaled 10.
    const int P = R - S(382);
    const int Q = S(74) + S(42) + S(8);
    {
        // While the panel is closed the add button shows the active tool's label, so each tool's
        // label counts towards its width.
        int tool_w = measure(false, {"+ Add", "Done"});
        for (const auto& t : OVERLAY_TOOLS) tool_w = std::max(tool_w, measure(false, {t.label}));
        const int w = tool_w > 0 ? std::max(S(76), tool_w + 2 * S(TEXT_MARGIN)) : S(76);
        l.add_button = rect_ltrb(w > S(76) ? R - S(12) - w : R - S(88), S(12) + S(74), R - S(12), S(74) + S(42));
    }
    for (std::size_t k = 0; k < OVERLAY_TOOL_COUNT; ++k) {
        // Three chips to a row: at scale 1, k = 4 lands at P + 132 and Q + 44. Three rows end at Q
        // + 106, above the colour swatches at Q + 116, so a tenth tool would need the rows below
        // moved.
        const int left = P + S(10) + int(k % 3) * S(122);
        const int top = Q + S(10) + int(k / 3) * S(34);
        l.tool_chips.push_back({rect_ltrb(left, top, left + S(114), top + S(28)), OVERLAY_TOOLS[k].tool, OVERLAY_TOOLS[k].label});
    }
    for (int k = 0; k < 4; ++k) {
        const int left = P + S(12) + k * S(30);
        l.colour_swatches.push_back({rect_ltrb(left, Q + S(116), left + S(22), Q + S(138)), std::uint64_t(k)});
    }
    for (int k = 0; k < 3; ++k) {
        const int left = P + S(146) + k * S(34);
        l.size_chips.push_back({rect_ltrb(left, Q + S(114), left + S(28), Q + S(140)), std::uint64_t(k)});
    }
    // The panel's right-hand controls keep their right edges and grow to the left.
    const int delete_left = std::min(P + S(314), P + S(372) - fit(S(58), false, {"Delete"}));
    // The row is solved from right to left, because each control's left edge limits the right edge
    // of the next. At scale 1, a Delete button 70 wide starts at P + 302 instead of P + 314, so
    // Undo ends at P + 296 and, at 54 wide, starts at P + 242.
    l.delete_item_button = rect_ltrb(delete_left, Q + S(114), P + S(372), Q + S(140));
    const int undo_right = std::min(P + S(308), delete_left - S(6));
    l.undo_button = rect_ltrb(std::min(P + S(254), undo_right - fit(S(54), false, {"Undo"})), Q + S(114), undo_right, Q + S(140));
    // The caption row is chained the same way: Caption box pushes Shadow, and Shadow pushes the
    // right end of the size slider.
    const int box_on_left = std::min(P + S(286), P + S(372) - fit(S(86), false, {"Caption box"}));
    const int box_off_right = std::min(P + S(278), box_on_left - S(8));
    const int box_off_left = std::min(P + S(206), box_off_right - fit(S(72), false, {"Shadow"}));
    l.box_chips.push_back({rect_ltrb(box_off_left, Q + S(152), box_off_right, Q + S(178)), 0});
    l.box_chips.push_back({rect_ltrb(box_on_left, Q + S(152), P + S(372), Q + S(178)), 1});
    const int size_right = std::min(P + S(190), box_off_left - S(16));
    // The left edge makes room for the label, but stays at least 40 scaled units from the right
    // edge, so a long label loses room before the slider shrinks below that.
    l.caption_size_slider =
        rect_ltrb(std::min(std::max(P + S(58), label_end(P + S(12), "Size 88", S(6))), size_right - S(40)), Q + S(152),
           size_right, Q + S(178));
    l.box_opacity_slider =
        rect_ltrb(std::min(std::max(P + S(92), label_end(P + S(12), "Box 88%", S(6))), P + S(190) - S(40)), Q + S(186),
           P + S(190), Q + S(212));
    const int whole_left = std::max(P + S(90), label_end(P + S(12), "Timing", S(6)));
    const int whole_right = std::max(P + S(214), whole_left + fit(S(124), false, {"Whole video"}));
    // Value 0 stands for the whole video. This chip has to stay first, since its rectangle places
    // the Timing label.
    l.timing_chips.push_back({rect_ltrb(whole_left, Q + S(222), whole_right, Q + S(250)), 0});
    l.timing_chips.push_back(
        {rect_ltrb(std::max(P + S(222), whole_right + S(8)), Q + S(222), P + S(372), Q + S(250)), 1});
    return l;
}

// The 12 and 6 repeat the offsets that recdone_layout gives label_end for these labels, so a
// change to one needs the same change in the other.
RECT recdone_panel_label_rect(const EditorLayout& l, float scale, const RECT& control) noexcept {
    const int m = scaled_px(10, scale);
    const int panel_left = l.tool_chips.empty() ? int(l.add_button.left) : int(l.tool_chips.front().rect.left) - m;
    return rect_ltrb(panel_left + scaled_px(12, scale), control.top, control.left - scaled_px(6, scale), control.bottom);
}

RECT recdone_matte_label_rect(const EditorLayout& l, float scale) noexcept {
    auto S = [scale](float n) { return scaled_px(n, scale); };
    if (l.matte_swatches.empty())
        return rect_ltrb(S(22), l.preview_area.bottom + S(16), S(22) + S(48), l.preview_area.bottom + S(16) + S(28));
    const RECT& first = l.matte_swatches.front().rect;
    return rect_ltrb(S(22), first.top, first.left - S(6), first.top + S(28));
}

RECT recdone_padding_label_rect(const EditorLayout& l, float scale) noexcept {
    const RECT& ps = l.padding_slider;
    return rect_ltrb(scaled_px(22, scale), ps.top, ps.left - scaled_px(8, scale), ps.bottom);
}

RECT recdone_aspect_label_rect(const EditorLayout& l, float scale) noexcept {
    const RECT& ps = l.padding_slider;
    // Without chips the box would end to the left of its start; recdone_paint and
    // recdone_label_boxes ask for it only when there are chips.
    const int right = l.aspect_chips.empty() ? int(ps.right) : int(l.aspect_chips.front().rect.left);
    return rect_ltrb(ps.right + scaled_px(18, scale), ps.top, right - scaled_px(8, scale), ps.bottom);
}

RECT recdone_playhead_tab_rect(const EditorLayout& l, float scale, int x) noexcept {
    const RECT& tl = l.timeline_rect;
    return rect_ltrb(x - scaled_px(5, scale), tl.top - scaled_px(11, scale), x + scaled_px(5, scale), tl.top - scaled_px(3, scale));
}

RECT recdone_timeline_label_rect(const EditorLayout& l, float scale) noexcept {
    const RECT& tl = l.timeline_rect;
    // Starts past the tab of a playhead at time 0.
    const int left = recdone_playhead_tab_rect(l, scale, tl.left).right + scaled_px(4, scale);
    return rect_ltrb(left, tl.top - scaled_px(16, scale), tl.right, tl.top - scaled_px(2, scale));
}

// Pairs texts the editor can show with the box each has to fit, including alternatives that are
// not on screen now. Buttons are matched to BUTTONS by kind to reach those alternatives. "Size 88"
// and "Box 88%" are the samples recdone_layout measures, so both places have to change together.
std::vector<LabelBox> recdone_label_boxes(const EditorLayout& l, float scale) {
    std::vector<LabelBox> out;
    auto add = [&](std::string_view text, const RECT& box, bool body = false) {
        out.push_back(LabelBox{std::string(text), box, body, true});
    };
    auto label = [&](std::string_view text, const RECT& box) { out.push_back(LabelBox{std::string(text), box, false, false}); };
    for (const EditorButton& b : l.buttons)
        for (const ButtonSpec& spec : BUTTONS)
            if (spec.kind == b.kind)
                for (const char* text : {spec.label, spec.alternative, spec.busy})
                    if (*text) add(text, b.rect, true);
    for (const char* text : {"+ Add", "Done"}) add(text, l.add_button);
    for (const ToolChip& chip : l.tool_chips) {
        add(chip.label, chip.rect);
        add(chip.label, l.add_button);
    }
    static constexpr const char* kSizes[] = {"S", "M", "L"};
    for (const LayoutChip& chip : l.size_chips) add(kSizes[std::min<std::uint64_t>(chip.value, 2)], chip.rect);
    for (const LayoutChip& chip : l.box_chips) add(chip.value ? "Caption box" : "Shadow", chip.rect);
    for (const LayoutChip& chip : l.timing_chips) add(chip.value ? "3 sec here" : "Whole video", chip.rect);
    for (const LayoutChip& chip : l.speed_chips) add(fill("{}\u00d7", chip.value), chip.rect);
    for (const LayoutChip& chip : l.aspect_chips) add(video_aspect_preset(chip.value).label, chip.rect);
    add("+ Speed", l.add_speed_button);
    add("Remove", l.remove_section_button);
    add("Undo", l.undo_button);
    add("Delete", l.delete_item_button);
    for (const char* text : {"Crop", "Cropped", "Apply"}) add(text, l.crop_button);
    // Labels beside controls, at their widest.
    label("Matte", recdone_matte_label_rect(l, scale));
    label("Padding", recdone_padding_label_rect(l, scale));
    if (!l.aspect_chips.empty()) label("Aspect", recdone_aspect_label_rect(l, scale));
    label("Size 88", recdone_panel_label_rect(l, scale, l.caption_size_slider));
    label("Box 88%", recdone_panel_label_rect(l, scale, l.box_opacity_slider));
    if (!l.timing_chips.empty()) label("Timing", recdone_panel_label_rect(l, scale, l.timing_chips.front().rect));
    label("TIMELINE", recdone_timeline_label_rect(l, scale));
    return out;
}

// Both edges come from the same fraction, so neighbours share an edge and rounding leaves no gap:
// 100 wide with 3 slots gives 0 to 33, 33 to 66 and 66 to 100. A count of 0 acts as 1, and k equal
// to a nonzero count gives an empty slot at the right edge.
RECT recdone_thumbnail_slot(const RECT& timeline, std::size_t count, std::size_t k) noexcept {
    const std::int64_t width = std::max<std::int64_t>(timeline.right - timeline.left, 0);
    const std::int64_t n = std::max<std::int64_t>(std::int64_t(count), 1);
    const std::int64_t i = std::min<std::int64_t>(std::int64_t(k), n);
    return rect_ltrb(int(timeline.left + width * i / n), timeline.top, int(timeline.left + width * std::min(i + 1, n) / n),
              timeline.bottom);
}

RECT recdone_thumbnail_source(std::uint32_t width, std::uint32_t height, int slot_width, int slot_height) noexcept {
    // The ratios below would divide by zero for an empty picture or slot, so these cases return
    // the whole picture.
    if (width == 0 || height == 0 || slot_width <= 0 || slot_height <= 0)
        return rect_ltrb(0, 0, int(std::min<std::uint32_t>(width, 0x7FFFFFFF)), int(std::min<std::uint32_t>(height, 0x7FFFFFFF)));
    // Cover the slot: the thumbnail's side that is too long for the slot's proportions is cut at both ends.
    const double want = double(slot_width) / slot_height, have = double(width) / height;
    // A 1920 by 1080 picture in a square slot keeps 1080 columns, 420 to 1500. A 100 by 400
    // picture in the same slot takes the other branch and keeps rows 150 to 250.
    if (have > want) {
        const int w = std::clamp(int(std::lround(double(height) * want)), 1, int(width));
        const int x = (int(width) - w) / 2;
        return rect_ltrb(x, 0, x + w, int(height));
    }
    const int h = std::clamp(int(std::lround(double(width) / want)), 1, int(height));
    const int y = (int(height) - h) / 2;
    return rect_ltrb(0, y, int(width), y + h);
}

// DT_CALCRECT makes DrawTextW fill in the box without drawing, and DT_NOPREFIX counts an ampersand
// as a plain character, as the painting flags do. A failed device context or an empty text gives
// 0, which recdone_layout takes as no measurement.
int recdone_text_width(HFONT font, std::string_view text) noexcept {
    const std::wstring wide = to_wide(text);
    MemoryDc dc(CreateCompatibleDC(nullptr));
    if (!dc || wide.empty()) return 0;
    Selected font_in(dc.get(), font);
    RECT box{0, 0, 0, 0};
    DrawTextW(dc.get(), wide.c_str(), static_cast<int>(wide.size()), &box, DT_CALCRECT | DT_SINGLELINE | DT_NOPREFIX);
    return static_cast<int>(box.right - box.left);
}

// The right and bottom edges are outside, so a point on the border of two touching rectangles hits
// only one of them, and an empty rectangle is never hit.
bool recdone_contains(const RECT& r, int x, int y) noexcept {
    return r.left <= x && x < r.right && r.top <= y && y < r.bottom;
}

// Returns an index with the same numbering that recdone_paint compares with hovered_button. Where
// rectangles overlap, the first wins.
std::optional<std::size_t> recdone_hit_button(const std::vector<EditorButton>& buttons, int x, int y) {
    for (std::size_t i = 0; i < buttons.size(); ++i)
        if (recdone_contains(buttons[i].rect, x, y)) return i;
    return std::nullopt;
}

// The pointer refers into chips. recdone_apply_layout replaces the layout's vectors, so a hit in
// one of them must not be kept across that call.
const LayoutChip* hit_chip(const std::vector<LayoutChip>& chips, int x, int y) noexcept {
    for (const auto& c : chips)
        if (recdone_contains(c.rect, x, y)) return &c;
    return nullptr;
}

void recdone_apply_layout(VideoEditorState& s) {
    // The texts are measured in the window's own fonts, at its DPI.
    EditorTextWidths widths;
    const HFONT small = static_cast<HFONT>(s.fonts.small.get()), body = static_cast<HFONT>(s.fonts.body.get());
    if (small) widths.small = [small](std::string_view t) { return recdone_text_width(small, t); };
    if (body) widths.body = [body](std::string_view t) { return recdone_text_width(body, t); };
    // With either font missing no text is measured at all, and the layout uses its fixed sizes
    // throughout.
    s.layout = recdone_layout(s.scale, s.client_width, s.client_height, s.matte_styles.size(),
                              small && body ? &widths : nullptr);
}

// Treats the trim's end as exclusive: with a trim of 0 to 100 and the playhead at 100, the answer
// is 99. An empty or reversed trim leaves the playhead as it is.
std::int64_t recdone_selection_time(const VideoEditorState& s) noexcept {
    if (s.trim_start < s.trim_end && s.playhead >= s.trim_end) return std::max(s.trim_end - 1, s.trim_start);
    return s.playhead;
}

// Differs from recdone_selection_time at the trim's end, where it goes back to a frame's instant
// instead of a single tick, though not before the trim's start.
std::int64_t recdone_preview_time(const VideoEditorState& s) noexcept {
    if (s.trim_start < s.trim_end && s.playhead >= s.trim_end)
        return std::max(last_frame_instant(s.trim_end), s.trim_start);
    return s.playhead;
}

// Taking the larger count keeps the slots in place while thumbnails are missing: with 10 slots and
// 6 thumbnails, each still covers a tenth of the timeline.
RECT recdone_thumbnail_rect(const VideoEditorState& s, std::size_t k) noexcept {
    return recdone_thumbnail_slot(s.layout.timeline_rect, std::max(s.filmstrip_slots, s.styled_thumbnails.size()), k);
}

// Null when the index is past the styles, for instance when there are none. Callers treat that as
// no background.
const MatteStyle* recdone_matte_style(const VideoEditorState& s) noexcept {
    return s.matte_index < s.matte_styles.size() ? &s.matte_styles[s.matte_index] : nullptr;
}

bool recdone_matte_is_none(const VideoEditorState& s) noexcept {
    const MatteStyle* style = recdone_matte_style(s);
    return !style || style->background.is_none();
}

// While the user is picking a crop the stored one is set aside, so the preview's coordinates do
// not depend on it. Everything that maps points or sizes has to use this value and not s.crop.
CropRect recdone_shown_crop(const VideoEditorState& s) noexcept { return s.crop_mode ? CropRect{} : s.crop; }

FrameSize recdone_cropped_size(const VideoEditorState& s) noexcept {
    return video_cropped_size(recdone_shown_crop(s), s.source_width, s.source_height);
}

VideoFramePlan recdone_export_plan(const VideoEditorState& s) {
    const MatteStyle* style = recdone_matte_style(s);
    return plan_video_frame(s.source_width, s.source_height, recdone_shown_crop(s),
                            style ? style->background : MatteBackground{}, video_compose_params(s.aspect_index, s.padding));
}

std::optional<RECT> recdone_picture_rect(const VideoEditorState& s) {
    if (!s.display_image) return std::nullopt;
    const RECT& pa = s.layout.preview_area;
    const int m = scaled_px(12, s.scale);
    const int width = pa.right - pa.left, height = pa.bottom - pa.top;
    const double aw = std::max(width - 2 * m, 1), ah = std::max(height - 2 * m, 1);
    const double iw = std::max<std::uint32_t>(s.display_image->width, 1);
    const double ih = std::max<std::uint32_t>(s.display_image->height, 1);
    // The tighter side decides the scale, and small pictures are enlarged too. An area of 712 by
    // 312 with margins of 12 leaves 688 by 288; a 1920 by 1080 picture then shrinks to 512 by 288,
    // centred.
    const double f = std::min(aw / iw, ah / ih);
    const int dw = std::max(sat_int(std::round(iw * f)), 1), dh = std::max(sat_int(std::round(ih * f)), 1);
    const int x = pa.left + (width - dw) / 2, y = pa.top + (height - dh) / 2;
    return rect_ltrb(x, y, x + dw, y + dh);
}

// The part of the picture that holds the video itself. With no matte that is the whole picture;
// with one, the content's origin and size are scaled from image pixels to window pixels. At k =
// 0.5, an origin of 100 and a content width of 1000 span 50 to 550 from the picture's left.
std::optional<RECT> recdone_preview_rect(const VideoEditorState& s) {
    const auto picture = recdone_picture_rect(s);
    if (!picture || recdone_matte_is_none(s)) return picture;
    const double iw = std::max<std::uint32_t>(s.display_image->width, 1);
    const double ih = std::max<std::uint32_t>(s.display_image->height, 1);
    const double k = std::min((picture->right - picture->left) / iw, (picture->bottom - picture->top) / ih);
    // Where the last rebuild put the content on the canvas.
    const double ph = s.preview_origin_x, pv = s.preview_origin_y;
    return rect_ltrb(picture->left + sat_int(std::round(ph * k)), picture->top + sat_int(std::round(pv * k)),
              picture->left + sat_int(std::round((s.content_width + ph) * k)),
              picture->top + sat_int(std::round((s.content_height + pv) * k)));
}

namespace {
// Turns a position in the shown rectangle into a fraction of the full frame, by way of the crop:
// halfway across a crop with x = 0.25 and w = 0.5 gives 0.5. to_video in the painting code is the
// inverse.
OverlayPoint video_fraction_to_frame(const VideoEditorState& s, const RECT& v, int x, int y) {
    const CropRect crop = recdone_shown_crop(s);
    const float tx = std::clamp(float(x - v.left) / float(std::max<LONG>(v.right - v.left, 1)), 0.0f, 1.0f);
    const float ty = std::clamp(float(y - v.top) / float(std::max<LONG>(v.bottom - v.top, 1)), 0.0f, 1.0f);
    return {crop.x + tx * crop.w, crop.y + ty * crop.h};
}
}  // namespace

std::optional<OverlayPoint> recdone_point_to_video(const VideoEditorState& s, int x, int y) {
    const auto v = recdone_preview_rect(s);
    // Unlike recdone_contains, this accepts the right and bottom edges, so the fraction 1 can be
    // reached.
    if (!v || x < v->left || x > v->right || y < v->top || y > v->bottom) return std::nullopt;
    return video_fraction_to_frame(s, *v, x, y);
}

// A point outside the video moves to its nearest edge instead of being refused; only a missing
// picture gives no result.
std::optional<OverlayPoint> recdone_clamp_point_to_video(const VideoEditorState& s, int x, int y) {
    const auto v = recdone_preview_rect(s);
    if (!v) return std::nullopt;
    return video_fraction_to_frame(s, *v, std::clamp<int>(x, v->left, v->right), std::clamp<int>(y, v->top, v->bottom));
}

std::int64_t recdone_timeline_time(const VideoEditorState& s, int x) noexcept {
    const RECT& tl = s.layout.timeline_rect;
    const double d = double(std::max<std::int64_t>(s.duration, 0));
    const double t = std::trunc(d * double(x - tl.left) / double(std::max<LONG>(tl.right - tl.left, 1)));
    // Written as a negated test so that NaN ends here too. At or past the right edge the stored
    // duration is returned, not its value after a trip through double.
    if (!(t > 0.0)) return 0;
    if (t >= d) return s.duration;
    return static_cast<std::int64_t>(t);
}

bool recdone_caption_panel_visible(const VideoEditorState& s) noexcept {
    if (s.caption_typing.active() || s.tool == OverlayTool::Text) return true;
    return s.selected_item && *s.selected_item < s.items.size() && s.items[*s.selected_item].is_caption();
}

// The base panel ends under the Delete button. The caption controls and the timing row lie lower,
// and each extends the bottom only while it applies, so the panel's height follows the state
// without a new layout.
RECT recdone_properties_panel_rect(const VideoEditorState& s) noexcept {
    const EditorLayout& l = s.layout;
    const int m = scaled_px(10, s.scale);
    RECT r{};
    r.left = l.tool_chips.empty() ? l.add_button.left : l.tool_chips.front().rect.left - m;
    r.top = l.tool_chips.empty() ? l.add_button.bottom : l.tool_chips.front().rect.top - m;
    r.right = l.delete_item_button.right + m;
    r.bottom = l.delete_item_button.bottom + m;
    if (recdone_caption_panel_visible(s)) r.bottom = std::max<LONG>(r.bottom, l.box_opacity_slider.bottom + m);
    if (s.selected_item && *s.selected_item < s.items.size() && !l.timing_chips.empty())
        r.bottom = std::max<LONG>(r.bottom, l.timing_chips.back().rect.bottom + m);
    return r;
}

// Inverse of recdone_timeline_time up to truncation: in a 500 wide timeline, 250 of 1000 lies 125
// from the left. The result is not clamped to the timeline, so painting limits it where needed.
int recdone_timeline_x(const VideoEditorState& s, std::int64_t t) noexcept {
    const RECT& tl = s.layout.timeline_rect;
    const double tw = tl.right - tl.left;
    const double d = s.duration > 0 ? double(s.duration) : 1.0;
    return sat_int(double(tl.left) + std::trunc(double(t) / d * tw));
}

// A finished export counts as an edit even when nothing else differs. The stored crop is tested,
// not the shown one, so entering crop mode does not change the answer.
bool recdone_is_edited(const VideoEditorState& s) noexcept {
    return s.last_export || s.trim_start > 0 || s.trim_end < s.duration || !s.items.empty() || !s.sections.empty() ||
           !is_whole_frame(s.crop) || !recdone_matte_is_none(s);
}

std::string recdone_button_label(const VideoEditorState& s, const EditorButton& button) {
    const bool edited = recdone_is_edited(s);
    switch (button.kind) {
        case EditorButtonKind::Export:
            return s.exporting ? "Cancel export" : button.label;
        case EditorButtonKind::Play:
            return s.playing ? "Pause" : button.label;
        case EditorButtonKind::ShowInFolder:
            return edited ? "Show original" : button.label;
        case EditorButtonKind::Copy:
            return edited ? "Copy original" : button.label;
        case EditorButtonKind::Share:
            if (s.sharing) return "Sharing\u2026";
            return edited ? "Share original" : button.label;
        case EditorButtonKind::Delete:
            return button.label;
    }
    return button.label;
}

// Typing comes before the tool and the tool before the selection, so the hint describes what the
// next click does.
std::string recdone_hint_text(const VideoEditorState& s) {
    if (s.caption_typing.active()) return "Type caption   \u00b7   click anywhere to place   \u00b7   Esc cancel";
    if (s.tool) return overlay_tool_row(*s.tool).hint;
    if (s.selected_item && *s.selected_item < s.items.size()) {
        switch (s.items[*s.selected_item].shape.kind()) {
            case OverlayShapeKind::Arrow:
            case OverlayShapeKind::Line:
                return "Selected   \u00b7   drag line to move   \u00b7   drag endpoints to redirect   \u00b7   "
                       "right-click for properties";
            case OverlayShapeKind::Box:
            case OverlayShapeKind::Oval:
            case OverlayShapeKind::Mark:
            case OverlayShapeKind::Blur:
                return "Selected   \u00b7   drag to move   \u00b7   drag corner handles to resize   \u00b7   "
                       "right-click for properties";
            default:
                return "Selected   \u00b7   drag to move   \u00b7   right-click for properties";
        }
    }
    return {};
}

std::string recdone_status_text(const VideoEditorState& s) {
    if (s.status) return *s.status;
    if (s.crop_mode) return "drag to frame \u00b7 Apply when done \u00b7 Esc cancels";
    if (s.add_speed_mode) return "drag across the filmstrip to pick the stretch";
    return {};
}

// Times count 10,000,000 ticks to the second. A playhead at 754,300,000 shows as 01:15.4, and
// minutes run on past an hour: 3700 seconds is 61:40.
std::string recdone_time_text(const VideoEditorState& s) {
    auto whole = [](std::int64_t t) { return std::max<std::int64_t>(t, 0) / 10'000'000; };
    const std::int64_t p = whole(s.playhead);
    const std::int64_t tenths = (std::max<std::int64_t>(s.playhead, 0) / 1'000'000) % 10;
    const std::int64_t a = whole(s.trim_start), b = whole(s.trim_end);
    // Whole seconds, cut and not rounded, but at least 1, so a short trim does not read as 0s.
    const std::int64_t k = std::max<std::int64_t>(1, (s.trim_end - s.trim_start) / 10'000'000);
    std::string length = fill("{}s selected", k);
    if (auto plan = build_speed_plan(s.trim_start, s.trim_end, s.sections); plan && !plan->sections.empty())
        length = fill("{}s \u2192 {}s output", k, std::max<std::int64_t>(1, speed_plan_output_duration(*plan) / 10'000'000));
    return fill("{}:{}.{}     Trim  {}:{} \u2013 {}:{}     {}", two_digits(p / 60), two_digits(p % 60), tenths,
                two_digits(a / 60), two_digits(a % 60), two_digits(b / 60), two_digits(b % 60), length);
}

// Shows the pending crop in source pixels, so the text follows the drag before the crop is
// applied.
std::string recdone_crop_label(const VideoEditorState& s) {
    const FrameSize size = video_cropped_size(s.pending_crop, s.source_width, s.source_height);
    return fill("{} \u00d7 {} px", size.width, size.height);
}

}  // namespace qc
