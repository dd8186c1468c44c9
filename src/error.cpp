/*
 * Builds errors from plain messages, Win32 codes and HRESULTs, and reads their chain of texts. The
 * caller's context goes in ahead of the system's message, so the chain runs from outermost to
 * innermost. Both system kinds keep the raw code beside the text for callers that must decide by
 * it.
 */
#include "error.h"

#include "handle.h"
#include "text.h"

#include <cstdio>

namespace qc {

std::string Error::text() const {
    std::string out;
    for (const auto& part : chain) {
        if (!out.empty()) out += ": ";
        out += part;
    }
    return out;
}

const std::string& Error::innermost() const {
    // Static, so the returned reference stays valid when the chain is empty.
    static const std::string empty;
    return chain.empty() ? empty : chain.back();
}

bool Error::has_context(std::string_view c) const noexcept {
    for (const auto& part : chain)
        if (part == c) return true;
    return false;
}

Error make_error(std::string message, ErrorCategory category) {
    Error e;
    e.chain.push_back(std::move(message));
    e.category = category;
    return e;
}

std::string system_message(DWORD code) {
    LocalMem<wchar_t> buf;
    // Inserts are ignored because no arguments are passed for placeholders in the message. The
    // system allocates the buffer and LocalMem owns it.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(buf.put()), 0, nullptr);
    std::string text;
    if (n && buf) {
        text = to_utf8(std::wstring_view(buf.get(), n));
        // Strips the line end and full stop so that the code can follow: "Access is denied.\r\n"
        // becomes "Access is denied (os error 5)".
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
            text.pop_back();
    }
    return text;
}

Error win32_error(DWORD code, std::string ctx) {
    Error e;
    e.source = ErrorSource::Win32;
    e.code = code;
    // Other codes stay General, so a caller testing for NotFound does not take a denied access for
    // a missing file.
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) e.category = ErrorCategory::NotFound;
    if (!ctx.empty()) e.chain.push_back(std::move(ctx));
    std::string msg = system_message(code);
    char num[48];
    std::snprintf(num, sizeof num, "os error %lu", static_cast<unsigned long>(code));
    e.chain.push_back(msg.empty() ? std::string(num) : msg + " (" + num + ")");
    return e;
}

Error last_error(std::string ctx) { return win32_error(GetLastError(), std::move(ctx)); }

Error hresult_error(HRESULT hr, std::string ctx) {
    Error e;
    e.source = ErrorSource::HResult;
    e.code = static_cast<std::uint32_t>(hr);
    if (!ctx.empty()) e.chain.push_back(std::move(ctx));
    std::string msg = system_message(static_cast<DWORD>(hr));
    char num[32];
    std::snprintf(num, sizeof num, "0x%08lX", static_cast<unsigned long>(static_cast<std::uint32_t>(hr)));
    // FormatMessage knows few HRESULTs; the hex code is what a reader can look up.
    msg = msg.empty() ? std::string("HRESULT ") + num : msg + " (" + num + ")";
    e.chain.push_back(std::move(msg));
    return e;
}

}  // namespace qc
