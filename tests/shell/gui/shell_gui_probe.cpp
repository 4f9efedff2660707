// A small program on the real shell for the GUI tests: it opens a window on a test page (or the
// launcher's own page), lets the page exercise the bridge, the events and the "zarvo" scheme, and
// prints what the page reported as "key value" lines on stdout, then "done".
//
//   shell_gui_probe <scenario> [arguments...]
//
// Scenarios: builtin, bridge, events, frame, scheme, navigate, dialog, windows, restart, game,
// game-main, site (the game site's https origin through the site proxy, with a gateway and another
// https host as loopback stand-ins), bad-site, wait (for the single-
// instance test: prints "ready", then on a second start prints "second <args> <folder>" and ends).

#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/site_certificate.hpp"
#include "shell/shell.hpp"

#include <brotli/encode.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace shell = zarvo::shell;

// Lines come from the main thread and from the worker threads started below; the lock keeps one
// line from being mixed into another.
std::mutex output_mutex;

// endl flushes after each line, so a reader on a pipe sees it at once, and nothing is lost when
// the watchdog in main ends the process with _Exit, which does not flush streams.
void print(std::string const& key, std::string const& value) {
    std::lock_guard guard(output_mutex);
    std::cout << key << ' ' << value << std::endl;
}

// The load handler runs the scenario named by window.PROBE, which main sets through an init
// script, and invokes "done" even after an error, so a failing scenario still ends the run. Each
// report is awaited, which keeps the printed lines in order. In the frame scenario a sandboxed
// iframe tries to reach the bridge by a DOM event and by the message handler; on_command counts
// what gets through. Its closing script tag is written with a backslash, since the HTML parser
// would otherwise end the outer script there.
constexpr char const* test_page = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>probe</title></head><body><script>
"use strict";
const report = (key, value) => zarvoShell.invoke("report", { key, value: String(value) });
const pause = (ms) => new Promise((done) => setTimeout(done, ms));
async function until(test, ms) {
  for (let waited = 0; waited < ms && !test(); waited += 20) await pause(20);
}
const scenarios = {
  async bridge() {
    await report("echo", JSON.stringify(await zarvoShell.invoke("echo", { a: 1, s: "\u00e9" })));
    try { await zarvoShell.invoke("fail"); await report("fail", "resolved"); }
    catch (e) { await report("fail", typeof e + ":" + e); }
    try { await zarvoShell.invoke("plugin:dialog|save", {}); await report("save", "resolved"); }
    catch (e) { await report("save", e); }
    await report("version", await zarvoShell.invoke("plugin:app|version"));
  },
  async events() {
    const got = [];
    const unlisten = await zarvoShell.listen("tick", (e) => got.push(e));
    await zarvoShell.invoke("emit", { n: 1 });
    await until(() => got.length > 0, 5000);
    await report("event", JSON.stringify(got[0]));
    unlisten();
    await pause(100);
    await zarvoShell.invoke("emit", { n: 2 });
    await pause(300);
    await report("after-unlisten", got.length);
  },
  async frame() {
    const seen = new Promise((done) => addEventListener("message", (e) => done(e.data)));
    const frame = document.createElement("iframe");
    frame.setAttribute("sandbox", "allow-scripts");
    frame.srcdoc = `<script>
      parent.postMessage(JSON.stringify({ shell: typeof window.zarvoShell,
        handler: typeof (window.webkit && window.webkit.messageHandlers &&
                         window.webkit.messageHandlers.zarvoBridge) }), "*");
      document.dispatchEvent(new CustomEvent("zarvo-shell:call",
        { detail: JSON.stringify({ id: 1, cmd: "frame-call", args: {} }) }));
      try { window.webkit.messageHandlers.zarvoBridge.postMessage("{\\"cmd\\":\\"frame-call\\"}"); }
      catch (e) {}
    <\/script>`;
    document.body.appendChild(frame);
    await report("frame", await seen);
    await pause(1000);
    await report("frame-calls", await zarvoShell.invoke("frame-calls"));
  },
  async scheme() {
    const base = "zarvo://www.zarvoonline.test";
    const ok = await fetch(base + "/ok");
    await report("ok", ok.status + " " + ok.headers.get("content-type") + " " + await ok.text());
    const range = await fetch(base + "/range", { headers: { Range: "bytes=2-5" } });
    await report("range", range.status + " " + range.headers.get("content-range") + " " + await range.text());
    const missing = await fetch(base + "/missing");
    await report("missing", missing.status);
    const post = await fetch(base + "/echo", { method: "POST", body: "hello post" });
    await report("post", post.status + " " + await post.text());
  },
  async dialog() {
    await report("ask", await zarvoShell.dialog.ask("Delete the game files?",
                                                     { title: "Zarvo Online", kind: "warning" }));
    await report("open", await zarvoShell.dialog.open({ directory: true, multiple: false,
                                                        title: "Pick", defaultPath: "/" }));
    await report("open-cancel", await zarvoShell.dialog.open({ directory: true, title: "Pick" }));
  },
  async language() {
    await report("language", navigator.language);
  },
  async navigate() {
    const opened = window.open("http://127.0.0.1:9/popup");
    await report("open", opened === null ? "null" : "window");
    location.href = "http://127.0.0.1:9/away";
    await pause(1000);
    await report("still", location.href);
  },
};
window.addEventListener("load", async () => {
  try { await scenarios[window.PROBE](); } catch (e) { await report("error", e); }
  await zarvoShell.invoke("done");
});
</script></body></html>
)HTML";

