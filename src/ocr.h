// Text recognition as the capture flow calls it.
#pragma once

#include "error.h"
#include "image.h"

#include <string>

namespace qc {

// The recognised text as joined lines, or an error ("no text found in the capture").
[[nodiscard]] Result<std::string> ocr_text(const RgbaImage& capture);

}  // namespace qc
