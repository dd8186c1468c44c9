#include "pool.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace qc {
namespace {

// True on pool workers and on a caller while it runs its own items: a nested
// parallel_for runs serially there instead of waiting on threads it may be holding up.
thread_local bool t_inside_pool = false;

// One parallel_for call; lives on its caller's stack until every helper has left.
struct QueuedJob {
    const std::function<void(std::size_t)>* fn = nullptr;
    std::size_t count = 0;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::size_t slots = 0;   // helpers that may still join (guarded by the pool lock)
    std::size_t active = 0;  // helpers inside work() (guarded by the pool lock)
    std::exception_ptr error;  // first failure (guarded by the pool lock)
};

// Persistent workers woken through Win32 SRWLOCK + CONDITION_VARIABLE: under Wine,
// winpthreads' condition variables dispatch an order of magnitude slower and
// spawning threads per call costs tens of milliseconds. They live outside the job
// registry on purpose: made once, idle between calls, holding no file or handle, so
// the end of the process may cut them and nothing waits for them. Several callers may run
// jobs at once; idle workers help the oldest job that still has items and slots.
class Pool {
public:
    Pool() {
        unsigned hw = std::max(1u, std::thread::hardware_concurrency());
        unsigned wanted = std::min(hw, 64u) - 1;
        for (unsigned i = 0; i < wanted; ++i) {
            HANDLE h = CreateThread(nullptr, 0, &Pool::thread_main, this, 0, nullptr);
            if (!h) break;
            CloseHandle(h);
            ++workers_;
        }
    }

    std::size_t threads() const noexcept {
        std::size_t limit = limit_.load(std::memory_order_relaxed);
        std::size_t all = std::size_t(workers_) + 1;
        return limit ? std::min(limit, all) : all;
    }
    void set_limit(std::size_t n) noexcept { limit_.store(n, std::memory_order_relaxed); }

    void run(std::size_t count, const std::function<void(std::size_t)>& fn) {
        if (count == 0) return;
        std::size_t helpers = threads() - 1;
        if (count == 1 || helpers == 0 || t_inside_pool) {
            for (std::size_t i = 0; i < count; ++i) fn(i);
            return;
        }
        QueuedJob job;
        job.fn = &fn;
        job.count = count;
        job.slots = std::min(helpers, count - 1);

        AcquireSRWLockExclusive(&lock_);
        jobs_.push_back(&job);
        ReleaseSRWLockExclusive(&lock_);
        WakeAllConditionVariable(&wake_);

        t_inside_pool = true;
        work(job);
        t_inside_pool = false;

        AcquireSRWLockExclusive(&lock_);
        std::erase(jobs_, &job);  // no helper joins from here on
        while (job.active > 0) SleepConditionVariableSRW(&done_, &lock_, INFINITE, 0);
        std::exception_ptr error = job.error;
        ReleaseSRWLockExclusive(&lock_);
        if (error) std::rethrow_exception(error);
    }

private:
    static DWORD WINAPI thread_main(void* self) {
        t_inside_pool = true;
        static_cast<Pool*>(self)->loop();
        return 0;
    }

    QueuedJob* pick_locked() noexcept {
        for (QueuedJob* j : jobs_) {
            if (j->slots > 0 && j->next.load(std::memory_order_relaxed) < j->count &&
                !j->failed.load(std::memory_order_relaxed))
                return j;
        }
        return nullptr;
    }

    void loop() {
        AcquireSRWLockExclusive(&lock_);
        for (;;) {
            QueuedJob* job = pick_locked();
            if (!job) {
                SleepConditionVariableSRW(&wake_, &lock_, INFINITE, 0);
                continue;
            }
            --job->slots;
            ++job->active;
            ReleaseSRWLockExclusive(&lock_);
            work(*job);
            AcquireSRWLockExclusive(&lock_);
            if (--job->active == 0) WakeAllConditionVariable(&done_);
        }
    }

    // Takes items until none are left. A throwing item stops the job: the
    // first exception reaches the caller once every helper has left.
    void work(QueuedJob& job) noexcept {
        for (;;) {
            if (job.failed.load(std::memory_order_relaxed)) return;
            std::size_t i = job.next.fetch_add(1, std::memory_order_relaxed);
            if (i >= job.count) return;
            try {
                (*job.fn)(i);
            } catch (...) {
                AcquireSRWLockExclusive(&lock_);
                if (!job.error) job.error = std::current_exception();
                ReleaseSRWLockExclusive(&lock_);
                job.failed.store(true, std::memory_order_relaxed);
                return;
            }
        }
    }

    unsigned workers_ = 0;
    std::atomic<std::size_t> limit_{0};
    SRWLOCK lock_ = SRWLOCK_INIT;
    CONDITION_VARIABLE wake_ = CONDITION_VARIABLE_INIT;
    CONDITION_VARIABLE done_ = CONDITION_VARIABLE_INIT;
    std::vector<QueuedJob*> jobs_;
};

Pool& pool() {
    static Pool* p = new Pool();  // never destroyed: workers live until the process ends
    return *p;
}

// Every scratch shelf of the process, for release_idle_scratch.
struct ShelfList {
    std::mutex mutex;
    std::vector<IdleScratch*> shelves;
    std::size_t holds = 0;  // ScratchReleaseHolds alive
};
ShelfList& shelf_list() {
    static auto* list = new ShelfList();  // never destroyed: static shelves outlive static destruction
    return *list;
}

}  // namespace

void add_idle_scratch(IdleScratch* shelf) {
    ShelfList& l = shelf_list();
    std::lock_guard lock(l.mutex);
    l.shelves.push_back(shelf);
}

void remove_idle_scratch(IdleScratch* shelf) noexcept {
    ShelfList& l = shelf_list();
    std::lock_guard lock(l.mutex);
    std::erase(l.shelves, shelf);
}

void release_idle_scratch() noexcept {
    ShelfList& l = shelf_list();
    std::lock_guard lock(l.mutex);
    for (IdleScratch* shelf : l.shelves) shelf->drop_idle();
}

std::size_t idle_scratch_items() noexcept {
    ShelfList& l = shelf_list();
    std::lock_guard lock(l.mutex);
    std::size_t n = 0;
    for (IdleScratch* shelf : l.shelves) n += shelf->idle_count();
    return n;
}

ScratchReleaseHold::ScratchReleaseHold() noexcept {
    ShelfList& l = shelf_list();
    std::lock_guard lock(l.mutex);
    ++l.holds;
}

ScratchReleaseHold::~ScratchReleaseHold() {
    if (!held_) return;
    ShelfList& l = shelf_list();
    bool last = false;
    {
        std::lock_guard lock(l.mutex);
        last = --l.holds == 0;
    }
    if (last) release_idle_scratch();
}

void parallel_for(std::size_t count, const std::function<void(std::size_t)>& fn) { pool().run(count, fn); }
std::size_t pool_thread_count() noexcept { return pool().threads(); }
void pool_set_thread_limit(std::size_t threads) noexcept { pool().set_limit(threads); }

}  // namespace qc
