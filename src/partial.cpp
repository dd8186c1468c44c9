#include "partial.h"

namespace qc {

fs::path recording_partial_path(const fs::path& final_path, std::uint64_t) { return final_path; }
fs::path recording_partial_path_for(const fs::path& final_path, std::uint32_t, std::uint64_t) { return final_path; }
std::optional<StalePartialName> parse_stale_partial_name(std::string_view) { return std::nullopt; }
std::size_t recover_stale_recordings(const fs::path&) { return 0; }
bool is_transient_playability_error(const Error&) noexcept { return false; }
PlayabilityCheck set_playability_check(PlayabilityCheck) noexcept { return nullptr; }

}  // namespace qc
