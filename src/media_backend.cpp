#include "media_backend.h"

#include "com.h"
#include "standin/media_standin.h"

namespace qc {

MediaFoundationScope::MediaFoundationScope() noexcept : status_(MFStartup(MF_VERSION, MFSTARTUP_FULL)) {}

MediaFoundationScope::~MediaFoundationScope() {
    if (SUCCEEDED(status_)) (void)MFShutdown();
}

void start_media_foundation_for_process() noexcept {
    static MediaFoundationScope process;  // ended with the other statics at exit
}

HRESULT open_mp4_sink_writer(const fs::path& path, IMFAttributes* attributes, IMFSinkWriter** out) noexcept {
    // Wine has no container writer at all: the stand-in takes over only when selected.
    if (media_standin_selected()) return create_standin_sink_writer(path, attributes, out);
    return MFCreateSinkWriterFromURL(path.c_str(), nullptr, attributes, out);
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
