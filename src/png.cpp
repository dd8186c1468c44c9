#include "png.h"

#include "com.h"
#include "pool.h"

#include "deflate.h"

#include <immintrin.h>
#include <wincodec.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace qc {
namespace {

constexpr unsigned char PNG_SIGNATURE[8] = {137, 80, 78, 71, 13, 10, 26, 10};
// Filtered bytes per stripe: enough work per task that the stripe seams cost little.
constexpr std::size_t STRIPE_BYTES = 512 * 1024;
// Signature, IHDR and sRGB before the data; IEND after it.
constexpr std::size_t HEAD_BYTES = 8 + 25 + 13;
constexpr std::size_t END_BYTES = 12;

void put_be32(unsigned char* p, std::uint32_t v) noexcept {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// ---- CRC-32 (PNG chunks) and Adler-32 (the zlib stream), the checksums' own code:
// the platform's zlib runs them at a fraction of this speed.

struct CrcTables {
    std::uint32_t t[8][256];
    CrcTables() {
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[0][n] = c;
        }
        for (std::uint32_t n = 0; n < 256; ++n)
            for (int k = 1; k < 8; ++k) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
    }
};

const CrcTables& crc_tables() {
    static const CrcTables t;
    return t;
}

// Continues a CRC-32 (0 to start) over n more bytes, eight at a time.
std::uint32_t crc32_update(std::uint32_t crc, const std::uint8_t* p, std::size_t n) noexcept {
    const auto& t = crc_tables().t;
    std::uint32_t c = ~crc;
    for (; n >= 8; n -= 8, p += 8) {
        std::uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + 4, 4);
        lo ^= c;
        c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][hi & 0xFF] ^
            t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    }
    while (n--) c = t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
    return ~c;
}

constexpr std::uint32_t ADLER_MOD = 65521;
// Bytes whose sums cannot overflow 32 bits before the modulo.
constexpr std::size_t ADLER_RUN = 5552;

// Continues an Adler-32 (1 to start) over n more bytes, 16 at a time with SSE2.
std::uint32_t adler32_update(std::uint32_t adler, const std::uint8_t* p, std::size_t n) noexcept {
    std::uint64_t a = adler & 0xFFFF, b = adler >> 16;
    const __m128i zero = _mm_setzero_si128();
    const __m128i weights_first = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
    const __m128i weights_last = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
    while (n >= 16) {
        const std::size_t run = std::min(n, ADLER_RUN) & ~std::size_t(15);
        // Over a run of N bytes: a grows by the byte sum; b by N a, plus each byte times
        // the bytes from it to the end: (16 - i) within its block of 16, and 16 for
        // every later block (the sums of the earlier blocks, once per block).
        __m128i sums = zero, earlier = zero, weighted = zero;
        for (std::size_t k = 0; k < run; k += 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
            earlier = _mm_add_epi32(earlier, sums);
            sums = _mm_add_epi32(sums, _mm_sad_epu8(x, zero));
            weighted = _mm_add_epi32(weighted, _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(x, zero), weights_first),
                                                             _mm_madd_epi16(_mm_unpackhi_epi8(x, zero), weights_last)));
        }
        alignas(16) std::uint32_t vs[4], ve[4], vw[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(vs), sums);
        _mm_store_si128(reinterpret_cast<__m128i*>(ve), earlier);
        _mm_store_si128(reinterpret_cast<__m128i*>(vw), weighted);
        b += std::uint64_t(run) * a + 16 * (std::uint64_t(ve[0]) + ve[2]) + std::uint64_t(vw[0]) + vw[1] + vw[2] + vw[3];
        a += std::uint64_t(vs[0]) + vs[2];
        a %= ADLER_MOD;
        b %= ADLER_MOD;
        p += run;
        n -= run;
    }
    for (; n; --n) {
        a += *p++;
        b += a;
    }
    return std::uint32_t(((b % ADLER_MOD) << 16) | (a % ADLER_MOD));
}

// The Adler-32 of two pieces joined, from theirs and the second one's length.
std::uint32_t adler32_join(std::uint32_t first, std::uint32_t second, std::size_t second_len) noexcept {
    const std::uint64_t rem = second_len % ADLER_MOD;
    const std::uint64_t a1 = first & 0xFFFF, b1 = first >> 16, a2 = second & 0xFFFF, b2 = second >> 16;
    const std::uint64_t a = (a1 + a2 + ADLER_MOD - 1) % ADLER_MOD;
    const std::uint64_t b = (b1 + b2 + rem * a1 % ADLER_MOD + ADLER_MOD - rem) % ADLER_MOD;
    return std::uint32_t((b << 16) | a);
}

