/*
 * Shows the settings window and turns what the user does in it into changes of the configuration.
 * A table of rows is laid out into rectangles, and the same rectangles serve painting and hit
 * testing, so a click lands on what was drawn. The window's state holds the configuration, layout,
 * fonts and scroll position, and the message handler passes it to the helpers; captions and marks
 * are worked out from the configuration at each paint. Rectangles are in content coordinates, of
 * which the window shows a scrolled part. A change of scale rebuilds the layout before the window
 * is resized.
 */
#include "settings.h"

#include "console.h"
#include "gdi.h"
#include "hotkeys.h"
#include "icon.h"
#include "output.h"
#include "registry.h"
#include "text.h"
#include "tray.h"
#include "window.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>

namespace qc {
namespace {

// A chord the main loop's WM_HOTKEY hands to the window while the shortcut chip waits for
// one (wParam: the key, lParam: the MOD_ flags): taken in the window's own handler, whose
// state lives on through a modal step that closes the window.
constexpr UINT WM_APP_SETTINGS_CHORD = WM_APP + 1;


// The sizes are design pixels turned into device pixels here, so a font fits one scale;
// on_dpi_changed makes both anew.
HFONT settings_regular_font(float scale) { return create_ui_font(scaled_px(15, scale), 400); }
HFONT settings_small_font(float scale) { return create_ui_font(scaled_px(12, scale), 400); }

// Single line, vertically centred; literal text (an "&" in a folder name is shown as is).
void settings_draw_text(HDC dc, HFONT font, COLORREF colour, const RECT& r, std::string_view text, UINT extra) {
    draw_text(dc, font, colour, r, text, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | extra);
}

RECT rect_at(int left, int top, int right, int bottom) { return RECT{left, top, right, bottom}; }

void add_control(SettingsLayout& l, RECT r, SettingsAction a) { l.controls.push_back(SettingsControl{r, a}); }
void add_label(SettingsLayout& l, RECT r, SettingsLabelKind k) { l.labels.push_back(SettingsLabel{r, k}); }

std::string folder_display(const fs::path& p) { return path_utf8(p); }

// Paints the whole client area into a bitmap and copies it over in one go, so no half-drawn state
// is seen.
void paint_window(HWND hwnd, const SettingsWindowState& s) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    {
        RECT client{};
        GetClientRect(hwnd, &client);
        // The height is at least 1, so that an empty client area still gives a bitmap of a valid
        // size.
        const int width = std::max<int>(client.right, s.client_width), height = std::max<int>(client.bottom, 1);
        MemoryCanvas canvas(dc, width, height);
        // Where the frame took less room than asked, the strip beyond the layout is background too.
        fill_solid(canvas.dc(), RECT{0, 0, width, height}, s.palette.window_bg);
        // The content is laid out from its own top; the part scrolled past lies above the bitmap.
        SetViewportOrgEx(canvas.dc(), 0, -s.scroll, nullptr);
        // With a scroll of 200 the origin lies at -200, and a control at content y 250 is drawn at
        // 50. Autostart is asked for at each paint, as it is not part of the configuration held in
        // the state.
        paint_settings(canvas.dc(), s, autostart_enabled());
        // The origin goes back to 0 before the copy, or the scroll offset would shift what is
        // copied as well.
        SetViewportOrgEx(canvas.dc(), 0, 0, nullptr);
        canvas.blit();
    }
    // The inner scope has closed by now, so the canvas is gone before the DC it was made from is
    // given back.
    EndPaint(hwnd, &ps);
}

// The scroll bar for the state's sizes; a content that fits hides it.
void sync_scroll_bar(HWND hwnd, const SettingsWindowState& s) {
    SCROLLINFO si{};
    si.cbSize = sizeof si;
    si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
    // The range is inclusive, hence the - 1. Windows lets the thumb go to nMax - nPage + 1: with
    // 900 of content and 660 in view that is 899 - 660 + 1 = 240, the same limit
    // settings_clamp_scroll gives.
    si.nMax = s.content_height - 1;
    si.nPage = static_cast<UINT>(s.client_height);
    si.nPos = s.scroll;
    SetScrollInfo(hwnd, SB_VERT, &si, TRUE);
}

// The client area the window really got is what shows and scrolls: its frame may differ
// from the one asked for (Wine keeps the frame of 96 DPI after a DPI change).
void follow_client_area(HWND hwnd, SettingsWindowState& s) {
    RECT client{};
    GetClientRect(hwnd, &client);
    // A minimised window has an empty client area; the last sizes and the scroll position are kept
    // for when it comes back.
    if (client.bottom <= 0) return;
    // Capped at the content's height, so that a window taller than its content has nothing to
    // scroll.
    s.client_height = std::min<int>(client.bottom, s.content_height);
    // A taller window allows less scrolling: at 300 of 900 with 600 in view, growing to 660 pulls
    // the position back to 240. No repaint is asked for here, since the window class redraws fully
    // on a size change.
    s.scroll = settings_clamp_scroll(s.scroll, s.content_height, s.client_height);
    sync_scroll_bar(hwnd, s);
}

// The common end of the bar, wheel and key paths: it clamps, so callers may pass a position beyond
// either end, and does nothing when the position stays the same.
void scroll_to(HWND hwnd, SettingsWindowState& s, int pos) {
    pos = settings_clamp_scroll(pos, s.content_height, s.client_height);
    if (pos == s.scroll) return;
    s.scroll = pos;
    sync_scroll_bar(hwnd, s);
    // What lies under the pointer has moved; the next mouse move finds it.
    s.hover = -1;
    InvalidateRect(hwnd, nullptr, FALSE);
}

// Empty for a key that does not scroll; the message handler then leaves that key to the default
// procedure.
std::optional<SettingsScrollStep> scroll_step_of_key(UINT vk) {
    switch (vk) {
        case VK_UP: return SettingsScrollStep::LineUp;
        case VK_DOWN: return SettingsScrollStep::LineDown;
        case VK_PRIOR: return SettingsScrollStep::PageUp;
        case VK_NEXT: return SettingsScrollStep::PageDown;
        case VK_HOME: return SettingsScrollStep::Top;
        case VK_END: return SettingsScrollStep::Bottom;
        default: return std::nullopt;
    }
}

void on_vscroll(HWND hwnd, SettingsWindowState& s, WPARAM wp) {
    auto step = [&](SettingsScrollStep st) {
        scroll_to(hwnd, s, settings_scroll_step(s.scroll, st, s.content_height, s.client_height, s.scale));
    };
    switch (LOWORD(wp)) {
        case SB_LINEUP: step(SettingsScrollStep::LineUp); break;
        case SB_LINEDOWN: step(SettingsScrollStep::LineDown); break;
        case SB_PAGEUP: step(SettingsScrollStep::PageUp); break;
        case SB_PAGEDOWN: step(SettingsScrollStep::PageDown); break;
        case SB_TOP: step(SettingsScrollStep::Top); break;
        case SB_BOTTOM: step(SettingsScrollStep::Bottom); break;
        case SB_THUMBTRACK:
        case SB_THUMBPOSITION: {
            // The 32-bit track position; the message's own is 16 bits.
            SCROLLINFO si{};
            si.cbSize = sizeof si;
            si.fMask = SIF_TRACKPOS;
            // The thumb is followed while it is dragged as well as on release. If the position
            // cannot be read, the content stays where it is.
            if (GetScrollInfo(hwnd, SB_VERT, &si)) scroll_to(hwnd, s, si.nTrackPos);
            break;
        }
        default: break;
    }
}

void on_wheel(HWND hwnd, SettingsWindowState& s, WPARAM wp) {
    // Three lines a notch stand in if the system setting cannot be read.
    UINT lines = 3;
    SystemParametersInfoW(SPI_GETWHEELSCROLLLINES, 0, &lines, 0);
    const int notches = take_wheel_notches(s.wheel, GET_WHEEL_DELTA_WPARAM(wp));
    // The movement so far does not make a whole notch, so nothing scrolls.
    if (notches == 0) return;
    if (lines == WHEEL_PAGESCROLL) {
        const auto st = notches > 0 ? SettingsScrollStep::PageUp : SettingsScrollStep::PageDown;
        // The steps are added up first and applied once, so three notches give one repaint. Each
        // step is clamped on its own, so turning past the end does no harm.
        int to = s.scroll;
        for (int i = 0; i < std::abs(notches); ++i)
            to = settings_scroll_step(to, st, s.content_height, s.client_height, s.scale);
        scroll_to(hwnd, s, to);
        return;
    }
    // settings_wheel_scroll takes wheel units, so the whole notches are turned back into them: 2
    // notches become 240.
    scroll_to(hwnd, s, settings_wheel_scroll(s.scroll, notches * WHEEL_DELTA, lines, s.content_height,
                                             s.client_height, s.scale));
}

// A point of the client area in content coordinates.
POINT content_point(const SettingsWindowState& s, LPARAM lp) {
    // The coordinates in lParam are signed 16-bit values, and the cast keeps a negative one
    // negative. With a scroll of 200, a click at y 50 of the window is at 250 of the content,
    // where the layout has its rectangles.
    return POINT{static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp)) + s.scroll};
}

