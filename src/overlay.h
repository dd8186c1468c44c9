// The capture overlay: the frozen, dimmed desktop with hover picking, drag
// selection, the toolbar, the delay menu and the keyboard guard.
#pragma once

#include "error.h"
#include "freeze.h"  // OverlayTarget, OverlayBackdrops
#include "gdi.h"
#include "image.h"
#include "recording_shared.h"
#include "scroll.h"
#include "theme.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qc {

// What an image cut from the frozen desktop shows: a dragged region, or a whole monitor.
enum class ImageArea : std::uint8_t { Region, Screen };

// The user's choice. Every rectangle and point is in screen coordinates;
// rectangles are left, top, right, bottom with right and bottom exclusive.
struct OverlayResult {
    struct Window {
        RgbaImage image;  // the frozen desktop cut to the window's rectangle
        HWND hwnd = nullptr;
    };
    struct Image {
        RgbaImage image;
        ImageArea area = ImageArea::Region;
        std::string title;  // a window cut from the frozen desktop: its title
    };
    struct Delay {
        std::uint32_t seconds = 5;
    };
    struct RecordWindow {
        HWND hwnd = nullptr;
        POINT point{};  // where the click was
    };
    struct RecordRegion {
        RECT rect{};
        HMONITOR monitor = nullptr;
    };
    struct ScrollWindow {
        HWND hwnd = nullptr;
        POINT anchor{};
    };
    struct ScrollRegion {
        RECT rect{};
        HMONITOR monitor = nullptr;
        POINT anchor{};
    };
    struct Cancelled {};

    using Value = std::variant<Cancelled, Window, Image, Delay, RecordWindow, RecordRegion, ScrollWindow, ScrollRegion>;
    Value value;

    OverlayResult() = default;
    template <class T>
        requires std::is_constructible_v<Value, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, OverlayResult>)
    OverlayResult(T&& v) : value(std::forward<T>(v)) {}

    template <class T>
    [[nodiscard]] bool is() const noexcept { return std::holds_alternative<T>(value); }
    template <class T>
    [[nodiscard]] T* get_if() noexcept { return std::get_if<T>(&value); }
    template <class T>
    [[nodiscard]] const T* get_if() const noexcept { return std::get_if<T>(&value); }
};

// Lambdas for each overlay result, one overload set for std::visit: a result the set has no
// lambda for does not compile, so a new result cannot be added without its route.
template <class... Route>
struct OverlayRoutes : Route... {
    using Route::operator()...;
};

// The result with the monitor nearest the cursor when the overlay window was gone;
// callers open their follow-up windows there.
struct OverlayOutcome {
    OverlayResult result;
    HMONITOR monitor = nullptr;
};

enum class OverlayAction : std::uint8_t {
    Window = 0,
    Region = 1,
    Screen = 2,
    Record = 3,
    Scroll = 4,
    Delay = 5,
    Close = 6,
};

struct OverlayButton {
    std::wstring label;
    RECT rect{};        // overlay coordinates
    RECT arrow_rect{};  // the Delay button's arrow part; all zero for the others
    OverlayAction action = OverlayAction::Window;
};

struct OverlayDelayItem {
    RECT rect{};
    std::uint32_t seconds = 5;
};

// The overlay's double buffer: a bitmap selected into its own memory DC. The DC always
// goes first, so the bitmap is never deleted while it is selected.
class OverlayBackBuffer {
public:
    OverlayBackBuffer() = default;
    OverlayBackBuffer(MemoryDc dc, GdiObject bitmap) noexcept : bitmap_(std::move(bitmap)), dc_(std::move(dc)) {}
    OverlayBackBuffer(OverlayBackBuffer&&) noexcept = default;
    OverlayBackBuffer& operator=(OverlayBackBuffer&& o) noexcept {
        if (this != &o) {
            reset();
            bitmap_ = std::move(o.bitmap_);
            dc_ = std::move(o.dc_);
        }
        return *this;
    }
    ~OverlayBackBuffer() { reset(); }

