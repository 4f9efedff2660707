/*
 * Checks the pieces from which an answer to the game page is made: the response with its fixed
 * headers, the content type of a path, the byte range asked for, and a map document without its hd
 * keys. Each function is called directly with literal input, with no store, window or network, so
 * the tests share no state. Path and range rules are tables whose input is printed when a row
 * fails. The strip tests compare whole texts, because the result is either the input byte for byte
 * or a document written anew.
 */
#include "game/answers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zarvo::game {
namespace {

// The whole header list is compared, so a missing, extra or changed header fails the test.
TEST(ProtocolResponseTest, FixedHeadersComeFirstThenTheExtraOnesInOrder) {
    auto const response = protocol_response(206, "image/png", "abc",
                                            {{"x-zo-net", "1"}, {"Content-Range", "bytes 0-2/9"}});
    EXPECT_EQ(response.status, 206);
    EXPECT_EQ(response.body, "abc");
    shell::Headers const expected{{"Content-Type", "image/png"},
                                  {"Access-Control-Allow-Origin", "*"},
                                  {"Accept-Ranges", "bytes"},
                                  {"Cache-Control", "no-cache"},
                                  {"x-zo-net", "1"},
                                  {"Content-Range", "bytes 0-2/9"}};
    EXPECT_EQ(response.headers, expected);
}

struct MimeCase {
    char const* path;
    char const* type;
};

// The key is the text after the last dot, compared without regard to case, so "a.PNG" is a
// picture. With no dot, nothing after it, or a dot that belongs to a folder as in "data.old/file",
// the general binary type is given. "webmanifest" has 11 letters and is the longest key accepted
// here.
TEST(MimeForPathTest, TableOfPaths) {
    MimeCase const cases[] = {
        {"a.PNG", "image/png"},
        {"oyna", "application/octet-stream"},
        {"data.old/file", "application/octet-stream"},
        {"x.", "application/octet-stream"},
        {"x.woff2", "font/woff2"},
        {"x.Woff", "font/woff"},
        {"js/main.js", "text/javascript"},
        {"m.mjs", "text/javascript"},
        {"index.htm", "text/html; charset=utf-8"},
        {"index.html", "text/html; charset=utf-8"},
        {"a.css", "text/css"},
        {"a.jpg", "image/jpeg"},
        {"a.jpeg", "image/jpeg"},
        {"a.gif", "image/gif"},
        {"a.svg", "image/svg+xml"},
        {"a.ico", "image/x-icon"},
        {"a.cur", "image/x-icon"},
        {"a.webp", "image/webp"},
        {"a.ttf", "font/ttf"},
        {"a.mp3", "audio/mpeg"},
        {"a.wav", "audio/wav"},
        {"a.ogg", "audio/ogg"},
        {"a.mp4", "video/mp4"},
        {"a.webm", "video/webm"},
        {"a.txt", "text/plain; charset=utf-8"},
        {"a.json", "application/json"},
        {"a.wasm", "application/wasm"},
        {"site.webmanifest", "application/manifest+json"},
        {"a.x", "application/octet-stream"},            // key shorter than 2
        {"a.abcdefghijkl", "application/octet-stream"}, // key longer than 11
        {"a.bin", "application/octet-stream"},
    };
    for (MimeCase const& test : cases) {
        EXPECT_EQ(mime_for_path(test.path), test.type) << test.path;
    }
}

// The range is half open: it ends one past the last byte, while the header names the last byte
// itself. No value means that the header yields no range.
struct RangeCase {
    char const* header;
    std::optional<EntryRange> range;
};

TEST(ParseRangeHeaderTest, TableForAThousandBytes) {
    // "bytes=0-99" becomes 0 to 100, an end past the entry is cut to 1000, and "bytes=-100" counts
    // back from the end: 1000 - 100 = 900. The two sides differ on bad numbers: a start that
    // cannot be read or is too large gives none, but such an end falls back to the end of the
    // entry, so "0-abc" and "0-1,5-9" cover it whole. A non-ASCII byte rejects the header
    // altogether.
    RangeCase const cases[] = {
        {"bytes=0-99", EntryRange{0, 100}},
        {"bytes=900-", EntryRange{900, 1000}},
        {"bytes=500-5000", EntryRange{500, 1000}},
        {"bytes=-100", EntryRange{900, 1000}},
        {"bytes=-5000", EntryRange{0, 1000}},
        {"bytes=-0", std::nullopt},
        {"bytes=-", std::nullopt},
        {"bytes=1000-", std::nullopt},
        {"bytes=5-3", std::nullopt},
        {"bytes=a-5", std::nullopt},
        {"Bytes=0-1", std::nullopt},
        {"bytes= 0-1", std::nullopt},
        {"bytes=0-abc", EntryRange{0, 1000}},
        {"bytes=0-1,5-9", EntryRange{0, 1000}},
        {"bytes=+5-+9", EntryRange{5, 10}},
        {"bytes=+-5", std::nullopt},
        {"bytes=0", std::nullopt},
        {"bytes=99999999999999999999-", std::nullopt},
        {"bytes=0-99999999999999999999", EntryRange{0, 1000}},
        {"bytes=0-\xc3\xa9", std::nullopt},
    };
    for (RangeCase const& test : cases) {
        shell::Headers const headers{{"Range", test.header}};
        EXPECT_EQ(parse_range_header(headers, 1000), test.range) << test.header;
    }
}

// An entry of 0 bytes has no byte to start from, so even "bytes=0-" gives none. The lower-case
// name here and "Range" in the table are both found.
TEST(ParseRangeHeaderTest, NoHeaderOrAnEmptyEntryGivesNone) {
    EXPECT_EQ(parse_range_header({}, 1000), std::nullopt);
    for (char const* header : {"bytes=0-99", "bytes=-1", "bytes=0-"}) {
        EXPECT_EQ(parse_range_header({{"range", header}}, 0), std::nullopt) << header;
    }
}

// The tab is no number, so the end falls back to the entry's 10 bytes; unlike a non-ASCII byte it
// does not reject the header.
TEST(ParseRangeHeaderTest, TabsAreVisibleTextButBreakTheNumber) {
    EXPECT_EQ(parse_range_header({{"range", "bytes=0-\t"}}, 10), (EntryRange{0, 10}));
}

// Once a key is removed the document is written anew, which drops the spaces and sorts the keys:
// "bg" now precedes "z".
TEST(StripHdVariantsTest, RemovedKeyGivesCompactSortedDocument) {
    EXPECT_EQ(strip_hd_variants(R"({"z": 1, "bg": {"hd": "x.png", "a": [1, 2]}})"),
              R"({"bg":{"a":[1,2]},"z":1})");
}

// An "hd" at the top level or directly in a parallax element is not one to remove. With no change
// made, the odd spacing must survive too.
TEST(StripHdVariantsTest, NothingToRemoveComesBackByteForByte) {
    std::string const text = R"( {"z": 1,  "bg": {"a": 2}, "hd": 3, "parallax": [{"hd": 1}]} )";
    EXPECT_EQ(strip_hd_variants(text), text);
}

// Only objects inside a "puzzles" array lose the key. The 9 beside it, the plain 3, the "s" and a
// "puzzles" that is itself an object stay.
TEST(StripHdVariantsTest, PuzzlesLoseTheirHdKeysAndOtherElementsStay) {
    std::string const text =
        R"({"parallax":[{"hd":9,"puzzles":[{"hd":1,"b":2},3,{"c":4}]},"s",{"puzzles":{"hd":1}}]})";
    EXPECT_EQ(strip_hd_variants(text),
              R"({"parallax":[{"hd":9,"puzzles":[{"b":2},3,{"c":4}]},"s",{"puzzles":{"hd":1}}]})");
}

TEST(StripHdVariantsTest, RepeatedKeyKeepsItsLastValue) {
    EXPECT_EQ(strip_hd_variants(R"({"a":1,"bg":{"hd":0},"a":2})"), R"({"a":2,"bg":{}})");
}

// Several of these texts hold a bg.hd that would be removed from a valid object, so their return
// unchanged shows that the document as a whole was passed over.
TEST(StripHdVariantsTest, NonObjectsAndBrokenDocumentsPassUnchanged) {
    for (std::string_view const text : {R"([{"bg":{"hd":1}}])", R"({"bg":{"hd":1})", "", "nope",
                                        R"({"bg":{"hd":1}} {})", "\"bg\""}) {
        EXPECT_EQ(strip_hd_variants(std::string(text)), text) << text;
    }
}

// The bg.hd here could be removed, so the unchanged text shows that depth alone, 100000 arrays,
// stops the work.
TEST(StripHdVariantsTest, HostileNestingPassesUnchangedWithoutParsing) {
    std::string text = R"({"bg":{"hd":1},"deep":)";
    text += std::string(100000, '[');
    text += std::string(100000, ']');
    text += "}";
    EXPECT_EQ(strip_hd_variants(text), text);
}

TEST(StripHdVariantsTest, NestingWithinTheLimitIsStripped) {
    std::string text = R"({"bg":{"hd":1},"deep":)";
    text += std::string(100, '[');
    text += std::string(100, ']');
    text += "}";
    EXPECT_EQ(strip_hd_variants(text),
              R"({"bg":{},"deep":)" + std::string(100, '[') + std::string(100, ']') + "}");
}

// The string holds 1000 opening brackets, then an escaped quote and two more. The escaped quote
// must not end the string, and none of the brackets may count as depth.
TEST(StripHdVariantsTest, BracketsInsideStringsDoNotCountAsNesting) {
    std::string text = R"({"bg":{"hd":1},"s":")" + std::string(1000, '[') + R"(\"[["})";
    EXPECT_EQ(strip_hd_variants(text), R"({"bg":{},"s":")" + std::string(1000, '[') + R"(\"[["})");
}

} // namespace
} // namespace zarvo::game
