/*
 * Checks the strict JSON readers for Top, Latest and string lists. Many tests take a valid text,
 * change one spot and look at the start of the error message. Top and Latest can be written as an
 * object, where names decide, or as an array, where position decides; the PackInfo and ShardRef
 * values inside Top accept only the array form. Reading stops at the first fault met, which makes
 * the order of checks visible in the message.
 */
#include "store/records.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store_test_helpers.hpp"

namespace zarvo {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Tests edit this text by searching for exact pieces, so its spacing matters, and maps must stay
// last because one test cuts from there to the end. Keys in dirs, packs and maps stand out of
// order and a group is repeated; the maps come out sorted, the group list unchanged.
constexpr char top_object[] = R"({
  "format": 3,
  "seq": 42,
  "build": "b-7",
  "created": "2026-12-31",
  "live": "https://live.example",
  "asset_base": "https://assets.example/a",
  "dirs": {"ui/x": "v2", "ui": "v1"},
  "packs": {"b": [20, "bb", "forest"], "a": [10, "aa", ""]},
  "shards": [["0123456789abcdef0123456789abcdef", 5]],
  "groups": ["forest", "forest"],
  "maps": {"m1": ["forest"], "m0": []}
})";

// Values follow the member order of top_object. Tests add an element or a comma just before the
// final character, so the text must end with the closing bracket.
constexpr char top_array[] = R"([3, 42, "b-7", "2026-12-31", "https://live.example",
  "https://assets.example/a", {"ui/x": "v2", "ui": "v1"},
  {"b": [20, "bb", "forest"], "a": [10, "aa", ""]},
  [["0123456789abcdef0123456789abcdef", 5]], ["forest", "forest"],
  {"m1": ["forest"], "m0": []}])";

Top expected_top() {
    Top top;
    top.format = 3;
    top.seq = 42;
    top.build = "b-7";
    top.created = "2026-12-31";
    top.live = "https://live.example";
    top.asset_base = "https://assets.example/a";
    top.dirs = {{"ui", "v1"}, {"ui/x", "v2"}};
    top.packs = {{"a", PackInfo{10, "aa", ""}}, {"b", PackInfo{20, "bb", "forest"}}};
    top.shards = {ShardRef{"0123456789abcdef0123456789abcdef", 5}};
    top.groups = {"forest", "forest"};
    top.maps = {{"m0", {}}, {"m1", {"forest"}}};
    return top;
}

std::string error_of(std::string_view text) {
    auto top = parse_top(text);
    EXPECT_FALSE(top) << text;
    return top ? std::string() : top.error();
}

TEST(TopReaderTest, ObjectFormReadsEveryField) {
    auto top = parse_top(top_object);
    ASSERT_TRUE(top) << top.error();
    EXPECT_EQ(*top, expected_top());
}

TEST(TopReaderTest, ArrayFormReadsTheSameTop) {
    auto top = parse_top(top_array);
    ASSERT_TRUE(top) << top.error();
    EXPECT_EQ(*top, expected_top());
}

// Inside maps a repeated key is accepted and the later value wins, unlike a repeated struct field.
// Order is by byte: Z (0x5a), then ui before its extension ui/x, then the decoded escape, bytes
// 0xc3 0xa9.
TEST(TopReaderTest, MapsKeepByteOrderAndTheLaterDuplicate) {
    auto top = parse_top(R"([3,1,"","","","",{"ui/x":"2","ui":"1","\u00e9":"3","Z":"4"},
        {"b":[1,"",""],"a":[1,"",""],"a":[2,"x","g"]},[],[],{}])");
    ASSERT_TRUE(top) << top.error();
    std::vector<std::string> dirs;
    for (auto const& [key, value] : top->dirs) {
        dirs.push_back(key);
    }
    EXPECT_EQ(dirs, (std::vector<std::string>{"Z", "ui", "ui/x", "\xc3\xa9"}));
    ASSERT_EQ(top->packs.size(), 2u);
    EXPECT_EQ(top->packs.begin()->first, "a");
    EXPECT_EQ(top->packs.at("a"), (PackInfo{2, "x", "g"}));
}