// A key while the shortcut chip waits for a chord.
void on_shortcut_key(HWND hwnd, SettingsWindowState& s, UINT vk, std::uint32_t modifiers) {
    // Serves both ways a key arrives: as a key message, with the modifiers held now, and as
    // WM_APP_SETTINGS_CHORD, with the modifiers of the registered hotkey.
    ShortcutKeyOutcome outcome = settings_shortcut_key(vk, modifiers);
    switch (outcome.kind) {
        case ShortcutKeyOutcome::Kind::Ignore:
            return;
        case ShortcutKeyOutcome::Kind::Cancel:
            // The stored shortcut has not been touched while the chip waited, so leaving the
            // waiting state is all it takes to cancel.
            s.recording_shortcut = false;
            InvalidateRect(hwnd, nullptr, FALSE);
            return;
        case ShortcutKeyOutcome::Kind::Save:
            // If the save fails, the chip goes on waiting and the registered shortcut stays as it
            // was; registering comes after a successful save.
            if (save_capture_hotkey_setting(hwnd, s, outcome.text)) {
                s.recording_shortcut = false;
                // A running resident of another process registers it (told by the save):
                // registered here too, the chord would be this process's and not the resident's.
                if (!resident_tray_elsewhere()) reregister_capture_shortcut();
            }
            InvalidateRect(hwnd, nullptr, FALSE);
            return;
    }
}

