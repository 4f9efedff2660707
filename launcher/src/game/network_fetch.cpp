/*
 * Turns site paths into network addresses, carries requests to them and rewrites the pages that
 * come back. remote_url chooses between the live and the asset base and appends the encoded path;
 * proxy_to_network sends a request to such an address and gathers the reply into one scheme
 * response; rewrite_site_urls then points the asset addresses inside a page at the site's origin.
 * The callers join these steps, which share no mutable state. A transfer that ends early, lacks a
 * head or exceeds the limit yields ForwardFailed and no partial body.
 */
#include "game/network_fetch.hpp"

#include "base/env.hpp"
#include "base/text.hpp"
#include "game/answers.hpp"
#include "net/http_client.hpp"
#include "store/store.hpp"

#include <zarvo/build_settings.hpp>

#include <algorithm>
#include <array>

namespace zarvo::game {
namespace {

// The result is a view into `base`, whose text must outlive it. A base made only of slashes comes
// back empty, the case that rewrite_site_urls tests for.
std::string_view without_trailing_slashes(std::string_view base) {
    while (!base.empty() && base.back() == '/') {
        base.remove_suffix(1);
    }
    return base;
}

bool needs_encoding(unsigned char byte) {
    if (byte <= 0x1F || byte >= 0x7F) {
        return true;
    }
    // '%' is in the set because site paths arrive already decoded: a literal '%' sent as it is
    // would be read as the start of an escape. '/' is absent so that the path keeps its segments.
    constexpr std::string_view encoded = " \"#%<>?`{}";
    return encoded.find(static_cast<char>(byte)) != std::string_view::npos;
}

std::string encode_path(std::string_view path) {
    constexpr std::string_view digits = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(path.size());
    for (char const c : path) {
        auto const byte = static_cast<unsigned char>(c);
        if (needs_encoding(byte)) {
            encoded.push_back('%');
            // High half first, then low: a space is 0x20, so the digits 2 and 0 give "%20". The
            // unsigned byte keeps both indexes between 0 and 15.
            encoded.push_back(digits[byte >> 4]);
            encoded.push_back(digits[byte & 0x0F]);
        } else {
            encoded.push_back(c);
        }
    }
    return encoded;
}

// Header text that may be passed on: visible ASCII, spaces and tabs.
bool is_header_text(std::string_view value) {
    return std::ranges::all_of(value, [](char c) {
        auto const byte = static_cast<unsigned char>(c);
        return c == '\t' || (byte >= 0x20 && byte <= 0x7E);
    });
}

constexpr std::array<std::string_view, 4> forwarded_headers{"content-type", "accept", "range",
                                                            "authorization"};

} // namespace

std::string_view site_host() {
    return build_settings::site_host;
}

std::string const& site_origin() {
    // Built on the first call; the language runs this initialisation once even when several
    // threads arrive together.
    static std::string const origin = "https://" + std::string(build_settings::site_host);
    return origin;
}

bool is_asset_path(std::string_view site_path) {
    // Must come before the prefix tests, since "models/" would otherwise claim this path.
    if (site_path == "models/c3.js") {
        return false;
    }
    return site_path.starts_with("models/") || site_path.starts_with("assets/") ||
           site_path.starts_with("ui/art/") || site_path.starts_with("data/");
}

bool is_page_path(std::string_view page_path) {
    return page_path == "oyna" || page_path.ends_with(".css") || page_path.ends_with(".html");
}

std::string remote_url(Store const& store, std::string_view site_path,
                       std::optional<std::string_view> query, bool live) {
    Top const& manifest = store.index.manifest;
    std::string base = manifest.live;
    // `live` outranks the kind of path: answer_scheme_request passes true for methods other than
    // GET and HEAD, so a POST to an "assets/" path still goes to the live base.
    if (!live && is_asset_path(site_path)) {
        base = manifest.asset_base;
        if (test_mode()) {
            if (auto test_base = env_text("ZO_ASSET_BASE")) {
                base = std::move(*test_base);
            }
        }
    }
    std::string address(without_trailing_slashes(base));
    address.push_back('/');
    address += encode_path(site_path);
    if (query && !query->empty()) {
        address.push_back('?');
        // The query goes out as it came: split_uri leaves it undecoded, and encoding it here would
        // turn its '%' signs into "%25".
        address += *query;
    }
    return address;
}

std::expected<shell::SchemeResponse, ForwardFailed>
proxy_to_network(GameContext const& context, shell::SchemeRequest const& request,
                 std::string const& address, std::uint64_t body_limit) {
    if (!context.http) {
        return std::unexpected(ForwardFailed{});
    }
    // A method the client does not accept as a token fails when sending.
    net::HttpRequest forward;
    forward.method = request.method;
    forward.url = address;
    forward.headers.push_back({"Origin", site_origin()});
    for (std::string_view const name : forwarded_headers) {
        if (auto const value = request_header(request.headers, name)) {
            forward.headers.push_back({std::string(name), std::string(*value)});
        }
    }
    forward.body = request.body;

    // The body is held whole, as every answer of the scheme is; one longer than the limit ends
    // the transfer instead of growing without bound.
    std::optional<net::HttpHead> head;
    std::string body;
    bool too_long = false;
    net::StreamHandlers handlers;
    // Both handlers write to locals of this call by reference, so they must not run after it
    // returns. A later head replaces an earlier one.
    handlers.on_head = [&](net::HttpHead const& received) {
        head = received;
        return net::StreamStep::Continue;
    };
    handlers.on_piece = [&](std::string_view piece) {
        // Tested before appending, so `body` never grows past the limit. With a limit of 10,
        // pieces of 6 and 4 bytes are kept, while 6 and 5 stop the transfer.
        if (body.size() + piece.size() > body_limit) {
            too_long = true;
            return net::StreamStep::Stop;
        }
        body.append(piece);
        return net::StreamStep::Continue;
    };
    auto const ended = context.http->stream(forward, handlers);
    // An HTTP error status is no failure here: a complete 404 is passed on as a 404, and the
    // caller's fallback does not start.
    if (!ended || *ended != net::StreamEnd::Complete || too_long || !head) {
        return std::unexpected(ForwardFailed{});
    }

    std::string content_type(octet_stream_type);
    if (auto const type = head->header("content-type"); type && is_header_text(*type)) {
        content_type = std::string(*type);
    }
    // Keep the name in lower case: the request log finds it through has_header, which compares
    // names exactly.
    ExtraHeaders extra{{"x-zo-net", "1"}};
    if (auto const range = head->header("content-range"); range && is_header_text(*range)) {
        extra.emplace_back("Content-Range", std::string(*range));
    }
    // Clamped before narrowing, because a plain cast would wrap: 65536 would become 0.
    auto const status = static_cast<std::uint16_t>(std::clamp(head->status, 0L, 65535L));
    return protocol_response(status, content_type, std::move(body), std::move(extra));
}

std::string rewrite_site_urls(Store const& store, std::string_view page_path, std::string body) {
    if (!is_page_path(page_path) || !is_valid_utf8(body)) {
        return body;
    }
    std::string search(without_trailing_slashes(store.index.manifest.asset_base));
    if (search.empty()) {
        // A manifest without an asset base names nothing to rewrite; a lone "/" would turn
        // every path of the page into an address on the site.
        return body;
    }
    search.push_back('/');
    std::string const replacement = site_origin() + "/";
    std::size_t found = body.find(search);
    if (found == std::string::npos) {
        return body;
    }
    std::string rewritten;
    rewritten.reserve(body.size());
    std::size_t position = 0;
    while (found != std::string::npos) {
        rewritten.append(body, position, found - position);
        rewritten += replacement;
        // The search resumes behind the match in the original body, so inserted origins are never
        // scanned again and the loop ends even if the origin contains the searched text.
        position = found + search.size();
        found = body.find(search, position);
    }
    rewritten.append(body, position);
    return rewritten;
}

} // namespace zarvo::game
