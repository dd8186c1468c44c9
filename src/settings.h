// The Settings window: every persistent setting as chips and toggles laid out and
// painted by the window itself, each click one config transaction (settings_actions).
#pragma once

#include "config.h"
#include "error.h"
#include "gdi.h"
#include "theme.h"
#include "window.h"

#include <windows.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc {

inline constexpr std::string_view SETTINGS_WINDOW_CLASS = "quillcast_settings";
inline constexpr wchar_t SETTINGS_WINDOW_CLASS_W[] = L"quillcast_settings";
inline constexpr wchar_t SETTINGS_WINDOW_TITLE[] = L"Quillcast settings";
inline constexpr DWORD SETTINGS_WINDOW_STYLE = WS_CAPTION | WS_SYSMENU;
inline constexpr DWORD SETTINGS_WINDOW_EX_STYLE = WS_EX_APPWINDOW;
// The open Settings window of this process, null when none.
inline std::atomic<HWND> SETTINGS_HWND{nullptr};

enum class SettingsActionKind : std::uint32_t {
    ChangeSaveFolder = 0,
    OpenSaveFolder = 1,
    ChangeVideoFolder = 2,
    OpenVideoFolder = 3,
    SetExportScale = 4,
    SetOutputMaxEdge = 5,
    CustomOutputSize = 6,
    ToggleAutostart = 7,
    TogglePrintScreen = 8,
    ToggleRecordGif = 9,
    SetRecordFps = 10,
    ToggleAutoUpdate = 11,
    ToggleTelemetry = 12,
    ToggleKeepEditorOpen = 13,
    SetRecordAudio = 14,
    RecordShortcut = 15,
    SetCaptureDelay = 16,
    CopyDiagnostics = 17,
};

// One clickable element's meaning; `value` or `text` is its payload where it has one.
struct SettingsAction {
    SettingsActionKind kind = SettingsActionKind::CopyDiagnostics;
    std::uint32_t value = 0;
    std::string_view text;  // static text ("off", "system", "mic")
    friend bool operator==(const SettingsAction&, const SettingsAction&) = default;
};

enum class SettingsLabelKind : std::uint8_t {
    SaveFolderHeading = 0,
    SavePath = 1,
    VideoFolderHeading = 2,
    VideoPath = 3,
    RenderQualityHeading = 4,
    ScreenshotSizeHeading = 5,
    RecordingAudio = 6,
    FrameRate = 7,
    CaptureShortcut = 8,
    CaptureDelay = 9,
};

// One past the last kind: every kind below it has a control in SETTINGS_ROWS.
inline constexpr std::uint32_t SETTINGS_ACTION_KINDS = 18;

// ---- The rows of the window, top to bottom: what the layout places, what the view
// shows and what a click changes are all read from here ----

enum class SettingsRowShape : std::uint8_t {
    Heading,  // a label across the window
    Folder,   // a path label with "Change…" and "Open" at its right end
    Toggle,   // one toggle across the window
    Chips,    // chips from the left margin, or from the second column behind the row's label
};

struct SettingsRow {
    SettingsRowShape shape = SettingsRowShape::Heading;
    float gap = 0;     // design pixels between the row above and this one
    float height = 0;  // design pixels
    // A heading's text, a folder row's path, or a chip row's label at the left (`labelled`).
    SettingsLabelKind label{};
    bool labelled = false;
    std::array<SettingsAction, 4> actions{};
    std::uint8_t count = 0;        // actions in use
    float pitch = 0, width = 0;    // chips: design pixels from one chip's left to the next, and each one's width
    std::string_view text;         // a toggle's label
    std::string_view key;          // the config.json key a click of the row changes; empty for none
    bool Config::*flag = nullptr;  // a toggle that flips this field and shows it
    std::uint32_t Config::*number = nullptr;  // chips that store their value in this field
};

namespace settings_rows {
constexpr SettingsRow heading(float gap, float height, SettingsLabelKind label) {
    return {.shape = SettingsRowShape::Heading, .gap = gap, .height = height, .label = label};
}
constexpr SettingsRow folder(float gap, SettingsLabelKind path, SettingsActionKind change, SettingsActionKind open,
                             std::string_view key) {
    return {.shape = SettingsRowShape::Folder, .gap = gap, .height = 30, .label = path,
            .actions = {SettingsAction{change}, SettingsAction{open}}, .count = 2, .key = key};
}
constexpr SettingsRow toggle(float gap, SettingsActionKind kind, std::string_view text, std::string_view key,
                             bool Config::*flag = nullptr) {
    return {.shape = SettingsRowShape::Toggle, .gap = gap, .height = 28, .actions = {SettingsAction{kind}},
            .count = 1, .text = text, .key = key, .flag = flag};
}
}  // namespace settings_rows

