/*
 * Covers the small decisions the patcher rests on: how an error becomes a failure kind and a text,
 * when a pack on disk counts as unchanged, whether there is room for a download, and which packs,
 * shards and groups are present. The pack tests write real files into a temporary folder and set
 * their modification times to the nanosecond, because record, file and manifest must all agree.
 * The room tests use check_room_with_free for exact arithmetic on a given amount of free space,
 * and check_room for the real volume and the environment switches.
 */
#include "patcher/pack_checks.hpp"

#include "patcher/patch_context.hpp"
#include "support/content_builder.hpp"
#include "support/recording_app.hpp"
#include "support/scoped_environment.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace zarvo {
namespace {

using zarvo::testing::ScopedEnvironment;
using zarvo::testing::TempFolder;
using zarvo::testing::write_file;

// -- disk_error_text ------------------------------------------------------------------------

struct DiskCase {
    int code;
    char const* prefix; // "" when the description stands alone
};

class DiskErrorText : public ::testing::TestWithParam<DiskCase> {};

TEST_P(DiskErrorText, ClassifiesLinuxCodes) {
    auto [code, prefix] = GetParam();
    // The description is taken from IoError itself, so this test fixes the classification and not
    // the system's wording. The prefix opens a parenthesis, which is why one is closed after the
    // description.
    auto description = IoError::from_errno(code).message;
    auto expected =
        std::string(prefix).empty() ? description : std::string(prefix) + description + ")";
    EXPECT_EQ(disk_error_text(IoError::from_errno(code)), expected);
    // The same code must give the same text when it arrives as a std::error_code, as it does from
    // std::filesystem.
    EXPECT_EQ(disk_error_text(std::error_code(code, std::system_category())), expected);
}

// An exhausted quota reads the same as a full disk, and the three refusals to write share one
// text. The codes with an empty prefix get no "disk:" label.
INSTANTIATE_TEST_SUITE_P(
    Codes, DiskErrorText,
    ::testing::Values(DiskCase{ENOSPC, "disk: full ("}, DiskCase{EDQUOT, "disk: full ("},
                      DiskCase{EACCES, "disk: not writable ("},
                      DiskCase{EPERM, "disk: not writable ("},
                      DiskCase{EROFS, "disk: not writable ("},
                      // The numbers of another system's codes mean other things here.
                      DiskCase{ENOENT, ""}, DiskCase{EIO, ""}, DiskCase{ENOTEMPTY, ""},
                      DiskCase{EBUSY, ""}, DiskCase{ETXTBSY, ""}));

// -- failures ------------------------------------------------------------------------------

struct FailureCase {
    char const* name;
    Failure failure;
    FailureKind kind;
    // The full text, with its "disk: " or "offline: " label where the kind has one.
    char const* text;
    // The text without that leading label.
    char const* detail;
};

TEST(FailureTest, BuildersGiveTheKindTheTextAndTheDetail) {
    net::HttpError refused{net::HttpErrorKind::Connect, net::HttpErrorStage::Send, "refused", 0, 7};
    // A status means that the host did answer, so this error must not be reported as offline.
    net::HttpError teapot{net::HttpErrorKind::Status, net::HttpErrorStage::Send, "HTTP 418", 418,
                          0};
    // within() keeps the kind but puts the path in front, so the label no longer leads the text;
    // the detail then keeps it and equals the text.
    for (auto const& [name, failure, kind, text, detail] : {
             FailureCase{"Full", disk_failure(IoError{ENOSPC, "no space"}), FailureKind::Disk,
                         "disk: full (no space)", "full (no space)"},
             FailureCase{"ReadOnly", disk_failure(IoError{EROFS, "ro"}), FailureKind::Disk,
                         "disk: not writable (ro)", "not writable (ro)"},
             FailureCase{"OtherErrno", disk_failure(IoError{EIO, "i/o"}), FailureKind::Other, "i/o",
                         "i/o"},
             FailureCase{"Unreachable", offline_failure("pack a", refused), FailureKind::Offline,
                         "offline: pack a: refused", "pack a: refused"},
             FailureCase{"Answered", offline_failure("pack a", teapot), FailureKind::Other,
                         "pack a: HTTP 418", "pack a: HTTP 418"},
             FailureCase{"Within", disk_failure(IoError{ENOSPC, "x"}).within("/games"),
                         FailureKind::Disk, "/games: disk: full (x)", "/games: disk: full (x)"},
             FailureCase{"Mismatch", Failure::mismatch("pack a: hash mismatch"),
                         FailureKind::Mismatch, "pack a: hash mismatch", "pack a: hash mismatch"},
         }) {
        EXPECT_EQ(failure.kind(), kind) << name;
        EXPECT_EQ(failure.text(), text) << name;
        EXPECT_EQ(failure.detail(), detail) << name;
    }
    // The functions that return only a string must agree with text() of the matching failures
    // above.
    EXPECT_EQ(disk_error_text(IoError{ENOSPC, "no space"}), "disk: full (no space)");
    EXPECT_EQ(offline_error_text("pack a", refused), "offline: pack a: refused");
}

TEST(DiskErrorTextForm, DescriptionIsSystemMessageWithOsErrorNumber) {
    // Unlike the table above, this writes the message out in full, so a change in the form
    // "message (os error N)" shows up here.
    EXPECT_EQ(disk_error_text(IoError::from_errno(ENOSPC)),
              "disk: full (No space left on device (os error 28))");
    EXPECT_EQ(disk_error_text(IoError::from_errno(ENOENT)),
              "No such file or directory (os error 2)");
}

TEST(DiskErrorTextForm, ErrorThatIsNotTheSystemsStandsAlone) {
    // There is no system error number behind this one, so no "(os error N)" follows.
    EXPECT_EQ(disk_error_text(IoError::unexpected_eof()), "unexpected end of file");
}

TEST(DiskErrorTextForm, FileWhereAFolderMustBeIsNotADiskText) {
    TempFolder folder;
    write_file(folder.path() / "blocker", "x");
    std::error_code error;
    // "blocker" is a regular file, so no folder can be created beneath it. The number in the
    // expected ending is read from the error instead of being written out.
    std::filesystem::create_directories(folder.path() / "blocker" / "packs", error);
    ASSERT_TRUE(error);
    auto text = disk_error_text(error);
    EXPECT_FALSE(text.starts_with("disk:")) << text;
    EXPECT_TRUE(text.ends_with("(os error " + std::to_string(error.value()) + ")")) << text;
}

// -- offline_error_text ---------------------------------------------------------------------

net::HttpError client_error(net::HttpErrorKind kind, std::string description) {
    net::HttpError error;
    error.kind = kind;
    error.description = std::move(description);
    return error;
}

TEST(OfflineErrorText, ConnectAndTimeoutFailuresAreOffline) {
    EXPECT_EQ(offline_error_text("latest.json",
                                 client_error(net::HttpErrorKind::Connect, "Connection refused")),
              "offline: latest.json: Connection refused");
    EXPECT_EQ(offline_error_text("pack a", client_error(net::HttpErrorKind::Timeout, "timed out")),
              "offline: pack a: timed out");
}

TEST(OfflineErrorText, OtherFailuresKeepTheirContextOnly) {
    EXPECT_EQ(offline_error_text("manifest", client_error(net::HttpErrorKind::Status,
                                                          "HTTP status 404 Not Found for x")),
              "manifest: HTTP status 404 Not Found for x");
    // The kind decides, not the words: this description speaks of a connection, but Other gets no
    // "offline:" label.
    EXPECT_EQ(offline_error_text("repair a/b.png",
                                 client_error(net::HttpErrorKind::Other, "connection broke")),
              "repair a/b.png: connection broke");
    EXPECT_EQ(offline_error_text("manifest", client_error(net::HttpErrorKind::Request, "bad url")),
              "manifest: bad url");
}

// -- join_url -------------------------------------------------------------------------------

TEST(JoinUrl, DropsEveryTrailingSlashAndAddsOne) {
    // All slashes at the end of the base are dropped and one is added, so "base//" and "base" give
    // the same address. The second argument is taken as it is: "/abs" keeps its slash and gives
    // two in a row, and neither the space nor "%20" is encoded or decoded.
    EXPECT_EQ(join_url("http://h/base//", "latest.json"), "http://h/base/latest.json");
    EXPECT_EQ(join_url("http://h/base", "latest.json"), "http://h/base/latest.json");
    EXPECT_EQ(join_url("http://h/base/", "/abs"), "http://h/base//abs");
    EXPECT_EQ(join_url("", "x"), "/x");
    EXPECT_EQ(join_url("http://h", "a b%20c"), "http://h/a b%20c");
}

// -- pack_unchanged -------------------------------------------------------------------------

void set_mtime(std::filesystem::path const& path, long seconds, long nanoseconds) {
    // utimensat takes the access time first and the modification time second; both get the same
    // value.
    timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << errno;
}

class PackUnchangedTest : public ::testing::Test {
protected:
    // File and record agree on 5 bytes and on the modification time, so each test below can break
    // one condition and see the effect of that alone.
    void SetUp() override {
        write_file(pack_path(folder.path(), "a"), "12345");
        set_mtime(pack_path(folder.path(), "a"), 1'700'000'000, 123'456'789);
        // The record holds nanoseconds since 1970 in one number, here 1,700,000,000,123,456,789.
        // The cast comes before the multiplication so that the product is computed in 128 bits.
        stats["a"] = PackStat{5, static_cast<unsigned __int128>(1'700'000'000) * 1'000'000'000 +
                                     123'456'789};
    }
    TempFolder folder;
    PackStatMap stats;
};

TEST_F(PackUnchangedTest, MatchingRecordAndSize) {
    EXPECT_TRUE(pack_unchanged(folder.path(), stats, "a", 5));
}

TEST_F(PackUnchangedTest, NameWithoutRecord) {
    EXPECT_FALSE(pack_unchanged(folder.path(), stats, "b", 5));
    EXPECT_FALSE(pack_unchanged(folder.path(), {}, "a", 5));
}

TEST_F(PackUnchangedTest, RecordMatchesButManifestSizeDiffers) {
    // File and record agree on 5 bytes, but the manifest wants 6, as it would after a new release.
    // A matching record alone must not hide that.
    EXPECT_FALSE(pack_unchanged(folder.path(), stats, "a", 6));
}

TEST_F(PackUnchangedTest, TouchedAfterRecording) {
    // One nanosecond later than the record is enough; a comparison in whole seconds would miss it.
    set_mtime(pack_path(folder.path(), "a"), 1'700'000'000, 123'456'790);
    EXPECT_FALSE(pack_unchanged(folder.path(), stats, "a", 5));
}

TEST_F(PackUnchangedTest, LastWriteBefore1970) {
    set_mtime(pack_path(folder.path(), "a"), -86'400, 0);
    // The recorded time is unsigned and cannot hold a moment before 1970. A zero record is what a
    // negative time cut off at zero would match, so the pack must count as changed.
    stats["a"].mtime = 0;
    EXPECT_FALSE(pack_unchanged(folder.path(), stats, "a", 5));
}

TEST_F(PackUnchangedTest, MissingFile) {
    std::filesystem::remove(pack_path(folder.path(), "a"));
    EXPECT_FALSE(pack_unchanged(folder.path(), stats, "a", 5));
}

// -- check_room -----------------------------------------------------------------------------

TEST(CheckRoom, MarginAppliesEvenToANeedOfZero) {
    auto room = check_room_with_free("/games/zarvo", 0, 1'000'000);
    ASSERT_FALSE(room);
    // The 64 MiB margin is what was asked for.
    EXPECT_EQ(room.error().kind(), FailureKind::Disk);
    // The margin is 67,108,864 bytes, and a megabyte in these texts is 1,000,000 bytes, which
    // gives 67 MB.
    EXPECT_EQ(room.error().text(), "disk: full (needs 67 MB, 1 MB free in /games/zarvo)");
}

TEST(CheckRoom, NeedsFigureNamesTheSpaceAskedForMarginIncluded) {
    // 30 MB to download with 42 MB free fails for the margin: the text must not read
    // "needs 30 MB, 42 MB free".
    EXPECT_EQ(check_room_with_free("/r", 30'000'000, 42'000'000).error().text(),
              "disk: full (needs 97 MB, 42 MB free in /r)");
    // Adding the margin would pass the 64-bit range. The figure is that of the largest 64-bit
    // value, 18,446,744,073,709.55 MB rounded up, so the sum stops there instead of wrapping round
    // to a small need.
    EXPECT_EQ(check_room_with_free("/r", UINT64_MAX - 5, 0).error().text(),
              "disk: full (needs 18446744073710 MB, 0 MB free in /r)");
}

// Both figures of the first case are exact ties: 68.5 goes down to the even 68 and 3.5 goes up to
// the even 4.
TEST(CheckRoom, MegabytesRoundToNearestWithTiesToEven) {
    // 1,391,136 bytes and the margin of 67,108,864 ask for 68.5 MB.
    EXPECT_EQ(check_room_with_free("/r", 1'391'136, 3'500'000).error().text(),
              "disk: full (needs 68 MB, 4 MB free in /r)");
    // No ties here: 1,499,999 plus the margin is 68.608863 MB, which gives 69, and 1.500001 MB
    // lies just above the half, which gives 2.
    EXPECT_EQ(check_room_with_free("/r", 1'499'999, 1'500'001).error().text(),
              "disk: full (needs 69 MB, 2 MB free in /r)");
}

TEST(CheckRoom, EnoughRoomIncludingTheMargin) {
    std::uint64_t margin = 64ull * 1024 * 1024;
    // The limit is inclusive: free space equal to need plus margin is enough, and one byte less is
    // not.
    EXPECT_TRUE(check_room_with_free("/r", 1000, 1000 + margin));
    EXPECT_FALSE(check_room_with_free("/r", 1000, 999 + margin));
    // A sum that stops at the largest value would equal the free space here, yet the answer must
    // still be no, because the true need is larger.
    EXPECT_FALSE(check_room_with_free("/r", UINT64_MAX, UINT64_MAX));
}

TEST(CheckRoom, AskedVolumeCannotHoldAnImpossibleNeed) {
    // ZO_TEST is removed so that a value inherited from the surrounding environment cannot skip
    // the question.
    ScopedEnvironment test_switch("ZO_TEST", std::nullopt);
    TempFolder folder;
    // Half the 64-bit range leaves space for the margin, so the refusal comes from the comparison
    // with the volume and not from an overflow.
    auto room = check_room(folder.path(), UINT64_MAX / 2);
    ASSERT_FALSE(room);
    EXPECT_EQ(room.error().kind(), FailureKind::Disk);
    EXPECT_TRUE(room.error().text().starts_with("disk: full (needs ")) << room.error().text();
    EXPECT_TRUE(room.error().text().ends_with(" MB free in " + folder.path().string() + ")"));
}

TEST(CheckRoom, TestSwitchesSkipTheQuestionOnlyTogether) {
    ScopedEnvironment environment;
    TempFolder folder;
    // An empty value counts as set. ZO_TEST alone changes nothing; the check is skipped once
    // ZO_TEST_SKIP_ROOM is set as well.
    environment.set("ZO_TEST", "");
    environment.set("ZO_TEST_SKIP_ROOM", std::nullopt);
    EXPECT_FALSE(check_room(folder.path(), UINT64_MAX / 2));
    environment.set("ZO_TEST_SKIP_ROOM", "");
    EXPECT_TRUE(check_room(folder.path(), UINT64_MAX / 2));
    environment.set("ZO_TEST", "\xff"); // not valid text: not set
    EXPECT_FALSE(check_room(folder.path(), UINT64_MAX / 2));
}

// The folder does not exist, so its free space cannot be found out. That must not block a
// download, however large the need.
TEST(CheckRoom, UnknownFreeSpaceLetsTheDownloadGoAhead) {
    ScopedEnvironment test_switch("ZO_TEST", std::nullopt);
    EXPECT_TRUE(check_room("/no/such/folder/anywhere", UINT64_MAX / 2));
}

// -- set and map helpers --------------------------------------------------------------------

Top manifest_of(std::map<std::string, PackInfo> packs, std::vector<std::string> groups = {}) {
    Top top;
    top.format = 3;
    top.packs = std::move(packs);
    top.groups = std::move(groups);
    return top;
}

TEST(PartialBytesOnDisk, SumsPartFilesAndCountsMissingAsZero) {
    TempFolder folder;
    write_file(folder.path() / "packs" / "a.part", "123");
    write_file(folder.path() / "packs" / "b.part", "12345");
    // 3 bytes for "a", 5 for "b" and none for "c", which has no part file.
    EXPECT_EQ(partial_bytes_on_disk({"a", "b", "c"}, folder.path()), 8u);
    EXPECT_EQ(partial_bytes_on_disk({}, folder.path()), 0u);
}

TEST(RefreshPackStats, MatchingDigestLeavesTheSetWithARecord) {
    TempFolder folder;
    testing::RecordingApp app;
    write_file(pack_path(folder.path(), "good"), "abc");
    // The same length as "abc" but other bytes, so only the digest can tell that this pack is
    // wrong.
    write_file(pack_path(folder.path(), "bad"), "abd");
    auto abc = std::string("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The right digest in capital letters. Digests are compared as written, so this pack stays in
    // the changed set.
    auto upper = std::string("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    write_file(pack_path(folder.path(), "upper"), "abc");
    auto top = manifest_of({{"good", {3, abc, ""}},
                            {"bad", {3, abc, ""}},
                            {"upper", {3, upper, ""}},
                            {"missing", {3, abc, ""}}});
    PatchContext context{app, folder.path(), "http://127.0.0.1:1",
                         net::HttpClient::create().value()};
    NameSet changed{"good", "bad", "upper", "missing"};
    PackStatMap stats;
    refresh_pack_stats(changed, context, top, stats);
    EXPECT_EQ(changed, (NameSet{"bad", "upper", "missing"}));
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats["good"].size, 3u);
    // The new record must carry the file's actual modification time, or the next run would not
    // recognise the pack.
    EXPECT_TRUE(pack_unchanged(folder.path(), stats, "good", 3));
}

TEST(PrunePackstat, KeepsOnlyManifestPacks) {
    PackStatMap stats{{"a", {1, 1}}, {"gone", {2, 2}}};
    // "gone" is dropped because the manifest does not name it, and "b" gets no record made up for
    // it.
    auto pruned = prune_packstat(stats, manifest_of({{"a", {1, "", ""}}, {"b", {1, "", ""}}}));
    EXPECT_EQ(pruned, (PackStatMap{{"a", {1, 1}}}));
}

TEST(ExistingPackFiles, OnlyRegularFilesOfManifestPacks) {
    TempFolder folder;
    write_file(pack_path(folder.path(), "a"), "x");
    std::filesystem::create_directories(pack_path(folder.path(), "dir"));
    write_file(pack_path(folder.path(), "stray"), "x");
    std::filesystem::create_symlink(pack_path(folder.path(), "a"),
                                    pack_path(folder.path(), "link"));
    // A link to a regular file counts as a pack file, while a folder under a pack's name does not.
    // "stray" exists on disk but is not in the manifest, so it is left out.
    auto names = existing_pack_files(
        manifest_of({{"a", {}}, {"dir", {}}, {"none", {}}, {"link", {}}}), folder.path());
    EXPECT_EQ(names, (NameSet{"a", "link"}));
}

TEST(ExpectedShardFiles, NamesEveryShardAndNoneForAnEmptyList) {
    // A shard's file name is its digest followed by ".json.gz".
    EXPECT_EQ(expected_shard_files({{"0123456789abcdef0123456789abcdef", 1}}),
              NameSet{"0123456789abcdef0123456789abcdef.json.gz"});
    EXPECT_TRUE(expected_shard_files({}).empty());
}

TEST(CompleteGroups, GroupsInManifestOrderWithEmptyGroupsAndDuplicates) {
    TempFolder folder;
    write_file(pack_path(folder.path(), "m1"), "1");
    // The time has to equal the one in the record below, or m1 would count as changed and "maps"
    // as incomplete.
    set_mtime(pack_path(folder.path(), "m1"), 1000, 0);
    PackStatMap stats{{"m1", {1, static_cast<unsigned __int128>(1000) * 1'000'000'000}}};
    auto top =
        manifest_of({{"m1", {1, "", "maps"}}, {"m2", {1, "", "music"}}, {"base", {1, "", ""}}},
                    {"music", "maps", "empty", "maps"});
    // "maps" is complete through m1, "music" lacks m2, and "empty" has no pack that could be
    // missing. The repeated "maps" stays repeated. The absent "base" pack belongs to no listed
    // group and holds nothing back.
    EXPECT_EQ(complete_groups(top, folder.path(), stats),
              (std::vector<std::string>{"maps", "empty", "maps"}));
    // A name that no pack carries has nothing missing, so the answer is true even for a group the
    // manifest does not know.
    EXPECT_TRUE(group_filter("nobody", top, folder.path(), stats));
    EXPECT_FALSE(group_filter("music", top, folder.path(), stats));
    EXPECT_TRUE(group_filter("any", manifest_of({}), folder.path(), {}));
}

} // namespace
} // namespace zarvo
