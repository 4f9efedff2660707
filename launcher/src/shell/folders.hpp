#pragma once

// The per-user application folders named by the application identifier, and free space.
// Pure functions of the environment and the file system: safe from any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo::shell {

// Without a home folder (HOME unset or not absolute) and without the XDG variable of a folder,
// `config` and `data_home` stay empty (the callers then use the temporary folder, as for
// settings.json), and `data`, `local_data` and `cache` lie in <temporary folder>/<id>/, so that the
// web view never writes relative to the working folder.
struct UserFolders {
    std::filesystem::path config;     // $XDG_CONFIG_HOME/<id>, else ~/.config/<id>
    std::filesystem::path data;       // $XDG_DATA_HOME/<id>, else ~/.local/share/<id>
    std::filesystem::path local_data; // the same folder as `data` on Linux
    std::filesystem::path cache;      // $XDG_CACHE_HOME/<id>, else ~/.cache/<id>
    // The user's data folder itself, not named by the identifier: $XDG_DATA_HOME, else
    // ~/.local/share. The default install folder lies in it.
    std::filesystem::path data_home;
};

// An XDG variable counts only when it holds an absolute path. Nothing is created.
// Error "shell: bad application identifier" for an empty id or one holding "/" or "..".
std::expected<UserFolders, std::string> user_folders(std::string_view app_id);

// Bytes free to an unprivileged user on the volume holding `path`, asked of the nearest existing
// parent when `path` does not exist yet. Error "shell: free space of <path>: <reason>".
std::expected<std::uint64_t, std::string> free_space(std::filesystem::path const& path);

// Where a folder dialog opens for `wanted`: the nearest folder of it and its parents that exists
// (an install folder is named before it is made); none when not even "/" is one. Relative paths
// count from the working folder.
std::optional<std::filesystem::path> dialog_start_folder(std::filesystem::path const& wanted);

// The running program file (/proc/self/exe) and the folder it lies in.
std::expected<std::filesystem::path, std::string> current_executable();

// The AppImage that the program runs from: the file that APPIMAGE names, when it is set to the
// absolute path of a regular file. A restart starts that file and an update replaces it.
std::optional<std::filesystem::path> appimage_file();

} // namespace zarvo::shell
