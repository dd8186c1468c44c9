// The developer switches that run the export pipelines on a video file without the
// editor window: --video-speed-test, --video-edit-test and --trim-test.
#pragma once

#include "error.h"
#include "files.h"
#include "video_decode.h"
#include "video_items.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc {

// --video-speed-test <mp4>: a 4x section over the middle half, exported to <name>.speed.mp4
// and its length checked against the plan's.
[[nodiscard]] Status run_video_speed_test(const std::vector<std::string>& args);
// --video-edit-test <mp4>: the file on its Adaptive matte at 1:1 with 14 % padding and
// four items, to <name>.edit.mp4.
[[nodiscard]] Status run_video_edit_test(const std::vector<std::string>& args);
// --trim-test <file> [a] [b] [n]: seconds a to b, on matte preset n when given, to
// <name>.matte.mp4 (with a preset) or <name>.trim.mp4.
[[nodiscard]] Status run_trim_test(const std::vector<std::string>& args);

// The first filmstrip frame, or "video has no preview frame".
[[nodiscard]] Result<FrameImage> require_preview_frame(const std::optional<FrameImage>& frame);
// Seconds as text to 100 ns units, toward zero and saturated; not a number gives 0;
// an absent or unreadable text gives `fallback`.
[[nodiscard]] std::int64_t parse_trim_seconds(const std::optional<std::string>& text, std::int64_t fallback) noexcept;
// The four items of --video-edit-test, shown from 0 to `end`.
[[nodiscard]] std::vector<OverlayItem> video_edit_test_items(std::int64_t end);
// 100 ns units as seconds with two decimals ("6.25").
[[nodiscard]] std::string seconds_text(std::int64_t ticks);

}  // namespace qc
