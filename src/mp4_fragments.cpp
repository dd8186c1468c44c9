#include "mp4_fragments.h"

#include "files.h"
#include "handle.h"

#include <bcrypt.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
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

std::uint64_t big_endian(const unsigned char* p, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// The box header at `offset`, when it lies whole inside [offset, end).
std::optional<BoxHeader> header_at(HANDLE file, std::uint64_t offset, std::uint64_t end) {
    if (offset + 8 > end) return std::nullopt;
    unsigned char head[16];
    if (!read_file_at(file, offset, head, 8)) return std::nullopt;
    BoxHeader box;
    std::copy(head + 4, head + 8, box.raw);
    box.size = big_endian(head, 4);
    if (box.size == 1) {
        if (offset + 16 > end || !read_file_at(file, offset + 8, head + 8, 8)) return std::nullopt;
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
    std::uint32_t sample_flags = 0;  // its trex's default sample flags
    std::uint32_t timescale = 0;
    bool video = false;              // its handler is 'vide'
    std::uint32_t listed_samples = 0;  // the samples its moov lists (stsz), fragments aside
    bool in_moov = false;            // a trak of the moov names it
    std::uint64_t timescale_at = 0;  // where its mdhd's timescale lies in the file (0: unknown)
};

// A recording's frames are a frame period apart, and a stalled machine may hold one for
// a while; a sample that lasts longer than this is damage unless the decode time of the
// track's next fragment says the picture stood so long.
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
    if (!body.empty() && !read_file_at(file, offset + box.header, body.data(), static_cast<DWORD>(body.size())))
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

// A trak's track_ID (tkhd) and media timescale (mdia/mdhd), when both are there; `body_at`
// is where the trak's body lies in the file.
void read_trak(const std::vector<unsigned char>& body, std::uint64_t body_at, std::vector<TrackDefault>& defaults) {
    const auto kids = children_of(body, 0, body.size());
    if (!kids) return;
    std::optional<std::uint32_t> track_id, timescale;
    std::size_t timescale_at = 0;
    // version 0: 4 bytes each of creation and modification time; version 1: 8 bytes each.
    auto offset_after_times = [&](const Child& c) -> std::optional<std::size_t> {
        if (c.end - c.body < 4) return std::nullopt;
        const std::size_t at = c.body + (body[c.body] == 1 ? 20 : 12);
        if (at + 4 > c.end) return std::nullopt;
        return at;
    };
    auto field_after_times = [&](const Child& c) -> std::optional<std::uint32_t> {
        const auto at = offset_after_times(c);
        if (!at) return std::nullopt;
        return std::uint32_t(big_endian(&body[*at], 4));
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
            if (m.is("mdhd")) {
                timescale = field_after_times(m);
                timescale_at = offset_after_times(m).value_or(0);
            }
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
    if (!track_id) return;
    TrackDefault& d = track_entry(defaults, *track_id);
    d.in_moov = true;
    if (!timescale) return;
    d.timescale = *timescale;
    d.timescale_at = timescale_at ? body_at + timescale_at : 0;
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
            if (auto body = read_body(file, offset, *box)) read_trak(*body, offset + box->header, defaults);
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
                        if (c.end - c.body >= 24) d.sample_flags = std::uint32_t(big_endian(&(*body)[c.body + 20], 4));
                    }
                }
            }
        }
        offset += box->size;
    }
    return fragmented;
}

// The timing of one track in one fragment: where its samples start on the track's
// timeline (none: the fragment does not say), how long they last together, the longest
// and a typical one (in the timescale of the track, unknown durations counting 0).
struct TrafTiming {
    std::uint32_t track_id = 0;
    std::optional<std::uint64_t> decode_time;
    std::uint64_t duration = 0;
    std::uint64_t longest = 0;
    std::uint64_t typical = 0;
    std::uint64_t samples = 0;
    std::uint64_t tfdt_at = 0;     // where its decode time lies in the file (0: none)
    bool tfdt_wide = false;        // in 64 bits
    std::uint64_t longest_at = 0;  // where the longest sample's duration lies in the file (0: not in a run)
    std::uint64_t shortest = 0;
    std::uint64_t shortest_at = 0;  // where the shortest sample's duration lies in the file (0: not in a run)
    bool explicit_base = false;    // its data offsets count from a base it names (not movable)
};

// Whether every sample that the moof at `moof_at` describes lies inside the data box
// after it, [data_begin, data_end): each run's data offset, its sample count against
// the entries it really holds, and the sizes of its samples. A fragment that points
// anywhere else was damaged, and a reader handed it may wait for data that never comes.
// Adds the video samples of the fragment to `video_samples` (also when it does not fit:
// the caller keeps the count of whole fragments only), and each traf's timing to `timing`.
bool fragment_fits(const std::vector<unsigned char>& moof, std::uint64_t moof_at, std::uint64_t data_begin,
                   std::uint64_t data_end, const std::vector<TrackDefault>& defaults, std::uint64_t& video_samples,
                   std::vector<TrafTiming>& timing) {
    auto u32 = [&](std::size_t at) { return std::uint32_t(big_endian(&moof[at], 4)); };
    const auto trafs = children_of(moof, 0, moof.size());
    if (!trafs || trafs->empty() || !(*trafs)[0].is("mfhd")) return false;
    std::size_t traf_count = 0;
    for (const Child& c : *trafs) {
        if (!one_of(c.raw, MOOF_CHILDREN) || (c.is("mfhd") && &c != &(*trafs)[0]) || c.large) return false;
        traf_count += c.is("traf");
    }
    if (traf_count == 0) return false;
    const bool tracks_listed = std::ranges::any_of(defaults, &TrackDefault::in_moov);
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
        // Samples of a track the moov does not have are read by no one: the fragment plays
        // nothing and a reader may give up on the whole file.
        if (tracks_listed && std::ranges::none_of(defaults, [&](const TrackDefault& d) {
                return d.in_moov && d.track_id == track_id;
            }))
            return false;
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
        if (tf_flags & 0x2) {
            // The head describes each track's samples in one entry: samples that name
            // another were written for another head, and a reader refuses them.
            if (u32(at) != 1) return false;
            at += 4;
        }
        std::optional<std::uint32_t> default_duration, default_size;
        if (tf_flags & 0x8) {
            default_duration = u32(at);
            at += 4;
        }
        if (tf_flags & 0x10) default_size = u32(at);
        bool video = false;
        for (const TrackDefault& d : defaults) {
            if (d.track_id != track_id) continue;
            if (!default_size) default_size = d.sample_size;
            if (!default_duration) default_duration = d.sample_duration;
            video = d.video;
        }
        TrafTiming times{.track_id = track_id};
        std::vector<std::uint32_t> durations;
        for (const Child& c : *kids) {
            if (!c.is("tfdt") || c.end - c.body < 8) continue;
            const bool wide = moof[c.body] == 1;
            if (wide && c.end - c.body < 12) return false;
            times.decode_time = big_endian(&moof[c.body + 4], wide ? 8 : 4);
            times.tfdt_at = moof_at + 8 + c.body + 4;
            times.tfdt_wide = wide;
        }
        times.explicit_base = (tf_flags & 0x1) != 0;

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
            if (flags & 0x100) {
                for (std::uint64_t s = 0; s < count; ++s) {
                    const std::size_t field = at + std::size_t(s) * entry;
                    if (u32(field) > times.longest) {
                        times.longest = u32(field);
                        times.longest_at = moof_at + 8 + field;
                    }
                    if (times.shortest_at == 0 || u32(field) < times.shortest) {
                        times.shortest = u32(field);
                        times.shortest_at = moof_at + 8 + field;
                    }
                    durations.push_back(u32(field));
                }
            } else {
                durations.insert(durations.end(), std::size_t(count), default_duration.value_or(0));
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
        times.samples = durations.size();
        for (std::uint32_t d : durations) {
            times.duration += d;
            times.longest = std::max<std::uint64_t>(times.longest, d);
        }
        if (!durations.empty()) {
            std::ranges::nth_element(durations, durations.begin() + std::ptrdiff_t((durations.size() - 1) / 2));
            times.typical = durations[(durations.size() - 1) / 2];
        }
        timing.push_back(times);
    }
    return true;
}

// What the walk knows of a track's timeline: where its next fragment must start, how long
// a second of it is, and a fragment (1-based) whose longest sample still waits to be
// confirmed by the decode time of the track's next fragment.
struct TrackTimeline {
    std::uint32_t track_id = 0;
    std::optional<std::uint64_t> next_decode_time;
    std::uint64_t second = 0;  // 0: not known, durations are not judged
    bool judged_scale = false;
    std::uint32_t unconfirmed_long = 0;
    std::uint64_t unconfirmed_units = 0;  // how long that sample lasts
    std::uint32_t suspect = 0;            // a fragment with a sample far longer than its neighbours
};

// Whether `timescale` is a second of a track whose fragment of `units` lasts as long as
// another track's fragment of `other_seconds`: a timescale the moov's damage changed
// makes the one track last hundreds of times longer or shorter than the other.
bool timescale_agrees(std::uint64_t timescale, std::uint64_t units, double other_seconds) {
    if (timescale == 0) return false;
    if (other_seconds <= 0 || units == 0) return true;
    const double seconds = double(units) / double(timescale);
    return seconds <= other_seconds * 10 && seconds * 10 >= other_seconds;
}

