// The PNG encoder: stream validity with a reader of the test's own, WIC round trips,
// deterministic stripes, and sizes against one plain zlib stream.
#include "png.h"
#include "pool.h"

#include "support.h"

#include <zlib.h>

#include <cstring>
#include <random>

using namespace qc;

namespace {

// Reads a 32-bit integer with the most significant byte first, the order PNG and the zlib trailer
// use. The casts come before the shifts because a plain int would overflow on a top byte of 128 or
// more. Bytes 0, 0, 1, 44 give 256 + 44 = 300.
std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// What read_png learned about a file. It is filled as parsing goes on, so after a failure it holds
// just the parts read up to that point; the tests assert success before they use it.
struct Parsed {
    std::uint32_t width = 0, height = 0;
    std::vector<std::string> chunk_types;
    std::string zstream;     // concatenated IDAT data
    // Still has the filter type byte in front of each row, which lets tests check the checksum of
    // the stream and the filter chosen per row.
    std::string filtered;    // inflated
    RgbaImage image;
};

// A minimal PNG reader (8-bit RGBA, not interlaced) on zlib's inflate: checks the
// signature, every CRC, the zlib stream's own checksum and the filters.
testing::AssertionResult read_png(const std::string& png, Parsed& out) {
    static const unsigned char sig[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    if (png.size() < 8 || std::memcmp(png.data(), sig, 8) != 0) return testing::AssertionFailure() << "bad signature";
    std::size_t pos = 8;
    bool ended = false;
    while (pos < png.size()) {
        // A chunk takes at least 12 bytes: 4 for the length, 4 for the type and 4 for the CRC.
        // This check must come first, because the next one subtracts 12 from the same unsigned
        // remainder and would wrap.
        if (png.size() - pos < 12) return testing::AssertionFailure() << "truncated chunk";
        auto* p = reinterpret_cast<const unsigned char*>(png.data() + pos);
        std::uint32_t len = be32(p);
        // Compares the length with what remains instead of adding it to the position, so a huge
        // length cannot overflow the sum. It also keeps the CRC and the data reads below inside
        // the file.
        if (png.size() - pos - 12 < len) return testing::AssertionFailure() << "chunk overruns file";
        std::string type(png.data() + pos + 4, 4);
        // The CRC covers the type and the data but not the length field, hence the start at p + 4
        // and the 4 extra bytes.
        uLong crc = crc32(0, p + 4, 4 + len);
        if (crc != be32(p + 8 + len)) return testing::AssertionFailure() << "bad crc in " << type;
        out.chunk_types.push_back(type);
        const unsigned char* d = p + 8;
        if (type == "IHDR") {
            if (len != 13) return testing::AssertionFailure() << "IHDR length";
            out.width = be32(d);
            out.height = be32(d + 4);
            // After width and height come bit depth, colour type (6 is RGBA), compression, filter
            // method and interlace. The unfiltering below works on 4-byte pixels in plain row
            // order, so no other layout can be let through.
            if (d[8] != 8 || d[9] != 6 || d[10] != 0 || d[11] != 0 || d[12] != 0)
                return testing::AssertionFailure() << "not 8-bit RGBA non-interlaced";
        } else if (type == "IDAT") {
            out.zstream.append(reinterpret_cast<const char*>(d), len);
        } else if (type == "IEND") {
            ended = true;
            // The position moves past IEND before the loop ends, so the check after the loop can
            // demand that the file stops exactly there. Trailing bytes count as an error here.
            pos += 12 + len;
            break;
        }
        pos += 12 + len;
    }
    if (!ended || pos != png.size()) return testing::AssertionFailure() << "no IEND at the end";
    std::size_t row = std::size_t(out.width) * 4;
    // One filter byte plus four bytes per pixel for each row. A 1x300 image gives rows of 5 bytes
    // and 1500 bytes in all.
    out.filtered.resize((row + 1) * out.height);
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return testing::AssertionFailure() << "inflateInit";
    z.next_in = reinterpret_cast<Bytef*>(out.zstream.data());
    z.avail_in = static_cast<uInt>(out.zstream.size());
    z.next_out = reinterpret_cast<Bytef*>(out.filtered.data());
    z.avail_out = static_cast<uInt>(out.filtered.size());
    // The output buffer has exactly the expected size, so one call must finish the stream.
    // Z_STREAM_END also means that zlib has compared the Adler-32 at the end with the data it
    // produced.
    int r = inflate(&z, Z_FINISH);
    // Input left over means bytes after the stream; output space left over means too few rows.
    // Both are noted before inflateEnd, which runs ahead of the checks so that the failure returns
    // do not leak the inflate state.
    bool all_in = z.avail_in == 0, all_out = z.avail_out == 0;
    inflateEnd(&z);
    if (r != Z_STREAM_END) return testing::AssertionFailure() << "inflate result " << r;
    if (!all_in || !all_out) return testing::AssertionFailure() << "stream length does not match the image";
    out.image = RgbaImage(out.width, out.height);
    for (std::uint32_t y = 0; y < out.height; ++y) {
        const auto* f = reinterpret_cast<const std::uint8_t*>(out.filtered.data()) + y * (row + 1);
        std::uint8_t type = f[0];
        std::uint8_t* cur = out.image.row(y);
        // The first row has no row above it; its missing neighbours count as zero, as do those
        // left of the first pixel.
        const std::uint8_t* prev = y ? out.image.row(y - 1) : nullptr;
        for (std::size_t i = 0; i < row; ++i) {
            // Neighbours lie one whole pixel away, so the step to the left is 4 bytes, not 1. They
            // are read from the restored image rather than from the filtered bytes, which is why
            // rows must be done top to bottom and bytes left to right.
            int a = i >= 4 ? cur[i - 4] : 0, b = prev ? prev[i] : 0, c = (prev && i >= 4) ? prev[i - 4] : 0;
            int pred = 0;
            switch (type) {
                case 0: pred = 0; break;
                case 1: pred = a; break;
                case 2: pred = b; break;
                case 3: pred = (a + b) / 2; break;
                case 4: {
                    // Paeth picks the neighbour closest to a + b - c, with ties going to a, then
                    // b. For a = 100, b = 120, c = 110 the estimate is 110, the distances are 10,
                    // 10 and 0, and c is taken.
                    int pp = a + b - c, pa = std::abs(pp - a), pb = std::abs(pp - b), pc = std::abs(pp - c);
                    pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
                    break;
                }
                default: return testing::AssertionFailure() << "bad filter type " << int(type);
            }
            // The sum is meant to wrap at 256: a filtered byte of 200 with a prediction of 100
            // restores 44.
            cur[i] = static_cast<std::uint8_t>(f[1 + i] + pred);
        }
    }
    return testing::AssertionSuccess();
}

// Screen-like content: flat panels, gradients, text-like strokes, a photo-like noisy
// patch and partly transparent pixels.
RgbaImage screen_like(std::uint32_t w, std::uint32_t h, unsigned seed = 1) {
    RgbaImage img(w, h);
    // The seed affects the noisy patch alone, and numbers are drawn there in raster order. The
    // same size and seed therefore give the same pixels, which the tests with fixed sizes and CRCs
    // depend on.
    std::mt19937 rng(seed);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = img.at(x, y);
            // Integer division makes this band vanish for heights below 8, and the left panel
            // below likewise for widths below 5. A 1x1 image thus falls through to the last branch
            // and becomes one opaque pixel of value 250.
            if (y < h / 8) {
                p[0] = 32; p[1] = 36; p[2] = 44; p[3] = 255;
            } else if (x < w / 5) {
                p[0] = static_cast<std::uint8_t>(x * 255 / std::max(1u, w / 5));
                p[1] = static_cast<std::uint8_t>(y * 255 / h);
                p[2] = 128; p[3] = 255;
            } else if (x > w * 3 / 4 && y > h / 2) {
                // One draw serves all four channels. The top 7 bits, 0 to 127, are added to 128,
                // so alpha stays within 128 to 255.
                std::uint32_t r = rng();
                p[0] = static_cast<std::uint8_t>(r); p[1] = static_cast<std::uint8_t>(r >> 8);
                p[2] = static_cast<std::uint8_t>(r >> 16); p[3] = static_cast<std::uint8_t>(128 + (r >> 25));
            } else {
                // Cells of 3x11 pixels are inked along diagonals, rows 11 to 15 of each 16 stay
                // blank, and every fifth pixel along a row is left out. At x = 3, y = 66 the cell
                // sum is 1 + 6 = 7, 66 % 16 is 2 and 87 % 5 is 2, so the pixel is ink.
                bool ink = ((x / 3 + y / 11) % 7 == 0) && (y % 16 < 11) && ((x * 7 + y) % 5 != 0);
                std::uint8_t v = ink ? 20 : 250;
                p[0] = v; p[1] = v; p[2] = v; p[3] = 255;
            }
        }
    return img;
}

}  // namespace

