// The capture flow: one captured image to a saved, copied screenshot, and the
// picker's follow-ups; with the background save and the parallel previews.
#pragma once

#include "completion.h"
#include "error.h"
#include "files.h"
#include "image.h"
#include "matte.h"
#include "overlay.h"
#include "pool.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace qc {

struct CaptureInput {
    // `notice`: what the picker shows above its hint (a scrolling capture that ended early).
    // `title`: what was taken when it is a window (its title); else the area names it.
    struct Image { RgbaImage image; std::string notice; ImageArea area = ImageArea::Region; std::string title; };
    struct Window { RgbaImage crop; HWND hwnd = nullptr; };
    struct LiveWindow { HWND hwnd = nullptr; };
    std::variant<Image, Window, LiveWindow> value;
};

// Shared by the flow and its background save; the lock is held by the save from
// its `taken` test to the end of its clipboard copy.
struct AutoSaveSlot {
    // Held by the save for as long as it writes: the flow waits for it with a limit.
    std::timed_mutex lock;
    std::optional<fs::path> saved;
    std::optional<Error> not_indexed;  // why the saved file is not in the history index
    // Why the capture is neither saved nor copied, as the picker tells it.
    std::optional<std::string> failed;
    // Set by the flow under the lock, or without it once the wait for the lock passed its limit.
    std::atomic<bool> taken = false;
};

struct AutoSaveJob {
    RgbaImage capture;
    fs::path folder;
    std::string title;
    MatteStyle style;
    std::shared_ptr<AutoSaveSlot> slot;
    std::uint32_t export_scale = 1;
    std::uint32_t output_max_edge = 0;
    std::optional<ScratchReleaseHold> large;  // held for a picture larger than its screen
};

// The group the background saves are counted in.
inline constexpr std::string_view AUTO_SAVE_JOBS = "background save";
[[nodiscard]] Job<void> start_auto_save(AutoSaveJob job);
// Waits until every background save this process started has finished (a one-shot
// process must not end under one: its file and clipboard copy would be lost), for at most
// BACKGROUND_SAVES_LIMIT; past it, says which wait ended.
inline constexpr std::chrono::milliseconds BACKGROUND_SAVES_LIMIT = std::chrono::minutes(2);
void wait_for_background_saves(std::chrono::milliseconds limit = BACKGROUND_SAVES_LIMIT);
// Saves and copies the capture on its matte into the slot, unless the flow took the slot first.
[[nodiscard]] Status save_capture_worker(AutoSaveJob job);
// Waits up to AUTO_SAVE_JOIN_LIMIT for the save; a failure is logged with its reason (the
// flow then saves itself), and a save that did not end in time is said on the console too.
inline constexpr std::chrono::milliseconds AUTO_SAVE_JOIN_LIMIT = std::chrono::seconds(30);
// Takes the slot: what the save wrote, if it did, and why that file is not in History, if it is
// not (into `not_indexed`). A save still writing is waited for up to `limit`; past it, the wait
// is said on the console and in the log ("background save did not end within <limit>"), the
// slot counts as taken (a save that has not begun stays out) and nothing is handed over.
[[nodiscard]] std::optional<fs::path> take_auto_save(AutoSaveSlot& slot,
                                                     std::chrono::milliseconds limit = AUTO_SAVE_JOIN_LIMIT,
                                                     std::optional<Error>* not_indexed = nullptr);
// Puts a taken result back, for a follow-up that failed and left it standing; the slot is
// open again for a background save. A save still holding the slot past `limit` keeps it taken.
void give_back_auto_save(AutoSaveSlot& slot, std::optional<fs::path> saved,
                         std::chrono::milliseconds limit = AUTO_SAVE_JOIN_LIMIT);
void join_auto_save(Job<void>& save, std::chrono::milliseconds limit = AUTO_SAVE_JOIN_LIMIT);
[[nodiscard]] std::vector<RgbaImage> render_items_in_parallel(const std::vector<MatteStyle>& styles,
                                                              const RgbaImage& source, float scale);
[[nodiscard]] RgbaImage render_worker(const MatteStyle& style, const RgbaImage& source, float scale);

// Send the "capture" / "delay" failure event for an error; the result passes through unchanged.
Status report_capture_failure(Status result);
Result<bool> report_delay_failure(Result<bool> result);

[[nodiscard]] Result<MatteStyle> require_matte_styles(const std::optional<MatteStyle>& style);

// `preset` is a 0-based matte index (the one-shot --pick); it skips the picker.
[[nodiscard]] Status run_capture_flow(CaptureInput input, HMONITOR monitor, std::optional<std::size_t> preset);

// "Region 640×480" or "Screen 1920×1080" for image inputs; "Capture W×H" when a title is blank.
[[nodiscard]] std::string image_title(ImageArea area, std::uint32_t width, std::uint32_t height);
// What the console says of an image input: "region 640x480" or "screen 1920x1080".
[[nodiscard]] std::string image_console_name(ImageArea area, std::uint32_t width, std::uint32_t height);
[[nodiscard]] std::string capture_fallback_title(std::uint32_t width, std::uint32_t height);
// The title of a scrolled window, which names the stitched picture; empty for a region.
[[nodiscard]] std::string scroll_target_title(const ScrollTarget& target);

}  // namespace qc
