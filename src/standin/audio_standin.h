// A sound device of the program's own for systems without a usable one (Wine): it
// delivers a known signal in real time, at the rate, channel count and sample format
// asked for, steadily, in bursts, late, or starving after a while; each packet says
// where it lies in the stream and when its first frame was taken. Chosen only explicitly:
// QUILLCAST_AUDIO_STANDIN or select_audio_standin().
//
// The signal carries the time each sample was taken: channel 0 holds the clock's
// milliseconds modulo 16384 as value (ms + 0.5) / 32767 (so a 16-bit encoder keeps
// ms exactly), channel 1 holds 0.5, further channels -0.75.
#pragma once

#include "audio_backend.h"
#include "clock.h"

#include <objbase.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace qc {

inline constexpr const char* AUDIO_STANDIN_ENV = "QUILLCAST_AUDIO_STANDIN";
// The device's name, as a real endpoint's friendly name.
inline constexpr const char* AUDIO_STANDIN_NAME = "Quillcast stand-in sound device";

enum class StandinDelivery : std::uint8_t {
    RealTime,  // a 10 ms packet as soon as it is due
    Bursts,    // everything due, once every burst_ms
    Starve,    // real time until starve_after_ms, then nothing
    Late,      // real time, but half way through every late_every_ms it holds its sound
               // back for up to late_ms and then hands it over at twice real time until it
               // has caught up (a busy machine): sound taken on time that arrives late
};

struct AudioStandinConfig {
    std::uint32_t rate = 48000;
    std::uint16_t channels = 2;
    bool float_samples = true;  // 32-bit floats, else 16-bit integers
    StandinDelivery delivery = StandinDelivery::RealTime;
    double speed = 1.0;  // the device's clock against the real one: 1.005 runs 0.5 % fast
    std::uint32_t burst_ms = 250;
    std::uint32_t starve_after_ms = 500;
    std::uint32_t late_every_ms = 1000;
    std::uint32_t late_ms = 250;
    Clock* clock = nullptr;  // null: the real clock
};

// "1" gives the defaults; otherwise "<rate>[:<channels>[:s16|f32[:realtime|bursts|starve|late]]]",
// for example "44100:6:s16:bursts". None for anything else.
[[nodiscard]] std::optional<AudioStandinConfig> parse_audio_standin_config(std::string_view text);

// True when a test chose the stand-in, or QUILLCAST_AUDIO_STANDIN holds a valid setting.
[[nodiscard]] bool audio_standin_selected() noexcept;
// Tests: use the stand-in with this setting (none: back to the environment's choice).
void select_audio_standin(std::optional<AudioStandinConfig> config);
[[nodiscard]] AudioBackend& audio_standin_backend();

// What the stand-in saw of its callers, for tests: how often it was probed and opened,
// and the COM apartment of the thread that probed it last (CoGetApartmentType's
// answer; the result is that call's).
struct AudioStandinStats {
    int probes = 0;
    int opens = 0;
    HRESULT probe_apartment_result = E_FAIL;
    APTTYPE probe_apartment = APTTYPE_CURRENT;
    APTTYPEQUALIFIER probe_apartment_qualifier = APTTYPEQUALIFIER_NONE;
};
[[nodiscard]] AudioStandinStats audio_standin_stats();

// The channel-0 value for a sample taken at clock reading `ticks`.
[[nodiscard]] float standin_timecode_value(std::int64_t ticks) noexcept;
// Milliseconds modulo 16384 of a clock reading, as the channel-0 signal carries them.
[[nodiscard]] std::uint32_t standin_timecode_ms(std::int64_t ticks) noexcept;
inline constexpr std::uint32_t STANDIN_TIMECODE_WRAP_MS = 16384;

}  // namespace qc
