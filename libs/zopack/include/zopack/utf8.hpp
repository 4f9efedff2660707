#pragma once

// UTF-8 checks: one strict reading of UTF-8 for the JSON reader, the signature check and every
// text the launcher takes from files or the environment. Pure functions, safe from any thread.

#include <cstddef>
#include <string_view>

namespace zopack {

// The position of the first byte of `text` that breaks UTF-8 (overlong forms, surrogates and
// values above U+10FFFF included), or text.size() when all of it is valid.
std::size_t first_invalid_utf8(std::string_view text);

// Whether all of `text` is valid UTF-8.
inline bool valid_utf8(std::string_view text) {
    return first_invalid_utf8(text) == text.size();
}

} // namespace zopack
