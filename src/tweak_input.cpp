// Keyboard and pointer input of the editor window: which operation each key, typed
// character and pointer gesture runs in the current mode.
#include "tweak.h"

#include "console.h"
#include "clipboard.h"
#include "diag.h"
#include "text.h"
#include "window.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qc {
namespace {

using std::chrono::milliseconds;

// Capturing the mouse keeps moves and the button-up coming when the pointer leaves the window
// during a drag.
void take_mouse(HWND hwnd) {
    if (hwnd) SetCapture(hwnd);
}

// Gives the mouse back; the WM_CAPTURECHANGED this sends finds the gesture already over.
void give_mouse_back(HWND hwnd) {
    // Callers clear their gesture state before this, since ReleaseCapture sends WM_CAPTURECHANGED
    // before it returns. The ownership test leaves a capture held by another window alone.
    if (hwnd && GetCapture() == hwnd) ReleaseCapture();
}

// Drags re-render at most once per 16 ms; the button-up renders the last state.
void rebuild_throttled(TweakState& s, const TweakTab& tab) {
    if (TweakClock::now() - tab.last_render_time >= milliseconds(16)) rebuild_tweak_preview(s);
}

// The bounds test comes first, so a stale index is simply not a caption.
bool is_caption(const TweakTab& tab, std::size_t i) {
    return i < tab.annotations.size() && tab.annotations[i].kind() == AnnotationKind::Text;
}

// Right and bottom are exclusive, as in a RECT: a slider spanning 100 to 200 and grown by 8 takes
// x from 92 to 207.
bool in_rect_grown(const RECT& r, std::int32_t x, std::int32_t y, std::int32_t by) {
    return x >= r.left - by && x < r.right + by && y >= r.top - by && y < r.bottom + by;
}

// Uses the handle kinds of tweak_annotation_handle_at_point: a cross for ends, a diagonal arrow
// for corners, the move cursor for the body. Corners 0 and 2 lie on one diagonal, 1 and 3 on the
// other.
HCURSOR cursor_for_handle(std::uint8_t kind, std::uint8_t corner) {
    LPCWSTR id = IDC_SIZEALL;
    if (kind == 1 || kind == 2) id = IDC_CROSS;
    else if (kind == 3) id = (corner == 0 || corner == 2) ? IDC_SIZENWSE : IDC_SIZENESW;
    return LoadCursorW(nullptr, id);
}

// An annotation drawn too small to mean anything: a shape under 3 px both ways, a short stroke.
bool too_small(const Annotation& a) {
    // A stroke is measured along its path, so a tiny scribble of enough travel is kept, while a
    // click that left one point has length 0 and is discarded.
    if (const auto* pen = std::get_if<Annotation::Pen>(&a.shape)) {
        float length = 0.0f;
        for (std::size_t i = 1; i < pen->points.size(); ++i)
            length += std::hypot(pen->points[i].x - pen->points[i - 1].x, pen->points[i].y - pen->points[i - 1].y);
        return length < 3.0f;
    }
    const auto b = tweak_annotation_bounds(a);
    // Both sides must be small, so a long flat shape with bounds of 40 by 2 survives.
    return b[2] - b[0] < 3.0f && b[3] - b[1] < 3.0f;
}

// Moves the free end of the shape being drawn; its first point stays where the press was. Text and
// Step have no such end and are left alone.
void set_end_point(Annotation& a, AnnotationPoint p) {
    std::visit(
        [&](auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Annotation::Arrow> || std::is_same_v<T, Annotation::Line>) {
                v.end = p;
            } else if constexpr (std::is_same_v<T, Annotation::Pen>) {
                // A pointer that has not moved adds no second copy of the last point.
                if (v.points.empty() || !(v.points.back() == p)) v.points.push_back(p);
            } else if constexpr (std::is_same_v<T, Annotation::Box> || std::is_same_v<T, Annotation::Oval> ||
                                 std::is_same_v<T, Annotation::Mark> || std::is_same_v<T, Annotation::Blur>) {
                v.b = p;
            }
        },
        a.shape);
}

// Both points start at the press, and set_end_point pulls them apart as the pointer moves. Text
// and Step are handled by place_with_tool before this is reached; a kind not listed becomes a
// Blur.
Annotation new_shape(std::uint64_t tool, AnnotationPoint p) {
    switch (TWEAK_TOOL_KINDS[std::min<std::uint64_t>(tool, TWEAK_TOOL_COUNT - 1)]) {
        case AnnotationKind::Arrow: return Annotation{Annotation::Arrow{p, p}};
        case AnnotationKind::Line: return Annotation{Annotation::Line{p, p}};
        case AnnotationKind::Pen: return Annotation{Annotation::Pen{{p}}};
        case AnnotationKind::Box: return Annotation{Annotation::Box{p, p}};
        case AnnotationKind::Oval: return Annotation{Annotation::Oval{p, p}};
        case AnnotationKind::Mark: return Annotation{Annotation::Mark{p, p}};
        default: return Annotation{Annotation::Blur{p, p}};
    }
}

