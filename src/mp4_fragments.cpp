#include "mp4_fragments.h"

#include "handle.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

namespace qc {
namespace {

struct BoxHeader {
    char raw[4]{};
    std::uint64_t size = 0;  // the whole box; 0: runs to the end of the file
    std::uint32_t header = 8;
    [[nodiscard]] bool is(std::string_view type) const { return std::string_view(raw, 4) == type; }
};

bool read_at(HANDLE file, std::uint64_t offset, void* out, DWORD n) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    return ReadFile(file, out, n, &got, &at) && got == n;
}

std::uint64_t big_endian(const unsigned char* p, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// The box header at `offset`, when it lies whole inside [offset, end).
std::optional<BoxHeader> header_at(HANDLE file, std::uint64_t offset, std::uint64_t end) {
    if (offset + 8 > end) return std::nullopt;
    unsigned char head[16];
    if (!read_at(file, offset, head, 8)) return std::nullopt;
    BoxHeader box;
    std::copy(head + 4, head + 8, box.raw);
    box.size = big_endian(head, 4);
    if (box.size == 1) {
        if (offset + 16 > end || !read_at(file, offset + 8, head + 8, 8)) return std::nullopt;
        box.size = big_endian(head + 8, 8);
        box.header = 16;
        if (box.size < 16) return std::nullopt;
    } else if (box.size != 0 && box.size < 8) {
        return std::nullopt;
    }
    return box;
}

// What the moov says of a track: the default sample size and duration its trex
// announces (0: none given) and its media timescale (0: unknown).
struct TrackDefault {
    std::uint32_t track_id = 0;
    std::uint32_t sample_size = 0;
    std::uint32_t sample_duration = 0;
    std::uint32_t timescale = 0;
    bool video = false;              // its handler is 'vide'
    std::uint32_t listed_samples = 0;  // the samples its moov lists (stsz), fragments aside
};

// A recording's frames are a frame period apart, and a stalled machine may hold one for
// seconds; a sample that lasts longer than this is damage, not a picture that stood.
constexpr std::uint64_t LONGEST_SAMPLE_SECONDS = 60;

// The boxes a fragment may hold; anything else in a moof or a traf (another moof
// wrapped in it, say) is damage.
constexpr std::string_view MOOF_CHILDREN[] = {"mfhd", "traf", "pssh", "meta", "uuid", "free", "skip"};
constexpr std::string_view TRAF_CHILDREN[] = {"tfhd", "tfdt", "trun", "sdtp", "sbgp", "sgpd", "subs",
                                              "saiz", "saio", "senc", "meta", "uuid", "free", "skip"};

template <std::size_t N>
bool one_of(const char (&raw)[4], const std::string_view (&types)[N]) {
    return std::find(std::begin(types), std::end(types), std::string_view(raw, 4)) != std::end(types);
}

// Index and fragment boxes are small; one larger than this is taken as damage.
constexpr std::uint64_t LARGEST_INDEX_BOX = 64ull << 20;

std::optional<std::vector<unsigned char>> read_body(HANDLE file, std::uint64_t offset, const BoxHeader& box) {
    if (box.size < box.header || box.size - box.header > LARGEST_INDEX_BOX) return std::nullopt;
    std::vector<unsigned char> body(static_cast<std::size_t>(box.size - box.header));
    if (!body.empty() && !read_at(file, offset + box.header, body.data(), static_cast<DWORD>(body.size())))
        return std::nullopt;
    return body;
}

// A child box inside a body read into memory: its type, and its body's range.
struct Child {
    char raw[4]{};
    std::size_t body = 0, end = 0;
    bool large = false;  // its size was written in 64 bits
    [[nodiscard]] bool is(std::string_view type) const { return std::string_view(raw, 4) == type; }
};

// The children of bytes[from, to); none at all when one of them does not fit.
std::optional<std::vector<Child>> children_of(const std::vector<unsigned char>& bytes, std::size_t from, std::size_t to) {
    std::vector<Child> out;
    while (from < to) {
        if (to - from < 8) return std::nullopt;
        std::uint64_t size = big_endian(&bytes[from], 4);
        std::size_t header = 8;
        if (size == 1) {
            if (to - from < 16) return std::nullopt;
            size = big_endian(&bytes[from + 8], 8);
            header = 16;
        }
        if (size < header || size > to - from) return std::nullopt;
        Child c;
        std::copy(&bytes[from + 4], &bytes[from + 8], c.raw);
        c.body = from + header;
        c.end = from + static_cast<std::size_t>(size);
        c.large = header == 16;
        out.push_back(c);
        from = c.end;
    }
    return out;
}

TrackDefault& track_entry(std::vector<TrackDefault>& defaults, std::uint32_t track_id) {
    for (TrackDefault& d : defaults)
        if (d.track_id == track_id) return d;
    defaults.push_back({track_id});
    return defaults.back();
}

// A trak's track_ID (tkhd) and media timescale (mdia/mdhd), when both are there.
void read_trak(const std::vector<unsigned char>& body, std::vector<TrackDefault>& defaults) {
    const auto kids = children_of(body, 0, body.size());
    if (!kids) return;
    std::optional<std::uint32_t> track_id, timescale;
    // version 0: 4 bytes each of creation and modification time; version 1: 8 bytes each.
    auto field_after_times = [&](const Child& c) -> std::optional<std::uint32_t> {
        if (c.end - c.body < 4) return std::nullopt;
        const std::size_t at = c.body + (body[c.body] == 1 ? 20 : 12);
        if (at + 4 > c.end) return std::nullopt;
        return std::uint32_t(big_endian(&body[at], 4));
    };
    bool video = false;
    std::uint32_t listed = 0;
    // hdlr: version/flags, pre_defined, handler type; stsz: version/flags, size, count.
    auto word_at = [&](const Child& c, std::size_t offset) -> std::optional<std::uint32_t> {
        if (c.end - c.body < offset + 4) return std::nullopt;
        return std::uint32_t(big_endian(&body[c.body + offset], 4));
    };
    for (const Child& c : *kids) {
        if (c.is("tkhd")) track_id = field_after_times(c);
        if (!c.is("mdia")) continue;
        const auto media = children_of(body, c.body, c.end);
        if (!media) continue;
        for (const Child& m : *media) {
            if (m.is("mdhd")) timescale = field_after_times(m);
            if (m.is("hdlr")) video = word_at(m, 8) == std::optional<std::uint32_t>(0x76696465);  // 'vide'
            if (!m.is("minf")) continue;
            const auto info = children_of(body, m.body, m.end);
            if (!info) continue;
            for (const Child& i : *info) {
                if (!i.is("stbl")) continue;
                if (const auto table = children_of(body, i.body, i.end))
                    for (const Child& t : *table)
                        if (t.is("stsz")) listed = word_at(t, 8).value_or(0);
            }
        }
    }
    if (!track_id || !timescale) return;
    TrackDefault& d = track_entry(defaults, *track_id);
    d.timescale = *timescale;
    d.video = video;
    d.listed_samples = listed;
}

// Whether the moov announces fragments (it holds an mvex); the trex defaults and the
// tracks' timescales.
bool read_mvex(HANDLE file, std::uint64_t offset, std::uint64_t end, std::vector<TrackDefault>& defaults) {
    bool fragmented = false;
    while (auto box = header_at(file, offset, end)) {
        if (box->size == 0 || box->size > end - offset) break;
        if (box->is("trak")) {
            if (auto body = read_body(file, offset, *box)) read_trak(*body, defaults);
        } else if (box->is("mvex")) {
            fragmented = true;
            if (auto body = read_body(file, offset, *box)) {
                if (auto kids = children_of(*body, 0, body->size())) {
                    for (const Child& c : *kids) {
                        // version/flags, track_ID, description index, duration, size, flags
                        if (!c.is("trex") || c.end - c.body < 24) continue;
                        TrackDefault& d = track_entry(defaults, std::uint32_t(big_endian(&(*body)[c.body + 4], 4)));
                        d.sample_duration = std::uint32_t(big_endian(&(*body)[c.body + 12], 4));
                        d.sample_size = std::uint32_t(big_endian(&(*body)[c.body + 16], 4));
                    }
                }
            }
        }
        offset += box->size;
    }
    return fragmented;
}

// Whether every sample that the moof at `moof_at` describes lies inside the data box
// after it, [data_begin, data_end): each run's data offset, its sample count against
// the entries it really holds, and the sizes of its samples. A fragment that points
// anywhere else was damaged, and a reader handed it may wait for data that never comes.
// Adds the video samples of the fragment to `video_samples` (also when it does not fit:
// the caller keeps the count of whole fragments only).
bool fragment_fits(const std::vector<unsigned char>& moof, std::uint64_t moof_at, std::uint64_t data_begin,
                   std::uint64_t data_end, const std::vector<TrackDefault>& defaults, std::uint64_t& video_samples) {
    auto u32 = [&](std::size_t at) { return std::uint32_t(big_endian(&moof[at], 4)); };
    const auto trafs = children_of(moof, 0, moof.size());
    if (!trafs || trafs->empty() || !(*trafs)[0].is("mfhd")) return false;
    std::size_t traf_count = 0;
    for (const Child& c : *trafs) {
        if (!one_of(c.raw, MOOF_CHILDREN) || (c.is("mfhd") && &c != &(*trafs)[0]) || c.large) return false;
        traf_count += c.is("traf");
    }
    if (traf_count == 0) return false;
    std::uint64_t previous_traf_end = moof_at;
    std::vector<std::uint32_t> tracks_seen;
    for (const Child& traf : *trafs) {
        if (!traf.is("traf")) continue;
        const auto kids = children_of(moof, traf.body, traf.end);
        if (!kids || kids->empty() || !(*kids)[0].is("tfhd")) return false;
        for (std::size_t k = 1; k < kids->size(); ++k)
            if (!one_of((*kids)[k].raw, TRAF_CHILDREN) || (*kids)[k].is("tfhd")) return false;
        if (std::ranges::any_of(*kids, &Child::large)) return false;
        const Child& tfhd = (*kids)[0];
        std::size_t at = tfhd.body;
        if (tfhd.end - at < 8) return false;
        const std::uint32_t tf_flags = u32(at) & 0xFFFFFF;
        const std::uint32_t track_id = u32(at + 4);
        // The recorder gives each track one traf per fragment; a second one makes a reader
        // count its samples twice or refuse the file.
        if (std::ranges::find(tracks_seen, track_id) != tracks_seen.end()) return false;
        tracks_seen.push_back(track_id);
        at += 8;
        const std::size_t optional_bytes = ((tf_flags & 0x1) ? 8 : 0) + ((tf_flags & 0x2) ? 4 : 0) +
                                           ((tf_flags & 0x8) ? 4 : 0) + ((tf_flags & 0x10) ? 4 : 0) +
                                           ((tf_flags & 0x20) ? 4 : 0);
        if (tfhd.end - at < optional_bytes) return false;
        std::uint64_t base = (tf_flags & 0x020000) ? moof_at : previous_traf_end;
        if (tf_flags & 0x1) {
            base = big_endian(&moof[at], 8);
            at += 8;
        }
        if (tf_flags & 0x2) at += 4;
        std::optional<std::uint32_t> default_duration, default_size;
        if (tf_flags & 0x8) {
            default_duration = u32(at);
            at += 4;
        }
        if (tf_flags & 0x10) default_size = u32(at);
        std::uint64_t longest = 0;  // 0: the track's timescale is not known
        bool video = false;
        for (const TrackDefault& d : defaults) {
            if (d.track_id != track_id) continue;
            if (!default_size) default_size = d.sample_size;
            if (!default_duration) default_duration = d.sample_duration;
            longest = std::uint64_t(d.timescale) * LONGEST_SAMPLE_SECONDS;
            video = d.video;
        }
        auto too_long = [&](std::uint32_t duration) { return longest > 0 && duration > longest; };

        std::uint64_t next = base;  // a run without a data offset follows the one before
        for (std::size_t k = 1; k < kids->size(); ++k) {
            const Child& trun = (*kids)[k];
            if (!trun.is("trun")) continue;
            at = trun.body;
            if (trun.end - at < 8) return false;
            const std::uint32_t flags = u32(at) & 0xFFFFFF;
            const std::uint64_t count = u32(at + 4);
            if (video) video_samples += count;
            at += 8;
            std::uint64_t start = next;
            if (flags & 0x1) {
                if (trun.end - at < 4) return false;
                const auto offset = static_cast<std::int32_t>(u32(at));
                at += 4;
                if (offset < 0 && base < std::uint64_t(-std::int64_t(offset))) return false;
                // A base that reaches the data only by wrapping around is refused by readers.
                if (offset > 0 && base > UINT64_MAX - std::uint64_t(offset)) return false;
                start = base + static_cast<std::uint64_t>(std::int64_t(offset));
            }
            if (flags & 0x4) at += 4;
            if (at > trun.end) return false;
            const std::size_t entry = ((flags & 0x100) ? 4 : 0) + ((flags & 0x200) ? 4 : 0) +
                                      ((flags & 0x400) ? 4 : 0) + ((flags & 0x800) ? 4 : 0);
            // Every entry must be there, and every sample holds at least a byte.
            if (count > data_end - data_begin || (entry > 0 && (trun.end - at) / entry < count)) return false;
            // A sample far longer than a frame makes the recording claim a length it does not have.
            if (flags & 0x100) {
                for (std::uint64_t s = 0; s < count; ++s)
                    if (too_long(u32(at + std::size_t(s) * entry))) return false;
            } else if (count > 0 && default_duration && too_long(*default_duration)) {
                return false;
            }
            std::uint64_t bytes = 0;
            if (flags & 0x200) {
                const std::size_t size_at = (flags & 0x100) ? 4 : 0;
                for (std::uint64_t s = 0; s < count; ++s) {
                    const std::uint32_t size = u32(at + std::size_t(s) * entry + size_at);
                    if (size == 0) return false;  // every sample holds at least a byte
                    bytes += size;
                }
            } else if (default_size) {
                bytes = count * *default_size;
            } else if (count > 0) {
                return false;  // nothing says how large the samples are
            }
            // Every sample holds at least a byte (a default size of 0 says nothing).
            if (bytes < count || start < data_begin || start > data_end || bytes > data_end - start) return false;
            next = start + bytes;
        }
        previous_traf_end = next;
    }
    return true;
}

Result<FragmentLayout> layout_of(HANDLE file) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) return fail_last("read file size");
    FragmentLayout out;
    out.size = static_cast<std::uint64_t>(size.QuadPart);
    std::uint64_t offset = 0;
    std::vector<TrackDefault> defaults;
    std::optional<std::vector<unsigned char>> moof;  // the open fragment's moof, unchecked
    std::uint64_t moof_at = 0;
    bool moof_open = false;
    while (auto box = header_at(file, offset, out.size)) {
        // A box that runs to the end (size 0) or past it is where the writing stopped.
        if (box->size == 0 || box->size > out.size - offset) break;
        const std::uint64_t end = offset + box->size;
        if (moof_open && !box->is("mdat") && !box->is("free") && !box->is("skip")) {
            // The writer puts a fragment's data right after its moof.
            out.damaged_fragment = out.whole_fragments + 1;
            break;
        }
        if (box->is("moov")) {
            out.fragmented = read_mvex(file, offset + box->header, end, defaults);
            for (const TrackDefault& d : defaults)
                if (d.video) out.video_samples += d.listed_samples;
            out.whole_end = end;
            out.fragments_end = end;
        } else if (box->is("moof")) {
            if (box->header != 8) {
                // A fragment's header is small; the recorder never writes its size in 64 bits.
                out.damaged_fragment = out.whole_fragments + 1;
                break;
            }
            moof_open = true;
            moof = read_body(file, offset, *box);
            moof_at = offset;
        } else if (box->is("mdat") && moof_open) {
            moof_open = false;
            // The fragment is whole only when its samples lie inside this mdat; the walk
            // ends before the first damaged one, and what follows it is cut with it.
            std::uint64_t samples = 0;
            if (!moof || !fragment_fits(*moof, moof_at, offset + box->header, end, defaults, samples)) {
                out.damaged_fragment = out.whole_fragments + 1;
                break;
            }
            ++out.whole_fragments;
            out.video_samples += samples;
            out.fragment_ends.push_back(end);
            out.whole_end = end;
            out.fragments_end = end;
        } else if (!moof_open) {
            out.whole_end = end;  // ftyp, free, mfra and the like
        }
        offset = end;
    }
    return out;
}

}  // namespace

