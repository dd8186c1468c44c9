/*
 * Builds a Media Foundation sink writer and turns raw frames and float audio into timed samples
 * for it. create_sink_writer makes up to two attempts, each of which opens the sink, describes the
 * output and input of every stream and then begins writing. A frame written through an
 * Mp4SinkWriter goes into a block taken from its FrameShelf; a ShelfBuffer carries the block
 * through the encoder and returns it on its last release. The other write paths copy into a new
 * system buffer for each sample. Between calls the Mp4SinkWriter keeps the shelf, the audio values
 * of an unfinished sample frame and the progress of the head copy.
 */
#include "mp4_writer.h"

#include "com.h"
#include "media_backend.h"
#include "mp4_fragments.h"

#include <codecapi.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace qc {
namespace {

// Only chooses the wording in sink_input_type_error; no size is refused here because of it.
constexpr std::uint64_t MOST_ENCODABLE_PIXELS = 9'400'000;

// Whether the writer may use a hardware encoder.
enum class Encoders : std::uint8_t { HardwareAllowed, SoftwareOnly };

// The steps are chained through `hr`, so the first failure skips the rest and is returned bare;
// the caller adds the context.
HRESULT open_sink(const fs::path& path, Mp4Layout layout, Encoders encoders, IMFSinkWriter** out) {
    ComPtr<IMFAttributes> attributes;
    // Room for the two attributes that may follow; either can be absent.
    HRESULT hr = MFCreateAttributes(attributes.put(), 2);
    if (SUCCEEDED(hr) && layout == Mp4Layout::Fragmented)
        hr = attributes->SetGUID(MF_TRANSCODE_CONTAINERTYPE, MFTranscodeContainerType_FMPEG4);
    // The hardware encoder (and its colour conversion) keeps the capture loop free.
    if (SUCCEEDED(hr) && encoders == Encoders::HardwareAllowed)
        hr = attributes->SetUINT32(MF_READWRITE_ENABLE_HARDWARE_TRANSFORMS, TRUE);
    if (FAILED(hr)) return hr;
    // A recording's partial can be read while it is written: its head is copied beside it.
    return open_mp4_sink_writer(path, attributes.get(), out, layout == Mp4Layout::Fragmented);
}

// A key frame every `frames` frames, through the encoder's own settings (the media type's
// key-frame spacing is not one the H.264 encoder documents). An encoder without them
// keeps its default spacing.
void set_key_frame_spacing(IMFSinkWriter* writer, std::uint32_t stream, std::uint32_t frames) {
    // The encoder is reached through the sink writer, which is why this is called after the input
    // type has been set. Every failure is ignored: the spacing is a wish, and the file is valid
    // without it.
    ComPtr<ICodecAPI> codec;
    if (FAILED(writer->GetServiceForStream(stream, GUID_NULL, __uuidof(ICodecAPI), reinterpret_cast<void**>(codec.put()))) ||
        !codec)
        return;
    // The value is a plain integer held inside the VARIANT, so nothing has to be cleared
    // afterwards.
    VARIANT gop;
    VariantInit(&gop);
    gop.vt = VT_UI4;
    gop.ulVal = frames;
    (void)codec->SetValue(&CODECAPI_AVEncMPVGOPSize, &gop);
}

// The result owns the type's only reference; a stream that is given the type takes what it needs
// from it.
Result<ComPtr<IMFMediaType>> new_media_type() {
    ComPtr<IMFMediaType> t;
    HRESULT hr = MFCreateMediaType(t.put());
    if (FAILED(hr)) return fail_hr(hr, "create media type");
    return t;
}

// Frame size, rate, progressive scan and square pixels: shared by both video types.
Status set_video_geometry(IMFMediaType* t, std::uint32_t width, std::uint32_t height, std::uint32_t rate) {
    // Input and output are both described through here, so they cannot disagree on size or rate.
    // Media Foundation takes the rate as a fraction: 30 means 30/1.
    QC_HR(MFSetAttributeSize(t, MF_MT_FRAME_SIZE, width, height), "set frame size");
    QC_HR(MFSetAttributeRatio(t, MF_MT_FRAME_RATE, rate, 1), "set frame rate");
    QC_HR(t->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive), "set progressive scan");
    QC_HR(MFSetAttributeRatio(t, MF_MT_PIXEL_ASPECT_RATIO, 1, 1), "set square pixels");
    return {};
}