// Does not check the index; callers pass one they have just looked up or tested.
void select(TweakTab& tab, std::size_t i) {
    tab.has_selection = true;
    tab.selected_index = i;
}

// The outcome goes into the text mode's message. On failure the full error goes to the console and
// the log, and the user sees its innermost part.
void copy_selected_text(HWND hwnd, TweakState& s, TweakTab& tab) {
    const std::string text = tweak_selected_ocr_text(s);
    std::string message;
    if (text.empty()) {
        message = "select some text first";
    } else if (auto copied = copy_text_to_clipboard(text); copied) {
        message = "copied " + std::to_string(utf8_length(text)) + " characters";
    } else {
        write_stderr_line("ocr copy failed: " + copied.error().text());
        diag_log_failure("recognized text clipboard copy failed", copied.error());
        message = "could not copy to the clipboard: " + copied.error().innermost();
    }
    if (tab.select_text) tab.select_text->ocr_message = message;
    invalidate(hwnd);
}

void switch_cyclic(HWND hwnd, TweakState& s, bool backwards) {
    const std::size_t n = s.tabs.size();
    if (n < 2) return;
    // Adding n before subtracting keeps the unsigned index from wrapping: with three tabs, going
    // back from 0 gives (0 + 2) % 3 = 2.
    tweak_switch_tab(hwnd, s, backwards ? (s.active_tab + n - 1) % n : (s.active_tab + 1) % n);
}

// Keys that do something; a gesture under way ends before any of them acts, so a
// drag never carries on with an index that the key has changed.
bool key_acts(UINT vk, bool ctrl) {
    // Has to stay in step with the keys handled by plain_key, ctrl_key and the modes in
    // tweak_on_key_down. A key missing here would act while a drag is still running.
    switch (vk) {
        case VK_RETURN: case VK_ESCAPE: case VK_DELETE: case VK_BACK:
        case 'A': case 'B': case 'P': case 'R': case 'T':
            return true;
        // These act either way: alone they pick a colour, with Ctrl a tab.
        case '1': case '2': case '3': case '4':
            return true;
        case VK_TAB: case 'W': case 'Z': case 'C': case '5': case '6': case '7': case '8': case '9':
            return ctrl;
        default:
            return false;
    }
}

// Keys without Ctrl (and the Ctrl chords that act as they do).
bool plain_key(HWND hwnd, TweakState& s, TweakTab& tab, UINT vk) {
    // While a caption is typed, letters, digits and Delete return false here, so the letters and
    // digits reach the caption as characters. The result tells the caller whether to repaint.
    const bool typing = tab.caption_typing;
    switch (vk) {
        case VK_RETURN:
            if (typing) {
                tweak_commit_caption_edit(s);
                rebuild_tweak_preview(s);
            } else {
                dispatch_tweak_action(hwnd, s, TweakAction{std::uint32_t(PanelKind::CopyButton), 0, 0});
            }
            return true;
        case VK_ESCAPE:
            // Escape takes back one layer per press: the caption edit, then the active tool, then
            // the selection, and finally the tab itself.
            if (typing) {
                // Read before the fields are cleared. The undo below restores the snapshot taken
                // when typing began, so a new caption disappears and a reopened one gets its
                // former text back.
                const bool reopened = tab.caption_before_edit.has_value();
                const std::size_t index = tab.caption_index;
                tab.caption_typing = false;
                tab.caption_before_edit.reset();
                (void)tweak_undo(tab);
                // Undo drops the selection; a caption that existed before is selected again.
                if (reopened && index < tab.annotations.size()) select(tab, index);
                rebuild_tweak_preview(s);
            } else if (s.tool_active) {
                s.tool_active = false;
            } else if (tab.has_selection) {
                tab.has_selection = false;
            } else {
                tweak_close_tab_asking(hwnd, s, s.active_tab);
            }
            return true;
        case VK_DELETE:
            if (typing) return false;
            if (tab.has_selection && tab.selected_index < tab.annotations.size()) {
                // The index is copied and the selection ended before the entry goes. The snapshot
                // is taken in between, while the annotation is still in the list.
                const std::size_t i = tab.selected_index;
                tab.has_selection = false;
                tweak_push_undo(tab);
                tab.annotations.erase(tab.annotations.begin() + std::ptrdiff_t(i));
                // The hovered index may refer to the removed entry or to one that has shifted.
                tab.has_hover = false;
                rebuild_tweak_preview(s);
            }
            return true;
        case 'A': case 'B': case 'P': case 'R': case 'T': {
            if (typing) return false;
            const std::uint64_t tool = vk == 'A' ? TOOL_ARROW : vk == 'B' ? TOOL_BLUR : vk == 'P' ? TOOL_PEN
                                     : vk == 'R' ? TOOL_BOX : TOOL_TEXT;
            // Sent as the action of the matching panel button, so key and click follow one path.
            dispatch_tweak_action(hwnd, s, TweakAction{std::uint32_t(PanelKind::ToolButton), 0, tool});
            return true;
        }
        case '1': case '2': case '3': case '4':
            if (typing) return false;
            // Key 3 gives value 2, as the colours count from zero.
            dispatch_tweak_action(hwnd, s, TweakAction{std::uint32_t(PanelKind::ColourSwatch), 0, std::uint64_t(vk - '1')});
            return true;
        default:
            return false;
    }
}

