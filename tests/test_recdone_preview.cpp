// The video editor's picture: the frame at the playhead on the matte with its items,
// the styled filmstrip, the scrub frames, the preview against the exported frame, and
// painting the whole window into a memory DC.
#include "recdone.h"

#include "caption.h"
#include "pixels.h"
#include "resample.h"
#include "support.h"
#include "video_clip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace qc {
namespace {

using test::Rgb;

FrameImage solid_frame(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                       std::uint8_t fourth = 0) {
    FrameImage f;
    f.width = w;
    f.height = h;
    f.bytes.resize(std::size_t(w) * h * 4);
    for (std::size_t i = 0; i < f.bytes.size(); i += 4) {
        f.bytes[i] = b;
        f.bytes[i + 1] = g;
        f.bytes[i + 2] = r;
        f.bytes[i + 3] = fourth;
    }
    return f;
}

Rgb bgra_at(const FrameImage& f, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = f.bytes.data() + (std::size_t(y) * f.width + x) * 4;
    return {p[2], p[1], p[0]};
}

bool close_to(Rgb a, Rgb b, int tolerance = 1) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

VideoEditorState editor(std::uint32_t source_w, std::uint32_t source_h, int client_w = 760, int client_h = 620) {
    VideoEditorState s;
    s.scale = 1.0f;
    s.client_width = client_w;
    s.client_height = client_h;
    s.matte_styles = matte_styles_for_hue(210.0f);
    s.source_width = source_w;
    s.source_height = source_h;
    s.content_width = source_w;
    s.content_height = source_h;
    s.duration = 100'000'000;
    s.trim_end = s.duration;
    recdone_apply_layout(s);
    return s;
}

const fs::path& clip_dir() {
    static const fs::path dir = test::fresh_temp_dir("recdone-preview");
    return dir;
}

// A 1920 x 1080 numbered clip of three frames, written once per process.
const fs::path& full_hd_clip() {
    static const fs::path file = [] {
        fs::path f = clip_dir() / L"full-hd.mp4";
        test::write_numbered_clip(f, 1920, 1080, 3);
        return f;
    }();
    return file;
}

TEST(RecdonePreview, ScrubCacheIndexFollowsThePlayhead) {
    struct Case {
        std::size_t count;
        std::int64_t playhead, duration;
        std::size_t index;
    };
    for (const Case& c : {Case{24, 50'000'000, 100'000'000, 12}, Case{24, 100'000'000, 100'000'000, 23},
                          Case{24, 99'999'999, 100'000'000, 23}, Case{24, 0, 100'000'000, 0},
                          Case{24, -5, 100'000'000, 0}, Case{24, 200'000'000, 100'000'000, 23},
                          Case{10, 35'000'000, 100'000'000, 3}, Case{24, 5, 0, 0}, Case{0, 5, 10, 0},
                          Case{1, 9, 10, 0}})
        EXPECT_EQ(scrub_cache_index(c.count, c.playhead, c.duration), c.index)
            << c.count << " " << c.playhead << " / " << c.duration;
}

TEST(RecdonePreview, DecodedFrameSitsWherePaddingAndAspectPutIt) {
    // A client big enough for the whole 1920 x 1080 frame: preview content is the source size.
    VideoEditorState s = editor(1920, 1080, 2000, 1400);
    const RECT& pa = s.layout.preview_area;
    auto first = decode_first_frame(full_hd_clip(), std::uint32_t(pa.right - pa.left), std::uint32_t(pa.bottom - pa.top));
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_EQ(first->width, 1920u);
    s.preview_frame = FrameImage{first->bytes, first->width, first->height};
    s.matte_index = 0;
    s.aspect_index = 1;  // 1:1
    s.padding = 0.08f;
    recdone_rebuild_preview(s);
    ASSERT_TRUE(s.display_image);
    // pad 115; W' = 2150, H' = 1310: the canvas grows downwards to a square.
    EXPECT_EQ(s.display_image->width, 2150u);
    EXPECT_EQ(s.display_image->height, 2150u);
    EXPECT_EQ(s.content_width, 1920u);
    // Each quadrant of the frame, 40 pixels in from its corner, lands 115 + x, 535 + y on the canvas.
    const std::pair<std::uint32_t, std::uint32_t> corners[] = {{40, 40}, {1880, 40}, {40, 1040}, {1880, 1040}};
    for (const auto& [x, y] : corners)
        EXPECT_TRUE(close_to(bgra_at(*s.display_image, 115 + x, 535 + y), bgra_at(*s.preview_frame, x, y))) << x << "," << y;
    // Just outside the content is matte, none of the frame's colours.
    for (const auto& [x, y] : {std::pair{115 + 960, 530}, std::pair{110, 535 + 540}, std::pair{115 + 960, 535 + 1085}}) {
        const Rgb matte = bgra_at(*s.display_image, x, y);
        for (const auto& [fx, fy] : corners) EXPECT_FALSE(close_to(matte, bgra_at(*s.preview_frame, fx, fy), 3)) << x << "," << y;
    }
    EXPECT_EQ(test::clip_frame_number(s.preview_frame->bytes, 1920, 1080), 0);
}

// The exported frame (composed by the export's composer from a full-size frame of smooth
// ramps), resampled to the preview's size, against the preview of the same frame fitted
// into the preview box as the decoder fits it. Pixels near sharp edges (the content's
// border and rounded corners) are counted apart: where an edge falls between pixels
// differs by a fraction of a pixel at preview size. The frame is made here rather than
// decoded, so that no coding noise sits between the two.
struct Comparison {
    std::uint32_t preview_w = 0, preview_h = 0, export_w = 0, export_h = 0;
    double k = 0;  // preview content / exported content
    RECT video{}, expected_video{};
    std::size_t pixels = 0, edge_pixels = 0, smooth_off = 0;
    int worst_smooth = 0;
};
Comparison preview_against_export(float padding, std::uint64_t aspect) {
    VideoEditorState s = editor(1920, 1080, 1100, 800);
    const RECT& pa = s.layout.preview_area;
    const std::vector<std::uint8_t> source = test::ramp_frame(1920, 1080);
    const FrameSize fit = fit_into_box(1920, 1080, std::uint32_t(pa.right - pa.left), std::uint32_t(pa.bottom - pa.top),
                                       BoxSides::AsGiven);
    s.preview_frame = rgba_to_bgra_image(
        resize_image(bgra_frame_to_rgba(source, 1920, 1080), fit.width, fit.height, ResampleFilter::Triangle));
    s.matte_index = 0;
    s.aspect_index = aspect;
    s.padding = padding;
    recdone_rebuild_preview(s);
    EXPECT_TRUE(s.display_image);
    if (!s.display_image) return {};

    const MatteStyle& style = s.matte_styles[0];
    const VideoFramePlan plan =
        plan_video_frame(1920, 1080, CropRect{}, style.background, video_compose_params(aspect, padding));
    VideoFrameComposer composer(plan, style.background, {});
    const auto out = composer.compose(source, 0);
    const RgbaImage exported = bgra_frame_to_rgba(out, plan.output_width, plan.output_height);

    Comparison c;
    c.preview_w = s.display_image->width;
    c.preview_h = s.display_image->height;
    c.export_w = plan.output_width;
    c.export_h = plan.output_height;
    c.k = std::min(double(s.content_width) / plan.content_width, double(s.content_height) / plan.content_height);
    // The video rectangle in display-image pixels, against the export's content rectangle scaled.
    c.video = RECT{LONG(s.preview_origin_x), LONG(s.preview_origin_y), LONG(s.preview_origin_x + s.content_width),
                   LONG(s.preview_origin_y + s.content_height)};
    c.expected_video = RECT{LONG(std::lround(plan.origin_x * c.k)), LONG(std::lround(plan.origin_y * c.k)),
                            LONG(std::lround((plan.origin_x + plan.content_width) * c.k)),
                            LONG(std::lround((plan.origin_y + plan.content_height) * c.k))};
    const RgbaImage small = resize_image(exported, c.preview_w, c.preview_h, ResampleFilter::Triangle);
    auto diff = [](const std::uint8_t* a, const std::uint8_t* b) {
        return std::max({std::abs(a[0] - b[0]), std::abs(a[1] - b[1]), std::abs(a[2] - b[2])});
    };
    for (std::uint32_t y = 0; y < c.preview_h; ++y)
        for (std::uint32_t x = 0; x < c.preview_w; ++x) {
            ++c.pixels;
            bool edge = false;
            for (int dy = -3; dy <= 3 && !edge; ++dy)
                for (int dx = -3; dx <= 3 && !edge; ++dx) {
                    const int nx = int(x) + dx, ny = int(y) + dy;
                    if (nx < 0 || ny < 0 || nx >= int(c.preview_w) || ny >= int(c.preview_h)) continue;
                    edge = diff(small.at(x, y), small.at(std::uint32_t(nx), std::uint32_t(ny))) > 24;
                }
            if (edge) {
                ++c.edge_pixels;
                continue;
            }
            const Rgb a = bgra_at(*s.display_image, x, y);
            const std::uint8_t* b = small.at(x, y);
            const int d = std::max({std::abs(a.r - b[0]), std::abs(a.g - b[1]), std::abs(a.b - b[2])});
            c.worst_smooth = std::max(c.worst_smooth, d);
            if (d > 1) {
                ++c.smooth_off;
                if (getenv("QC_DEBUG_DIFF") && c.smooth_off % 97 == 1)
                    printf("off %u,%u d=%d inside=%d\n", x, y, d,
                           int(x >= std::uint32_t(c.video.left) && x < std::uint32_t(c.video.right) &&
                               y >= std::uint32_t(c.video.top) && y < std::uint32_t(c.video.bottom)));
            }
        }
    return c;
}

TEST(RecdonePreview, PreviewIsTheExportedFrameAtPreviewSize) {
    for (const float padding : {0.015f, 0.08f, 0.18f})
        for (const std::uint64_t aspect : {0u, 1u}) {
            const Comparison c = preview_against_export(padding, aspect);
            ASSERT_GT(c.pixels, 0u);
            SCOPED_TRACE(::testing::Message() << "padding " << padding << " aspect " << aspect);
            // The same framing: the export scaled by the preview's factor, to the pixel.
            EXPECT_NEAR(double(c.preview_w), c.export_w * c.k, 1.0);
            EXPECT_NEAR(double(c.preview_h), c.export_h * c.k, 1.0);
            EXPECT_NEAR(c.video.left, c.expected_video.left, 1);
            EXPECT_NEAR(c.video.top, c.expected_video.top, 1);
            EXPECT_NEAR(c.video.right, c.expected_video.right, 1);
            EXPECT_NEAR(c.video.bottom, c.expected_video.bottom, 1);
            // And the same picture: every pixel off the sharp edges within one step.
            EXPECT_EQ(c.smooth_off, 0u) << "worst " << c.worst_smooth;
            EXPECT_LT(double(c.edge_pixels) / double(c.pixels), 0.06);
        }
}

TEST(RecdonePreview, PaddingDragComposesAtHalfSize) {
    VideoEditorState s = editor(1000, 600);
    s.preview_frame = solid_frame(1000, 600, 10, 20, 30);
    s.drag = EditorDrag::Padding;
    recdone_rebuild_preview(s);
    EXPECT_EQ(s.content_width, 500u);
    EXPECT_EQ(s.content_height, 300u);
    VideoEditorState one = editor(1, 1);
    one.preview_frame = solid_frame(1, 1, 10, 20, 30);
    one.drag = EditorDrag::Padding;
    recdone_rebuild_preview(one);
    EXPECT_EQ(one.content_width, 1u);
    EXPECT_EQ(one.content_height, 1u);
}

TEST(RecdonePreview, NoneMatteShowsTheCroppedFrameItselfOpaque) {
    VideoEditorState s = editor(400, 200);
    s.matte_index = MATTE_NONE_INDEX;
    s.preview_frame = solid_frame(400, 200, 200, 100, 50);
    s.crop = {0.25f, 0.0f, 0.5f, 0.5f};
    recdone_rebuild_preview(s);
    ASSERT_TRUE(s.display_image);
    EXPECT_EQ(s.display_image->width, 200u);
    EXPECT_EQ(s.display_image->height, 100u);
    EXPECT_EQ(s.display_image->bytes[3], 255);
    // Crop mode shows the whole frame, whatever the crop.
    s.crop_mode = true;
    recdone_rebuild_preview(s);
    EXPECT_EQ(s.display_image->width, 400u);
    // No frame, no picture.
    s.preview_frame.reset();
    recdone_rebuild_preview(s);
    EXPECT_FALSE(s.display_image);
}

TEST(RecdonePreview, TheCanvasIsRenderedOnlyWhenItsKeyChanges) {
    VideoEditorState s = editor(320, 180);
    s.preview_frame = solid_frame(320, 180, 10, 20, 30, 255);
    recdone_rebuild_preview(s);
    EXPECT_EQ(s.canvas_cache.renders, 1u);
    // Playhead, items and new frames of the same size reuse it.
    s.playhead = 5;
    OverlayItem box;
    box.shape.geometry = OverlayShape::Box{{0.1f, 0.1f}, {0.5f, 0.5f}};
    box.end = 100;
    s.items.push_back(box);
    recdone_rebuild_preview(s);
    s.preview_frame = solid_frame(320, 180, 90, 20, 30, 255);
    recdone_rebuild_preview(s);
    EXPECT_EQ(s.canvas_cache.renders, 1u);
    // A smaller scrub-cache frame needs its own, and going back and forth renders no more.
    s.preview_frame = solid_frame(160, 90, 10, 20, 30, 255);
    recdone_rebuild_preview(s);
    EXPECT_EQ(s.canvas_cache.renders, 2u);
    for (int i = 0; i < 3; ++i) {
        s.preview_frame = solid_frame(i % 2 ? 160 : 320, i % 2 ? 90 : 180, 10, 20, 30, 255);
        recdone_rebuild_preview(s);
    }
    EXPECT_EQ(s.canvas_cache.renders, 2u);
    // Padding, aspect and matte are part of the key.
    s.padding = 0.1f;
    recdone_rebuild_preview(s);
    EXPECT_EQ(s.canvas_cache.renders, 3u);
    s.aspect_index = 3;
    recdone_rebuild_preview(s);
    EXPECT_EQ(s.canvas_cache.renders, 4u);
    s.matte_index = 2;
    recdone_rebuild_preview(s);
    EXPECT_EQ(s.canvas_cache.renders, 5u);
    EXPECT_LE(s.canvas_cache.entries.size(), CanvasCache::CAPACITY);
}

std::vector<std::string> g_texts;
std::optional<TextMask> recording_mask(std::string_view text, std::int32_t height) {
    g_texts.emplace_back(text);
    TextMask m;
    m.width = std::uint32_t(8 * text.size());
    m.height = std::uint32_t(height);
    m.coverage.assign(std::size_t(m.width) * m.height, 255);
    return m;
}

TEST(RecdonePreview, ItemsAndTheCaptionBeingTypedAtTheSelectionTime) {
    TextMaskSource previous = set_text_mask_source(&recording_mask);
    VideoEditorState s = editor(320, 180);
    s.matte_index = MATTE_NONE_INDEX;
    s.preview_frame = solid_frame(320, 180, 10, 20, 30, 255);
    s.trim_end = 600;
    OverlayItem caption;
    caption.shape.geometry = OverlayShape::Text{"kept", {0.1f, 0.1f}};
    caption.start = 100;
    caption.end = 600;  // ends at the trim end
    s.items.push_back(caption);

    g_texts.clear();
    s.playhead = 600;  // at the trim end: judged at 599, so it shows
    recdone_rebuild_preview(s);
    EXPECT_EQ(g_texts, std::vector<std::string>{"kept"});
    g_texts.clear();
    s.trim_end = s.duration;
    recdone_rebuild_preview(s);  // inside the range its end hides it
    EXPECT_TRUE(g_texts.empty());

    // Typing shows its text with a bar even where no item is active; retyping hides the item.
    // The text is measured once to be placed inside the picture, then drawn.
    s.playhead = 0;
    s.caption_typing = CaptionTyping{CaptionTyping::Mode::New, "h\xC3\xA9", {0.5f, 0.5f}, 0};
    g_texts.clear();
    recdone_rebuild_preview(s);
    EXPECT_EQ(g_texts, (std::vector<std::string>{"h\xC3\xA9|", "h\xC3\xA9|"}));
    s.playhead = 200;
    s.caption_typing = CaptionTyping{CaptionTyping::Mode::Editing, "new", {0.1f, 0.1f}, 0};
    g_texts.clear();
    recdone_rebuild_preview(s);
    EXPECT_EQ(g_texts, (std::vector<std::string>{"new|", "new|"}));
    set_text_mask_source(previous);
}

TEST(RecdonePreview, StyledThumbnails) {
    const std::vector<FrameImage> frames{solid_frame(96, 54, 200, 0, 0), solid_frame(96, 54, 0, 200, 0)};
    const auto styles = matte_styles_for_hue(30.0f);
    const ComposeParams params = video_compose_params(0, 0.08f);
    const auto same = style_filmstrip_thumbnails(1920, 1080, frames, styles[MATTE_NONE_INDEX], params, CropRect{});
    ASSERT_EQ(same.size(), 2u);
    EXPECT_EQ(same[0].bytes, frames[0].bytes);
    const auto cropped =
        style_filmstrip_thumbnails(1920, 1080, frames, styles[MATTE_NONE_INDEX], params, CropRect{0, 0, 0.5f, 0.5f});
    EXPECT_EQ(cropped[1].width, 48u);
    EXPECT_EQ(cropped[1].height, 27u);
    EXPECT_TRUE(close_to(bgra_at(cropped[1], 10, 10), Rgb{0, 200, 0}));
    // On a matte each thumbnail has the export's framing at its size: 24 of 1080 rows is 1.2 of 54.
    const auto framed = style_filmstrip_thumbnails(1920, 1080, frames, styles[0], params, CropRect{});
    const MatteGeometry export_g = matte_geometry(1920, 1080, params);
    EXPECT_NEAR(double(framed[0].width), (1920.0 + 2 * export_g.pad_x) * 96.0 / 1920.0, 2.0);
    EXPECT_NEAR(double(framed[0].height), (1080.0 + 2 * export_g.pad_y) * 54.0 / 1080.0, 2.0);
}

TEST(RecdonePreview, ScrubFramesComeFromTheCacheAndRequestsCarryTheNewestId) {
    VideoEditorState s = editor(64, 36);
    s.matte_index = MATTE_NONE_INDEX;
    for (int i = 0; i < 4; ++i) s.scrub_cache.push_back(solid_frame(64, 36, std::uint8_t(i * 60), 0, 0, 255));
    s.playhead = 60'000'000;  // 0.6 of the clip: frame 2 of 4
    recdone_show_scrub_frame(s);
    ASSERT_TRUE(s.display_image);
    EXPECT_TRUE(close_to(bgra_at(*s.display_image, 5, 5), Rgb{120, 0, 0}));

    auto channel = std::make_shared<ScrubChannel>();
    s.scrub_requests = ScrubSender(channel);
    recdone_request_scrub_frame(s);
    s.playhead = 70'000'000;
    recdone_request_scrub_frame(s);
    EXPECT_EQ(s.scrub_request_id, 2u);
    auto r = channel->receive_newest();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, 2u);
    EXPECT_EQ(r->position, 70'000'000);
    // The state's end closes the channel: the decoder's wait ends.
    s.scrub_requests.reset();
    EXPECT_FALSE(channel->receive_newest());
    EXPECT_FALSE(channel->send({0, 3}));

