// The program's own image resamplers on RgbaImage (separable, straight alpha).
#pragma once

#include "image.h"

#include <cstdint>
#include <memory>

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

// resize_image for a picture that arrives row by row, top down (a PNG being read): the
// same bytes, without the whole source in memory. Runs on the calling thread.
class RowResampler {
public:
    RowResampler(std::uint32_t src_width, std::uint32_t src_height, std::uint32_t width, std::uint32_t height,
                 ResampleFilter filter);
    RowResampler(const RowResampler&) = delete;
    RowResampler& operator=(const RowResampler&) = delete;
    ~RowResampler();
    // The next source row, src_width RGBA pixels.
    void add_row(const std::uint8_t* rgba);
    // The resized picture, once every source row has been added.
    [[nodiscard]] RgbaImage finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Area-averaging thumbnail of exactly width x height (aspect not kept), made on
// the calling thread alone: it runs right after a capture, beside pool work.
[[nodiscard]] RgbaImage area_thumbnail(const RgbaImage& src, std::uint32_t width, std::uint32_t height);

// The filter kernels, exposed so tests can check weights against them.
[[nodiscard]] double resample_kernel(ResampleFilter filter, double x) noexcept;
[[nodiscard]] double resample_support(ResampleFilter filter) noexcept;

}  // namespace qc