// This page puts its findings in the query of a single GET, because it cannot count on a bridge to
// report through; typeof gives "undefined" for whatever the page was not given. serve() prints the
// query and ends the run.
constexpr char const* game_page = R"HTML(<!doctype html>
<html><head><title>game</title></head><body><script>
(async () => {
  let app;
  try { app = (await fetch("zarvo-app://localhost/index.html")).status; } catch (e) { app = "refused"; }
  fetch("/report?protocol=" + location.protocol + "&shell=" + typeof window.zarvoShell +
        "&init=" + window.INIT_RAN +
        "&handler=" + typeof (window.webkit && window.webkit.messageHandlers &&
                              window.webkit.messageHandlers.zarvoBridge) +
        "&app=" + app);
})();
</script></body></html>
)HTML";

// The game site's page under its https origin: everything a game needs of the origin.
constexpr char const* site_page = R"HTML(<!doctype html>
<html><head><title>site</title></head><body><script>
(async () => {
  const r = { protocol: location.protocol, shell: typeof window.zarvoShell, init: window.INIT_RAN };
  const range = await fetch("/range", { headers: { Range: "bytes=2-5" } });
  r.range = range.status + " " + range.headers.get("content-range") + " " + await range.text();
  document.cookie = "probe=1; path=/";
  r.cookie = document.cookie;
  try {
    const other = await fetch(window.OTHER_HOST + "/hello");
    r.tunnel = other.status + " " + await other.text();
  } catch (e) { r.tunnel = "failed " + e; }
  r.gateway = await new Promise((done) => {
    const socket = new WebSocket("wss://" + location.host + "/gw/echo?room=1", ["game.v1"]);
    socket.onopen = () => socket.send("hi");
    socket.onmessage = (event) => { done(event.data + " " + socket.protocol); socket.close(); };
    socket.onerror = () => done("error");
  });
  r.audio = await new Promise((done) => {
    const audio = new Audio("/tone.wav");
    audio.onended = () => done("ended");
    audio.onerror = () => done("error " + (audio.error && audio.error.code));
    audio.play().catch((e) => done("refused " + e.name));
  });
  await fetch("/report", { method: "POST", body: JSON.stringify(r) });
})();
</script></body></html>
)HTML";

