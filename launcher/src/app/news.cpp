#include "app/news.hpp"

#include "base/env.hpp"
#include "net/http_client.hpp"

#include <zarvo/build_settings.hpp>

namespace zarvo {
std::string game_site_url() {
    if (auto site = env_text("ZO_SITE")) {
        return std::move(*site);
    }
    return "https://" + std::string(build_settings::site_host);
}

std::expected<nlohmann::ordered_json, std::string> fetch_site_json(SiteGet const& get,
                                                                   std::string_view name) {
    // The origin is used exactly as set: a trailing "/" stays, giving "//gw".
    std::string const url = game_site_url() + "/gw/site/" + std::string(name) + ".json";
    auto body = get(url, site_request_time_limit);
    if (!body) {
        return std::unexpected(std::move(body.error()));
    }
    try {
        return nlohmann::ordered_json::parse(*body);
    } catch (nlohmann::json::exception const& error) {
        return std::unexpected(std::string(error.what()));
    }
}

nlohmann::ordered_json collect_news(SiteGet const& get) {
    nlohmann::ordered_json result = nlohmann::ordered_json::object();
    // One after the other, and the second whatever the first gave.
    auto news = fetch_site_json(get, "news");
    result["news"] = news ? std::move(*news) : nlohmann::ordered_json(nullptr);
    auto status = fetch_site_json(get, "status");
    result["status"] = status ? std::move(*status) : nlohmann::ordered_json(nullptr);
    return result;
}

SiteGet site_get(net::HttpClient const& client) {
    return
        [&client](std::string const& url,
                  std::chrono::milliseconds time_limit) -> std::expected<std::string, std::string> {
            auto response = client.send(net::HttpRequest::get(url).with_timeout(time_limit));
            if (!response) {
                return std::unexpected(std::move(response.error().description));
            }
            // Any status: an error answer that carries JSON is the document.
            return std::move(response->body);
        };
}

std::expected<nlohmann::ordered_json, std::string> fetch_site_json(net::HttpClient const& client,
                                                                   std::string_view name) {
    return fetch_site_json(site_get(client), name);
}

nlohmann::ordered_json collect_news(net::HttpClient const& client) {
    return collect_news(site_get(client));
}

} // namespace zarvo