// The timescales writers use: 100 ns units, the common video ones and the sound's sample
// rates.
constexpr std::uint32_t KNOWN_TIMESCALES[] = {10'000'000, 90'000, 60'000, 30'000, 1'000, 600,
                                              96'000, 48'000, 44'100, 32'000, 24'000, 22'050, 16'000, 11'025, 8'000};

// A second of the track when its moov's timescale is implausible: measured by another
// track of the same fragment, else a typical sample taken as the writer's frame (it
// writes 30 or 60 pictures a second and sound in pieces of about a thirtieth); then the
// known timescale within 15% of it, or it rounded to two significant digits.
std::uint64_t estimated_second(std::uint64_t units, double other_seconds, std::uint64_t typical) {
    const double estimate = other_seconds > 0 && units > 0 ? double(units) / other_seconds : double(typical) * 30;
    if (estimate < 1) return 0;
    for (std::uint32_t known : KNOWN_TIMESCALES)
        if (estimate >= known * 0.85 && estimate <= known * 1.15) return known;
    double unit = 1;
    while (estimate / unit >= 100) unit *= 10;
    return std::uint64_t(std::llround(estimate / unit) * unit);
}

// Judges each whole fragment's timing against the fragments before it, track by track.
class TimelineJudge {
public:
    TimelineJudge(FragmentLayout& out, const std::vector<TrackDefault>& defaults) : out_(out), defaults_(defaults) {}

    // Fragment `n` (1-based, the next whole one): false when it is damage. It may also find
    // the fragment before it damaged; then it drops that one and returns false.
    bool accept(std::uint32_t n, const std::vector<TrafTiming>& timing) {
        judge_scales(timing);
        for (const TrafTiming& t : timing) {
            TrackTimeline& line = timeline(t.track_id);
            const std::uint64_t tolerance = line.second / 2;
            if (t.decode_time && line.next_decode_time) {
                const std::uint64_t expected = *line.next_decode_time, at = *t.decode_time;
                const bool close = (at >= expected ? at - expected : expected - at) <= tolerance;
                // A forward gap of up to a minute is a recording that stood still (a paused
                // process, a machine that slept), not damage.
                const bool pause = at > expected && line.second > 0 && at - expected <= LONGEST_SAMPLE_SECONDS * line.second;
                if (!close && !pause) {
                    out_.damage = "a decode time that jumps by " + seconds_text(at, expected, line.second);
                    // A sample far longer than its neighbours before the jump is the damaged
                    // duration; otherwise this fragment's decode time is.
                    return drop(line.unconfirmed_long ? line.unconfirmed_long : line.suspect ? line.suspect : n);
                }
                if (pause && !close && line.second > 0)
                    note_pause((at - expected) * 1000 / line.second);
                if (line.unconfirmed_long) {
                    if (line.second > 0) note_pause(line.unconfirmed_units * 1000 / line.second);
                    line.unconfirmed_long = 0;
                }
            } else if (line.unconfirmed_long) {
                // Only the next decode time can tell a long frame from a damaged duration.
                out_.damage = "a sample that lasts over a minute";
                return drop(line.unconfirmed_long);
            }
            if (line.second > 0 && t.longest > LONGEST_SAMPLE_SECONDS * line.second) {
                line.unconfirmed_long = n;
                line.unconfirmed_units = t.longest;
            }
            line.suspect = line.second > 0 && t.longest > line.second && t.longest > 10 * t.typical ? n : 0;
            if (t.decode_time) line.next_decode_time = *t.decode_time + t.duration;
            else if (line.next_decode_time) *line.next_decode_time += t.duration;
        }
        return true;
    }

    // After the walk: a long sample in the last whole fragment that nothing confirmed.
    void finish() {
        for (const TrackTimeline& line : lines_)
            if (line.unconfirmed_long && line.unconfirmed_long <= out_.whole_fragments) {
                out_.damage = "a sample that lasts over a minute";
                (void)drop(line.unconfirmed_long);
                return;
            }
    }

    void keep(std::uint64_t fragment_video_samples) { fragment_samples_.push_back(fragment_video_samples); }

private:
    FragmentLayout& out_;
    const std::vector<TrackDefault>& defaults_;
    std::vector<TrackTimeline> lines_;
    std::vector<std::uint64_t> fragment_samples_;

    TrackTimeline& timeline(std::uint32_t id) {
        for (TrackTimeline& l : lines_)
            if (l.track_id == id) return l;
        lines_.push_back({.track_id = id});
        return lines_.back();
    }
    const TrackDefault* track(std::uint32_t id) const {
        for (const TrackDefault& d : defaults_)
            if (d.track_id == id) return &d;
        return nullptr;
    }

    static std::string seconds_text(std::uint64_t at, std::uint64_t expected, std::uint64_t second) {
        const bool back = at < expected;
        const std::uint64_t units = back ? expected - at : at - expected;
        if (second == 0) return std::string(back ? "-" : "") + std::to_string(units) + " units";
        return std::string(back ? "-" : "") + std::to_string(units / second) + " s";
    }

    void note_pause(std::uint64_t ms) { out_.longest_pause_ms = std::max(out_.longest_pause_ms, ms); }

    // Takes each track's second on its first fragment with samples: the moov's timescale,
    // unless it makes the track's fragment last far longer or shorter than another's and
    // its samples no sensible length; then one measured from the samples, written back
    // into the moov by the recovery.
    void judge_scales(const std::vector<TrafTiming>& timing) {
        auto plausible_rate = [&](const TrafTiming& t, std::uint32_t timescale) {
            return timescale > 0 && (t.typical == 0 || (t.typical <= timescale && t.typical * 1000 >= timescale));
        };
        for (const TrafTiming& t : timing) {
            TrackTimeline& line = timeline(t.track_id);
            if (line.judged_scale || t.samples == 0) continue;
            line.judged_scale = true;
            const TrackDefault* d = track(t.track_id);
            if (!d) continue;
            double other = 0;
            for (const TrafTiming& o : timing) {
                const TrackDefault* od = track(o.track_id);
                if (&o != &t && od && plausible_rate(o, od->timescale) && o.duration > 0)
                    other = double(o.duration) / od->timescale;
            }
            if (d->timescale > 0 && (plausible_rate(t, d->timescale) || timescale_agrees(d->timescale, t.duration, other))) {
                line.second = d->timescale;
                continue;
            }
            if (d->timescale_at == 0) continue;  // no mdhd: its durations are not judged
            line.second = estimated_second(t.duration, other, t.typical);
            if (line.second > 0 && line.second <= 0xFFFFFFFFu)
                out_.timescale_repairs.push_back({d->timescale_at, std::uint32_t(line.second), d->timescale});
        }
    }

    // Keeps the first `keep` whole fragments; the one after them is the damaged one.
    bool drop(std::uint32_t damaged) {
        const std::uint32_t keep = damaged - 1;
        if (keep < out_.whole_fragments) {
            out_.whole_fragments = keep;
            out_.fragment_ends.resize(keep);
            for (std::size_t k = keep; k < fragment_samples_.size(); ++k) out_.video_samples -= fragment_samples_[k];
            fragment_samples_.resize(keep);
            out_.whole_end = out_.fragments_end = keep ? out_.fragment_ends.back() : out_.moov_end;
        }
        out_.damaged_fragment = damaged;
        return false;
    }
};

Result<FragmentLayout> layout_of(HANDLE file) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) return fail_last("read file size");
    FragmentLayout out;
    out.size = static_cast<std::uint64_t>(size.QuadPart);
    std::uint64_t offset = 0;
    std::vector<TrackDefault> defaults;
    TimelineJudge judge(out, defaults);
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
            out.moov_end = end;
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
            // The fragment is whole only when its samples lie inside this mdat and its times
            // follow those before it; the walk ends before the first damaged one, and what
            // follows it is cut with it.
            std::uint64_t samples = 0;
            std::vector<TrafTiming> timing;
            if (!moof || !fragment_fits(*moof, moof_at, offset + box->header, end, defaults, samples, timing)) {
                out.damaged_fragment = out.whole_fragments + 1;
                break;
            }
            if (!judge.accept(out.whole_fragments + 1, timing)) break;
            ++out.whole_fragments;
            out.video_samples += samples;
            judge.keep(samples);
            out.fragment_ends.push_back(end);
            out.whole_end = end;
            out.fragments_end = end;
        } else if (!moof_open) {
            out.whole_end = end;  // ftyp, free, mfra and the like
        }
        offset = end;
    }
    judge.finish();
    return out;
}

}  // namespace

namespace {
// A file the writer may still have open, for reading.
Result<UniqueFile> open_to_read(const fs::path& file) {
    UniqueFile f(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f) return fail_last("open " + path_utf8(file));
    return f;
}
}  // namespace

