/*
 * Checks two ways in which content reaches an install folder: packs imported from a seed folder
 * that lies on the same disk, and index shards fetched from a test host or copied from such a
 * seed. Both fixtures publish a release, parse its manifest and hand that manifest to the patcher,
 * then compare the install folder with the bytes and digests the release holds. What the import
 * reports is read back from the recorded "patch" payloads, and what the sync downloads from the
 * host's request log. A test that counts either one over a second run clears the record between
 * the runs.
 */
#include "patch_fixture.hpp"

#include "patcher/seed_import.hpp"
#include "patcher/shard_sync.hpp"

#include <nlohmann/json.hpp>

namespace zarvo::testing {
namespace {

// Gives each test a published release, its parsed manifest and a seed folder holding the same
// release. Nothing is imported during setup, so a test can first damage or rearrange the seed and
// then call import().
class SeedImportTest : public PatchFixture {
protected:
    void SetUp() override {
        PatchFixture::SetUp();
        // The order matters: the manifest is parsed from the release's bytes, and the seed folder
        // is written from the same release, so the digests in the manifest match the seed's packs
        // until a test changes them.
        release = publish(standard_builder());
        manifest = parse_top(release.manifest_bytes).value();
        seed = folder.path() / "seed";
        write_seed_folder(release, seed);
        std::filesystem::create_directories(root / "packs");
    }

    // Builds a new context for each call, so a test can import twice and the second run knows only
    // what the first left on disk. The failure comes back as plain text for comparison.
    std::expected<void, std::string> import() {
        auto patch_context = context();
        return as_text(import_seed_content(patch_context, seed, manifest));
    }

