#include "media_backend.h"

#include "com.h"
#include "standin/media_standin.h"

#include <shlwapi.h>

// mfplat.dll's byte stream over a COM stream, which mingw-w64's mfidl.h does not declare.
extern "C" HRESULT WINAPI MFCreateMFByteStreamOnStream(IStream* stream, IMFByteStream** out);

namespace qc {
namespace {

// Loaded once, from the system folder only; null when the system has no Media Foundation.
HMODULE media_platform_module() {
    static const HMODULE module = LoadLibraryExW(L"mfplat.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return module;
}
HMODULE media_readwrite_module() {
    static const HMODULE module = LoadLibraryExW(L"mfreadwrite.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return module;
}

constexpr HRESULT MEDIA_FOUNDATION_MISSING = HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);

template <class Fn>
Fn media_entry(HMODULE module, const char* name) {
    return module ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
}

}  // namespace

Status require_media_foundation() {
    if (media_platform_module() && media_readwrite_module()) return {};
    return fail(std::string(MEDIA_FEATURE_PACK_MISSING));
}

MediaFoundationScope::MediaFoundationScope() noexcept : status_(MFStartup(MF_VERSION, MFSTARTUP_FULL)) {}

MediaFoundationScope::~MediaFoundationScope() {
    if (SUCCEEDED(status_)) (void)MFShutdown();
}

void start_media_foundation_for_process() noexcept {
    static MediaFoundationScope process;  // ended with the other statics at exit
}

HRESULT open_mp4_sink_writer(const fs::path& path, IMFAttributes* attributes, IMFSinkWriter** out, bool readable) noexcept {
    // Wine has no container writer at all: the stand-in takes over only when selected.
    if (media_standin_selected()) return create_standin_sink_writer(path, attributes, out, readable);
    if (!readable) return MFCreateSinkWriterFromURL(path.c_str(), nullptr, attributes, out);
    // The writer's own file opening shares nothing; a stream of the program's own lets
    // others read the file (never write it) while the writer has it.
    ComPtr<IStream> file;
    HRESULT hr = SHCreateStreamOnFileEx(path.c_str(), STGM_CREATE | STGM_READWRITE | STGM_SHARE_DENY_WRITE,
                                        FILE_ATTRIBUTE_NORMAL, TRUE, nullptr, file.put());
    if (FAILED(hr)) return hr;
    ComPtr<IMFByteStream> stream;
    hr = MFCreateMFByteStreamOnStream(file.get(), stream.put());
    if (FAILED(hr)) return hr;
    return MFCreateSinkWriterFromURL(path.c_str(), stream.get(), attributes, out);
}

Result<ComPtr<IMFSourceReader>> open_media_source_reader(const fs::path& path, IMFAttributes* attributes) {
    // The file is named: a message about a video that cannot be opened says which one.
    const std::string step = "open reader for " + path_utf8(path);
    if (media_standin_selected()) {
        // Wine's reader can hang on a file without its index: such a file is refused first.
        HRESULT hr = standin_check_indexed(path);
        if (FAILED(hr)) return fail_hr(hr, step);
    }
    ComPtr<IMFSourceReader> reader;
    HRESULT hr = MFCreateSourceReaderFromURL(path.c_str(), attributes, reader.put());
    if (FAILED(hr) || !reader) return fail_hr(FAILED(hr) ? hr : E_POINTER, step);
    // Wine's decoders give YUV only: the stand-in bridges to RGB32 when it is chosen.
    if (media_standin_selected()) {
        ComPtr<IMFSourceReader> bridged;
        hr = wrap_source_reader_rgb32(reader.get(), bridged.put(), read_edit_list_skips(path), path);
        if (FAILED(hr)) return fail_hr(hr, step);
        return bridged;
    }
    return reader;
}

}  // namespace qc

// The program's Media Foundation entry points, bound at their first call (see
// require_media_foundation). The import libraries are not linked, so every caller comes here.
#define QC_MEDIA_CALL(module, name, ...)                                                         \
    static const auto bound = ::qc::media_entry<decltype(&name)>(::qc::module(), #name);          \
    return bound ? bound(__VA_ARGS__) : ::qc::MEDIA_FOUNDATION_MISSING

extern "C" {

HRESULT WINAPI MFStartup(ULONG version, DWORD flags) { QC_MEDIA_CALL(media_platform_module, MFStartup, version, flags); }
HRESULT WINAPI MFShutdown() { QC_MEDIA_CALL(media_platform_module, MFShutdown); }
HRESULT WINAPI MFCreateMediaType(IMFMediaType** type) { QC_MEDIA_CALL(media_platform_module, MFCreateMediaType, type); }
HRESULT WINAPI MFCreateSample(IMFSample** sample) { QC_MEDIA_CALL(media_platform_module, MFCreateSample, sample); }
HRESULT WINAPI MFCreateMemoryBuffer(DWORD length, IMFMediaBuffer** buffer) {
    QC_MEDIA_CALL(media_platform_module, MFCreateMemoryBuffer, length, buffer);
}
HRESULT WINAPI MFCreateAttributes(IMFAttributes** attributes, UINT32 size) {
    QC_MEDIA_CALL(media_platform_module, MFCreateAttributes, attributes, size);
}
HRESULT WINAPI MFTEnumEx(GUID category, UINT32 flags, const MFT_REGISTER_TYPE_INFO* input,
                         const MFT_REGISTER_TYPE_INFO* output, IMFActivate*** activates, UINT32* count) {
    QC_MEDIA_CALL(media_platform_module, MFTEnumEx, category, flags, input, output, activates, count);
}
HRESULT WINAPI MFCreateMFByteStreamOnStream(IStream* stream, IMFByteStream** out) {
    QC_MEDIA_CALL(media_platform_module, MFCreateMFByteStreamOnStream, stream, out);
}
HRESULT WINAPI MFCreateSinkWriterFromURL(const WCHAR* url, IMFByteStream* stream, IMFAttributes* attributes,
                                         IMFSinkWriter** writer) {
    QC_MEDIA_CALL(media_readwrite_module, MFCreateSinkWriterFromURL, url, stream, attributes, writer);
}
HRESULT WINAPI MFCreateSourceReaderFromURL(const WCHAR* url, IMFAttributes* attributes, IMFSourceReader** reader) {
    QC_MEDIA_CALL(media_readwrite_module, MFCreateSourceReaderFromURL, url, attributes, reader);
}

}  // extern "C"

#undef QC_MEDIA_CALL
