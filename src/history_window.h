// The History window: a grid of thumbnail cards of the saved screenshots, newest
// first, with copy, reopen in the editor, show in folder, share and delete.
#pragma once

#include "error.h"
#include "files.h"
#include "gdi.h"
#include "history.h"
#include "image.h"
#include "theme.h"
#include "window.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc {

inline constexpr wchar_t HISTORY_WINDOW_CLASS[] = L"quillcast_history";
inline constexpr wchar_t HISTORY_WINDOW_TITLE[] = L"Quillcast \u2014 History";
// The thumbnail loader has finished cards waiting for the window.
inline constexpr UINT WM_APP_HISTORY_THUMBNAILS = WM_APP + 40;

// The open History window of this process, null when none.
inline std::atomic<HWND> HISTORY_WINDOW{nullptr};

// Context-menu command ids.
enum class HistoryMenuItem : UINT { Copy = 1, OpenInEditor = 2, ShowInFolder = 3, ShareLink = 4, Delete = 5 };

inline constexpr UINT HISTORY_TOAST_TIMER = 1;
inline constexpr UINT HISTORY_CLICK_TIMER = 2;
inline constexpr UINT HISTORY_TOAST_TICK_MS = 500;
inline constexpr std::chrono::milliseconds HISTORY_TOAST_LIFETIME{1500};
inline constexpr int HISTORY_WHEEL_STEP = 90;
inline constexpr int HISTORY_TEXT_INSET = 6;
inline constexpr int HISTORY_TOAST_BAND = 22;
// Largest decoded picture a thumbnail is made from (RGBA bytes), as an image decoder's default limit.
inline constexpr std::uint64_t HISTORY_DECODE_LIMIT_BYTES = std::uint64_t(512) << 20;

inline constexpr char HISTORY_EMPTY_TEXT[] = "No captures yet \u2014 press PrtScn to make your first one.";
// Shown instead of the empty-state text when history.json could not be parsed: moved
// aside, or (when it could not be moved) left where it was.
inline constexpr char HISTORY_MOVED_ASIDE_BY_SAVE_TEXT[] =
    "The history index could not be read and was moved aside as {}; {} of its captures were kept, {} lost.";
// An unreadable index moved aside now, with the entries that could still be read listed.
inline constexpr char HISTORY_SALVAGED_TEXT[] =
    "The history index was damaged: {} captures kept, {} lost. The old file was kept as {}.";
inline constexpr char HISTORY_UNREADABLE_TEXT[] =
    "The history index could not be read, so no captures are listed. The old file was kept as {}. "
    "New captures start a new index.";
inline constexpr char HISTORY_UNREADABLE_IN_PLACE_TEXT[] =
    "The history index could not be read, so no captures are listed. The old file could not be moved aside "
    "and was left as it is: {}.";
inline constexpr char HISTORY_NOT_OWNED_TEXT[] = "This file is not in the Quillcast save folder.";
inline constexpr char HISTORY_GONE_TEXT[] = "This file no longer exists. It has been removed from History.";
inline constexpr char HISTORY_SAVE_FOLDER_TEXT[] = "The save folder is {}.";
// A notice about one file, with the file's path on a line of its own under it.
[[nodiscard]] inline std::string history_file_notice(std::string_view text, const fs::path& path) {
    return std::string(text) + "\n\n" + path_utf8(path);
}
// Shown instead of the empty-state text when history.json could not even be read (a folder
// in its place, no access): its path and the cause.
inline constexpr char HISTORY_NOT_READ_TEXT[] =
    "The history index {} could not be read, so no captures are listed: {}. New captures cannot be added to "
    "History until it can be read.";
// The Delete question: for a capture in the folders, whose file goes; for any other entry,
// which alone goes.
inline constexpr char HISTORY_DELETE_FILE_TEXT[] = "Delete {}? This cannot be undone.";
inline constexpr char HISTORY_DELETE_ENTRY_TEXT[] = "Remove {} from History? The file itself will not be deleted.";