Result<FragmentLayout> read_fragment_layout(const fs::path& file) {
    const UniqueFile f = QC_TRY(open_to_read(file));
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

namespace qc {
namespace {

void put_be(std::string& out, std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out.push_back(char((v >> (8 * i)) & 0xFF));
}
std::string be_bytes(std::uint64_t v, int n) {
    std::string out;
    put_be(out, v, n);
    return out;
}

// Box writing for a head made anew: sizes filled in when each box ends.
class HeadWriter {
public:
    void begin(std::string_view type) {
        open_.push_back(out_.size());
        put_be(out_, 0, 4);
        out_.append(type);
    }
    void begin_full(std::string_view type, std::uint8_t version, std::uint32_t flags) {
        begin(type);
        put_be(out_, (std::uint32_t(version) << 24) | flags, 4);
    }
    void end() {
        const std::size_t at = open_.back();
        open_.pop_back();
        const std::string size = be_bytes(out_.size() - at, 4);
        out_.replace(at, 4, size);
    }
    void u(std::uint64_t v, int n) { put_be(out_, v, n); }
    void zeros(std::size_t n) { out_.append(n, '\0'); }
    void raw(std::string_view bytes) { out_.append(bytes); }
    void matrix() {
        for (std::uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) u(v, 4);
    }
    [[nodiscard]] std::string take() { return std::move(out_); }

private:
    std::string out_;
    std::vector<std::size_t> open_;
};

constexpr std::uint32_t HEAD_MOVIE_TIMESCALE = 1000;
constexpr std::string_view VIDEO_ENTRIES[] = {"jpeg", "avc1", "avc3", "hvc1", "hev1", "mp4v", "av01", "vp09"};
constexpr std::string_view SOUND_ENTRIES[] = {"sowt", "twos", "mp4a", "lpcm", "fLaC", "Opus", "ac-3", "ec-3"};

// What a track needs to be described again: found in the head by the boxes' own types,
// so a damaged size or type around them does not hide it.
struct TrackSetup {
    std::uint32_t track_id = 0;
    bool video = false;
    std::uint32_t timescale = 0;
    std::string sample_entry;  // the whole sample entry box
    std::uint32_t width = 0, height = 0;
    std::uint64_t units = 0;  // how long its kept samples last, in its timescale
};

std::size_t find_type(std::string_view bytes, std::string_view type, std::size_t from, std::size_t to) {
    if (to > bytes.size()) to = bytes.size();
    if (from >= to) return std::string_view::npos;
    const std::size_t at = bytes.substr(0, to).find(type, from);
    return at == std::string_view::npos || at < 4 ? std::string_view::npos : at - 4;  // the box's start
}

std::uint64_t be_at(std::string_view b, std::size_t at, int n) {
    if (at + std::size_t(n) > b.size()) return 0;
    return big_endian(reinterpret_cast<const unsigned char*>(b.data()) + at, n);
}

// Where each sample entry of a head starts: after its table's header (stsd), or found by
// its own type when the table's was damaged.
std::vector<std::size_t> sample_entries_in(std::string_view head) {
    std::vector<std::size_t> out;
    for (std::size_t stsd = find_type(head, "stsd", 0, head.size()); stsd != std::string_view::npos;
         stsd = find_type(head, "stsd", stsd + 8, head.size()))
        out.push_back(stsd + 16);
    auto by_type = [&](std::string_view type) {
        for (std::size_t at = find_type(head, type, 0, head.size()); at != std::string_view::npos;
             at = find_type(head, type, at + 8, head.size()))
            out.push_back(at);
    };
    std::ranges::for_each(VIDEO_ENTRIES, by_type);
    std::ranges::for_each(SOUND_ENTRIES, by_type);
    std::ranges::sort(out);
    const auto [first, last] = std::ranges::unique(out);
    out.erase(first, last);
    return out;
}

// The length of the sample entry at `entry`: its own size, its table's and where the next
// table (stts) starts each say; two that agree, else the next table.
std::uint64_t sample_entry_length(std::string_view head, std::size_t entry) {
    const std::uint64_t own = be_at(head, entry, 4);
    const std::uint64_t table = entry >= 16 ? be_at(head, entry - 16, 4) : 0;
    const std::uint64_t in_table = table > 16 ? table - 16 : 0;
    const std::size_t next = find_type(head, "stts", entry + 8, head.size());
    const std::uint64_t to_next = next == std::string_view::npos ? 0 : next - entry;
    auto fits = [&](std::uint64_t n) { return n >= 16 && entry + n <= head.size(); };
    if (own == in_table && fits(own)) return own;
    if (to_next && (to_next == own || to_next == in_table)) return to_next;
    if (fits(to_next)) return to_next;
    if (fits(own)) return own;
    return fits(in_table) ? in_table : 0;
}

// The tracks of a head: one per sample entry found in it, with the handler, the media
// header and the track header before it. An entry whose type was damaged gets the one its
// own boxes (or its handler) say.
std::vector<TrackSetup> setups_in_head(std::string_view head) {
    std::vector<TrackSetup> out;
    std::size_t previous = 0;
    for (const std::size_t entry : sample_entries_in(head)) {
        if (entry + 16 > head.size() || entry < previous) continue;
        const std::uint64_t length = sample_entry_length(head, entry);
        if (length < 16) continue;
        TrackSetup t;
        t.sample_entry = std::string(head.substr(entry, std::size_t(length)));
        t.sample_entry.replace(0, 4, be_bytes(length, 4));
        const std::string_view type = std::string_view(t.sample_entry).substr(4, 4);
        const bool video = std::ranges::find(VIDEO_ENTRIES, type) != std::end(VIDEO_ENTRIES);
        const bool sound = std::ranges::find(SOUND_ENTRIES, type) != std::end(SOUND_ENTRIES);
        if (const std::size_t hdlr = find_type(head, "hdlr", previous, entry); hdlr != std::string_view::npos && hdlr + 20 <= head.size()) {
            const std::string_view handler = head.substr(hdlr + 16, 4);
            t.video = handler == "vide" || (handler != "soun" && video);
        } else {
            t.video = video && !sound;
        }
        if (!video && !sound) {
            const std::string_view inside = std::string_view(t.sample_entry).substr(8);
            const char* named = inside.find("avcC") != std::string_view::npos   ? "avc1"
                                : inside.find("hvcC") != std::string_view::npos ? "hvc1"
                                : inside.find("esds") != std::string_view::npos ? "mp4a"
                                : t.video                                       ? "jpeg"
                                                                                : "sowt";
            t.sample_entry.replace(4, 4, named);
        }
        if (t.video && length >= 36) {
            t.width = std::uint32_t(be_at(t.sample_entry, 32, 2));
            t.height = std::uint32_t(be_at(t.sample_entry, 34, 2));
        }
        if (const std::size_t mdhd = find_type(head, "mdhd", previous, entry); mdhd != std::string_view::npos && mdhd + 8 < head.size())
            t.timescale = std::uint32_t(be_at(head, mdhd + (head[mdhd + 8] == 1 ? 28 : 20), 4));
        if (const std::size_t tkhd = find_type(head, "tkhd", previous, entry); tkhd != std::string_view::npos && tkhd + 8 < head.size())
            t.track_id = std::uint32_t(be_at(head, tkhd + (head[tkhd + 8] == 1 ? 28 : 20), 4));
        out.push_back(std::move(t));
        previous = entry + std::size_t(length);
    }
    return out;
}

// The boxes every track's media information starts with: its media header (vmhd with the
// copy mode, or smhd) and a data reference that says the samples are in this file.
constexpr char VIDEO_MEDIA_HEADER[] = "\0\0\0\x14vmhd\0\0\0\x01\0\0\0\0\0\0\0\0";
constexpr char SOUND_MEDIA_HEADER[] = "\0\0\0\x10smhd\0\0\0\0\0\0\0\0";
constexpr char DATA_IN_THIS_FILE[] = "\0\0\0\x24" "dinf\0\0\0\x1c" "dref\0\0\0\0\0\0\0\x01\0\0\0\x0c" "url \0\0\0\x01";

// ftyp and a moov that announces fragments, as the recorder's writer makes them, for the
// tracks found and the length of the samples kept.
std::string build_head(const std::vector<TrackSetup>& tracks) {
    HeadWriter b;
    b.begin("ftyp");
    b.raw("iso5");
    b.u(0x200, 4);
    b.raw("isomiso5iso6mp41");
    b.end();
    std::uint64_t movie = 0;
    for (const TrackSetup& t : tracks)
        if (t.timescale) movie = std::max(movie, (t.units * HEAD_MOVIE_TIMESCALE + t.timescale - 1) / t.timescale);
    b.begin("moov");
    b.begin_full("mvhd", 1, 0);
    b.zeros(16);
    b.u(HEAD_MOVIE_TIMESCALE, 4);
    b.u(movie, 8);
    b.u(0x00010000, 4);
    b.u(0x0100, 2);
    b.zeros(10);
    b.matrix();
    b.zeros(24);
    std::uint32_t next_id = 1;
    for (const TrackSetup& t : tracks) next_id = std::max(next_id, t.track_id + 1);
    b.u(next_id, 4);
    b.end();
    for (const TrackSetup& t : tracks) {
        b.begin("trak");
        b.begin_full("tkhd", 1, 0x3);
        b.zeros(16);
        b.u(t.track_id, 4);
        b.u(0, 4);
        b.u(t.timescale ? t.units * HEAD_MOVIE_TIMESCALE / t.timescale : 0, 8);
        b.zeros(8);
        b.u(0, 4);
        b.u(t.video ? 0 : 0x0100, 2);
        b.u(0, 2);
        b.matrix();
        b.u(std::uint64_t(t.width) << 16, 4);
        b.u(std::uint64_t(t.height) << 16, 4);
        b.end();
        b.begin("mdia");
        b.begin_full("mdhd", 1, 0);
        b.zeros(16);
        b.u(t.timescale, 4);
        b.u(t.units, 8);
        b.u(0x55C4, 2);
        b.u(0, 2);
        b.end();
        b.begin_full("hdlr", 0, 0);
        b.u(0, 4);
        b.raw(t.video ? "vide" : "soun");
        b.zeros(12);
        b.raw(t.video ? std::string_view("VideoHandler", 13) : std::string_view("SoundHandler", 13));
        b.end();
        b.begin("minf");
        b.raw(t.video ? std::string_view(VIDEO_MEDIA_HEADER, sizeof VIDEO_MEDIA_HEADER - 1)
                      : std::string_view(SOUND_MEDIA_HEADER, sizeof SOUND_MEDIA_HEADER - 1));
        b.raw(std::string_view(DATA_IN_THIS_FILE, sizeof DATA_IN_THIS_FILE - 1));
        b.begin("stbl");
        b.begin_full("stsd", 0, 0);
        b.u(1, 4);
        b.raw(t.sample_entry);
        b.end();
        for (std::string_view empty : {"stts", "stsc", "stco"}) {
            b.begin_full(empty, 0, 0);
            b.u(0, 4);
            b.end();
        }
        b.begin_full("stsz", 0, 0);
        b.u(0, 8);
        b.end();
        b.end();  // stbl
        b.end();  // minf
        b.end();  // mdia
        b.end();  // trak
    }
    b.begin("mvex");
    b.begin_full("mehd", 1, 0);
    b.u(movie, 8);
    b.end();
    for (const TrackSetup& t : tracks) {
        b.begin_full("trex", 0, 0);
        b.u(t.track_id, 4);
        b.u(1, 4);
        b.zeros(12);
        b.end();
    }
    b.end();
    b.end();  // moov
    return b.take();
}

// Whether the head holds what a reader needs, each box where the writer puts it and of a
// sound size, with lengths that agree with the samples: anything else is made anew.
bool head_is_sound(std::string_view head, const std::vector<TrackSetup>& measured) {
    const std::vector<unsigned char> bytes(head.begin(), head.end());
    const auto top = children_of(bytes, 0, bytes.size());
    if (!top || top->size() < 2 || !(*top)[0].is("ftyp") || (*top)[0].end - (*top)[0].body < 8) return false;
    const Child* moov = nullptr;
    for (const Child& c : *top)
        if (c.is("moov")) moov = &c;
        else if (!c.is("ftyp") && !c.is("free") && !c.is("skip") && !c.is("uuid")) return false;
    if (!moov) return false;
    const auto kids = children_of(bytes, moov->body, moov->end);
    if (!kids) return false;
    auto find_in = [&](const std::vector<Child>& list, std::string_view type) -> const Child* {
        for (const Child& c : list)
            if (c.is(type)) return &c;
        return nullptr;
    };
    // A length far beyond what the samples last makes players show hours of nothing; one
    // shorter is what the writer leaves until it finishes (0, or the start's offset).
    // A finished file's lengths are those of its samples: one left out or mended makes them
    // too long by at least a fragment.
    auto far_off = [&](std::uint64_t written, std::uint64_t real, std::uint64_t second) {
        return written > real + second / 4;
    };
    const Child* mvhd = find_in(*kids, "mvhd");
    const Child* mvex = find_in(*kids, "mvex");
    if (!mvhd || !mvex || mvhd->end - mvhd->body < 32) return false;
    const bool mvhd_wide = bytes[mvhd->body] == 1;
    const std::uint64_t movie_scale = be_at(head, mvhd->body + (mvhd_wide ? 20 : 12), 4);
    if (movie_scale == 0) return false;
    const std::uint64_t movie_duration = be_at(head, mvhd->body + (mvhd_wide ? 24 : 16), mvhd_wide ? 8 : 4);
    std::uint64_t measured_movie = 0;
    for (const TrackSetup& t : measured)
        if (t.timescale) measured_movie = std::max(measured_movie, t.units * movie_scale / t.timescale);
    if (far_off(movie_duration, measured_movie, movie_scale)) return false;
    const auto extensions = children_of(bytes, mvex->body, mvex->end);
    if (!extensions) return false;
    std::vector<std::uint32_t> extended;
    for (const Child& c : *extensions) {
        if (c.is("trex") && c.end - c.body >= 24) extended.push_back(std::uint32_t(be_at(head, c.body + 4, 4)));
        else if (c.is("mehd")) {
            if (c.end - c.body < 8) return false;
            const bool wide = bytes[c.body] == 1;
            if (c.end - c.body != (wide ? 12u : 8u) || far_off(be_at(head, c.body + 4, wide ? 8 : 4), measured_movie, movie_scale))
                return false;
        } else if (!c.is("trep") && !c.is("free")) return false;
    }
    std::size_t traks = 0;
    for (const Child& trak : *kids) {
        if (!trak.is("trak")) continue;
        ++traks;
        const auto parts = children_of(bytes, trak.body, trak.end);
        if (!parts) return false;
        const Child* tkhd = find_in(*parts, "tkhd");
        const Child* mdia = find_in(*parts, "mdia");
        if (!tkhd || !mdia || tkhd->end - tkhd->body < 84) return false;
        const bool tk_wide = bytes[tkhd->body] == 1;
        const auto id = std::uint32_t(be_at(head, tkhd->body + (tk_wide ? 20 : 12), 4));
        if (std::ranges::find(extended, id) == extended.end()) return false;
        const auto setup = std::ranges::find(measured, id, &TrackSetup::track_id);
        const auto media = children_of(bytes, mdia->body, mdia->end);
        if (!media) return false;
        const Child* mdhd = find_in(*media, "mdhd");
        const Child* hdlr = find_in(*media, "hdlr");
        const Child* minf = find_in(*media, "minf");
        if (!mdhd || !hdlr || !minf || mdhd->end - mdhd->body < 24) return false;
        const bool md_wide = bytes[mdhd->body] == 1;
        const std::uint64_t scale = be_at(head, mdhd->body + (md_wide ? 20 : 12), 4);
        if (setup != measured.end()) {
            if (scale != setup->timescale) return false;
            if (far_off(be_at(head, mdhd->body + (md_wide ? 24 : 16), md_wide ? 8 : 4), setup->units, setup->timescale)) return false;
            if (setup->timescale &&
                far_off(be_at(head, tkhd->body + (tk_wide ? 28 : 20), tk_wide ? 8 : 4), setup->units * movie_scale / setup->timescale,
                        movie_scale))
                return false;
        }
        const auto info = children_of(bytes, minf->body, minf->end);
        if (!info) return false;
        const Child* dinf = find_in(*info, "dinf");
        const Child* stbl = find_in(*info, "stbl");
        if (!dinf || !stbl) return false;
        const auto references = children_of(bytes, dinf->body, dinf->end);
        const Child* dref = references ? find_in(*references, "dref") : nullptr;
        if (!dref || dref->end - dref->body < 8 || !children_of(bytes, dref->body + 8, dref->end)) return false;
        const auto table = children_of(bytes, stbl->body, stbl->end);
        if (!table) return false;
        const Child* stsd = find_in(*table, "stsd");
        if (!stsd || stsd->end - stsd->body < 16 || be_at(head, stsd->body + 4, 4) != 1) return false;
        const auto entries = children_of(bytes, stsd->body + 8, stsd->end);
        if (!entries || entries->size() != 1) return false;
    }
    return traks > 0 && traks == extended.size();
}

std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

}  // namespace

namespace {

// One fragment the salvage keeps: its bytes in the file, or its moof written anew with
// the samples that are whole.
struct KeptFragment {
    std::uint64_t at = 0, end = 0;
    std::string rewritten;        // moof and mdat header made anew (torn fragment, samples left out)
    std::vector<std::pair<std::uint64_t, std::uint64_t>> data;  // then its kept samples' data: ranges of the file
    std::uint64_t data_length = 0;  // their length together
    std::uint64_t data_begin = 0;   // where its data box's data starts in the file
    std::vector<TrafTiming> timing;
    std::uint64_t video_samples = 0;
    std::uint32_t sequence = 0;  // its mfhd's sequence number
    std::string moof;            // its moof's body, as the file holds it
};

// The sequence number a moof's body gives (its first box, the mfhd); 0 when it has none.
std::uint32_t sequence_of(const std::vector<unsigned char>& moof) {
    if (moof.size() < 16 || std::string_view(reinterpret_cast<const char*>(&moof[4]), 4) != "mfhd") return 0;
    return std::uint32_t(big_endian(&moof[12], 4));
}

// One run of samples of a fragment as the recorder's writers lay it out: one trun per
// traf, data offsets from the moof, every sample's size given.
struct SampleRun {
    std::size_t traf = 0;                          // index into the moof's children
    std::uint32_t track_id = 0;
    std::size_t entries = 0, entry = 0;            // where its first entry lies in the moof's body, an entry's size
    std::uint32_t flags = 0;
    std::vector<std::uint64_t> starts, sizes;      // each sample's data, in the file
    std::vector<std::uint32_t> durations;          // each sample's, when the run gives them
    std::vector<bool> sync;                        // each sample starts what the ones after it depend on
    std::vector<Child> parts;                      // the traf's boxes
};

// The runs of a moof (its body in `moof`, at `moof_at` in the file), when its layout is the
// writer's; none otherwise. `default_flags`: a track's sample flags from its trex.
std::optional<std::vector<SampleRun>> runs_of(const std::vector<unsigned char>& moof, std::uint64_t moof_at,
                                              const std::vector<TrackDefault>& defaults) {
    auto u32 = [&](std::size_t at) { return std::uint32_t(big_endian(&moof[at], 4)); };
    const auto kids = children_of(moof, 0, moof.size());
    if (!kids || kids->empty() || !(*kids)[0].is("mfhd")) return std::nullopt;
    std::vector<SampleRun> runs;
    for (std::size_t k = 1; k < kids->size(); ++k) {
        const Child& traf = (*kids)[k];
        // The recording's mark (and free space) holds no samples.
        if (traf.is("uuid") || traf.is("free") || traf.is("skip")) continue;
        if (!traf.is("traf")) return std::nullopt;
        const auto parts = children_of(moof, traf.body, traf.end);
        if (!parts || parts->empty() || !(*parts)[0].is("tfhd") || (*parts)[0].end - (*parts)[0].body < 8) return std::nullopt;
        const std::size_t tfhd = (*parts)[0].body;
        const std::uint32_t tf_flags = u32(tfhd) & 0xFFFFFF;
        if (!(tf_flags & 0x020000) || (tf_flags & 0x1)) return std::nullopt;
        const std::uint32_t track_id = u32(tfhd + 4);
        std::uint32_t sample_flags = 0;
        for (const TrackDefault& d : defaults)
            if (d.track_id == track_id) sample_flags = d.sample_flags;
        if (tf_flags & 0x20) {
            const std::size_t at = tfhd + 8 + ((tf_flags & 0x2) ? 4 : 0) + ((tf_flags & 0x8) ? 4 : 0) + ((tf_flags & 0x10) ? 4 : 0);
            if (at + 4 > (*parts)[0].end) return std::nullopt;
            sample_flags = u32(at);
        }
        std::size_t truns = 0;
        for (const Child& p : *parts) {
            if (p.is("tfhd") || p.is("tfdt")) continue;
            if (!p.is("trun") || ++truns > 1) return std::nullopt;
            SampleRun run{.traf = k, .track_id = track_id, .parts = *parts};
            if (p.end - p.body < 12) return std::nullopt;
            run.flags = u32(p.body) & 0xFFFFFF;
            if (!(run.flags & 0x1) || !(run.flags & 0x200)) return std::nullopt;
            const std::uint64_t count = u32(p.body + 4);
            const bool first_flags = (run.flags & 0x4) != 0;
            run.entry = ((run.flags & 0x100) ? 4 : 0) + 4 + ((run.flags & 0x400) ? 4 : 0) + ((run.flags & 0x800) ? 4 : 0);
            run.entries = p.body + 12 + (first_flags ? 4 : 0);
            if (run.entries > p.end || (p.end - run.entries) / run.entry < count) return std::nullopt;
            std::uint64_t at = moof_at + std::int32_t(u32(p.body + 8));
            const std::size_t size_at = (run.flags & 0x100) ? 4 : 0;
            const std::size_t flags_at = size_at + 4;
            for (std::uint64_t s = 0; s < count; ++s) {
                const std::size_t entry = run.entries + std::size_t(s) * run.entry;
                const std::uint64_t size = u32(entry + size_at);
                if (size == 0) return std::nullopt;
                run.starts.push_back(at);
                run.sizes.push_back(size);
                if (run.flags & 0x100) run.durations.push_back(u32(entry));
                std::uint32_t f = sample_flags;
                if (run.flags & 0x400) f = u32(entry + flags_at);
                else if (s == 0 && first_flags) f = u32(p.body + 12);
                run.sync.push_back((f & 0x00010000u) == 0);  // sample_is_non_sync_sample
                at += size;
            }
            runs.push_back(std::move(run));
        }
    }
    return runs;
}

// The fragment at `moof_at` (its moof's body in `moof`, its data from `data_begin`) written
// anew with the samples that lie whole before `file_end` (what comes after the first torn
// one goes: the data is written in one piece) and that `left_out` does not name (its runs
// in order, each a flag per sample). A sample left out before a kept one of its run gives
// its duration to the kept one before it (to the run's start time when none is), so the
// samples after it keep their times; in the recording's last fragment (`last`) samples left
// out after the last one kept take their time with them: the recording ends there. None
// when no sample is kept or the layout is not the writer's.
std::optional<KeptFragment> rewritten_fragment(const std::vector<unsigned char>& moof, std::uint64_t moof_at,
                                               std::uint64_t data_begin, std::uint64_t file_end,
                                               const std::vector<TrackDefault>& defaults, bool last,
                                               const std::vector<std::vector<bool>>& left_out = {}) {
    auto runs_read = runs_of(moof, moof_at, defaults);
    if (!runs_read) return std::nullopt;
    std::vector<SampleRun>& runs = *runs_read;
    const auto kids = children_of(moof, 0, moof.size());
    std::uint64_t cut = file_end;
    for (const SampleRun& r : runs)
        for (std::size_t s = 0; s < r.starts.size(); ++s)
            if (r.starts[s] < data_begin || r.starts[s] + r.sizes[s] > file_end) cut = std::min(cut, r.starts[s]);
    std::vector<std::vector<bool>> keep(runs.size());
    bool any = false;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        for (std::size_t s = 0; s < runs[r].starts.size(); ++s) {
            const bool whole = runs[r].starts[s] >= data_begin && runs[r].starts[s] + runs[r].sizes[s] <= cut;
            const bool wanted = r >= left_out.size() || s >= left_out[r].size() || !left_out[r][s];
            keep[r].push_back(whole && wanted);
            any = any || (whole && wanted);
        }
    }
    if (!any) return std::nullopt;
    // The moof again with each run cut to the samples kept; a track with none goes.
    HeadWriter w;
    std::vector<std::pair<std::size_t, std::uint64_t>> offsets;  // where a data offset goes, and where in the new data its samples start
    w.begin("moof");
    w.raw(std::string_view(reinterpret_cast<const char*>(&moof[(*kids)[0].body - 8]), (*kids)[0].end - (*kids)[0].body + 8));
    std::size_t written_so_far = 8 + ((*kids)[0].end - (*kids)[0].body + 8);
    std::string body;
    KeptFragment kept;
    std::uint64_t data_length = 0;
    for (std::size_t r = 0; r < runs.size(); ++r) {
        const SampleRun& run = runs[r];
        std::vector<std::size_t> kept_samples;
        for (std::size_t s = 0; s < keep[r].size(); ++s)
            if (keep[r][s]) kept_samples.push_back(s);
        if (kept_samples.empty()) continue;
        // Durations of samples left out, given to the kept one before them or the run's start.
        std::uint64_t lead = 0;
        std::vector<std::uint64_t> extra(keep[r].size(), 0);
        if (!run.durations.empty()) {
            std::optional<std::size_t> last_kept;
            const std::size_t final_kept = kept_samples.back();
            for (std::size_t s = 0; s < keep[r].size(); ++s) {
                if (keep[r][s]) last_kept = s;
                else if (run.starts[s] + run.sizes[s] <= cut && !(last && s > final_kept))
                    (last_kept ? extra[*last_kept] : lead) += run.durations[s];
            }
        }
        HeadWriter traf;
        traf.begin("traf");
        for (const Child& p : run.parts) {
            if (p.is("tfdt") && lead > 0 && p.end - p.body >= 8) {
                const bool wide = moof[p.body] == 1;
                traf.begin_full("tfdt", wide ? 1 : 0, 0);
                traf.u(big_endian(&moof[p.body + 4], wide ? 8 : 4) + lead, wide ? 8 : 4);
                traf.end();
                continue;
            }
            if (!p.is("trun")) {
                traf.raw(std::string_view(reinterpret_cast<const char*>(&moof[p.body - 8]), p.end - p.body + 8));
                continue;
            }
            traf.begin("trun");
            traf.u(run.flags, 4);
            traf.u(kept_samples.size(), 4);
            traf.u(0, 4);  // the data offset, below
            if (run.flags & 0x4) traf.raw(std::string_view(reinterpret_cast<const char*>(&moof[p.body + 12]), 4));
            for (std::size_t s : kept_samples) {
                std::string entry(reinterpret_cast<const char*>(&moof[run.entries + s * run.entry]), run.entry);
                if (extra[s] > 0) entry.replace(0, 4, be_bytes(std::min<std::uint64_t>(run.durations[s] + extra[s], 0xFFFFFFFFu), 4));
                traf.raw(entry);
            }
            traf.end();
        }
        traf.end();
        std::string t = traf.take();
        // The data offset lies 8 bytes into the trun's body.
        const std::size_t trun_in_traf = t.find("trun") - 4;
        offsets.emplace_back(written_so_far + trun_in_traf + 16, data_length);
        written_so_far += t.size();
        body += t;
        for (std::size_t s : kept_samples) {
            if (!kept.data.empty() && kept.data.back().first + kept.data.back().second == run.starts[s])
                kept.data.back().second += run.sizes[s];
            else
                kept.data.emplace_back(run.starts[s], run.sizes[s]);
            data_length += run.sizes[s];
        }
    }
    w.raw(body);
    w.end();
    std::string out = w.take();
    const std::uint64_t moof_size = out.size();
    for (const auto& [at, into_data] : offsets) out.replace(at, 4, be_bytes(moof_size + 8 + into_data, 4));
    out += be_bytes(8 + data_length, 4) + "mdat";
    kept.at = moof_at;
    kept.rewritten = std::move(out);
    kept.data_length = data_length;
    return kept;
}

// The next moof at or after `from` that starts a fragment whose data box follows it.
std::optional<std::uint64_t> next_moof(HANDLE file, std::uint64_t from, std::uint64_t size) {
    std::vector<char> chunk(1 << 20);
    for (std::uint64_t at = from; at + 8 <= size;) {
        const DWORD want = DWORD(std::min<std::uint64_t>(chunk.size(), size - at));
        if (!read_file_at(file, at, chunk.data(), want)) return std::nullopt;
        const std::string_view view(chunk.data(), want);
        for (std::size_t k = view.find("moof", 4); k != std::string_view::npos; k = view.find("moof", k + 1)) {
            const std::uint64_t box = at + k - 4;
            const auto moof = header_at(file, box, size);
            if (!moof || moof->header != 8 || moof->size < 16 || moof->size > LARGEST_INDEX_BOX || box + moof->size > size)
                continue;
            const auto mdat = header_at(file, box + moof->size, size);
            if (mdat && mdat->is("mdat")) return box;
            if (box + moof->size == size) return box;  // torn right after its moof
        }
        if (want < 8) break;
        at += want - 7;
    }
    return std::nullopt;
}

}  // namespace

namespace {

struct Patch {
    std::size_t fragment = 0;  // index into the kept fragments
    std::uint64_t at = 0;      // in the file, or in the rewritten bytes of a rewritten fragment
    std::uint64_t value = 0;
    int width = 4;
};

// A second of a track: its timescale when its samples are a sensible length in it, else
// one measured from a typical sample (the writer's frames and sound pieces last about a
// thirtieth of a second).
std::uint64_t second_of(const std::vector<TrackDefault>& defaults, std::uint32_t track_id, std::uint64_t typical) {
    for (const TrackDefault& d : defaults)
        if (d.track_id == track_id && d.timescale > 0 && (typical == 0 || (typical <= d.timescale && typical * 1000 >= d.timescale)))
            return d.timescale;
    return estimated_second(0, 0, typical);
}

struct TrackLine {
    std::uint32_t track_id = 0;
    std::uint64_t second = 0;
    std::optional<std::uint64_t> expected;  // where its next fragment starts
    std::int64_t shift = 0;                 // how far the fragments before moved its times back
    const TrafTiming* previous = nullptr;
    std::size_t previous_fragment = 0;
};

// The decode times of the kept fragments, judged against both neighbours: a time that
// neither the fragment before nor the one after agrees with is mended from them, the
// times after a fragment that was left out go on without a jump, and a long sample the
// next decode time does not confirm is given the length it does.
std::vector<Patch> mended_times(const std::vector<KeptFragment>& kept, const std::vector<bool>& after_gap,
                                const std::vector<TrackDefault>& defaults, std::vector<TrackLine>& lines,
                                std::uint64_t& longest_pause_ms, std::uint32_t& mended) {
    std::vector<Patch> patches;
    auto line_of = [&](std::uint32_t id) -> TrackLine& {
        for (TrackLine& l : lines)
            if (l.track_id == id) return l;
        lines.push_back({.track_id = id});
        return lines.back();
    };
    // The traf of `id` in the fragment right after fragment i, when nothing was left out
    // between them.
    auto adjacent = [&](std::size_t i, std::uint32_t id) -> const TrafTiming* {
        if (i + 1 >= kept.size() || after_gap[i + 1]) return nullptr;
        for (const TrafTiming& t : kept[i + 1].timing)
            if (t.track_id == id && t.decode_time) return &t;
        return nullptr;
    };
    for (std::size_t i = 0; i < kept.size(); ++i) {
        // A timescale the samples show to be wrong is measured against another track of
        // the same fragment when one has a sound one.
        for (const TrafTiming& t : kept[i].timing) {
            TrackLine& line = line_of(t.track_id);
            if (line.second != 0 || t.samples == 0) continue;
            line.second = second_of(defaults, t.track_id, t.typical);
            auto sound = [&](std::uint32_t id, std::uint64_t second) {
                return std::ranges::any_of(defaults, [&](const TrackDefault& d) { return d.track_id == id && d.timescale == second; });
            };
            if (sound(t.track_id, line.second)) continue;
            for (const TrafTiming& o : kept[i].timing) {
                const std::uint64_t other = &o == &t ? 0 : second_of(defaults, o.track_id, o.typical);
                if (other && o.duration && sound(o.track_id, other))
                    line.second = estimated_second(t.duration, double(o.duration) / double(other), t.typical);
            }
        }
        for (const TrafTiming& t : kept[i].timing) {
            TrackLine& line = line_of(t.track_id);
            if (line.second == 0) line.second = second_of(defaults, t.track_id, t.typical);
            const std::uint64_t tolerance = std::max<std::uint64_t>(line.second / 2, 1);
            auto close = [&](std::uint64_t a, std::uint64_t b) { return distance(a, b) <= tolerance; };
            // This track's times as the fragments before moved them.
            auto moved = [&](std::uint64_t at) { return std::uint64_t(std::int64_t(at) - line.shift); };
            const TrafTiming* next = adjacent(i, t.track_id);
            const TrafTiming* after_next = next ? adjacent(i + 1, t.track_id) : nullptr;
            const std::uint64_t raw = t.decode_time.value_or(line.expected.value_or(0) + std::uint64_t(line.shift));
            const std::uint64_t cur = moved(raw);
            std::uint64_t now = cur;
            if (!line.expected && after_gap[i]) {
                // What was left out before the first fragment kept does not start the
                // recording with nothing: every track moves back by the same time.
                double start = -1;
                for (const TrafTiming& o : kept[i].timing) {
                    const std::uint64_t sec = second_of(defaults, o.track_id, o.typical);
                    if (o.decode_time && sec) {
                        const double at = double(*o.decode_time) / double(sec);
                        start = start < 0 ? at : std::min(start, at);
                    }
                }
                if (start > 0 && line.second > 0) now = cur - std::min<std::uint64_t>(cur, std::uint64_t(start * double(line.second)));
                line.shift += std::int64_t(cur) - std::int64_t(now);
            } else if (!line.expected) {
                // The first: the two after it agree with each other but not with it.
                if (next && after_next && !close(moved(*next->decode_time), cur + t.duration) &&
                    close(moved(*after_next->decode_time), moved(*next->decode_time) + next->duration)) {
                    const std::uint64_t n = moved(*next->decode_time);
                    now = n >= t.duration ? n - t.duration : 0;
                }
            } else if (const std::uint64_t expected = *line.expected; !close(cur, expected)) {
                const TrafTiming* p = line.previous;
                const bool long_before = p && p->longest_at && line.second > 0 && p->longest > line.second &&
                                         p->longest > 10 * std::max<std::uint64_t>(p->typical, 1) && !after_gap[i];
                if (next && close(moved(*next->decode_time), expected + t.duration)) {
                    now = expected;  // the fragments around it agree: only its own time is damaged
                } else if (cur < expected && long_before && cur > expected - p->longest) {
                    // The long sample before is the damage: it lasts until this fragment starts.
                    patches.push_back({line.previous_fragment, p->longest_at, cur - (expected - p->longest), 4});
                    ++mended;
                } else if (!after_gap[i] && cur > expected && line.second > 0 &&
                           cur - expected <= LONGEST_SAMPLE_SECONDS * line.second) {
                    longest_pause_ms = std::max(longest_pause_ms, (cur - expected) * 1000 / line.second);
                } else {
                    // A jump (or what was left out) moves this fragment and the ones after it.
                    now = expected;
                    line.shift += std::int64_t(cur) - std::int64_t(expected);
                }
            } else if (cur < expected) {
                // Close, but behind: the samples before it last longer than the time to it.
                // The longest of them gives up the difference, else this fragment and the
                // ones after it move on, so the times only go forward.
                const TrafTiming* p = line.previous;
                const std::uint64_t over = expected - cur;
                if (p && p->longest_at && p->longest > over && !after_gap[i]) {
                    patches.push_back({line.previous_fragment, p->longest_at, p->longest - over, 4});
                    ++mended;
                } else {
                    now = expected;
                    line.shift += std::int64_t(cur) - std::int64_t(expected);
                }
            } else if (const TrafTiming* p = line.previous; cur > expected && p && p->shortest_at && p->typical > 0 &&
                                                              p->shortest * 2 < p->typical && !after_gap[i]) {
                // Close, but ahead, after a sample far shorter than its neighbours: that
                // sample's duration was damaged, and it lasts until this fragment starts
                // (a reader would show two pictures at one time).
                patches.push_back({line.previous_fragment, p->shortest_at, p->shortest + (cur - expected), 4});
                ++mended;
            } else if (line.previous && line.second > 0 && line.previous->longest >= line.second) {
                longest_pause_ms = std::max(longest_pause_ms, line.previous->longest * 1000 / line.second);
            }
            if (now != raw && t.tfdt_at) {
                patches.push_back({i, t.tfdt_at, now, t.tfdt_wide ? 8 : 4});
                ++mended;
            }
            std::uint64_t duration = t.duration;
            // A sample of over a minute that no later decode time confirms is damage.
            if (!next && line.second > 0 && t.longest > LONGEST_SAMPLE_SECONDS * line.second && t.longest_at && t.typical > 0) {
                patches.push_back({i, t.longest_at, t.typical, 4});
                duration = duration - t.longest + t.typical;
                ++mended;
            }
            // A picture far shorter than the others that no later decode time confirms: as long
            // as a typical one.
            const bool video = std::ranges::any_of(defaults, [&](const TrackDefault& d) { return d.track_id == t.track_id && d.video; });
            if (!next && video && t.shortest_at && t.typical > 0 && t.shortest * 4 < t.typical && t.shortest_at != t.longest_at) {
                patches.push_back({i, t.shortest_at, t.typical, 4});
                duration = duration - t.shortest + t.typical;
                ++mended;
            }
            line.expected = now + duration;
            line.previous = &t;
            line.previous_fragment = i;
        }
    }
    return patches;
}


// The size a JPEG picture gives in its frame header (SOF), when its first bytes hold one.
std::optional<std::pair<std::uint32_t, std::uint32_t>> jpeg_size(std::string_view b) {
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(b[at]); };
    if (b.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8) return std::nullopt;
    for (std::size_t at = 2; at + 9 <= b.size();) {
        if (byte(at) != 0xFF) return std::nullopt;
        const unsigned char marker = byte(at + 1);
        if (marker >= 0xC0 && marker <= 0xC3)
            return std::pair{std::uint32_t(byte(at + 7)) << 8 | byte(at + 8), std::uint32_t(byte(at + 5)) << 8 | byte(at + 6)};
        if (marker == 0xDA || marker == 0xD9) return std::nullopt;
        at += 2 + (std::size_t(byte(at + 2)) << 8 | byte(at + 3));
    }
    return std::nullopt;
}

// Whether what a fragment carries is what the head describes, where its samples can tell:
// JPEG pictures of the head's size, PCM sound of its channels and sample size (each
// sample's bytes against its duration). A flipped byte changes a number or a time, never
// the size of every picture or sound sample: one that does not agree is another
// recording's.
bool carries_what_head_describes(HANDLE file, const KeptFragment& k, const std::vector<TrackDefault>& defaults,
                                 const std::vector<TrackSetup>& setups) {
    if (k.moof.empty()) return true;
    const auto runs = runs_of(std::vector<unsigned char>(k.moof.begin(), k.moof.end()), k.at, defaults);
    if (!runs) return true;
    for (const SampleRun& run : *runs) {
        const auto setup = std::ranges::find(setups, run.track_id, &TrackSetup::track_id);
        if (setup == setups.end() || run.starts.empty() || setup->sample_entry.size() < 36) continue;
        const std::string_view type = std::string_view(setup->sample_entry).substr(4, 4);
        // One damaged sample says nothing of the fragment: its first and last pictures, and
        // most of its sound samples, must disagree.
        if (type == "jpeg" && setup->width > 0 && setup->height > 0) {
            bool other_size = true;
            for (const std::size_t s : {std::size_t(0), run.starts.size() - 1}) {
                std::string head(std::size_t(std::min<std::uint64_t>(run.sizes[s], 4096)), '\0');
                const auto size = read_file_at(file, run.starts[s], head.data(), DWORD(head.size())) ? jpeg_size(head) : std::nullopt;
                other_size = other_size && size && (size->first != setup->width || size->second != setup->height);
            }
            if (other_size) return false;
        } else if ((type == "sowt" || type == "twos") && !run.durations.empty()) {
            const std::uint64_t frame = be_at(setup->sample_entry, 24, 2) * be_at(setup->sample_entry, 26, 2) / 8;
            if (frame == 0) continue;
            std::size_t other = 0;
            for (std::size_t s = 0; s < run.durations.size(); ++s) other += run.sizes[s] != std::uint64_t(run.durations[s]) * frame;
            if (other * 2 > run.durations.size()) return false;
        }
    }
    return true;
}

// Whether `b`'s decode times go on where `a`'s samples end, in every track both have.
bool follows(const KeptFragment& a, const KeptFragment& b, const std::vector<TrackDefault>& defaults) {
    bool any = false;
    for (const TrafTiming& ta : a.timing)
        for (const TrafTiming& tb : b.timing) {
            if (ta.track_id != tb.track_id || !ta.decode_time || !tb.decode_time) continue;
            const std::uint64_t tolerance = std::max<std::uint64_t>(second_of(defaults, ta.track_id, ta.typical) / 4, 1);
            if (distance(*ta.decode_time + ta.duration, *tb.decode_time) > tolerance) return false;
            any = true;
        }
    return any;
}

// Whose a fragment is by the mark it carries (see recording_identity_in): the recording's,
// another recording's, or not known (no mark: an older version's writer, the platform's,
// or a mark damaged beyond telling).
enum class Kin : std::uint8_t { Unknown, Ours, Foreign };

// A flipped byte or a few leave a mark near the recording's; another recording's random
// identity differs in nearly every byte.
bool near_identity(const RecordingIdentity& a, const RecordingIdentity& b) {
    std::size_t differ = 0;
    for (std::size_t k = 0; k < a.size(); ++k) differ += a[k] != b[k];
    return differ <= 4;
}

// Each kept fragment's kin: the recording's identity is the head's when a fragment carries
// it, else (a head lost or damaged) the one most of the fragments carry; without one, none
// is known.
std::vector<Kin> kin_by_identity(const std::vector<KeptFragment>& kept, std::string_view head) {
    std::vector<std::optional<RecordingIdentity>> marks;
    for (const KeptFragment& k : kept) marks.push_back(recording_identity_in(k.moof));
    auto carrying = [&](const RecordingIdentity& id) {
        return std::size_t(std::ranges::count_if(marks, [&](const auto& m) { return m && near_identity(*m, id); }));
    };
    RecordingIdentity own{};
    bool known = false;
    if (const auto in_head = recording_identity_in(head); in_head && carrying(*in_head) > 0) {
        own = *in_head;
        known = true;
    }
    // Most of all the fragments: one marked fragment among unmarked ones (a partial of a
    // writer that marks nothing) is not the recording's.
    for (std::size_t i = 0; !known && i < marks.size(); ++i)
        if (marks[i] && carrying(*marks[i]) * 2 > marks.size()) {
            own = *marks[i];
            known = true;
        }
    std::vector<Kin> kin(kept.size(), Kin::Unknown);
    if (!known) return kin;
    for (std::size_t i = 0; i < kept.size(); ++i)
        if (marks[i]) kin[i] = near_identity(*marks[i], own) ? Kin::Ours : Kin::Foreign;
    return kin;
}

// The kept fragments in their recording's order. The writer numbers its fragments (mfhd)
// and their decode times follow each other: a fragment whose number and bytes are those of
// one before it is a repeat; one whose number another holds, and whose times follow less
// well than that one's, or one that neither its number nor its times place among its
// neighbours, is of another recording. Both are left out. Fragments out of their order
// are moved to their place when their times agree with their numbers. What was done goes
// into `notes`, fragments named by their numbers. A fragment's mark, where it has one,
// decides before all that: one of another recording's is left out, and one of ours is
// neither left out as another's nor loses its number to one without a mark.
void put_in_order(std::vector<KeptFragment>& kept, std::vector<bool>& after_gap, std::vector<bool> ours,
                  const std::vector<Kin>& kin, const std::vector<TrackDefault>& defaults,
                  std::vector<std::string>& notes) {
    const std::size_t n = kept.size();
    std::vector<bool> drop(n, false);
    // The tracks a fragment has samples of; the set most fragments have is the recording's.
    auto tracks_of = [&](const KeptFragment& k) {
        std::vector<std::uint32_t> ids;
        for (const TrafTiming& t : k.timing)
            if (t.samples > 0) ids.push_back(t.track_id);
        std::ranges::sort(ids);
        return ids;
    };
    std::vector<std::vector<std::uint32_t>> track_sets;
    for (const KeptFragment& k : kept) track_sets.push_back(tracks_of(k));
    std::vector<std::uint32_t> usual;
    std::size_t usual_count = 0;
    for (const auto& set : track_sets)
        if (const auto c = std::size_t(std::ranges::count(track_sets, set)); c > usual_count) {
            usual = set;
            usual_count = c;
        }
    // What the fragments carry decides only when most of them agree with the head: when
    // none does, the head is what is wrong.
    for (std::size_t i = 0; i < n; ++i)
        if (kin[i] == Kin::Ours) ours[i] = true;
    if (std::size_t(std::ranges::count(ours, true)) * 2 <= n) ours.assign(n, true);
    for (std::size_t i = 0; i < n; ++i)
        if (kin[i] == Kin::Foreign) ours[i] = false;
    // A fragment whose samples are not what the head describes is another recording's,
    // whatever its number and times say.
    for (std::size_t i = 0; i < n; ++i)
        if (!ours[i]) {
            drop[i] = true;
            notes.push_back("left out a fragment numbered " + std::to_string(kept[i].sequence) + " of another recording");
        }
    auto neighbour = [&](std::size_t i, int step) -> std::optional<std::size_t> {
        for (std::size_t j = i; (step < 0 ? j > 0 : j + 1 < n);) {
            j = step < 0 ? j - 1 : j + 1;
            if (!drop[j]) return j;
        }
        return std::nullopt;
    };
    auto fit = [&](std::size_t i) {
        int score = 0;
        if (const auto p = neighbour(i, -1); p && follows(kept[*p], kept[i], defaults)) ++score;
        if (const auto q = neighbour(i, 1); q && follows(kept[i], kept[*q], defaults)) ++score;
        return score;
    };
    // How far, in seconds, a fragment's decode times lie from where its neighbours' samples end
    // and begin, over the tracks they share.
    auto gap = [&](const KeptFragment& a, const KeptFragment& b) {
        double seconds = 0;
        for (const TrafTiming& ta : a.timing)
            for (const TrafTiming& tb : b.timing)
                if (ta.track_id == tb.track_id && ta.decode_time && tb.decode_time)
                    seconds += double(distance(*ta.decode_time + ta.duration, *tb.decode_time)) /
                               double(std::max<std::uint64_t>(second_of(defaults, ta.track_id, ta.typical), 1));
        return seconds;
    };
    auto misfit = [&](std::size_t i) {
        double seconds = 0;
        if (const auto p = neighbour(i, -1)) seconds += gap(kept[*p], kept[i]);
        if (const auto q = neighbour(i, 1)) seconds += gap(kept[i], kept[*q]);
        return seconds;
    };
    // Whether a fragment's times go on from the one before it and lead to the one after it,
    // where it lies (at either end, its one neighbour).
    auto fits_where_it_lies = [&](std::size_t i) {
        const auto p = neighbour(i, -1), q = neighbour(i, 1);
        return (p || q) && (!p || follows(kept[*p], kept[i], defaults)) && (!q || follows(kept[i], kept[*q], defaults));
    };
    for (std::size_t i = 0; i < n; ++i) {
        if (kept[i].sequence == 0 || drop[i]) continue;
        for (std::size_t j = 0; j < i; ++j) {
            if (drop[j] || kept[j].sequence != kept[i].sequence) continue;
            const std::string number = std::to_string(kept[i].sequence);
            if (kept[j].moof == kept[i].moof) {
                drop[i] = true;
                notes.push_back("left out a repeat of fragment " + number);
                break;
            }
            // Two of ours whose times both fit where they lie: a flipped byte changed a
            // number, and both are kept where they are.
            if (fits_where_it_lies(i) && fits_where_it_lies(j)) continue;
            if ((kin[i] == Kin::Ours) != (kin[j] == Kin::Ours)) {
                drop[kin[i] == Kin::Ours ? j : i] = true;
                notes.push_back("left out a fragment numbered " + number + " of another recording");
                break;
            }
            // Ours is the one with the recording's tracks, then the one whose times fit better
            // where it lies, each judged without the other (one that lies right before the
            // other would otherwise take the place it is judged against).
            const bool i_usual = track_sets[i] == usual, j_usual = track_sets[j] == usual;
            // Where both fit as well, the writer's own continue the times exactly: the one
            // further from its neighbours is another's.
            auto without = [&](std::size_t one, std::size_t other) {
                drop[other] = true;
                const std::pair<int, double> judged{fit(one), -misfit(one)};
                drop[other] = false;
                return judged;
            };
            const bool later = i_usual != j_usual ? j_usual : without(i, j) <= without(j, i);
            drop[later ? i : j] = true;
            notes.push_back("left out a fragment numbered " + number + " of another recording");
            break;
        }
    }
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < n; ++i)
        if (!drop[i]) order.push_back(i);
    // Out of their order: moved when every fragment that gets a new neighbour before it
    // follows that neighbour in time.
    if (std::ranges::none_of(order, [&](std::size_t i) { return kept[i].sequence == 0; })) {
        std::vector<std::size_t> sorted = order;
        std::ranges::stable_sort(sorted, {}, [&](std::size_t i) { return kept[i].sequence; });
        bool agree = sorted != order;
        for (std::size_t p = 1; agree && p < sorted.size(); ++p) {
            const auto was = std::ranges::find(order, sorted[p]);
            const bool same_before = was != order.begin() && *(was - 1) == sorted[p - 1];
            agree = same_before || follows(kept[sorted[p - 1]], kept[sorted[p]], defaults);
        }
        if (agree) {
            for (std::size_t p = 0; p < sorted.size(); ++p)
                if (sorted[p] != order[p] && (p == 0 || kept[sorted[p]].sequence != kept[order[p]].sequence))
                    notes.push_back("moved fragment " + std::to_string(kept[sorted[p]].sequence) + " to its place");
            order = std::move(sorted);
        }
    }
    // One that does not go on from the fragment before it or lead to the one after it, in
    // time or by its number, where those two would follow each other in both without it,
    // was put among them from elsewhere; so is one at either end that does not join its
    // only neighbour. Where the walk passed over damage next to it, nothing is known there.
    auto timed = [&](const KeptFragment& a, const KeptFragment& b) {
        return std::ranges::any_of(a.timing, [&](const TrafTiming& ta) {
            return ta.decode_time && std::ranges::any_of(b.timing, [&](const TrafTiming& tb) {
                       return tb.track_id == ta.track_id && tb.decode_time;
                   });
        });
    };
    // Fragments with neither numbers nor decode times to compare are taken as they come.
    auto linked = [&](const KeptFragment& a, const KeptFragment& b) {
        const bool numbered = a.sequence != 0 && b.sequence != 0;
        if (!numbered && !timed(a, b)) return true;
        return follows(a, b, defaults) || (numbered && a.sequence + 1 == b.sequence);
    };
    auto joined = [&](const KeptFragment& a, const KeptFragment& b) {
        return follows(a, b, defaults) && a.sequence != 0 && a.sequence + 1 == b.sequence;
    };
    std::vector<std::size_t> placed;
    for (std::size_t p = 0; p < order.size(); ++p) {
        const std::size_t i = order[p];
        const KeptFragment& k = kept[i];
        const KeptFragment* before = placed.empty() ? nullptr : &kept[placed.back()];
        const KeptFragment* after = p + 1 < order.size() ? &kept[order[p + 1]] : nullptr;
        const bool from_before = !before || after_gap[i] || linked(*before, k);
        const bool to_after = !after || after_gap[order[p + 1]] || linked(k, *after);
        const bool foreign = (before || after) && !(from_before && to_after) &&
                             ((before && after) ? joined(*before, *after) : true);
        if (!foreign || kin[i] == Kin::Ours) {
            placed.push_back(i);
            continue;
        }
        notes.push_back("left out a fragment numbered " + std::to_string(k.sequence) + " of another recording");
    }
    if (placed.size() == n && std::ranges::is_sorted(placed)) return;
    std::vector<KeptFragment> in_order;
    std::vector<bool> gaps;
    for (std::size_t i : placed) {
        in_order.push_back(std::move(kept[i]));
        gaps.push_back(after_gap[i]);
    }
    kept = std::move(in_order);
    after_gap = std::move(gaps);
}