void on_dpi_changed(HWND hwnd, SettingsWindowState& s, WPARAM wp, LPARAM lp) {
    s.scale = dpi_change_scale(wp);
    const int width = settings_client_width(s.scale);
    // The new layout and its height are stored before the window is resized: the resize can bring
    // a WM_SIZE into follow_client_area, which clamps and sets the scroll bar by s.content_height.
    SettingsLayout layout = layout_settings(s.scale, width);
    s.controls = std::move(layout.controls);
    s.labels = std::move(layout.labels);
    s.client_width = width;
    s.content_height = layout.content_height;
    replace_font(s.regular_font, settings_regular_font(s.scale));
    replace_font(s.small_font, settings_small_font(s.scale));
    // The control under the pointer may be another one in the new layout; the next mouse move
    // finds it.
    s.hover = -1;
    // Windows suggests the size WM_GETDPISCALEDSIZE answered: taken as it is, so a drag
    // across monitors neither bounces nor moves off the pointer.
    follow_dpi_change(hwnd, lp);
    // Also when the size stayed the same: the content's height has changed.
    follow_client_area(hwnd, s);
    InvalidateRect(hwnd, nullptr, TRUE);
}


}  // namespace

// ---- Layout ----

int settings_client_width(float scale) { return scaled_px(500, scale); }

void add_settings_folder_row(SettingsLayoutBuilder& b, SettingsLabelKind path_label, SettingsActionKind change,
                             SettingsActionKind open) {
    auto T = [&](float k) { return scaled_px(k, b.scale); };
    const int m = T(24);
    const int right = b.width - m;
    // The caller sets b.y to the row's top, gap included, and finds it at the row's bottom
    // afterwards.
    const int top = b.y;
    const int bottom = top + T(30);
    add_label(b.layout, rect_at(m, top, right, bottom), path_label);
    // At scale 1 and a width of 500 the right edge is 476: Change spans 336 to 412 and Open 420 to
    // 476. The path label's rectangle runs beneath both, and settings_label_text_rect keeps its
    // text clear of them.
    add_control(b.layout, rect_at(right - T(140), top, right - T(64), bottom), SettingsAction{change});
    add_control(b.layout, rect_at(right - T(56), top, right, bottom), SettingsAction{open});
    b.y = bottom;
}

// Finds the row by the kind of action alone, so chips that differ in their value lead to the same
// row. The result is null for a kind that is in no row, which callers must check.
const SettingsRow* settings_row_of(SettingsActionKind kind) noexcept {
    for (const SettingsRow& row : SETTINGS_ROWS)
        for (std::size_t i = 0; i < row.count; ++i)
            if (row.actions[i].kind == kind) return &row;
    return nullptr;
}

// Depends on nothing but the scale, the width and the row table, not on the configuration. A
// changed setting therefore needs a repaint but no new layout, and the height for another scale
// can be worked out without touching the window.
SettingsLayout layout_settings(float scale, int width) {
    SettingsLayout layout;
    SettingsLayoutBuilder b{layout, scale, width, 0};
    auto T = [&](float k) { return scaled_px(k, scale); };
    const int m = T(24);
    const int column = m + T(150);  // controls of the rows with a label at the left start here

    for (const SettingsRow& row : SETTINGS_ROWS) {
        // b.y is the bottom of the row before. With b.y at 100, a gap of 20 and a height of 30, at
        // scale 1 the row spans 120 to 150 and b.y becomes 150.
        const int top = b.y + T(row.gap);
        // A folder row is placed by its own function, which sets its height and moves b.y itself.
        // It needs two actions in the table, the one that changes the folder first and the one
        // that opens it second.
        if (row.shape == SettingsRowShape::Folder) {
            b.y = top;
            add_settings_folder_row(b, row.label, row.actions[0].kind, row.actions[1].kind);
            continue;
        }
        b.y = top + T(row.height);
        switch (row.shape) {
            case SettingsRowShape::Heading: add_label(layout, rect_at(m, top, width - m, b.y), row.label); break;
            case SettingsRowShape::Toggle: add_control(layout, rect_at(m, top, width - m, b.y), row.actions[0]); break;
            case SettingsRowShape::Chips: {
                const int first = row.labelled ? column : m;
                for (int i = 0; i < row.count; ++i) {
                    // The pitch is made whole pixels once and then multiplied, so the chips stay
                    // evenly spaced at a fractional scale too.
                    const int left = first + T(row.pitch) * i;
                    add_control(layout, rect_at(left, top, left + T(row.width), b.y), row.actions[static_cast<std::size_t>(i)]);
                }
                // The label ends at 145 design pixels from the margin and the chips start at 150,
                // which leaves 5 between them.
                if (row.labelled) add_label(layout, rect_at(m, top, m + T(145), b.y), row.label);
                break;
            }
            case SettingsRowShape::Folder: break;
        }
    }
    // paint_settings draws the version line from 34 to 10 design pixels above this bottom, so the
    // margin has to be tall enough to keep it off the last row.
    layout.content_height = b.y + T(SETTINGS_BOTTOM_MARGIN);
    return layout;
}

// The point must be in content coordinates, as content_point gives it. Right and bottom edges are
// outside, so controls that touch do not share a pixel; -1 means no control.
int settings_hit_test(const std::vector<SettingsControl>& controls, POINT p) {
    for (std::size_t i = 0; i < controls.size(); ++i) {
        const RECT& r = controls[i].rect;
        if (p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom) return static_cast<int>(i);
    }
    return -1;
}

RECT settings_label_text_rect(const SettingsLabel& l, float scale) {
    // The buttons start 140 design pixels from the right edge, so 150 leaves a gap of 10: in a row
    // that ends at 476 the path's text ends at 326, and Change starts at 336. A longer path is cut
    // with an ellipsis when painted.
    if (l.kind == SettingsLabelKind::SavePath || l.kind == SettingsLabelKind::VideoPath)
        return RECT{l.rect.left, l.rect.top, l.rect.right - scaled_px(150, scale), l.rect.bottom};
    return l.rect;
}

// ---- Fitting the work area ----