// ---- Row filters. The usual adaptive choice: the filter whose residuals, read as
// signed bytes, have the smallest sum of magnitudes; ties go to the lower type.

inline std::uint8_t paeth(std::uint8_t a, std::uint8_t b, std::uint8_t c) noexcept {
    int pa = int(b) - int(c), pb = int(a) - int(c);
    int pc = pa + pb;
    pa = pa < 0 ? -pa : pa;
    pb = pb < 0 ? -pb : pb;
    pc = pc < 0 ? -pc : pc;
    return (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
}

inline std::uint32_t magnitude(std::uint8_t v) noexcept { return v < 128 ? v : 256u - v; }

// Bytewise helpers: |x - y|, x <= y (as a mask), and mask ? x : y.
inline __m128i absdiff8(__m128i x, __m128i y) noexcept { return _mm_or_si128(_mm_subs_epu8(x, y), _mm_subs_epu8(y, x)); }
inline __m128i le8(__m128i x, __m128i y) noexcept { return _mm_cmpeq_epi8(_mm_min_epu8(x, y), x); }
inline __m128i select8(__m128i mask, __m128i x, __m128i y) noexcept {
    return _mm_or_si128(_mm_and_si128(mask, x), _mm_andnot_si128(mask, y));
}

// Paeth predictions of 16 bytes in 8-bit lanes. pa = |b - c| and pb = |a - c|;
// pc = |(b - c) + (a - c)| is pa + pb when the two differences have the same sign
// (saturating at 255 keeps it the largest of the three, as it is) and |pa - pb| when
// they differ. A zero difference may count as either sign: both give the same pc.
inline __m128i paeth16(__m128i a, __m128i b, __m128i c) noexcept {
    const __m128i pa = absdiff8(b, c), pb = absdiff8(a, c);
    const __m128i same_sign = _mm_cmpeq_epi8(le8(c, b), le8(c, a));
    const __m128i pc = select8(same_sign, _mm_adds_epu8(pa, pb), absdiff8(pa, pb));
    const __m128i use_a = _mm_and_si128(le8(pa, pb), le8(pa, pc));
    return select8(use_a, a, select8(le8(pb, pc), b, c));
}

// floor((a + b) / 2) per byte.
inline __m128i average16(__m128i a, __m128i b) noexcept {
    return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}

// |v| of 16 signed bytes, summed into the two 64-bit halves.
inline __m128i magnitude_sums(__m128i v) noexcept {
    const __m128i zero = _mm_setzero_si128();
    return _mm_sad_epu8(_mm_min_epu8(v, _mm_sub_epi8(zero, v)), zero);
}

inline std::uint64_t lanes_sum(__m128i v) noexcept {
    alignas(16) std::uint64_t h[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(h), v);
    return h[0] + h[1];
}

// The five filters' residual magnitudes of one block of 16 bytes, added to the sums.
inline void add_block_sums(__m128i x, __m128i a, __m128i b, __m128i c, __m128i s[5]) noexcept {
    s[0] = _mm_add_epi64(s[0], magnitude_sums(x));
    s[1] = _mm_add_epi64(s[1], magnitude_sums(_mm_sub_epi8(x, a)));
    s[2] = _mm_add_epi64(s[2], magnitude_sums(_mm_sub_epi8(x, b)));
    s[3] = _mm_add_epi64(s[3], magnitude_sums(_mm_sub_epi8(x, average16(a, b))));
    s[4] = _mm_add_epi64(s[4], magnitude_sums(_mm_sub_epi8(x, paeth16(a, b, c))));
}

inline __m128i load16(const std::uint8_t* p) noexcept { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Bytes [i0, i1) of a row, i0 >= 16 and the length a multiple of 16: the pixel to the
// left is always inside the row.
void add_sums_sse2(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t i0, std::size_t i1,
                   std::uint64_t sums[5]) noexcept {
    __m128i s[5] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(),
                    _mm_setzero_si128()};
    for (std::size_t i = i0; i < i1; i += 16)
        add_block_sums(load16(cur + i), load16(cur + i - 4), load16(prev + i), load16(prev + i - 4), s);
    for (int f = 0; f < 5; ++f) sums[f] += lanes_sum(s[f]);
}

inline __m128i filter_block(int type, __m128i x, __m128i a, __m128i b, __m128i c) noexcept {
    switch (type) {
        case 1: return _mm_sub_epi8(x, a);
        case 2: return _mm_sub_epi8(x, b);
        case 3: return _mm_sub_epi8(x, average16(a, b));
        case 4: return _mm_sub_epi8(x, paeth16(a, b, c));
        default: return x;
    }
}

void apply_sse2(int type, const std::uint8_t* cur, const std::uint8_t* prev, std::size_t i0, std::size_t i1,
                std::uint8_t* out) noexcept {
    for (std::size_t i = i0; i < i1; i += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                         filter_block(type, load16(cur + i), load16(cur + i - 4), load16(prev + i), load16(prev + i - 4)));
}

// The same 32 bytes at a time, where the processor has AVX2 (chosen at run time).
#define QC_AVX2 __attribute__((target("avx2")))

QC_AVX2 inline __m256i load32b(const std::uint8_t* p) noexcept {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
QC_AVX2 inline __m256i absdiff8(__m256i x, __m256i y) noexcept {
    return _mm256_or_si256(_mm256_subs_epu8(x, y), _mm256_subs_epu8(y, x));
}
QC_AVX2 inline __m256i le8(__m256i x, __m256i y) noexcept { return _mm256_cmpeq_epi8(_mm256_min_epu8(x, y), x); }
QC_AVX2 inline __m256i select8(__m256i mask, __m256i x, __m256i y) noexcept { return _mm256_blendv_epi8(y, x, mask); }
QC_AVX2 inline __m256i paeth32(__m256i a, __m256i b, __m256i c) noexcept {
    const __m256i pa = absdiff8(b, c), pb = absdiff8(a, c);
    const __m256i same_sign = _mm256_cmpeq_epi8(le8(c, b), le8(c, a));
    const __m256i pc = select8(same_sign, _mm256_adds_epu8(pa, pb), absdiff8(pa, pb));
    const __m256i use_a = _mm256_and_si256(le8(pa, pb), le8(pa, pc));
    return select8(use_a, a, select8(le8(pb, pc), b, c));
}
QC_AVX2 inline __m256i average32(__m256i a, __m256i b) noexcept {
    return _mm256_sub_epi8(_mm256_avg_epu8(a, b), _mm256_and_si256(_mm256_xor_si256(a, b), _mm256_set1_epi8(1)));
}
QC_AVX2 inline __m256i magnitude_sums(__m256i v) noexcept {
    const __m256i zero = _mm256_setzero_si256();
    return _mm256_sad_epu8(_mm256_min_epu8(v, _mm256_sub_epi8(zero, v)), zero);
}

QC_AVX2 void add_sums_avx2(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t i0, std::size_t i1,
                           std::uint64_t sums[5]) noexcept {
    __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0, s4 = s0;
    for (std::size_t i = i0; i < i1; i += 32) {
        const __m256i x = load32b(cur + i), a = load32b(cur + i - 4), b = load32b(prev + i), c = load32b(prev + i - 4);
        s0 = _mm256_add_epi64(s0, magnitude_sums(x));
        s1 = _mm256_add_epi64(s1, magnitude_sums(_mm256_sub_epi8(x, a)));
        s2 = _mm256_add_epi64(s2, magnitude_sums(_mm256_sub_epi8(x, b)));
        s3 = _mm256_add_epi64(s3, magnitude_sums(_mm256_sub_epi8(x, average32(a, b))));
        s4 = _mm256_add_epi64(s4, magnitude_sums(_mm256_sub_epi8(x, paeth32(a, b, c))));
    }
    const __m256i all[5] = {s0, s1, s2, s3, s4};
    for (int f = 0; f < 5; ++f)
        sums[f] += lanes_sum(_mm_add_epi64(_mm256_castsi256_si128(all[f]), _mm256_extracti128_si256(all[f], 1)));
}

QC_AVX2 void apply_avx2(int type, const std::uint8_t* cur, const std::uint8_t* prev, std::size_t i0, std::size_t i1,
                        std::uint8_t* out) noexcept {
    for (std::size_t i = i0; i < i1; i += 32) {
        const __m256i x = load32b(cur + i), a = load32b(cur + i - 4), b = load32b(prev + i);
        __m256i r = x;
        switch (type) {
            case 1: r = _mm256_sub_epi8(x, a); break;
            case 2: r = _mm256_sub_epi8(x, b); break;
            case 3: r = _mm256_sub_epi8(x, average32(a, b)); break;
            case 4: r = _mm256_sub_epi8(x, paeth32(a, b, load32b(prev + i - 4))); break;
            default: break;
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), r);
    }
}

std::atomic<bool> WIDE_FILTERS{png_wide_filters_available()};
std::atomic<std::uint64_t> ENCODES{0};

// A row splits into its first 16 bytes (whose left neighbours are outside the row and
// count as zero), the middle in wide blocks, then 16-byte blocks, then single bytes.
struct RowSplit {
    std::size_t wide_end, narrow_end;
    RowSplit(std::size_t n, bool wide) noexcept {
        const std::size_t start = n >= 16 ? 16 : 0;
        wide_end = start + (wide && n > start ? (n - start) / 32 * 32 : 0);
        narrow_end = n >= 16 ? wide_end + (n - wide_end) / 16 * 16 : 0;
    }
};

// The filter type for the row `cur` over `prev` (n bytes each, 4 bytes per pixel).
int choose_filter(const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n) noexcept {
    std::uint64_t sums[5] = {};
    const bool wide = WIDE_FILTERS.load(std::memory_order_relaxed);
    const RowSplit split(n, wide);
    if (n >= 16) {
        __m128i s[5] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(),
                        _mm_setzero_si128()};
        const __m128i x = load16(cur), b = load16(prev);
        add_block_sums(x, _mm_slli_si128(x, 4), b, _mm_slli_si128(b, 4), s);
        for (int f = 0; f < 5; ++f) sums[f] = lanes_sum(s[f]);
        if (wide) add_sums_avx2(cur, prev, 16, split.wide_end, sums);
        add_sums_sse2(cur, prev, split.wide_end, split.narrow_end, sums);
    }
    for (std::size_t i = split.narrow_end; i < n; ++i) {
        const std::uint8_t x = cur[i], b = prev[i];
        const std::uint8_t a = i >= 4 ? cur[i - 4] : 0, c = i >= 4 ? prev[i - 4] : 0;
        sums[0] += magnitude(x);
        sums[1] += magnitude(std::uint8_t(x - a));
        sums[2] += magnitude(std::uint8_t(x - b));
        sums[3] += magnitude(std::uint8_t(x - ((unsigned(a) + b) >> 1)));
        sums[4] += magnitude(std::uint8_t(x - paeth(a, b, c)));
    }
    int best = 0;
    for (int f = 1; f < 5; ++f)
        if (sums[f] < sums[best]) best = f;
    return best;
}

