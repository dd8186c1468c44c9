// Matte presets: the generated backgrounds a screenshot is set on.
#pragma once

#include "error.h"
#include "image.h"

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

namespace qc {

// An RGB colour with components in 0..1.
struct MatteColor {
    float r = 0.0f;
    float g = 0.0f;
    float b = 0.0f;
    friend bool operator==(const MatteColor&, const MatteColor&) = default;
};

// One soft colour blob of a mesh background.
struct MeshBlob {
    float x = 0.0f;       // centre, fraction of the canvas width
    float y = 0.0f;       // centre, fraction of the canvas height
    float radius = 0.0f;  // fall-off radius, fraction of the canvas's longer side
    float r = 0.0f;
    float g = 0.0f;
    float b = 0.0f;
    friend bool operator==(const MeshBlob&, const MeshBlob&) = default;
};

static_assert(sizeof(MeshBlob) == 6 * sizeof(float));

struct MatteBackground {
    // Diagonal blend from the top-left (`from`) to the bottom-right (`to`), darkened downwards.
    struct Gradient {
        MatteColor from;
        MatteColor to;
        friend bool operator==(const Gradient&, const Gradient&) = default;
    };
    // The base colour with each blob faded in around its centre.
    struct Mesh {
        std::vector<MeshBlob> blobs;
        MatteColor base;
        friend bool operator==(const Mesh&, const Mesh&) = default;
    };
    // No matte: the capture alone.
    struct None {
        friend bool operator==(const None&, const None&) = default;
    };

    std::variant<Gradient, Mesh, None> kind{None{}};

    MatteBackground() = default;
    MatteBackground(Gradient g) : kind(std::move(g)) {}
    MatteBackground(Mesh m) : kind(std::move(m)) {}
    MatteBackground(None n) : kind(n) {}

    [[nodiscard]] bool is_none() const noexcept { return std::holds_alternative<None>(kind); }
    [[nodiscard]] const Gradient* gradient() const noexcept { return std::get_if<Gradient>(&kind); }
    [[nodiscard]] const Mesh* mesh() const noexcept { return std::get_if<Mesh>(&kind); }
    friend bool operator==(const MatteBackground&, const MatteBackground&) = default;
};

struct MatteStyle {
    MatteBackground background;
    const char* name = "";  // constant display name: "Adaptive" ... "None"
};

inline constexpr float FALLBACK_MATTE_HUE = 232.0f;
// How many presets there are, and where the one without a matte stands; both are taken from
// the one table of presets in matte.cpp.
extern const std::size_t MATTE_STYLE_COUNT;
extern const std::size_t MATTE_NONE_INDEX;
// The preset a new configuration starts on ("Adaptive").
extern const std::size_t MATTE_DEFAULT_INDEX;
// The preset a remembered index stands for: itself while it names a preset, else the default one
// (an index from a newer or damaged configuration must not mean whichever preset is last).
[[nodiscard]] std::size_t remembered_matte(std::uint64_t last_style) noexcept;
// The numbers a user picks a preset by, as the program shows them: "1-<count>".
[[nodiscard]] std::string matte_pick_range();
// The one check of a preset number as a user gives it (1 to the count): its 0-based index,
// or "matte must be 1-<count>".
[[nodiscard]] Result<std::size_t> matte_index_of_number(std::uint64_t number);

// The capture's dominant hue in degrees, voted on a 64 x 64 area thumbnail;
// FALLBACK_MATTE_HUE when no hue band gathers enough weight.
[[nodiscard]] float dominant_hue(const RgbaImage& capture);

// hsl(H, S, L) with H in degrees (any value, wrapped) and S, L in 0..1.
[[nodiscard]] MatteColor hsl_color(float hue, float saturation, float lightness) noexcept;

// The presets for a given dominant hue, in their fixed order.
[[nodiscard]] std::vector<MatteStyle> matte_styles_for_hue(float h0);

// The presets for a capture, in their fixed order (Adaptive first, None last).
[[nodiscard]] std::vector<MatteStyle> build_matte_styles(const RgbaImage& capture);

}  // namespace qc
