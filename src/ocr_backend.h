// What a text recogniser reports, before the program's own rules are applied.
// Windows.Media.Ocr and the stand-in both implement OcrEngine; ocr.cpp chooses between them.
#pragma once

#include "error.h"
#include "image.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qc {

struct OcrEngineWord {
    std::string text;
    float x = 0, y = 0, width = 0, height = 0;  // in pixels of the bitmap the engine read
};
struct OcrEngineLine {
    std::string text;
    std::vector<OcrEngineWord> words;  // left empty when the words were not asked for
};
struct OcrPage {
    std::vector<OcrEngineLine> lines;
    float scale = 1.0f;  // the bitmap the engine read is the image scaled by this (at most 1)
};

// Whether a recognition reads each line's words and their boxes too, or the lines' text alone.
enum class LineWords : std::uint8_t { Skip, Read };

class OcrEngine {
public:
    virtual ~OcrEngine() = default;
    // Creates the engine (errors carry "create OCR engine"), fits the image to the engine's
    // largest side, recognises ("recognize") and reads the lines, and their words when asked.
    // Runs on the calling thread.
    virtual Result<OcrPage> recognize(const RgbaImage& image, LineWords words) = 0;
};

}  // namespace qc
