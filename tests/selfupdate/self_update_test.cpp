// The whole self-update on the fake shell against a loopback update endpoint: a newer signed
// package is installed and the program restarted; every refusal leaves the install as it was and
// says so; no newer release, or ZO_NO_SELF_UPDATE, does nothing at all.

#include "app/self_update.hpp"
#include "app/self_update_install.hpp"
#include "config/app_config.hpp"
#include "net/http_client.hpp"
#include "package_builder.hpp"
#include "shell/fake/fake_app.hpp"
#include "support/content_builder.hpp"
#include "support/private_mounts.hpp"
#include "support/scoped_environment.hpp"
#include "support/temp_folder.hpp"
#include "support/test_host.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <thread>

namespace zarvo {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::SignatureKind;
using testing::TestEntryKind;
using testing::write_file;

// Both paths are used twice: as the place of a file under served_ and as the path given to host_
// for addresses, faults and request counts, so the two sides can't drift apart.
constexpr std::string_view record_path = "launcher/linux-x86_64.json";
constexpr std::string_view package_path = "launcher/zarvo-launcher-0.3.0.tar.gz";

// The defaults describe a release that gets installed, so a test names only the fields in which
// its release departs from that. For example, {.signed_version = "0.1.0"} still offers version
// 0.3.0 in the record, with a valid signature over the package.
struct Publication {
    std::string version = "0.3.0";
    SignatureKind signature = SignatureKind::prehashed;
    std::string signed_version = "0.3.0"; // the version that the trusted comment names
    bool altered_after_signing = false;
    bool package_missing = false;
};

// Gives each test a small install of version 0.2.0 under prefix_ and an update host that serves
// served_. Nothing is on offer until publish() writes there, so a test that skips it gets a 404
// for the record.
class SelfUpdateTest : public ::testing::Test {
protected:
    SelfUpdateTest() {
        testing::clear_proxy_environment();
        update_installed.exchange(false); // one process may run several of these tests
        // std::nullopt takes a variable out of the environment. Values inherited from the shell
        // that runs the tests must not decide the outcome; an inherited ZO_NO_SELF_UPDATE would
        // stop start_self_update.
        environment_.set("ZO_NO_SELF_UPDATE", std::nullopt);
        environment_.set("APPIMAGE", std::nullopt);
        write_file(prefix_ / "bin" / "zarvo-launcher", "old program");
        fs::permissions(prefix_ / "bin" / "zarvo-launcher", fs::perms(0755));
        write_file(prefix_ / "share" / "applications" / "entry.desktop", "old entry");

        host_.start();
        shell::fake::FakeOptions options;
        // The fake program claims to be the file written above, which ties the update to this
        // temporary install. Its version lies below the 0.3.0 that publish() offers by default.
        options.executable = prefix_ / "bin" / "zarvo-launcher";
        options.version = "0.2.0";
        app_.emplace(std::move(options));

        auto config = builtin_config();
        // Sends the release check to the loopback host instead of the endpoint that the built-in
        // config names.
        override_update_endpoint(config, host_.url_of(record_path));
        // A plain address into app_, so app_ must be filled first and must not be emplaced again
        // while launcher_ is in use.
        launcher_.app = &*app_;
        launcher_.state = std::make_shared<AppState>(
            std::make_shared<HdState>(0),
            std::make_shared<net::HttpClient>(net::HttpClient::create().value()));
        launcher_.runtime = std::make_shared<TaskRuntime>(4);
        launcher_.config = std::make_shared<AppConfig const>(std::move(config));
    }

