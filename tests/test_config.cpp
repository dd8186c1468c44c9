// config.json: exact format, reading rules, cache, quarantine, transactions across processes.
#include "config.h"

#include "diag.h"
#include "state.h"
#include "support.h"
#include "text.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <knownfolders.h>

using namespace qc;
using namespace qc::test;

namespace {

// One row per key of config.json, in file order: the default as the file writes it, and another
// value that the key must read back.
struct KeyRow {
    std::string_view key;
    std::string_view default_json;
    std::string_view other_json;
};
// The values are JSON source text, not C++ values: the row for save_dir holds "C:\\Shots" with the
// backslash doubled, which reads as C:\Shots. The second value of a row must differ from the
// default, because a test below asserts that reading it changes the config. Row order also
// matters: it fixes the expected file text and the positions in the array form.
constexpr KeyRow KEY_ROWS[] = {
    {"save_dir", "null", "\"C:\\\\Shots\""},
    {"last_style", "0", "4"},
    {"export_scale", "1", "2"},
    {"output_max_edge", "0", "1920"},
    {"onboarded", "false", "true"},
    {"capture_prtscn", "true", "false"},
    {"record_gif", "false", "true"},
    {"record_audio", "\"off\"", "\"mic\""},
    {"record_fps", "30", "60"},
    {"video_dir", "null", "\"D:\\\\Clips\""},
    {"auto_update", "true", "false"},
    {"telemetry", "null", "false"},
    {"telemetry_id", "null", "\"abc\""},
    {"keep_editor_open", "true", "false"},
    {"capture_hotkey", "\"Ctrl+Alt+S\"", "\"Ctrl+Shift+F2\""},
    {"capture_delay_secs", "5", "10"},
};

// Builds the expected text from KEY_ROWS rather than from the serializer, so the two can disagree.
// The last row gets no comma, and nothing follows the closing brace, not even a newline.
std::string defaults_text() {
    std::string text = "{\n";
    for (std::size_t i = 0; i < std::size(KEY_ROWS); ++i)
        text += fill("  \"{}\": {}{}\n", KEY_ROWS[i].key, KEY_ROWS[i].default_json,
                     i + 1 < std::size(KEY_ROWS) ? "," : "");
    return text + "}";
}

// Dereferences the result directly, so these tests need the config path to resolve.
fs::path config_path() { return *config_file_path(); }

// The error_code overload yields an empty range if the folder cannot be opened, so a missing
// folder counts as no quarantined files.
std::vector<fs::path> quarantined_files() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(roaming_dir(), ec))
        if (e.path().filename().wstring().starts_with(L"config.json.corrupt-")) out.push_back(e.path());
    return out;
}

// Gives each test an empty data folder and an empty config cache. Both resets are needed: a
// corrupt file is answered from the cache when there is one, so a copy left by an earlier test
// would change the result. Repeating them in TearDown keeps state away from tests that do not use
// this fixture.
class ConfigStore : public testing::Test {
protected:
    void SetUp() override {
        reset_app_data();
        clear_config_cache_for_testing();
    }
    void TearDown() override {
        reset_app_data();
        clear_config_cache_for_testing();
    }
};

}  // namespace

TEST_F(ConfigStore, DefaultsSerializeToExactBytes) {
    EXPECT_EQ(serialize_config(default_config()), defaults_text());
    // A change that does nothing still has to create the file, with the defaults written out.
    ASSERT_TRUE(update_config([](Config&) {}));
    EXPECT_EQ(read_text(config_path()), defaults_text());
}

TEST(ConfigKeys, EveryKeyHasItsTestRowInFileOrder) {
    const std::vector<std::string_view> keys = config_keys();
    // Must be an ASSERT: with unequal counts the loop below could index past the end of KEY_ROWS.
    ASSERT_EQ(keys.size(), std::size(KEY_ROWS));
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i], KEY_ROWS[i].key) << "row " << i;
}

