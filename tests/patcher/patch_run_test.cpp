/*
 * Drives whole patch runs against a local host and a temporary install folder, and checks what a
 * run leaves on disk, reports and asks of the host. Most tests publish a release, run once to get
 * a good install, change one thing (a fault on the host, a newer build, a damaged or stray file)
 * and run again. The evidence comes from installed digests, the files under state, the host's
 * request log and the phases the app recorded, so a test that judges only the second run clears
 * those logs in between. Tests of an unreachable host build their own context on a closed port
 * instead of calling run().
 */
#include "patch_fixture.hpp"

#include "store/part_origin.hpp"
#include "store/saved_manifest.hpp"
#include "store/state_updates.hpp"
#include "store/store.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zarvo::testing {
namespace {

using Phases = std::vector<std::string>;

class PatchRunTest : public PatchFixture {};

TEST_F(PatchRunTest, FreshInstallDownloadsTheBaseTierAndSavesTheManifest) {
    auto release = publish(standard_builder());
    auto outcome = run();
    ASSERT_TRUE(outcome) << outcome.error();
    std::uint64_t base_bytes = 0;
    for (auto const& name : {"alpha", "beta", "gamma"}) {
        base_bytes += pack_of(release, name).size;
        EXPECT_EQ(installed_digest(name), pack_of(release, name).sha256);
    }
    // Equality with the sum of the three base packs also shows that hd1 was not fetched.
    EXPECT_EQ(outcome->downloaded, base_bytes);
    EXPECT_EQ(outcome->repaired, 0u);
    EXPECT_FALSE(outcome->offline);
    EXPECT_EQ(outcome->manifest.build, "b1");
    // Six files in alpha, six in beta, one in gamma and one in hd1: the index lists the background
    // pack's file although the pack is not installed.
    EXPECT_EQ(outcome->index.entries.size(), 14u);
    // The background group's pack is left to the background download.
    EXPECT_FALSE(std::filesystem::exists(pack_path(root, "hd1")));
    auto saved = read_current_bin(root);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->top.seq, 1u);
    auto stats = load_packstat(root);
    EXPECT_EQ(stats.size(), 3u);
    // The only group, "maps", lacks its pack, so no group is complete.
    EXPECT_EQ(read_file(root / "state" / "groups.json"), "[]");
    EXPECT_EQ(app.distinct_patch_phases(), (Phases{"query", "download"}));
}

// The files of a folder that are opened while it is watched (the folder's own listing aside).
class OpenedFiles {
public:
    // Watches just the folder's direct entries, as an inotify watch does not reach into
    // subfolders. The descriptor is non-blocking because names() reads until the queue is empty
    // and would hang there otherwise.
    explicit OpenedFiles(std::filesystem::path const& folder)
        : inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (inotify_ < 0 ||
            ::inotify_add_watch(inotify_, folder.c_str(), IN_OPEN | IN_ACCESS) < 0) {
            throw std::runtime_error("cannot watch " + folder.string());
        }
    }
    // The object owns its descriptor; a copy would close it a second time.
    OpenedFiles(OpenedFiles const&) = delete;
    OpenedFiles& operator=(OpenedFiles const&) = delete;
    ~OpenedFiles() { ::close(inotify_); }

    // Empties the queue, so a second call tells only of files opened since the first. A read on an
    // empty queue returns -1, which ends the loop.
    std::set<std::string> names() const {
        std::set<std::string> opened;
        // The events are read in place through a cast pointer, so the buffer needs the alignment
        // of inotify_event.
        alignas(inotify_event) char buffer[64 * 1024];
        while (true) {
            auto const count = ::read(inotify_, buffer, sizeof buffer);
            if (count <= 0) {
                return opened;
            }
            for (char const* at = buffer; at < buffer + count;) {
                auto const* event = reinterpret_cast<inotify_event const*>(at);
                // Opening the watched folder itself gives an event without a name, and a
                // subfolder's event carries IN_ISDIR; neither is a file.
                if ((event->mask & IN_ISDIR) == 0 && event->len > 0) {
                    opened.insert(event->name);
                }
                // Events differ in length: the fixed header is followed by len bytes of padded
                // name. A 16-byte header with a name padded to 16 bytes makes a step of 32.
                at += sizeof(inotify_event) + event->len;
            }
        }
    }

private:
    int inotify_;
};

