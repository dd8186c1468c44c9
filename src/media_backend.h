// Where the media code gets its Media Foundation sink writer and source reader: the
// platform's, or the stand-in's (src/standin) when QUILLCAST_MEDIA_STANDIN selects it.
// The one place that chooses.
#pragma once

#include "error.h"
#include "files.h"
#include "handle.h"

#include <mfapi.h>
#include <mfidl.h>
#include <mfreadwrite.h>

namespace qc {

// A sink writer for an MP4 file at `path`; `attributes` may be null.
HRESULT open_mp4_sink_writer(const fs::path& path, IMFAttributes* attributes, IMFSinkWriter** out) noexcept;
// A source reader for the file that can deliver RGB32 video; errors carry "open reader".
[[nodiscard]] Result<ComPtr<IMFSourceReader>> open_media_source_reader(const fs::path& path, IMFAttributes* attributes);

}  // namespace qc
