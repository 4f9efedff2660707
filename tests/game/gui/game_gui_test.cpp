// Play in the real launcher (WebKitGTK under Xvfb, test mode, a private network namespace with
// only loopback): the demo release from a loopback content host, the game page from the packs
// under its real https origin, a loopback gateway and another https host as stand-ins over TLS,
// and the game window closed as a user closes it (the window manager's delete message).

#include "../../gui/launcher_process.hpp"
#include "close_window.hpp"
#include "shell/gtk/site_certificate.hpp"
#include "support/demo_release.hpp"
#include "support/temp_folder.hpp"
#include "support/test_host.hpp"

#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace zarvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// GUI tests share the machine with the whole suite: generous waits, each for what it needs.
constexpr std::chrono::seconds patience{120};
constexpr char const* game_size = "1000x600";

// The loopback stand-ins, over TLS with a certificate made for 127.0.0.1, on a thread and main
// context of their own: "another host" (GET /hello) and the gateway (a WebSocket echo on /gw).
class StandIns {
public:
    explicit StandIns(fs::path const& folder) : certificate_file_(folder / "stand-in.pem") {
        std::promise<void> ready;
        auto started = ready.get_future();
        thread_ = std::thread([this, &ready] {
            context_ = g_main_context_new();
            g_main_context_push_thread_default(context_);
            start();
            loop_ = g_main_loop_new(context_, FALSE);
            ready.set_value();
            g_main_loop_run(loop_);
            g_object_unref(server_);
            g_main_context_pop_thread_default(context_);
        });
        started.wait();
    }
    ~StandIns() {
        GSource* quit = g_idle_source_new();
        g_source_set_callback(
            quit,
            [](gpointer loop) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_, nullptr);
        g_source_attach(quit, context_);
        g_source_unref(quit);
        thread_.join();
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }

    std::uint16_t port() const { return port_; }
    fs::path const& certificate_file() const { return certificate_file_; }
    int gateway_connections() const { return gateway_connections_.load(); }

private:
    void start() {
        auto made = shell::gtk::make_site_certificate("127.0.0.1");
        ASSERT_TRUE(made) << made.error();
        std::ofstream(certificate_file_) << made->certificate_pem;
        std::string const pem = made->certificate_pem + made->private_key_pem;
        GTlsCertificate* certificate = g_tls_certificate_new_from_pem(pem.c_str(), -1, nullptr);
        server_ = soup_server_new("tls-certificate", certificate, nullptr);
        g_object_unref(certificate);
        soup_server_add_handler(
            server_, "/hello",
            [](SoupServer*, SoupServerMessage* message, char const*, GHashTable*, gpointer) {
                soup_server_message_set_status(message, 200, nullptr);
                soup_message_headers_append(soup_server_message_get_response_headers(message),
                                            "Access-Control-Allow-Origin", "*");
                soup_server_message_set_response(message, "text/plain", SOUP_MEMORY_STATIC,
                                                 "elsewhere", 9);
            },
            nullptr, nullptr);
        soup_server_add_websocket_handler(
            server_, "/gw", nullptr, nullptr,
            [](SoupServer*, SoupServerMessage*, char const*, SoupWebsocketConnection* connection,
               gpointer data) {
                ++static_cast<StandIns*>(data)->gateway_connections_;
                g_object_ref(connection); // kept for the rest of the test
                g_signal_connect(connection, "message",
                                 G_CALLBACK(+[](SoupWebsocketConnection* self, gint type,
                                                GBytes* message, gpointer) {
                                     gsize size = 0;
                                     auto const* bytes =
                                         static_cast<char const*>(g_bytes_get_data(message, &size));
                                     std::string const answer = "echo:" + std::string(bytes, size);
                                     GBytes* reply = g_bytes_new(answer.data(), answer.size());
                                     soup_websocket_connection_send_message(
                                         self, static_cast<SoupWebsocketDataType>(type), reply);
                                     g_bytes_unref(reply);
                                 }),
                                 nullptr);
            },
            this, nullptr);
        GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
        GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
        ASSERT_TRUE(soup_server_listen(server_, address, SOUP_SERVER_LISTEN_HTTPS, nullptr));
        g_object_unref(address);
        g_object_unref(loopback);
        GSList* uris = soup_server_get_uris(server_);
        port_ = static_cast<std::uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data)));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }

    fs::path certificate_file_;
    std::thread thread_;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    SoupServer* server_ = nullptr;
    std::uint16_t port_ = 0;
    std::atomic<int> gateway_connections_{0};
};

