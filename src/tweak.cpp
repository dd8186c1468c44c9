// The editor window: opening captures as tabs, the window procedure's routing,
// cross-thread results, tab switching and closing, and teardown.
#include "tweak.h"

#include "console.h"
#include "clipboard.h"
#include "config.h"
#include "diag.h"
#include "gdi.h"
#include "icon.h"
#include "modal_loop.h"
#include "open_work.h"
#include "text.h"
#include "window.h"

#include <shellscalingapi.h>
#include <windowsx.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

namespace qc {
namespace {

// Ids start at 0 and go up by one per tab. A recognition result names its tab by id because the
// tab's index shifts when a tab before it is closed.
std::atomic<std::uint64_t> NEXT_TAB_ID{0};


// Saturates instead of casting straight away, because converting a double that does not fit an
// int32 is undefined in C++. NaN passes both range tests, so it needs its own. 3e9 gives
// INT32_MAX, 17.5 gives 17 and -2.7 gives -2.
std::int32_t trunc_i32(double v) noexcept {
    if (std::isnan(v)) return 0;
    if (v <= -2147483648.0) return INT32_MIN;
    if (v >= 2147483647.0) return INT32_MAX;
    return std::int32_t(v);
}

// A null monitor or a failed query falls back to the primary monitor's work area; 1024 x 768
// remains only if that query fails too.
RECT monitor_work_area(HMONITOR monitor) {
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    if (monitor && GetMonitorInfoW(monitor, &mi)) return mi.rcWork;
    RECT work{0, 0, 1024, 768};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    return work;
}


void start_caret_timer(HWND hwnd) {
    const UINT blink = GetCaretBlinkTime();
    if (blink == 0 || blink == INFINITE) return;  // no blinking: the caret just stays on
    // The user's blink rate is kept within 200 to 1200 ms: a setting of 530 stays 530, one of 100
    // becomes 200.
    SetTimer(hwnd, TWEAK_CARET_TIMER, std::clamp<UINT>(blink, 200, 1200), nullptr);
}

// Ends what the active tab was doing before another tab takes the window.
void leave_active_tab(TweakState& s) {
    // These steps work on the active tab, so callers run this while s.active_tab still names the
    // tab being left.
    tweak_cancel_size_typing(s);
    tweak_commit_crop(s);
    tweak_reset_render_cache(s);
}

TweakTab make_tab(RgbaImage capture, std::vector<MatteStyle> mattes, std::size_t matte_index, std::string title,
                  std::optional<fs::path> background_file, const Config& cfg) {
    TweakTab tab;
    // The previews read the capture, so they are made before it is moved into the tab.
    TweakPreviews previews = tweak_make_previews(capture, TWEAK_FIRST_PREVIEW_EDGE);
    tab.previews = std::move(previews.copies);
    tab.preview_scales = previews.scales;
    tab.tab_id = NEXT_TAB_ID.fetch_add(1);
    tab.title = std::move(title);
    tab.capture = std::move(capture);
    tab.mattes = std::move(mattes);
    tab.matte_index = matte_index;
    tab.output_edge = cfg.output_max_edge;
    tab.last_render_time = TweakClock::now();
    tab.background_file = std::move(background_file);
    // Comes last so that it sees the tab with its capture, mattes, chosen matte and output edge in
    // place.
    tweak_mark_output_saved(tab);
    return tab;
}

// lparam carries the id of a parked result, not a pointer, so a message whose result is no longer
// there is simply ignored.
void on_share_done(HWND hwnd, TweakState& s, LPARAM lparam) {
    auto entry = completion_take_result(std::uint64_t(lparam), hwnd);
    if (!entry) return;
    // Only the share this window is waiting for counts; the result of an earlier job is taken and
    // dropped.
    if (!s.share_pending || s.share_job != entry->job_id) return;
    // Cleared before any message box opens, because the window goes on receiving messages while a
    // box is up.
    s.share_pending = false;
    if (!entry->link) {
        s.status_text.reset();
        show_tweak_message(hwnd, "This capture could not be shared.", entry->link.error(), false);
    } else {
        // The link is opened before it is copied, so a clipboard failure costs the user only the
        // copy.
        shell_open(*entry->link);
        if (auto copied = copy_text_to_clipboard(*entry->link); !copied) {
            s.status_text.reset();
            show_tweak_message(hwnd, "The share link could not be copied.", copied.error(), false);
        } else {
            s.status_text = "Link copied";
            s.status_time = TweakClock::now();
        }
    }
    invalidate(hwnd);
}

void on_ocr_result(HWND hwnd, TweakState& s, LPARAM lparam) {
    auto entry = ocr_results().take(std::uint64_t(lparam), hwnd);
    if (!entry) return;
    if (tweak_apply_ocr_result(s.tabs, std::move(*entry))) invalidate(hwnd);
}

void on_size(HWND hwnd, TweakState& s, LPARAM lparam) {
    const std::uint32_t w = LOWORD(lparam), h = HIWORD(lparam);
    if (w == 0 || h == 0) return;  // minimised: keep the layout
    s.client_width = w;
    s.client_height = h;
    tweak_relayout(s);
    // During a drag of the frame the preview keeps its resolution, and WM_EXITSIZEMOVE refreshes
    // it once at the end. Size changes outside a drag, such as maximising, refresh it here.
    if (!s.in_size_move && tweak_refresh_preview_resolution(s)) rebuild_tweak_preview(s);
    invalidate(hwnd);
}

// Draws the whole client area into a memory bitmap and copies it over in one go, so half-drawn
// states never show. If the bitmap cannot be made nothing is drawn, but EndPaint still runs, as it
// must after each successful BeginPaint.
void on_paint(HWND hwnd, const TweakState& s) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    if (!dc) return;
    {
        // The inner block ends these objects before EndPaint gives up dc. They go in reverse
        // order, so the selection ends before the bitmap and its DC are released; GDI does not
        // delete a bitmap that is still selected.
        MemoryDc memory(CreateCompatibleDC(dc));
        // Made from the window's dc: a new memory DC holds a monochrome bitmap, and one compatible
        // with it would have no colour.
        GdiObject bitmap(CreateCompatibleBitmap(dc, int(std::max<std::uint32_t>(s.client_width, 1)),
                                                int(std::max<std::uint32_t>(s.client_height, 1))));
        if (memory && bitmap) {
            Selected bitmap_in(memory.get(), bitmap.get());
            paint_tweak(memory.get(), s);
            BitBlt(dc, 0, 0, int(s.client_width), int(s.client_height), memory.get(), 0, 0, SRCCOPY);
        }
    }
    EndPaint(hwnd, &ps);
}

void on_dpi_changed(HWND hwnd, TweakState& s, WPARAM wparam, LPARAM lparam) {
    // The scale and the fonts change before the window follows, so a WM_SIZE that arrives during
    // that step is already laid out at the new scale.
    s.dpi_scale = dpi_change_scale(wparam);
    tweak_create_fonts(s);
    follow_dpi_change(hwnd, lparam);
    // The size may not have changed; the scale has.
    tweak_relayout(s);
    invalidate(hwnd);
}

// A character outside the Basic Multilingual Plane comes as two surrogate halves.
void on_char_unit(HWND hwnd, TweakState& s, wchar_t unit) {
    // The first half waits in s.pending_high_surrogate between two WM_CHAR messages. U+1F600
    // arrives as D83D and then DE00, and is passed on as one character.
    const JoinedChars joined = join_char_unit(s.pending_high_surrogate, unit);
    for (int i = 0; i < joined.count; ++i) tweak_on_char(hwnd, s, joined.chars[i]);
}

LRESULT route(HWND hwnd, TweakState& s, UINT msg, WPARAM wparam, LPARAM lparam) {
    switch (msg) {
        case WM_SIZE:
            on_size(hwnd, s, lparam);
            return 0;
        case WM_ENTERSIZEMOVE:
            s.in_size_move = true;
            return 0;
        case WM_EXITSIZEMOVE:
            s.in_size_move = false;
            if (tweak_refresh_preview_resolution(s)) {
                rebuild_tweak_preview(s);
                invalidate(hwnd);
            }
            return 0;
        case WM_GETMINMAXINFO: {
            HMONITOR monitor = MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST);
            auto* mmi = reinterpret_cast<MINMAXINFO*>(lparam);
            // The scale is asked of the monitor nearest the window rather than read from
            // s.dpi_scale, which WM_DPICHANGED updates separately.
            mmi->ptMinTrackSize = tweak_min_track_size(monitor_dpi_scale(monitor), monitor_work_area(monitor));
            return 0;
        }
        case WM_DPICHANGED:
            on_dpi_changed(hwnd, s, wparam, lparam);
            return 0;
        case WM_PAINT:
            on_paint(hwnd, s);
            return 0;
        case WM_ERASEBKGND:
            // Claims the background is erased. on_paint covers the whole client area, and erasing
            // first would flicker.
            return 1;
        case WM_SETTINGCHANGE:
            refresh_window_palette(hwnd, s.palette);
            return 0;
        case WM_CLOSE:
            // A close the user did not ask for here (a quit): with nothing unsaved the window
            // goes, an open box answered for the user; unsaved edits are put to the user as
            // the title bar's close does, and a question already open stands.
            if (tweak_unsaved_tab_count(s) == 0) {
                // A depth above 1 means this close arrived inside another handler, for example one
                // waiting on a message box. Dismissing the box lets that handler return, and only
                // then can the requested destruction take place.
                if (s.handler_depth > 1) dismiss_message_boxes_of(hwnd);
                tweak_request_destroy(hwnd, s);
            } else if (s.handler_depth == 1) {
                tweak_close_window_asking(hwnd, s);
            }
            return 0;
        case WM_QUERYENDSESSION:
            return answer_session_end_query(hwnd, lparam);
        case WM_ENDSESSION:
            // Called off, nothing changes: the edits and their reason stay until saved.
            if (wparam && first_session_end(hwnd)) tweak_save_for_session_end(hwnd, s);
            return 0;
        case WM_SYSCOMMAND:
            // Windows uses the low four bits of wparam for itself, so they are masked off: 0xF063
            // still matches SC_CLOSE, which is 0xF060.
            if ((wparam & 0xFFF0) == SC_CLOSE) {
                tweak_close_window_asking(hwnd, s);
                return 0;
            }
            return DefWindowProcW(hwnd, msg, wparam, lparam);
        case WM_SETCURSOR: {
            // Outside the client area the default procedure picks the cursor, which gives the
            // resize arrows on the frame.
            if (LOWORD(lparam) != HTCLIENT) return DefWindowProcW(hwnd, msg, wparam, lparam);
            POINT p{};
            GetCursorPos(&p);
            ScreenToClient(hwnd, &p);
            return tweak_on_set_cursor(hwnd, s, p.x, p.y) ? TRUE : FALSE;
        }
        case WM_KEYDOWN:
            tweak_on_key_down(hwnd, s, UINT(wparam), GetKeyState(VK_CONTROL) < 0, GetKeyState(VK_SHIFT) < 0);
            return 0;
        case WM_CHAR:
            on_char_unit(hwnd, s, wchar_t(wparam));
            return 0;
        case WM_UNICHAR:
            // A sender uses this value to ask whether the window takes WM_UNICHAR; TRUE says that
            // it does.
            if (wparam == UNICODE_NOCHAR) return TRUE;
            // WM_UNICHAR carries a whole code point, so no halves are joined here. Surrogate
            // values and values above 0x10FFFF are not characters and are passed on as 0.
            tweak_on_char(hwnd, s, (wparam >= 0xD800 && wparam <= 0xDFFF) || wparam > 0x10FFFF ? 0 : char32_t(wparam));
            return 0;
        case WM_TIMER:
            if (wparam == TWEAK_CARET_TIMER) tweak_on_timer(hwnd, s);
            return 0;
        case WM_LBUTTONDOWN:
            tweak_on_button_down(hwnd, s, GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam));
            return 0;
        case WM_MOUSEMOVE:
            // The macros keep the sign: with the mouse captured, a pointer left of or above the
            // client area gives negative coordinates, which LOWORD would turn into large positive
            // ones.
            tweak_on_mouse_move(hwnd, s, GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam));
            return 0;
        case WM_LBUTTONUP:
            tweak_on_button_up(hwnd, s, GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam));
            return 0;
        case WM_LBUTTONDBLCLK:
            tweak_on_double_click(hwnd, s, GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam));
            return 0;
        case WM_RBUTTONDOWN:
            tweak_on_right_button_down(hwnd, s, GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam));
            return 0;
        case WM_MBUTTONDOWN:
            tweak_on_middle_button_down(hwnd, s, GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam));
            return 0;
        case WM_CAPTURECHANGED:
            // lparam is the window gaining the capture; when that is this window itself, nothing
            // has been lost.
            if (reinterpret_cast<HWND>(lparam) != hwnd) tweak_on_capture_changed(hwnd, s);
            return 0;
        case WM_RBUTTONUP:
        // Handled here so that the default procedure does not turn a right-button release into a
        // context menu message.
        case WM_CONTEXTMENU:
            return 0;
        case WM_OCR_RESULT:
            on_ocr_result(hwnd, s, lparam);
            return 0;
        case WM_APP_SHARE_DONE:
            on_share_done(hwnd, s, lparam);
            return 0;
        default:
            return DefWindowProcW(hwnd, msg, wparam, lparam);
    }
}

