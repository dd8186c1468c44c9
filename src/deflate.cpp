#include "deflate.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <emmintrin.h>

namespace qc {
namespace {

constexpr std::size_t WINDOW = 32768;
// Chains stop before a full window back: the slot of a position exactly one window
// back is the one the current position has just taken.
constexpr std::uint32_t MAX_DIST = 32767;
constexpr std::uint32_t MIN_MATCH = 4;
constexpr std::uint32_t MAX_MATCH = 258;
constexpr int HASH_BITS = 16;
constexpr std::size_t HASH_SIZE = std::size_t(1) << HASH_BITS;
// Input bytes per block: each block gets Huffman tables fitted to its own bytes.
constexpr std::size_t BLOCK_BYTES = 128 * 1024;

// Match search effort, chosen by measuring screenshots against zlib's level 6.
constexpr int PROBES = 8;                  // hash chain candidates tried per position
constexpr std::uint32_t NICE_LENGTH = 128;  // a match this long ends the search
constexpr std::uint32_t INSERT_ALL = 16;    // matches up to this long hash every position
constexpr int SKIP_SHIFT = 4;               // after 2^k misses in a row, step faster
// Matches shorter than this are weighed against their literals; the match must win by
// this many bits, which keeps chance repeats in noisy pictures out.
constexpr std::uint32_t COST_CHECK = 16;
constexpr std::uint32_t COST_MARGIN = 4;
// A run of the previous byte at least this long is taken as it is, without a search:
// one byte back is the cheapest distance to code, and on screenshots it compresses
// better than the longer matches a search finds now and then.
constexpr std::uint32_t RUN_TAKE = MIN_MATCH;

constexpr int LIT_CODES = 286;
// Literal and length codes of at most 14 bits (deflate allows 15): four literals then
// fit beside the 7 bits a flush may leave. It costs nothing measurable.
constexpr int LITERAL_CODE_LIMIT = 14;
constexpr int DIST_CODES = 30;
constexpr int LEN_CODES = 19;

constexpr std::uint8_t LEN_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint16_t LEN_BASE[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                        31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t DIST_EXTRA[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr std::uint16_t DIST_BASE[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                         193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t CODE_LENGTH_ORDER[LEN_CODES] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

struct StaticTables {
    std::uint8_t len_sym[MAX_MATCH + 1]{};  // match length -> length code index (0..28)
    std::uint8_t dist_low[512]{};           // distance - 1 < 512 -> distance code
    std::uint8_t dist_high[256]{};          // (distance - 1) >> 7 -> distance code
    constexpr StaticTables() {
        for (int code = 0; code < 29; ++code) {
            const int first = LEN_BASE[code], count = 1 << LEN_EXTRA[code];
            for (int l = first; l < first + count && l <= int(MAX_MATCH); ++l) len_sym[l] = std::uint8_t(code);
        }
        len_sym[MAX_MATCH] = 28;  // 258 has a code of its own
        for (int code = 0; code < 30; ++code) {
            const int first = DIST_BASE[code], count = 1 << DIST_EXTRA[code];
            for (int d = first; d < first + count; ++d) {
                if (d - 1 < 512) dist_low[d - 1] = std::uint8_t(code);
                if (d > 256) dist_high[(d - 1) >> 7] = std::uint8_t(code);
            }
        }
    }
    [[nodiscard]] int dist_sym(std::uint32_t d) const noexcept { return d <= 512 ? dist_low[d - 1] : dist_high[(d - 1) >> 7]; }
};

constexpr StaticTables TABLES{};
constexpr const StaticTables& tables() { return TABLES; }

inline std::uint32_t load32(const std::uint8_t* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline std::uint64_t load64(const std::uint8_t* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline int bit_width(std::uint32_t v) noexcept { return v ? 32 - __builtin_clz(v) : 0; }
inline std::uint32_t hash4(std::uint32_t v) noexcept { return (v * 0x9E3779B1u) >> (32 - HASH_BITS); }

// Length of the common prefix of a and b, at most `limit` bytes.
inline std::uint32_t match_length(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t limit) noexcept {
    std::uint32_t n = 0;
    while (n + 16 <= limit) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + n));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + n));
        const unsigned differ = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y))) ^ 0xFFFFu;
        if (differ) return n + std::uint32_t(__builtin_ctz(differ));
        n += 16;
    }
    while (n + 8 <= limit) {
        const std::uint64_t x = load64(a + n) ^ load64(b + n);
        if (x) return n + std::uint32_t(__builtin_ctzll(x) >> 3);
        n += 8;
    }
    while (n < limit && a[n] == b[n]) ++n;
    return n;
}

