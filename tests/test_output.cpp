// Screenshot files: the save with its partial file and history entry, names that never
// collide, output sizing.
#include "output.h"

#include "history.h"
#include "png.h"

#include "support.h"

#include <regex>
#include <set>

using namespace qc;

namespace {

// Tests that count history entries run on this fixture: the app data is emptied before each one,
// so an entry left by another test can't upset the exact counts, and again afterwards.
struct OutputTest : testing::Test {
    void SetUp() override { test::reset_app_data(); }
    void TearDown() override { test::reset_app_data(); }
};

// Red, green and blue depend on the position, so a shifted, flipped or channel-swapped image no
// longer compares equal. The casts wrap: at x = 37 red is 259 - 256 = 3.
RgbaImage pattern(std::uint32_t w, std::uint32_t h) {
    RgbaImage img(w, h);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = img.at(x, y);
            p[0] = static_cast<std::uint8_t>(x * 7);
            p[1] = static_cast<std::uint8_t>(y * 5);
            p[2] = static_cast<std::uint8_t>(x ^ y);
            // Columns 0, 3, 6 and so on are translucent, so a round trip that drops or
            // premultiplies alpha shows up.
            p[3] = static_cast<std::uint8_t>(x % 3 ? 255 : 90);
        }
    return img;
}

// The order of the result is unspecified, so callers compare the count or a lone element. A
// missing directory throws.
std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& de : fs::directory_iterator(dir)) out.push_back(de.path());
    return out;
}

}  // namespace

TEST_F(OutputTest, SaveLeavesOneDecodableFileAndOneHistoryEntry) {
    // Neither of the two lower folders exists yet, so the save has to create both levels.
    fs::path dir = test::fresh_temp_dir("output-save") / L"not" / L"yet";
    RgbaImage img = pattern(123, 45);
    // Taken before the save so that the entry's time can be bracketed between two clock readings,
    // without assuming how long the save takes.
    std::int64_t before = unix_seconds_now();
    // The source title holds a tab, the right-to-left override U+202E and a trailing space.
    // History must hold "Notes - Editor": one plain space where the tab and the override stood,
    // and nothing at the end.
    auto saved = save_capture_png(img, "Aurora", dir, std::string("Notes\t\xe2\x80\xae- Editor "));
    ASSERT_TRUE(saved) << saved.error().text();
    auto files = files_in(dir);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0], *saved);
    std::string name = path_utf8(saved->filename());
    // Eight digits of date, then nine of time down to the millisecond, then the style in lower
    // case.
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(quillcast-\d{8}-\d{9}-aurora\.png)"))) << name;
    auto back = load_png_file(*saved);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_TRUE(*back == img);

    auto log = read_history_index(*history_file_path());
    ASSERT_TRUE(log);
    ASSERT_EQ(log->entries.size(), 1u);
    const Entry& e = log->entries[0];
    EXPECT_EQ(e.path, *saved);
    EXPECT_EQ(e.width, 123u);
    EXPECT_EQ(e.height, 45u);
    EXPECT_EQ(e.style, "Aurora");
    EXPECT_EQ(e.source, std::optional<std::string>("Notes - Editor"));
    EXPECT_GE(e.saved_at, before);
    EXPECT_LE(e.saved_at, unix_seconds_now());
}

