#include "app/install_move.hpp"

#include "app/install_lock.hpp"
#include "app/settings.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "patcher/pack_checks.hpp"
#include "shell/shell.hpp"
#include "store/file_descriptor.hpp"
#include "store/state_files.hpp"
#include "store/state_updates.hpp"
#include "store/store.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zarvo {
namespace fs = std::filesystem;
namespace {

// The only two entries of an install folder that belong to the install, in the order in which
// they are moved and removed.
constexpr std::array<char const*, 2> install_entries = {"packs", "state"};

// The path's components without empty and "." ones, so that "/a//b/./" reads as "/", "a", "b".
std::vector<fs::path> components(fs::path const& path) {
    std::vector<fs::path> parts;
    for (fs::path const& part : path) {
        if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
    }
    return parts;
}

// The chosen folder's last component, none for the root or a path that ends in "..".
std::optional<std::string> last_component(fs::path const& path) {
    std::vector<fs::path> const parts = components(path);
    if (parts.empty() || parts.back() == ".." || parts.back() == parts.back().root_path()) {
        return std::nullopt;
    }
    return display_text(parts.back());
}

enum class Listing { CannotOpen, Empty, HasAnItem };

// What listing `folder` yields first. Read with the system's own calls: the standard library's
// listing reports an error while reading the first entry like one while opening the folder, and
// the two choose different targets.
Listing first_listing_item(fs::path const& folder) {
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), ::closedir);
    if (!listing) {
        return Listing::CannotOpen;
    }
    for (;;) {
        errno = 0;
        dirent const* entry = ::readdir(listing.get());
        if (entry == nullptr) {
            return errno != 0 ? Listing::HasAnItem : Listing::Empty;
        }
        std::string_view const name = entry->d_name;
        if (name != "." && name != "..") {
            return Listing::HasAnItem;
        }
    }
}

std::string path_error_text(fs::path const& path, std::string const& disk_text) {
    return display_text(path) + ": " + disk_text;
}

// Removes `folder` only when it is an empty folder: never a file, never anything in it.
void remove_if_empty_folder(fs::path const& folder) {
    (void)::rmdir(folder.c_str());
}

void remove_install_entries(fs::path const& folder) {
    for (char const* name : install_entries) {
        std::error_code ignored;
        fs::remove_all(folder / name, ignored);
    }
    remove_if_empty_folder(folder);
}

// Writes the marker ".zo-write-test" with "ok" and removes it again (that removal may fail).
std::expected<void, IoError> write_test(fs::path const& folder) {
    fs::path const marker = folder / ".zo-write-test";
    FileDescriptor file(::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file.valid()) {
        return std::unexpected(IoError::from_errno(errno));
    }
    auto written = write_all(file.get(), "ok");
    if (written) {
        written = file.close();
    }
    (void)::unlink(marker.c_str());
    return written;
}

std::error_code last_error() {
    return std::error_code(errno, std::system_category());
}

// Flushes a folder's entries (the names of the files in it) to the disk.
std::expected<void, std::error_code> sync_folder(fs::path const& folder) {
    FileDescriptor descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!descriptor.valid() || ::fsync(descriptor.get()) != 0) {
        return std::unexpected(last_error());
    }
    return {};
}