// How many of the first `limit` bytes at p equal v.
inline std::uint32_t run_length(const std::uint8_t* p, std::uint8_t v, std::uint32_t limit) noexcept {
    const __m128i vv = _mm_set1_epi8(char(v));
    std::uint32_t n = 0;
    while (n + 16 <= limit) {
        const unsigned differ =
            unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n)), vv))) ^ 0xFFFFu;
        if (differ) return n + std::uint32_t(__builtin_ctz(differ));
        n += 16;
    }
    while (n < limit && p[n] == v) ++n;
    return n;
}

// LSB-first bit output into a buffer with 8 bytes of slack. add() gathers up to 56
// bits between flush() calls, which write eight bytes and keep the last partial byte.
class BitWriter {
public:
    explicit BitWriter(std::uint8_t* out) : out_(out), start_(out) {}
    inline void add(std::uint64_t value, unsigned count) noexcept {
        bits_ |= value << fill_;
        fill_ += count;
    }
    inline void flush() noexcept {
        std::memcpy(out_, &bits_, 8);
        out_ += fill_ >> 3;
        bits_ >>= fill_ & ~7u;  // fill_ < 64 here: add() callers stay within 56 bits
        fill_ &= 7;
    }
    // At most 32 bits.
    inline void put(std::uint32_t value, unsigned count) noexcept {
        add(value, count);
        flush();
    }
    void align() noexcept {
        flush();
        while (fill_ > 0) {
            *out_++ = std::uint8_t(bits_);
            bits_ >>= 8;
            fill_ = fill_ > 8 ? fill_ - 8 : 0;
        }
        bits_ = 0;
    }
    void put_bytes(const std::uint8_t* p, std::size_t n) noexcept {  // after align()
        std::memcpy(out_, p, n);
        out_ += n;
    }
    [[nodiscard]] std::size_t written() const noexcept { return std::size_t(out_ - start_); }

private:
    std::uint8_t* out_;
    std::uint8_t* start_;
    std::uint64_t bits_ = 0;
    unsigned fill_ = 0;
};

struct ReversedBytes {
    std::uint8_t v[256]{};
    constexpr ReversedBytes() {
        for (int i = 0; i < 256; ++i)
            for (int b = 0; b < 8; ++b)
                if (i & (1 << b)) v[i] |= std::uint8_t(0x80 >> b);
    }
};
constexpr ReversedBytes REVERSED{};

// The low `len` bits of code (len <= 16) in reverse order.
inline std::uint32_t reverse_bits(std::uint32_t code, int len) noexcept {
    const std::uint32_t r = (std::uint32_t(REVERSED.v[code & 0xFF]) << 8) | REVERSED.v[(code >> 8) & 0xFF];
    return r >> (16 - len);
}