TEST_F(OutputTest, CapturesWhoseFolderWasAwayKeepTheirEntries) {
    // Eight saved captures; their folder is renamed away, one capture is saved (the folder is
    // made anew), and the old files come back.
    const fs::path root = test::fresh_temp_dir("output-away");
    const fs::path folder = root / L"Quillcast";
    std::vector<fs::path> saved;
    for (int i = 0; i < 8; ++i) {
        auto s = save_capture_png(pattern(4, 3), "None", folder);
        ASSERT_TRUE(s) << s.error().text();
        saved.push_back(*s);
    }
    ASSERT_TRUE(MoveFileExW(folder.c_str(), (root / L"away").c_str(), 0));
    // This save makes the folder anew while the eight older files are still away. Their entries
    // must survive it, although by the end the folder exists without them.
    auto ninth = save_capture_png(pattern(4, 3), "Pop", folder);
    ASSERT_TRUE(ninth) << ninth.error().text();
    for (const fs::path& p : saved) ASSERT_TRUE(MoveFileExW((root / L"away" / p.filename()).c_str(), p.c_str(), 0));
    auto log = read_history_index(*history_file_path());
    ASSERT_TRUE(log);
    ASSERT_EQ(log->entries.size(), 9u);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(log->entries[i].path, saved[i]);
    EXPECT_EQ(log->entries[8].path, *ninth);

    // A capture whose folder is missing altogether, or whose folder is there without it.
    const fs::path elsewhere = root / L"removable" / L"x.png";
    const fs::path gone = folder / L"deleted.png";
    std::vector<Entry> entries = log->entries;
    entries.insert(entries.begin(), Entry{elsewhere, 1, 4, 3, "None", std::nullopt});
    // Inserted at the front after the other one, so the deleted file's entry is at index 0 and the
    // one with the missing folder at index 1.
    entries.insert(entries.begin(), Entry{gone, 1, 4, 3, "None", std::nullopt});
    ASSERT_TRUE(write_history_index(*history_file_path(), entries));
    auto tenth = save_capture_png(pattern(4, 3), "None", folder);
    ASSERT_TRUE(tenth) << tenth.error().text();
    log = read_history_index(*history_file_path());
    ASSERT_TRUE(log);
    // 9 entries plus 2 inserted plus the new one make 12, less the deleted file's, whose folder
    // exists without it. The entry whose whole folder is missing stays, as its drive may come
    // back, and so moves up to index 0.
    ASSERT_EQ(log->entries.size(), 11u);
    EXPECT_EQ(log->entries[0].path, elsewhere);
    EXPECT_EQ(log->entries.back().path, *tenth);
}

TEST_F(OutputTest, SavesInOneMillisecondNeverReplaceEachOther) {
    fs::path dir = test::fresh_temp_dir("output-burst");
    std::set<fs::path> names;
    for (int i = 0; i < 12; ++i) {
        auto saved = save_capture_png(pattern(8 + i, 8), "Pop", dir);
        ASSERT_TRUE(saved) << saved.error().text();
        // The insert reports false for a path already in the set, which catches a save that reuses
        // an earlier name.
        EXPECT_TRUE(names.insert(*saved).second);
    }
    EXPECT_EQ(files_in(dir).size(), 12u);
    // A taken name must not be resolved by adding a counter or suffix: each name keeps the plain
    // timestamp form.
    for (const auto& p : names)
        EXPECT_TRUE(std::regex_match(path_utf8(p.filename()), std::regex(R"(quillcast-\d{8}-\d{9}-pop\.png)")));
    EXPECT_EQ(read_history_index(*history_file_path())->entries.size(), 12u);
}

TEST(Output, PublishMovesToTheNextMillisecondWhenTheNameIsTaken) {
    fs::path dir = test::fresh_temp_dir("output-publish");
    std::int64_t t = 1'767'225'599'998'000'000;  // two milliseconds before a new second
    fs::path taken0 = dir / path_from_utf8(screenshot_file_name(local_time_from_unix_nanos(t), "None"));
    fs::path taken1 = dir / path_from_utf8(screenshot_file_name(local_time_from_unix_nanos(t + 1'000'000), "None"));
    test::write_text(taken0, "first");
    test::write_text(taken1, "second");
    test::write_text(dir / L"p.partial", "third");
    // The names for t and t + 1 ms are taken, so the partial has to land on t + 2 ms, where the
    // milliseconds roll over from 998 and 999 to 000.
    auto published = publish_screenshot(dir / L"p.partial", dir, "None", t);
    ASSERT_TRUE(published) << published.error().text();
    EXPECT_EQ(*published, dir / path_from_utf8(screenshot_file_name(local_time_from_unix_nanos(t + 2'000'000), "None")));
    EXPECT_EQ(test::read_text(taken0), "first");
    EXPECT_EQ(test::read_text(taken1), "second");
    EXPECT_EQ(test::read_text(*published), "third");
    EXPECT_FALSE(fs::exists(dir / L"p.partial"));
    // The carry into the next second keeps the name's form.
    EXPECT_TRUE(std::regex_match(path_utf8(published->filename()), std::regex(R"(quillcast-\d{8}-\d{6}000-none\.png)")))
        << path_utf8(published->filename());
    // A missing partial is an error that names the step.
    auto missing = publish_screenshot(dir / L"gone.partial", dir, "None", t);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain.front(), "publish png");
}

