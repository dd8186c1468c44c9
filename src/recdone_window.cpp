// The video editor window: opening, its messages, sizing, results from its workers,
// the close protocol and destruction.
#include "recdone.h"

#include "clipboard.h"
#include "completion.h"
#include "console.h"
#include "diag.h"
#include "icon.h"
#include "media_backend.h"
#include "modal_loop.h"
#include "mp4_fragments.h"
#include "open_work.h"
#include "partial.h"
#include "record_worker.h"
#include "text.h"
#include "video_results.h"

#include <shellscalingapi.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

namespace qc {

namespace {

// Edits made since the last export (or since opening, when nothing was exported).
bool has_unexported_edits(const VideoEditorState& s) { return recdone_edit_mark(s) != s.exported_edit; }

constexpr DWORD WINDOW_STYLE = WS_VISIBLE | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MAXIMIZEBOX;
constexpr DWORD WINDOW_EX_STYLE = WS_EX_APPWINDOW;

std::string file_name_text(const fs::path& p) { return to_utf8(p.filename().wstring()); }

std::optional<std::uint64_t> size_of(const fs::path& p) {
    auto size = query_file_size(p);
    if (!size) return std::nullopt;
    return *size;
}

// ---- Messages ----

void on_size(HWND hwnd, VideoEditorState& s, int width, int height) {
    if (width == 0 || height == 0) return;
    if (auto grown = recdone_grown_client_size(s.scale, width, height)) {
        const float dpi_scale = monitor_dpi_scale(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST));
        const SIZE outer = outer_window_size(grown->cx, grown->cy, WINDOW_STYLE, WINDOW_EX_STYLE, dpi_scale);
        (void)set_window_size(hwnd, outer.cx, outer.cy);  // the layout waits for the WM_SIZE that follows
        return;
    }
    s.client_width = width;
    s.client_height = height;
    recdone_apply_layout(s);
    InvalidateRect(hwnd, nullptr, TRUE);
}

// Moved to a monitor of another DPI: the layout and its fonts at the new scale, the window
// on the rectangle Windows suggests.
void on_dpi_changed(HWND hwnd, VideoEditorState& s, WPARAM wparam, LPARAM lparam) {
    s.scale = dpi_change_scale(wparam);
    s.fonts = create_editor_fonts(s.scale);
    follow_dpi_change(hwnd, lparam);
    // The size may not have changed; the scale has.
    recdone_apply_layout(s);
    InvalidateRect(hwnd, nullptr, TRUE);
}

void on_min_max_info(HWND hwnd, MINMAXINFO* info) {
    const float d = std::max(window_dpi_scale(hwnd), 1.0f);
    const SIZE outer = outer_window_size(rounded_length(760, d), rounded_length(620, d), WINDOW_STYLE, WINDOW_EX_STYLE, d);
    info->ptMinTrackSize.x = outer.cx;
    info->ptMinTrackSize.y = outer.cy;
}

void on_paint(HWND hwnd, const VideoEditorState& s) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    if (dc) {
        MemoryCanvas canvas(dc, s.client_width, s.client_height);
        recdone_paint(canvas.dc(), s);
        canvas.blit();
    }
    EndPaint(hwnd, &ps);
}

void on_share_done(HWND hwnd, VideoEditorState& s, LPARAM lparam) {
    auto result = completion_take_result(static_cast<std::uint64_t>(lparam), hwnd);
    if (!result) return;
    if (!s.sharing || !s.share_job || *s.share_job != result->job_id) return;
    s.share_job.reset();
    s.sharing = false;
    std::string text;
    if (result->link) {
        shell_open(*result->link);
        if (auto copied = copy_text_to_clipboard(*result->link); copied) {
            text = "link copied to clipboard";
        } else {
            diag_log_failure("share link clipboard copy failed", copied.error());
            write_stderr_line("share link clipboard copy failed: " + copied.error().text());
            text = fill("shared, but the link could not be copied: {}", *result->link);
        }
    } else {
        diag_log_failure("video share failed", result->link.error());
        text = fill("could not share: {}", result->link.error().text());
    }
    if (!s.exporting) s.status = std::move(text);
    invalidate(hwnd);
}

