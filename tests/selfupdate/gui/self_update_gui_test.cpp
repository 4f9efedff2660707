// The real launcher updating itself (Xvfb, its own D-Bus session, a private network namespace
// with only loopback): an installed copy at the build's version finds a newer signed release on
// a loopback update endpoint, installs it and restarts into it; the restart waits for a running
// check; a kill at random instants of the installation leaves a launcher that starts; and a
// launcher installed from the Debian package refuses to update itself.

#include "gui/launcher_process.hpp"
#include "support/content_builder.hpp"
#include "support/temp_folder.hpp"
#include "support/test_host.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace zarvo {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Upper limit for one wait on a launcher line or on its exit, not a pause. It has to stay above
// the delays the tests build in: the 4 s late answer, the 12 s script step and the 20 s for which
// a package handler may hold its answer.
constexpr std::chrono::seconds patience{40};
// Both versions are macros set by the build. ZARVO_OLD_LAUNCHER has to report the first and
// ZARVO_NEXT_LAUNCHER the second in its start line, because the tests tell the two programs apart
// by that text.
std::string const old_version = ZARVO_OLD_VERSION;
std::string const next_version = ZARVO_NEXT_VERSION;

// Runs a command line through the shell; its exit status.
int run_command(std::string const& command) {
    // std::system returns a wait status, not the exit code: on Linux a command that exits with 1
    // gives 256 here. The macros below unpack it, and a shell that a signal ended, or that could
    // not be started, becomes -1, so it can't pass for success.
    int const status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Single quotes keep spaces and shell characters in a path literal. The path itself must hold no
// single quote, which would end the quoting early.
std::string quoted(fs::path const& path) {
    return "'" + path.string() + "'";
}

// An installed launcher tree under `prefix` with the program `program`.
void install_tree(fs::path const& prefix, fs::path const& program, std::string const& entry_text) {
    // copy_file makes no missing folders, so bin has to exist before the program is copied into
    // it.
    fs::create_directories(prefix / "bin");
    // Without overwrite_existing the copy fails when a program is already in place.
    fs::copy_file(program, prefix / "bin" / "zarvo-launcher", fs::copy_options::overwrite_existing);
    // The text is a marker rather than a real desktop entry: a test reads it back and learns from
    // "old entry" or "new entry" which release wrote the file.
    write_file(prefix / "share" / "applications" / (std::string(ZARVO_APP_ID) + ".desktop"),
               entry_text);
}

// Position of the first line that begins with `prefix`, or nullopt. The tests compare two such
// positions to prove the order of events, so a prefix that occurs more than once stands for its
// earliest line.
std::optional<std::size_t> line_index(std::vector<std::string> const& lines,
                                      std::string const& prefix) {
    for (std::size_t index = 0; index < lines.size(); ++index) {
        if (lines[index].starts_with(prefix)) {
            return index;
        }
    }
    return std::nullopt;
}

// Gives each test a signed release of the next version, a loopback host that serves it and an
// environment that keeps the launcher inside one temporary folder. The tests lay out the installed
// copy themselves, since one of them gets it from dpkg instead.
class SelfUpdateGuiTest : public ::testing::Test {
protected:
    // The order counts: the release tree must be filled before the script packs it, and the
    // package must lie under served_ before a launcher asks for it. Failures use EXPECT because
    // gtest's ASSERT macros return from the function, which a constructor can't do.
    SelfUpdateGuiTest() {
        testing::clear_proxy_environment();
        install_tree(release_tree_, ZARVO_NEXT_LAUNCHER, "new entry");
        // The script gets the key, the tree, the version and the output folder, in that order.
        // What it writes has to match the names used elsewhere in this fixture: linux-<arch>.json
        // for the endpoint and zarvo-launcher-<version>-linux-<arch>.tar.gz for the package.
        std::string const make =
            "bash " + quoted(fs::path(ZARVO_SOURCE_DIR) / "tools" / "make-launcher-release.sh") +
            " --key " + quoted(fs::path(ZARVO_TEST_KEYS_DIR) / "dev.key") + " " +
            quoted(release_tree_) + " " + next_version + " " + quoted(served_ / "launcher") +
            " 2>/dev/null";
        EXPECT_EQ(run_command(make), 0) << make;
        host_.start();
        fs::create_directories(root_ / "home");
    }

    // Returned by value, so a test can change single entries of its own copy. By default the patch
    // base and the site point at closed_, which leaves the update endpoint as the one address
    // served by host_; HOME and the XDG folders keep the user's own settings out of the run.
    std::map<std::string, std::string> environment() const {
        return {
            {"ZO_TEST", "1"},
            {"ZO_UPDATE_ENDPOINT", host_.url_of("launcher/linux-" + arch() + ".json")},
            {"ZO_INSTALL_DIR", (root_ / "game").string()},
            {"ZO_PATCH_BASE", closed_.origin() + "/desktop"},
            {"ZO_SITE", closed_.origin()},
            {"HOME", (root_ / "home").string()},
            {"XDG_CONFIG_HOME", (root_ / "config").string()},
            {"XDG_DATA_HOME", (root_ / "data").string()},
            {"XDG_CACHE_HOME", (root_ / "cache").string()},
            {"GDK_BACKEND", "x11"},
        };
    }

    // Asks uname, so that the names match the machine the test runs on: "x86_64\n" becomes
    // "x86_64" and the endpoint linux-x86_64.json. If the pipe can't be opened the result is
    // empty.
    static std::string arch() {
        std::string text;
        FILE* pipe = ::popen("uname -m", "r");
        char buffer[64];
        while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
            text += buffer;
        }
        if (pipe != nullptr) {
            ::pclose(pipe);
        }
        // The line end has to go, or it would land in the middle of a URL and a file name.
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        return text;
    }

    // The line a launcher writes at its start, such as "launcher 0.3.0 start (pid 4242)". The pid
    // ties it to this one process, so finding it with the next version proves that the same
    // process now runs the new program.
    std::string start_line(test::LauncherProcess& launcher, std::string const& version) {
        return "launcher " + version + " start (pid " + std::to_string(launcher.pid()) + ")";
    }

    // Members are initialised in this order and each leans on an earlier one: root_ on the folder,
    // served_ on root_, host_ on served_. Destruction runs backwards, so the host is gone before
    // its files are deleted.
    testing::TempFolder root_folder_;
    fs::path const root_ = root_folder_.path();
    fs::path const prefix_ = root_ / "prefix";
    fs::path const release_tree_ = root_ / "release-tree";
    fs::path const served_ = root_ / "served";
    testing::TestHost host_{served_};
    testing::ClosedPort closed_;
};

