/*
 * Checks that a switch is on when its variable exists, even empty, and off when it is unset or not
 * valid UTF-8; test mode follows the same rule for an empty and an unset ZO_TEST.
 */
#include "base/env.hpp"

#include "support/scoped_environment.hpp"

#include <gtest/gtest.h>

namespace zarvo {
namespace {

TEST(EnvironmentTest, SwitchesCountEmptyAndRefuseInvalidUtf8) {
    testing::ScopedEnvironment environment;
    environment.set("ZO_APP_TEST_SWITCH", "");
    EXPECT_TRUE(env_switch("ZO_APP_TEST_SWITCH"));
    EXPECT_EQ(env_text("ZO_APP_TEST_SWITCH"), "");
    // C3 needs a continuation byte after it, and 28 is an ordinary "(".
    environment.set("ZO_APP_TEST_SWITCH", "\xC3\x28");
    EXPECT_FALSE(env_switch("ZO_APP_TEST_SWITCH"));
    environment.set("ZO_APP_TEST_SWITCH", "t\xC3\xBCrk");
    EXPECT_EQ(env_text("ZO_APP_TEST_SWITCH"), "t\xC3\xBCrk");
    environment.set("ZO_APP_TEST_SWITCH", std::nullopt);
    EXPECT_FALSE(env_switch("ZO_APP_TEST_SWITCH"));
}

TEST(EnvironmentTest, TestModeOnEmptyValue) {
    testing::ScopedEnvironment environment("ZO_TEST", "");
    EXPECT_TRUE(test_mode());
    environment.set("ZO_TEST", std::nullopt);
    EXPECT_FALSE(test_mode());
}

} // namespace
} // namespace zarvo
