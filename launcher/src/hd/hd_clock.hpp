#pragma once

// The time source of the background download: its idle polls, back-off waits, rate limiter and
// progress throttle all read and sleep through one HdClock, so tests can run them on a manual
// clock without sleeping for real. The real clock is the steady clock and a thread sleep; safe
// from any thread.

#include <chrono>

namespace zarvo {

class HdClock {
public:
    using Duration = std::chrono::steady_clock::duration;
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~HdClock() = default;
    virtual TimePoint now() = 0;
    virtual void sleep_for(Duration duration) = 0;
};

// The process's real clock (a function-local static, never destroyed before its users).
HdClock& real_hd_clock();

} // namespace zarvo