// Follows one whole update through the launcher's own lines: start, announcement, installed, start
// again. The files are compared after the last of them, when the new program is known to run.
TEST_F(SelfUpdateGuiTest, InstallsTheNewerReleaseAndRestartsIntoIt) {
    install_tree(prefix_, ZARVO_OLD_LAUNCHER, "old entry");
    test::LauncherProcess launcher((prefix_ / "bin" / "zarvo-launcher").string(), environment());
    std::string const started = start_line(launcher, old_version);
    ASSERT_TRUE(launcher.wait_for_prefix(started, patience));
    ASSERT_TRUE(launcher.wait_for_prefix("launcher update: " + old_version + " -> " + next_version,
                                         patience));
    ASSERT_TRUE(launcher.wait_for_prefix("launcher update: installed " + next_version, patience));
    // The same process, the new program: exec keeps the pid.
    ASSERT_TRUE(launcher.wait_for_prefix(start_line(launcher, next_version), patience));
    // Byte for byte the program the release was packed from. The desktop entry checked next shows
    // that the other files of the package are replaced too, and the permissions that the mode
    // survives packing and installing.
    EXPECT_EQ(read_file(prefix_ / "bin" / "zarvo-launcher"), read_file(ZARVO_NEXT_LAUNCHER));
    EXPECT_EQ(
        read_file(prefix_ / "share" / "applications" / (std::string(ZARVO_APP_ID) + ".desktop")),
        "new entry");
    EXPECT_EQ(fs::status(prefix_ / "bin" / "zarvo-launcher").permissions(),
              fs::status(ZARVO_NEXT_LAUNCHER).permissions());
    // The new version finds nothing newer: no second update.
    std::this_thread::sleep_for(std::chrono::seconds{1});
    // The two expected lines are the announcement and the report of the installation. A second
    // update, or a failure reported under the same prefix, would raise the count to three or more.
    auto const lines = launcher.lines();
    EXPECT_EQ(std::count_if(
                  lines.begin(), lines.end(),
                  [](std::string const& line) { return line.starts_with("launcher update: "); }),
              2);
}

