// The drawn icon's pixels, the icon handles, and the .ico/.png assets decoded back.
#include "icon.h"
#include "gdi.h"
#include "png.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace qc;

namespace {

std::uint32_t u16(const std::string& s, std::size_t at) {
    return std::uint8_t(s[at]) | (std::uint8_t(s[at + 1]) << 8);
}
std::uint32_t u32(const std::string& s, std::size_t at) { return u16(s, at) | (u16(s, at + 2) << 16); }

// The colour bitmap of an icon as B, G, R, A bytes, top-down.
std::vector<std::uint8_t> icon_colour_bits(HICON icon, int& width, int& height) {
    ICONINFO info{};
    if (!GetIconInfo(icon, &info)) return {};
    BITMAP bm{};
    GetObjectW(info.hbmColor, sizeof bm, &bm);
    width = bm.bmWidth;
    height = bm.bmHeight;
    BITMAPINFO bi = top_down_dib_info(width, height);
    std::vector<std::uint8_t> px(std::size_t(width) * height * 4);
    HDC dc = GetDC(nullptr);
    GetDIBits(dc, info.hbmColor, 0, height, px.data(), &bi, DIB_RGB_COLORS);
    ReleaseDC(nullptr, dc);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    return px;
}

}  // namespace

namespace {

// What the drawn icon shows, from B, G, R, A bytes (top-down, 32 x 32): checked on the drawn
// pixels and again on what an icon handle carries, so that a flipped, cut or opaque copy fails.
void expect_drawn_icon(const std::vector<std::uint8_t>& px) {
    ASSERT_EQ(px.size(), 32u * 32 * 4);
    auto at = [&](int x, int y) { return px.data() + (y * 32 + x) * 4; };
    for (auto [x, y] : {std::pair{0, 0}, {31, 31}, {31, 0}, {0, 31}})
        EXPECT_EQ(std::memcmp(at(x, y), "\0\0\0\0", 4), 0) << x << "," << y;
    // Centre: inside the ring's hole, t = 33/64: blue 216, green 134, red 61, full alpha.
    EXPECT_EQ(at(16, 16)[0], 216);
    EXPECT_EQ(at(16, 16)[1], 134);
    EXPECT_EQ(at(16, 16)[2], 61);
    EXPECT_EQ(at(16, 16)[3], 255);
    // On the ring (radius 6) the colour is lifted towards white.
    EXPECT_GT(at(22, 16)[1], at(16, 16)[1]);
    EXPECT_EQ(at(22, 16)[3], 255);
    // Violet-blue at the top left, teal at the bottom right (both off the ring).
    EXPECT_GT(at(10, 10)[0], at(21, 21)[0]);
    EXPECT_LT(at(10, 10)[1], at(21, 21)[1]);
    // Premultiplied: no colour byte above its alpha.
    for (std::size_t i = 0; i < px.size(); i += 4)
        for (int c = 0; c < 3; ++c) ASSERT_LE(px[i + c], px[i + 3]) << "pixel " << i / 4;
}

}  // namespace

TEST(DrawnIcon, CornersTransparentCentreOpaqueGradient) { expect_drawn_icon(draw_app_icon_pixels()); }

TEST(DrawnIcon, HandlesCarryTheDrawnPixels) {
    const UniqueIcon icon = draw_app_icon();
    ASSERT_TRUE(icon);
    int w = 0, h = 0;
    auto bits = icon_colour_bits(icon.get(), w, h);
    EXPECT_EQ(w, 32);
    EXPECT_EQ(h, 32);
    expect_drawn_icon(bits);

    // The test executable has no icon resource 1: windows still get the drawn icon, the same
    // one each time, not a new one for every window.
    HICON loaded = load_app_icon();
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(load_app_icon(), loaded);
    bits = icon_colour_bits(loaded, w, h);
    EXPECT_EQ(w, 32);
    expect_drawn_icon(bits);
}

TEST(IconAssets, CardAndCornerRounding) {
    RgbaImage card = icon_card_image();
    ASSERT_EQ(card.width, 640u);
    ASSERT_EQ(card.height, 420u);
    EXPECT_EQ(std::vector<std::uint8_t>(card.at(0, 0), card.at(0, 0) + 4), (std::vector<std::uint8_t>{251, 252, 255, 255}));
    EXPECT_EQ(std::vector<std::uint8_t>(card.at(639, 419), card.at(639, 419) + 4),
              (std::vector<std::uint8_t>{237, 238, 241, 255}));

    RgbaImage img(16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 200));
    round_icon_corners(img);
    EXPECT_EQ(img.at(0, 0)[3], 0);
    EXPECT_EQ(img.at(15, 15)[3], 0);
    EXPECT_EQ(img.at(8, 8)[3], 200);
    EXPECT_EQ(img.at(8, 0)[3], 200);  // straight edges keep their alpha
    EXPECT_EQ(img.at(0, 0)[0], 200);  // colour bytes untouched
}

