/*
 * Asks for the length of an image's longer side in a small modal window and returns the number, or
 * nothing when none was accepted. The runner owns the state, creates the window and its edit
 * field, disables the owner and then pumps messages until the window is gone. Painting and mouse
 * clicks both go through number_prompt_layout, so the drawn buttons and their hit areas agree. A
 * number is accepted in read_number_value alone, which records it in the state before destroying
 * the window. When the session ends, a typed size is stored in the settings directly.
 */
#include "number_prompt.h"

#include "config.h"
#include "diag.h"
#include "gdi.h"
#include "modal_loop.h"
#include "open_work.h"
#include "text.h"
#include "window.h"

#include <charconv>
#include <memory>

namespace qc {
namespace {

// No sizing border, so the client area changes only with the DPI. The same two styles go into
// outer_window_size, which must know them to add the right frame.
constexpr DWORD PROMPT_STYLE = WS_CAPTION | WS_SYSMENU;
constexpr DWORD PROMPT_EX_STYLE = WS_EX_DLGMODALFRAME;

// Also the edit field's font, so replacing it means telling that field as well.
HFONT prompt_title_font(float scale) { return create_ui_font(scaled_px(16, scale), 600); }
HFONT prompt_body_font(float scale) { return create_ui_font(scaled_px(13, scale), 400); }

// A client area starts at 0, so its right edge is its width.
int client_right(HWND hwnd) {
    RECT rc{};
    GetClientRect(hwnd, &rc);
    return rc.right;
}

void place_edit(const NumberPromptState& s, int right) {
    const RECT e = number_prompt_layout(s.scale, right).edit;
    MoveWindow(s.edit, e.left, e.top, e.right - e.left, e.bottom - e.top, TRUE);
}

// Reads the state without changing it; every change that should show is followed by
// InvalidateRect.
void paint_prompt(HWND hwnd, const NumberPromptState& s) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    RECT client{};
    GetClientRect(hwnd, &client);
    // Covers the whole client area, which is needed because WM_ERASEBKGND erases nothing.
    fill_solid(dc, client, s.palette.window_bg);
    SetBkMode(dc, TRANSPARENT);
    const NumberPromptLayout l = number_prompt_layout(s.scale, client.right);
    constexpr UINT single = DT_SINGLELINE | DT_VCENTER;
    draw_text(dc, s.title_font.get(), s.palette.text, l.title, "Custom output size", single);
    draw_text(dc, s.body_font.get(), s.palette.text_muted, l.question, "Resize the longer side to", single);
    // One line serves as hint and as error, switched by `error`, so the layout does not move after
    // a wrong entry.
    draw_text(dc, s.body_font.get(), s.error ? OUTPUT_SIZE_ERROR_COLOUR : s.palette.text_muted, l.hint,
              s.error ? OUTPUT_SIZE_ERROR_HINT : OUTPUT_SIZE_HINT, single);
    fill_solid(dc, l.apply, s.palette.accent);
    draw_text(dc, s.body_font.get(), s.palette.on_accent, l.apply, "Apply", single | DT_CENTER);
    fill_solid(dc, l.cancel, s.palette.surface);
    draw_text(dc, s.body_font.get(), s.palette.text, l.cancel, "Cancel", single | DT_CENTER);
    EndPaint(hwnd, &ps);
}

// The scale is set first, as the fonts and the layout below are worked out from it. The window is
// resized before the edit field is placed.
void on_dpi_changed(HWND hwnd, NumberPromptState& s, WPARAM wp, LPARAM lp) {
    s.scale = dpi_change_scale(wp);
    follow_dpi_change(hwnd, lp);
    replace_font(s.title_font, prompt_title_font(s.scale));
    replace_font(s.body_font, prompt_body_font(s.scale));
    // The message can come while the window is still being created, before there is an edit field.
    // The field holds only a font handle, so it has to be given the new font after the old one is
    // replaced.
    if (s.edit) {
        place_edit(s, client_right(hwnd));
        SendMessageW(s.edit, WM_SETFONT, reinterpret_cast<WPARAM>(s.title_font.get()), TRUE);
    }
    InvalidateRect(hwnd, nullptr, TRUE);
}

// Runs the prompt's messages until it is gone. Esc and Enter are taken from the queue
// for any window of the thread (with the owner disabled they come from the edit field).
// A WM_QUIT ends it and is passed on to the loop outside.
void prompt_loop(HWND prompt, NumberPromptState& state) {
    (void)run_until_window_gone(prompt, [&](const MSG& msg) {
        // Leaves `accepted` false, so the runner returns nothing.
        if (msg.message == WM_KEYDOWN && LOWORD(msg.wParam) == VK_ESCAPE) {
            DestroyWindow(prompt);
            return true;
        }
        // Takes the same path as a click on Apply: a wrong entry leaves the window open and the
        // loop running.
        if (msg.message == WM_KEYDOWN && LOWORD(msg.wParam) == VK_RETURN) {
            read_number_value(prompt, state);
            return true;
        }
        return false;
    });
}

}  // namespace

