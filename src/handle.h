// RAII owners for kernel handles, registry keys and COM pointers.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <unknwn.h>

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
template <class T>
struct CoTaskMemTraits {
    static T* invalid() noexcept { return nullptr; }
    static void close(T* p) noexcept { CoTaskMemFree(p); }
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
// Memory a system call allocated with CoTaskMemAlloc (a path it returns): freed at the end.
template <class T>
using CoTaskMem = Unique<T*, CoTaskMemTraits<T>>;

// A PROPVARIANT that a call fills in: cleared at the end (and before it is filled again).
class PropVariant {
public:
    PropVariant() noexcept { PropVariantInit(&v_); }
    PropVariant(const PropVariant&) = delete;
    PropVariant& operator=(const PropVariant&) = delete;
    ~PropVariant() { PropVariantClear(&v_); }

    [[nodiscard]] const PROPVARIANT& get() const noexcept { return v_; }
    const PROPVARIANT* operator->() const noexcept { return &v_; }
    [[nodiscard]] PROPVARIANT* put() noexcept {
        PropVariantClear(&v_);
        return &v_;
    }

private:
    PROPVARIANT v_;
};

// Minimal COM pointer.
template <class I>
class ComPtr {
public:
    ComPtr() noexcept = default;
    ComPtr(std::nullptr_t) noexcept {}
    explicit ComPtr(I* p) noexcept : p_(p) {}  // adopts a reference
    ComPtr(const ComPtr& o) noexcept : p_(o.p_) {
        if (p_) p_->AddRef();
    }
    ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    ComPtr& operator=(ComPtr o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~ComPtr() { reset(); }

    void reset() noexcept {
        if (p_) std::exchange(p_, nullptr)->Release();
    }
    [[nodiscard]] I* get() const noexcept { return p_; }
    [[nodiscard]] I** put() noexcept {
        reset();
        return &p_;
    }
    [[nodiscard]] void** put_void() noexcept { return reinterpret_cast<void**>(put()); }
    [[nodiscard]] I* detach() noexcept { return std::exchange(p_, nullptr); }
    I* operator->() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    template <class J>
    HRESULT as(ComPtr<J>& out) const noexcept {
        return p_ ? p_->QueryInterface(__uuidof(J), out.put_void()) : E_POINTER;
    }

private:
    I* p_ = nullptr;
};

// COM on this thread in the multithreaded apartment for the scope; balanced only when
// this scope started it (a thread already in another apartment keeps it).
class ComScope {
public:
    ComScope() noexcept : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~ComScope() {
        if (SUCCEEDED(hr_)) CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

private:
    HRESULT hr_;
};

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
