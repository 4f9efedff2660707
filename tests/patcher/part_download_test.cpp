/*
 * Calls the pack download layer directly, without a whole patch run: one pack, "alpha", is fetched
 * from a local host into its .part file and checked against the digest in the release. The fixture
 * keeps the pack's true bytes, so a test can plant a prefix of them, start a download that claims
 * that prefix and compare the finished file. Other tests cover the records that bound a resume,
 * the step that turns a .part into a pack, and the saved pack stats.
 */
#include "patch_fixture.hpp"

#include "patcher/part_download.hpp"
#include "store/part_origin.hpp"

#include <filesystem>
#include <optional>

namespace zarvo::testing {
namespace {

class PartDownloadTest : public PatchFixture {
protected:
    void SetUp() override {
        PatchFixture::SetUp();
        release = publish(standard_builder());
        std::filesystem::create_directories(root / "packs");
        bytes = read_file(release.pack_file("alpha"));
    }

    // The length is only a claim: nothing here writes the .part file, so a test passing 5,000 has
    // to put 5,000 bytes there first.
    PartDownload alpha(std::uint64_t have) const {
        PartDownload download;
        download.url = host->base_url() + "/packs/alpha.zop";
        download.root = root;
        download.name = "alpha";
        download.pack_digest = pack_of(release, "alpha").sha256;
        download.have = have;
        return download;
    }

