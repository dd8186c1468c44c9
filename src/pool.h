// The process-wide data-parallel pool for per-pixel work (rows, stripes).
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace qc {

// Calls fn(i) for every i in [0, count), spread over the pool's threads and the
// caller. Returns when all are done. Items must be independent so the result
// does not depend on the thread count. Several threads may call at once and
// share the workers; a nested call (from inside an item) runs on its own thread.
// If an item throws, the remaining items are skipped and the first exception is
// rethrown to the caller after every worker has left the call.
void parallel_for(std::size_t count, const std::function<void(std::size_t)>& fn);

// Threads taking part in parallel_for, the caller included (at least 1).
[[nodiscard]] std::size_t pool_thread_count() noexcept;
// Limits the threads used from now on (1 = serial); 0 restores the default.
void pool_set_thread_limit(std::size_t threads) noexcept;

// Pool items keep per-thread scratch vectors between items; one that grew past
// a few megabytes (a tall scroll capture) is released so idle workers hold little.
template <class T>
void release_large_scratch(std::vector<T>& scratch) {
    if (scratch.capacity() * sizeof(T) > (std::size_t(8) << 20)) {
        scratch.clear();
        scratch.shrink_to_fit();
    }
}

}  // namespace qc
