#include "console.h"

#include "diag.h"
#include "text.h"

#include <windows.h>

#include <cstdio>
#include <string>

namespace qc {
namespace {

bool usable_handle(HANDLE h) { return h && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN; }

}  // namespace

void attach_parent_console() {
    const bool has_out = usable_handle(GetStdHandle(STD_OUTPUT_HANDLE));
    const bool has_err = usable_handle(GetStdHandle(STD_ERROR_HANDLE));
    if (has_out && has_err) return;
    // ERROR_ACCESS_DENIED: this process has a console already (Wine hands one on to a windowed
    // program), only not its handles.
    if (!AttachConsole(ATTACH_PARENT_PROCESS) && GetLastError() != ERROR_ACCESS_DENIED) return;
    // The C runtime's streams were set up without a console: they are opened on it anew.
    if (!has_out) {
        if (FILE* f = std::freopen("CONOUT$", "w", stdout)) std::setvbuf(f, nullptr, _IONBF, 0);
        HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
        if (out != INVALID_HANDLE_VALUE) SetStdHandle(STD_OUTPUT_HANDLE, out);
    }
    if (!has_err) {
        if (FILE* f = std::freopen("CONOUT$", "w", stderr)) std::setvbuf(f, nullptr, _IONBF, 0);
        HANDLE err = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
        if (err != INVALID_HANDLE_VALUE) SetStdHandle(STD_ERROR_HANDLE, err);
    }
}

void write_stderr_line(std::string_view line) {
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (!err || err == INVALID_HANDLE_VALUE) return;
    std::string text(line);
    text += '\n';
    DWORD written = 0;
    // A console takes UTF-16: its code page may not be UTF-8, and paths carry any letter.
    DWORD mode = 0;
    if (GetConsoleMode(err, &mode)) {
        const std::wstring wide = to_wide(text);
        WriteConsoleW(err, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
        return;
    }
    WriteFile(err, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void write_error_line(const Error& error) { write_stderr_line("error: " + error.text()); }

void say_at_session_end(std::string_view line) {
    diag_log(line);
    write_stderr_line(line);
}

}  // namespace qc