TEST_F(PatchRunTest, RoutineStartIsQueryOnlyAndReadsNoPack) {
    publish(standard_builder());
    ASSERT_TRUE(run());
    auto saved_time = std::filesystem::last_write_time(root / "state" / "current.bin");
    app.clear();
    host->clear_log();
    // The watch starts after the first run, which creates the folder and writes the packs; it
    // would report those opens too if it stood earlier.
    OpenedFiles opened(root / "packs");
    auto outcome = run();
    // Sizes and times only: no pack is opened, let alone read or digested.
    EXPECT_EQ(opened.names(), std::set<std::string>{});
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->downloaded, 0u);
    EXPECT_EQ(outcome->repaired, 0u);
    EXPECT_EQ(app.patch_phases(), (Phases{"query"}));
    auto requests = host->requests();
    // One request in all: an unchanged seq in latest.json spares the manifest, its signature, the
    // shards and the packs.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/desktop/latest.json");
    // Same seq: the saved manifest is not rewritten.
    EXPECT_EQ(std::filesystem::last_write_time(root / "state" / "current.bin"), saved_time);
}

TEST_F(PatchRunTest, RoutineStartWritesNoFile) {
    // Nothing changed since the last run: no state file, pack or shard may be written (each
    // write renames a new file into place, so inode and time would change).
    publish(standard_builder());
    ASSERT_TRUE(run());
    // Maps each path under the install folder to its inode and time. Folders are in it too, so a
    // temporary file made and removed again in a subfolder shows up as that folder's changed time.
    auto snapshot = [this] {
        std::map<std::string, std::pair<std::uintmax_t, std::filesystem::file_time_type>> files;
        for (auto const& entry : std::filesystem::recursive_directory_iterator(root)) {
            struct stat status {};
            ::stat(entry.path().c_str(), &status);
            files[entry.path().string()] = {status.st_ino, entry.last_write_time()};
        }
        return files;
    };
    auto const before = snapshot();
    // Without these files the comparison below could still hold and would say nothing about them.
    ASSERT_TRUE(before.contains((root / "state" / "groups.json").string()));
    ASSERT_TRUE(before.contains((root / "state" / "packstat.json").string()));
    ASSERT_TRUE(before.contains((root / "state" / "current.bin.sum").string()));
    auto outcome = run();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(snapshot(), before);
}

TEST_F(PatchRunTest, QueryEventCarriesTheSavedBuildAndSeqZero) {
    auto release = publish(standard_builder(4, "b-four"));
    install_release(release, root);
    ASSERT_TRUE(run());
    auto first = nlohmann::json::parse(app.payloads("patch").front());
    EXPECT_EQ(first["phase"], "query");
    EXPECT_EQ(first["build"], "b-four");
    // The saved manifest's seq is 4, but this event reports 0; only the build is taken from it.
    EXPECT_EQ(first["seq"], 0);
}

TEST_F(PatchRunTest, NoSavedManifestAndRefusedConnectionSaysOfflineOnce) {
    publish(standard_builder());
    ClosedPort closed;
    PatchContext patch_context{app, root, closed.origin(), *client, [](std::chrono::seconds) {}};
    auto outcome = run_patch(patch_context, Repair::No);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), FailureKind::Offline);
    std::string const& text = outcome.error().text();
    EXPECT_TRUE(text.starts_with("offline: version server: latest.json: ")) << text;
    // The search starts at 1 to skip the prefix already matched at position 0; a hit would mean
    // the text was marked offline twice.
    EXPECT_EQ(text.find("offline: ", 1), std::string::npos) << text;
}

TEST_F(PatchRunTest, LatestAnswering404WithoutSavedManifestFails) {
    publish(standard_builder());
    host->set_fault("latest.json", Fault{.status = 404});
    auto outcome = run();
    ASSERT_FALSE(outcome);
    // The host did answer, but with neither a version nor a saved manifest there is nothing to run
    // from, so the failure still reads as offline.
    EXPECT_EQ(outcome.error(), "offline: version server: latest.json: HTTP 404");
}

TEST_F(PatchRunTest, SavedManifestAndUnreachableHostRunsOffline) {
    publish(standard_builder());
    // This run leaves a saved manifest and the base packs, which is what lets the next one succeed
    // without a host.
    ASSERT_TRUE(run());
    ClosedPort closed;
    PatchContext patch_context{app, root, closed.origin(), *client, [](std::chrono::seconds) {}};
    ::testing::internal::CaptureStderr();
    auto outcome = run_patch(patch_context, Repair::No);
    auto log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(outcome->offline);
    EXPECT_EQ(outcome->downloaded, 0u);
    EXPECT_EQ(outcome->repaired, 0u);
    EXPECT_TRUE(log.starts_with("version server: offline: latest.json: ")) << log;
    // groups.json is written also offline.
    EXPECT_TRUE(std::filesystem::exists(root / "state" / "groups.json"));
}

