// Finished-recording checks shared with the video editor.
#pragma once

#include "error.h"
#include "files.h"

namespace qc {

// Success when the MP4 plays. Until the video decoder exists this checks only
// that the file can be examined and is large enough, and otherwise answers with a
// not-yet-supported error that the recovery keeps the file for.
[[nodiscard]] Status validate_finalized_video(const fs::path& video);

}  // namespace qc
