// The history index: strict reader, exact writer, quarantine, the append rule across
// processes, the display view, title cleaning and path equality.
#include "history.h"

#include "diag.h"
#include "state.h"
#include "text.h"

#include "support.h"

#include <algorithm>
#include <regex>
#include <thread>

using namespace qc;

namespace {

// history_file_path gives one fixed place in the application data folder, so tests that go through
// it would see each other's index. The state is reset before each test as well as after it,
// because a run that was killed leaves its files behind.
struct HistoryTest : testing::Test {
    void SetUp() override { test::reset_app_data(); }
    void TearDown() override { test::reset_app_data(); }
};

fs::path make_file(const fs::path& dir, const std::wstring& name) {
    test::write_text(dir / name, "x");
    return dir / name;
}

// The salvage test below searches the serialised text for "Aurora" and for a width of 640, so
// these two values cannot change without it. Two calls with the same arguments give equal entries,
// which lets tests compare whole entries.
Entry entry_for(const fs::path& p, std::int64_t at = 1700000000) {
    return Entry{p, at, 640, 480, "Aurora", std::string("Editor")};
}

}  // namespace

TEST(HistoryParse, AcceptedForms) {
    struct Case { const char* json; std::size_t count; };
    // A log and an entry may each be an object or an array of its fields in order. In array form
    // ["b",1,2,3,"Pop"] is path, saved_at, width, height and style, and the sixth element, source,
    // may be left out.
    const Case cases[] = {
        {"{}", 0},
        {"[]", 0},
        {" \r\n\t{\"other\": {\"x\": [1, 2]}, \"entries\": []}\n ", 0},
        {"[[]]", 0},
        {R"({"entries":[{"path":"C:\\a.png","saved_at":-5,"width":0,"height":4294967295,"style":"None","source":"T","zz":1}]})", 1},
        {R"([[{"path":"a","saved_at":1,"width":2,"height":3,"style":"Deep"}, ["b",1,2,3,"Pop"], ["c",1,2,3,"Pop",null], ["d",1,2,3,"Pop","src"]]])", 4},
    };
    for (const Case& c : cases) {
        auto log = parse_history_log(c.json);
        ASSERT_TRUE(log) << c.json << ": " << log.error().text();
        EXPECT_EQ(log->entries.size(), c.count) << c.json;
    }
    // Cases 4 and 5 are picked by position, so a form added before them shifts these indexes. Case
    // 4 holds the edges: a negative time, a width of 0, the largest 32-bit height, and an unknown
    // key that is ignored.
    auto log = parse_history_log(cases[4].json);
    const Entry& e = log->entries[0];
    EXPECT_EQ(e.path, fs::path(L"C:\\a.png"));
    EXPECT_EQ(e.saved_at, -5);
    EXPECT_EQ(e.height, 4294967295u);
    EXPECT_EQ(e.style, "None");
    EXPECT_EQ(e.source, std::optional<std::string>("T"));
    auto mixed = parse_history_log(cases[5].json);
    // Three ways to have no source: the key is absent, the array stops at five elements, or the
    // value is null.
    EXPECT_EQ(mixed->entries[0].source, std::nullopt);
    EXPECT_EQ(mixed->entries[1].source, std::nullopt);
    EXPECT_EQ(mixed->entries[2].source, std::nullopt);
    EXPECT_EQ(mixed->entries[3].source, std::optional<std::string>("src"));
    EXPECT_EQ(mixed->entries[1].path, fs::path(L"b"));
}

TEST(HistoryParse, UnknownKeysAreSkippedWhateverTheyHold) {
    // Built from the inside out to 5000 nested objects, so that skipping an unknown value is tried
    // at a depth where a reader with a nesting limit would refuse the text.
    std::string nested = "0";
    for (int k = 0; k < 5000; ++k) nested = "{\"n\":" + nested + "}";
    // A repeated unknown key is accepted at both levels and inside skipped values, while a
    // repeated known key is an error, as the next test shows.
    const std::string text = "{\"other\": {\"x\": 1, \"x\": 2}, \"other\": " + nested +
                             R"(, "entries": [{"path":"a","saved_at":1,"width":2,"height":3,"style":"s","zz":1,"zz":{"q":1,"q":2}}]})";
    auto log = parse_history_log(text);
    ASSERT_TRUE(log) << log.error().text();
    ASSERT_EQ(log->entries.size(), 1u);
    EXPECT_EQ(log->entries[0].style, "s");
}

