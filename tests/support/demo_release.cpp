/*
 * Produces a small demo site on disk: a signed content release holding a page, style sheet,
 * script, picture, sound, map and generated tile data, plus two loose JSON documents beside it.
 * The text assets are constants, while the WAV and PNG are computed in memory, so no asset files
 * are read. build_demo_release registers everything with a ContentBuilder and writes the release
 * in one step near its end. The assets name one another by path, so a path changed in the page,
 * script or map JSON must also change where it is registered.
 */
#include "support/demo_release.hpp"

#include <zlib.h>

#include <cmath>
#include <string_view>

namespace zarvo::testing {
namespace {

// The relative URLs resolve against the page's own location. The script tag comes last in the body
// because game_script looks up sky, status, music and theme as soon as it runs.
constexpr char const* game_page = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Zarvo Online - demo</title>
<link rel="stylesheet" href="css/game.css">
</head>
<body>
<canvas id="sky" width="960" height="540"></canvas>
<div id="hud">
  <h1><img id="emblem" src="assets/img/emblem.png" alt="" width="32" height="32"> Zarvo Online</h1>
  <p id="status">demo realm: loading the map...</p>
  <p id="music">harbour theme: waiting</p>
  <audio id="theme" src="assets/sound/harbour.wav" preload="auto"></audio>
</div>
<script src="js/main.js"></script>
</body>
</html>
)HTML";

// The style sheet names the asset base; the launcher rewrites it to the site's own origin, so
// the picture comes from the packs.
std::string game_style(std::string const& asset_base) {
    // The base is joined directly to "assets/...", so it must end in a slash. It has to be the
    // same string as the manifest's asset_base.
    return "html, body { margin: 0; height: 100%; background: #07142e; }\n"
           "#sky { display: block; width: 100%; height: 100%; }\n"
           "#hud { position: absolute; left: 24px; top: 16px; color: #f2b632;"
           " font: 16px sans-serif; }\n"
           "#hud h1 { margin: 0 0 4px; font-size: 28px; letter-spacing: 2px;"
           " padding-left: 4px; background: url(" +
           asset_base +
           "assets/img/emblem.png) no-repeat right center / 32px; }\n"
           "#hud h1 img { vertical-align: middle; }\n"
           "#hud p { margin: 0; color: #cfd8ea; }\n";
}

// A star's s is both its speed and half its drawn width, so larger stars move faster; x wraps at
// the canvas width of 960. "high detail ready" means only that the map JSON names an hd file, not
// that the file was loaded. play() returns a promise that rejects when the browser blocks
// autoplay, and the error's name then appears in the music line.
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
  var theme = document.getElementById('theme');
  var music = document.getElementById('music');
  theme.addEventListener('playing', function () { music.textContent = 'harbour theme: playing'; });
  theme.addEventListener('ended', function () { music.textContent = 'harbour theme: ended'; });
  theme.play().catch(function (error) { music.textContent = 'harbour theme: ' + error.name; });
})();
)JS";

// Both hd paths lie in the hd-harbour pack, which is why the manifest ties map 1002 to the harbour
// group alone.
constexpr char const* map_json =
    R"({"name":"Harbour of Remake","size":[64,48],)"
    R"("bg":{"base":"assets/tiles/base.bin","hd":"assets/hd/harbour.bin"},)"
    R"("parallax":[{"depth":0.5,"puzzles":[{"base":"assets/tiles/base.bin",)"
    R"("hd":"assets/hd/harbour-night.bin"}]}]})";

constexpr char const* news_json = R"({"items":[
{"pinned":true,"title":"Welcome to the demo realm","date":"2027-01-01",
 "body":"This realm is served from your own machine by the demo content host."},
{"pinned":false,"title":"High-detail harbour tiles are here","date":"2026-12-28",
 "body":"The harbour and forest groups download in the background after the first check."},
{"pinned":false,"title":"Server maintenance finished","date":"2026-12-20",
 "body":"Thanks for your patience."}
]})";

constexpr char const* status_json = R"({"ok":true,"online":128})";

// Little-endian, as WAV requires: 22050 (0x5622) is written as 22 56.
void put_u16(std::string& out, std::uint16_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>(value >> 8));
}

void put_u32(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
}

// Most significant byte first, as PNG requires: 32 is written as 00 00 00 20.
void put_u32_big(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
    }
}

// A short tune: mono 16-bit PCM at 22,050 Hz, a few notes with soft edges.
} // namespace

std::string demo_sound_wav() {
    constexpr std::uint32_t rate = 22050;
    constexpr double notes[] = {392.0, 440.0, 523.3, 587.3, 523.3, 440.0, 392.0, 329.6};
    constexpr double note_seconds = 0.4;
    std::string samples;
    for (double const frequency : notes) {
        // 0.4 s at 22,050 Hz gives 8,820 samples a note, so the eight notes make 70,560 samples or
        // 141,120 bytes.
        auto const count = static_cast<std::uint32_t>(note_seconds * rate);
        for (std::uint32_t index = 0; index < count; ++index) {
            double const t = static_cast<double>(index) / rate;
            // Half a sine wave over the note: 0 at its start, 1 in the middle and almost 0 at its
            // end, which prevents clicks where notes meet.
            double const envelope = std::sin(M_PI * static_cast<double>(index) / count);
            double const value = 0.3 * envelope * std::sin(2 * M_PI * frequency * t);
            // The peak is about 0.3 * 32767 = 9830, well within 16 bits. The value goes through
            // int16_t first because converting a negative double straight to an unsigned type is
            // undefined.
            put_u16(samples, static_cast<std::uint16_t>(static_cast<std::int16_t>(value * 32767)));
        }
    }
    std::string wav = "RIFF";
    // The RIFF size leaves out its own 8-byte header: 4 for "WAVE", 24 for the format chunk and 8
    // for the data chunk header make 36, plus the samples.
    put_u32(wav, static_cast<std::uint32_t>(36 + samples.size()));
    wav += "WAVEfmt ";
    put_u32(wav, 16);
    put_u16(wav, 1); // PCM
    put_u16(wav, 1); // mono
    put_u32(wav, rate);
    // Bytes per second, then bytes per sample frame, then bits per sample; all three follow from
    // mono 16-bit and must change together with it.
    put_u32(wav, rate * 2);
    put_u16(wav, 2);
    put_u16(wav, 16);
    wav += "data";
    put_u32(wav, static_cast<std::uint32_t>(samples.size()));
    return wav + samples;
}

