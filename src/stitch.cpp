#include "stitch.h"

#include "pool.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace qc {
namespace {

// (|dR| + |dG| + |dB|) of two RGBA pixels; the alpha byte is ignored.
inline std::uint32_t rgb_distance(const std::uint8_t* p, const std::uint8_t* q) noexcept {
    return std::uint32_t(std::abs(int(p[0]) - int(q[0])) + std::abs(int(p[1]) - int(q[1])) +
                         std::abs(int(p[2]) - int(q[2])));
}

inline std::uint32_t load_pixel(const std::uint8_t* p) noexcept {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace

float scroll_row_difference(const RgbaImage& a, const RgbaImage& b, std::uint32_t row) noexcept {
    if (a.width == 0) return 0.0f;
    if (b.width < a.width || row >= a.height || row >= b.height) return 0.0f;
    const std::uint32_t step = std::max<std::uint32_t>(1, a.width / 96);
    const std::uint8_t* ra = a.row(row);
    const std::uint8_t* rb = b.row(row);
    std::uint64_t sum = 0;
    std::uint32_t count = 0;
    for (std::uint32_t x = 0; x < a.width; x += step) {
        sum += rgb_distance(ra + std::size_t(x) * 4, rb + std::size_t(x) * 4);
        ++count;
    }
    return float(double(sum) / (3.0 * count));
}

ScrollShiftEstimate find_scroll_offset(const RgbaImage& previous, const RgbaImage& next, std::uint32_t size_limit,
                                       std::uint32_t top, std::uint32_t bottom) noexcept {
    ScrollShiftEstimate est;
    // Rows outside either frame cannot be compared; a caller's band never reaches them.
    bottom = std::min({bottom, previous.height, next.height});
    const std::uint32_t h = bottom > top ? bottom - top : 0;

    if (h > 0) {
        const std::uint32_t k = std::max<std::uint32_t>(1, h / 60);
        double sum = 0;
        std::uint32_t count = 0;
        for (std::uint32_t row = top; row < bottom; row += k) {
            sum += scroll_row_difference(previous, next, row);
            ++count;
        }
        est.idle = float(sum / count);
    }

    if (h <= 60 || previous.width != next.width || previous.height != next.height) return est;

    const std::uint32_t t0 = top + h / 6;
    const std::uint32_t tmpl = std::min<std::uint32_t>(h >= 100 ? h / 4 : 24, 160);
    const std::uint32_t e = t0 + tmpl + 1;
    if (e >= bottom) return est;
    est.max_shift = std::min(bottom - e, size_limit / 2);

    const std::uint32_t width = next.width;
    const std::uint32_t c = std::max<std::uint32_t>(1, width / 64);
    std::uint64_t samples = 0;
    for (std::uint32_t row = t0; row < t0 + tmpl; row += 2)
        for (std::uint32_t x = 0; x < width; x += c) ++samples;

    // Coarse pass: every shift over the sampled columns.
    thread_local std::vector<std::uint64_t> sums;  // reused: one per shift, each step
    sums.assign(std::size_t(est.max_shift) + 1, 0);
    std::uint64_t best_sum = 0;
    bool have_best = false;
    for (std::uint32_t u = 1; u <= est.max_shift; ++u) {
        std::uint64_t sum = 0;
        for (std::uint32_t row = t0; row < t0 + tmpl; row += 2) {
            const std::uint8_t* rn = next.row(row);
            const std::uint8_t* rp = previous.row(row + u);
            for (std::uint32_t x = 0; x < width; x += c) sum += rgb_distance(rn + std::size_t(x) * 4, rp + std::size_t(x) * 4);
        }
        sums[u] = sum;
        // Sums share one sample count, so comparing them is comparing the means exactly;
        // ties keep the smaller shift.
        if (!have_best || sum < best_sum) {
            best_sum = sum;
            est.shift = u;
            have_best = true;
        }
    }
    if (!have_best) return est;
    // Lines that look alike (numbered lines, a log) can differ only in a few columns the
    // coarse pass skips, so several shifts whole lines apart match about as well. Those
    // within a small margin of the best are told apart over every column; ties still
    // keep the smaller shift. The score stays the coarse one, the scale of the rules.
    const std::uint64_t margin = std::uint64_t(SCROLL_SHIFT_NEAR_TIE * 3.0 * double(samples));
    std::uint64_t best_full = 0;
    bool have_full = false;
    std::uint32_t refined = est.shift;
    for (std::uint32_t u = 1, tried = 0; u <= est.max_shift && tried < SCROLL_SHIFT_REFINE_MAX; ++u) {
        if (sums[u] > best_sum + margin) continue;
        ++tried;
        std::uint64_t full = 0;
        for (std::uint32_t row = t0; row < t0 + tmpl; row += 2) {
            const std::uint8_t* rn = next.row(row);
            const std::uint8_t* rp = previous.row(row + u);
            for (std::uint32_t x = 0; x < width; ++x) full += rgb_distance(rn + std::size_t(x) * 4, rp + std::size_t(x) * 4);
        }
        if (!have_full || full < best_full) {
            best_full = full;
            refined = u;
            have_full = true;
        }
    }
    est.shift = refined;
    est.score = float(double(sums[refined]) / (3.0 * double(samples)));

    // Where the change lies, column by column over every column: what changed in place,
    // and how much of it the move explains.
    thread_local std::vector<std::uint64_t> in_place, as_moved;  // reused: one per column, each step
    in_place.assign(width, 0);
    as_moved.assign(width, 0);
    std::uint64_t rows = 0;
    for (std::uint32_t row = t0; row < t0 + tmpl; row += 2, ++rows) {
        const std::uint8_t* rn = next.row(row);
        const std::uint8_t* rs = previous.row(row);
        const std::uint8_t* rp = previous.row(row + est.shift);
        for (std::uint32_t x = 0; x < width; ++x) {
            in_place[x] += rgb_distance(rn + std::size_t(x) * 4, rs + std::size_t(x) * 4);
            as_moved[x] += rgb_distance(rn + std::size_t(x) * 4, rp + std::size_t(x) * 4);
        }
    }
    std::uint64_t changed = 0, explained = 0;
    for (std::uint32_t x = 0; x < width; ++x) {
        changed += in_place[x];
        if (double(as_moved[x]) <= double(SCROLL_FAINT_MATCH) * double(in_place[x])) explained += in_place[x];
    }
    const double pixels = 3.0 * double(rows) * double(width);
    est.still_score = float(double(changed) / pixels);
    est.explained_change = float(double(explained) / pixels);
    return est;
}

namespace {

// One 64-bit hash per block of a frame: a line is a row (blocks of columns) or a column
// (blocks of rows), so one search serves both directions. The hashes live in scratch kept
// between steps: a frame's worth of fresh pages costs more than hashing it.
ScratchShelf<ScrollHashStore>& grid_shelf() {
    static auto* shelf = new ScratchShelf<ScrollHashStore>();  // lives as long as the process
    return *shelf;
}

struct BlockGrid {
    std::uint32_t lines = 0;
    std::uint32_t blocks = 0;
    std::uint32_t first = 0;  // the line of the hashes that line 0 is
    const std::uint64_t* hash = nullptr;
    std::optional<ScratchShelf<ScrollHashStore>::Lease> store;  // when the grid owns its hashes
    [[nodiscard]] const std::uint64_t* line(std::uint32_t l) const noexcept {
        return hash + std::size_t(first + l) * blocks;
    }
};

constexpr std::uint64_t HASH_SEED = 0xcbf29ce484222325ULL;
inline std::uint64_t mix_pixel(std::uint64_t h, const std::uint8_t* p) noexcept {
    return (h ^ (load_pixel(p) & 0xFFFFFFU)) * 0x100000001B3ULL;
}

// The hashes of rows [0, height) of `img`, blocks of SCROLL_MATCH_BLOCK columns, into `out`.
void hash_rows(const RgbaImage& img, std::vector<std::uint64_t>& out) {
    const std::uint32_t blocks = (img.width + SCROLL_MATCH_BLOCK - 1) / SCROLL_MATCH_BLOCK;
    out.resize(std::size_t(img.height) * blocks);  // every entry is written below
    constexpr std::uint32_t LINES_PER_ITEM = 32;
    parallel_for((img.height + LINES_PER_ITEM - 1) / LINES_PER_ITEM, [&](std::size_t item) {
        const std::uint32_t l0 = std::uint32_t(item) * LINES_PER_ITEM;
        const std::uint32_t l1 = std::min(img.height, l0 + LINES_PER_ITEM);
        for (std::uint32_t l = l0; l < l1; ++l) {
            const std::uint8_t* r = img.row(l);
            std::uint64_t* row = out.data() + std::size_t(l) * blocks;
            for (std::uint32_t b = 0; b < blocks; ++b) {
                std::uint64_t h = HASH_SEED;
                const std::uint32_t end = std::min(img.width, (b + 1) * SCROLL_MATCH_BLOCK);
                for (std::uint32_t x = b * SCROLL_MATCH_BLOCK; x < end; ++x) h = mix_pixel(h, r + std::size_t(x) * 4);
                row[b] = h;
            }
        }
    });
}

// Rows [top, bottom) of a frame's row hashes.
BlockGrid row_grid(const ScrollRowHashes& hashes, std::uint32_t top, std::uint32_t bottom) {
    BlockGrid g;
    g.lines = bottom - top;
    g.blocks = hashes.blocks();
    g.first = top;
    g.hash = hashes.row(0);
    return g;
}

BlockGrid column_grid(const RgbaImage& img, std::uint32_t top, std::uint32_t bottom) {
    BlockGrid g;
    g.store.emplace(grid_shelf().take());
    g.lines = img.width;
    g.blocks = (bottom - top + SCROLL_MATCH_BLOCK - 1) / SCROLL_MATCH_BLOCK;
    (*g.store)->hash.resize(std::size_t(g.lines) * g.blocks);
    g.hash = (*g.store)->hash.data();
    // Each item owns a run of columns, so no two write the same part of the hashes.
    constexpr std::uint32_t COLUMNS_PER_ITEM = 64;
    parallel_for((g.lines + COLUMNS_PER_ITEM - 1) / COLUMNS_PER_ITEM, [&](std::size_t item) {
        const std::uint32_t x0 = std::uint32_t(item) * COLUMNS_PER_ITEM;
        const std::uint32_t x1 = std::min(g.lines, x0 + COLUMNS_PER_ITEM);
        std::uint64_t* hash = (*g.store)->hash.data();
        for (std::uint32_t x = x0; x < x1; ++x)
            std::fill_n(hash + std::size_t(x) * g.blocks, g.blocks, HASH_SEED);
        for (std::uint32_t y = top; y < bottom; ++y) {
            const std::uint8_t* r = img.row(y);
            const std::uint32_t b = (y - top) / SCROLL_MATCH_BLOCK;
            for (std::uint32_t x = x0; x < x1; ++x) {
                std::uint64_t& h = hash[std::size_t(x) * g.blocks + b];
                h = mix_pixel(h, r + std::size_t(x) * 4);
            }
        }
    });
    return g;
}

// What each shift of `next` against `previous` leaves unexplained, over the lines the
// two have in common at that shift: for each block column the blocks that differ as
// moved or in place, whichever is fewer, against all that differ in place there.
struct ShiftCosts {
    std::uint64_t changed = 0;
    std::uint64_t ignored = 0;            // of `changed`, what lies in columns that follow no shift
    std::vector<std::uint32_t> moving;    // the changed block columns that follow a shift
    std::vector<std::uint64_t> in_place;  // per block column, over every line
    std::vector<std::uint64_t> cost;      // index = shift; [0] unused
    std::vector<std::uint64_t> base;      // in-place differences over the shift's common lines
    [[nodiscard]] std::uint32_t max_shift() const noexcept { return std::uint32_t(cost.size() - 1); }
    // The part of the change in the common lines that shift u leaves; 1 when nothing there changed.
    [[nodiscard]] double left(std::uint32_t u) const noexcept { return base[u] ? double(cost[u]) / double(base[u]) : 1.0; }
};

// The per-column tables of one search: for each changed block column, its in-place
// differences up to each line and its differences at each shift.
struct CostScratch {
    std::vector<std::uint32_t> in_place_rows;  // [i * (lines + 1) + l]: column i's in-place differences in lines [0, l)
    std::vector<std::uint32_t> moved;          // [i * (max_shift + 1) + u]: column i's differences at shift u
};
ScratchShelf<CostScratch>& cost_shelf() {
    static auto* shelf = new ScratchShelf<CostScratch>();  // lives as long as the process
    return *shelf;
}

// One block column's work space: its blocks grouped by value, and the bit rows of a value
// that fills much of the column.
struct ColumnScratch {
    std::vector<std::uint64_t> prev, next;     // the item's columns' hashes, column by column
    std::vector<std::uint64_t> slot_key;       // open-addressed table: hash -> group
    std::vector<std::uint32_t> slot_group;
    std::vector<std::uint32_t> slot_stamp;     // a slot is in use when its stamp is this column's
    std::uint32_t stamp = 0;
    std::vector<std::uint32_t> prev_group, next_group;
    std::vector<std::uint32_t> prev_count, next_count, prev_start, next_start, prev_lines, next_lines;
    std::vector<std::uint64_t> prev_bits, next_bits;
    std::vector<std::uint32_t> matches;        // [u]: lines equal at shift u
};
ScratchShelf<ColumnScratch>& column_shelf() {
    static auto* shelf = new ScratchShelf<ColumnScratch>();  // lives as long as the process
    return *shelf;
}

constexpr std::uint32_t NO_GROUP = 0xFFFFFFFFU;

// Adds to matches[u], for every u in [1, max_shift], the lines l where next_bits has l and
// prev_bits has l + u.
[[gnu::always_inline]] inline void correlate_bits_body(const std::uint64_t* prev_bits, const std::uint64_t* next_bits,
                                                       std::size_t words, std::uint32_t max_shift,
                                                       std::uint32_t* matches) {
    std::size_t lo = 0, hi = words;
    while (lo < hi && next_bits[lo] == 0) ++lo;
    while (hi > lo && next_bits[hi - 1] == 0) --hi;
    for (std::uint32_t u = 1; u <= max_shift; ++u) {
        const std::size_t q = u / 64;
        const unsigned r = u % 64;
        std::uint64_t count = 0;
        const std::size_t end = words > q ? std::min(hi, words - q) : 0;
        for (std::size_t w = lo; w < end; ++w) {
            std::uint64_t shifted = prev_bits[w + q] >> r;
            if (r && w + q + 1 < words) shifted |= prev_bits[w + q + 1] << (64 - r);
            count += std::uint64_t(__builtin_popcountll(next_bits[w] & shifted));
        }
        matches[u] += std::uint32_t(count);
    }
}
// The same with the processor's bit count, where it has one (most do; the baseline lacks it).
[[gnu::target("popcnt")]] void correlate_bits_popcnt(const std::uint64_t* prev_bits, const std::uint64_t* next_bits,
                                                     std::size_t words, std::uint32_t max_shift,
                                                     std::uint32_t* matches) {
    correlate_bits_body(prev_bits, next_bits, words, max_shift, matches);
}
void correlate_bits_plain(const std::uint64_t* prev_bits, const std::uint64_t* next_bits, std::size_t words,
                          std::uint32_t max_shift, std::uint32_t* matches) {
    correlate_bits_body(prev_bits, next_bits, words, max_shift, matches);
}
void correlate_bits(const std::uint64_t* prev_bits, const std::uint64_t* next_bits, std::size_t words,
                    std::uint32_t max_shift, std::uint32_t* matches) {
    static const bool has_popcnt = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("popcnt") != 0;
    }();
    (has_popcnt ? correlate_bits_popcnt : correlate_bits_plain)(prev_bits, next_bits, words, max_shift, matches);
}

// Column `col`'s in-place prefix counts and its differences at every shift. Equal blocks
// are found by grouping the column's values: a value that fills much of the column (the
// page's background) is matched a word of lines at a time, the rest pair by pair.
// `prev` and `next` are the column's hashes, line by line.
void column_costs(const std::uint64_t* prev, const std::uint64_t* next, std::uint32_t lines, std::uint32_t max_shift,
                  ColumnScratch& s, std::uint32_t* in_place_rows, std::uint32_t* moved) {
    in_place_rows[0] = 0;
    for (std::uint32_t l = 0; l < lines; ++l) in_place_rows[l + 1] = in_place_rows[l] + (next[l] != prev[l] ? 1 : 0);
    // Group the previous column's values.
    std::size_t slots = 16;
    while (slots < 2 * std::size_t(lines)) slots *= 2;
    const unsigned slot_bits = unsigned(std::countr_zero(slots));
    if (s.slot_key.size() != slots) {
        s.slot_key.assign(slots, 0);
        s.slot_group.assign(slots, 0);
        s.slot_stamp.assign(slots, 0);
        s.stamp = 0;
    }
    if (++s.stamp == 0) {
        std::fill(s.slot_stamp.begin(), s.slot_stamp.end(), 0);
        s.stamp = 1;
    }
    const auto slot_of = [&](std::uint64_t key) {
        std::size_t i = std::size_t((key * 0x9E3779B97F4A7C15ULL) >> (64 - slot_bits));
        while (s.slot_stamp[i] == s.stamp && s.slot_key[i] != key) i = (i + 1) & (slots - 1);
        return i;
    };
    std::uint32_t groups = 0;
    s.prev_group.resize(lines);
    s.next_group.resize(lines);
    s.prev_count.clear();
    for (std::uint32_t l = 0; l < lines; ++l) {
        const std::size_t i = slot_of(prev[l]);
        if (s.slot_stamp[i] != s.stamp) {
            s.slot_stamp[i] = s.stamp;
            s.slot_key[i] = prev[l];
            s.slot_group[i] = groups++;
            s.prev_count.push_back(0);
        }
        s.prev_group[l] = s.slot_group[i];
        ++s.prev_count[s.slot_group[i]];
    }
    s.next_count.assign(groups, 0);
    for (std::uint32_t l = 0; l < lines; ++l) {
        const std::size_t i = slot_of(next[l]);
        s.next_group[l] = s.slot_stamp[i] == s.stamp ? s.slot_group[i] : NO_GROUP;
        if (s.next_group[l] != NO_GROUP) ++s.next_count[s.next_group[l]];
    }
    // Each group's lines in order, previous and next.
    s.prev_start.resize(std::size_t(groups) + 1);
    s.next_start.resize(std::size_t(groups) + 1);
    s.prev_start[0] = s.next_start[0] = 0;
    for (std::uint32_t g = 0; g < groups; ++g) {
        s.prev_start[g + 1] = s.prev_start[g] + s.prev_count[g];
        s.next_start[g + 1] = s.next_start[g] + s.next_count[g];
    }
    s.prev_lines.resize(lines);
    s.next_lines.resize(s.next_start[groups]);
    for (std::uint32_t g = 0; g < groups; ++g) s.prev_count[g] = s.next_count[g] = 0;
    for (std::uint32_t l = 0; l < lines; ++l) {
        const std::uint32_t g = s.prev_group[l];
        s.prev_lines[s.prev_start[g] + s.prev_count[g]++] = l;
        const std::uint32_t h = s.next_group[l];
        if (h != NO_GROUP) s.next_lines[s.next_start[h] + s.next_count[h]++] = l;
    }
    // Lines equal at each shift, value by value.
    s.matches.assign(std::size_t(max_shift) + 1, 0);
    const std::size_t words = (std::size_t(lines) + 63) / 64;
    const std::uint64_t bit_cost = std::uint64_t(max_shift) * words;
    for (std::uint32_t g = 0; g < groups; ++g) {
        const std::uint32_t* pl = s.prev_lines.data() + s.prev_start[g];
        const std::uint32_t* nl = s.next_lines.data() + s.next_start[g];
        const std::uint32_t pc = s.prev_count[g], nc = s.next_count[g];
        if (nc == 0) continue;
        if (std::uint64_t(pc) * nc <= bit_cost) {
            std::uint32_t j = 0;
            for (std::uint32_t a = 0; a < nc; ++a) {
                const std::uint32_t ln = nl[a];
                while (j < pc && pl[j] <= ln) ++j;
                for (std::uint32_t b = j; b < pc && pl[b] - ln <= max_shift; ++b) ++s.matches[pl[b] - ln];
            }
        } else {
            s.prev_bits.assign(words, 0);
            s.next_bits.assign(words, 0);
            for (std::uint32_t b = 0; b < pc; ++b) s.prev_bits[pl[b] / 64] |= std::uint64_t(1) << (pl[b] % 64);
            for (std::uint32_t a = 0; a < nc; ++a) s.next_bits[nl[a] / 64] |= std::uint64_t(1) << (nl[a] % 64);
            correlate_bits(s.prev_bits.data(), s.next_bits.data(), words, max_shift, s.matches.data());
        }
    }
    for (std::uint32_t u = 1; u <= max_shift; ++u) moved[u] = (lines - u) - s.matches[u];
}

ShiftCosts shift_costs(const BlockGrid& p, const BlockGrid& n, std::uint32_t max_shift) {
    ShiftCosts c;
    c.in_place.assign(n.blocks, 0);
    for (std::uint32_t l = 0; l < n.lines; ++l) {
        const std::uint64_t* a = n.line(l);
        const std::uint64_t* b = p.line(l);
        for (std::uint32_t s = 0; s < n.blocks; ++s) c.in_place[s] += a[s] != b[s] ? 1 : 0;
    }
    std::vector<std::uint32_t> active;
    for (std::uint32_t s = 0; s < n.blocks; ++s)
        if (c.in_place[s]) {
            active.push_back(s);
            c.changed += c.in_place[s];
        }
    max_shift = std::min(max_shift, n.lines ? n.lines - 1 : 0);
    c.cost.assign(std::size_t(max_shift) + 1, 0);
    c.base.assign(std::size_t(max_shift) + 1, 0);
    if (active.empty()) return c;
    const std::size_t k = active.size();
    const std::size_t row_span = std::size_t(n.lines) + 1, shift_span = std::size_t(max_shift) + 1;
    const auto scratch = cost_shelf().take();
    scratch->in_place_rows.resize(k * row_span);
    scratch->moved.resize(k * shift_span);
    const auto in_place_rows = [&](std::size_t i) { return scratch->in_place_rows.data() + i * row_span; };
    const auto moved = [&](std::size_t i) { return scratch->moved.data() + i * shift_span; };
    constexpr std::size_t COLUMNS_PER_ITEM = 4;
    parallel_for((k + COLUMNS_PER_ITEM - 1) / COLUMNS_PER_ITEM, [&](std::size_t item) {
        const auto work = column_shelf().take();
        const std::size_t i0 = item * COLUMNS_PER_ITEM, i1 = std::min(k, i0 + COLUMNS_PER_ITEM);
        // The item's columns are read in one pass over the lines: neighbours share cache lines.
        const std::uint32_t lines = n.lines;
        work->prev.resize((i1 - i0) * lines);
        work->next.resize((i1 - i0) * lines);
        for (std::uint32_t l = 0; l < lines; ++l) {
            const std::uint64_t* a = p.line(l);
            const std::uint64_t* b = n.line(l);
            for (std::size_t i = i0; i < i1; ++i) {
                work->prev[(i - i0) * lines + l] = a[active[i]];
                work->next[(i - i0) * lines + l] = b[active[i]];
            }
        }
        for (std::size_t i = i0; i < i1; ++i)
            column_costs(work->prev.data() + (i - i0) * lines, work->next.data() + (i - i0) * lines, lines, max_shift,
                         *work, in_place_rows(i), moved(i));
    });
    // A column whose change no shift explains for the most part (a scroll bar's thumb,
    // which moves the other way, a caret, a pane that changed) says nothing of the move.
    std::vector<bool> follows(k, false);
    for (std::size_t i = 0; i < k; ++i) {
        const std::uint32_t* rows = in_place_rows(i);
        const std::uint32_t* m = moved(i);
        for (std::uint32_t u = 1; u <= max_shift && !follows[i]; ++u) {
            const std::uint32_t still = rows[n.lines - u];
            if (still && 4 * std::uint64_t(m[u]) <= still) follows[i] = true;
        }
    }
    for (std::size_t i = 0; i < k; ++i) {
        if (!follows[i]) {
            c.ignored += c.in_place[active[i]];
            continue;
        }
        c.moving.push_back(active[i]);
        const std::uint32_t* rows = in_place_rows(i);
        const std::uint32_t* m = moved(i);
        for (std::uint32_t u = 1; u <= max_shift; ++u) {
            const std::uint32_t common = n.lines - u;
            c.cost[u] += std::min(m[u], rows[common]);
            c.base[u] += rows[common];
        }
    }
    return c;
}

// The shift that leaves the least of the change (the smallest on equal parts).
std::uint32_t best_shift(const ShiftCosts& c) {
    std::uint32_t best = 0;
    for (std::uint32_t u = 1; u <= c.max_shift(); ++u)
        if (best == 0 || c.left(u) < c.left(best)) best = u;
    return best;
}

// A move explains the change when it leaves at most half of it.
bool explains(const ShiftCosts& c, std::uint32_t best) { return best != 0 && c.left(best) <= 0.5; }

}  // namespace

namespace {

// Block column `b`'s pixels [x0, x1) in a frame `width` wide: empty past its right edge.
std::pair<std::uint32_t, std::uint32_t> block_span(std::uint32_t b, std::uint32_t width) noexcept {
    const std::uint32_t x0 = std::min(width, b * SCROLL_MATCH_BLOCK);
    return {x0, std::min(width, x0 + SCROLL_MATCH_BLOCK)};
}

// Whether row `a` of `next` is row `b` of `previous` on block column `blk` (frames of one width).
bool same_block_row(const RgbaImage& next, std::uint32_t a, const RgbaImage& previous, std::uint32_t b,
                    std::uint32_t blk) noexcept {
    const auto [x0, x1] = block_span(blk, next.width);
    return std::memcmp(next.row(a) + std::size_t(x0) * 4, previous.row(b) + std::size_t(x0) * 4,
                       std::size_t(x1 - x0) * 4) == 0;
}

}  // namespace

ScrollProofRows scroll_proof_rows(const RgbaImage& frame, std::uint32_t top, std::uint32_t bottom) {
    return scroll_proof_rows(frame, top, bottom, {});
}

ScrollProofRows scroll_proof_rows(const RgbaImage& frame, std::uint32_t top, std::uint32_t bottom,
                                  const std::vector<std::uint32_t>& blocks) {
    ScrollProofRows rows;
    bottom = std::min(bottom, frame.height);
    // Column spans [x0, x1): the whole row, or the blocks given.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
    if (blocks.empty()) spans.emplace_back(0, frame.width);
    for (const std::uint32_t b : blocks)
        if (const auto span = block_span(b, frame.width); span.first < span.second) spans.push_back(span);
    for (std::uint32_t y = top; y < bottom; ++y) {
        const std::uint8_t* r = frame.row(y);
        const std::uint8_t* first = spans.empty() ? r : r + std::size_t(spans.front().first) * 4;
        std::uint64_t h = HASH_SEED;
        bool ink = false;
        for (const auto& [x0, x1] : spans)
            for (std::uint32_t x = x0; x < x1; ++x) {
                h = mix_pixel(h, r + std::size_t(x) * 4);
                ink = ink || std::memcmp(r + std::size_t(x) * 4, first, 3) != 0;
            }
        rows.hash.push_back(h);
        rows.ink.push_back(ink ? 1 : 0);
    }
    return rows;
}

std::pair<std::uint32_t, std::uint32_t> scroll_rows_between_fixed(const RgbaImage& previous, const RgbaImage& next,
                                                                  std::uint32_t from, std::uint32_t to, std::uint32_t shift,
                                                                  const std::vector<std::uint32_t>& blocks) {
    to = std::min({to, previous.height, next.height});
    if (previous.width != next.width || from >= to) return {from, from};
    // Whether row `a` of `next` is row `b` of `previous` on the blocks.
    const auto same = [&](std::uint32_t a, std::uint32_t b) {
        return std::all_of(blocks.begin(), blocks.end(),
                           [&](std::uint32_t blk) { return same_block_row(next, a, previous, b, blk); });
    };
    // A row that stayed and that the move explains as well (a blank one) is kept: it tells nothing either way.
    const std::uint32_t top = from, bottom = to;
    // At the top, a title that names the position changes in place over columns that move
    // below it: a row that stayed on some blocks and that the move explains on none is a bar's.
    const auto any_of_blocks = [&](std::uint32_t a, std::uint32_t b) {
        return std::any_of(blocks.begin(), blocks.end(),
                           [&](std::uint32_t blk) { return same_block_row(next, a, previous, b, blk); });
    };
    const auto bar_row = [&](std::uint32_t y) {
        const bool follows = y + shift < bottom && same(y, y + shift);
        if (same(y, y)) return !follows;
        return any_of_blocks(y, y) && !(y + shift < bottom && any_of_blocks(y, y + shift));
    };
    while (from < to && bar_row(from)) ++from;
    while (to > from && same(to - 1, to - 1) && !(to - 1 >= top + shift && same(to - 1 - shift, to - 1))) --to;
    return {from, to};
}

std::vector<std::uint32_t> scroll_blocks_moved_exactly(const RgbaImage& previous, const RgbaImage& next,
                                                       std::uint32_t from, std::uint32_t to, std::uint32_t shift,
                                                       const std::vector<std::uint32_t>& blocks) {
    std::vector<std::uint32_t> out;
    to = std::min({to, previous.height, next.height});
    if (previous.width != next.width || previous.height != next.height || shift == 0 || from + shift >= to) return out;
    for (const std::uint32_t b : blocks) {
        if (block_span(b, next.width).first >= next.width) continue;
        bool exact = true;
        for (std::uint32_t y = from; y + shift < to && exact; ++y) exact = same_block_row(next, y, previous, y + shift, b);
        if (exact) out.push_back(b);
    }
    return out;
}

namespace {

// Whether rows [top, bottom) of a frame hold SCROLL_PROOF_INK_ROWS different inked rows on the blocks.
bool enough_different_ink(const RgbaImage& frame, std::uint32_t top, std::uint32_t bottom,
                          const std::vector<std::uint32_t>& blocks) {
    const ScrollProofRows rows = scroll_proof_rows(frame, top, bottom, blocks);
    std::vector<std::uint64_t> inked;
    for (std::size_t i = 0; i < rows.hash.size() && inked.size() < SCROLL_PROOF_INK_ROWS; ++i)
        if (rows.ink[i] && std::find(inked.begin(), inked.end(), rows.hash[i]) == inked.end())
            inked.push_back(rows.hash[i]);
    return inked.size() >= SCROLL_PROOF_INK_ROWS;
}

}  // namespace

bool scroll_move_torn(const RgbaImage& previous, const RgbaImage& next, const ScrollMove& move) {
    if (move.ignored == 0 || move.shift == 0 || previous.width != next.width || previous.height != next.height)
        return false;
    const std::uint32_t to = std::min(move.to, next.height);
    const std::uint32_t blocks = (next.width + SCROLL_MATCH_BLOCK - 1) / SCROLL_MATCH_BLOCK;
    for (std::uint32_t b = 0; b < blocks; ++b) {
        if (std::find(move.moving_blocks.begin(), move.moving_blocks.end(), b) != move.moving_blocks.end()) continue;
        std::uint32_t y = move.from;
        while (y + move.shift < to && same_block_row(next, y, previous, y + move.shift, b)) ++y;
        if (y + move.shift < to && enough_different_ink(next, move.from, y, {b})) return true;
    }
    return false;
}

std::uint64_t scroll_set_aside_change(const RgbaImage& previous, const RgbaImage& next, const ScrollMove& move,
                                      std::uint32_t left_strip, std::uint32_t right_strip) {
    if (move.ignored == 0 || previous.width != next.width || previous.height != next.height) return 0;
    // Only the rows the two views share at the move: the rows it brought in are new, whatever
    // their columns did before.
    const std::uint32_t to = std::min(move.to, next.height) > move.shift ? std::min(move.to, next.height) - move.shift : 0;
    const std::uint32_t blocks = (next.width + SCROLL_MATCH_BLOCK - 1) / SCROLL_MATCH_BLOCK;
    const std::uint32_t strip_from = next.width > right_strip ? next.width - right_strip : 0;
    std::uint64_t rest = 0;
    std::uint32_t left = blocks, right = 0, first = to, last = move.from;
    for (std::uint32_t b = 0; b < blocks; ++b) {
        if (std::find(move.moving_blocks.begin(), move.moving_blocks.end(), b) != move.moving_blocks.end()) continue;
        // A scroll bar drawn at the edge: its thumb moves otherwise than the page.
        const auto [x0, x1] = block_span(b, next.width);
        if (x0 >= strip_from || x1 <= left_strip) continue;
        for (std::uint32_t y = move.from; y < to; ++y) {
            if (same_block_row(next, y, previous, y, b)) continue;
            ++rest;
            left = std::min(left, b);
            right = std::max(right, b + 1);
            first = std::min(first, y);
            last = std::max(last, y + 1);
        }
    }
    // One spot no larger than a spinner or a caret, on whichever blocks it touches.
    const std::uint32_t spot_blocks = SCROLL_SPOT_MAX / SCROLL_MATCH_BLOCK + 1;
    if (rest && right - left <= spot_blocks && last - first <= SCROLL_SPOT_MAX) return 0;
    return rest;
}

bool scroll_new_rows_unmoved(const RgbaImage& previous, const RgbaImage& next, std::uint32_t top,
                             std::uint32_t bottom, std::uint32_t shift, const std::vector<std::uint32_t>& blocks) {
    bottom = std::min({bottom, previous.height, next.height});
    if (previous.width != next.width || blocks.empty() || shift == 0 || top >= bottom) return false;
    const std::uint32_t first_new = bottom - std::min(shift, bottom - top);
    // From the bottom up, as a strip is painted from its top: on a page that moved the first
    // row that differs comes at once or after a few blank rows.
    std::uint32_t y = bottom;
    while (y > first_new && std::all_of(blocks.begin(), blocks.end(), [&](std::uint32_t b) {
               return same_block_row(next, y - 1, previous, y - 1, b);
           }))
        --y;
    return enough_different_ink(next, y, bottom, blocks);
}

ScrollOverlapProof prove_scroll_overlap(const ScrollProofRows& previous, const ScrollProofRows& next,
                                        std::uint32_t max_shift) {
    ScrollOverlapProof proof;
    const std::size_t n = std::min({previous.hash.size(), next.hash.size(), previous.ink.size(), next.ink.size()});
    if (n == 0) return proof;
    if (std::equal(next.hash.begin(), next.hash.begin() + std::ptrdiff_t(n), previous.hash.begin())) {
        proof.kind = ScrollProofKind::Still;
        return proof;
    }
    max_shift = std::min<std::uint32_t>(max_shift, std::uint32_t(n - 1));
    // Two shifts that both match make every row of the smaller overlap repeat, so a tie is
    // Alike; a match proves the move when it covers enough different inked rows.
    std::uint32_t weak = 0, proven = 0;
    std::unordered_set<std::uint64_t> inked;
    for (std::uint32_t s = 1; s <= max_shift; ++s) {
        bool exact = true;
        for (std::size_t i = 0; i + s < n && exact; ++i) exact = next.hash[i] == previous.hash[i + s];
        if (!exact) continue;
        ++proof.matches;
        inked.clear();
        for (std::size_t i = 0; i + s < n; ++i)
            if (next.ink[i]) inked.insert(next.hash[i]);
        if (inked.size() >= SCROLL_PROOF_INK_ROWS) {
            ++proven;
            proof.shift = s;
        } else if (!inked.empty()) {
            ++weak;
        }
    }
    if (proven == 1 && proof.matches == 1) proof.kind = ScrollProofKind::Proven;
    else if (proof.matches > 0 && weak == 0 && proven == 0) proof.kind = ScrollProofKind::Alike;
    else if (proof.matches > 1) proof.kind = ScrollProofKind::Alike;
    if (proof.kind != ScrollProofKind::Proven) proof.shift = 0;
    return proof;
}

ScrollRowHashes::ScrollRowHashes(const RgbaImage& frame)
    : width_(frame.width), height_(frame.height), blocks_((frame.width + SCROLL_MATCH_BLOCK - 1) / SCROLL_MATCH_BLOCK) {
    store_.emplace(grid_shelf().take());
    hash_rows(frame, (*store_)->hash);
}

ScrollMove match_scroll_move(const RgbaImage& previous, const RgbaImage& next, std::uint32_t top, std::uint32_t bottom,
                             std::optional<std::uint32_t> expected, std::optional<ScrollShiftRange> known) {
    bottom = std::min({bottom, previous.height, next.height});
    if (top >= bottom || previous.width != next.width || previous.height != next.height || next.width == 0) return {};
    return match_scroll_move(previous, ScrollRowHashes(previous), next, ScrollRowHashes(next), top, bottom, expected,
                             known);
}

ScrollMove match_scroll_move(const RgbaImage& previous, const ScrollRowHashes& previous_hashes, const RgbaImage& next,
                             const ScrollRowHashes& next_hashes, std::uint32_t top, std::uint32_t bottom,
                             std::optional<std::uint32_t> expected, std::optional<ScrollShiftRange> known) {
    ScrollMove m;
    bottom = std::min({bottom, previous.height, next.height});
    if (top >= bottom || previous.width != next.width || previous.height != next.height || next.width == 0) return m;
    if (!previous_hashes.fit(previous) || !next_hashes.fit(next)) return m;
    const std::uint32_t max_shift = (bottom - top) / 2;
    BlockGrid p = row_grid(previous_hashes, top, bottom), n = row_grid(next_hashes, top, bottom);
    // The block columns of the previous view that hold anything a shift could be told by.
    std::size_t structured = 0;
    for (std::uint32_t s = 0; s < p.blocks; ++s)
        for (std::uint32_t l = 1; l < p.lines; ++l)
            if (p.line(l)[s] != p.line(0)[s]) {
                ++structured;
                break;
            }
    // Rows that stayed exactly as they were at the top and the bottom (a fixed header or
    // footer, margins) are left out: what moved lies between them.
    const std::size_t stride = next.stride();
    std::uint32_t from = top, to = bottom;
    while (from < to && std::memcmp(previous.row(from), next.row(from), stride) == 0) ++from;
    while (to > from && std::memcmp(previous.row(to - 1), next.row(to - 1), stride) == 0) --to;
    if (from >= to) return m;
    p.first = n.first = from;
    p.lines = n.lines = to - from;
    if (structured <= std::max<std::uint32_t>(1, p.blocks / 8)) {
        // A blank stretch of the page, its scroll bar beside it: whatever came in, any
        // shift would have brought it.
        m.kind = ScrollMoveKind::Blind;
        return m;
    }
    const ShiftCosts c = shift_costs(p, n, max_shift);
    m.changed = c.changed;
    m.ignored = c.ignored;
    m.moving_blocks = c.moving;
    m.from = from;
    m.to = to;
    if (c.changed == 0) return m;
    const std::uint32_t best = best_shift(c);
    m.unexplained = best ? c.cost[best] : c.changed;
    // Exact blocks leave a true move hardly any difference (a caret over the text), so
    // only shifts that leave as little, give or take a block or two, are ties.
    if (best) {
        for (std::uint32_t u = 1; u <= c.max_shift(); ++u) {
            const double slack = std::max(0.005, c.base[u] ? 2.0 / double(c.base[u]) : 0.0);
            if (c.base[u] && c.left(u) <= c.left(best) + slack) m.ties.push_back(u);
        }
    }
    if (known && best) {
        // The scroll bar knows how far the view went; the pixels only confirm it. Lines
        // that look alike make shifts a line apart match as well as the true one.
        std::uint32_t inside = 0;
        const std::uint32_t lo = std::max<std::uint32_t>(1, known->lo), hi = std::min(known->hi, c.max_shift());
        for (std::uint32_t u = lo; u <= hi; ++u)
            if (c.base[u] && (inside == 0 || c.left(u) < c.left(inside))) inside = u;
        if (inside) {
            const double slack = std::max(0.005, 2.0 / double(c.base[inside]));
            if (c.left(inside) <= c.left(best) + slack || explains(c, inside)) {
                m.kind = ScrollMoveKind::Moved;
                m.shift = inside;
                m.unexplained = c.cost[inside];
                return m;
            }
        }
        m.kind = explains(c, best) ? ScrollMoveKind::Disagrees : ScrollMoveKind::Unexplained;
        m.shift = best;
        return m;
    }
    if (!explains(c, best)) {
        m.kind = ScrollMoveKind::Unexplained;
        return m;
    }
    if (m.ties.size() == 1) {
        m.kind = ScrollMoveKind::Moved;
        m.shift = m.ties.front();
    } else if (expected && std::find(m.ties.begin(), m.ties.end(), *expected) != m.ties.end()) {
        m.kind = ScrollMoveKind::Moved;
        m.shift = *expected;
    } else {
        m.kind = ScrollMoveKind::Ambiguous;
    }
    return m;
}

bool scroll_move_doubtful(const ScrollMove& move) noexcept {
    // A true move leaves exact blocks nothing to explain; look-alike lines leave a little,
    // beside columns of numbers that no shift matched.
    return move.unexplained > 0 && 20 * move.ignored > move.changed;
}

bool scroll_moved_sideways(const RgbaImage& previous, const RgbaImage& next, std::uint32_t top, std::uint32_t bottom) {
    bottom = std::min({bottom, previous.height, next.height});
    if (top >= bottom || previous.width != next.width || previous.height != next.height || next.width < 2) return false;
    const BlockGrid p = column_grid(previous, top, bottom), n = column_grid(next, top, bottom);
    // Content that went left is found further right in the previous frame, and the other way round.
    for (const auto& [from, to] : {std::pair{&p, &n}, std::pair{&n, &p}}) {
        const ShiftCosts c = shift_costs(*from, *to, next.width / 2);
        if (c.changed && explains(c, best_shift(c))) return true;
    }
    return false;
}

bool accept_scroll_step(const ScrollShiftEstimate& est, bool accepted_before, std::uint32_t last_shift) noexcept {
    if (est.shift < 4) return false;
    if (!(est.score <= 26.0f)) return false;
    if (est.shift >= est.max_shift) return false;
    if (!(est.idle >= SCROLL_IDLE_THRESHOLD))
        return est.still_score >= SCROLL_FAINT_CHANGE &&
               est.explained_change >= est.still_score * SCROLL_FAINT_EXPLAINED;
    if (est.score < est.idle * 0.5f) return true;
    if (!accepted_before || !(est.score < 12.0f)) return false;
    const std::uint64_t drift =
        last_shift > est.shift ? std::uint64_t(last_shift - est.shift) : std::uint64_t(est.shift - last_shift);
    return 8 * drift <= last_shift;
}

void paint_scrollbar_strip(RgbaImage& image, std::span<const std::uint32_t> strip) noexcept {
    const std::uint32_t m = std::min<std::uint64_t>(image.width, strip.size());
    if (m == 0) return;
    for (std::uint32_t y = 0; y < image.height; ++y)
        std::memcpy(image.at(image.width - m, y), strip.data(), std::size_t(m) * 4);
}

ScrollChrome detect_scroll_chrome(const RgbaImage& previous, const RgbaImage& next, std::uint32_t shift) noexcept {
    const std::uint32_t h = std::min(previous.height, next.height);
    const std::uint32_t cap = h / 4;
    // Whether the row that sits at `row` of `a` came from `moved_from` of `b` rather than
    // staying: compared over every column, so a few changed digits are not missed.
    const auto moved = [&](const RgbaImage& a, std::uint32_t row, const RgbaImage& b, std::uint32_t moved_from) {
        if (shift == 0 || moved_from >= h || a.width != b.width) return false;
        const std::uint8_t* ra = a.row(row);
        const std::uint8_t* stay = b.row(row);
        const std::uint8_t* from = b.row(moved_from);
        std::uint64_t in_place = 0, as_moved = 0;
        for (std::uint32_t x = 0; x < a.width; ++x) {
            in_place += rgb_distance(ra + std::size_t(x) * 4, stay + std::size_t(x) * 4);
            as_moved += rgb_distance(ra + std::size_t(x) * 4, from + std::size_t(x) * 4);
        }
        return as_moved < in_place;
    };
    // Top rows of the new frame came from `shift` rows lower in the previous one; bottom
    // rows of the previous frame went `shift` rows higher in the new one.
    const auto fixed_top = [&](std::uint32_t r) {
        return scroll_row_difference(previous, next, r) < SCROLL_IDLE_THRESHOLD && !moved(next, r, previous, r + shift);
    };
    const auto fixed_bottom = [&](std::uint32_t r) {
        return scroll_row_difference(previous, next, r) < SCROLL_IDLE_THRESHOLD &&
               !(r >= shift && moved(previous, r, next, r - shift));
    };
    ScrollChrome c;
    while (c.header < cap && fixed_top(c.header)) ++c.header;
    while (c.footer < cap && fixed_bottom(h - 1 - c.footer)) ++c.footer;
    if (c.header + c.footer >= h / 2) c = {};
    if (c.header >= cap) c.header = 0;
    if (c.footer >= cap) c.footer = 0;
    return c;
}

namespace {

// The most frequent 32-bit value of columns [x0, x1) over rows [r0, r1) (neither empty); among
// equally frequent values the smallest. `column` is scratch.
std::uint32_t most_frequent_in_block(const RgbaImage& img, std::uint32_t x0, std::uint32_t x1, std::uint32_t r0,
                                     std::uint32_t r1, std::vector<std::uint32_t>& column) {
    column.clear();
    for (std::uint32_t y = r0; y < r1; ++y)
        for (std::uint32_t x = x0; x < x1; ++x) column.push_back(load_pixel(img.at(x, y)));
    std::sort(column.begin(), column.end());
    std::uint32_t best = column.front();
    std::size_t best_run = 0;
    for (std::size_t i = 0; i < column.size();) {
        std::size_t j = i;
        while (j < column.size() && column[j] == column[i]) ++j;
        if (j - i > best_run) {
            best_run = j - i;
            best = column[i];
        }
        i = j;
    }
    return best;
}
// The same of column x alone.
std::uint32_t most_frequent_in_column(const RgbaImage& img, std::uint32_t x, std::uint32_t r0, std::uint32_t r1,
                                      std::vector<std::uint32_t>& column) {
    return most_frequent_in_block(img, x, x + 1, r0, r1, column);
}

}  // namespace

std::uint32_t scroll_fixed_side_strip(const RgbaImage& previous, const RgbaImage& next, std::uint32_t shift,
                                      std::uint32_t top, std::uint32_t bottom, ScrollSide side) noexcept {
    if (previous.width != next.width || previous.height != next.height) return 0;
    bottom = std::min(bottom, next.height);
    if (shift == 0 || bottom <= top + shift) return 0;
    const std::uint32_t w = next.width;
    const std::uint32_t most = side == ScrollSide::Right ? std::min(SCROLL_SIDE_STRIP_MAX, w / 4) : w / 2;
    const auto same = [](const std::uint8_t* a, const std::uint8_t* b) { return std::memcmp(a, b, 3) == 0; };
    // Rows at the top in which nothing followed the move say nothing of the columns at the sides:
    // a title bar that names the page's place (and so was taken for no fixed bar) over a blank
    // margin would make the margin a strip. The scan starts at the first row in which a block of
    // columns shows the page moved exactly.
    const auto page_moved_in = [&](std::uint32_t y) {
        for (std::uint32_t x0 = 0; x0 + SCROLL_MATCH_BLOCK <= w; x0 += SCROLL_MATCH_BLOCK) {
            bool follows = true, tells = false;
            for (std::uint32_t x = x0; x < x0 + SCROLL_MATCH_BLOCK && follows; ++x) {
                follows = same(next.at(x, y), previous.at(x, y + shift));
                tells = tells || !same(previous.at(x, y), previous.at(x, y + shift));
            }
            if (follows && tells) return true;
        }
        return false;
    };
    while (top + shift < bottom && !page_moved_in(top)) ++top;
    if (bottom <= top + shift) return 0;
    std::uint32_t strip = 0, followed = 0, fixed = 0;
    for (std::uint32_t i = 0; i < most; ++i) {
        const std::uint32_t x = side == ScrollSide::Right ? w - 1 - i : i;
        const std::uint8_t* c0 = next.at(x, top);
        // Rows where the column did not follow the move, and rows where it did not stay put:
        // a bar's column stays put but where its thumb moved; a page's column follows but in
        // fixed rows over it (a header the pixels did not tell), which leave it changed below.
        std::uint32_t not_following = 0, not_staying = 0;
        bool one_colour = true;
        for (std::uint32_t y = top; y < bottom; ++y) {
            if (y + shift < bottom && !same(next.at(x, y), previous.at(x, y + shift))) ++not_following;
            if (!same(next.at(x, y), previous.at(x, y))) ++not_staying;
            if (!same(next.at(x, y), c0) || !same(previous.at(x, y), c0)) one_colour = false;
        }
        if (one_colour) continue;  // tells nothing either way
        if (not_following > 0 && not_staying <= 4 * not_following) {
            strip = i + 1;
            followed = 0;
            ++fixed;
        } else if (++followed > 2) {
            break;
        }
    }
    return fixed >= 4 ? strip : 0;
}

std::vector<std::uint32_t> scrollbar_strip_row(const RgbaImage& first, ScrollChrome chrome, std::uint32_t strip_width,
                                               ScrollSide side) {
    std::vector<std::uint32_t> strip;
    if (first.empty() || strip_width == 0) return strip;
    const std::uint32_t h = first.height;
    const std::uint32_t r0 = std::min(chrome.header, h - 1);
    const std::uint32_t end = chrome.footer < h ? h - chrome.footer : 0;
    const std::uint32_t r1 = r0 >= end ? r0 + 1 : end;
    const std::uint32_t n = std::min(strip_width, first.width);
    const std::uint32_t x0 = side == ScrollSide::Right ? first.width - n : 0;
    std::vector<std::uint32_t> column;
    for (std::uint32_t x = x0; x < x0 + n; ++x) strip.push_back(most_frequent_in_column(first, x, r0, r1, column));
    return strip;
}

RgbaImage crop_scroll_view(const RgbaImage& frame, const ScrollViewArea& view) {
    RgbaImage out = RgbaImage::uninitialized(view.width(), view.height());
    for (std::uint32_t y = 0; y < out.height; ++y) std::memcpy(out.row(y), frame.at(view.left, view.top + y), out.stride());
    return out;
}

bool scroll_change_in_spot(const RgbaImage& previous, const RgbaImage& next, std::uint32_t top, std::uint32_t bottom,
                           std::uint32_t x0, std::uint32_t x1) noexcept {
    if (previous.width != next.width || previous.height != next.height) return false;
    bottom = std::min(bottom, next.height);
    x1 = std::min(x1, next.width);
    if (top >= bottom || x0 >= x1) return false;
    std::uint32_t left = next.width, right = 0, first = bottom, last = top;
    for (std::uint32_t y = top; y < bottom; ++y) {
        const std::uint8_t *a = previous.row(y), *b = next.row(y);
        if (std::memcmp(a, b, next.stride()) == 0) continue;
        for (std::uint32_t x = 0; x < next.width; ++x)
            if (std::memcmp(a + std::size_t(x) * 4, b + std::size_t(x) * 4, 3) != 0) {
                left = std::min(left, x);
                right = std::max(right, x + 1);
            }
        first = std::min(first, y);
        last = std::max(last, y + 1);
        if (right - left > SCROLL_SPOT_MAX || last - first > SCROLL_SPOT_MAX) return false;
    }
    if (first >= last) return false;
    // Ink that stayed where it was on the columns that move: the page itself held still.
    for (std::uint32_t y = top; y < bottom; ++y) {
        if (y >= first && y < last) continue;
        const std::uint8_t* p = next.at(x0, y);
        for (std::uint32_t x = x0 + 1; x < x1; ++x)
            if (std::memcmp(next.at(x, y), p, 3) != 0) return true;
    }
    return false;
}

bool scroll_mismatch_in_spot(const RgbaImage& previous, const RgbaImage& next, std::uint32_t from, std::uint32_t to,
                             std::uint32_t shift, const std::vector<std::uint32_t>& blocks) noexcept {
    if (previous.width != next.width || previous.height != next.height || blocks.empty()) return false;
    to = std::min(to, previous.height > shift ? previous.height - shift : 0);
    // The spot where the previous view showed it lies `shift` rows above where it is now: the
    // first row that differs begins the upper one.
    std::optional<std::uint32_t> lo;
    std::uint32_t left = next.width, right = 0;
    const auto in_spot = [](std::uint32_t y, std::uint32_t start) { return y >= start && y - start < SCROLL_SPOT_MAX; };
    for (std::uint32_t y = from; y < to; ++y) {
        bool differs = false;
        for (const std::uint32_t b : blocks)
            for (std::uint32_t x = b * SCROLL_MATCH_BLOCK; x < std::min(next.width, (b + 1) * SCROLL_MATCH_BLOCK); ++x)
                if (std::memcmp(next.at(x, y), previous.at(x, y + shift), 3) != 0) {
                    left = std::min(left, x);
                    right = std::max(right, x + 1);
                    differs = true;
                }
        if (!differs) continue;
        if (!lo) lo = y;
        if (right - left > SCROLL_SPOT_MAX || !(in_spot(y, *lo) || in_spot(y, *lo + shift))) return false;
    }
    return true;
}

std::uint32_t scroll_whole_line_height(const RgbaImage& image, std::uint32_t x0, std::uint32_t x1,
                                       std::uint32_t floor, std::uint32_t most, bool sides_only) noexcept {
    const std::uint32_t h = image.height;
    x1 = std::min(x1, image.width);
    const std::uint32_t lowest = std::max(floor, h > most ? h - most : 0);
    if (h == 0 || x0 >= x1 || lowest >= h) return h;
    const auto rgb = [&](std::uint32_t x, std::uint32_t y) {
        const std::uint8_t* p = image.at(x, y);
        return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16;
    };
    // The page's ground: the colour most of the searched rows show.
    std::unordered_map<std::uint32_t, std::uint32_t> counts;
    std::uint32_t ground = 0, best = 0;
    for (std::uint32_t y = lowest; y < h; ++y)
        for (std::uint32_t x = x0; x < x1; ++x)
            if (const std::uint32_t n = ++counts[rgb(x, y)]; n > best) best = n, ground = rgb(x, y);
    // Columns that never show it are drawn edge to edge (icons, check boxes, a line down the
    // page): no gap between lines shows there, so the gaps are looked for beside them.
    std::vector<std::uint32_t> open;
    for (std::uint32_t x = x0; x < x1; ++x)
        for (std::uint32_t y = lowest; y < h; ++y)
            if (rgb(x, y) == ground) {
                open.push_back(x);
                break;
            }
    if (sides_only && !open.empty()) {
        const std::uint32_t left = open.front(), right = open.back();
        open.clear();
        for (std::uint32_t x = left; x <= right; ++x) open.push_back(x);
    }
    if (open.size() * 2 < x1 - x0) {
        open.clear();
        for (std::uint32_t x = x0; x < x1; ++x) open.push_back(x);
    }
    const auto one_colour = [&](std::uint32_t y) {
        const std::uint32_t c = rgb(open.front(), y);
        return std::all_of(open.begin(), open.end(), [&](std::uint32_t x) { return rgb(x, y) == c; });
    };
    for (std::uint32_t y = h; y-- > lowest;)
        if (one_colour(y)) return y + 1;
    return h;
}

std::optional<std::uint32_t> scroll_page_foot(const RgbaImage& image, std::uint32_t most) {
    const std::uint32_t w = image.width, h = image.height;
    if (w == 0 || h == 0) return std::nullopt;
    const auto rgb = [&](std::uint32_t x, std::uint32_t y) {
        const std::uint8_t* p = image.at(x, y);
        return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16;
    };
    std::unordered_map<std::uint32_t, std::uint32_t> counts;
    std::uint32_t ground = 0, best = 0;
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            if (const std::uint32_t n = ++counts[rgb(x, y)]; n > best) best = n, ground = rgb(x, y);
    if (std::uint64_t(best) * 2 <= std::uint64_t(w) * h) return std::nullopt;
    const auto page_row = [&](std::uint32_t y) {
        std::uint32_t n = 0;
        for (std::uint32_t x = 0; x < w; ++x) n += rgb(x, y) == ground;
        return n * 2 >= w;
    };
    // A frame's edge may have a light row that looks like the page's among its dark ones: up to
    // two such rows between rows of the band are the band's.
    std::uint32_t top = h, page_rows = 0;
    for (std::uint32_t y = h; y-- > 0;) {
        if (page_row(y)) {
            if (++page_rows > 2) return top;
            continue;
        }
        page_rows = 0;
        top = y;
        if (h - top > most) return std::nullopt;
    }
    return std::nullopt;
}

namespace {

// The track of a bar beside the view as the first and the last views show it, columns [x0, x0 + m):
// a row both show alike, nearest the view's middle (where the first view's upper half and the last
// view's lower half meet) within its middle half; none where every such row differs (a thumb over
// it in one of them at each). A thumb moved between the two views, arrows sit at the ends: such a
// row is neither, and a track shaded from top to foot is taken as it is there. None for columns
// the two views show alike all down (a panel that stays put: its most frequent colour is its ground).
std::optional<std::vector<std::uint32_t>> track_row(const RgbaImage& first, std::uint32_t first_top,
                                                    const RgbaImage& last, std::uint32_t last_top, std::uint32_t x0,
                                                    std::uint32_t m, std::uint32_t rows) {
    if (m == 0 || rows == 0 || x0 + m > first.width || x0 + m > last.width || first_top + rows > first.height ||
        last_top + rows > last.height)
        return std::nullopt;
    // Columns the two views show alike all down are no bar's (a panel that stays put).
    bool thumb_moved = false;
    for (std::uint32_t y = 0; y < rows && !thumb_moved; ++y)
        thumb_moved = std::memcmp(first.at(x0, first_top + y), last.at(x0, last_top + y), std::size_t(m) * 4) != 0;
    if (!thumb_moved) return std::nullopt;
    const std::uint32_t mid = rows / 2;
    for (std::uint32_t d = 0; d <= rows / 4; ++d)
        for (const std::uint32_t y : {mid + d, mid - std::min(mid, d)}) {
            if (y >= rows) continue;
            const std::uint8_t* a = first.at(x0, first_top + y);
            if (std::memcmp(a, last.at(x0, last_top + y), std::size_t(m) * 4) != 0) continue;
            std::vector<std::uint32_t> row(m);
            std::memcpy(row.data(), a, std::size_t(m) * 4);
            return row;
        }
    return std::nullopt;
}

}  // namespace

Result<RgbaImage> compose_scrolled_view(const RgbaImage& first, const RgbaImage& last, const ScrollViewArea& view,
                                        const RgbaImage& stitched, std::uint32_t cut_rows) {
    const std::uint32_t w = first.width, h = first.height;
    if (last.width != w || last.height != h || view.right > w || view.bottom > h || view.height() == 0 ||
        stitched.width != view.width())
        return fail("the scrolled view does not fit its frames");
    const std::uint32_t below = h - view.bottom;
    const std::uint64_t height = std::uint64_t(view.top) + stitched.height + below;
    const std::size_t stride = first.stride();
    const std::size_t bytes = std::size_t(height) * stride;
    PixelBuffer room = PixelBuffer::reserve_address_space(bytes);
    if (room.reserved_bytes() < bytes || !room.try_resize_uninitialized(bytes))
        return fail("not enough memory for the stitched image of " + std::to_string(height) + " rows");
    RgbaImage out = RgbaImage::adopt(w, std::uint32_t(height), std::move(room));

    // Each column beside the view: the track of a bar there as both views show it, else its
    // most frequent colour over the first view.
    std::vector<std::uint32_t> side;
    std::vector<std::uint32_t> scratch;
    for (std::uint32_t x = 0; x < w; ++x)
        side.push_back(x >= view.left && x < view.right ? 0 : most_frequent_in_column(first, x, view.top, view.bottom, scratch));
    // Only as wide as a bar and a frame: a wider side holds more (a pane beside the view).
    for (const auto& [x0, m] : {std::pair{0u, view.left}, std::pair{view.right, w - view.right}}) {
        if (m > 2 * SCROLL_SIDE_STRIP_MAX) {
            // A pane's ground under it, but in columns of nearly one colour all down (a frame's
            // edge, a bar's track): a column through its text is mostly the text's ground too,
            // yet the stems of letters every line repeats may be its most frequent colour.
            const std::uint32_t ground = most_frequent_in_block(first, x0, x0 + m, view.top, view.bottom, scratch);
            for (std::uint32_t x = x0; x < x0 + m; ++x) {
                std::uint32_t same = 0;
                for (std::uint32_t y = view.top; y < view.bottom; ++y) same += load_pixel(first.at(x, y)) == side[x] ? 1 : 0;
                if (10 * std::uint64_t(same) < 9 * std::uint64_t(view.height())) side[x] = ground;
            }
        } else if (const auto track = track_row(first, view.top, last, view.top, x0, m, view.height())) {
            std::copy(track->begin(), track->end(), side.begin() + x0);
        }
    }

    // The upper half of the first view's surroundings and the lower half of the last's: a
    // scroll bar's up arrow shows once at the top, its down arrow once at the foot.
    const std::uint32_t n = stitched.height, vh = view.height();
    const std::uint32_t head = std::min(n, vh / 2), tail = std::min(n - head, vh - vh / 2);
    std::memcpy(out.pixels.data(), first.pixels.data(), std::size_t(view.top) * stride);
    // A side wider than a bar and a frame holds more (a pane beside the view, which does not
    // scroll with it): it shows whole, once, as the first view shows it, then its ground.
    parallel_for(n, [&](std::size_t i) {
        const std::uint32_t r = std::uint32_t(i);
        std::uint8_t* dst = out.row(view.top + r);
        const RgbaImage* frame = r >= n - tail ? &last : r < head ? &first : nullptr;
        const std::uint32_t fy = frame == &last ? view.bottom - (n - r) : view.top + r;
        for (const auto& [x0, x1] : {std::pair{0u, view.left}, std::pair{view.right, w}}) {
            const bool pane = x1 - x0 > 2 * SCROLL_SIDE_STRIP_MAX;
            if (pane ? r < vh : frame != nullptr) {
                const RgbaImage& from = pane ? first : *frame;
                std::memcpy(dst + std::size_t(x0) * 4, from.at(x0, pane ? view.top + r : fy), std::size_t(x1 - x0) * 4);
            } else {
                for (std::uint32_t x = x0; x < x1; ++x) std::memcpy(dst + std::size_t(x) * 4, &side[x], 4);
            }
        }
        std::memcpy(dst + std::size_t(view.left) * 4, stitched.row(r), stitched.stride());
    });
    std::memcpy(out.row(view.top + n), last.row(view.bottom), std::size_t(below) * stride);
    // The part of a line that the view's foot cut, in the view's columns: the page's ground,
    // as under a list's last line.
    if (const std::uint32_t rows = std::min(cut_rows, below); rows > 0 && n > 0) {
        const std::uint32_t ground = most_frequent_in_block(stitched, 0, stitched.width, n - std::min(n, vh), n, scratch);
        for (std::uint32_t r = 0; r < rows; ++r)
            for (std::uint32_t x = view.left; x < view.right; ++x) std::memcpy(out.at(x, view.top + n + r), &ground, 4);
    }
    return out;
}

ScrollStitch::ScrollStitch(RgbaImage first_frame, std::uint32_t stop_height) {
    // The loop appends while the image is below the stop height: one more step adds at
    // most a frame, and the footer after the loop at most a quarter of one.
    const std::uint64_t rows = std::uint64_t(stop_height) + 2 * std::uint64_t(first_frame.height);
    PixelBuffer room = PixelBuffer::reserve_address_space(std::size_t(rows * first_frame.stride()));
    const std::size_t bytes = first_frame.pixels.size();
    if (room.reserved_bytes() >= bytes && room.try_resize_uninitialized(bytes)) {
        if (bytes) std::memcpy(room.data(), first_frame.pixels.data(), bytes);
        image_ = RgbaImage::adopt(first_frame.width, first_frame.height, std::move(room));
    } else {
        // No room reserved: the image stays the first frame and appends fail.
        image_ = std::move(first_frame);
    }
}

void ScrollStitch::analyse_first_step(const RgbaImage& previous, const RgbaImage& next, std::uint32_t shift) {
    chrome_ = detect_scroll_chrome(previous, next, shift);
    if (chrome_.footer > 0) {
        const std::uint32_t h = previous.height;
        const std::uint32_t keep = std::min(image_.height, h - chrome_.footer);
        (void)image_.pixels.try_resize_uninitialized(std::size_t(keep) * image_.stride());  // shrinking cannot fail
        image_.height = keep;
    }
}

namespace {

// Of the strip columns [x0, x0 + m) of a step's next frame, those that show the page under a bar
// drawn over it (no track of its own): more than three quarters of their rows [top, bottom) are of
// colours the page shows beside the strips (columns [page_x0, page_x1)), and of the rows where the
// step's move shows in them at least half followed it (a panel beside the page stays put; lines
// that look alike there show no move at all). A bar's own track, arrows and thumb are of colours
// of their own. And the colours of such columns that the page does not show: the bar's.
struct OverPage {
    std::vector<bool> columns;
    std::vector<std::uint32_t> bar_colours;
};
OverPage strip_over_page(const RgbaImage& previous, const RgbaImage& frame, std::uint32_t shift, std::uint32_t top,
                         std::uint32_t bottom, std::uint32_t page_x0, std::uint32_t page_x1, std::uint32_t x0,
                         std::uint32_t m) {
    OverPage out;
    out.columns.assign(m, false);
    bottom = std::min(bottom, frame.height);
    if (m == 0 || top + shift >= bottom || page_x0 >= page_x1 || shift == 0 || previous.height != frame.height ||
        previous.width != frame.width)
        return out;
    const auto at = [](const RgbaImage& img, std::uint32_t x, std::uint32_t y) {
        std::uint32_t v = 0;
        std::memcpy(&v, img.at(x, y), 3);
        return v;
    };
    const auto px = [&](std::uint32_t x, std::uint32_t y) { return at(frame, x, y); };
    std::unordered_set<std::uint32_t> page;
    for (std::uint32_t y = top; y < bottom; ++y)
        for (std::uint32_t x = page_x0; x < page_x1; ++x) page.insert(px(x, y));
    std::vector<std::uint32_t> bar;
    for (std::uint32_t i = 0; i < m; ++i) {
        const std::uint32_t x = x0 + i;
        // Rows where the move shows in the column (the previous frame differs there from the row
        // `shift` below it), and of those the rows that followed it.
        std::uint32_t on_page = 0, telling = 0, follows = 0;
        for (std::uint32_t y = top; y < bottom; ++y) {
            on_page += page.contains(px(x, y)) ? 1 : 0;
            if (y + shift >= bottom) continue;
            const std::uint32_t moved_in = at(previous, x, y + shift);
            if (moved_in == at(previous, x, y)) continue;
            ++telling;
            follows += px(x, y) == moved_in ? 1 : 0;
        }
        out.columns[i] = 4 * std::uint64_t(on_page) > 3 * std::uint64_t(bottom - top) && 2 * follows >= telling;
        if (!out.columns[i]) continue;
        for (std::uint32_t y = top; y < bottom; ++y)
            if (const std::uint32_t c = px(x0 + i, y);
                !page.contains(c) && std::find(out.bar_colours.begin(), out.bar_colours.end(), c) == out.bar_colours.end())
                out.bar_colours.push_back(c);
    }
    return out;
}

}  // namespace

ScrollStitch::SideStrips ScrollStitch::find_side_strips(const RgbaImage& previous, const RgbaImage& next,
                                                        std::uint32_t shift, const RgbaImage& first,
                                                        std::uint32_t right_known) {
    SideStrips found;
    if (has_strip() || previous.height != next.height) return found;
    const std::uint32_t h = next.height;
    const std::uint32_t bottom = chrome_.footer < h ? h - chrome_.footer : 0;
    found.right = scroll_fixed_side_strip(previous, next, shift, chrome_.header, bottom, ScrollSide::Right);
    if (found.right == 0 && right_known > 0) found.right = right_known, found.right_known = true;
    found.left = scroll_fixed_side_strip(previous, next, shift, chrome_.header, bottom, ScrollSide::Left);
    // A view too narrow for both keeps the one at the right.
    if (std::uint64_t(found.left) + found.right >= next.width) found.left = 0;
    strip_ = scrollbar_strip_row(first, chrome_, found.right, ScrollSide::Right);
    left_strip_ = scrollbar_strip_row(first, chrome_, found.left, ScrollSide::Left);
    // A bar drawn over the page: the page's pixels beside and under it are kept, its own are not.
    bar_colours_.clear();
    for (const auto& [over, x0, m] : {std::tuple{&over_page_, next.width - found.right, found.right},
                                      std::tuple{&left_over_page_, 0u, found.left}}) {
        OverPage o =
            strip_over_page(previous, next, shift, chrome_.header, bottom, found.left, next.width - found.right, x0, m);
        *over = std::move(o.columns);
        bar_colours_.insert(bar_colours_.end(), o.bar_colours.begin(), o.bar_colours.end());
    }
    return found;
}

void ScrollStitch::paint_strip(std::uint8_t* row, std::uint32_t x0, const std::vector<std::uint32_t>& strip,
                               const std::vector<bool>& over_page) const noexcept {
    const std::uint32_t m = std::min<std::uint64_t>(image_.width, strip.size());
    if (m == 0) return;
    if (std::find(over_page.begin(), over_page.end(), true) == over_page.end()) {
        std::memcpy(row + std::size_t(x0) * 4, strip.data(), std::size_t(m) * 4);
        return;
    }
    for (std::uint32_t i = 0; i < m; ++i) {
        std::uint8_t* p = row + std::size_t(x0 + i) * 4;
        std::uint32_t c = 0;
        std::memcpy(&c, p, 3);
        const bool page = i < over_page.size() && over_page[i] &&
                          std::find(bar_colours_.begin(), bar_colours_.end(), c) == bar_colours_.end();
        if (!page) std::memcpy(p, &strip[i], 4);
    }
}

Status ScrollStitch::append_rows(const RgbaImage& source, std::uint32_t from, std::uint32_t to) {
    if (from >= to) return {};
    const std::size_t stride = image_.stride();
    const std::size_t copy = std::min<std::size_t>(stride, source.stride());
    const std::uint32_t old_height = image_.height;
    const std::size_t old_bytes = std::size_t(old_height) * stride;
    // Only reserved space grows: ordinary memory would have to move the whole image.
    if (image_.pixels.reserved_bytes() == 0 ||
        !image_.pixels.try_resize_uninitialized(old_bytes + std::size_t(to - from) * stride))
        return fail("not enough memory to grow the stitched image to " + std::to_string(old_height + (to - from)) +
                    " rows");
    // The new rows land in memory never touched before: copied in parallel, a block of
    // rows per item, so the first touches are shared out too.
    const std::uint32_t m = std::min<std::uint64_t>(image_.width, strip_.size());
    constexpr std::size_t kBlockBytes = std::size_t(256) << 10;
    const std::uint32_t rows_per_item = std::uint32_t(std::max<std::size_t>(1, kBlockBytes / std::max<std::size_t>(stride, 1)));
    const std::uint32_t count = to - from;
    parallel_for((count + rows_per_item - 1) / rows_per_item, [&](std::size_t item) {
        const std::uint32_t r0 = std::uint32_t(item) * rows_per_item;
        const std::uint32_t r1 = std::min(count, r0 + rows_per_item);
        for (std::uint32_t r = r0; r < r1; ++r) {
            std::uint8_t* dst = image_.pixels.data() + old_bytes + std::size_t(r) * stride;
            std::memcpy(dst, source.row(from + r), copy);
            if (copy < stride) std::memset(dst + copy, 0, stride - copy);
            paint_strip(dst, image_.width - m, strip_, over_page_);
            paint_strip(dst, 0, left_strip_, left_over_page_);
        }
    });
    image_.height = old_height + count;
    return {};
}

Status ScrollStitch::append_step(const RgbaImage& next, std::uint32_t shift) {
    const std::uint32_t h = next.height;
    const std::uint32_t end = chrome_.footer < h ? h - chrome_.footer : 0;
    const std::uint32_t from = std::max<std::uint32_t>(chrome_.header, end > shift ? end - shift : 0);
    QC_CHECK(append_rows(next, from, end));
    last_shift_ = shift;
    appended_ = true;
    // Under a bar drawn over the page, the rows the bar hid when they came in show in this view
    // now that the bar stands elsewhere: every row of it the image holds gets the page's pixels
    // this view shows there.
    for (const auto& [over, right] : {std::pair{&over_page_, true}, std::pair{&left_over_page_, false}}) {
        if (std::find(over->begin(), over->end(), true) == over->end()) continue;
        const std::uint32_t m = std::uint32_t(over->size()), x0 = right ? image_.width - m : 0;
        for (std::uint32_t y = chrome_.header; y < end && image_.height + y >= end; ++y) {
            const std::uint32_t iy = image_.height - (end - y);
            for (std::uint32_t i = 0; i < m; ++i) {
                std::uint32_t c = 0;
                std::memcpy(&c, next.at(x0 + i, y), 3);
                if ((*over)[i] && std::find(bar_colours_.begin(), bar_colours_.end(), c) == bar_colours_.end())
                    std::memcpy(image_.at(x0 + i, iy), next.at(x0 + i, y), 4);
            }
        }
    }
    return {};
}

Status ScrollStitch::append_footer(const RgbaImage& last) {
    if (chrome_.footer == 0 || !appended_ || chrome_.footer > last.height) return {};
    QC_CHECK(append_rows(last, last.height - chrome_.footer, last.height));
    footer_rows_ = chrome_.footer;
    return {};
}

void ScrollStitch::cut_to(std::uint32_t rows) noexcept {
    if (rows >= image_.height) return;
    (void)image_.pixels.try_resize_uninitialized(std::size_t(rows) * image_.stride());  // shrinking cannot fail
    image_.height = rows;
}

Status ScrollStitch::append_below(const RgbaImage& rows) {
    if (rows.width != image_.width) return fail("rows of another width cannot go below the stitched image");
    return append_rows(rows, 0, rows.height);
}

void ScrollStitch::restore_strip(const RgbaImage& last) {
    if (!has_strip() || !appended_ || last.width != image_.width || last.height < footer_rows_) return;
    // The page's rows in the image, and the view's rows in a frame.
    const std::uint32_t top = std::min(chrome_.header, image_.height - footer_rows_);
    const std::uint32_t n = image_.height - footer_rows_ - top;
    const std::uint32_t frame_bottom = last.height > chrome_.footer ? last.height - chrome_.footer : 0;
    const std::uint32_t vh = frame_bottom > chrome_.header ? frame_bottom - chrome_.header : 0;
    const std::uint32_t head = std::min(n, vh / 2), tail = std::min({n - head, vh - vh / 2, frame_bottom});
    const std::uint32_t wide = image_.width;
    for (const auto& [strip, right] : {std::pair{&strip_, true}, std::pair{&left_strip_, false}}) {
        const std::uint32_t m = std::min<std::uint64_t>(wide, strip->size());
        if (m == 0) continue;
        const std::uint32_t x0 = right ? wide - m : 0;
        // Between the two: the track as the first view (the image's first screenful, its strip
        // still the frame's) and the last show it alike; else the strip's most frequent colours.
        // Columns over which the page moved keep the page's pixels (the first view's, then those
        // appended).
        const std::vector<std::uint32_t> fill =
            n >= vh ? track_row(image_, top, last, chrome_.header, x0, m, vh).value_or(*strip) : *strip;
        const std::vector<bool>& over = right ? over_page_ : left_over_page_;
        for (std::uint32_t r = head; r < n - tail; ++r)
            for (std::uint32_t i = 0; i < m; ++i)
                if (i >= over.size() || !over[i]) std::memcpy(image_.at(x0 + i, top + r), &fill[i], 4);
        // The last frame's own over the lower half of the last screenful and its footer.
        for (std::uint32_t i = 0; i < tail + footer_rows_; ++i) {
            const std::uint32_t dy = image_.height - tail - footer_rows_ + i;
            const std::uint32_t sy = frame_bottom - tail + i;
            std::memcpy(image_.at(x0, dy), last.at(x0, sy), std::size_t(m) * 4);
        }
    }
}

}  // namespace qc
