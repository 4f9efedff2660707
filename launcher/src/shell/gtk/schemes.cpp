// The web context's schemes: "zarvo", whose requests go to the program's `SchemeHandler` with a
// responder that answers on the main thread, and "zarvo-app", which serves the asset table to the
// launcher window.

#include "shell/gtk/gtk_shell.hpp"

#include <system_error>

namespace zarvo::shell::gtk {

namespace {

// The responder of one "zarvo" request: the WebKit request is held and answered on the main
// thread, whichever thread responds.
class SchemeSink final : public SchemeResponder::Sink {
public:
    SchemeSink(std::weak_ptr<GtkShell> const& shell, WebKitURISchemeRequest* request)
        : shell_(shell),
          request_(main_held(shell, static_cast<WebKitURISchemeRequest*>(g_object_ref(request)),
                             release_object<WebKitURISchemeRequest>)) {}

    void respond(SchemeResponse response) override {
        on_main([response = std::move(response)](WebKitURISchemeRequest* request) {
            finish(request, response);
        });
    }
    void fail() override {
        on_main([](WebKitURISchemeRequest* request) {
            GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED,
                                                "the request was dropped unanswered"));
            webkit_uri_scheme_request_finish_error(request, error.get());
        });
    }

    static void finish(WebKitURISchemeRequest* request, SchemeResponse const& response) {
        GBytesPtr bytes(g_bytes_new(response.body.data(), response.body.size()));
        auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
        auto answer = adopt(webkit_uri_scheme_response_new(
            stream.get(), static_cast<gint64>(response.body.size())));
        webkit_uri_scheme_response_set_status(answer.get(), response.status, nullptr);
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (auto const& [name, value] : response.headers) {
            if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
                webkit_uri_scheme_response_set_content_type(answer.get(), value.c_str());
            }
            soup_message_headers_append(headers, name.c_str(), value.c_str());
        }
        webkit_uri_scheme_response_set_http_headers(answer.get(), headers); // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, answer.get());
    }

private:
    template <typename Deliver> void on_main(Deliver deliver) {
        auto shell = shell_.lock();
        if (!shell) {
            return;
        }
        auto task = [request = std::move(request_), deliver = std::move(deliver)] {
            deliver(request.get());
        };
        if (shell->on_main_thread()) {
            task();
        } else {
            shell->post(std::move(task));
        }
    }

    std::weak_ptr<GtkShell> shell_;
    MainHeld<WebKitURISchemeRequest> request_;
};

void on_game_scheme(WebKitURISchemeRequest* request, GtkShell* shell) {
    shielded("game request", [&] { shell->scheme_request(request); });
}

void on_app_scheme(WebKitURISchemeRequest* request, GtkShell* shell) {
    shielded("page request", [&] { shell->app_scheme_request(request); });
}

} // namespace

void GtkShell::register_schemes(WebKitWebContext* context, WebProfile profile) {
    auto* security = webkit_web_context_get_security_manager(context);
    std::string const game(game_scheme);
    webkit_web_context_register_uri_scheme(
        context, game.c_str(), reinterpret_cast<WebKitURISchemeRequestCallback>(on_game_scheme),
        this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, game.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, game.c_str());
    if (profile == WebProfile::Launcher) {
        std::string const app(app_scheme);
        webkit_web_context_register_uri_scheme(
            context, app.c_str(), reinterpret_cast<WebKitURISchemeRequestCallback>(on_app_scheme),
            this, nullptr);
        webkit_security_manager_register_uri_scheme_as_secure(security, app.c_str());
    }
}

void GtkShell::scheme_request(WebKitURISchemeRequest* request) {
    SchemeRequest facts;
    facts.window_label = label_of(webkit_uri_scheme_request_get_web_view(request));
    char const* method = webkit_uri_scheme_request_get_http_method(request);
    facts.method = method != nullptr ? method : "GET";
    facts.uri = webkit_uri_scheme_request_get_uri(request);
    if (auto* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        soup_message_headers_foreach(
            headers,
            [](char const* name, char const* value, gpointer data) {
                static_cast<Headers*>(data)->emplace_back(name, value);
            },
            &facts.headers);
    }
    SchemeResponder responder(std::make_shared<SchemeSink>(weak_from_this(), request));
    if (!options_.on_scheme) {
        std::move(responder).respond(
            SchemeResponse{404, {{"Content-Type", "text/plain"}}, "not found"});
        return;
    }
    auto body = adopt(webkit_uri_scheme_request_get_http_body(request));
    if (!body) {
        options_.on_scheme(std::move(facts), std::move(responder));
        return;
    }
    // The body stream is fed from the web process; it is read off the main thread and the
    // handler then runs on the main thread as for every other request.
    auto held_body = main_held(weak_from_this(), body.release(), release_object<GInputStream>);
    auto state = std::make_shared<std::pair<SchemeRequest, SchemeResponder>>(std::move(facts),
                                                                             std::move(responder));
    try {
        std::thread([weak = weak_from_this(), held_body, state] {
            char buffer[16384];
            while (true) {
                gssize const got =
                    g_input_stream_read(held_body.get(), buffer, sizeof buffer, nullptr, nullptr);
                if (got <= 0) {
                    break;
                }
                state->first.body.append(buffer, static_cast<size_t>(got));
            }
            // The shell may have ended meanwhile; then the request is dropped (and fails).
            if (auto shell = weak.lock()) {
                auto* raw = shell.get();
                raw->post([raw, state] {
                    raw->options_.on_scheme(std::move(state->first), std::move(state->second));
                });
            }
        }).detach();
    } catch (std::system_error const&) {
        std::move(state->second)
            .respond(SchemeResponse{500, {{"Content-Type", "text/plain"}}, "no thread"});
    }
}

void GtkShell::app_scheme_request(WebKitURISchemeRequest* request) {
    auto respond = [request](std::uint16_t status, std::string_view type, std::string body) {
        SchemeSink::finish(request, SchemeResponse{status,
                                                   {{"Content-Type", std::string(type)},
                                                    {"Cache-Control", "no-cache"}},
                                                   std::move(body)});
    };
    // The program's own pages are for the launcher window only.
    if (label_of(webkit_uri_scheme_request_get_web_view(request)) != launcher_window_label) {
        respond(403, "text/plain", "forbidden");
        return;
    }
    auto path = app_page_path(webkit_uri_scheme_request_get_uri(request));
    auto asset = path ? options_.assets.find(*path) : std::nullopt;
    if (!asset) {
        respond(404, "text/plain", "not found");
        return;
    }
    auto bytes = decompress(*asset);
    if (!bytes) {
        respond(500, "text/plain", bytes.error());
        return;
    }
    respond(200, asset->content_type, std::move(*bytes));
}

} // namespace zarvo::shell::gtk
