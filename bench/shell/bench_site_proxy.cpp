// The game site's proxy, as a timed program printing each figure with its goal:
//
// 1. A new connection to the game site through the proxy (CONNECT, the TLS handshake with the
//    certificate made at start, one GET answered by the handler), beside a plain loopback HTTP
//    connection with one GET to a libsoup server. Goal: the proxy's new connection within 25 ms
//    at p50 (WebKit opens one per parallel request at a page's start, and one per POST).
// 2. A GET on a connection kept alive through the proxy. Goal: within 2 ms at p50.
//
// Every client is libsoup's, as in WebKit's network process.

#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/site_proxy.hpp"

#include <libsoup/soup.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace zarvo::shell;
using namespace zarvo::shell::gtk;
using Clock = std::chrono::steady_clock;

constexpr int rounds = 60;

struct Figures {
    double p50 = 0;
    double p99 = 0;
};

Figures figures(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    auto at = [&](double share) {
        return samples[std::min(
            samples.size() - 1,
            static_cast<std::size_t>(share * static_cast<double>(samples.size())))];
    };
    return {at(0.50), at(0.99)};
}

// One GET on `session`, its time in milliseconds; the main context turns meanwhile.
double timed_get(SoupSession* session, std::string const& url, GTlsCertificate* trusted) {
    auto message = adopt(soup_message_new("GET", url.c_str()));
    if (trusted != nullptr) {
        g_signal_connect(message.get(), "accept-certificate",
                         G_CALLBACK(+[](SoupMessage*, GTlsCertificate* peer, GTlsCertificateFlags,
                                        GTlsCertificate* expected) -> gboolean {
                             return g_tls_certificate_is_same(peer, expected);
                         }),
                         trusted);
    }
    bool done = false;
    auto const started = Clock::now();
    soup_session_send_and_read_async(
        session, message.get(), G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            GError* error = nullptr;
            GBytes* body = soup_session_send_and_read_finish(SOUP_SESSION(source), result, &error);
            if (error != nullptr) {
                std::fprintf(stderr, "request failed: %s\n", error->message);
                g_clear_error(&error);
            }
            if (body != nullptr) {
                g_bytes_unref(body);
            }
            *static_cast<bool*>(data) = true;
        },
        &done);
    while (!done) {
        g_main_context_iteration(nullptr, TRUE);
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

void print(char const* name, Figures const& measured, double goal_ms) {
    std::printf("%-52s p50 %7.2f ms  p99 %7.2f ms  (goal: p50 <= %.0f ms) %s\n", name, measured.p50,
                measured.p99, goal_ms, measured.p50 <= goal_ms ? "ok" : "MISSED");
}

} // namespace

int main() {
    SiteProxySettings settings;
    settings.host = "www.zarvoonline.test";
    settings.on_request = [](SchemeRequest, SchemeResponder responder) {
        std::move(responder).respond(
            SchemeResponse{200, {{"Content-Type", "text/plain"}}, std::string(4096, 'a')});
    };
    auto started = SiteProxy::start(std::move(settings));
    if (!started) {
        std::fprintf(stderr, "%s\n", started.error().c_str());
        return 1;
    }
    auto proxy = std::move(*started);
    auto resolver = adopt(g_simple_proxy_resolver_new(proxy->address().c_str(), nullptr));
    std::string const site_url = "https://www.zarvoonline.test/assets/a.bin";

    // A plain loopback server for the comparison, on this thread's context.
    auto plain = adopt(soup_server_new(nullptr, nullptr));
    soup_server_add_handler(
        plain.get(), nullptr,
        [](SoupServer*, SoupServerMessage* message, char const*, GHashTable*, gpointer) {
            static std::string const body(4096, 'a');
            soup_server_message_set_status(message, 200, nullptr);
            soup_server_message_set_response(message, "text/plain", SOUP_MEMORY_STATIC, body.data(),
                                             body.size());
        },
        nullptr, nullptr);
    soup_server_listen_local(plain.get(), 0, SOUP_SERVER_LISTEN_IPV4_ONLY, nullptr);
    GSList* uris = soup_server_get_uris(plain.get());
    std::string const plain_url =
        "http://127.0.0.1:" + std::to_string(g_uri_get_port(static_cast<GUri*>(uris->data))) +
        "/a.bin";
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));

    std::vector<double> through_proxy;
    std::vector<double> plain_loopback;
    for (int round = 0; round < rounds; ++round) {
        auto session =
            adopt(soup_session_new_with_options("proxy-resolver", resolver.get(), nullptr));
        through_proxy.push_back(timed_get(session.get(), site_url, proxy->certificate()));
        auto direct = adopt(soup_session_new());
        plain_loopback.push_back(timed_get(direct.get(), plain_url, nullptr));
    }
    std::vector<double> kept_alive;
    auto session = adopt(soup_session_new_with_options("proxy-resolver", resolver.get(), nullptr));
    timed_get(session.get(), site_url, proxy->certificate());
    for (int round = 0; round < rounds; ++round) {
        kept_alive.push_back(timed_get(session.get(), site_url, proxy->certificate()));
    }

    std::printf("site proxy, %d rounds, 4 KiB answers\n", rounds);
    print("new connection through the proxy (CONNECT + TLS + GET)", figures(through_proxy), 25);
    print("new plain loopback HTTP connection + GET", figures(plain_loopback), 25);
    print("GET on a kept-alive connection through the proxy", figures(kept_alive), 2);
    std::printf("cost of the proxy's TLS connection over a plain one: %.2f ms at p50\n",
                figures(through_proxy).p50 - figures(plain_loopback).p50);
    return 0;
}