TEST(HistoryParse, RefusedFormsNameTheProblemAndPlace) {
    struct Case { const char* json; const char* message; };
    // Columns count from 1. In the first case the brace that opens the entry is character 13, and
    // the missing field is reported there; in the second the quotation mark of the repeated key is
    // character 15. 4294967296 is one more than 32 bits hold, and 1e3 is refused for saved_at
    // although its value is whole.
    const Case cases[] = {
        {R"({"entries":[{"path":"a"}]})", "missing field `saved_at` at line 1 column 13"},
        {R"({"entries":[],"entries":[]})", "duplicate field `entries` at line 1 column 15"},
        {R"({"entries":[{"path":"a","path":"b","saved_at":1,"width":1,"height":1,"style":"s"}]})", "duplicate field `path`"},
        {R"({"entries":[{"saved_at":1,"width":1,"height":1,"style":"s"}]})", "missing field `path`"},
        {R"({"entries":[{"path":"a","saved_at":1,"width":1,"height":1}]})", "missing field `style`"},
        {R"({"entries":[{"path":"a","saved_at":1,"width":4294967296,"height":1,"style":"s"}]})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"entries":[{"path":"a","saved_at":1.5,"width":1,"height":1,"style":"s"}]})", "invalid type: floating point `1.5`, expected i64"},
        {R"({"entries":[{"path":"a","saved_at":1e3,"width":1,"height":1,"style":"s"}]})", "expected i64"},
        {R"({"entries":[{"path":"a","saved_at":1,"width":-1,"height":1,"style":"s"}]})", "expected u32"},
        {R"({"entries":[{"path":5,"saved_at":1,"width":1,"height":1,"style":"s"}]})", "expected a string"},
        {R"({"entries":[{"path":"a","saved_at":1,"width":1,"height":1,"style":"s","source":3}]})", "expected a string"},
        {R"({"entries":[["a",1,2,3]]})", "invalid length 4, expected struct Entry with 6 elements"},
        {R"({"entries":[["a",1,2,3,"s",null,7]]})", "struct Entry with 6 elements"},
        {R"({"entries":[5]})", "invalid type: integer `5`, expected struct Entry"},
        {R"({"entries":{}})", "expected a sequence"},
        {"5", "expected struct Log"},
        {"\"text\"", "expected struct Log"},
        {"[[], []]", "struct Log with 1 element"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"plain text", "at line 1 column 1"},
        {"", "EOF"},
    };
    for (const Case& c : cases) {
        auto log = parse_history_log(c.json);
        ASSERT_FALSE(log) << c.json;
        EXPECT_NE(log.error().text().find(c.message), std::string::npos) << c.json << " gave " << log.error().text();
        EXPECT_NE(log.error().text().find(" at line "), std::string::npos) << log.error().text();
    }
}

TEST(HistoryWrite, ExactLayout) {
    auto empty = serialize_history_log(Log{});
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "{\n  \"entries\": []\n}");
    Log log;
    // Covers what must be kept in a path: mixed separators stay as they are, a backslash is
    // doubled, a slash is not escaped, and the accented letter is written as UTF-8 rather than as
    // an escape. A missing source is written as null, not left out.
    log.entries.push_back(Entry{fs::path(L"C:\\Pics/q \u00e9.png"), -3, 1, 2, "Pa\"per", std::nullopt});
    log.entries.push_back(Entry{fs::path(L"b"), 10, 3, 4, "Pop", std::string("tab\there")});
    auto text = serialize_history_log(log);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "{\n"
              "  \"entries\": [\n"
              "    {\n"
              "      \"path\": \"C:\\\\Pics/q \xc3\xa9.png\",\n"
              "      \"saved_at\": -3,\n"
              "      \"width\": 1,\n"
              "      \"height\": 2,\n"
              "      \"style\": \"Pa\\\"per\",\n"
              "      \"source\": null\n"
              "    },\n"
              "    {\n"
              "      \"path\": \"b\",\n"
              "      \"saved_at\": 10,\n"
              "      \"width\": 3,\n"
              "      \"height\": 4,\n"
              "      \"style\": \"Pop\",\n"
              "      \"source\": \"tab\\there\"\n"
              "    }\n"
              "  ]\n"
              "}");
    auto back = parse_history_log(*text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, log);
    Log bad;
    // A surrogate without its partner has no UTF-8 form. The writer refuses it, since a
    // replacement character would make the index name another file.
    bad.entries.push_back(Entry{fs::path(std::wstring{L'a', wchar_t(0xD800)}), 0, 1, 1, "s", std::nullopt});
    auto refused = serialize_history_log(bad);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().has_context("serialize history index"));
}