// Returns true for a chord that belongs to the editor even when it has nothing to do, such as
// Ctrl+C during typing.
bool ctrl_key(HWND hwnd, TweakState& s, TweakTab& tab, UINT vk, bool shift) {
    switch (vk) {
        case 'C':
            if (!tab.caption_typing) tweak_copy(hwnd, s);
            return true;
        case VK_TAB:
            switch_cyclic(hwnd, s, shift);
            return true;
        case 'W':
            tweak_close_tab_asking(hwnd, s, s.active_tab);
            return true;
        case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8':
            // Ctrl+1 is tab 0. A number beyond the open tabs is ignored, while Ctrl+9 below goes
            // to the last tab however many there are.
            if (std::size_t(vk - '1') < s.tabs.size()) tweak_switch_tab(hwnd, s, vk - '1');
            return true;
        case '9':
            tweak_switch_tab(hwnd, s, s.tabs.size() - 1);
            return true;
        case 'Z':
            if (s.slider_drag != SLIDER_NONE) return true;
            // Typing ends first, so undo meets a finished caption. The newest snapshot then dates
            // from when the caption was opened, and one press takes back the whole edit instead of
            // a letter.
            tweak_commit_caption_edit(s);
            if (tweak_undo(tab)) rebuild_tweak_preview(s);
            return true;
        case VK_RETURN: case VK_ESCAPE: case VK_DELETE: case 'A': case 'B': case 'P': case 'R': case 'T':
            // These behave the same with Ctrl held, including the colour of their result: handled
            // or not as plain_key decides.
            return plain_key(hwnd, s, tab, vk);
        default:
            return false;
    }
}

// Begins a move, end or corner drag on entry i. The press also selects it and loads its properties
// into the controls, which remains even if the pointer never moves.
void start_annotation_drag(HWND hwnd, TweakState& s, TweakTab& tab, std::size_t i, AnnotationPoint p) {
    select(tab, i);
    // Taken before the shape is touched. tweak_end_gesture drops it again if drag_moved is still
    // false by then.
    tweak_push_undo(tab);
    const AnnotationHandleHit h = tweak_annotation_handle_at_point(tab.annotations[i], p, tweak_annotation_tolerance(tab));
    // The corner number found above refers to sorted corners, while the drag code treats the
    // stored points as top left and bottom right. Sorting them here makes the two agree.
    if (h.kind == 3) tweak_normalize_annotation_rect(tab.annotations[i]);
    tab.annotation_drag = AnnotationDrag{i, p.x, p.y, h.kind, h.corner};
    tab.drag_moved = false;
    tweak_load_annotation_properties(s, i);
    take_mouse(hwnd);
}

// A caption goes on to typing, a step is finished at once, and any other shape stays open for a
// drag that ends in tweak_end_gesture. In each case the snapshot precedes the new entry.
void place_with_tool(HWND hwnd, TweakState& s, TweakTab& tab, AnnotationPoint p) {
    if (s.tool == TOOL_TEXT) {
        tweak_push_undo(tab);
        // Captions take colour index 3 whatever colour is chosen, and their size from the slider
        // value instead of the fixed sizes.
        Annotation caption{Annotation::Text{"", p}, 3, s.caption_size, s.backdrop_opacity,
                           std::uint8_t(s.backdrop_on ? 1 : 0)};
        tweak_push_annotation(tab, std::move(caption));
        tab.caption_typing = true;
        tab.caption_index = tab.annotations.size() - 1;
        // An empty value marks the caption as new. tweak_commit_caption_edit then knows that
        // leaving it blank should also drop the undo step taken above.
        tab.caption_before_edit.reset();
        select(tab, tab.caption_index);
        s.caret_visible = true;
        rebuild_tweak_preview(s);
        return;
    }
    if (s.tool == TOOL_STEP) {
        tweak_push_undo(tab);
        tweak_push_annotation(tab, Annotation{Annotation::Step{p, tab.next_step}, s.colour_index,
                                              ANNOTATION_SIZES[std::min<std::uint64_t>(s.size_index, 2)]});
        // Counted up after use. The snapshot holds the old number, so undoing a step also gives
        // its number back.
        ++tab.next_step;
        tab.has_selection = false;
        rebuild_tweak_preview(s);
        return;
    }
    Annotation a = new_shape(s.tool, p);
    a.color = s.colour_index;
    a.size = ANNOTATION_SIZES[std::min<std::uint64_t>(s.size_index, 2)];
    tweak_push_undo(tab);
    tweak_push_annotation(tab, std::move(a));
    // From here the mouse moves reshape the last entry of the list, so nothing may be added behind
    // it until the drawing ends.
    tab.drawing = true;
    take_mouse(hwnd);
}

