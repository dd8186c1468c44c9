// The developer video modes through the program: --video-speed-test, --trim-test and
// --video-edit-test on numbered clips written at test time, every output read back by
// the program's reader and by ffprobe/ffmpeg; their argument rules; the size fit of an
// odd-sized source.
#include "video_modes.h"

#include "compose.h"
#include "diag.h"
#include "matte.h"
#include "recdone.h"
#include "trim.h"
#include "video_compose.h"

#include "export_support.h"
#include "resident_harness.h"
#include "stderr_capture.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

using namespace qc;
using namespace qc::test;

namespace {

constexpr std::int64_t S = 10'000'000;
constexpr std::int64_t P = 333'333;

class VideoModes : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        select_media_standin(true);
        start_media_foundation();
        SetEnvironmentVariableA(MEDIA_STANDIN_ENV, "1");
        dir_ = new fs::path(fresh_temp_dir("video-modes"));
    }
    static void TearDownTestSuite() {
        clear_media_standin_selection();
        delete dir_;
    }
    static fs::path dir() { return *dir_; }
    static fs::path* dir_;
};
fs::path* VideoModes::dir_ = nullptr;

// The lines a mode wrote, without carriage returns.
bool has_line(const std::string& output, const std::string& line) {
    std::string text = output;
    std::erase(text, '\r');
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Source frames from 1 s to 3 s, each once and in order, frame-exact: the clip's frame
// times are rounded (frame 30 starts 10 us before 1 s, frame 90 30 us before 3 s), and a
// frame that close to a bound is the frame at it, so 30 .. 89.
void expect_range_numbers(const std::vector<int>& numbers) {
    ASSERT_FALSE(numbers.empty());
    EXPECT_EQ(numbers.front(), 30);
    for (std::size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers.front() + int(i));
    EXPECT_EQ(numbers.back(), 89);
}

int channel_distance(const std::uint8_t* a, const std::uint8_t* b) {
    return std::max({std::abs(a[0] - b[0]), std::abs(a[1] - b[1]), std::abs(a[2] - b[2])});
}

}  // namespace

TEST(VideoModeRules, TrimSecondsAndArgumentTexts) {
    struct Case {
        std::optional<std::string> text;
        std::int64_t expected;
    } cases[] = {
        {std::nullopt, 7},
        {"1.5", 15'000'000},
        {"+2", 20'000'000},
        {"2.99999999", 29'999'999},  // toward zero
        {"-0.5", -5'000'000},
        {"abc", 7},
        {"", 7},
        {"3s", 7},
        {"nan", 0},
        {"1e30", std::numeric_limits<std::int64_t>::max()},
        {"-1e30", std::numeric_limits<std::int64_t>::min()},
        {"inf", std::numeric_limits<std::int64_t>::max()},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_trim_seconds(c.text, 7), c.expected) << c.text.value_or("(none)");

    EXPECT_EQ(seconds_text(62'500'000), "6.25");
    EXPECT_EQ(seconds_text(100'000'000), "10.00");
    EXPECT_EQ(seconds_text(0), "0.00");
    auto none = require_preview_frame(std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "video has no preview frame");

    const auto items = video_edit_test_items(5'000'000);
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(std::get<OverlayShape::Text>(items[0].shape.geometry).text, "Quillcast video edit");
    for (const OverlayItem& item : items) {
        EXPECT_EQ(item.start, 0);
        EXPECT_EQ(item.end, 5'000'000);
    }
}