TEST_F(HistoryTest, WriteCreatesFolderAndRefusesInvalidPath) {
    fs::path dir = test::fresh_temp_dir("history-write") / L"deep" / L"er";
    fs::path file = dir / L"history.json";
    ASSERT_TRUE(write_history_index(file, {}));
    EXPECT_EQ(test::read_text(file), "{\n  \"entries\": []\n}");
    auto bad = write_history_index(file, {Entry{fs::path(std::wstring{wchar_t(0xDC00)}), 0, 1, 1, "s", std::nullopt}});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().has_context("serialize history index"));
    EXPECT_EQ(test::read_text(file), "{\n  \"entries\": []\n}");
    EXPECT_FALSE(fs::exists(dir / L"history.json.tmp"));
    // A file where the folder should be.
    fs::path blocked = test::fresh_temp_dir("history-blocked");
    test::write_text(blocked / L"quillcast", "a file");
    auto no_dir = write_history_index(blocked / L"quillcast" / L"history.json", {});
    ASSERT_FALSE(no_dir);
    EXPECT_EQ(no_dir.error().chain.front(), "create history directory " + path_utf8(blocked / L"quillcast"));
}

TEST_F(HistoryTest, ReadForChangeQuarantinesCorruptFile) {
    fs::path dir = test::fresh_temp_dir("history-read");
    fs::path file = dir / L"history.json";
    auto missing = read_history_index(file);
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->entries.empty());

    test::write_text(file, "plain text");
    auto quarantined = read_history_index(file);
    ASSERT_TRUE(quarantined) << quarantined.error().text();
    EXPECT_TRUE(quarantined->entries.empty());
    // The damaged file is moved, not copied, and no empty index takes its place, so the next read
    // finds no file.
    EXPECT_FALSE(fs::exists(file));
    int found = 0;
    for (const auto& de : fs::directory_iterator(dir)) {
        std::wstring name = de.path().filename().native();
        ASSERT_TRUE(name.starts_with(L"history.json.corrupt-")) << path_utf8(de.path());
        // 21 is the length of `history.json.corrupt-`. The assertion before it guarantees a name
        // at least that long, without which substr could throw. The loop takes each item in the
        // folder, so a leftover temporary file fails as well.
        std::wstring digits = name.substr(21);
        EXPECT_FALSE(digits.empty());
        EXPECT_EQ(digits.find_first_not_of(L"0123456789"), std::wstring::npos);
        EXPECT_EQ(test::read_text(de.path()), "plain text");
        ++found;
    }
    EXPECT_EQ(found, 1);
    EXPECT_NE(test::log_text().find("corrupt history index quarantined: expected value at line 1 column 1"), std::string::npos)
        << test::log_text();
}