struct HistoryThumbnail {
    fs::path path;
    std::string style;
    std::optional<std::string> source;
    std::int64_t saved_at = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;  // B, G, R, 255 per pixel, rows top-down, no gap
    std::uint32_t thumb_width = 0;
    std::uint32_t thumb_height = 0;
    std::string label;
};

// Grid metrics in physical pixels for one DPI scale.
struct HistoryMetrics {
    int client_width = 0;
    int client_height = 0;
    int card_width = 0;  // also the thumbnail box width
    int card_height = 0;
    int thumb_box_height = 0;
    int margin = 0;
    int gap = 0;
    int body_font = 0;
    int small_font = 0;
};

struct HistoryGrid {
    std::vector<POINT> origins;  // top-left of each card in content coordinates
    int content_height = 0;
};

class HistoryThumbnailLoad;  // the background decoding of one opening or reload

struct HistoryWindowState {
    WheelRemainder wheel;
    std::optional<std::size_t> pending_click;
    std::optional<std::uint64_t> pending_share;
    std::vector<HistoryThumbnail> cards;
    std::vector<POINT> origins;
    std::optional<std::string> toast;
    std::chrono::steady_clock::time_point toast_set_at{};
    UniqueFont body_font;   // Segoe UI, 14 x scale
    UniqueFont small_font;  // Segoe UI, 12 x scale
    Palette palette{};
    HistoryMetrics metrics{};
    int content_height = 0;
    int scroll = 0;
    int hover = -1;
    // The button release that ends a double click is not a single click.
    bool swallow_next_up = false;
    // The entries listed: of the newest HISTORY_LIMIT whose files were found so far, those
    // with a card and those that could not be decoded.
    std::size_t entries_read = 0;
    // Why the list is empty when the index could not be read; drawn in its place.
    std::optional<std::string> index_notice;
    std::shared_ptr<HistoryThumbnailLoad> load;
};

// ---- Plain functions: metrics, grid, hit test, texts ----

// base x scale, cut toward zero, saturating at the 32-bit range; not-a-number gives 0.
[[nodiscard]] int scale_history_length(int base, float scale) noexcept;
[[nodiscard]] HistoryMetrics history_metrics(float scale) noexcept;
[[nodiscard]] HistoryGrid layout_history_grid(std::size_t count, int client_width, int card_width, int card_height,
                                              int margin, int gap);
// The scroll offset limited to 0 .. max(0, content - client).
[[nodiscard]] int clamp_history_scroll(int scroll, int content_height, int client_height) noexcept;
// One wheel message: 90 pixels up for a positive delta, down otherwise, then clamped.
[[nodiscard]] int history_wheel_scroll(int scroll, int wheel_delta, int content_height, int client_height) noexcept;
// The first card under client point (x, y), if any.
[[nodiscard]] std::optional<std::size_t> history_hit_test(const std::vector<POINT>& origins, std::size_t card_count,
                                                          int card_width, int card_height, int scroll, int x, int y);
// The thumbnail size for a w x h picture in the box: scaled to fit (small ones enlarged), at least 1 x 1.
[[nodiscard]] SIZE history_thumb_size(std::uint32_t width, std::uint32_t height, int box_width, int box_height) noexcept;
// The rectangle that centres a text block of `text_height` vertically in `area`
// (GDI does not centre text of several lines itself).
[[nodiscard]] RECT history_centred_text_rect(const RECT& area, int text_height) noexcept;
// Height of the label line below the thumbnail box (18 at scale 1).
[[nodiscard]] int history_label_band(int card_height, int thumb_box_height) noexcept;
// saved_at in local time as "Mar 7, 9:05 AM"; empty outside the calendar the program can convert.
[[nodiscard]] std::string history_date_text(std::int64_t saved_at);
// The card caption: the cleaned source title, or an em dash.
[[nodiscard]] std::string history_card_label(const std::optional<std::string>& source);
// The editor tab title: the file name without its last extension, "Capture" without a file name.
[[nodiscard]] std::string history_tab_title(const fs::path& path);
// The file name as text (invalid characters replaced), or "unnamed"; used in log lines.
[[nodiscard]] std::string file_name_or_unnamed(const fs::path& path);
[[nodiscard]] bool history_toast_expired(std::chrono::steady_clock::time_point set_at,
                                         std::chrono::steady_clock::time_point now) noexcept;