    // Builds, signs and offers one release. The order matters: the signature is made over the
    // intact package, and only then may the bytes be altered or the package be withheld.
    void publish(Publication const& publication) {
        std::string package = testing::build_package({
            {"bin/", TestEntryKind::Folder, "", 0755, ""},
            {"bin/zarvo-launcher", TestEntryKind::File, "new program", 0755, ""},
            {"share/applications/entry.desktop", TestEntryKind::File, "new entry", 0644, ""},
        });
        // The trusted comment reads, by default, "zarvo-launcher 0.3.0 linux-x86_64". It comes
        // from signed_version, not from version, so the signed text and the record can disagree.
        std::string const signature = testing::minisign_sign(
            package, publication.signature,
            "zarvo-launcher " + publication.signed_version + " linux-x86_64");
        // Flips the lowest bit of the middle byte. The length stays the same, so the size in the
        // record still fits and only the signature check can notice the change.
        if (publication.altered_after_signing) {
            package[package.size() / 2] = static_cast<char>(package[package.size() / 2] ^ 0x01);
        }
        // The record below is written even when the package is held back, so the release check
        // succeeds and the failure comes from the download.
        if (!publication.package_missing) {
            write_file(served_ / std::string(package_path), package);
        }
        // The url is a bare file name, resolved against the record's own address: the tests expect
        // the download under launcher/, next to the record. The name keeps its 0.3.0 even when
        // another version is published.
        nlohmann::json record = {{"version", publication.version},
                                 {"url", fs::path(package_path).filename().string()},
                                 {"size", package.size()},
                                 {"signature", signature}};
        write_file(served_ / std::string(record_path), record.dump());
    }

    // Runs the update task on this thread; its log lines.
    std::string run_update() {
        ::testing::internal::CaptureStderr();
        // Runs to its end on the calling thread, so log, events and files are final when the
        // capture stops. GoogleTest allows one stderr capture at a time, so this must not be
        // called inside another.
        self_update(launcher_);
        return ::testing::internal::GetCapturedStderr();
    }

    std::vector<std::string> event_names() const {
        std::vector<std::string> names;
        for (auto const& emitted : app_->emitted()) {
            names.push_back(emitted.name);
        }
        return names;
    }

    // Maps each regular file's path relative to prefix_ to its content. Comparing the whole map
    // also catches a file that an update leaves behind, not just changed ones; folders don't
    // appear in it.
    std::map<std::string, std::string> installed_files() const {
        std::map<std::string, std::string> files;
        for (auto const& item : fs::recursive_directory_iterator(prefix_)) {
            if (item.is_regular_file()) {
                files[fs::relative(item.path(), prefix_).string()] = read_file(item.path());
            }
        }
        return files;
    }

    // Holds for the default install with version 0.3.0 on offer: files untouched, the announcement
    // followed by the failure event, no restart. The tests give only the start of the reason,
    // since its tail may come from a library or the system.
    void expect_refused(std::string const& log, std::string const& reason_start) {
        std::map<std::string, std::string> const unchanged = {
            {"bin/zarvo-launcher", "old program"},
            {"share/applications/entry.desktop", "old entry"}};
        EXPECT_EQ(installed_files(), unchanged);
        auto const events = app_->emitted();
        // Stops this helper before events[1] is read if an event is missing; the calling test
        // itself runs on.
        ASSERT_EQ(events.size(), 2u) << log;
        EXPECT_EQ(events[0].name, "launcher-update");
        // Payloads are JSON text, so the quotes belong to the expected value.
        EXPECT_EQ(events[0].payload, "\"0.3.0\"");
        EXPECT_EQ(events[1].name, "launcher-update-failed");
        std::string const reason = nlohmann::json::parse(events[1].payload).get<std::string>();
        EXPECT_TRUE(reason.starts_with(reason_start)) << reason;
        // Puts the complete reason from the event into the expected log, so page and log must give
        // the same text even though only its start was checked above.
        EXPECT_EQ(log, "launcher update: 0.2.0 -> 0.3.0\nlauncher update: refused / failed: " +
                           reason + "\n");
        EXPECT_EQ(app_->restarts(), 0);
        EXPECT_FALSE(update_installed.load());
    }

