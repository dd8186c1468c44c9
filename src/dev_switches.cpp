/*
 * Command-line runs that find a window by title, capture it and leave a PNG, recognised text or
 * JSON behind, with their progress on stderr. Operands start at index 1 of the argument list,
 * since index 0 is the switch itself. The steps run in sequence and the first failure returns at
 * once through QC_TRY or QC_CHECK, so whatever was written before it stays on disk. The annotation
 * builders and window_center only compute values and can be used without running a switch.
 */
#include "dev_switches.h"

#include "capture.h"
#include "compose.h"
#include "console.h"
#include "files.h"
#include "json.h"
#include "matte.h"
#include "mode_args.h"
#include "ocr.h"
#include "png.h"
#include "text.h"
#include "timefmt.h"
#include "window.h"

#include <chrono>
#include <cstdio>

namespace qc {
namespace {

// The usage text goes along with the missing-title check, so each switch words its own hint; a
// failed lookup returns as an error too, never as a null handle to test for.
Result<HWND> window_from_args(const std::vector<std::string>& args, std::string_view usage) {
    std::string title = QC_TRY(require_argument(arg_at(args, 1), usage));
    return require_window_match(find_window_by_title(title), title);
}

// Encoding ends in memory before the file is touched, so a capture that cannot be encoded leaves
// an existing file as it was. The context added tells an encoder failure from a write failure.
Status save_png(const RgbaImage& image, const fs::path& path) {
    std::string bytes = QC_TRY(with_context(encode_png(image), "encode png"));
    return with_write_path_context(write_file(path, bytes), path);
}

std::string lower(std::string_view s) { return ascii_lower(s); }

// Gives the box as left,top and width x height, not as two corners: a word from (10, 20) to (50,
// 32) shows as 10.0,20.0 and 40.0x12.0. The text is joined on after the fixed buffer, so a long
// word is not cut.
std::string word_line(const OcrWord& w) {
    char measures[96];
    std::snprintf(measures, sizeof measures, "line %2llu  [%6.1f,%6.1f %6.1fx%5.1f]  ",
                  static_cast<unsigned long long>(w.line), double(w.left), double(w.top), double(w.right - w.left),
                  double(w.bottom - w.top));
    return measures + w.text;
}


}  // namespace

Status run_bench_switch(const std::vector<std::string>& args) {
    HWND window = QC_TRY(window_from_args(args, "--bench needs a window title substring"));
    RgbaImage last;
    // The window lookup stays outside the clock, and so do the PNG encoding and the write. Each
    // run replaces the image of the run before; a run that fails ends the switch with no PNG
    // saved.
    for (int run = 1; run <= 3; ++run) {
        auto started = std::chrono::steady_clock::now();
        last = QC_TRY(capture_window(window));
        auto elapsed = std::chrono::steady_clock::now() - started;
        write_stderr_line(fill("bench {}: {}x{} in {}", run, last.width, last.height, format_elapsed(elapsed)));
    }
    fs::path out = fs::current_path() / L"quillcast-bench.png";
    QC_CHECK(save_png(last, out));
    write_stderr_line(fill("bench: raw capture saved to {}", path_utf8(out)));
    return {};
}

Status run_assets_switch(const std::vector<std::string>& args) {
    constexpr std::string_view usage = "--assets <title substr> <outdir>";
    std::string title = QC_TRY(require_argument(arg_at(args, 1), usage));
    fs::path folder = path_from_utf8(QC_TRY(require_argument(arg_at(args, 2), usage)));
    // The window is matched before the folder is made, so a mistyped title leaves no new folder
    // behind.
    HWND window = QC_TRY(require_window_match(find_window_by_title(title), title));
    QC_CHECK(with_context(ensure_directory(folder), "create " + path_utf8(folder)));
    RgbaImage capture = QC_TRY(with_context(capture_window(window), "capture failed"));
    // One capture serves all mattes, which keeps the results comparable. The first PNG that fails
    // stops the loop, and raw.png comes last, so in a fresh folder its presence means that every
    // matte was saved.
    for (const MatteStyle& style : build_matte_styles(capture)) {
        RgbaImage composed = compose_capture(capture, style.background, 0.08f, COMPOSE_MODE_FREE, 2);
        fs::path path = folder / path_from_utf8("matte-" + lower(style.name) + ".png");
        QC_CHECK(save_png(composed, path));
        write_stderr_line(fill("{} {}x{}", path_utf8(path), composed.width, composed.height));
    }
    return save_png(capture, folder / L"raw.png");
}

std::vector<Annotation> annotate_demo_items(std::uint32_t width, std::uint32_t height) {
    const float w = static_cast<float>(width), h = static_cast<float>(height);
    // Positions are fractions of the capture, so the layout keeps its proportions at any size: at
    // 1000 x 500 the arrow runs from (150, 375) to (450, 200).
    auto at = [&](float fx, float fy) { return AnnotationPoint{fx * w, fy * h}; };
    // The backdrop is off unless an item asks for it; of the items below only the text does.
    auto item = [](Annotation::Shape shape, std::uint64_t colour, std::uint8_t backdrop = 0) {
        Annotation a;
        a.shape = std::move(shape);
        a.color = colour;
        a.size = 1.0f;
        a.backdrop_opacity = 0.68f;
        a.backdrop = backdrop;
        return a;
    };
    return {
        item(Annotation::Arrow{at(0.15f, 0.75f), at(0.45f, 0.4f)}, 0),
        item(Annotation::Box{at(0.55f, 0.3f), at(0.9f, 0.5f)}, 2),
        item(Annotation::Blur{at(0.55f, 0.6f), at(0.9f, 0.75f)}, 0),
        item(Annotation::Text{"the bug is here", at(0.12f, 0.82f)}, 1, 1),
        item(Annotation::Line{at(0.1f, 0.12f), at(0.45f, 0.12f)}, 3),
        item(Annotation::Oval{at(0.52f, 0.08f), at(0.95f, 0.24f)}, 1),
        item(Annotation::Mark{at(0.08f, 0.28f), at(0.45f, 0.36f)}, 1),
        item(Annotation::Step{at(0.2f, 0.55f), 1}, 0),
        item(Annotation::Step{at(0.5f, 0.62f), 2}, 0),
    };
}

Status run_annotate_demo_switch(const std::vector<std::string>& args) {
    HWND window = QC_TRY(window_from_args(args, "--annotate-demo needs a title substring"));
    RgbaImage image = QC_TRY(capture_window(window));
    const std::vector<Annotation> items = annotate_demo_items(image.width, image.height);
    // Draws straight into the capture, so no unmarked copy remains; the items must be placed from
    // this image's own width and height.
    draw_annotations(image, items, 1.0f, 1.0f, 0.0f, 0.0f);
    fs::path out = fs::current_path() / L"quillcast-annotate-demo.png";
    QC_CHECK(save_png(image, out));
    write_stderr_line(fill("saved {}", path_utf8(out)));
    return {};
}

ScrollTarget window_center(HWND window) {
    RECT r{};
    // A failed read falls back to an all-zero rectangle, which anchors the target at (0, 0) but
    // still names the window. Otherwise an edge pair of -5 and 2 sums to -3 and gives -1, not -2.
    if (!GetWindowRect(window, &r)) r = RECT{};
    return ScrollTarget{ScrollTarget::Window{window, POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2}}};
}

