#pragma once

// The program's reading of its ZO_ environment variables. A variable counts as set when it exists
// and its value is well-formed UTF-8, the empty value included; it is read at each use, never
// cached, so tests may change it between calls. Safe from any thread as long as nobody changes
// the environment at the same time (only tests do, before they start threads).

#include <optional>
#include <string>
#include <string_view>

namespace zarvo {

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// `text` with every ill-formed part replaced by U+FFFD, one per maximal ill-formed subpart: the
// display form of a name that is not valid Unicode.
std::string utf8_lossy(std::string_view text);

// The value of `name` when it is set and valid UTF-8.
std::optional<std::string> env_text(char const* name);

// Whether `name` is set with a valid UTF-8 value (any value, empty included).
bool env_switch(char const* name);

// Test mode: ZO_TEST is set. It gates every test variable.
bool test_mode();

} // namespace zarvo
