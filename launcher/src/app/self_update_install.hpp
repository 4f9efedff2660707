#pragma once

// Installing a checked release package over the installed launcher. The install is a folder tree
// under a prefix: the program in bin/, its other files under lib/<program>/, the desktop entry,
// icons and metadata under share/. The prefix is the folder above the one that holds the program
// file. Entries of the package replace the files of the same path; files the package does not
// name are left alone.
//
// A kill at any instant leaves a launcher that starts, of the old or the new version: every new
// file is first written beside its target ("<name>.zo-new"), flushed to disk and given its mode;
// only when all are written do they replace their targets by rename, the program file last, and
// the folders are flushed. A failure before that point removes what was written and leaves the
// install as it was.
//
// Blocking file-system work; safe from any thread, one installation at a time per prefix.

#include "app/self_update_package.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo {

// The file that a system package (the .deb) installs beside the program and the self-update
// package never holds: its presence means that the package manager owns the install.
inline constexpr std::string_view system_package_marker =
    "lib/zarvo-launcher/installed-by-package-manager";

// The suffix of a new file while it waits to replace its target.
inline constexpr std::string_view staged_suffix = ".zo-new";

struct InstallTarget {
    std::filesystem::path prefix;        // the folder above the program's folder
    std::filesystem::path program_file;  // the file that starts the launcher
    std::filesystem::path program_entry; // the package path that replaces it: "bin/<name>"
    // An AppImage is one file: only the package's program file replaces it, nothing else of the
    // package is written.
    bool program_only = false;
};

// Where an update of the program running from `running_program` goes. `appimage` is the file that
// APPIMAGE names when the program runs from an AppImage: that file is the one replaced.
InstallTarget install_target_for(std::filesystem::path const& running_program,
                                 std::optional<std::filesystem::path> const& appimage);

// Whether an update can be installed at all, asked before anything is downloaded: refused for a
// system package (the package manager updates it), for a program that is not in the bin folder
// of an installed tree (a build folder), and for a program folder that is not writable (a
// system-wide install owned by another user, a read-only mount). The texts say which.
std::expected<void, std::string> check_installable(InstallTarget const& target);

// Writes `entries` into the install as described above. Errors name the path and the reason;
// none leaves a changed file behind unless the rename of the files themselves fails midway,
// which still leaves the old program file in place until the very last step.
std::expected<void, std::string> install_package(InstallTarget const& target,
                                                 std::vector<PackageEntry> const& entries);

} // namespace zarvo