    s.scrub_cache.clear();
    recdone_show_scrub_frame(s);
    EXPECT_FALSE(s.preview_frame);
    EXPECT_FALSE(s.display_image);
}

// ---- Painting into a memory DC ----

struct Canvas {
    MemoryDc dc;
    GdiObject bitmap;
    std::uint8_t* bits = nullptr;
    int w = 0, h = 0;
    Canvas(int width, int height) : w(width), h(height) {
        // A fresh canvas of one colour that painting never uses, so that nothing passes by chance.
        HDC screen = GetDC(nullptr);
        dc.reset(CreateCompatibleDC(screen));
        ReleaseDC(nullptr, screen);
        BITMAPINFO bi = top_down_dib_info(w, h);
        void* p = nullptr;
        bitmap.reset(CreateDIBSection(dc.get(), &bi, DIB_RGB_COLORS, &p, nullptr, 0));
        bits = static_cast<std::uint8_t*>(p);
        SelectObject(dc.get(), bitmap.get());
        if (bits) std::fill(bits, bits + std::size_t(w) * h * 4, std::uint8_t(7));
    }
    Rgb at(int x, int y) const {
        GdiFlush();
        const std::uint8_t* p = bits + (std::size_t(y) * w + x) * 4;
        return {p[2], p[1], p[0]};
    }
};