// Each key alone changes its setting, is written back under its own name, and reads back the same:
// a key that is written but never read (or read into another member) fails here.
TEST(ConfigKeys, EachKeyReadsWritesAndReadsBackItsOwnValue) {
    for (const KeyRow& row : KEY_ROWS) {
        SCOPED_TRACE(std::string(row.key));
        // Of the braces here, just the adjacent pairs {} are placeholders; the outer ones are
        // JSON. The row for record_fps gives {"record_fps": 60}.
        auto c = parse_config(fill("{\"{}\": {}}", row.key, row.other_json));
        ASSERT_TRUE(c) << c.error().text();
        // Unknown keys parse without error, so success alone would not show that the key was
        // recognised. The record must also differ from the defaults.
        EXPECT_NE(*c, default_config());
        const std::string text = serialize_config(*c);
        // The pattern stops before the comma because the last key in the file has none.
        EXPECT_NE(text.find(fill("  \"{}\": {}", row.key, row.other_json)), std::string::npos) << text;
        auto back = parse_config(text);
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(*back, *c);
        // Only this key differs from the defaults in what is written.
        for (const KeyRow& other : KEY_ROWS) {
            if (other.key != row.key) {
                EXPECT_NE(text.find(fill("  \"{}\": {}", other.key, other.default_json)), std::string::npos)
                    << other.key;
            }
        }
    }
}

// A key the program does not know reads as no setting, whatever its type and however many keys there are.
TEST(ConfigKeys, AnUnknownKeyOfAnyTypeReadsAsNoSetting) {
    // Covers each JSON kind: boolean, number, string, null, array and object. A skipper that
    // handled scalars alone would fail on the last two.
    for (const char* value : {"true", "7", "\"text\"", "null", "[1]", "{\"a\": 1}"}) {
        auto c = parse_config(fill("{\"not_a_setting\": {}}", value));
        ASSERT_TRUE(c) << value << ": " << c.error().text();
        EXPECT_EQ(*c, default_config()) << value;
    }
}

TEST_F(ConfigStore, ChangedRecordSerializesExactly) {
    Config c = default_config();
    c.save_dir = "C:\\Users\\\xc3\xa9mile\\Shots";
    // This is 2 to the power of 32, one more than 32 bits can hold, so a narrowing anywhere on the
    // way out or back would turn it into 0.
    c.last_style = 4294967296ull;
    c.telemetry = true;
    c.telemetry_id = "id\"quote";
    c.record_audio = "mic";
    std::string text = serialize_config(c);
    EXPECT_NE(text.find("  \"save_dir\": \"C:\\\\Users\\\\\xc3\xa9mile\\\\Shots\",\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  \"last_style\": 4294967296,\n"), std::string::npos);
    EXPECT_NE(text.find("  \"telemetry\": true,\n"), std::string::npos);
    EXPECT_NE(text.find("  \"telemetry_id\": \"id\\\"quote\",\n"), std::string::npos);
    auto back = parse_config(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, c);
}

TEST(ConfigParse, MissingKeysTakeDefaultsAndUnknownKeysAreSkipped) {
    EXPECT_EQ(parse_config("{}").value(), default_config());
    // Spaces, tabs, CR and LF are accepted before, inside and after the object.
    EXPECT_EQ(parse_config(" \r\n\t{ } \n").value(), default_config());
    auto c = parse_config("{\"theme\": [1, {\"x\": null}], \"record_fps\": 60, \"telemetry\": null}");
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->record_fps, 60u);
    EXPECT_FALSE(c->telemetry.has_value());
    // An empty string stays a present value, distinct from null. The folder lookup is what treats
    // it as unset, not the parser.
    EXPECT_EQ(parse_config("{\"save_dir\": \"\"}").value().save_dir, std::optional<std::string>(""));
}

