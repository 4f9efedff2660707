#include "shell/gtk/site_proxy.hpp"

#include "shell/gtk/connect_request.hpp"
#include "shell/gtk/site_certificate.hpp"
#include "shell/gtk/socket_owner.hpp"

#include <gio/gunixsocketaddress.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <future>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

namespace zarvo::shell::gtk {

namespace {

// A game's gateway messages may be far above libsoup's default limit of 128 KiB.
constexpr guint64 largest_gateway_message = 64ull << 20;

std::string_view const established = "HTTP/1.1 200 Connection established\r\n\r\n";
std::string_view const bad_request =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
std::string_view const not_allowed =
    "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
std::string_view const bad_gateway =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

struct MainContextRelease {
    void operator()(GMainContext* context) const { g_main_context_unref(context); }
};
struct MainLoopRelease {
    void operator()(GMainLoop* loop) const { g_main_loop_unref(loop); }
};
struct SourceRelease {
    void operator()(GSource* source) const {
        g_source_destroy(source);
        g_source_unref(source);
    }
};
using SourcePtr = std::unique_ptr<GSource, SourceRelease>;

bool same_text_ignoring_case(std::string_view left, std::string_view right) {
    return left.size() == right.size() &&
           g_ascii_strncasecmp(left.data(), right.data(), left.size()) == 0;
}

std::string error_text(GError* error) {
    return error != nullptr && error->message != nullptr ? error->message : "unknown error";
}

// Runs `callback` once after `seconds` on `context`.
SourcePtr deadline(GMainContext* context, guint seconds, GSourceFunc callback, gpointer data) {
    SourcePtr source(g_timeout_source_new_seconds(seconds));
    g_source_set_callback(source.get(), callback, data, nullptr);
    g_source_attach(source.get(), context);
    return source;
}

// Frees `object` on the next turn of `context`: a signal handler must not free the object whose
// signal it is handling.
template <typename T> void free_later(GMainContext* context, std::unique_ptr<T> object) {
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, object.release(),
        [](gpointer memory) { std::unique_ptr<T>(static_cast<T*>(memory)); });
    g_source_attach(source, context);
    g_source_unref(source);
}

// Framing is the server's own: these headers of an answer are not passed on.
bool framing_header(std::string_view name) {
    for (std::string_view framing :
         {"Content-Length", "Transfer-Encoding", "Connection", "Keep-Alive", "Upgrade"}) {
        if (same_text_ignoring_case(name, framing)) {
            return true;
        }
    }
    return false;
}

char const* const gone_key = "zarvo-site-proxy-gone";

void watch_disconnection(SoupServerMessage* message) {
    g_signal_connect(message, "disconnected", G_CALLBACK(+[](SoupServerMessage* self, gpointer) {
                         g_object_set_data(G_OBJECT(self), gone_key, GINT_TO_POINTER(1));
                     }),
                     nullptr);
}

bool disconnected(SoupServerMessage* message) {
    return g_object_get_data(G_OBJECT(message), gone_key) != nullptr;
}

void finish_message(SoupServerMessage* message, SchemeResponse const& response) {
    soup_server_message_set_status(message, response.status, nullptr);
    auto* headers = soup_server_message_get_response_headers(message);
    for (auto const& [name, value] : response.headers) {
        if (!framing_header(name)) {
            soup_message_headers_append(headers, name.c_str(), value.c_str());
        }
    }
    bool const bodiless = response.status < 200 || response.status == 204 || response.status == 304;
    // libsoup leaves out the Content-Length of a 204 (its clients, WebKit's among them, then open
    // a new connection for the next request: one more TLS handshake, nothing lost).
    if (bodiless) {
        return;
    }
    soup_message_body_append(soup_server_message_get_response_body(message), SOUP_MEMORY_COPY,
                             response.body.data(), response.body.size());
    soup_message_headers_set_content_length(headers, static_cast<goffset>(response.body.size()));
}

} // namespace

