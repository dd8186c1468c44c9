// The video editor's keys, typed text, mouse and row buttons: each message is matched
// against the controls in a fixed order and turned into editing operations.
#include "recdone.h"

#include "console.h"
#include "clipboard.h"
#include "completion.h"
#include "diag.h"
#include "recording_delete.h"
#include "share.h"
#include "text.h"

#include <windowsx.h>

#include <algorithm>
#include <cmath>

namespace qc {

namespace {

// A stored index past the end of the list counts as no selection, so after a true result callers
// may dereference `selected_section` and index `sections` with it.
bool section_selected(const VideoEditorState& s) noexcept {
    return s.selected_section && *s.selected_section < s.sections.size();
}
bool item_selected(const VideoEditorState& s) noexcept { return s.selected_item && *s.selected_item < s.items.size(); }

// Captured mouse messages keep coming when the pointer leaves the window, so the release that ends
// a drag still arrives.
void capture(HWND hwnd) { SetCapture(hwnd); }

// Callers fill in `drag_end`, `drag_index` and the anchor after this call, because it zeroes the
// first two. Clearing `drag_undo_taken` lets an item drag take its undo snapshot on the first
// movement rather than on the press.
void start_drag(VideoEditorState& s, EditorDrag kind) {
    s.drag = kind;
    s.drag_end = 0;
    s.drag_undo_taken = false;
    s.drag_index = 0;
}

// For a playhead that has reached its final place. A trim drag makes only the first of these calls
// per mouse move and leaves the request to on_left_up.
void show_and_request(VideoEditorState& s) {
    recdone_show_scrub_frame(s);
    recdone_request_scrub_frame(s);
}

// ---- Keys ----

// Esc walks back one mode at a time; with nothing left it closes the window as the close box does.
void on_escape(HWND hwnd, VideoEditorState& s) {
    // One branch runs per press. With a tool chosen and an item selected, the first Esc drops the
    // tool, the second the selection, and the third asks the window to close. Crop mode does not
    // reach this point, since on_key handles its Esc earlier.
    if (s.playing) {
        recdone_stop_playback(s);
        s.status = "paused";
    } else if (s.caption_typing.active()) {
        recdone_cancel_caption(s);
        recdone_rebuild_preview(s);
    } else if (s.add_speed_mode || s.selected_section) {
        s.add_speed_mode = false;
        s.selected_section.reset();
        s.status.reset();
    } else if (s.tool || s.panel_open) {
        s.tool.reset();
        s.panel_open = false;
    } else if (s.selected_item) {
        s.selected_item.reset();
    } else {
        // The user's own close: the close protocol asks before unexported edits or a running
        // export are abandoned; the state may be gone after it.
        SendMessageW(hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
        return;
    }
    invalidate(hwnd);
}

void jump_playhead(HWND hwnd, VideoEditorState& s, WPARAM vk) {
    // Read before the stop below, as it decides whether playback resumes after the jump.
    const bool was_playing = s.playing;
    recdone_stop_playback(s);
    switch (vk) {
        case VK_HOME: s.playhead = s.trim_start; break;
        case VK_END: s.playhead = s.trim_end; break;
        // Each step stops at the trim limit it moves towards: from 6'000'000 with `trim_start` at
        // 3'000'000, Left computes 1'000'000 and the max raises it to 3'000'000.
        case VK_LEFT: s.playhead = std::max(s.playhead - 5'000'000, s.trim_start); break;
        case VK_RIGHT: s.playhead = std::min(s.playhead + 5'000'000, s.trim_end); break;
        default: break;
    }
    show_and_request(s);
    // End never resumes playback, since nothing is left to play. Right resumes only if the step
    // stopped short of `trim_end`, while Home and Left resume whenever playback was running.
    const bool restart = vk == VK_RIGHT ? (was_playing && s.playhead < s.trim_end) : (was_playing && vk != VK_END);
    if (restart) recdone_start_playback(hwnd, s);
    invalidate(hwnd);
}

void on_key(HWND hwnd, VideoEditorState& s, WPARAM vk) {
    const bool ctrl = GetKeyState(VK_CONTROL) < 0;
    // The playback keys are tested before crop mode, so they work there too. The order of the
    // three stages matters: playback keys, then crop mode, then the general shortcuts.
    if (vk == VK_SPACE || vk == VK_HOME || vk == VK_END || vk == VK_LEFT || vk == VK_RIGHT) {
        if (vk == VK_SPACE) {
            // While a caption is typed, the space belongs to its text and arrives separately as a
            // character message.
            if (s.caption_typing.active()) return;
            recdone_apply_crop(s);
            recdone_toggle_playback(hwnd, s);
            invalidate(hwnd);
        } else {
            jump_playhead(hwnd, s, vk);
        }
        return;
    }
    // Crop mode takes over the remaining keys: Delete resets the rectangle instead of deleting an
    // item, Ctrl+Z leaves the mode instead of undoing an edit, and the tool letters do nothing.
    if (s.crop_mode) {
        if (vk == VK_BACK || vk == VK_DELETE) {
            // A drag still in progress would overwrite the reset rectangle on the next mouse move,
            // so it is ended first.
            recdone_end_crop_drag(s);
            s.pending_crop = CropRect{};
        } else if (vk == VK_RETURN) {
            recdone_apply_crop(s);
        } else if (vk == VK_ESCAPE || (vk == 'Z' && ctrl)) {
            recdone_cancel_crop_mode(s);
        } else {
            return;
        }
        invalidate(hwnd);
        return;
    }
    switch (vk) {
        case VK_ESCAPE:
            on_escape(hwnd, s);
            return;
        case VK_DELETE:
            recdone_stop_playback(s);
            recdone_delete_selection(s);
            invalidate(hwnd);
            return;
        case 'Z':
            // Without Ctrl the key is just a letter, which on_char adds if a caption is being
            // typed.
            if (!ctrl) return;
            recdone_stop_playback(s);
            recdone_undo(s);
            invalidate(hwnd);
            return;
        // Key codes for letters equal the capital letters, so Shift and Caps Lock make no
        // difference here. During caption typing the shortcut is skipped, otherwise typing "a"
        // would also pick the arrow.
        case 'A': case 'R': case 'T': case 'B': case 'P': {
            if (s.caption_typing.active()) return;
            const OverlayTool tool = vk == 'A' ? OverlayTool::Arrow
                                   : vk == 'R' ? OverlayTool::Box
                                   : vk == 'T' ? OverlayTool::Text
                                   : vk == 'B' ? OverlayTool::Blur
                                               : OverlayTool::Pen;
            s.panel_open = true;
            recdone_select_tool(s, tool);
            invalidate(hwnd);
            return;
        }
        default:
            return;
    }
}

// A letter arrives both as a key press and as a character. `caption_typing.active()` decides which
// one acts: this function ignores characters without a caption, and on_key ignores the tool
// letters with one.
void on_char(HWND hwnd, VideoEditorState& s, std::uint32_t code_point) {
    if (!s.caption_typing.active()) return;
    switch (recdone_type_caption_char(s, code_point)) {
        case CaptionKey::Continue: recdone_rebuild_preview(s); break;
        case CaptionKey::Commit: recdone_commit_caption(s); break;
        case CaptionKey::Refused: break;
    }
    invalidate(hwnd);
}

// ---- Row buttons ----

void copy_original(HWND hwnd, VideoEditorState& s) {
    // Copies the source recording itself, not an export. On failure the log and stderr get the
    // full error text, while the status line shows only its innermost cause.
    if (auto copied = copy_file_to_clipboard(s.source_path); copied) {
        s.status = "original copied to clipboard";
    } else {
        diag_log_failure("video clipboard copy failed", copied.error());
        write_stderr_line("video clipboard copy failed: " + copied.error().text());
        s.status = "could not copy original to the clipboard: " + copied.error().innermost();
    }
    invalidate(hwnd);
}

void delete_recording(HWND hwnd, VideoEditorState& s) {
    // Refused before the question is asked, so the source is not deleted from under an export that
    // is still running.
    if (s.exporting) {
        s.status = "finish the current export before deleting";
        invalidate(hwnd);
        return;
    }
    // The second button, No, is the default, so pressing Enter by reflex deletes nothing.
    const int answer = show_message_box(hwnd, recording_delete_prompt(s.source_path, s.gif_path), "Quillcast",
                                        MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2);
    VideoEditorState* now = recdone_state_of(hwnd);  // the box's own loop may have closed the window
    if (answer != IDYES || !now) return;
    // From here on only `now` may be used. `s` refers to the state as it was before the message
    // box ran its own message loop, and may no longer exist.
    recdone_stop_playback(*now);
    auto deleted = delete_recording_files(now->source_path, now->gif_path);
    if (!deleted) {
        diag_log("recording could not be deleted: " + deleted.error().error.text());
        now->status = recording_deletion_failure_text(deleted.error());
        invalidate(hwnd);
        return;
    }
    if (!deleted->left_behind.empty()) {
        // The files are gone from their names but not from the disk yet: say so, keep the window.
        now->status = recording_left_behind_text(*deleted);
        invalidate(hwnd);
        return;
    }
    // Reached only when the deletion succeeded with nothing left behind. The state may be gone
    // after this call, so the callers up through on_left_up return without touching it again.
    DestroyWindow(hwnd);
}

void run_row_button(HWND hwnd, VideoEditorState& s, EditorButtonKind kind) {
    switch (kind) {
        case EditorButtonKind::Export:
            // The same button starts and cancels an export. Cancelling only signals the job:
            // `exporting` stays set here, so a further click before the job ends asks for the
            // cancel again.
            if (s.exporting) {
                if (s.export_cancel) s.export_cancel->cancel();
                s.status = "cancelling export \u00b7 original kept";
                diag_log("video export cancel requested");
                invalidate(hwnd);
            } else {
                recdone_start_export(hwnd, s);
            }
            return;
        case EditorButtonKind::Play:
            recdone_toggle_playback(hwnd, s);
            return;
        case EditorButtonKind::ShowInFolder:
            reveal_in_explorer(s.source_path);
            return;
        case EditorButtonKind::Copy:
            copy_original(hwnd, s);
            return;
        case EditorButtonKind::Share:
            // The flag is set before the job starts and is not cleared here, so further clicks are
            // ignored while a share is under way.
            if (s.sharing) return;
            s.sharing = true;
            s.status = "Sharing\u2026";
            invalidate(hwnd);
            s.share_job = start_share_job(hwnd, s.source_path);
            return;
        case EditorButtonKind::Delete:
            delete_recording(hwnd, s);
            return;
    }
}

// ---- Mouse ----

void press_in_panel(HWND hwnd, VideoEditorState& s, int x, int y, bool& handled) {
    // Assumed true so that each early return below consumes the press. Only the last statement can
    // make it false, and on_left_down then goes on to the crop, video and timeline rules.
    handled = true;
    const EditorLayout& l = s.layout;
    for (const ToolChip& chip : l.tool_chips) {
        if (recdone_contains(chip.rect, x, y)) {
            recdone_select_tool(s, chip.tool);
            invalidate(hwnd);
            return;
        }
    }
    if (const LayoutChip* c = hit_chip(l.colour_swatches, x, y)) {
        recdone_stop_playback(s);
        // The choice is kept even with no item selected. With one, the undo snapshot must be
        // pushed before the item changes, or undo would bring back the new colour; the other chips
        // here follow the same order.
        s.colour_index = c->value;
        if (item_selected(s)) {
            recdone_push_undo(s);
            s.items[*s.selected_item].colour = c->value;
            recdone_rebuild_preview(s);
        }
        invalidate(hwnd);
        return;
    }
    // Decides which controls are live: the caption sliders and box chips when true, the shape size
    // chips when false. The rectangles of the other group are then not tested.
    const bool captions = recdone_caption_panel_visible(s);
    if (captions && recdone_contains(l.caption_size_slider, x, y)) {
        recdone_stop_playback(s);
        // One snapshot at the press, before the value changes, covers the whole slider drag, as
        // on_mouse_move pushes none of its own for it. The drag function also runs at once, so a
        // click without movement sets the value.
        if (item_selected(s)) recdone_push_undo(s);
        start_drag(s, EditorDrag::CaptionSize);
        recdone_drag_caption_size(s, x);
        capture(hwnd);
        invalidate(hwnd);
        return;
    }
    // The opacity slider responds only while the caption box is switched on.
    if (captions && s.caption_box && recdone_contains(l.box_opacity_slider, x, y)) {
        recdone_stop_playback(s);
        if (item_selected(s)) recdone_push_undo(s);
        start_drag(s, EditorDrag::BoxOpacity);
        recdone_drag_box_opacity(s, x);
        capture(hwnd);
        invalidate(hwnd);
        return;
    }
    if (captions) {
        if (const LayoutChip* c = hit_chip(l.box_chips, x, y)) {
            recdone_stop_playback(s);
            s.caption_box = c->value != 0;
            if (item_selected(s)) {
                recdone_push_undo(s);
                s.items[*s.selected_item].boxed = s.caption_box;
            }
            recdone_rebuild_preview(s);
            invalidate(hwnd);
            return;
        }
    }
    if (item_selected(s)) {
        if (const LayoutChip* c = hit_chip(l.timing_chips, x, y)) {
            recdone_stop_playback(s);
            recdone_set_item_timing(s, c->value == 1);
            invalidate(hwnd);
            return;
        }
    }
    if (!captions) {
        if (const LayoutChip* c = hit_chip(l.size_chips, x, y)) {
            recdone_stop_playback(s);
            s.size_index = c->value;
            if (item_selected(s)) {
                recdone_push_undo(s);
                // The index is capped at the third entry, so a chip value of 5 would read entry 2
                // instead of running past the table.
                s.items[*s.selected_item].size = OVERLAY_SHAPE_SIZES[std::min<std::uint64_t>(c->value, 2)];
                recdone_rebuild_preview(s);
            }
            invalidate(hwnd);
            return;
        }
    }
    if (recdone_contains(l.undo_button, x, y)) {
        recdone_stop_playback(s);
        recdone_undo(s);
        invalidate(hwnd);
        return;
    }
    if (recdone_contains(l.delete_item_button, x, y)) {
        recdone_stop_playback(s);
        recdone_delete_selection(s);
        invalidate(hwnd);
        return;
    }
    // Elsewhere on the panel nothing happens; off it, the press goes on to the next rules.
    handled = recdone_contains(recdone_properties_panel_rect(s), x, y);
}

// An armed tool wins over whatever lies under the pointer. Step and text are finished by the press
// alone, while the other tools add an item and go on as a drag. Without a tool, item endpoints are
// tried before item bodies, and a press on empty video drops the selection.
void press_on_video(HWND hwnd, VideoEditorState& s, OverlayPoint p) {
    recdone_stop_playback(s);
    s.selected_section.reset();
    s.add_speed_mode = false;
    if (s.tool == OverlayTool::Step) {
        recdone_push_undo(s);
        // The number is worked out from the items already present, before the new one joins them.
        OverlayItem item = recdone_new_item(s, OverlayShape{OverlayShape::Step{p, next_step_number(s.items)}});
        recdone_push_item(s, std::move(item));
        s.panel_open = false;
        recdone_rebuild_preview(s);
    } else if (s.tool == OverlayTool::Text) {
        // Typing starts with empty text anchored at the pressed point. No item is added and no
        // undo snapshot is taken here.
        s.caption_typing = CaptionTyping{CaptionTyping::Mode::New, "", p, 0};
        s.panel_open = false;
        s.selected_item.reset();
        recdone_rebuild_preview(s);
    } else if (s.tool) {
        // The snapshot is taken before the item exists, so one undo removes the whole drawing,
        // however long the drag was.
        recdone_push_undo(s);
        const std::size_t index = recdone_push_item(s, recdone_new_item(s, new_overlay_shape(*s.tool, p)));
        s.panel_open = false;
        start_drag(s, EditorDrag::Drawing);
        s.drag_index = index;
        s.drag_anchor_point = p;
        capture(hwnd);
        recdone_rebuild_preview(s);
    } else if (auto end = recdone_hit_item_endpoint(s, p)) {
        // Dereferencing `selected_item` relies on the endpoint test giving a result only when an
        // item is selected.
        recdone_load_item_properties(s, *s.selected_item);
        start_drag(s, EditorDrag::ItemEndpoint);
        s.drag_end = *end;
        s.drag_index = *s.selected_item;
        capture(hwnd);
    } else if (auto hit = recdone_hit_item(s, p)) {
        s.selected_item = *hit;
        recdone_load_item_properties(s, *hit);
        // No snapshot yet: on_mouse_move takes it at the first real movement, so a click that only
        // selects an item adds no undo step.
        start_drag(s, EditorDrag::MoveItem);
        s.drag_index = *hit;
        s.drag_anchor_point = p;
        capture(hwnd);
    } else {
        s.selected_item.reset();
    }
    invalidate(hwnd);
}

void press_on_timeline(HWND hwnd, VideoEditorState& s, int x, int y) {
    const RECT& tl = s.layout.timeline_rect;
    // The accepted area reaches 8 pixels past each side and 6 above and below, so handles at the
    // very ends can be grabbed. With `tl.left` at 100, a press at 92 counts and one at 91 does
    // not.
    if (s.duration < 1 || x < tl.left - 8 || x >= tl.right + 8 || y < tl.top - 6 || y >= tl.bottom + 6) return;
    // Remembered before the stop, so that on_left_up can restart playback once the timeline drag
    // ends.
    s.resume_after_drag = s.playing;
    recdone_stop_playback(s);
    const int m = scaled_px(10, s.scale);
    if (s.add_speed_mode) {
        // A press in the margin beside the strip, or outside the trimmed part, is moved to the
        // nearest trim limit, so a new section is placed from within the kept range.
        const std::int64_t t = std::clamp(recdone_timeline_time(s, x), s.trim_start, s.trim_end);
        recdone_push_undo(s);
        auto inserted = recdone_insert_section(s, t);
        if (!inserted) {
            // The snapshot has to come before the insertion, so a failed insertion takes it off
            // again. Otherwise the next undo would appear to do nothing.
            s.undo_stack.pop_back();
            s.status = NO_ROOM_TEXT;
            invalidate(hwnd);
            return;
        }
        s.selected_section = *inserted;
        s.add_speed_mode = false;
        s.status = SPEED_MUTED_TEXT;
        // The same press goes on as a stretch: the pressed time stays fixed as the anchor while
        // the pointer sets the section's extent.
        start_drag(s, EditorDrag::SectionStretch);
        s.drag_index = *inserted;
        s.drag_anchor_time = t;
        capture(hwnd);
        invalidate(hwnd);
        return;
    }
    // Speed sections are handled only in this upper band. A press in the band that hits neither an
    // edge nor a section falls through to the trim handles and the playhead.
    if (y <= tl.top + scaled_px(22, s.scale)) {
        if (section_selected(s)) {
            const SpeedSection& sec = s.sections[*s.selected_section];
            // The start edge is tested first and wins when both are in reach. With edges at 200
            // and 206 and a reach of 10, a press at 205 takes the start, although the end is
            // nearer.
            for (std::uint8_t end : {std::uint8_t(0), std::uint8_t(1)}) {
                if (std::abs(x - recdone_timeline_x(s, end ? sec.end : sec.start)) > m) continue;
                recdone_push_undo(s);
                start_drag(s, EditorDrag::SectionEdge);
                s.drag_end = end;
                s.drag_index = *s.selected_section;
                capture(hwnd);
                invalidate(hwnd);
                return;
            }
        }
        // Pressing a section's body selects it and moves the playhead there, but starts no drag.
        if (auto hit = recdone_hit_speed_section(s, x, y)) {
            s.selected_section = *hit;
            s.selected_item.reset();
            s.playhead = recdone_timeline_time(s, x);
            show_and_request(s);
            invalidate(hwnd);
            return;
        }
    }
    s.selected_section.reset();
    // 0 stands for the start and 1 for the end. The same number goes into `drag_end`, which
    // on_mouse_move passes back to the trim drag.
    std::optional<std::uint8_t> handle;
    if (std::abs(x - recdone_timeline_x(s, s.trim_start)) <= m) handle = 0;
    else if (std::abs(x - recdone_timeline_x(s, s.trim_end)) <= m) handle = 1;
    if (handle) {
        start_drag(s, EditorDrag::TrimHandle);
        s.drag_end = *handle;
        recdone_drag_trim_handle(s, *handle, x);
        // Moving a trim limit past the playhead carries the playhead along: a start dragged to
        // 4'000'000 with the playhead at 1'000'000 puts it at 4'000'000.
        s.playhead = std::clamp(s.playhead, s.trim_start, s.trim_end);
        recdone_show_scrub_frame(s);
    } else {
        start_drag(s, EditorDrag::Playhead);
        recdone_scrub_playhead(s, x);
    }
    capture(hwnd);
    invalidate(hwnd);
}

// The first matching rule takes the press, so the order of the tests is the priority. Matte,
// aspect, crop and row buttons are missing here because they act on the release, in on_left_up.
void on_left_down(HWND hwnd, VideoEditorState& s, int x, int y) {
    SetFocus(hwnd);
    // Cleared on each press, so a flag left from an earlier gesture cannot eat this one's release.
    s.swallow_click = false;
    // Typing is committed before any rule runs, so a press anywhere keeps the caption and the
    // rules below see it as finished.
    if (s.caption_typing.active()) recdone_commit_caption(s);
    const EditorLayout& l = s.layout;

    if (section_selected(s)) {
        SpeedSection& sec = s.sections[*s.selected_section];
        if (const LayoutChip* c = hit_chip(l.speed_chips, x, y)) {
            recdone_stop_playback(s);
            // Picking the speed the section already has adds no undo step.
            if (c->value != sec.speed) {
                recdone_push_undo(s);
                s.sections[*s.selected_section].speed = std::uint32_t(c->value);
            }
            s.status = SPEED_MUTED_TEXT;
            invalidate(hwnd);
            return;
        }
        if (recdone_contains(l.remove_section_button, x, y)) {
            recdone_stop_playback(s);
            recdone_push_undo(s);
            s.sections.erase(s.sections.begin() + std::ptrdiff_t(*s.selected_section));
            // After the erase the old index would name the following section, or none, so the
            // selection is dropped with it.
            s.selected_section.reset();
            s.status.reset();
            invalidate(hwnd);
            return;
        }
    } else if (recdone_contains(l.add_speed_button, x, y)) {
        recdone_stop_playback(s);
        // Arms the next press on the timeline to insert a section. Tool, panel and item selection
        // are cleared, so that the next press is not taken for drawing or editing.
        s.add_speed_mode = !s.add_speed_mode;
        s.tool.reset();
        s.panel_open = false;
        s.selected_item.reset();
        if (s.add_speed_mode) s.status = SPEED_HINT_TEXT;
        else s.status.reset();
        invalidate(hwnd);
        return;
    }
    if (recdone_contains(l.padding_slider, x, y)) {
        // The slider follows the pointer from the press on, but the filmstrip is refreshed only
        // once, on release.
        start_drag(s, EditorDrag::Padding);
        recdone_drag_padding(s, x);
        capture(hwnd);
        invalidate(hwnd);
        return;
    }
    if (recdone_contains(l.add_button, x, y)) {
        recdone_stop_playback(s);
        recdone_apply_crop(s);
        s.selected_section.reset();
        s.add_speed_mode = false;
        s.panel_open = !s.panel_open;
        if (!s.panel_open) {
            s.tool.reset();
            recdone_cancel_caption(s);
            recdone_rebuild_preview(s);
        }
        invalidate(hwnd);
        return;
    }
    if (s.panel_open) {
        bool handled = false;
        press_in_panel(hwnd, s, x, y, handled);
        if (handled) return;
    }
    const auto p = recdone_point_to_video(s, x, y);
    if (s.crop_mode && p) {
        recdone_stop_playback(s);
        const auto v = recdone_preview_rect(s);
        // The reach of a crop handle is a share of the frame, while the pointer's reach is in
        // pixels, so it is divided by the preview's size: 10 pixels on a 500 pixel wide preview
        // give 0.02. Each axis has its own value, and the max with 1 avoids dividing by zero.
        float tx = 0.02f, ty = 0.02f;
        if (v) {
            tx = float(scaled_px(10, s.scale)) / float(std::max<LONG>(v->right - v->left, 1));
            ty = float(scaled_px(10, s.scale)) / float(std::max<LONG>(v->bottom - v->top, 1));
        }
        const CropRect& r = s.pending_crop;
        // `crop_drag` holds 2 for resizing by a handle, 1 for moving the rectangle and 0 for
        // drawing a new one. Handles are tested first because their reach overlaps the inside.
        if (auto corner = recdone_hit_crop_handle(r, *p, tx, ty)) {
            s.crop_drag = 2;
            s.crop_drag_handle = *corner;
        } else if (p->x >= r.x && p->x <= r.x + r.w && p->y >= r.y && p->y <= r.y + r.h && !is_whole_frame(r)) {
            // A rectangle covering the whole frame has nowhere to move, so a press inside it draws
            // a new one instead.
            s.crop_drag = 1;
        } else {
            s.crop_drag = 0;
        }
        s.crop_drag_start = *p;
        capture(hwnd);
        invalidate(hwnd);
        return;
    }
    if (p) {
        press_on_video(hwnd, s, *p);
        return;
    }
    press_on_timeline(hwnd, s, x, y);
}

void on_mouse_move(HWND hwnd, VideoEditorState& s, int x, int y) {
    // Tests whether a crop drag exists, not its value: 0, a new rectangle being drawn, is an
    // active drag too.
    if (s.crop_drag) {
        if (!s.crop_mode) return;
        // The point is clamped to the video, so a crop can be pulled right to the edge with the
        // pointer outside. Item drags below instead pause out there.
        const auto p = recdone_clamp_point_to_video(s, x, y);
        if (!p) return;
        CropRect candidate;
        if (*s.crop_drag == 0) {
            candidate = crop_rect_from_drag(s.crop_drag_start, *p);
        } else if (*s.crop_drag == 1) {
            candidate = move_crop_rect(s.pending_crop, {p->x - s.crop_drag_start.x, p->y - s.crop_drag_start.y});
            // The shift applies to the rectangle as already moved, so the start must follow the
            // pointer. With a fixed start at 0, moves to 0.1 and then 0.2 would add up to 0.3
            // instead of 0.2.
            s.crop_drag_start = *p;
        } else {
            auto [r, held] = resize_crop_rect(s.pending_crop, s.crop_drag_handle, *p);
            candidate = r;
            // The resize also answers which handle is held afterwards, and the next move must
            // continue with that one.
            s.crop_drag_handle = held;
        }
        if (candidate == s.pending_crop) return;
        s.pending_crop = candidate;
        invalidate(hwnd);
        return;
    }
    if (s.drag) {
        switch (*s.drag) {
            case EditorDrag::TrimHandle:
                recdone_drag_trim_handle(s, s.drag_end, x);
                s.playhead = std::clamp(s.playhead, s.trim_start, s.trim_end);
                recdone_show_scrub_frame(s);
                break;
            case EditorDrag::SectionEdge:
                recdone_drag_section_edge(s, s.drag_index, s.drag_end, x);
                break;
            case EditorDrag::SectionStretch:
                recdone_stretch_section(s, s.drag_index, s.drag_anchor_time, x);
                break;
            case EditorDrag::Playhead:
                recdone_scrub_playhead(s, x);
                break;
            case EditorDrag::Padding:
                recdone_drag_padding(s, x);
                break;
            case EditorDrag::CaptionSize:
                recdone_drag_caption_size(s, x);
                break;
            case EditorDrag::BoxOpacity:
                recdone_drag_box_opacity(s, x);
                break;
            case EditorDrag::Drawing:
            case EditorDrag::MoveItem:
            case EditorDrag::ItemEndpoint: {
                const auto p = recdone_point_to_video(s, x, y);
                // Keys still work while the button is held, so a delete or undo can change the
                // list during the drag; the index is checked again on each move.
                if (!p || s.drag_index >= s.items.size()) break;  // outside the video the item stays
                OverlayItem& item = s.items[s.drag_index];
                if (*s.drag == EditorDrag::Drawing) {
                    recdone_extend_drawn_item(item.shape, s.drag_anchor_point, *p);
                } else if (*s.drag == EditorDrag::MoveItem) {
                    const float dx = p->x - s.drag_anchor_point.x, dy = p->y - s.drag_anchor_point.y;
                    constexpr float kTiny = 1.0f / 8388608.0f;
                    // Windows can send mouse moves without any movement. The threshold, 2 to the
                    // power of -23, keeps those from adding an undo step, and the flag limits the
                    // whole drag to one.
                    if (!s.drag_undo_taken && (std::fabs(dx) > kTiny || std::fabs(dy) > kTiny)) {
                        recdone_push_undo(s);
                        s.drag_undo_taken = true;
                    }
                    const FrameSize out = recdone_cropped_size(s);
                    move_overlay_item(s.items[s.drag_index], dx, dy,
                                      OverlayFrame{recdone_shown_crop(s), out.width, out.height});
                    // The anchor advances because each shift is added to the item's current place.
                    // Drawing, in contrast, keeps its anchor and works from the first pressed
                    // point each time.
                    s.drag_anchor_point = *p;
                } else {
                    if (!s.drag_undo_taken) recdone_push_undo(s);
                    move_item_endpoint(s.items[s.drag_index].shape, s.drag_end, *p);
                    s.drag_undo_taken = true;
                }
                recdone_rebuild_preview(s);
                break;
            }
        }
        invalidate(hwnd);
        return;
    }
    const auto hit = recdone_hit_button(s.layout.buttons, x, y);
    // -1 means no button is under the pointer. The window is repainted only when the hovered
    // button changes, not on each mouse move.
    const int hovered = hit ? int(*hit) : -1;
    if (hovered != s.hovered_button) {
        s.hovered_button = hovered;
        invalidate(hwnd);
    }
}

void on_left_up(HWND hwnd, VideoEditorState& s, int x, int y) {
    if (s.crop_drag) {
        // Reset before the capture is released, because ReleaseCapture sends WM_CAPTURECHANGED at
        // once and its handler would otherwise find the drag still active.
        s.crop_drag.reset();
        ReleaseCapture();
        invalidate(hwnd);
        return;
    }
    if (s.swallow_click) {
        s.swallow_click = false;
        invalidate(hwnd);
        return;
    }
    if (s.drag) {
        // Copied out before the reset, since the kind of drag still decides the clean-up. A
        // release that ends a drag returns below, so it never also clicks a control under the
        // pointer.
        const EditorDrag ended = *s.drag;
        s.drag.reset();
        ReleaseCapture();
        switch (ended) {
            case EditorDrag::TrimHandle:
            case EditorDrag::SectionEdge:
            case EditorDrag::SectionStretch:
            case EditorDrag::Playhead:
                recdone_request_scrub_frame(s);
                if (s.resume_after_drag) {
                    s.resume_after_drag = false;
                    recdone_start_playback(hwnd, s);
                }
                break;
            case EditorDrag::Drawing:
                // A click with a drawing tool, without a real drag, would leave a barely visible
                // mark, so it is removed again and the selection that might point at it is
                // dropped.
                if (s.drag_index < s.items.size() && recdone_item_too_small(s.items[s.drag_index].shape)) {
                    s.items.erase(s.items.begin() + std::ptrdiff_t(s.drag_index));
                    s.selected_item.reset();
                }
                break;
            case EditorDrag::Padding:
                recdone_refresh_filmstrip(s);
                break;
            default:
                break;
        }
        // Depends on the declaration order of EditorDrag: kinds from Padding onwards rebuild the
        // preview. A new or moved enumerator has to land on the right side of Padding.
        if (ended >= EditorDrag::Padding) recdone_rebuild_preview(s);
        invalidate(hwnd);
        return;
    }
    const EditorLayout& l = s.layout;
    if (const LayoutChip* c = hit_chip(l.matte_swatches, x, y)) {
        // Choosing the current matte again rebuilds nothing and leaves the status text, but the
        // click still counts as handled.
        if (c->value != s.matte_index) {
            s.matte_index = c->value;
            recdone_refresh_filmstrip(s);
            recdone_rebuild_preview(s);
            s.status.reset();
            invalidate(hwnd);
        }
        return;
    }
    if (recdone_contains(l.crop_button, x, y)) {
        // A second click on the button applies the crop; Esc in on_key is the way to drop it.
        if (s.crop_mode) recdone_apply_crop(s);
        else recdone_enter_crop_mode(s);
        s.status.reset();
        invalidate(hwnd);
        return;
    }
    if (const LayoutChip* c = hit_chip(l.aspect_chips, x, y)) {
        if (c->value != s.aspect_index) {
            s.aspect_index = c->value;
            recdone_refresh_filmstrip(s);
            recdone_rebuild_preview(s);
            s.status.reset();
            invalidate(hwnd);
        }
        return;
    }
    if (auto button = recdone_hit_button(l.buttons, x, y)) {
        // A pending crop is applied before the button acts, so an export or playback started here
        // does not run with the crop still undecided.
        recdone_apply_crop(s);
        run_row_button(hwnd, s, l.buttons[*button].kind);
    }
}

void on_double_click(HWND hwnd, VideoEditorState& s, int x, int y) {
    SetFocus(hwnd);
    // Windows sends the double click in place of the second button press, so on_left_down does not
    // run for it; focus and any leftover drag are dealt with here.
    s.drag.reset();
    ReleaseCapture();
    const auto p = recdone_point_to_video(s, x, y);
    if (!p) return;
    const auto hit = recdone_hit_item(s, *p);
    if (!hit || !s.items[*hit].is_caption()) return;
    const OverlayItem& item = s.items[*hit];
    // std::get throws for another kind of shape, so this line relies on the is_caption check
    // above.
    const auto& text = std::get<OverlayShape::Text>(item.shape.geometry);
    // The item's look is copied into the panel's settings so that editing starts from it. Colours
    // above 3 are shown as 3: an item with colour 7 loads as 3.
    s.colour_index = std::min<std::uint64_t>(item.colour, 3);
    s.caption_size = item.size;
    s.caption_box = item.boxed;
    s.caption_box_opacity = item.box_opacity;
    s.selected_item = *hit;
    // Editing mode carries the item's index along with its text and anchor, which ties the typing
    // to the existing item instead of a new one.
    s.caption_typing = CaptionTyping{CaptionTyping::Mode::Editing, text.text, text.anchor, *hit};
    recdone_rebuild_preview(s);
    invalidate(hwnd);
}

void on_right_down(HWND hwnd, VideoEditorState& s, int x, int y) {
    if (s.crop_mode) return;
    SetFocus(hwnd);
    // Done before the hit test, so the index found below refers to the list as it stands after the
    // commit. Unlike in on_left_down, it is called even when no caption is being typed.
    recdone_commit_caption(s);
    const auto p = recdone_point_to_video(s, x, y);
    if (!p) return;
    const auto hit = recdone_hit_item(s, *p);
    if (!hit) return;
    recdone_stop_playback(s);
    s.selected_item = *hit;
    recdone_load_item_properties(s, *hit);
    // With no tool armed, the next press on the video selects or moves items instead of drawing,
    // while the open panel shows the properties of the clicked item.
    s.tool.reset();
    s.panel_open = true;
    s.status.reset();
    recdone_rebuild_preview(s);
    invalidate(hwnd);
}

}  // namespace

// An empty result means the message was not handled here and is left to the caller. Esc and the
// Delete button can destroy the window, so the caller must not rely on `s` after such a message.
std::optional<LRESULT> recdone_handle_input(HWND hwnd, VideoEditorState& s, UINT msg, WPARAM wparam, LPARAM lparam) {
    // These macros keep the sign, which matters during a captured drag: a pointer 5 pixels left of
    // the window gives -5, where LOWORD would give 65531. The values mean something only for the
    // mouse messages.
    const int x = GET_X_LPARAM(lparam), y = GET_Y_LPARAM(lparam);
    switch (msg) {
        case WM_KEYDOWN:
            on_key(hwnd, s, wparam);
            return 0;
        case WM_UNICHAR:
            // Windows' probe for WM_UNICHAR support: answering 1 tells the sender that it may send
            // whole code points this way.
            if (wparam == UNICODE_NOCHAR) return 1;
            on_char(hwnd, s, std::uint32_t(wparam));
            return 0;
        case WM_CHAR: {
            // An emoji comes as two surrogate halves, joined here; a half alone is refused.
            const JoinedChars joined = join_char_unit(s.pending_high_surrogate, wchar_t(wparam));
            // Each completed code point is typed separately. For U+1F600 the units D83D and DE00
            // arrive in two messages, and the caption receives the single value 0x1F600.
            for (int i = 0; i < joined.count; ++i) on_char(hwnd, s, std::uint32_t(joined.chars[i]));
            return 0;
        }
        case WM_MOUSEMOVE:
            on_mouse_move(hwnd, s, x, y);
            return 0;
        case WM_LBUTTONDOWN:
            on_left_down(hwnd, s, x, y);
            return 0;
        case WM_LBUTTONUP:
            on_left_up(hwnd, s, x, y);
            return 0;
        case WM_LBUTTONDBLCLK:
            on_double_click(hwnd, s, x, y);
            return 0;
        case WM_RBUTTONDOWN:
            on_right_down(hwnd, s, x, y);
            return 0;
        case WM_CAPTURECHANGED:
            // When another window takes the mouse, no release will come, so the crop drag ends
            // here. The pending rectangle keeps the shape it had at the last move.
            if (s.crop_drag) {
                s.crop_drag.reset();
                s.swallow_click = false;
                invalidate(hwnd);
            }
            return 0;
        default:
            return std::nullopt;
    }
}

}  // namespace qc
