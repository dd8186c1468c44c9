/*
 * Shows a popup of preview tiles and returns what the user chose. run_matte_picker lays out the
 * tiles, scales the previews, measures and breaks the text, and only then creates the window and
 * runs a modal loop. picker_message turns keys, clicks, timer ticks and session end into changes
 * of the shared PickerState, or into finish_picker, which stores the outcome and destroys the
 * window; that ends the loop, and a window gone without an outcome counts as Cancel. The window
 * only borrows the state, so the state must outlive it. Layout, hit testing and line breaking
 * touch no window: they take a DPI scale or a `measure` function, whose font must be the one paint
 * draws with.
 */
#include "picker.h"

#include "diag.h"

#include "config.h"
#include "gdi.h"
#include "handle.h"
#include "hotkeys.h"
#include "modal_loop.h"
#include "resample.h"
#include "text.h"
#include "window.h"

#include <windowsx.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <utility>

namespace qc {
namespace {

constexpr wchar_t PICKER_CLASS[] = L"quillcast_picker";
// Only has to differ from other timers of this window; WM_TIMER compares its wParam with it.
constexpr UINT_PTR LATE_NOTICE_TIMER = 1;

// Null means the real run_overlay. picker_resnip loads it once, so the pointer it tests is the one
// it calls.
std::atomic<PickerOverlayRunner> OVERLAY_RUNNER{nullptr};

// Truncates toward zero (298.67 gives 298) and saturates at the int limits, because casting a
// floating value outside int's range is undefined. NaN gives 0.
int sat_i32(double v) {
    if (std::isnan(v)) return 0;
    if (v >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    if (v <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

// Draws everything into a memory canvas and copies it to the window in one step, so no half-drawn
// frame shows. The scopes matter: the fonts are deselected before the canvas goes, and the canvas
// goes before EndPaint releases the DC it was made from.
void paint(HWND hwnd, PickerState& st) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    {
        MemoryCanvas canvas(dc, st.width, st.height);
        const HDC mem = canvas.dc();
        fill_solid(mem, RECT{0, 0, st.width, st.height}, st.palette.raised_bg);
        SetBkMode(mem, TRANSPARENT);
        {
            const GdiObject accent(CreateSolidBrush(st.palette.accent));
            const Selected font_in(mem, st.label_font.get());
            for (std::size_t i = 0; i < st.tiles.size(); ++i) {
                const auto& t = st.tiles[i];
                BITMAPINFO bi = top_down_dib_info(t.w, t.h);
                // The pixels were resampled to exactly t.w x t.h, so source and destination sizes
                // match and nothing is stretched here.
                StretchDIBits(mem, t.x, t.y, t.w, t.h, 0, 0, t.w, t.h, t.pixels.data(), &bi, DIB_RGB_COLORS, SRCCOPY);
                bool sel = static_cast<int>(i) == st.selected;
                if (sel) {
                    // Four bands two pixels thick, with one pixel of background between them and
                    // the tile: for a tile at y = 16 the top band fills rows 13 and 14 and leaves
                    // row 15. These lengths do not follow the DPI scale.
                    RECT frame[4] = {{t.x - 3, t.y - 3, t.x + t.w + 3, t.y - 1},
                                     {t.x - 3, t.y + t.h + 1, t.x + t.w + 3, t.y + t.h + 3},
                                     {t.x - 3, t.y - 3, t.x - 1, t.y + t.h + 3},
                                     {t.x + t.w + 1, t.y - 3, t.x + t.w + 3, t.y + t.h + 3}};
                    for (auto& r : frame) FillRect(mem, &r, static_cast<HBRUSH>(accent.get()));
                }
                SetTextColor(mem, sel ? st.palette.accent : st.palette.text);
                // The label lies 2 to 22 scaled pixels below the tile, inside the band that
                // picker_tile_at counts as part of it. DT_NOPREFIX keeps an ampersand in a name
                // from becoming an underline.
                RECT lr{t.x, t.y + t.h + scaled_px(2, st.scale), t.x + t.w, t.y + t.h + scaled_px(22, st.scale)};
                DrawTextW(mem, t.label.c_str(), -1, &lr, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
            }
        }
        {
            const Selected font_in(mem, st.hint_font.get());
            SetTextColor(mem, st.palette.text_subtle);
            for (std::size_t i = 0; i < st.hint_lines.size(); ++i) {
                RECT hr = picker_hint_line_rect(st.width, st.height, i, st.hint_lines.size(), st.scale);
                DrawTextW(mem, st.hint_lines[i].c_str(), -1, &hr, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
            }
        }
        canvas.blit();
    }
    EndPaint(hwnd, &ps);
}

// Keeps the order of st.tiles, so an index from picker_tile_at is valid for both.
std::vector<PickerTileRect> rects_of(const PickerState& st) {
    std::vector<PickerTileRect> r;
    for (const auto& t : st.tiles) r.push_back({t.x, t.y, t.w, t.h});
    return r;
}

}  // namespace

std::wstring picker_hint(std::size_t mattes, bool copied) {
    return (copied ? L"\u2713 copied \u2014 1\u2013" : L"1\u2013") + std::to_wstring(mattes) +
           (copied ? L" or click to switch" : L" or click to save") +
           L"   \u00b7   T tweak   \u00b7   S share   \u00b7   C copy text"
           L"   \u00b7   P pin   \u00b7   PrtScn snip again   \u00b7   Esc";
}
// Defined const, yet visible to other sources, because the header declares it extern first.
const wchar_t PICKER_HINT_SEPARATOR[] = L"   \u00b7   ";

namespace {

// `text` broken between its parts (split at `sep`) into lines no wider than `width`.
std::vector<std::wstring> break_lines(std::wstring_view text, std::wstring_view sep,
                                      const std::function<int(std::wstring_view)>& measure, int width) {
    // Greedy: each part joins the current line if the result still fits, else it starts a new one.
    // At 10 pixels a character and a width of 50, "aa bb cc" split at spaces gives "aa bb" (50)
    // and "cc", since all three would take 80.
    std::vector<std::wstring> lines;
    std::wstring line;
    std::size_t at = 0;
    for (;;) {
        // With no separator left, find returns npos and min turns it into the text's end, which
        // marks the last part and stops the loop below.
        const std::size_t end = std::min(text.find(sep, at), text.size());
        const std::wstring_view part = text.substr(at, end - at);
        // A part that starts a line is taken unmeasured, so one wider than `width` gets a line of
        // its own instead of being cut or looping forever.
        if (line.empty()) {
            line = part;
        } else {
            // Measures the whole joined line, separator included, rather than adding up the widths
            // of its parts.
            std::wstring longer = line + std::wstring(sep) + std::wstring(part);
            if (measure(longer) <= width) {
                line = std::move(longer);
            } else {
                lines.push_back(std::move(line));
                line = part;
            }
        }
        if (end == text.size()) break;
        at = end + sep.size();
    }
    // Runs even for empty text, so the result has at least one line. run_matte_picker relies on
    // that when it subtracts one from the count.
    lines.push_back(std::move(line));
    return lines;
}

}  // namespace

std::vector<std::wstring> picker_hint_lines(std::wstring_view hint, const std::function<int(std::wstring_view)>& measure,
                                            int width) {
    return break_lines(hint, PICKER_HINT_SEPARATOR, measure, width);
}

std::vector<std::wstring> picker_notice_lines(const std::function<int(std::wstring_view)>& measure,
                                              std::wstring_view notice, int width) {
    // break_lines would return one empty line here, which would take up a row under the tiles.
    if (notice.empty()) return {};
    return break_lines(notice, L" ", measure, width);
}

// Each text is broken separately, so a notice and the hint do not share a line. The hint comes
// last and gives at least one line, so the result is not empty.
std::vector<std::wstring> picker_text_lines(const std::function<int(std::wstring_view)>& measure,
                                            std::wstring_view notice, std::wstring_view late_notice,
                                            std::wstring_view hint, int width) {
    std::vector<std::wstring> lines = picker_notice_lines(measure, notice, width);
    for (auto& line : picker_notice_lines(measure, late_notice, width)) lines.push_back(std::move(line));
    for (auto& line : picker_hint_lines(hint, measure, width)) lines.push_back(std::move(line));
    return lines;
}

int picker_least_width(const std::function<int(std::wstring_view)>& measure, std::wstring_view hint, int most,
                       float scale) {
    int widest = 0;
    // A width of 0 leaves no room to join parts, so each stands on its own line and the widest can
    // be measured.
    for (const auto& part : picker_hint_lines(hint, measure, 0)) widest = std::max(widest, measure(part));
    // Adds the same two margins that callers subtract to get the text width, so the widest part
    // then just fits: 130 pixels of text at scale 1 need 146, unless `most` is smaller.
    return std::min(widest + 2 * scaled_px(8, scale), most);
}

int picker_label_font_height(float scale) noexcept { return scaled_px(14, scale); }
int picker_hint_font_height(float scale) noexcept { return scaled_px(12, scale); }

// `measure` must be using the label font. The index counts from 0, while the number shown counts
// from 1 like the digit keys.
std::wstring picker_fitting_label(const std::function<int(std::wstring_view)>& measure, std::size_t index,
                                  const std::vector<std::string>& names, int width) {
    std::wstring label = picker_tile_label(index, names);
    if (measure(label) <= width) return label;
    // A narrow tile (a tall capture) keeps its number, which the keys choose by.
    return std::to_wstring(index + 1);
}

RECT picker_hint_line_rect(int width, int height, std::size_t index, std::size_t count, float scale) {
    const int up = static_cast<int>(count - 1 - std::min(index, count - 1)) * scaled_px(PICKER_HINT_LINE_STEP, scale);
    return RECT{0, height - scaled_px(24, scale) - up, width, height - scaled_px(4, scale) - up};
}

// Picks one height shared by all tiles and derives each width from its preview's aspect ratio.
// Tiles stand in a row unless there are several and their average ratio is above 3, when a column
// leaves them larger. The result has one tile per size, in the same order; no sizes give the
// default 32 x 32 and no tiles.
PickerLayout picker_layout(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& sizes, int W, int H,
                           float scale) {
    auto t = [scale](int k) { return scaled_px(float(k), scale); };
    PickerLayout out;
    const int n = static_cast<int>(sizes.size());
    if (n == 0) return out;
    std::vector<float> a;
    for (auto [w, h] : sizes) {
        // A height of 0 counts as 1 and a width of 0 as a square. The clamp keeps ratios positive
        // and bounded, so the divisions by S and M below cannot be by zero.
        float v = static_cast<float>(w) / static_cast<float>(std::max<std::uint32_t>(h, 1));
        if (w == 0 || !std::isfinite(v)) v = 1.0f;
        else v = std::clamp(v, 0.01f, 100.0f);
        a.push_back(v);
    }
    // S, the sum of the ratios, gives a row's width per pixel of tile height; M, the largest,
    // gives a column's.
    float S = 0, M = 0.01f;
    for (float v : a) {
        S += v;
        M = std::max(M, v);
    }
    if (n < 2 || S / static_cast<float>(n) <= 3.0f) {
        // Three 1920 x 1080 previews on 1920 x 1040 at scale 1: (1920 - 36 - 44) / 5.33 allows
        // 345, the cap of 168 wins, each tile is 298 wide, and they start at x = 16, 326 and 636.
        // The window becomes 950 x 234.
        int th = sat_i32(std::max(static_cast<float>(W - t(12) * n - t(44)), static_cast<float>(t(80))) / S);
        th = std::min(th, std::max(H - t(110), 4));
        th = std::min(th, t(168));
        // Keeps a tile at least one pixel high on a tiny work area or with extreme ratios, as the
        // previews are resized to this size.
        th = std::max(th, 1);
        int x = t(16);
        for (int i = 0; i < n; ++i) {
            int w = std::max(sat_i32(a[i] * static_cast<float>(th)), 1);
            out.tiles.push_back({x, t(16), w, th});
            x += w + t(12);
        }
    } else {
        // Each tile's share of the height, of which 22 scaled pixels go to its label. Three
        // previews of ratio 8 on 1920 x 1040 at scale 1: the share is 309, leaving 287; the width
        // allows 233; the cap makes it 168, so the tiles are 1344 wide.
        int h0 = std::max(H - t(12) * n - t(76), 8 * n) / n;
        int th = sat_i32(std::max(static_cast<float>(W - t(56)), static_cast<float>(t(80))) / M);
        th = std::min(th, std::max(h0, t(26)) - t(22));
        th = std::max(th, 1);
        th = std::min(th, t(168));
        std::vector<int> ws;
        int maxw = 1;
        for (int i = 0; i < n; ++i) {
            ws.push_back(std::max(sat_i32(a[i] * static_cast<float>(th)), 1));
            maxw = std::max(maxw, ws.back());
        }
        // Tiles narrower than the widest are centred on it. The step of th + 34 is the 22-pixel
        // label band plus a 12-pixel gap, all scaled.
        for (int i = 0; i < n; ++i)
            out.tiles.push_back({t(16) + (maxw - ws[i]) / 2, t(16) + i * (th + t(34)), ws[i], th});
    }
    int right = 0, bottom = 0;
    for (const auto& t : out.tiles) {
        right = std::max(right, t.x + t.w);
        bottom = std::max(bottom, t.y + t.h);
    }
    // The lower limits are applied last, so they win over the work area's. The 50 added below the
    // tiles holds the label band and one hint line; further lines are added by run_matte_picker.
    out.width = std::max(std::min(W - t(16), right + t(16)), t(120));
    out.height = std::max(std::min(H - t(16), bottom + t(50)), t(80));
    return out;
}

// A 950 x 234 window on a 1920 x 1040 work area at the origin goes to (485, 778) at scale 1. The
// left and top limits are applied last, so a window too large for the area keeps its upper left
// corner inside. Work areas need not start at 0, hence the offsets.
POINT picker_position(int width, int height, const RECT& work, float scale) {
    auto t = [scale](int k) { return scaled_px(float(k), scale); };
    int W = work.right - work.left;
    int x = work.left + (W - width) / 2;
    x = std::min(x, static_cast<int>(work.right) - width - t(8));
    x = std::max(x, static_cast<int>(work.left) + t(8));
    int y = std::max(static_cast<int>(work.bottom) - height - t(28), static_cast<int>(work.top) + t(8));
    return {x, y};
}

int picker_tile_at(const std::vector<PickerTileRect>& tiles, int px, int py, float scale) {
    const int band = scaled_px(22, scale);
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        const auto& t = tiles[i];
        // The right and bottom edges are excluded, and the gaps between tiles belong to none.
        if (px >= t.x && px < t.x + t.w && py >= t.y && py < t.y + t.h + band) return static_cast<int>(i);
    }
    return -1;
}

std::wstring picker_tile_label(std::size_t index, const std::vector<std::string>& names) {
    std::wstring label = std::to_wstring(index + 1) + L"  ";
    // With fewer names than tiles, the label is just the number and its two spaces.
    if (index < names.size()) label += to_wide(names[index]);
    return label;
}

namespace {
// The picker's keys (Esc, digits, T, P) must reach it, not the window that was in front.
void take_keyboard(HWND hwnd) {
    // A refusal is only logged: the picker stays open and can still be used with the mouse.
    if (!take_foreground(hwnd)) diag_log("the matte picker could not take the keyboard from the window in front");
}

// Whether a mouse button or Alt is held: the user is choosing another window.
bool user_switching_away() {
    // Reads the keys' state at this moment, not as of the message being handled; the high bit
    // means down.
    for (const int key : {VK_LBUTTON, VK_RBUTTON, VK_MBUTTON, VK_MENU})
        if (GetAsyncKeyState(key) & 0x8000) return true;
    return false;
}
}  // namespace

void finish_picker(HWND hwnd, PickerState& state, PickerOutcome outcome) {
    // Must come before DestroyWindow, which sends WM_ACTIVATE while it runs: with the outcome set,
    // that handler does not take the loss of activation for a Cancel.
    state.outcome = std::move(outcome);
    DestroyWindow(hwnd);
}

// Runs the capture overlay over the open picker. A completed capture ends the picker with Resnip;
// a failed or cancelled one leaves it open and takes the keyboard back.
void picker_resnip(HWND hwnd, PickerState& state) {
    if (state.resnip_busy) return;
    // While this is set, another request is dropped and WM_ACTIVATE ignores the activation lost to
    // the overlay, which would otherwise dismiss the picker.
    state.resnip_busy = true;
    Config cfg = load_config();
    PickerOverlayRunner runner = OVERLAY_RUNNER.load();
    auto r = runner ? runner(false, cfg.capture_delay_secs) : run_overlay(false, cfg.capture_delay_secs);
    state.resnip_busy = false;
    if (!r || r->result.is<OverlayResult::Cancelled>()) {
        take_keyboard(hwnd);
        return;
    }
    finish_picker(hwnd, state, PickerOutcome{PickerOutcome::Resnip{std::move(*r)}});
}

// The notice that came while the picker was open goes above the hint; the picker grows by
// its lines (as far as the work area lets it) and keeps its place.
void show_late_notice(HWND hwnd, PickerState& st, PickerLateNotice notice) {
    st.late_notice_text = std::move(notice.text);
    // Set before the hint is built again below, so its wording matches what the notice says of the
    // clipboard.
    st.copied = notice.copied;
    ScreenDc screen(GetDC(nullptr));
    if (!screen) return;
    // The width measured depends on the selected font, so it has to be the one paint uses for
    // these lines.
    const Selected font_in(screen.get(), st.hint_font.get());
    const auto measure = [&](std::wstring_view line) {
        SIZE size{};
        GetTextExtentPoint32W(screen.get(), line.data(), static_cast<int>(line.size()), &size);
        return static_cast<int>(size.cx);
    };
    std::vector<std::wstring> lines =
        picker_text_lines(measure, st.notice, st.late_notice_text, picker_hint(st.tiles.size(), st.copied),
                          st.width - 2 * scaled_px(8, st.scale));
    // Signed, because the hint may become shorter when `copied` turns false and need fewer lines.
    // The window then keeps its size.
    const int added = static_cast<int>(lines.size()) - static_cast<int>(st.hint_lines.size());
    st.hint_lines = std::move(lines);
    MONITORINFO mi{sizeof mi};
    RECT window{};
    if (added > 0 && GetWindowRect(hwnd, &window) &&
        GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &mi)) {
        // Two more lines at scale 1 turn a height of 234 into 266. The work area less 16 pixels is
        // the limit, but the window does not shrink below its present height.
        const int height = std::min(st.height + added * scaled_px(PICKER_HINT_LINE_STEP, st.scale),
                                    std::max<int>(mi.rcWork.bottom - mi.rcWork.top - 16, st.height));
        // Moves up only as far as the new height needs: a top of 778 with height 266 above a
        // bottom of 1040 becomes 774.
        const int top = std::max<LONG>(mi.rcWork.top, std::min<LONG>(window.top, mi.rcWork.bottom - height));
        // paint sizes its canvas and places the lines from st.height, so it is updated before the
        // resize can cause a repaint.
        st.height = height;
        SetWindowPos(hwnd, nullptr, window.left, top, st.width, height, SWP_NOZORDER | SWP_NOACTIVATE);
        // The old region has the old height and would clip the added rows. On success the system
        // owns the new one, so it is released from our handle rather than deleted.
        GdiObject region(CreateRoundRectRgn(0, 0, st.width, height, scaled_px(16, st.scale), scaled_px(16, st.scale)));
        if (region && SetWindowRgn(hwnd, static_cast<HRGN>(region.get()), TRUE)) (void)region.release();
    }
    InvalidateRect(hwnd, nullptr, FALSE);
}

// WM_KEYDOWN's previous-key-state bit: set when the key was already down (a repeat).
constexpr LPARAM KEY_REPEAT_FLAG = LPARAM(1) << 30;

// The state belongs to run_matte_picker; the window lets it go at WM_NCDESTROY.
LRESULT picker_message(HWND hwnd, PickerState& st, UINT msg, WPARAM wp, LPARAM lp) {
    const int n = static_cast<int>(st.tiles.size());
    switch (msg) {
        // Claims the background is erased; paint covers the whole client area, and erasing first
        // would flicker.
        case WM_ERASEBKGND: return 1;
        case WM_PAINT: paint(hwnd, st); return 0;
        case WM_KEYDOWN: {
            // An action is taken once per press: a held key's repeats only move the selection. A
            // picker that comes back after a failed share would otherwise share again on each one.
            if ((lp & KEY_REPEAT_FLAG) != 0 && wp != VK_LEFT && wp != VK_RIGHT) return 0;
            // Digit key codes equal their characters, so '3' gives index 2. Tiles past the ninth
            // have no digit, and a digit past the last tile does nothing.
            if (wp >= '1' && wp <= '9') {
                int i = static_cast<int>(wp - '1');
                if (i < n) finish_picker(hwnd, st, {PickerOutcome::Choose{static_cast<std::size_t>(i)}});
                return 0;
            }
            std::size_t sel = static_cast<std::size_t>(std::max(st.selected, 0));
            switch (wp) {
                case VK_LEFT:
                case VK_RIGHT:
                    if (n > 0) {
                        // Wraps at both ends; adding n keeps the left step from going negative:
                        // from 0 of 3 it is (0 + 3 - 1) % 3 = 2.
                        st.selected = wp == VK_LEFT ? (st.selected + n - 1) % n : (st.selected + 1) % n;
                        InvalidateRect(hwnd, nullptr, FALSE);
                    }
                    return 0;
                case VK_RETURN:
                    // Choose, Tweak and Share carry a tile's index, so they need at least one
                    // tile; the keys for Cancel, CopyText and Pin do not.
                    if (n > 0) finish_picker(hwnd, st, {PickerOutcome::Choose{sel}});
                    return 0;
                case VK_ESCAPE: finish_picker(hwnd, st, {PickerOutcome::Cancel{}}); return 0;
                case 'T':
                    if (n > 0) finish_picker(hwnd, st, {PickerOutcome::Tweak{sel}});
                    return 0;
                case 'S':
                    if (n > 0) finish_picker(hwnd, st, {PickerOutcome::Share{sel}});
                    return 0;
                case 'C': finish_picker(hwnd, st, {PickerOutcome::CopyText{}}); return 0;
                case 'P': finish_picker(hwnd, st, {PickerOutcome::Pin{}}); return 0;
                default: break;
            }
            break;
        }
        case WM_KEYUP:
            // Windows delivers PrintScreen to a window as a key-up without a key-down. When it is
            // registered as a hotkey, it arrives as WM_PICKER_RESNIP instead.
            if (wp == VK_SNAPSHOT) {
                picker_resnip(hwnd, st);
                return 0;
            }
            break;
        case WM_PICKER_RESNIP: picker_resnip(hwnd, st); return 0;
        case WM_TIMER:
            if (wp == LATE_NOTICE_TIMER) {
                // Polling stops once the picker has an outcome or the callback has given a notice;
                // an empty answer means ask again at the next tick.
                if (st.outcome || !st.late_notice) {
                    KillTimer(hwnd, LATE_NOTICE_TIMER);
                } else if (auto text = st.late_notice()) {
                    KillTimer(hwnd, LATE_NOTICE_TIMER);
                    show_late_notice(hwnd, st, std::move(*text));
                }
                return 0;
            }
            break;
        case WM_MOUSEMOVE: {
            int i = picker_tile_at(rects_of(st), GET_X_LPARAM(lp), GET_Y_LPARAM(lp), st.scale);
            // Leaving the tiles gives -1 and keeps the last selection, so Enter still acts on it.
            // Repaints only when the selection changes.
            if (i >= 0 && i != st.selected) {
                st.selected = i;
                InvalidateRect(hwnd, nullptr, FALSE);
            }
            return 0;
        }
        case WM_LBUTTONUP: {
            // The tile under the pointer at release counts, wherever the button went down.
            int i = picker_tile_at(rects_of(st), GET_X_LPARAM(lp), GET_Y_LPARAM(lp), st.scale);
            if (i >= 0) finish_picker(hwnd, st, {PickerOutcome::Choose{static_cast<std::size_t>(i)}});
            return 0;
        }
        case WM_ACTIVATE:
            // The two flags rule out losses the picker causes itself: its own destruction and the
            // overlay of a re-snip. Other losses after half a second dismiss it.
            if (LOWORD(wp) == WA_INACTIVE && !st.outcome && !st.resnip_busy) {
                if (std::chrono::steady_clock::now() - st.created > std::chrono::milliseconds(500))
                    finish_picker(hwnd, st, {PickerOutcome::Cancel{}});
                // A loss in the first half second leaves the picker open, so it takes the
                // keyboard back, unless a click or Alt shows that the user chose another window.
                else if (!user_switching_away())
                    PostMessageW(hwnd, WM_PICKER_TAKE_KEYBOARD, 0, 0);
            }
            return 0;
        case WM_PICKER_SHOW:
            ShowWindow(hwnd, SW_SHOW);
            take_keyboard(hwnd);
            return 0;
        case WM_ENDSESSION:
            // The capture it shows as saved and copied is kept before the process ends; then
            // it goes as a dismissal would. Answered once, whoever tells it first (Windows or
            // the program's own end).
            if (wp && !st.outcome) {
                diag_log("session end: the matte picker keeps the capture it shows and closes");
                // Emptied before it is called, so a second WM_ENDSESSION arriving while the
                // callback waits does not run it again.
                if (auto keep = std::exchange(st.at_session_end, nullptr)) keep();
                finish_picker(hwnd, st, {PickerOutcome::Cancel{}});
            }
            return 0;
        case WM_PICKER_TAKE_KEYBOARD:
            // Checked again because the message was posted: by now the picker may be finished,
            // busy with a re-snip, or already in front.
            if (!st.outcome && !st.resnip_busy && GetForegroundWindow() != hwnd) take_keyboard(hwnd);
            return 0;
        default: break;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

// Blocks until the picker is gone. The state is filled completely before the window exists, since
// picker_message can be called with it from then on, and it is freed only after the window has
// been destroyed.
Result<PickerOutcome> run_matte_picker(const std::vector<RgbaImage>& previews, const std::vector<std::string>& names,
                                       HMONITOR monitor, std::uint64_t initial, std::wstring_view notice,
                                       std::function<std::optional<PickerLateNotice>()> late_notice,
                                       std::function<void()> at_session_end) {
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    if (!GetMonitorInfoW(monitor, &mi)) return fail_last("monitor info");
    const RECT work = mi.rcWork;
    const int W = work.right - work.left, H = work.bottom - work.top;

    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
    for (const auto& p : previews) sizes.emplace_back(p.width, p.height);
    const float scale = monitor_dpi_scale(monitor);
    PickerLayout layout = picker_layout(sizes, W, H, scale);

    auto state = std::make_unique<PickerState>();
    state->scale = scale;
    for (std::size_t i = 0; i < previews.size(); ++i) {
        // Valid because picker_layout returns one tile for each size, in order.
        const auto& r = layout.tiles[i];
        RgbaImage small = resize_image(previews[i], static_cast<std::uint32_t>(r.w), static_cast<std::uint32_t>(r.h),
                                       ResampleFilter::Triangle);
        PickerTile t;
        t.pixels.resize(small.pixels.size());
        // Swaps R,G,B,A into the B,G,R order GDI draws and discards the source alpha: (10, 20, 30,
        // 128) becomes (30, 20, 10, 255).
        for (std::size_t p = 0; p < small.pixels.size(); p += 4) {
            t.pixels[p] = small.pixels[p + 2];
            t.pixels[p + 1] = small.pixels[p + 1];
            t.pixels[p + 2] = small.pixels[p];
            t.pixels[p + 3] = 255;
        }
        t.label = picker_tile_label(i, names);
        t.w = r.w;
        t.h = r.h;
        t.x = r.x;
        t.y = r.y;
        state->tiles.push_back(std::move(t));
    }
    state->label_font.reset(create_ui_font(picker_label_font_height(scale), FW_NORMAL));
    state->hint_font.reset(create_ui_font(picker_hint_font_height(scale), FW_NORMAL));
    // A narrow picker (a column of very wide captures) breaks the hint between its parts
    // and grows by the added lines, so that every word shows.
    const std::wstring hint = picker_hint(previews.size());
    // The unbroken lines are a fallback: they stay if there is no screen DC to measure with or
    // there are no previews.
    state->hint_lines = {hint};
    state->notice = notice;
    if (!notice.empty()) state->hint_lines.insert(state->hint_lines.begin(), std::wstring(notice));
    if (ScreenDc screen(previews.empty() ? nullptr : GetDC(nullptr)); screen) {
        // Measures with whichever font is selected at the time of the call, so each block below
        // selects its own first.
        const auto measure = [&](std::wstring_view text) {
            SIZE size{};
            GetTextExtentPoint32W(screen.get(), text.data(), static_cast<int>(text.size()), &size);
            return static_cast<int>(size.cx);
        };
        {
            const Selected font_in(screen.get(), state->label_font.get());
            for (std::size_t i = 0; i < state->tiles.size(); ++i)
                state->tiles[i].label = picker_fitting_label(measure, i, names, state->tiles[i].w);
        }
        {
            const Selected font_in(screen.get(), state->hint_font.get());
            // Tiles of a tall capture make a picker narrower than a part of the hint: it
            // widens to show that part whole, the tiles centred in it.
            const int least =
                picker_least_width(measure, hint, std::max(static_cast<int>(W) - scaled_px(16, scale), layout.width), scale);
            if (layout.width < least) {
                // Shifts the tiles by half the added width: growing from 120 to 200 moves each by
                // 40.
                for (auto& t : state->tiles) t.x += (least - layout.width) / 2;
                layout.width = least;
            }
            // What the capture has to say (a scrolling capture that ended early) comes first.
            state->hint_lines = picker_text_lines(measure, notice, {}, hint, layout.width - 2 * scaled_px(8, scale));
        }
        // layout.height already has room for one hint line, so only the others add a step. The
        // work area limits the growth but does not reduce the height below the layout's.
        layout.height = std::min(layout.height + static_cast<int>(state->hint_lines.size() - 1) *
                                                     scaled_px(PICKER_HINT_LINE_STEP, scale),
                                 std::max(H - scaled_px(16, scale), layout.height));
    }
    // The half second during which WM_ACTIVATE forgives a lost activation counts from here.
    state->created = std::chrono::steady_clock::now();
    state->palette = current_palette();
    state->late_notice = std::move(late_notice);
    state->at_session_end = std::move(at_session_end);
    const int n = static_cast<int>(state->tiles.size());
    // Compared in 64 bits before narrowing, so a large `initial` selects the last tile instead of
    // wrapping. Without tiles, n - 1 would be negative, hence the separate case.
    state->selected = n == 0 ? 0 : static_cast<int>(std::min<std::uint64_t>(initial, static_cast<std::uint64_t>(n - 1)));
    state->width = layout.width;
    state->height = layout.height;

    HINSTANCE module = QC_TRY(register_window_class(PICKER_CLASS, borrowing_window_proc<PickerState, picker_message>,
                                                    CS_HREDRAW | CS_VREDRAW, IDC_ARROW));
    // Has to follow the widening and the added lines, as it centres the final size.
    POINT pos = picker_position(layout.width, layout.height, work, scale);
    HWND hwnd = create_borrowing_window(*state, WindowParams{.ex_style = WS_EX_TOOLWINDOW | WS_EX_TOPMOST,
                                                             .class_name = PICKER_CLASS,
                                                             .title = L"Quillcast \u2014 pick a matte",
                                                             .style = WS_POPUP,
                                                             .x = pos.x,
                                                             .y = pos.y,
                                                             .width = layout.width,
                                                             .height = layout.height,
                                                             .instance = module});
    if (!hwnd) return fail_last("create picker window");
    // The window owns the region once it is set; until then it is ours.
    GdiObject region(CreateRoundRectRgn(0, 0, layout.width, layout.height, scaled_px(16, scale), scaled_px(16, scale)));
    if (region && SetWindowRgn(hwnd, static_cast<HRGN>(region.get()), TRUE)) (void)region.release();
    // Without a callback there is nothing to poll; picker_message stops the timer once it has an
    // answer.
    if (state->late_notice) SetTimer(hwnd, LATE_NOTICE_TIMER, PICKER_LATE_NOTICE_MS, nullptr);
    // Shown and put in front from its own loop's first message rather than here: the
    // capture that ran since the click let the captured window come back to the front,
    // and a window brought forward while the thread still answers that older click can
    // stay behind it for the keyboard (under Wine the X focus change carries the time of
    // the message being answered and is refused as older than the one it would replace).
    PostMessageW(hwnd, WM_PICKER_SHOW, 0, 0);

    // PrintScreen (the thread's hotkey 2) snips again; the other shortcut waits for the
    // main loop, which sees it once the picker is gone.
    std::vector<MSG> held;
    // Messages for which the function returns true are taken out of the loop. A re-snip is posted
    // to the window instead of run here, so it goes through picker_message like the window's own.
    const ModalEnd end = run_until_window_gone(hwnd, [&](const MSG& m) {
        if (!is_capture_hotkey_message(m)) return false;
        if (m.wParam == HOTKEY_ID_PRTSCN) PostMessageW(hwnd, WM_PICKER_RESNIP, 0, 0);
        else held.push_back(m);
        return true;
    });
    // A quit ends the picker as a close would: the capture saved meanwhile stays.
    if (end != ModalEnd::WindowGone && IsWindow(hwnd)) DestroyWindow(hwnd);
    // Posted only now, since inside the loop the same function would catch them again. Their order
    // is kept.
    for (const MSG& m : held) post_again(m);
    // The window can go without finish_picker, as when a quit destroys it above.
    if (!state->outcome) return PickerOutcome{PickerOutcome::Cancel{}};
    return std::move(*state->outcome);
}

namespace {
// Only the pointer is kept, so the table must live as long as it is installed.
std::atomic<const ForegroundCalls*> FOREGROUND_CALLS{nullptr};
}  // namespace

void set_foreground_calls_for_testing(const ForegroundCalls* calls) noexcept { FOREGROUND_CALLS.store(calls); }

bool take_foreground(HWND hwnd) noexcept {
    const ForegroundCalls* seam = FOREGROUND_CALLS.load();
    // Either entry of the table may be null, and the system's call is then used for that one
    // alone.
    const auto set = [&] { return seam && seam->set ? seam->set(hwnd) : SetForegroundWindow(hwnd); };
    // Success is judged by which window is in front, not by what the set call returns.
    const auto in_front = [&] { return (seam && seam->get ? seam->get() : GetForegroundWindow()) == hwnd; };
    set();
    if (in_front()) return true;
    const DWORD self = GetCurrentThreadId();
    const HWND front = seam && seam->get ? seam->get() : GetForegroundWindow();
    const DWORD front_thread = front ? GetWindowThreadProcessId(front, nullptr) : 0;
    // A thread cannot be attached to itself, and there may be no foreground window at all, which
    // leaves front_thread at 0.
    if (front_thread && front_thread != self && AttachThreadInput(self, front_thread, TRUE)) {
        BringWindowToTop(hwnd);
        set();
        SetFocus(hwnd);
        // Detached before the result is checked, so that neither way out leaves the two threads
        // sharing their input state.
        AttachThreadInput(self, front_thread, FALSE);
        if (in_front()) return true;
    }
    // A release of a key that is not down changes nothing for the window in front.
    INPUT release{};
    release.type = INPUT_KEYBOARD;
    release.ki.wVk = VK_MENU;
    release.ki.dwFlags = KEYEVENTF_KEYUP;
    SendInput(1, &release, sizeof release);
    set();
    return in_front();
}

void set_picker_overlay_for_testing(PickerOverlayRunner runner) noexcept { OVERLAY_RUNNER.store(runner); }

}  // namespace qc
