// The source-reader bridge: RGB32 video from a decoder that offers only YUV types, and
// the end of an AAC sound track that Wine's reader does not decode.
#include "standin/media_standin.h"

#include "com.h"
#include "standin/com_object.h"

#include <mferror.h>

#include <mftransform.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <mutex>
#include <vector>

namespace qc {
namespace {

// Native decoder types the converter is offered, in order of preference.
const GUID* const YUV_TYPES[] = {&MFVideoFormat_NV12, &MFVideoFormat_I420, &MFVideoFormat_IYUV, &MFVideoFormat_YV12,
                                 &MFVideoFormat_YUY2};

// The platform's colour converter (CLSID_CColorConvertDMO), declared here so that the
// stand-in needs no further import library.
constexpr GUID COLOR_CONVERTER = {0x98230571, 0x0087, 0x4204, {0xb0, 0x20, 0x32, 0x82, 0x53, 0x8e, 0x57, 0xd3}};

std::atomic<std::int64_t> READS_LEFT{-1};  // reads before the injected failure; -1: none
std::atomic<HRESULT> READ_FAILURE{E_INVALIDARG};

// S_OK while reads are left (taking one), the injected failure after.
HRESULT take_read() noexcept {
    std::int64_t left = READS_LEFT.load();
    for (;;) {
        if (left < 0) return S_OK;
        if (left == 0) return READ_FAILURE.load();
        if (READS_LEFT.compare_exchange_weak(left, left - 1)) return S_OK;
    }
}

bool major_and_subtype(IMFMediaType* t, GUID& major, GUID& sub) {
    return t && SUCCEEDED(t->GetGUID(MF_MT_MAJOR_TYPE, &major)) && SUCCEEDED(t->GetGUID(MF_MT_SUBTYPE, &sub));
}

HRESULT clone_type(IMFMediaType* src, IMFMediaType** out) {
    ComPtr<IMFMediaType> t;
    HRESULT hr = MFCreateMediaType(t.put());
    if (SUCCEEDED(hr)) hr = src->CopyAllItems(t.get());
    if (SUCCEEDED(hr)) *out = t.detach();
    return hr;
}

// The first transform of `category` that the platform lists for the types.
HRESULT first_transform(const GUID& category, const MFT_REGISTER_TYPE_INFO* in, const MFT_REGISTER_TYPE_INFO* out_type,
                        IMFTransform** out) {
    IMFActivate** found = nullptr;
    UINT32 count = 0;
    HRESULT hr = MFTEnumEx(category, MFT_ENUM_FLAG_SYNCMFT | MFT_ENUM_FLAG_LOCALMFT | MFT_ENUM_FLAG_SORTANDFILTER, in,
                           out_type, &found, &count);
    HRESULT made = FAILED(hr) ? hr : MF_E_TOPO_CODEC_NOT_FOUND;
    if (SUCCEEDED(hr)) {
        for (UINT32 i = 0; i < count; ++i) {
            if (FAILED(made)) made = found[i]->ActivateObject(IID_IMFTransform, reinterpret_cast<void**>(out));
            found[i]->Release();
        }
        CoTaskMemFree(found);
    }
    return made;
}

HRESULT create_converter(const GUID& input, IMFTransform** out) {
    MFT_REGISTER_TYPE_INFO in{MFMediaType_Video, input};
    MFT_REGISTER_TYPE_INFO rgb{MFMediaType_Video, MFVideoFormat_RGB32};
    if (SUCCEEDED(first_transform(MFT_CATEGORY_VIDEO_PROCESSOR, &in, &rgb, out))) return S_OK;
    // The colour converter serves where no processor is registered for the type.
    return CoCreateInstance(COLOR_CONVERTER, nullptr, CLSCTX_INPROC_SERVER, IID_IMFTransform,
                            reinterpret_cast<void**>(out));
}

// One output sample of `transform` in `result` (a buffer of at least `min_size` bytes
// when the transform does not provide its own); the transform's HRESULT as it stands,
// MF_E_TRANSFORM_NEED_MORE_INPUT included.
HRESULT process_output(IMFTransform* transform, DWORD min_size, ComPtr<IMFSample>& result) {
    MFT_OUTPUT_STREAM_INFO info{};
    HRESULT hr = transform->GetOutputStreamInfo(0, &info);
    if (FAILED(hr)) return hr;
    const bool provides = info.dwFlags & (MFT_OUTPUT_STREAM_PROVIDES_SAMPLES | MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES);
    result.reset();
    if (!provides) {
        ComPtr<IMFMediaBuffer> buffer;
        if (FAILED(hr = MFCreateMemoryBuffer(std::max<DWORD>(info.cbSize, min_size), buffer.put()))) return hr;
        if (FAILED(hr = MFCreateSample(result.put()))) return hr;
        if (FAILED(hr = result->AddBuffer(buffer.get()))) return hr;
    }
    MFT_OUTPUT_DATA_BUFFER data{};
    data.pSample = result.get();
    DWORD status = 0;
    hr = transform->ProcessOutput(0, 1, &data, &status);
    if (data.pEvents) data.pEvents->Release();
    if (provides && data.pSample) result = ComPtr<IMFSample>(data.pSample);
    if (SUCCEEDED(hr) && !result) return E_UNEXPECTED;
    return hr;
}

// Everything `transform` has ready, appended to `out`.
HRESULT take_output(IMFTransform* transform, std::vector<std::uint8_t>& out) {
    for (;;) {
        ComPtr<IMFSample> result;
        HRESULT hr = process_output(transform, 1u << 16, result);
        if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) return S_OK;
        if (FAILED(hr)) return hr;
        ComPtr<IMFMediaBuffer> contiguous;
        if (FAILED(hr = result->ConvertToContiguousBuffer(contiguous.put()))) return hr;
        BYTE* bytes = nullptr;
        DWORD length = 0;
        if (FAILED(hr = contiguous->Lock(&bytes, nullptr, &length))) return hr;
        out.insert(out.end(), bytes, bytes + length);
        contiguous->Unlock();
    }
}

// Two access units before the missing stretch give the decoder the overlap of its
// first missing frame; more than a few missing means the reader stopped for another
// reason (a damaged file), and nothing is made up for that.
constexpr std::size_t AAC_OVERLAP_UNITS = 2;
constexpr std::size_t AAC_MAX_MISSING_UNITS = 8;

// The sound of the file's first AAC track from media time `from` (100 ns, edit list not
// applied, as Wine's reader times its samples) to the track's end, decoded by the
// platform's AAC decoder into `format` (the reader's PCM or float type). Empty when the
// track ends by `from`, is not AAC in plain tables or too much is missing.
HRESULT decode_aac_track_end(const fs::path& path, std::int64_t from, IMFMediaType* format,
                             std::vector<std::uint8_t>& pcm) {
    pcm.clear();
    const std::optional<AacTrack> track = read_aac_track(path);
    if (!track || track->units.empty()) return S_FALSE;
    UINT32 rate = 0, channels = 0, block = 0;
    GUID subtype{};
    if (FAILED(format->GetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, &rate)) ||
        FAILED(format->GetUINT32(MF_MT_AUDIO_NUM_CHANNELS, &channels)) ||
        FAILED(format->GetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, &block)) || FAILED(format->GetGUID(MF_MT_SUBTYPE, &subtype)) ||
        !rate || !channels || !block)
        return S_FALSE;
    const std::vector<AacAccessUnit>& units = track->units;
    const std::uint64_t end = units.back().time + units.back().duration;  // media timescale
    // Positions in output frames of the reader's rate.
    auto frames_at = [&](std::uint64_t media) {
        return static_cast<std::int64_t>(static_cast<unsigned __int128>(media) * rate / track->timescale);
    };
    const std::int64_t from_frame = std::llround(double(from) * rate / 1e7);
    const std::int64_t end_frame = frames_at(end);
    if (from_frame >= end_frame) return S_FALSE;
    std::size_t first_missing = units.size();
    for (std::size_t i = 0; i < units.size(); ++i)
        if (frames_at(units[i].time + units[i].duration) > from_frame) {
            first_missing = i;
            break;
        }
    if (first_missing == units.size() || units.size() - first_missing > AAC_MAX_MISSING_UNITS) return S_FALSE;
    const std::size_t first = first_missing >= AAC_OVERLAP_UNITS ? first_missing - AAC_OVERLAP_UNITS : 0;

    MFT_REGISTER_TYPE_INFO aac{MFMediaType_Audio, MFAudioFormat_AAC};
    ComPtr<IMFTransform> decoder;
    HRESULT hr = first_transform(MFT_CATEGORY_AUDIO_DECODER, &aac, nullptr, decoder.put());
    if (FAILED(hr)) return hr;
    ComPtr<IMFMediaType> input;
    if (FAILED(hr = MFCreateMediaType(input.put()))) return hr;
    input->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
    input->SetGUID(MF_MT_SUBTYPE, MFAudioFormat_AAC);
    input->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, rate);
    input->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, channels);
    input->SetUINT32(MF_MT_AAC_PAYLOAD_TYPE, 0);  // raw access units
    // HEAACWAVEINFO after its WAVEFORMATEX: payload type, profile, struct type and
    // reserved fields (12 bytes, all 0 for raw AAC), then the AudioSpecificConfig.
    std::vector<std::uint8_t> user_data(12, 0);
    user_data.insert(user_data.end(), track->config.begin(), track->config.end());
    input->SetBlob(MF_MT_USER_DATA, user_data.data(), UINT32(user_data.size()));
    if (FAILED(hr = decoder->SetInputType(0, input.get(), 0))) return hr;
    UINT32 bits = 0;
    (void)format->GetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, &bits);
    hr = MF_E_INVALIDMEDIATYPE;
    for (DWORD i = 0; FAILED(hr); ++i) {
        ComPtr<IMFMediaType> offered;
        if (FAILED(decoder->GetOutputAvailableType(0, i, offered.put()))) break;
        GUID sub{};
        UINT32 offered_bits = 0, offered_rate = 0, offered_channels = 0;
        offered->GetGUID(MF_MT_SUBTYPE, &sub);
        offered->GetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, &offered_bits);
        offered->GetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, &offered_rate);
        offered->GetUINT32(MF_MT_AUDIO_NUM_CHANNELS, &offered_channels);
        if (sub == subtype && offered_bits == bits && offered_rate == rate && offered_channels == channels)
            hr = decoder->SetOutputType(0, offered.get(), 0);
    }
    if (FAILED(hr)) return hr;
    decoder->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0);
    decoder->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0);

    HANDLE raw = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (raw == INVALID_HANDLE_VALUE) return HRESULT_FROM_WIN32(GetLastError());
    UniqueFile file(raw);
    std::vector<std::uint8_t> decoded;
    for (std::size_t i = first; i < units.size(); ++i) {
        const AacAccessUnit& unit = units[i];
        ComPtr<IMFMediaBuffer> buffer;
        if (FAILED(hr = MFCreateMemoryBuffer(std::max<DWORD>(unit.size, 1), buffer.put()))) return hr;
        BYTE* bytes = nullptr;
        if (FAILED(hr = buffer->Lock(&bytes, nullptr, nullptr))) return hr;
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(unit.offset);
        at.OffsetHigh = static_cast<DWORD>(unit.offset >> 32);
        DWORD got = 0;
        const bool read = ReadFile(file.get(), bytes, unit.size, &got, &at) && got == unit.size;
        buffer->Unlock();
        if (!read) return HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
        buffer->SetCurrentLength(unit.size);
        ComPtr<IMFSample> sample;
        if (FAILED(hr = MFCreateSample(sample.put()))) return hr;
        sample->AddBuffer(buffer.get());
        sample->SetSampleTime(static_cast<LONGLONG>(static_cast<unsigned __int128>(unit.time) * 10'000'000 / track->timescale));
        sample->SetSampleDuration(LONGLONG(std::uint64_t(unit.duration) * 10'000'000 / track->timescale));
        hr = decoder->ProcessInput(0, sample.get(), 0);
        if (hr == MF_E_NOTACCEPTING) {
            if (FAILED(hr = take_output(decoder.get(), decoded))) return hr;
            hr = decoder->ProcessInput(0, sample.get(), 0);
        }
        if (FAILED(hr)) return hr;
        if (FAILED(hr = take_output(decoder.get(), decoded))) return hr;
    }
    decoder->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0);
    decoder->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0);
    if (FAILED(hr = take_output(decoder.get(), decoded))) return hr;

    // The decoder gives one frame per access unit from the first one fed on; a decoder
    // that gave fewer (a delay, a lost frame) cannot be placed, and adds nothing.
    const std::int64_t start_frame = frames_at(units[first].time);
    if (std::int64_t(decoded.size() / block) < end_frame - start_frame) return S_FALSE;
    const std::size_t skip = std::size_t(std::max<std::int64_t>(from_frame - start_frame, 0)) * block;
    pcm.assign(decoded.begin() + std::ptrdiff_t(skip), decoded.begin() + std::ptrdiff_t((end_frame - start_frame) * block));
    return S_OK;
}

