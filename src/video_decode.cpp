/*
 * Opens video files through Media Foundation and delivers their frames as rows of four-byte
 * pixels, top row first and turned upright. open_video_reader sets up the decoder and records the
 * coded size, stride and rotation that read_video_frame later needs to copy each sample out and
 * rotate it. The filmstrip and preview functions build on this by seeking, reading a frame and
 * scaling it; they start Media Foundation before they open a reader. When a file cannot be opened
 * or decoded, a second path looks up its format to word the error. The conversions at the end swap
 * red and blue, copy rows and crop for images already in memory.
 */
#include "video_decode.h"

#include "clock.h"
#include "com.h"
#include "media_backend.h"
#include "mp4_fragments.h"
#include "mp4_orientation.h"
#include "pool.h"
#include "resample.h"
#include "text.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

namespace qc {
namespace {

constexpr std::uint64_t SCRUB_CACHE_BYTES = 0x6000000;  // 96 MiB for the whole cache
// 65,536 pixels, or 256 KiB of pixel data. Smaller jobs run on the calling thread in for_chunks.
constexpr std::size_t CHUNK_PIXELS = 1 << 16;

// Runs fn(first, last) over [0, count) in chunks on the pool.
template <class Fn>
void for_chunks(std::size_t count, std::size_t chunk, Fn&& fn) {
    if (count == 0) return;
    // Rounds up so that the remainder gets its own chunk: 150,000 pixels in chunks of 65,536 make
    // 3 chunks, the last with 18,928. The chunk size must not be 0.
    const std::size_t chunks = (count + chunk - 1) / chunk;
    if (chunks == 1) {
        fn(std::size_t{0}, count);
        return;
    }
    parallel_for(chunks, [&](std::size_t c) { fn(c * chunk, std::min(count, (c + 1) * chunk)); });
}

// Swaps the first and third byte, so it converts in either direction between the two channel
// orders. All four bytes are read before any is written, which lets source and destination be the
// same pixel.
inline void swap_pixel(const std::uint8_t* s, std::uint8_t* d) noexcept {
    std::uint8_t b0 = s[0], b1 = s[1], b2 = s[2], b3 = s[3];
    d[0] = b2;
    d[1] = b1;
    d[2] = b0;
    d[3] = b3;
}

// Asks the reader for 16-bit PCM at the file's own rate and channel count, so no resampling or
// mixing is requested. The video stream is not touched.
Status set_pcm_audio(IMFSourceReader* reader) {
    ComPtr<IMFMediaType> native;
    // A file without audio is opened as video only.
    if (FAILED(reader->GetNativeMediaType(DWORD(MF_SOURCE_READER_FIRST_AUDIO_STREAM), 0, native.put())) || !native)
        return {};
    UINT32 channels = 0, rate = 0;
    QC_HR(native->GetUINT32(MF_MT_AUDIO_NUM_CHANNELS, &channels), "read audio channels");
    QC_HR(native->GetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, &rate), "read audio sample rate");
    ComPtr<IMFMediaType> pcm;
    QC_HR(MFCreateMediaType(pcm.put()), "create audio decode type");
    // Bytes for one sample of all channels, two bytes each: stereo gives 4, and at 48,000 Hz a
    // byte rate of 192,000.
    const UINT32 block = channels * 2;
    QC_HR(pcm->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio), "set audio decode major type");
    QC_HR(pcm->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_PCM), "set audio decode subtype");
    QC_HR(pcm->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, rate), "set audio decode sample rate");
    QC_HR(pcm->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, channels), "set audio decode channels");
    QC_HR(pcm->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, 16), "set audio decode bits per sample");
    QC_HR(pcm->SetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, block), "set audio decode block alignment");
    QC_HR(pcm->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, block * rate), "set audio decode byte rate");
    QC_HR(reader->SetCurrentMediaType(DWORD(MF_SOURCE_READER_FIRST_AUDIO_STREAM), nullptr, pcm.get()),
          "set 16-bit PCM audio decode type");
    // Needed because open_video_reader has deselected all streams before it calls this.
    QC_HR(reader->SetStreamSelection(DWORD(MF_SOURCE_READER_FIRST_AUDIO_STREAM), TRUE), "select audio stream");
    // Reads back what the reader settled on and compares it with the request, since later code can
    // count on 2 bytes per channel only if the decoder really delivers that.
    ComPtr<IMFMediaType> current;
    QC_HR(reader->GetCurrentMediaType(DWORD(MF_SOURCE_READER_FIRST_AUDIO_STREAM), current.put()),
          "read audio decode type");
    UINT32 bits = 0, got_block = 0;
    if (FAILED(current->GetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, &bits)) ||
        FAILED(current->GetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, &got_block)) || bits != 16 || got_block != block)
        return fail("audio decoder did not provide 16-bit interleaved PCM");
    return {};
}

