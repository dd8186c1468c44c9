// The screenshot editor: one window with a tab per capture, its state records, the
// side-panel layout, the preview, painting, and the operations the window procedure calls.
#pragma once

#include "annotate.h"
#include "completion.h"
#include "compose.h"
#include "error.h"
#include "files.h"
#include "gdi.h"
#include "handle.h"
#include "image.h"
#include "matte.h"
#include "ocr.h"
#include "theme.h"

#include <windows.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qc {

inline constexpr wchar_t TWEAK_WINDOW_CLASS[] = L"quillcast_tweak";
inline constexpr wchar_t TWEAK_WINDOW_TITLE[] = L"Quillcast \u2014 tweak";
inline constexpr UINT_PTR TWEAK_CARET_TIMER = 1;
inline constexpr std::size_t TWEAK_UNDO_LIMIT = 40;
// Long-edge limit of the preview copies made when a tab opens.
inline constexpr std::uint32_t TWEAK_FIRST_PREVIEW_EDGE = 1200;

// What `drag_target` holds while the crop rectangle is dragged: 0..3 a corner
// (top-left, top-right, bottom-right, bottom-left), a move, or a new rectangle.
inline constexpr std::uint8_t CROP_DRAG_NONE = 255;
inline constexpr std::uint8_t CROP_DRAG_MOVE = 4;
inline constexpr std::uint8_t CROP_DRAG_NEW = 5;

// What `slider_drag` holds while a slider is held.
inline constexpr std::uint8_t SLIDER_PADDING = 0, SLIDER_CAPTION_SIZE = 1, SLIDER_BACKDROP = 2, SLIDER_NONE = 255;

// The one editor window of this process; null when there is none.
inline std::atomic<HWND> EDITOR_WINDOW{nullptr};

using TweakClock = std::chrono::steady_clock;

// Editor tool numbers. 0..8 draw annotations; 9 is crop mode.
inline constexpr std::uint64_t TOOL_ARROW = 0, TOOL_LINE = 1, TOOL_BOX = 2, TOOL_OVAL = 3, TOOL_MARK = 4,
                                TOOL_TEXT = 5, TOOL_BLUR = 6, TOOL_STEP = 7, TOOL_PEN = 8, TOOL_CROP = 9;
inline constexpr std::size_t TWEAK_TOOL_COUNT = 9;
// The one mapping from tool numbers to annotation kinds, and its button names.
inline constexpr std::array<AnnotationKind, TWEAK_TOOL_COUNT> TWEAK_TOOL_KINDS = {
    AnnotationKind::Arrow, AnnotationKind::Line, AnnotationKind::Box,  AnnotationKind::Oval, AnnotationKind::Mark,
    AnnotationKind::Text,  AnnotationKind::Blur, AnnotationKind::Step, AnnotationKind::Pen,
};
inline constexpr std::array<const char*, TWEAK_TOOL_COUNT> TWEAK_TOOL_NAMES = {
    "Arrow", "Line", "Box", "Oval", "Mark", "Text", "Blur", "Step", "Pen",
};
// The tool whose button stands for an annotation of this kind.
[[nodiscard]] constexpr std::uint64_t tweak_tool_for_kind(AnnotationKind kind) noexcept {
    for (std::size_t i = 0; i < TWEAK_TOOL_KINDS.size(); ++i)
        if (TWEAK_TOOL_KINDS[i] == kind) return i;
    return TOOL_ARROW;
}

struct AspectPreset {
    const char* name;
    std::uint32_t has_ratio;  // 1 fixed ratio, 0 free
    float ratio;              // width / height
};
inline constexpr std::array<AspectPreset, 6> ASPECT_PRESETS = {{
    {"Auto", 0, 0.0f},
    {"1:1", 1, 1.0f},
    {"4:3", 1, 1.3333334f},
    {"3:2", 1, 1.5f},
    {"16:9", 1, 1.7777778f},
    {"Social", 1, 1.91f},
}};
// Annotation sizes S, M, L.
inline constexpr std::array<float, 3> ANNOTATION_SIZES = {0.7f, 1.0f, 1.4f};
// Output size presets of the panel, in cell order.
inline constexpr std::array<std::uint32_t, 3> OUTPUT_SIZE_PRESETS = {0, 1600, 1200};

