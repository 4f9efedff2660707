/*
 * Tests moving an install to another folder and removing it, on real files below a temporary
 * folder. The usual path is make_install, then move_to or uninstall_data, then expect_install on
 * the side that must hold the data. Tests of a refusal or failure also look at what must not have
 * changed, such as the settings file, the target and the busy flag. Full, read-only and separate
 * volumes are set up in private mounts, where the body reports its finding as a string that is
 * compared outside. The fixture attaches the launcher to an ExitRecordingApp, so an exit request
 * is noted and the test goes on.
 */
#include "app/install_move.hpp"

#include "app/commands.hpp"
#include "app/info.hpp"
#include "app/settings.hpp"
#include "app_fixture.hpp"
#include "patcher/pack_checks.hpp"
#include "shell/shell.hpp"
#include "store/store.hpp"
#include "support/other_launcher.hpp"
#include "support/private_mounts.hpp"
#include "support/recording_sink.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zarvo {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;
using zarvo::testing::in_private_mounts;
using zarvo::testing::mount_read_only;

// The fake shell with its exit requests kept, so that a test can see that a removal ends the
// program.
class ExitRecordingApp final : public shell::App {
public:
    // Only a reference is kept, so the inner app has to outlive this object. In the fixture it
    // does: it is a member of the base class, destroyed after the members of the derived one.
    explicit ExitRecordingApp(test::FakeShellApp& inner) : inner_(inner) {}

    void emit(std::string_view name, std::string_view payload) override {
        inner_.emit(name, payload);
    }
    fs::path resource_dir() const override { return inner_.resource_dir(); }
    std::shared_ptr<shell::Window> get_window(std::string_view label) override {
        return inner_.get_window(label);
    }
    std::vector<std::shared_ptr<shell::Window>> windows() override { return inner_.windows(); }
    std::expected<std::shared_ptr<shell::Window>, std::string>
    create_window(shell::WindowBuilder builder) override {
        return inner_.create_window(std::move(builder));
    }
    // Once loop_ended is set, the task is neither run nor stored, and false tells the caller so.
    // The short circuit leaves the inner app untouched in that case.
    bool run_on_main_thread(std::function<void()> task) override {
        return !loop_ended && inner_.run_on_main_thread(std::move(task));
    }
    // Does not end the process, so a test can still examine files and flags after a removal.
    void exit(int code) override { exit_codes.push_back(code); }
    void restart() override {}
    shell::UserFolders const& folders() const override { return inner_.folders(); }
    fs::path executable_path() const override { return inner_.executable_path(); }
    std::string const& app_id() const override { return inner_.app_id(); }
    std::string const& product_name() const override { return inner_.product_name(); }
    std::string const& version() const override { return inner_.version(); }
    void ask(shell::QuestionDialog dialog, std::function<void(bool)> answer) override {
        inner_.ask(std::move(dialog), std::move(answer));
    }
    void pick_folder(shell::FolderDialog dialog,
                     std::function<void(std::optional<fs::path>)> answer) override {
        inner_.pick_folder(std::move(dialog), std::move(answer));
    }

    std::vector<int> exit_codes;
    bool loop_ended = false; // the event loop takes no task any more

private:
    test::FakeShellApp& inner_;
};