TEST_F(PatchRunTest, LatestAnswering404WithSavedManifestRunsOffline) {
    publish(standard_builder());
    ASSERT_TRUE(run());
    host->set_fault("latest.json", Fault{.status = 404});
    ::testing::internal::CaptureStderr();
    auto outcome = run();
    auto log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(outcome->offline);
    // The whole log is compared: an HTTP answer gives one line, without the "offline: " that a
    // refused connection adds.
    EXPECT_EQ(log, "version server: latest.json: HTTP 404\n");
}

TEST_F(PatchRunTest, OfflineGateRefusesMissingPacksAndEveryRepair) {
    publish(standard_builder());
    ASSERT_TRUE(run());
    ClosedPort closed;
    PatchContext patch_context{app, root, closed.origin(), *client, [](std::chrono::seconds) {}};
    auto const gate = "offline: files are missing or damaged and the patch server is unreachable";

    ::testing::internal::CaptureStderr();
    // The base packs are intact here; a repair is refused offline even so.
    auto repair = run_patch(patch_context, Repair::Yes);
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(repair);
    EXPECT_EQ(repair.error().kind(), FailureKind::Offline);
    EXPECT_EQ(repair.error().text(), gate);

    // An ordinary run without the host is accepted while the base packs are there, so one is taken
    // away to reach the same refusal.
    std::filesystem::remove(pack_path(root, "beta"));
    ::testing::internal::CaptureStderr();
    auto missing = run_patch(patch_context, Repair::No);
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), gate);
}

TEST_F(PatchRunTest, NewerBuildWhoseManifestDoesNotMatchLatestFails) {
    auto first = publish(standard_builder());
    ASSERT_TRUE(run());
    auto builder = standard_builder(2, "b2");
    // The manifest says build b2 while latest.json announces b2-other, both at seq 2, so only the
    // build name differs.
    builder.set_latest(2, std::string("b2-other"));
    publish(builder);
    auto outcome = run();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "latest.json does not match its manifest");
    // The saved manifest is still the first one: a new manifest must not be stored before it has
    // been matched with latest.json.
    EXPECT_EQ(read_current_bin(root)->top.seq, 1u);
}

TEST_F(PatchRunTest, ManifestRequestFailingGivesItsContext) {
    publish(standard_builder());
    host->set_fault("manifest.json", Fault{.status = 404});
    auto outcome = run();
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with("manifest: ")) << outcome.error();
    // The first fault would hide the second, since a failed manifest.json already gives the same
    // prefix.
    host->clear_faults();
    host->set_fault("manifest.json.sig", Fault{.status = 503});
    outcome = run();
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with("manifest: ")) << outcome.error();
}

TEST_F(PatchRunTest, RefusedSignatureEndsTheRun) {
    auto builder = standard_builder();
    // The manifest itself arrives, so the error names the signature instead of the "manifest: " of
    // a failed request.
    builder.set_signature(SignatureKind::other_key);
    publish(builder);
    auto outcome = run();
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with("manifest signature: ")) << outcome.error();
}

TEST_F(PatchRunTest, ResumedPackCountsWholeInTheDownloadedBytes) {
    auto release = publish(standard_builder());
    // A partial file without an origin record, which is resumed at its length.
    write_file(root / "packs" / "alpha.part",
               read_file(release.pack_file("alpha")).substr(0, 5000));
    auto outcome = run();
    ASSERT_TRUE(outcome) << outcome.error();
    // Counts the packs in full, with the 5,000 bytes that were there before the run; the written
    // count of download_part leaves such bytes out.
    EXPECT_EQ(outcome->downloaded, pack_of(release, "alpha").size + pack_of(release, "beta").size +
                                       pack_of(release, "gamma").size);
    EXPECT_EQ(requests_of("packs/alpha.zop").at(0).range, "bytes=5000-");
}

TEST_F(PatchRunTest, GroupWithoutPacksIsListedComplete) {
    auto builder = standard_builder();
    // A group with no packs has none missing, so it is complete from the start, while "maps" still
    // lacks hd1.
    builder.manifest().groups = {"maps", "empty"};
    publish(builder);
    ASSERT_TRUE(run());
    EXPECT_EQ(read_file(root / "state" / "groups.json"), R"(["empty"])");
}

TEST_F(PatchRunTest, GroupListStandingAsAFolderCountsAsNoCompleteGroup) {
    publish(standard_builder());
    ASSERT_TRUE(run());
    // A folder cannot be made where the file stands, so the file goes first. The run then finds a
    // path it cannot read as a list.
    std::filesystem::remove(root / "state" / "groups.json");
    std::filesystem::create_directory(root / "state" / "groups.json");
    auto outcome = run();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->downloaded, 0u);
}