// A short tone as a WAV file: 0.3 s of 440 Hz, 8 kHz mono 16-bit.
std::string tone_wav() {
    std::uint32_t const rate = 8000;
    // The multiplication comes first, so the integers stay exact: 8000 * 3 / 10 is 2400 samples,
    // or 4800 bytes of data.
    std::uint32_t const samples = rate * 3 / 10;
    std::string data;
    for (std::uint32_t index = 0; index < samples; ++index) {
        // A peak of 8000 stays well inside the 16-bit range of 32767.
        auto const value =
            static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440 * index / rate));
        // WAV stores its numbers with the low byte first, and the two helpers below do the same
        // for the header fields.
        data.push_back(static_cast<char>(value & 0xff));
        data.push_back(static_cast<char>((value >> 8) & 0xff));
    }
    auto le32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v), static_cast<char>(v >> 8),
                           static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
    };
    auto le16 = [](std::uint16_t v) {
        return std::string{static_cast<char>(v), static_cast<char>(v >> 8)};
    };
    // The RIFF size counts everything after its own field: 4 bytes of "WAVE", 24 of the format
    // chunk and 8 of the data chunk's head make 36, plus 4800 of samples gives 4836. At 2 bytes a
    // sample the byte rate is 16000.
    return "RIFF" + le32(36 + static_cast<std::uint32_t>(data.size())) + "WAVEfmt " + le32(16) +
           le16(1) + le16(1) + le32(rate) + le32(rate * 2) + le16(2) + le16(16) + "data" +
           le32(static_cast<std::uint32_t>(data.size())) + data;
}

// The loopback stand-ins of the site scenario, on the main thread's context: "another host"
// (GET /hello) and the gateway (a WebSocket echo on /gw), both over TLS with a certificate made
// for 127.0.0.1.
struct StandIns {
    // The server has to live as long as the shell runs, so main keeps this object in its own scope
    // and not inside the branch that starts it.
    zarvo::shell::gtk::GObjectPtr<SoupServer> server;
    // Stays 0 until start() has succeeded.
    std::uint16_t port = 0;
    std::filesystem::path certificate_file;

    // Has to finish before main fills in the site options, because the port and the certificate
    // file are known only afterwards. Requests are answered once the main loop is running. On
    // failure the error text comes back and the port remains 0.
    std::expected<void, std::string> start(std::filesystem::path const& folder) {
        auto made = zarvo::shell::gtk::make_site_certificate("127.0.0.1");
        if (!made) {
            return std::unexpected(made.error());
        }
        certificate_file = folder / "stand-in.pem";
        // The stream is a temporary, so the file is closed and complete by the end of this
        // statement. It receives the certificate only; the private key stays in memory.
        std::ofstream(certificate_file) << made->certificate_pem;
        // A TLS server needs the key as well, and GLib takes both from one PEM text. The -1 below
        // says that the text ends at its NUL.
        std::string const pem = made->certificate_pem + made->private_key_pem;
        GError* error = nullptr;
        auto certificate =
            zarvo::shell::gtk::adopt(g_tls_certificate_new_from_pem(pem.c_str(), -1, &error));
        if (!certificate) {
            return std::unexpected(std::string(error->message));
        }
        server = zarvo::shell::gtk::adopt(
            soup_server_new("tls-certificate", certificate.get(), nullptr));
        soup_server_add_handler(
            server.get(), "/hello",
            [](SoupServer*, SoupServerMessage* message, char const*, GHashTable*, gpointer) {
                soup_server_message_set_status(message, 200, nullptr);
                // The site page calls from another origin. Without this header its fetch would
                // fail and the tunnel field of its report would read "failed".
                soup_message_headers_append(soup_server_message_get_response_headers(message),
                                            "Access-Control-Allow-Origin", "*");
                // The literal lives for the whole run, so libsoup may use it without a copy; 9 is
                // its length.
                soup_server_message_set_response(message, "text/plain", SOUP_MEMORY_STATIC,
                                                 "elsewhere", 9);
            },
            nullptr, nullptr);
        // The list ends with a null pointer. It matches the protocol that the site page asks for,
        // and the page adds the agreed one to its report.
        char* protocols[] = {const_cast<char*>("game.v1"), nullptr};
        soup_server_add_websocket_handler(
            server.get(), "/gw", nullptr, protocols,
            [](SoupServer*, SoupServerMessage* message, char const* path,
               SoupWebsocketConnection* connection, gpointer) {
                GUri* uri = soup_server_message_get_uri(message);
                // libsoup also passes paths below /gw to this handler. The printed line shows
                // which path and query came through the proxy, so a test can see whether "room=1"
                // survived.
                print("gateway-request", std::string(path) + "?" + g_uri_get_query(uri));
                // libsoup lets go of the connection after this callback, so without a reference of
                // our own it would be gone before the first message.
                g_object_ref(connection); // kept for the rest of the run
                g_signal_connect(connection, "message",
                                 G_CALLBACK(+[](SoupWebsocketConnection* self, gint type,
                                                GBytes* message, gpointer) {
                                     gsize size = 0;
                                     auto const* data =
                                         static_cast<char const*>(g_bytes_get_data(message, &size));
                                     // The bytes have no terminating NUL, so the string is built
                                     // from the pointer and the size. The message "hi" becomes
                                     // "echo:hi".
                                     std::string const answer = "echo:" + std::string(data, size);
                                     zarvo::shell::gtk::GBytesPtr bytes(
                                         g_bytes_new(answer.data(), answer.size()));
                                     // Passing the type back answers text with text and binary
                                     // with binary.
                                     soup_websocket_connection_send_message(
                                         self, static_cast<SoupWebsocketDataType>(type),
                                         bytes.get());
                                 }),
                                 nullptr);
            },
            nullptr, nullptr);
        auto loopback = zarvo::shell::gtk::adopt(g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
        // Port 0 lets the system pick a free one, so several probes can run side by side; the
        // chosen number is read back below.
        auto address = zarvo::shell::gtk::adopt(g_inet_socket_address_new(loopback.get(), 0));
        if (!soup_server_listen(server.get(), G_SOCKET_ADDRESS(address.get()),
                                SOUP_SERVER_LISTEN_HTTPS, &error)) {
            return std::unexpected(std::string(error->message));
        }
        GSList* uris = soup_server_get_uris(server.get());
        // The server listens on one address, so the first entry of the list holds the port. The
        // list and its URIs belong to the caller and are freed together.
        port = static_cast<std::uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data)));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
        return {};
    }
};