// Computes value * num / den in 128 bits, as the product may not fit in 64. A duration of
// 100,000,000 ticks with 3 of 8 gives 37,500,000. A divisor of 0 or less gives 0, and results out
// of range stop at the nearest limit.
std::int64_t saturating_scale(std::int64_t value, std::int64_t num, std::int64_t den) noexcept {
    if (den <= 0) return 0;
    __int128 r = static_cast<__int128>(value) * num / den;
    if (r > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
    if (r < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

// Picks one source pixel for each thumbnail pixel without blending. The frame must hold width *
// height pixels with no gaps between rows, as read_video_frame delivers them.
FrameImage nearest_thumbnail(const DecodedFrame& frame, std::uint32_t width, std::uint32_t height, std::uint32_t tw,
                             std::uint32_t th) {
    FrameImage out;
    out.width = tw;
    out.height = th;
    out.bytes.resize(std::size_t(tw) * th * 4);
    for (std::uint32_t y = 0; y < th; ++y) {
        // Multiplies before dividing, in 64 bits, so no precision is lost and nothing wraps: at
        // 1080 rows down to 60, row 1 reads source row 18. The result stays below height because y
        // is below th.
        const std::uint32_t sy = static_cast<std::uint32_t>(std::uint64_t(y) * height / th);
        for (std::uint32_t x = 0; x < tw; ++x) {
            const std::uint32_t sx = static_cast<std::uint32_t>(std::uint64_t(x) * width / tw);
            const std::uint8_t* s = frame.bytes.data() + (std::size_t(sy) * width + sx) * 4;
            std::uint8_t* d = out.bytes.data() + (std::size_t(y) * tw + x) * 4;
            d[0] = s[0];
            d[1] = s[1];
            d[2] = s[2];
            // The decoder's fourth byte is not alpha, so the thumbnail is made opaque here.
            d[3] = 255;
        }
    }
    return out;
}

// Converts a decoder frame to an image of `size` (triangle filter) as B, G, R, A bytes.
FrameImage scaled_frame(const DecodedFrame& frame, std::uint32_t width, std::uint32_t height, FrameSize size) {
    RgbaImage rgba = bgra_frame_to_rgba(frame.bytes, width, height);
    // A frame that already has the wanted size skips the filter and keeps its exact pixels.
    if (size.width != width || size.height != height) rgba = resize_image(rgba, size.width, size.height, ResampleFilter::Triangle);
    FrameImage out;
    out.width = rgba.width;
    out.height = rgba.height;
    out.bytes = rgba_to_bgra_cropped(rgba, rgba.width, rgba.height);
    return out;
}

// read_video_frame treats the end of the stream as a normal empty result. Callers that cannot go
// on without a frame use this to turn it into an error with their own text.
Result<DecodedFrame> read_required_frame(const VideoReader& v, std::string_view end_of_stream_text) {
    auto frame = QC_TRY(read_video_frame(v));
    if (!frame) return fail(std::string(end_of_stream_text));
    return std::move(*frame);
}

// H.264 with its profile as a person names it (profile_idc, as the stream and MF_MT_MPEG2_PROFILE give it).
std::string h264_format_name(std::uint32_t profile) {
    switch (profile) {
        case 66: return "H.264 Baseline";
        case 77: return "H.264 Main";
        case 88: return "H.264 Extended";
        case 100: return "H.264 High";
        case 110: return "H.264 High 10";
        case 122: return "H.264 High 4:2:2";
        case 244: return "H.264 High 4:4:4";
        // Also the answer for 0, which native_video_format passes when the profile cannot be read.
        default: return "H.264";
    }
}

// The video format a file holds, as a person names it ("H.264 High 4:4:4"), or none.
std::optional<std::string> native_video_format(IMFSourceReader* reader) {
    ComPtr<IMFMediaType> native;
    if (FAILED(reader->GetNativeMediaType(DWORD(MF_SOURCE_READER_FIRST_VIDEO_STREAM), 0, native.put())) || !native)
        return std::nullopt;
    GUID subtype{};
    if (FAILED(native->GetGUID(MF_MT_SUBTYPE, &subtype))) return std::nullopt;
    if (subtype == MFVideoFormat_H264) {
        // Stays 0 when the attribute is absent, and h264_format_name then gives the plain name
        // without a profile.
        UINT32 profile = 0;
        (void)native->GetUINT32(MF_MT_MPEG2_PROFILE, &profile);
        return h264_format_name(profile);
    }
    if (subtype == MFVideoFormat_HEVC) return "HEVC (H.265)";
    if (subtype == MFVideoFormat_VP90) return "VP9";
    if (subtype == MFVideoFormat_AV1) return "AV1";
    if (subtype == MFVideoFormat_MJPG) return "Motion JPEG";
    if (subtype == MFVideoFormat_MP4V) return "MPEG-4 Part 2";
    // Other subtypes carry their four-character code in the first field.
    std::string code;
    for (int i = 0; i < 4; ++i) {
        // The first character sits in the lowest byte: 0x30385056 gives V, P, 8, 0.
        const char c = static_cast<char>((subtype.Data1 >> (8 * i)) & 0xFF);
        // Bytes outside printable ASCII mean the field is no character code, so no name is given
        // instead of putting odd characters into a message.
        if (c < 0x20 || c > 0x7E) return std::nullopt;
        code += c;
    }
    return "'" + code + "'";
}

// The video format named in an MP4 or MOV file's index, for a reader that cannot open the file
// at all without a decoder for it: the first video sample description in the top-level "moov".
std::optional<std::string> mp4_video_format(const fs::path& path) {
    // Allows all kinds of sharing, so a file that another program still holds open can be looked
    // into as well.
    UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) return std::nullopt;
    auto read_at = [&](std::uint64_t at, void* out, DWORD size) {
        // The OVERLAPPED structure carries the 64-bit offset in two halves; the handle itself is
        // synchronous. A read that stops early at the end of the file counts as a failure.
        OVERLAPPED o{};
        o.Offset = DWORD(at);
        o.OffsetHigh = DWORD(at >> 32);
        DWORD got = 0;
        return ReadFile(file.get(), out, size, &got, &o) && got == size;
    };
    auto be32 = [](const std::uint8_t* p) {
        return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
    };
    // Caps the memory a damaged or unusual size field can ask for at 64 MiB.
    constexpr std::uint64_t MOOV_LIMIT = 64u << 20;
    std::uint64_t at = 0;
    // Walks the top-level boxes by their sizes without reading their contents, so a large media
    // box before the index costs one small read. The count keeps a file of endless tiny boxes from
    // holding this up.
    for (int boxes = 0; boxes < 1000; ++boxes) {
        std::uint8_t head[16];
        if (!read_at(at, head, 8)) return std::nullopt;
        std::uint64_t size = be32(head), header = 8;
        // A 32-bit size of 1 means that the real size follows the tag as 64 bits, which makes the
        // header 16 bytes long instead of 8.
        if (size == 1) {
            if (!read_at(at + 8, head + 8, 8)) return std::nullopt;
            size = std::uint64_t(be32(head + 8)) << 32 | be32(head + 12);
            header = 16;
        }
        // A size below its own header would leave the walk standing still or reading inside the
        // header. It also ends at a size of 0, which marks a box that runs to the end of the file.
        if (size < header) return std::nullopt;
        if (std::memcmp(head + 4, "moov", 4) != 0) {
            at += size;
            continue;
        }
        if (size - header > MOOV_LIMIT) return std::nullopt;
        std::vector<std::uint8_t> moov(std::size_t(size - header));
        if (!read_at(at + header, moov.data(), DWORD(moov.size()))) return std::nullopt;
        // Searches the bytes for a tag instead of descending through the nested boxes. The largest
        // size_t stands for not found.
        auto find = [&](const char* tag) {
            auto it = std::search(moov.begin(), moov.end(), tag, tag + 4);
            return it == moov.end() ? std::size_t(-1) : std::size_t(it - moov.begin());
        };
        // The bound makes sure that the profile byte, five after the start of the tag, still lies
        // inside the buffer.
        if (const std::size_t avcc = find("avcC"); avcc != std::size_t(-1) && avcc + 6 <= moov.size()) {
            return h264_format_name(moov[avcc + 5]);  // after the tag: version, then the profile
        }
        if (find("hvcC") != std::size_t(-1)) return "HEVC (H.265)";
        if (find("av1C") != std::size_t(-1)) return "AV1";
        if (find("vpcC") != std::size_t(-1)) return "VP9";
        return std::nullopt;
    }
    return std::nullopt;
}

// The format of the file's video: as its own index names it (a reader may present frames it has
// already decoded as the stream's native type), else as the reader gives it.
std::optional<std::string> file_video_format(const fs::path& path, IMFSourceReader* reader) {
    if (auto format = mp4_video_format(path)) return format;
    if (reader) return native_video_format(reader);
    // Without a reader from the caller, one is opened with no attributes, just to ask for the
    // stream's native type.
    ComPtr<IMFSourceReader> plain;
    if (SUCCEEDED(MFCreateSourceReaderFromURL(path.c_str(), nullptr, plain.put())) && plain)
        return native_video_format(plain.get());
    return std::nullopt;
}

// The words for a file whose video cannot be decoded: its format named when it can be read.
std::string no_decoder_words(const std::string& name, const std::optional<std::string>& format) {
    return format ? fill("{} holds {} video, which this computer has no decoder for", name, *format)
                  : fill("{} holds video in a format this computer has no decoder for", name);
}

// The words for a file the reader could not open, or none when the failure is not the file's
// content (a file missing, locked or denied, Media Foundation absent): those keep their own.
std::optional<std::string> unreadable_file_words(const fs::path& path, const Error& e) {
    // Replaces the words only for failures that say something about the file's content; for all
    // others it returns none, and open_video_reader passes the error on unchanged.
    if (e.source != ErrorSource::HResult) return std::nullopt;
    if ((e.code & 0xFFFF0000u) == 0x80070000u) return std::nullopt;  // a Win32 error of the file itself
    // The error_code form does not throw. A size that cannot be read means that the file itself is
    // the problem, so the original error stands.
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return std::nullopt;
    const std::string name = path_utf8(path.filename());
    if (size == 0) return fill("{} is empty: it holds no video", name);
    // The container opened, but its video has no decoder that gives frames here.
    if (e.code == 0xC00D36B4u /* MF_E_INVALIDMEDIATYPE */ || e.code == 0xC00D5212u /* MF_E_TOPO_CODEC_NOT_FOUND */) {
        // The open has failed, so there is no reader to pass, and the format comes from the file's
        // index or from a second attempt.
        return no_decoder_words(name, file_video_format(path, nullptr));
    }
    return fill("{} is not a video this program can read (it reads MP4 and MOV files)", name);
}

}  // namespace

void start_media_foundation() noexcept { start_media_foundation_for_process(); }

std::string frames_out_of_place_text(std::int64_t time) {
    // Rounds 100-nanosecond ticks to hundredths of a second; negative times count as 0. For
    // 12,345,678 ticks this is 123, and the digits are then split into 1.23 without going through
    // floating point.
    const std::int64_t hundredths = (std::max<std::int64_t>(time, 0) + 50'000) / 100'000;
    return fill("the source's frames are out of place near {}.{}{} s", hundredths / 100, hundredths / 10 % 10,
                hundredths % 10);
}

// The order of the steps matters: the decode type is set first, then streams are selected, and
// size and stride are read last from the type the reader settled on. Audio is set up only on
// request, and a file without sound still opens. The caller must keep using the coded size for raw
// samples and the other size for upright pictures.
Result<VideoReader> open_video_reader(const fs::path& path, ReaderStreams streams) {
    ComPtr<IMFAttributes> attributes;
    HRESULT hr = MFCreateAttributes(attributes.put(), 1);
    if (FAILED(hr) || !attributes) return fail_hr(FAILED(hr) ? hr : E_POINTER, "reader attributes");
    // Lets the reader convert the decoder's own pixel format to RGB32; without it the type
    // requested below may be refused.
    QC_HR(attributes->SetUINT32(MF_SOURCE_READER_ENABLE_ADVANCED_VIDEO_PROCESSING, TRUE),
          "enable reader video processing");
    VideoReader out;
    // The reader's own error stays innermost (the recovery tells a passing failure by it); the
    // words for the user go outside it.
    auto opened = open_media_source_reader(path, attributes.get());
    if (!opened) {
        if (auto words = unreadable_file_words(path, opened.error()))
            return fail(std::move(opened.error()).context(std::move(*words)));
        return fail(std::move(opened.error()));
    }
    out.reader = std::move(*opened);
    out.path = path;
    IMFSourceReader* reader = out.reader.get();

    // Only the major type and subtype are given. The reader fills in size, rate and stride from
    // the file, and they are read back further down.
    ComPtr<IMFMediaType> rgb;
    QC_HR(MFCreateMediaType(rgb.put()), "create video decode type");
    QC_HR(rgb->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video), "set video decode major type");
    QC_HR(rgb->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_RGB32), "set video decode subtype");
    if (HRESULT hr = reader->SetCurrentMediaType(DWORD(MF_SOURCE_READER_FIRST_VIDEO_STREAM), nullptr, rgb.get());
        FAILED(hr)) {
        Error e = hresult_error(hr, "set video decode type");
        const std::string name = path_utf8(path.filename());
        // A file without a video stream fails at this call too, so this code is told apart from a
        // missing decoder to give the right words.
        if (hr == static_cast<HRESULT>(0xC00D36B3u) /* MF_E_INVALIDSTREAMNUMBER */) return fail(std::move(e).context(fill("{} holds no video", name)));
        return fail(std::move(e).context(no_decoder_words(name, file_video_format(path, reader))));
    }
    // Only the streams that are read are selected: an unread selected stream would
    // pile its samples up inside the reader.
    (void)reader->SetStreamSelection(DWORD(MF_SOURCE_READER_ALL_STREAMS), FALSE);
    // Selects just the first video stream, the one read_video_frame reads from.
    QC_HR(reader->SetStreamSelection(DWORD(MF_SOURCE_READER_FIRST_VIDEO_STREAM), TRUE), "select video stream");
    if (streams == ReaderStreams::VideoAndAudio) QC_CHECK(set_pcm_audio(reader));

    ComPtr<IMFMediaType> current;
    QC_HR(reader->GetCurrentMediaType(DWORD(MF_SOURCE_READER_FIRST_VIDEO_STREAM), current.put()),
          "read video decode type");
    UINT32 w = 0, h = 0;
    QC_HR(MFGetAttributeSize(current.get(), MF_MT_FRAME_SIZE, &w, &h), "read video frame size");
    // The coded size describes the sample buffers, while width and height describe the picture
    // after turning. Mixing them up for a sideways file would read rows of the wrong length.
    out.coded_width = w;
    out.coded_height = h;
    // A phone held upright writes its picture on its side and a display matrix that turns it.
    out.rotation = video_rotation_from_file(path);
    // A quarter turn swaps the sides: a coded 1920x1080 with a rotation of 90 is shown as
    // 1080x1920.
    const bool sideways = out.rotation == 90 || out.rotation == 270;
    out.width = sideways ? h : w;
    out.height = sideways ? w : h;
    // The attribute is stored as an unsigned number but holds a signed one. A negative stride
    // means that the bottom row comes first, and the cast brings the sign back. Without the
    // attribute, packed rows from the top are assumed.
    UINT32 stride = 0;
    out.stride = SUCCEEDED(current->GetUINT32(MF_MT_DEFAULT_STRIDE, &stride)) ? static_cast<std::int32_t>(stride)
                                                                              : static_cast<std::int32_t>(w * 4);
    UINT32 num = 0, den = 0;
    // A file that names no frame rate counts as 30, the same value frame_rate_from_ratio gives for
    // a zero denominator.
    out.frame_rate = SUCCEEDED(MFGetAttributeRatio(current.get(), MF_MT_FRAME_RATE, &num, &den))
                         ? frame_rate_from_ratio(num, den)
                         : 30;
    return out;
}

