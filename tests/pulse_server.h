// A private PulseAudio server for the tests that run the program's real sound code:
// Wine's sound driver speaks to it through the socket that PULSE_SERVER names, in the
// folder that tools/pulse-env made for the test program (QC_PULSE_DIR). It runs with an
// anonymous socket and no modules but that socket and what the test loads (null
// sinks); the test plays into a sink and records from its monitor. Everything it
// starts is stopped by process id, and ends by itself after 15 minutes should the test
// die first.
#pragma once

#include "media_tools.h"
#include "support.h"

#include <windows.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qc::test {

class PulseServer {
public:
    PulseServer() {
        char dir[MAX_PATH] = {};
        const DWORD got = GetEnvironmentVariableA("QC_PULSE_DIR", dir, MAX_PATH);
        if (got == 0 || got >= MAX_PATH) {
            failure_ = "no folder for the sound server: run the test program under tools/pulse-env";
            return;
        }
        dir_ = dir;
        const std::string d = sh_quote(dir_);
        const HostRun r = run_host(
            "d=" + d + "; mkdir -p \"$d/home\" \"$d/run\" || exit 1; "
            "(export HOME=\"$d/home\" XDG_RUNTIME_DIR=\"$d/run\"; exec timeout 900 pulseaudio -n --daemonize=no "
            "--exit-idle-time=-1 --log-target=file:\"$d/log\" "
            "-L \"module-native-protocol-unix socket=$d/native auth-anonymous=1\") </dev/null >/dev/null 2>&1 & "
            "echo $! >\"$d/pid\"; i=0; "
            "until [ -S \"$d/native\" ] && HOME=\"$d/home\" PULSE_SERVER=\"unix:$d/native\" pactl info >/dev/null 2>&1; do "
            "  kill -0 \"$(cat \"$d/pid\")\" 2>/dev/null || { cat \"$d/log\" >&2; exit 1; }; "
            "  i=$((i+1)); [ $i -lt 600 ] || exit 1; sleep 0.05; "
            "done");
        if (r.exit_code != 0) {
            failure_ = "pulseaudio did not start (" + std::to_string(r.exit_code) + "): " + r.err;
            stop();
        }
    }
    ~PulseServer() { stop(); }
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    [[nodiscard]] bool running() const { return failure_.empty() && !dir_.empty(); }
    // Why it does not run.
    [[nodiscard]] const std::string& failure() const { return failure_; }
    // What PULSE_SERVER names for a client.
    [[nodiscard]] std::string address() const { return "unix:" + dir_ + "/native"; }

    // A shell command on the host with this server as its sound server.
    HostRun run(const std::string& command, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
        return run_host("export HOME=" + sh_quote(dir_ + "/home") + " PULSE_SERVER=" + sh_quote(address()) + "; " +
                            command,
                        timeout);
    }

    // A null sink (its monitor is a source of what plays into it) of 32-bit floats. Its
    // description is its name, so Wine names its monitor's endpoint "Monitor of <name>".
    bool null_sink(const std::string& name, std::uint32_t rate, std::uint16_t channels, const std::string& map) {
        return run("pactl load-module module-null-sink sink_name=" + name + " format=float32le rate=" +
                   std::to_string(rate) + " channels=" + std::to_string(channels) + " channel_map=" + map +
                   " sink_properties=device.description=" + name)
                   .exit_code == 0;
    }
    bool set_default_source(const std::string& source) {
        return run("pactl set-default-source " + sh_quote(source)).exit_code == 0;
    }
    // Unloads the module that made the sink.
    bool remove_sink(const std::string& name) {
        return run("m=$(pactl list short modules | awk -v n=" + sh_quote("sink_name=" + name) +
                   " '$2 == \"module-null-sink\" { for (i = 3; i <= NF; i++) if ($i == n) print $1 }'); "
                   "[ -n \"$m\" ] && pactl unload-module $m")
                   .exit_code == 0;
    }

