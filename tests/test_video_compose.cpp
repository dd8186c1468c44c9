// One video frame as the edits make it: crop in source pixels, the encodable fit, the
// matte's geometry and the composer that the export runs per frame.
#include "video_compose.h"

#include "matte.h"
#include "pixels.h"

#include <gtest/gtest.h>

#include <vector>

namespace qc {
namespace {

using test::Rgb;

MatteBackground gradient() { return MatteBackground::Gradient{{0.2f, 0.3f, 0.8f}, {0.9f, 0.4f, 0.2f}}; }

// B, G, R, X bytes of a source whose left half is red and right half green; the fourth
// byte is 0, as a decoder may leave it.
std::vector<std::uint8_t> halves(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> f(std::size_t(w) * h * 4, 0);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = f.data() + (std::size_t(y) * w + x) * 4;
            if (x < w / 2) p[2] = 200;  // red
            else p[1] = 180;            // green
        }
    return f;
}

Rgb bgr_at(std::span<const std::uint8_t> out, std::uint32_t width, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = out.data() + (std::size_t(y) * width + x) * 4;
    return {p[2], p[1], p[0]};
}

bool close_to(Rgb a, Rgb b) { return std::abs(a.r - b.r) <= 1 && std::abs(a.g - b.g) <= 1 && std::abs(a.b - b.b) <= 1; }

TEST(VideoCompose, AspectPresetsAndTheirParams) {
    const struct {
        std::uint64_t index;
        const char* label;
        std::uint32_t mode;
        float ratio;
    } rows[] = {{0, "Auto", 0, 0.0f},       {1, "1:1", 1, 1.0f},       {2, "4:3", 1, 1.3333334f},
                {3, "16:9", 1, 1.7777778f}, {4, "Social", 1, 1.91f},   {9, "Social", 1, 1.91f}};
    for (const auto& r : rows) {
        EXPECT_STREQ(video_aspect_preset(r.index).label, r.label);
        const ComposeParams p = video_compose_params(r.index, 0.12f);
        EXPECT_EQ(p.mode, r.mode);
        EXPECT_FLOAT_EQ(p.aspect, r.ratio);
        EXPECT_FLOAT_EQ(p.scale, 1.0f);
        EXPECT_FLOAT_EQ(p.padding, 0.12f);
    }
}

TEST(VideoCompose, CropInSourcePixels) {
    EXPECT_EQ(video_crop_pixels({0.1f, 0.2f, 0.5f, 0.5f}, 1920, 1080), (PixelRect{192, 216, 960, 540}));
    EXPECT_EQ(video_crop_pixels({0.9f, 0.0f, 0.5f, 1.0f}, 1920, 1080), (PixelRect{960, 0, 960, 1080}));
    EXPECT_EQ(video_crop_pixels({0.1f, 0.1f, 0.5f, 0.5f}, 1001, 601), (PixelRect{100, 60, 500, 300}));
    EXPECT_FALSE(video_crop_pixels({0, 0, 1, 1}, 1920, 1080));
    // A crop that rounds to the whole frame crops nothing.
    EXPECT_FALSE(video_crop_pixels({0.0001f, 0, 0.9999f, 1}, 1920, 1080));
    // A side of 1 pixel keeps it.
    EXPECT_EQ(video_crop_pixels({0.5f, 0.5f, 0.02f, 0.02f}, 1, 100), (PixelRect{0, 50, 1, 2}));
}

TEST(VideoCompose, CroppedOutputSize) {
    EXPECT_EQ(video_cropped_size({0, 0, 1, 1}, 1921, 1081), (FrameSize{1921, 1081}));
    EXPECT_EQ(video_cropped_size({0, 0, 1, 1}, 0, 0), (FrameSize{1, 1}));
    EXPECT_EQ(video_cropped_size({0.1f, 0.1f, 0.5f, 0.5f}, 1001, 601), (FrameSize{500, 300}));
    EXPECT_EQ(video_cropped_size({0.1f, 0.1f, 0.001f, 0.001f}, 1000, 1), (FrameSize{2, 1}));
}

TEST(VideoCompose, FitKeepsFramedFramesEncodable) {
    const ComposeParams free08{COMPOSE_MODE_FREE, 0.0f, 1.0f, 0.08f};
    const ComposeParams square14{COMPOSE_MODE_FIXED_ASPECT, 1.0f, 1.0f, 0.14f};
    struct Case {
        std::uint32_t w, h;
        ComposeParams p;
        bool matte;
        FrameSize want;
    };
    for (const Case& c : {Case{3840, 2160, free08, false, {3840, 2160}}, Case{4000, 2350, free08, false, {4000, 2350}},
                          Case{4000, 2351, free08, false, {3918, 2302}}, Case{3840, 2160, free08, true, {3436, 1932}},
                          Case{3840, 2160, square14, true, {2486, 1398}}, Case{1365, 767, free08, false, {1364, 766}},
                          Case{1, 1, free08, false, {2, 2}}})
        EXPECT_EQ(fit_export_size(c.w, c.h, c.p, c.matte), c.want) << c.w << "x" << c.h << " matte " << c.matte;
    // The framed sizes of the matte examples.
    EXPECT_EQ(matte_geometry(3436, 1932, free08).width, 3848u);
    EXPECT_EQ(matte_geometry(3436, 1932, free08).height, 2344u);
    EXPECT_EQ(matte_geometry(2486, 1398, square14).width, 3006u);
    EXPECT_EQ(matte_geometry(2486, 1398, square14).height, 3006u);
}

TEST(VideoCompose, PlanPlacesTheContentOnTheMatte) {
    // 1920 x 1080 at padding 0.08 on 1:1: pad 115, the canvas grows downwards to 2150 x 2150.
    const VideoFramePlan p = plan_video_frame(1920, 1080, CropRect{}, gradient(), video_compose_params(1, 0.08f));
    EXPECT_TRUE(p.matte);
    EXPECT_FALSE(p.crop);
    EXPECT_EQ(p.content_width, 1920u);
    EXPECT_EQ(p.origin_x, 115u);
    EXPECT_EQ(p.origin_y, 535u);
    EXPECT_EQ(p.output_width, 2150u);
    EXPECT_EQ(p.output_height, 2150u);

    // No matte: the output is the (even) content, whatever the params say.
    const VideoFramePlan plain = plan_video_frame(1365, 767, CropRect{}, MatteBackground{}, video_compose_params(1, 0.3f));
    EXPECT_FALSE(plain.matte);
    EXPECT_EQ(plain.output_width, 1364u);
    EXPECT_EQ(plain.output_height, 766u);
    EXPECT_EQ(plain.origin_x, 0u);
    EXPECT_TRUE(plain.fitted());
}

TEST(VideoCompose, ComposerWithoutMatteOrItemsSendsTheCropRows) {
    const auto frame = halves(64, 48);
    const VideoFramePlan p = plan_video_frame(64, 48, CropRect{0.25f, 0.25f, 0.5f, 0.5f}, MatteBackground{},
                                              video_compose_params(0, 0.08f));
    ASSERT_EQ(p.output_width, 32u);
    ASSERT_EQ(p.output_height, 24u);
    VideoFrameComposer c(p, MatteBackground{}, {});
    const auto out = c.compose(frame, 0);
    ASSERT_EQ(out.size(), 32u * 24u * 4u);
    EXPECT_TRUE(close_to(bgr_at(out, 32, 15, 10), Rgb{200, 0, 0}));
    EXPECT_TRUE(close_to(bgr_at(out, 32, 16, 10), Rgb{0, 180, 0}));
}

TEST(VideoCompose, ComposerSetsTheFrameOnTheMatteOpaque) {
    const auto frame = halves(200, 100);
    const ComposeParams params = video_compose_params(0, 0.08f);
    const VideoFramePlan p = plan_video_frame(200, 100, CropRect{}, gradient(), params);
    ASSERT_EQ(p.origin_x, 24u);  // sqrt(20,000) x 0.08 = 11.3, held at 24
    VideoFrameComposer c(p, gradient(), {});
    const auto out = c.compose(frame, 0);
    ASSERT_EQ(out.size(), std::size_t(p.output_width) * p.output_height * 4);
    // Inside the content: the source colours, though the decoder left its fourth byte 0.
    EXPECT_TRUE(close_to(bgr_at(out, p.output_width, 24 + 50, 24 + 50), Rgb{200, 0, 0}));
    EXPECT_TRUE(close_to(bgr_at(out, p.output_width, 24 + 150, 24 + 50), Rgb{0, 180, 0}));
    // The matte's corner is the canvas.
    const RgbaImage canvas = render_matte_canvas(200, 100, gradient(), params);
    const std::uint8_t* cp = canvas.at(2, 2);
    EXPECT_TRUE(close_to(bgr_at(out, p.output_width, 2, 2), Rgb{cp[0], cp[1], cp[2]}));
}

TEST(VideoCompose, ItemsOutsideTheCropStayOffTheMatte) {
    const auto frame = halves(200, 100);
    // A white mark across the whole source, cropped to the left half.
    OverlayItem mark;
    mark.shape.geometry = OverlayShape::Mark{{0.0f, 0.0f}, {1.0f, 1.0f}};
    mark.colour = 3;
    mark.start = 0;
    mark.end = 10;
    const CropRect left{0.0f, 0.0f, 0.5f, 1.0f};
    const ComposeParams params = video_compose_params(0, 0.08f);
    const VideoFramePlan p = plan_video_frame(200, 100, left, gradient(), params);
    VideoFrameComposer with_item(p, gradient(), {mark});
    VideoFrameComposer without(p, gradient(), {});
    const auto sa = with_item.compose(frame, 5);
    const std::vector<std::uint8_t> a(sa.begin(), sa.end());
    const auto sb = without.compose(frame, 5);
    const std::vector<std::uint8_t> b(sb.begin(), sb.end());
    ASSERT_EQ(a.size(), b.size());
    // The matte is untouched; the content is marked.
    for (std::uint32_t x = 0; x < p.output_width; ++x)
        ASSERT_TRUE(close_to(bgr_at(a, p.output_width, x, 3), bgr_at(b, p.output_width, x, 3))) << x;
    const Rgb marked = bgr_at(a, p.output_width, p.origin_x + 50, p.origin_y + 50);
    EXPECT_FALSE(close_to(marked, Rgb{200, 0, 0}));
    // Not active at its end time.
    const auto later = with_item.compose(frame, 10);
    EXPECT_TRUE(close_to(bgr_at(later, p.output_width, p.origin_x + 50, p.origin_y + 50), Rgb{200, 0, 0}));
}

TEST(VideoCompose, ComposerWithItemsAndNoMatteDrawsOnTheFrame) {
    const auto frame = halves(64, 48);
    OverlayItem mark;
    mark.shape.geometry = OverlayShape::Mark{{0.0f, 0.0f}, {1.0f, 1.0f}};
    mark.colour = 2;
    mark.end = 10;
    const VideoFramePlan p = plan_video_frame(64, 48, CropRect{}, MatteBackground{}, video_compose_params(0, 0.08f));
    VideoFrameComposer c(p, MatteBackground{}, {mark});
    const auto out = c.compose(frame, 0);
    const Rgb left = bgr_at(out, 64, 10, 20);
    EXPECT_FALSE(close_to(left, Rgb{200, 0, 0}));
    EXPECT_GT(left.b, 0);  // blended with the blue mark
}

TEST(VideoCompose, ScaledParamsShrinkWithThePicture) {
    const ComposeParams p = video_compose_params(0, 0.08f);
    EXPECT_FLOAT_EQ(scaled_compose_params(p, 960, 540, 1920, 1080).scale, 0.5f);
    EXPECT_FLOAT_EQ(scaled_compose_params(p, 960, 600, 1920, 1080).scale, 0.5f);
    EXPECT_FLOAT_EQ(scaled_compose_params(p, 0, 0, 0, 0).scale, 1.0f);
    // The padding of a half-size picture is half the export's, also at the low clamp.
    const MatteGeometry full = matte_geometry(1920, 1080, p);
    const MatteGeometry half = matte_geometry(960, 540, scaled_compose_params(p, 960, 540, 1920, 1080));
    EXPECT_EQ(half.padding, full.padding / 2);
    const ComposeParams thin = video_compose_params(0, 0.015f);
    EXPECT_EQ(matte_geometry(1920, 1080, thin).padding, 24u);
    EXPECT_EQ(matte_geometry(960, 540, scaled_compose_params(thin, 960, 540, 1920, 1080)).padding, 12u);
}

}  // namespace
}  // namespace qc
