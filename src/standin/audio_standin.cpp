/*
 * Makes up a sound stream from clock readings, standing in for a real device. The setting comes
 * from select_audio_standin() or else from the environment variable, and the backend looks it up
 * afresh at each probe and open, so the two can differ. An opened capture keeps its own copy and
 * works out from elapsed clock time how many frames are due; delivered_ counts those already
 * released or lost. A reader calls get_buffer(), then release_buffer() with the frame count, as
 * reading alone does not use a packet up.
 */
#include "standin/audio_standin.h"

#include "text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <utility>

namespace qc {
namespace {

struct Selection {
    std::mutex lock;
    bool chosen = false;  // by a test, overriding the environment
    std::optional<AudioStandinConfig> config;
    AudioStandinStats stats;
};

Selection& selection() {
    static Selection s;
    return s;
}

std::optional<std::string> env_text(const char* name) {
    std::wstring wname = to_wide(name);
    DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring value(n, L'\0');
    DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), n);
    // The first call's count includes the terminating null and the second's does not, so this cuts
    // the null off: for "1", n is 2 and got is 1.
    value.resize(got);
    return to_utf8(value);
}

std::optional<AudioStandinConfig> current_config() {
    {
        auto& s = selection();
        std::lock_guard g(s.lock);
        // A test's choice returns here, before the environment is looked at.
        if (s.chosen) return s.config;
    }
    auto text = env_text(AUDIO_STANDIN_ENV);
    if (!text) return std::nullopt;
    return parse_audio_standin_config(*text);
}

