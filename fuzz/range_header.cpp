// The Range header reader of the game's asset server over any header text and entry size. A range
// it gives must name bytes of the entry: start before end, end at most the size.

#include "game/answers.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    // Mostly small sizes, where the edges lie, and now and then any 64-bit size.
    std::uint64_t const entry_size = input.ConsumeBool()
                                         ? input.ConsumeIntegralInRange<std::uint64_t>(0, 4096)
                                         : input.ConsumeIntegral<std::uint64_t>();
    std::string const name = input.ConsumeBool() ? "Range" : "range";
    zarvo::shell::Headers const headers = {{name, input.ConsumeRemainingBytesAsString()}};
    auto const range = zarvo::game::parse_range_header(headers, entry_size);
    if (range && (range->start >= range->end || range->end > entry_size)) {
        std::abort();
    }
    return 0;
}