void on_export_progress(HWND hwnd, VideoEditorState& s, WPARAM percent, LPARAM export_id) {
    if (!s.exporting || s.export_job != static_cast<std::uint64_t>(export_id)) return;
    s.status = fill("exporting full resolution \u00b7 {}%", static_cast<std::uint64_t>(percent));
    invalidate(hwnd);
}

void on_export_stalled(HWND hwnd, VideoEditorState& s, LPARAM export_id) {
    if (!s.exporting || s.export_job != static_cast<std::uint64_t>(export_id)) return;
    s.export_stalled = true;
    s.status = "export stopped responding \u00b7 cancelling safely \u00b7 original kept";
    invalidate(hwnd);
}

void on_export_done(HWND hwnd, VideoEditorState& s, LPARAM lparam) {
    auto result = take_export_result(lparam, hwnd);
    if (!result || s.export_job != result->export_id) return;
    if (s.close_prompt_job == result->export_id) {
        s.close_prompt_outdated = true;
        dismiss_message_boxes_of(hwnd);
    }
    s.exporting = false;
    s.export_job.reset();
    s.export_cancel.reset();
    s.export_stalled = false;
    const std::optional<VideoEditMark> exported = std::exchange(s.exporting_edit, std::nullopt);
    if (!result->error) {
        diag_log("video export complete");
        if (exported) s.exported_edit = *exported;
        const std::string name = file_name_text(result->output);
        if (auto copied = copy_file_to_clipboard(result->output); copied) {
            s.status = fill("saved {} \u00b7 edit on clipboard", name);
        } else {
            diag_log_failure("video export clipboard copy failed", copied.error());
            write_stderr_line("video export clipboard copy failed: " + copied.error().text());
            s.status = fill("saved {} \u00b7 clipboard unavailable", name);
        }
        s.last_export = result->output;
    } else if (result->error->category == ErrorCategory::Cancelled) {
        diag_log("video export cancelled");
        s.status = "export cancelled \u00b7 original kept";
    } else {
        diag_log_failure("video export failed", *result->error);
        // The disk's own words name no place: the user is told which folder needs room.
        s.status = is_disk_full_error(*result->error)
                       ? fill("export failed: the disk holding {} is full; free some space there and export again",
                              path_utf8(result->output.parent_path()))
                       : fill("export failed: {}", result->error->text());
    }
    const bool close = std::exchange(s.close_after_cleanup, false);
    invalidate(hwnd);
    if (close) DestroyWindow(hwnd);
}

void on_playback_frame(HWND hwnd, VideoEditorState& s) {
    std::optional<PlaybackFrame> frame;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(s.playback_slot->mutex);
        s.playback_slot->pending = false;
        frame = std::exchange(s.playback_slot->frame, std::nullopt);
        generation = s.playback_slot->frame_generation;
    }
    if (!frame || !s.playing || generation != s.playback_generation) return;
    s.playhead = std::clamp(frame->position, s.trim_start, s.trim_end);
    s.preview_frame = FrameImage{std::move(frame->bytes), frame->width, frame->height};
    recdone_rebuild_preview(s);
    invalidate(hwnd);
}

void on_playback_done(HWND hwnd, VideoEditorState& s) {
    std::optional<std::optional<std::string>> end;
    std::uint64_t generation = 0;
    bool cancelled = false;
    {
        std::lock_guard lock(s.playback_slot->mutex);
        end = std::exchange(s.playback_slot->end, std::nullopt);
        generation = s.playback_slot->result_generation;
        cancelled = s.playback_slot->cancelled;
    }
    if (!end || generation != s.playback_generation) return;
    s.playing = false;
    s.playback_cancel.reset();
    if (!cancelled) {
        if (*end) {
            s.status = fill("playback failed: {}", **end);
        } else {
            s.playhead = s.trim_end;
            recdone_decode_playhead_frame(s);
            s.status.reset();
        }
    }
    invalidate(hwnd);
}

void on_filmstrip_ready(HWND hwnd, VideoEditorState& s, LPARAM lparam) {
    auto result = take_filmstrip_result(lparam, hwnd);
    if (!result) return;
    if (!result->filmstrip.empty()) {
        s.filmstrip = std::move(result->filmstrip);
        recdone_refresh_filmstrip(s);
    }
    if (!result->scrub_cache.empty()) {
        s.scrub_cache = std::move(result->scrub_cache);
        if (!s.drag && !s.playing) recdone_show_scrub_frame(s);
    }
    invalidate(hwnd);
}

