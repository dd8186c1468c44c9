// Text recognition as the capture flow and the editor call it: Windows.Media.Ocr, or
// the program's own stand-in recogniser when that was selected explicitly.
#pragma once

#include "completion.h"
#include "error.h"
#include "image.h"
#include "ocr_backend.h"

// Only the JSON type's name: the many files that include this header for recognition
// are spared nlohmann-json, which the callers of ocr_words_to_json include (json.h).
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qc {

// One recognised word: its box in pixels of the image that was read, and its line.
struct OcrWord {
    std::string text;  // as the engine returned it
    float left = 0;
    float top = 0;
    float right = 0;
    float bottom = 0;
    std::uint64_t line = 0;  // 0-based index of the recognised line
    friend bool operator==(const OcrWord&, const OcrWord&) = default;
};

// Every recognised word in the engine's order (lines in order, words in order within a
// line), boxes in pixels of `image`. No text gives an empty list. Blocks for the whole
// recognition; a thread that is a single-threaded apartment keeps its messages moving.
[[nodiscard]] Result<std::vector<OcrWord>> ocr_words(const RgbaImage& image);
// The recognised lines joined by "\n", or an error ("no text found in the capture").
[[nodiscard]] Result<std::string> ocr_text(const RgbaImage& capture);

// What the editor's select-text action hands to a recognition thread.
struct OcrJob {
    RgbaImage image;              // the tab's capture, or its applied crop
    std::uint64_t tab_id = 0;     // the requesting tab
    std::uint64_t job_id = 0;     // the tab's ocr_job for this request
    HWND window = nullptr;        // the editor window
    std::uint64_t generation = 0;  // the window's generation when the job was made
    float offset_x = 0, offset_y = 0;  // where the image's origin lies in the capture
};

// Posted to the editor window whose recognition result was parked; lParam is its token.
inline constexpr UINT WM_OCR_RESULT = WM_USER + 43;
// A parked text-recognition result for an editor window. `result_id` is the token
// posted with WM_OCR_RESULT.
struct PendingOcrResult {
    Result<std::vector<OcrWord>> result;  // the words, or why there are none
    std::uint64_t tab_id = 0;
    std::uint64_t job_id = 0;
    std::uint64_t result_id = 0;
    HWND owner = nullptr;
    std::uint64_t owner_generation = 0;
};

// OCR_RESULTS: the editor's mailbox for recognition results and its window generations.
[[nodiscard]] ParkedResults<PendingOcrResult>& ocr_results();
// The recognition thread's body: reads the words, moves their boxes into capture pixels
// (or keeps the failure), parks the result in OCR_RESULTS for the window and posts
// it WM_OCR_RESULT, unless the window was destroyed or replaced meanwhile or is no
// editor window; then the result is dropped and nobody is told.
// Fails when a live editor window could not be told.
Status ocr_worker(OcrJob job);
// Runs ocr_worker as a background job, never waited for. Fails when its thread cannot start.
[[nodiscard]] Status start_ocr_worker(OcrJob job);
// Test seam: every start fails as if the system refused the thread.
void set_ocr_worker_start_failure_for_testing(bool fail) noexcept;

// Environment variable that selects the stand-in recogniser (any non-empty value but "0").
inline constexpr const char* OCR_STANDIN_ENV = "QUILLCAST_OCR_STANDIN";

// The engine in use: the stand-in when selected, else Windows.Media.Ocr.
[[nodiscard]] OcrEngine& ocr_engine();
void select_ocr_standin(bool on) noexcept;
[[nodiscard]] bool ocr_standin_selected() noexcept;
// Test seam: an engine that replaces both (nullptr restores the normal choice).
void set_ocr_engine_for_testing(OcrEngine* engine) noexcept;

// Longest side used when the engine cannot tell its own.
inline constexpr std::uint32_t OCR_DEFAULT_MAX_DIMENSION = 2600;

// The image an engine with this largest side reads: scaled by f = max_side / longer side
// (Catmull-Rom, each side at least 1) when it is larger, else unchanged with f = 1.
struct FittedImage {
    std::optional<RgbaImage> resized;  // none: use the original
    float scale = 1.0f;
};
[[nodiscard]] FittedImage fit_for_recognition(const RgbaImage& image, std::uint32_t max_side);

// How the picture is handed to Windows.Media.Ocr: the engine's own pixel format, B, G,
// R, A (Windows.Graphics.Imaging.BitmapPixelFormat.Bgra8 = 87), with the alpha byte
// ignored (BitmapAlphaMode.Ignore = 2): a window's transparent corners are not read as
// premultiplied colour, and the engine converts nothing.
struct OcrBitmapFormat {
    std::int32_t pixel_format;
    std::int32_t alpha_mode;
};
[[nodiscard]] OcrBitmapFormat ocr_bitmap_format() noexcept;
// The image's pixels in that order (bytes 0 and 2 of every pixel exchanged), into `out`.
void ocr_bitmap_pixels(const RgbaImage& image, std::vector<std::uint8_t>& out);

// The program's rules over an engine's page: blank words left out, boxes back in pixels
// of the original image, line numbers from the line order.
[[nodiscard]] std::vector<OcrWord> words_from_page(const OcrPage& page);
// Lines joined by "\n"; only white space gives "no text found in the capture".
[[nodiscard]] Result<std::string> text_from_page(const OcrPage& page);

// Waits up to `limit` for `handle` to be signalled; false when the limit passed first. A
// single-threaded apartment's thread goes on dispatching its window messages meanwhile;
// messages for the thread itself and a quit request are kept and posted again once the wait
// is over.
bool wait_dispatching_messages(HANDLE handle, std::chrono::milliseconds limit);

// How long Windows.Media.Ocr gets for one recognition before it is cancelled.
inline constexpr std::chrono::milliseconds OCR_ENGINE_LIMIT = std::chrono::seconds(30);
// How long a window's thread waits for a recognition it handed to a job: longer than the
// engine's own limit, so that the engine's words come first.
inline constexpr std::chrono::milliseconds OCR_PAGE_WAIT_LIMIT = std::chrono::seconds(45);
// Test seam: that wait's limit (0: the usual one).
void set_ocr_page_wait_for_testing(std::chrono::milliseconds limit) noexcept;

// One object per word: {"line": n, "rect": [l, t, r, b], "text": "..."}, each rect
// value rounded to one decimal in single precision (not finite: null).
[[nodiscard]] nlohmann::ordered_json ocr_words_to_json(const std::vector<OcrWord>& words);

}  // namespace qc
