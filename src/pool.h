// The process-wide data-parallel pool for per-pixel work (rows, stripes).
#pragma once

#include <cstddef>
#include <functional>

namespace qc {

// Calls fn(i) for every i in [0, count), spread over the pool's threads and the
// caller. Returns when all are done. Items must be independent so the result
// does not depend on the thread count. Nested calls and calls made while the
// pool is busy with another caller's work run on the calling thread.
void parallel_for(std::size_t count, const std::function<void(std::size_t)>& fn);

// Threads taking part in parallel_for, the caller included (at least 1).
[[nodiscard]] std::size_t pool_thread_count() noexcept;
// Limits the threads used from now on (1 = serial); 0 restores the default.
void pool_set_thread_limit(std::size_t threads) noexcept;

}  // namespace qc