TEST(Png, StreamIsValidAndRoundTripsThroughBothDecoders) {
    struct Case { std::uint32_t w, h; };
    // Single pixel, odd sizes, one stripe, many stripes with a short last stripe.
    for (Case c : {Case{1, 1}, Case{3, 5}, Case{7, 1}, Case{1, 300}, Case{257, 129}, Case{1000, 701}, Case{1920, 1080}}) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        // The seed is built from the size, so the noise differs between cases but stays the same
        // from run to run.
        RgbaImage img = screen_like(c.w, c.h, c.w * 31 + c.h);
        auto png = encode_png(img);
        ASSERT_TRUE(png) << png.error().text();
        Parsed parsed;
        ASSERT_TRUE(read_png(*png, parsed));
        EXPECT_EQ(parsed.width, c.w);
        EXPECT_EQ(parsed.height, c.h);
        // Two independent readers are compared with the source. This one pins the file format
        // strictly, while WIC below shows that the platform's decoder gets the same pixels.
        EXPECT_TRUE(parsed.image == img);
        // IHDR first, sRGB before the data, IEND last.
        ASSERT_GE(parsed.chunk_types.size(), 4u);
        EXPECT_EQ(parsed.chunk_types[0], "IHDR");
        EXPECT_EQ(parsed.chunk_types[1], "sRGB");
        EXPECT_EQ(parsed.chunk_types.back(), "IEND");
        auto wic = decode_png(*png);
        ASSERT_TRUE(wic) << wic.error().text();
        EXPECT_TRUE(*wic == img);
    }
}

