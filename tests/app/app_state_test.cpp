/*
 * Pins down how a BusyClaim holds the busy flag of an AppState. A claim sets the flag, or comes
 * back empty when it is already set, and destroying the hold clears it again unless the hold was
 * moved from, released or kept.
 */
#include "app/app_state.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>

namespace zarvo {
namespace {

TEST(BusyClaimTest, OneHoldAtATimeGivenBackAtTheEndOfItsScope) {
    AppState state(std::make_shared<HdState>(), nullptr);
    {
        auto first = BusyClaim::claim(state);
        ASSERT_TRUE(first);
        EXPECT_TRUE(state.busy.load());
        EXPECT_FALSE(BusyClaim::claim(state));
    }
    EXPECT_FALSE(state.busy.load());
    // The temporary hold dies at the end of this statement, so the flag is clear again on the next
    // line.
    EXPECT_TRUE(BusyClaim::claim(state));
    EXPECT_FALSE(state.busy.load());
}

TEST(BusyClaimTest, GivenBackWhenAnExceptionLeavesTheScope) {
    AppState state(std::make_shared<HdState>(), nullptr);
    try {
        auto claim = BusyClaim::claim(state);
        ASSERT_TRUE(claim);
        throw std::runtime_error("failed");
    } catch (std::runtime_error const&) {
    }
    EXPECT_FALSE(state.busy.load());
}

TEST(BusyClaimTest, MovedHoldReleasesOnceAndKeptHoldNever) {
    AppState state(std::make_shared<HdState>(), nullptr);
    auto claim = BusyClaim::claim(state);
    ASSERT_TRUE(claim);
    std::optional<BusyClaim> handed(std::move(*claim));
    claim.reset(); // the moved-from hold gives nothing back
    EXPECT_TRUE(state.busy.load());
    handed->release();
    EXPECT_FALSE(state.busy.load());
    handed.reset(); // released once only: a later hold stays
    auto kept = BusyClaim::claim(state);
    ASSERT_TRUE(kept);
    auto second = BusyClaim::claim(state);
    EXPECT_FALSE(second);
    kept->keep();
    // keep() cuts the hold off from the flag, so destroying it leaves busy set.
    kept.reset();
    EXPECT_TRUE(state.busy.load());
}

} // namespace
} // namespace zarvo
