/*
 * Keeps the settings record in step with a JSON file and a copy in memory, and works out the
 * capture folders and shortcut from it. A single table of rows, one per key, drives both writing
 * and parsing, so the two directions cannot drift apart. Loads and updates hold the state lock
 * while they touch the file, and take the cache mutex inside it. Plain loading always yields a
 * usable record, strict loading passes errors on, and an update runs read, change, write and cache
 * as one transaction.
 */
#include "config.h"

#include "diag.h"
#include "json.h"
#include "state.h"
#include "text.h"
#include "timefmt.h"

#include <knownfolders.h>

#include <algorithm>
#include <mutex>
#include <utility>

namespace qc {
namespace {

// Counts calls to read_config_file, including those that find no folder or no file.
thread_local std::uint64_t t_file_reads = 0;

// Guards CONFIG_CACHE. It is not recursive, so code that holds it uses CONFIG_CACHE directly;
// calling cached_config or store_config_cache there would lock it twice. Where both locks are
// needed, the state lock comes first.
std::mutex CACHE_GUARD;
std::optional<Config> CONFIG_CACHE;  // the last record read or written by this process

// A JSON null is a successful read of an empty optional, which is distinct from a failed Result.
Result<std::optional<std::string>> read_opt_string(JsonReader& r) {
    if (QC_TRY(r.take_null())) return std::optional<std::string>{};
    return std::optional<std::string>(QC_TRY(r.read_string()));
}

// How each member type of Config is read from and written to its JSON value.
template <class T> Result<T> read_value(JsonReader& r);
template <> Result<bool> read_value<bool>(JsonReader& r) { return r.read_bool(); }
template <> Result<std::string> read_value<std::string>(JsonReader& r) { return r.read_string(); }
template <> Result<std::uint64_t> read_value<std::uint64_t>(JsonReader& r) { return r.read_unsigned(64); }
template <> Result<std::uint32_t> read_value<std::uint32_t>(JsonReader& r) {
    return static_cast<std::uint32_t>(QC_TRY(r.read_unsigned(32)));
}
template <> Result<std::optional<std::string>> read_value<std::optional<std::string>>(JsonReader& r) {
    return read_opt_string(r);
}
template <> Result<std::optional<bool>> read_value<std::optional<bool>>(JsonReader& r) {
    if (QC_TRY(r.take_null())) return std::optional<bool>{};
    return std::optional<bool>(QC_TRY(r.read_bool()));
}

template <class T> Json json_value(const T& v) { return Json(v); }
// Overload resolution prefers this more specialized form for optionals. An unset one is written as
// null, which the readers above turn back into an unset one.
template <class T> Json json_value(const std::optional<T>& v) { return v ? Json(*v) : Json(nullptr); }

// One row per key of config.json, in file order: the key, and how its member is read and
// written. The array form of the file takes the values in this order too.
struct ConfigKey {
    std::string_view key;
    Status (*read)(Config&, JsonReader&);
    Json (*write)(const Config&);
};

// The member pointer is a template argument, so the lambdas capture nothing and convert to the
// plain function pointers a row holds. A failed read returns before the assignment and leaves the
// member as it was.
template <auto Member>
constexpr ConfigKey key_row(std::string_view key) {
    using T = std::remove_cvref_t<decltype(std::declval<Config&>().*Member)>;
    return {key,
            [](Config& c, JsonReader& r) -> Status {
                c.*Member = QC_TRY(read_value<T>(r));
                return {};
            },
            [](const Config& c) { return json_value(c.*Member); }};
}

// Position carries meaning in the array form: element 0 is save_dir and element 2 is export_scale.
// A row inserted in the middle would shift the meaning of the values after it.
constexpr ConfigKey CONFIG_KEYS[] = {
    key_row<&Config::save_dir>("save_dir"),
    key_row<&Config::last_style>("last_style"),
    key_row<&Config::export_scale>("export_scale"),
    key_row<&Config::output_max_edge>("output_max_edge"),
    key_row<&Config::onboarded>("onboarded"),
    key_row<&Config::capture_prtscn>("capture_prtscn"),
    key_row<&Config::record_gif>("record_gif"),
    key_row<&Config::record_audio>("record_audio"),
    key_row<&Config::record_fps>("record_fps"),
    key_row<&Config::video_dir>("video_dir"),
    key_row<&Config::auto_update>("auto_update"),
    key_row<&Config::telemetry>("telemetry"),
    key_row<&Config::telemetry_id>("telemetry_id"),
    key_row<&Config::keep_editor_open>("keep_editor_open"),
    key_row<&Config::capture_hotkey>("capture_hotkey"),
    key_row<&Config::capture_delay_secs>("capture_delay_secs"),
};
constexpr std::size_t CONFIG_KEY_COUNT = std::size(CONFIG_KEYS);

// The result points into CONFIG_KEYS, so subtracting the table's start gives the row's index;
// parse_config relies on this.
const ConfigKey* find_key(std::string_view key) {
    auto it = std::ranges::find(CONFIG_KEYS, key, &ConfigKey::key);
    return it == std::end(CONFIG_KEYS) ? nullptr : &*it;
}

}  // namespace

Config default_config() { return Config{}; }
std::string default_capture_hotkey() { return std::string(DEFAULT_CAPTURE_HOTKEY); }

// Differs from the defaults in being onboarded, with Print Screen capture and automatic updates
// off. The text "None" makes parse_capture_hotkey_setting return no shortcut.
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
    for (const ConfigKey& k : CONFIG_KEYS) j[std::string(k.key)] = k.write(c);
    return json_pretty(j);
}