bool valid_gateway_upstream(std::string_view base) {
    std::string_view const scheme = "wss://";
    if (!base.starts_with(scheme)) {
        return false;
    }
    std::string const authority(base.substr(scheme.size()));
    auto parsed = parse_connect_head("CONNECT " + authority + " HTTP/1.1\r\n\r\n");
    if (parsed) {
        return true;
    }
    // No port: the host alone.
    return authority.find(':') == std::string::npos && valid_host_name(authority);
}

// ---- The worker ----

struct SiteProxy::Worker : std::enable_shared_from_this<SiteProxy::Worker> {
    explicit Worker(SiteProxySettings given)
        : settings(std::move(given)), context(g_main_context_new()),
          loop(g_main_loop_new(context.get(), FALSE)) {}

    // Worker thread: everything the proxy needs before it accepts a connection.
    std::expected<void, std::string> open();
    // Worker thread, once the loop has ended.
    void close();

    // Any thread. Runs `task` on the worker; false once it has stopped (the task is dropped).
    bool invoke(std::function<void()> task) {
        std::lock_guard guard(mutex);
        if (!running) {
            return false;
        }
        g_main_context_invoke_full(
            context.get(), G_PRIORITY_DEFAULT,
            [](gpointer memory) -> gboolean {
                (*static_cast<std::function<void()>*>(memory))();
                return G_SOURCE_REMOVE;
            },
            std::make_unique<std::function<void()>>(std::move(task)).release(),
            [](gpointer memory) {
                std::unique_ptr<std::function<void()>>(static_cast<std::function<void()>*>(memory));
            });
        return true;
    }

    void accept(GSocketConnection* connection);
    void serve(SoupServerMessage* message);
    void relay_gateway(SoupServerMessage* message, std::string const& path);

    SiteProxySettings settings;
    std::unique_ptr<GMainContext, MainContextRelease> context;
    std::unique_ptr<GMainLoop, MainLoopRelease> loop;
    GObjectPtr<GTlsCertificate> certificate;
    GObjectPtr<SoupServer> server;
    GObjectPtr<GSocketService> service;
    GObjectPtr<SoupSession> gateway_session;
    GObjectPtr<GSocketClient> tunnel_client;
    std::filesystem::path socket_folder;
    std::uint16_t port = 0;

    std::mutex mutex;
    bool running = false; // guarded by mutex: whether tasks may still be queued
};

namespace {

using Worker = SiteProxy::Worker;

// One accepted connection until it is handed over: its CONNECT head read and decided, then the
// site's TLS handshake or the tunnel's connection, all within one deadline.
class Incoming {
public:
    Incoming(Worker* worker, GSocketConnection* connection)
        : worker_(worker), connection_(retain(connection)),
          cancellable_(adopt(g_cancellable_new())) {
        timer_ =
            deadline(worker_->context.get(), worker_->settings.deadline_seconds, on_deadline, this);
    }

    static void begin(Worker* worker, GSocketConnection* connection) {
        std::make_unique<Incoming>(worker, connection).release()->read_more();
    }

private:
    static gboolean on_deadline(gpointer data) {
        auto* self = static_cast<Incoming*>(data);
        g_cancellable_cancel(self->cancellable_.get());
        return G_SOURCE_CONTINUE; // the source goes with the object
    }

    void end() { std::unique_ptr<Incoming> self(this); }

    GInputStream* input() { return g_io_stream_get_input_stream(G_IO_STREAM(connection_.get())); }
    GOutputStream* output() {
        return g_io_stream_get_output_stream(G_IO_STREAM(connection_.get()));
    }

    void read_more() {
        g_input_stream_read_async(input(), buffer_, sizeof buffer_, G_PRIORITY_DEFAULT,
                                  cancellable_.get(), on_read, this);
    }