// Side-panel control kinds; each equals the code of the action the control issues.
enum class PanelKind : std::uint32_t {
    MatteTile = 0,
    AspectButton = 1,
    SizePreset = 2,
    CustomSize = 3,
    SizeEntry = 4,
    SizeDone = 5,
    SizeCancel = 6,
    PaddingSlider = 7,
    CropButton = 8,
    ToolButton = 9,
    ColourSwatch = 10,
    SizeButton = 11,
    UndoButton = 12,
    ClearButton = 13,
    SelectTextButton = 14,
    CopyButton = 15,
    SaveButton = 16,
    ShareButton = 17,
};

// What a panel control or a shortcut asks of the editor.
struct TweakAction {
    std::uint32_t code = 0;   // a PanelKind value
    std::uint32_t value = 0;  // output edge for SizePreset
    std::uint64_t index = 0;  // matte, aspect, tool, colour or size index
    friend bool operator==(const TweakAction&, const TweakAction&) = default;
};

// One side-panel control: its rectangle (half-open) and the action it issues.
struct PanelItem {
    RECT rect{};
    std::uint32_t kind = 0;
    std::uint32_t value = 0;
    std::uint64_t index = 0;
    [[nodiscard]] PanelKind panel_kind() const noexcept { return static_cast<PanelKind>(kind); }
    [[nodiscard]] TweakAction action() const noexcept { return {kind, value, index}; }
};

// A caption backdrop chip: "Shadow" selects 0, "Caption box" 1.
struct BackdropToggle {
    RECT rect{};
    std::uint8_t value = 0;
};

struct PanelLayout {
    std::vector<PanelItem> items;  // in their fixed order: an item's position is its index
    std::array<BackdropToggle, 2> backdrop_toggles{};
    RECT tab_strip{};
    RECT preview_pane{};
    RECT padding_slider{};
    RECT caption_size_slider{};
    RECT backdrop_slider{};
};

struct TabRect {
    RECT tab{};
    RECT close{};
};

// Where the preview buffer is drawn: a capture pixel (ix, iy) lands at
// x + trunc(((ix - ox) * ps + pad_x) * scale), likewise for y.
struct PreviewPlacement {
    std::int32_t x = 0;
    std::int32_t y = 0;
    float scale = 1.0f;  // client pixels per preview buffer pixel
    float pad_x = 0.0f;  // preview pixels from the buffer's corner to the capture's corner
    float pad_y = 0.0f;
};

struct TweakCropRect {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const TweakCropRect&, const TweakCropRect&) = default;
};

struct TweakUndoSnapshot {
    std::vector<Annotation> annotations;
    std::optional<TweakCropRect> crop;
    std::uint32_t next_step = 1;
};

// An annotation being dragged by a handle or by its body.
struct AnnotationDrag {
    std::uint64_t index = 0;
    float start_x = 0.0f;
    float start_y = 0.0f;
    std::uint8_t handle_kind = 255;  // 255 none
    std::uint8_t handle_index = 0;
};

// What the cached matte canvas of the preview was made from.
struct RenderCacheKey {
    std::uint64_t matte = 0;
    std::uint64_t aspect = 0;
    float padding = 0.0f;
    std::uint8_t copy = 2;  // 2: no key
    friend bool operator==(const RenderCacheKey&, const RenderCacheKey&) = default;
};

// Select-text mode of a tab (absent: the mode is off).
struct SelectTextState {
    std::optional<std::uint64_t> select_anchor;
    std::optional<std::uint64_t> select_cursor;
    std::vector<OcrWord> recognised_words;  // boxes in whole-capture pixels
    std::optional<std::string> ocr_message;
    std::uint64_t ocr_job = 0;
    bool ocr_pending = false;
    bool select_dragging = false;
};

