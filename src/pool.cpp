#include "pool.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace qc {
namespace {

// Win32 SRWLOCK + CONDITION_VARIABLE: under Wine, winpthreads' condition
// variables dispatch an order of magnitude slower.
class Pool {
public:
    Pool() {
        unsigned hw = std::max(1u, std::thread::hardware_concurrency());
        workers_ = std::min(hw, 64u) - 1;
        for (unsigned i = 0; i < workers_; ++i) {
            HANDLE h = CreateThread(nullptr, 0, &Pool::thread_main, this, 0, nullptr);
            if (h) CloseHandle(h);
        }
    }

    std::size_t threads() const noexcept {
        std::size_t limit = limit_.load(std::memory_order_relaxed);
        std::size_t all = workers_ + 1;
        return limit ? std::min(limit, all) : all;
    }
    void set_limit(std::size_t n) noexcept { limit_.store(n, std::memory_order_relaxed); }

    void run(std::size_t count, const std::function<void(std::size_t)>& fn) {
        std::size_t helpers = threads() - 1;
        if (count <= 1 || helpers == 0 || in_worker_ || !TryAcquireSRWLockExclusive(&job_lock_)) {
            for (std::size_t i = 0; i < count; ++i) fn(i);
            return;
        }
        helpers = std::min(helpers, count - 1);
        AcquireSRWLockExclusive(&lock_);
        fn_ = &fn;
        count_ = count;
        next_.store(0, std::memory_order_relaxed);
        wanted_ = helpers;
        active_ = 0;
        ++generation_;
        ReleaseSRWLockExclusive(&lock_);
        WakeAllConditionVariable(&wake_);

        work();

        AcquireSRWLockExclusive(&lock_);
        // No new helper may join once the caller is done; wait for those still inside.
        wanted_ = 0;
        while (active_ > 0) SleepConditionVariableSRW(&done_, &lock_, INFINITE, 0);
        fn_ = nullptr;
        ReleaseSRWLockExclusive(&lock_);
        ReleaseSRWLockExclusive(&job_lock_);
    }

private:
    static DWORD WINAPI thread_main(void* self) {
        static_cast<Pool*>(self)->loop();
        return 0;
    }

    void loop() {
        in_worker_ = true;
        unsigned long long seen = 0;
        AcquireSRWLockExclusive(&lock_);
        for (;;) {
            while (generation_ == seen || wanted_ == 0) {
                if (generation_ != seen) seen = generation_;
                SleepConditionVariableSRW(&wake_, &lock_, INFINITE, 0);
            }
            seen = generation_;
            --wanted_;
            ++active_;
            ReleaseSRWLockExclusive(&lock_);
            work();
            AcquireSRWLockExclusive(&lock_);
            if (--active_ == 0) WakeAllConditionVariable(&done_);
        }
    }

    void work() {
        const auto* fn = fn_;
        std::size_t count = count_;
        for (;;) {
            std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
            if (i >= count) break;
            (*fn)(i);
        }
    }

    unsigned workers_ = 0;
    std::atomic<std::size_t> limit_{0};
    SRWLOCK job_lock_ = SRWLOCK_INIT;
    SRWLOCK lock_ = SRWLOCK_INIT;
    CONDITION_VARIABLE wake_ = CONDITION_VARIABLE_INIT;
    CONDITION_VARIABLE done_ = CONDITION_VARIABLE_INIT;
    const std::function<void(std::size_t)>* fn_ = nullptr;
    std::size_t count_ = 0;
    std::atomic<std::size_t> next_{0};
    std::size_t wanted_ = 0;
    std::size_t active_ = 0;
    unsigned long long generation_ = 0;
    static thread_local bool in_worker_;
};

thread_local bool Pool::in_worker_ = false;

Pool& pool() {
    static Pool* p = new Pool();  // never destroyed: workers live until the process ends
    return *p;
}

}  // namespace

void parallel_for(std::size_t count, const std::function<void(std::size_t)>& fn) { pool().run(count, fn); }
std::size_t pool_thread_count() noexcept { return pool().threads(); }
void pool_set_thread_limit(std::size_t threads) noexcept { pool().set_limit(threads); }

}  // namespace qc