// Copies one file (a link: the file it names) with its content, permission bits and times,
// replacing the destination. Written here rather than taken from the standard library, whose
// copy reports a full disk as a plain I/O error: the player must read "disk: full".
std::expected<void, std::error_code> copy_one_file(fs::path const& source,
                                                   fs::path const& destination) {
    FileDescriptor input(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!input.valid()) {
        return std::unexpected(last_error());
    }
    struct stat source_status {};
    if (::fstat(input.get(), &source_status) != 0) {
        return std::unexpected(last_error());
    }
    if (!S_ISREG(source_status.st_mode)) {
        return std::unexpected(std::make_error_code(
            S_ISDIR(source_status.st_mode) ? std::errc::is_a_directory : std::errc::not_supported));
    }
    // Not truncated on open: when the destination is the source itself (reached through a
    // link), truncating it would destroy the only copy before anything could notice.
    FileDescriptor output(
        ::open(destination.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, source_status.st_mode & 07777));
    if (!output.valid()) {
        return std::unexpected(last_error());
    }
    struct stat destination_status {};
    if (::fstat(output.get(), &destination_status) != 0) {
        return std::unexpected(last_error());
    }
    if (destination_status.st_dev == source_status.st_dev &&
        destination_status.st_ino == source_status.st_ino) {
        return std::unexpected(std::make_error_code(std::errc::file_exists));
    }
    if (::ftruncate(output.get(), 0) != 0) {
        return std::unexpected(last_error());
    }
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t const count = ::read(input.get(), buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(last_error());
        }
        if (count == 0) {
            break;
        }
        auto const written = write_all(
            output.get(), std::string_view(buffer.data(), static_cast<std::size_t>(count)));
        if (!written) {
            return std::unexpected(std::error_code(written.error().code, std::system_category()));
        }
    }
    // An existing destination keeps its own bits unless they are set again; the pack checks
    // compare the recorded last-write time, so the copy must keep the source's.
    struct timespec const times[2] = {source_status.st_atim, source_status.st_mtim};
    if (::fchmod(output.get(), source_status.st_mode & 07777) != 0 ||
        ::futimens(output.get(), times) != 0) {
        return std::unexpected(last_error());
    }
    // On the disk before the original goes: a power cut after the removal must find the copy.
    if (::fsync(output.get()) != 0) {
        return std::unexpected(last_error());
    }
    if (auto const closed = output.close(); !closed) {
        return std::unexpected(std::error_code(closed.error().code, std::system_category()));
    }
    return {};
}

// True when `target`, with every link resolved, lies strictly inside the resolved `old_folder`.
// Then removing the old "packs" and "state" after the move could take the moved data with them.
bool resolves_inside(fs::path const& target, fs::path const& old_folder) {
    std::error_code error;
    fs::path const real_target = fs::weakly_canonical(target, error);
    if (error) {
        return false;
    }
    fs::path const real_old = fs::weakly_canonical(old_folder, error);
    if (error) {
        return false;
    }
    return folder_within(real_target, real_old) && !same_folder(real_target, real_old);
}

// True when the target, or its "packs" or "state", is with every link resolved the old folder or
// one of its install folders, or lies inside or around one: a copy would then write every file
// onto itself, and the removal of the originals would take the only copy.
bool reaches_the_old_install(fs::path const& target, fs::path const& old_folder) {
    auto resolved = [](fs::path const& path) -> std::optional<fs::path> {
        std::error_code error;
        fs::path real = fs::weakly_canonical(path, error);
        if (error) {
            return std::nullopt;
        }
        return real;
    };
    auto const real_target = resolved(target);
    auto const real_old = resolved(old_folder);
    if (real_target && real_old && same_folder(*real_target, *real_old)) {
        return true;
    }
    for (char const* name : install_entries) {
        auto const destination = resolved(target / name);
        auto const source = resolved(old_folder / name);
        if (destination && source &&
            (folder_within(*destination, *source) || folder_within(*source, *destination))) {
            return true;
        }
    }
    return false;
}

// Moves "packs" then "state" from `old_folder` to `target`, each by a rename or else by a copy
// that is on the disk when this returns. The originals of a copy stay in the old folder: they go
// only once the settings name the target.
std::expected<void, std::string> move_data(fs::path const& old_folder, fs::path const& target) {
    MoveProgress progress;
    for (char const* name : install_entries) {
        fs::path const source = old_folder / name;
        fs::path const destination = target / name;
        std::error_code error;
        if (fs::status(source, error).type() == fs::file_type::not_found || error) {
            continue; // absent: nothing to move
        }
        fs::rename(source, destination, error);
        if (!error) {
            progress.renamed.emplace_back(source, destination);
            continue;
        }
        // Another volume, or files held open: copy instead. Only a destination that this move
        // creates may be removed again if the copy fails.
        std::error_code ignored;
        if (fs::symlink_status(destination, ignored).type() == fs::file_type::not_found) {
            progress.copied.push_back(destination);
        }
        auto copied = copy_dir_recursive(source, destination);
        if (copied) {
            // The target's entry of the new folder too.
            copied = sync_folder(target);
        }
        if (!copied) {
            return std::unexpected(
                rollback_moved_data(target, destination, copied.error(), progress));
        }
    }
    return {};
}

} // namespace

