#include "resample.h"

#include "pool.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>
#include <vector>

namespace qc {
namespace {

double sinc(double x) noexcept {
    if (x == 0.0) return 1.0;
    double px = std::numbers::pi * x;
    return std::sin(px) / px;
}

// For every output index: the first source index and its normalised weights.
struct Taps {
    std::vector<std::uint32_t> start;
    std::vector<std::uint32_t> count;
    std::vector<std::size_t> offset;
    std::vector<float> weights;
};

Taps make_taps(std::uint32_t src_len, std::uint32_t dst_len, ResampleFilter filter) {
    Taps t;
    t.start.resize(dst_len);
    t.count.resize(dst_len);
    t.offset.resize(dst_len);
    const double ratio = double(src_len) / double(dst_len);
    std::vector<double> w;
    for (std::uint32_t i = 0; i < dst_len; ++i) {
        std::int64_t left = 0;
        std::int64_t right = 0;
        w.clear();
        if (filter == ResampleFilter::Area) {
            double lo = i * ratio;
            double hi = (i + 1) * ratio;
            left = std::clamp<std::int64_t>(std::int64_t(std::floor(lo)), 0, src_len - 1);
            right = std::clamp<std::int64_t>(std::int64_t(std::ceil(hi)), left + 1, src_len);
            for (std::int64_t j = left; j < right; ++j) {
                double overlap = std::min(hi, double(j + 1)) - std::max(lo, double(j));
                w.push_back(std::max(overlap, 0.0));
            }
        } else {
            // Shrinking widens the kernel so every source pixel contributes.
            const double scale = std::max(ratio, 1.0);
            const double support = resample_support(filter) * scale;
            const double centre = (i + 0.5) * ratio;
            left = std::clamp<std::int64_t>(std::int64_t(std::floor(centre - support)), 0, src_len - 1);
            right = std::clamp<std::int64_t>(std::int64_t(std::ceil(centre + support)), left + 1, src_len);
            for (std::int64_t j = left; j < right; ++j) w.push_back(resample_kernel(filter, (j + 0.5 - centre) / scale));
        }
        double sum = 0.0;
        for (double v : w) sum += v;
        // A degenerate window (all weights zero) falls back to its nearest pixel.
        if (sum == 0.0) {
            std::fill(w.begin(), w.end(), 0.0);
            std::int64_t nearest = std::clamp<std::int64_t>(std::int64_t((i + 0.5) * ratio), left, right - 1);
            w[std::size_t(nearest - left)] = 1.0;
            sum = 1.0;
        }
        t.start[i] = std::uint32_t(left);
        t.count[i] = std::uint32_t(right - left);
        t.offset[i] = t.weights.size();
        for (double v : w) t.weights.push_back(float(v / sum));
    }
    return t;
}

std::uint8_t to_byte(float v) noexcept {
    v = std::clamp(v, 0.0f, 255.0f);
    return std::uint8_t(v + 0.5f);
}

}  // namespace

double resample_support(ResampleFilter filter) noexcept {
    switch (filter) {
        case ResampleFilter::Area: return 0.5;
        case ResampleFilter::Triangle: return 1.0;
        case ResampleFilter::Lanczos3: return 3.0;
        case ResampleFilter::CatmullRom: return 2.0;
    }
    return 1.0;
}

double resample_kernel(ResampleFilter filter, double x) noexcept {
    double a = std::fabs(x);
    switch (filter) {
        case ResampleFilter::Area: return a < 0.5 ? 1.0 : (a == 0.5 ? 0.5 : 0.0);
        case ResampleFilter::Triangle: return a < 1.0 ? 1.0 - a : 0.0;
        case ResampleFilter::Lanczos3: return a < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0;
        case ResampleFilter::CatmullRom:
            // Mitchell-Netravali cubic with B = 0, C = 0.5.
            if (a < 1.0) return 1.5 * a * a * a - 2.5 * a * a + 1.0;
            if (a < 2.0) return -0.5 * a * a * a + 2.5 * a * a - 4.0 * a + 2.0;
            return 0.0;
    }
    return 0.0;
}

namespace {

// Whether a resize spreads its rows over the pool or runs them on the calling thread.
enum class Rows : std::uint8_t { OnPool, OnCaller };

void for_rows(Rows rows, std::size_t count, const std::function<void(std::size_t)>& fn) {
    if (rows == Rows::OnPool) {
        parallel_for(count, fn);
    } else {
        for (std::size_t i = 0; i < count; ++i) fn(i);
    }
}

// The four channels of a pixel side by side in one register: the same multiplications and
// additions, in the same order, as channel by channel, so the sums are bit for bit the same.
void horizontal_row(const std::uint8_t* in, float* o, std::uint32_t width, const Taps& hx) {
    const __m128i zero = _mm_setzero_si128();
    for (std::uint32_t x = 0; x < width; ++x) {
        const float* w = hx.weights.data() + hx.offset[x];
        const std::uint8_t* p = in + std::size_t(hx.start[x]) * 4;
        __m128 sum = _mm_setzero_ps();
        for (std::uint32_t k = 0; k < hx.count[x]; ++k, p += 4) {
            int bytes;
            std::memcpy(&bytes, p, 4);
            const __m128i wide = _mm_unpacklo_epi16(_mm_unpacklo_epi8(_mm_cvtsi32_si128(bytes), zero), zero);
            sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(w[k]), _mm_cvtepi32_ps(wide)));
        }
        _mm_storeu_ps(o + std::size_t(x) * 4, sum);
    }
}

