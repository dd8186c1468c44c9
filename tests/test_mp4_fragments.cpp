// Fragmented MP4 layouts cut off in different places: what counts as a whole
// fragment, and what the cut back to the last one keeps (files of bare boxes; real
// recordings cut by a kill: test_mp4_writer).
#include "mp4_fragments.h"

#include "support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qc;

namespace {

std::string u32(std::uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

std::string box(const char* type, const std::string& body) { return u32(std::uint32_t(8 + body.size())) + type + body; }

const std::string kFtyp = box("ftyp", "iso5" + u32(0x200) + "isomiso5");
const std::string kPlainMoov = box("moov", box("mvhd", std::string(100, '\0')) + box("trak", std::string(40, '\0')));
const std::string kFragmentedMoov =
    box("moov", box("mvhd", std::string(100, '\0')) + box("trak", std::string(40, '\0')) +
                    box("mvex", box("trex", std::string(24, '\0'))));
const std::string kMoof = box("moof", box("mfhd", std::string(8, '\0')) + box("traf", std::string(60, '\0')));
const std::string kMdat = box("mdat", std::string(500, 'm'));
const std::string kMfra = box("mfra", box("mfro", std::string(8, '\0')));

struct Case {
    const char* what;
    std::string bytes;
    bool fragmented;
    std::uint32_t whole_fragments;
    std::size_t kept;  // the size after the cut
};

}  // namespace

TEST(Mp4Fragments, WholeFragmentsAndWhatTheCutKeeps) {
    const std::string head = kFtyp + kFragmentedMoov;
    const std::string two = head + kMoof + kMdat + kMoof + kMdat;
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
    };
    const fs::path dir = test::fresh_temp_dir("mp4-fragments");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = dir / L"f.mp4";
        test::write_text(file, c.bytes);
        auto layout = read_fragment_layout(file);
        ASSERT_TRUE(layout) << layout.error().text();
        EXPECT_EQ(layout->fragmented, c.fragmented);
        EXPECT_EQ(layout->whole_fragments, c.whole_fragments);
        EXPECT_EQ(layout->size, c.bytes.size());
        auto cut = cut_torn_fragment(file);
        ASSERT_TRUE(cut) << cut.error().text();
        EXPECT_EQ(*cut, c.bytes.size() - c.kept);
        EXPECT_EQ(test::read_text(file), c.bytes.substr(0, c.kept));
    }
}

TEST(Mp4Fragments, FilesThatAreNoMp4AreLeftAlone) {
    const fs::path dir = test::fresh_temp_dir("mp4-fragments-other");
    for (const std::string& bytes : {std::string(), std::string("partial video bytes"), std::string(2048, 'v')}) {
        const fs::path file = dir / L"x.mp4";
        test::write_text(file, bytes);
        auto cut = cut_torn_fragment(file);
        ASSERT_TRUE(cut);
        EXPECT_EQ(*cut, 0u);
        EXPECT_EQ(test::read_text(file), bytes);
    }
    auto missing = cut_torn_fragment(dir / L"none.mp4");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().source, ErrorSource::Win32);
}