void on_scrub_frame(HWND hwnd, VideoEditorState& s, LPARAM lparam) {
    auto frame = take_scrub_frame(lparam, hwnd);
    if (!frame || s.playing || frame->request_id != s.scrub_request_id) return;
    s.preview_frame = FrameImage{std::move(frame->bytes), frame->width, frame->height};
    recdone_note_frames_out_of_place(s, frame->out_of_place);
    recdone_rebuild_preview(s);
    invalidate(hwnd);
}

// The close itself, once unexported edits are let go: it asks only about a running export.
void on_close(HWND hwnd, VideoEditorState& s) {
    if (!s.exporting) {
        recdone_stop_playback(s);
        DestroyWindow(hwnd);
        return;
    }
    // While a prompt asks, the box's own loop delivers the export's end: the prompt is
    // then closed and the editor closes as it would with no export running.
    s.close_prompt_job = s.export_job;
    s.close_prompt_outdated = false;
    // No is the default, as on every question that can lose work: a held Enter keeps the export.
    auto ask = [&](std::string_view text) -> std::optional<int> {
        const int answer = show_message_box(hwnd, text, "Quillcast", MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2);
        VideoEditorState* now = recdone_state_of(hwnd);
        if (!now) return std::nullopt;
        now->close_prompt_job.reset();
        if (std::exchange(now->close_prompt_outdated, false)) {
            recdone_stop_playback(*now);
            DestroyWindow(hwnd);
            return std::nullopt;
        }
        return answer;
    };
    if (s.export_stalled) {
        const std::optional<int> answer =
            ask("The export stopped responding and cancellation was requested.\n\n"
                "Close the editor now? Your original is safe, and the incomplete export will be removed after restart.");
        if (answer != IDYES) return;
        VideoEditorState* now = recdone_state_of(hwnd);
        if (now && now->export_cancel) now->export_cancel->cancel();
        DestroyWindow(hwnd);
        return;
    }
    const std::optional<std::uint64_t> job = s.export_job;
    const std::optional<int> answer =
        ask("An export is still running.\n\nCancel it and close the editor after cleanup finishes?");
    if (answer != IDYES) return;
    // The box's own loop may have delivered the export's end meanwhile.
    VideoEditorState* now = recdone_state_of(hwnd);
    if (now && now->exporting && now->export_job == job) {
        if (now->export_cancel) now->export_cancel->cancel();
        now->close_after_cleanup = true;
        now->status = "cancelling export \u00b7 closing after cleanup";
        invalidate(hwnd);
        return;
    }
    if (now) recdone_stop_playback(*now);
    DestroyWindow(hwnd);
}

// Every close (the close box, Alt+F4, Esc with nothing else to clear, a quit's WM_CLOSE):
// edits that were not exported are never dropped without the user's word, asked once with No
// as the default as the screenshot editor asks, and a question already open stands. The same
// notion of unexported edits goes to the process's list of open work.
void on_close_asking(HWND hwnd, VideoEditorState& s) {
    if (s.exporting || !has_unexported_edits(s)) {
        on_close(hwnd, s);
        return;
    }
    if (s.unexported_question_open) return;
    s.unexported_question_open = true;
    recdone_stop_playback(s);
    const int answer = show_message_box(hwnd, UNEXPORTED_EDITS_QUESTION, "Quillcast",
                                        MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2 | MB_SETFOREGROUND);
    VideoEditorState* now = recdone_state_of(hwnd);
    if (!now) return;
    now->unexported_question_open = false;
    if (answer != IDYES) {
        diag_log("video editor kept open: its edits were not exported");
        return;
    }
    on_close(hwnd, *now);
}

// The frames the file holds, counted from its own index; what the recording says when the
// file cannot be read that way. A length times the nominal rate is neither: frames that
// stood longer or were written closer together make them differ.
std::uint32_t recording_frames(const FinishedRecording& recording) {
    const auto layout = read_fragment_layout(recording.path);
    if (!layout || layout->video_samples == 0) return recording.frames;
    return std::uint32_t(std::min<std::uint64_t>(layout->video_samples, 0xFFFFFFFFu));
}

