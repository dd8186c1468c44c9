/*
 * Appends one timestamped line per call to a log under the user's local application data, and
 * records internal faults before the process ends. Logging failures and fault locations both pass
 * through diag_log, which holds a lock across rotation and append and drops the line when anything
 * goes wrong. The fault hook keeps the terminate handler it replaces, so that one still runs after
 * the log line is written.
 */
#include "diag.h"

#include "handle.h"
#include "state.h"
#include "text.h"
#include "timefmt.h"

#include <knownfolders.h>

#include <cstdio>
#include <cwchar>
#include <exception>
#include <mutex>

namespace qc {

std::optional<fs::path> diag_log_path() {
    auto base = known_folder_path(FOLDERID_LocalAppData);
    if (!base) return std::nullopt;
    return *base / L"Quillcast" / L"quillcast.log";
}

// Cuts first, then swaps single bytes for blanks, so the length stays put and multi-byte UTF-8
// characters are not disturbed. Without the swap one message could spread over several log lines.
std::string clean_log_message(std::string_view message) {
    std::string cut = utf8_prefix(message, DIAG_LOG_MAX_CHARS);
    for (auto& c : cut)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return cut;
}

// Joining the texts can run out of memory; the bare line is then logged, as it needs no joining
// here.
void diag_log_failure(std::string_view line, const Error& error) noexcept {
    try {
        diag_log(std::string(line) + ": " + error.text());
    } catch (...) {
        diag_log(line);
    }
}

void diag_log(std::string_view message) noexcept {
    try {
        auto path = diag_log_path();
        if (!path) return;
        StateLock lock(DIAGNOSTICS_LOG_MUTEX, DIAGNOSTICS_LOG_WAIT_MS);
        // Lines appended side by side would be cut into each other, and a rotation could lose some.
        if (!lock.held()) return;
        if (!ensure_directory(path->parent_path())) return;
        // Checked before the append, so a file of exactly 524287 bytes still grows and one of
        // 524288 is moved aside. The old file is deleted first because MoveFileW does not replace
        // an existing target; one older log is kept.
        if (auto size = query_file_size(*path); size && *size > DIAG_LOG_ROTATE_ABOVE) {
            fs::path old = with_extension(*path, L"log.old");
            DeleteFileW(old.c_str());
            MoveFileW(path->c_str(), old.c_str());
        }
        // Append access puts the write at the end of the file without a seek, and OPEN_ALWAYS
        // makes a new file after a rotation.
        UniqueFile f(CreateFileW(path->c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!f) return;
        std::string line = format_time(local_now(), "%Y-%m-%dT%H:%M:%S%:z");
        line += ' ';
        line += clean_log_message(message);
        line += '\n';
        DWORD wrote = 0;
        WriteFile(f.get(), line.data(), static_cast<DWORD>(line.size()), &wrote, nullptr);
    } catch (...) {
        // Logging never disturbs its caller.
    }
}

namespace {

std::terminate_handler PREVIOUS_TERMINATE = nullptr;
std::once_flag HOOK_ONCE;

void fault_terminate() {
    diag_log("panic location=unknown");
    if (PREVIOUS_TERMINATE) PREVIOUS_TERMINATE();
    std::abort();
}

}  // namespace

void log_fault_location(std::source_location where) noexcept {
    std::string file = where.file_name();
    for (auto& c : file)
        if (c == '/') c = '\\';
    diag_log("panic location=" + file + ":" + std::to_string(where.line()));
}

void internal_fault(std::string_view what, std::source_location where) noexcept {
    log_fault_location(where);
    // The length is passed because a string_view need not end in a null character.
    std::fprintf(stderr, "internal fault at %s:%u: %.*s\n", where.file_name(), static_cast<unsigned>(where.line()),
                 static_cast<int>(what.size()), what.data());
    std::fflush(stderr);
    // The previous hook's report and abort: chain through terminate without logging twice.
    if (PREVIOUS_TERMINATE) PREVIOUS_TERMINATE();
    std::abort();
}

void install_fault_hook() noexcept {
    // A second set_terminate would return fault_terminate itself as the previous handler, which
    // would then call itself without end.
    std::call_once(HOOK_ONCE, [] { PREVIOUS_TERMINATE = std::set_terminate(fault_terminate); });
}

std::optional<unsigned long> test_setting_number(const wchar_t* name) noexcept {
    wchar_t text[16] = L"";
    const DWORD n = GetEnvironmentVariableW(name, text, 16);
    // On success n excludes the terminator; for a value too long it is the size needed. Up to 15
    // characters are therefore accepted.
    if (n == 0 || n >= 16) return std::nullopt;
    const unsigned long value = std::wcstoul(text, nullptr, 10);
    if (value == 0) return std::nullopt;
    return value;
}

}  // namespace qc