TEST_F(SelfUpdateGuiTest, TheRestartWaitsForTheRunningCheck) {
    install_tree(prefix_, ZARVO_OLD_LAUNCHER, "old entry");
    // The page's first check asks the same host for latest.json, which answers 4 s late; the
    // package is handed out only once that check has started, so the installation ends while it
    // runs.
    testing::Fault slow;
    // The delay opens the window this test needs: the installation has to end within these 4 s,
    // while the check still waits for its answer.
    slow.delay = std::chrono::seconds{4};
    // Faults and request counts name a path without the leading slash, while route() below takes
    // one with it.
    host_.set_fault("desktop/latest.json", slow);
    std::string const package_name =
        "zarvo-launcher-" + next_version + "-linux-" + arch() + ".tar.gz";
    fs::path const package_file = served_ / "launcher" / package_name;
    testing::TestHost* host = &host_;
    // Puts a handler in front of the packed file, so the test decides when the download may begin.
    // The bytes are still those the release script wrote, which the signature in the record
    // belongs to.
    host_.route("/launcher/" + package_name, [host, package_file](httplib::Request const&,
                                                                  httplib::Response& response) {
        // The limit keeps the handler from waiting without end if the check never comes. The
        // package is then sent anyway, and the order checks at the end of the test decide.
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds{20};
        while (host->request_count("desktop/latest.json") == 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds{20});
        }
        response.set_content(read_file(package_file), "application/gzip");
    });
    auto environment_with_host = environment();
    // The check needs a host that answers late; the closed port of the default environment would
    // give it nothing to wait for.
    environment_with_host["ZO_PATCH_BASE"] = host_.url_of("desktop");
    test::LauncherProcess launcher((prefix_ / "bin" / "zarvo-launcher").string(),
                                   environment_with_host);
    ASSERT_TRUE(launcher.wait_for_prefix(start_line(launcher, next_version), patience));
    // Taken after the restart line has been seen, so the earlier events are already in the list.
    auto const lines = launcher.lines();
    auto const installed = line_index(lines, "launcher update: installed " + next_version);
    auto const check_ended = line_index(lines, "patch: ");
    auto const restarted = line_index(lines, start_line(launcher, next_version));
    // All three must be present before the optionals are dereferenced below. Indexes such as 4, 6
    // and 9 would pass: installed, then the end of the check, then the restart.
    ASSERT_TRUE(installed && check_ended && restarted);
    EXPECT_LT(*installed, *check_ended);
    EXPECT_LT(*check_ended, *restarted);
}