    static void on_read(GObject* source, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<Incoming*>(data);
        gssize const got = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
        if (got <= 0) {
            self->end();
            return;
        }
        self->received_.append(self->buffer_, static_cast<std::size_t>(got));
        std::size_t const end = connect_head_end(self->received_);
        if (end == 0) {
            if (self->received_.size() >= connect_head_limit) {
                self->refuse(bad_request);
            } else {
                self->read_more();
            }
            return;
        }
        // The client must wait for the answer before it sends anything through the tunnel.
        if (end > connect_head_limit || end != self->received_.size()) {
            self->refuse(bad_request);
            return;
        }
        self->decide();
    }

    void decide() {
        auto target = parse_connect_head(received_);
        if (!target) {
            refuse(target.error() == "not a CONNECT request" ? not_allowed : bad_request);
            return;
        }
        if (target->port == 443 && same_text_ignoring_case(target->host, worker_->settings.host)) {
            write(established, on_site_established);
            return;
        }
        g_socket_client_connect_to_host_async(
            worker_->tunnel_client.get(),
            (target->host + ":" + std::to_string(target->port)).c_str(), target->port,
            cancellable_.get(), on_tunnel_connected, this);
    }

    void write(std::string_view text, GAsyncReadyCallback done) {
        g_output_stream_write_all_async(output(), text.data(), text.size(), G_PRIORITY_DEFAULT,
                                        cancellable_.get(), done, this);
    }

    void refuse(std::string_view answer) { write(answer, on_refused); }

    static void on_refused(GObject* source, GAsyncResult* result, gpointer data) {
        g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, nullptr, nullptr);
        static_cast<Incoming*>(data)->end();
    }

    // ---- the game site: TLS here, then libsoup's server ----

    static void on_site_established(GObject* source, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<Incoming*>(data);
        if (!g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, nullptr, nullptr)) {
            self->end();
            return;
        }
        GError* error = nullptr;
        auto* tls = g_tls_server_connection_new(G_IO_STREAM(self->connection_.get()),
                                                self->worker_->certificate.get(), &error);
        if (tls == nullptr) {
            g_clear_error(&error);
            self->end();
            return;
        }
        self->tls_ = adopt(G_IO_STREAM(tls));
        g_tls_connection_handshake_async(G_TLS_CONNECTION(tls), G_PRIORITY_DEFAULT,
                                         self->cancellable_.get(), on_handshake, self);
    }

    static void on_handshake(GObject* source, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<Incoming*>(data);
        if (!g_tls_connection_handshake_finish(G_TLS_CONNECTION(source), result, nullptr)) {
            self->end();
            return;
        }
        auto* socket = self->connection_.get();
        auto local = adopt(g_socket_connection_get_local_address(socket, nullptr));
        auto remote = adopt(g_socket_connection_get_remote_address(socket, nullptr));
        soup_server_accept_iostream(self->worker_->server.get(), self->tls_.get(), local.get(),
                                    remote.get(), nullptr);
        self->end(); // the server holds the stream now
    }

    // ---- any other host: bytes both ways ----

    static void on_tunnel_connected(GObject* source, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<Incoming*>(data);
        auto* upstream =
            g_socket_client_connect_to_host_finish(G_SOCKET_CLIENT(source), result, nullptr);
        if (upstream == nullptr) {
            if (g_cancellable_is_cancelled(self->cancellable_.get())) {
                self->end();
            } else {
                self->refuse(bad_gateway);
            }
            return;
        }
        g_socket_set_option(g_socket_connection_get_socket(upstream), IPPROTO_TCP, TCP_NODELAY, 1,
                            nullptr);
        self->upstream_ = adopt(upstream);
        self->write(established, on_tunnel_established);
    }

    static void on_tunnel_established(GObject* source, GAsyncResult* result, gpointer data) {
        auto* self = static_cast<Incoming*>(data);
        if (g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, nullptr, nullptr)) {
            g_io_stream_splice_async(
                G_IO_STREAM(self->connection_.get()), G_IO_STREAM(self->upstream_.get()),
                static_cast<GIOStreamSpliceFlags>(G_IO_STREAM_SPLICE_CLOSE_STREAM1 |
                                                  G_IO_STREAM_SPLICE_CLOSE_STREAM2),
                G_PRIORITY_DEFAULT, nullptr,
                [](GObject*, GAsyncResult* done, gpointer) {
                    g_io_stream_splice_finish(done, nullptr);
                },
                nullptr);
        }
        self->end();
    }

    Worker* worker_;
    GObjectPtr<GSocketConnection> connection_;
    GObjectPtr<GCancellable> cancellable_;
    SourcePtr timer_;
    GObjectPtr<GIOStream> tls_;
    GObjectPtr<GSocketConnection> upstream_;
    std::string received_;
    char buffer_[1024];
};

