// The stripe deflater, read back by zlib's own inflate: runs, noise, skewed codes,
// block seams, empty and tiny stripes, and stripes joined into one stream.
#include "deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

using namespace qc;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Deflates the pieces as consecutive stripes of one raw stream.
Bytes deflate_pieces(const std::vector<Bytes>& pieces) {
    StripeDeflater d;
    Bytes out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::size_t at = out.size();
        out.resize(at + deflate_stripe_bound(pieces[i].size()));
        const std::size_t n = d.compress(pieces[i].data(), pieces[i].size(), i + 1 == pieces.size(), out.data() + at);
        EXPECT_LE(n, deflate_stripe_bound(pieces[i].size()));
        out.resize(at + n);
    }
    return out;
}

// Raw inflate of the whole stream; fails unless it ends exactly at the final block.
testing::AssertionResult inflate_all(const Bytes& stream, std::size_t expected_size, Bytes& out) {
    out.assign(expected_size + 1, 0);
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return testing::AssertionFailure() << "inflateInit2";
    z.next_in = const_cast<Bytef*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int r = inflate(&z, Z_FINISH);
    const std::size_t produced = out.size() - z.avail_out;
    const bool all_in = z.avail_in == 0;
    inflateEnd(&z);
    out.resize(produced);
    if (r != Z_STREAM_END) return testing::AssertionFailure() << "inflate result " << r;
    if (!all_in) return testing::AssertionFailure() << "bytes after the final block";
    return testing::AssertionSuccess();
}

Bytes noise(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& v : b) v = std::uint8_t(rng());
    return b;
}

// Byte values with Fibonacci frequencies: a Huffman code for them is far deeper than
// the 15 bits deflate allows, so the lengths must be limited.
Bytes fibonacci_bytes() {
    Bytes b;
    std::uint64_t f0 = 1, f1 = 1;
    for (int sym = 0; sym < 27; ++sym) {
        for (std::uint64_t k = 0; k < f0; ++k) b.push_back(std::uint8_t(sym * 9 + 1));
        const std::uint64_t next = f0 + f1;
        f0 = f1;
        f1 = next;
    }
    // Spread them out so matches do not swallow the skew.
    std::mt19937 rng(3);
    std::shuffle(b.begin(), b.end(), rng);
    return b;
}

// Screen-like filtered rows: long zero runs, a repeated pattern, some noise.
Bytes screen_rows(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t row = i / 1537;
        if (row % 5 == 1) b[i] = std::uint8_t("text glyphs!"[i % 12]);
        else if (row % 7 == 3) b[i] = std::uint8_t(rng() & 0x0F);
    }
    return b;
}

}  // namespace

TEST(Deflate, EveryKindOfInputInflatesBack) {
    struct Case {
        const char* what;
        Bytes data;
    };
    const Case cases[] = {
        {"empty", {}},
        {"one byte", {42}},
        {"three bytes", {1, 2, 3}},
        {"a run longer than the longest match", Bytes(100000, 0)},
        {"noise (stored blocks)", noise(300000, 1)},
        {"skewed byte counts (limited code lengths)", fibonacci_bytes()},
        {"screen-like rows over several blocks", screen_rows(700000, 2)},
        {"a pattern with a period of 3", [] {
             Bytes b(5000);
             for (std::size_t i = 0; i < b.size(); ++i) b[i] = std::uint8_t(i % 3);
             return b;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes stream = deflate_pieces({c.data});
        Bytes back;
        ASSERT_TRUE(inflate_all(stream, c.data.size(), back));
        EXPECT_TRUE(back == c.data);
    }
    // Noise does not grow by more than the stored blocks' framing.
    EXPECT_LE(deflate_pieces({noise(300000, 1)}).size(), 300000u + 5 * 8 + 8);
}

TEST(Deflate, StripesJoinIntoOneStream) {
    // Each stripe ends on a byte boundary, so compressed apart they still read as one
    // stream; empty stripes in the middle and at the end included.
    const std::vector<Bytes> pieces = {screen_rows(200000, 5), {}, noise(1000, 6), Bytes(70000, 9), fibonacci_bytes(), {}};
    Bytes whole;
    for (const Bytes& p : pieces) whole.insert(whole.end(), p.begin(), p.end());
    Bytes back;
    ASSERT_TRUE(inflate_all(deflate_pieces(pieces), whole.size(), back));
    EXPECT_TRUE(back == whole);
}

TEST(Deflate, SameInputSameBytesWhateverCameBefore) {
    // A deflater reused after other stripes gives the bytes a fresh one gives.
    const Bytes data = screen_rows(150000, 8);
    StripeDeflater used;
    Bytes scratch(deflate_stripe_bound(400000));
    (void)used.compress(noise(400000, 9).data(), 400000, false, scratch.data());
    Bytes a(deflate_stripe_bound(data.size())), b(a.size());
    const std::size_t na = used.compress(data.data(), data.size(), true, a.data());
    StripeDeflater fresh;
    const std::size_t nb = fresh.compress(data.data(), data.size(), true, b.data());
    ASSERT_EQ(na, nb);
    a.resize(na);
    b.resize(nb);
    EXPECT_TRUE(a == b);
}

TEST(Deflate, ScreenRowsCompressAboutAsWellAsZlib) {
    const Bytes data = screen_rows(1 << 20, 11);
    const std::size_t ours = deflate_pieces({data}).size();
    uLongf zsize = compressBound(static_cast<uLong>(data.size()));
    Bytes z(zsize);
    ASSERT_EQ(compress2(z.data(), &zsize, data.data(), static_cast<uLong>(data.size()), 6), Z_OK);
    EXPECT_LT(double(ours), 1.10 * double(zsize)) << ours << " vs zlib " << zsize;
}
