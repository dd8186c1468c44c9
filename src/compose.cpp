#include "compose.h"

#include "pool.h"
#include "resample.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

namespace qc {
namespace {

// Float to unsigned by dropping the fraction; negatives and NaN give 0.
inline std::uint32_t trunc_u32(float v) noexcept {
    if (!(v > 0.0f)) return 0;
    if (v >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
    return std::uint32_t(v);
}

// fmin(fmax(v, lo), hi): defined when the limits are out of order, lo for NaN. The SSE
// forms return their second operand for NaN, as fmax does here, and stay inline where
// std::fmin and std::fmax become library calls.
inline float clampf(float v, float lo, float hi) noexcept {
    return _mm_cvtss_f32(_mm_min_ss(_mm_max_ss(_mm_set_ss(v), _mm_set_ss(lo)), _mm_set_ss(hi)));
}

// trunc_u32 of the clamped value: it lies in [0, 255] (NaN clamps to 0), so a plain
// truncating conversion gives the same byte.
inline std::uint8_t channel_byte(float v) noexcept { return std::uint8_t(_mm_cvttss_si32(_mm_set_ss(clampf(v, 0.0f, 255.0f)))); }

// channel_byte of four values, one lane each.
inline __m128i channel_bytes(__m128 v) noexcept {
    return _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(v, _mm_setzero_ps()), _mm_set1_ps(255.0f)));
}

// Four pixels from their R, G and B values (channel_byte applied), alpha 255.
inline void store_pixels(std::uint8_t* px, __m128 r, __m128 g, __m128 b) noexcept {
    const __m128i v = _mm_or_si128(_mm_or_si128(channel_bytes(r), _mm_slli_epi32(channel_bytes(g), 8)),
                                   _mm_or_si128(_mm_slli_epi32(channel_bytes(b), 16), _mm_set1_epi32(int(0xFF000000u))));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(px), v);
}

void blur_one_row(const float* in, float* out, std::size_t n, std::uint32_t r) {
    const float factor = 1.0f / float(2 * std::size_t(r) + 1);
    float sum = float(r) * in[0];
    const std::size_t first_end = std::min<std::size_t>(r, n - 1);
    for (std::size_t k = 0; k <= first_end; ++k) sum += in[k];
    // A radius reaching past the row's end repeats the last value for the rest of the window.
    if (r > n - 1) sum += float(r - (n - 1)) * in[n - 1];
    for (std::size_t k = 0; k < n; ++k) {
        out[k] = factor * sum;
        sum += in[std::min<std::size_t>(k + r + 1, n - 1)];
        sum -= in[k >= r ? k - r : 0];
    }
}

// Columns per block of the column passes: eight vectors of four.
constexpr std::size_t COLUMN_BLOCK = 32;

// One box pass down COLUMN_BLOCK interleaved columns of n rows: per column exactly the
// arithmetic of blur_one_row, four columns to a vector.
void blur_columns(const float* in, float* out, std::size_t n, std::uint32_t r) {
    constexpr std::size_t V = COLUMN_BLOCK / 4;
    const __m128 factor = _mm_set1_ps(1.0f / float(2 * std::size_t(r) + 1));
    __m128 sum[V];
    const __m128 rf = _mm_set1_ps(float(r));
    for (std::size_t v = 0; v < V; ++v) sum[v] = _mm_mul_ps(rf, _mm_loadu_ps(in + 4 * v));
    const std::size_t first_end = std::min<std::size_t>(r, n - 1);
    for (std::size_t k = 0; k <= first_end; ++k)
        for (std::size_t v = 0; v < V; ++v) sum[v] = _mm_add_ps(sum[v], _mm_loadu_ps(in + k * COLUMN_BLOCK + 4 * v));
    if (r > n - 1) {
        const __m128 rest = _mm_set1_ps(float(r - (n - 1)));
        for (std::size_t v = 0; v < V; ++v)
            sum[v] = _mm_add_ps(sum[v], _mm_mul_ps(rest, _mm_loadu_ps(in + (n - 1) * COLUMN_BLOCK + 4 * v)));
    }
    for (std::size_t k = 0; k < n; ++k) {
        const float* add = in + std::min<std::size_t>(k + r + 1, n - 1) * COLUMN_BLOCK;
        const float* sub = in + (k >= r ? k - r : 0) * COLUMN_BLOCK;
        float* o = out + k * COLUMN_BLOCK;
        for (std::size_t v = 0; v < V; ++v) {
            _mm_storeu_ps(o + 4 * v, _mm_mul_ps(factor, sum[v]));
            sum[v] = _mm_sub_ps(_mm_add_ps(sum[v], _mm_loadu_ps(add + 4 * v)), _mm_loadu_ps(sub + 4 * v));
        }
    }
}

