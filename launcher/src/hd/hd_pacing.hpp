#pragma once

// The background download's pacing: the back-off after a failed pack and the rate limiter's
// pause after each chunk. Pure functions, any thread.

#include <chrono>
#include <cstdint>

namespace zarvo {

// The longest single pause of the rate limiter: a rate change or a stop is seen within it.
inline constexpr std::chrono::duration<double> longest_rate_pause{1.0};

// The back-off after one more failure, in whole seconds: twice the previous one, at least 5 and at
// most 300 (5, 10, 20, ... 160, 300, 300, ...). A completed pack resets it to 0 elsewhere.
std::uint64_t next_backoff(std::uint64_t backoff_seconds);

// How long to pause after `sum` bytes of a transfer that started `elapsed` ago, to keep its
// average at `rate` bytes per second: sum / rate - elapsed, capped at one second; zero when no
// pause is due or `rate` is 0 (no limit).
std::chrono::duration<double> rate_limit_pause(std::uint64_t sum, std::uint64_t rate,
                                               std::chrono::duration<double> elapsed);

} // namespace zarvo