Rgb rgb_of(COLORREF c) { return {GetRValue(c), GetGValue(c), GetBValue(c)}; }

VideoEditorState painted_editor() {
    VideoEditorState s = editor(640, 360);
    s.fonts = create_editor_fonts(1.0f);
    s.matte_index = MATTE_NONE_INDEX;
    s.info_line = "00:10   \u00b7   300 frames   \u00b7   1.0 MB";
    s.source_path = L"C:\\videos\\clip.mp4";
    s.preview_frame = solid_frame(640, 360, 30, 140, 220, 255);
    recdone_rebuild_preview(s);
    for (int i = 0; i < 8; ++i) s.styled_thumbnails.push_back(solid_frame(120, 68, 40, 200, 60, 255));
    s.trim_start = 20'000'000;
    s.trim_end = 80'000'000;
    s.playhead = 50'000'000;
    return s;
}

TEST(RecdonePaint, FrameThumbnailsDimmedTrimAndPlayhead) {
    VideoEditorState s = painted_editor();
    Canvas c(s.client_width, s.client_height);
    recdone_paint(c.dc.get(), s);
    const RECT v = *recdone_preview_rect(s);
    EXPECT_TRUE(close_to(c.at((v.left + v.right) / 2, (v.top + v.bottom) / 2), Rgb{30, 140, 220}, 2));
    EXPECT_TRUE(close_to(c.at(2, 2), rgb_of(s.palette.window_bg)));

    const RECT& tl = s.layout.timeline_rect;
    const int y = tl.bottom - 10;
    const Rgb thumb{40, 200, 60};
    // Kept range: the thumbnails as they are; trimmed parts: dimmed by the background at 165/255.
    EXPECT_TRUE(close_to(c.at(recdone_timeline_x(s, 30'000'000), y), thumb, 2));
    const Rgb dim = test::over(thumb, rgb_of(s.palette.window_bg), 165.0 / 255.0);
    EXPECT_TRUE(close_to(c.at(recdone_timeline_x(s, 10'000'000), y), dim, 3));
    EXPECT_TRUE(close_to(c.at(recdone_timeline_x(s, 90'000'000), y), dim, 3));
    // Trim handles in accent, the playhead in the text colour.
    EXPECT_TRUE(close_to(c.at(recdone_timeline_x(s, s.trim_start), y), rgb_of(s.palette.accent)));
    EXPECT_TRUE(close_to(c.at(recdone_timeline_x(s, s.playhead), y), rgb_of(s.palette.text)));

    // Without a filmstrip there is no timeline at all.
    s.styled_thumbnails.clear();
    Canvas bare(s.client_width, s.client_height);
    recdone_paint(bare.dc.get(), s);
    EXPECT_TRUE(close_to(bare.at(recdone_timeline_x(s, 30'000'000), y), rgb_of(s.palette.window_bg)));
}

