// Recording sound: the device's shared-mode mix captured on a thread of its own and
// handed to the recording worker as float packets, and the resampler that turns the
// device's rate and channels into the encoder's.
#pragma once

#include "audio_backend.h"
#include "clock.h"
#include "completion.h"
#include "error.h"
#include "mp4_writer.h"
#include "recording_shared.h"

#include <mmreg.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

namespace qc {

// ---- Resampling by linear interpolation ----

// Converts interleaved input frames at `in_rate` to `out_rate`. The read position is
// kept exactly, as a count of 1/out_rate input frames, so output does not depend on
// how the input was cut into chunks. Every input frame is first mixed down to the
// output's channels (downmix_gains), so `pending` holds output-channel frames.
// A downmix whose speakers can add up past full scale is turned down by a limiter that
// looks LIMITER_LOOKAHEAD_MS ahead: the gain glides down over that time before a peak
// arrives, so that the peak lands at LIMITER_CEILING and nothing is cut flat or left at
// full scale, and comes back up over about 100 ms. Its frames leave it that much later.
inline constexpr float LIMITER_CEILING = 0.98f;
inline constexpr std::uint32_t LIMITER_LOOKAHEAD_MS = 3;
struct AudioLimiter {
    std::uint32_t lookahead = 0;       // frames; 0: the downmix cannot pass full scale, no limiter
    float release = 1.0f;              // per frame, how much of the reduction stays
    float gain = 1.0f;                 // the gain the last frame out got
    std::deque<float> held;            // mixed frames not yet out, oldest first
    std::deque<std::pair<std::uint64_t, float>> lowest;  // (frame, gain it needs), rising gains: the window's minimum first
    std::deque<float> window;          // the last lookahead + 1 look-ahead minimums (empty before the first frame out)
    double window_sum = 0;
    std::uint64_t taken = 0;           // frames taken in
};

struct AudioResampler {
    std::vector<float> pending;       // mixed frames at the input rate, not yet consumed
    std::vector<float> partial;       // the start of an input frame that a chunk cut off
    std::vector<float> gains;         // downmix_gains; empty: channels copied as they are
    AudioLimiter limiter;
    std::uint32_t in_rate = 48000;
    std::uint32_t out_rate = 48000;
    std::uint64_t position = 0;       // next output's place in input frames, times out_rate, from pending's first frame
    std::uint16_t in_channels = 2;
    std::uint16_t out_channels = 2;

