/*
 * Checks the small file layer under the store: replacing a file atomically, hashing and reading
 * files, and keeping the group list and the pack records. Writes go to a temporary file next to
 * the target, which is then renamed over it, so the tests look at leftovers, at obstacles in the
 * path and at inode numbers to see whether a write took place. The last part tests the quick pack
 * check, which compares size and modification time on disk with the manifest and with the recorded
 * stats and needs no hashing.
 */
#include "store/state_files.hpp"

#include "store_test_helpers.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace zarvo {
namespace {

using store_tests::read_file;
using store_tests::write_file;
using zarvo::testing::TempFolder;

// Being 128 bits wide, this factor makes every product of seconds and nanoseconds 128-bit too.
constexpr unsigned __int128 billion = 1'000'000'000u;

// The inode of a file: write_atomic renames a new file over its target, so an unchanged inode
// shows that nothing was written.
ino_t inode_of(std::filesystem::path const& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_ino;
}

// Sets access and modification time alike. It must return void because a failing ASSERT leaves the
// function with a plain return.
void set_mtime(std::filesystem::path const& path, std::int64_t seconds, long nanoseconds) {
    timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << std::strerror(errno);
}

TEST(IoErrorTest, FromErrnoNamesTheSystemTextAndNumber) {
    auto error = IoError::from_errno(ENOENT);
    EXPECT_EQ(error.code, ENOENT);
    EXPECT_EQ(error.message, "No such file or directory (os error 2)");
}

TEST(IoErrorTest, UnexpectedEofIsNoSystemError) {
    auto error = IoError::unexpected_eof();
    // Code 0 marks an error that no system call reported, so it cannot be confused with an errno
    // value.
    EXPECT_EQ(error.code, 0);
    EXPECT_FALSE(error.message.empty());
}

TEST(StatePathTest, PackAndShardPathsUnderTheInstallFolder) {
    EXPECT_EQ(pack_path("/games/zo", "base"), std::filesystem::path("/games/zo/packs/base.zop"));
    // The suffix .zop is appended. Replacing an extension would turn a.b into a.zop and let
    // different packs share one file.
    EXPECT_EQ(pack_path("/games/zo", "a.b"), std::filesystem::path("/games/zo/packs/a.b.zop"));
    EXPECT_EQ(
        shard_index_path("/games/zo", "0123456789abcdef0123456789abcdef"),
        std::filesystem::path("/games/zo/state/index/0123456789abcdef0123456789abcdef.json.gz"));
}

TEST(WriteAtomicTest, CreatesMissingStateFolder) {
    TempFolder root;
    auto target = root.path() / "state/current.bin";
    ASSERT_TRUE(write_atomic(target, std::string_view("saved")));
    EXPECT_EQ(read_file(target), "saved");
    // The temporary name swaps the last extension for .tmp, so current.bin is written as
    // current.tmp first. After a successful rename nothing is left under that name.
    EXPECT_FALSE(std::filesystem::exists(root.path() / "state/current.tmp"));
}

// The second text is shorter on purpose: writing into the old file in place would leave the tail
// of the first one behind.
TEST(WriteAtomicTest, ReplacesTheTargetWhole) {
    TempFolder root;
    auto target = root.path() / "settings.json";
    ASSERT_TRUE(write_atomic(target, std::string_view("a much longer first text")));
    ASSERT_TRUE(write_atomic(target, std::string_view("short")));
    EXPECT_EQ(read_file(target), "short");
}

TEST(WriteAtomicTest, WritesBytesAndEmptyContent) {
    TempFolder root;
    std::vector<std::uint8_t> bytes{0, 1, 2, 255};
    ASSERT_TRUE(write_atomic(root.path() / "a.bin", bytes));
    // The length is given because the expected content starts with a NUL byte, which would
    // otherwise end the string at once.
    EXPECT_EQ(read_file(root.path() / "a.bin"), std::string("\0\1\2\xff", 4));
    ASSERT_TRUE(write_atomic(root.path() / "empty.bin", std::string_view()));
    EXPECT_EQ(std::filesystem::file_size(root.path() / "empty.bin"), 0u);
}

TEST(WriteAtomicTest, TruncatesAStaleTemporaryFile) {
    TempFolder root;
    auto index = root.path() / "state/index";
    // Left over from an interrupted write: for abc.json.gz the temporary name is abc.json.tmp. If
    // the file were opened without truncation, 998 of the x bytes would follow the two new ones.
    write_file(index / "abc.json.tmp", std::string(1000, 'x'));
    ASSERT_TRUE(write_atomic(index / "abc.json.gz", std::string_view("gz")));
    EXPECT_EQ(read_file(index / "abc.json.gz"), "gz");
    EXPECT_FALSE(std::filesystem::exists(index / "abc.json.tmp"));
}

TEST(WriteAtomicTest, FileWhereTheFolderMustBeIsReported) {
    TempFolder root;
    write_file(root.path() / "state", "not a folder");
    auto written = write_atomic(root.path() / "state/current.bin", std::string_view("x"));
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().code, 0);
    // The number in the text must be the same one that the code field holds.
    EXPECT_TRUE(written.error().message.ends_with(" (os error " +
                                                  std::to_string(written.error().code) + ")"));
}