bool same_folder(fs::path const& first, fs::path const& second) {
    return components(first) == components(second);
}

bool folder_within(fs::path const& inner, fs::path const& outer) {
    std::vector<fs::path> const inner_parts = components(inner);
    std::vector<fs::path> const outer_parts = components(outer);
    return outer_parts.size() <= inner_parts.size() &&
           std::equal(outer_parts.begin(), outer_parts.end(), inner_parts.begin());
}

fs::path choose_target(fs::path const& chosen) {
    if (auto const name = last_component(chosen)) {
        // ASCII lower-casing is enough for the test against "zarvo": no other character
        // lower-cases to one of its letters, so full Unicode lower-casing finds the word in
        // exactly the same names.
        if (ascii_lower(*name).find("zarvo") != std::string::npos) {
            return chosen;
        }
    }
    if (is_installed(chosen)) {
        return chosen;
    }
    // A first item, an entry or an error while reading one, whatever it is: keep the player's
    // own files apart from the game's.
    return first_listing_item(chosen) == Listing::HasAnItem ? chosen / product_name : chosen;
}

std::expected<std::string, std::string> set_install_dir_blocking(Launcher const& launcher,
                                                                 std::string const& chosen) {
    if (launcher.shell().get_window(game_window_label)) {
        return std::unexpected(std::string(busy_error));
    }
    // Given back on every way out, a thrown one included: a flag left set would refuse every
    // later check.
    auto const claim = BusyClaim::claim(*launcher.state);
    if (!claim) {
        return std::unexpected(std::string(busy_error));
    }
    // Held until the move has ended: another launcher on this folder must not patch it meanwhile.
    auto const lock = InstallLock::take(resolve_install_dir(launcher.shell()), CreateFolder::No);
    if (!lock) {
        return std::unexpected(std::string(busy_error));
    }
    return move_install(launcher, chosen);
}

std::expected<std::string, std::string> move_install(Launcher const& launcher,
                                                     std::string const& chosen) {
    shell::App& app = launcher.shell();
    fs::path const old_folder = resolve_install_dir(app);
    fs::path const target = choose_target(fs::path(chosen));
    if (same_folder(target, old_folder)) {
        return display_text(target);
    }
    if (folder_within(target, old_folder) || resolves_inside(target, old_folder)) {
        return std::unexpected(std::string(inside_old_folder_error));
    }
    if (reaches_the_old_install(target, old_folder)) {
        return std::unexpected(std::string(reaches_old_folder_error));
    }
    std::error_code error;
    fs::create_directories(target, error);
    if (error) {
        return std::unexpected(path_error_text(target, disk_error_text(error)));
    }
    if (auto const tested = write_test(target); !tested) {
        return std::unexpected(path_error_text(target, disk_error_text(tested.error())));
    }
    bool const moves_data = is_installed(old_folder) && !is_installed(target);
    if (moves_data) {
        close_store(launcher);
        if (auto const moved = move_data(old_folder, target); !moved) {
            return std::unexpected(moved.error());
        }
    }
    // The settings name the complete copy before the originals go, so that an interruption in
    // between leaves the launcher pointing at a whole install, never at a half-removed one.
    auto const written = change_settings(
        app, [&target](Settings& settings) { settings.install_dir = display_text(target); });
    if (!written) {
        // The settings still name the old folder: what was copied stays there too.
        remove_if_empty_folder(old_folder);
        return std::unexpected(written.error().message);
    }
    write_install_dir_txt(app, target);
    if (moves_data) {
        remove_install_entries(old_folder);
    }
    return display_text(target);
}