// The content's pixel source: RGBA capture or BGRA video frame.
struct Source {
    const std::uint8_t* bytes = nullptr;
    std::uint32_t width = 0;
    std::uint32_t rows = 0;  // rows available in full
    bool bgra = false;
};

void paste_rounded(RgbaImage& canvas, const Source& src, std::uint32_t w, std::uint32_t h,
                   const ComposeParams& params) {
    const MatteGeometry g = matte_geometry(w, h, params);
    const std::uint32_t t = trunc_u32(g.radius);
    if (g.pad_y >= canvas.height || g.pad_x >= canvas.width) return;
    const std::uint32_t rows = std::min({h, canvas.height - g.pad_y, src.rows});
    const std::uint32_t cols = std::min(w, canvas.width - g.pad_x);
    const int ri = src.bgra ? 2 : 0;
    const int bi = src.bgra ? 0 : 2;
    parallel_for(rows, [&](std::size_t row) {
        const std::uint32_t i = std::uint32_t(row);
        const std::uint8_t* s = src.bytes + std::size_t(i) * std::size_t(w) * 4;
        std::uint8_t* c = canvas.at(g.pad_x, g.pad_y + i);
        const bool full_row = t <= i && std::uint64_t(i) + t < h;
        for (std::uint32_t j = 0; j < cols; ++j, s += 4, c += 4) {
            float coverage = 1.0f;
            if (!full_row && !(t <= j && std::uint64_t(j) + t < w)) coverage = rounded_rect_coverage(j, i, w, h, g.radius);
            if (coverage == 1.0f && s[3] == 255) {
                c[0] = s[ri];
                c[1] = s[1];
                c[2] = s[bi];
                continue;
            }
            const float a = s[3] / 255.0f * coverage;
            if (a > 0.0f) {
                c[0] = channel_byte(c[0] * (1.0f - a) + s[ri] * a);
                c[1] = channel_byte(c[1] * (1.0f - a) + s[1] * a);
                c[2] = channel_byte(c[2] * (1.0f - a) + s[bi] * a);
            }
        }
    });
}

}  // namespace

MatteGeometry matte_geometry(std::uint32_t w, std::uint32_t h, const ComposeParams& params) noexcept {
    MatteGeometry g;
    const float s = params.scale;
    const float area = float(std::uint64_t(w) * std::uint64_t(h));
    const std::uint32_t p = trunc_u32(std::fmax(clampf(std::sqrt(area) * params.padding, 24.0f * s, 400.0f * s), 4.0f));
    g.padding = p;
    g.pad_x = p;
    g.pad_y = p;
    if (params.mode == COMPOSE_MODE_FIXED_ASPECT) {
        const float wp = float(w) + 2.0f * float(p);
        const float hp = float(h) + 2.0f * float(p);
        if (params.aspect > wp / hp) g.pad_x = p + trunc_u32(std::fmax((params.aspect * hp - wp) * 0.5f, 0.0f));
        else g.pad_y = p + trunc_u32(std::fmax((wp / params.aspect - hp) * 0.5f, 0.0f));
    }
    g.width = w + 2 * g.pad_x;
    g.height = h + 2 * g.pad_y;
    g.radius = std::fmax(clampf(float(std::max(w, h)) * 0.012f, 10.0f * s, 28.0f * s), 2.0f);
    g.blur = trunc_u32(std::fmin(0.38f * float(p), 120.0f * s));
    g.shadow_dy = trunc_u32(0.16f * float(p));
    return g;
}

float rounded_rect_coverage(std::uint32_t j, std::uint32_t i, std::uint32_t w, std::uint32_t h, float r) noexcept {
    const float hw = float(w) / 2.0f;
    const float hh = float(h) / 2.0f;
    const float qx = r - hw + std::fabs(float(j) + 0.5f - hw);
    const float qy = r - hh + std::fabs(float(i) + 0.5f - hh);
    const float dist = (qx > 0.0f && qy > 0.0f) ? std::sqrt(qx * qx + qy * qy) : std::fmax(qx, qy);
    return clampf(r - dist + 0.5f, 0.0f, 1.0f);
}

