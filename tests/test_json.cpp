// Strict JSON reading and the pretty layout.
#include "json.h"

#include <gtest/gtest.h>

using namespace qc;

TEST(Json, ParsesWithPositionsAndExactIntegers) {
    auto doc = json_parse("{\n  \"a\": 18446744073709551615,\n  \"b\": [-9223372036854775808, 1.5]\n}");
    ASSERT_TRUE(doc) << doc.error().text();
    EXPECT_EQ(doc->value["a"].get<std::uint64_t>(), 18446744073709551615ull);
    EXPECT_EQ(doc->value["b"][0].get<std::int64_t>(), INT64_MIN);
    EXPECT_TRUE(doc->value["b"][1].is_number_float());
    EXPECT_EQ(doc->pos("/a").line, 2u);
    EXPECT_EQ(doc->pos("/a").column, 8u);
    EXPECT_EQ(doc->pos("/b/1").line, 3u);
}

struct BadJson {
    const char* text;
    const char* message_start;
};

class JsonRejects : public testing::TestWithParam<BadJson> {};

TEST_P(JsonRejects, WithJsonCategoryAndPosition) {
    auto r = json_parse(GetParam().text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().category, ErrorCategory::Json);
    EXPECT_EQ(r.error().text().rfind(GetParam().message_start, 0), 0u) << r.error().text();
    EXPECT_NE(r.error().text().find(" at line "), std::string::npos) << r.error().text();
}

INSTANTIATE_TEST_SUITE_P(Cases, JsonRejects,
                         testing::Values(BadJson{"", "EOF while parsing a value"},
                                         BadJson{"\xEF\xBB\xBF{}", "expected value"},
                                         BadJson{"{} x", "trailing characters"},
                                         BadJson{"{\"a\":1,\"a\":2}", "duplicate field `a`"},
                                         BadJson{"{\"a\":01}", "invalid number"},
                                         BadJson{"[1,]", "expected value"},
                                         BadJson{"\"\\ud800\"", "unexpected end of hex escape"},
                                         BadJson{"\"a\x01\"", "control character"},
                                         BadJson{"\"\xff\"", "invalid unicode code point"},
                                         BadJson{"{\"a\" 1}", "expected `:`"}));

TEST(Json, DuplicateKeyNamesLineAndColumn) {
    auto r = json_parse("{\n  \"record_fps\": 30,\n  \"record_fps\": 60\n}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "duplicate field `record_fps` at line 3 column 3");
}

TEST(Json, PrettyLayoutHasTwoSpaceIndentAndNoTrailingNewline) {
    Json j = Json::object();
    j["z"] = nullptr;
    j["a"] = "C:\\Users\\\xc3\xa9";
    j["n"] = Json::array({1, 2});
    EXPECT_EQ(json_pretty(j), "{\n  \"z\": null,\n  \"a\": \"C:\\\\Users\\\\\xc3\xa9\",\n  \"n\": [\n    1,\n    2\n  ]\n}");
}

TEST(Json, TypedReadsAreStrict) {
    JsonPos p{1, 1};
    EXPECT_EQ(json_unsigned(Json(4294967295u), p, 32).value(), 4294967295u);
    EXPECT_EQ(json_unsigned(Json(4294967296ull), p, 32).error().text(),
              "invalid value: integer `4294967296`, expected u32 at line 1 column 1");
    EXPECT_EQ(json_unsigned(Json(-1), p, 32).error().text(), "invalid value: integer `-1`, expected u32 at line 1 column 1");
    EXPECT_EQ(json_unsigned(Json(30.0), p, 32).error().text(),
              "invalid type: floating point `30.0`, expected u32 at line 1 column 1");
    EXPECT_FALSE(json_bool(Json(1), p));
    EXPECT_FALSE(json_string(Json(nullptr), p));
    EXPECT_EQ(json_signed(Json(-5), p).value(), -5);
}
