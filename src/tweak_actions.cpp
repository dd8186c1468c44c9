// What the editor's panel and shortcuts ask for: the actions, the typed output size,
// caption characters, and the final image that Copy, Save and Share make.
#include "tweak.h"

#include "console.h"

#include "clipboard.h"
#include "config.h"
#include "diag.h"
#include "open_work.h"
#include "output.h"
#include "png.h"
#include "resample.h"
#include "share.h"
#include "text.h"
#include "window.h"

#include <algorithm>
#include <atomic>
#include <charconv>

namespace qc {
namespace {

// Run numbers for text recognition, shared by all tabs. toggle_select_text stores the number in
// the tab and also hands it to the recognition, so a late result of an earlier run can be told
// from the one the tab waits for.
std::atomic<std::uint64_t> NEXT_OCR_JOB{1};

// save_active shows this for a failed encode as well as a failed write. Its promise of an open tab
// holds because share, save and tweak_copy return early when they get no path.
constexpr char SAVE_FAILED[] = "The edited screenshot could not be saved. Your tab is still open.";
constexpr char UNSAVED_QUESTION[] =
    "This capture has changes that were not saved or copied. Close it and lose them?";

bool is_none(const TweakTab& tab) { return tweak_matte_background(tab).is_none(); }

// Whole-number enlargement of the source. Without a matte, or with a longer edge over 1599, it is
// 1; otherwise the setting is held to 1..4. An 800x600 source gets 3 from a setting of 3, 1 from 0
// and 4 from 9. The edge limit keeps the enlarged edge at 1599 * 4 = 6396 or less.
std::uint32_t export_factor(const TweakTab& tab, std::uint32_t export_scale, const RgbaImage& source) {
    if (is_none(tab) || std::max(source.width, source.height) > 1599) return 1;
    return std::clamp<std::uint32_t>(export_scale, 1, 4);
}

// The range of sizes a typed value may take: lo = min(L, 320), hi = min(L, 10000).
std::pair<std::uint32_t, std::uint32_t> typed_size_range(const TweakState& s) {
    const auto [w, h] = tweak_output_size(s);
    const std::uint32_t longer = std::max(w, h);
    // A 2560x1440 output gives 320..2560 and a 12000 pixel edge gives 320..10000. A 200x100 output
    // gives 200..200, so only its exact size is accepted.
    return {std::min<std::uint32_t>(longer, 320), std::min<std::uint32_t>(longer, 10000)};
}

// Gives a number only for text that lies within typed_size_range, both ends included. No typing in
// progress and empty text also give none, so a caller that must tell these apart checks typed_size
// first.
std::optional<std::uint32_t> parse_typed_size(const TweakState& s) {
    if (!s.typed_size || s.typed_size->empty()) return std::nullopt;
    std::uint32_t v = 0;
    const std::string& t = *s.typed_size;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // from_chars stops at the first character it cannot use and still reports success, so the end
    // check is what rejects text such as "12a".
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    const auto [lo, hi] = typed_size_range(s);
    if (v < lo || v > hi) return std::nullopt;
    return v;
}

// A colour or size change applies to the caption being typed, else to the selected
// annotation (with an undo step); with neither it only sets the editor's choice.
template <class Change>
void change_edited_annotation(TweakState& s, TweakTab& tab, Change&& change) {
    Annotation* target = nullptr;
    // Both stored indices are checked against the list, so one that no longer fits counts as no
    // target.
    const bool typing = tab.caption_typing && tab.caption_index < tab.annotations.size();
    if (typing) target = &tab.annotations[tab.caption_index];
    else if (tab.has_selection && tab.selected_index < tab.annotations.size()) target = &tab.annotations[tab.selected_index];
    if (!target) return;
    // The undo step must be taken before the change, or undo would bring back the new colour or
    // size.
    if (!typing) tweak_push_undo(tab);
    change(*target);
    rebuild_tweak_preview(s);
}

// After the tab's own result is on disk the earlier background screenshot is superseded.
void drop_background_file(TweakTab& tab, const fs::path& saved) {
    if (!tab.background_file) return;
    // When the result was written to the background file's own path, that file is now the result:
    // it is forgotten but not deleted.
    if (*tab.background_file != saved) {
        remove_file_quietly(*tab.background_file);
        drop_file_from_clipboard(*tab.background_file);
    }
    tab.background_file.reset();
}

// Renders and saves the active tab; the path, or none after the error was shown.
// Copy passes `image_out` and `png_out` to put the saved bytes on the clipboard as they are.
// A file saved but not added to History is said so: in `not_indexed` when the caller shows
// it, in a box otherwise.
std::optional<fs::path> save_active(HWND hwnd, TweakState& s, const Config& cfg, RgbaImage* image_out = nullptr,
                                    std::string* png_out = nullptr, std::optional<std::string>* not_indexed = nullptr) {
    TweakTab* tab = s.active();
    if (!tab) return std::nullopt;
    RgbaImage image = tweak_render_output(s);
    const char* label = tab->matte_index < tab->mattes.size() ? tab->mattes[tab->matte_index].name : "None";
    auto png = with_context(encode_png(image), "write partial png");
    if (!png) {
        show_tweak_message(hwnd, SAVE_FAILED, png.error(), true);
        return std::nullopt;
    }
    // Kept apart from the write's own result: a file that is on disk but missing from History
    // still counts as saved, and its path is returned.
    Status indexed;
    auto path = save_encoded_capture_png(image, *png, label, captures_dir(cfg), tab->title, &indexed);
    if (!path) {
        show_tweak_message(hwnd, SAVE_FAILED, path.error(), true);
        return std::nullopt;
    }
    if (!indexed) {
        const std::string text = saved_not_indexed_text(*path, indexed.error());
        diag_log(text);
        if (not_indexed) *not_indexed = text;
        else show_message_box(hwnd, text, "Quillcast", MB_OK | MB_ICONWARNING);
    }
    // The outputs are filled last because the save still reads both. After a failure they are left
    // untouched.
    if (image_out) *image_out = std::move(image);
    if (png_out) *png_out = std::move(*png);
    return *path;
}

// Ends caption typing, the active tool and text selection before the size box opens. The box
// starts with the tab's edge if that is at least lo and below hi, else with hi. For a range of
// 320..2560, an edge of 1200 starts as "1200", while 0 or 3000 starts as "2560".
void start_size_typing(TweakState& s, TweakTab& tab) {
    tweak_commit_caption_edit(s);
    s.tool_active = false;
    tweak_leave_select_text(tab);
    const auto [lo, hi] = typed_size_range(s);
    const std::uint32_t start = (lo <= tab.output_edge && tab.output_edge < hi) ? tab.output_edge : hi;
    s.typed_size = std::to_string(start);
    // tweak_preview_typed_size may overwrite output_edge while the user types; this is the value a
    // cancel puts back.
    s.size_before_typing = tab.output_edge;
    s.typed_size_select_all = true;
    s.typed_size_invalid = false;
    s.caret_visible = true;
}

void toggle_crop(HWND hwnd, TweakState& s, TweakTab& tab) {
    // A second press with the crop tool active applies the crop and ends the mode. With another
    // tool state, control falls through and the crop edit is set up afresh.
    if (tab.crop_editing) {
        tweak_commit_caption_edit(s);
        if (s.tool_active && s.tool == TOOL_CROP) {
            tweak_commit_crop(s);
            s.tool_active = false;
            rebuild_tweak_preview(s);
            return;
        }
    }
    s.tool_active = true;
    s.tool = TOOL_CROP;
    tab.has_selection = false;
    tweak_commit_caption_edit(s);
    tab.has_hover = false;
    tab.annotation_drag = AnnotationDrag{};
    // A crop drag under way is ended together with its mouse capture, so that it does not carry on
    // into the rectangle set below.
    if (s.drag_target != CROP_DRAG_NONE) {
        s.drag_target = CROP_DRAG_NONE;
        s.repaint_pending = true;
        ReleaseCapture();
    }
    // Editing starts from the present crop, or from the whole capture if there is none. The
    // minimum of 1 keeps the rectangle from having an empty side.
    tab.crop_edit_rect = tab.crop.value_or(
        TweakCropRect{0, 0, std::max<std::uint32_t>(tab.capture.width, 1), std::max<std::uint32_t>(tab.capture.height, 1)});
    tab.crop_editing = true;
    // The preview shows the whole capture while the crop is edited.
    if (tab.crop) {
        // The cached render was made from the cropped image and cannot serve the whole capture.
        // Without a crop the picture stays the same, so the cache may stay too.
        tab.needs_render = true;
        tab.render_cache.reset();
    }
    rebuild_tweak_preview(s);
    (void)hwnd;
}

void toggle_select_text(HWND hwnd, TweakState& s, TweakTab& tab) {
    if (tab.select_text) {
        tweak_leave_select_text(tab);
        return;
    }
    tweak_commit_caption_edit(s);
    s.tool_active = false;
    tab.has_selection = false;
    tab.has_hover = false;
    tab.annotation_drag = AnnotationDrag{};
    const std::uint64_t job = NEXT_OCR_JOB.fetch_add(1);
    tab.select_text.emplace();
    // The number and the pending flag are set before the run starts, so its result finds them in
    // place.
    tab.select_text->ocr_job = job;
    tab.select_text->ocr_pending = true;
    rebuild_tweak_preview(s);
    const bool cropped = tab.cropped && !tab.crop_editing;
    // The recognition gets its own copy of the pixels, so it does not depend on the tab staying
    // open.
    RgbaImage image = cropped ? *tab.cropped : tab.capture;
    // The crop's corner in capture pixels. Text found at (10, 20) in an image cropped at (100, 50)
    // lies at (110, 70) in the capture.
    const AnnotationPoint offset = cropped && tab.crop ? AnnotationPoint{float(tab.crop->x), float(tab.crop->y)}
                                                        : AnnotationPoint{};
    tweak_start_text_recognition(hwnd, std::move(image), offset, tab.tab_id, job);
}

// Commits the caption, saves, and shares the file just written. The tab stays open and counts as
// saved before the share job has finished, since the result is already on disk.
void share(HWND hwnd, TweakState& s) {
    tweak_commit_caption_edit(s);
    const Config cfg = load_config();
    auto path = save_active(hwnd, s, cfg);
    TweakTab* tab = s.active();
    if (!path || !tab) return;
    drop_background_file(*tab, *path);
    tweak_mark_output_saved(*tab);
    s.status_text = "Sharing\xE2\x80\xA6";
    s.status_time = TweakClock::now();
    invalidate(hwnd);
    s.share_job = start_share_job(hwnd, *path);
    s.share_pending = true;
}

void save(HWND hwnd, TweakState& s) {
    const Config cfg = load_config();
    auto path = save_active(hwnd, s, cfg);
    TweakTab* tab = s.active();
    if (!path || !tab) return;
    drop_background_file(*tab, *path);
    // tweak_close_tab skips the question that tweak_close_tab_asking puts, so it is reached only
    // with a saved path in hand.
    tweak_close_tab(hwnd, s, s.active_tab);
}

}  // namespace

// This also drops the stored job number and pending flag. A recognition already running is not
// stopped here.
void tweak_leave_select_text(TweakTab& tab) { tab.select_text.reset(); }

void tweak_cancel_size_typing(TweakState& s) {
    if (!s.typed_size) return;
    // Undoes what tweak_preview_typed_size wrote. This needs the tab where typing began to be the
    // active one still.
    if (TweakTab* tab = s.active()) tab->output_edge = s.size_before_typing;
    s.typed_size.reset();
    s.typed_size_select_all = false;
    s.typed_size_invalid = false;
}

// Returns 0 when the text was handled, 1 for Enter and 2 for a character it ignores. Enter changes
// nothing here; the commit is a separate call. While everything is selected, Backspace empties the
// text and a digit replaces it: "2560" followed by 8, 0, 0 becomes "800".
std::uint8_t tweak_type_size_digit(TweakState& s, char32_t c) {
    if (!s.typed_size) return 2;
    std::string& text = *s.typed_size;
    if (c == 8) {
        if (s.typed_size_select_all) text.clear();
        else if (!text.empty()) text.pop_back();
    } else if (c == 13) {
        return 1;
    } else if (c < U'0' || c > U'9') {
        return 2;
    } else {
        // Five digits are enough for the highest size, 10000. The length is not tested while
        // everything is selected, as the old text goes anyway.
        if (s.typed_size_select_all) text.clear();
        else if (text.size() >= 5) return 2;
        text.push_back(char(c));
    }
    s.typed_size_select_all = false;
    s.typed_size_invalid = false;
    return 0;
}

// Applies a usable number at once but leaves typing open. Unusable text, such as the "8" on the
// way to "800", leaves the edge as it was last set.
void tweak_preview_typed_size(TweakState& s) {
    if (auto v = parse_typed_size(s)) {
        if (TweakTab* tab = s.active()) tab->output_edge = *v;
    }
}

void tweak_commit_typed_size(TweakState& s) {
    if (!s.typed_size) return;
    if (auto v = parse_typed_size(s)) {
        if (TweakTab* tab = s.active()) tab->output_edge = *v;
        s.typed_size.reset();
        s.typed_size_select_all = false;
        s.typed_size_invalid = false;
    } else {
        // typed_size is kept, so the user can correct the text. The next accepted digit or
        // Backspace clears the mark.
        s.typed_size_invalid = true;
    }
}

// Returns 0 when the key was handled, 1 for Enter, 2 for a rejected character and 255 when the
// annotation is not a text. Backspace on empty text counts as handled.
std::uint8_t tweak_type_caption_char(char32_t c, Annotation& caption) {
    auto* text = std::get_if<Annotation::Text>(&caption.shape);
    if (!text) return 255;
    if (c == 8) {
        std::string& t = text->text;
        if (t.empty()) return 0;
        // Removes one whole code point, so the text stays valid UTF-8. For "é", bytes C3 A9, cut
        // starts at A9, steps back to C3 and both go.
        std::size_t cut = t.size() - 1;
        while (cut > 0 && (std::uint8_t(t[cut]) & 0xC0) == 0x80) --cut;  // back to the sequence's lead byte
        t.erase(cut);
        return 0;
    }
    if (c == 13) return 1;
    if (c < 32 || (c >= 127 && c <= 159)) return 2;
    // Surrogates and values above 0x10FFFF have no valid UTF-8 form, so they must not reach
    // append_utf8.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 2;
    if (utf8_length(text->text) >= 160) return 2;
    append_utf8(text->text, c);
    return 0;
}

// Builds the final image of the active tab: source, enlargement, annotations, matte, then the size
// limit. No active tab gives an empty image. Annotations come before the matte so that they are
// pasted, and rounded at the corners, as part of the capture.
RgbaImage tweak_render_output(const TweakState& s) {
    const TweakTab* tab = s.active();
    if (!tab) return {};
    const RgbaImage& source = tab->crop_editing || !tab->cropped ? tab->capture : *tab->cropped;
    float ox = 0.0f, oy = 0.0f;
    if (!tab->crop_editing && tab->crop) {
        ox = float(tab->crop->x);
        oy = float(tab->crop->y);
    }
    const std::uint32_t k = export_factor(*tab, s.export_scale, source);
    RgbaImage image =
        k >= 2 ? resize_image(source, source.width * k, source.height * k, ResampleFilter::Lanczos3) : source;
    const float fk = float(k);
    // Annotations are kept in capture pixels, so they are scaled and then shifted by the scaled
    // crop corner. With k = 2 and a crop at (100, 50), the point (300, 200) lands at (2 * 300 -
    // 200, 2 * 200 - 100) = (400, 300).
    draw_annotations(image, tab->annotations, fk, fk, -fk * ox, -fk * oy);
    if (!is_none(*tab)) {
        // The matte's measures take the same factor as the image, so its proportions do not depend
        // on the export scale.
        const ComposeParams params = tweak_compose_params(*tab, fk);
        RgbaImage canvas = render_matte_canvas(image.width, image.height, tweak_matte_background(*tab), params);
        paste_capture_rounded(canvas, image, params);
        image = std::move(canvas);
    }
    // Fitting comes last, so output_edge limits the whole picture, matte included.
    return fit_to_max_edge(image, tab->output_edge);
}

void tweak_copy(HWND hwnd, TweakState& s) {
    tweak_commit_caption_edit(s);
    const Config cfg = load_config();
    RgbaImage image;
    std::string png;
    std::optional<std::string> not_indexed;
    const bool stays_open = cfg.keep_editor_open;
    // If the editor stays open, a History failure goes to the status line below; otherwise null
    // makes save_active show a box, as the tab is about to close.
    auto path = save_active(hwnd, s, cfg, &image, &png, stays_open ? &not_indexed : nullptr);
    TweakTab* tab = s.active();
    if (!path || !tab) return;
    if (auto copied = copy_image_to_clipboard(image, *path, png); !copied) {
        show_tweak_message(hwnd,
                           "The edited screenshot was saved to " + path_utf8(*path) +
                               " but could not be copied. Your tab is still open so you can try again.",
                           copied.error(), false);
        // Leaving here keeps the background file and the tab's unsaved state, although the new
        // file already exists.
        return;
    }
    drop_background_file(*tab, *path);
    tweak_mark_output_saved(*tab);
    // Copied out of the tab so the config update holds a plain value. If that update fails it is
    // only logged, and the copy still counts as done.
    const std::uint64_t matte = tab->matte_index;
    log_failure_not_acted_on(update_config([matte](Config& c) { c.last_style = matte; }), "remember the matte");
    if (load_config().keep_editor_open) {
        s.status_text = not_indexed ? *not_indexed : "copied";
        s.status_time = TweakClock::now();
        invalidate(hwnd);
    } else {
        tweak_close_tab(hwnd, s, s.active_tab);
    }
}

void tweak_close_tab_asking(HWND hwnd, TweakState& s, std::size_t index) {
    if (index >= s.tabs.size()) return;
    if (tweak_tab_has_unsaved_edits(s.tabs[index])) {
        // The question is about the capture on screen: a tab closed from the strip is shown first.
        if (index != s.active_tab) {
            tweak_switch_tab(hwnd, s, index);
            // Paints the newly shown tab right away, before the question appears over it.
            if (hwnd) UpdateWindow(hwnd);
        }
        // The second button, No, is the default, so a stray Enter keeps the edits.
        if (show_message_box(hwnd, UNSAVED_QUESTION, "Quillcast", MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) != IDYES)
            return;
        // The box ran its own loop: the tabs may have changed meanwhile.
        if (index >= s.tabs.size()) return;
    }
    tweak_close_tab(hwnd, s, index);
}

std::string tweak_unsaved_tabs_question(std::size_t unsaved) {
    if (unsaved == 1) return "1 tab has changes that were not saved or copied. Close the editor and lose them?";
    return std::to_string(unsaved) + " tabs have changes that were not saved or copied. Close the editor and lose them?";
}

std::size_t tweak_unsaved_tab_count(const TweakState& s) {
    return std::size_t(std::count_if(s.tabs.begin(), s.tabs.end(), tweak_tab_has_unsaved_edits));
}

// Replaces or clears this window's open work note according to the present count, so it has to be
// called again after the count changes.
void tweak_note_open_work(HWND hwnd, const TweakState& s) {
    const std::size_t unsaved = tweak_unsaved_tab_count(s);
    if (unsaved == 0) clear_open_work(hwnd, WorkKind::EditorEdits);
    else
        note_open_work(hwnd, WorkKind::EditorEdits,
                       unsaved == 1 ? std::string("1 screenshot editor tab with unsaved edits")
                                    : fill("{} screenshot editor tabs with unsaved edits", unsaved));
}

// Saves each tab with unsaved edits without asking anything. A failure in one tab does not stop
// the others.
void tweak_save_for_session_end(HWND hwnd, TweakState& s) {
    if (tweak_unsaved_tab_count(s) == 0) return;
    tweak_commit_caption_edit(s);
    // Drops a size that was previewed but not confirmed. Like the caption commit, it must run
    // before the loop moves active_tab, because it acts on the active tab.
    tweak_cancel_size_typing(s);
    const Config cfg = load_config();
    const std::size_t was_active = s.active_tab;
    for (std::size_t i = 0; i < s.tabs.size(); ++i) {
        if (!tweak_tab_has_unsaved_edits(s.tabs[i])) continue;
        // The output is rendered from the active tab; nothing is painted any more.
        s.active_tab = i;
        TweakTab& tab = s.tabs[i];
        const RgbaImage image = tweak_render_output(s);
        const char* label = tab.matte_index < tab.mattes.size() ? tab.mattes[tab.matte_index].name : "None";
        Status indexed;
        auto path = save_capture_png(image, label, captures_dir(cfg), tab.title, &indexed);
        if (!path) {
            // The process ends next: a captures folder that refuses the write (read-only, full,
            // away) must not take the edits with it.
            const auto kept_dir = kept_captures_dir();
            auto kept = kept_dir ? save_capture_png(image, label, *kept_dir, tab.title, &indexed)
                                 : Result<fs::path>(fail("Windows has no local application data folder"));
            if (!kept) {
                say_at_session_end(fill("session end: the edited capture \"{}\" could not be saved: {}; nor kept in "
                                        "the program's own folder: {}",
                                        tab.title, path.error().text(), kept.error().text()));
                // The tab is not marked as saved, so the closing tweak_note_open_work still counts
                // it.
                continue;
            }
            say_at_session_end(fill("session end: the edited capture \"{}\" could not be saved in the captures "
                                    "folder; it was kept in {}: {}",
                                    tab.title, path_utf8(*kept_dir), path.error().text()));
            log_failure_not_acted_on(note_capture_kept_at_session_end(*kept), "note the capture kept at session end");
            // From here the fallback file is treated like a normal save, and the message below
            // names the place where it really is.
            path = std::move(kept);
        }
        tweak_mark_output_saved(tab);
        say_at_session_end(fill("session end: the edited capture \"{}\" was saved to {}{}", tab.title,
                                path_utf8(*path),
                                indexed ? "" : " (not added to History: " + indexed.error().text() + ")"));
    }
    s.active_tab = was_active;
    tweak_note_open_work(hwnd, s);
}

void tweak_close_window_asking(HWND hwnd, TweakState& s) {
    const auto unsaved = std::size_t(std::count_if(s.tabs.begin(), s.tabs.end(), tweak_tab_has_unsaved_edits));
    // The box appears only if something is unsaved; any answer but Yes keeps the window.
    if (unsaved > 0 && show_message_box(hwnd, tweak_unsaved_tabs_question(unsaved), "Quillcast",
                                        MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) != IDYES)
        return;
    tweak_request_destroy(hwnd, s);
}

void dispatch_tweak_action(HWND hwnd, TweakState& s, const TweakAction& a) {
    TweakTab* tab = s.active();
    if (!tab) return;
    // Any action other than these three codes abandons a size being typed and restores the earlier
    // edge before the action runs.
    if (s.typed_size && a.code != 4 && a.code != 5 && a.code != 6) tweak_cancel_size_typing(s);
    if (a.code == 8 || a.code == 9 || a.code == 12 || a.code == 13) tweak_leave_select_text(*tab);
    // An open crop edit is applied first, so the action works on the cropped result. Code 8 is
    // exempt and finds the edit still open.
    if (tab->crop_editing && a.code != 8) {
        tweak_commit_crop(s);
        s.tool_active = false;
        rebuild_tweak_preview(s);
    }
    bool repaint = true;
    switch (static_cast<PanelKind>(a.code)) {
        case PanelKind::MatteTile:
            if (a.index < tab->mattes.size()) tab->matte_index = a.index;
            rebuild_tweak_preview(s);
            break;
        case PanelKind::AspectButton:
            if (a.index < ASPECT_PRESETS.size()) tab->aspect_index = a.index;
            rebuild_tweak_preview(s);
            break;
        case PanelKind::SizePreset:
            tab->output_edge = a.value;
            break;
        case PanelKind::CustomSize:
            start_size_typing(s, *tab);
            break;
        case PanelKind::SizeEntry:
            if (s.typed_size) {
                s.typed_size_select_all = true;
                s.caret_visible = true;
            }
            break;
        case PanelKind::SizeDone:
            tweak_commit_typed_size(s);
            break;
        case PanelKind::SizeCancel:
            tweak_cancel_size_typing(s);
            break;
        case PanelKind::PaddingSlider:
            repaint = false;
            break;
        case PanelKind::CropButton:
            toggle_crop(hwnd, s, *tab);
            break;
        case PanelKind::ToolButton: {
            if (a.index >= TWEAK_TOOL_COUNT) break;
            tweak_commit_caption_edit(s);
            // Pressing the active tool again switches it off. Choosing another one drops the
            // selection, so later colour and size changes do not hit an old annotation.
            if (s.tool_active && s.tool == a.index) {
                s.tool_active = false;
            } else {
                s.tool_active = true;
                s.tool = a.index;
                tab->has_selection = false;
                if (a.index == TOOL_TEXT) {
                    s.colour_index = 3;
                    s.backdrop_on = true;
                }
            }
            rebuild_tweak_preview(s);
            break;
        }
        case PanelKind::ColourSwatch:
            // Indices above 3 become 3. The choice is stored first because the lambda reads it
            // back from s.
            s.colour_index = std::min<std::uint64_t>(a.index, 3);
            change_edited_annotation(s, *tab, [&](Annotation& t) { t.color = s.colour_index; });
            break;
        case PanelKind::SizeButton:
            // Held to 0..2 before it is used to look up ANNOTATION_SIZES.
            s.size_index = std::min<std::uint64_t>(a.index, 2);
            change_edited_annotation(s, *tab, [&](Annotation& t) { t.size = ANNOTATION_SIZES[s.size_index]; });
            break;
        case PanelKind::UndoButton:
            tweak_commit_caption_edit(s);
            if (tweak_undo(*tab)) rebuild_tweak_preview(s);
            else repaint = false;
            break;
        case PanelKind::ClearButton:
            // Taken before the list is emptied, so undo can bring the annotations back. Clearing
            // an empty list adds no step.
            if (!tab->annotations.empty()) tweak_push_undo(*tab);
            // Typing is dropped rather than committed, since the caption it refers to is removed
            // with the rest.
            tab->caption_typing = false;
            tab->caption_before_edit.reset();
            tab->annotations.clear();
            tab->has_selection = false;
            tab->has_hover = false;
            tab->next_step = 1;
            rebuild_tweak_preview(s);
            break;
        case PanelKind::SelectTextButton:
            toggle_select_text(hwnd, s, *tab);
            break;
        case PanelKind::CopyButton:
            // Copy and Save can close this tab, so the tab pointer must not be used after these
            // calls.
            tweak_copy(hwnd, s);
            repaint = false;
            break;
        case PanelKind::SaveButton:
            save(hwnd, s);
            repaint = false;
            break;
        case PanelKind::ShareButton:
            share(hwnd, s);
            repaint = false;
            break;
        default:
            repaint = false;
            break;
    }
    if (repaint) invalidate(hwnd);
}

}  // namespace qc