// The window's last message; the state is deleted after it.
void teardown(HWND hwnd) {
    completion_forget_owner(hwnd);
    ocr_results().forget_owner(hwnd);
    forget_open_work(hwnd);
    HWND expected = hwnd;
    // Clears the global only while it still names this window, so the handle of another editor
    // would survive.
    EDITOR_WINDOW.compare_exchange_strong(expected, nullptr);
}

// Counts how deeply handlers are nested, because a message box or a sent message can enter this
// procedure again while an outer handler still uses s. Destruction therefore waits for the
// outermost one: a request made at depth 2 is kept when the depth falls to 1 and carried out when
// it reaches 0.
LRESULT tweak_message(HWND hwnd, TweakState& s, UINT msg, WPARAM wparam, LPARAM lparam) {
    if (msg == WM_NCDESTROY) {
        teardown(hwnd);
        return 0;
    }
    ++s.handler_depth;
    const LRESULT result = route(hwnd, s, msg, wparam, lparam);
    if (!s.destroying) tweak_note_open_work(hwnd, s);
    if (--s.handler_depth == 0 && s.destroy_requested && !s.destroying) {
        s.destroy_requested = false;
        // Set before DestroyWindow, whose own messages come back through here and also bring the
        // depth to 0; without the flag they could start a second destruction. Nothing may touch s
        // after the call, so the result is held in a local.
        s.destroying = true;
        DestroyWindow(hwnd);  // deletes the state
    }
    return result;
}

}  // namespace

