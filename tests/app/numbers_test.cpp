/*
 * Checks how text and floating-point numbers turn into rates, waits and counts, and how doubles
 * turn back into text. Two table-driven suites send one row at a time through a single test body,
 * while the other tests list their inputs inline. Rates are covered at two levels: the conversion
 * from megabytes by itself, then the value read through the ZO_HD_RATE variable, where unreadable
 * text gives the default of 8,000,000. The constants for the largest rate, NaN and infinity are
 * shared by the tables and the inline checks.
 */
#include "app/numbers.hpp"

#include "support/scoped_environment.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

namespace zarvo {
namespace {

constexpr std::uint64_t max_rate = std::numeric_limits<std::uint64_t>::max();

struct FloatCase {
    char const* text;
    // An empty optional means the text must be refused, which is not the same as a row that
    // expects 0.0.
    std::optional<double> expected; // NaN stands for "reads as NaN"
};

class FloatTextTest : public ::testing::TestWithParam<FloatCase> {};

TEST_P(FloatTextTest, ReadsWholeTextOnly) {
    auto const result = parse_float_text(GetParam().text);
    auto const& expected = GetParam().expected;
    // This has to stop the test on a mismatch, because the branches below dereference the result.
    ASSERT_EQ(result.has_value(), expected.has_value()) << GetParam().text;
    // NaN is not equal to itself, so EXPECT_EQ would fail here even for a correct result.
    if (expected && std::isnan(*expected)) {
        EXPECT_TRUE(std::isnan(*result));
    } else if (expected) {
        EXPECT_EQ(*result, *expected);
    }
}

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

// Values beyond the range of a double are still accepted: 1e400 reads as infinity and 1e-400 as
// 0.0. Refusal is kept for text that is not a number from end to end, such as a space on either
// side, hexadecimal, or a word cut short.
INSTANTIATE_TEST_SUITE_P(
    Cases, FloatTextTest,
    ::testing::Values(FloatCase{"2.5", 2.5}, FloatCase{"0", 0.0}, FloatCase{"-1", -1.0},
                      FloatCase{"+3", 3.0}, FloatCase{".5", 0.5}, FloatCase{"5.", 5.0},
                      FloatCase{"1e6", 1e6}, FloatCase{"1E-3", 1e-3}, FloatCase{"2.5e+2", 250.0},
                      FloatCase{"inf", infinity}, FloatCase{"-Infinity", -infinity},
                      FloatCase{"INF", infinity}, FloatCase{"NaN", nan_value},
                      FloatCase{"1e400", infinity}, FloatCase{"1e-400", 0.0},
                      FloatCase{" 2.5", std::nullopt}, FloatCase{"2.5 ", std::nullopt},
                      FloatCase{"", std::nullopt}, FloatCase{".", std::nullopt},
                      FloatCase{"e5", std::nullopt}, FloatCase{"1e", std::nullopt},
                      FloatCase{"0x10", std::nullopt}, FloatCase{"fast", std::nullopt},
                      FloatCase{"nan(1)", std::nullopt}, FloatCase{"1,5", std::nullopt},
                      FloatCase{"--1", std::nullopt}, FloatCase{"infinit", std::nullopt}));

TEST(RateConversionTest, SaturatesAndTruncates) {
    EXPECT_EQ(rate_from_megabytes(2.5), 2'500'000u);
    EXPECT_EQ(rate_from_megabytes(1.5), 1'500'000u);
    // 0.0000015 megabytes are 1.5 bytes, and the fraction is dropped, not rounded up to 2.
    EXPECT_EQ(rate_from_megabytes(0.0000015), 1u);
    EXPECT_EQ(rate_from_megabytes(0.0), 0u);
    EXPECT_EQ(rate_from_megabytes(-1.0), 0u);
    EXPECT_EQ(rate_from_megabytes(nan_value), 0u);
    EXPECT_EQ(rate_from_megabytes(infinity), max_rate);
    EXPECT_EQ(rate_from_megabytes(-infinity), 0u);
    // Times 1,000,000 this is 18,446,744,073,709,600,000, just above the 64-bit maximum of
    // 18,446,744,073,709,551,615, so the result is clamped.
    EXPECT_EQ(rate_from_megabytes(18'446'744'073'709.6), max_rate);
    EXPECT_EQ(rate_from_megabytes(1e300), max_rate);
    // 4e18 still fits into 64 bits, so a large rate must come through exactly and not be clamped
    // early.
    EXPECT_EQ(rate_from_megabytes(4e12), 4'000'000'000'000'000'000u);
}

class RateEnvironmentTest : public ::testing::TestWithParam<std::pair<char const*, std::uint64_t>> {
protected:
    zarvo::testing::ScopedEnvironment environment_;
};

TEST_P(RateEnvironmentTest, ReadsVariable) {
    environment_.set("ZO_HD_RATE", GetParam().first);
    EXPECT_EQ(rate_from_environment(), GetParam().second) << GetParam().first;
}

// Text that reads as a number follows the conversion, so -1 and NaN give 0. Text that does not,
// including one with a leading space or a stray 0xFF byte, gives the default.
INSTANTIATE_TEST_SUITE_P(
    Cases, RateEnvironmentTest,
    ::testing::Values(std::pair{"2.5", 2'500'000ull}, std::pair{"0", 0ull}, std::pair{"-1", 0ull},
                      std::pair{"NaN", 0ull}, std::pair{"inf", max_rate},
                      std::pair{"fast", 8'000'000ull}, std::pair{" 2", 8'000'000ull},
                      std::pair{"", 8'000'000ull}, std::pair{"2\xFF", 8'000'000ull}));

TEST(RateEnvironmentUnsetTest, DefaultRate) {
    zarvo::testing::ScopedEnvironment environment("ZO_HD_RATE", std::nullopt);
    EXPECT_EQ(rate_from_environment(), 8'000'000u);
}

TEST(UnsignedTextTest, ReadsPlusAndDigitsOnly) {
    EXPECT_EQ(parse_unsigned_text("6"), 6u);
    EXPECT_EQ(parse_unsigned_text("+6"), 6u);
    EXPECT_EQ(parse_unsigned_text("18446744073709551615"), max_rate);
    // One more than the maximum is refused, whereas the rate conversion clamps.
    EXPECT_EQ(parse_unsigned_text("18446744073709551616"), std::nullopt);
    EXPECT_EQ(parse_unsigned_text("-1"), std::nullopt);
    EXPECT_EQ(parse_unsigned_text("++1"), std::nullopt);
    EXPECT_EQ(parse_unsigned_text("1.5"), std::nullopt);
    EXPECT_EQ(parse_unsigned_text(""), std::nullopt);
    EXPECT_EQ(parse_unsigned_text("+"), std::nullopt);
}

TEST(CheckedWaitTest, RefusesWhatCannotBeAWait) {
    EXPECT_EQ(checked_wait(2.5), std::chrono::nanoseconds{2'500'000'000});
    EXPECT_EQ(checked_wait(0), std::chrono::nanoseconds{0});
    // A finite negative wait becomes zero, but negative infinity is refused like the other
    // non-finite values.
    EXPECT_EQ(checked_wait(-3), std::chrono::nanoseconds{0});
    EXPECT_EQ(checked_wait(-infinity), std::nullopt);
    EXPECT_EQ(checked_wait(infinity), std::nullopt);
    EXPECT_EQ(checked_wait(nan_value), std::nullopt);
    EXPECT_EQ(checked_wait(1e300), std::nullopt);
    // 86,400,000,000,000 nanoseconds are 86,400 seconds, or one day; the longest test wait must
    // itself still be accepted.
    EXPECT_EQ(checked_wait(longest_test_wait_seconds),
              std::chrono::nanoseconds{86'400'000'000'000});
}

TEST(NumberTextTest, ShortestDecimal) {
    EXPECT_EQ(shortest_decimal(6.0), "6");
    EXPECT_EQ(shortest_decimal(2.5), "2.5");
    EXPECT_EQ(shortest_decimal(0.1), "0.1");
    EXPECT_EQ(shortest_decimal(-1.0), "-1");
    EXPECT_EQ(shortest_decimal(1e20), "100000000000000000000");
}

TEST(NumberTextTest, JsonNumbers) {
    EXPECT_EQ(json_number_text(8.0), "8.0");
    EXPECT_EQ(json_number_text(1.5), "1.5");
    EXPECT_EQ(json_number_text(0.0), "0.0");
    EXPECT_EQ(json_number_text(-2.0), "-2.0");
    EXPECT_EQ(json_number_text(0.1), "0.1");
    EXPECT_EQ(json_number_text(123.456), "123.456");
    EXPECT_EQ(json_number_text(0.0001), "0.0001");
    EXPECT_EQ(json_number_text(1.5e-7), "1.5e-7");
    EXPECT_EQ(json_number_text(1e16), "1e16");
    // 1e15 is written out with ".0" while 1e16 takes the exponent form without it, so these two
    // rows fix where the notation changes.
    EXPECT_EQ(json_number_text(1e15), "1000000000000000.0");
    EXPECT_EQ(json_number_text(1.2345678901234567e20), "1.2345678901234567e20");
}

} // namespace
} // namespace zarvo