// ---- Thumbnails ----

// Decodes a capture file as the cards and the actions do: chosen by extension (PNG
// only), within HISTORY_DECODE_LIMIT_BYTES.
[[nodiscard]] Result<RgbaImage> decode_history_capture(const fs::path& path);
// Reused between cards: the file's bytes and the rows being decoded.
struct HistoryCardScratch {
    std::string bytes;
    std::vector<std::uint8_t> rows;
};
// True only for a file on a local drive inside one of the folders (links resolved); a
// network path is refused on its text alone, before anything is opened.
[[nodiscard]] bool history_card_allowed(const fs::path& path, const std::vector<fs::path>& folders);
// The card of one entry in the window: with a thumbnail for a capture in the folders,
// without one for any other path (never opened); none when the capture fails to decode.
[[nodiscard]] std::optional<HistoryThumbnail> build_history_card(const Entry& entry, int box_width, int box_height,
                                                                 const std::vector<fs::path>& folders,
                                                                 HistoryCardScratch& scratch);
// One card; an error when the file cannot be opened or decoded.
[[nodiscard]] Result<HistoryThumbnail> build_history_thumbnail(const Entry& entry, int box_width, int box_height);
// The cards for the entries, built in parallel on the pool, in entry order; entries that
// fail to decode get no card.
[[nodiscard]] std::vector<HistoryThumbnail> build_history_thumbnails(const std::vector<Entry>& entries, int box_width,
                                                                     int box_height);

// ---- Paths ----

// The canonical path (links followed, "." and ".." resolved, on-disk letter case).
[[nodiscard]] Result<fs::path> canonical_file_path(const fs::path& path);
// True when both resolve and the folder's components begin the path's (the folder itself included).
[[nodiscard]] bool path_is_within(const fs::path& path, const fs::path& folder);
// The path's own entry is a symbolic link (a name-surrogate reparse point), links not followed.
[[nodiscard]] bool is_symbolic_link_path(const fs::path& path) noexcept;
// The path (links followed) names nothing on disk any more.
[[nodiscard]] bool history_file_is_gone(const fs::path& path) noexcept;
[[nodiscard]] Error with_config_load_context(Error error);

// Whether a Delete of the path would remove its file (it lies in the captures or videos
// folder), not only its entry; asked before the question is put.
[[nodiscard]] bool history_delete_removes_file(const fs::path& path);
// Delete of one capture, without the question and the window: under the history mutex,
// removes the file when it lies in the captures or videos folder (a link itself, never
// what it points to) and `may_remove_file`, and then every index entry for the path.
// Files elsewhere, or whose path changed meanwhile, are left alone but lose their entries.
[[nodiscard]] Status delete_history_capture(const fs::path& path, bool may_remove_file = true);
// Drops every index entry for the path under the history mutex (a capture that vanished).
[[nodiscard]] Status forget_history_path(const fs::path& path);

// ---- The window ----

// Shows the History window, or brings the open one to the front and reloads it.
[[nodiscard]] Status open_history_window();
// The state of a History window, or null for another window.
[[nodiscard]] const HistoryWindowState* history_state_of(HWND hwnd) noexcept;
// True while thumbnails of the last opening or reload are still being made.
[[nodiscard]] bool history_thumbnails_loading(HWND hwnd) noexcept;

// What a context-menu choice does for card `index`; nothing for an index that is no card.
void history_run_command(HWND hwnd, std::size_t index, HistoryMenuItem command);
// True when the path lies in the captures or videos folder; otherwise tells the user.
[[nodiscard]] bool check_history_path_owned(HWND hwnd, const fs::path& path);
void copy_history_entry(HWND hwnd, const fs::path& path);
void open_history_entry(HWND hwnd, HMONITOR monitor, const fs::path& path);
// Logs "history: action failed" and shows the message with the error's outermost text.
void show_history_error(HWND hwnd, std::string_view message, const Error& error);
// The same for an error that is already text (an upload error), shown whole.
void show_history_error_text(HWND hwnd, std::string_view message, std::string_view error_text);

}  // namespace qc