Result<FragmentLayout> read_fragment_layout(const fs::path& file) {
    UniqueFile f(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f) return fail_last("open " + path_utf8(file));
    return layout_of(f.get());
}

namespace {
// Truncates the file to the end `keep` gives its layout (none: nothing to cut); how many
// bytes went.
template <class Keep>
Result<std::uint64_t> cut_at(const fs::path& file, Keep keep) {
    UniqueFile f(CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f) return fail_last("open " + path_utf8(file));
    const FragmentLayout layout = QC_TRY(layout_of(f.get()));
    const std::optional<std::uint64_t> kept = keep(layout);
    // Only a fragmented file plays up to a cut; anything else is left as it is.
    if (!layout.fragmented || !kept || *kept >= layout.size) return std::uint64_t{0};
    const std::uint64_t end = *kept;
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(end);
    if (!SetFilePointerEx(f.get(), at, nullptr, FILE_BEGIN) || !SetEndOfFile(f.get()))
        return fail_last("cut the torn end of " + path_utf8(file));
    if (!FlushFileBuffers(f.get())) return fail_last("flush " + path_utf8(file));
    return layout.size - end;
}
}  // namespace

Result<std::uint64_t> cut_torn_fragment(const fs::path& file) {
    return cut_at(file, [](const FragmentLayout& l) { return std::optional(l.whole_end); });
}

Result<std::uint64_t> cut_to_whole_fragments(const fs::path& file) {
    return cut_at(file, [](const FragmentLayout& l) {
        return l.whole_fragments > 0 ? std::optional(l.fragments_end) : std::nullopt;
    });
}

Result<std::uint64_t> cut_to_fragments(const fs::path& file, std::uint32_t count) {
    return cut_at(file, [count](const FragmentLayout& l) {
        return count > 0 && count <= l.fragment_ends.size() ? std::optional(l.fragment_ends[count - 1]) : std::nullopt;
    });
}

}  // namespace qc
