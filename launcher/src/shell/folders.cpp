/*
 * Works out the user's folders from the environment and answers questions about the file system
 * and the running program. The functions keep no state and look everything up on each call, so
 * results can change between calls. Failures come back as values, either an error text starting
 * with "shell:" or an empty optional.
 */
#include "shell/folders.hpp"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>

namespace zarvo::shell {

namespace {

// An empty variable counts as unset, and so does a relative path: HOME=me gives nothing.
std::optional<std::filesystem::path> absolute_env(char const* name) {
    char const* value = std::getenv(name);
    if (value == nullptr || value[0] == '\0') {
        return std::nullopt;
    }
    std::filesystem::path path(value);
    if (!path.is_absolute()) {
        return std::nullopt; // relative XDG values are invalid and must be ignored
    }
    return path;
}

} // namespace

// The identifier becomes a single path component, so a slash, "." or ".." is refused; with "..",
// config / app_id would name the parent of the config folder.
std::expected<UserFolders, std::string> user_folders(std::string_view app_id) {
    if (app_id.empty() || app_id.find('/') != std::string_view::npos || app_id == "." ||
        app_id == "..") {
        return std::unexpected("shell: bad application identifier");
    }
    auto const home = absolute_env("HOME");
    // The XDG folder itself, else its place under the home folder, else none.
    auto base = [&](char const* variable, char const* fallback) -> std::filesystem::path {
        if (auto path = absolute_env(variable)) {
            return *path;
        }
        if (home) {
            return *home / fallback;
        }
        return {};
    };
    std::error_code error;
    std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
    if (error) {
        temporary = "/tmp";
    }
    // With HOME and the XDG variables unset and /tmp as the temporary folder, app "a" gets
    // /tmp/a/data and /tmp/a/cache, while config and data_home stay empty. The last component
    // keeps the two apart.
    auto named = [&](std::filesystem::path const& folder, char const* instead) {
        return folder.empty() ? temporary / app_id / instead : folder / app_id;
    };
    UserFolders folders;
    if (auto const config = base("XDG_CONFIG_HOME", ".config"); !config.empty()) {
        folders.config = config / app_id;
    }
    folders.data_home = base("XDG_DATA_HOME", ".local/share");
    folders.data = named(folders.data_home, "data");
    folders.local_data = folders.data;
    folders.cache = named(base("XDG_CACHE_HOME", ".cache"), "cache");
    return folders;
}

std::expected<std::uint64_t, std::string> free_space(std::filesystem::path const& path) {
    std::error_code error;
    std::filesystem::path probe = std::filesystem::absolute(path.empty() ? "." : path, error);
    if (error) {
        return std::unexpected("shell: free space of " + path.string() + ": " + error.message());
    }
    // Walk up to the nearest folder that exists: a new install folder is asked before it exists.
    while (!std::filesystem::exists(probe, error)) {
        auto parent = probe.parent_path();
        if (parent.empty() || parent == probe) {
            return std::unexpected("shell: free space of " + path.string() +
                                   ": no existing parent folder");
        }
        probe = parent;
    }
    struct statvfs facts {};
    if (::statvfs(probe.c_str(), &facts) != 0) {
        return std::unexpected("shell: free space of " + path.string() + ": " +
                               std::strerror(errno));
    }
    // Both factors are widened before multiplying, so large products fit: 2,000,000 blocks of 4096
    // bytes give 8,192,000,000. f_bavail counts the blocks open to unprivileged users, which can
    // be fewer than all free ones.
    return static_cast<std::uint64_t>(facts.f_bavail) * static_cast<std::uint64_t>(facts.f_frsize);
}

// Climbs until it meets a directory: for /home/u/new/game with only /home/u present it returns
// /home/u, and for a file it returns the file's folder. An empty path gives none, not the current
// folder.
std::optional<std::filesystem::path> dialog_start_folder(std::filesystem::path const& wanted) {
    std::error_code error;
    std::filesystem::path folder = std::filesystem::absolute(wanted, error);
    if (error || wanted.empty()) {
        return std::nullopt;
    }
    for (;;) {
        if (std::filesystem::is_directory(folder, error)) {
            return folder;
        }
        std::filesystem::path parent = folder.parent_path();
        if (parent.empty() || parent == folder) {
            return std::nullopt;
        }
        folder = std::move(parent);
    }
}

// The link leads to the running program's own file, whatever name or working folder it was started
// with.
std::expected<std::filesystem::path, std::string> current_executable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return std::unexpected("shell: cannot name the program file: " + error.message());
    }
    return path;
}

std::optional<std::filesystem::path> appimage_file() {
    char const* value = std::getenv("APPIMAGE");
    if (value == nullptr) {
        return std::nullopt;
    }
    std::filesystem::path path(value);
    std::error_code error;
    // is_regular_file follows links, so the separate symlink test is what refuses a link to a
    // file.
    if (!path.is_absolute() || !std::filesystem::is_regular_file(path, error) ||
        std::filesystem::is_symlink(path, error)) {
        return std::nullopt;
    }
    return path;
}

} // namespace zarvo::shell
