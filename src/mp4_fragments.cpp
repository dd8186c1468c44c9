#include "mp4_fragments.h"

#include "handle.h"

#include <algorithm>
#include <cmath>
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
        if (tf_flags & 0x2) at += 4;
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
        }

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
                for (std::uint64_t s = 0; s < count; ++s) durations.push_back(u32(at + std::size_t(s) * entry));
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