// The responder of one request of the site: answered on the worker, whichever thread responds.
class SiteResponderSink final : public SchemeResponder::Sink {
public:
    SiteResponderSink(std::weak_ptr<Worker> worker, SoupServerMessage* message)
        : worker_(std::move(worker)), message_(retain(message)) {}

    void respond(SchemeResponse response) override { answer(std::move(response)); }
    void fail() override {
        answer(SchemeResponse{502, {{"Content-Type", "text/plain"}}, "no answer"});
    }

private:
    void answer(SchemeResponse response) {
        auto worker = worker_.lock();
        if (!worker) {
            return;
        }
        auto message = std::make_shared<GObjectPtr<SoupServerMessage>>(std::move(message_));
        worker->invoke([message, response = std::move(response)] {
            if (disconnected(message->get())) {
                return;
            }
            finish_message(message->get(), response);
            soup_server_message_unpause(message->get());
        });
    }

    std::weak_ptr<Worker> worker_;
    GObjectPtr<SoupServerMessage> message_;
};

// ---- The gateway relay ----

// The path and the query ("?..." or empty) of a request, percent-encoded. libsoup's server hands
// them over decoded; they are encoded again here, each character outside the unreserved ones and
// the delimiters that the part may hold. What the page sent encoded among those delimiters
// ("%2F" in a path, "%26" in a query) reaches the handler decoded.
std::pair<std::string, std::string> request_target(SoupServerMessage* message) {
    GUri* uri = soup_server_message_get_uri(message);
    char const* path = g_uri_get_path(uri);
    GCharPtr encoded_path(g_uri_escape_string(path != nullptr && *path != '\0' ? path : "/",
                                              G_URI_RESERVED_CHARS_ALLOWED_IN_PATH, FALSE));
    std::string query;
    if (char const* text = g_uri_get_query(uri)) {
        GCharPtr encoded_query(
            g_uri_escape_string(text, G_URI_RESERVED_CHARS_ALLOWED_IN_PATH "?", FALSE));
        query = "?" + std::string(encoded_query.get());
    }
    return {encoded_path.get(), std::move(query)};
}

bool gateway_path(std::string_view path) {
    return path == "/gw" || path.starts_with("/gw/");
}

bool websocket_upgrade(SoupServerMessage* message) {
    auto* headers = soup_server_message_get_request_headers(message);
    return soup_message_headers_header_contains(headers, "Upgrade", "websocket") != FALSE;
}

// A close code the other side may be sent: the one received when it is one of those, else
// normal closure for "no code given" and internal error for an abnormal end.
gushort forwarded_close_code(gushort code) {
    if ((code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) ||
        (code >= 3000 && code <= 4999)) {
        return code;
    }
    return code == 0 || code == 1005 ? 1000 : 1011;
}