    // Plays a file of interleaved 32-bit floats into the sink, in the background, and
    // waits until the sink runs.
    bool play(const std::string& sink, const fs::path& raw, std::uint32_t rate, std::uint16_t channels,
              const std::string& map) {
        const HostRun r = run("(exec timeout 300 pacat --playback -d " + sh_quote(sink) +
                              " --raw --format=float32le --rate=" + std::to_string(rate) + " --channels=" +
                              std::to_string(channels) + " --channel-map=" + map + " " + sh_quote(host_path(raw)) +
                              ") </dev/null >/dev/null 2>&1 & echo $!; i=0; "
                              "until pactl list short sinks | awk -v n=" + sh_quote(sink) +
                              " '$2 == n && $NF == \"RUNNING\" { f = 1 } END { exit !f }'; do "
                              "  i=$((i+1)); [ $i -lt 400 ] || exit 1; sleep 0.05; done");
        const std::string pid = first_line(r.out);
        if (!pid.empty()) players_.push_back(pid);
        return r.exit_code == 0;
    }

private:
    static std::string first_line(const std::string& s) {
        std::string line = s.substr(0, s.find('\n'));
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        return line;
    }
    // Ends the players and then the server, each by its process id, waits until they are
    // gone, and empties the folder for the next test.
    void stop() {
        if (dir_.empty()) return;
        std::string pids;
        for (const auto& p : players_) pids += " " + p;
        const std::string d = sh_quote(dir_);
        run_host("for p in" + pids + " $(cat " + d + "/pid 2>/dev/null); do "
                 "  kill \"$p\" 2>/dev/null; i=0; "
                 "  while kill -0 \"$p\" 2>/dev/null; do i=$((i+1)); [ $i -eq 100 ] && kill -9 \"$p\"; "
                 "    [ $i -lt 200 ] || break; sleep 0.05; done; "
                 "done; cd " + d + " && rm -rf home run native log pid");
        players_.clear();
        dir_.clear();
    }

    std::string dir_;
    std::string failure_;
    std::vector<std::string> players_;
};

// A tone of `seconds` as interleaved floats: `level` times a sine of `hz` on the channels
// whose bit is set in `channels_on` (bit k for channel k), silence on the others.
inline std::vector<float> tone_frames(std::uint32_t rate, std::uint16_t channels, std::uint32_t channels_on,
                                      double hz, float level, double seconds) {
    const std::size_t frames = std::size_t(seconds * rate);
    std::vector<float> v(frames * channels, 0.0f);
    for (std::size_t f = 0; f < frames; ++f) {
        const float s = level * float(std::sin(2 * 3.14159265358979323846 * hz * double(f) / rate));
        for (std::uint16_t k = 0; k < channels; ++k)
            if (channels_on & (1u << k)) v[f * channels + k] = s;
    }
    return v;
}

// Beeps as interleaved floats: every `period_s`, starting at 0, `beep_s` of `level`
// times a sine of `hz` on every channel; silence between them.
inline std::vector<float> beep_frames(std::uint32_t rate, std::uint16_t channels, double hz, float level, double beep_s,
                                      double period_s, double seconds) {
    const std::size_t frames = std::size_t(seconds * rate);
    const std::size_t period = std::size_t(period_s * rate), beep = std::size_t(beep_s * rate);
    std::vector<float> v(frames * channels, 0.0f);
    for (std::size_t f = 0; f < frames; ++f) {
        const std::size_t in = f % period;
        if (in >= beep) continue;
        const float s = level * float(std::sin(2 * 3.14159265358979323846 * hz * double(in) / rate));
        for (std::uint16_t k = 0; k < channels; ++k) v[f * channels + k] = s;
    }
    return v;
}

// One beep heard in a track: where it starts and how long it lasts, in seconds.
struct HeardBeep {
    double onset = 0;
    double length = 0;
};

// The beeps in one channel of a track (`values` interleaved, `channels` per frame): a
// beep runs from the first value louder than `threshold` to the last one before at
// least `quiet_s` without any.
template <class T>
std::vector<HeardBeep> find_beeps(const std::vector<T>& values, std::uint16_t channels, std::uint32_t rate,
                                  double threshold, double quiet_s = 0.02) {
    std::vector<HeardBeep> beeps;
    const std::size_t frames = channels ? values.size() / channels : 0;
    const std::size_t quiet = std::size_t(quiet_s * rate);
    std::optional<std::size_t> first, last;
    auto close = [&] {
        if (first) beeps.push_back(HeardBeep{double(*first) / rate, double(*last + 1 - *first) / rate});
        first.reset();
    };
    for (std::size_t f = 0; f < frames; ++f) {
        if (std::abs(double(values[f * channels])) <= threshold) continue;
        if (first && f - *last > quiet) close();
        if (!first) first = f;
        last = f;
    }
    close();
    return beeps;
}

}  // namespace qc::test