    Release release;
    Top manifest;
    std::filesystem::path seed;
};

TEST_F(SeedImportTest, SeedFolderIsFoundOnlyWithARegularManifestFile) {
    EXPECT_FALSE(seed_content_dir(app));
    auto empty = folder.path() / "empty";
    // Makes a folder named manifest.json, so the name exists but is not a regular file. A check
    // for mere existence would accept this seed.
    std::filesystem::create_directories(empty / "manifest.json");
    environment_.set("ZO_CONTENT_DIR", empty.string());
    EXPECT_FALSE(seed_content_dir(app));
    // The resource folder itself is not the seed; the lookup finds the folder named "content"
    // inside it, which is why the seed is renamed first.
    app.set_resource_dir(folder.path());
    std::filesystem::rename(seed, folder.path() / "content");
    EXPECT_EQ(seed_content_dir(app), folder.path() / "content");
    environment_.set("ZO_CONTENT_DIR", (folder.path() / "content").string());
    EXPECT_EQ(seed_content_dir(app), folder.path() / "content");
}

TEST_F(SeedImportTest, AppImageNeighbourIsTheLastCandidate) {
    std::filesystem::rename(seed, folder.path() / "content");
    // The variable names the image file, which need not exist here; the seed is found as "content"
    // in the folder that would hold it.
    environment_.set("APPIMAGE", (folder.path() / "Zarvo.AppImage").string());
    EXPECT_EQ(seed_content_dir(app), folder.path() / "content");
    environment_.set("APPIMAGE", std::nullopt);
}

TEST_F(SeedImportTest, PacksAreHardLinkedDigestedAndRecorded) {
    ASSERT_TRUE(import());
    for (auto const& pack : release.packs) {
        EXPECT_EQ(installed_digest(pack.name), pack.sha256);
        // A count of 2 means the seed's name and the installed name share one file. A copy would
        // leave the installed pack with a count of 1.
        EXPECT_EQ(link_count(pack_path(root, pack.name)), 2u);
    }
    EXPECT_EQ(load_packstat(root).size(), release.packs.size());
    for (auto const& shard : release.shards) {
        EXPECT_EQ(read_file(shard_index_path(root, shard.id)), shard.gzip);
    }
    auto events = app.payloads("patch");
    ASSERT_EQ(events.size(), release.packs.size());
    // Each event carries the byte total of all packs, not the size of its own pack. With packs of
    // 10, 20 and 30 bytes, each would report a total of 60.
    std::uint64_t total = 0;
    for (auto const& pack : release.packs) {
        total += pack.size;
    }
    std::uint64_t largest = 0;
    for (auto const& payload : events) {
        auto event = nlohmann::json::parse(payload);
        EXPECT_EQ(event["phase"], "import");
        EXPECT_EQ(event["total"], total);
        // Takes the highest "done" instead of the last one, so the check does not depend on the
        // order in which the packs' events arrive.
        largest = std::max<std::uint64_t>(largest, event["done"]);
    }
    EXPECT_EQ(largest, total);
}

TEST_F(SeedImportTest, SecondImportTouchesNoPackButStillReportsEach) {
    ASSERT_TRUE(import());
    auto before = std::filesystem::last_write_time(pack_path(root, "alpha"));
    // Replacing the seed's alpha with a copy gives it a new file, and the installed pack's link
    // count falls from 2 to 1. Had the second import linked alpha again, the count would be back
    // at 2.
    std::filesystem::remove(seed / "packs" / "alpha.zop");
    std::filesystem::copy_file(release.pack_file("alpha"), seed / "packs" / "alpha.zop");
    // Drops the first import's events, so that the final count covers the second run alone.
    app.clear();
    ASSERT_TRUE(import());
    EXPECT_EQ(std::filesystem::last_write_time(pack_path(root, "alpha")), before);
    EXPECT_EQ(link_count(pack_path(root, "alpha")), 1u); // still the old link, not the new seed
    EXPECT_EQ(app.payloads("patch").size(), release.packs.size());
}

TEST_F(SeedImportTest, SeedPackWithAnotherDigestIsRemovedAndUnrecorded) {
    // The replacement has exactly the size of the real pack, so its size gives nothing away and
    // only the digest shows that it is wrong.
    write_file(seed / "packs" / "beta.zop", std::string(pack_of(release, "beta").size, 'x'));
    ASSERT_TRUE(import());
    EXPECT_FALSE(std::filesystem::exists(pack_path(root, "beta")));
    EXPECT_FALSE(load_packstat(root).contains("beta"));
    EXPECT_TRUE(load_packstat(root).contains("alpha"));
}

TEST_F(SeedImportTest, SeedWithoutPacksImportsNothingAndKeepsTheRecords) {
    std::filesystem::remove_all(seed / "packs");
    // The record describes a pack that is not installed, so it can only survive if the import
    // leaves the saved records alone when the seed has no packs.
    PackStatMap stats{{"alpha", {1, 2}}};
    save_packstat(root, stats);
    ASSERT_TRUE(import());
    EXPECT_TRUE(app.payloads("patch").empty());
    EXPECT_EQ(load_packstat(root), stats);
}

// Unlike a bad or missing pack, which the import passes over, a missing shard makes the whole
// import fail, with the shard's id in front of the system's message.
TEST_F(SeedImportTest, MissingSeedShardEndsTheImport) {
    auto const& shard = release.shards.front();
    std::filesystem::remove(seed / "index" / (shard.id + ".json.gz"));
    auto imported = import();
    ASSERT_FALSE(imported);
    EXPECT_TRUE(imported.error().starts_with("shard " + shard.id + ": No such file"))
        << imported.error();
}

TEST_F(SeedImportTest, SeedPackBehindASymbolicLinkIsLinkedAsItsFile) {
    auto elsewhere = folder.path() / "elsewhere.zop";
    std::filesystem::rename(seed / "packs" / "gamma.zop", elsewhere);
    // A relative link target is resolved from the folder holding the link, so from seed/packs two
    // steps up lead to the folder where elsewhere.zop now lies.
    std::filesystem::create_symlink("../../elsewhere.zop", seed / "packs" / "gamma.zop");
    ASSERT_TRUE(import());
    EXPECT_FALSE(std::filesystem::is_symlink(pack_path(root, "gamma")));
    EXPECT_EQ(installed_digest("gamma"), pack_of(release, "gamma").sha256);
    // The two links are elsewhere.zop and the installed pack. The symbolic link in the seed is a
    // file of its own and does not add to the count.
    EXPECT_EQ(link_count(elsewhere), 2u);
}

TEST_F(SeedImportTest, SeedPackThatCannotBeCopiedIsLeftForTheDownload) {
    // A folder where the seed pack should be passes neither as a link nor as a copy.
    std::filesystem::remove(seed / "packs" / "gamma.zop");
    std::filesystem::create_directories(seed / "packs" / "gamma.zop" / "inside");
    ASSERT_TRUE(import());
    EXPECT_FALSE(std::filesystem::exists(pack_path(root, "gamma")));
    EXPECT_TRUE(load_packstat(root).contains("alpha"));
}

TEST_F(SeedImportTest, InstallFolderThatIsTheSeedFolderKeepsItsPacks) {
    // The seed folder lays out packs/ exactly as an install does.
    PatchContext patch_context{app, seed, host->base_url(), *client, [](std::chrono::seconds) {}};
    ASSERT_TRUE(import_seed_content(patch_context, seed, manifest));
    for (auto const& pack : release.packs) {
        EXPECT_EQ(sha256_file(pack_path(seed, pack.name)).value(), pack.sha256) << pack.name;
    }
    EXPECT_EQ(load_packstat(seed).size(), release.packs.size());
}

TEST_F(SeedImportTest, InstallFolderThatIsTheSeedFolderKeepsEvenADamagedPack) {
    // In a separate install folder a pack with a wrong digest is removed. Here that file is also
    // the seed's own, so it must stay, and only its record is left out.
    write_file(seed / "packs" / "beta.zop", "damaged");
    PatchContext patch_context{app, seed, host->base_url(), *client, [](std::chrono::seconds) {}};
    ASSERT_TRUE(import_seed_content(patch_context, seed, manifest));
    EXPECT_EQ(read_file(seed / "packs" / "beta.zop"), "damaged");
    EXPECT_FALSE(load_packstat(seed).contains("beta"));
}

// Publishes a release with an index split into two shards and leaves the install folder without
// them, so each test decides what is already present, where a seed lies and how the host answers.
class ShardSyncTest : public PatchFixture {
protected:
    void SetUp() override {
        PatchFixture::SetUp();
        auto builder = standard_builder();
        // Two shards let a test damage one and use the other to show that intact shards are left
        // alone.
        builder.set_shard_count(2);
        release = publish(builder);
        manifest = parse_top(release.manifest_bytes).value();
    }

