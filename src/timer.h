// Sleeping precisely: a high-resolution waitable timer where the system has one
// (Windows 10 1803 and later); a plain Sleep, which may wait a whole scheduler tick, else.
#pragma once

#include <cstdint>

namespace qc {

// Sleeps about `duration` 100 ns units (nothing for 0 or less).
void precise_sleep(std::int64_t duration);

}  // namespace qc
