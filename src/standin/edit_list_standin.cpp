// The start that an MP4 track's edit list cuts off. An encoder with B-frames delays
// every presentation time by the reordering depth, and an AAC encoder puts priming
// samples in front; the edit list hides both. Wine's reader ignores it, so the bridge
// takes the cut off itself. Also the sound track's AAC access units from its sample
// tables, for the bridge to decode the end of the sound that Wine's reader leaves out.
#include "standin/media_standin.h"

#include "handle.h"

#include <algorithm>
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

bool read_file_at(HANDLE file, std::uint64_t offset, std::uint8_t* to, DWORD n) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    return ReadFile(file, to, n, &got, &at) && got == n;
}

// A copy: the list is often a temporary, while the bytes a box points into outlive it.
std::optional<Box> find(const std::vector<Box>& boxes, const char* type) {
    for (const Box& b : boxes)
        if (b.type == type) return b;
    return std::nullopt;
}

// The media time cut off in front of presentation time 0 (negative: an empty edit
// delays the track), in 100 ns; none when the track has no usable edit list.
std::optional<std::int64_t> track_skip(const Box& trak, std::uint64_t movie_timescale, std::string& handler) {
    const std::vector<Box> parts = children(trak.body, trak.size);
    const std::optional<Box> mdia = find(parts, "mdia");
    if (!mdia) return std::nullopt;
    const std::vector<Box> media = children(mdia->body, mdia->size);
    const std::optional<Box> hdlr = find(media, "hdlr");
    const std::optional<Box> mdhd = find(media, "mdhd");
    if (hdlr && hdlr->size >= 12) handler.assign(reinterpret_cast<const char*>(hdlr->body + 8), 4);
    const std::optional<Box> edts = find(parts, "edts");
    if (!edts || !mdhd || mdhd->size < 4) return std::nullopt;
    const int version = mdhd->body[0];
    const std::uint64_t scale_at = version == 1 ? 20 : 12;
    if (mdhd->size < scale_at + 4) return std::nullopt;
    const std::uint64_t media_timescale = be(mdhd->body + scale_at, 4);
    const std::optional<Box> elst = find(children(edts->body, edts->size), "elst");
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

// The body of the file's top-level moov; empty when there is none or it cannot be read.
std::vector<std::uint8_t> read_moov(const fs::path& path) {
    HANDLE raw = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (raw == INVALID_HANDLE_VALUE) return {};
    UniqueFile file(raw);
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.get(), &size)) return {};
    const std::uint64_t length = static_cast<std::uint64_t>(size.QuadPart);
    std::uint64_t offset = 0;
    for (int boxes = 0; offset + 8 <= length && boxes < 100000; ++boxes) {
        std::uint8_t head[16];
        if (!read_file_at(file.get(), offset, head, 8)) return {};
        std::uint64_t box = be(head, 4), header = 8;
        if (box == 1) {
            if (!read_file_at(file.get(), offset + 8, head + 8, 8)) return {};
            box = be(head + 8, 8);
            header = 16;
        } else if (box == 0) {
            box = length - offset;
        }
        if (box < header || box > length - offset) return {};
        if (std::string(reinterpret_cast<const char*>(head + 4), 4) == "moov") {
            if (box - header > MAX_BOX_READ) return {};
            std::vector<std::uint8_t> moov(box - header);
            if (!read_file_at(file.get(), offset + header, moov.data(), DWORD(moov.size()))) return {};
            return moov;
        }
        offset += box;
    }
    return {};
}

}  // namespace