namespace {

// Darkens one canvas pixel by the blurred shadow mask value m.
inline void darken(std::uint8_t* px, float m) noexcept {
    const float o = m * MATTE_SHADOW_OPACITY;
    if (o > 0.002f) {
        px[0] = channel_byte(px[0] * (1.0f - o));
        px[1] = channel_byte(px[1] * (1.0f - o));
        px[2] = channel_byte(px[2] * (1.0f - o));
    }
}

// darken() of four pixels with their four mask values.
inline void darken4(std::uint8_t* px, const float* m) noexcept {
    const __m128 o = _mm_mul_ps(_mm_loadu_ps(m), _mm_set1_ps(MATTE_SHADOW_OPACITY));
    const __m128 keep = _mm_sub_ps(_mm_set1_ps(1.0f), o);
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px));
    const __m128i low = _mm_set1_epi32(0xFF);
    auto scaled = [&](int shift) {
        return channel_bytes(_mm_mul_ps(_mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(v, shift), low)), keep));
    };
    const __m128i dark = _mm_or_si128(_mm_or_si128(scaled(0), _mm_slli_epi32(scaled(8), 8)),
                                      _mm_or_si128(_mm_slli_epi32(scaled(16), 16), _mm_andnot_si128(_mm_set1_epi32(0xFFFFFF), v)));
    const __m128i where = _mm_castps_si128(_mm_cmpgt_ps(o, _mm_set1_ps(0.002f)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(px), _mm_or_si128(_mm_and_si128(where, dark), _mm_andnot_si128(where, v)));
}

// darken() along a span of n pixels.
inline void darken_span(std::uint8_t* px, const float* m, std::uint32_t n) noexcept {
    std::uint32_t c = 0;
    for (; c + 4 <= n; c += 4, px += 16) darken4(px, m + c);
    for (; c < n; ++c, px += 4) darken(px, m[c]);
}

// The background colour of any canvas pixel: per-column and per-row factors made once,
// then the same arithmetic for one pixel or a whole row.
class BackgroundPainter {
public:
    BackgroundPainter(const MatteBackground& background, std::uint32_t W, std::uint32_t H)
        : W_(W), H_(H), fw_(float(W)), fh_(float(H)) {
        if ((gradient_ = background.gradient())) {
            xf_.resize(W);
            for (std::uint32_t x = 0; x < W; ++x) xf_[x] = float(x) / fw_;
        } else if ((mesh_ = background.mesh())) {
            // exp(-k (dx^2 + dy^2)) splits into a column factor and a row factor per blob.
            const float M = std::fmax(fw_, fh_);
            nb_ = mesh_->blobs.size();
            col_.resize(nb_ * std::size_t(W));
            std::vector<float> kdiv(nb_);
            for (std::size_t b = 0; b < nb_; ++b) {
                const MeshBlob& bl = mesh_->blobs[b];
                const float rr = bl.radius * M;
                kdiv[b] = rr * rr;
                const float cx = bl.x * fw_;
                for (std::uint32_t x = 0; x < W; ++x) {
                    const float dx = float(x) - cx;
                    col_[b * W + x] = std::exp(-2.2f * (dx * dx) / kdiv[b]);
                }
            }
            row_.resize(nb_ * std::size_t(H));
            for (std::uint32_t y = 0; y < H; ++y)
                for (std::size_t b = 0; b < nb_; ++b) {
                    const float dy = float(y) - mesh_->blobs[b].y * fh_;
                    row_[std::size_t(y) * nb_ + b] = std::exp(-2.2f * (dy * dy) / kdiv[b]);
                }
        }
    }