TEST_F(HistoryTest, ReadForChangeReportsUnreadableFile) {
    fs::path file = test::fresh_temp_dir("history-locked") / L"history.json";
    test::write_text(file, "{}");
    // Held open with no sharing: every other open fails with a sharing violation.
    UniqueFile hold(CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(hold);
    auto r = read_history_index(file);
    // A file that cannot be opened may be perfectly good, so it is reported and left in place, not
    // quarantined like a corrupt one. The chain has two parts: what was being done, and what
    // Windows said.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain.front(), "read history index " + path_utf8(file));
    EXPECT_EQ(r.error().chain.size(), 2u) << r.error().text();
    EXPECT_EQ(r.error().code, DWORD(ERROR_SHARING_VIOLATION));
    EXPECT_TRUE(fs::exists(file));
}

TEST_F(HistoryTest, AppendCreatesFileDropsMissingAndKeepsNewest150) {
    fs::path dir = test::fresh_temp_dir("history-append");
    auto hp = history_file_path();
    ASSERT_TRUE(hp);
    EXPECT_FALSE(fs::exists(*hp));
    fs::path first = make_file(dir, L"first.png");
    EXPECT_TRUE(append_history_entry(entry_for(first, 1)));
    auto log = read_history_index(*hp);
    ASSERT_TRUE(log);
    ASSERT_EQ(log->entries.size(), 1u);
    EXPECT_EQ(log->entries[0], entry_for(first, 1));

    // An entry whose file was deleted and one whose path now names a folder go away.
    fs::path gone = make_file(dir, L"gone.png");
    EXPECT_TRUE(append_history_entry(entry_for(gone, 2)));
    fs::remove(gone);
    fs::create_directories(dir / L"folder.png");
    std::vector<Entry> with_folder = read_history_index(*hp)->entries;
    // Put in with write_history_index, so the index now lists a deleted file and a folder beside
    // the first picture. The next append has to drop both and keep first and third.
    with_folder.push_back(entry_for(dir / L"folder.png", 3));
    ASSERT_TRUE(write_history_index(*hp, with_folder));
    fs::path third = make_file(dir, L"third.png");
    EXPECT_TRUE(append_history_entry(entry_for(third, 4)));
    log = read_history_index(*hp);
    ASSERT_EQ(log->entries.size(), 2u);
    EXPECT_EQ(log->entries[0].path, first);
    EXPECT_EQ(log->entries[1].path, third);

    // 150 present: the next append drops the oldest.
    std::vector<Entry> full;
    // The files are really created, since an append would otherwise drop the entries as missing
    // and never reach the limit.
    for (int i = 0; i < 150; ++i) full.push_back(entry_for(make_file(dir, L"f" + std::to_wstring(i) + L".png"), i));
    ASSERT_TRUE(write_history_index(*hp, full));
    fs::path newest = make_file(dir, L"newest.png");
    EXPECT_TRUE(append_history_entry(entry_for(newest, 999)));
    log = read_history_index(*hp);
    ASSERT_EQ(log->entries.size(), HISTORY_LIMIT);
    EXPECT_EQ(log->entries.front().path, full[1].path);
    EXPECT_EQ(log->entries.back().path, newest);
}

TEST_F(HistoryTest, AppendQuarantinesCorruptIndexAndViewLeavesItAlone) {
    fs::path dir = test::fresh_temp_dir("history-corrupt");
    auto hp = history_file_path();
    test::write_text(*hp, "not json at all");
    // The view only reads: a corrupt index gives an empty list and stays where it is. Moving it
    // aside is left to the append below.
    EXPECT_TRUE(load_history_view().empty());
    EXPECT_EQ(test::read_text(*hp), "not json at all");
    fs::path f = make_file(dir, L"a.png");
    EXPECT_TRUE(append_history_entry(entry_for(f)));
    auto log = read_history_index(*hp);
    ASSERT_TRUE(log);
    ASSERT_EQ(log->entries.size(), 1u);
    EXPECT_EQ(log->entries[0].path, f);
    EXPECT_NE(test::log_text().find("corrupt history index quarantined: "), std::string::npos);
    // The capture's message and the History window each learn, once, where the old index lies.
    const auto aside = take_history_index_moved_aside();
    ASSERT_TRUE(aside);
    EXPECT_TRUE(path_utf8(aside->path.filename()).starts_with("history.json.corrupt-")) << path_utf8(aside->path);
    EXPECT_EQ(test::read_text(aside->path), "not json at all");
    // The text holds nothing that looks like an entry, so there is nothing to count as lost
    // either.
    EXPECT_EQ(aside->kept, 0u);
    EXPECT_EQ(aside->lost, 0u);
    // Taking the notice clears it, but the window has a notice of its own:
    // load_history_window_view still reports the move once afterwards, and its second call does
    // not.
    EXPECT_FALSE(take_history_index_moved_aside());
    const HistoryView view = load_history_window_view();
    EXPECT_EQ(view.moved_aside_by_save, aside);
    EXPECT_EQ(view.entries.size(), 1u);
    EXPECT_FALSE(load_history_window_view().moved_aside_by_save);
}

// A damaged index keeps every entry that can still be read: each class of damage loses the
// entries it touches and no other; the file is still moved aside whole, and the new index
// (and what the window lists) holds the rest, in order.
TEST_F(HistoryTest, ADamagedIndexKeepsEveryEntryThatCanBeRead) {
    fs::path dir = test::fresh_temp_dir("history-salvage");
    // Nine entries: 80 % of the file then falls inside one of them.
    constexpr int N = 9;
    std::vector<Entry> nine;
    for (int i = 0; i < N; ++i) nine.push_back(entry_for(make_file(dir, L"c" + std::to_wstring(i) + L".png"), 1700000000 + i));
    // The damage below is made by offsets into this text, so the cases depend on the writer's
    // exact layout: four spaces before an entry's braces, six before its fields.
    const std::string whole = serialize_history_log(Log{nine}).value();
    // Where entry `i` starts in the file, and a byte inside it.
    auto entry_start = [&](int i) {
        // Returns the offset of the first of the four spaces, so the brace is at + 4. The search
        // starts one past the last hit to reach the next entry; for i = 0 it runs once, from
        // offset 1.
        std::size_t at = 0;
        for (int k = 0; k <= i; ++k) at = whole.find("    {", at + 1);
        return at;
    };
    auto changed = [&](std::size_t at, char to) {
        std::string t = whole;
        t[at] = to;
        return t;
    };
    auto without = [&](std::initializer_list<int> lost) {
        std::vector<Entry> kept;
        for (int i = 0; i < N; ++i)
            if (std::find(lost.begin(), lost.end(), i) == lost.end()) kept.push_back(nine[std::size_t(i)]);
        return kept;
    };
    // Cut at 80 %: the entries wholly before the cut stay, the one the cut runs through is lost.
    const std::size_t cut = whole.size() * 8 / 10;
    std::vector<Entry> before_cut;
    std::size_t cut_through = 0;
    for (int i = 0; i < N; ++i) {
        // `end` is one past the closing brace. An entry is kept if that lies at or before the cut;
        // if the cut falls between its braces it counts as lost; entries that start after the cut
        // leave no trace and are not counted.
        const std::size_t brace = entry_start(i) + 4, end = whole.find("    }", brace) + 5;
        if (end <= cut) before_cut.push_back(nine[std::size_t(i)]);
        else if (brace < cut) ++cut_through;
    }
    ASSERT_EQ(cut_through, 1u) << "the cut should run through an entry";
    const std::size_t e3 = entry_start(3);
    const std::string e3_text = whole.substr(e3, entry_start(4) - e3);
    struct Case {
        const char* name;
        // In the case with zeros, 10 bytes before an entry's start is the last letter of the
        // previous entry's source. The zeros therefore begin in the tail of entry 4, cover entry 5
        // and stop in the tail of entry 6: three entries lost from a block the length of two.
        std::string text;
        std::vector<Entry> kept;
        std::size_t lost;
    };
    // The offsets, counted from the start of the found text: + 12 from `saved_at` is the second
    // digit of the number, + 7 from the quoted style is its closing quotation mark, and entry 4's
    // start - 3 is the closing brace of entry 3. A changed `entries` key touches no entry, so all
    // nine are found and none is lost.
    const Case cases[] = {
        {"a flipped byte in a number", changed(whole.find("saved_at", e3) + 12, 'x'), without({3}), 1},
        {"a flipped byte in a key's quotation mark", changed(whole.find("\"style\"", e3), '\''), without({3}), 1},
        {"a flipped byte in a string's end", changed(whole.find("\"Aurora\"", e3) + 7, '#'), without({3}), 1},
        {"a flipped byte in an entry's closing brace", changed(entry_start(4) - 3, ']'), without({3}), 1},
        {"a flipped byte in an entry's opening brace", changed(e3 + 4, '['), without({3}), 1},
        {"a flipped byte in the entries key", changed(whole.find("entries") + 2, 'X'), nine, 0},
        {"a flipped byte in the path key", changed(whole.find("\"path\"", e3) + 2, 'Q'), without({3}), 1},
        {"cut at 80 %", whole.substr(0, cut), before_cut, cut_through},
        {"a repeated key in one entry",
         whole.substr(0, e3) + std::regex_replace(e3_text, std::regex("\"width\": 640,"), "\"width\": 640,\n      \"width\": 640,") +
             whole.substr(entry_start(4)),
         without({3}), 1},
        {"a page of zeros over two entries",
         whole.substr(0, entry_start(5) - 10) + std::string(entry_start(7) - entry_start(5), '\0') + whole.substr(entry_start(7) - 10),
         without({4, 5, 6}), 3},
        {"plain text", "not an index at all", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Refused by the reader, or read as holding nothing (a changed `entries` key).
        const auto parsed = parse_history_log(c.text);
        ASSERT_TRUE(!parsed || parsed->entries.empty());
        const HistorySalvage salvage = salvage_history_entries(c.text);
        EXPECT_EQ(salvage.kept, c.kept);
        EXPECT_EQ(salvage.lost, c.lost);

        // Read for a change: moved aside whole, the readable entries are the new index.
        auto hp = history_file_path();
        test::write_text(*hp, c.text);
        // One call does it all: it finds the damage, moves the file aside, writes the readable
        // entries as the new index and returns them.
        auto log = read_history_index(*hp);
        ASSERT_TRUE(log) << log.error().text();
        EXPECT_EQ(log->entries, c.kept);
        const auto aside = take_history_index_moved_aside();
        ASSERT_TRUE(aside);
        EXPECT_EQ(test::read_text(aside->path), c.text);
        EXPECT_EQ(aside->kept, c.kept.size());
        EXPECT_EQ(aside->lost, c.lost);
        // With nothing to keep no new index is written, so there is no file to read back.
        if (!c.kept.empty()) {
            auto again = parse_history_log(test::read_text(*hp));
            ASSERT_TRUE(again);
            EXPECT_EQ(again->entries, c.kept);
        }
        EXPECT_NE(test::log_text().find(qc::fill("history: {} entries kept from the damaged index {}, {} lost", c.kept.size(),
                                             path_utf8(aside->path), c.lost)),
                  std::string::npos)
            << test::log_text();
        fs::remove(aside->path);
        fs::remove(*hp);
        // The take above cleared one of the two notices; the window's own is still waiting and
        // would carry over into the next case.
        forget_history_index_moved_aside_for_testing();
    }
}

// What an editor that crashed while saving leaves: the document, then NULs (after a byte
// order mark, too). The file ends at the NULs, and nothing is moved aside.
TEST_F(HistoryTest, NulsAfterTheIndexEndIt) {
    fs::path dir = test::fresh_temp_dir("history-nuls");
    auto hp = history_file_path();
    fs::path old = make_file(dir, L"old.png");
    const std::string doc = serialize_history_log(Log{{entry_for(old, 1)}}).value();
    // Both texts start from one entry and must end at two. The append reads past the NULs and
    // writes the file anew, and the second round replaces that result with its own text.
    for (const std::string& text : {doc + std::string(16, '\0'), "\xEF\xBB\xBF" + doc + std::string(16, '\0')}) {
        test::write_text(*hp, text);
        ASSERT_EQ(load_history_view().size(), 1u);
        fs::path f = make_file(dir, L"new.png");
        EXPECT_TRUE(append_history_entry(entry_for(f)));
        auto log = read_history_index(*hp);
        ASSERT_TRUE(log) << log.error().text();
        EXPECT_EQ(log->entries.size(), 2u);
        EXPECT_FALSE(take_history_index_moved_aside());
    }
    // NULs inside the document are still damage.
    EXPECT_FALSE(parse_history_log(std::string("{\"entries\":[]\0}", 15)));
    for (const auto& de : fs::directory_iterator(hp->parent_path()))
        EXPECT_FALSE(de.path().filename().native().starts_with(L"history.json.corrupt-")) << path_utf8(de.path());
}

TEST_F(HistoryTest, ByteOrderMarkIsSkippedAndNotWrittenBack) {
    fs::path dir = test::fresh_temp_dir("history-bom");
    auto hp = history_file_path();
    fs::path old = make_file(dir, L"old.png");
    test::write_text(*hp, "\xEF\xBB\xBF" + serialize_history_log(Log{{entry_for(old, 1)}}).value());
    ASSERT_EQ(load_history_view().size(), 1u);
    EXPECT_FALSE(load_history_window_view().unreadable);
    fs::path f = make_file(dir, L"new.png");
    EXPECT_TRUE(append_history_entry(entry_for(f)));
    std::string text = test::read_text(*hp);
    EXPECT_TRUE(text.starts_with("{"));
    auto log = read_history_index(*hp);
    ASSERT_TRUE(log) << log.error().text();
    ASSERT_EQ(log->entries.size(), 2u);
    EXPECT_EQ(log->entries[0].path, old);
    EXPECT_EQ(log->entries[1].path, f);
    for (const auto& de : fs::directory_iterator(hp->parent_path()))
        EXPECT_FALSE(de.path().filename().native().starts_with(L"history.json.corrupt-")) << path_utf8(de.path());
}

TEST_F(HistoryTest, AnIndexThatIsAFolderIsNamedByTheWindowAndBySaves) {
    fs::path dir = test::fresh_temp_dir("history-folder");
    auto hp = history_file_path();
    ASSERT_TRUE(hp);
    // A folder at the index path, with something in it so that it cannot be removed or replaced as
    // an empty one.
    fs::create_directories(*hp / L"inside");
    const std::string why = "read history index " + path_utf8(*hp) + ": it is a folder, not a file";

    const HistoryView view = load_history_window_view();
    EXPECT_TRUE(view.unreadable);
    // Unreadable does not mean moved here: kept_as names the index path itself, and `error`
    // carries the full text where `cause` has just the innermost reason.
    EXPECT_TRUE(view.not_read);
    EXPECT_FALSE(view.moved_aside);
    EXPECT_EQ(view.kept_as, *hp);
    EXPECT_EQ(view.error, why);
    EXPECT_EQ(view.cause, "it is a folder, not a file");

    auto added = append_history_entry(entry_for(make_file(dir, L"a.png")));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().text(), why);
    EXPECT_NE(test::log_text().find("capture not indexed, history unreadable this save: " + why), std::string::npos)
        << test::log_text();
    // Nothing of the user's is moved or replaced.
    EXPECT_TRUE(fs::is_directory(*hp / L"inside"));
    EXPECT_FALSE(fs::exists(state_temp_path(*hp)));
}

TEST_F(HistoryTest, AFullDiskAtTheSaveLeavesTheIndexAndNoTemporaryFile) {
    fs::path dir = test::fresh_temp_dir("history-full");
    auto hp = history_file_path();
    fs::path first = make_file(dir, L"first.png");
    ASSERT_TRUE(append_history_entry(entry_for(first, 1)));
    const std::string before = test::read_text(*hp);

    set_state_disk_space_for_testing(40);  // the new index is cut short after 40 bytes
    auto added = append_history_entry(entry_for(make_file(dir, L"second.png"), 2));
    // Lifted before the first assertion, which could otherwise leave the limit in force for later
    // tests.
    set_state_disk_space_for_testing(std::nullopt);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().chain.front(), "write history index " + path_utf8(*hp));
    EXPECT_EQ(added.error().source, ErrorSource::Win32);
    EXPECT_EQ(added.error().code, DWORD(ERROR_DISK_FULL));
    // Compared with a text made by win32_error instead of a literal, because the system's message
    // differs with the language of Windows.
    EXPECT_EQ(added.error().innermost(), win32_error(ERROR_DISK_FULL, "").innermost());
    EXPECT_NE(test::log_text().find("capture not indexed, history write failed: write history index " + path_utf8(*hp)),
              std::string::npos);
    // The index stands as it was, and the cut-short temporary file is gone at once.
    EXPECT_EQ(test::read_text(*hp), before);
    EXPECT_FALSE(fs::exists(state_temp_path(*hp)));

    // The next save with room goes through.
    ASSERT_TRUE(append_history_entry(entry_for(make_file(dir, L"third.png"), 3)));
    EXPECT_EQ(read_history_index(*hp)->entries.size(), 2u);
}

