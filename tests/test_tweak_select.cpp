// Select-text mode in a real editor window under Wine, with the stand-in recogniser:
// the words are read and highlighted, a drag selects a run, Ctrl+C copies it, Blur hides
// words, and a capture without text or a recognition that cannot start says so.
#include "tweak.h"

#include "gdi.h"
#include "ocr.h"
#include "clipboard_holder.h"
#include "support.h"
#include "tweak_support.h"

#include "../tools/fixtures/text_fixture.h"

#include <gtest/gtest.h>

using namespace qc;
using namespace qc::test;
using namespace std::chrono_literals;

namespace {

const std::vector<std::string> kLines = {"Order 4471 shipped today", "Track it on the portal."};

class SelectText : public EditorInput {
protected:
    void SetUp() override {
        EditorInput::SetUp();
        select_ocr_standin(true);
        drawn_ = fixture::draw_text(kLines, 18, 360, 80);
    }
    void TearDown() override {
        select_ocr_standin(false);
        set_ocr_worker_start_failure_for_testing(false);
        EditorInput::TearDown();
    }
    SelectTextState& mode() { return *tab().select_text; }
    // Enters select-text mode and waits for the words.
    void enter_and_read() {
        click(item(PanelKind::SelectTextButton));
        ASSERT_TRUE(tab().select_text);
        ASSERT_TRUE(wait_until([&] { return !mode().ocr_pending; }, 20s));
    }
    // Client point at the middle of recognised word i.
    POINT word_point(std::size_t i) {
        const OcrWord& w = mode().recognised_words[i];
        return at((w.left + w.right) / 2, (w.top + w.bottom) / 2);
    }
    std::uint32_t pixel(const std::vector<std::uint32_t>& img, POINT p) {
        return img[std::size_t(p.y) * st().client_width + std::size_t(p.x)] & 0xFFFFFF;
    }
    fixture::DrawnText drawn_;
};

int distance_to(std::uint32_t bgr, COLORREF colour) {
    return std::abs(int(bgr >> 16 & 255) - GetRValue(colour)) + std::abs(int(bgr >> 8 & 255) - GetGValue(colour)) +
           std::abs(int(bgr & 255) - GetBValue(colour));
}

Annotation blur_over(const OcrWord& w) {
    Annotation a;
    a.shape = Annotation::Blur{{w.left - 2, w.top - 2}, {w.right + 2, w.bottom + 2}};
    return a;
}

}  // namespace

TEST_F(SelectText, TheWordsAreReadAndHighlighted) {
    ASSERT_TRUE(open(drawn_.image));
    enter_and_read();
    ASSERT_EQ(mode().recognised_words.size(), drawn_.words.size());
    for (std::size_t i = 0; i < drawn_.words.size(); ++i) {
        const OcrWord& w = mode().recognised_words[i];
        EXPECT_EQ(w.text, drawn_.words[i].text);
        EXPECT_EQ(w.left, float(drawn_.words[i].left));
        EXPECT_EQ(w.bottom, float(drawn_.words[i].bottom));
    }
    EXPECT_FALSE(mode().ocr_message);

    // Paper inside a word's box is tinted toward the accent, more so once selected.
    const OcrWord& first = mode().recognised_words[0];
    const POINT inside = at(first.left + 1, first.top);  // the ink box's top-left corner is paper
    const POINT outside = at(first.left + 1, first.top - 6);
    const COLORREF accent = st().palette.accent;
    std::vector<std::uint32_t> before = painted();
    mode().select_anchor = 0;
    mode().select_cursor = 0;
    std::vector<std::uint32_t> after = painted();
    EXPECT_LT(distance_to(pixel(before, inside), accent), distance_to(pixel(before, outside), accent));
    EXPECT_LT(distance_to(pixel(after, inside), accent), distance_to(pixel(before, inside), accent));
    // A word under a Blur is not highlighted: the window looks as if it had no words.
    tab().annotations.push_back(blur_over(first));
    rebuild_tweak_preview(st());
    const std::vector<std::uint32_t> hidden = painted();
    const std::vector<OcrWord> words = mode().recognised_words;
    mode().recognised_words.clear();
    const std::vector<std::uint32_t> bare = painted();
    mode().recognised_words = words;
    EXPECT_EQ(pixel(hidden, inside), pixel(bare, inside));
    EXPECT_NE(pixel(hidden, word_point(1)), pixel(bare, word_point(1)));
}