TEST(RecdonePaint, SelectedItemHasItsOutlineAndEndHandles) {
    VideoEditorState s = painted_editor();
    OverlayItem arrow;
    arrow.shape.geometry = OverlayShape::Arrow{{0.25f, 0.25f}, {0.75f, 0.75f}};
    arrow.end = s.duration;
    s.items.push_back(arrow);
    s.selected_item = 0;
    recdone_rebuild_preview(s);
    Canvas c(s.client_width, s.client_height);
    recdone_paint(c.dc.get(), s);
    const RECT v = *recdone_preview_rect(s);
    const int hx = v.left + int(0.25f * float(v.right - v.left)), hy = v.top + int(0.25f * float(v.bottom - v.top));
    const int ex = v.left + int(0.75f * float(v.right - v.left)), ey = v.top + int(0.75f * float(v.bottom - v.top));
    // A handle: a ring of accent around a window-background centre. Looked at towards the
    // inside of the item, where the dotted outline five pixels outside does not run.
    auto accent_on = [&](int x0, int y0, int dx, int dy) {
        for (int i = 4; i <= 9; ++i)
            if (close_to(c.at(x0 + i * dx, y0 + i * dy), rgb_of(s.palette.accent), 12)) return true;
        return false;
    };
    EXPECT_TRUE(close_to(c.at(hx, hy), rgb_of(s.palette.window_bg), 2));
    EXPECT_TRUE(accent_on(hx, hy, 1, 0));
    EXPECT_TRUE(accent_on(hx, hy, 0, 1));
    EXPECT_TRUE(close_to(c.at(ex, ey), rgb_of(s.palette.window_bg), 2));
    EXPECT_TRUE(accent_on(ex, ey, -1, 0));
    EXPECT_TRUE(accent_on(ex, ey, 0, -1));
    // The dotted outline runs five pixels outside the item's bounds.
    bool outline = false;
    for (int y = hy; y < ey; ++y) outline |= close_to(c.at(hx - 5, y), rgb_of(s.palette.accent), 12);
    EXPECT_TRUE(outline);

    // Not active at the selection time: no handles.
    s.items[0].start = 60'000'000;
    recdone_rebuild_preview(s);
    Canvas none(s.client_width, s.client_height);
    recdone_paint(none.dc.get(), s);
    EXPECT_TRUE(close_to(none.at(hx, hy), Rgb{30, 140, 220}, 2));
}

