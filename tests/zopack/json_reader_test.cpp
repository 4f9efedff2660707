/*
 * Pins down what the JSON reader accepts, the values it gives and the exact wording and position
 * of its errors. Small helpers run a document through read_json_text with a callback that reads,
 * discards or skips its values, and turn the outcome into one string, so a table row or a single
 * comparison covers success and failure alike. The callbacks pull values in document order and
 * pass the first error up unchanged. The last test runs the same path on several threads at once.
 */
#include "support/case_names.hpp"

#include <zopack/json_reader.hpp>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using zarvo::testing::printable;
using zopack::JsonValue;

// Reads any document into a canonical text, so that one table covers what the reader accepts
// and refuses: every value goes through the typed readers (integers as u128 when they have no
// sign, fraction or exponent; everything else discarded and shown as "_").
std::expected<std::string, std::string> canonical(JsonValue& value) {
    // Asking for the kind doesn't consume the value, so the matching typed reader can still be
    // called on it afterwards.
    auto kind = value.kind();
    if (!kind) {
        return std::unexpected(kind.error());
    }
    switch (*kind) {
    case zopack::JsonKind::array: {
        auto array = value.read_array("a list");
        if (!array) {
            return std::unexpected(array.error());
        }
        std::string out = "[";
        while (true) {
            // The result has two layers: the outer one holds an error, the inner one is empty at
            // the closing bracket. Both have to be tested before the element is dereferenced.
            auto element = array->next();
            if (!element) {
                return std::unexpected(element.error());
            }
            if (!*element) {
                break;
            }
            auto inner = canonical(**element);
            if (!inner) {
                return inner;
            }
            // Anything beyond the opening bracket means an element was already written. This works
            // because the text of an element is never empty: even a discarded value gives "_".
            if (out.size() > 1) {
                out += ",";
            }
            out += *inner;
        }
        return out + "]";
    }
    case zopack::JsonKind::object: {
        auto object = value.read_object("a map");
        if (!object) {
            return std::unexpected(object.error());
        }
        std::string out = "{";
        while (true) {
            auto key = object->next_key();
            if (!key) {
                return std::unexpected(key.error());
            }
            if (!*key) {
                break;
            }
            // The value is given a name because canonical takes a non-const reference. It has to
            // be read before next_key is called again, since moving on passes over it.
            auto inner = object->value();
            auto text = canonical(inner);
            if (!text) {
                return text;
            }
            if (out.size() > 1) {
                out += ",";
            }
            // The key is used after its value has been walked, so it must stay usable until the
            // next call of next_key. Escapes in it are already resolved, and it is written without
            // quotes, unlike string values.
            out += std::string(**key) + ":" + *text;
        }
        return out + "}";
    }
    case zopack::JsonKind::string: {
        auto text = value.read_text();
        if (!text) {
            return std::unexpected(text.error());
        }
        return "'" + *text + "'";
    }
    // Numbers, booleans and null all end here. Discarding still checks their syntax, so [01] fails
    // while [0] gives "[_]"; the number's value isn't compared in this table.
    default: {
        auto valid = value.discard();
        if (!valid) {
            return std::unexpected(valid.error());
        }
        return std::string("_");
    }
    }
}

// The "error: " prefix keeps a refusal apart from canonical text. Errors found after the callback
// has returned, such as trailing characters behind the root, arrive through the same result.
std::string read_whole(std::string_view text) {
    auto result = zopack::read_json_text(text, [](JsonValue& root) { return canonical(root); });
    return result ? *result : "error: " + result.error();
}

// Reads just the outer array with the typed reader and discards its elements whole, so nested
// syntax is checked by discard itself and not by the recursion in canonical. The root has to be an
// array; any other root gives a type or syntax error.
std::string discard_whole(std::string_view text) {
    auto result = zopack::read_json_text(
        text, [](JsonValue& root) -> std::expected<std::string, std::string> {
            auto array = root.read_array("a list");
            if (!array) {
                return std::unexpected(array.error());
            }
            while (true) {
                auto element = array->next();
                if (!element) {
                    return std::unexpected(element.error());
                }
                if (!*element) {
                    return std::string("ok");
                }
                if (auto valid = (*element)->discard(); !valid) {
                    return std::unexpected(valid.error());
                }
            }
        });
    return result ? *result : "error: " + result.error();
}

// One table row: the raw document and the exact string read_whole has to return for it, including
// the error position where it is refused.
struct Case {
    std::string input;
    std::string expected;
};

