// Fragmented MP4 layouts cut off in different places: what counts as a whole
// fragment, and what the cut back to the last one keeps (files of bare boxes; real
// recordings cut by a kill: test_mp4_writer).
#include "mp4_fragments.h"

#include "support.h"
#include "video_clip.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace qc;

namespace {

// Four bytes, highest first, as MP4 stores its integers: 0x200 becomes 00 00 02 00. The brace list
// keeps zero bytes, which a C string would end at.
std::string u32(std::uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// The size field counts the 8-byte header too, so an empty body gives 8. The type must have
// exactly four characters, or the size would no longer match the box.
std::string box(const char* type, const std::string& body) { return u32(std::uint32_t(8 + body.size())) + type + body; }

const std::string kFtyp = box("ftyp", "iso5" + u32(0x200) + "isomiso5");
// There is no mvex box here, and that is what marks a movie as fragmented. A moof after this moov
// must not count as a fragment.
const std::string kPlainMoov = box("moov", box("mvhd", std::string(100, '\0')) + box("trak", std::string(40, '\0')));
// The fields in order: version and flags, track, sample description index, then the default
// duration, size and flags. A run without sizes of its own can fall back to this default size.
std::string trex(std::uint32_t track, std::uint32_t default_size) {
    return box("trex", u32(0) + u32(track) + u32(1) + u32(0) + u32(default_size) + u32(0));
}
// With trex_size 0 the track offers no default size, so a run then has to get its sizes from the
// fragment.
std::string fragmented_moov(std::uint32_t trex_size = 0) {
    return box("moov", box("mvhd", std::string(100, '\0')) + box("trak", std::string(40, '\0')) +
                           box("mvex", trex(1, trex_size)));
}
const std::string kFragmentedMoov = fragmented_moov();
// The 500 bytes are filled exactly by the default sizes 200 and 300, by five samples of 100 or by
// two of 250. The cases that should fail miss this sum or start elsewhere.
constexpr std::size_t kMdatBody = 500;
const std::string kMdat = box("mdat", std::string(kMdatBody, 'm'));
// Stands in for the index that may follow the last fragment; it holds no samples.
const std::string kMfra = box("mfra", box("mfro", std::string(8, '\0')));

// A run of one track: trun flags, sample count, the data offset's distance from the
// start of the mdat's body (none: no data offset), and the entries' sizes.
struct TrackRun {
    std::uint32_t flags = 0x000201;  // data offset, sizes
    // Written as given and not derived from the sizes, so that a case can claim more samples than
    // the run lists.
    std::uint32_t count = 2;
    // A negative distance points back before the mdat's body, into its header or the moof. With no
    // value the field is left out, and the flags must then lack bit 0x1.
    std::optional<std::int64_t> into_mdat = 0;
    std::vector<std::uint32_t> sizes{200, 300};
    std::uint32_t tfhd_flags = 0x020000;  // offsets from the moof
    // Having a value also sets bit 0x10 in the tfhd flags, so the flag and the field cannot
    // disagree.
    std::optional<std::uint32_t> tfhd_default_size;
    std::vector<std::uint32_t> durations;  // written before each size when flags hold 0x100
    // Like the default size, this sets its own tfhd flag, 0x8.
    std::optional<std::uint32_t> tfhd_default_duration;
    // It is part of the moof that gets measured, so the data offset stays right and the box itself
    // is the only thing unusual about the fragment.
    std::string extra_traf_box;  // a box after the run
    std::uint32_t track = 1;
};

// moof + the 500-byte mdat after it, the run's data offset measured from the moof.
std::string fragment(const TrackRun& run) {
    // The data offset depends on the size of the moof that contains it. The moof is therefore
    // built twice: with offset 0 to be measured, then with the real value. The field has a fixed
    // width, so both have the same size.
    auto moof_with = [&](std::uint32_t data_offset) {
        std::string tfhd = u32(run.tfhd_flags | (run.tfhd_default_size ? 0x10u : 0u) |
                               (run.tfhd_default_duration ? 0x8u : 0u)) +
                           u32(run.track);
        // The duration comes before the size because the format fixes the order of the optional
        // tfhd fields.
        if (run.tfhd_default_duration) tfhd += u32(*run.tfhd_default_duration);
        if (run.tfhd_default_size) tfhd += u32(*run.tfhd_default_size);
        std::string trun = u32(run.flags) + u32(run.count);
        if (run.into_mdat) trun += u32(data_offset);
        // Each sample's entry is its duration, if any, followed by its size. With both lists empty
        // the run has no entries and relies on defaults.
        for (std::size_t k = 0; k < std::max(run.sizes.size(), run.durations.size()); ++k) {
            if (k < run.durations.size()) trun += u32(run.durations[k]);
            if (k < run.sizes.size()) trun += u32(run.sizes[k]);
        }
        return box("moof", box("mfhd", std::string(8, '\0')) +
                               box("traf", box("tfhd", tfhd) + box("trun", trun) + run.extra_traf_box));
    };
    const std::size_t moof_size = moof_with(0).size();
    // For the default run the moof has 76 bytes, so the samples start at 76 + 8 = 84. With
    // into_mdat -20 the offset is 64, which lies inside the moof.
    const std::int64_t offset = std::int64_t(moof_size) + 8 + run.into_mdat.value_or(0);
    return moof_with(std::uint32_t(offset)) + kMdat;
}
// A moov whose track 1 has a media timescale (tkhd and mdhd of version 0).
std::string timed_moov(std::uint32_t timescale) {
    // Four fields and 68 zero bytes give the 84-byte body of a version 0 tkhd. Only the track
    // number, 1, is set, and it ties the timescale to the track of the runs.
    const std::string tkhd = box("tkhd", u32(0) + u32(0) + u32(0) + u32(1) + std::string(68, '\0'));
    const std::string mdhd = box("mdhd", u32(0) + u32(0) + u32(0) + u32(timescale) + u32(0) + u32(0));
    return box("moov", box("mvhd", std::string(100, '\0')) + box("trak", tkhd + box("mdia", mdhd)) +
                           box("mvex", trex(1, 0)));
}
// fragment() appends kMdat, so this constant has to stay below it: constants of one source file
// are initialised from top to bottom.
const std::string kWhole = fragment(TrackRun{});
// Works because a fragment ends with exactly kMdat. Alone, the moof serves to build files that
// stop before or inside the samples.
const std::string kMoof = kWhole.substr(0, kWhole.size() - kMdat.size());

struct Case {
    const char* what;
    std::string bytes;
    bool fragmented;
    std::uint32_t whole_fragments;
    std::size_t kept;  // the size after the cut
    // The number of the first damaged fragment, counted from 1, or 0 for none. A fragment that is
    // merely cut off at the end of the file is not damage and leaves this at 0.
    std::uint32_t damaged = 0;
};

// Each case's layout, and what the cut back to its last whole fragment keeps.
template <std::size_t N>
void expect_layouts_and_cuts(const Case (&cases)[N], const char* folder) {
    const fs::path dir = test::fresh_temp_dir(folder);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = dir / L"f.mp4";
        test::write_text(file, c.bytes);
        // The layout has to be read before the cut, which changes the file it describes.
        auto layout = read_fragment_layout(file);
        ASSERT_TRUE(layout) << layout.error().text();
        EXPECT_EQ(layout->fragmented, c.fragmented);
        EXPECT_EQ(layout->whole_fragments, c.whole_fragments);
        EXPECT_EQ(layout->size, c.bytes.size());
        EXPECT_EQ(layout->damaged_fragment, c.damaged);
        auto cut = cut_torn_fragment(file);
        ASSERT_TRUE(cut) << cut.error().text();
        // The cut reports how many bytes it removed, so an untouched file gives 0. The comparison
        // below then shows that what remains is an unchanged prefix.
        EXPECT_EQ(*cut, c.bytes.size() - c.kept);
        EXPECT_EQ(test::read_text(file), c.bytes.substr(0, c.kept));
    }
}

}  // namespace