// Writes the filter type byte and the row filtered with it.
void apply_filter(int type, const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n, std::uint8_t* out) noexcept {
    out[0] = std::uint8_t(type);
    ++out;
    if (type == 0) {
        std::memcpy(out, cur, n);
        return;
    }
    const bool wide = WIDE_FILTERS.load(std::memory_order_relaxed);
    const RowSplit split(n, wide);
    if (n >= 16) {
        const __m128i x = load16(cur), b = load16(prev);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), filter_block(type, x, _mm_slli_si128(x, 4), b, _mm_slli_si128(b, 4)));
        if (wide) apply_avx2(type, cur, prev, 16, split.wide_end, out);
        apply_sse2(type, cur, prev, split.wide_end, split.narrow_end, out);
    }
    for (std::size_t i = split.narrow_end; i < n; ++i) {
        const std::uint8_t x = cur[i], b = prev[i];
        const std::uint8_t a = i >= 4 ? cur[i - 4] : 0, c = i >= 4 ? prev[i - 4] : 0;
        std::uint8_t pred = 0;
        switch (type) {
            case 1: pred = a; break;
            case 2: pred = b; break;
            case 3: pred = std::uint8_t((unsigned(a) + b) >> 1); break;
            default: pred = paeth(a, b, c); break;
        }
        out[i] = std::uint8_t(x - pred);
    }
}

