#pragma once

// The handler of the game window's requests: every request for the "zarvo" scheme or for the
// game site's origin reaches `handle_scheme_request`, which queues it on the bounded request
// pool; `serve_scheme_request` then decides the answer on a pool thread, from the packs of the
// published GameContext's store or from the network, with the packs again when the network
// fails. The decision, first match wins:
//
//   no game context            503 "not ready", no headers at all, no log line
//   "/__test/report" (test)    204, the body logged as "page report: <body>"
//   test guard (test)          403 "test guard" for a method other than GET/HEAD, or a site path
//                              beginning with "gw" or "api/"; logged "test guard: blocked ..."
//   GET, HEAD                  map tracking, then the local answer (200 whole, 206 range), else
//                              the network answer ("x-zo-net"), else the offline answer
//                              ("x-zo-offline"), else 502 "offline"
//   other methods              the network answer on the manifest's live base, else 502 "offline"
//
// In test mode every answer but "not ready" is logged as "game: <status> <net|local> <uri>
// <bytes>B <ms>ms"; "pack read <path>: <error>" is logged in every mode.
//
// Threads: `handle_scheme_request` runs on the shell's main thread and returns at once; the
// answer is given on a pool thread. No lock is held across a pack read or a network request.

#include "game/game_context.hpp"
#include "game/request_pool.hpp"
#include "shell/shell.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo::game {

// The parts of a request URI that the handler uses, undecoded: the path ("/" when empty) and the
// query (the text after the first "?", none without one). A fragment is dropped.
struct UriParts {
    std::string raw_path;
    std::optional<std::string> query;
};
UriParts split_uri(std::string_view uri);

// Each "%" with two hexadecimal digits (either case) becomes that byte, any other "%" stays; the
// bytes then read as UTF-8 with each invalid sequence replaced by U+FFFD.
std::string percent_decode(std::string_view text);

// The site path of a raw path: leading "/" removed, percent-decoded (invalid UTF-8 replaced by
// U+FFFD), then each of "zarvo://<host>/", "zarvo:/<host>/", "https://<host>/", "https:/<host>/"
// removed once, in that order, when it begins the result.
std::string normalise_site_path(std::string_view raw_path);

// The value of the first query part of at least two characters beginning with "v=".
std::optional<std::string> version_parameter(std::optional<std::string_view> query);

// The map name of a map-JSON page path ("assets/maps2/<map>/<file of 5+ characters>.json"), or
// none; the map "hd" is never tracked.
std::optional<std::string> tracked_map_name(std::string_view page_path);

// The whole decision for one request with the context cloned at its start (null: "not ready").
// Blocks for pack reads and network transfers; any thread.
shell::SchemeResponse answer_scheme_request(std::shared_ptr<GameContext> const& context,
                                            shell::SchemeRequest const& request);

// Clones the context out of `slot`, decides and hands the answer to `responder`. Any thread.
void serve_scheme_request(GameContextSlot const& slot, shell::SchemeRequest const& request,
                          shell::SchemeResponder responder);

// What the registered handler needs: the slot the context is published in and the pool.
class SchemeServer {
public:
    explicit SchemeServer(std::shared_ptr<GameContextSlot const> slot, PoolLimits limits = {});

    GameContextSlot const& slot() const { return *slot_; }
    RequestPool& pool() { return pool_; }
    std::shared_ptr<GameContextSlot const> const& shared_slot() const { return slot_; }

private:
    std::shared_ptr<GameContextSlot const> slot_;
    RequestPool pool_;
};

// The shell's scheme handler (main thread): queues the request and returns at once. A request
// that the pool cannot take (its queue is full) is answered at once with 503 "busy".
void handle_scheme_request(SchemeServer& server, shell::SchemeRequest request,
                           shell::SchemeResponder responder);

} // namespace zarvo::game
