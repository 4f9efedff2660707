#include "app/news.hpp"

#include "net/http_client.hpp"

#include <zarvo/build_settings.hpp>

#include <cstdlib>

namespace zarvo {
namespace {

// Whether `text` is well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text) {
    std::size_t position = 0;
    while (position < text.size()) {
        auto const lead = static_cast<unsigned char>(text[position]);
        std::size_t length = 0;
        std::uint32_t code = 0;
        if (lead < 0x80) {
            ++position;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            code = lead & 0x1Fu;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            code = lead & 0x0Fu;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code = lead & 0x07u;
        } else {
            return false;
        }
        if (position + length > text.size()) {
            return false;
        }
        for (std::size_t index = 1; index < length; ++index) {
            auto const next = static_cast<unsigned char>(text[position + index]);
            if ((next & 0xC0u) != 0x80u) {
                return false;
            }
            code = (code << 6) | (next & 0x3Fu);
        }
        bool const overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
        if (overlong || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) {
            return false;
        }
        position += length;
    }
    return true;
}

} // namespace

std::string game_site_url() {
    if (char const* site = std::getenv("ZO_SITE"); site != nullptr && valid_utf8(site)) {
        return site;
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