// Google Test finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of Case. Inputs go through printable because some hold control bytes or invalid UTF-8.
void PrintTo(Case const& c, std::ostream* out) {
    *out << printable(c.input);
}

class JsonSyntaxTest : public testing::TestWithParam<Case> {};

TEST_P(JsonSyntaxTest, ReadsOrRefuses) {
    EXPECT_EQ(read_whole(GetParam().input), GetParam().expected) << GetParam().input;
}

// Positions count from 1. An unexpected end points one past the last byte: the four bytes "[1,2"
// fail at column 5. A bad number, word or escape is reported at the start of its token, but a
// control character or invalid UTF-8 at the byte itself, so the tab in the second line of
// "[\n\"a\tb\"]" is column 3. Form feed and no-break space don't count as white space. The rows
// with a NUL byte pass a length, because a string built from a plain literal would stop at it.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonSyntaxTest,
    testing::Values(
        Case{"[]", "[]"}, Case{" \t\r\n[1,\"a\",true,null,{}]\n ", "[_,'a',_,_,{}]"},
        Case{"{\"a\":{\"b\":[1,2,{\"c\":null}]}}", "{a:{b:[_,_,{c:_}]}}"},
        Case{"\xEF\xBB\xBF[]", "error: expected value at line 1 column 1"},
        Case{"", "error: EOF while parsing a value at line 1 column 1"},
        Case{"  \n ", "error: EOF while parsing a value at line 2 column 2"},
        Case{"[1,]", "error: trailing comma at line 1 column 4"},
        Case{"{\"a\":1,}", "error: trailing comma at line 1 column 8"},
        Case{"[1 2]", "error: expected `,` or `]` at line 1 column 4"},
        Case{"{\"a\":1 \"b\":2}", "error: expected `,` or `}` at line 1 column 8"},
        Case{"{\"a\" 1}", "error: expected `:` at line 1 column 6"},
        Case{"{1:2}", "error: key must be a string at line 1 column 2"},
        Case{"[1,2", "error: EOF while parsing a list at line 1 column 5"},
        Case{"{\"a\":1", "error: EOF while parsing an object at line 1 column 7"},
        Case{"[\"a]", "error: EOF while parsing a string at line 1 column 5"},
        Case{"[] x", "error: trailing characters at line 1 column 4"},
        Case{"[][]", "error: trailing characters at line 1 column 3"},
        Case{"[tru]", "error: expected value at line 1 column 2"},
        Case{"[nulll]", "error: expected value at line 1 column 2"},
        Case{"[01]", "error: invalid number at line 1 column 2"},
        Case{"[1.]", "error: invalid number at line 1 column 2"},
        Case{"[-]", "error: invalid number at line 1 column 2"},
        Case{"[1e]", "error: invalid number at line 1 column 2"},
        Case{"[+1]", "error: expected value at line 1 column 2"},
        Case{"[-1.5e+3, 0, 0.25, 1E9]", "[_,_,_,_]"},
        Case{"[\"\\u00e9\\n\\\"\\/\"]", "['\xC3\xA9\n\"/']"},
        Case{"[\"\\ud83d\\ude00\"]", "['\xF0\x9F\x98\x80']"},
        Case{"[\"\\ud800\"]",
             "error: invalid string: bad escape or unpaired surrogate at line 1 column 2"},
        Case{"[\"\\udc00x\"]",
             "error: invalid string: bad escape or unpaired surrogate at line 1 column 2"},
        Case{"[\"\\x\"]",
             "error: invalid string: bad escape or unpaired surrogate at line 1 column 2"},
        Case{"[\"a\x01\"]", "error: control character in string at line 1 column 4"},
        Case{"[\n\"a\tb\"]", "error: control character in string at line 2 column 3"},
        Case{"[\"\xFF\"]", "error: invalid UTF-8 at line 1 column 3"},
        Case{"{\"\\q\":1}",
             "error: invalid string: bad escape or unpaired surrogate at line 1 column 2"},
        Case{"[,1]", "error: expected value at line 1 column 2"},
        Case{"{\"a\":}", "error: expected value at line 1 column 6"},
        Case{"]", "error: expected value at line 1 column 1"},
        Case{"\f[]", "error: expected value at line 1 column 1"},
        Case{"[]\f", "error: trailing characters at line 1 column 3"},
        Case{std::string("[]\0", 3), "error: trailing characters at line 1 column 3"},
        Case{"\xC2\xA0[]", "error: expected value at line 1 column 1"},
        Case{"[\"\\u0000\"]", std::string("['\0']", 5)},
        Case{"{\"a\":1}{", "error: trailing characters at line 1 column 8"},
        Case{"\"text\"", "'text'"}, Case{"7", "_"},
        Case{"7 8", "error: trailing characters at line 1 column 3"}));