    // On success returns how many shards were written during this call; shards that were already
    // in place are not counted.
    std::expected<std::uint64_t, std::string> sync(ShardCheck check, Connectivity connectivity) {
        auto patch_context = context();
        return as_text(sync_shards(patch_context, manifest.shards, check, connectivity));
    }

    Release release;
    Top manifest;
};

TEST_F(ShardSyncTest, MissingShardsAreDownloadedAndPresentOnesTakenUnread) {
    auto written = sync(ShardCheck::Skip, Connectivity::Online);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, 2u);
    host->clear_log();
    // With ShardCheck::Skip the presence of the file is enough, so these bytes go unnoticed: 0
    // shards written and no request made. ShardCheck::Verify then finds them and writes 1 shard,
    // the damaged one.
    write_file(shard_index_path(root, release.shards[0].id), "damaged but not read");
    written = sync(ShardCheck::Skip, Connectivity::Online);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, 0u);
    EXPECT_TRUE(host->requests().empty());
    written = sync(ShardCheck::Verify, Connectivity::Online);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, 1u);
    EXPECT_EQ(read_file(shard_index_path(root, release.shards[0].id)), release.shards[0].gzip);
}

TEST_F(ShardSyncTest, OfflineWithoutSeedNamesTheMissingShard) {
    auto written = sync(ShardCheck::Skip, Connectivity::Offline);
    ASSERT_FALSE(written);
    // Both shards are missing, but the error names the first in the list.
    EXPECT_EQ(written.error(), "offline: shard " + release.shards[0].id + " is missing or damaged");
}

