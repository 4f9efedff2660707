#pragma once

// The network side of the game's requests: the address of a site path on the manifest's bases,
// the forward of a request through the shared HTTP client, and the rewrite that makes pages and
// style sheets name the game site's origin instead of the asset base, so that the assets they
// name come back to the scheme handler. All three keep no state and are safe from any thread;
// `proxy_to_network` blocks its caller for the whole transfer.

#include "game/game_context.hpp"
#include "shell/shell.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo {
class Store;
}

namespace zarvo::game {

// The game site: its built-in host name and "https://" + host (no path, no trailing "/").
std::string_view site_host();
std::string const& site_origin();

// Whether a site path is fetched from the manifest's asset base: "models/", "assets/",
// "ui/art/" and "data/" paths except "models/c3.js".
bool is_asset_path(std::string_view site_path);

// `live` on: the manifest's `live` base; off: asset paths take ZO_ASSET_BASE in test mode, else
// the manifest's `asset_base`, and every other path `live`. Then the base without its trailing
// "/", "/", the path percent-encoded (controls, space, '"', '#', '%', '<', '>', '?', '`', '{',
// '}', 0x7F and every byte from 0x80; "/" stays) and "?" + the query when it is not empty.
std::string remote_url(Store const& store, std::string_view site_path,
                       std::optional<std::string_view> query, bool live);

// The largest network answer body that is passed on; a longer one is a failed forward.
inline constexpr std::uint64_t largest_network_body = std::uint64_t{1} << 30;

// A network answer failed: no reply (address, connection, TLS), a broken body, or one longer
// than the limit. Carries no detail: the caller falls back to the packs or answers "offline".
struct ForwardFailed {};

// Forwards the game's request (any method; the headers "content-type", "accept", "range" and
// "authorization" when present, in that order; "Origin" set to the site's origin; the body when
// not empty) to `address` with the context's client and answers with the reply's status, its
// content type ("application/octet-stream" when absent or not visible ASCII), its body and the
// extra headers "x-zo-net" "1" and, when the reply has one, "Content-Range".
std::expected<shell::SchemeResponse, ForwardFailed>
proxy_to_network(GameContext const& context, shell::SchemeRequest const& request,
                 std::string const& address, std::uint64_t body_limit = largest_network_body);

// For a path ending in ".css" or ".html" or exactly "oyna", with a body that is valid UTF-8:
// every occurrence of the asset base (without its trailing "/") followed by "/" replaced by the
// site's origin followed by "/". Every other body comes back unchanged, and so does every body
// when the asset base is empty or only "/".
std::string rewrite_site_urls(Store const& store, std::string_view page_path, std::string body);

// Whether a page path is a page or style sheet: exactly "oyna", or ending in ".css" or ".html".
bool is_page_path(std::string_view page_path);

} // namespace zarvo::game