    // Pixels x0 .. x1 - 1 of row y; alpha 255. Four pixels at a time with the same
    // arithmetic per lane as the single-pixel code, which finishes the row.
    void paint(std::uint32_t y, std::uint32_t x0, std::uint32_t x1, std::uint8_t* px) const noexcept {
        std::uint32_t x = x0;
        if (gradient_) {
            const MatteColor from = gradient_->from;
            const MatteColor to = gradient_->to;
            const float fy = float(y);
            const float yf = fy / fh_;
            const float dark = 1.0f - 0.08f * fy / fh_;
            const __m128 vyf = _mm_set1_ps(yf), vdark = _mm_set1_ps(dark), half = _mm_set1_ps(0.5f), k255 = _mm_set1_ps(255.0f);
            auto channel = [&](float f, float d, __m128 t) {
                return _mm_mul_ps(_mm_mul_ps(_mm_add_ps(_mm_set1_ps(f), _mm_mul_ps(_mm_set1_ps(d), t)), vdark), k255);
            };
            for (; x + 4 <= x1; x += 4, px += 16) {
                const __m128 t = _mm_mul_ps(_mm_add_ps(_mm_loadu_ps(xf_.data() + x), vyf), half);
                store_pixels(px, channel(from.r, to.r - from.r, t), channel(from.g, to.g - from.g, t),
                             channel(from.b, to.b - from.b, t));
            }
            for (; x < x1; ++x, px += 4) {
                const float t = (xf_[x] + yf) * 0.5f;
                px[0] = channel_byte((from.r + (to.r - from.r) * t) * dark * 255.0f);
                px[1] = channel_byte((from.g + (to.g - from.g) * t) * dark * 255.0f);
                px[2] = channel_byte((from.b + (to.b - from.b) * t) * dark * 255.0f);
                px[3] = 255;
            }
        } else if (mesh_) {
            const MatteColor base = mesh_->base;
            const float* rowf = row_.data() + std::size_t(y) * nb_;
            const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f), k255 = _mm_set1_ps(255.0f);
            for (; x + 4 <= x1; x += 4, px += 16) {
                __m128 cr = _mm_set1_ps(base.r), cg = _mm_set1_ps(base.g), cb = _mm_set1_ps(base.b);
                for (std::size_t b = 0; b < nb_; ++b) {
                    const MeshBlob& bl = mesh_->blobs[b];
                    const __m128 wgt = _mm_mul_ps(_mm_loadu_ps(col_.data() + b * W_ + x), _mm_set1_ps(rowf[b]));
                    cr = _mm_add_ps(cr, _mm_mul_ps(_mm_set1_ps(bl.r - base.r), wgt));
                    cg = _mm_add_ps(cg, _mm_mul_ps(_mm_set1_ps(bl.g - base.g), wgt));
                    cb = _mm_add_ps(cb, _mm_mul_ps(_mm_set1_ps(bl.b - base.b), wgt));
                }
                auto unit = [&](__m128 v) { return _mm_mul_ps(_mm_min_ps(_mm_max_ps(v, zero), one), k255); };
                store_pixels(px, unit(cr), unit(cg), unit(cb));
            }
            for (; x < x1; ++x, px += 4) {
                float cr = base.r, cg = base.g, cb = base.b;
                for (std::size_t b = 0; b < nb_; ++b) {
                    const MeshBlob& bl = mesh_->blobs[b];
                    const float wgt = col_[b * W_ + x] * rowf[b];
                    cr += (bl.r - base.r) * wgt;
                    cg += (bl.g - base.g) * wgt;
                    cb += (bl.b - base.b) * wgt;
                }
                px[0] = channel_byte(clampf(cr, 0.0f, 1.0f) * 255.0f);
                px[1] = channel_byte(clampf(cg, 0.0f, 1.0f) * 255.0f);
                px[2] = channel_byte(clampf(cb, 0.0f, 1.0f) * 255.0f);
                px[3] = 255;
            }
        } else {
            for (; x < x1; ++x, px += 4) px[0] = px[1] = px[2] = 0, px[3] = 255;  // black
        }
    }

private:
    std::uint32_t W_, H_;
    float fw_, fh_;
    const MatteBackground::Gradient* gradient_ = nullptr;
    const MatteBackground::Mesh* mesh_ = nullptr;
    std::size_t nb_ = 0;
    std::vector<float> xf_, col_, row_;
};

// The shadow mask: the content's rounded rectangle moved down by dy, blurred three
// times along rows and three times along columns. Its rows before blurring come in few
// kinds: zero, the rows whose coverage depends on the column only (qy <= 0), and the
// corner rows. Equal rows blur to equal rows, so each kind is blurred along its row
// once and the full plane never exists; the column passes then run block by block.
struct ShadowMask {
    std::uint32_t W = 0, H = 0, r = 0;
    std::vector<std::uint32_t> kind;  // per canvas row: 0 = all zero; k > 0 = profiles row k - 1
    std::vector<float> profiles;      // per kind, W values, blurred along the row

    ShadowMask(std::uint32_t w, std::uint32_t h, const MatteGeometry& g) : W(g.width), H(g.height), r(g.blur), kind(g.height, 0) {
        const std::uint32_t top = g.pad_y + g.shadow_dy;
        const std::uint32_t shadow_rows = top < H ? std::min(h, H - top) : 0;
        std::vector<std::uint32_t> source_row;  // content row that defines each profile
        std::uint32_t flat_kind = 0;
        const float hh = float(h) / 2.0f;
        for (std::uint32_t i = 0; i < shadow_rows; ++i) {
            const float qy = g.radius - hh + std::fabs(float(i) + 0.5f - hh);  // as rounded_rect_coverage
            if (qy <= 0.0f) {
                if (flat_kind == 0) {
                    source_row.push_back(i);
                    flat_kind = std::uint32_t(source_row.size());
                }
                kind[top + i] = flat_kind;
            } else {
                source_row.push_back(i);
                kind[top + i] = std::uint32_t(source_row.size());
            }
        }
        profiles.assign(source_row.size() * std::size_t(W), 0.0f);
        parallel_for(source_row.size(), [&](std::size_t k) {
            float* m = profiles.data() + k * W;
            for (std::uint32_t j = 0; j < w; ++j) m[g.pad_x + j] = rounded_rect_coverage(j, source_row[k], w, h, g.radius);
            if (r == 0) return;
            std::vector<float> tmp(W);
            blur_one_row(m, tmp.data(), W, r);
            blur_one_row(tmp.data(), m, W, r);
            blur_one_row(m, tmp.data(), W, r);
            std::copy(tmp.begin(), tmp.end(), m);
        });
    }