// What one stripe task leaves for the assembly.
struct StripeResult {
    std::size_t length = 0;    // chunk data bytes written (zlib header and deflate data)
    std::size_t filtered = 0;  // filtered bytes it covers
    std::uint32_t adler = 1;
    std::uint32_t crc = 0;     // of the chunk type and data
};

// The filtered rows and the deflater of one stripe task, kept from stripe to stripe and
// from encoding to encoding.
struct StripeScratch {
    std::unique_ptr<std::uint8_t[]> rows;
    std::size_t capacity = 0;
    std::vector<std::uint8_t> zero_row;
    StripeDeflater deflater;

    std::uint8_t* rows_for(std::size_t n) {
        if (n > capacity) {
            rows.reset();
            rows.reset(new std::uint8_t[n]);  // not cleared: every byte is written before it is read
            capacity = n;
        }
        return rows.get();
    }
    const std::uint8_t* zeros(std::size_t n) {
        if (zero_row.size() < n) zero_row.assign(n, 0);
        return zero_row.data();
    }
};

ScratchShelf<StripeScratch>& scratch_shelf() {
    static auto* shelf = new ScratchShelf<StripeScratch>();  // lives as long as the process
    return *shelf;
}

// One encoding's chunks, each whole (length, type, data, CRC) in room for its worst
// case, kept from encoding to encoding: memory written once is cheap to write again,
// and only the bytes a chunk really uses are ever touched.
struct ChunkScratch {
    struct Room {
        std::unique_ptr<std::uint8_t[]> bytes;
        std::size_t capacity = 0;
    };
    std::vector<Room> chunks;