// The caption properties take the press: sliders and backdrop chips.
bool press_caption_properties(HWND hwnd, TweakState& s, TweakTab& tab, std::int32_t x, std::int32_t y) {
    // Returns true if the press was used. It runs before the button-down handler commits a
    // caption, which lets the sliders change a caption without ending its typing.
    if (!tweak_caption_panel_active(s)) return false;
    // A caption being typed is covered by the snapshot from when it was opened, so a separate undo
    // step is needed only for one that is merely selected.
    const bool selected_caption = !tab.caption_typing && tab.has_selection && is_caption(tab, tab.selected_index);
    if (rect_contains(s.caption_size_slider, x, y)) {
        // One snapshot per press: the moves that follow change the value without adding steps, and
        // a single undo takes back the whole drag.
        if (selected_caption) tweak_push_undo(tab);
        s.slider_drag = SLIDER_CAPTION_SIZE;
        take_mouse(hwnd);
        // The value jumps to the pressed position at once, without waiting for a move.
        tweak_set_caption_size_from_slider(hwnd, s, x);
        return true;
    }
    // Without a backdrop the opacity slider takes no press.
    if (s.backdrop_on && rect_contains(s.backdrop_slider, x, y)) {
        if (selected_caption) tweak_push_undo(tab);
        s.slider_drag = SLIDER_BACKDROP;
        take_mouse(hwnd);
        tweak_set_caption_backdrop_from_slider(hwnd, s, x);
        return true;
    }
    for (const BackdropToggle& t : s.backdrop_toggles) {
        if (!rect_contains(t.rect, x, y)) continue;
        // Set even when no caption is affected, as new captions start from it.
        s.backdrop_on = t.value != 0;
        // SIZE_MAX stands for no caption to change.
        std::size_t target = SIZE_MAX;
        if (tab.caption_typing && is_caption(tab, tab.caption_index)) target = tab.caption_index;
        else if (selected_caption) target = tab.selected_index;
        if (target != SIZE_MAX) {
            if (!tab.caption_typing) tweak_push_undo(tab);
            tab.annotations[target].backdrop = t.value;
        }
        rebuild_tweak_preview(s);
        invalidate(hwnd);
        return true;
    }
    return false;
}

// Continues the drag chosen at the press: values below 4 are corner numbers, CROP_DRAG_MOVE shifts
// the rectangle, and anything else spans a new one from the pressed point.
void move_crop(TweakState& s, TweakTab& tab, AnnotationPoint p) {
    const std::uint32_t W = tab.capture.width, H = tab.capture.height;
    if (s.drag_target < 4) {
        auto [rect, corner] = tweak_resize_crop_rect(tab.crop_edit_rect, s.drag_target, p, W, H);
        tab.crop_edit_rect = rect;
        // The pointer may have crossed the opposite corner, so the next move has to go on with the
        // corner it holds now.
        s.drag_target = corner;
    } else if (s.drag_target == CROP_DRAG_MOVE) {
        // Moves are measured from the rectangle and point at the press, not from the previous
        // move, so rounding does not add up. With W 100, width 30 and x 50, a shift of 40 stops at
        // 70, and coming back to a shift of 10 gives 60 again.
        const TweakCropRect& r0 = s.crop_drag_rect;
        auto shifted = [](std::uint32_t at, float delta, std::uint32_t size, std::uint32_t limit) {
            const double v = std::round(double(at) + double(delta));
            // Not below zero, since std::clamp needs its upper limit at or above the lower one.
            const double hi = double(limit > size ? limit - size : 0);
            return std::uint32_t(std::clamp(v, 0.0, hi));
        };
        tab.crop_edit_rect.x = shifted(r0.x, p.x - s.crop_drag_origin.x, r0.width, W);
        tab.crop_edit_rect.y = shifted(r0.y, p.y - s.crop_drag_origin.y, r0.height, H);
    } else {
        tab.crop_edit_rect = tweak_crop_rect_from_points(s.crop_drag_origin, p, W, H);
    }
}

}  // namespace

// Follows the order in which a press would be understood: text selection, an active tool, a drag
// under way, then the annotation under the pointer.
bool tweak_on_set_cursor(HWND hwnd, TweakState& s, std::int32_t x, std::int32_t y) {
    const TweakTab* tab = s.active();
    HCURSOR cursor = LoadCursorW(nullptr, IDC_ARROW);
    if (tab) {
        const auto p = tweak_point_to_image(s, x, y);
        if (tab->select_text) {
            // The pane is tested as well, because points up to 40 image pixels outside the picture
            // still map to it.
            if (p && rect_contains(s.preview_pane, x, y)) cursor = LoadCursorW(nullptr, IDC_IBEAM);
        } else if (s.tool_active && p) {
            cursor = LoadCursorW(nullptr, IDC_CROSS);
        } else if (tab->annotation_drag.handle_kind != 255) {
            // During a drag the cursor belongs to the grabbed handle, even when the pointer has
            // run ahead of the shape.
            cursor = cursor_for_handle(tab->annotation_drag.handle_kind, tab->annotation_drag.handle_index);
        } else if (p) {
            if (auto i = tweak_annotation_at_point(s, *p)) {
                const AnnotationHandleHit h =
                    tweak_annotation_handle_at_point(tab->annotations[*i], *p, tweak_annotation_tolerance(*tab));
                cursor = cursor_for_handle(h.kind, h.corner);
            }
        }
    }
    (void)hwnd;
    SetCursor(cursor);
    return true;
}