TEST(WriteAtomicTest, FolderAtTheTemporaryPathIsReported) {
    TempFolder root;
    // A folder occupies the temporary name, so opening it for writing fails with EISDIR before the
    // target is touched.
    std::filesystem::create_directories(root.path() / "state/current.tmp");
    auto written = write_atomic(root.path() / "state/current.bin", std::string_view("x"));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, EISDIR);
    EXPECT_FALSE(std::filesystem::exists(root.path() / "state/current.bin"));
}

// Here the write succeeds and the rename fails, since a regular file cannot replace a folder. The
// new content stays in the temporary file, and the failure is reported.
TEST(WriteAtomicTest, FolderAtTheTargetKeepsTheTemporaryFile) {
    TempFolder root;
    std::filesystem::create_directories(root.path() / "state/current.bin/inner");
    auto written = write_atomic(root.path() / "state/current.bin", std::string_view("x"));
    ASSERT_FALSE(written);
    EXPECT_TRUE(std::filesystem::is_regular_file(root.path() / "state/current.tmp"));
}

TEST(Sha256FileTest, EmptyFileGivesTheDigestOfNothing) {
    TempFolder root;
    write_file(root.path() / "empty", "");
    auto digest = sha256_file(root.path() / "empty");
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256FileTest, FileLargerThanOneBlock) {
    TempFolder root;
    // 1 MiB + 3 bytes of 'a' spans two reads; the digest is that of 1048579 bytes of "a".
    write_file(root.path() / "big", std::string((1u << 20) + 3, 'a'));
    auto digest = sha256_file(root.path() / "big");
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, "f5e25b6b994188fdb721357d459785dc479934edfd40f95658a45ab2ce2d8027");
}

TEST(Sha256FileTest, MissingFileGivesTheOpenError) {
    TempFolder root;
    auto digest = sha256_file(root.path() / "missing");
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().code, ENOENT);
    EXPECT_EQ(digest.error().message, "No such file or directory (os error 2)");
}

// On Linux a folder can be opened for reading and only the read fails, so this reaches a different
// error path than the missing file does.
TEST(Sha256FileTest, FolderGivesTheReadError) {
    TempFolder root;
    auto digest = sha256_file(root.path());
    ASSERT_FALSE(digest);
    EXPECT_EQ(digest.error().code, EISDIR);
}