TEST_F(SelectText, ADragSelectsARunAndCtrlCCopiesIt) {
    HWND keeper = CreateWindowExW(0, L"STATIC", L"keeper", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
    ASSERT_TRUE(open(drawn_.image));
    enter_and_read();
    ASSERT_EQ(mode().recognised_words.size(), 9u);
    // From "4471" on the first line to "it" on the second.
    drag(word_point(1), word_point(5));
    EXPECT_EQ(mode().select_anchor, 1u);
    EXPECT_EQ(mode().select_cursor, 5u);
    key('C', true);
    EXPECT_EQ(clipboard_text(), "4471 shipped today\nTrack it");
    EXPECT_EQ(mode().ocr_message, "copied 27 characters");
    {
        // A clipboard that stays busy: the message says why, and the log has it.
        test::ClipboardHolder holder;
        ASSERT_TRUE(holder.holding());
        key('C', true);
        holder.release();
        const std::string prefix = "could not copy to the clipboard: ";
        ASSERT_TRUE(mode().ocr_message);
        EXPECT_TRUE(mode().ocr_message->starts_with(prefix)) << *mode().ocr_message;
        EXPECT_GT(mode().ocr_message->size(), prefix.size());
        EXPECT_NE(test::log_text().find("recognized text clipboard copy failed: "), std::string::npos);
    }

    // A double click takes one word; Ctrl+A takes them all.
    double_click(word_point(7));
    key('C', true);
    EXPECT_EQ(clipboard_text(), "the");
    key('A', true);
    key('C', true);
    EXPECT_EQ(clipboard_text(), kLines[0] + "\n" + kLines[1]);

    // Blurred words are left out of what is copied.
    tab().annotations.push_back(blur_over(mode().recognised_words[2]));
    key('C', true);
    EXPECT_EQ(clipboard_text(), "Order 4471 today\nTrack it on the portal.");
    DestroyWindow(keeper);
}

TEST_F(SelectText, WordsOfACroppedTabAreInCapturePixels) {
    fixture::TextPaint paint;
    paint.left = 200;
    paint.top = 120;
    const fixture::DrawnText placed = fixture::draw_text(kLines, 18, 620, 260, paint);
    ASSERT_TRUE(open(placed.image));
    tweak_apply_crop(tab(), TweakCropRect{150, 90, 400, 120});
    enter_and_read();
    ASSERT_EQ(mode().recognised_words.size(), placed.words.size());
    for (std::size_t i = 0; i < placed.words.size(); ++i) {
        EXPECT_EQ(mode().recognised_words[i].left, float(placed.words[i].left));
        EXPECT_EQ(mode().recognised_words[i].top, float(placed.words[i].top));
    }
}

TEST_F(SelectText, ACaptureWithoutTextSaysSoAndSelectsNothing) {
    ASSERT_TRUE(open(tweak_pattern(320, 200)));
    enter_and_read();
    EXPECT_EQ(mode().ocr_message, "no text found in this capture");
    EXPECT_TRUE(mode().recognised_words.empty());
    // A press in the preview finds no word; a selection left over from before finds none.
    drag(at(20, 20), at(200, 120));
    EXPECT_FALSE(mode().select_anchor);
    mode().select_anchor = 0;
    mode().select_cursor = 0;
    key('C', true);
    EXPECT_EQ(mode().ocr_message, "select some text first");
    EXPECT_TRUE(IsWindow(w_));
}

TEST_F(SelectText, ARecognitionThatCannotStartSaysSoAndTheEditorGoesOn) {
    ASSERT_TRUE(open(drawn_.image));
    set_ocr_worker_start_failure_for_testing(true);
    click(item(PanelKind::SelectTextButton));
    ASSERT_TRUE(tab().select_text);
    EXPECT_FALSE(mode().ocr_pending);
    EXPECT_EQ(mode().ocr_message,
              "could not read text from this capture: " + win32_error(ERROR_NOT_ENOUGH_MEMORY, "").innermost());
    EXPECT_NE(test::log_text().find("text recognition could not start: start the text recognition thread: "),
              std::string::npos);
    EXPECT_TRUE(IsWindow(w_));
    // Leaving and entering again reads the text.
    set_ocr_worker_start_failure_for_testing(false);
    key(VK_ESCAPE);
    enter_and_read();
    EXPECT_EQ(mode().recognised_words.size(), 9u);
}
