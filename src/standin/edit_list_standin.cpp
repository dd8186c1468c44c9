// The start that an MP4 track's edit list cuts off. An encoder with B-frames delays
// every presentation time by the reordering depth, and an AAC encoder puts priming
// samples in front; the edit list hides both. Wine's reader ignores it, so the bridge
// takes the cut off itself.
#include "standin/media_standin.h"

#include "handle.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qc {
namespace {

constexpr std::uint64_t MAX_BOX_READ = 64u << 20;  // the moov of a long recording stays far below

std::uint64_t be(const std::uint8_t* p, int n) noexcept {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

struct Box {
    std::string type;
    const std::uint8_t* body = nullptr;
    std::uint64_t size = 0;  // of the body
};

// The child boxes of a box body; stops at the first malformed one.
std::vector<Box> children(const std::uint8_t* p, std::uint64_t n) {
    std::vector<Box> out;
    std::uint64_t at = 0;
    while (at + 8 <= n) {
        std::uint64_t size = be(p + at, 4);
        std::uint64_t head = 8;
        if (size == 1) {
            if (at + 16 > n) break;
            size = be(p + at + 8, 8);
            head = 16;
        } else if (size == 0) {
            size = n - at;
        }
        if (size < head || size > n - at) break;
        out.push_back(Box{std::string(reinterpret_cast<const char*>(p + at + 4), 4), p + at + head, size - head});
        at += size;
    }
    return out;
}

const Box* find(const std::vector<Box>& boxes, const char* type) {
    for (const Box& b : boxes)
        if (b.type == type) return &b;
    return nullptr;
}

// The media time cut off in front of presentation time 0 (negative: an empty edit
// delays the track), in 100 ns; none when the track has no usable edit list.
std::optional<std::int64_t> track_skip(const Box& trak, std::uint64_t movie_timescale, std::string& handler) {
    const std::vector<Box> parts = children(trak.body, trak.size);
    const Box* mdia = find(parts, "mdia");
    if (!mdia) return std::nullopt;
    const std::vector<Box> media = children(mdia->body, mdia->size);
    const Box* hdlr = find(media, "hdlr");
    const Box* mdhd = find(media, "mdhd");
    if (hdlr && hdlr->size >= 12) handler.assign(reinterpret_cast<const char*>(hdlr->body + 8), 4);
    const Box* edts = find(parts, "edts");
    if (!edts || !mdhd || mdhd->size < 4) return std::nullopt;
    const int version = mdhd->body[0];
    const std::uint64_t scale_at = version == 1 ? 20 : 12;
    if (mdhd->size < scale_at + 4) return std::nullopt;
    const std::uint64_t media_timescale = be(mdhd->body + scale_at, 4);
    const Box* elst = find(children(edts->body, edts->size), "elst");
    if (!elst || elst->size < 8 || media_timescale == 0 || movie_timescale == 0) return std::nullopt;
    const int elst_version = elst->body[0];
    const std::uint64_t count = be(elst->body + 4, 4);
    const std::uint64_t entry = elst_version == 1 ? 20 : 12;
    const int field = elst_version == 1 ? 8 : 4;
    __int128 delay = 0;  // empty edits in front, movie timescale
    for (std::uint64_t i = 0; i < count && 8 + (i + 1) * entry <= elst->size; ++i) {
        const std::uint8_t* e = elst->body + 8 + i * entry;
        const std::uint64_t duration = be(e, field);
        std::int64_t media_time = static_cast<std::int64_t>(be(e + field, field));
        if (field == 4) media_time = static_cast<std::int32_t>(static_cast<std::uint32_t>(media_time));
        if (media_time == -1) {  // an empty edit: the track starts later
            delay += duration;
            continue;
        }
        const __int128 skip = static_cast<__int128>(media_time) * 10'000'000 / media_timescale -
                              delay * 10'000'000 / movie_timescale;
        return static_cast<std::int64_t>(skip);
    }
    return std::nullopt;
}

}  // namespace

EditListSkips read_edit_list_skips(const fs::path& path) noexcept {
    EditListSkips out;
    try {
        HANDLE raw = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (raw == INVALID_HANDLE_VALUE) return out;
        UniqueFile file(raw);
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(file.get(), &size)) return out;
        const std::uint64_t length = static_cast<std::uint64_t>(size.QuadPart);
        auto read_at = [&](std::uint64_t offset, std::uint8_t* to, DWORD n) {
            OVERLAPPED at{};
            at.Offset = static_cast<DWORD>(offset);
            at.OffsetHigh = static_cast<DWORD>(offset >> 32);
            DWORD got = 0;
            return ReadFile(file.get(), to, n, &got, &at) && got == n;
        };
        // Find the moov at the top level and read it whole.
        std::uint64_t offset = 0;
        std::vector<std::uint8_t> moov;
        for (int boxes = 0; offset + 8 <= length && boxes < 100000; ++boxes) {
            std::uint8_t head[16];
            if (!read_at(offset, head, 8)) return out;
            std::uint64_t box = be(head, 4), header = 8;
            if (box == 1) {
                if (!read_at(offset + 8, head + 8, 8)) return out;
                box = be(head + 8, 8);
                header = 16;
            } else if (box == 0) {
                box = length - offset;
            }
            if (box < header || box > length - offset) return out;
            if (std::string(reinterpret_cast<const char*>(head + 4), 4) == "moov") {
                if (box - header > MAX_BOX_READ) return out;
                moov.resize(box - header);
                if (!read_at(offset + header, moov.data(), DWORD(moov.size()))) return out;
                break;
            }
            offset += box;
        }
        if (moov.empty()) return out;
        const std::vector<Box> top = children(moov.data(), moov.size());
        const Box* mvhd = find(top, "mvhd");
        if (!mvhd || mvhd->size < 4) return out;
        const std::uint64_t scale_at = mvhd->body[0] == 1 ? 20 : 12;
        if (mvhd->size < scale_at + 4) return out;
        const std::uint64_t movie_timescale = be(mvhd->body + scale_at, 4);
        bool video_seen = false, audio_seen = false;
        for (const Box& b : top) {
            if (b.type != "trak") continue;
            std::string handler;
            const std::optional<std::int64_t> skip = track_skip(b, movie_timescale, handler);
            if (handler == "vide" && !video_seen) {
                video_seen = true;
                out.video = skip.value_or(0);
            } else if (handler == "soun" && !audio_seen) {
                audio_seen = true;
                out.audio = skip.value_or(0);
            }
        }
    } catch (...) {
        return EditListSkips{};
    }
    return out;
}

}  // namespace qc