// Wine's reader misplaces the frames of fragmented files with reordered frames: the first
// fragment's come late by the first frame's reordering delay, and where it ends several
// frames share one time. The file's tables tell both each frame's time and the time the
// reader gives it: a frame is known by the reader's time (the first of those that share
// it, or the one after the frame before when that one shares it too) and takes its own.
// A frame the reader gives another time keeps that time.
class FrameTimeMap {
public:
    explicit FrameTimeMap(std::shared_ptr<const FragmentedVideoTimes> times) : times_(std::move(times)) {}
    bool active() const noexcept { return times_ && !times_->times.empty(); }
    void forget_place() noexcept { next_.reset(); }

    std::int64_t place(std::int64_t reader_time) {
        const std::vector<std::int64_t>& given = times_->reader_times;
        if (next_ && *next_ < given.size() && std::llabs(given[*next_] - reader_time) <= SAME_TIME)
            return times_->times[(*next_)++];
        const auto at = std::lower_bound(given.begin(), given.end(), reader_time - SAME_TIME);
        if (at == given.end() || *at - reader_time > SAME_TIME) {
            next_.reset();
            return reader_time;
        }
        const std::size_t k = std::size_t(at - given.begin());
        next_ = k + 1;
        return times_->times[k];
    }

private:
    // The reader rounds to its own unit: a time this close is the same time.
    static constexpr std::int64_t SAME_TIME = 1'000;
    std::shared_ptr<const FragmentedVideoTimes> times_;
    std::optional<std::size_t> next_;
};

