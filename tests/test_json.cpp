// Strict JSON reading (the pull reader and whole trees) and the pretty layout.
#include "json.h"

#include "config.h"
#include "history.h"

#include "../tools/fixtures/heap_count.h"

#include <gtest/gtest.h>

using namespace qc;

namespace {
using qc::heap::peak_during;
}  // namespace

// The parsed tree is checked value by value and then once more as compact text, which shows the
// order of the members as well as their values.
TEST(Json, TreeKeepsExactIntegersAndOrder) {
    // 18446744073709551615 is the largest unsigned 64-bit integer and -9223372036854775808 the
    // smallest signed one. A double has 53 bits of precision and cannot hold the first exactly, so
    // a parser that went through doubles would fail here.
    auto v = json_parse("{\n  \"a\": 18446744073709551615,\n  \"b\": [-9223372036854775808, 1.5, \"x\", null, true],\n  \"0\": {}\n}");
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ((*v)["a"].get<std::uint64_t>(), 18446744073709551615ull);
    EXPECT_EQ((*v)["b"][0].get<std::int64_t>(), INT64_MIN);
    EXPECT_TRUE((*v)["b"][1].is_number_float());
    EXPECT_EQ((*v)["b"][2], "x");
    EXPECT_TRUE((*v)["b"][3].is_null());
    // The key "0" sorts before "a", so its place at the end shows that members stay in the order
    // of the text.
    EXPECT_EQ(json_compact(*v), "{\"a\":18446744073709551615,\"b\":[-9223372036854775808,1.5,\"x\",null,true],\"0\":{}}");
}

// One refused text and the whole error text expected for it, position included. The text is a C
// string, so a case with a zero byte in it would end there.
struct BadJson {
    const char* text;
    const char* message;
};

class JsonRejects : public testing::TestWithParam<BadJson> {};

// Each text takes two paths: json_parse builds a tree, then a pull reader skips the same value.
// Both must give the same message, except for the refusals that only a tree makes.
TEST_P(JsonRejects, WithJsonCategoryAndPosition) {
    auto tree = json_parse(GetParam().text);
    ASSERT_FALSE(tree);
    EXPECT_EQ(tree.error().category, ErrorCategory::Json);
    EXPECT_EQ(tree.error().text(), GetParam().message);
    // Skipping checks the same syntax as reading.
    JsonReader r(GetParam().text);
    auto skipped = r.skip_value();
    // finish runs only after a successful skip, so done holds the first error met. For "{} x" the
    // skip of the object succeeds and finish is what reports the trailing characters.
    Status done = skipped ? r.finish() : skipped;
    const std::string_view message = GetParam().message;
    // The start of the message picks out the tree-only refusals. Another check that only trees
    // make needs its prefix here, or the ASSERT_FALSE below fails for its case.
    if (message.starts_with("duplicate") || message.starts_with("number out of range")) {
        EXPECT_TRUE(done);  // only trees refuse those: a skipped value may be of any size
        return;
    }
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), GetParam().message);
}