// Script text that waits for the page interface, then runs `body` (statements that may use
// `log(tag, value)`, which writes "ui: <tag> <json>" through test_log).
std::string with_shell(std::string const& body) {
    return "(function go(){if(!window.zarvoShell){setTimeout(go,50);return;}"
           "var log=function(t,v){return zarvoShell.invoke('test_log',{msg:t+' '+JSON.stringify(v)}"
           ");};" +
           body + "})();";
}

// The launcher page's part: Play until it is allowed (the first answer comes while the first
// check runs), a second Play once the game window has hidden "main", and a Play at "recheck".
std::string const main_script = with_shell(R"JS(
  var tries = 0;
  function tryPlay() {
    zarvoShell.invoke('play').then(function (v) { log('play', v); },
      function (e) { if (tries++ === 0) log('first-play', e); setTimeout(tryPlay, 200); });
  }
  document.addEventListener('visibilitychange', function () {
    log('main-visibility', document.visibilityState);
    if (document.visibilityState === 'hidden' && !window.__secondPlay) {
      window.__secondPlay = true;
      if (window.ZO_CHECK_WHILE_PLAYING) {
        zarvoShell.invoke('check', { repair: false }).then(function (v) { log('manual-check', v); });
      }
      zarvoShell.invoke('play').then(function (v) { log('second-play', v); },
                                     function (e) { log('second-play', 'error ' + e); });
    }
  });
  zarvoShell.listen('recheck', function () {
    log('recheck', 'heard');
    zarvoShell.invoke('play').then(function (v) { log('recheck-play', v); },
                                   function (e) { log('recheck-play', e); });
  }).then(tryPlay);
)JS");

// The game page's part (ZO_TEST_JS): what the page sees of its origin, its fetches, the page
// scripts and its own music, posted to the page report once the music has ended.
std::string game_probe(std::uint16_t other_port) {
    return R"JS((function () {
  if (window.top !== window) return;
  window.zoConfig = { gateway: "wss://elsewhere.test/gw/", asset_base: "https://cdn.test/" };
  var config = JSON.stringify(window.zoConfig);
  addEventListener("load", async function () {
    var r = { protocol: location.protocol, origin: location.origin,
              shell: typeof window.zarvoShell, standalone: navigator.standalone,
              zoApp: JSON.stringify(window.zoApp), zoConfig: config,
              loadEpochMs: performance.timeOrigin + performance.now() };
    var range = await fetch("assets/sound/harbour.wav", { headers: { Range: "bytes=0-99" } });
    r.range = range.status + " " + range.headers.get("content-range") + " " +
              (await range.arrayBuffer()).byteLength;
    var map = await (await fetch("assets/maps2/1002/remake_n.json")).json();
    r.mapBg = JSON.stringify(map.bg);
    try {
      var other = await fetch("https://127.0.0.1:)JS" +
           std::to_string(other_port) + R"JS(/hello");
      r.tunnel = other.status + " " + await other.text();
    } catch (e) { r.tunnel = "failed " + e; }
    // The page's own WebSocket is fenced in test mode; a dedicated worker's is the browser's.
    r.gateway = await new Promise(function (done) {
      var code = "var s = new WebSocket(" + JSON.stringify("wss://" + location.host + "/gw/echo") +
        "); s.onopen = function () { s.send('hi'); };" +
        " s.onmessage = function (e) { postMessage(String(e.data)); };" +
        " s.onerror = function () { postMessage('error'); };";
      var worker = new Worker(URL.createObjectURL(new Blob([code], { type: "text/javascript" })));
      worker.onmessage = function (e) { done(e.data); };
    });
    var theme = document.getElementById("theme");
    r.audio = await new Promise(function (done) {
      if (theme.ended) { done("ended"); return; }
      theme.addEventListener("ended", function () { done("ended"); });
      theme.addEventListener("error", function () { done("error " + theme.error.code); });
    });
    r.muted = theme.muted;
    r.volume = theme.volume;
    await fetch("/__test/report", { method: "POST", body: JSON.stringify(r) });
  });
})();
)JS";
}