// The frame times of a fragmented file, as its tables give them; none where the reader
// gives every frame its own time (no reordered frames), as in the program's own recordings,
// or where the times run past what the reader says the file lasts (and a second more).
std::shared_ptr<const FragmentedVideoTimes> fragmented_frame_times(IMFSourceReader* real, const fs::path& source) {
    if (source.empty()) return {};
    std::optional<std::int64_t> lasts;
    PROPVARIANT value;
    PropVariantInit(&value);
    if (SUCCEEDED(real->GetPresentationAttribute(DWORD(MF_SOURCE_READER_MEDIASOURCE), MF_PD_DURATION, &value)) &&
        value.vt == VT_UI8)
        lasts = std::int64_t(value.uhVal.QuadPart);
    PropVariantClear(&value);
    auto read = read_fragmented_video_times(source);
    if (!read || read->reader_times == read->times) return {};
    const bool plausible = !lasts || (read->times.front() >= -10'000'000 && read->times.back() <= *lasts + 10'000'000 &&
                                      read->reader_times.back() <= *lasts + 10'000'000);
    if (!plausible) return {};
    return std::make_shared<const FragmentedVideoTimes>(std::move(*read));
}

class Rgb32BridgeReader final : public ComObject<IMFSourceReader> {
public:
    Rgb32BridgeReader(IMFSourceReader* real, EditListSkips skips, fs::path source)
        : real_(real), skips_(skips), source_(std::move(source)), frame_times_(fragmented_frame_times(real, source_)) {
        real_->AddRef();
    }