// Discarding is as strict as reading: a missing colon, a missing comma, an unpaired surrogate in a
// value or a key, and a malformed number or word are all refused at any depth shown here, with the
// position of the inner fault and not of the discarded element.
TEST(JsonDiscardTest, ValidatesNestedValues) {
    EXPECT_EQ(discard_whole("[{\"a\":[1,{\"b\":\"c\"}]},[[]],\"x\",1.5,false]"), "ok");
    EXPECT_EQ(discard_whole("[{\"a\":[1,{\"b\" \"c\"}]}]"),
              "error: expected `:` at line 1 column 15");
    EXPECT_EQ(discard_whole("[{\"a\":[1 2]}]"), "error: expected `,` or `]` at line 1 column 10");
    EXPECT_EQ(discard_whole("[[\"\\ud800\"]]"),
              "error: invalid string: bad escape or unpaired surrogate at line 1 column 3");
    EXPECT_EQ(discard_whole("[{\"\\ud800\":1}]"),
              "error: invalid string: bad escape or unpaired surrogate at line 1 column 3");
    EXPECT_EQ(discard_whole("[[01]]"), "error: invalid number at line 1 column 3");
    EXPECT_EQ(discard_whole("[[truth]]"), "error: expected value at line 1 column 3");
}

// Gives balanced empty arrays, so nested(3) is "[[[]]]". The n-th opening bracket stands at column
// n, which makes the expected error columns easy to derive.
std::string nested(int levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

// Level 128 is the last one allowed, and the error points at the bracket that opens level 129.
// Arrays and objects share the count: in the last case the outer array takes one level, so the
// 128th object is one too many. Each "{\"k\":" is 5 bytes long, which puts that object at column 1
// + 127 * 5 + 1 = 637.
TEST(JsonDepthTest, AllowsOneHundredTwentyEightLevels) {
    EXPECT_EQ(discard_whole(nested(128)), "ok");
    EXPECT_EQ(discard_whole(nested(129)), "error: recursion limit exceeded at line 1 column 129");
    std::string objects;
    for (int i = 0; i < 128; ++i) {
        objects += "{\"k\":";
    }
    objects += "1" + std::string(128, '}');
    EXPECT_EQ(discard_whole("[" + objects + "]"),
              "error: recursion limit exceeded at line 1 column 637");
}

// One input with the expected outcome for each width: either the number in decimal or the full
// error message.
struct NumberCase {
    std::string input;
    std::string u32;
    std::string u64;
    std::string u128;
};

void PrintTo(NumberCase const& c, std::ostream* out) {
    *out << printable(c.input);
}

// Wraps the input in a one-element array and reads that element with the given reader, so errors
// about the number itself show column 2. Results of all widths are converted by uint128_to_string,
// which lets one template serve the three readers. Errors come back without a prefix, as the table
// expects.
template <class Read> std::string read_number_field(std::string const& input, Read read) {
    auto result = zopack::read_json_text(
        "[" + input + "]", [&](JsonValue& root) -> std::expected<std::string, std::string> {
            auto array = root.read_array("a list");
            if (!array) {
                return std::unexpected(array.error());
            }
            auto element = array->next();
            if (!element) {
                return std::unexpected(element.error());
            }
            auto number = read(**element);
            if (!number) {
                return std::unexpected(number.error());
            }
            // Closing demands that the array ends here. For the input "1, 2" the first number is
            // read without trouble, and it is this call that refuses the second one, at column 5
            // of "[1, 2]".
            if (auto end = array->close(); !end) {
                return std::unexpected(end.error());
            }
            return zopack::uint128_to_string(*number);
        });
    return result ? *result : result.error();
}

class JsonNumberTest : public testing::TestWithParam<NumberCase> {};

// Parses the input anew for each width, because a value can be read once per pass. The same text
// may fail as u32 and still succeed as u64 or u128.
TEST_P(JsonNumberTest, ReadsWithinWidth) {
    auto const& c = GetParam();
    EXPECT_EQ(read_number_field(c.input, [](JsonValue& v) { return v.read_u32(); }), c.u32);
    EXPECT_EQ(read_number_field(c.input, [](JsonValue& v) { return v.read_u64(); }), c.u64);
    EXPECT_EQ(read_number_field(c.input, [](JsonValue& v) { return v.read_u128(); }), c.u128);
}

// The large inputs sit on the edges of the widths: 2^32 - 1 and 2^32, then 2^64, then 2^128 - 1
// and 2^128. A number beyond u128 is still quoted digit by digit in its error. A fraction or
// exponent is a wrong type even where the value is whole, as in 3.0 or 1e2, while -1 is an integer
// with a wrong value. Bad syntax such as 007 gives the same message for all widths.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonNumberTest,
    testing::Values(
        NumberCase{"0", "0", "0", "0"},
        NumberCase{"4294967295", "4294967295", "4294967295", "4294967295"},
        NumberCase{"4294967296",
                   "invalid value: integer `4294967296`, expected u32 at line 1 column 2",
                   "4294967296", "4294967296"},
        NumberCase{"18446744073709551616",
                   "invalid value: integer `18446744073709551616`, expected u32 at line 1 column 2",
                   "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 2",
                   "18446744073709551616"},
        NumberCase{"340282366920938463463374607431768211455",
                   "invalid value: integer `340282366920938463463374607431768211455`, expected u32 "
                   "at line 1 column 2",
                   "invalid value: integer `340282366920938463463374607431768211455`, expected u64 "
                   "at line 1 column 2",
                   "340282366920938463463374607431768211455"},
        NumberCase{"340282366920938463463374607431768211456",
                   "invalid value: integer `340282366920938463463374607431768211456`, expected u32 "
                   "at line 1 column 2",
                   "invalid value: integer `340282366920938463463374607431768211456`, expected u64 "
                   "at line 1 column 2",
                   "invalid value: integer `340282366920938463463374607431768211456`, expected "
                   "u128 at line 1 column 2"},
        NumberCase{"3.0", "invalid type: floating point `3.0`, expected u32 at line 1 column 2",
                   "invalid type: floating point `3.0`, expected u64 at line 1 column 2",
                   "invalid type: floating point `3.0`, expected u128 at line 1 column 2"},
        NumberCase{"1e2", "invalid type: floating point `1e2`, expected u32 at line 1 column 2",
                   "invalid type: floating point `1e2`, expected u64 at line 1 column 2",
                   "invalid type: floating point `1e2`, expected u128 at line 1 column 2"},
        NumberCase{"-1", "invalid value: integer `-1`, expected u32 at line 1 column 2",
                   "invalid value: integer `-1`, expected u64 at line 1 column 2",
                   "invalid value: integer `-1`, expected u128 at line 1 column 2"},
        NumberCase{"\"1\"", "invalid type: string, expected u32 at line 1 column 2",
                   "invalid type: string, expected u64 at line 1 column 2",
                   "invalid type: string, expected u128 at line 1 column 2"},
        NumberCase{"null", "invalid type: null, expected u32 at line 1 column 2",
                   "invalid type: null, expected u64 at line 1 column 2",
                   "invalid type: null, expected u128 at line 1 column 2"},
        NumberCase{"[1]", "invalid type: sequence, expected u32 at line 1 column 2",
                   "invalid type: sequence, expected u64 at line 1 column 2",
                   "invalid type: sequence, expected u128 at line 1 column 2"},
        NumberCase{"007", "invalid number at line 1 column 2", "invalid number at line 1 column 2",
                   "invalid number at line 1 column 2"},
        NumberCase{"1, 2", "trailing characters at line 1 column 5",
                   "trailing characters at line 1 column 5",
                   "trailing characters at line 1 column 5"}));

