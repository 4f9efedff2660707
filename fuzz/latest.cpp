// The release record reader (latest.json) over any bytes; the string-list reader meets the same
// bytes. A refusal must say where.

#include "store/records.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    auto const latest = zarvo::parse_latest(text);
    if (!latest && latest.error().find(" at line ") == std::string::npos) {
        std::abort();
    }
    return 0;
}