TEST_F(VideoModes, SpeedTestKeepsEveryFourthFramePerPeriodAndSilencesTheSection) {
    const fs::path clip = dir() / L"speed.mp4";
    write_export_clip(clip, 160, 120, 300, true);  // 10 s
    auto r = run_quillcast({"--video-speed-test", path_utf8(clip)}, std::chrono::seconds(120));
    ASSERT_EQ(r.code, 0) << r.output;
    const fs::path output = dir() / L"speed.speed.mp4";
    EXPECT_TRUE(has_line(r.output, "video speed export: 10.00s -> 6.25s -> " + path_utf8(output))) << r.output;

    // Inside the section (output 2.5 s to 3.75 s): one frame per period on the grid,
    // four source frames apart; outside it every frame in turn.
    const std::vector<Packet> packets = video_packets(output);
    const ReadVideo video = read_all_frames(output);
    ASSERT_EQ(packets.size(), video.frames.size());
    ASSERT_GT(packets.size(), 150u);
    int inside = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const int k = number_in(video, video.frames[i], 0, 0, video.width, video.height);
        ASSERT_GE(k, 0) << i;
        EXPECT_EQ(video.frames[i].timestamp, packets[i].pts);
        if (i == 0) continue;
        const int previous = number_in(video, video.frames[i - 1], 0, 0, video.width, video.height);
        const bool in_section = packets[i].pts >= 25'000'000 && packets[i].pts < 37'500'000;
        const bool previous_in_section = packets[i - 1].pts >= 25'000'000;
        if (in_section) {
            EXPECT_EQ(packets[i].pts % P, 0) << i;
            // The file keeps durations as the distance to the next frame.
            if (i + 1 < packets.size() && packets[i + 1].pts < 37'500'000) {
                EXPECT_EQ(packets[i].duration, P) << i;
            }
            if (previous_in_section) {
                EXPECT_EQ(packets[i].pts - packets[i - 1].pts, P) << i;
                EXPECT_EQ(k - previous, 4) << i;
                ++inside;
            }
        } else if (!previous_in_section || packets[i - 1].pts >= 37'500'000) {
            EXPECT_EQ(k - previous, 1) << i;
        }
    }
    EXPECT_GE(inside, 35);

    // Sound: the source's before and after, silence of a quarter of 5 s in between.
    const std::vector<std::int16_t> pcm = ffmpeg_pcm(output);
    const std::size_t frames = pcm.size() / 2;
    EXPECT_NEAR(double(frames), 6.25 * 48000, 200.0);
    std::size_t longest = 0, run = 0, run_end = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        const bool silent = pcm[2 * i] == 0 && pcm[2 * i + 1] == 0;
        run = silent ? run + 1 : 0;
        if (run > longest) {
            longest = run;
            run_end = i + 1;
        }
    }
    EXPECT_NEAR(double(longest), 1.25 * 48000, 100.0);
    EXPECT_NEAR(double(run_end), 3.75 * 48000, 100.0);
    for (std::size_t i = 0; i < frames; ++i) {
        if (i + 100 < 120'000 || (i > 180'100 && i + 100 < frames)) {
            ASSERT_NE(pcm[2 * i], 0) << i;
        }
    }
}

TEST_F(VideoModes, SpeedTestRefusesAClipUnderOneSecond) {
    const fs::path clip = dir() / L"short.mp4";
    write_export_clip(clip, 64, 48, 27, false);  // 0.9 s
    auto r = run_quillcast({"--video-speed-test", path_utf8(clip)}, std::chrono::seconds(60));
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.output.find("video must be at least one second"), std::string::npos) << r.output;
    auto usage = run_quillcast({"--video-speed-test"});
    EXPECT_EQ(usage.code, 1);
    EXPECT_NE(usage.output.find("--video-speed-test <mp4>"), std::string::npos) << usage.output;
}

