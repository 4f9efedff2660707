/*
 * Checks the store's steps for making folders and part records durable, through their results and
 * the files they leave behind. The first tests cover flushing and creating folders, including the
 * errors for paths that do not fit. The fixture tests then write a part record, or plant its text
 * by hand, and read the digest and the durable length back separately. Damaged, older and absent
 * records must each keep their own outcome.
 */
#include "store/file_descriptor.hpp"
#include "store/part_origin.hpp"
#include "store/state_files.hpp"

#include "store_test_helpers.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace zarvo {
namespace {

using store_tests::read_file;
using store_tests::write_file;
using zarvo::testing::TempFolder;

TEST(FlushFolderTest, FolderIsFlushedAndOtherPathsGiveTheirError) {
    TempFolder root;
    write_file(root.path() / "file", "x");
    struct Case {
        std::string name;
        std::filesystem::path path;
        int error; // 0: flushed
    };
    for (auto const& item :
         {Case{"folder", root.path(), 0}, Case{"missing", root.path() / "none", ENOENT},
          Case{"file", root.path() / "file", ENOTDIR}}) {
        auto flushed = flush_folder(item.path);
        if (item.error == 0) {
            EXPECT_TRUE(flushed) << item.name;
        } else {
            // The fatal check comes first because an error code can be read only from a failed
            // result.
            ASSERT_FALSE(flushed) << item.name;
            EXPECT_EQ(flushed.error().code, item.error) << item.name;
        }
    }
}

TEST(CreateFoldersDurablyTest, MakesEveryMissingFolderAndAcceptsAnExistingOne) {
    TempFolder root;
    auto const folder = root.path() / "a" / "b" / "c";
    ASSERT_TRUE(create_folders_durably(folder));
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_TRUE(create_folders_durably(folder));
}

TEST(CreateFoldersDurablyTest, FileInTheWayIsReported) {
    TempFolder root;
    write_file(root.path() / "a", "x");
    // "a" is a file, so "b" cannot be made below it. Only a nonzero code is required, not a
    // particular one.
    auto made = create_folders_durably(root.path() / "a" / "b");
    ASSERT_FALSE(made);
    EXPECT_NE(made.error().code, 0);
}

class PartDurableLengthTest : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(root.path() / "packs"); }
    TempFolder root;
    // 64 characters is the length of a SHA-256 digest in hex. The parentheses matter:
    // std::string{64, 'a'} would be the two characters "@a".
    std::string const digest = std::string(64, 'a');
};

TEST_F(PartDurableLengthTest, NewRecordHoldsNoBytesOnDiskUntilALengthIsRecorded) {
    record_part_origin(root.path(), "alpha", digest);
    EXPECT_EQ(read_part_origin(root.path(), "alpha"), digest);
    EXPECT_EQ(read_part_durable_length(root.path(), "alpha"), 0u);
    record_part_durable_length(root.path(), "alpha", 123'456'789);
    EXPECT_EQ(read_part_durable_length(root.path(), "alpha"), 123'456'789u);
    // A shorter number after a longer one shows that the old length is replaced whole, with no
    // digits of 123456789 left behind. The length may also go down.
    record_part_durable_length(root.path(), "alpha", 7);
    EXPECT_EQ(read_part_durable_length(root.path(), "alpha"), 7u);
    EXPECT_EQ(read_part_origin(root.path(), "alpha"), digest);
}

TEST_F(PartDurableLengthTest, RecordsWithoutAReadableLengthGiveNone) {
    auto const path = part_origin_path(root.path(), "alpha");
    // In turn: no length at all, an empty one, 21 digits instead of 20, a letter as the last
    // character, 20 digits whose value exceeds the 64-bit maximum 18446744073709551615, and an
    // empty file.
    for (std::string const& text :
         {digest, digest + "\n", digest + "\n00000000000000000012" + "3",
          digest + "\n0000000000000000001x", digest + "\n99999999999999999999", std::string()}) {
        write_file(path, text);
        EXPECT_EQ(read_part_durable_length(root.path(), "alpha"), std::nullopt) << text;
    }
}

TEST_F(PartDurableLengthTest, OlderRecordOfTheDigestAloneIsLeftAsItIs) {
    auto const path = part_origin_path(root.path(), "alpha");
    write_file(path, digest);
    // The call must not add a length to a record that has no room for one, so the file stays the
    // same byte for byte.
    record_part_durable_length(root.path(), "alpha", 99);
    EXPECT_EQ(read_file(path), digest);
    EXPECT_EQ(read_part_origin(root.path(), "alpha"), digest);
}

TEST_F(PartDurableLengthTest, NoRecordStaysNoRecord) {
    // A length without a digest would say nothing about which part it belongs to, so no file may
    // appear.
    record_part_durable_length(root.path(), "alpha", 99);
    EXPECT_FALSE(std::filesystem::exists(part_origin_path(root.path(), "alpha")));
}

} // namespace
} // namespace zarvo