// Design pixels of one line's scroll (an arrow key, an arrow of the bar, a wheel line).
constexpr float SCROLL_LINE = 20;

// Gives the outer size for content that is shown whole if the work area allows, and otherwise for
// a shorter client area that scrolls. All sizes but the scale are device pixels.
SettingsWindowFit fit_settings_window(int client_width, int content_height, float scale, int work_height) {
    SettingsWindowFit fit;
    fit.outer = outer_window_size(client_width, content_height, SETTINGS_WINDOW_STYLE, SETTINGS_WINDOW_EX_STYLE, scale);
    fit.client_height = content_height;
    if (fit.outer.cy <= work_height) return fit;
    // What the caption and borders add to the height. With 900 of content, a frame of 40 and a
    // work area of 700, the window would be 940 tall; the client area becomes 660 and the window
    // 700.
    const int frame = fit.outer.cy - content_height;
    // However small the work area, a few rows stay in view.
    fit.client_height = std::min(content_height, std::max(work_height - frame, scaled_px(120, scale)));
    fit.scrolls = true;
    // With the least client height in force, the window may be taller than the work area: at scale
    // 1, a work area of 100 and a frame of 40 give 120 + 40 = 160.
    fit.outer.cy = fit.client_height + frame;
    // The frame does not count the scroll bar, which takes its width from the client area.
    fit.outer.cx += GetSystemMetricsForDpi(SM_CXVSCROLL, static_cast<UINT>(std::lround(scale * 96.0f)));
    return fit;
}

// Goes through the same layout and fit as opening the window does, so the size answered for a
// coming scale agrees with the layout on_dpi_changed then builds.
SIZE settings_outer_size_at(float scale, int work_height) {
    const int width = settings_client_width(scale);
    return fit_settings_window(width, layout_settings(scale, width).content_height, scale, work_height).outer;
}

int settings_clamp_scroll(int pos, int content_height, int client_height) noexcept {
    // The last position shows the end of the content at the bottom of the window: 900 of content
    // with 660 in view gives 0 to 240. The inner max keeps the upper bound from falling below the
    // lower one, which std::clamp requires.
    return std::clamp(pos, 0, std::max(0, content_height - client_height));
}

int settings_scroll_step(int pos, SettingsScrollStep step, int content_height, int client_height,
                         float scale) noexcept {
    const int line = scaled_px(SCROLL_LINE, scale);
    // A page keeps one line of the old view in sight: 660 in view and a line of 20 give 640. In a
    // very low window a page is still one line, so paging goes on moving.
    const int page = std::max(line, client_height - line);
    int to = pos;
    switch (step) {
        case SettingsScrollStep::LineUp: to = pos - line; break;
        case SettingsScrollStep::LineDown: to = pos + line; break;
        case SettingsScrollStep::PageUp: to = pos - page; break;
        case SettingsScrollStep::PageDown: to = pos + page; break;
        case SettingsScrollStep::Top: to = 0; break;
        // Beyond the last valid position on purpose; the clamp below brings it to the end.
        case SettingsScrollStep::Bottom: to = content_height; break;
    }
    return settings_clamp_scroll(to, content_height, client_height);
}

int settings_wheel_scroll(int pos, int delta, unsigned lines, int content_height, int client_height,
                          float scale) noexcept {
    // Turning the wheel away from the user gives a positive delta and moves towards the top: 120
    // units at 3 lines of 20 pixels make 60, so 100 becomes 40. The lines are capped at 100 and
    // the product is 64 bits wide, so a huge setting cannot overflow it; 0 lines does not scroll.
    const long long moved = static_cast<long long>(delta) * static_cast<long long>(std::min(lines, 100u)) *
                            scaled_px(SCROLL_LINE, scale) / WHEEL_DELTA;
    // Brought into the range of int before the cast, which would otherwise change the value of a
    // far-off position.
    const long long to = std::clamp<long long>(pos - moved, INT_MIN, INT_MAX);
    return settings_clamp_scroll(static_cast<int>(to), content_height, client_height);
}

// ---- What is shown ----

std::uint32_t effective_capture_delay(std::uint32_t stored) noexcept {
    // The chips offer no other delay, so a stored 7 counts as 5 and a chip is still shown as
    // chosen.
    return stored == 3 || stored == 5 || stored == 10 ? stored : 5;
}

std::uint32_t effective_record_fps(std::uint32_t stored) noexcept { return stored == 60 ? 60 : 30; }

