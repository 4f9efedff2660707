// The manifest reader (Top, with PackInfo and ShardRef) over any bytes. A text that reads must
// read the same again; a refusal must say where.

#include "store/records.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    auto const top = zarvo::parse_top(text);
    if (!top) {
        if (top.error().find(" at line ") == std::string::npos) {
            std::abort();
        }
        return 0;
    }
    if (zarvo::parse_top(text) != top) {
        std::abort();
    }
    return 0;
}
