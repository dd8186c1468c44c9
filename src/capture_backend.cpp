/*
 * Formats printf-style text by measuring it first and writing it second; the measuring pass uses
 * up one va_list, hence the copy.
 */
#include "capture_backend.h"

#include <cstdarg>
#include <cstdio>

namespace qc {

std::string capture_text(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, format, again);
    va_end(again);
    return out;
}

}  // namespace qc
