#include "audio.h"
#include "com.h"
#include "completion.h"
#include "diag.h"
#include "text.h"

#include "standin/audio_standin.h"
#include "standin/com_object.h"

// After the Media Foundation headers (audio.h), or the build fails with redefinitions.
#include <audioclient.h>
#include <avrt.h>
#include <mmdeviceapi.h>
#include <propidl.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <utility>

namespace qc {

// ---- Resampling ----

namespace {

constexpr float MINUS_3_DB = 0.70710678f;

// Left and right gains of one speaker in a stereo downmix.
struct StereoGain {
    float left, right;
};

StereoGain stereo_gain(std::uint32_t speaker) noexcept {
    switch (speaker) {
    case SPEAKER_FRONT_LEFT:
    case SPEAKER_FRONT_LEFT_OF_CENTER:
        return {1.0f, 0.0f};
    case SPEAKER_FRONT_RIGHT:
    case SPEAKER_FRONT_RIGHT_OF_CENTER:
        return {0.0f, 1.0f};
    case SPEAKER_BACK_LEFT:
    case SPEAKER_SIDE_LEFT:
    case SPEAKER_TOP_FRONT_LEFT:
    case SPEAKER_TOP_BACK_LEFT:
        return {MINUS_3_DB, 0.0f};
    case SPEAKER_BACK_RIGHT:
    case SPEAKER_SIDE_RIGHT:
    case SPEAKER_TOP_FRONT_RIGHT:
    case SPEAKER_TOP_BACK_RIGHT:
        return {0.0f, MINUS_3_DB};
    default:  // the centre line, LFE, and channels the mask does not name
        return {MINUS_3_DB, MINUS_3_DB};
    }
}

// The limiter's next frame out (the one `lookahead` frames before the newest taken in),
// at its gain, onto the end of `pending`. The gain each frame needs is looked at over
// the look-ahead; its window minimum, averaged over the look-ahead, glides down in time
// and never exceeds what any frame in reach needs.
void limiter_emit(AudioResampler& r) {
    AudioLimiter& l = r.limiter;
    const std::size_t o = r.out_channels;
    const std::uint64_t out = l.taken - 1 - l.lookahead;
    while (!l.lowest.empty() && l.lowest.front().first < out) l.lowest.pop_front();
    const float need = l.lowest.empty() ? 1.0f : l.lowest.front().second;
    // Before the first frame the gain stands at what the first frames need.
    if (l.window.empty()) {
        l.window.assign(l.lookahead, need);
        l.window_sum = double(need) * l.lookahead;
    }
    l.window.push_back(need);
    l.window_sum += need;
    if (l.window.size() > std::size_t(l.lookahead) + 1) {
        l.window_sum -= l.window.front();
        l.window.pop_front();
    }
    const float glide = static_cast<float>(l.window_sum / double(l.lookahead + 1));
    l.gain = std::min(glide, 1.0f - (1.0f - l.gain) * l.release);
    for (std::size_t k = 0; k < o; ++k) {
        r.pending.push_back(std::clamp(l.held.front() * l.gain, -1.0f, 1.0f));
        l.held.pop_front();
    }
}

// A mixed frame into the limiter (none: the end of the input, which needs nothing).
void limiter_take(AudioResampler& r, const float* mixed) {
    AudioLimiter& l = r.limiter;
    float need = 1.0f;
    if (mixed) {
        float peak = 0.0f;
        for (std::size_t k = 0; k < r.out_channels; ++k) peak = std::max(peak, std::abs(mixed[k]));
        if (peak > LIMITER_CEILING) need = LIMITER_CEILING / peak;
        l.held.insert(l.held.end(), mixed, mixed + r.out_channels);
    }
    while (!l.lowest.empty() && l.lowest.back().second >= need) l.lowest.pop_back();
    l.lowest.emplace_back(l.taken, need);
    ++l.taken;
    if (l.taken > l.lookahead) limiter_emit(r);
}

// Every frame the limiter still holds, onto `pending`.
void limiter_drain(AudioResampler& r) {
    while (r.limiter.lookahead > 0 && !r.limiter.held.empty()) limiter_take(r, nullptr);
}

// One input frame mixed down onto the end of `pending` (through the limiter when it has one).
void mix_frame(AudioResampler& r, const float* frame) {
    const std::size_t c = r.in_channels, o = r.out_channels;
    if (r.gains.empty()) {
        for (std::size_t k = 0; k < o; ++k) r.pending.push_back(frame[std::min(k, c - 1)]);
        return;
    }
    float mixed[16];
    float* out = o <= 16 ? mixed : nullptr;
    std::vector<float> wide;
    if (!out) {
        wide.resize(o);
        out = wide.data();
    }
    for (std::size_t k = 0; k < o; ++k) {
        const float* g = &r.gains[k * c];
        float sum = 0.0f;
        for (std::size_t j = 0; j < c; ++j) sum += g[j] * frame[j];
        out[k] = sum;
    }
    if (r.limiter.lookahead == 0) {
        r.pending.insert(r.pending.end(), out, out + o);
        return;
    }
    limiter_take(r, out);
}

// Mixes the samples' whole input frames onto `pending`; a frame cut by the end waits in `partial`.
void take_input(AudioResampler& r, std::span<const float> samples) {
    const std::size_t c = r.in_channels;
    if (!r.partial.empty()) {
        const std::size_t take = std::min(c - r.partial.size(), samples.size());
        r.partial.insert(r.partial.end(), samples.begin(), samples.begin() + std::ptrdiff_t(take));
        samples = samples.subspan(take);
        if (r.partial.size() < c) return;
        mix_frame(r, r.partial.data());
        r.partial.clear();
    }
    const std::size_t whole = samples.size() / c;
    if (r.gains.empty() && c == r.out_channels) {
        r.pending.insert(r.pending.end(), samples.begin(), samples.begin() + std::ptrdiff_t(whole * c));
    } else {
        r.pending.reserve(r.pending.size() + whole * r.out_channels);
        for (std::size_t f = 0; f < whole; ++f) mix_frame(r, &samples[f * c]);
    }
    r.partial.assign(samples.begin() + std::ptrdiff_t(whole * c), samples.end());
}

}  // namespace

std::uint32_t default_channel_mask(std::uint16_t channels) noexcept {
    constexpr std::uint32_t front = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
    constexpr std::uint32_t back = SPEAKER_BACK_LEFT | SPEAKER_BACK_RIGHT;
    constexpr std::uint32_t five_one = front | SPEAKER_FRONT_CENTER | SPEAKER_LOW_FREQUENCY | back;
    switch (channels) {
    case 1: return SPEAKER_FRONT_CENTER;
    case 2: return front;
    case 3: return front | SPEAKER_FRONT_CENTER;
    case 4: return front | back;
    case 5: return front | SPEAKER_FRONT_CENTER | back;
    case 6: return five_one;
    case 7: return five_one | SPEAKER_BACK_CENTER;
    case 0: return 0;
    default: return five_one | SPEAKER_SIDE_LEFT | SPEAKER_SIDE_RIGHT;  // 7.1, and more channels unnamed
    }
}

std::vector<float> downmix_gains(std::uint16_t in_channels, std::uint32_t channel_mask, std::uint16_t out_channels) {
    const std::size_t c = in_channels;
    std::vector<float> gains;
    if (c == 0 || out_channels == 0) return gains;
    if (out_channels == 1) {
        if (c == 1) return gains;
        gains.assign(c, 1.0f / float(c));
        return gains;
    }
    if (c <= 2 || out_channels > 2) return gains;
    gains.assign(2 * c, 0.0f);
    std::uint32_t mask = channel_mask ? channel_mask : default_channel_mask(in_channels);
    for (std::size_t j = 0; j < c; ++j) {
        // Channels take the mask's speakers in order, lowest bit first.
        const std::uint32_t speaker = mask & (~mask + 1);
        mask &= mask - 1;
        const StereoGain g = stereo_gain(speaker);
        gains[j] = g.left;
        gains[c + j] = g.right;
    }
    return gains;
}

AudioResampler make_audio_resampler(std::uint32_t in_rate, std::uint32_t out_rate, std::uint16_t in_channels,
                                    std::uint16_t out_channels, std::uint32_t channel_mask) {
    AudioResampler r;
    r.in_rate = in_rate ? in_rate : 1;
    r.out_rate = out_rate ? out_rate : 1;
    r.in_channels = in_channels;
    r.out_channels = out_channels;
    r.gains = downmix_gains(in_channels, channel_mask, out_channels);
    // Only a downmix whose gains add up past 1 can pass full scale.
    float loudest = 0.0f;
    for (std::size_t k = 0; k < out_channels && !r.gains.empty(); ++k) {
        float sum = 0.0f;
        for (std::size_t j = 0; j < in_channels; ++j) sum += std::abs(r.gains[k * in_channels + j]);
        loudest = std::max(loudest, sum);
    }
    if (loudest > 1.0f) {
        r.limiter.lookahead = std::max<std::uint32_t>(1, std::uint32_t(std::uint64_t(r.in_rate) * LIMITER_LOOKAHEAD_MS / 1000));
        r.limiter.release = static_cast<float>(std::exp(-1.0 / (0.1 * double(r.in_rate))));
    }
    return r;
}

std::vector<float> resample_audio_chunk(AudioResampler& r, std::span<const float> samples) {
    std::vector<float> out;
    if (r.in_channels == 0 || r.out_channels == 0) return out;
    take_input(r, samples);
    const std::size_t c = r.out_channels;
    const std::uint64_t n = r.pending.size() / c;
    if (n < 2) return out;
    const std::uint64_t unit = r.out_rate;
    out.reserve(std::size_t((n * unit) / r.in_rate + 1) * c);
    while (r.position + unit < n * unit) {
        const std::uint64_t i = r.position / unit;
        const float t = static_cast<float>(double(r.position % unit) / double(unit));
        const float* a = &r.pending[std::size_t(i) * c];
        const float* b = a + c;
        for (std::size_t k = 0; k < c; ++k) out.push_back(a[k] + (b[k] - a[k]) * t);
        r.position += r.in_rate;
    }
    // A step above 2 can leave the position past the last pending frame: drop what is
    // there and carry the rest of the position into the frames still to come.
    const std::uint64_t whole = std::min<std::uint64_t>(r.position / unit, n);
    if (whole > 0) {
        r.pending.erase(r.pending.begin(), r.pending.begin() + std::ptrdiff_t(whole * c));
        r.position -= whole * unit;
    }
    return out;
}

std::vector<float> audio_resampler_flush(AudioResampler& r) {
    // What the limiter holds back is resampled first.
    limiter_drain(r);
    std::vector<float> out;
    if (r.in_channels > 0 && r.out_channels > 0) out = resample_audio_chunk(r, {});
    const std::size_t c = r.out_channels;
    const std::uint64_t n = c ? r.pending.size() / c : 0;
    // Only when the next output falls on the last frame: a step above 1 may already
    // have passed it.
    if (n > 0 && r.position < n * r.out_rate) {
        const float* last = &r.pending[(n - 1) * c];
        out.insert(out.end(), last, last + c);
    }
    r.pending.clear();
    r.partial.clear();
    r.position = 0;
    AudioLimiter fresh;
    fresh.lookahead = r.limiter.lookahead;
    fresh.release = r.limiter.release;
    r.limiter = std::move(fresh);
    return out;
}

AudioStreamFormat audio_output_format(std::uint32_t mix_rate, std::uint16_t mix_channels) noexcept {
    AudioStreamFormat f;
    f.sample_rate = (mix_rate % 44100 == 0 && mix_rate % 48000 != 0) ? 44100 : 48000;
    f.channels = mix_channels == 0 ? 1 : std::min<std::uint16_t>(mix_channels, 2);
    return f;
}

// ---- Mix format and packets ----

namespace {

// A sub-format GUID that wraps a plain format tag: {tag-0000-0010-8000-00AA00389B71}.
std::optional<std::uint32_t> wave_tag_of(const GUID& g) noexcept {
    static constexpr unsigned char tail[8] = {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    if (g.Data2 != 0 || g.Data3 != 0x10 || std::memcmp(g.Data4, tail, 8) != 0) return std::nullopt;
    return g.Data1;
}

SampleKind kind_of_tag(std::uint32_t tag) noexcept {
    if (tag == WAVE_FORMAT_IEEE_FLOAT) return SampleKind::Float;
    if (tag == WAVE_FORMAT_PCM) return SampleKind::Integer;
    return SampleKind::Other;
}

}  // namespace

MixFormat mix_format_from_wave(const WAVEFORMATEX* wave, std::size_t size) noexcept {
    MixFormat f;
    if (!wave || size < sizeof(WAVEFORMATEX) - sizeof(WORD)) return f;
    f.rate = wave->nSamplesPerSec;
    f.channels = wave->nChannels;
    f.bits = wave->wBitsPerSample;
    f.block_align = wave->nBlockAlign;
    if (wave->wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        if (size >= sizeof(WAVEFORMATEXTENSIBLE) && wave->cbSize >= sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)) {
            const auto* ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(wave);
            if (auto tag = wave_tag_of(ext->SubFormat)) f.kind = kind_of_tag(*tag);
            f.channel_mask = ext->dwChannelMask;
        }
    } else {
        f.kind = kind_of_tag(wave->wFormatTag);
    }
    return f;
}

std::vector<float> packet_to_float(const std::uint8_t* data, std::uint32_t frames, const MixFormat& format,
                                   bool silent) {
    const std::size_t values = std::size_t(frames) * format.channels;
    std::vector<float> out(values, 0.0f);
    if (!data || silent) return out;
    const std::size_t stored = std::size_t(frames) * format.block_align;
    if (format.bits == 16 && format.kind == SampleKind::Integer) {
        const std::size_t count = std::min(stored / 2, values);
        for (std::size_t i = 0; i < count; ++i) {
            std::int16_t v;
            std::memcpy(&v, data + i * 2, 2);
            out[i] = float(v) / 32768.0f;
        }
    } else if (format.bits == 32 && format.kind == SampleKind::Float) {
        std::memcpy(out.data(), data, std::min(stored / 4, values) * 4);
    } else if (format.bits == 32 && format.kind == SampleKind::Integer) {
        // Integer PCM read as floats would be noise at full scale.
        const std::size_t count = std::min(stored / 4, values);
        for (std::size_t i = 0; i < count; ++i) {
            std::int32_t v;
            std::memcpy(&v, data + i * 4, 4);
            out[i] = static_cast<float>(double(v) / 2147483648.0);
        }
    }
    return out;
}

// ---- Channel ----

// A list of samples, or (with `format`) the format of the lists that follow.
struct AudioChannelItem {
    std::vector<float> samples;
    std::optional<MixFormat> format;
    AudioStamp stamp;
};

class AudioChannelState {
public:
    std::mutex lock;
    std::deque<AudioChannelItem> lists;
    bool sender_gone = false;
    bool receiver_gone = false;
    std::size_t max_values = 0;  // 0: no bound
    std::size_t waiting = 0;     // values in `lists`
    std::uint64_t dropped = 0;   // values pushed out since the receiver last asked
};

AudioSender& AudioSender::operator=(AudioSender&& o) noexcept {
    if (this != &o) {
        AudioSender old(std::move(*this));
        state_ = std::move(o.state_);
    }
    return *this;
}

AudioSender::~AudioSender() {
    if (!state_) return;
    std::lock_guard g(state_->lock);
    state_->sender_gone = true;
}

bool AudioSender::send(std::vector<float> samples, AudioStamp stamp) {
    if (!state_) return false;
    std::lock_guard g(state_->lock);
    if (state_->receiver_gone) return false;
    state_->waiting += samples.size();
    state_->lists.push_back(AudioChannelItem{std::move(samples), std::nullopt, stamp});
    // The receiver is stalled: what waits stays bounded, the oldest sound goes (the
    // newest list is always kept, and so is every change of format).
    while (state_->max_values > 0 && state_->waiting > state_->max_values) {
        auto oldest = std::find_if(state_->lists.begin(), state_->lists.end(),
                                   [](const AudioChannelItem& i) { return !i.format; });
        if (oldest == state_->lists.end() - 1) break;
        state_->waiting -= oldest->samples.size();
        state_->dropped += oldest->samples.size();
        state_->lists.erase(oldest);
    }
    return true;
}

bool AudioSender::send_format(const MixFormat& format) {
    if (!state_) return false;
    std::lock_guard g(state_->lock);
    if (state_->receiver_gone) return false;
    state_->lists.push_back(AudioChannelItem{{}, format, {}});
    return true;
}

AudioReceiver& AudioReceiver::operator=(AudioReceiver&& o) noexcept {
    if (this != &o) {
        AudioReceiver old(std::move(*this));
        state_ = std::move(o.state_);
        next_position_ = std::exchange(o.next_position_, std::nullopt);
        run_ = o.run_;
    }
    return *this;
}

AudioReceiver::~AudioReceiver() {
    if (!state_) return;
    std::lock_guard g(state_->lock);
    state_->receiver_gone = true;
    state_->lists.clear();
}

std::vector<std::vector<float>> AudioReceiver::take_all() {
    std::vector<std::vector<float>> out;
    if (!state_) return out;
    std::lock_guard g(state_->lock);
    out.reserve(state_->lists.size());
    for (auto& l : state_->lists)
        if (!l.format) out.push_back(std::move(l.samples));
    state_->lists.clear();
    state_->waiting = 0;
    return out;
}

std::uint64_t AudioReceiver::take_dropped() {
    if (!state_) return 0;
    std::lock_guard g(state_->lock);
    return std::exchange(state_->dropped, 0);
}

std::vector<float> AudioReceiver::take_resampled(AudioResampler& resampler, SoundArrival* newest) {
    std::deque<AudioChannelItem> items;
    if (state_) {
        std::lock_guard g(state_->lock);
        items.swap(state_->lists);
        state_->waiting = 0;
    }
    std::vector<float> out;
    auto add = [&](std::vector<float> part) {
        if (out.empty()) out = std::move(part);
        else out.insert(out.end(), part.begin(), part.end());
    };
    for (auto& item : items) {
        if (item.format) {
            if (item.format->channels == 0) continue;
            add(audio_resampler_flush(resampler));
            resampler = make_audio_resampler(item.format->rate, resampler.out_rate, item.format->channels,
                                             resampler.out_channels, item.format->channel_mask);
            next_position_.reset();
            ++run_;
            continue;
        }
        if (item.samples.empty()) continue;
        const std::uint64_t frames = item.samples.size() / std::max<std::uint16_t>(resampler.in_channels, 1);
        if (item.stamp.position) {
            // Sound the device skipped (its buffer overflowed, or it glitched) is silence
            // in its place; sound that merely came late needs none.
            if (next_position_ && *item.stamp.position > *next_position_) {
                const std::uint64_t gap = *item.stamp.position - *next_position_;
                if (gap <= std::uint64_t(resampler.in_rate) * AUDIO_GAP_FILL_LIMIT_MS / 1000) {
                    const std::vector<float> silence(std::size_t(gap) * resampler.in_channels, 0.0f);
                    add(resample_audio_chunk(resampler, silence));
                } else {
                    ++run_;
                }
            } else if (!next_position_ || *item.stamp.position != *next_position_) {
                ++run_;
            }
            next_position_ = *item.stamp.position + frames;
        } else {
            if (next_position_) ++run_;
            next_position_.reset();
        }
        if (newest) {
            newest->run = run_;
            newest->rate = resampler.in_rate;
            newest->end_position = next_position_;
            newest->taken_until.reset();
            if (item.stamp.time && resampler.in_rate > 0)
                newest->taken_until =
                    *item.stamp.time + std::int64_t(frames * std::uint64_t(TICKS_PER_SECOND) / resampler.in_rate);
        }
        add(resample_audio_chunk(resampler, item.samples));
    }
    return out;
}

bool AudioReceiver::finished() const {
    if (!state_) return true;
    std::lock_guard g(state_->lock);
    return state_->sender_gone && state_->lists.empty();
}

AudioChannel make_audio_channel(std::size_t max_values) {
    auto state = std::make_shared<AudioChannelState>();
    state->max_values = max_values;
    return AudioChannel{AudioSender(state), AudioReceiver(state)};
}

// ---- Following the device ----

std::uint32_t audio_reopen_wait_ms(std::uint32_t failures) noexcept {
    if (failures == 0) return 0;
    std::uint32_t wait = AUDIO_REOPEN_POLL_MS;
    for (std::uint32_t k = 1; k < failures && wait < AUDIO_REOPEN_MAX_MS; ++k) wait *= 2;
    return std::min(wait, AUDIO_REOPEN_MAX_MS);
}

AudioDeviceAction audio_device_step(AudioDeviceWatch& watch, AudioDeviceEvent event) noexcept {
    AudioDeviceAction a;
    switch (event) {
    case AudioDeviceEvent::Sound:
        a.tell_replaced = std::exchange(watch.replaced, false);
        watch = AudioDeviceWatch{};
        break;
    case AudioDeviceEvent::CallFailed:
    case AudioDeviceEvent::OpenFailed:
        a.reopen = true;
        a.wait_ms = audio_reopen_wait_ms(watch.failures);
        if (watch.failures < std::numeric_limits<std::uint32_t>::max()) ++watch.failures;
        a.log = !std::exchange(watch.failure_told, true);
        watch.replaced = true;
        break;
    case AudioDeviceEvent::DefaultChanged:
        // The user's own choice: followed at once and always said.
        a.reopen = true;
        a.log = true;
        watch.replaced = true;
        break;
    case AudioDeviceEvent::FellSilent:
        // The same device is likely opened again: no change to tell.
        a.reopen = true;
        a.log = !std::exchange(watch.silence_told, true);
        break;
    }
    return a;
}

// ---- WASAPI ----

namespace {

constexpr REFERENCE_TIME SHARED_BUFFER_DURATION = REFERENCE_TIME(AUDIO_SHARED_BUFFER_MS) * 10'000;

// PKEY_Device_FriendlyName (its header only declares it).
constexpr PROPERTYKEY DEVICE_FRIENDLY_NAME{{0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};

// The endpoint's name as the user knows it ("Microphone (USB Audio)").
std::string endpoint_name(IMMDevice& device) {
    ComPtr<IPropertyStore> store;
    PropVariant name;
    if (SUCCEEDED(device.OpenPropertyStore(STGM_READ, store.put())) && store &&
        SUCCEEDED(store->GetValue(DEVICE_FRIENDLY_NAME, name.put())) && name->vt == VT_LPWSTR && name->pwszVal &&
        name->pwszVal[0])
        return to_utf8(name->pwszVal);
    return "the default sound device";
}

MixFormat read_mix_format(const WAVEFORMATEX* wave) {
    return mix_format_from_wave(wave, sizeof(WAVEFORMATEX) + wave->cbSize);
}

// The endpoint's id, empty when it cannot be read.
std::wstring endpoint_id(IMMDevice& device) {
    CoTaskMem<wchar_t> id;
    if (FAILED(device.GetId(id.put())) || !id) return {};
    return id.get();
}

// The default endpoint of the source's data flow (system sound: what plays on the
// default speakers; microphone: the default recording device), activated as an audio client.
struct DefaultEndpoint {
    ComPtr<IMMDeviceEnumerator> enumerator;
    ComPtr<IMMDevice> device;
    ComPtr<IAudioClient> client;
    EDataFlow flow = eRender;
};

Result<DefaultEndpoint> default_endpoint(AudioSource source) {
    DefaultEndpoint e;
    QC_HR(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                           e.enumerator.put_void()),
          "audio device enumerator");
    e.flow = source == AudioSource::System ? eRender : eCapture;
    QC_HR(e.enumerator->GetDefaultAudioEndpoint(e.flow, eConsole, e.device.put()), "default audio endpoint");
    QC_HR(e.device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, e.client.put_void()),
          "activate audio client");
    return e;
}

// The system's notice that a flow's default device changed; it comes on a thread of the
// system's, so it only raises a flag.
class DefaultDeviceNotice final : public ComObject<IMMNotificationClient> {
public:
    explicit DefaultDeviceNotice(EDataFlow flow) noexcept : flow_(flow) {}
    [[nodiscard]] bool changed() const noexcept { return changed_.load(); }

    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR) override {
        if (flow == flow_ && role == eConsole) changed_.store(true);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }

private:
    EDataFlow flow_;
    std::atomic<bool> changed_{false};
};