namespace {

// Lets each frame read skip the mutex while no hook is set. The hook itself is guarded by
// READ_HOOK_MUTEX.
std::atomic<bool> HAS_READ_HOOK{false};
std::mutex READ_HOOK_MUTEX;
std::shared_ptr<const std::function<void()>> READ_HOOK;

void run_frame_read_hook() {
    if (!HAS_READ_HOOK.load(std::memory_order_relaxed)) return;
    // Copies the pointer under the lock and calls the hook after releasing it. The hook may
    // therefore take its time or replace itself without a deadlock, and the copy keeps it alive
    // while it runs.
    std::shared_ptr<const std::function<void()>> hook;
    {
        std::lock_guard lock(READ_HOOK_MUTEX);
        hook = READ_HOOK;
    }
    if (hook && *hook) (*hook)();
}

}  // namespace

void set_frame_read_hook_for_testing(std::function<void()> hook) {
    // An empty function becomes a null pointer, which removes the hook and clears the flag.
    auto shared = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
    std::lock_guard lock(READ_HOOK_MUTEX);
    HAS_READ_HOOK = shared != nullptr;
    READ_HOOK = std::move(shared);
}

// Returns the next frame in its coded orientation. The end of the stream is a success with no
// value, so callers must tell it apart from an error. The width, height and stride must be those
// of the reader's current video type, or copy_frame_rows may reject the sample.
Result<std::optional<DecodedFrame>> read_video_frame(IMFSourceReader* reader, std::uint32_t width, std::uint32_t height,
                                                     std::int32_t stride) {
    run_frame_read_hook();
    for (;;) {
        DWORD actual = 0, flags = 0;
        LONGLONG timestamp = 0;
        ComPtr<IMFSample> sample;
        HRESULT hr =
            reader->ReadSample(DWORD(MF_SOURCE_READER_FIRST_VIDEO_STREAM), 0, &actual, &flags, &timestamp, sample.put());
        if (FAILED(hr)) return fail_hr(hr, "read video frame");
        if (flags & MF_SOURCE_READERF_ENDOFSTREAM) return std::optional<DecodedFrame>{};
        if (!sample) continue;  // a gap or a stream event

        DecodedFrame frame;
        frame.timestamp = timestamp;
        LONGLONG duration = 0;
        // Takes the sample's duration only when it is known and positive; otherwise the field
        // keeps its default.
        if (SUCCEEDED(sample->GetSampleDuration(&duration)) && duration > 0) frame.duration = duration;
        frame.bytes.resize(std::size_t(width) * 4 * height);
        QC_CHECK(copy_frame_rows(sample.get(), width, height, stride, frame.bytes));
        return std::optional<DecodedFrame>(std::move(frame));
    }
}