// One capture being edited.
struct TweakTab {
    bool caption_typing = false;
    std::uint64_t caption_index = 0;
    bool has_selection = false;
    std::uint64_t selected_index = 0;
    bool has_hover = false;
    std::uint64_t hovered_index = 0;
    std::optional<SelectTextState> select_text;
    std::string title;
    RgbaImage capture;
    std::array<RgbaImage, 2> previews;  // full and half copies of the preview source
    std::vector<MatteStyle> mattes;
    // B, G, R, A (255), rows top-down; each composition reuses its memory.
    PixelBuffer preview_buffer;
    std::vector<Annotation> annotations;  // in capture pixels
    std::vector<TweakUndoSnapshot> undo_stack;  // newest last
    std::optional<RgbaImage> cropped;
    std::optional<std::string> caption_before_edit;
    RenderCacheKey render_cache_key;
    std::optional<RgbaImage> render_cache;
    // The preview copy with the annotations drawn on it, kept between compositions so
    // an edit reuses its memory.
    RgbaImage marked_copy;
    TweakClock::time_point last_render_time = TweakClock::now();
    AnnotationDrag annotation_drag;
    std::uint64_t tab_id = 0;
    std::uint64_t matte_index = 0;
    std::uint64_t aspect_index = 0;
    std::optional<TweakCropRect> crop;
    bool crop_editing = false;
    TweakCropRect crop_edit_rect;
    std::array<float, 2> preview_scales{1.0f, 0.5f};
    float padding = DEFAULT_MATTE_PADDING;
    std::uint32_t output_edge = 0;
    std::array<std::uint32_t, 2> preview_size{1, 1};
    std::uint32_t next_step = 1;
    bool needs_render = false;
    std::uint8_t preview_copy = 0;  // 0 full copy, 1 half copy
    bool drawing = false;
    bool drag_moved = false;

    // The screenshot the capture flow saved before the editor took the capture over:
    // kept until this tab's own Save, Copy or Share has saved the edited one.
    std::optional<fs::path> background_file;
    // What the output looked like when the tab opened or was last saved or copied.
    struct OutputState {
        std::vector<Annotation> annotations;
        std::optional<TweakCropRect> crop;
        std::uint64_t matte_index = 0;
        std::uint64_t aspect_index = 0;
        float padding = DEFAULT_MATTE_PADDING;
        std::uint32_t output_edge = 0;
        friend bool operator==(const OutputState&, const OutputState&) = default;
    };
    OutputState saved_output;
};

// One per editor window, attached to it from WM_NCCREATE to WM_NCDESTROY.
struct TweakState {
    bool tool_active = false;
    std::uint64_t tool = 0;
    bool share_pending = false;
    std::uint64_t share_job = 0;
    std::vector<TweakTab> tabs;
    std::vector<PanelItem> panel_items;
    std::array<BackdropToggle, 2> backdrop_toggles{};
    std::optional<std::string> typed_size;
    std::uint32_t size_before_typing = 0;
    bool typed_size_select_all = false;
    bool typed_size_invalid = false;
    std::optional<std::string> status_text;
    TweakClock::time_point status_time{};
    std::uint64_t active_tab = 0;
    RECT tab_strip_rect{};
    RECT preview_pane{};
    RECT padding_slider{};
    RECT caption_size_slider{};
    RECT backdrop_slider{};
    std::uint64_t colour_index = 0;
    std::uint64_t size_index = 1;
    UniqueFont button_font;
    UniqueFont label_font;
    Palette palette = DARK_PALETTE;
    std::uint8_t drag_target = 255;
    std::uint32_t export_scale = 1;
    std::int32_t hover_item = -1;
    float caption_size = 1.75f;
    float backdrop_opacity = 0.68f;
    float dpi_scale = 1.0f;
    std::uint32_t client_width = 0;
    std::uint32_t client_height = 0;
    bool backdrop_on = true;
    bool repaint_pending = false;
    bool caret_visible = true;
    bool in_size_move = false;
    std::uint8_t slider_drag = 255;

    // The crop rectangle and the pointer when a crop drag began.
    TweakCropRect crop_drag_rect;
    AnnotationPoint crop_drag_origin;
    // The first half of a character typed outside the Basic Multilingual Plane.
    wchar_t pending_high_surrogate = 0;

    // Handlers may run a modal message box, whose loop dispatches further messages
    // to the window: a close that arrives meanwhile waits until the outermost
    // handler has returned, so no handler ever runs on a freed state.
    std::uint32_t handler_depth = 0;
    bool destroy_requested = false;
    bool destroying = false;

