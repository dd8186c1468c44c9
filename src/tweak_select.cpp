// Select-text mode of the editor: reading the text of a tab, what the mode shows and
// how it picks words. The hit tests and the selected text are ocr_select's, over the
// active tab's words and annotations (a Blur hides the words under it).
#include "tweak.h"

#include "console.h"
#include "diag.h"
#include "ocr_select.h"

#include <cstdio>

namespace qc {
namespace {

// The pointer returned, and the one written to `tab`, point into the state's own tab, so they hold
// only while that tab and its select_text stay in place. `tab` is written even when the result is
// null; callers read it only after testing the result.
const SelectTextState* select_text_of(const TweakState& s, const TweakTab** tab = nullptr) {
    const TweakTab* active = s.active();
    if (tab) *tab = active;
    return active && active->select_text ? &*active->select_text : nullptr;
}

}  // namespace

void tweak_start_text_recognition(HWND hwnd, RgbaImage image, AnnotationPoint offset, std::uint64_t tab_id,
                                  std::uint64_t job_id) {
    Status started = start_ocr_worker(
        OcrJob{std::move(image), tab_id, job_id, hwnd, tweak_window_generation(hwnd), offset.x, offset.y});
    if (started) return;
    // Only this request is lost: the tab says so and stops waiting; the window and its
    // other tabs go on.
    write_stderr_line("ocr failed: " + started.error().text());
    diag_log_failure("text recognition could not start", started.error());
    // The window may have no state, and then there is no tab left to tell.
    TweakState* s = tweak_state_of(hwnd);
    if (!s) return;
    for (TweakTab& tab : s->tabs) {
        // Both ids must match: a tab that has since begun another job goes on waiting for that one
        // and is not given this job's error.
        if (tab.tab_id != tab_id || !tab.select_text || tab.select_text->ocr_job != job_id) continue;
        tab.select_text->ocr_pending = false;
        tab.select_text->ocr_message = "could not read text from this capture: " + started.error().innermost();
        InvalidateRect(hwnd, nullptr, FALSE);
    }
}

void paint_tweak_text_selection(HDC dc, const TweakState& s) {
    const TweakTab* tab = nullptr;
    const SelectTextState* st = select_text_of(s, &tab);
    if (!st || st->recognised_words.empty()) return;
    // A drag can run backwards: anchor 7 and cursor 3 give lo 3 and hi 7, both ends included.
    // While either is unset, lo stays empty and each visible word gets the faint fill.
    std::optional<std::uint64_t> lo, hi;
    if (st->select_anchor && st->select_cursor) {
        lo = std::min(*st->select_anchor, *st->select_cursor);
        hi = std::max(*st->select_anchor, *st->select_cursor);
    }
    std::vector<TranslucentRect> rects;
    rects.reserve(st->recognised_words.size());
    for (std::size_t i = 0; i < st->recognised_words.size(); ++i) {
        const OcrWord& w = st->recognised_words[i];
        // Hidden words are skipped, not removed, so `i` stays the index that the anchor and cursor
        // refer to.
        if (ocr_word_hidden(w, tab->annotations)) continue;
        const RECT r = tweak_capture_rect_to_client(s, *tab, w.left, w.top, w.right, w.bottom);
        const bool selected = lo && i >= *lo && i <= *hi;
        rects.push_back({r.left - 1, r.top - 1, r.right + 1, r.bottom + 1, std::uint8_t(selected ? 96 : 26)});
    }
    tweak_fill_translucent_rects(dc, s.palette.accent, rects);
}

std::optional<std::size_t> tweak_ocr_word_at_point(const TweakState& s, AnnotationPoint p) {
    const TweakTab* tab = nullptr;
    const SelectTextState* st = select_text_of(s, &tab);
    if (!st) return std::nullopt;
    return ocr_word_at_point(st->recognised_words, tab->annotations, p.x, p.y);
}

// No annotations are passed here, unlike in the other two lookups, so the pick rests on the words
// and the point alone.
std::optional<std::size_t> tweak_ocr_word_near_point(const TweakState& s, AnnotationPoint p) {
    const SelectTextState* st = select_text_of(s);
    if (!st) return std::nullopt;
    return tweak_nearest_ocr_word(st->recognised_words, p.x, p.y);
}

std::optional<std::size_t> tweak_ocr_word_for_drag(const TweakState& s, AnnotationPoint p) {
    const TweakTab* tab = nullptr;
    const SelectTextState* st = select_text_of(s, &tab);
    if (!st) return std::nullopt;
    return ocr_word_for_drag(st->recognised_words, tab->annotations, p.x, p.y);
}

// Anchor and cursor go on as they are, possibly unset or in reverse order; without select-text
// state on the active tab the result is an empty string.
std::string tweak_selected_ocr_text(const TweakState& s) {
    const TweakTab* tab = nullptr;
    const SelectTextState* st = select_text_of(s, &tab);
    if (!st) return {};
    return selected_ocr_text(st->recognised_words, tab->annotations, st->select_anchor, st->select_cursor);
}

}  // namespace qc