// A configured folder counts only if it is fully qualified. On Windows "\shots" still depends on
// the current drive and "C:shots" on that drive's current folder, so both fall back to the known
// folder, like null, empty and plain relative text. Drive paths with either slash and UNC shares
// are used as given.
TEST(ConfigFolders, OnlyAbsoluteFoldersAreUsed) {
    const fs::path pictures = *known_folder_path(FOLDERID_Pictures) / L"Quillcast";
    const fs::path videos = *known_folder_path(FOLDERID_Videos) / L"Quillcast";
    struct Case {
        std::optional<std::string> configured;
        bool used;
    } cases[] = {
        {std::nullopt, false},     {"", false},          {"shots", false},         {"shots\\today", false},
        {"\\shots", false},        {"C:shots", false},   {"C:\\Shots", true},      {"D:/Shots/2026", true},
        {"\\\\server\\share\\shots", true},
    };
    for (const auto& c : cases) {
        Config cfg;
        cfg.save_dir = c.configured;
        cfg.video_dir = c.configured;
        const fs::path want_captures = c.used ? path_from_utf8(*c.configured) : pictures;
        const fs::path want_videos = c.used ? path_from_utf8(*c.configured) : videos;
        EXPECT_EQ(captures_dir(cfg), want_captures) << c.configured.value_or("(null)");
        EXPECT_EQ(videos_dir(cfg), want_videos) << c.configured.value_or("(null)");
    }
}

TEST(ConfigParse, UnknownKeysAreSkippedWhateverTheyHold) {
    // Nesting of 5000 levels must pass, so a skipper with a small depth limit would fail here.
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    const std::string accepted[] = {
        "{\"theme\": {\"a\": 1, \"a\": 2}, \"record_fps\": 60}",
        "{\"theme\": 1, \"record_fps\": 60, \"theme\": \"again\"}",
        "{\"theme\": " + deep + ", \"record_fps\": 60}",
    };
    for (const auto& text : accepted) {
        auto c = parse_config(text);
        ASSERT_TRUE(c) << text.substr(0, 80) << ": " << c.error().text();
        EXPECT_EQ(c->record_fps, 60u);
    }
    // Skipped values still have to be JSON.
    EXPECT_EQ(parse_config("{\"theme\": [1,], \"record_fps\": 60}").error().text(), "expected value at line 1 column 14");
}

// An array assigns by position: null goes to save_dir, 3 to last_style, 2 to export_scale. A short
// array is allowed, and the remaining settings keep their defaults, as the delay of 5 shows.
TEST(ConfigParse, ArrayFormTakesValuesInOrder) {
    auto c = parse_config("[null, 3, 2]");
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->last_style, 3u);
    EXPECT_EQ(c->export_scale, 2u);
    EXPECT_EQ(c->capture_delay_secs, 5u);
    // Every value in order is accepted; one more than the record holds is not.
    std::string all = "[";
    for (const KeyRow& row : KEY_ROWS) all += std::string(row.default_json) + ",";
    // The loop leaves a trailing comma, which is cut here to close a full array. The next check
    // keeps that comma and appends one extra value, the 17th for 16 rows.
    EXPECT_EQ(parse_config(all.substr(0, all.size() - 1) + "]").value(), default_config());
    auto too_long = parse_config(all + "1]");
    ASSERT_FALSE(too_long);
    EXPECT_NE(too_long.error().text().find(fill("expected struct Config with {} elements", std::size(KEY_ROWS))),
              std::string::npos)
        << too_long.error().text();
}

// The error is compared as a whole, so its wording and position are both part of the contract.
struct BadConfig {
    const char* text;
    const char* error;
};

class ConfigRejects : public testing::TestWithParam<BadConfig> {};

TEST_P(ConfigRejects, AsJsonErrors) {
    auto r = parse_config(GetParam().text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().category, ErrorCategory::Json);
    EXPECT_EQ(r.error().text(), GetParam().error);
}

