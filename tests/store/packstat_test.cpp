/*
 * Checks reading and writing of two JSON files under the state folder, the pack stat map and the
 * group name list. The reader refuses a faulty text as a whole, and load_packstat turns a missing
 * or refused file into an empty map. File tests run on temporary folders and compare either the
 * exact bytes or the round trip.
 */
#include "store/state_files.hpp"

#include "store_test_helpers.hpp"
#include "support/temp_folder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zarvo {
namespace {

using store_tests::read_file;
using store_tests::write_file;
using zarvo::testing::TempFolder;

constexpr unsigned __int128 two_to_64 = static_cast<unsigned __int128>(1) << 64;

TEST(PackStatReaderTest, ReadsMembers) {
    auto stats =
        read_packstat_map(R"({"a":[10,1700000000123456789],"b":[0,0],"c":[18446744073709551615,)"
                          R"(340282366920938463463374607431768211455]})");
    ASSERT_TRUE(stats) << stats.error();
    EXPECT_EQ(stats->size(), 3u);
    EXPECT_EQ(stats->at("a"), (PackStat{10, 1700000000123456789u}));
    EXPECT_EQ(stats->at("b"), (PackStat{0, 0}));
    EXPECT_EQ(stats->at("c").size, 18446744073709551615u);
    // Inverting 128 bits of zero gives 2^128 - 1, the largest mtime, which is the second number
    // read for c.
    EXPECT_TRUE(stats->at("c").mtime == ~static_cast<unsigned __int128>(0));
}

TEST(PackStatReaderTest, EmptyObjectAndTrailingWhitespace) {
    EXPECT_TRUE(read_packstat_map("{}"));
    EXPECT_TRUE(read_packstat_map("{\"a\":[1,2]}\n"));
    EXPECT_TRUE(read_packstat_map("{\"a\":[1,2]} \t\r\n"));
}

class PackStatRefusedTest : public ::testing::TestWithParam<char const*> {};

TEST_P(PackStatRefusedTest, WholeFileRefused) {
    EXPECT_FALSE(read_packstat_map(GetParam()));
}

// One bad member refuses the good ones too, as with b being null. 2^64 as size and 2^128 as mtime
// are each one above the largest value; 2.0 and 2e3 are refused though whole, as only plain
// integers count.
INSTANTIATE_TEST_SUITE_P(Texts, PackStatRefusedTest,
                         ::testing::Values(R"({"a":[1,2]}x)", R"({"a":[1,2]};)", R"({"a":[1,2,3]})",
                                           R"({"a":[1]})", R"({"a":[]})", R"({"a":[-1,2]})",
                                           R"({"a":[1,2.0]})", R"({"a":[1,2e3]})",
                                           R"({"a":[18446744073709551616,2]})",
                                           R"({"a":[1,340282366920938463463374607431768211456]})",
                                           R"({"a":{"size":1,"mtime":2}})", R"([["a",1,2]])",
                                           R"({"a":[1,2],"b":null})", "", "\xef\xbb\xbf{}",
                                           R"({"a":[1,"2"]})"));

// The value has 3 in its upper 64 bits and 5 in the lower, so cutting it to 64 bits would bring
// back 5.
TEST(PackStatFileTest, MtimeAboveTwoToThe64SurvivesSaveAndLoad) {
    TempFolder root;
    PackStatMap stats{{"big", PackStat{7, two_to_64 * 3 + 5}}, {"small", PackStat{1, 2}}};
    save_packstat(root.path(), stats);
    EXPECT_EQ(load_packstat(root.path()), stats);
}

TEST(PackStatFileTest, WrittenCompactly) {
    TempFolder root;
    save_packstat(root.path(), {{"a\"b", PackStat{1, two_to_64}}});
    EXPECT_EQ(read_file(root.path() / "state/packstat.json"),
              R"({"a\"b":[1,18446744073709551616]})");
    // Saving again replaces the file instead of merging, and an empty map still writes an object.
    save_packstat(root.path(), {});
    EXPECT_EQ(read_file(root.path() / "state/packstat.json"), "{}");
}

TEST(PackStatFileTest, MissingOrMalformedFileIsEmpty) {
    TempFolder root;
    EXPECT_TRUE(load_packstat(root.path()).empty());
    write_file(root.path() / "state/packstat.json", R"({"a":[1,2]}x)");
    EXPECT_TRUE(load_packstat(root.path()).empty());
    write_file(root.path() / "state/packstat.json", R"({"a":[1,2],"b":[1,2,3]})");
    EXPECT_TRUE(load_packstat(root.path()).empty());
    write_file(root.path() / "state/packstat.json", "{\"a\":[1,2]}\n");
    EXPECT_EQ(load_packstat(root.path()).size(), 1u);
}

TEST(PackStatFileTest, SaveIntoUnwritableFolderIsDropped) {
    TempFolder root;
    // A plain file named state blocks creation of the folder; the save must swallow that failure,
    // not throw.
    write_file(root.path() / "state", "a file where the folder must be");
    save_packstat(root.path(), {{"a", PackStat{1, 2}}});
    EXPECT_TRUE(load_packstat(root.path()).empty());
}

TEST(GroupsJsonTest, ReadsBackAsAStringList) {
    TempFolder root;
    // Unsorted names, non-ASCII bytes, a quote and a backslash must come back in the same order
    // and unescaped.
    std::vector<std::string> names{"b", "a", "\xc3\xbc", "q\"\\"};
    write_groups_json(root.path(), names);
    EXPECT_EQ(parse_string_list(read_file(root.path() / "state/groups.json")), names);
}

} // namespace
} // namespace zarvo