// Columns count from 1. A duplicate is placed at the opening quote of the second key (column 8 in
// the fourth case), a bad literal at its first letter, and an unexpected end one past the last
// character, so "[[[" gives column 4. The bytes C0 AF are an overlong form of a slash and must be
// refused like any other malformed UTF-8.
INSTANTIATE_TEST_SUITE_P(Cases, JsonRejects,
                         testing::Values(BadJson{"", "EOF while parsing a value at line 1 column 1"},
                                         BadJson{"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
                                         BadJson{"{} x", "trailing characters at line 1 column 4"},
                                         BadJson{"{\"a\":1,\"a\":2}", "duplicate field `a` at line 1 column 8"},
                                         BadJson{"{\"a\":01}", "invalid number at line 1 column 7"},
                                         BadJson{"[1,]", "expected value at line 1 column 4"},
                                         BadJson{"[1 2]", "expected `,` or `]` at line 1 column 4"},
                                         BadJson{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
                                         BadJson{"{,}", "key must be a string at line 1 column 2"},
                                         BadJson{"[[[", "EOF while parsing a list at line 1 column 4"},
                                         BadJson{"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
                                         BadJson{"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 8"},
                                         BadJson{"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 14"},
                                         BadJson{"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
                                         BadJson{"\"\xff\"", "invalid unicode code point at line 1 column 2"},
                                         BadJson{"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},
                                         BadJson{"1e999", "number out of range at line 1 column 1"},
                                         BadJson{"nul", "expected ident at line 1 column 1"},
                                         BadJson{"{\"a\" 1}", "expected `:` at line 1 column 6"},
                                         BadJson{"{\n  \"a\": [\n    tru\n  ]\n}", "expected ident at line 3 column 5"}));

TEST(JsonReader, WalksKnownFieldsAndSkipsTheRest) {
    // The unknown value nests far deeper than any recursive reader could go, and
    // repeats keys inside; neither matters to a reader that skips it.
    std::string deep(200000, '[');
    deep += "{\"k\":1,\"k\":2}";
    deep += std::string(200000, ']');
    // The unknown key "other" comes twice, before and after "w", and its second value holds a
    // surrogate pair. The pull reader accepts the repeat, and the escaped quote in "name" has to
    // come back as a plain one.
    std::string text = "{\"other\": " + deep + ", \"w\": 7, \"other\": {\"x\": \"\\u00e9\\ud83d\\ude00\"}, \"name\": \"n\\\"\"}";
    JsonReader r(text);
    ASSERT_TRUE(r.begin_object());
    std::uint64_t w = 0;
    std::string name;
    // next_key has three outcomes: an error, an empty optional at the end of the object, or a key.
    // Each branch below then consumes that key's value, by a typed read or by a skip, before the
    // next key is asked for.
    for (;;) {
        auto key = r.next_key();
        ASSERT_TRUE(key) << key.error().text();
        if (!*key) break;
        if (**key == "w") w = r.read_unsigned(32).value();
        else if (**key == "name") name = r.read_string().value();
        else ASSERT_TRUE(r.skip_value());
    }
    ASSERT_TRUE(r.finish());
    EXPECT_EQ(w, 7u);
    EXPECT_EQ(name, "n\"");
}

struct TypedCase {
    const char* text;
    const char* message;  // empty: accepted
};

TEST(JsonReader, TypedReadsAreStrictAndNameWhatTheyFound) {
    // 4294967295 is 2^32 - 1, the last value that fits; one more is an invalid value, not an
    // invalid type. A fraction or an exponent makes a number floating point even when it is whole,
    // so 1e3 is refused and named 1000.0. The 20-digit integer exceeds 64 bits and is reported as
    // a floating point number as well.
    const TypedCase u32_cases[] = {
        {"4294967295", ""},
        {"-0", ""},
        {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 2"},
        {"-1", "invalid value: integer `-1`, expected u32 at line 1 column 2"},
        {"30.0", "invalid type: floating point `30.0`, expected u32 at line 1 column 2"},
        {"1e3", "invalid type: floating point `1000.0`, expected u32 at line 1 column 2"},
        {"\"3\"", "invalid type: string \"3\", expected u32 at line 1 column 2"},
        {"true", "invalid type: boolean `true`, expected u32 at line 1 column 2"},
        {"null", "invalid type: null, expected u32 at line 1 column 2"},
        {"[3]", "invalid type: sequence, expected u32 at line 1 column 2"},
        {"{}", "invalid type: map, expected u32 at line 1 column 2"},
        {"99999999999999999999", "invalid type: floating point `1e+20`, expected u32 at line 1 column 2"},
    };
    for (const auto& c : u32_cases) {
        // The leading blank puts the value at column 2, so the expected messages show that the
        // position is where the value starts, not where the text does.
        JsonReader r(std::string(" ") + c.text);
        auto v = r.read_unsigned(32);
        if (*c.message) {
            ASSERT_FALSE(v) << c.text;
            EXPECT_EQ(v.error().text(), c.message);
            EXPECT_EQ(v.error().category, ErrorCategory::Json);
        } else {
            // For accepted texts only success is checked, and finish confirms that the number was
            // consumed to its end.
            EXPECT_TRUE(v && r.finish()) << c.text;
        }
    }
    EXPECT_EQ(JsonReader("18446744073709551615").read_unsigned(64).value(), 18446744073709551615ull);
    EXPECT_EQ(JsonReader("-9223372036854775808").read_signed().value(), INT64_MIN);
    // One above INT64_MAX still fits an unsigned 64-bit integer, so the message names it exactly
    // as an integer instead of a rounded floating point number.
    EXPECT_EQ(JsonReader("9223372036854775808").read_signed().error().text(),
              "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 1");
    EXPECT_EQ(JsonReader("1").read_bool().error().text(), "invalid type: integer `1`, expected a boolean at line 1 column 1");
    EXPECT_EQ(JsonReader("null").read_string().error().text(), "invalid type: null, expected a string at line 1 column 1");
    JsonReader n("null");
    EXPECT_TRUE(n.take_null().value());
    // On a value other than null, take_null answers false and leaves the value in place, so the
    // string can still be read afterwards. Optional fields can be read by trying null first.
    JsonReader s("\"x\"");
    EXPECT_FALSE(s.take_null().value());
    EXPECT_EQ(s.read_string().value(), "x");
}

TEST(JsonReader, ReadingKeepsMemoryInProportionToWhatIsKept) {
    // 100,000 keys the reader does not know: nothing of them needs to stay.
    std::string text = "{";
    for (int k = 0; k < 100000; ++k) text += "\"unknown_" + std::to_string(k) + "\": [1, {\"a\": null}],";
    text += "\"w\": 3}";
    std::uint64_t w = 0;
    // A fatal assertion inside the lambda leaves only the lambda, so the check of w after it is
    // also what shows that the walk reached the last key.
    std::size_t peak = peak_during([&] {
        JsonReader r(text);
        ASSERT_TRUE(r.begin_object());
        while (auto key = r.next_key().value()) {
            if (*key == "w") w = r.read_unsigned(32).value();
            else ASSERT_TRUE(r.skip_value());
        }
        ASSERT_TRUE(r.finish());
    });
    EXPECT_EQ(w, 3u);
    // The text is about 3.4 million bytes, which leaves about 3.4 bytes for each unknown key.
    // Keeping just the key names would already break the limit.
    EXPECT_LT(peak, text.size() / 10) << "of " << text.size() << " bytes of text";
}

TEST(JsonReader, ConfigAndHistoryFilesAreReadInMemoryProportionalToThem) {
    // A config.json and a history.json with 100,000 keys neither knows, and one with
    // a large array under an unknown key: what is kept is the record, not the text.
    std::string keys;
    // The two kinds of filler load a parser differently: many small members here, one value of
    // about 2.8 million bytes in the array below.
    for (int k = 0; k < 100000; ++k) keys += "\"k" + std::to_string(k) + "\": {\"v\": [" + std::to_string(k) + "]},\n";
    std::string array = "[";
    for (int k = 0; k < 400000; ++k) array += "12345, ";
    // The last element carries no comma, since a trailing one would be refused as invalid JSON.
    array += "0]";
    // The known field comes last in both texts, so the parser has to get past all the filler
    // before it finds record_fps.
    const std::string files[] = {
        "{" + keys + "\"record_fps\": 60}",
        "{\"theme\": " + array + ", \"record_fps\": 60}",
    };
    for (const std::string& text : files) {
        // The parsed config lives inside the lambda, so the record itself counts towards the peak
        // along with whatever the parser needs on the way.
        std::size_t peak = peak_during([&] {
            auto c = parse_config(text);
            ASSERT_TRUE(c) << c.error().text();
            EXPECT_EQ(c->record_fps, 60u);
        });
        EXPECT_LT(peak, text.size() / 10) << "config of " << text.size() << " bytes";
    }
    // In a raw string the two backslashes reach the parser as a JSON escape, so the stored path
    // has a single one.
    const std::string entry = R"({"path":"C:\\a.png","saved_at":1,"width":2,"height":3,"style":"None","source":null})";
    const std::string logs[] = {
        "{" + keys + "\"entries\": [" + entry + "]}",
        "{\"more\": " + array + ", \"entries\": [" + entry + "]}",
    };
    for (const std::string& text : logs) {
        std::size_t peak = peak_during([&] {
            auto log = parse_history_log(text);
            ASSERT_TRUE(log) << log.error().text();
            EXPECT_EQ(log->entries.size(), 1u);
        });
        EXPECT_LT(peak, text.size() / 10) << "history of " << text.size() << " bytes";
    }
}

TEST(JsonTree, DuplicateKeyNamesLineAndColumn) {
    auto r = json_parse("{\n  \"record_fps\": 30,\n  \"record_fps\": 60\n}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "duplicate field `record_fps` at line 3 column 3");
}

TEST(JsonTree, NestingHasALimitAndDeepValuesAreMovedNotCopied) {
    const std::size_t limit = JsonReader::kMaxTreeDepth;
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // The object is itself one level, so limit - 1 arrays inside it make exactly the deepest tree
    // that is accepted.
    auto at_limit = json_parse("{\"x\":" + nested(limit - 1) + ",\"url\":\"u\"}");
    ASSERT_TRUE(at_limit) << at_limit.error().text();
    EXPECT_EQ((*at_limit)["url"], "u");
    // A deep value followed by another member: growing the object must not copy it.
    auto deeper = json_parse("{\"x\":" + nested(30000) + ",\"url\":\"u\"}");
    ASSERT_FALSE(deeper);
    EXPECT_EQ(deeper.error().category, ErrorCategory::Json);
    // The object is level 1 and its first five characters come before the arrays, so array number
    // k is level k + 1 and stands at column 5 + k. The first one too deep is number limit, at
    // column 5 + limit.
    EXPECT_EQ(deeper.error().text(),
              "nested more than " + std::to_string(limit) + " levels deep at line 1 column " + std::to_string(5 + limit));
    // The pull reader skips any depth.
    const std::string very_deep = nested(100000);
    JsonReader r(very_deep);
    EXPECT_TRUE(r.skip_value() && r.finish());
}

// The members are added in the order z, a, n and must be written in that order. Backslashes are
// escaped, while the two UTF-8 bytes of the accented letter go out unchanged.
TEST(Json, PrettyLayoutHasTwoSpaceIndentAndNoTrailingNewline) {
    Json j = Json::object();
    j["z"] = nullptr;
    j["a"] = "C:\\Users\\\xc3\xa9";
    j["n"] = Json::array({1, 2});
    EXPECT_EQ(json_pretty(j), "{\n  \"z\": null,\n  \"a\": \"C:\\\\Users\\\\\xc3\xa9\",\n  \"n\": [\n    1,\n    2\n  ]\n}");
}

TEST(Json, TreeTypedReadsAreStrict) {
    // These helpers take the position from the caller and put it into their messages. The wording
    // matches that of the pull reader's typed reads.
    JsonPos p{1, 1};
    EXPECT_EQ(json_unsigned(Json(4294967295u), p, 32).value(), 4294967295u);
    EXPECT_EQ(json_unsigned(Json(4294967296ull), p, 32).error().text(),
              "invalid value: integer `4294967296`, expected u32 at line 1 column 1");
    EXPECT_EQ(json_unsigned(Json(-1), p, 32).error().text(), "invalid value: integer `-1`, expected u32 at line 1 column 1");
    EXPECT_EQ(json_unsigned(Json(30.0), p, 32).error().text(),
              "invalid type: floating point `30.0`, expected u32 at line 1 column 1");
    // Nothing is converted: 1 is not accepted as true, nor null as an empty string.
    EXPECT_FALSE(json_bool(Json(1), p));
    EXPECT_FALSE(json_string(Json(nullptr), p));
    EXPECT_EQ(json_signed(Json(-5), p).value(), -5);
}
