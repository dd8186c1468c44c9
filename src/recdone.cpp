#include "recdone.h"

#include "video_decode.h"

#include <string>

namespace qc {

VideoEditMark recdone_edit_mark(const VideoEditorState& s) {
    return VideoEditMark{s.trim_start, s.trim_end, s.matte_index, s.aspect_index, s.padding, s.crop, s.items, s.sections};
}

namespace {
constexpr std::uint64_t SMALLEST_PLAYABLE_VIDEO = 512;
}

Status validate_finalized_video(const fs::path& video) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(video.c_str(), GetFileExInfoStandard, &data))
        return fail_last("read video metadata for " + path_utf8(video));
    const std::uint64_t size = (std::uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    if (size < SMALLEST_PLAYABLE_VIDEO) return fail("video is unexpectedly small (" + std::to_string(size) + " bytes)");
    // A small filmstrip proves that frames decode; the decoder's own error stays
    // innermost, so the recovery can tell a passing failure from a broken file.
    FilmstripDecode probe = QC_TRY(with_context(decode_filmstrip(video, 96, 48, {}), "decode finalized video"));
    if (probe.duration <= 0) return fail("video has no playable duration");
    if (probe.filmstrip.empty()) return fail("video has no decodable frames");
    return {};
}

}  // namespace qc