class GameGuiTest : public ::testing::Test {
protected:
    GameGuiTest() : stand_ins_(root_) {
        testing::clear_proxy_environment();
        host_ = std::make_unique<testing::TestHost>(root_ / "www");
        host_->start();
        testing::DemoOptions options;
        options.world_chunks = 2;
        options.world_chunk_size = 200'000;
        testing::build_demo_release(root_ / "www", host_->origin(), options);
        fs::path const probe = root_ / "probe.js";
        std::ofstream(probe, std::ios::binary) << game_probe(stand_ins_.port());
        environment_ = {
            {"ZO_TEST", "1"},
            {"ZO_NO_SELF_UPDATE", "1"},
            {"ZO_INSTALL_DIR", (root_ / "game").string()},
            {"ZO_PATCH_BASE", host_->origin() + "/desktop"},
            {"ZO_SITE", host_->origin()},
            {"ZO_HD_RATE", "0.001"}, // the high-detail groups stay absent while the test runs
            {"ZO_GAME_SIZE", game_size},
            {"ZO_TEST_JS", probe.string()},
            {"ZO_TEST_GATEWAY", "wss://127.0.0.1:" + std::to_string(stand_ins_.port())},
            {"ZO_TEST_GATEWAY_CA", stand_ins_.certificate_file().string()},
            {"ZO_TEST_TLS_PIN", "127.0.0.1=" + stand_ins_.certificate_file().string()},
            {"HOME", (root_ / "home").string()},
            {"XDG_CONFIG_HOME", (root_ / "config").string()},
            {"XDG_DATA_HOME", (root_ / "data").string()},
            {"XDG_CACHE_HOME", (root_ / "cache").string()},
            {"GDK_BACKEND", "x11"},
        };
    }
    ~GameGuiTest() override {
        if (HasFailure() && launcher_) {
            for (auto const& text : launcher_->lines()) {
                std::cerr << "launcher: " << text.substr(0, 300) << "\n";
            }
        }
        launcher_.reset();
        host_.reset();
    }

    void start(bool check_while_playing = false) {
        fs::path const script_file = root_ / "script.txt";
        // One line per step: the script's own line ends become spaces.
        std::string body = main_script;
        std::replace(body.begin(), body.end(), '\n', ' ');
        std::string const guarded =
            "(function(){if(window.__gameGuiStep)return;window.__gameGuiStep=true;" +
            std::string(check_while_playing ? "window.ZO_CHECK_WHILE_PLAYING=true;" : "") + body +
            "})();";
        std::ofstream(script_file, std::ios::binary)
            << "1 main " << guarded << "\n3 main " << guarded << "\n6 main " << guarded << "\n";
        environment_["ZO_TEST_SCRIPT"] = script_file.string();
        launcher_ = std::make_unique<test::LauncherProcess>(ZARVO_LAUNCHER_PATH, environment_);
    }

    std::string line(std::string const& prefix) {
        auto const found = launcher_->wait_for_prefix(prefix, patience);
        EXPECT_TRUE(found.has_value()) << "no line starting with " << prefix;
        return found.value_or("");
    }

    json logged(std::string const& tag) {
        std::string const text = line("ui: " + tag + " ");
        return text.empty() ? json() : json::parse(text.substr(5 + tag.size()), nullptr, false);
    }

    json page_report() {
        std::string const text = line("page report: ");
        return text.empty() ? json() : json::parse(text.substr(13), nullptr, false);
    }

    std::size_t count(std::string const& prefix) const {
        auto const lines = launcher_->lines();
        return static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(),
                          [&](std::string const& l) { return l.starts_with(prefix); }));
    }

    // The second line that starts with `prefix`.
    bool second(std::string const& prefix) {
        int seen = 0;
        return launcher_
            ->wait_for_line(
                [&](std::string const& l) { return l.starts_with(prefix) && ++seen == 2; },
                patience)
            .has_value();
    }

    testing::TempFolder root_folder_;
    fs::path const root_ = root_folder_.path();
    StandIns stand_ins_;
    std::unique_ptr<testing::TestHost> host_;
    std::map<std::string, std::string> environment_;
    std::unique_ptr<test::LauncherProcess> launcher_;
};

