#pragma once

// Text helpers every folder of the launcher shares: UTF-8 well-formedness and its display form,
// white-space trimming and ASCII lower-casing. ASCII means ASCII here, whatever the process's
// locale (GTK sets the user's). Pure functions, any thread.

#include <string>
#include <string_view>

namespace zarvo {

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `text` with every ill-formed part replaced by U+FFFD, one per maximal ill-formed subpart: the
// display form of a name that is not valid Unicode.
std::string utf8_lossy(std::string_view text);

// The ASCII white-space characters: space, tab, line feed, carriage return, vertical tab, form
// feed.
inline constexpr std::string_view ascii_white_space = " \t\n\r\v\f";

// `text` without the leading and trailing characters that `characters` holds.
std::string_view trim(std::string_view text, std::string_view characters = ascii_white_space);

// 'A' to 'Z' become 'a' to 'z'; every other byte stays.
char ascii_lower(char character);
std::string ascii_lower(std::string_view text);

// Whether `a` and `b` are the same text when ASCII letters are compared without regard to case.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

} // namespace zarvo
