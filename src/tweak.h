// The screenshot editor as the capture flow calls it.
#pragma once

#include "error.h"
#include "image.h"
#include "matte.h"

#include <windows.h>

#include <string>
#include <vector>

namespace qc {

// Opens the capture in a new editor tab on `matte` (index into `styles`).
[[nodiscard]] Status open_in_editor(const RgbaImage& capture, const std::vector<MatteStyle>& styles, std::size_t matte,
                                    HMONITOR monitor, const std::string& title);

}  // namespace qc