// Serves the PCM input and the AAC output alike, which keeps sample rate and channel count equal
// on both sides. The 16 bits match what pcm16_from_float produces.
Status set_audio_format(IMFMediaType* t, const GUID& subtype, const AudioStreamFormat& a) {
    QC_HR(t->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio), "set audio major type");
    QC_HR(t->SetGUID(MF_MT_SUBTYPE, subtype), "set audio subtype");
    QC_HR(t->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, a.sample_rate), "set audio sample rate");
    QC_HR(t->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, a.channels), "set audio channels");
    QC_HR(t->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, 16), "set audio bits per sample");
    return {};
}

// Copies the bytes, so the caller's memory is free again on return. Lengths are DWORDs in Media
// Foundation, hence the limit, checked before the narrowing casts below.
Result<ComPtr<IMFMediaBuffer>> filled_buffer(const void* bytes, std::size_t length) {
    if (length > 0xFFFFFFFFu) return fail_hr(E_INVALIDARG, "fit sample in one buffer");
    ComPtr<IMFMediaBuffer> buffer;
    QC_HR(MFCreateMemoryBuffer(static_cast<DWORD>(length), buffer.put()), "create sample buffer");
    BYTE* data = nullptr;
    QC_HR(buffer->Lock(&data, nullptr, nullptr), "lock sample buffer");
    // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (length) std::memcpy(data, bytes, length);
    QC_HR(buffer->Unlock(), "unlock sample buffer");
    // A new buffer reports a current length of 0; without this the sample would count as empty
    // whatever was copied in.
    QC_HR(buffer->SetCurrentLength(static_cast<DWORD>(length)), "set sample buffer length");
    return buffer;
}

// Time and duration are in units of 100 nanoseconds. The sample holds its own reference to the
// buffer, so the caller may drop its reference while the encoder still reads.
Status write_sample(IMFSinkWriter* writer, std::uint32_t stream, IMFMediaBuffer* buffer, std::int64_t time,
                    std::int64_t duration) {
    ComPtr<IMFSample> sample;
    QC_HR(MFCreateSample(sample.put()), "create sample");
    QC_HR(sample->AddBuffer(buffer), "add buffer to sample");
    QC_HR(sample->SetSampleTime(time), "set sample time");
    QC_HR(sample->SetSampleDuration(duration), "set sample duration");
    QC_HR(writer->WriteSample(stream, sample.get()), "write sample");
    return {};
}

Status write_buffer(IMFSinkWriter* writer, std::uint32_t stream, const void* bytes, std::size_t length,
                    std::int64_t time, std::int64_t duration) {
    ComPtr<IMFMediaBuffer> buffer = QC_TRY(filled_buffer(bytes, length));
    return write_sample(writer, stream, buffer.get(), time, duration);
}

}  // namespace

// Shared by the thread that writes frames and by whichever threads release buffers, so `free_` is
// touched only under the mutex. Each ShelfBuffer holds the shelf through a shared_ptr, so blocks
// still inside the encoder can come back after the Mp4SinkWriter is gone.
class FrameShelf {
public:
    // Memory of at least `bytes`: a kept block when one is free, else a new one.
    std::vector<std::uint8_t> take(std::size_t bytes) {
        {
            std::lock_guard lock(mutex_);
            // Only a block of exactly this size is reused. Its old contents are still in it, so
            // the caller has to overwrite all of it.
            for (auto it = free_.begin(); it != free_.end(); ++it)
                if (it->size() == bytes) {
                    std::vector<std::uint8_t> block = std::move(*it);
                    free_.erase(it);
                    return block;
                }
        }
        // Counted and allocated outside the lock, so a thread returning a block does not wait for
        // a large allocation.
        ++made_;
        return std::vector<std::uint8_t>(bytes);
    }
    // A block back from a released buffer; a few are kept (as many as are in use at
    // once, at most kKept), the others freed.
    void give_back(std::vector<std::uint8_t> block) {
        // With eight blocks already kept, the returned one is freed when the parameter goes out of
        // scope.
        std::lock_guard lock(mutex_);
        if (free_.size() < kKept) free_.push_back(std::move(block));
    }
    // Reads the atomic without the mutex; the number counts allocations and does not fall when a
    // block is freed.
    [[nodiscard]] std::size_t made() const noexcept { return made_.load(); }

private:
    static constexpr std::size_t kKept = 8;
    std::mutex mutex_;
    std::vector<std::vector<std::uint8_t>> free_;
    std::atomic<std::size_t> made_{0};
};

namespace {

// A media buffer over a block of the shelf; its last release hands the block back
// (on whichever thread the sink writer releases it).
class ShelfBuffer final : public IMFMediaBuffer {
public:
    // Takes the block over by move, so the frame's bytes are not copied a second time.
    ShelfBuffer(std::shared_ptr<FrameShelf> shelf, std::vector<std::uint8_t> block)
        : shelf_(std::move(shelf)), block_(std::move(block)) {}

