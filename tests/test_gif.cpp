// GIF output: the LZW coder against a reader of the tests' own, NeuQuant's palettes,
// the writer's blocks (looping, delays, local palettes), the recording's GIF export
// through its partial file, and the frame count through WIC.
#include "gif.h"

#include "pool.h"
#include "record_worker.h"

#include "gif_reader.h"
#include "support.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <set>

using namespace qc;
using namespace qc::test;

namespace {

// Takes the file through read_text's std::string and converts it char by char. The conversion to
// uint8_t is modulo 256, so bytes from 0x80 up arrive unchanged for read_gif.
std::vector<std::uint8_t> file_bytes(const fs::path& p) {
    const std::string s = read_text(p);
    return std::vector<std::uint8_t>(s.begin(), s.end());
}

// R, G, B, A pixels of w x h where pixel (x, y) has f(x, y) as its colour.
template <class F>
std::vector<std::uint8_t> picture(std::uint32_t w, std::uint32_t h, F f) {
    std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            const PaletteColour c = f(x, y);
            std::uint8_t* p = &px[(std::size_t(y) * w + x) * 4];
            p[0] = c[0];
            p[1] = c[1];
            p[2] = c[2];
            p[3] = 255;
        }
    return px;
}

// Sum of the absolute differences of the first three bytes, from 0 for equal colours to 765 for
// black against white. A fourth byte is ignored, which lets the same function compare an R, G, B,
// A pixel with a palette entry or with a three-byte pixel of the reader.
int distance(const std::uint8_t* a, const std::uint8_t* b) {
    return std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]);
}

// Blue is the same over the whole frame and changes with the seed, so frames of neighbouring seeds
// differ in every pixel and the writer has to code them at full size. Blue wraps at 256: seed 5
// gives 300, stored as 44, and seeds 0 to 10 still give eleven different values.
GifFrame gif_frame(std::uint32_t w, std::uint32_t h, int seed) {
    return GifFrame{picture(w, h,
                            [&](std::uint32_t x, std::uint32_t y) {
                                return PaletteColour{std::uint8_t(x * 255 / w), std::uint8_t(y * 255 / h),
                                                     std::uint8_t(seed * 60)};
                            }),
                    w, h};
}

}  // namespace

// ---- LZW ----