TEST_F(ShardSyncTest, OfflineWithASeedCopyWritesIt) {
    auto seed = folder.path() / "seed";
    write_seed_folder(release, seed);
    // The sync takes no seed argument; it finds the seed through this variable, and so can write
    // both shards without a connection.
    environment_.set("ZO_CONTENT_DIR", seed.string());
    auto written = sync(ShardCheck::Skip, Connectivity::Offline);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written, 2u);
}

TEST_F(ShardSyncTest, DamagedSeedCopyIsDownloadedInstead) {
    auto seed = folder.path() / "seed";
    write_seed_folder(release, seed);
    // Only the second shard's seed copy is bad. The request counts of 1 and 0 show that the choice
    // between seed and host is made for each shard separately.
    write_file(seed / "index" / (release.shards[1].id + ".json.gz"), "bad");
    environment_.set("ZO_CONTENT_DIR", seed.string());
    auto written = sync(ShardCheck::Skip, Connectivity::Online);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(requests_of("index/" + release.shards[1].id + ".json.gz").size(), 1u);
    EXPECT_EQ(requests_of("index/" + release.shards[0].id + ".json.gz").size(), 0u);
}

TEST_F(ShardSyncTest, NotFoundIsNotOffline) {
    // A 404 is an answer from a reachable host, so the error must name the shard and not claim
    // that the connection is missing.
    host->set_fault("index/" + release.shards[0].id + ".json.gz", Fault{.status = 404});
    auto written = sync(ShardCheck::Skip, Connectivity::Online);
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().starts_with("shard " + release.shards[0].id + ": "))
        << written.error();
    EXPECT_FALSE(written.error().starts_with("offline")) << written.error();
}

TEST_F(ShardSyncTest, RefusedConnectionIsNotOfflineEither) {
    ClosedPort closed;
    // Calls sync_shards directly because the context needs another origin than the fixture's host.
    // A refused connection keeps the shard prefix here, whereas verify_and_repair reports the same
    // closed port as offline.
    PatchContext patch_context{app, root, closed.origin(), *client, [](std::chrono::seconds) {}};
    auto written =
        sync_shards(patch_context, manifest.shards, ShardCheck::Skip, Connectivity::Online);
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().text().starts_with("shard " + release.shards[0].id + ": "));
}

TEST_F(ShardSyncTest, WrongBytesAreRefusedAndNotWritten) {
    host->set_fault("index/" + release.shards[0].id + ".json.gz", Fault{.wrong_bytes = true});
    auto written = sync(ShardCheck::Skip, Connectivity::Online);
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().starts_with("shard " + release.shards[0].id + ": "));
    // Checking that the file is absent matters because a later sync with ShardCheck::Skip would
    // accept whatever lies at this path without reading it.
    EXPECT_FALSE(std::filesystem::exists(shard_index_path(root, release.shards[0].id)));
}

TEST_F(ShardSyncTest, FolderWhereTheShardFileMustBeIsADiskError) {
    // The folder has something in it, so it cannot simply be replaced by a file. The download
    // itself can succeed; the failure comes from putting the shard in place, and its text ends
    // with the system's error number.
    std::filesystem::create_directories(shard_index_path(root, release.shards[0].id) / "x");
    auto written = sync(ShardCheck::Skip, Connectivity::Online);
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().ends_with(")")) << written.error();
    EXPECT_NE(written.error().find("(os error "), std::string::npos) << written.error();
}

} // namespace
} // namespace zarvo::testing