    std::uint8_t* chunk(std::size_t s, std::size_t n) {
        Room& r = chunks[s];
        if (n > r.capacity) {
            r.bytes.reset();
            r.bytes.reset(new std::uint8_t[n]);  // not cleared: only written bytes are read
            r.capacity = n;
        }
        return r.bytes.get();
    }
    // Room for a very tall picture is given back rather than kept by an idle process.
    void release_if_large() noexcept {
        std::size_t held = 0;
        for (const Room& r : chunks) held += r.capacity;
        if (held > (std::size_t(128) << 20)) std::vector<Room>().swap(chunks);
    }
};

ScratchShelf<ChunkScratch>& chunk_shelf() {
    static auto* shelf = new ScratchShelf<ChunkScratch>();  // lives as long as the process
    return *shelf;
}

}  // namespace

bool png_wide_filters_available() noexcept {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}

void png_set_wide_filters(bool on) noexcept { WIDE_FILTERS.store(on && png_wide_filters_available()); }

std::uint32_t png_stripe_rows(std::uint32_t width, std::uint32_t height) noexcept {
    std::size_t row = std::size_t(width) * 4 + 1;
    std::size_t rows = std::max<std::size_t>(1, (STRIPE_BYTES + row - 1) / row);
    return static_cast<std::uint32_t>(std::min<std::size_t>(rows, std::max<std::uint32_t>(height, 1)));
}

std::uint64_t png_encode_count() noexcept { return ENCODES.load(); }