TEST_F(PatchRunTest, SeedLinkedPackIsCopiedBeforeARepairWritesIt) {
    auto release = publish(standard_builder());
    auto seed = folder.path() / "seed";
    write_seed_folder(release, seed);
    environment_.set("ZO_CONTENT_DIR", seed.string());
    ASSERT_TRUE(run());
    auto shipped = seed / "packs" / "beta.zop";
    // Two links mean that the import shared the file with the seed instead of copying it; without
    // this the rest of the test would prove nothing.
    ASSERT_EQ(link_count(shipped), 2u);
    // Damage shared by both names, as a failing disk would leave it.
    {
        // Opening for both reading and writing keeps the rest of the file, and the end of the
        // block closes the stream so that the damage is written out before it is read back.
        std::fstream file(shipped, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(100);
        file.write("DAMAGED", 7);
    }
    auto shipped_bytes = read_file(shipped);
    auto outcome = run(Repair::Yes);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->repaired, 1u);
    EXPECT_EQ(installed_digest("beta"), pack_of(release, "beta").sha256);
    // The seed keeps its damaged bytes: the repair wrote to a copy, and the count of 1 below shows
    // that the link is gone.
    EXPECT_EQ(read_file(shipped), shipped_bytes);
    EXPECT_EQ(link_count(shipped), 1u);
}

TEST_F(PatchRunTest, StalePacksPartsAndShardsAreCleanedUp) {
    auto builder = standard_builder();
    // A pack name with dots keeps its files.
    builder.add_file("ui/dotted.txt", "dotted", "x.y");
    publish(builder);
    // The first three must go, with "abczop" showing that a missing dot does not save a file; the
    // last two must stay.
    for (auto const& name : {"abc.part", "abc.zop", "abczop", "abc.own", "notes.txt"}) {
        write_file(root / "packs" / name, "stale");
    }
    // A shard name that the manifest does not list and a leftover temporary file: the single shard
    // counted below shows that both are gone.
    write_file(root / "state" / "index" / "0123456789abcdef0123456789abcdef.json.gz", "old");
    write_file(root / "state" / "index" / "leftover.json.tmp", "old");
    auto outcome = run();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_FALSE(std::filesystem::exists(root / "packs" / "abc.part"));
    EXPECT_FALSE(std::filesystem::exists(root / "packs" / "abc.zop"));
    EXPECT_FALSE(std::filesystem::exists(root / "packs" / "abczop"));
    EXPECT_TRUE(std::filesystem::exists(root / "packs" / "abc.own"));
    EXPECT_TRUE(std::filesystem::exists(root / "packs" / "notes.txt"));
    EXPECT_TRUE(std::filesystem::exists(pack_path(root, "x.y")));
    std::vector<std::string> shards;
    for (auto const& entry : std::filesystem::directory_iterator(root / "state" / "index")) {
        shards.push_back(entry.path().filename().string());
    }
    ASSERT_EQ(shards.size(), 1u);
    EXPECT_TRUE(shards[0].ends_with(".json.gz"));
    EXPECT_NE(shards[0], "0123456789abcdef0123456789abcdef.json.gz");

    // A second run keeps the dotted pack's partial download too.
    write_file(root / "packs" / "x.y.part", "partial");
    ASSERT_TRUE(run());
    EXPECT_TRUE(std::filesystem::exists(root / "packs" / "x.y.part"));
    EXPECT_TRUE(std::filesystem::exists(pack_path(root, "x.y")));
}

TEST_F(PatchRunTest, PackOutsideTheCompleteGroupsIsRemovedOnARun) {
    auto release = publish(standard_builder());
    // This puts hd1 in place without the records a run makes, so "maps" does not count as complete
    // and the run removes hd1.
    install_release(release, root);
    ASSERT_TRUE(run());
    EXPECT_FALSE(std::filesystem::exists(pack_path(root, "hd1")));
    EXPECT_TRUE(std::filesystem::exists(pack_path(root, "alpha")));
}

TEST_F(PatchRunTest, PackOutsideTheCompleteGroupsIsVerifiedOnARepair) {
    auto release = publish(standard_builder());
    install_release(release, root);
    // The same install as in the test above, but a repair checks hd1 and records it instead of
    // removing it.
    ASSERT_TRUE(run(Repair::Yes));
    EXPECT_EQ(installed_digest("hd1"), pack_of(release, "hd1").sha256);
    EXPECT_TRUE(load_packstat(root).contains("hd1"));
}

TEST_F(PatchRunTest, CompleteGroupIsRecordedAndItsPacksKept) {
    auto release = publish(standard_builder());
    install_release(release, root);
    ASSERT_TRUE(run(Repair::Yes));
    // After the repair recorded every present pack, the "maps" group counts as complete.
    EXPECT_EQ(read_file(root / "state" / "groups.json"), R"(["maps"])");
    // An ordinary run removes hd1 when no repair has come first; now it keeps the pack because its
    // group is listed.
    ASSERT_TRUE(run());
    EXPECT_TRUE(std::filesystem::exists(pack_path(root, "hd1")));
}

