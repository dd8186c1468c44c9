// The video editor (window class quillcast_recdone): its state record, the layout of
// its controls, painting, the preview pipeline, and the finished-recording checks
// shared with the recorder.
#pragma once

#include "completion.h"
#include "error.h"
#include "files.h"
#include "gdi.h"
#include "image.h"
#include "matte.h"
#include "theme.h"
#include "video_compose.h"
#include "video_decode.h"
#include "video_items.h"
#include "video_speed.h"
#include "window.h"

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qc {

// Success when a finished (or partial) MP4 plays: its metadata reads, it holds at
// least 512 bytes, and a small filmstrip decodes with a duration above 0.
[[nodiscard]] Status validate_finalized_video(const fs::path& video);

inline constexpr wchar_t RECDONE_CLASS_NAME[] = L"quillcast_recdone";
inline constexpr wchar_t RECDONE_TITLE[] = L"Quillcast \u2014 video editor";
inline constexpr UINT WM_APP_EXPORT_PROGRESS = WM_APP + 20;
inline constexpr UINT WM_APP_PLAYBACK_FRAME = WM_APP + 22;
inline constexpr UINT WM_APP_PLAYBACK_DONE = WM_APP + 23;
inline constexpr UINT WM_APP_EXPORT_STALLED = WM_APP + 24;

// ---- Constants of the edit ----

inline constexpr std::int64_t SHORTEST_TRIM = 3'000'000;     // 0.3 s, also the shortest speed section
inline constexpr std::int64_t NEW_SECTION_LENGTH = 3'000'000;
inline constexpr std::uint32_t NEW_SECTION_SPEED = 8;
inline constexpr std::int64_t THREE_SECONDS = 30'000'000;
inline constexpr std::size_t UNDO_DEPTH = 40;
inline constexpr std::array<float, 3> OVERLAY_SHAPE_SIZES = {0.82f, 1.0f, 1.35f};
inline constexpr std::array<std::uint32_t, 4> SECTION_SPEEDS = {2, 4, 8, 16};
inline constexpr float DEFAULT_CAPTION_SIZE = 1.75f;
inline constexpr float DEFAULT_BOX_OPACITY = 0.68f;

// ---- Layout ----

struct LayoutChip {
    RECT rect{};
    std::uint64_t value = 0;
};

struct ToolChip {
    RECT rect{};
    OverlayTool tool = OverlayTool::Arrow;
    const char* label = "";
};

enum class EditorButtonKind : std::uint8_t { Play = 0, ShowInFolder = 1, Copy = 2, Share = 3, Delete = 4, Export = 5 };

struct EditorButton {
    RECT rect{};
    EditorButtonKind kind = EditorButtonKind::Export;
    const char* label = "";
};

// Where every control sits for one client size and DPI scale (client pixels, half-open).
struct EditorLayout {
    std::vector<EditorButton> buttons;
    std::vector<LayoutChip> matte_swatches;   // value: matte style index
    std::vector<LayoutChip> aspect_chips;     // value: aspect preset index
    std::vector<ToolChip> tool_chips;
    std::vector<LayoutChip> colour_swatches;  // value: colour index
    std::vector<LayoutChip> size_chips;       // value: 0 S, 1 M, 2 L
    std::vector<LayoutChip> box_chips;        // value: 0 shadow, 1 caption box
    std::vector<LayoutChip> timing_chips;     // value: 0 whole video, 1 three seconds here
    std::vector<LayoutChip> speed_chips;      // value: the speed
    RECT padding_slider{}, crop_button{}, add_button{}, caption_size_slider{}, box_opacity_slider{}, undo_button{},
        delete_item_button{}, add_speed_button{}, remove_section_button{}, preview_area{}, timeline_rect{};
};

// n x scale rounded half away from zero (the minimum window sides); lengths of the
// layout are scaled_px (window.h), each truncated on its own.
[[nodiscard]] int rounded_length(float n, float scale) noexcept;

// Widths in pixels of texts in the window's small and body fonts. With them the layout
// gives every button, chip and label at least the room its text needs; without them
// it keeps its base sizes.
struct EditorTextWidths {
    std::function<int(std::string_view)> small, body;
};
[[nodiscard]] EditorLayout recdone_layout(float scale, int client_width, int client_height,
                                          std::size_t matte_style_count, const EditorTextWidths* widths = nullptr);
// The width in pixels that DrawTextW gives the text on one line in the font.
[[nodiscard]] int recdone_text_width(HFONT font, std::string_view text) noexcept;

// A text the editor draws in a fixed box, for checking that each one fits.
struct LabelBox {
    std::string text;
    RECT box{};
    bool body_font = false;  // else the small font
    bool chip = false;       // a button or chip, whose text also keeps off its rounded ends
};
// Every fixed text of the layout with the box it is drawn in: the row buttons, chips and
// panel controls in each of their labels, and the labels beside the controls.
[[nodiscard]] std::vector<LabelBox> recdone_label_boxes(const EditorLayout& l, float scale);
// The box of a panel label drawn left of `control` ("Size 42", "Box 68%", "Timing").
[[nodiscard]] RECT recdone_panel_label_rect(const EditorLayout& l, float scale, const RECT& control) noexcept;
// The boxes of the "Matte", "Padding" and "Aspect" labels.
[[nodiscard]] RECT recdone_matte_label_rect(const EditorLayout& l, float scale) noexcept;
[[nodiscard]] RECT recdone_padding_label_rect(const EditorLayout& l, float scale) noexcept;
[[nodiscard]] RECT recdone_aspect_label_rect(const EditorLayout& l, float scale) noexcept;
// The "TIMELINE" label above the strip, clear of the playhead's tab at time 0.
[[nodiscard]] RECT recdone_timeline_label_rect(const EditorLayout& l, float scale) noexcept;
// The playhead's tab above the strip at x.
[[nodiscard]] RECT recdone_playhead_tab_rect(const EditorLayout& l, float scale, int x) noexcept;
// Thumbnail k of n covers the part of the strip whose times it stands for: from
// k/n to (k+1)/n of the duration.
[[nodiscard]] RECT recdone_thumbnail_slot(const RECT& timeline, std::size_t count, std::size_t k) noexcept;
// The centre part of a thumbnail with the slot's proportions (what the slot shows of it).
[[nodiscard]] RECT recdone_thumbnail_source(std::uint32_t width, std::uint32_t height, int slot_width,
                                            int slot_height) noexcept;
[[nodiscard]] bool recdone_contains(const RECT& r, int x, int y) noexcept;
[[nodiscard]] std::optional<std::size_t> recdone_hit_button(const std::vector<EditorButton>& buttons, int x, int y);
// The first chip of a list that contains the point.
[[nodiscard]] const LayoutChip* hit_chip(const std::vector<LayoutChip>& chips, int x, int y) noexcept;

// ---- State ----

enum class EditorDrag : std::uint8_t {
    TrimHandle = 0,
    SectionEdge = 1,
    SectionStretch = 2,
    Playhead = 3,
    Padding = 4,
    CaptionSize = 5,
    BoxOpacity = 6,
    Drawing = 7,
    MoveItem = 8,
    ItemEndpoint = 9,
};

struct CaptionTyping {
    enum class Mode : std::uint8_t { None, New, Editing };
    Mode mode = Mode::None;
    std::string text;
    OverlayPoint anchor;
    std::size_t index = 0;  // Editing: the caption being retyped
    [[nodiscard]] bool active() const noexcept { return mode != Mode::None; }
};

struct EditSnapshot {
    std::vector<OverlayItem> items;
    std::vector<SpeedSection> sections;
    CropRect crop;
};

// The newest playback frame and the end of a run, handed from the playback thread.
struct PlaybackFrame {
    std::vector<std::uint8_t> bytes;  // B, G, R, A
    std::uint32_t width = 0, height = 0;
    std::int64_t position = 0;  // the decoded sample's time
};
struct PlaybackSlot {
    std::mutex mutex;
    std::uint64_t frame_generation = 0;
    std::optional<PlaybackFrame> frame;
    std::optional<std::optional<std::string>> end;  // set when a run ended: none = success, else its error
    std::uint64_t result_generation = 0;
    bool cancelled = false;
    bool pending = false;  // a WM_APP_PLAYBACK_FRAME is on its way
};

struct ScrubRequest {
    std::int64_t position = 0;
    std::uint64_t id = 0;
};
// The scrub decoder's request queue: one sender (the window), one receiver (the decoder).
class ScrubChannel {
public:
    // False once the channel is closed (either end went away).
    bool send(ScrubRequest request);
    // Waits for a request; none once the channel is closed. Takes every request that is
    // already waiting and gives the last of them.
    std::optional<ScrubRequest> receive_newest();
    void close();
    [[nodiscard]] bool closed();

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<ScrubRequest> queue_;
    bool closed_ = false;
};
// The sending end held by the window's state: closing the channel when it goes.
class ScrubSender {
public:
    ScrubSender() = default;
    explicit ScrubSender(std::shared_ptr<ScrubChannel> channel) : channel_(std::move(channel)) {}
    ScrubSender(ScrubSender&&) noexcept = default;
    ScrubSender& operator=(ScrubSender&& other) noexcept {
        if (this != &other) {
            reset();
            channel_ = std::move(other.channel_);
        }
        return *this;
    }
    ~ScrubSender() { reset(); }
    bool send(ScrubRequest request) { return channel_ && channel_->send(request); }
    explicit operator bool() const noexcept { return channel_ != nullptr; }
    void reset() {
        if (channel_) channel_->close();
        channel_.reset();
    }

private:
    std::shared_ptr<ScrubChannel> channel_;
};

// The preview's matte for one key, with the content's place and corner radius on it.
struct CanvasEntry {
    std::uint64_t matte_index = 0, aspect_index = 0;
    std::uint32_t content_width = 0, content_height = 0;
    std::uint32_t export_width = 0, export_height = 0;
    float padding = 0;  // compared bit for bit
    bool half = false;  // composed during a padding drag
    RgbaImage canvas;
    std::uint32_t origin_x = 0, origin_y = 0;
    float radius = 0;
};
// The last few mattes, newest first: scrub-cache frames and exact frames can differ in
// size, and scrubbing alternates between them.
struct CanvasCache {
    static constexpr std::size_t CAPACITY = 3;
    std::vector<CanvasEntry> entries;
    std::size_t renders = 0;  // how many canvases were made
};

struct EditorFonts {
    GdiObject body, small, title;
};
// Segoe UI at 14 x scale and 12 x scale pixels, semibold at 17 x scale.
[[nodiscard]] EditorFonts create_editor_fonts(float scale);

// What an export of the edit is made from: the edit holds changes that were not exported
// while this differs from the mark of the last export (or of the recording as it opened).
struct VideoEditMark {
    std::int64_t trim_start = 0, trim_end = 0;
    std::uint64_t matte_index = 0, aspect_index = 0;
    float padding = 0;
    CropRect crop;
    std::vector<OverlayItem> items;
    std::vector<SpeedSection> sections;
    friend bool operator==(const VideoEditMark&, const VideoEditMark&) = default;
};

// What a quit asks before it closes an editor whose edits were not exported.
inline constexpr std::string_view UNEXPORTED_EDITS_QUESTION =
    "The video edits were not exported.\n\nClose the video editor and lose them?";

struct VideoEditorState {
    // The recording.
    fs::path source_path;
    std::optional<fs::path> gif_path;
    std::string info_line;
    std::int64_t duration = 0;
    std::uint32_t source_width = 0, source_height = 0;

    // Layout.
    float scale = 1.0f;
    int client_width = 0, client_height = 0;
    EditorLayout layout;
    int hovered_button = -1;
    Palette palette = DARK_PALETTE;
    EditorFonts fonts;

    // Pictures.
    std::vector<MatteStyle> matte_styles;
    std::optional<FrameImage> preview_frame;
    std::optional<FrameImage> display_image;
    CanvasCache canvas_cache;
    std::uint32_t content_width = 0, content_height = 0;
    std::uint32_t preview_origin_x = 0, preview_origin_y = 0;  // the content's place on display_image
    std::vector<FrameImage> filmstrip;
    // The thumbnails the filmstrip was planned with: thumbnail k shows the time
    // duration x k / filmstrip_slots. A file cut short gives fewer, each still at its time.
    std::size_t filmstrip_slots = 0;
    std::vector<FrameImage> scrub_cache;
    std::vector<FrameImage> styled_thumbnails;

    // The edit.
    std::int64_t trim_start = 0, trim_end = 0;
    std::int64_t playhead = 0;
    std::uint64_t matte_index = 0, aspect_index = 0;
    float padding = DEFAULT_MATTE_PADDING;
    CropRect crop;
    bool crop_mode = false;
    CropRect pending_crop;
    std::optional<std::uint8_t> crop_drag;  // 0 new rectangle, 1 move, 2 resize a corner
    std::uint8_t crop_drag_handle = 0;
    OverlayPoint crop_drag_start;
    bool swallow_click = false;
    std::vector<OverlayItem> items;
    std::vector<SpeedSection> sections;
    std::vector<EditSnapshot> undo_stack;
    std::optional<std::size_t> selected_item, selected_section;
    std::optional<OverlayTool> tool;
    bool panel_open = false;
    std::uint64_t colour_index = 0, size_index = 1;
    float caption_size = DEFAULT_CAPTION_SIZE;
    bool caption_box = true;
    float caption_box_opacity = DEFAULT_BOX_OPACITY;
    CaptionTyping caption_typing;
    wchar_t pending_high_surrogate = 0;  // the first half of a character typed as two WM_CHAR units
    bool add_speed_mode = false;
    std::optional<EditorDrag> drag;
    std::uint8_t drag_end = 0;
    bool drag_undo_taken = false;
    std::size_t drag_index = 0;
    std::int64_t drag_anchor_time = 0;
    OverlayPoint drag_anchor_point;

    // Jobs.
    bool playing = false;
    std::uint64_t playback_generation = 0;
    std::optional<CancelToken> playback_cancel;  // while a playback runs
    std::shared_ptr<PlaybackSlot> playback_slot = std::make_shared<PlaybackSlot>();
    bool resume_after_drag = false;
    ScrubSender scrub_requests;
    std::uint64_t scrub_request_id = 0;
    // Set when the window goes: the filmstrip and the scrub decoder stop between frames.
    CancelToken decoders_cancel;
    bool exporting = false;
    std::optional<std::uint64_t> export_job;
    std::optional<CancelToken> export_cancel;  // while an export runs
    bool export_stalled = false;
    bool close_after_cleanup = false;
    // The export that an open close prompt asks about, and whether it ended meanwhile
    // (the prompt is then answered for the user: nothing is left to cancel).
    std::optional<std::uint64_t> close_prompt_job;
    bool close_prompt_outdated = false;
    // A quit's question about edits that were not exported is open.
    bool unexported_question_open = false;
    std::optional<fs::path> last_export;
    // The edit as it opened or was last exported, and as the running export took it.
    VideoEditMark exported_edit;
    std::optional<VideoEditMark> exporting_edit;
    bool sharing = false;
    std::optional<std::uint64_t> share_job;
    std::optional<std::string> status;
};

// Everything that moves video: the clock that paces playback (a test can replace it).
class PlaybackClock {
public:
    virtual ~PlaybackClock() = default;
    // A monotonic instant in 100 ns units.
    virtual std::int64_t now() = 0;
    // Sleeps for about `duration` (100 ns units, at most 5 ms when pacing).
    virtual void sleep(std::int64_t duration) = 0;
};
// The clock playback uses now: the system's, unless a test set another.
[[nodiscard]] std::shared_ptr<PlaybackClock> playback_clock();
// Null restores the system clock.
void set_playback_clock_for_testing(std::shared_ptr<PlaybackClock> clock);

// Replaces the layout for the state's scale, client size and matte styles.
void recdone_apply_layout(VideoEditorState& s);

// ---- Reading the state ----

[[nodiscard]] VideoEditMark recdone_edit_mark(const VideoEditorState& s);

// The time at which items are judged: the playhead, held just inside the trim end.
[[nodiscard]] std::int64_t recdone_selection_time(const VideoEditorState& s) noexcept;
// The time whose frame the preview shows: the playhead; at the trim end, the last frame
// that the export keeps.
[[nodiscard]] std::int64_t recdone_preview_time(const VideoEditorState& s) noexcept;
// Where filmstrip thumbnail k is drawn: its slot of the planned filmstrip on the timeline.
[[nodiscard]] RECT recdone_thumbnail_rect(const VideoEditorState& s, std::size_t k) noexcept;
[[nodiscard]] const MatteStyle* recdone_matte_style(const VideoEditorState& s) noexcept;
[[nodiscard]] bool recdone_matte_is_none(const VideoEditorState& s) noexcept;
// The crop the picture shows: the whole frame in crop mode.
[[nodiscard]] CropRect recdone_shown_crop(const VideoEditorState& s) noexcept;
// The cropped output size in source pixels for the shown crop.
[[nodiscard]] FrameSize recdone_cropped_size(const VideoEditorState& s) noexcept;
// What every frame of an export of this edit shares (the shown crop, the chosen matte).
[[nodiscard]] VideoFramePlan recdone_export_plan(const VideoEditorState& s);
// Where the display image sits inside the preview area (none without one).
[[nodiscard]] std::optional<RECT> recdone_picture_rect(const VideoEditorState& s);
// The rectangle of the video content inside the preview (none without a display image).
[[nodiscard]] std::optional<RECT> recdone_preview_rect(const VideoEditorState& s);
// A client point on the video as a point of the full source frame (through the shown
// crop): none outside the video rectangle (its edges count as inside).
[[nodiscard]] std::optional<OverlayPoint> recdone_point_to_video(const VideoEditorState& s, int x, int y);
// The same with the point held inside the rectangle; none only without a picture.
[[nodiscard]] std::optional<OverlayPoint> recdone_clamp_point_to_video(const VideoEditorState& s, int x, int y);
// The time under a timeline x, within 0 .. duration.
[[nodiscard]] std::int64_t recdone_timeline_time(const VideoEditorState& s, int x) noexcept;
[[nodiscard]] bool recdone_caption_panel_visible(const VideoEditorState& s) noexcept;
[[nodiscard]] RECT recdone_properties_panel_rect(const VideoEditorState& s) noexcept;
// The x of a time on the timeline strip.
[[nodiscard]] int recdone_timeline_x(const VideoEditorState& s, std::int64_t t) noexcept;
// Whether the video counts as edited (the row buttons then say "original").
[[nodiscard]] bool recdone_is_edited(const VideoEditorState& s) noexcept;
[[nodiscard]] std::string recdone_button_label(const VideoEditorState& s, const EditorButton& button);
// The hint line under the preview (empty when there is none).
[[nodiscard]] std::string recdone_hint_text(const VideoEditorState& s);
// The status line: the status, or the hint of crop mode or add-speed mode.
[[nodiscard]] std::string recdone_status_text(const VideoEditorState& s);
// "mm:ss.t     Trim  mm:ss – mm:ss     {length}".
[[nodiscard]] std::string recdone_time_text(const VideoEditorState& s);
[[nodiscard]] std::string recdone_crop_label(const VideoEditorState& s);

// ---- Painting ----

void recdone_draw_button(HDC dc, const RECT& r, std::string_view label, bool active, const VideoEditorState& s);
// Draws the whole client area.
void recdone_paint(HDC dc, const VideoEditorState& s);

// ---- Preview pipeline ----

// The scrub-cache frame shown for a playhead: floor(count x playhead / duration), held to the list.
[[nodiscard]] std::size_t scrub_cache_index(std::size_t count, std::int64_t playhead, std::int64_t duration) noexcept;
// Recomposes display_image from preview_frame.
void recdone_rebuild_preview(VideoEditorState& s);
// The filmstrip thumbnails set on the matte, aspect and crop (no items). The matte is
// scaled to each thumbnail as the preview's is.
[[nodiscard]] std::vector<FrameImage> style_filmstrip_thumbnails(std::uint32_t source_width,
                                                                 std::uint32_t source_height,
                                                                 const std::vector<FrameImage>& frames,
                                                                 const MatteStyle& style, const ComposeParams& params,
                                                                 const CropRect& crop);
void recdone_refresh_filmstrip(VideoEditorState& s);
void recdone_show_scrub_frame(VideoEditorState& s);
void recdone_request_scrub_frame(VideoEditorState& s);
// A short line under the preview where a preview or scrub read found the reader's frames
// out of place (an export across that time stops); nothing while an export reports.
void recdone_note_frames_out_of_place(VideoEditorState& s, std::optional<std::int64_t> at);
void recdone_decode_playhead_frame(VideoEditorState& s);

// The next export id; the same process-wide counter numbers staged deletions (from 1).
[[nodiscard]] std::uint64_t next_export_id() noexcept;

// ---- Editing ----

inline constexpr const char* SPEED_HINT_TEXT = "drag across the timeline to speed up that section";
inline constexpr const char* SPEED_MUTED_TEXT = "sped sections are muted during export";
inline constexpr const char* NO_ROOM_TEXT = "there is no room for another speed section here";
inline constexpr float SMALLEST_CROP_SIDE = 0.02f;
inline constexpr float SMALLEST_ITEM = 0.008f;
inline constexpr float PEN_POINT_SPACING = 0.001f;
inline constexpr float LINE_HIT_TOLERANCE = 0.018f;
inline constexpr float OUTLINE_HIT_TOLERANCE = 0.027f;
inline constexpr float ENDPOINT_HANDLE_RADIUS = 0.026f;

[[nodiscard]] const char* speed_hint_text() noexcept;

// Trim handles (end 0: start, 1: end), section edges and stretches follow a timeline x.
void recdone_drag_trim_handle(VideoEditorState& s, std::uint8_t end, int x);
void recdone_drag_section_edge(VideoEditorState& s, std::size_t index, std::uint8_t end, int x);
void recdone_stretch_section(VideoEditorState& s, std::size_t index, std::int64_t anchor, int x);
void recdone_scrub_playhead(VideoEditorState& s, int x);
// Inserts an 8x section of 0.3 s at t where there is room; its index, or none.
[[nodiscard]] std::optional<std::size_t> recdone_insert_section(VideoEditorState& s, std::int64_t t);
[[nodiscard]] std::optional<std::size_t> recdone_hit_speed_section(const VideoEditorState& s, int x, int y);

// The sliders: padding, caption size and box opacity follow an x over their track.
void recdone_drag_padding(VideoEditorState& s, int x);
void recdone_drag_caption_size(VideoEditorState& s, int x);
void recdone_drag_box_opacity(VideoEditorState& s, int x);

// Crop mode and the crop rectangle's rules.
void recdone_enter_crop_mode(VideoEditorState& s);
void recdone_apply_crop(VideoEditorState& s);
void recdone_cancel_crop_mode(VideoEditorState& s);
void recdone_end_crop_drag(VideoEditorState& s);
// The first corner (0 top-left, 1 top-right, 2 bottom-right, 3 bottom-left) within the
// tolerances of the point on both axes.
[[nodiscard]] std::optional<std::uint8_t> recdone_hit_crop_handle(const CropRect& r, OverlayPoint p, float tolerance_x,
                                                                  float tolerance_y) noexcept;
[[nodiscard]] CropRect crop_rect_from_drag(OverlayPoint a, OverlayPoint b) noexcept;
[[nodiscard]] CropRect move_crop_rect(const CropRect& r, OverlayPoint delta) noexcept;
// The rectangle with `handle` dragged to p, and the corner held now (corners dragged
// across the fixed one swap roles).
[[nodiscard]] std::pair<CropRect, std::uint8_t> resize_crop_rect(const CropRect& r, std::uint8_t handle,
                                                                 OverlayPoint p) noexcept;

// Tools, items and their properties.
void recdone_select_tool(VideoEditorState& s, OverlayTool tool);
void recdone_set_item_timing(VideoEditorState& s, bool three_seconds);
[[nodiscard]] OverlayShape new_overlay_shape(OverlayTool tool, OverlayPoint p);
// A new item of this shape with the panel's colour, size and box opacity, shown over the whole video.
[[nodiscard]] OverlayItem recdone_new_item(const VideoEditorState& s, OverlayShape shape);
// A caption with the panel's colour, size and box, shown over the whole video.
[[nodiscard]] OverlayItem recdone_caption_item(const VideoEditorState& s, std::string text, OverlayPoint anchor);
// Appends the item and selects it; gives its index.
std::size_t recdone_push_item(VideoEditorState& s, OverlayItem item);
[[nodiscard]] std::uint32_t next_step_number(const std::vector<OverlayItem>& items) noexcept;
void recdone_extend_drawn_item(OverlayShape& shape, OverlayPoint anchor, OverlayPoint p);
[[nodiscard]] bool recdone_item_too_small(const OverlayShape& shape) noexcept;
// The topmost item active at the selection time under the point (full-frame fractions).
[[nodiscard]] std::optional<std::size_t> recdone_hit_item(const VideoEditorState& s, OverlayPoint p);
// The end handle (0 start, 1 end) of the selected two-point item under the point.
[[nodiscard]] std::optional<std::uint8_t> recdone_hit_item_endpoint(const VideoEditorState& s, OverlayPoint p);
void move_item_endpoint(OverlayShape& shape, std::uint8_t end, OverlayPoint p);
void recdone_load_item_properties(VideoEditorState& s, std::size_t index);
[[nodiscard]] std::size_t size_index_for(float size) noexcept;

// Caption typing.
enum class CaptionKey : std::uint8_t { Continue, Commit, Refused };
[[nodiscard]] CaptionKey recdone_type_caption_char(VideoEditorState& s, std::uint32_t code_point);
void recdone_commit_caption(VideoEditorState& s);
void recdone_cancel_caption(VideoEditorState& s);

// Undo and deletion.
void recdone_push_undo(VideoEditorState& s);
void recdone_undo(VideoEditorState& s);
void recdone_delete_selection(VideoEditorState& s);

// ---- Workers ----

inline constexpr std::int64_t PACE_SLEEP_LIMIT = 50'000;   // 5 ms
inline constexpr std::int64_t LATE_FRAME_LIMIT = 900'000;  // 90 ms
inline constexpr std::int64_t SHOWN_FRAME_GAP = 2'500'000;  // 250 ms: the longest a picture stands while playing

// What pacing does with a frame due at `due` when the clock reads `now`.
struct PaceStep {
    enum class Kind : std::uint8_t { Wait, Show, Drop } kind = Kind::Show;
    std::int64_t wait = 0;  // Wait: how long to sleep (at most 5 ms)
};
[[nodiscard]] PaceStep pace_frame(std::int64_t now, std::int64_t due) noexcept;

// Plays frames from `next` against the clock from now on: frames before `start` are
// skipped, the first at or after `end` ends the run; each frame is due at the plan's
// output time of its timestamp, waited for in sleeps of at most 5 ms, and dropped when
// it is more than 90 ms late, unless nothing was shown for 250 ms (then the late frame
// in hand is shown); `show` gets the others and returns false to end the run.
// Ends early when `cancel` is set. Errors of `next` end it with that error.
using NextFrame = std::function<Result<std::optional<DecodedFrame>>()>;
using ShowFrame = std::function<bool(DecodedFrame& frame)>;
[[nodiscard]] Status pace_playback(PlaybackClock& clock, const CancelToken& cancel, const SpeedPlan& plan,
                                   std::int64_t start, std::int64_t end, const NextFrame& next, const ShowFrame& show);

// The size a playback or scrub frame gets: fitted into the box (sides at least 2),
// never enlarged, each side at least 1.
[[nodiscard]] FrameSize playback_frame_size(std::uint32_t width, std::uint32_t height, std::uint32_t box_width,
                                            std::uint32_t box_height) noexcept;

// From the frames a reader gives after a seek, the one on screen at the position: a
// frame stands until the next one begins (frame_ended_by with the gap to the next
// frame's time; reported sample durations are not trusted), so it is the last frame
// read before one that has not begun by the position, reading at most `limit` frames;
// the last one read when the stream ends or the limit is reached. None when the stream
// ends at once. `out_of_place` (when given) gets the time of a frame that the next one
// read repeats or precedes (the reader put frames out of place there); the first frame
// read may share its successor's time (a seek into a group of reordered frames).
[[nodiscard]] Result<std::optional<DecodedFrame>> frame_on_screen_at(std::int64_t position, std::uint32_t limit,
                                                                     const NextFrame& next,
                                                                     std::optional<std::int64_t>* out_of_place = nullptr);
// Seeks to the position and decodes forward to the frame on screen there,
// within one key-frame interval; stops between frames with "scrub cancelled" once
// `cancel` (when given) is set.
[[nodiscard]] Result<std::optional<DecodedFrame>> read_frame_at(const VideoReader& reader, std::int64_t position,
                                                                const CancelToken* cancel = nullptr,
                                                                std::optional<std::int64_t>* out_of_place = nullptr);
// The frame shown at the position, fitted into the box as the preview shows it.
[[nodiscard]] Result<FrameImage> decode_exact_frame_at(const fs::path& path, std::int64_t position,
                                                       std::uint32_t box_width, std::uint32_t box_height,
                                                       std::optional<std::int64_t>* out_of_place = nullptr);

// The job group the editor's workers (playback, scrub, filmstrip, export) are counted in:
// the process must not end while one decodes.
inline constexpr std::string_view EDITOR_WORKER_JOBS = "editor worker";
// Starts `body` as an editor worker job, left to itself; internal fault when no thread starts.
// `token` is the job's: cancelling it asks the worker to stop. `report`, for a worker whose
// window waits for its end, tells the window when the body ends by an exception.
void start_editor_worker(std::string name, std::move_only_function<void()> body, CancelToken token = {},
                         std::function<void(const Error&)> report = {});
// Editor workers started and not yet ended, in this process.
[[nodiscard]] int recdone_running_workers();

struct PlaybackJob {
    fs::path source;
    std::vector<SpeedSection> sections;
    CancelToken cancel;
    std::shared_ptr<PlaybackSlot> slot;
    std::int64_t start = 0, end = 0;
    std::uint64_t generation = 0;
    HWND window = nullptr;
    std::uint32_t box_width = 2, box_height = 2;
    std::shared_ptr<PlaybackClock> clock;
};
struct ScrubJob {
    std::shared_ptr<ScrubChannel> requests;
    fs::path source;
    HWND window = nullptr;
    std::uint64_t generation = 0;
    std::uint32_t box_width = 2, box_height = 2;
    CancelToken cancel;  // the window's decoders_cancel
};
struct FilmstripJob {
    fs::path source;
    HWND window = nullptr;
    std::uint64_t generation = 0;
    std::uint32_t strip_width = 0, thumb_height = 0;
    std::uint32_t box_width = 2, box_height = 2;
    CancelToken cancel;  // the window's decoders_cancel
};

// Thread bodies; each opens its own reader and never touches a window but to post to it.
void playback_preview_worker(PlaybackJob job);
void scrub_decoder_worker(ScrubJob job);
void filmstrip_worker(FilmstripJob job);

// Playback on the window's thread: Play, Pause, and stopping for another action.
void recdone_start_playback(HWND hwnd, VideoEditorState& s);
void recdone_toggle_playback(HWND hwnd, VideoEditorState& s);
void recdone_stop_playback(VideoEditorState& s);

// What --playback-test counts while it plays.
struct PlaybackCounters {
    std::uint32_t frames = 0;
    std::int64_t last_position = 0;
    std::optional<FrameSize> first_size;
};
// The editor's paced playback without a window: the first 3 s of the file fitted into
// 960 x 540, late frames dropped.
[[nodiscard]] Status trim_playback_preview(const fs::path& path, const CancelToken& cancel,
                                           PlaybackCounters& counters);

// ---- The window ----

// What the recorder hands over when a recording is published.
struct FinishedRecording {
    fs::path path;                    // the MP4
    std::optional<fs::path> gif_path;  // when a GIF was published
    std::uint32_t frames = 0;
    std::uint64_t duration_secs = 1;  // whole seconds, at least 1
    std::optional<std::string> notice;
};

// Opens an editor window on the recording; returns once the window and its scrub and
// filmstrip threads exist. The window lives on the calling thread's message loop.
[[nodiscard]] Status open_video_editor(const FinishedRecording& recording);
LRESULT CALLBACK recdone_wnd_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
// The Export button when no export runs: starts an export of the edit.
void recdone_start_export(HWND hwnd, VideoEditorState& s);
// Keys, typed text and the mouse; none for a message that is not input.
[[nodiscard]] std::optional<LRESULT> recdone_handle_input(HWND hwnd, VideoEditorState& s, UINT msg, WPARAM wparam,
                                                          LPARAM lparam);
// The state of an editor window of this thread, or null.
[[nodiscard]] VideoEditorState* recdone_state_of(HWND hwnd) noexcept;
// Whether closing editors show their last exports in Explorer, as a closing editor does, or go
// as if the process had ended under them, without that Explorer window.
enum class LastExports : std::uint8_t { Reveal, Forget };
// For a process about to end: destroys this thread's editor windows and runs messages until
// their worker threads have ended (or the bound passes). Returns whether they all ended.
bool recdone_end_editors_before_exit(std::chrono::milliseconds bound, LastExports exports = LastExports::Reveal);

// "{mm}:{ss}   ·   {frames} frames   ·   {MiB} MB", with "   ·   + GIF" when there is one,
// "   ·   + GIF of the first 24 s" when it holds only the start of a longer recording.
enum class GifShown : std::uint8_t { None, Whole, FirstPart };
// The largest source frame the editor opens, in pixels: a 5K screen's recording fits. Its frames
// are held whole (preview, scrub cache, filmstrip, export): an 8K source took most of a minute and
// gigabytes before it showed anything.
inline constexpr std::uint64_t RECDONE_MAX_SOURCE_PIXELS = 4096ull * 4096ull;
// Why a source of that size is not opened, in the words the user sees; none when it is.
[[nodiscard]] std::optional<std::string> recdone_source_too_large(std::uint32_t width, std::uint32_t height);
// The refusal of a source whose frame, as its video stream declares it (read without decoding),
// is too large; success when it is not, or when its size cannot be read (opening it says why).
[[nodiscard]] Status recdone_check_source_size(const fs::path& path);

[[nodiscard]] std::string recdone_info_line(std::uint64_t duration_secs, std::uint32_t frames,
                                            std::optional<std::uint64_t> bytes, GifShown gif);
// The client size a window opens with on a work area of work_width x work_height.
[[nodiscard]] SIZE recdone_opening_client_size(float scale, int work_width, int work_height) noexcept;
// The window's client size grown to the minimum (760 x 620 at the scale), or none when it is large enough.
[[nodiscard]] std::optional<SIZE> recdone_grown_client_size(float scale, int width, int height) noexcept;
[[nodiscard]] Status set_window_size(HWND hwnd, int width, int height);

}  // namespace qc