// Columns count from 1 and point at the start of the offending token. In {"record_fps": 30.0} the
// key takes columns 2 to 13, the colon 14 and the space 15, so the value is reported at 16. A
// duplicate is reported at the opening quote of the second key, column 20. 4294967296 is one above
// the largest u32. A skipped byte-order mark does not count as a column.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigRejects,
    testing::Values(
        BadConfig{"{\"record_fps\": 30, \"record_fps\": 60}", "duplicate field `record_fps` at line 1 column 20"},
        BadConfig{"{\"record_fps\": 30.0}", "invalid type: floating point `30.0`, expected u32 at line 1 column 16"},
        BadConfig{"{\"record_fps\": -1}", "invalid value: integer `-1`, expected u32 at line 1 column 16"},
        BadConfig{"{\"record_fps\": 4294967296}", "invalid value: integer `4294967296`, expected u32 at line 1 column 16"},
        BadConfig{"{\"onboarded\": 1}", "invalid type: integer `1`, expected a boolean at line 1 column 15"},
        BadConfig{"{\"capture_hotkey\": null}", "invalid type: null, expected a string at line 1 column 20"},
        BadConfig{"null", "invalid type: null, expected struct Config at line 1 column 1"},
        BadConfig{"", "EOF while parsing a value at line 1 column 1"},
        // One byte-order mark is skipped (some Windows editors write it); a second is no JSON.
        BadConfig{"\xEF\xBB\xBF\xEF\xBB\xBF{}", "expected value at line 1 column 1"}));

TEST(ConfigParse, LastStyleTakesSixtyFourBits) {
    EXPECT_EQ(parse_config("{\"last_style\": 4294967296}").value().last_style, 4294967296ull);
}

struct HotkeyCase {
    const char* text;
    std::optional<Shortcut> expected;
};

// No value means the hotkey is off, which differs from text that cannot be used: that gives
// Ctrl+Alt+S. The word none matches in any case and with blanks around it, but only as the whole
// text, so "nonex" falls back.
TEST(ConfigHotkey, NoneDisablesAndUnusableTextFallsBack) {
    const Shortcut ctrl_alt_s{MOD_CONTROL | MOD_ALT, 'S'};
    const HotkeyCase cases[] = {
        {"none", std::nullopt},   {"None", std::nullopt},         {"NONE", std::nullopt},
        {"  none \t", std::nullopt}, {"", ctrl_alt_s},            {"Ctrl+Nope", ctrl_alt_s},
        {"nonex", ctrl_alt_s},    {"Ctrl+Shift+F12", Shortcut{MOD_CONTROL | MOD_SHIFT, VK_F12}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_capture_hotkey_setting(c.text), c.expected) << c.text;
}

TEST_F(ConfigStore, MissingFileGivesDefaultsWithoutCreatingIt) {
    EXPECT_EQ(load_config(), default_config());
    // A missing file is no error even for the strict loader; an empty file is, as a later test
    // shows.
    EXPECT_EQ(load_config_strict().value(), default_config());
    EXPECT_FALSE(is_file(config_path()));
}

TEST_F(ConfigStore, HotkeyOnlyFileKeepsOtherDefaults) {
    write_text(config_path(), "{\"capture_hotkey\": \"none\"}");
    Config c = load_config();
    EXPECT_EQ(c.capture_hotkey, "none");
    EXPECT_FALSE(parse_capture_hotkey_setting(c.capture_hotkey));
    // Putting the one changed field back lets a single comparison cover all the others.
    c.capture_hotkey = default_config().capture_hotkey;
    EXPECT_EQ(c, default_config());
}

TEST_F(ConfigStore, ByteOrderMarkIsSkippedAndNotWrittenBack) {
    write_text(config_path(), "\xEF\xBB\xBF{\n  \"record_fps\": 60,\n  \"capture_hotkey\": \"Ctrl+Shift+F2\"\n}");
    Config c = load_config();
    EXPECT_EQ(c.record_fps, 60u);
    EXPECT_EQ(c.capture_hotkey, "Ctrl+Shift+F2");
    auto u = update_config([](Config& c) { c.record_gif = true; });
    ASSERT_TRUE(u) << u.error().text();
    std::string text = read_text(config_path());
    // The first byte must be the brace, which shows that the rewrite left the mark out.
    EXPECT_TRUE(text.starts_with("{"));
    EXPECT_NE(text.find("\"record_fps\": 60"), std::string::npos);
    EXPECT_NE(text.find("\"record_gif\": true"), std::string::npos);
    EXPECT_TRUE(quarantined_files().empty());
}

TEST_F(ConfigStore, AFullDiskLeavesTheFileAndNoTemporaryFile) {
    ASSERT_TRUE(update_config([](Config& c) { c.record_fps = 60; }));
    const std::string before = read_text(config_path());
    // Set after the first write, so there is an existing file to preserve. The override is lifted
    // before the assertions, because a failed ASSERT leaves the test at once and would carry the
    // full disk into later tests.
    set_state_disk_space_for_testing(0);
    auto u = update_config([](Config& c) { c.record_gif = true; });
    set_state_disk_space_for_testing(std::nullopt);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().code, DWORD(ERROR_DISK_FULL));
    EXPECT_EQ(read_text(config_path()), before);
    // The path comes from the state code itself, so the check follows the name that code uses for
    // its temporary file.
    EXPECT_FALSE(is_file(state_temp_path(config_path())));
}