    HRESULT STDMETHODCALLTYPE GetStreamSelection(DWORD index, WINBOOL* selected) override {
        return real_->GetStreamSelection(index, selected);
    }
    HRESULT STDMETHODCALLTYPE SetStreamSelection(DWORD index, WINBOOL selected) override {
        return real_->SetStreamSelection(index, selected);
    }
    HRESULT STDMETHODCALLTYPE GetNativeMediaType(DWORD index, DWORD type_index, IMFMediaType** type) override {
        return real_->GetNativeMediaType(index, type_index, type);
    }

    HRESULT STDMETHODCALLTYPE GetCurrentMediaType(DWORD index, IMFMediaType** type) override {
        std::lock_guard lock(mutex_);
        if (converter_ && is_video(index)) {
            if (!type) return E_POINTER;
            return clone_type(rgb_type_.get(), type);
        }
        return real_->GetCurrentMediaType(index, type);
    }

    HRESULT STDMETHODCALLTYPE SetCurrentMediaType(DWORD index, DWORD* reserved, IMFMediaType* type) override {
        std::lock_guard lock(mutex_);
        GUID major{}, sub{};
        const bool wants_rgb = major_and_subtype(type, major, sub) && major == MFMediaType_Video &&
                               sub == MFVideoFormat_RGB32 && is_video(index);
        HRESULT hr = real_->SetCurrentMediaType(index, reserved, type);
        if (SUCCEEDED(hr) || !wants_rgb) {
            if (SUCCEEDED(hr) && is_video(index)) converter_.reset();
            return hr;
        }
        // The decoder cannot give RGB32: take a YUV type and convert each frame.
        const HRESULT refused = hr;
        for (const GUID* yuv : YUV_TYPES) {
            ComPtr<IMFMediaType> partial;
            if (FAILED(MFCreateMediaType(partial.put()))) return refused;
            partial->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
            partial->SetGUID(MF_MT_SUBTYPE, *yuv);
            if (FAILED(real_->SetCurrentMediaType(index, nullptr, partial.get()))) continue;
            if (SUCCEEDED(start_converter(*yuv))) return S_OK;
        }
        converter_.reset();
        return refused;
    }

