/*
 * Turns a capture into the list of matte backgrounds offered for it. build_matte_styles takes the
 * capture's strongest hue from dominant_hue and passes it to matte_styles_for_hue, which runs each
 * table entry's make function; most of those shift the hue by fixed degrees and mix their colours
 * through hsl_color. The one table also yields the count, the default and "None" positions, and
 * the accepted pick numbers, so stored indexes, shown numbers and built styles share one order.
 */
#include "matte.h"

#include "resample.h"

#include <array>
#include <cmath>
#include <string_view>

namespace qc {

// Each sufficiently opaque, coloured thumbnail pixel votes for one of 24 hue bands, 15 degrees
// wide. The result is the weighted mean hue inside the winning band, which needs no wrap handling
// because a band never crosses 0. Reds on either side of 0 therefore vote apart: 350 goes to band
// 23, 10 to band 0.
float dominant_hue(const RgbaImage& capture) {
    constexpr std::uint32_t THUMB = 64;
    constexpr int BINS = 24;
    // An empty capture leaves the thumbnail fully transparent, so nothing votes.
    const RgbaImage thumb = area_thumbnail(capture, THUMB, THUMB);
    std::array<float, BINS> weight{};
    std::array<float, BINS> hue_sum{};
    for (std::size_t i = 0; i + 3 < thumb.pixels.size(); i += 4) {
        const std::uint8_t* px = thumb.pixels.data() + i;
        if (px[3] < 200) continue;
        const float r = px[0] / 255.0f;
        const float g = px[1] / 255.0f;
        const float bl = px[2] / 255.0f;
        const float mx = std::fmax(r, std::fmax(g, bl));
        const float mn = std::fmin(r, std::fmin(g, bl));
        const float l = (mx + mn) / 2.0f;
        // A grey has no hue, and d would be 0 in the divisions below.
        if (mx == mn) continue;
        const float d = mx - mn;
        float h;
        if (r == mx) h = std::fmod((g - bl) / d, 6.0f);
        else if (g == mx) h = (bl - r) / d + 2.0f;
        else h = (r - g) / d + 4.0f;
        h = std::fmod(h * 60.0f, 360.0f);
        const float s = l > 0.5f ? d / (2.0f - mx - mn) : d / (mx + mn);
        // Near-greys, near-blacks and near-whites have no vote.
        if (!(s > 0.25f && l >= 0.15f && l < 0.85f)) continue;
        // fmod keeps the sign, so a red leaning to blue arrives negative: -10 becomes 350.
        if (h < 0.0f) h += 360.0f;
        int bin = int(h / 360.0f * 24.0f);
        // A tiny negative hue plus 360 can round to exactly 360, which would index band 24.
        if (bin > BINS - 1) bin = BINS - 1;
        if (bin < 0) bin = 0;
        const float w = s * (1.0f - std::fabs(l - 0.5f));
        weight[bin] += w;
        hue_sum[bin] += w * h;
    }
    int best = 0;
    for (int b = 1; b < BINS; ++b) {
        // Ties go to the later bin.
        if (weight[b] >= weight[best]) best = b;
    }
    // One vote weighs at most 1, so at least seven of the 4096 pixels must share a band. With no
    // votes the weight is 0 and the fallback is returned.
    if (weight[best] > 6.0f) return hue_sum[best] / weight[best];
    return FALLBACK_MATTE_HUE;
}

// c is the spread between the largest and smallest component, and m lifts all three to the
// lightness. Saturation 0.58 at lightness 0.66 gives c = 0.3944 and m = 0.4628, so components run
// from 0.4628 to 0.8572.
MatteColor hsl_color(float hue, float saturation, float lightness) noexcept {
    const float c = (1.0f - std::fabs(2.0f * lightness - 1.0f)) * saturation;
    const float m = lightness - c / 2.0f;
    float wrapped = std::fmod(hue, 360.0f);
    if (wrapped < 0.0f) wrapped += 360.0f;
    const float hp = wrapped / 60.0f;
    const float x = c * (1.0f - std::fabs(std::fmod(hp, 2.0f) - 1.0f));
    float r, g, b;
    switch (int(hp)) {
        case 0: r = c, g = x, b = 0; break;
        case 1: r = x, g = c, b = 0; break;
        case 2: r = 0, g = c, b = x; break;
        case 3: r = 0, g = x, b = c; break;
        case 4: r = x, g = 0, b = c; break;
        // Sector 5, and also 6 when wrapping a tiny negative hue rounds to 360: x is then 0,
        // giving the same red as hue 0.
        default: r = c, g = 0, b = x; break;
    }
    return {r + m, g + m, b + m};
}

namespace {

using G = MatteBackground::Gradient;
using M = MatteBackground::Mesh;

MeshBlob blob(float x, float y, float radius, MatteColor c) { return MeshBlob{x, y, radius, c.r, c.g, c.b}; }

// The presets in their fixed order: config.json's last_style is an index into this table and
// history.json's style a name from it, so a new preset goes at the end. Every count and range the
// program shows is taken from here.
struct MattePreset {
    const char* name;
    MatteBackground (*make)(float h0);
};
// Hue offsets may leave 0..360, since hsl_color wraps them: h0 = 10 gives Adaptive -4, taken as
// 356. Slate, Paper and None ignore the hue.
constexpr MattePreset MATTE_PRESETS[] = {
    {"Adaptive", [](float h0) -> MatteBackground {
         return G{hsl_color(h0 - 14, 0.58f, 0.66f), hsl_color(h0 + 32, 0.52f, 0.40f)};
     }},
    {"Deep", [](float h0) -> MatteBackground {
         return G{hsl_color(h0 + 10, 0.45f, 0.30f), hsl_color(h0 - 30, 0.55f, 0.12f)};
     }},
    {"Aurora", [](float h0) -> MatteBackground {
         return M{{blob(0.12f, 0.15f, 0.60f, hsl_color(h0 + 40, 0.65f, 0.46f)),
                   blob(0.88f, 0.22f, 0.52f, hsl_color(h0 - 55, 0.60f, 0.40f)),
                   blob(0.50f, 0.98f, 0.55f, hsl_color(h0 + 165, 0.36f, 0.26f))},
                  hsl_color(h0, 0.35f, 0.15f)};
     }},
    {"Slate", [](float) -> MatteBackground {
         return G{{0.2112f, 0.22848f, 0.2688f}, {0.0774f, 0.08496f, 0.1026f}};
     }},
    {"Paper", [](float) -> MatteBackground {
         return G{{0.9712f, 0.9637333f, 0.9488f}, {0.8376f, 0.85104f, 0.8824f}};
     }},
    {"Pop", [](float h0) -> MatteBackground {
         return G{hsl_color(h0 + 150, 0.62f, 0.58f), hsl_color(h0 + 200, 0.68f, 0.34f)};
     }},
    {"None", [](float) -> MatteBackground { return MatteBackground::None{}; }},
};

// An unknown name gives the table's size, which the first static_assert below turns into a build
// error.
constexpr std::size_t index_of_preset(std::string_view name) {
    for (std::size_t i = 0; i < std::size(MATTE_PRESETS); ++i)
        if (name == MATTE_PRESETS[i].name) return i;
    return std::size(MATTE_PRESETS);
}

}  // namespace

extern const std::size_t MATTE_STYLE_COUNT = std::size(MATTE_PRESETS);
extern const std::size_t MATTE_NONE_INDEX = index_of_preset("None");
extern const std::size_t MATTE_DEFAULT_INDEX = index_of_preset("Adaptive");
static_assert(index_of_preset("None") < std::size(MATTE_PRESETS));
static_assert(index_of_preset("Adaptive") == 0, "a configuration without last_style holds 0: the default preset");
static_assert(std::size(MATTE_PRESETS) <= 9, "the matte picker chooses a preset by the keys 1-9");

// Compared in 64 bits before narrowing, so a huge stored value cannot shrink into a valid index.
std::size_t remembered_matte(std::uint64_t last_style) noexcept {
    return last_style < MATTE_STYLE_COUNT ? static_cast<std::size_t>(last_style) : MATTE_DEFAULT_INDEX;
}

std::string matte_pick_range() { return "1-" + std::to_string(MATTE_STYLE_COUNT); }

Result<std::size_t> matte_index_of_number(std::uint64_t number) {
    // Zero must be refused before the subtraction, which would wrap; with seven presets, 1 gives 0
    // and 7 gives 6.
    if (number < 1 || number > MATTE_STYLE_COUNT) return fail("matte must be " + matte_pick_range());
    return static_cast<std::size_t>(number - 1);
}

// A style's position equals its preset index. The names point at string literals, so they outlive
// the list.
std::vector<MatteStyle> matte_styles_for_hue(float h0) {
    std::vector<MatteStyle> styles;
    styles.reserve(MATTE_STYLE_COUNT);
    for (const MattePreset& preset : MATTE_PRESETS) styles.push_back({preset.make(h0), preset.name});
    return styles;
}

std::vector<MatteStyle> build_matte_styles(const RgbaImage& capture) {
    return matte_styles_for_hue(dominant_hue(capture));
}

}  // namespace qc