    // Members are built in this order: the folder before the paths inside it, and served_ before
    // the host that gets it. app_ is optional because its options are put together in the
    // constructor body, and it stands before launcher_ so that it outlives the pointer held there.
    testing::TempFolder folder_;
    fs::path const prefix_ = folder_.path() / "prefix";
    fs::path const served_ = folder_.path() / "served";
    testing::TestHost host_{served_};
    std::optional<shell::fake::FakeApp> app_;
    Launcher launcher_;
    testing::ScopedEnvironment environment_;
};

TEST_F(SelfUpdateTest, InstallsANewerSignedPackageAndRestarts) {
    publish({});
    std::string const log = run_update();
    EXPECT_EQ(log, "launcher update: 0.2.0 -> 0.3.0\nlauncher update: installed 0.3.0\n");
    std::map<std::string, std::string> const updated = {
        {"bin/zarvo-launcher", "new program"}, {"share/applications/entry.desktop", "new entry"}};
    EXPECT_EQ(installed_files(), updated);
    // Success sends no second event; the page hears only the announcement before the restart.
    EXPECT_EQ(event_names(), (std::vector<std::string>{"launcher-update"}));
    EXPECT_TRUE(update_installed.load());
    EXPECT_EQ(app_->restarts(), 1);
}

TEST_F(SelfUpdateTest, RefusesAPackageAlteredAfterSigning) {
    publish({.altered_after_signing = true});
    expect_refused(run_update(), "package signature: The signature verification failed");
}

TEST_F(SelfUpdateTest, RefusesAPackageSignedByAnotherKey) {
    publish({.signature = SignatureKind::other_key});
    expect_refused(run_update(), "package signature: The signature was created with a different "
                                 "key than the one provided");
}

// The signature is genuine and matches the bytes, so only the version in the signed comment shows
// that 0.1.0 is being passed off as 0.3.0. Without that comparison an old package could replace a
// newer program.
TEST_F(SelfUpdateTest, RefusesAnOldSignedPackageUnderANewerRecord) {
    publish({.signed_version = "0.1.0"});
    expect_refused(run_update(),
                   "package signature: the signed comment does not name version 0.3.0");
}

TEST_F(SelfUpdateTest, RefusesATruncatedDownload) {
    publish({});
    testing::Fault cut;
    cut.cut_after = 100;
    // The fault is tied to the package's path, so the record still arrives whole. The files on
    // disk are intact too, and only the transfer is cut.
    host_.set_fault(std::string(package_path), cut);
    expect_refused(run_update(), "download of " + host_.url_of(package_path) + ": ");
}

TEST_F(SelfUpdateTest, RefusesAPackageShorterThanTheRecordSays) {
    publish({});
    auto record = nlohmann::json::parse(read_file(served_ / std::string(record_path)));
    // The package and its signature stay valid and the transfer completes; the record merely
    // claims one byte more than is served, so only the size comparison can refuse it.
    record["size"] = record["size"].get<std::uint64_t>() + 1;
    write_file(served_ / std::string(record_path), record.dump());
    std::string const log = run_update();
    expect_refused(log, "download of " + host_.url_of(package_path) + ": ");
    EXPECT_NE(log.find(" bytes where the release names "), std::string::npos) << log;
}

TEST_F(SelfUpdateTest, RefusesARecordNamingAMissingPackage) {
    publish({.package_missing = true});
    expect_refused(run_update(), "download of " + host_.url_of(package_path) + ": HTTP status 404");
}

TEST_F(SelfUpdateTest, RefusesAnInstallThatIsNotWritable) {
    publish({});
    std::string const outcome = testing::in_private_mounts([&]() -> std::string {
        // A read-only mount also stops a test run as root, which permission bits would not.
        if (!testing::mount_read_only(prefix_)) {
            return "no read-only mount";
        }
        std::string const log = run_update();
        expect_refused(log, "cannot install the update: the launcher's folder " +
                                (prefix_ / "bin").string() +
                                " is not writable (Read-only file "
                                "system); the launcher keeps its version");
        // The verdict leaves the lambda as text, with the log attached on failure, so that the
        // check after it can tell a failed expectation from a system that doesn't allow such
        // mounts.
        return ::testing::Test::HasFailure() ? "failed: " + log : "ok";
    });
    if (outcome == "no private mount namespace" || outcome == "no read-only mount") {
        GTEST_SKIP() << outcome;
    }
    EXPECT_EQ(outcome, "ok");
}

TEST_F(SelfUpdateTest, ASystemPackageRefusesToUpdateItself) {
    publish({});
    // The marker is one more file under prefix_, which is why this test compares its own file map
    // instead of calling expect_refused.
    write_file(prefix_ / std::string(system_package_marker), "marker");
    std::string const log = run_update();
    std::map<std::string, std::string> const unchanged = {
        {"bin/zarvo-launcher", "old program"},
        {"share/applications/entry.desktop", "old entry"},
        {std::string(system_package_marker), "marker"}};
    EXPECT_EQ(installed_files(), unchanged);
    EXPECT_EQ(event_names(),
              (std::vector<std::string>{"launcher-update", "launcher-update-failed"}));
    EXPECT_NE(log.find("installed by the system's package manager"), std::string::npos) << log;
    EXPECT_EQ(host_.request_count(package_path), 0u); // nothing downloaded
}

TEST_F(SelfUpdateTest, NoNewerReleaseSaysNothing) {
    // None of these is newer than 0.2.0: the first is equal, 0.1.9 is lower, a pre-release such as
    // 0.2.0-rc.1 ranks below its release, and build metadata after "+" doesn't count in the
    // comparison.
    for (std::string const version : {"0.2.0", "0.1.9", "0.2.0-rc.1", "0.2.0+build.7"}) {
        publish({.version = version, .signed_version = version});
        EXPECT_EQ(run_update(), "") << version;
    }
    EXPECT_TRUE(app_->emitted().empty());
    EXPECT_EQ(host_.request_count(package_path), 0u);
    EXPECT_EQ(app_->restarts(), 0);
}

// The check fails before any version is known, so neither the "0.2.0 -> 0.3.0" line nor its event
// appears, unlike a refusal after the announcement.
TEST_F(SelfUpdateTest, AFailedReleaseCheckIsLoggedWithoutAnEvent) {
    std::string const log = run_update(); // nothing published: 404
    EXPECT_EQ(log, "launcher update: release check: HTTP status 404 Not Found for " +
                       host_.url_of(record_path) + "\n");
    EXPECT_TRUE(app_->emitted().empty());
}

TEST_F(SelfUpdateTest, NoSelfUpdateSwitchStopsItEvenWhenEmpty) {
    publish({});
    for (std::string const value : {"", "1"}) {
        environment_.set("ZO_NO_SELF_UPDATE", value);
        ::testing::internal::CaptureStderr();
        start_self_update(launcher_);
        // start_self_update works in the background, so silence can only be judged after giving it
        // time. The request count below shows that not even the record was fetched.
        std::this_thread::sleep_for(std::chrono::milliseconds{300});
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "'" << value << "'";
    }
    EXPECT_EQ(host_.request_count(), 0u);
    EXPECT_TRUE(app_->emitted().empty());

    // Unset, the same start does update.
    environment_.set("ZO_NO_SELF_UPDATE", std::nullopt);
    // Shows that the silence above came from the switch and not from a setup in which no update
    // could run.
    start_self_update(launcher_);
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds{20};
    // Polls for the restart; the deadline turns an update that never finishes into a failed
    // expectation instead of a hang.
    while (app_->restarts() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
    }
    EXPECT_EQ(app_->restarts(), 1);
}

TEST_F(SelfUpdateTest, TheRestartWaitsWhileATaskRuns) {
    publish({});
    launcher_.state->busy.exchange(true);
    // Needs its own thread, because self_update doesn't return while busy is set and this thread
    // has to clear the flag.
    std::thread update([&] { self_update(launcher_); });
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds{20};
    while (!update_installed.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds{20});
    }
    ASSERT_TRUE(update_installed.load());
    std::this_thread::sleep_for(std::chrono::milliseconds{1200}); // two looks at the flag
    EXPECT_EQ(app_->restarts(), 0);
    auto const cleared = std::chrono::steady_clock::now();
    launcher_.state->busy.exchange(false);
    // join returns only when self_update has ended, so the measured time covers everything from
    // clearing the flag to the restart.
    update.join();
    auto const waited = std::chrono::steady_clock::now() - cleared;
    EXPECT_EQ(app_->restarts(), 1);
    EXPECT_LT(waited, std::chrono::milliseconds{1500});
}

TEST_F(SelfUpdateTest, WithTheGameWindowOpenTheRestartWaitsForItsClose) {
    publish({});
    shell::WindowBuilder game;
    game.label = "game";
    game.content = shell::ExternalUrl{"https://www.zarvoonline.test/oyna"};
    ASSERT_TRUE(app_->create_window(game).has_value());
    // Unlike with a busy task, self_update returns here while the window is still open. The new
    // files are in place and update_installed stays set, but no restart has been made.
    EXPECT_EQ(run_update(), "launcher update: 0.2.0 -> 0.3.0\nlauncher update: installed 0.3.0\n");
    EXPECT_TRUE(update_installed.load());
    EXPECT_EQ(app_->restarts(), 0);
}

} // namespace
} // namespace zarvo