Result<std::optional<DecodedFrame>> read_video_frame(const VideoReader& video) {
    auto frame = QC_TRY(read_video_frame(video.reader.get(), video.coded_width, video.coded_height, video.stride));
    // Upright files return here without a second buffer.
    if (!frame || video.rotation == 0) return frame;
    // Turning only moves pixels around, so the result has as many bytes as the coded frame. It
    // needs its own buffer because rotate_frame cannot work in place.
    std::vector<std::uint8_t> turned(frame->bytes.size());
    rotate_frame(frame->bytes, video.coded_width, video.coded_height, video.rotation, turned);
    frame->bytes = std::move(turned);
    return frame;
}

// Copies straight into the caller's memory when nothing has to be turned, and otherwise goes
// through a temporary buffer in coded orientation.
Status copy_frame_rows(IMFSample* sample, const VideoReader& video, std::span<std::uint8_t> out) {
    if (video.rotation == 0) return copy_frame_rows(sample, video.coded_width, video.coded_height, video.stride, out);
    std::vector<std::uint8_t> coded(std::size_t(video.coded_width) * video.coded_height * 4);
    QC_CHECK(copy_frame_rows(sample, video.coded_width, video.coded_height, video.stride, coded));
    // rotate_frame returns without a word when the output is too small, so the size is checked
    // here to report it.
    if (out.size() < coded.size()) return fail("decoded frame is smaller than its frame size");
    rotate_frame(coded, video.coded_width, video.coded_height, video.rotation, out);
    return {};
}

