/*
 * Answers the game window's requests from the packs or the network. handle_scheme_request queues
 * each request on the pool, where serve_scheme_request copies the context once and
 * answer_scheme_request decides. A GET or HEAD becomes a PageRequest that falls through
 * local_answer, network_answer and offline_answer until one can answer; other methods go straight
 * to the network. The raw URI must pass split_uri and normalise_site_path first, as the lookups
 * and prefix tests expect a decoded path without a leading slash.
 */
#include "game/scheme_handler.hpp"

#include "base/env.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "game/answers.hpp"
#include "game/network_fetch.hpp"
#include "store/store.hpp"

#include <array>
#include <chrono>
#include <utility>

namespace zarvo::game {
namespace {

using Clock = std::chrono::steady_clock;

// This path keeps its leading slash because it is compared with the undecoded raw path;
// `maps_prefix` has none because it is compared with a normalised one.
constexpr std::string_view report_path = "/__test/report";
constexpr std::string_view maps_prefix = "assets/maps2/";

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Filled in directly instead of through protocol_response, so that the header list stays empty.
shell::SchemeResponse not_ready() {
    return shell::SchemeResponse{503, {}, "not ready"};
}

shell::SchemeResponse failed() {
    return protocol_response(502, "text/plain", "offline");
}

// Compares names byte for byte, so the case must match the spelling used where the header was
// added.
bool has_header(shell::SchemeResponse const& response, std::string_view name) {
    for (auto const& header : response.headers) {
        if (header.first == name) {
            return true;
        }
    }
    return false;
}

std::string body_text(std::vector<std::uint8_t> const& bytes) {
    return std::string(reinterpret_cast<char const*>(bytes.data()), bytes.size());
}

// The entry that answers for `entry`: itself when its pack's group is held, else its fallback.
IndexEntry const* effective_entry(Store const& store, IndexEntry const& entry) {
    // A pack number beyond the group table counts as `no_group` instead of reading past the
    // table's end. When the group is not held, the result is the entry's fallback, which may be
    // null, so callers must test it.
    std::uint16_t const group = entry.pack < store.index.pack_groups.size()
                                    ? store.index.pack_groups[entry.pack]
                                    : no_group;
    if (group_present(store, group)) {
        return &entry;
    }
    return entry.fallback;
}

// Everything one GET or HEAD carries through the rules.
struct PageRequest {
    // The two references point at page_answer's arguments, so a PageRequest must not outlive that
    // call or be handed to another thread.
    GameContext const& context;
    shell::SchemeRequest const& request;
    std::string page_path;
    std::optional<std::string> query;
    std::optional<std::string> version;
    std::optional<std::string> map;
};

std::string page_address(PageRequest const& page) {
    Store const& store = *page.context.store;
    // The start page is taken from the live base without its query, whereas remote_url adds the
    // query for every other path.
    if (page.page_path == "oyna") {
        std::string_view live = store.index.manifest.live;
        while (!live.empty() && live.back() == '/') {
            live.remove_suffix(1);
        }
        return std::string(live) + "/oyna";
    }
    return remote_url(store, page.page_path, page.query, /*live=*/false);
}

shell::SchemeResponse offline_answer(PageRequest const& page) {
    Store const& store = *page.context.store;
    // Last resort after a failed transfer, so it is less strict than local_answer: it compares no
    // version and serves no range. A request with "v=2" for a pack entry of version 1 first goes
    // to the network; if that fails, the packed copy is sent whole with status 200 and marked
    // "x-zo-offline".
    auto const entry = find_entry(store.index, page.page_path);
    IndexEntry const* effective = entry ? effective_entry(store, *entry) : nullptr;
    if (effective == nullptr) {
        return failed();
    }
    auto bytes = read_entry(store, *effective);
    if (!bytes) {
        return failed();
    }
    return protocol_response(200, mime_for_path(page.page_path),
                             rewrite_site_urls(store, page.page_path, body_text(*bytes)),
                             {{"x-zo-offline", "1"}});
}

shell::SchemeResponse network_answer(PageRequest const& page) {
    // Only a failed transfer leads to the offline copy. A reply with an error status, such as 404,
    // is an answer and goes to the page.
    auto answer = proxy_to_network(page.context, page.request, page_address(page));
    if (!answer) {
        return offline_answer(page);
    }
    // Error bodies and partial ones (206) pass unchanged; only a whole page or style sheet is
    // rewritten.
    if (answer->status == 200 && is_page_path(page.page_path)) {
        answer->body =
            rewrite_site_urls(*page.context.store, page.page_path, std::move(answer->body));
    }
    return std::move(*answer);
}

shell::SchemeResponse local_answer(PageRequest const& page) {
    Store const& store = *page.context.store;
    auto const entry = find_entry(store.index, page.page_path);
    if (!entry) {
        return network_answer(page);
    }
    // From here on `effective` supplies kind, size and bytes, while `entry` still supplies the
    // version to compare. The two differ when a fallback stands in.
    IndexEntry const* effective = effective_entry(store, *entry);
    if (effective == nullptr) {
        return network_answer(page);
    }
    // The version the page asks for is the found entry's, never its fallback's.
    if ((effective->kind == 'a' || effective->kind == 'c') && page.version &&
        *page.version != entry_version(store.index, *entry)) {
        // A different version means that the packed bytes are not the ones the page asked for. A
        // request without "v=" accepts whatever the pack holds, and so do entries of kinds other
        // than 'a' and 'c'.
        return network_answer(page);
    }
    std::string_view const content_type = effective->kind == 'p'
                                              ? std::string_view("text/html; charset=utf-8")
                                              : mime_for_path(page.page_path);

    // Map files and pages may be edited after reading, which shifts their byte positions, so a
    // range of the stored bytes would not fit the body that is served. Both are sent whole.
    bool const ranges_allowed = !page.map.has_value();
    if (ranges_allowed && !is_page_path(page.page_path)) {
        if (auto const range = parse_range_header(page.request.headers, effective->size)) {
            if (auto bytes = read_entry(store, *effective, ByteRange{range->start, range->end})) {
                // `end` is one past the last byte, while the header names the last byte itself:
                // start 0, end 100 and size 1000 give "bytes 0-99/1000".
                std::string content_range = "bytes " + std::to_string(range->start) + "-" +
                                            std::to_string(range->end - 1) + "/" +
                                            std::to_string(effective->size);
                return protocol_response(206, content_type, body_text(*bytes),
                                         {{"Content-Range", std::move(content_range)}});
            }
            // A failed ranged read is retried whole below.
        }
    }

    auto bytes = read_entry(store, *effective);
    if (!bytes) {
        // A pack that cannot be read is not fatal: the log keeps the cause and the network gets
        // its turn.
        log_line("pack read " + page.page_path + ": " + bytes.error().message);
        return network_answer(page);
    }
    std::string body = body_text(*bytes);
    // While some of the map's groups are not held, the HD variants are taken out of its JSON.
    // Every other body takes the rewrite, which changes pages and style sheets only.
    if (page.map && !map_groups_present(store, *page.map)) {
        body = strip_hd_variants(std::move(body));
    } else {
        body = rewrite_site_urls(store, page.page_path, std::move(body));
    }
    return protocol_response(200, content_type, std::move(body));
}

shell::SchemeResponse page_answer(GameContext const& context, shell::SchemeRequest const& request,
                                  std::string site_path, std::optional<std::string> query) {
    // An empty site path is the site's root and stands for the start page. Version and map are
    // filled in afterwards because they are derived from the query and path stored here.
    PageRequest page{context,          request, site_path.empty() ? "oyna" : std::move(site_path),
                     std::move(query), {},      {}};
    page.version = version_parameter(page.query);
    page.map = tracked_map_name(page.page_path);
    // Recorded before the answer is chosen, so the current map is updated even if the file then
    // comes from the network or fails.
    if (page.map && context.hd) {
        context.hd->set_current_map(*page.map);
    }
    return local_answer(page);
}

std::string elapsed_ms(Clock::time_point started) {
    auto const elapsed = Clock::now() - started;
    if (elapsed.count() < 0) {
        return "0";
    }
    // Whole milliseconds, rounded down: 1.9 ms is logged as "1".
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

} // namespace

std::string percent_decode(std::string_view text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t index = 0; index < text.size(); ++index) {
        // Both digits must lie inside the text, so a cut-off escape such as "%4" at the end is
        // copied as it stands.
        if (text[index] == '%' && index + 2 < text.size()) {
            int const high = hex_value(text[index + 1]);
            int const low = hex_value(text[index + 2]);
            if (high >= 0 && low >= 0) {
                // "%2F" gives 2 * 16 + 15 = 47, the byte of '/'. The index then moves by two here
                // and by one in the loop, past the whole escape.
                decoded.push_back(static_cast<char>(high * 16 + low));
                index += 2;
                continue;
            }
        }
        decoded.push_back(text[index]);
    }
    // Checked only after all escapes are decoded, since one character may span several of them:
    // "%C3%BC" is valid as a pair, but neither byte is valid alone.
    return utf8_lossy(decoded);
}

UriParts split_uri(std::string_view uri) {
    // Cut first, so that a "?" inside the fragment is not taken for the start of the query.
    if (auto const fragment = uri.find('#'); fragment != std::string_view::npos) {
        uri = uri.substr(0, fragment);
    }
    std::string_view rest = uri;
    if (auto const authority = uri.find("://"); authority != std::string_view::npos) {
        rest = uri.substr(authority + 3);
        // The host may be followed directly by a query. Stopping at "?" as well leaves "?v=3" as
        // the rest, which becomes the path "/" and the query "v=3".
        auto const path_start = rest.find_first_of("/?");
        rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
    } else if (auto const colon = uri.find(':'); colon != std::string_view::npos) {
        rest = uri.substr(colon + 1);
    }
    UriParts parts;
    auto const question = rest.find('?');
    std::string_view const path = rest.substr(0, question);
    parts.raw_path = path.empty() ? "/" : std::string(path);
    if (question != std::string_view::npos) {
        parts.query = std::string(rest.substr(question + 1));
    }
    return parts;
}

std::string normalise_site_path(std::string_view raw_path) {
    while (!raw_path.empty() && raw_path.front() == '/') {
        raw_path.remove_prefix(1);
    }
    // Decoded before the prefixes are compared, so an address whose colon or slashes were escaped
    // is recognised too.
    std::string path = percent_decode(raw_path);
    std::string const host(site_host());
    std::array<std::string, 4> const prefixes{"zarvo://" + host + "/", "zarvo:/" + host + "/",
                                              "https://" + host + "/", "https:/" + host + "/"};
    // Each test sees the path as the earlier ones left it, so the order of the array affects the
    // result when prefixes are nested.
    for (std::string const& prefix : prefixes) {
        if (path.starts_with(prefix)) {
            path.erase(0, prefix.size());
        }
    }
    return path;
}

std::optional<std::string> version_parameter(std::optional<std::string_view> query) {
    if (!query) {
        return std::nullopt;
    }
    std::string_view rest = *query;
    for (;;) {
        auto const amp = rest.find('&');
        std::string_view const part = rest.substr(0, amp);
        // For "a=1&v=7&v=8" the first part is skipped and "7" is returned. A bare "v=" gives an
        // empty version, which is still compared, unlike a missing one. The value is not
        // percent-decoded.
        if (part.size() >= 2 && part.starts_with("v=")) {
            return std::string(part.substr(2));
        }
        if (amp == std::string_view::npos) {
            return std::nullopt;
        }
        rest.remove_prefix(amp + 1);
    }
}

std::optional<std::string> tracked_map_name(std::string_view page_path) {
    if (!page_path.starts_with(maps_prefix) || !page_path.ends_with(".json")) {
        return std::nullopt;
    }
    std::string_view const rest = page_path.substr(maps_prefix.size());
    // The first slash ends the map name: "assets/maps2/town/a.json" gives "town". A file directly
    // under the prefix has no map, and one in a deeper folder is refused below.
    auto const slash = rest.find('/');
    if (slash == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view const map = rest.substr(0, slash);
    std::string_view const file = rest.substr(slash + 1);
    if (file.size() < 5 || file.find('/') != std::string_view::npos || map == "hd") {
        return std::nullopt;
    }
    return std::string(map);
}

shell::SchemeResponse answer_scheme_request(std::shared_ptr<GameContext> const& context,
                                            shell::SchemeRequest const& request) {
    if (!context || !context->store) {
        return not_ready();
    }
    Clock::time_point const started = Clock::now();
    bool const testing = test_mode();
    UriParts parts = split_uri(request.uri);

    shell::SchemeResponse response;
    // Must precede the test guard, which would block a report sent by POST.
    if (testing && parts.raw_path == report_path) {
        log_line("page report: " + utf8_lossy(request.body));
        response = protocol_response(204, "text/plain", {});
    } else {
        std::string site_path = normalise_site_path(parts.raw_path);
        bool const get_or_head = request.method == "GET" || request.method == "HEAD";
        // Stands ahead of both answering branches, so a blocked request reaches neither the packs
        // nor the network and does not change the current map.
        if (testing &&
            (!get_or_head || site_path.starts_with("gw") || site_path.starts_with("api/"))) {
            log_line("test guard: blocked " + request.method + " " + site_path);
            response = protocol_response(403, "text/plain", "test guard");
        } else if (get_or_head) {
            response = page_answer(*context, request, std::move(site_path), std::move(parts.query));
        } else {
            auto forwarded = proxy_to_network(
                *context, request, remote_url(*context->store, site_path, parts.query, true));
            response = forwarded ? std::move(*forwarded) : failed();
        }
    }

    if (testing) {
        // "local" here means only that the "x-zo-net" mark is missing, so offline copies, guard
        // answers and 502s are logged as local too.
        log_line("game: " + std::to_string(response.status) + " " +
                 (has_header(response, "x-zo-net") ? "net" : "local") + " " + request.uri + " " +
                 std::to_string(response.body.size()) + "B " + elapsed_ms(started) + "ms");
    }
    return response;
}

void serve_scheme_request(GameContextSlot const& slot, shell::SchemeRequest const& request,
                          shell::SchemeResponder responder) {
    // The slot is copied once per request, so the whole answer uses the same context even if
    // another is published meanwhile.
    std::move(responder).respond(answer_scheme_request(slot.copy(), request));
}

// No thread starts here; the pool creates its first one when a job is submitted.
SchemeServer::SchemeServer(std::shared_ptr<GameContextSlot const> slot, PoolLimits limits)
    : slot_(std::move(slot)), pool_(limits) {}

void handle_scheme_request(SchemeServer& server, shell::SchemeRequest request,
                           shell::SchemeResponder responder) {
    // Shared because std::function needs a copyable job, and because the responder must still be
    // at hand here when the pool refuses that job. The job also holds the slot by shared pointer,
    // as the pool's detached threads can outlive the server.
    struct Pending {
        shell::SchemeRequest request;
        std::optional<shell::SchemeResponder> responder;
    };
    auto pending = std::make_shared<Pending>(Pending{std::move(request), std::move(responder)});
    bool const queued = server.pool().submit([pending, slot = server.shared_slot()] {
        serve_scheme_request(*slot, pending->request, std::move(*pending->responder));
    });
    // Touch `pending` only after a refusal: once the job is queued, a pool thread may already be
    // moving the responder out. The two paths exclude each other, so each request is answered from
    // one place.
    if (!queued) {
        std::move(*pending->responder).respond(protocol_response(503, "text/plain", "busy"));
    }
}

} // namespace zarvo::game