// Code lengths of at most `limit` bits for the n symbol frequencies: a Huffman code,
// with the deepest leaves lifted (and the Kraft sum restored) when it is too deep.
// At least two symbols get a code, which every inflater accepts.
void build_lengths(const std::uint32_t* freq, int n, int limit, std::uint8_t* lens) {
    std::fill_n(lens, n, 0);
    struct Sym {
        std::uint32_t freq;
        std::uint16_t sym;
    };
    std::array<Sym, LIT_CODES> syms;
    int used = 0;
    for (int i = 0; i < n; ++i)
        if (freq[i]) syms[used++] = {freq[i], std::uint16_t(i)};
    for (int i = 0; used < 2 && i < n; ++i)
        if (!freq[i]) syms[used++] = {0, std::uint16_t(i)};
    if (used < 2) return;  // n < 2 never happens here
    // Ascending frequency, ties by symbol, so the code never depends on anything else.
    std::sort(syms.begin(), syms.begin() + used,
              [](const Sym& a, const Sym& b) { return a.freq != b.freq ? a.freq < b.freq : a.sym < b.sym; });

    // In-place Huffman code lengths over the sorted weights (Moffat and Katajainen).
    std::array<std::uint32_t, LIT_CODES> a;
    for (int i = 0; i < used; ++i) a[i] = syms[i].freq;
    const int m = used;
    a[0] += a[1];
    int root = 0, leaf = 2;
    for (int next = 1; next < m - 1; ++next) {
        if (leaf >= m || a[root] < a[leaf]) {
            a[next] = a[root];
            a[root++] = std::uint32_t(next);
        } else {
            a[next] = a[leaf++];
        }
        if (leaf >= m || (root < next && a[root] < a[leaf])) {
            a[next] += a[root];
            a[root++] = std::uint32_t(next);
        } else {
            a[next] += a[leaf++];
        }
    }
    a[m - 2] = 0;
    for (int next = m - 3; next >= 0; --next) a[next] = a[a[next]] + 1;
    int avail = 1, used_nodes = 0, depth = 0;
    root = m - 2;
    int next = m - 1;
    while (avail > 0) {
        while (root >= 0 && int(a[root]) == depth) {
            ++used_nodes;
            --root;
        }
        while (avail > used_nodes) {
            a[next--] = std::uint32_t(depth);
            --avail;
        }
        avail = 2 * used_nodes;
        ++depth;
        used_nodes = 0;
    }
    // a[i] is now the length of the i-th least frequent symbol (non-increasing in i... ascending freq
    // means a[0] is the longest).

    // Count codes per length, fold lengths past the limit, restore the Kraft sum.
    std::array<int, 64> count{};
    for (int i = 0; i < m; ++i) ++count[std::min<int>(int(a[i]), 63)];
    int longest = 0;
    for (int l = 63; l > 0; --l)
        if (count[l]) {
            longest = l;
            break;
        }
    if (longest > limit) {
        for (int l = limit + 1; l <= longest; ++l) {
            count[limit] += count[l];
            count[l] = 0;
        }
        std::uint64_t total = 0;
        for (int l = limit; l > 0; --l) total += std::uint64_t(count[l]) << (limit - l);
        while (total > (std::uint64_t(1) << limit)) {
            --count[limit];
            for (int l = limit - 1; l > 0; --l)
                if (count[l]) {
                    --count[l];
                    count[l + 1] += 2;
                    break;
                }
            --total;
        }
    }
    // Longest codes to the least frequent symbols.
    int i = 0;
    for (int l = limit > longest ? longest : limit; l > 0; --l)
        for (int k = 0; k < count[l]; ++k) lens[syms[i++].sym] = std::uint8_t(l);
}

// Canonical codes, bit-reversed for LSB-first output.
void build_codes(const std::uint8_t* lens, int n, std::uint16_t* codes) {
    int count[16] = {};
    for (int i = 0; i < n; ++i) ++count[lens[i]];
    count[0] = 0;
    int next[16] = {};
    int code = 0;
    for (int l = 1; l < 16; ++l) {
        code = (code + count[l - 1]) << 1;
        next[l] = code;
    }
    for (int i = 0; i < n; ++i)
        codes[i] = lens[i] ? std::uint16_t(reverse_bits(std::uint32_t(next[lens[i]]++), lens[i])) : 0;
}

struct Seq {
    std::uint32_t literals;  // literal bytes before the match
    std::uint16_t length;    // 0: no match (the block's tail)
    std::uint16_t dist;
};

}  // namespace

