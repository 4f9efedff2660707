#include "game/page_scripts.hpp"

#include "game/network_fetch.hpp"
#include "game/page_scripts_embedded.hpp"

#include <nlohmann/json.hpp>

namespace zarvo::game {
namespace {

// The script with its host placeholder (a string literal in the .js file) replaced by the site's
// host name as a JavaScript string literal.
std::string with_site_host(std::string_view script) {
    constexpr std::string_view placeholder = "\"__ZARVO_SITE_HOST__\"";
    std::string const host = nlohmann::json(std::string(site_host())).dump();
    std::string text(script);
    for (auto found = text.find(placeholder); found != std::string::npos;
         found = text.find(placeholder, found + host.size())) {
        text.replace(found, placeholder.size(), host);
    }
    return text;
}

} // namespace

std::string const& game_config_script() {
    static std::string const script = with_site_host(embedded::game_config_js);
    return script;
}

std::string const& mute_script() {
    static std::string const script(embedded::mute_js);
    return script;
}

std::string const& test_guard_script() {
    static std::string const script = with_site_host(embedded::test_guard_js);
    return script;
}

} // namespace zarvo::game
