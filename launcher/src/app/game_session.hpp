#pragma once

// The program's side of the game window: the `play` command opens it through the game area
// (game/game_window.hpp) with the application's store, HdState and HTTP client, and hands it
// `on_game_window_event`, so that the window's close comes back here without the game area
// knowing the application.

#include "app/launcher.hpp"
#include "shell/shell.hpp"

#include <expected>
#include <string>

namespace zarvo {

// The body of `play` (a task of the run time, never the main thread): "not ready" while no store
// is open; focuses an open game window; else opens one and hides "main".
std::expected<void, std::string> play(Launcher const& launcher);

// Main thread, for every event of the game window; only its destruction acts: the game context
// is cleared; when an installed launcher update waits the program restarts ("launcher update:
// restarting after the game window closed"); otherwise "main" is shown (parked in test mode),
// "recheck" is emitted and a check with repair off starts (none when one already runs).
void on_game_window_event(Launcher const& launcher, shell::WindowEvent const& event);

} // namespace zarvo