std::string compress(std::string const& data) {
    // The buffer is sized for the worst case, so that one call can hold the whole result.
    std::string output(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
    // Goes in as the capacity and comes back as the number of bytes written, which is why the
    // string is cut to it afterwards.
    size_t size = output.size();
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                          data.size(), reinterpret_cast<std::uint8_t const*>(data.data()), &size,
                          reinterpret_cast<std::uint8_t*>(output.data()));
    output.resize(size);
    return output;
}

shell::SchemeResponse answer(std::uint16_t status, std::string type, std::string body) {
    // The launcher page fetches from the zarvo scheme, which is another origin to it. The second
    // header lets it read the body, and the third lets its script see Content-Range, which the
    // browser would otherwise hide.
    return {status,
            {{"Content-Type", std::move(type)},
             {"Access-Control-Allow-Origin", "*"},
             {"Access-Control-Expose-Headers", "Content-Range"},
             {"Cache-Control", "no-cache"}},
            std::move(body)};
}

// Answers the requests of both kinds of page, under the zarvo scheme and under the https origin.
// The reports are handled on the calling thread, everything else on a thread of its own.
void serve(shell::SchemeRequest request, shell::SchemeResponder responder) {
    std::string_view const https_origin = "https://www.zarvoonline.test";
    auto const path = request.uri.substr(request.uri.starts_with(https_origin)
                                             ? https_origin.size()
                                             : std::string("zarvo://www.zarvoonline.test").size());
    // Must come before the next branch, which matches the same prefix and would end the process.
    // This one prints the body and leaves the program running.
    if (path == "/report" && request.method == "POST") {
        print("site-label", request.window_label);
        print("site-report", request.body);
        std::move(responder).respond(answer(204, "text/plain", ""));
        return;
    }
    if (path.starts_with("/report")) {
        print("game-label", request.window_label);
        // Prints what follows the question mark. Without one, find() gives npos, and npos + 1
        // wraps to 0, so the whole path is printed.
        print("game-report", path.substr(path.find('?') + 1));
        std::move(responder).respond(answer(204, "text/plain", ""));
        // The game page has no "done" command to send, so its report ends the run. The short wait
        // gives the 204 time to leave before the process exits.
        std::thread([] {
            std::this_thread::sleep_for(100ms);
            print("done", "");
            std::exit(0);
        }).detach();
        return;
    }
    // Answered from another thread, as the program's handler does.
    std::thread([path, request = std::move(request), responder = std::move(responder)]() mutable {
        // Answering uses up the responder, so each path through this chain responds exactly once,
        // and the last branch catches unknown paths.
        if (path == "/ok") {
            std::move(responder).respond(answer(200, "text/plain", "fine"));
        } else if (path == "/range") {
            std::string range;
            for (auto const& [name, value] : request.headers) {
                if (name == "Range") {
                    range = value;
                }
            }
            // The status tells whether the page's Range header arrived unchanged: only "bytes=2-5"
            // gives 206. The body is the same four characters either way, as if cut from the ten
            // digits 0 to 9.
            auto response = answer(range == "bytes=2-5" ? 206 : 200, "text/plain", "2345");
            response.headers.emplace_back("Content-Range", "bytes 2-5/10");
            std::move(responder).respond(std::move(response));
        } else if (path == "/echo" && request.method == "POST") {
            std::move(responder).respond(answer(200, "text/plain", "got " + request.body));
        } else if (path == "/game.html") {
            std::move(responder).respond(answer(200, "text/html", game_page));
        } else if (path == "/site.html") {
            std::move(responder).respond(answer(200, "text/html", site_page));
        } else if (path == "/tone.wav") {
            std::move(responder).respond(answer(200, "audio/wav", tone_wav()));
        } else {
            std::move(responder).respond(answer(404, "text/plain", "not found"));
        }
    }).detach();
}

