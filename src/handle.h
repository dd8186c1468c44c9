// RAII owners for kernel handles, registry keys, hooks, icons, menus and LocalAlloc memory
// (COM owners: com.h).
#pragma once

#include <windows.h>

#include <utility>

namespace qc {

// Owns one value of a handle-like type. Traits give `invalid()` (the empty value) and `close(v)`.
template <class T, class Traits>
class Unique {
    static T invalid_value() noexcept { return Traits::invalid(); }

public:
    Unique() noexcept = default;
    explicit Unique(T v) noexcept : v_(v) {}
    Unique(const Unique&) = delete;
    Unique& operator=(const Unique&) = delete;
    Unique(Unique&& o) noexcept : v_(std::exchange(o.v_, invalid_value())) {}
    Unique& operator=(Unique&& o) noexcept {
        if (this != &o) reset(std::exchange(o.v_, invalid_value()));
        return *this;
    }
    ~Unique() { reset(); }

    void reset(T v = Traits::invalid()) noexcept {
        if (v_ != invalid_value()) Traits::close(v_);
        v_ = v;
    }
    [[nodiscard]] T release() noexcept { return std::exchange(v_, invalid_value()); }
    [[nodiscard]] T get() const noexcept { return v_; }
    [[nodiscard]] T* put() noexcept {
        reset();
        return &v_;
    }
    explicit operator bool() const noexcept { return v_ != invalid_value(); }

private:
    T v_ = Traits::invalid();
};

struct HandleTraits {
    static HANDLE invalid() noexcept { return nullptr; }
    static void close(HANDLE h) noexcept { CloseHandle(h); }
};
struct FileHandleTraits {
    static HANDLE invalid() noexcept { return INVALID_HANDLE_VALUE; }
    static void close(HANDLE h) noexcept { CloseHandle(h); }
};
struct FindTraits {
    static HANDLE invalid() noexcept { return INVALID_HANDLE_VALUE; }
    static void close(HANDLE h) noexcept { FindClose(h); }
};
struct KeyTraits {
    static HKEY invalid() noexcept { return nullptr; }
    static void close(HKEY k) noexcept { RegCloseKey(k); }
};

// A mutex this thread holds: let go, then closed.
struct HeldMutexTraits {
    static HANDLE invalid() noexcept { return nullptr; }
    static void close(HANDLE h) noexcept {
        ReleaseMutex(h);
        CloseHandle(h);
    }
};
struct HookTraits {
    static HHOOK invalid() noexcept { return nullptr; }
    static void close(HHOOK h) noexcept { UnhookWindowsHookEx(h); }
};
struct IconTraits {
    static HICON invalid() noexcept { return nullptr; }
    static void close(HICON i) noexcept { DestroyIcon(i); }
};
struct MenuTraits {
    static HMENU invalid() noexcept { return nullptr; }
    static void close(HMENU m) noexcept { DestroyMenu(m); }
};
template <class T>
struct LocalMemTraits {
    static T* invalid() noexcept { return nullptr; }
    static void close(T* p) noexcept { LocalFree(p); }
};

// Handles whose empty value is null (threads, events, mutexes, processes).
using UniqueHandle = Unique<HANDLE, HandleTraits>;
// File handles: CreateFileW reports failure as INVALID_HANDLE_VALUE.
using UniqueFile = Unique<HANDLE, FileHandleTraits>;
// Folder listings (FindFirstFileW).
using UniqueFind = Unique<HANDLE, FindTraits>;
using UniqueKey = Unique<HKEY, KeyTraits>;
// A mutex taken by a wait: released and closed at the end.
using HeldMutex = Unique<HANDLE, HeldMutexTraits>;
// A hook from SetWindowsHookExW.
using UniqueHook = Unique<HHOOK, HookTraits>;
// An icon this program made (never one loaded with LR_SHARED).
using UniqueIcon = Unique<HICON, IconTraits>;
// A popup menu this program made.
using UniqueMenu = Unique<HMENU, MenuTraits>;
// Memory a system call allocated with LocalAlloc (FormatMessageW's text, CommandLineToArgvW's
// list, what CryptDecodeObjectEx decodes with CRYPT_DECODE_ALLOC_FLAG).
template <class T>
using LocalMem = Unique<T*, LocalMemTraits<T>>;

// Runs a callable when the scope ends, for the rare cleanup without an owner type.
template <class F>
class ScopeExit {
public:
    explicit ScopeExit(F f) : f_(std::move(f)) {}
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;
    ~ScopeExit() {
        if (armed_) f_();
    }
    void dismiss() noexcept { armed_ = false; }

private:
    F f_;
    bool armed_ = true;
};

}  // namespace qc
