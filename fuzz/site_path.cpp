// The request-URI readers of the game's asset server over any URI: the split into path and
// query, the percent decoding and the site path normalisation, the version parameter and the
// tracked map name. Every site path must be valid UTF-8.

#include "game/scheme_handler.hpp"

#include <zopack/utf8.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view const uri(reinterpret_cast<char const*>(data), size);
    auto const parts = zarvo::game::split_uri(uri);
    std::string const path = zarvo::game::normalise_site_path(parts.raw_path);
    if (!zopack::valid_utf8(path) || !zopack::valid_utf8(zarvo::game::percent_decode(uri))) {
        std::abort();
    }
    (void)zarvo::game::version_parameter(parts.query);
    (void)zarvo::game::tracked_map_name(path);
    return 0;
}
