/*
 * Feeds gzip data to the shard parser and plain JSON to the entry reader beneath it, and compares
 * entry counts or exact error texts. A shard's id is derived from its uncompressed text, so most
 * shard tests build a text, take its id, compress it and then spoil one of the three. Reaching a
 * JSON error through the parser needs an id that matches the broken text. The table at the end
 * skips gzip and digest and pins the reader's messages with their columns.
 */
#include "support/case_names.hpp"
#include "support/content_builder.hpp"

#include <zopack/shard.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

using zarvo::testing::gzip_bytes;
using zarvo::testing::printable;
using zarvo::testing::sha256_hex;

std::string id_of(std::string_view text) {
    // The id is the first 32 hex digits, half of the SHA-256, taken over the text before
    // compression. How the gzip was made therefore does not affect it.
    return sha256_hex(text).substr(0, 32);
}

std::string parse(std::string_view id, std::string const& bytes) {
    auto result = zopack::parse_shard(
        id, {reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size()});
    if (!result) {
        return result.error();
    }
    // Only the count is reported; tests that look at the entries' contents call the library
    // directly.
    return std::to_string(result->size()) + " entries";
}

std::string const entry_text =
    R"(["ui/a.txt","base",0,5,"00112233445566778899aabbccddeeff","f","v1","",0,0,""])";
// The line break between the entries and the one at the end are part of the digest, and they also
// show that the reader accepts white space there. This string is built from entry_text, which must
// stay defined above it.
std::string const shard_text = "[" + entry_text + ",\n " + entry_text + "]\n";

TEST(ParseShardTest, ReadsAShardNamedByItsDigest) {
    auto const bytes = gzip_bytes(shard_text);
    auto result = zopack::parse_shard(
        id_of(shard_text), {reinterpret_cast<std::uint8_t const*>(bytes.data()), bytes.size()});
    // Stops before the result is read, since an error holds no entries.
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ(result->size(), 2u);
    zopack::FileEntry expected{
        "ui/a.txt", "base", 0, 5, "00112233445566778899aabbccddeeff", "f", "v1", "", 0, 0, ""};
    EXPECT_EQ((*result)[0], expected);
}

TEST(ParseShardTest, RefusesAOneByteDifference) {
    std::string changed = shard_text;
    // Turns the first "v1" into "w1". The text remains valid JSON of the same length, so the
    // digest is what gives the change away.
    changed[changed.find("v1")] = 'w';
    std::string const id = id_of(shard_text);
    EXPECT_EQ(parse(id, gzip_bytes(changed)), "shard " + id + ": hash mismatch");
}

TEST(ParseShardTest, NeverMatchesAnUpperCaseId) {
    std::string id = id_of(shard_text);
    for (char& c : id) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // Guards the test itself: an id made of digits alone would be unchanged by upper-casing and
    // would prove nothing.
    ASSERT_NE(id, id_of(shard_text));
    EXPECT_EQ(parse(id, gzip_bytes(shard_text)), "shard " + id + ": hash mismatch");
}

TEST(ParseShardTest, ReportsGzipErrors) {
    std::string const id = id_of(shard_text);
    EXPECT_EQ(parse(id, "not gzip at all"), "shard " + id + ": incorrect header check");
    auto const bytes = gzip_bytes(shard_text);
    // A gzip member ends with eight bytes, a CRC and a length. Cutting six leaves the compressed
    // text whole but the trailer incomplete, which is still an error.
    EXPECT_EQ(parse(id, bytes.substr(0, bytes.size() - 6)),
              "shard " + id + ": unexpected end of file");
    // No bytes at all counts as a truncated stream, not as a shard without entries.
    EXPECT_EQ(parse(id, ""), "shard " + id + ": unexpected end of file");
    // The CRC in front of the length stays right, so inflating gets as far as the length check.
    // The text itself is undamaged and matches the id, yet the shard is refused.
    std::string corrupt = bytes;
    corrupt[corrupt.size() - 3] ^= 0x55; // the length in the gzip trailer
    EXPECT_EQ(parse(id, corrupt), "shard " + id + ": incorrect length check");
}

TEST(ParseShardTest, ReadsConcatenatedGzipMembers) {
    // The cut falls inside the first entry, so neither part is JSON alone. Both members must be
    // inflated and joined before the digest and the parser see them.
    std::string const first = shard_text.substr(0, 40);
    std::string const second = shard_text.substr(40);
    EXPECT_EQ(parse(id_of(shard_text), gzip_bytes(first) + gzip_bytes(second)), "2 entries");
}

