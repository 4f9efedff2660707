// The game site's proxy without a window: libsoup clients (and raw sockets for the CONNECT head)
// against the real proxy on 127.0.0.1, with loopback stand-ins for the gateway and for another
// https host. The test thread runs its own GLib main context while it waits; the proxy runs on
// its worker.

#include "shell/gtk/connect_request.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/site_certificate.hpp"
#include "shell/gtk/site_proxy.hpp"
#include "support/temp_folder.hpp"

#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using namespace zarvo::shell;
using namespace zarvo::shell::gtk;
using Clock = std::chrono::steady_clock;

constexpr char const* site = "www.zarvoonline.test";

// Turns the test thread's main context until `done` or the time is up.
bool turn_until(std::function<bool()> done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto const end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) {
            return false;
        }
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// What the scheme handler saw, and how it answers: by path.
struct Handler {
    std::mutex mutex;
    std::vector<SchemeRequest> seen;

    void operator()(SchemeRequest request, SchemeResponder responder) {
        auto const path = request.uri.substr(std::string("https://").size() + std::strlen(site));
        {
            std::lock_guard guard(mutex);
            seen.push_back(request);
        }
        if (path.starts_with("/drop")) {
            return; // the responder goes unanswered
        }
        // Answered from another thread, as the program's handler does.
        std::thread([path, request = std::move(request),
                     responder = std::move(responder)]() mutable {
            SchemeResponse response{200,
                                    {{"Content-Type", "text/plain"},
                                     {"Access-Control-Allow-Origin", "*"},
                                     {"Content-Length", "999"}}, // framing is the server's
                                    "body of " + path};
            if (path.starts_with("/range")) {
                response.status = 206;
                response.headers.emplace_back("Content-Range", "bytes 2-5/10");
                response.body = "2345";
            } else if (path.starts_with("/report")) {
                response.status = 204;
                response.body.clear();
            } else if (path.starts_with("/echo")) {
                response.body = request.method + " " + request.body;
            }
            std::move(responder).respond(std::move(response));
        }).detach();
    }

    SchemeRequest last() {
        std::lock_guard guard(mutex);
        return seen.back();
    }
};

std::string header(Headers const& headers, std::string_view name) {
    for (auto const& [key, value] : headers) {
        if (g_ascii_strcasecmp(key.c_str(), std::string(name).c_str()) == 0) {
            return value;
        }
    }
    return {};
}

GObjectPtr<GTlsCertificate> certificate_for(std::string_view host, std::string* pem_out = nullptr) {
    auto made = make_site_certificate(host);
    EXPECT_TRUE(made) << made.error();
    if (pem_out != nullptr) {
        *pem_out = made->certificate_pem;
    }
    std::string const pem = made->certificate_pem + made->private_key_pem;
    return adopt(g_tls_certificate_new_from_pem(pem.c_str(), -1, nullptr));
}

// A loopback https server: another host for the tunnel, and the gateway's stand-in.
struct LoopbackTlsServer {
    GObjectPtr<SoupServer> server;
    GObjectPtr<GTlsCertificate> certificate;
    std::string certificate_pem;
    std::uint16_t port = 0;
    std::string gateway_request; // path and query of the last gateway upgrade
    std::string gateway_cookie;
    std::string gateway_origin;
    std::vector<GObjectPtr<SoupWebsocketConnection>> sockets;

