// The recording pill: a small always-on-top window at the bottom centre of the
// recorded monitor with a red dot, the elapsed time, a Stop button and the Ctrl+Shift+R
// hint. It never takes the focus, drags by any point but the button, keeps out of
// captures where the system allows, and closes on Stop, Ctrl+Shift+R, WM_CLOSE, or by
// itself once the recording's stop flag is up. Its destruction ends run_recording's loop.
#pragma once

#include "error.h"
#include "gdi.h"
#include "recording_shared.h"
#include "theme.h"

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qc {

inline constexpr wchar_t RECORDING_PILL_CLASS[] = L"quillcast_recui";
inline constexpr UINT_PTR RECORDING_PILL_TIMER = 1;
inline constexpr UINT RECORDING_PILL_TICK_MS = 250;
inline constexpr int RECORDING_PILL_HOTKEY = 1;

struct RecordingPillState {
    RECT button{100, 7, 154, 33};  // leaves the shortcut its whole width
    UniqueFont bold_font;
    UniqueFont font;
    RecordingSharedPtr shared;
    int width = 260;
    int height = 40;
    float scale = 1.0f;  // the monitor's DPI scale: every length and font is at it
    Palette palette{};
    bool hover = false;
};

// Sizes the pill, its button and its fonts for a DPI scale.
void recording_pill_apply_scale(RecordingPillState& state, float scale);
// Where the pill goes on a monitor's work area (the centring offset may be negative).
[[nodiscard]] POINT recording_pill_position(const RECT& work, float scale = 1.0f) noexcept;
// Left and top inclusive, right and bottom exclusive.
[[nodiscard]] bool recording_pill_in_button(const RECT& button, POINT client) noexcept;
// "mm:ss" of whole seconds; minutes are not capped (an hour reads 60:00).
[[nodiscard]] std::string recording_pill_clock_text(std::uint64_t seconds);

// One text of the pill as it is drawn: font, box and DrawText format.
struct RecordingPillText {
    HFONT font = nullptr;
    RECT box{};
    std::string text;
    UINT format = 0;
};
// The pill's texts: the clock at `seconds`, the Stop button's label and the shortcut.
[[nodiscard]] std::vector<RecordingPillText> recording_pill_texts(const RecordingPillState& state, std::uint64_t seconds);
// The pill's two fonts at its scale, made once per pill.
void create_recording_pill_fonts(RecordingPillState& state);

// The pill of one recording: its window and its state. The window is destroyed (if
// still there) before its state and fonts go.
class RecordingPill {
public:
    RecordingPill() = default;
    RecordingPill(const RecordingPill&) = delete;
    RecordingPill& operator=(const RecordingPill&) = delete;
    ~RecordingPill();

    // Creates and shows the pill for the target's monitor; for a window target the
    // recorded window gets the foreground. The error is the one the session reports.
    [[nodiscard]] static Result<std::unique_ptr<RecordingPill>> create(RecordingSharedPtr shared,
                                                                       const RecordingTarget& target);
    [[nodiscard]] HWND hwnd() const noexcept { return hwnd_; }
    // True while the window exists.
    [[nodiscard]] bool alive() const noexcept { return hwnd_ && IsWindow(hwnd_); }
    // Destroys the window (if still there) without ending any message loop.
    void close_quietly() noexcept;

private:
    std::unique_ptr<RecordingPillState> state_;
    HWND hwnd_ = nullptr;
};

}  // namespace qc