// Turns the picture clockwise by 90, 180 or 270 degrees; another value copies it as it is. The
// spans must not overlap, and if either is too small nothing is written. For a quarter turn the
// output is height pixels wide and width pixels high.
void rotate_frame(std::span<const std::uint8_t> in, std::uint32_t width, std::uint32_t height, std::uint32_t rotation,
                  std::span<std::uint8_t> out) {
    const std::size_t pixels = std::size_t(width) * height;
    if (in.size() < pixels * 4 || out.size() < pixels * 4) return;
    const bool sideways = rotation == 90 || rotation == 270;
    const std::uint32_t out_width = sideways ? height : width, out_height = sideways ? width : height;
    // Each output pixel (x, y) from the source pixel it shows.
    parallel_for(out_height, [&](std::size_t row) {
        const auto y = static_cast<std::uint32_t>(row);
        // Pixels move as whole 32-bit words, so the channel order does not matter.
        std::uint32_t* d = reinterpret_cast<std::uint32_t*>(out.data()) + std::size_t(y) * out_width;
        const std::uint32_t* s = reinterpret_cast<const std::uint32_t*>(in.data());
        for (std::uint32_t x = 0; x < out_width; ++x) {
            std::uint32_t sx = x, sy = y;
            // Example with a source 4 wide and 3 high: at 90 the output's top-left pixel comes
            // from (0, 2), the source's bottom-left, and at 270 from (3, 0), its top-right.
            switch (rotation) {
                case 90: sx = y, sy = height - 1 - x; break;
                case 180: sx = width - 1 - x, sy = height - 1 - y; break;
                case 270: sx = width - 1 - y, sy = x; break;
                default: break;
            }
            d[x] = s[std::size_t(sy) * width + sx];
        }
    });
}

// Writes packed rows, top row first, whatever padding or row order the decoder uses. A buffer too
// small for the promised size gives an error and leaves the output untouched.
Status copy_frame_rows(IMFSample* sample, std::uint32_t width, std::uint32_t height, std::int32_t stride,
                       std::span<std::uint8_t> out) {
    ComPtr<IMFMediaBuffer> buffer;
    // A sample may hold its data in several buffers; this gives one block that can be addressed by
    // row.
    QC_HR(sample->ConvertToContiguousBuffer(buffer.put()), "join frame buffers");
    BYTE* data = nullptr;
    DWORD length = 0;
    QC_HR(buffer->Lock(&data, nullptr, &length), "lock frame buffer");
    const std::size_t row = std::size_t(width) * 4;
    // Widened to 64 bits before the sign is dropped, since the lowest 32-bit value has no positive
    // counterpart.
    const std::size_t pitch = static_cast<std::size_t>(std::abs(static_cast<std::int64_t>(stride)));
    // The last row needs no padding after it. A width of 100 with a pitch of 512 and 3 rows needs
    // 2 * 512 + 400 = 1424 bytes, not 1536.
    const std::size_t needed = height ? pitch * (height - 1) + row : 0;
    // A decoder whose buffers do not hold the rows its type promises: never read past them.
    const bool short_buffer = needed > length || (height > 1 && pitch < row) || out.size() < row * height;
    // Skips the copy rather than returning at once, because the buffer is locked and has to be
    // unlocked first.
    if (!short_buffer) {
        parallel_for(height, [&](std::size_t i) {
            // With a negative stride the first row in memory is the bottom one, so output row 0 is
            // taken from row height - 1.
            const std::size_t src_row = stride >= 0 ? i : height - 1 - i;
            std::memcpy(out.data() + i * row, data + pitch * src_row, row);
        });
    }
    QC_HR(buffer->Unlock(), "unlock frame buffer");
    if (short_buffer) return fail("decoded frame is smaller than its frame size");
    return {};
}

// Gives the length in 100-nanosecond ticks as the media source reports it. The value can arrive as
// different integer types; an unexpected type, or an unsigned value too large for the signed
// result, gives 0.
Result<std::int64_t> video_duration(IMFSourceReader* reader) {
    PROPVARIANT value;
    PropVariantInit(&value);
    QC_HR(reader->GetPresentationAttribute(DWORD(MF_SOURCE_READER_MEDIASOURCE), MF_PD_DURATION, &value),
          "read video duration");
    std::int64_t duration = 0;
    switch (value.vt) {
        case VT_I8: duration = value.hVal.QuadPart; break;
        case VT_UI8:
            duration = value.uhVal.QuadPart <= std::uint64_t(std::numeric_limits<std::int64_t>::max())
                           ? static_cast<std::int64_t>(value.uhVal.QuadPart)
                           : 0;
            break;
        case VT_I4: duration = value.lVal; break;
        case VT_UI4: duration = value.ulVal; break;
        default: duration = 0; break;
    }
    PropVariantClear(&value);
    return duration;
}

Result<std::int64_t> video_duration(const VideoReader& video) {
    const std::int64_t reported = QC_TRY(video_duration(video.reader.get()));
    // A reader without a path has no file to check against, so its own figure stands.
    if (video.path.empty()) return reported;
    const auto tables = video_length_from_tables(video.path);
    // Without a usable length from the file's tables there is nothing to compare with.
    if (!tables || !*tables || **tables <= 0) return reported;
    // The reader's length is the movie's, rounded, and its sound may run on a little after
    // the last picture: that is no disagreement. Short of the pictures by more than a frame,
    // or past them by more than a second, it is not the file's.
    const std::int64_t length = **tables, frame = TICKS_PER_SECOND / std::max<std::uint32_t>(video.frame_rate, 1);
    // At 30 frames a second a frame is 333,333 ticks. If the tables say 100,000,000, a reported
    // 99,700,000 or 105,000,000 is kept, while 90,000,000 or 120,000,000 is replaced by the
    // tables' length.
    if (reported < length - frame || reported > length + TICKS_PER_SECOND) return length;
    return reported;
}

MediaStreams find_media_streams(IMFSourceReader* reader) {
    MediaStreams out;
    // Probes the first eight stream indexes. One that does not exist or has no readable type is
    // passed over, and the fields of the result keep their defaults if nothing is found.
    for (DWORD i = 0; i < 8; ++i) {
        ComPtr<IMFMediaType> type;
        GUID major{};
        if (FAILED(reader->GetNativeMediaType(i, 0, type.put())) || !type || FAILED(type->GetGUID(MF_MT_MAJOR_TYPE, &major)))
            continue;
        if (major == MFMediaType_Video) out.video_stream = i;
        else if (major == MFMediaType_Audio && !out.has_audio) {
            out.has_audio = true;
            out.audio_stream = i;
        }
    }
    return out;
}