    [[nodiscard]] TweakTab* active() noexcept { return active_tab < tabs.size() ? &tabs[active_tab] : nullptr; }
    [[nodiscard]] const TweakTab* active() const noexcept {
        return active_tab < tabs.size() ? &tabs[active_tab] : nullptr;
    }
};


// ---- Window, tabs and messages ----

// Opens the capture in the editor: a new active tab of the open editor window, or a
// new window with this one tab. Takes the capture, the mattes and the title over.
// `background_file` is a screenshot of the capture already saved by the caller: the tab
// removes it once its own result is saved, and leaves it when the tab is closed unsaved.
[[nodiscard]] Status open_in_editor(RgbaImage capture, std::vector<MatteStyle> mattes, std::size_t matte_index,
                                    HMONITOR monitor, std::string title,
                                    std::optional<fs::path> background_file = std::nullopt);
// The editor class's procedure: the window owns its TweakState (window.h's owned window).
LRESULT CALLBACK tweak_wnd_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
void tweak_switch_tab(HWND hwnd, TweakState& s, std::size_t index);
void tweak_close_tab(HWND hwnd, TweakState& s, std::size_t index);
void bring_editor_to_front(HWND hwnd);
[[nodiscard]] std::uint64_t tweak_window_generation(HWND hwnd);
// A modal box over the editor: the text, a blank line and the error's chain.
void show_tweak_message(HWND hwnd, std::string_view text, const Error& detail, bool is_error);
// Applies a recognition result to the tab it was made for; true when a repaint is due.
bool tweak_apply_ocr_result(std::vector<TweakTab>& tabs, PendingOcrResult entry);
// Destroys the window now, or when the outermost running handler returns.
void tweak_request_destroy(HWND hwnd, TweakState& s);
// The state of an editor window (null for another window or one without state).
[[nodiscard]] TweakState* tweak_state_of(HWND hwnd);

// The client size a new window takes in a work area of width x height.
[[nodiscard]] SIZE tweak_initial_client_size(std::int32_t work_width, std::int32_t work_height, float s) noexcept;
// The smallest window size: 760 x 620 design pixels, never more than the work area.
[[nodiscard]] POINT tweak_min_track_size(float s, const RECT& work) noexcept;
// Fonts of the scale, the layout of the current client size and the active tab's mattes.
void tweak_create_fonts(TweakState& s);
void tweak_relayout(TweakState& s);

// ---- Side-panel layout (pure) ----

[[nodiscard]] PanelLayout layout_tweak_panel(float s, std::int32_t width, std::int32_t height, std::uint64_t mattes);
[[nodiscard]] PanelLayout tweak_panel_metrics(float s, std::int32_t width, std::int32_t height, std::uint64_t mattes,
                                              std::uint32_t columns, float t);
[[nodiscard]] std::vector<TabRect> tweak_tab_strip_rects(const RECT& strip, std::size_t tabs, float s);
[[nodiscard]] std::vector<TabRect> tweak_layout_tab_strip(const TweakState& s);
struct TabStripHit {
    std::size_t index = 0;
    TabRect rects;
};
[[nodiscard]] std::optional<TabStripHit> tweak_tab_strip_hit(std::span<const TabRect> tabs, std::int32_t x,
                                                             std::int32_t y);
[[nodiscard]] bool tweak_panel_control_enabled(const TweakState& s, PanelKind kind);
[[nodiscard]] std::optional<std::size_t> tweak_find_panel_control(const TweakState& s, std::int32_t x,
                                                                  std::int32_t y);
[[nodiscard]] bool tweak_point_in_size_entry(std::span<const PanelItem> items, std::int32_t x, std::int32_t y);
[[nodiscard]] bool tweak_caption_panel_active(const TweakState& s);
void tweak_store_layout(TweakState& s, PanelLayout layout);
// Half-open: left <= x < right, top <= y < bottom.
[[nodiscard]] constexpr bool rect_contains(const RECT& r, std::int32_t x, std::int32_t y) noexcept {
    return r.left <= x && x < r.right && r.top <= y && y < r.bottom;
}
// trunc(n * s), saturating.
[[nodiscard]] std::int32_t tweak_g(float n, float s) noexcept;

// ---- Preview ----

