/*
 * Blocks the calling thread on its own waitable timer, and falls back to Sleep when creating,
 * arming or waiting fails.
 */
#include "timer.h"

#include "handle.h"
#include "per_thread.h"

#include <windows.h>

#include <algorithm>

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002  // absent from the mingw headers
#endif

namespace qc {
namespace {
PerThread<UniqueHandle> SLEEP_TIMER;
}  // namespace

void precise_sleep(std::int64_t duration) {
    if (duration <= 0) return;
    // One timer per thread, made on its first sleep.
    UniqueHandle& timer = SLEEP_TIMER.local();
    if (!timer)
        timer.reset(CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS));
    LARGE_INTEGER due;
    // Negative means relative to now; a positive value would be an absolute time.
    due.QuadPart = -duration;
    if (timer && SetWaitableTimer(timer.get(), &due, 0, nullptr, nullptr, FALSE) &&
        WaitForSingleObject(timer.get(), INFINITE) == WAIT_OBJECT_0)
        return;
    // 10,000 units make 1 ms: 25,000 sleeps 2 ms, anything under 1 ms sleeps 1. The cap stays
    // below INFINITE.
    const std::int64_t ms = std::max<std::int64_t>(duration / 10'000, 1);
    Sleep(static_cast<DWORD>(std::min<std::int64_t>(ms, 0x7FFFFFFF)));
}

}  // namespace qc