TEST(FileMtimeTest, FullNanosecondResolution) {
    TempFolder root;
    auto path = root.path() / "f";
    write_file(path, "x");
    set_mtime(path, 1'700'000'000, 123'456'789);
    auto mtime = file_mtime_ns(path);
    ASSERT_TRUE(mtime);
    // The expected value is 1700000000123456789; a time cut to microseconds would end in 000.
    EXPECT_TRUE(*mtime == 1'700'000'000 * billion + 123'456'789);
}

TEST(FileMtimeTest, BeforeNineteenSeventyHasNoTime) {
    TempFolder root;
    auto path = root.path() / "f";
    write_file(path, "x");
    // One day before the epoch. A missing file gives the same empty result, so a caller cannot
    // tell the two apart.
    set_mtime(path, -86'400, 0);
    EXPECT_FALSE(file_mtime_ns(path));
    EXPECT_FALSE(file_mtime_ns(root.path() / "missing"));
}

// The result is true when the file was written and false when it already held the same bytes.
TEST(WriteAtomicIfChangedTest, SameBytesWriteNothingOtherBytesReplaceTheFile) {
    TempFolder root;
    auto const target = root.path() / "state/x.json";
    ASSERT_EQ(write_atomic_if_changed(target, "[1]"), true);
    auto const first = inode_of(target);
    ASSERT_EQ(write_atomic_if_changed(target, "[1]"), false);
    EXPECT_EQ(inode_of(target), first);
    ASSERT_EQ(write_atomic_if_changed(target, "[1,2]"), true);
    // The replacement is created while the old file still exists, so the two cannot have the same
    // inode number.
    EXPECT_NE(inode_of(target), first);
    EXPECT_EQ(read_file(target), "[1,2]");
    ASSERT_EQ(write_atomic_if_changed(target, ""), true); // a prefix is not the same bytes
    EXPECT_EQ(read_file(target), "");
}

// The list is written again only when it differs, which keeps the inode unchanged after an equal
// second call.
TEST(GroupsJsonTest, SameListLeavesTheFileUntouched) {
    TempFolder root;
    write_groups_json(root.path(), {"forest"});
    auto const path = root.path() / "state/groups.json";
    auto const first = inode_of(path);
    write_groups_json(root.path(), {"forest"});
    EXPECT_EQ(inode_of(path), first);
    write_groups_json(root.path(), {"forest", "sea"});
    EXPECT_NE(inode_of(path), first);
    EXPECT_EQ(read_file(path), "[\"forest\",\"sea\"]");
}

TEST(SavePackstatTest, EqualMapLeavesTheFileUntouchedInAnyMemberOrder) {
    TempFolder root;
    auto const path = root.path() / "state/packstat.json";
    // The members stand in the order b, a, unlike the sorted order of the map. The file still
    // counts as equal, so it is the parsed content that is compared and not the text.
    write_file(path, "{\"b\":[2,20],\"a\":[1,10]}");
    auto const first = inode_of(path);
    PackStatMap stats{{"a", PackStat{1, 10}}, {"b", PackStat{2, 20}}};
    save_packstat(root.path(), stats);
    EXPECT_EQ(inode_of(path), first);
    // One nanosecond of difference in one pack is enough to have the file written again.
    stats["b"].mtime = 21;
    save_packstat(root.path(), stats);
    EXPECT_NE(inode_of(path), first);
    EXPECT_EQ(load_packstat(root.path()), stats);
}

TEST(ReadWholeFileTest, ReadsEveryByteOfSmallAndLargeFiles) {
    TempFolder root;
    // The sizes cover an empty file, a single byte, 64 KiB exactly and one byte more, and 3 MiB,
    // so that errors at a block boundary show up.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{65537},
                             std::size_t{3} << 20}) {
        std::string content(size, '\0');
        for (std::size_t position = 0; position < size; ++position) {
            // The product is cut to one byte: position 37 gives 259, which is stored as 3.
            // Neighbouring bytes always differ, so content shifted by one byte would not compare
            // equal.
            content[position] = static_cast<char>(position * 7);
        }
        auto const path = root.path() / ("f" + std::to_string(size));
        write_file(path, content);
        auto bytes = read_whole_file(path);
        ASSERT_TRUE(bytes) << size;
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), content) << size;
        // Allows one byte of room beyond the content. A buffer grown by doubling would overshoot
        // this, for example 131072 bytes for a file of 65537.
        EXPECT_LE(bytes->capacity(), size + 1) << size; // sized once, never grown
    }
}

TEST(GroupsJsonTest, NoNamesWritesAnEmptyArray) {
    TempFolder root;
    write_groups_json(root.path(), {});
    EXPECT_EQ(read_file(root.path() / "state/groups.json"), "[]");
}