struct StripeDeflater::Tables {
    std::vector<std::uint32_t> head = std::vector<std::uint32_t>(HASH_SIZE);  // origin + position + 1; 0 = none
    std::uint32_t origin = 0;  // where the next stripe's positions start
    std::vector<std::uint32_t> prev = std::vector<std::uint32_t>(WINDOW);
    std::vector<Seq> seqs;
    std::uint32_t lit_freq[LIT_CODES];
    // Literal counts of the block in four tables, byte i in table i % 4, so that a run of
    // one value does not wait on one counter; added into lit_freq at the block's end.
    std::uint32_t literal_counts[4][256];

    void count_literals(const std::uint8_t* p, std::uint32_t n) noexcept {
        std::uint32_t i = 0;
        for (; i + 4 <= n; i += 4) {
            ++literal_counts[0][p[i]];
            ++literal_counts[1][p[i + 1]];
            ++literal_counts[2][p[i + 2]];
            ++literal_counts[3][p[i + 3]];
        }
        for (; i < n; ++i) ++literal_counts[i & 3][p[i]];
    }
    std::uint32_t dist_freq[DIST_CODES];
};

StripeDeflater::StripeDeflater() : t_(std::make_unique<Tables>()) {}
StripeDeflater::~StripeDeflater() = default;

std::size_t deflate_stripe_bound(std::size_t size) noexcept {
    // Stored blocks in the worst case (5 bytes per 65535), a trailing empty block,
    // and slack for the eight-byte bit writes.
    return size + 5 * (size / 65535 + size / BLOCK_BYTES + 3) + 64;
}

