// The history index (history.json) of saved screenshots.
#pragma once

#include "error.h"
#include "files.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc {

inline constexpr std::size_t HISTORY_LIMIT = 150;
// The most index entries whose files a save looks at (it holds the history mutex meanwhile).
inline constexpr std::size_t HISTORY_APPEND_CHECKS = 2 * HISTORY_LIMIT;

struct Entry {
    fs::path path;
    std::int64_t saved_at = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string style;
    std::optional<std::string> source;
    friend bool operator==(const Entry&, const Entry&) = default;
};

struct Log {
    std::vector<Entry> entries;  // oldest first
    friend bool operator==(const Log&, const Log&) = default;
};

// %APPDATA%\quillcast\history.json, or none when the known folder cannot be read.
[[nodiscard]] std::optional<fs::path> history_file_path();
[[nodiscard]] Result<fs::path> require_app_data_dir(const std::optional<fs::path>& path);

[[nodiscard]] Result<Log> parse_history_log(std::string_view bytes);

// What can still be read from an index the reader refuses: every whole entry object before
// and after the damage, in file order (oldest first), and how many entries the file appears
// to have held that could not be read.
struct HistorySalvage {
    std::vector<Entry> kept;
    std::size_t lost = 0;
    friend bool operator==(const HistorySalvage&, const HistorySalvage&) = default;
};
[[nodiscard]] HistorySalvage salvage_history_entries(std::string_view bytes);

// An unreadable index that was moved aside: where it lies, and how many of its entries the
// new index kept and how many were lost.
struct MovedAsideIndex {
    fs::path path;
    std::size_t kept = 0;
    std::size_t lost = 0;
    friend bool operator==(const MovedAsideIndex&, const MovedAsideIndex&) = default;
};
// The exact file text: two-space pretty layout, no newline at the end.
[[nodiscard]] Result<std::string> serialize_history_log(const Log& log);

// Reading for a change (the caller holds the history mutex): a missing file is an
// empty log; an unparsable one is renamed to history.json.corrupt-<ns> and logged, and the
// entries that can still be read from it make the log returned (and the new index).
[[nodiscard]] Result<Log> read_history_index(const fs::path& path);
// The index that a save of this process last moved aside, for the capture's message; told once.
[[nodiscard]] std::optional<MovedAsideIndex> take_history_index_moved_aside();
// Tests: nothing moved aside to tell of (a fresh application-data folder).
void forget_history_index_moved_aside_for_testing();
// Reading for display: newest first, existing files only, at most HISTORY_LIMIT. A
// path that is not on a local drive is kept without being looked at. The files are
// looked at after the history mutex is released.
[[nodiscard]] std::vector<Entry> load_history_view();

// What the History window shows: every entry of the index, newest first, its files not
// yet looked at; and whether the index could not be read.
struct HistoryView {
    std::vector<Entry> entries;
    bool unreadable = false;
    bool moved_aside = false;  // the unreadable index was quarantined by this read
    bool not_read = false;     // it could not even be read (a folder, no access): it stays
    fs::path kept_as;          // where the unreadable index now lies
    std::size_t salvaged = 0;  // moved aside: its entries that were read all the same (listed)
    std::size_t lost = 0;      // and those that could not be
    std::string error;         // the reader's message, with line and column
    std::string cause;         // when not read: the innermost cause, in words
    // An unreadable index that a save of this process moved aside (the entries are those
    // saved since), where it now lies; told once.
    std::optional<MovedAsideIndex> moved_aside_by_save;
};
// Reading for the History window: the whole index, newest first, telling an index that
// cannot be parsed from one that holds nothing. An unparsable index is quarantined here, as a save
// would (under the history mutex), so that the window can name the copy it was kept as;
// when the rename fails it stays where it was.
[[nodiscard]] HistoryView load_history_window_view();
[[nodiscard]] Status write_history_index(const fs::path& path, const std::vector<Entry>& entries);
void remove_history_entries_for_path(std::vector<Entry>& entries, const fs::path& path);

// Drops invisible format characters, blanks out control characters, trims, keeps 200 characters.
[[nodiscard]] std::optional<std::string> sanitize_source_title(const std::optional<std::string>& title);

// An absolute path on a drive letter of this machine (fixed, removable or RAM disk),
// decided without touching the file: UNC, device and mapped network paths are not, nor
// is a path with a reserved device name in any component.
[[nodiscard]] bool is_local_drive_path(const fs::path& p) noexcept;
// A component names a device (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0-9, LPT0-9), with or
// without an extension, in any letter case: opening such a path reaches the device.
[[nodiscard]] bool names_reserved_device(const fs::path& p) noexcept;
// A regular file (links followed, not a folder, not a name-surrogate reparse point).
[[nodiscard]] bool history_entry_exists(const fs::path& path) noexcept;
// Path equality by components, '\\' and '/' alike, repeated separators and "." ignored.
[[nodiscard]] bool history_paths_equal(const fs::path& a, const fs::path& b);

// The append rule of a saved screenshot, under the history mutex; a failure (the index
// could not be read or written, named with its path) is logged and returned. An entry is dropped only when its file is surely gone: its folder
// is there and can be read, and the file is not in it (or the path names a folder or a
// link). `made_anew`: the topmost folder this save had to create; entries in it or below
// it are kept even when their files are not there.
Status append_history_entry(Entry entry, const std::optional<fs::path>& made_anew = std::nullopt);

}  // namespace qc