// Plays the user in front of the dialogs: answers yes to a question, picks `folder` in the first
// folder dialog and cancels the next one.
void answer_dialogs(shell::App& app, std::string folder) {
    // The thread only keeps time. GTK may be used on the main thread alone, so each look at the
    // windows is posted there. The app is captured by reference and must outlive the polling.
    std::thread([&app, folder] {
        // Counts the answers and so tells which dialog is next: 0 is the question, 1 the folder to
        // pick, 2 the one to cancel, and 3 stops the loop. It is shared because a posted task can
        // still run after the loop has ended.
        auto answered = std::make_shared<std::atomic<int>>(0);
        auto folder_set = std::make_shared<bool>(false); // main thread only
        while (answered->load() < 3) {
            std::this_thread::sleep_for(50ms);
            app.run_on_main_thread([answered, folder_set, folder] {
                GList* windows = gtk_window_list_toplevels();
                for (GList* item = windows; item != nullptr; item = item->next) {
                    auto* window = GTK_WINDOW(item->data);
                    // Toplevels include windows that are not on screen; only a visible dialog can
                    // be answered as a user would.
                    if (!gtk_widget_get_visible(GTK_WIDGET(window))) {
                        continue;
                    }
                    if (GTK_IS_MESSAGE_DIALOG(window)) {
                        print("dialog-title", gtk_window_get_title(window));
                        gtk_dialog_response(GTK_DIALOG(window), GTK_RESPONSE_YES);
                        ++*answered;
                        break;
                    } else if (GTK_IS_FILE_CHOOSER_DIALOG(window)) {
                        print("chooser-title", gtk_window_get_title(window));
                        if (answered->load() == 1 && !*folder_set) {
                            // Changing the folder completes asynchronously: answer on the next
                            // round.
                            gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(window),
                                                                folder.c_str());
                            *folder_set = true;
                            break;
                        }
                        // Only the first chooser waits for its folder. Accepting before the change
                        // is complete could return another folder, so the dialog is left open
                        // until it names the wanted one. The name is a fresh string or null, hence
                        // the null check and the g_free.
                        if (answered->load() == 1) {
                            gchar* current =
                                gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(window));
                            bool const there = current != nullptr && folder == current;
                            g_free(current);
                            if (!there) {
                                break; // not yet: look again on the next round
                            }
                        }
                        // The count still has its old value here: 1 accepts and 2 cancels. Raising
                        // it before this line would cancel the first chooser.
                        gtk_dialog_response(GTK_DIALOG(window), answered->load() == 1
                                                                    ? GTK_RESPONSE_ACCEPT
                                                                    : GTK_RESPONSE_CANCEL);
                        ++*answered;
                        break; // the answer destroyed the dialog: the list is stale now
                    }
                }
                // Frees the list itself; the windows in it are not owned by the caller.
                g_list_free(windows);
            });
        }
    }).detach();
}