std::uint64_t tweak_window_generation(HWND hwnd) { return ocr_results().generation(hwnd); }

// Takes a share of the work area, raises it to a design minimum and caps it last, so the margin of
// 40 scaled pixels wins over the minimum. With 1920 x 1040 at scale 1 the result is 1632 x 884.
// With 1366 x 728 at scale 1.5 the height is 684, raised to 840, then capped at 668.
SIZE tweak_initial_client_size(std::int32_t W, std::int32_t H, float s) noexcept {
    const std::int32_t width =
        std::min(std::max(trunc_i32(0.85 * double(W)), trunc_i32(double(760.0f * s))), W - trunc_i32(double(40.0f * s)));
    // A work area lower than 1000 scaled pixels gives up 94 percent of its height instead of 85.
    const double f = double(H) < double(1000.0f * s) ? 0.94 : 0.85;
    const std::int32_t height =
        std::min(std::max(trunc_i32(f * double(H)), trunc_i32(double(560.0f * s))), H - trunc_i32(double(40.0f * s)));
    return SIZE{width, height};
}

// At scale 1.5 the design minimum is 1140 x 930; a work area of 1366 x 728 reduces that to 1140 x
// 728.
POINT tweak_min_track_size(float s, const RECT& work) noexcept {
    // The design minimum can be taller than a small screen at a high scale; a
    // window taller than the work area would hide its action row under the task bar.
    const std::int32_t w = std::min(trunc_i32(double(760.0f * s)), std::int32_t(work.right - work.left));
    const std::int32_t h = std::min(trunc_i32(double(620.0f * s)), std::int32_t(work.bottom - work.top));
    return POINT{std::max(w, 0), std::max(h, 0)};
}

