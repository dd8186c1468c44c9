/*
 * Shows a frozen picture of the monitors in one topmost window and turns mouse and key input on it
 * into one result. run_overlay freezes the screen, lays out the toolbar, fills an OverlayState and
 * pumps messages until the window is gone. The window procedure hands input to the overlay_on_
 * functions, which change the state and return an OverlayReaction; react then repaints, or stores
 * the result and destroys the window. Painting reads the same state. Positions in the state count
 * from the virtual desktop's top left corner; adding origin_x and origin_y gives screen positions.
 */
#include "overlay.h"

#include "console.h"
#include "capture.h"
#include "diag.h"
#include "freeze.h"
#include "hotkeys.h"
#include "modal_loop.h"
#include "gdi.h"
#include "window.h"

#include <windowsx.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <cstring>
#include <string>
#include <vector>

namespace qc {

// Set once the window exists and cleared when it is destroyed or its loop ends. While it is null
// the keyboard guard passes every key on.
std::atomic<HWND> OVERLAY_HWND{nullptr};
// One bit per shortcut key now held, numbered by overlay_key_bit. It tells a first key down from
// the repeats that follow.
std::atomic<std::uint32_t> OVERLAY_KEYS_DOWN{0};
// Which keys were down before the overlay and which key downs were swallowed. Windows calls a
// low-level hook on the thread that installed it, so the hook and run_overlay use this from the
// same thread.
OverlayGuardKeys OVERLAY_GUARD_KEYS;

namespace {

// When set, make_back_buffer reports an out of memory error without touching GDI.
std::atomic<bool> FAIL_BACK_BUFFER{false};

POINT offset(POINT p, int dx, int dy) { return POINT{p.x + dx, p.y + dy}; }
RECT offset(RECT r, int dx, int dy) { return RECT{r.left + dx, r.top + dy, r.right + dx, r.bottom + dy}; }

HMONITOR monitor_at(POINT screen) { return MonitorFromPoint(screen, MONITOR_DEFAULTTONEAREST); }

// Clears the items, the highlight and the flag together: the input handlers test menu_open, while
// painting and hit tests walk delay_items.
void close_delay_menu(OverlayState& s) {
    s.delay_items.clear();
    s.hovered_item = -1;
    s.menu_open = false;
}

// The pointer leads into s.buttons and holds only until that vector changes. Null when there is no
// Delay button.
const OverlayButton* delay_button(const OverlayState& s) {
    for (const auto& b : s.buttons)
        if (b.action == OverlayAction::Delay) return &b;
    return nullptr;
}

// The repaint flag is left alone, since react looks at finish first and returns.
OverlayReaction finish_with(OverlayResult r) {
    OverlayReaction out;
    out.finish = std::move(r);
    return out;
}

OverlayReaction repaint_if(bool changed) {
    OverlayReaction out;
    out.repaint = changed;
    return out;
}

// The toolbar release: the button under the point acts (the Delay arrow opens the menu).
OverlayReaction toolbar_release(OverlayState& s, int x, int y, POINT cursor) {
    // No button is remembered at the press, so the button under the release decides: pressing on
    // Window and letting go on Region picks Region. A release between buttons does nothing.
    auto idx = overlay_button_at(s.buttons, x, y);
    if (!idx) return {};
    const OverlayButton& b = s.buttons[*idx];
    // The arrow lies inside the button's own rectangle, so it is tested first; otherwise a click
    // on it would end the overlay with the current delay.
    if (b.action == OverlayAction::Delay && overlay_rect_contains(b.arrow_rect, x, y))
        return repaint_if(overlay_open_delay_menu(s));
    return overlay_apply_action(s, b.action, cursor);
}

}  // namespace

// The first match wins, so where rectangles overlap, the order of the list decides which target is
// in front.
std::optional<std::size_t> overlay_target_at(const std::vector<OverlayTarget>& targets, int x, int y) {
    for (std::size_t i = 0; i < targets.size(); ++i)
        if (overlay_rect_contains(targets[i].rect, x, y)) return i;
    return std::nullopt;
}

std::optional<std::size_t> overlay_button_at(const std::vector<OverlayButton>& buttons, int x, int y) {
    for (std::size_t i = 0; i < buttons.size(); ++i)
        if (overlay_rect_contains(buttons[i].rect, x, y)) return i;
    return std::nullopt;
}

// Only the handle goes on; the release point that overlay_click_result also stores is left out.
RecordingTarget recording_target(const OverlayResult::RecordWindow& w) { return {RecordingTarget::Window{w.hwnd}}; }

// The rectangle is already in screen coordinates, because the functions that make a RecordRegion
// add the origin first.
RecordingTarget recording_target(const OverlayResult::RecordRegion& g) {
    return {RecordingTarget::Region{g.monitor, g.rect.left, g.rect.top, g.rect.right, g.rect.bottom}};
}

ScrollTarget scroll_target(const OverlayResult::ScrollWindow& w) { return {ScrollTarget::Window{w.hwnd, w.anchor}}; }

ScrollTarget scroll_target(const OverlayResult::ScrollRegion& g) {
    return {ScrollTarget::Region{g.monitor, g.anchor, g.rect}};
}

// Copies the part of the image under the rectangle, cut off at the right and bottom edges. In an
// image 1920 wide, a rectangle from 1900 to 2000 gives x0 = 1900 and a width of min(100, 20) = 20.
RgbaImage crop_frozen_image(const RgbaImage& image, const RECT& rect) {
    // With no pixels the clamps below would get an upper bound under their lower one, which
    // std::clamp does not allow; a 1 by 1 image stands in.
    if (image.empty()) return RgbaImage(1, 1);
    const long long iw = image.width, ih = image.height;
    // The start is kept inside the image so that the copy is never empty.
    long long x0 = std::clamp<long long>(rect.left, 0, iw - 1);
    long long y0 = std::clamp<long long>(rect.top, 0, ih - 1);
    // x0 is at most iw - 1, so the upper bound here is at least 1. An empty or inverted rectangle
    // becomes one pixel wide, and 64-bit arithmetic keeps right minus left from overflowing.
    long long w = std::clamp<long long>(static_cast<long long>(rect.right) - rect.left, 1, iw - x0);
    long long h = std::clamp<long long>(static_cast<long long>(rect.bottom) - rect.top, 1, ih - y0);
    RgbaImage out(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
    for (long long y = 0; y < h; ++y)
        std::memcpy(out.row(static_cast<std::uint32_t>(y)),
                    image.at(static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(y0 + y)),
                    static_cast<std::size_t>(w) * 4);
    return out;
}

// The order must match the actions array in overlay_toolbar_layout_from_sizes, and the delay label
// must stay at index 5, which both layout functions rely on.
std::vector<std::wstring> overlay_toolbar_labels(std::uint32_t delay_secs) {
    return {L"Window",
            L"Region",
            L"Screen",
            L"\u25CF Record",
            L"\u2193 Scroll",
            L"\u23F1 " + std::to_wstring(delay_secs) + L"s",
            L"\u2715"};
}

// Works from numbers alone, without a device context. Example with scaled_px giving k itself,
// texts 50 by 16 and a monitor from 0 to 1920: six buttons of 82 and a Delay button of 104 make
// 596, the frame adds 54, so the toolbar runs from 635 to 1285 and its first button starts at 644.
OverlayToolbarLayout overlay_toolbar_layout_from_sizes(const std::vector<SIZE>& text_sizes, std::uint32_t delay_secs,
                                                       const std::vector<RECT>& monitors, POINT cursor, float scale) {
    static constexpr OverlayAction actions[] = {OverlayAction::Window, OverlayAction::Region, OverlayAction::Screen,
                                                OverlayAction::Record, OverlayAction::Scroll, OverlayAction::Delay,
                                                OverlayAction::Close};
    static constexpr int count = 7;
    static constexpr int delay_index = 5;
    auto t = [scale](int k) { return scaled_px(float(k), scale); };
    const int arrow_width = t(22);

    auto labels = overlay_toolbar_labels(delay_secs);
    int widths[count]{};
    int text_height = 0;
    int sum = 0;
    for (int i = 0; i < count; ++i) {
        // A missing size counts as zero, which leaves a button with only its padding.
        SIZE sz = i < static_cast<int>(text_sizes.size()) ? text_sizes[i] : SIZE{0, 0};
        widths[i] = sz.cx + (i == delay_index ? t(32) + arrow_width : t(32));
        // One height for all buttons, taken from the tallest text, so they line up.
        text_height = std::max<int>(text_height, sz.cy);
        sum += widths[i];
    }

    RECT mon{};
    if (!monitors.empty()) {
        // The first monitor is the fallback when the cursor is on none of them. With no monitors
        // at all, mon stays a zero rectangle.
        mon = monitors.front();
        for (const auto& m : monitors)
            if (overlay_rect_contains(m, cursor.x, cursor.y)) {
                mon = m;
                break;
            }
    }

    OverlayToolbarLayout out;
    const int mon_width = mon.right - mon.left;
    const int frame = t(9) * 2 + t(6) * (count - 1);  // the toolbar's edges and the gaps between buttons
    out.toolbar.left = mon.left + (mon_width - sum - frame) / 2;
    out.toolbar.top = mon.top + t(26);
    out.toolbar.right = out.toolbar.left + sum + frame;
    out.toolbar.bottom = mon.top + t(56) + text_height;
    // Equals the height of a button (its bottom at 47 less its top at 35, plus the text), apart
    // from rounding in scaled_px, so menu rows match the toolbar.
    out.item_height = text_height + t(12);

    int x = out.toolbar.left + t(9);
    for (int i = 0; i < count; ++i) {
        OverlayButton b;
        b.label = labels[i];
        b.action = actions[i];
        b.rect = RECT{x, mon.top + t(35), x + widths[i], mon.top + t(47) + text_height};
        // The arrow takes the right end of the Delay button, the extra width added to it above.
        // The other buttons keep an empty arrow_rect.
        if (i == delay_index) b.arrow_rect = RECT{b.rect.right - arrow_width, b.rect.top, b.rect.right, b.rect.bottom};
        out.buttons.push_back(std::move(b));
        x += widths[i] + t(6);
    }
    return out;
}

int overlay_font_height(float scale) noexcept { return scaled_px(15, scale); }

// Separates the leading stopwatch character, which is drawn as a picture, from the text. The text
// is a view into the label, so the label must outlive the result. For a delay of 5 the text is "
// 5s"; its leading space becomes the gap after the picture.
OverlayLabelParts overlay_label_parts(const std::wstring& label) noexcept {
    OverlayLabelParts parts;
    parts.text = label;
    if (!parts.text.empty() && parts.text.front() == L'\u23F1') {
        parts.stopwatch = true;
        parts.text.remove_prefix(1);
    }
    return parts;
}

namespace {

// The width and height of a label as drawn: its text, after the stopwatch square.
SIZE measure_label(HDC dc, const std::wstring& label) {
    const OverlayLabelParts parts = overlay_label_parts(label);
    RECT r{};
    // Empty text is measured as one space to get a line height; its width is then set to 0 below.
    const std::wstring text(parts.text.empty() ? std::wstring_view(L" ") : parts.text);
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r, DT_CALCRECT | DT_SINGLELINE);
    SIZE size{parts.text.empty() ? 0 : r.right - r.left, r.bottom - r.top};
    // The picture takes a square as high as the text: a text 30 wide and 16 high measures 46 by
    // 16. draw_label relies on the same rule.
    if (parts.stopwatch) size.cx += size.cy;
    return size;
}

}  // namespace

// The font must already be selected into dc, or the sizes will not fit what is painted later.
OverlayToolbarLayout layout_overlay_toolbar(HDC dc, std::uint32_t delay_secs, const std::vector<RECT>& monitors,
                                            POINT cursor, float scale) {
    // This copy is for measuring only. The layout builds its own labels from delay_secs, so the
    // widest value set below is not what the button shows.
    auto labels = overlay_toolbar_labels(delay_secs);
    // The Delay button is measured at its widest value so its width never changes.
    labels[5] = L"\u23F1 10s";
    std::vector<SIZE> sizes;
    for (const auto& label : labels) sizes.push_back(measure_label(dc, label));
    return overlay_toolbar_layout_from_sizes(sizes, delay_secs, monitors, cursor, scale);
}

// Puts three rows under the Delay button, or above it when they would pass the bottom of its
// monitor. Returns false, with nothing changed, when there is no Delay button.
bool overlay_open_delay_menu(OverlayState& s) {
    const OverlayButton* b = delay_button(s);
    if (!b) return false;
    // The overlay's full height applies only if the button's corner is on no known monitor.
    int limit = s.height;
    for (const auto& m : s.monitors)
        if (overlay_rect_contains(m, b->rect.left, b->rect.top)) {
            limit = m.bottom;
            break;
        }
    const int h = s.item_height;
    const int gap = scaled_px(6, s.scale);
    // For a button from 35 to 63, rows of 28 and a gap of 6, the menu needs 63 + 84 + 6 = 153; if
    // that fits, it starts at 69. Otherwise it starts at 35 - 84 - 6, so that it ends one gap
    // above the button.
    const int top = b->rect.bottom + 3 * h + gap <= limit ? b->rect.bottom + gap : b->rect.top - 3 * h - gap;
    static constexpr std::uint32_t seconds[] = {3, 5, 10};
    // A right press on Delay can open a menu that is already open; without the clear its rows
    // would be added twice.
    s.delay_items.clear();
    for (int i = 0; i < 3; ++i)
        s.delay_items.push_back(OverlayDelayItem{RECT{b->rect.left, top + i * h, b->rect.right, top + (i + 1) * h},
                                                 seconds[i]});
    s.menu_open = true;
    s.hovered_item = -1;
    return true;
}

// Turns a click on a target into the result. Record and scroll modes copy no pixels: they name a
// window or a screen region to work on live. Otherwise the result carries a crop of the frozen
// picture.
OverlayResult overlay_click_result(const OverlayState& s, const OverlayTarget& target, POINT release) {
    // The origin is negative when a monitor lies left of or above the primary one: with origin_x
    // at -1920, overlay x 100 is screen x -1820.
    const POINT p = offset(release, s.origin_x, s.origin_y);
    if (s.record_mode || s.scroll_mode) {
        // A target with a handle is followed as a window; one without can only be named by its
        // rectangle, as a region.
        if (target.hwnd) {
            if (s.record_mode) return OverlayResult::RecordWindow{*target.hwnd, p};
            return OverlayResult::ScrollWindow{*target.hwnd, p};
        }
        const RECT rect = offset(target.rect, s.origin_x, s.origin_y);
        // The top left corner picks the monitor, also for a rectangle that reaches over several.
        const HMONITOR monitor = monitor_at(POINT{rect.left, rect.top});
        if (s.record_mode) return OverlayResult::RecordRegion{rect, monitor};
        return OverlayResult::ScrollRegion{rect, monitor, p};
    }
    // The crop uses overlay coordinates as they are, since the frozen picture starts at the same
    // corner as the overlay.
    RgbaImage image = crop_frozen_image(s.frozen, target.rect);
    if (target.hwnd) return OverlayResult::Window{std::move(image), *target.hwnd};
    // A window without a handle here (the program's own, a taskbar) is named by its title.
    if (!target.monitor) return OverlayResult::Image{std::move(image), ImageArea::Region, target.title};
    return OverlayResult::Image{std::move(image), ImageArea::Screen};
}

// The counterpart of overlay_click_result for a dragged rectangle. For scrolling, the anchor is
// the point where the drag began, not where it ended.
OverlayResult overlay_selection_result(const OverlayState& s, const RECT& sel, POINT drag_start) {
    if (s.record_mode || s.scroll_mode) {
        const RECT rect = offset(sel, s.origin_x, s.origin_y);
        const HMONITOR monitor = monitor_at(POINT{rect.left, rect.top});
        if (s.record_mode) return OverlayResult::RecordRegion{rect, monitor};
        return OverlayResult::ScrollRegion{rect, monitor, offset(drag_start, s.origin_x, s.origin_y)};
    }
    return OverlayResult::Image{crop_frozen_image(s.frozen, sel)};
}

// Window and Region choose how to pick, Record and Scroll choose what the pick is used for; these
// leave the overlay open. Screen, Delay and Close end it. Toolbar clicks and keys both come
// through here.
OverlayReaction overlay_apply_action(OverlayState& s, OverlayAction action, POINT cursor) {
    switch (action) {
        case OverlayAction::Window:
            s.region_mode = false;
            return repaint_if(true);
        case OverlayAction::Region:
            s.region_mode = true;
            // overlay_on_move looks up no targets in region mode, and a click without a drag takes
            // hovered_target. A leftover one would stay lit and could still be picked.
            s.hovered_target.reset();
            return repaint_if(true);
        case OverlayAction::Screen: {
            // The whole overlay is used when the cursor is on no known monitor. This action gives
            // an image even while record or scroll mode is on.
            RECT area{0, 0, s.width, s.height};
            for (const auto& m : s.monitors)
                if (overlay_rect_contains(m, cursor.x, cursor.y)) {
                    area = m;
                    break;
                }
            return finish_with(OverlayResult::Image{crop_frozen_image(s.frozen, area), ImageArea::Screen});
        }
        case OverlayAction::Record:
            s.record_mode = !s.record_mode;
            // The two modes exclude each other. The result functions test record_mode first, so
            // with both set a scroll could not be chosen.
            s.scroll_mode = false;
            return repaint_if(true);
        case OverlayAction::Scroll:
            s.scroll_mode = !s.scroll_mode;
            s.record_mode = false;
            return repaint_if(true);
        case OverlayAction::Delay:
            return finish_with(OverlayResult::Delay{s.delay_seconds});
        case OverlayAction::Close:
            return finish_with(OverlayResult::Cancelled{});
    }
    return {};
}

// Looks in a fixed order: open menu, drag, toolbar, targets. The first that applies takes the
// move. A repaint is asked for only when something visible changed, because each one redraws the
// whole overlay.
OverlayReaction overlay_on_move(OverlayState& s, int x, int y) {
    if (s.menu_open) {
        int hovered = -1;
        for (std::size_t i = 0; i < s.delay_items.size(); ++i)
            if (overlay_rect_contains(s.delay_items[i].rect, x, y)) {
                hovered = static_cast<int>(i);
                break;
            }
        const bool changed = hovered != s.hovered_item;
        s.hovered_item = hovered;
        return repaint_if(changed);
    }
    if (s.drag_start) {
        // Small movements do not count as a drag until overlay_drag_started agrees. Once
        // drag_current is set the test is skipped, so returning close to the start does not turn
        // the drag back into a click.
        if (!s.drag_current && !overlay_drag_started(*s.drag_start, POINT{x, y})) return {};
        s.drag_current = POINT{x, y};
        return repaint_if(true);
    }
    // The toolbar hides the targets behind it: over a gap between buttons neither a button nor a
    // target is lit.
    if (overlay_rect_contains(s.toolbar_rect, x, y)) {
        auto idx = overlay_button_at(s.buttons, x, y);
        const int hovered = idx ? static_cast<int>(*idx) : -1;
        if (hovered == s.hovered_button && !s.hovered_target) return {};
        s.hovered_button = hovered;
        s.hovered_target.reset();
        return repaint_if(true);
    }
    // In region mode no target is looked up, so moving only clears an old highlight.
    auto target = s.region_mode ? std::nullopt : overlay_target_at(s.targets, x, y);
    if (!target) {
        const bool was_set = s.hovered_target.has_value() || s.hovered_button != -1;
        s.hovered_target.reset();
        s.hovered_button = -1;
        return repaint_if(was_set);
    }
    if (target == s.hovered_target && s.hovered_button == -1) return {};
    s.hovered_target = target;
    s.hovered_button = -1;
    return repaint_if(true);
}

// A press on a menu row acts at once, while toolbar buttons wait for the release. A press
// elsewhere on the overlay starts what may become a click or a drag.
OverlayReaction overlay_on_press(OverlayState& s, int x, int y) {
    if (s.menu_open) {
        for (const auto& item : s.delay_items)
            if (overlay_rect_contains(item.rect, x, y)) return finish_with(OverlayResult::Delay{item.seconds});
        const OverlayButton* b = delay_button(s);
        // A press on the arrow closes the menu, and the release that follows would open it again
        // through toolbar_release. This flag drops that one release. On any other button the
        // release still acts.
        s.swallow_release = b && overlay_rect_contains(b->arrow_rect, x, y);
        close_delay_menu(s);
        return repaint_if(true);
    }
    // With drag_start left unset, the release goes to toolbar_release.
    if (overlay_rect_contains(s.toolbar_rect, x, y)) return {};
    s.drag_start = POINT{x, y};
    s.drag_current.reset();
    // The toolbar hides while the button is held.
    return repaint_if(true);
}

// Three cases: no drag_start means the toolbar, a drag_start without drag_current is a click, and
// both together are a selection.
OverlayReaction overlay_on_release(OverlayState& s, int x, int y, POINT cursor) {
    if (s.swallow_release) {
        s.swallow_release = false;
        return {};
    }
    if (!s.drag_start) return toolbar_release(s, x, y, cursor);
    if (!s.drag_current) {
        // A click takes the target lit by the last move. With none, as in region mode, the press
        // is forgotten and the toolbar comes back.
        if (!s.hovered_target || *s.hovered_target >= s.targets.size()) {
            s.drag_start.reset();
            return repaint_if(true);
        }
        return finish_with(overlay_click_result(s, s.targets[*s.hovered_target], POINT{x, y}));
    }
    const RECT sel = overlay_selection_rect(*s.drag_start, *s.drag_current);
    // A selection that is not accepted leaves the overlay open for another try, in the same modes
    // as before.
    if (!overlay_selection_accepted(sel)) {
        s.drag_start.reset();
        s.drag_current.reset();
        return repaint_if(true);
    }
    return finish_with(overlay_selection_result(s, sel, *s.drag_start));
}

// A right press anywhere on Delay, arrow included, opens its menu; elsewhere it closes an open
// menu or does nothing.
OverlayReaction overlay_on_right_press(OverlayState& s, int x, int y) {
    const OverlayButton* b = delay_button(s);
    if (b && overlay_rect_contains(b->rect, x, y)) return repaint_if(overlay_open_delay_menu(s));
    if (s.menu_open) {
        close_delay_menu(s);
        return repaint_if(true);
    }
    return {};
}

// Any key closes an open menu. Escape stops there, so a second Escape is needed to cancel the
// overlay; a shortcut letter goes on to act as well.
OverlayReaction overlay_on_key(OverlayState& s, unsigned vk, POINT cursor) {
    bool repaint = false;
    if (s.menu_open) {
        close_delay_menu(s);
        if (vk == VK_ESCAPE) return repaint_if(true);
        repaint = true;
    }
    OverlayReaction out;
    switch (vk) {
        case VK_ESCAPE: out = finish_with(OverlayResult::Cancelled{}); break;
        case 'W': out = overlay_apply_action(s, OverlayAction::Window, cursor); break;
        case 'R': out = overlay_apply_action(s, OverlayAction::Region, cursor); break;
        case 'F': out = overlay_apply_action(s, OverlayAction::Screen, cursor); break;
        case 'V': out = overlay_apply_action(s, OverlayAction::Record, cursor); break;
        case 'S': out = overlay_apply_action(s, OverlayAction::Scroll, cursor); break;
        case 'D': out = overlay_apply_action(s, OverlayAction::Delay, cursor); break;
        default: break;
    }
    // Keeps the repaint for the closed menu when the key itself asks for none.
    out.repaint = out.repaint || repaint;
    return out;
}

// These must be the keys that overlay_on_key handles: the guard swallows every key down but
// forwards only keys that have a bit, so a shortcut without one would have no effect while the
// guard runs.
int overlay_key_bit(unsigned vk) noexcept {
    switch (vk) {
        case VK_ESCAPE: return 0;
        case 'W': return 1;
        case 'R': return 2;
        case 'F': return 3;
        case 'V': return 4;
        case 'S': return 5;
        case 'D': return 6;
        default: return -1;
    }
}

// Decides for one key event whether the overlay gets it and whether other programs are kept from
// seeing it. It calls no Windows function; its memory is in the two arguments it changes.
OverlayGuardDecision overlay_guard_decide(std::atomic<std::uint32_t>& keys_down, OverlayGuardKeys& keys, UINT message,
                                          unsigned vk) {
    OverlayGuardDecision d;
    const int bit = overlay_key_bit(vk & 0xFFFF);
    const std::uint32_t mask = bit >= 0 ? (1u << bit) : 0u;
    switch (message) {
        case WM_KEYDOWN:
        case WM_SYSKEYDOWN:
            // fetch_or returns the bits from before. For W the mask is 2: the first key down finds
            // 0 and is forwarded, a repeat finds 2 and is not, until the key up clears the bit.
            if (mask) d.forward = (keys_down.fetch_or(mask) & mask) == 0;
            // A key held since before the overlay is not noted as swallowed, so its key up still
            // reaches the program that saw it go down.
            if (!keys.held_before.contains(vk)) keys.swallowed.add(vk);
            d.swallow = true;
            break;
        case WM_KEYUP:
        case WM_SYSKEYUP:
            if (mask) keys_down.fetch_and(~mask);
            // The old hold ends with this key up; the next press of the same key belongs to the
            // overlay.
            keys.held_before.take(vk);
            // A key up is withheld only if its key down was, so no program gets half of a key
            // press.
            d.swallow = keys.swallowed.take(vk);
            break;
        default: break;
    }
    return d;
}

}  // namespace qc

