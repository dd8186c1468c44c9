// The program's own deflate encoder for PNG stripes: greedy matching tuned for filtered
// screen pictures (runs, neighbouring pixels, short hash chains) and one dynamic
// Huffman table per block. Output is plain deflate that any inflater reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace qc {

// The most bytes compress_stripe writes for `size` input bytes.
[[nodiscard]] std::size_t deflate_stripe_bound(std::size_t size) noexcept;

// Compresses stripes of one stream; keeps its tables between calls, so a thread reuses
// one for every stripe it takes. Not shared between threads.
class StripeDeflater {
public:
    StripeDeflater();
    ~StripeDeflater();
    StripeDeflater(const StripeDeflater&) = delete;
    StripeDeflater& operator=(const StripeDeflater&) = delete;

    // Compresses data[0, size) as raw deflate blocks into `out` (room for
    // deflate_stripe_bound(size) bytes) and returns the bytes written. Matches stay
    // inside the stripe (reaching into the stripe before measured no smaller on
    // screenshots, and cost a tenth of the time). The output ends on a byte boundary:
    // with the final block when `last`, else with an empty stored block, so stripes
    // compressed apart concatenate into one stream. The same input always gives the
    // same bytes.
    std::size_t compress(const std::uint8_t* data, std::size_t size, bool last, std::uint8_t* out);

private:
    struct Tables;
    std::unique_ptr<Tables> t_;
};

}  // namespace qc