    LoopbackTlsServer() {
        certificate = certificate_for("127.0.0.1", &certificate_pem);
        server = adopt(soup_server_new("tls-certificate", certificate.get(), nullptr));
        soup_server_add_handler(
            server.get(), "/hello",
            [](SoupServer*, SoupServerMessage* message, char const*, GHashTable*, gpointer) {
                soup_server_message_set_status(message, 200, nullptr);
                soup_server_message_set_response(message, "text/plain", SOUP_MEMORY_STATIC,
                                                 "hello from elsewhere", 20);
            },
            nullptr, nullptr);
        char* protocols[] = {const_cast<char*>("game.v1"), nullptr};
        soup_server_add_websocket_handler(server.get(), "/gw", nullptr, protocols, on_socket, this,
                                          nullptr);
        auto loopback = adopt(g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
        auto address = adopt(g_inet_socket_address_new(loopback.get(), 0));
        GError* error = nullptr;
        EXPECT_TRUE(soup_server_listen(server.get(), G_SOCKET_ADDRESS(address.get()),
                                       SOUP_SERVER_LISTEN_HTTPS, &error))
            << (error ? error->message : "");
        GSList* uris = soup_server_get_uris(server.get());
        port = static_cast<std::uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data)));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }

    static void on_socket(SoupServer*, SoupServerMessage* message, char const* path,
                          SoupWebsocketConnection* connection, gpointer data) {
        auto* self = static_cast<LoopbackTlsServer*>(data);
        GUri* uri = soup_server_message_get_uri(message);
        self->gateway_request =
            std::string(path) + "?" + (g_uri_get_query(uri) != nullptr ? g_uri_get_query(uri) : "");
        auto* headers = soup_server_message_get_request_headers(message);
        auto text = [&](char const* name) {
            char const* value = soup_message_headers_get_one(headers, name);
            return std::string(value != nullptr ? value : "");
        };
        self->gateway_cookie = text("Cookie");
        self->gateway_origin = text("Origin");
        self->sockets.push_back(retain(connection));
        g_object_set(connection, "max-incoming-payload-size", guint64(1) << 20, nullptr);
        g_signal_connect(
            connection, "message",
            G_CALLBACK(+[](SoupWebsocketConnection* self, gint type, GBytes* message, gpointer) {
                gsize size = 0;
                auto const* data = static_cast<char const*>(g_bytes_get_data(message, &size));
                std::string const text(data, size);
                if (text == "close") {
                    soup_websocket_connection_close(self, 4001, "bye");
                    return;
                }
                std::string const answer = "echo:" + text;
                GBytesPtr bytes(g_bytes_new(answer.data(), answer.size()));
                soup_websocket_connection_send_message(
                    self, static_cast<SoupWebsocketDataType>(type), bytes.get());
            }),
            nullptr);
    }
};

class SiteProxyTest : public ::testing::Test {
protected:
    void SetUp() override { start_proxy({}); }

    void start_proxy(std::function<void(SiteProxySettings&)> adjust) {
        proxy.reset();
        SiteProxySettings settings;
        settings.host = site;
        settings.gateway_upstream = "wss://127.0.0.1:" + std::to_string(upstream.port);
        anchor_file = folder.path() / "anchor.pem";
        std::ofstream(anchor_file) << upstream.certificate_pem;
        settings.gateway_trust_anchor = anchor_file;
        settings.on_request = [this](SchemeRequest request, SchemeResponder responder) {
            handler(std::move(request), std::move(responder));
        };
        if (adjust) {
            adjust(settings);
        }
        auto started = SiteProxy::start(std::move(settings));
        ASSERT_TRUE(started) << started.error();
        proxy = std::move(*started);
        auto resolver = adopt(g_simple_proxy_resolver_new(proxy->address().c_str(), nullptr));
        session = adopt(soup_session_new_with_options("proxy-resolver", resolver.get(), nullptr));
    }

    // Accepts the proxy's certificate for the site and the loopback server's for 127.0.0.1.
    void trust(SoupMessage* message) {
        g_signal_connect(message, "accept-certificate",
                         G_CALLBACK(+[](SoupMessage*, GTlsCertificate* peer, GTlsCertificateFlags,
                                        SiteProxyTest* self) -> gboolean {
                             return g_tls_certificate_is_same(peer, self->proxy->certificate()) ||
                                    g_tls_certificate_is_same(peer,
                                                              self->upstream.certificate.get());
                         }),
                         this);
    }

    struct Answer {
        guint status = 0;
        std::string body;
        std::string content_type;
        std::string content_range;
        goffset content_length = -1;
        guint64 connection = 0;
        std::string error;
    };