TEST(Mp4Fragments, WholeFragmentsAndWhatTheCutKeeps) {
    const std::string head = kFtyp + kFragmentedMoov;
    const std::string two = head + kMoof + kMdat + kMoof + kMdat;
    // Five samples of 100 bytes fill the mdat exactly. Bit 0x200 is left out of the flags because
    // the run lists no sizes.
    const std::string by_fragment_defaults =
        fragment(TrackRun{.flags = 0x1, .count = 5, .sizes = {}, .tfhd_default_size = 100});
    // Here only the moov knows the size: two samples of 250 bytes.
    const std::string by_track_defaults = kFtyp + fragmented_moov(250) + fragment(TrackRun{.flags = 0x1, .count = 2, .sizes = {}});
    // The cases that fail by little show the limits: 200 + 301 is one byte more than the mdat
    // holds, and a run starting at 400 would end at 900. Once a fragment is damaged, whole ones
    // after it are dropped by the cut as well. Without a data offset the samples would start at
    // the moof itself, which counts as damage.
    const Case cases[] = {
        {"a plain file is never cut", kFtyp + kPlainMoov + kMdat + kMoof, false, 0, (kFtyp + kPlainMoov + kMdat + kMoof).size()},
        {"two whole fragments", two, true, 2, two.size()},
        {"the index at the end", two + kMfra, true, 2, two.size() + kMfra.size()},
        {"a torn mdat", two + kMoof + kMdat.substr(0, 100), true, 2, two.size()},
        {"a moof without its mdat", two + kMoof, true, 2, two.size()},
        {"a moof cut inside", two + kMoof.substr(0, 30), true, 2, two.size()},
        {"half a box header", two + kMoof.substr(0, 5), true, 2, two.size()},
        {"an mdat that runs to the end", two + kMoof + u32(0) + "mdat" + std::string(50, 'm'), true, 2, two.size()},
        {"no fragment yet", head + kMoof.substr(0, 20), true, 0, head.size()},
        {"an impossible box size", two + u32(3) + "moof" + std::string(20, '\0'), true, 2, two.size()},
        // Damage inside whole boxes: the walk ends before the first fragment whose
        // samples do not lie inside its own mdat.
        {"the first run's data past the end of the file", head + fragment(TrackRun{.into_mdat = 1'000'000}) + kWhole, true, 0,
         head.size(), 1},
        {"a run's data starting inside its moof", head + fragment(TrackRun{.into_mdat = -20}), true, 0, head.size(), 1},
        {"a sample count the run cannot hold", head + fragment(TrackRun{.count = 0x0FFFFFFF}), true, 0, head.size(), 1},
        {"sizes that run past the mdat", head + fragment(TrackRun{.sizes = {200, 301}}) + kWhole, true, 0, head.size(), 1},
        {"a damaged second fragment", head + kWhole + fragment(TrackRun{.into_mdat = 400}) + kWhole + kMfra, true, 1,
         head.size() + kWhole.size(), 2},
        {"sizes from the fragment's defaults", head + by_fragment_defaults, true, 1, (head + by_fragment_defaults).size()},
        {"too many samples of the fragment's default size",
         head + fragment(TrackRun{.flags = 0x1, .count = 6, .sizes = {}, .tfhd_default_size = 100}), true, 0, head.size(), 1},
        {"sizes from the track's defaults, data from the moof",
         kFtyp + fragmented_moov(250) + fragment(TrackRun{.flags = 0x0, .count = 2, .into_mdat = std::nullopt, .sizes = {}}),
         true, 0, (kFtyp + fragmented_moov(250)).size(), 1},
        {"sizes from the track's defaults", by_track_defaults, true, 1, by_track_defaults.size()},
        {"no size anywhere", head + fragment(TrackRun{.flags = 0x1, .count = 2, .sizes = {}}), true, 0, head.size(), 1},
    };
    expect_layouts_and_cuts(cases, "mp4-fragments");
}