TEST_F(SelfUpdateGuiTest, WithTheGameWindowOpenTheRestartFollowsItsClose) {
    install_tree(prefix_, ZARVO_OLD_LAUNCHER, "old entry");
    // One small file is enough content for the first check to succeed, which the launcher needs
    // before it can play.
    testing::ContentBuilder builder;
    builder.add_file("index.html", "<html>zarvo</html>", "base");
    builder.build(root_ / "content");
    // A second host for the game's content, separate from host_, so the held-back package does not
    // hold up the check.
    testing::TestHost content(root_ / "content", "/desktop");
    content.start();
    // The page plays as soon as its first check is ready; the package is handed out only once
    // the game window is open, and the test script closes that window at 12 s.
    auto game_open = std::make_shared<std::atomic<bool>>(false);
    std::string const package_name =
        "zarvo-launcher-" + next_version + "-linux-" + arch() + ".tar.gz";
    fs::path const package_file = served_ / "launcher" / package_name;
    // The flag is captured as a shared_ptr because host_ belongs to the fixture and keeps this
    // handler after the locals of the test body are gone.
    host_.route("/launcher/" + package_name,
                [game_open, package_file](httplib::Request const&, httplib::Response& response) {
                    auto const deadline =
                        std::chrono::steady_clock::now() + std::chrono::seconds{20};
                    // Polls until the test has seen the game window open, for 20 s at most, so a
                    // launcher that never plays can't block the host.
                    while (!game_open->load() && std::chrono::steady_clock::now() < deadline) {
                        std::this_thread::sleep_for(std::chrono::milliseconds{20});
                    }
                    response.set_content(read_file(package_file), "application/gzip");
                });
    // The close at 12 s has to come after the installation, or the order checked below fails: the
    // window must open and the package be installed before then.
    write_file(root_ / "script.txt", "12 @close game\n");
    auto environment_with_game = environment();
    environment_with_game["ZO_PATCH_BASE"] = content.base_url();
    environment_with_game["ZO_AUTOPLAY"] = "1";
    environment_with_game["ZO_TEST_SCRIPT"] = (root_ / "script.txt").string();
    test::LauncherProcess launcher((prefix_ / "bin" / "zarvo-launcher").string(),
                                   environment_with_game);
    ASSERT_TRUE(launcher.wait_for_prefix("play: opening the game window", patience));
    // Lets the package go. Done before the window was open, the installation could end with no
    // game running, and the restart would have nothing to wait for.
    game_open->store(true);
    ASSERT_TRUE(launcher.wait_for_prefix("launcher update: installed " + next_version, patience));
    ASSERT_TRUE(launcher.wait_for_prefix(start_line(launcher, next_version), patience));
    auto const lines = launcher.lines();
    auto const installed = line_index(lines, "launcher update: installed " + next_version);
    auto const closed = line_index(lines, "test script: 12s close game");
    auto const restarting =
        line_index(lines, "launcher update: restarting after the game window closed");
    auto const restarted = line_index(lines, start_line(launcher, next_version));
    ASSERT_TRUE(installed && closed && restarting && restarted);
    // The installation finishes behind the open window, and the restart comes after both the close
    // and the line that announces it.
    EXPECT_LT(*installed, *closed);
    EXPECT_LT(*closed, *restarted);
    EXPECT_LT(*restarting, *restarted);
    // No new check between the close and the restart: the program restarts instead.
    for (std::size_t index = *closed; index < *restarted; ++index) {
        // The scan starts at the close because the first check, before the game opened, may write
        // its own "patch: " line.
        EXPECT_FALSE(lines[index].starts_with("patch: ")) << lines[index];
    }
}