    // Answers for two interfaces only, and counts a reference for each pointer it hands out, as
    // COM requires.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        if (riid == IID_IUnknown || riid == __uuidof(IMFMediaBuffer)) {
            *out = static_cast<IMFMediaBuffer*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    // The block moves to the shelf before the object is deleted, since `shelf_` is a member. The
    // count is kept in a local because `refs_` no longer exists after the delete.
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG n = --refs_;
        if (n == 0) {
            shelf_->give_back(std::move(block_));
            delete this;
        }
        return n;
    }
    // Hands out the vector's own memory. The block is not resized while the buffer lives, so the
    // pointer stays valid and Unlock has nothing to undo.
    HRESULT STDMETHODCALLTYPE Lock(BYTE** data, DWORD* max_length, DWORD* current_length) override {
        if (!data) return E_POINTER;
        *data = block_.data();
        if (max_length) *max_length = static_cast<DWORD>(block_.size());
        if (current_length) *current_length = length_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Unlock() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetCurrentLength(DWORD* length) override {
        if (!length) return E_POINTER;
        *length = length_;
        return S_OK;
    }
    // The length may not pass the block's size, or a reader would run beyond its memory.
    HRESULT STDMETHODCALLTYPE SetCurrentLength(DWORD length) override {
        if (length > block_.size()) return E_INVALIDARG;
        length_ = length;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetMaxLength(DWORD* length) override {
        if (!length) return E_POINTER;
        *length = static_cast<DWORD>(block_.size());
        return S_OK;
    }

private:
    // Private, so that the object can end only through Release and its block is always offered
    // back.
    ~ShelfBuffer() = default;
    std::shared_ptr<FrameShelf> shelf_;
    std::vector<std::uint8_t> block_;
    // Zero until SetCurrentLength is called, so a filled buffer needs that call before it goes
    // into a sample.
    DWORD length_ = 0;
    // Starts at one: the creator already owns a reference and must not add another.
    std::atomic<ULONG> refs_{1};
};

}  // namespace

std::uint32_t sink_bitrate(std::uint32_t bitrate_width, std::uint32_t bitrate_height, std::uint32_t fps) noexcept {
    std::uint32_t pixels = bitrate_width * bitrate_height;  // wraps like the u32 product it is
    float x = (static_cast<float>(sink_frame_rate(fps)) * static_cast<float>(pixels)) * 0.12f;
    std::uint32_t bits;
    // Converting a float outside the range of the integer type is undefined, so those cases are
    // settled before the cast. 4294967040 is the largest float below 2^32.
    if (std::isnan(x) || x <= 0.0f) bits = 0;
    else if (x > 4294967040.0f) bits = 0xFFFFFFFFu;
    else bits = static_cast<std::uint32_t>(x);
    return std::clamp<std::uint32_t>(bits, 1'500'000, 40'000'000);
}

std::string sink_input_type_error(std::uint32_t width, std::uint32_t height) {
    std::uint64_t pixels = std::uint64_t(width) * height;
    char text[256];
    if (pixels <= MOST_ENCODABLE_PIXELS)
        std::snprintf(text, sizeof text, "set input type for %ux%u (no H.264 encoder?)", width, height);
    else
        std::snprintf(text, sizeof text,
                      "%ux%u is %.1f megapixels, past what H.264 can encode; reduce the padding or choose a different aspect",
                      width, height, static_cast<double>(pixels) / 1'000'000.0);
    return text;
}

namespace {

// One complete attempt. The order is the sink writer's own: add a stream by its output type, then
// set its input type, and begin writing only when all streams are there. Any early return releases
// the unfinished writer.
Result<Mp4SinkWriter> create_sink_writer_once(const fs::path& path, std::uint32_t width, std::uint32_t height,
                                              std::uint32_t bitrate_width, std::uint32_t bitrate_height,
                                              std::uint32_t fps, std::optional<AudioStreamFormat> audio,
                                              Mp4Layout layout, Encoders encoders) {
    const std::uint32_t rate = sink_frame_rate(fps);
    Mp4SinkWriter out;
    HRESULT hr = open_sink(path, layout, encoders, out.writer.put());
    // A success code without a writer is treated as a failure too, so the code below can rely on
    // the pointer.
    if (FAILED(hr) || !out.writer) return fail_hr(FAILED(hr) ? hr : E_POINTER, "create sink writer");

    ComPtr<IMFMediaType> video_out = QC_TRY(new_media_type());
    QC_HR(video_out->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video), "set video output major type");
    QC_HR(video_out->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264), "set video output subtype");
    // The bit rate follows its own size, which may differ from the frame's. Normalising the rate a
    // second time inside sink_bitrate changes nothing: 30 stays 30 and 60 stays 60.
    QC_HR(video_out->SetUINT32(MF_MT_AVG_BITRATE, sink_bitrate(bitrate_width, bitrate_height, rate)),
          "set video bit rate");
    QC_CHECK(set_video_geometry(video_out.get(), width, height, rate));
    (void)video_out->SetUINT32(MF_MT_MAX_KEYFRAME_SPACING, rate);  // a key frame each second, where supported
    DWORD video_stream = 0;
    QC_HR(out.writer->AddStream(video_out.get(), &video_stream), "add stream");
    out.video_stream = video_stream;