// The boxes here are complete and their sizes add up; what is wrong is the nesting, a foreign box,
// an empty sample or a duration no recording would have.
TEST(Mp4Fragments, FragmentsThatAreNotWhatWasWrittenAreDamage) {
    const std::string head = kFtyp + kFragmentedMoov;
    std::string deep = kMoof;
    // Each round adds one more header around the moof, so the file stays small while the nesting
    // grows to 200 extra layers. The result must be the same as for a single layer.
    for (int i = 0; i < 200; ++i) deep = box("moof", deep);
    const std::string timed = kFtyp + timed_moov(10'000'000);  // 100 ns units
    // The flags 0x301 announce data offset, durations and sizes. The sizes stay at the default
    // two, so two durations have to be passed.
    auto timed_run = [](std::vector<std::uint32_t> durations) {
        return fragment(TrackRun{.flags = 0x000301, .durations = std::move(durations)});
    };
    const std::string frames = timed_run({333'333, 333'334});
    // 600,000,000 units of 100 ns are exactly 60 seconds, the longest sample accepted. One unit
    // more is damage, as a case below shows.
    const std::string a_minute = timed_run({333'333, 600'000'000});
    const std::string by_default = fragment(TrackRun{.tfhd_default_duration = 333'333});
    // The sizes 0 and 500 still fill the mdat, so a check of the sum alone would not notice the
    // empty sample. 0x7FFFFFFF units are about 215 seconds and 0xFFFFFFF0 about 429, both over the
    // limit. The last case has the same long duration but a moov without a timescale, so it cannot
    // be turned into seconds and the fragment is accepted.
    const Case cases[] = {
        {"a moof wrapped in a second moof", head + kWhole + box("moof", kMoof) + kMdat + kWhole, true, 1,
         (head + kWhole).size(), 2},
        {"a moof wrapped 200 deep", head + kWhole + deep + kMdat, true, 1, (head + kWhole).size(), 2},
        {"a moof without its header", head + box("moof", kMoof.substr(8 + 16)) + kMdat, true, 0, head.size(), 1},
        {"a box of no fragment in a traf", head + kWhole + fragment(TrackRun{.extra_traf_box = box("moov", "")}), true,
         1, (head + kWhole).size(), 2},
        {"a box of no fragment between a moof and its mdat", head + kWhole + kMoof + box("sidx", "") + kMdat, true, 1,
         (head + kWhole).size(), 2},
        {"a traf's other boxes are kept", head + fragment(TrackRun{.extra_traf_box = box("sdtp", u32(0) + "\x10\x10")}),
         true, 1, (head + fragment(TrackRun{.extra_traf_box = box("sdtp", u32(0) + "\x10\x10")})).size()},
        {"an empty sample, the next grown to match", head + kWhole + fragment(TrackRun{.sizes = {0, 500}}), true, 1,
         (head + kWhole).size(), 2},
        {"an empty sample, the total shrunk", head + fragment(TrackRun{.sizes = {0, 300}}), true, 0, head.size(), 1},
        {"frame-long samples", timed + frames + frames, true, 2, (timed + frames + frames).size()},
        {"a sample of a minute", timed + a_minute, true, 1, (timed + a_minute).size()},
        {"a sample of 0xFFFFFFF0", timed + frames + timed_run({333'333, 0xFFFFFFF0u}) + frames, true, 1,
         (timed + frames).size(), 2},
        {"a sample of 0x7FFFFFFF", timed + frames + timed_run({0x7FFFFFFFu, 333'333}), true, 1, (timed + frames).size(), 2},
        {"just over a minute", timed + timed_run({600'000'001, 1}), true, 0, timed.size(), 1},
        {"a default duration that is fine", timed + by_default, true, 1, (timed + by_default).size()},
        {"a default duration far too long", timed + fragment(TrackRun{.tfhd_default_duration = 0xFFFFFFF0u}), true, 0,
         timed.size(), 1},
        {"without a timescale durations are not judged", head + timed_run({0xFFFFFFF0u, 1}), true, 1,
         (head + timed_run({0xFFFFFFF0u, 1})).size()},
    };
    expect_layouts_and_cuts(cases, "mp4-fragments-damage");
}

// Unlike cut_torn_fragment, which keeps an index at the end, this cut removes it along with
// anything else after the last whole fragment.
TEST(Mp4Fragments, TheCutToWholeFragmentsDropsWhatFollowsThem) {
    const std::string head = kFtyp + kFragmentedMoov;
    struct Trim {
        const char* what;
        std::string bytes;
        std::size_t kept;
    };
    // The last two cases end with an index too, but have no whole fragment to cut back to, so they
    // keep every byte.
    const Trim cases[] = {
        {"an index after the fragments", head + kWhole + kWhole + kMfra, (head + kWhole + kWhole).size()},
        {"nothing after them", head + kWhole, (head + kWhole).size()},
        {"no whole fragment", head + kMfra, (head + kMfra).size()},
        {"a plain file", kFtyp + kPlainMoov + kMdat + kMfra, (kFtyp + kPlainMoov + kMdat + kMfra).size()},
    };
    const fs::path dir = test::fresh_temp_dir("mp4-fragments-trim");
    for (const Trim& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = dir / L"f.mp4";
        test::write_text(file, c.bytes);
        auto cut = cut_to_whole_fragments(file);
        ASSERT_TRUE(cut) << cut.error().text();
        EXPECT_EQ(*cut, c.bytes.size() - c.kept);
        EXPECT_EQ(test::read_text(file), c.bytes.substr(0, c.kept));
    }
}

TEST(Mp4Fragments, FilesThatAreNoMp4AreLeftAlone) {
    const fs::path dir = test::fresh_temp_dir("mp4-fragments-other");
    // Nothing at all, a text shorter than one moov, and a longer run of one letter. The cut
    // succeeds with 0 bytes removed, so a caller need not check the kind of file first.
    for (const std::string& bytes : {std::string(), std::string("partial video bytes"), std::string(2048, 'v')}) {
        const fs::path file = dir / L"x.mp4";
        test::write_text(file, bytes);
        auto cut = cut_torn_fragment(file);
        ASSERT_TRUE(cut);
        EXPECT_EQ(*cut, 0u);
        EXPECT_EQ(test::read_text(file), bytes);
    }
    // A file that cannot be opened is an error, unlike one that is not an MP4, and it names the
    // system as its source.
    auto missing = cut_torn_fragment(dir / L"none.mp4");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().source, ErrorSource::Win32);
}

namespace {
// A moov with a video track (1) and a sound track (2), each listing `listed` samples in
// its own table (a plain file lists them there, a fragmented one lists none).
std::string av_moov(std::uint32_t listed, bool fragmented) {
    // Unlike the bare trak of the earlier moovs, this one has a handler, which tells picture from
    // sound, and a sample table.
    auto trak = [](std::uint32_t id, const char* handler, std::uint32_t samples) {
        const std::string tkhd = box("tkhd", u32(0) + u32(0) + u32(0) + u32(id) + std::string(68, '\0'));
        const std::string mdhd = box("mdhd", u32(0) + u32(0) + u32(0) + u32(30000) + u32(0) + u32(0));
        // After the handler's four letters come twelve reserved bytes and the zero that ends an
        // empty name.
        const std::string hdlr = box("hdlr", u32(0) + u32(0) + handler + std::string(13, '\0'));
        // The second field is a size common to all samples; 0 means that they differ, so a size
        // for each one has to follow the count.
        std::string stsz = u32(0) + u32(0) + u32(samples);
        for (std::uint32_t k = 0; k < samples; ++k) stsz += u32(1);
        return box("trak", tkhd + box("mdia", mdhd + hdlr + box("minf", box("stbl", box("stsz", stsz)))));
    };
    // The sound lists twice as many samples, so mixing up the tracks or adding them together gives
    // a wrong number: 94 or 141 instead of 47.
    std::string body = box("mvhd", std::string(100, '\0')) + trak(1, "vide", listed) + trak(2, "soun", listed * 2);
    if (fragmented) body += box("mvex", trex(1, 0) + trex(2, 0));
    return box("moov", body);
}
}  // namespace

// The video track's frames as the file holds them: those the moov lists, or those of the
// whole fragments; never the sound's, and never a damaged fragment's or what follows it.
TEST(Mp4Fragments, TheVideoSamplesAreCounted) {
    const fs::path dir = test::fresh_temp_dir("mp4-fragments-samples");
    const std::string head = kFtyp + av_moov(0, true);
    const std::string video = fragment(TrackRun{.count = 2});
    const std::string sound = fragment(TrackRun{.count = 2, .track = 2});
    struct Count {
        const char* what;
        std::string bytes;
        std::uint64_t samples;
    };
    // In the second case two video fragments of two samples give 4; counting the sound as well
    // would give 8. In the third the last fragment is whole but follows a damaged one, so its
    // samples are not counted. The zero-filled trak of kFragmentedMoov names no handler and
    // therefore counts as no video.
    const Count cases[] = {
        {"a plain file", kFtyp + av_moov(47, false) + kMdat, 47},
        {"fragments of both tracks and a torn one", head + video + sound + video + sound + kMoof, 4},
        {"a damaged fragment ends the count", head + video + fragment(TrackRun{.into_mdat = 400}) + video, 2},
        {"no video track", kFtyp + kFragmentedMoov + kWhole, 0},
        {"no mp4 at all", std::string(2048, 'v'), 0},
    };
    for (const Count& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = dir / L"f.mp4";
        test::write_text(file, c.bytes);
        auto layout = read_fragment_layout(file);
        ASSERT_TRUE(layout) << layout.error().text();
        EXPECT_EQ(layout->video_samples, c.samples);
    }
    // A file as the recorder writes it.
    const fs::path clip = dir / L"clip.mp4";
    test::write_numbered_clip(clip, 64, 48, 47);
    auto layout = read_fragment_layout(clip);
    ASSERT_TRUE(layout) << layout.error().text();
    // More than one fragment makes sure that the 47 frames below are added up over several of
    // them.
    EXPECT_GT(layout->whole_fragments, 1u);
    EXPECT_EQ(layout->video_samples, 47u);
}

// What the salvage of a partial keeps: each fragment judged on its own, a hole or a damaged
// one passed over and the ones after it kept, a torn last one cut to its whole samples.
// The head and the pieces it keeps make a file whose every fragment is whole.
TEST(Mp4Fragments, TheSalvageKeepsEveryWholeFragmentAroundTheDamage) {
    const std::string head = kFtyp + kFragmentedMoov;
    TrackRun outside;
    outside.into_mdat = 10'000;  // its samples lie beyond its data
    const std::string damaged = fragment(outside);
    // Cut inside the second sample: the first (200 bytes) is whole.
    const std::string torn_after_one = kWhole.substr(0, kMoof.size() + 8 + 250);
    // Only 100 bytes of the 200-byte first sample are there, so nothing of this fragment can be
    // kept.
    const std::string torn_before_any = kWhole.substr(0, kMoof.size() + 8 + 100);
    struct Salvage {
        const char* what;
        std::string bytes;
        // left_out counts holes and damaged fragments passed over. A torn last fragment is not
        // among them; it is reported by the torn flag instead.
        std::uint32_t kept, left_out;
        // torn_rewritten is set only if the torn fragment still had a whole sample, since its moof
        // must then be made anew for fewer samples.
        bool torn, rewritten;
        std::size_t samples_in_last;  // of the last fragment kept
    };
    // A hole of zeros as long as one fragment counts as one left out. With the first fragment
    // damaged, both after it are still kept, where cut_torn_fragment would have dropped them.
    const Salvage cases[] = {
        {"whole", head + kWhole + kWhole, 2, 0, false, false, 2},
        {"a hole between", head + kWhole + std::string(kWhole.size(), '\0') + kWhole, 2, 1, false, false, 2},
        {"a damaged one between", head + kWhole + damaged + kWhole, 2, 1, false, false, 2},
        {"a damaged first", head + damaged + kWhole + kWhole, 2, 1, false, false, 2},
        {"torn after a whole sample", head + kWhole + torn_after_one, 2, 0, true, true, 1},
        {"torn before any", head + torn_before_any, 0, 0, true, false, 0},
        {"the index after them", head + kWhole + kWhole + kMfra, 2, 0, false, false, 2},
    };
    const fs::path dir = test::fresh_temp_dir("salvage");
    for (const Salvage& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = dir / L"f.mp4";
        test::write_text(file, c.bytes);
        const auto plan = salvage_fragments(file);
        ASSERT_TRUE(plan) << plan.error().text();
        EXPECT_EQ(plan->head_end, head.size());
        EXPECT_EQ(plan->kept_fragments, c.kept);
        EXPECT_EQ(plan->left_out, c.left_out);
        EXPECT_EQ(plan->torn, c.torn);
        EXPECT_EQ(plan->torn_rewritten, c.rewritten);
        // The file the plan makes: the head, then its pieces.
        std::string made = c.bytes.substr(0, std::size_t(plan->head_end));
        // A piece with bytes of its own is a rewritten fragment; one without them is a range of
        // the source file, copied as it stands.
        for (const SalvagePlan::Piece& p : plan->pieces)
            made += p.bytes.empty() ? c.bytes.substr(std::size_t(p.from), std::size_t(p.length)) : p.bytes;
        const fs::path out = dir / L"made.mp4";
        test::write_text(out, made);
        // Reading the result back proves the plan: no damage is found, and the last whole fragment
        // ends exactly where the file does. An index of the source is therefore not carried over.
        const auto layout = read_fragment_layout(out);
        ASSERT_TRUE(layout);
        EXPECT_EQ(layout->whole_fragments, c.kept);
        EXPECT_EQ(layout->damaged_fragment, 0u);
        EXPECT_EQ(layout->whole_end, made.size());
        if (c.kept > 0) {
            // The last run lists only the samples kept, and its data box holds only theirs.
            const std::size_t trun = made.rfind("trun");
            // From the box type it is 4 bytes of name, 4 of version and flags, then the count with
            // its lowest byte last, hence 4 + 4 + 3 = 11. Small counts fit that byte.
            const std::size_t count = std::size_t(std::uint8_t(made[trun + 11]));
            EXPECT_EQ(count, c.samples_in_last);
            // What follows the last mdat's name is its body: 500 bytes for both samples, or 200
            // when only the first was kept.
            EXPECT_EQ(made.size() - made.rfind("mdat") - 4, count == 2 ? kMdatBody : 200u);
        }
    }
    // No fragment at all: nothing to salvage.
    test::write_text(dir / L"bare.mp4", head);
    const auto bare = salvage_fragments(dir / L"bare.mp4");
    ASSERT_TRUE(bare);
    // With no fragment in the file the plan is empty, head included. A file whose only fragment is
    // torn is different: there the head's end is still given.
    EXPECT_EQ(bare->head_end, 0u);
    EXPECT_TRUE(bare->pieces.empty());
}

// Whole samples by their bytes: what a power loss or a zero page does to a picture is told
// from one that is whole.
TEST(Mp4Fragments, ASampleIsWholeByWhatItsFormatSays) {
    // Puts the four-byte length in front of a unit, the form in which H.264 samples are stored in
    // an MP4.
    auto unit = [](std::string body) { return u32(std::uint32_t(body.size())) + body; };
    // The length is passed because the bytes contain zeros, where a plain C string would end. The
    // 03 after two zeros is the escape that H.264 requires, and it must not be mistaken for
    // damage.
    const std::string slice = unit(std::string("\x65\x88\x84\x00\x00\x03\x01\x2A\x7F", 9));  // an IDR slice with an escape
    const std::string parameters = unit("\x67\x42\xC0\x1E\xD9") + unit("\x68\xCE\x3C\x80");
    struct Case {
        const char* name;
        std::string bytes;
        bool whole;
    };
    // A proper unit has no three zeros in a row and does not end in a zero, so zeroed storage
    // shows even where the lengths still add up. Zeros behind the last unit would read as further
    // prefixes of length 0. In the second failing case the prefix claims 40 bytes where only 9
    // follow.
    const Case h264[] = {
        {"one unit", slice, true},
        {"parameter sets and a slice", parameters + slice, true},
        {"zeros after its last unit", slice + std::string(16, '\0'), false},
        {"a prefix past its end", u32(40) + slice.substr(4), false},
        {"cut inside a unit", (parameters + slice).substr(0, parameters.size() + 6), false},
        {"three zeros inside a unit", unit(std::string("\x65\x88\x00\x00\x00\x2A", 6)), false},
        {"a unit ending in zero", unit(std::string("\x41\x9A\x00", 3)), false},
        {"a zero page over its start", std::string(8, '\0') + slice.substr(8), false},
        {"all zeros", std::string(4096, '\0'), false},
        {"empty", "", false},
    };
    for (const Case& c : h264) EXPECT_EQ(h264_sample_is_whole(c.bytes, 4), c.whole) << c.name;
    // A two-byte prefix reads the same units differently.
    EXPECT_TRUE(h264_sample_is_whole(std::string("\x00\x03\x41\x9A\x21", 5), 2));
    // Read as a four-byte prefix, 00 03 41 9A would be a length of 213402 in a sample of 5 bytes.
    EXPECT_FALSE(h264_sample_is_whole(std::string("\x00\x03\x41\x9A\x21", 5), 4));

    // The picture begins with the start marker FF D8 and ends with the end marker FF D9, with 200
    // filler bytes between them that contain no zeros.
    const std::string picture = std::string("\xFF\xD8\xFF\xDB", 4) + std::string(200, '\x5A') + std::string("\xFF\xD9", 2);
    // In the last case both markers are intact and only the middle is zeroed, so checking the two
    // ends would not be enough.
    const Case jpeg[] = {
        {"whole", picture, true},
        {"without its end marker", picture.substr(0, picture.size() - 2), false},
        {"ending in zeros", picture.substr(0, picture.size() - 60) + std::string(60, '\0'), false},
        {"a zero page over its start", std::string(100, '\0') + picture.substr(100), false},
        {"zeros inside", picture.substr(0, 50) + std::string(100, '\0') + picture.substr(150), false},
    };
    for (const Case& c : jpeg) EXPECT_EQ(jpeg_sample_is_whole(c.bytes), c.whole) << c.name;
}