    HRESULT STDMETHODCALLTYPE SetCurrentPosition(REFGUID format, REFPROPVARIANT position) override {
        std::lock_guard lock(mutex_);
        HRESULT hr = S_OK;
        if (format == GUID_NULL && position.vt == VT_I8 && skips_.video > 0) {
            // Wine seeks by decoding time and drops what decodes before it: a seek to
            // media time t gives the frames from presentation time t on, which loses
            // the frame on screen at t. One reordering delay earlier keeps it; the
            // callers drop what lies before the position, as after any seek.
            PROPVARIANT shifted;
            PropVariantInit(&shifted);
            shifted.vt = VT_I8;
            shifted.hVal.QuadPart = std::max<LONGLONG>(position.hVal.QuadPart - skips_.video, 0);
            hr = real_->SetCurrentPosition(format, shifted);
        } else {
            hr = real_->SetCurrentPosition(format, position);
        }
        if (SUCCEEDED(hr) && converter_) converter_->ProcessMessage(MFT_MESSAGE_COMMAND_FLUSH, 0);
        if (SUCCEEDED(hr)) seek_unsettled_ = true;
        if (SUCCEEDED(hr)) forget_audio_end();
        if (SUCCEEDED(hr)) frame_times_.forget_place();
        return hr;
    }

