#include "compose.h"

#include "pool.h"
#include "resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace qc {
namespace {

// Float to unsigned by dropping the fraction; negatives and NaN give 0.
std::uint32_t trunc_u32(float v) noexcept {
    if (!(v > 0.0f)) return 0;
    if (v >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
    return std::uint32_t(v);
}

// clamp that stays defined when the limits are out of order.
float clampf(float v, float lo, float hi) noexcept { return std::fmin(std::fmax(v, lo), hi); }

std::uint8_t channel_byte(float v) noexcept { return std::uint8_t(trunc_u32(clampf(v, 0.0f, 255.0f))); }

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

constexpr std::size_t COLUMN_BLOCK = 64;

// One box pass down `cw` interleaved columns of n rows: per column exactly the
// arithmetic of blur_one_row.
void blur_columns(const float* in, float* out, std::size_t n, std::size_t cw, std::uint32_t r) {
    const float factor = 1.0f / float(2 * std::size_t(r) + 1);
    float sum[COLUMN_BLOCK];
    for (std::size_t c = 0; c < cw; ++c) sum[c] = float(r) * in[c];
    const std::size_t first_end = std::min<std::size_t>(r, n - 1);
    for (std::size_t k = 0; k <= first_end; ++k)
        for (std::size_t c = 0; c < cw; ++c) sum[c] += in[k * cw + c];
    if (r > n - 1)
        for (std::size_t c = 0; c < cw; ++c) sum[c] += float(r - (n - 1)) * in[(n - 1) * cw + c];
    for (std::size_t k = 0; k < n; ++k) {
        const float* add = in + std::min<std::size_t>(k + r + 1, n - 1) * cw;
        const float* sub = in + (k >= r ? k - r : 0) * cw;
        float* o = out + k * cw;
        for (std::size_t c = 0; c < cw; ++c) {
            o[c] = factor * sum[c];
            sum[c] += add[c];
            sum[c] -= sub[c];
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

void fill_background(RgbaImage& canvas, const MatteBackground& background) {
    const std::uint32_t W = canvas.width;
    const std::uint32_t H = canvas.height;
    const float fw = float(W);
    const float fh = float(H);
    if (const auto* grad = background.gradient()) {
        const MatteColor from = grad->from;
        const MatteColor to = grad->to;
        std::vector<float> xf(W);
        for (std::uint32_t x = 0; x < W; ++x) xf[x] = float(x) / fw;
        parallel_for(H, [&](std::size_t y) {
            std::uint8_t* px = canvas.row(std::uint32_t(y));
            const float fy = float(y);
            const float yf = fy / fh;
            const float dark = 1.0f - 0.08f * fy / fh;
            for (std::uint32_t x = 0; x < W; ++x, px += 4) {
                const float t = (xf[x] + yf) * 0.5f;
                px[0] = channel_byte((from.r + (to.r - from.r) * t) * dark * 255.0f);
                px[1] = channel_byte((from.g + (to.g - from.g) * t) * dark * 255.0f);
                px[2] = channel_byte((from.b + (to.b - from.b) * t) * dark * 255.0f);
                px[3] = 255;
            }
        });
    } else if (const auto* mesh = background.mesh()) {
        // exp(-k (dx^2 + dy^2)) splits into a column factor and a row factor per blob.
        const float M = std::fmax(fw, fh);
        const std::size_t nb = mesh->blobs.size();
        std::vector<float> col(nb * W);
        std::vector<float> kdiv(nb);
        for (std::size_t b = 0; b < nb; ++b) {
            const MeshBlob& bl = mesh->blobs[b];
            const float rr = bl.radius * M;
            kdiv[b] = rr * rr;
            const float cx = bl.x * fw;
            for (std::uint32_t x = 0; x < W; ++x) {
                const float dx = float(x) - cx;
                col[b * W + x] = std::exp(-2.2f * (dx * dx) / kdiv[b]);
            }
        }
        const MatteColor base = mesh->base;
        parallel_for(H, [&](std::size_t y) {
            std::vector<float> rowf(nb);
            for (std::size_t b = 0; b < nb; ++b) {
                const float dy = float(y) - mesh->blobs[b].y * fh;
                rowf[b] = std::exp(-2.2f * (dy * dy) / kdiv[b]);
            }
            std::uint8_t* px = canvas.row(std::uint32_t(y));
            for (std::uint32_t x = 0; x < W; ++x, px += 4) {
                float cr = base.r, cg = base.g, cb = base.b;
                for (std::size_t b = 0; b < nb; ++b) {
                    const MeshBlob& bl = mesh->blobs[b];
                    const float wgt = col[b * W + x] * rowf[b];
                    cr += (bl.r - base.r) * wgt;
                    cg += (bl.g - base.g) * wgt;
                    cb += (bl.b - base.b) * wgt;
                }
                px[0] = channel_byte(clampf(cr, 0.0f, 1.0f) * 255.0f);
                px[1] = channel_byte(clampf(cg, 0.0f, 1.0f) * 255.0f);
                px[2] = channel_byte(clampf(cb, 0.0f, 1.0f) * 255.0f);
                px[3] = 255;
            }
        });
    } else {
        parallel_for(H, [&](std::size_t y) {
            std::uint8_t* px = canvas.row(std::uint32_t(y));
            for (std::uint32_t x = 0; x < W; ++x) px[x * 4 + 3] = 255;  // black
        });
    }
}

}  // namespace

RgbaImage render_matte_canvas(std::uint32_t w, std::uint32_t h, const MatteBackground& background,
                              const ComposeParams& params) {
    const MatteGeometry g = matte_geometry(w, h, params);
    const std::uint32_t W = g.width;
    const std::uint32_t H = g.height;
    RgbaImage canvas(W, H);
    if (canvas.empty()) return canvas;
    fill_background(canvas, background);

    // Shadow mask: the content's rounded rectangle moved down by dy, blurred three
    // times along rows and three times along columns, then darkening the canvas.
    // Its rows before blurring come in few kinds: zero, the rows whose coverage
    // depends on the column only (qy <= 0), and the corner rows. Equal rows blur
    // to equal rows, so each kind is blurred once and the full plane never exists.
    const std::uint32_t top = g.pad_y + g.shadow_dy;
    const std::uint32_t shadow_rows = top < H ? std::min(h, H - top) : 0;
    const std::uint32_t r = g.blur;
    std::vector<std::uint32_t> kind(H, 0);  // 0 = all zero; k > 0 = profiles row k - 1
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
    std::vector<float> profiles(source_row.size() * std::size_t(W), 0.0f);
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
    if (source_row.empty()) return canvas;

    // Column passes over blocks of adjacent columns: per column the same running
    // sums as blurring the transposed plane row by row.
    const std::size_t blocks = (W + COLUMN_BLOCK - 1) / COLUMN_BLOCK;
    parallel_for(blocks, [&](std::size_t blk) {
        const std::size_t c0 = blk * COLUMN_BLOCK;
        const std::size_t cw = std::min<std::size_t>(COLUMN_BLOCK, W - c0);
        // Per-thread scratch: fresh pages for every block would cost more than the blur.
        thread_local std::vector<float> a, b;
        a.resize(std::size_t(H) * cw);
        b.resize(a.size());
        bool any = false;
        for (std::uint32_t y = 0; y < H; ++y) {
            float* dst = a.data() + std::size_t(y) * cw;
            if (kind[y] == 0) {
                std::fill_n(dst, cw, 0.0f);
                continue;
            }
            const float* src = profiles.data() + std::size_t(kind[y] - 1) * W + c0;
            for (std::size_t c = 0; c < cw; ++c) {
                dst[c] = src[c];
                any |= src[c] != 0.0f;
            }
        }
        // All-zero columns stay exactly zero: nothing to darken there.
        if (any) {
            const float* result = a.data();
            if (r != 0) {
                blur_columns(a.data(), b.data(), H, cw, r);
                blur_columns(b.data(), a.data(), H, cw, r);
                blur_columns(a.data(), b.data(), H, cw, r);
                result = b.data();
            }
            for (std::uint32_t y = 0; y < H; ++y) {
                const float* m = result + std::size_t(y) * cw;
                std::uint8_t* px = canvas.at(std::uint32_t(c0), y);
                for (std::size_t c = 0; c < cw; ++c, px += 4) darken(px, m[c]);
            }
        }
        release_large_scratch(a);
        release_large_scratch(b);
    });
    return canvas;
}

void paste_capture_rounded(RgbaImage& canvas, const RgbaImage& capture, const ComposeParams& params) {
    if (capture.pixels.size() < std::size_t(capture.width) * capture.height * 4) return;
    Source src{capture.pixels.data(), capture.width, capture.height, false};
    paste_rounded(canvas, src, capture.width, capture.height, params);
}

void paste_video_frame(RgbaImage& canvas, std::span<const std::uint8_t> bgra, std::uint32_t width,
                       std::uint32_t height, const ComposeParams& params) {
    const std::size_t row_bytes = std::size_t(width) * 4;
    const std::size_t whole = row_bytes ? bgra.size() / row_bytes : 0;
    Source src{bgra.data(), width, std::uint32_t(std::min<std::size_t>(whole, height)), true};
    paste_rounded(canvas, src, width, height, params);
}

RgbaImage compose_capture(const RgbaImage& capture, const MatteBackground& background, float padding,
                          std::uint32_t mode, std::uint32_t upscale) {
    if (background.is_none()) return capture;
    ComposeParams params{mode, 1.0f, 1.0f, padding};
    if (std::max(capture.width, capture.height) <= 1599 && upscale != 0) {
        const std::uint32_t k = std::min<std::uint32_t>(upscale, 4);
        params.scale = float(k);
        if (k != 1) {
            const RgbaImage big = resize_image(capture, capture.width * k, capture.height * k, ResampleFilter::Lanczos3);
            RgbaImage canvas = render_matte_canvas(big.width, big.height, background, params);
            paste_capture_rounded(canvas, big, params);
            return canvas;
        }
    }
    RgbaImage canvas = render_matte_canvas(capture.width, capture.height, background, params);
    paste_capture_rounded(canvas, capture, params);
    return canvas;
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

}  // namespace qc