// Negative positions seek to the start. A reader usually lands on a key frame at or before the
// position, so the next frame read can be earlier than asked for; its timestamp tells where it is.
Status seek_video(IMFSourceReader* reader, std::int64_t position) {
    PROPVARIANT at;
    PropVariantInit(&at);
    // With GUID_NULL as the time format the reader expects a 64-bit integer in 100-nanosecond
    // ticks.
    at.vt = VT_I8;
    at.hVal.QuadPart = std::max<std::int64_t>(position, 0);
    HRESULT hr = reader->SetCurrentPosition(GUID_NULL, at);
    PropVariantClear(&at);
    if (FAILED(hr)) return fail_hr(hr, "seek video");
    return {};
}

// Gives a whole rate from 1 to 120: 30000/1001 is 29.97 and becomes 30, 0/1 becomes 1 and 240/1
// becomes 120. A zero denominator gives 30.
std::uint32_t frame_rate_from_ratio(std::uint32_t numerator, std::uint32_t denominator) noexcept {
    if (denominator == 0) return 30;
    double fps = std::round(static_cast<double>(numerator) / denominator);
    if (fps < 1.0) return 1;
    if (fps >= 120.0) return 120;
    return static_cast<std::uint32_t>(fps);
}

std::uint32_t clip_frame_count(std::int64_t duration, std::uint32_t frame_rate) noexcept {
    // Adding half a second's worth of ticks before the division rounds to the nearest frame:
    // 20,200,000 ticks at 30 frames a second are 60.6 frames and give 61. The product is taken in
    // 128 bits so that long durations do not overflow.
    const __int128 frames = (static_cast<__int128>(std::max<std::int64_t>(duration, 0)) * frame_rate + 5'000'000) / 10'000'000;
    return static_cast<std::uint32_t>(std::min<__int128>(frames, 0xFFFFFFFFu));
}

// Keeps the source's proportions at the given height and takes as many thumbnails as cover the
// strip. A 1920x1080 source at height 60 gives a width of 106, and a strip of 1000 then needs 10
// of them.
ThumbPlan filmstrip_thumb_plan(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t strip_width,
                               std::uint32_t thumb_height) noexcept {
    const float w = static_cast<float>(thumb_height) * static_cast<float>(source_width) /
                    static_cast<float>(std::max<std::uint32_t>(source_height, 1));
    ThumbPlan plan;
    // The bound is the largest float below 2 to the 32nd; anything from there on is set to the
    // maximum instead of being cast. The lower limit of 2 also keeps the division below from
    // meeting a zero.
    plan.width = std::max<std::uint32_t>(w >= 4294967040.0f ? 0xFFFFFFFFu : static_cast<std::uint32_t>(w), 2);
    const float count = std::ceil(static_cast<float>(strip_width) / static_cast<float>(plan.width));
    // At least 3 and at most 24, so a very wide strip may be covered only partly and a narrow one
    // gets more than it can show.
    plan.count = static_cast<std::uint32_t>(std::clamp(count, 3.0f, 24.0f));
    return plan;
}

std::uint32_t scrub_cache_frame_count(std::int64_t duration) noexcept {
    // Two frames for each second, within limits: 5 seconds give 24, 20 seconds give 40 and a
    // minute gives 96. The lower limit also keeps n - 1 in decode_filmstrip above zero.
    const double seconds = std::max(static_cast<double>(std::max<std::int64_t>(duration, 1)) / 10'000'000.0, 1.0);
    return static_cast<std::uint32_t>(std::clamp(std::ceil(seconds * 2.0), 24.0, 96.0));
}

// Scales both sides by one factor and never enlarges: 1920x1080 in a box of 400x400 becomes
// 400x225, while 100x50 stays as it is. The sides option raises the box, not the result, so a very
// long picture can still end with a side of 1.
FrameSize fit_into_box(std::uint32_t width, std::uint32_t height, std::uint32_t box_width, std::uint32_t box_height,
                       BoxSides sides) noexcept {
    if (sides == BoxSides::AtLeastTwo) {
        box_width = std::max<std::uint32_t>(box_width, 2);
        box_height = std::max<std::uint32_t>(box_height, 2);
    }
    const double sw = static_cast<double>(box_width) / std::max<std::uint32_t>(width, 1);
    const double sh = static_cast<double>(box_height) / std::max<std::uint32_t>(height, 1);
    double s = sh < sw ? sh : sw;
    s = std::min(s, 1.0);
    auto side = [s](std::uint32_t v) {
        double r = std::round(static_cast<double>(v) * s);
        // Holds each side at 1 or more, so that a thin picture does not vanish when rounded.
        return static_cast<std::uint32_t>(std::clamp(r, 1.0, 4294967295.0));
    };
    return {side(width), side(height)};
}

// Fits the box first and then the memory budget shared by all cached frames.
FrameSize scrub_cache_frame_size(std::uint32_t width, std::uint32_t height, const ScrubCacheSpec& spec,
                                 std::uint32_t frame_count) noexcept {
    FrameSize size = fit_into_box(width, height, spec.box_width, spec.box_height, BoxSides::AtLeastTwo);
    // The cache's bytes divided among the frames, then by 4 bytes for a pixel. For 96 frames this
    // leaves 262,144 pixels each, so a size of 1024x1024 is halved to 512x512.
    const std::uint64_t budget = (SCRUB_CACHE_BYTES / std::max<std::uint32_t>(frame_count, 1)) / 4;
    const std::uint64_t pixels = std::uint64_t(size.width) * size.height;
    if (pixels > budget) {
        // The square root spreads the cut over both sides, which keeps the proportions. Rounding
        // down keeps the product within the budget unless the minimum of 2 steps in.
        const double f = std::sqrt(static_cast<double>(budget) / static_cast<double>(pixels));
        size.width = std::max<std::uint32_t>(static_cast<std::uint32_t>(std::floor(size.width * f)), 2);
        size.height = std::max<std::uint32_t>(static_cast<std::uint32_t>(std::floor(size.height * f)), 2);
    }
    return size;
}

