/*
 * Lays out, paints and runs the first-run window, and turns a click or key into a saved consent
 * choice and an outcome. open_welcome_window builds a WelcomeState, hands it to the new window and
 * publishes the handle in WELCOME_HWND; from then on welcome_message works on that state. Hit
 * testing and painting share the rectangles that layout_welcome computes, so layout must run
 * before either, and again when the scale changes. A closing choice saves the consent, stores
 * WELCOME_OUTCOME and then destroys the window, which also ends the state's life.
 */
#include "welcome.h"

#include "config.h"
#include "diag.h"
#include "gdi.h"
#include "icon.h"
#include "telemetry.h"
#include "text.h"
#include "window.h"

#include <algorithm>
#include <memory>

namespace qc {
namespace {

constexpr DWORD WELCOME_STYLE = WS_CAPTION | WS_SYSMENU;
constexpr DWORD WELCOME_EX_STYLE = WS_EX_APPWINDOW;

bool inside(const RECT& r, POINT p) { return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom; }

constexpr UINT SINGLE = DT_SINGLELINE | DT_VCENTER;
constexpr UINT WRAP = DT_WORDBREAK | DT_NOPREFIX;

// The consent row only toggles and repaints; both buttons save and close. The save reads s, so it
// must come before close_welcome, which destroys the window that owns s.
void on_click(HWND hwnd, WelcomeState& s, POINT p) {
    if (s.consent_shown && inside(s.consent, p)) {
        s.consent_checked = !s.consent_checked;
        InvalidateRect(hwnd, nullptr, FALSE);
    } else if (inside(s.primary, p)) {
        save_welcome_consent(s.consent_checked, s.consent_shown);
        close_welcome(hwnd, WelcomeOutcome::TakeScreenshot);
    } else if (inside(s.settings, p)) {
        save_welcome_consent(s.consent_checked, s.consent_shown);
        close_welcome(hwnd, WelcomeOutcome::OpenSettings);
    }
}

// Enter does the same as a click on the primary button. Escape leaves without saving the consent
// or storing an outcome, so the outcome stays at the 0 set on opening.
void on_key(HWND hwnd, WelcomeState& s, WPARAM wp) {
    const WORD key = LOWORD(wp);
    if (key == VK_RETURN) {
        save_welcome_consent(s.consent_checked, s.consent_shown);
        WELCOME_OUTCOME.store(static_cast<std::uint8_t>(WelcomeOutcome::TakeScreenshot));
        DestroyWindow(hwnd);
    } else if (key == VK_ESCAPE) {
        DestroyWindow(hwnd);
    }
}

// Layout runs before the window is resized, so a paint caused by the resize already finds the
// rectangles, fonts and client size of the new scale.
void on_dpi_changed(HWND hwnd, WelcomeState& s, WPARAM wp, LPARAM lp) {
    const float scale = dpi_change_scale(wp);
    layout_welcome(s, scale, scaled_px(640, scale), scaled_px(476, scale));
    follow_dpi_change(hwnd, lp);
    InvalidateRect(hwnd, nullptr, TRUE);
}

void mark_onboarded() {
    // Not acted on beyond the log: the welcome window then shows again at the next start.
    log_failure_not_acted_on(config_mark_onboarded(), "mark the first run done");
}

}  // namespace

// Any name that is not exactly two ASCII letters after trimming gives false, so an unknown region
// starts unticked. For example "de" becomes "DE", is found in the list and gives false; "US" is
// not in it and gives true.
bool consent_default_for_region_name(std::wstring_view name) {
    std::string region(trim(to_utf8(name)));
    if (region.empty()) return false;
    for (char& c : region)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (region.size() != 2) return false;
    for (char c : region)
        if (c < 'A' || c > 'Z') return false;
    return std::ranges::find(CONSENT_OFF_REGIONS, region) == CONSENT_OFF_REGIONS.end();
}

bool consent_default_for_region() {
    wchar_t buf[16] = {};
    const int n = GetUserDefaultGeoName(buf, 16);
    // The count includes the terminating null: "US" returns 3 and leaves a view of 2 characters. 0
    // means the call failed and 1 an empty name.
    if (n < 2) return false;
    return consent_default_for_region_name(std::wstring_view(buf, static_cast<std::size_t>(n - 1)));
}

// The numbers are positions in a 640 by 476 client area at scale 1; at scale 1.5 the primary
// button's left edge moves from 318 to 477. Replacing the fonts makes handles obtained earlier
// from welcome_texts stale, so that list must be built anew after each layout.
void layout_welcome(WelcomeState& s, float scale, int width, int height) {
    auto T = [scale](float k) { return scaled_px(k, scale); };
    s.scale = scale;
    s.width = width;
    s.height = height;
    s.primary = RECT{T(318), T(412), T(606), T(456)};
    s.settings = RECT{T(206), T(412), T(306), T(456)};
    s.consent = RECT{T(34), T(360), T(606), T(392)};
    replace_font(s.eyebrow_font, create_ui_font(T(11), 600));
    replace_font(s.headline_font, create_ui_font(T(29), 650));
    replace_font(s.body_font, create_ui_font(T(14), 400));
    replace_font(s.strong_font, create_ui_font(T(15), 600));
    replace_font(s.small_font, create_ui_font(T(12), 400));
}

// The consent row counts only while it is shown, so an invisible row never reacts. paint_welcome
// compares against these same numbers.
int welcome_hover_at(const WelcomeState& s, POINT p) {
    if (inside(s.primary, p)) return 1;
    if (inside(s.settings, p)) return 2;
    if (s.consent_shown && inside(s.consent, p)) return 3;
    return 0;
}

namespace {

constexpr const char* STEPS[3][3] = {
    {"1", "Press PrtScn", "Your screen freezes so you can choose the exact shot."},
    {"2", "Pick your shot", "Click a window or drag a region. The matte picker appears."},
    {"3", "Paste anywhere", "Your selected matte is already copied and ready to paste."},
};

// Three cards across the window, wide enough for each title on one line beside its badge.
RECT step_card(const WelcomeState& s, int i) {
    auto T = [&](float k) { return scaled_px(k, s.scale); };
    // Cards are 190 wide and start 199 apart, which leaves gaps of 9: they span 26 to 216, 225 to
    // 415 and 424 to 614, with a margin of 26 on both sides.
    const float left = 26.0f + 199.0f * float(i);
    return RECT{T(left), T(158), T(left + 190), T(270)};
}

// r is already in scaled pixels, so only the offsets go through T. The badge is a 24 unit square,
// which the painter's corner radius of 12 turns into a disc.
RECT step_badge(const WelcomeState& s, const RECT& r) {
    auto T = [&](float k) { return scaled_px(k, s.scale); };
    return RECT{r.left + T(14), r.top + T(16), r.left + T(38), r.top + T(40)};
}

// The drawn tick box is only 18 units square, but the whole consent row takes the click.
// welcome_texts places the tick and the label from this same rectangle, so they move with it.
RECT consent_box(const WelcomeState& s) {
    auto T = [&](float k) { return scaled_px(k, s.scale); };
    const RECT& c = s.consent;
    return RECT{c.left, c.top + T(6), c.left + T(18), c.top + T(6) + T(18)};
}

}  // namespace

// The entries borrow their font handles from the state: use them only while the state lives and
// before the next layout_welcome.
std::vector<WelcomeText> welcome_texts(const WelcomeState& s) {
    auto T = [&](float k) { return scaled_px(k, s.scale); };
    const Palette& p = s.palette;
    const int w = s.width;
    std::vector<WelcomeText> out;
    out.push_back({s.eyebrow_font.get(), p.text_muted, RECT{T(70), T(25), T(220), T(53)}, "QUILLCAST", SINGLE});
    out.push_back({s.headline_font.get(), p.text, RECT{T(32), T(68), w - T(32), T(108)}, "Screenshots, ready to paste.",
                   SINGLE | DT_END_ELLIPSIS});
    out.push_back({s.body_font.get(), p.text_muted, RECT{T(32), T(112), w - T(32), T(147)},
                   "Press PrtScn, choose what you want, and Quillcast puts a polished version on your clipboard.",
                   WRAP});
    for (int i = 0; i < 3; ++i) {
        const RECT r = step_card(s, i);
        out.push_back({s.strong_font.get(), p.on_accent, step_badge(s, r), STEPS[i][0], SINGLE | DT_CENTER});
        // The title runs from beside the badge to the card's edge, less a little padding.
        out.push_back({s.strong_font.get(), p.text, RECT{r.left + T(44), r.top + T(11), r.right - T(6), r.top + T(45)},
                       STEPS[i][1], SINGLE | DT_END_ELLIPSIS});
        out.push_back({s.small_font.get(), p.text_muted, RECT{r.left + T(14), r.top + T(52), r.right - T(14), r.bottom - T(10)},
                       STEPS[i][2], WRAP});
    }
    out.push_back({s.small_font.get(), p.text_subtle, RECT{T(32), T(412), T(194), T(456)}, "Ready in your tray.", SINGLE});
    if (s.consent_shown) {
        const RECT box = consent_box(s);
        // The tick is a text of its own, present only when checked; the painter has already filled
        // the box with the accent colour it stands on.
        if (s.consent_checked) out.push_back({s.small_font.get(), p.on_accent, box, "\u2713", SINGLE | DT_CENTER});
        out.push_back({s.small_font.get(), p.text_muted, RECT{box.right + T(10), s.consent.top, s.consent.right, s.consent.bottom},
                       "Share anonymous usage stats. No screenshots, text, file names or paths.", SINGLE});
    }
    out.push_back({s.strong_font.get(), p.text, s.settings, "Settings", SINGLE | DT_CENTER | DT_END_ELLIPSIS});
    out.push_back({s.strong_font.get(), p.on_accent, s.primary, "Take your first screenshot", SINGLE | DT_CENTER | DT_END_ELLIPSIS});
    return out;
}

void paint_welcome(HDC dc, const WelcomeState& s) {
    auto T = [&](float k) { return scaled_px(k, s.scale); };
    const Palette& p = s.palette;
    fill_solid(dc, RECT{0, 0, s.width, s.height}, p.window_bg);
    // Without this, each text would fill its background with a solid colour over the cards and
    // buttons.
    SetBkMode(dc, TRANSPARENT);

    fill_round_rect(dc, RECT{T(32), T(25), T(60), T(53)}, p.accent, p.accent, T(9));
    fill_round_rect(dc, RECT{T(32) + T(7), T(25) + T(8), T(60) - T(7), T(53) - T(7)}, p.on_accent, p.on_accent, T(3));
    for (int i = 0; i < 3; ++i) {
        const RECT r = step_card(s, i);
        fill_round_rect(dc, r, p.raised_bg, p.border, T(14));
        fill_round_rect(dc, step_badge(s, r), p.accent, p.accent, T(12));
    }
    // The fill shows whether the box is ticked, the border whether the mouse is over the row, so
    // hovering an unticked box changes only its outline.
    if (s.consent_shown)
        fill_round_rect(dc, consent_box(s), s.consent_checked ? p.accent : p.raised_bg, s.hover == 3 ? p.accent : p.border,
                        T(4));
    fill_round_rect(dc, s.settings, s.hover == 2 ? p.hover : p.surface, p.border, T(10));
    fill_round_rect(dc, s.primary, p.accent, p.accent, T(10));
    for (const WelcomeText& t : welcome_texts(s)) draw_text(dc, t.font, t.colour, t.box, t.text, t.format);
}

void save_welcome_consent(bool checked, bool shown) {
    // A row the user never saw is no decision, so the configuration stays untouched.
    if (!shown) return;
    auto written = update_config([checked](Config& c) {
        // A decision made meanwhile (in Settings) stands.
        if (!c.telemetry) c.telemetry = checked;
    });
    if (!written) {
        diag_log("telemetry consent could not be saved: " + written.error().text());
        return;
    }
    // Taken from the configuration as written, not from `checked`: if Settings stored false
    // meanwhile, a ticked box here still gives 0. When the save fails, the running value is left
    // as it was.
    TELEMETRY_CONSENT.store(written->telemetry == std::optional<bool>(true) ? 1 : 0);
}

// DestroyWindow delivers WM_NCDESTROY before it returns, so a caller must not touch the window's
// WelcomeState after this call.
void close_welcome(HWND window, WelcomeOutcome outcome) {
    WELCOME_OUTCOME.store(static_cast<std::uint8_t>(outcome));
    DestroyWindow(window);
}

namespace {

// The state is the window's; it is deleted after WM_NCDESTROY.
LRESULT welcome_message(HWND hwnd, WelcomeState& s, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
        case WM_PAINT: {
            PAINTSTRUCT ps;
            HDC dc = BeginPaint(hwnd, &ps);
            {
                // Everything is drawn into an off-screen canvas and copied in one step, so no
                // half-drawn frame is seen. The inner scope releases the canvas before EndPaint
                // gives up the DC it was made from.
                MemoryCanvas canvas(dc, s.width, s.height);
                paint_welcome(canvas.dc(), s);
                canvas.blit();
            }
            EndPaint(hwnd, &ps);
            return 0;
        }
        case WM_ERASEBKGND:
            // Claims the background as erased: the paint covers the whole client area, and erasing
            // first would only flicker.
            return 1;
        case WM_MOUSEMOVE: {
            // Windows sends one WM_MOUSELEAVE per request, so tracking is asked for again on the
            // first move after each leave. If the request fails, the flag stays false and the next
            // move retries.
            if (!s.tracking_mouse) {
                TRACKMOUSEEVENT tme{sizeof tme, TME_LEAVE, hwnd, 0};
                s.tracking_mouse = TrackMouseEvent(&tme) != FALSE;
            }
            // The casts to short keep the sign: a low word of 0xFFFF is -1, not 65535.
            const int hover = welcome_hover_at(s, POINT{static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp))});
            if (hover != s.hover) {
                s.hover = hover;
                InvalidateRect(hwnd, nullptr, FALSE);
            }
            return 0;
        }
        case WM_MOUSELEAVE:
            s.tracking_mouse = false;
            s.hover = 0;
            InvalidateRect(hwnd, nullptr, FALSE);
            return 0;
        case WM_LBUTTONUP:
            on_click(hwnd, s, POINT{static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp))});
            return 0;
        case WM_KEYDOWN:
            on_key(hwnd, s, wp);
            return 0;
        // Closing by the title bar acts like Escape: nothing is saved, and a consent still
        // undecided is asked again the next time the window opens.
        case WM_CLOSE:
            DestroyWindow(hwnd);
            return 0;
        case WM_SETTINGCHANGE:
            refresh_window_palette(hwnd, s.palette);
            return 0;
        case WM_DPICHANGED:
            on_dpi_changed(hwnd, s, wp, lp);
            return 0;
        case WM_NCDESTROY: {
            HWND expected = hwnd;
            // Clears the slot only if it still names this window, so the handle of another one
            // stored there is kept.
            WELCOME_HWND.compare_exchange_strong(expected, nullptr);
            return DefWindowProcW(hwnd, msg, wp, lp);
        }
        default:
            return DefWindowProcW(hwnd, msg, wp, lp);
    }
}

}  // namespace

