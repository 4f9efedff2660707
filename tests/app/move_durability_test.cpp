// The order in which a folder move to another volume makes its copy durable and lets go of the
// originals, and the target chosen for a folder whose listing fails. This test program defines
// fsync, rename and the removal calls itself: the program's own calls (and the standard library's)
// reach these first, which note each one and hand it on to the C library. A power cut may stop the
// move between any two of the noted steps, so the order is what must hold: every copied file and
// folder flushed, then settings.json renamed into place, and only then any original removed.

#include "app/install_move.hpp"
#include "app/settings.hpp"
#include "app_fixture.hpp"
#include "support/private_mounts.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::atomic<bool> noting{false};
std::mutex steps_mutex;
std::vector<std::string> steps; // guarded by steps_mutex

void note(std::string step) {
    if (noting.load()) {
        std::lock_guard lock(steps_mutex);
        steps.push_back(std::move(step));
    }
}

std::string descriptor_path(int descriptor) {
    std::error_code error;
    auto const path =
        std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(descriptor), error);
    return error ? "?" : path.string();
}

template <typename Function> Function real(char const* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

int fsync(int descriptor) {
    static auto const next = real<int (*)(int)>("fsync");
    note("sync " + descriptor_path(descriptor));
    return next(descriptor);
}

int fdatasync(int descriptor) {
    static auto const next = real<int (*)(int)>("fdatasync");
    note("sync " + descriptor_path(descriptor));
    return next(descriptor);
}

int rename(char const* from, char const* to) noexcept {
    static auto const next = real<int (*)(char const*, char const*)>("rename");
    note(std::string("rename ") + to);
    return next(from, to);
}

int unlink(char const* path) noexcept {
    static auto const next = real<int (*)(char const*)>("unlink");
    note(std::string("remove ") + path);
    return next(path);
}

int rmdir(char const* path) noexcept {
    static auto const next = real<int (*)(char const*)>("rmdir");
    note(std::string("remove ") + path);
    return next(path);
}

int remove(char const* path) noexcept {
    static auto const next = real<int (*)(char const*)>("remove");
    note(std::string("remove ") + path);
    return next(path);
}

int unlinkat(int folder, char const* path, int flags) noexcept {
    static auto const next = real<int (*)(int, char const*, int)>("unlinkat");
    note("remove " + (folder == AT_FDCWD ? std::string() : descriptor_path(folder) + "/") + path);
    return next(folder, path, flags);
}

// A listing of the folder named by `failing_listing` fails on its first read, as a folder on a
// failing disk or a network file system can.
std::atomic<DIR*> failing_directory{nullptr};
std::string failing_listing; // set before the test's calls, read by opendir

DIR* opendir(char const* path) {
    static auto const next = real<DIR* (*)(char const*)>("opendir");
    DIR* directory = next(path);
    if (directory != nullptr && !failing_listing.empty() && failing_listing == path) {
        failing_directory.store(directory);
    }
    return directory;
}

struct dirent* readdir(DIR* directory) {
    static auto const next = real<struct dirent* (*)(DIR*)>("readdir");
    if (directory == failing_directory.load()) {
        errno = EIO;
        return nullptr;
    }
    return next(directory);
}

struct dirent64* readdir64(DIR* directory) {
    static auto const next = real<struct dirent64* (*)(DIR*)>("readdir64");
    if (directory == failing_directory.load()) {
        errno = EIO;
        return nullptr;
    }
    return next(directory);
}

} // extern "C"

namespace zarvo {
namespace {

namespace fs = std::filesystem;
using test::write_file;
using zarvo::testing::in_private_mounts;

class MoveDurabilityTest : public test::LauncherFixture {};

TEST_F(MoveDurabilityTest, CopyIsOnTheDiskAndNamedBeforeTheOriginalsGo) {
    fs::path const old_folder = folder.path() / "old";
    Settings settings;
    settings.install_dir = old_folder.string();
    write_file(settings_file(), save_settings(settings));
    write_file(old_folder / "packs" / "base.zop", std::string(5000, 'b'));
    write_file(old_folder / "state" / "current.bin", "manifest");
    write_file(old_folder / "state" / "index" / "one.json.gz", "shard");
    fs::path const volume = folder.path() / "volume";
    fs::path const target = volume / "zarvo";

    std::string const verdict = in_private_mounts([&]() -> std::string {
        fs::create_directories(volume);
        if (::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=16m") != 0) {
            return "tmpfs mount failed";
        }
        noting.store(true);
        auto const moved = move_install(launcher, target.string());
        noting.store(false);
        if (!moved) {
            return "move failed: " + moved.error();
        }
        std::lock_guard lock(steps_mutex);
        auto const first_removal = std::find_if(steps.begin(), steps.end(), [&](auto const& step) {
            return step.starts_with("remove " + old_folder.string());
        });
        if (first_removal == steps.end()) {
            return "the originals were never removed";
        }
        auto before_removal = [&](std::string const& step) {
            return std::find(steps.begin(), first_removal, step) != first_removal;
        };
        std::string missing;
        for (fs::path const& flushed :
             {target / "packs" / "base.zop", target / "packs", target / "state" / "current.bin",
              target / "state" / "index" / "one.json.gz", target / "state" / "index",
              target / "state", target}) {
            if (!before_removal("sync " + flushed.string())) {
                missing += " sync " + flushed.string();
            }
        }
        if (!before_removal("rename " + settings_file().string())) {
            missing += " settings.json";
        }
        return missing.empty() ? "ok" : "not before the first removal:" + missing;
    });
    EXPECT_EQ(verdict, "ok");
}

TEST_F(MoveDurabilityTest, AFolderWhoseFirstEntryCannotBeReadGetsTheSubfolder) {
    // Empty to a listing that works, which would make it the target itself.
    fs::path const chosen = folder.path() / "games";
    fs::create_directories(chosen);
    EXPECT_EQ(choose_target(chosen), chosen);
    failing_listing = chosen.string();
    fs::path const target = choose_target(chosen);
    failing_listing.clear();
    failing_directory.store(nullptr);
    // Something may be there that cannot be read: the game keeps apart from it.
    EXPECT_EQ(target, chosen / "Zarvo Online");
    // A folder that cannot be opened at all is taken itself.
    EXPECT_EQ(choose_target(folder.path() / "missing"), folder.path() / "missing");
}

} // namespace
} // namespace zarvo