TEST(Png, ManyStripesJoinIntoOneZlibStream) {
    RgbaImage img = screen_like(800, 900, 5);
    std::uint32_t rows = png_stripe_rows(img.width, img.height);
    // With fewer than 225 rows to a stripe, 900 rows need at least five stripes. Without this
    // guard the test could pass on a single stripe and prove nothing about joining.
    ASSERT_LT(rows, img.height / 4) << "the image should span several stripes";
    auto png = encode_png(img);
    ASSERT_TRUE(png);
    Parsed parsed;
    ASSERT_TRUE(read_png(*png, parsed));
    // One zlib header at the very start, a final checksum of the whole data at the end.
    ASSERT_GE(parsed.zstream.size(), 6u);
    // The first byte of a zlib header: deflate with a 32 KB window.
    EXPECT_EQ(static_cast<unsigned char>(parsed.zstream[0]), 0x78);
    // Called with a null buffer, adler32 returns its starting value, which is 1 and not 0.
    uLong expect = adler32(0, nullptr, 0);
    expect = adler32(expect, reinterpret_cast<const Bytef*>(parsed.filtered.data()), static_cast<uInt>(parsed.filtered.size()));
    // The checksum is over the filtered bytes before compression, filter types included, and is
    // stored big-endian in the last four bytes of the stream.
    EXPECT_EQ(be32(reinterpret_cast<const unsigned char*>(parsed.zstream.data() + parsed.zstream.size() - 4)), expect);
    EXPECT_GE(std::count(parsed.chunk_types.begin(), parsed.chunk_types.end(), "IDAT"), 4);
}

TEST(Png, OutputDoesNotDependOnThreadCount) {
    RgbaImage img = screen_like(1200, 800, 9);
    auto many = encode_png(img);
    pool_set_thread_limit(1);
    auto one = encode_png(img);
    // Goes back to 0 before the ASSERT, which leaves the test at once on failure. Placed after it,
    // a failure would leave the limit of 1 in force for the tests that follow.
    pool_set_thread_limit(0);
    ASSERT_TRUE(many && one);
    EXPECT_EQ(*many, *one);
}

