#pragma once

// A launcher on the fake shell, with its folders in a fresh temporary folder and every ZO_
// variable that the program reads cleared for the test and put back afterwards.

#include "app/launcher.hpp"
#include "fake_shell_app.hpp"
#include "support/content_builder.hpp"
#include "support/scoped_environment.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zarvo::test {

using zarvo::testing::read_file;
using zarvo::testing::write_file;

class LauncherFixture : public ::testing::Test {
protected:
    static constexpr char const* variables[] = {
        "ZO_TEST",        "ZO_INSTALL_DIR",    "ZO_HD_RATE",    "ZO_AUTOPLAY",
        "ZO_TEST_SCRIPT", "ZO_SNAP",           "ZO_SNAP_AT",    "ZO_TEST_MAP",
        "ZO_TEST_HDFILE", "ZO_NO_SELF_UPDATE", "ZO_PATCH_BASE", "ZO_UPDATE_ENDPOINT"};

    LauncherFixture() {
        for (char const* name : variables) {
            environment_.set(name, std::nullopt);
        }
        shell::UserFolders folders;
        folders.config = folder.path() / "config";
        folders.data = folder.path() / "data";
        folders.local_data = folders.data;
        folders.cache = folder.path() / "cache";
        app.set_folders(folders);
        std::filesystem::create_directories(folder.path() / "bin");
        app.set_executable(folder.path() / "bin" / "zarvo-launcher");
        launcher.attach(app);
        launcher.state = std::make_shared<AppState>(std::make_shared<HdState>(), nullptr);
        launcher.runtime = std::make_shared<TaskRuntime>();
    }

    std::filesystem::path settings_file() const {
        return folder.path() / "config" / "settings.json";
    }

    zarvo::testing::TempFolder folder;
    FakeShellApp app;
    Launcher launcher;
    // Put back after the test: tests set further variables through it.
    zarvo::testing::ScopedEnvironment environment_;

private:
};

} // namespace zarvo::test
