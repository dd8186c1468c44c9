// The drawn application icon and the icon assets written by `--icon`.
#include "icon.h"

#include "console.h"
#include "compose.h"
#include "diag.h"
#include "gdi.h"
#include "handle.h"
#include "matte.h"
#include "png.h"
#include "resample.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qc {
namespace {

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }
// The cast drops the fraction instead of rounding, so 254.9 becomes 254.
std::uint8_t byte_of(double v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0)); }

// Low byte first, as the .ico format needs. The string must already reach past `at + 1`, because
// nothing is appended here.
void put_u16(std::string& s, std::size_t at, std::uint32_t v) {
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
void put_u32(std::string& s, std::size_t at, std::uint32_t v) {
    put_u16(s, at, v & 0xFFFF);
    put_u16(s, at + 2, v >> 16);
}

}  // namespace

std::vector<std::uint8_t> draw_app_icon_pixels() {
    constexpr int N = static_cast<int>(DRAWN_ICON_SIZE);
    std::vector<std::uint8_t> px(std::size_t(N) * N * 4);
    for (int y = 0; y < N; ++y) {
        for (int x = 0; x < N; ++x) {
            double fx = x + 0.5, fy = y + 0.5;
            double dx = fx - 16, dy = fy - 16;
            // Rounded square, 28 px wide, corner radius 8.
            double ox = std::abs(dx) - 6, oy = std::abs(dy) - 6;
            // Distance from an inner square of half-width 6: straight along the sides, round past
            // its corners. The shape ends at d = 8, so a side lies 6 + 8 = 14 px from the centre.
            // Column 2 has ox = 7.5 and full coverage, column 1 has ox = 8.5 and none, so only the
            // corners get partly covered pixels.
            double d = (ox > 0 && oy > 0) ? std::sqrt(ox * ox + oy * oy) : std::max(ox, oy);
            double a = clamp01(0.5 - (d - 8));
            // Violet-blue at the top left to teal at the bottom right.
            double t = (fx + fy) / 64;
            // Red, green and blue from 0 to 1. Halfway, at t = 0.5, they are 0.245, 0.52 and 0.85.
            double ch[3] = {0.36 - 0.23 * t, 0.32 + 0.40 * t, 0.92 - 0.14 * t};
            // White ring of radius 6.
            double r = std::sqrt(dx * dx + dy * dy);
            // Full strength within 0.9 px of the ring's line, fading to nothing at 1.9 px. The
            // factor 0.9 lets a tenth of the gradient show through the white.
            double m = clamp01(1.9 - std::abs(r - 6)) * 0.9;
            for (double& c : ch) c = c + (1 - c) * m;
            std::uint8_t* p = px.data() + (std::size_t(y) * N + x) * 4;
            // Blue goes first and the colours are scaled by coverage, because the bytes are copied
            // unchanged into the icon's 32-bit bitmap.
            p[0] = byte_of(ch[2] * a * 255);
            p[1] = byte_of(ch[1] * a * 255);
            p[2] = byte_of(ch[0] * a * 255);
            p[3] = byte_of(a * 255);
        }
    }
    return px;
}

UniqueIcon draw_app_icon() {
    constexpr int N = static_cast<int>(DRAWN_ICON_SIZE);
    BITMAPINFO bi = top_down_dib_info(N, N);
    void* bits = nullptr;
    // The bitmap owns the memory `bits` points to, so it is valid only while `colour` lives and is
    // not freed apart. The screen DC is needed for this call alone and goes at the end of the
    // statement.
    const GdiObject colour(CreateDIBSection(ScreenDc(GetDC(nullptr)).get(), &bi, DIB_RGB_COLORS, &bits, nullptr, 0));
    if (!colour || !bits) internal_fault("icon dib");
    std::vector<std::uint8_t> px = draw_app_icon_pixels();
    // Both sides hold 32 * 32 * 4 = 4096 bytes: rows of 32-bit pixels have no padding, so one copy
    // does for all rows.
    std::copy(px.begin(), px.end(), static_cast<std::uint8_t*>(bits));
    GdiFlush();
    // The icon takes copies of both bitmaps.
    const GdiObject mask(CreateBitmap(N, N, 1, 1, nullptr));
    ICONINFO info{};
    info.fIcon = TRUE;
    info.hbmMask = static_cast<HBITMAP>(mask.get());
    info.hbmColor = static_cast<HBITMAP>(colour.get());
    UniqueIcon icon(CreateIconIndirect(&info));
    if (!icon) internal_fault("icon");
    return icon;
}

// The initialiser of the static runs once, even when several threads make the first call together.
HICON load_app_icon() {
    // One for the process: windows and their classes share it, and a drawn one is kept as the
    // shared resource icon would be.
    static const HICON icon = [] {
        if (HMODULE module = GetModuleHandleW(nullptr)) {
            // Zero sizes with LR_DEFAULTSIZE ask for the system's icon size. LR_SHARED leaves the
            // handle to the system, so callers must not destroy it.
            HANDLE h = LoadImageW(module, MAKEINTRESOURCEW(APP_ICON_RESOURCE_ID), IMAGE_ICON, 0, 0,
                                  LR_DEFAULTSIZE | LR_SHARED);
            if (h) return static_cast<HICON>(h);
        }
        // Ownership is given up here, or the icon would be destroyed as the temporary goes out of
        // scope.
        return draw_app_icon().release();
    }();
    return icon;
}

