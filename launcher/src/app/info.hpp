#pragma once

// The commands `info`, `set_lang`, `hd_pause` and `test_log`, and the record `Info` that `info`
// answers. `info` and `set_lang` read the environment and the files afresh on each call; none of
// them fails. Run on the main thread by the dispatcher, but safe from any thread.

#include "app/launcher.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo {

struct Info {
    std::string install_dir; // display text
    std::string build;       // "" without a verified saved manifest
    std::uint64_t seq = 0;   // 0 without one
    std::string launcher;    // the program's version
    std::optional<std::string> lang;
    std::string os; // "linux"
    bool autoplay = false;
    std::uint64_t free = 0; // bytes free to the user on the install folder's volume; 0 unknown

    bool operator==(Info const&) const = default;
};

// The Info of `install_dir`, with `lang` as read from the settings.
Info info_for(std::filesystem::path const& install_dir, std::optional<std::string> lang);
Info info(Launcher const& launcher);

// One JSON object, keys in the order install_dir, build, seq, launcher, lang, os, autoplay, free.
std::string serialize_info(Info const& info);

// Stores `lang` unchanged in settings.json; a failed write is ignored.
void set_lang(Launcher const& launcher, std::string lang);

// HdState.paused := paused.
void hd_pause(Launcher const& launcher, bool paused);

// In test mode, "ui: <message>" on the standard error stream; otherwise nothing.
void test_log(std::string_view message);

} // namespace zarvo
