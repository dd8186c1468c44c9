/*
 * Manages the bytes of a picture in one of two kinds of memory: a heap block, or reserved address
 * space committed piece by piece. Growth goes through try_resize_uninitialized, which picks the
 * way by whether `reserved_` is set and reports failure without changing the buffer; the throwing
 * methods build on it. Within a reservation the data stays put, but resizing past it, or copying
 * in more than is committed, moves the buffer to the heap for good. Replacements are built in a
 * second buffer and swapped in, so a failed allocation leaves the old contents whole.
 */
#include "image.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace qc {
namespace {

// Reserved space is committed in steps of this size: few system calls, and at most
// one step of memory more than the image needs.
constexpr std::size_t COMMIT_STEP = std::size_t(4) << 20;

// A multiple of `step`, zero included, comes back as it is; with a 4 MiB step, 5 MiB becomes 8
// MiB.
std::size_t round_up(std::size_t n, std::size_t step) noexcept {
    const std::size_t r = n % step;
    return r ? n + (step - r) : n;
}

}  // namespace

PixelBuffer::PixelBuffer(std::size_t n, std::uint8_t value) {
    // For n = 0 nothing is allocated and `data_` stays null, hence the test before the memset.
    if (!try_resize_uninitialized(n)) throw std::bad_alloc();
    if (n) std::memset(data_, value, n);
}

PixelBuffer::PixelBuffer(const std::vector<std::uint8_t>& bytes) {
    if (!try_resize_uninitialized(bytes.size())) throw std::bad_alloc();
    if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
}

PixelBuffer::PixelBuffer(const PixelBuffer& other) {
    if (!try_resize_uninitialized(other.size_)) throw std::bad_alloc();
    if (other.size_) std::memcpy(data_, other.data_, other.size_);
}

PixelBuffer& PixelBuffer::operator=(const PixelBuffer& other) {
    if (this == &other) return *this;
    // `capacity_` counts committed bytes only, so a reserved buffer keeps its reservation just
    // when the copy fits in those.
    if (other.size_ <= capacity_) {
        size_ = other.size_;
    } else {
        PixelBuffer fresh = uninitialized(other.size_);
        swap(fresh);
    }
    if (other.size_) std::memcpy(data_, other.data_, other.size_);
    return *this;
}

PixelBuffer PixelBuffer::uninitialized(std::size_t n) {
    PixelBuffer b;
    if (!b.try_resize_uninitialized(n)) throw std::bad_alloc();
    return b;
}

// Nothing is committed yet: `capacity_` stays 0, and the first growth makes the memory usable.
PixelBuffer PixelBuffer::reserve_address_space(std::size_t max_bytes) noexcept {
    PixelBuffer b;
    if (max_bytes == 0) return b;
    void* base = VirtualAlloc(nullptr, max_bytes, MEM_RESERVE, PAGE_NOACCESS);
    if (!base) return b;
    b.data_ = static_cast<std::uint8_t*>(base);
    b.reserved_ = max_bytes;
    return b;
}

void PixelBuffer::release() noexcept {
    if (!data_) return;
    // MEM_RELEASE takes the reservation's base address and a size of 0, so `data_` must never be
    // moved off that base.
    if (reserved_) VirtualFree(data_, 0, MEM_RELEASE);
    else std::free(data_);
    data_ = nullptr;
    size_ = capacity_ = reserved_ = 0;
}

bool PixelBuffer::grow_heap(std::size_t n) noexcept {
    // Geometric growth, as std::vector: repeated appends stay linear overall.
    std::size_t cap = std::max(n, capacity_ + capacity_ / 2);
    void* p = std::malloc(cap);
    // Without room for the spare half, the exact size is tried. The old block is freed only after
    // the copy, so a failure loses nothing.
    if (!p && cap > n) {
        cap = n;
        p = std::malloc(cap);
    }
    if (!p) return false;
    if (size_) std::memcpy(p, data_, size_);
    std::free(data_);
    data_ = static_cast<std::uint8_t*>(p);
    capacity_ = cap;
    return true;
}

