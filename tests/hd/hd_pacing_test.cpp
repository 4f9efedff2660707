/*
 * Checks two calculations of download pacing against worked values: next_backoff, which derives
 * the next wait from the previous wait alone, and rate_limit_pause, which turns a byte count, a
 * rate and an elapsed time into a pause. No clock runs and nothing sleeps here.
 */
#include "hd/hd_pacing.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace zarvo {
namespace {

TEST(HdBackoffTest, DoublesFromFiveUpToThreeHundred) {
    std::vector<std::uint64_t> waits;
    std::uint64_t backoff = 0;
    // Each result is fed back in, as repeated failures would do. After 160 the doubling gives 320,
    // which is cut to 300 and stays there.
    for (int failure = 0; failure < 9; ++failure) {
        backoff = next_backoff(backoff);
        waits.push_back(backoff);
    }
    EXPECT_EQ(waits, (std::vector<std::uint64_t>{5, 10, 20, 40, 80, 160, 300, 300, 300}));
}

TEST(HdBackoffTest, SmallAndHugeValues) {
    struct Case {
        std::uint64_t before;
        std::uint64_t after;
    };
    // 2 doubles to 4 and is raised to the floor of 5, while 3 gives 6 and passes it.
    for (auto const& [before, after] :
         {Case{0, 5}, Case{1, 5}, Case{2, 5}, Case{3, 6}, Case{150, 300}, Case{299, 300},
          Case{300, 300}, Case{std::numeric_limits<std::uint64_t>::max(), 300}}) {
        EXPECT_EQ(next_backoff(before), after) << before;
    }
}

TEST(HdRateLimitTest, PausesUntilTheAverageMatchesTheRate) {
    using Seconds = std::chrono::duration<double>;
    struct Case {
        std::uint64_t sum;
        std::uint64_t rate;
        double elapsed;
        double pause;
    };
    // The pause is sum / rate - elapsed, held between 0 and 1: 500'000 / 1'000'000 - 0.2 = 0.3.
    for (auto const& [sum, rate, elapsed, pause] : {
             Case{65536, 0, 0.0, 0.0},           // no limit
             Case{500'000, 1'000'000, 0.0, 0.5}, // half a second ahead
             Case{500'000, 1'000'000, 0.2, 0.3},
             Case{500'000, 1'000'000, 0.5, 0.0},   // exactly on time
             Case{500'000, 1'000'000, 0.9, 0.0},   // behind: no pause
             Case{5'000'000, 1'000'000, 0.0, 1.0}, // never more than one second
         }) {
        EXPECT_DOUBLE_EQ(rate_limit_pause(sum, rate, Seconds(elapsed)).count(), pause)
            << sum << " " << rate << " " << elapsed;
    }
}

TEST(HdRateLimitTest, HugeRatePausesForNoTime) {
    EXPECT_LT(rate_limit_pause(1u << 20, std::numeric_limits<std::uint64_t>::max(),
                               std::chrono::duration<double>(0.0))
                  .count(),
              1e-9);
}

} // namespace
} // namespace zarvo