TEST(Output, FolderThatCannotBeCreatedIsNamedWithTheSystemError) {
    fs::path dir = test::fresh_temp_dir("output-nofolder");
    test::write_text(dir / L"file", "x");
    // First the folder itself is a file, then its parent is. Both give the same code, and the
    // message names the folder that was asked for, even when the parent is what stands in the way.
    for (const fs::path& folder : {dir / L"file", dir / L"file" / L"sub"}) {
        auto r = save_capture_png(pattern(2, 2), "None", folder);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().source, ErrorSource::Win32);
        EXPECT_EQ(r.error().code, std::uint32_t(ERROR_ALREADY_EXISTS));
        ASSERT_EQ(r.error().chain.size(), 2u) << r.error().text();
        EXPECT_EQ(r.error().chain.front(), "create folder " + path_utf8(folder));
    }
}

TEST(Output, EncoderFailureLeavesNoPartial) {
    fs::path dir = test::fresh_temp_dir("output-badimage");
    // A default-made image has no pixels to encode, so the failure comes from the encoder and not
    // from the folder, which exists.
    RgbaImage empty;
    auto r = save_capture_png(empty, "None", dir);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain.front(), "write partial png");
    EXPECT_TRUE(files_in(dir).empty());
}

TEST(Output, NamesAndPartialNames) {
    LocalTime t{2026, 3, 7, 9, 5, 31, 42, 60};
    // Each part is padded to a fixed width: 9, 5, 31 and 42 ms become 090531042, so names sort by
    // time.
    EXPECT_EQ(screenshot_file_name(t, "Aurora"), "quillcast-20260307-090531042-aurora.png");
    EXPECT_EQ(screenshot_partial_path(L"C:\\P\\quillcast-x.png", 42, 1234567),
              fs::path(L"C:\\P\\quillcast-x.png.quillcast-partial-42-1234567"));
    // A path without a file name falls back to capture.png, and the negative last number is raised
    // to 0.
    EXPECT_EQ(screenshot_partial_path(L"C:\\P\\", 7, -5), fs::path(L"C:\\P\\capture.png.quillcast-partial-7-0"));
    // A lone surrogate is not valid UTF-16 and has no UTF-8 form. The name is replaced by
    // capture.png while the folder is kept.
    EXPECT_EQ(screenshot_partial_path(fs::path(std::wstring{L'C', L':', L'\\', wchar_t(0xD800)}), 7, 9),
              fs::path(L"C:\\capture.png.quillcast-partial-7-9"));
}

TEST(Output, FittedSizes) {
    struct Case { std::uint32_t w, h, max, ew, eh; };
    // The longer edge becomes max and the other follows in proportion: 3000 * 1600 / 4000 = 1200.
    // 1000 x 1 at 10 would give a height of 0.01, which is raised to 1. A max of 0 means no limit,
    // and a max at or above the longer edge changes nothing.
    const Case cases[] = {
        {4000, 3000, 1600, 1600, 1200}, {1000, 1, 10, 10, 1}, {3000, 4000, 1200, 900, 1200},
        {800, 600, 0, 800, 600},        {800, 600, 800, 800, 600}, {800, 600, 5000, 800, 600},
        {5, 3, 2, 2, 1},  // 1.2 rounds to 1
        {3, 5, 2, 1, 2},
    };
    for (const Case& c : cases) {
        auto [w, h] = fitted_size(c.w, c.h, c.max);
        EXPECT_EQ(w, c.ew) << c.w << "x" << c.h << " max " << c.max;
        EXPECT_EQ(h, c.eh) << c.w << "x" << c.h << " max " << c.max;
    }
}