// What a track's samples are, as far as their bytes can be judged.
enum class SampleCoding : std::uint8_t { Unknown, Jpeg, Avc };
struct TrackCoding {
    std::uint32_t track_id = 0;
    SampleCoding coding = SampleCoding::Unknown;
    std::size_t length_size = 4;  // H.264: bytes of each unit's length prefix
};

std::vector<TrackCoding> codings_of(const std::vector<TrackSetup>& setups) {
    std::vector<TrackCoding> out;
    for (const TrackSetup& t : setups) {
        TrackCoding c{.track_id = t.track_id};
        const std::string_view type = std::string_view(t.sample_entry).substr(4, 4);
        if (type == "jpeg") c.coding = SampleCoding::Jpeg;
        if (type == "avc1" || type == "avc3") {
            // avcC: version, profile, compatibility, level, then the prefix length less one.
            const std::size_t config = t.sample_entry.find("avcC");
            if (config != std::string::npos && config + 9 <= t.sample_entry.size() && (t.sample_entry[config + 8] & 3) != 2) {
                c.coding = SampleCoding::Avc;
                c.length_size = std::size_t(t.sample_entry[config + 8] & 3) + 1;
            }
        }
        out.push_back(c);
    }
    return out;
}

// Whether a sample's bytes are whole by what its format says. A JPEG picture starts with its
// start marker, ends with its end marker and holds no long run of zeros (its coded data
// always has end-of-block codes). An H.264 sample is a sequence of units, each after its
// length: the lengths add up to the sample's size, and no unit holds three zero bytes in a
// row (the coder escapes them) or ends in one. A page of zeros a crash left, or a cut inside
// the sample, breaks one of these.
bool sample_is_whole(std::string_view b, const TrackCoding& c) {
    if (c.coding == SampleCoding::Jpeg) return jpeg_sample_is_whole(b);
    if (c.coding == SampleCoding::Avc) return h264_sample_is_whole(b, c.length_size);
    return true;
}