// Whether a quit of the resident leaves this editor's export running: asked as a close
// asks; an export already being cancelled lets the quit go on.
bool quit_keeps_export(HWND hwnd, VideoEditorState& s) {
    if (!s.exporting || s.close_after_cleanup) return false;
    on_close(hwnd, s);
    const VideoEditorState* now = recdone_state_of(hwnd);
    return now && now->exporting && !now->close_after_cleanup;
}

// Tells the process's list of open work what the editor holds (after every message).
void note_video_work(HWND hwnd, VideoEditorState& s) {
    if (s.exporting && !s.exporting_edit) s.exporting_edit = recdone_edit_mark(s);
    if (s.exporting) note_open_work(hwnd, WorkKind::Export, "a running video export");
    else clear_open_work(hwnd, WorkKind::Export);
    if (has_unexported_edits(s)) note_open_work(hwnd, WorkKind::VideoEdits, "video edits that were not exported");
    else clear_open_work(hwnd, WorkKind::VideoEdits);
}

// How long the end of the session waits for a cancelled export to remove its file: within
// the five seconds Windows gives before it calls the program hung.
constexpr std::chrono::milliseconds EXPORT_CUT_OFF_WAIT{3000};

// Whether the export's end has reached the window within `limit` (left queued).
bool export_end_arrives(HWND hwnd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    MSG m;
    while (!PeekMessageW(&m, hwnd, WM_APP_EXPORT_DONE, WM_APP_EXPORT_DONE, PM_NOREMOVE)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, DWORD(std::min<long long>(left.count(), 50)), QS_POSTMESSAGE);
    }
    return true;
}

// The session ends for good: a running export is cut off (its own clean-up removes its
// unfinished file; the recording is never touched) and edits that were not exported are
// named in the log, since the end leaves no time to export them.
void on_session_end(HWND hwnd, VideoEditorState& s) {
    recdone_stop_playback(s);
    const std::string recording = file_name_text(s.source_path);
    if (s.exporting && s.export_cancel) {
        s.export_cancel->cancel();
        say_at_session_end(export_end_arrives(hwnd, EXPORT_CUT_OFF_WAIT)
                     ? fill("session end: the export was cut off and its unfinished file removed; the recording {} "
                            "is untouched", recording)
                     : fill("session end: the export was cut off; its unfinished file is removed at the next start; "
                            "the recording {} is untouched", recording));
    }
    if (has_unexported_edits(s))
        say_at_session_end(
            fill("session end: the video edits of {} were not exported; the recording itself is kept", recording));
}

void on_nc_destroy(HWND hwnd, VideoEditorState& s) {
    forget_open_work(hwnd);
    completion_forget_owner(hwnd);
    recdone_forget_window(hwnd);
    if (s.last_export && is_file(*s.last_export)) reveal_in_explorer(*s.last_export);
    if (s.export_cancel) s.export_cancel->cancel();
    if (s.playback_cancel) s.playback_cancel->cancel();
    s.decoders_cancel.cancel();
    // The window deletes the state after this; that closes the scrub decoder's channel, which ends its thread.
}