// Absent fields are reported in declared order, so format is named though the others are absent
// too.
TEST(TopReaderTest, EmptyObjectMissesFormatFirst) {
    EXPECT_THAT(error_of("{}"), StartsWith("missing field `format`"));
}

TEST(TopReaderTest, ObjectWithoutMapsMissesMaps) {
    std::string text = top_object;
    text.replace(text.find(",\n  \"maps\""), std::string::npos, "}");
    EXPECT_THAT(error_of(text), StartsWith("missing field `maps`"));
}

TEST(TopReaderTest, DuplicateKeyFailsBeforeItsValueIsRead) {
    std::string text = top_object;
    // seq has been read by then, and the second value has the wrong type. Naming the duplicate
    // proves that the key is checked before its value.
    text.insert(text.find("\"build\""), R"("seq": "not a number", )");
    EXPECT_THAT(error_of(text), StartsWith("duplicate field `seq`"));
}

TEST(TopReaderTest, ExtraKeyWithNestedValueIsDropped) {
    std::string text = top_object;
    // Position 1 is just after the opening brace. Seq also counts as unknown, because keys are
    // matched by exact case; otherwise it would make the real seq a duplicate.
    text.insert(1, R"("extra": {"a": [1, {"b": [[], {"c": null}]}], "d": true}, "Seq": 9, )");
    auto top = parse_top(text);
    ASSERT_TRUE(top) << top.error();
    EXPECT_EQ(*top, expected_top());
}

// A dropped value is still parsed as JSON, so the doubled comma fails.
TEST(TopReaderTest, ExtraKeyWithBadJsonStillFails) {
    std::string text = top_object;
    text.insert(1, R"("extra": [1, 2,, 3], )");
    EXPECT_FALSE(parse_top(text));
}

TEST(TopReaderTest, ShortArrayNamesTheCount) {
    EXPECT_THAT(error_of(R"([3, 1, "b"])"),
                StartsWith("invalid length 3, expected struct Top with 11 elements"));
    EXPECT_THAT(error_of("[]"),
                StartsWith("invalid length 0, expected struct Top with 11 elements"));
}

TEST(TopReaderTest, ArrayWithATwelfthElementFails) {
    std::string text = top_array;
    // After 11 elements only the closing bracket is expected, so an extra one is trailing text
    // rather than a length error.
    text.insert(text.size() - 1, ", 1");
    EXPECT_THAT(error_of(text), HasSubstr("trailing characters"));
}

TEST(TopReaderTest, CommaBeforeTheClosingBracketIsATrailingComma) {
    std::string text = top_array;
    text.insert(text.size() - 1, ",");
    EXPECT_THAT(error_of(text), StartsWith("trailing comma"));
    // All six elements are present, so only the comma is at fault. Column 21 is the closing
    // bracket, with columns counted from 1.
    EXPECT_THAT(store_tests::error_text(parse_latest(R"([1,42,"b","m","s",1,])")),
                StartsWith("trailing comma at line 1 column 21"));
}

TEST(TopReaderTest, WrongRootTypeNamesStructTop) {
    EXPECT_THAT(error_of("\"top\""), StartsWith("invalid type: string, expected struct Top"));
    EXPECT_THAT(error_of("null"), HasSubstr("expected struct Top"));
    EXPECT_THAT(error_of("3"), HasSubstr("expected struct Top"));
}

TEST(TopReaderTest, ErrorsCarryTheirPosition) {
    EXPECT_THAT(error_of("{}"), HasSubstr(" at line 1 column "));
}

// JSON whitespace may follow the value, but a second value, a leading byte order mark or a text
// without a value is refused.
TEST(TopReaderTest, TrailingDataAndByteOrderMarkFail) {
    EXPECT_TRUE(parse_top(std::string(top_object) + " \t\r\n "));
    EXPECT_THAT(error_of(std::string(top_object) + " x"), HasSubstr("trailing characters"));
    EXPECT_THAT(error_of(std::string(top_object) + "{}"), HasSubstr("trailing characters"));
    EXPECT_FALSE(parse_top("\xef\xbb\xbf" + std::string(top_object)));
    EXPECT_FALSE(parse_top(""));
    EXPECT_FALSE(parse_top("  "));
}

