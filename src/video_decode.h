// Every read of an MP4 file: a Media Foundation source reader delivering RGB32 frames
// (and on request 16-bit PCM audio), with seeking, duration, stream scan, the
// filmstrip and scrub cache, single frames fitted into a box, the check of a finished
// recording, and the pixel jobs that move frames between the decoder's layout and the
// program's images.
#pragma once

#include "com.h"
#include "completion.h"
#include "error.h"
#include "files.h"
#include "image.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Declared only: the files that open or read a reader include <mfreadwrite.h>, and the
// many that use the plain parts below are spared the Media Foundation headers.
struct IMFSourceReader;
struct IMFSample;

namespace qc {

struct VideoReader {
    ComPtr<IMFSourceReader> reader;
    std::uint32_t width = 0, height = 0;  // as shown: the file's display matrix turned
    std::int32_t stride = 0;          // of a decoded row; negative: the decoder's rows run bottom-up
    // What the decoder gives (the sides before the turn), and the clockwise turn of 0, 90,
    // 180 or 270 degrees that the file's display matrix asks for.
    std::uint32_t coded_width = 0, coded_height = 0;
    std::uint32_t rotation = 0;
    std::uint32_t frame_rate = 30;    // whole frames per second, 1..120
    fs::path path;                    // the file it reads
};

// Decoder frame bytes: B, G, R, X per pixel, top-down, stride width * 4.
struct DecodedFrame {
    std::vector<std::uint8_t> bytes;
    std::int64_t timestamp = 0;  // 100 ns, as the reader reported it
    std::int64_t duration = 0;   // 100 ns; 0 when the sample does not say
};

// A picture ready for GDI: B, G, R, A, top-down, stride width * 4.
struct FrameImage {
    std::vector<std::uint8_t> bytes;
    std::uint32_t width = 0, height = 0;
};

struct MediaStreams {
    std::uint32_t video_stream = 0;  // 0 also when no video stream was seen
    bool has_audio = false;
    std::uint32_t audio_stream = 0;  // meaningful only with has_audio
};

struct ScrubCacheSpec {
    bool enabled = false;
    std::uint32_t box_width = 0, box_height = 0;
};

struct FilmstripDecode {
    std::vector<FrameImage> filmstrip;
    std::vector<FrameImage> scrub_cache;
    std::int64_t duration = 0;
};

struct FirstFrame {
    std::vector<std::uint8_t> bytes;  // B, G, R, A
    std::uint32_t width = 0, height = 0;
    std::int64_t duration = 0;
    std::uint32_t source_width = 0, source_height = 0;
};

struct CropRect {
    float x = 0, y = 0, w = 1, h = 1;  // fractions of the full source frame
    friend bool operator==(const CropRect&, const CropRect&) = default;
};

// Starts Media Foundation for this thread (version 0x20070, full); a failure is left
// for the next Media Foundation call to report.
void start_media_foundation() noexcept;

// Which streams a reader decodes: the first video stream as RGB32, and with
// VideoAndAudio also the first audio stream as 16-bit PCM (a file without one opens
// as video only).
enum class ReaderStreams : std::uint8_t { VideoOnly, VideoAndAudio };
[[nodiscard]] Result<VideoReader> open_video_reader(const fs::path& path, ReaderStreams streams);
// A frame, none at the end of the stream, or the reader's error; width and height are
// the decoder's (a file that asks for a turn is read through the overload below).
[[nodiscard]] Result<std::optional<DecodedFrame>> read_video_frame(IMFSourceReader* reader, std::uint32_t width,
                                                                   std::uint32_t height, std::int32_t stride);
// A frame as shown (turned as the file asks), video.width x video.height.
[[nodiscard]] Result<std::optional<DecodedFrame>> read_video_frame(const VideoReader& video);
// Test seam: called by read_video_frame before every read, on the reading thread (an
// empty function removes it).
void set_frame_read_hook_for_testing(std::function<void()> hook);
// The frame rows of a decoded sample, top-down and without padding, into `out`
// (width x height x 4 bytes); an error when the sample holds fewer rows.
[[nodiscard]] Status copy_frame_rows(IMFSample* sample, std::uint32_t width, std::uint32_t height, std::int32_t stride,
                                     std::span<std::uint8_t> out);
// The same, turned as the file asks: video.width x video.height x 4 bytes into `out`.
[[nodiscard]] Status copy_frame_rows(IMFSample* sample, const VideoReader& video, std::span<std::uint8_t> out);
// Turns a 4-byte-per-pixel picture of width x height clockwise by 0, 90, 180 or 270
// degrees into `out` (its sides swapped for 90 and 270).
void rotate_frame(std::span<const std::uint8_t> in, std::uint32_t width, std::uint32_t height, std::uint32_t rotation,
                  std::span<std::uint8_t> out);
[[nodiscard]] Result<std::int64_t> video_duration(IMFSourceReader* reader);
// How long the video lasts: the reader's, unless the file's sample tables (an MP4's) show
// it wrong, short of the pictures by more than a frame or past them by more than a second (a
// reader's duration of a fragmented file can be far off: it may take a head that a writer
// never finished); then the tables'.
[[nodiscard]] Result<std::int64_t> video_duration(const VideoReader& video);
[[nodiscard]] MediaStreams find_media_streams(IMFSourceReader* reader);
// Seeks to max(position, 0); the next frame may lie before it (key frames).
[[nodiscard]] Status seek_video(IMFSourceReader* reader, std::int64_t position);

// Which frames a time picks. Reported frame times stray from the frame grid by a little
// (time bases rounded to 100 ns, periods truncated): a time this close to where a frame
// starts counts as that start, so a trim at a frame boundary keeps the same frames
// whichever way the reader rounded.
inline constexpr std::int64_t FRAME_TIME_TOLERANCE = 10'000;  // 1 ms
// Whether the frame [ts, ts + duration) has ended by `t`: the frame on screen at t is
// the first one that has not.
[[nodiscard]] constexpr bool frame_ended_by(std::int64_t ts, std::int64_t duration, std::int64_t t) noexcept {
    return ts + duration - FRAME_TIME_TOLERANCE <= t;
}
// "the source's frames are out of place near 1.10 s": where the reader gives two frames one
// time (or a later frame an earlier one), in the export's failure and the editor's line.
[[nodiscard]] std::string frames_out_of_place_text(std::int64_t time);
// The instant whose frame is the last one of a range that ends at `end`: the frame that
// runs up to the end (a frame that starts at the end is not in the range).
[[nodiscard]] constexpr std::int64_t last_frame_instant(std::int64_t end) noexcept {
    return end - 2 * FRAME_TIME_TOLERANCE - 1;
}
// Whether a range [start, end) keeps the frame: every frame from the one on screen at
// `start` to the one on screen at last_frame_instant(end).
[[nodiscard]] constexpr bool range_keeps_frame(std::int64_t ts, std::int64_t duration, std::int64_t start,
                                               std::int64_t end) noexcept {
    return !frame_ended_by(ts, duration, start) && ts + FRAME_TIME_TOLERANCE < end;
}

// The frames a clip of this duration holds at its frame rate (rounded to whole frames).
[[nodiscard]] std::uint32_t clip_frame_count(std::int64_t duration, std::uint32_t frame_rate) noexcept;

// Stops between frames with "filmstrip cancelled" once `cancel` (when given) is set.
[[nodiscard]] Result<FilmstripDecode> decode_filmstrip(const fs::path& path, std::uint32_t strip_width,
                                                       std::uint32_t thumb_height, const ScrubCacheSpec& scrub,
                                                       const CancelToken* cancel = nullptr);
[[nodiscard]] Result<FrameImage> decode_frame_at(const fs::path& path, std::int64_t position, std::uint32_t box_width,
                                                 std::uint32_t box_height);
[[nodiscard]] Result<FirstFrame> decode_first_frame(const fs::path& path, std::uint32_t box_width,
                                                    std::uint32_t box_height);

// The plans behind the filmstrip and the scrub cache, as plain numbers.
[[nodiscard]] std::uint32_t frame_rate_from_ratio(std::uint32_t numerator, std::uint32_t denominator) noexcept;
struct ThumbPlan {
    std::uint32_t width = 0, count = 0;
};
[[nodiscard]] ThumbPlan filmstrip_thumb_plan(std::uint32_t source_width, std::uint32_t source_height,
                                             std::uint32_t strip_width, std::uint32_t thumb_height) noexcept;
[[nodiscard]] std::uint32_t scrub_cache_frame_count(std::int64_t duration) noexcept;
struct FrameSize {
    std::uint32_t width = 0, height = 0;
    friend bool operator==(const FrameSize&, const FrameSize&) = default;
};
// Whether box sides below 2 are taken as they are or raised to 2 first.
enum class BoxSides : std::uint8_t { AsGiven, AtLeastTwo };
// The size that fits a source into a box (never enlarged).
[[nodiscard]] FrameSize fit_into_box(std::uint32_t width, std::uint32_t height, std::uint32_t box_width,
                                     std::uint32_t box_height, BoxSides sides) noexcept;
// The scrub-cache frame size: fitted into the box, then shrunk to the cache's byte budget.
[[nodiscard]] FrameSize scrub_cache_frame_size(std::uint32_t width, std::uint32_t height, const ScrubCacheSpec& spec,
                                               std::uint32_t frame_count) noexcept;

// Pixel jobs: each exchanges bytes 0 and 2 of every pixel and keeps bytes 1 and 3.
[[nodiscard]] RgbaImage bgra_frame_to_rgba(std::span<const std::uint8_t> frame, std::uint32_t width, std::uint32_t height);
[[nodiscard]] std::vector<std::uint8_t> rgba_to_bgra_cropped(const RgbaImage& image, std::uint32_t max_width,
                                                             std::uint32_t max_height);
[[nodiscard]] FrameImage rgba_to_bgra_image(const RgbaImage& image);
[[nodiscard]] Result<RgbaImage> bgra_bytes_to_rgba(std::span<const std::uint8_t> bytes, std::uint32_t width,
                                                   std::uint32_t height);
void swap_frame_red_blue(std::span<std::uint8_t> frame);
// Destination pixels of 4 bytes from source pixels of `source_pixel_bytes` (at least 4).
void rgba_to_bgra_chunk(std::span<const std::uint8_t> source, std::size_t source_pixel_bytes, std::span<std::uint8_t> dest);
// Row by row: `rows` rows of `width` pixels, each source row `source_stride` bytes apart.
void rgba_to_bgra_rows(std::span<const std::uint8_t> source, std::size_t source_stride, std::uint32_t width,
                       std::uint32_t rows, std::span<std::uint8_t> dest);
// The sub-rectangle (left, top, width, height) of a 4-byte-per-pixel image, tightly packed.
[[nodiscard]] std::vector<std::uint8_t> copy_crop_rows(std::span<const std::uint8_t> image, std::uint32_t image_width,
                                                       std::uint32_t left, std::uint32_t top, std::uint32_t width,
                                                       std::uint32_t height);

// The crop in whole pixels of the reference size, mapped onto `image` (which may be a scaled copy).
[[nodiscard]] RgbaImage crop_image_normalized(const RgbaImage& image, const CropRect& crop, std::uint32_t reference_width,
                                              std::uint32_t reference_height);

}  // namespace qc