// A band's scratch rows, shared by all threads (see ScratchShelf on thread_local).
struct BandScratch {
    std::vector<float> mid, acc;
};

ScratchShelf<BandScratch>& band_scratch() {
    static auto* shelf = new ScratchShelf<BandScratch>();  // lives as long as the process
    return *shelf;
}

RgbaImage resize(const RgbaImage& src, std::uint32_t width, std::uint32_t height, ResampleFilter filter, Rows rows) {
    RgbaImage out(width, height);
    if (out.empty() || src.empty() || src.pixels.size() < std::size_t(src.width) * src.height * 4) return out;
    if (width == src.width && height == src.height) {
        out.pixels = src.pixels;
        return out;
    }
    const Taps hx = make_taps(src.width, width, filter);
    const Taps vy = make_taps(src.height, height, filter);

    // Bands of output rows: each filters the source rows it needs horizontally into
    // scratch of its own, then vertically. A source row shared by two bands is filtered
    // twice with the same result, so the bytes do not depend on the banding; the
    // full-size intermediate (and its fresh pages) never exists.
    const double ratio = double(src.height) / double(height);
    const std::uint32_t band = std::uint32_t(std::clamp(64.0 / std::max(ratio, 1.0), 8.0, 64.0));
    const std::size_t bands = (height + band - 1) / band;
    const std::size_t row_floats = std::size_t(width) * 4;
    for_rows(rows, bands, [&](std::size_t bi) {
        const std::uint32_t y0 = std::uint32_t(bi * band);
        const std::uint32_t y1 = std::min(height, y0 + band);
        std::uint32_t s0 = vy.start[y0];
        std::uint32_t s1 = s0;
        for (std::uint32_t y = y0; y < y1; ++y) {
            s0 = std::min(s0, vy.start[y]);
            s1 = std::max(s1, vy.start[y] + vy.count[y]);
        }
        const auto scratch = band_scratch().take();
        std::vector<float>& mid = scratch->mid;
        std::vector<float>& acc = scratch->acc;
        mid.resize(std::size_t(s1 - s0) * row_floats);
        acc.resize(row_floats);
        for (std::uint32_t sy = s0; sy < s1; ++sy)
            horizontal_row(src.row(sy), mid.data() + std::size_t(sy - s0) * row_floats, width, hx);
        for (std::uint32_t y = y0; y < y1; ++y) {
            std::fill(acc.begin(), acc.end(), 0.0f);
            const float* w = vy.weights.data() + vy.offset[y];
            for (std::uint32_t k = 0; k < vy.count[y]; ++k) {
                const float* m = mid.data() + std::size_t(vy.start[y] + k - s0) * row_floats;
                const float wk = w[k];
                for (std::size_t i = 0; i < row_floats; ++i) acc[i] += wk * m[i];
            }
            std::uint8_t* o = out.row(y);
            for (std::size_t i = 0; i < row_floats; ++i) o[i] = to_byte(acc[i]);
        }
        release_large_scratch(mid);
        release_large_scratch(acc);
    });
    return out;
}

}  // namespace

