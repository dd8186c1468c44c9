// Recording sound: the resampler and its downmix, the encoder's format, the mix format
// and packet conversion, the channel, the stand-in device on a virtual clock, the audio
// thread with its watchdog on real threads, and recordings through the platform's own
// sound code (WASAPI under Wine) from a private PulseAudio server.
#include "audio.h"

#include "record_worker.h"
#include "standin/audio_standin.h"
#include "standin/capture_standin.h"
#include "standin/media_standin.h"

#include "pulse_server.h"
#include "recording_tools.h"
#include "resident_harness.h"
#include "support.h"

#include <gtest/gtest.h>

// After the Media Foundation headers (audio.h).
#include <audioclient.h>
#include <mmdeviceapi.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <iterator>
#include <sstream>
#include <thread>

using namespace qc;
using namespace qc::test;

namespace {

// Interleaved frames whose channel k holds value(frame, k).
template <class F>
std::vector<float> frames_of(std::size_t frames, std::size_t channels, F value) {
    std::vector<float> v;
    v.reserve(frames * channels);
    for (std::size_t f = 0; f < frames; ++f)
        for (std::size_t k = 0; k < channels; ++k) v.push_back(value(f, k));
    return v;
}

// The whole input resampled in one chunk, then flushed.
std::vector<float> one_shot(std::uint32_t in_rate, std::uint32_t out_rate, std::uint16_t in_ch, std::uint16_t out_ch,
                            const std::vector<float>& input) {
    AudioResampler r = make_audio_resampler(in_rate, out_rate, in_ch, out_ch);
    std::vector<float> out = resample_audio_chunk(r, input);
    std::vector<float> tail = audio_resampler_flush(r);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

// The same input cut into chunks of the given frame counts, in turn.
std::vector<float> chunked(std::uint32_t in_rate, std::uint32_t out_rate, std::uint16_t in_ch, std::uint16_t out_ch,
                           const std::vector<float>& input, const std::vector<std::size_t>& chunk_frames) {
    AudioResampler r = make_audio_resampler(in_rate, out_rate, in_ch, out_ch);
    std::vector<float> out;
    std::size_t at = 0, turn = 0;
    while (at < input.size()) {
        const std::size_t n = std::min(chunk_frames[turn++ % chunk_frames.size()] * in_ch, input.size() - at);
        std::vector<float> part = resample_audio_chunk(r, std::span<const float>(input).subspan(at, n));
        out.insert(out.end(), part.begin(), part.end());
        at += n;
    }
    std::vector<float> tail = audio_resampler_flush(r);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

}  // namespace

// ---- Resampler ----

TEST(Resampler, EqualRatesHoldBackTheNewestFrameUntilTheNextChunkOrTheFlush) {
    const auto input = frames_of(6, 2, [](std::size_t f, std::size_t k) { return float(f) + (k ? 0.5f : 0.0f); });
    AudioResampler r = make_audio_resampler(48000, 48000, 2, 2);
    EXPECT_EQ(r.step(), 1.0);
    std::vector<float> first = resample_audio_chunk(r, std::span<const float>(input).first(6));  // frames 0..2
    EXPECT_EQ(first, (std::vector<float>{0, 0.5f, 1, 1.5f}));
    std::vector<float> second = resample_audio_chunk(r, std::span<const float>(input).subspan(6));  // frames 3..5
    EXPECT_EQ(second, (std::vector<float>{2, 2.5f, 3, 3.5f, 4, 4.5f}));
    EXPECT_EQ(audio_resampler_flush(r), (std::vector<float>{5, 5.5f}));
    EXPECT_TRUE(r.pending.empty());
    EXPECT_EQ(r.position, 0u);
    EXPECT_TRUE(audio_resampler_flush(r).empty());
}

TEST(Resampler, ASingleFirstFrameWaitsForTheNext) {
    AudioResampler r = make_audio_resampler(48000, 48000, 2, 2);
    EXPECT_TRUE(resample_audio_chunk(r, std::vector<float>{0.25f, -0.25f}).empty());
    EXPECT_EQ(resample_audio_chunk(r, std::vector<float>{0.5f, -0.5f}), (std::vector<float>{0.25f, -0.25f}));
}

TEST(Resampler, WholeStepsPickEveryNthFrame) {
    struct Case {
        std::uint32_t in, out;
        std::size_t every;
    };
    for (const Case c : {Case{96000, 48000, 2}, Case{192000, 48000, 4}, Case{176400, 44100, 4}, Case{88200, 44100, 2}}) {
        SCOPED_TRACE(std::to_string(c.in) + " -> " + std::to_string(c.out));
        const auto input = frames_of(41, 2, [](std::size_t f, std::size_t k) { return float(f) * (k ? -1.0f : 1.0f); });
        const std::vector<float> out = one_shot(c.in, c.out, 2, 2, input);
        std::vector<float> want;
        for (std::size_t f = 0; f + 1 < 41; f += c.every) want.insert(want.end(), {float(f), -float(f)});
        want.insert(want.end(), {40.0f, -40.0f});  // the flush
        EXPECT_EQ(out, want);
    }
}

TEST(Resampler, FractionalStepsInterpolateAlongARamp) {
    // On a ramp, linear interpolation must land exactly on the ramp at the read position.
    struct Case {
        std::uint32_t in, out;
    };
    for (const Case c : {Case{48000, 44100}, Case{44100, 48000}, Case{22050, 48000}, Case{192000, 44100}}) {
        SCOPED_TRACE(std::to_string(c.in) + " -> " + std::to_string(c.out));
        const auto input = frames_of(2000, 1, [](std::size_t f, std::size_t) { return float(f) / 1024.0f; });
        AudioResampler r = make_audio_resampler(c.in, c.out, 1, 1);
        const std::vector<float> out = resample_audio_chunk(r, input);
        const double step = double(c.in) / c.out;
        ASSERT_EQ(out.size(), std::size_t(std::ceil(1999.0 / step)));
        for (std::size_t k = 0; k < out.size(); k += 37)
            EXPECT_NEAR(out[k], k * step / 1024.0, 2e-4) << "output " << k;
    }
}

TEST(Resampler, ChunkedOutputEqualsOneShotOutputForEveryStep) {
    // Small chunks with a step above 2 end the read position past the last pending
    // frame; the excess must carry over, not run past the buffer.
    struct Case {
        std::uint32_t in, out;
        std::uint16_t in_ch, out_ch;
    };
    const std::vector<std::vector<std::size_t>> cuts = {{1}, {2}, {3}, {1, 2, 3, 5, 7}, {480}, {441, 1}};
    for (const Case c : {Case{48000, 48000, 2, 2}, Case{96000, 48000, 2, 2}, Case{48000, 44100, 2, 2},
                         Case{192000, 48000, 2, 2}, Case{176400, 44100, 2, 2}, Case{192000, 44100, 6, 2},
                         Case{22050, 48000, 1, 1}}) {
        const auto input = frames_of(3000, c.in_ch, [](std::size_t f, std::size_t k) {
            return float(std::sin(double(f) * 0.05 + double(k))) * 0.8f;
        });
        const std::vector<float> whole = one_shot(c.in, c.out, c.in_ch, c.out_ch, input);
        for (const auto& cut : cuts) {
            SCOPED_TRACE(std::to_string(c.in) + " -> " + std::to_string(c.out) + ", first chunk " +
                         std::to_string(cut.front()) + " frames");
            EXPECT_EQ(chunked(c.in, c.out, c.in_ch, c.out_ch, input, cut), whole);
        }
    }
}

TEST(Resampler, MonoAndStereoKeepTheirSamples) {
    // Copied as they are, louder-than-full-scale float samples too; mono into stereo
    // doubles the one channel.
    const auto stereo = frames_of(3, 2, [](std::size_t f, std::size_t k) { return float(f * 10 + k) * 0.3f; });
    EXPECT_EQ(one_shot(48000, 48000, 2, 2, stereo), stereo);
    const auto mono = frames_of(3, 1, [](std::size_t f, std::size_t) { return float(f) + 0.5f; });
    EXPECT_EQ(one_shot(48000, 48000, 1, 2, mono), (std::vector<float>{0.5f, 0.5f, 1.5f, 1.5f, 2.5f, 2.5f}));
    EXPECT_EQ(one_shot(48000, 48000, 1, 1, mono), mono);
}

namespace {

// What one input channel at `level` gives the output channels, everything else silent.
std::vector<float> one_speaker(std::uint16_t in_ch, std::uint32_t mask, std::uint16_t out_ch, std::size_t channel,
                               float level) {
    const auto input = frames_of(4, in_ch, [&](std::size_t, std::size_t k) { return k == channel ? level : 0.0f; });
    AudioResampler r = make_audio_resampler(48000, 48000, in_ch, out_ch, mask);
    std::vector<float> out = resample_audio_chunk(r, input);
    // A downmix that can pass full scale holds its frames for the limiter's look-ahead.
    const std::vector<float> held = audio_resampler_flush(r);
    out.insert(out.end(), held.begin(), held.end());
    out.resize(out_ch);  // the first frame
    return out;
}

constexpr float kHalfPower = 0.70710678f;  // -3 dB

}  // namespace

TEST(Downmix, EverySpeakerReachesTheStereoSideItStandsOn) {
    // Masks as WAVEFORMATEXTENSIBLE gives them; 0 is a device that names no speakers.
    constexpr std::uint32_t FL = 0x1, FR = 0x2, FC = 0x4, LFE = 0x8, BL = 0x10, BR = 0x20, FLC = 0x40, FRC = 0x80,
                            BC = 0x100, SL = 0x200, SR = 0x400, TFL = 0x1000;
    const float h = kHalfPower;
    struct Case {
        const char* layout;
        std::uint16_t channels;
        std::uint32_t mask;
        std::vector<std::pair<float, float>> each;  // left and right gain of every input channel in turn
    };
    const Case cases[] = {
        {"5.1", 6, FL | FR | FC | LFE | BL | BR, {{1, 0}, {0, 1}, {h, h}, {h, h}, {h, 0}, {0, h}}},
        {"5.1 unnamed", 6, 0, {{1, 0}, {0, 1}, {h, h}, {h, h}, {h, 0}, {0, h}}},
        {"5.1 side", 6, FL | FR | FC | LFE | SL | SR, {{1, 0}, {0, 1}, {h, h}, {h, h}, {h, 0}, {0, h}}},
        {"7.1", 8, FL | FR | FC | LFE | BL | BR | SL | SR,
         {{1, 0}, {0, 1}, {h, h}, {h, h}, {h, 0}, {0, h}, {h, 0}, {0, h}}},
        {"7.1 unnamed", 8, 0, {{1, 0}, {0, 1}, {h, h}, {h, h}, {h, 0}, {0, h}, {h, 0}, {0, h}}},
        {"quad", 4, FL | FR | BL | BR, {{1, 0}, {0, 1}, {h, 0}, {0, h}}},
        {"2.1", 3, FL | FR | LFE, {{1, 0}, {0, 1}, {h, h}}},
        {"3.0 unnamed", 3, 0, {{1, 0}, {0, 1}, {h, h}}},
        // Channels take the named speakers in the order of their bits.
        {"front of centre, back centre, top", 5, TFL | BC | FRC | FLC | FC, {{h, h}, {1, 0}, {0, 1}, {h, h}, {h, 0}}},
        {"more channels than the mask names", 4, FL | FR, {{1, 0}, {0, 1}, {h, h}, {h, h}}},
        {"twelve unnamed", 12, 0, {{1, 0}, {0, 1}, {h, h}, {h, h}, {h, 0}, {0, h}, {h, 0}, {0, h}, {h, h}, {h, h}, {h, h}, {h, h}}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(c.each.size(), c.channels) << c.layout;
        for (std::size_t j = 0; j < c.channels; ++j) {
            SCOPED_TRACE(std::string(c.layout) + ", channel " + std::to_string(j));
            const std::vector<float> got = one_speaker(c.channels, c.mask, 2, j, 0.5f);
            EXPECT_NEAR(got[0], 0.5f * c.each[j].first, 1e-6f);
            EXPECT_NEAR(got[1], 0.5f * c.each[j].second, 1e-6f);
        }
    }
}

TEST(Downmix, MonoIsTheMeanOfEveryChannel) {
    for (std::uint16_t channels : {2, 3, 6, 8}) {
        SCOPED_TRACE(std::to_string(channels) + " channels");
        const auto input = frames_of(3, channels, [](std::size_t f, std::size_t k) { return float(f + 1) * 0.01f * float(k + 1); });
        const std::vector<float> out = one_shot(48000, 48000, channels, 1, input);
        ASSERT_EQ(out.size(), 3u);
        for (std::size_t f = 0; f < 3; ++f) {
            float sum = 0;
            for (std::size_t k = 0; k < channels; ++k) sum += input[f * channels + k];
            EXPECT_NEAR(out[f], sum / float(channels), 1e-6f);
        }
    }
}

TEST(Downmix, LoudSpeakersThatAddUpPastFullScaleAreTurnedDownNotCutFlat) {
    // Half a second of the same 1 kHz tone on all six speakers (2.8 times full scale once
    // added up), then the centre alone at half scale.
    const std::size_t loud = 24000, quiet = 24000;
    const auto input = frames_of(loud + quiet, 6, [&](std::size_t f, std::size_t k) {
        const float tone = float(std::sin(2 * 3.14159265358979 * 1000 * double(f) / 48000));
        if (f < loud) return 0.9f * tone;
        return k == 2 ? 0.5f * tone : 0.0f;
    });
    const std::vector<float> out = one_shot(48000, 48000, 6, 2, input);
    ASSERT_EQ(out.size(), (loud + quiet) * 2);
    float peak = 0;
    for (std::size_t f = 0; f < loud + quiet; ++f) {
        EXPECT_EQ(out[f * 2], out[f * 2 + 1]) << f;
        ASSERT_LE(std::abs(out[f * 2]), 1.0f) << f;
        if (f < loud) peak = std::max(peak, std::abs(out[f * 2]));
    }
    EXPECT_GT(peak, 0.95f);
    // Still a sine, not cut flat into a square: over the last 100 ms of the loud part,
    // what the best-fitting 1 kHz sine leaves over is a trace of the whole.
    double ss = 0, sc = 0, total = 0;
    for (std::size_t f = loud - 4800; f < loud; ++f) {
        const double w = 2 * 3.14159265358979 * 1000 * double(f) / 48000;
        ss += out[f * 2] * std::sin(w);
        sc += out[f * 2] * std::cos(w);
        total += double(out[f * 2]) * out[f * 2];
    }
    const double fitted = (ss * ss + sc * sc) * 2 / 4800;  // the sine's share of the energy
    EXPECT_LT((total - fitted) / total, 1e-3) << "harmonics";
    // The level is back once the loud part is over: the centre at -3 dB.
    float late = 0;
    for (std::size_t f = loud + quiet - 4800; f < loud + quiet; ++f) late = std::max(late, std::abs(out[f * 2]));
    EXPECT_NEAR(late, 0.5f * kHalfPower, 0.005f);
}

TEST(Downmix, SevenOneTonesPastFullScaleAreNeverHeldAtFullScale) {
    // A different tone at half scale on each of the eight speakers for a second, in
    // packets of device sizes: the left side adds up to almost twice full scale.
    constexpr double pi = 3.14159265358979;
    const double tones[8] = {440, 554.37, 659.25, 783.99, 880, 987.77, 1108.73, 1318.51};
    const std::size_t frames = 48000;
    const auto input = frames_of(frames, 8, [&](std::size_t f, std::size_t k) {
        return 0.5f * float(std::sin(2 * pi * tones[k] * double(f) / 48000));
    });
    const std::vector<float> out = chunked(48000, 48000, 8, 2, input, {480, 441, 1024});
    ASSERT_EQ(out.size(), frames * 2);  // the look-ahead holds frames back, and the flush hands them on
    int at_full_scale = 0, loudest = 0;
    for (float v : out) {
        const int sample = std::abs(int(pcm16_from_float(v)));
        if (sample >= 32767) ++at_full_scale;
        loudest = std::max(loudest, sample);
    }
    EXPECT_EQ(at_full_scale, 0);
    EXPECT_LE(loudest, int(LIMITER_CEILING * 32767) + 1);
    EXPECT_GT(loudest, 29000);  // turned down only as far as needed
}

TEST(Resampler, FlushGivesTheLastWholeFrameAndIgnoresAPartialOne) {
    AudioResampler r = make_audio_resampler(48000, 48000, 2, 2);
    (void)resample_audio_chunk(r, std::vector<float>{1, 2, 3, 4, 5});  // two frames and half a third
    EXPECT_EQ(audio_resampler_flush(r), (std::vector<float>{3, 4}));
    EXPECT_TRUE(r.pending.empty());
}

TEST(AudioOutputFormat, RateAndChannelsFromTheMix) {
    struct Case {
        std::uint32_t mix_rate;
        std::uint16_t mix_channels;
        std::uint32_t rate;
        std::uint16_t channels;
    };
    for (const Case c : {Case{44100, 2, 44100, 2}, Case{88200, 2, 44100, 2}, Case{176400, 2, 44100, 2},
                         Case{48000, 2, 48000, 2}, Case{96000, 2, 48000, 2}, Case{192000, 8, 48000, 2},
                         Case{22050, 1, 48000, 1}, Case{48000, 6, 48000, 2}, Case{48000, 0, 48000, 1},
                         Case{16000, 1, 48000, 1}}) {
        const AudioStreamFormat f = audio_output_format(c.mix_rate, c.mix_channels);
        EXPECT_EQ(f.sample_rate, c.rate) << c.mix_rate;
        EXPECT_EQ(f.channels, c.channels) << c.mix_channels;
    }
}

// ---- Mix formats and packets ----

namespace {

WAVEFORMATEXTENSIBLE extensible(std::uint16_t bits, std::uint16_t valid_bits, const GUID& sub) {
    WAVEFORMATEXTENSIBLE w{};
    w.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    w.Format.nChannels = 2;
    w.Format.nSamplesPerSec = 48000;
    w.Format.wBitsPerSample = bits;
    w.Format.nBlockAlign = static_cast<WORD>(2 * bits / 8);
    w.Format.nAvgBytesPerSec = 48000 * w.Format.nBlockAlign;
    w.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    w.Samples.wValidBitsPerSample = valid_bits;
    w.dwChannelMask = 3;
    w.SubFormat = sub;
    return w;
}

constexpr GUID kSubPcm = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
constexpr GUID kSubFloat = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
constexpr GUID kSubOther = {0x00000092, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

template <class T>
std::vector<std::uint8_t> bytes_of(std::initializer_list<T> values) {
    std::vector<std::uint8_t> b(values.size() * sizeof(T));
    std::memcpy(b.data(), values.begin(), b.size());
    return b;
}

}  // namespace

TEST(MixFormat, SampleKindComesFromTheTagOrTheSubFormat) {
    WAVEFORMATEX pcm16{WAVE_FORMAT_PCM, 2, 44100, 44100 * 4, 4, 16, 0};
    EXPECT_EQ(mix_format_from_wave(&pcm16, sizeof pcm16),
              (MixFormat{44100, 2, 16, 4, SampleKind::Integer}));
    WAVEFORMATEX float32{WAVE_FORMAT_IEEE_FLOAT, 2, 48000, 48000 * 8, 8, 32, 0};
    EXPECT_EQ(mix_format_from_wave(&float32, sizeof float32).kind, SampleKind::Float);

    struct Case {
        std::uint16_t bits, valid;
        GUID sub;
        SampleKind kind;
    };
    for (const Case c : {Case{32, 32, kSubFloat, SampleKind::Float}, Case{32, 32, kSubPcm, SampleKind::Integer},
                         Case{32, 24, kSubPcm, SampleKind::Integer}, Case{16, 16, kSubPcm, SampleKind::Integer},
                         Case{32, 32, kSubOther, SampleKind::Other}}) {
        WAVEFORMATEXTENSIBLE w = extensible(c.bits, c.valid, c.sub);
        const MixFormat f = mix_format_from_wave(&w.Format, sizeof w);
        EXPECT_EQ(f.kind, c.kind) << c.bits << "/" << c.valid << " sub " << c.sub.Data1;
        EXPECT_EQ(f.bits, c.bits);
        EXPECT_EQ(f.channels, 2);
        EXPECT_EQ(f.rate, 48000u);
        EXPECT_EQ(f.channel_mask, 3u);
    }
    // An extensible header cut short tells nothing about its samples.
    WAVEFORMATEXTENSIBLE cut = extensible(32, 32, kSubFloat);
    cut.Format.cbSize = 0;
    EXPECT_EQ(mix_format_from_wave(&cut.Format, sizeof(WAVEFORMATEX)).kind, SampleKind::Other);
    EXPECT_EQ(mix_format_from_wave(nullptr, 0).kind, SampleKind::Other);
}

TEST(MixFormat, PacketsBecomeFloats) {
    const MixFormat s16{48000, 2, 16, 4, SampleKind::Integer};
    EXPECT_EQ(packet_to_float(bytes_of<std::int16_t>({-32768, 32767, 0, 16384}).data(), 2, s16, false),
              (std::vector<float>{-1.0f, 32767.0f / 32768.0f, 0.0f, 0.5f}));

    const MixFormat f32{48000, 2, 32, 8, SampleKind::Float};
    EXPECT_EQ(packet_to_float(bytes_of<float>({0.25f, -0.75f}).data(), 1, f32, false), (std::vector<float>{0.25f, -0.75f}));

    // 32-bit integers are integers: read as floats they would be huge or denormal noise.
    const MixFormat s32{48000, 2, 32, 8, SampleKind::Integer};
    EXPECT_EQ(packet_to_float(bytes_of<std::int32_t>({1 << 30, -(1 << 30), INT32_MIN, 0x100}).data(), 2, s32, false),
              (std::vector<float>{0.5f, -0.5f, -1.0f, float(0x100 / 2147483648.0)}));

    // Silence, a missing buffer and unknown layouts give zeros of the right length.
    EXPECT_EQ(packet_to_float(bytes_of<float>({0.25f, -0.75f}).data(), 1, f32, true), (std::vector<float>{0, 0}));
    EXPECT_EQ(packet_to_float(nullptr, 2, f32, false), (std::vector<float>(4, 0.0f)));
    const MixFormat s24{48000, 2, 24, 6, SampleKind::Integer};
    EXPECT_EQ(packet_to_float(std::vector<std::uint8_t>(6, 0x40).data(), 1, s24, false), (std::vector<float>{0, 0}));
    const MixFormat other32{48000, 2, 32, 8, SampleKind::Other};
    EXPECT_EQ(packet_to_float(bytes_of<float>({0.25f, -0.75f}).data(), 1, other32, false), (std::vector<float>{0, 0}));

    // 16-bit frames with padding: only as many values as the packet's bytes hold.
    const MixFormat padded{48000, 4, 16, 4, SampleKind::Integer};
    EXPECT_EQ(packet_to_float(bytes_of<std::int16_t>({16384, -16384}).data(), 1, padded, false),
              (std::vector<float>{0.5f, -0.5f, 0, 0}));
}

// ---- Channel ----

TEST(AudioChannel, ListsArriveInOrderAndASenderLearnsTheReceiverIsGone) {
    AudioChannel ch = make_audio_channel();
    EXPECT_TRUE(ch.receiver.take_all().empty());
    EXPECT_TRUE(ch.sender.send({1.0f}));
    EXPECT_TRUE(ch.sender.send({2.0f, 3.0f}));
    EXPECT_EQ(ch.receiver.take_all(), (std::vector<std::vector<float>>{{1.0f}, {2.0f, 3.0f}}));
    EXPECT_FALSE(ch.receiver.finished());
    { AudioSender gone(std::move(ch.sender)); }
    EXPECT_TRUE(ch.receiver.finished());

    AudioChannel other = make_audio_channel();
    { AudioReceiver gone(std::move(other.receiver)); }
    EXPECT_FALSE(other.sender.send({1.0f}));
}

TEST(AudioChannel, SoundAfterAChangeOfDeviceIsResampledFromItsOwnFormat) {
    // The worker's resampler was made for a 48 kHz stereo device; the audio thread
    // reopens a 24 kHz mono one.
    AudioChannel ch = make_audio_channel();
    AudioResampler r = make_audio_resampler(48000, 48000, 2, 2);
    EXPECT_TRUE(ch.sender.send_format(MixFormat{48000, 2, 32, 8, SampleKind::Float}));
    EXPECT_TRUE(ch.sender.send({0.1f, -0.1f, 0.2f, -0.2f, 0.3f, -0.3f}));
    EXPECT_EQ(ch.receiver.take_resampled(r), (std::vector<float>{0.1f, -0.1f, 0.2f, -0.2f}));
    EXPECT_TRUE(ch.sender.send_format(MixFormat{24000, 1, 32, 4, SampleKind::Float}));
    EXPECT_TRUE(ch.sender.send({0.5f, 0.7f, 0.9f}));
    // The old device's last frame, then the new one's sound at twice its rate on both sides.
    const std::vector<float> got = ch.receiver.take_resampled(r);
    const std::vector<float> want = {0.3f, -0.3f, 0.5f, 0.5f, 0.6f, 0.6f, 0.7f, 0.7f, 0.8f, 0.8f};
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-6f) << i;
    EXPECT_EQ(r.in_rate, 24000u);
    EXPECT_EQ(r.in_channels, 1);
    EXPECT_EQ(r.out_channels, 2);
    EXPECT_EQ(r.out_rate, 48000u);
}

TEST(AudioChannel, FramesTheDevicesPositionsSkipAreSilenceInTheirPlace) {
    // 48 kHz stereo, 10 ms packets of 1.0: positions 0, 480, then 1440 (480 frames the
    // device lost), then 500,000 (too far to fill: a new run), then one without a position.
    AudioChannel ch = make_audio_channel();
    AudioResampler r = make_audio_resampler(48000, 48000, 2, 2);
    const std::vector<float> packet(480 * 2, 1.0f);
    ASSERT_TRUE(ch.sender.send(packet, AudioStamp{0, 5'000'000}));
    ASSERT_TRUE(ch.sender.send(packet, AudioStamp{480, 5'100'000}));
    SoundArrival newest;
    std::vector<float> got = ch.receiver.take_resampled(r, &newest);
    EXPECT_EQ(got.size(), (960u - 1) * 2);  // the resampler holds the newest frame back
    EXPECT_EQ(newest.end_position, std::optional<std::uint64_t>(960));
    EXPECT_EQ(newest.taken_until, std::optional<std::int64_t>(5'200'000));
    EXPECT_EQ(newest.rate, 48000u);
    const std::uint64_t first_run = newest.run;

    ASSERT_TRUE(ch.sender.send(packet, AudioStamp{1440, 5'300'000}));
    got = ch.receiver.take_resampled(r, &newest);
    ASSERT_EQ(got.size(), 960u * 2);
    EXPECT_EQ(got[0], 1.0f);  // the frame held back
    for (std::size_t f = 1; f <= 480; ++f) ASSERT_EQ(got[f * 2], 0.0f) << f;
    EXPECT_EQ(got[481 * 2], 1.0f);
    EXPECT_EQ(newest.end_position, std::optional<std::uint64_t>(1920));
    EXPECT_EQ(newest.run, first_run);  // still one run: the gap was filled

    ASSERT_TRUE(ch.sender.send(packet, AudioStamp{500'000, std::nullopt}));
    got = ch.receiver.take_resampled(r, &newest);
    EXPECT_EQ(got.size(), 480u * 2);  // nothing filled
    EXPECT_NE(newest.run, first_run);
    EXPECT_FALSE(newest.taken_until);
    const std::uint64_t second_run = newest.run;

    ASSERT_TRUE(ch.sender.send(packet));
    got = ch.receiver.take_resampled(r, &newest);
    EXPECT_EQ(got.size(), 480u * 2);
    EXPECT_FALSE(newest.end_position);
    EXPECT_NE(newest.run, second_run);
}

TEST(AudioChannel, ABoundedChannelDropsTheOldestSoundButNeverAChangeOfFormat) {
    AudioChannel ch = make_audio_channel(5);
    AudioResampler r = make_audio_resampler(48000, 48000, 2, 2);
    EXPECT_TRUE(ch.sender.send_format(MixFormat{48000, 1, 32, 4, SampleKind::Float}));
    EXPECT_TRUE(ch.sender.send({0.1f, 0.1f}));
    EXPECT_TRUE(ch.sender.send({0.2f, 0.2f}));
    EXPECT_TRUE(ch.sender.send({0.3f, 0.3f, 0.3f}));  // past the bound: the oldest list goes
    EXPECT_EQ(ch.receiver.take_dropped(), 2u);
    // Still read as mono: the change of format stayed in front of what was kept.
    EXPECT_EQ(ch.receiver.take_resampled(r), (std::vector<float>{0.2f, 0.2f, 0.2f, 0.2f, 0.3f, 0.3f, 0.3f, 0.3f}));
    EXPECT_EQ(r.in_channels, 1);
}

// ---- The stand-in device ----

TEST(AudioStandin, SettingsParse) {
    struct Case {
        const char* text;
        bool valid;
        std::uint32_t rate;
        std::uint16_t channels;
        bool is_float;
        StandinDelivery delivery;
    };
    const Case cases[] = {
        {"1", true, 48000, 2, true, StandinDelivery::RealTime},
        {"44100", true, 44100, 2, true, StandinDelivery::RealTime},
        {"96000:1", true, 96000, 1, true, StandinDelivery::RealTime},
        {"192000:6:s16", true, 192000, 6, false, StandinDelivery::RealTime},
        {"44100:2:f32:bursts", true, 44100, 2, true, StandinDelivery::Bursts},
        {"48000:2:s16:starve", true, 48000, 2, false, StandinDelivery::Starve},
        {"48000:2:f32:late", true, 48000, 2, true, StandinDelivery::Late},
        {"", false}, {"0", false}, {"48000:", false}, {"48000:9", false}, {"48000:2:s24", false},
        {"48000:2:f32:sometimes", false}, {"48000:2:f32:bursts:x", false}, {"yes", false},
    };
    for (const Case& c : cases) {
        auto parsed = parse_audio_standin_config(c.text);
        ASSERT_EQ(parsed.has_value(), c.valid) << '"' << c.text << '"';
        if (!parsed) continue;
        EXPECT_EQ(parsed->rate, c.rate) << c.text;
        EXPECT_EQ(parsed->channels, c.channels) << c.text;
        EXPECT_EQ(parsed->float_samples, c.is_float) << c.text;
        EXPECT_EQ(parsed->delivery, c.delivery) << c.text;
    }
}

TEST(AudioStandin, TimecodeSurvivesTheSixteenBitEncoder) {
    for (std::int64_t ms : {0LL, 1LL, 999LL, 16383LL, 16384LL, 123456LL}) {
        const float v = standin_timecode_value(ms * TICKS_PER_MS + 5000);
        EXPECT_EQ(pcm16_from_float(v), std::int16_t(ms % 16384)) << ms;
    }
}

namespace {

// Drains every waiting packet of a capture as floats.
std::vector<float> drain(AudioCapture& capture, const MixFormat& format, std::uint32_t* packets = nullptr,
                         std::uint32_t* flags_seen = nullptr) {
    std::vector<float> all;
    for (;;) {
        auto size = capture.next_packet_size();
        if (!size || *size == 0) break;
        auto packet = capture.get_buffer();
        if (!packet) break;
        if (flags_seen) *flags_seen |= packet->flags;
        auto f = packet_to_float(packet->data, packet->frames, format, packet->flags & AUDIO_PACKET_SILENT);
        capture.release_buffer(packet->frames);
        all.insert(all.end(), f.begin(), f.end());
        if (packets) ++*packets;
    }
    return all;
}

struct StandinScope {
    explicit StandinScope(AudioStandinConfig c) { select_audio_standin(c); }
    ~StandinScope() { select_audio_standin(std::nullopt); }
};

}  // namespace

TEST(AudioStandin, RealTimePacketsCarryTheTimeEachSampleWasTaken) {
    VirtualClock clock(7'000 * TICKS_PER_MS);
    AudioStandinConfig c;
    c.clock = &clock;
    StandinScope scope(c);
    auto opened = audio_standin_backend().open(AudioSource::System);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->format, (MixFormat{48000, 2, 32, 8, SampleKind::Float}));
    EXPECT_EQ(*opened->capture->next_packet_size(), 0u);
    clock.advance(9 * TICKS_PER_MS);
    EXPECT_EQ(*opened->capture->next_packet_size(), 0u);  // not a whole packet yet
    clock.advance(16 * TICKS_PER_MS);
    std::uint32_t packets = 0;
    const std::vector<float> got = drain(*opened->capture, opened->format, &packets);
    ASSERT_EQ(packets, 2u);  // 25 ms: two 10 ms packets, the rest waits
    ASSERT_EQ(got.size(), 960u * 2);
    for (std::size_t f = 0; f < 960; f += 47) {
        const std::int64_t taken = 7'000 * TICKS_PER_MS + std::int64_t(f) * TICKS_PER_SECOND / 48000;
        EXPECT_EQ(got[f * 2], standin_timecode_value(taken)) << f;
        EXPECT_EQ(got[f * 2 + 1], 0.5f);
    }
}

TEST(AudioStandin, FormatsRatesAndChannels) {
    for (std::uint32_t rate : {44100u, 48000u, 96000u, 192000u}) {
        for (std::uint16_t channels : {1, 2, 6}) {
            for (bool is_float : {true, false}) {
                SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(channels) + " ch, " +
                             (is_float ? "f32" : "s16"));
                VirtualClock clock;
                AudioStandinConfig c;
                c.rate = rate;
                c.channels = channels;
                c.float_samples = is_float;
                c.clock = &clock;
                StandinScope scope(c);
                auto probed = audio_backend().probe(AudioSource::Mic);
                ASSERT_TRUE(probed);
                EXPECT_EQ(probed->rate, rate);
                EXPECT_EQ(probed->channels, channels);
                EXPECT_EQ(probed->kind, is_float ? SampleKind::Float : SampleKind::Integer);
                auto opened = audio_backend().open(AudioSource::Mic);
                ASSERT_TRUE(opened);
                clock.advance(100 * TICKS_PER_MS);
                const std::vector<float> got = drain(*opened->capture, opened->format);
                ASSERT_EQ(got.size(), std::size_t(rate / 10) * channels);
                const float tolerance = is_float ? 0.0f : 1.0f / 32768;
                const std::size_t last = rate / 10 - 1;
                EXPECT_NEAR(got[last * channels], standin_timecode_value(std::int64_t(last) * TICKS_PER_SECOND / rate),
                            tolerance);
                if (channels > 1) {
                    EXPECT_NEAR(got[last * channels + 1], 0.5f, tolerance);
                }
                if (channels > 2) {
                    EXPECT_NEAR(got[last * channels + 5], -0.75f, tolerance);
                }
            }
        }
    }
}

TEST(AudioStandin, BurstsStarvingAndAFastClock) {
    VirtualClock clock;
    AudioStandinConfig c;
    c.clock = &clock;
    c.delivery = StandinDelivery::Bursts;
    c.burst_ms = 150;
    {
        StandinScope scope(c);
        auto opened = audio_standin_backend().open(AudioSource::Mic);
        ASSERT_TRUE(opened);
        clock.advance(140 * TICKS_PER_MS);
        EXPECT_TRUE(drain(*opened->capture, opened->format).empty());
        clock.advance(20 * TICKS_PER_MS);
        std::uint32_t packets = 0;
        EXPECT_EQ(drain(*opened->capture, opened->format, &packets).size(), 7200u * 2);
        EXPECT_EQ(packets, 15u);  // back to back
    }
    c.delivery = StandinDelivery::Starve;
    c.starve_after_ms = 50;
    {
        StandinScope scope(c);
        auto opened = audio_standin_backend().open(AudioSource::Mic);
        ASSERT_TRUE(opened);
        clock.advance(1000 * TICKS_PER_MS);
        EXPECT_EQ(drain(*opened->capture, opened->format).size(), 2400u * 2);
        clock.advance(1000 * TICKS_PER_MS);
        EXPECT_TRUE(drain(*opened->capture, opened->format).empty());
    }
    c.delivery = StandinDelivery::RealTime;
    c.speed = 1.005;
    {
        StandinScope scope(c);
        auto opened = audio_standin_backend().open(AudioSource::Mic);
        ASSERT_TRUE(opened);
        std::size_t frames = 0;
        for (int i = 0; i < 100; ++i) {
            clock.advance(100 * TICKS_PER_MS);
            frames += drain(*opened->capture, opened->format).size() / 2;
        }
        // 10 s of a clock 0.5 % fast (482,400 frames), in whole packets of 480.
        EXPECT_EQ(frames % 480, 0u);
        EXPECT_GE(frames, 482'400u - 480);
        EXPECT_LE(frames, 482'400u);
    }
}

TEST(AudioStandin, LateSoundKeepsItsPositionsAndTheTimeItWasTaken) {
    // Every second it holds its sound back for up to 250 ms, then catches up at twice
    // real time; every packet says where it lies and when its first frame was taken.
    VirtualClock clock(5 * TICKS_PER_SECOND);
    AudioStandinConfig c;
    c.clock = &clock;
    c.delivery = StandinDelivery::Late;
    StandinScope scope(c);
    auto opened = audio_standin_backend().open(AudioSource::Mic);
    ASSERT_TRUE(opened);
    const std::int64_t start = clock.now();
    std::uint64_t next = 0;
    std::int64_t worst_lag = 0;
    for (int step = 0; step < 300; ++step) {  // 3 s in 10 ms polls
        clock.advance(10 * TICKS_PER_MS);
        while (*opened->capture->next_packet_size() > 0) {
            auto packet = opened->capture->get_buffer();
            ASSERT_TRUE(packet);
            ASSERT_TRUE(packet->stamp.position && packet->stamp.time);
            EXPECT_EQ(*packet->stamp.position, next);
            EXPECT_EQ(*packet->stamp.time, start + std::int64_t(next * TICKS_PER_SECOND / 48000));
            worst_lag = std::max(worst_lag, clock.now() - *packet->stamp.time);
            next += packet->frames;
            opened->capture->release_buffer(packet->frames);
        }
    }
    EXPECT_GE(worst_lag, 240 * TICKS_PER_MS);  // it came late
    EXPECT_LE(worst_lag, 270 * TICKS_PER_MS);
    EXPECT_GE(next, 3u * 48000 - 480);  // and all of it came
}

TEST(AudioStandin, AnOverflowingBufferLosesTheOldestAndSaysSo) {
    VirtualClock clock;
    AudioStandinConfig c;
    c.clock = &clock;
    StandinScope scope(c);
    auto opened = audio_standin_backend().open(AudioSource::Mic);
    ASSERT_TRUE(opened);
    clock.advance(2500 * TICKS_PER_MS);
    std::uint32_t flags = 0;
    const std::vector<float> got = drain(*opened->capture, opened->format, nullptr, &flags);
    EXPECT_EQ(got.size(), 96000u * 2);  // the 2 s the shared-mode buffer holds
    EXPECT_TRUE(flags & AUDIO_PACKET_DISCONTINUITY);
    EXPECT_EQ(got[0], standin_timecode_value(500 * TICKS_PER_MS));
}

TEST(AudioStandin, NotSelectedUnlessChosen) {
    char before[64] = {};
    const bool was_set = GetEnvironmentVariableA(AUDIO_STANDIN_ENV, before, sizeof before) > 0;
    ScopeExit restore([&] { SetEnvironmentVariableA(AUDIO_STANDIN_ENV, was_set ? before : nullptr); });
    SetEnvironmentVariableA(AUDIO_STANDIN_ENV, nullptr);
    EXPECT_FALSE(audio_standin_selected());
    EXPECT_EQ(&audio_backend(), &wasapi_audio_backend());
    SetEnvironmentVariableA(AUDIO_STANDIN_ENV, "0");
    EXPECT_FALSE(audio_standin_selected());
    SetEnvironmentVariableA(AUDIO_STANDIN_ENV, "96000:6:s16");
    EXPECT_TRUE(audio_standin_selected());
    EXPECT_EQ(&audio_backend(), &audio_standin_backend());
    EXPECT_EQ(audio_backend().probe(AudioSource::System)->rate, 96000u);
}

// ---- The audio thread ----

namespace {

// Runs the thread body on a thread of its own; `done` is raised when it returns.
struct AudioThreadRun {
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    AudioThreadRun(AudioThreadJob job, CancelToken stop) {
        std::thread([job = std::move(job), stop = std::move(stop), done = done]() mutable {
            audio_capture_thread(std::move(job), stop);
            done->store(true);
        }).detach();
    }
};

}  // namespace

TEST(AudioThread, CapturesUntilTheRecordingStopsAndEndsSoonAfter) {
    StandinScope scope(AudioStandinConfig{});
    CancelToken stop;
    AudioChannel ch = make_audio_channel();
    AudioThreadRun run(AudioThreadJob{std::move(ch.sender), AudioSource::System}, stop);

    std::vector<float> got;
    ASSERT_TRUE(wait_without_pumping(
        [&] {
            for (auto& l : ch.receiver.take_all()) got.insert(got.end(), l.begin(), l.end());
            return got.size() >= 4800 * 2;  // 100 ms
        },
        std::chrono::seconds(20)));
    // The time codes advance a millisecond every 48 frames: 4,799 frames are 99.98 ms.
    const std::int16_t first = pcm16_from_float(got[0]);
    const std::int16_t later = pcm16_from_float(got[4800 * 2 - 2]);
    const int advanced = (later - first + 16384) % 16384;
    EXPECT_TRUE(advanced == 99 || advanced == 100) << advanced;
    EXPECT_FALSE(run.done->load());

    stop.cancel();
    ASSERT_TRUE(wait_without_pumping([&] { return run.done->load(); }, std::chrono::seconds(20)));
    EXPECT_TRUE(ch.receiver.finished() || !ch.receiver.take_all().empty());
}

namespace {

// A device that delivers `packets` packets of one value, then either nothing more or,
// with `invalidated`, fails as an endpoint that went away.
class ScriptedCapture final : public AudioCapture {
public:
    ScriptedCapture(MixFormat format, float value, int packets, bool invalidated)
        : format_(format), value_(value), packets_(packets), invalidated_(invalidated),
          bytes_(std::size_t(kFrames) * format.channels, value) {}
    Result<std::uint32_t> next_packet_size() override {
        if (packets_ > 0) return kFrames;
        if (invalidated_) return fail_hr(AUDCLNT_E_DEVICE_INVALIDATED, "audio packet size");
        return 0u;
    }
    Result<AudioPacket> get_buffer() override {
        return AudioPacket{reinterpret_cast<const std::uint8_t*>(bytes_.data()), kFrames, 0};
    }
    void release_buffer(std::uint32_t) noexcept override { --packets_; }
    void stop() noexcept override {}

private:
    static constexpr std::uint32_t kFrames = 480;
    MixFormat format_;
    float value_;
    int packets_;
    bool invalidated_;
    std::vector<float> bytes_;
};

// The two devices of a replacement: the first delivers three packets of 0.25, the one
// after it five of 0.5 in another format.
constexpr MixFormat kFirstDevice{48000, 2, 32, 8, SampleKind::Float};
constexpr MixFormat kSecondDevice{44100, 1, 32, 4, SampleKind::Float};

class ReplacingBackend : public AudioBackend {
public:
    std::atomic<int> opens{0};
    Result<MixFormat> probe(AudioSource) override { return kFirstDevice; }
};

// The first device goes away; the flow has no device for a while, then a new default.
class SwitchingBackend final : public ReplacingBackend {
public:
    Result<OpenedAudio> open(AudioSource) override {
        const int n = ++opens;
        if (n == 1) return OpenedAudio{std::make_unique<ScriptedCapture>(kFirstDevice, 0.25f, 3, true), kFirstDevice};
        if (n <= 3) return fail_hr(HRESULT_FROM_WIN32(ERROR_NOT_FOUND), "default audio endpoint");
        return OpenedAudio{std::make_unique<ScriptedCapture>(kSecondDevice, 0.5f, 5, false), kSecondDevice};
    }
};

// A device that delivers a few packets and then, while it still runs, ceases to be the
// flow's default (the user picked other speakers).
class DefaultSwitchingCapture final : public AudioCapture {
public:
    DefaultSwitchingCapture(MixFormat format, float value, int packets)
        : inner_(format, value, packets, false), packets_(packets) {}
    Result<std::uint32_t> next_packet_size() override { return inner_.next_packet_size(); }
    Result<AudioPacket> get_buffer() override { return inner_.get_buffer(); }
    void release_buffer(std::uint32_t frames) noexcept override {
        inner_.release_buffer(frames);
        --packets_;
    }
    void stop() noexcept override {}
    bool default_changed() noexcept override { return packets_ <= 0; }

private:
    ScriptedCapture inner_;
    int packets_;
};

class DefaultSwitchingBackend final : public ReplacingBackend {
public:
    Result<OpenedAudio> open(AudioSource) override {
        if (++opens == 1)
            return OpenedAudio{std::make_unique<DefaultSwitchingCapture>(kFirstDevice, 0.25f, 3), kFirstDevice, "Speakers"};
        return OpenedAudio{std::make_unique<ScriptedCapture>(kSecondDevice, 0.5f, 5, false), kSecondDevice, "Headphones"};
    }
};

// What the worker takes from the channel, until it holds five packets of the replacing
// device's sound (0.5, after the resampler's first frame).
bool wait_for_replacements_sound(AudioReceiver& receiver, AudioResampler& r, std::vector<float>& got) {
    return wait_without_pumping(
        [&] {
            std::vector<float> part = receiver.take_resampled(r);
            got.insert(got.end(), part.begin(), part.end());
            return std::count(got.begin(), got.end(), 0.5f) >= 5 * 480 * 2 - 2;
        },
        std::chrono::seconds(20));
}

// The probed device went before the capture first opened it: the flow has no device for a
// while, then a new one that sounds on (never silent for long, whatever the clock does).
class GoneBeforeTheFirstOpenBackend final : public ReplacingBackend {
public:
    Result<OpenedAudio> open(AudioSource) override {
        if (++opens <= 3) return fail_hr(HRESULT_FROM_WIN32(ERROR_NOT_FOUND), "default audio endpoint");
        return OpenedAudio{std::make_unique<ScriptedCapture>(kSecondDevice, 0.5f, 1'000'000, false), kSecondDevice};
    }
};

}  // namespace

TEST(AudioThread, ADeviceThatGoesAwayOrStopsBeingTheDefaultIsReplacedAndTheChangeIsLogged) {
    struct Case {
        const char* name;
        std::function<std::unique_ptr<ReplacingBackend>()> backend;
        AudioSource source;
        int opens;
        std::vector<std::pair<const char*, std::size_t>> lines;  // log lines starting so, and how many
    };
    const Case cases[] = {
        {"gone", [] { return std::make_unique<SwitchingBackend>(); }, AudioSource::Mic, 4,
         {{"recording audio device lost: audio packet size: ", 1}, {"recording audio default device changed", 0}}},
        {"no longer the default", [] { return std::make_unique<DefaultSwitchingBackend>(); }, AudioSource::System, 2,
         {{"recording audio default device changed from Speakers", 1}, {"recording audio device lost", 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        clear_log();
        const std::unique_ptr<ReplacingBackend> backend = c.backend();
        CancelToken stop;
        AudioChannel ch = make_audio_channel();
        AudioThreadRun run(AudioThreadJob{std::move(ch.sender), c.source, backend.get()}, stop);
        // What the worker makes of it: the first device's sound, then the new one's.
        AudioResampler r = make_audio_resampler(48000, 48000, 2, 2);
        std::vector<float> got;
        ASSERT_TRUE(wait_for_replacements_sound(ch.receiver, r, got));
        stop.cancel();
        ASSERT_TRUE(wait_without_pumping([&] { return run.done->load(); }, std::chrono::seconds(20)));
        EXPECT_EQ(backend->opens.load(), c.opens);
        EXPECT_EQ(r.in_rate, 44100u);
        EXPECT_EQ(r.in_channels, 1);
        EXPECT_EQ(got.front(), 0.25f);
        EXPECT_EQ(std::count(got.begin(), got.end(), 0.25f), 3 * 480 * 2);  // the first device's, its last frame flushed
        EXPECT_EQ(count_log("recording audio device changed: device 44100 Hz/1 ch"), 1u);
        for (const auto& [line, times] : c.lines) EXPECT_EQ(count_log(line), times) << line;
    }
}

TEST(AudioThread, ADeviceGoneBeforeTheFirstOpenIsOpenedAgainUntilOneComes) {
    clear_log();
    VirtualClock clock;
    GoneBeforeTheFirstOpenBackend backend;
    CancelToken stop;
    AudioChannel ch = make_audio_channel(48000);  // the device runs far ahead of the real clock
    AudioThreadRun run(AudioThreadJob{std::move(ch.sender), AudioSource::Mic, &backend, &clock}, stop);
    AudioResampler r = make_audio_resampler(48000, 48000, 2, 2);
    std::vector<float> got;
    ASSERT_TRUE(wait_for_replacements_sound(ch.receiver, r, got)) << log_text();
    EXPECT_FALSE(run.done->load()) << "the capture goes on until the recording stops";
    stop.cancel();
    ASSERT_TRUE(wait_without_pumping([&] { return run.done->load(); }, std::chrono::seconds(20)));
    EXPECT_EQ(backend.opens.load(), 4);
    EXPECT_EQ(r.in_rate, 44100u);
    EXPECT_EQ(r.in_channels, 1);
    EXPECT_EQ(count_log("recording audio device cannot be opened: default audio endpoint: "), 1u);
    EXPECT_EQ(count_log("recording audio device changed: device 44100 Hz/1 ch"), 1u);
}

namespace {

// A microphone that falls silent without a word (no packets, no error), twice: the first
// device delivers three packets, the one opened after it nothing, the third five.
class FallingSilentBackend final : public AudioBackend {
public:
    std::atomic<int> opens{0};
    Result<MixFormat> probe(AudioSource) override { return kFormat; }
    Result<OpenedAudio> open(AudioSource) override {
        const int n = ++opens;
        const float value = n == 1 ? 0.25f : 0.5f;
        const int packets = n == 1 ? 3 : n == 2 ? 0 : 5;
        return OpenedAudio{std::make_unique<ScriptedCapture>(kFormat, value, packets, false), kFormat,
                           "Mic " + std::to_string(n)};
    }
    static constexpr MixFormat kFormat{48000, 2, 32, 8, SampleKind::Float};
};

}  // namespace

TEST(AudioThread, AMicrophoneThatFallsSilentIsSaidOnceAndOpenedAgainUntilSoundComes) {
    clear_log();
    FallingSilentBackend backend;
    CancelToken stop;
    AudioChannel ch = make_audio_channel();
    AudioThreadRun run(AudioThreadJob{std::move(ch.sender), AudioSource::Mic, &backend}, stop);
    AudioResampler r = make_audio_resampler(48000, 48000, 2, 2);
    std::vector<float> got;
    const std::int64_t began = real_clock().now();
    ASSERT_TRUE(wait_without_pumping(
        [&] {
            std::vector<float> part = ch.receiver.take_resampled(r);
            got.insert(got.end(), part.begin(), part.end());
            return std::count(got.begin(), got.end(), 0.5f) >= 5 * 480 * 2 - 2;
        },
        std::chrono::seconds(30)));
    // Two silent stretches of 2 s each before the third device.
    EXPECT_GE(real_clock().now() - began, 2 * std::int64_t(AUDIO_SILENT_DEVICE_MS) * TICKS_PER_MS);
    EXPECT_EQ(backend.opens.load(), 3);
    EXPECT_EQ(std::count(got.begin(), got.end(), 0.25f), 3 * 480 * 2);
    stop.cancel();
    ASSERT_TRUE(wait_without_pumping([&] { return run.done->load(); }, std::chrono::seconds(20)));
    // One line for the one silence, named by the device it began on; no change of device is told.
    EXPECT_EQ(count_log("no sound from Mic 1 for 2 s"), 1u);
    EXPECT_EQ(count_log("no sound from Mic 2"), 0u);
    EXPECT_EQ(count_log("recording audio device"), 0u);
}

TEST(AudioThread, ALoopbackThatDeliversNothingIsKeptOpen) {
    // Nothing plays: a loopback stream delivers nothing, and that is no fault.
    clear_log();
    FallingSilentBackend backend;
    CancelToken stop;
    AudioChannel ch = make_audio_channel();
    AudioThreadRun run(AudioThreadJob{std::move(ch.sender), AudioSource::System, &backend}, stop);
    std::size_t got = 0;
    ASSERT_TRUE(wait_without_pumping(
        [&] {
            for (auto& l : ch.receiver.take_all()) got += l.size();
            return got >= 3 * 480 * 2;
        },
        std::chrono::seconds(20)));
    // Past the time a silent microphone is opened again.
    EXPECT_FALSE(wait_without_pumping([&] { return backend.opens.load() > 1; },
                                      std::chrono::milliseconds(AUDIO_SILENT_DEVICE_MS + 1000)));
    stop.cancel();
    ASSERT_TRUE(wait_without_pumping([&] { return run.done->load(); }, std::chrono::seconds(20)));
    EXPECT_EQ(backend.opens.load(), 1);
    EXPECT_EQ(count_log("no sound from"), 0u);
}

// ---- Following the device ----

TEST(AudioDevice, ReopeningBacksOffFromOnceToTheLongestWait) {
    const std::uint32_t expected[] = {0, 100, 200, 400, 800, 1600, 3200, 3200, 3200};
    for (std::uint32_t k = 0; k < std::size(expected); ++k) EXPECT_EQ(audio_reopen_wait_ms(k), expected[k]) << k;
    EXPECT_EQ(audio_reopen_wait_ms(std::numeric_limits<std::uint32_t>::max()), AUDIO_REOPEN_MAX_MS);
}

TEST(AudioDevice, EachEventGivesItsActionAndATroubleIsSaidOncePerStretch) {
    using E = AudioDeviceEvent;
    struct Step {
        E event;
        bool reopen;
        std::uint32_t wait_ms;
        bool log;
        bool tell_replaced;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"sound alone", {{E::Sound, false, 0, false, false}, {E::Sound, false, 0, false, false}}},
        {"a lasting failure backs off and is said once, the device that then sounds is told",
         {{E::Sound, false, 0, false, false},
          {E::CallFailed, true, 0, true, false},
          {E::OpenFailed, true, 100, false, false},
          {E::OpenFailed, true, 200, false, false},
          {E::CallFailed, true, 400, false, false},
          {E::Sound, false, 0, false, true},
          {E::Sound, false, 0, false, false}}},
        {"after sound a new failure starts over",
         {{E::CallFailed, true, 0, true, false},
          {E::CallFailed, true, 100, false, false},
          {E::Sound, false, 0, false, true},
          {E::CallFailed, true, 0, true, false}}},
        {"a new default is followed at once and said each time",
         {{E::DefaultChanged, true, 0, true, false},
          {E::DefaultChanged, true, 0, true, false},
          {E::Sound, false, 0, false, true}}},
        {"the new default cannot be opened: said once, backing off",
         {{E::DefaultChanged, true, 0, true, false},
          {E::OpenFailed, true, 0, true, false},
          {E::OpenFailed, true, 100, false, false},
          {E::Sound, false, 0, false, true}}},
        {"a silent microphone is opened again at once, said once, no change told",
         {{E::FellSilent, true, 0, true, false},
          {E::FellSilent, true, 0, false, false},
          {E::Sound, false, 0, false, false},
          {E::FellSilent, true, 0, true, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AudioDeviceWatch watch;
        for (std::size_t k = 0; k < c.steps.size(); ++k) {
            const Step& want = c.steps[k];
            const AudioDeviceAction got = audio_device_step(watch, want.event);
            EXPECT_EQ(got.reopen, want.reopen) << "step " << k;
            EXPECT_EQ(got.wait_ms, want.wait_ms) << "step " << k;
            EXPECT_EQ(got.log, want.log) << "step " << k;
            EXPECT_EQ(got.tell_replaced, want.tell_replaced) << "step " << k;
        }
    }
}

namespace {

// A device whose every read fails as when the sound service stopped.
class FailingReads final : public AudioCapture {
public:
    Result<std::uint32_t> next_packet_size() override {
        return fail_hr(AUDCLNT_E_SERVICE_NOT_RUNNING, "audio packet size");
    }
    Result<AudioPacket> get_buffer() override { return fail_hr(AUDCLNT_E_SERVICE_NOT_RUNNING, "audio buffer"); }
    void release_buffer(std::uint32_t) noexcept override {}
    void stop() noexcept override {}
};

// Opens that succeed, on a device that fails every read, until the service comes back
// with open `recovers_at`; records when each open came, by the thread's clock.
class ServiceStoppedBackend final : public AudioBackend {
public:
    ServiceStoppedBackend(Clock& clock, int recovers_at) : clock_(clock), recovers_at_(recovers_at) {}
    Result<MixFormat> probe(AudioSource) override { return kFormat; }
    Result<OpenedAudio> open(AudioSource) override {
        std::lock_guard g(lock_);
        opened_at_.push_back(clock_.now());
        if (int(opened_at_.size()) >= recovers_at_)
            return OpenedAudio{std::make_unique<ScriptedCapture>(kFormat, 0.5f, 1'000'000, false), kFormat};
        return OpenedAudio{std::make_unique<FailingReads>(), kFormat};
    }
    std::vector<std::int64_t> opened_at() {
        std::lock_guard g(lock_);
        return opened_at_;
    }
    static constexpr MixFormat kFormat = kFirstDevice;

private:
    Clock& clock_;
    int recovers_at_;
    std::mutex lock_;
    std::vector<std::int64_t> opened_at_;
};

}  // namespace

TEST(AudioThread, ALastingErrorIsSaidOnceAndTheDeviceReopenedWithBackOffUntilItWorks) {
    clear_log();
    VirtualClock clock;
    ServiceStoppedBackend backend(clock, 8);
    CancelToken stop;
    AudioChannel ch = make_audio_channel();
    AudioThreadRun run(AudioThreadJob{std::move(ch.sender), AudioSource::System, &backend, &clock}, stop);
    std::size_t got = 0;
    ASSERT_TRUE(wait_without_pumping(
        [&] {
            for (auto& l : ch.receiver.take_all()) got += l.size();
            return got > 0;
        },
        std::chrono::seconds(20)));
    stop.cancel();
    ASSERT_TRUE(wait_without_pumping([&] { return run.done->load(); }, std::chrono::seconds(20)));
    // The first open, then the reopens after each failure: at once, then waits doubling.
    const std::vector<std::int64_t> at = backend.opened_at();
    ASSERT_EQ(at.size(), 8u);
    const std::int64_t waits_ms[] = {0, 100, 200, 400, 800, 1600, 3200};
    for (std::size_t k = 1; k < at.size(); ++k) EXPECT_EQ(at[k] - at[k - 1], waits_ms[k - 1] * TICKS_PER_MS) << "open " << k;
    EXPECT_EQ(count_log("recording audio device lost: audio packet size: "), 1u);
    EXPECT_EQ(count_log("recording audio device changed: device 48000 Hz/2 ch"), 1u);
}

TEST(AudioThread, TheCaptureJobEndsOnItsOwnToken) {
    StandinScope scope(AudioStandinConfig{});
    CancelToken stop;
    AudioChannel ch = make_audio_channel();
    Job<void> capture = start_audio_capture_thread(AudioThreadJob{std::move(ch.sender), AudioSource::Mic}, stop);
    ASSERT_TRUE(capture.valid());
    std::size_t got = 0;
    ASSERT_TRUE(wait_without_pumping(
        [&] {
            for (auto& l : ch.receiver.take_all()) got += l.size();
            return got > 0;
        },
        std::chrono::seconds(20)));
    EXPECT_FALSE(capture.done());
    capture.cancel();
    ASSERT_TRUE(capture.wait_for(std::chrono::seconds(20))) << "the job did not end on its token";
    EXPECT_TRUE(stop.cancelled()) << "the job's token is the one it was given";
    EXPECT_TRUE(capture.take().has_value());
    ASSERT_TRUE(wait_without_pumping([&] {
        (void)ch.receiver.take_all();
        return ch.receiver.finished();
    }, std::chrono::seconds(20)));
}

// ---- The platform's sound code on a real sound server ----

namespace {

using namespace std::chrono_literals;

// Sets an environment variable (inherited by children) for a scope.
struct EnvScope {
    std::string name;
    std::optional<std::string> before;
    EnvScope(std::string n, const char* value) : name(std::move(n)) {
        char buffer[1024];
        const DWORD got = GetEnvironmentVariableA(name.c_str(), buffer, sizeof buffer);
        if (got > 0 && got < sizeof buffer) before = std::string(buffer, got);
        SetEnvironmentVariableA(name.c_str(), value);
    }
    ~EnvScope() { SetEnvironmentVariableA(name.c_str(), before ? before->c_str() : nullptr); }
};

// What a recording through the platform's sound code left: its track (if any) and the log.
struct PlatformRecording {
    int exit_code = -1;
    RecordedSound sound;
    bool has_audio = false;
    std::vector<std::string> log;
};

// A recording's sound as the program's own reader gives it.
RecordedSound recorded_sound_of(const fs::path& partial) {
    select_media_standin(true);
    RecordedSound sound = read_recorded_sound(partial);
    clear_media_standin_selection();
    return sound;
}

PlatformRecording record_platform_sound(const std::string& source, int frames,
                                        const std::string& name) {
    clear_log();
    const fs::path dir = fresh_temp_dir("platform-sound-" + name);
    const fs::path partial = dir / L"p.partial-1-1.mp4";
    PlatformRecording r;
    {
        // The child takes the real device, whatever tools/test chose for the others.
        EnvScope standin(AUDIO_STANDIN_ENV, nullptr);
        r.exit_code = run_child("record_platform_sound", {path_utf8(partial), source, std::to_string(frames)}, 120s);
    }
    r.sound = recorded_sound_of(partial);
    r.has_audio = r.sound.channels > 0;
    r.log = log_messages();
    remove_tree(dir);
    return r;
}

// Level and pitch of one channel over a stretch of the track.
struct Heard {
    double level_db = -200;  // peak level of a sine with this RMS, dB full scale
    double hz = 0;
};

Heard hear(const RecordedSound& s, std::uint16_t channel, double from_s, double to_s) {
    Heard h;
    const std::size_t first = std::size_t(from_s * s.rate), last = std::min(std::size_t(to_s * s.rate), s.values.size() / s.channels);
    if (last <= first + 1) return h;
    double energy = 0;
    std::size_t rises = 0;
    std::optional<std::size_t> first_rise, last_rise;
    for (std::size_t f = first; f < last; ++f) {
        const double v = s.values[f * s.channels + channel] / 32768.0;
        energy += v * v;
        if (f > first && s.values[(f - 1) * s.channels + channel] < 0 && s.values[f * s.channels + channel] >= 0) {
            if (!first_rise) first_rise = f;
            last_rise = f;
            ++rises;
        }
    }
    const double rms = std::sqrt(energy / double(last - first));
    h.level_db = 20 * std::log10(std::max(rms * std::sqrt(2.0), 1e-10));
    if (rises > 1) h.hz = double(rises - 1) * s.rate / double(*last_rise - *first_rise);
    return h;
}

const char* kStereoMap = "front-left,front-right";
const char* kSixMap = "front-left,front-right,front-center,lfe,rear-left,rear-right";

}  // namespace

// Writes to args[1] the id of the capture endpoint whose name is "Monitor of <args[0]>". A
// process of its own: Wine reads its list of endpoints once per process, before the test's
// sinks were made.
QC_TEST_CHILD(capture_endpoint_of_sink) {
    ComScope com;
    ComPtr<IMMDeviceEnumerator> devices;
    if (FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                devices.put_void())))
        return 2;
    ComPtr<IMMDeviceCollection> all;
    UINT count = 0;
    if (FAILED(devices->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, all.put())) || FAILED(all->GetCount(&count)))
        return 3;
    // PKEY_Device_FriendlyName (its header only declares it).
    constexpr PROPERTYKEY friendly_name{{0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};
    const std::wstring wanted = L"Monitor of " + to_wide(args.at(0));
    for (UINT i = 0; i < count; ++i) {
        ComPtr<IMMDevice> device;
        ComPtr<IPropertyStore> store;
        PropVariant name;
        CoTaskMem<wchar_t> id;
        if (FAILED(all->Item(i, device.put())) || FAILED(device->OpenPropertyStore(STGM_READ, store.put())) ||
            FAILED(store->GetValue(friendly_name, name.put())) || name->vt != VT_LPWSTR || !name->pwszVal ||
            wanted != name->pwszVal || FAILED(device->GetId(id.put())) || !id)
            continue;
        write_text(path_from_utf8(args.at(1)), to_utf8(id.get()));
        return 0;
    }
    return 1;
}

// A process of its own (single-threaded COM on its main thread, like the program's):
// the recording worker with the capture and MP4 stand-ins and the real sound device.
QC_TEST_CHILD(record_platform_sound) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    select_capture_standin(true);
    select_media_standin(true);
    set_capture_standin_script({}, StandinItemScript{.synthetic = true});
    auto shared = std::make_shared<RecordingShared>(real_clock().now());
    RecordingWorkerJob job{RecordingTarget{RecordingTarget::Region{MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY),
                                                                   0, 0, 64, 48}},
                           path_from_utf8(args.at(0)), shared, 30, false,
                           args.at(1) == "mic" ? AudioSource::Mic : AudioSource::System};
    const std::uint32_t frames = std::uint32_t(std::stoi(args.at(2)));
    // Optionally a length in seconds instead (a loaded machine writes fewer frames), or
    // "until-stopped": until the test leaves "<partial>.stop", once it has seen on the
    // track what it waits for, however slow the machine. Then what the worker writes to
    // stderr goes to "<partial>.err" too, for a test that acts on it.
    const bool until_stopped = args.size() > 3 && args.at(3) == "until-stopped";
    UniqueFile err;
    if (until_stopped) {
        err.reset(CreateFileW(path_from_utf8(args.at(0) + ".err").c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!err) return 4;
        SetStdHandle(STD_ERROR_HANDLE, err.get());
    }
    auto result = std::async(std::launch::async, recording_worker, std::move(job));
    const std::int64_t seconds = args.size() > 3 && !until_stopped ? std::stoi(args.at(3)) : 0;
    const std::chrono::milliseconds limit = until_stopped ? std::chrono::milliseconds(300'000)
                                            : seconds > 0 ? std::chrono::milliseconds(seconds * 1000 + 60'000)
                                                          : std::chrono::milliseconds(60'000);
    const bool enough = wait_without_pumping(
        [&] {
            if (until_stopped) return fs::exists(path_from_utf8(args.at(0) + ".stop")) || shared->stop.cancelled();
            if (seconds > 0) {
                const std::int64_t first = shared->first_frame_at.load();
                return first != RecordingShared::NO_FRAME_YET && real_clock().now() - first >= seconds * TICKS_PER_SECOND;
            }
            return shared->frames.load() >= frames || shared->stop.cancelled();
        },
        limit);
    // "<partial>.wall": the recording's length by the wall clock, first frame to stop, in 100 ns.
    const std::int64_t first = shared->first_frame_at.load();
    shared->stop.cancel();
    if (first != RecordingShared::NO_FRAME_YET)
        write_text(path_from_utf8(args.at(0) + ".wall"), std::to_string(real_clock().now() - first));
    if (result.wait_for(60s) != std::future_status::ready) return 2;
    const WorkerOutcome outcome = result.get();
    if (!enough || !outcome.finalized || shared->error()) return 3;
    return 0;
}

namespace {

// A null sink playing a tone, its monitor the default microphone.
void play_tone_into(PulseServer& pulse, const std::string& sink, std::uint32_t rate, std::uint16_t channels,
                    const std::string& map, std::uint32_t channels_on, double hz, float level) {
    ASSERT_TRUE(pulse.null_sink(sink, rate, channels, map));
    const fs::path dir = fresh_temp_dir("tone-" + sink);
    const std::vector<float> tone = tone_frames(rate, channels, channels_on, hz, level, 30);
    write_text(dir / L"tone.raw", std::string_view(reinterpret_cast<const char*>(tone.data()), tone.size() * 4));
    ASSERT_TRUE(pulse.play(sink, dir / L"tone.raw", rate, channels, map));
}

// The last whole second of the track before its final 100 ms: under load the device's
// sound can start more than a second into the recording.
Heard hear_the_end(const RecordedSound& s, std::uint16_t channel) {
    const double seconds = double(s.values.size()) / s.channels / s.rate;
    return hear(s, channel, seconds - 1.1, seconds - 0.1);
}

constexpr int kRecordFrames = 150;  // 5 s at 30 fps

// The sound a running recording has written so far, at 48,000 Hz in stereo, as ffmpeg
// reads it from outside Wine (the writer shares its file with no reader, and Wine's own
// reader waits for good on a file that holds no samples yet); a torn last fragment ends it.
RecordedSound sound_so_far(const fs::path& partial) {
    const fs::path raw = fs::path(partial.native() + L".so-far.pcm");
    std::error_code ignored;
    fs::remove(raw, ignored);
    (void)ffmpeg("-i " + sh_quote(host_path(partial)) + " -map 0:a -ac 2 -ar 48000 -f s16le " + sh_quote(host_path(raw)));
    const std::string bytes = read_text(raw);
    fs::remove(raw, ignored);
    RecordedSound sound{.rate = 48000, .channels = 2};
    sound.values.resize(bytes.size() / 2);
    if (!sound.values.empty()) std::memcpy(sound.values.data(), bytes.data(), sound.values.size() * 2);
    return sound;
}

// Waits, up to `timeout`, until the sound written so far satisfies `enough`. Each look is a
// host ffmpeg run over the whole file, so the file is read at most twice a second: back to
// back, the runs take the processor from the recording they wait for.
bool wait_for_track(const fs::path& partial, const std::function<bool(const RecordedSound&)>& enough,
                    std::chrono::milliseconds timeout) {
    auto next_look = std::chrono::steady_clock::now();
    return wait_without_pumping(
        [&] {
            if (std::chrono::steady_clock::now() < next_look) return false;
            next_look = std::chrono::steady_clock::now() + 500ms;
            return enough(sound_so_far(partial));
        },
        timeout);
}

// Leaves "<partial>.stop" for a child recording "until-stopped" when the test is done with
// it, an early return included.
struct StopRecordingAtEnd {
    fs::path partial;
    ~StopRecordingAtEnd() { write_text(fs::path(partial.native() + L".stop"), ""); }
};

// How long the track's first channel plays a tone of `hz` at half scale, in quarter seconds.
double seconds_of_tone(const RecordedSound& s, double hz) {
    if (s.channels == 0) return 0;
    const double seconds = double(s.values.size()) / s.channels / s.rate;
    double heard = 0;
    for (double at = 0; at + 0.25 <= seconds; at += 0.25) {
        const Heard h = hear(s, 0, at, at + 0.25);
        if (std::abs(h.hz - hz) < 3.0 && std::abs(h.level_db + 6.02) < 0.5) heard += 0.25;
    }
    return heard;
}

// The recording's length by the wall clock, as the child left it beside the partial file.
std::int64_t wall_time_of(const fs::path& partial) {
    const std::string text = read_text(fs::path(partial.native() + L".wall"));
    return text.empty() ? -1 : std::stoll(text);
}

// The track lasts as long as the picture (the worker ends it with silence up to the
// picture's end, within the A/V bound), and the picture as long as the recording ran by
// the wall clock.
void expect_track_as_long_as_the_recording(const RecordedSound& sound, const fs::path& partial) {
    const std::int64_t wall = wall_time_of(partial);
    ASSERT_GT(wall, 0);
    select_media_standin(true);
    const std::vector<RecordedFrame> frames = read_recorded_frames(partial, 0, 0);
    clear_media_standin_selection();
    ASSERT_FALSE(frames.empty());
    const double picture_s = double(frames.back().time) / TICKS_PER_SECOND + 1.0 / 30;
    const double track_s = double(sound.values.size()) / sound.channels / sound.rate;
    EXPECT_NEAR(track_s, picture_s, 0.1);
    // The wall time counts from the first picture's write, which can come late on a busy machine.
    const double wall_s = double(wall) / TICKS_PER_SECOND;
    EXPECT_GE(picture_s, wall_s - 0.1);
    EXPECT_LE(picture_s, wall_s + 1.0);
}

// The track's first channel, a line per tenth of a second (level and pitch), and the
// diagnostics log: what a failed check of a recording's sound prints to show what was heard.
std::string what_was_heard(const RecordedSound& s) {
    std::string out;
    if (s.channels == 0) return "no track\n";
    const double seconds = double(s.values.size()) / s.channels / s.rate;
    for (double at = 0; at + 0.1 <= seconds + 1e-9; at += 0.1) {
        const Heard h = hear(s, 0, at, at + 0.1);
        char line[64];
        std::snprintf(line, sizeof line, "%6.1f s  %6.1f dB  %6.1f Hz\n", at, h.level_db, h.hz);
        out += line;
    }
    return out + "log:\n" + log_text();
}

// Records the microphone in a child until stopped. Once a second of `before_hz` is on the
// track (a busy machine can start the device's sound seconds into the recording), `change`
// runs; the recording ends once a second and a half of `after_hz` is on it past the
// timing window. The server moves Wine's stream without a word, and the moved stream's
// times can put its sound later than the first one's (what it missed while it moved, or a
// busy machine's late packets): the track, laid out by those times, lets the difference
// in as silence once the first device's times have left the window, a short gap up to the
// window's length after the change.
void record_across_a_change(const fs::path& partial, double before_hz, const std::function<bool()>& change,
                            double after_hz) {
    EnvScope standin(AUDIO_STANDIN_ENV, nullptr);
    UniqueHandle child = start_child("record_platform_sound", {path_utf8(partial), "mic", "0", "until-stopped"});
    ASSERT_TRUE(child);
    bool followed = false;
    {
        StopRecordingAtEnd stop{partial};
        const auto tone_for = [&](double hz, double seconds) {
            return wait_for_track(partial, [&](const RecordedSound& so_far) { return seconds_of_tone(so_far, hz) >= seconds; }, 60s);
        };
        ASSERT_TRUE(tone_for(before_hz, 1.0)) << "no second of " << before_hz << " Hz on the track before the change";
        ASSERT_TRUE(change());
        followed = tone_for(after_hz, 1.5 + double(AUDIO_TIMING_WINDOW) / TICKS_PER_SECOND);
    }
    ASSERT_EQ(wait_process(child.get(), 120s), 0);
    ASSERT_TRUE(followed) << "no " << after_hz << " Hz on the track after the change";
}

}  // namespace

TEST(PlatformSound, AToneFromTheMicrophoneArrivesAtItsLevelAndPitchInEveryLayout) {
    struct Case {
        const char* name;
        std::uint32_t rate;
        std::uint16_t channels;
        const char* map;
        std::uint32_t channels_on;
        std::uint32_t track_rate;
        std::uint16_t track_channels;
        double db;  // in every channel of the track, for a tone at half scale (-6.02 dB)
    };
    const Case cases[] = {
        {"stereo", 48000, 2, kStereoMap, 0x3, 48000, 2, -6.02},
        // Only the centre speaker sounds: it reaches both sides at -3 dB.
        {"centre-of-six", 48000, 6, kSixMap, 0x4, 48000, 2, -9.03},
        {"mono", 48000, 1, "mono", 0x1, 48000, 1, -6.02},
        {"cd-rate", 44100, 2, kStereoMap, 0x3, 44100, 2, -6.02},
    };
    PulseServer pulse;
    ASSERT_TRUE(pulse.running()) << pulse.failure();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        play_tone_into(pulse, c.name, c.rate, c.channels, c.map, c.channels_on, 440, 0.5f);
        ASSERT_TRUE(pulse.set_default_source(std::string(c.name) + ".monitor"));
        const PlatformRecording r = record_platform_sound("mic", kRecordFrames, c.name);
        ASSERT_EQ(r.exit_code, 0);
        ASSERT_TRUE(r.has_audio);
        EXPECT_EQ(r.sound.rate, c.track_rate);
        ASSERT_EQ(r.sound.channels, c.track_channels);
        for (std::uint16_t k = 0; k < c.track_channels; ++k) {
            const Heard h = hear_the_end(r.sound, k);
            EXPECT_NEAR(h.level_db, c.db, 0.5) << "channel " << k;
            EXPECT_NEAR(h.hz, 440.0, 2.0) << "channel " << k;
        }
        EXPECT_EQ(std::count_if(r.log.begin(), r.log.end(), [](const std::string& l) { return l.starts_with("recording audio"); }), 0);
    }
}

TEST(PlatformSound, ADeviceThatCannotBeOpenedForCaptureGivesNoTrackAndSaysWhy) {
    // Wine reads the playback device's mix format but refuses a loopback capture on it.
    PulseServer pulse;
    ASSERT_TRUE(pulse.running()) << pulse.failure();
    play_tone_into(pulse, "speakers", 48000, 2, kStereoMap, 0x3, 440, 0.5f);
    const PlatformRecording r = record_platform_sound("system", 30, "loopback");
    ASSERT_EQ(r.exit_code, 0);  // the recording goes on without sound
    EXPECT_FALSE(r.has_audio);
    std::vector<std::string> lines;
    std::copy_if(r.log.begin(), r.log.end(), std::back_inserter(lines),
                 [](const std::string& l) { return l.starts_with("recording audio"); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "recording audio unavailable: audio capture client: HRESULT 0x88890003");
}

namespace {
// Log lines that say a microphone's sound stopped: the device was lost, or it fell silent.
std::size_t noticed_gaps() { return count_log("recording audio device lost") + count_log("no sound from "); }
}  // namespace

// A recording across a change from the 440 Hz tone to the 880 Hz one ends on the second tone
// at its level, its track as long as the recording.
void expect_the_second_tone_at_the_end(const fs::path& partial) {
    const RecordedSound sound = recorded_sound_of(partial);
    ASSERT_EQ(sound.channels, 2);
    SCOPED_TRACE(what_was_heard(sound));
    const Heard h = hear_the_end(sound, 0);
    EXPECT_NEAR(h.level_db, -6.02, 0.5);
    EXPECT_NEAR(h.hz, 880.0, 4.0);
    expect_track_as_long_as_the_recording(sound, partial);
}

// Wine's own default microphone, which its sound driver keeps in the registry apart from
// the sound server's default (as the sound settings keep Windows' one): set for a scope
// and always removed again, for the tests after this one share the prefix.
class WineDefaultMicrophone {
public:
    WineDefaultMicrophone() {
        HKEY raw = nullptr;
        if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\Drivers\\winepulse.drv", 0, nullptr, 0,
                            KEY_SET_VALUE, nullptr, &raw, nullptr) == ERROR_SUCCESS)
            key_.reset(raw);
    }
    ~WineDefaultMicrophone() {
        if (key_) RegDeleteValueW(key_.get(), L"DefaultInput");
    }
    WineDefaultMicrophone(const WineDefaultMicrophone&) = delete;
    WineDefaultMicrophone& operator=(const WineDefaultMicrophone&) = delete;

    bool set(const std::wstring& endpoint_id) {
        return key_ && RegSetValueExW(key_.get(), L"DefaultInput", 0, REG_SZ,
                                      reinterpret_cast<const BYTE*>(endpoint_id.c_str()),
                                      DWORD((endpoint_id.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
    }

private:
    UniqueKey key_;
};

TEST(PlatformSound, TheRecordingFollowsTheDefaultMicrophoneWhenItChanges) {
    // Wine's default microphone moves to the second source while the server's default stays
    // on the first: the system's notice comes and the default endpoint's id changes, and only
    // a recording that follows them hears the second tone. One that did not would go on
    // hearing the first one.
    PulseServer pulse;
    ASSERT_TRUE(pulse.running()) << pulse.failure();
    play_tone_into(pulse, "first", 48000, 2, kStereoMap, 0x3, 440, 0.5f);
    play_tone_into(pulse, "second", 48000, 2, kStereoMap, 0x3, 880, 0.5f);
    ASSERT_TRUE(pulse.set_default_source("first.monitor"));
    const fs::path dir = fresh_temp_dir("platform-sound-follow");
    ASSERT_EQ(run_child("capture_endpoint_of_sink", {"second", path_utf8(dir / L"second.id")}), 0);
    const std::wstring second = to_wide(read_text(dir / L"second.id"));
    WineDefaultMicrophone wine_default;
    clear_log();
    const fs::path partial = dir / L"f.partial-1-1.mp4";
    ASSERT_NO_FATAL_FAILURE(record_across_a_change(partial, 440, [&] { return wine_default.set(second); }, 880));
    EXPECT_GE(count_log("recording audio default device changed from PulseAudio"), 1u) << log_text();
    expect_the_second_tone_at_the_end(partial);
    remove_tree(dir);
}

TEST(PlatformSound, TheRecordingGoesOnWhenTheServerMovesItsStreamToAnotherSource) {
    // The server's default source changes: the server moves Wine's stream over itself, with
    // no device invalidated, no notice and the same endpoint id, so the program has nothing
    // to follow; the track goes on with the new source's sound in its place.
    PulseServer pulse;
    ASSERT_TRUE(pulse.running()) << pulse.failure();
    play_tone_into(pulse, "first", 48000, 2, kStereoMap, 0x3, 440, 0.5f);
    play_tone_into(pulse, "second", 48000, 2, kStereoMap, 0x3, 880, 0.5f);
    ASSERT_TRUE(pulse.set_default_source("first.monitor"));
    clear_log();
    const fs::path dir = fresh_temp_dir("platform-sound-switch");
    const fs::path partial = dir / L"s.partial-1-1.mp4";
    // The default changes once the first one's sound is on the track: a stream moved before
    // its first sound may deliver nothing until it is opened again, seconds later on a busy machine.
    ASSERT_NO_FATAL_FAILURE(
        record_across_a_change(partial, 440, [&] { return pulse.set_default_source("second.monitor"); }, 880));
    expect_the_second_tone_at_the_end(partial);
    remove_tree(dir);
}

TEST(PlatformSound, TheRecordingGoesOnWhenTheMicrophonesRateChanges) {
    // The source is made again at another rate while the recording runs (a device whose
    // format was changed in its settings). A second source stays, so the server moves the
    // stream rather than ending it; Wine sends no notice either way.
    PulseServer pulse;
    ASSERT_TRUE(pulse.running()) << pulse.failure();
    play_tone_into(pulse, "mic", 48000, 2, kStereoMap, 0x3, 440, 0.5f);
    ASSERT_TRUE(pulse.null_sink("other", 48000, 2, kStereoMap));
    ASSERT_TRUE(pulse.set_default_source("mic.monitor"));
    clear_log();
    const fs::path dir = fresh_temp_dir("platform-sound-rate");
    const fs::path partial = dir / L"r.partial-1-1.mp4";
    ASSERT_NO_FATAL_FAILURE(record_across_a_change(
        partial, 440,
        [&] {
            if (!pulse.remove_sink("mic")) return false;
            play_tone_into(pulse, "mic", 44100, 2, kStereoMap, 0x3, 660, 0.5f);
            return !::testing::Test::HasFatalFailure() && pulse.set_default_source("mic.monitor");
        },
        660));
    const RecordedSound sound = recorded_sound_of(partial);
    ASSERT_EQ(sound.channels, 2);
    EXPECT_EQ(sound.rate, 48000u);
    SCOPED_TRACE(what_was_heard(sound));
    const Heard end = hear_the_end(sound, 0);
    EXPECT_NEAR(end.level_db, -6.02, 0.5);
    EXPECT_NEAR(end.hz, 660.0, 3.0);
    // The first rate's tone is on the track: only the source before the change plays it. Where
    // it lies depends on when the device's sound began, which a busy machine delays.
    const double seconds = double(sound.values.size()) / sound.channels / sound.rate;
    bool heard_first = false;
    for (double at = 0; at + 0.5 <= seconds && !heard_first; at += 0.25) {
        const Heard h = hear(sound, 0, at, at + 0.5);
        heard_first = std::abs(h.hz - 440.0) < 3.0 && std::abs(h.level_db + 6.02) < 0.5;
    }
    EXPECT_TRUE(heard_first) << "no 440 Hz before the change";
    expect_track_as_long_as_the_recording(sound, partial);
    EXPECT_LE(noticed_gaps(), 1u);
    remove_tree(dir);
}

TEST(PlatformSound, AMicrophoneWhoseSourceGoesAwayAndComesBackIsHeardOnBothSidesOfTheGap) {
    // The server ends the stream of a source that goes away. Wine either says so (the
    // device is invalidated) or says nothing, from one run to the next: the recorder notices
    // the one or the silence, says it once, and hears the source again where it comes back.
    // The silence alone is tested with a scripted device (AudioThread).
    auto beeps_of = [](const RecordedSound& sound) { return find_beeps(sound.values, sound.channels, sound.rate, 0.1 * 32768); };
    struct Case {
        const char* name;
        // Waits until the source is to go; false when that moment never comes.
        std::function<bool(const fs::path& partial)> gone_when;
        std::size_t beeps_before;  // on the track before the gap
    };
    const Case cases[] = {
        // Sound until a few beeps are on the track (the recording and Wine's stream each may
        // start seconds late on a busy machine).
        {"once the track holds sound",
         [&](const fs::path& partial) {
             return wait_for_track(partial, [&](const RecordedSound& so_far) { return beeps_of(so_far).size() >= 4; }, 60s);
         },
         3},
        // As soon as the worker has probed the device, which it reports on stderr: the source
        // goes before or just after the audio thread opens it (a headset that drops as the
        // recording starts).
        {"as soon as the device was probed",
         [](const fs::path& partial) {
             const fs::path err = fs::path(partial.native() + L".err");
             return wait_without_pumping([&] { return read_text(err).find("audio: device ") != std::string::npos; }, 60s);
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PulseServer pulse;
        ASSERT_TRUE(pulse.running()) << pulse.failure();
        const fs::path dir = fresh_temp_dir("platform-sound-gone");
        const std::vector<float> beeps = beep_frames(48000, 2, 1000, 0.5f, 0.1, 0.5, 60);
        const fs::path raw = dir / L"beeps.raw";
        write_text(raw, std::string_view(reinterpret_cast<const char*>(beeps.data()), beeps.size() * 4));
        auto bring_up = [&] {
            return pulse.null_sink("gone", 48000, 2, kStereoMap) && pulse.play("gone", raw, 48000, 2, kStereoMap) &&
                   pulse.set_default_source("gone.monitor");
        };
        ASSERT_TRUE(bring_up());
        clear_log();
        const fs::path partial = dir / L"g.partial-1-1.mp4";
        // The longest stretch without a beep is the gap: the beep after it. Without beeps
        // before the gap the track's start counts as one.
        auto beep_after_the_gap = [&](const std::vector<HeardBeep>& heard) {
            if (c.beeps_before == 0) {
                std::size_t gap = 0;
                for (std::size_t k = 1; k < heard.size(); ++k)
                    if (heard[k].onset - heard[k - 1].onset > heard[gap].onset - (gap ? heard[gap - 1].onset : 0.0)) gap = k;
                return gap;
            }
            std::size_t gap = 1;
            for (std::size_t k = 1; k < heard.size(); ++k)
                if (heard[k].onset - heard[k - 1].onset > heard[gap].onset - heard[gap - 1].onset) gap = k;
            return gap;
        };
        auto gap_length = [&](const std::vector<HeardBeep>& heard, std::size_t gap) {
            return heard[gap].onset - (gap ? heard[gap - 1].onset : 0.0);
        };
        {
            EnvScope standin(AUDIO_STANDIN_ENV, nullptr);
            UniqueHandle child = start_child("record_platform_sound", {path_utf8(partial), "mic", "0", "until-stopped"});
            ASSERT_TRUE(child);
            bool heard_again = false;
            {
                StopRecordingAtEnd stop{partial};
                // The source gone until the recorder has noticed, then back until more beeps
                // follow the gap. What the server holds for the stream when its source goes
                // (a second or so) never arrives.
                ASSERT_TRUE(c.gone_when(partial)) << "the moment for the source to go never came";
                ASSERT_TRUE(pulse.remove_sink("gone"));
                // A source gone before the capture first opens it is a device that cannot be opened.
                EXPECT_TRUE(wait_without_pumping(
                    [] { return noticed_gaps() + count_log("recording audio device cannot be opened") >= 1; }, 8s))
                    << "the source's going was not noticed; the log:\n" << log_text();
                ASSERT_TRUE(bring_up());
                heard_again = wait_for_track(
                    partial,
                    [&](const RecordedSound& so_far) {
                        const std::vector<HeardBeep> heard = beeps_of(so_far);
                        if (heard.size() < c.beeps_before + 5) return false;
                        const std::size_t gap = beep_after_the_gap(heard);
                        return (c.beeps_before == 0 || gap_length(heard, gap) >= 1.5) && heard.size() - gap >= 5;
                    },
                    60s);
            }
            ASSERT_EQ(wait_process(child.get(), 120s), 0);
            ASSERT_TRUE(heard_again) << "no beeps on the track after the gap";
        }
        const RecordedSound sound = recorded_sound_of(partial);
        ASSERT_EQ(sound.channels, 2);
        const std::vector<HeardBeep> heard = beeps_of(sound);
        ASSERT_GE(heard.size(), c.beeps_before + 2);
        const std::size_t gap = beep_after_the_gap(heard);
        EXPECT_GE(gap, c.beeps_before) << "beeps before the gap";
        if (c.beeps_before > 0) {
            EXPECT_GE(gap_length(heard, gap), 1.5);
        }
        EXPECT_GE(heard.size() - gap, 4u) << "beeps after the gap";
        // Sound goes on as beeps every half second on both sides. The last sound before the
        // gap is left out: what Wine hands over as the source vanishes is now and then a piece
        // of a beep a few tenths of a second early.
        for (std::size_t k = 1; k < heard.size(); ++k) {
            if (k == gap || k + 1 == gap) continue;
            EXPECT_NEAR(heard[k].onset - heard[k - 1].onset, 0.5, 0.1) << "beep " << k << " of " << heard.size();
        }
        if (c.beeps_before > 0) {
            EXPECT_EQ(noticed_gaps(), 1u) << "the gap is said once";
        }
        remove_tree(dir);
    }
}

namespace {

// A busy program: `threads` threads spinning until it is ended (at most `seconds`).
QC_TEST_CHILD(spin) {
    const int threads = std::stoi(args.at(0));
    const std::int64_t until = real_clock().now() + std::stoi(args.at(1)) * TICKS_PER_SECOND;
    std::vector<std::thread> spinning;
    for (int t = 0; t < threads; ++t)
        spinning.emplace_back([until] {
            volatile std::uint64_t n = 0;
            while (real_clock().now() < until) n = n + 1;
        });
    for (auto& t : spinning) t.join();
    return 0;
}

// How the beeps of one track compare with those a plain reader of the same source heard.
struct BeepComparison {
    std::size_t heard = 0, reference = 0;
    double worst_length = 0;       // largest difference of a beep's length, s
    double worst_spacing = 0;      // largest difference of the spacing to the next beep, s
    double earliest = 0, latest = 0;  // of the onsets against the reference, around their median, s
    std::string table;             // one line per beep
};

// Pairs the track's whole beeps, in order, with a run of the reader's beeps, where their
// spacings agree best.
BeepComparison compare_beeps(std::vector<HeardBeep> track, double track_seconds, const std::vector<HeardBeep>& reference) {
    BeepComparison c;
    // Beeps cut by the track's ends are not whole; at the stop, sound the device had not
    // handed over yet is not waited for.
    std::erase_if(track, [&](const HeardBeep& b) { return b.onset < 0.05 || b.onset > track_seconds - 0.5; });
    // Nor is the first one: the device's sound can begin late (a loaded machine), inside
    // a beep, and the silence the track holds before it does not tell where.
    if (!track.empty()) track.erase(track.begin());
    c.heard = track.size();
    c.reference = reference.size();
    if (track.size() < 2 || reference.size() < track.size()) {
        c.worst_length = c.worst_spacing = 1e9;
        return c;
    }
    std::size_t best = 0;
    double best_cost = 1e300;
    for (std::size_t j = 0; j + track.size() <= reference.size(); ++j) {
        double cost = 0;
        for (std::size_t k = 1; k < track.size(); ++k)
            cost += std::abs((track[k].onset - track[0].onset) - (reference[j + k].onset - reference[j].onset));
        if (cost < best_cost) {
            best_cost = cost;
            best = j;
        }
    }
    std::vector<double> offsets;
    for (std::size_t k = 0; k < track.size(); ++k) {
        const HeardBeep& r = reference[best + k];
        offsets.push_back(track[k].onset - r.onset);
        c.worst_length = std::max(c.worst_length, std::abs(track[k].length - r.length));
        if (k + 1 < track.size())
            c.worst_spacing = std::max(c.worst_spacing, std::abs((track[k + 1].onset - track[k].onset) -
                                                                 (reference[best + k + 1].onset - r.onset)));
        c.table += fill("beep {}: at {} ms, {} ms long (reader: {} ms)\n", k, std::lround(track[k].onset * 1000),
                        std::lround(track[k].length * 1000), std::lround(r.length * 1000));
    }
    std::vector<double> sorted = offsets;
    std::sort(sorted.begin(), sorted.end());
    const double median = sorted[sorted.size() / 2];
    c.earliest = sorted.front() - median;
    c.latest = sorted.back() - median;
    return c;
}

}  // namespace

TEST(PlatformSound, BeepsRecordedBesideBusyProgramsKeepTheirLengthAndSpacing) {
    // A 100 ms beep every 500 ms from the microphone, recorded for 20 s while busy
    // programs take every core; a plain reader of the same source hears it alongside.
    // Every beep keeps its length within 2 ms and its spacing to the next within 10 ms
    // of what the reader heard.
    PulseServer pulse;
    ASSERT_TRUE(pulse.running()) << pulse.failure();
    const fs::path dir = fresh_temp_dir("platform-sound-load");
    const std::vector<float> beeps = beep_frames(48000, 2, 1000, 0.5f, 0.1, 0.5, 120);
    const fs::path raw = dir / L"beeps.raw";
    write_text(raw, std::string_view(reinterpret_cast<const char*>(beeps.data()), beeps.size() * 4));
    ASSERT_TRUE(pulse.null_sink("beeps", 48000, 2, kStereoMap));
    ASSERT_TRUE(pulse.play("beeps", raw, 48000, 2, kStereoMap));
    ASSERT_TRUE(pulse.set_default_source("beeps.monitor"));

    const fs::path heard_raw = dir / L"reader.raw";
    const HostRun reader = pulse.run("(exec timeout 120 parec -d beeps.monitor --raw --format=float32le --rate=48000 "
                                     "--channels=2 --channel-map=front-left,front-right >" +
                                     sh_quote(host_path(heard_raw)) + ") </dev/null 2>/dev/null & echo $!");
    ASSERT_EQ(reader.exit_code, 0);
    // The load: busy Windows programs beside the recorder, and busy host processes.
    const int cores = int(std::max<DWORD>(1, [] {
        SYSTEM_INFO si{};
        GetSystemInfo(&si);
        return si.dwNumberOfProcessors;
    }()));
    const int spinners = [] {
        char v[16] = {};
        return GetEnvironmentVariableA("QC_SOUND_LOAD", v, sizeof v) ? std::max(0, std::atoi(v)) : 1;
    }();
    std::vector<UniqueHandle> busy;
    for (int p = 0; p < 2; ++p) busy.push_back(start_child("spin", {std::to_string(cores * spinners), "90"}));
    const HostRun host_busy = run_host("for i in $(seq 1 " + std::to_string(cores * spinners) +
                                       "); do (exec timeout 90 python3 -c 'while True: pass') </dev/null >/dev/null 2>&1 & "
                                       "echo $!; done");
    const fs::path partial = dir / L"l.partial-1-1.mp4";
    int recorded = -1;
    {
        EnvScope standin(AUDIO_STANDIN_ENV, nullptr);
        recorded = run_child("record_platform_sound", {path_utf8(partial), "mic", "0", "20"}, 180s);
    }
    for (auto& b : busy)
        if (b) TerminateProcess(b.get(), 0);
    // Ended by their process ids.
    std::string pids = reader.out + " " + host_busy.out;
    std::replace_if(pids.begin(), pids.end(), [](char ch) { return ch == '\n' || ch == '\r'; }, ' ');
    run_host("for p in " + pids + "; do kill $p 2>/dev/null; done");
    ASSERT_EQ(recorded, 0);

    const RecordedSound sound = recorded_sound_of(partial);
    ASSERT_EQ(sound.channels, 2);
    auto heard_bytes = read_file(heard_raw);
    ASSERT_TRUE(heard_bytes);
    std::vector<float> heard(heard_bytes->size() / 4);
    std::memcpy(heard.data(), heard_bytes->data(), heard.size() * 4);
    const std::vector<HeardBeep> reference = find_beeps(heard, 2, 48000, 0.1);
    const std::vector<HeardBeep> track = find_beeps(sound.values, 2, sound.rate, 0.1 * 32768);
    const double seconds = double(sound.values.size()) / 2 / sound.rate;
    const BeepComparison c = compare_beeps(track, seconds, reference);
    std::printf("%zu beeps in %.1f s of sound (the reader heard %zu); length within %.1f ms, spacing within %.1f ms, "
                "onsets %+.1f...%+.1f ms\n",
                c.heard, seconds, c.reference, c.worst_length * 1000, c.worst_spacing * 1000, c.earliest * 1000,
                c.latest * 1000);
    EXPECT_GE(c.heard, 30u);
    EXPECT_LE(c.worst_length, 0.002) << c.table;
    EXPECT_LE(c.worst_spacing, 0.010) << c.table;
    remove_tree(dir);
}