    HRESULT STDMETHODCALLTYPE ReadSample(DWORD index, DWORD flags, DWORD* actual_index, DWORD* stream_flags,
                                         LONGLONG* timestamp, IMFSample** sample) override {
        std::lock_guard lock(mutex_);
        if (HRESULT injected = take_read(); FAILED(injected)) return injected;
        DWORD actual = 0, got_flags = 0;
        LONGLONG ts = 0;
        ComPtr<IMFSample> got;
        HRESULT hr = S_OK;
        if (audio_end_pending_ && (index == DWORD(MF_SOURCE_READER_ANY_STREAM) || is_audio(index))) {
            // The end that the sound's last frames were handed out in front of.
            audio_end_pending_ = false;
            actual = audio_index_;
            got_flags = MF_SOURCE_READERF_ENDOFSTREAM;
            ts = audio_end_pending_time_;
        } else {
            hr = real_->ReadSample(index, flags, &actual, &got_flags, &ts, sample ? got.put() : nullptr);
            if (SUCCEEDED(hr)) seek_unsettled_ = false;
            if (SUCCEEDED(hr) && is_audio(actual)) {
                DWORD length = 0;
                if (got && SUCCEEDED(got->GetTotalLength(&length))) last_audio_ = AudioRead{ts, length};
                if ((got_flags & MF_SOURCE_READERF_ENDOFSTREAM) && sample && !audio_tail_given_) {
                    audio_tail_given_ = true;
                    if (ComPtr<IMFSample> tail = audio_tail(); tail) {
                        // The end follows on the next read of the sound.
                        LONGLONG duration = 0;
                        tail->GetSampleTime(&ts);
                        tail->GetSampleDuration(&duration);
                        got = tail;
                        got_flags &= ~DWORD(MF_SOURCE_READERF_ENDOFSTREAM);
                        audio_end_pending_ = true;
                        audio_end_pending_time_ = ts + duration - skips_.audio;
                    }
                }
            }
            if (SUCCEEDED(hr) && (skips_.video != 0 || skips_.audio != 0)) {
                const std::int64_t skip = is_video(actual) ? skips_.video : skips_.audio;
                ts -= skip;
                LONGLONG t = 0;
                if (got && SUCCEEDED(got->GetSampleTime(&t))) (void)got->SetSampleTime(t - skip);
            }
            if (SUCCEEDED(hr) && got && frame_times_.active() && is_video(actual) &&
                !(got_flags & MF_SOURCE_READERF_ENDOFSTREAM)) {
                ts = frame_times_.place(ts);
                (void)got->SetSampleTime(ts);
            }
        }
        if (actual_index) *actual_index = actual;
        if (stream_flags) *stream_flags = got_flags;
        if (timestamp) *timestamp = ts;
        if (FAILED(hr) || !sample) return hr;
        *sample = nullptr;
        if (!got) return hr;
        if (!converter_ || actual != video_index_) {
            *sample = got.detach();
            return hr;
        }
        return convert(got.get(), sample);
    }

    HRESULT STDMETHODCALLTYPE Flush(DWORD index) override {
        std::lock_guard lock(mutex_);
        forget_audio_end();
        frame_times_.forget_place();
        return real_->Flush(index);
    }
    HRESULT STDMETHODCALLTYPE GetServiceForStream(DWORD index, REFGUID service, REFIID riid, void** object) override {
        return real_->GetServiceForStream(index, service, riid, object);
    }
    HRESULT STDMETHODCALLTYPE GetPresentationAttribute(DWORD index, REFGUID attribute, PROPVARIANT* value) override {
        return real_->GetPresentationAttribute(index, attribute, value);
    }

private:
    ~Rgb32BridgeReader() override {
        // Wine's media source seeks on its own work queue after SetCurrentPosition has
        // returned, and its shutdown does not wait for that: a reader let go straight
        // after a seek (playback cancelled at once) freed the source under the seek and
        // damaged the heap. A read waits behind the seek on that queue, so it settles it.
        if (seek_unsettled_) {
            DWORD actual = 0, stream_flags = 0;
            LONGLONG timestamp = 0;
            ComPtr<IMFSample> sample;
            (void)real_->ReadSample(DWORD(MF_SOURCE_READER_ANY_STREAM), 0, &actual, &stream_flags, &timestamp,
                                    sample.put());
        }
        converter_.reset();
        real_->Release();
    }

    // Resolves the first video and first audio streams' indices once.
    void learn_streams() {
        if (streams_known_) return;
        for (DWORD i = 0; i < 64; ++i) {
            ComPtr<IMFMediaType> t;
            HRESULT hr = real_->GetNativeMediaType(i, 0, t.put());
            if (hr == MF_E_INVALIDSTREAMNUMBER) break;
            GUID major{};
            if (FAILED(hr) || FAILED(t->GetGUID(MF_MT_MAJOR_TYPE, &major))) continue;
            if (major == MFMediaType_Video && !video_index_known_) {
                video_index_ = i;
                video_index_known_ = true;
            } else if (major == MFMediaType_Audio && !audio_index_known_) {
                audio_index_ = i;
                audio_index_known_ = true;
            }
        }
        streams_known_ = true;
    }
    bool is_video(DWORD index) {
        if (index == DWORD(MF_SOURCE_READER_FIRST_VIDEO_STREAM)) return true;
        learn_streams();
        return video_index_known_ && index == video_index_;
    }
    bool is_audio(DWORD index) {
        if (index == DWORD(MF_SOURCE_READER_FIRST_AUDIO_STREAM)) return true;
        learn_streams();
        return audio_index_known_ && index == audio_index_;
    }

