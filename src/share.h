// Share links: uploads a PNG or MP4 file to the share service.
#pragma once

#include "error.h"
#include "files.h"

#include <string>

namespace qc {

// Blocks until the upload ends; the public link, or an error.
[[nodiscard]] Result<std::string> share_file(const fs::path& path);

}  // namespace qc