// Both ends of a relayed gateway connection; freed once both have closed.
class GatewayRelay {
public:
    static void begin(Worker* worker, GObjectPtr<SoupWebsocketConnection> page,
                      GObjectPtr<SoupWebsocketConnection> upstream) {
        auto* relay = std::make_unique<GatewayRelay>().release();
        relay->worker_ = worker;
        relay->page_ = std::move(page);
        relay->upstream_ = std::move(upstream);
        for (auto* end : {relay->page_.get(), relay->upstream_.get()}) {
            g_object_set(end, "max-incoming-payload-size", largest_gateway_message, nullptr);
            relay->handlers_.push_back(
                {end, g_signal_connect(end, "message", G_CALLBACK(on_message), relay)});
            relay->handlers_.push_back(
                {end, g_signal_connect(end, "closed", G_CALLBACK(on_closed), relay)});
        }
    }

    ~GatewayRelay() {
        for (auto const& [end, handler] : handlers_) {
            g_signal_handler_disconnect(end, handler);
        }
    }

private:
    SoupWebsocketConnection* other(SoupWebsocketConnection* end) {
        return end == page_.get() ? upstream_.get() : page_.get();
    }

    static void on_message(SoupWebsocketConnection* end, gint type, GBytes* message,
                           GatewayRelay* self) {
        auto* to = self->other(end);
        if (soup_websocket_connection_get_state(to) == SOUP_WEBSOCKET_STATE_OPEN) {
            soup_websocket_connection_send_message(to, static_cast<SoupWebsocketDataType>(type),
                                                   message);
        }
    }

    static void on_closed(SoupWebsocketConnection* end, GatewayRelay* self) {
        auto* to = self->other(end);
        if (soup_websocket_connection_get_state(to) == SOUP_WEBSOCKET_STATE_OPEN) {
            soup_websocket_connection_close(
                to, forwarded_close_code(soup_websocket_connection_get_close_code(end)),
                soup_websocket_connection_get_close_data(end));
        }
        if (++self->closed_ == 2) {
            free_later(self->worker_->context.get(), std::unique_ptr<GatewayRelay>(self));
        }
    }

    Worker* worker_ = nullptr;
    GObjectPtr<SoupWebsocketConnection> page_;
    GObjectPtr<SoupWebsocketConnection> upstream_;
    std::vector<std::pair<SoupWebsocketConnection*, gulong>> handlers_;
    int closed_ = 0;
};

// A page's upgrade, paused while the upstream is asked; the page is accepted only once the
// upstream has accepted, with the protocol the upstream chose.
struct GatewayUpgrade {
    Worker* worker;
    GObjectPtr<SoupServerMessage> message;
    std::string origin;
    GObjectPtr<SoupWebsocketConnection> upstream;
    GObjectPtr<SoupWebsocketConnection> page;

    static void on_upstream(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<GatewayUpgrade> self(static_cast<GatewayUpgrade*>(data));
        auto* message = self->message.get();
        GError* error = nullptr;
        auto* upstream =
            soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &error);
        g_clear_error(&error);
        if (disconnected(message)) {
            if (upstream != nullptr) {
                soup_websocket_connection_close(upstream, 1001, nullptr);
                g_object_unref(upstream);
            }
            return;
        }
        if (upstream == nullptr) {
            soup_server_message_set_status(message, 502, nullptr);
            soup_message_headers_set_content_length(
                soup_server_message_get_response_headers(message), 0);
            soup_server_message_unpause(message);
            return;
        }
        self->upstream = adopt(upstream);
        std::string const protocol = soup_websocket_connection_get_protocol(upstream) != nullptr
                                         ? soup_websocket_connection_get_protocol(upstream)
                                         : "";
        std::string chosen = protocol;
        char* protocols[] = {chosen.data(), nullptr};
        if (!soup_websocket_server_process_handshake(
                message, nullptr, protocol.empty() ? nullptr : protocols, nullptr, nullptr)) {
            soup_websocket_connection_close(upstream, 1011, nullptr);
            soup_server_message_unpause(message);
            return;
        }
        auto* raw = self.release();
        g_signal_connect(message, "wrote-informational", G_CALLBACK(on_switched), raw);
        g_signal_connect(message, "disconnected", G_CALLBACK(on_page_gone), raw);
        soup_server_message_unpause(message);
    }

    // The page went away before the switch: the upstream is closed again.
    static void on_page_gone(SoupServerMessage* message, gpointer data) {
        std::unique_ptr<GatewayUpgrade> self(static_cast<GatewayUpgrade*>(data));
        g_signal_handlers_disconnect_by_data(message, data);
        soup_websocket_connection_close(self->upstream.get(), 1001, nullptr);
        // Read the context before the move: the order in which arguments are made is free.
        GMainContext* context = self->worker->context.get();
        free_later(context, std::move(self));
    }

    static void on_switched(SoupServerMessage* message, gpointer data) {
        std::unique_ptr<GatewayUpgrade> self(static_cast<GatewayUpgrade*>(data));
        g_signal_handlers_disconnect_by_data(message, data);
        auto stream = adopt(soup_server_message_steal_connection(message));
        char const* protocol = soup_websocket_connection_get_protocol(self->upstream.get());
        auto page = adopt(soup_websocket_connection_new(
            stream.get(), soup_server_message_get_uri(message), SOUP_WEBSOCKET_CONNECTION_SERVER,
            self->origin.empty() ? nullptr : self->origin.c_str(), protocol, nullptr));
        GatewayRelay::begin(self->worker, std::move(page), std::move(self->upstream));
    }
};