namespace {

struct BlockCodes {
    std::uint8_t lit_len[LIT_CODES];
    std::uint16_t lit_code[LIT_CODES];
    std::uint8_t dist_len[DIST_CODES];
    std::uint16_t dist_code[DIST_CODES];
};

void fixed_codes(BlockCodes& c) {
    // The fixed code has 288 literal/length symbols; the last two are never sent but
    // take part in the canonical numbering.
    std::uint8_t lens[288];
    std::uint16_t codes[288];
    for (int i = 0; i < 288; ++i) lens[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    build_codes(lens, 288, codes);
    std::copy_n(lens, LIT_CODES, c.lit_len);
    std::copy_n(codes, LIT_CODES, c.lit_code);
    for (int i = 0; i < DIST_CODES; ++i) c.dist_len[i] = 5;
    build_codes(c.dist_len, DIST_CODES, c.dist_code);
}

const BlockCodes& fixed_block_codes() {
    static const BlockCodes c = [] {
        BlockCodes b{};
        fixed_codes(b);
        return b;
    }();
    return c;
}

// Bits of the symbols under the codes, extra bits included.
std::uint64_t symbol_bits(const std::uint32_t* lit_freq, const std::uint32_t* dist_freq, const BlockCodes& c) {
    std::uint64_t bits = 0;
    for (int i = 0; i < 257; ++i) bits += std::uint64_t(lit_freq[i]) * c.lit_len[i];
    for (int i = 257; i < LIT_CODES; ++i) bits += std::uint64_t(lit_freq[i]) * (c.lit_len[i] + LEN_EXTRA[i - 257]);
    for (int i = 0; i < DIST_CODES; ++i) bits += std::uint64_t(dist_freq[i]) * (c.dist_len[i] + DIST_EXTRA[i]);
    return bits;
}

// The run-length coded code lengths of a dynamic block header.
struct Header {
    int hlit = 257, hdist = 1, hclen = 4;
    std::uint8_t cl_len[LEN_CODES]{};
    std::uint16_t cl_code[LEN_CODES]{};
    std::vector<std::uint16_t> items;  // symbol | extra << 8
    std::uint64_t bits = 0;
};

void build_header(const BlockCodes& c, Header& h) {
    h.hlit = 257;
    for (int i = LIT_CODES; i > 257; --i)
        if (c.lit_len[i - 1]) {
            h.hlit = i;
            break;
        }
    h.hdist = 1;
    for (int i = DIST_CODES; i > 1; --i)
        if (c.dist_len[i - 1]) {
            h.hdist = i;
            break;
        }
    std::uint8_t all[LIT_CODES + DIST_CODES];
    std::memcpy(all, c.lit_len, std::size_t(h.hlit));
    std::memcpy(all + h.hlit, c.dist_len, std::size_t(h.hdist));
    const int total = h.hlit + h.hdist;
    std::uint32_t freq[LEN_CODES] = {};
    h.items.clear();
    for (int i = 0; i < total;) {
        const std::uint8_t v = all[i];
        int run = 1;
        while (i + run < total && all[i + run] == v) ++run;
        i += run;
        if (v == 0) {
            while (run >= 11) {
                const int k = std::min(run, 138);
                h.items.push_back(std::uint16_t(18 | (k - 11) << 8));
                ++freq[18];
                run -= k;
            }
            if (run >= 3) {
                h.items.push_back(std::uint16_t(17 | (run - 3) << 8));
                ++freq[17];
                run = 0;
            }
        } else {
            h.items.push_back(v);
            ++freq[v];
            --run;
            while (run >= 3) {
                const int k = std::min(run, 6);
                h.items.push_back(std::uint16_t(16 | (k - 3) << 8));
                ++freq[16];
                run -= k;
            }
        }
        for (; run > 0; --run) {
            h.items.push_back(v);
            ++freq[v];
        }
    }
    build_lengths(freq, LEN_CODES, 7, h.cl_len);
    build_codes(h.cl_len, LEN_CODES, h.cl_code);
    h.hclen = 4;
    for (int i = LEN_CODES; i > 4; --i)
        if (h.cl_len[CODE_LENGTH_ORDER[i - 1]]) {
            h.hclen = i;
            break;
        }
    h.bits = 5 + 5 + 4 + 3 * std::uint64_t(h.hclen);
    for (std::uint16_t it : h.items) {
        const int sym = it & 0xFF;
        h.bits += h.cl_len[sym] + (sym == 16 ? 2 : sym == 17 ? 3 : sym == 18 ? 7 : 0);
    }
}

void write_header(BitWriter& bw, const Header& h) {
    bw.put(std::uint32_t(h.hlit - 257), 5);
    bw.put(std::uint32_t(h.hdist - 1), 5);
    bw.put(std::uint32_t(h.hclen - 4), 4);
    for (int i = 0; i < h.hclen; ++i) bw.put(h.cl_len[CODE_LENGTH_ORDER[i]], 3);
    for (std::uint16_t it : h.items) {
        const int sym = it & 0xFF;
        bw.put(h.cl_code[sym], h.cl_len[sym]);
        if (sym == 16) bw.put(it >> 8, 2);
        else if (sym == 17) bw.put(it >> 8, 3);
        else if (sym == 18) bw.put(it >> 8, 7);
    }
}

void write_symbols(BitWriter& bw, const std::uint8_t* data, const std::vector<Seq>& seqs, const BlockCodes& c) {
    const StaticTables& st = tables();
    // Each literal's code in the low 16 bits, its length above.
    std::uint32_t lit[256];
    for (int i = 0; i < 256; ++i) lit[i] = c.lit_code[i] | (std::uint32_t(c.lit_len[i]) << 16);
    const std::uint8_t* p = data;
    for (const Seq& s : seqs) {
        // Four codes of at most 14 bits fit beside the 7 bits a flush may leave.
        std::uint32_t i = 0;
        for (; i + 4 <= s.literals; i += 4) {
            const std::uint32_t a = lit[p[i]], b = lit[p[i + 1]], d = lit[p[i + 2]], e = lit[p[i + 3]];
            bw.add(a & 0xFFFF, a >> 16);
            bw.add(b & 0xFFFF, b >> 16);
            bw.add(d & 0xFFFF, d >> 16);
            bw.add(e & 0xFFFF, e >> 16);
            bw.flush();
        }
        for (; i < s.literals; ++i) bw.add(lit[p[i]] & 0xFFFF, lit[p[i]] >> 16);
        bw.flush();
        p += s.literals;
        if (!s.length) continue;
        // A length (at most 20 bits with its extra bits) and a distance (at most 28).
        const int lc = st.len_sym[s.length];
        bw.add(c.lit_code[257 + lc] | (std::uint32_t(s.length - LEN_BASE[lc]) << c.lit_len[257 + lc]),
               c.lit_len[257 + lc] + LEN_EXTRA[lc]);
        const int dc = st.dist_sym(s.dist);
        bw.add(c.dist_code[dc] | (std::uint32_t(s.dist - DIST_BASE[dc]) << c.dist_len[dc]), c.dist_len[dc] + DIST_EXTRA[dc]);
        bw.flush();
        p += s.length;
    }
    bw.put(c.lit_code[256], c.lit_len[256]);
}

}  // namespace

namespace {

// Bit costs that weigh a short match against the literals it replaces.
struct CostModel {
    std::uint8_t literal[256];
    std::uint8_t length[29];
    std::uint8_t distance[30];