TEST(Png, SizeStaysNearOneDefaultLevelStream) {
    for (unsigned seed : {2u, 3u}) {
        RgbaImage img = screen_like(1920, 1080, seed);
        auto png = encode_png(img);
        ASSERT_TRUE(png);
        Parsed parsed;
        ASSERT_TRUE(read_png(*png, parsed));
        // compressBound gives the largest size compress2 may need. compress2 then overwrites the
        // variable with the length it really wrote, so from there on it is a result and no longer
        // a capacity.
        uLongf bound = compressBound(static_cast<uLong>(parsed.filtered.size()));
        std::string single(bound, '\0');
        // Compresses the very bytes the encoder filtered, so the ratio below measures how the data
        // was compressed and not how the filters were chosen.
        ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(single.data()), &bound,
                            reinterpret_cast<const Bytef*>(parsed.filtered.data()), static_cast<uLong>(parsed.filtered.size()),
                            Z_DEFAULT_COMPRESSION),
                  Z_OK);
        // For a single stream of 1,000,000 bytes the encoder's stream must stay under 1,030,000.
        double ratio = double(parsed.zstream.size()) / double(bound);
        EXPECT_LT(ratio, 1.03) << parsed.zstream.size() << " vs " << bound;
        // Adaptive filtering beats storing the rows unfiltered.
        EXPECT_LT(png->size(), img.pixels.size() / 2);
    }
}

TEST(Png, RefusesImagesItCannotEncode) {
    EXPECT_FALSE(encode_png(RgbaImage()));
    RgbaImage bad(4, 4);
    // A 4x4 RGBA image needs 64 bytes. With 10, the dimensions no longer agree with the buffer,
    // and the encoder has to refuse it.
    bad.pixels.resize(10);
    EXPECT_FALSE(encode_png(bad));
    // The image itself is fine; the sink is what fails. Its error text must come back unchanged,
    // so a caller can tell the user the real cause.
    auto sink_fails = encode_png_to(RgbaImage(2, 2), [](std::string_view) -> Status { return fail("disk full"); });
    ASSERT_FALSE(sink_fails);
    EXPECT_EQ(sink_fails.error().text(), "disk full");
}

TEST(Png, DecoderReportsGarbageAndReadsFiles) {
    auto bad = decode_png(std::string_view("definitely not a png"));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().has_context("decode png")) << bad.error().text();
    // Bytes no decoder takes are named as such, not left as a bare code.
    EXPECT_TRUE(bad.error().has_context("the picture's format is not supported")) << bad.error().text();
    fs::path dir = test::fresh_temp_dir("png");
    RgbaImage img = screen_like(33, 17);
    auto png = encode_png(img);
    ASSERT_TRUE(png);
    test::write_text(dir / L"a.png", *png);
    auto back = load_png_file(dir / L"a.png");
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_TRUE(*back == img);
    EXPECT_FALSE(load_png_file(dir / L"missing.png"));
}

namespace {

// The usual adaptive choice, straight from its definition: the filter whose residuals,
// as signed bytes, have the smallest sum of magnitudes; ties to the lower type.
int expected_filter(const RgbaImage& img, std::uint32_t y) {
    // The stride counts pixel bytes only; the filter type byte in the encoded stream comes on top
    // of it.
    const std::size_t n = img.stride();
    std::uint64_t sums[5] = {};
    for (std::size_t i = 0; i < n; ++i) {
        const int x = img.row(y)[i];
        // Predictions come from the original pixels, since those are what a decoder will have
        // restored by the time it needs them.
        const int a = i >= 4 ? img.row(y)[i - 4] : 0, b = y ? img.row(y - 1)[i] : 0;
        const int c = (y && i >= 4) ? img.row(y - 1)[i - 4] : 0;
        const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        const int paeth = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
        // The position in this array is the PNG filter type, so the index of the smallest sum can
        // be compared directly with the byte in the stream.
        const int pred[5] = {0, a, b, (a + b) / 2, paeth};
        for (int f = 0; f < 5; ++f) {
            // Takes the residual modulo 256 and reads it as signed. For x = 10 and a prediction of
            // 20 the residual is 246, which counts as 256 - 246 = 10.
            const int r = (x - pred[f]) & 0xFF;
            sums[f] += r < 128 ? r : 256 - r;
        }
    }
    int best = 0;
    for (int f = 1; f < 5; ++f)
        if (sums[f] < sums[best]) best = f;
    return best;
}

// Rows that favour each filter in turn: flat, horizontal ramps, vertical ramps,
// diagonal ramps and noise, with widths around the 16- and 32-byte blocks.
RgbaImage filter_mix(std::uint32_t w, std::uint32_t h, unsigned seed) {
    RgbaImage img(w, h);
    std::mt19937 rng(seed);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = img.at(x, y);
            for (int k = 0; k < 4; ++k) {
                // Each pattern lasts three rows and the cycle repeats after 18, so a row often has
                // one of its own kind above it, which filters that look upwards need. A height of
                // 40 covers the whole cycle twice.
                switch ((y / 3) % 6) {
                    case 0: p[k] = std::uint8_t(90 + k); break;
                    case 1: p[k] = std::uint8_t(x * (k + 1) * 3); break;
                    case 2: p[k] = std::uint8_t(y * (k + 2) * 5 + (x & 1)); break;
                    case 3: p[k] = std::uint8_t(x * 7 + y * 11 + k * 40); break;
                    // Random numbers are drawn in this pattern and the next one only, one per
                    // byte. Reordering the loops or adding a draw changes all later noise and with
                    // it the fixed CRCs further down.
                    case 4: p[k] = std::uint8_t((x * 3 + y * 2) / 2 + (rng() & 1)); break;
                    default: p[k] = std::uint8_t(rng()); break;
                }
            }
        }
    return img;
}

}  // namespace