LRESULT route_recdone_message(HWND hwnd, VideoEditorState& s, UINT msg, WPARAM wparam, LPARAM lparam) {
    switch (msg) {
        case WM_QUERYENDSESSION:
            return answer_session_end_query(hwnd, lparam);
        case WM_ENDSESSION:
            if (wparam && first_session_end(hwnd)) on_session_end(hwnd, s);
            return 0;
        case WM_ERASEBKGND:
            return 1;
        case WM_CLOSE:
            on_close_asking(hwnd, s);
            return 0;
        case WM_SYSCOMMAND:
            if ((wparam & 0xFFF0) != SC_CLOSE) break;
            on_close_asking(hwnd, s);
            return 0;
        case WM_APP_QUIT_QUERY:
            return quit_keeps_export(hwnd, s) ? 1 : 0;
        case WM_NCDESTROY:
            on_nc_destroy(hwnd, s);
            return 0;
        case WM_APP_EXPORT_DONE:
            on_export_done(hwnd, s, lparam);
            return 0;
        case WM_APP_FILMSTRIP_READY:
            on_filmstrip_ready(hwnd, s, lparam);
            return 0;
        case WM_APP_SCRUB_FRAME:
            on_scrub_frame(hwnd, s, lparam);
            return 0;
        case WM_APP_SHARE_DONE:
            on_share_done(hwnd, s, lparam);
            return 0;
        case WM_SIZE:
            on_size(hwnd, s, LOWORD(lparam), HIWORD(lparam));
            return 0;
        case WM_DPICHANGED:
            on_dpi_changed(hwnd, s, wparam, lparam);
            return 0;
        case WM_PAINT:
            on_paint(hwnd, s);
            return 0;
        case WM_CONTEXTMENU:
        case WM_RBUTTONUP:
            return 0;
        case WM_APP_EXPORT_PROGRESS:
            on_export_progress(hwnd, s, wparam, lparam);
            return 0;
        case WM_APP_EXPORT_STALLED:
            on_export_stalled(hwnd, s, lparam);
            return 0;
        case WM_APP_PLAYBACK_FRAME:
            on_playback_frame(hwnd, s);
            return 0;
        case WM_APP_PLAYBACK_DONE:
            on_playback_done(hwnd, s);
            return 0;
        default:
            break;
    }
    if (auto handled = recdone_handle_input(hwnd, s, msg, wparam, lparam)) return *handled;
    return DefWindowProcW(hwnd, msg, wparam, lparam);
}

LRESULT recdone_message(HWND hwnd, VideoEditorState& s, UINT msg, WPARAM wparam, LPARAM lparam) {
    const LRESULT result = route_recdone_message(hwnd, s, msg, wparam, lparam);
    // A window destroyed by its own handler holds nothing any more.
    if (msg != WM_NCDESTROY && IsWindow(hwnd)) note_video_work(hwnd, s);
    return result;
}

// The source's frame size as its own video stream declares it, read without a decoder (a frame
// too large may have none); none when it cannot be read, and the decode that follows says why.
std::optional<SIZE> native_frame_size(const fs::path& path) {
    auto reader = open_media_source_reader(path, nullptr);
    if (!reader || !*reader) return std::nullopt;
    ComPtr<IMFMediaType> native;
    if (FAILED((*reader)->GetNativeMediaType(DWORD(MF_SOURCE_READER_FIRST_VIDEO_STREAM), 0, native.put())) || !native)
        return std::nullopt;
    UINT32 width = 0, height = 0;
    if (FAILED(MFGetAttributeSize(native.get(), MF_MT_FRAME_SIZE, &width, &height))) return std::nullopt;
    return SIZE{LONG(width), LONG(height)};
}

}  // namespace

std::optional<std::string> recdone_source_too_large(std::uint32_t width, std::uint32_t height) {
    if (std::uint64_t(width) * height <= RECDONE_MAX_SOURCE_PIXELS) return std::nullopt;
    const std::uint64_t tenths = RECDONE_MAX_SOURCE_PIXELS / 100'000;
    return fill("the video is {}x{}, larger than the video editor opens (up to {}.{} million pixels a frame, "
                "as a 5K screen's recording)",
                width, height, tenths / 10, tenths % 10);
}

Status recdone_check_source_size(const fs::path& path) {
    start_media_foundation();
    const auto size = native_frame_size(path);
    if (!size) return {};
    if (auto refusal = recdone_source_too_large(std::uint32_t(size->cx), std::uint32_t(size->cy)))
        return fail(std::move(*refusal));
    return {};
}

std::string recdone_info_line(std::uint64_t duration_secs, std::uint32_t frames, std::optional<std::uint64_t> bytes,
                              GifShown gif) {
    auto two = [](std::uint64_t v) { return v < 10 ? "0" + std::to_string(v) : std::to_string(v); };
    std::string size;
    if (bytes && *bytes < 1'048'576) {
        // A short clip is tens of kilobytes: "0.0 MB" would read as an empty file.
        size = fill("{} KB", (*bytes + 1023) / 1024);
    } else {
        const double mib = bytes ? double(*bytes) / 1'048'576.0 : 0.0;
        const long long tenths = std::llround(mib * 10.0);
        size = fill("{}.{} MB", tenths / 10, tenths % 10);
    }
    std::string line = fill("{}:{}   \u00b7   {} frames   \u00b7   {}", two(duration_secs / 60),
                            two(duration_secs % 60), frames, size);
    if (gif == GifShown::Whole) line += "   \u00b7   + GIF";
    if (gif == GifShown::FirstPart)
        line += fill("   \u00b7   + GIF of the first {} s", GIF_MAX_DURATION / TICKS_PER_SECOND);
    return line;
}