TEST(RecdonePaint, PreviewRectangleIsWhereTheMattedVideoIsPainted) {
    for (const float padding : {0.015f, 0.08f, 0.18f}) {
        VideoEditorState s = painted_editor();
        s.matte_index = 0;
        s.padding = padding;
        s.aspect_index = 1;
        recdone_rebuild_preview(s);
        Canvas c(s.client_width, s.client_height);
        recdone_paint(c.dc.get(), s);
        const RECT v = *recdone_preview_rect(s);
        const int mx = (v.left + v.right) / 2, my = (v.top + v.bottom) / 2;
        const Rgb video{30, 140, 220};
        // Just inside each edge is the video; two pixels outside is the matte.
        EXPECT_TRUE(close_to(c.at(v.left + 1, my), video, 6)) << padding;
        EXPECT_TRUE(close_to(c.at(v.right - 2, my), video, 6)) << padding;
        EXPECT_TRUE(close_to(c.at(mx, v.top + 1), video, 6)) << padding;
        EXPECT_TRUE(close_to(c.at(mx, v.bottom - 2), video, 6)) << padding;
        EXPECT_FALSE(close_to(c.at(v.left - 2, my), video, 20)) << padding;
        EXPECT_FALSE(close_to(c.at(v.right + 1, my), video, 20)) << padding;
        EXPECT_FALSE(close_to(c.at(mx, v.top - 2), video, 20)) << padding;
        EXPECT_FALSE(close_to(c.at(mx, v.bottom + 1), video, 20)) << padding;
    }
}

