// RAII owners for COM: pointers, CoTaskMem memory, PROPVARIANTs and a thread's apartment.
// Apart from handle.h so that only the modules that use COM parse its headers.
#pragma once

#include "handle.h"

#include <objbase.h>
#include <unknwn.h>

#include <cstddef>
#include <utility>

namespace qc {

template <class T>
struct CoTaskMemTraits {
    static T* invalid() noexcept { return nullptr; }
    static void close(T* p) noexcept { CoTaskMemFree(p); }
};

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

}  // namespace qc