std::expected<void, std::error_code> copy_dir_recursive(fs::path const& source,
                                                        fs::path const& destination) {
    std::error_code error;
    fs::create_directories(destination, error);
    if (error) {
        return std::unexpected(error);
    }
    fs::directory_iterator listing(source, error);
    if (error) {
        return std::unexpected(error);
    }
    for (fs::directory_iterator const end; listing != end; listing.increment(error)) {
        if (error) {
            return std::unexpected(error);
        }
        fs::directory_entry const& item = *listing;
        fs::path const copy = destination / item.path().filename();
        bool const is_folder = item.symlink_status(error).type() == fs::file_type::directory;
        if (error) {
            return std::unexpected(error);
        }
        if (is_folder) {
            if (auto const copied = copy_dir_recursive(item.path(), copy); !copied) {
                return copied;
            }
            continue;
        }
        if (auto const copied = copy_one_file(item.path(), copy); !copied) {
            return copied;
        }
    }
    if (error) {
        return std::unexpected(error);
    }
    return sync_folder(destination);
}

std::string rollback_moved_data(fs::path const& target, fs::path const& failed_destination,
                                std::error_code error, MoveProgress const& progress) {
    // Renamed folders go back first, so that the old folder holds the whole install again. One
    // that cannot go back stays in the target: deleting it would delete the only copy.
    for (auto const& [source, destination] : progress.renamed) {
        std::error_code ignored;
        fs::rename(destination, source, ignored);
    }
    for (fs::path const& copy : progress.copied) {
        // Only ever below the target: a removal elsewhere could hit the player's own files.
        if (folder_within(copy, target) && !same_folder(copy, target)) {
            std::error_code ignored;
            fs::remove_all(copy, ignored);
        }
    }
    return path_error_text(failed_destination, disk_error_text(error));
}

bool is_installed(fs::path const& folder) {
    std::error_code error;
    if (fs::is_regular_file(folder / "state" / "current.bin", error)) {
        return true;
    }
    return fs::is_directory(folder / "packs", error);
}

void close_store(Launcher const& launcher) {
    // Let go outside the lock: the packs close here only when nobody else shares the store.
    launcher.state->replace_store(nullptr);
}

std::expected<void, std::string> uninstall_data(Launcher const& launcher, RemoveSettings all) {
    shell::App& app = launcher.shell();
    if (app.get_window(game_window_label)) {
        return std::unexpected(std::string(busy_error));
    }
    AppState& state = *launcher.state;
    auto claim = BusyClaim::claim(state);
    if (!claim) {
        return std::unexpected(std::string(busy_error));
    }
    // Held until the program ends: another launcher must not patch the folder being removed.
    fs::path const install_dir = resolve_install_dir(app);
    static std::optional<InstallLock> removal_lock;
    if (auto lock = InstallLock::take(install_dir, CreateFolder::No)) {
        removal_lock.emplace(std::move(*lock));
    } else {
        return std::unexpected(std::string(busy_error));
    }
    // Never given back: the program ends.
    claim->keep();
    state.hd->checking.exchange(true);
    close_store(launcher);
    {
        // The background download writes its state files under this lock and not at all once
        // `checking` is set: after this, nothing writes state/ again.
        std::lock_guard const state_files(state_files_lock());
        remove_install_entries(install_dir);
    }
    if (all == RemoveSettings::Yes) {
        shell::UserFolders const& folders = app.folders();
        for (fs::path const& folder :
             {folders.config, folders.cache, folders.local_data, folders.data}) {
            if (!folder.empty()) {
                std::error_code ignored;
                fs::remove_all(folder, ignored);
            }
        }
    }
    log_line("uninstall: removed the game files in " + display_text(install_dir));
    // The request goes through the event loop; when the loop can no longer take it, nothing else
    // would end the program, so it ends here, with the same code.
    if (!app.run_on_main_thread([&app] { app.exit(0); })) {
        std::_Exit(0);
    }
    return {};
}

} // namespace zarvo