TEST(Png, EachRowTakesTheFilterWithTheSmallestResiduals) {
    // Counts over all widths together. The check at the end makes sure the test pictures still
    // exercise all five filters; otherwise a broken one could go unnoticed.
    int used[5] = {};
    // At 4 bytes a pixel, widths 4 and 8 are exactly 16 and 32 bytes, with neighbours just below
    // and above. Width 1 has no left neighbour at all.
    for (std::uint32_t w : {1u, 3u, 4u, 5u, 7u, 8u, 9u, 12u, 33u, 100u}) {
        SCOPED_TRACE(testing::Message() << "width " << w);
        const RgbaImage img = filter_mix(w, 40, w);
        auto png = encode_png(img);
        ASSERT_TRUE(png);
        Parsed parsed;
        ASSERT_TRUE(read_png(*png, parsed));
        ASSERT_TRUE(parsed.image == img);
        for (std::uint32_t y = 0; y < img.height; ++y) {
            // Each row in the stream is one byte longer than the stride. At width 3, row 2 starts
            // at 2 * 13 = 26.
            const int got = static_cast<unsigned char>(parsed.filtered[y * (img.stride() + 1)]);
            ASSERT_EQ(got, expected_filter(img, y)) << "row " << y;
            ++used[got];
        }
    }
    for (int f = 0; f < 5; ++f) EXPECT_GT(used[f], 0) << "filter " << f << " never chosen";
}

TEST(Png, WideAndBaselineFiltersGiveTheSameBytes) {
    if (!png_wide_filters_available()) GTEST_SKIP() << "this processor has no AVX2";
    // A row is 517 * 4 = 2068 bytes, that is 64 blocks of 32 bytes and 20 left over, so the
    // handling of row ends is compared as well.
    const RgbaImage img = filter_mix(517, 300, 4);
    auto wide = encode_png(img);
    png_set_wide_filters(false);
    auto narrow = encode_png(img);
    // Switched back on before the ASSERT can leave the test, so that later tests do not run with
    // the narrow filters by accident.
    png_set_wide_filters(true);
    ASSERT_TRUE(wide && narrow);
    EXPECT_TRUE(*wide == *narrow);
}

TEST(Png, LargePictureSameBytesForOneThreadAndAll) {
    // Many stripes of mixed content, each row too wide for one block.
    RgbaImage img = screen_like(2500, 1400, 12);
    const RgbaImage mix = filter_mix(2500, 200, 13);
    // Overwrites rows 600 to 799 in one copy. This works because both pictures are 2500 wide and
    // keep their rows back to back.
    std::memcpy(img.row(600), mix.pixels.data(), mix.pixels.size());
    auto many = encode_png(img);
    pool_set_thread_limit(1);
    auto one = encode_png(img);
    pool_set_thread_limit(0);
    ASSERT_TRUE(many && one);
    EXPECT_TRUE(*many == *one);
    auto back = decode_png(*many);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_TRUE(*back == img);
}

