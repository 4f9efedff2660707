#pragma once

// Moving the game files to another folder (command set_install_dir) and deleting them (command
// uninstall_data, which then ends the program). Only "packs" and "state" belong to an install: a
// move carries exactly these two, a removal removes exactly these two and then the install folder
// itself when nothing else is left in it. Other files in those folders are never touched.
//
// Threads: `set_install_dir_blocking` runs on the run time's pool for blocking work,
// `uninstall_data` on the shell's main thread. Both claim AppState::busy (so they exclude each
// other and every check) and both refuse with "busy" while the game window exists, so no game
// page reads the packs meanwhile. `close_store` holds AppState::store_mutex only to empty it.
//
// Errors reach the page unchanged: "busy"; "disk: the new folder must not be inside the old one";
// "disk: the new folder reaches the old one through a link";
// "<path>: <disk error text>" when the target cannot be created or written or a folder can be
// neither renamed nor copied; the plain write error when settings.json cannot be written after
// the data moved.

#include "app/launcher.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace zarvo {

// The label of the game window, whose existence refuses a move or a removal.
inline constexpr std::string_view game_window_label = "game";
// The text of a refused move or removal.
inline constexpr std::string_view busy_error = "busy";
inline constexpr std::string_view inside_old_folder_error =
    "disk: the new folder must not be inside the old one";
// A target that is the old folder, or whose "packs" or "state" is one of the old ones, reached
// through a link.
inline constexpr std::string_view reaches_old_folder_error =
    "disk: the new folder reaches the old one through a link";

// Claims the busy flag around `move_install`; "busy" while the game window exists or a check, a
// move or a removal runs. The new install folder as display text on success.
std::expected<std::string, std::string> set_install_dir_blocking(Launcher const& launcher,
                                                                 std::string const& chosen);

// Picks the target for the chosen folder (itself when its name holds "zarvo" in any case, when it
// holds an install, when it is missing, unreadable or empty; else its subfolder "Zarvo Online"),
// creates and write-tests it, moves "packs" and "state" when only the old folder holds an
// install, then records the target in settings.json and install_dir.txt and only then removes the
// old "packs" and "state". Choosing the current folder writes nothing. A folder whose rename fails
// is copied and flushed to the disk (files and folders); when the copy fails, everything
// this move brought over is taken back (see `rollback_moved_data`) and the settings stay as they
// were, so the install is never split between two folders.
std::expected<std::string, std::string> move_install(Launcher const& launcher,
                                                     std::string const& chosen);

// The target that `move_install` uses for the chosen folder.
std::filesystem::path choose_target(std::filesystem::path const& chosen);

// Equal components: repeated separators, "." components and a trailing separator are ignored.
bool same_folder(std::filesystem::path const& first, std::filesystem::path const& second);
// True when `outer`'s components lead `inner`'s (equal folders included).
bool folder_within(std::filesystem::path const& inner, std::filesystem::path const& outer);

// Copies the folder tree: an item is a folder by the listing's own type (a link to a folder is not
// followed as one), every other item is copied as a file, the file a link names, with its content,
// permissions and last-write time (the pack checks compare that time), overwriting, and flushed
// to the disk with every folder it made. A destination file that is the source file itself
// fails the copy (file_exists) untouched. The first error ends the copy and is returned; what was
// copied until then stays.
std::expected<void, std::error_code> copy_dir_recursive(std::filesystem::path const& source,
                                                        std::filesystem::path const& destination);

// What a move has done so far: the folders it brought over by a rename (old path, new path), and
// the destinations that it created by a copy.
struct MoveProgress {
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> renamed;
    std::vector<std::filesystem::path> copied;
};

// Undoes a move whose copy to `failed_destination` failed: renames every folder already moved by
// a rename back to where it came from, then removes the copies in `target` (errors ignored). A
// renamed folder that cannot go back stays in the target rather than being deleted. Returns
// "<failed destination>: <disk error text>".
std::string rollback_moved_data(std::filesystem::path const& target,
                                std::filesystem::path const& failed_destination,
                                std::error_code error, MoveProgress const& progress);

// True when `folder`/state/current.bin is a regular file or `folder`/packs is a folder (links
// followed; unreadable counts as absent).
bool is_installed(std::filesystem::path const& folder);

// Drops the launcher's open store; its packs close when the last holder lets go.
void close_store(Launcher const& launcher);

// Main thread. "busy" while the game window exists or a check, move or removal runs; otherwise
// keeps the busy flag for good, idles the background download, removes "packs" and "state" (and
// with `all` the per-user configuration, cache and data folders), logs
// "uninstall: removed the game files in <folder>" and asks the shell to end the program with 0.
enum class RemoveSettings { No, Yes };
std::expected<void, std::string> uninstall_data(Launcher const& launcher, RemoveSettings all);

} // namespace zarvo