struct FieldCase {
    char const* name;
    char const* search;
    char const* replacement;
};

class TopFieldErrorTest : public ::testing::TestWithParam<FieldCase> {};

TEST_P(TopFieldErrorTest, Fails) {
    std::string text = top_object;
    auto at = text.find(GetParam().search);
    // A search text that is not found must stop the test here, since replace would throw
    // std::out_of_range for npos.
    ASSERT_NE(at, std::string::npos);
    text.replace(at, std::string_view(GetParam().search).size(), GetParam().replacement);
    auto top = parse_top(text);
    EXPECT_FALSE(top) << GetParam().name;
}

// 3.0 and 3e0 have a whole value but are refused as integers. 4294967296 is 2^32 and
// 18446744073709551616 is 2^64, each one above the largest value of its field. Null is not
// accepted in place of text.
INSTANTIATE_TEST_SUITE_P(
    Values, TopFieldErrorTest,
    ::testing::Values(FieldCase{"FormatAsFloat", "\"format\": 3", "\"format\": 3.0"},
                      FieldCase{"FormatWithExponent", "\"format\": 3", "\"format\": 3e0"},
                      FieldCase{"FormatBeyondU32", "\"format\": 3", "\"format\": 4294967296"},
                      FieldCase{"SeqNegative", "\"seq\": 42", "\"seq\": -1"},
                      FieldCase{"SeqBeyondU64", "\"seq\": 42", "\"seq\": 18446744073709551616"},
                      FieldCase{"BuildNull", "\"build\": \"b-7\"", "\"build\": null"},
                      FieldCase{"BuildNumber", "\"build\": \"b-7\"", "\"build\": 7"},
                      FieldCase{"DirsValueNull", "\"v2\"", "null"},
                      FieldCase{"DirsAsArray", "{\"ui/x\": \"v2\", \"ui\": \"v1\"}", "[]"},
                      FieldCase{"ShardEntriesBeyondU32", ", 5]", ", 4294967296]"},
                      FieldCase{"GroupsAsObject", "[\"forest\", \"forest\"]", "{}"},
                      FieldCase{"GroupNull", "[\"forest\", \"forest\"]", "[\"forest\", null]"},
                      FieldCase{"MapValueNotList", "\"m0\": []", "\"m0\": \"x\""}),
    [](auto const& info) { return std::string(info.param.name); });

TEST(TopReaderTest, LargestIntegersOfTheirWidthRead) {
    std::string text = top_object;
    // The count must equal the length of the searched text, 11 here and 9 for seq, or the edit
    // would leave old digits behind or eat the next comma.
    text.replace(text.find("\"format\": 3"), 11, "\"format\": 4294967295");
    text.replace(text.find("\"seq\": 42"), 9, "\"seq\": 18446744073709551615");
    auto top = parse_top(text);
    ASSERT_TRUE(top) << top.error();
    EXPECT_EQ(top->format, 4294967295u);
    EXPECT_EQ(top->seq, 18446744073709551615u);
}

// Unlike Top itself, a pack cannot be written as an object, even with a known member name.
TEST(PackInfoReaderTest, ObjectFormNamesTupleStructPackInfo) {
    std::string text = top_object;
    text.replace(text.find("[10, \"aa\", \"\"]"), 14, R"({"size": 10})");
    EXPECT_THAT(error_of(text), StartsWith("invalid type: map, expected tuple struct PackInfo"));
}

// Too few elements give a length error with the count found, while a fourth element counts as
// trailing characters.
TEST(PackInfoReaderTest, LengthErrors) {
    std::string text = top_object;
    text.replace(text.find("[10, \"aa\", \"\"]"), 14, "[10, \"aa\"]");
    EXPECT_THAT(error_of(text),
                StartsWith("invalid length 2, expected tuple struct PackInfo with 3 elements"));
    text = top_object;
    text.replace(text.find("[10, \"aa\", \"\"]"), 14, "[10, \"aa\", \"\", 1]");
    EXPECT_THAT(error_of(text), HasSubstr("trailing characters"));
}