std::vector<std::string> requested_protocols(SoupMessageHeaders* headers) {
    std::vector<std::string> protocols;
    char const* list = soup_message_headers_get_list(headers, "Sec-WebSocket-Protocol");
    if (list == nullptr) {
        return protocols;
    }
    GStrvPtr parts(g_strsplit(list, ",", -1));
    for (auto** part = parts.get(); *part != nullptr; ++part) {
        std::string protocol = g_strstrip(*part);
        if (!protocol.empty()) {
            protocols.push_back(std::move(protocol));
        }
    }
    return protocols;
}

void on_site_request(SoupServer*, SoupServerMessage* message, char const*, GHashTable*,
                     gpointer data) {
    static_cast<Worker*>(data)->serve(message);
}

gboolean on_incoming_connection(GSocketService*, GSocketConnection* connection, GObject*,
                                gpointer data) {
    static_cast<Worker*>(data)->accept(connection);
    return TRUE;
}

} // namespace

void SiteProxy::Worker::accept(GSocketConnection* connection) {
    // Any local user can connect to 127.0.0.1: only the program's own user's processes (its web
    // processes) are served, and anyone else is closed on before a byte is read or written.
    if (!peer_is_own_user(g_socket_get_fd(g_socket_connection_get_socket(connection)))) {
        g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
        return;
    }
    // An answer leaves as several TLS records: with Nagle's algorithm the later ones wait for the
    // client's delayed acknowledgement, some 40 ms per answer.
    g_socket_set_option(g_socket_connection_get_socket(connection), IPPROTO_TCP, TCP_NODELAY, 1,
                        nullptr);
    Incoming::begin(this, connection);
}

void SiteProxy::Worker::serve(SoupServerMessage* message) {
    auto const [path, query] = request_target(message);
    if (gateway_path(path) && websocket_upgrade(message)) {
        relay_gateway(message, path);
        return;
    }
    SchemeRequest request;
    request.method = soup_server_message_get_method(message);
    request.uri = "https://" + settings.host + path + query;
    soup_message_headers_foreach(
        soup_server_message_get_request_headers(message),
        [](char const* name, char const* value, gpointer into) {
            static_cast<Headers*>(into)->emplace_back(name, value);
        },
        &request.headers);
    // The handler decides about ranges; libsoup would otherwise cut a whole answer itself.
    soup_message_headers_remove(soup_server_message_get_request_headers(message), "Range");
    GBytesPtr body(soup_message_body_flatten(soup_server_message_get_request_body(message)));
    gsize size = 0;
    auto const* bytes = static_cast<char const*>(g_bytes_get_data(body.get(), &size));
    if (bytes != nullptr) {
        request.body.assign(bytes, size);
    }

    soup_server_message_pause(message);
    watch_disconnection(message);
    SchemeResponder responder(std::make_shared<SiteResponderSink>(weak_from_this(), message));
    if (!settings.on_request) {
        std::move(responder).respond(
            SchemeResponse{404, {{"Content-Type", "text/plain"}}, "not found"});
        return;
    }
    settings.on_request(std::move(request), std::move(responder));
}

