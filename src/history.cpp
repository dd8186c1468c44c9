#include "history.h"

namespace qc {

std::optional<fs::path> history_file_path() { return std::nullopt; }
Result<fs::path> require_app_data_dir(const std::optional<fs::path>& path) {
    if (!path) return fail("Windows has no application data directory");
    return *path;
}
Result<Log> parse_history_log(std::string_view) { return fail("not implemented yet"); }
Result<std::string> serialize_history_log(const Log&) { return fail("not implemented yet"); }
Result<Log> read_history_index(const fs::path&) { return fail("not implemented yet"); }
std::vector<Entry> load_history_view() { return {}; }
Status write_history_index(const fs::path&, const std::vector<Entry>&) { return fail("not implemented yet"); }
void remove_history_entries_for_path(std::vector<Entry>&, const fs::path&) {}
std::optional<std::string> sanitize_source_title(const std::optional<std::string>&) { return std::nullopt; }
bool history_entry_exists(const fs::path&) noexcept { return false; }
bool history_paths_equal(const fs::path&, const fs::path&) { return false; }
void append_history_entry(Entry) {}

}  // namespace qc
