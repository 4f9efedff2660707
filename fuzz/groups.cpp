// The reader of state/groups.json (a list of group names) over any bytes. A refusal must say
// where; a list that reads holds only valid UTF-8 names.

#include "store/records.hpp"

#include <zopack/utf8.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    auto const names = zarvo::parse_string_list(text);
    if (!names) {
        if (names.error().find(" at line ") == std::string::npos) {
            std::abort();
        }
        return 0;
    }
    for (auto const& name : *names) {
        if (!zopack::valid_utf8(name)) {
            std::abort();
        }
    }
    return 0;
}
