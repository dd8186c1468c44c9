// PNG files: the program's own encoder (8-bit RGBA on zlib, row stripes deflated
// in parallel and joined into one zlib stream) and a WIC decoder.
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

namespace qc {

// Receives the encoded file in pieces, in order; an error stops the encoding.
using PngSink = std::function<Status(std::string_view bytes)>;

// Encodes the image as a PNG file (8-bit RGBA, default compression, adaptive
// row filtering, sRGB chunk). The bytes are the same whatever the thread count.
[[nodiscard]] Status encode_png_to(const RgbaImage& image, const PngSink& sink);
[[nodiscard]] Result<std::string> encode_png(const RgbaImage& image);

// Decodes any PNG that WIC reads into 8-bit RGBA, alpha not premultiplied.
[[nodiscard]] Result<RgbaImage> decode_png(std::span<const std::uint8_t> bytes);
[[nodiscard]] Result<RgbaImage> decode_png(std::string_view bytes);
[[nodiscard]] Result<RgbaImage> load_png_file(const fs::path& path);

// Rows per deflate stripe for an image of this size (the last stripe may be shorter).
[[nodiscard]] std::uint32_t png_stripe_rows(std::uint32_t width, std::uint32_t height) noexcept;

}  // namespace qc