TEST_F(VideoModes, TrimTestExportsTheRangeOnTheMatte) {
    const fs::path clip = dir() / L"trim.mp4";
    write_export_clip(clip, 160, 120, 120, true);  // 4 s
    auto r = run_quillcast({"--trim-test", path_utf8(clip), "1", "3", "2"}, std::chrono::seconds(120));
    ASSERT_EQ(r.code, 0) << r.output;
    const fs::path output = dir() / L"trim.matte.mp4";
    EXPECT_TRUE(has_line(r.output, "probe: 4.00s, 3 thumbs")) << r.output;
    EXPECT_TRUE(has_line(r.output, "exported -> " + path_utf8(output))) << r.output;

    // The matte the mode chose: preset 2 of the first thumbnail's, for 160 x 120 content.
    auto probe = decode_filmstrip(clip, 6, 54, ScrubCacheSpec{});
    ASSERT_TRUE(probe && !probe->filmstrip.empty());
    const FrameImage& thumb = probe->filmstrip.front();
    const MatteStyle deep = build_matte_styles(bgra_frame_to_rgba(thumb.bytes, thumb.width, thumb.height))[1];
    const ComposeParams params{COMPOSE_MODE_FREE, 0.0f, 1.0f, 0.08f};
    const MatteGeometry g = matte_geometry(160, 120, params);
    const RgbaImage canvas = render_matte_canvas(160, 120, deep.background, params);
    ASSERT_EQ(g.pad_x, 24u);  // max(24, sqrt(160 x 120) x 0.08)
    ASSERT_EQ(g.pad_y, 24u);

    // The canvas as it reads back after the same writer and reader (the stand-in codec
    // shifts dark colours a little), to compare the export's border with.
    const fs::path matte_file = dir() / L"trim.canvas.mp4";
    {
        auto writer = create_sink_writer(matte_file, g.width, g.height, g.width, g.height, 30, std::nullopt);
        ASSERT_TRUE(writer) << writer.error().text();
        std::vector<std::uint8_t> bgrx(canvas.pixels.size());
        for (std::size_t i = 0; i < bgrx.size(); i += 4) {
            bgrx[i] = canvas.pixels[i + 2];
            bgrx[i + 1] = canvas.pixels[i + 1];
            bgrx[i + 2] = canvas.pixels[i];
        }
        ASSERT_TRUE(write_video_frame(writer->writer.get(), writer->video_stream, bgrx, 0, P));
        ASSERT_TRUE(SUCCEEDED(writer->writer->Finalize()));
    }
    const ReadVideo matte = read_all_frames(matte_file);
    ASSERT_EQ(matte.frames.size(), 1u);

    const ReadVideo video = read_all_frames(output);
    ASSERT_EQ(video.width, g.width);
    ASSERT_EQ(video.height, g.height);
    EXPECT_EQ(stream_types(output), (std::vector<std::string>{"video", "audio"}));
    std::vector<int> numbers;
    for (const ReadFrame& frame : video.frames) {
        numbers.push_back(number_in(video, frame, g.pad_x, g.pad_y, 160, 120));
        // The matte's pixels all around the content, as means of 4 x 4 blocks (coding noise
        // averages out; its blocks of 16 pixels ring up to 8 pixels beyond the content).
        for (std::uint32_t y = 0; y + 4 <= g.height; y += 4)
            for (std::uint32_t x = 0; x + 4 <= g.width; x += 4) {
                const bool border = y + 4 <= g.pad_y - 8 || x + 4 <= g.pad_x - 8 || x >= g.pad_x + 168 ||
                                    y >= g.pad_y + 128;
                if (!border) continue;
                double got[3] = {0, 0, 0}, want[3] = {0, 0, 0};
                for (std::uint32_t dy = 0; dy < 4; ++dy)
                    for (std::uint32_t dx = 0; dx < 4; ++dx) {
                        const std::uint8_t* p = &frame.bytes[(std::size_t(y + dy) * video.width + x + dx) * 4];
                        const std::uint8_t* c = &matte.frames[0].bytes[(std::size_t(y + dy) * matte.width + x + dx) * 4];
                        for (int ch = 0; ch < 3; ++ch) {
                            got[ch] += p[ch] / 16.0;
                            want[ch] += c[ch] / 16.0;
                        }
                    }
                for (int ch = 0; ch < 3; ++ch)
                    ASSERT_NEAR(got[ch], want[ch], 6.0) << "frame " << numbers.back() << " at " << x << "," << y;
            }
        // The content starts at the padding: the clip's own colours just inside each edge
        // (3 pixels in, past the coding blur of the edge), the matte's just outside. Two passes
        // through the stand-in codec stretch the clip's colours by up to 30 steps; the matte
        // there is more than 100 away.
        auto is_quadrant = [&](std::uint32_t x, std::uint32_t y, int q) {
            const std::uint8_t* got = &frame.bytes[(std::size_t(y) * video.width + x) * 4];
            return channel_distance(got, CLIP_QUADRANTS[q].data()) <= 40;
        };
        EXPECT_TRUE(is_quadrant(g.pad_x + 3, g.pad_y + 30, 0));
        EXPECT_TRUE(is_quadrant(g.pad_x + 156, g.pad_y + 90, 3));
        EXPECT_TRUE(is_quadrant(g.pad_x + 120, g.pad_y + 3, 1));
        EXPECT_TRUE(is_quadrant(g.pad_x + 40, g.pad_y + 116, 2));
        EXPECT_FALSE(is_quadrant(g.pad_x - 3, g.pad_y + 30, 0));
        EXPECT_FALSE(is_quadrant(g.pad_x + 162, g.pad_y + 90, 3));
    }
    expect_range_numbers(numbers);
}

