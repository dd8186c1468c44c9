// Developer switches that exercise the capture road from the command line (--bench,
// --assets, --annotate-demo), and the small operations the developer switches share.
#pragma once

#include "annotate.h"
#include "error.h"
#include "scroll.h"

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qc {

// --bench <title>: three timed captures of the window, the last saved as
// quillcast-bench.png in the current folder.
[[nodiscard]] Status run_bench_switch(const std::vector<std::string>& args);
// --assets <title> <folder>: the window's capture as raw.png and on each of the
// mattes (padding 0.08, free aspect, scale 2) as matte-<name>.png in the folder.
[[nodiscard]] Status run_assets_switch(const std::vector<std::string>& args);
// --annotate-demo <title>: the window's capture with the nine demo annotations, saved
// as quillcast-annotate-demo.png in the current folder.
[[nodiscard]] Status run_annotate_demo_switch(const std::vector<std::string>& args);

// --ocr <title> and --ocr-words <title|png> [out.json]; args[0] is the switch.
[[nodiscard]] Status run_ocr_switch(const std::vector<std::string>& args);
[[nodiscard]] Status run_ocr_words_switch(const std::vector<std::string>& args);

// The nine demo annotations for a capture of width x height, in drawing order.
[[nodiscard]] std::vector<Annotation> annotate_demo_items(std::uint32_t width, std::uint32_t height);

// ScrollTarget::Window anchored at the centre of the window's rectangle (each
// coordinate halved toward zero); a rectangle that cannot be read counts as zero.
[[nodiscard]] ScrollTarget window_center(HWND window);
// The shapes as annotations in colour 0, size 1.0, backdrop opacity 1.0, no backdrop.
[[nodiscard]] std::vector<Annotation> annotations_with_default_style(std::vector<Annotation::Shape> shapes);

}  // namespace qc