void SiteProxy::Worker::relay_gateway(SoupServerMessage* message, std::string const& path) {
    GError* error = nullptr;
    if (!soup_websocket_server_check_handshake(message, nullptr, nullptr, nullptr, &error)) {
        g_clear_error(&error);
        // Writes the refusal that fits the fault.
        soup_websocket_server_process_handshake(message, nullptr, nullptr, nullptr, nullptr);
        return;
    }
    std::string const address =
        (settings.gateway_upstream.empty() ? "wss://" + settings.host : settings.gateway_upstream) +
        path + request_target(message).second;
    auto upstream_message = adopt(soup_message_new("GET", address.c_str()));
    if (!upstream_message) {
        soup_server_message_set_status(message, 502, nullptr);
        return;
    }
    auto* page_headers = soup_server_message_get_request_headers(message);
    auto* upstream_headers = soup_message_get_request_headers(upstream_message.get());
    // What the browser itself would send to the site's own gateway.
    for (char const* name : {"Cookie", "User-Agent", "Accept-Language"}) {
        if (char const* value = soup_message_headers_get_one(page_headers, name)) {
            soup_message_headers_replace(upstream_headers, name, value);
        }
    }
    auto const protocols = requested_protocols(page_headers);
    std::vector<char*> protocol_list;
    for (auto const& protocol : protocols) {
        protocol_list.push_back(const_cast<char*>(protocol.c_str()));
    }
    protocol_list.push_back(nullptr);
    char const* origin = soup_message_headers_get_one(page_headers, "Origin");

    auto upgrade = std::make_unique<GatewayUpgrade>();
    upgrade->worker = this;
    upgrade->message = retain(message);
    upgrade->origin = origin != nullptr ? origin : "";
    soup_server_message_pause(message);
    watch_disconnection(message);
    soup_session_websocket_connect_async(gateway_session.get(), upstream_message.get(), origin,
                                         protocols.empty() ? nullptr : protocol_list.data(),
                                         G_PRIORITY_DEFAULT, nullptr, GatewayUpgrade::on_upstream,
                                         upgrade.release());
}

std::expected<void, std::string> SiteProxy::Worker::open() {
    auto fail = [](std::string const& step, GError* error) {
        std::string text = "shell: site proxy: " + step + ": " + error_text(error);
        g_clear_error(&error);
        return std::unexpected(std::move(text));
    };
    auto made = make_site_certificate(settings.host);
    if (!made) {
        return std::unexpected(made.error());
    }
    GError* error = nullptr;
    std::string const pem = made->certificate_pem + made->private_key_pem;
    certificate = adopt(g_tls_certificate_new_from_pem(pem.c_str(), -1, &error));
    if (!certificate) {
        return fail("certificate", error);
    }

    server = adopt(soup_server_new(nullptr, nullptr));
    soup_server_add_handler(server.get(), nullptr, on_site_request, this, nullptr);
    // libsoup closes a connection after every answer when its server has no listener of its
    // own. This one is never used: a Unix socket in a folder that only this user can enter.
    GCharPtr folder(g_dir_make_tmp("zarvo-site-XXXXXX", &error));
    if (!folder) {
        return fail("socket folder", error);
    }
    socket_folder = folder.get();
    auto unused = adopt(g_unix_socket_address_new((socket_folder / "unused").c_str()));
    if (!soup_server_listen(server.get(), G_SOCKET_ADDRESS(unused.get()),
                            static_cast<SoupServerListenOptions>(0), &error)) {
        return fail("listener", error);
    }

    gateway_session = adopt(soup_session_new());
    if (!settings.gateway_trust_anchor.empty()) {
        auto* database = g_tls_file_database_new(settings.gateway_trust_anchor.c_str(), &error);
        if (database == nullptr) {
            return fail("gateway trust anchor", error);
        }
        soup_session_set_tls_database(gateway_session.get(), database);
        g_object_unref(database);
    }
    tunnel_client = adopt(g_socket_client_new());
    g_socket_client_set_timeout(tunnel_client.get(), settings.deadline_seconds);

    service = adopt(g_socket_service_new());
    auto loopback = adopt(g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
    auto bind_to = adopt(g_inet_socket_address_new(loopback.get(), 0));
    GSocketAddress* bound = nullptr;
    if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service.get()), bind_to.get(),
                                       G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr, &bound,
                                       &error)) {
        return fail("listen", error);
    }
    port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
    g_object_unref(bound);
    g_signal_connect(service.get(), "incoming", G_CALLBACK(on_incoming_connection), this);
    g_socket_service_start(service.get());
    return {};
}