// Makes two passes over one reader: first thumbnails for the strip, then, if enabled, the larger
// scrub cache. A failed seek or the end of the stream ends that pass and keeps the frames it has,
// so callers may get fewer than planned. A read error or a cancellation fails the whole call.
Result<FilmstripDecode> decode_filmstrip(const fs::path& path, std::uint32_t strip_width, std::uint32_t thumb_height,
                                         const ScrubCacheSpec& scrub, const CancelToken* cancel) {
    // A large frame can take a second to decode: a closing editor must not wait for all of them.
    auto stop = [cancel]() -> Status {
        // Asked before each frame, so a cancelled call still finishes the frame it is on. A null
        // token means that the call cannot be cancelled.
        if (cancel && cancel->cancelled()) return fail("filmstrip cancelled");
        return {};
    };
    start_media_foundation();
    VideoReader v = QC_TRY(open_video_reader(path, ReaderStreams::VideoOnly));
    FilmstripDecode out;
    out.duration = QC_TRY(video_duration(v));
    // A zero side would leave the scaling below without a picture to work on.
    if (v.width == 0 || v.height == 0) return fail("video has no frame size");

    const ThumbPlan plan = filmstrip_thumb_plan(v.width, v.height, strip_width, thumb_height);
    for (std::uint32_t k = 0; k < plan.count; ++k) {
        QC_CHECK(stop());
        // Each thumbnail shows the start of its share of the video: 10 thumbnails of a 10-second
        // file sit at 0, 1, up to 9 seconds, and none is asked for at the very end.
        if (!seek_video(v.reader.get(), saturating_scale(out.duration, k, plan.count))) break;
        auto frame = QC_TRY(read_video_frame(v));
        if (!frame) break;
        // A thumbnail height of 0 is raised to 1, since an image needs at least one row.
        out.filmstrip.push_back(nearest_thumbnail(*frame, v.width, v.height, plan.width, std::max<std::uint32_t>(thumb_height, 1)));
    }

    if (scrub.enabled) {
        const std::uint32_t n = scrub_cache_frame_count(out.duration);
        const FrameSize size = scrub_cache_frame_size(v.width, v.height, scrub, n);
        for (std::uint32_t i = 0; i < n; ++i) {
            QC_CHECK(stop());
            // Divides by n - 1 so that the frames span the whole video with the last one at its
            // end. If there is no picture left at that point, the read comes back empty and the
            // cache ends one frame short.
            const std::int64_t at = std::max<std::int64_t>(saturating_scale(out.duration, i, n - 1), 0);
            if (!seek_video(v.reader.get(), at)) break;
            auto frame = QC_TRY(read_video_frame(v));
            if (!frame) break;
            out.scrub_cache.push_back(scaled_frame(*frame, v.width, v.height, size));
        }
    }
    return out;
}

// Opens the file anew for each call, so it suits single pictures rather than playback. The picture
// keeps its proportions inside the box and is not enlarged.
Result<FrameImage> decode_frame_at(const fs::path& path, std::int64_t position, std::uint32_t box_width,
                                   std::uint32_t box_height) {
    start_media_foundation();
    VideoReader v = QC_TRY(open_video_reader(path, ReaderStreams::VideoOnly));
    QC_CHECK(with_context(seek_video(v.reader.get(), position), "seek preview frame"));
    // A position at or past the end may yield no frame, which is an error for the caller here and
    // not an empty picture.
    DecodedFrame frame = QC_TRY(read_required_frame(v, "video has no frame at the requested position"));
    return scaled_frame(frame, v.width, v.height,
                        fit_into_box(v.width, v.height, box_width, box_height, BoxSides::AsGiven));
}

// Reads without seeking, as a newly opened reader stands at the beginning. The duration is read on
// the same reader, which spares the caller a second open.
Result<FirstFrame> decode_first_frame(const fs::path& path, std::uint32_t box_width, std::uint32_t box_height) {
    start_media_foundation();
    VideoReader v = QC_TRY(open_video_reader(path, ReaderStreams::VideoOnly));
    FirstFrame out;
    out.duration = QC_TRY(video_duration(v));
    DecodedFrame frame = QC_TRY(read_required_frame(v, "the finished recording has no decodable video frames"));
    FrameImage image = scaled_frame(frame, v.width, v.height,
                                    fit_into_box(v.width, v.height, box_width, box_height, BoxSides::AsGiven));
    out.bytes = std::move(image.bytes);
    out.width = image.width;
    out.height = image.height;
    // The upright size before scaling, so the caller learns the video's real size along with the
    // reduced picture.
    out.source_width = v.width;
    out.source_height = v.height;
    return out;
}

// The fourth byte is passed through as alpha, so a frame whose last byte is unused must be made
// opaque beforehand if alpha matters. If the input is short, only the pixels it holds are
// converted.
RgbaImage bgra_frame_to_rgba(std::span<const std::uint8_t> frame, std::uint32_t width, std::uint32_t height) {
    RgbaImage out(width, height);
    const std::size_t pixels = std::min(frame.size() / 4, std::size_t(width) * height);
    for_chunks(pixels, CHUNK_PIXELS, [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) swap_pixel(frame.data() + i * 4, out.pixels.data() + i * 4);
    });
    return out;
}

// Keeps the top-left part when the image exceeds the given size; a smaller image is not padded.
// The result has packed rows, and an empty size gives an empty vector.
std::vector<std::uint8_t> rgba_to_bgra_cropped(const RgbaImage& image, std::uint32_t max_width, std::uint32_t max_height) {
    const std::uint32_t w = std::min(image.width, max_width);
    const std::uint32_t h = std::min(image.height, max_height);
    if (w == 0 || h == 0) return {};
    std::vector<std::uint8_t> out(std::size_t(w) * h * 4);
    parallel_for(h, [&](std::size_t y) {
        const std::uint8_t* s = image.row(static_cast<std::uint32_t>(y));
        std::uint8_t* d = out.data() + y * w * 4;
        for (std::uint32_t x = 0; x < w; ++x) swap_pixel(s + x * 4, d + x * 4);
    });
    return out;
}

FrameImage rgba_to_bgra_image(const RgbaImage& image) {
    FrameImage out;
    out.width = image.width;
    out.height = image.height;
    out.bytes.resize(image.pixels.size());
    // Runs on the calling thread. The condition looks at a whole pixel, so stray bytes at the end
    // are not read as one.
    for (std::size_t i = 0; i + 4 <= image.pixels.size(); i += 4) swap_pixel(image.pixels.data() + i, out.bytes.data() + i);
    return out;
}

// Refuses input with too few bytes, where bgra_frame_to_rgba would convert what is there. Extra
// bytes after the image are ignored.
Result<RgbaImage> bgra_bytes_to_rgba(std::span<const std::uint8_t> bytes, std::uint32_t width, std::uint32_t height) {
    const std::size_t needed = std::size_t(width) * height * 4;
    if (bytes.size() < needed) return fail("filmstrip frame has exact dimensions");
    RgbaImage out(width, height);
    for (std::size_t i = 0; i < needed; i += 4) swap_pixel(bytes.data() + i, out.pixels.data() + i);
    return out;
}

