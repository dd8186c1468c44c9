// Helpers for tests that run quillcast.exe (or a resident inside a test child)
// and read what it wrote to the diagnostics log and to standard error.
#pragma once

#include "diag.h"
#include "handle.h"
#include "support.h"
#include "text.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qc::test {

// The capture dispatcher of these processes (and of every quillcast.exe they start)
// only logs each request: the tests watch the routing, not the overlay.
inline const bool DISPATCH_STANDIN_SELECTED = SetEnvironmentVariableA("QUILLCAST_DISPATCH_STANDIN", "1") != FALSE;

// quillcast.exe sits beside the test executable in the build folder.
inline fs::path quillcast_exe() {
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    return fs::path(exe).parent_path() / L"quillcast.exe";
}

inline std::wstring quote_for_command_line(const std::string& a) {
    std::wstring w = to_wide(a);
    if (!w.empty() && w.find_first_of(L" \t\"") == std::wstring::npos) return w;
    return L"\"" + w + L"\"";
}

// The Unix path of a program under Wine's Z: drive, when it exists.
inline std::optional<std::wstring> unix_program(std::initializer_list<const wchar_t*> candidates) {
    for (const wchar_t* c : candidates) {
        std::wstring dos = L"Z:" + std::wstring(c);
        std::replace(dos.begin(), dos.end(), L'/', L'\\');
        if (GetFileAttributesW(dos.c_str()) != INVALID_FILE_ATTRIBUTES) return std::wstring(c);
    }
    return std::nullopt;
}

// Starts quillcast.exe from the Unix side through env(1), with Unix environment variables of
// its own ("NAME=value"): Wine reads some (the locale, WINEDLLOVERRIDES) only from the Unix
// environment a process starts with, which a Windows parent cannot set. The test's own
// QUILLCAST_ and QC_ variables go with it. Its output is not read and nothing waits for it.
inline bool start_quillcast_from_unix(const std::vector<std::wstring>& unix_env, const std::vector<std::string>& args) {
    auto env = unix_program({L"/usr/bin/env"});
    auto wine = unix_program({L"/usr/lib/wine/wine64", L"/usr/bin/wine64", L"/usr/bin/wine"});
    if (!env || !wine) {
        ADD_FAILURE() << "env(1) or the Wine loader was not found";
        return false;
    }
    using ToUnix = char* (*)(const wchar_t*);
    auto to_unix = reinterpret_cast<ToUnix>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!to_unix) {
        ADD_FAILURE() << "wine_get_unix_file_name is missing";
        return false;
    }
    char* unix_path = to_unix(quillcast_exe().c_str());
    std::wstring exe = to_wide(unix_path ? unix_path : "");
    HeapFree(GetProcessHeap(), 0, unix_path);
    std::wstring cmd = L"Z:" + *env;
    std::replace(cmd.begin(), cmd.end(), L'/', L'\\');
    if (wchar_t* block = GetEnvironmentStringsW()) {
        for (const wchar_t* v = block; *v; v += wcslen(v) + 1) {
            const std::wstring_view var(v);
            if (var.starts_with(L"QUILLCAST_") || var.starts_with(L"QC_")) cmd += L" \"" + std::wstring(var) + L"\"";
        }
        FreeEnvironmentStringsW(block);
    }
    for (const std::wstring& var : unix_env) cmd += L" \"" + var + L"\"";
    cmd += L" " + *wine + L" \"" + exe + L"\"";
    for (const std::string& a : args) cmd += L" \"" + to_wide(a) + L"\"";
    if (!start_host_program(cmd)) {
        ADD_FAILURE() << "could not start " << to_utf8(cmd) << ": " << GetLastError();
        return false;
    }
    return true;
}

// A started process whose standard output and error go to a pipe read here.
class Proc {
public:
    Proc() = default;
    Proc(const Proc&) = delete;
    Proc& operator=(const Proc&) = delete;
    ~Proc() { kill(); }

