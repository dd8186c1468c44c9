// The Settings window: every persistent setting as chips and toggles laid out and
// painted by the window itself, each click one config transaction (settings_actions).
#pragma once

#include "config.h"
#include "error.h"
#include "gdi.h"
#include "theme.h"

#include <windows.h>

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
    bool recording_shortcut = false;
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

// Carries out one action of the Settings window (settings_actions.cpp) and repaints it, whatever the outcome.
// Every failure is shown or logged here.
void apply_settings_action(HWND window, SettingsWindowState& state, const SettingsAction& action);
// Stores a recorded capture shortcut; false after showing the failure box.
[[nodiscard]] bool save_capture_hotkey_setting(HWND window, SettingsWindowState& state, std::string_view text);

}  // namespace qc
