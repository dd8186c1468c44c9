/*
 * Turns the performance counter into 100 ns ticks, using a frequency read once when the single
 * shared clock is built on first use.
 */
#include "clock.h"

#include <windows.h>

namespace qc {
namespace {

class PerformanceClock final : public Clock {
public:
    PerformanceClock() noexcept {
        LARGE_INTEGER f{};
        QueryPerformanceFrequency(&f);
        // now() divides by this, so it must never be zero.
        frequency_ = f.QuadPart > 0 ? f.QuadPart : 1;
    }
    std::int64_t now() noexcept override {
        LARGE_INTEGER c{};
        QueryPerformanceCounter(&c);
        // Whole seconds and the remainder apart, so the product never overflows.
        const std::int64_t secs = c.QuadPart / frequency_, rest = c.QuadPart % frequency_;
        // At 3,000,000 counts a second, 7,500,000 counts give 2 s and 1,500,000 left: 20,000,000 +
        // 5,000,000 ticks.
        return secs * TICKS_PER_SECOND + rest * TICKS_PER_SECOND / frequency_;
    }
    void sleep_ms(std::uint32_t ms) noexcept override { Sleep(ms); }

private:
    std::int64_t frequency_ = 1;
};

}  // namespace

Clock& real_clock() noexcept {
    static PerformanceClock clock;
    return clock;
}

}  // namespace qc
