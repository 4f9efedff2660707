#pragma once

// The scripts the game window runs in its page's main frame before the page's own, at every
// load. Their text lives in scripts/*.js and is built into the program; the site's host name is
// filled in here. Safe from any thread.

#include <string>

namespace zarvo::game {

// Always: navigator.standalone true, the "zoConfig" accessor (asset base emptied, the site's
// secure gateway under the "zarvo:" scheme), window.zoApp = {desktop: 1}.
std::string const& game_config_script();
// With ZO_MUTE: every audio context and media element of the page is silent.
std::string const& mute_script();
// In test mode: WebSockets only to loopback hosts, no fetch of the site's gateway or API.
std::string const& test_guard_script();

} // namespace zarvo::game