std::optional<std::uint32_t> parse_number(std::string_view s) {
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops at the first character that is no digit, so the end is checked too:
    // "48000x" is refused, as are an empty part and a number too big for 32 bits.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}


class StandinCapture final : public AudioCapture {
public:
    // A clock given in the setting is held by reference and must outlive the capture. clock_ has
    // to stay declared before start_, which is read from it.
    explicit StandinCapture(AudioStandinConfig config)
        : config_(config), clock_(config.clock ? *config.clock : real_clock()), start_(clock_.now()),
          packet_frames_(std::max<std::uint32_t>(config.rate / 100, 1)),
          buffer_frames_(std::max<std::uint32_t>(config.rate * AUDIO_SHARED_BUFFER_MS / 1000, 1)) {}

    Result<std::uint32_t> next_packet_size() override { return waiting_packet(); }

    Result<AudioPacket> get_buffer() override {
        const std::uint32_t frames = waiting_packet();
        // Taken after waiting_packet(), which may have just set the flag; clearing it here reports
        // each gap once.
        const std::uint32_t flags = std::exchange(discontinuity_, 0u);
        const std::size_t sample_bytes = config_.float_samples ? 4 : 2;
        bytes_.assign(std::size_t(frames) * config_.channels * sample_bytes, 0);
        for (std::uint32_t f = 0; f < frames; ++f) {
            const std::uint64_t k = delivered_ + f;
            // The inverse of due_at(): frame k was taken k / (rate * speed) seconds after the
            // start. At 48000 and speed 1, frame 480 lies 10 ms in. Late or burst delivery does
            // not change this time.
            const std::int64_t taken =
                start_ + std::int64_t(double(k) * double(TICKS_PER_SECOND) / (double(config_.rate) * config_.speed));
            for (std::uint16_t ch = 0; ch < config_.channels; ++ch) {
                const float v = ch == 0 ? standin_timecode_value(taken) : ch == 1 ? 0.5f : -0.75f;
                std::uint8_t* at = bytes_.data() + (std::size_t(f) * config_.channels + ch) * sample_bytes;
                if (config_.float_samples) {
                    std::memcpy(at, &v, 4);
                } else {
                    const std::int16_t s = static_cast<std::int16_t>(std::lround(v * 32767.0f));
                    std::memcpy(at, &s, 2);
                }
            }
        }
        AudioStamp stamp;
        stamp.position = delivered_;
        stamp.time = start_ + std::int64_t(double(delivered_) * double(TICKS_PER_SECOND) / (double(config_.rate) * config_.speed));
        // The data belongs to bytes_ and is overwritten by the next get_buffer(); with no whole
        // packet waiting it is null with 0 frames.
        return AudioPacket{bytes_.empty() ? nullptr : bytes_.data(), frames, flags, stamp};
    }

    void release_buffer(std::uint32_t frames) noexcept override { delivered_ += frames; }
    void stop() noexcept override {}

private:
    // Frames the device has taken by clock reading `at`.
    std::uint64_t due_at(std::int64_t at) const {
        // A reading before the start counts as no time. The floor below leaves out a frame that is
        // only partly due.
        const double elapsed = double(std::max<std::int64_t>(at - start_, 0)) * config_.speed;
        return static_cast<std::uint64_t>(std::floor(elapsed * config_.rate / double(TICKS_PER_SECOND)));
    }
    std::uint64_t visible_frames() const {
        const std::int64_t now = clock_.now();
        switch (config_.delivery) {
        case StandinDelivery::Bursts: {
            // At least 1 ms, as the period is a divisor. The division rounds elapsed time down to
            // whole periods: with 250 ms bursts, 620 ms shows only what was due at 500 ms.
            const std::int64_t period = std::int64_t(std::max<std::uint32_t>(config_.burst_ms, 1)) * TICKS_PER_MS;
            return due_at(start_ + (now - start_) / period * period);
        }
        case StandinDelivery::Starve:
            // Time stands still at the limit, so frames due before it can still be read
            // afterwards.
            return due_at(std::min(now, start_ + std::int64_t(config_.starve_after_ms) * TICKS_PER_MS));
        case StandinDelivery::Late: {
            // How far behind the device hands its sound over: growing while it holds
            // back, shrinking as fast while it catches up; never going back.
            // On time for the first half of every period, then late.
            const std::int64_t every = std::int64_t(std::max<std::uint32_t>(config_.late_every_ms, 1)) * TICKS_PER_MS;
            // Holding back and catching up take 2 * hold, so a quarter of the period at most lets
            // both end within its second half, before the lag starts again at 0.
            const std::int64_t hold = std::min<std::int64_t>(std::int64_t(config_.late_ms) * TICKS_PER_MS, every / 4);
            const std::int64_t phase = (now - start_) % every - every / 2;
            // With the defaults, hold is 250 ms. At 600 ms the lag is 100 and sound up to 500
            // shows; at 750 the lag is 250, still 500; at 900 it is 100 again, showing 800.
            const std::int64_t lag = phase < 0 ? 0 : phase < hold ? phase : phase < 2 * hold ? 2 * hold - phase : 0;
            return due_at(now - lag);
        }
        case StandinDelivery::RealTime:
            break;
        }
        return due_at(now);
    }
    // One packet's frames when a whole one is waiting, else 0; an overflowing buffer
    // loses its oldest frames, as a device's does.
    std::uint32_t waiting_packet() {
        const std::uint64_t visible = visible_frames();
        // The comparison keeps the unsigned subtraction from wrapping.
        std::uint64_t waiting = visible > delivered_ ? visible - delivered_ : 0;
        if (waiting > buffer_frames_) {
            // Skipping ahead moves the next packet's position and time too, so the gap shows in
            // its stamp. With 5000 frames waiting in a buffer of 4800, it skips 200.
            delivered_ += waiting - buffer_frames_;
            waiting = buffer_frames_;
            discontinuity_ = AUDIO_PACKET_DISCONTINUITY;  // told with the next packet
        }
        return waiting >= packet_frames_ ? packet_frames_ : 0;
    }

    AudioStandinConfig config_;
    Clock& clock_;
    std::int64_t start_;
    std::uint32_t packet_frames_;
    std::uint32_t buffer_frames_;
    std::uint64_t delivered_ = 0;
    std::uint32_t discontinuity_ = 0;
    std::vector<std::uint8_t> bytes_;
};

MixFormat format_of(const AudioStandinConfig& c) {
    MixFormat f;
    f.rate = c.rate;
    f.channels = c.channels;
    f.bits = c.float_samples ? 32 : 16;
    // Bytes in one frame across all channels: 6 channels of 16 bits give 12.
    f.block_align = static_cast<std::uint16_t>(c.channels * (f.bits / 8));
    f.kind = c.float_samples ? SampleKind::Float : SampleKind::Integer;
    return f;
}

class AudioStandinBackend final : public AudioBackend {
public:
    Result<MixFormat> probe(AudioSource) override {
        {
            // This scope must end before current_config(), which takes the same non-recursive
            // mutex. The probe is counted even when no setting is found.
            auto& s = selection();
            std::lock_guard g(s.lock);
            ++s.stats.probes;
            s.stats.probe_apartment_result =
                CoGetApartmentType(&s.stats.probe_apartment, &s.stats.probe_apartment_qualifier);
        }
        auto config = current_config();
        if (!config) return fail_hr(HRESULT_FROM_WIN32(ERROR_NOT_FOUND), "default audio endpoint");
        return format_of(*config);
    }
    Result<OpenedAudio> open(AudioSource) override {
        {
            auto& s = selection();
            std::lock_guard g(s.lock);
            ++s.stats.opens;
        }
        auto config = current_config();
        if (!config) return fail_hr(HRESULT_FROM_WIN32(ERROR_NOT_FOUND), "default audio endpoint");
        // The capture's stream time starts here, when it is constructed.
        return OpenedAudio{std::make_unique<StandinCapture>(*config), format_of(*config), std::string(AUDIO_STANDIN_NAME)};
    }
};

}  // namespace