// Gives a control's shape, caption and mark for the current settings, without drawing. `recording`
// matters to the shortcut chip and `autostart` to its own toggle; everything else comes from the
// configuration and the row table.
SettingsControlView settings_control_view(const SettingsAction& a, const Config& c, bool recording, bool autostart) {
    using K = SettingsActionKind;
    const SettingsRow* row = settings_row_of(a.kind);
    const std::string_view toggle_text = row ? row->text : std::string_view();
    // A row may have no flag, and an action may have no row; both count as off. The flag is a
    // pointer to a member of Config, so the table itself says which setting a toggle shows.
    const bool flag_on = row && row->flag && c.*(row->flag);
    // Any other size belongs to the Custom chip, which then shows it: 1800 gives a marked
    // "1800px", while 1600 leaves the chip as an unmarked "Custom".
    const bool preset_size = c.output_max_edge == 0 || c.output_max_edge == 1600 || c.output_max_edge == 1200;
    switch (a.kind) {
        case K::ChangeSaveFolder:
        case K::ChangeVideoFolder: return {false, "Change\u2026", false};
        case K::OpenSaveFolder:
        case K::OpenVideoFolder: return {false, "Open", false};
        case K::SetExportScale: return {false, std::to_string(a.value) + "x", a.value == c.export_scale};
        case K::SetOutputMaxEdge: return {false, output_size_label(a.value), a.value == c.output_max_edge};
        case K::CustomOutputSize:
            return {false, preset_size ? std::string("Custom") : std::to_string(c.output_max_edge) + "px", !preset_size};
        case K::ToggleAutostart: return {true, std::string(toggle_text), autostart};
        // The setting has three states; one not yet answered looks the same as a refusal,
        // unticked.
        case K::ToggleTelemetry: return {true, std::string(toggle_text), c.telemetry == std::optional<bool>(true)};
        case K::TogglePrintScreen:
        case K::ToggleKeepEditorOpen:
        case K::ToggleRecordGif:
        case K::ToggleAutoUpdate: return {true, std::string(toggle_text), flag_on};
        case K::RecordShortcut:
            if (recording) return {false, "Press a key\u2026", true};
            // The stored text is read and written out again, so the chip shows the form that
            // settings_shortcut_key saves.
            return {false, format_shortcut(parse_capture_hotkey_setting(c.capture_hotkey)), false};
        case K::SetCaptureDelay:
            return {false, std::to_string(a.value) + "s", a.value == effective_capture_delay(c.capture_delay_secs)};
        case K::SetRecordFps:
            return {false, a.value == 60 ? "Smooth 60" : "Standard 30", a.value == effective_record_fps(c.record_fps)};
        case K::SetRecordAudio: {
            std::string text = a.text == "mic" ? "Mic" : a.text == "system" ? "System" : "Off";
            // The mark compares the stored text as it is, so a stored value that no chip carries
            // leaves all of them unmarked.
            return {false, std::move(text), a.text == c.record_audio};
        }
        case K::CopyDiagnostics: return {false, "Copy diagnostics", false};
    }
    return {};
}

std::string settings_label_text(SettingsLabelKind kind, const Config& c) {
    switch (kind) {
        case SettingsLabelKind::SaveFolderHeading: return "SAVE FOLDER";
        // The folder in use is shown, as worked out from the configuration, and not the raw
        // setting.
        case SettingsLabelKind::SavePath: return folder_display(captures_dir(c));
        case SettingsLabelKind::VideoFolderHeading: return "VIDEO FOLDER  (recordings)";
        case SettingsLabelKind::VideoPath: return folder_display(videos_dir(c));
        case SettingsLabelKind::RenderQualityHeading: return "RENDER QUALITY  (2x recommended for sharing)";
        case SettingsLabelKind::ScreenshotSizeHeading:
            // A size of 1600 reads "SCREENSHOT SIZE  (1600 px maximum edge)"; 0 stands for no
            // limit.
            return "SCREENSHOT SIZE  (" +
                   (c.output_max_edge == 0 ? std::string("Original pixels")
                                           : std::to_string(c.output_max_edge) + " px maximum edge") +
                   ")";
        case SettingsLabelKind::RecordingAudio: return "Recording audio";
        case SettingsLabelKind::FrameRate: return "Frame rate";
        case SettingsLabelKind::CaptureShortcut: return "Capture shortcut";
        case SettingsLabelKind::CaptureDelay: return "Capture delay";
    }
    return {};
}

// The setting says what the user wants and `held` what is true now; when they differ with the
// setting on, the row says that the key is being taken again.
PrtscnStatusView prtscn_status_view(bool capture_prtscn, bool held) {
    if (!capture_prtscn) return {"Off", false};
    if (held) return {"Active", true};
    return {"Reconnecting\u2026", false};
}

ShortcutKeyOutcome settings_shortcut_key(UINT vk, std::uint32_t modifiers) {
    using Kind = ShortcutKeyOutcome::Kind;
    // Pressing Ctrl+Shift+S sends Ctrl and Shift as keys of their own first; they are passed over
    // so that the chip waits for the key that completes the chord.
    if (vk == VK_SHIFT || vk == VK_CONTROL || vk == VK_MENU || vk == VK_LWIN || vk == VK_RWIN) return {Kind::Ignore, {}};
    // Tested before the modifiers are, or a plain Escape would be ignored like any other bare key.
    // Escape with modifiers cancels too, so it cannot be part of a shortcut.
    if (vk == VK_ESCAPE) return {Kind::Cancel, {}};
    // A bare key is not accepted: as a system-wide shortcut it would be taken from every other
    // program.
    if (modifiers == 0) return {Kind::Ignore, {}};
    const Shortcut chord{modifiers, vk};
    std::string text = format_shortcut(chord);
    // The text must read back as this very chord: numpad 1 to 9 share their codes
    // with the letters a to i and would otherwise be saved as Ctrl+A and so on.
    if (parse_shortcut(text) != std::optional<Shortcut>(chord)) return {Kind::Ignore, {}};
    return {Kind::Save, std::move(text)};
}

std::uint32_t held_shortcut_modifiers() {
    // The high bit says the key is down; the low one is the toggle state and is masked off.
    // GetKeyState answers for the moment of the message being handled, not for the keys as they
    // are by the time it runs.
    auto down = [](int vk) { return (GetKeyState(vk) & 0x8000) != 0; };
    std::uint32_t m = 0;
    if (down(VK_MENU)) m |= MOD_ALT;
    if (down(VK_CONTROL)) m |= MOD_CONTROL;
    if (down(VK_SHIFT)) m |= MOD_SHIFT;
    if (down(VK_LWIN) || down(VK_RWIN)) m |= MOD_WIN;
    return m;
}

// ---- Painting ----

