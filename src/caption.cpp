#include "caption.h"

#include "gdi.h"
#include "ink.h"
#include "text.h"
#include "handle.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

namespace qc {
namespace {

std::atomic<TextMaskSource> MASK_SOURCE{nullptr};

using Rgb = std::array<std::uint8_t, 3>;

void draw_pill(RgbaImage& canvas, std::int64_t left, std::int64_t top, std::int64_t right_excl,
               std::int64_t bottom_excl, float font_height, float opacity) {
    if (right_excl <= left || bottom_excl <= top) return;
    const float pw = float(std::max<std::int64_t>(right_excl - left, 1));
    const float ph = float(std::max<std::int64_t>(bottom_excl - top, 1));
    const float hw = pw / 2.0f, hh = ph / 2.0f;
    const float rr = std::max(std::min({0.24f * font_height, hw, hh}), 1.0f);
    const float alpha = clamp01(opacity);
    static constexpr Rgb PILL{12, 14, 20};
    const std::int64_t y_first = std::max<std::int64_t>(top, 0);
    const std::int64_t y_end = std::min<std::int64_t>(bottom_excl, canvas.height);
    const std::int64_t x_first = std::max<std::int64_t>(left, 0);
    const std::int64_t x_end = std::min<std::int64_t>(right_excl, canvas.width);
    for (std::int64_t y = y_first; y < y_end; ++y)
        for (std::int64_t x = x_first; x < x_end; ++x) {
            const float qx = std::fabs(float(x - left) + 0.5f - hw) - hw + rr;
            const float qy = std::fabs(float(y - top) + 0.5f - hh) - hh + rr;
            const float mx = std::max(qx, 0.0f), my = std::max(qy, 0.0f);
            const float dist = std::sqrt(mx * mx + my * my) + std::min(std::max(qx, qy), 0.0f);
            const float a = clamp01(rr - dist + 0.5f) * alpha;
            if (a > 0.0f) blend_rgb(canvas.at(std::uint32_t(x), std::uint32_t(y)), PILL, a);
        }
}

}  // namespace

std::optional<TextMask> render_text_mask(std::string_view text, std::int32_t height) {
    const std::wstring wide = to_wide(text);
    if (wide.size() > std::size_t(std::numeric_limits<int>::max())) return std::nullopt;
    const int length = int(wide.size());

    MemoryDc dc(CreateCompatibleDC(nullptr));
    if (!dc) return std::nullopt;
    const int font_height = height == std::numeric_limits<std::int32_t>::min() ? std::numeric_limits<int>::max() : -height;
    GdiObject font(CreateFontW(font_height, 0, 0, 0, 600, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                               CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"Segoe UI"));
    if (!font) return std::nullopt;
    Selected font_in(dc.get(), font.get());

    // DT_NOPREFIX: a caption is literal text, so "Q&A" keeps its ampersand in both the
    // measurement and the drawing.
    RECT measured{0, 0, 0, 0};
    DrawTextW(dc.get(), wide.c_str(), length, &measured, DT_CALCRECT | DT_NOPREFIX);
    const std::int64_t tw = std::int64_t(measured.right) - measured.left;
    const std::int64_t th = std::int64_t(measured.bottom) - measured.top;
    const std::int64_t width = (tw < 2 ? 1 : tw) + 4;
    const std::int64_t mask_height = (th < 2 ? 1 : th) + 2;
    if (width > std::numeric_limits<int>::max() / 4 || mask_height > std::numeric_limits<int>::max() / 4)
        return std::nullopt;

    BITMAPINFO bmi{};
    bmi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bmi.bmiHeader.biWidth = LONG(width);
    bmi.bmiHeader.biHeight = -LONG(mask_height);  // top-down
    bmi.bmiHeader.biPlanes = 1;
    bmi.bmiHeader.biBitCount = 32;
    bmi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    GdiObject bitmap(CreateDIBSection(dc.get(), &bmi, DIB_RGB_COLORS, &bits, nullptr, 0));
    if (!bitmap || !bits) return std::nullopt;
    {
        Selected bitmap_in(dc.get(), bitmap.get());
        SetBkMode(dc.get(), TRANSPARENT);
        SetTextColor(dc.get(), RGB(255, 255, 255));
        RECT target{2, 1, LONG(width), LONG(mask_height)};
        DrawTextW(dc.get(), wide.c_str(), length, &target, DT_NOPREFIX);
        GdiFlush();
    }

    TextMask mask;
    mask.width = std::uint32_t(width);
    mask.height = std::uint32_t(mask_height);
    mask.coverage.resize(std::size_t(width) * std::size_t(mask_height));
    const auto* src = static_cast<const std::uint8_t*>(bits);
    for (std::size_t i = 0; i < mask.coverage.size(); ++i) mask.coverage[i] = src[i * 4 + 2];
    return mask;
}

TextMaskSource set_text_mask_source(TextMaskSource source) noexcept { return MASK_SOURCE.exchange(source); }

std::optional<TextMask> make_text_mask(std::string_view text, std::int32_t height) {
    TextMaskSource source = MASK_SOURCE.load();
    return source ? source(text, height) : render_text_mask(text, height);
}

std::int32_t caption_font_height(float unit, float size) noexcept {
    return trunc_sat(std::max(24.0f * unit * size, 12.0f));
}

namespace {
int round_clamp(float v, int lo, int hi) {
    if (std::isnan(v)) return lo;
    const double r = std::round(double(v));
    return r < lo ? lo : (r > hi ? hi : int(r));
}
// The boxed caption's shadow drops k pixels down and k / 2 right; the outline reaches g every way.
int boxed_shadow_drop(float scale) { return round_clamp(scale, 1, 3); }
int outline_reach(float scale) { return round_clamp(2.0f * scale, 1, 5); }
}  // namespace

CaptionReach caption_reach(float unit, float size, bool boxed) noexcept {
    const double f = double(caption_font_height(unit, size));
    if (boxed) {
        const auto pad_x = std::int32_t(std::lround(0.3 * f)), pad_y = std::int32_t(std::lround(0.16 * f));
        const int drop = boxed_shadow_drop(unit * size);
        return CaptionReach{pad_x, pad_y, std::max(pad_x, drop / 2), std::max(pad_y, drop)};
    }
    const int g = outline_reach(unit * size);
    return CaptionReach{g, g, g, g};
}

CaptionOrigin caption_origin_inside(float x, float y, std::uint32_t mask_width, std::uint32_t mask_height,
                                    CaptionReach reach, std::uint32_t width, std::uint32_t height) noexcept {
    // The painter truncates the position: a quarter pixel in keeps the first column. Written
    // as max/min so that a caption wider than the picture keeps its left or top edge inside.
    // Nothing of it shows (a crop left it out): it stays out rather than jump in.
    if (x >= float(width) || y >= float(height) || x + float(mask_width) <= 0.0f || y + float(mask_height) <= 0.0f)
        return CaptionOrigin{x, y};
    auto inside = [](float at, float lo, float hi) {
        if (at >= lo && at <= hi) return at;
        return std::max(std::min(at, hi), lo + 0.25f);
    };
    return CaptionOrigin{inside(x, float(reach.left), float(width) - float(mask_width) - float(reach.right)),
                         inside(y, float(reach.top), float(height) - float(mask_height) - float(reach.bottom))};
}

namespace {

void draw_caption_mask(RgbaImage& canvas, float x, float y, const TextMask* mask, std::int32_t font_height,
                       const CaptionStyle& style) {
    const Rgb& colour = annotation_colour(style.color);
    const std::int64_t x0 = trunc_sat(x + style.offset_x);
    const std::int64_t y0 = trunc_sat(y + style.offset_y);
    const float f = float(font_height);
    const bool boxed = style.backdrop != 0;

    if (boxed) {
        const CaptionReach pad = caption_reach(style.unit, style.size, true);
        const std::int64_t pad_x = pad.left, pad_y = pad.top;
        draw_pill(canvas, x0 - pad_x, y0 - pad_y, x0 + std::int64_t(mask->width) + pad_x,
                  y0 + std::int64_t(mask->height) + pad_y, f, style.backdrop_opacity);
    }

    struct Offset {
        int dx, dy;
    };
    Offset offsets[5];
    int offset_count = 0;
    float strength = 0.0f;
    const float scale = style.unit * style.size;
    if (boxed) {
        const int k = boxed_shadow_drop(scale);
        offsets[0] = {0, k};
        offsets[1] = {k / 2, k};
        offset_count = 2;
        strength = 0.46f;
    } else {
        const int g = outline_reach(scale);
        offsets[0] = {-g, 0};
        offsets[1] = {g, 0};
        offsets[2] = {0, -g};
        offsets[3] = {0, g};
        offsets[4] = {g, g};
        offset_count = 5;
        strength = 0.72f;
    }
    static constexpr Rgb SHADOW{8, 9, 13};
    for (std::uint32_t row = 0; row < mask->height; ++row)
        for (std::uint32_t col = 0; col < mask->width; ++col) {
            const std::uint8_t m = mask->coverage[std::size_t(row) * mask->width + col];
            if (m == 0) continue;
            const float a = float(m) / 255.0f * strength;
            for (int i = 0; i < offset_count; ++i)
                blend_at(canvas, x0 + col + offsets[i].dx, y0 + row + offsets[i].dy, SHADOW, a);
        }
    for (std::uint32_t row = 0; row < mask->height; ++row)
        for (std::uint32_t col = 0; col < mask->width; ++col) {
            const std::uint8_t m = mask->coverage[std::size_t(row) * mask->width + col];
            if (m > 0) blend_at(canvas, x0 + col, y0 + row, colour, float(m) / 255.0f);
        }
}

std::optional<TextMask> caption_mask(std::string_view text, std::int32_t font_height) {
    if (text.empty()) return std::nullopt;
    auto mask = make_text_mask(text, font_height);
    if (!mask || mask->coverage.size() < std::size_t(mask->width) * mask->height) return std::nullopt;
    return mask;
}

}  // namespace

void draw_caption(RgbaImage& canvas, float x, float y, std::string_view text, const CaptionStyle& style) {
    const std::int32_t font_height = caption_font_height(style.unit, style.size);
    const auto mask = caption_mask(text, font_height);
    if (mask) draw_caption_mask(canvas, x, y, &*mask, font_height, style);
}

void draw_caption_inside(RgbaImage& canvas, float x, float y, std::string_view text, const CaptionStyle& style) {
    const std::int32_t font_height = caption_font_height(style.unit, style.size);
    const auto mask = caption_mask(text, font_height);
    if (!mask) return;
    const CaptionOrigin at =
        caption_origin_inside(x + style.offset_x, y + style.offset_y, mask->width, mask->height,
                              caption_reach(style.unit, style.size, style.backdrop != 0), canvas.width, canvas.height);
    draw_caption_mask(canvas, at.x - style.offset_x, at.y - style.offset_y, &*mask, font_height, style);
}

}  // namespace qc