    ComPtr<IMFMediaType> video_in = QC_TRY(new_media_type());
    QC_HR(video_in->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video), "set video input major type");
    QC_HR(video_in->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_RGB32), "set video input subtype");
    QC_CHECK(set_video_geometry(video_in.get(), width, height, rate));
    // Four bytes a pixel: a width of 1920 gives 7680. Without a stated stride, RGB is commonly
    // taken as bottom-up and the picture would be upside down.
    QC_HR(video_in->SetUINT32(MF_MT_DEFAULT_STRIDE, width * 4), "set video input stride");  // positive: rows top-down
    QC_HR(out.writer->SetInputMediaType(video_stream, video_in.get(), nullptr), sink_input_type_error(width, height));
    set_key_frame_spacing(out.writer.get(), video_stream, rate);  // about a second apart

    if (audio) {
        ComPtr<IMFMediaType> audio_out = QC_TRY(new_media_type());
        QC_CHECK(set_audio_format(audio_out.get(), MFAudioFormat_AAC, *audio));
        QC_HR(audio_out->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, 20000), "set audio bit rate");  // 160 kbit/s
        DWORD audio_stream = 0;
        QC_HR(out.writer->AddStream(audio_out.get(), &audio_stream), "add audio stream");
        // Having this index is what lets write_audio_samples accept audio later.
        out.audio_stream = audio_stream;

        ComPtr<IMFMediaType> audio_in = QC_TRY(new_media_type());
        QC_CHECK(set_audio_format(audio_in.get(), MFAudioFormat_PCM, *audio));
        // One sample frame is two bytes per channel: 4 for stereo, which at 48,000 Hz makes
        // 192,000 bytes a second below.
        QC_HR(audio_in->SetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, std::uint32_t(audio->channels) * 2),
              "set audio block alignment");
        QC_HR(audio_in->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, audio->sample_rate * audio->channels * 2),
              "set audio input byte rate");
        QC_HR(out.writer->SetInputMediaType(audio_stream, audio_in.get(), nullptr), "set audio input type");
    }
    // The last step, since no stream can be added once writing has begun.
    QC_HR(out.writer->BeginWriting(), "begin writing");
    return out;
}

}  // namespace

// Any failure leads to the second attempt, not just one from the encoder, and the error of that
// second attempt is the one reported. The first attempt's writer is released before the path is
// opened again.
Result<Mp4SinkWriter> create_sink_writer(const fs::path& path, std::uint32_t width, std::uint32_t height,
                                         std::uint32_t bitrate_width, std::uint32_t bitrate_height, std::uint32_t fps,
                                         std::optional<AudioStreamFormat> audio, Mp4Layout layout) {
    auto with_hardware = create_sink_writer_once(path, width, height, bitrate_width, bitrate_height, fps, audio, layout,
                                                 Encoders::HardwareAllowed);
    if (with_hardware) return with_hardware;
    // A hardware encoder may refuse what the software one takes: once more without it.
    return create_sink_writer_once(path, width, height, bitrate_width, bitrate_height, fps, audio, layout,
                                   Encoders::SoftwareOnly);
}

namespace {

// A writer puts the head into the file when its first samples are encoded, in the first
// frames; one that has not written it after this many frames never will (the copy is a
// help to the recovery, not a condition of the recording).
constexpr std::uint32_t HEAD_COPY_TRIES = 600;

// Runs after each frame written through an Mp4SinkWriter. Each call has one of three outcomes:
// copied, which ends the tries; not there yet, which leaves the next frame to try; or an error,
// which uses up all the tries at once. 600 frames are 10 seconds at 60 per second, 20 at 30.
void keep_head_copy_once(Mp4SinkWriter& writer) {
    if (writer.head_copy_of.empty() || writer.head_copied || writer.head_copy_tries >= HEAD_COPY_TRIES) return;
    ++writer.head_copy_tries;
    const Result<bool> copied = keep_head_copy(writer.head_copy_of);
    if (copied && *copied) writer.head_copied = true;
    // A copy that cannot be written (a full disk) is not tried again: the recording goes on
    // without it, as recordings of older versions did.
    else if (!copied) writer.head_copy_tries = HEAD_COPY_TRIES;
}

}  // namespace