TEST_F(SelfUpdateGuiTest, AKillDuringTheInstallationLeavesALauncherThatStarts) {
    // How long an installation takes here: from the line that announces it to the one that
    // reports it done. The kills are spread over that span and a little beyond.
    std::chrono::milliseconds span{0};
    {
        install_tree(prefix_, ZARVO_OLD_LAUNCHER, "old entry");
        test::LauncherProcess launcher((prefix_ / "bin" / "zarvo-launcher").string(),
                                       environment());
        ASSERT_TRUE(launcher.wait_for_prefix("launcher update: " + old_version + " -> ", patience));
        // The clock starts when the test sees the line, the same event that starts the wait before
        // each kill below, so both are measured from one point.
        auto const announced = std::chrono::steady_clock::now();
        ASSERT_TRUE(launcher.wait_for_prefix("launcher update: installed", patience));
        span = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - announced);
    }
    int const rounds = 20;
    // Seeded with the pid, so separate runs try different instants. A round that fails to start
    // prints its wait.
    std::mt19937 random(static_cast<unsigned>(::getpid()));
    // Microseconds from 0 to one and a half spans, with a floor of 5 ms. A span of 200 ms gives 0
    // to 300000; a span of 2 ms gives 3, which the floor raises to 5, so 0 to 5000.
    std::uniform_int_distribution<long> instant(0, std::max<long>(span.count() * 3 / 2, 5) * 1000);
    // Holds two kinds of count: the version each round started with, and the rounds in which
    // staged files were found. The second comes on top of the first, so the sum can exceed the
    // number of rounds.
    std::map<std::string, int> outcomes;
    for (int round = 0; round < rounds; ++round) {
        // Each round starts from a fresh old tree, so nothing left by the last kill can help or
        // harm this one.
        fs::remove_all(prefix_);
        install_tree(prefix_, ZARVO_OLD_LAUNCHER, "old entry");
        long const wait_us = instant(random);
        {
            test::LauncherProcess launcher((prefix_ / "bin" / "zarvo-launcher").string(),
                                           environment());
            ASSERT_TRUE(
                launcher.wait_for_prefix("launcher update: " + old_version + " -> ", patience));
            // The wait runs from the announcement. SIGKILL can't be caught, so the launcher gets
            // no chance to tidy up; late in the range the kill may hit the new program, which
            // keeps the same pid.
            std::this_thread::sleep_for(std::chrono::microseconds{wait_us});
            ::kill(launcher.pid(), SIGKILL);
            // The process has to be gone before its tree is read and a second launcher is started
            // from it.
            launcher.wait_for_exit(patience);
        }
        // New files still waiting beside their targets: this kill came in the middle.
        for (auto const& item : fs::recursive_directory_iterator(prefix_)) {
            // One file with the staging suffix is enough; the break makes a round count once
            // however many are waiting.
            if (item.path().string().ends_with(".zo-new")) {
                ++outcomes["killed while files were staged"];
                break;
            }
        }
        auto quiet = environment();
        // Without this the second launcher would look for the update again and change the very
        // tree whose state is being examined.
        quiet["ZO_NO_SELF_UPDATE"] = "1";
        test::LauncherProcess again((prefix_ / "bin" / "zarvo-launcher").string(), quiet);
        // The first line of the second launcher is the proof asked for: a program torn by the kill
        // would not get as far as writing it.
        auto const line = again.wait_for_prefix("launcher ", patience);
        ASSERT_TRUE(line.has_value()) << "round " << round << ", kill after " << wait_us << " us";
        // Either version is a good outcome, since the kill may fall before or after the program is
        // replaced. What counts is that it is one of the two whole programs.
        bool const known =
            *line == start_line(again, old_version) || *line == start_line(again, next_version);
        EXPECT_TRUE(known) << *line;
        // Cuts "launcher 0.3.0 start (pid 4242)" down to "launcher 0.3.0", so rounds with
        // different pids share one counter.
        ++outcomes[line->substr(0, line->find(" start"))];
    }
    std::string summary;
    for (auto const& [version, count] : outcomes) {
        summary += version + ": " + std::to_string(count) + "  ";
    }
    // For the reader of the log: the spread of outcomes is reported, not asserted, because it
    // depends on timing.
    std::cout << "installation span " << span.count() << " ms; " << rounds << " kills: " << summary
              << "\n";
}

