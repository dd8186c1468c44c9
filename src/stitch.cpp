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