// Mounting needs rights that a plain test process may lack, so the calls stand inside
// in_private_mounts. The size option caps the volume, and a write beyond it fails with ENOSPC.
// False means that the mount itself failed, which the tests report apart from a failed move.
bool mount_tmpfs(fs::path const& folder, std::string const& options = "size=16m") {
    fs::create_directories(folder);
    return ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

// Builds the expected text with the program's own functions, so the tests need not spell out the
// system's wording for an errno value.
std::string error_text(int code) {
    return disk_error_text(IoError::from_errno(code));
}

class InstallMoveTest : public test::LauncherFixture {
protected:
    // The base constructor has attached the launcher to the plain fake; attaching again puts the
    // recording app in front of it. The settings name the old folder from the start, but the
    // folder itself does not exist until a test makes it.
    InstallMoveTest() : recording(app) {
        launcher.attach(recording);
        old_folder = folder.path() / "old";
        choose_old_folder(old_folder);
    }

    // The old install folder as the settings name it.
    void choose_old_folder(fs::path const& path) {
        // The language is set as well, so a test can see that a move changes the folder and keeps
        // the other settings.
        Settings settings;
        settings.install_dir = path.string();
        settings.lang = "en";
        write_file(settings_file(), save_settings(settings));
    }

    // A small install: two packs, the saved manifest and a shard.
    void make_install(fs::path const& root) {
        // The contents differ from file to file, so a file that ends up in the wrong place fails
        // the comparison. The 5000 bytes of base.zop go beyond one 4096-byte page.
        write_file(root / "packs" / "base.zop", std::string(5000, 'b'));
        write_file(root / "packs" / "maps.zop", "maps");
        write_file(root / "state" / "current.bin", "manifest");
        write_file(root / "state" / "index" / "one.json.gz", "shard");
    }

    void expect_install(fs::path const& root) {
        EXPECT_EQ(read_file(root / "packs" / "base.zop"), std::string(5000, 'b'));
        EXPECT_EQ(read_file(root / "packs" / "maps.zop"), "maps");
        EXPECT_EQ(read_file(root / "state" / "current.bin"), "manifest");
        EXPECT_EQ(read_file(root / "state" / "index" / "one.json.gz"), "shard");
    }

    // Reads what the file says. That can differ from resolve_install_dir, which prefers
    // ZO_INSTALL_DIR over the settings.
    std::optional<std::string> saved_install_dir() {
        return load_settings_file(settings_file()).install_dir;
    }

    // The second place that records the install folder, next to settings.json. A move must write
    // both, and a refused one neither.
    fs::path install_dir_txt() const { return folder.path() / "config" / "install_dir.txt"; }

    // Runs the move on the calling thread, past the dispatcher and its argument checks. The result
    // is the folder in use afterwards, which can be a subfolder of the chosen one, or the error
    // text.
    std::expected<std::string, std::string> move_to(fs::path const& chosen) {
        return set_install_dir_blocking(launcher, chosen.string());
    }

    ExitRecordingApp recording;
    fs::path old_folder;
};

// ---- Target choice and folder comparison ------------------------------------------------------

struct TargetCase {
    // Also the last component of the chosen path, so the name is part of what is tested.
    char const* name;
    std::function<void(fs::path const&)> prepare; // makes the chosen folder
    bool gets_subfolder;
};

// A chosen folder gets the product subfolder when it has content, lacks "zarvo" in its name in any
// case of letters, and holds no install. So "games" with a file in it becomes games/Zarvo Online,
// while "My ZARVO Games" with the same kind of content is used as it is. A missing folder, an
// empty one and a plain file are left alone too. A bare "state" folder without current.bin does
// not count as an install.
TEST_F(InstallMoveTest, TargetChoiceFollowsNameContentAndInstall) {
    std::vector<TargetCase> const cases = {
        {"missing", [](fs::path const&) {}, false},
        {"empty", [](fs::path const& path) { fs::create_directories(path); }, false},
        {"games", [](fs::path const& path) { write_file(path / "notes.txt", "mine"); }, true},
        {"My ZARVO Games", [](fs::path const& path) { write_file(path / "notes.txt", "x"); },
         false},
        {"zarvo-old", [](fs::path const& path) { write_file(path / "notes.txt", "x"); }, false},
        {"holds-packs", [](fs::path const& path) { fs::create_directories(path / "packs"); },
         false},
        {"holds-manifest",
         [](fs::path const& path) {
             write_file(path / "state" / "current.bin", "m");
             write_file(path / "notes.txt", "x");
         },
         false},
        {"a-file", [](fs::path const& path) { write_file(path, "not a folder"); }, false},
        {"only-state-folder", [](fs::path const& path) { fs::create_directories(path / "state"); },
         true},
    };
    for (TargetCase const& each : cases) {
        fs::path const chosen = folder.path() / "choices" / each.name;
        each.prepare(chosen);
        fs::path const expected = each.gets_subfolder ? chosen / "Zarvo Online" : chosen;
        EXPECT_EQ(choose_target(chosen), expected) << each.name;
    }
    // The root and a path ending in ".." have no last component to test: a non-empty one gets
    // the subfolder even when the folder it names has "zarvo" in its name.
    EXPECT_EQ(choose_target("/"), fs::path("/") / "Zarvo Online");
    fs::path const dots = folder.path() / "choices" / "zarvo-inner" / "..";
    fs::create_directories(dots);
    EXPECT_EQ(choose_target(dots), dots / "Zarvo Online");
}

// Paths are compared component by component, after doubled slashes, "." and a trailing slash are
// dropped. That is why /games/zo-2 is not inside /games/zo although its text begins with it.
// Letter case counts, and a folder is within itself, so a caller that must tell the two apart has
// to ask same_folder first.
TEST(FolderComparisonTest, ComponentsDecideEqualityAndInside) {
    struct Case {
        char const* first;
        char const* second;
        bool same;
        bool first_within_second;
    };
    Case const cases[] = {
        {"/games/zo", "/games/zo", true, true},     {"/games//zo/./", "/games/zo", true, true},
        {"/games/zo/", "/games/./zo", true, true},  {"/games/zo/sub", "/games/zo", false, true},
        {"/games/zo-2", "/games/zo", false, false}, {"/games/zoo", "/games/zo", false, false},
        {"/games", "/games/zo", false, false},      {"/Games/zo", "/games/zo", false, false},
    };
    for (Case const& each : cases) {
        EXPECT_EQ(same_folder(each.first, each.second), each.same)
            << each.first << " " << each.second;
        EXPECT_EQ(folder_within(each.first, each.second), each.first_within_second)
            << each.first << " " << each.second;
    }
}

// Either sign is enough, but each must be of the right kind: current.bin a file, packs a folder. A
// link to the manifest is followed, so it counts when its target exists and does not when it
// dangles.
TEST_F(InstallMoveTest, IsInstalledWantsManifestFileOrPacksFolder) {
    struct Case {
        char const* name;
        std::function<void(fs::path const&)> prepare;
        bool installed;
    };
    std::vector<Case> const cases = {
        {"missing", [](fs::path const&) {}, false},
        {"empty", [](fs::path const& path) { fs::create_directories(path); }, false},
        {"manifest-only",
         [](fs::path const& path) { write_file(path / "state" / "current.bin", "m"); }, true},
        {"packs-only", [](fs::path const& path) { fs::create_directories(path / "packs"); }, true},
        {"packs-is-a-file", [](fs::path const& path) { write_file(path / "packs", "x"); }, false},
        {"manifest-is-a-folder",
         [](fs::path const& path) { fs::create_directories(path / "state" / "current.bin"); },
         false},
        {"manifest-link",
         [this](fs::path const& path) {
             write_file(folder.path() / "real.bin", "m");
             fs::create_directories(path / "state");
             fs::create_symlink(folder.path() / "real.bin", path / "state" / "current.bin");
         },
         true},
        {"dangling-manifest-link",
         [](fs::path const& path) {
             fs::create_directories(path / "state");
             fs::create_symlink(path / "gone.bin", path / "state" / "current.bin");
         },
         false},
    };
    for (Case const& each : cases) {
        fs::path const root = folder.path() / "installs" / each.name;
        each.prepare(root);
        EXPECT_EQ(is_installed(root), each.installed) << each.name;
    }
}

// ---- Folders the move refuses or skips --------------------------------------------------------

TEST_F(InstallMoveTest, ChoosingTheCurrentFolderWritesNothing) {
    make_install(old_folder);
    std::string const settings_before = read_file(settings_file());
    // The second spelling, with "//./" at its end, names the same folder. A comparison of plain
    // strings would take it for a new one and start a move onto itself.
    for (fs::path const& chosen : {old_folder, fs::path(old_folder.string() + "//./")}) {
        // The answer is the target as chosen, spelled as the player's folder picker spelled it.
        EXPECT_EQ(move_to(chosen), chosen.string());
    }
    EXPECT_EQ(read_file(settings_file()), settings_before);
    EXPECT_FALSE(fs::exists(install_dir_txt()));
    EXPECT_FALSE(fs::exists(old_folder / ".zo-write-test"));
    expect_install(old_folder);
}

TEST_F(InstallMoveTest, ChoosingTheParentOfTheCurrentProductFolderWritesNothing) {
    // The parent is not empty (it holds the install folder), holds no install and has no "zarvo"
    // in its name: its product-named subfolder is the current folder.
    fs::path const parent = folder.path() / "games";
    fs::path const current = parent / "Zarvo Online";
    make_install(current);
    // The environment names the current folder, so the settings file can be removed first. Its
    // absence after the call then shows that nothing was written.
    environment_.set("ZO_INSTALL_DIR", current.string());
    fs::remove(settings_file());
    EXPECT_EQ(move_to(parent), current.string());
    EXPECT_FALSE(fs::exists(settings_file()));
    EXPECT_FALSE(fs::exists(install_dir_txt()));
    expect_install(current);
}

TEST_F(InstallMoveTest, TargetInsideTheOldFolderIsRefused) {
    make_install(old_folder);
    // Two levels deep and not yet there: the refusal has to come before the target is created, or
    // "sub" would be left in the old install.
    fs::path const inside = old_folder / "sub" / "deeper";
    EXPECT_EQ(move_to(inside),
              std::unexpected(std::string("disk: the new folder must not be inside the old one")));
    EXPECT_FALSE(fs::exists(old_folder / "sub"));
    EXPECT_EQ(saved_install_dir(), old_folder.string());
    expect_install(old_folder);
    EXPECT_FALSE(launcher.state->busy.load());
}

TEST_F(InstallMoveTest, TargetReachingIntoTheOldFolderThroughALinkIsRefused) {
    make_install(old_folder);
    fs::path const link = folder.path() / "link";
    // By name, link/zarvo lies beside the old folder; through the link it is old/packs/zarvo.
    // Comparing the names alone would let the move put "packs" inside itself.
    fs::create_directory_symlink(old_folder / "packs", link);
    EXPECT_EQ(move_to(link / "zarvo"), std::unexpected(std::string(inside_old_folder_error)));
    expect_install(old_folder);
    EXPECT_FALSE(fs::exists(old_folder / "packs" / "zarvo"));
}

TEST_F(InstallMoveTest, TargetReachingTheOldInstallThroughLinksIsRefused) {
    make_install(old_folder);
    std::string const settings_before = read_file(settings_file());
    // Its "state" is the old "state"; its "packs" is the old "packs"; it is the old folder.
    fs::path const state_link = folder.path() / "zarvo-state-link";
    // With "zarvo" in their names, choose_target takes these folders as they are. Through the
    // links, each also passes for an install of its own, a case in which the move would otherwise
    // just switch to the target. The refusal has to win, because source and target share their
    // files.
    fs::create_directories(state_link);
    fs::create_directory_symlink(old_folder / "state", state_link / "state");
    fs::path const packs_link = folder.path() / "zarvo-packs-link";
    fs::create_directories(packs_link);
    fs::create_directory_symlink(old_folder / "packs", packs_link / "packs");
    fs::path const folder_link = folder.path() / "zarvo-folder-link";
    fs::create_directory_symlink(old_folder, folder_link);
    for (fs::path const& target : {state_link, packs_link, folder_link}) {
        SCOPED_TRACE(target.string());
        EXPECT_EQ(move_to(target), std::unexpected(std::string(reaches_old_folder_error)));
        expect_install(old_folder);
        EXPECT_EQ(read_file(settings_file()), settings_before);
        // A refusal gives the claim back, so the next target in the loop is judged afresh and not
        // answered with "busy".
        EXPECT_FALSE(launcher.state->busy.load());
    }
    EXPECT_TRUE(std::string(reaches_old_folder_error).starts_with("disk: "));
}

TEST_F(InstallMoveTest, CopyOntoTheSourceItselfFailsAndKeepsIt) {
    fs::path const source = folder.path() / "source";
    write_file(source / "a.bin", "original");
    fs::path const linked = folder.path() / "linked";
    fs::create_directory_symlink(source, linked);
    // Source and destination are one folder under two names, so a.bin would be copied onto itself.
    // An overwriting copy could empty the file before reading it; the error has to come first and
    // leave the content intact.
    EXPECT_EQ(copy_dir_recursive(source, linked),
              std::unexpected(std::make_error_code(std::errc::file_exists)));
    EXPECT_EQ(read_file(source / "a.bin"), "original");
}

TEST_F(InstallMoveTest, SiblingWithTheOldNameAsPrefixIsNotInside) {
    make_install(old_folder);
    // The path .../old-zarvo begins with the text .../old, so a prefix test on strings would
    // wrongly refuse it as inside the old folder.
    fs::path const sibling = folder.path() / "old-zarvo";
    EXPECT_EQ(move_to(sibling), sibling.string());
    expect_install(sibling);
    EXPECT_FALSE(fs::exists(old_folder));
}

// ---- The move -----------------------------------------------------------------------------------

TEST_F(InstallMoveTest, RenameMovesOnlyTheInstallAndKeepsOtherFiles) {
    make_install(old_folder);
    write_file(old_folder / "notes.txt", "the player's own");
    // Puts an open store for the old folder into the state. After the move its paths would point
    // at files that are gone, so the state must have dropped it, which the null store_copy() below
    // shows.
    auto store = std::make_shared<Store>(old_folder, FileIndex{});
    launcher.state->replace_store(store);
    fs::path const target = folder.path() / "new" / "zarvo";
    EXPECT_EQ(move_to(target), target.string());
    expect_install(target);
    EXPECT_FALSE(fs::exists(old_folder / "packs"));
    EXPECT_FALSE(fs::exists(old_folder / "state"));
    EXPECT_EQ(read_file(old_folder / "notes.txt"), "the player's own");
    // The move tries out writing in the target with this file and has to remove it again. The
    // player's notes stay behind, because just "packs" and "state" belong to the install.
    EXPECT_FALSE(fs::exists(target / ".zo-write-test"));
    EXPECT_FALSE(fs::exists(target / "notes.txt"));
    EXPECT_EQ(saved_install_dir(), target.string());
    EXPECT_EQ(load_settings_file(settings_file()).lang, "en");
    // Settings, install_dir.txt and the resolved folder must agree on the target; a move that
    // updated one of them alone would leave two answers to where the game is.
    EXPECT_EQ(read_file(install_dir_txt()), install_dir_txt_bytes(target));
    EXPECT_EQ(resolve_install_dir(app), target);
    EXPECT_EQ(launcher.state->store_copy(), nullptr);
    EXPECT_FALSE(launcher.state->busy.load());
}

TEST_F(InstallMoveTest, EmptiedOldFolderIsRemoved) {
    make_install(old_folder);
    fs::path const target = folder.path() / "empty-target";
    // An empty folder is taken as the target itself, without a subfolder. On the other side, the
    // old folder holds nothing once "packs" and "state" have left, and then it is removed too.
    fs::create_directories(target);
    EXPECT_EQ(move_to(target), target.string());
    expect_install(target);
    EXPECT_FALSE(fs::exists(old_folder));
}

TEST_F(InstallMoveTest, OtherVolumeCopiesThenCleansTheOldFolder) {
    make_install(old_folder);
    write_file(old_folder / "notes.txt", "mine");
    // Sets the pack's time back by 30 days (24 * 30 hours). A copy that did not carry the time
    // over would show the present one, and the comparison below would catch it.
    auto const pack_time =
        fs::last_write_time(old_folder / "packs" / "base.zop") - std::chrono::hours(24 * 30);
    fs::last_write_time(old_folder / "packs" / "base.zop", pack_time);
    fs::path const volume = folder.path() / "volume";
    fs::path const target = volume / "Zarvo Online";
    std::string const seen = in_private_mounts([&]() -> std::string {
        // A rename cannot cross from one filesystem to another, so a tmpfs at the target forces
        // the move to copy and then delete.
        if (!mount_tmpfs(volume)) {
            return "tmpfs mount failed";
        }
        auto const moved = move_to(target);
        if (moved != target.string()) {
            return "move: " + (moved ? *moved : moved.error());
        }
        if (read_file(target / "packs" / "base.zop") != std::string(5000, 'b') ||
            read_file(target / "state" / "index" / "one.json.gz") != "shard") {
            return "content differs";
        }
        if (fs::last_write_time(target / "packs" / "base.zop") != pack_time) {
            return "last-write time not kept";
        }
        return "ok";
    });
    ASSERT_EQ(seen, "ok");
    // The old folder lives outside the private mount: what the move left there is visible here.
    EXPECT_FALSE(fs::exists(old_folder / "packs"));
    EXPECT_FALSE(fs::exists(old_folder / "state"));
    EXPECT_EQ(read_file(old_folder / "notes.txt"), "mine");
    EXPECT_EQ(saved_install_dir(), target.string());
}

TEST_F(InstallMoveTest, FailedCopyToAFullVolumeLeavesTheOldInstallWhole) {
    // The big file in "packs": the first copy fails. In "state": the copy of "packs" succeeds
    // first and must go again.
    for (char const* full : {"packs", "state"}) {
        SCOPED_TRACE(full);
        // Starts from a clean install on both passes. Otherwise big.bin of the first pass would
        // still lie in "packs", and the second pass would fail there and never reach "state".
        fs::remove_all(old_folder);
        make_install(old_folder);
        fs::path const big = old_folder / full / "big.bin";
        write_file(big, std::string(256 * 1024, 'x'));
        fs::path const volume = folder.path() / "small";
        fs::path const target = volume / "zarvo";
        std::string const seen = in_private_mounts([&]() -> std::string {
            // 64 KiB has room for the small files but not for the 256 KiB of big.bin, so the copy
            // fails part of the way with ENOSPC.
            if (!mount_tmpfs(volume, "size=64k")) {
                return "tmpfs mount failed";
            }
            auto const moved = move_to(target);
            // The error names the top folder being copied, "packs" or "state", and not the file
            // inside it that did not fit.
            std::string const expected = (target / full).string() + ": " + error_text(ENOSPC);
            if (moved != std::unexpected(expected)) {
                return "move: " + (moved ? *moved : moved.error());
            }
            // Both must be gone on either pass. On the second, "packs" had been copied completely
            // and still has to be deleted, as the old install remains the valid one.
            if (fs::exists(target / "packs") || fs::exists(target / "state")) {
                return "copies left in the target";
            }
            return "ok";
        });
        ASSERT_EQ(seen, "ok");
        expect_install(old_folder);
        EXPECT_EQ(read_file(big).size(), 256u * 1024u);
        // The new folder is recorded after the data has arrived, so a failed copy leaves the
        // settings on the old folder and install_dir.txt unwritten.
        EXPECT_EQ(saved_install_dir(), old_folder.string());
        EXPECT_FALSE(fs::exists(install_dir_txt()));
    }
    EXPECT_TRUE(error_text(ENOSPC).starts_with("disk: full ("));
}

TEST_F(InstallMoveTest, FailedStateCopyMovesRenamedPacksBack) {
    make_install(old_folder);
    // "packs" renames fine; a file where "state" must go defeats both its rename and its copy.
    fs::path const target = folder.path() / "target-zarvo";
    // The name of the target contains "zarvo", so this file does not send the move into a
    // subfolder, where nothing would be in its way.
    write_file(target / "state", "the player's file");
    auto const moved = move_to(target);
    EXPECT_EQ(moved, std::unexpected((target / "state").string() + ": " + error_text(ENOTDIR)));
    expect_install(old_folder);
    // "packs" goes before "state", so it is already in the target when the second step fails. It
    // has to be renamed back, or the install would be split over two folders.
    EXPECT_FALSE(fs::exists(target / "packs"));
    // The clean-up may take away what the move itself put there, but not a file that was there
    // before.
    EXPECT_EQ(read_file(target / "state"), "the player's file");
    EXPECT_EQ(saved_install_dir(), old_folder.string());
    EXPECT_FALSE(fs::exists(install_dir_txt()));
    EXPECT_FALSE(launcher.state->busy.load());
}

TEST_F(InstallMoveTest, CopyDoesNotFollowALinkToAFolder) {
    fs::path const source = folder.path() / "source";
    write_file(source / "a" / "b.txt", "b");
    write_file(source / "top.txt", "top");
    write_file(folder.path() / "elsewhere" / "far.txt", "far");
    fs::create_directory_symlink(folder.path() / "elsewhere", source / "link-to-folder");
    // A link to a folder is no folder of the tree: copying it as a file fails the copy.
    EXPECT_FALSE(copy_dir_recursive(source, folder.path() / "copy").has_value());
    EXPECT_FALSE(fs::exists(folder.path() / "copy" / "link-to-folder" / "far.txt"));

    // A missing source is an error, not a successful copy of nothing; a caller that went on to
    // delete the source or save the target would otherwise be misled.
    EXPECT_FALSE(copy_dir_recursive(folder.path() / "no-such", folder.path() / "copy3"));

    fs::remove(source / "link-to-folder");
    // A link to a file is copied as the file it points to: the copy has the content of top.txt.
    fs::create_symlink(source / "top.txt", source / "link-to-file");
    ASSERT_TRUE(copy_dir_recursive(source, folder.path() / "copy2").has_value());
    EXPECT_EQ(read_file(folder.path() / "copy2" / "a" / "b.txt"), "b");
    EXPECT_EQ(read_file(folder.path() / "copy2" / "top.txt"), "top");
    // symlink_status does not follow links, so the type "regular" proves that the copy is a real
    // file. Plain status would say the same of a link.
    EXPECT_EQ(fs::symlink_status(folder.path() / "copy2" / "link-to-file").type(),
              fs::file_type::regular);
    EXPECT_EQ(read_file(folder.path() / "copy2" / "link-to-file"), "top");
}

TEST_F(InstallMoveTest, NoOldInstallOnlySwitchesTheFolder) {
    write_file(old_folder / "notes.txt", "mine");
    fs::path const target = folder.path() / "fresh";
    EXPECT_EQ(move_to(target), target.string());
    EXPECT_TRUE(fs::is_directory(target));
    // Empty means that no bare "packs" or "state" was made and that the file of the write test is
    // gone.
    EXPECT_TRUE(fs::is_empty(target));
    EXPECT_EQ(read_file(old_folder / "notes.txt"), "mine");
    EXPECT_EQ(saved_install_dir(), target.string());
}

TEST_F(InstallMoveTest, TargetWithAnInstallKeepsBothWhereTheyAre) {
    make_install(old_folder);
    fs::path const target = folder.path() / "other-install";
    // A "packs" folder alone makes the target count as installed. Moving the old data in would mix
    // two installs, so the folder is just switched and the old install stays complete where it
    // was.
    write_file(target / "packs" / "theirs.zop", "theirs");
    auto store = std::make_shared<Store>(old_folder, FileIndex{});
    launcher.state->replace_store(store);
    EXPECT_EQ(move_to(target), target.string());
    expect_install(old_folder);
    EXPECT_EQ(read_file(target / "packs" / "theirs.zop"), "theirs");
    EXPECT_FALSE(fs::exists(target / "state"));
    EXPECT_EQ(saved_install_dir(), target.string());
    // Nothing moved: the old folder's store stays open until the next check.
    EXPECT_EQ(launcher.state->store_copy(), store);
}

TEST_F(InstallMoveTest, EnvironmentFolderMovesButStillWins) {
    fs::path const from_environment = folder.path() / "env-install";
    make_install(from_environment);
    // The variable overrides the folder in the settings, so the move takes its data from here and
    // not from old_folder.
    environment_.set("ZO_INSTALL_DIR", from_environment.string());
    fs::path const target = folder.path() / "env-target";
    EXPECT_EQ(move_to(target), target.string());
    expect_install(target);
    EXPECT_EQ(saved_install_dir(), target.string());
    // The settings now name the target, but the variable is still set and wins, so the program
    // goes on looking in the folder that was just emptied.
    EXPECT_EQ(resolve_install_dir(app), from_environment);
}

TEST_F(InstallMoveTest, LanguageClicksWhileMovesEndLoseNeitherChange) {
    // Both write settings.json: each change must read what the other wrote, and neither may
    // write into the other's temporary file.
    std::atomic<bool> moving{true};
    std::thread clicks([&] {
        // Alternating languages make the clicks real changes to the file, so a lost update can
        // show.
        for (int click = 0; moving.load(); ++click) {
            set_lang(launcher, click % 2 == 0 ? "tr" : "en");
        }
    });
    int failed = 0;
    int reverted = 0;
    for (int round = 0; round < 80; ++round) {
        // Two targets in turn, so every round changes the folder. Nothing is installed, so a round
        // is little more than the write to the settings, which makes clashes with the other thread
        // likely.
        fs::path const target = folder.path() / (round % 2 == 0 ? "zarvo-a" : "zarvo-b");
        auto const moved = move_to(target);
        // Failures are counted as 0 or 1 a round and checked after the join. Leaving the test
        // early with an ASSERT would destroy a running std::thread, which ends the process.
        failed += moved != target.string();
        // Read straight after the move: a language change that had loaded the older settings would
        // have written the former folder back by now.
        reverted += saved_install_dir() != target.string();
    }
    moving.store(false);
    clicks.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(reverted, 0);
    EXPECT_TRUE(load_settings_file(settings_file()).lang.has_value());
    // A temporary file left here would mean that a write was started and never renamed into place.
    for (fs::directory_entry const& entry : fs::directory_iterator(folder.path() / "config")) {
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }
}

// ---- Failures before anything moves
// ---------------------------------------------------------------

TEST_F(InstallMoveTest, TargetUnderAFileCannotBeCreated) {
    make_install(old_folder);
    write_file(folder.path() / "a-file", "x");
    // A component of the path is a regular file, so creating the folder fails with ENOTDIR. This
    // happens before the old install is touched.
    fs::path const target = folder.path() / "a-file" / "zarvo";
    EXPECT_EQ(move_to(target), std::unexpected(target.string() + ": " + error_text(ENOTDIR)));
    expect_install(old_folder);
    EXPECT_EQ(saved_install_dir(), old_folder.string());
}

TEST_F(InstallMoveTest, ReadOnlyTargetFailsAsNotWritable) {
    make_install(old_folder);
    fs::path const read_only = folder.path() / "read-only";
    // Made before the mount turns read-only, as it could not be created afterwards. A read-only
    // mount gives EROFS to root as well, whereas permission bits would not stop root.
    fs::create_directories(read_only / "zarvo-existing");
    std::string const seen = in_private_mounts([&]() -> std::string {
        if (!mount_read_only(read_only)) {
            return "read-only bind mount failed";
        }
        std::string text;
        // Missing: the creation fails. Present: the write test fails.
        for (fs::path const& target : {read_only / "zarvo-new", read_only / "zarvo-existing"}) {
            auto const moved = move_to(target);
            text += (moved ? "moved " + *moved : moved.error()) + "\n";
        }
        return text;
    });
    EXPECT_EQ(seen, (read_only / "zarvo-new").string() + ": " + error_text(EROFS) + "\n" +
                        (read_only / "zarvo-existing").string() + ": " + error_text(EROFS) + "\n");
    EXPECT_TRUE(std::string(error_text(EROFS)).starts_with("disk: not writable ("));
    expect_install(old_folder);
    EXPECT_EQ(saved_install_dir(), old_folder.string());
}

TEST_F(InstallMoveTest, UnwritableSettingsAfterTheMoveGiveThePlainError) {
    make_install(old_folder);
    // The settings file goes away with the config folder below, so the environment has to say
    // where the old install is.
    environment_.set("ZO_INSTALL_DIR", old_folder.string());
    fs::remove_all(folder.path() / "config");
    write_file(folder.path() / "config", "a file where the folder must be");
    // Makes the same write fail beforehand to learn its exact message. The move must return that
    // text unchanged, without the "disk:" prefix that its other file errors carry.
    auto const expected = write_atomic(settings_file(), "x");
    ASSERT_FALSE(expected.has_value());
    fs::path const target = folder.path() / "moved";
    EXPECT_EQ(move_to(target), std::unexpected(expected.error().message));
    EXPECT_FALSE(expected.error().message.starts_with("disk:"));
    // The data has moved all the same.
    expect_install(target);
    EXPECT_FALSE(fs::exists(old_folder));
}

TEST_F(InstallMoveTest, GameWindowRefusesTheMove) {
    make_install(old_folder);
    fs::path const target = folder.path() / "busy-target";
    // An existing window labelled "game" is what counts as a running game. It is added to the
    // inner fake, and the recording app passes the lookup on.
    app.add_window("game");
    EXPECT_EQ(move_to(target), std::unexpected(std::string("busy")));
    EXPECT_FALSE(launcher.state->busy.load());
    EXPECT_FALSE(fs::exists(target));
    expect_install(old_folder);
    EXPECT_EQ(saved_install_dir(), old_folder.string());
}

TEST_F(InstallMoveTest, RunningCheckRefusesTheMoveAndKeepsItsFlag) {
    make_install(old_folder);
    fs::path const target = folder.path() / "busy-target";
    // Sets the flag directly, as if another task held it. The move fails to get the claim and must
    // leave the flag set, since clearing it would let a second task in beside the first.
    launcher.state->busy.exchange(true);
    EXPECT_EQ(move_to(target), std::unexpected(std::string("busy")));
    EXPECT_TRUE(launcher.state->busy.load());
    EXPECT_FALSE(fs::exists(target));
    expect_install(old_folder);
    EXPECT_EQ(saved_install_dir(), old_folder.string());
}

TEST_F(InstallMoveTest, AnotherLauncherOnTheFolderRefusesMoveAndRemoval) {
    make_install(old_folder);
    testing::OtherLauncher other;
    // From here on another holder has the old folder, although this launcher's own busy flag is
    // clear. Both move and removal must see the hold on the folder itself.
    ASSERT_TRUE(other.take(old_folder));
    fs::path const target = folder.path() / "zarvo-elsewhere";
    EXPECT_EQ(move_to(target), std::unexpected(std::string("busy")));
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(uninstall_data(launcher, RemoveSettings::No), std::unexpected(std::string("busy")));
    EXPECT_FALSE(launcher.state->busy.load());
    // A refused removal must not ask the program to exit either.
    EXPECT_TRUE(recording.exit_codes.empty());
    expect_install(old_folder);
    EXPECT_EQ(saved_install_dir(), old_folder.string());
    // Once it lets go, the move goes ahead and holds the folder while it runs.
    other.let_go();
    EXPECT_EQ(move_to(target), target.string());
    expect_install(target);
    // The hold on the target ends with the move, so the other side can take it now.
    EXPECT_TRUE(other.take(target));
}

TEST_F(InstallMoveTest, AMoveFromAFolderWithoutAnInstallLeavesItAsItWas) {
    fs::create_directories(old_folder);
    fs::path const target = folder.path() / "zarvo-new";
    EXPECT_EQ(move_to(target), target.string());
    // The folder is held during the move, yet no file used for that may stay in it. Nor is it
    // deleted for being empty, since no install was moved out of it.
    EXPECT_TRUE(fs::is_empty(old_folder));
}

// ---- Data removal
// ----------------------------------------------------------------------------------

TEST_F(InstallMoveTest, UninstallRemovesTheInstallKeepsSettingsAndEndsTheProgram) {
    make_install(old_folder);
    write_file(old_folder / "notes.txt", "mine");
    // Written here so that the test can see it survive: with RemoveSettings::No, both records of
    // the install folder stay.
    write_install_dir_txt(app, old_folder);
    std::string const settings_before = read_file(settings_file());
    launcher.state->replace_store(std::make_shared<Store>(old_folder, FileIndex{}));
    ::testing::internal::CaptureStderr();
    auto const removed = uninstall_data(launcher, RemoveSettings::No);
    std::string const log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(removed.has_value()) << removed.error();
    EXPECT_EQ(log, "uninstall: removed the game files in " + old_folder.string() + "\n");
    EXPECT_FALSE(fs::exists(old_folder / "packs"));
    EXPECT_FALSE(fs::exists(old_folder / "state"));
    EXPECT_EQ(read_file(old_folder / "notes.txt"), "mine");
    EXPECT_EQ(read_file(settings_file()), settings_before);
    EXPECT_TRUE(fs::exists(install_dir_txt()));
    // One element with the value 0: exit was requested once, with the code for success.
    EXPECT_EQ(recording.exit_codes, std::vector<int>{0});
    // After a refusal both flags are clear, but after a successful removal they stay set until the
    // process ends, so nothing that respects them starts work on the deleted install.
    EXPECT_TRUE(launcher.state->busy.load());
    EXPECT_TRUE(launcher.state->hd->checking.load());
    EXPECT_EQ(launcher.state->store_copy(), nullptr);
}

TEST_F(InstallMoveTest, UninstallAllRemovesTheUserFoldersAndTheEmptyInstallFolder) {
    make_install(old_folder);
    write_file(folder.path() / "cache" / "c", "c");
    // The fixture uses this one folder for both data and local_data.
    write_file(folder.path() / "data" / "d", "d");
    ::testing::internal::CaptureStderr();
    auto const removed = uninstall_data(launcher, RemoveSettings::Yes);
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(removed.has_value());
    // No foreign file is in the old folder this time, so it goes as a whole; with notes.txt in it,
    // it would stay.
    EXPECT_FALSE(fs::exists(old_folder));
    EXPECT_FALSE(fs::exists(folder.path() / "config"));
    EXPECT_FALSE(fs::exists(folder.path() / "cache"));
    EXPECT_FALSE(fs::exists(folder.path() / "data"));
    EXPECT_EQ(recording.exit_codes, std::vector<int>{0});
}

TEST_F(InstallMoveTest, UninstallEndsTheProcessWhenTheExitRequestCannotBePosted) {
    make_install(old_folder);
    recording.loop_ended = true;
    // EXPECT_EXIT runs the call in a child process and checks its exit code and its stderr. With
    // the loop ended, no exit task can be posted, so the process has to end by itself with code 0,
    // after the log line is written.
    EXPECT_EXIT((void)uninstall_data(launcher, RemoveSettings::No), ::testing::ExitedWithCode(0),
                "uninstall: removed the game files in ");
}

TEST_F(InstallMoveTest, UninstallRefusesWhileGameOrCheckRuns) {
    make_install(old_folder);
    app.add_window("game");
    // Asks for the settings to go as well, so a check that came too late would show in the missing
    // settings file and not just in the game data.
    EXPECT_EQ(uninstall_data(launcher, RemoveSettings::Yes), std::unexpected(std::string("busy")));
    EXPECT_FALSE(launcher.state->busy.load());
    EXPECT_FALSE(launcher.state->hd->checking.load());
    expect_install(old_folder);
    EXPECT_TRUE(fs::exists(settings_file()));
    EXPECT_TRUE(recording.exit_codes.empty());
}

TEST_F(InstallMoveTest, UninstallRefusesWhileBusy) {
    make_install(old_folder);
    launcher.state->busy.exchange(true);
    EXPECT_EQ(uninstall_data(launcher, RemoveSettings::No), std::unexpected(std::string("busy")));
    // The refusal comes from the busy flag, and the checking flag must not be left set by the
    // failed attempt.
    EXPECT_FALSE(launcher.state->hd->checking.load());
    expect_install(old_folder);
    EXPECT_TRUE(recording.exit_codes.empty());
}

// ---- Through the dispatcher --------------------------------------------------------------------

TEST_F(InstallMoveTest, CommandsAnswerThePageThroughTheDispatcher) {
    // Takes the route of a call from the page, including the parsing of the arguments. wait()
    // blocks until the answer is there, so it does not matter on which thread the command runs.
    auto call = [&](std::string command, std::string args) {
        auto sink = std::make_shared<testing::RecordingSink>();
        dispatch_command(launcher, shell::CommandCall{"main", command, args}, shell::Reply(sink));
        return sink->wait();
    };
    make_install(old_folder);
    fs::path const target = folder.path() / "via-page";
    // The path is put into JSON by the library, which escapes it where needed. The answer is a
    // JSON string too, so it has quotes around it, unlike the bare path that move_to returns.
    EXPECT_EQ(call("set_install_dir", nlohmann::json{{"dir", target.string()}}.dump()),
              "resolve " + nlohmann::json(target.string()).dump());
    expect_install(target);
    EXPECT_EQ(call("set_install_dir", "{}"),
              "reject invalid args `dir` for command `set_install_dir`: missing required key dir");
    // The text "no" is not read as false. A removal with a malformed choice is refused before it
    // deletes anything.
    EXPECT_EQ(call("uninstall_data", R"({"all":"no"})"),
              "reject invalid args `all` for command `uninstall_data`: invalid type: string "
              "\"no\", expected a boolean");
    // Added after the other calls, because from here on the commands answer "busy".
    app.add_window("game");
    EXPECT_EQ(call("uninstall_data", R"({"all":false})"), "reject busy");
    EXPECT_EQ(call("set_install_dir", nlohmann::json{{"dir", old_folder.string()}}.dump()),
              "reject busy");
    expect_install(target);
}

} // namespace
} // namespace zarvo