TEST_F(HistoryTest, ViewIsNewestFirstExistingOnly) {
    fs::path dir = test::fresh_temp_dir("history-view");
    std::vector<Entry> entries;
    for (int i = 0; i < 160; ++i) entries.push_back(entry_for(make_file(dir, L"v" + std::to_wstring(i) + L".png"), i));
    // Goes in just before the last entry, with the newest time of all. The list then has 161
    // entries; the view must skip this one without spending a place on it. 150 places from 159
    // downwards end at 10, and would end at 11 if the missing one used a place.
    entries.insert(entries.begin() + 159, entry_for(dir / L"missing.png", 500));
    ASSERT_TRUE(write_history_index(*history_file_path(), entries));
    auto view = load_history_view();
    ASSERT_EQ(view.size(), HISTORY_LIMIT);
    EXPECT_EQ(view.front().saved_at, 159);
    EXPECT_EQ(view.back().saved_at, 10);
}

// Runs in a process of its own, with the folder for its files as the first argument. The exit code
// tells what failed: 2 for writing the picture, 3 for the append. Two children with 50 entries
// each stay below the limit of 150, so no entry is dropped for age.
QC_TEST_CHILD(append_many) {
    fs::path dir = path_from_utf8(args.at(0));
    for (int i = 0; i < 50; ++i) {
        fs::path f = dir / (L"c" + std::to_wstring(i) + L".png");
        if (!write_file(f, "x")) return 2;
        if (!append_history_entry(Entry{f, i, 1, 1, "None", std::nullopt})) return 3;
    }
    return 0;
}