SIZE recdone_opening_client_size(float scale, int work_width, int work_height) noexcept {
    auto side = [scale](int work, float floor) {
        const int wanted = std::max(int(std::trunc(0.85 * double(work))), scaled_px(floor, scale));
        return std::min(wanted, work - scaled_px(40, scale));
    };
    return SIZE{side(work_width, 760), side(work_height, 560)};
}

std::optional<SIZE> recdone_grown_client_size(float scale, int width, int height) noexcept {
    const int min_w = rounded_length(760, scale), min_h = rounded_length(620, scale);
    if (width >= min_w && height >= min_h) return std::nullopt;
    return SIZE{std::max(width, min_w), std::max(height, min_h)};
}

Status set_window_size(HWND hwnd, int width, int height) {
    if (!SetWindowPos(hwnd, nullptr, 0, 0, width, height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE))
        return fail_last("resize window");
    return {};
}

VideoEditorState* recdone_state_of(HWND hwnd) noexcept {
    if (!is_window_of_class(hwnd, RECDONE_WINDOW_CLASS)) return nullptr;
    return window_state<VideoEditorState>(hwnd);
}

Status open_video_editor(const FinishedRecording& recording) {
    if (recording.path.has_parent_path()) {
        recover_stale_recordings_in_background(recording.path.parent_path());
        (void)remove_stale_deletions(recording.path.parent_path());
    }

    POINT cursor{};
    GetCursorPos(&cursor);
    const HMONITOR monitor = MonitorFromPoint(cursor, MONITOR_DEFAULTTONEAREST);
    const float scale = monitor_dpi_scale(monitor);
    const RECT work = work_area_near(cursor);
    const SIZE client = recdone_opening_client_size(scale, work.right - work.left, work.bottom - work.top);

    const EditorLayout first_layout = recdone_layout(scale, client.cx, client.cy, MATTE_STYLE_COUNT);
    const RECT& pa = first_layout.preview_area;
    const std::uint32_t box_w = std::uint32_t(std::max<LONG>(pa.right - pa.left, 2));
    const std::uint32_t box_h = std::uint32_t(std::max<LONG>(pa.bottom - pa.top, 2));

    // The frame's size is read before any frame is decoded: a source too large is told at once.
    QC_CHECK(recdone_check_source_size(recording.path));
    FirstFrame first =
        QC_TRY(with_context(decode_first_frame(recording.path, box_w, box_h), "open the finished recording in the editor"));
    if (first.duration < 1) return fail("the finished recording has no decodable video frames");

    auto state = std::make_unique<VideoEditorState>();
    VideoEditorState& s = *state;
    s.source_path = recording.path;
    s.gif_path = recording.gif_path;
    s.duration = first.duration;
    s.source_width = first.source_width;
    s.source_height = first.source_height;
    s.scale = scale;
    s.client_width = client.cx;
    s.client_height = client.cy;
    FrameImage first_frame{std::move(first.bytes), first.width, first.height};
    auto rgba = QC_TRY(bgra_bytes_to_rgba(first_frame.bytes, first_frame.width, first_frame.height));
    s.matte_styles = build_matte_styles(rgba);
    s.scrub_cache.push_back(first_frame);
    s.preview_frame = std::move(first_frame);
    s.styled_thumbnails = style_filmstrip_thumbnails(s.source_width, s.source_height, {}, s.matte_styles[0],
                                                     video_compose_params(0, DEFAULT_MATTE_PADDING), CropRect{});
    // The header's time follows the file, in whole seconds as the trim times are shown.
    s.info_line = recdone_info_line(std::uint64_t(first.duration / 10'000'000), recording_frames(recording),
                                    size_of(recording.path),
                                    !recording.gif_path           ? GifShown::None
                                    : first.duration > GIF_MAX_DURATION ? GifShown::FirstPart
                                                                        : GifShown::Whole);
    s.content_width = s.source_width;
    s.content_height = s.source_height;
    s.trim_end = s.duration;
    s.exported_edit = recdone_edit_mark(s);
    s.fonts = create_editor_fonts(scale);  // the layout measures its texts in them
    recdone_apply_layout(s);
    s.palette = current_palette();
    s.status = recording.notice;
    recdone_rebuild_preview(s);

    const HINSTANCE instance = QC_TRY(register_window_class(RECDONE_CLASS_NAME, recdone_wnd_proc,
                                                            CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS, IDC_ARROW,
                                                            load_app_icon()));
    const SIZE outer = outer_window_size(client.cx, client.cy, WINDOW_STYLE, WINDOW_EX_STYLE, scale);
    const POINT at = centre_in(work, client);
    HWND hwnd = create_owned_window(std::move(state), WindowParams{.ex_style = WINDOW_EX_STYLE,
                                                                 .class_name = RECDONE_CLASS_NAME,
                                                                 .title = RECDONE_TITLE,
                                                                 .style = WINDOW_STYLE,
                                                                 .x = at.x,
                                                                 .y = at.y,
                                                                 .width = outer.cx,
                                                                 .height = outer.cy,
                                                                 .instance = instance});
    if (!hwnd) return fail_last("create video editor window");
    VideoEditorState* owned = window_state<VideoEditorState>(hwnd);  // the window's until WM_NCDESTROY
    apply_window_chrome(hwnd, owned->palette.window_bg, owned->palette.is_light);
    SetForegroundWindow(hwnd);
    SetFocus(hwnd);

    auto channel = std::make_shared<ScrubChannel>();
    owned->scrub_requests = ScrubSender(channel);
    ScrubJob scrub{channel, recording.path, hwnd, scrub_window_generation(hwnd), box_w, box_h, owned->decoders_cancel};
    start_editor_worker("scrub decoder", [job = std::move(scrub)]() mutable { scrub_decoder_worker(std::move(job)); },
                        owned->decoders_cancel);
    const RECT& tl = first_layout.timeline_rect;
    owned->filmstrip_slots = filmstrip_thumb_plan(owned->source_width, owned->source_height,
                                                  std::uint32_t(std::max<LONG>(tl.right - tl.left, 0)),
                                                  std::uint32_t(std::max<LONG>(tl.bottom - tl.top, 0)))
                                 .count;
    FilmstripJob strip{recording.path, hwnd, filmstrip_window_generation(hwnd),
                       std::uint32_t(std::max<LONG>(tl.right - tl.left, 0)),
                       std::uint32_t(std::max<LONG>(tl.bottom - tl.top, 0)), box_w, box_h, owned->decoders_cancel};
    start_editor_worker("filmstrip", [job = std::move(strip)]() mutable { filmstrip_worker(std::move(job)); },
                        owned->decoders_cancel);
    return {};
}

