/*
 * Runs download_packs against a local HTTP host and looks at what is left behind. The fixture
 * publishes a release and parses its manifest; a test then prepares .part files or faults on the
 * host, starts the download, and checks the installed packs, the ranges requested, the progress
 * events, the retry lines on stderr and the waits between passes. Together the tests describe one
 * loop: a pass resumes or completes each pack, a failure worth retrying leads to a wait and
 * another pass, and a full disk or a wrong digest ends the download at once.
 */
#include "patch_fixture.hpp"

#include "patcher/pack_download.hpp"
#include "store/part_origin.hpp"

#include <nlohmann/json.hpp>

namespace zarvo::testing {
namespace {

class PackDownloadTest : public PatchFixture {
protected:
    void SetUp() override {
        // The base class comes first, because publish() and root, used below, belong to it.
        PatchFixture::SetUp();
        release = publish(standard_builder());
        manifest = parse_top(release.manifest_bytes).value();
        // Several tests place links and folders directly in packs/, and a link cannot be created
        // in a folder that does not exist.
        std::filesystem::create_directories(root / "packs");
    }

    // Each call gets a context of its own, and the failure is turned into its text so that tests
    // can compare it with a plain string.
    std::expected<void, std::string> download(std::vector<std::string> const& names) {
        auto patch_context = context();
        return as_text(download_packs(patch_context, manifest, names));
    }

    std::string pack_bytes(std::string const& name) const {
        return read_file(release.pack_file(name));
    }

    std::vector<nlohmann::json> download_events() const {
        std::vector<nlohmann::json> events;
        for (auto const& payload : app.payloads("patch")) {
            events.push_back(nlohmann::json::parse(payload));
        }
        return events;
    }