TEST(GroupsJsonTest, NamesInTheGivenOrderCompactAndEscaped) {
    TempFolder root;
    write_groups_json(root.path(), {"zeta", "alpha", "q\"b\\s\n\x01", "t\xc3\xbcrk"});
    EXPECT_EQ(read_file(root.path() / "state/groups.json"),
              "[\"zeta\",\"alpha\",\"q\\\"b\\\\s\\n\\u0001\",\"t\xc3\xbcrk\"]");
}

TEST(GroupsJsonTest, UnwritableFolderIsDropped) {
    TempFolder root;
    write_file(root.path() / "state", "file");
    // The function returns nothing, so a failed save leaves no trace for the caller.
    write_groups_json(root.path(), {"a"}); // must not throw or report
    EXPECT_EQ(read_file(root.path() / "state"), "file");
}

// A pack file of `size` bytes with the given time, and the matching manifest and stats entries.
struct QuickCheckFixture : ::testing::Test {
    TempFolder root;
    // What the manifest says about each pack. A pack passes when the size here, the size and time
    // in stats and the file on disk all agree; the tests upset one of these at a time.
    std::map<std::string, PackInfo> packs;
    PackStatMap stats;

    void add_pack(std::string const& name, std::uint64_t size, std::int64_t seconds, long nanos) {
        auto path = pack_path(root.path(), name);
        write_file(path, std::string(size, 'p'));
        // The time is set after the content, because writing the file would move it to the present
        // again.
        set_mtime(path, seconds, nanos);
        packs[name] = PackInfo{size, std::string(64, '0'), ""};
        // A time before 1970 has no unsigned value to record: -1 would wrap to a huge number. Such
        // a pack gets no stats entry here.
        if (seconds >= 0) {
            stats[name] = PackStat{size, seconds * billion + static_cast<unsigned>(nanos)};
        }
    }

    // The answers come in the order of the names passed in, one flag per name.
    std::vector<bool> check(std::vector<std::string> const& names) {
        return quick_check_packs(root.path(), names, packs, stats);
    }
};

TEST_F(QuickCheckFixture, MatchingPacksPassInOrder) {
    add_pack("b", 10, 1'600'000'000, 5);
    // An empty pack passes as well; size 0 is not taken to mean missing.
    add_pack("a", 0, 1'600'000'001, 999'999'999);
    EXPECT_EQ(check({"a", "b"}), (std::vector<bool>{true, true}));
}

TEST_F(QuickCheckFixture, TouchedPackFails) {
    add_pack("a", 10, 1'600'000'000, 5);
    // The size stays the same and the time moves by one nanosecond, so times are compared at full
    // resolution.
    set_mtime(pack_path(root.path(), "a"), 1'600'000'000, 6);
    EXPECT_EQ(check({"a"}), std::vector<bool>{false});
}

TEST_F(QuickCheckFixture, ManifestSizeChangedFails) {
    add_pack("a", 10, 1'600'000'000, 5);
    // The file and its record still agree with each other, so the check must look at the manifest
    // too; otherwise a pack from an older release would pass.
    packs["a"].size = 11;
    EXPECT_EQ(check({"a"}), std::vector<bool>{false});
}

TEST_F(QuickCheckFixture, RecordedSizeDiffersFails) {
    add_pack("a", 10, 1'600'000'000, 5);
    stats["a"].size = 9;
    EXPECT_EQ(check({"a"}), std::vector<bool>{false});
}

TEST_F(QuickCheckFixture, MissingFileOrStatFails) {
    add_pack("a", 10, 1'600'000'000, 5);
    add_pack("b", 10, 1'600'000'000, 5);
    // The two packs fail for different reasons: a keeps its record but loses its file, b keeps its
    // file but loses its record.
    std::filesystem::remove(pack_path(root.path(), "a"));
    stats.erase("b");
    EXPECT_EQ(check({"a", "b"}), (std::vector<bool>{false, false}));
}

TEST_F(QuickCheckFixture, PackFromNineteenSixtyNineFailsEvenWithMatchingStat) {
    add_pack("old", 10, -1, 0); // 1969-12-31 23:59:59
    // Whatever was recorded, the time before 1970 has no value to match it.
    stats["old"] = PackStat{10, 0};
    EXPECT_EQ(check({"old"}), std::vector<bool>{false});
}

} // namespace
} // namespace zarvo