std::string outcome(std::expected<void, std::string> const& result) {
    return result ? "ok" : result.error();
}

// Window operations made from a thread other than the main one, as the program's workers do.
std::expected<void, std::string> window_operations(shell::App& app) {
    shell::WindowBuilder keep;
    // This window is not closed by the sequence below, so it is still open after "other" has gone,
    // and it counts in the "count" line: 2 when the duplicate, the missing page and the bad
    // address are all refused.
    keep.label = "keep";
    keep.content = shell::ExternalUrl{"zarvo://www.zarvoonline.test/ok"};
    keep.visibility = shell::Visibility::Hidden;
    if (auto created = app.create_window(keep); !created) {
        return std::unexpected(created.error());
    }
    // Detached so that on_setup can return: joining here would hold up the set-up until the whole
    // sequence had run. A successful return therefore says only that the worker was started, and
    // its results are the printed lines.
    std::thread([&app] {
        shell::WindowBuilder other;
        other.label = "other";
        other.content = shell::ExternalUrl{"zarvo://www.zarvoonline.test/ok"};
        other.position = shell::Position{-20000, -20000};
        other.visibility = shell::Visibility::Hidden;
        other.window_focus = shell::Focus::Leave;
        other.webview_focus = shell::Focus::Leave;
        // A promise can only be moved, while the builder is handed over more than once with its
        // callback, so the callback shares the promise through a pointer. Destroyed has to come
        // once for this window, as a second set_value would throw.
        auto destroyed = std::make_shared<std::promise<void>>();
        other.on_event = [destroyed](shell::WindowEvent const& event) {
            if (event.kind == shell::WindowEventKind::CloseRequested) {
                print("event-close-requested", event.window_label);
            } else if (event.kind == shell::WindowEventKind::Destroyed) {
                print("event-destroyed", event.window_label);
                destroyed->set_value();
            }
        };
        auto created = app.create_window(other);
        print("create", created ? "ok" : created.error());
        print("duplicate", app.create_window(other) ? "ok" : app.create_window(other).error());
        shell::WindowBuilder missing;
        missing.label = "missing";
        missing.content = shell::AppPage{"missing.html"};
        print("missing-page", app.create_window(missing).error());
        shell::WindowBuilder bad;
        bad.label = "bad";
        bad.content = shell::ExternalUrl{"not an address"};
        print("bad-address", app.create_window(bad).error());
        // The handle is kept until the end of the sequence, because the last operation is made
        // through it after the window has closed.
        auto window = app.get_window("other");
        print("found", window ? window->label() : "none");
        print("count", std::to_string(app.windows().size()));
        // value() throws if the query failed, and nothing in this thread catches it, so a failure
        // here ends the probe instead of printing a wrong state.
        print("visible-before", window->is_visible().value() ? "true" : "false");
        print("show", outcome(window->show()));
        print("visible-shown", window->is_visible().value() ? "true" : "false");
        print("move", outcome(window->move_to({-20000, -20000})));
        print("unminimize", outcome(window->unminimize()));
        print("focus", outcome(window->set_focus()));
        print("evaluate", outcome(window->evaluate_script("1 + 1")));
        // The task writes through a reference to this thread's stack. That holds because get()
        // below blocks until the value is set, so the promise cannot go out of scope first.
        std::promise<std::string> icon;
        app.run_on_main_thread([&icon] { icon.set_value(gtk_window_get_default_icon_name()); });
        print("icon", icon.get_future().get());
        print("hide", outcome(window->hide()));
        print("visible-hidden", window->is_visible().value() ? "true" : "false");
        print("close", outcome(window->close()));
        // The lookup below is meaningful only once the window is really gone, so the worker waits
        // for the event and not just for close() to return.
        destroyed->get_future().wait();
        print("found-after", app.get_window("other") ? "some" : "none");
        // Prints the error text if the old handle is refused, or "ok" if it is not.
        print("show-after", outcome(window->show()));
        print("done", "");
        app.exit(0);
    }).detach();
    return {};
}

} // namespace