// Modes are asked in turn: size entry, text selection, crop editing, then the general keys. Size
// entry keeps every key to itself; the other two take their own keys and let the rest through.
void tweak_on_key_down(HWND hwnd, TweakState& s, UINT vk, bool ctrl, bool shift) {
    TweakTab* tab = s.active();
    if (!tab) return;
    // Redo elsewhere; there is none here, and an undo in its place would lose another step.
    if (ctrl && shift && vk == 'Z') return;
    if (key_acts(vk, ctrl) && tweak_gesture_active(s)) {
        tweak_end_gesture(hwnd, s);
        tab = s.active();
        if (!tab) return;
    }
    if (s.typed_size) {
        if (vk == VK_RETURN) tweak_commit_typed_size(s);
        else if (vk == VK_ESCAPE) tweak_cancel_size_typing(s);
        else if (ctrl && vk == 'A') {
            s.typed_size_select_all = true;
            s.typed_size_invalid = false;
            s.caret_visible = true;
        } else {
            return;  // digits and Backspace arrive as characters
        }
        invalidate(hwnd);
        return;
    }
    if (tab->select_text) {
        if (vk == VK_ESCAPE) {
            tweak_leave_select_text(*tab);
            invalidate(hwnd);
            return;
        }
        if (ctrl && vk == 'C') {
            copy_selected_text(hwnd, s, *tab);
            return;
        }
        if (ctrl && vk == 'A') {
            auto& st = *tab->select_text;
            if (!st.recognised_words.empty()) {
                // Anchor and cursor are word indices and both ends are included, hence size - 1,
                // which the test for an empty list keeps from wrapping.
                st.select_anchor = 0;
                st.select_cursor = st.recognised_words.size() - 1;
                st.ocr_message.reset();
            }
            invalidate(hwnd);
            return;
        }
    }
    if (tab->crop_editing) {
        // Both leave crop editing without touching the undo stack, so Ctrl+Z here takes back the
        // edit in progress and not an earlier step.
        if (vk == VK_ESCAPE || (ctrl && vk == 'Z')) {
            tweak_cancel_crop_edit(s);
            s.tool_active = false;
            rebuild_tweak_preview(s);
            invalidate(hwnd);
            return;
        }
        if (vk == VK_BACK || vk == VK_DELETE) {
            tweak_release_mouse_capture(s);
            // Resets to the whole capture and stays in the editor; committing this rectangle
            // removes the crop. The minimum of 1 avoids an empty rectangle for a capture without
            // pixels.
            tab->crop_edit_rect = TweakCropRect{0, 0, std::max<std::uint32_t>(tab->capture.width, 1),
                                                std::max<std::uint32_t>(tab->capture.height, 1)};
            invalidate(hwnd);
            return;
        }
        if (vk == VK_RETURN || (ctrl && vk == 'C')) {
            // The crop is applied before Ctrl+C reaches tweak_copy below, so the copy is made from
            // the cropped state.
            tweak_commit_crop(s);
            s.tool_active = false;
            rebuild_tweak_preview(s);
            if (vk == 'C') ctrl_key(hwnd, s, *tab, vk, shift);
            invalidate(hwnd);
            return;
        }
    }
    const bool handled = ctrl ? ctrl_key(hwnd, s, *tab, vk, shift) : plain_key(hwnd, s, *tab, vk);
    if (handled) invalidate(hwnd);
}

void tweak_on_char(HWND hwnd, TweakState& s, char32_t c) {
    // Typing shows the caret at once, whatever phase of the blink it was in.
    s.caret_visible = true;
    TweakTab* tab = s.active();
    if (!tab) return;
    if (s.typed_size) {
        // Code 0 previews the changed number and 1 commits it; any other leaves without a repaint.
        switch (tweak_type_size_digit(s, c)) {
            case 0: tweak_preview_typed_size(s); break;
            case 1: tweak_commit_typed_size(s); break;
            default: return;
        }
        invalidate(hwnd);
        return;
    }
    // The index is checked because the character is written straight into that entry.
    if (tab->caption_typing && tab->caption_index < tab->annotations.size()) {
        switch (tweak_type_caption_char(c, tab->annotations[tab->caption_index])) {
            case 0:
                rebuild_tweak_preview(s);
                break;
            case 1:
                tweak_commit_caption_edit(s);
                rebuild_tweak_preview(s);
                break;
            default:
                break;
        }
        invalidate(hwnd);
    }
}

