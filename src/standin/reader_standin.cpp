// The source-reader bridge: RGB32 video from a decoder that offers only YUV types.
#include "standin/media_standin.h"

#include "standin/com_object.h"

#include <mferror.h>

#include <mftransform.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <mutex>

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

HRESULT create_converter(const GUID& input, IMFTransform** out) {
    MFT_REGISTER_TYPE_INFO in{MFMediaType_Video, input};
    MFT_REGISTER_TYPE_INFO rgb{MFMediaType_Video, MFVideoFormat_RGB32};
    IMFActivate** found = nullptr;
    UINT32 count = 0;
    HRESULT hr = MFTEnumEx(MFT_CATEGORY_VIDEO_PROCESSOR, MFT_ENUM_FLAG_SYNCMFT | MFT_ENUM_FLAG_LOCALMFT |
                           MFT_ENUM_FLAG_SORTANDFILTER, &in, &rgb, &found, &count);
    HRESULT made = E_FAIL;
    if (SUCCEEDED(hr)) {
        for (UINT32 i = 0; i < count; ++i) {
            if (FAILED(made)) made = found[i]->ActivateObject(IID_IMFTransform, reinterpret_cast<void**>(out));
            found[i]->Release();
        }
        CoTaskMemFree(found);
    }
    if (SUCCEEDED(made)) return made;
    // The colour converter serves where no processor is registered for the type.
    return CoCreateInstance(COLOR_CONVERTER, nullptr, CLSCTX_INPROC_SERVER, IID_IMFTransform,
                            reinterpret_cast<void**>(out));
}

class Rgb32BridgeReader final : public ComObject<IMFSourceReader> {
public:
    Rgb32BridgeReader(IMFSourceReader* real, EditListSkips skips) : real_(real), skips_(skips) { real_->AddRef(); }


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
        return hr;
    }

    HRESULT STDMETHODCALLTYPE ReadSample(DWORD index, DWORD flags, DWORD* actual_index, DWORD* stream_flags,
                                         LONGLONG* timestamp, IMFSample** sample) override {
        std::lock_guard lock(mutex_);
        if (HRESULT injected = take_read(); FAILED(injected)) return injected;
        DWORD actual = 0;
        ComPtr<IMFSample> got;
        HRESULT hr = real_->ReadSample(index, flags, &actual, stream_flags, timestamp, sample ? got.put() : nullptr);
        if (SUCCEEDED(hr)) seek_unsettled_ = false;
        if (actual_index) *actual_index = actual;
        if (SUCCEEDED(hr) && (skips_.video != 0 || skips_.audio != 0)) {
            const std::int64_t skip = is_video(actual) ? skips_.video : skips_.audio;
            if (timestamp) *timestamp -= skip;
            LONGLONG t = 0;
            if (got && SUCCEEDED(got->GetSampleTime(&t))) (void)got->SetSampleTime(t - skip);
        }
        if (FAILED(hr) || !sample) return hr;
        *sample = nullptr;
        if (!got) return hr;
        if (!converter_ || actual != video_index_) {
            *sample = got.detach();
            return hr;
        }
        return convert(got.get(), sample);
    }

    HRESULT STDMETHODCALLTYPE Flush(DWORD index) override { return real_->Flush(index); }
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

    // Resolves the first video stream's index once.
    bool is_video(DWORD index) {
        if (index == DWORD(MF_SOURCE_READER_FIRST_VIDEO_STREAM)) return true;
        if (!video_index_known_) {
            for (DWORD i = 0; i < 64; ++i) {
                ComPtr<IMFMediaType> t;
                HRESULT hr = real_->GetNativeMediaType(i, 0, t.put());
                if (hr == MF_E_INVALIDSTREAMNUMBER) break;
                GUID major{};
                if (SUCCEEDED(hr) && SUCCEEDED(t->GetGUID(MF_MT_MAJOR_TYPE, &major)) && major == MFMediaType_Video) {
                    video_index_ = i;
                    break;
                }
            }
            video_index_known_ = true;
        }
        return index == video_index_;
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
        (void)is_video(0);  // learn the index while the reader is fresh
        return S_OK;
    }

    HRESULT convert(IMFSample* in, IMFSample** out) {
        LONGLONG time = 0, duration = 0;
        const bool has_time = SUCCEEDED(in->GetSampleTime(&time));
        const bool has_duration = SUCCEEDED(in->GetSampleDuration(&duration));
        HRESULT hr = converter_->ProcessInput(0, in, 0);
        if (FAILED(hr)) return hr;
        MFT_OUTPUT_STREAM_INFO info{};
        if (FAILED(hr = converter_->GetOutputStreamInfo(0, &info))) return hr;
        ComPtr<IMFSample> result;
        const bool provides = info.dwFlags & (MFT_OUTPUT_STREAM_PROVIDES_SAMPLES | MFT_OUTPUT_STREAM_CAN_PROVIDE_SAMPLES);
        if (!provides) {
            ComPtr<IMFMediaBuffer> buffer;
            DWORD size = std::max<DWORD>(info.cbSize, width_ * height_ * 4);
            if (FAILED(hr = MFCreateMemoryBuffer(size, buffer.put()))) return hr;
            if (FAILED(hr = MFCreateSample(result.put()))) return hr;
            if (FAILED(hr = result->AddBuffer(buffer.get()))) return hr;
        }
        MFT_OUTPUT_DATA_BUFFER data{};
        data.pSample = result.get();
        DWORD status = 0;
        hr = converter_->ProcessOutput(0, 1, &data, &status);
        if (data.pEvents) data.pEvents->Release();
        if (provides && data.pSample) result = ComPtr<IMFSample>(data.pSample);
        if (FAILED(hr)) return hr;
        if (!result) return E_UNEXPECTED;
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
    DWORD video_index_ = 0;
    bool video_index_known_ = false;
    bool seek_unsettled_ = false;  // a seek not yet followed by a read
    EditListSkips skips_;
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

HRESULT wrap_source_reader_rgb32(IMFSourceReader* real, IMFSourceReader** out, EditListSkips skips) noexcept {
    if (!real || !out) return E_POINTER;
    try {
        *out = new Rgb32BridgeReader(real, skips);
    } catch (...) {
        *out = nullptr;
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

}  // namespace qc
