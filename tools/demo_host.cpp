// The demo content host of `make run`: builds a small demo release of an original sample game
// (a base tier and two high-detail groups), writes the game site's news and server status, and
// serves both from 127.0.0.1 until it is stopped (SIGINT or SIGTERM).
//
//   zarvo-demo-host <folder>
//
// Everything goes under <folder>/www: the release under /desktop, the site files under
// /gw/site/. Once serving, it prints one line "origin http://127.0.0.1:<port>" on stdout.

#include "support/content_builder.hpp"
#include "support/test_host.hpp"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr char const* game_page = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Zarvo Online - demo</title>
<link rel="stylesheet" href="css/game.css">
</head>
<body>
<canvas id="sky" width="960" height="540"></canvas>
<div id="hud"><h1>Zarvo Online</h1><p id="status">demo realm: loading the map...</p></div>
<script src="js/main.js"></script>
</body>
</html>
)HTML";

constexpr char const* game_style =
    R"CSS(html, body { margin: 0; height: 100%; background: #07142e; }
#sky { display: block; width: 100%; height: 100%; }
#hud { position: absolute; left: 24px; top: 16px; color: #f2b632; font: 16px sans-serif; }
#hud h1 { margin: 0 0 4px; font-size: 28px; letter-spacing: 2px; }
#hud p { margin: 0; color: #cfd8ea; }
)CSS";

constexpr char const* game_script = R"JS((function () {
  var canvas = document.getElementById('sky');
  var context = canvas.getContext('2d');
  var stars = [];
  for (var i = 0; i < 120; i++) {
    stars.push({ x: Math.random() * 960, y: Math.random() * 540, s: 0.3 + Math.random() * 1.5 });
  }
  function frame() {
    context.fillStyle = '#07142e';
    context.fillRect(0, 0, 960, 540);
    context.fillStyle = '#ffe08a';
    stars.forEach(function (star) {
      star.x = (star.x + star.s) % 960;
      context.fillRect(star.x, star.y, star.s * 2, star.s * 2);
    });
    requestAnimationFrame(frame);
  }
  frame();
  fetch('assets/maps2/1002/remake_n.json').then(function (r) { return r.json(); })
    .then(function (map) {
      document.getElementById('status').textContent =
        'demo realm: ' + map.name + (map.bg && map.bg.hd ? ' (high detail ready)' : '');
    })
    .catch(function () { document.getElementById('status').textContent = 'demo realm: offline'; });
})();
)JS";

constexpr char const* map_json =
    R"({"name":"Harbour of Remake","size":[64,48],"bg":{"base":"assets/tiles/base.bin",)"
    R"("hd":"assets/hd/harbour.bin"}})";

constexpr char const* news_json = R"({"items":[
{"pinned":true,"title":"Welcome to the demo realm","date":"2027-01-01",
 "body":"This realm is served from your own machine by the demo content host."},
{"pinned":false,"title":"High-detail harbour tiles are here","date":"2026-12-28",
 "body":"The harbour and forest groups download in the background after the first check."},
{"pinned":false,"title":"Server maintenance finished","date":"2026-12-20",
 "body":"Thanks for your patience."}
]})";

constexpr char const* status_json = R"({"ok":true,"online":128})";

volatile std::sig_atomic_t stop_requested = 0;

void request_stop(int) {
    stop_requested = 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: zarvo-demo-host <folder>\n", stderr);
        return 2;
    }
    fs::path const www = fs::path(argv[1]) / "www";
    try {
        zarvo::testing::ContentBuilder builder;
        builder.add_file("oyna", game_page, "base", zarvo::testing::FileOptions{}.with_kind("p"));
        builder.add_file("css/game.css", game_style, "base");
        builder.add_file("js/main.js", game_script, "base");
        builder.add_file("assets/maps2/1002/remake_n.json", map_json, "base");
        builder.add_generated_file("assets/tiles/base.bin", 256 * 1024, 1, "base");
        builder.add_generated_file("assets/hd/harbour.bin", 1024 * 1024, 2, "hd-harbour");
        builder.add_generated_file("assets/hd/harbour-night.bin", 512 * 1024, 3, "hd-harbour");
        builder.add_generated_file("assets/hd/forest.bin", 768 * 1024, 4, "hd-forest");
        builder.set_pack_group("hd-harbour", "harbour");
        builder.set_pack_group("hd-forest", "forest");
        builder.manifest().build = "demo-1";
        builder.manifest().groups = {"harbour", "forest"};
        builder.manifest().maps = {{"1002/remake_n", {"harbour"}}};
        builder.build(www / "desktop");
        zarvo::testing::write_file(www / "gw" / "site" / "news.json", news_json);
        zarvo::testing::write_file(www / "gw" / "site" / "status.json", status_json);
    } catch (std::exception const& failure) {
        std::fprintf(stderr, "demo host: cannot build the demo release: %s\n", failure.what());
        return 1;
    }

    std::signal(SIGINT, request_stop);
    std::signal(SIGTERM, request_stop);
    zarvo::testing::TestHost host(www, "");
    host.start();
    std::printf("origin %s\n", host.origin().c_str());
    std::fflush(stdout);
    while (stop_requested == 0) {
        ::pause();
    }
    host.stop();
    return 0;
}