struct TweakPreviews {
    std::array<RgbaImage, 2> copies;  // full, half
    std::array<float, 2> scales{1.0f, 0.5f};
};
[[nodiscard]] TweakPreviews tweak_make_previews(const RgbaImage& source, std::uint32_t limit);
// The picture the previews and the output start from: the whole capture in crop
// mode, else the cropped copy when there is one, else the capture.
[[nodiscard]] const RgbaImage& tweak_preview_source(const TweakTab& tab) noexcept;
[[nodiscard]] bool tweak_refresh_preview_resolution(TweakState& s);
// Moves each caption that runs past the picture's edge in, so that all of it shows; the
// painter keeps it whole at every scale, this keeps its box where it is drawn.
void tweak_keep_captions_inside(TweakTab& tab);
void rebuild_tweak_preview(TweakState& s);
void tweak_reset_render_cache(TweakState& s);
// The active tab's matte (None when the index is past the list).
[[nodiscard]] const MatteBackground& tweak_matte_background(const TweakTab& tab) noexcept;
[[nodiscard]] ComposeParams tweak_compose_params(const TweakTab& tab, float scale) noexcept;
// The active tab's composed output size before the output-edge limit.
[[nodiscard]] std::pair<std::uint32_t, std::uint32_t> tweak_output_size(const TweakState& s);
[[nodiscard]] PreviewPlacement tweak_preview_rect(const TweakState& s);
// left, top, right, bottom in capture pixels.
[[nodiscard]] std::array<float, 4> tweak_annotation_bounds(const Annotation& a);
// A rectangle of whole-capture pixels where the preview draws it, in client pixels.
[[nodiscard]] RECT tweak_capture_rect_to_client(const TweakState& s, const TweakTab& tab, float left, float top,
                                               float right, float bottom);

// ---- Pointer editing, crop and undo ----

// A client point in whole-capture pixels; none when it lies more than 40 capture
// pixels outside the picture shown. The clamped form never gives none.
[[nodiscard]] std::optional<AnnotationPoint> tweak_point_to_image(const TweakState& s, std::int32_t x, std::int32_t y);
[[nodiscard]] AnnotationPoint tweak_point_to_image_clamped(const TweakState& s, std::int32_t x, std::int32_t y);
// The topmost annotation of the active tab under the point.
[[nodiscard]] std::optional<std::size_t> tweak_annotation_at_point(const TweakState& s, AnnotationPoint p);
struct AnnotationHandleHit {
    std::uint8_t kind = 0;    // 0 none, 1 start point, 2 end point, 3 corner
    std::uint8_t corner = 0;  // 0 top-left, 1 top-right, 2 bottom-right, 3 bottom-left
};
[[nodiscard]] AnnotationHandleHit tweak_annotation_handle_at_point(const Annotation& a, AnnotationPoint p, float h);
void tweak_drag_annotation_handle(Annotation& a, std::uint8_t kind, std::uint8_t corner, float x, float y, float dx,
                                  float dy);
void tweak_normalize_annotation_rect(Annotation& a);
void tweak_push_annotation(TweakTab& tab, Annotation a);
void tweak_load_annotation_properties(TweakState& s, std::size_t index);
// Catch distances in capture pixels at the full preview copy's scale.
[[nodiscard]] float tweak_annotation_tolerance(const TweakTab& tab) noexcept;
[[nodiscard]] float tweak_crop_tolerance(const TweakTab& tab) noexcept;

[[nodiscard]] TweakCropRect tweak_crop_rect_from_points(AnnotationPoint a, AnnotationPoint b, std::uint32_t W,
                                                        std::uint32_t H);
[[nodiscard]] std::pair<TweakCropRect, std::uint8_t> tweak_resize_crop_rect(const TweakCropRect& rect,
                                                                            std::uint8_t corner, AnnotationPoint p,
                                                                            std::uint32_t W, std::uint32_t H);
struct CropHandleHit {
    std::uint8_t kind = 0;  // 0 none, 1 move, 2 corner
    std::uint8_t corner = 0;
    AnnotationPoint grab;
};
[[nodiscard]] CropHandleHit tweak_crop_handle_at_point(const TweakCropRect& rect, AnnotationPoint p, float tol,
                                                       std::uint32_t W, std::uint32_t H);
void tweak_apply_crop(TweakTab& tab, const std::optional<TweakCropRect>& request);
void tweak_commit_crop(TweakState& s);
void tweak_cancel_crop_edit(TweakState& s);