    [[nodiscard]] bool empty() const noexcept { return profiles.empty(); }
    [[nodiscard]] std::size_t blocks() const noexcept { return (W + COLUMN_BLOCK - 1) / COLUMN_BLOCK; }

    // The mask of the columns of block `blk`, row by row: visit(y, x0, count, m) with m
    // the count values of row y, or null where the whole block is zero (nothing to darken).
    template <class Visit>
    void block(std::size_t blk, Visit&& visit) const {
        const std::uint32_t c0 = std::uint32_t(blk * COLUMN_BLOCK);
        const std::uint32_t cw = std::uint32_t(std::min<std::size_t>(COLUMN_BLOCK, W - c0));
        const auto scratch = column_scratch().take();
        std::vector<float>& a = scratch->a;
        std::vector<float>& b = scratch->b;
        a.resize(std::size_t(H) * COLUMN_BLOCK);
        b.resize(a.size());
        bool any = false;
        for (std::uint32_t y = 0; y < H; ++y) {
            float* dst = a.data() + std::size_t(y) * COLUMN_BLOCK;
            if (kind[y] == 0) {
                std::fill_n(dst, COLUMN_BLOCK, 0.0f);
                continue;
            }
            const float* src = profiles.data() + std::size_t(kind[y] - 1) * W + c0;
            for (std::uint32_t c = 0; c < cw; ++c) {
                dst[c] = src[c];
                any |= src[c] != 0.0f;
            }
            std::fill(dst + cw, dst + COLUMN_BLOCK, 0.0f);  // lanes past the canvas stay zero
        }
        const float* result = any ? a.data() : nullptr;
        if (any && r != 0) {
            blur_columns(a.data(), b.data(), H, r);
            blur_columns(b.data(), a.data(), H, r);
            blur_columns(a.data(), b.data(), H, r);
            result = b.data();
        }
        for (std::uint32_t y = 0; y < H; ++y) visit(y, c0, cw, result ? result + std::size_t(y) * COLUMN_BLOCK : nullptr);
        release_large_scratch(a);
        release_large_scratch(b);
    }

private:
    struct ColumnScratch {
        std::vector<float> a, b;
    };
    static ScratchShelf<ColumnScratch>& column_scratch() {
        static auto* shelf = new ScratchShelf<ColumnScratch>();  // lives as long as the process
        return *shelf;
    }
};

}  // namespace

RgbaImage render_matte_canvas(std::uint32_t w, std::uint32_t h, const MatteBackground& background,
                              const ComposeParams& params) {
    RgbaImage canvas;
    render_matte_canvas_into(canvas, w, h, background, params);
    return canvas;
}

void render_matte_canvas_into(RgbaImage& canvas, std::uint32_t w, std::uint32_t h, const MatteBackground& background,
                              const ComposeParams& params) {
    const MatteGeometry g = matte_geometry(w, h, params);
    // Every pixel is painted below: the canvas is not cleared first, and a buffer that
    // must grow carries nothing over.
    canvas.pixels.clear();
    if (!canvas.pixels.try_resize_uninitialized(std::size_t(g.width) * g.height * 4)) throw std::bad_alloc();
    canvas.width = g.width;
    canvas.height = g.height;
    if (canvas.empty()) return;
    const BackgroundPainter painter(background, g.width, g.height);
    parallel_for(g.height, [&](std::size_t y) { painter.paint(std::uint32_t(y), 0, g.width, canvas.row(std::uint32_t(y))); });
    const ShadowMask shadow(w, h, g);
    if (shadow.empty()) return;
    parallel_for(shadow.blocks(), [&](std::size_t blk) {
        shadow.block(blk, [&](std::uint32_t y, std::uint32_t x0, std::uint32_t count, const float* m) {
            if (m) darken_span(canvas.at(x0, y), m, count);
        });
    });
}

