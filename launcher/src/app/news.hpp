#pragma once

// The game's news and server status for the launcher page: two small JSON documents of the game
// site ("<site>/gw/site/news.json" and ".../status.json"), handed on as parsed. `collect_news`
// never fails: a document that cannot be had is null. Blocking (up to 8 s per document): run it
// on the blocking pool, never on the main thread. Safe from any thread; touches no shared state.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace zarvo {

namespace net {
class HttpClient;
}

// The time limit of one site request.
inline constexpr std::chrono::seconds site_request_time_limit{8};
// A site document larger than this, or nested deeper (lists and objects inside each other),
// counts as unreadable: the page shows a few news items, and a document built to exhaust the
// program's memory or stack must not reach the reader, the answer's writer or the page.
inline constexpr std::size_t site_document_byte_limit = std::size_t{4} << 20;
inline constexpr std::size_t site_document_depth_limit = 64;

// One GET of `url` within `time_limit`: the body of any status, or the client's error text.
using SiteGet = std::function<std::expected<std::string, std::string>(
    std::string const& url, std::chrono::milliseconds time_limit)>;

// The game site's origin: ZO_SITE unchanged when it is set and valid UTF-8 (even when empty),
// else "https://" and the built-in site host.
std::string game_site_url();

// The document "<origin>/gw/site/<name>.json", parsed whatever the status; the fetch's or the
// parser's error text on failure, also for a document beyond the byte or depth limit. Key order
// is kept as sent.
std::expected<nlohmann::ordered_json, std::string> fetch_site_json(SiteGet const& get,
                                                                   std::string_view name);
std::expected<nlohmann::ordered_json, std::string> fetch_site_json(net::HttpClient const& client,
                                                                   std::string_view name);

// {"news": <news or null>, "status": <status or null>}, fetched one after the other.
nlohmann::ordered_json collect_news(SiteGet const& get);
nlohmann::ordered_json collect_news(net::HttpClient const& client);

// The GET of `SiteGet` on the shared client: its user agent, connect time-out and proxy settings.
// It stops reading a body that grows beyond the byte limit, which then fails.
SiteGet site_get(net::HttpClient const& client);

} // namespace zarvo