Result<std::string> encode_png(const RgbaImage& image) {
    ENCODES.fetch_add(1);
    if (image.empty()) return fail("cannot encode an empty image");
    if (image.width > 0x7FFFFFFFu || image.height > 0x7FFFFFFFu) return fail("image too large for png");
    if (image.pixels.size() != image.stride() * image.height) return fail("image pixel buffer does not match its size");

    const std::size_t row_in = image.stride();
    const std::size_t row_out = row_in + 1;
    const std::uint32_t stripe_rows = png_stripe_rows(image.width, image.height);
    const std::size_t stripe_count = (image.height + stripe_rows - 1) / stripe_rows;
    // The deflater counts positions in 32 bits.
    if (std::size_t(stripe_rows) * row_out > 0x7FFFFFFFu) return fail("image too large for png");

    std::vector<StripeResult> stripes(stripe_count);
    for (std::size_t s = 0; s < stripe_count; ++s) {
        const std::uint32_t y0 = static_cast<std::uint32_t>(s * stripe_rows);
        const std::uint32_t y1 = std::min<std::uint32_t>(image.height, y0 + stripe_rows);
        stripes[s].filtered = row_out * (y1 - y0);
    }

    // Each stripe deflates into a chunk of its own, kept between encodings; the file is
    // then allocated at its exact size once and the chunks are copied into it on the pool.
    const auto held_chunks = chunk_shelf().take();
    ChunkScratch& chunks = *held_chunks;
    std::string out;
    try {
        if (chunks.chunks.size() < stripe_count) chunks.chunks.resize(stripe_count);
        parallel_for(stripe_count, [&](std::size_t s) {
            const auto held = scratch_shelf().take();
            StripeScratch& scratch = *held;
            StripeResult& st = stripes[s];
            const std::uint32_t y0 = static_cast<std::uint32_t>(s * stripe_rows);
            const std::uint32_t y1 = std::min<std::uint32_t>(image.height, y0 + stripe_rows);
            std::uint8_t* data = scratch.rows_for(st.filtered);
            const std::uint8_t* zeros = scratch.zeros(row_in);
            // Each row's checksum is taken while the row is still in the nearest cache.
            std::uint32_t adler = 1;
            for (std::uint32_t y = y0; y < y1; ++y) {
                const std::uint8_t* cur = image.row(y);
                const std::uint8_t* prev = y ? image.row(y - 1) : zeros;
                std::uint8_t* out_row = data + row_out * (y - y0);
                apply_filter(choose_filter(cur, prev, row_in), cur, prev, row_in, out_row);
                adler = adler32_update(adler, out_row, row_out);
            }
            st.adler = adler;
            // Chunk length and type, the zlib header on the first, the Adler-32 on the last, the CRC.
            std::uint8_t* chunk = chunks.chunk(s, 8 + 2 + deflate_stripe_bound(st.filtered) + 4 + 4);
            std::uint8_t* payload = chunk + 8;
            std::size_t n = 0;
            if (s == 0) {
                payload[0] = 0x78;  // deflate, 32 KiB window
                payload[1] = 0x9C;  // default level; the header's checksum bits
                n = 2;
            }
            n += scratch.deflater.compress(data, st.filtered, s + 1 == stripe_count, payload + n);
            st.length = n;
            std::memcpy(chunk + 4, "IDAT", 4);
            st.crc = crc32_update(0, chunk + 4, 4 + n);
        });

        // The stream ends with the Adler-32 of all filtered bytes, joined from the stripes'.
        std::uint32_t adler = 1;
        for (const StripeResult& st : stripes) adler = adler32_join(adler, st.adler, st.filtered);
        StripeResult& last = stripes.back();
        std::uint8_t* last_chunk = chunks.chunks[stripe_count - 1].bytes.get();
        put_be32(last_chunk + 8 + last.length, adler);
        last.crc = crc32_update(last.crc, last_chunk + 8 + last.length, 4);
        last.length += 4;

        std::vector<std::size_t> offsets(stripe_count);
        std::size_t total = HEAD_BYTES;
        for (std::size_t s = 0; s < stripe_count; ++s) {
            offsets[s] = total;
            std::uint8_t* chunk = chunks.chunks[s].bytes.get();
            put_be32(chunk, static_cast<std::uint32_t>(stripes[s].length));
            put_be32(chunk + 8 + stripes[s].length, stripes[s].crc);
            total += 12 + stripes[s].length;
        }
        total += END_BYTES;

        out.resize_and_overwrite(total, [&](char* buffer, std::size_t) -> std::size_t {
            auto* buf = reinterpret_cast<std::uint8_t*>(buffer);
            std::uint8_t* w = buf;
            std::memcpy(w, PNG_SIGNATURE, 8);
            w += 8;
            auto small_chunk = [&](const char* type, const std::uint8_t* data, std::uint32_t len) {
                put_be32(w, len);
                std::memcpy(w + 4, type, 4);
                if (len) std::memcpy(w + 8, data, len);
                put_be32(w + 8 + len, crc32_update(0, w + 4, 4 + len));
                w += 12 + len;
            };
            std::uint8_t ihdr[13];
            put_be32(ihdr, image.width);
            put_be32(ihdr + 4, image.height);
            ihdr[8] = 8;   // bits per channel
            ihdr[9] = 6;   // RGBA
            ihdr[10] = 0;  // deflate
            ihdr[11] = 0;  // adaptive filtering
            ihdr[12] = 0;  // not interlaced
            small_chunk("IHDR", ihdr, 13);
            const std::uint8_t intent = 0;  // perceptual
            small_chunk("sRGB", &intent, 1);
            // The file's memory is new: its first writes are spread over the pool.
            parallel_for(stripe_count, [&](std::size_t s) {
                std::memcpy(buf + offsets[s], chunks.chunks[s].bytes.get(), 12 + stripes[s].length);
            });
            w = buf + total - END_BYTES;
            small_chunk("IEND", nullptr, 0);
            return total;
        });
    } catch (const std::bad_alloc&) {
        std::vector<ChunkScratch::Room>().swap(chunks.chunks);
        return fail("out of memory while encoding png");
    }
    chunks.release_if_large();
    return out;
}

Status encode_png_to(const RgbaImage& image, const PngSink& sink) {
    std::string bytes = QC_TRY(encode_png(image));
    return sink(bytes);
}

