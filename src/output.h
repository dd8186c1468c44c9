// Screenshot files: names, partial files, the save with its history entry, and output sizing.
#pragma once

#include "error.h"
#include "files.h"
#include "image.h"
#include "timefmt.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qc {

// Marker inside a screenshot partial file's name: "<final name>.quillcast-partial-<pid>-<ns>".
inline constexpr std::string_view SCREENSHOT_PARTIAL_MARKER = ".quillcast-partial-";

// "quillcast-<%Y%m%d-%H%M%S%3f>-<label in lower case>.png".
[[nodiscard]] std::string screenshot_file_name(const LocalTime& when, std::string_view label);
// "<final name>.quillcast-partial-<pid>-<unix ns>" beside the final path; the final
// name is "capture.png" when the path has none or it is not valid Unicode.
[[nodiscard]] fs::path screenshot_partial_path(const fs::path& final_path, std::uint32_t pid, std::int64_t unix_ns);

// Moves the partial file to the screenshot name of `unix_ns` in `folder`, never over
// an existing file: a taken name moves on to the next millisecond's name.
[[nodiscard]] Result<fs::path> publish_screenshot(const fs::path& partial, const fs::path& folder, std::string_view label,
                                                  std::int64_t unix_ns);

// Writes the image as a PNG through a partial file, flushes it, publishes it under
// a name that no other file holds, and appends it to the history index (which
// never fails the save: `indexed`, when given, receives how that went). Returns the
// final path.
[[nodiscard]] Result<fs::path> save_capture_png(const RgbaImage& image, std::string_view label, const fs::path& folder,
                                                const std::optional<std::string>& source_title = std::nullopt,
                                                Status* indexed = nullptr);
// The same with the image's PNG already encoded (encode_png): a capture encodes once
// and puts the same bytes in the file and on the clipboard.
[[nodiscard]] Result<fs::path> save_encoded_capture_png(const RgbaImage& image, std::string_view png,
                                                        std::string_view label, const fs::path& folder,
                                                        const std::optional<std::string>& source_title = std::nullopt,
                                                        Status* indexed = nullptr);
// What a capture that was saved but could not be indexed says where "done" or "copied"
// would be: "saved as <path> but not added to History: <why>".
[[nodiscard]] std::string saved_not_indexed_text(const fs::path& saved, const Error& why);

// Where a save at the end of the session goes when the captures folder refuses it: a folder
// of the program's own, %LOCALAPPDATA%\Quillcast\Kept at session end (made when first used);
// none when Windows has no local application data folder.
[[nodiscard]] std::optional<fs::path> kept_captures_dir();
// Notes a capture saved there, for the next start to tell the user.
[[nodiscard]] Status note_capture_kept_at_session_end(const fs::path& saved);
// The captures noted since the last start told of them, those still on disk, in order; the
// note is cleared.
[[nodiscard]] std::vector<fs::path> take_captures_kept_at_session_end();

// Scales down (Lanczos3) so the longer side is at most max_edge; 0 means no limit.
// Never enlarges.
[[nodiscard]] RgbaImage fit_to_max_edge(const RgbaImage& image, std::uint32_t max_edge);
// The size fit_to_max_edge gives.
[[nodiscard]] std::pair<std::uint32_t, std::uint32_t> fitted_size(std::uint32_t width, std::uint32_t height,
                                                                  std::uint32_t max_edge) noexcept;

// "Original" (0), "Compact" (1200), "Email" (1600), else "<n>px".
[[nodiscard]] std::string output_size_label(std::uint32_t max_edge);

}  // namespace qc