    void reset() noexcept {
        dc_.reset();
        bitmap_.reset();
    }
    [[nodiscard]] HDC dc() const noexcept { return dc_.get(); }
    explicit operator bool() const noexcept { return dc_ && bitmap_; }

private:
    GdiObject bitmap_;
    MemoryDc dc_;
};

// One record per overlay run. Created by run_overlay before the window, which borrows
// it from WM_NCCREATE to WM_NCDESTROY; run_overlay frees it after its loop.
struct OverlayState {
    std::optional<std::size_t> hovered_target;
    OverlayBackBuffer back_buffer;  // made before the window
    RgbaImage frozen;
    std::vector<OverlayTarget> targets;
    std::vector<OverlayButton> buttons;
    std::vector<RECT> monitors;  // overlay coordinates, enumeration order
    std::vector<OverlayDelayItem> delay_items;  // empty while the menu is closed
    std::optional<OverlayResult> pending;
    OverlayBackdrops backdrops;  // the frozen desktop dimmed and bright, each in its memory DC
    UniqueFont font;
    RECT toolbar_rect{};
    int origin_x = 0;
    int origin_y = 0;
    std::optional<POINT> drag_start;
    std::optional<POINT> drag_current;
    Palette palette = DARK_PALETTE;  // read once when the overlay opens
    int width = 0;
    int height = 0;
    int hovered_button = -1;
    std::uint32_t delay_seconds = 5;
    int item_height = 0;
    float scale = 1.0f;  // the DPI scale of the toolbar's monitor: its corners and the delay menu's
    int hovered_item = -1;
    bool region_mode = false;
    bool record_mode = false;
    bool scroll_mode = false;
    bool after_delay = false;
    bool menu_open = false;
    bool swallow_release = false;
    bool window_gone = false;  // WM_DESTROY has run; the nested loop ends
};

// The overlay window while it exists, null otherwise; gates the keyboard guard.
extern std::atomic<HWND> OVERLAY_HWND;
// Overlay keys held down: bit 0 Esc, 1 W, 2 R, 3 F, 4 V, 5 S, 6 D.
extern std::atomic<std::uint32_t> OVERLAY_KEYS_DOWN;

// One bit per virtual-key code, lock-free for the keyboard hook.
class AtomicKeySet {
public:
    void add(unsigned vk) noexcept { word(vk).fetch_or(bit(vk)); }
    // Whether the key was in the set, taking it out.
    bool take(unsigned vk) noexcept { return (word(vk).fetch_and(~bit(vk)) & bit(vk)) != 0; }
    [[nodiscard]] bool contains(unsigned vk) const noexcept { return (words_[(vk & 0xFF) >> 6].load() & bit(vk)) != 0; }
    void clear() noexcept {
        for (auto& w : words_) w.store(0);
    }

private:
    std::atomic<std::uint64_t>& word(unsigned vk) noexcept { return words_[(vk & 0xFF) >> 6]; }
    static std::uint64_t bit(unsigned vk) noexcept { return std::uint64_t(1) << (vk & 63); }
    std::atomic<std::uint64_t> words_[4] = {};
};

// What the keyboard guard knows about keys beyond the overlay's own. Every press is
// withheld from other programs, but a release only when its press was: a key held
// since before the overlay opened (Alt, Ctrl or Shift with PrintScreen) must be let
// go in the programs that saw it go down. Its auto-repeat presses while the overlay
// is up are withheld without counting as presses of their own.
struct OverlayGuardKeys {
    AtomicKeySet held_before;  // down when the overlay opened
    AtomicKeySet swallowed;    // presses withheld since
    void clear() noexcept {
        held_before.clear();
        swallowed.clear();
    }
};
extern OverlayGuardKeys OVERLAY_GUARD_KEYS;