// Takes the list by value so that each shape can be moved into its annotation; the order of the
// shapes is kept.
std::vector<Annotation> annotations_with_default_style(std::vector<Annotation::Shape> shapes) {
    std::vector<Annotation> out;
    out.reserve(shapes.size());
    for (auto& shape : shapes) {
        Annotation a;
        a.shape = std::move(shape);
        a.color = 0;
        a.size = 1.0f;
        a.backdrop_opacity = 1.0f;
        a.backdrop = 0;
        out.push_back(std::move(a));
    }
    return out;
}

Status run_ocr_switch(const std::vector<std::string>& args) {
    std::string title = QC_TRY(require_argument(arg_at(args, 1), "--ocr needs a title substring"));
    HWND window = QC_TRY(require_window_match(find_window_by_title(title), title));
    RgbaImage capture = QC_TRY(capture_window(window));
    std::string text = QC_TRY(ocr_text(capture));
    write_stderr_line(fill("--- {} chars ---", text.size()));
    std::size_t start = 0;
    // Prints at most 12 lines. The test is <= so that the empty piece after a final newline is
    // still shown: for "a\n" start reaches 2, the size, prints a blank line, then becomes 3 and
    // ends the loop. Empty text gives one blank line.
    for (int shown = 0; shown < 12 && start <= text.size(); ++shown) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        write_stderr_line(std::string_view(text).substr(start, end - start));
        start = end + 1;
    }
    return {};
}

Status run_ocr_words_switch(const std::vector<std::string>& args) {
    constexpr std::string_view usage = "--ocr-words <title|png> [out.json]";
    // Surplus operands are refused before any capture is made, which also means that args[2]
    // further down is the last one.
    if (args.size() > 3) return fail(std::string(usage));
    std::string target = QC_TRY(require_argument(arg_at(args, 1), usage));
    RgbaImage image;
    // A name ending in .png is a file, whether or not it is there: its error names it.
    const fs::path file = path_from_utf8(target);
    // An existing file wins over a window of the same title, whatever its extension. The extension
    // is compared in lower case, so a missing SHOT.PNG is still treated as a file and not searched
    // for as a title.
    if (is_file(file) || ascii_lower(path_utf8(file.extension())) == ".png") {
        image = QC_TRY(with_context(load_png_file(file), "open image " + path_utf8(file)));
    } else {
        HWND window = QC_TRY(require_window_match(find_window_by_title(target), target));
        image = QC_TRY(capture_window(window));
    }
    std::vector<OcrWord> words = QC_TRY(ocr_words(image));
    // Without an output path the words go to stderr for reading and no JSON is built.
    if (args.size() < 3) {
        write_stderr_line(fill("--- {} words over {}x{} ---", words.size(), image.width, image.height));
        for (const OcrWord& w : words) write_stderr_line(word_line(w));
        return {};
    }
    Json doc = Json::object();
    doc["height"] = image.height;
    doc["width"] = image.width;
    doc["words"] = ocr_words_to_json(words);
    const fs::path out = path_from_utf8(args[2]);
    QC_CHECK(with_write_path_context(write_file(out, json_compact(doc)), out));
    write_stderr_line(fill("{} words over {}x{} -> {}", words.size(), image.width, image.height, path_utf8(out)));
    return {};
}

}  // namespace qc