void settings_draw_chip(HDC dc, const SettingsWindowState& s, const RECT& r, std::string_view text, bool selected,
                        bool hovered) {
    const Palette& p = s.palette;
    fill_round_rect(dc, r, selected ? p.accent : p.surface, selected ? p.accent : p.border, scaled_px(10, s.scale));
    // A chosen chip keeps the colour made for the accent background; hovering brightens the
    // others.
    const COLORREF colour = selected ? p.on_accent : hovered ? p.text : p.text_muted;
    settings_draw_text(dc, s.regular_font.get(), colour, r, text, DT_CENTER);
}

void settings_draw_toggle(HDC dc, const SettingsWindowState& s, const RECT& r, std::string_view label, bool checked,
                          bool hovered) {
    const Palette& p = s.palette;
    const int side = scaled_px(18, s.scale);
    // Centres the box in the row: 18 in a height of 30 leaves 6 above and below.
    const int top = r.top + ((r.bottom - r.top) - side) / 2;
    const RECT box{r.left, top, r.left + side, top + side};
    fill_round_rect(dc, box, checked ? p.accent : p.surface, checked ? p.accent : p.border, scaled_px(6, s.scale));
    if (checked) settings_draw_text(dc, s.small_font.get(), p.on_accent, box, "\u2713", DT_CENTER);
    const RECT text{box.right + scaled_px(10, s.scale), r.top, r.right, r.bottom};
    settings_draw_text(dc, s.regular_font.get(), hovered ? p.accent : p.text, text, label, 0);
}

// Draws in content coordinates, at full height; the caller moves the origin for the scroll. The
// background goes first, then the labels, then the controls, so a button lies over the label that
// shares its row.
void paint_settings(HDC dc, const SettingsWindowState& s, bool autostart) {
    const Palette& p = s.palette;
    auto T = [&](float k) { return scaled_px(k, s.scale); };
    fill_solid(dc, RECT{0, 0, s.client_width, s.content_height}, p.window_bg);
    // Without it each text would bring a background box of its own over the chip or row beneath
    // it.
    SetBkMode(dc, TRANSPARENT);

    for (const SettingsLabel& l : s.labels) {
        const std::string text = settings_label_text(l.kind, s.config);
        switch (l.kind) {
            case SettingsLabelKind::SaveFolderHeading:
            case SettingsLabelKind::VideoFolderHeading:
            case SettingsLabelKind::RenderQualityHeading:
            case SettingsLabelKind::ScreenshotSizeHeading:
                settings_draw_text(dc, s.small_font.get(), p.text_muted, l.rect, text, 0);
                break;
            case SettingsLabelKind::SavePath:
            case SettingsLabelKind::VideoPath:
                settings_draw_text(dc, s.regular_font.get(), p.text, settings_label_text_rect(l, s.scale), text,
                                   DT_END_ELLIPSIS);
                break;
            default:
                settings_draw_text(dc, s.regular_font.get(), p.text, l.rect, text, 0);
                break;
        }
    }

    for (std::size_t i = 0; i < s.controls.size(); ++i) {
        const SettingsControl& c = s.controls[i];
        // The index is the one settings_hit_test returned, so a hover of -1 matches no control.
        const bool hovered = static_cast<int>(i) == s.hover;
        const SettingsControlView view = settings_control_view(c.action, s.config, s.recording_shortcut, autostart);
        if (view.toggle) settings_draw_toggle(dc, s, c.rect, view.text, view.on, hovered);
        else settings_draw_chip(dc, s, c.rect, view.text, view.on, hovered);

        if (c.action.kind == SettingsActionKind::TogglePrintScreen) {
            // In another process than the resident, the resident's own state is what counts.
            const bool held = s.resident_keys ? (*s.resident_keys & RESIDENT_PRTSCN_HELD) != 0 : prtscn_held();
            const PrtscnStatusView status = prtscn_status_view(s.config.capture_prtscn, held);
            // The status lies within the toggle's own rectangle, so a click on it switches the
            // setting too.
            const RECT strip{c.rect.right - T(130), c.rect.top, c.rect.right, c.rect.bottom};
            settings_draw_text(dc, s.small_font.get(), status.accent ? p.accent : p.text_muted, strip, status.text, DT_RIGHT);
        }
        const bool shortcut_in_use = s.resident_keys ? (*s.resident_keys & RESIDENT_SHORTCUT_IN_USE) != 0
                                                     : CAPTURE_SHORTCUT_CONFLICT.load() != 0;
        // Left out while the chip waits for a key, since the note is about the shortcut registered
        // so far and not the one being chosen.
        if (c.action.kind == SettingsActionKind::RecordShortcut && !s.recording_shortcut && shortcut_in_use) {
            // Drawn to the right of the chip and outside its rectangle, so it does not react to
            // clicks.
            const RECT note{c.rect.right + T(8), c.rect.top, s.client_width - T(24), c.rect.bottom};
            settings_draw_text(dc, s.small_font.get(), p.text_muted, note, "In use", 0);
        }
    }

    const int m = T(24);
    const RECT footer{m, s.content_height - T(34), s.client_width - m, s.content_height - T(10)};
    settings_draw_text(dc, s.small_font.get(), p.text_muted, footer, "Quillcast " QUILLCAST_VERSION, 0);
}

// ---- The window ----

