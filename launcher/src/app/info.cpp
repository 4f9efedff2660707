/*
 * Collects facts about the install folder, the program and the environment into one record and
 * turns it into JSON, next to three small commands. `info` resolves the folder and the language,
 * and `info_for` fills in the rest.
 */
#include "app/info.hpp"

#include "app/settings.hpp"
#include "base/env.hpp"
#include "base/log.hpp"
#include "config/app_config.hpp"
#include "shell/shell.hpp"
#include "store/saved_manifest.hpp"
#include "store/state_files.hpp"

#include <nlohmann/json.hpp>

namespace zarvo {

Info info_for(std::filesystem::path const& install_dir, std::optional<std::string> lang) {
    Info result;
    result.install_dir = display_text(install_dir);
    if (auto const saved = read_current_bin(install_dir)) {
        result.build = saved->top.build;
        result.seq = saved->top.seq;
    }
    result.launcher = std::string(app_version());
    result.lang = std::move(lang);
    result.os = std::string(updater_target);
    auto const autoplay = env_text("ZO_AUTOPLAY");
    // A variable that is set but empty counts as off; any other text counts as on, so "0" turns
    // autoplay on too.
    result.autoplay = autoplay && !autoplay->empty();
    // A failed query and a full volume both read as 0.
    result.free = shell::free_space(install_dir).value_or(0);
    return result;
}

Info info(Launcher const& launcher) {
    return info_for(resolve_install_dir(launcher.shell()), load_settings(launcher.shell()).lang);
}

std::string serialize_info(Info const& info) {
    // This type keeps insertion order, so the order of the assignments is the order of the output.
    nlohmann::ordered_json json;
    json["install_dir"] = info.install_dir;
    json["build"] = info.build;
    json["seq"] = info.seq;
    json["launcher"] = info.launcher;
    json["lang"] = info.lang ? nlohmann::ordered_json(*info.lang) : nlohmann::ordered_json();
    json["os"] = info.os;
    json["autoplay"] = info.autoplay;
    json["free"] = info.free;
    // Invalid UTF-8 in a string comes out as U+FFFD; the default handler would throw instead.
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void set_lang(Launcher const& launcher, std::string lang) {
    // The page goes on with the chosen language even when it cannot be kept.
    (void)change_settings(launcher.shell(),
                          [&lang](Settings& settings) { settings.lang = std::move(lang); });
}

void hd_pause(Launcher const& launcher, bool paused) {
    launcher.state->hd->paused.exchange(paused);
}

void test_log(std::string_view message) {
    if (test_mode()) {
        log_line("ui: " + std::string(message));
    }
}

} // namespace zarvo