inline constexpr SettingsRow SETTINGS_ROWS[] = {
    settings_rows::heading(20, 20, SettingsLabelKind::SaveFolderHeading),
    settings_rows::folder(2, SettingsLabelKind::SavePath, SettingsActionKind::ChangeSaveFolder,
                          SettingsActionKind::OpenSaveFolder, "save_dir"),
    settings_rows::heading(10, 20, SettingsLabelKind::VideoFolderHeading),
    settings_rows::folder(4, SettingsLabelKind::VideoPath, SettingsActionKind::ChangeVideoFolder,
                          SettingsActionKind::OpenVideoFolder, "video_dir"),
    settings_rows::heading(16, 20, SettingsLabelKind::RenderQualityHeading),
    {.shape = SettingsRowShape::Chips, .gap = 4, .height = 30,
     .actions = {SettingsAction{SettingsActionKind::SetExportScale, 1}, SettingsAction{SettingsActionKind::SetExportScale, 2},
                 SettingsAction{SettingsActionKind::SetExportScale, 3}},
     .count = 3, .pitch = 62, .width = 54, .key = "export_scale", .number = &Config::export_scale},
    settings_rows::heading(10, 22, SettingsLabelKind::ScreenshotSizeHeading),
    {.shape = SettingsRowShape::Chips, .gap = 2, .height = 30,
     .actions = {SettingsAction{SettingsActionKind::SetOutputMaxEdge, 0},
                 SettingsAction{SettingsActionKind::SetOutputMaxEdge, 1600},
                 SettingsAction{SettingsActionKind::SetOutputMaxEdge, 1200},
                 SettingsAction{SettingsActionKind::CustomOutputSize}},
     .count = 4, .pitch = 110, .width = 102, .key = "output_max_edge", .number = &Config::output_max_edge},
    // Not a setting: the shortcut in the user's Startup folder.
    settings_rows::toggle(16, SettingsActionKind::ToggleAutostart, "Start with Windows", ""),
    settings_rows::toggle(4, SettingsActionKind::TogglePrintScreen, "Capture the PrtScn key", "capture_prtscn",
                          &Config::capture_prtscn),
    {.shape = SettingsRowShape::Chips, .gap = 4, .height = 28, .label = SettingsLabelKind::CaptureShortcut,
     .labelled = true, .actions = {SettingsAction{SettingsActionKind::RecordShortcut}}, .count = 1, .width = 190,
     .key = "capture_hotkey"},
    {.shape = SettingsRowShape::Chips, .gap = 4, .height = 28, .label = SettingsLabelKind::CaptureDelay,
     .labelled = true,
     .actions = {SettingsAction{SettingsActionKind::SetCaptureDelay, 3}, SettingsAction{SettingsActionKind::SetCaptureDelay, 5},
                 SettingsAction{SettingsActionKind::SetCaptureDelay, 10}},
     .count = 3, .pitch = 62, .width = 54, .key = "capture_delay_secs", .number = &Config::capture_delay_secs},
    settings_rows::toggle(4, SettingsActionKind::ToggleKeepEditorOpen, "Keep the editor open after Copy",
                          "keep_editor_open", &Config::keep_editor_open),
    settings_rows::toggle(4, SettingsActionKind::ToggleRecordGif, "Also save a GIF when recording", "record_gif",
                          &Config::record_gif),
    {.shape = SettingsRowShape::Chips, .gap = 4, .height = 28, .label = SettingsLabelKind::FrameRate, .labelled = true,
     .actions = {SettingsAction{SettingsActionKind::SetRecordFps, 30}, SettingsAction{SettingsActionKind::SetRecordFps, 60}},
     .count = 2, .pitch = 112, .width = 104, .key = "record_fps", .number = &Config::record_fps},
    {.shape = SettingsRowShape::Chips, .gap = 4, .height = 28, .label = SettingsLabelKind::RecordingAudio,
     .labelled = true,
     .actions = {SettingsAction{SettingsActionKind::SetRecordAudio, 0, "off"},
                 SettingsAction{SettingsActionKind::SetRecordAudio, 0, "system"},
                 SettingsAction{SettingsActionKind::SetRecordAudio, 0, "mic"}},
     .count = 3, .pitch = 78, .width = 70, .key = "record_audio"},
    settings_rows::toggle(4, SettingsActionKind::ToggleAutoUpdate, "Install updates automatically", "auto_update",
                          &Config::auto_update),
    settings_rows::toggle(4, SettingsActionKind::ToggleTelemetry, "Send anonymous usage stats", "telemetry"),
    {.shape = SettingsRowShape::Chips, .gap = 6, .height = 30,
     .actions = {SettingsAction{SettingsActionKind::CopyDiagnostics}}, .count = 1, .width = 190},
};
// Design pixels below the last row: the footer's line.
inline constexpr float SETTINGS_BOTTOM_MARGIN = 38;

