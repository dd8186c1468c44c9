#include "console.h"

#include <windows.h>

#include <string>

namespace qc {

void write_stderr_line(std::string_view line) {
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (!err || err == INVALID_HANDLE_VALUE) return;
    std::string text(line);
    text += '\n';
    DWORD written = 0;
    WriteFile(err, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void write_error_line(const Error& error) { write_stderr_line("error: " + error.text()); }

}  // namespace qc