namespace qc {

namespace {

// The cursor in overlay coordinates; a failed read counts as the screen origin.
POINT cursor_in_overlay(const OverlayState& s) {
    POINT p{0, 0};
    if (!GetCursorPos(&p)) p = POINT{0, 0};
    return POINT{p.x - s.origin_x, p.y - s.origin_y};
}

// Returns right after finishing, as the window is already destroyed and there is nothing left to
// repaint.
void react(HWND hwnd, OverlayState& s, OverlayReaction r) {
    if (r.finish) {
        finish_overlay(hwnd, s, std::move(*r.finish));
        return;
    }
    if (r.repaint) InvalidateRect(hwnd, nullptr, FALSE);
}

void fill_rect(HDC dc, RECT r, HBRUSH brush) {
    if (r.right > r.left && r.bottom > r.top) FillRect(dc, &r, brush);
}

void round_rect(HDC dc, const RECT& r, int corner, COLORREF fill, COLORREF outline) {
    // The brush and pen are declared before their selections, so they are destroyed after them:
    // GDI cannot delete an object that is still selected into a device context.
    const GdiObject brush{CreateSolidBrush(fill)};
    const GdiObject pen{CreatePen(PS_SOLID, 1, outline)};
    const Selected with_brush(dc, brush.get());
    const Selected with_pen(dc, pen.get());
    RoundRect(dc, r.left, r.top, r.right, r.bottom, corner, corner);
}

// A stopwatch in the square: a ring, the button on top and one hand.
void draw_stopwatch(HDC dc, const RECT& square, COLORREF colour) {
    // All parts are fractions of the side. For 16: pen 1, centre at (8, 9), radius 6, so the ring
    // starts at y 3 and leaves room above for the stem up to y 1 and the cap across it.
    const int side = square.right - square.left;
    const int pen_width = std::max(1, side / 9);
    const int cx = square.left + side / 2, cy = square.top + side * 9 / 16;
    const int radius = std::max(2, side * 6 / 16);
    const GdiObject pen{CreatePen(PS_SOLID, pen_width, colour)};
    const Selected with_pen(dc, pen.get());
    // Ellipse fills its inside with the selected brush; the null brush leaves the background
    // showing.
    const Selected hollow(dc, GetStockObject(NULL_BRUSH));
    // GDI leaves out the right and bottom edges here and the last point of LineTo, hence the + 1
    // on the end coordinates.
    Ellipse(dc, cx - radius, cy - radius, cx + radius + 1, cy + radius + 1);
    MoveToEx(dc, cx, cy - radius, nullptr);
    LineTo(dc, cx, square.top + side / 16);
    MoveToEx(dc, cx - side / 8, square.top + side / 16, nullptr);
    LineTo(dc, cx + side / 8 + 1, square.top + side / 16);
    MoveToEx(dc, cx, cy, nullptr);
    LineTo(dc, cx + radius / 2 + 1, cy - radius / 2 - 1);
}

// The caller selects the font and sets the background mode. The colour is set here for each label.
void draw_label(HDC dc, const std::wstring& label, RECT r, COLORREF colour) {
    SetTextColor(dc, colour);
    const OverlayLabelParts parts = overlay_label_parts(label);
    const std::wstring text(parts.text);
    if (!parts.stopwatch) {
        DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
        return;
    }
    // The picture and the text side by side, centred together.
    const SIZE size = measure_label(dc, label);
    const int side = size.cy;
    // In a rectangle 100 wide, a label measured at 46 starts 27 from the left edge.
    const int left = r.left + ((r.right - r.left) - size.cx) / 2;
    const int top = r.top + ((r.bottom - r.top) - side) / 2;
    const int inset = std::max(1, side / 8);
    draw_stopwatch(dc, RECT{left + inset, top + inset, left + side - inset, top + side - inset}, colour);
    // The text starts where the square ends, and is aligned left because the pair is already
    // centred.
    RECT rest{left + side, r.top, r.right, r.bottom};
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &rest, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
}

// Several buttons can be lit at once, such as Region with Record. Screen and Close end the overlay
// directly and have no state to show.
bool button_active(const OverlayState& s, OverlayAction a) {
    switch (a) {
        case OverlayAction::Window: return !s.region_mode;
        case OverlayAction::Region: return s.region_mode;
        case OverlayAction::Record: return s.record_mode;
        case OverlayAction::Scroll: return s.scroll_mode;
        case OverlayAction::Delay: return s.after_delay || s.menu_open;
        case OverlayAction::Screen:
        case OverlayAction::Close: return false;
    }
    return false;
}

void paint_delay_menu(HDC dc, const OverlayState& s) {
    if (s.delay_items.empty()) return;
    const Palette& p = s.palette;
    // The rows touch each other, so the first row's top and the last row's bottom bound the whole
    // menu.
    RECT box{s.delay_items.front().rect.left, s.delay_items.front().rect.top, s.delay_items.front().rect.right,
             s.delay_items.back().rect.bottom};
    auto t = [&s](int k) { return scaled_px(float(k), s.scale); };
    round_rect(dc, box, t(10), p.raised_bg, p.border);
    const Selected with_font(dc, s.font.get());
    SetBkMode(dc, TRANSPARENT);
    for (std::size_t i = 0; i < s.delay_items.size(); ++i) {
        const auto& item = s.delay_items[i];
        RECT inset{item.rect.left + t(3), item.rect.top + t(2), item.rect.right - t(3), item.rect.bottom - t(2)};
        COLORREF colour = p.text;
        // The current delay keeps its accent colour also under the pointer; only other rows show
        // the hover.
        if (item.seconds == s.delay_seconds) {
            round_rect(dc, inset, t(8), p.accent, p.accent);
            colour = p.on_accent;
        } else if (static_cast<int>(i) == s.hovered_item) {
            round_rect(dc, inset, t(8), p.surface, p.surface);
        }
        draw_label(dc, std::to_wstring(item.seconds) + L"s", item.rect, colour);
    }
}

void paint_toolbar(HDC dc, const OverlayState& s) {
    const Palette& p = s.palette;
    round_rect(dc, s.toolbar_rect, scaled_px(20, s.scale), p.raised_bg, p.border);
    const Selected with_font(dc, s.font.get());
    SetBkMode(dc, TRANSPARENT);
    for (std::size_t i = 0; i < s.buttons.size(); ++i) {
        const auto& b = s.buttons[i];
        // The hover only brightens the text. An active button replaces this colour below, so it
        // looks the same with or without the pointer on it.
        COLORREF colour = static_cast<int>(i) == s.hovered_button ? p.text : p.text_muted;
        if (button_active(s, b.action)) {
            round_rect(dc, b.rect, scaled_px(12, s.scale), p.accent, p.accent);
            colour = p.on_accent;
        }
        if (b.action == OverlayAction::Delay) {
            // The label is centred in the part left of the arrow, not in the whole button.
            draw_label(dc, b.label, RECT{b.rect.left, b.rect.top, b.arrow_rect.left, b.rect.bottom}, colour);
            draw_label(dc, L"\u25BE", b.arrow_rect, colour);
        } else {
            draw_label(dc, b.label, b.rect, colour);
        }
    }
    if (s.menu_open) paint_delay_menu(dc, s);
}

// The double buffer of the overlay's size. Made before the window: an overlay that
// cannot paint would cover every monitor blank and take all input.
Status make_back_buffer(HDC screen, OverlayState& s) {
    if (FAIL_BACK_BUFFER.load()) return fail(win32_error(ERROR_NOT_ENOUGH_MEMORY, "create overlay back buffer"));
    MemoryDc dc{CreateCompatibleDC(screen)};
    if (!dc) return fail_last("create overlay back buffer");
    // Made from the screen's context, since a new memory context holds a one-colour bitmap and
    // would give another of that kind.
    GdiObject bitmap{CreateCompatibleBitmap(screen, s.width, s.height)};
    if (!bitmap) {
        // GDI calls may fail without setting an error code; zero would read as success, so out of
        // memory is reported in its place.
        DWORD code = GetLastError();
        return fail(win32_error(code ? code : ERROR_NOT_ENOUGH_MEMORY, "create overlay back buffer"));
    }
    SelectObject(dc.get(), bitmap.get());
    s.back_buffer = OverlayBackBuffer(std::move(dc), std::move(bitmap));
    return {};
}

void paint(HWND hwnd, OverlayState& s) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    // The buffer is released when run_overlay ends, even if the window lives on. BeginPaint and
    // EndPaint must still run as a pair, or Windows would keep sending WM_PAINT.
    if (!s.back_buffer) {
        EndPaint(hwnd, &ps);
        return;
    }
    HDC bb = s.back_buffer.dc();
    // Each paint starts from the whole dimmed picture, which also wipes the previous outline,
    // label and toolbar.
    BitBlt(bb, 0, 0, s.width, s.height, s.backdrops.dimmed.dc(), 0, 0, SRCCOPY);
    if (s.drag_start && s.drag_current) {
        const RECT sel = overlay_selection_rect(*s.drag_start, *s.drag_current);
        // Cut to the overlay's area before copying from the bright picture, which uses the same
        // coordinates as the buffer. The outline below uses the uncut rectangle.
        const RECT inside{std::max(sel.left, 0L), std::max(sel.top, 0L), std::min<LONG>(sel.right, s.width),
                          std::min<LONG>(sel.bottom, s.height)};
        if (inside.right > inside.left && inside.bottom > inside.top)
            BitBlt(bb, inside.left, inside.top, inside.right - inside.left, inside.bottom - inside.top,
                   s.backdrops.bright.dc(), inside.left, inside.top, SRCCOPY);
        overlay_draw_outline(bb, sel, 1, RGB(255, 255, 255));
        std::wstring label =
            L" " + std::to_wstring(sel.right - sel.left) + L" \u00D7 " + std::to_wstring(sel.bottom - sel.top) + L" ";
        const Selected with_font(bb, s.font.get());
        SetBkMode(bb, OPAQUE);
        SetBkColor(bb, s.palette.raised_bg);
        SetTextColor(bb, s.palette.text);
        // The size label sits 14 pixels right of and below the pointer, but is held back near the
        // edges: with a width of 1920 and the pointer at 1910 it starts at 1830 instead of 1924.
        TextOutW(bb, std::min(s.width - 90, static_cast<int>(s.drag_current->x) + 14),
                 std::min(s.height - 24, static_cast<int>(s.drag_current->y) + 14), label.c_str(),
                 static_cast<int>(label.size()));
    } else {
        if (s.hovered_target && *s.hovered_target < s.targets.size()) {
            const RECT r = s.targets[*s.hovered_target].rect;
            const RECT inside{std::max(r.left, 0L), std::max(r.top, 0L), std::min<LONG>(r.right, s.width),
                              std::min<LONG>(r.bottom, s.height)};
            if (inside.right > inside.left && inside.bottom > inside.top)
                BitBlt(bb, inside.left, inside.top, inside.right - inside.left, inside.bottom - inside.top,
                       s.backdrops.bright.dc(), inside.left, inside.top, SRCCOPY);
            overlay_draw_outline(bb, r, 2, s.palette.accent);
        }
        // Hidden from the press on, even before the pointer has moved far enough for a drag.
        if (!s.drag_start) paint_toolbar(bb, s);
    }
    // The window gets the finished picture in one copy, so the steps above are not seen as
    // flicker.
    BitBlt(dc, 0, 0, s.width, s.height, bb, 0, 0, SRCCOPY);
    EndPaint(hwnd, &ps);
}

std::string format_ms(std::chrono::steady_clock::duration d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1fms", std::chrono::duration<double, std::milli>(d).count());
    return buf;
}

// Cuts off the fraction: 12.9 ms gives 12 here, where format_ms gives "12.9ms".
long long whole_ms(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

// The lines lie inside the rectangle, t pixels thick, so the outline does not spill over onto
// neighbouring pixels.
void overlay_draw_outline(HDC dc, const RECT& r, int t, COLORREF colour) {
    const GdiObject owned{CreateSolidBrush(colour)};
    const auto brush = static_cast<HBRUSH>(owned.get());
    fill_rect(dc, RECT{r.left, r.top, r.right, r.top + t}, brush);
    fill_rect(dc, RECT{r.left, r.bottom - t, r.right, r.bottom}, brush);
    fill_rect(dc, RECT{r.left, r.top, r.left + t, r.bottom}, brush);
    fill_rect(dc, RECT{r.right - t, r.top, r.right, r.bottom}, brush);
}

// The result is stored first, because DestroyWindow delivers WM_DESTROY before it returns, and
// run_overlay reads pending once the window is gone. It must be called on the thread that made the
// window.
void finish_overlay(HWND hwnd, OverlayState& state, OverlayResult result) {
    state.pending = std::move(result);
    DestroyWindow(hwnd);
}

namespace {

LRESULT overlay_message(HWND hwnd, OverlayState& s, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
        case WM_DESTROY: {
            HWND expected = hwnd;
            // Clears the handle only while it still names this window, so the late end of one
            // overlay cannot wipe the handle of another.
            OVERLAY_HWND.compare_exchange_strong(expected, nullptr);
            // Tells run_overlay that no more messages will use the state, so it may be freed.
            s.window_gone = true;
            // Wakes the nested loop also when the destruction came from a sent message.
            PostThreadMessageW(GetCurrentThreadId(), WM_NULL, 0, 0);
            return 0;
        }
        // Claims the background as erased; paint covers every pixel, and an erase before it would
        // flicker.
        case WM_ERASEBKGND: return 1;
        case WM_SETCURSOR: {
            const POINT c = cursor_in_overlay(s);
            SetCursor(LoadCursorW(nullptr, overlay_rect_contains(s.toolbar_rect, c.x, c.y) ? IDC_ARROW : IDC_CROSS));
            return TRUE;
        }
        case WM_MOUSEMOVE:
            // The window is a popup without a frame, placed at the desktop's corner, so client
            // coordinates are the overlay coordinates the handlers expect.
            react(hwnd, s, overlay_on_move(s, GET_X_LPARAM(lp), GET_Y_LPARAM(lp)));
            return 0;
        case WM_LBUTTONDOWN:
            react(hwnd, s, overlay_on_press(s, GET_X_LPARAM(lp), GET_Y_LPARAM(lp)));
            return 0;
        case WM_LBUTTONUP:
            react(hwnd, s, overlay_on_release(s, GET_X_LPARAM(lp), GET_Y_LPARAM(lp), cursor_in_overlay(s)));
            return 0;
        case WM_RBUTTONDOWN:
            react(hwnd, s, overlay_on_right_press(s, GET_X_LPARAM(lp), GET_Y_LPARAM(lp)));
            return 0;
        // With the guard in place these are the messages it posts, one per press. Without it they
        // come from normal keyboard input, repeats included.
        case WM_KEYDOWN:
            react(hwnd, s, overlay_on_key(s, static_cast<unsigned>(wp), cursor_in_overlay(s)));
            return 0;
        case WM_PAINT:
            paint(hwnd, s);
            return 0;
        default: return DefWindowProcW(hwnd, msg, wp, lp);
    }
}

}  // namespace

LRESULT CALLBACK overlay_wnd_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    return borrowing_window_proc<OverlayState, overlay_message>(hwnd, msg, wp, lp);
}