std::vector<std::string_view> config_keys() {
    std::vector<std::string_view> keys;
    for (const ConfigKey& k : CONFIG_KEYS) keys.push_back(k.key);
    return keys;
}

// Parsing starts from the defaults, so whatever the text omits keeps its default: {"record_fps":
// 60} changes that one member, and a short array leaves the later rows alone.
Result<Config> parse_config(std::string_view text) {
    JsonReader r(without_utf8_bom(text));
    Config c = default_config();
    auto kind = QC_TRY(r.peek());
    // Taken before the reader enters the value, so that a length error can point at the array's
    // start.
    std::size_t root = r.value_offset();
    if (kind == JsonReader::Kind::Object) {
        QC_CHECK(r.begin_object());
        bool seen[CONFIG_KEY_COUNT] = {};
        while (auto key = QC_TRY(r.next_key())) {
            const ConfigKey* k = find_key(*key);
            // Keys outside the record are skipped however often they occur, whatever they hold.
            if (!k) {
                QC_CHECK(r.skip_value());
                continue;
            }
            // The exchange marks the key and returns the earlier mark, so a known key's second
            // occurrence fails before its value is read.
            if (std::exchange(seen[k - CONFIG_KEYS], true))
                return fail(r.error_at(r.key_offset(), "duplicate field `" + *key + "`"));
            QC_CHECK(k->read(c, r));
        }
    } else if (kind == JsonReader::Kind::Array) {
        QC_CHECK(r.begin_array());
        std::size_t n = 0;
        while (QC_TRY(r.next_element())) {
            // Surplus elements are still consumed and counted, so the error below can give the
            // true length: 18 values against 16 rows reports 18.
            if (n < CONFIG_KEY_COUNT) QC_CHECK(CONFIG_KEYS[n].read(c, r));
            else QC_CHECK(r.skip_value());
            ++n;
        }
        if (n > CONFIG_KEY_COUNT)
            return fail(r.error_at(root, fill("invalid length {}, expected struct Config with {} elements", n,
                                              CONFIG_KEY_COUNT)));
    } else {
        return fail(r.invalid_type("struct Config"));
    }
    QC_CHECK(r.finish());
    return c;
}

std::uint64_t config_file_reads_on_this_thread() noexcept { return t_file_reads; }