Status open_welcome_window(bool mark) {
    if (HWND open = WELCOME_HWND.load(); open && IsWindow(open)) {
        ShowWindow(open, SW_RESTORE);
        SetForegroundWindow(open);
        return {};
    }
    // Drops a choice left over from an earlier welcome window, which would otherwise pass for this
    // one's.
    WELCOME_OUTCOME.store(0);
    HINSTANCE module = QC_TRY(register_window_class(WELCOME_WINDOW_CLASS_W, owned_window_proc<WelcomeState, welcome_message>,
                                                    CS_HREDRAW | CS_VREDRAW, IDC_ARROW, load_app_icon()));

    // The window opens on the monitor that holds the cursor, and that monitor's scale sets the
    // first layout. If the cursor cannot be read, the point stays at 0, 0.
    POINT cursor{0, 0};
    GetCursorPos(&cursor);
    const float scale = monitor_dpi_scale(MonitorFromPoint(cursor, MONITOR_DEFAULTTONEAREST));
    auto state = std::make_unique<WelcomeState>();
    state->palette = current_palette();
    state->consent_checked = consent_default_for_region();
    state->consent_shown = !load_config().telemetry.has_value();
    layout_welcome(*state, scale, scaled_px(640, scale), scaled_px(476, scale));

    // The layout fixes the client size; caption and borders are added here so that the client area
    // comes out at exactly that size.
    const SIZE outer = outer_window_size(state->width, state->height, WELCOME_STYLE, WELCOME_EX_STYLE, scale);
    const POINT at = centre_in(work_area_near(cursor), outer);
    // Copied because the state is moved into the window on the next line, and the chrome still
    // needs the colours afterwards.
    const Palette palette = state->palette;
    HWND hwnd = create_owned_window(std::move(state), WindowParams{.ex_style = WELCOME_EX_STYLE,
                                                                   .class_name = WELCOME_WINDOW_CLASS_W,
                                                                   .title = WELCOME_WINDOW_TITLE,
                                                                   .style = WELCOME_STYLE,
                                                                   .x = at.x,
                                                                   .y = at.y,
                                                                   .width = outer.cx,
                                                                   .height = outer.cy,
                                                                   .instance = module});
    if (!hwnd) return fail_last("create welcome window");
    WELCOME_HWND.store(hwnd);
    apply_window_chrome(hwnd, palette.window_bg, palette.is_light);
    ShowWindow(hwnd, SW_SHOW);
    raise_to_front(hwnd, SWP_SHOWWINDOW);
    // Paints at once, so the window has its content before the first run is marked. Marking comes
    // last: a window that could not be created leaves the first run unmarked.
    UpdateWindow(hwnd);
    if (mark) mark_onboarded();
    return {};
}

}  // namespace qc