void paste_capture_rounded(RgbaImage& canvas, const RgbaImage& capture, const ComposeParams& params) {
    if (capture.pixels.size() < std::size_t(capture.width) * capture.height * 4) return;
    Source src{capture.pixels.data(), capture.width, capture.height, false};
    paste_rounded(canvas, src, capture.width, capture.height, params);
}

void repaste_capture_changes(RgbaImage& canvas, const RgbaImage& before, const RgbaImage& after,
                             const ComposeParams& params) {
    const std::uint32_t w = before.width, h = before.height;
    if (after.width != w || after.height != h) return;
    if (before.pixels.size() < std::size_t(w) * h * 4 || after.pixels.size() < std::size_t(w) * h * 4) return;
    const MatteGeometry g = matte_geometry(w, h, params);
    const std::uint32_t t = trunc_u32(g.radius);
    if (g.pad_y >= canvas.height || g.pad_x >= canvas.width) return;
    const std::uint32_t rows = std::min(h, canvas.height - g.pad_y);
    const std::uint32_t cols = std::min(w, canvas.width - g.pad_x);
    const std::size_t row_bytes = std::size_t(cols) * 4;
    parallel_for(rows, [&](std::size_t row) {
        const std::uint32_t i = std::uint32_t(row);
        const std::uint8_t* b = before.row(i);
        const std::uint8_t* a = after.row(i);
        if (std::memcmp(b, a, row_bytes) == 0) return;  // most rows carry no markup
        std::uint8_t* c = canvas.at(g.pad_x, g.pad_y + i);
        const bool full_row = t <= i && std::uint64_t(i) + t < h;
        for (std::uint32_t j = 0; j < cols; ++j) {
            const std::uint8_t* bp = b + std::size_t(j) * 4;
            const std::uint8_t* ap = a + std::size_t(j) * 4;
            if (std::memcmp(bp, ap, 4) == 0) continue;
            std::uint8_t* cp = c + std::size_t(j) * 4;
            float coverage = 1.0f;
            if (!full_row && !(t <= j && std::uint64_t(j) + t < w)) coverage = rounded_rect_coverage(j, i, w, h, g.radius);
            const float ab = bp[3] / 255.0f * coverage;
            const float aa = ap[3] / 255.0f * coverage;
            if (aa >= 1.0f) {
                cp[0] = ap[0], cp[1] = ap[1], cp[2] = ap[2];
                continue;
            }
            for (int k = 0; k < 3; ++k) {
                // What lay under the pasted pixel, recovered from the blend; a pixel that
                // hid it entirely gives the new pixel over the old blend instead.
                const float under = ab < 1.0f ? (cp[k] - bp[k] * ab) / (1.0f - ab) : float(cp[k]);
                cp[k] = channel_byte(under * (1.0f - aa) + ap[k] * aa);
            }
        }
    });
}

void paste_video_frame(RgbaImage& canvas, std::span<const std::uint8_t> bgra, std::uint32_t width,
                       std::uint32_t height, const ComposeParams& params) {
    const std::size_t row_bytes = std::size_t(width) * 4;
    const std::size_t whole = row_bytes ? bgra.size() / row_bytes : 0;
    Source src{bgra.data(), width, std::uint32_t(std::min<std::size_t>(whole, height)), true};
    paste_rounded(canvas, src, width, height, params);
}

