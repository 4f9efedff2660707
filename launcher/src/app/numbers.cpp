/*
 * Reads and writes numbers under strict rules that do not depend on the user's locale. Text is
 * matched against an exact form before it is converted, so the more lenient habits of the library
 * parsers do not widen what is accepted. Doubles are range-checked before a cast to an integer,
 * because casting NaN or an out-of-range value is undefined behaviour. `rate_from_environment`
 * chains reading and conversion; the two writers start from the shortest digits of
 * `std::to_chars`.
 */
#include "app/numbers.hpp"

#include "base/env.hpp"
#include "base/text.hpp"
#include "hd/hd_state.hpp"

#include <array>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <memory>

namespace zarvo {
namespace {

// A plain ASCII range test: the locale has no say, and a byte of a multi-byte character is not a
// digit.
bool is_digit(char character) {
    return character >= '0' && character <= '9';
}

// Whether `text` is digits [ "." digits ] [ ("e"|"E") [sign] digits ] with at least one digit
// before the exponent.
bool is_decimal_number(std::string_view text) {
    std::size_t position = 0;
    std::size_t mantissa_digits = 0;
    while (position < text.size() && is_digit(text[position])) {
        ++position;
        ++mantissa_digits;
    }
    if (position < text.size() && text[position] == '.') {
        ++position;
        while (position < text.size() && is_digit(text[position])) {
            ++position;
            ++mantissa_digits;
        }
    }
    // Refuses "", "." and "e5", while "1." and ".5" pass with one digit each.
    if (mantissa_digits == 0) {
        return false;
    }
    if (position < text.size() && (text[position] == 'e' || text[position] == 'E')) {
        ++position;
        if (position < text.size() && (text[position] == '+' || text[position] == '-')) {
            ++position;
        }
        std::size_t exponent_digits = 0;
        while (position < text.size() && is_digit(text[position])) {
            ++position;
            ++exponent_digits;
        }
        // "1e" and "1e+" are refused here; strtod alone would read the "1" and leave the rest.
        if (exponent_digits == 0) {
            return false;
        }
    }
    return position == text.size();
}

// Lets a `unique_ptr` own the C locale object, so it is freed on every way out; a null handle is
// not passed to the deleter.
struct LocaleDeleter {
    void operator()(locale_t locale) const { freelocale(locale); }
};
using LocaleHandle = std::unique_ptr<std::remove_pointer_t<locale_t>, LocaleDeleter>;

} // namespace

std::optional<double> parse_float_text(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        // One sign is taken off. A second one, as in "+-1", matches none of the forms below and is
        // refused.
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    double magnitude = 0;
    if (equal_ignoring_ascii_case(text, "inf") || equal_ignoring_ascii_case(text, "infinity")) {
        magnitude = std::numeric_limits<double>::infinity();
    } else if (equal_ignoring_ascii_case(text, "nan")) {
        magnitude = std::numeric_limits<double>::quiet_NaN();
    } else if (is_decimal_number(text)) {
        // strtod follows LC_NUMERIC, which GTK sets from the user's locale; read in "C".
        LocaleHandle const c_locale(newlocale(LC_ALL_MASK, "C", locale_t{}));
        if (!c_locale) {
            return std::nullopt;
        }
        // strtod_l needs a terminating zero, which a `string_view` does not promise. No end
        // pointer is asked for, since the whole text has already matched the number form.
        std::string const copy(text);
        magnitude = strtod_l(copy.c_str(), nullptr, c_locale.get());
    } else {
        return std::nullopt;
    }
    return negative ? -magnitude : magnitude;
}

std::optional<std::uint64_t> parse_unsigned_text(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
    }
    // Refuses an empty text, a lone "+" and a second sign before the conversion starts.
    if (text.empty() || !is_digit(text.front())) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // 18446744073709551616, one above the largest value, sets the error; "12x" stops before the
    // end of the text. Both give nothing.
    if (error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::uint64_t rate_from_megabytes(double megabytes_per_second) {
    double const bytes = megabytes_per_second * 1'000'000.0;
    // NaN needs its own test because `bytes <= 0` is false for it. A normal value such as 2.5
    // passes on as 2,500,000.
    if (std::isnan(bytes) || bytes <= 0) {
        return 0;
    }
    // 2^64 is exact as a double; everything below it fits once truncated.
    if (bytes >= 18'446'744'073'709'551'616.0) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(bytes);
}

std::uint64_t rate_from_environment() {
    if (auto const text = env_text("ZO_HD_RATE")) {
        if (auto const number = parse_float_text(*text)) {
            return rate_from_megabytes(*number);
        }
    }
    // Reached when the variable is unset or its text is no number. "nan" and "-1" do read as
    // numbers, so they give 0 instead of this default.
    return default_hd_rate;
}

std::optional<std::chrono::nanoseconds> checked_wait(double seconds) {
    // The finite test comes first, so minus infinity is refused while an ordinary negative time
    // becomes zero below.
    if (!std::isfinite(seconds) || seconds > longest_test_wait_seconds) {
        return std::nullopt;
    }
    if (seconds <= 0) {
        return std::chrono::nanoseconds{0};
    }
    // At most 86,400 s * 1e9 = 8.64e13 ns, far below the 64-bit limit of about 9.2e18, so the cast
    // cannot overflow.
    return std::chrono::nanoseconds{static_cast<std::int64_t>(seconds * 1e9)};
}

std::string shortest_decimal(double value) {
    // Without an exponent the largest double takes 309 digits and the smallest about 326
    // characters, so 400 hold any finite value.
    std::array<char, 400> buffer{};
    auto const result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                      std::chars_format::fixed);
    if (result.ec != std::errc{}) {
        return std::isnan(value) ? "NaN" : (value < 0 ? "-inf" : "inf");
    }
    return std::string(buffer.data(), result.ptr);
}

// Splits the scientific form into digits and exponent, then places the decimal point itself. 150
// gives "1.5e+02": digits "15", exponent 2, point 3, one trailing zero, hence "150.0". The value
// must be finite, as "inf" and "nan" have no exponent to split off.
std::string json_number_text(double value) {
    std::array<char, 64> buffer{};
    auto const result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                      std::chars_format::scientific);
    std::string_view scientific(buffer.data(),
                                static_cast<std::size_t>(result.ptr - buffer.data()));
    std::string sign;
    if (!scientific.empty() && scientific.front() == '-') {
        sign = "-";
        scientific.remove_prefix(1);
    }
    std::size_t const exponent_mark = scientific.find('e');
    std::string digits;
    for (char character : scientific.substr(0, exponent_mark)) {
        if (character != '.') {
            digits.push_back(character);
        }
    }
    int exponent = 0;
    std::string_view exponent_text = scientific.substr(exponent_mark + 1);
    // `std::from_chars` does not accept a leading "+", which the scientific form writes for
    // exponents of zero and up.
    if (!exponent_text.empty() && exponent_text.front() == '+') {
        exponent_text.remove_prefix(1);
    }
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);
    if (digits == "0") {
        return sign + "0.0";
    }
    // value = 0.<digits> * 10^point
    int const length = static_cast<int>(digits.size());
    int const point = exponent + 1;
    int const trailing = point - length;
    std::string text = sign;
    // A whole number: 1e15 has point 16 and 15 trailing zeros, and is still written out in full.
    if (trailing >= 0 && point <= 16) {
        text += digits + std::string(static_cast<std::size_t>(trailing), '0') + ".0";
    } else if (point > 0 && point <= 16) {
        text += digits.substr(0, static_cast<std::size_t>(point)) + "." +
                digits.substr(static_cast<std::size_t>(point));
    } else if (point > -5 && point <= 0) {
        // 0.00015 has digits "15" and point -3, so three zeros follow "0.". 1e-6 has point -5 and
        // falls through to the exponent forms.
        text += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (length == 1) {
        text += digits + "e" + std::to_string(point - 1);
    } else {
        // 1.5e-7 has digits "15" and point -6; one less than the point gives back the exponent -7.
        text += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(point - 1);
    }
    return text;
}

} // namespace zarvo