class WasapiCapture final : public AudioCapture {
public:
    WasapiCapture(DefaultEndpoint endpoint, ComPtr<IAudioCaptureClient> capture)
        : enumerator_(std::move(endpoint.enumerator)), device_(std::move(endpoint.device)),
          client_(std::move(endpoint.client)), capture_(std::move(capture)), flow_(endpoint.flow),
          id_(endpoint_id(*device_.get())), notice_(new DefaultDeviceNotice(flow_)) {
        if (FAILED(enumerator_->RegisterEndpointNotificationCallback(notice_.get()))) notice_.reset();
    }
    ~WasapiCapture() override {
        stop();
        if (notice_) (void)enumerator_->UnregisterEndpointNotificationCallback(notice_.get());
    }
    WasapiCapture(const WasapiCapture&) = delete;
    WasapiCapture& operator=(const WasapiCapture&) = delete;

    // Wine 8 on PulseAudio sends no notice and keeps one default endpoint with one id
    // when the server's default changes (the server moves the stream itself); Windows
    // may not send it either while its audio service restarts, so the id is compared too.
    bool default_changed() noexcept override {
        if (notice_ && notice_->changed()) return true;
        if (id_.empty()) return false;
        ComPtr<IMMDevice> now;
        // No default at all: this device has gone too, and its own calls say so.
        if (FAILED(enumerator_->GetDefaultAudioEndpoint(flow_, eConsole, now.put())) || !now) return false;
        const std::wstring id = endpoint_id(*now.get());
        return !id.empty() && id != id_;
    }