    [[nodiscard]] double step() const noexcept { return out_rate ? double(in_rate) / double(out_rate) : 1.0; }
};

// `channel_mask` names the input's speakers as WAVEFORMATEXTENSIBLE does (0: the usual
// layout for the channel count).
[[nodiscard]] AudioResampler make_audio_resampler(std::uint32_t in_rate, std::uint32_t out_rate,
                                                  std::uint16_t in_channels, std::uint16_t out_channels,
                                                  std::uint32_t channel_mask = 0);
// Appends the samples; returns the interleaved output frames that can now be made.
[[nodiscard]] std::vector<float> resample_audio_chunk(AudioResampler& r, std::span<const float> samples);
// What the limiter still holds, then the last whole input frame as one output frame when
// the next output falls on it (none when nothing is pending or the step has passed it); resets.
[[nodiscard]] std::vector<float> audio_resampler_flush(AudioResampler& r);

// The usual speakers of a device with this many channels (KSAUDIO_SPEAKER_*); past
// eight channels those of 7.1, the rest unnamed.
[[nodiscard]] std::uint32_t default_channel_mask(std::uint16_t channels) noexcept;
// How much of each input channel goes into each output channel: out_channels rows of
// in_channels gains. Mono output is the mean of every input channel; stereo output takes
// the left speakers into the left and the right ones into the right, the front pair at
// full level and every other speaker (centre, LFE, surrounds, tops, and channels the mask
// does not name) at -3 dB, centred ones into both. Empty when the channels are copied as
// they are (mono or stereo into stereo): those keep their exact samples.
[[nodiscard]] std::vector<float> downmix_gains(std::uint16_t in_channels, std::uint32_t channel_mask,
                                               std::uint16_t out_channels);

// The encoder's format for a mix: 44,100 Hz for multiples of 44,100 that are not
// multiples of 48,000, else 48,000; one channel for a mix that reports none, else at most two.
[[nodiscard]] AudioStreamFormat audio_output_format(std::uint32_t mix_rate, std::uint16_t mix_channels) noexcept;

// ---- The device's mix format and its packets ----

// The format as the device reports it; the sample kind from the format tag, or from
// the sub-format of an extensible format (`size` bytes are readable at `wave`).
[[nodiscard]] MixFormat mix_format_from_wave(const WAVEFORMATEX* wave, std::size_t size) noexcept;

// One packet as interleaved floats, frames * channels values: 16- and 32-bit integers
// scaled by 1/32768 and 1/2147483648, 32-bit floats copied; silent packets, a missing
// buffer and other sample sizes give zeros.
[[nodiscard]] std::vector<float> packet_to_float(const std::uint8_t* data, std::uint32_t frames, const MixFormat& format,
                                                 bool silent);

// ---- The channel from the audio thread to the worker ----

class AudioChannelState;

// Where the newest sound taken from the channel ended, as far as the device said.
struct SoundArrival {
    std::optional<std::uint64_t> end_position;  // frames since the device's stream began
    std::optional<std::int64_t> taken_until;    // when its last frame was taken, by the device's clock
    std::uint32_t rate = 0;                     // of the positions
    // Changes whenever the positions stop following on (a new device or format, a jump
    // too long to fill, a list without a position).
    std::uint64_t run = 0;
};

// The audio thread never waits for the worker. A channel made with a bound holds at
// most that many values: a list sent past it pushes the oldest lists out (the newest
// list is always kept), and the receiver learns how many values went.
class AudioSender {
public:
    explicit AudioSender(std::shared_ptr<AudioChannelState> state = {}) : state_(std::move(state)) {}
    AudioSender(AudioSender&&) noexcept = default;
    AudioSender& operator=(AudioSender&&) noexcept;
    ~AudioSender();
    // False (the list dropped) once the receiving end is gone. `stamp`: where the
    // device says the packet lies.
    bool send(std::vector<float> samples, AudioStamp stamp = {});
    // The lists sent after this are in `format` (a device opened, or reopened after a change).
    bool send_format(const MixFormat& format);

private:
    std::shared_ptr<AudioChannelState> state_;
};

class AudioReceiver {
public:
    explicit AudioReceiver(std::shared_ptr<AudioChannelState> state = {}) : state_(std::move(state)) {}
    AudioReceiver(AudioReceiver&&) noexcept = default;
    AudioReceiver& operator=(AudioReceiver&&) noexcept;
    ~AudioReceiver();
    // Every list waiting now, oldest first, without blocking; changes of format are
    // left out (for readers that know the format).
    [[nodiscard]] std::vector<std::vector<float>> take_all();
    // Every list waiting now, resampled. A change of the device's format on the way ends
    // the resampler's old input (its last frame flushed) and sets it up for the new
    // one, keeping its output rate and channels. Frames that the device's positions say
    // it skipped (up to AUDIO_GAP_FILL_LIMIT_MS of them) go in as silence in their place.
    // `newest`, when given, learns where the newest list ended (when the device told it).
    [[nodiscard]] std::vector<float> take_resampled(AudioResampler& resampler, SoundArrival* newest = nullptr);
    // True once the sending end is gone and nothing is waiting.
    [[nodiscard]] bool finished() const;
    // Values dropped at the bound since the last call.
    [[nodiscard]] std::uint64_t take_dropped();
    explicit operator bool() const noexcept { return state_ != nullptr; }

private:
    std::shared_ptr<AudioChannelState> state_;
    std::optional<std::uint64_t> next_position_;  // where the device's next frame should be
    std::uint64_t run_ = 0;                       // SoundArrival::run of the lists now arriving
};

// The longest stretch the device skipped that is filled with silence by its positions;
// a longer jump (a stream restarted) is left to the recording's clock.
inline constexpr std::uint32_t AUDIO_GAP_FILL_LIMIT_MS = 2000;

struct AudioChannel {
    AudioSender sender;
    AudioReceiver receiver;
};
// `max_values`: how many values may wait (0: no bound).
[[nodiscard]] AudioChannel make_audio_channel(std::size_t max_values = 0);

// ---- Devices ----

// The stand-in device when QUILLCAST_AUDIO_STANDIN selects it, else WASAPI.
[[nodiscard]] AudioBackend& audio_backend();
[[nodiscard]] AudioBackend& wasapi_audio_backend();

// ---- Following the device ----

// What happened to the device being recorded, as the capture loop sees it.
enum class AudioDeviceEvent : std::uint8_t {
    Sound,           // a packet came
    CallFailed,      // reading the device failed (it went away, the sound service stopped)
    OpenFailed,      // opening the flow's default device failed
    DefaultChanged,  // the flow's default device is another one now (the user switched it)
    FellSilent,      // a microphone delivered nothing for AUDIO_SILENT_DEVICE_MS
};

// The capture loop's memory of the trouble going on, since sound last came.
struct AudioDeviceWatch {
    std::uint32_t failures = 0;  // failed reads and opens in a row
    bool failure_told = false;   // the first failure of the stretch was logged
    bool silence_told = false;   // the silent stretch was logged
    bool replaced = false;       // another device is being opened: said when its sound comes
};

// What the capture loop does about an event.
struct AudioDeviceAction {
    bool reopen = false;         // let the device go and open the flow's default one
    std::uint32_t wait_ms = 0;   // before that open
    bool log = false;            // say what happened (a failure or silence: the first of its stretch)
    bool tell_replaced = false;  // sound came from a device that replaced another: say so
};

// Failures back off: the first reopen at once, then AUDIO_REOPEN_POLL_MS doubling up to
// AUDIO_REOPEN_MAX_MS, so that a lasting error (the sound service stopped) is neither
// retried every few milliseconds nor given up; sound resets it.
[[nodiscard]] AudioDeviceAction audio_device_step(AudioDeviceWatch& watch, AudioDeviceEvent event) noexcept;
// The wait before the reopen that follows `failures` failures in a row.
[[nodiscard]] std::uint32_t audio_reopen_wait_ms(std::uint32_t failures) noexcept;
inline constexpr std::uint32_t AUDIO_REOPEN_MAX_MS = 3200;
// How often the capture loop asks whether the flow's default device is still the one
// recorded (besides the system's notice of a change, which not every system gives).
inline constexpr std::uint32_t AUDIO_DEFAULT_CHECK_MS = 500;

// ---- The audio thread ----

struct AudioThreadJob {
    AudioSender sender;
    AudioSource source = AudioSource::Off;
    AudioBackend* backend = nullptr;  // null: audio_backend()
    Clock* clock = nullptr;           // null: the real clock
};

// Captures until `stop` is cancelled, sending the device's format and then one list per
// packet. A device that goes away or fails (unplugged, its format changed, the sound
// service stopped) is replaced by the flow's default device as soon as there is one
// (audio_device_step's back-off), its format sent ahead of its sound; so is the device
// once the user makes another one the default, and a microphone that falls silent
// (AUDIO_SILENT_DEVICE_MS). A device that cannot be opened, the first time included
// (it went after the worker's probe), is opened again the same way. Meanwhile nothing is
// sent and the worker pads the track with silence.
void audio_capture_thread(AudioThreadJob job, const CancelToken& stop);
// The wait before the second attempt to reopen a lost device's flow.
inline constexpr std::uint32_t AUDIO_REOPEN_POLL_MS = 100;
// A microphone that delivers nothing this long while its stream runs is logged ("no
// sound from <device> for 2 s", once per silent stretch) and the flow's default device
// is opened again, as after an invalidation.
inline constexpr std::uint32_t AUDIO_SILENT_DEVICE_MS = 2000;
// Starts audio_capture_thread as a job of its own that ends on its token: the
// recording gives its stop token.
Job<void> start_audio_capture_thread(AudioThreadJob job, CancelToken stop);

}  // namespace qc
