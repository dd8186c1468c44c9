// The sink-writer stand-in and the choice of the media stand-ins.
#include "standin/media_standin.h"

#include "standin/com_object.h"

#include "com.h"
#include "handle.h"
#include "media_backend.h"
#include "mp4_fragments.h"

#include <codecapi.h>
#include <mferror.h>

#include <wincodec.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qc {
namespace {

std::atomic<int> MEDIA_OVERRIDE{-1};  // -1: the environment decides
std::atomic<std::int64_t> DISK_SPACE{-1};  // bytes the writers may still write; -1: no limit

// How much of `wanted` bytes fits on the test's nearly full volume (all without one).
DWORD take_disk_space(DWORD wanted) noexcept {
    std::int64_t left = DISK_SPACE.load();
    for (;;) {
        if (left < 0) return wanted;
        const std::int64_t taken = std::min<std::int64_t>(left, wanted);
        if (DISK_SPACE.compare_exchange_weak(left, left - taken)) return static_cast<DWORD>(taken);
    }
}

constexpr std::uint64_t MOST_ENCODABLE_PIXELS = 9'400'000;
constexpr std::uint32_t VIDEO_TIMESCALE = 10'000'000;  // sample times stay exact in 100 ns
constexpr std::uint32_t MOVIE_TIMESCALE = 1000;
// A fragment closes once its first sample is this old (100 ns), so a file cut off at any
// moment plays up to about a second before the cut.
constexpr std::int64_t FRAGMENT_SPAN = 10'000'000;
constexpr std::uint32_t AUDIO_PIECE = 1024;  // sample frames per sound sample in a fragment

// Big-endian box writer: begin() opens a box, end() fills in its size.
class Boxes {
public:
    void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
    void u16(std::uint16_t v) {
        u8(std::uint8_t(v >> 8));
        u8(std::uint8_t(v));
    }
    void u32(std::uint32_t v) {
        u16(std::uint16_t(v >> 16));
        u16(std::uint16_t(v));
    }
    void u64(std::uint64_t v) {
        u32(std::uint32_t(v >> 32));
        u32(std::uint32_t(v));
    }
    void zeros(std::size_t n) { out_.append(n, '\0'); }
    void fourcc(const char* t) { out_.append(t, 4); }
    void begin(const char* type) {
        open_.push_back(out_.size());
        u32(0);
        fourcc(type);
    }
    void begin_full(const char* type, std::uint8_t version, std::uint32_t flags) {
        begin(type);
        u32((std::uint32_t(version) << 24) | (flags & 0xFFFFFF));
    }
    void end() {
        std::size_t at = open_.back();
        open_.pop_back();
        std::uint32_t size = static_cast<std::uint32_t>(out_.size() - at);
        for (int i = 0; i < 4; ++i) out_[at + i] = static_cast<char>(size >> (24 - 8 * i));
    }
    void matrix() {
        for (std::uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) u32(v);
    }
    void raw(const std::string& bytes) { out_ += bytes; }
    [[nodiscard]] const std::string& bytes() const noexcept { return out_; }
    [[nodiscard]] std::size_t size() const noexcept { return out_.size(); }
    void put_u32_at(std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out_[at + i] = static_cast<char>(v >> (24 - 8 * i));
    }

private:
    std::string out_;
    std::vector<std::size_t> open_;
};

struct Track {
    bool video = false;
    std::uint32_t width = 0, height = 0;       // video
    std::uint32_t sample_rate = 0;             // audio
    std::uint16_t channels = 0;                // audio
    bool input_set = false;
    bool any = false;
    bool accepted_any = false;         // a sample was taken (it may still be being coded)
    std::int64_t accepted_last = 0;
    std::int64_t first_time = 0, last_time = 0;
    std::vector<std::uint64_t> chunk_offsets;  // one chunk per written sample
    std::vector<std::uint32_t> chunk_sizes;    // video: JPEG bytes; audio: sample frames
    std::vector<std::int64_t> times, durations;  // video
    std::uint64_t audio_frames = 0;

    // Fragmented layout: the samples of the open fragment, and where the track stands.
    struct Pending {
        std::int64_t time = 0, duration = 0;
        std::uint32_t size = 0;    // bytes
        std::uint32_t frames = 0;  // audio: sample frames
    };
    std::vector<Pending> pending;
    std::string pending_bytes;
    std::uint64_t decode_end = 0;  // media timescale: where the next fragment's first sample starts
    std::int64_t reached = 0;      // 100 ns: the newest picture's start, or where the sound ends
    struct FragmentEntry {
        std::uint64_t time = 0, moof_offset = 0;
        std::uint8_t traf_number = 1;
    };
    std::vector<FragmentEntry> fragments;