    Result<std::uint32_t> next_packet_size() override {
        UINT32 frames = 0;
        QC_HR(capture_->GetNextPacketSize(&frames), "audio packet size");
        return frames;
    }
    Result<AudioPacket> get_buffer() override {
        BYTE* data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        UINT64 position = 0, counter = 0;
        QC_HR(capture_->GetBuffer(&data, &frames, &flags, &position, &counter), "audio buffer");
        // The device's position counts its frames since the stream began; the counter
        // (the performance counter in 100 ns, as the program's clock) says when the
        // first one was taken, unless the device says that time is wrong.
        AudioStamp stamp;
        stamp.position = position;
        if (!(flags & AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR) && counter > 0 &&
            counter <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            stamp.time = static_cast<std::int64_t>(counter);
        return AudioPacket{data, frames, flags, stamp};
    }
    void release_buffer(std::uint32_t frames) noexcept override { (void)capture_->ReleaseBuffer(frames); }
    void stop() noexcept override {
        if (stopped_) return;
        stopped_ = true;
        (void)client_->Stop();
    }

private:
    ComPtr<IMMDeviceEnumerator> enumerator_;
    ComPtr<IMMDevice> device_;
    ComPtr<IAudioClient> client_;
    ComPtr<IAudioCaptureClient> capture_;
    EDataFlow flow_;
    std::wstring id_;  // of the device recorded, to compare with the default's
    ComPtr<DefaultDeviceNotice> notice_;  // none when the system took no notice client
    bool stopped_ = false;
};

class WasapiBackend final : public AudioBackend {
public:
    // Opened as the audio thread will open it: a device whose mix format can be read
    // may still refuse a capture (microphone access blocked, no loopback).
    Result<MixFormat> probe(AudioSource source) override {
        OpenedAudio opened = QC_TRY(open(source));
        opened.capture->stop();
        return opened.format;
    }

