// What `cmake --install` makes of this build in a temporary prefix: the tree of an installed
// launcher, a desktop entry and AppStream metadata that the desktop's own validators accept.

#include "support/content_builder.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace zarvo {
namespace {

namespace fs = std::filesystem;

int run_command(std::string const& command) {
    // The wait status needs unpacking: a command ended by a signal has no exit code and gives -1,
    // which counts as failure.
    int const status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Installs the build afresh into a temporary prefix of its own for each test, so no test sees
// files another one made.
class InstallTreeTest : public ::testing::Test {
protected:
    InstallTreeTest() {
        // Both output streams go to install.log, which log() reads back for the failure message.
        std::string const command = "cmake --install '" + std::string(ZARVO_BUILD_DIR) +
                                    "' --prefix '" + prefix_.string() + "' >'" +
                                    (folder_.path() / "install.log").string() + "' 2>&1";
        // Only recorded here, since a constructor can't use gtest's ASSERT macros. Each test
        // therefore begins by asserting installed_.
        installed_ = run_command(command) == 0;
    }

    std::string log() const { return testing::read_file(folder_.path() / "install.log"); }

    testing::TempFolder folder_;
    fs::path const prefix_ = folder_.path() / "prefix";
    std::string const app_id_ = ZARVO_APP_ID;
    bool installed_ = false;
};

TEST_F(InstallTreeTest, GivesTheProgramItsFilesAndTheDesktopsEntries) {
    ASSERT_TRUE(installed_) << log();
    // The complete list, not a minimum: a file missing from the install and a file added to it
    // both fail the comparison, so a new installed file has to be entered here.
    std::vector<fs::path> const expected = {
        "bin/zarvo-launcher",
        "share/applications/" + app_id_ + ".desktop",
        "share/metainfo/" + app_id_ + ".metainfo.xml",
        "share/icons/hicolor/48x48/apps/" + app_id_ + ".png",
        "share/icons/hicolor/64x64/apps/" + app_id_ + ".png",
        "share/icons/hicolor/128x128/apps/" + app_id_ + ".png",
        "share/icons/hicolor/256x256/apps/" + app_id_ + ".png",
    };
    std::vector<fs::path> found;
    for (auto const& item : fs::recursive_directory_iterator(prefix_)) {
        EXPECT_FALSE(item.is_symlink()) << item.path();
        if (item.is_regular_file()) {
            found.push_back(fs::relative(item.path(), prefix_));
        }
    }
    // A directory iterator gives no fixed order, so both lists are sorted before they are
    // compared.
    std::sort(found.begin(), found.end());
    auto sorted = expected;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(found, sorted);
    EXPECT_EQ(fs::status(prefix_ / "bin" / "zarvo-launcher").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
    // No trace of the package manager's marker: this install updates itself.
    EXPECT_FALSE(fs::exists(prefix_ / "lib" / "zarvo-launcher" / "installed-by-package-manager"));
}

TEST_F(InstallTreeTest, TheDesktopEntryNamesTheWindowsClassAndIconAndSpeaksTurkish) {
    ASSERT_TRUE(installed_) << log();
    std::string const entry =
        testing::read_file(prefix_ / "share" / "applications" / (app_id_ + ".desktop"));
    for (std::string const& line : std::vector<std::string>{
             "Exec=zarvo-launcher", "Icon=" + app_id_, "StartupWMClass=" + app_id_,
             "Name[tr]=Zarvo Online", "Comment[tr]=Zarvo Online başlatıcısı ve yamalayıcısı"}) {
        // The line ends on both sides demand a whole line: "Icon=" with a longer name would not
        // match. The first line of the file can't match either, but that is the group header.
        EXPECT_NE(entry.find("\n" + line + "\n"), std::string::npos) << line;
    }
    std::string const validate =
        "desktop-file-validate '" +
        (prefix_ / "share" / "applications" / (app_id_ + ".desktop")).string() + "'";
    // A machine without the validator fails here rather than skips, because the shell then exits
    // with 127.
    EXPECT_EQ(run_command(validate), 0) << validate;
}

TEST_F(InstallTreeTest, TheAppStreamMetadataValidates) {
    ASSERT_TRUE(installed_) << log();
    fs::path const metainfo = prefix_ / "share" / "metainfo" / (app_id_ + ".metainfo.xml");
    std::string const metadata = testing::read_file(metainfo);
    EXPECT_NE(metadata.find("<id>" + app_id_ + "</id>"), std::string::npos);
    EXPECT_NE(metadata.find("<launchable type=\"desktop-id\">" + app_id_ + ".desktop</launchable>"),
              std::string::npos);
    // --no-net keeps the result independent of a network. The report is dropped; the exit status
    // decides.
    std::string const validate =
        "appstreamcli validate --no-net '" + metainfo.string() + "' >/dev/null";
    EXPECT_EQ(run_command(validate), 0) << validate;
}

} // namespace
} // namespace zarvo
