// One object per thread, destroyed when its thread ends.
//
// In place of a `thread_local` whose type has a destructor: with this toolchain's
// emulated thread-local storage, a thread's `thread_local` objects are freed before their
// destructors run, so every thread that touched one corrupts the heap as it ends. Here
// the objects live on the heap and fiber-local storage destroys them: Windows runs its
// callbacks as each thread ends. A `thread_local` of a plain pointer or number has no
// destructor and stays safe.
#pragma once

#include "diag.h"

#include <windows.h>

#include <atomic>
#include <memory>

namespace qc {

// True while the process ends. Its other threads are gone by then, so releasing an object
// that waits on one (a Direct3D device and its worker) would hang; the system frees all.
inline bool process_is_ending() noexcept {
    using Fn = BOOLEAN(NTAPI*)();
    static const Fn shutting_down = reinterpret_cast<Fn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlDllShutdownInProgress")));
    return shutting_down && shutting_down();
}

template <class T>
class PerThread {
public:
    constexpr PerThread() noexcept = default;
    PerThread(const PerThread&) = delete;
    PerThread& operator=(const PerThread&) = delete;
    // The slot and the objects of threads still running are kept to the end of the
    // process: a static PerThread may be used by threads that outlive static destruction.
    ~PerThread() = default;

    // This thread's object, value-initialised on first use.
    T& local() {
        const DWORD i = slot();
        if (auto* p = static_cast<T*>(FlsGetValue(i))) return *p;
        auto made = std::make_unique<T>();
        if (!FlsSetValue(i, made.get())) internal_fault("fiber-local storage refused a value");
        return *made.release();
    }

    // This thread's object if it has made one, else null.
    [[nodiscard]] T* find() const noexcept {
        const DWORD i = index_.load(std::memory_order_acquire);
        return i == FLS_OUT_OF_INDEXES ? nullptr : static_cast<T*>(FlsGetValue(i));
    }

    // Destroys this thread's object now; the next local() makes a new one.
    void reset() noexcept {
        T* p = find();
        if (!p) return;
        FlsSetValue(index_.load(std::memory_order_acquire), nullptr);
        delete p;
    }

private:
    // Runs as a thread ends, and for the last thread as the process ends, when it is left.
    static void WINAPI destroy(void* p) noexcept {
        if (!process_is_ending()) delete static_cast<T*>(p);
    }

    DWORD slot() {
        DWORD i = index_.load(std::memory_order_acquire);
        if (i != FLS_OUT_OF_INDEXES) return i;
        const DWORD made = FlsAlloc(&PerThread::destroy);
        if (made == FLS_OUT_OF_INDEXES) internal_fault("no fiber-local storage slot left");
        if (index_.compare_exchange_strong(i, made, std::memory_order_acq_rel)) return made;
        FlsFree(made);  // another thread allocated the slot first
        return i;
    }

    std::atomic<DWORD> index_{FLS_OUT_OF_INDEXES};
};

}  // namespace qc
