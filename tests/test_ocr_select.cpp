// Select-text word hit tests and the selected text, with words hidden under Blur.
#include "ocr_select.h"

#include <gtest/gtest.h>

using namespace qc;

namespace {

// Two lines: three words on line 0 (y 10..22), two on line 1 (y 40..52).
const std::vector<OcrWord> kWords = {
    {"alpha", 10, 10, 50, 22, 0}, {"beta", 60, 10, 90, 22, 0}, {"gamma", 100, 10, 150, 22, 0},
    {"delta", 10, 40, 50, 52, 1}, {"eps", 60, 40, 80, 52, 1},
};

Annotation blur(float ax, float ay, float bx, float by) {
    Annotation a;
    a.shape = Annotation::Blur{{ax, ay}, {bx, by}};
    return a;
}

Annotation box(float ax, float ay, float bx, float by) {
    Annotation a;
    a.shape = Annotation::Box{{ax, ay}, {bx, by}};
    return a;
}

}  // namespace

TEST(OcrSelect, HiddenNeedsAnOverlapOfPositiveWidthAndHeight) {
    const OcrWord& beta = kWords[1];  // 60..90 x 10..22
    struct Case {
        Annotation annotation;
        bool hidden;
    };
    const Case cases[] = {
        {blur(70, 15, 75, 18), true},
        {blur(75, 18, 70, 15), true},   // corners in any order
        {blur(90, 10, 120, 22), false},  // touches the right edge only
        {blur(60, 0, 90, 10), false},    // touches the top edge only
        {blur(89, 21, 95, 30), true},
        {box(60, 10, 90, 22), false},    // only Blur hides
    };
    for (const Case& c : cases) EXPECT_EQ(ocr_word_hidden(beta, std::span(&c.annotation, 1)), c.hidden);
}

TEST(OcrSelect, WordUnderThePointIncludesEdgesAndSkipsHiddenWords) {
    EXPECT_EQ(ocr_word_at_point(kWords, {}, 60, 10), 1u);
    EXPECT_EQ(ocr_word_at_point(kWords, {}, 90, 22), 1u);
    EXPECT_EQ(ocr_word_at_point(kWords, {}, 55, 15), std::nullopt);
    // A double click on a word partly under a Blur picks nothing, even off the Blur...
    const Annotation hide_beta[] = {blur(80, 8, 92, 24)};
    EXPECT_EQ(ocr_word_at_point(kWords, hide_beta, 70, 15), std::nullopt);
    // ...unless another, visible word's box also holds the point.
    std::vector<OcrWord> overlapping = kWords;
    overlapping.push_back({"over", 62, 12, 78, 20, 0});
    EXPECT_EQ(ocr_word_at_point(overlapping, hide_beta, 70, 15), 5u);
}

TEST(OcrSelect, NearestWordTakesTheNearestLineThenTheNearestWordOnIt) {
    EXPECT_EQ(tweak_nearest_ocr_word({}, 0, 0), std::nullopt);
    // Between the lines, nearer to line 1, right of "eps".
    EXPECT_EQ(tweak_nearest_ocr_word(kWords, 140, 35), 4u);
    // Nearer to line 0, far left.
    EXPECT_EQ(tweak_nearest_ocr_word(kWords, 0, 25), 0u);
    // Exactly between the lines: the earlier word's line wins; on it, beta is nearest.
    EXPECT_EQ(tweak_nearest_ocr_word(kWords, 75, 31), 1u);
    // A tie on the line: the earlier word wins.
    EXPECT_EQ(tweak_nearest_ocr_word(kWords, 55, 16), 0u);
}

TEST(OcrSelect, DragTakesTheNearWordWithinOneAndAHalfHeights) {
    // Word height 12: the margin is 18 (1.5 x 12).
    EXPECT_EQ(ocr_word_for_drag(kWords, {}, 70, 15), 1u);       // on a word
    EXPECT_EQ(ocr_word_for_drag(kWords, {}, 85, 70), 4u);       // 18 below "eps", 5 to its right
    EXPECT_EQ(ocr_word_for_drag(kWords, {}, 85, 71), std::nullopt);  // 19 below
    EXPECT_EQ(ocr_word_for_drag(kWords, {}, 98, 46), 4u);       // 18 right of "eps"
    EXPECT_EQ(ocr_word_for_drag(kWords, {}, 99, 46), std::nullopt);
    // Small words still reach 12 px (1.5 x 8).
    const std::vector<OcrWord> tiny = {{"x", 10, 10, 14, 14, 0}};
    EXPECT_EQ(ocr_word_for_drag(tiny, {}, 12, 26), 0u);
    EXPECT_EQ(ocr_word_for_drag(tiny, {}, 12, 27), std::nullopt);
    // The nearest word hidden under a Blur gives nothing.
    const Annotation hide_eps[] = {blur(58, 38, 82, 54)};
    EXPECT_EQ(ocr_word_for_drag(kWords, hide_eps, 85, 60), std::nullopt);
}

TEST(OcrSelect, SelectedTextJoinsWordsByLine) {
    struct Case {
        std::optional<std::uint64_t> anchor, cursor;
        std::string text;
    };
    const Case cases[] = {
        {0, 4, "alpha beta gamma\ndelta eps"},
        {4, 0, "alpha beta gamma\ndelta eps"},
        {1, 3, "beta gamma\ndelta"},
        {2, 2, "gamma"},
        {3, 9, "delta eps"},  // an end past the list is cut to the last word
        {7, 9, ""},           // a selection that starts past the last word is empty
        {std::nullopt, 2, ""},
        {1, std::nullopt, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(selected_ocr_text(kWords, {}, c.anchor, c.cursor), c.text);
}

TEST(OcrSelect, HiddenWordsAreLeftOutOfTheText) {
    const Annotation hide_beta[] = {blur(58, 8, 92, 24)};
    EXPECT_EQ(selected_ocr_text(kWords, hide_beta, 0, 2), "alpha gamma");
    const Annotation hide_line_end[] = {blur(95, 5, 160, 30)};
    EXPECT_EQ(selected_ocr_text(kWords, hide_line_end, 1, 3), "beta\ndelta");
}

TEST(OcrSelect, NoWordsSelectNothing) {
    // Cutting to the last word must not wrap around when there is none.
    EXPECT_EQ(ocr_selection_range(0, 0, 0), std::nullopt);
    EXPECT_EQ(ocr_selection_range(3, 1, 0), std::nullopt);
    EXPECT_EQ(selected_ocr_text({}, {}, 0, 0), "");
    EXPECT_EQ(ocr_selection_range(5, 1, 3), (std::pair<std::size_t, std::size_t>{1, 2}));
}