TEST_F(PatchRunTest, UnchangedPackIsVerifiedOnlyOnARepair) {
    publish(standard_builder());
    ASSERT_TRUE(run());
    app.clear();
    ASSERT_TRUE(run());
    EXPECT_EQ(app.distinct_patch_phases(), (Phases{"query"}));
    app.clear();
    auto outcome = run(Repair::Yes);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->repaired, 0u);
    // A repair of sound packs adds the verify phase and nothing else: no download follows.
    EXPECT_EQ(app.distinct_patch_phases(), (Phases{"query", "verify"}));
}

TEST_F(PatchRunTest, SeedImportComesBeforeTheQueryAndTheHostFillsTheRest) {
    auto release = publish(standard_builder());
    auto seed = folder.path() / "seed";
    write_seed_folder(release, seed);
    std::filesystem::remove(seed / "packs" / "beta.zop");
    environment_.set("ZO_CONTENT_DIR", seed.string());
    auto outcome = run();
    ASSERT_TRUE(outcome) << outcome.error();
    // alpha, gamma and hd1 are imported, beta is downloaded.
    auto phases = app.patch_phases();
    // Guards the iterator arithmetic below, which needs four phases: three imports and the query.
    // The fifth belongs to the download of beta.
    ASSERT_GE(phases.size(), 5u);
    EXPECT_EQ(Phases(phases.begin(), phases.begin() + 4),
              (Phases{"import", "import", "import", "query"}));
    EXPECT_EQ(app.distinct_patch_phases(), (Phases{"import", "query", "download"}));
    EXPECT_EQ(outcome->downloaded, pack_of(release, "beta").size);
    EXPECT_EQ(requests_of("packs/alpha.zop").size(), 0u);
    EXPECT_EQ(requests_of("packs/beta.zop").size(), 1u);
    EXPECT_EQ(read_current_bin(root)->top.seq, 1u);
}

TEST_F(PatchRunTest, SeedSignatureThatCannotBeReadIsIgnoredWithoutALogLine) {
    auto release = publish(standard_builder());
    auto seed = folder.path() / "seed";
    write_seed_folder(release, seed);
    // A folder opens for reading but gives no bytes: the read fails, it is no empty signature.
    std::filesystem::remove(seed / "manifest.json.sig");
    std::filesystem::create_directory(seed / "manifest.json.sig");
    environment_.set("ZO_CONTENT_DIR", seed.string());
    ::testing::internal::CaptureStderr();
    auto outcome = run();
    auto log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(log.find("bundled content ignored"), std::string::npos) << log;
    // No import came before the query, so the whole seed was passed over, not just its signature.
    EXPECT_EQ(app.patch_phases().front(), "query");
}

TEST_F(PatchRunTest, SeedSignatureThatIsNotTextIsIgnoredWithoutALogLine) {
    auto release = publish(standard_builder());
    auto seed = folder.path() / "seed";
    write_seed_folder(release, seed);
    // The bytes 0xff and 0xfe do not occur in UTF-8, so the file can be read but is not text.
    write_file(seed / "manifest.json.sig", "untrusted comment: \xff\xfe\n");
    environment_.set("ZO_CONTENT_DIR", seed.string());
    ::testing::internal::CaptureStderr();
    auto outcome = run();
    auto log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(log.find("bundled content ignored"), std::string::npos) << log;
    EXPECT_EQ(app.patch_phases().front(), "query");
}

TEST_F(PatchRunTest, NewerHostBuildReplacesTheSeedManifest) {
    // Built in a folder of its own because publish() empties the host folder before it writes the
    // newer release.
    auto seed_release = standard_builder(1, "b1").build(folder.path() / "seed-release");
    auto seed = folder.path() / "seed";
    write_seed_folder(seed_release, seed);
    environment_.set("ZO_CONTENT_DIR", seed.string());
    auto builder = standard_builder(2, "b2");
    // Only gamma gets a new file; alpha is built from the same inputs in both builds.
    builder.add_file("ui/new.txt", "new in b2", "gamma");
    auto release = publish(builder);
    auto outcome = run();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(read_current_bin(root)->top.build, "b2");
    EXPECT_EQ(installed_digest("gamma"), pack_of(release, "gamma").sha256);
    EXPECT_EQ(installed_digest("alpha"), pack_of(release, "alpha").sha256);
}