// The shape of the record readers above this one: keys before values, duplicates refused before
// the value is read, unknown keys discarded, every key required.
std::expected<std::pair<std::uint64_t, std::string>, std::string> read_pair(JsonValue& value) {
    auto object = value.read_object("struct Pair");
    if (!object) {
        return std::unexpected(object.error());
    }
    // Optionals tell a key that hasn't been seen from one whose value is 0 or an empty string;
    // both the duplicate and the missing checks rest on that.
    std::optional<std::uint64_t> seq;
    std::optional<std::string> name;
    while (true) {
        auto key = object->next_key();
        if (!key) {
            return std::unexpected(key.error());
        }
        if (!*key) {
            break;
        }
        if (**key == "seq") {
            // Tested before value() is called, so the error carries the position of the repeated
            // key, and a malformed or wrongly typed second value can't replace it with another
            // message.
            if (seq) {
                return std::unexpected(object->error("duplicate field `seq`"));
            }
            auto number = object->value().read_u64();
            if (!number) {
                return std::unexpected(number.error());
            }
            seq = *number;
        } else if (**key == "name") {
            if (name) {
                return std::unexpected(object->error("duplicate field `name`"));
            }
            auto text = object->value().read_text();
            if (!text) {
                return std::unexpected(text.error());
            }
            name = *text;
        } else if (auto dropped = object->value().discard(); !dropped) {
            // An unknown key may hold any value, but that value still has to be valid JSON;
            // otherwise its error ends the whole read.
            return std::unexpected(dropped.error());
        }
    }
    // Runs once the closing brace has been met, which is the position the error shows. With both
    // keys absent, seq is the one reported because it is tested first.
    if (!seq) {
        return std::unexpected(object->error("missing field `seq`"));
    }
    if (!name) {
        return std::unexpected(object->error("missing field `name`"));
    }
    return std::pair{*seq, *name};
}