void SiteProxy::Worker::close() {
    if (service) {
        g_socket_service_stop(service.get());
        g_socket_listener_close(G_SOCKET_LISTENER(service.get()));
    }
    if (server) {
        soup_server_disconnect(server.get());
    }
    if (!socket_folder.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(socket_folder, ignored);
    }
}

std::expected<std::unique_ptr<SiteProxy>, std::string>
SiteProxy::start(SiteProxySettings settings) {
    if (!valid_host_name(settings.host)) {
        return std::unexpected("shell: site proxy: bad host " + settings.host);
    }
    if (!settings.gateway_upstream.empty() && !valid_gateway_upstream(settings.gateway_upstream)) {
        return std::unexpected("shell: site proxy: bad gateway upstream " +
                               settings.gateway_upstream);
    }
    auto worker = std::make_shared<Worker>(std::move(settings));
    std::promise<std::expected<void, std::string>> ready;
    auto started = ready.get_future();
    std::unique_ptr<SiteProxy> proxy(new SiteProxy());
    proxy->worker_ = worker;
    try {
        proxy->thread_ = std::thread([worker, ready = std::move(ready)]() mutable {
            g_main_context_push_thread_default(worker->context.get());
            auto opened = worker->open();
            if (opened) {
                std::lock_guard guard(worker->mutex);
                worker->running = true;
            }
            bool const ok = opened.has_value();
            ready.set_value(std::move(opened));
            if (ok) {
                g_main_loop_run(worker->loop.get());
            }
            worker->close();
            // What is still queued or open is dropped here, on the worker's own thread.
            worker->server.reset();
            worker->service.reset();
            worker->gateway_session.reset();
            worker->tunnel_client.reset();
            g_main_context_pop_thread_default(worker->context.get());
        });
    } catch (std::system_error const& error) {
        return std::unexpected("shell: site proxy: no thread: " + std::string(error.what()));
    }
    auto result = started.get();
    if (!result) {
        return std::unexpected(result.error()); // the destructor joins the thread
    }
    return proxy;
}

SiteProxy::~SiteProxy() {
    if (worker_) {
        {
            std::lock_guard guard(worker_->mutex);
            worker_->running = false;
        }
        // Queued, not called: the loop may not be running yet.
        GSource* quit = g_idle_source_new();
        g_source_set_callback(
            quit,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            worker_->loop.get(), nullptr);
        g_source_attach(quit, worker_->context.get());
        g_source_unref(quit);
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::uint16_t SiteProxy::port() const {
    return worker_->port;
}

std::string SiteProxy::address() const {
    return "http://127.0.0.1:" + std::to_string(worker_->port);
}

GTlsCertificate* SiteProxy::certificate() const {
    return worker_->certificate.get();
}

} // namespace zarvo::shell::gtk
