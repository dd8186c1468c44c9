// Error values with a chain of context texts, and the Result type every module returns.
#pragma once

#include <windows.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qc {

enum class ErrorSource : std::uint8_t { Message, Win32, HResult };

// What kind of failure sits innermost; readers that must tell a syntax problem
// from an I/O problem (the config quarantine) look at this instead of the text.
// Cancelled: the work was given up because it was asked to stop, not because anything failed.
// SavedNotCopied: a capture was saved; only putting it on the clipboard failed.
enum class ErrorCategory : std::uint8_t { General, Json, NotFound, Cancelled, SavedNotCopied };

// The category a failure event reports.
enum class FailureKind : std::uint8_t {
    Cancelled, AccessDenied, ChecksumMismatch, Verification, Timeout, Network, Clipboard,
    Encoder, CaptureUnavailable, NotFound, Disk, Other,
};

struct Error {
    // Outermost context first; the last element is the innermost text (the
    // system's own message for Win32/HRESULT errors).
    std::vector<std::string> chain;
    ErrorSource source = ErrorSource::Message;
    ErrorCategory category = ErrorCategory::General;
    std::uint32_t code = 0;  // Win32 error or HRESULT bits when source says so
    // The innermost text without the outside data it carries (digests, certificate names,
    // addresses): such data must not decide the category of a failure event.
    std::optional<std::string> own_words;

    // Joined by ": ", outermost first.
    [[nodiscard]] std::string text() const;
    [[nodiscard]] const std::string& innermost() const;
    [[nodiscard]] bool has_context(std::string_view ctx) const noexcept;

    Error& context(std::string ctx) & {
        chain.insert(chain.begin(), std::move(ctx));
        return *this;
    }
    Error&& context(std::string ctx) && {
        chain.insert(chain.begin(), std::move(ctx));
        return std::move(*this);
    }
    Error&& with_own_words(std::string words) && {
        own_words = std::move(words);
        return std::move(*this);
    }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

[[nodiscard]] Error make_error(std::string message, ErrorCategory category = ErrorCategory::General);
[[nodiscard]] Error win32_error(DWORD code, std::string ctx);
[[nodiscard]] Error last_error(std::string ctx);  // GetLastError()
[[nodiscard]] Error hresult_error(HRESULT hr, std::string ctx);
// The system's own text for a Win32 code or HRESULT; empty when it has none.
[[nodiscard]] std::string system_message(DWORD code);

inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) { return std::unexpected(make_error(std::move(message))); }
// Work that stopped because it was asked to ("export cancelled").
inline std::unexpected<Error> fail_cancelled(std::string message) {
    return std::unexpected(make_error(std::move(message), ErrorCategory::Cancelled));
}
inline std::unexpected<Error> fail_last(std::string ctx) { return std::unexpected(last_error(std::move(ctx))); }
inline std::unexpected<Error> fail_hr(HRESULT hr, std::string ctx) { return std::unexpected(hresult_error(hr, std::move(ctx))); }

// `with_context(f(), "open file")` adds one context text to a failed result in one expression.
template <class T>
[[nodiscard]] std::expected<T, Error> with_context(std::expected<T, Error>&& r, std::string text) {
    if (!r) r.error().context(std::move(text));
    return std::move(r);
}

}  // namespace qc

// One line per fallible call: evaluates to the value or returns the error from
// the enclosing function (which must return a Result/Status).
#define QC_TRY(...)                                                              \
    ({                                                                           \
        auto&& qc_try_r_ = (__VA_ARGS__);                                        \
        if (!qc_try_r_) return std::unexpected(std::move(qc_try_r_).error());    \
        std::move(qc_try_r_).value();                                            \
    })
// Same for Status (no value).
#define QC_CHECK(...)                                                            \
    do {                                                                         \
        auto&& qc_chk_r_ = (__VA_ARGS__);                                        \
        if (!qc_chk_r_) return std::unexpected(std::move(qc_chk_r_).error());    \
    } while (0)
// HRESULT call with the step it is (a short lower-case text, "set frame size"): a
// failure names its step before the system text, and a call without one does not compile.
#define QC_HR(expr, step)                                                        \
    do {                                                                         \
        HRESULT qc_hr_ = (expr);                                                 \
        if (FAILED(qc_hr_)) return ::qc::fail_hr(qc_hr_, (step));                \
    } while (0)