    CostModel() {
        for (int i = 0; i < 29; ++i) length[i] = std::uint8_t(5 + LEN_EXTRA[i]);
        for (int i = 0; i < 30; ++i) distance[i] = std::uint8_t(5 + DIST_EXTRA[i]);
    }
    // Literal costs from the byte counts of [p, end): every sixteenth byte is sample
    // enough, counted into four tables so that a run of one value does not wait on one
    // counter.
    void sample_literals(const std::uint8_t* p, const std::uint8_t* end) noexcept {
        std::uint32_t counts[4][256] = {};
        for (; p + 64 <= end; p += 64) {
            ++counts[0][p[0]];
            ++counts[1][p[16]];
            ++counts[2][p[32]];
            ++counts[3][p[48]];
        }
        for (; p < end; p += 16) ++counts[0][*p];
        std::uint32_t n = 0;
        for (int b = 0; b < 256; ++b) {
            counts[0][b] += counts[1][b] + counts[2][b] + counts[3][b];
            n += counts[0][b];
        }
        n = std::max<std::uint32_t>(n, 1);
        for (int b = 0; b < 256; ++b)
            literal[b] = std::uint8_t(std::clamp(bit_width(n / std::max<std::uint32_t>(1, counts[0][b])), 1, 15));
    }
    // Length and distance costs from the codes of the block just written.
    void learn(const BlockCodes& c) noexcept {
        for (int i = 0; i < 29; ++i) length[i] = std::uint8_t((c.lit_len[257 + i] ? c.lit_len[257 + i] : 12) + LEN_EXTRA[i]);
        for (int i = 0; i < 30; ++i) distance[i] = std::uint8_t((c.dist_len[i] ? c.dist_len[i] : 12) + DIST_EXTRA[i]);
    }
    // Whether a match of `len` bytes `dist` back beats literals that cost `literal_bits`.
    [[nodiscard]] bool worth(std::uint32_t len, std::uint32_t dist, std::uint32_t literal_bits) const noexcept {
        const StaticTables& st = tables();
        return std::uint32_t(length[st.len_sym[len]] + distance[st.dist_sym(dist)]) + COST_MARGIN < literal_bits;
    }
};

// Hash chains over one stripe's buffer. Positions are offsets from its start; the
// tables hold them plus `origin` plus one, and `origin` moves past every stripe, so
// entries left by earlier stripes read as absent without clearing the tables.
struct Matcher {
    const std::uint8_t* base;
    std::uint32_t end;
    std::uint32_t origin;
    std::uint32_t* head;
    std::uint32_t* prev;