// The samples of the kept fragments whose bytes their format shows to be damaged are left
// out, with the samples that depend on them (the rest of the track's group of pictures, up
// to its next sync sample): each such fragment is written anew without them. A fragment
// left with no sample at all goes, and what follows it is after a gap.
void leave_out_damaged_samples(HANDLE file, std::vector<KeptFragment>& kept, std::vector<bool>& after_gap,
                               const std::vector<TrackDefault>& defaults, const std::vector<TrackCoding>& codings,
                               SalvagePlan& plan) {
    if (std::ranges::all_of(codings, [](const TrackCoding& c) { return c.coding == SampleCoding::Unknown; })) return;
    std::vector<std::uint32_t> broken;  // tracks whose next samples depend on one left out
    std::string bytes;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        KeptFragment& k = kept[i];
        if (k.moof.empty()) continue;
        const auto runs = runs_of(std::vector<unsigned char>(k.moof.begin(), k.moof.end()), k.at, defaults);
        if (!runs) continue;
        std::vector<std::vector<bool>> left(runs->size());
        std::uint32_t damaged = 0, dependent = 0;
        for (std::size_t r = 0; r < runs->size(); ++r) {
            const SampleRun& run = (*runs)[r];
            const auto coding = std::ranges::find(codings, run.track_id, &TrackCoding::track_id);
            left[r].assign(run.starts.size(), false);
            for (std::size_t s = 0; s < run.starts.size(); ++s) {
                if (run.starts[s] + run.sizes[s] > plan.size) break;  // torn away: the rewrite cuts it
                const auto was_broken = std::ranges::find(broken, run.track_id);
                if (was_broken != broken.end()) {
                    if (!run.sync[s]) {
                        left[r][s] = true;
                        ++dependent;
                        continue;
                    }
                    broken.erase(was_broken);
                }
                if (coding == codings.end() || coding->coding == SampleCoding::Unknown || run.sizes[s] > LARGEST_INDEX_BOX)
                    continue;
                bytes.resize(std::size_t(run.sizes[s]));
                if (!read_file_at(file, run.starts[s], bytes.data(), DWORD(bytes.size())) || sample_is_whole(bytes, *coding)) continue;
                left[r][s] = true;
                ++damaged;
                broken.push_back(run.track_id);
            }
        }
        // A fragment none of whose judged samples is whole, and whose other samples hold only
        // zeros, is a fragment of zeros (a crash that wrote its index but not its data): its
        // sound goes with its pictures, as a fragment of zeros anywhere else does.
        auto judged = [&](const SampleRun& run) {
            const auto c = std::ranges::find(codings, run.track_id, &TrackCoding::track_id);
            return c != codings.end() && c->coding != SampleCoding::Unknown;
        };
        bool all_judged_left = damaged > 0;
        for (std::size_t r = 0; r < runs->size() && all_judged_left; ++r)
            if (judged((*runs)[r])) all_judged_left = std::ranges::all_of(left[r], std::identity{});
        for (std::size_t r = 0; r < runs->size() && all_judged_left; ++r) {
            const SampleRun& run = (*runs)[r];
            if (judged(run)) continue;
            bool zeros = true;
            for (std::size_t s = 0; s < run.starts.size() && zeros; ++s) {
                if (run.starts[s] + run.sizes[s] > plan.size || run.sizes[s] > LARGEST_INDEX_BOX) break;
                bytes.resize(std::size_t(run.sizes[s]));
                zeros = read_file_at(file, run.starts[s], bytes.data(), DWORD(bytes.size())) &&
                        bytes.find_first_not_of('\0') == std::string::npos;
            }
            if (!zeros) continue;
            for (std::size_t s = 0; s < run.starts.size(); ++s)
                if (!left[r][s]) {
                    left[r][s] = true;
                    ++damaged;
                }
        }
        if (damaged + dependent == 0) continue;
        plan.damaged_samples += damaged;
        plan.dependent_samples += dependent;
        const std::vector<unsigned char> moof(k.moof.begin(), k.moof.end());
        auto again = rewritten_fragment(moof, k.at, k.data_begin, k.rewritten.empty() ? k.end : plan.size, defaults,
                                        i + 1 == kept.size(), left);
        if (again) {
            const std::string& b = again->rewritten;
            const std::vector<unsigned char> body(b.begin() + 8, b.end() - 8);
            if (!fragment_fits(body, 0, b.size(), b.size() + again->data_length, defaults, again->video_samples, again->timing))
                again.reset();
        }
        if (!again) {
            // Nothing of it is whole.
            if (i + 1 < kept.size()) after_gap[i + 1] = true;
            kept.erase(kept.begin() + std::ptrdiff_t(i));
            after_gap.erase(after_gap.begin() + std::ptrdiff_t(i));
            ++plan.left_out;
            --i;
            continue;
        }
        again->sequence = k.sequence;
        again->moof = std::move(k.moof);
        again->data_begin = k.data_begin;
        again->end = k.end;
        k = std::move(*again);
    }
}

