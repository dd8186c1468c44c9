// The picture that crosses subsystems: 8-bit RGBA, rows top-down, stride width * 4.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qc {

// The bytes of a picture. Reads like a std::vector<std::uint8_t> (and converts to
// one), but it can also hand out memory that nobody zero-filled, for code that
// writes every byte anyway, and it can grow in place inside reserved address space,
// so a long image never doubles or copies what it already holds.
class PixelBuffer {
public:
    using value_type = std::uint8_t;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = std::uint8_t&;
    using const_reference = const std::uint8_t&;
    using pointer = std::uint8_t*;
    using const_pointer = const std::uint8_t*;
    using iterator = std::uint8_t*;
    using const_iterator = const std::uint8_t*;

    PixelBuffer() noexcept = default;
    // n bytes of `value`, as std::vector(n, value).
    explicit PixelBuffer(std::size_t n, std::uint8_t value = 0);
    PixelBuffer(const std::vector<std::uint8_t>& bytes);  // NOLINT: reads as the vector it replaced
    PixelBuffer(const PixelBuffer& other);
    PixelBuffer(PixelBuffer&& other) noexcept { swap(other); }
    PixelBuffer& operator=(const PixelBuffer& other);
    PixelBuffer& operator=(PixelBuffer&& other) noexcept {
        PixelBuffer(std::move(other)).swap(*this);
        return *this;
    }
    ~PixelBuffer() { release(); }

    // n bytes whose values are whatever the memory held: the caller writes them all.
    [[nodiscard]] static PixelBuffer uninitialized(std::size_t n);
    // Empty, with address space for up to `max_bytes` reserved; memory is committed
    // only as the buffer grows and the data never moves. Empty (no reservation, and
    // reserved_bytes() 0) when the address space could not be had.
    [[nodiscard]] static PixelBuffer reserve_address_space(std::size_t max_bytes) noexcept;

    // Resizes without writing the new bytes; false (and nothing changed) when the
    // memory cannot be had. Reserved space never grows past its reservation.
    [[nodiscard]] bool try_resize_uninitialized(std::size_t n) noexcept;

    void resize(std::size_t n, std::uint8_t value = 0);  // std::bad_alloc when memory runs out
    void assign(std::size_t n, std::uint8_t value);
    void reserve(std::size_t n);
    void clear() noexcept { size_ = 0; }
    void shrink_to_fit();
    void swap(PixelBuffer& other) noexcept;

    [[nodiscard]] std::uint8_t* data() noexcept { return data_; }
    [[nodiscard]] const std::uint8_t* data() const noexcept { return data_; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    // Bytes usable without moving the data.
    [[nodiscard]] std::size_t capacity() const noexcept { return reserved_ ? reserved_ : capacity_; }
    // Bytes backed by memory now (for reserved space: what has been committed).
    [[nodiscard]] std::size_t committed_bytes() const noexcept { return capacity_; }
    [[nodiscard]] std::size_t reserved_bytes() const noexcept { return reserved_; }

    std::uint8_t& operator[](std::size_t i) noexcept { return data_[i]; }
    const std::uint8_t& operator[](std::size_t i) const noexcept { return data_[i]; }
    [[nodiscard]] std::uint8_t* begin() noexcept { return data_; }
    [[nodiscard]] std::uint8_t* end() noexcept { return data_ + size_; }
    [[nodiscard]] const std::uint8_t* begin() const noexcept { return data_; }
    [[nodiscard]] const std::uint8_t* end() const noexcept { return data_ + size_; }
    [[nodiscard]] std::uint8_t& front() noexcept { return data_[0]; }
    [[nodiscard]] std::uint8_t& back() noexcept { return data_[size_ - 1]; }

    operator std::vector<std::uint8_t>() const { return std::vector<std::uint8_t>(begin(), end()); }

    friend bool operator==(const PixelBuffer& a, const PixelBuffer& b) noexcept;
    friend bool operator==(const PixelBuffer& a, const std::vector<std::uint8_t>& b) noexcept;

private:
    // Heap: data_ owns capacity_ bytes. Reserved: data_ is the reservation's base,
    // reserved_ its size and capacity_ the committed part.
    void release() noexcept;
    [[nodiscard]] bool grow_heap(std::size_t n) noexcept;
    [[nodiscard]] bool commit_up_to(std::size_t n) noexcept;

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    std::size_t reserved_ = 0;
};

struct RgbaImage {
    PixelBuffer pixels;  // exactly width * height * 4 bytes
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Colour space tag: every producer makes sRGB and nothing converts it.
    static constexpr bool is_srgb = true;

    RgbaImage() = default;
    // All bytes zero (transparent black).
    RgbaImage(std::uint32_t w, std::uint32_t h) : pixels(std::size_t(w) * h * 4, 0), width(w), height(h) {}
    RgbaImage(std::uint32_t w, std::uint32_t h, const std::vector<std::uint8_t>& px) : pixels(px), width(w), height(h) {}
    // For producers that write every pixel: the memory is not cleared first, so the
    // producer's own (parallel) writes are the first to touch it.
    [[nodiscard]] static RgbaImage uninitialized(std::uint32_t w, std::uint32_t h) {
        return adopt(w, h, PixelBuffer::uninitialized(std::size_t(w) * h * 4));
    }
    [[nodiscard]] static RgbaImage adopt(std::uint32_t w, std::uint32_t h, PixelBuffer px) noexcept {
        RgbaImage img;
        img.pixels = std::move(px);
        img.width = w;
        img.height = h;
        return img;
    }

    [[nodiscard]] bool empty() const noexcept { return width == 0 || height == 0; }
    [[nodiscard]] std::size_t stride() const noexcept { return std::size_t(width) * 4; }
    [[nodiscard]] std::uint8_t* row(std::uint32_t y) noexcept { return pixels.data() + std::size_t(y) * stride(); }
    [[nodiscard]] const std::uint8_t* row(std::uint32_t y) const noexcept { return pixels.data() + std::size_t(y) * stride(); }
    [[nodiscard]] std::uint8_t* at(std::uint32_t x, std::uint32_t y) noexcept { return row(y) + std::size_t(x) * 4; }
    [[nodiscard]] const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const noexcept { return row(y) + std::size_t(x) * 4; }
    friend bool operator==(const RgbaImage&, const RgbaImage&) = default;
};

}  // namespace qc
