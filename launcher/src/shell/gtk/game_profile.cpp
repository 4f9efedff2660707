// The web context of the game windows: data and cache folders of its own under the per-user
// folders (cookies and storage of the game site never mix with the launcher's), the "zarvo"
// scheme, and none of the program's own pages.

#include "shell/gtk/gtk_shell.hpp"

namespace zarvo::shell::gtk {

std::expected<WebKitWebContext*, std::string> GtkShell::game_web_context() {
    if (game_context_) {
        return game_context_.get();
    }
    std::string const data = (folders_.data / "game-webview").string();
    std::string const cache = (folders_.cache / "game-webview").string();
    auto manager = adopt(webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    auto context = adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
    set_preferred_languages(context.get());
    register_schemes(context.get(), WebProfile::Game);
    game_context_ = std::move(context);
    return game_context_.get();
}

} // namespace zarvo::shell::gtk