// The fragments after `first` (where the first one starts), behind `head`: the partial's
// own head, or the copy kept beside it (read from `head_file`, where its moov lies at
// `moov_at`).
SalvagePlan salvage_behind(HANDLE file, SalvagePlan plan, std::uint64_t first, const std::string& head, HANDLE head_file,
                           std::optional<std::uint64_t> moov_at) {
    const std::uint64_t size = plan.size;
    std::uint64_t offset = 0;
    std::vector<TrackDefault> defaults;
    if (!moov_at)
        if (const std::size_t at = find_type(head, "moov", 0, head.size()); at != std::string_view::npos) moov_at = at;
    if (moov_at) {
        const std::uint64_t declared = be_at(head, std::size_t(*moov_at), 4);
        const std::uint64_t end = declared >= 8 && *moov_at + declared <= head.size() ? *moov_at + declared : head.size();
        (void)read_mvex(head_file, *moov_at + 8, end, defaults);
    }
    // Tracks a damaged moov lost are judged by their fragments alone: when the moov's
    // boxes name fewer tracks than its sample tables, a fragment's track is not judged.
    std::erase_if(defaults, [](const TrackDefault& d) { return !d.in_moov; });
    if (setups_in_head(head).size() > defaults.size())
        for (TrackDefault& d : defaults) d.in_moov = false;

    // The fragments, each judged on its own: a damaged one (or a hole) is passed over and
    // the walk goes on at the next moof.
    std::vector<KeptFragment> kept;
    std::vector<bool> after_gap;
    bool gap = false;
    offset = first;
    while (offset + 8 <= size) {
        const auto box = header_at(file, offset, size);
        if (box && (box->is("free") || box->is("skip")) && box->size >= 8 && box->size <= size - offset) {
            offset += box->size;
            continue;
        }
        if (box && box->is("mfra")) break;
        if (box && box->is("moof") && box->header == 8 && box->size <= size - offset) {
            const auto moof = read_body(file, offset, *box);
            const std::uint64_t data_box = offset + box->size;
            const auto mdat = header_at(file, data_box, size);
            const bool data_whole = mdat && mdat->is("mdat") && mdat->size >= mdat->header && mdat->size <= size - data_box;
            if (moof && data_whole) {
                KeptFragment k{.at = offset, .end = data_box + mdat->size};
                k.data_begin = data_box + mdat->header;
                k.sequence = sequence_of(*moof);
                k.moof.assign(moof->begin(), moof->end());
                if (fragment_fits(*moof, offset, data_box + mdat->header, k.end, defaults, k.video_samples, k.timing)) {
                    offset = k.end;
                    kept.push_back(std::move(k));
                    after_gap.push_back(gap);
                    gap = false;
                    continue;
                }
            } else if (moof && !next_moof(file, offset + 8, size) && (!mdat || mdat->is("mdat"))) {
                // Torn by the end of the file: its whole samples are kept.
                plan.torn = true;
                const std::uint64_t data_begin = data_box + (mdat ? mdat->header : 8);
                if (auto k = rewritten_fragment(*moof, offset, data_begin, size, defaults, true)) {
                    k->data_begin = data_begin;
                    k->sequence = sequence_of(*moof);
                    k->moof.assign(moof->begin(), moof->end());
                    const std::string& bytes = k->rewritten;
                    const std::vector<unsigned char> body(bytes.begin() + 8, bytes.end() - 8);
                    if (fragment_fits(body, 0, bytes.size(), bytes.size() + k->data_length, defaults, k->video_samples,
                                      k->timing)) {
                        k->end = size;
                        kept.push_back(std::move(*k));
                        after_gap.push_back(gap);
                        plan.torn_rewritten = true;
                    }
                }
                break;
            }
        }
        const auto next = next_moof(file, offset + 8, size);
        if (!next) {
            plan.torn = true;
            break;
        }
        ++plan.left_out;
        gap = true;
        offset = *next;
    }

    std::vector<bool> ours;
    const std::vector<TrackSetup> described = setups_in_head(head);
    for (const KeptFragment& k : kept) ours.push_back(carries_what_head_describes(file, k, defaults, described));
    put_in_order(kept, after_gap, std::move(ours), kin_by_identity(kept, head), defaults, plan.order_notes);
    leave_out_damaged_samples(file, kept, after_gap, defaults, codings_of(setups_in_head(head)), plan);
    // A recording's fragments are numbered from 1: when the first kept one has a later
    // number, the ones before it were lost (with a damaged head, say), and the recording
    // starts with what is left rather than with a stretch of nothing.
    if (!kept.empty() && kept[0].sequence > 1) {
        after_gap[0] = true;
        plan.order_notes.push_back("lost the fragments before fragment " + std::to_string(kept[0].sequence) +
                                   " (the rest starts at 0 s)");
    }

    std::vector<TrackLine> lines;
    std::uint32_t mended = 0;
    const std::vector<Patch> patches = mended_times(kept, after_gap, defaults, lines, plan.longest_pause_ms, mended);
    plan.mended_times = mended;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        KeptFragment& k = kept[i];
        plan.video_samples += k.video_samples;
        for (const TrafTiming& t : k.timing) plan.movable = plan.movable && !t.explicit_base;
        std::vector<Patch> own;
        for (const Patch& p : patches)
            if (p.fragment == i) own.push_back(p);
        std::ranges::sort(own, {}, &Patch::at);
        if (!k.rewritten.empty()) {
            std::string bytes = k.rewritten;
            for (const Patch& p : own) bytes.replace(std::size_t(p.at), std::size_t(p.width), be_bytes(p.value, p.width));
            plan.pieces.push_back({0, 0, std::move(bytes)});
            for (const auto& [from, length] : k.data) plan.pieces.push_back({from, length, {}});
            continue;
        }
        // The fragment as it is, with each mended field written over it.
        std::uint64_t from = k.at;
        for (const Patch& p : own) {
            if (p.at < from) continue;
            plan.pieces.push_back({from, p.at - from, {}});
            plan.pieces.push_back({0, 0, be_bytes(p.value, p.width)});
            from = p.at + std::uint64_t(p.width);
        }
        plan.pieces.push_back({from, k.end - from, {}});
    }
    plan.kept_fragments = std::uint32_t(kept.size());

    // The tracks as the head describes them, their lengths and timescales as the kept
    // samples measure them.
    std::vector<TrackSetup> setups = setups_in_head(head);
    std::vector<std::uint32_t> ids;
    for (const TrackLine& l : lines) ids.push_back(l.track_id);
    std::ranges::sort(ids);
    const bool ids_known = std::ranges::all_of(setups, [&](const TrackSetup& s) { return std::ranges::find(ids, s.track_id) != ids.end(); });
    for (std::size_t k = 0; k < setups.size(); ++k) {
        TrackSetup& s = setups[k];
        if (!ids_known && k < ids.size()) s.track_id = ids[k];
        for (const TrackLine& l : lines)
            if (l.track_id == s.track_id) {
                if (l.second > 0 && l.second <= 0xFFFFFFFFu) s.timescale = std::uint32_t(l.second);
                s.units = l.expected.value_or(0);
            }
    }
    std::erase_if(setups, [&](const TrackSetup& s) { return std::ranges::find(ids, s.track_id) == ids.end() || s.timescale == 0; });
    plan.head_sound = head_is_sound(head, setups);
    if (!setups.empty()) plan.rebuilt_head = build_head(setups);
    return plan;
}