    Result<OpenedAudio> open(AudioSource source) override {
        DefaultEndpoint endpoint = QC_TRY(default_endpoint(source));
        IAudioClient* client = endpoint.client.get();
        MixFormat format;
        {
            CoTaskMem<WAVEFORMATEX> wave;
            QC_HR(client->GetMixFormat(wave.put()), "audio mix format");
            if (!wave) return fail("audio mix format missing");
            format = read_mix_format(wave.get());
            const DWORD flags = source == AudioSource::System ? AUDCLNT_STREAMFLAGS_LOOPBACK : 0;
            QC_HR(client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, SHARED_BUFFER_DURATION, 0, wave.get(), nullptr),
                  "audio init");
        }
        ComPtr<IAudioCaptureClient> capture;
        QC_HR(client->GetService(__uuidof(IAudioCaptureClient), capture.put_void()), "audio capture client");
        QC_HR(client->Start(), "audio start");
        std::string name = endpoint_name(*endpoint.device.get());
        return OpenedAudio{std::make_unique<WasapiCapture>(std::move(endpoint), std::move(capture)), format,
                           std::move(name)};
    }
};

// The capture thread at the priority the system gives sound: the multimedia class
// scheduler's "Audio" task where there is one, else a time-critical thread. A thread
// starved of the processor lets the device's buffer overflow.
class AudioThreadPriority {
public:
    AudioThreadPriority() noexcept {
        DWORD task_index = 0;
        task_ = AvSetMmThreadCharacteristicsW(L"Audio", &task_index);
        if (task_) return;
        thread_ = GetCurrentThread();
        before_ = GetThreadPriority(thread_);
        raised_ = before_ != THREAD_PRIORITY_ERROR_RETURN && SetThreadPriority(thread_, THREAD_PRIORITY_TIME_CRITICAL);
    }
    ~AudioThreadPriority() {
        if (task_) AvRevertMmThreadCharacteristics(task_);
        else if (raised_) SetThreadPriority(thread_, before_);
    }
    AudioThreadPriority(const AudioThreadPriority&) = delete;
    AudioThreadPriority& operator=(const AudioThreadPriority&) = delete;

private:
    HANDLE task_ = nullptr;
    HANDLE thread_ = nullptr;
    int before_ = THREAD_PRIORITY_NORMAL;
    bool raised_ = false;
};

