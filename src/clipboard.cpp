#include "clipboard.h"

namespace qc {

Status copy_image_to_clipboard(const RgbaImage&, const std::optional<fs::path>&) { return fail("not implemented yet"); }
Status copy_text_to_clipboard(std::string_view) { return fail("not implemented yet"); }
Status copy_file_to_clipboard(const fs::path&) { return fail("not implemented yet"); }
Status open_clipboard_with_retry() { return fail("not implemented yet"); }
Status set_clipboard_bytes(std::uint32_t, std::span<const std::uint8_t>) { return fail("not implemented yet"); }
void close_clipboard_guard() noexcept {}
std::vector<std::uint8_t> build_dib_block(const RgbaImage&) { return {}; }
std::vector<std::uint8_t> build_hdrop_block(const fs::path&) { return {}; }
std::vector<std::uint8_t> build_unicode_text_block(std::string_view) { return {}; }

}  // namespace qc