    Answer fetch(std::string const& method, std::string const& url,
                 std::function<void(SoupMessage*)> prepare = {}) {
        auto message = adopt(soup_message_new(method.c_str(), url.c_str()));
        trust(message.get());
        if (prepare) {
            prepare(message.get());
        }
        struct Pending {
            GBytes* bytes = nullptr;
            GError* error = nullptr;
            bool done = false;
        } pending;
        soup_session_send_and_read_async(
            session.get(), message.get(), G_PRIORITY_DEFAULT, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                auto* state = static_cast<Pending*>(data);
                state->bytes =
                    soup_session_send_and_read_finish(SOUP_SESSION(source), result, &state->error);
                state->done = true;
            },
            &pending);
        Answer answer;
        if (!turn_until([&] { return pending.done; })) {
            answer.error = "timed out";
            return answer;
        }
        if (pending.error != nullptr) {
            answer.error = pending.error->message;
            g_clear_error(&pending.error);
            return answer;
        }
        GBytesPtr bytes(pending.bytes);
        gsize size = 0;
        auto const* data = static_cast<char const*>(g_bytes_get_data(bytes.get(), &size));
        answer.body.assign(data != nullptr ? data : "", size);
        answer.status = soup_message_get_status(message.get());
        auto* headers = soup_message_get_response_headers(message.get());
        auto text = [&](char const* name) {
            char const* value = soup_message_headers_get_one(headers, name);
            return std::string(value != nullptr ? value : "");
        };
        answer.content_type = text("Content-Type");
        answer.content_range = text("Content-Range");
        answer.content_length = soup_message_headers_get_content_length(headers);
        answer.connection = soup_message_get_connection_id(message.get());
        return answer;
    }

    zarvo::testing::TempFolder folder;
    LoopbackTlsServer upstream;
    std::filesystem::path anchor_file;
    Handler handler;
    std::unique_ptr<SiteProxy> proxy;
    GObjectPtr<SoupSession> session;
};

TEST_F(SiteProxyTest, TheSitesRequestsReachTheHandlerUnderTheirHttpsAddress) {
    auto answer = fetch("GET", std::string("https://") + site + "/assets/a%20b.png?v=3&x=1",
                        [](SoupMessage* message) {
                            soup_message_headers_append(soup_message_get_request_headers(message),
                                                        "Range", "bytes=0-");
                        });
    ASSERT_EQ(answer.error, "");
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, "body of /assets/a%20b.png?v=3&x=1");
    EXPECT_EQ(answer.content_type, "text/plain");
    EXPECT_EQ(answer.content_length, static_cast<goffset>(answer.body.size()));
    auto const request = handler.last();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.uri, std::string("https://") + site + "/assets/a%20b.png?v=3&x=1");
    EXPECT_EQ(header(request.headers, "Range"), "bytes=0-");
}

TEST_F(SiteProxyTest, ConnectionsStayOpenAcrossAnswers) {
    auto first = fetch("GET", std::string("https://") + site + "/range", [](SoupMessage* message) {
        soup_message_headers_append(soup_message_get_request_headers(message), "Range",
                                    "bytes=2-5");
    });
    EXPECT_EQ(first.status, 206u);
    EXPECT_EQ(first.content_range, "bytes 2-5/10");
    EXPECT_EQ(first.body, "2345");
    auto second = fetch("GET", std::string("https://") + site + "/after");
    EXPECT_EQ(second.status, 200u);
    auto report = fetch("GET", std::string("https://") + site + "/report");
    EXPECT_EQ(report.status, 204u);
    EXPECT_EQ(report.body, "");
    EXPECT_EQ(second.connection, first.connection) << "one TLS connection for all three";
    EXPECT_EQ(report.connection, first.connection);
}

TEST_F(SiteProxyTest, PostBodiesAndHeadRequestsPassThrough) {
    auto post = fetch("POST", std::string("https://") + site + "/echo", [](SoupMessage* message) {
        GBytesPtr body(g_bytes_new_static("hello post", 10));
        soup_message_set_request_body_from_bytes(message, "text/plain", body.get());
    });
    EXPECT_EQ(post.body, "POST hello post");
    auto head = fetch("HEAD", std::string("https://") + site + "/page");
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.body, "");
    EXPECT_EQ(head.content_length, static_cast<goffset>(std::string("body of /page").size()));
    EXPECT_EQ(handler.last().method, "HEAD");
}

TEST_F(SiteProxyTest, AnUnansweredRequestGetsABadGateway) {
    auto answer = fetch("GET", std::string("https://") + site + "/drop");
    EXPECT_EQ(answer.status, 502u);
}

TEST_F(SiteProxyTest, AnotherHttpsHostIsTunnelledToItself) {
    auto answer = fetch("GET", "https://127.0.0.1:" + std::to_string(upstream.port) + "/hello");
    ASSERT_EQ(answer.error, "");
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, "hello from elsewhere");
}

TEST_F(SiteProxyTest, TheSitesCertificateIsForTheSiteAloneAndRefusedWithoutThePin) {
    auto message = adopt(soup_message_new("GET", (std::string("https://") + site + "/x").c_str()));
    GError* error = nullptr;
    GBytesPtr bytes(soup_session_send_and_read(session.get(), message.get(), nullptr, &error));
    ASSERT_NE(error, nullptr) << "an unpinned client must refuse the made certificate";
    EXPECT_TRUE(g_error_matches(error, G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE)) << error->message;
    g_clear_error(&error);
}

