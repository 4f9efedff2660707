#pragma once

// Start-up: the program's entry `run`, the setup step that runs once the event loop is up, the
// launcher window "main", and the hand-over of a second start.
//
// `run` (main thread) builds the HTTP client, reads the background rate limit, makes the
// HdState, builds the application context on an 8 MiB thread, applies the test override of the
// update endpoint, registers the application state, the "zarvo" scheme, the command dispatcher,
// the second-start handler and the setup step with the shell, and runs the event loop.
// Exit codes: the shell's, 101 when the configuration cannot be built, 1 when the HTTP client
// or the shell cannot start.

#include "app/launcher.hpp"
#include "shell/shell.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace zarvo {

inline constexpr std::string_view launcher_window_title = "Zarvo Online";

enum class WindowPlacement {
    Centred, // on the screen, taking the focus
    Parked,  // test mode: off screen at (-20000, -20000), hidden, leaving the focus alone
};

// The launcher window: "main", page index.html, 900 by 560, not resizable.
shell::WindowBuilder launcher_window_builder(WindowPlacement placement);

// The game site whose https origin the game window gets from the scheme handler. In test mode
// also the loopback stand-ins of a test: ZO_TEST_GATEWAY (the gateway relay's "wss://" base),
// ZO_TEST_GATEWAY_CA (the PEM file it trusts there) and ZO_TEST_TLS_PIN ("<host>=<PEM file>", a
// certificate that the game window accepts for that host).
shell::GameSite game_site_settings();

// The program's start; returns the process's exit code.
int run(int argc, char** argv);

// Main thread, once, when the event loop runs: the settings' rate limit (unless ZO_HD_RATE is
// set), the launcher window (its creation error fails start-up), in test mode its parking and the
// start line "launcher <version> start (pid <pid>)", the install folder and install_dir.txt, the
// self-update, and the test hooks.
std::expected<void, std::string> setup_app(Launcher& launcher, shell::App& app);

// Main thread: a second start of the program. In test mode only the line "single instance: a
// second start was handed to this one"; otherwise the game window (else "main") is unminimised,
// shown and focused.
void on_second_instance(shell::App& app, shell::SecondStart const& start);

} // namespace zarvo