// The row that holds a control of this kind; null for none.
[[nodiscard]] const SettingsRow* settings_row_of(SettingsActionKind kind) noexcept;

// A point is inside when left <= x < right and top <= y < bottom.
struct SettingsControl {
    RECT rect{};
    SettingsAction action;
};
struct SettingsLabel {
    RECT rect{};
    SettingsLabelKind kind{};
};

struct SettingsLayout {
    std::vector<SettingsControl> controls;  // in layout order: hover and hit-testing use these indices
    std::vector<SettingsLabel> labels;
    int content_height = 0;
};

// Owned by the window: attached at WM_NCCREATE, released at WM_NCDESTROY.
struct SettingsWindowState {
    WheelRemainder wheel;
    Config config;  // what the window shows; replaced after each successful change
    std::optional<ConfigProblem> config_problem;  // config.json could not be read when the window loaded it
    std::vector<SettingsControl> controls;
    std::vector<SettingsLabel> labels;
    UniqueFont regular_font;
    UniqueFont small_font;
    Palette palette = DARK_PALETTE;
    int hover = -1;
    float scale = 1.0f;
    int client_width = 0;
    int content_height = 0;
    // Shorter than the content when the work area cannot hold it all; the rest scrolls.
    int client_height = 0;
    int scroll = 0;  // content pixels above the client area's top
    bool recording_shortcut = false;
    // In a process other than the running resident: the resident's keys as it last told
    // (RESIDENT_* bits of tray.h), which the PrintScreen status and the shortcut's note show.
    std::optional<std::uint32_t> resident_keys;
    // A change could not be passed on to the running resident (said once).
    bool resident_not_told = false;
};

// Shows the Settings window, or brings the open one to the front.
[[nodiscard]] Status open_settings_window();
// Reloads the configuration into an open Settings window and repaints it; nothing otherwise.
void refresh_settings_window();

// The state of a Settings window of this process; null for any other window.
[[nodiscard]] SettingsWindowState* settings_window_state(HWND hwnd);

// ---- Layout (depends on the scale and width only, never on the settings) ----

// The running position of a layout being built.
struct SettingsLayoutBuilder {
    SettingsLayout& layout;
    float scale;
    int width;
    int y = 0;
};
[[nodiscard]] SettingsLayout layout_settings(float scale, int client_width);
// Appends one folder row (path label, "Change…", "Open") at the running position.
void add_settings_folder_row(SettingsLayoutBuilder& b, SettingsLabelKind path_label, SettingsActionKind change,
                             SettingsActionKind open);
// The client width at a scale.
[[nodiscard]] int settings_client_width(float scale);
// The index of the first control containing the point, or -1.
[[nodiscard]] int settings_hit_test(const std::vector<SettingsControl>& controls, POINT p);
// Where a label's text is drawn: a folder path stops short of its row's buttons.
[[nodiscard]] RECT settings_label_text_rect(const SettingsLabel& label, float scale);

// ---- Fitting the work area ----

// The window's size for a layout in a work area `work_height` pixels tall: the whole
// content when it fits, else as much as fits, with a vertical scroll bar for the rest.
struct SettingsWindowFit {
    SIZE outer{};
    int client_height = 0;
    bool scrolls = false;
};
[[nodiscard]] SettingsWindowFit fit_settings_window(int client_width, int content_height, float scale,
                                                    int work_height);