TEST_F(SelfUpdateGuiTest, TheDebianPackageInstallsRemovesAndRefusesToUpdateItself) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "installing into a root folder with dpkg needs root";
    }
    fs::path const packages = root_ / "packages";
    // Packs the build folder with its own CPack settings; the output goes to a log that is shown
    // if packing fails.
    std::string const pack = "cpack -G DEB --config " +
                             quoted(fs::path(ZARVO_BUILD_DIR) / "CPackConfig.cmake") + " -B " +
                             quoted(packages) + " >" + quoted(root_ / "cpack.log") + " 2>&1";
    ASSERT_EQ(run_command(pack), 0) << read_file(root_ / "cpack.log");
    std::optional<fs::path> deb;
    for (auto const& item : fs::directory_iterator(packages)) {
        if (item.path().extension() == ".deb") {
            deb = item.path();
        }
    }
    ASSERT_TRUE(deb.has_value());
    ASSERT_EQ(run_command("dpkg-deb --info " + quoted(*deb) + " >" + quoted(root_ / "info.txt")),
              0);
    std::string const info = read_file(root_ / "info.txt");
    EXPECT_NE(info.find("Package: zarvo-launcher"), std::string::npos) << info;
    EXPECT_NE(info.find("Depends: "), std::string::npos) << info;
    EXPECT_NE(info.find("libwebkit2gtk-4.1"), std::string::npos) << info;

    fs::path const system = root_ / "system";
    // With --root dpkg keeps its database below that folder, and it expects the info and updates
    // folders and a status file to be there. The empty status file means that no package is
    // installed yet.
    fs::create_directories(system / "var" / "lib" / "dpkg" / "info");
    fs::create_directories(system / "var" / "lib" / "dpkg" / "updates");
    write_file(system / "var" / "lib" / "dpkg" / "status", "");
    // The fresh database knows none of the libraries the package depends on, so --force-depends
    // turns those missing dependencies into warnings. The log option keeps the run out of dpkg's
    // log file.
    std::string const dpkg = "dpkg --root=" + quoted(system) + " --force-depends --log=/dev/null";
    ASSERT_EQ(
        run_command(dpkg + " -i " + quoted(*deb) + " >" + quoted(root_ / "dpkg.log") + " 2>&1"), 0)
        << read_file(root_ / "dpkg.log");
    fs::path const program = system / "usr" / "bin" / "zarvo-launcher";
    ASSERT_TRUE(fs::is_regular_file(program));
    EXPECT_TRUE(fs::is_regular_file(system / "usr" / "share" / "applications" /
                                    (std::string(ZARVO_APP_ID) + ".desktop")));

    {
        // Same environment and same newer release as in the first test, so the way this copy was
        // installed is what makes the outcome differ.
        test::LauncherProcess launcher(program.string(), environment());
        ASSERT_TRUE(launcher.wait_for_prefix(start_line(launcher, old_version), patience));
        auto const refused =
            launcher.wait_for_prefix("launcher update: refused / failed: ", patience);
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(*refused,
                  "launcher update: refused / failed: this launcher was installed by the system's "
                  "package manager, which updates it: the self-update leaves it alone (install "
                  "the new version with apt)");
    }
    // The refusal comes before the download. The name must be the one the release script writes;
    // with any other, a count of zero would prove nothing.
    EXPECT_EQ(host_.request_count("launcher/zarvo-launcher-" + next_version + "-linux-" + arch() +
                                  ".tar.gz"),
              0u);

    ASSERT_EQ(run_command(dpkg + " -r zarvo-launcher >" + quoted(root_ / "remove.log") + " 2>&1"),
              0)
        << read_file(root_ / "remove.log");
    EXPECT_FALSE(fs::exists(program));
    // The launcher's private folder must go too, together with the package manager's marker that
    // lies in it.
    EXPECT_FALSE(fs::exists(system / "usr" / "lib" / "zarvo-launcher"));
    EXPECT_FALSE(fs::exists(system / "usr" / "share" / "applications" /
                            (std::string(ZARVO_APP_ID) + ".desktop")));
}

} // namespace
} // namespace zarvo
