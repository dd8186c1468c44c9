#include "png.h"

namespace qc {

Status encode_png_to(const RgbaImage&, const PngSink&) { return fail("not implemented yet"); }
Result<std::string> encode_png(const RgbaImage&) { return fail("not implemented yet"); }
Result<RgbaImage> decode_png(std::span<const std::uint8_t>) { return fail("not implemented yet"); }
Result<RgbaImage> decode_png(std::string_view) { return fail("not implemented yet"); }
Result<RgbaImage> load_png_file(const fs::path&) { return fail("not implemented yet"); }
std::uint32_t png_stripe_rows(std::uint32_t, std::uint32_t height) noexcept { return height; }

}  // namespace qc
