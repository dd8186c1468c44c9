#include "recdone.h"

namespace qc {

namespace {
constexpr std::uint64_t kSmallestPlayableVideo = 512;
}

Status validate_finalized_video(const fs::path& video) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(video.c_str(), GetFileExInfoStandard, &data)) return fail_last("read video metadata");
    std::uint64_t size = (std::uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    if (size < kSmallestPlayableVideo) return fail("video file is too small to play");
    // No decoder here yet: answer "cannot tell" (a Win32-facility code), never "broken",
    // so that nobody deletes a recording on this check's word.
    return fail_hr(HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED), "decode finalized video");
}

}  // namespace qc