// The caret of the size entry needs a repaint, but that of a caption is part of the rendered
// preview, which has to be rebuilt for every blink. With nothing being typed the caret is left
// visible, ready for the next entry.
void tweak_on_timer(HWND hwnd, TweakState& s) {
    const TweakTab* tab = s.active();
    if (s.typed_size) {
        s.caret_visible = !s.caret_visible;
        invalidate(hwnd);
    } else if (tab && tab->caption_typing) {
        s.caret_visible = !s.caret_visible;
        rebuild_tweak_preview(s);
        invalidate(hwnd);
    } else if (!s.caret_visible) {
        s.caret_visible = true;
    }
}

// The order of the tests decides who gets the press: tab strip, text selection, caption controls,
// crop rectangle, padding slider, then the picture. Ending a size entry or a caption does not use
// up the press, which goes on to what lies under it.
void tweak_on_button_down(HWND hwnd, TweakState& s, std::int32_t x, std::int32_t y) {
    if (hwnd) SetFocus(hwnd);
    s.repaint_pending = false;
    TweakTab* tab = s.active();
    if (!tab) return;
    if (rect_contains(s.tab_strip_rect, x, y)) {
        const auto rects = tweak_layout_tab_strip(s);
        if (auto hit = tweak_tab_strip_hit(rects, x, y)) {
            // The close area works from two tabs on; with a single one, a press there counts as a
            // press on the tab.
            if (s.tabs.size() >= 2 && rect_contains(hit->rects.close, x, y)) tweak_close_tab(hwnd, s, hit->index);
            else tweak_switch_tab(hwnd, s, hit->index);
        }
        return;
    }
    if (s.typed_size && !tweak_point_in_size_entry(s.panel_items, x, y)) {
        tweak_cancel_size_typing(s);
        invalidate(hwnd);
    }
    if (tab->select_text && rect_contains(s.preview_pane, x, y)) {
        const auto p = tweak_point_to_image(s, x, y);
        const auto word = p ? tweak_ocr_word_for_drag(s, *p) : std::nullopt;
        auto& st = *tab->select_text;
        // Anchor and cursor on the same word select just that word. A press beside the words sets
        // both to empty, which clears the selection, and starts no drag.
        st.select_anchor = word;
        st.select_cursor = word;
        st.ocr_message.reset();
        if (word) {
            st.select_dragging = true;
            take_mouse(hwnd);
        }
        invalidate(hwnd);
        return;
    }
    // Has to come before the commit below, or pressing a caption slider would end the typing it is
    // meant to adjust.
    if (press_caption_properties(hwnd, s, *tab, x, y)) return;
    if (tab->caption_typing) {
        // May remove an empty caption and shift indices, so the hit tests further down look at the
        // list as it is afterwards.
        tweak_commit_caption_edit(s);
        rebuild_tweak_preview(s);
        invalidate(hwnd);
    }
    if (tab->crop_editing && rect_contains(s.preview_pane, x, y)) {
        const auto p = tweak_point_to_image(s, x, y);
        if (!p) return;
        const CropHandleHit hit = tweak_crop_handle_at_point(tab->crop_edit_rect, *p, tweak_crop_tolerance(*tab),
                                                             tab->capture.width, tab->capture.height);
        // A corner is stored as its own number, 0 to 3, which is how move_crop tells it from
        // moving and from drawing a new rectangle.
        s.drag_target = hit.kind == 2 ? hit.corner : hit.kind == 1 ? CROP_DRAG_MOVE : CROP_DRAG_NEW;
        // Rectangle and point at the press: moving measures from both, and a new rectangle uses
        // the point as its fixed corner.
        s.crop_drag_rect = tab->crop_edit_rect;
        s.crop_drag_origin = *p;
        take_mouse(hwnd);
        return;
    }
    // The slider can be caught up to 8 pixels outside its rectangle.
    if (in_rect_grown(s.padding_slider, x, y, 8)) {
        s.slider_drag = SLIDER_PADDING;
        // Set before the value changes, so the rebuild that follows already uses copy 1.
        // tweak_end_gesture switches back.
        tab->preview_copy = 1;
        take_mouse(hwnd);
        const float before = tab->padding;
        tweak_set_padding_from_slider(hwnd, s, x);
        // A press at the current value changes nothing, but the half copy shows from now.
        if (tab->padding == before) rebuild_tweak_preview(s);
        invalidate(hwnd);
        return;
    }
    // Only the preview pane addresses the image: a small capture is magnified, and its
    // 40-pixel margin would otherwise reach over the side panel's buttons.
    if (!rect_contains(s.preview_pane, x, y)) return;
    if (s.tool_active && s.tool == TOOL_TEXT) {
        // Anywhere in the pane starts the caption at the nearest point of the picture, so
        // the letters typed next go into it and never act as the editor's shortcuts.
        place_with_tool(hwnd, s, *tab, tweak_point_to_image_clamped(s, x, y));
        invalidate(hwnd);
        return;
    }
    const auto p = tweak_point_to_image(s, x, y);
    if (!p) return;
    // The crop tool places nothing on the picture, so it is left out here.
    if (s.tool_active && s.tool != TOOL_CROP) {
        place_with_tool(hwnd, s, *tab, *p);
        invalidate(hwnd);
        return;
    }
    if (auto i = tweak_annotation_at_point(s, *p)) {
        start_annotation_drag(hwnd, s, *tab, *i, *p);
        invalidate(hwnd);
    } else if (tab->has_selection) {
        // A press on an empty spot of the picture clears the selection.
        tab->has_selection = false;
        invalidate(hwnd);
    }
}

