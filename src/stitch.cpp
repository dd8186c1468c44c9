#include "stitch.h"

#include "pool.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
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
// (blocks of rows), so one search serves both directions.
struct BlockGrid {
    std::uint32_t lines = 0;
    std::uint32_t blocks = 0;
    std::vector<std::uint64_t> hash;
    std::uint32_t first = 0;  // the line of `hash` that line 0 is
    [[nodiscard]] const std::uint64_t* line(std::uint32_t l) const noexcept {
        return hash.data() + std::size_t(first + l) * blocks;
    }
};

constexpr std::uint64_t HASH_SEED = 0xcbf29ce484222325ULL;
inline std::uint64_t mix_pixel(std::uint64_t h, const std::uint8_t* p) noexcept {
    return (h ^ (load_pixel(p) & 0xFFFFFFU)) * 0x100000001B3ULL;
}

BlockGrid row_grid(const RgbaImage& img, std::uint32_t top, std::uint32_t bottom) {
    BlockGrid g;
    g.lines = bottom - top;
    g.blocks = (img.width + SCROLL_MATCH_BLOCK - 1) / SCROLL_MATCH_BLOCK;
    g.hash.assign(std::size_t(g.lines) * g.blocks, HASH_SEED);
    for (std::uint32_t l = 0; l < g.lines; ++l) {
        const std::uint8_t* r = img.row(top + l);
        std::uint64_t* out = g.hash.data() + std::size_t(l) * g.blocks;
        for (std::uint32_t b = 0; b < g.blocks; ++b) {
            std::uint64_t h = HASH_SEED;
            const std::uint32_t end = std::min(img.width, (b + 1) * SCROLL_MATCH_BLOCK);
            for (std::uint32_t x = b * SCROLL_MATCH_BLOCK; x < end; ++x) h = mix_pixel(h, r + std::size_t(x) * 4);
            out[b] = h;
        }
    }
    return g;
}

BlockGrid column_grid(const RgbaImage& img, std::uint32_t top, std::uint32_t bottom) {
    BlockGrid g;
    g.lines = img.width;
    g.blocks = (bottom - top + SCROLL_MATCH_BLOCK - 1) / SCROLL_MATCH_BLOCK;
    g.hash.assign(std::size_t(g.lines) * g.blocks, HASH_SEED);
    for (std::uint32_t y = top; y < bottom; ++y) {
        const std::uint8_t* r = img.row(y);
        const std::uint32_t b = (y - top) / SCROLL_MATCH_BLOCK;
        for (std::uint32_t x = 0; x < img.width; ++x) {
            std::uint64_t& h = g.hash[std::size_t(x) * g.blocks + b];
            h = mix_pixel(h, r + std::size_t(x) * 4);
        }
    }
    return g;
}

