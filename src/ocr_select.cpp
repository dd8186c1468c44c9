/*
 * Turns a point, or a pair of word indexes, into the words and text that the select-text mode
 * works with, using only the lists passed in. A press first tries the word under the point and
 * then falls back to the nearest word within a margin. An anchor and a cursor index are put in
 * order and cut to the list before the text between them is gathered. Both paths ask the same
 * hidden-word test, so text under a Blur annotation can be neither pressed nor copied.
 */
#include "ocr_select.h"

#include <algorithm>

namespace qc {
namespace {

// Distance from v to the range [lo, hi]: 0 inside it, else to the nearer end.
float axis_distance(float v, float lo, float hi) {
    if (v < lo) return lo - v;
    if (v > hi) return v - hi;
    return 0.0f;
}

float vertical_distance(const OcrWord& w, float y) { return axis_distance(y, w.top, w.bottom); }
float horizontal_distance(const OcrWord& w, float x) { return axis_distance(x, w.left, w.right); }

}  // namespace

bool ocr_word_hidden(const OcrWord& word, std::span<const Annotation> annotations) {
    for (const Annotation& a : annotations) {
        const auto* blur = std::get_if<Annotation::Blur>(&a.shape);
        if (!blur) continue;
        // A blur keeps two corner points in whatever order they were given, so they are sorted
        // into edges first.
        const float left = std::min(blur->a.x, blur->b.x), right = std::max(blur->a.x, blur->b.x);
        const float top = std::min(blur->a.y, blur->b.y), bottom = std::max(blur->a.y, blur->b.y);
        // The overlap must have positive size on both axes: a blur ending at x = 50 does not hide
        // a word that starts at 50, but one ending at 51 does if the rows overlap too.
        if (std::min(right, word.right) > std::max(left, word.left) &&
            std::min(bottom, word.bottom) > std::max(top, word.top))
            return true;
    }
    return false;
}

std::optional<std::size_t> ocr_word_at_point(std::span<const OcrWord> words, std::span<const Annotation> annotations,
                                             float x, float y) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        const OcrWord& w = words[i];
        // A hidden word does not end the search, so a visible word further on whose box also holds
        // the point can still be found.
        if (x >= w.left && x <= w.right && y >= w.top && y <= w.bottom && !ocr_word_hidden(w, annotations)) return i;
    }
    return std::nullopt;
}

std::optional<std::size_t> tweak_nearest_ocr_word(std::span<const OcrWord> words, float x, float y) {
    if (words.empty()) return std::nullopt;
    std::size_t nearest_line = 0;
    // One word's vertical distance decides the line. The strict comparison keeps the earlier word
    // on a tie, so with the point inside the rows of two lines the first in the list wins.
    for (std::size_t i = 1; i < words.size(); ++i)
        if (vertical_distance(words[i], y) < vertical_distance(words[nearest_line], y)) nearest_line = i;
    const std::uint64_t line = words[nearest_line].line;
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < words.size(); ++i) {
        // The second pass takes in the whole chosen line, even words of it that are vertically
        // further from the point.
        if (words[i].line != line) continue;
        if (!best || horizontal_distance(words[i], x) < horizontal_distance(words[*best], x)) best = i;
    }
    return best;
}

std::optional<std::size_t> ocr_word_for_drag(std::span<const OcrWord> words, std::span<const Annotation> annotations,
                                             float x, float y) {
    if (auto under = ocr_word_at_point(words, annotations, x, y)) return under;
    const auto nearest = tweak_nearest_ocr_word(words, x, y);
    if (!nearest) return std::nullopt;
    const OcrWord& w = words[*nearest];
    // When the nearest word is hidden the press takes nothing; the next nearest is not tried.
    if (ocr_word_hidden(w, annotations)) return std::nullopt;
    // The margin grows with the word but has a floor: a word 20 high gives 30 pixels, one 4 high
    // gives 1.5 x 8 = 12.
    const float margin = 1.5f * std::max(w.bottom - w.top, 8.0f);
    if (vertical_distance(w, y) <= margin && horizontal_distance(w, x) <= margin) return nearest;
    return std::nullopt;
}

std::optional<std::pair<std::size_t, std::size_t>> ocr_selection_range(std::optional<std::uint64_t> anchor,
                                                                       std::optional<std::uint64_t> cursor,
                                                                       std::size_t count) {
    // Without words there is no last word to cut the selection to.
    if (!anchor || !cursor || count == 0) return std::nullopt;
    const std::uint64_t lo = std::min(*anchor, *cursor);
    // With 5 words, anchor 7 and cursor 2 give 2 to 4, while 6 and 9 give lo 6 and hi 4, which the
    // next check turns into no selection.
    const std::uint64_t hi = std::min<std::uint64_t>(std::max(*anchor, *cursor), count - 1);
    if (lo > hi) return std::nullopt;
    return std::pair{std::size_t(lo), std::size_t(hi)};
}

std::string selected_ocr_text(std::span<const OcrWord> words, std::span<const Annotation> annotations,
                              std::optional<std::uint64_t> anchor, std::optional<std::uint64_t> cursor) {
    std::string text;
    const auto range = ocr_selection_range(anchor, cursor, words.size());
    if (!range) return text;
    std::optional<std::uint64_t> previous_line;
    for (std::size_t i = range->first; i <= range->second; ++i) {
        const OcrWord& w = words[i];
        if (ocr_word_hidden(w, annotations)) continue;
        // The line compared is that of the last word added, so skipped hidden words leave no
        // doubled or leading separators.
        if (previous_line) text += *previous_line == w.line ? ' ' : '\n';
        text += w.text;
        previous_line = w.line;
    }
    return text;
}

}  // namespace qc