TEST_F(VideoModes, TrimTestArguments) {
    const fs::path clip = dir() / L"args.mp4";
    write_export_clip(clip, 96, 72, 120, false);  // 4 s

    // Only the file: seconds 1 to 3 without a matte.
    auto plain = run_quillcast({"--trim-test", path_utf8(clip)}, std::chrono::seconds(60));
    ASSERT_EQ(plain.code, 0) << plain.output;
    const fs::path trimmed = dir() / L"args.trim.mp4";
    EXPECT_TRUE(has_line(plain.output, "exported -> " + path_utf8(trimmed))) << plain.output;
    const ReadVideo video = read_all_frames(trimmed);
    EXPECT_EQ(video.width, 96u);
    EXPECT_EQ(video.height, 72u);
    std::vector<int> numbers;
    for (const ReadFrame& frame : video.frames) numbers.push_back(number_in(video, frame, 0, 0, 96, 72));
    expect_range_numbers(numbers);

    // An empty range fails after the probe line; a preset past the last is refused.
    auto empty = run_quillcast({"--trim-test", path_utf8(clip), "4", "2"}, std::chrono::seconds(60));
    EXPECT_EQ(empty.code, 1);
    EXPECT_TRUE(has_line(empty.output, "probe: 4.00s, 3 thumbs")) << empty.output;
    EXPECT_NE(empty.output.find("the selected video range is empty"), std::string::npos) << empty.output;
    auto past = run_quillcast({"--trim-test", path_utf8(clip), "0", "5", std::to_string(MATTE_STYLE_COUNT + 1)},
                              std::chrono::seconds(60));
    EXPECT_EQ(past.code, 1);
    EXPECT_NE(past.output.find("matte must be " + matte_pick_range()), std::string::npos) << past.output;

    // The None preset frames nothing but still names the file .matte.mp4.
    auto none = run_quillcast({"--trim-test", path_utf8(clip), "0", "5", std::to_string(MATTE_NONE_INDEX + 1)},
                              std::chrono::seconds(60));
    ASSERT_EQ(none.code, 0) << none.output;
    const ReadVideo whole = read_all_frames(dir() / L"args.matte.mp4");
    EXPECT_EQ(whole.width, 96u);
    EXPECT_EQ(whole.height, 72u);
    EXPECT_EQ(whole.frames.size(), 120u);

    auto usage = run_quillcast({"--trim-test"});
    EXPECT_EQ(usage.code, 1);
    EXPECT_NE(usage.output.find("--trim-test <file> <a> <b> [" + matte_pick_range() + "]"), std::string::npos)
        << usage.output;
}