// Works in place and leaves green and the fourth byte alone. Calling it twice restores the frame.
void swap_frame_red_blue(std::span<std::uint8_t> frame) {
    for_chunks(frame.size() / 4, CHUNK_PIXELS, [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) std::swap(frame[i * 4], frame[i * 4 + 2]);
    });
}

void rgba_to_bgra_chunk(std::span<const std::uint8_t> source, std::size_t source_pixel_bytes, std::span<std::uint8_t> dest) {
    // A step below 4 would make neighbouring pixels overlap, and 0 would divide by zero in the
    // next line.
    source_pixel_bytes = std::max<std::size_t>(source_pixel_bytes, 4);
    // The last pixel needs just its 4 bytes, not a full step. With 20 source bytes and a step of 8
    // that makes 3 pixels, at offsets 0, 8 and 16. The destination's size limits the count as
    // well.
    const std::size_t pixels = std::min(dest.size() / 4, source.size() >= 4 ? (source.size() - 4) / source_pixel_bytes + 1 : 0);
    for_chunks(pixels, CHUNK_PIXELS, [&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) swap_pixel(source.data() + i * source_pixel_bytes, dest.data() + i * 4);
    });
}

void rgba_to_bgra_rows(std::span<const std::uint8_t> source, std::size_t source_stride, std::uint32_t width,
                       std::uint32_t rows, std::span<std::uint8_t> dest) {
    const std::size_t row = std::size_t(width) * 4;
    // An empty row would divide by zero below, and a stride shorter than a row would let rows
    // overlap; in both cases nothing is written.
    if (row == 0 || source_stride < row) return;
    // Converts as many rows as both sides can hold. The last source row may lack its padding: a
    // row of 8 bytes, a stride of 12 and a source of 32 bytes give 3 rows, at 0, 12 and 24.
    std::size_t n = std::min<std::size_t>({rows, dest.size() / row,
                                           source.size() >= row ? (source.size() - row) / source_stride + 1 : 0});
    parallel_for(n, [&](std::size_t y) {
        const std::uint8_t* s = source.data() + y * source_stride;
        std::uint8_t* d = dest.data() + y * row;
        for (std::uint32_t x = 0; x < width; ++x) swap_pixel(s + x * 4, d + x * 4);
    });
}

// Takes a rectangle out of a packed four-byte image without changing the channel order.
std::vector<std::uint8_t> copy_crop_rows(std::span<const std::uint8_t> image, std::uint32_t image_width, std::uint32_t left,
                                         std::uint32_t top, std::uint32_t width, std::uint32_t height) {
    const std::size_t row = std::size_t(width) * 4;
    const std::size_t stride = std::size_t(image_width) * 4;
    std::vector<std::uint8_t> out(row * height);
    // A rectangle that does not fit gives an image of the requested size filled with zeros, so the
    // caller can rely on the length of the result.
    if (std::uint64_t(left) + width > image_width || (std::size_t(top) + height) * stride > image.size()) return out;
    parallel_for(height, [&](std::size_t y) {
        std::memcpy(out.data() + y * row, image.data() + (top + y) * stride + std::size_t(left) * 4, row);
    });
    return out;
}

// Cuts an image of one size by a crop that was set on a reference of another size. The crop is
// first rounded to the reference's pixels and then mapped to the image, so a small copy shows the
// same section as the full-size one instead of rounding on its own.
RgbaImage crop_image_normalized(const RgbaImage& image, const CropRect& crop, std::uint32_t reference_width,
                                std::uint32_t reference_height) {
    // The whole frame is returned uncut, so odd sides are not rounded to even ones.
    if (crop == CropRect{0, 0, 1, 1}) return image;
    struct Span {
        std::uint32_t start, length;
    };
    // The crop in whole pixels of the reference side: even lengths of at least 2.
    auto reference_span = [](float pos, float len, std::uint32_t reference) -> Span {
        const std::uint32_t r = std::max<std::uint32_t>(reference, 1);
        // The clamp in the next line needs an upper bound of at least 2.
        if (reference < 2) return {0, r};
        float l = std::clamp(std::round(len * static_cast<float>(r)), 2.0f, static_cast<float>(r));
        std::uint32_t length = std::max<std::uint32_t>(static_cast<std::uint32_t>(l), 2) & ~1u;
        float p = std::clamp(std::round(pos * static_cast<float>(r)), 0.0f, static_cast<float>(r));
        std::uint32_t start = static_cast<std::uint32_t>(p);
        // Moves the start back so that the rounded length still ends inside the reference.
        start = std::min(start, r >= length ? r - length : 0);
        return {start, length};
    };
    // Scales a span from the reference to the image: start 480 and length 960 on a reference of
    // 1920 become 240 and 480 on an image 960 wide. The even length is not kept here, and small
    // images can end with a length of 1.
    auto map_span = [](Span s, std::uint32_t reference, std::uint32_t image_side) -> Span {
        const float r = static_cast<float>(std::max<std::uint32_t>(reference, 1));
        const std::uint32_t i = std::max<std::uint32_t>(image_side, 1);
        float l = std::round(static_cast<float>(s.length) * static_cast<float>(i) / r);
        // Holds the length between 1 and the image side, which also keeps the subtraction for the
        // start from wrapping.
        std::uint32_t length = std::clamp<std::uint32_t>(static_cast<std::uint32_t>(std::max(l, 0.0f)), 1, i);
        float p = std::round(static_cast<float>(s.start) * static_cast<float>(i) / r);
        std::uint32_t start = std::min(static_cast<std::uint32_t>(std::max(p, 0.0f)), i - length);
        // Fit the real image, whose side may be 0.
        start = std::min(start, image_side);
        // For an image side of 0 the steps above worked with 1; this brings the length back to 0,
        // so no pixel is read from an empty image.
        length = std::min(length, image_side - start);
        return {start, length};
    };
    const Span h = map_span(reference_span(crop.x, crop.w, reference_width), reference_width, image.width);
    const Span v = map_span(reference_span(crop.y, crop.h, reference_height), reference_height, image.height);
    RgbaImage out(h.length, v.length);
    for (std::uint32_t y = 0; y < v.length; ++y)
        std::memcpy(out.row(y), image.at(h.start, v.start + y), std::size_t(h.length) * 4);
    return out;
}

}  // namespace qc