void tweak_set_padding_from_slider(HWND hwnd, TweakState& s, std::int32_t x);
void tweak_set_caption_size_from_slider(HWND hwnd, TweakState& s, std::int32_t x);
void tweak_set_caption_backdrop_from_slider(HWND hwnd, TweakState& s, std::int32_t x);

void tweak_push_undo(TweakTab& tab);
[[nodiscard]] bool tweak_undo(TweakTab& tab);
void tweak_drop_last_undo(TweakTab& tab);
// Ends caption typing on the active tab (an empty caption disappears).
void tweak_commit_caption_edit(TweakState& s);
void tweak_release_mouse_capture(TweakState& s);
[[nodiscard]] bool tweak_release_drag_capture(TweakState& s);
void tweak_reset_preview_zoom(HWND hwnd, TweakState& s);
// True while the pointer owns a gesture: a word, crop, slider or annotation drag, or drawing.
[[nodiscard]] bool tweak_gesture_active(const TweakState& s);
// The tab's output differs from what was last saved or copied (or from its opening).
[[nodiscard]] bool tweak_tab_has_unsaved_edits(const TweakTab& tab);
void tweak_mark_output_saved(TweakTab& tab);

// ---- Actions and output ----

void dispatch_tweak_action(HWND hwnd, TweakState& s, const TweakAction& action);
void tweak_copy(HWND hwnd, TweakState& s);
[[nodiscard]] RgbaImage tweak_render_output(const TweakState& s);
// Typed output size: 0 text changed, 1 Enter, 2 refused.
std::uint8_t tweak_type_size_digit(TweakState& s, char32_t c);
void tweak_commit_typed_size(TweakState& s);
void tweak_preview_typed_size(TweakState& s);
// Ends output-size typing, restoring the size from before it began.
void tweak_cancel_size_typing(TweakState& s);
// A typed character for a caption: 0 changed (or nothing to delete), 1 Enter, 2 refused, 255 not a caption.
std::uint8_t tweak_type_caption_char(char32_t c, Annotation& caption);
// Closes a tab the user asked to close, first asking when it holds unsaved edits.
void tweak_close_tab_asking(HWND hwnd, TweakState& s, std::size_t index);
// How many tabs hold edits that were neither saved nor copied.
[[nodiscard]] std::size_t tweak_unsaved_tab_count(const TweakState& s);
// Tells the process's list of open work what the editor holds (after every message).
void tweak_note_open_work(HWND hwnd, const TweakState& s);
// The session ends for good: every tab with unsaved edits is saved as a capture of its own
// (beside the original, in History), each logged; a tab that cannot be saved is logged too.
void tweak_save_for_session_end(HWND hwnd, TweakState& s);
// The question a close of the whole window asks when `unsaved` tabs hold unsaved edits.
[[nodiscard]] std::string tweak_unsaved_tabs_question(std::size_t unsaved);
// The window is asked to close (title bar, Alt+F4, a quit): asks once when any tab holds
// unsaved edits, No being the default.
void tweak_close_window_asking(HWND hwnd, TweakState& s);
// Leaves select-text mode on the tab (words, selection and message dropped).
void tweak_leave_select_text(TweakTab& tab);

// ---- Keyboard and pointer input ----

// The window procedure's input routing; each takes client coordinates.
bool tweak_on_set_cursor(HWND hwnd, TweakState& s, std::int32_t x, std::int32_t y);
void tweak_on_key_down(HWND hwnd, TweakState& s, UINT vk, bool ctrl, bool shift);
// One Unicode scalar value (0 for none).
void tweak_on_char(HWND hwnd, TweakState& s, char32_t c);
void tweak_on_timer(HWND hwnd, TweakState& s);
void tweak_on_button_down(HWND hwnd, TweakState& s, std::int32_t x, std::int32_t y);
void tweak_on_mouse_move(HWND hwnd, TweakState& s, std::int32_t x, std::int32_t y);
void tweak_on_button_up(HWND hwnd, TweakState& s, std::int32_t x, std::int32_t y);
void tweak_on_double_click(HWND hwnd, TweakState& s, std::int32_t x, std::int32_t y);
void tweak_on_right_button_down(HWND hwnd, TweakState& s, std::int32_t x, std::int32_t y);
void tweak_on_middle_button_down(HWND hwnd, TweakState& s, std::int32_t x, std::int32_t y);
// The mouse capture went elsewhere: every gesture ends as it would on button-up.
void tweak_on_capture_changed(HWND hwnd, TweakState& s);
// Ends the gesture under way as a button-up would (nothing when there is none).
void tweak_end_gesture(HWND hwnd, TweakState& s);