TEST_F(HistoryTest, TwoProcessesAppendingLoseNothing) {
    fs::path a = test::fresh_temp_dir("history-proc-a"), b = test::fresh_temp_dir("history-proc-b");
    // Both children are started before either is waited for, so their appends can overlap. They
    // use the same file names, c0.png to c49.png, in separate folders. An append is read, change
    // and write; if two were interleaved, the later write would lose the other's entry and the
    // count would fall below 100.
    UniqueHandle pa = test::start_child("append_many", {path_utf8(a)});
    UniqueHandle pb = test::start_child("append_many", {path_utf8(b)});
    EXPECT_EQ(test::wait_process(pa.get()), 0);
    EXPECT_EQ(test::wait_process(pb.get()), 0);
    auto log = read_history_index(*history_file_path());
    ASSERT_TRUE(log) << log.error().text();
    EXPECT_EQ(log->entries.size(), 100u);
}

TEST(HistoryEntries, RemoveUsesComponentEquality) {
    std::vector<Entry> entries = {entry_for(L"C:\\p\\a.png", 1), entry_for(L"C:/p//./a.png", 2), entry_for(L"C:\\p\\b.png", 3),
                                  entry_for(L"C:\\P\\a.png", 4)};
    // Separators, doubled separators and a `.` component do not matter, so the entries saved at 1
    // and 2 both go.
    remove_history_entries_for_path(entries, L"C:\\p\\a.png");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].saved_at, 3);
    EXPECT_EQ(entries[1].saved_at, 4);  // components compare exactly, case included
    EXPECT_TRUE(history_paths_equal(L"C:\\a\\b", L"C:/a/b/"));
    EXPECT_FALSE(history_paths_equal(L"C:\\a\\b", L"C:\\a\\c"));
    // The first path starts at the drive's root, the second at the current folder of that drive.
    EXPECT_FALSE(history_paths_equal(L"C:\\a", L"C:a"));
}

