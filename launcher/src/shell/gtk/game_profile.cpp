// The web context of the game windows: data and cache folders of its own under the per-user
// folders (cookies and storage of the game site never mix with the launcher's), the "zarvo"
// scheme, none of the program's own pages, and, when a game site is set, every https connection
// through the site proxy (site_proxy.hpp) with the site's certificate pinned for its host.

#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/site_proxy.hpp"

namespace zarvo::shell::gtk {

namespace {

struct ProxySettingsRelease {
    void operator()(WebKitNetworkProxySettings* settings) const {
        webkit_network_proxy_settings_free(settings);
    }
};

} // namespace

std::expected<WebKitWebContext*, std::string> GtkShell::game_web_context() {
    if (game_context_) {
        return game_context_.get();
    }
    GameSite const& site = options_.game_site;
    std::vector<std::pair<std::string, GObjectPtr<GTlsCertificate>>> pinned;
    for (auto const& [host, file] : site.pinned_certificates) {
        GError* error = nullptr;
        auto certificate = adopt(g_tls_certificate_new_from_file(file.c_str(), &error));
        if (!certificate) {
            std::string text = "shell: certificate " + file.string() + ": " +
                               (error != nullptr ? error->message : "unreadable");
            g_clear_error(&error);
            return std::unexpected(std::move(text));
        }
        pinned.emplace_back(host, std::move(certificate));
    }
    if (!site.host.empty() && !site_proxy_) {
        SiteProxySettings settings;
        settings.host = site.host;
        settings.gateway_upstream = site.gateway_upstream;
        settings.gateway_trust_anchor = site.gateway_trust_anchor;
        settings.on_request = [weak = weak_from_this()](SchemeRequest request,
                                                        SchemeResponder responder) {
            if (auto shell = weak.lock()) {
                auto* raw = shell.get();
                auto held = std::make_shared<std::pair<SchemeRequest, SchemeResponder>>(
                    std::move(request), std::move(responder));
                // Dropped with the loop's end: the responder then answers for itself.
                raw->post([raw, held] {
                    raw->site_request(std::move(held->first), std::move(held->second));
                });
            }
        };
        auto proxy = SiteProxy::start(std::move(settings));
        if (!proxy) {
            return std::unexpected(proxy.error());
        }
        site_proxy_ = std::move(*proxy);
    }

    std::string const data = (folders_.data / "game-webview").string();
    std::string const cache = (folders_.cache / "game-webview").string();
    auto manager = adopt(webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    if (site_proxy_) {
        std::unique_ptr<WebKitNetworkProxySettings, ProxySettingsRelease> proxies(
            webkit_network_proxy_settings_new(nullptr, nullptr));
        webkit_network_proxy_settings_add_proxy_for_scheme(proxies.get(), "https",
                                                           site_proxy_->address().c_str());
        webkit_website_data_manager_set_network_proxy_settings(
            manager.get(), WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxies.get());
    }
    auto context = adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
    set_preferred_languages(context.get());
    register_schemes(context.get(), WebProfile::Game);
    if (site_proxy_) {
        webkit_web_context_allow_tls_certificate_for_host(context.get(), site_proxy_->certificate(),
                                                          site.host.c_str());
    }
    for (auto const& [host, certificate] : pinned) {
        webkit_web_context_allow_tls_certificate_for_host(context.get(), certificate.get(),
                                                          host.c_str());
    }
    game_context_ = std::move(context);
    return game_context_.get();
}

void GtkShell::site_request(SchemeRequest request, SchemeResponder responder) {
    // The proxy cannot tell windows apart; the game profile's window is the one that asked.
    for (auto const& [label, record] : records_) {
        if (record->profile == WebProfile::Game) {
            request.window_label = label;
            break;
        }
    }
    if (!options_.on_scheme) {
        std::move(responder).respond(
            SchemeResponse{404, {{"Content-Type", "text/plain"}}, "not found"});
        return;
    }
    options_.on_scheme(std::move(request), std::move(responder));
}

void GtkShell::stop_site_proxy() {
    site_proxy_.reset();
}

} // namespace zarvo::shell::gtk
