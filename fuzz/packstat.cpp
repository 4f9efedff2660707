// The reader of state/packstat.json over any bytes. A map that reads must come back unchanged
// through the writer and the reader.

#include "store/state_files.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    auto const stats = zarvo::read_packstat_map(text);
    if (!stats) {
        if (stats.error().find(" at line ") == std::string::npos) {
            std::abort();
        }
        return 0;
    }
    auto const again = zarvo::read_packstat_map(zarvo::packstat_json(*stats));
    if (!again || *again != *stats) {
        std::abort();
    }
    return 0;
}