// What each shift of `next` against `previous` leaves unexplained, over the lines the
// two have in common at that shift: for each block column the blocks that differ as
// moved or in place, whichever is fewer, against all that differ in place there.
struct ShiftCosts {
    std::uint64_t changed = 0;
    std::vector<std::uint64_t> in_place;  // per block column, over every line
    std::vector<std::uint64_t> cost;      // index = shift; [0] unused
    std::vector<std::uint64_t> base;      // in-place differences over the shift's common lines
    [[nodiscard]] std::uint32_t max_shift() const noexcept { return std::uint32_t(cost.size() - 1); }
    // The part of the change in the common lines that shift u leaves; 1 when nothing there changed.
    [[nodiscard]] double left(std::uint32_t u) const noexcept { return base[u] ? double(cost[u]) / double(base[u]) : 1.0; }
};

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
    // in_place_rows[i][k]: column active[i]'s in-place differences in lines [0, k).
    std::vector<std::vector<std::uint32_t>> in_place_rows(active.size(), std::vector<std::uint32_t>(n.lines + 1, 0));
    for (std::size_t i = 0; i < active.size(); ++i)
        for (std::uint32_t l = 0; l < n.lines; ++l)
            in_place_rows[i][l + 1] = in_place_rows[i][l] + (n.line(l)[active[i]] != p.line(l)[active[i]] ? 1 : 0);
    // moved[u * k + i]: column active[i]'s differences at shift u over the common lines.
    const std::size_t k = active.size();
    std::vector<std::uint32_t> moved(std::size_t(max_shift + 1) * k, 0);
    for (std::uint32_t u = 1; u <= max_shift; ++u) {
        std::uint32_t* m = moved.data() + std::size_t(u) * k;
        const std::uint32_t common = n.lines - u;
        for (std::uint32_t l = 0; l < common; ++l) {
            const std::uint64_t* a = n.line(l);
            const std::uint64_t* b = p.line(l + u);
            for (std::size_t i = 0; i < k; ++i) m[i] += a[active[i]] != b[active[i]] ? 1 : 0;
        }
    }
    // A column whose change no shift explains for the most part (a scroll bar's thumb,
    // which moves the other way, a caret, a pane that changed) says nothing of the move.
    std::vector<bool> follows(k, false);
    for (std::uint32_t u = 1; u <= max_shift; ++u)
        for (std::size_t i = 0; i < k; ++i) {
            const std::uint32_t still = in_place_rows[i][n.lines - u];
            if (still && 4 * std::uint64_t(moved[std::size_t(u) * k + i]) <= still) follows[i] = true;
        }
    for (std::uint32_t u = 1; u <= max_shift; ++u) {
        const std::uint32_t* m = moved.data() + std::size_t(u) * k;
        const std::uint32_t common = n.lines - u;
        std::uint64_t sum = 0, base = 0;
        for (std::size_t i = 0; i < k; ++i) {
            if (!follows[i]) continue;
            sum += std::min(m[i], in_place_rows[i][common]);
            base += in_place_rows[i][common];
        }
        c.cost[u] = sum;
        c.base[u] = base;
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

ScrollMove match_scroll_move(const RgbaImage& previous, const RgbaImage& next, std::uint32_t top, std::uint32_t bottom,
                             std::optional<std::uint32_t> expected) {
    ScrollMove m;
    bottom = std::min({bottom, previous.height, next.height});
    if (top >= bottom || previous.width != next.width || previous.height != next.height || next.width == 0) return m;
    const std::uint32_t max_shift = (bottom - top) / 2;
    BlockGrid p = row_grid(previous, top, bottom), n = row_grid(next, top, bottom);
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
    p.first = n.first = from - top;
    p.lines = n.lines = to - from;
    if (structured <= std::max<std::uint32_t>(1, p.blocks / 8)) {
        // A blank stretch of the page, its scroll bar beside it: whatever came in, any
        // shift would have brought it.
        m.kind = ScrollMoveKind::Blind;
        return m;
    }
    const ShiftCosts c = shift_costs(p, n, max_shift);
    m.changed = c.changed;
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

std::vector<std::uint32_t> scrollbar_strip_row(const RgbaImage& first, ScrollChrome chrome, std::uint32_t strip_width) {
    std::vector<std::uint32_t> strip;
    if (first.empty() || strip_width == 0) return strip;
    const std::uint32_t h = first.height;
    const std::uint32_t r0 = std::min(chrome.header, h - 1);
    const std::uint32_t end = chrome.footer < h ? h - chrome.footer : 0;
    const std::uint32_t r1 = r0 >= end ? r0 + 1 : end;
    const std::uint32_t x0 = first.width > strip_width ? first.width - strip_width : 0;
    std::vector<std::uint32_t> column;
    for (std::uint32_t x = x0; x < first.width; ++x) {
        column.clear();
        for (std::uint32_t y = r0; y < r1; ++y) column.push_back(load_pixel(first.at(x, y)));
        std::sort(column.begin(), column.end());
        // Longest run of equal values; among equally long runs the smallest value wins.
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
        strip.push_back(best);
    }
    return strip;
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

void ScrollStitch::analyse_first_step(const RgbaImage& previous, const RgbaImage& next, std::uint32_t shift,
                                      const RgbaImage& first, std::uint32_t strip_width) {
    chrome_ = detect_scroll_chrome(previous, next, shift);
    if (strip_width > 0) strip_ = scrollbar_strip_row(first, chrome_, strip_width);
    if (chrome_.footer > 0) {
        const std::uint32_t h = previous.height;
        const std::uint32_t keep = std::min(image_.height, h - chrome_.footer);
        (void)image_.pixels.try_resize_uninitialized(std::size_t(keep) * image_.stride());  // shrinking cannot fail
        image_.height = keep;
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
            if (m) std::memcpy(dst + std::size_t(image_.width - m) * 4, strip_.data(), std::size_t(m) * 4);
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
    return {};
}

Status ScrollStitch::append_footer(const RgbaImage& last) {
    if (chrome_.footer == 0 || !appended_ || chrome_.footer > last.height) return {};
    return append_rows(last, last.height - chrome_.footer, last.height);
}

void ScrollStitch::restore_strip(const RgbaImage& last) {
    if (strip_.empty()) return;
    const std::uint32_t n = std::min<std::uint64_t>({image_.width, strip_.size(), last.width});
    std::uint32_t rows = appended_ ? (last.height > chrome_.header ? last.height - chrome_.header : 0) : last.height;
    rows = std::min(rows, image_.height);
    if (n == 0 || rows == 0) return;
    for (std::uint32_t i = 0; i < rows; ++i) {
        const std::uint32_t dy = image_.height - rows + i;
        const std::uint32_t sy = last.height - rows + i;
        std::memcpy(image_.at(image_.width - n, dy), last.at(last.width - n, sy), std::size_t(n) * 4);
    }
}

}  // namespace qc