Result<RgbaImage> decode_png(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > 0xFFFFFFFFu) return fail("png too large to decode");
    ComScope com;
    ComPtr<IWICImagingFactory> factory;
    QC_HR(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                           factory.put_void()),
          "create imaging factory");
    ComPtr<IWICStream> stream;
    QC_HR(factory->CreateStream(stream.put()), "create decode stream");
    QC_HR(stream->InitializeFromMemory(const_cast<BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size())),
          "create decode stream");
    ComPtr<IWICBitmapDecoder> decoder;
    HRESULT opened = factory->CreateDecoderFromStream(stream.get(), nullptr, WICDecodeMetadataCacheOnDemand, decoder.put());
    // No decoder for these bytes: say so, rather than leave the reader a bare code.
    if (opened == WINCODEC_ERR_COMPONENTNOTFOUND || opened == WINCODEC_ERR_UNKNOWNIMAGEFORMAT)
        return fail(hresult_error(opened, "the picture's format is not supported").context("decode png"));
    QC_HR(opened, "decode png");
    ComPtr<IWICBitmapFrameDecode> frame;
    QC_HR(decoder->GetFrame(0, frame.put()), "decode png frame");
    UINT w = 0, h = 0;
    QC_HR(frame->GetSize(&w, &h), "read png size");
    if (w == 0 || h == 0) return fail("png has no pixels");
    // Straight RGBA when the converter offers it, else BGRA with the channels swapped.
    bool swap = false;
    ComPtr<IWICFormatConverter> conv;
    QC_HR(factory->CreateFormatConverter(conv.put()), "create format converter");
    HRESULT hr = conv->Initialize(frame.get(), GUID_WICPixelFormat32bppRGBA, WICBitmapDitherTypeNone, nullptr, 0.0,
                                  WICBitmapPaletteTypeCustom);
    if (FAILED(hr)) {
        QC_HR(factory->CreateFormatConverter(conv.put()), "create format converter");
        QC_HR(conv->Initialize(frame.get(), GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr, 0.0,
                               WICBitmapPaletteTypeCustom),
              "convert png pixels");
        swap = true;
    }
    if (std::uint64_t(w) * h * 4 > 0xFFFFFFFFu) return fail("png too large to decode");
    RgbaImage img(w, h);
    QC_HR(conv->CopyPixels(nullptr, w * 4, static_cast<UINT>(img.pixels.size()), img.pixels.data()), "read png pixels");
    if (swap)
        for (std::size_t i = 0; i < img.pixels.size(); i += 4) std::swap(img.pixels[i], img.pixels[i + 2]);
    return img;
}

namespace {

std::uint32_t read_be32(const std::uint8_t* p) noexcept {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// Undoes the filter of one row in place; `prev` is the previous unfiltered row (zeros above the first).
bool unfilter_row(std::uint8_t filter, std::uint8_t* row, const std::uint8_t* prev, std::size_t n, std::size_t bpp) {
    switch (filter) {
        case 0: return true;
        case 1:
            for (std::size_t i = bpp; i < n; ++i) row[i] = std::uint8_t(row[i] + row[i - bpp]);
            return true;
        case 2:
            for (std::size_t i = 0; i < n; ++i) row[i] = std::uint8_t(row[i] + prev[i]);
            return true;
        case 3:
            for (std::size_t i = 0; i < n; ++i)
                row[i] = std::uint8_t(row[i] + ((i >= bpp ? row[i - bpp] : 0) + prev[i]) / 2);
            return true;
        case 4:
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint8_t left = i >= bpp ? row[i - bpp] : 0, up_left = i >= bpp ? prev[i - bpp] : 0;
                row[i] = std::uint8_t(row[i] + paeth(left, prev[i], up_left));
            }
            return true;
        default: return false;
    }
}

struct Inflater {
    z_stream z{};
    bool live = false;
    Inflater() { live = inflateInit(&z) == Z_OK; }
    ~Inflater() {
        if (live) inflateEnd(&z);
    }
};

}  // namespace