    Release release;
    // Parsed from the release above. A test that publishes other content must replace both, or
    // names, sizes and digests would no longer match what the host serves.
    Top manifest;
};

TEST_F(PackDownloadTest, EmptyListEmitsOneFinalEvent) {
    // Even with nothing to fetch, a listener gets one closing event, with 0 of 0.
    ASSERT_TRUE(download({}));
    auto events = download_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["phase"], "download");
    EXPECT_EQ(events[0]["done"], 0);
    EXPECT_EQ(events[0]["total"], 0);
}

TEST_F(PackDownloadTest, FinishedPacksGetRecordsAndTheFinalEventIsComplete) {
    ASSERT_TRUE(download({"alpha", "beta"}));
    EXPECT_EQ(installed_digest("alpha"), pack_of(release, "alpha").sha256);
    EXPECT_EQ(installed_digest("beta"), pack_of(release, "beta").sha256);
    EXPECT_FALSE(std::filesystem::exists(root / "packs" / "alpha.part"));
    auto stats = load_packstat(root);
    EXPECT_EQ(stats.size(), 2u);
    auto last = download_events().back();
    // The totals span the whole list of packs and do not start again for each one.
    auto total = pack_of(release, "alpha").size + pack_of(release, "beta").size;
    EXPECT_EQ(last["done"], total);
    EXPECT_EQ(last["total"], total);
    EXPECT_EQ(last["build"], "b1");
    EXPECT_EQ(last["seq"], 1);
    for (auto const& request : host->requests()) {
        // Ranges, progress and part lengths count the pack's own bytes, and a compressed answer
        // would not match those counts.
        EXPECT_FALSE(request.header("Accept-Encoding").has_value()) << request.path;
    }
}

TEST_F(PackDownloadTest, ResumesFromAPartFileWithARangedRequest) {
    auto bytes = pack_bytes("alpha");
    // No origin and no durable length are recorded for this part, and its 10,000 bytes are still
    // used as the start of the pack.
    write_file(root / "packs" / "alpha.part", bytes.substr(0, 10'000));
    ASSERT_TRUE(download({"alpha"}));
    auto requests = requests_of("packs/alpha.zop");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].range, "bytes=10000-");
    EXPECT_EQ(read_file(pack_path(root, "alpha")), bytes);
}

TEST_F(PackDownloadTest, TwoHundredToARangedRequestRewritesFromZero) {
    auto bytes = pack_bytes("alpha");
    write_file(root / "packs" / "alpha.part", bytes.substr(0, 10'000));
    // The host answers with the whole pack although a range was asked for. Appending that answer
    // would leave the first 10,000 bytes in the file twice.
    host->set_fault("packs/alpha.zop", Fault{.ignore_range = true});
    ASSERT_TRUE(download({"alpha"}));
    EXPECT_EQ(read_file(pack_path(root, "alpha")), bytes);
    // The 10,000 bytes counted for the old part must be taken back too, or the final figure would
    // exceed the pack's size.
    EXPECT_EQ(download_events().back()["done"], bytes.size());
}

TEST_F(PackDownloadTest, PartLongerThanThePackIsDroppedAndFetchedWhole) {
    // Five bytes too many: this cannot be the beginning of the pack, and a range starting at its
    // end would lie outside the file.
    write_file(root / "packs" / "gamma.part", std::string(pack_of(release, "gamma").size + 5, 'x'));
    ASSERT_TRUE(download({"gamma"}));
    auto requests = requests_of("packs/gamma.zop");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].range, "");
    EXPECT_EQ(installed_digest("gamma"), pack_of(release, "gamma").sha256);
}

TEST_F(PackDownloadTest, FullLengthPartIsDigestedWithoutARequest) {
    write_file(root / "packs" / "gamma.part", pack_bytes("gamma"));
    ASSERT_TRUE(download({"gamma"}));
    // With no byte missing there is nothing to ask the host for; the digest alone decides whether
    // the part becomes the pack.
    EXPECT_EQ(requests_of("packs/gamma.zop").size(), 0u);
    EXPECT_EQ(installed_digest("gamma"), pack_of(release, "gamma").sha256);
}

TEST_F(PackDownloadTest, FullLengthPartWithAnotherDigestIsDeletedAndStops) {
    // A download of this very version that went wrong on the disk: no further pass mends it.
    write_file(root / "packs" / "gamma.part", std::string(pack_of(release, "gamma").size, 'x'));
    record_part_origin(root, "gamma", pack_of(release, "gamma").sha256);
    // The recorded length covers the whole file, so there is no doubtful tail to fetch again and
    // the mismatch is final. The next test records only half and recovers.
    record_part_durable_length(root, "gamma", pack_of(release, "gamma").size);
    auto outcome = download({"gamma"});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "pack gamma: hash mismatch (deleted, try again)");
    EXPECT_FALSE(std::filesystem::exists(root / "packs" / "gamma.part"));
    EXPECT_TRUE(waits.empty());
}

// What a power cut can leave of a download: the file kept its full length, but only the bytes
// recorded as on the disk are the pack's, the rest reads back as zeros.
TEST_F(PackDownloadTest, ZeroedTailPastTheRecordedLengthIsFetchedAgain) {
    auto const bytes = pack_bytes("gamma");
    auto const half = bytes.size() / 2;
    record_part_origin(root, "gamma", pack_of(release, "gamma").sha256);
    record_part_durable_length(root, "gamma", half);
    write_file(root / "packs" / "gamma.part",
               bytes.substr(0, half) + std::string(bytes.size() - half, '\0'));
    auto outcome = download({"gamma"});
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(installed_digest("gamma"), pack_of(release, "gamma").sha256);
    auto requests = requests_of("packs/gamma.zop");
    ASSERT_EQ(requests.size(), 1u);
    // The transfer resumes at the recorded length and not at the file's size, which would have
    // made the part look complete.
    EXPECT_EQ(requests[0].range, "bytes=" + std::to_string(half) + "-");
}