// The window's outer size at a DPI scale in a work area `work_height` pixels tall.
[[nodiscard]] SIZE settings_outer_size_at(float scale, int work_height);
// A scroll position kept between the top and the last position that still fills the client area.
[[nodiscard]] int settings_clamp_scroll(int pos, int content_height, int client_height) noexcept;
enum class SettingsScrollStep : std::uint8_t { LineUp, LineDown, PageUp, PageDown, Top, Bottom };
[[nodiscard]] int settings_scroll_step(int pos, SettingsScrollStep step, int content_height, int client_height,
                                       float scale) noexcept;
// A wheel turn of `delta` (120 per notch) scrolling `lines` lines per notch.
[[nodiscard]] int settings_wheel_scroll(int pos, int delta, unsigned lines, int content_height, int client_height,
                                        float scale) noexcept;

// ---- What the window shows for a configuration (plain functions) ----

struct SettingsControlView {
    bool toggle = false;  // drawn as a toggle box with a label, else as a chip
    std::string text;
    bool on = false;  // a selected chip or a checked toggle
};
// `autostart` is whether the Startup shortcut exists right now.
[[nodiscard]] SettingsControlView settings_control_view(const SettingsAction& action, const Config& config,
                                                        bool recording_shortcut, bool autostart);
[[nodiscard]] std::string settings_label_text(SettingsLabelKind kind, const Config& config);
// What the window says on opening when config.json could not be read: the file with its
// folder, why, and which values it shows instead.
[[nodiscard]] std::string settings_config_problem_text(const fs::path& file, const ConfigProblem& problem);
// The PrintScreen status beside its toggle: "Off", "Active" (accent) or "Reconnecting…".
struct PrtscnStatusView {
    std::string text;
    bool accent = false;
};
[[nodiscard]] PrtscnStatusView prtscn_status_view(bool capture_prtscn, bool held);
// The capture delay the chips show as selected: 3, 5 or 10 as stored, anything else 5.
[[nodiscard]] std::uint32_t effective_capture_delay(std::uint32_t stored) noexcept;
// 60 only for 60; everything else records at 30.
[[nodiscard]] std::uint32_t effective_record_fps(std::uint32_t stored) noexcept;

// A key pressed while the shortcut chip waits for a chord: ignored (a lone modifier,
// no modifier, or a key a shortcut cannot use), Esc ends the wait, or the chord's text.
struct ShortcutKeyOutcome {
    enum class Kind : std::uint8_t { Ignore, Cancel, Save } kind = Kind::Ignore;
    std::string text;
};
[[nodiscard]] ShortcutKeyOutcome settings_shortcut_key(UINT vk, std::uint32_t modifiers);
// The modifiers held right now (GetKeyState), as MOD_ALT | MOD_CONTROL | MOD_SHIFT | MOD_WIN.
[[nodiscard]] std::uint32_t held_shortcut_modifiers();

// A WM_HOTKEY of this thread while the shortcut chip waits for a chord: the chord is taken
// as the key pressed and true returned, so the caller does not act on the hotkey.
[[nodiscard]] bool settings_take_hotkey(LPARAM lp);

// The two control painters.
void settings_draw_chip(HDC dc, const SettingsWindowState& state, const RECT& r, std::string_view text, bool selected,
                        bool hovered);
void settings_draw_toggle(HDC dc, const SettingsWindowState& state, const RECT& r, std::string_view label,
                          bool checked, bool hovered);
// Paints the whole content (labels, controls, footer) into a DC of the layout's size.
void paint_settings(HDC dc, const SettingsWindowState& state, bool autostart);

// The running resident's tray window when this process is not the resident; none when this
// process holds the keys or no resident runs.
[[nodiscard]] std::optional<HWND> resident_tray_elsewhere();
// The resident's keys as it tells them now (RESIDENT_* bits of tray.h); none without an answer.
[[nodiscard]] std::optional<std::uint32_t> ask_resident_keys(HWND tray);

// Carries out one action of the Settings window (settings_actions.cpp) and repaints it, whatever the outcome.
// Every failure is shown or logged here.
void apply_settings_action(HWND window, SettingsWindowState& state, const SettingsAction& action);
// Stores a recorded capture shortcut; false after showing the failure box.
[[nodiscard]] bool save_capture_hotkey_setting(HWND window, SettingsWindowState& state, std::string_view text);

}  // namespace qc