namespace {

// Window procedure body, called with the state that the window owns.
LRESULT settings_message(HWND hwnd, SettingsWindowState& s, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCDESTROY) {
        HWND expected = hwnd;
        // Cleared if it still names this window; the handle of another window opened since would
        // stay.
        SETTINGS_HWND.compare_exchange_strong(expected, nullptr);
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
    switch (msg) {
        case WM_PAINT:
            paint_window(hwnd, s);
            return 0;
        case WM_APP_RESIDENT_KEYS:
            // A message without the answered bit carries no key state, so what was known before is
            // kept.
            if (wp & RESIDENT_KEYS_ANSWERED) {
                s.resident_keys = std::uint32_t(wp);
                InvalidateRect(hwnd, nullptr, FALSE);
            }
            return 0;
        case WM_ERASEBKGND:
            // Says that the background is done: WM_PAINT covers the whole client area itself, and
            // an erase before it would flicker.
            return 1;
        case WM_MOUSEMOVE: {
            const POINT p = content_point(s, lp);
            const int hit = settings_hit_test(s.controls, p);
            if (hit != s.hover) {
                s.hover = hit;
                InvalidateRect(hwnd, nullptr, FALSE);
            }
            return 0;
        }
        case WM_LBUTTONUP: {
            const POINT p = content_point(s, lp);
            const int hit = settings_hit_test(s.controls, p);
            if (hit < 0) return 0;
            // Taken as a copy, so it stays valid whatever applying it does to the state's list of
            // controls.
            const SettingsAction action = s.controls[static_cast<std::size_t>(hit)].action;
            apply_settings_action(hwnd, s, action);
            return 0;
        }
        case WM_SIZE:
            follow_client_area(hwnd, s);
            return 0;
        case WM_VSCROLL:
            on_vscroll(hwnd, s, wp);
            return 0;
        case WM_MOUSEWHEEL:
            on_wheel(hwnd, s, wp);
            return 0;
        case WM_KEYDOWN:
        case WM_SYSKEYDOWN:
            // While the chip waits, each key goes to it and none to the default procedure: Alt+F4
            // is then a candidate for the shortcut and does not close the window.
            if (!s.recording_shortcut) {
                // Scrolling is for plain key messages; with Alt held, the arrows stay with the
                // system.
                if (const auto step = scroll_step_of_key(static_cast<UINT>(wp)); step && msg == WM_KEYDOWN) {
                    scroll_to(hwnd, s, settings_scroll_step(s.scroll, *step, s.content_height, s.client_height, s.scale));
                    return 0;
                }
                return DefWindowProcW(hwnd, msg, wp, lp);
            }
            on_shortcut_key(hwnd, s, static_cast<UINT>(wp), held_shortcut_modifiers());
            return 0;
        case WM_APP_SETTINGS_CHORD:
            // FALSE tells settings_take_hotkey that the chord was not wanted, so its caller can
            // act on the hotkey as usual.
            if (!s.recording_shortcut) return FALSE;
            // The modifiers come with the message. The result is TRUE even when the chord is
            // refused, since a chip that is waiting has used up the key press.
            on_shortcut_key(hwnd, s, static_cast<UINT>(wp), static_cast<std::uint32_t>(lp));
            return TRUE;
        case WM_KILLFOCUS:
            // A window without the focus gets no more keys, so waiting on would leave the chip
            // asking for one that cannot come.
            if (s.recording_shortcut) {
                s.recording_shortcut = false;
                InvalidateRect(hwnd, nullptr, FALSE);
            }
            return DefWindowProcW(hwnd, msg, wp, lp);
        case WM_GETDPISCALEDSIZE: {
            // The size the DPI change will give, so that the system's suggestion agrees with it
            // and a drag across monitors does not bounce.
            RECT wr{};
            GetWindowRect(hwnd, &wr);
            // The work area is that of the monitor under the window's centre.
            const RECT work = work_area_near(POINT{wr.left + (wr.right - wr.left) / 2, wr.top + (wr.bottom - wr.top) / 2});
            *reinterpret_cast<SIZE*>(lp) = settings_outer_size_at(dpi_change_scale(wp), work.bottom - work.top);
            // Tells Windows to use the size written through lParam instead of scaling the present
            // one in proportion.
            return TRUE;
        }
        case WM_DPICHANGED:
            on_dpi_changed(hwnd, s, wp, lp);
            return 0;
        case WM_SETTINGCHANGE:
            refresh_window_palette(hwnd, s.palette);
            return 0;
        case WM_CLOSE:
            DestroyWindow(hwnd);
            return 0;
        default:
            return DefWindowProcW(hwnd, msg, wp, lp);
    }
}

}  // namespace

bool settings_take_hotkey(LPARAM lp) {
    HWND w = SETTINGS_HWND.load();
    // The window has to belong to the calling thread; with no such window the hotkey is left to
    // the caller.
    if (!w || !IsWindow(w) || GetWindowThreadProcessId(w, nullptr) != GetCurrentThreadId()) return false;
    // A registered chord never reaches the window as a key: the hotkey's own chord is the key pressed.
    const std::uint32_t modifiers = LOWORD(lp) & (MOD_ALT | MOD_CONTROL | MOD_SHIFT | MOD_WIN);
    // WM_HOTKEY packs the key into the high word and the modifiers into the low one: Ctrl+Shift+S
    // arrives as 0x00530006, that is key 0x53 and MOD_CONTROL | MOD_SHIFT. Sent and not posted,
    // because the answer decides who takes the chord.
    return SendMessageW(w, WM_APP_SETTINGS_CHORD, HIWORD(lp), static_cast<LPARAM>(modifiers)) != FALSE;
}

