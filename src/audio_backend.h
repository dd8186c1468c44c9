// What a sound device gives the recording: its mix format and a started shared-mode
// capture polled for packets. WASAPI and the stand-in both implement AudioBackend;
// audio.cpp chooses between them.
#pragma once

#include "error.h"
#include "recording_shared.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qc {

enum class SampleKind : std::uint8_t { Float, Integer, Other };

struct MixFormat {
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
    std::uint16_t bits = 0;         // per sample, as stored
    std::uint16_t block_align = 0;  // bytes per frame
    SampleKind kind = SampleKind::Other;
    std::uint32_t channel_mask = 0;  // speakers as WAVEFORMATEXTENSIBLE names them; 0: the usual ones for the count
    friend bool operator==(const MixFormat&, const MixFormat&) = default;
};

// The shared-mode buffer asked of a device: it holds what the device takes while the
// capture thread waits for the processor on a busy machine.
inline constexpr std::uint32_t AUDIO_SHARED_BUFFER_MS = 2000;

// WASAPI's AUDCLNT_BUFFERFLAGS_* bits that matter here.
inline constexpr std::uint32_t AUDIO_PACKET_DISCONTINUITY = 0x1;
inline constexpr std::uint32_t AUDIO_PACKET_SILENT = 0x2;

// Where a packet lies in the device's stream, as far as the device says.
struct AudioStamp {
    std::optional<std::uint64_t> position;  // of its first frame, in frames since the stream began
    std::optional<std::int64_t> time;       // when its first frame was taken, on the program's clock (100 ns)
    friend bool operator==(const AudioStamp&, const AudioStamp&) = default;
};

struct AudioPacket {
    const std::uint8_t* data = nullptr;  // valid until release
    std::uint32_t frames = 0;
    std::uint32_t flags = 0;
    AudioStamp stamp;
};

// A started shared-mode capture, polled.
class AudioCapture {
public:
    virtual ~AudioCapture() = default;
    // Frames in the next packet; 0 when none is waiting.
    [[nodiscard]] virtual Result<std::uint32_t> next_packet_size() = 0;
    [[nodiscard]] virtual Result<AudioPacket> get_buffer() = 0;
    virtual void release_buffer(std::uint32_t frames) noexcept = 0;
    virtual void stop() noexcept = 0;
    // True once the flow's default device is another one than this (the user chose
    // other speakers or another microphone). A device without such a choice stays it.
    [[nodiscard]] virtual bool default_changed() noexcept { return false; }
};

struct OpenedAudio {
    std::unique_ptr<AudioCapture> capture;
    MixFormat format;
    std::string name;  // the device's name as the user knows it
};

class AudioBackend {
public:
    virtual ~AudioBackend() = default;
    // The default device's mix format for the source (the worker chooses the encoder's
    // format from it); fails when the device cannot be opened for capture.
    [[nodiscard]] virtual Result<MixFormat> probe(AudioSource source) = 0;
    // The device opened in shared mode (loopback for System) and started.
    [[nodiscard]] virtual Result<OpenedAudio> open(AudioSource source) = 0;
};

}  // namespace qc
