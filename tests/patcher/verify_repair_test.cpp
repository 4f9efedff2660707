/*
 * Damages installed packs in chosen places and checks that verification finds the broken entries
 * and repairs them with range requests for just those bytes. Each test starts from a complete
 * install, changes bytes through overwrite() or the file system, runs the check and compares the
 * pack's digest with the published one. Host faults show how each bad answer is reported. The last
 * group covers packs that share their file with another name through a hard link, which must be
 * copied before they are written to.
 */
#include "patch_fixture.hpp"

#include "patcher/verify_repair.hpp"
#include "store/saved_manifest.hpp"

#include <nlohmann/json.hpp>

#include <fstream>

namespace zarvo::testing {
namespace {

using Phases = std::vector<std::string>;

// Adds to the standard release one file that is held in two packs, then installs everything, so
// that any damage a test finds is damage it made itself.
class VerifyRepairTest : public PatchFixture {
protected:
    void SetUp() override {
        PatchFixture::SetUp();
        auto builder = standard_builder();
        // The entry lives in alpha and has a fallback copy in beta. It therefore has two offsets,
        // one for each pack, and either copy can be damaged on its own.
        builder.add_file("ui/shared.txt", "held twice, also in beta", "alpha",
                         FileOptions{"f", "", "beta"});
        release = publish(builder);
        manifest = parse_top(release.manifest_bytes).value();
        install_release(release, root);
    }

    // Checks only the packs named in the set. On success the number is the count of entries
    // repaired, not of packs or bytes.
    std::expected<std::uint64_t, std::string> verify(NameSet const& packs) {
        auto patch_context = context();
        return as_text(verify_and_repair(patch_context, manifest, packs));
    }

    void overwrite(std::string const& pack, std::uint64_t offset, std::string const& bytes) {
        // Opening for both reading and writing keeps the rest of the file; opening for output
        // alone would empty it. The pack must already exist, since this mode does not create it,
        // and a failed open goes unreported. With a hard link the change shows under both names.
        std::fstream file(pack_path(root, pack), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(offset));
        file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }

    // The reference points into release.entries, so it holds only as long as the fixture's release
    // is not replaced. An unknown path throws, which fails the test at once.
    zopack::FileEntry const& entry_of(std::string const& path) const {
        for (auto const& entry : release.entries) {
            if (entry.path == path) {
                return entry;
            }
        }
        throw std::runtime_error("no entry " + path);
    }