TEST_F(VideoModes, EditTestDrawsTheItemsOnEveryFrame) {
    // 0.3 s: the mode exports half a second of range, so the items last to the end.
    const fs::path clip = dir() / L"edit.mp4";
    write_export_clip(clip, 160, 120, 9, false, true);
    auto r = run_quillcast({"--video-edit-test", path_utf8(clip)}, std::chrono::seconds(120));
    ASSERT_EQ(r.code, 0) << r.output;
    const fs::path output = dir() / L"edit.edit.mp4";
    EXPECT_TRUE(has_line(r.output, "video editor export (1:1, 14% padding) -> " + path_utf8(output))) << r.output;
    EXPECT_EQ(stream_types(output), (std::vector<std::string>{"video"}));  // the clip has no sound

    // The same export without the items, for comparison.
    auto probe = decode_filmstrip(clip, 8, 72, ScrubCacheSpec{});
    ASSERT_TRUE(probe && !probe->filmstrip.empty());
    const FrameImage& thumb = probe->filmstrip.front();
    const MatteStyle adaptive = build_matte_styles(bgra_frame_to_rgba(thumb.bytes, thumb.width, thumb.height))[0];
    const ComposeParams square{COMPOSE_MODE_FIXED_ASPECT, 1.0f, 1.0f, 0.14f};
    const fs::path bare = dir() / L"edit.bare.mp4";
    ASSERT_TRUE(trim_export_edit(clip, bare, 5'000'000, adaptive, square, {}));

    const ReadVideo with = read_all_frames(output);
    const ReadVideo without = read_all_frames(bare);
    // 1:1 around 160 x 120 with 24 pixels of padding: 208 x 208, content at (24, 44).
    ASSERT_EQ(with.width, 208u);
    ASSERT_EQ(with.height, 208u);
    ASSERT_EQ(with.frames.size(), 9u);
    ASSERT_EQ(without.frames.size(), 9u);

    const auto items = video_edit_test_items(5'000'000);
    const OverlayFrame frame{CropRect{}, 160, 120};
    std::vector<OverlayBounds> boxes;
    for (const OverlayItem& item : items) boxes.push_back(overlay_item_bounds(item, frame));
    auto in_box = [&](const OverlayBounds& b, std::uint32_t x, std::uint32_t y, int margin) {
        const double px = double(x) - 24, py = double(y) - 44;
        return px >= b.x0 * 160 - margin && px < b.x1 * 160 + margin && py >= b.y0 * 120 - margin &&
               py < b.y1 * 120 + margin;
    };
    for (std::size_t f = 0; f < 9; ++f) {
        EXPECT_EQ(number_in(without, without.frames[f], 24, 44, 160, 120), int(f));
        EXPECT_EQ(with.frames[f].timestamp, without.frames[f].timestamp);
        std::vector<int> changed(items.size(), 0);
        for (std::uint32_t y = 0; y < 208; ++y)
            for (std::uint32_t x = 0; x < 208; ++x) {
                const std::size_t at = (std::size_t(y) * 208 + x) * 4;
                const bool differs = channel_distance(&with.frames[f].bytes[at], &without.frames[f].bytes[at]) > 40;
                bool near_item = false;
                for (std::size_t i = 0; i < items.size(); ++i) {
                    if (in_box(boxes[i], x, y, 0) && differs) ++changed[i];
                    // Coding differences reach one 16-pixel block beyond what was drawn.
                    near_item = near_item || in_box(boxes[i], x, y, 16);
                }
                if (differs) {
                    ASSERT_TRUE(near_item) << "frame " << f << " changed at " << x << "," << y;
                }
            }
        for (std::size_t i = 0; i < items.size(); ++i) EXPECT_GT(changed[i], 20) << "frame " << f << " item " << i;
    }
}

TEST_F(VideoModes, AnOddSizedSourceIsFittedToEvenSides) {
    const fs::path clip = dir() / L"odd.mov";
    std::string err;
    ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc2=size=160x120:rate=30 -t 1 -vf scale=161:121 -c:v mjpeg -pix_fmt yuvj444p " +
                           sh_quote(host_path(clip)), &err)) << err;
    reset_app_data();
    const fs::path output = dir() / L"odd.trim.mp4";
    StderrCapture capture;
    auto done = trim_export_matte(clip, output, 0, 1 * S, std::nullopt);
    const std::string text = capture.finish();
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_NE(text.find("export: content 161x121 -> 160x120 so the framed result fits H.264"), std::string::npos) << text;
    EXPECT_EQ(count_log("export content scaled down to stay encodable"), 1u);
    const ReadVideo video = read_all_frames(output);
    EXPECT_EQ(video.width, 160u);
    EXPECT_EQ(video.height, 120u);
    EXPECT_EQ(video.frames.size(), 30u);
}
