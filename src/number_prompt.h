// The output-size prompt: a small modal window with one edit field that asks for the
// longer side of saved screenshots, running its own message loop on the caller's thread.
#pragma once

#include "gdi.h"
#include "theme.h"

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qc {

inline constexpr wchar_t OUTPUT_SIZE_PROMPT_CLASS[] = L"QuillcastOutputSizePrompt";
inline constexpr std::uint32_t OUTPUT_SIZE_MIN = 320;
inline constexpr std::uint32_t OUTPUT_SIZE_MAX = 10'000;
// What the field shows when the current setting lies outside the accepted range.
inline constexpr std::uint32_t OUTPUT_SIZE_PREFILL = 1600;
inline constexpr std::string_view OUTPUT_SIZE_HINT = "Preserves shape and never enlarges images.";
inline constexpr std::string_view OUTPUT_SIZE_ERROR_HINT = "Enter a value from 320 to 10,000.";
inline constexpr COLORREF OUTPUT_SIZE_ERROR_COLOUR = RGB(0xE8, 0x58, 0x58);

// Owned by run_output_size_prompt for the whole run; the window only reads it.
struct NumberPromptState {
    bool accepted = false;
    std::uint32_t value = 0;
    HWND edit = nullptr;
    UniqueFont title_font;
    UniqueFont body_font;
    GdiObject edit_brush;
    Palette palette = DARK_PALETTE;
    float scale = 1.0f;
    bool error = false;  // an invalid value was entered; stays set while the prompt is open
    std::wstring prefill;  // the field's first text: anything else was typed
};

// The session ends while the prompt is open (the process ends right after): a valid size the
// user typed but did not apply yet is stored as the setting, and the log says what became of it.
void keep_typed_size_at_session_end(HWND prompt, const NumberPromptState& state);

// Shows the prompt over `owner` (disabled meanwhile) prefilled from `current`, and
// returns the accepted value (320..10,000), or none when it was cancelled, closed or
// could not be opened. A WM_QUIT that arrives meanwhile ends it and is posted again.
[[nodiscard]] std::optional<std::uint32_t> run_output_size_prompt(HWND owner, std::uint32_t current);

LRESULT CALLBACK number_prompt_wnd_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
// Validates the field: a valid value is recorded and the prompt destroyed; otherwise
// the error hint shows and the text is selected for correction.
void read_number_value(HWND prompt, NumberPromptState& state);

// ---- Pure pieces ----

// An unsigned 32-bit decimal: an optional single "+", then digits only.
[[nodiscard]] std::optional<std::uint32_t> parse_prompt_number(std::string_view text);
// The number when it parses and lies in 320..10,000.
[[nodiscard]] std::optional<std::uint32_t> parse_output_size(std::string_view text);
// The field's first text: the current value when it is in range, else 1600.
[[nodiscard]] std::wstring output_size_prefill(std::uint32_t current);

// The prompt's rectangles for a client area whose right edge is `right`.
struct NumberPromptLayout {
    RECT title, question, hint, apply, cancel;
    RECT edit;  // left, top, right = left + width, bottom = top + height
};
[[nodiscard]] NumberPromptLayout number_prompt_layout(float scale, int right);
// The client size at a scale.
[[nodiscard]] SIZE number_prompt_client_size(float scale);

enum class PromptButton : std::uint8_t { None, Apply, Cancel };
// Both buttons count their edges as inside.
[[nodiscard]] PromptButton number_prompt_hit(const NumberPromptLayout& layout, int x, int y);

}  // namespace qc
