/*
 * Computes waits from the arguments alone, so the caller must carry the previous back-off and the
 * transfer's running totals between calls.
 */
#include "hd/hd_pacing.hpp"

#include <algorithm>

namespace zarvo {

std::uint64_t next_backoff(std::uint64_t backoff_seconds) {
    std::uint64_t constexpr shortest = 5;
    std::uint64_t constexpr longest = 300;
    // Doubling is computed from the capped value, so it can never overflow.
    std::uint64_t const doubled = std::min(backoff_seconds, longest) * 2;
    // Only 0, 1 and 2 land here, since 3 already doubles to 6.
    if (doubled < 6) {
        return shortest;
    }
    return std::min(doubled, longest);
}

std::chrono::duration<double> rate_limit_pause(std::uint64_t sum, std::uint64_t rate,
                                               std::chrono::duration<double> elapsed) {
    if (rate == 0) {
        return std::chrono::duration<double>::zero();
    }
    // At 1,000,000 bytes per second, 3,000,000 bytes should take 3 s; after 2.5 s the pause is 0.5
    // s.
    double const wait = static_cast<double>(sum) / static_cast<double>(rate) - elapsed.count();
    if (!(wait > 0.0)) {
        return std::chrono::duration<double>::zero();
    }
    return std::chrono::duration<double>(std::min(wait, longest_rate_pause.count()));
}

} // namespace zarvo