Result<bool> read_png_rows(std::span<const std::uint8_t> bytes, const PngRowReader& reader,
                           std::vector<std::uint8_t>& row_bytes) {
    if (bytes.size() < 8 + 25 || !std::equal(PNG_SIGNATURE, PNG_SIGNATURE + 8, bytes.data())) return fail("decode png: not a png file");
    const std::uint8_t* ihdr = bytes.data() + 8;
    if (read_be32(ihdr) != 13 || std::memcmp(ihdr + 4, "IHDR", 4) != 0) return fail("decode png: no header");
    const std::uint32_t w = read_be32(ihdr + 8), h = read_be32(ihdr + 12);
    const std::uint8_t depth = ihdr[16], colour = ihdr[17], interlace = ihdr[20];
    if (w == 0 || h == 0) return fail("png has no pixels");
    std::size_t channels = 0;
    switch (colour) {
        case 0: channels = 1; break;
        case 2: channels = 3; break;
        case 4: channels = 2; break;
        case 6: channels = 4; break;
        default: return false;
    }
    if (depth != 8 || interlace != 0 || ihdr[18] != 0 || ihdr[19] != 0) return false;
    // A transparency key changes pixels this reader does not look at: the full decoder reads those.
    for (std::size_t at = 8; at + 12 <= bytes.size();) {
        const std::uint32_t len = read_be32(bytes.data() + at);
        if (std::memcmp(bytes.data() + at + 4, "tRNS", 4) == 0) return false;
        if (std::memcmp(bytes.data() + at + 4, "IDAT", 4) == 0 || len > bytes.size() - at - 12) break;
        at += 12 + std::size_t(len);
    }
    if (!reader.start(w, h)) return true;

    const std::size_t stride = std::size_t(w) * channels;
    // Two filtered rows (each with its filter byte), one RGBA row, and room for what the
    // stream holds after the last row, which is inflated only to reach the stream's end.
    constexpr std::size_t kSpill = 32 * 1024;
    row_bytes.resize(2 * (stride + 1) + std::size_t(w) * 4 + kSpill);
    std::uint8_t* cur = row_bytes.data();
    std::uint8_t* prev = cur + stride + 1;
    std::uint8_t* rgba = prev + stride + 1;
    std::uint8_t* spill = rgba + std::size_t(w) * 4;
    std::fill(prev, prev + stride + 1, std::uint8_t(0));
    Inflater inf;
    if (!inf.live) return fail("decode png: inflate init");
    // The rules the editor's decoder (WIC) applies, so that a file gets a card exactly when
    // the editor can open it: chunk checksums are not looked at; the image data is one run
    // of IDAT chunks holding one zlib stream, read to its end (its own checksum included);
    // before that end no second header and no unknown critical chunk may come; whatever
    // follows the end is not looked at.
    std::uint32_t y = 0;
    std::size_t filled = 0;
    bool in_data = false, data_broken_off = false, stream_ended = false;
    for (std::size_t at = 8 + 25; !stream_ended;) {
        if (at == bytes.size()) return fail("decode png: image data ends early");
        if (bytes.size() - at < 12) return fail("decode png: truncated chunk");
        const std::uint32_t len = read_be32(bytes.data() + at);
        if (len > bytes.size() - at - 12) return fail("decode png: truncated chunk");
        const std::uint8_t* type = bytes.data() + at + 4;
        const std::uint8_t* data = type + 4;
        at += 12 + std::size_t(len);
        if (std::memcmp(type, "IDAT", 4) != 0) {
            if (std::memcmp(type, "IEND", 4) == 0) return fail("decode png: image data ends early");
            if (std::memcmp(type, "IHDR", 4) == 0) return fail("decode png: second header");
            // An upper-case first letter marks a chunk a reader must understand.
            const bool critical = type[0] >= 'A' && type[0] <= 'Z';
            if (critical && std::memcmp(type, "PLTE", 4) != 0) return fail("decode png: unknown critical chunk");
            data_broken_off = in_data;
            continue;
        }
        if (data_broken_off) return fail("decode png: image data split by another chunk");
        in_data = true;
        inf.z.next_in = const_cast<Bytef*>(data);
        inf.z.avail_in = len;
        while (inf.z.avail_in > 0) {
            const bool rows_left = y < h;
            inf.z.next_out = rows_left ? cur + filled : spill;
            inf.z.avail_out = uInt(rows_left ? stride + 1 - filled : kSpill);
            const int rc = inflate(&inf.z, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return fail("decode png: corrupt image data");
            if (rows_left) {
                filled = stride + 1 - inf.z.avail_out;
                if (filled == stride + 1) {
                    if (!unfilter_row(cur[0], cur + 1, prev + 1, stride, channels)) return fail("decode png: bad row filter");
                    const std::uint8_t* px = cur + 1;
                    for (std::uint32_t x = 0; x < w; ++x, px += channels) {
                        std::uint8_t* o = rgba + std::size_t(x) * 4;
                        switch (channels) {
                            case 1: o[0] = o[1] = o[2] = px[0], o[3] = 255; break;
                            case 2: o[0] = o[1] = o[2] = px[0], o[3] = px[1]; break;
                            case 3: o[0] = px[0], o[1] = px[1], o[2] = px[2], o[3] = 255; break;
                            default: std::memcpy(o, px, 4); break;
                        }
                    }
                    reader.row(rgba);
                    std::swap(cur, prev);
                    filled = 0;
                    ++y;
                }
            }
            if (rc == Z_STREAM_END) {
                stream_ended = true;
                break;
            }
            if (rc == Z_BUF_ERROR && inf.z.avail_in > 0) return fail("decode png: corrupt image data");
        }
    }
    if (y < h) return fail("decode png: image data ends early");
    return true;
}

Result<RgbaImage> decode_png(std::string_view bytes) {
    return decode_png(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<RgbaImage> load_png_file(const fs::path& path) {
    auto bytes = with_context(read_file(path), "read png file");
    if (!bytes) return fail(std::move(bytes.error()));
    return decode_png(std::string_view(*bytes));
}

}  // namespace qc
