// Test-side media helpers: ffmpeg and ffprobe on the host make fixtures and read back
// what the program writes. Wine starts host programs but neither passes their output
// back nor waits for them, so each runs from a script that leaves its exit code in a
// file, and the test waits for that file with a time-out.
#pragma once

#include "support.h"
#include "text.h"

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace qc::test {

// The host's path of a file in the prefix.
inline std::string host_path(const fs::path& p) {
    using Fn = char*(CDECL*)(LPCWSTR);
    static Fn fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!fn) return {};
    char* unix_name = fn(fs::absolute(p).c_str());
    if (!unix_name) return {};
    std::string out = unix_name;
    HeapFree(GetProcessHeap(), 0, unix_name);
    return out;
}

// Single-quoted for sh.
inline std::string sh_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

struct HostRun {
    int exit_code = -1;  // -1: no answer in time
    std::string out, err;
};

// Runs `command` with sh on the host; its standard output and error are collected.
inline HostRun run_host(const std::string& command, std::chrono::milliseconds timeout = std::chrono::seconds(120)) {
    static int counter = 0;
    fs::path dir = fresh_temp_dir("host-run-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter));
    const std::string d = host_path(dir);
    write_text(dir / L"run.sh", "(" + command + ") >" + sh_quote(d + "/out") + " 2>" + sh_quote(d + "/err") +
                                    "\necho $? >" + sh_quote(d + "/rc.tmp") + "\nmv " + sh_quote(d + "/rc.tmp") + " " +
                                    sh_quote(d + "/rc") + "\n");
    HostRun run;
    if (!start_host_program(L"Z:\\bin\\sh " + to_wide(d + "/run.sh"))) return run;
    if (!wait_until([&] { return fs::exists(dir / L"rc"); }, timeout)) return run;
    run.exit_code = std::atoi(read_text(dir / L"rc").c_str());
    run.out = read_text(dir / L"out");
    run.err = read_text(dir / L"err");
    remove_tree(dir);
    return run;
}

// The host command that runs ffmpeg with `args` (already quoted for sh).
inline std::string ffmpeg_command(const std::string& args) { return "ffmpeg -hide_banner -loglevel error -nostdin -y " + args; }

// ffmpeg with `args` (already quoted for sh); true when it succeeded.
inline bool ffmpeg(const std::string& args, std::string* err = nullptr) {
    HostRun r = run_host(ffmpeg_command(args));
    if (err) *err = r.err;
    return r.exit_code == 0;
}

// Host commands one after another in one host process (a host program costs a Wine process
// start); true when all succeeded. The first that fails ends it, its errors in `err`.
inline bool run_host_each(const std::vector<std::string>& commands, std::string* err = nullptr) {
    std::string joined;
    for (const std::string& command : commands) joined += (joined.empty() ? "" : " && ") + command;
    HostRun r = run_host(joined);
    if (err) *err = r.err;
    return r.exit_code == 0;
}

// ffmpeg once with each of `runs` (arguments as for ffmpeg()), all in one host process.
inline bool ffmpeg_each(const std::vector<std::string>& runs, std::string* err = nullptr) {
    std::vector<std::string> commands;
    for (const std::string& args : runs) commands.push_back(ffmpeg_command(args));
    return run_host_each(commands, err);
}

// The host command that prints `ffprobe -show_entries` in CSV form (no keys).
inline std::string ffprobe_command(const fs::path& file, const std::string& selection) {
    return "ffprobe -v error " + selection + " -of csv=p=0 " + sh_quote(host_path(file));
}

// One value per line of what ffprobe_command printed.
inline std::vector<std::string> ffprobe_csv_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ',')) line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// One value per line of `ffprobe -show_entries` in CSV form (no keys).
inline std::vector<std::string> ffprobe_lines(const fs::path& file, const std::string& selection) {
    return ffprobe_csv_lines(run_host(ffprobe_command(file, selection)).out);
}

// Seconds as ffprobe prints them, in 100 ns units.
inline std::int64_t seconds_to_100ns(const std::string& s) { return std::llround(std::strtod(s.c_str(), nullptr) * 1e7); }

}  // namespace qc::test