    void forget_audio_end() {
        last_audio_.reset();
        audio_tail_given_ = false;
        audio_end_pending_ = false;
    }

    // Wine's reader stops one AAC frame short of the sound track's end (its decoder is
    // not drained): the sound from where the reader's last sample ended to the track's
    // end, as a sample in the reader's own format and times; none when nothing is missing.
    ComPtr<IMFSample> audio_tail() {
        if (!last_audio_ || source_.empty()) return {};
        ComPtr<IMFMediaType> format;
        if (FAILED(real_->GetCurrentMediaType(audio_index_, format.put()))) return {};
        GUID subtype{};
        UINT32 rate = 0, block = 0;
        if (FAILED(format->GetGUID(MF_MT_SUBTYPE, &subtype)) ||
            (subtype != MFAudioFormat_PCM && subtype != MFAudioFormat_Float) ||
            FAILED(format->GetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, &rate)) ||
            FAILED(format->GetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, &block)) || !rate || !block)
            return {};
        const std::int64_t end = last_audio_->time + std::llround(double(last_audio_->bytes / block) * 1e7 / rate);
        std::vector<std::uint8_t> pcm;
        if (decode_aac_track_end(source_, end, format.get(), pcm) != S_OK || pcm.empty()) return {};
        ComPtr<IMFMediaBuffer> buffer;
        ComPtr<IMFSample> tail;
        BYTE* bytes = nullptr;
        if (FAILED(MFCreateMemoryBuffer(DWORD(pcm.size()), buffer.put())) || FAILED(buffer->Lock(&bytes, nullptr, nullptr)))
            return {};
        std::memcpy(bytes, pcm.data(), pcm.size());
        buffer->Unlock();
        buffer->SetCurrentLength(DWORD(pcm.size()));
        if (FAILED(MFCreateSample(tail.put())) || FAILED(tail->AddBuffer(buffer.get()))) return {};
        tail->SetSampleTime(end);
        tail->SetSampleDuration(std::llround(double(pcm.size() / block) * 1e7 / rate));
        return tail;
    }

    HRESULT start_converter(const GUID& yuv) {
        converter_.reset();
        ComPtr<IMFMediaType> yuv_type;
        HRESULT hr = real_->GetCurrentMediaType(DWORD(MF_SOURCE_READER_FIRST_VIDEO_STREAM), yuv_type.put());
        if (FAILED(hr)) return hr;
        if (FAILED(MFGetAttributeSize(yuv_type.get(), MF_MT_FRAME_SIZE, &width_, &height_)) || !width_ || !height_)
            return MF_E_INVALIDMEDIATYPE;
        ComPtr<IMFMediaType> rgb;
        if (FAILED(hr = clone_type(yuv_type.get(), rgb.put()))) return hr;
        rgb->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_RGB32);
        rgb->DeleteItem(MF_MT_DEFAULT_STRIDE);
        rgb->DeleteItem(MF_MT_SAMPLE_SIZE);
        rgb->SetUINT32(MF_MT_DEFAULT_STRIDE, width_ * 4);
        rgb->SetUINT32(MF_MT_SAMPLE_SIZE, width_ * height_ * 4);
        ComPtr<IMFTransform> converter;
        if (FAILED(hr = create_converter(yuv, converter.put()))) return hr;
        if (FAILED(hr = converter->SetInputType(0, yuv_type.get(), 0))) return hr;
        if (FAILED(hr = converter->SetOutputType(0, rgb.get(), 0))) return hr;
        converter->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0);
        converter_ = converter;
        rgb_type_ = rgb;
        learn_streams();  // while the reader is fresh
        return S_OK;
    }

    HRESULT convert(IMFSample* in, IMFSample** out) {
        LONGLONG time = 0, duration = 0;
        const bool has_time = SUCCEEDED(in->GetSampleTime(&time));
        const bool has_duration = SUCCEEDED(in->GetSampleDuration(&duration));
        HRESULT hr = converter_->ProcessInput(0, in, 0);
        if (FAILED(hr)) return hr;
        ComPtr<IMFSample> result;
        if (FAILED(hr = process_output(converter_.get(), width_ * height_ * 4, result))) return hr;
        if (has_time) result->SetSampleTime(time);
        if (has_duration) result->SetSampleDuration(duration);
        *out = result.detach();
        return S_OK;
    }

    std::mutex mutex_;
    IMFSourceReader* real_;
    ComPtr<IMFTransform> converter_;
    ComPtr<IMFMediaType> rgb_type_;
    UINT32 width_ = 0, height_ = 0;
    DWORD video_index_ = 0, audio_index_ = 0;
    bool video_index_known_ = false, audio_index_known_ = false, streams_known_ = false;
    bool seek_unsettled_ = false;  // a seek not yet followed by a read
    EditListSkips skips_;
    fs::path source_;  // the file, for the sound's last frames and its frame times
    FrameTimeMap frame_times_;
    struct AudioRead {
        LONGLONG time = 0;  // as the reader gave it
        DWORD bytes = 0;
    };
    std::optional<AudioRead> last_audio_;  // the last sound sample since the last seek
    bool audio_tail_given_ = false;        // the sound's end was seen since the last seek
    bool audio_end_pending_ = false;       // the end is still to be handed out, after the tail
    LONGLONG audio_end_pending_time_ = 0;
};

}  // namespace