// Takes digits with at most one plus before them: "+800" and "0800" give 800, while "", "+",
// "++8", "-5" and "8 00" give nothing.
std::optional<std::uint32_t> parse_prompt_number(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The digits may still be too many for 32 bits: "4294967296" is refused here, not wrapped to
    // 0.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Both limits are themselves valid sizes.
std::optional<std::uint32_t> parse_output_size(std::string_view text) {
    auto v = parse_prompt_number(text);
    if (!v || *v < OUTPUT_SIZE_MIN || *v > OUTPUT_SIZE_MAX) return std::nullopt;
    return v;
}

// A current value outside the limits would be refused if applied unchanged, so the default is
// offered in its place.
std::wstring output_size_prefill(std::uint32_t current) {
    const bool in_range = current >= OUTPUT_SIZE_MIN && current <= OUTPUT_SIZE_MAX;
    return std::to_wstring(in_range ? current : OUTPUT_SIZE_PREFILL);
}

// All numbers are for scale 1 and are scaled one by one. With a client width of 360, the texts
// span 22 to 338, Apply 170 to 256 and Cancel 264 to 338.
NumberPromptLayout number_prompt_layout(float scale, int right) {
    auto T = [scale](float k) { return scaled_px(k, scale); };
    const int d = T(22);
    NumberPromptLayout l{};
    l.title = RECT{d, T(14), right - d, T(42)};
    l.question = RECT{d, T(46), right - d, T(68)};
    l.hint = RECT{d, T(108), right - d, T(132)};
    l.apply = RECT{right - T(190), T(145), right - T(104), T(179)};
    l.cancel = RECT{right - T(96), T(145), right - d, T(179)};
    // Placed from the left with a fixed width, unlike the others; at scale 1 it ends at 338, in
    // line with Cancel.
    l.edit = RECT{T(22), T(72), T(22) + T(316), T(72) + T(34)};
    return l;
}

// The width matches the edit field's fixed 316 plus a margin of 22 on each side.
SIZE number_prompt_client_size(float scale) { return SIZE{scaled_px(360, scale), scaled_px(196, scale)}; }

// The buttons share top and bottom, so one vertical test serves both. Edges count as inside; the
// gap between the buttons hits nothing.
PromptButton number_prompt_hit(const NumberPromptLayout& l, int x, int y) {
    if (y < l.apply.top || y > l.apply.bottom) return PromptButton::None;
    if (x >= l.apply.left && x <= l.apply.right) return PromptButton::Apply;
    if (x >= l.cancel.left && x <= l.cancel.right) return PromptButton::Cancel;
    return PromptButton::None;
}

void read_number_value(HWND prompt, NumberPromptState& state) {
    std::wstring text;
    const int len = GetWindowTextLengthW(state.edit);
    if (len > 0) {
        // Room for the closing null, then cut to the count really copied, which can be lower than
        // the length announced. A failed read leaves an empty text, which is then refused like any
        // wrong entry.
        text.assign(static_cast<std::size_t>(len) + 1, L'\0');
        text.resize(static_cast<std::size_t>(std::max(GetWindowTextW(state.edit, text.data(), len + 1), 0)));
    }
    if (auto value = parse_output_size(to_utf8(text))) {
        // Recorded before the window is destroyed, because its end is what ends the loop and sends
        // the runner to read these fields.
        state.accepted = true;
        state.value = *value;
        DestroyWindow(prompt);
        return;
    }
    // The window stays open with the error shown and the whole text selected, so the next key
    // typed replaces it.
    state.error = true;
    InvalidateRect(prompt, nullptr, FALSE);
    SetFocus(state.edit);
    SendMessageW(state.edit, EM_SETSEL, 0, -1);
}

// The state belongs to the runner; the window lets it go at WM_NCDESTROY.
LRESULT prompt_message(HWND hwnd, NumberPromptState& s, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
        case WM_PAINT:
            paint_prompt(hwnd, s);
            return 0;
        case WM_ERASEBKGND:
            // Claims the background as erased; paint_prompt fills it in one go, which avoids
            // flicker.
            return 1;
        case WM_CTLCOLOREDIT:
            SetTextColor(reinterpret_cast<HDC>(wp), s.palette.text);
            SetBkColor(reinterpret_cast<HDC>(wp), s.palette.surface);
            // The system uses this brush without taking it over, so it has to stay alive in the
            // state as long as the edit field does.
            return reinterpret_cast<LRESULT>(s.edit_brush.get());
        case WM_LBUTTONUP: {
            // The halves of `lp` are signed coordinates; without the cast a position left of or
            // above the client area would become a large positive one.
            const int x = static_cast<short>(LOWORD(lp)), y = static_cast<short>(HIWORD(lp));
            switch (number_prompt_hit(number_prompt_layout(s.scale, client_right(hwnd)), x, y)) {
                case PromptButton::Apply: read_number_value(hwnd, s); break;
                case PromptButton::Cancel: DestroyWindow(hwnd); break;
                case PromptButton::None: break;
            }
            return 0;
        }
        case WM_DPICHANGED:
            on_dpi_changed(hwnd, s, wp, lp);
            return 0;
        // The title bar's close button ends as Cancel does, with nothing accepted.
        case WM_CLOSE:
            DestroyWindow(hwnd);
            return 0;
        case WM_ENDSESSION:
            // A zero `wp` means the ending of the session was called off, so nothing is stored
            // then.
            if (wp && first_session_end(hwnd)) keep_typed_size_at_session_end(hwnd, s);
            return 0;
        default:
            return DefWindowProcW(hwnd, msg, wp, lp);
    }
}

