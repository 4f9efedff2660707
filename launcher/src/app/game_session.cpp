/*
 * Opens the game window with the launcher's shared state and, once that window is destroyed,
 * either restarts into an installed launcher update or brings the launcher window back and starts
 * a check.
 */
#include "app/game_session.hpp"

#include "app/check.hpp"
#include "app/test_harness.hpp"
#include "base/env.hpp"
#include "base/log.hpp"
#include "game/game_window.hpp"

namespace zarvo {

std::expected<void, std::string> play(Launcher const& launcher) {
    // The event handler captures its own copy of `launcher`, because events can arrive after
    // `play` has returned, when the caller's reference may be gone.
    game::GameWindowRequest request{
        launcher.shell(),
        launcher.state->game_context,
        launcher.state->store_copy(),
        launcher.state->hd,
        launcher.state->http,
        [launcher](shell::WindowEvent const& event) { on_game_window_event(launcher, event); },
        [](shell::Window& window) { show_window_deferred(window); },
    };
    return game::open_game_window(std::move(request));
}

void on_game_window_event(Launcher const& launcher, shell::WindowEvent const& event) {
    if (event.kind != shell::WindowEventKind::Destroyed) {
        return;
    }
    // Requests still running keep their own reference; the context goes with the last of them.
    (void)launcher.state->replace_game_context(nullptr);

    // Tested first, so that a pending restart neither shows the launcher window nor starts a
    // check.
    if (update_installed.load()) {
        log_line("launcher update: restarting after the game window closed");
        launcher.shell().restart();
        return;
    }
    if (auto main = launcher.shell().get_window(shell::launcher_window_label)) {
        (void)main->show();
        if (test_mode()) {
            park_window_for_tests(*main);
        }
    }
    launcher.shell().emit("recheck", "null");
    (void)check(launcher, Repair::No);
}

} // namespace zarvo