// Files of the encoder as it was before its chunks moved to kept scratch, byte for byte:
// the size and CRC-32 of each whole file. A larger picture comes before smaller ones and
// again after, so bytes left in the kept scratch cannot leak into a later file.
TEST(Png, FilesStayByteForByteTheSame) {
    struct Case {
        const char* what;
        RgbaImage img;
        std::size_t size;
        std::uint32_t crc;
    };
    // These numbers hold for exact pixels and exact compressed bytes. A change to the two picture
    // generators, the filter choice, the stripe height or the compression can move them even when
    // the files remain valid.
    const Case cases[] = {
        {"1920x1080 screen", screen_like(1920, 1080, 21), 1103611, 0x2508ed9au},
        {"1x1", screen_like(1, 1, 22), 83, 0x1283761cu},
        {"7x1 one row", filter_mix(7, 1, 23), 85, 0x7942eed1u},
        {"4099x1 one long row", filter_mix(4099, 1, 24), 114, 0x2056ddf8u},
        {"3x5", filter_mix(3, 5, 25), 109, 0x8d99d534u},
        {"1000x701 short last stripe", screen_like(1000, 701, 26), 378098, 0x4dbfafefu},
        {"5x30000 two tall stripes", filter_mix(5, 30000, 27), 197975, 0xb4d8b650u},
        {"517x300 filter mix", filter_mix(517, 300, 28), 144339, 0xa00a6fefu},
        {"1920x1080 screen again", screen_like(1920, 1080, 21), 1103611, 0x2508ed9au},
    };
    for (const Case& c : cases) {
        auto png = encode_png(c.img);
        ASSERT_TRUE(png) << c.what;
        const std::uint32_t crc =
            static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(png->data()), static_cast<uInt>(png->size())));
        // Size and CRC are separate EXPECTs, so one run reports both for all the pictures. The CRC
        // is printed in hex, as it is written in the table.
        EXPECT_EQ(png->size(), c.size) << c.what;
        EXPECT_EQ(crc, c.crc) << c.what << std::hex << " crc 0x" << crc;
    }
}

namespace {

// ---- small damaged PNG files, built chunk by chunk ----

struct Chunk {
    std::string type;
    std::string data;
    bool good_crc = true;
};

// The reverse of be32: 300 becomes the bytes 0, 0, 1, 44. The list of characters keeps zero bytes,
// which a C string would end at.
std::string be32_text(std::uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

std::string png_of(const std::vector<Chunk>& chunks) {
    std::string out("\x89PNG\r\n\x1a\n", 8);
    for (const Chunk& c : chunks) {
        // The length field counts the data alone, while the CRC is taken over type and data
        // together.
        out += be32_text(std::uint32_t(c.data.size()));
        const std::string body = c.type + c.data;
        out += body;
        std::uint32_t crc = std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size())));
        // XOR with a nonzero constant gives a value that is sure to differ from the right CRC.
        out += be32_text(c.good_crc ? crc : crc ^ 0x5A5A5A5Au);
    }
    return out;
}

constexpr std::uint32_t kFixtureWidth = 6, kFixtureHeight = 5;

std::string fixture_ihdr() {
    // The length of 5 is given because the literal contains zero bytes and would otherwise be cut
    // after the second one. With two 4-byte sizes this makes the 13 bytes an IHDR must have.
    return be32_text(kFixtureWidth) + be32_text(kFixtureHeight) + std::string("\x08\x06\x00\x00\x00", 5);
}

// The filtered rows (filter 0) of a small RGBA picture, and their zlib stream.
std::string fixture_rows(std::uint32_t rows = kFixtureHeight) {
    std::string raw;
    for (std::uint32_t y = 0; y < rows; ++y) {
        raw += '\0';
        // Values stay within a byte: x reaches 5 * 40 = 200, and y reaches 250 even with the one
        // extra row a case asks for. A row is 1 + 6 * 4 = 25 bytes.
        for (std::uint32_t x = 0; x < kFixtureWidth; ++x) raw += {char(x * 40), char(y * 50), char(90), char(255)};
    }
    return raw;
}

std::string zlib_of(const std::string& raw) {
    uLongf n = compressBound(uLong(raw.size()));
    std::string out(n, '\0');
    // An EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns a string. The length goes in as capacity and comes out as the real
    // size, to which the string is then cut.
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(raw.data()),
                        uLong(raw.size()), 9),
              Z_OK);
    out.resize(n);
    return out;
}

}  // namespace