int main(int argc, char** argv) {
    std::string const scenario = argc > 1 ? argv[1] : "bridge";
    // The asset below only points into this string, so it has to stay alive and unchanged until
    // run() has returned.
    std::string const packed = compress(test_page);
    shell::Asset const assets[] = {
        {"/index.html", "text/html; charset=utf-8",
         std::span(reinterpret_cast<std::uint8_t const*>(packed.data()), packed.size()),
         std::string_view(test_page).size()},
    };
    // Atomic, so that the count holds whichever thread the command handler is called on.
    std::atomic<int> frame_calls{0};

    shell::ShellOptions options;
    options.app_id = "test.zarvoonline.probe";
    options.product_name = "Zarvo Online";
    options.version = "0.2.0";
    options.assets =
        scenario == "builtin" ? shell::builtin_assets() : shell::AssetTable(assets, "");
    // Includes the program name at index 0, which is why the second-start handler begins at 1.
    options.arguments.assign(argv, argv + argc);
    StandIns stand_ins;
    if (scenario == "site") {
        // Needs HOME to be set, since the certificate file is written there; the dialog scenario
        // uses the same folder.
        auto started = stand_ins.start(std::getenv("HOME"));
        if (!started) {
            print("error", started.error());
            return 2;
        }
        options.game_site.host = "www.zarvoonline.test";
        // Gateway and "other host" are one server on one port, but its certificate is made known
        // in two ways: as the trust anchor for the gateway, and pinned by host name for the
        // tunnel.
        options.game_site.gateway_upstream = "wss://127.0.0.1:" + std::to_string(stand_ins.port);
        options.game_site.gateway_trust_anchor = stand_ins.certificate_file;
        options.game_site.pinned_certificates = {{"127.0.0.1", stand_ins.certificate_file}};
    } else if (scenario == "bad-site") {
        // A host name cannot contain a slash, so this gives the shell a site it has to turn down.
        options.game_site.host = "www.zarvoonline.test/path";
    }
    // Null until on_setup stores the app. Commands come from pages, and the windows are opened
    // after that, so the handlers may use it without a check.
    shell::App* running = nullptr;
    options.on_command = [&](shell::CommandCall call, shell::Reply reply) {
        auto const args = json::parse(call.args_json);
        if (call.command == "report") {
            // value() falls back to an empty string for a missing key but throws when the value is
            // not a string, which is why the pages wrap each value in String().
            print(args.value("key", ""), args.value("value", ""));
            std::move(reply).resolve("null");
        } else if (call.command == "echo") {
            std::move(reply).resolve(args.dump());
        } else if (call.command == "fail") {
            // Rejects from another thread to show that a reply may outlive the handler call. It is
            // moved into the lambda, which has to be mutable so that the reply can be used up.
            std::thread([reply = std::move(reply)]() mutable {
                std::move(reply).reject("nope");
            }).detach();
        } else if (call.command == "emit") {
            // Emits away from the handler's thread, as a worker would. The join keeps the captured
            // references valid and makes sure emit() has returned before the page gets its reply.
            std::thread([&, n = args.value("n", 0)] {
                running->emit("tick", json{{"n", n}}.dump());
            }).join();
            std::move(reply).resolve("null");
        } else if (call.command == "frame-call") {
            // Raised only when a call from the sandboxed frame gets through; the page later asks
            // for the total, so 0 means that the frame was kept out.
            ++frame_calls;
            std::move(reply).resolve("null");
        } else if (call.command == "frame-calls") {
            std::move(reply).resolve(std::to_string(frame_calls.load()));
        } else if (call.command == "done") {
            print("done", "");
            std::move(reply).resolve("null");
            running->exit(0);
        } else {
            std::move(reply).reject("unknown command " + call.command);
        }
    };
    options.on_scheme = serve;
    options.on_second_instance = [](shell::App& app, shell::SecondStart start) {
        std::string arguments;
        // Joins the arguments after the program name with commas: a start with "wait" and "x"
        // prints "wait,x", a space and the folder.
        for (std::size_t index = 1; index < start.arguments.size(); ++index) {
            arguments += (index > 1 ? "," : "") + start.arguments[index];
        }
        print("second", arguments + " " + start.working_dir.string());
        app.exit(0);
    };
    options.on_setup = [&](shell::App& app) -> std::expected<void, std::string> {
        // Stored before any window exists, since a page can send a command as soon as it has
        // loaded.
        running = &app;
        // Opens no window; the program then waits for a second start, whose handler ends it.
        if (scenario == "wait") {
            print("ready", "");
            return {};
        }
        if (scenario == "restart") {
            // The marker in the environment tells the two runs apart. Without it, each new process
            // would take the other branch again and restart endlessly.
            if (std::getenv("PROBE_RESTARTED") != nullptr) {
                print("restarted",
                      std::to_string(::getpid()) + " " + app.executable_path().string());
                app.exit(0);
            } else {
                // Raw on purpose: the restarted process inherits it, and this one ends next.
                ::setenv("PROBE_RESTARTED", "1", 1);
                print("first", std::to_string(::getpid()));
                app.restart();
            }
            return {};
        }
        if (scenario == "windows") {
            return window_operations(app);
        }
        shell::WindowBuilder builder;
        builder.title = "probe";
        builder.inner_size = {640, 400};
        if (scenario == "game" || scenario == "site" || scenario == "game-main") {
            // "game-main": a game window that carries the launcher's label still gets no page
            // interface.
            builder.label = scenario == "game-main" ? "main" : "game";
            builder.profile = shell::WebProfile::Game;
            // Both addresses end up in serve(), which cuts off either origin and hands out the
            // matching page.
            builder.content =
                shell::ExternalUrl{scenario == "site" ? "https://www.zarvoonline.test/site.html"
                                                      : "zarvo://www.zarvoonline.test/game.html"};
            // INIT_RAN lets the page prove that init scripts run in a game window. OTHER_HOST is
            // read by the site page only; in the game scenarios the port in it is still 0.
            builder.init_scripts = {"window.INIT_RAN = 1;",
                                    "window.OTHER_HOST = \"https://127.0.0.1:" +
                                        std::to_string(stand_ins.port) + "\";"};
        } else {
            builder.label = "main";
            builder.content = shell::AppPage{"index.html"};
            builder.resizable = shell::Resizable::No;
            // Dumping the name as JSON gives a quoted and escaped script string, such as
            // window.PROBE = "bridge";.
            builder.init_scripts = {"window.PROBE = " + json(scenario).dump() + ";"};
            if (scenario == "builtin") {
                // The built-in page knows nothing of the scenarios, so the script brings its own
                // reports and its own "done". It waits for the load event, because title and size
                // are not settled when init scripts run.
                builder.init_scripts.push_back(R"JS(
addEventListener("load", async () => {
  const r = (key, value) => zarvoShell.invoke("report", { key, value: String(value) });
  await r("title", document.title);
  await r("size", innerWidth + "x" + innerHeight);
  await r("invoke", typeof zarvoShell.invoke + " " + typeof zarvoShell.listen + " " +
                    typeof zarvoShell.dialog.ask + " " + typeof zarvoShell.dialog.open);
  const css = await fetch("launcher.css");
  await r("css", css.status + " " + css.headers.get("content-type") + " " + (await css.text()).length);
  const none = await fetch("nothing-here.css");
  await r("missing", none.status);
  await zarvoShell.invoke("done");
});)JS");
            }
        }
        if (scenario == "dialog") {
            auto const folder = std::filesystem::path(std::getenv("HOME")) / "picked";
            // The chooser can only move to a folder that exists, so it is made before the polling
            // starts.
            std::filesystem::create_directories(folder);
            answer_dialogs(app, folder.string());
        }
        auto window = app.create_window(builder);
        if (!window) {
            return std::unexpected(window.error());
        }
        return {};
    };

    // A test must never hang on a page that stopped reporting.
    std::thread([] {
        std::this_thread::sleep_for(90s);
        print("timeout", "");
        // Leaves without destructors or exit handlers, which could themselves block when the main
        // thread is stuck. The limit covers the whole run, not just the loading of the page.
        std::_Exit(3);
    }).detach();

    // The callbacks refer to locals of main, such as the scenario name and the frame counter,
    // which stay in scope until this call returns.
    auto result = shell::run(std::move(options));
    if (!result) {
        print("error", result.error());
        return 2;
    }
    return *result;
}