TEST(ParseShardTest, StopsInflatingBeyondOneGibibyte) {
    // 17 members of 64 MiB of spaces: about 1 MiB of gzip for 1088 MiB of text.
    std::string const member = gzip_bytes(std::string(std::size_t{64} << 20, ' '));
    // Sixteen members come to exactly 1024 MiB and the seventeenth passes it, so the limit has to
    // count the total over all members. Compressing one member and repeating it keeps the input
    // small.
    std::string bomb;
    for (int i = 0; i < 17; ++i) {
        bomb += member;
    }
    EXPECT_EQ(parse("00000000000000000000000000000000", bomb),
              "shard 00000000000000000000000000000000: too large");
}

TEST(ParseShardTest, PrefixesJsonErrors) {
    std::string const text = "[" + entry_text + ",]";
    std::string const id = id_of(text);
    // The column is that of the closing bracket: '[' is column 1, the entry ends at its size + 1,
    // the comma is at size + 2 and ']' at size + 3.
    EXPECT_EQ(parse(id, gzip_bytes(text)), "shard " + id + ": trailing comma at line 1 column " +
                                               std::to_string(entry_text.size() + 3));
}

struct EntriesCase {
    std::string text;
    std::string expected;
};

void PrintTo(EntriesCase const& c, std::ostream* out) {
    *out << printable(c.text);
}

class ReadFileEntriesTest : public testing::TestWithParam<EntriesCase> {};

TEST_P(ReadFileEntriesTest, ReadsOrRefuses) {
    auto result = zopack::read_file_entries(GetParam().text);
    EXPECT_EQ(result ? std::to_string(result->size()) + " entries" : result.error(),
              GetParam().expected);
}

// Columns count from 1. With ten elements the error points at the inner ']' (column 33), where the
// eleventh is missed; with twelve it points at the extra element (column 37). A wrong value is
// reported where it starts, as with -1 at column 11. The last row holds the largest u64, which
// must be read without overflow.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadFileEntriesTest,
    testing::Values(
        EntriesCase{"[]", "0 entries"}, EntriesCase{" [ ] \r\n\t", "0 entries"},
        EntriesCase{"{}", "invalid type: map, expected a sequence at line 1 column 1"},
        EntriesCase{"[" + entry_text + "]", "1 entries"},
        EntriesCase{"[{}]",
                    "invalid type: map, expected tuple struct FileEntry at line 1 column 2"},
        EntriesCase{R"([["a","b",0,1,"h","f","v","",0,0]])",
                    "invalid length 10, expected tuple struct FileEntry with 11 elements at line 1 "
                    "column 33"},
        EntriesCase{R"([[]])", "invalid length 0, expected tuple struct FileEntry with 11 elements "
                               "at line 1 column 3"},
        EntriesCase{R"([["a","b",0,1,"h","f","v","",0,0,"",1]])",
                    "trailing characters at line 1 column 37"},
        EntriesCase{R"([["a","b",-1,1,"h","f","v","",0,0,""]])",
                    "invalid value: integer `-1`, expected u64 at line 1 column 11"},
        EntriesCase{R"([["a",null,0,1,"h","f","v","",0,0,""]])",
                    "invalid type: null, expected a string at line 1 column 7"},
        EntriesCase{"[" + entry_text + "] []", "trailing characters at line 1 column " +
                                                   std::to_string(entry_text.size() + 4)},
        EntriesCase{"\xEF\xBB\xBF[]", "expected value at line 1 column 1"},
        EntriesCase{R"([["\u00e9","b",18446744073709551615,1,"h","","","p",1,2,"x"]])",
                    "1 entries"}));

TEST(ReadFileEntriesTest, DecodesEscapesInTexts) {
    auto result =
        zopack::read_file_entries(R"([["a\/b\u00e9\n","p",1,2,"h","k","v","fb",3,4,"fh"]])");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ((*result)[0].path, "a/b\xC3\xA9\n");
    EXPECT_EQ((*result)[0].fallback_pack, "fb");
    EXPECT_EQ((*result)[0].fallback_offset, 3u);
    EXPECT_EQ((*result)[0].fallback_size, 4u);
    EXPECT_EQ((*result)[0].fallback_hash, "fh");
}

} // namespace