TEST_F(PatchRunTest, NewDigestAtTheSameSizeReplacesTheOldPack) {
    auto first = publish(standard_builder(1, "b1"));
    ASSERT_TRUE(run());
    // b2 changes one file of alpha without changing any size.
    ContentBuilder changed;
    changed.manifest().seq = 2;
    changed.manifest().build = "b2";
    changed.manifest().groups = {"maps"};
    for (int i = 0; i < 6; ++i) {
        // Only a3 differs: its last number is 777 instead of 10 + 3 = 13, while its length stays
        // 40,003, so alpha keeps its size and gets another digest.
        changed.add_generated_file("ui/a" + std::to_string(i) + ".bin", 40'000 + i,
                                   i == 3 ? 777 : 10 + i, "alpha");
        changed.add_generated_file("ui/b" + std::to_string(i) + ".bin", 30'000 + i, 20 + i, "beta");
    }
    changed.add_file("ui/c.txt", "small text file", "gamma");
    changed.add_generated_file("maps/m1/x.bin", 50'000, 99, "hd1");
    changed.set_pack_group("hd1", "maps");
    auto second = publish(changed);
    // With equal sizes a look at the installed file cannot tell the builds apart, so the run has
    // to go by the digest in the new manifest.
    ASSERT_EQ(pack_of(first, "alpha").size, pack_of(second, "alpha").size);
    ASSERT_NE(pack_of(first, "alpha").sha256, pack_of(second, "alpha").sha256);
    auto outcome = run();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(installed_digest("alpha"), pack_of(second, "alpha").sha256);
    EXPECT_EQ(installed_digest("beta"), pack_of(second, "beta").sha256);
    EXPECT_EQ(outcome->repaired, 1u);
}

// An update whose download is cut off keeps its partial file across checks: the run takes the
// new manifest again at the next check and resumes where the last one stopped.
TEST_F(PatchRunTest, InterruptedUpdateResumesItsPartialDownloadAtTheNextCheck) {
    publish(standard_builder(1, "b1"));
    ASSERT_TRUE(run());
    auto builder = standard_builder(2, "b2");
    builder.add_generated_file("ui/extra.bin", 200'000, 77, "beta");
    auto second = publish(builder);
    // With the old pack in place the run could mend it without a full download, so it is removed
    // to force one.
    std::filesystem::remove(pack_path(root, "beta"));
    // The first request ends after 1,000 bytes and the next four answer 503: five failed requests,
    // after which the run gives up with the last error.
    host->queue_fault("packs/beta.zop", Fault{.cut_after = 1000, .times = 1});
    host->queue_fault("packs/beta.zop", Fault{.status = 503, .times = 4});
    ::testing::internal::CaptureStderr();
    auto interrupted = run();
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(interrupted);
    EXPECT_EQ(interrupted.error(), "pack beta: HTTP 503");
    ASSERT_EQ(std::filesystem::file_size(root / "packs" / "beta.part"), 1000u);

    host->clear_log();
    auto resumed = run();
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_EQ(installed_digest("beta"), pack_of(second, "beta").sha256);
    auto beta = requests_of("packs/beta.zop");
    // A single request shows that the queued faults were used up in the first run, and its range
    // that the 1,000 saved bytes were kept.
    ASSERT_EQ(beta.size(), 1u);
    EXPECT_EQ(beta[0].range, "bytes=1000-");
    EXPECT_FALSE(std::filesystem::exists(root / "packs" / "beta.part"));
    EXPECT_FALSE(std::filesystem::exists(part_origin_path(root, "beta")));
}

// A partial file begun for the old version of a changed pack is never resumed into the new one.
TEST_F(PatchRunTest, NewManifestNeverResumesAPartialDownloadOfTheOldVersion) {
    auto first = publish(standard_builder(1, "b1"));
    ASSERT_TRUE(run());
    auto builder = standard_builder(2, "b2");
    builder.add_file("ui/extra.txt", "more bytes for beta", "beta");
    auto second = publish(builder);
    std::filesystem::remove(pack_path(root, "beta"));
    // These are real bytes of the old pack, and the record below ties them to the old digest.
    write_file(root / "packs" / "beta.part", read_file(first.pack_file("beta")).substr(0, 1000));
    record_part_origin(root, "beta", pack_of(first, "beta").sha256);
    host->clear_log();
    auto outcome = run();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(installed_digest("beta"), pack_of(second, "beta").sha256);
    auto beta = requests_of("packs/beta.zop");
    ASSERT_EQ(beta.size(), 1u);
    // No range: the record names another digest, so the 1,000 bytes are dropped and the pack is
    // fetched from 0.
    EXPECT_EQ(beta[0].range, "");
}

// A partial file without a record of its version (left by an older launcher) is resumed; when it
// was of another version, the digest failure fetches the pack afresh in the same check instead of
// failing it with "hash mismatch".
TEST_F(PatchRunTest, UnrecordedPartialOfAnotherVersionIsFetchedAfreshInTheSameCheck) {
    publish(standard_builder(1, "b1"));
    ASSERT_TRUE(run());
    auto builder = standard_builder(2, "b2");
    builder.add_file("ui/extra.txt", "more bytes for beta", "beta");
    auto second = publish(builder);
    std::filesystem::remove(pack_path(root, "beta"));
    // Bytes that the new pack does not begin with, as an old version's would differ.
    write_file(root / "packs" / "beta.part", std::string(1000, 'x'));
    host->clear_log();
    auto outcome = run();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(installed_digest("beta"), pack_of(second, "beta").sha256);
    auto beta = requests_of("packs/beta.zop");
    ASSERT_EQ(beta.size(), 2u);
    EXPECT_EQ(beta[0].range, "bytes=1000-");
    EXPECT_EQ(beta[1].range, "");
    // No wait was recorded, so the second fetch followed at once rather than after a retry delay.
    EXPECT_TRUE(waits.empty());
}

// A changed pack whose old file is repaired in place needs no download: its partial file from
// an interrupted check is removed once the pack is complete.
TEST_F(PatchRunTest, PartialDownloadOfAPackCompletedInPlaceIsRemoved) {
    auto first = publish(standard_builder(1, "b1"));
    ASSERT_TRUE(run());
    auto builder = standard_builder(2, "b2");
    builder.add_file("ui/extra.txt", "more bytes for beta", "beta");
    auto second = publish(builder);
    write_file(root / "packs" / "beta.part", read_file(first.pack_file("beta")).substr(0, 1000));
    // Recorded under the new digest, so the file does not go as a leftover of another version;
    // what removes it is the pack being complete.
    record_part_origin(root, "beta", pack_of(second, "beta").sha256);
    auto outcome = run();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(installed_digest("beta"), pack_of(second, "beta").sha256);
    EXPECT_FALSE(std::filesystem::exists(root / "packs" / "beta.part"));
    EXPECT_FALSE(std::filesystem::exists(part_origin_path(root, "beta")));
}

TEST_F(PatchRunTest, RecordOfAPartialDownloadIsRemovedWithItsPack) {
    publish(standard_builder());
    ASSERT_TRUE(run());
    write_file(root / "packs" / "gone.part", "x");
    // No pack of this name is in the release, so both the partial file and its record have to go.
    record_part_origin(root, "gone", std::string(64, 'a'));
    ASSERT_TRUE(run());
    EXPECT_FALSE(std::filesystem::exists(root / "packs" / "gone.part"));
    EXPECT_FALSE(std::filesystem::exists(part_origin_path(root, "gone")));
}

TEST_F(PatchRunTest, DamagedShardIsTestedAndFetchedAgainWhenTheIndexFails) {
    auto release = publish(standard_builder());
    ASSERT_TRUE(run());
    auto shard = release.shards.front();
    // The name still matches the manifest, so a check for the file's presence would not notice;
    // the damage shows when the index is built from it.
    write_file(root / "state" / "index" / (shard.id + ".json.gz"), "not gzip");
    ::testing::internal::CaptureStderr();
    auto outcome = run();
    auto log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(log.starts_with("patch: catalog shard " + shard.id)) << log;
    EXPECT_TRUE(log.ends_with(": checking the shards\n")) << log;
    // These are the bytes the release holds, so the shard was fetched again and not just skipped.
    EXPECT_EQ(read_file(root / "state" / "index" / (shard.id + ".json.gz")), shard.gzip);
}

TEST_F(PatchRunTest, RunSavesPackRecordsWhileHoldingTheSharedLock) {
    publish(standard_builder());
    // While the lock is held elsewhere the run must wait before its first record update.
    std::unique_lock held(state_files_lock());
    // Written by the runner thread and read here while it may still run, so it must be atomic.
    std::atomic<bool> finished{false};
    std::thread runner([&] {
        auto outcome = run();
        EXPECT_TRUE(outcome) << outcome.error();
        finished = true;
    });
    // Give the runner the time to reach the lock, then let it go.
    for (int i = 0; i < 500 && requests_of("manifest.json.sig").empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // An EXPECT and not an ASSERT: returning from here would destroy a thread that is not joined,
    // which ends the program.
    EXPECT_FALSE(finished.load());
    // Has to come before join(), as the runner waits for this lock and would not end.
    held.unlock();
    runner.join();
    EXPECT_TRUE(finished.load());
    EXPECT_EQ(load_packstat(root).size(), 3u);
}

TEST_F(PatchRunTest, InstallFolderBehindAFileIsReportedWithItsPath) {
    publish(standard_builder());
    write_file(folder.path() / "blocker", "x");
    // run() builds its context from root at the time of the call, so changing it here is enough.
    // The parent is a plain file, which gives ENOTDIR, number 20 on Linux.
    root = folder.path() / "blocker" / "install";
    auto outcome = run();
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with(root.string() + ": ")) << outcome.error();
    EXPECT_TRUE(outcome.error().ends_with("(os error 20)")) << outcome.error();
}

TEST_F(PatchRunTest, InstallFolderWhereNothingMayBeCreatedIsNotWritable) {
    // sysfs refuses new folders (EPERM, or EROFS where it is mounted read-only), as a protected
    // or read-only volume does; chmod would not stop root.
    publish(standard_builder());
    root = "/sys/zarvo-install-probe";
    auto outcome = run();
    ASSERT_FALSE(outcome);
    // The check ends at the bracket, as the error after it depends on how sysfs is mounted.
    EXPECT_TRUE(outcome.error().starts_with("/sys/zarvo-install-probe: disk: not writable ("))
        << outcome.error();
}

TEST_F(PatchRunTest, LatestThatIsNotARecordNamesTheReadersError) {
    publish(standard_builder());
    // Answers with cut-off JSON and no error status, so the failure has to come from reading the
    // text.
    host->route("/desktop/latest.json", [](httplib::Request const&, httplib::Response& response) {
        response.set_content("{\"seq\": ", "application/json");
    });
    auto outcome = run();
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with("offline: version server: latest.json: "))
        << outcome.error();
    EXPECT_EQ(outcome.error().find("HTTP"), std::string::npos) << outcome.error();
}

// The store the check worker opens from a run's own findings has the presence flags of one that
// looks at every pack itself, whatever state the folder was left in.
TEST_F(PatchRunTest, StoreFromTheRunsFindingsMatchesAStoreThatChecksItsPacks) {
    struct Case {
        char const* name;
        std::function<void(Release const&)> prepare; // after a first run that installed the base
        bool vouched;                                // the second run hands its findings over
    };
    // Appending alters the size as well as the time, so the change can be noticed without reading
    // the pack.
    auto const change_file = [this](std::string const& pack) {
        std::ofstream(pack_path(root, pack), std::ios::binary | std::ios::app) << "changed";
    };
    // The last two cases make the second run fetch or mend a base pack, and such a run hands over
    // no findings; the four before them leave the base packs alone.
    std::vector<Case> const cases{
        {"routine start", [](Release const&) {}, true},
        {"background pack missing",
         [this](Release const&) { std::filesystem::remove(pack_path(root, "hd1")); }, true},
        {"background pack changed",
         [this](Release const&) {
             // The base run left hd1 out, so this creates a file under its name with the wrong
             // content.
             std::ofstream(pack_path(root, "hd1"), std::ios::binary) << "not the pack";
         },
         true},
        {"complete background group",
         [this](Release const& release) {
             install_release(release, root);
             // A failing ASSERT in a lambda leaves only the lambda; the loop below still goes on
             // with this case.
             ASSERT_TRUE(run(Repair::Yes));
         },
         true},
        {"base pack missing",
         [this](Release const&) { std::filesystem::remove(pack_path(root, "beta")); }, false},
        {"base pack changed", [&](Release const&) { change_file("alpha"); }, false},
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        // The cases share one fixture, so each begins from an empty install folder.
        std::filesystem::remove_all(root);
        auto release = publish(standard_builder());
        auto first = run();
        ASSERT_TRUE(first) << first.error();
        EXPECT_FALSE(first->verified_present) << "a run that downloads cannot vouch";
        test.prepare(release);
        auto outcome = run();
        ASSERT_TRUE(outcome) << outcome.error();
        // Checked first, because without findings the code below opens both stores the same way
        // and the comparison would hold by itself.
        ASSERT_EQ(outcome->verified_present.has_value(), test.vouched);
        auto checked = open_store(root, outcome->index);
        auto handed =
            outcome->verified_present
                ? open_store_with_presence(root, outcome->index, *outcome->verified_present)
                : open_store(root, outcome->index);
        EXPECT_EQ(pack_present_flags(*handed), pack_present_flags(*checked));
        EXPECT_EQ(present_groups(*handed), present_groups(*checked));
        EXPECT_EQ(handed->group_flags, checked->group_flags);
    }
}

// Findings that do not fit the index are not trusted: the store checks its packs itself.
TEST_F(PatchRunTest, FindingsOfAnotherLengthAreCheckedAgain) {
    publish(standard_builder());
    auto outcome = run();
    ASSERT_TRUE(outcome) << outcome.error();
    auto checked = open_store(root, outcome->index);
    // One flag for a release of four packs (alpha, beta, gamma, hd1): the length does not fit, so
    // the store falls back to looking at the packs.
    auto handed = open_store_with_presence(root, outcome->index, std::vector<bool>{true});
    EXPECT_EQ(pack_present_flags(*handed), pack_present_flags(*checked));
}

} // namespace
} // namespace zarvo::testing