    bool start(const fs::path& exe, const std::vector<std::string>& args) {
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        HANDLE read_end = nullptr, write_end = nullptr;
        if (!CreatePipe(&read_end, &write_end, &sa, 1 << 16)) return false;
        SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
        read_end_.reset(read_end);
        std::wstring cmd = L"\"" + exe.wstring() + L"\"";
        for (const auto& a : args) cmd += L" " + quote_for_command_line(a);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = nullptr;
        si.hStdOutput = write_end;
        si.hStdError = write_end;
        PROCESS_INFORMATION pi{};
        BOOL ok = create_process_retrying(cmd, TRUE, si, pi);
        CloseHandle(write_end);
        if (!ok) return false;
        CloseHandle(pi.hThread);
        process_.reset(pi.hProcess);
        pid_ = pi.dwProcessId;
        return true;
    }

    // Exit code, or -1 when it did not end in time. Pumps this thread's messages
    // meanwhile: the child may send to this process's windows.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        wait_until(
            [this] {
                drain();
                return !running();
            },
            timeout);
        drain();
        return wait_process(process_.get(), std::chrono::milliseconds(0));
    }
    bool running() const { return process_ && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT; }
    void kill() {
        if (running()) TerminateProcess(process_.get(), 99);
        if (process_) WaitForSingleObject(process_.get(), 10000);
    }
    std::string output() {
        drain();
        std::string out = output_;
        std::erase(out, '\r');
        return out;
    }
    DWORD pid() const { return pid_; }
    HANDLE handle() const { return process_.get(); }

private:
    // Reads without blocking: Wine's helper processes may inherit the pipe's write
    // end, so the pipe need not close when the child ends.
    void drain() {
        DWORD avail = 0;
        while (read_end_ && PeekNamedPipe(read_end_.get(), nullptr, 0, nullptr, &avail, nullptr) && avail > 0) {
            std::string buf(avail, '\0');
            DWORD n = 0;
            if (!ReadFile(read_end_.get(), buf.data(), avail, &n, nullptr) || n == 0) return;
            output_.append(buf.data(), n);
        }
    }

    UniqueHandle process_;
    UniqueHandle read_end_;
    DWORD pid_ = 0;
    std::string output_;
};

// quillcast.exe run to its end: exit code (-1 on time-out) and its standard error.
struct RunResult {
    int code = -1;
    std::string output;
};
inline RunResult run_quillcast_at(const fs::path& exe, const std::vector<std::string>& args,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    Proc p;
    if (!p.start(exe, args)) return {};
    RunResult r;
    r.code = p.wait(timeout);
    r.output = p.output();
    return r;
}
inline RunResult run_quillcast(const std::vector<std::string>& args,
                               std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return run_quillcast_at(quillcast_exe(), args, timeout);
}

// The log's messages (timestamps cut off), oldest first.
inline std::vector<std::string> log_messages() {
    std::vector<std::string> out;
    auto path = diag_log_path();
    if (!path) return out;
    for (const std::string& line : text_lines(read_text(*path))) {
        const std::size_t space = line.find(' ');
        if (space != std::string::npos) out.push_back(line.substr(space + 1));
    }
    return out;
}

inline std::size_t count_log(std::string_view prefix) {
    auto lines = log_messages();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

inline bool wait_for_log(std::string_view prefix, std::size_t count = 1,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return wait_until([&] { return count_log(prefix) >= count; }, timeout);
}

inline void clear_log() {
    if (auto path = diag_log_path()) {
        std::error_code ec;
        fs::remove(*path, ec);
    }
}

// Waits until a top-level window of class `cls` is visible and its message loop answers.
inline bool wait_visible(const wchar_t* cls, HWND* out, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return wait_until(
        [&] {
            HWND w = FindWindowW(cls, nullptr);
            if (!w || !IsWindowVisible(w)) return false;
            DWORD_PTR ignored = 0;
            if (!SendMessageTimeoutW(w, WM_NULL, 0, 0, SMTO_NORMAL, 5000, &ignored)) return false;
            *out = w;
            return true;
        },
        timeout);
}

inline std::optional<HWND> find_tray_window() {
    HWND w = FindWindowW(L"quillcast_tray", nullptr);
    if (w) return w;
    return std::nullopt;
}

// Ends every resident of the prefix (the ones a failed test left behind too).
inline void end_residents() {
    for (int i = 0; i < 50; ++i) {
        HWND w = FindWindowW(L"quillcast_tray", nullptr);
        if (!w) return;
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        UniqueHandle p(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
        if (p) {
            TerminateProcess(p.get(), 99);
            WaitForSingleObject(p.get(), 5000);
        }
    }
}

}  // namespace qc::test