    void insert(std::uint32_t p) noexcept {
        const std::uint32_t h = hash4(load32(base + p));
        prev[(origin + p) & (WINDOW - 1)] = head[h];
        head[h] = origin + p + 1;
    }
    // Inserts `at` and returns the longest match for it that the cost model takes (0 if
    // none), with its distance.
    std::uint32_t find(std::uint32_t at, const CostModel& cost, std::uint32_t& out_dist) noexcept {
        const std::uint32_t here = load32(base + at);
        const std::uint32_t h = hash4(here);
        std::uint32_t cand = head[h];
        prev[(origin + at) & (WINDOW - 1)] = cand;
        head[h] = origin + at + 1;
        const std::uint32_t limit = std::min<std::uint32_t>(MAX_MATCH, end - at);
        std::uint32_t best = 0;
        // The literal cost of the first bytes at `at`, summed as far as a candidate needs.
        std::uint32_t costed = 0, literal_bits = 0;
        for (int probe = 0; cand > origin && probe < PROBES; ++probe) {
            const std::uint32_t cpos = cand - 1 - origin;
            const std::uint32_t dist = at - cpos;
            if (dist > MAX_DIST) break;
            // The byte just past the best so far must match too, or this one is no longer.
            if (load32(base + cpos) == here && (best == 0 || base[cpos + best] == base[at + best])) {
                const std::uint32_t len = match_length(base + cpos, base + at, limit);
                bool take = len > best;
                if (take && len < COST_CHECK) {
                    for (; costed < len; ++costed) literal_bits += cost.literal[base[at + costed]];
                    take = cost.worth(len, dist, literal_bits);
                }
                if (take) {
                    best = len;
                    out_dist = dist;
                    if (len >= NICE_LENGTH || len == limit) break;
                }
            }
            cand = prev[(origin + cpos) & (WINDOW - 1)];
        }
        return best;
    }
};

void write_stored(BitWriter& bw, const std::uint8_t* p, std::size_t size, bool final_block) {
    std::size_t done = 0;
    do {
        const std::size_t n = std::min<std::size_t>(65535, size - done);
        bw.put(final_block && done + n == size ? 1u : 0u, 3);
        bw.align();
        const std::uint8_t len[4] = {std::uint8_t(n), std::uint8_t(n >> 8), std::uint8_t(~n), std::uint8_t(~n >> 8)};
        bw.put_bytes(len, 4);
        bw.put_bytes(p + done, n);
        done += n;
    } while (done < size);
}

}  // namespace

std::size_t StripeDeflater::compress(const std::uint8_t* data, std::size_t size, bool last, std::uint8_t* out) {
    Tables& t = *t_;
    const StaticTables& st = tables();
    const std::uint8_t* base = data;
    const std::uint32_t end = std::uint32_t(size);
    if (std::uint64_t(t.origin) + size + 1 > 0xFFFFFFFFu) {
        std::fill(t.head.begin(), t.head.end(), 0u);
        t.origin = 0;
    }
    Matcher m{base, end, t.origin, t.head.data(), t.prev.data()};
    t.origin += end;
    CostModel cost;

    BitWriter bw(out);
    bool wrote_final = false;
    std::uint32_t pos = 0;
    while (pos < end) {
        const std::uint32_t block_start = pos;
        const std::uint32_t block_end = std::uint32_t(std::min<std::size_t>(end, pos + BLOCK_BYTES));
        std::fill_n(t.lit_freq, LIT_CODES, 0u);
        std::memset(t.literal_counts, 0, sizeof t.literal_counts);
        std::fill_n(t.dist_freq, DIST_CODES, 0u);
        t.seqs.clear();
        cost.sample_literals(base + pos, base + block_end);
        std::uint32_t lit_start = pos;
        std::uint32_t misses = 0;
        // The stream's last few bytes, too short to hash, stay literals.
        while (pos < block_end && pos + MIN_MATCH <= end) {
            std::uint32_t dist = 1;
            // A long run of the byte before (flat areas filter to runs of zeros) is a match
            // one byte back, taken without a search.
            std::uint32_t len =
                pos > 0 && base[pos] == base[pos - 1] ? run_length(base + pos, base[pos - 1], std::min(MAX_MATCH, end - pos)) : 0;
            if (len < RUN_TAKE) len = m.find(pos, cost, dist);
            if (len == 0) {
                // Long stretches without matches (photos) are searched more sparsely;
                // the skipped bytes are literals all the same.
                ++misses;
                pos += 1 + (misses >> SKIP_SHIFT);
                continue;
            }
            misses = 0;
            t.count_literals(base + lit_start, pos - lit_start);
            t.seqs.push_back({pos - lit_start, std::uint16_t(len), std::uint16_t(dist)});
            ++t.lit_freq[257 + st.len_sym[len]];
            ++t.dist_freq[st.dist_sym(dist)];
            // Short matches hash every position inside them; long ones (runs) only their
            // last few, which keeps the next match close.
            const std::uint32_t match_end = pos + len;
            const std::uint32_t insert_end = std::min<std::uint32_t>(match_end, end - MIN_MATCH + 1);
            std::uint32_t q = pos + 1;
            if (len > INSERT_ALL && insert_end > q + 3) q = insert_end - 3;
            for (; q < insert_end; ++q) m.insert(q);
            pos = match_end;
            lit_start = pos;
        }
        // A match or a skip may end past the block's end.
        pos = std::min(std::max(pos, block_end), end);
        t.count_literals(base + lit_start, pos - lit_start);
        if (pos > lit_start) t.seqs.push_back({pos - lit_start, 0, 0});
        for (int b = 0; b < 256; ++b)
            t.lit_freq[b] += t.literal_counts[0][b] + t.literal_counts[1][b] + t.literal_counts[2][b] + t.literal_counts[3][b];
        t.lit_freq[256] = 1;

        // The cheapest of a dynamic code, the fixed code and storing the bytes.
        const bool final_block = last && pos >= end;
        BlockCodes dyn;
        build_lengths(t.lit_freq, LIT_CODES, LITERAL_CODE_LIMIT, dyn.lit_len);
        build_lengths(t.dist_freq, DIST_CODES, 15, dyn.dist_len);
        build_codes(dyn.lit_len, LIT_CODES, dyn.lit_code);
        build_codes(dyn.dist_len, DIST_CODES, dyn.dist_code);
        cost.learn(dyn);
        Header hdr;
        build_header(dyn, hdr);
        const std::uint64_t dyn_bits = 3 + hdr.bits + symbol_bits(t.lit_freq, t.dist_freq, dyn);
        const std::uint64_t fixed_bits = 3 + symbol_bits(t.lit_freq, t.dist_freq, fixed_block_codes());
        const std::size_t raw = pos - block_start;
        const std::uint64_t stored_bits = (raw / 65535 + 1) * (3 + 7 + 32) + std::uint64_t(raw) * 8;
        if (stored_bits < dyn_bits && stored_bits < fixed_bits) {
            write_stored(bw, base + block_start, raw, final_block);
        } else if (fixed_bits <= dyn_bits) {
            bw.put(final_block ? 3u : 2u, 3);
            write_symbols(bw, base + block_start, t.seqs, fixed_block_codes());
        } else {
            bw.put(final_block ? 5u : 4u, 3);
            write_header(bw, hdr);
            write_symbols(bw, base + block_start, t.seqs, dyn);
        }
        wrote_final = final_block;
    }
    if (last && !wrote_final) {
        bw.put(3, 3);  // an empty final block in the fixed code: end-of-block only
        bw.put(0, 7);
    }
    if (!last) {
        bw.put(0, 3);  // an empty stored block brings the stream to a byte boundary
        bw.align();
        const std::uint8_t len[4] = {0, 0, 0xFF, 0xFF};
        bw.put_bytes(len, 4);
    }
    bw.align();
    return bw.written();
}

}  // namespace qc
