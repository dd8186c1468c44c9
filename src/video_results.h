// The video editor's three result lists: its export, filmstrip and scrub workers park
// results here and post the editor window their id; the window takes them on its own
// thread. Destroying a window purges its entries and raises its generation, so late
// results never reach it, nor a new editor window that reuses the handle.
#pragma once

#include "completion.h"
#include "files.h"
#include "video_decode.h"

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qc {

inline constexpr UINT WM_APP_EXPORT_DONE = WM_APP + 21;
inline constexpr UINT WM_APP_FILMSTRIP_READY = WM_APP + 25;
inline constexpr UINT WM_APP_SCRUB_FRAME = WM_APP + 26;
inline constexpr const char* RECDONE_WINDOW_CLASS = "quillcast_recdone";

struct ExportResult {
    fs::path output;
    std::optional<Error> error;  // none: the export succeeded; category Cancelled: it was cancelled
    std::uint64_t export_id = 0;
    std::uint64_t result_id = 0;
    HWND owner = nullptr;
    std::uint64_t owner_generation = 0;
};

struct FilmstripResult {
    std::vector<FrameImage> filmstrip;
    std::vector<FrameImage> scrub_cache;
    std::int64_t duration = 0;  // 100 ns
    std::uint64_t result_id = 0;
    HWND owner = nullptr;
    std::uint64_t owner_generation = 0;
};

struct ScrubFrame {
    std::vector<std::uint8_t> bytes;  // B, G, R, A
    std::uint64_t request_id = 0;
    std::uint32_t width = 0, height = 0;
    std::uint64_t result_id = 0;
    HWND owner = nullptr;
    std::uint64_t owner_generation = 0;
    std::optional<std::int64_t> out_of_place;  // where the reader put frames out of place, when it did
};

inline ParkedResults<ExportResult> EXPORT_RESULTS;
inline ParkedResults<FilmstripResult> FILMSTRIP_RESULTS;
inline ParkedResults<ScrubFrame> SCRUB_FRAMES;

// Park and post: the entry's owner_generation is the one its sender was given at
// start. Parks only while that is still the window's generation, posts only to an
// existing editor window, and withdraws the entry when the post fails. True when posted.
bool park_export_result(ExportResult result);
bool park_filmstrip_result(FilmstripResult result);
bool park_scrub_frame(ScrubFrame frame);

// Take: the entry with this id for this window and its current generation, if any.
[[nodiscard]] std::optional<ExportResult> take_export_result(LPARAM id, HWND window);
[[nodiscard]] std::optional<FilmstripResult> take_filmstrip_result(LPARAM id, HWND window);
[[nodiscard]] std::optional<ScrubFrame> take_scrub_frame(LPARAM id, HWND window);

// At the window's WM_NCDESTROY: purges its entries from all three lists and raises its generations.
void recdone_forget_window(HWND window);

// The window's current generation in each list (0 for a window never forgotten).
[[nodiscard]] std::uint64_t recdone_window_generation(HWND window);
[[nodiscard]] std::uint64_t filmstrip_window_generation(HWND window);
[[nodiscard]] std::uint64_t scrub_window_generation(HWND window);

}  // namespace qc