TEST_F(PackDownloadTest, WrongBytesDeleteThePartAndStopWithoutRetry) {
    host->set_fault("packs/alpha.zop", Fault{.wrong_bytes = true});
    ::testing::internal::CaptureStderr();
    auto outcome = download({"alpha"});
    auto log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "pack alpha: hash mismatch (deleted, try again)");
    EXPECT_FALSE(std::filesystem::exists(root / "packs" / "alpha.part"));
    // The transfer itself was complete, so the wrong digest is not treated as a passing fault: one
    // request, no wait and no retry line in the log.
    EXPECT_EQ(requests_of("packs/alpha.zop").size(), 1u);
    EXPECT_TRUE(waits.empty());
    EXPECT_EQ(log, "");
}

TEST_F(PackDownloadTest, FourPassesThenTheError) {
    host->set_fault("packs/beta.zop", Fault{.status = 503});
    ::testing::internal::CaptureStderr();
    auto outcome = download({"alpha", "beta"});
    auto log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "pack beta: HTTP 503");
    // Four passes have three waits between them, each two seconds longer than the one before. The
    // fourth failure returns the error without waiting.
    EXPECT_EQ(waits, (std::vector<long>{2, 4, 6}));
    EXPECT_EQ(requests_of("packs/beta.zop").size(), 4u);
    // alpha completed in the first pass and is found complete afterwards, never fetched again.
    EXPECT_EQ(requests_of("packs/alpha.zop").size(), 1u);
    // The number in each line is that of the try about to start, so the first failure announces
    // try 2.
    EXPECT_EQ(log, "patch: pack beta: HTTP 503 (try 2 of 4 in 2 s)\n"
                   "patch: pack beta: HTTP 503 (try 3 of 4 in 4 s)\n"
                   "patch: pack beta: HTTP 503 (try 4 of 4 in 6 s)\n");
}

