#include "history.h"

#include "diag.h"
#include "handle.h"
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

std::string invalid_length(std::size_t n, std::string_view expected) {
    return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

Result<std::optional<std::string>> read_source(JsonReader& r) {
    if (QC_TRY(r.take_null())) return std::optional<std::string>{};
    return std::optional<std::string>(QC_TRY(r.read_string()));
}

constexpr const char* FIELDS[] = {"path", "saved_at", "width", "height", "style", "source"};
constexpr int FIELD_COUNT = 6;

Status read_field(Entry& e, int field, JsonReader& r) {
    switch (field) {
        case 0: e.path = path_from_utf8(QC_TRY(r.read_string())); break;
        case 1: e.saved_at = QC_TRY(r.read_signed()); break;
        case 2: e.width = static_cast<std::uint32_t>(QC_TRY(r.read_unsigned(32))); break;
        case 3: e.height = static_cast<std::uint32_t>(QC_TRY(r.read_unsigned(32))); break;
        case 4: e.style = QC_TRY(r.read_string()); break;
        case 5: e.source = QC_TRY(read_source(r)); break;
        default: return r.skip_value();
    }
    return {};
}

int field_index(std::string_view key) {
    for (int f = 0; f < FIELD_COUNT; ++f)
        if (key == FIELDS[f]) return f;
    return FIELD_COUNT;
}

Result<Entry> read_entry(JsonReader& r) {
    Entry e;
    auto kind = QC_TRY(r.peek());
    std::size_t here = r.value_offset();
    if (kind == JsonReader::Kind::Object) {
        QC_CHECK(r.begin_object());
        bool seen[FIELD_COUNT] = {};
        while (auto key = QC_TRY(r.next_key())) {
            int f = field_index(*key);
            if (f < FIELD_COUNT && std::exchange(seen[f], true))
                return fail(r.error_at(r.key_offset(), "duplicate field `" + *key + "`"));
            QC_CHECK(read_field(e, f, r));
        }
        for (int f = 0; f < 5; ++f)
            if (!seen[f]) return fail(r.error_at(here, std::string("missing field `") + FIELDS[f] + "`"));
        return e;
    }
    if (kind == JsonReader::Kind::Array) {
        QC_CHECK(r.begin_array());
        std::size_t n = 0;
        while (n < FIELD_COUNT && QC_TRY(r.next_element())) QC_CHECK(read_field(e, static_cast<int>(n++), r));
        if (n == FIELD_COUNT) n += QC_TRY(r.skip_rest());
        if (n < 5 || n > FIELD_COUNT) return fail(r.error_at(here, invalid_length(n, "struct Entry with 6 elements")));
        return e;
    }
    return fail(r.invalid_type("struct Entry"));
}

Result<std::vector<Entry>> read_entries(JsonReader& r) {
    if (QC_TRY(r.peek()) != JsonReader::Kind::Array) return fail(r.invalid_type("a sequence"));
    QC_CHECK(r.begin_array());
    std::vector<Entry> out;
    while (QC_TRY(r.next_element())) out.push_back(QC_TRY(read_entry(r)));
    return out;
}

// The system error alone under `context`, without the file helper's own step name.
Error system_error_in(Error e, std::string context) {
    if (e.source == ErrorSource::Win32) return win32_error(e.code, std::move(context));
    return std::move(e).context(std::move(context));
}

// A failure of the index under its own name; a folder where the file should be is said so
// in words, not as the system's "access denied".
// A read's error is the system's alone; a write's keeps the step that failed.
enum class IndexStep { Read, Write };
Error index_error(Error e, IndexStep step, const fs::path& path) {
    std::string context = (step == IndexStep::Read ? "read history index " : "write history index ") + path_utf8(path);
    const DWORD attrs = GetFileAttributesW(path.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
        return make_error("it is a folder, not a file").context(std::move(context));
    if (step == IndexStep::Read) return system_error_in(std::move(e), std::move(context));
    return std::move(e).context(std::move(context));
}

// The newest HISTORY_LIMIT entries that `keep` accepts, newest first. Same result as
// filtering and then keeping the newest, but a long index costs no more file tests
// than it takes to find them.
template <class Keep>
std::vector<Entry> newest_kept(std::vector<Entry>&& entries, Keep keep) {
    std::vector<Entry> kept;
    for (auto it = entries.rbegin(); it != entries.rend() && kept.size() < HISTORY_LIMIT; ++it)
        // A network path is never looked at just to list it.
        if (!is_local_drive_path(it->path) || keep(it->path)) kept.push_back(std::move(*it));
    return kept;
}

std::vector<Entry> newest_existing(std::vector<Entry>&& entries) {
    return newest_kept(std::move(entries), [](const fs::path& p) { return history_entry_exists(p); });
}

// What can be told of an entry's file without reading it.
enum class EntryFile { Present, NotAFile, Missing, Unknown };

// Whether the folder can be listed (an empty one included).
bool folder_readable(const fs::path& folder) noexcept {
    WIN32_FIND_DATAW fd;
    const UniqueFind find(FindFirstFileExW((folder / L"*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0));
    return find || GetLastError() == ERROR_FILE_NOT_FOUND;
}

// Folders already listed during one append, and whether they could be.
using FolderVerdicts = std::vector<std::pair<fs::path, bool>>;

// Missing only when the file's folder is there and can be read and the file is not in it;
// a folder that is away (a removable drive, a sync client, a rename) or cannot be read
// tells nothing about the file.
EntryFile entry_file(const fs::path& path, FolderVerdicts& folders) {
    const UniqueFile file(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) {
        if (GetLastError() != ERROR_FILE_NOT_FOUND) return EntryFile::Unknown;
        const fs::path folder = path.parent_path();
        auto known = std::find_if(folders.begin(), folders.end(), [&](const auto& f) { return f.first == folder; });
        if (known == folders.end()) known = folders.insert(folders.end(), {folder, folder_readable(folder)});
        return known->second ? EntryFile::Missing : EntryFile::Unknown;
    }
    EntryFile state = EntryFile::Unknown;
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
        const bool surrogate = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(tag.ReparseTag);
        state = (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) || surrogate ? EntryFile::NotAFile : EntryFile::Present;
    }
    return state;
}

// `path` lies in `folder` or below it, compared by components, letter case ignored.
bool lies_under(const fs::path& path, const fs::path& folder) {
    const fs::path p = path.lexically_normal(), f = folder.lexically_normal();
    auto pi = p.begin();
    for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
        if (fi->empty()) break;  // a trailing separator
        if (pi == p.end() || CompareStringOrdinal(fi->c_str(), -1, pi->c_str(), -1, TRUE) != CSTR_EQUAL) return false;
    }
    return pi != p.end();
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
    // NULs after the document are what some editors leave when they crash while saving: the
    // file ends there.
    while (!bytes.empty() && bytes.back() == '\0') bytes.remove_suffix(1);
    JsonReader r(without_utf8_bom(bytes));
    Log log;
    auto kind = QC_TRY(r.peek());
    std::size_t root = r.value_offset();
    if (kind == JsonReader::Kind::Object) {
        QC_CHECK(r.begin_object());
        bool seen = false;
        while (auto key = QC_TRY(r.next_key())) {
            // Other keys are skipped however often they occur, whatever they hold.
            if (*key != "entries") {
                QC_CHECK(r.skip_value());
                continue;
            }
            if (std::exchange(seen, true)) return fail(r.error_at(r.key_offset(), "duplicate field `entries`"));
            log.entries = QC_TRY(read_entries(r));
        }
    } else if (kind == JsonReader::Kind::Array) {
        QC_CHECK(r.begin_array());
        std::size_t n = 0;
        if (QC_TRY(r.next_element())) {
            log.entries = QC_TRY(read_entries(r));
            n = 1 + QC_TRY(r.skip_rest());
        }
        if (n > 1) return fail(r.error_at(root, invalid_length(n, "struct Log with 1 element")));
    } else {
        return fail(r.invalid_type("struct Log"));
    }
    QC_CHECK(r.finish());
    return log;
}

namespace {

// Whether the '{' at `at` stands where a list element starts (after '[' or ',').
bool starts_an_element(std::string_view bytes, std::size_t at) {
    while (at > 0) {
        const char c = bytes[--at];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        return c == '[' || c == ',';
    }
    return false;
}

}  // namespace

HistorySalvage salvage_history_entries(std::string_view bytes) {
    // Each '{' is tried as the start of one entry object on its own, so damage inside one
    // entry (a changed byte, a repeated key, the cut end of the file) loses that entry only.
    HistorySalvage out;
    struct Gap {
        std::size_t from = 0, to = 0, openings = 0;
    };
    std::vector<Gap> gaps{{}};  // the stretches between the entries read
    std::size_t entry_bytes = 0;
    for (std::size_t at = bytes.find('{'); at != std::string_view::npos; at = bytes.find('{', at)) {
        JsonReader r(bytes.substr(at));
        if (const auto kind = r.peek(); kind && *kind == JsonReader::Kind::Object) {
            if (auto entry = read_entry(r)) {
                out.kept.push_back(std::move(*entry));
                gaps.back().to = at;
                at += r.offset();
                entry_bytes += r.offset();
                gaps.push_back({at, at, 0});
                continue;
            }
        }
        if (starts_an_element(bytes, at)) ++gaps.back().openings;
        ++at;
    }
    gaps.back().to = bytes.size();
    // How many entries each stretch held: the failed openings, the `"path"` keys in it (which
    // cannot occur inside a JSON string, so they count entries whose brace was hit), or its
    // length in entries of the size of those read (a stretch of zeros), whichever is most.
    constexpr std::string_view PATH_KEY = "\"path\"";
    const double entry_size = out.kept.empty() ? 0.0 : double(entry_bytes) / double(out.kept.size());
    for (const Gap& g : gaps) {
        std::size_t keys = 0;
        for (std::size_t k = bytes.find(PATH_KEY, g.from); k != std::string_view::npos && k + PATH_KEY.size() <= g.to;
             k = bytes.find(PATH_KEY, k + 1))
            ++keys;
        const auto by_size = entry_size > 0 ? std::size_t(double(g.to - g.from) / entry_size + 0.5) : 0;
        out.lost += std::max({g.openings, keys, by_size});
    }
    return out;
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

namespace {
// An index that reads as holding nothing while whole entries stand in it (a changed byte in
// its `entries` key) is damaged too: the next save would drop them. The reader's error, or
// this one, or none for an index to use as read.
std::optional<Error> index_damage(std::string_view bytes, const Result<Log>& parsed) {
    if (!parsed) return parsed.error();
    if (!parsed->entries.empty() || salvage_history_entries(bytes).kept.empty()) return std::nullopt;
    return make_error("entries stand outside the `entries` list");
}

// An index that cannot be parsed: moved aside under a name of its own, and the entries that
// can still be read from it written as the new index (the caller holds the history mutex).
struct SetAside {
    MovedAsideIndex moved;
    std::vector<Entry> kept;
};
Result<SetAside> quarantine_history_index(const fs::path& path, std::string_view bytes, const Error& parse_error) {
    fs::path aside = with_extension(path, L"json.corrupt-" + std::to_wstring(unix_nanos_now()));
    if (!MoveFileExW(path.c_str(), aside.c_str(), 0)) return fail_last("quarantine corrupt history index");
    diag_log("corrupt history index quarantined: " + parse_error.text());
    HistorySalvage salvage = salvage_history_entries(bytes);
    if (!salvage.kept.empty())
        if (auto written = write_history_index(path, salvage.kept); !written)
            diag_log_failure("history: the entries read from the damaged index could not be written yet",
                             written.error());
    diag_log(fill("history: {} entries kept from the damaged index {}, {} lost", salvage.kept.size(), path_utf8(aside),
                  salvage.lost));
    return SetAside{{std::move(aside), salvage.kept.size(), salvage.lost}, std::move(salvage.kept)};
}
}  // namespace

namespace {
// An index a save moved aside, until the capture's message and the History window have told it.
std::mutex MOVED_ASIDE_LOCK;
std::optional<MovedAsideIndex> MOVED_ASIDE_FOR_CAPTURE, MOVED_ASIDE_FOR_WINDOW;
}  // namespace

Result<Log> read_history_index(const fs::path& path) {
    auto bytes = read_file_if_exists(path);
    if (!bytes) return fail(index_error(std::move(bytes.error()), IndexStep::Read, path));
    if (!*bytes) return Log{};
    auto parsed = parse_history_log(**bytes);
    const std::optional<Error> damage = index_damage(**bytes, parsed);
    if (!damage) return std::move(*parsed);
    SetAside aside = QC_TRY(quarantine_history_index(path, **bytes, *damage));
    std::lock_guard lock(MOVED_ASIDE_LOCK);
    MOVED_ASIDE_FOR_CAPTURE = MOVED_ASIDE_FOR_WINDOW = aside.moved;
    return Log{std::move(aside.kept)};
}

void forget_history_index_moved_aside_for_testing() {
    std::lock_guard lock(MOVED_ASIDE_LOCK);
    MOVED_ASIDE_FOR_CAPTURE.reset();
    MOVED_ASIDE_FOR_WINDOW.reset();
}

std::optional<MovedAsideIndex> take_history_index_moved_aside() {
    std::lock_guard lock(MOVED_ASIDE_LOCK);
    return std::exchange(MOVED_ASIDE_FOR_CAPTURE, std::nullopt);
}

std::vector<Entry> load_history_view() {
    Result<std::optional<std::string>> bytes = std::optional<std::string>{};
    {
        StateLock lock(HISTORY_STATE_MUTEX);
        auto path = history_file_path();
        if (!path) return {};
        bytes = read_file_if_exists(*path);
    }
    if (!bytes || !*bytes) return {};
    auto log = parse_history_log(**bytes);
    if (!log) return {};
    return newest_existing(std::move(log->entries));
}

HistoryView load_history_window_view() {
    StateLock lock(HISTORY_STATE_MUTEX);
    HistoryView view;
    auto path = history_file_path();
    if (!path) return view;
    auto bytes = read_file_if_exists(*path);
    if (!bytes) {
        // Not even read (a folder in its place, no access): it stays where it is, and every
        // save fails on it too until the user sees to it.
        const Error e = index_error(std::move(bytes.error()), IndexStep::Read, *path);
        view.unreadable = true;
        view.not_read = true;
        view.kept_as = *path;
        view.error = e.text();
        view.cause = e.innermost();
        return view;
    }
    {
        std::lock_guard aside_lock(MOVED_ASIDE_LOCK);
        if (MOVED_ASIDE_FOR_WINDOW) view.moved_aside_by_save = std::exchange(MOVED_ASIDE_FOR_WINDOW, std::nullopt);
    }
    if (!*bytes) return view;
    auto log = parse_history_log(**bytes);
    const std::optional<Error> damage = index_damage(**bytes, log);
    if (!damage) {
        // Whether the files are there is for the window to find out, away from its thread.
        view.entries = std::move(log->entries);
        std::reverse(view.entries.begin(), view.entries.end());
        return view;
    }
    // Moved aside now rather than by the next save, so that the path the user is told stays
    // where the old file is.
    view.unreadable = true;
    view.error = damage->text();
    // Moved only under the lock: another process may be writing it anew.
    auto aside = lock.held() ? quarantine_history_index(*path, **bytes, *damage)
                             : Result<SetAside>(fail(lock.status().error()));
    view.moved_aside = aside.has_value();
    view.kept_as = aside ? aside->moved.path : *path;
    if (!aside) {
        diag_log("history: " + aside.error().text());
        return view;
    }
    view.salvaged = aside->moved.kept;
    view.lost = aside->moved.lost;
    view.entries = std::move(aside->kept);
    std::reverse(view.entries.begin(), view.entries.end());
    return view;
}

Status write_history_index(const fs::path& path, const std::vector<Entry>& entries) {
    if (auto d = ensure_directory(path.parent_path()); !d)
        return fail(system_error_in(std::move(d.error()), "create history directory " + path_utf8(path.parent_path())));
    Log log{entries};
    std::string text = QC_TRY(serialize_history_log(log));
    if (auto w = write_state_file_atomic(path, text); !w)
        return fail(index_error(std::move(w.error()), IndexStep::Write, path));
    return {};
}

void remove_history_entries_for_path(std::vector<Entry>& entries, const fs::path& path) {
    std::erase_if(entries, [&](const Entry& e) { return history_paths_equal(e.path, path); });
}

std::optional<std::string> sanitize_source_title(const std::optional<std::string>& title) {
    if (!title) return std::nullopt;
    std::u32string cleaned;
    for (char32_t c : to_scalars(*title)) {
        if (is_hidden_formatting(c)) continue;
        if (is_line_control(c)) c = U' ';
        cleaned.push_back(c);
    }
    std::size_t b = 0, e = cleaned.size();
    while (b < e && is_unicode_space(cleaned[b])) ++b;
    while (e > b && is_unicode_space(cleaned[e - 1])) --e;
    if (b == e) return std::nullopt;
    std::u32string_view kept(cleaned.data() + b, std::min<std::size_t>(e - b, 200));
    return from_scalars(kept);
}

bool names_reserved_device(const fs::path& p) noexcept {
    static constexpr std::wstring_view DEVICES[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
    const std::wstring& s = p.native();
    std::size_t at = 0;
    while (at <= s.size()) {
        std::size_t end = s.find_first_of(L"\\/", at);
        if (end == std::wstring::npos) end = s.size();
        // The device is named by the text before the first dot or colon, trailing blanks ignored.
        std::wstring_view name(s.data() + at, end - at);
        name = name.substr(0, name.find_first_of(L".:"));
        while (!name.empty() && name.back() == L' ') name.remove_suffix(1);
        auto same = [&](std::wstring_view device) {
            return name.size() == device.size() &&
                   CompareStringOrdinal(name.data(), int(name.size()), device.data(), int(device.size()), TRUE) == CSTR_EQUAL;
        };
        if (std::any_of(std::begin(DEVICES), std::end(DEVICES), same)) return true;
        if (name.size() == 4) {
            const std::wstring_view head = name.substr(0, 3);
            const wchar_t digit = name[3];
            const bool port = CompareStringOrdinal(head.data(), 3, L"COM", 3, TRUE) == CSTR_EQUAL ||
                              CompareStringOrdinal(head.data(), 3, L"LPT", 3, TRUE) == CSTR_EQUAL;
            // Superscript one to three name the same ports.
            if (port && ((digit >= L'0' && digit <= L'9') || digit == L'\u00B9' || digit == L'\u00B2' || digit == L'\u00B3'))
                return true;
        }
        at = end + 1;
    }
    return false;
}

bool is_local_drive_path(const fs::path& p) noexcept {
    const std::wstring& s = p.native();
    if (s.size() < 3 || s[1] != L':' || (s[2] != L'\\' && s[2] != L'/')) return false;
    // Opening a device name reaches the device (a serial port, the console), not a file.
    if (names_reserved_device(p)) return false;
    const wchar_t letter = s[0];
    if (!((letter >= L'A' && letter <= L'Z') || (letter >= L'a' && letter <= L'z'))) return false;
    const wchar_t root[] = {letter, L':', L'\\', L'\0'};
    const UINT type = GetDriveTypeW(root);
    return type == DRIVE_FIXED || type == DRIVE_REMOVABLE || type == DRIVE_RAMDISK;
}

bool history_entry_exists(const fs::path& path) noexcept {
    // Opening follows links to the final target; a folder or a dangling link fails the test.
    const UniqueFile file(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) return false;
    bool exists = false;
    FILE_ATTRIBUTE_TAG_INFO tag{};
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
        bool surrogate = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && IsReparseTagNameSurrogate(tag.ReparseTag);
        exists = !(tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !surrogate;
    } else if (GetFileInformationByHandle(file.get(), &info)) {
        exists = !(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
    }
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

Status append_history_entry(Entry entry, const std::optional<fs::path>& made_anew) {
    StateLock lock(HISTORY_STATE_MUTEX);
    // Another process's entry could be lost under this one's.
    if (auto held = lock.status(); !held) {
        diag_log("capture not indexed: " + held.error().text());
        return fail(std::move(held).error());
    }
    auto path = history_file_path();
    if (!path) return {};
    auto log = read_history_index(*path);
    if (!log) {
        diag_log("capture not indexed, history unreadable this save: " + log.error().text());
        return fail(std::move(log.error()));
    }
    log->entries.push_back(std::move(entry));
    // An entry goes only when its file is surely gone. A folder this save made anew is not
    // the one its older captures were in: that one is away, so their files are not judged.
    // The mutex is held meanwhile, so a long index is judged only as far as its newest
    // HISTORY_APPEND_CHECKS entries; older ones are kept unjudged up to the limit.
    std::size_t checks = 0;
    FolderVerdicts folders;
    std::vector<Entry> entries = newest_kept(std::move(log->entries), [&](const fs::path& p) {
        if (checks++ >= HISTORY_APPEND_CHECKS) return true;
        switch (entry_file(p, folders)) {
            case EntryFile::Present:
            case EntryFile::Unknown: return true;
            case EntryFile::NotAFile: return false;
            case EntryFile::Missing: return made_anew && lies_under(p, *made_anew);
        }
        return true;
    });
    std::reverse(entries.begin(), entries.end());
    if (auto w = write_history_index(*path, entries); !w) {
        diag_log("capture not indexed, history write failed: " + w.error().text());
        return fail(std::move(w.error()));
    }
    return {};
}

}  // namespace qc