// At most one gesture is served per move, and hover is worked out only when none is running. Drags
// use the clamped point so that they follow the pointer along the edge once it is outside.
void tweak_on_mouse_move(HWND hwnd, TweakState& s, std::int32_t x, std::int32_t y) {
    TweakTab* tab = s.active();
    if (!tab) return;
    if (tab->select_text && tab->select_text->select_dragging) {
        const AnnotationPoint p = tweak_point_to_image_clamped(s, x, y);
        // Where no word is near, the cursor stays on the last one and the selection does not
        // collapse.
        if (auto word = tweak_ocr_word_near_point(s, p)) tab->select_text->select_cursor = word;
        invalidate(hwnd);
        return;
    }
    if (s.drag_target != CROP_DRAG_NONE) {
        move_crop(s, *tab, tweak_point_to_image_clamped(s, x, y));
        invalidate(hwnd);
        return;
    }
    if (s.slider_drag != SLIDER_NONE) {
        if (s.slider_drag == SLIDER_PADDING) tweak_set_padding_from_slider(hwnd, s, x);
        else if (s.slider_drag == SLIDER_CAPTION_SIZE) tweak_set_caption_size_from_slider(hwnd, s, x);
        else tweak_set_caption_backdrop_from_slider(hwnd, s, x);
        return;
    }
    if (tab->annotation_drag.handle_kind != 255) {
        AnnotationDrag& d = tab->annotation_drag;
        // The stored index is checked in case the list has become shorter.
        if (d.index >= tab->annotations.size()) return;
        const AnnotationPoint p = tweak_point_to_image_clamped(s, x, y);
        const float dx = p.x - d.start_x, dy = p.y - d.start_y;
        // A move that maps to the same point does not count as dragging, so a plain click leaves
        // no undo step behind.
        if (dx == 0.0f && dy == 0.0f) return;
        tweak_drag_annotation_handle(tab->annotations[d.index], d.handle_kind, d.handle_index, p.x, p.y, dx, dy);
        // The reference point moves along, making dx and dy the distance since the last move.
        // Pointer positions 100, 105 and 112 shift the annotation by 5 and then by 7.
        d.start_x = p.x;
        d.start_y = p.y;
        tab->drag_moved = true;
        rebuild_throttled(s, *tab);
        invalidate(hwnd);
        return;
    }
    if (tab->drawing) {
        // The shape being drawn is the last entry, as place_with_tool added it.
        if (tab->annotations.empty()) return;
        set_end_point(tab->annotations.back(), tweak_point_to_image_clamped(s, x, y));
        rebuild_throttled(s, *tab);
        invalidate(hwnd);
        return;
    }
    // Hover: repaint only when the hovered control or annotation changed.
    const auto item = tweak_find_panel_control(s, x, y);
    // -1 stands for no control under the pointer.
    const std::int32_t hover_item = item ? std::int32_t(*item) : -1;
    std::optional<std::size_t> hovered;
    // With a tool active a press would place something instead of picking an annotation, so none
    // is highlighted.
    if (!s.tool_active) {
        if (auto p = tweak_point_to_image(s, x, y)) hovered = tweak_annotation_at_point(s, *p);
    }
    const bool changed = hover_item != s.hover_item || hovered.has_value() != tab->has_hover ||
                         (hovered && *hovered != tab->hovered_index);
    s.hover_item = hover_item;
    tab->has_hover = hovered.has_value();
    // The old index is kept when nothing is hovered; it has a meaning only while has_hover is set.
    if (hovered) tab->hovered_index = *hovered;
    if (changed) invalidate(hwnd);
}

// Ends the one gesture in progress, for the button-up, for a key that acts and for a lost mouse
// capture alike. Each branch clears its own state before releasing the mouse, so that the capture
// message sent by the release does not enter here a second time.
void tweak_end_gesture(HWND hwnd, TweakState& s) {
    TweakTab* tab = s.active();
    if (tab && tab->select_text && tab->select_text->select_dragging) {
        tab->select_text->select_dragging = false;
        give_mouse_back(hwnd);
        invalidate(hwnd);
        return;
    }
    if (s.drag_target != CROP_DRAG_NONE) {
        (void)tweak_release_drag_capture(s);
        invalidate(hwnd);
        return;
    }
    if (s.slider_drag != SLIDER_NONE) {
        s.slider_drag = SLIDER_NONE;
        give_mouse_back(hwnd);
        // Brings back copy 0 after a padding drag, rebuilding the preview with the final value;
        // after the other sliders it does nothing.
        tweak_reset_preview_zoom(hwnd, s);
        invalidate(hwnd);
        return;
    }
    if (!tab) return;
    if (tab->annotation_drag.handle_kind != 255) {
        // Copied before the reset, since the kind and index are still needed below.
        const AnnotationDrag d = tab->annotation_drag;
        tab->annotation_drag = AnnotationDrag{};
        give_mouse_back(hwnd);
        // The press took its snapshot in advance; with no movement there is nothing to undo.
        if (!tab->drag_moved) tweak_drop_last_undo(*tab);
        // A corner may have been pulled past the opposite one, so the points are sorted for later
        // use.
        if (d.handle_kind == 3 && d.index < tab->annotations.size())
            tweak_normalize_annotation_rect(tab->annotations[d.index]);
        tab->drag_moved = false;
        // Throttling may have skipped the last moves, so the final position is rendered here.
        rebuild_tweak_preview(s);
        invalidate(hwnd);
        return;
    }
    if (tab->drawing) {
        tab->drawing = false;
        give_mouse_back(hwnd);
        if (!tab->annotations.empty() && too_small(tab->annotations.back())) {
            // A click or a slip of the hand leaves neither a shape nor an undo step: the entry and
            // the snapshot from place_with_tool go together.
            tab->annotations.pop_back();
            tweak_drop_last_undo(*tab);
        } else {
            tab->has_selection = false;
        }
        rebuild_tweak_preview(s);
        invalidate(hwnd);
    }
}