HRESULT standin_check_indexed(const fs::path& path) noexcept {
    HANDLE raw = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (raw == INVALID_HANDLE_VALUE) return HRESULT_FROM_WIN32(GetLastError());
    UniqueFile file(raw);
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.get(), &size)) return HRESULT_FROM_WIN32(GetLastError());
    const std::uint64_t length = static_cast<std::uint64_t>(size.QuadPart);
    auto read_at = [&](std::uint64_t offset, BYTE* out, DWORD n) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD got = 0;
        return ReadFile(file.get(), out, n, &got, &at) && got == n;
    };
    static constexpr const char* kTopLevel[] = {"ftyp", "moov", "mdat", "free", "skip", "wide", "uuid", "meta", "pdin"};
    std::uint64_t offset = 0;
    for (int boxes = 0; offset + 8 <= length && boxes < 100000; ++boxes) {
        BYTE head[16];
        if (!read_at(offset, head, 8)) return S_OK;
        const std::string type(reinterpret_cast<const char*>(head + 4), 4);
        bool known = false;
        for (const char* t : kTopLevel) known = known || type == t;
        if (!known) return S_OK;  // not a box layout this check knows: the reader decides
        if (type == "moov") return S_OK;
        std::uint64_t box = (std::uint64_t(head[0]) << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
        if (box == 1) {
            if (!read_at(offset + 8, head + 8, 8)) return S_OK;
            box = 0;
            for (int i = 8; i < 16; ++i) box = (box << 8) | head[i];
            if (box < 16) return E_FAIL;
        } else if (box == 0) {
            break;  // runs to the end of the file
        } else if (box < 8) {
            return E_FAIL;
        }
        if (box > length - offset) break;  // cut short
        offset += box;
    }
    return E_FAIL;  // the whole top level seen, no index in it
}

void set_standin_read_failure_for_testing(std::optional<std::uint32_t> reads, HRESULT failure) noexcept {
    READ_FAILURE.store(failure);
    READS_LEFT.store(reads ? static_cast<std::int64_t>(*reads) : -1);
}

HRESULT wrap_source_reader_rgb32(IMFSourceReader* real, IMFSourceReader** out, EditListSkips skips,
                                 const fs::path& source) noexcept {
    if (!real || !out) return E_POINTER;
    try {
        *out = new Rgb32BridgeReader(real, skips, source);
    } catch (...) {
        *out = nullptr;
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

}  // namespace qc
