#pragma once

// UTF-8 checks shared by the JSON reader and the signature check. A pure function, safe to call
// from any thread.

#include <cstddef>
#include <string_view>

namespace zopack::detail {

// The position of the first byte of `text` that breaks UTF-8 (overlong forms, surrogates and
// values above U+10FFFF included), or text.size() when all of it is valid.
std::size_t first_invalid_utf8(std::string_view text);

} // namespace zopack::detail