// The head copy beside a partial, when there is one that holds a whole moov: its bytes
// and an open handle to it.
struct HeadCopy {
    UniqueFile file;
    std::string bytes;
    std::uint64_t moov_at = 0;
};
std::optional<HeadCopy> read_head_copy(const fs::path& partial) {
    HeadCopy copy;
    copy.file.reset(CreateFileW(head_copy_path(partial).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER large{};
    if (!copy.file || !GetFileSizeEx(copy.file.get(), &large) || large.QuadPart < 16 ||
        std::uint64_t(large.QuadPart) > LARGEST_INDEX_BOX)
        return std::nullopt;
    copy.bytes.resize(std::size_t(large.QuadPart));
    if (!read_file_at(copy.file.get(), 0, copy.bytes.data(), DWORD(copy.bytes.size()))) return std::nullopt;
    // A copy torn by a crash while it was written has no whole moov: it is not used.
    for (std::uint64_t at = 0; auto box = header_at(copy.file.get(), at, copy.bytes.size());) {
        if (box->size == 0 || box->size > copy.bytes.size() - at) return std::nullopt;
        if (box->is("moov")) {
            copy.moov_at = at;
            return copy;
        }
        at += box->size;
    }
    return std::nullopt;
}

}  // namespace

bool jpeg_sample_is_whole(std::string_view b) {
    constexpr std::size_t LONGEST_ZERO_RUN = 64;
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(b[at]); };
    return b.size() >= 4 && byte(0) == 0xFF && byte(1) == 0xD8 && byte(b.size() - 2) == 0xFF && byte(b.size() - 1) == 0xD9 &&
           b.find(std::string(LONGEST_ZERO_RUN, '\0')) == std::string_view::npos;
}

bool h264_sample_is_whole(std::string_view b, std::size_t length_size) {
    if (length_size < 1 || length_size > 4) return false;
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(b[at]); };
    std::size_t at = 0;
    while (at < b.size()) {
        if (b.size() - at < length_size) return false;
        std::uint64_t length = 0;
        for (std::size_t k = 0; k < length_size; ++k) length = (length << 8) | byte(at + k);
        at += length_size;
        if (length == 0 || length > b.size() - at) return false;
        const std::string_view unit = b.substr(at, std::size_t(length));
        // forbidden_zero_bit, and a unit type of 0 (unspecified: what zeros read as)
        if ((byte(at) & 0x80) || (byte(at) & 0x1F) == 0 || unit.back() == '\0') return false;
        for (std::size_t k = 0; k + 2 < unit.size(); ++k)
            if (unit[k] == '\0' && unit[k + 1] == '\0' && static_cast<unsigned char>(unit[k + 2]) <= 2) return false;
        at += std::size_t(length);
    }
    return !b.empty();
}

namespace {

// The extended type of the box that carries a recording's identity (a UUID of its own).
constexpr std::array<std::uint8_t, 16> IDENTITY_TYPE = {0x61, 0x84, 0xf8, 0x61, 0x53, 0xa3, 0x40, 0x94,
                                                        0xb6, 0xf0, 0x23, 0x5c, 0x5f, 0x24, 0xb5, 0x4e};

std::string_view identity_mark() {
    static const std::string mark = "uuid" + std::string(IDENTITY_TYPE.begin(), IDENTITY_TYPE.end());
    return mark;
}

}  // namespace