TEST(Output, FitScalesDownNeverUp) {
    RgbaImage img = pattern(300, 200);
    EXPECT_TRUE(fit_to_max_edge(img, 0) == img);
    EXPECT_TRUE(fit_to_max_edge(img, 300) == img);
    EXPECT_TRUE(fit_to_max_edge(img, 1000) == img);
    // One colour throughout, so averaging about 100 source pixels into each result pixel must give
    // that colour back, with 1 allowed for rounding. A single row also checks that the height does
    // not shrink to 0.
    RgbaImage flat(1000, 1);
    for (std::size_t i = 0; i < flat.pixels.size(); i += 4) {
        flat.pixels[i] = 200; flat.pixels[i + 1] = 100; flat.pixels[i + 2] = 50; flat.pixels[i + 3] = 255;
    }
    RgbaImage small = fit_to_max_edge(flat, 10);
    ASSERT_EQ(small.width, 10u);
    ASSERT_EQ(small.height, 1u);
    for (std::size_t i = 0; i < small.pixels.size(); i += 4) {
        EXPECT_NEAR(small.pixels[i], 200, 1);
        EXPECT_NEAR(small.pixels[i + 1], 100, 1);
        EXPECT_NEAR(small.pixels[i + 3], 255, 1);
    }
    RgbaImage half = fit_to_max_edge(img, 150);
    EXPECT_EQ(half.width, 150u);
    EXPECT_EQ(half.height, 100u);
}

TEST(Output, SizeLabels) {
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0, "Original"}, {1200, "Compact"}, {1600, "Email"}, {2000, "2000px"}, {1080, "1080px"}, {1, "1px"}};
    for (auto [v, label] : cases) EXPECT_EQ(output_size_label(v), label);
}

TEST_F(OutputTest, AFolderThatCannotTakeTheFileIsNamedWithTheCause) {
    // A name longer than the file system takes: the folder is there, the file cannot be made.
    fs::path dir = test::fresh_temp_dir("output-unwritable");
    // The style becomes part of the file name, so 300 letters exceed the 255 characters a name may
    // have.
    auto r = save_capture_png(pattern(2, 2), std::string(300, 'x'), dir);
    ASSERT_FALSE(r);
    // Unlike the encoder's failure, one from the file system also names the folder.
    EXPECT_EQ(r.error().chain.front(), "write partial png in " + path_utf8(dir));
    EXPECT_EQ(r.error().source, ErrorSource::Win32);
    EXPECT_FALSE(r.error().innermost().empty());
    EXPECT_TRUE(files_in(dir).empty());
}

TEST_F(OutputTest, ASaveThatCannotBeIndexedStandsAndSaysWhy) {
    fs::path dir = test::fresh_temp_dir("output-unindexed");
    auto index = history_file_path();
    ASSERT_TRUE(index);
    // A folder at the index's own path makes reading the history fail while the screenshot's
    // folder stays writable.
    fs::create_directories(*index);
    Status indexed;
    // The two outcomes are separate: the return value tells whether the file was saved, and the
    // status passed by pointer tells whether history took it.
    auto saved = save_capture_png(pattern(3, 3), "None", dir, std::nullopt, &indexed);
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_TRUE(fs::exists(*saved));
    ASSERT_FALSE(indexed);
    EXPECT_EQ(saved_not_indexed_text(*saved, indexed.error()),
              "saved as " + path_utf8(*saved) + " but not added to History: read history index " + path_utf8(*index) +
                  ": it is a folder, not a file");
}