// This overload has only the raw writer, so it uses neither the shelf nor the head copy.
Status write_video_frame(IMFSinkWriter* writer, std::uint32_t stream, std::span<const std::uint8_t> frame,
                         std::int64_t time, std::int64_t duration) {
    return write_buffer(writer, stream, frame.data(), frame.size(), time, duration);
}

Status write_video_frame(Mp4SinkWriter& writer, std::span<const std::uint8_t> frame, std::int64_t time,
                         std::int64_t duration) {
    // Checked before any memory is taken, since the length is narrowed to a DWORD below.
    if (frame.size() > 0xFFFFFFFFu) return fail_hr(E_INVALIDARG, "fit frame in one buffer");
    if (!writer.frames) writer.frames = std::make_shared<FrameShelf>();
    std::vector<std::uint8_t> block = writer.frames->take(frame.size());
    if (!frame.empty()) std::memcpy(block.data(), frame.data(), frame.size());
    // The ComPtr takes over the reference the new buffer starts with. If a later step fails, its
    // release still returns the block to the shelf.
    ComPtr<IMFMediaBuffer> buffer;
    *buffer.put() = new ShelfBuffer(writer.frames, std::move(block));
    QC_HR(buffer->SetCurrentLength(static_cast<DWORD>(frame.size())), "set frame buffer length");
    QC_CHECK(write_sample(writer.writer.get(), writer.video_stream, buffer.get(), time, duration));
    // Reached only after the frame was accepted; a failed copy is not reported, so it cannot fail
    // the frame.
    keep_head_copy_once(writer);
    return {};
}

std::size_t frame_buffers_made(const Mp4SinkWriter& writer) noexcept {
    return writer.frames ? writer.frames->made() : 0;
}

Status write_stream_bytes(IMFSinkWriter* writer, std::uint32_t stream, std::span<const std::uint8_t> bytes,
                          std::int64_t time, std::int64_t duration) {
    return write_buffer(writer, stream, bytes.data(), bytes.size(), time, duration);
}

std::int16_t pcm16_from_float(float v) noexcept {
    if (std::isnan(v)) return 0;
    return static_cast<std::int16_t>(std::clamp(v, -1.0f, 1.0f) * 32767.0f);
}

Result<std::int64_t> write_audio_samples(Mp4SinkWriter& writer, std::span<const float> samples, std::uint32_t sample_rate,
                                         std::uint16_t channels, std::int64_t time) {
    if (!writer.audio_stream || !writer.writer || sample_rate == 0 || channels == 0)
        return fail_hr(E_INVALIDARG, "write audio without an audio stream");
    // Only whole sample frames reach the encoder: a partial frame would shift every
    // later value by a channel. Its values lead the next batch instead.
    std::vector<float>& carry = writer.audio_carry;
    // Carried and new values are treated as one run. In stereo, 1 carried value and 4 new ones
    // make 5: 2 whole frames, 4 values written and 1 left over.
    const std::size_t available = carry.size() + samples.size();
    const std::size_t frames = available / channels;
    const std::size_t values = frames * channels;
    std::vector<std::int16_t> pcm;
    pcm.reserve(values);
    for (std::size_t i = 0; i < values; ++i)
        pcm.push_back(pcm16_from_float(i < carry.size() ? carry[i] : samples[i - carry.size()]));
    // Collected apart because `carry` is still being read. It replaces `carry` only after the
    // write has succeeded, so a failed write leaves the earlier values in place.
    std::vector<float> rest;
    for (std::size_t i = values; i < available; ++i) rest.push_back(i < carry.size() ? carry[i] : samples[i - carry.size()]);
    // Nothing to encode, but the new values must still be kept, or a batch smaller than one frame
    // would be lost.
    if (frames == 0) {
        carry = std::move(rest);
        return std::int64_t{0};
    }
    // Multiplied before dividing, in 64 bits, to keep the precision: 480 frames at 48,000 Hz are
    // 100,000 units, or 10 ms. A fraction of a unit is cut off.
    const std::int64_t duration = static_cast<std::int64_t>(frames) * 10'000'000 / sample_rate;
    QC_CHECK(write_buffer(writer.writer.get(), *writer.audio_stream, pcm.data(), pcm.size() * sizeof(std::int16_t), time,
                          duration));
    carry = std::move(rest);
    return duration;
}

}  // namespace qc
