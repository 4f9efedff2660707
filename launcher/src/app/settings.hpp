#pragma once

// The player's settings (settings.json in the per-user configuration folder of the application
// identifier) and the install folder: where it is, how it is chosen when nothing is set, and the
// companion file install_dir.txt that records it for readers outside the program.
//
// Reading never fails: a missing, unreadable or malformed settings file reads as every setting
// absent. Every function is safe from any thread; the app-handle forms read the environment and
// the settings file afresh on every call.

#include "store/io_error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo {

namespace shell {
class App;
}

struct Settings {
    std::optional<std::string> install_dir;
    std::optional<std::string> lang;
    std::optional<double> hd_rate_mb;

    bool operator==(Settings const&) const = default;
};

// The name of the folder under the local data folder that holds the install folder when nothing
// else is set or usable; also the product name.
inline constexpr std::string_view product_name = "Zarvo Online";

// `bytes` read as the settings file: an object with the keys "install_dir", "lang" and
// "hd_rate_mb" (others skipped; a key given twice is an error) or an array of exactly those three
// values; null leaves a field absent. Any error gives every field absent.
Settings parse_settings(std::string_view bytes);

// The settings file at `path`, read with `parse_settings`; a file that cannot be read gives every
// field absent.
Settings load_settings_file(std::filesystem::path const& path);

// The bytes of settings.json: five lines, absent fields as null, no line break at the end.
std::string save_settings(Settings const& settings);

// settings.json in `config_dir`, or in the system's temporary folder when there is none.
std::filesystem::path settings_path_in(std::optional<std::filesystem::path> const& config_dir);

// The one way to change the settings file at `path`: reads it, applies `change` and writes it
// back atomically through a temporary file of its own, all under one lock of the program and a
// lock on "settings.lock" beside the file (for a second program), so that two changes at once
// (a language click while a folder move ends) both survive. Any thread; blocks while another
// change runs. The write's I/O error on failure.
std::expected<void, IoError> change_settings_file(std::filesystem::path const& path,
                                                  std::function<void(Settings&)> const& change);

// Where the install folder is looked for, in order of preference (see `resolve_install_dir`).
struct InstallDirSources {
    std::filesystem::path settings_path;
    // The user's data folder ($XDG_DATA_HOME, else ~/.local/share); none without a home folder.
    std::optional<std::filesystem::path> data_home;
};

// First match: ZO_INSTALL_DIR; the settings' install_dir; the user's data folder (else the
// temporary folder) joined with "Zarvo Online". Never the program's own folder: on Linux that
// is a build tree, ~/.local/bin or /usr/bin, no place for game files. Creates nothing; never
// fails.
std::filesystem::path resolve_install_dir_from(InstallDirSources const& sources);

// The bytes of install_dir.txt: FF FE, then the folder's display text in UTF-16 little-endian.
std::string install_dir_txt_bytes(std::filesystem::path const& install_dir);

// A path as display text: its bytes as UTF-8, ill-formed parts replaced by U+FFFD.
std::string display_text(std::filesystem::path const& path);

// The forms that the program uses, on the application handle's folders.
std::filesystem::path settings_path(shell::App const& app);
Settings load_settings(shell::App const& app);
std::expected<void, IoError> change_settings(shell::App const& app,
                                             std::function<void(Settings&)> const& change);
std::filesystem::path resolve_install_dir(shell::App const& app);
// One write of install_dir.txt, made on a thread that holds the application handle and written
// on any thread: `target` and `bytes` are fixed when it is made, and a record made later wins
// even when it reaches the disk first.
struct InstallDirRecord {
    std::filesystem::path target;
    std::string bytes;
    std::uint64_t order = 0;
};
InstallDirRecord install_dir_record(shell::App const& app,
                                    std::filesystem::path const& install_dir);
// Writes the record atomically unless the file already holds its bytes or a later record was
// written; a failure is ignored. Safe from any thread; it may flush a file, so the main thread
// hands it to another.
void write_install_dir_record(InstallDirRecord const& record);
// Both at once, on the calling thread.
void write_install_dir_txt(shell::App const& app, std::filesystem::path const& install_dir);

} // namespace zarvo
