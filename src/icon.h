// The application icon: drawn in code for the tray and as a fallback, and the .ico/.png asset writer.
#pragma once

#include "error.h"
#include "files.h"
#include "handle.h"
#include "image.h"

#include <windows.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qc {

inline constexpr int APP_ICON_RESOURCE_ID = 1;
inline constexpr std::uint32_t DRAWN_ICON_SIZE = 32;
// The image sizes of the .ico, largest first.
inline constexpr std::uint32_t APP_ICON_SIZES[] = {256, 128, 64, 48, 32, 24, 16};

// The drawn icon, a new one each call.
[[nodiscard]] UniqueIcon draw_app_icon();
// The executable's icon resource 1, else the drawn icon: one for the process, never destroyed.
[[nodiscard]] HICON load_app_icon();
// The drawn icon's pixels: B, G, R, A per pixel, premultiplied, top-down, 32 x 32.
[[nodiscard]] std::vector<std::uint8_t> draw_app_icon_pixels();

// Writes <outdir>\quillcast.ico (seven PNG images) and <outdir>\icon-256.png. Used by `--icon`.
[[nodiscard]] Status write_app_icon_assets(const fs::path& outdir);

// Pieces of the asset writer.
[[nodiscard]] RgbaImage icon_card_image();  // the 640 x 420 card
[[nodiscard]] RgbaImage icon_artwork();     // the card on the Aurora mesh, square
void round_icon_corners(RgbaImage& img);      // radius 0.2 x size, alpha only
// An .ico file: header, one 16-byte entry per image, then the PNG streams in order.
[[nodiscard]] std::string build_ico_file(const std::vector<std::pair<std::uint32_t, std::string>>& pngs);

}  // namespace qc