TEST(GifLzw, CodesDecodeBackToTheIndices) {
    std::mt19937 rng(7);
    struct Case {
        const char* name;
        int min_code_size;
        std::vector<std::uint8_t> indices;
    };
    std::vector<Case> cases;
    cases.push_back({"empty", 8, {}});
    cases.push_back({"one pixel", 8, {200}});
    cases.push_back({"one colour, long", 8, std::vector<std::uint8_t>(100'000, 3)});
    for (int bits : {2, 4, 8}) {
        std::vector<std::uint8_t> noise(70'000);
        // Every index has to be below 2 to the power of min_code_size, hence the remainder by 4,
        // 16 or 256. GIF codes stop at 12 bits, so noise this long runs the table to its 4096
        // entries and the coder has to go on from there.
        for (auto& v : noise) v = std::uint8_t(rng() % (1u << bits));
        cases.push_back({"noise, table filled many times", bits, noise});
    }
    std::vector<std::uint8_t> runs;
    for (int r = 0; r < 5000; ++r) runs.insert(runs.end(), rng() % 40 + 1, std::uint8_t(rng() % 256));
    cases.push_back({"runs", 8, runs});
    std::vector<std::uint8_t> ramp;
    for (int i = 0; i < 50'000; ++i) ramp.push_back(std::uint8_t((i / 7) % 256));
    cases.push_back({"ramp", 8, ramp});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + std::string(", ") + std::to_string(c.min_code_size) + " bits");
        const std::vector<std::uint8_t> coded = gif_lzw_encode(c.indices, c.min_code_size);
        const auto decoded = gif_lzw_decode(coded, c.min_code_size);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, c.indices);
    }
    // A picture of one colour compresses well.
    EXPECT_LT(gif_lzw_encode(std::vector<std::uint8_t>(100'000, 3), 8).size(), 1000u);
}

// ---- NeuQuant ----

TEST(NeuQuantPalette, FewColoursAreKeptAlmostExactly) {
    // Sixteen flat colours in blocks.
    const PaletteColour colours[16] = {
        {0, 0, 0},     {255, 255, 255}, {255, 0, 0},   {0, 255, 0},   {0, 0, 255},   {255, 255, 0},
        {0, 255, 255}, {255, 0, 255},   {128, 128, 128}, {64, 32, 16}, {200, 150, 100}, {30, 60, 90},
        {90, 200, 30}, {240, 68, 68},   {20, 20, 240}, {170, 10, 120}};
    // Tiles of 64 x 64 in a 4 x 4 grid. Pixel (130, 70) has y / 64 = 1 and x / 64 = 2, so it takes
    // colours[6], cyan.
    const auto px = picture(256, 256, [&](std::uint32_t x, std::uint32_t y) { return colours[(y / 64) * 4 + x / 64]; });
    const NeuQuant q(px, GIF_NEUQUANT_SPEED);
    ASSERT_EQ(q.palette().size(), 256u);
    const auto mapped = q.map(px);
    // The largest error of a single pixel rather than the mean: one badly kept colour out of
    // sixteen must fail the test, and a mean could hide it. The limit of 12 is summed over the
    // three channels.
    int worst = 0;
    for (std::size_t i = 0; i < mapped.size(); ++i)
        worst = std::max(worst, distance(&px[i * 4], q.palette()[mapped[i]].data()));
    EXPECT_LE(worst, 12);
}

TEST(NeuQuantPalette, GradientsKeepASmallError) {
    const auto px = picture(480, 270, [](std::uint32_t x, std::uint32_t y) {
        return PaletteColour{std::uint8_t(x * 255 / 479), std::uint8_t(y * 255 / 269), std::uint8_t((x + y) % 256)};
    });
    // In NeuQuant a higher number trains on fewer samples, which is faster and coarser. One limit
    // on the mean error covers the whole range from 1 to 30.
    for (int speed : {1, 12, 30}) {
        SCOPED_TRACE(speed);
        const NeuQuant q(px, speed);
        const auto mapped = q.map(px);
        double total = 0;
        for (std::size_t i = 0; i < mapped.size(); ++i) total += distance(&px[i * 4], q.palette()[mapped[i]].data());
        EXPECT_LT(total / double(mapped.size()), 40.0);
    }
}

TEST(NeuQuantPalette, LookupFindsTheNearestColour) {
    std::mt19937 rng(11);
    std::vector<std::uint8_t> px(64 * 64 * 4);
    for (auto& v : px) v = std::uint8_t(rng());
    const NeuQuant q(px, 1);
    for (int i = 0; i < 5000; ++i) {
        const std::uint8_t c[3] = {std::uint8_t(rng()), std::uint8_t(rng()), std::uint8_t(rng())};
        int best = 1 << 30;
        for (const auto& p : q.palette()) best = std::min(best, distance(c, p.data()));
        // Distances are compared, not indexes, because two entries can be equally near. The search
        // uses the sum of absolute differences, so index_of has to measure nearness the same way.
        EXPECT_EQ(distance(c, q.palette()[q.index_of(c[0], c[1], c[2])].data()), best);
    }
}

// ---- The writer and the export ----

TEST(GifFile, FramesLoopForeverWithTheirDelaysAndOwnPalettes) {
    const fs::path dir = fresh_temp_dir("gif-writer");
    const fs::path file = dir / L"three.gif";
    {
        // Share mode 0 keeps others from opening the file while `out` is open, so the inner block
        // has to end before read_gif and count_gif_frames read it. The writer works on the raw
        // handle and is declared after `out`, which means it is destroyed before the handle
        // closes.
        UniqueFile out(CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        ASSERT_TRUE(out);
        GifWriter w(out.get());
        for (int k = 0; k < 3; ++k) {
            const GifFrame f = gif_frame(60, 40, k);
            ASSERT_TRUE(w.add_frame(f.rgba, f.width, f.height, 10));
        }
        ASSERT_TRUE(w.finish());
    }
    const ReadGif g = read_gif(file_bytes(file));
    ASSERT_EQ(g.error, "");
    EXPECT_EQ(g.signature, "GIF89a");
    EXPECT_EQ(g.width, 60);
    EXPECT_EQ(g.height, 40);
    EXPECT_FALSE(g.global_table);
    // In GIF's looping extension a count of 0 means repeat without end. An empty optional would
    // not equal it, so a file without a count fails too.
    EXPECT_EQ(g.loops, std::optional<std::uint16_t>(0));
    EXPECT_TRUE(g.trailer);
    ASSERT_EQ(g.frames.size(), 3u);
    for (int k = 0; k < 3; ++k) {
        const ReadGifFrame& f = g.frames[k];
        EXPECT_TRUE(f.has_control);
        EXPECT_EQ(f.delay_cs, 10);
        EXPECT_EQ(f.local_table_size, 256);
        EXPECT_EQ(f.width, 60);
        EXPECT_EQ(f.height, 40);
        // gif_frame is deterministic, so the source can be built again. The reader's pixels are
        // three bytes apart and the source's four. Comparing a frame directly works here because
        // blue differs by 60 between frames and each one covers the whole picture.
        const GifFrame src = gif_frame(60, 40, k);
        double total = 0;
        for (std::size_t i = 0; i < std::size_t(60) * 40; ++i) total += distance(&src.rgba[i * 4], &f.rgb[i * 3]);
        // A small frame gives NeuQuant few samples at speed 12: about 22 on this gradient.
        EXPECT_LT(total / (60.0 * 40), 30.0) << "frame " << k;
    }
    auto counted = count_gif_frames(file);
    ASSERT_TRUE(counted) << counted.error().text();
    EXPECT_EQ(*counted, 3u);
}

TEST(GifFile, EachFrameIsWhatChangedAndShowsTheIntendedPicture) {
    constexpr std::uint32_t W = 120, H = 80;
    using Frame = std::vector<std::uint8_t>;
    // `colour` gets coordinates relative to the rectangle's corner, not the picture's. There is no
    // clipping: the rectangle has to lie within W x H.
    auto fill = [&](Frame& f, std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h, auto colour) {
        for (std::uint32_t y = y0; y < y0 + h; ++y)
            for (std::uint32_t x = x0; x < x0 + w; ++x) {
                const PaletteColour c = colour(x - x0, y - y0);
                std::uint8_t* p = &f[(std::size_t(y) * W + x) * 4];
                p[0] = c[0];
                p[1] = c[1];
                p[2] = c[2];
                p[3] = 255;
            }
    };
    auto solid = [](std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        return [=](std::uint32_t, std::uint32_t) { return PaletteColour{r, g, b}; };
    };
    // Screen-like frames: a dark background, a box that moves, nothing at all, one
    // pixel, a patch of many colours (NeuQuant, with unchanged pixels beside it), back
    // again, 255 and 256 new colours beside unchanged pixels.
    std::vector<Frame> frames;
    Frame f(std::size_t(W) * H * 4);
    fill(f, 0, 0, W, H, solid(30, 30, 40));
    fill(f, 10, 10, 20, 10, solid(250, 250, 250));
    fill(f, 0, 60, W, 3, solid(200, 20, 20));
    frames.push_back(f);
    fill(f, 10, 10, 20, 10, solid(30, 30, 40));
    fill(f, 14, 12, 20, 10, solid(250, 250, 250));
    frames.push_back(f);
    frames.push_back(f);
    fill(f, W - 1, H - 1, 1, 1, solid(0, 200, 0));
    frames.push_back(f);
    const Frame before_patch = f;
    // 800 pixels with 800 different colours, more than a table of 256 can hold.
    fill(f, 50, 30, 40, 20, [](std::uint32_t x, std::uint32_t y) {
        return PaletteColour{std::uint8_t(x * 6), std::uint8_t(y * 12), 128};
    });
    // This far pixel stretches the changed rectangle to run from (0, 0) to (89, 49), so it takes
    // in many pixels that did not change.
    fill(f, 0, 0, 1, 1, solid(9, 9, 9));
    frames.push_back(f);
    frames.push_back(before_patch);
    f = before_patch;
    // k runs from 0 to 254. The last one keeps the background, which leaves 254 new colours and
    // one entry for the unchanged pixel: 255 in all, exact without quantising, in a table rounded
    // up to 256.
    fill(f, 60, 20, 17, 15, [](std::uint32_t x, std::uint32_t y) {  // 255 colours, one pixel left as it was
        const std::uint32_t k = y * 17 + x;
        return k == 254 ? PaletteColour{30, 30, 40} : PaletteColour{std::uint8_t(k), std::uint8_t(255 - k), 77};
    });
    frames.push_back(f);
    f = before_patch;
    // Rows 0 to 15 bring 256 new colours and row 16 is background as before. Measured against the
    // previous frame, the column at x = 76 also returns from that frame's block to the background,
    // so a full table has no room left and the frame is quantised.
    fill(f, 60, 20, 16, 17, [](std::uint32_t x, std::uint32_t y) {  // 256 colours, then unchanged pixels
        const std::uint32_t k = y * 16 + x;
        return k >= 256 ? PaletteColour{30, 30, 40} : PaletteColour{std::uint8_t(k), std::uint8_t(255 - k), 99};
    });
    frames.push_back(f);
    // Indexes into `frames`: the patch of 800 colours and the block of 256. The others must come
    // back exactly.
    const std::set<std::size_t> quantised = {4, 7};

    const fs::path file = fresh_temp_dir("gif-delta") / L"delta.gif";
    {
        UniqueFile out(CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        ASSERT_TRUE(out);
        GifWriter w(out.get());
        for (const Frame& fr : frames) ASSERT_TRUE(w.add_frame(fr, W, H, 10));
        ASSERT_TRUE(w.finish());
    }
    const ReadGif g = read_gif(file_bytes(file));
    ASSERT_EQ(g.error, "");
    ASSERT_EQ(g.frames.size(), frames.size());
    // Only what changed: the box's old and new places, one clear pixel, one pixel.
    EXPECT_EQ(g.frames[0].width, W);
    EXPECT_EQ(g.frames[0].height, H);
    EXPECT_FALSE(g.frames[0].transparent);
    // The box went from (10, 10) to (14, 12) at 20 x 10, so the union reaches x 33 and y 21: 24
    // wide and 12 high.
    EXPECT_EQ((std::array<int, 4>{g.frames[1].left, g.frames[1].top, g.frames[1].width, g.frames[1].height}),
              (std::array<int, 4>{10, 10, 24, 12}));
    EXPECT_EQ(g.frames[2].width * g.frames[2].height, 1);
    EXPECT_EQ((std::array<int, 4>{g.frames[3].left, g.frames[3].top, g.frames[3].width, g.frames[3].height}),
              (std::array<int, 4>{int(W) - 1, int(H) - 1, 1, 1}));
    EXPECT_LE(g.frames[3].local_table_size, 2);
    EXPECT_EQ(g.frames[6].local_table_size, 256);
    for (const ReadGifFrame& fr : g.frames) {
        EXPECT_EQ(fr.delay_cs, 10);
        EXPECT_LE(fr.disposal, 1);  // what a frame leaves stays for the next
    }

    const auto shown = compose_gif(g);
    ASSERT_EQ(shown.size(), frames.size());
    for (std::size_t k = 0; k < frames.size(); ++k) {
        SCOPED_TRACE(k);
        std::size_t differing = 0;
        double error = 0;
        for (std::size_t i = 0; i < std::size_t(W) * H; ++i) {
            const int d = distance(&frames[k][i * 4], &shown[k][i * 3]);
            differing += d != 0;
            error += d;
        }
        if (quantised.count(k)) {
            // Only the quantised patch may differ, by what NeuQuant leaves on so few pixels.
            EXPECT_LE(differing, k == 4 ? 40u * 20u : 256u);
            // The mean is taken over the differing pixels, since the many equal ones would hide a
            // poor palette. Dividing by 1 when none differ avoids 0 / 0, a NaN that would fail the
            // comparison.
            EXPECT_LT(error / double(differing ? differing : 1), 30.0);
        } else {
            EXPECT_EQ(differing, 0u);
        }
    }
}

TEST(GifExport, TheRecordingsGifIsPublishedThroughItsPartial) {
    for (std::uint32_t fps : {30u, 60u}) {
        SCOPED_TRACE(fps);
        const fs::path dir = fresh_temp_dir("gif-export-" + std::to_string(fps));
        const fs::path gif = dir / L"quillcast-20250101-120000000.gif";
        std::vector<GifFrame> frames;
        for (int k = 0; k < 12; ++k) frames.push_back(gif_frame(96, 54, k % 4));
        frames.push_back(GifFrame{std::vector<std::uint8_t>(10), 96, 54});  // too short: skipped
        ASSERT_TRUE(export_recording_gif(frames, gif, 7, fps));
        EXPECT_FALSE(fs::exists(gif_partial_path(gif, 7)));
        const ReadGif g = read_gif(file_bytes(gif));
        ASSERT_EQ(g.error, "");
        EXPECT_EQ(g.loops, std::optional<std::uint16_t>(0));
        ASSERT_EQ(g.frames.size(), 12u);
        for (const auto& f : g.frames) EXPECT_EQ(f.delay_cs, 10);
    }
    // The name carries the process id and the caller's number, so exports running at the same time
    // do not share a partial; the extension stays last.
    EXPECT_EQ(gif_partial_path(L"C:\\v\\quillcast-1.gif", 9).filename().wstring(),
              L"quillcast-1.partial-" + std::to_wstring(GetCurrentProcessId()) + L"-9.gif");
}

TEST(GifExport, FramesEncodedSideBySideComeOutInOrderAsTheWriterWritesThem) {
    const fs::path dir = fresh_temp_dir("gif-export-order");
    std::vector<GifFrame> frames;
    for (int k = 0; k < 11; ++k) frames.push_back(gif_frame(40, 30, k));
    frames.insert(frames.begin() + 5, GifFrame{std::vector<std::uint8_t>(8), 40, 30});  // too short: skipped
    // The same frames one after another through the writer.
    const fs::path serial = dir / L"serial.gif";
    {
        UniqueFile out(CreateFileW(serial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        ASSERT_TRUE(out);
        GifWriter w(out.get());
        for (const GifFrame& f : frames)
            if (f.rgba.size() >= std::size_t(f.width) * f.height * 4) {
                ASSERT_TRUE(w.add_frame(f.rgba, f.width, f.height, 10));
            }
        ASSERT_TRUE(w.finish());
    }
    // Two threads: batches of four, the last one short.
    for (std::size_t threads : {2u, 0u}) {
        SCOPED_TRACE(threads);
        pool_set_thread_limit(threads);
        const fs::path gif = dir / (L"quillcast-" + std::to_wstring(threads) + L".gif");
        ASSERT_TRUE(export_recording_gif(frames, gif, 3, 30));
        // Whole files are compared: a frame out of place, or coded against a wrong predecessor,
        // changes the bytes.
        EXPECT_EQ(file_bytes(gif), file_bytes(serial));
    }
    // The limit is not tied to an object's lifetime and would stay in force for the tests that
    // follow.
    pool_set_thread_limit(0);
}

TEST(GifExport, FailuresSayWhereTheyHappenedAndWhatIsLeft) {
    const fs::path dir = fresh_temp_dir("gif-export-failures");
    // A frame too wide for the format: nothing left behind.
    const fs::path wide = dir / L"wide.gif";
    // GIF stores sizes in 16 bits, at most 65,535. The buffer has the full 560,000 bytes, so the
    // frame fails on its width and is not skipped as too short.
    auto r = export_recording_gif({GifFrame{std::vector<std::uint8_t>(std::size_t(70'000) * 2 * 4), 70'000, 2}}, wide, 1, 30);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain.front(), "encode gif");
    EXPECT_FALSE(fs::exists(wide));
    EXPECT_FALSE(fs::exists(gif_partial_path(wide, 1)));

    // A final name that another program holds: the partial stays and is named.
    const fs::path locked = dir / L"locked.gif";
    write_text(locked, "in use");
    // Share mode 0 denies writing, deleting and renaming over the file until `hold` is released,
    // so the export gets as far as its last step and fails there.
    UniqueFile hold(CreateFileW(locked.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(hold);
    r = export_recording_gif({gif_frame(32, 32, 1)}, locked, 2, 30);
    ASSERT_FALSE(r);
    const fs::path partial = gif_partial_path(locked, 2);
    EXPECT_EQ(r.error().chain.front(), "publish gif; recovery file kept at " + path_utf8(partial));
    EXPECT_TRUE(fs::exists(partial));
    hold.reset();
}

TEST(GifCheck, BrokenFilesAreRefusedByTheDecoder) {
    const fs::path dir = fresh_temp_dir("gif-check");
    // Header and trailer, no frame.
    std::string empty = std::string("GIF89a") + std::string("\x02\x00\x02\x00\x70\x00\x00", 7) + "\x3B";
    write_text(dir / L"empty.gif", empty);
    auto r = count_gif_frames(dir / L"empty.gif");
    EXPECT_FALSE(r);
    // Not a GIF at all.
    write_text(dir / L"text.gif", "hello, this is not a picture");
    r = count_gif_frames(dir / L"text.gif");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain.front(), "read gif header");
    // A missing file.
    r = count_gif_frames(dir / L"missing.gif");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain.front(), "reopen gif");
}
