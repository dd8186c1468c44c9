// Where the media code gets its Media Foundation sink writer and source reader: the
// platform's, or the stand-in's (src/standin) when QUILLCAST_MEDIA_STANDIN selects it.
// The one place that chooses.
#pragma once

#include "com.h"
#include "error.h"
#include "files.h"

#include <mfapi.h>
#include <mfidl.h>
#include <mfreadwrite.h>
#include <strmif.h>

// The encoder settings interface that the sink writer gives per stream; mingw-w64's
// strmif.h declares it without its interface id.
__CRT_UUID_DECL(ICodecAPI, 0x901db4c7, 0x31ce, 0x41a2, 0x85, 0xdc, 0x8f, 0xa0, 0xbf, 0x41, 0xb8, 0xda)

namespace qc {

// One start of Media Foundation (MFStartup, full), ended by MFShutdown when the object goes.
// The platform counts starts: every start that succeeded is ended once, and the platform
// stops when the last one ends.
class MediaFoundationScope {
public:
    MediaFoundationScope() noexcept;
    ~MediaFoundationScope();
    MediaFoundationScope(const MediaFoundationScope&) = delete;
    MediaFoundationScope& operator=(const MediaFoundationScope&) = delete;
    // The start's result (MFStartup's).
    [[nodiscard]] HRESULT status() const noexcept { return status_; }

private:
    HRESULT status_;
};
// Media Foundation for the rest of the process: the first call starts it, the process's
// normal exit ends it. For threads that come and go without a scope of their own.
void start_media_foundation_for_process() noexcept;

// Media Foundation is bound when first called, not by the loader: Windows N and KN editions
// have none until the Media Feature Pack is installed, and screenshots, the editor, History,
// Settings and updates must work there. Without it every Media Foundation call fails with
// HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND).
inline constexpr std::string_view MEDIA_FEATURE_PACK_MISSING =
    "recording needs the Media Feature Pack, which this Windows does not have: install it under Settings > "
    "Apps > Optional features, then start Quillcast again";
// Whether Media Foundation can be loaded; otherwise the error above.
[[nodiscard]] Status require_media_foundation();

// A sink writer for an MP4 file at `path`; `attributes` may be null. `readable`: others may
// open the file for reading while it is written (a recording's partial, whose head is
// copied beside it); otherwise the file is the writer's alone until it is done.
HRESULT open_mp4_sink_writer(const fs::path& path, IMFAttributes* attributes, IMFSinkWriter** out,
                             bool readable = false) noexcept;
// A source reader for the file that can deliver RGB32 video; errors carry "open reader for <path>".
[[nodiscard]] Result<ComPtr<IMFSourceReader>> open_media_source_reader(const fs::path& path, IMFAttributes* attributes);

}  // namespace qc