// The row reader that makes History's cards and the editor's decoder agree on damaged
// files: a card is shown exactly for the files the editor opens. What opens is what WIC
// decides; chunk checksums are not looked at, the zlib stream is read to its end.
TEST(PngDamaged, BothReadersAgree) {
    const std::string ihdr = fixture_ihdr();
    const std::string z = zlib_of(fixture_rows());
    const std::string half1 = z.substr(0, z.size() / 2), half2 = z.substr(z.size() / 2);
    // The last four bytes of a zlib stream are its Adler-32, so this separates the compressed data
    // from its checksum.
    const std::string no_adler = z.substr(0, z.size() - 4), adler = z.substr(z.size() - 4);
    std::string bad_adler = z;
    bad_adler.back() = char(bad_adler.back() ^ 1);
    // Explicit lengths keep the zero bytes; without them the first string would be empty and the
    // second just "a".
    const std::string srgb("\0", 1), text("a\0b", 3);
    // Two cases cut this file short. Its last 12 bytes are the IEND chunk, so dropping 6 halves
    // that chunk, while dropping 20 also takes the data chunk's CRC and the four bytes of the
    // stream's checksum.
    const std::string plain = png_of({{"IHDR", ihdr}, {"IDAT", z}, {"IEND", ""}});
    std::string oversize = png_of({{"IHDR", ihdr}, {"tEXt", "abc"}, {"IDAT", z}, {"IEND", ""}});
    // The signature is 8 bytes and the IHDR chunk 12 + 13 = 25, so the next chunk's length starts
    // at 33. Setting its third byte to 0x40 turns a length of 3 into 16387.
    oversize[8 + 25 + 2] = char(0x40);  // the tEXt's length runs far beyond the file
    // Ends with a 15-byte tEXt chunk and a 12-byte IEND. The case that drops 14 bytes loses IEND
    // and the last two bytes of the tEXt's CRC.
    const std::string after_data = png_of({{"IHDR", ihdr}, {"IDAT", z}, {"tEXt", "abc"}, {"IEND", ""}});
    struct Case {
        const char* name;
        std::string png;
        // One expectation for both readers. If a change makes only one of them stricter or more
        // lenient, the case fails for that reader.
        bool opens;
    };
    // The case of a chunk type's first letter matters here: lower case, as in qcXx, marks a chunk
    // a reader may skip, and upper case, as in QCXX, one it must understand.
    const Case cases[] = {
        {"valid", png_of({{"IHDR", ihdr}, {"sRGB", srgb}, {"IDAT", z}, {"IEND", ""}}), true},
        {"data in two chunks", png_of({{"IHDR", ihdr}, {"IDAT", half1}, {"IDAT", half2}, {"IEND", ""}}), true},
        {"stream checksum in a chunk of its own", png_of({{"IHDR", ihdr}, {"IDAT", no_adler}, {"IDAT", adler}, {"IEND", ""}}), true},
        {"empty data chunk after the data", png_of({{"IHDR", ihdr}, {"IDAT", z}, {"IDAT", ""}, {"IEND", ""}}), true},
        // Checksums of chunks are not looked at, whichever chunk.
        {"bad checksum on an optional chunk", png_of({{"IHDR", ihdr}, {"sRGB", srgb, false}, {"IDAT", z}, {"IEND", ""}}), true},
        {"bad checksum on an unknown optional chunk", png_of({{"IHDR", ihdr}, {"qcXx", "zz", false}, {"IDAT", z}, {"IEND", ""}}), true},
        {"bad checksum on the header", png_of({{"IHDR", ihdr, false}, {"IDAT", z}, {"IEND", ""}}), true},
        {"bad checksum on the data", png_of({{"IHDR", ihdr}, {"IDAT", half1}, {"IDAT", half2, false}, {"IEND", ""}}), true},
        {"bad checksum on the end", png_of({{"IHDR", ihdr}, {"IDAT", z}, {"IEND", "", false}}), true},
        // Nothing after the end of the stream is looked at.
        {"no end chunk", png_of({{"IHDR", ihdr}, {"IDAT", z}}), true},
        {"bytes after the stream's end", png_of({{"IHDR", ihdr}, {"IDAT", z + "junk"}, {"IEND", ""}}), true},
        {"more rows than the picture has", png_of({{"IHDR", ihdr}, {"IDAT", zlib_of(fixture_rows(kFixtureHeight + 1))}, {"IEND", ""}}), true},
        {"bytes after the end chunk", plain + "trailing junk", true},
        {"end chunk cut short", plain.substr(0, plain.size() - 6), true},
        {"optional chunk cut short after the data", after_data.substr(0, after_data.size() - 14), true},
        {"second header after the data", png_of({{"IHDR", ihdr}, {"IDAT", z}, {"IHDR", ihdr}, {"IEND", ""}}), true},
        {"unknown critical chunk after the data", png_of({{"IHDR", ihdr}, {"IDAT", z}, {"QCXX", "zz"}, {"IEND", ""}}), true},
        {"data chunk after another chunk after the data", png_of({{"IHDR", ihdr}, {"IDAT", z}, {"tEXt", text}, {"IDAT", "junk"}, {"IEND", ""}}), true},
        // Refused by both.
        {"image data split by another chunk", png_of({{"IHDR", ihdr}, {"IDAT", half1}, {"tEXt", text}, {"IDAT", half2}, {"IEND", ""}}), false},
        {"stream checksum after another chunk", png_of({{"IHDR", ihdr}, {"IDAT", no_adler}, {"tEXt", text}, {"IDAT", adler}, {"IEND", ""}}), false},
        {"two headers", png_of({{"IHDR", ihdr}, {"IHDR", ihdr}, {"IDAT", z}, {"IEND", ""}}), false},
        {"no stream checksum", png_of({{"IHDR", ihdr}, {"IDAT", no_adler}, {"IEND", ""}}), false},
        {"wrong stream checksum", png_of({{"IHDR", ihdr}, {"IDAT", bad_adler}, {"IEND", ""}}), false},
        {"unknown critical chunk before the data", png_of({{"IHDR", ihdr}, {"QCXX", "zz"}, {"IDAT", z}, {"IEND", ""}}), false},
        {"fewer rows than the picture has", png_of({{"IHDR", ihdr}, {"IDAT", zlib_of(fixture_rows(kFixtureHeight - 1))}, {"IEND", ""}}), false},
        {"no data", png_of({{"IHDR", ihdr}, {"IEND", ""}}), false},
        {"data cut by the end chunk", png_of({{"IHDR", ihdr}, {"IDAT", half1}, {"IEND", ""}, {"IDAT", half2}}), false},
        {"unknown row filter", png_of({{"IHDR", ihdr}, {"IDAT", zlib_of(std::string(1, '\x07') + fixture_rows().substr(1))}, {"IEND", ""}}), false},
        {"cut short in the data", plain.substr(0, plain.size() - 20), false},
        {"optional chunk longer than the file", oversize, false},
        {"header after another chunk", png_of({{"sRGB", srgb}, {"IHDR", ihdr}, {"IDAT", z}, {"IEND", ""}}), false},
        {"header of the wrong length", png_of({{"IHDR", ihdr + "x"}, {"IDAT", z}, {"IEND", ""}}), false},
        {"no pixels", png_of({{"IHDR", be32_text(0) + ihdr.substr(4)}, {"IDAT", z}, {"IEND", ""}}), false},
        {"signature only", std::string("\x89PNG\r\n\x1a\n", 8), false},
        {"empty", std::string(), false},
    };
    // Shared by all the cases on purpose of reuse, so a file is also read with whatever an
    // earlier, possibly refused one left in the buffer.
    std::vector<std::uint8_t> scratch;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto whole = decode_png(std::string_view(c.png));
        std::uint32_t rows_seen = 0;
        PngRowReader reader;
        // Accepts the fixture's size and no other, so a reader that reports wrong dimensions does
        // not get a true answer.
        reader.start = [](std::uint32_t w, std::uint32_t h) { return w == kFixtureWidth && h == kFixtureHeight; };
        reader.row = [&](const std::uint8_t*) { ++rows_seen; };
        auto rows = read_png_rows(std::span(reinterpret_cast<const std::uint8_t*>(c.png.data()), c.png.size()), reader,
                                  scratch);
        EXPECT_EQ(whole.has_value(), c.opens) << (whole ? "" : whole.error().text());
        EXPECT_EQ(rows.has_value(), c.opens) << (rows ? "" : rows.error().text());
        if (rows) {
            EXPECT_TRUE(*rows);  // read row by row, not left to the whole decoder
            // Exactly five, also for the stream that holds a sixth row: surplus rows must not
            // reach the callback.
            EXPECT_EQ(rows_seen, kFixtureHeight);
        }
        if (whole) {
            EXPECT_EQ(whole->height, kFixtureHeight);
        }
    }
}
