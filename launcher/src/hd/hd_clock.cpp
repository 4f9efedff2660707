/*
 * Gives every caller the same stateless clock, built on the first call; C++ guarantees a single
 * construction even when threads race.
 */
#include "hd/hd_clock.hpp"

#include <thread>

namespace zarvo {
namespace {

class SteadyHdClock final : public HdClock {
public:
    TimePoint now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(Duration duration) override { std::this_thread::sleep_for(duration); }
};

} // namespace

HdClock& real_hd_clock() {
    static SteadyHdClock clock;
    return clock;
}

} // namespace zarvo
