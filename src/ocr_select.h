// Word hit tests and the selected text of the editor's select-text mode, on plain data:
// the recognised words (boxes in capture pixels) and the tab's annotations, whose Blur
// rectangles hide the words under them.
#pragma once

#include "annotate.h"
#include "ocr.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace qc {

// True when a Blur annotation overlaps the word's box with positive width and height.
[[nodiscard]] bool ocr_word_hidden(const OcrWord& word, std::span<const Annotation> annotations);

// The first word, in list order, whose box contains (x, y), edges included, and that is
// not hidden.
[[nodiscard]] std::optional<std::size_t> ocr_word_at_point(std::span<const OcrWord> words,
                                                           std::span<const Annotation> annotations, float x, float y);

// The word on the nearest line (smallest vertical distance), then nearest on that line
// (smallest horizontal distance); earlier words win ties. Hidden words count. None for
// an empty list.
[[nodiscard]] std::optional<std::size_t> tweak_nearest_ocr_word(std::span<const OcrWord> words, float x, float y);

// The word a press or drag at (x, y) takes: the one under the point, else the nearest
// visible one when the point lies within 1.5 x max(its height, 8) of it on both axes.
[[nodiscard]] std::optional<std::size_t> ocr_word_for_drag(std::span<const OcrWord> words,
                                                           std::span<const Annotation> annotations, float x, float y);

// The first and last selected index of `count` words: from min(anchor, cursor) to
// max(anchor, cursor) cut to the last word. None when either end is missing, there are
// no words, or the selection starts past the last word.
[[nodiscard]] std::optional<std::pair<std::size_t, std::size_t>> ocr_selection_range(
    std::optional<std::uint64_t> anchor, std::optional<std::uint64_t> cursor, std::size_t count);

// The selected words that are not hidden, joined by a space on one line and by "\n"
// where the line changes; empty when nothing is selected.
[[nodiscard]] std::string selected_ocr_text(std::span<const OcrWord> words, std::span<const Annotation> annotations,
                                            std::optional<std::uint64_t> anchor, std::optional<std::uint64_t> cursor);

}  // namespace qc
