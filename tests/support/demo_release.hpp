#pragma once

// The demo release of `make run` (tools/demo_host.cpp), shared with the tests that serve it: an
// original sample game (a page of kind "p", a style sheet that names the asset base, a script, a
// PNG picture, a map JSON with high-detail variants, a few seconds of music as WAV), some tens of
// MB of world data in the base tier and two high-detail groups, plus the game site's news and
// server status. Everything is generated; nothing is stored in the repository.
//
//   <www>/desktop/...        the release (latest.json, manifest, shards, packs)
//   <www>/gw/site/*.json     the site's news and server status
//
// The manifest's `live` base is <origin>/live/ and its asset base <origin>/cdn/. Throws
// std::runtime_error as the content builder does.

#include "support/content_builder.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace zarvo::testing {

struct DemoOptions {
    int world_chunks = 8;                             // base-tier data files ...
    std::uint64_t world_chunk_size = 4 * 1000 * 1000; // ... of this many bytes each
};

// The paths of the sample game's own files.
inline constexpr char const* demo_page_path = "oyna";
inline constexpr char const* demo_style_path = "css/game.css";
inline constexpr char const* demo_script_path = "js/main.js";
inline constexpr char const* demo_picture_path = "assets/img/emblem.png";
inline constexpr char const* demo_sound_path = "assets/sound/harbour.wav";
inline constexpr char const* demo_map_path = "assets/maps2/1002/remake_n.json";

// The sound: mono 16-bit PCM WAV at 22,050 Hz, 3.2 seconds.
std::string demo_sound_wav();
// The picture: a 32 x 32 RGBA PNG.
std::string demo_picture_png();

Release build_demo_release(std::filesystem::path const& www, std::string const& origin,
                           DemoOptions options = {});

} // namespace zarvo::testing
