// Select-text mode of the editor: reading the text of a tab, what the mode shows and
// how it picks words. These are filled in together with text recognition; until then
// a request comes back at once as an error, so no tab ever holds recognised words and
// there is nothing to highlight, pick or copy.
#include "tweak.h"

namespace qc {

void tweak_start_text_recognition(HWND hwnd, RgbaImage image, AnnotationPoint offset, std::uint64_t tab_id,
                                  std::uint64_t job_id) {
    (void)image;
    (void)offset;
    PendingOcrResult result{std::string("text recognition is not available in this build"), tab_id, job_id, 0, hwnd,
                            tweak_window_generation(hwnd)};
    (void)ocr_results().park_and_post(std::move(result), WM_OCR_RESULT);
}

void paint_tweak_text_selection(HDC dc, const TweakState& s) {
    (void)dc;
    (void)s;
}

std::optional<std::size_t> tweak_ocr_word_at_point(const TweakState& s, AnnotationPoint p) {
    (void)s;
    (void)p;
    return std::nullopt;
}

std::optional<std::size_t> tweak_ocr_word_near_point(const TweakState& s, AnnotationPoint p) {
    (void)s;
    (void)p;
    return std::nullopt;
}

std::optional<std::size_t> tweak_ocr_word_for_drag(const TweakState& s, AnnotationPoint p) {
    (void)s;
    (void)p;
    return std::nullopt;
}

std::string tweak_selected_ocr_text(const TweakState& s) {
    (void)s;
    return {};
}

}  // namespace qc
