/*
 * Tests NaN and both limits before the cast, which is undefined for values outside the 32-bit
 * range.
 */
#include "ink.h"

#include <cmath>
#include <limits>

namespace qc {

std::int32_t trunc_sat(float v) noexcept {
    if (std::isnan(v)) return 0;
    if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    // As a float this limit rounds to 2147483648, so whatever is below it fits.
    if (v >= 2147483647.0f) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v);
}

}  // namespace qc
