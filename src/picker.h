// The matte picker: a strip of previews, one per matte, shown after a screenshot.
#pragma once

#include "error.h"
#include "gdi.h"
#include "image.h"
#include "overlay.h"
#include "theme.h"

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qc {

inline constexpr UINT WM_PICKER_RESNIP = WM_USER + 41;
// Asks the picker window to take the keyboard back (posted when it lost it just after opening).
inline constexpr UINT WM_PICKER_TAKE_KEYBOARD = WM_USER + 42;
// The picker's first message: it shows itself and takes the keyboard.
inline constexpr UINT WM_PICKER_SHOW = WM_USER + 43;

struct PickerOutcome {
    struct Choose { std::size_t index = 0; };
    struct Cancel {};
    struct Tweak { std::size_t index = 0; };
    struct Share { std::size_t index = 0; };
    struct Pin {};
    struct CopyText {};
    struct Resnip { OverlayOutcome outcome; };
    using Value = std::variant<Cancel, Choose, Tweak, Share, Pin, CopyText, Resnip>;
    Value value;
};

struct PickerTileRect {
    int x = 0, y = 0, w = 0, h = 0;
    friend bool operator==(const PickerTileRect&, const PickerTileRect&) = default;
};

struct PickerLayout {
    std::vector<PickerTileRect> tiles;
    int width = 32;   // client size
    int height = 32;
};

// Tile rectangles and client size for previews of the given sizes on a work area of W x H;
// every length (margins, gaps, the largest tile, the label band) at the monitor's DPI scale.
[[nodiscard]] PickerLayout picker_layout(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& sizes, int work_w,
                                         int work_h, float scale = 1.0f);
// Window position: centred near the bottom of the work area.
[[nodiscard]] POINT picker_position(int width, int height, const RECT& work, float scale = 1.0f);
// Index of the tile under (px, py), counting its label band (22 pixels at 96 DPI), or -1.
[[nodiscard]] int picker_tile_at(const std::vector<PickerTileRect>& tiles, int px, int py, float scale = 1.0f);
// The fonts of the tiles' labels and of the hint at a DPI scale.
[[nodiscard]] int picker_label_font_height(float scale) noexcept;
[[nodiscard]] int picker_hint_font_height(float scale) noexcept;
// The label of tile i: "N  name".
[[nodiscard]] std::wstring picker_tile_label(std::size_t index, const std::vector<std::string>& names);

struct PickerTile {
    std::vector<std::uint8_t> pixels;  // B, G, R, 255, rows top-down
    std::wstring label;
    int w = 0, h = 0, x = 0, y = 0;
};

// What the capture has to tell once the picker is open.
struct PickerLateNotice {
    PickerLateNotice(std::wstring text, bool copied = true) : text(std::move(text)), copied(copied) {}
    std::wstring text;
    bool copied = true;  // false: the capture is not on the clipboard, and the hint stops saying it is
};

struct PickerState {
    std::vector<PickerTile> tiles;
    std::optional<PickerOutcome> outcome;
    std::chrono::steady_clock::time_point created;
    UniqueFont label_font;
    UniqueFont hint_font;
    Palette palette{};
    int selected = 0;
    int width = 0, height = 0;
    float scale = 1.0f;  // the monitor's DPI scale
    bool resnip_busy = false;
    // The hint as it is drawn: one line, or several where the picker is too narrow for it,
    // after the notice's lines when there is one.
    std::vector<std::wstring> hint_lines;
    std::wstring notice;  // what the capture has to tell (a scrolling capture that ended early)
    // Asked while the picker is open for what the capture has to tell later (the background
    // save could not index it); its text joins the notice, the first time it has one.
    std::function<std::optional<PickerLateNotice>()> late_notice;
    std::wstring late_notice_text;
    bool copied = true;  // what the hint says of the clipboard
    // At the end of the session, before the picker goes as a dismissal would: keeps the capture
    // it shows as saved and copied (waits for its save).
    std::function<void()> at_session_end;
};

// The hint line's text for a picker of `mattes` choices (`copied`: the capture is on the
// clipboard already), and the space between two of its parts.
[[nodiscard]] std::wstring picker_hint(std::size_t mattes, bool copied = true);
extern const wchar_t PICKER_HINT_SEPARATOR[];
// Rows between the hint's lines when it takes more than one.
inline constexpr int PICKER_HINT_LINE_STEP = 16;
// The hint broken between its parts into lines that `measure` finds no wider than
// `width`; the whole hint on one line when it fits. A part wider than `width` keeps a line of its own.
[[nodiscard]] std::vector<std::wstring> picker_hint_lines(std::wstring_view hint,
                                                          const std::function<int(std::wstring_view)>& measure,
                                                          int width);
// A notice broken between its words into lines no wider than `width` (none when empty).
[[nodiscard]] std::vector<std::wstring> picker_notice_lines(const std::function<int(std::wstring_view)>& measure,
                                                            std::wstring_view notice, int width);
// Tile i's label as `measure` fits it into `width`: "N  name", or the number alone.
[[nodiscard]] std::wstring picker_fitting_label(const std::function<int(std::wstring_view)>& measure, std::size_t index,
                                                const std::vector<std::string>& names, int width);
// The least client width that shows the hint's widest part whole beside the 8-pixel
// margins, but no more than `most`: a picker of narrow tiles (a tall capture) widens to it.
[[nodiscard]] int picker_least_width(const std::function<int(std::wstring_view)>& measure, std::wstring_view hint,
                                     int most, float scale = 1.0f);
// Where hint line `index` of `count` is drawn in a client area `width` x `height`: the last
// line where a single one goes, the others above it.
[[nodiscard]] RECT picker_hint_line_rect(int width, int height, std::size_t index, std::size_t count,
                                         float scale = 1.0f);

// The lines shown under the tiles: the notices' (each broken between its words) above the hint's.
[[nodiscard]] std::vector<std::wstring> picker_text_lines(const std::function<int(std::wstring_view)>& measure,
                                                          std::wstring_view notice, std::wstring_view late_notice,
                                                          std::wstring_view hint, int width);

// `notice`, when not empty, is shown above the hint; `late_notice`, when given, is asked
// every PICKER_LATE_NOTICE_MS while the picker is open, and what it first gives is shown too.
// `at_session_end` (PickerState's) runs when the session ends while the picker is open, which
// then ends as a dismissal would (Cancel).
inline constexpr UINT PICKER_LATE_NOTICE_MS = 100;
[[nodiscard]] Result<PickerOutcome> run_matte_picker(const std::vector<RgbaImage>& previews,
                                                     const std::vector<std::string>& names, HMONITOR monitor,
                                                     std::uint64_t initial, std::wstring_view notice = {},
                                                     std::function<std::optional<PickerLateNotice>()> late_notice = {},
                                                     std::function<void()> at_session_end = {});
LRESULT CALLBACK picker_wnd_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
void finish_picker(HWND hwnd, PickerState& state, PickerOutcome outcome);
void picker_resnip(HWND hwnd, PickerState& state);

// Makes `hwnd` the foreground window, so that it gets the keyboard, and checks that it
// is. When the system keeps another window in front, tries again the documented ways:
// with this thread's input attached to the foreground window's thread, then after a
// synthetic Alt release (the process that received the last input may set the
// foreground window). Whether `hwnd` ended in front.
bool take_foreground(HWND hwnd) noexcept;
// The two calls take_foreground makes, for tests (nullptr restores the system's).
struct ForegroundCalls {
    BOOL (*set)(HWND) = nullptr;
    HWND (*get)() = nullptr;
};
void set_foreground_calls_for_testing(const ForegroundCalls* calls) noexcept;

// Test seam: replaces the overlay that a re-snip runs.
using PickerOverlayRunner = Result<OverlayOutcome> (*)(bool after_delay, std::uint32_t delay_secs);
void set_picker_overlay_for_testing(PickerOverlayRunner runner) noexcept;

}  // namespace qc