TEST(IconAssets, IcoDirectoryLayout) {
    std::string ico = build_ico_file({{256, std::string(10, 'a')}, {48, std::string(3, 'b')}, {16, "c"}});
    ASSERT_EQ(ico.size(), 6u + 3 * 16 + 14);
    EXPECT_EQ(u16(ico, 0), 0u);
    EXPECT_EQ(u16(ico, 2), 1u);
    EXPECT_EQ(u16(ico, 4), 3u);
    EXPECT_EQ(std::uint8_t(ico[6]), 0);  // 256 is written as 0
    EXPECT_EQ(std::uint8_t(ico[7]), 0);
    EXPECT_EQ(std::uint8_t(ico[22]), 48);
    EXPECT_EQ(u16(ico, 6 + 4), 1u);
    EXPECT_EQ(u16(ico, 6 + 6), 32u);
    EXPECT_EQ(u32(ico, 6 + 8), 10u);
    EXPECT_EQ(u32(ico, 6 + 12), 54u);
    EXPECT_EQ(u32(ico, 22 + 12), 64u);
    EXPECT_EQ(u32(ico, 38 + 12), 67u);
    EXPECT_EQ(ico.substr(54), std::string(10, 'a') + "bbbc");
}

TEST(IconAssets, WritesIcoAndPngThatDecodeBack) {
    fs::path dir = test::fresh_temp_dir("icon_assets") / L"nested" / L"assets";
    auto r = write_app_icon_assets(dir);
    ASSERT_TRUE(r.has_value()) << r.error().text();

    std::string ico = test::read_text(dir / L"quillcast.ico");
    std::string png256 = test::read_text(dir / L"icon-256.png");
    ASSERT_GE(ico.size(), 118u);
    EXPECT_EQ(u16(ico, 0), 0u);
    EXPECT_EQ(u16(ico, 2), 1u);
    ASSERT_EQ(u16(ico, 4), 7u);
    std::uint32_t expected_offset = 118;
    const std::uint32_t sizes[] = {256, 128, 64, 48, 32, 24, 16};
    for (int i = 0; i < 7; ++i) {
        std::size_t e = 6 + 16 * i;
        EXPECT_EQ(std::uint8_t(ico[e]), sizes[i] == 256 ? 0 : sizes[i]);
        EXPECT_EQ(std::uint8_t(ico[e + 1]), std::uint8_t(ico[e]));
        EXPECT_EQ(std::uint8_t(ico[e + 2]), 0);
        EXPECT_EQ(u16(ico, e + 4), 1u);
        EXPECT_EQ(u16(ico, e + 6), 32u);
        std::uint32_t len = u32(ico, e + 8), off = u32(ico, e + 12);
        EXPECT_EQ(off, expected_offset);
        ASSERT_LE(std::size_t(off) + len, ico.size());
        std::string bytes = ico.substr(off, len);
        expected_offset = off + len;
        auto img = decode_png(bytes);
        ASSERT_TRUE(img.has_value()) << sizes[i] << ": " << img.error().text();
        EXPECT_EQ(img->width, sizes[i]);
        EXPECT_EQ(img->height, sizes[i]);
        EXPECT_EQ(img->at(0, 0)[3], 0) << sizes[i];  // rounded corner
        EXPECT_EQ(img->at(sizes[i] / 2, sizes[i] / 2)[3], 255) << sizes[i];
        if (i == 0) {
            EXPECT_EQ(bytes, png256);
        }
    }
    EXPECT_EQ(expected_offset, ico.size());

    // Windows itself reads the file as an icon.
    HICON icon = static_cast<HICON>(LoadImageW(nullptr, (dir / L"quillcast.ico").c_str(), IMAGE_ICON, 48, 48, LR_LOADFROMFILE));
    ASSERT_NE(icon, nullptr);
    int w = 0, h = 0;
    auto bits = icon_colour_bits(icon, w, h);
    EXPECT_EQ(w, 48);
    EXPECT_EQ(h, 48);
    DestroyIcon(icon);
}

TEST(IconAssets, FolderThatIsAFileFails) {
    fs::path dir = test::fresh_temp_dir("icon_assets_file");
    test::write_text(dir / L"taken", "x");
    auto r = write_app_icon_assets(dir / L"taken");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().has_context("create the icon folder")) << r.error().text();
}
