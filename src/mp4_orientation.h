// How an MP4 or MOV file asks for its video to be turned when shown: the display matrix
// of its video track's header (tkhd), as phones write it for clips held upright.
#pragma once

#include "files.h"

#include <cstdint>
#include <span>

namespace qc {

// Clockwise quarter turns of the picture as players show it: 0, 90, 180 or 270. A matrix
// that is not a plain turn (a mirror, a scale) counts as 0, as does a file whose head
// cannot be read.
[[nodiscard]] std::uint32_t video_rotation_from_file(const fs::path& file) noexcept;

// The turn a track header's matrix (its nine 32-bit fields, big-endian) asks for.
[[nodiscard]] std::uint32_t rotation_from_matrix(std::span<const std::uint8_t, 36> matrix) noexcept;

}  // namespace qc