// Joins the two fields with a slash, as in "7/n", or gives the bare error message.
std::string pair_text(std::string_view input) {
    auto result = zopack::read_json_text(input, read_pair);
    return result ? std::to_string(result->first) + "/" + result->second : result.error();
}

// The second "seq" begins at column 10 in both inputs. Its value would fail in its own way, once
// as a string where a number is wanted and once as broken syntax, so getting the duplicate error
// shows that the value wasn't looked at.
TEST(JsonObjectTest, RefusesDuplicateKeyBeforeItsValue) {
    EXPECT_EQ(pair_text("{\"seq\":1,\"seq\":\"x\",\"name\":\"a\"}"),
              "duplicate field `seq` at line 1 column 10");
    EXPECT_EQ(pair_text("{\"seq\":1,\"seq\":[[[,,]]]}"),
              "duplicate field `seq` at line 1 column 10");
}

TEST(JsonObjectTest, DropsUnknownKeysAndReportsMissingOnes) {
    EXPECT_EQ(pair_text("{\"x\":{\"y\":[1,{\"z\":null}]},\"name\":\"n\",\"seq\":7}"), "7/n");
    EXPECT_EQ(pair_text("{}"), "missing field `seq` at line 1 column 2");
    EXPECT_EQ(pair_text("{\"seq\":1,\n  \"extra\":true }"),
              "missing field `name` at line 2 column 16");
    EXPECT_EQ(pair_text("{\"se\\u0071\":2,\"name\":\"\"}"), "2/");
    EXPECT_EQ(pair_text("{\"Seq\":2,\"seq\":3,\"name\":\"\"}"), "3/");
}

// The words after "expected" are the text handed to read_object. In the last input the array is
// both the wrong type and malformed, and the syntax error wins: the value is checked before the
// type error is given.
TEST(JsonObjectTest, NamesTheExpectedShapeOnWrongType) {
    EXPECT_EQ(pair_text("[1,2]"),
              "invalid type: sequence, expected struct Pair at line 1 column 1");
    EXPECT_EQ(pair_text("\"x\""), "invalid type: string, expected struct Pair at line 1 column 1");
    EXPECT_EQ(pair_text("true"), "invalid type: boolean, expected struct Pair at line 1 column 1");
    EXPECT_EQ(pair_text("[1,]"), "trailing comma at line 1 column 4");
}

// Asks for three elements where two exist. The third next finds the closing bracket, so the error
// takes its length from count(), which is 2, and its position from that bracket at column 6.
TEST(JsonArrayTest, CountsElementsAndRefusesExtraOnes) {
    auto result = zopack::read_json_text(
        "[1, 2]", [](JsonValue& root) -> std::expected<std::size_t, std::string> {
            auto array = root.read_array("tuple struct Two");
            if (!array) {
                return std::unexpected(array.error());
            }
            for (int i = 0; i < 3; ++i) {
                auto element = array->next();
                if (!element) {
                    return std::unexpected(element.error());
                }
                if (!*element) {
                    return std::unexpected(
                        array->error("invalid length " + std::to_string(array->count()) +
                                     ", expected tuple struct Three with 3 elements"));
                }
                if (auto number = (*element)->read_u32(); !number) {
                    return std::unexpected(number.error());
                }
            }
            return array->count();
        });
    EXPECT_EQ(result.error(),
              "invalid length 2, expected tuple struct Three with 3 elements at line 1 column 6");
}

} // namespace