Status open_settings_window() {
    // One window is enough for the process: a second request restores and raises the first.
    // IsWindow guards against a handle whose window is gone.
    if (HWND open = SETTINGS_HWND.load(); open && IsWindow(open)) {
        ShowWindow(open, SW_RESTORE);
        raise_to_front(open);
        write_stderr_line("settings: focused existing window");
        return {};
    }
    POINT cursor{0, 0};
    GetCursorPos(&cursor);
    // The monitor under the pointer decides scale and place, so the window opens where the user is
    // working.
    const float scale = monitor_dpi_scale(MonitorFromPoint(cursor, MONITOR_DEFAULTTONEAREST));

    auto owned = std::make_unique<SettingsWindowState>();
    // Stays usable after `owned` has been moved into the window, but must not be touched if
    // creating the window fails.
    SettingsWindowState* const state = owned.get();  // the window's from its creation on
    state->scale = scale;
    state->regular_font.reset(settings_regular_font(scale));
    state->small_font.reset(settings_small_font(scale));
    state->client_width = settings_client_width(scale);
    SettingsLayout layout = layout_settings(scale, state->client_width);
    state->controls = std::move(layout.controls);
    state->labels = std::move(layout.labels);
    state->content_height = layout.content_height;
    state->config = load_config_noting(state->config_problem);
    state->palette = current_palette();

    HINSTANCE module = GetModuleHandleW(nullptr);
    if (!module) return fail(last_error("get app module for settings"));
    auto registered = register_window_class(SETTINGS_WINDOW_CLASS_W, owned_window_proc<SettingsWindowState, settings_message>, CS_HREDRAW | CS_VREDRAW,
                                            IDC_ARROW, load_app_icon());
    // A second try without a cursor. Its result is not looked at, because without a class the
    // creation below fails and reports the error.
    if (!registered) (void)register_window_class(SETTINGS_WINDOW_CLASS_W, owned_window_proc<SettingsWindowState, settings_message>, CS_HREDRAW | CS_VREDRAW,
                                                 nullptr, load_app_icon());

    const RECT work = work_area_near(cursor);
    // The scroll bar style is decided before creation, so that the outer size asked for already
    // has the bar's width in it.
    const SettingsWindowFit fit =
        fit_settings_window(state->client_width, state->content_height, scale, work.bottom - work.top);
    const SIZE outer = fit.outer;
    const POINT at = centre_in(work, outer);
    HWND hwnd = create_owned_window(std::move(owned), WindowParams{.ex_style = SETTINGS_WINDOW_EX_STYLE,
                                                                  .class_name = SETTINGS_WINDOW_CLASS_W,
                                                                  .title = SETTINGS_WINDOW_TITLE,
                                                                  .style = WS_VISIBLE | SETTINGS_WINDOW_STYLE |
                                                                           (fit.scrolls ? static_cast<DWORD>(WS_VSCROLL) : DWORD{0}),
                                                                  .x = at.x,
                                                                  .y = at.y,
                                                                  .width = outer.cx,
                                                                  .height = outer.cy,
                                                                  .instance = module});
    if (!hwnd) return fail(last_error("create settings window"));
    // Opened while the resident runs in another process: its keys are what the rows show.
    if (const auto tray = resident_tray_elsewhere()) state->resident_keys = ask_resident_keys(*tray);
    // The fit gave the size asked for; the height that scrolling works with is read from the
    // client area the window really has.
    follow_client_area(hwnd, *state);
    const Palette chrome = current_palette();
    apply_window_chrome(hwnd, chrome.window_bg, chrome.is_light);
    // Stored before the message box below: its loop goes on handling messages, and a request to
    // open settings meanwhile finds this window and does not make a second one.
    SETTINGS_HWND.store(hwnd);
    ShowWindow(hwnd, SW_SHOWNORMAL);
    raise_to_front(hwnd);
    write_stderr_line("settings: opened");
    // The values shown are not the user's file: say so before anything is changed.
    if (state->config_problem) {
        // The text names the file, so without a path there is no box; the problem stays in the
        // state all the same.
        if (auto file = config_file_path())
            show_message_box(hwnd, settings_config_problem_text(*file, *state->config_problem), "Quillcast",
                             MB_OK | MB_ICONWARNING);
    }
    return {};
}

std::string settings_config_problem_text(const fs::path& file, const ConfigProblem& problem) {
    const std::string shown = problem.last_read_kept
                                  ? "the settings it read last"
                                  : "safe stand-ins (PrintScreen is left to Windows, no capture shortcut, no automatic "
                                    "updates)";
    return fill("Quillcast could not read its settings file {} in {}: {}.\n\nSettings shows the values in force "
                "instead: {}. Your file is left as it is; changes cannot be saved until it can be read.",
                path_utf8(file.filename()), path_utf8(file.parent_path()), problem.error.innermost(), shown);
}

// Gives the state behind a window handle, or null if it is not a settings window of this process.
SettingsWindowState* settings_window_state(HWND hwnd) {
    if (!is_window_of_class(hwnd, SETTINGS_WINDOW_CLASS)) return nullptr;
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    // The state is reached through an address kept with the window, which means nothing in another
    // process.
    if (pid != GetCurrentProcessId()) return nullptr;
    return window_state<SettingsWindowState>(hwnd);
}

void refresh_settings_window() {
    HWND w = SETTINGS_HWND.load();
    if (!w || !IsWindow(w)) return;
    // Reads the configuration again and notes anew whether that worked. The layout, the scroll
    // position and a waiting shortcut chip stay as they are, since none of them depends on the
    // values read.
    if (SettingsWindowState* s = settings_window_state(w)) s->config = load_config_noting(s->config_problem);
    InvalidateRect(w, nullptr, FALSE);
}

}  // namespace qc
