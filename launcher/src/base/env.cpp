/*
 * Copies the value out of getenv's storage before checking it, so a result outlasts later
 * environment changes; both switches rest on this one reader and its UTF-8 rule.
 */
#include "base/env.hpp"

#include "base/text.hpp"

#include <cstdlib>

namespace zarvo {

std::optional<std::string> env_text(char const* name) {
    char const* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    std::string text(value);
    if (!is_valid_utf8(text)) {
        return std::nullopt;
    }
    return text;
}

bool env_switch(char const* name) {
    return env_text(name).has_value();
}

bool test_mode() {
    return env_switch("ZO_TEST");
}

} // namespace zarvo