TEST(HistoryEntries, ExistenceTest) {
    fs::path dir = test::fresh_temp_dir("history-exists");
    EXPECT_TRUE(history_entry_exists(make_file(dir, L"f.png")));
    EXPECT_FALSE(history_entry_exists(dir));
    EXPECT_FALSE(history_entry_exists(dir / L"nope.png"));
}

TEST(HistoryTitle, Sanitize) {
    struct Case { std::optional<std::string> in, out; };
    std::string long_title(300, 'a');
    // A tab and line breaks become blanks, while direction marks vanish without one. Trimming
    // comes before the cut to 200: three blanks and 300 letters give 200 letters, and 199 letters,
    // a blank and `c` end in the blank. The split literal in the U+061C case keeps `b` out of the
    // hex escape before it, since b is a hex digit.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {" \t\x01\xe2\x80\x8b\xef\xbb\xbf \x7f", std::nullopt},
        {"a\tb", "a b"},
        {"x\xe2\x80\xaey", "xy"},                    // U+202E right-to-left override
        {"\xe2\x81\xa6q\xe2\x81\xa9", "q"},          // U+2066 .. U+2069 isolates
        {"a\xd8\x9c" "b", "ab"},                   // U+061C Arabic letter mark
        {"  Editor \xe2\x80\x94 page  ", "Editor \xe2\x80\x94 page"},
        {"l1\xe2\x80\xa8l2\xc2\x85", "l1 l2"},       // U+2028 and U+0085 become blanks, then trimmed
        {"\xc2\xa0\xe3\x80\x80x\xe3\x80\x80", "x"},  // Unicode white space trimmed
        {"\xf0\x9f\x98\x80 ok", "\xf0\x9f\x98\x80 ok"},
        {"   " + long_title, std::string(200, 'a')},
        {std::string(199, 'b') + " c", std::string(199, 'b') + " "},  // not trimmed again after the cut
    };
    for (const Case& c : cases) EXPECT_EQ(sanitize_source_title(c.in), c.out) << (c.in ? *c.in : "<none>");
}

TEST(HistoryPaths, LocationAndRequirement) {
    auto p = history_file_path();
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, test::roaming_dir() / L"history.json");
    auto none = require_app_data_dir(std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "Windows has no application data directory");
    EXPECT_EQ(*require_app_data_dir(*p), *p);
}
