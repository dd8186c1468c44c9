// Finished-recording checks shared with the video editor.
#pragma once

#include "error.h"
#include "files.h"

namespace qc {

// Success when a finished (or partial) MP4 plays: its metadata reads, it holds at
// least 512 bytes, and a small filmstrip decodes with a duration above 0.
[[nodiscard]] Status validate_finalized_video(const fs::path& video);

}  // namespace qc