// ---- Painting ----

void paint_tweak(HDC dc, const TweakState& s);
// The status line's text at `now` (empty for none).
[[nodiscard]] std::string tweak_status_line(const TweakState& s, TweakClock::time_point now);
// The two lines above the output controls: heading and detail.
[[nodiscard]] std::pair<std::string, std::string> tweak_output_lines(const TweakState& s);
// The size that `edge` gives an output of w x h (0 or a larger edge keeps it).
[[nodiscard]] std::pair<std::uint32_t, std::uint32_t> tweak_size_for_edge(std::uint32_t w, std::uint32_t h,
                                                                          std::uint32_t edge) noexcept;
// A panel control's caption and whether it is drawn selected.
[[nodiscard]] std::pair<std::string, bool> tweak_panel_item_face(const TweakState& s, const PanelItem& item);

struct TranslucentRect {
    std::int32_t left, top, right, bottom;
    std::uint8_t alpha;
};
void tweak_fill_translucent_rects(HDC dc, COLORREF colour, std::span<const TranslucentRect> rects);
void tweak_draw_label(HDC dc, HFONT font, COLORREF colour, std::int32_t x, std::int32_t y, std::string_view text);
// The crop handles' half size: a handle is the square from (x - 5, y - 5) to (x + 6, y + 6).
inline constexpr LONG CROP_HANDLE_HALF = 5;
// The chip of the crop's size label, for text of `text` size: above the crop's top-left
// handle, or below it when the pane has no room above; never over the handle.
[[nodiscard]] RECT tweak_crop_label_rect(POINT corner, SIZE text, LONG pane_top, float dpi_scale) noexcept;
void tweak_draw_label_ellipsis(HDC dc, HFONT font, COLORREF colour, const RECT& rect, std::string_view text);
void tweak_draw_slider(HDC dc, const TweakState& s, const RECT& rect, float t, bool active);
// Where a slider's label goes: from the panel's left edge to just before the farthest
// the slider's knob reaches, so the label never runs into it.
[[nodiscard]] RECT tweak_slider_label_rect(const RECT& slider, float dpi_scale) noexcept;
void tweak_draw_button(HDC dc, const RECT& rect, std::string_view text, const TweakState& s, bool selected,
                       bool hovered);

// ---- Select-text mode ----

// Draws the highlight of the recognised words in select-text mode.
void paint_tweak_text_selection(HDC dc, const TweakState& s);
// Starts reading the text of `image` for the tab's job; the result comes back as
// WM_OCR_RESULT. `offset` maps the image's pixels to whole-capture pixels. When no
// thread can be started the tab stops waiting and says it could not read the text.
void tweak_start_text_recognition(HWND hwnd, RgbaImage image, AnnotationPoint offset, std::uint64_t tab_id,
                                  std::uint64_t job_id);
// Word hit tests on the active tab's recognised words, and the selected text.
[[nodiscard]] std::optional<std::size_t> tweak_ocr_word_at_point(const TweakState& s, AnnotationPoint p);
[[nodiscard]] std::optional<std::size_t> tweak_ocr_word_near_point(const TweakState& s, AnnotationPoint p);
[[nodiscard]] std::optional<std::size_t> tweak_ocr_word_for_drag(const TweakState& s, AnnotationPoint p);
[[nodiscard]] std::string tweak_selected_ocr_text(const TweakState& s);

// ---- Developer benchmark ----

void swap_red_blue_opaque_bench_a(std::span<std::uint8_t> pixels);
void swap_red_blue_opaque_bench_b(std::span<std::uint8_t> pixels);
// `--preview-bench [width]`: the preview rebuild timed on a synthetic capture.
[[nodiscard]] Status run_preview_bench(const std::optional<std::string>& width_arg);

}  // namespace qc
