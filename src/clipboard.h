// Clipboard writers: an image (CF_DIB, "PNG", optionally the saved file), a text, a file.
#pragma once

#include "error.h"
#include "files.h"
#include "image.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qc {

// The retries outlast a clipboard manager's usual hold (their sleeps add up to 960 ms).
inline constexpr int CLIPBOARD_OPEN_ATTEMPTS = 16;
inline constexpr wchar_t CLIPBOARD_PNG_FORMAT[] = L"PNG";

// Puts the image as CF_DIB and "PNG" and, when a path is given, the file as CF_HDROP.
// Only CF_DIB is required; the other two are best effort.
[[nodiscard]] Status copy_image_to_clipboard(const RgbaImage& image,
                                             const std::optional<fs::path>& file_path = std::nullopt);
// The same with the image's PNG already encoded (the bytes just saved to its file), so
// the clipboard's "PNG" is that file byte for byte and nothing is encoded twice.
[[nodiscard]] Status copy_image_to_clipboard(const RgbaImage& image, const std::optional<fs::path>& file_path,
                                             std::string_view png);
[[nodiscard]] Status copy_text_to_clipboard(std::string_view utf8_text);
[[nodiscard]] Status copy_file_to_clipboard(const fs::path& file_path);

// Opens the clipboard with the program's clipboard window as its owner, retrying while another
// program holds it; between tries the calling thread's windows are still drawn and answer
// messages sent to them.
[[nodiscard]] Status open_clipboard_with_retry();
// Hands a copy of the bytes to the open clipboard under the format.
[[nodiscard]] Status set_clipboard_bytes(std::uint32_t format, std::span<const std::uint8_t> bytes);
// Closes the clipboard; failures are ignored.
void close_clipboard_guard() noexcept;

// Closes the clipboard when the scope ends.
class ClipboardGuard {
public:
    ClipboardGuard() = default;
    ~ClipboardGuard() { close_clipboard_guard(); }
    ClipboardGuard(const ClipboardGuard&) = delete;
    ClipboardGuard& operator=(const ClipboardGuard&) = delete;
};

// Milliseconds waited after the k-th failed open (k = 1..15); 0 after the last.
[[nodiscard]] constexpr std::uint32_t clipboard_retry_delay_ms(int failed_attempt) noexcept {
    return failed_attempt >= 1 && failed_attempt < CLIPBOARD_OPEN_ATTEMPTS ? 8u * static_cast<std::uint32_t>(failed_attempt) : 0u;
}

// The blocks as they go on the clipboard.
[[nodiscard]] std::vector<std::uint8_t> build_dib_block(const RgbaImage& image);
[[nodiscard]] std::vector<std::uint8_t> build_hdrop_block(const fs::path& file_path);
[[nodiscard]] std::vector<std::uint8_t> build_unicode_text_block(std::string_view utf8_text);
[[nodiscard]] constexpr std::size_t dib_stride(std::uint32_t width) noexcept {
    return (static_cast<std::size_t>(width) * 3 + 3) & ~static_cast<std::size_t>(3);
}

// When the clipboard's file list names `deleted`, the list is dropped and the picture
// formats stay, so nothing pastes a file that is gone.
void drop_file_from_clipboard(const fs::path& deleted);

}  // namespace qc