    [[nodiscard]] std::uint32_t media_timescale() const { return video ? VIDEO_TIMESCALE : sample_rate; }
    [[nodiscard]] std::vector<std::uint32_t> video_deltas() const {
        std::vector<std::uint32_t> d;
        for (std::size_t i = 0; i < times.size(); ++i) {
            std::int64_t delta = i + 1 < times.size() ? times[i + 1] - times[i] : durations[i];
            if (i + 1 == times.size() && delta <= 0) delta = d.empty() ? VIDEO_TIMESCALE / 30 : d.back();
            d.push_back(static_cast<std::uint32_t>(std::clamp<std::int64_t>(delta, 0, 0xFFFFFFFFll)));
        }
        return d;
    }
    [[nodiscard]] std::uint64_t media_duration() const {
        if (!video) return audio_frames;
        std::uint64_t sum = 0;
        for (std::uint32_t d : video_deltas()) sum += d;
        return sum;
    }
    // The start of the first sample in 100 ns; the file holds it as an empty edit.
    [[nodiscard]] std::int64_t start_offset() const { return any ? std::max<std::int64_t>(first_time, 0) : 0; }
};

bool is_subtype(IMFMediaType* t, const GUID& major, const GUID& sub) {
    GUID m{}, s{};
    return t && SUCCEEDED(t->GetGUID(MF_MT_MAJOR_TYPE, &m)) && SUCCEEDED(t->GetGUID(MF_MT_SUBTYPE, &s)) && m == major &&
           s == sub;
}

UINT32 attr_u32(IMFMediaType* t, const GUID& key, UINT32 fallback = 0) {
    UINT32 v = fallback;
    return SUCCEEDED(t->GetUINT32(key, &v)) ? v : fallback;
}

// Codes B, G, R, X frames as JPEG through WIC, with scratch kept between frames.
class JpegCoder {
public:
    HRESULT encode(const BYTE* bgrx, std::uint32_t width, std::uint32_t height, std::string& out) {
        if (!factory_) {
            HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                          factory_.put_void());
            if (FAILED(hr)) return hr;
        }
        const std::size_t row = std::size_t(width) * 3;
        bgr_.resize(row * height);
        for (std::size_t y = 0; y < height; ++y) {
            const BYTE* src = bgrx + y * width * 4;
            BYTE* dst = bgr_.data() + y * row;
            for (std::size_t x = 0; x < width; ++x) {
                dst[x * 3] = src[x * 4];
                dst[x * 3 + 1] = src[x * 4 + 1];
                dst[x * 3 + 2] = src[x * 4 + 2];
            }
        }
        jpeg_.resize(row * height + 65536);
        ComPtr<IWICStream> stream;
        HRESULT hr = factory_->CreateStream(stream.put());
        if (SUCCEEDED(hr)) hr = stream->InitializeFromMemory(jpeg_.data(), static_cast<DWORD>(jpeg_.size()));
        ComPtr<IWICBitmapEncoder> encoder;
        if (SUCCEEDED(hr)) hr = factory_->CreateEncoder(GUID_ContainerFormatJpeg, nullptr, encoder.put());
        if (SUCCEEDED(hr)) hr = encoder->Initialize(stream.get(), WICBitmapEncoderNoCache);
        ComPtr<IWICBitmapFrameEncode> frame;
        ComPtr<IPropertyBag2> options;
        if (SUCCEEDED(hr)) hr = encoder->CreateNewFrame(frame.put(), options.put());
        if (SUCCEEDED(hr) && options) {
            PROPBAG2 name{};
            name.pstrName = const_cast<LPOLESTR>(L"ImageQuality");
            VARIANT quality;
            VariantInit(&quality);
            quality.vt = VT_R4;
            quality.fltVal = 0.95f;
            (void)options->Write(1, &name, &quality);  // the encoder's default quality otherwise
        }
        if (SUCCEEDED(hr)) hr = frame->Initialize(options.get());
        if (SUCCEEDED(hr)) hr = frame->SetSize(width, height);
        WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
        if (SUCCEEDED(hr)) hr = frame->SetPixelFormat(&format);
        if (SUCCEEDED(hr) && format != GUID_WICPixelFormat24bppBGR) hr = WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
        if (SUCCEEDED(hr))
            hr = frame->WritePixels(height, static_cast<UINT>(row), static_cast<UINT>(bgr_.size()), bgr_.data());
        if (SUCCEEDED(hr)) hr = frame->Commit();
        if (SUCCEEDED(hr)) hr = encoder->Commit();
        ULARGE_INTEGER end{};
        if (SUCCEEDED(hr)) hr = stream->Seek(LARGE_INTEGER{}, STREAM_SEEK_CUR, &end);
        if (FAILED(hr)) return hr;
        out.assign(reinterpret_cast<const char*>(jpeg_.data()), static_cast<std::size_t>(end.QuadPart));
        return S_OK;
    }

private:
    ComPtr<IWICImagingFactory> factory_;
    std::vector<BYTE> bgr_, jpeg_;
};

std::atomic<bool> REFUSE_HARDWARE{false};

bool asks_for_hardware(IMFAttributes* settings) {
    UINT32 on = 0;
    return settings && SUCCEEDED(settings->GetUINT32(MF_READWRITE_ENABLE_HARDWARE_TRANSFORMS, &on)) && on != 0;
}

