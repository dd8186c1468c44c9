#include "overlay.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace qc {

std::atomic<HWND> OVERLAY_HWND{nullptr};
std::atomic<std::uint32_t> OVERLAY_KEYS_DOWN{0};

namespace {

POINT offset(POINT p, int dx, int dy) { return POINT{p.x + dx, p.y + dy}; }
RECT offset(RECT r, int dx, int dy) { return RECT{r.left + dx, r.top + dy, r.right + dx, r.bottom + dy}; }

HMONITOR monitor_at(POINT screen) { return MonitorFromPoint(screen, MONITOR_DEFAULTTONEAREST); }

void close_delay_menu(OverlayState& s) {
    s.delay_items.clear();
    s.hovered_item = -1;
    s.menu_open = false;
}

const OverlayButton* delay_button(const OverlayState& s) {
    for (const auto& b : s.buttons)
        if (b.action == OverlayAction::Delay) return &b;
    return nullptr;
}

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
    auto idx = overlay_button_at(s.buttons, x, y);
    if (!idx) return {};
    const OverlayButton& b = s.buttons[*idx];
    if (b.action == OverlayAction::Delay && overlay_rect_contains(b.arrow_rect, x, y))
        return repaint_if(overlay_open_delay_menu(s));
    return overlay_apply_action(s, b.action, cursor);
}

}  // namespace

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