namespace {

// Values a caller never reads are still validated when the reader moves past them.
std::string skip_all(std::string_view text) {
    // Gives the number of keys or elements at the top level as text, or the first error. It asks
    // for the next key or element without touching the one it has just been given, which leaves
    // the checking of that value to the reader.
    auto result =
        zopack::read_json_text(text, [](JsonValue& root) -> std::expected<int, std::string> {
            // kind() may hold an error instead of a kind. The comparison is then false, and
            // control goes on to read_array below.
            if (root.kind() == zopack::JsonKind::object) {
                auto object = root.read_object("a map");
                if (!object) {
                    return std::unexpected(object.error());
                }
                int keys = 0;
                while (true) {
                    auto key = object->next_key();
                    if (!key) {
                        return std::unexpected(key.error());
                    }
                    if (!*key) {
                        return keys;
                    }
                    ++keys;
                }
            }
            auto array = root.read_array("a list");
            if (!array) {
                return std::unexpected(array.error());
            }
            while (true) {
                auto element = array->next();
                if (!element) {
                    return std::unexpected(element.error());
                }
                if (!*element) {
                    // count() includes elements that were handed out but not read. Nested elements
                    // don't add to it, so "[1,[2,{\"a\":null}],\"x\"]" gives 3.
                    return static_cast<int>(array->count());
                }
            }
        });
    return result ? std::to_string(*result) : result.error();
}

// Skipped values are held to the same rules as discarded ones, down to the nesting limit: the
// outer bracket plus 128 inner ones fail at column 129. A faulty value is caught even if it is the
// last one, as with key "b" in the sixth input, because asking for the following key has to pass
// over it first.
TEST(JsonUnreadValueTest, IsValidatedWhenPassedOver) {
    EXPECT_EQ(skip_all("[1,[2,{\"a\":null}],\"x\"]"), "3");
    EXPECT_EQ(skip_all("[1,[2,{\"a\" null}]]"), "expected `:` at line 1 column 12");
    EXPECT_EQ(skip_all("[\"\\ud800\",1]"),
              "invalid string: bad escape or unpaired surrogate at line 1 column 2");
    EXPECT_EQ(skip_all("[01]"), "invalid number at line 1 column 2");
    EXPECT_EQ(skip_all("{\"a\":tru,\"b\":1}"), "expected value at line 1 column 6");
    EXPECT_EQ(skip_all("{\"a\":[[[]]],\"b\":{\"c\":[1,]}}"), "trailing comma at line 1 column 25");
    EXPECT_EQ(skip_all("{\"a\":1,\"b\":{}}"), "2");
    EXPECT_EQ(skip_all("[" + std::string(128, '[') + std::string(128, ']') + "]"),
              "recursion limit exceeded at line 1 column 129");
}

} // namespace

namespace {

TEST(JsonDocumentTest, ThreadsReadTheirOwnDocumentsAtOnce) {
    std::vector<std::thread> threads;
    // One counter per thread, sized before the threads start. Each thread writes to its own
    // element and the vector isn't resized, so no lock is needed.
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value because the loop goes on changing t while the
        // threads run.
        threads.emplace_back([t, &failures] {
            // Thread 2, for example, builds {"thread":2,"list":["0","2","4",...,"198"]}, so its
            // strings differ from those of the other threads and mixed-up data would show in the
            // result.
            std::string text = "{\"thread\":" + std::to_string(t) + ",\"list\":[";
            for (int i = 0; i < 100; ++i) {
                text += (i ? ",\"" : "\"") + std::to_string(i * t) + "\"";
            }
            text += "]}";
            for (int round = 0; round < 200; ++round) {
                // Two documents alive at once on one thread: only one can have the spare parser.
                zopack::JsonDocument other("[1]");
                auto read = read_whole(text);
                // The number shows as "_", so the list has to identify the thread. It begins with
                // '0' for all of them and ends with 99 * t, which is '198' for thread 2. The first
                // test also demands that the match starts at position 0, which an error text would
                // fail.
                if (read.find("{thread:_,list:['0'") != 0 ||
                    read.find("'" + std::to_string(99 * t) + "']}") == std::string::npos) {
                    ++failures[static_cast<std::size_t>(t)];
                }
                // The first document is read after the second has come and gone, so it must have
                // kept its own state in the meantime.
                if (other.root()->discard().has_value() != true) {
                    ++failures[static_cast<std::size_t>(t)];
                }
            }
        });
    }
    // All threads have to be joined before the counters are compared, as that makes their writes
    // visible here. Destroying a thread that is still joinable would also end the program.
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, std::vector<int>(8, 0));
}

} // namespace
