// The test-script parser and the snapshot marks over any bytes. No step may have a time that is
// not finite or lies beyond the longest wait; no mark either.

#include "app/numbers.hpp"
#include "app/test_harness.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    for (auto const& step : zarvo::parse_test_script(text)) {
        if (!std::isfinite(step.seconds) || step.seconds > zarvo::longest_test_wait_seconds) {
            std::abort();
        }
    }
    for (auto const mark : zarvo::parse_snapshot_marks(text)) {
        if (static_cast<double>(mark) > zarvo::longest_test_wait_seconds) {
            std::abort();
        }
    }
    return 0;
}