RgbaImage crop_frozen_image(const RgbaImage& image, const RECT& rect) {
    if (image.empty()) return RgbaImage(1, 1);
    const long long iw = image.width, ih = image.height;
    // The start is kept inside the image so that the copy is never empty.
    long long x0 = std::clamp<long long>(rect.left, 0, iw - 1);
    long long y0 = std::clamp<long long>(rect.top, 0, ih - 1);
    long long w = std::clamp<long long>(static_cast<long long>(rect.right) - rect.left, 1, iw - x0);
    long long h = std::clamp<long long>(static_cast<long long>(rect.bottom) - rect.top, 1, ih - y0);
    RgbaImage out(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
    for (long long y = 0; y < h; ++y)
        std::memcpy(out.row(static_cast<std::uint32_t>(y)),
                    image.at(static_cast<std::uint32_t>(x0), static_cast<std::uint32_t>(y0 + y)),
                    static_cast<std::size_t>(w) * 4);
    return out;
}

std::vector<std::wstring> overlay_toolbar_labels(std::uint32_t delay_secs) {
    return {L"Window",
            L"Region",
            L"Screen",
            L"\u25CF Record",
            L"\u2193 Scroll",
            L"\u23F1 " + std::to_wstring(delay_secs) + L"s",
            L"\u2715"};
}

OverlayToolbarLayout overlay_toolbar_layout_from_sizes(const std::vector<SIZE>& text_sizes, std::uint32_t delay_secs,
                                                       const std::vector<RECT>& monitors, POINT cursor) {
    static constexpr OverlayAction actions[] = {OverlayAction::Window, OverlayAction::Region, OverlayAction::Screen,
                                                OverlayAction::Record, OverlayAction::Scroll, OverlayAction::Delay,
                                                OverlayAction::Close};
    static constexpr int count = 7;
    static constexpr int delay_index = 5;
    static constexpr int arrow_width = 22;

    auto labels = overlay_toolbar_labels(delay_secs);
    int widths[count]{};
    int text_height = 0;
    int sum = 0;
    for (int i = 0; i < count; ++i) {
        SIZE sz = i < static_cast<int>(text_sizes.size()) ? text_sizes[i] : SIZE{0, 0};
        widths[i] = sz.cx + (i == delay_index ? 32 + arrow_width : 32);
        text_height = std::max<int>(text_height, sz.cy);
        sum += widths[i];
    }

    RECT mon{};
    if (!monitors.empty()) {
        mon = monitors.front();
        for (const auto& m : monitors)
            if (overlay_rect_contains(m, cursor.x, cursor.y)) {
                mon = m;
                break;
            }
    }

    OverlayToolbarLayout out;
    const int mon_width = mon.right - mon.left;
    out.toolbar.left = mon.left + (mon_width - sum - 54) / 2;
    out.toolbar.top = mon.top + 26;
    out.toolbar.right = out.toolbar.left + sum + 54;
    out.toolbar.bottom = mon.top + 56 + text_height;
    out.item_height = text_height + 12;

    int x = out.toolbar.left + 9;
    for (int i = 0; i < count; ++i) {
        OverlayButton b;
        b.label = labels[i];
        b.action = actions[i];
        b.rect = RECT{x, mon.top + 35, x + widths[i], mon.top + 47 + text_height};
        if (i == delay_index) b.arrow_rect = RECT{b.rect.right - arrow_width, b.rect.top, b.rect.right, b.rect.bottom};
        out.buttons.push_back(std::move(b));
        x += widths[i] + 6;
    }
    return out;
}

OverlayToolbarLayout layout_overlay_toolbar(HDC dc, std::uint32_t delay_secs, const std::vector<RECT>& monitors,
                                            POINT cursor) {
    auto labels = overlay_toolbar_labels(delay_secs);
    // The Delay button is measured at its widest value so its width never changes.
    labels[5] = L"\u23F1 10s";
    std::vector<SIZE> sizes;
    for (const auto& label : labels) {
        RECT r{};
        DrawTextW(dc, label.c_str(), static_cast<int>(label.size()), &r, DT_CALCRECT | DT_SINGLELINE);
        sizes.push_back(SIZE{r.right - r.left, r.bottom - r.top});
    }
    return overlay_toolbar_layout_from_sizes(sizes, delay_secs, monitors, cursor);
}

bool overlay_open_delay_menu(OverlayState& s) {
    const OverlayButton* b = delay_button(s);
    if (!b) return false;
    int limit = s.height;
    for (const auto& m : s.monitors)
        if (overlay_rect_contains(m, b->rect.left, b->rect.top)) {
            limit = m.bottom;
            break;
        }
    const int h = s.item_height;
    const int top = b->rect.bottom + 3 * h + 6 <= limit ? b->rect.bottom + 6 : b->rect.top - 3 * h - 6;
    static constexpr std::uint32_t seconds[] = {3, 5, 10};
    s.delay_items.clear();
    for (int i = 0; i < 3; ++i)
        s.delay_items.push_back(OverlayDelayItem{RECT{b->rect.left, top + i * h, b->rect.right, top + (i + 1) * h},
                                                 seconds[i]});
    s.menu_open = true;
    s.hovered_item = -1;
    return true;
}

OverlayResult overlay_click_result(const OverlayState& s, const OverlayTarget& target, POINT release) {
    const POINT p = offset(release, s.origin_x, s.origin_y);
    if (s.record_mode || s.scroll_mode) {
        if (target.hwnd) {
            if (s.record_mode) return OverlayResult::RecordWindow{*target.hwnd, p};
            return OverlayResult::ScrollWindow{*target.hwnd, p};
        }
        const RECT rect = offset(target.rect, s.origin_x, s.origin_y);
        const HMONITOR monitor = monitor_at(POINT{rect.left, rect.top});
        if (s.record_mode) return OverlayResult::RecordRegion{rect, monitor};
        return OverlayResult::ScrollRegion{rect, monitor, p};
    }
    RgbaImage image = crop_frozen_image(s.frozen, target.rect);
    if (target.hwnd) return OverlayResult::Window{std::move(image), *target.hwnd};
    return OverlayResult::Image{std::move(image)};
}

OverlayResult overlay_selection_result(const OverlayState& s, const RECT& sel, POINT drag_start) {
    if (s.record_mode || s.scroll_mode) {
        const RECT rect = offset(sel, s.origin_x, s.origin_y);
        const HMONITOR monitor = monitor_at(POINT{rect.left, rect.top});
        if (s.record_mode) return OverlayResult::RecordRegion{rect, monitor};
        return OverlayResult::ScrollRegion{rect, monitor, offset(drag_start, s.origin_x, s.origin_y)};
    }
    return OverlayResult::Image{crop_frozen_image(s.frozen, sel)};
}

OverlayReaction overlay_apply_action(OverlayState& s, OverlayAction action, POINT cursor) {
    switch (action) {
        case OverlayAction::Window:
            s.region_mode = false;
            return repaint_if(true);
        case OverlayAction::Region:
            s.region_mode = true;
            s.hovered_target.reset();
            return repaint_if(true);
        case OverlayAction::Screen: {
            RECT area{0, 0, s.width, s.height};
            for (const auto& m : s.monitors)
                if (overlay_rect_contains(m, cursor.x, cursor.y)) {
                    area = m;
                    break;
                }
            return finish_with(OverlayResult::Image{crop_frozen_image(s.frozen, area)});
        }
        case OverlayAction::Record:
            s.record_mode = !s.record_mode;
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
        if (!s.drag_current && !overlay_drag_started(*s.drag_start, POINT{x, y})) return {};
        s.drag_current = POINT{x, y};
        return repaint_if(true);
    }
    if (overlay_rect_contains(s.toolbar_rect, x, y)) {
        auto idx = overlay_button_at(s.buttons, x, y);
        const int hovered = idx ? static_cast<int>(*idx) : -1;
        if (hovered == s.hovered_button && !s.hovered_target) return {};
        s.hovered_button = hovered;
        s.hovered_target.reset();
        return repaint_if(true);
    }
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

OverlayReaction overlay_on_press(OverlayState& s, int x, int y) {
    if (s.menu_open) {
        for (const auto& item : s.delay_items)
            if (overlay_rect_contains(item.rect, x, y)) return finish_with(OverlayResult::Delay{item.seconds});
        const OverlayButton* b = delay_button(s);
        s.swallow_release = b && overlay_rect_contains(b->arrow_rect, x, y);
        close_delay_menu(s);
        return repaint_if(true);
    }
    if (overlay_rect_contains(s.toolbar_rect, x, y)) return {};
    s.drag_start = POINT{x, y};
    s.drag_current.reset();
    // The toolbar hides while the button is held.
    return repaint_if(true);
}

OverlayReaction overlay_on_release(OverlayState& s, int x, int y, POINT cursor) {
    if (s.swallow_release) {
        s.swallow_release = false;
        return {};
    }
    if (!s.drag_start) return toolbar_release(s, x, y, cursor);
    if (!s.drag_current) {
        if (!s.hovered_target || *s.hovered_target >= s.targets.size()) {
            s.drag_start.reset();
            return repaint_if(true);
        }
        return finish_with(overlay_click_result(s, s.targets[*s.hovered_target], POINT{x, y}));
    }
    const RECT sel = overlay_selection_rect(*s.drag_start, *s.drag_current);
    if (!overlay_selection_accepted(sel)) {
        s.drag_start.reset();
        s.drag_current.reset();
        return repaint_if(true);
    }
    return finish_with(overlay_selection_result(s, sel, *s.drag_start));
}

OverlayReaction overlay_on_right_press(OverlayState& s, int x, int y) {
    const OverlayButton* b = delay_button(s);
    if (b && overlay_rect_contains(b->rect, x, y)) return repaint_if(overlay_open_delay_menu(s));
    if (s.menu_open) {
        close_delay_menu(s);
        return repaint_if(true);
    }
    return {};
}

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
    out.repaint = out.repaint || repaint;
    return out;
}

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

OverlayGuardDecision overlay_guard_decide(std::atomic<std::uint32_t>& keys_down, UINT message, unsigned vk) {
    OverlayGuardDecision d;
    const int bit = overlay_key_bit(vk & 0xFFFF);
    const std::uint32_t mask = bit >= 0 ? (1u << bit) : 0u;
    switch (message) {
        case WM_KEYDOWN:
        case WM_SYSKEYDOWN:
            if (mask) d.forward = (keys_down.fetch_or(mask) & mask) == 0;
            d.swallow = true;
            break;
        case WM_KEYUP:
        case WM_SYSKEYUP:
            if (mask) keys_down.fetch_and(~mask);
            d.swallow = true;
            break;
        default: break;
    }
    return d;
}

}  // namespace qc

namespace qc {

void finish_overlay(HWND hwnd, OverlayState& state, OverlayResult result) {
    state.pending = std::move(result);
    DestroyWindow(hwnd);
}

LRESULT CALLBACK overlay_wnd_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    return DefWindowProcW(hwnd, msg, wp, lp);
}

LRESULT CALLBACK overlay_keyboard_guard_proc(int code, WPARAM wp, LPARAM lp) {
    return CallNextHookEx(nullptr, code, wp, lp);
}

Result<OverlayOutcome> run_overlay(bool, std::uint32_t) { return fail("not implemented yet"); }

}  // namespace qc