TEST(RecdonePreview, PointsMapThroughTheVideoRectangleAndTheCrop) {
    VideoEditorState s = editor(640, 360);
    s.preview_frame = solid_frame(640, 360, 30, 140, 220, 255);
    s.padding = 0.015f;  // where the preview's padding differs most from a fixed one
    recdone_rebuild_preview(s);
    const RECT v = *recdone_preview_rect(s);
    EXPECT_EQ(recdone_point_to_video(s, v.left, v.top), (OverlayPoint{0, 0}));
    EXPECT_EQ(recdone_point_to_video(s, v.right, v.bottom), (OverlayPoint{1, 1}));
    EXPECT_FALSE(recdone_point_to_video(s, v.left - 1, v.top));
    EXPECT_FALSE(recdone_point_to_video(s, v.left, v.bottom + 1));
    EXPECT_EQ(recdone_clamp_point_to_video(s, v.left - 50, v.bottom + 50), (OverlayPoint{0, 1}));
    // Through a crop the point is a point of the full frame.
    s.crop = {0.5f, 0.5f, 0.5f, 0.5f};
    recdone_rebuild_preview(s);
    const RECT c = *recdone_preview_rect(s);
    const auto mid = recdone_point_to_video(s, c.left, c.bottom);
    ASSERT_TRUE(mid);
    EXPECT_FLOAT_EQ(mid->x, 0.5f);
    EXPECT_FLOAT_EQ(mid->y, 1.0f);
    // In crop mode the whole frame is shown.
    s.crop_mode = true;
    recdone_rebuild_preview(s);
    const RECT w = *recdone_preview_rect(s);
    EXPECT_EQ(recdone_point_to_video(s, w.left, w.top), (OverlayPoint{0, 0}));
    // Without a picture nothing maps.
    s.display_image.reset();
    EXPECT_FALSE(recdone_clamp_point_to_video(s, 100, 100));
}