inline constexpr wchar_t OVERLAY_CLASS[] = L"quillcast_overlay";
// A press becomes a selection once the pointer is this far from it in either axis.
inline constexpr int OVERLAY_DRAG_THRESHOLD = 7;
// Smaller selections (in either axis) are discarded on release.
inline constexpr int OVERLAY_MIN_SELECTION = 8;

// Shows the overlay and blocks in its own message loop until a choice is made or
// the window is destroyed. A WM_QUIT met on the way is posted again after the loop.
[[nodiscard]] Result<OverlayOutcome> run_overlay(bool after_delay, std::uint32_t delay_secs);

// Test seam: the next runs fail to make their back buffer, as they would when GDI
// has no memory or handles left.
void fail_overlay_back_buffer_for_testing(bool fail) noexcept;

LRESULT CALLBACK overlay_wnd_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
LRESULT CALLBACK overlay_keyboard_guard_proc(int code, WPARAM wp, LPARAM lp);

// Stores the result as pending (dropping an earlier one) and destroys the window.
void finish_overlay(HWND hwnd, OverlayState& state, OverlayResult result);

// A frame of thickness t along the inside of rect.
void overlay_draw_outline(HDC dc, const RECT& rect, int t, COLORREF colour);

// --- Plain computation (no window needed) ---

// left <= x < right and top <= y < bottom.
[[nodiscard]] constexpr bool overlay_rect_contains(const RECT& r, int x, int y) noexcept {
    return r.left <= x && x < r.right && r.top <= y && y < r.bottom;
}
// 3, 5 and 10 stay; anything else becomes 5.
[[nodiscard]] constexpr std::uint32_t normalize_delay_secs(std::uint32_t secs) noexcept {
    return (secs == 3 || secs == 5 || secs == 10) ? secs : 5;
}

// Index of the first target whose rectangle contains the point.
[[nodiscard]] std::optional<std::size_t> overlay_target_at(const std::vector<OverlayTarget>& targets, int x, int y);
// Index of the first button whose rectangle contains the point.
[[nodiscard]] std::optional<std::size_t> overlay_button_at(const std::vector<OverlayButton>& buttons, int x, int y);

// The recorder's and the scrolling capture's targets, copied from the overlay's
// record and scroll results.
[[nodiscard]] RecordingTarget recording_target(const OverlayResult::RecordWindow& chosen);
[[nodiscard]] RecordingTarget recording_target(const OverlayResult::RecordRegion& chosen);
[[nodiscard]] ScrollTarget scroll_target(const OverlayResult::ScrollWindow& chosen);
[[nodiscard]] ScrollTarget scroll_target(const OverlayResult::ScrollRegion& chosen);

// A copy of rect (overlay coordinates) of the frozen image, kept inside the image
// and at least 1 x 1.
[[nodiscard]] RgbaImage crop_frozen_image(const RgbaImage& image, const RECT& rect);

// Whether a press at start has become a selection with the pointer at p.
[[nodiscard]] constexpr bool overlay_drag_started(POINT start, POINT p) noexcept {
    int dx = p.x > start.x ? p.x - start.x : start.x - p.x;
    int dy = p.y > start.y ? p.y - start.y : start.y - p.y;
    return dx >= OVERLAY_DRAG_THRESHOLD || dy >= OVERLAY_DRAG_THRESHOLD;
}
// The selection between two corners, ordered (l, t, r, b).
[[nodiscard]] constexpr RECT overlay_selection_rect(POINT a, POINT b) noexcept {
    return RECT{a.x < b.x ? a.x : b.x, a.y < b.y ? a.y : b.y, a.x < b.x ? b.x : a.x, a.y < b.y ? b.y : a.y};
}
[[nodiscard]] constexpr bool overlay_selection_accepted(const RECT& sel) noexcept {
    return sel.right - sel.left >= OVERLAY_MIN_SELECTION && sel.bottom - sel.top >= OVERLAY_MIN_SELECTION;
}