namespace {

// The length counts the data only, while the CRC covers type and data, hence the joined body. An
// empty chunk such as IEND still gets a CRC over its four type letters.
void put_png_chunk(std::string& png, std::string_view type, std::string const& data) {
    put_u32_big(png, static_cast<std::uint32_t>(data.size()));
    std::string body(type);
    body += data;
    png += body;
    put_u32_big(png,
                static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<Bytef const*>(body.data()),
                                                   static_cast<uInt>(body.size()))));
}

// The game's emblem: a 32 x 32 golden ring on transparent ground, as an RGBA PNG.

} // namespace

std::string demo_picture_png() {
    constexpr int side = 32;
    std::string rows;
    for (int y = 0; y < side; ++y) {
        rows.push_back('\0'); // no filter
        for (int x = 0; x < side; ++x) {
            // 15.5 is the midpoint of pixels 0 to 31, which keeps the ring symmetric. Pixel (15,
            // 4) is about 11.5 away and becomes gold; (15, 15) is about 0.7 away and stays
            // transparent.
            double const distance = std::hypot(x - 15.5, y - 15.5);
            bool const ring = distance > 9 && distance < 14;
            rows += ring ? std::string("\xF2\xB6\x32\xFF", 4) : std::string(4, '\0');
        }
    }
    // The buffer starts at zlib's worst-case size for the 32 * (1 + 32 * 4) = 4128 raw bytes;
    // compress replaces packed_size with the length really used.
    uLongf packed_size = compressBound(static_cast<uLong>(rows.size()));
    std::string packed(packed_size, '\0');
    ::compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
               reinterpret_cast<Bytef const*>(rows.data()), static_cast<uLong>(rows.size()));
    // Drops the unused tail, which would otherwise end up inside the IDAT chunk.
    packed.resize(packed_size);

    std::string png("\x89PNG\r\n\x1A\n", 8);
    std::string header;
    put_u32_big(header, side);
    put_u32_big(header, side);
    // The explicit length keeps the zero bytes, at which a plain C string would end.
    header += std::string("\x08\x06\x00\x00\x00", 5); // 8 bits, RGBA
    put_png_chunk(png, "IHDR", header);
    put_png_chunk(png, "IDAT", packed);
    put_png_chunk(png, "IEND", "");
    return png;
}

Release build_demo_release(std::filesystem::path const& www, std::string const& origin,
                           DemoOptions options) {
    // The origin is expected without a trailing slash, since each use adds its own.
    std::string const asset_base = origin + "/cdn/";
    ContentBuilder builder;
    builder.manifest().build = "demo-1";
    builder.manifest().live = origin + "/live/";
    builder.manifest().asset_base = asset_base;
    builder.add_file("oyna", game_page, "base", FileOptions{}.with_kind("p"));
    builder.add_file("css/game.css", game_style(asset_base), "base", FileOptions{}.with_kind("c"));
    builder.add_file("js/main.js", game_script, "base");
    builder.add_file("assets/img/emblem.png", demo_picture_png(), "base",
                     FileOptions{}.with_kind("a"));
    builder.add_file("assets/sound/harbour.wav", demo_sound_wav(), "base",
                     FileOptions{}.with_kind("a"));
    builder.add_file("assets/maps2/1002/remake_n.json", map_json, "base");
    builder.add_generated_file("assets/tiles/base.bin", 256 * 1024, 1, "base");
    for (int chunk = 0; chunk < options.world_chunks; ++chunk) {
        // Two consecutive chunks share a pack: 0 and 1 go to world0, 2 and 3 to world1, and an odd
        // count leaves the last pack with one file. Seeds start at 100, apart from the 1 to 4 used
        // for the tiles. These packs get no group and so stay in the base tier.
        builder.add_generated_file(
            "data/world/chunk-" + std::to_string(chunk) + ".bin", options.world_chunk_size,
            100 + static_cast<std::uint64_t>(chunk), "world" + std::to_string(chunk / 2));
    }
    builder.add_generated_file("assets/hd/harbour.bin", 2 * 1024 * 1024, 2, "hd-harbour");
    builder.add_generated_file("assets/hd/harbour-night.bin", 1024 * 1024, 3, "hd-harbour");
    builder.add_generated_file("assets/hd/forest.bin", 3 * 1024 * 1024, 4, "hd-forest");
    // The group names given here must match those in the manifest's groups and maps below.
    builder.set_pack_group("hd-harbour", "harbour");
    builder.set_pack_group("hd-forest", "forest");
    builder.manifest().groups = {"harbour", "forest"};
    // The map the game names "1002" (its JSON is assets/maps2/1002/...) needs the harbour group.
    builder.manifest().maps = {{"1002", {"harbour"}}};
    Release release = builder.build(www / "desktop");
    // These two files lie outside the release folder, so neither the manifest nor its signature
    // covers them. If build throws, they are not written.
    write_file(www / "gw" / "site" / "news.json", news_json);
    write_file(www / "gw" / "site" / "status.json", status_json);
    return release;
}

} // namespace zarvo::testing