// The low-level keyboard hook: keeps keys from other programs while the overlay is up and passes
// its shortcuts to the window. Windows calls it through the message loop of the installing thread.
LRESULT CALLBACK overlay_keyboard_guard_proc(int code, WPARAM wp, LPARAM lp) {
    HWND overlay = OVERLAY_HWND.load();
    // lp points to a KBDLLHOOKSTRUCT only for HC_ACTION, so other codes go on unread.
    if (code != HC_ACTION || !overlay) return CallNextHookEx(nullptr, code, wp, lp);
    const auto* k = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lp);
    const auto d = overlay_guard_decide(OVERLAY_KEYS_DOWN, OVERLAY_GUARD_KEYS, static_cast<UINT>(wp), k->vkCode);
    // Posted rather than handled here, because a hook must return quickly: Windows waits for it
    // before the key goes anywhere.
    if (d.forward) PostMessageW(overlay, WM_KEYDOWN, k->vkCode & 0xFFFF, 0);
    if (d.swallow) return 1;
    return CallNextHookEx(nullptr, code, wp, lp);
}

void fail_overlay_back_buffer_for_testing(bool fail) noexcept { FAIL_BACK_BUFFER.store(fail); }

// Blocks until the overlay window is gone. Errors are returned for failures up to the creation of
// the window; after that an outcome is returned, its result left at the default when nothing was
// stored in pending.
Result<OverlayOutcome> run_overlay(bool after_delay, std::uint32_t delay_secs) {
    using clock = std::chrono::steady_clock;
    const auto monitors = enumerate_monitors();
    if (monitors.empty()) return fail("no monitors found");
    const RECT desktop = virtual_desktop(monitors);
    const int origin_x = desktop.left, origin_y = desktop.top;
    const int width = desktop.right - desktop.left, height = desktop.bottom - desktop.top;

    // Looked for before the freeze, so that an open flyout is still on screen for the picture; it
    // is dismissed only once the picture is taken.
    const auto flyout = check_shell_flyout();
    const auto start = clock::now();
    // The picture must be taken before the overlay window exists, or the overlay would be in it.
    RgbaImage frozen = QC_TRY(freeze_monitors(monitors, desktop, true));
    const auto freeze_time = clock::now() - start;
    if (flyout) dismiss_shell_flyout(*flyout, start);

    // Monitor rectangles in overlay coordinates, the form that the layout, the menu and the Screen
    // action compare with.
    std::vector<RECT> monitor_rects;
    for (const auto& m : monitors)
        monitor_rects.push_back(RECT{m.rect.left - origin_x, m.rect.top - origin_y, m.rect.right - origin_x,
                                     m.rect.bottom - origin_y});
    auto targets = collect_overlay_targets(flyout, monitors, desktop);

    HINSTANCE module = QC_TRY(register_window_class(OVERLAY_CLASS, overlay_wnd_proc, CS_HREDRAW | CS_VREDRAW, IDC_CROSS));

    ScreenDc screen(GetDC(nullptr));
    OverlayBackdrops backdrops = build_overlay_backdrop(screen.get(), frozen);
    const std::uint32_t delay = normalize_delay_secs(delay_secs);
    POINT cursor{0, 0};
    if (!GetCursorPos(&cursor)) cursor = POINT{0, 0};
    // The toolbar goes on the monitor under the pointer, at that monitor's DPI.
    const float scale = monitor_dpi_scale(MonitorFromPoint(cursor, MONITOR_DEFAULTTONEAREST));
    UniqueFont font(create_ui_font(overlay_font_height(scale), FW_NORMAL));
    OverlayToolbarLayout layout;
    {
        // The inner scope ends the font's selection before the screen context is released and the
        // font is moved into the state.
        const Selected with_font(screen.get(), font.get());
        layout = layout_overlay_toolbar(screen.get(), delay, monitor_rects,
                                        POINT{cursor.x - origin_x, cursor.y - origin_y}, scale);
    }
    screen.reset();

    // On the heap rather than the stack, since the window procedure may still use it after this
    // function returns (see the end).
    auto state = std::make_unique<OverlayState>();
    state->palette = current_palette();
    state->frozen = std::move(frozen);
    state->backdrops = std::move(backdrops);
    state->font = std::move(font);
    state->targets = std::move(targets);
    state->buttons = std::move(layout.buttons);
    state->monitors = std::move(monitor_rects);
    state->toolbar_rect = layout.toolbar;
    state->origin_x = origin_x;
    state->origin_y = origin_y;
    state->width = width;
    state->height = height;
    state->delay_seconds = delay;
    state->item_height = layout.item_height;
    state->scale = scale;
    state->after_delay = after_delay;
    if (Status made = make_back_buffer(ScreenDc(GetDC(nullptr)).get(), *state); !made)
        return fail(std::move(made.error()));

    // WS_VISIBLE means messages can arrive as soon as the window exists, so the state is filled
    // completely before this call.
    HWND hwnd = create_borrowing_window(*state, WindowParams{.ex_style = WS_EX_TOOLWINDOW | WS_EX_TOPMOST,
                                                             .class_name = OVERLAY_CLASS,
                                                             .title = L"quillcast overlay",
                                                             .style = WS_POPUP | WS_VISIBLE,
                                                             .x = origin_x,
                                                             .y = origin_y,
                                                             .width = width,
                                                             .height = height,
                                                             .instance = module});
    if (!hwnd) return fail_last("create overlay window");

    // Set before the hook is installed, so the guard knows its window from the first key on.
    OVERLAY_HWND.store(hwnd);
    OVERLAY_KEYS_DOWN.store(0);
    // Keys already down belong to the programs that saw them go down; noted before the
    // guard is in place, so a key pressed in between counts as pressed before.
    OVERLAY_GUARD_KEYS.clear();
    // The high bit means the key is down at this moment.
    for (unsigned vk = 1; vk < 255; ++vk)
        if (GetAsyncKeyState(int(vk)) & 0x8000) OVERLAY_GUARD_KEYS.held_before.add(vk);
    // A failure is only logged: the overlay still gets keys through the focus, but other programs
    // are then not shielded from them.
    UniqueHook hook(SetWindowsHookExW(WH_KEYBOARD_LL, overlay_keyboard_guard_proc, module, 0));
    if (!hook) diag_log("overlay keyboard guard unavailable");

    SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
    SetForegroundWindow(hwnd);
    SetFocus(hwnd);

    const auto total_time = clock::now() - start;
    if (capture_timing_enabled()) {
        write_stderr_line("timing: overlay visible \xE2\x80\x94 freeze " + format_ms(freeze_time) + ", total " +
                          format_ms(total_time));
    }
    diag_log("overlay visible freeze_ms=" + std::to_string(whole_ms(freeze_time)) +
             " total_ms=" + std::to_string(whole_ms(total_time)));

    // A WM_QUIT meant for an outer loop ends the overlay (cancelled) and is posted
    // again, so the resident still quits. The capture shortcut pressed meanwhile waits
    // until the overlay is gone; PrintScreen asks for what is already on screen.
    std::vector<MSG> held;
    const ModalEnd end = run_until_window_gone(hwnd, [&](const MSG& m) {
        if (!is_capture_hotkey_message(m)) return false;
        if (m.wParam != HOTKEY_ID_PRTSCN) held.push_back(m);
        return true;
    });
    // The loop can end with the window still there, for instance on a quit message. Destroying it
    // runs WM_DESTROY, which sets window_gone.
    if (end != ModalEnd::WindowGone && !state->window_gone) DestroyWindow(hwnd);
    for (const MSG& m : held) post_again(m);

    // With the handle cleared first, the guard passes keys through even before the hook is
    // removed.
    OVERLAY_HWND.store(nullptr);
    OVERLAY_KEYS_DOWN.store(0);
    OVERLAY_GUARD_KEYS.clear();
    hook.reset();
    // The GDI objects go now, also when the window outlived its loop and keeps the record.
    state->back_buffer.reset();
    keep_overlay_backdrops(std::move(state->backdrops));
    state->font.reset();

    POINT at{0, 0};
    if (!GetCursorPos(&at)) at = POINT{0, 0};
    OverlayOutcome outcome;
    // Where the pointer is now, after the choice, which may be another monitor than the one that
    // had the toolbar.
    outcome.monitor = MonitorFromPoint(at, MONITOR_DEFAULTTONEAREST);
    if (state->pending) outcome.result = std::move(*state->pending);
    // Freed only when the window can no longer reach it. Otherwise the record is left allocated on
    // purpose, as its procedure would read freed memory.
    if (state->window_gone || !IsWindow(hwnd)) state.reset();
    else
        (void)state.release();  // the window outlived its loop; its procedure keeps the record
    return outcome;
}

}  // namespace qc
