// Reading MP4 files through the program's reader: frames, timestamps, pixels,
// duration and streams of ffmpeg-made files, filmstrip and scrub cache, single frames,
// the finished-file check, and the pixel jobs.
#include "video_decode.h"

#include "recdone.h"
#include "standin/media_standin.h"

#include "media_tools.h"
#include "support.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace qc;
using namespace qc::test;

TEST(Explore, ReadOne) {
    select_media_standin(true);
    fs::path dir = fresh_temp_dir("explore");
    std::string err;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc2=size=320x240:rate=30 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 -ac 2 -c:v libx264 -pix_fmt yuv420p -c:a aac " + sh_quote(host_path(dir / L"a.mp4")), &err)) << err;
    auto t1 = std::chrono::steady_clock::now();
    std::printf("ffmpeg %.3f s\n", std::chrono::duration<double>(t1 - t0).count());
    start_media_foundation();
    auto v = open_video_reader(dir / L"a.mp4", true);
    ASSERT_TRUE(v) << v.error().text();
    std::printf("open %.3f s: %ux%u stride %d fps %u\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count(), v->width, v->height, v->stride, v->frame_rate);
    auto d = video_duration(v->reader.get());
    ASSERT_TRUE(d);
    auto s = find_media_streams(v->reader.get());
    std::printf("duration %lld streams v%u a%d/%u\n", (long long)*d, s.video_stream, s.has_audio, s.audio_stream);
    int n = 0;
    for (;;) {
        auto f = read_video_frame(v->reader.get(), v->width, v->height, v->stride);
        ASSERT_TRUE(f) << f.error().text();
        if (!*f) break;
        if (n < 3) std::printf("ts %lld px %u %u %u %u\n", (long long)(*f)->timestamp, (*f)->bytes[0], (*f)->bytes[1], (*f)->bytes[2], (*f)->bytes[3]);
        ++n;
    }
    std::printf("frames %d in %.3f s\n", n, std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count());
    auto pts = ffprobe_lines(dir / L"a.mp4", "-select_streams v -show_entries frame=pts_time");
    std::printf("ffprobe frames %zu first %s\n", pts.size(), pts.empty() ? "" : pts[0].c_str());
}