bool PixelBuffer::commit_up_to(std::size_t n) noexcept {
    if (n <= capacity_) return true;
    if (n > reserved_) return false;
    // With 10 MiB reserved and 4 committed, asking for 5 commits up to 8, and asking for 9 then
    // stops at 10, not 12.
    const std::size_t target = std::min(reserved_, round_up(n, COMMIT_STEP));
    if (!VirtualAlloc(data_ + capacity_, target - capacity_, MEM_COMMIT, PAGE_READWRITE)) {
        // A smaller step may still fit where a whole one does not.
        if (target == n || !VirtualAlloc(data_ + capacity_, n - capacity_, MEM_COMMIT, PAGE_READWRITE)) return false;
        // Windows commits whole pages, so the rest of the last page is usable too, as far as the
        // reservation goes.
        capacity_ = std::min(round_up(n, 4096), reserved_);
        return true;
    }
    capacity_ = target;
    return true;
}

// A first heap allocation is exact; only later growth adds spare room. Shrinking keeps the memory.
bool PixelBuffer::try_resize_uninitialized(std::size_t n) noexcept {
    if (n > capacity_) {
        if (reserved_) {
            if (!commit_up_to(n)) return false;
        } else if (size_ == 0 && capacity_ == 0) {
            void* p = std::malloc(n);
            if (!p) return false;
            data_ = static_cast<std::uint8_t*>(p);
            capacity_ = n;
        } else if (!grow_heap(n)) {
            return false;
        }
    }
    size_ = n;
    return true;
}

void PixelBuffer::resize(std::size_t n, std::uint8_t value) {
    const std::size_t old = size_;
    // For a reserved buffer capacity() is the whole reservation, so this is true only beyond it.
    if (n > capacity() && reserved_) {
        // Past the reservation: carry on in ordinary memory.
        PixelBuffer moved = uninitialized(n);
        if (old) std::memcpy(moved.data_, data_, old);
        swap(moved);
    } else if (!try_resize_uninitialized(n)) {
        throw std::bad_alloc();
    }
    if (n > old) std::memset(data_ + old, value, n - old);
}

void PixelBuffer::assign(std::size_t n, std::uint8_t value) {
    // Emptied first, so resize copies no old bytes and fills all n with `value`.
    clear();
    resize(n, value);
}

void PixelBuffer::reserve(std::size_t n) {
    // Inside a reservation this returns without committing, so a later resize can still run out of
    // memory.
    if (n <= capacity()) return;
    const std::size_t keep = size_;
    if (reserved_) {
        PixelBuffer moved = uninitialized(n);
        if (keep) std::memcpy(moved.data_, data_, keep);
        // uninitialized(n) set the size to n; only the first `keep` bytes hold data.
        moved.size_ = keep;
        swap(moved);
        return;
    }
    void* p = std::malloc(n);
    if (!p) throw std::bad_alloc();
    if (keep) std::memcpy(p, data_, keep);
    std::free(data_);
    data_ = static_cast<std::uint8_t*>(p);
    capacity_ = n;
}

void PixelBuffer::shrink_to_fit() {
    if (size_ == capacity_ && !reserved_) return;
    if (size_ == 0) {
        release();
        return;
    }
    // A copy allocates exactly `size_` bytes on the heap, so a reserved buffer gives up its
    // address space here.
    PixelBuffer tight(*this);
    swap(tight);
}

void PixelBuffer::swap(PixelBuffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    std::swap(reserved_, other.reserved_);
}

bool operator==(const PixelBuffer& a, const PixelBuffer& b) noexcept {
    // Empty buffers may have null pointers, which memcmp must not be given.
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
}

bool operator==(const PixelBuffer& a, const std::vector<std::uint8_t>& b) noexcept {
    return a.size_ == b.size() && (a.size_ == 0 || std::memcmp(a.data_, b.data(), a.size_) == 0);
}

}  // namespace qc