// The encoder's settings interface: what is set goes into the writer's settings store,
// keyed by the setting's id, where a test reads it.
class StandinCodecApi final : public ComObject<ICodecAPI> {
public:
    explicit StandinCodecApi(ComPtr<IMFAttributes> settings) : settings_(std::move(settings)) {}
    HRESULT STDMETHODCALLTYPE IsSupported(const GUID* api) override { return known(api) ? S_OK : E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IsModifiable(const GUID* api) override { return known(api) ? S_OK : S_FALSE; }
    HRESULT STDMETHODCALLTYPE GetParameterRange(const GUID*, VARIANT*, VARIANT*, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetParameterValues(const GUID*, VARIANT**, ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDefaultValue(const GUID*, VARIANT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetValue(const GUID* api, VARIANT* value) override {
        if (!api || !value) return E_POINTER;
        UINT32 v = 0;
        if (!known(api) || FAILED(settings_->GetUINT32(*api, &v))) return E_FAIL;
        VariantInit(value);
        value->vt = VT_UI4;
        value->ulVal = v;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetValue(const GUID* api, VARIANT* value) override {
        if (!api || !value) return E_POINTER;
        if (!known(api)) return E_NOTIMPL;
        if (value->vt != VT_UI4) return E_INVALIDARG;
        return settings_->SetUINT32(*api, value->ulVal);
    }
    HRESULT STDMETHODCALLTYPE RegisterForEvent(const GUID*, LONG_PTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnregisterForEvent(const GUID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetAllDefaults() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetValueWithNotify(const GUID*, VARIANT*, GUID**, ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetAllDefaultsWithNotify(GUID**, ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetAllSettings(IStream*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetAllSettings(IStream*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetAllSettingsWithNotify(IStream*, GUID**, ULONG*) override { return E_NOTIMPL; }

private:
    // The one setting the program uses (the H.264 encoder documents it).
    static bool known(const GUID* api) { return api && *api == CODECAPI_AVEncMPVGOPSize; }
    ComPtr<IMFAttributes> settings_;
};

class StandinSinkWriter final : public ComObject<IMFSinkWriter> {
public:
    StandinSinkWriter(UniqueFile file, bool fragmented, ComPtr<IMFAttributes> settings)
        : settings_(std::move(settings)), file_(std::move(file)), fragmented_(fragmented) {}
    ~StandinSinkWriter() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        work_.notify_all();
        for (UniqueHandle& coder : coders_) WaitForSingleObject(coder.get(), INFINITE);
        queue_.clear();
        jpeg_ = JpegCoder{};
        file_.reset();
    }

    HRESULT STDMETHODCALLTYPE AddStream(IMFMediaType* type, DWORD* index) override {
        std::lock_guard lock(mutex_);
        if (!type || !index) return E_POINTER;
        if (state_ != State::Setup) return MF_E_INVALIDREQUEST;
        Track t;
        if (is_subtype(type, MFMediaType_Video, MFVideoFormat_H264)) {
            t.video = true;
            UINT32 w = 0, h = 0;
            if (FAILED(MFGetAttributeSize(type, MF_MT_FRAME_SIZE, &w, &h)) || w == 0 || h == 0) return MF_E_INVALIDMEDIATYPE;
            t.width = w;
            t.height = h;
        } else if (is_subtype(type, MFMediaType_Audio, MFAudioFormat_AAC)) {
            t.sample_rate = attr_u32(type, MF_MT_AUDIO_SAMPLES_PER_SECOND);
            t.channels = static_cast<std::uint16_t>(attr_u32(type, MF_MT_AUDIO_NUM_CHANNELS));
            // What the platform's AAC encoder takes.
            if ((t.sample_rate != 44100 && t.sample_rate != 48000) || (t.channels != 1 && t.channels != 2) ||
                attr_u32(type, MF_MT_AUDIO_BITS_PER_SAMPLE, 16) != 16)
                return MF_E_INVALIDMEDIATYPE;
        } else {
            return MF_E_INVALIDMEDIATYPE;
        }
        *index = static_cast<DWORD>(tracks_.size());
        tracks_.push_back(std::move(t));
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE SetInputMediaType(DWORD index, IMFMediaType* type, IMFAttributes*) override {
        std::lock_guard lock(mutex_);
        if (!type) return E_POINTER;
        if (index >= tracks_.size()) return MF_E_INVALIDSTREAMNUMBER;
        if (state_ != State::Setup) return MF_E_INVALIDREQUEST;
        Track& t = tracks_[index];
        if (t.video) {
            UINT32 w = 0, h = 0;
            if (!is_subtype(type, MFMediaType_Video, MFVideoFormat_RGB32) ||
                FAILED(MFGetAttributeSize(type, MF_MT_FRAME_SIZE, &w, &h)) || w != t.width || h != t.height)
                return MF_E_INVALIDMEDIATYPE;
            // The H.264 encoder takes even sides only, and no more than its level allows.
            if (w % 2 || h % 2 || std::uint64_t(w) * h > MOST_ENCODABLE_PIXELS || w > 0xFFFF || h > 0xFFFF)
                return MF_E_INVALIDMEDIATYPE;
            // A machine whose hardware encoder will not take the stream (tests choose this).
            if (REFUSE_HARDWARE.load() && asks_for_hardware(settings_.get())) return MF_E_TOPO_CODEC_NOT_FOUND;
        } else {
            if (!is_subtype(type, MFMediaType_Audio, MFAudioFormat_PCM) ||
                attr_u32(type, MF_MT_AUDIO_SAMPLES_PER_SECOND) != t.sample_rate ||
                attr_u32(type, MF_MT_AUDIO_NUM_CHANNELS) != t.channels || attr_u32(type, MF_MT_AUDIO_BITS_PER_SAMPLE) != 16 ||
                attr_u32(type, MF_MT_AUDIO_BLOCK_ALIGNMENT, t.channels * 2u) != t.channels * 2u)
                return MF_E_INVALIDMEDIATYPE;
        }
        t.input_set = true;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE BeginWriting() override {
        std::lock_guard lock(mutex_);
        if (state_ != State::Setup || tracks_.empty()) return MF_E_INVALIDREQUEST;
        for (const Track& t : tracks_)
            if (!t.input_set) return MF_E_INVALIDREQUEST;
        HRESULT hr = fragmented_ ? write_fragmented_head() : write_indexed_head();
        if (FAILED(hr)) return fail(hr);
        // The first JPEG loads the codec (hundreds of milliseconds under Wine): load it
        // now, so that the first frame does not stand on screen for that long.
        for (const Track& t : tracks_) {
            if (!t.video) continue;
            const std::vector<BYTE> black(std::size_t(t.width) * t.height * 4, 0);
            std::string discarded;
            hr = jpeg_.encode(black.data(), t.width, t.height, discarded);
            if (FAILED(hr)) return fail(hr);
        }
        state_ = State::Writing;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE WriteSample(DWORD index, IMFSample* sample) override {
        std::unique_lock lock(mutex_);
        if (!sample) return E_POINTER;
        if (index >= tracks_.size()) return MF_E_INVALIDSTREAMNUMBER;
        if (state_ != State::Writing) return state_ == State::Failed ? failure_ : MF_E_INVALIDREQUEST;
        Track& t = tracks_[index];
        Queued q;
        q.index = index;
        HRESULT hr = sample->GetSampleTime(&q.time);
        if (FAILED(hr)) return hr;
        if (FAILED(sample->GetSampleDuration(&q.duration))) q.duration = 0;
        if (t.accepted_any && q.time < t.accepted_last) return MF_E_INVALID_TIMESTAMP;
        ComPtr<IMFMediaBuffer> buffer;
        hr = sample->ConvertToContiguousBuffer(buffer.put());
        if (FAILED(hr)) return hr;
        BYTE* data = nullptr;
        DWORD length = 0;
        hr = buffer->Lock(&data, nullptr, &length);
        if (FAILED(hr)) return hr;
        // A plain file's pictures are coded on threads of their own, several at once, and
        // go into the file in the order they came; a fragmented file (a recording, which
        // a crash must leave playable up to its last frames) codes each one here.
        bool code_later = false;
        if (t.video) {
            if (length != std::uint64_t(t.width) * t.height * 4) hr = E_INVALIDARG;
            else if (!fragmented_ && start_coders()) code_later = true;
            else hr = jpeg_.encode(data, t.width, t.height, q.payload);
            q.chunk_size = static_cast<std::uint32_t>(q.payload.size());
        } else {
            // The encoder consumes whole sample frames.
            const DWORD block = t.channels * 2u;
            if (length % block) hr = E_INVALIDARG;
            else q.payload.assign(reinterpret_cast<const char*>(data), length);
            q.chunk_size = length / block;
        }
        buffer->Unlock();
        if (FAILED(hr)) return hr;
        if (!t.video && q.chunk_size == 0) return S_OK;
        t.accepted_any = true;
        t.accepted_last = q.time;
        if (!code_later && queue_.empty()) {
            hr = put_in_file(q);
            return FAILED(hr) ? fail(hr) : S_OK;
        }
        if (code_later) {
            q.buffer = std::move(buffer);
            q.width = t.width;
            q.height = t.height;
        } else {
            q.coded = true;
        }
        queue_.push_back(std::move(q));
        work_.notify_one();
        return drain(lock, coders_.size() + 1);
    }

    HRESULT STDMETHODCALLTYPE SendStreamTick(DWORD index, LONGLONG) override {
        std::lock_guard lock(mutex_);
        return index < tracks_.size() ? S_OK : MF_E_INVALIDSTREAMNUMBER;
    }
    HRESULT STDMETHODCALLTYPE PlaceMarker(DWORD, void*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE NotifyEndOfSegment(DWORD index) override {
        std::lock_guard lock(mutex_);
        return index < tracks_.size() ? S_OK : MF_E_INVALIDSTREAMNUMBER;
    }
    HRESULT STDMETHODCALLTYPE Flush(DWORD index) override {
        std::unique_lock lock(mutex_);
        if (index >= tracks_.size() && index != MF_SINK_WRITER_ALL_STREAMS) return MF_E_INVALIDSTREAMNUMBER;
        // Pictures still being coded are finished and written: nothing else is held back.
        (void)drain(lock, 0);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Finalize() override {
        std::unique_lock lock(mutex_);
        if (state_ == State::Writing) (void)drain(lock, 0);
        if (state_ == State::Failed) return failure_;
        if (state_ != State::Writing) return MF_E_INVALIDREQUEST;
        if (fragmented_) {
            HRESULT hr = finish_fragments();
            if (SUCCEEDED(hr) && !FlushFileBuffers(file_.get())) hr = HRESULT_FROM_WIN32(GetLastError());
            if (FAILED(hr)) return fail(hr);
            file_.reset();
            state_ = State::Finalized;
            return S_OK;
        }
        const std::uint64_t mdat_size = written_ - mdat_at_;
        HRESULT hr = append(build_moov());
        if (SUCCEEDED(hr)) {
            Boxes header;
            header.u32(1);
            header.fourcc("mdat");
            header.u64(mdat_size);
            hr = write_at(mdat_at_, header.bytes());
        }
        if (SUCCEEDED(hr) && !FlushFileBuffers(file_.get())) hr = HRESULT_FROM_WIN32(GetLastError());
        if (FAILED(hr)) return fail(hr);
        file_.reset();
        state_ = State::Finalized;
        return S_OK;
    }

    // The video encoder's ICodecAPI, once the stream's input type is set (as the
    // platform's writer has an encoder only from then on).
    HRESULT STDMETHODCALLTYPE GetServiceForStream(DWORD index, REFGUID service, REFIID riid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        std::lock_guard lock(mutex_);
        if (index >= tracks_.size()) return MF_E_INVALIDSTREAMNUMBER;
        if (!tracks_[index].video || !tracks_[index].input_set || service != GUID_NULL || riid != __uuidof(ICodecAPI))
            return MF_E_UNSUPPORTED_SERVICE;
        *out = static_cast<ICodecAPI*>(new StandinCodecApi(settings_));
        return S_OK;
    }

    [[nodiscard]] const ComPtr<IMFAttributes>& settings() const noexcept { return settings_; }
    HRESULT STDMETHODCALLTYPE GetStatistics(DWORD, MF_SINK_WRITER_STATISTICS*) override { return E_NOTIMPL; }

private:
    enum class State { Setup, Writing, Finalized, Failed };
    ComPtr<IMFAttributes> settings_;

    HRESULT fail(HRESULT hr) {
        state_ = State::Failed;
        failure_ = hr;
        return hr;
    }

    HRESULT append(std::string_view bytes) {
        HRESULT hr = write_at(written_, bytes);
        if (SUCCEEDED(hr)) written_ += bytes.size();
        return hr;
    }

    HRESULT write_at(std::uint64_t offset, std::string_view bytes) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        while (!bytes.empty()) {
            const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
            const DWORD chunk = take_disk_space(wanted);
            DWORD done = 0;
            if (chunk > 0 && !WriteFile(file_.get(), bytes.data(), chunk, &done, &at))
                return HRESULT_FROM_WIN32(GetLastError());
            if (chunk < wanted && done == chunk) return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
            if (done == 0) return HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
            bytes.remove_prefix(done);
            offset += done;
            at.Offset = static_cast<DWORD>(offset);
            at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        }
        return S_OK;
    }

    // A sample taken by WriteSample, until it is in the file.
    struct Queued {
        DWORD index = 0;
        LONGLONG time = 0, duration = 0;
        std::string payload;           // JPEG bytes or PCM
        std::uint32_t chunk_size = 0;  // video: JPEG bytes; audio: sample frames
        ComPtr<IMFMediaBuffer> buffer;  // a picture not coded yet
        std::uint32_t width = 0, height = 0;
        bool taken = false, coded = false;
        HRESULT result = S_OK;
    };

    // Writes one coded sample (in WriteSample's order).
    HRESULT put_in_file(Queued& q) {
        Track& t = tracks_[q.index];
        if (fragmented_) {
            HRESULT hr = add_to_fragment(q.index, q.time, q.duration, q.payload, t.video ? 0 : q.chunk_size);
            if (FAILED(hr)) return hr;
            if (!t.any) t.first_time = q.time;
            t.any = true;
            t.last_time = q.time;
            return S_OK;
        }
        const std::uint64_t offset = written_;
        HRESULT hr = append(q.payload);
        if (FAILED(hr)) return hr;
        if (!t.any) t.first_time = q.time;
        t.any = true;
        t.last_time = q.time;
        t.chunk_offsets.push_back(offset);
        t.chunk_sizes.push_back(q.chunk_size);
        if (t.video) {
            t.times.push_back(q.time);
            t.durations.push_back(q.duration);
        } else {
            t.audio_frames += q.chunk_size;
        }
        return S_OK;
    }

    // Writes the coded samples at the front of the queue, waiting while more than `most`
    // are queued. The writer's failure, if any.
    HRESULT drain(std::unique_lock<std::mutex>& lock, std::size_t most) {
        for (;;) {
            while (!queue_.empty() && queue_.front().coded) {
                Queued q = std::move(queue_.front());
                queue_.pop_front();
                if (state_ == State::Failed) continue;
                HRESULT hr = q.result;
                if (SUCCEEDED(hr)) hr = put_in_file(q);
                if (FAILED(hr)) fail(hr);
            }
            if (queue_.size() <= most) break;
            coded_.wait(lock);
        }
        return state_ == State::Failed ? failure_ : S_OK;
    }

    // True when there are coding threads; without any, pictures are coded in WriteSample.
    // They are the system's own threads: one it has made runs (a std::thread's start was seen
    // lost under load, and with one coder on two cores nothing would be coded).
    bool start_coders() noexcept {
        if (!coders_.empty()) return true;
        const unsigned n = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
        try {
            coders_.reserve(n);
        } catch (...) {
            return false;
        }
        for (unsigned i = 0; i < n; ++i) {
            const HANDLE coder = CreateThread(nullptr, 0, &StandinSinkWriter::coder_main, this, 0, nullptr);
            if (!coder) break;  // no more threads to be had: those started do the work
            coders_.emplace_back(coder);
        }
        return !coders_.empty();
    }

    static DWORD WINAPI coder_main(void* self) {
        static_cast<StandinSinkWriter*>(self)->code_pictures();
        return 0;
    }

    // A coding thread: takes the oldest picture nobody codes yet, codes it unlocked.
    void code_pictures() {
        ComScope com;
        JpegCoder coder;
        std::unique_lock lock(mutex_);
        for (;;) {
            Queued* job = nullptr;
            for (Queued& q : queue_)
                if (!q.coded && !q.taken) {
                    job = &q;
                    break;
                }
            if (stopping_) break;
            if (!job) {
                work_.wait(lock);
                continue;
            }
            job->taken = true;  // the queue keeps it where it is until it is coded
            ComPtr<IMFMediaBuffer> buffer = std::move(job->buffer);
            const std::uint32_t width = job->width, height = job->height;
            lock.unlock();
            std::string jpeg;
            BYTE* data = nullptr;
            HRESULT hr = buffer->Lock(&data, nullptr, nullptr);
            if (SUCCEEDED(hr)) {
                hr = coder.encode(data, width, height, jpeg);
                buffer->Unlock();
            }
            buffer.reset();
            lock.lock();
            job->payload = std::move(jpeg);
            job->chunk_size = static_cast<std::uint32_t>(job->payload.size());
            job->result = hr;
            job->coded = true;
            coded_.notify_all();
        }
        lock.unlock();
    }

    HRESULT write_indexed_head() {
        Boxes head;
        head.begin("ftyp");
        head.fourcc("isom");
        head.u32(0x200);
        for (const char* brand : {"isom", "iso2", "mp41"}) head.fourcc(brand);
        head.end();
        // Until Finalize the mdat runs to the end of the file (size 0) behind an 8-byte
        // free box; Finalize turns both headers into one mdat header with a 64-bit size.
        mdat_at_ = head.bytes().size();
        head.u32(8);
        head.fourcc("free");
        head.u32(0);
        head.fourcc("mdat");
        return append(head.bytes());
    }

    // ftyp and a moov without samples whose mvex announces the fragments.
    HRESULT write_fragmented_head() {
        Boxes head;
        head.begin("ftyp");
        head.fourcc("iso5");
        head.u32(0x200);
        for (const char* brand : {"isom", "iso5", "iso6", "mp41"}) head.fourcc(brand);
        head.end();
        HRESULT hr = append(head.bytes());
        if (FAILED(hr)) return hr;
        moov_at_ = written_;
        return append(build_moov());
    }

    // Holds the sample for the next fragment, and writes one when the held samples span
    // a second.
    HRESULT add_to_fragment(DWORD index, std::int64_t time, std::int64_t duration, const std::string& payload,
                            std::uint32_t frames) {
        Track& t = tracks_[index];
        if (!t.any) {
            // The first sample's time is where the track starts on the movie's timeline.
            const std::int64_t start = std::max<std::int64_t>(time, 0);
            t.decode_end = t.video ? std::uint64_t(start)
                                   : std::uint64_t((__int128)start * t.sample_rate / 10'000'000);
        }
        if (t.video) {
            t.pending.push_back({time, duration, static_cast<std::uint32_t>(payload.size()), 0});
            t.reached = time;
        } else {
            // Sound goes in pieces of at most AUDIO_PIECE sample frames, as an encoder's
            // packets would, so a fragment can end close to its last picture.
            const std::uint32_t block = t.channels * 2u;
            for (std::uint32_t done = 0; done < frames;) {
                const std::uint32_t n = std::min(frames - done, AUDIO_PIECE);
                const std::int64_t at = time + std::int64_t((__int128)done * 10'000'000 / t.sample_rate);
                t.pending.push_back({at, 0, n * block, n});
                done += n;
            }
            t.reached = time + std::int64_t((__int128)frames * 10'000'000 / t.sample_rate);
        }
        t.pending_bytes += payload;
        std::optional<std::int64_t> oldest;
        for (const Track& held : tracks_)
            if (!held.pending.empty()) oldest = std::min(oldest.value_or(held.pending.front().time), held.pending.front().time);
        if (oldest && time - *oldest >= FRAGMENT_SPAN) return write_fragment(false);
        return S_OK;
    }

    // How many held samples of `t` a fragment takes: at the end of the file all of them;
    // before, those that start before the time every track has reached. A video sample
    // lasts until the next one, so the newest waits for its successor; and the tracks
    // stay side by side in the file, since Wine's reader loses the picture when the sound
    // in the file runs far ahead of it.
    std::size_t samples_ready(const Track& t, bool last) const {
        if (last) return t.pending.size();
        // Sound that stopped (its writes failed, or nothing comes) holds the pictures
        // back no longer; the pictures always hold the sound back.
        std::optional<std::int64_t> newest, reached;
        for (const Track& other : tracks_)
            if (other.any || !other.pending.empty()) newest = std::max(newest.value_or(other.reached), other.reached);
        for (const Track& other : tracks_)
            if ((other.any || !other.pending.empty()) && (other.video || other.reached >= *newest - 2 * FRAGMENT_SPAN))
                reached = std::min(reached.value_or(other.reached), other.reached);
        std::size_t n = 0;
        while (reached && n < t.pending.size() && t.pending[n].time < *reached) ++n;
        return n;
    }

    // Durations in the track's timescale of the first `n` held samples; the file's last
    // video sample keeps its own duration.
    static std::vector<std::uint32_t> pending_durations(const Track& t, std::size_t n) {
        std::vector<std::uint32_t> d;
        for (std::size_t i = 0; i < n; ++i) {
            std::int64_t delta;
            if (!t.video) delta = t.pending[i].frames;
            else if (i + 1 < t.pending.size()) delta = t.pending[i + 1].time - t.pending[i].time;
            else delta = t.pending[i].duration > 0 ? t.pending[i].duration : (d.empty() ? VIDEO_TIMESCALE / 30 : d.back());
            d.push_back(static_cast<std::uint32_t>(std::clamp<std::int64_t>(delta, 0, 0xFFFFFFFFll)));
        }
        return d;
    }

    // moof + mdat with the held samples that are ready (all of them when `last`).
    HRESULT write_fragment(bool last) {
        Boxes moof;
        moof.begin("moof");
        moof.begin_full("mfhd", 0, 0);
        moof.u32(fragment_sequence_ + 1);
        moof.end();
        struct Run {
            std::size_t track = 0, count = 0, bytes = 0, offset_at = 0;
            std::vector<std::uint32_t> durations;
        };
        std::vector<Run> runs;
        std::uint8_t traf_number = 0;
        for (std::size_t i = 0; i < tracks_.size(); ++i) {
            Track& t = tracks_[i];
            Run run;
            run.track = i;
            run.count = samples_ready(t, last);
            if (run.count == 0) continue;
            run.durations = pending_durations(t, run.count);
            for (std::size_t k = 0; k < run.count; ++k) run.bytes += t.pending[k].size;
            moof.begin("traf");
            moof.begin_full("tfhd", 0, 0x020000);  // offsets count from the moof
            moof.u32(static_cast<std::uint32_t>(i + 1));
            moof.end();
            moof.begin_full("tfdt", 1, 0);
            moof.u64(t.decode_end);
            moof.end();
            moof.begin_full("trun", 0, 0x000001 | 0x000100 | 0x000200);  // data offset, durations, sizes
            moof.u32(static_cast<std::uint32_t>(run.count));
            run.offset_at = moof.size();
            moof.u32(0);
            for (std::size_t k = 0; k < run.count; ++k) {
                moof.u32(run.durations[k]);
                moof.u32(t.pending[k].size);
            }
            moof.end();
            moof.end();  // traf
            t.fragments.push_back({t.decode_end, written_, ++traf_number});
            runs.push_back(std::move(run));
        }
        moof.raw(recording_identity_box(identity_));
        moof.end();
        if (runs.empty()) return S_OK;
        std::uint64_t mdat_size = 8;
        for (Run& run : runs) {
            moof.put_u32_at(run.offset_at, static_cast<std::uint32_t>(moof.size() + mdat_size));
            mdat_size += run.bytes;
        }
        if (mdat_size > 0xFFFFFFFFull) return HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
        std::string out = moof.bytes();
        Boxes mdat;
        mdat.u32(static_cast<std::uint32_t>(mdat_size));
        mdat.fourcc("mdat");
        out += mdat.bytes();
        for (const Run& run : runs) out.append(tracks_[run.track].pending_bytes, 0, run.bytes);
        // The whole fragment in one write: a cut can tear only the last one.
        HRESULT hr = append(out);
        if (FAILED(hr)) return hr;
        ++fragment_sequence_;
        for (const Run& run : runs) {
            Track& t = tracks_[run.track];
            for (std::uint32_t d : run.durations) t.decode_end += d;
            t.pending.erase(t.pending.begin(), t.pending.begin() + static_cast<std::ptrdiff_t>(run.count));
            t.pending_bytes.erase(0, run.bytes);
        }
        return S_OK;
    }

    // The last fragment, the random-access index, and the whole length in the moov.
    HRESULT finish_fragments() {
        HRESULT hr = write_fragment(true);
        if (FAILED(hr)) return hr;
        Boxes b;
        b.begin("mfra");
        for (std::size_t i = 0; i < tracks_.size(); ++i) {
            const Track& t = tracks_[i];
            b.begin_full("tfra", 1, 0);
            b.u32(static_cast<std::uint32_t>(i + 1));
            b.u32(0);  // one byte each for the traf, run and sample numbers
            b.u32(static_cast<std::uint32_t>(t.fragments.size()));
            for (const Track::FragmentEntry& f : t.fragments) {
                b.u64(f.time);
                b.u64(f.moof_offset);
                b.u8(f.traf_number);
                b.u8(1);
                b.u8(1);
            }
            b.end();
        }
        b.begin_full("mfro", 0, 0);
        b.u32(0);
        const std::size_t mfro_size_at = b.size() - 4;
        b.end();
        b.end();
        b.put_u32_at(mfro_size_at, static_cast<std::uint32_t>(b.size()));  // mfro ends the file: its size finds mfra
        hr = append(b.bytes());
        if (FAILED(hr)) return hr;
        std::uint64_t movie_duration = 0;
        for (const Track& t : tracks_)
            if (t.any) {
                // Rounded up: a reader ends every track at the movie's length.
                const std::uint64_t scale = t.media_timescale();
                movie_duration = std::max(movie_duration, scale ? (t.decode_end * MOVIE_TIMESCALE + scale - 1) / scale : 0);
            }
        Boxes duration;
        duration.u64(movie_duration);
        hr = write_at(moov_at_ + mvhd_duration_at_, duration.bytes());
        if (SUCCEEDED(hr)) hr = write_at(moov_at_ + mehd_duration_at_, duration.bytes());
        return hr;
    }

    static std::uint64_t to_movie_time(std::uint64_t units, std::uint32_t timescale) {
        return timescale ? units * MOVIE_TIMESCALE / timescale : 0;
    }

    std::string build_moov() {
        Boxes b;
        std::uint64_t movie_duration = 0;
        for (const Track& t : tracks_)
            movie_duration = std::max(movie_duration, std::uint64_t(t.start_offset()) / 10'000 +
                                                          to_movie_time(t.media_duration(), t.media_timescale()));
        b.begin("moov");
        b.begin_full("mvhd", 1, 0);
        b.u64(0);
        b.u64(0);
        b.u32(MOVIE_TIMESCALE);
        mvhd_duration_at_ = b.size();
        b.u64(movie_duration);
        b.u32(0x00010000);  // rate 1.0
        b.u16(0x0100);      // volume 1.0
        b.zeros(10);
        b.matrix();
        b.zeros(24);
        b.u32(static_cast<std::uint32_t>(tracks_.size() + 1));
        b.end();
        for (std::size_t i = 0; i < tracks_.size(); ++i) write_trak(b, tracks_[i], static_cast<std::uint32_t>(i + 1));
        if (fragmented_) {
            // The samples follow in fragments; the whole length is filled in by Finalize.
            b.begin("mvex");
            b.begin_full("mehd", 1, 0);
            mehd_duration_at_ = b.size();
            b.u64(0);
            b.end();
            for (std::size_t i = 0; i < tracks_.size(); ++i) {
                b.begin_full("trex", 0, 0);
                b.u32(static_cast<std::uint32_t>(i + 1));
                b.u32(1);  // sample description
                b.u32(0);  // duration, size and flags (sync samples) come with each run
                b.u32(0);
                b.u32(0);
                b.end();
            }
            b.end();
            // Whose fragments these are (each fragment carries the same mark).
            b.raw(recording_identity_box(identity_));
        }
        b.end();
        return b.bytes();
    }

    static void write_trak(Boxes& b, const Track& t, std::uint32_t track_id) {
        const std::uint64_t media_duration = t.media_duration();
        const std::uint64_t offset_ms = std::uint64_t(t.start_offset()) / 10'000;
        const std::uint64_t media_ms = to_movie_time(media_duration, t.media_timescale());
        b.begin("trak");
        b.begin_full("tkhd", 1, 0x3);  // enabled, in the movie
        b.u64(0);
        b.u64(0);
        b.u32(track_id);
        b.u32(0);
        b.u64(offset_ms + media_ms);
        b.zeros(8);
        b.u16(0);  // layer
        b.u16(0);  // alternate group
        b.u16(t.video ? 0 : 0x0100);
        b.u16(0);
        b.matrix();
        b.u32(t.video ? t.width << 16 : 0);
        b.u32(t.video ? t.height << 16 : 0);
        b.end();
        if (offset_ms > 0) {
            // The stream starts later than the movie: an empty edit first.
            b.begin("edts");
            b.begin_full("elst", 1, 0);
            b.u32(2);
            b.u64(offset_ms);
            b.u64(~std::uint64_t{0});  // media time -1: empty
            b.u32(0x00010000);
            b.u64(media_ms);
            b.u64(0);
            b.u32(0x00010000);
            b.end();
            b.end();
        }
        b.begin("mdia");
        b.begin_full("mdhd", 1, 0);
        b.u64(0);
        b.u64(0);
        b.u32(t.media_timescale());
        b.u64(media_duration);
        b.u16(0x55C4);  // "und"
        b.u16(0);
        b.end();
        b.begin_full("hdlr", 0, 0);
        b.u32(0);
        b.fourcc(t.video ? "vide" : "soun");
        b.zeros(12);
        const char* name = t.video ? "VideoHandler" : "SoundHandler";
        b.u8(0);
        for (const char* c = name; *c; ++c) b.u8(static_cast<std::uint8_t>(*c));
        b.u8(0);
        b.end();
        b.begin("minf");
        if (t.video) {
            b.begin_full("vmhd", 0, 1);
            b.zeros(8);
        } else {
            b.begin_full("smhd", 0, 0);
            b.zeros(4);
        }
        b.end();
        b.begin("dinf");
        b.begin_full("dref", 0, 0);
        b.u32(1);
        b.begin_full("url ", 0, 1);  // the data is in this file
        b.end();
        b.end();
        b.end();
        write_stbl(b, t);
        b.end();  // minf
        b.end();  // mdia
        b.end();  // trak
    }

    static void write_stbl(Boxes& b, const Track& t) {
        b.begin("stbl");
        b.begin_full("stsd", 0, 0);
        b.u32(1);
        if (t.video) {
            b.begin("jpeg");
            b.zeros(6);
            b.u16(1);  // data reference
            b.zeros(16);
            b.u16(static_cast<std::uint16_t>(t.width));
            b.u16(static_cast<std::uint16_t>(t.height));
            b.u32(0x00480000);
            b.u32(0x00480000);
            b.u32(0);
            b.u16(1);  // frames per sample
            static constexpr char kName[] = "Photo - JPEG";
            b.u8(sizeof kName - 1);
            for (std::size_t i = 0; i < 31; ++i) b.u8(i < sizeof kName - 1 ? static_cast<std::uint8_t>(kName[i]) : 0);
            b.u16(0x0018);
            b.u16(0xFFFF);
        } else {
            b.begin("sowt");  // 16-bit little-endian PCM
            b.zeros(6);
            b.u16(1);
            b.zeros(8);
            b.u16(t.channels);
            b.u16(16);
            b.u16(0);
            b.u16(0);
            b.u32(t.sample_rate << 16);
        }
        b.end();
        b.end();  // stsd

        b.begin_full("stts", 0, 0);
        std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;  // count, delta
        if (t.video) {
            for (std::uint32_t d : t.video_deltas()) {
                if (!runs.empty() && runs.back().second == d) ++runs.back().first;
                else runs.emplace_back(1, d);
            }
        } else if (t.audio_frames) {
            runs.emplace_back(static_cast<std::uint32_t>(t.audio_frames), 1);
        }
        b.u32(static_cast<std::uint32_t>(runs.size()));
        for (auto [count, delta] : runs) {
            b.u32(count);
            b.u32(delta);
        }
        b.end();

        b.begin_full("stsc", 0, 0);
        std::vector<std::pair<std::uint32_t, std::uint32_t>> chunk_runs;  // first chunk, samples per chunk
        for (std::size_t i = 0; i < t.chunk_sizes.size(); ++i) {
            std::uint32_t per_chunk = t.video ? 1 : t.chunk_sizes[i];
            if (chunk_runs.empty() || chunk_runs.back().second != per_chunk)
                chunk_runs.emplace_back(static_cast<std::uint32_t>(i + 1), per_chunk);
        }
        b.u32(static_cast<std::uint32_t>(chunk_runs.size()));
        for (auto [first, per_chunk] : chunk_runs) {
            b.u32(first);
            b.u32(per_chunk);
            b.u32(1);
        }
        b.end();

        b.begin_full("stsz", 0, 0);
        if (t.video) {
            b.u32(0);
            b.u32(static_cast<std::uint32_t>(t.chunk_sizes.size()));
            for (std::uint32_t size : t.chunk_sizes) b.u32(size);
        } else if (t.audio_frames == 0) {
            b.u32(0);  // fragmented: every run gives its own sizes
            b.u32(0);
        } else {
            b.u32(t.channels * 2u);
            b.u32(static_cast<std::uint32_t>(t.audio_frames));
        }
        b.end();

        const bool wide = !t.chunk_offsets.empty() && t.chunk_offsets.back() > 0xFFFFFFFFull;
        b.begin_full(wide ? "co64" : "stco", 0, 0);
        b.u32(static_cast<std::uint32_t>(t.chunk_offsets.size()));
        for (std::uint64_t off : t.chunk_offsets) {
            if (wide) b.u64(off);
            else b.u32(static_cast<std::uint32_t>(off));
        }
        b.end();
        b.end();  // stbl
    }

    ComScope com_;  // first in, last out: every COM object below is gone before COM ends
    std::mutex mutex_;
    UniqueFile file_;
    State state_ = State::Setup;
    HRESULT failure_ = S_OK;
    std::vector<Track> tracks_;
    std::uint64_t written_ = 0;
    std::uint64_t mdat_at_ = 0;
    const bool fragmented_;
    std::size_t mvhd_duration_at_ = 0, mehd_duration_at_ = 0;  // within the moov
    std::uint64_t moov_at_ = 0;
    std::uint32_t fragment_sequence_ = 0;
    const RecordingIdentity identity_ = new_recording_identity();
    JpegCoder jpeg_;  // this thread's: the first picture, and a fragmented file's
    std::deque<Queued> queue_;
    // Not jobs: the writer's own helpers, joined by its destructor; the job that writes
    // through the writer is the work that is counted and waited for.
    std::vector<UniqueHandle> coders_;
    std::condition_variable work_, coded_;
    bool stopping_ = false;
};

}  // namespace

bool media_standin_selected() noexcept {
    int chosen = MEDIA_OVERRIDE.load();
    if (chosen >= 0) return chosen == 1;
    char value[8];
    DWORD n = GetEnvironmentVariableA(MEDIA_STANDIN_ENV, value, sizeof value);
    if (n == 0) return false;
    return !(n == 1 && value[0] == '0');
}

void select_media_standin(bool on) noexcept { MEDIA_OVERRIDE.store(on ? 1 : 0); }
void set_standin_disk_space_for_testing(std::optional<std::uint64_t> bytes) noexcept {
    DISK_SPACE.store(bytes ? static_cast<std::int64_t>(std::min<std::uint64_t>(*bytes, INT64_MAX)) : -1);
}
void clear_media_standin_selection() noexcept { MEDIA_OVERRIDE.store(-1); }

HRESULT create_standin_sink_writer(const fs::path& path, IMFAttributes* attributes, IMFSinkWriter** out,
                                   bool readable) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    // As with the platform's writer, the container type chooses fragments; the plain
    // MP4 layout (index written last) otherwise.
    GUID container = GUID_NULL;
    const bool fragmented = attributes && SUCCEEDED(attributes->GetGUID(MF_TRANSCODE_CONTAINERTYPE, &container)) &&
                            container == MFTranscodeContainerType_FMPEG4;
    // Like the platform's writer, the file cannot be opened for reading while it is written,
    // unless the caller asked for a file others may read.
    ComPtr<IMFAttributes> settings;
    HRESULT hr = MFCreateAttributes(settings.put(), 4);
    if (SUCCEEDED(hr) && attributes) hr = attributes->CopyAllItems(settings.get());
    if (FAILED(hr)) return hr;
    UniqueFile file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE | (readable ? FILE_SHARE_READ : 0), nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return HRESULT_FROM_WIN32(GetLastError());
    try {
        *out = new StandinSinkWriter(std::move(file), fragmented, std::move(settings));
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT standin_sink_writer_settings(IMFSinkWriter* writer, IMFAttributes** out) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    auto* standin = dynamic_cast<StandinSinkWriter*>(writer);
    if (!standin) return E_NOINTERFACE;
    *out = standin->settings().get();
    (*out)->AddRef();
    return S_OK;
}

void standin_refuse_hardware_transforms(bool on) noexcept { REFUSE_HARDWARE.store(on); }

}  // namespace qc
