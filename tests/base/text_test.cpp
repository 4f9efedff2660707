/*
 * Checks the text helpers at the edges of their rules: which byte sequences pass as UTF-8 and how
 * bad ones are replaced, and that trimming, lowering and comparing act on ASCII alone and leave
 * other bytes as they are. One test compares the validity check with the pack library's over
 * generated sequences.
 */
#include "base/text.hpp"

#include <zopack/utf8.hpp>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

namespace zarvo {
namespace {

TEST(Utf8Test, ValidityAndLossyForm) {
    EXPECT_TRUE(is_valid_utf8("plain"));
    EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x8E\xAE"));
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));         // overlong
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));     // surrogate
    EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80")); // above U+10FFFF
    EXPECT_FALSE(is_valid_utf8("\xE2\x82"));         // cut short
    // The two bytes of the cut sequence become one replacement character together, and the "z"
    // after them is kept. On the next line neither byte can open a sequence, so each gets its own.
    EXPECT_EQ(utf8_lossy("a\xE2\x82z"), "a\xEF\xBF\xBDz");
    EXPECT_EQ(utf8_lossy("\xFF\xFE"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(utf8_lossy("ok\xC3\xA9"), "ok\xC3\xA9");
}

// The launcher's check and the pack library's must agree: the store reads manifest texts through
// the one, the environment through the other. Every sequence of up to three bytes drawn from the
// boundary bytes of the encoding.
TEST(Utf8Test, AgreesWithThePackLibrary) {
    constexpr std::array<unsigned char, 18> bytes{0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90,
                                                  0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xDF,
                                                  0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5};
    std::string text;
    // A failed ASSERT in here leaves just this lambda; the loops go on to the next sequence.
    auto check = [&] {
        ASSERT_EQ(is_valid_utf8(text), zopack::valid_utf8(text)) << ::testing::PrintToString(text);
        EXPECT_EQ(is_valid_utf8(utf8_lossy(text)), true);
        if (is_valid_utf8(text)) {
            EXPECT_EQ(utf8_lossy(text), text);
        }
    };
    for (unsigned char first : bytes) {
        text.assign(1, static_cast<char>(first));
        check();
        for (unsigned char second : bytes) {
            text.assign({static_cast<char>(first), static_cast<char>(second)});
            check();
            for (unsigned char third : bytes) {
                text.assign({static_cast<char>(first), static_cast<char>(second),
                             static_cast<char>(third)});
                check();
                // Reaches the four-byte sequences: F0 90 80 becomes F0 90 80 80, the first code
                // point that needs four bytes. The next assign discards the added byte.
                text.push_back('\x80');
                check();
            }
        }
    }
}

struct TrimCase {
    std::string_view text;
    std::string_view characters;
    std::string_view expected;
};

// The set of characters decides: vertical tab and form feed stay when it lacks them, and the bytes
// of a no-break space are not ASCII white space.
TEST(TextTest, TrimTakesOnlyTheGivenCharactersFromBothEnds) {
    for (auto const& [text, characters, expected] : {
             TrimCase{"  a b \t\r\n", ascii_white_space, "a b"},
             TrimCase{"\v\fx\v", ascii_white_space, "x"},
             TrimCase{"\vx\f", " \t\r\n", "\vx\f"},
             TrimCase{" \t ", ascii_white_space, ""},
             TrimCase{"", ascii_white_space, ""},
             TrimCase{"\xC2\xA0x", ascii_white_space, "\xC2\xA0x"},
         }) {
        EXPECT_EQ(trim(text, characters), expected) << ::testing::PrintToString(text);
    }
}

TEST(TextTest, AsciiLowerLeavesEveryOtherByte) {
    // The signs at the end are the neighbours of A, Z, a and z, where a range that is off by one
    // would show.
    EXPECT_EQ(ascii_lower("Zarvo-ONLINE 09@[`{"), "zarvo-online 09@[`{");
    EXPECT_EQ(ascii_lower("\xC3\x84\xC4\xB0"), "\xC3\x84\xC4\xB0");
    EXPECT_EQ(ascii_lower('Q'), 'q');
    EXPECT_EQ(ascii_lower('\xC9'), '\xC9');
}

TEST(TextTest, CaseFreeComparisonFoldsOnlyAsciiLetters) {
    EXPECT_TRUE(equal_ignoring_ascii_case("Content-TYPE", "content-type"));
    EXPECT_TRUE(equal_ignoring_ascii_case("", ""));
    EXPECT_FALSE(equal_ignoring_ascii_case("inf", "infinity"));
    EXPECT_FALSE(equal_ignoring_ascii_case("a[", "A{")); // '[' and '{' lie 32 apart
    // The second bytes, A9 and 89, also lie 32 apart, yet they are not letters.
    EXPECT_FALSE(equal_ignoring_ascii_case("\xC3\xA9", "\xC3\x89"));
}

} // namespace
} // namespace zarvo