std::optional<AudioStandinConfig> parse_audio_standin_config(std::string_view text) {
    // Handled first, since as a rate 1 would fail the range check.
    if (text == "1") return AudioStandinConfig{};
    AudioStandinConfig c;
    std::size_t field = 0;
    while (!text.empty()) {
        const std::size_t colon = text.find(':');
        const std::string_view part = text.substr(0, colon);
        text = colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1);
        // Without this the loop would simply end and accept "48000:".
        if (colon != std::string_view::npos && text.empty()) return std::nullopt;  // a trailing colon
        switch (field++) {
        case 0: {
            auto rate = parse_number(part);
            if (!rate || *rate < 8000 || *rate > 384000) return std::nullopt;
            c.rate = *rate;
            break;
        }
        case 1: {
            auto channels = parse_number(part);
            if (!channels || *channels < 1 || *channels > 8) return std::nullopt;
            c.channels = static_cast<std::uint16_t>(*channels);
            break;
        }
        case 2:
            if (part == "f32") c.float_samples = true;
            else if (part == "s16") c.float_samples = false;
            else return std::nullopt;
            break;
        case 3:
            if (part == "realtime") c.delivery = StandinDelivery::RealTime;
            else if (part == "bursts") c.delivery = StandinDelivery::Bursts;
            else if (part == "starve") c.delivery = StandinDelivery::Starve;
            else if (part == "late") c.delivery = StandinDelivery::Late;
            else return std::nullopt;
            break;
        // A fifth field is refused. Fields left out keep their defaults, so "44100" means stereo
        // floats in real time.
        default:
            return std::nullopt;
        }
    }
    if (field == 0) return std::nullopt;
    return c;
}

bool audio_standin_selected() noexcept {
    // Building the strings can throw, which must not leave a noexcept function; a failure counts
    // as not selected.
    try {
        return current_config().has_value();
    } catch (...) {
        return false;
    }
}

void select_audio_standin(std::optional<AudioStandinConfig> config) {
    auto& s = selection();
    std::lock_guard g(s.lock);
    // An empty config clears the choice and so hands it back to the environment. Captures already
    // open keep the setting they began with.
    s.chosen = config.has_value();
    s.config = config;
}

AudioStandinStats audio_standin_stats() {
    auto& s = selection();
    std::lock_guard g(s.lock);
    return s.stats;
}

AudioBackend& audio_standin_backend() {
    static AudioStandinBackend backend;
    return backend;
}

std::uint32_t standin_timecode_ms(std::int64_t ticks) noexcept {
    const std::int64_t ms = ticks / TICKS_PER_MS;
    const std::int64_t wrap = STANDIN_TIMECODE_WRAP_MS;
    // The remainder of a negative number is negative in C++, so wrap is added and taken off again:
    // -1 gives 16383, 20000 gives 3616.
    return static_cast<std::uint32_t>(((ms % wrap) + wrap) % wrap);
}

float standin_timecode_value(std::int64_t ticks) noexcept {
    // The half puts the value mid-step, so small float errors do not reach a neighbouring
    // millisecond when it is scaled by 32767 and truncated. The largest, 16383.5 / 32767, is 0.5.
    return (float(standin_timecode_ms(ticks)) + 0.5f) / 32767.0f;
}

}  // namespace qc
