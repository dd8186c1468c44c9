// PNG files: the program's own encoder (8-bit RGBA; row stripes filtered and deflated
// in parallel by the program's own deflater and joined into one zlib stream) and a
// WIC decoder.
#pragma once

#include "error.h"
#include "files.h"
#include "image.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qc {

// Receives the encoded file; an error is passed on.
using PngSink = std::function<Status(std::string_view bytes)>;

// Encodes the image as a PNG file (8-bit RGBA, default compression, adaptive
// row filtering, sRGB chunk). The bytes are the same whatever the thread count and
// whichever processor-specific code runs.
[[nodiscard]] Status encode_png_to(const RgbaImage& image, const PngSink& sink);
[[nodiscard]] Result<std::string> encode_png(const RgbaImage& image);
// Encodings started in this process so far: a capture's file and clipboard share one.
[[nodiscard]] std::uint64_t png_encode_count() noexcept;

// Decodes any PNG that WIC reads into 8-bit RGBA, alpha not premultiplied.
[[nodiscard]] Result<RgbaImage> decode_png(std::span<const std::uint8_t> bytes);
[[nodiscard]] Result<RgbaImage> decode_png(std::string_view bytes);
[[nodiscard]] Result<RgbaImage> load_png_file(const fs::path& path);

// Row by row, without the whole picture in memory: a PNG of 8 bits per channel, not
// interlaced, grey or colour, with or without alpha, and without a transparency key.
// `start` gets the size first (false stops the reading); then `row` gets each row as
// RGBA, top down, in `row_bytes` (reused between calls). Gives false for any other
// kind of PNG (decode_png reads those), an error for a broken file.
struct PngRowReader {
    std::function<bool(std::uint32_t width, std::uint32_t height)> start;
    std::function<void(const std::uint8_t* rgba)> row;
};
[[nodiscard]] Result<bool> read_png_rows(std::span<const std::uint8_t> bytes, const PngRowReader& reader,
                                         std::vector<std::uint8_t>& row_bytes);

// The row filters run 32 bytes at a time where the processor has AVX2 (the default),
// else 16 at a time as any x86-64 can; both give the same bytes. Turning the wide
// filters on where they are not available leaves them off.
[[nodiscard]] bool png_wide_filters_available() noexcept;
void png_set_wide_filters(bool on) noexcept;

// Rows per deflate stripe for an image of this size (the last stripe may be shorter).
[[nodiscard]] std::uint32_t png_stripe_rows(std::uint32_t width, std::uint32_t height) noexcept;

}  // namespace qc