// ---- The gateway relay ----

struct Socket {
    GObjectPtr<SoupWebsocketConnection> connection;
    std::vector<std::string> received;
    gushort close_code = 0;
    bool closed = false;
    std::string error;
};

Socket open_gateway(SoupSession* session, SiteProxyTest* test, std::string const& path,
                    std::function<void(SoupMessage*)> trust) {
    Socket socket;
    auto message = adopt(soup_message_new("GET", (std::string("wss://") + site + path).c_str()));
    trust(message.get());
    soup_message_headers_append(soup_message_get_request_headers(message.get()), "Cookie",
                                "token=abc");
    char* protocols[] = {const_cast<char*>("game.v1"), nullptr};
    bool done = false;
    struct State {
        Socket* socket;
        bool* done;
    } state{&socket, &done};
    soup_session_websocket_connect_async(
        session, message.get(), (std::string("https://") + site).c_str(), protocols,
        G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* state = static_cast<State*>(data);
            GError* error = nullptr;
            auto* connection =
                soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &error);
            if (connection == nullptr) {
                state->socket->error = error->message;
                g_clear_error(&error);
            } else {
                state->socket->connection = adopt(connection);
            }
            *state->done = true;
        },
        &state);
    EXPECT_TRUE(turn_until([&] { return done; }));
    (void)test;
    return socket;
}

void watch(Socket& socket) {
    g_object_set(socket.connection.get(), "max-incoming-payload-size", guint64(1) << 20, nullptr);
    g_signal_connect(socket.connection.get(), "message",
                     G_CALLBACK(+[](SoupWebsocketConnection*, gint, GBytes* message, Socket* self) {
                         gsize size = 0;
                         auto const* data =
                             static_cast<char const*>(g_bytes_get_data(message, &size));
                         self->received.emplace_back(data, size);
                     }),
                     &socket);
    g_signal_connect(socket.connection.get(), "closed",
                     G_CALLBACK(+[](SoupWebsocketConnection* connection, Socket* self) {
                         self->close_code = soup_websocket_connection_get_close_code(connection);
                         self->closed = true;
                     }),
                     &socket);
}

TEST_F(SiteProxyTest, TheGatewayIsRelayedMessageByMessageWithTheUpstreamsProtocol) {
    auto socket = open_gateway(session.get(), this, "/gw/play?room=7",
                               [this](SoupMessage* message) { trust(message); });
    ASSERT_EQ(socket.error, "");
    ASSERT_TRUE(socket.connection);
    watch(socket);
    EXPECT_STREQ(soup_websocket_connection_get_protocol(socket.connection.get()), "game.v1");
    EXPECT_EQ(upstream.gateway_request, "/gw/play?room=7");
    EXPECT_EQ(upstream.gateway_cookie, "token=abc");
    EXPECT_EQ(upstream.gateway_origin, std::string("https://") + site);

    soup_websocket_connection_send_text(socket.connection.get(), "hello");
    std::string const big(300 * 1024, 'x'); // above libsoup's default message limit
    GBytesPtr big_bytes(g_bytes_new(big.data(), big.size()));
    soup_websocket_connection_send_binary(socket.connection.get(), big.data(), big.size());
    ASSERT_TRUE(turn_until([&] { return socket.received.size() == 2; }));
    EXPECT_EQ(socket.received[0], "echo:hello");
    EXPECT_EQ(socket.received[1], "echo:" + big);

    soup_websocket_connection_send_text(socket.connection.get(), "close");
    ASSERT_TRUE(turn_until([&] { return socket.closed; }));
    EXPECT_EQ(socket.close_code, 4001) << "the upstream's close code reaches the page";
    // Let the relay's own clean-up run.
    turn_until([] { return false; }, std::chrono::seconds(0));
}

TEST_F(SiteProxyTest, AnOrdinaryRequestUnderTheGatewayPathGoesToTheHandler) {
    auto answer = fetch("GET", std::string("https://") + site + "/gw/site/news.json");
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, "body of /gw/site/news.json");
}