// Three outcomes: an error, an empty optional when there is no folder or no file, or the parsed
// record. It takes no lock and leaves the cache alone; both are up to the caller.
Result<std::optional<Config>> read_config_file() {
    ++t_file_reads;
    auto path = config_file_path();
    if (!path) return std::optional<Config>{};
    // The file is named: a message about it must say which file and, for its text, which line.
    auto text = read_file_if_exists(*path);
    if (!text) return fail(std::move(text.error()).context("read config file " + path_utf8(*path)));
    if (!*text) return std::optional<Config>{};
    auto parsed = parse_config(**text);
    if (!parsed) return fail(std::move(parsed.error()).context("parse config file " + path_utf8(*path)));
    return std::optional<Config>(std::move(*parsed));
}

// Without a settings folder this succeeds and writes nothing, so update_config still caches the
// change for this process.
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
    std::optional<ConfigProblem> ignored;
    return load_config_noting(ignored);
}

// Turns each failure into a usable record: the cached one if there is one, otherwise
// failsafe_config(). A missing file is no problem and gives the defaults.
Config load_config_noting(std::optional<ConfigProblem>& problem) {
    problem.reset();
    StateLock lock(CONFIG_STATE_MUTEX);
    auto r = read_config_file();
    if (!r) diag_log("config could not be loaded: " + r.error().text());
    std::lock_guard guard(CACHE_GUARD);
    if (!r) {
        // Recorded under the same guard as the choice on the next line, so the flag matches the
        // record returned.
        problem = ConfigProblem{r.error(), CONFIG_CACHE.has_value()};
        return CONFIG_CACHE ? *CONFIG_CACHE : failsafe_config();
    }
    if (!*r) {
        // Forgets the old record, so that settings from a file since removed cannot later stand in
        // as the last good ones.
        CONFIG_CACHE.reset();
        return default_config();
    }
    CONFIG_CACHE = **r;
    return **r;
}

Result<Config> load_config_strict() {
    StateLock lock(CONFIG_STATE_MUTEX);
    // An error returns here, before the cache is touched, so the last good record survives.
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
    // Only a parse error with a cached record to fall back on leads to quarantine. Other failures,
    // such as an unreadable file, go back to the caller with the file left in place.
    if (r.error().category != ErrorCategory::Json || !cached) return fail(std::move(r.error()));
    // The nanosecond count gives successive quarantined copies different names. If the move fails,
    // the error ends the update before the corrupt file can be overwritten.
    fs::path aside = with_extension(*path, to_wide("json.corrupt-" + std::to_string(unix_nanos_now())));
    if (!MoveFileExW(path->c_str(), aside.c_str(), MOVEFILE_REPLACE_EXISTING))
        return fail_last("quarantine corrupt config");
    diag_log("corrupt config was quarantined; restoring last-known-good settings");
    return *cached;
}

// The record is read from the file again rather than taken from the cache, so changes saved by
// another process are kept. The callback runs with the state lock held.
Result<Config> update_config(const std::function<void(Config&)>& change) {
    StateLock lock(CONFIG_STATE_MUTEX);
    // Another process's change could be lost under this one's.
    if (auto held = lock.status(); !held) {
        diag_log("config update failed: " + held.error().text());
        return fail(std::move(held).error());
    }
    auto loaded = load_config_file();
    if (!loaded) {
        diag_log("config update failed because existing state could not be loaded: " + loaded.error().text());
        return fail(std::move(loaded.error()));
    }
    Config c = std::move(*loaded);
    change(c);
    // Writing comes before caching: a failed write returns here, and the cache never holds a
    // change that was reported as failed.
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
    // Two separators and then something else: \\server passes, while \folder and \\\folder do not.
    return p.size() >= 3 && sep(p[0]) && sep(p[1]) && !sep(p[2]);
}

fs::path configured_or_default(const std::optional<std::string>& configured, const GUID& id) {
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

// No value means the shortcut is turned off, so " NONE " gives none. Text that does not parse
// falls back to the default shortcut instead, so a typing mistake does not disable capture.
std::optional<Shortcut> parse_capture_hotkey_setting(std::string_view text) {
    std::string_view t = trim(text);
    if (iequals_ascii(t, "none")) return std::nullopt;
    if (auto s = parse_shortcut(t)) return s;
    return parse_shortcut(default_capture_hotkey());
}

}  // namespace qc
