// config.json: the settings record, its exact format, the cache and the config transaction.
#pragma once

#include "error.h"
#include "files.h"
#include "shortcut.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc {

// The capture shortcut of a new configuration, and of one whose shortcut cannot be used.
inline constexpr std::string_view DEFAULT_CAPTURE_HOTKEY = "Ctrl+Alt+S";

struct Config {
    std::optional<std::string> save_dir;  // UTF-8 folder path
    std::uint64_t last_style = 0;
    std::uint32_t export_scale = 1;
    std::uint32_t output_max_edge = 0;
    bool onboarded = false;
    bool capture_prtscn = true;
    bool record_gif = false;
    std::string record_audio = "off";
    std::uint32_t record_fps = 30;
    std::optional<std::string> video_dir;
    bool auto_update = true;
    std::optional<bool> telemetry;
    std::optional<std::string> telemetry_id;
    bool keep_editor_open = true;
    std::string capture_hotkey = std::string(DEFAULT_CAPTURE_HOTKEY);
    std::uint32_t capture_delay_secs = 5;

    friend bool operator==(const Config&, const Config&) = default;
};

[[nodiscard]] Config default_config();
[[nodiscard]] inline Config clone_config(const Config& c) { return c; }
[[nodiscard]] std::string default_capture_hotkey();
// What load_config gives for an unreadable file with nothing cached: changes nothing, sends nothing.
[[nodiscard]] Config failsafe_config();

// %APPDATA%\quillcast\config.json, or none without the known folder.
[[nodiscard]] std::optional<fs::path> config_file_path();

[[nodiscard]] std::string serialize_config(const Config& c);
// The keys of config.json in file order, one per member of Config.
[[nodiscard]] std::vector<std::string_view> config_keys();
// Parses the file's text with the strict reading rules (errors are ErrorCategory::Json).
[[nodiscard]] Result<Config> parse_config(std::string_view text);
// None when the file does not exist.
[[nodiscard]] Result<std::optional<Config>> read_config_file();
[[nodiscard]] Status write_config_file(const Config& c);
// The read inside a transaction (caller holds the config mutex); may quarantine a corrupt file.
[[nodiscard]] Result<Config> load_config_file();

[[nodiscard]] Config load_config();
// Why load_config could not use the file, and what stands in for it.
struct ConfigProblem {
    Error error;              // names the file; a parse error says where in it
    bool last_read_kept = false;  // the settings read last stand in; otherwise failsafe_config()
};
// load_config, telling in `problem` when the file could not be read or parsed.
[[nodiscard]] Config load_config_noting(std::optional<ConfigProblem>& problem);
[[nodiscard]] Result<Config> load_config_strict();
[[nodiscard]] Result<Config> update_config(const std::function<void(Config&)>& change);
Result<Config> config_mark_onboarded();
Result<Config> config_set_last_style(std::uint64_t index);
Result<Config> config_set_capture_delay(std::uint32_t seconds);

// How many times the calling thread has read config.json (start-up reads it once).
[[nodiscard]] std::uint64_t config_file_reads_on_this_thread() noexcept;

void store_config_cache(const Config& c);
[[nodiscard]] std::optional<Config> cached_config();
void clear_config_cache_for_testing();

// save_dir / video_dir when it is an absolute path; otherwise (unset, empty or
// relative) Pictures\Quillcast / Videos\Quillcast.
[[nodiscard]] fs::path captures_dir(const Config& c);
[[nodiscard]] fs::path videos_dir(const Config& c);

[[nodiscard]] std::optional<Shortcut> parse_capture_hotkey_setting(std::string_view text);

}  // namespace qc
