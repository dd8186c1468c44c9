#include "config.h"

#include "diag.h"
#include "json.h"
#include "state.h"
#include "text.h"
#include "timefmt.h"

#include <mutex>
#include <utility>

namespace qc {
namespace {

thread_local std::uint64_t t_file_reads = 0;

std::mutex CACHE_GUARD;
std::optional<Config> CONFIG_CACHE;  // the last record read or written by this process

constexpr const char* KEYS[16] = {"save_dir",     "last_style",      "export_scale", "output_max_edge",
                                   "onboarded",    "capture_prtscn",  "record_gif",   "record_audio",
                                   "record_fps",   "video_dir",       "auto_update",  "telemetry",
                                   "telemetry_id", "keep_editor_open", "capture_hotkey", "capture_delay_secs"};

Json opt_string(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

Result<std::optional<std::string>> read_opt_string(JsonReader& r) {
    if (QC_TRY(r.take_null())) return std::optional<std::string>{};
    return std::optional<std::string>(QC_TRY(r.read_string()));
}

std::uint32_t narrow(std::uint64_t v) { return static_cast<std::uint32_t>(v); }

Status read_field(Config& c, std::size_t index, JsonReader& r) {
    switch (index) {
        case 0: c.save_dir = QC_TRY(read_opt_string(r)); break;
        case 1: c.last_style = QC_TRY(r.read_unsigned(64)); break;
        case 2: c.export_scale = narrow(QC_TRY(r.read_unsigned(32))); break;
        case 3: c.output_max_edge = narrow(QC_TRY(r.read_unsigned(32))); break;
        case 4: c.onboarded = QC_TRY(r.read_bool()); break;
        case 5: c.capture_prtscn = QC_TRY(r.read_bool()); break;
        case 6: c.record_gif = QC_TRY(r.read_bool()); break;
        case 7: c.record_audio = QC_TRY(r.read_string()); break;
        case 8: c.record_fps = narrow(QC_TRY(r.read_unsigned(32))); break;
        case 9: c.video_dir = QC_TRY(read_opt_string(r)); break;
        case 10: c.auto_update = QC_TRY(r.read_bool()); break;
        case 11:
            if (QC_TRY(r.take_null())) c.telemetry.reset();
            else c.telemetry = QC_TRY(r.read_bool());
            break;
        case 12: c.telemetry_id = QC_TRY(read_opt_string(r)); break;
        case 13: c.keep_editor_open = QC_TRY(r.read_bool()); break;
        case 14: c.capture_hotkey = QC_TRY(r.read_string()); break;
        case 15: c.capture_delay_secs = narrow(QC_TRY(r.read_unsigned(32))); break;
        default: return r.skip_value();
    }
    return {};
}

std::size_t field_index(std::string_view key) {
    for (std::size_t k = 0; k < 16; ++k)
        if (key == KEYS[k]) return k;
    return 16;
}

}  // namespace

Config default_config() { return Config{}; }
std::string default_capture_hotkey() { return "Ctrl+Alt+S"; }

Config failsafe_config() {
    Config c;
    c.onboarded = true;
    c.capture_prtscn = false;
    c.auto_update = false;
    c.telemetry.reset();
    c.capture_hotkey = "None";
    return c;
}

std::optional<fs::path> config_file_path() {
    auto base = known_folder_path(FOLDERID_RoamingAppData);
    if (!base) return std::nullopt;
    return *base / L"quillcast" / L"config.json";
}

std::string serialize_config(const Config& c) {
    Json j = Json::object();
    j["save_dir"] = opt_string(c.save_dir);
    j["last_style"] = c.last_style;
    j["export_scale"] = c.export_scale;
    j["output_max_edge"] = c.output_max_edge;
    j["onboarded"] = c.onboarded;
    j["capture_prtscn"] = c.capture_prtscn;
    j["record_gif"] = c.record_gif;
    j["record_audio"] = c.record_audio;
    j["record_fps"] = c.record_fps;
    j["video_dir"] = opt_string(c.video_dir);
    j["auto_update"] = c.auto_update;
    j["telemetry"] = c.telemetry ? Json(*c.telemetry) : Json(nullptr);
    j["telemetry_id"] = opt_string(c.telemetry_id);
    j["keep_editor_open"] = c.keep_editor_open;
    j["capture_hotkey"] = c.capture_hotkey;
    j["capture_delay_secs"] = c.capture_delay_secs;
    return json_pretty(j);
}

Result<Config> parse_config(std::string_view text) {
    JsonReader r(text);
    Config c = default_config();
    auto kind = QC_TRY(r.peek());
    std::size_t root = r.value_offset();
    if (kind == JsonReader::Kind::Object) {
        QC_CHECK(r.begin_object());
        bool seen[16] = {};
        while (auto key = QC_TRY(r.next_key())) {
            std::size_t k = field_index(*key);
            // Keys outside the record are skipped however often they occur, whatever they hold.
            if (k < 16 && std::exchange(seen[k], true))
                return fail(r.error_at(r.key_offset(), "duplicate field `" + *key + "`"));
            QC_CHECK(read_field(c, k, r));
        }
    } else if (kind == JsonReader::Kind::Array) {
        QC_CHECK(r.begin_array());
        std::size_t n = 0;
        while (QC_TRY(r.next_element())) QC_CHECK(read_field(c, n++, r));
        if (n > 16)
            return fail(r.error_at(root, "invalid length " + std::to_string(n) + ", expected struct Config with 16 elements"));
    } else {
        return fail(r.invalid_type("struct Config"));
    }
    QC_CHECK(r.finish());
    return c;
}

std::uint64_t config_file_reads_on_this_thread() noexcept { return t_file_reads; }

Result<std::optional<Config>> read_config_file() {
    ++t_file_reads;
    auto path = config_file_path();
    if (!path) return std::optional<Config>{};
    auto text = read_file_if_exists(*path);
    if (!text) return fail(std::move(text.error()).context("read config file"));
    if (!*text) return std::optional<Config>{};
    auto parsed = parse_config(**text);
    if (!parsed) return fail(std::move(parsed.error()).context("parse config file"));
    return std::optional<Config>(std::move(*parsed));
}

Status write_config_file(const Config& c) {
    auto path = config_file_path();
    if (!path) return {};
    if (auto d = ensure_directory(path->parent_path()); !d) return fail(std::move(d.error()).context("create config directory"));
    return write_state_file_atomic(*path, serialize_config(c));
}

void store_config_cache(const Config& c) {
    std::lock_guard lock(CACHE_GUARD);
    CONFIG_CACHE = c;
}

std::optional<Config> cached_config() {
    std::lock_guard lock(CACHE_GUARD);
    return CONFIG_CACHE;
}

void clear_config_cache_for_testing() {
    std::lock_guard lock(CACHE_GUARD);
    CONFIG_CACHE.reset();
}

Config load_config() {
    StateLock lock(CONFIG_STATE_MUTEX);
    auto r = read_config_file();
    if (!r) diag_log("config could not be loaded: " + r.error().text());
    std::lock_guard guard(CACHE_GUARD);
    if (!r) return CONFIG_CACHE ? *CONFIG_CACHE : failsafe_config();
    if (!*r) {
        CONFIG_CACHE.reset();
        return default_config();
    }
    CONFIG_CACHE = **r;
    return **r;
}

Result<Config> load_config_strict() {
    StateLock lock(CONFIG_STATE_MUTEX);
    auto r = QC_TRY(read_config_file());
    std::lock_guard guard(CACHE_GUARD);
    if (!r) {
        CONFIG_CACHE.reset();
        return default_config();
    }
    CONFIG_CACHE = *r;
    return *r;
}

Result<Config> load_config_file() {
    auto path = config_file_path();
    if (!path) return default_config();
    std::optional<Config> cached = cached_config();
    auto r = read_config_file();
    if (r) return *r ? **r : default_config();
    if (r.error().category != ErrorCategory::Json || !cached) return fail(std::move(r.error()));
    fs::path aside = with_extension(*path, to_wide("json.corrupt-" + std::to_string(unix_nanos_now())));
    if (!MoveFileExW(path->c_str(), aside.c_str(), MOVEFILE_REPLACE_EXISTING))
        return fail_last("quarantine corrupt config");
    diag_log("corrupt config was quarantined; restoring last-known-good settings");
    return *cached;
}

Result<Config> update_config(const std::function<void(Config&)>& change) {
    StateLock lock(CONFIG_STATE_MUTEX);
    auto loaded = load_config_file();
    if (!loaded) {
        diag_log("config update failed because existing state could not be loaded: " + loaded.error().text());
        return fail(std::move(loaded.error()));
    }
    Config c = std::move(*loaded);
    change(c);
    QC_CHECK(write_config_file(c));
    store_config_cache(c);
    return c;
}

Result<Config> config_mark_onboarded() {
    return update_config([](Config& c) { c.onboarded = true; });
}
Result<Config> config_set_last_style(std::uint64_t index) {
    return update_config([index](Config& c) { c.last_style = index; });
}
Result<Config> config_set_capture_delay(std::uint32_t seconds) {
    return update_config([seconds](Config& c) { c.capture_delay_secs = seconds; });
}

namespace {
// A drive with its root (C:\ or C:/), or a network or device path (\\server\share, \\?\).
bool is_absolute_folder(const std::wstring& p) {
    auto sep = [](wchar_t c) { return c == L'\\' || c == L'/'; };
    if (p.size() >= 3 && ((p[0] >= L'A' && p[0] <= L'Z') || (p[0] >= L'a' && p[0] <= L'z')) && p[1] == L':' && sep(p[2]))
        return true;
    return p.size() >= 3 && sep(p[0]) && sep(p[1]) && !sep(p[2]);
}

fs::path configured_or_default(const std::optional<std::string>& configured, const KNOWNFOLDERID& id) {
    // A folder that is not absolute (empty, relative, drive-relative) would depend on
    // where the process started, and history would index paths a later run drops.
    if (configured) {
        fs::path folder = path_from_utf8(*configured);
        if (is_absolute_folder(folder.native())) return folder;
    }
    auto base = known_folder_path(id);
    return (base ? *base : fs::path(L".")) / L"Quillcast";
}
}  // namespace

fs::path captures_dir(const Config& c) { return configured_or_default(c.save_dir, FOLDERID_Pictures); }
fs::path videos_dir(const Config& c) { return configured_or_default(c.video_dir, FOLDERID_Videos); }

std::optional<Shortcut> parse_capture_hotkey_setting(std::string_view text) {
    std::string_view t = trim(text);
    if (iequals_ascii(t, "none")) return std::nullopt;
    if (auto s = parse_shortcut(t)) return s;
    return parse_shortcut(default_capture_hotkey());
}

}  // namespace qc
