// Media Foundation pieces that Wine lacks, for running the program's own media code
// there: a sink writer that writes real MP4 files (JPEG frames, 16-bit PCM) and a
// source-reader bridge that turns the decoder's YUV frames into the RGB32 the
// program asks for. Chosen only explicitly: QUILLCAST_MEDIA_STANDIN or
// select_media_standin(true); never active by themselves.
#pragma once

#include "files.h"
#include "handle.h"

#include <mfapi.h>
#include <mfidl.h>
#include <mfreadwrite.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace qc {

inline constexpr const char* MEDIA_STANDIN_ENV = "QUILLCAST_MEDIA_STANDIN";

// True when QUILLCAST_MEDIA_STANDIN is set to a value other than "" and "0", or a
// test chose the stand-ins.
[[nodiscard]] bool media_standin_selected() noexcept;
// Tests: force the choice (true/false) regardless of the environment.
void select_media_standin(bool on) noexcept;
// Tests: back to the environment's choice.
void clear_media_standin_selection() noexcept;

// Tests: the stand-in writers may write `bytes` more bytes in all, as on a nearly full
// volume; a write past that writes what fits and fails with ERROR_DISK_FULL. None: no
// limit.
void set_standin_disk_space_for_testing(std::optional<std::uint64_t> bytes) noexcept;

// In place of MFCreateSinkWriterFromURL: an IMFSinkWriter that accepts an H.264 video
// stream fed with RGB32 frames and an AAC audio stream fed with 16-bit PCM, refuses
// what the platform's encoders refuse (odd frame sides, more than 9,400,000 pixels,
// unsupported audio formats, times that go back), and writes an ISO base media file
// with JPEG-coded frames and the PCM itself. Like the real writer it follows
// MF_TRANSCODE_CONTAINERTYPE in `attributes` (which may be null): with
// MFTranscodeContainerType_FMPEG4 the moov comes first and the samples follow in
// moof + mdat fragments about a second long, so a file cut off at any moment plays up
// to its last whole fragment; otherwise the index is written by Finalize only, and an
// unfinished file does not open.
// `readable`: others may open the file for reading while it is written, as the platform
// writer's file is when the program gives it a stream of its own.
HRESULT create_standin_sink_writer(const fs::path& path, IMFAttributes* attributes, IMFSinkWriter** out,
                                   bool readable = false) noexcept;
// What a stand-in writer was opened with (a copy of its attributes) and what was set
// through its video encoder's ICodecAPI (each setting under its own id, as a UINT32):
// one store, for tests. E_NOINTERFACE for a writer that is not the stand-in.
HRESULT standin_sink_writer_settings(IMFSinkWriter* writer, IMFAttributes** out) noexcept;
// Tests: stand-in writers made from now on refuse the video input type while hardware
// transforms are asked for (MF_E_TOPO_CODEC_NOT_FOUND), as a hardware encoder that will
// not take the stream does.
void standin_refuse_hardware_transforms(bool on) noexcept;

// The media time that the edit list of the file's first video and first sound track
// cuts off before presentation time 0 (B-frame reordering delay, AAC priming), in
// 100 ns; 0 for a track without one or a file that cannot be read.
struct EditListSkips {
    std::int64_t video = 0, audio = 0;
};
[[nodiscard]] EditListSkips read_edit_list_skips(const fs::path& path) noexcept;

// The presentation times of a fragmented file's first video track, from its sample tables
// (the moov's own samples and every whole fragment: tfdt, trun and their composition
// offsets), in 100 ns with the edit list's skip taken off as the bridge takes it, in
// presentation order. Beside each, the time Wine's reader gives that frame: it adds the
// first sample's composition offset once more to the first group of samples (the moov's
// own, else the first fragment's), and gives no frame a time earlier than the one
// before. None for a file that is not fragmented or whose tables cannot be read.
struct FragmentedVideoTimes {
    std::vector<std::int64_t> times;
    std::vector<std::int64_t> reader_times;  // never decreasing
};
[[nodiscard]] std::optional<FragmentedVideoTimes> read_fragmented_video_times(const fs::path& path) noexcept;

// The first sound track of a file when it is AAC in plain sample tables: its access
// units in decoding order, for decoding the end of the sound that Wine's reader leaves
// out. None for other codecs, fragmented files and tables that do not add up.
struct AacAccessUnit {
    std::uint64_t offset = 0;  // in the file
    std::uint32_t size = 0;
    std::uint64_t time = 0;    // media timescale, edit list not applied
    std::uint32_t duration = 0;
};
struct AacTrack {
    std::uint32_t timescale = 0;
    std::vector<std::uint8_t> config;  // the AudioSpecificConfig
    std::vector<AacAccessUnit> units;
};
[[nodiscard]] std::optional<AacTrack> read_aac_track(const fs::path& path) noexcept;

// Wraps a source reader so that RGB32 can be set as the video output type even where
// the decoder offers only YUV types: the platform's video processor converts each
// frame. A reader that accepts RGB32 itself is used as it is. Wine's reader ignores
// edit lists: the bridge applies `skips` to the times it reports and seeks to. Wine's
// reader also ends an AAC sound track one frame short: when its sound ends before the
// track of `source` (the file read; may be empty) does, the bridge decodes the rest
// with the platform's AAC decoder and hands it out as one more sample before the end.
HRESULT wrap_source_reader_rgb32(IMFSourceReader* real, IMFSourceReader** out, EditListSkips skips = {},
                                 const fs::path& source = {}) noexcept;
// Tests: the readers bridged from now on give `reads` more reads in all, then every
// read fails with `failure`, as a reader meeting a damaged file does. None: no failure.
void set_standin_read_failure_for_testing(std::optional<std::uint32_t> reads, HRESULT failure = E_INVALIDARG) noexcept;

// Wine's reader now and then hangs for ever on an MP4 without its index (a file cut
// short, or one whose writer never finished). Called before the reader is created:
// a box-structured file whose top level holds no moov fails here with E_FAIL, as the
// reader otherwise reports it; a file that cannot be opened gives that error; any
// other file is left to the reader (S_OK).
HRESULT standin_check_indexed(const fs::path& path) noexcept;

}  // namespace qc