// An update reads the file into a Config, applies the change and writes that record back. An
// unknown key has no member to live in, so it is lost, while known keys such as record_gif carry
// over.
TEST_F(ConfigStore, UnknownKeyIsDroppedByNextWrite) {
    write_text(config_path(), "{\"theme\": [\"dark\"], \"record_gif\": true}");
    auto c = update_config([](Config& c) { c.capture_delay_secs = 10; });
    ASSERT_TRUE(c) << c.error().text();
    std::string text = read_text(config_path());
    EXPECT_EQ(text.find("theme"), std::string::npos);
    EXPECT_NE(text.find("\"record_gif\": true"), std::string::npos);
    EXPECT_NE(text.find("\"capture_delay_secs\": 10"), std::string::npos);
}

TEST_F(ConfigStore, UnknownKeyWithRepeatsInsideIsNoCorruption) {
    ASSERT_TRUE(update_config([](Config& c) { c.record_fps = 60; }));
    write_text(config_path(), "{\"future\": {\"x\": 1, \"x\": 2}, \"record_gif\": true}");
    // The update above filled the cache with record_gif false. Had this file been judged corrupt,
    // the cached copy would have been returned and this would fail.
    EXPECT_TRUE(load_config().record_gif);
    auto c = update_config([](Config& c) { c.capture_delay_secs = 3; });
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_TRUE(c->record_gif);
    EXPECT_TRUE(quarantined_files().empty());
}

// With nothing to fall back on, loading yields the failsafe record, not the defaults: Print Screen
// capture, the hotkey and automatic updates are off and onboarding counts as done. An update is
// refused, since writing would replace the unreadable file with settings the user never chose.
TEST_F(ConfigStore, CorruptFileWithoutCacheGivesFailsafeAndChangesNothing) {
    write_text(config_path(), "");
    Config c = load_config();
    EXPECT_EQ(c, failsafe_config());
    EXPECT_TRUE(c.onboarded);
    EXPECT_FALSE(c.capture_prtscn);
    EXPECT_FALSE(c.auto_update);
    EXPECT_FALSE(parse_capture_hotkey_setting(c.capture_hotkey));
    EXPECT_FALSE(load_config_strict());
    auto u = update_config([](Config& c) { c.record_gif = true; });
    EXPECT_FALSE(u);
    EXPECT_EQ(read_text(config_path()), "");
    EXPECT_TRUE(quarantined_files().empty());
    std::string log = read_text(*diag_log_path());
    EXPECT_NE(log.find("config could not be loaded: "), std::string::npos);
    EXPECT_NE(log.find("config update failed because existing state could not be loaded: "), std::string::npos);
}

