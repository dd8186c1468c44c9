#include "tweak.h"

namespace qc {

Status open_in_editor(const RgbaImage&, const std::vector<MatteStyle>&, std::size_t, HMONITOR, const std::string&) {
    // The editor window is not part of this build yet; the caller keeps the capture.
    return fail("the screenshot editor is not available in this build");
}

}  // namespace qc