void tweak_on_button_up(HWND hwnd, TweakState& s, std::int32_t x, std::int32_t y) {
    // The release that ends a drag is used up by it, so letting go over a panel button does not
    // press that button.
    if (tweak_gesture_active(s)) {
        tweak_end_gesture(hwnd, s);
        return;
    }
    // Side-panel controls act on release.
    if (auto item = tweak_find_panel_control(s, x, y))
        dispatch_tweak_action(hwnd, s, s.panel_items[*item].action());
}

void tweak_on_double_click(HWND hwnd, TweakState& s, std::int32_t x, std::int32_t y) {
    if (hwnd) SetFocus(hwnd);
    TweakTab* tab = s.active();
    if (!tab) return;
    const auto p = tweak_point_to_image(s, x, y);
    if (tab->select_text) {
        // Selects the single word under the pointer, or clears the selection if there is none.
        const auto word = p ? tweak_ocr_word_at_point(s, *p) : std::nullopt;
        tab->select_text->select_anchor = word;
        tab->select_text->select_cursor = word;
        tab->select_text->ocr_message.reset();
        invalidate(hwnd);
        return;
    }
    if (s.tool_active || !p) return;
    const auto i = tweak_annotation_at_point(s, *p);
    if (!i || !is_caption(*tab, *i)) return;
    // Holding the former text marks the caption as reopened: Escape then selects it again after
    // the undo, and emptying it keeps the undo step that brings it back.
    tab->caption_before_edit = std::get<Annotation::Text>(tab->annotations[*i].shape).text;
    tweak_push_undo(*tab);
    // The drag state goes before the mouse is released, so the capture message finds no gesture to
    // end.
    tab->annotation_drag = AnnotationDrag{};
    give_mouse_back(hwnd);
    tab->caption_typing = true;
    tab->caption_index = *i;
    select(*tab, *i);
    // The sliders and chips take over this caption's values, so they start from its present look.
    tweak_load_annotation_properties(s, *i);
    s.caret_visible = true;
    rebuild_tweak_preview(s);
    invalidate(hwnd);
}

// Selects the annotation under the pointer without starting a drag or taking an undo step. Crop
// editing ignores it.
void tweak_on_right_button_down(HWND hwnd, TweakState& s, std::int32_t x, std::int32_t y) {
    if (hwnd) SetFocus(hwnd);
    TweakTab* tab = s.active();
    if (!tab || tab->crop_editing) return;
    if (tab->caption_typing) {
        tweak_commit_caption_edit(s);
        rebuild_tweak_preview(s);
        invalidate(hwnd);
    }
    const auto p = tweak_point_to_image(s, x, y);
    if (!p) return;
    if (auto i = tweak_annotation_at_point(s, *p)) {
        // The tool is switched off so that the next left press works on annotations instead of
        // placing another.
        s.tool_active = false;
        select(*tab, *i);
        tweak_load_annotation_properties(s, *i);
        rebuild_tweak_preview(s);
        invalidate(hwnd);
    }
}

void tweak_on_middle_button_down(HWND hwnd, TweakState& s, std::int32_t x, std::int32_t y) {
    const auto rects = tweak_layout_tab_strip(s);
    // Closes the tab under the pointer, which need not be the active one.
    if (auto hit = tweak_tab_strip_hit(rects, x, y)) tweak_close_tab_asking(hwnd, s, hit->index);
}

void tweak_on_capture_changed(HWND hwnd, TweakState& s) {
    // The editor's own releases arrive here with their gesture already cleared and stop at this
    // test. What passes is a capture taken away during a gesture, which is then finished as if the
    // button had been released.
    if (!tweak_gesture_active(s)) return;
    const bool crop = s.drag_target != CROP_DRAG_NONE;
    tweak_end_gesture(hwnd, s);
    if (crop) s.repaint_pending = false;
    invalidate(hwnd);
}

}  // namespace qc