RgbaImage icon_card_image() {
    RgbaImage card(640, 420);
    for (std::uint32_t y = 0; y < card.height; ++y) {
        for (std::uint32_t x = 0; x < card.width; ++x) {
            // Falls from 251 at the top left to about 237 at the bottom right. The divisors repeat
            // the card's size and must change with it.
            double o = 251 - 7 * (x / 640.0 + y / 420.0);
            std::uint8_t* p = card.at(x, y);
            p[0] = byte_of(o);
            p[1] = byte_of(o + 1);
            p[2] = byte_of(std::min(o + 4, 255.0));
            p[3] = 255;
        }
    }
    return card;
}

// The image must be square: the centre and radius come from the width and serve both axes.
void round_icon_corners(RgbaImage& img) {
    double size = img.width;
    double half = size / 2, radius = 0.2 * size;
    for (std::uint32_t y = 0; y < img.height; ++y) {
        for (std::uint32_t x = 0; x < img.width; ++x) {
            double qx = std::abs(x + 0.5 - half) - (half - radius);
            double qy = std::abs(y + 0.5 - half) - (half - radius);
            double mx = std::max(qx, 0.0), my = std::max(qy, 0.0);
            // Signed distance from the inner square, negative inside it. At size 256 the radius is
            // 51.2: pixel (0, 0) has d of about 71.7 and turns transparent, while (1, 128) has d =
            // 49.7 and keeps its alpha.
            double d = std::sqrt(mx * mx + my * my) + std::min(std::max(qx, qy), 0.0);
            std::uint8_t* p = img.at(x, y);
            // Scales the alpha already there, so a transparent pixel stays transparent.
            p[3] = byte_of(p[3] * clamp01(radius - d + 0.5));
        }
    }
}

std::string build_ico_file(const std::vector<std::pair<std::uint32_t, std::string>>& pngs) {
    // The PNG data starts right after the entries: with seven images, at 6 + 16 * 7 = 118.
    std::size_t header = 6 + 16 * pngs.size();
    std::string ico(header, '\0');
    put_u16(ico, 0, 0);
    // Type 1 marks an icon; a cursor file has 2.
    put_u16(ico, 2, 1);
    put_u16(ico, 4, static_cast<std::uint32_t>(pngs.size()));
    std::uint32_t offset = static_cast<std::uint32_t>(header);
    for (std::size_t i = 0; i < pngs.size(); ++i) {
        const auto& [size, bytes] = pngs[i];
        std::size_t e = 6 + 16 * i;
        // One byte cannot hold 256, so the format writes that size as 0.
        ico[e] = static_cast<char>(size >= 256 ? 0 : size);
        ico[e + 1] = ico[e];
        ico[e + 2] = 0;
        ico[e + 3] = 0;
        put_u16(ico, e + 4, 1);
        put_u16(ico, e + 6, 32);
        put_u32(ico, e + 8, static_cast<std::uint32_t>(bytes.size()));
        put_u32(ico, e + 12, offset);
        // Each entry points past the PNGs before it, which holds only while the loop below appends
        // them in this same order.
        offset += static_cast<std::uint32_t>(bytes.size());
    }
    for (const auto& [size, bytes] : pngs) ico += bytes;
    return ico;
}

RgbaImage icon_artwork() {
    MatteBackground::Mesh mesh;
    mesh.base = MatteColor{0.10f, 0.08f, 0.24f};
    mesh.blobs = {
        MeshBlob{0.10f, 0.12f, 0.62f, 0.44f, 0.32f, 0.92f},
        MeshBlob{0.90f, 0.18f, 0.55f, 0.10f, 0.62f, 0.58f},
        MeshBlob{0.55f, 1.00f, 0.60f, 0.66f, 0.22f, 0.48f},
    };
    MatteStyle aurora{MatteBackground(std::move(mesh)), "Aurora"};
    return compose_capture(icon_card_image(), aurora.background, 0.17f, 1, 2);
}

Status write_app_icon_assets(const fs::path& outdir) {
    QC_CHECK(with_context(ensure_directory(outdir), "create the icon folder"));
    RgbaImage art = icon_artwork();
    std::vector<std::pair<std::uint32_t, std::string>> pngs;
    for (std::uint32_t size : APP_ICON_SIZES) {
        // Each size is made from the full artwork, not from the size before it, so resampling
        // losses do not add up.
        RgbaImage img = resize_image(art, size, size, ResampleFilter::Lanczos3);
        // Rounded after resizing, so the soft edge stays about one pixel wide at every size.
        round_icon_corners(img);
        std::string bytes = QC_TRY(with_context(encode_png(img), "encode the " + std::to_string(size) + " px icon"));
        // Must come before `bytes` is moved into the list below. This file exists only because 256
        // is among the sizes, and it stays behind if a later step fails.
        if (size == 256) QC_CHECK(with_context(write_file(outdir / L"icon-256.png", bytes), "write icon-256.png"));
        pngs.emplace_back(size, std::move(bytes));
    }
    fs::path ico = outdir / L"quillcast.ico";
    QC_CHECK(with_context(write_file(ico, build_ico_file(pngs)), "write quillcast.ico"));
    write_stderr_line(fill("icon: {} + icon-256.png ({} sizes)", path_utf8(ico), pngs.size()));
    return {};
}

}  // namespace qc