// Toolbar labels in button order, the Delay button showing `delay_secs`.
[[nodiscard]] std::vector<std::wstring> overlay_toolbar_labels(std::uint32_t delay_secs);

// What of a label is drawn as text. The Delay label's stopwatch (U+23F1) is drawn as a
// picture in a square as high as the text: few UI fonts have the character, and a
// font without it shows a box. Empty `text` and no picture for an empty label.
struct OverlayLabelParts {
    bool stopwatch = false;
    std::wstring_view text;
};
[[nodiscard]] OverlayLabelParts overlay_label_parts(const std::wstring& label) noexcept;

struct OverlayToolbarLayout {
    std::vector<OverlayButton> buttons;
    RECT toolbar{};
    int item_height = 0;
};
// Lays out the seven buttons from their measured text sizes (button order; the
// Delay entry measured as "⏱ 10s") on the monitor containing the cursor
// (overlay coordinates), or the first monitor; every padding at that monitor's DPI scale.
[[nodiscard]] OverlayToolbarLayout overlay_toolbar_layout_from_sizes(const std::vector<SIZE>& text_sizes,
                                                                     std::uint32_t delay_secs,
                                                                     const std::vector<RECT>& monitors, POINT cursor,
                                                                     float scale = 1.0f);
// Measures the labels on dc (the overlay font, at the scale, selected), the stopwatch as a
// square of the text's height, and lays them out.
[[nodiscard]] OverlayToolbarLayout layout_overlay_toolbar(HDC dc, std::uint32_t delay_secs,
                                                          const std::vector<RECT>& monitors, POINT cursor,
                                                          float scale = 1.0f);
// The toolbar's font height at a DPI scale.
[[nodiscard]] int overlay_font_height(float scale) noexcept;

// What a window procedure must do after the state changed.
struct OverlayReaction {
    bool repaint = false;
    std::optional<OverlayResult> finish;  // close the overlay with this result
};

// The state transitions of the overlay window; points are overlay coordinates,
// `cursor` is the cursor position in overlay coordinates (used by Screen).
[[nodiscard]] OverlayReaction overlay_on_move(OverlayState& s, int x, int y);
[[nodiscard]] OverlayReaction overlay_on_press(OverlayState& s, int x, int y);
[[nodiscard]] OverlayReaction overlay_on_release(OverlayState& s, int x, int y, POINT cursor);
[[nodiscard]] OverlayReaction overlay_on_right_press(OverlayState& s, int x, int y);
[[nodiscard]] OverlayReaction overlay_on_key(OverlayState& s, unsigned vk, POINT cursor);
[[nodiscard]] OverlayReaction overlay_apply_action(OverlayState& s, OverlayAction action, POINT cursor);
// Opens (or re-opens) the delay menu below the Delay button, or above it when
// the monitor is too short. Returns false when there is no Delay button.
bool overlay_open_delay_menu(OverlayState& s);

// The result of a click on a target and of an accepted selection, by mode.
[[nodiscard]] OverlayResult overlay_click_result(const OverlayState& s, const OverlayTarget& target, POINT release);
[[nodiscard]] OverlayResult overlay_selection_result(const OverlayState& s, const RECT& sel, POINT drag_start);

// Bit of OVERLAY_KEYS_DOWN for an overlay key, or -1 for any other key.
[[nodiscard]] int overlay_key_bit(unsigned vk) noexcept;
// The keyboard guard's decision for one low-level key event: whether to forward
// the key to the overlay (first press only) and whether to swallow it. Every press
// is swallowed; a release only when its press was.
struct OverlayGuardDecision {
    bool forward = false;
    bool swallow = false;
};
[[nodiscard]] OverlayGuardDecision overlay_guard_decide(std::atomic<std::uint32_t>& keys_down, OverlayGuardKeys& keys,
                                                        UINT message, unsigned vk);

}  // namespace qc
