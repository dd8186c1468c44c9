/*
 * Hands finished worker results to the editor window's own thread: a result waits in the list for
 * its kind while only its id travels, as the LPARAM of a posted message. Parking comes before
 * posting, so the id can already be looked up when the message arrives. Each take function reads
 * the list paired with one message.
 */
#include "video_results.h"

#include "window.h"

namespace qc {
namespace {

template <class Entry>
bool park_and_post_to_editor(ParkedResults<Entry>& list, Entry entry, UINT message) {
    // Read before the move, because the class test and the post still need the handle.
    const HWND owner = entry.owner;
    auto id = list.park(std::move(entry));
    if (!id) return false;  // the window was destroyed since the job started
    // The class test and the post happen outside the list's lock.
    if (is_window_of_class(owner, RECDONE_WINDOW_CLASS) && PostMessageW(owner, message, 0, static_cast<LPARAM>(*id)))
        return true;
    // No message carries this id now, so nothing would come to take the entry.
    list.remove(*id);
    return false;
}

}  // namespace

bool park_export_result(ExportResult result) {
    return park_and_post_to_editor(EXPORT_RESULTS, std::move(result), WM_APP_EXPORT_DONE);
}
bool park_filmstrip_result(FilmstripResult result) {
    return park_and_post_to_editor(FILMSTRIP_RESULTS, std::move(result), WM_APP_FILMSTRIP_READY);
}
bool park_scrub_frame(ScrubFrame frame) { return park_and_post_to_editor(SCRUB_FRAMES, std::move(frame), WM_APP_SCRUB_FRAME); }

std::optional<ExportResult> take_export_result(LPARAM id, HWND window) {
    return EXPORT_RESULTS.take(static_cast<std::uint64_t>(id), window);
}
std::optional<FilmstripResult> take_filmstrip_result(LPARAM id, HWND window) {
    return FILMSTRIP_RESULTS.take(static_cast<std::uint64_t>(id), window);
}
std::optional<ScrubFrame> take_scrub_frame(LPARAM id, HWND window) {
    return SCRUB_FRAMES.take(static_cast<std::uint64_t>(id), window);
}

// Each list keeps its own generations, so one left out would still accept late results for this
// handle.
void recdone_forget_window(HWND window) {
    EXPORT_RESULTS.forget_owner(window);
    FILMSTRIP_RESULTS.forget_owner(window);
    SCRUB_FRAMES.forget_owner(window);
}

std::uint64_t recdone_window_generation(HWND window) { return EXPORT_RESULTS.generation(window); }
std::uint64_t filmstrip_window_generation(HWND window) { return FILMSTRIP_RESULTS.generation(window); }
std::uint64_t scrub_window_generation(HWND window) { return SCRUB_FRAMES.generation(window); }

}  // namespace qc
