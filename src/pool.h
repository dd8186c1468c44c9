// The process-wide data-parallel pool for per-pixel work (rows, stripes).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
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

// What every scratch shelf can do for release_idle_scratch.
class IdleScratch {
public:
    virtual void drop_idle() noexcept = 0;
    [[nodiscard]] virtual std::size_t idle_count() noexcept = 0;

protected:
    IdleScratch() = default;
    ~IdleScratch() = default;
};
void add_idle_scratch(IdleScratch* shelf);
void remove_idle_scratch(IdleScratch* shelf) noexcept;

// Frees the scratch every shelf keeps for later calls; what is in use stays.
void release_idle_scratch() noexcept;
// Scratch objects resting on the shelves, kept for later calls.
[[nodiscard]] std::size_t idle_scratch_items() noexcept;

// Held while a picture larger than its screen is worked on (its capture flow, its
// background save, its pin). What such a picture needed would stay on the shelves for
// nothing once it is done: when the last hold ends, the idle scratch is freed.
class ScratchReleaseHold {
public:
    ScratchReleaseHold() noexcept;
    ~ScratchReleaseHold();
    ScratchReleaseHold(ScratchReleaseHold&& other) noexcept : held_(std::exchange(other.held_, false)) {}
    ScratchReleaseHold(const ScratchReleaseHold&) = delete;
    ScratchReleaseHold& operator=(const ScratchReleaseHold&) = delete;
    ScratchReleaseHold& operator=(ScratchReleaseHold&&) = delete;

private:
    bool held_ = true;
};

// Scratch objects for pool items (row buffers, deflate tables), kept between items and
// between calls, and shared by every thread. Not thread_local: objects with destructors
// there are torn down with each short-lived thread that runs items (the capture flow's
// background save), which the mingw runtime does not do safely.
template <class T>
class ScratchShelf final : public IdleScratch {
public:
    ScratchShelf() { add_idle_scratch(this); }
    ~ScratchShelf() { remove_idle_scratch(this); }
    ScratchShelf(const ScratchShelf&) = delete;
    ScratchShelf& operator=(const ScratchShelf&) = delete;

    void drop_idle() noexcept override {
        std::vector<std::unique_ptr<T>> idle;
        {
            std::lock_guard lock(mutex_);
            idle.swap(idle_);
        }
        // Freed here, outside the lock.
    }
    [[nodiscard]] std::size_t idle_count() noexcept override {
        std::lock_guard lock(mutex_);
        return idle_.size();
    }

    // One scratch for the holder's use; back on the shelf when the lease ends.
    class Lease {
    public:
        Lease(ScratchShelf& shelf, std::unique_ptr<T> item) : shelf_(&shelf), item_(std::move(item)) {}
        Lease(Lease&& o) noexcept : shelf_(o.shelf_), item_(std::move(o.item_)) {}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Lease& operator=(Lease&&) = delete;
        ~Lease() {
            if (item_) shelf_->put_back(std::move(item_));
        }
        T& operator*() const noexcept { return *item_; }
        T* operator->() const noexcept { return item_.get(); }

    private:
        ScratchShelf* shelf_;
        std::unique_ptr<T> item_;
    };

    Lease take() {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                std::unique_ptr<T> item = std::move(idle_.back());
                idle_.pop_back();
                return Lease(*this, std::move(item));
            }
        }
        return Lease(*this, std::make_unique<T>());
    }

private:
    void put_back(std::unique_ptr<T> item) noexcept {
        std::lock_guard lock(mutex_);
        try {
            idle_.push_back(std::move(item));
        } catch (...) {
            // No room to keep it: the scratch is simply freed.
        }
    }

    std::mutex mutex_;
    std::vector<std::unique_ptr<T>> idle_;
};

}  // namespace qc