TEST_F(ConfigStore, CorruptFileWithCacheIsQuarantinedAndRestored) {
    ASSERT_TRUE(update_config([](Config& c) { c.record_fps = 60; }));
    write_text(config_path(), "");
    Config c = load_config();
    EXPECT_EQ(c.record_fps, 60u);  // the cached copy
    // Loading alone does not repair the file; the quarantine waits for the next update.
    EXPECT_EQ(read_text(config_path()), "");

    auto u = update_config([](Config& c) { c.record_gif = true; });
    ASSERT_TRUE(u) << u.error().text();
    // The change is applied on top of the cached copy, so the 60 from before the damage survives
    // beside the new record_gif.
    EXPECT_EQ(u->record_fps, 60u);
    EXPECT_TRUE(u->record_gif);
    auto q = quarantined_files();
    ASSERT_EQ(q.size(), 1u);
    // The quarantined file keeps the damaged content as it was, here zero bytes.
    EXPECT_EQ(read_text(q[0]), "");
    std::wstring suffix = q[0].filename().wstring().substr(std::wstring(L"config.json.corrupt-").size());
    EXPECT_FALSE(suffix.empty());
    // The part after the prefix must be decimal digits and nothing else.
    EXPECT_EQ(suffix.find_first_not_of(L"0123456789"), std::wstring::npos);
    EXPECT_EQ(parse_config(read_text(config_path())).value(), *u);
    EXPECT_NE(read_text(*diag_log_path()).find("corrupt config was quarantined; restoring last-known-good settings"),
              std::string::npos);
}

// Each setter is a separate update, so the last two must keep what the earlier ones wrote.
TEST_F(ConfigStore, SettersChangeOneField) {
    ASSERT_TRUE(config_mark_onboarded());
    ASSERT_TRUE(config_set_last_style(3));
    ASSERT_TRUE(config_set_capture_delay(10));
    Config c = load_config();
    EXPECT_TRUE(c.onboarded);
    EXPECT_EQ(c.last_style, 3u);
    EXPECT_EQ(c.capture_delay_secs, 10u);
}

TEST_F(ConfigStore, FoldersDefaultUnderKnownFolders) {
    Config c = default_config();
    EXPECT_EQ(captures_dir(c), *known_folder_path(FOLDERID_Pictures) / L"Quillcast");
    EXPECT_EQ(videos_dir(c), *known_folder_path(FOLDERID_Videos) / L"Quillcast");
    c.save_dir = "D:\\Shots";
    EXPECT_EQ(captures_dir(c), fs::path(L"D:\\Shots"));
}

// Each child flips one key many times; both changes must survive.
QC_TEST_CHILD(set_key_repeatedly) {
    const std::string key = args.at(0);
    for (int i = 0; i < 25; ++i) {
        // An update writes the whole record, not one key. If a process could read before the
        // other's write and save after it, it would put back the other key's old value, so read,
        // change and write must be one step across processes.
        auto r = update_config([&](Config& c) {
            if (key == "fps") c.record_fps = 30 + static_cast<std::uint32_t>(i % 2) * 30;
            else c.capture_delay_secs = static_cast<std::uint32_t>(100 + i);
        });
        if (!r) return 3;
    }
    // Leave a final, known value.
    auto r = update_config([&](Config& c) {
        if (key == "fps") c.record_fps = 60;
        else c.capture_delay_secs = 10;
    });
    return r ? 0 : 4;
}

TEST_F(ConfigStore, TwoProcessesChangingDifferentKeysBothKeepTheirChange) {
    // Both children are started before either is waited for, so their updates can overlap.
    UniqueHandle a = start_child("set_key_repeatedly", {"fps"});
    UniqueHandle b = start_child("set_key_repeatedly", {"delay"});
    EXPECT_EQ(wait_process(a.get()), 0);
    EXPECT_EQ(wait_process(b.get()), 0);
    // The fixture cleared this process's cache and the parent made no update, so these values come
    // from the file the children left.
    Config c = load_config();
    EXPECT_EQ(c.record_fps, 60u);
    EXPECT_EQ(c.capture_delay_secs, 10u);
}
