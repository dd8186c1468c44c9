// The one MP4 writer of the program: a Media Foundation sink writer with an H.264
// video stream and an optional AAC audio stream, fed with 32-bit RGB frames and
// 16-bit PCM. Callers stamp every sample and finalise the file themselves.
#pragma once

#include "com.h"
#include "error.h"
#include "files.h"

#include <mfapi.h>
#include <mfidl.h>
#include <mfreadwrite.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qc {

struct AudioStreamFormat {
    std::uint32_t sample_rate = 48000;  // per channel
    std::uint16_t channels = 2;
};

// Frame memory that samples' buffers give back once the sink writer has let go of them.
class FrameShelf;

struct Mp4SinkWriter {
    ComPtr<IMFSinkWriter> writer;  // released without Finalize, the file is unplayable
    std::uint32_t video_stream = 0;
    std::optional<std::uint32_t> audio_stream;  // present exactly when audio was asked for
    // Values of a sample frame that a batch ended inside; they lead the next batch.
    std::vector<float> audio_carry;
    std::shared_ptr<FrameShelf> frames;  // made by the first frame written through the writer
    // A recording's partial (fragmented): once the writer has put its head (ftyp and moov)
    // into the file, the frames written through the writer copy it beside the file
    // (keep_head_copy), so a partial whose head a crash damaged keeps its fragments.
    // Empty: no copy.
    fs::path head_copy_of;
    bool head_copied = false;
    std::uint32_t head_copy_tries = 0;
};

// Only 60 selects 60 frames per second; every other value gives 30.
[[nodiscard]] constexpr std::uint32_t sink_frame_rate(std::uint32_t fps) noexcept { return fps == 60 ? 60 : 30; }
// Bits per second for a bitrate size at frame rate `fps` (normalised as above).
[[nodiscard]] std::uint32_t sink_bitrate(std::uint32_t bitrate_width, std::uint32_t bitrate_height, std::uint32_t fps) noexcept;
// The context of a refused video input type: the encoder's limit, or no encoder at all.
[[nodiscard]] std::string sink_input_type_error(std::uint32_t width, std::uint32_t height);

// How the file is laid out. Indexed: the index is written at the end, so only a
// finished file plays (an export: a cut-off one is never mistaken for a result).
// Fragmented: the index comes first and the samples follow in self-describing
// fragments, so a file cut off at any moment plays up to its last whole fragment (a
// recording: a crash keeps what was recorded).
enum class Mp4Layout { Indexed, Fragmented };

// Opens `path` (".mp4" selects the container) and begins writing. The caller's thread
// has started Media Foundation. A failed creation leaves the file (if any) to the caller.
[[nodiscard]] Result<Mp4SinkWriter> create_sink_writer(const fs::path& path, std::uint32_t width, std::uint32_t height,
                                                       std::uint32_t bitrate_width, std::uint32_t bitrate_height,
                                                       std::uint32_t fps, std::optional<AudioStreamFormat> audio,
                                                       Mp4Layout layout = Mp4Layout::Indexed);

// One frame of width * height B, G, R, X pixels (rows top-down) as one sample.
// Failures are the system error alone.
[[nodiscard]] Status write_video_frame(IMFSinkWriter* writer, std::uint32_t stream, std::span<const std::uint8_t> frame,
                                       std::int64_t time, std::int64_t duration);

// The same through the writer's own frame memory: a frame's buffer is reused once the
// sink writer has released the sample it went in (never while it may still read it),
// so frames are not copied into fresh memory each time.
[[nodiscard]] Status write_video_frame(Mp4SinkWriter& writer, std::span<const std::uint8_t> frame, std::int64_t time,
                                       std::int64_t duration);
// How many frame buffers the writer's frames have needed so far (its shelf's size).
[[nodiscard]] std::size_t frame_buffers_made(const Mp4SinkWriter& writer) noexcept;

// Bytes already in the stream's input format (16-bit PCM for audio) as one sample.
// Failures are the system error alone.
[[nodiscard]] Status write_stream_bytes(IMFSinkWriter* writer, std::uint32_t stream, std::span<const std::uint8_t> bytes,
                                        std::int64_t time, std::int64_t duration);

// Clamped to -1..1, times 32767, truncated; not-a-number gives 0.
[[nodiscard]] std::int16_t pcm16_from_float(float v) noexcept;

// Writes the whole sample frames of the interleaved batch (with the values a previous
// batch ended inside) as one 16-bit PCM sample at `time` on the writer's audio stream;
// the values of a partial frame wait for the next batch. Returns the written
// duration, which the caller adds to its audio clock: 0 when no whole frame was there
// (nothing is written then). Failures are the system error alone.
[[nodiscard]] Result<std::int64_t> write_audio_samples(Mp4SinkWriter& writer, std::span<const float> samples,
                                                       std::uint32_t sample_rate, std::uint16_t channels,
                                                       std::int64_t time);

}  // namespace qc