void tweak_create_fonts(TweakState& s) {
    auto font = [&](float px) {
        // A negative height asks for the character height without internal leading. 14 pixels at
        // scale 1.25 is 17.5, passed as -17. The fonts are fixed to the scale, so they have to be
        // made again whenever it changes.
        return UniqueFont(CreateFontW(-trunc_i32(double(px * s.dpi_scale)), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                                      DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                                      DEFAULT_PITCH | FF_DONTCARE, L"Segoe UI"));
    };
    s.button_font = font(14.0f);
    s.label_font = font(12.0f);
}

void tweak_relayout(TweakState& s) {
    const TweakTab* tab = s.active();
    tweak_store_layout(s, layout_tweak_panel(s.dpi_scale, std::int32_t(s.client_width), std::int32_t(s.client_height),
                                             tab ? tab->mattes.size() : 0));
}

TweakState* tweak_state_of(HWND hwnd) {
    // The class is checked first, because the state pointer of a window of another class would be
    // read as a TweakState.
    if (!is_window_of_class(hwnd, "quillcast_tweak")) return nullptr;
    return window_state<TweakState>(hwnd);
}

void bring_editor_to_front(HWND hwnd) {
    ShowWindow(hwnd, SW_RESTORE);
    // Making the window topmost and then ordinary again lifts it above the others without pinning
    // it there. Windows may refuse SetForegroundWindow to a process in the background, and the
    // window is then at least visible.
    SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    SetWindowPos(hwnd, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    SetForegroundWindow(hwnd);
}

void show_tweak_message(HWND hwnd, std::string_view text, const Error& detail, bool is_error) {
    const std::string body = std::string(text) + "\n\n" + detail.text();
    show_message_box(hwnd, body, "Quillcast", MB_OK | (is_error ? MB_ICONERROR : MB_ICONWARNING));
}

// Finds the tab by id and gives true when the tab changed, also for a failed or empty recognition,
// since its message has to be painted. A closed tab or one no longer selecting text drops the
// result.
bool tweak_apply_ocr_result(std::vector<TweakTab>& tabs, PendingOcrResult entry) {
    auto tab = std::find_if(tabs.begin(), tabs.end(), [&](const TweakTab& t) { return t.tab_id == entry.tab_id; });
    if (tab == tabs.end() || !tab->select_text) return false;
    SelectTextState& st = *tab->select_text;
    // When recognition was started again, only the latest job's result is accepted.
    if (!st.ocr_pending || st.ocr_job != entry.job_id) return false;
    st.ocr_pending = false;
    if (!entry.result) {
        write_stderr_line("ocr failed: " + entry.result.error().text());
        diag_log_failure("text recognition failed", entry.result.error());
        // The full error goes to stderr and the log, while the user sees only its innermost part.
        st.ocr_message = "could not read text from this capture: " + entry.result.error().innermost();
    } else {
        auto& words = *entry.result;
        if (words.empty()) st.ocr_message = "no text found in this capture";
        else st.recognised_words = std::move(words);
    }
    return true;
}

// Inside a handler this only records the wish, and tweak_message carries it out once the outermost
// handler has returned. With no handler running the window goes at once, and s must not be used
// after the call.
void tweak_request_destroy(HWND hwnd, TweakState& s) {
    if (s.destroying) return;
    if (s.handler_depth > 0) {
        s.destroy_requested = true;
        return;
    }
    s.destroying = true;
    DestroyWindow(hwnd);
}

void tweak_switch_tab(HWND hwnd, TweakState& s, std::size_t index) {
    if (index == s.active_tab || index >= s.tabs.size()) return;
    leave_active_tab(s);
    s.active_tab = index;
    s.tool_active = false;
    rebuild_tweak_preview(s);
    invalidate(hwnd);
}

void tweak_close_tab(HWND hwnd, TweakState& s, std::size_t index) {
    if (index >= s.tabs.size()) return;
    tweak_cancel_size_typing(s);
    // When another tab is closed, the active one stays and keeps its crop. When the active tab
    // itself closes, its crop goes with it.
    if (index != s.active_tab) tweak_commit_crop(s);
    s.tabs.erase(s.tabs.begin() + std::ptrdiff_t(index));
    if (s.tabs.empty()) {
        s.active_tab = 0;
        tweak_request_destroy(hwnd, s);
        return;
    }
    // Keeps the same tab active when an earlier one closes: with three tabs and index 2 active,
    // closing index 0 makes it 1. Closing the active tab leaves the index on its right neighbour,
    // or moves it to the new last tab when there is none.
    if (index < s.active_tab) --s.active_tab;
    else if (s.active_tab >= s.tabs.size()) s.active_tab = s.tabs.size() - 1;
    s.tool_active = false;
    rebuild_tweak_preview(s);
    invalidate(hwnd);
}

// Adds the capture as a tab to the open editor, or builds the complete state first and then the
// window. That order matters because window creation already sends messages, such as WM_SIZE, that
// use the state.
Status open_in_editor(RgbaImage capture, std::vector<MatteStyle> mattes, std::size_t matte_index, HMONITOR monitor,
                      std::string title, std::optional<fs::path> background_file) {
    const Config cfg = load_config();
    TweakTab tab = make_tab(std::move(capture), std::move(mattes), matte_index, std::move(title),
                            std::move(background_file), cfg);

    HWND existing = EDITOR_WINDOW.load();
    if (existing && IsWindow(existing)) {
        TweakState* s = window_state<TweakState>(existing);
        if (!s || s->destroy_requested || s->destroying) {
            // Being created or torn down: the tab would be lost with the window, so
            // the caller keeps the capture.
            bring_editor_to_front(existing);
            return fail("the editor window is closing; open the capture again in a moment");
        }
        // Has to run before the new tab becomes active, or the old tab's unfinished crop and size
        // typing would not be settled.
        leave_active_tab(*s);
        s->tabs.push_back(std::move(tab));
        s->active_tab = s->tabs.size() - 1;
        s->tool_active = false;
        rebuild_tweak_preview(*s);
        invalidate(existing);
        bring_editor_to_front(existing);
        return {};
    }

    auto state = std::make_unique<TweakState>();
    // Valid only until the state is moved into create_owned_window; after that the state belongs
    // to the window and is asked for again through window_state.
    TweakState& s = *state;
    s.dpi_scale = monitor_dpi_scale(monitor);
    const RECT work = monitor_work_area(monitor);
    const std::int32_t W = work.right - work.left, H = work.bottom - work.top;
    const SIZE client = tweak_initial_client_size(W, H, s.dpi_scale);
    s.client_width = std::uint32_t(std::max<LONG>(client.cx, 1));
    s.client_height = std::uint32_t(std::max<LONG>(client.cy, 1));
    s.tabs.push_back(std::move(tab));
    s.export_scale = cfg.export_scale;
    tweak_relayout(s);
    tweak_create_fonts(s);
    s.palette = current_palette();
    rebuild_tweak_preview(s);

    // Centres the client size in the work area: 1632 in a width of 1920 starts 144 from its left
    // edge.
    const std::int32_t left = std::max<std::int32_t>(work.left + (W - client.cx) / 2, work.left);
    const std::int32_t top = std::max<std::int32_t>(work.top + (H - client.cy) / 2, work.top);
    HINSTANCE instance = QC_TRY(register_window_class(TWEAK_WINDOW_CLASS, tweak_wnd_proc,
                                                      CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS, IDC_ARROW, load_app_icon()));
    // The styles and scale must match those the window is created with, or the client area would
    // differ from the size the layout was made for.
    const SIZE frame = outer_window_size(client.cx, client.cy, WS_OVERLAPPEDWINDOW | WS_VISIBLE, WS_EX_APPWINDOW,
                                         s.dpi_scale);

    HWND hwnd = create_owned_window(std::move(state), WindowParams{.ex_style = WS_EX_APPWINDOW,
                                                                   .class_name = TWEAK_WINDOW_CLASS,
                                                                   .title = TWEAK_WINDOW_TITLE,
                                                                   .style = WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                                                                   .x = left,
                                                                   .y = top,
                                                                   .width = frame.cx,
                                                                   .height = frame.cy,
                                                                   .instance = instance});
    // Read straight after the creation, before another call can overwrite it. A code of 0 is
    // replaced below, so the failure is not reported as success.
    const DWORD create_error = GetLastError();
    if (!hwnd) return fail(win32_error(create_error ? create_error : ERROR_INVALID_WINDOW_HANDLE, "create editor window"));

    // From here on open_in_editor adds tabs to this window, until teardown clears the handle.
    EDITOR_WINDOW.exchange(hwnd);
    start_caret_timer(hwnd);
    if (TweakState* st = window_state<TweakState>(hwnd)) apply_window_chrome(hwnd, st->palette.window_bg, st->palette.is_light);
    bring_editor_to_front(hwnd);
    return {};
}

LRESULT CALLBACK tweak_wnd_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    return owned_window_proc<TweakState, tweak_message>(hwnd, msg, wparam, lparam);
}

}  // namespace qc
