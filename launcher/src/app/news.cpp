/*
 * Fetches two JSON documents from the game site and returns them parsed, with null standing in for
 * one that failed. Control runs from `collect_news` through `fetch_site_json` to a `SiteGet`,
 * which is either the shared client wrapped by `site_get` or another function of the same shape.
 * The size limit is applied while the body streams in and again on the finished body; the depth
 * limit is applied before the parser sees the text.
 */
#include "app/news.hpp"

#include "base/env.hpp"
#include "net/http_client.hpp"

#include <zarvo/build_settings.hpp>

#include <algorithm>
#include <string>

namespace zarvo {
namespace {

// The shift by 20 turns bytes into MiB, so the limit of 4 << 20 reads as "4 MiB".
std::string too_large_text() {
    return "site document larger than " + std::to_string(site_document_byte_limit >> 20) + " MiB";
}

// How deep lists and objects nest in `text`, counted outside strings; stops counting past the
// limit. Malformed text is the parser's to report.
std::size_t nesting_depth(std::string_view text) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    bool escaped = false;
    // In {"a":[1,"]"]} the depth goes to 1, then 2, ignores the quoted bracket and falls back to
    // 0; the result is 2.
    for (char const character : text) {
        if (in_string) {
            // The character after a backslash is passed over, so \" does not end the string, and
            // the second backslash of a pair escapes nothing.
            if (escaped) {
                escaped = false;
            } else if (character == '\\') {
                escaped = true;
            } else if (character == '"') {
                in_string = false;
            }
            continue;
        }
        if (character == '"') {
            in_string = true;
        } else if (character == '[' || character == '{') {
            deepest = std::max(deepest, ++depth);
            if (deepest > site_document_depth_limit) {
                break;
            }
        } else if ((character == ']' || character == '}') && depth > 0) {
            // The test for `depth > 0` keeps a stray closing bracket from wrapping the unsigned
            // count.
            --depth;
        }
    }
    return deepest;
}

} // namespace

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
    // Repeated here because a `SiteGet` other than the one from `site_get` may not limit its body.
    // A body of exactly the limit passes.
    if (body->size() > site_document_byte_limit) {
        return std::unexpected(too_large_text());
    }
    // The reader would take any depth, but writing the answer for the page recurses per level.
    if (nesting_depth(*body) > site_document_depth_limit) {
        return std::unexpected("site document nested deeper than " +
                               std::to_string(site_document_depth_limit) + " levels");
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
    // The error text is dropped: the caller sees null, and both keys are present either way.
    result["news"] = news ? std::move(*news) : nlohmann::ordered_json(nullptr);
    auto status = fetch_site_json(get, "status");
    result["status"] = status ? std::move(*status) : nlohmann::ordered_json(nullptr);
    return result;
}

// The returned function keeps a reference to `client`, so the client must outlive it.
SiteGet site_get(net::HttpClient const& client) {
    return
        [&client](std::string const& url,
                  std::chrono::milliseconds time_limit) -> std::expected<std::string, std::string> {
            // Any status: an error answer that carries JSON is the document.
            std::string body;
            bool too_large = false;
            net::StreamHandlers handlers;
            handlers.on_head = [](net::HttpHead const&) { return net::StreamStep::Continue; };
            handlers.on_piece = [&](std::string_view piece) {
                // Tested before appending, so `body` never grows past the limit.
                if (body.size() + piece.size() > site_document_byte_limit) {
                    too_large = true;
                    return net::StreamStep::Stop;
                }
                body.append(piece);
                return net::StreamStep::Continue;
            };
            auto const ended =
                client.stream(net::HttpRequest::get(url).with_timeout(time_limit), handlers);
            // Looked at before `ended`, so a stream stopped for size reports the size, however the
            // client describes the stop.
            if (too_large) {
                return std::unexpected(too_large_text());
            }
            if (!ended) {
                return std::unexpected(ended.error().description);
            }
            return body;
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
