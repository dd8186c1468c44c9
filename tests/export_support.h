// Test-side helpers for the export tests: numbered clips with a sound track that is
// never silent, written at test time through the program's writer, and what an
// exported file holds as the program's reader and ffprobe see it.
#pragma once

#include "mp4_writer.h"
#include "standin/media_standin.h"
#include "video_decode.h"

#include "media_tools.h"
#include "support.h"
#include "video_clip.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace qc::test {

inline constexpr std::uint32_t EXPORT_AUDIO_RATE = 48000;

// Sample value i of the clip's sound: never 0, different from its neighbours.
inline float export_audio_value(std::size_t i) { return 0.1f + 0.0005f * static_cast<float>((i / 2) % 200); }

// `frames` numbered frames at 30 frames per second (frame k at k x 333,333), with
// 48 kHz stereo sound when `audio` is set; `textured` lays a fine black-and-white checker
// over the lower right part (below the number), where a blur has something to soften.
// Laid out in fragments, as the recorder writes its files.
inline void write_export_clip(const fs::path& file, std::uint32_t w, std::uint32_t h, std::uint32_t frames, bool audio,
                              bool textured = false) {
    select_media_standin(true);
    start_media_foundation();
    std::optional<AudioStreamFormat> format;
    if (audio) format = AudioStreamFormat{EXPORT_AUDIO_RATE, 2};
    auto writer = create_sink_writer(file, w, h, w, h, 30, format, Mp4Layout::Fragmented);
    ASSERT_TRUE(writer) << writer.error().text();
    std::size_t next = 0;
    std::int64_t audio_clock = 0;
    for (std::uint32_t k = 0; k < frames; ++k) {
        auto frame = clip_frame(k, w, h);
        if (textured)
            for (std::uint32_t y = h * 62 / 100; y < h; ++y)
                for (std::uint32_t x = w / 2; x < w; ++x) {
                    std::uint8_t* p = &frame[(std::size_t(y) * w + x) * 4];
                    p[0] = p[1] = p[2] = ((x / 2 + y / 2) % 2) ? 255 : 0;
                }
        ASSERT_TRUE(write_video_frame(writer->writer.get(), writer->video_stream, frame, k * CLIP_PERIOD_30,
                                      CLIP_PERIOD_30));
        if (!audio) continue;
        std::vector<float> batch(3200);  // one frame period of stereo sound
        for (float& v : batch) v = export_audio_value(next++);
        auto d = write_audio_samples(*writer, batch, EXPORT_AUDIO_RATE, 2, audio_clock);
        ASSERT_TRUE(d) << d.error().text();
        audio_clock += *d;
    }
    ASSERT_TRUE(SUCCEEDED(writer->writer->Finalize()));
}

struct ReadFrame {
    std::int64_t timestamp = 0;
    std::vector<std::uint8_t> bytes;  // B, G, R, X
};
struct ReadVideo {
    std::uint32_t width = 0, height = 0;
    std::vector<ReadFrame> frames;
};

// Every frame of a file through the program's reader.
inline ReadVideo read_all_frames(const fs::path& file) {
    ReadVideo out;
    auto v = open_video_reader(file, ReaderStreams::VideoOnly);
    EXPECT_TRUE(v) << v.error().text();
    if (!v) return out;
    out.width = v->width;
    out.height = v->height;
    for (;;) {
        auto f = read_video_frame(*v);
        EXPECT_TRUE(f) << f.error().text();
        if (!f || !*f) break;
        out.frames.push_back({(*f)->timestamp, std::move((*f)->bytes)});
    }
    return out;
}

// The number of a frame's picture or of a part of it (x, y, w, h in pixels).
inline int number_in(const ReadVideo& video, const ReadFrame& frame, std::uint32_t x, std::uint32_t y, std::uint32_t w,
                     std::uint32_t h) {
    std::vector<std::uint8_t> part(std::size_t(w) * h * 4);
    for (std::uint32_t row = 0; row < h; ++row)
        std::memcpy(part.data() + std::size_t(row) * w * 4,
                    frame.bytes.data() + ((std::size_t(y) + row) * video.width + x) * 4, std::size_t(w) * 4);
    return clip_frame_number(part, w, h);
}

struct Packet {
    std::int64_t pts = 0, duration = 0;
};
// The video packets as ffprobe reads them (times in the file's 100 ns time base).
inline std::vector<Packet> video_packets(const fs::path& file) {
    std::vector<Packet> out;
    for (const std::string& line : ffprobe_lines(file, "-select_streams v -show_entries packet=pts,duration")) {
        const auto comma = line.find(',');
        out.push_back({std::stoll(line.substr(0, comma)), comma == std::string::npos ? 0 : std::stoll(line.substr(comma + 1))});
    }
    return out;
}

// The stream types ffprobe finds ("video", "audio").
inline std::vector<std::string> stream_types(const fs::path& file) {
    return ffprobe_lines(file, "-show_entries stream=codec_type");
}

// Each file's first audio stream as 16-bit values, decoded by one ffmpeg run (a host
// program costs a Wine process start; one run reads any number of files).
inline std::vector<std::vector<std::int16_t>> ffmpeg_pcms(const std::vector<fs::path>& files) {
    std::string inputs, outputs;
    std::vector<fs::path> raws;
    for (std::size_t i = 0; i < files.size(); ++i) {
        raws.push_back(files[i].parent_path() / (files[i].stem().wstring() + L".pcm"));
        inputs += "-i " + sh_quote(host_path(files[i])) + " ";
        outputs += " -map " + std::to_string(i) + ":a -f s16le " + sh_quote(host_path(raws[i]));
    }
    std::string err;
    EXPECT_TRUE(ffmpeg(inputs + outputs, &err)) << err;
    std::vector<std::vector<std::int16_t>> out;
    for (const fs::path& raw : raws) {
        const std::string bytes = read_text(raw);
        std::vector<std::int16_t>& pcm = out.emplace_back(bytes.size() / 2);
        if (!pcm.empty()) std::memcpy(pcm.data(), bytes.data(), pcm.size() * 2);
    }
    return out;
}

// The file's first audio stream as 16-bit values, decoded by ffmpeg.
inline std::vector<std::int16_t> ffmpeg_pcm(const fs::path& file) { return ffmpeg_pcms({file}).front(); }

}  // namespace qc::test