namespace {

// render_matte_canvas and paste_capture_rounded in one pass over the canvas, with the
// same bytes: the opaque interior of the capture is copied and nothing is painted
// under it; the background and the shadow are made only where they show (the padding
// ring, the rounded corners and translucent capture pixels).
RgbaImage compose_on_matte(const RgbaImage& capture, const MatteBackground& background, const ComposeParams& params) {
    const std::uint32_t w = capture.width, h = capture.height;
    const MatteGeometry g = matte_geometry(w, h, params);
    const std::uint32_t W = g.width, H = g.height;
    RgbaImage canvas = RgbaImage::uninitialized(W, H);
    if (canvas.empty()) return canvas;
    const std::uint32_t t = trunc_u32(g.radius);
    const std::uint32_t x_end = g.pad_x + w;  // the content's columns and rows on the canvas
    const std::uint32_t y_end = g.pad_y + h;
    // Content pixels left to the shading pass: those in the corner squares (where the
    // coverage may be below 1) and translucent ones, row by row.
    auto in_corner_rows = [&](std::uint32_t i) { return !(t <= i && std::uint64_t(i) + t < h); };
    auto in_corner_cols = [&](std::uint32_t j) { return !(t <= j && std::uint64_t(j) + t < w); };
    // The content columns [j0, j1) of content row i that lie outside the corner squares;
    // their opaque pixels are copied straight, everything else is shaded below.
    auto plain_columns = [&](std::uint32_t i) -> std::pair<std::uint32_t, std::uint32_t> {
        if (!in_corner_rows(i)) return {0, w};
        const std::uint32_t j0 = std::min(t, w), j1 = w > t ? w - t : 0;
        return {j0, std::max(j0, j1)};
    };
    // Content rows with translucent pixels among their plain columns.
    std::vector<std::uint8_t> translucent(h, 0);

    // The opaque interior, a row per item: a straight copy.
    parallel_for(h, [&](std::size_t row) {
        const std::uint32_t i = std::uint32_t(row);
        const auto [j0, j1] = plain_columns(i);
        const std::uint8_t* s = capture.row(i);
        std::uint8_t* c = canvas.at(g.pad_x, g.pad_y + i);
        bool any_translucent = false;
        auto one = [&](std::uint32_t j) {
            const std::uint8_t* sp = s + std::size_t(j) * 4;
            if (sp[3] == 255) std::memcpy(c + std::size_t(j) * 4, sp, 4);
            else any_translucent = true;
        };
        // Four pixels at a time while all four are opaque.
        const __m128i opaque = _mm_set1_epi8(char(0xFF));
        std::uint32_t j = j0;
        for (; j + 4 <= j1; j += 4) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + std::size_t(j) * 4));
            if ((_mm_movemask_epi8(_mm_cmpeq_epi8(v, opaque)) & 0x8888) == 0x8888)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(c + std::size_t(j) * 4), v);
            else
                for (std::uint32_t k = j; k < j + 4; ++k) one(k);
        }
        for (; j < j1; ++j) one(j);
        translucent[i] = any_translucent;
    });

    const BackgroundPainter painter(background, W, H);
    // One pixel that the capture does not cover outright: background, shadow, then the
    // capture blended over it with its coverage and alpha, as the two steps would.
    auto shade = [&](std::uint32_t x, std::uint32_t y, float m) {
        std::uint8_t* px = canvas.at(x, y);
        painter.paint(y, x, x + 1, px);
        darken(px, m);
        if (y < g.pad_y || y >= y_end || x < g.pad_x || x >= x_end) return;
        const std::uint32_t i = y - g.pad_y, j = x - g.pad_x;
        const std::uint8_t* sp = capture.at(j, i);
        const float coverage = (in_corner_rows(i) && in_corner_cols(j)) ? rounded_rect_coverage(j, i, w, h, g.radius) : 1.0f;
        if (coverage == 1.0f && sp[3] == 255) {
            px[0] = sp[0], px[1] = sp[1], px[2] = sp[2];
            return;
        }
        const float a = sp[3] / 255.0f * coverage;
        if (a > 0.0f) {
            px[0] = channel_byte(px[0] * (1.0f - a) + sp[0] * a);
            px[1] = channel_byte(px[1] * (1.0f - a) + sp[1] * a);
            px[2] = channel_byte(px[2] * (1.0f - a) + sp[2] * a);
        }
    };
    // Background and shadow for the pixels of row y in [xa, xb), outside the content.
    auto paint_span = [&](std::uint32_t y, std::uint32_t xa, std::uint32_t xb, std::uint32_t x0, const float* m) {
        if (xa >= xb) return;
        std::uint8_t* px = canvas.at(xa, y);
        painter.paint(y, xa, xb, px);
        if (m) darken_span(px, m + (xa - x0), xb - xa);
    };
    // The pixels of row y in [x0, x1) that the copy left out; m holds their mask values
    // from x0 on (null: the mask is zero there).
    auto shade_span = [&](std::uint32_t y, std::uint32_t x0, std::uint32_t x1, const float* m) {
        if (y < g.pad_y || y >= y_end) {
            paint_span(y, x0, x1, x0, m);
            return;
        }
        const std::uint32_t i = y - g.pad_y;
        auto mask = [&](std::uint32_t x) { return m ? m[x - x0] : 0.0f; };
        const auto [j0, j1] = plain_columns(i);
        const std::uint32_t c0 = std::clamp(g.pad_x, x0, x1), c1 = std::clamp(x_end, x0, x1);
        const std::uint32_t p0 = std::clamp(g.pad_x + j0, x0, x1), p1 = std::clamp(g.pad_x + j1, x0, x1);
        paint_span(y, x0, c0, x0, m);
        for (std::uint32_t x = c0; x < p0; ++x) shade(x, y, mask(x));  // left corner square
        if (p0 < p1 && translucent[i]) {
            const std::uint8_t* sp = capture.at(p0 - g.pad_x, i);
            for (std::uint32_t x = p0; x < p1; ++x, sp += 4)
                if (sp[3] != 255) shade(x, y, mask(x));
        }
        for (std::uint32_t x = std::max(p1, c0); x < c1; ++x) shade(x, y, mask(x));  // right corner square
        paint_span(y, c1, x1, x0, m);
    };

    const ShadowMask shadow(w, h, g);
    if (shadow.empty()) {
        parallel_for(H, [&](std::size_t y) { shade_span(std::uint32_t(y), 0, W, nullptr); });
    } else {
        parallel_for(shadow.blocks(), [&](std::size_t blk) {
            shadow.block(blk, [&](std::uint32_t y, std::uint32_t x0, std::uint32_t count, const float* m) {
                shade_span(y, x0, x0 + count, m);
            });
        });
    }
    return canvas;
}

}  // namespace

