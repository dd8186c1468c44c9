// Monotonic time and sleeping behind one seam, so that pacing, watchdogs and
// deadlines run on the real clock in the program and on a virtual one in tests.
#pragma once

#include <atomic>
#include <cstdint>

namespace qc {

// Ticks of 100 ns, the unit of every media time in the program.
inline constexpr std::int64_t TICKS_PER_SECOND = 10'000'000;
inline constexpr std::int64_t TICKS_PER_MS = 10'000;

class Clock {
public:
    virtual ~Clock() = default;
    // 100 ns ticks since an origin of the clock's own; never goes back.
    [[nodiscard]] virtual std::int64_t now() noexcept = 0;
    virtual void sleep_ms(std::uint32_t ms) noexcept = 0;
};

// The performance counter, and Sleep. Shared by every thread.
[[nodiscard]] Clock& real_clock() noexcept;

// Time that moves only when someone sleeps on it or advances it: a sleep returns at
// once, having moved the time forward by its length. Safe to read from any thread.
class VirtualClock final : public Clock {
public:
    explicit VirtualClock(std::int64_t start = 0) noexcept : ticks_(start) {}
    [[nodiscard]] std::int64_t now() noexcept override { return ticks_.load(); }
    void sleep_ms(std::uint32_t ms) noexcept override { ticks_ += std::int64_t(ms) * TICKS_PER_MS; }
    void advance(std::int64_t ticks) noexcept { ticks_ += ticks; }

private:
    std::atomic<std::int64_t> ticks_;
};

}  // namespace qc