TEST_F(GameGuiTest, PlayOpensTheGamePageFromThePacksUnderItsHttpsOriginAndClosingComesBack) {
    // The first check waits for its release record, so the first Play comes while it runs.
    host_->set_fault("desktop/latest.json",
                     testing::Fault{.delay = std::chrono::seconds(2), .times = 1});
    start();
    EXPECT_EQ(logged("first-play"), "not ready");
    line("patch: ready ");
    EXPECT_EQ(logged("play"), nullptr);

    auto const report = page_report();
    ASSERT_TRUE(report.is_object()) << "no page report";
    EXPECT_EQ(report["protocol"], "https:");
    EXPECT_EQ(report["origin"], "https://www.zarvoonline.test");
    EXPECT_EQ(report["shell"], "undefined") << "no page interface in the game window";
    EXPECT_EQ(report["standalone"], true);
    EXPECT_EQ(report["zoApp"], R"({"desktop":1})");
    EXPECT_EQ(report["zoConfig"], R"({"gateway":"wss://elsewhere.test/gw/","asset_base":""})");
    EXPECT_EQ(report["range"],
              "206 bytes 0-99/" + std::to_string(testing::demo_sound_wav().size()) + " 100");
    EXPECT_EQ(report["mapBg"], R"({"base":"assets/tiles/base.bin"})")
        << "the map's high-detail keys go while its groups are absent";
    EXPECT_EQ(report["tunnel"], "200 elsewhere");
    EXPECT_EQ(report["gateway"], "echo:hi");
    EXPECT_EQ(report["audio"], "ended") << "the page's own music plays from the packs";
    EXPECT_EQ(report["muted"], false);
    EXPECT_EQ(stand_ins_.gateway_connections(), 1);
    EXPECT_NE(line("game: 206 local https://www.zarvoonline.test/assets/sound/harbour.wav "), "");
    EXPECT_NE(line("game: 200 local https://www.zarvoonline.test/oyna"), "");

    // A second Play while the game window is open only focuses it.
    EXPECT_EQ(logged("second-play"), nullptr);
    EXPECT_EQ(count("play: opening the game window"), 1u);

    // Closing it: "main" comes back, "recheck" goes out and one check starts, during which Play
    // is refused again.
    host_->set_fault("desktop/latest.json",
                     testing::Fault{.delay = std::chrono::seconds(2), .times = 1});
    int width = 0;
    int height = 0;
    std::sscanf(game_size, "%dx%d", &width, &height);
    ASSERT_TRUE(test::close_window_of_size(width, height)) << "no game window on the display";
    EXPECT_EQ(logged("recheck"), "heard");
    EXPECT_EQ(logged("recheck-play"), "not ready");
    EXPECT_TRUE(launcher_->wait_for_line(
        [](std::string const& l) { return l == "ui: main-visibility \"visible\""; }, patience));
    EXPECT_TRUE(second("patch: ready ")) << "the check after the game window closed";
    EXPECT_EQ(host_->request_count("desktop/latest.json"), 2u);
}

TEST_F(GameGuiTest, ClosingTheGameWindowDuringACheckStartsNoOtherCheck) {
    start(true);
    line("patch: ready ");
    // The check started while the game window is open waits for its release record.
    host_->set_fault("desktop/latest.json",
                     testing::Fault{.delay = std::chrono::seconds(4), .times = 1});
    ASSERT_EQ(logged("manual-check"), true);
    int width = 0;
    int height = 0;
    std::sscanf(game_size, "%dx%d", &width, &height);
    ASSERT_TRUE(test::close_window_of_size(width, height)) << "no game window on the display";
    EXPECT_EQ(logged("recheck"), "heard");
    EXPECT_EQ(logged("recheck-play"), "not ready");
    EXPECT_TRUE(second("patch: ready ")) << "the check that ran when the window closed";
    // A check started by the close would ask for the release record a third time.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(host_->request_count("desktop/latest.json"), 2u);
    EXPECT_EQ(count("patch: ready "), 2u);
}

TEST_F(GameGuiTest, ZoMuteSilencesTheGamesSounds) {
    environment_["ZO_MUTE"] = "1";
    start();
    auto const report = page_report();
    ASSERT_TRUE(report.is_object()) << "no page report";
    EXPECT_EQ(report["audio"], "ended");
    EXPECT_EQ(report["muted"], true);
    EXPECT_EQ(report["volume"], 0);
}

} // namespace
} // namespace zarvo