TEST(RecdonePreview, TimelineTimes) {
    VideoEditorState s = editor(640, 360);
    const RECT& tl = s.layout.timeline_rect;
    EXPECT_EQ(recdone_timeline_time(s, tl.left), 0);
    EXPECT_EQ(recdone_timeline_time(s, tl.left - 40), 0);
    EXPECT_EQ(recdone_timeline_time(s, tl.right), s.duration);
    EXPECT_EQ(recdone_timeline_time(s, tl.right + 40), s.duration);
    EXPECT_EQ(recdone_timeline_time(s, tl.left + (tl.right - tl.left) / 4), s.duration / 4);
    s.duration = 0;
    EXPECT_EQ(recdone_timeline_time(s, tl.right), 0);
}

TEST(RecdonePaint, CropModeDimsOutsideThePendingRectangle) {
    VideoEditorState s = painted_editor();
    s.crop_mode = true;
    s.pending_crop = {0.5f, 0.0f, 0.5f, 1.0f};
    recdone_rebuild_preview(s);
    Canvas c(s.client_width, s.client_height);
    recdone_paint(c.dc.get(), s);
    const RECT v = *recdone_preview_rect(s);
    const int my = (v.top + v.bottom) / 2;
    const Rgb video{30, 140, 220};
    EXPECT_TRUE(close_to(c.at(v.right - 20, my), video, 2));
    EXPECT_TRUE(close_to(c.at(v.left + 20, my), test::over(video, rgb_of(s.palette.window_bg), 170.0 / 255.0), 3));
}

}  // namespace
}  // namespace qc