TEST(ShardRefReaderTest, ShapeErrors) {
    std::string text = top_object;
    auto at = text.find("[\"0123");
    text.replace(at, 41, "[\"x\"]");
    EXPECT_THAT(error_of(text),
                StartsWith("invalid length 1, expected tuple struct ShardRef with 2 elements"));
    EXPECT_THAT(error_of(R"([3,1,"","","","",{},{},[{"id":"x"}],[],{}])"),
                StartsWith("invalid type: map, expected tuple struct ShardRef"));
}

TEST(LatestReaderTest, ObjectAndArrayForms) {
    Latest expected{1, 42, "b-7", "m/42.json", "m/42.json.sig", 1234};
    // The members stand in reverse and note is unknown, so the result shows that names, not
    // positions, decide here.
    auto object = parse_latest(R"({"size":1234,"sig":"m/42.json.sig","manifest":"m/42.json",)"
                               R"("build":"b-7","seq":42,"format":1,"note":[1]})");
    ASSERT_TRUE(object) << object.error();
    EXPECT_EQ(*object, expected);
    auto array = parse_latest(R"([1,42,"b-7","m/42.json","m/42.json.sig",1234])");
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(*array, expected);
}

TEST(LatestReaderTest, ShapeErrors) {
    EXPECT_THAT(store_tests::error_text(parse_latest(R"([1,42,"b","m","s"])")),
                StartsWith("invalid length 5, expected struct Latest with 6 elements"));
    EXPECT_THAT(store_tests::error_text(parse_latest(R"([1,42,"b","m","s",1,2])")),
                HasSubstr("trailing characters"));
    EXPECT_THAT(store_tests::error_text(parse_latest("true")),
                StartsWith("invalid type: boolean, expected struct Latest"));
    // build is the first absent field in order. In the next case fields are missing as well, but
    // the duplicate is met while reading and is reported first.
    EXPECT_THAT(store_tests::error_text(parse_latest(R"({"format":1,"seq":2})")),
                StartsWith("missing field `build`"));
    EXPECT_THAT(store_tests::error_text(parse_latest(R"({"sig":"a","sig":"b"})")),
                StartsWith("duplicate field `sig`"));
}

TEST(LatestReaderTest, WhitespaceOnlyAfterTheValue) {
    constexpr char latest[] =
        R"({"format":1,"seq":2,"build":"b","manifest":"m","sig":"s","size":3})";
    EXPECT_TRUE(parse_latest(std::string(latest) + "\n   "));
    EXPECT_THAT(store_tests::error_text(parse_latest(std::string(latest) + "\n{}")),
                HasSubstr("trailing characters"));
}

TEST(StringListReaderTest, Cases) {
    EXPECT_EQ(parse_string_list("[]"), std::vector<std::string>{});
    EXPECT_EQ(parse_string_list(R"(["b","a","b","\u0041\n"])"),
              (std::vector<std::string>{"b", "a", "b", "A\n"}));
    EXPECT_THAT(store_tests::error_text(parse_string_list("{}")), StartsWith("invalid type: map"));
    EXPECT_FALSE(parse_string_list(R"(["a",null])"));
    EXPECT_FALSE(parse_string_list(R"(["a"] ,)"));
    EXPECT_FALSE(parse_string_list(R"(["a",])"));
}

// The brackets are balanced, so depth is the only fault: 200 levels exceed the limit, which also
// applies while an unknown key is skipped.
TEST(TopReaderTest, NestingBeyondTheLimitFailsEvenWhenDropped) {
    std::string deep(200, '[');
    deep += std::string(200, ']');
    std::string text = top_object;
    text.insert(1, "\"extra\": " + deep + ", ");
    EXPECT_FALSE(parse_top(text));
}

} // namespace
} // namespace zarvo
