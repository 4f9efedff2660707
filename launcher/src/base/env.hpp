#pragma once

// The program's reading of its ZO_ environment variables. A variable counts as set when it exists
// and its value is well-formed UTF-8, the empty value included; it is read at each use, never
// cached, so tests may change it between calls. Safe from any thread as long as nobody changes
// the environment at the same time (only tests do, before they start threads).

#include <optional>
#include <string>

namespace zarvo {

// The value of `name` when it is set and valid UTF-8.
std::optional<std::string> env_text(char const* name);

// Whether `name` is set with a valid UTF-8 value (any value, empty included).
bool env_switch(char const* name);

// Test mode: ZO_TEST is set. It gates every test variable.
bool test_mode();

} // namespace zarvo