// A host that drops one connection per pack: every pass resumes and takes one pack further, so
// none of them uses up a try, and five packs install although four passes would not reach them.
TEST_F(PackDownloadTest, PassesThatMakeProgressDoNotUseUpTheTries) {
    ContentBuilder builder;
    std::vector<std::string> names;
    for (int number = 1; number <= 6; ++number) {
        auto name = "p" + std::to_string(number);
        builder.add_generated_file("data/" + name + ".bin", 20'000, 300 + number, name);
        names.push_back(name);
    }
    release = publish(builder);
    manifest = parse_top(release.manifest_bytes).value();
    for (auto const& name : names) {
        // Each pack's first transfer breaks after 10,000 bytes and its second one succeeds.
        host->set_fault("packs/" + name + ".zop", Fault{.cut_after = 10'000, .times = 1});
    }
    ::testing::internal::CaptureStderr();
    auto outcome = download(names);
    auto log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(outcome) << outcome.error();
    for (auto const& name : names) {
        EXPECT_EQ(installed_digest(name), pack_of(release, name).sha256) << name;
    }
    // Parentheses make this six waits of 2 seconds; braces would make a list of 6 and 2. One wait
    // per pack shows that a pass ends at its first broken transfer: the pass that finishes p1 is
    // the one that breaks on p2. As each pass gained bytes, the count returns to try 1 and the
    // wait never grows.
    EXPECT_EQ(waits, (std::vector<long>(6, 2)));
    EXPECT_NE(log.find("offline: pack p1: "), std::string::npos) << log;
    EXPECT_NE(log.find(" (try 1 of 4 in 2 s)\n"), std::string::npos) << log;
}

// A host that ignores the range and cuts every answer at the same byte: the part never gets
// longer after the first pass, so the passes still end after four tries.
TEST_F(PackDownloadTest, PassesWithoutProgressStillEndAfterFourTries) {
    host->set_fault("packs/alpha.zop", Fault{.ignore_range = true, .cut_after = 1000});
    ::testing::internal::CaptureStderr();
    auto outcome = download({"alpha"});
    auto log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with("offline: pack alpha: ")) << outcome.error();
    // The first pass takes the part from 0 to 1000 bytes, which is progress and costs no try, so
    // the wait is 2 seconds. The next four gain nothing: they wait 2, 4 and 6 seconds and then
    // give up. That makes five requests and four waits.
    EXPECT_EQ(waits, (std::vector<long>{2, 2, 4, 6}));
    EXPECT_EQ(requests_of("packs/alpha.zop").size(), 5u);
    EXPECT_NE(log.find(" (try 1 of 4 in 2 s)\npatch: "), std::string::npos) << log;
    EXPECT_NE(log.find(" (try 4 of 4 in 6 s)\n"), std::string::npos) << log;
}

TEST_F(PackDownloadTest, EmptyPackIsCreatedDigestedAndMovedIntoPlace) {
    ContentBuilder builder;
    builder.add_file("ui/a.txt", "a", "alpha");
    // A pack without files has a size of 0, so no byte ever arrives that could cause its file to
    // be created.
    builder.add_pack("empty");
    release = publish(builder);
    manifest = parse_top(release.manifest_bytes).value();
    ASSERT_EQ(manifest.packs.at("empty").size, 0u);
    auto outcome = download({"alpha", "empty"});
    ASSERT_TRUE(outcome) << outcome.error();
    // This form of file_size throws when the file is missing, so the line also proves that the
    // empty pack exists.
    EXPECT_EQ(std::filesystem::file_size(pack_path(root, "empty")), 0u);
    EXPECT_EQ(installed_digest("empty"), pack_of(release, "empty").sha256);
    EXPECT_TRUE(load_packstat(root).contains("empty"));
    EXPECT_TRUE(waits.empty());
}

TEST_F(PackDownloadTest, UnsatisfiableRangeFailsThePassAndTheNextPassSucceeds) {
    write_file(root / "packs" / "alpha.part", pack_bytes("alpha").substr(0, 100));
    // The refusal comes once only. It gains no bytes, so it uses up a try, and the log speaks of
    // try 2 and not try 1.
    host->set_fault("packs/alpha.zop", Fault{.status = 416, .times = 1});
    ::testing::internal::CaptureStderr();
    auto outcome = download({"alpha"});
    auto log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(waits, (std::vector<long>{2}));
    EXPECT_EQ(log, "patch: pack alpha: HTTP 416 (try 2 of 4 in 2 s)\n");
    EXPECT_EQ(installed_digest("alpha"), pack_of(release, "alpha").sha256);
}

TEST_F(PackDownloadTest, CutConnectionIsResumedInTheNextPass) {
    host->set_fault("packs/alpha.zop", Fault{.cut_after = 20'000, .times = 1});
    ::testing::internal::CaptureStderr();
    auto outcome = download({"alpha"});
    auto log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(log.starts_with("patch: offline: pack alpha: ")) << log;
    auto requests = requests_of("packs/alpha.zop");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[1].range.starts_with("bytes=")) << requests[1].range;
    // Where the second request starts depends on how much was stored before the cut, so the test
    // asks only that it does not start at zero.
    EXPECT_NE(requests[1].range, "bytes=0-");
    EXPECT_EQ(installed_digest("alpha"), pack_of(release, "alpha").sha256);
}

TEST_F(PackDownloadTest, StalledTransferTimesOutAndIsRetried) {
    host->set_fault(
        "packs/alpha.zop",
        Fault{.stall = std::chrono::milliseconds(4000), .stall_after = 5'000, .times = 1});
    ::testing::internal::CaptureStderr();
    auto outcome = download({"alpha"});
    auto log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(log.starts_with("patch: offline: pack alpha: ")) << log;
    EXPECT_EQ(waits, (std::vector<long>{2}));
    EXPECT_EQ(installed_digest("alpha"), pack_of(release, "alpha").sha256);
}

TEST_F(PackDownloadTest, RefusedConnectionIsOfflineAndRetried) {
    ClosedPort closed;
    // Built by hand because the origin must be the closed port. The last argument records each
    // wait instead of sleeping, which keeps the retries quick.
    PatchContext patch_context{
        app, root, closed.origin(), *client,
        [this](std::chrono::seconds wait) { waits.push_back(wait.count()); }};
    ::testing::internal::CaptureStderr();
    // Called directly and not through download(), which would reduce the failure to its text and
    // lose the kind checked below.
    auto outcome = download_packs(patch_context, manifest, {"alpha"});
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), FailureKind::Offline);
    EXPECT_TRUE(outcome.error().text().starts_with("offline: pack alpha: "))
        << outcome.error().text();
    EXPECT_FALSE(waits.empty()); // retried: not a "disk:" failure
}

TEST_F(PackDownloadTest, DiskTextStopsAtOnce) {
    // Writes into /dev/full fail with "no space left on device".
    std::filesystem::create_symlink("/dev/full", root / "packs" / "alpha.part");
    ::testing::internal::CaptureStderr();
    auto outcome = download({"alpha"});
    auto log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(outcome);
    // The text names no pack: a full disk concerns the whole download, and trying again would not
    // make room.
    EXPECT_EQ(outcome.error(), "disk: full (No space left on device (os error 28))");
    EXPECT_TRUE(waits.empty());
    EXPECT_EQ(log, "");
}

TEST_F(PackDownloadTest, ExistingPackWithAnotherDigestIsReplacedOnlyByTheFinishedDownload) {
    // This file has no record and the wrong content, so the pack counts as missing although a file
    // already stands in its place.
    write_file(pack_path(root, "gamma"), "old content");
    ASSERT_TRUE(download({"gamma"}));
    EXPECT_EQ(installed_digest("gamma"), pack_of(release, "gamma").sha256);
}

TEST_F(PackDownloadTest, PackThatCannotBeMovedIntoPlaceFailsThePassBeforeALaterPacksOwnFailure) {
    // alpha's move into place fails (a folder stands at packs/alpha.zop) while beta's own
    // transfer fails too (writes into /dev/full): each pass reports alpha's failure, which comes
    // first in list order, and keeps alpha's finished .part file for the next run.
    std::filesystem::create_directories(root / "packs" / "alpha.zop" / "inside");
    // beta's failure alone would be a disk failure, which stops everything at once, so the outcome
    // shows which of the two was reported.
    std::filesystem::create_symlink("/dev/full", root / "packs" / "beta.part");
    ::testing::internal::CaptureStderr();
    auto outcome = download({"alpha", "beta"});
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(outcome);
    // The rename's own error (not a "disk:" text, so the passes go on), never beta's
    // "disk: full (...)", which would have ended the download after the first pass.
    EXPECT_EQ(outcome.error(), "Is a directory (os error 21)");
    EXPECT_FALSE(waits.empty()); // retried: not a "disk:" failure
    // The bytes are complete and correct, and keeping them means that a later run needs to repeat
    // only the move.
    EXPECT_EQ(read_file(root / "packs" / "alpha.part"), pack_bytes("alpha"));
    // A record is a claim that the pack is in place, so neither pack may have one here.
    EXPECT_TRUE(load_packstat(root).empty());
}

TEST_F(PackDownloadTest, EveryPackIsInPlaceAndRecordedWhenTheFinalEventArrives) {
    // The flush and the move of one pack run behind the next transfer; the pass still ends only
    // once every pack is in place, so the final event and the result see all of them.
    ASSERT_TRUE(download({"alpha", "beta", "gamma"}));
    // Read back from the disk once the download has returned, so a record still waiting to be
    // written would be noticed.
    auto const stats = load_packstat(root);
    for (auto const& name : {"alpha", "beta", "gamma"}) {
        EXPECT_EQ(installed_digest(name), pack_of(release, name).sha256) << name;
        EXPECT_FALSE(std::filesystem::exists(root / "packs" / (std::string(name) + ".part")))
            << name;
        EXPECT_TRUE(stats.contains(name)) << name;
    }
    auto const last = download_events().back();
    EXPECT_EQ(last["done"], last["total"]);
}

} // namespace
} // namespace zarvo::testing
