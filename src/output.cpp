#include "output.h"

namespace qc {

std::string screenshot_file_name(const LocalTime&, std::string_view) { return {}; }
fs::path screenshot_partial_path(const fs::path& final_path, std::uint32_t, std::int64_t) { return final_path; }
Result<fs::path> save_capture_png(const RgbaImage&, std::string_view, const fs::path&, const std::optional<std::string>&) {
    return fail("not implemented yet");
}
RgbaImage fit_to_max_edge(const RgbaImage& image, std::uint32_t) { return image; }
std::pair<std::uint32_t, std::uint32_t> fitted_size(std::uint32_t w, std::uint32_t h, std::uint32_t) noexcept { return {w, h}; }
std::string output_size_label(std::uint32_t) { return "Original"; }

}  // namespace qc