RgbaImage resize_image(const RgbaImage& src, std::uint32_t width, std::uint32_t height, ResampleFilter filter) {
    return resize(src, width, height, filter, Rows::OnPool);
}

struct RowResampler::Impl {
    std::uint32_t src_width, src_height, width, height;
    Taps hx, vy;
    std::vector<float> mid;  // the current source row, filtered horizontally
    std::vector<float> acc;  // every output row, accumulated
    std::uint32_t next_row = 0;
    std::uint32_t first_open = 0;  // the first output row still taking source rows
};

RowResampler::RowResampler(std::uint32_t src_width, std::uint32_t src_height, std::uint32_t width,
                           std::uint32_t height, ResampleFilter filter)
    : impl_(std::make_unique<Impl>(Impl{src_width, src_height, width, height, {}, {}, {}, {}})) {
    if (width == 0 || height == 0 || src_width == 0 || src_height == 0) return;
    impl_->hx = make_taps(src_width, width, filter);
    impl_->vy = make_taps(src_height, height, filter);
    impl_->mid.resize(std::size_t(width) * 4);
    impl_->acc.assign(std::size_t(width) * height * 4, 0.0f);
}

RowResampler::~RowResampler() = default;

void RowResampler::add_row(const std::uint8_t* rgba) {
    Impl& m = *impl_;
    if (m.acc.empty() || m.next_row >= m.src_height) return;
    const std::uint32_t sy = m.next_row++;
    const std::size_t row_floats = std::size_t(m.width) * 4;
    if (m.width == m.src_width && m.height == m.src_height) {
        // Same size: resize_image copies the pixels.
        for (std::size_t i = 0; i < row_floats; ++i) m.acc[std::size_t(sy) * row_floats + i] = rgba[i];
        return;
    }
    horizontal_row(rgba, m.mid.data(), m.width, m.hx);
    // Output rows take source rows in ascending order, as resize_image adds them.
    while (m.first_open < m.height && m.vy.start[m.first_open] + m.vy.count[m.first_open] <= sy) ++m.first_open;
    for (std::uint32_t y = m.first_open; y < m.height && m.vy.start[y] <= sy; ++y) {
        if (sy >= m.vy.start[y] + m.vy.count[y]) continue;
        const float wk = m.vy.weights[m.vy.offset[y] + (sy - m.vy.start[y])];
        float* a = m.acc.data() + std::size_t(y) * row_floats;
        for (std::size_t i = 0; i < row_floats; ++i) a[i] += wk * m.mid[i];
    }
}

RgbaImage RowResampler::finish() {
    Impl& m = *impl_;
    RgbaImage out(m.width, m.height);
    if (m.acc.empty()) return out;
    for (std::size_t i = 0; i < m.acc.size(); ++i) out.pixels[i] = to_byte(m.acc[i]);
    return out;
}

RgbaImage area_thumbnail(const RgbaImage& src, std::uint32_t width, std::uint32_t height) {
    return resize(src, width, height, ResampleFilter::Area, Rows::OnCaller);
}

}  // namespace qc