// The process may be ended once WM_ENDSESSION is answered, so the size cannot wait for the runner
// to return it and is stored here.
void keep_typed_size_at_session_end(HWND prompt, const NumberPromptState& state) {
    const std::string typed = window_title(state.edit);
    // Compares text, not numbers. An untouched field stores nothing, even when it shows the
    // default in place of a setting that was out of range.
    if (typed == to_utf8(state.prefill)) return;
    const std::optional<std::uint32_t> size = parse_output_size(typed);
    if (!size) {
        diag_log(fill("session end: the output size typed in its prompt (\"{}\") is not a size from 320 to 10,000; "
                      "the setting stays as it was", typed));
        return;
    }
    const std::uint32_t value = *size;
    // Changes this one setting and leaves the others as they are; a failure is only logged, since
    // nobody is left to answer a message.
    if (auto stored = update_config([value](Config& c) { c.output_max_edge = value; }); !stored)
        diag_log_failure(fill("session end: the output size typed in its prompt ({}) could not be stored", value),
                         stored.error());
    else
        diag_log(fill("session end: the output size typed in its prompt ({}) was stored", value));
}

// Blocks the calling thread until the prompt is gone. Cancelling, closing, a quit and a failure to
// build the window all return nothing alike.
std::optional<std::uint32_t> run_output_size_prompt(HWND owner, std::uint32_t current) {
    const auto registered = register_window_class(
        OUTPUT_SIZE_PROMPT_CLASS, borrowing_window_proc<NumberPromptState, prompt_message>, CS_HREDRAW | CS_VREDRAW,
        IDC_ARROW);
    if (!registered) return std::nullopt;
    HINSTANCE module = *registered;

    POINT cursor{0, 0};
    GetCursorPos(&cursor);
    // The scale must be known before the window exists, as the fonts and the outer size depend on
    // it; hence the monitor is found from the owner or, without one, from the cursor.
    HMONITOR monitor = owner ? MonitorFromWindow(owner, MONITOR_DEFAULTTONEAREST)
                             : MonitorFromPoint(cursor, MONITOR_DEFAULTTONEAREST);
    auto state = std::make_unique<NumberPromptState>();
    state->scale = monitor_dpi_scale(monitor);
    state->palette = current_palette();
    state->title_font.reset(prompt_title_font(state->scale));
    state->body_font.reset(prompt_body_font(state->scale));
    state->edit_brush.reset(CreateSolidBrush(state->palette.surface));

    const SIZE client = number_prompt_client_size(state->scale);
    const SIZE outer = outer_window_size(client.cx, client.cy, PROMPT_STYLE, PROMPT_EX_STYLE, state->scale);
    // The work area near the cursor is the fallback; an owner whose rectangle can be read gets the
    // prompt centred over it.
    RECT area = work_area_near(cursor);
    RECT owner_rect{};
    if (owner && GetWindowRect(owner, &owner_rect)) area = owner_rect;
    const POINT at = centre_in(area, outer);

    // Created without WS_VISIBLE, so the edit field can be added before anything is seen. The
    // window borrows the state, which therefore has to outlive it.
    HWND prompt = create_borrowing_window(*state, WindowParams{.ex_style = PROMPT_EX_STYLE,
                                                               .class_name = OUTPUT_SIZE_PROMPT_CLASS,
                                                               .title = L"Output size",
                                                               .style = PROMPT_STYLE,
                                                               .x = at.x,
                                                               .y = at.y,
                                                               .width = outer.cx,
                                                               .height = outer.cy,
                                                               .parent = owner,
                                                               .instance = module});
    if (!prompt) return std::nullopt;

    const RECT e = number_prompt_layout(state->scale, client_right(prompt)).edit;
    state->prefill = output_size_prefill(current);
    // ES_NUMBER stops other characters from being typed but not from being pasted, so the text is
    // still checked in full when read.
    state->edit = CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", state->prefill.c_str(),
                                  WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_NUMBER | ES_AUTOHSCROLL, e.left, e.top,
                                  e.right - e.left, e.bottom - e.top, prompt, nullptr, module, nullptr);
    // The owner is not disabled yet at this point, so this return has nothing to restore.
    if (!state->edit) {
        DestroyWindow(prompt);
        return std::nullopt;
    }
    // Makes the prompt modal; every path from here on reaches the matching enable below.
    if (owner) EnableWindow(owner, FALSE);
    SendMessageW(state->edit, WM_SETFONT, reinterpret_cast<WPARAM>(state->title_font.get()), TRUE);
    ShowWindow(prompt, SW_SHOW);
    raise_to_front(prompt);
    SetFocus(state->edit);
    SendMessageW(state->edit, EM_SETSEL, 0, -1);

    prompt_loop(prompt, *state);
    // A loop ended by WM_QUIT leaves the window standing; it must not outlive the state it reads.
    if (IsWindow(prompt)) DestroyWindow(prompt);
    // A disabled window cannot be activated by the user, so the owner is enabled first and then
    // brought back to the front.
    if (owner) {
        EnableWindow(owner, TRUE);
        SetForegroundWindow(owner);
    }
    const bool accepted = state->accepted;
    const std::uint32_t value = state->value;
    if (!accepted) return std::nullopt;
    return value;
}

}  // namespace qc
