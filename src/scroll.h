// Scrolling capture: drives the mouse wheel over a window or a region, captures each
// settled view and stitches one long image, with a progress pill that can stop it.
#pragma once

#include "completion.h"
#include "error.h"
#include "gdi.h"
#include "image.h"
#include "scroll_view.h"
#include "stitch.h"
#include "theme.h"

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qc {

// What to scroll. Points and rectangles are virtual-screen coordinates.
struct ScrollTarget {
    struct Window {
        HWND hwnd = nullptr;
        POINT anchor{};  // where the user pointed
    };
    struct Region {
        HMONITOR monitor = nullptr;  // the monitor that holds the region
        POINT anchor{};
        RECT rect{};
    };
    std::variant<Window, Region> value;

    [[nodiscard]] bool is_window() const noexcept { return std::holds_alternative<Window>(value); }
    [[nodiscard]] POINT anchor() const noexcept {
        return std::visit([](const auto& v) { return v.anchor; }, value);
    }
};

inline constexpr std::uint32_t SCROLL_MAX_STEPS = 400;
inline constexpr std::uint32_t SCROLL_MAX_HEIGHT = 40000;
inline constexpr std::uint32_t SCROLL_MIN_FIRST_HEIGHT = 80;
inline constexpr wchar_t SCROLL_PILL_CLASS[] = L"quillcast_scrollpill";
inline constexpr const char* SCROLL_DEBUG_ENV = "QUILLCAST_SCROLL_DEBUG";
// Hotkey id of the pill's Ctrl+Shift+S.
inline constexpr int SCROLL_PILL_HOTKEY_ID = 1;


// The pill's paint state; one heap record owned by the scroll session, which the pill
// window borrows while it exists.
struct ScrollPillState {
    std::wstring status;
    std::wstring hint;
    CancelToken stop;  // the run's: the Stop button and the pill's hotkey cancel it
    // Keeps what was stitched when the session ends during the run (the process ends right after).
    std::function<void()> on_session_end;
    UniqueFont status_font;
    UniqueFont hint_font;
    RECT stop_button{};
    Palette palette{};
    int inset = 16;
    int width = 300;
    int height = 58;
};

// The pill, its state and the pointer position to put back when the session closes.
struct ScrollSession {
    // Ends the run: cancelled by the pill's Stop button or hotkey, or by a quit request
    // that one of the session's pumps took from the queue (posted again at the end).
    CancelToken stop;
    std::optional<WPARAM> quit;
    HWND pill = nullptr;
    std::unique_ptr<ScrollPillState> state;
    POINT saved_cursor{};
    bool closed = false;
};

// A scrolling capture's image, and why it ended before the page's end when it did
// (the line the diagnostics log got); empty when the page ended or the user stopped.
struct ScrollCapture {
    RgbaImage image;
    std::string ended_early;
    // The session ended during the run and what was stitched was saved then: nothing more
    // is done with it (the image is empty).
    bool saved_at_session_end = false;
};

// Runs the whole session on the main thread; the stitched image, or the first view
// alone when nothing moved or the user stopped before the first step. When the
// stitched image cannot get memory to grow, the session ends as a stop and keeps
// what was stitched.
[[nodiscard]] Result<ScrollCapture> run_scroll_capture_noted(const ScrollTarget& target);
// The same, the image alone (the reason still goes to standard error and the log).
[[nodiscard]] Result<RgbaImage> run_scroll_capture(const ScrollTarget& target);

inline constexpr std::string_view SCROLL_ELEVATED_ERROR = "cannot scroll a window of an elevated program";
// Whether the system drops input sent from a process of integrity `ours` to one of `theirs`
// (none: unknown); `open_denied`: that process could not even be opened for its integrity.
[[nodiscard]] bool input_dropped_by_integrity(std::optional<DWORD> ours, std::optional<DWORD> theirs,
                                              bool open_denied) noexcept;
// Whether input for the window would be dropped so: a window of another process at a higher integrity.
[[nodiscard]] bool window_of_higher_integrity(HWND window);

// The window that scrolls as the frames show it: the client area of the window that owns the
// vertical scroll bar, without its bars, cut to the frame, in the frame's coordinates and on the screen.
struct ScrolledView {
    ScrollViewArea in_frame;
    RECT on_screen{};
    // The window says where it stands (a known control): its view moves whole. Otherwise
    // fixed bars inside it (a sticky header) are told by the pixels.
    bool moves_whole = true;
    // Rows right under the view that are the window's own: the part of a line its foot cuts
    // (the view holds whole lines). Not a frame: an end other than the page's leaves them out.
    std::uint32_t cut_rows = 0;
};

// Where a run's views come from and where its wheel steps go. The screen source
// captures the target and drives the real pointer and wheel; tests script one.
class ScrollFrameSource {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~ScrollFrameSource() = default;
    // The current view of the target.
    [[nodiscard]] virtual Result<RgbaImage> capture() = 0;
    // The wheel turned by `delta` with the pointer at `at` (negative: towards the end of
    // the page; a step is normally three notches, -360). An error when the system did not
    // take the input.
    [[nodiscard]] virtual Status wheel(POINT at, int delta) = 0;
    // `lines` line-scroll messages (negative: back towards the top) to the window under
    // `at`; false when no window there can be sent them.
    virtual bool scroll_lines(POINT at, int lines) {
        (void)at;
        (void)lines;
        return false;
    }
    // `presses` presses of the Down key (negative: Up) for the target, which must be the
    // window in front for them to reach it; false when they cannot reach it.
    virtual bool press_keys(POINT at, int presses) {
        (void)at;
        (void)presses;
        return false;
    }
    // The target window's rectangle, for the anchors near its sides; none for a region.
    [[nodiscard]] virtual std::optional<RECT> window_rect() = 0;
    // Lets the page settle for `ms` milliseconds; `now` is the clock those pauses advance.
    virtual void pause(int ms) = 0;
    [[nodiscard]] virtual Clock::time_point now() = 0;
    // The scroll bar position of the window that takes the wheel at `at`; none where no
    // window there reports one, and the pixels alone then decide.
    [[nodiscard]] virtual std::optional<ScrollPosition> position(POINT at) {
        (void)at;
        return std::nullopt;
    }
    // Where else the wheel may reach the page, best first: the scrolled window under the
    // capture's centre, then the largest scrollable child of the window.
    [[nodiscard]] virtual std::vector<POINT> other_anchors() { return {}; }
    // The window that scrolls (the one under `at`, else the largest scrollable child; for a
    // region, the one under its centre) as a frame of `width` x `height` shows it; none when
    // there is none, or the frames are not the part of the screen expected.
    [[nodiscard]] virtual std::optional<ScrolledView> scrolled_view(POINT at, std::uint32_t width,
                                                                    std::uint32_t height) {
        (void)at;
        (void)width;
        (void)height;
        return std::nullopt;
    }
    // The scrolled view's rows below a region that cuts it, in the view's columns, as they
    // are now; none when the frames reach the view's foot.
    [[nodiscard]] virtual Result<std::optional<RgbaImage>> view_below() { return std::optional<RgbaImage>{}; }
};

struct ScrollRunOptions {
    // Rows the stitched image reserves room for before its first step: the row limit
    // normally. Less makes an append fail the way a failed allocation does.
    std::uint32_t stitch_room_rows = SCROLL_MAX_HEIGHT;
    // The safety limits: a test lowers them to reach one in a few steps.
    std::uint32_t max_steps = SCROLL_MAX_STEPS;
    std::uint32_t max_rows = SCROLL_MAX_HEIGHT;
};

// The session on the screen, as run_scroll_capture_noted, with other limits.
[[nodiscard]] Result<ScrollCapture> run_scroll_capture_noted(const ScrollTarget& target, const ScrollRunOptions& options);
// The session with its views and wheel steps taken from `source`.
[[nodiscard]] Result<ScrollCapture> run_scroll_capture_noted_with(const ScrollTarget& target, ScrollFrameSource& source,
                                                                  const ScrollRunOptions& options = {});
[[nodiscard]] Result<RgbaImage> run_scroll_capture_with(const ScrollTarget& target, ScrollFrameSource& source,
                                                        const ScrollRunOptions& options = {});

// The current view: the window, or the region cut from its monitor.
[[nodiscard]] Result<RgbaImage> capture_scroll_target(const ScrollTarget& target);
// One wheel step at (x, y) and the settled view; nothing when the user stopped.
[[nodiscard]] Result<std::optional<RgbaImage>> scroll_and_settle(const ScrollTarget& target, int x, int y,
                                                                 std::uint32_t top, std::uint32_t bottom,
                                                                 ScrollSession& session);
// Waits (at most about 3 s) for Esc to be let go, so it does not reach the next window.
void wait_for_escape_release(ScrollSession& session);
// Releases the pill's hotkey, the pill, its fonts and state, and puts the pointer back.
void close_scroll_session(ScrollSession& session);
// The pill's class procedure: the pill borrows the session's ScrollPillState.
LRESULT CALLBACK scroll_pill_wnd_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

// --- Plain computation ---

// The pill state's lengths at scale s (fonts and texts not filled in).
[[nodiscard]] ScrollPillState scroll_pill_layout(double scale);
// Top-left corner of the pill in the work area: centred, near the top unless that
// covers the anchor's row and the bottom place does not.
[[nodiscard]] POINT scroll_pill_position(const RECT& work_area, int pill_width, int pill_height, double scale,
                                         int anchor_y) noexcept;
// Whether the region lies wholly inside the monitor rectangle.
[[nodiscard]] bool scroll_region_inside(const RECT& region, const RECT& monitor) noexcept;
// The point clamped into [left, right - 1] x [top, bottom - 1].
[[nodiscard]] POINT clamp_scroll_anchor(POINT p, const RECT& r) noexcept;
// The part of a monitor image that a region covers (at least 1 x 1, inside the image).
[[nodiscard]] RECT scroll_region_crop(const RECT& region, const RECT& monitor, std::uint32_t image_width,
                                      std::uint32_t image_height) noexcept;
// A point near the left or right edge of the window, whichever is farther from reference_x.
[[nodiscard]] POINT scroll_side_point(const RECT& window, int reference_x, int y) noexcept;
// Rows [top, bottom) of the band compared while a view settles, k = max(1, (bottom - top) / 60).
[[nodiscard]] float settle_difference(const RgbaImage& a, const RgbaImage& b, std::uint32_t top,
                                      std::uint32_t bottom) noexcept;
// Whether the scroll bar stands at the end of its range, or the window's last line (with
// unit_px) is wholly in view.
[[nodiscard]] bool scroll_position_at_end(const ScrollPosition& p) noexcept;
// The rows a move from `before` to `after` covers: with the line height the window drew
// (unit_px, the same in both), exactly that many per unit moved, less what the first unit's
// place moved (first_px: a control that scrolls by pixels); with the learnt rows per unit, that
// many per unit moved, give or take one, where the unit is under two rows, the window says its
// line height, or the steps showed whole units (`whole_units`); otherwise what the view's
// height over its page allows (a page of whole lines fits the view with less than a line to
// spare), give or take two rows, and a unit more or less where a unit is two rows or more (a bar
// in lines over a view that moves by pixels reads the unit its top stands in), or without a
// page the learnt rows of two units more or less. None when the bar did not move forward or
// says nothing of its units.
[[nodiscard]] std::optional<ScrollShiftRange> scroll_bar_shift_range(const ScrollPosition& before,
                                                                     const ScrollPosition& after,
                                                                     double rows_per_unit, bool whole_units) noexcept;
// A window's client area `view` (screen coordinates) in a frame that shows `frame` of the
// screen at `width` x `height`: the part of it inside the frame, in the frame's coordinates.
// None when the frame is another size than `frame` (not that part of the screen), or when
// less than SCROLL_MIN_FIRST_HEIGHT rows or 16 columns of the view are in it.
[[nodiscard]] std::optional<ScrolledView> scroll_view_in_frame(const RECT& view, const RECT& frame, std::uint32_t width,
                                                               std::uint32_t height) noexcept;
// Wheel notches for the next step after a proven step of `notches` notches moved the view
// `shift` rows in a band `band` rows tall: a step that moved less than a fifth of the band
// grows to the notches that move about a third of it (at most SCROLL_MAX_NOTCHES), so a
// wheel set to one line a notch goes about as fast as one set to three; otherwise `notches`.
inline constexpr int SCROLL_MAX_NOTCHES = 40;
[[nodiscard]] int scroll_widened_notches(int notches, std::uint32_t shift, std::uint32_t band) noexcept;
// The same for a step of a part of a notch (`delta`, 1 to 119, of a wheel that moves the view in
// proportion): the delta that moves about a third of the band, below a whole notch, which
// moved too far.
[[nodiscard]] int scroll_widened_partial_delta(int delta, std::uint32_t shift, std::uint32_t band) noexcept;
// "Scrolling…  {} px".
[[nodiscard]] std::wstring scroll_status_text(std::uint32_t height);

}  // namespace qc