EditListSkips read_edit_list_skips(const fs::path& path) noexcept {
    EditListSkips out;
    try {
        const std::vector<std::uint8_t> moov = read_moov(path);
        if (moov.empty()) return out;
        const std::vector<Box> top = children(moov.data(), moov.size());
        const std::optional<Box> mvhd = find(top, "mvhd");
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


namespace {

// The AudioSpecificConfig in an mp4a sample entry's esds (AAC only: object type 0x40).
std::vector<std::uint8_t> aac_config(const Box& stsd) {
    if (stsd.size < 16) return {};
    const std::vector<Box> entries = children(stsd.body + 8, stsd.size - 8);
    if (entries.empty() || entries.front().type != "mp4a") return {};
    const Box& mp4a = entries.front();
    // A sound sample entry: 28 bytes, and QuickTime's versions 1 and 2 add 16 and 36.
    if (mp4a.size < 28) return {};
    const std::uint64_t version = be(mp4a.body + 8, 2);
    const std::uint64_t at = version == 1 ? 44 : version == 2 ? 64 : 28;
    if (mp4a.size < at) return {};
    std::vector<Box> inner = children(mp4a.body + at, mp4a.size - at);
    if (const std::optional<Box> wave = find(inner, "wave")) inner = children(wave->body, wave->size);
    const std::optional<Box> esds = find(inner, "esds");
    if (!esds || esds->size < 4) return {};
    const std::uint8_t* p = esds->body + 4;
    const std::uint8_t* end = esds->body + esds->size;
    // Descriptors: a tag, a length in 7-bit groups, the body.
    auto descriptor = [&](std::uint8_t tag, const std::uint8_t*& body, std::uint64_t& length) {
        if (p >= end || *p != tag) return false;
        ++p;
        length = 0;
        for (int i = 0; i < 4 && p < end; ++i) {
            const std::uint8_t c = *p++;
            length = (length << 7) | (c & 0x7f);
            if (!(c & 0x80)) break;
        }
        if (length > std::uint64_t(end - p)) return false;
        body = p;
        return true;
    };
    const std::uint8_t* body = nullptr;
    std::uint64_t length = 0;
    if (!descriptor(3, body, length) || length < 3) return {};
    const std::uint8_t flags = body[2];
    p = body + 3;
    if (flags & 0x80) p += 2;
    if ((flags & 0x40) && p < end) p += 1 + *p;
    if (flags & 0x20) p += 2;
    if (p >= end || !descriptor(4, body, length) || length < 13 || body[0] != 0x40) return {};
    p = body + 13;
    if (!descriptor(5, body, length) || length == 0) return {};
    return std::vector<std::uint8_t>(body, body + length);
}

}  // namespace

std::optional<AacTrack> read_aac_track(const fs::path& path) noexcept {
    try {
        const std::vector<std::uint8_t> moov = read_moov(path);
        const std::vector<Box> top = children(moov.data(), moov.size());
        // Fragmented files keep their samples in the fragments' runs, not in these tables.
        if (find(top, "mvex")) return std::nullopt;
        for (const Box& trak : top) {
            if (trak.type != "trak") continue;
            const std::optional<Box> mdia = find(children(trak.body, trak.size), "mdia");
            if (!mdia) continue;
            const std::vector<Box> media = children(mdia->body, mdia->size);
            const std::optional<Box> hdlr = find(media, "hdlr");
            if (!hdlr || hdlr->size < 12 || std::string(reinterpret_cast<const char*>(hdlr->body + 8), 4) != "soun")
                continue;
            // The first sound track decides: the reader gives that one.
            const std::optional<Box> mdhd = find(media, "mdhd");
            const std::optional<Box> minf = find(media, "minf");
            if (!mdhd || !minf || mdhd->size < 24) return std::nullopt;
            AacTrack out;
            out.timescale = std::uint32_t(be(mdhd->body + (mdhd->body[0] == 1 ? 20 : 12), 4));
            const std::optional<Box> stbl = find(children(minf->body, minf->size), "stbl");
            if (!stbl || out.timescale == 0) return std::nullopt;
            const std::vector<Box> tables = children(stbl->body, stbl->size);
            const std::optional<Box> stsd = find(tables, "stsd");
            const std::optional<Box> stts = find(tables, "stts");
            const std::optional<Box> stsz = find(tables, "stsz");
            const std::optional<Box> stsc = find(tables, "stsc");
            const std::optional<Box> stco = find(tables, "stco");
            const std::optional<Box> co64 = find(tables, "co64");
            if (!stsd || !stts || !stsz || !stsc || !(stco || co64)) return std::nullopt;
            out.config = aac_config(*stsd);
            if (out.config.empty() || stsz->size < 12 || stts->size < 8 || stsc->size < 8) return std::nullopt;
            const std::uint64_t count = be(stsz->body + 8, 4), fixed = be(stsz->body + 4, 4);
            if (fixed == 0 && stsz->size < 12 + count * 4) return std::nullopt;
            out.units.resize(count);
            for (std::uint64_t i = 0; i < count; ++i)
                out.units[i].size = std::uint32_t(fixed ? fixed : be(stsz->body + 12 + i * 4, 4));
            // Times: runs of equal durations.
            const std::uint64_t runs = be(stts->body + 4, 4);
            if (stts->size < 8 + runs * 8) return std::nullopt;
            std::uint64_t n = 0, time = 0;
            for (std::uint64_t r = 0; r < runs; ++r) {
                const std::uint64_t k = be(stts->body + 8 + r * 8, 4), delta = be(stts->body + 12 + r * 8, 4);
                for (std::uint64_t j = 0; j < k && n < count; ++j, ++n) {
                    out.units[n].time = time;
                    out.units[n].duration = std::uint32_t(delta);
                    time += delta;
                }
            }
            if (n != count) return std::nullopt;
            // Offsets: chunks hold runs of samples back to back.
            const Box& offsets = co64 ? *co64 : *stco;
            const int width = co64 ? 8 : 4;
            if (offsets.size < 8) return std::nullopt;
            const std::uint64_t chunks = be(offsets.body + 4, 4);
            const std::uint64_t entries = be(stsc->body + 4, 4);
            if (offsets.size < 8 + chunks * width || stsc->size < 8 + entries * 12 || entries == 0) return std::nullopt;
            n = 0;
            for (std::uint64_t e = 0; e < entries && n < count; ++e) {
                const std::uint64_t first = be(stsc->body + 8 + e * 12, 4);
                const std::uint64_t per_chunk = be(stsc->body + 12 + e * 12, 4);
                const std::uint64_t last = e + 1 < entries ? be(stsc->body + 20 + e * 12, 4) : chunks + 1;
                if (first == 0 || last < first || last > chunks + 1) return std::nullopt;
                for (std::uint64_t c = first; c < last && n < count; ++c) {
                    std::uint64_t at = be(offsets.body + 8 + (c - 1) * width, width);
                    for (std::uint64_t j = 0; j < per_chunk && n < count; ++j, ++n) {
                        out.units[n].offset = at;
                        at += out.units[n].size;
                    }
                }
            }
            if (n != count) return std::nullopt;
            return out;
        }
    } catch (...) {
    }
    return std::nullopt;
}


namespace {

constexpr std::uint64_t MAX_MOOF_READ = 16u << 20;
constexpr std::size_t MAX_FRAME_TIMES = 20'000'000;

// A track's defaults for its fragments' samples (trex).
struct FragmentTrack {
    std::uint32_t id = 0;
    std::uint64_t timescale = 0;
    std::uint32_t default_duration = 0;
};

std::optional<std::uint32_t> track_id_of(const Box& trak) {
    const std::optional<Box> tkhd = find(children(trak.body, trak.size), "tkhd");
    if (!tkhd || tkhd->size < 4) return std::nullopt;
    const std::uint64_t at = tkhd->body[0] == 1 ? 20 : 12;
    if (tkhd->size < at + 4) return std::nullopt;
    return std::uint32_t(be(tkhd->body + at, 4));
}

// The samples of one traf of the track: decode times run on from `decode` (or from its
// tfdt), each sample's presentation time (media timescale) goes to `out`.
bool read_traf(const Box& traf, const FragmentTrack& track, std::uint64_t& decode, std::vector<std::int64_t>& out,
               std::optional<std::int64_t>& first_offset) {
    const std::vector<Box> parts = children(traf.body, traf.size);
    const std::optional<Box> tfhd = find(parts, "tfhd");
    if (!tfhd || tfhd->size < 8 || be(tfhd->body + 4, 4) != track.id) return false;
    const std::uint32_t tf_flags = std::uint32_t(be(tfhd->body + 1, 3));
    std::uint64_t at = 8;
    if (tf_flags & 0x1) at += 8;
    if (tf_flags & 0x2) at += 4;
    std::uint32_t default_duration = track.default_duration;
    if (tf_flags & 0x8) {
        if (tfhd->size < at + 4) return false;
        default_duration = std::uint32_t(be(tfhd->body + at, 4));
    }
    if (const std::optional<Box> tfdt = find(parts, "tfdt"); tfdt && tfdt->size >= 8) {
        const bool wide = tfdt->body[0] == 1;
        if (tfdt->size < (wide ? 12u : 8u)) return false;
        decode = be(tfdt->body + 4, wide ? 8 : 4);
    }
    for (const Box& trun : parts) {
        if (trun.type != "trun") continue;
        if (trun.size < 8) return false;
        const int version = trun.body[0];
        const std::uint32_t flags = std::uint32_t(be(trun.body + 1, 3));
        const std::uint64_t count = be(trun.body + 4, 4);
        std::uint64_t p = 8;
        if (flags & 0x1) p += 4;
        if (flags & 0x4) p += 4;
        const std::uint64_t each = ((flags & 0x100) ? 4 : 0) + ((flags & 0x200) ? 4 : 0) + ((flags & 0x400) ? 4 : 0) +
                                   ((flags & 0x800) ? 4 : 0);
        if (count > MAX_FRAME_TIMES || trun.size < p + count * each || out.size() + count > MAX_FRAME_TIMES) return false;
        for (std::uint64_t i = 0; i < count; ++i) {
            std::uint64_t duration = default_duration;
            std::int64_t offset = 0;
            if (flags & 0x100) {
                duration = be(trun.body + p, 4);
                p += 4;
            }
            if (flags & 0x200) p += 4;
            if (flags & 0x400) p += 4;
            if (flags & 0x800) {
                const std::uint32_t raw = std::uint32_t(be(trun.body + p, 4));
                offset = version == 0 ? std::int64_t(raw) : std::int64_t(std::int32_t(raw));
                p += 4;
            }
            if (!first_offset) first_offset = offset;
            out.push_back(std::int64_t(decode) + offset);
            decode += duration;
        }
    }
    return true;
}

// The presentation times (media timescale) of the samples of the track's own tables.
bool read_stbl_times(const Box& trak, std::vector<std::int64_t>& out, std::uint64_t& decode) {
    const std::optional<Box> mdia = find(children(trak.body, trak.size), "mdia");
    const std::optional<Box> minf = mdia ? find(children(mdia->body, mdia->size), "minf") : std::nullopt;
    const std::optional<Box> stbl = minf ? find(children(minf->body, minf->size), "stbl") : std::nullopt;
    if (!stbl) return true;
    const std::vector<Box> tables = children(stbl->body, stbl->size);
    const std::optional<Box> stts = find(tables, "stts");
    if (!stts || stts->size < 8) return true;
    const std::uint64_t runs = be(stts->body + 4, 4);
    if (stts->size < 8 + runs * 8) return false;
    for (std::uint64_t r = 0; r < runs; ++r) {
        const std::uint64_t k = be(stts->body + 8 + r * 8, 4), delta = be(stts->body + 12 + r * 8, 4);
        if (out.size() + k > MAX_FRAME_TIMES) return false;
        for (std::uint64_t j = 0; j < k; ++j, decode += delta) out.push_back(std::int64_t(decode));
    }
    if (const std::optional<Box> ctts = find(tables, "ctts"); ctts && ctts->size >= 8) {
        const std::uint64_t entries = be(ctts->body + 4, 4);
        if (ctts->size < 8 + entries * 8) return false;
        std::size_t n = 0;
        for (std::uint64_t e = 0; e < entries; ++e) {
            const std::uint64_t k = be(ctts->body + 8 + e * 8, 4);
            const std::int64_t offset = std::int32_t(std::uint32_t(be(ctts->body + 12 + e * 8, 4)));
            for (std::uint64_t j = 0; j < k && n < out.size(); ++j) out[n++] += offset;
        }
    }
    return true;
}

}  // namespace

std::optional<FragmentedVideoTimes> read_fragmented_video_times(const fs::path& path) noexcept {
    try {
        const std::vector<std::uint8_t> moov = read_moov(path);
        const std::vector<Box> top = children(moov.data(), moov.size());
        const std::optional<Box> mvex = find(top, "mvex");
        const std::optional<Box> mvhd = find(top, "mvhd");
        if (!mvex || !mvhd || mvhd->size < 4) return std::nullopt;
        const std::uint64_t movie_scale_at = mvhd->body[0] == 1 ? 20 : 12;
        if (mvhd->size < movie_scale_at + 4) return std::nullopt;
        const std::uint64_t movie_timescale = be(mvhd->body + movie_scale_at, 4);
        // The first video track, as the reader gives it.
        const Box* video = nullptr;
        FragmentTrack track;
        std::int64_t skip = 0;
        for (const Box& b : top) {
            if (b.type != "trak") continue;
            std::string handler;
            const std::optional<std::int64_t> s = track_skip(b, movie_timescale, handler);
            if (handler != "vide") continue;
            const std::optional<Box> mdia = find(children(b.body, b.size), "mdia");
            const std::optional<Box> mdhd = mdia ? find(children(mdia->body, mdia->size), "mdhd") : std::nullopt;
            const std::optional<std::uint32_t> id = track_id_of(b);
            if (!mdhd || mdhd->size < 24 || !id) return std::nullopt;
            track.timescale = be(mdhd->body + (mdhd->body[0] == 1 ? 20 : 12), 4);
            track.id = *id;
            skip = s.value_or(0);
            video = &b;
            break;
        }
        if (!video || track.timescale == 0) return std::nullopt;
        for (const Box& trex : children(mvex->body, mvex->size))
            if (trex.type == "trex" && trex.size >= 24 && be(trex.body + 4, 4) == track.id)
                track.default_duration = std::uint32_t(be(trex.body + 12, 4));

        // Fragments without a tfdt go on where the moov's own samples end.
        std::vector<std::int64_t> units;
        std::uint64_t decode = 0;
        if (!read_stbl_times(*video, units, decode)) return std::nullopt;

        HANDLE raw = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (raw == INVALID_HANDLE_VALUE) return std::nullopt;
        UniqueFile file(raw);
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(file.get(), &size)) return std::nullopt;
        const std::uint64_t length = static_cast<std::uint64_t>(size.QuadPart);
        // The first group of samples: the moov's own, else the first fragment's.
        std::size_t first_group = units.size();
        std::optional<std::int64_t> first_offset;
        if (!units.empty()) first_offset = units.front();
        std::uint64_t offset = 0;
        for (int boxes = 0; offset + 8 <= length && boxes < 1'000'000; ++boxes) {
            std::uint8_t head[16];
            if (!read_file_at(file.get(), offset, head, 8)) break;
            std::uint64_t box = be(head, 4), header = 8;
            if (box == 1) {
                if (!read_file_at(file.get(), offset + 8, head + 8, 8)) break;
                box = be(head + 8, 8);
                header = 16;
            } else if (box == 0) {
                box = length - offset;
            }
            if (box < header || box > length - offset) break;  // a torn end: what came before holds
            if (std::string(reinterpret_cast<const char*>(head + 4), 4) == "moof") {
                if (box - header > MAX_MOOF_READ) return std::nullopt;
                std::vector<std::uint8_t> moof(box - header);
                if (!read_file_at(file.get(), offset + header, moof.data(), DWORD(moof.size()))) break;
                for (const Box& traf : children(moof.data(), moof.size())) {
                    if (traf.type != "traf") continue;
                    const std::optional<Box> tfhd = find(children(traf.body, traf.size), "tfhd");
                    if (!tfhd || tfhd->size < 8 || be(tfhd->body + 4, 4) != track.id) continue;
                    if (!read_traf(traf, track, decode, units, first_offset)) return std::nullopt;
                }
                if (first_group == 0) first_group = units.size();
            }
            offset += box;
        }
        if (units.empty()) return std::nullopt;
        // Wine's reader gives the first group its times plus the first sample's composition
        // offset once more, and never a time earlier than the one before.
        const std::int64_t shift = first_offset.value_or(0);
        std::vector<std::pair<std::int64_t, bool>> order;  // time, of the first group
        order.reserve(units.size());
        for (std::size_t i = 0; i < units.size(); ++i) order.emplace_back(units[i], i < first_group);
        std::sort(order.begin(), order.end());
        // In 64 bits, whole seconds apart from the rest: no product can overflow.
        const std::int64_t scale = std::int64_t(track.timescale);
        auto in_100ns = [scale, skip](std::int64_t u) {
            const std::int64_t whole = u / scale, rest = u % scale;
            return whole * 10'000'000 + rest * 10'000'000 / scale - skip;
        };
        FragmentedVideoTimes out;
        out.times.reserve(order.size());
        out.reader_times.reserve(order.size());
        for (const auto& [u, first] : order) {
            out.times.push_back(in_100ns(u));
            const std::int64_t given = in_100ns(first ? u + shift : u);
            out.reader_times.push_back(out.reader_times.empty() ? given : std::max(given, out.reader_times.back()));
        }
        return out;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace qc