RecordingIdentity new_recording_identity() {
    RecordingIdentity id{};
    if (BCryptGenRandom(nullptr, id.data(), ULONG(id.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0) return id;
    // Without the system's generator: what differs between two recordings of one machine.
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    FILETIME wall{};
    GetSystemTimeAsFileTime(&wall);
    const std::uint64_t parts[] = {std::uint64_t(now.QuadPart) ^ (std::uint64_t(GetCurrentProcessId()) << 32),
                                   (std::uint64_t(wall.dwHighDateTime) << 32 | wall.dwLowDateTime) ^ GetCurrentThreadId()};
    std::memcpy(id.data(), parts, id.size());
    return id;
}

std::string recording_identity_box(const RecordingIdentity& identity) {
    std::string box = be_bytes(8 + 16 + identity.size(), 4);
    box += identity_mark();
    box.append(identity.begin(), identity.end());
    return box;
}

std::optional<RecordingIdentity> recording_identity_in(std::string_view bytes) {
    const std::size_t at = bytes.find(identity_mark());
    if (at == std::string_view::npos || bytes.size() - at < identity_mark().size() + 16) return std::nullopt;
    RecordingIdentity id{};
    std::memcpy(id.data(), bytes.data() + at + identity_mark().size(), id.size());
    return id;
}

fs::path head_copy_path(const fs::path& partial) { return fs::path(partial.native() + L".head"); }

Result<bool> keep_head_copy(const fs::path& path) {
    std::string head;
    {
        const UniqueFile f = QC_TRY(open_to_read(path));
        LARGE_INTEGER large{};
        if (!GetFileSizeEx(f.get(), &large)) return fail_last("read file size");
        const auto size = static_cast<std::uint64_t>(large.QuadPart);
        std::uint64_t offset = 0, moov_end = 0;
        bool fragmented = false;
        while (auto box = header_at(f.get(), offset, size)) {
            if (box->size == 0 || box->size > size - offset || box->size > LARGEST_INDEX_BOX) break;
            if (box->is("moov")) {
                std::vector<TrackDefault> defaults;
                fragmented = read_mvex(f.get(), offset + box->header, offset + box->size, defaults);
                moov_end = offset + box->size;
                break;
            }
            if (box->is("moof") || box->is("mdat")) break;
            offset += box->size;
        }
        if (!fragmented || moov_end == 0) return false;
        head.resize(std::size_t(moov_end));
        if (!read_file_at(f.get(), 0, head.data(), DWORD(head.size()))) return fail_last("read the head of " + path_utf8(path.filename()));
    }
    const fs::path copy = head_copy_path(path);
    UniqueFile out(CreateFileW(copy.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!out) return fail_last("create " + path_utf8(copy.filename()));
    DWORD put = 0;
    if (!WriteFile(out.get(), head.data(), DWORD(head.size()), &put, nullptr) || put != head.size() ||
        !FlushFileBuffers(out.get())) {
        const Error e = last_error("write " + path_utf8(copy.filename()));
        out.reset();
        DeleteFileW(copy.c_str());
        return std::unexpected(e);
    }
    return true;
}

Result<SalvagePlan> salvage_fragments(const fs::path& path) {
    const UniqueFile f = QC_TRY(open_to_read(path));
    HANDLE file = f.get();
    LARGE_INTEGER large{};
    if (!GetFileSizeEx(file, &large)) return fail_last("read file size");
    const auto size = static_cast<std::uint64_t>(large.QuadPart);
    SalvagePlan plan;
    plan.size = size;

    // The head: everything before the first fragment, found by its boxes or, when one of
    // their sizes was damaged (or the head was zeroed), by the first moof after them.
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> moov_at, first;
    while (auto box = header_at(file, offset, size)) {
        if (box->is("moof")) {
            first = offset;
            break;
        }
        if (box->size == 0 || box->size > size - offset) break;
        if (box->is("moov")) moov_at = offset;
        offset += box->size;
    }
    if (!first) first = next_moof(file, 8, size);
    if (!first || *first > LARGEST_INDEX_BOX) return plan;  // no fragment: nothing to salvage
    plan.head_end = *first;
    std::string head(static_cast<std::size_t>(*first), '\0');
    if (!head.empty() && !read_file_at(file, 0, head.data(), DWORD(head.size()))) return fail_last("read " + path_utf8(path));
    SalvagePlan own = salvage_behind(file, plan, *first, head, file, moov_at);
    if (own.head_sound && !own.rebuilt_head.empty()) return own;
    // The partial's own head is damaged or lost: the copy taken when the recording began
    // describes the same tracks whole.
    const auto copy = read_head_copy(path);
    if (!copy) return own;
    SalvagePlan behind_copy = salvage_behind(file, plan, *first, copy->bytes, copy->file.get(), copy->moov_at);
    if (behind_copy.rebuilt_head.empty() || behind_copy.kept_fragments < own.kept_fragments) return own;
    behind_copy.head_copy = copy->bytes;
    return behind_copy;
}

}  // namespace qc

namespace qc {
namespace {

// A length field of the head: where it lies in the file and how wide it is.
struct LengthField {
    std::uint64_t at = 0;  // 0: none
    int width = 4;
};

struct HeadTrack {
    std::uint32_t track_id = 0;
    std::uint32_t timescale = 0;
    bool video = false;
    LengthField tkhd, mdhd;
    LengthField edit;                 // the last edit's segment duration, when it maps media
    std::uint64_t edit_from = 0;      // where in the media that edit starts
    std::uint64_t empty_edit = 0;     // movie time before the media starts (an empty edit)
    std::uint64_t listed_units = 0;   // what its moov's own table (stts) lasts
    std::uint64_t end = 0;            // where its last sample ends, in its timescale
};

struct MeasuredHead {
    std::uint32_t movie_timescale = 0;
    LengthField mvhd, mehd;
    std::vector<HeadTrack> tracks;
    std::vector<TrackDefault> defaults;
};

// A full box's field after its version/flags: `narrow` bytes in from there in version 0,
// `wide` in version 1.
LengthField field_of(const std::vector<unsigned char>& b, const Child& c, std::uint64_t body_at, std::size_t narrow,
                     std::size_t wide) {
    if (c.end - c.body < 4) return {};
    const bool v1 = b[c.body] == 1;
    const std::size_t at = c.body + 4 + (v1 ? wide : narrow);
    const int width = v1 ? 8 : 4;
    if (at + std::size_t(width) > c.end) return {};
    return {body_at + at, width};
}

// The moov at `moov_at` of `file` (its body in `m`): the length fields, the tracks and what
// their own sample tables last.
MeasuredHead measure_head(HANDLE file, std::uint64_t moov_at, const BoxHeader& moov) {
    MeasuredHead out;
    const auto body = read_body(file, moov_at, moov);
    if (!body) return out;
    const std::vector<unsigned char>& m = *body;
    const std::uint64_t body_at = moov_at + moov.header;
    (void)read_mvex(file, body_at, moov_at + moov.size, out.defaults);
    const auto kids = children_of(m, 0, m.size());
    if (!kids) return out;
    auto find_in = [](const std::vector<Child>& list, std::string_view type) -> const Child* {
        for (const Child& c : list)
            if (c.is(type)) return &c;
        return nullptr;
    };
    for (const Child& c : *kids) {
        if (c.is("mvhd")) {
            const LengthField scale = field_of(m, c, body_at, 8, 16);
            if (scale.at) out.movie_timescale = std::uint32_t(big_endian(&m[std::size_t(scale.at - body_at)], 4));
            out.mvhd = field_of(m, c, body_at, 12, 20);
        } else if (c.is("mvex")) {
            if (const auto ext = children_of(m, c.body, c.end))
                if (const Child* mehd = find_in(*ext, "mehd")) out.mehd = field_of(m, *mehd, body_at, 0, 0);
        } else if (c.is("trak")) {
            const auto parts = children_of(m, c.body, c.end);
            if (!parts) continue;
            const Child* tkhd = find_in(*parts, "tkhd");
            const Child* mdia = find_in(*parts, "mdia");
            if (!tkhd || !mdia) continue;
            HeadTrack t;
            const LengthField id = field_of(m, *tkhd, body_at, 8, 16);
            if (!id.at) continue;
            t.track_id = std::uint32_t(big_endian(&m[std::size_t(id.at - body_at)], 4));
            t.tkhd = field_of(m, *tkhd, body_at, 16, 24);
            if (const Child* edts = find_in(*parts, "edts"))
                if (const auto edits = children_of(m, edts->body, edts->end))
                    if (const Child* elst = find_in(*edits, "elst"); elst && elst->end - elst->body >= 8) {
                        const bool v1 = m[elst->body] == 1;
                        const std::size_t entry = v1 ? 20 : 12, count = std::size_t(big_endian(&m[elst->body + 4], 4));
                        std::size_t at = elst->body + 8;
                        for (std::size_t k = 0; k < count && at + entry <= elst->end; ++k, at += entry) {
                            const int w = v1 ? 8 : 4;
                            const std::uint64_t duration = big_endian(&m[at], w);
                            const std::uint64_t media = big_endian(&m[at + std::size_t(w)], w);
                            const bool empty = v1 ? media == ~std::uint64_t{0} : media == 0xFFFFFFFFu;
                            if (empty) t.empty_edit += duration;
                            else if (k + 1 == count) {
                                t.edit = {body_at + at, w};
                                t.edit_from = media;
                            }
                        }
                    }
            const auto media = children_of(m, mdia->body, mdia->end);
            if (!media) continue;
            for (const Child& p : *media) {
                if (p.is("mdhd")) {
                    const LengthField scale = field_of(m, p, body_at, 8, 16);
                    if (scale.at) t.timescale = std::uint32_t(big_endian(&m[std::size_t(scale.at - body_at)], 4));
                    t.mdhd = field_of(m, p, body_at, 12, 20);
                } else if (p.is("hdlr") && p.end - p.body >= 12) {
                    t.video = big_endian(&m[p.body + 8], 4) == 0x76696465;  // 'vide'
                } else if (p.is("minf")) {
                    const auto info = children_of(m, p.body, p.end);
                    const Child* stbl = info ? find_in(*info, "stbl") : nullptr;
                    const auto table = stbl ? children_of(m, stbl->body, stbl->end) : std::nullopt;
                    const Child* stts = table ? find_in(*table, "stts") : nullptr;
                    if (stts && stts->end - stts->body >= 8) {
                        const std::size_t count = std::size_t(big_endian(&m[stts->body + 4], 4));
                        for (std::size_t k = 0, at = stts->body + 8; k < count && at + 8 <= stts->end; ++k, at += 8)
                            t.listed_units += big_endian(&m[at], 4) * big_endian(&m[at + 4], 4);
                    }
                }
            }
            t.end = t.listed_units;
            out.tracks.push_back(t);
        }
    }
    return out;
}

// The head of `file` with each track's end as its samples measure it (its own table, then
// every whole fragment after it); none when the file has no moov.
std::optional<MeasuredHead> measured_lengths(HANDLE file) {
    LARGE_INTEGER large{};
    if (!GetFileSizeEx(file, &large)) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(large.QuadPart);
    std::optional<MeasuredHead> head;
    std::optional<std::vector<unsigned char>> moof;
    std::uint64_t moof_at = 0;
    for (std::uint64_t offset = 0; auto box = header_at(file, offset, size);) {
        if (box->size == 0 || box->size > size - offset) break;
        const std::uint64_t end = offset + box->size;
        if (box->is("moov") && !head) {
            head = measure_head(file, offset, *box);
        } else if (box->is("moof")) {
            moof = read_body(file, offset, *box);
            moof_at = offset;
        } else if (box->is("mdat") && moof && head) {
            std::uint64_t samples = 0;
            std::vector<TrafTiming> timing;
            if (fragment_fits(*moof, moof_at, offset + box->header, end, head->defaults, samples, timing))
                for (const TrafTiming& t : timing)
                    for (HeadTrack& track : head->tracks)
                        if (track.track_id == t.track_id)
                            track.end = std::max(track.end, (t.decode_time ? *t.decode_time : track.end) + t.duration);
            moof.reset();
        }
        offset = end;
    }
    return head;
}

// `units` of `from` in `to`, rounded up: a reader ends a track at the movie's length.
std::uint64_t rescaled(std::uint64_t units, std::uint32_t from, std::uint32_t to) {
    if (from == 0) return 0;
    const unsigned __int128 v = (static_cast<unsigned __int128>(units) * to + from - 1) / from;
    return v > UINT64_MAX ? UINT64_MAX : std::uint64_t(v);
}

}  // namespace

Result<std::optional<std::int64_t>> video_length_from_tables(const fs::path& file) {
    const UniqueFile f = QC_TRY(open_to_read(file));
    const auto head = measured_lengths(f.get());
    if (!head) return std::optional<std::int64_t>();
    for (const HeadTrack& t : head->tracks)
        if (t.video && t.timescale > 0 && t.end > 0)
            return std::optional<std::int64_t>(std::int64_t(std::min<std::uint64_t>(rescaled(t.end, t.timescale, 10'000'000),
                                                                                    std::uint64_t(INT64_MAX))));
    return std::optional<std::int64_t>();
}

Status write_true_lengths(const fs::path& file) {
    UniqueFile f(CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f) return fail_last("open " + path_utf8(file.filename()));
    const auto head = measured_lengths(f.get());
    if (!head || head->movie_timescale == 0) return {};
    std::uint64_t movie = 0;
    std::vector<std::pair<LengthField, std::uint64_t>> writes;
    for (const HeadTrack& t : head->tracks) {
        if (t.timescale == 0) continue;
        const std::uint64_t media = rescaled(t.end, t.timescale, head->movie_timescale);
        const std::uint64_t track = t.empty_edit + media;
        movie = std::max(movie, track);
        writes.push_back({t.mdhd, t.end});
        writes.push_back({t.tkhd, track});
        // The edit that maps the media plays it from where it starts to its end.
        writes.push_back({t.edit, rescaled(t.end - std::min(t.edit_from, t.end), t.timescale, head->movie_timescale)});
    }
    writes.push_back({head->mvhd, movie});
    writes.push_back({head->mehd, movie});
    for (const auto& [field, value] : writes) {
        if (field.at == 0) continue;
        const std::uint64_t v = field.width == 4 ? std::min<std::uint64_t>(value, 0xFFFFFFFFu) : value;
        const std::string bytes = be_bytes(v, field.width);
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(field.at);
        at.OffsetHigh = static_cast<DWORD>(field.at >> 32);
        DWORD put = 0;
        if (!WriteFile(f.get(), bytes.data(), DWORD(bytes.size()), &put, &at) || put != bytes.size())
            return fail_last("write the length of " + path_utf8(file.filename()));
    }
    if (!FlushFileBuffers(f.get())) return fail_last("write the length of " + path_utf8(file.filename()));
    return {};
}

}  // namespace qc