RgbaImage compose_capture(const RgbaImage& capture, const MatteBackground& background, float padding,
                          std::uint32_t mode, std::uint32_t upscale) {
    if (background.is_none()) {
        // An exact copy, made on the pool so that the fresh pages are touched in parallel.
        RgbaImage copy = RgbaImage::uninitialized(capture.width, capture.height);
        const std::size_t bytes = std::min(copy.pixels.size(), capture.pixels.size());
        constexpr std::size_t kChunk = std::size_t(256) << 10;
        parallel_for((bytes + kChunk - 1) / kChunk, [&](std::size_t c) {
            const std::size_t at = c * kChunk;
            std::memcpy(copy.pixels.data() + at, capture.pixels.data() + at, std::min(kChunk, bytes - at));
        });
        if (capture.pixels.size() != copy.pixels.size()) copy.pixels = capture.pixels;  // a malformed image, as it is
        return copy;
    }
    ComposeParams params{mode, 1.0f, 1.0f, padding};
    if (std::max(capture.width, capture.height) <= 1599 && upscale != 0) {
        const std::uint32_t k = std::min<std::uint32_t>(upscale, 4);
        params.scale = float(k);
        if (k != 1) {
            const RgbaImage big = resize_image(capture, capture.width * k, capture.height * k, ResampleFilter::Lanczos3);
            return compose_on_matte(big, background, params);
        }
    }
    return compose_on_matte(capture, background, params);
}

std::vector<float> box_blur_rows(std::vector<float> plane, std::size_t row_len, std::uint32_t r) {
    if (row_len == 0 || plane.empty()) return plane;
    const std::size_t rows = plane.size() / row_len;
    std::vector<float> scratch(plane.size());
    // A ragged tail (not a whole row) is carried through unchanged.
    std::copy(plane.begin() + rows * row_len, plane.end(), scratch.begin() + rows * row_len);
    for (int pass = 0; pass < 3; ++pass) {
        parallel_for(rows, [&](std::size_t y) {
            const float* in = plane.data() + y * row_len;
            float* out = scratch.data() + y * row_len;
            // An all-zero row stays exactly zero; skip the arithmetic.
            if (in[0] == 0.0f && in[row_len - 1] == 0.0f &&
                std::all_of(in, in + row_len, [](float v) { return v == 0.0f; })) {
                std::fill(out, out + row_len, 0.0f);
                return;
            }
            blur_one_row(in, out, row_len, r);
        });
        plane.swap(scratch);
    }
    return plane;
}

void swap_red_blue_opaque(std::span<std::uint8_t> pixels) {
    constexpr std::size_t CHUNK = 16384;  // pixels per work item; each pixel is independent
    const std::size_t count = pixels.size() / 4;
    const std::size_t items = (count + CHUNK - 1) / CHUNK;
    parallel_for(items, [&](std::size_t item) {
        const std::size_t end = std::min(count, (item + 1) * CHUNK);
        for (std::size_t i = item * CHUNK; i < end; ++i) {
            std::uint8_t* p = pixels.data() + i * 4;
            std::swap(p[0], p[2]);
            p[3] = 255;
        }
    });
}

void copy_image_into(const RgbaImage& from, RgbaImage& into) {
    if (&from == &into) return;
    const std::size_t n = from.pixels.size();
    into.pixels.clear();  // a buffer that must grow carries nothing over
    if (!into.pixels.try_resize_uninitialized(n)) throw std::bad_alloc();
    into.width = from.width;
    into.height = from.height;
    constexpr std::size_t CHUNK = 256 * 1024;  // bytes per work item
    parallel_for((n + CHUNK - 1) / CHUNK, [&](std::size_t item) {
        const std::size_t at = item * CHUNK;
        std::memcpy(into.pixels.data() + at, from.pixels.data() + at, std::min(CHUNK, n - at));
    });
}

}  // namespace qc
