#pragma once

// Numbers that come from outside (the environment, the settings file, a test script): their
// strict reading, the checked conversions that turn them into byte rates and waits, and the
// shortest text forms in which the program writes them back. Pure functions, any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarvo {

// `text` read whole as a floating-point number: an optional sign, then digits with an optional
// fraction and exponent ("2.5", ".5", "1.", "1e6"), or "inf", "infinity", "nan" in any case. No
// surrounding spaces, no hexadecimal. Independent of the process locale. Too large a value gives
// infinity.
std::optional<double> parse_float_text(std::string_view text);

// `text` read whole as an unsigned decimal integer with an optional leading "+".
std::optional<std::uint64_t> parse_unsigned_text(std::string_view text);

// Megabytes per second to bytes per second, saturating: NaN and negative values give 0 (no
// limit), values too large for 64 bits the largest 64-bit value, the rest is truncated.
std::uint64_t rate_from_megabytes(double megabytes_per_second);

// The background rate limit at start: ZO_HD_RATE converted when it is set, valid and reads as a
// number; else the default of 8,000,000 bytes per second.
std::uint64_t rate_from_environment();

// The longest wait that a test script step or a probe mark may ask for. Anything beyond it, and
// any time that is not a finite number, is refused, so that no outside number can become an
// endless wait or reach an integer conversion out of range.
inline constexpr double longest_test_wait_seconds = 86'400.0;

// `seconds` as a wait, when it is finite and at most `longest_test_wait_seconds`; a negative time
// is no wait.
std::optional<std::chrono::nanoseconds> checked_wait(double seconds);

// The shortest decimal form that reads back to `value`, never with an exponent ("6", "2.5").
std::string shortest_decimal(double value);

// The JSON writer's form of a finite number: shortest round-trip digits; a whole number keeps a
// ".0" ("8.0"); exponents from 1e17 and below 1e-5 ("1e20", "1.5e-7").
std::string json_number_text(double value);

} // namespace zarvo
