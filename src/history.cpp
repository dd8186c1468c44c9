#include "history.h"

#include "diag.h"
#include "json.h"
#include "state.h"
#include "text.h"

#include <algorithm>

namespace qc {
namespace {

std::string escape_token(std::string_view key) {
    std::string out;
    for (char c : key) {
        if (c == '~') out += "~0";
        else if (c == '/') out += "~1";
        else out += c;
    }
    return out;
}

std::string invalid_length(std::size_t n, std::string_view expected) {
    return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

Result<std::optional<std::string>> read_source(const Json& v, JsonPos pos) {
    if (v.is_null()) return std::optional<std::string>{};
    if (v.is_string()) return std::optional<std::string>(v.get<std::string>());
    return fail(json_error("invalid type: " + json_describe(v) + ", expected a string", pos));
}

constexpr const char* kFields[] = {"path", "saved_at", "width", "height", "style", "source"};

Status read_field(Entry& e, int field, const Json& v, JsonPos pos) {
    switch (field) {
        case 0: e.path = path_from_utf8(QC_TRY(json_string(v, pos))); break;
        case 1: e.saved_at = QC_TRY(json_signed(v, pos)); break;
        case 2: e.width = static_cast<std::uint32_t>(QC_TRY(json_unsigned(v, pos, 32))); break;
        case 3: e.height = static_cast<std::uint32_t>(QC_TRY(json_unsigned(v, pos, 32))); break;
        case 4: e.style = QC_TRY(json_string(v, pos)); break;
        default: e.source = QC_TRY(read_source(v, pos)); break;
    }
    return {};
}

Result<Entry> read_entry(const JsonDoc& doc, const Json& v, const std::string& ptr) {
    Entry e;
    JsonPos here = doc.pos(ptr);
    if (v.is_object()) {
        bool seen[6] = {};
        // Keys occur once each: the JSON reader refuses a repeated key with "duplicate field".
        for (auto it = v.begin(); it != v.end(); ++it) {
            for (int f = 0; f < 6; ++f) {
                if (it.key() != kFields[f]) continue;
                QC_CHECK(read_field(e, f, it.value(), doc.pos(ptr + "/" + escape_token(it.key()))));
                seen[f] = true;
            }
        }
        for (int f = 0; f < 5; ++f)
            if (!seen[f]) return fail(json_error(std::string("missing field `") + kFields[f] + "`", here));
        return e;
    }
    if (v.is_array()) {
        if (v.size() < 5 || v.size() > 6) return fail(json_error(invalid_length(v.size(), "struct Entry with 6 elements"), here));
        for (std::size_t f = 0; f < v.size(); ++f)
            QC_CHECK(read_field(e, static_cast<int>(f), v[f], doc.pos(ptr + "/" + std::to_string(f))));
        return e;
    }
    return fail(json_error("invalid type: " + json_describe(v) + ", expected struct Entry", here));
}

Result<std::vector<Entry>> read_entries(const JsonDoc& doc, const Json& v, const std::string& ptr) {
    if (!v.is_array()) return fail(json_error("invalid type: " + json_describe(v) + ", expected a sequence", doc.pos(ptr)));
    std::vector<Entry> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out.push_back(QC_TRY(read_entry(doc, v[i], ptr + "/" + std::to_string(i))));
    return out;
}

std::int64_t precise_unix_nanos() noexcept {
    FILETIME ft;
    GetSystemTimePreciseAsFileTime(&ft);
    std::uint64_t t = (std::uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    constexpr std::uint64_t kEpoch = 116444736000000000ull;  // 1970-01-01 in 100 ns since 1601
    if (t < kEpoch) return 0;
    return static_cast<std::int64_t>((t - kEpoch) * 100);
}

// The system error alone under `context`, without the file helper's own step name.
Error system_error_in(Error e, std::string context) {
    if (e.source == ErrorSource::Win32) return win32_error(e.code, std::move(context));
    return std::move(e).context(std::move(context));
}

void keep_newest(std::vector<Entry>& entries) {
    if (entries.size() > HISTORY_LIMIT)
        entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(entries.size() - HISTORY_LIMIT));
}

void keep_existing(std::vector<Entry>& entries) {
    std::erase_if(entries, [](const Entry& e) { return !history_entry_exists(e.path); });
}

bool is_unicode_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::u32string to_scalars(std::string_view utf8) {
    std::wstring w = to_wide(utf8);
    std::u32string out;
    out.reserve(w.size());
    for (std::size_t i = 0; i < w.size(); ++i) {
        char32_t c = w[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (w[i + 1] - 0xDC00);
            ++i;
        }
        out.push_back(c);
    }
    return out;
}

std::string from_scalars(std::u32string_view s) {
    std::wstring w;
    for (char32_t c : s) {
        if (c >= 0x10000) {
            c -= 0x10000;
            w.push_back(static_cast<wchar_t>(0xD800 + (c >> 10)));
            w.push_back(static_cast<wchar_t>(0xDC00 + (c & 0x3FF)));
        } else {
            w.push_back(static_cast<wchar_t>(c));
        }
    }
    return to_utf8(w);
}

}  // namespace

std::optional<fs::path> history_file_path() {
    auto base = known_folder_path(FOLDERID_RoamingAppData);
    if (!base) return std::nullopt;
    return *base / L"quillcast" / L"history.json";
}

Result<fs::path> require_app_data_dir(const std::optional<fs::path>& path) {
    if (!path) return fail("Windows has no application data directory");
    return *path;
}

Result<Log> parse_history_log(std::string_view bytes) {
    JsonDoc doc = QC_TRY(json_parse(bytes));
    const Json& root = doc.value;
    Log log;
    if (root.is_object()) {
        // Other keys are skipped; a second "entries" is refused by the JSON reader.
        auto it = root.find("entries");
        if (it != root.end()) log.entries = QC_TRY(read_entries(doc, *it, "/entries"));
        return log;
    }
    if (root.is_array()) {
        if (root.size() > 1) return fail(json_error(invalid_length(root.size(), "struct Log with 1 element"), doc.pos("")));
        if (root.size() == 1) log.entries = QC_TRY(read_entries(doc, root[0], "/0"));
        return log;
    }
    return fail(json_error("invalid type: " + json_describe(root) + ", expected struct Log", doc.pos("")));
}

Result<std::string> serialize_history_log(const Log& log) {
    Json entries = Json::array();
    for (const Entry& e : log.entries) {
        if (!is_well_formed_utf16(e.path.native()))
            return fail(make_error("path contains invalid unicode characters").context("serialize history index"));
        Json j = Json::object();
        j["path"] = path_utf8(e.path);
        j["saved_at"] = e.saved_at;
        j["width"] = e.width;
        j["height"] = e.height;
        j["style"] = e.style;
        j["source"] = e.source ? Json(*e.source) : Json(nullptr);
        entries.push_back(std::move(j));
    }
    Json root = Json::object();
    root["entries"] = std::move(entries);
    return json_pretty(root);
}

Result<Log> read_history_index(const fs::path& path) {
    auto bytes = read_file_if_exists(path);
    if (!bytes) return fail(system_error_in(std::move(bytes.error()), "read history index"));
    if (!*bytes) return Log{};
    auto parsed = parse_history_log(**bytes);
    if (parsed) return std::move(*parsed);
    fs::path aside = with_extension(path, L"json.corrupt-" + std::to_wstring(precise_unix_nanos()));
    if (!MoveFileExW(path.c_str(), aside.c_str(), 0)) return fail_last("quarantine corrupt history index");
    diag_log("corrupt history index quarantined: " + parsed.error().text());
    return Log{};
}

std::vector<Entry> load_history_view() {
    StateLock lock(HISTORY_STATE_MUTEX);
    auto path = history_file_path();
    if (!path) return {};
    auto bytes = read_file_if_exists(*path);
    if (!bytes || !*bytes) return {};
    auto log = parse_history_log(**bytes);
    if (!log) return {};
    std::vector<Entry> entries = std::move(log->entries);
    keep_existing(entries);
    keep_newest(entries);
    std::reverse(entries.begin(), entries.end());
    return entries;
}

Status write_history_index(const fs::path& path, const std::vector<Entry>& entries) {
    if (auto d = ensure_directory(path.parent_path()); !d)
        return fail(system_error_in(std::move(d.error()), "create history directory"));
    Log log{entries};
    std::string text = QC_TRY(serialize_history_log(log));
    if (auto w = write_state_file_atomic(path, text); !w) return fail(std::move(w.error()).context("write history index"));
    return {};
}

void remove_history_entries_for_path(std::vector<Entry>& entries, const fs::path& path) {
    std::erase_if(entries, [&](const Entry& e) { return history_paths_equal(e.path, path); });
}

std::optional<std::string> sanitize_source_title(const std::optional<std::string>& title) {
    if (!title) return std::nullopt;
    std::u32string cleaned;
    for (char32_t c : to_scalars(*title)) {
        if ((c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF)
            continue;
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) c = U' ';
        cleaned.push_back(c);
    }
    std::size_t b = 0, e = cleaned.size();
    while (b < e && is_unicode_space(cleaned[b])) ++b;
    while (e > b && is_unicode_space(cleaned[e - 1])) --e;
    if (b == e) return std::nullopt;
    std::u32string_view kept(cleaned.data() + b, std::min<std::size_t>(e - b, 200));
    return from_scalars(kept);
}

bool history_entry_exists(const fs::path& path) noexcept {
    // Opening follows links to the final target; a folder or a dangling link fails the test.
    HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool exists = false;
    FILE_ATTRIBUTE_TAG_INFO tag{};
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) {
        bool surrogate = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(tag.ReparseTag);
        exists = !(tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !surrogate;
    } else if (GetFileInformationByHandle(h, &info)) {
        exists = !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
    }
    CloseHandle(h);
    return exists;
}

bool history_paths_equal(const fs::path& a, const fs::path& b) {
    auto parts = [](const fs::path& p) {
        std::vector<std::wstring> out;
        for (const auto& part : p) {
            const std::wstring& s = part.native();
            if (s.empty() || s == L".") continue;
            // The root directory component is one separator, in either spelling.
            if (s == L"/" || s == L"\\") {
                out.push_back(L"\\");
                continue;
            }
            out.push_back(s);
        }
        return out;
    };
    return parts(a) == parts(b);
}

void append_history_entry(Entry entry) {
    StateLock lock(HISTORY_STATE_MUTEX);
    auto path = history_file_path();
    if (!path) return;
    auto log = read_history_index(*path);
    if (!log) {
        diag_log("capture not indexed, history unreadable this save: " + log.error().text());
        return;
    }
    std::vector<Entry> entries = std::move(log->entries);
    entries.push_back(std::move(entry));
    keep_existing(entries);
    keep_newest(entries);
    if (auto w = write_history_index(*path, entries); !w)
        diag_log("capture not indexed, history write failed: " + w.error().text());
}

}  // namespace qc
