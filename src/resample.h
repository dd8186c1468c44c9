// The program's own image resamplers on RgbaImage (separable, straight alpha).
#pragma once

#include "image.h"

#include <cstdint>

namespace qc {

enum class ResampleFilter {
    Area,        // mean of the covered source area, partial cells weighted by their share
    Triangle,    // bilinear tent, widened when shrinking
    Lanczos3,    // windowed sinc, three lobes
    CatmullRom,  // cubic with B = 0, C = 0.5
};

// Resizes `src` to exactly width x height with `filter`, all four channels
// filtered alike. An empty source or target gives a fully transparent image of
// the target size. Rows run on the process-wide pool; the bytes do not depend
// on the thread count.
[[nodiscard]] RgbaImage resize_image(const RgbaImage& src, std::uint32_t width, std::uint32_t height,
                                     ResampleFilter filter);

// Area-averaging thumbnail of exactly width x height (aspect not kept), made on
// the calling thread alone: it runs right after a capture, beside pool work.
[[nodiscard]] RgbaImage area_thumbnail(const RgbaImage& src, std::uint32_t width, std::uint32_t height);

// The filter kernels, exposed so tests can check weights against them.
[[nodiscard]] double resample_kernel(ResampleFilter filter, double x) noexcept;
[[nodiscard]] double resample_support(ResampleFilter filter) noexcept;

}  // namespace qc