    Release release;
    std::string bytes;
};

TEST_F(PartDownloadTest, ResumedFileIsDigestedWholeAndReportsWhereItStarted) {
    write_file(part_path(root, "alpha"), bytes.substr(0, 5'000));
    // A start value that no correct call reports, so a callback that is not called fails the check
    // below instead of passing by chance.
    std::uint64_t started_at = 99;
    std::uint64_t pieces = 0;
    auto download = alpha(5'000);
    download.on_start = [&](std::uint64_t start) { started_at = start; };
    download.on_piece = [&](std::uint64_t piece, std::uint64_t) { pieces += piece; };
    auto outcome = download_part(*client, download);
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->stopped);
    EXPECT_EQ(started_at, 5'000u);
    // Only the bytes of this transfer count as written, while the digest takes in the 5,000 bytes
    // that were already there.
    EXPECT_EQ(outcome->written, bytes.size() - 5'000);
    EXPECT_EQ(pieces, outcome->written);
    EXPECT_EQ(outcome->digest, pack_of(release, "alpha").sha256);
    EXPECT_EQ(read_file(part_path(root, "alpha")), bytes);
}

// After a power cut a .part can keep its length while its unflushed tail reads back as zeros:
// the resume starts from the length recorded as on the disk and writes over that tail.
TEST_F(PartDownloadTest, ResumeStartsFromTheLengthKnownToBeOnDisk) {
    auto const digest = pack_of(release, "alpha").sha256;
    record_part_origin(root, "alpha", digest);
    write_file(part_path(root, "alpha"), bytes.substr(0, 5'000) + std::string(3'000, '\0'));
    record_part_durable_length(root, "alpha", 5'000);
    // The file holds 8,000 bytes and the record says 5,000, so the smaller number wins and the
    // 3,000 zeros are fetched again.
    std::uint64_t const have = resumable_part_length(root, "alpha", digest);
    EXPECT_EQ(have, 5'000u);
    auto outcome = download_part(*client, alpha(have));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->start, 5'000u);
    EXPECT_EQ(outcome->digest, digest);
    EXPECT_EQ(read_file(part_path(root, "alpha")), bytes);
}

TEST_F(PartDownloadTest, ResumeLengthIsTheSmallerOfTheRecordAndTheFile) {
    auto const digest = pack_of(release, "alpha").sha256;
    struct Case {
        std::optional<std::uint64_t> recorded; // nothing: a .part without a record
        std::uint64_t size;
        std::uint64_t resumed;
    };
    // With no record the file's 4,000 bytes are taken as they are; a record of 0 gives 0, one of
    // 2,000 gives 2,000, and one of 9,000 is capped at the 4,000 bytes that exist.
    for (auto const& item : {Case{std::nullopt, 4'000, 4'000}, Case{0, 4'000, 0},
                             Case{2'000, 4'000, 2'000}, Case{9'000, 4'000, 4'000}}) {
        // Drops the record of the case before; in the first pass there is none and remove just
        // returns false.
        std::filesystem::remove(part_origin_path(root, "alpha"));
        if (item.recorded) {
            record_part_origin(root, "alpha", digest);
            record_part_durable_length(root, "alpha", *item.recorded);
        }
        write_file(part_path(root, "alpha"), bytes.substr(0, item.size));
        EXPECT_EQ(resumable_part_length(root, "alpha", digest), item.resumed)
            << (item.recorded ? *item.recorded : 99);
    }
}

TEST_F(PartDownloadTest, StopRecordsWhatArrivedAsOnTheDisk) {
    auto download = alpha(0);
    download.max_piece = 1'000;
    // Stops on what has reached the file, not on what was received. The existence check comes
    // first because file_size throws when there is no file yet.
    download.should_stop = [&] {
        return std::filesystem::exists(part_path(root, "alpha")) &&
               std::filesystem::file_size(part_path(root, "alpha")) >= 2'000;
    };
    auto outcome = download_part(*client, download);
    ASSERT_TRUE(outcome);
    ASSERT_TRUE(outcome->stopped);
    // This check is the telling one: without a record the resumable length below would be the
    // file's size too.
    EXPECT_EQ(read_part_durable_length(root, "alpha"), outcome->written);
    EXPECT_EQ(resumable_part_length(root, "alpha", pack_of(release, "alpha").sha256),
              outcome->written);
}

TEST_F(PartDownloadTest, WholeAnswerToARangeStartsAtZero) {
    write_file(part_path(root, "alpha"), bytes.substr(0, 5'000));
    host->set_fault("packs/alpha.zop", Fault{.ignore_range = true});
    std::uint64_t started_at = 99;
    auto download = alpha(5'000);
    download.on_start = [&](std::uint64_t start) { started_at = start; };
    auto outcome = download_part(*client, download);
    ASSERT_TRUE(outcome);
    // The host sent the whole pack, so the write has to restart at 0; going on at 5,000 would
    // leave the old prefix in front of a full copy.
    EXPECT_EQ(started_at, 0u);
    EXPECT_EQ(outcome->start, 0u);
    EXPECT_EQ(outcome->digest, pack_of(release, "alpha").sha256);
}

TEST_F(PartDownloadTest, StopKeepsWhatArrivedAndGivesNoDigest) {
    auto download = alpha(0);
    download.max_piece = 1'000;
    download.should_stop = [&] {
        return std::filesystem::exists(part_path(root, "alpha")) &&
               std::filesystem::file_size(part_path(root, "alpha")) >= 2'000;
    };
    auto outcome = download_part(*client, download);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->stopped);
    EXPECT_TRUE(outcome->digest.empty());
    EXPECT_EQ(read_file(part_path(root, "alpha")), bytes.substr(0, outcome->written));
}

TEST_F(PartDownloadTest, FailuresNameTheirStage) {
    host->set_fault("packs/alpha.zop", Fault{.status = 404});
    auto status = download_part(*client, alpha(0));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().stage, PartStage::Status);
    EXPECT_EQ(status.error().status, 404);

    host->clear_faults();
    std::filesystem::create_directories(part_path(root, "alpha")); // a folder cannot be opened
    auto open = download_part(*client, alpha(0));
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error().stage, PartStage::Open);
    EXPECT_EQ(open.error().io.code, EISDIR);
}

TEST_F(PartDownloadTest, PlaceMovesAMatchAndRemovesAMismatch) {
    write_file(part_path(root, "alpha"), bytes);
    auto const digest = pack_of(release, "alpha").sha256;
    // The bytes on disk are right; the two digests handed in differ, and that alone decides the
    // mismatch and removes the file.
    auto mismatch = place_part(root, "alpha", digest, std::string(64, '0'));
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().failure, PlaceFailure::Mismatch);
    EXPECT_FALSE(std::filesystem::exists(part_path(root, "alpha")));

    write_file(part_path(root, "alpha"), bytes);
    ASSERT_TRUE(place_part(root, "alpha", digest, digest));
    EXPECT_EQ(read_file(pack_path(root, "alpha")), bytes);
    EXPECT_FALSE(std::filesystem::exists(part_path(root, "alpha")));

    auto missing = place_part(root, "alpha", digest, digest); // no .part file any more
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().failure, PlaceFailure::Rename);
    EXPECT_EQ(missing.error().io.code, ENOENT);
}

TEST_F(PartDownloadTest, RecordedStatsJoinWhatTheFileHolds) {
    save_packstat(root, {{"beta", PackStat{1, 2}}});
    // Merges by pack name: alpha is added and the entry for beta, saved before, stays.
    record_pack_stats(root, {{"alpha", PackStat{3, 4}}});
    auto const stats = load_packstat(root);
    EXPECT_EQ(stats.size(), 2u);
    EXPECT_EQ(stats.at("alpha"), (PackStat{3, 4}));
    EXPECT_EQ(stats.at("beta"), (PackStat{1, 2}));
}

} // namespace
} // namespace zarvo::testing
