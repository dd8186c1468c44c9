// Pixel buffers: what code written for a byte vector relies on, and the growth in
// reserved address space that long images use.
#include "image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

using namespace qc;

namespace {

std::vector<std::uint8_t> counting(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    std::iota(v.begin(), v.end(), std::uint8_t(1));
    return v;
}

}  // namespace

TEST(PixelBuffer, BehavesLikeTheByteVector) {
    PixelBuffer zero(10);
    EXPECT_EQ(zero, std::vector<std::uint8_t>(10, 0));
    EXPECT_EQ(PixelBuffer(5, 7), std::vector<std::uint8_t>(5, 7));
    EXPECT_TRUE(PixelBuffer().empty());

    const std::vector<std::uint8_t> bytes = counting(300);
    PixelBuffer b = bytes;
    EXPECT_EQ(b, bytes);
    const std::vector<std::uint8_t> back = b;
    EXPECT_EQ(back, bytes);

    // Copies are deep; moves leave the source empty.
    PixelBuffer copy = b;
    copy[0] = 99;
    EXPECT_EQ(b[0], 1);
    PixelBuffer moved = std::move(copy);
    EXPECT_TRUE(copy.empty());  // NOLINT: checking the moved-from state on purpose
    EXPECT_EQ(moved[0], 99);
    copy = moved;
    EXPECT_EQ(copy, moved);

    // Growing clears the new bytes, also those a shrink gave up before.
    b.resize(100);
    b.resize(200);
    for (std::size_t i = 100; i < 200; ++i) ASSERT_EQ(b[i], 0) << i;
    EXPECT_EQ(0, std::memcmp(b.data(), bytes.data(), 100));
    b.resize(5000, 3);
    EXPECT_EQ(b[4999], 3);
    b.assign(4, 8);
    EXPECT_EQ(b, std::vector<std::uint8_t>(4, 8));
    std::size_t sum = 0;
    for (std::uint8_t v : b) sum += v;
    EXPECT_EQ(sum, 32u);
}

TEST(PixelBuffer, UninitialisedImageHasItsSize) {
    RgbaImage img = RgbaImage::uninitialized(7, 3);
    EXPECT_EQ(img.pixels.size(), 7u * 3 * 4);
    EXPECT_EQ(img.stride(), 28u);
    EXPECT_EQ(RgbaImage(7, 3).pixels, std::vector<std::uint8_t>(84, 0));
}

TEST(PixelBuffer, ReservedSpaceGrowsInPlaceUpToItsEnd) {
    const std::size_t room = std::size_t(64) << 20;
    PixelBuffer b = PixelBuffer::reserve_address_space(room);
    ASSERT_EQ(b.reserved_bytes(), room);
    EXPECT_EQ(b.committed_bytes(), 0u);
    ASSERT_TRUE(b.try_resize_uninitialized(1000));
    std::uint8_t* base = b.data();
    std::memset(b.data(), 5, 1000);
    // Steps of 3 MB: the data stays put and commits follow the size, not a doubling.
    for (std::size_t n = 3 << 20; n <= room; n += 3 << 20) {
        ASSERT_TRUE(b.try_resize_uninitialized(n));
        ASSERT_EQ(b.data(), base);
        ASSERT_GE(b.committed_bytes(), n);
        ASSERT_LE(b.committed_bytes(), n + (std::size_t(4) << 20));
        b[n - 1] = 1;  // the memory is there to write
    }
    EXPECT_EQ(b[999], 5);
    const std::size_t before = b.size();
    EXPECT_FALSE(b.try_resize_uninitialized(room + 1));
    EXPECT_EQ(b.size(), before);
    EXPECT_EQ(b.data(), base);

    // A copy is ordinary memory with the same bytes.
    PixelBuffer copy = b;
    EXPECT_EQ(copy.reserved_bytes(), 0u);
    EXPECT_EQ(copy, b);

    // resize, unlike the try form, carries on past the reservation in ordinary memory.
    b.resize(room + 10, 9);
    EXPECT_EQ(b.reserved_bytes(), 0u);
    EXPECT_EQ(b[999], 5);
    EXPECT_EQ(b[room + 9], 9);
}
