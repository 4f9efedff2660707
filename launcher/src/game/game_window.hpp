#pragma once

// The game window: `open_game_window` publishes the GameContext and opens the window "game" on
// the game site's page "/oyna" with its page scripts, then hides the launcher window. Its close
// is app's business: the caller hands the window's event handler in, so this folder never
// depends on app/. A second open while the window exists only focuses it.
//
// Environment (read at each call): ZO_TEST (test mode: test query with the loopback gateway rule,
// off-screen hidden unfocused window, test_guard_script, the log line "play: opening the game
// window", ZO_TEST_JS), ZO_TEST_QUERY, ZO_GAME_SIZE ("<width>x<height>"), ZO_MUTE.
//
// Threads: any thread but the shell's main thread (the window is built through the shell, which
// waits for its main thread); the `play` task runs it on the task run time.

#include "game/game_context.hpp"
#include "shell/shell.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo::game {

inline constexpr std::string_view game_window_label = "game";
inline constexpr shell::Size default_game_size{1280, 720};
inline constexpr shell::Size minimum_game_size{960, 540};

struct GameWindowRequest {
    shell::App& shell;
    GameContextSlot& slot;
    std::shared_ptr<Store> store; // cloned from the application state; none: "not ready"
    std::shared_ptr<HdState> hd;
    std::shared_ptr<net::HttpClient> http;
    shell::WindowEventHandler on_event;                // the window's events, on the main thread
    std::function<void(shell::Window&)> show_deferred; // test mode: queued on the main thread
};

// Nothing, or the error: "not ready" without a store, the shell's text when the window cannot be
// built (logged as "play: <text>"; the published context stays).
std::expected<void, std::string> open_game_window(GameWindowRequest request);

// The text after "/oyna": empty outside test mode; in test mode ZO_TEST_QUERY's value, with
// "gw=ws://127.0.0.1:9/" added unless one of its parts already names a loopback gateway.
std::string game_query(bool testing, std::optional<std::string> const& test_query);

// The inner size that ZO_GAME_SIZE's value names ("1600x900"), else 1280 x 720.
shell::Size game_window_size(std::optional<std::string> const& value);

// The window's address: the site's origin, "/oyna" and the query.
std::string game_address(std::string_view query);

} // namespace zarvo::game
