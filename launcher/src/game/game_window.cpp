/*
 * Turns a request to play into one open game window. A window already open is only focused;
 * otherwise the request's store, state and client go into the context slot, the builder gathers
 * address, size, scripts and test settings, and the launcher window is hidden once creation
 * succeeds. Test mode changes the address, the placement, the focus and the way the window gets
 * shown.
 */
#include "game/game_window.hpp"

#include "base/env.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "game/network_fetch.hpp"
#include "game/page_scripts.hpp"
#include "game/scheme_handler.hpp"

#include <charconv>
#include <fstream>
#include <iterator>
#include <system_error>

namespace zarvo::game {
namespace {

constexpr shell::Position parked_position{-20000, -20000};
constexpr std::string_view loopback_gateway = "gw=ws://127.0.0.1:9/";

std::optional<double> read_decimal(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    double value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must read as a number: "+1280" and "12.5" do, "1280px" does not.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

bool names_loopback_gateway(std::string_view query) {
    while (query.starts_with('?')) {
        query.remove_prefix(1);
    }
    for (;;) {
        auto const amp = query.find('&');
        std::string_view const part = query.substr(0, amp);
        if (part.size() >= 3 && part.starts_with("gw=")) {
            // Compared after decoding, so gw=ws%3A%2F%2Flocalhost%3A9 counts too; the colon in
            // each prefix ends the host name and rules out localhost.example.
            std::string const gateway = percent_decode(part.substr(3));
            for (std::string_view const prefix :
                 {"ws://127.0.0.1:", "ws://localhost:", "ws://[::1]:"}) {
                if (gateway.starts_with(prefix)) {
                    return true;
                }
            }
        }
        if (amp == std::string_view::npos) {
            return false;
        }
        query.remove_prefix(amp + 1);
    }
}

// The text of the ZO_TEST_JS file, when it reads as UTF-8.
std::optional<std::string> test_script_text() {
    auto const path = env_text("ZO_TEST_JS");
    if (!path) {
        return std::nullopt;
    }
    std::ifstream file(*path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // A file that is not UTF-8 counts as absent, and the window is built without its script.
    if (file.bad() || !is_valid_utf8(text)) {
        return std::nullopt;
    }
    return text;
}

shell::WindowBuilder game_window_builder(bool testing, shell::WindowEventHandler on_event) {
    shell::WindowBuilder builder;
    builder.label = std::string(game_window_label);
    builder.content =
        shell::ExternalUrl{game_address(game_query(testing, env_text("ZO_TEST_QUERY")))};
    builder.title = "Zarvo Online";
    builder.inner_size = game_window_size(env_text("ZO_GAME_SIZE"));
    builder.min_inner_size = minimum_game_size;
    builder.profile = shell::WebProfile::Game;
    builder.init_scripts.push_back(game_config_script());
    if (testing) {
        builder.position = parked_position;
    }
    // ZO_MUTE works outside test mode as well, like ZO_GAME_SIZE above.
    if (env_switch("ZO_MUTE")) {
        builder.init_scripts.push_back(mute_script());
    }
    if (testing) {
        builder.init_scripts.push_back(test_guard_script());
        builder.window_focus = shell::Focus::Leave;
        builder.webview_focus = shell::Focus::Leave;
        log_line("play: opening the game window");
        // Created hidden; open_game_window leaves the showing to show_deferred, and without that
        // callback nothing here shows the window.
        builder.visibility = shell::Visibility::Hidden;
        if (auto script = test_script_text()) {
            builder.init_scripts.push_back(std::move(*script));
        }
    }
    builder.on_event = std::move(on_event);
    return builder;
}

} // namespace

std::string game_query(bool testing, std::optional<std::string> const& test_query) {
    // ZO_TEST_QUERY is read in every mode but has no effect outside testing.
    if (!testing) {
        return {};
    }
    std::string query = test_query.value_or("");
    if (names_loopback_gateway(query)) {
        return query;
    }
    return query + (query.empty() ? "?" : "&") + std::string(loopback_gateway);
}

shell::Size game_window_size(std::optional<std::string> const& value) {
    if (!value) {
        return default_game_size;
    }
    auto const cross = value->find('x');
    if (cross == std::string::npos) {
        return default_game_size;
    }
    // "1280x720" splits at index 4 into 1280 and 720; "1280x720x2" leaves "720x2", which does not
    // read, so the default size applies.
    auto const width = read_decimal(std::string_view(*value).substr(0, cross));
    auto const height = read_decimal(std::string_view(*value).substr(cross + 1));
    if (!width || !height) {
        return default_game_size;
    }
    return shell::Size{*width, *height};
}

std::string game_address(std::string_view query) {
    return site_origin() + "/oyna" + std::string(query);
}

std::expected<void, std::string> open_game_window(GameWindowRequest request) {
    // Checked ahead of the open window: without a store even that one is not focused.
    if (!request.store) {
        return std::unexpected(std::string("not ready"));
    }
    // Returning here leaves the slot alone, so an open window keeps the store it began with.
    if (auto open = request.shell.get_window(game_window_label)) {
        (void)open->set_focus();
        return {};
    }
    // The slot is filled before create_window because the new page's scheme requests are answered
    // from it.
    auto context = std::make_shared<GameContext>(
        GameContext{std::move(request.store), std::move(request.hd), std::move(request.http)});
    request.slot.replace(std::move(context)); // the previous context drops here, outside the lock

    bool const testing = test_mode();
    auto window =
        request.shell.create_window(game_window_builder(testing, std::move(request.on_event)));
    if (!window) {
        log_line("play: " + window.error());
        return std::unexpected(window.error());
    }
    // The lambda owns the window handle and the callback, since request may be gone before the
    // main thread runs it.
    if (testing && request.show_deferred) {
        (void)request.shell.run_on_main_thread(
            [window = *window, show = std::move(request.show_deferred)] { show(*window); });
    }
    // Reached only with a new game window in place, so a failed creation leaves the launcher
    // window as it was.
    if (auto launcher = request.shell.get_window(shell::launcher_window_label)) {
        (void)launcher->hide();
    }
    return {};
}

} // namespace zarvo::game
