#pragma once

// The proxy through which the game profile reaches https hosts. WebKit sends it every https
// (and wss) connection of a game window as "CONNECT <host>:<port>" on 127.0.0.1:
//
//   - the game site's host on port 443: answered here. TLS is terminated with the certificate
//     made at start (site_certificate.hpp), which the game profile pins for that host, and the
//     requests inside go to libsoup's server, which hands each to `on_request` as a
//     SchemeRequest "https://<host>/<path>[?<query>]". A WebSocket upgrade for "/gw" or "/gw/..."
//     is instead relayed to the gateway upstream with libsoup's WebSocket client, message by
//     message, once the upstream has accepted it;
//   - any other host and port: a plain byte tunnel to it. The CONNECT's header lines (WebKit puts
//     the page's cookies there) are never read or forwarded.
//
// Only connections from the program's own user are served: before anything is read, the owner
// of the connecting socket is asked of the kernel (socket_owner.hpp), and a connection of any
// other user, or of an owner that cannot be told, is closed without an answer. Otherwise every
// local user could reach the player's network and the game's packs through the proxy.
//
// Only the CONNECT head is read by hand, with limits: `connect_head_limit` bytes, 10 seconds,
// the host and port syntax of connect_request.hpp. The same 10 seconds bound the TLS handshake
// and the connection of a tunnel.
//
// Threads: the proxy runs on a worker thread of its own with its own GMainContext, so that
// making TLS connections (~14 ms each) never stalls the windows. `on_request` is called on that
// worker and must return at once; the responder it gets may be answered from any thread.

#include "shell/gtk/gobject_ptr.hpp"
#include "shell/shell.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace zarvo::shell::gtk {

using SiteRequestHandler = std::function<void(SchemeRequest request, SchemeResponder responder)>;

struct SiteProxySettings {
    std::string host; // the game site's host name
    // "wss://<host>[:<port>]"; empty: "wss://" + host.
    std::string gateway_upstream;
    // PEM file of the certificates trusted for the gateway upstream; empty: the system's.
    std::filesystem::path gateway_trust_anchor;
    SiteRequestHandler on_request;
    // Bounds the CONNECT head, the site's TLS handshake and a tunnel's connection.
    unsigned deadline_seconds = 10;
};

class SiteProxy {
public:
    // Any thread. Starts the worker, makes the certificate, binds 127.0.0.1 on a free port and
    // waits until all that is done. Errors: "shell: site proxy: <reason>".
    static std::expected<std::unique_ptr<SiteProxy>, std::string> start(SiteProxySettings settings);

    // Stops the worker and waits for it; connections still open are dropped, and responders
    // answered later are ignored.
    ~SiteProxy();
    SiteProxy(SiteProxy const&) = delete;
    SiteProxy& operator=(SiteProxy const&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>", the proxy address for the game profile's "https" scheme.
    std::string address() const;
    // The site's certificate, to pin for the host. Immutable; any thread.
    GTlsCertificate* certificate() const;

    struct Worker;

private:
    SiteProxy() = default;

    std::shared_ptr<Worker> worker_;
    std::thread thread_;
};

// "wss://<host>[:<port>]" with nothing after it (no path): a gateway upstream base.
bool valid_gateway_upstream(std::string_view base);

} // namespace zarvo::shell::gtk