TEST_F(SiteProxyTest, AnUnreachableGatewayRefusesTheUpgrade) {
    start_proxy([](SiteProxySettings& settings) {
        settings.gateway_upstream = "wss://127.0.0.1:9"; // nothing listens there
    });
    auto socket =
        open_gateway(session.get(), this, "/gw/", [this](SoupMessage* message) { trust(message); });
    EXPECT_FALSE(socket.connection);
    EXPECT_NE(socket.error, "");
}

TEST_F(SiteProxyTest, AnUntrustedGatewayRefusesTheUpgrade) {
    start_proxy([](SiteProxySettings& settings) { settings.gateway_trust_anchor.clear(); });
    auto socket =
        open_gateway(session.get(), this, "/gw/", [this](SoupMessage* message) { trust(message); });
    EXPECT_FALSE(socket.connection) << "the system does not trust the stand-in's certificate";
}

// ---- The CONNECT head, over a raw socket ----

struct RawClient {
    int descriptor = -1;
    explicit RawClient(std::uint16_t port) {
        descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ~RawClient() { ::close(descriptor); }
    void send(std::string_view text) const {
        EXPECT_EQ(::send(descriptor, text.data(), text.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(text.size()));
    }
    // Everything until the peer closes, or until `enough` bytes, or the time is up.
    std::string read(std::size_t enough = SIZE_MAX, int milliseconds = 15000) const {
        std::string received;
        auto const end = Clock::now() + std::chrono::milliseconds(milliseconds);
        while (received.size() < enough && Clock::now() < end) {
            pollfd wait{descriptor, POLLIN, 0};
            if (::poll(&wait, 1, 100) <= 0) {
                continue;
            }
            char buffer[4096];
            auto const got = ::recv(descriptor, buffer, sizeof buffer, 0);
            if (got <= 0) {
                break;
            }
            received.append(buffer, static_cast<std::size_t>(got));
        }
        return received;
    }
};

struct Refusal {
    char const* name;
    std::string head;
    char const* status_line;
};

TEST_F(SiteProxyTest, MalformedConnectHeadsAreRefusedAndClosed) {
    std::string const too_long =
        "CONNECT example.test:443 HTTP/1.1\r\nX-Fill: " + std::string(9000, 'a') + "\r\n\r\n";
    std::vector<Refusal> const cases{
        {"not CONNECT", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 405"},
        {"bad host", "CONNECT a_b.test:443 HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
        {"port zero", "CONNECT a.test:0 HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
        {"port too big", "CONNECT a.test:65536 HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
        {"no port", "CONNECT a.test HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
        {"bytes after the head", "CONNECT a.test:443 HTTP/1.1\r\n\r\nextra", "HTTP/1.1 400"},
        {"too long", too_long, "HTTP/1.1 400"},
    };
    for (auto const& refusal : cases) {
        RawClient client(proxy->port());
        client.send(refusal.head);
        auto const answer = client.read();
        EXPECT_TRUE(answer.starts_with(refusal.status_line)) << refusal.name << ": " << answer;
    }
}

TEST_F(SiteProxyTest, AHeadThatNeverEndsIsDroppedAtTheDeadline) {
    start_proxy([](SiteProxySettings& settings) { settings.deadline_seconds = 1; });
    RawClient client(proxy->port());
    client.send("CONNECT a.test:443 HTTP/1.1\r\n");
    auto const started = Clock::now();
    auto const answer = client.read(SIZE_MAX, 10000);
    EXPECT_EQ(answer, "");
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(5)) << "closed at the deadline";
}

TEST_F(SiteProxyTest, ATunnelCarriesBytesOnlyAndNeverTheConnectHeaders) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::string upstream_saw;
    std::thread upstream_thread([&] {
        int const accepted = ::accept(listener, nullptr, nullptr);
        char buffer[256];
        auto const got = ::recv(accepted, buffer, sizeof buffer, 0);
        upstream_saw.assign(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
        ::send(accepted, "pong", 4, MSG_NOSIGNAL);
        ::close(accepted);
    });
    RawClient client(proxy->port());
    client.send("CONNECT 127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
                " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: secret=1\r\n\r\n");
    std::string const established = "HTTP/1.1 200 Connection established\r\n\r\n";
    EXPECT_EQ(client.read(established.size()), established);
    client.send("ping");
    EXPECT_EQ(client.read(), "pong");
    upstream_thread.join();
    ::close(listener);
    EXPECT_EQ(upstream_saw, "ping");
}

TEST_F(SiteProxyTest, ATunnelToAClosedPortAnswersBadGateway) {
    RawClient client(proxy->port());
    client.send("CONNECT 127.0.0.1:9 HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(client.read().starts_with("HTTP/1.1 502"));
}

// What a child process that has become `uid` gets from the proxy for `head`: the first bytes of
// the answer, "" when the connection was closed without one, or "<...>" for a failure of its own.
std::string answer_as_user(uid_t uid, std::uint16_t port, std::string const& head) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        return "<no pipe>";
    }
    pid_t const child = ::fork();
    if (child < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return "<no child>";
    }
    if (child == 0) {
        // Only system calls from here: the parent has threads.
        char answer[64] = "<cannot become the user>";
        ssize_t size = 24;
        if (::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 &&
            ::setresuid(uid, uid, uid) == 0) {
            size = 0;
            int const client = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(port);
            if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::send(client, head.data(), head.size(), MSG_NOSIGNAL) ==
                    static_cast<ssize_t>(head.size())) {
                pollfd ready{client, POLLIN, 0};
                if (::poll(&ready, 1, 10000) == 1) {
                    size = std::max<ssize_t>(::recv(client, answer, sizeof answer, 0), 0);
                } else {
                    size = 9;
                    std::memcpy(answer, "<timeout>", 9);
                }
            } else {
                size = 12;
                std::memcpy(answer, "<no connect>", 12);
            }
        }
        (void)!::write(report[1], answer, static_cast<std::size_t>(size));
        ::_exit(0);
    }
    ::close(report[1]);
    std::string answer;
    char buffer[64];
    ssize_t got = 0;
    while ((got = ::read(report[0], buffer, sizeof buffer)) > 0) {
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(report[0]);
    ::waitpid(child, nullptr, 0);
    return answer;
}

// As root, a child process connects as itself and as nobody: only the program's own user is
// answered; nobody's connection is closed before anything is read, and its tunnel never opens.
TEST_F(SiteProxyTest, ConnectionsOfAnotherUserAreClosedUnanswered) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to connect as another user";
    }
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::string const tunnel =
        "CONNECT 127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + " HTTP/1.1\r\n\r\n";
    std::string const to_site = std::string("CONNECT ") + site + ":443 HTTP/1.1\r\n\r\n";
    std::string const established = "HTTP/1.1 200 Connection established";

    struct Case {
        char const* name;
        uid_t uid;
        std::string head;
        bool answered;
    };
    std::vector<Case> const cases{
        {"own user, the site", 0, to_site, true},
        {"nobody, the site", 65534, to_site, false},
        {"nobody, a tunnel", 65534, tunnel, false},
        {"nobody, not a CONNECT", 65534, "GET / HTTP/1.1\r\n\r\n", false},
    };
    for (auto const& test : cases) {
        auto const answer = answer_as_user(test.uid, proxy->port(), test.head);
        if (answer == "<cannot become the user>") {
            GTEST_SKIP() << "cannot become nobody here";
        }
        if (test.answered) {
            EXPECT_TRUE(answer.starts_with(established)) << test.name << ": " << answer;
        } else {
            EXPECT_EQ(answer, "") << test.name;
        }
    }
    pollfd waiting{listener, POLLIN, 0};
    EXPECT_EQ(::poll(&waiting, 1, 200), 0) << "the refused tunnel reached its target";
    ::close(listener);
}

TEST(SiteProxyStartTest, BadSettingsAreRefused) {
    struct Case {
        char const* name;
        SiteProxySettings settings;
    };
    std::vector<Case> cases;
    cases.push_back({"empty host", SiteProxySettings{}});
    cases.push_back({"host with a path", SiteProxySettings{"a.test/x", "", "", {}, 10}});
    cases.push_back({"upstream not wss", SiteProxySettings{"a.test", "ws://a.test", "", {}, 10}});
    cases.push_back(
        {"upstream with a path", SiteProxySettings{"a.test", "wss://a.test/gw", "", {}, 10}});
    cases.push_back(
        {"missing anchor", SiteProxySettings{"a.test", "", "/nonexistent/anchor.pem", {}, 10}});
    for (auto& item : cases) {
        auto started = SiteProxy::start(std::move(item.settings));
        EXPECT_FALSE(started) << item.name;
        if (!started) {
            EXPECT_TRUE(started.error().starts_with("shell: site proxy: ")) << started.error();
        }
    }
}

} // namespace