// The capture loop; ends when `stop` is cancelled. It opens the device itself: one that
// went between the worker's probe and this first open (a headset dropped as the recording
// started) is waited for as after a loss, not given up.
void capture_until_stopped(AudioBackend& backend, AudioSource source, AudioSender& sender, const CancelToken& stop,
                           Clock& clock) {
    std::optional<OpenedAudio> device;
    // A microphone's stream delivers all the time, silence included; one that has
    // delivered nothing for a while was taken away without a word (Wine moves a stream
    // whose source went away and nothing more comes). A loopback stream delivers nothing
    // while nothing plays, so only its failure or a new default tells.
    const bool watch_silence = source == AudioSource::Mic;
    AudioDeviceWatch watch;
    std::int64_t heard_at = clock.now();    // the last packet, or when the device was opened
    std::int64_t checked_at = clock.now();  // when the flow's default was last compared
    std::int64_t open_at = 0;               // when the next open is due, while there is no device
    auto act = [&](AudioDeviceEvent event, const std::string& what) {
        const AudioDeviceAction a = audio_device_step(watch, event);
        if (a.log) diag_log(what);
        if (a.tell_replaced)
            diag_log(fill("recording audio device changed: device {} Hz/{} ch", device->format.rate,
                          device->format.channels));
        if (a.reopen) {
            device->capture->stop();
            device.reset();
            open_at = clock.now() + std::int64_t(a.wait_ms) * TICKS_PER_MS;
        }
    };
    while (!stop.cancelled()) {
        if (!device) {
            // Waited out in short steps, so that a stop is heard at once.
            if (const std::int64_t left = open_at - clock.now(); left > 0) {
                clock.sleep_ms(std::uint32_t(std::min<std::int64_t>((left + TICKS_PER_MS - 1) / TICKS_PER_MS, 20)));
                continue;
            }
            auto again = backend.open(source);
            if (!again) {
                const AudioDeviceAction a = audio_device_step(watch, AudioDeviceEvent::OpenFailed);
                if (a.log) diag_log("recording audio device cannot be opened: " + again.error().text());
                open_at = clock.now() + std::int64_t(a.wait_ms) * TICKS_PER_MS;
                continue;
            }
            device.emplace(std::move(*again));
            sender.send_format(device->format);
            heard_at = checked_at = clock.now();
        }
        if (clock.now() - checked_at >= std::int64_t(AUDIO_DEFAULT_CHECK_MS) * TICKS_PER_MS) {
            checked_at = clock.now();
            if (device->capture->default_changed()) {
                act(AudioDeviceEvent::DefaultChanged, "recording audio default device changed from " + device->name);
                continue;
            }
        }
        auto size = device->capture->next_packet_size();
        if (!size) {
            act(AudioDeviceEvent::CallFailed, "recording audio device lost: " + size.error().text());
            continue;
        }
        if (*size == 0) {
            if (watch_silence && clock.now() - heard_at >= std::int64_t(AUDIO_SILENT_DEVICE_MS) * TICKS_PER_MS) {
                // Opened again as after a failure; said once however long the silence
                // lasts. The track is silent only for the time nothing came.
                act(AudioDeviceEvent::FellSilent,
                    fill("no sound from {} for {} s", device->name, AUDIO_SILENT_DEVICE_MS / 1000));
            } else {
                clock.sleep_ms(10);
            }
            continue;
        }
        auto packet = device->capture->get_buffer();
        if (!packet) {
            act(AudioDeviceEvent::CallFailed, "recording audio device lost: " + packet.error().text());
            continue;
        }
        heard_at = clock.now();
        act(AudioDeviceEvent::Sound, {});
        std::vector<float> samples = packet_to_float(packet->data, packet->frames, device->format,
                                                     (packet->flags & AUDIO_PACKET_SILENT) != 0);
        device->capture->release_buffer(packet->frames);
        if (!sender.send(std::move(samples), packet->stamp)) clock.sleep_ms(10);
    }
    if (device) device->capture->stop();
}

}  // namespace

AudioBackend& wasapi_audio_backend() {
    static WasapiBackend backend;
    return backend;
}

AudioBackend& audio_backend() { return audio_standin_selected() ? audio_standin_backend() : wasapi_audio_backend(); }

// ---- Threads ----

void audio_capture_thread(AudioThreadJob job, const CancelToken& stop) {
    Clock& clock = job.clock ? *job.clock : real_clock();
    {
        AudioThreadPriority priority;
        ComScope com;
        AudioBackend& backend = job.backend ? *job.backend : audio_backend();
        capture_until_stopped(backend, job.source, job.sender, stop, clock);
    }
    { AudioSender gone(std::move(job.sender)); }
}

Job<void> start_audio_capture_thread(AudioThreadJob job, CancelToken stop) {
    // Without its thread the sender goes with the job, and the worker fills the track with silence.
    auto capture = start_job({.name = "audio capture", .at_exit = AtExit::Leave},
                             [job = std::move(job)](const CancelToken& stop) mutable -> Status {
                                 audio_capture_thread(std::move(job), stop);
                                 return {};
                             },
                             std::move(stop));
    if (capture.start_failed()) log_failure_not_acted_on(capture.take(), "recording audio capture");
    return capture;
}

}  // namespace qc