bool recdone_end_editors_before_exit(std::chrono::milliseconds bound, LastExports exports) {
    const auto pid = std::uint32_t(GetCurrentProcessId());
    while (auto editor = find_window_by_class(RECDONE_WINDOW_CLASS, pid)) {
        if (GetWindowThreadProcessId(*editor, nullptr) != GetCurrentThreadId()) break;
        if (VideoEditorState* s = recdone_state_of(*editor); s && exports == LastExports::Forget) s->last_export.reset();
        if (!DestroyWindow(*editor)) break;
    }
    // A decoder still reading when the process ends has its media pipeline torn down under it.
    const auto until = std::chrono::steady_clock::now() + bound;
    MSG msg;
    while (recdone_running_workers() > 0) {
        if (std::chrono::steady_clock::now() >= until) return false;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) continue;  // the process is ending anyway
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    }
    return true;
}

LRESULT CALLBACK recdone_wnd_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    // Asked before WM_NCCREATE too, for the size the window is created with.
    if (msg == WM_GETMINMAXINFO) {
        on_min_max_info(hwnd, reinterpret_cast<MINMAXINFO*>(lparam));
        return 0;
    }
    return owned_window_proc<VideoEditorState, recdone_message>(hwnd, msg, wparam, lparam);
}

}  // namespace qc
