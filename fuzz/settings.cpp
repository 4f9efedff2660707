// The settings.json reader over any bytes. What it reads must come back unchanged through the
// writer and the reader (a rate that is not finite is written as null).

#include "app/settings.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    zarvo::Settings settings = zarvo::parse_settings(text);
    zarvo::Settings const again = zarvo::parse_settings(zarvo::save_settings(settings));
    if (settings.hd_rate_mb && !std::isfinite(*settings.hd_rate_mb)) {
        settings.hd_rate_mb.reset();
    }
    if (again != settings) {
        std::abort();
    }
    return 0;
}
