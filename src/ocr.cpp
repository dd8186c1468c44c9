#include "ocr.h"

namespace qc {

Result<std::string> ocr_text(const RgbaImage&) {
    // Recognition through Windows.Media.Ocr is not part of this build yet.
    return fail("text recognition is not available in this build");
}

}  // namespace qc