    Release release;
    Top manifest;
};

TEST_F(VerifyRepairTest, NothingDamagedRecordsEveryPackAndReturnsZero) {
    auto repaired = verify({"alpha", "beta", "gamma"});
    ASSERT_TRUE(repaired) << repaired.error();
    EXPECT_EQ(*repaired, 0u);
    EXPECT_EQ(load_packstat(root).size(), 3u);
    auto last = nlohmann::json::parse(app.payloads("patch").back());
    EXPECT_EQ(last["phase"], "verify");
    EXPECT_EQ(last["done"], last["total"]);
    EXPECT_EQ(last["speed"], 0.0);
    // An intact install is verified from disk alone, without asking the host for anything.
    EXPECT_TRUE(host->requests().empty());
}

TEST_F(VerifyRepairTest, DamagedTruncatedAndMissingPacksAreRebuiltByRanges) {
    auto const& damaged = entry_of("ui/a2.bin");
    // Only 8 bytes inside the entry change, yet the whole entry is requested below: an entry is
    // the smallest unit that is checked and fetched.
    overwrite("alpha", damaged.offset + 10, "XXXXXXXX");
    std::filesystem::resize_file(pack_path(root, "beta"), pack_of(release, "beta").size / 2);
    std::filesystem::remove(pack_path(root, "gamma"));
    auto repaired = verify({"alpha", "beta", "gamma"});
    ASSERT_TRUE(repaired) << repaired.error();
    // A lower bound, because the number of entries lost with the second half of beta depends on
    // where they lie in the pack.
    EXPECT_GE(*repaired, 3u);
    for (auto const& name : {"alpha", "beta", "gamma"}) {
        EXPECT_EQ(installed_digest(name), pack_of(release, name).sha256) << name;
    }
    auto alpha = requests_of("packs/alpha.zop");
    ASSERT_EQ(alpha.size(), 1u);
    // Both ends of an HTTP byte range are included, hence the minus 1: an entry of 50 bytes at
    // offset 100 is requested as bytes=100-149.
    EXPECT_EQ(alpha[0].range, "bytes=" + std::to_string(damaged.offset) + "-" +
                                  std::to_string(damaged.offset + damaged.size - 1));
    // Holds for the missing gamma as well: it is rebuilt entry by entry, not downloaded as a whole
    // pack.
    for (auto const& request : host->requests()) {
        EXPECT_FALSE(request.range.empty()) << request.path;
    }
    EXPECT_EQ(app.distinct_patch_phases(), (Phases{"verify", "repair"}));
    auto last = nlohmann::json::parse(app.payloads("patch").back());
    EXPECT_EQ(last["phase"], "repair");
    EXPECT_EQ(last["files"], *repaired);
    EXPECT_EQ(last["done"], last["total"]);
}

TEST_F(VerifyRepairTest, FallbackCopyIsCheckedAndRepairedUnderItsFilesPath) {
    auto const& entry = entry_of("ui/shared.txt");
    ASSERT_EQ(entry.fallback_pack, "beta");
    // Damages beta's copy at its own offset there; the copy in alpha stays intact. The error still
    // uses the entry's path, not the pack's name.
    overwrite("beta", entry.fallback_offset, "!");
    host->set_fault("packs/beta.zop", Fault{.status = 500});
    auto repaired = verify({"beta"});
    ASSERT_FALSE(repaired);
    EXPECT_EQ(repaired.error(), "repair ui/shared.txt: HTTP 500");
    host->clear_faults();
    // The failed repair left the damage in place, so the same call finds it again once the host
    // answers properly.
    repaired = verify({"beta"});
    ASSERT_TRUE(repaired) << repaired.error();
    EXPECT_EQ(*repaired, 1u);
    EXPECT_EQ(installed_digest("beta"), pack_of(release, "beta").sha256);
}

TEST_F(VerifyRepairTest, TwoHundredInsteadOfPartialContentFails) {
    overwrite("gamma", entry_of("ui/c.txt").offset, "?");
    // A 200 answer carries the pack from its first byte, not the range asked for. Writing it at
    // the entry's offset would put the wrong bytes there, so the status alone must stop the
    // repair.
    host->set_fault("packs/gamma.zop", Fault{.ignore_range = true});
    auto repaired = verify({"gamma"});
    ASSERT_FALSE(repaired);
    EXPECT_EQ(repaired.error(), "repair ui/c.txt: HTTP 200");
    // Nothing after the failure ran: no records were written.
    EXPECT_TRUE(load_packstat(root).empty());
}

TEST_F(VerifyRepairTest, UnreachableHostIsOfflineForTheRepair) {
    overwrite("gamma", entry_of("ui/c.txt").offset, "?");
    ClosedPort closed;
    // The damage is found without the network; only fetching the replacement fails. That makes the
    // failure kind Offline and puts "offline: " before the usual repair text.
    PatchContext patch_context{app, root, closed.origin(), *client, [](std::chrono::seconds) {}};
    auto repaired = verify_and_repair(patch_context, manifest, {"gamma"});
    ASSERT_FALSE(repaired);
    EXPECT_EQ(repaired.error().kind(), FailureKind::Offline);
    EXPECT_TRUE(repaired.error().text().starts_with("offline: repair ui/c.txt: "))
        << repaired.error();
}

TEST_F(VerifyRepairTest, WrongBytesFromTheHostLeaveTheFileStillDamaged) {
    auto const& entry = entry_of("ui/a1.bin");
    overwrite("alpha", entry.offset, "?");
    host->set_fault("packs/alpha.zop", Fault{.wrong_bytes = true});
    auto repaired = verify({"alpha"});
    // Wrong bytes are written, so the second check finds the file still damaged.
    ASSERT_FALSE(repaired);
    EXPECT_EQ(repaired.error(), "ui/a1.bin is still damaged after repair");
}

TEST_F(VerifyRepairTest, HardLinkedPackIsCopiedBeforeItsFirstWrite) {
    auto shipped = folder.path() / "shipped.zop";
    // Copying, removing and linking back turns the installed alpha and shipped.zop into two names
    // for one file, with the same bytes as before.
    std::filesystem::copy_file(pack_path(root, "alpha"), shipped);
    std::filesystem::remove(pack_path(root, "alpha"));
    std::filesystem::create_hard_link(shipped, pack_path(root, "alpha"));
    // These writes go through the shared file, so shipped.zop is damaged too. Its bytes are read
    // afterwards, and finding them unchanged at the end proves that the repair wrote to a separate
    // file.
    overwrite("alpha", entry_of("ui/a0.bin").offset, "DAMAGE");
    overwrite("alpha", entry_of("ui/a4.bin").offset, "DAMAGE");
    auto damaged_bytes = read_file(shipped);
    auto repaired = verify({"alpha"});
    ASSERT_TRUE(repaired) << repaired.error();
    // Two entries are repaired in one pack. If the copy were taken anew from the damaged shipped
    // file before the second write, the first repair would be lost.
    EXPECT_EQ(*repaired, 2u);
    EXPECT_EQ(read_file(shipped), damaged_bytes);
    EXPECT_EQ(link_count(shipped), 1u);
    EXPECT_EQ(installed_digest("alpha"), pack_of(release, "alpha").sha256);
    // alpha.own is the name the private copy has while it is being made; it must not be left
    // behind.
    EXPECT_FALSE(std::filesystem::exists(root / "packs" / "alpha.own"));
}

TEST_F(VerifyRepairTest, PrivateCopyIsMadeOncePerCall) {
    NameSet copies;
    auto shipped = folder.path() / "shipped.zop";
    std::filesystem::create_hard_link(pack_path(root, "gamma"), shipped);
    ASSERT_EQ(link_count(shipped), 2u);
    ASSERT_TRUE(make_private_copy(root, "gamma", copies));
    EXPECT_EQ(link_count(shipped), 1u);
    // Gives the new private file a second link after the copy. The set already records gamma, so
    // the next call does nothing and this count stays at 2; without the set it would drop to 1.
    std::filesystem::create_hard_link(pack_path(root, "gamma"), folder.path() / "again.zop");
    ASSERT_TRUE(make_private_copy(root, "gamma", copies));
    EXPECT_EQ(link_count(shipped), 1u);
    EXPECT_EQ(link_count(folder.path() / "again.zop"), 2u);
    // A pack that is not installed has nothing to protect, so the call succeeds and the name is
    // kept out of the set.
    EXPECT_TRUE(make_private_copy(root, "missing", copies));
    EXPECT_FALSE(copies.contains("missing"));
}

TEST_F(VerifyRepairTest, PrivateCopyThatCannotBeWrittenNamesThePack) {
    NameSet copies;
    // A folder with something in it occupies the name that the copy needs, so the copy cannot be
    // written.
    std::filesystem::create_directories(root / "packs" / "gamma.own" / "inside");
    auto copied = make_private_copy(root, "gamma", copies);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().kind(), FailureKind::Other);
    EXPECT_TRUE(copied.error().text().starts_with("pack gamma: ")) << copied.error();
    EXPECT_FALSE(copied.error().text().starts_with("pack gamma: disk:")) << copied.error();
}

TEST_F(VerifyRepairTest, RepairRunReportsTheDamagedEntries) {
    overwrite("beta", entry_of("ui/b5.bin").offset + 3, "zz");
    // Goes through the whole patch run instead of calling the repair directly. The entry fetched
    // again counts as repaired and not as downloaded, and the "query" phase comes before
    // verification.
    auto outcome = run(Repair::Yes);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->repaired, 1u);
    EXPECT_EQ(outcome->downloaded, 0u);
    EXPECT_EQ(app.distinct_patch_phases(), (Phases{"query", "verify", "repair"}));
    EXPECT_EQ(installed_digest("beta"), pack_of(release, "beta").sha256);
}

TEST_F(VerifyRepairTest, PartialAnswerShorterThanTheEntryIsAShortRead) {
    overwrite("gamma", entry_of("ui/c.txt").offset, "?");
    host->route("/desktop/packs/gamma.zop",
                [](httplib::Request const&, httplib::Response& response) {
                    // The status is the right one for a range, so only comparing the length of the
                    // body with the entry's size can reveal that bytes are missing.
                    response.status = 206;
                    response.set_content("short", "application/octet-stream");
                });
    auto repaired = verify({"gamma"});
    ASSERT_FALSE(repaired);
    EXPECT_EQ(repaired.error(), "repair ui/c.txt: short read");
}

} // namespace
} // namespace zarvo::testing
